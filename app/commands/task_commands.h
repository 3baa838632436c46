// The "orvane.tasks.*" bridge methods over the task runtime, and their registration in the
// dispatcher's handler table.
//
// Each handler runs the common admission, reads its payload strictly, runs the application pump,
// decides, acts and answers at once; Runs, compactions and restores continue on workers.
// registerTaskCommands points every entry of the table whose name is one of these methods (the
// task history methods of the runtime included) at its handler with the given context.
//
//   TaskCommandContext context{...};
//   registerTaskCommands(table.sync, context);
//
// UI thread only.
#pragma once

#include <array>
#include <cstddef>
#include <span>
#include <string_view>

#include "app/commands/command_support.h"
#include "ui/bridge/bridge_router.h"

namespace app::commands {

inline constexpr std::string_view kRunMethod = "orvane.tasks.run";

// Every task method name, in the dispatcher table's order.
inline constexpr std::array<std::string_view, 17> kTaskCommandNames = {
    "orvane.tasks.create",        "orvane.tasks.run",          "orvane.tasks.queueInput",
    "orvane.tasks.withdrawQueuedInput", "orvane.tasks.setApprovalMode", "orvane.tasks.selectModel",
    "orvane.tasks.restore",       "orvane.tasks.compact",      "orvane.tasks.cancelCompact",
    "orvane.tasks.refreshSkillCatalog", "orvane.tasks.cancel", "orvane.tasks.respondUi",
    "orvane.tasks.rename",        "orvane.tasks.archive",      "orvane.tasks.markCompletionSeen",
    "orvane.tasks.delete",        "orvane.tasks.recoverHistory"};

inline constexpr std::size_t kRunPayloadLimit = 1'048'576;

BridgeMethodReply runTask(TaskCommandContext& context, const BridgeMethodRequest& request, char* buffer,
                          std::size_t capacity);

// Replaces the handler and context of each entry named by one of the task methods; the number
// of entries replaced.
std::size_t registerTaskCommands(std::span<ui::bridge::BridgeHandlerEntry> dispatcher,
                                 TaskCommandContext& context) noexcept;

}  // namespace app::commands
