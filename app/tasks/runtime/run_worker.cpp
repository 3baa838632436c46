#include "app/tasks/runtime/run_worker.h"

#include "app/tasks/runtime/title_request.h"

#include <cstdio>
#include <cstring>

#include "app/tasks/runtime/time_context.h"

namespace app {
namespace {

constexpr std::uint64_t kGateReferenceLimit = (std::uint64_t{1} << 63) - 2;

bool takeGateReference(SessionCallbackGate& gate) noexcept {
  std::uint64_t count = gate.count.load(std::memory_order_acquire);
  do {
    if (count > kGateReferenceLimit) return false;
  } while (!gate.count.compare_exchange_weak(count, count + 1, std::memory_order_acq_rel));
  return true;
}

void releaseGateReference(SessionCallbackGate& gate, IoInterface io) noexcept {
  FutexGuard guard(io, gate.lock);
  gate.count.fetch_sub(1, std::memory_order_acq_rel);
  notifyAllWaiters(io, gate.condition);
}

[[noreturn]] void failStaleRunControl(std::uint64_t runId) noexcept {
  char message[96];
  const int n = std::snprintf(message, sizeof(message), "newly published RunControl for Run %llu was already stale",
                              static_cast<unsigned long long>(runId));
  failTaskRuntime(std::string_view(message, n < 0 ? 0 : static_cast<std::size_t>(n)));
}

std::uint8_t sessionClassOf(std::uint8_t state) noexcept { return state == 7 ? 1 : state == 8 || state == 9 ? 2 : 0; }

// Rule A: the cause a recorded end cause gives.
std::uint8_t causeOf(EndCause c) noexcept {
  switch (c.kind) {
    case 0: return c.reason;
    case 1: return 7;
    case 2: return (c.reason & 1) != 0 ? 6 : 4;
    case 3: return c.reason == 1 || c.reason == 2 ? 5 : 4;
    default: return 4;
  }
}

// Rule B: a Run stopped by its end cause.
RunOutcome stoppedBy(EndCause c) noexcept {
  if (c.kind >= 2 && c.kind <= 4) return {8, 4, causeOf(c), true, 0};
  if (c.kind == 1) return {5, 1, 7, true, 0};
  if (c.reason <= 1) return {6, 2, c.reason, true, 0};
  return {7, 3, c.reason, true, 0};
}

// A refused Run: by its abort reason, else by the refusal.
RunOutcome refusedOutcome(std::uint8_t reason, Error refusal) noexcept {
  if (reason == 1 || reason == 2) return {6, 2, static_cast<std::uint8_t>(reason - 1), true, 0};
  if (reason == 3 || reason == 4) return {7, 3, static_cast<std::uint8_t>(reason - 1), true, 0};
  if (refusal == Error::SessionClosing) return {7, 3, 2, true, 0};
  return {8, 5, 18, true, 0};
}

void closingCalls(WorkerLease* lease) noexcept {
  const MainLoopWake wake = lease->wake;
  if (wake.wake != nullptr) (void)wake.wake(wake.context);
  releaseWorkerLease(lease);
  if (wake.wake == nullptr || !wake.wake(wake.context)) failTaskRuntime("required Run cleanup wake failed");
}

// The slot's diagnostic and end cause, taken over at the Run's finish.
struct SlotFinish {
  char* diagnostic = nullptr;
  std::uint64_t capacity = 0;
  std::uint64_t length = 0;
  bool truncated = false;
  bool causeSet = false;
  EndCause cause;
  bool poisoned = false;
  bool eventFailure = false;
  std::uint8_t sessionClass = 0;
};

// Lock held: marks the Run done and takes what the outcome needs.
SlotFinish finishSlotRun(TaskSessionSlot& slot) noexcept {
  SlotFinish f;
  slot.runFinishOwned = false;
  slot.runDone = true;
  slot.operationActive = false;
  if (slot.state != 7 && slot.state != 8) slot.state = 0;
  f.diagnostic = slot.diagnostic;
  f.capacity = slot.diagnosticCapacity;
  f.length = slot.diagnosticLength;
  f.truncated = slot.diagnosticTruncated;
  slot.diagnostic = nullptr;
  slot.diagnosticCapacity = 0;
  slot.diagnosticLength = 0;
  slot.diagnosticTruncated = false;
  f.causeSet = slot.endCauseSet;
  f.cause = slot.endCause;
  f.poisoned = slot.poisoned;
  f.eventFailure = slot.eventFailure;
  f.sessionClass = sessionClassOf(slot.state);
  notifyTaskSessionWaiters(slot);
  return f;
}

// The engine's run input over the parked one: a skill invocation's id and catalog revision sit
// in its data buffer, its values already encoded as {"values":[...]}.
bool runInputFromParked(const PreparedRunInput& parked, RunInputV1& input) noexcept {
  input = RunInputV1{};
  input.struct_size = RUN_INPUT_V1_SIZE;
  if (parked.kind == 1) {
    input.kind = RUN_INPUT_TEXT;
    input.prompt = parked.textLength == 0 ? nullptr : reinterpret_cast<const std::uint8_t*>(parked.data);
    input.prompt_length = parked.textLength;
    return true;
  }
  if (parked.kind == 0) {
    input.kind = RUN_INPUT_MULTIMODAL;
    input.parts = parked.parts;
    input.part_count = parked.partCount;
    return true;
  }
  if (parked.kind == 2) {
    if (parked.skillIdLength == 0 || parked.catalogLength == 0 ||
        parked.skillIdLength + parked.catalogLength > parked.dataSize || parked.argumentsLength == 0) {
      return false;
    }
    input.kind = RUN_INPUT_SKILL_INVOCATION;
    input.skill_id = reinterpret_cast<const std::uint8_t*>(parked.data);
    input.skill_id_length = parked.skillIdLength;
    input.catalog_revision = reinterpret_cast<const std::uint8_t*>(parked.data + parked.skillIdLength);
    input.catalog_revision_length = parked.catalogLength;
    input.skill_arguments = reinterpret_cast<const std::uint8_t*>(parked.arguments);
    input.skill_arguments_length = parked.argumentsLength;
    return true;
  }
  return false;
}

}  // namespace

bool runResultValid(const RunResultV1& r) noexcept {
  if (r.struct_size != RUN_RESULT_V1_SIZE) return false;
  if (r.stop_reason < 1 || r.stop_reason > 8) return false;
  if (r.checkpoint_state >= 4 || r.checkpoint_threshold_reached > 1) return false;
  for (const std::uint64_t w : r.reserved) {
    if (w != 0) return false;
  }
  const std::uint32_t wantLimit = r.stop_reason == 7 ? 2 : r.stop_reason == 8 ? 3 : 0;
  return r.checkpoint_state == wantLimit;
}

std::uint8_t classifyRunStatus(std::uint32_t status, const RunResultV1& result, bool hasImage) noexcept {
  switch (status) {
    case 0: return runResultValid(result) ? 0 : 3;
    case 1: case 3: case 4: case 10: case 12: case 13: case 14: case 15: case 16:
      return 1;
    case 2: case 6: case 7: case 8: case 9:
      return 2;
    case 18:
      return result.struct_size == RUN_RESULT_V1_SIZE && result.checkpoint_threshold_reached <= 1 &&
                     result.checkpoint_state == 1
                 ? 1
                 : 3;
    case 28:
      return hasImage ? 1 : 3;
    default:
      return 3;
  }
}

RunOutcome classifyRunOutcome(const RunOutcomeFacts& f) noexcept {
  if (f.poisoned) return {8, 5, 18, true, 0};
  if (f.causeSet && f.cause.kind == 1) return {5, 1, 7, true, 0};
  if (f.usableError) {
    if (f.causeSet) return {8, 4, causeOf(f.cause), true, 0};
    switch (f.status) {
      case 10: case 18: return {8, 4, 17, true, 0};
      case 12: return {8, 4, 12, true, 0};
      case 13: return {8, 4, 13, true, 0};
      case 14: return {8, 4, 14, true, 0};
      case 15: return {8, 4, 15, true, 0};
      case 16: return {8, 4, 16, true, 0};
      case 28: return {8, 4, 11, true, 0};
      default: return {8, 4, 0, false, 0};
    }
  }
  if (!f.stopReason) {
    if (f.causeSet) return stoppedBy(f.cause);
    return {8, 5, 18, true, 0};
  }
  switch (*f.stopReason) {
    case 1: return {4, 0, 0, false, 0};
    case 2: case 6: return {5, 1, 0, false, 0};
    case 7: case 8: return {5, 1, 17, true, 0};
    case 3: return f.causeSet ? stoppedBy(f.cause) : RunOutcome{8, 4, 0, false, 0};
    case 4: return {8, 4, f.causeSet ? causeOf(f.cause) : std::uint8_t{10}, true, 0};
    case 5: return {8, 4, f.causeSet ? causeOf(f.cause) : std::uint8_t{9}, true, 0};
    default: return {8, 5, 18, true, 0};
  }
}

std::uint8_t requestRunControlAbort(RunSlot& run, EndCause cause) noexcept {
  TaskSessionSlot& slot = *run.worker.controlSlot;
  lockTaskSessionSlot(slot);
  if (slot.currentRunId != run.worker.controlRunId || slot.currentRunGeneration != run.worker.controlGeneration) {
    unlockTaskSessionSlot(slot);
    return 3;
  }
  if (slot.runDone) {
    unlockTaskSessionSlot(slot);
    return 2;
  }
  if (slot.state == 8 || slot.state == 9) {
    unlockTaskSessionSlot(slot);
    return 4;
  }
  if (slot.abortRequested) {
    unlockTaskSessionSlot(slot);
    return 1;
  }
  slot.abortRequested = true;
  if (!slot.endCauseSet) {
    slot.endCause = cause;
    slot.endCauseSet = true;
  }
  if (slot.waitingAbortNotify || slot.requestPending) {
    // Whoever waits for the abort, or for the answer of a host request, sees it now.
    slot.waitingAbortNotify = false;
    notifyTaskSessionWaiters(slot);
  }
  if (slot.engineCallActive) {
    ++slot.abortsInFlight;
    const std::uint64_t runId = slot.currentRunId;
    unlockTaskSessionSlot(slot);
    requestRunAbort(slot, runId, cause);
  } else {
    unlockTaskSessionSlot(slot);
  }
  return 0;
}

std::uint8_t setRunControlState(RunSlot& run, std::uint8_t reason) noexcept {
  // The reason is recorded and the control read in one total order with the worker's
  // publication (store of 2, then its read of the reason): with acquire and release alone each
  // side may miss the other's write, and the stop would be answered as taken while neither side
  // asks for it.
  std::uint8_t none = 0;
  run.worker.abortReason.compare_exchange_strong(none, reason, std::memory_order_seq_cst);
  const std::uint8_t state = run.worker.runControlState.load(std::memory_order_seq_cst);
  if (state < 2) return 0;
  if (state == 3) return 3;
  SessionCallbackGate& gate = *run.worker.controlSlot->gate;
  if (!takeGateReference(gate)) return 3;
  const std::uint8_t recorded = run.worker.abortReason.load(std::memory_order_acquire);
  const std::uint8_t answer = requestRunControlAbort(run, {0, static_cast<std::uint8_t>(recorded - 1)});
  releaseGateReference(gate, run.worker.controlSlot->host->io);
  switch (answer) {
    case 0: return 1;  // the stop is asked for
    case 1: return 2;  // a stop was already under way
    case 2: return 4;  // the Run has finished
    case 3: return 5;  // the slot runs another Run than the one this control was published for
    default: return 0;  // the session closes: it ends the Run itself
  }
}

void runWorker(WorkerLease* lease) noexcept {
  RunSlot& run = *lease->runSlot;
  TaskSessionSlot& slot = *lease->sessionSlot;
  SessionHost& host = *slot.host;
  const std::uint64_t runId = lease->runId;
  std::uint8_t zero = 0;
  run.worker.runControlState.compare_exchange_strong(zero, 1, std::memory_order_acq_rel);

  // Step 1: admission.
  lockTaskSessionSlot(slot);
  const bool admitted = runId != 0 && slot.currentRunId == runId && slot.state == 1;
  if (!admitted) {
    Error refusal = Error::NoSuchRun;
    if (runId != 0 && slot.currentRunId == runId) {
      if (slot.state == 8 || slot.state == 9) {
        refusal = Error::SessionClosing;
        if (!slot.runDone && !slot.runFinishOwned) clearPreparedRun(slot);
      } else if (slot.state == 7 || slot.state > 9) {
        refusal = Error::SessionPoisoned;
      }
    }
    const std::uint8_t sessionClass = sessionClassOf(slot.state);
    unlockTaskSessionSlot(slot);
    // Sequentially consistent, paired with setRunControlState as on the admitted road: either
    // this read sees a reason recorded before the store, and the refusal carries that cause, or
    // the recorder sees the control retired.
    run.worker.runControlState.store(3, std::memory_order_seq_cst);
    RunOutcome outcome = refusedOutcome(run.worker.abortReason.load(std::memory_order_seq_cst), refusal);
    outcome.sessionClass = sessionClass;
    (void)publishRunOutcome(run, outcome, {}, lease->secret);
    settleRunTimes(run, lease->clocks);
    run.worker.workerState.store(2, std::memory_order_release);
    std::uint8_t wanted = 1;
    run.worker.titleState.compare_exchange_strong(wanted, 3, std::memory_order_acq_rel);
    run.worker.workerState.store(3, std::memory_order_release);
    closingCalls(lease);
    return;
  }
  (void)takeGateReference(*slot.gate);
  slot.runFinishOwned = true;
  slot.operationActive = true;
  slot.state = 2;
  slot.engineCallActive = false;
  notifyTaskSessionWaiters(slot);
  const std::uint64_t generation = slot.currentRunGeneration;
  unlockTaskSessionSlot(slot);
  // The host's settle probe, when one is installed, is given its turn on the slot's changes.
  settlePreparedRunWithdrawal(host);
  run.worker.workerState.store(1, std::memory_order_release);

  // Step 2: the RunControl.
  run.worker.controlSlot = &slot;
  run.worker.controlRunId = runId;
  run.worker.controlGeneration = generation;
  // Sequentially consistent, paired with setRunControlState: either this read sees a reason
  // recorded before the store, or the recorder sees the control published.
  run.worker.runControlState.store(2, std::memory_order_seq_cst);
  if (const std::uint8_t reason = run.worker.abortReason.load(std::memory_order_seq_cst); reason != 0) {
    if (takeGateReference(*slot.gate)) {
      const std::uint8_t answer = requestRunControlAbort(run, {0, static_cast<std::uint8_t>(reason - 1)});
      releaseGateReference(*slot.gate, host.io);
      if (answer == 3) failStaleRunControl(runId);
    }
  }

  // Step 3: the input and the time context.
  bool engineCalled = false;
  std::uint32_t status = 0;
  RunResultV1 result{};
  SlotFinish finish;
  char timeContext[kTimeContextCapacity];
  ContextBlockV1 block{};
  RunOptionsV1 options{};
  options.struct_size = RUN_OPTIONS_V1_SIZE;
  options.max_turns = 16;
  RunInputV1 input{};
  PreparedRunInput parked;

  lockTaskSessionSlot(slot);
  bool endEarly = slot.abortRequested || slot.state == 8;
  const std::uint8_t kind = slot.prepared.kind;
  unlockTaskSessionSlot(slot);
  if (!endEarly && kind != 2) {
    const LocalTimeReading reading =
        host.localTime.read != nullptr ? host.localTime.read(host.localTime.context) : LocalTimeReading{};
    const std::size_t length = buildTimeContext(reading, timeContext);
    block.struct_size = CONTEXT_BLOCK_V1_SIZE;
    block.label = reinterpret_cast<const std::uint8_t*>(kTimeContextLabel.data());
    block.label_length = kTimeContextLabel.size();
    block.text = reinterpret_cast<const std::uint8_t*>(timeContext);
    block.text_length = length;
    options.context_blocks = &block;
    options.context_block_count = 1;
  }
  lockTaskSessionSlot(slot);
  endEarly = endEarly || slot.abortRequested || slot.state == 8;
  bool inputBuilt = false;
  if (!endEarly) inputBuilt = runInputFromParked(slot.prepared, input);
  if (endEarly || !inputBuilt) {
    parked = slot.prepared;
    slot.prepared = PreparedRunInput{};
    finish = finishSlotRun(slot);
    unlockTaskSessionSlot(slot);
  } else {
    slot.engineCallActive = true;
    slot.callbacksOpen = true;
    unlockTaskSessionSlot(slot);

    // Step 4: the engine call.
    AbiBuffer error{};
    status = host.abi->session->startRun(slot.sessionHandle, runId, &input, &options, &result, &error);
    engineCalled = true;

    // Step 5: after the call.
    lockTaskSessionSlot(slot);
    if (error.length != 0 && error.bytes != nullptr && slot.diagnostic != nullptr) {
      const std::uint64_t n = error.length < slot.diagnosticCapacity ? error.length : slot.diagnosticCapacity;
      std::memcpy(slot.diagnostic, error.bytes, static_cast<std::size_t>(n));
      slot.diagnosticLength = n;
      slot.diagnosticTruncated = n < error.length;
    }
    slot.engineCallActive = false;
    slot.callbacksOpen = false;
    slot.failureSealed = true;
    if (slot.requestPending) {
      slot.requestPending = false;
      slot.poisoned = true;
      if (slot.state != 8 && slot.state != 9) slot.state = 7;
      notifyTaskSessionWaiters(slot);
      while (slot.requestDocument != nullptr) waitTaskSessionSlot(slot);
    }
    while (slot.abortsInFlight != 0) waitTaskSessionSlot(slot);
    parked = slot.prepared;
    slot.prepared = PreparedRunInput{};
    switch (classifyRunStatus(status, result, parked.hasImage)) {
      case 0:
      case 1:
        break;
      case 2:
        if (slot.state != 8 && slot.state != 9) slot.state = 7;
        if (status == 8 && !slot.endCauseSet) {
          slot.endCause = {2, 0};
          slot.endCauseSet = true;
        }
        break;
      default:
        slot.poisoned = true;
        if (slot.state != 8 && slot.state != 9) slot.state = 7;
        break;
    }
    finish = finishSlotRun(slot);
    unlockTaskSessionSlot(slot);
    settlePreparedRunWithdrawal(host);
    if (error.bytes != nullptr || error.length != 0) host.abi->freeAbiBuffer(&error);
  }
  const bool hadImage = parked.hasImage;
  freePreparedInput(host, parked);

  // Step 6: the RunControl is retired.
  run.worker.runControlState.store(3, std::memory_order_release);

  // Step 7: the outcome.
  RunOutcomeFacts facts;
  facts.poisoned = finish.poisoned;
  const std::uint8_t statusClass = engineCalled ? classifyRunStatus(status, result, hadImage) : 0;
  facts.usableError = engineCalled && (statusClass == 1 || statusClass == 2) && status != 0;
  facts.causeSet = finish.causeSet;
  facts.cause = finish.cause;
  if (engineCalled && status == 0 && runResultValid(result)) facts.stopReason = result.stop_reason;
  facts.status = status;
  facts.engineCalled = engineCalled;
  RunOutcome outcome = classifyRunOutcome(facts);
  // Skill arguments that cannot be encoded end the Run unstarted as failed.
  if (!engineCalled && !endEarly && !inputBuilt) outcome = {8, 4, 14, true, 0};
  outcome.sessionClass = finish.sessionClass;
  const std::string_view diagnostic(finish.diagnostic == nullptr ? "" : finish.diagnostic,
                                    static_cast<std::size_t>(finish.length));
  settleRunTimes(run, lease->clocks);
  // A checkpoint is due after a Run that reached the engine and left its session usable. Saying
  // so before the outcome is published keeps the Run's coverage pending when it is taken in. An
  // image input the engine refused (28) never became a Run of the session: the engine's last Run
  // is still the one before, so a checkpoint taken now would not match this Run and would break
  // the session for nothing changed.
  const bool refusedUnstarted = engineCalled && status == 28 && hadImage;
  const bool checkpointDue = engineCalled && !refusedUnstarted && finish.sessionClass == 0 &&
                             lease->sessionSlotHeld && markCheckpointDue(lease->checkpoint, run.followUp);
  // An engine text longer than the slot's diagnostic reached it cut: the completion says so.
  (void)publishRunOutcome(run, outcome, diagnostic, lease->secret, finish.truncated);
  run.worker.workerState.store(2, std::memory_order_release);

  // Step 9: the wrap-up of an admitted Run.
  if (finish.diagnostic != nullptr) host.allocator.free(finish.diagnostic, finish.capacity);
  releaseGateReference(*slot.gate, host.io);
  if (checkpointDue) {
    takeWorkerLease(lease->checkpoint, slot, run.followUp, lease->checkpointFacts,
                    FollowUpReference{&lease->followUpReference, &lease->followUpHeld}, host.allocator);
  }
  if (lease->sessionSlotHeld) {
    lease->sessionSlotHeld = false;
    lease->sessionSlot = nullptr;
    releaseTaskSessionSlot(slot);
  }
  if (lease->wake.wake != nullptr) (void)lease->wake.wake(lease->wake.context);
  std::uint8_t wanted = 1;
  if (run.worker.titleState.compare_exchange_strong(wanted, 2, std::memory_order_acq_rel)) {
    runTitleStep(run, *lease, host.allocator);
    run.worker.titleState.store(3, std::memory_order_release);
  }
  run.worker.workerState.store(3, std::memory_order_release);
  closingCalls(lease);
}

}  // namespace app
