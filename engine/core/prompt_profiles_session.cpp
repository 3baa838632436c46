#include "engine/core/prompt_profiles_session.h"

#include <utility>

namespace engine::core {

std::expected<SessionPromptProfile, Error> restoreSessionPromptProfile(std::span<const std::uint8_t> record) noexcept {
  auto profile = decodePromptProfileRecord(record);
  if (!profile) return std::unexpected(profile.error());
  // Re-encoding gives back the same bytes (the layout has one form), and keeps the Session's copy
  // independent of the caller's buffer.
  auto bytes = encodePromptProfileRecord(profile->entries());
  if (!bytes) return std::unexpected(bytes.error());
  return SessionPromptProfile{.profile = std::move(*profile), .record = std::move(*bytes)};
}

std::expected<std::optional<PromptProfileChange>, Error> preparePromptProfileChange(
    const SessionPromptProfile& current, std::span<const PromptProfileEntry> entries) noexcept {
  if (promptProfilesEqual(current.profile.entries(), entries)) return std::optional<PromptProfileChange>{};
  auto record = encodePromptProfileRecord(entries);
  if (!record) return std::unexpected(record.error());
  // Checked once more right before it is kept: a profile that slipped past the entry's checks
  // must not reach a checkpoint, whose reader would refuse the whole image.
  if (validatePromptProfile(entries)) return std::unexpected(Error::InvalidPromptProfile);
  PromptProfileChange change;
  change.removedBytes = current.record.size();
  change.addedBytes = record->size();
  change.record = std::move(*record);
  return std::optional<PromptProfileChange>(std::move(change));
}

std::expected<void, Error> installPromptProfile(SessionPromptProfile& current,
                                                std::span<const PromptProfileEntry> entries,
                                                PromptProfileChange&& change) noexcept {
  auto copy = copyPromptProfileEntries(entries);
  if (!copy) return std::unexpected(copy.error());
  current.profile = std::move(*copy);
  current.record = std::move(change.record);
  return {};
}

}  // namespace engine::core
