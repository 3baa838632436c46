/*
 * Turns a host's number into a mode code, then tests that code against the settings records. The
 * records are consulted only for a recognised number, so an unknown one is reported as unknown
 * whatever they disable.
 */
#include "engine/skills/permission_mode_request.h"

#include <algorithm>

#include "engine/skills/policy_fingerprint.h"

namespace engine::skills {
namespace {

// These are mode codes, not host values; the two agree at 3 and 5, but host value 1 is code 0.
constexpr std::uint8_t kAutoCode = 3;
constexpr std::uint8_t kFullAccessCode = 5;

}  // namespace

std::expected<void, Error> checkPermissionModeAllowed(std::uint8_t modeCode,
                                                      std::span<const PermissionModeSettings> records) noexcept {
  // One matching record is enough to refuse, and an empty span refuses nothing.
  const bool disabled = std::any_of(records.begin(), records.end(), [&](const PermissionModeSettings& r) {
    return (modeCode == kFullAccessCode && r.fullAccessDisabled) || (modeCode == kAutoCode && r.autoDisabled);
  });
  if (disabled) return std::unexpected(Error::PermissionModeDisabled);
  return {};
}

std::expected<std::uint8_t, SkillCallOutcome> checkPermissionModeRequest(
    std::uint32_t hostValue, std::span<const PermissionModeSettings> records) noexcept {
  const std::optional<std::uint8_t> code = permissionModeFromHostValue(hostValue);
  if (!code) return std::unexpected(SkillCallOutcome{1, std::nullopt, "unknown permission mode"});
  if (auto allowed = checkPermissionModeAllowed(*code, records); !allowed)
    return std::unexpected(SkillCallOutcome{1, allowed.error(), {}});
  return *code;
}

}  // namespace engine::skills
