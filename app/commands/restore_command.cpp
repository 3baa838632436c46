/*
 * Answers a request to restore a task's session with one JSON reply, without waiting for the
 * attempt to finish. The request is admitted and parsed, the runtime checked, and the restore
 * started. A start error that has a refusal word still gives a successful reply with accepted
 * false; other errors fail the call itself.
 */
#include "app/commands/restore_command.h"

#include "app/commands/strict_payload.h"
#include "app/tasks/runtime/session_restore.h"

namespace app::commands {

BridgeMethodReply writeTaskRestoreReply(char* buffer, std::size_t capacity, bool accepted, std::uint64_t taskId,
                                        std::optional<std::uint64_t> attemptId, std::string_view reason) noexcept {
  return writeAcceptedTaskReply(buffer, capacity, Error::InvalidTaskRestoreResult, accepted, taskId, "attemptId", attemptId, reason);
}

// Several errors may share a word: QueueFull and OutOfMemory both read "capacity_reached". An
// error without a word gives nullopt, which restoreTask passes on as a plain failure, so a new
// error stays a failure until it gets a case here.
std::optional<std::string_view> restoreRefusalWord(std::uint16_t error) noexcept {
  switch (static_cast<Error>(error)) {
    case Error::OutOfMemory:
    case Error::QueueFull:
    case Error::ProjectionCapacity:
    case Error::RestoreAttemptExhausted: return "capacity_reached";
    case Error::ExecutorShuttingDown: return "shutting_down";
    case Error::QueuedInputPresent: return "queued_input_present";
    case Error::UnknownTask: return "task_unavailable";
    case Error::BindingEpochMismatch: return "binding_changed";
    case Error::RecoveryUnavailable: return "recovery_unavailable";
    default: return std::nullopt;
  }
}

BridgeMethodReply restoreTask(TaskCommandContext& c, const BridgeMethodRequest& request, char* buffer,
                              std::size_t capacity) {
  if (const std::uint16_t e = admitBridgeMethod(c.method, request, kTaskMethodPayloadLimit); e != 0) return fail(e);
  InUseGuard guard{c.method};
  auto ids = readTaskEpochArguments(request.payload);
  if (!ids) return fail(ids.error());
  const std::uint64_t taskId = ids->taskId, epoch = ids->epoch;
  // Checked after the payload, so a malformed request gets its parse error even while the runtime
  // is not ready.
  if (!taskRuntimeReady(c.method)) return fail(Error::RuntimeUnavailable);
  TaskRuntime& runtime = *c.method.runtime;
  // The restore runs the pump and advances the revision itself.
  const RestoreStart start = restoreTaskSessionFromCheckpoint(runtime, taskId, epoch);
  if (start.error == 0) {
    scheduleWorkbenchUiWake(c.method.wake);
    return writeTaskRestoreReply(buffer, capacity, true, taskId, start.attemptId, {});
  }
  const std::optional<std::string_view> word = restoreRefusalWord(start.error);
  if (!word) return fail(start.error);
  return writeTaskRestoreReply(buffer, capacity, false, taskId, std::nullopt, *word);
}

}  // namespace app::commands
