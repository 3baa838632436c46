// The application's bridge method table: the 98 commands the front end reaches by name, in
// their fixed order (90 answered at once, then 8 that answer through a completion), the static
// command-policy table in its own order and the trusted origins. A command whose handler has
// not been built yet answers handler_failed with "NotImplemented".
#pragma once

#include <array>
#include <cstddef>
#include <span>
#include <string_view>

#include "app/snapshot/snapshot_transfer.h"
#include "app/snapshot/scheduled_methods.h"
#include "app/snapshot/workspace_methods.h"
#include "app/tasks/runtime/models_bridge_methods.h"
#include "ui/bridge/bridge_router.h"

namespace app::shell {

inline constexpr std::size_t kBridgeMethodCount = 98;
inline constexpr std::size_t kSyncBridgeMethodCount = 90;
inline constexpr std::size_t kDeferredBridgeMethodCount = 8;

inline constexpr std::string_view kPackagedOrigin = "orbel://app";
inline constexpr std::string_view kDevelopmentOrigin = "http://127.0.0.1:5173";

// The names in dispatcher order, and the same names in the policy table's order.
extern const std::array<std::string_view, kBridgeMethodCount> kBridgeMethodNames;
extern const std::array<std::string_view, kBridgeMethodCount> kBridgePolicyOrder;

// The composed table; lives as long as the connection it is composed for.
struct BridgeTable {
  std::array<ui::bridge::BridgeHandlerEntry, kSyncBridgeMethodCount> sync{};
  std::array<ui::bridge::AsyncBridgeHandlerEntry, kDeferredBridgeMethodCount> deferred{};
  std::array<ui::bridge::CommandPolicy, kBridgeMethodCount> policies{};
  std::array<std::string_view, 2> origins{};
  std::size_t originCount = 0;
};

// Writes every entry with context as its handler context, and selects the origins: with the
// development server (developmentFrontEnd) two, else "orbel://app" alone.
void composeBridgeTable(BridgeTable& table, void* context, bool developmentFrontEnd) noexcept;

// Points the two snapshot transfer methods at their handlers, with the snapshot context as theirs.
void pointSnapshotMethods(BridgeTable& table, snapshot::SnapshotBridgeContext& context) noexcept;

// Points the fourteen "orvane.models." methods at their handlers over the models context.
void pointModelsMethods(BridgeTable& table, ModelsBridgeContext& context) noexcept;

// Points every synchronous entry whose name one of `entries` carries at that entry's context
// and handler; names not in the table are ignored.
void pointBridgeEntries(BridgeTable& table, std::span<const ui::bridge::BridgeHandlerEntry> entries) noexcept;

// Points "orvane.workspaces.choose" and the three automatic-root methods at their handlers.
void pointWorkspaceMethods(BridgeTable& table, snapshot::WorkspaceMethodsContext& context) noexcept;

// Points the six "orvane.scheduledTasks." methods at their handlers.
void pointScheduledTaskMethods(BridgeTable& table, snapshot::ScheduledTaskMethodsContext& context) noexcept;

// The router's settings over a composed table.
ui::bridge::BridgeSettings bridgeSettingsFor(const BridgeTable& table) noexcept;

}  // namespace app::shell
