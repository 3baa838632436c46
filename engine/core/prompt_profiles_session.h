// The prompt profile a Session keeps, and the two halves of replacing it that do not need the
// Session's locks: preparing a checked profile (unchanged? its new record and the bytes the
// checkpoint budget sees go and come) and installing it (the owned copy and the record swapped
// in together).
//
// The settings entry runs them around its own admission, budget check and core state:
//
//   auto entries = checkHostPromptProfile(profile, out_error);        // refusals change nothing
//   auto change = preparePromptProfileChange(session.prompt, *entries);
//   if (!*change) return 0;                                           // an equal profile: no-op
//   ... checkCheckpointBudget((*change)->removedBytes, (*change)->addedBytes), core state 5 ...
//   if (auto done = installPromptProfile(session.prompt, *entries, std::move(**change)); !done) ...
//
// A SessionPromptProfile is not locked; its owner serialises the calls (the core's settings
// state keeps every other reader out while it changes).
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <vector>

#include "engine/core/prompt_profiles.h"
#include "engine/support/errors.h"

namespace engine::core {

struct SessionPromptProfile {
  StoredPromptProfile profile;        // the core's owned entries
  std::vector<std::uint8_t> record;   // their "R18PRMT" bytes; empty for the empty profile
};

// The Session's profile rebuilt from a checkpoint's record (decodePromptProfileRecord's errors).
[[nodiscard]] std::expected<SessionPromptProfile, Error> restoreSessionPromptProfile(
    std::span<const std::uint8_t> record) noexcept;

struct PromptProfileChange {
  std::vector<std::uint8_t> record;  // the new "R18PRMT" bytes
  std::uint64_t removedBytes = 0;    // the stored record's length, leaving the checkpoint
  std::uint64_t addedBytes = 0;      // the new record's length, entering it
};

// None when the entries equal the stored profile (nothing to encode or account); otherwise the
// new record. The entries must have passed validatePromptProfile; one that does not is
// InvalidPromptProfile. OutOfMemory.
[[nodiscard]] std::expected<std::optional<PromptProfileChange>, Error> preparePromptProfileChange(
    const SessionPromptProfile& current, std::span<const PromptProfileEntry> entries) noexcept;

// Copies the entries and installs the copy with the change's record; on OutOfMemory the stored
// profile and record are unchanged. The previous copy and record are freed.
[[nodiscard]] std::expected<void, Error> installPromptProfile(SessionPromptProfile& current,
                                                              std::span<const PromptProfileEntry> entries,
                                                              PromptProfileChange&& change) noexcept;


}  // namespace engine::core
