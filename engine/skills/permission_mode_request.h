// What a Session refuses of a host's permission-mode request before it touches any state: a
// host value that names no mode, and a mode that one of the Session's settings records disables.
//
//   | request                                     | status | out_error                                |
//   |---------------------------------------------|--------|------------------------------------------|
//   | host value outside 1..5                     | 1      | "unknown permission mode"                |
//   | "full_access" (5) with full access disabled | 1      | "invalid argument: PermissionModeDisabled" |
//   | "auto" (3) with auto disabled               | 1      | "invalid argument: PermissionModeDisabled" |
//   | "default", "accept_edits", "dont_ask"       | never refused here                                |
//
// The Session's own steps (its facade state, the poisoned flag, the generation, the fingerprint
// and the commit under the run control) come around these checks; the commit consults the
// records again with `checkPermissionModeAllowed`. Pure; safe on any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <span>

#include "engine/skills/skill_catalog_registry.h"
#include "engine/support/errors.h"

namespace engine::skills {

// The two flags a settings record of the Session's run configuration holds for mode requests.
struct PermissionModeSettings {
  bool fullAccessDisabled = false;
  bool autoDisabled = false;
};

// PermissionModeDisabled when any record disables the mode code ("full_access" 5, "auto" 3);
// every other code passes.
[[nodiscard]] std::expected<void, Error> checkPermissionModeAllowed(
    std::uint8_t modeCode, std::span<const PermissionModeSettings> records) noexcept;

// The mode code a host value asks for, or its refusal as the entry reports it: status 1 with the
// fixed text "unknown permission mode", or status 1 with PermissionModeDisabled.
[[nodiscard]] std::expected<std::uint8_t, SkillCallOutcome> checkPermissionModeRequest(
    std::uint32_t hostValue, std::span<const PermissionModeSettings> records) noexcept;

}  // namespace engine::skills
