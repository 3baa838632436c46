/*
 * Answers three calls from the UI: recovering the task history, deleting a task and marking a
 * run's completion as seen. A call enters through bridgeEntry, which hands the method the shared
 * BridgeMethodContext and turns its reply into text or an error name. The method is admitted,
 * which raises the in-use counter, reads its payload, checks that the runtime is there, lets
 * pending task state move on, and only then looks at tasks and decides. Changes go straight into
 * the Workbench, whose revision is raised so that a page holding an older one can be told apart.
 */
#include "app/tasks/runtime/task_bridge_methods.h"

#include <charconv>
#include <cstring>
#include <string>

#include "app/base/app_log.h"
#include "app/mcp/mcp_authority.h"
#include "app/mcp/mcp_registry_state.h"
#include "app/stores/persist.h"
#include "app/stores/run_completion.h"
#include "app/stores/workspace_registry.h"
#include "app/tasks/runtime/approval_change.h"
#include "app/tasks/runtime/durable_jobs.h"
#include "app/tasks/runtime/restore_adoption.h"
#include "app/tasks/runtime/scheduler_callbacks.h"
#include "app/tasks/runtime/task_deletion.h"
#include "app/tasks/runtime/task_state_step.h"
#include "platform/json/document.h"

namespace app {
namespace {


// Lowers the in-use counter on every way out of an admitted call.
struct InUseGuard {
  BridgeMethodContext& context;
  // Also runs when reading the payload throws. Declare the guard only after admitBridgeMethod
  // returned 0: a refused call has already lowered the counter, and a second decrement could wrap
  // it.
  ~InUseGuard() { --context.inUse; }
};

// Success and failure are told apart by error alone, so a failed reply carries length 0 and
// whatever was written to the buffer is ignored.
BridgeMethodReply fail(Error e) noexcept { return {0, errorNumber(e)}; }
BridgeMethodReply fail(std::uint16_t e) noexcept { return {0, e}; }

// A small writer into the dispatcher's buffer; `ok` turns false once something does not fit.
struct ReplyWriter {
  char* out;
  std::size_t capacity;
  std::size_t length = 0;
  bool ok = true;
  // Writes a piece whole or not at all. length never exceeds capacity, so the subtraction cannot
  // wrap. After one piece fails, later ones are refused even if they would fit, so no reply has a
  // gap: with capacity 10, the 11 characters of {"taskId":" are not copied and done() answers
  // NoSpaceLeft.
  void put(std::string_view text) noexcept {
    if (!ok || capacity - length < text.size()) {
      ok = false;
      return;
    }
    std::memcpy(out + length, text.data(), text.size());
    length += text.size();
  }
  void decimal(std::uint64_t value) noexcept {
    // The largest 64-bit value has 20 digits, so to_chars has room and its error code need not be
    // checked.
    char digits[24];
    const auto r = std::to_chars(digits, digits + sizeof(digits), value);
    put(std::string_view(digits, static_cast<std::size_t>(r.ptr - digits)));
  }
  [[nodiscard]] BridgeMethodReply done() const noexcept {
    return ok ? BridgeMethodReply{length, 0} : fail(Error::NoSpaceLeft);
  }
};

// The id members of a payload that is exactly an object of those keys with string values. Out of
// memory throws std::bad_alloc, which the bridge router answers OutOfMemory; a reader that runs out
// of memory answers OutOfMemory too, since that says nothing about the request.
template <std::size_t N>
std::expected<std::array<std::uint64_t, N>, Error> readIdMembers(std::string_view payload,
                                                                 const std::array<std::string_view, N>& keys) {
  platform::json::Document doc;
  auto root = doc.parse(payload);
  if (platform::json::ranOutOfMemory(root))
    return std::unexpected(Error::OutOfMemory);
  // The size check together with finding each key below rules out extra members: for the single
  // key taskId, {"taskId":"7","x":"1"} has size 2 and is refused.
  if (!root || !root->isObject() || root->size() != N) return std::unexpected(Error::InvalidBridgePayload);
  std::array<std::uint64_t, N> values{};
  for (std::size_t i = 0; i < N; ++i) {
    const std::optional<platform::json::Node> member = root->find(keys[i]);
    // Ids must be strings; a bare number such as 7 is refused as a bad payload, while a string
    // that is no canonical id keeps the parser's own error.
    if (!member || !member->isString()) return std::unexpected(Error::InvalidBridgePayload);
    auto value = parseCanonicalDecimalId(*member->asString());
    if (!value) return std::unexpected(value.error());
    values[i] = *value;
  }
  return values;
}

// Id 0 names no task, whatever the slots hold. The pointer leads into the workbench's own slot, so
// look it up after the task-state step, which can change the slots.
TaskSlot* findTask(Workbench& wb, std::uint64_t id) noexcept {
  if (id == 0) return nullptr;
  for (TaskSlot& t : wb.tasks)
    if (t.present != 0 && t.id == id) return &t;
  return nullptr;
}

// Counts only jobs of the durable write kind; a slot holding another kind of job does not block
// recovery here.
bool durableWriteSlotTaken(const Workbench& wb) noexcept {
  for (const DurableWriteSlot& slot : wb.durableWrites) {
    const auto* job = reinterpret_cast<const DurableJob*>(slot.job);
    if (job != nullptr && job->kind == kJobDurableWrite) return true;
  }
  return false;
}

// Tries the possible repairs in a fixed order and stops at the first that applies, so one call
// starts at most one write. The answers are string literals and outlive the call. A started job is
// answered "outcome_unknown", since its result comes later.
std::string_view recoverOutcome(TaskRuntime& runtime, std::uint64_t expectedRevision) noexcept {
  Workbench& wb = *runtime.workbench;
  if (wb.shuttingDown != 0) return "shutting_down";
  // The page must have seen the current state. The caller runs the pump first, so if that raises
  // the revision from 41 to 42, a request carrying 41 is answered "stale_revision".
  if (expectedRevision != wb.revision) return "stale_revision";
  // Bytes still pending from an earlier history write come before anything newer is encoded.
  if (wb.pendingHistoryBytes != nullptr) {
    if (startHistoryWriteJob(runtime, true) != 0) return "unavailable";
    raiseWorkbenchRevision(wb);
    return "outcome_unknown";
  }
  // Keeps the low three bits, so the comparisons below see a value from 0 to 7.
  const std::uint8_t health = wb.historyHealth & 7;
  if (wb.historyPersistDeferred != 0 && !hasDurableWriteInFlight(wb) && health == kHistoryHealthWriteFailed) {
    if (startHistoryWriteJob(runtime, false) != 0) return "unavailable";
    raiseWorkbenchRevision(wb);
    return "outcome_unknown";
  }
  // A restore's commit of unknown outcome is written again from its kept bytes.
  for (TaskSlot& task : wb.tasks) {
    // restoreJob is read only while the task's active operation is of kind 3; for other tasks it
    // is treated as absent.
    RestoreJob* restore = task.present != 0 && task.activeOperationKind == 3 ? task.restoreJob : nullptr;
    if (restore == nullptr || restore->commitState != 4 || restore->commitBytes == nullptr) continue;
    EncodedWrite copy;
    copy.length = restore->commitLength;
    // The job gets a copy of its own, and the restore keeps its bytes, so the commit can be tried
    // once more if this attempt is uncertain too.
    copy.bytes = static_cast<char*>(wb.allocator->allocate(copy.length, 1));
    if (copy.bytes == nullptr) return "unavailable";
    std::memcpy(copy.bytes, restore->commitBytes, copy.length);
    // A refused retry has freed its copy; the next task may still go.
    if (startRestoreCommitJob(runtime, task.id, copy, true) != 0) continue;
    raiseWorkbenchRevision(wb);
    return "outcome_unknown";
  }
  // Then the first approval change whose commit outcome is unknown, from the bytes it kept.
  for (TaskSlot& task : wb.tasks) {
    if (task.present == 0 || task.approvalChange.present == 0 || task.approvalChange.state != 6) continue;
    if (retryApprovalChangeWrite(runtime, task.id) != 0) return "unavailable";
    raiseWorkbenchRevision(wb);
    return "outcome_unknown";
  }
  // The recovery below commits within this call instead of through a job, so it must not run
  // beside a write still in flight.
  if (hasDurableWriteInFlight(wb)) return "unavailable";
  if (recoverHistoryAllowed(wb)) {
    auto encoded = encodeHistoryWriteImage(wb);
    if (!encoded) return "failed";
    // Starts as a failure, so a store without a commitRecovered function is answered "failed"
    // without a special case.
    std::uint8_t result = kStoreWriteFailed;
    if (wb.historyFile.available != 0 && wb.historyFile.commitRecovered != nullptr) {
      result = wb.historyFile.commitRecovered(wb.historyFile.store, encoded->bytes, encoded->length) & 3;
    }
    std::memset(encoded->bytes, 0, encoded->length);
    // The image belongs to this call and is given back whatever the result was, after the store
    // has read it and with the length it was encoded to.
    wb.allocator->free(encoded->bytes, encoded->length, 1);
    if (result == kStoreWritten) {
      wb.historyHealth = kHistoryHealthReady;
      wb.historyPersistDeferred = 0;
      raiseWorkbenchRevision(wb);
      return "recovered";
    }
    // The health set here is one that recoverHistoryAllowed accepts, so the user can ask again.
    if (result == kStoreWriteUnknown) {
      wb.historyHealth = kHistoryHealthOutcomeUnknown;
      raiseWorkbenchRevision(wb);
      return "outcome_unknown";
    }
    // The store may have said why it refused (a file it cannot read); the page shows it.
    raiseWorkbenchRevision(wb);
    return "failed";
  }
  // Nothing above applied: a ready or degraded history needs no repair, and in another state the
  // store is not open or a write holds a slot.
  return health == kHistoryHealthReady || health == kHistoryHealthDegraded ? "not_required" : "unavailable";
}

template <BridgeMethodReply (*Method)(BridgeMethodContext&, const BridgeMethodRequest&, char*, std::size_t)>
std::expected<std::string_view, std::string_view> bridgeEntry(void* context, const ui::bridge::BridgeCall& call,
                                                              char* buffer, std::size_t capacity) {
  // The method is a template argument, so each one gets a plain function that fits the handler
  // entry. context must be the BridgeMethodContext registered in taskHistoryBridgeEntries, since
  // the cast is unchecked.
  const BridgeMethodReply reply =
      Method(*static_cast<BridgeMethodContext*>(context), BridgeMethodRequest{call.payload, call.windowId}, buffer,
             capacity);
  if (reply.error != 0) return std::unexpected(errorName(static_cast<Error>(reply.error)));
  // Points into the dispatcher's buffer and is valid only as long as that buffer is left alone.
  return std::string_view(buffer, reply.length);
}

}  // namespace

void runTaskPump(TaskRuntime& runtime) noexcept {
  // A composed pump takes over the whole step, the MCP refresh included; without one, only the
  // task-state step runs and the refresh follows if that step asked for it.
  if (runtime.pump.fn != nullptr) {
    runtime.pump.fn(runtime.pump.context, runtime);
  } else {
    if (applyTaskStateMutation(runtime)) refreshMcpAfterTaskStep(runtime);
  }
}

void refreshMcpAfterTaskStep(TaskRuntime& runtime) noexcept {
  if (runtime.workbench == nullptr || runtime.workbench->shuttingDown != 0) return;
  mcp::McpManagementState* m = runtime.mcp;
  if (m == nullptr || !m->present || !m->authority.managementAvailable || m->authority.shuttingDown) return;
  mcp::runMcpAuthorityRefreshStep(*m);
  // Raised whenever the refresh step ran, whether or not it changed anything.
  raiseWorkbenchRevision(*runtime.workbench);
}

std::uint16_t admitBridgeMethod(BridgeMethodContext& c, const BridgeMethodRequest& request,
                                std::size_t payloadLimit) noexcept {
  if (!c.composed || c.stopping) return errorNumber(Error::BridgeStopping);
  // Checked before the increment, so the counter cannot wrap to 0 while calls are in progress.
  if (c.inUse == UINT64_MAX) return errorNumber(Error::BridgeCallbackCapacity);
  ++c.inUse;
  // The order of the checks decides which error the caller sees: with the connection closed the
  // answer is NoConnection, even if the window is wrong as well.
  std::uint16_t e = 0;
  if (!c.connected) {
    e = errorNumber(Error::NoConnection);
  } else if (!c.connectionCurrent) {
    e = errorNumber(Error::StaleConnection);
  } else if (request.windowId == 0 || request.windowId != c.windowId) {
    // A request from window 0 is refused even when the context's windowId is 0 too, so two unset
    // ids do not count as a match.
    e = errorNumber(Error::EventWindowMismatch);
  } else if (request.payload.size() > payloadLimit) {
    // The limit itself still passes: at 4096 a payload of 4096 bytes is accepted and one of 4097
    // is not.
    e = errorNumber(Error::InvalidBridgePayload);
  }
  // Undoes the increment for a refused call; on 0 the caller owns it and lowers it through
  // InUseGuard.
  if (e != 0) --c.inUse;
  return e;
}

bool taskRuntimeReady(const BridgeMethodContext& c) noexcept {
  return c.runtime != nullptr && c.runtime->workbench != nullptr;
}

std::expected<std::uint64_t, Error> parseCanonicalDecimalId(std::string_view text) noexcept {
  // Gives each id a single spelling: "0" and "10" pass, "" and "010" do not. Zero is a valid
  // number here, so callers that cannot use it check for themselves.
  if (text.empty() || (text.size() > 1 && text[0] == '0')) return std::unexpected(Error::InvalidBridgeId);
  std::uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::unexpected(Error::InvalidBridgeId);
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tests for overflow before multiplying. With value 1844674407370955161, digit 5 gives a bound
    // of the same number and the result is exactly UINT64_MAX; digit 6 lowers the bound to
    // 1844674407370955160 and the text is refused.
    if (value > (UINT64_MAX - digit) / 10) return std::unexpected(Error::InvalidBridgeId);
    value = value * 10 + digit;
  }
  return value;
}

