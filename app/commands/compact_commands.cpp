#include "app/commands/compact_commands.h"

#include <atomic>
#include <charconv>
#include <cstring>
#include <new>

#include "app/base/app_log.h"
#include "app/commands/run_start.h"
#include "app/commands/strict_payload.h"
#include "app/stores/budget.h"
#include "app/stores/job_queue.h"
#include "app/stores/persist.h"
#include "app/stores/run_completion.h"
#include "app/tasks/runtime/redaction.h"
#include "app/tasks/runtime/run_checkpoint.h"
#include "app/tasks/runtime/run_prepare.h"
#include "app/tasks/runtime/session_release.h"
#include "app/tasks/runtime/session_restore.h"
#include "app/tasks/runtime/session_slot.h"
#include "app/tasks/runtime/task_state_step.h"

namespace app::commands {
namespace {

constexpr std::uint16_t n(Error e) noexcept { return errorNumber(e); }
constexpr std::uint8_t kStopUserCancel = 1;
constexpr std::uint8_t kStopAppShutdown = 4;

// What the Executor's worker needs of one compaction; freed by whichever of run and discard
// the queue calls.
// The second lease count is the checkpoint export's: the export after the compaction takes it
// over into the row's follow-up record, so the task stays leased until the central step has
// folded the checkpoint in.
struct CompactionJob {
  CompactionRow* row = nullptr;
  std::uint64_t* leaseCounter = nullptr;
  std::uint8_t leaseCounts = 0;
  std::uint64_t* followUpCounter = nullptr;
  bool followUpHeld = false;
  TaskSessionSlot* session = nullptr;
  std::string_view secret;  // the task binding's, for the diagnostic's redaction
  std::uint64_t diagnosticCapacity = 0;
  // The engine's error text lands here before its redacted copy goes into the row: taken from
  // the session host's allocator with the reservation, so the worker never allocates for it.
  char* scratch = nullptr;
  std::uint64_t scratchCapacity = 0;
  StateAllocator allocator;
  // The export after the compaction: the checkpoint store and what the checkpoint must record
  // (anchored to this compaction).
  CheckpointParameters checkpoint;
  CheckpointFacts checkpointFacts;
};

bool takeLeaseCount(std::uint64_t& counter) noexcept {
  std::atomic_ref<std::uint64_t> c(counter);
  std::uint64_t v = c.load(std::memory_order_acquire);
  do {
    if (v == UINT64_MAX) return false;
  } while (!c.compare_exchange_weak(v, v + 1, std::memory_order_acq_rel));
  return true;
}
void dropLeaseCount(std::uint64_t& counter) noexcept {
  std::atomic_ref<std::uint64_t>(counter).fetch_sub(1, std::memory_order_acq_rel);
}

void wakeOwner(TaskSessionSlot& slot) noexcept { (void)requestOwnerWake(*slot.host); }

// The cause of a stop kind (1 user cancel, 3 session close, 4 application shutdown).
std::uint8_t stopCause(std::uint8_t stopKind) noexcept {
  switch (stopKind) {
    case 1: return kCauseUserCancel;
    case 3: return kCauseSessionClose;
    default: return kCauseAppShutdown;
  }
}

// The abort reason a session records for a stop kind: 0 user cancel, 2 session close, 3
// application shutdown.
std::uint8_t abortReason(std::uint8_t stopKind) noexcept { return static_cast<std::uint8_t>((stopKind - 1) & 3); }

// The cause of an aborted compaction, under the session lock: the abort reason the session
// recorded (0 and 1 user cancel, 2 session close, 3 application shutdown), which a stop and a
// close of the session both record; a stop recorded on the row alone (a close that found the
// compaction between its queue and its session) gives its own cause; with neither the engine
// aborted on its own.
std::uint8_t abortCause(const TaskSessionSlot& slot, const CompactionRow& row) noexcept {
  if (slot.compactionCancelled && slot.compactionCauseSet) {
    switch (slot.compactionCause & 3) {
      case 0:
      case 1: return kCauseUserCancel;
      case 2: return kCauseSessionClose;
      default: return kCauseAppShutdown;
    }
  }
  const std::uint8_t kind = row.stopKind.load(std::memory_order_acquire);
  return kind != 0 ? stopCause(kind) : std::uint8_t{kCauseAgentFailure};
}

// Asks the session to abort its compaction `operationId` for a stop of `stopKind`: the abort is
// recorded once on the session (its flag and reason), which the worker reads before it calls the
// engine and when the engine answers "aborted"; a compaction inside the engine is asked to abort
// there. Nothing happens when the session holds no such compaction or it has ended.
void requestCompactAbort(TaskSessionSlot& slot, std::uint64_t operationId, std::uint8_t stopKind) noexcept {
  lockTaskSessionSlot(slot);
  const bool held = operationId != 0 && slot.compactionId == operationId && (slot.state == 4 || slot.state == 5) &&
                    !slot.compactionDone;
  if (held && !slot.compactionCancelled) {
    slot.compactionCancelled = true;
    slot.compactionCause = abortReason(stopKind);
    slot.compactionCauseSet = true;
  }
  const bool inEngine = held && slot.state == 5 && slot.engineCallActive;
  unlockTaskSessionSlot(slot);
  if (inEngine) abortSlotCompaction(slot, operationId);
}

struct RowOutcome {
  std::uint8_t phase = kCompactFailed;
  std::uint8_t cause = 0;
  bool causePresent = false;
  std::uint8_t sessionHealth = 0;
  bool notRun = false;
  bool diagnosticCut = false;  // the engine's text was cut to the diagnostic capacity
  const CompactResultV1* result = nullptr;  // the valid engine result, for its token counts
  std::string_view diagnostic;
};

// Publishes the row's outcome under its latch; false when another writer came first.
bool publishRow(CompactionRow& row, const RowOutcome& o, std::string_view secret, std::uint64_t capacity) noexcept {
  std::uint8_t expected = 0;
  if (!row.resultLatch.compare_exchange_strong(expected, 1, std::memory_order_acq_rel)) return false;
  row.result.phase = o.phase;
  row.result.cause = o.causePresent ? o.cause : 0;
  row.result.causePresent = o.causePresent ? 1 : 0;
  row.notRun = o.notRun ? 1 : 0;
  row.sessionHealth = o.sessionHealth;
  row.beforeContextTokens = o.result != nullptr ? o.result->tokens_before : 0;
  row.afterContextTokens = o.result != nullptr ? o.result->tokens_after : 0;
  // The engine's record carries no token usage: the row's usage stays 0.
  row.usage = TokenUsage{};
  if (row.diagnostic.data != nullptr && !o.diagnostic.empty()) {
    const RedactedCopy copy =
        redactSecretInText(const_cast<char*>(row.diagnostic.data), capacity, o.diagnostic, secret);
    row.diagnostic.size = copy.written;
    row.diagnosticTruncated = copy.truncated || o.diagnosticCut ? 1 : 0;
    row.diagnosticRedacted = copy.redacted ? 1 : 0;
  } else {
    // Nothing of the engine's text kept: it was cut whole when the room for it had no space.
    if (row.diagnostic.data != nullptr) row.diagnostic.size = 0;
    row.diagnosticTruncated = o.diagnosticCut ? 1 : 0;
  }
  row.resultLatch.store(2, std::memory_order_release);
  return true;
}

void waitPublished(const CompactionRow& row) noexcept {
  while (row.resultLatch.load(std::memory_order_acquire) == 1) {
  }
}

// Gives the reservation back: the session returns to idle when it still holds this one. A
// session that no longer holds it breaks the Executor's bookkeeping; that is logged, and the
// application goes on, since ending it here (at a cancel, a session close or the quit) would lose
// the work of every task not yet saved. The session is left as it is.
void cancelPreparedCompaction(TaskSessionSlot& slot, std::uint64_t operationId) noexcept {
  lockTaskSessionSlot(slot);
  const bool held = operationId != 0 && slot.compactionId == operationId && slot.state == 4;
  if (held) {
    slot.state = 0;
    slot.compactionDone = true;
    notifyTaskSessionWaiters(slot);
  }
  unlockTaskSessionSlot(slot);
  if (!held) {
    constexpr std::string_view kHead = "Executor removed queued compact ";
    constexpr std::string_view kTail = ", but Agent rejected prepared cancellation: NoSuchCompact";
    char line[kHead.size() + 20 + kTail.size()];
    std::memcpy(line, kHead.data(), kHead.size());
    char* end = std::to_chars(line + kHead.size(), line + kHead.size() + 20, operationId).ptr;
    std::memcpy(end, kTail.data(), kTail.size());
    appLog(LogLevel::Error, std::string_view(line, static_cast<std::size_t>(end - line) + kTail.size()));
  }
}

// The engine's text may quote the user: the scratch is wiped before it goes back.
void freeScratch(const StateAllocator& allocator, char*& scratch, std::uint64_t capacity) noexcept {
  if (scratch == nullptr) return;
  std::memset(scratch, 0, static_cast<std::size_t>(capacity));
  allocator.free(scratch, static_cast<std::size_t>(capacity), 1);
  scratch = nullptr;
}

void freeJob(CompactionJob* job) noexcept {
  const StateAllocator allocator = job->allocator;
  freeScratch(allocator, job->scratch, job->scratchCapacity);
  job->~CompactionJob();
  allocator.free(job, sizeof(CompactionJob), alignof(CompactionJob));
}

void finishJob(CompactionJob* job) noexcept {
  wakeOwner(*job->session);
  releaseTaskSessionSlot(*job->session);
  while (job->leaseCounts != 0) {
    dropLeaseCount(*job->leaseCounter);
    --job->leaseCounts;
  }
  if (job->followUpHeld) {
    dropLeaseCount(*job->followUpCounter);
    job->followUpHeld = false;
  }
  freeJob(job);
}

void runCompactionJob(void* context) noexcept {
  auto* job = static_cast<CompactionJob*>(context);
  CompactionRow& row = *job->row;
  TaskSessionSlot& slot = *job->session;
  row.workerState.store(1, std::memory_order_release);
  wakeOwner(slot);
  row.workerState.store(2, std::memory_order_release);
  RowOutcome outcome;

  lockTaskSessionSlot(slot);
  if (row.id == 0 || row.id != slot.compactionId || slot.state != 4) {
    unlockTaskSessionSlot(slot);
    row.workerState.store(3, std::memory_order_release);
    outcome.cause = kCauseContractFailure;
    outcome.causePresent = true;
    outcome.sessionHealth = 1;
    outcome.notRun = true;
    (void)publishRow(row, outcome, job->secret, job->diagnosticCapacity);
    finishJob(job);
    return;
  }
  slot.state = 5;
  slot.compactionFinishOwned = true;
  notifyTaskSessionWaiters(slot);
  bool engineCalled = false;
  CompactResultV1 result{};
  std::string_view diagnostic;
  if (slot.compactionCancelled || row.stopKind.load(std::memory_order_acquire) != 0) {
    // Stopped before the engine was called: a valid abort without an engine call.
    outcome.phase = kCompactAborted;
    outcome.cause = abortCause(slot, row);
    outcome.causePresent = true;
    outcome.notRun = true;
  } else {
    slot.engineCallActive = true;
    engineCalled = true;
    unlockTaskSessionSlot(slot);
    AbiBuffer error{};
    const AbiStatus status = slot.host->abi->settings->compactSession(slot.sessionHandle, row.id, &result, &error);
    bool broken = false;
    if (error.length != 0 && error.bytes == nullptr) broken = true;
    if (error.bytes != nullptr && error.length != 0) {
      const std::uint64_t kept = std::min<std::uint64_t>(error.length, job->scratchCapacity);
      outcome.diagnosticCut = error.length > kept;
      if (kept != 0) std::memcpy(job->scratch, error.bytes, static_cast<std::size_t>(kept));
      diagnostic = std::string_view(job->scratch, static_cast<std::size_t>(kept));
    }
    if (error.bytes != nullptr || error.length != 0) slot.host->abi->freeAbiBuffer(&error);
    lockTaskSessionSlot(slot);
    slot.engineCallActive = false;
    while (slot.callbacksInFlight != 0) waitTaskSessionSlot(slot);
    const bool abortAccepted = slot.compactAbortAnswered && slot.compactAbortDecoded && slot.compactAbortStatus == 0;
    const bool valid = status == 0 && compactResultValid(result);
    if (status == 0 && !valid) broken = true;
    if (abortAccepted && !(valid && result.outcome == 4)) broken = true;
    if (slot.compactContractBroken) broken = true;
    bool poison = false;
    if (!broken && valid) {
      static constexpr std::uint8_t kPhases[] = {0, kCompactCompacted, kCompactNoChange, kCompactDegraded,
                                                 kCompactAborted};
      outcome.phase = kPhases[result.outcome];
      outcome.result = &result;
      if (result.outcome == 4) {
        outcome.cause = abortCause(slot, row);
        outcome.causePresent = true;
      }
    } else if (!broken && (status == 1 || status == 3 || status == 10 || status == 17 || status == 18)) {
      outcome.cause = status == 10 ? kCauseResourceLimit : kCauseAgentFailure;
      outcome.causePresent = true;
    } else if (!broken && (status == 2 || status == 6 || status == 7 || status == 9)) {
      outcome.cause = kCauseAgentFailure;
      outcome.causePresent = true;
      poison = true;
    } else {
      outcome.cause = kCauseContractFailure;
      outcome.causePresent = true;
      poison = true;
    }
    if (poison) poisonSessionSlot(slot);
  }
  if (slot.state != 7 && slot.state != 8) slot.state = 0;
  slot.compactionDone = true;
  outcome.sessionHealth = slot.state == 7 ? 1 : slot.state == 8 ? 2 : 0;
  notifyTaskSessionWaiters(slot);
  unlockTaskSessionSlot(slot);
  row.workerState.store(3, std::memory_order_release);
  outcome.diagnostic = diagnostic;
  // A compaction that reached the engine and left the session usable is followed by a
  // checkpoint of the compacted session; marked before the outcome is published, so the central
  // step waits for it.
  const bool checkpointDue =
      engineCalled && outcome.sessionHealth == 0 && markCheckpointDue(job->checkpoint, row.followUp);
  (void)publishRow(row, outcome, job->secret, job->diagnosticCapacity);
  freeScratch(job->allocator, job->scratch, job->scratchCapacity);
  if (checkpointDue) {
    takeWorkerLease(job->checkpoint, slot, row.followUp, job->checkpointFacts,
                    FollowUpReference{&job->followUpCounter, &job->followUpHeld}, slot.host->allocator);
  }
  finishJob(job);
}

void discardCompactionJob(void* context) noexcept {
  auto* job = static_cast<CompactionJob*>(context);
  CompactionRow& row = *job->row;
  std::uint8_t none = 0;
  row.stopKind.compare_exchange_strong(none, kStopAppShutdown, std::memory_order_acq_rel);
  const std::uint8_t kind = row.stopKind.load(std::memory_order_acquire);
  cancelPreparedCompaction(*job->session, row.id);
  RowOutcome outcome;
  outcome.phase = kCompactAborted;
  outcome.cause = stopCause(kind);
  outcome.causePresent = true;
  outcome.sessionHealth = kind == kStopUserCancel ? 0 : 2;
  outcome.notRun = true;
  if (!publishRow(row, outcome, job->secret, job->diagnosticCapacity)) waitPublished(row);
  finishJob(job);
}

bool queuedInputWaiting(const TaskSlot& task) noexcept {
  return task.queuedInput.present != 0 && task.queuedInput.held == 0;
}

void clearRow(Workbench& wb, CompactionRow& row) noexcept {
  if (row.diagnostic.data != nullptr) freeBudgeted(wb, const_cast<char*>(row.diagnostic.data), wb.limits.diagnosticBytes);
  row.~CompactionRow();
  new (&row) CompactionRow();
}

struct CompactStart {
  std::uint64_t operationId = 0;
  std::uint16_t error = 0;
};

CompactStart startCompaction(TaskCommandContext& c, std::uint64_t taskId, std::uint64_t epoch) noexcept {
  TaskRuntime& runtime = *c.method.runtime;
  Workbench& wb = *runtime.workbench;
  auto refuse = [](Error e) { return CompactStart{0, n(e)}; };
  if (wb.shuttingDown != 0 || runtime.stopping) return refuse(Error::ExecutorShuttingDown);
  if (taskId == 0) {
    runApplicationPump(runtime, c.pump);
    return refuse(Error::UnknownTask);
  }
  if (const TaskSlot* t = findTask(wb, taskId); t != nullptr && queuedInputWaiting(*t)) {
    return refuse(Error::QueuedInputPresent);
  }
  runApplicationPump(runtime, c.pump);
  TaskSlot* task = findTask(wb, taskId);
  if (task == nullptr) return refuse(Error::UnknownTask);
  if (epoch == 0 || epoch != task->bindingEpoch) return refuse(Error::BindingEpochMismatch);
  if (!taskCanCompact(wb, taskId, commandServices(c))) return refuse(Error::TaskClosing);
  // The admission facts came from a hook that may run code of its own: the task is found again
  // and its binding and queued input are checked as they stand now.
  task = findTask(wb, taskId);
  if (task == nullptr) return refuse(Error::UnknownTask);
  if (epoch != task->bindingEpoch) return refuse(Error::BindingEpochMismatch);
  if (queuedInputWaiting(*task)) return refuse(Error::QueuedInputPresent);
  const std::uint8_t session = taskSessionState(*task);
  if (session != 1 && session != 2) return refuse(Error::ExecutionUnavailable);
  if (task->boundBinding.executionGeneration != task->executionGeneration ||
      task->boundBinding.protocol != task->protocol) {
    return refuse(Error::ExecutionGenerationMismatch);
  }
  if (taskOperationActive(*task)) return refuse(Error::TaskBusy);
  if (wb.checkpointHealth.load(std::memory_order_acquire) != 1 &&
      std::atomic_ref<std::uint64_t>(task->leaseCounter).load(std::memory_order_acquire) != 0) {
    return refuse(Error::TaskBusy);
  }
  for (const RunSlot& run : task->runs)
    if (run.present != 0 && run.completionFolded == 0 && waitOutCompletionLatch(run) != 0) return refuse(Error::TaskBusy);
  CompactionRow* row = nullptr;
  for (CompactionRow& r : task->compacts)
    if (r.present == 0 && row == nullptr) row = &r;
  if (row == nullptr) return refuse(Error::CompactCapacity);
  // The last Run the session holds, the one its checkpoint must cover: a Run that needs no
  // coverage (one that never reached the engine) left nothing in it.
  const LastPublishedRun lastRun = lastPublishedRunId(*task);
  if (!lastRun.present) return refuse(Error::NoSuchRun);
  const std::uint64_t afterRunId = lastRun.id;
  if (session != 1) return refuse(Error::TaskClosing);
  auto retained = retainTaskSessionSlot(task->session);
  if (!retained) return refuse(Error::TaskClosing);
  TaskSessionSlot& slot = **retained;
  const StateAllocator& allocator = slot.host->allocator;

  // The reservation on the session, with the room for the engine's error text.
  const std::uint64_t scratchCapacity = slot.host->limits.diagnosticCapacity;
  char* scratch = nullptr;
  if (scratchCapacity != 0) {
    scratch = static_cast<char*>(allocator.allocate(static_cast<std::size_t>(scratchCapacity), 1));
    if (scratch == nullptr) {
      releaseTaskSessionSlot(slot);
      return refuse(Error::OutOfMemory);
    }
  }
  lockTaskSessionSlot(slot);
  std::uint16_t reserveError = 0;
  if (slot.host->closing.load(std::memory_order_acquire) != 0) {
    reserveError = n(Error::RuntimeShuttingDown);
  } else if (slot.state == 8 || slot.state == 9) {
    reserveError = n(Error::SessionClosing);
  } else if (slot.state == 7 || slot.state > 9 || slot.poisoned) {
    reserveError = n(Error::SessionPoisoned);
  } else if (slot.state != 0) {
    reserveError = n(Error::SessionNotIdle);
  } else if (slot.compactionCounter == UINT64_MAX) {
    reserveError = n(Error::CompactIdExhausted);
  } else {
    slot.compactionId = ++slot.compactionCounter;
    slot.compactAbortAnswered = false;
    slot.compactAbortDecoded = false;
    slot.compactAbortStatus = 0;
    slot.compactAbortError = 0;
    slot.compactContractBroken = false;
    slot.compactionDone = false;
    slot.compactionFinishOwned = false;
    slot.compactionCancelled = false;
    slot.compactionCauseSet = false;
    slot.compactionCause = 0;
    slot.state = 4;
  }
  const std::uint64_t operationId = slot.compactionId;
  unlockTaskSessionSlot(slot);
  if (reserveError != 0) {
    freeScratch(allocator, scratch, scratchCapacity);
    releaseTaskSessionSlot(slot);
    return {0, reserveError};
  }
  auto undoReservation = [&](std::uint16_t e) {
    freeScratch(allocator, scratch, scratchCapacity);
    cancelPreparedCompaction(slot, operationId);
    releaseTaskSessionSlot(slot);
    return CompactStart{0, e};
  };
  for (const CompactionRow& r : task->compacts)
    if (r.present != 0 && r.id >= operationId) return undoReservation(n(Error::CoreCallFailed));
  auto diagnostic = allocWithinStateBudget(wb, wb.limits.diagnosticBytes);
  if (!diagnostic) return undoReservation(n(diagnostic.error()));
  std::string_view secret;
  if (const std::uint16_t e = checkTaskBinding(*task, &secret); e != 0) {
    freeBudgeted(wb, diagnostic->pointer, diagnostic->length);
    return undoReservation(e);
  }
  row->id = operationId;
  row->afterRunId = afterRunId;
  row->present = 1;
  row->diagnostic = ByteText{diagnostic->pointer, 0};
  row->coverage = 0;
  if (!takeLeaseCount(task->leaseCounter)) {
    clearRow(wb, *row);
    return undoReservation(n(Error::TaskBusy));
  }
  if (!takeLeaseCount(task->leaseCounter)) {
    dropLeaseCount(task->leaseCounter);
    clearRow(wb, *row);
    return undoReservation(n(Error::TaskBusy));
  }
  void* block = allocator.allocate(sizeof(CompactionJob), alignof(CompactionJob));
  if (block == nullptr) {
    dropLeaseCount(task->leaseCounter);
    dropLeaseCount(task->leaseCounter);
    clearRow(wb, *row);
    return undoReservation(n(Error::OutOfMemory));
  }
  auto* job = new (block) CompactionJob();
  job->row = row;
  job->leaseCounter = &task->leaseCounter;
  job->leaseCounts = 1;
  job->followUpCounter = &task->leaseCounter;
  job->followUpHeld = true;
  job->session = &slot;
  job->secret = secret;
  job->diagnosticCapacity = wb.limits.diagnosticBytes;
  job->scratch = scratch;
  job->scratchCapacity = scratchCapacity;
  scratch = nullptr;
  job->allocator = allocator;
  job->checkpoint = initRunLimits(runtime).checkpoint;
  job->checkpoint.key = task->id;
  job->checkpointFacts.lastRunId = afterRunId;
  job->checkpointFacts.lastCompactId = operationId;
  job->checkpointFacts.anchorKind = 1;
  job->checkpointFacts.anchor = operationId;
  job->checkpointFacts.bindingEpoch = task->bindingEpoch;
  job->checkpointFacts.model = task->model.view();

  const std::uint64_t savedOperationId = task->activeOperationId;
  const std::uint8_t savedOperationKind = task->activeOperationKind;
  const std::uint64_t savedRecentOrder = task->recentOrder;
  const std::uint64_t savedCounter = wb.nextTaskRecentOrder;
  task->activeOperationKind = 2;
  task->activeOperationId = operationId;
  task->recentOrder = wb.nextTaskRecentOrder;
  if (wb.nextTaskRecentOrder != UINT64_MAX) ++wb.nextTaskRecentOrder;
  if (const std::uint16_t e = persistBeforeRunStart(wb); e != 0) {
    task->activeOperationKind = savedOperationKind;
    task->activeOperationId = savedOperationId;
    task->recentOrder = savedRecentOrder;
    wb.nextTaskRecentOrder = savedCounter;
    freeJob(job);
    dropLeaseCount(task->leaseCounter);
    dropLeaseCount(task->leaseCounter);
    clearRow(wb, *row);
    return undoReservation(e);
  }
  const WorkItem item{reinterpret_cast<std::uint64_t>(row), job, &runCompactionJob, &discardCompactionJob};
  const auto pushed = runtime.executor == nullptr ? std::expected<void, Error>(std::unexpected(Error::ExecutorShuttingDown))
                                                  : enqueueWorkItem(runtime.executor, item);
  if (!pushed) {
    // The queue kept the job: the compaction is recorded as failed for want of room.
    cancelPreparedCompaction(slot, operationId);
    releaseTaskSessionSlot(slot);
    dropLeaseCount(task->leaseCounter);
    dropLeaseCount(task->leaseCounter);
    freeJob(job);
    RowOutcome failed;
    failed.cause = kCauseResourceLimit;
    failed.causePresent = true;
    failed.notRun = true;
    (void)publishRow(*row, failed, {}, wb.limits.diagnosticBytes);
    row->coverage = 2;
    row->absorbed = 1;
    task->activeOperationKind = 0;
    task->activeOperationId = 0;
    flushWorkbenchHistory(wb);
  }
  raiseWorkbenchRevision(wb);
  scheduleWorkbenchUiWake(c.method.wake);
  return {operationId, 0};
}

}  // namespace

bool compactResultValid(const CompactResultV1& r) noexcept {
  if (r.struct_size != 88 || r.outcome < 1 || r.outcome > 4) return false;
  for (const std::uint64_t word : r.reserved)
    if (word != 0) return false;
  return true;
}

BridgeMethodReply writeCompactReply(char* buffer, std::size_t capacity, bool accepted, std::uint64_t taskId,
                                    std::optional<std::uint64_t> operationId, std::string_view reason) noexcept {
  return writeAcceptedTaskReply(buffer, capacity, Error::InvalidTaskCompactResult, accepted, taskId, "operationId", operationId, reason);
}

std::optional<std::string_view> compactRefusalWord(std::uint16_t error) noexcept {
  switch (static_cast<Error>(error)) {
    case Error::ExecutorShuttingDown: return "shutting_down";
    case Error::QueueFull:
    case Error::CompactIdExhausted:
    case Error::ProjectionCapacity:
    case Error::CompactCapacity: return "capacity_reached";
    case Error::NoSuchRun: return "no_history";
    case Error::QueuedInputPresent: return "queued_input_present";
    case Error::UnknownTask:
    case Error::TaskClosing: return "task_unavailable";
    case Error::BindingEpochMismatch: return "binding_changed";
    case Error::TaskBusy: return "task_busy";
    case Error::ExecutionUnavailable:
    case Error::ExecutionGenerationMismatch: return "binding_unavailable";
    default: return std::nullopt;
  }
}

BridgeMethodReply compactTask(TaskCommandContext& c, const BridgeMethodRequest& request, char* buffer,
                              std::size_t capacity) {
  if (const std::uint16_t e = admitBridgeMethod(c.method, request, kTaskMethodPayloadLimit); e != 0) return fail(e);
  InUseGuard guard{c.method};
  auto ids = readTaskEpochArguments(request.payload);
  if (!ids) return fail(ids.error());
  const std::uint64_t taskId = ids->taskId, epoch = ids->epoch;
  if (!taskRuntimeReady(c.method)) return fail(Error::RuntimeUnavailable);
  const CompactStart start = startCompaction(c, taskId, epoch);
  if (start.error == 0) return writeCompactReply(buffer, capacity, true, taskId, start.operationId, {});
  const std::optional<std::string_view> word = compactRefusalWord(start.error);
  if (!word) return fail(start.error);
  return writeCompactReply(buffer, capacity, false, taskId, std::nullopt, *word);
}

BridgeMethodReply cancelTaskCompaction(TaskCommandContext& c, const BridgeMethodRequest& request, char* buffer,
                                       std::size_t capacity) {
  if (const std::uint16_t e = admitBridgeMethod(c.method, request, kTaskMethodPayloadLimit); e != 0) return fail(e);
  InUseGuard guard{c.method};
  static constexpr MemberSpec kMembers[] = {{"taskId"}, {"operationId"}};
  auto payload = parseStrictObject(request.payload, kTaskMethodPayloadLimit);
  if (!payload) return fail(payload.error());
  auto m = readMembers(payload->root, kMembers);
  if (!m) return fail(m.error());
  auto taskId = parseCanonicalDecimalId(stringOf((*m)[0]));
  if (!taskId) return fail(taskId.error());
  auto operationId = parseCanonicalDecimalId(stringOf((*m)[1]));
  if (!operationId) return fail(operationId.error());
  if (!taskRuntimeReady(c.method)) return fail(Error::RuntimeUnavailable);
  TaskRuntime& runtime = *c.method.runtime;
  Workbench& wb = *runtime.workbench;
  runApplicationPump(runtime, c.pump);
  TaskSlot* task = findTask(wb, *taskId);
  if (task == nullptr) return fail(Error::UnknownTask);
  CompactionRow* row = nullptr;
  if (*operationId != 0 && task->activeOperationKind == 2 && task->activeOperationId == *operationId)
    for (CompactionRow& r : task->compacts)
      if (r.present != 0 && r.id == *operationId) row = &r;
  if (row == nullptr) return fail(Error::NoSuchCompact);
  // The stop: recorded once; a job still queued is taken out (its discard publishes the abort),
  // a running one is asked to abort inside the engine.
  std::uint8_t none = 0;
  row->stopKind.compare_exchange_strong(none, kStopUserCancel, std::memory_order_acq_rel);
  row->stopRequested = 1;
  if (runtime.executor == nullptr || !cancelQueuedWorkItem(runtime.executor, reinterpret_cast<std::uint64_t>(row))) {
    if (auto retained = retainTaskSessionSlot(task->session)) {
      TaskSessionSlot& slot = **retained;
      requestCompactAbort(slot, *operationId, kStopUserCancel);
      releaseTaskSessionSlot(slot);
    }
  }
  flushWorkbenchHistory(wb);
  runApplicationPump(runtime, c.pump);
  raiseWorkbenchRevision(wb);
  scheduleWorkbenchUiWake(c.method.wake);
  ReplyWriter w{buffer, capacity};
  w.put("{\"taskId\":");
  w.quoted(*taskId);
  w.put(",\"operationId\":");
  w.quoted(*operationId);
  w.put(",\"cancelRequested\":true}");
  return w.done();
}

}  // namespace app::commands
