// Divisions: the error and outcome tables; the checkpoint source; the engine side of a restore
// (restoreAndJudgeSession and the session host's index); the job on the worker; the job's
// queueing on the UI thread.
#include "app/tasks/runtime/session_restore.h"

#include <array>

#include "app/tasks/runtime/agent_settings.h"

#include <cstring>
#include <limits>
#include <mutex>
#include <new>

#include "app/mcp/mcp_authority.h"
#include "app/mcp/mcp_registry_state.h"
#include "app/mcp/mcp_runtime.h"
#include "app/models/models_coordinator.h"
#include "app/models/provider_endpoint.h"
#include "app/stores/checkpoint_store.h"
#include "app/stores/job_queue.h"
#include "app/stores/run_completion.h"
#include "app/tasks/documents/restore.h"
#include "app/tasks/documents/session_description.h"
#include "app/tasks/runtime/checkpoint_coverage.h"
#include "app/tasks/runtime/run_prepare.h"
#include "app/tasks/runtime/session_callbacks.h"
#include "app/tasks/runtime/session_release.h"
#include "app/tasks/runtime/setup_checks.h"
#include "app/tasks/runtime/task_admission.h"
#include "app/tasks/runtime/task_session.h"
#include "app/tasks/runtime/task_state_step.h"
#include "platform/json/utf8.h"

