// "orvane.tasks.archive" {"taskId","archived":bool} -> {"taskId":"1","archived":true} and
// "orvane.tasks.rename" {"taskId","title"} -> {"taskId":"1","renamed":true}. Archiving settles
// the task's loose ends: its queued input is dropped and its latest completed Run counts as seen.
// Setting the value a task already has changes and persists nothing. Every refusal is an error.
#pragma once

#include "app/commands/command_support.h"

namespace app::commands {

inline constexpr std::string_view kArchiveMethod = "orvane.tasks.archive";
inline constexpr std::string_view kRenameMethod = "orvane.tasks.rename";

// The task's latest finalized Run that published its completion counts as seen when it
// completed; otherwise the mark stays.
void markLatestCompletionSeen(TaskSlot& task) noexcept;

BridgeMethodReply archiveTask(TaskCommandContext& context, const BridgeMethodRequest& request, char* buffer,
                              std::size_t capacity);
BridgeMethodReply renameTask(TaskCommandContext& context, const BridgeMethodRequest& request, char* buffer,
                             std::size_t capacity);

}  // namespace app::commands
