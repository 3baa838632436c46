// "orvane.tasks.compact" {"taskId","expectedBindingEpoch"} and "orvane.tasks.cancelCompact"
// {"taskId","operationId"}: the compaction of a task's engine session on request.
//
// The command reserves a compaction on the task's Task Session, records a CompactionRow,
// persists and hands a job to the Executor; it answers {"accepted":true,"taskId":"1",
// "operationId":"1","reason":null} at once. The job's worker calls the engine's compactSession
// and publishes the outcome into the row, which the central step takes into the task. A job the
// queue refuses still answers accepted, its row published as "failed" with "resource_limit".
// A job removed from the queue unrun publishes "aborted" with the cause of its stop.
//
// A compaction that reached the engine and left its session usable is followed by a checkpoint
// of the compacted session, anchored to the compaction.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "app/commands/command_support.h"
#include "engine/core/duvadavaz_abi.h"

namespace app::commands {

inline constexpr std::string_view kCompactMethod = "orvane.tasks.compact";
inline constexpr std::string_view kCancelCompactMethod = "orvane.tasks.cancelCompact";

// Compaction phases and causes as the rows store them.
enum CompactionPhase : std::uint8_t {
  kCompactCompacted = 3,
  kCompactNoChange = 4,
  kCompactDegraded = 5,
  kCompactAborted = 6,
  kCompactInterrupted = 7,
  kCompactFailed = 8,
};
enum CompactionCause : std::uint8_t {
  kCauseUserCancel = 0,
  kCauseSessionClose = 1,
  kCauseAppShutdown = 2,
  kCauseResourceLimit = 3,
  kCauseAgentFailure = 4,
  kCauseContractFailure = 5,
};

// The engine's result as the worker checks it: size 88, outcome 1 to 4, reserved words 0.
[[nodiscard]] bool compactResultValid(const CompactResultV1& result) noexcept;

// InvalidTaskCompactResult for task id 0, an accepted reply without an operation id (or with
// 0, or with a reason) or a refused one with an operation id or without a reason.
[[nodiscard]] BridgeMethodReply writeCompactReply(char* buffer, std::size_t capacity, bool accepted,
                                                  std::uint64_t taskId, std::optional<std::uint64_t> operationId,
                                                  std::string_view reason) noexcept;
[[nodiscard]] std::optional<std::string_view> compactRefusalWord(std::uint16_t error) noexcept;

BridgeMethodReply compactTask(TaskCommandContext& context, const BridgeMethodRequest& request, char* buffer,
                              std::size_t capacity);
BridgeMethodReply cancelTaskCompaction(TaskCommandContext& context, const BridgeMethodRequest& request,
                                       char* buffer, std::size_t capacity);

}  // namespace app::commands
