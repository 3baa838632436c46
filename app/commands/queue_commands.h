// "orvane.tasks.queueInput" and "orvane.tasks.withdrawQueuedInput": the task's one queued input
// for its next Run, tied to the Run it waits for, and taken back before it starts. Both record
// their outcome on the task as its QueuedInputResult, from which the reply is written, so a page
// that missed a reply can still learn the outcome from the snapshot.
//
//   queueInput {"taskId","runId","operationId","expectedBindingEpoch","input"} ->
//     {"operationId":…,"taskId":"1","accepted":true,"revision":"1","reason":null}
//   withdrawQueuedInput {"taskId","operationId","runId","revision"} ->
//     {"operationId":…,"taskId":"1","withdrawn":true,"revision":"1","reason":null,"input":{…}}
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string_view>

#include "app/commands/command_support.h"
#include "app/tasks/json/json_writers.h"
#include "app/tasks/json/queued_input_json.h"

namespace app::commands {

inline constexpr std::string_view kQueueInputMethod = "orvane.tasks.queueInput";
inline constexpr std::string_view kWithdrawQueuedInputMethod = "orvane.tasks.withdrawQueuedInput";

BridgeMethodReply queueTaskInput(TaskCommandContext& context, const BridgeMethodRequest& request, char* buffer,
                                 std::size_t capacity);
BridgeMethodReply withdrawQueuedTaskInput(TaskCommandContext& context, const BridgeMethodRequest& request,
                                          char* buffer, std::size_t capacity);

// The reply of either command from the record: InvalidQueuedInputResult for an inconsistent
// record, the writer's error when it does not fit.
[[nodiscard]] std::expected<void, Error> writeQueuedInputReply(const Workbench& masking, OutputSink& sink,
                                                               std::uint64_t taskId,
                                                               const QueuedInputResult& result) noexcept;

// 1 to 64 bytes, each printable ASCII without the space.
[[nodiscard]] bool validOperationId(std::string_view id) noexcept;

}  // namespace app::commands