// The word is copied without escaping, so pass fixed words only. "recovered" needs 23 bytes: 12
// before it, 9 of its own and 2 after.
std::expected<std::size_t, Error> replyOutcome(char* buffer, std::size_t capacity, std::string_view word) noexcept {
  ReplyWriter w{buffer, capacity};
  w.put("{\"outcome\":\"");
  w.put(word);
  w.put("\"}");
  if (!w.ok) return std::unexpected(Error::NoSpaceLeft);
  return w.length;
}

void scheduleWorkbenchUiWake(const WorkbenchUiWake& wake) noexcept {
  // An absent wake function counts as an error and ends in the log line; the change that was made
  // stands either way.
  const std::uint16_t e = wake.fn == nullptr ? errorNumber(Error::RuntimeUnavailable) : wake.fn(wake.context);
  if (e == 0) return;
  // Formatted on the stack: a mutation already committed must not end the process when the
  // memory for its warning is short (the line is lost then).
  appLogFormat(LogLevel::Warn, "committed Workbench mutation could not schedule a UI wake: {}",
               errorName(static_cast<Error>(e)));
}

bool recoverHistoryAllowed(const Workbench& wb) noexcept {
  if (wb.historyFile.available == 0 || durableWriteSlotTaken(wb)) return false;
  const std::uint8_t health = wb.historyHealth & 7;
  return health >= 3 && health <= 6;
}

