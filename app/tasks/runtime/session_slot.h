// Task Session slots: the record through which one task reaches its engine session, shared by
// the UI thread, the task's Run worker and the engine's callbacks.
//
// A slot says what its session is doing (state: 0 idle, 1 a Run prepared, 2 a Run in the
// engine, 3 the Run waits for a host answer, 6 a checkpoint export, 7 poisoned, 8 closing,
// 9 closed), counts the references that keep it open, and serialises every engine call made
// for the task. Every field but the gate and the file-changes-lost flag is read and written
// under the slot's lock, which is never held across an engine call; engine answers are recorded
// under it afterwards, guarded by the Run id so that a late answer changes nothing.
//
// closeSessionSlot ends a slot in a fixed order: it marks the gate closing, aborts what runs,
// waits for the operation to finish, for aborts in flight to be recorded, for every reference to
// be dropped and for every engine callback to leave the gate, and only then calls the engine's
// destroySession. It blocks its caller, so it is never called from the Run's own worker.
#pragma once

#include <atomic>
#include <cstdint>
#include <string_view>

#include "app/base/errors.h"
#include "app/stores/workbench.h"
#include "app/tasks/runtime/futex_sync.h"
#include "app/tasks/runtime/session_host.h"
#include "engine/core/duvadavaz_abi.h"

namespace app {

struct HostRequest;

// The gate every engine callback enters by: count is 1 for the slot plus one per callback in
// flight; the top bit is set once the slot closes, and then nothing enters.
struct SessionCallbackGate {
  TaskSessionSlot* slot = nullptr;
  std::atomic<std::uint64_t> count{1};
  std::atomic<std::uint32_t> lock{0};
  FutexCondition condition;
};
inline constexpr std::uint64_t kGateClosingBit = std::uint64_t{1} << 63;

// Why a Run ended early, and the first failure its callbacks met: {kind, reason}. Kind 0 an abort
// or close by reason (0 user cancel, 1 timeout, 2 session close, 3 shutdown), 1 permission
// required, 2 a host-request failure, 3 an event-pipeline failure, 4 a lost wake.
struct EndCause {
  std::uint8_t kind = 0;
  std::uint8_t reason = 0;
};

// The Run input parked in a slot by buildRunInputBlocks: one parts array and one data buffer.
struct PreparedRunInput {
  bool present = false;
  std::uint8_t kind = 0;  // 0 blocks, 1 text, 2 skill invocation
  bool hasImage = false;
  RunInputPartV1* parts = nullptr;
  std::uint64_t partCount = 0;
  char* data = nullptr;
  std::uint64_t dataSize = 0;
  std::uint64_t reservedBytes = 0;  // taken from the host's run-input budget
  // Kind 1: the text in `data`. Kind 2: the skill fields in `data`, and the encoded arguments.
  std::uint64_t textLength = 0;
  std::uint64_t skillIdLength = 0;
  std::uint64_t catalogLength = 0;
  char* arguments = nullptr;  // the arguments JSON, zero-filled before it is freed
  std::uint64_t argumentsLength = 0;
};

struct TaskSessionSlot {
  SessionHost* host = nullptr;
  Session* sessionHandle = nullptr;  // null once destroyed
  SessionCallbackGate* gate = nullptr;
  std::uint64_t serial = 0;     // never reused: the key run events carry
  std::uint64_t sessionId = 0;  // given by the host at creation
  std::uint64_t slotIndex = 0;

  // Owned texts given at creation.
  char* workspaceRoot = nullptr;
  std::uint64_t workspaceRootLength = 0;

  std::uint64_t lastRunId = 0;
  std::uint64_t runGeneration = 0;
  std::uint64_t currentRunId = 0;
  std::uint64_t currentRunGeneration = 0;
  PreparedRunInput prepared;
  char* diagnostic = nullptr;  // the current Run's diagnostic buffer
  std::uint64_t diagnosticCapacity = 0;
  std::uint64_t diagnosticLength = 0;
  bool diagnosticTruncated = false;

