/*
 * Answers a request to bind a task's session again to the current skill catalog of its workspace.
 * The handler admits the request, reads the task id and epoch and checks that the runtime is ready
 * before it touches any state; then it pumps the application's work and tries the rebind. The
 * result takes one of three ways out: an accepted reply, a refused reply with its reason word, or
 * a failed call for a result without a word.
 */
#include "app/commands/skill_catalog_command.h"

#include "app/commands/strict_payload.h"
#include "app/tasks/runtime/session_rebind.h"

namespace app::commands {

BridgeMethodReply writeCommandReply(char* buffer, std::size_t capacity, bool accepted, std::string_view idKey,
                                    std::uint64_t id, std::string_view reason) noexcept {
  // The two flags must agree: accepted with the reason "x" compares true with false and fails
  // before a byte is written.
  if (id == 0 || accepted != reason.empty()) return fail(Error::InvalidCatalogRefreshResult);
  ReplyWriter w{buffer, capacity};
  w.put(accepted ? "{\"accepted\":true,\"" : "{\"accepted\":false,\"");
  w.put(idKey);
  w.put("\":");
  w.quoted(id);
  w.put(",\"reason\":");
  if (accepted) {
    w.put("null");
  } else {
    w.word(reason);
  }
  w.put("}");
  return w.done();
}

std::optional<std::string_view> rebindRefusalWord(std::uint16_t error) noexcept {
  switch (static_cast<Error>(error)) {
    case Error::ExecutorShuttingDown: return "shutting_down";
    case Error::QueueFull:
    case Error::ProjectionCapacity:
    case Error::CatalogRequestGenerationExhausted: return "capacity_reached";
    case Error::UnknownTask:
    case Error::TaskClosing: return "task_unavailable";
    case Error::BindingEpochMismatch: return "binding_changed";
    case Error::TaskBusy: return "task_busy";
    case Error::CatalogUnavailable: return "catalog_unavailable";
    case Error::CatalogLoading: return "catalog_loading";
    case Error::UnknownWorkspace:
    case Error::WorkspaceIdentityUntrusted:
    case Error::WorkspaceUnavailable: return "workspace_unavailable";
    case Error::WorkspaceEpochMismatch: return "workspace_changed";
    case Error::WorkspaceRemovalInProgress: return "workspace_removing";
    // An error without a case above lands here, and the handler then fails the call with that same
    // error number.
    default: return std::nullopt;
  }
}

BridgeMethodReply refreshTaskSkillCatalog(TaskCommandContext& c, const BridgeMethodRequest& request, char* buffer,
                                          std::size_t capacity) {
  if (const std::uint16_t e = admitBridgeMethod(c.method, request, kTaskMethodPayloadLimit); e != 0) return fail(e);
  InUseGuard guard{c.method};
  auto ids = readTaskEpochArguments(request.payload);
  if (!ids) return fail(ids.error());
  const std::uint64_t taskId = ids->taskId, epoch = ids->epoch;
  if (!taskRuntimeReady(c.method)) return fail(Error::RuntimeUnavailable);
  TaskRuntime& runtime = *c.method.runtime;
  // Tested before the pump, so that a runtime that is stopping takes on no further application
  // work.
  if (runtime.workbench->shuttingDown != 0 || runtime.stopping) {
    return writeCommandReply(buffer, capacity, false, "taskId", taskId, "shutting_down");
  }
  // Runs ahead of the rebind, which therefore sees the state as the pump leaves it.
  runApplicationPump(runtime, c.pump);
  const std::uint16_t result = rebindTaskSession(runtime, taskId, epoch);
  if (result == 0) {
    scheduleWorkbenchUiWake(c.method.wake);
    return writeCommandReply(buffer, capacity, true, "taskId", taskId, {});
  }
  const std::optional<std::string_view> word = rebindRefusalWord(result);
  if (!word) return fail(result);
  return writeCommandReply(buffer, capacity, false, "taskId", taskId, *word);
}

}  // namespace app::commands