BridgeMethodReply recoverTaskHistory(BridgeMethodContext& c, const BridgeMethodRequest& request, char* buffer,
                                     std::size_t capacity) {
  if (const std::uint16_t e = admitBridgeMethod(c, request, kTaskMethodPayloadLimit); e != 0) return fail(e);
  InUseGuard guard{c};
  // The argument is read before the runtime is asked for; without one it is read into the heap.
  const StateAllocator& memory = taskRuntimeReady(c) && c.runtime->workbench->allocator != nullptr
                                     ? *c.runtime->workbench->allocator
                                     : systemStateAllocator();
  auto argument = parseRecoverArguments(request.payload, memory);
  if (!argument) return fail(argument.error());
  auto revision = parseCanonicalDecimalId(argument->view());
  // The argument can be freed here because the revision is already a number, or an error, that no
  // longer refers to its text. Freeing before the check covers the failing path too.
  freeRecoverArgument(*argument);
  if (!revision) return fail(revision.error());
  if (!taskRuntimeReady(c)) return fail(Error::RuntimeUnavailable);
  TaskRuntime& runtime = *c.runtime;
  runTaskPump(runtime);
  // Read after the pump, so the wake below answers for what the recovery itself changed.
  const std::uint64_t before = runtime.workbench->revision;
  const std::string_view outcome = recoverOutcome(runtime, *revision);
  if (runtime.workbench->revision != before) scheduleWorkbenchUiWake(c.wake);
  auto written = replyOutcome(buffer, capacity, outcome);
  if (!written) return fail(written.error());
  return {*written, 0};
}