  std::uint64_t references = 0;
  std::uint64_t abortsInFlight = 0;
  std::uint64_t callbacksInFlight = 0;
  std::uint32_t runAbortStatus = 0;
  bool runAbortAnswered = false;
  std::uint16_t runAbortError = 0;
  bool runAbortDecoded = false;
  bool abortStatusUnexpected = false;

  FutexCondition condition;
  std::atomic<std::uint32_t> lock{0};

  EndCause endCause;
  bool endCauseSet = false;
  bool failureSealed = false;
  bool runDone = true;
  bool operationActive = false;
  bool poisoned = false;
  bool eventFailure = false;
  bool runFinishOwned = false;
  bool engineCallActive = false;
  bool callbacksOpen = false;
  bool abortRequested = false;
  bool waitingAbortNotify = false;
  bool wakePending = false;
  bool compactionDone = true;
  // The compaction's own job finishes it (set once the job runs it); and the close that met it
  // unfinished, with that close's reason (the first close only).
  bool compactionFinishOwned = false;
  bool compactionCancelled = false;
  bool compactionCauseSet = false;
  std::uint8_t compactionCause = 0;
  // The compaction the session runs (the last id given out), and the engine's answer to its abort.
  std::uint64_t compactionCounter = 0;
  std::uint64_t compactionId = 0;
  std::uint32_t compactAbortStatus = 0;
  bool compactAbortAnswered = false;
  bool compactAbortDecoded = false;
  std::uint16_t compactAbortError = 0;
  // The engine answered that abort with a status that leaves its word in doubt; the compaction's
  // job reads it and poisons the session (cleared by the next reservation).
  bool compactContractBroken = false;
  bool destroyAttempted = false;
  bool destroyFailed = false;
  bool replaceSession = false;
  bool broken = false;
  bool noAsk = false;  // the session may not ask the user (fixed at creation)
  bool permissionRequired = false;
  std::uint8_t state = 0;
  std::uint8_t protocol = 0;

  // The engine's session id, latched by the first callback of a Run (0 none, 1 latched, 2 refused).
  std::uint8_t identityLatch = 0;
  char latchedSessionId[64] = {};
  std::uint64_t latchedSessionIdLength = 0;

  // The pending host request.
  bool requestPending = false;
  bool requestAnswered = false;
  std::uint64_t requestSequence = 0;
  HostRequest* request = nullptr;
  char* requestDocument = nullptr;
  std::uint64_t requestDocumentLength = 0;
  char* answer = nullptr;
  std::uint64_t answerLength = 0;

