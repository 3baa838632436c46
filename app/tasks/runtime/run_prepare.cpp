/*
 * Turns one loaded turn into a Run that is ready to start, or refuses it and puts back what it had
 * taken. prepareRunRequest checks the task, holds its session slot, has the engine build the input
 * blocks, fills a free RunSlot and hands the result over as a RunRequest with a WorkerLease. Each
 * step that fails undoes the earlier ones in reverse, through withdraw and then undoRunSlot. A
 * prepared request that is not going to run goes to abandonPreparedRun, which restores the task
 * from values saved in the request. Copied texts are charged to the Workbench's byte budget, while
 * worker buffers and the lease come from the session host's allocator.
 */
#include "app/tasks/runtime/run_prepare.h"

#include "app/tasks/runtime/run_projection.h"

#include <atomic>
#include <limits>
#include <new>

#include "app/stores/budget.h"
#include "app/stores/history_vocabulary.h"
#include "app/stores/run_completion.h"
#include "app/tasks/runtime/run_titles.h"
#include "app/tasks/runtime/session_release.h"

namespace app {
namespace {

RunRequest refused(Error e) noexcept {
  RunRequest r;
  r.error = errorNumber(e);
  return r;
}

// Refuses at the maximum instead of wrapping to 0, which prepareRunRequest would read as a task
// with no lease outstanding. A failed exchange reloads v, so the maximum is tested again on every
// turn of the loop.
bool takeLeaseCount(std::uint64_t& counter) noexcept {
  std::atomic_ref<std::uint64_t> c(counter);
  std::uint64_t v = c.load(std::memory_order_acquire);
  do {
    if (v == std::numeric_limits<std::uint64_t>::max()) return false;
  } while (!c.compare_exchange_weak(v, v + 1, std::memory_order_acq_rel));
  return true;
}

// Must be paired with a takeLeaseCount that returned true: there is no check for 0 here, and one
// drop too many would wrap the counter to its maximum.
void dropLeaseCount(std::uint64_t& counter) noexcept {
  std::atomic_ref<std::uint64_t>(counter).fetch_sub(1, std::memory_order_acq_rel);
}

// Resetting the text to empty makes a second call do nothing. Failure paths rely on this, since an
// input can be released by its capture and again by freeRunSlot.
void freeText(Workbench& wb, ByteText& t) noexcept {
  if (t.data != nullptr) freeBudgeted(wb, const_cast<char*>(t.data), t.size);
  t = ByteText{};
}

}  // namespace

// Works on a partly filled input, because absent texts and null arrays are skipped. The final
// reset leaves nothing to free twice.
void releaseRunInput(Workbench& wb, RunInput& in) noexcept {
  freeText(wb, in.text);
  freeText(wb, in.skillId);
  freeText(wb, in.catalogRevision);
  freeText(wb, in.invocationName);
  freeText(wb, in.displayName);
  // The texts go before the array that holds them, as the loop reads their pointers out of that
  // array. The array is then given back at the size it was charged: three values return 3 *
  // sizeof(ByteText).
  for (ByteText& v : in.argumentValues) freeText(wb, v);
  if (in.argumentValues.data != nullptr) freeBudgeted(wb, in.argumentValues.data, in.argumentValues.count * sizeof(ByteText));
  for (RunAttachment& a : in.attachments) freeText(wb, a.displayName);
  if (in.attachments.data != nullptr) freeBudgeted(wb, in.attachments.data, in.attachments.count * sizeof(RunAttachment));
  in = RunInput{};
}

namespace {

// A skill invocation as the Run keeps it: the entry's id, the bound catalog's revision, the
// entry's invocation and display names and every value, each copied with the credential masked.
std::expected<void, Error> captureSkillInvocation(Workbench& wb, const TaskSlot& task, RunSlot& run,
                                                  const LoadedRunInput& input, std::string_view secret,
                                                  const RunLimits& limits) noexcept {
  // The entry is checked against the task's current selection before anything is copied, so a
  // stale or oversized invocation costs no budget and needs no cleanup.
  auto entry = checkRunInputSkill(task, input.skillId, input.catalogRevision, input.selectionRevision,
                                  input.arguments, limits.maxInputBytes, limits.maxSkillArguments);
  if (!entry) return std::unexpected(entry.error());
  RunInput& in = run.input;
  in.kind = 1;
  // The flag is only ever raised here: if the second of four texts had the credential masked, the
  // whole input stays marked even though later copies were unchanged.
  auto copy = [&](std::string_view text, ByteText& into) -> Error {
    auto c = copyTextWithinBudget(wb, text, limits.maxInputBytes, secret);
    if (!c) return c.error();
    into = ByteText{c->pointer, c->length};
    if (c->redacted) in.redacted = 1;
    return Error{};
  };
  // Gives back every text copied so far, so the input is empty again when the error reaches the
  // caller.
  auto fail = [&](Error e) {
    releaseRunInput(wb, in);
    return std::unexpected(e);
  };
  const skills::SkillEntry& e = **entry;
  // The copies run in this order and stop at the first failure. The revision comes from the task's
  // own selection, not from the request.
  for (const auto& [text, into] : {std::pair<std::string_view, ByteText*>{e.skillId, &in.skillId},
                                   {task.skillSelection->revision, &in.catalogRevision},
                                   {e.invocationName, &in.invocationName},
                                   {e.displayName, &in.displayName}}) {
    if (const Error failed = copy(text, *into); failed != Error{}) return fail(failed);
  }
  if (input.arguments.empty()) return {};
  auto block = allocWithinStateBudget(wb, input.arguments.size() * sizeof(ByteText));
  if (!block) return fail(block.error());
  in.argumentValues = List<ByteText>{reinterpret_cast<ByteText*>(block->pointer), input.arguments.size()};
  // Every value is made empty before the first copy. If the second of three copies fails,
  // releaseRunInput frees the first and skips the other two; without this loop it would read raw
  // memory as pointers.
  for (ByteText& v : in.argumentValues) new (&v) ByteText();
  for (std::size_t i = 0; i < input.arguments.size(); ++i) {
    if (const Error failed = copy(input.arguments[i], in.argumentValues[i]); failed != Error{}) return fail(failed);
  }
  return {};
}

// Copies the turn into the RunSlot's own storage, the task's credential masked.
std::expected<void, Error> captureRunInput(Workbench& wb, const TaskSlot& task, RunSlot& run,
                                           const LoadedRunInput& input, std::string_view secret,
                                           const RunLimits& limits) noexcept {
  // The old input is overwritten, not freed, so the slot must come in without one. freeRunSlot
  // leaves a row in that state.
  RunInput& in = run.input;
  in = RunInput{};
  // Kind 0 is plain text and kind 1 a skill invocation; every other value is handled as items with
  // an optional instruction and stored as kind 2.
  if (input.kind == 0) {
    // The raw size is tested before copying, so an oversized text is refused with
    // ProjectionCapacity before any budget is asked for.
    if (input.text.size() > limits.maxInputBytes) return std::unexpected(Error::ProjectionCapacity);
    auto copy = copyTextWithinBudget(wb, input.text, limits.maxInputBytes, secret);
    if (!copy) return std::unexpected(copy.error());
    in.kind = 0;
    in.text = ByteText{copy->pointer, copy->length};
    in.redacted = copy->redacted;
    return {};
  }
  if (input.kind == 1) return captureSkillInvocation(wb, task, run, input, secret, limits);
  if (input.instruction.size() > limits.maxInputBytes) return std::unexpected(Error::ProjectionCapacity);
  in.kind = 2;
  // An instruction is optional beside the items: none is kept absent.
  if (!input.instruction.empty()) {
    auto copy = copyTextWithinBudget(wb, input.instruction, limits.maxInputBytes, secret);
    if (!copy) return std::unexpected(copy.error());
    in.text = ByteText{copy->pointer, copy->length};
    in.redacted = copy->redacted;
  }
  if (input.items.empty()) return {};
  auto block = allocWithinStateBudget(wb, input.items.size() * sizeof(RunAttachment));
  // By now the instruction may already be copied, so from here on a failure has to release the
  // input as a whole.
  if (!block) {
    releaseRunInput(wb, in);
    return std::unexpected(block.error());
  }
  in.attachments = List<RunAttachment>{reinterpret_cast<RunAttachment*>(block->pointer), input.items.size()};
  // As with skill arguments, the rows are constructed first so that a failure halfway through the
  // names can be released by walking the whole list.
  for (RunAttachment& a : in.attachments) new (&a) RunAttachment();
  for (std::size_t i = 0; i < input.items.size(); ++i) {
    const LoadedRunItem& item = input.items[i];
    RunAttachment& a = in.attachments[i];
    auto name = copyTextWithinBudget(wb, item.name, limits.maxAttachmentNameBytes, secret);
    if (!name) {
      releaseRunInput(wb, in);
      return std::unexpected(name.error());
    }
    a.displayName = ByteText{name->pointer, name->length};
    a.redacted = name->redacted;
    a.kind = item.textAttachment ? 1 : 0;  // 1 file, 0 image
    if (!item.textAttachment) {
      a.format = item.imageType;  // PNG, JPEG and WebP keep their order in the history's words
      a.hasFormat = 1;
    }
    // A stated size wins over the bytes at hand: size 5000 is kept as 5000, while size 0 with 2048
    // bytes of data is stored as 2048.
    a.sizeBytes = item.size != 0 ? item.size : item.data.size();
  }
  return {};
}

}  // namespace

// The limits carry pointers into the runtime and the Workbench, such as the checkpoint outcome,
// and are copied into each lease and request. Both objects must therefore outlive the Runs started
// with them.
RunLimits initRunLimits(TaskRuntime& runtime) noexcept {
  RunLimits limits;
  limits.maxInputBytes = runtime.workbench->limits.inputTextBytes;
  limits.maxTitleBytes = runtime.workbench->limits.titleBytes;
  limits.diagnosticBytes = runtime.workbench->limits.diagnosticBytes;
  limits.wake = MainLoopWake{runtime.host, &postLeaseWake};
  limits.io = runtime.io;
  limits.clocks = runtime.clocks;
  limits.openTitleRequest = runtime.titleRequests;
  limits.checkpoint.io = runtime.io;
  limits.checkpoint.root = runtime.workbench->checkpointFolder;
  limits.checkpoint.outcome = &runtime.workbench->checkpointHealth;
  return limits;
}

// Kind 0 means no operation, 1 a Run and 2 a compaction. An operation whose row can no longer be
// found counts as finished, but a kind not known here counts as active, so new work is held back.
bool taskOperationActive(const TaskSlot& task) noexcept {
  if (task.activeOperationKind == 0) return false;
  if (task.activeOperationKind == 1) {
    if (task.activeOperationId == 0) return false;
    for (const RunSlot& run : task.runs) {
      if (run.present != 0 && run.id == task.activeOperationId) {
        // A completion the central step has not taken in yet still reads as running, so no new
        // work takes the task's operation before the Run is folded.
        return readRunCompletion(run).phase < 4;
      }
    }
    return false;
  }
  if (task.activeOperationKind == 2) {
    // A compaction stays active until the central step has taken in its published result, as a
    // Run does: work started over it would skip that step's fold of the session's health. An
    // operation whose row is gone has nothing left to fold.
    for (const CompactionRow& row : task.compacts) {
      if (row.present == 0 || row.id != task.activeOperationId) continue;
      // Latch value 1 is a short in-between state and is waited out; the result is read only at 2.
      // Latch 2 with absorbed 0 is still active, and latch 2 with absorbed 1 and phase 3 is not.
      std::uint8_t latch = row.resultLatch.load(std::memory_order_acquire);
      while (latch == 1) latch = row.resultLatch.load(std::memory_order_acquire);
      if (latch != 2 || row.absorbed == 0) return true;
      return row.result.phase < 3;
    }
    return false;
  }
  return true;
}

// Task id 0 and ids with no present row report as not busy, so a false answer does not prove that
// the task exists.
bool taskBusyCallback(const Workbench& workbench, std::uint64_t taskId) noexcept {
  if (taskId == 0) return false;
  for (const TaskSlot& t : workbench.tasks) {
    if (t.present != 0 && t.id == taskId) return taskOperationActive(t);
  }
  return false;
}

// Returns 0 on success and otherwise an error number. The name must be 1 to 256 bytes of valid
// UTF-8; this is tested before the slot is locked.
std::uint16_t setTaskSessionModel(TaskSessionSlot& slot, std::string_view modelName) noexcept {
  if (modelName.empty() || modelName.size() > 256 || !isValidUtf8(modelName)) return errorNumber(Error::CoreCallFailed);
  SessionHost& host = *slot.host;
  lockTaskSessionSlot(slot);
  // A closing host takes precedence over the slot's own state, so shutdown is reported even for a
  // session that is also busy or poisoned. The refusal is kept in a local so that there is one
  // unlock for all cases.
  Error refusal{};
  if (host.closing.load(std::memory_order_acquire) != 0) refusal = Error::RuntimeShuttingDown;
  else if (slot.state >= 1 && slot.state <= 6) refusal = Error::SessionNotIdle;
  else if (slot.state == 8 || slot.state == 9) refusal = Error::SessionClosing;
  else if (slot.state == 7) refusal = Error::SessionPoisoned;
  Session* session = slot.sessionHandle;
  unlockTaskSessionSlot(slot);
  if (refusal != Error{}) return errorNumber(refusal);
  AbiBuffer error{};
  const AbiStatus status = host.abi->settings->setSessionModel(
      session, reinterpret_cast<const std::uint8_t*>(modelName.data()), modelName.size(), &error);
  // The error buffer belongs to the engine's side and is returned through its own function
  // whatever the status was; its text is not used.
  if (error.bytes != nullptr || error.length != 0) host.abi->freeAbiBuffer(&error);
  if (status == DUVADAVAZ_OK) return 0;
  if (status == DUVADAVAZ_BUSY) return errorNumber(Error::SessionNotIdle);
  // BUSY has already returned above and leaves the session usable. Here the session can no longer
  // be relied on, so the slot is poisoned under its lock and later calls get SessionPoisoned.
  if (status == DUVADAVAZ_INVALID_STATE || abiStatusToError(status).error != 0) {
    lockTaskSessionSlot(slot);
    poisonSessionSlot(slot);
    unlockTaskSessionSlot(slot);
  }
  return errorNumber(Error::CoreCallFailed);
}

namespace {

// The tables are fixed records, not texts: they take nothing of the byte budget; each row the
// Run's projection puts in use is charged its size then (run_projection.h).
template <typename T>
std::expected<void, Error> openTable(Workbench& wb, List<T>& list, std::uint64_t rows) noexcept {
  if (rows == 0) return {};
  // Tested by division before the product is formed: a wrapped product would allocate a small
  // block that the loop below then writes past.
  if (rows > std::numeric_limits<std::uint64_t>::max() / sizeof(T)) return std::unexpected(Error::OutOfMemory);
  auto block = allocStateBytes(wb, rows * sizeof(T));
  if (!block) return std::unexpected(block.error());
  list.data = reinterpret_cast<T*>(block->pointer);
  for (std::uint64_t i = 0; i < rows; ++i) new (list.data + i) T();
  // The count is set only after every row is constructed, so the list never covers raw memory.
  list.count = rows;
  return {};
}

}  // namespace

// If the second table fails, the first stays in the slot; the caller clears both by calling
// freeRunSlot.
std::expected<void, Error> openRunTables(Workbench& wb, RunSlot& run) noexcept {
  if (auto tools = openTable(wb, run.tools, wb.limits.toolsPerRun); !tools) return tools;
  return openTable(wb, run.fileChanges, wb.limits.fileChangesPerRun);
}

// Returns a row to its unused state and is also the cleanup for a half-filled one, so each part is
// released only if it was set. The row is rebuilt in place because it stays part of the task's run
// list.
void freeRunSlot(Workbench& wb, const StateAllocator& hostAllocator, RunSlot& run) noexcept {
  releaseProjectedRun(wb, run);
  releaseRunInput(wb, run.input);
  freeText(wb, run.executionModel);
  if (run.worker.diagnostic != nullptr) hostAllocator.free(run.worker.diagnostic, run.worker.diagnosticCapacity);
  if (run.worker.title != nullptr) hostAllocator.free(run.worker.title, 512);
  run.~RunSlot();
  new (&run) RunSlot();
  // State 4 is set on the idle row after the rebuild, which would otherwise overwrite it.
  // prepareRunRequest replaces it with 1 or 3.
  run.worker.titleState.store(4, std::memory_order_release);
}

// The engine is changed first and the task's record second, so the record never names a model the
// engine refused. If the engine refuses, the pending model stays for a later attempt.
std::uint16_t applyPendingModel(TaskRuntime& runtime, TaskSlot& task, TaskSessionSlot& slot,
                                const RunLimits& limits) noexcept {
  if (!task.pendingModel.present()) return 0;
  Workbench& wb = *runtime.workbench;
  if (const std::uint16_t e = setTaskSessionModel(slot, task.pendingModel.view()); e != 0) return e;
  // The old name's bytes are given back first, so a change fits where the two names together
  // would not; they are charged again when the copy fails.
  auto copy = copyTextWithinBudgetRefunding(wb, task.pendingModel.view(), limits.modelNameMax, {}, task.model.size);
  if (!copy) {
    // The engine already runs the new model here, so it is set back to the old one. If that works,
    // both sides agree again and only the copy's error is reported.
    if (setTaskSessionModel(slot, task.model.view()) == 0) return errorNumber(copy.error());
    // The engine session keeps a model the task does not record: it is restarted.
    task.session.modelMismatch = 1;
    if (taskSessionState(task) == 1) task.restartSession = 1;
    return errorNumber(Error::TaskClosing);
  }
  // The old name's charge was already refunded by the copy, so only its bytes are freed;
  // freeBudgeted would refund it twice. The pending name below still has its charge and does go
  // through freeBudgeted.
  if (task.model.present()) freeStateBytes(wb, const_cast<char*>(task.model.data), task.model.size);
  task.model = ByteText{copy->pointer, copy->length};
  freeBudgeted(wb, const_cast<char*>(task.pendingModel.data), task.pendingModel.size);
  task.pendingModel = ByteText{};
  return 0;
}

// On refusal only the error is set and valid stays unset. On success the caller holds a lease and
// a changed task, and must either start the Run or call abandonPreparedRun.
RunRequest prepareRunRequest(TaskRuntime& runtime, std::uint64_t taskId, std::uint64_t bindingEpoch,
                             const LoadedRunInput& input, const RunOrigin& origin, const RunLimits& limits,
                             RunQueueSource source) noexcept {
  if (runtime.leaseGate) return refused(Error::ExecutorShuttingDown);
  Workbench& wb = *runtime.workbench;
  TaskSlot* task = nullptr;
  for (TaskSlot& t : wb.tasks) {
    if (taskId != 0 && t.present != 0 && t.id == taskId) task = &t;
  }
  if (task == nullptr) return refused(Error::UnknownTask);
  // Epoch 0 is refused even when the task's own epoch is 0, so an unbound task cannot match by
  // accident.
  if (bindingEpoch == 0 || bindingEpoch != task->bindingEpoch) return refused(Error::BindingEpochMismatch);
  // A queued input has to go first. With input 7 queued, only a request from the queue naming 7
  // passes; a direct one gets QueuedInputPresent. A queue request that finds nothing queued gets
  // RunChanged.
  if (task->queuedInputId == 0) {
    if (source.fromQueue) return refused(Error::RunChanged);
  } else if (!source.fromQueue || source.queuedInputId != task->queuedInputId) {
    return refused(Error::QueuedInputPresent);
  }
  if (task->bindingState != 2) return refused(Error::ExecutionUnavailable);
  if (task->boundBinding.executionGeneration != task->executionGeneration ||
      task->boundBinding.protocol != task->protocol) {
    return refused(Error::ExecutionGenerationMismatch);
  }
  // Work a previous Run left (its checkpoint export holds the task's lease) keeps the task busy,
  // unless the checkpoint store has failed: then no export runs that a new Run could race.
  if (taskOperationActive(*task) ||
      (runtime.workbench->checkpointHealth.load(std::memory_order_acquire) != 1 &&
       std::atomic_ref<std::uint64_t>(task->leaseCounter).load() != 0)) {
    return refused(Error::TaskBusy);
  }
  // Once its release has begun, the session is not the task's to use: the release thread may
  // have freed its slot before the central step takes the binding apart.
  if (task->session.present == 0 || taskSessionState(*task) != 1) return refused(Error::TaskClosing);
  // From here the session slot is held, and every refusal below must release it. On success the
  // hold passes to the lease.
  auto retained = retainTaskSessionSlot(task->session);
  if (!retained) return refused(Error::TaskClosing);
  TaskSessionSlot& slot = **retained;
  SessionHost& host = *slot.host;
  // Done before the input is built and the model name copied, so the Run records the model it will
  // use. A later refusal does not undo the change: the task keeps its new model.
  if (const std::uint16_t e = applyPendingModel(runtime, *task, slot, limits); e != 0) {
    releaseTaskSessionSlot(slot);
    RunRequest r;
    r.error = e;
    return r;
  }

  RunInputBlock blockBuffer[64];
  auto resolved = resolveRunInput(*task, input, limits.maxInputBytes, limits.maxSkillArguments, blockBuffer);
  if (!resolved) {
    releaseTaskSessionSlot(slot);
    return refused(resolved.error());
  }
  // The engine now has a prepared run under this id, so from here a refusal goes through withdraw,
  // which cancels it while the slot is still held.
  auto runId = buildRunInputBlocks(slot, *resolved);
  if (!runId) {
    releaseTaskSessionSlot(slot);
    return refused(runId.error());
  }
  auto withdraw = [&](Error e) {
    cancelPreparedRun(slot, *runId);
    releaseTaskSessionSlot(slot);
    return refused(e);
  };
  // Run ids must rise within a task. With rows 4 and 9 present, a new id 9 is refused and 10 is
  // accepted.
  for (const RunSlot& run : task->runs) {
    if (run.present != 0 && run.id >= *runId) return withdraw(Error::CoreCallFailed);
  }

  // openRunSlot: the first free RunSlot, the captured input, the Run's buffers.
  std::uint64_t index = task->runs.count;
  for (std::uint64_t i = 0; i < task->runs.count; ++i) {
    if (task->runs[i].present == 0) {
      index = i;
      break;
    }
  }
  // An index equal to the count means that the search found no free row.
  if (index == task->runs.count) return withdraw(Error::RunCapacity);
  if (task->nextRunGeneration == std::numeric_limits<std::uint64_t>::max()) return withdraw(Error::RunGenerationExhausted);
  RunSlot& run = task->runs[index];
  const std::string_view secret = task->bindingSecret.view();
  if (auto captured = captureRunInput(wb, *task, run, input, secret, limits); !captured) {
    freeRunSlot(wb, host.allocator, run);
    return withdraw(captured.error());
  }
  auto model = copyTextWithinBudget(wb, task->model.view(), limits.modelNameMax, secret);
  run.worker.diagnostic = static_cast<char*>(host.allocator.allocate(limits.diagnosticBytes));
  if (!model || run.worker.diagnostic == nullptr) {
    if (model) freeBudgeted(wb, model->pointer, model->length);
    freeRunSlot(wb, host.allocator, run);
    return withdraw(model ? Error::OutOfMemory : model.error());
  }
  run.worker.diagnosticCapacity = limits.diagnosticBytes;
  run.executionModel = ByteText{model->pointer, model->length};
  if (const auto tables = openRunTables(wb, run); !tables) {
    freeRunSlot(wb, host.allocator, run);
    return withdraw(tables.error());
  }
  run.nextActivityOrder = 1;
  // The counter holds the last generation given out, so the first Run moves it from 0 to 1 and
  // takes 1. It counts as first only if the task has no title yet, and only then does titleState
  // start at 1.
  ++task->nextRunGeneration;
  const bool firstRun = task->nextRunGeneration == 1 && task->title.data == nullptr;
  run.worker.titleState.store(firstRun ? 1 : 3, std::memory_order_release);
  const ClockReading created = limits.clocks.wallMs(limits.clocks.context);
  // A reading outside the times a stored Run may carry is no creation time at all.
  const bool createdInRange = created.valid && created.value >= 1 && created.value <= 8'640'000'000'000'000;
  run.submittedAtUnixMs = createdInRange ? OptionalU64{created.value, 1} : OptionalU64{};
  run.generation = task->nextRunGeneration;
  run.executionGeneration = task->executionGeneration;
  run.executionProtocol = task->protocol;
  run.permissionProfile = task->permissionProfile;
  run.permissionInteraction = task->permissionInteraction;
  run.id = *runId;
  run.present = 1;
  // Used once the generation has been taken: it gives the number back, clears the row, then
  // cancels the engine's run and releases the session.
  auto undoRunSlot = [&](Error e) {
    --task->nextRunGeneration;
    freeRunSlot(wb, host.allocator, run);
    return withdraw(e);
  };

  // Two counts are taken on the same counter, one for the Run and one for its follow-up work, so
  // an idle task goes from 0 to 2. A failure after the first must drop it again, or the task would
  // stay busy.
  if (!takeLeaseCount(task->leaseCounter)) return undoRunSlot(Error::TaskBusy);
  if (!takeLeaseCount(task->leaseCounter)) {
    dropLeaseCount(task->leaseCounter);
    return undoRunSlot(Error::TaskBusy);
  }
  void* block = host.allocator.allocate(sizeof(WorkerLease), alignof(WorkerLease));
  if (block == nullptr) {
    dropLeaseCount(task->leaseCounter);
    dropLeaseCount(task->leaseCounter);
    return undoRunSlot(Error::OutOfMemory);
  }
  auto* lease = new (block) WorkerLease();
  // The lease points into the task's row and its run list, so neither may move or be cleared while
  // the lease is alive.
  lease->runSlot = &run;
  lease->runId = *runId;
  lease->runReference = &task->leaseCounter;
  lease->followUpReference = &task->leaseCounter;
  lease->followUpHeld = true;
  lease->wake = limits.wake;
  lease->openTitleRequest = limits.openTitleRequest;
  lease->io = limits.io;
  lease->clocks = limits.clocks;
  lease->sessionSlot = &slot;
  lease->sessionSlotHeld = true;
  lease->secret = secret;
  lease->allocator = host.allocator;
  lease->checkpoint = limits.checkpoint;
  lease->checkpoint.key = task->id;
  lease->checkpointFacts.lastRunId = *runId;
  lease->checkpointFacts.lastCompactId = lastCompletedCompactId(*task);
  lease->checkpointFacts.anchorKind = 0;
  lease->checkpointFacts.anchor = *runId;
  lease->checkpointFacts.bindingEpoch = task->bindingEpoch;
  lease->checkpointFacts.model = run.executionModel.view();
  // The title request's binding: the task's model on the installed endpoint and credential,
  // for a task whose session runs there. A task bound to a model of another provider holds that
  // provider's key and protocol, so its title request would pair the installed key with another
  // provider's model; such a task, like one without an opener or whose copy fails, gets no
  // model-made title.
  if (run.worker.titleState.load() == 1) {
    const ExecutionConfigSlot* exec = runtime.execution;
    const bool runsHere = exec != nullptr && task->bindingSecret.view() == exec->credential &&
                          task->protocol == static_cast<std::uint8_t>(exec->protocol);
    if (limits.openTitleRequest.open != nullptr && runsHere) {
      // A task without a model of its own uses the installed configuration's model for its title.
      const std::string_view titleModel =
          task->model.data != nullptr && task->model.size != 0 ? task->model.view() : exec->modelId;
      lease->ownsTitleModelBinding =
          copyTitleModelBinding(lease->titleModelBinding, host.allocator, titleModel, exec->baseUrl, exec->credential,
                                static_cast<std::uint8_t>(exec->protocol));
    }
    if (!lease->ownsTitleModelBinding) run.worker.titleState.store(3, std::memory_order_release);
  }

  RunRequest request;
  request.runtime = &runtime;
  request.taskSlot = task;
  request.runIndex = index;
  request.runId = *runId;
  request.lease = lease;
  request.origin = origin;
  request.limits = limits;
  // The old title is saved before deriveAutomaticTitle may replace it, since abandonPreparedRun
  // puts it back.
  request.savedTitle = task->title;
  request.savedTitleRedacted = task->titleRedacted;
  request.titleChanged = deriveAutomaticTitle(wb, *task, run, limits.maxTitleBytes, secret);
  // No step below can refuse, so the task's operation and order are changed only now. The previous
  // values travel in the request for abandonPreparedRun.
  request.savedOperationId = task->activeOperationId;
  request.savedOperationKind = task->activeOperationKind;
  task->activeOperationId = *runId;
  task->activeOperationKind = 1;
  request.savedActivityOrder = task->recentOrder;
  request.savedActivityCounter = runtime.workbench->nextTaskRecentOrder;
  task->recentOrder = runtime.workbench->nextTaskRecentOrder;
  // At its maximum the counter stays where it is instead of wrapping to 0.
  if (runtime.workbench->nextTaskRecentOrder != std::numeric_limits<std::uint64_t>::max()) ++runtime.workbench->nextTaskRecentOrder;
  if (origin.active && origin.onPrepared != nullptr) origin.onPrepared(origin.context, origin.argument);
  request.valid = true;
  request.prepared = true;
  return request;
}

// Undoes a successful prepareRunRequest; a refused or already abandoned request is ignored. Saved
// values are written back whole, so it must run before anything else moves the task's operation,
// generation or order.
void abandonPreparedRun(RunRequest& request) noexcept {
  if (!request.valid) return;
  TaskSlot& task = *request.taskSlot;
  TaskRuntime& runtime = *request.runtime;
  Workbench& wb = *runtime.workbench;
  WorkerLease* lease = request.lease;
  // The allocator is copied out because the lease is released before freeRunSlot needs it.
  const StateAllocator hostAllocator = lease->allocator;
  // The cancel reads the session slot through the lease, so it has to come before the lease is
  // released.
  cancelPreparedRun(*lease->sessionSlot, request.runId);
  releaseWorkerLease(lease);
  request.lease = nullptr;
  task.activeOperationId = request.savedOperationId;
  task.activeOperationKind = request.savedOperationKind;
  task.recentOrder = request.savedActivityOrder;
  runtime.workbench->nextTaskRecentOrder = request.savedActivityCounter;
  if (request.origin.active && request.origin.onAbandoned != nullptr) {
    request.origin.onAbandoned(request.origin.context, request.origin.argument);
  }
  --task.nextRunGeneration;
  // Only a replaced title is freed. If it was not changed, the task still holds the saved text,
  // and freeing it would leave the restored title pointing at released bytes.
  if (request.titleChanged) {
    freeText(wb, task.title);
    task.title = request.savedTitle;
    task.titleRedacted = request.savedTitleRedacted;
  }
  // The row is cleared after the lease is gone, because the lease points at it.
  freeRunSlot(wb, hostAllocator, task.runs[request.runIndex]);
  request.valid = false;
}

}  // namespace app