BridgeMethodReply deleteTask(BridgeMethodContext& c, const BridgeMethodRequest& request, char* buffer,
                             std::size_t capacity) {
  if (const std::uint16_t e = admitBridgeMethod(c, request, kTaskMethodPayloadLimit); e != 0) return fail(e);
  InUseGuard guard{c};
  auto ids = readIdMembers<1>(request.payload, {"taskId"});
  if (!ids) return fail(ids.error());
  if (!taskRuntimeReady(c)) return fail(Error::RuntimeUnavailable);
  TaskRuntime& runtime = *c.runtime;
  Workbench& wb = *runtime.workbench;
  const std::uint64_t taskId = (*ids)[0];
  // The task-state step alone, not the whole pump: a deletion starts no queued Run and no review.
  // A restored session that refused its MCP bindings has the authority looked at again on every
  // way out.
  McpRefreshOnExit refresh{runtime, applyTaskStateMutation(runtime)};
  TaskSlot* task = findTask(wb, taskId);
  if (task == nullptr) return fail(Error::UnknownTask);
  if (task->archived == 0) return fail(Error::TaskNotArchived);
  bool changed = false;
  // Asking again while a deletion is under way does not raise the generation a second time, but
  // the sweep below still runs. A task whose earlier deletion failed (state 2) starts over.
  if (task->deletionState != 1) {
    // The generation stays at its maximum and a flag records the overflow, because wrapping to 0
    // would bring back numbers already used.
    if (task->sessionGeneration == UINT64_MAX) {
      task->sessionGenerationOverflow = 1;
    } else {
      ++task->sessionGeneration;
    }
    task->deletionState = 1;
    changed = true;
  }
  discardQueuedInput(wb, *task);
  // A workspace made for this task alone goes with it: from now on it takes no more catalogs,
  // even while the task waits for its Run or its jobs before it is removed.
  for (const WorkspaceRow& row : wb.workspaces) {
    if (row.present == 0 || row.id != task->workspaceId || row.automatic == 0 || row.owningTask == 0) continue;
    (void)setWorkspaceVisible(wb, row.id, row.epoch, false, stateBudgetCallbacks(wb));
    break;
  }
  const DeletionSweep sweep = advanceTaskDeletions(runtime, wb.checkpointHealth.load(std::memory_order_acquire) != 1);
  if (changed || sweep.changed) raiseWorkbenchRevision(wb);
  // The sweep covers other tasks as well, so a failure is reported here only when it concerns the
  // requested one. The low byte of reason picks the error: 0x0102, for example, gives 2 and so the
  // unknown outcome.
  if (sweep.failed && sweep.failedTaskId == taskId) {
    return fail((sweep.reason & 0xFF) == 2 ? Error::TaskPersistenceOutcomeUnknown : Error::TaskPersistenceFailed);
  }
  // Searches again instead of using task, as the sweep may have removed it. Not finding the id is
  // a success; a slot still there in state 2 means its deletion failed.
  for (TaskSlot& t : wb.tasks) {
    if (t.present != 0 && t.id == taskId && t.deletionState == 2) return fail(Error::TaskPersistenceFailed);
  }
  scheduleWorkbenchUiWake(c.wake);
  ReplyWriter w{buffer, capacity};
  w.put("{\"taskId\":\"");
  w.decimal(taskId);
  w.put("\",\"deleting\":true}");
  return w.done();
}

