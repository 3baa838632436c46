/*
 * Takes a bridge request through admission, strict parsing and per-kind input checks, then starts
 * the Run through startQueuedRun and writes the reply. Faults of the payload, the connection or
 * the runtime leave as error numbers through fail, while refusals with a reason word are
 * successful replies with accepted false. Shutdown and an already queued input are answered before
 * the application pump runs; what the start itself refuses is known only after it. A capacity
 * refusal may also archive the task and begin its deletion, if it has never been used.
 */
#include "app/commands/run_command.h"

#include "app/commands/run_input_reader.h"
#include "app/commands/strict_payload.h"
#include "app/commands/task_commands.h"
#include "app/stores/persist.h"
#include "app/tasks/runtime/run_prepare.h"
#include "app/tasks/runtime/task_deletion.h"

namespace app::commands {
namespace {

// Counted in bytes, and checked for multimodal input alone; text and skill inputs are bounded here
// just by the payload limit.
constexpr std::size_t kMaxMultimodalText = 262'144;

// Every token names a staged attachment this connection and window were given.
bool tokensNameSlots(const TaskCommandContext& c, const RequestedRunInput& input) noexcept {
  const RunAttachmentSource& source = c.attachments;
  // Without a lookup function no token can be confirmed, so a multimodal input is then refused as
  // an invalid payload.
  return source.known != nullptr &&
         source.known(source.context, input.attachmentTokens, c.method.connectionId, c.method.windowId);
}

// A task that never held a Run, whose first Run was refused for want of room, goes again: a
// refused start leaves no empty task behind (the page makes the task, then starts its Run).
void withdrawUntouchedTask(TaskRuntime& runtime, std::uint64_t taskId) noexcept {
  Workbench& wb = *runtime.workbench;
  TaskSlot* task = findTask(wb, taskId);
  // A title, a queued input, a Run generation above 0 or an active operation each show use, and
  // the task stays. One already archived, closing or being deleted is left alone too, so its
  // session generation is not advanced a second time.
  if (task == nullptr || task->archived != 0 || task->deletionState != 0 || task->closeRequested != 0 ||
      task->title.size != 0 || task->nextRunGeneration != 0 || task->queuedInput.present != 0 ||
      taskOperationActive(*task)) {
    return;
  }
  // A start refused by the Executor also reads as capacity_reached but leaves its ended Run in a
  // slot; that record keeps the task.
  for (const RunSlot& run : task->runs)
    if (run.present != 0) return;
  task->archived = 1;
  // The generation stops at its largest value and sets the overflow flag, since wrapping to 0
  // would repeat earlier generations.
  if (task->sessionGeneration == UINT64_MAX) {
    task->sessionGenerationOverflow = 1;
  } else {
    ++task->sessionGeneration;
  }
  // Must be set before advanceTaskDeletions is called, which then finds this task among those to
  // delete.
  task->deletionState = 1;
  (void)advanceTaskDeletions(runtime, wb.checkpointHealth.load(std::memory_order_acquire) != 1);
  raiseWorkbenchRevision(wb);
}

}  // namespace

BridgeMethodReply writeTaskRunReply(char* buffer, std::size_t capacity, bool accepted, std::uint64_t taskId,
                                    std::optional<std::uint64_t> runId, std::string_view reason) noexcept {
  return writeAcceptedTaskReply(buffer, capacity, Error::InvalidTaskRunResult, accepted, taskId, "runId", runId, reason);
}

// Errors that share a word can't be told apart by the page: QueueFull and RunCapacity both read
// capacity_reached. An error without a word, such as OutOfMemory, makes runTask fail with its
// number instead. runTask compares against the capacity_reached spelling, so the two must change
// together.
std::optional<std::string_view> runRefusalWord(std::uint16_t error) noexcept {
  switch (static_cast<Error>(error)) {
    case Error::ExecutorShuttingDown: return "shutting_down";
    case Error::QueueFull:
    case Error::ProjectionCapacity:
    case Error::RunCapacity: return "capacity_reached";
    case Error::QueuedInputPresent: return "queued_input_present";
    case Error::UnknownTask:
    case Error::TaskClosing: return "task_unavailable";
    case Error::BindingEpochMismatch: return "binding_changed";
    case Error::TaskBusy: return "task_busy";
    case Error::ExecutionUnavailable:
    case Error::ExecutionGenerationMismatch: return "binding_unavailable";
    case Error::CatalogUnavailable: return "catalog_unavailable";
    case Error::StaleCatalog: return "stale_catalog";
    case Error::SkillNotFound: return "skill_not_found";
    case Error::SkillUnavailable: return "skill_unavailable";
    case Error::InvalidSkillArguments: return "invalid_skill_arguments";
    case Error::MissingInstruction: return "missing_instruction";
    case Error::UnsupportedType: return "unsupported_attachment";
    case Error::ImageInputUnsupported: return "image_input_unsupported";
    case Error::CatalogLoading: return "catalog_loading";
    case Error::UnknownWorkspace:
    case Error::WorkspaceIdentityUntrusted:
    case Error::WorkspaceUnavailable: return "workspace_unavailable";
    case Error::WorkspaceEpochMismatch: return "workspace_changed";
    case Error::WorkspaceRemovalInProgress: return "workspace_removing";
    default: return std::nullopt;
  }
}

BridgeMethodReply runTask(TaskCommandContext& c, const BridgeMethodRequest& request, char* buffer,
                          std::size_t capacity) {
  if (const std::uint16_t e = admitBridgeMethod(c.method, request, kRunPayloadLimit); e != 0) return fail(e);
  InUseGuard guard{c.method};
  // The order fixes the indexes read below: 0 is the task id, 1 the epoch, 2 the input object.
  static constexpr MemberSpec kMembers[] = {
      {"taskId"}, {"expectedBindingEpoch"}, {"input", MemberType::Object}};
  auto payload = parseStrictObject(request.payload, kRunPayloadLimit);
  if (!payload) return fail(payload.error());
  auto members = readMembers(payload->root, kMembers);
  if (!members) return fail(members.error());
  auto taskId = parseCanonicalDecimalId(stringOf((*members)[0]));
  if (!taskId) return fail(taskId.error());
  auto epoch = parseCanonicalDecimalId(stringOf((*members)[1]));
  if (!epoch) return fail(epoch.error());
  if (!c.method.connected) return fail(Error::NoConnection);
  auto input = parseRunInputObject(*(*members)[2]);
  if (!input) return fail(input.error());
  switch (input->kind) {
    case 0:
      if (input->text.empty()) return fail(Error::EmptyPrompt);
      break;
    case 1:
      if (input->text.empty() || input->catalogRevision.empty()) return fail(Error::InvalidBridgePayload);
      break;
    // Multimodal input; unlike the other kinds, its text may be empty at this point.
    default: {
      if (input->text.size() > kMaxMultimodalText) return fail(Error::InvalidBridgePayload);
      // Each token is compared with those before it: for a, b, a the match comes at i = 2, j = 0.
      for (std::size_t i = 0; i < input->attachmentTokens.size(); ++i)
        for (std::size_t j = 0; j < i; ++j)
          if (input->attachmentTokens[i] == input->attachmentTokens[j]) return fail(Error::InvalidBridgePayload);
      if (!tokensNameSlots(c, *input)) return fail(Error::InvalidBridgePayload);
      // Points into the command context, so the input must not be used after the context is gone.
      input->attachments = &c.attachments;
      input->connectionId = c.method.connectionId;
      input->windowId = c.method.windowId;
      break;
    }
  }
  if (c.method.runtime == nullptr || c.method.runtime->workbench == nullptr) return fail(Error::RuntimeUnavailable);
  TaskRuntime& runtime = *c.method.runtime;
  Workbench& wb = *runtime.workbench;
  if (wb.shuttingDown != 0) return writeTaskRunReply(buffer, capacity, false, *taskId, std::nullopt, "shutting_down");
  // An unknown task passes this check and is refused by the start as task_unavailable.
  if (const TaskSlot* task = findTask(wb, *taskId); task != nullptr && task->queuedInput.present != 0) {
    return writeTaskRunReply(buffer, capacity, false, *taskId, std::nullopt, "queued_input_present");
  }
  // The pump can change tasks, for example begin a requested close, so the start is given the id
  // and looks the task up afresh.
  runApplicationPump(runtime, c.pump);
  const RunStart start = startQueuedRun(runtime, *taskId, *epoch, *input, 0, false, commandServices(c));
  if (start.error == 0) {
    scheduleWorkbenchUiWake(c.method.wake);
    return writeTaskRunReply(buffer, capacity, true, *taskId, start.runId, {});
  }
  const std::optional<std::string_view> word = runRefusalWord(start.error);
  if (!word) return fail(start.error);
  if (*word == "capacity_reached") withdrawUntouchedTask(runtime, *taskId);
  // Task id 0 parses as canonical but ends here, where the writer turns the refusal into
  // InvalidTaskRunResult.
  return writeTaskRunReply(buffer, capacity, false, *taskId, std::nullopt, *word);
}

}  // namespace app::commands
