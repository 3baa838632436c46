#include "app/tasks/runtime/session_release.h"

#include "app/stores/secret_masking.h"

#include <cstring>
#include <new>
#include <string>

#include "app/stores/budget.h"
#include "app/stores/job_queue.h"
#include "app/stores/run_completion.h"
#include "app/tasks/documents/host_request.h"
#include "app/tasks/runtime/futex_sync.h"
#include "app/tasks/runtime/redaction.h"
#include "app/tasks/runtime/session_callbacks.h"
#include "app/tasks/runtime/run_worker.h"
#include "app/tasks/runtime/session_rebind.h"
#include "app/tasks/runtime/session_slot.h"
#include "app/tasks/runtime/task_state_step.h"
#include "platform/thread/thread_name.h"

namespace app {
namespace {

constexpr std::uint8_t kReleaseRunning = 1;
constexpr std::uint8_t kReleaseClosed = 2;
constexpr std::uint8_t kReleaseUsable = 3;
constexpr std::uint8_t kReleaseRestart = 4;
constexpr std::uint8_t kReleaseUnusable = 5;
// A compaction's stop kind for a task close.
constexpr std::uint8_t kCompactionStopSessionClose = 3;

std::uint32_t packed(std::uint16_t error, std::uint8_t kind) noexcept {
  return static_cast<std::uint32_t>(error) | (static_cast<std::uint32_t>(kind) << 16);
}

void advanceSessionGeneration(TaskSlot& task) noexcept {
  if (task.sessionGeneration == UINT64_MAX) {
    task.sessionGenerationOverflow = 1;
  } else {
    ++task.sessionGeneration;
  }
}

std::uint8_t loadReleaseResult(TaskSlot& task) noexcept {
  return std::atomic_ref<std::uint8_t>(task.releaseResult).load(std::memory_order_acquire);
}

void storeReleaseResult(TaskSlot& task, std::uint8_t value) noexcept {
  std::atomic_ref<std::uint8_t>(task.releaseResult).store(value, std::memory_order_release);
}

RunSlot* findRun(TaskSlot& task, std::uint64_t runId) noexcept {
  if (runId == 0) return nullptr;
  for (RunSlot& run : task.runs)
    if (run.present != 0 && run.id == runId) return &run;
  return nullptr;
}

// Lets go of the record: the second side to let go frees it.
void letGoOfRecord(SessionReleaseThread* record) noexcept {
  if (record->done.exchange(2, std::memory_order_acq_rel) == 2) delete record;
}

// What belonged to the session that is gone: the restore's permission counts and the skill
// catalog bound to it with the task's selection of it.
void forgetSessionBindings(Workbench& wb, TaskSlot& task) noexcept {
  task.restorePermission = {};
  releaseTaskSkillSelection(wb, task);
  task.boundSkillCatalog = nullptr;
  task.catalogBound = 0;
}

// Takes the closed binding apart: every stored copy of its secret masked, the secret zeroed
// and freed, the attachment emptied.
void dismantleBinding(Workbench& wb, TaskSlot& task) noexcept {
  if (task.bindingSecret.data != nullptr) {
    const std::string_view secret = task.bindingSecret.view();
    if (!secret.empty()) redactSecretCallback(wb, secret);
    forgetTaskCredential(task);
    std::memset(const_cast<char*>(task.bindingSecret.data), 0, task.bindingSecret.size);
    freeBudgeted(wb, const_cast<char*>(task.bindingSecret.data), task.bindingSecret.size);
  }
  task.bindingSecret = ByteText{};
  task.session = TaskSessionAttachment{};
  task.session.kind = 2;
  forgetSessionBindings(wb, task);
}

}  // namespace

RunControlGateHold::RunControlGateHold(RunSlot& run) noexcept {
  constexpr std::uint64_t kLimit = (std::uint64_t{1} << 63) - 2;
  TaskSessionSlot* slot = run.worker.controlSlot;
  if (slot == nullptr || slot->gate == nullptr) return;
  std::uint64_t count = slot->gate->count.load(std::memory_order_acquire);
  do {
    if (count > kLimit) return;
  } while (!slot->gate->count.compare_exchange_weak(count, count + 1, std::memory_order_acq_rel));
  gate_ = slot->gate;
  io_ = slot->host->io;
}

RunControlGateHold::~RunControlGateHold() {
  if (gate_ == nullptr) return;
  FutexGuard guard(io_, gate_->lock);
  gate_->count.fetch_sub(1, std::memory_order_acq_rel);
  notifyAllWaiters(io_, gate_->condition);
}

std::uint8_t taskSessionState(const TaskSlot& task) noexcept {
  if (task.sessionClosing != 0) return 2;
  if (task.session.slot != nullptr && task.session.kind == 0) return 1;
  return 0;
}

bool taskQuiet(const TaskSlot& task) noexcept {
  if (task.activeOperationKind != 0) return false;
  if (runCompletionWaiting(task)) return false;
  return std::atomic_ref<const std::uint64_t>(task.leaseCounter).load(std::memory_order_acquire) == 0;
}

namespace {

// The host-request cancel cause (stop reason 258).
constexpr EndCause kHostRequestCancel{2, 1};

// Step 3 of a cancel on the task's Task Session slot, for the Run it names: nothing unless the
// session runs that Run and it has not finished; otherwise the stop is recorded (its first reason
// kept), a question waiting for its answer ends unanswered, and the owner is woken for a Run not
// yet in its worker, or the engine asked to abort a Run inside its engine call.
void cancelSessionRun(TaskSlot& task, std::uint64_t runId) noexcept {
  auto retained = retainTaskSessionSlot(task.session);
  if (!retained) return;
  TaskSessionSlot& slot = **retained;
  lockTaskSessionSlot(slot);
  const bool skip = slot.state == 0 || slot.state == 7 || slot.state == 8 || slot.state == 9 ||
                    slot.currentRunId == 0 || slot.currentRunId != runId || slot.runDone;
  bool wakeOwner = false;
  bool abortCounted = false;
  if (!skip) {
    const bool wasStopping = slot.abortRequested;
    slot.abortRequested = true;
    if (!slot.endCauseSet) {
      slot.endCause = kHostRequestCancel;
      slot.endCauseSet = true;
    }
    if (slot.requestPending || slot.waitingAbortNotify) {
      slot.requestPending = false;
      slot.waitingAbortNotify = false;
      notifyTaskSessionWaiters(slot);
    }
    wakeOwner = slot.state == 1;
    if (!wasStopping && !wakeOwner && slot.engineCallActive) {
      ++slot.abortsInFlight;
      abortCounted = true;
    }
  }
  unlockTaskSessionSlot(slot);
  if (wakeOwner) {
    (void)requestOwnerWake(*slot.host);
  } else if (abortCounted) {
    requestRunAbort(slot, runId, kHostRequestCancel);
  }
  releaseTaskSessionSlot(slot);
}

}  // namespace

void requestRunCancel(TaskRuntime&, TaskSlot& task, std::uint64_t runId) noexcept {
  task.stopRequested = 1;
  task.pendingRequestId = 0;
  task.pendingRequestOrder = 0;
  if (runId != 0) {
    if (RunSlot* run = findRun(task, runId)) {
      if (waitOutCompletionLatch(*run) != 2 && run->worker.abortReason.load(std::memory_order_acquire) == 0) {
        run->phase = 3;
      }
    }
    cancelSessionRun(task, runId);
  }
  if (taskSessionState(task) == 1) task.restartSession = 1;
}

std::uint8_t startSessionReleaseThread(TaskRuntime& runtime, TaskSlot& task, bool alreadyClosing) noexcept {
  if (!alreadyClosing) {
    task.sessionClosing = 1;
    advanceSessionGeneration(task);
  }
  task.releaseFailed = 0;
  storeReleaseResult(task, kReleaseRunning);
  auto* record = new (std::nothrow) SessionReleaseThread();
  std::uint8_t error = 0;
  if (record == nullptr) {
    error = errorNumber(Error::OutOfMemory);
  } else {
    record->result = &task.releaseResult;
    record->saved = task.session;
    record->wakeHost = runtime.host;
    record->io = runtime.io;
    const IoOperations* ops = runtime.io.operations;
    if (ops == nullptr || ops->threadStart == nullptr ||
        ops->threadStart(runtime.io.context, &sessionReleaseThread, record, &record->thread) != PlatformError::Success) {
      delete record;
      record = nullptr;
      error = errorNumber(Error::Unexpected);
    }
  }
  task.closeRequested = 0;
  if (error != 0) {
    storeReleaseResult(task, 0);
    if (alreadyClosing) {
      task.releaseFailed = 1;
    } else {
      task.sessionClosing = 0;  // the binding was never handed over: the session stays open
    }
    return error;
  }
  task.releaseThread = record;
  return 0;
}

void sessionReleaseThread(void* argument) noexcept {
  platform::nameThisThread("orv-session-end");
  auto* record = static_cast<SessionReleaseThread*>(argument);
  TaskSessionAttachment& binding = record->saved;
  std::uint8_t result = kReleaseUnusable;
  if (binding.slot == nullptr || binding.kind == 2) {
    result = kReleaseClosed;  // already detached: nothing to close
  } else {
    bool closed = binding.kind == 1;
    if (!closed) {
      const SlotReleaseResult close = closeSlotForRelease(binding);
      closed = !close.failed;
      if (!closed) result = close.health == 0 ? kReleaseUsable : close.health == 1 ? kReleaseRestart : kReleaseUnusable;
    }
    if (closed) {
      const std::uint16_t e = releaseClosedSessionSlot(binding);
      // A host that is shutting down keeps the closed slot and frees it with itself.
      result = e == 0 || e == errorNumber(Error::RuntimeShuttingDown) ? kReleaseClosed : kReleaseUnusable;
    }
  }
  SessionHost* host = record->wakeHost;
  std::atomic_ref<std::uint8_t>(*record->result).store(result, std::memory_order_release);
  if (host != nullptr && host->wakeFn != nullptr) (void)host->wakeFn(host->wakeContext);
  letGoOfRecord(record);
}

namespace {

void freeInteractionTexts(Workbench& wb, UiHistoryEntry& e) noexcept {
  for (ByteText* t : {&e.detail, &e.agentRequestId, &e.reviewReason, &e.permission.requestId,
                      &e.permission.matchedRuleId, &e.permission.toolName, &e.permission.toolBinding,
                      &e.permission.canonicalArgumentsDigest}) {
    if (t->data != nullptr && t->size != 0) freeBudgeted(wb, const_cast<char*>(t->data), t->size);
    *t = ByteText{};
  }
}

std::expected<ByteText, Error> budgetedCopy(Workbench& wb, std::string_view text, std::uint64_t limit) noexcept {
  if (text.empty()) return ByteText{};
  auto copy = copyTextWithinBudget(wb, text, limit, {});
  if (!copy) return std::unexpected(copy.error());
  return ByteText{copy->pointer, copy->length};
}

}  // namespace

std::expected<BudgetedText, Error> copyRequestDetail(Workbench& wb, std::string_view arguments, std::string_view secret,
                                                     std::uint64_t limit) noexcept {
  if (arguments.empty()) return copyTextWithinBudget(wb, arguments, limit, {});
  // A mask is never longer than what it replaces, so the whole text fits its own size. The
  // block holds the captured secrets in the clear until the copy has masked them: zeroed after.
  const std::size_t size = arguments.size();
  auto* whole = static_cast<char*>(wb.allocator->allocate(size));
  if (whole == nullptr) return std::unexpected(Error::OutOfMemory);
  const RedactedCopy masked = redactSecretInText(whole, size, arguments, secret);
  auto copy = copyTextWithinBudget(wb, std::string_view(whole, masked.written), limit, {});
  explicit_bzero(whole, size);
  wb.allocator->free(whole, size);
  if (copy && masked.redacted) copy->redacted = 1;
  return copy;
}

bool buildStoppedRequestRecord(Workbench& wb, TaskSessionSlot& slot, std::uint64_t runId, std::string_view secret,
                               UiHistoryEntry& out) noexcept {
  out = UiHistoryEntry{};
  if (runId == 0) return false;
  PendingHostRequestCopy copy = copyPendingHostRequest(slot, *wb.allocator);
  if (copy.error != 0) return false;
  bool built = false;
  if (copy.runId == runId && copy.sequence != 0) {
    HostRequest parsed = parseHostRequest(*wb.allocator, std::string_view(copy.document, copy.length));
    if (parsed.error == 0 && parsed.permission.runId == runId) {
      UiHistoryEntry row;
      row.requestId = copy.sequence;
      row.runId = runId;
      row.state = kInteractionCancelled;
      const std::string_view agentId = parsed.permission.requestId.view();
      auto id = budgetedCopy(wb, agentId.size() <= kStoppedRequestAgentIdBytes ? agentId : std::string_view(),
                             kStoppedRequestAgentIdBytes);
      auto text = copyRequestDetail(wb, parsed.permission.argumentsJson.view(), secret, kStoppedRequestDetailBytes);
      if (id) row.agentRequestId = *id;
      if (text) {
        // An empty detail is recorded without a text.
        if (text->length != 0) row.detail = ByteText{text->pointer, text->length};
        row.detailTruncated = text->truncated;
        row.redacted = text->redacted;
      }
      if (id && text) {
        out = row;
        built = true;
      } else {
        freeInteractionTexts(wb, row);
      }
    }
    freeHostRequest(parsed);
  }
  freePendingHostRequestCopy(copy);
  return built;
}

void freeStoppedRequestRecord(Workbench& wb, UiHistoryEntry& row) noexcept { freeInteractionTexts(wb, row); }

namespace {

// A row that comes without its detail takes it from the request the task's session still waits
// on, when that is the request the row names: the same Run, request id and agent request id (as
// a row keeps it, empty when too long). The arguments are masked and charged as the callers'
// own copies are; a copy that fails leaves the row without a detail, as it came.
void takePendingRequestDetail(Workbench& wb, TaskSlot& task, UiHistoryEntry& row) noexcept {
  if (row.requestId == 0 || taskSessionState(task) != 1) return;
  auto retained = retainTaskSessionSlot(task.session);
  if (!retained) return;
  PendingHostRequestCopy copy = copyPendingHostRequest(**retained, *wb.allocator);
  if (copy.error == 0 && copy.runId == row.runId && copy.sequence == row.requestId) {
    HostRequest parsed = parseHostRequest(*wb.allocator, std::string_view(copy.document, copy.length));
    const std::string_view agentId = parsed.permission.requestId.view();
    const std::string_view kept = agentId.size() <= kStoppedRequestAgentIdBytes ? agentId : std::string_view();
    if (parsed.error == 0 && parsed.permission.runId == row.runId && row.agentRequestId.view() == kept) {
      auto text = copyRequestDetail(wb, parsed.permission.argumentsJson.view(), task.bindingSecret.view(),
                                    kStoppedRequestDetailBytes);
      if (text && text->length != 0) {
        row.detail = ByteText{text->pointer, text->length};
        row.detailTruncated = text->truncated;
        if (text->redacted != 0) row.redacted = 1;
      }
    }
    freeHostRequest(parsed);
  }
  freePendingHostRequestCopy(copy);
  releaseTaskSessionSlot(**retained);
}

}  // namespace

std::uint8_t recordTaskInteraction(Workbench& wb, TaskSlot& task, UiHistoryEntry& row,
                                   InteractionUndo* undo) noexcept {
  UiHistoryRing& ring = task.uiHistory;
  for (std::uint8_t i = 0; i < ring.count && i < kUiHistoryRing; ++i) {
    const UiHistoryEntry& e = ring.entries[(ring.head + i) % kUiHistoryRing];
    if (e.requestId != row.requestId) continue;
    if (e.runId != row.runId) return 2;
    if (task.pendingRequestId == row.requestId) {
      task.pendingRequestId = 0;
      task.pendingRequestOrder = 0;
    }
    return 1;
  }
  RunSlot* run = findRun(task, row.runId);
  if (run != nullptr && row.detail.size == 0) takePendingRequestDetail(wb, task, row);
  if (task.pendingRequestId == row.requestId && task.pendingRequestOrder != 0) {
    row.order = task.pendingRequestOrder;
    task.pendingRequestId = 0;
    task.pendingRequestOrder = 0;
  } else if (run != nullptr) {
    row.order = run->nextActivityOrder;
    if (run->nextActivityOrder != UINT64_MAX) ++run->nextActivityOrder;
  }
  const std::uint8_t index =
      ring.count < kUiHistoryRing ? static_cast<std::uint8_t>((ring.head + ring.count) % kUiHistoryRing) : ring.head;
  if (undo != nullptr) {
    undo->index = index;
    undo->replaced = ring.entries[index];
  } else if (ring.count >= kUiHistoryRing) {
    freeInteractionTexts(wb, ring.entries[index]);
  }
  ring.entries[index] = row;
  row = UiHistoryEntry{};
  if (ring.count < kUiHistoryRing) {
    ++ring.count;
  } else {
    ring.head = static_cast<std::uint8_t>((ring.head + 1) % kUiHistoryRing);
  }
  return 0;
}

void stopCompactionForClose(TaskRuntime& runtime, TaskSlot& task, CompactionRow& row) noexcept {
  auto latch = [&] {
    std::uint8_t l = row.resultLatch.load(std::memory_order_acquire);
    while (l == 1) l = row.resultLatch.load(std::memory_order_acquire);
    return l;
  };
  row.stopRequested = 1;
  if (latch() == 2) return;
  std::uint8_t none = 0;
  row.stopKind.compare_exchange_strong(none, kCompactionStopSessionClose, std::memory_order_acq_rel);
  if (latch() == 2) return;
  if (runtime.executor != nullptr && cancelQueuedWorkItem(runtime.executor, reinterpret_cast<std::uint64_t>(&row))) {
    return;
  }
  auto retained = retainTaskSessionSlot(task.session);
  if (!retained) return;
  TaskSessionSlot& slot = **retained;
  lockTaskSessionSlot(slot);
  const bool running = slot.compactionId == row.id && slot.state == 5 && slot.engineCallActive;
  unlockTaskSessionSlot(slot);
  if (running) abortSlotCompaction(slot, row.id);
  releaseTaskSessionSlot(slot);
}

std::uint32_t beginTaskClose(TaskRuntime& runtime, std::uint64_t taskId, const RunLimits&) noexcept {
  Workbench& wb = *runtime.workbench;
  TaskSlot* found = nullptr;
  if (taskId != 0) {
    for (TaskSlot& t : wb.tasks)
      if (t.present != 0 && t.id == taskId) found = &t;
  }
  if (found == nullptr) return packed(errorNumber(Error::UnknownTask), 0);
  TaskSlot& task = *found;
  if (task.closeRequested != 0 || task.releaseThread != nullptr) return packed(errorNumber(Error::CloseInProgress), 0);
  if (taskSessionState(task) == 0) return packed(0, 0);

  if (task.activeOperationKind == 2) {
    CompactionRow* row = nullptr;
    for (CompactionRow& c : task.compacts)
      if (c.present != 0 && c.id == task.activeOperationId) row = &c;
    if (row == nullptr) return packed(errorNumber(Error::NoSuchCompact), 0);
    stopCompactionForClose(runtime, task, *row);
  }

  // The permission request the Run leaves unanswered is recorded as cancelled.
  UiHistoryEntry stopped;
  bool hasStopped = false;
  if (task.pendingRequestId != 0 && taskSessionState(task) == 1) {
    if (auto retained = retainTaskSessionSlot(task.session)) {
      const std::uint64_t runId = task.activeOperationKind == 1 ? task.activeOperationId : 0;
      hasStopped = buildStoppedRequestRecord(wb, **retained, runId, task.bindingSecret.view(), stopped);
      releaseTaskSessionSlot(**retained);
    }
  }

  if (task.activeOperationKind == 1) {
    RunSlot* run = findRun(task, task.activeOperationId);
    if (run != nullptr) {
      const std::uint8_t answer = setRunControlState(*run, 3);
      if (runtime.executor != nullptr && cancelQueuedWorkItem(runtime.executor, reinterpret_cast<std::uint64_t>(run))) {
        // The queued start was taken back unrun: nothing of it reaches the engine or the task.
        run->completionFolded = 1;
        run->sessionClassApplied = 1;
      } else if (answer == 5) {
        // The task's active Run is neither queued nor the one its session runs: the task and its
        // session no longer agree, and closing it would release a session another Run still uses.
        failTaskRuntime("active Task Run " + std::to_string(run->id) + " published a stale RunControl");
      }
      if (waitOutCompletionLatch(*run) != 2) run->phase = 3;
    }
    // The stop is the task's operation's, whether or not its Run's row is still there.
    task.stopRequested = 1;
  }

  // A checkpoint export still streaming after a Run or a compaction stops at its next chunk, so
  // the close waits for no whole export of a session it is about to destroy.
  for (RunSlot& run : task.runs) {
    if (run.present != 0 && run.followUp.state.load(std::memory_order_acquire) == 1) {
      run.followUp.cancelled.store(1, std::memory_order_release);
    }
  }
  for (CompactionRow& row : task.compacts) {
    if (row.present != 0 && row.followUp.state.load(std::memory_order_acquire) == 1) {
      row.followUp.cancelled.store(1, std::memory_order_release);
    }
  }
  advanceSessionGeneration(task);
  task.closeRequested = 1;
  std::uint16_t error = 0;
  if (taskQuiet(task)) error = startSessionReleaseThread(runtime, task, taskSessionState(task) == 2);
  if (hasStopped) {
    const std::uint64_t stoppedRun = stopped.runId;
    if (recordTaskInteraction(wb, task, stopped) == 2) requestRunCancel(runtime, task, stoppedRun);
    freeInteractionTexts(wb, stopped);
  }
  task.closeOrder = wb.closeCounter == UINT64_MAX ? wb.closeCounter : ++wb.closeCounter;
  if (error != 0) return packed(error, 0);
  return packed(0, 1);
}

void joinSessionReleaseThread(TaskRuntime& runtime, TaskSlot& task) noexcept {
  SessionReleaseThread* record = task.releaseThread;
  if (record == nullptr) return;
  if (runtime.io.operations != nullptr && runtime.io.operations->threadJoin != nullptr) {
    (void)runtime.io.operations->threadJoin(runtime.io.context, record->thread);
  }
  task.releaseThread = nullptr;
  letGoOfRecord(record);
  if (loadReleaseResult(task) == kReleaseClosed) {
    task.session = TaskSessionAttachment{};
    task.session.kind = 2;
    forgetSessionBindings(*runtime.workbench, task);
  }
  storeReleaseResult(task, 0);
  task.sessionClosing = 0;
}

ClosePassResult runSessionClosePasses(TaskRuntime& runtime) noexcept {
  Workbench& wb = *runtime.workbench;
  ClosePassResult out;
  // Close requests: a session that must be replaced is closed once nothing holds it.
  for (TaskSlot& task : wb.tasks) {
    if (task.present == 0 || task.restartSession == 0 || task.deletionState == 1 || task.closeRequested != 0 ||
        task.releaseFailed != 0 || task.releaseThread != nullptr || taskSessionState(task) != 1) {
      continue;
    }
    task.closeRequested = 1;
    out.changed = true;
  }
  // Release threads that have become due.
  for (TaskSlot& task : wb.tasks) {
    if (task.present == 0 || task.closeRequested == 0 || task.releaseThread != nullptr || !taskQuiet(task)) continue;
    if (startSessionReleaseThread(runtime, task, taskSessionState(task) == 2) != 0) {
      task.closeRequested = 0;
      task.releaseFailed = 1;
    }
    out.changed = true;
  }
  // Finished releases.
  for (TaskSlot& task : wb.tasks) {
    if (task.present == 0 || task.releaseThread == nullptr) continue;
    const std::uint8_t result = loadReleaseResult(task);
    if (result <= kReleaseRunning || runCompletionWaiting(task)) continue;
    SessionReleaseThread* record = task.releaseThread;
    if (runtime.io.operations != nullptr && runtime.io.operations->threadJoin != nullptr) {
      (void)runtime.io.operations->threadJoin(runtime.io.context, record->thread);
    }
    task.releaseThread = nullptr;
    letGoOfRecord(record);
    storeReleaseResult(task, 0);
    task.closeRequested = 0;
    if (result == kReleaseClosed) {
      for (RunSlot& run : task.runs) {
        if (run.present != 0 && run.coverage == 0) {
          run.coverage = 2;
          out.coverageExcluded = true;
        }
      }
      for (CompactionRow& row : task.compacts) {
        if (row.present != 0 && row.coverage == 0) {
          row.coverage = 2;
          out.coverageExcluded = true;
        }
      }
      dismantleBinding(wb, task);
      task.sessionClosing = 0;
      advanceSessionGeneration(task);
      task.pendingRequestId = 0;
      task.pendingRequestOrder = 0;
      task.restartSession = 0;
    } else {
      task.releaseFailed = 1;
      if (task.deletionState == 1) task.deletionState = 2;
      if (task.releaseAskedRestart != 0) task.restoreOutcome = 0x100 | 12;
      if (result == kReleaseUsable || result == kReleaseRestart) {
        task.sessionClosing = 0;  // the binding is still the task's: open again
        task.restartSession = result == kReleaseRestart ? 1 : task.releaseAskedRestart;
      }
    }
    // The close this release belonged to is over: a later release of the task's next session
    // was asked for by nobody's restore.
    task.releaseAskedRestart = 0;
    task.stopRequested = 0;
    out.changed = true;
  }
  return out;
}

}  // namespace app