BridgeMethodReply markTaskCompletionSeen(BridgeMethodContext& c, const BridgeMethodRequest& request, char* buffer,
                                         std::size_t capacity) {
  if (const std::uint16_t e = admitBridgeMethod(c, request, kTaskMethodPayloadLimit); e != 0) return fail(e);
  InUseGuard guard{c};
  auto ids = readIdMembers<2>(request.payload, {"taskId", "runId"});
  if (!ids) return fail(ids.error());
  const std::uint64_t taskId = (*ids)[0];
  const std::uint64_t runId = (*ids)[1];
  // Zero passes the id parser, so it is refused here, before the runtime is asked for.
  if (taskId == 0 || runId == 0) return fail(Error::InvalidBridgeId);
  if (!taskRuntimeReady(c)) return fail(Error::RuntimeUnavailable);
  TaskRuntime& runtime = *c.runtime;
  Workbench& wb = *runtime.workbench;
  bool marked = false;
  // During a shutdown the pump is not run and nothing is marked; the caller still gets a regular
  // reply with "marked":false.
  if (wb.shuttingDown == 0) {
    runTaskPump(runtime);
    TaskSlot* task = findTask(wb, taskId);
    // A task whose deletion failed is not being deleted any more: its completions are marked.
    if (task != nullptr && task->archived == 0 && task->deletionState != 1 && task->runs.count != 0) {
      RunSlot* latest = nullptr;
      for (RunSlot& run : task->runs) {
        // The absorbed flag is tested first, so the latch is waited for only on runs whose
        // completion was already taken in.
        if (run.present == 0 || run.completionAbsorbed == 0 || waitOutCompletionLatch(run) != 2) continue;
        // The highest id wins, not the last slot. If runs 3 and 5 have completed and 7 has not,
        // latest is 5, and a request for run 3 marks nothing.
        if (latest == nullptr || run.id > latest->id) latest = &run;
      }
      const bool seen = task->completionSeenRunId.present != 0 && task->completionSeenRunId.value == runId;
      // Marks only the newest completion, only with outcome 0 and only once, so repeating the call
      // neither raises the revision nor wakes the UI again.
      if (latest != nullptr && latest->id == runId && peekRunCompletion(*latest).outcome == 0 && !seen) {
        task->completionSeenRunId = OptionalU64{runId, 1};
        raiseWorkbenchRevision(wb);
        scheduleWorkbenchUiWake(c.wake);
        marked = true;
      }
    }
  }
  ReplyWriter w{buffer, capacity};
  w.put("{\"taskId\":\"");
  w.decimal(taskId);
  w.put("\",\"runId\":\"");
  w.decimal(runId);
  w.put(marked ? "\",\"marked\":true}" : "\",\"marked\":false}");
  return w.done();
}

std::array<ui::bridge::BridgeHandlerEntry, 3> taskHistoryBridgeEntries(BridgeMethodContext& context) noexcept {
  // The entries keep the address of context, so it must outlive the dispatcher's use of them.
  return {{{kRecoverHistoryMethod, &context, &bridgeEntry<&recoverTaskHistory>},
           {kDeleteTaskMethod, &context, &bridgeEntry<&deleteTask>},
           {kMarkCompletionSeenMethod, &context, &bridgeEntry<&markTaskCompletionSeen>}}};
}

}  // namespace app