  std::atomic<std::uint8_t> fileChangesLost{0};
};

// --- Lock and condition ---

void lockTaskSessionSlot(TaskSessionSlot& slot) noexcept;
void unlockTaskSessionSlot(TaskSessionSlot& slot) noexcept;
// Lock held: sleeps until a broadcast and holds the lock again.
void waitTaskSessionSlot(TaskSessionSlot& slot) noexcept;
// Lock held: wakes every waiter.
void notifyTaskSessionWaiters(TaskSessionSlot& slot) noexcept;

// --- References ---

// Kind 0: one more reference, or SessionClosing when the slot closes; kind 3 RuntimeShuttingDown;
// any other kind SessionClosing.
[[nodiscard]] std::expected<TaskSessionSlot*, Error> retainTaskSessionSlot(const TaskSessionAttachment& attachment) noexcept;
// One reference fewer; at zero every waiter wakes.
void releaseTaskSessionSlot(TaskSessionSlot& slot) noexcept;

// --- Small operations ---

// Calls the host's wake, retrying while it answers 2 (busy) every retry step for at most the
// retry budget: 0 woken, 1 a wake was already pending, 2 busy or failed.
std::uint8_t requestOwnerWake(SessionHost& host) noexcept;

struct DecodedAbiStatus {
  std::uint32_t status = 0;
  std::uint16_t error = 0;  // 0 for a known status, UnknownStatus otherwise
};
// 0 to 25, 27 and 28 decode to themselves; 26 and everything above 28 to UnknownStatus.
[[nodiscard]] DecodedAbiStatus abiStatusToError(std::uint32_t status) noexcept;

// Asks the engine to abort the Run (reason 2 for a timeout, else 1), then records the answer if
// the Run is still the slot's, and counts the abort out of abortsInFlight in every case.
void requestRunAbort(TaskSessionSlot& slot, std::uint64_t runId, EndCause cause) noexcept;
// Asks the engine to abort the session's compaction and records the answer while that
// compaction is still the slot's: an answer other than 0, 1, 5, 6 or 17 (ok, invalid argument,
// too late, invalid state, stale operation) poisons the slot and marks the compaction's contract
// broken for its job. One abort in flight is counted down, and the waiters are woken.
void abortSlotCompaction(TaskSessionSlot& slot, std::uint64_t compactionId) noexcept;

// Lock held: poisoned, state 7 (a closing or closed slot keeps 8 or 9), every waiter woken.
void poisonSessionSlot(TaskSessionSlot& slot) noexcept;
// Lock held: refuses every further callback of the Run and breaks it (state 7 while it runs).
void markTaskSessionRunBroken(TaskSessionSlot& slot) noexcept;
// Lock held: records the first failure of the Run, unless one is recorded or the record is sealed.
void recordSessionFailureLocked(TaskSessionSlot& slot, EndCause code) noexcept;
void recordSessionFailure(TaskSessionSlot& slot, EndCause code) noexcept;
// State 7 (unless closing or closed) with the replace-session flag: the task's session is to be
// replaced.
void retireTaskSession(TaskSessionSlot& slot) noexcept;

// Lock held: frees the parked input (giving its bytes back to the run-input budget) and the
// diagnostic, marks the Run done, state 0 unless 7 or 8, wakes the waiters.
void clearPreparedRun(TaskSessionSlot& slot) noexcept;
// Frees a parked input's buffers (no lock needed: the input is the caller's).
void freePreparedInput(SessionHost& host, PreparedRunInput& input) noexcept;

// --- Close and release ---

// 0, or SessionDestroyFailed (statuses 1, 2, 3, 6, 7, 10, 16 leave the slot retryable; any other
// also poisons it). `reason` is the close reason recorded in the Run's end cause.
[[nodiscard]] std::uint16_t closeSessionSlot(TaskSessionSlot& slot, std::uint8_t reason) noexcept;
// The host's drain of one slot.
[[nodiscard]] inline std::uint16_t drainTaskSessionSlot(TaskSessionSlot& slot, std::uint8_t mode) noexcept {
  return closeSessionSlot(slot, mode);
}

struct SlotReleaseResult {
  std::uint16_t error = 0;
  std::uint8_t health = 0;  // 2 closing or closed, 1 poisoned, 0 otherwise
  bool failed = false;
};
// Closes with reason 2; on success the attachment becomes kind 1.
[[nodiscard]] SlotReleaseResult closeSlotForRelease(TaskSessionAttachment& attachment) noexcept;
// Takes a closed slot out of the host and frees it: 0, RuntimeShuttingDown, UnknownSession or
// SessionNotClosed. On 0 the attachment becomes kind 2.
[[nodiscard]] std::uint16_t releaseClosedSessionSlot(TaskSessionAttachment& attachment) noexcept;
// Closes and releases a task's attachment, as a task removal does; fatal when either fails.
void releaseTaskSessionAttachment(TaskSessionAttachment& attachment) noexcept;

// Frees the gate, the texts and buffers of a slot, and the record.
void freeSessionSlotRecord(SessionHost& host, TaskSessionSlot* slot) noexcept;

// Stops the process with the text (cut to 4,096 bytes, then "(msg truncated)").
[[noreturn]] void failTaskRuntime(std::string_view message) noexcept;

}  // namespace app