namespace app {

// --- Tables ---

std::uint8_t restoreStatusOutcome(std::uint32_t status, std::uint8_t sourceState) noexcept {
  switch (status) {
    // The statuses 1, 2, 3, 6, 7 and 10 land on outcomes 0 to 5, the same numbers
    // describeStatusCode gives them, so a failed restore and a failed description end as the same
    // outcome. Keep the two tables in step.
    case 1: return 0;
    case 2: return 1;
    case 3: return 3;
    case 6: return 5;
    case 7: return 4;
    case 10: return 2;
    case 19: return 6;
    case 20: return 7;
    case 21: return 8;
    // The one status that needs the source to explain it. checkpointSourceRead leaves 1 in its
    // state after a cancel and 2 after a failed read, so status 22 with state 2 becomes outcome 12
    // and then RestoreIoFailed. With another state the engine gave up without a reason from the
    // source, which counts as a broken contract, 14.
    case 22: return sourceState == 1 ? 11 : sourceState == 2 ? 12 : 14;
    case 23: return 9;
    case 24: return 10;
    default: return 14;
  }
}

// Turns the failure codes of describeSessionForRestore into restore outcomes. Codes 0 to 5 are
// already outcomes and pass through; out of memory (8) becomes 13, which restoreOutcomeError
// reports as RestoreFailed; a bad reply, an unknown status or a bad document becomes 14. The mask
// keeps the low four bits, so a larger value wraps into 0 to 15.
std::uint8_t describeFailureOutcome(std::uint8_t code) noexcept {
  code &= 15;
  if (code <= 5) return code;
  if (code == 8) return 13;
  if (code == 6 || code == 7 || code == 9) return 14;
  return 0;
}

Error restoreOutcomeError(std::uint8_t outcome) noexcept {
  switch (outcome & 15) {
    case 0: return Error::RestoreInvalid;
    case 3: return Error::RestoreBusy;
    case 6: return Error::CheckpointCorrupt;
    case 7: return Error::CheckpointUnsupported;
    case 8: return Error::CheckpointIncompatible;
    case 9: return Error::LogicalSessionConflict;
    case 10: return Error::McpNotRefreshed;
    case 11: return Error::RestoreCancelled;
    case 12: return Error::RestoreIoFailed;
    case 14: return Error::RestoreContractFailed;
    default: return Error::RestoreFailed;  // 1, 2, 4, 5, 13
  }
}

// Gives the job's failure code for an error number and yields 4 to 8 only. The codes 0 to 3
// (verifying the file, or a cancel) and 12 (a slot that could not be taken down) are set directly
// by the callers of failJob. The cases are raw error numbers, so renumbering Error changes what
// they match.
std::uint8_t restoreErrorCode(std::uint16_t error) noexcept {
  switch (error) {
    case 93:
    case 94:
    case 95:
    case 99: return 5;
    case 96: return 4;
    case 103: return 6;
    case 104: return 7;
    default: return 8;
  }
}

// --- The checkpoint source ---

CheckpointRead readVerifiedCheckpoint(VerifiedCheckpoint* file, std::uint8_t* buffer, std::uint64_t capacity) noexcept {
  // The kind in the result is 0 for bytes read, 1 for the end, 2 for a cancel, 3 for a failed read
  // or an impossible position or capacity, and 4 for a file that was not opened.
  // checkpointSourceRead switches on these numbers.
  if (file == nullptr || file->fd < 0 || file->io.operations == nullptr) return {0, 4};
  // Tested before the end of the file, so a cancel that arrives after the last byte still stops
  // the restore and is not reported as a normal end.
  if (file->cancel != nullptr && (file->cancel->load(std::memory_order_acquire) & 1) != 0) return {0, 2};
  if (file->position == file->size) return {0, 1};
  if (capacity == 0 || file->position > file->size) return {0, 3};
  // The piece is the smallest of what is left, the caller's room and kCheckpointReadPiece. With
  // size 100, position 90 and capacity 64, n is 10. Because one call reads at most one piece, the
  // cancel flag is looked at again between pieces.
  std::uint64_t n = file->size - file->position;
  if (n > capacity) n = capacity;
  if (n > kCheckpointReadPiece) n = kCheckpointReadPiece;
  if (readAllAt(file->io, file->fd, buffer, static_cast<std::size_t>(n), file->position) != PlatformError::Success) {
    return {0, 3};
  }
  // Moves only after the whole piece was read, so a failed read leaves the position where it was.
  file->position += n;
  return {n, 0};
}

// The read callback the engine pulls the checkpoint through. It returns 0 for bytes or a normal
// end, 1 when a cancel or a failed read stops the stream, and 2 when the rules of the exchange
// were broken. The reason stays in source->state (1 cancel, 2 failed read, 3 broken rules), which
// restoreAndJudgeSession reads once the engine has returned.
int checkpointSourceRead(void* context, std::uint8_t* buffer, std::uint64_t capacity, std::uint64_t* count) {
  auto* source = static_cast<CheckpointSource*>(context);
  if (source == nullptr) return 2;
  if (count == nullptr) {
    source->state = 3;
    return 2;
  }
  *count = 0;
  // A call after the end or after an earlier failure is itself a breach and sets state 3,
  // replacing the state that was there. A capacity above the budget is refused too; limits with
  // chunkBytes no larger than totalBytes leave room for reads of a full chunk.
  if (source->state != 0 || source->end || source->calls == std::numeric_limits<std::uint64_t>::max() ||
      capacity == 0 || buffer == nullptr || capacity > source->budget) {
    source->state = 3;
    return 2;
  }
  ++source->calls;
  const CheckpointRead read = readVerifiedCheckpoint(source->file, buffer, capacity);
  switch (read.kind) {
    case 0:
      // The count is compared with the budget before it is subtracted from it, so the subtraction
      // cannot wrap. With a budget of 100 and 60 already delivered, a piece of 50 is refused
      // because 60 is more than 100 - 50.
      if (read.count == 0 || read.count > capacity || read.count > source->budget ||
          source->delivered > source->budget - read.count) {
        source->state = 3;
        return 2;
      }
      source->delivered += read.count;
      *count = read.count;
      return 0;
    // The end is told to the engine as success with a count of 0, which was stored before the
    // read. State stays 0, so a normal end does not count as a failure later.
    case 1: source->end = true; return 0;
    case 2: source->state = 1; return 1;
    case 3: source->state = 2; return 1;
    default: source->state = 3; return 2;
  }
}

namespace {

// --- Engine side ---

void freeEngineBuffer(const DuvadAvazAbi* abi, AbiBuffer& buffer) noexcept {
  // A buffer that is wholly empty is not handed to the engine. The reset makes a second call on
  // the same variable do nothing.
  if (buffer.bytes != nullptr || buffer.length != 0) abi->freeAbiBuffer(&buffer);
  buffer = AbiBuffer{};
}

// False means the engine still holds the session. The caller must then keep the handle and pass it
// on, or nothing could destroy it later; restoreFromFile does so through installPoisonedSession.
bool destroyEngineSession(const DuvadAvazAbi* abi, Session* session) noexcept {
  if (session == nullptr) return true;
  AbiBuffer error{};
  const AbiStatus status = abi->session->destroySession(session, &error);
  freeEngineBuffer(abi, error);
  return status == 0;
}

// 0, RestoreFailed or RestoreContractFailed.
std::uint16_t applyPromptProfile(const DuvadAvazAbi* abi, Session* session) noexcept {
  AbiBuffer error{};
  const AbiStatus status = abi->settings->setPromptProfile(session, &taskSessionPromptProfile(), &error);
  // A length without bytes is a malformed reply. It is not given back to the engine to free, and
  // it fails the call even when the status says success.
  const bool broken = error.bytes == nullptr && error.length != 0;
  if (!broken) freeEngineBuffer(abi, error);
  if (broken) return errorNumber(Error::RestoreContractFailed);
  if (status == 0) return 0;
  // The listed statuses count as an ordinary refusal of the profile; a status outside the list is
  // treated as a break of the contract with the engine.
  switch (status) {
    case 1:
    case 2:
    case 3:
    case 6:
    case 7:
    case 10:
    case 18: return errorNumber(Error::RestoreFailed);
    default: return errorNumber(Error::RestoreContractFailed);
  }
}

// The sizes must nest: text within transcript, transcript within the total, and the total at most
// 1 GiB, with a chunk of at most 1 MiB that also fits the total. A total of 1024 with a transcript
// limit of 2048 is refused. It runs in restoreFromFile before anything is allocated and again just
// before the engine is called.
bool restoreLimitsValid(const CheckpointExportLimits& l) noexcept {
  return l.totalBytes >= 1 && l.totalBytes <= (1ull << 30) && l.transcriptBytes != 0 && l.textBytes != 0 &&
         l.maxItems != 0 && l.maxBlocks != 0 && l.chunkBytes != 0 && l.chunkBytes <= (1ull << 20) &&
         l.chunkBytes <= l.totalBytes && l.transcriptBytes <= l.totalBytes && l.textBytes <= l.transcriptBytes;
}

struct ExpectedIdentity {
  std::string_view sessionId;
  std::uint64_t generation = 0;
  std::string_view model;
};

// What restoreAndJudgeSession found. A failed verdict can still carry a session: one the engine
// would not destroy, which the caller then owns. So `failed` decides the result and `session`
// decides the cleanup, and both have to be looked at.
struct RestoreVerdict {
  Session* session = nullptr;
  // How far the restore got before it failed: 0 the engine call, 1 the report, 2 the description,
  // 3 a session that could not be destroyed.
  std::uint8_t detail = 0;
  std::uint8_t outcome = 0;
  bool failed = true;
  RestoredSessionValues values;
};

RestoreVerdict refusedVerdict(std::uint8_t outcome, std::uint8_t detail = 0) noexcept {
  RestoreVerdict v;
  v.outcome = outcome;
  v.detail = detail;
  return v;
}

// Destroys the session the engine returned; one that will not go stays in the verdict.
RestoreVerdict discardRestored(const DuvadAvazAbi* abi, Session* session, std::uint8_t outcome,
                               std::uint8_t detail) noexcept {
  RestoreVerdict v = refusedVerdict(outcome, detail);
  // A session left alive outranks the failure that led here: whatever outcome the caller passed is
  // replaced by 14, so the job reports the broken contract.
  if (!destroyEngineSession(abi, session)) {
    v.session = session;
    v.detail = 3;
    v.outcome = 14;
  }
  return v;
}

// The restored session described: a failure code (0..5 by status, 6 a bad reply or another
// status, 7 an unknown status, 8 out of memory, 9 a bad document) or the description.
struct RestoreDescription {
  std::uint8_t failure = 0;
  bool ok = false;
  std::string_view sessionId;
  bool registered = false;
  std::uint8_t lifecycle = 0;
  std::uint8_t origin = 0;
  std::uint64_t checkpointGeneration = 0;
  std::uint64_t policyGeneration = 0;
  std::uint64_t catalogGeneration = 0;
  RestoreSummary restore;
};

std::uint8_t describeStatusCode(AbiStatus status) noexcept {
  switch (status) {
    case 1: return 0;
    case 2: return 1;
    case 10: return 2;
    case 3: return 3;
    case 7: return 4;
    case 6: return 5;
    default: return abiStatusToError(status).error != 0 ? 7 : 6;
  }
}

// Describes the session and lets `use` judge the description. It returns 255 when `use` accepted
// it, 254 when `use` turned it down, and otherwise a failure code from 0 to 9 for
// describeFailureOutcome. The two high values stay clear of the failure codes.
template <typename Use>
std::uint8_t describeSessionForRestore(const DuvadAvazAbi* abi, const StateAllocator& allocator, Session* session,
                                       Use&& use) noexcept {
  AbiBuffer json{};
  AbiBuffer error{};
  const AbiStatus status = abi->settings->describeSession(session, &json, &error);
  freeEngineBuffer(abi, error);
  if (json.bytes == nullptr && json.length != 0) return 6;
  if (status != 0) {
    freeEngineBuffer(abi, json);
    return describeStatusCode(status);
  }
  auto description =
      readSessionDescription(allocator, std::string_view(reinterpret_cast<const char*>(json.bytes), json.length));
  // The JSON is parsed by now and goes back to the engine on both the good and the bad path,
  // before the result is looked at.
  freeEngineBuffer(abi, json);
  if (!description) return description.error() == Error::OutOfMemory ? 8 : 9;
  return use(*description) ? 255 : 254;
}

// Has the engine rebuild the session and accepts it only when three things agree: the status, the
// engine's report and a separate description of the live session. After the engine call, a failure
// on the way passes through discardRestored when there may be a session to destroy. The key and
// texts in hostConfig must stay alive until the call returns.
RestoreVerdict restoreAndJudgeSession(SessionHost& host, const SessionHostConfig& hostConfig,
                                      const SessionCallbacks& callbacks, const CheckpointExportLimits& limits,
                                      CheckpointSource& source, const ExpectedIdentity& expected) noexcept {
  const DuvadAvazAbi* abi = host.abi;
  if (!restoreLimitsValid(limits) || expected.model.empty() || expected.model.size() > 256 ||
      !platform::json::isValidUtf8(expected.model) || expected.sessionId.empty() || expected.generation == 0) {
    return refusedVerdict(14);
  }
  CheckpointLimitsV1 engineLimits = engineCheckpointLimits(limits);
  CheckpointSourceV1 engineSource{};
  engineSource.struct_size = sizeof(CheckpointSourceV1);
  engineSource.user_data = &source;
  engineSource.read = &checkpointSourceRead;
  RestoreConfigV1 config{};
  config.struct_size = sizeof(RestoreConfigV1);
  config.host = &hostConfig;
  config.source = &engineSource;
  config.limits = &engineLimits;
  Session* session = nullptr;
  AbiBuffer report{};
  AbiBuffer error{};
  const AbiStatus status = abi->settings->restoreSession(host.runtime, &config, &callbacks, &session, &report, &error);
  const bool errorBroken = error.bytes == nullptr && error.length != 0;
  if (!errorBroken) freeEngineBuffer(abi, error);
  if (errorBroken) {
    freeEngineBuffer(abi, report);
    return discardRestored(abi, session, 14, 0);
  }
  if (status != 0) {
    const bool reported = report.bytes != nullptr || report.length != 0;
    freeEngineBuffer(abi, report);
    const bool hadSession = session != nullptr;
    RestoreVerdict v = discardRestored(abi, session, 14, 0);
    // The engine's own status is believed only when it left neither a session nor a report behind
    // and the source had no trouble, or when status 22 points at the source. Status 20 with source
    // state 0 gives outcome 7, CheckpointUnsupported; the same status with source state 2 stays
    // 14.
    if (v.session == nullptr && !hadSession && !reported && (status == 22 || source.state == 0)) {
      v.outcome = restoreStatusOutcome(status, source.state);
    }
    return v;
  }
  if (session == nullptr) {
    freeEngineBuffer(abi, report);
    return refusedVerdict(14);
  }
  // Success is not accepted when the source refused or failed a read, since the engine then cannot
  // have received the file in the proper way. A success without a report is refused as well,
  // because there would be nothing to compare the session with.
  if (source.state != 0 || report.bytes == nullptr || report.length == 0) {
    freeEngineBuffer(abi, report);
    return discardRestored(abi, session, 14, 1);
  }
  auto read = readRestoreReport(host.allocator,
                                std::string_view(reinterpret_cast<const char*>(report.bytes), report.length));
  freeEngineBuffer(abi, report);
  if (!read) return discardRestored(abi, session, read.error() == Error::OutOfMemory ? 13 : 14, 1);
  const RestoreReport& r = *read;
  // The report must name the session and generation the task's record holds. Otherwise the task
  // would be joined to the conversation of another checkpoint.
  if (r.sessionId.view() != expected.sessionId || r.checkpointGeneration != expected.generation) {
    return discardRestored(abi, session, 14, 1);
  }
  // The live session is asked as well, so the report is not taken at its word: both must give the
  // same health, generations and counts of invalidated rules and bindings, and the session must be
  // registered. One field that differs discards the session.
  const std::uint8_t described = describeSessionForRestore(abi, host.allocator, session, [&](const SessionDescription& d) {
    return d.sessionId.view() == expected.sessionId && d.registered && d.lifecycle == 0 && d.origin == 1 &&
           d.restore.health == r.health && d.policyGeneration == r.policyGeneration &&
           d.catalogGeneration == r.catalogGeneration && d.restore.invalidatedSkillAuthority == r.skillInvalidated &&
           d.restore.invalidatedPermissionRules == r.permissionInvalidatedRules &&
           d.restore.invalidatedMcpBindings == r.mcpInvalidatedBindings;
  });
  if (described == 254) return discardRestored(abi, session, 14, 2);
  if (described != 255) return discardRestored(abi, session, describeFailureOutcome(described), 2);
  RestoreVerdict v;
  v.failed = false;
  v.session = session;
  v.values.generation = expected.generation;
  v.values.policyGeneration = r.policyGeneration;
  v.values.catalogGeneration = r.catalogGeneration;
  v.values.skillInvalidated = r.skillInvalidated;
  v.values.permissionRestored = r.permissionRestoredRules;
  v.values.permissionInvalidated = r.permissionInvalidatedRules;
  v.values.mcpInvalidated = r.mcpInvalidatedBindings;
  v.values.health = r.health;
  return v;
}

// A session index of the host held for the restore, counted as engine work in flight so that a
// drain waits for it.
struct ReservedIndex {
  // Errors come back with index 0, which is also a real index, so `error` must be tested before
  // the index is used.
  std::uint64_t index = 0;
  std::uint16_t error = 0;
};

// Claims a free index and numbers the slot, all under the host's lock. The checks come first and
// the host is changed only after the last of them, so a refusal leaves nothing to undo. A
// successful call must be matched by one endReservation, directly or through releaseSessionIndex
// or installPoisonedSession.
ReservedIndex reserveSessionIndex(SessionHost& host, TaskSessionSlot& slot, const SessionRequest& request) noexcept {
  FutexGuard guard(host.io, host.lock);
  if (host.closing.load(std::memory_order_acquire) != 0 || host.runtime == nullptr) {
    return {0, errorNumber(Error::RuntimeShuttingDown)};
  }
  if (host.mcpRuntime != nullptr) {
    // The MCP runtime's lock is taken while the host's lock is held. Code that needs both must
    // take them in this order, or two threads could wait for each other.
    std::lock_guard mcpGuard(host.mcpRuntime->lock);
    if (host.mcpRuntime->operationBusy) return {0, errorNumber(Error::McpRefreshInProgress)};
  }
  // The selection the job copied when it was queued goes to the engine only as a new session's
  // would: the catalog may have been replaced, or the MCP Runtime with it, since.
  if (auto fits = checkMcpSelectionFits(host, request); !fits) return {0, errorNumber(fits.error())};
  std::uint64_t index = host.slotCount;
  for (std::uint64_t i = 0; i < host.slotCount; ++i) {
    // Both tables must be free: a reserved index has no slot yet, so looking at the slots alone
    // would give the same index to two restores.
    if (host.slots[i] == nullptr && host.reserved[i] == 0) {
      index = i;
      break;
    }
  }
  if (index == host.slotCount) return {0, errorNumber(Error::SessionCapacity)};
  // Tested before the increment below, which at the largest value would wrap to 0 and start
  // handing out ids already used.
  if (host.nextSessionId == std::numeric_limits<std::uint64_t>::max()) return {0, errorNumber(Error::SessionIdExhausted)};
  host.reserved[index] = 1;
  ++host.inFlight[2];
  slot.sessionId = ++host.nextSessionId;
  slot.serial = ++host.nextSlotSerial;
  slot.slotIndex = index;
  return {index, 0};
}

// The reservation ends: with `install` the slot takes the index (a poisoned one owns its
// session, for the release machinery to destroy), else the index is free again and the slot
// record freed.
void endReservation(SessionHost& host, std::uint64_t index, TaskSessionSlot* slot, bool install) noexcept {
  // Installing the slot and lowering the in-flight count happen under one hold of the lock. A
  // drain therefore sees either the work still in flight or the finished slot, with no moment in
  // between where the session is in neither place.
  FutexGuard guard(host.io, host.lock);
  host.reserved[index] = 0;
  if (install) {
    host.slots[index] = slot;
  }
  --host.inFlight[2];
  notifyAllWaiters(host.io, host.drainCondition);
  guard.unlock();
  if (!install) freeSessionSlotRecord(host, slot);
}

// The reserved index given back unused; the slot record is freed.
void releaseSessionIndex(SessionHost& host, std::uint64_t index, TaskSessionSlot* slot) noexcept {
  endReservation(host, index, slot, false);
}

// The slot is marked before it enters the host's table, so it does not appear there as usable.
// State 7 makes retainSlot refuse it.
void installPoisonedSession(SessionHost& host, std::uint64_t index, TaskSessionSlot* slot, Session* session) noexcept {
  lockTaskSessionSlot(*slot);
  slot->sessionHandle = session;
  slot->state = 7;
  slot->poisoned = true;
  unlockTaskSessionSlot(*slot);
  endReservation(host, index, slot, true);
}

// Close, then take the closed slot out of the host: true when both worked.
bool closeAndDiscardSession(TaskSessionSlot* slot) noexcept {
  TaskSessionAttachment attachment{slot->host, slot, slot->sessionId, 0, 1};
  // When the close fails, the slot is left in the host and the caller reports it, in settleSlot as
  // code 12.
  if (closeSlotForRelease(attachment).failed) return false;
  return releaseClosedSessionSlot(attachment) == 0;
}

// Takes a reference only while the slot is open. The test and the count share one hold of the
// slot's lock, so the state cannot change between them. The reference is given back by
// releaseTaskSessionSlot, or stays with the job's result when settleSlot succeeds.
bool retainSlot(TaskSessionSlot& slot) noexcept {
  lockTaskSessionSlot(slot);
  const bool open = slot.state < 7 && slot.sessionHandle != nullptr;
  if (open) ++slot.references;
  unlockTaskSessionSlot(slot);
  return open;
}

// --- The job ---

std::string_view textOf(const char* text, std::uint64_t length) noexcept {
  return text == nullptr ? std::string_view() : std::string_view(text, static_cast<std::size_t>(length));
}

void finishJob(RestoreJob& job, std::uint8_t latch) noexcept {
  // Copied out first because the latch store is the last touch of the job: whoever sees the end
  // value may release it at once. Reading the callback from the job after the store could read
  // freed memory.
  void* context = job.completionContext;
  void (*completion)(void*) noexcept = job.completion;
  job.latch.store(latch, std::memory_order_release);
  if (completion != nullptr) completion(context);
}

// Tag 1 means failed, while settleSlot sets tag 2 with a slot. The codes are 0 cancelled, 1 file
// missing, 2 file does not match, 3 another verification error, 4 to 8 from restoreErrorCode, and
// 12 a session that could not be taken down. A later call replaces an earlier code.
void failJob(RestoreJob& job, std::uint8_t code) noexcept {
  job.tag = 1;
  job.code = code;
}

// The request holds views into the job's copies, so it must not outlive them. The model is passed
// in because it differs by path: a fresh session starts with the task's model, a restored one with
// the model in its checkpoint.
SessionRequest sessionRequestOf(const RestoreJob& job, std::string_view model) noexcept {
  SessionRequest r;
  r.providerId = textOf(job.providerId, job.providerIdLength);
  r.baseUrl = textOf(job.baseUrl, job.baseUrlLength);
  r.credential = textOf(job.credential, job.credentialLength);
  r.protocol = job.executionProtocol;
  r.modelId = model;
  r.workspaceRoot = textOf(job.workspaceRoot, job.workspaceRootLength);
  r.stateDirectory = textOf(job.secondDirectory, job.secondDirectoryLength);
  r.approvalMode = job.approvalMode;
  r.noAsk = job.noAsk != 0;
  r.imageInput = job.imageInput;
  r.mcpSelection = job.mcpSelection != nullptr ? &job.mcpRecords.selection : nullptr;
  if (job.mcpSelection != nullptr) {
    r.mcpRuntimeIdentity = job.mcpSelection->runtimeIdentity;
    r.mcpCatalogGeneration = job.mcpSelection->catalogGeneration;
  }
  return r;
}

// Restores the session from the verified file; the installed slot, or a code in the job.
TaskSessionSlot* restoreFromFile(RestoreJob& job, VerifiedCheckpoint& file) noexcept {
  SessionHost& host = *job.host;
  const CheckpointRecord& c = job.checkpoint;
  const std::string_view root = textOf(job.workspaceRoot, job.workspaceRootLength);
  // The first failing check is kept in `e` and the later ones are skipped, so the job reports the
  // earliest problem. Nothing is allocated or reserved until the checks have passed.
  std::uint16_t e = 0;
  if (!isCleanAbsolutePath(root)) e = errorNumber(Error::InvalidWorkspace);
  if (e == 0 && !restoreLimitsValid(job.limits)) e = errorNumber(Error::InvalidLimits);
  const std::string_view model = textOf(job.modelName, job.modelNameLength);
  if (e == 0 && resolveProviderEndpoint({textOf(job.providerId, job.providerIdLength), textOf(job.baseUrl, job.baseUrlLength),
                                         model, job.credentialLength},
                                        true) != 0) {
    e = errorNumber(Error::CoreCallFailed);
  }
  // A checkpoint may not be ahead of the task. If it says its last Run was 9 while the highest Run
  // the task holds is 7, it does not belong to this history and is refused as RestoreInvalid.
  if (e == 0 && (c.sessionIdLength == 0 || c.sessionIdLength > 64 || c.generation == 0 || c.lastRunId > job.maxRunId ||
                 c.lastCompactId > job.maxCompactId)) {
    e = errorNumber(Error::RestoreInvalid);
  }
  if (e == 0 && job.secondDirectory != nullptr) e = checkDirectoryPath(host.io, host.allocator, textOf(job.secondDirectory, job.secondDirectoryLength));
  TaskSessionSlot* slot = nullptr;
  char* key = nullptr;
  if (e == 0) {
    slot = allocateTaskSessionSlot(host);
    if (slot != nullptr) {
      slot->workspaceRoot = static_cast<char*>(host.allocator.allocate(root.size() + 1));
      key = static_cast<char*>(host.allocator.allocate(job.credentialLength));
    }
    // One test covers each mix of failed allocations. The key has not been filled yet, so here it
    // is freed without being wiped.
    if (slot == nullptr || slot->workspaceRoot == nullptr || key == nullptr) {
      if (key != nullptr) host.allocator.free(key, job.credentialLength);
      if (slot != nullptr) freeSessionSlotRecord(host, slot);
      failJob(job, 8);
      return nullptr;
    }
    std::memcpy(slot->workspaceRoot, root.data(), root.size());
    slot->workspaceRoot[root.size()] = '\0';
    slot->workspaceRootLength = root.size();
    slot->protocol = static_cast<std::uint8_t>(job.executionProtocol);
    slot->noAsk = job.noAsk != 0;
    std::memcpy(key, job.credential, job.credentialLength);
  }
  // Wipes the copy of the credential before freeing it. The size must be the one allocated,
  // job.credentialLength. Setting the pointer to null makes a second call harmless.
  auto dropKey = [&] {
    if (key == nullptr) return;
    std::memset(key, 0, job.credentialLength);
    host.allocator.free(key, job.credentialLength);
    key = nullptr;
  };
  const SessionRequest request = sessionRequestOf(job, textOf(c.modelName, c.modelNameLength));
  ReservedIndex reserved;
  if (e == 0) {
    reserved = reserveSessionIndex(host, *slot, request);
    e = reserved.error;
  }
  // No index is held on this path, so the slot record is freed directly. Once the reservation
  // succeeded, releaseSessionIndex must be used in its place, because it frees the record and also
  // ends the work counted as in flight.
  if (e != 0) {
    dropKey();
    if (slot != nullptr) freeSessionSlotRecord(host, slot);
    failJob(job, restoreErrorCode(e));
    return nullptr;
  }

  AbiText tools[std::size(kBuiltinToolNames)];
  for (std::size_t i = 0; i < std::size(kBuiltinToolNames); ++i) {
    tools[i] = AbiText{reinterpret_cast<const std::uint8_t*>(kBuiltinToolNames[i].data()), kBuiltinToolNames[i].size()};
  }
  SessionHostConfig hostConfig{};
  fillTaskSessionHostConfig(hostConfig, request,
                            AbiText{reinterpret_cast<const std::uint8_t*>(key), job.credentialLength}, tools,
                            std::size(tools));
  // The restored Session gets the settings files as they are now, as a new one would.
  const std::unique_ptr<LoadedAgentSettings> settings = loadAgentSettingsForSession(request.workspaceRoot, host.userHome);
  if (settings == nullptr) {
    dropKey();
    releaseSessionIndex(host, reserved.index, slot);
    failJob(job, restoreErrorCode(errorNumber(Error::OutOfMemory)));
    return nullptr;
  }
  applyAgentSettings(hostConfig, settings.get());
  const SessionCallbacks callbacks = sessionCallbacksFor(*slot);
  CheckpointSource source;
  source.file = &file;
  // The whole stream is held to the same total the engine was given as its limit, so the engine
  // cannot draw more than that through the callback.
  source.budget = job.limits.totalBytes;
  // Remembered so that a runtime replaced during the long engine call is noticed afterwards. The
  // session belongs to the runtime it was restored in and must not be installed beside another.
  const Runtime* runtimeBefore = host.runtime;
  const RestoreVerdict verdict =
      restoreAndJudgeSession(host, hostConfig, callbacks, job.limits, source,
                             {textOf(c.sessionId, c.sessionIdLength), c.generation, textOf(c.modelName, c.modelNameLength)});
  // The engine call is over, so the key is wiped here, before the verdict is looked at; the paths
  // below need no cleanup of it.
  dropKey();
  if (verdict.session != nullptr) job.createdSession = 1;
  if (verdict.failed) {
    if (verdict.session != nullptr) {
      // The session outlived the failed restore. The slot takes it over so that the host can still
      // destroy it; freeing the slot would lose the only handle.
      installPoisonedSession(host, reserved.index, slot, verdict.session);
    } else {
      releaseSessionIndex(host, reserved.index, slot);
    }
    failJob(job, restoreErrorCode(errorNumber(restoreOutcomeError(verdict.outcome))));
    return nullptr;
  }
  // Applied before the slot is visible in the host, so no one can use the session without its
  // prompt profile.
  const std::uint16_t profile = applyPromptProfile(host.abi, verdict.session);
  lockFutexWord(host.io, host.lock);
  const bool hostGone = host.closing.load(std::memory_order_acquire) != 0 || host.runtime != runtimeBefore;
  unlockFutexWord(host.io, host.lock);
  if (profile != 0 || hostGone) {
    // If the session goes, the job reports why it was dropped. If it does not, the slot keeps it
    // as poisoned and the job reports a broken contract, whatever the first reason was.
    if (!destroyEngineSession(host.abi, verdict.session)) {
      installPoisonedSession(host, reserved.index, slot, verdict.session);
      failJob(job, restoreErrorCode(errorNumber(Error::RestoreContractFailed)));
    } else {
      releaseSessionIndex(host, reserved.index, slot);
      failJob(job, restoreErrorCode(profile != 0 ? profile : errorNumber(Error::RuntimeShuttingDown)));
    }
    return nullptr;
  }
  lockTaskSessionSlot(*slot);
  // The handle is set before the index is filled, so code that finds the slot through the host
  // also finds its session.
  slot->sessionHandle = verdict.session;
  unlockTaskSessionSlot(*slot);
  endReservation(host, reserved.index, slot, true);
  job.values = verdict.values;
  return slot;
}

// Verifies the job's file: the open file, or a code in the job.
bool verifyJobFile(RestoreJob& job, VerifiedCheckpoint& file) noexcept {
  CheckpointIdentity identity;
  identity.taskId = job.checkpoint.taskId;
  identity.generation = job.checkpoint.generation;
  identity.byteSize = job.checkpoint.byteSize;
  std::memcpy(identity.digest.data(), job.checkpoint.digest, 32);
  auto verified = verifyCheckpointBlob(job.io, job.checkpointRoot, identity, &job.cancel);
  if (!verified) {
    const Error e = verified.error();
    // Keeps the verification results apart: 2 the content does not match the record, 1 the file is
    // missing, 0 the job was cancelled, 3 for the rest.
    failJob(job, e == Error::BlobMismatch ? 2 : e == Error::BlobMissing ? 1 : e == Error::Cancelled ? 0 : 3);
    return false;
  }
  file.io = job.io;
  // The restore reads through the descriptor that was verified and does not open the file again by
  // name, so a file put in its place meanwhile is not the one read.
  file.fd = *verified;
  file.size = job.checkpoint.byteSize;
  file.position = 0;
  file.cancel = &job.cancel;
  return true;
}

// Marks the descriptor closed, so a second call does nothing and readVerifiedCheckpoint refuses
// the file from then on.
void closeVerified(VerifiedCheckpoint& file) noexcept {
  if (file.fd >= 0 && file.io.operations != nullptr) (void)file.io.operations->close(file.io.context, file.fd);
  file.fd = -1;
}

// Hands the installed slot to the job's result, or takes it down again.
void settleSlot(RestoreJob& job, TaskSessionSlot* slot) noexcept {
  bool retained = false;
  // Read once: a cancel that arrives after a failed retain does not make that failure a cancel.
  const bool cancelled = job.cancel.load(std::memory_order_acquire) != 0;
  if (!cancelled) {
    retained = retainSlot(*slot);
    if (retained) {
      // Needed after a restore, which brought the session up with the model of its checkpoint; the
      // task may have changed its model since.
      const std::uint16_t model = setTaskSessionModel(*slot, textOf(job.modelName, job.modelNameLength));
      if (model == 0) {
        // The session's Runs and compactions are numbered after every Run and compaction the
        // task already has (a compaction numbered as one of the task's rows is refused), and
        // its requests to the user after every request the task's history holds: a request
        // numbered as an answered one would count as answered and never be shown.
        lockTaskSessionSlot(*slot);
        // The counters are only raised. A slot at 4 with a task maximum of 9 goes to 9, while one
        // already at 12 stays at 12.
        if (slot->lastRunId < job.maxRunId) slot->lastRunId = job.maxRunId;
        if (slot->compactionCounter < job.maxCompactId) slot->compactionCounter = job.maxCompactId;
        if (slot->requestSequence < job.maxInteractionId) slot->requestSequence = job.maxInteractionId;
        unlockTaskSessionSlot(*slot);
        job.tag = 2;
        job.slot = slot;
        return;
      }
      // The reference taken above is given back before the close. The code then tells whether the
      // session is gone (8) or still sits in the host (12).
      releaseTaskSessionSlot(*slot);
      failJob(job, closeAndDiscardSession(slot) ? 8 : 12);
      return;
    }
  } else {
    failJob(job, 0);
  }
  // Cancelled, or the slot could not be held.
  TaskSessionAttachment attachment{slot->host, slot, slot->sessionId, 0, 1};
  if (closeSlotForRelease(attachment).failed) {
    failJob(job, 12);
    return;
  }
  // A cancel that took the session down cleanly ends as 0 and a slot that could not be held as 8.
  // A slot that cannot be removed is reported as 12 in both cases, because the host still has it.
  failJob(job, releaseClosedSessionSlot(attachment) == 0 ? (cancelled ? 0 : 8) : 12);
}

// The context is the host and not the job, since the job may already be released when this runs.
void wakeHostOwner(void* context) noexcept {
  auto* host = static_cast<SessionHost*>(context);
  if (host != nullptr && host->wakeFn != nullptr) (void)host->wakeFn(host->wakeContext);
}

// An empty text becomes null with length 0 and is no failure. `ok` is only ever cleared here, so a
// row of copies can share one flag and be checked once at the end.
char* copyBytes(const StateAllocator& a, std::string_view text, std::uint64_t& length, bool& ok) noexcept {
  length = text.size();
  if (text.empty()) return nullptr;
  char* copy = static_cast<char*>(a.allocate(text.size(), 1));
  if (copy == nullptr) {
    ok = false;
    length = 0;
    return nullptr;
  }
  std::memcpy(copy, text.data(), text.size());
  return copy;
}

// `length` must still be the size that was allocated, as it is passed to the allocator. Pointer
// and length are cleared together, so releasing twice does nothing.
void freeBytes(const StateAllocator& a, char*& text, std::uint64_t& length, bool zero = false) noexcept {
  if (text != nullptr) {
    if (zero) std::memset(text, 0, length);
    a.free(text, length, 1);
  }
  text = nullptr;
  length = 0;
}

void releaseJobCopies(RestoreJob& job) noexcept {
  const StateAllocator& a = job.allocator;
  freeCheckpointTexts(a, job.checkpoint);
  freeBytes(a, job.workspaceRoot, job.workspaceRootLength);
  freeBytes(a, job.secondDirectory, job.secondDirectoryLength);
  freeBytes(a, job.providerId, job.providerIdLength);
  freeBytes(a, job.baseUrl, job.baseUrlLength);
  freeBytes(a, job.credential, job.credentialLength, true);
  freeBytes(a, job.executionModel, job.executionModelLength);
  freeBytes(a, job.modelName, job.modelNameLength);
  // The records are built from the selection and are dropped before it, so they do not outlast
  // what they were made from.
  job.mcpRecords = mcp::McpSelectionRecords{};
  mcp::releaseMcpSelection(job.mcpSelection);
  job.mcpSelection = nullptr;
}

// The record with its two texts copied from `a`; false when a copy found no memory (what was
// copied stays in `out`, for releaseJobCopies).
bool copyCheckpointRecord(const CheckpointRecord& record, const StateAllocator& a, CheckpointRecord& out) noexcept {
  bool copied = true;
  // This first copies the record's text pointers too. Both are replaced below even when the first
  // copy fails, so `out` is not left pointing at the task's own texts, which releaseJobCopies
  // would then free.
  out = record;
  out.sessionId = copyBytes(a, textOf(record.sessionId, record.sessionIdLength), out.sessionIdLength, copied);
  out.modelName = copyBytes(a, textOf(record.modelName, record.modelNameLength), out.modelNameLength, copied);
  return copied;
}

// The workspace folder and the optional second directory copied into the job, with the workspace
// epoch as decimal text beside the directory only when there is one; false when a copy found no
// memory.
bool copyWorkspaceBinding(const StateAllocator& a, std::string_view root, std::string_view secondDirectory,
                          std::uint64_t epoch, RestoreJob& job) noexcept {
  bool copied = true;
  job.workspaceRoot = copyBytes(a, root, job.workspaceRootLength, copied);
  if (!secondDirectory.empty()) {
    job.secondDirectory = copyBytes(a, secondDirectory, job.secondDirectoryLength, copied);
    (void)formatDecimalU64(job.epochText, sizeof job.epochText, epoch);
  }
  return copied;
}

TaskSlot* findTask(Workbench& wb, std::uint64_t id) noexcept {
  if (id == 0) return nullptr;
  for (TaskSlot& t : wb.tasks)
    if (t.present != 0 && t.id == id) return &t;
  return nullptr;
}

const WorkspaceRow* findWorkspace(const Workbench& wb, std::uint64_t id) noexcept {
  for (const WorkspaceRow& row : wb.workspaces)
    if (row.present != 0 && row.id == id) return &row;
  return nullptr;
}

// Counts one more worker on the task. At the largest value it refuses instead of wrapping to 0.
// When the exchange fails, `v` holds the fresh value and the limit is tested again.
// releaseRestoreJob takes the count back.
bool takeLease(std::uint64_t& counter) noexcept {
  std::atomic_ref<std::uint64_t> c(counter);
  std::uint64_t v = c.load(std::memory_order_acquire);
  do {
    if (v == std::numeric_limits<std::uint64_t>::max()) return false;
  } while (!c.compare_exchange_weak(v, v + 1, std::memory_order_acq_rel));
  return true;
}

// Reads the same bytes that continuationOfAvailability turns into reasons, and what gives a
// refusal there also refuses here, so change the two together. Byte 14, which only picks the
// reason word there, is not tested, so it does not prevent a restore.
bool restoreAllowed(const TaskAvailability& availability) noexcept {
  const std::uint8_t* b = availability.bytes;
  // Byte 7 is enough by itself. Without it, bytes 4, 8, 9 and 10 must all be set.
  const bool history = b[7] != 0 || (b[4] != 0 && b[8] != 0 && b[9] != 0 && b[10] != 0);
  return b[15] == 0 && b[2] == 0 && b[0] == 0 && b[3] != 0 && history && b[6] == 0 && b[11] != 0 && b[12] != 0 &&
         b[5] == 0 && b[13] != 0;
}

}  // namespace

void runRestoreJob(void* context) noexcept {
  RestoreJob& job = *static_cast<RestoreJob*>(context);
  std::uint8_t expected = 0;
  // The latch goes from 0 to 1 for whichever of this function and abandonRestoreJob comes first,
  // and the other returns without touching the result. The winner ends it at 2 here or at 3 there,
  // so the completion is called once.
  if (!job.latch.compare_exchange_strong(expected, 1, std::memory_order_acq_rel)) return;
  if (job.cancel.load(std::memory_order_acquire)) {
    failJob(job, 0);
    finishJob(job, 2);
    return;
  }
  TaskSessionSlot* slot = nullptr;
  if (job.hasCheckpoint == 0) {
    // A fresh session exactly as a new task gets one.
    SessionRequest request = sessionRequestOf(job, textOf(job.modelName, job.modelNameLength));
    auto opened = openSessionSlot(*job.host, request);
    if (!opened && opened.error() == Error::McpNotRefreshed && request.mcpSelection != nullptr) {
      // The engine holds no catalog the selection resolves against any more: as for a new
      // task, the session starts without MCP tools.
      request.mcpSelection = nullptr;
      job.mcpMode = 2;
      opened = openSessionSlot(*job.host, request);
    }
    if (!opened) {
      failJob(job, restoreErrorCode(errorNumber(opened.error())));
      finishJob(job, 2);
      return;
    }
    job.createdSession = 1;
    slot = opened->slot;
  } else {
    VerifiedCheckpoint file;
    if (!verifyJobFile(job, file)) {
      finishJob(job, 2);
      return;
    }
    slot = restoreFromFile(job, file);
    // Closed whether or not the restore worked; the engine has read what it needs by the time
    // restoreFromFile returns.
    closeVerified(file);
    if (slot == nullptr) {
      finishJob(job, 2);
      return;
    }
  }
  settleSlot(job, slot);
  finishJob(job, 2);
}

void abandonRestoreJob(void* context) noexcept {
  RestoreJob& job = *static_cast<RestoreJob*>(context);
  // Set before the latch is tried, so that a job already running also learns of it: the
  // verification, the source reads and settleSlot look at this flag. In that case the running job
  // finishes itself.
  job.cancel.store(1, std::memory_order_release);
  std::uint8_t expected = 0;
  if (!job.latch.compare_exchange_strong(expected, 1, std::memory_order_acq_rel)) return;
  failJob(job, 0);
  finishJob(job, 3);
}

void releaseRestoreJob(RestoreJob* job) noexcept {
  // Ends the job: texts, commit bytes, lease, then the object. It must be called once, after the
  // worker is done with the job, and the job must hold a lease, as a null one is treated as a
  // fatal error. The task must still exist, because the counter lies inside it.
  if (job == nullptr) return;
  releaseJobCopies(*job);
  if (job->commitBytes != nullptr) {
    std::memset(job->commitBytes, 0, job->commitLength);
    if (job->commitAllocator != nullptr) job->commitAllocator->free(job->commitBytes, job->commitLength, 1);
    job->commitBytes = nullptr;
  }
  std::uint64_t* counter = job->lease;
  if (counter == nullptr) failTaskRuntime("WorkerLease released more than once");
  job->lease = nullptr;
  std::atomic_ref<std::uint64_t>(*counter).fetch_sub(1, std::memory_order_acq_rel);
  // The job holds its own allocator, so a copy is taken before the destructor runs and then used
  // to free the block.
  const StateAllocator allocator = job->allocator;
  job->~RestoreJob();
  allocator.free(job, sizeof(RestoreJob), alignof(RestoreJob));
}

// Finds the highest id among the Runs whose completion has been absorbed and whose latch ends at
// 2. Ids of 3, 8 and 5 give 8, whatever their order. `present` stays false when no Run qualifies,
// so an id is to be read only after it.
LastPublishedRun lastPublishedRunId(const TaskSlot& task) noexcept {
  LastPublishedRun out;
  for (const RunSlot& run : task.runs) {
    if (run.present == 0 || run.coverage == 2 || run.completionAbsorbed == 0) continue;
    if (waitOutCompletionLatch(run) != 2) continue;
    if (!out.present || run.id > out.id) out = {run.id, true};
  }
  return out;
}

namespace {

// The restore of the task's session queued, without the pump (the caller ran it).
RestoreStart queueTaskSessionRestore(TaskRuntime& runtime, std::uint64_t taskId, std::uint64_t expectedBindingEpoch,
                                     bool automatic) noexcept {
  Workbench& wb = *runtime.workbench;
  auto refuse = [](Error e) { return RestoreStart{0, errorNumber(e)}; };
  TaskSlot* task = findTask(wb, taskId);
  if (task == nullptr) return refuse(Error::UnknownTask);
  // The caller must name the binding it saw. A task bound again since then has another epoch, and
  // a request made for the old binding is refused.
  if (expectedBindingEpoch == 0 || expectedBindingEpoch != task->bindingEpoch) return refuse(Error::BindingEpochMismatch);
  // A restore the application started on its own for this task is the one asked for.
  if (task->activeOperationKind == 3 && task->restoreAutomatic != 0 && task->restoreJob != nullptr) {
    return RestoreStart{task->activeOperationId, 0};
  }
  const TaskAdmissionFacts facts = resolveTaskProviderModel(runtime, taskFactsRequest(*task));
  if (!restoreAllowed(taskSessionAvailability(*task, facts))) return refuse(Error::RecoveryUnavailable);

  const WorkspaceRow* row = findWorkspace(wb, task->workspaceId);
  const ExecutionConfigSlot* exec = runtime.execution;
  const bool haveExecution = exec != nullptr && executionBindingUsable(*exec);
  const bool withCheckpoint = task->hasCheckpoint != 0;
  // The facts above gave the general answer; this checks the very objects that are copied below. A
  // task without a checkpoint is let through only when it is fresh, since a new empty session in
  // place of lost history would hide that loss.
  if (row == nullptr || row->epoch != task->workspaceEpoch || (withCheckpoint && wb.checkpointFolder < 0) ||
      (!withCheckpoint && !taskIsFresh(*task)) || !haveExecution || task->activeOperationKind != 0 ||
      taskSessionState(*task) != 0) {
    return refuse(Error::RecoveryUnavailable);
  }
  // A task whose model is not the configuration's (one of another provider, picked when the task
  // was made) gets its session back from the one source that runs its model now, with that
  // source's endpoint, protocol and key, as a new task on that model would.
  models::ProviderEndpoint elsewhere;
  const bool runsElsewhere = !exec->selectionSourceId.empty() && task->model.view() != exec->modelId;
  if (runsElsewhere) {
    if (runtime.models == nullptr) return refuse(Error::RecoveryUnavailable);
    auto resolved = models::resolveTaskModelEndpoint(runtime.models->store, task->model.view(),
                                                     static_cast<models::ProviderProtocol>(task->protocol));
    if (!resolved && resolved.error() == Error::OutOfMemory) return refuse(Error::OutOfMemory);
    if (!resolved || !resolved->has_value()) return refuse(Error::RecoveryUnavailable);
    elsewhere = std::move(**resolved);
  }
  const ExecutionProtocol protocol =
      runsElsewhere ? static_cast<ExecutionProtocol>(static_cast<std::uint8_t>(elsewhere.protocol)) : exec->protocol;
  // The source chosen now must speak the protocol the task was made with, whether it is the
  // configuration's own or another one.
  if (task->protocol != static_cast<std::uint8_t>(protocol)) return refuse(Error::RecoveryUnavailable);
  // Only read here. The counter moves on after the job is queued, so a refusal uses up no attempt
  // id.
  const std::uint64_t attempt = wb.nextRestoreAttemptId;
  if (attempt == 0 || attempt == std::numeric_limits<std::uint64_t>::max()) return refuse(Error::RestoreAttemptExhausted);

  const StateAllocator& a = runtime.host->allocator;
  void* block = a.allocate(sizeof(RestoreJob), alignof(RestoreJob));
  if (block == nullptr) return refuse(Error::OutOfMemory);
  auto* job = new (block) RestoreJob();
  job->allocator = a;
  bool copied = true;
  if (withCheckpoint) {
    CheckpointRecord current;
    (void)taskCheckpointRecord(*task, current);
    copied = copyCheckpointRecord(current, a, job->checkpoint);
    job->hasCheckpoint = 1;
  }
  // The function has its own flag and runs even when an earlier copy failed; the `&& copied` keeps
  // that earlier failure from being overwritten.
  copied = copyWorkspaceBinding(a, row->canonicalRoot.view(), runtime.stateDirectory, row->epoch, *job) && copied;
  job->providerId = copyBytes(a, runsElsewhere ? std::string_view(elsewhere.sourceId) : exec->providerId,
                              job->providerIdLength, copied);
  job->baseUrl = copyBytes(a, runsElsewhere ? std::string_view(elsewhere.endpointUrl) : exec->baseUrl,
                           job->baseUrlLength, copied);
  job->credential = copyBytes(a, runsElsewhere ? std::string_view(elsewhere.credential) : exec->credential,
                              job->credentialLength, copied);
  job->executionModel = copyBytes(a, exec->modelId, job->executionModelLength, copied);
  job->modelName = copyBytes(a, task->model.view(), job->modelNameLength, copied);
  // The MCP selection a new task's session would get now, copied: the authority may replace its
  // own while the job runs on the worker.
  const mcp::McpTaskSessionSelection mcpHeld = mcp::mcpTaskSessionSelection(runtime.mcp);
  job->mcpMode = mcpHeld.status;
  if (copied && mcpHeld.status == 0) {
    auto selection = mcp::copyMcpSelection(a, *mcpHeld.selection);
    if (selection) {
      job->mcpSelection = *selection;
      // The function is noexcept, so an allocation failure that escaped from here would end the
      // process. It becomes OutOfMemory instead.
      try {
        job->mcpRecords = mcp::mcpSelectionRecords(*job->mcpSelection);
      } catch (const std::bad_alloc&) {
        copied = false;
      }
    } else {
      copied = false;
    }
  }
  // Until a lease is held, a refusal has to free the copies, the object and the block by hand,
  // because releaseRestoreJob insists on a lease. After the lease is stored in the job,
  // releaseRestoreJob is the one to call.
  if (!copied) {
    releaseJobCopies(*job);
    job->~RestoreJob();
    a.free(job, sizeof(RestoreJob), alignof(RestoreJob));
    return refuse(Error::OutOfMemory);
  }
  if (!takeLease(task->leaseCounter)) {
    releaseJobCopies(*job);
    job->~RestoreJob();
    a.free(job, sizeof(RestoreJob), alignof(RestoreJob));
    return refuse(Error::RestoreBusy);
  }
  job->lease = &task->leaseCounter;
  job->host = runtime.host;
  job->io = runtime.io;
  job->checkpointRoot = withCheckpoint ? wb.checkpointFolder : -1;
  job->completionContext = runtime.host;
  job->completion = &wakeHostOwner;
  job->attemptId = attempt;
  job->taskId = task->id;
  job->bindingEpoch = task->bindingEpoch;
  job->workspaceId = task->workspaceId;
  job->workspaceEpoch = row->epoch;
  job->workspaceOwned = row->automatic != 0 && row->owningTask == task->id ? 1 : 0;
  // The highest numbers the task has used so far, taken now because the worker does not look at
  // the task. restoreFromFile compares the checkpoint with them and settleSlot raises the
  // session's counters to them.
  for (const RunSlot& run : task->runs)
    if (run.present != 0 && run.id > job->maxRunId) job->maxRunId = run.id;
  for (const CompactionRow& compact : task->compacts)
    if (compact.present != 0 && compact.id > job->maxCompactId) job->maxCompactId = compact.id;
  // Bounded by the count and also by the size of the ring, so a count above the ring's size cannot
  // read past the entries.
  for (std::uint8_t i = 0; i < task->uiHistory.count && i < kUiHistoryRing; ++i) {
    const UiHistoryEntry& e = task->uiHistory.entries[i];
    if (e.requestId > job->maxInteractionId) job->maxInteractionId = e.requestId;
  }
  job->executionProtocol = protocol;
  job->elsewhereGeneration = runsElsewhere ? elsewhere.sourceGeneration : 0;
  job->bindingGeneration = exec->revision;
  job->taskExecutionGeneration = task->executionGeneration;
  job->protocol = task->protocol;
  job->approvalMode = task->permissionProfile == 1 ? 2 : 0;
  job->noAsk = task->permissionInteraction;
  job->imageInput = imageInputWord(modelTakesImages(runtime, task->model.view()));

  // From here the task counts as being restored. Both refusals below must clear the kind, the id
  // and the job pointer again, or the task would stay busy with a job that no longer exists.
  task->activeOperationKind = 3;
  task->activeOperationId = attempt;
  task->restoreJob = job;
  task->restoreOutcome = 0;
  task->restoreAutomatic = automatic ? 1 : 0;
  if (runtime.executor == nullptr) {
    task->activeOperationKind = 0;
    task->activeOperationId = 0;
    task->restoreJob = nullptr;
    job->tag = 1;
    job->latch.store(3);
    releaseRestoreJob(job);
    return refuse(Error::ExecutorShuttingDown);
  }
  // From a successful call on, the job belongs to the worker side and may already be running or
  // finished, so it is not touched again in this function.
  auto queued = enqueueWorkItem(runtime.executor,
                                WorkItem{reinterpret_cast<std::uintptr_t>(job), job, &runRestoreJob, &abandonRestoreJob});
  if (!queued) {
    task->activeOperationKind = 0;
    task->activeOperationId = 0;
    task->restoreJob = nullptr;
    job->tag = 1;
    job->code = 0;
    job->latch.store(3);
    releaseRestoreJob(job);
    return refuse(queued.error());
  }
  wb.nextRestoreAttemptId = attempt + 1;
  // Stays at the largest value instead of wrapping, so the revision does not go backwards.
  if (wb.revision != std::numeric_limits<std::uint64_t>::max()) ++wb.revision;
  return RestoreStart{attempt, 0};
}

// A task the application brings back on its own: present, interactive or not, not archived,
// not being deleted or closed, without a session, an operation, a queued input or an approval
// change, and whose earlier restore (if any) did not fail; the restore's own checks decide
// the rest.
bool detachedAndIdle(const TaskSlot& task) noexcept {
  // Of restoreOutcome only the part above the low byte counts: 0x0005 lets the task through,
  // 0x0105 does not.
  return task.present != 0 && task.archived == 0 && task.removal == 0 && task.deletionState == 0 &&
         task.closeRequested == 0 && task.releaseThread == nullptr && task.session.present == 0 &&
         taskSessionState(task) == 0 && task.activeOperationKind == 0 && task.queuedInputId == 0 &&
         task.queuedInput.present == 0 && task.approvalChange.present == 0 && (task.restoreOutcome >> 8) == 0 &&
         task.recoveryFailed == 0;
}

}  // namespace

namespace {
// The position is the code, so the order is fixed by the numbers continuationOfAvailability
// returns: 12 must stay history_read_only and 3 session_recovery_required.
constexpr std::array<std::string_view, 13> kContinuationReasonWords = {
    "session_poisoned",          "closing",                      "task_archived",
    "session_recovery_required", "session_recovery_in_progress", "session_recovery_failed",
    "persistence_unavailable",   "checkpoint_unavailable",       "execution_rebind_required",
    "workspace_unavailable",     "authority_unavailable",        "runtime_unavailable",
    "history_read_only"};
}  // namespace

std::string_view continuationReasonWord(std::uint8_t code) noexcept {
  return code < kContinuationReasonWords.size() ? kContinuationReasonWords[code] : std::string_view();
}

DetachedContinuation detachedContinuation(const TaskSlot& task, const TaskAdmissionFacts& facts) noexcept {
  return continuationOfAvailability(taskSessionAvailability(task, facts));
}

DetachedContinuation continuationOfAvailability(const TaskAvailability& availability) noexcept {
  // The tests are in order of rank and the first that applies gives the reason. A task with byte 0
  // set and byte 3 clear reports 2 (task_archived) and not 6, although both hold.
  const std::uint8_t* f = availability.bytes;
  auto reason = [](std::uint8_t code, bool recovery = false) { return DetachedContinuation{code, recovery}; };
  if (f[15] != 0) return reason(12);
  if (f[2] == 3) return reason(4);
  if (f[2] == 1 || f[2] == 2) return reason(10);
  if (f[0] != 0) return reason(2);
  if (f[3] == 0) return reason(6);
  if (f[7] == 0 && (f[4] == 0 || f[8] == 0 || f[9] == 0 || f[10] == 0)) return reason(7);
  if (f[6] != 0) return reason(8);
  if (f[11] == 0 || f[12] == 0) return reason(9);
  if (f[5] != 0) return reason(11);
  if (f[13] == 0) return reason(10);
  // Reached only when nothing above stands in the way, and the one result with `recovery` set.
  // Byte 14 chooses between session_recovery_failed and session_recovery_required.
  return reason(f[14] != 0 ? 5 : 3, true);
}

RestoreStart restoreTaskSessionFromCheckpoint(TaskRuntime& runtime, std::uint64_t taskId,
                                              std::uint64_t expectedBindingEpoch) noexcept {
  Workbench& wb = *runtime.workbench;
  auto refuse = [](Error e) { return RestoreStart{0, errorNumber(e)}; };
  if (taskRuntimeShuttingDown(runtime)) return refuse(Error::ExecutorShuttingDown);
  if (taskId == 0) {
    runTaskPump(runtime);
    return refuse(Error::UnknownTask);
  }
  // A queued input waiting to start is the task's next step; one held back for the user (an
  // approval mode changed under it, a start the pump could not make) does not stand in the way.
  if (const TaskSlot* queued = findTask(wb, taskId);
      queued != nullptr && queued->queuedInput.present != 0 && queued->queuedInput.held == 0) {
    return refuse(Error::QueuedInputPresent);
  }
  // The pump may change the task, so queueTaskSessionRestore looks it up again by id and makes its
  // checks on the state the pump left.
  runTaskPump(runtime);
  return queueTaskSessionRestore(runtime, taskId, expectedBindingEpoch, false);
}

// The MCP authority is still settling what new Task Sessions get (the first catalog of its
// servers on its way, a refresh that withdrew the selection), or the MCP runtime is being
// reconfigured (a restore then fails with McpRefreshInProgress): the application's own restores
// wait for it.
namespace {
bool mcpSettling(const TaskRuntime& runtime) noexcept {
  const mcp::McpManagementState* m = runtime.mcp;
  if (m != nullptr && m->present && m->authority.managementAvailable) {
    const mcp::McpAuthoritySelection& held = m->authority.selection;
    const bool loading = held.tag != 0 && (held.authorityClass == mcp::McpAuthorityClass::refreshing ||
                                           m->authority.pendingJob != nullptr || m->authority.refreshRequested);
    if (loading) return true;
  }
  if (runtime.host != nullptr && runtime.host->mcpRuntime != nullptr) {
    // Held only to read the flag. An operation may begin right after, which reserveSessionIndex
    // catches with its own test under the same lock.
    std::lock_guard guard(runtime.host->mcpRuntime->lock);
    if (runtime.host->mcpRuntime->operationBusy) return true;
  }
  return false;
}
}  // namespace

bool restoreDetachedSessions(TaskRuntime& runtime) noexcept {
  if (!runtime.restoreDetachedSessions || taskRuntimeShuttingDown(runtime) || runtime.executor == nullptr ||
      runtime.execution == nullptr || !executionBindingUsable(*runtime.execution) || mcpSettling(runtime)) {
    return false;
  }
  Workbench& wb = *runtime.workbench;
  // Restores the user asked for count as well, so with kAutomaticRestores of them running this
  // pass starts none.
  std::uint64_t running = 0;
  for (const TaskSlot& task : wb.tasks)
    if (task.present != 0 && task.activeOperationKind == 3) ++running;
  bool started = false;
  // The most recently used tasks first, a few at a time: each restore is an Executor job, and
  // the Runs the user starts meanwhile share the Executor with them.
  std::uint64_t below = std::numeric_limits<std::uint64_t>::max();
  while (running < kAutomaticRestores) {
    TaskSlot* next = nullptr;
    for (TaskSlot& task : wb.tasks) {
      // `below` goes strictly down, so no task is tried twice in a pass and the loop ends even
      // when each one is passed over. With orders 4, 9 and 7 the picks are 9, then 7, then 4.
      if (!detachedAndIdle(task) || task.recentOrder >= below || task.restoreDeclined != 0) continue;
      if (next == nullptr || task.recentOrder > next->recentOrder) next = &task;
    }
    if (next == nullptr) break;
    below = next->recentOrder;
    const TaskAdmissionFacts facts = resolveTaskProviderModel(runtime, taskFactsRequest(*next));
    // Passed over without being marked as declined, so a later pass looks at this task again when
    // its availability may have changed.
    if (!restoreAllowed(taskSessionAvailability(*next, facts))) continue;
    const RestoreStart start = queueTaskSessionRestore(runtime, next->id, next->bindingEpoch, true);
    if (start.error == errorNumber(Error::QueueFull)) break;  // the next pass tries again
    if (start.error != 0) {
      // Refused in this state (a workspace or a configuration that does not fit, ...): not
      // asked again in this run of the application.
      next->restoreDeclined = 1;
      continue;
    }
    ++running;
    started = true;
  }
  return started;
}

ApprovalRestart restartApprovalRestore(TaskRuntime& runtime, std::uint64_t taskId) noexcept {
  TaskSlot* task = findTask(*runtime.workbench, taskId);
  if (task == nullptr || task->approvalChange.present == 0) return {};
  // The record is set aside while the restore's own checks look at the task.
  ApprovalChangeRecord saved = task->approvalChange;
  // Cleared for the call because a task with a pending approval change would otherwise not be
  // judged by its other facts alone. The saved copy has to go back on success and on failure
  // alike, or the requested change would be lost.
  task->approvalChange = ApprovalChangeRecord{};
  const RestoreStart start = restoreTaskSessionFromCheckpoint(runtime, taskId, task->bindingEpoch);
  // Looked up again because the call runs the pump, after which the earlier pointer is not relied
  // on.
  task = findTask(*runtime.workbench, taskId);
  if (task == nullptr) return {};
  task->approvalChange = saved;
  if (start.error != 0) return {};
  // Ties the change to this attempt. When the call joined an automatic restore already under way,
  // this is the id of that one.
  task->approvalChange.restoreAttemptId = start.attemptId;
  task->approvalChange.restoreStarted = 1;
  return {true, start.attemptId};
}

}  // namespace app
