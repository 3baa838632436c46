/*
 * Carries out two bridge commands that fill and empty a task's single slot for the next Run's
 * input. Each command parses and checks its payload, applies the pending task state step, finds
 * the task and starts a fresh QueuedInputResult on it. The outcome goes into that record first,
 * and the JSON reply is then written from it. Memory for the queued texts is charged to the state
 * budget and changes hands from the queue slot to the record on a withdraw, so the next
 * operation's record has to release it.
 */
#include "app/commands/queue_commands.h"

#include <cstring>

#include "app/commands/run_input_reader.h"
#include "app/commands/run_start.h"
#include "app/commands/strict_payload.h"
#include "app/stores/budget.h"
#include "app/stores/history_vocabulary.h"
#include "app/stores/persist.h"
#include "app/stores/run_completion.h"
#include "app/tasks/runtime/run_input.h"
#include "app/tasks/runtime/run_prepare.h"
#include "app/tasks/runtime/task_deletion.h"
#include "app/tasks/runtime/task_state_step.h"

namespace app::commands {
namespace {

// 1 MiB, applied both when the request is admitted and when its JSON is parsed.
constexpr std::size_t kQueuePayloadLimit = 1'048'576;
// Stored in QueuedInputResult::outcome. Accepted belongs to kind 0 and withdrawn to kind 1, while
// rejected goes with either; writeQueuedInputReply refuses other pairings.
constexpr std::uint8_t kOutcomeAccepted = 0;
constexpr std::uint8_t kOutcomeWithdrawn = 1;
constexpr std::uint8_t kOutcomeRejected = 2;

constexpr std::uint16_t n(Error e) noexcept { return errorNumber(e); }

// A fresh record of an operation on the task (kind 0 queue, 1 withdraw), rejected with no
// reason until the checks decide.
void beginResult(QueuedInputResult& r, std::string_view operationId, std::uint8_t kind) noexcept {
  r.present = 1;
  // The id must have passed validOperationId: that bounds the copy to 64 bytes and lets the length
  // fit one byte. No terminator is written, so readers need operationIdLength.
  std::memcpy(r.operationId, operationId.data(), operationId.size());
  r.operationIdLength = static_cast<std::uint8_t>(operationId.size());
  r.kind = kind;
  r.outcome = kOutcomeRejected;
  r.reasonPresent = 0;
  r.reason = 0;
  r.revision = {};
  // Only the flag is cleared here. The texts of a stored record's withdrawnInput must already be
  // released, which replaceResult does first.
  r.hasWithdrawnInput = 0;
  r.writeSelectionRevision = 0;
}

void reject(QueuedInputResult& r, std::uint8_t reason) noexcept {
  r.outcome = kOutcomeRejected;
  r.reason = reason;
  r.reasonPresent = 1;
}

// Replaces the task's record: the texts of an input a previous withdraw took back are freed.
QueuedInputResult& replaceResult(Workbench& wb, TaskSlot& task, std::string_view operationId,
                                 std::uint8_t kind) noexcept {
  // Runs before the new operation is checked, so even a refused one drops the input an earlier
  // withdraw kept. After "later" was withdrawn, the next operation on the task gives its 5 bytes
  // back to the budget.
  releaseQueuedInput(wb, task.queuedInputResult.withdrawnInput);
  beginResult(task.queuedInputResult, operationId, kind);
  return task.queuedInputResult;
}

// True for an empty text as well. Only these four ASCII characters count as blank, so a
// non-breaking space makes a text non-blank.
bool onlyBlank(std::string_view text) noexcept {
  for (const char c : text)
    if (c != ' ' && c != '\t' && c != '\r' && c != '\n') return false;
  return true;
}

// The Run the input would wait for: 0, or the error the queue refuses with.
std::uint16_t checkQueuedRun(const TaskSlot& task, std::uint64_t runId) noexcept {
  if (task.activeOperationKind == 0) return n(Error::TaskIdle);
  if (task.activeOperationKind != 1) return n(Error::TaskBusy);
  const RunSlot* run = nullptr;
  for (const RunSlot& r : task.runs)
    if (r.present != 0 && r.id == runId) run = &r;
  // The id must name both the active operation and a present slot. With Run 1 active, a request
  // naming Run 2 gets RunChanged. This test also keeps the lines below from reading through a null
  // run.
  if (task.activeOperationId != runId || run == nullptr) return n(Error::RunChanged);
  if (run->phase == 3 || task.stopRequested != 0) return n(Error::RunStopping);
  // A worker can publish its completion before the UI thread takes it in, and until then the task
  // still shows an active Run. A latch of 2 means that Run is over, so nothing may be queued
  // behind it.
  if (waitOutCompletionLatch(*run) == 2) return n(Error::TaskIdle);
  return 0;
}

// Copies the input's texts into one charged block and its argument list into a second.
std::uint16_t commitQueuedInput(Workbench& wb, TaskSlot& task, const RequestedRunInput& input,
                                const skills::SkillEntry* entry, std::uint64_t runId,
                                std::uint64_t bindingEpoch) noexcept {
  const std::string_view invocationName = entry != nullptr ? entry->invocationName : std::string_view{};
  const std::string_view displayName = entry != nullptr ? entry->displayName : std::string_view{};
  // This sum must cover every text that place() copies below; a text added to one and not the
  // other would overrun the block or waste budget. A plain "later" needs 5 bytes and no argument
  // block, so it is refused with 4 bytes left and queued with 5.
  std::uint64_t bytes = input.text.size() + input.catalogRevision.size() + invocationName.size() + displayName.size();
  for (const std::string_view v : input.argumentValues) bytes += v.size();
  const std::uint64_t argumentBytes = input.argumentValues.size() * sizeof(ByteText);
  // Tests both blocks together, so an input whose texts fit but whose argument list does not is
  // refused before anything is allocated.
  if (bytes + argumentBytes > stateBudgetRemaining(wb, 0)) return n(Error::ProjectionCapacity);
  auto block = allocWithinStateBudget(wb, bytes);
  if (!block) return n(block.error());
  BudgetedBlock arguments{};
  if (argumentBytes != 0) {
    auto list = allocWithinStateBudget(wb, argumentBytes);
    if (!list) {
      // Without this the first block would stay charged with no owner. The task has not been
      // touched yet, so a failure here leaves its queue slot as it was.
      freeBudgeted(wb, block->pointer, block->length);
      return n(list.error());
    }
    arguments = *list;
  }
  QueuedInput& q = task.queuedInput;
  // Overwrites the slot without freeing it, which relies on queueRefusal having turned away a slot
  // that is still present.
  q = QueuedInput{};
  q.texts = block->pointer;
  q.textBytes = bytes;
  char* at = block->pointer;
  // Hands out consecutive pieces of the block. With the text "ab" and the catalog revision "r1",
  // the text lies at offset 0, the revision at 2, and the next piece starts at 4. An empty view
  // skips the copy because its data pointer may be null.
  auto place = [&](std::string_view text) {
    if (!text.empty()) std::memcpy(at, text.data(), text.size());
    const ByteText placed{at, text.size()};
    at += text.size();
    return placed;
  };
  q.text = place(input.text);
  q.kind = input.kind;
  if (input.kind == 1) {
    q.catalogRevision = place(input.catalogRevision);
    q.selectionRevision = input.selectionRevision;
    q.invocationName = place(invocationName);
    q.displayName = place(displayName);
    // The list's entries point into the texts block, so the two blocks must live and be freed
    // together. Without arguments there is no second block and the loop does not run.
    q.arguments = reinterpret_cast<ByteText*>(arguments.pointer);
    q.argumentCount = input.argumentValues.size();
    for (std::size_t i = 0; i < input.argumentValues.size(); ++i) q.arguments[i] = place(input.argumentValues[i]);
  }
  // One secret in any of the texts marks the whole input. The texts are stored unmasked; masking
  // happens when the input is written out.
  bool secret = containsKnownSecret(wb, input.text);
  if (input.kind == 1) {
    for (const std::string_view t : {input.catalogRevision, invocationName, displayName}) secret = secret || containsKnownSecret(wb, t);
    for (const std::string_view v : input.argumentValues) secret = secret || containsKnownSecret(wb, v);
  }
  q.redacted = secret ? 1 : 0;
  // Only an input that is really queued uses up a revision: with the counter at 1 it gets 1 and
  // the counter becomes 2. A refusal leaves the counter alone.
  q.revision = task.nextQueuedInputRevision++;
  q.runId = runId;
  q.bindingEpoch = bindingEpoch;
  const ClockReading now = wallClockMillis(nullptr);
  // An invalid clock reading does not stop the queueing; the time just stays absent.
  if (now.valid) q.queuedAtUnixMs = OptionalU64{now.value, 1};
  q.present = 1;
  task.queuedInputId = q.revision;
  return 0;
}

// The queue checks in their order; 0 when the input may be queued.
std::uint16_t queueRefusal(TaskRuntime& runtime, TaskSlot& task, const RequestedRunInput& input, std::uint64_t runId,
                           std::uint64_t bindingEpoch, const skills::SkillEntry*& entry) noexcept {
  // The order decides which reason the page sees when several apply. Nothing is queued here, and
  // entry is set only for an accepted skill input (kind 1).
  Workbench& wb = *runtime.workbench;
  if (wb.shuttingDown != 0 || runtime.stopping) return n(Error::ExecutorShuttingDown);
  if (const std::uint16_t e = checkRunWorkspace(wb, task); e != 0) return e;
  if (taskMcpAuthorityLoading(task, runtime.mcp)) return n(Error::CatalogLoading);
  if (bindingEpoch != task.bindingEpoch) return n(Error::BindingEpochMismatch);
  if (task.sessionClosing != 0 || task.closeRequested != 0 || task.removal != 0 || task.deletionState != 0 ||
      task.session.present == 0) {
    return n(Error::TaskClosing);
  }
  // A held input is still present, so it blocks a new one until it is withdrawn or started.
  if (task.queuedInput.present != 0) return n(Error::QueueOccupied);
  if (task.activeOperationKind != 0 && task.activeOperationKind != 1) return n(Error::TaskBusy);
  if (const std::uint16_t e = checkQueuedRun(task, runId); e != 0) return e;
  if (input.kind == 2) return n(Error::UnsupportedInput);
  if (const std::uint16_t e = checkTaskBinding(task); e != 0) return e;
  // A text such as " \t\n" ends here as a recorded rejection, whereas queueTaskInput fails the
  // call for an empty one before any record exists.
  if (input.kind == 0 && (!isValidUtf8(input.text) || onlyBlank(input.text))) return n(Error::MissingInstruction);
  if (input.kind == 1) {
    const RunLimits limits = initRunLimits(runtime);
    auto found = checkRunInputSkill(task, input.text, input.catalogRevision, input.selectionRevision,
                                    input.argumentValues, limits.maxInputBytes, limits.maxSkillArguments);
    if (!found) return n(found.error());
    // Used only until commitQueuedInput has copied the skill's names, so the queued input does not
    // depend on this entry afterwards.
    entry = *found;
  }
  // Taking the last value would wrap the counter to 0, which queuedInputId uses for no input and
  // which a withdraw refuses as a revision.
  if (task.nextQueuedInputRevision == UINT64_MAX) return n(Error::ProjectionCapacity);
  return 0;
}

struct CommonIds {
  std::string_view operationId;
  std::uint64_t taskId = 0;
};

// For a known task the change is already made and recorded by now. A buffer that is too small
// yields an error reply but undoes nothing.
BridgeMethodReply writeReply(TaskCommandContext& c, char* buffer, std::size_t capacity, std::uint64_t taskId,
                             const QueuedInputResult& result) noexcept {
  OutputSink sink{buffer, capacity, 0};
  auto written = writeQueuedInputReply(*c.method.runtime->workbench, sink, taskId, result);
  if (!written) return fail(written.error());
  return {sink.length, 0};
}

}  // namespace

bool validOperationId(std::string_view id) noexcept {
  // The range below starts after the space (0x20) and ends before DEL (0x7F). Bytes from 0x80 up
  // fail whether char is signed or not: they are either negative or above 0x7E.
  if (id.empty() || id.size() > 64) return false;
  for (const char ch : id)
    if (ch < 0x21 || ch > 0x7E) return false;
  return true;
}

std::expected<void, Error> writeQueuedInputReply(const Workbench& masking, OutputSink& sink, std::uint64_t taskId,
                                                 const QueuedInputResult& r) noexcept {
  // True for accepted and withdrawn. Such a record needs a revision and no reason, a rejected one
  // the reverse; a rejected record with revision 9 fails the next test. All consistency checks
  // come before the first write, so a bad record produces no output.
  const bool flag = r.outcome != kOutcomeRejected;
  if (flag != (r.revision.present != 0) || flag == (r.reasonPresent != 0)) {
    return std::unexpected(Error::InvalidQueuedInputResult);
  }
  if (r.outcome == kOutcomeRejected && r.hasWithdrawnInput != 0) return std::unexpected(Error::InvalidQueuedInputResult);
  if (r.outcome == kOutcomeWithdrawn && (r.kind != 1 || r.hasWithdrawnInput == 0)) {
    return std::unexpected(Error::InvalidQueuedInputResult);
  }
  if (r.outcome == kOutcomeAccepted && (r.kind != 0 || r.hasWithdrawnInput != 0)) {
    return std::unexpected(Error::InvalidQueuedInputResult);
  }
  auto put = [&](std::string_view s) { return sink.write(s); };
  if (auto e = put("{\"operationId\":"); !e) return e;
  // Printable ASCII includes the quote and the backslash, so a valid id still needs escaping.
  if (auto e = writeJsonEscapedCallback(masking, sink, std::string_view(r.operationId, r.operationIdLength)); !e) return e;
  if (auto e = put(",\"taskId\":"); !e) return e;
  if (auto e = writeDecimalU64(sink, taskId); !e) return e;
  if (auto e = put(r.kind == 0 ? ",\"accepted\":" : ",\"withdrawn\":"); !e) return e;
  if (auto e = put(flag ? "true" : "false"); !e) return e;
  if (auto e = put(",\"revision\":"); !e) return e;
  // The null is written inside the else-if condition, whose body runs only when that write fails.
  // The reason and the input below follow the same pattern.
  if (r.revision.present != 0) {
    if (auto e = writeDecimalU64(sink, r.revision.value); !e) return e;
  } else if (auto e2 = put("null"); !e2) {
    return e2;
  }
  if (auto e = put(",\"reason\":"); !e) return e;
  if (r.reasonPresent != 0) {
    if (auto e = put("\""); !e) return e;
    if (auto e = put(queuedInputReasonWord(r.reason)); !e) return e;
    if (auto e = put("\""); !e) return e;
  } else if (auto e2 = put("null"); !e2) {
    return e2;
  }
  // A withdraw's reply has the input member even when rejected, then as null; a queue's reply
  // never has it.
  if (r.kind == 1) {
    if (auto e = put(",\"input\":"); !e) return e;
    if (r.hasWithdrawnInput != 0) {
      if (auto e = writeQueuedInput(masking, sink, r.withdrawnInput, r.writeSelectionRevision != 0); !e) return e;
    } else if (auto e2 = put("null"); !e2) {
      return e2;
    }
  }
  return put("}");
}

BridgeMethodReply queueTaskInput(TaskCommandContext& c, const BridgeMethodRequest& request, char* buffer,
                                 std::size_t capacity) {
  if (const std::uint16_t e = admitBridgeMethod(c.method, request, kQueuePayloadLimit); e != 0) return fail(e);
  InUseGuard guard{c.method};
  // The values are read back by position, so (*m)[2] is the operation id. Reordering this list
  // means changing the indexes below; the withdraw's list has another order.
  static constexpr MemberSpec kMembers[] = {
      {"taskId"}, {"runId"}, {"operationId"}, {"expectedBindingEpoch"}, {"input", MemberType::Object}};
  auto payload = parseStrictObject(request.payload, kQueuePayloadLimit);
  if (!payload) return fail(payload.error());
  auto m = readMembers(payload->root, kMembers);
  if (!m) return fail(m.error());
  const std::string_view operationId = stringOf((*m)[2]);
  if (!validOperationId(operationId)) return fail(Error::InvalidBridgePayload);
  auto taskId = parseCanonicalDecimalId(stringOf((*m)[0]));
  if (!taskId) return fail(taskId.error());
  auto epoch = parseCanonicalDecimalId(stringOf((*m)[3]));
  if (!epoch) return fail(epoch.error());
  auto runId = parseCanonicalDecimalId(stringOf((*m)[1]));
  if (!runId) return fail(runId.error());
  // "0" is canonical and parses, so it is refused here, while "01" already failed in the parser
  // with another error. Failures up to this point leave the task's record unchanged.
  if (*taskId == 0 || *epoch == 0 || *runId == 0) return fail(Error::InvalidBridgePayload);
  if (!c.method.connected) return fail(Error::NoConnection);
  auto input = parseRunInputObject(*(*m)[4]);
  if (!input) return fail(input.error());
  if (input->kind == 0 && input->text.empty()) return fail(Error::EmptyPrompt);
  if (!taskRuntimeReady(c.method)) return fail(Error::RuntimeUnavailable);
  TaskRuntime& runtime = *c.method.runtime;
  Workbench& wb = *runtime.workbench;
  // The id is stored on the task and echoed in the reply, so one containing a known secret is
  // refused before it can be recorded.
  if (containsKnownSecret(wb, operationId)) return fail(Error::InvalidBridgePayload);
  // The step may ask for the MCP authority to be looked at again: that runs on the way out, after
  // the outcome is recorded, also for an unknown task (which stores nothing and wakes nothing).
  McpRefreshOnExit refresh{runtime, applyTaskStateMutation(runtime)};
  TaskSlot* task = findTask(wb, *taskId);
  // An unknown task still gets a normal reply with a reason, built from a local record because
  // there is no slot to keep it.
  if (task == nullptr) {
    QueuedInputResult transient;
    beginResult(transient, operationId, 0);
    reject(transient, kReasonTaskUnavailable);
    return writeReply(c, buffer, capacity, *taskId, transient);
  }
  QueuedInputResult& result = replaceResult(wb, *task, operationId, 0);
  const skills::SkillEntry* entry = nullptr;
  std::uint16_t refusal = queueRefusal(runtime, *task, *input, *runId, *epoch, entry);
  // A failed allocation takes the same path as a failed check and is recorded as a rejection with
  // its reason.
  if (refusal == 0) refusal = commitQueuedInput(wb, *task, *input, entry, *runId, *epoch);
  if (refusal != 0) {
    reject(result, runErrorReason(refusal));
  } else {
    result.outcome = kOutcomeAccepted;
    result.revision = OptionalU64{task->queuedInput.revision, 1};
  }
  // Also done for a refusal, since the replaced record is itself a change the page has to see.
  raiseWorkbenchRevision(wb);
  scheduleWorkbenchUiWake(c.method.wake);
  return writeReply(c, buffer, capacity, *taskId, result);
}

BridgeMethodReply withdrawQueuedTaskInput(TaskCommandContext& c, const BridgeMethodRequest& request, char* buffer,
                                          std::size_t capacity) {
  if (const std::uint16_t e = admitBridgeMethod(c.method, request, kTaskMethodPayloadLimit); e != 0) return fail(e);
  InUseGuard guard{c.method};
  static constexpr MemberSpec kMembers[] = {{"taskId"}, {"operationId"}, {"runId"}, {"revision"}};
  auto payload = parseStrictObject(request.payload, kTaskMethodPayloadLimit);
  if (!payload) return fail(payload.error());
  auto m = readMembers(payload->root, kMembers);
  if (!m) return fail(m.error());
  const std::string_view operationId = stringOf((*m)[1]);
  if (!validOperationId(operationId)) return fail(Error::InvalidBridgePayload);
  auto taskId = parseCanonicalDecimalId(stringOf((*m)[0]));
  if (!taskId) return fail(taskId.error());
  auto runId = parseCanonicalDecimalId(stringOf((*m)[2]));
  if (!runId) return fail(runId.error());
  auto revision = parseCanonicalDecimalId(stringOf((*m)[3]));
  if (!revision) return fail(revision.error());
  if (*taskId == 0 || *runId == 0 || *revision == 0) return fail(Error::InvalidBridgePayload);
  if (!c.method.connected) return fail(Error::NoConnection);
  if (!taskRuntimeReady(c.method)) return fail(Error::RuntimeUnavailable);
  TaskRuntime& runtime = *c.method.runtime;
  Workbench& wb = *runtime.workbench;
  if (containsKnownSecret(wb, operationId)) return fail(Error::InvalidBridgePayload);
  // The step may ask for the MCP authority to be looked at again: that runs on the way out, after
  // the outcome is recorded, also for an unknown task (which stores nothing and wakes nothing).
  McpRefreshOnExit refresh{runtime, applyTaskStateMutation(runtime)};
  TaskSlot* task = findTask(wb, *taskId);
  if (task == nullptr) {
    QueuedInputResult transient;
    beginResult(transient, operationId, 1);
    reject(transient, kReasonTaskUnavailable);
    return writeReply(c, buffer, capacity, *taskId, transient);
  }
  QueuedInputResult& result = replaceResult(wb, *task, operationId, 1);
  QueuedInput& queued = task->queuedInput;
  // Comes before the match, so during a shutdown even a correct request leaves the input queued.
  if (wb.shuttingDown != 0 || runtime.stopping) {
    reject(result, kReasonShuttingDown);
  } else if (queued.present != 0 && queued.runId == *runId && queued.revision == *revision) {
    // Both the Run and the revision had to match. Revision 1 named with Run 2, a stale revision,
    // or an input that has already started all end in the last branch.
    result.outcome = kOutcomeWithdrawn;
    result.revision = OptionalU64{queued.revision, 1};
    // Copies the pointers, not the bytes. Resetting the slot below without releasing it leaves the
    // record as sole owner; releasing it there would leave the record pointing at freed texts. The
    // budget charge stays until replaceResult runs for the next operation.
    result.withdrawnInput = queued;  // the texts move into the record
    result.hasWithdrawnInput = 1;
    result.writeSelectionRevision = queued.kind == 1 ? 1 : 0;
    queued = QueuedInput{};
    task->queuedInputId = 0;
  } else {
    reject(result, kReasonQueuedInputChanged);
  }
  raiseWorkbenchRevision(wb);
  scheduleWorkbenchUiWake(c.method.wake);
  return writeReply(c, buffer, capacity, *taskId, result);
}

}  // namespace app::commands
