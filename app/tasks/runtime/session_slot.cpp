/*
 * Runs the closing half of a task session's life: taking and dropping references on a slot,
 * aborting its work, destroying the engine session and freeing the slot record. The slot's fields
 * are shared between threads under slot.lock, and one condition announces their changes, so
 * waiters loop on the field they need. Closing moves the state to 8, aborts and waits out runs,
 * compactions, aborts and references, drains the callback gate, then destroys the session and
 * moves to 9. Only a slot in state 9 may be taken out of the host table and freed. Engine calls
 * are made with the slot unlocked, and their answers are recorded after locking again.
 */
#include "app/tasks/runtime/session_slot.h"

#include <cstdlib>
#include <cstring>

#include "app/base/app_log.h"
#include "app/tasks/documents/host_request.h"

namespace app {
namespace {

IoInterface slotIo(const TaskSessionSlot& slot) noexcept { return slot.host->io; }

// Engine text goes back through the engine's own free function, not the host allocator. A buffer
// with neither pointer nor length is skipped, so callers may pass one the engine never filled.
void freeEngineText(const DuvadAvazAbi* abi, AbiBuffer& buffer) noexcept {
  if (buffer.bytes != nullptr || buffer.length != 0) abi->freeAbiBuffer(&buffer);
}

// Statuses after which destroySession may be tried again.
bool destroyRetryable(std::uint32_t status) noexcept {
  switch (status) {
    case 1: case 2: case 3: case 6: case 7: case 10: case 16:
      return true;
    default:
      return false;
  }
}

// Abort answers that leave the session trustworthy.
bool abortAnswerExpected(std::uint32_t status) noexcept { return status <= 7 || status == 9 || status == 10 || status == 16; }

// Blocks until the count, with the closing bit masked off, is down to 1. A count of 3 plus the
// closing bit keeps waiting; 1 plus the closing bit passes at once, so draining again on a destroy
// retry costs nothing.
void drainGate(SessionCallbackGate& gate, IoInterface io) noexcept {
  FutexGuard guard(io, gate.lock);
  while ((gate.count.load(std::memory_order_acquire) & ~kGateClosingBit) != 1) guard.wait(gate.condition);
}

}  // namespace

// Builds the text on the stack, so nothing is allocated on the way to abort. A 5000-byte message
// becomes 4096 bytes plus the 15-byte marker, 4111 in all, which fits the 4112-byte buffer.
void failTaskRuntime(std::string_view message) noexcept {
  char buffer[4096 + 16];
  std::size_t n = message.size() < 4096 ? message.size() : 4096;
  std::memcpy(buffer, message.data(), n);
  if (message.size() > 4096) {
    constexpr std::string_view kCut = "(msg truncated)";
    std::memcpy(buffer + n, kCut.data(), kCut.size());
    n += kCut.size();
  }
  appLog(LogLevel::Error, std::string_view(buffer, n));
  std::abort();
}

void lockTaskSessionSlot(TaskSessionSlot& slot) noexcept { lockFutexWord(slotIo(slot), slot.lock); }
void unlockTaskSessionSlot(TaskSessionSlot& slot) noexcept { unlockFutexWord(slotIo(slot), slot.lock); }
// The caller holds slot.lock and rechecks its own field in a loop, because the same condition is
// notified for run, compaction, abort and reference changes alike.
void waitTaskSessionSlot(TaskSessionSlot& slot) noexcept { waitFutexCondition(slotIo(slot), slot.lock, slot.condition); }
void notifyTaskSessionWaiters(TaskSessionSlot& slot) noexcept { notifyAllWaiters(slotIo(slot), slot.condition); }

// Each success must be paired with releaseTaskSessionSlot, or a closer waits for references to
// reach zero without end.
std::expected<TaskSessionSlot*, Error> retainTaskSessionSlot(const TaskSessionAttachment& attachment) noexcept {
  if (attachment.kind == 3) return std::unexpected(Error::RuntimeShuttingDown);
  if (attachment.kind != 0 || attachment.slot == nullptr) return std::unexpected(Error::SessionClosing);
  TaskSessionSlot& slot = *attachment.slot;
  lockTaskSessionSlot(slot);
  // Checked under the same lock that closing uses to set state 8, so no reference can appear after
  // the closer starts counting them down. State 7 is not refused here.
  if (slot.state == 8 || slot.state == 9) {
    unlockTaskSessionSlot(slot);
    return std::unexpected(Error::SessionClosing);
  }
  ++slot.references;
  unlockTaskSessionSlot(slot);
  return &slot;
}

void releaseTaskSessionSlot(TaskSessionSlot& slot) noexcept {
  lockTaskSessionSlot(slot);
  // Only the drop to zero is announced, since that is the value the closer waits for. The caller
  // must not touch the slot afterwards, as the closer may go on to free it.
  if (--slot.references == 0) notifyTaskSessionWaiters(slot);
  unlockTaskSessionSlot(slot);
}

// Answer 2 means try again; any other answer is returned at once, and a missing wake function
// gives 0. With a budget of 25 and a step of 10 it sleeps 10, 10 and 5, so the function is called
// at most four times before 2 is returned. The step must be positive, or the budget never shrinks.
std::uint8_t requestOwnerWake(SessionHost& host) noexcept {
  if (host.wakeFn == nullptr) return 0;
  std::uint8_t answer = host.wakeFn(host.wakeContext);
  std::int64_t left = host.durations.wakeRetryBudgetNs;
  while (answer == 2) {
    if (left <= 0) return answer;
    const std::int64_t step = host.durations.wakeRetryStepNs < left ? host.durations.wakeRetryStepNs : left;
    if (host.io.operations->sleepNs(host.io.context, static_cast<std::uint64_t>(step)) != PlatformError::Success) return 2;
    left -= step;
    answer = host.wakeFn(host.wakeContext);
  }
  return answer;
}

// The raw status is kept in both cases; a nonzero error marks a number outside the known set.
// Status 25 gives error 0, while 26 gives UnknownStatus.
DecodedAbiStatus abiStatusToError(std::uint32_t status) noexcept {
  if (status <= 25 || status == 27 || status == 28) return {status, 0};
  return {status, errorNumber(Error::UnknownStatus)};
}

// Call with the slot unlocked and abortsInFlight already raised for this abort; the count is what
// keeps a closer from destroying the session during the engine call.
void requestRunAbort(TaskSessionSlot& slot, std::uint64_t runId, EndCause cause) noexcept {
  // A cause of kind 0 whose low two bits are 1 is sent as 2, and everything else as 1. So {0, 1}
  // and {0, 5} send 2, while {0, 2} sends 1.
  const std::uint32_t reason = cause.kind == 0 && (cause.reason & 3) == 1 ? 2 : 1;
  AbiBuffer error{};
  const AbiStatus status = slot.host->abi->session->abortRun(slot.sessionHandle, runId, reason, &error);
  freeEngineText(slot.host->abi, error);
  lockTaskSessionSlot(slot);
  // The slot may have moved to another run while it was unlocked; a late answer must not be stored
  // against that run.
  if (slot.currentRunId == runId) {
    slot.runAbortStatus = status;
    slot.runAbortAnswered = true;
    const DecodedAbiStatus decoded = abiStatusToError(status);
    slot.runAbortDecoded = decoded.error == 0;
    slot.runAbortError = decoded.error;
    if (decoded.error != 0 || !abortAnswerExpected(status)) {
      slot.abortStatusUnexpected = true;
      slot.poisoned = true;
    }
  }
  // Lowered even when the answer was not stored, because the closer waits for this count whichever
  // run is current.
  --slot.abortsInFlight;
  notifyTaskSessionWaiters(slot);
  unlockTaskSessionSlot(slot);
}

// Works like requestRunAbort, for a compaction: the caller raises abortsInFlight and leaves the
// slot unlocked. The answer is stored only while the same compaction is still current.
void abortSlotCompaction(TaskSessionSlot& slot, std::uint64_t compactionId) noexcept {
  AbiBuffer error{};
  const AbiStatus status = slot.host->abi->settings->abortCompact(slot.sessionHandle, compactionId, &error);
  freeEngineText(slot.host->abi, error);
  lockTaskSessionSlot(slot);
  if (slot.compactionId == compactionId) {
    slot.compactAbortStatus = status;
    slot.compactAbortAnswered = true;
    const DecodedAbiStatus decoded = abiStatusToError(status);
    slot.compactAbortDecoded = decoded.error == 0;
    slot.compactAbortError = decoded.error;
    const bool expected = status == 0 || status == 1 || status == 5 || status == 6 || status == 17;
    if (decoded.error != 0 || !expected) {
      // The session is in doubt from this answer on; the compaction's job, when it still runs,
      // also reads the mark to end the compaction as failed.
      slot.compactContractBroken = true;
      slot.poisoned = true;
    }
  }
  if (slot.abortsInFlight != 0) --slot.abortsInFlight;
  notifyTaskSessionWaiters(slot);
  unlockTaskSessionSlot(slot);
}

// Takes no lock itself, so the caller must hold slot.lock.
void poisonSessionSlot(TaskSessionSlot& slot) noexcept {
  slot.poisoned = true;
  // A slot being closed, or closed, keeps its state: a second closer waits on state 8 for the
  // first one's destroy, and a retain is refused by it.
  if (slot.state != 8 && slot.state != 9) slot.state = 7;
  notifyTaskSessionWaiters(slot);
}

void markTaskSessionRunBroken(TaskSessionSlot& slot) noexcept {
  slot.latchedSessionIdLength = 0;
  std::memset(slot.latchedSessionId, 0, sizeof(slot.latchedSessionId));
  slot.identityLatch = 2;
  slot.broken = true;
  // Only an unfinished run in states 1 to 6 moves the slot to 7. States 0, 8 and 9 stay as they
  // are, so a close under way is not disturbed.
  if (!slot.runDone && slot.state >= 1 && slot.state <= 6) slot.state = 7;
  slot.requestPending = false;
  notifyTaskSessionWaiters(slot);
}

void recordSessionFailureLocked(TaskSessionSlot& slot, EndCause code) noexcept {
  // The first recorded cause wins, and a sealed slot takes none. Later failures are often
  // consequences of the first and would hide it.
  if (slot.endCauseSet || slot.failureSealed) return;
  slot.endCause = code;
  slot.endCauseSet = true;
}

void recordSessionFailure(TaskSessionSlot& slot, EndCause code) noexcept {
  lockTaskSessionSlot(slot);
  recordSessionFailureLocked(slot, code);
  unlockTaskSessionSlot(slot);
}

void retireTaskSession(TaskSessionSlot& slot) noexcept {
  lockTaskSessionSlot(slot);
  if (slot.state != 8 && slot.state != 9) slot.state = 7;
  slot.replaceSession = true;
  notifyTaskSessionWaiters(slot);
  unlockTaskSessionSlot(slot);
}

// Buffers are zeroed before they are freed, and the reserved bytes are returned to the host-wide
// counter. The final reset makes a second call do nothing, so the bytes are not subtracted twice.
void freePreparedInput(SessionHost& host, PreparedRunInput& input) noexcept {
  if (input.parts != nullptr) host.allocator.free(input.parts, sizeof(RunInputPartV1) * input.partCount, alignof(RunInputPartV1));
  if (input.data != nullptr) {
    std::memset(input.data, 0, input.dataSize);
    host.allocator.free(input.data, input.dataSize);
  }
  if (input.arguments != nullptr) {
    std::memset(input.arguments, 0, input.argumentsLength);
    host.allocator.free(input.arguments, input.argumentsLength);
  }
  if (input.reservedBytes != 0) host.runInputInUse.fetch_sub(input.reservedBytes, std::memory_order_acq_rel);
  input = PreparedRunInput{};
}

void clearPreparedRun(TaskSessionSlot& slot) noexcept {
  freePreparedInput(*slot.host, slot.prepared);
  if (slot.diagnostic != nullptr) slot.host->allocator.free(slot.diagnostic, slot.diagnosticCapacity);
  slot.diagnostic = nullptr;
  slot.diagnosticCapacity = 0;
  slot.diagnosticLength = 0;
  slot.runDone = true;
  // State 8 must survive, because closeSessionSlot calls this after setting it, and a second
  // closer relies on seeing it.
  if (slot.state != 7 && slot.state != 8) slot.state = 0;
  notifyTaskSessionWaiters(slot);
}

// Returns 0 once the session is destroyed, or SessionDestroyFailed with the slot left in state 8
// so that a later call can retry. The caller must hold neither slot.lock nor a reference of its
// own, since this waits for references to reach zero.
std::uint16_t closeSessionSlot(TaskSessionSlot& slot, std::uint8_t reason) noexcept {
  SessionHost& host = *slot.host;
  lockTaskSessionSlot(slot);
  if (slot.state == 9) {
    unlockTaskSessionSlot(slot);
    return 0;
  }
  if (slot.state == 8) {
    // Another thread closes: take its result, or retry its failed destroy.
    while (!slot.destroyAttempted) waitTaskSessionSlot(slot);
    if (!slot.destroyFailed) {
      unlockTaskSessionSlot(slot);
      return 0;
    }
    // Clearing both marks makes this thread the one that retries, and sends further closers back
    // to waiting for the new attempt.
    slot.destroyAttempted = false;
    slot.destroyFailed = false;
    unlockTaskSessionSlot(slot);
  } else {
    slot.gate->count.fetch_or(kGateClosingBit, std::memory_order_acq_rel);
    bool sendAbort = false;
    const std::uint64_t runId = slot.currentRunId;
    // An abort is sent only when a run is active, unfinished, not yet answered and no other abort
    // is in flight. The count is raised before unlocking so that no second abort starts in the
    // gap.
    if (slot.operationActive && !slot.runDone && slot.abortsInFlight == 0 && !slot.runAbortAnswered) {
      slot.abortsInFlight = 1;
      sendAbort = true;
    }
    // A compaction inside the engine holds the session: it is aborted, and its job, which holds
    // a reference, finishes it before the session is destroyed.
    const std::uint64_t compactionId = slot.compactionId;
    bool abortCompaction = false;
    if (!sendAbort && slot.state == 5 && slot.engineCallActive && compactionId != 0 && slot.abortsInFlight == 0 &&
        !slot.compactAbortAnswered) {
      slot.abortsInFlight = 1;
      abortCompaction = true;
    }
    // Read before the state is overwritten with 8; afterwards nothing would show that a compaction
    // was under way.
    const bool compaction = slot.state == 4 || slot.state == 5;
    slot.state = 8;
    if (compaction && !slot.compactionDone) {
      slot.compactionCancelled = true;
      if (!slot.compactionCauseSet) {
        slot.compactionCause = reason & 3;
        slot.compactionCauseSet = true;
      }
      // A compaction its job has not taken yet ends here; the job, when it runs, finds the
      // session closed.
      if (!slot.compactionFinishOwned) slot.compactionDone = true;
    }
    if (!slot.runDone) {
      if (!slot.endCauseSet) {
        slot.endCause = {0, reason};
        slot.endCauseSet = true;
      }
      if (slot.wakePending) slot.wakePending = false;
      // With no finisher owning the run, nobody else would set runDone, so the run is ended here.
      // Otherwise its owner does so and the waits below see it.
      if (!slot.runFinishOwned) clearPreparedRun(slot);
    }
    notifyTaskSessionWaiters(slot);
    unlockTaskSessionSlot(slot);
    if (sendAbort) requestRunAbort(slot, runId, {0, reason});
    if (abortCompaction) abortSlotCompaction(slot, compactionId);

    lockTaskSessionSlot(slot);
    while (!slot.runDone && !slot.runFinishOwned) waitTaskSessionSlot(slot);
    // Second chance for a run that did not qualify for an abort above, for example because it was
    // not yet active in the engine.
    if (!sendAbort && slot.operationActive && !slot.runDone && slot.abortsInFlight == 0 && !slot.runAbortAnswered) {
      slot.abortsInFlight = 1;
      unlockTaskSessionSlot(slot);
      requestRunAbort(slot, runId, {0, reason});
      lockTaskSessionSlot(slot);
    }
    while (!slot.runDone) waitTaskSessionSlot(slot);
    // A compaction its job runs is waited for as a Run is: the session outlives its engine call.
    while (!slot.compactionDone && slot.compactionFinishOwned) waitTaskSessionSlot(slot);
    while (slot.abortsInFlight != 0) waitTaskSessionSlot(slot);
    while (slot.references != 0) waitTaskSessionSlot(slot);
    unlockTaskSessionSlot(slot);
  }

  // Reached with every counted user gone; callbacks still counted in the gate must leave before
  // the engine session is destroyed.
  drainGate(*slot.gate, host.io);
  AbiBuffer error{};
  // A slot without an engine session counts as destroyed and goes straight to state 9.
  const AbiStatus status = slot.sessionHandle == nullptr
                               ? AbiStatus{DUVADAVAZ_OK}
                               : host.abi->session->destroySession(slot.sessionHandle, &error);
  freeEngineText(host.abi, error);

  lockTaskSessionSlot(slot);
  slot.destroyAttempted = true;
  bool failed = false;
  if (status == DUVADAVAZ_OK) {
    slot.sessionHandle = nullptr;
    slot.state = 9;
  } else {
    failed = true;
    // On failure the handle and state 8 are kept for the next attempt. Status 3 leaves the slot
    // unpoisoned, while status 4 poisons it as well.
    if (!destroyRetryable(status)) slot.poisoned = true;
  }
  slot.destroyFailed = failed;
  notifyTaskSessionWaiters(slot);
  unlockTaskSessionSlot(slot);
  return failed ? errorNumber(Error::SessionDestroyFailed) : 0;
}

// Success moves the attachment to kind 1, closed but still holding its slot. On failure the result
// carries the error and a health value: 2 for states 8 and 9, 1 for state 7, 0 otherwise.
SlotReleaseResult closeSlotForRelease(TaskSessionAttachment& attachment) noexcept {
  if (attachment.slot == nullptr) return {errorNumber(Error::UnknownSession), 0, true};
  TaskSessionSlot& slot = *attachment.slot;
  const std::uint16_t e = closeSessionSlot(slot, 2);
  if (e == 0) {
    attachment.kind = 1;
    return {};
  }
  lockTaskSessionSlot(slot);
  const std::uint8_t health = slot.state == 8 || slot.state == 9 ? 2 : slot.state == 7 ? 1 : 0;
  unlockTaskSessionSlot(slot);
  return {e, health, true};
}

// Locks the host first and the slot second; code that needs both must keep that order to avoid a
// deadlock.
std::uint16_t releaseClosedSessionSlot(TaskSessionAttachment& attachment) noexcept {
  SessionHost* host = attachment.host;
  TaskSessionSlot* slot = attachment.slot;
  if (host == nullptr || slot == nullptr) return errorNumber(Error::UnknownSession);
  lockFutexWord(host->io, host->lock);
  if (host->closing.load(std::memory_order_acquire) != 0) {
    unlockFutexWord(host->io, host->lock);
    return errorNumber(Error::RuntimeShuttingDown);
  }
  // slotCount stands for not found. The slot pointer is only compared until it is found in the
  // table, so a slot already removed is not dereferenced.
  std::uint64_t index = host->slotCount;
  for (std::uint64_t i = 0; i < host->slotCount; ++i) {
    if (host->slots[i] == slot) index = i;
  }
  if (index == host->slotCount) {
    unlockFutexWord(host->io, host->lock);
    return errorNumber(Error::UnknownSession);
  }
  lockTaskSessionSlot(*slot);
  if (slot->state != 9) {
    unlockTaskSessionSlot(*slot);
    unlockFutexWord(host->io, host->lock);
    return errorNumber(Error::SessionNotClosed);
  }
  // The lock lives inside the record, so it must be released before the record is freed.
  unlockTaskSessionSlot(*slot);
  host->slots[index] = nullptr;
  host->reserved[index] = 0;
  freeSessionSlotRecord(*host, slot);
  unlockFutexWord(host->io, host->lock);
  attachment = TaskSessionAttachment{};
  attachment.kind = 2;
  return 0;
}

// Kind 0 is closed and then freed, kind 1 only freed, and other kinds are left alone.
// RuntimeShuttingDown is accepted, leaving the slot in the host table; any other failure ends the
// process.
void releaseTaskSessionAttachment(TaskSessionAttachment& attachment) noexcept {
  if (attachment.kind == 0 && attachment.slot != nullptr) {
    if (closeSlotForRelease(attachment).failed) failTaskRuntime("Task Session close failed during attachment release");
    const std::uint16_t e = releaseClosedSessionSlot(attachment);
    if (e != 0 && e != errorNumber(Error::RuntimeShuttingDown)) {
      failTaskRuntime("Task Session slot release failed during attachment release");
    }
  } else if (attachment.kind == 1 && attachment.slot != nullptr) {
    const std::uint16_t e = releaseClosedSessionSlot(attachment);
    if (e != 0 && e != errorNumber(Error::RuntimeShuttingDown)) {
      failTaskRuntime("closed Task Session slot release failed during attachment release");
    }
  }
}

// Does not touch the engine session, so that must be destroyed first. The slot goes last because
// the pointers and sizes of everything else are read from it.
void freeSessionSlotRecord(SessionHost& host, TaskSessionSlot* slot) noexcept {
  if (slot == nullptr) return;
  const StateAllocator& a = host.allocator;
  freePreparedInput(host, slot->prepared);
  if (slot->diagnostic != nullptr) a.free(slot->diagnostic, slot->diagnosticCapacity);
  // The size is one more than the stored length, and must match what was allocated.
  if (slot->workspaceRoot != nullptr) a.free(slot->workspaceRoot, slot->workspaceRootLength + 1);
  if (slot->requestDocument != nullptr) a.free(slot->requestDocument, slot->requestDocumentLength);
  if (slot->answer != nullptr) a.free(slot->answer, slot->answerLength);
  if (slot->gate != nullptr) {
    // The allocator deals only in raw memory, so destructors are run by hand before the bytes are
    // returned.
    slot->gate->~SessionCallbackGate();
    a.free(slot->gate, sizeof(SessionCallbackGate), alignof(SessionCallbackGate));
  }
  slot->~TaskSessionSlot();
  a.free(slot, sizeof(TaskSessionSlot), alignof(TaskSessionSlot));
}

}  // namespace app
