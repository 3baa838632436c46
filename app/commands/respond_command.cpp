/*
 * Answers a pending permission request from the user in two phases, so that the saved history and
 * the agent's view do not drift apart. respondToUiRequest parses the payload, then prepareUiAnswer
 * checks the request, retains the session slot and records a history row. Only after that state is
 * persisted does sendUiAnswer hand the answer document to the session under its lock. Until the
 * send succeeds, PreparedUiAnswer holds the slot reference and the values needed to undo, and
 * abandonUiAnswer puts them back. Each prepared answer must end in sendUiAnswer or
 * abandonUiAnswer, or the slot stays retained.
 */
#include "app/commands/respond_command.h"

#include <cstdio>
#include <cstring>

#include "app/commands/approval_reviewer.h"
#include "app/commands/run_start.h"
#include "app/commands/strict_payload.h"
#include "app/stores/budget.h"
#include "app/stores/persist.h"
#include "app/tasks/documents/host_request.h"
#include "app/tasks/json/json_writers.h"
#include "app/tasks/runtime/session_callbacks.h"
#include "app/tasks/runtime/session_release.h"
#include "app/tasks/runtime/session_slot.h"
#include "app/tasks/runtime/task_state_step.h"

namespace app::commands {
namespace {

constexpr std::uint16_t n(Error e) noexcept { return errorNumber(e); }
constexpr std::uint64_t kDetailBytes = 512;
constexpr std::uint64_t kAgentRequestIdBytes = 128;

// The host-request document's response codes: deny_once 0, deny_session 1, allow_once 2,
// allow_session 3.
std::uint8_t documentResponseCode(PermissionAnswer a) noexcept {
  // These numbers are compared with the response list in the request, so they must not follow the
  // enum's own order. For example, allow_session matches a request only when its list holds 3.
  switch (a) {
    case PermissionAnswer::allow_once: return 2;
    case PermissionAnswer::allow_session: return 3;
    case PermissionAnswer::deny_once: return 0;
    case PermissionAnswer::deny_session: return 1;
  }
  return 0;
}

// Session decisions need a candidate rule in the request, because the answer document then names
// that rule in rule_id.
bool sessionDecision(PermissionAnswer a) noexcept {
  return a == PermissionAnswer::allow_session || a == PermissionAnswer::deny_session;
}

// An empty response list offers nothing, so it gives false for any answer.
bool offers(const PermissionRequestFields& p, PermissionAnswer a) noexcept {
  for (std::uint64_t i = 0; i < p.responses.count; ++i)
    if (p.responses.items[i] == documentResponseCode(a)) return true;
  return false;
}

// Returns the row's budgeted texts and empties the fields, so a second call on the same row does
// nothing. Texts of size 0 are skipped, which covers the sentinel used for an empty
// agentRequestId: it was not charged and must not be freed.
void freeRowTexts(Workbench& wb, UiHistoryEntry& e) noexcept {
  for (ByteText* t : {&e.detail, &e.agentRequestId, &e.reviewReason, &e.permission.requestId,
                      &e.permission.matchedRuleId, &e.permission.toolName, &e.permission.toolBinding,
                      &e.permission.canonicalArgumentsDigest}) {
    if (t->data != nullptr && t->size != 0) freeBudgeted(wb, const_cast<char*>(t->data), t->size);
    *t = ByteText{};
  }
}

PreparedUiAnswer refused(std::uint16_t e) noexcept {
  PreparedUiAnswer p;
  p.error = e;
  return p;
}

}  // namespace

// The answer document: {"permission":…,"request_id":…,"policy_generation":N,"rule_id":…|null}.
std::expected<std::size_t, Error> writeAnswerDocument(char* buffer, std::size_t capacity, PermissionAnswer decision,
                                                      const PermissionRequestFields& p) noexcept {
  // The document is built piece by piece into the caller's buffer, and the first failed write ends
  // it with that error, leaving partial text behind. With allow_once, request id r1 and generation
  // 7 the result is
  // {"permission":"allow_once","request_id":"r1","policy_generation":7,"rule_id":null}.
  OutputSink sink{buffer, capacity, 0};
  JsonWriter writer{sink, {}};
  auto put = [&](std::string_view s) { return sink.write(s); };
  if (auto r = put("{\"permission\":\""); !r) return std::unexpected(r.error());
  if (auto r = put(permissionAnswerWord(decision)); !r) return std::unexpected(r.error());
  if (auto r = put("\",\"request_id\":"); !r) return std::unexpected(r.error());
  if (auto r = writeJsonStringValue(writer, p.requestId.view()); !r) return std::unexpected(r.error());
  // The largest 64-bit value has 20 digits, so 24 bytes hold it with its terminator and length is
  // never cut.
  char digits[24];
  const int length = std::snprintf(digits, sizeof digits, "%llu", static_cast<unsigned long long>(p.policyGeneration));
  if (auto r = put(",\"policy_generation\":"); !r) return std::unexpected(r.error());
  if (auto r = put(std::string_view(digits, static_cast<std::size_t>(length))); !r) return std::unexpected(r.error());
  if (auto r = put(",\"rule_id\":"); !r) return std::unexpected(r.error());
  if (sessionDecision(decision)) {
    if (auto r = writeJsonStringValue(writer, p.candidateRuleId.view()); !r) return std::unexpected(r.error());
  } else if (auto r2 = put("null"); !r2) {
    return std::unexpected(r2.error());
  }
  if (auto r = put("}"); !r) return std::unexpected(r.error());
  return sink.length;
}

// The match is exact and case-sensitive; any other word gives nullopt, which respondToUiRequest
// turns into InvalidUiResponse.
std::optional<PermissionAnswer> permissionAnswerFromWord(std::string_view word) noexcept {
  if (word == "allow_once") return PermissionAnswer::allow_once;
  if (word == "allow_session") return PermissionAnswer::allow_session;
  if (word == "deny_once") return PermissionAnswer::deny_once;
  if (word == "deny_session") return PermissionAnswer::deny_session;
  return std::nullopt;
}

std::string_view permissionAnswerWord(PermissionAnswer answer) noexcept {
  switch (answer) {
    case PermissionAnswer::allow_once: return "allow_once";
    case PermissionAnswer::allow_session: return "allow_session";
    case PermissionAnswer::deny_once: return "deny_once";
    case PermissionAnswer::deny_session: return "deny_session";
  }
  return "allow_once";
}

// Checks that the user's answer fits the request that is pending now and records it in the task's
// history, without telling the session yet. On success the result keeps the slot retained; on
// failure everything taken here is given back and only the error is returned.
PreparedUiAnswer prepareUiAnswer(TaskRuntime& runtime, std::uint64_t taskId, std::uint64_t runId,
                                 std::uint64_t requestId, PermissionAnswer decision) noexcept {
  Workbench& wb = *runtime.workbench;
  TaskSlot* task = findTask(wb, taskId);
  if (task == nullptr) return refused(n(Error::UnknownTask));
  RunSlot* run = nullptr;
  // Run id 0 is never looked up, so it ends as NoSuchRun even if a present slot carries that id.
  if (runId != 0)
    for (RunSlot& r : task->runs)
      if (r.present != 0 && r.id == runId) run = &r;
  if (run == nullptr) return refused(n(Error::NoSuchRun));
  if (taskSessionState(*task) != 1) return refused(n(Error::TaskClosing));
  auto retained = retainTaskSessionSlot(task->session);
  if (!retained) return refused(n(Error::TaskClosing));
  TaskSessionSlot& slot = **retained;
  // From here on the slot is retained, so every failure has to leave through this helper instead
  // of refused alone.
  auto release = [&](std::uint16_t e) {
    releaseTaskSessionSlot(slot);
    return refused(e);
  };
  // The lock covers only the reading of these fields. The request can change once it is released,
  // which is why the copy is checked again below and sendUiAnswer repeats the checks under the
  // lock.
  lockTaskSessionSlot(slot);
  const bool pending = slot.requestPending;
  const bool same = slot.currentRunId == runId && slot.requestSequence == requestId;
  unlockTaskSessionSlot(slot);
  if (!pending) return release(n(Error::NoPendingUiRequest));
  if (!same) return release(n(Error::StaleUiResponse));

  PendingHostRequestCopy copy = copyPendingHostRequest(slot, *wb.allocator);
  if (copy.error != 0) return release(copy.error);
  // The pending request may have been replaced between the unlock and the copy; without this check
  // the user's decision would be applied to a different request.
  if (copy.runId != runId || copy.sequence != requestId) {
    freePendingHostRequestCopy(copy);
    return release(n(Error::StaleUiResponse));
  }
  HostRequest parsed = parseHostRequest(*wb.allocator, std::string_view(copy.document, copy.length));
  if (parsed.error != 0) {
    freePendingHostRequestCopy(copy);
    // Running out of memory keeps its own error, while any other parse failure is reported as
    // InvalidUiResponse.
    return release(parsed.error == n(Error::OutOfMemory) ? parsed.error : n(Error::InvalidUiResponse));
  }
  const PermissionRequestFields& p = parsed.permission;
  // The document must name the same run, offer at least one response and offer this one. A session
  // decision also needs a candidate rule: allow_session without one is refused even if 3 is in the
  // list.
  if (p.runId != runId || p.responses.count == 0 || !offers(p, decision) ||
      (sessionDecision(decision) && !p.candidatePresent)) {
    freeHostRequest(parsed);
    freePendingHostRequestCopy(copy);
    return release(n(Error::InvalidUiResponse));
  }

  UiHistoryEntry row;
  row.requestId = requestId;
  row.runId = runId;
  row.state = static_cast<std::uint8_t>(decision);
  row.hasAnsweredBy = 1;
  row.answeredBy = 0;
  std::uint16_t copyError = 0;
  const std::string_view agentId = p.requestId.view();
  // An id of 128 bytes is kept whole, and one of 129 is recorded as empty rather than cut, so a
  // shortened id can't pass for a real one.
  if (agentId.size() <= kAgentRequestIdBytes) {
    auto text = copyTextWithinBudget(wb, agentId, kAgentRequestIdBytes, {});
    if (text) {
      row.agentRequestId = ByteText{text->pointer, text->length};
    } else {
      copyError = n(text.error());
    }
  } else {
    row.agentRequestId = ByteText{budgetSentinel(), 0};  // too long to keep: recorded empty
  }
  if (copyError == 0) {
    // The arguments are copied with the task's binding secret at hand for redaction and a limit of
    // 512 bytes; the flags below record whether text was cut or redacted.
    auto text = copyRequestDetail(wb, p.argumentsJson.view(), task->bindingSecret.view(), kDetailBytes);
    if (text) {
      row.detail = ByteText{text->pointer, text->length};
      row.detailTruncated = text->truncated;
      row.redacted = text->redacted;
    } else {
      copyError = n(text.error());
    }
  }
  // The views in p and agentId are read from these two objects, so they are freed only after both
  // texts have been copied into the row.
  freeHostRequest(parsed);
  freePendingHostRequestCopy(copy);
  if (copyError != 0) {
    freeRowTexts(wb, row);
    return release(copyError);
  }

  PreparedUiAnswer out;
  out.task = task;
  out.run = run;
  out.session = &slot;
  out.runId = runId;
  out.requestId = requestId;
  out.decision = decision;
  // These values must be saved before recordTaskInteraction and the changes after it, since
  // abandonUiAnswer writes them back as they stand here.
  out.savedRingHead = task->uiHistory.head;
  out.savedRingCount = task->uiHistory.count;
  out.savedPendingRequestId = task->pendingRequestId;
  out.savedPendingRequestOrder = task->pendingRequestOrder;
  out.savedRunRowOrder = run->nextActivityOrder;
  out.savedRecentOrder = task->recentOrder;
  out.savedNextRecentOrder = wb.nextTaskRecentOrder;
  InteractionUndo undo;
  switch (recordTaskInteraction(wb, *task, row, &undo)) {
    case 2:
      freeRowTexts(wb, row);
      requestRunCancel(runtime, *task, runId);
      return release(n(Error::UiRequestIdentityCollision));
    case 1:
      // The history already has this interaction, so the new texts are dropped, and sendUiAnswer
      // will only release the slot and report success.
      freeRowTexts(wb, row);
      out.rowAdded = false;
      break;
    default:
      out.rowAdded = true;
      out.ringIndex = undo.index;
      // The replaced row moves into savedRow with its texts. They stay allocated until the send
      // succeeds, so that an undo can put the row back.
      out.savedRow = undo.replaced;
      // The user decided the request: an automatic review of it is over (a verdict still on
      // its way is stale) and it is never reviewed again. An undo leaves this as it is.
      settleAutomaticReview(task->review, requestId);
      task->pendingRequestId = 0;
      task->pendingRequestOrder = 0;
      task->recentOrder = wb.nextTaskRecentOrder;
      // The counter stops at its maximum instead of wrapping to 0, which would make the newest
      // task look like the oldest.
      if (wb.nextTaskRecentOrder != UINT64_MAX) ++wb.nextTaskRecentOrder;
      break;
  }
  out.prepared = true;
  return out;
}

// Undoes prepareUiAnswer and releases the slot; it does nothing if the answer is no longer
// prepared. Nothing else may add to this ring or take a recent order number between the two calls,
// because the old head, count and counters are restored outright.
void abandonUiAnswer(TaskRuntime& runtime, PreparedUiAnswer& p) noexcept {
  if (!p.prepared) return;
  Workbench& wb = *runtime.workbench;
  TaskSlot& task = *p.task;
  if (p.rowAdded) {
    // The new row owns its texts, so they are freed before savedRow overwrites the entry.
    freeRowTexts(wb, task.uiHistory.entries[p.ringIndex]);
    task.uiHistory.entries[p.ringIndex] = p.savedRow;
    task.uiHistory.head = p.savedRingHead;
    task.uiHistory.count = p.savedRingCount;
    p.run->nextActivityOrder = p.savedRunRowOrder;
    task.recentOrder = p.savedRecentOrder;
    wb.nextTaskRecentOrder = p.savedNextRecentOrder;
  }
  task.pendingRequestId = p.savedPendingRequestId;
  task.pendingRequestOrder = p.savedPendingRequestOrder;
  releaseTaskSessionSlot(*p.session);
  p.prepared = false;
}

// Hands the answer to the waiting session. Whatever the outcome, p is used up: success releases
// the slot here, and failure does so through abandonUiAnswer, so the caller must not abandon it
// again.
std::uint16_t sendUiAnswer(TaskRuntime& runtime, PreparedUiAnswer& p) noexcept {
  if (!p.prepared) return n(Error::NoPendingUiRequest);
  if (!p.rowAdded) {
    releaseTaskSessionSlot(*p.session);
    p.prepared = false;
    return 0;
  }
  TaskSessionSlot& slot = *p.session;
  SessionHost& host = *slot.host;
  std::uint16_t error = 0;
  lockTaskSessionSlot(slot);
  if (slot.state == 8 || slot.state == 9) {
    error = n(Error::SessionClosing);
  } else if (slot.requestPending) {
    if (slot.currentRunId != p.runId || slot.requestSequence != p.requestId || slot.requestAnswered) {
      error = n(Error::StaleUiResponse);
    } else if (slot.request == nullptr) {
      error = n(Error::NoPendingUiRequest);
    } else if (slot.request->kind != 1) {
      error = n(Error::InvalidUiResponse);
    }
  } else {
    // With nothing pending, a matching run and sequence mean this very request has already been
    // dealt with, so the answer is stale. Sequence 0 never counts as a match.
    error = slot.requestSequence != 0 && slot.currentRunId == p.runId && slot.requestSequence == p.requestId
                ? n(Error::StaleUiResponse)
                : n(Error::NoPendingUiRequest);
  }
  const std::size_t capacity = static_cast<std::size_t>(host.limits.answerCapacity);
  char* scratch = nullptr;
  if (error == 0) {
    const PermissionRequestFields& request = slot.request->permission;
    if (sessionDecision(p.decision) && !request.candidatePresent) error = n(Error::InvalidUiResponse);
    // The document is first written to a scratch buffer of the host's full answer capacity,
    // because its length is not known until it is done. The session then gets a copy of exactly
    // that length.
    if (error == 0 && (scratch = static_cast<char*>(host.allocator.allocate(capacity))) == nullptr) {
      error = n(Error::OutOfMemory);
    }
    if (error == 0 && !offers(request, p.decision)) error = n(Error::InvalidUiResponse);
    std::size_t length = 0;
    if (error == 0) {
      auto written = writeAnswerDocument(scratch, capacity, p.decision, request);
      if (!written) {
        error = n(Error::InvalidUiResponse);
      } else {
        length = *written;
      }
    }
    char* answer = nullptr;
    if (error == 0 && (answer = static_cast<char*>(host.allocator.allocate(length))) == nullptr) {
      error = n(Error::OutOfMemory);
    }
    if (error == 0) {
      std::memcpy(answer, scratch, length);
      // The answer and its flags are set together under the lock before the waiters are notified,
      // so a woken waiter finds the complete answer. Clearing requestPending makes a second
      // response fail the check above.
      slot.answer = answer;
      slot.answerLength = length;
      slot.requestAnswered = true;
      slot.requestPending = false;
      notifyTaskSessionWaiters(slot);
    }
  }
  unlockTaskSessionSlot(slot);
  if (scratch != nullptr) {
    std::memset(scratch, 0, capacity);
    host.allocator.free(scratch, capacity);
  }
  if (error != 0) {
    // The lock is already released here, since abandoning gives up the slot reference that keeps
    // the slot usable.
    abandonUiAnswer(runtime, p);
    return error;
  }
  // The row that the ring let go of when it was full.
  freeRowTexts(*runtime.workbench, p.savedRow);
  releaseTaskSessionSlot(slot);
  p.prepared = false;
  return 0;
}

BridgeMethodReply respondToUiRequest(TaskCommandContext& c, const BridgeMethodRequest& request, char* buffer,
                                     std::size_t capacity) {
  if (const std::uint16_t e = admitBridgeMethod(c.method, request, kRespondUiPayloadLimit); e != 0) return fail(e);
  InUseGuard guard{c.method};
  static constexpr MemberSpec kMembers[] = {
      {"taskId"}, {"runId"}, {"requestId"}, {"kind"}, {"permission", MemberType::StringOrNull, false}};
  auto payload = parseStrictObject(request.payload, kRespondUiPayloadLimit);
  if (!payload) return fail(payload.error());
  auto m = readMembers(payload->root, kMembers);
  if (!m) return fail(m.error());
  auto taskId = parseCanonicalDecimalId(stringOf((*m)[0]));
  if (!taskId) return fail(taskId.error());
  auto runId = parseCanonicalDecimalId(stringOf((*m)[1]));
  if (!runId) return fail(runId.error());
  auto requestId = parseCanonicalDecimalId(stringOf((*m)[2]));
  if (!requestId) return fail(requestId.error());
  // The permission member is optional and may be null for the reader, so a missing or null value
  // is refused here as InvalidUiResponse.
  if (stringOf((*m)[3]) != "permission" || !(*m)[4] || !(*m)[4]->isString()) return fail(Error::InvalidUiResponse);
  const std::optional<PermissionAnswer> decision = permissionAnswerFromWord(stringOf((*m)[4]));
  if (!decision) return fail(Error::InvalidUiResponse);
  if (!taskRuntimeReady(c.method)) return fail(Error::RuntimeUnavailable);
  TaskRuntime& runtime = *c.method.runtime;
  Workbench& wb = *runtime.workbench;
  // Every way out from here looks at the MCP authority again when the step asked for it.
  McpRefreshOnExit refresh{runtime, applyTaskStateMutation(runtime)};
  PreparedUiAnswer prepared = prepareUiAnswer(runtime, *taskId, *runId, *requestId, *decision);
  // On this collision prepareUiAnswer has already asked for the run to be cancelled, so the
  // history is flushed and the pump run before the error is returned.
  if (prepared.error == n(Error::UiRequestIdentityCollision)) {
    flushWorkbenchHistory(wb);
    raiseWorkbenchRevision(wb);
    runApplicationPump(runtime, c.pump);
    return fail(prepared.error);
  }
  if (prepared.error != 0) return fail(prepared.error);
  // The row is persisted before the session sees the answer. If this fails, the undo leaves the
  // request pending and the agent has been told nothing.
  if (const std::uint16_t e = persistBeforeRunStart(wb); e != 0) {
    abandonUiAnswer(runtime, prepared);
    return fail(e);
  }
  if (const std::uint16_t e = sendUiAnswer(runtime, prepared); e != 0) {
    // sendUiAnswer has already taken the row back, so this flush follows the undo of a row that
    // was persisted above.
    flushWorkbenchHistory(wb);
    return fail(e);
  }
  raiseWorkbenchRevision(wb);
  scheduleWorkbenchUiWake(c.method.wake);
  ReplyWriter w{buffer, capacity};
  w.put("{\"taskId\":");
  w.quoted(*taskId);
  w.put(",\"runId\":");
  w.quoted(*runId);
  w.put(",\"requestId\":");
  w.quoted(*requestId);
  w.put(",\"answered\":true}");
  return w.done();
}

}  // namespace app::commands
