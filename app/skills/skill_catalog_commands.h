// The skill catalog's bridge methods, as handlers for the application's BridgeDispatcher
// (context: the SkillManagementState):
//
//   "orvane.skills.setEnabled"     {"skillPolicyKey","scope":"personal"|"project",
//                                   "state":"enabled"|"disabled"|"inherit","workspaceId",
//                                   "expectedWorkspaceEpoch","expectedCatalogRevision",
//                                   "expectedSelectionRevision"}
//                                  -> {"applied":..,"selectionRevision":..,"reason":..}
//   "orvane.skills.refreshCatalog" {} -> {"accepted":..,"reason":..}
//
// setEnabled edits a copy of the enablement document, prepares the new marks of every loaded
// catalog the change touches, writes the document durably and only then swaps the copy and the
// marks in; a write of unknown outcome empties every catalog. refreshCatalog starts a load of the
// personal catalog under its next generation and answers at once. refreshWorkspaceSkillCatalog
// is the skill side of "orvane.workspaces.refreshSkillCatalog", whose registry checks the
// workspace methods make first.
//
// A payload over 4,096 bytes or malformed is InvalidBridgePayload; a non-canonical decimal
// InvalidBridgeId. UI thread only.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>

#include "app/base/errors.h"
#include "ui/bridge/bridge_router.h"

namespace app::skills {

inline constexpr std::string_view kSetSkillEnabledMethod = "orvane.skills.setEnabled";
inline constexpr std::string_view kRefreshSkillCatalogMethod = "orvane.skills.refreshCatalog";

struct SkillManagementState;

std::expected<std::string_view, std::string_view> handleSetSkillEnabled(void* context,
                                                                        const ui::bridge::BridgeCall& call,
                                                                        char* buffer, std::size_t capacity);
std::expected<std::string_view, std::string_view> handleRefreshSkillCatalog(void* context,
                                                                            const ui::bridge::BridgeCall& call,
                                                                            char* buffer, std::size_t capacity);

// The word of a refused refresh, or nothing (the call then fails with the code).
[[nodiscard]] std::optional<std::string_view> catalogRefreshReason(Error error) noexcept;
// {"accepted":..,"reason":..}; NoSpaceLeft.
[[nodiscard]] std::expected<std::string_view, Error> writeRefreshReply(char* buffer, std::size_t capacity,
                                                                      bool accepted,
                                                                      std::optional<std::string_view> reason) noexcept;

// Steps after the registry's checks: 0 (accepted: the Workbench revision advanced and a wake
// scheduled), or the refusal (ExecutorShuttingDown, CatalogUnavailable, UnknownWorkspace,
// WorkspaceEpochMismatch, CatalogLoading, CatalogRequestGenerationExhausted, the queue's).
[[nodiscard]] Error refreshWorkspaceSkillCatalog(SkillManagementState& state, std::uint64_t workspaceId,
                                                 std::uint64_t epoch) noexcept;

[[nodiscard]] std::array<ui::bridge::BridgeHandlerEntry, 2> skillCatalogHandlerEntries(
    SkillManagementState& state) noexcept;

}  // namespace app::skills
