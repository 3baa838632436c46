// The two bridge methods of the skill source settings, as handlers for the application's
// BridgeDispatcher (context: the SkillManagementState):
//
//   "orvane.skills.setSourceEnabled"      {"sourceId":"zoziri"|"codex","enabled":bool,
//                                          "expectedRevision":"<decimal>"}
//   "orvane.skills.recoverSourceSettings" {"expectedRecoveryToken":"<decimal>",
//                                          "action":"reset"|"reread"}
//
// Both answer {"applied":..,"revision":..,"reason":..}. A payload over 4,096 bytes, not an object,
// with an unknown, repeated, missing or mistyped member or an unknown word fails the call with
// InvalidBridgePayload; a revision or token that is not a canonical non-zero decimal with
// InvalidBridgeId. The shell's entry guards (composition, connection, window) run before these
// handlers in its dispatcher; the post-command pump runs through the state's command hooks
// before any skill state is read, and after a change the Workbench revision is advanced and a
// UI wake scheduled.
#pragma once

#include <array>
#include <cstddef>
#include <expected>
#include <string_view>

#include "ui/bridge/bridge_router.h"

namespace app::skills {

inline constexpr std::string_view kSetSourceEnabledMethod = "orvane.skills.setSourceEnabled";
inline constexpr std::string_view kRecoverSourceSettingsMethod = "orvane.skills.recoverSourceSettings";

struct SkillManagementState;

std::expected<std::string_view, std::string_view> handleSetSourceEnabled(void* context,
                                                                         const ui::bridge::BridgeCall& call,
                                                                         char* buffer, std::size_t capacity);
std::expected<std::string_view, std::string_view> handleRecoverSourceSettings(void* context,
                                                                              const ui::bridge::BridgeCall& call,
                                                                              char* buffer, std::size_t capacity);

// The two entries for the dispatcher's table, with the state as their context.
[[nodiscard]] std::array<ui::bridge::BridgeHandlerEntry, 2> skillSourceHandlerEntries(
    SkillManagementState& state) noexcept;

}  // namespace app::skills
