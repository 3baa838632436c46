/*
 * Takes calls from the engine during a Run and turns them into queued run events or a parked host
 * request, with a TaskSessionSlot as the state shared by both sides. Each entry point passes the
 * same entry step, which checks the caller's identity and counts the callback in, and leaves
 * through a matching step that counts it out. Run events are parsed, cut if needed and handed to
 * the host's intake. A host request blocks its thread until another thread answers through the
 * slot, the Run stops or the slot changes state. The pending-request copy serves that answering
 * side under the same slot lock.
 */
#include "app/tasks/runtime/session_callbacks.h"

#include <algorithm>
#include <cstring>
#include <string.h>

#include "app/stores/history_vocabulary.h"
#include "app/tasks/documents/host_request.h"
#include "app/tasks/runtime/run_event_intake.h"

namespace app {
namespace {

// Each pair is the kind and then the reason, stored as the slot's end cause. Kind 3 relies on the
// reason to tell unreadable (0), too large (1), queue refusal (2) and no memory (3) apart.
constexpr EndCause kPermissionRequired{1, 0};
constexpr EndCause kRequestFailed{2, 1};
constexpr EndCause kEventUnreadable{3, 0};
constexpr EndCause kEventTooLarge{3, 1};
constexpr EndCause kQueueFull{3, 2};
constexpr EndCause kNoMemory{3, 3};
constexpr EndCause kWakeLost{4, 0};

// Serves both identity records, since they have the same field names. The size is compared first,
// and the session id bytes are read only after the pointer and the length (1 to 64) have passed;
// an id of 65 bytes is refused.
template <class Identity>
bool identityWellFormed(const Identity* id) noexcept {
  if (id == nullptr || id->struct_size != 56 || id->reserved0 != 0) return false;
  if (id->reserved1[0] != 0 || id->reserved1[1] != 0) return false;
  if (id->session == nullptr || id->run_id == 0 || id->session_id == nullptr) return false;
  if (id->session_id_length < 1 || id->session_id_length > 64) return false;
  return isValidUtf8({reinterpret_cast<const char*>(id->session_id), static_cast<std::size_t>(id->session_id_length)});
}

// Enters the callback: the slot's lock, the gate, the identity checks and latch. The run id on
// success.
template <class Identity>
bool enterSessionCallback(TaskSessionSlot& slot, const Identity* id, std::uint64_t& runId) noexcept {
  // A malformed identity breaks the Run, except in states 8 and 9, where the slot is left as it
  // is. The gate has not been counted yet, so nothing has to be undone.
  if (!identityWellFormed(id)) {
    lockTaskSessionSlot(slot);
    if (slot.state != 8 && slot.state != 9) markTaskSessionRunBroken(slot);
    unlockTaskSessionSlot(slot);
    return false;
  }
  // The gate refuses once the slot closes; holding it keeps the close from destroying the
  // session under this callback.
  std::uint64_t count = slot.gate->count.load(std::memory_order_acquire);
  // A failed exchange reloads the count, so the closing bit is tested again before each new try
  // and no callback is counted in once the bit is seen.
  do {
    if ((count & kGateClosingBit) != 0) return false;
  } while (!slot.gate->count.compare_exchange_weak(count, count + 1, std::memory_order_acq_rel));

  lockTaskSessionSlot(slot);
  bool ok = false;
  const std::string_view sessionId(reinterpret_cast<const char*>(id->session_id),
                                   static_cast<std::size_t>(id->session_id_length));
  // States 8 and 9 refuse quietly: ok stays false and the Run is not marked broken.
  if (slot.state == 8 || slot.state == 9) {
  } else if (id->session != slot.sessionHandle || id->run_id != slot.currentRunId || !slot.engineCallActive ||
             !slot.callbacksOpen) {
    markTaskSessionRunBroken(slot);
  } else if (slot.identityLatch == 0) {
    // The first accepted callback fixes the session id for those that follow. The well-formedness
    // check has already limited it to 64 bytes.
    std::memset(slot.latchedSessionId, 0, sizeof(slot.latchedSessionId));
    std::memcpy(slot.latchedSessionId, sessionId.data(), sessionId.size());
    slot.latchedSessionIdLength = sessionId.size();
    slot.identityLatch = 1;
    ok = true;
  } else if (slot.identityLatch == 1) {
    // Any latch value other than 0 and 1 matches no branch, so even the right identity is refused
    // then, with nothing more marked.
    ok = std::string_view(slot.latchedSessionId, slot.latchedSessionIdLength) == sessionId;
    if (!ok) markTaskSessionRunBroken(slot);
  }
  if (ok) {
    // Both counts are taken under the slot's lock and given back by leaveSessionCallback, which
    // must therefore run exactly once after each success.
    ++slot.callbacksInFlight;
    ++slot.references;
    runId = id->run_id;
  }
  unlockTaskSessionSlot(slot);
  // A refused callback gives its gate count back here, because the caller will not call
  // leaveSessionCallback. The slot's lock is already released, so the two locks are not held
  // together.
  if (!ok) {
    FutexGuard guard(slot.host->io, slot.gate->lock);
    slot.gate->count.fetch_sub(1, std::memory_order_acq_rel);
    notifyAllWaiters(slot.host->io, slot.gate->condition);
  }
  return ok;
}

// Undoes a successful enterSessionCallback. The gate count goes last because it is what holds off
// the close while the slot is still being used.
void leaveSessionCallback(TaskSessionSlot& slot) noexcept {
  lockTaskSessionSlot(slot);
  // The old value is compared, so 1 means the count has just reached zero. With one outside
  // reference held, references goes from 2 to 1 and only the callback count triggers the wake.
  const bool lastCallback = slot.callbacksInFlight-- == 1;
  const bool lastReference = slot.references-- == 1;
  if (lastCallback || lastReference) notifyTaskSessionWaiters(slot);
  unlockTaskSessionSlot(slot);
  FutexGuard guard(slot.host->io, slot.gate->lock);
  slot.gate->count.fetch_sub(1, std::memory_order_acq_rel);
  notifyAllWaiters(slot.host->io, slot.gate->condition);
}

// Answers 0, so the Run goes on without this event; the flag is what remains of the loss.
std::uint32_t dropFileChanges(TaskSessionSlot& slot) noexcept {
  slot.fileChangesLost.store(1, std::memory_order_release);
  return 0;
}

// Lets a caller record the cause and refuse in one statement. The answer differs by callback: 1
// refuses a run event, 2 fails a host request.
std::uint32_t fail(TaskSessionSlot& slot, EndCause code, std::uint32_t answer) noexcept {
  recordSessionFailure(slot, code);
  return answer;
}

// No text the state keeps is longer than this (answers and tool texts alike).
constexpr std::uint64_t kQueuedTextBytes = 262'144;
// The largest document read in order to be cut: larger ones are refused unread.
constexpr std::uint64_t kCuttableRunEventBytes = 16u << 20;

std::uint32_t enqueued(TaskSessionSlot& slot, RunEventQueueItem& item, bool fileChanges) noexcept;

// Takes a document from raw bytes to the queue. Once parsing has succeeded the item owns an arena,
// so each later exit must release it or pass the item to enqueued.
std::uint32_t runEventEntered(TaskSessionSlot& slot, std::uint64_t runId, const std::uint8_t* bytes,
                              std::uint64_t length) noexcept {
  SessionHost& host = *slot.host;
  if (bytes == nullptr && length != 0) return fail(slot, kEventUnreadable, 1);
  const std::string_view document(length == 0 ? "" : reinterpret_cast<const char*>(bytes),
                                  static_cast<std::size_t>(length));
  // Only a document that cannot be taken is classified: a file_changes one is dropped instead.
  auto isFileChanges = [&] { return classifyRunEventDocument(document) == 0; };
  // With a limit of 524,288 bytes, an answer of 600,000 goes on to be parsed and cut, while a
  // file_changes document of 524,289 is dropped before parsing.
  const bool oversized = length > host.limits.runEventDocumentBytes;
  if (oversized && (length > kCuttableRunEventBytes || isFileChanges())) {
    return isFileChanges() ? dropFileChanges(slot) : fail(slot, kEventTooLarge, 1);
  }
  RunEventQueueItem item;
  item.event = parseRunEvent(host.allocator, document);
  // A document past the largest event is read only to be cut: one that is not cut in the end is
  // refused for its size, as it would have been unread.
  if (item.event.error != 0) {
    // Lack of memory is forgiven only for file_changes. For other documents it is recorded as
    // unreadable, or as too large when oversized.
    if (item.event.error == errorNumber(Error::OutOfMemory) && isFileChanges()) return dropFileChanges(slot);
    return fail(slot, oversized ? kEventTooLarge : kEventUnreadable, 1);
  }
  // An event of an unknown kind is accepted but not queued, so it does not end the Run.
  if (item.event.unrecognised) {
    item.event.arena.release();
    return oversized ? fail(slot, kEventTooLarge, 1) : 0;
  }
  // An answer or a tool call larger than the state keeps is cut here, before it is queued: the
  // tool has run by now, and its record must not be refused for the bytes nobody keeps.
  auto cut = cutShownTexts(item.event, kQueuedTextBytes);
  // An empty result means the cutting itself failed; the contained bool says whether anything was
  // shortened.
  if (!cut) {
    item.event.arena.release();
    return fail(slot, kNoMemory, 1);
  }
  if (oversized && !*cut) {
    item.event.arena.release();
    return fail(slot, kEventTooLarge, 1);
  }
  const bool fileChanges = item.event.kind == RunEventKind::FileChanges;
  if (*cut) {
    // A cut event keeps no copy of its document, and is counted as what a queued event may
    // hold at most: its record holds the cut texts, never more than that.
    item.size = std::min(length, host.limits.runEventDocumentBytes);
    item.slotSerial = slot.serial;
    item.runId = runId;
    item.allocator = &host.allocator;
    // Passing false makes a full queue a recorded failure for a cut event, not a silent drop.
    return enqueued(slot, item, false);
  }
  if (length != 0) {
    // The queued item outlives this call, so it needs its own copy of the engine's bytes.
    item.document = static_cast<char*>(host.allocator.allocate(static_cast<std::size_t>(length)));
    if (item.document == nullptr) {
      item.event.arena.release();
      return fileChanges ? dropFileChanges(slot) : fail(slot, kNoMemory, 1);
    }
    std::memcpy(item.document, bytes, static_cast<std::size_t>(length));
  }
  item.documentLength = length;
  item.size = length;
  item.slotSerial = slot.serial;
  item.runId = runId;
  item.allocator = &host.allocator;
  return enqueued(slot, item, fileChanges);
}

// Offers the item to the intake, waiting up to the configured time for room. On success the intake
// has the item; on refusal it is still ours and its storage is released here.
std::uint32_t enqueued(TaskSessionSlot& slot, RunEventQueueItem& item, bool fileChanges) noexcept {
  SessionHost& host = *slot.host;
  const std::uint16_t e = enqueueRunEvent(*host.intake, item, host.durations.enqueueWaitNs);
  if (e == 0) {
    // Only a wake answer of 2 is a failure. The event stays queued even then, although the engine
    // is told it was refused.
    if (requestOwnerWake(host) == 2) return fail(slot, kWakeLost, 1);
    return 0;
  }
  releaseRunEventStorage(item);
  // Only these shortages allow a file_changes event to be dropped. Other refusals, such as having
  // no sequence number left, fail the callback for it too.
  const bool capacity = e == errorNumber(Error::DeadlineExceeded) || e == errorNumber(Error::SessionCapacity) ||
                        e == errorNumber(Error::GlobalCapacity) || e == errorNumber(Error::SessionSlotCapacity);
  if (fileChanges && capacity) return dropFileChanges(slot);
  if (e == errorNumber(Error::EventTooLarge)) return fail(slot, kEventTooLarge, 1);
  if (e == errorNumber(Error::InvalidIdentity)) return fail(slot, kEventUnreadable, 1);
  return fail(slot, kQueueFull, 1);
}

// Compares the ids inside the document, whereas the entry step checked those in the header. The
// caller holds the slot's lock, as the latch may be changed by another callback.
bool requestBelongsToRun(const TaskSessionSlot& slot, const HostRequest& request, std::uint64_t runId) noexcept {
  return request.kind == 1 && request.permission.runId == runId && slot.identityLatch == 1 &&
         request.permission.sessionId.view() == std::string_view(slot.latchedSessionId, slot.latchedSessionIdLength);
}

// Checks and parks a permission request, then blocks until it is settled. Answers 0 with a reply,
// 1 when it goes unanswered and 2 when it failed.
std::uint32_t hostRequestEntered(TaskSessionSlot& slot, std::uint64_t runId, const std::uint8_t* bytes,
                                 std::uint64_t length, HostReplyV1* answer) noexcept {
  SessionHost& host = *slot.host;
  const StateAllocator& a = host.allocator;
  if (bytes == nullptr && length != 0) return fail(slot, kRequestFailed, 2);
  if (length > host.limits.hostRequestDocumentBytes) return fail(slot, kEventTooLarge, 2);
  const std::string_view document(length == 0 ? "" : reinterpret_cast<const char*>(bytes),
                                  static_cast<std::size_t>(length));
  HostRequest request = readHostRequestDocument(a, document);
  if (request.error != 0) return fail(slot, kRequestFailed, 2);
  if (request.kind != 1) {
    freeHostRequest(request);
    return fail(slot, kRequestFailed, 2);
  }
  char* copy = nullptr;
  // A no-ask session parks nothing, so it needs no copy.
  if (!slot.noAsk && length != 0) {
    copy = static_cast<char*>(a.allocate(static_cast<std::size_t>(length)));
    if (copy == nullptr) {
      freeHostRequest(request);
      return fail(slot, kNoMemory, 2);
    }
    std::memcpy(copy, bytes, static_cast<std::size_t>(length));
  }
  // The parked copy quotes the tool's arguments, which may hold the user's text or a credential:
  // it is zeroed before it goes back, on every way out.
  auto dropCopy = [&] {
    if (copy != nullptr) {
      explicit_bzero(copy, static_cast<std::size_t>(length));
      a.free(copy, static_cast<std::size_t>(length));
    }
    copy = nullptr;
  };

  lockTaskSessionSlot(slot);
  // Tested under the lock because another callback may have broken the Run since entry. No end
  // cause is recorded here; the broken mark carries the result.
  if (slot.broken || !requestBelongsToRun(slot, request, runId)) {
    markTaskSessionRunBroken(slot);
    unlockTaskSessionSlot(slot);
    dropCopy();
    freeHostRequest(request);
    return 2;
  }
  // One request is parked at a time. The document pointer is tested too, because an answered
  // request is no longer pending but stays parked until its own thread takes it back.
  if (slot.state != 2 || slot.requestPending || slot.requestDocument != nullptr) {
    recordSessionFailureLocked(slot, kRequestFailed);
    unlockTaskSessionSlot(slot);
    dropCopy();
    freeHostRequest(request);
    return 2;
  }
  if (slot.noAsk) {
    recordSessionFailureLocked(slot, kPermissionRequired);
    slot.permissionRequired = true;
    notifyTaskSessionWaiters(slot);
    unlockTaskSessionSlot(slot);
    const std::uint8_t woken = requestOwnerWake(host);
    freeHostRequest(request);
    return woken == 2 ? 2 : 1;
  }
  // One more increment would wrap to 0 and reuse request numbers, so the Run is broken instead.
  if (slot.requestSequence == UINT64_MAX) {
    slot.broken = true;
    unlockTaskSessionSlot(slot);
    dropCopy();
    freeHostRequest(request);
    return 2;
  }
  ++slot.requestSequence;
  slot.requestPending = true;
  slot.requestAnswered = false;
  // This points into the current stack frame, so it has to be cleared under the lock before the
  // function returns.
  slot.request = &request;
  slot.requestDocument = copy;
  slot.requestDocumentLength = length;
  // The slot owns the copy from here on.
  copy = nullptr;
  slot.state = 3;
  notifyTaskSessionWaiters(slot);
  unlockTaskSessionSlot(slot);

  // The wake is posted without the slot's lock. An answer that arrives before the lock is retaken
  // is not missed, because the loop tests requestPending before it waits.
  const std::uint8_t firstWake = requestOwnerWake(host);
  lockTaskSessionSlot(slot);
  // Without a wake the owner may never look at the request, so clearing requestPending makes the
  // loop below end at once.
  if (firstWake == 2) {
    recordSessionFailureLocked(slot, kWakeLost);
    slot.requestPending = false;
    if (slot.state == 3) slot.state = 2;
    notifyTaskSessionWaiters(slot);
  }
  // A stop of the Run ends the wait: the request goes unanswered and the engine ends the Run.
  while (slot.requestPending && slot.state == 3 && !slot.abortRequested) waitTaskSessionSlot(slot);
  // Only the waiting state is turned back; a state set meanwhile by a close or a broken Run is
  // kept.
  if (slot.state == 3) slot.state = 2;
  const bool active = !slot.broken && slot.identityLatch == 1;
  // An answer alone is not enough. If an event failure such as {3, 2} was recorded during the
  // wait, the reply is freed and the result is 1.
  const bool accepted = active && slot.requestAnswered && !slot.endCauseSet && slot.state != 8;
  // Everything parked is moved out of the slot under one lock hold, so other threads see either
  // the whole request or none, and the zeroing and freeing can follow unlocked.
  char* reply = slot.answer;
  const std::uint64_t replyLength = slot.answerLength;
  char* parkedDocument = slot.requestDocument;
  const std::uint64_t parkedLength = slot.requestDocumentLength;
  slot.answer = nullptr;
  slot.answerLength = 0;
  slot.request = nullptr;
  slot.requestDocument = nullptr;
  slot.requestDocumentLength = 0;
  slot.requestPending = false;
  notifyTaskSessionWaiters(slot);
  unlockTaskSessionSlot(slot);
  if (parkedDocument != nullptr) {
    explicit_bzero(parkedDocument, static_cast<std::size_t>(parkedLength));
    a.free(parkedDocument, static_cast<std::size_t>(parkedLength));
  }
  (void)requestOwnerWake(host);

  if (!accepted) {
    if (reply != nullptr && replyLength != 0) a.free(reply, static_cast<std::size_t>(replyLength));
    freeHostRequest(request);
    // 1 needs both a posted first wake and a Run that is still intact; otherwise the request
    // counts as failed.
    return firstWake != 2 && active ? 1 : 2;
  }
  freeHostRequest(request);
  if (reply == nullptr) return fail(slot, kRequestFailed, 2);
  // The reply now belongs to the engine, which returns it through releaseEngineBuffer.
  answer->bytes = reinterpret_cast<const std::uint8_t*>(reply);
  answer->length = replyLength;
  return 0;
}

}  // namespace

std::uint32_t onRunEvent(void* user, const RunEventHeaderV1* identity, const std::uint8_t* document,
                         std::uint64_t length) noexcept {
  if (user == nullptr) return 1;
  auto& slot = *static_cast<TaskSessionSlot*>(user);
  std::uint64_t runId = 0;
  if (!enterSessionCallback(slot, identity, runId)) return 1;
  const std::uint32_t answer = runEventEntered(slot, runId, document, length);
  leaveSessionCallback(slot);
  return answer;
}

// Reverses the meaning: 0 from onRunEvent becomes 1 here, and a refusal becomes 0.
std::uint8_t onRunEventCallback(void* slot, const RunEventHeaderV1* identity, const std::uint8_t* document,
                                std::uint64_t length) noexcept {
  return onRunEvent(slot, identity, document, length) == 0 ? 1 : 0;
}

std::uint32_t onHostRequest(void* user, const HostRequestV1* identity, const std::uint8_t* document,
                            std::uint64_t length, HostReplyV1* answer) noexcept {
  auto* slot = static_cast<TaskSessionSlot*>(user);
  // With nowhere to put a reply the request cannot be served, so it fails before the identity is
  // looked at.
  if (answer == nullptr) {
    if (slot != nullptr) recordSessionFailure(*slot, kRequestFailed);
    return 2;
  }
  *answer = HostReplyV1{};
  if (slot == nullptr) return 2;
  std::uint64_t runId = 0;
  if (!enterSessionCallback(*slot, identity, runId)) return 2;
  const std::uint32_t result = hostRequestEntered(*slot, runId, document, length, answer);
  leaveSessionCallback(*slot);
  return result;
}

// Frees with the host's allocator, which needs the length unchanged. Clearing the record makes a
// second release of it do nothing.
void releaseEngineBuffer(void* user, HostReplyV1* buffer) noexcept {
  if (user == nullptr || buffer == nullptr) return;
  auto& slot = *static_cast<TaskSessionSlot*>(user);
  if (buffer->bytes != nullptr && buffer->length != 0) {
    slot.host->allocator.free(const_cast<std::uint8_t*>(buffer->bytes), static_cast<std::size_t>(buffer->length));
  }
  *buffer = HostReplyV1{};
}

// The record holds the slot's address, so the slot must outlive every use of these callbacks.
// Events go through the bool form, while host requests keep the 0, 1, 2 answers.
SessionCallbacks sessionCallbacksFor(TaskSessionSlot& slot) noexcept {
  SessionCallbacks callbacks{};
  callbacks.struct_size = SESSION_CALLBACKS_SIZE;
  callbacks.user_data = &slot;
  callbacks.on_event = &onRunEventCallback;
  callbacks.hostRequest = &onHostRequest;
  callbacks.releaseHostResponse = &releaseEngineBuffer;
  return callbacks;
}

// Copies under the slot's lock, because the waiting thread zeroes and frees the parked document
// once it has taken it out of the slot.
PendingHostRequestCopy copyPendingHostRequest(TaskSessionSlot& slot, const StateAllocator& allocator) noexcept {
  PendingHostRequestCopy copy;
  lockTaskSessionSlot(slot);
  if (slot.requestDocument == nullptr) {
    unlockTaskSessionSlot(slot);
    copy.error = errorNumber(Error::NoPendingUiRequest);
    return copy;
  }
  // The document is still parked but no longer awaits an answer, so showing it again would be out
  // of date.
  if (!slot.requestPending) {
    unlockTaskSessionSlot(slot);
    copy.error = errorNumber(Error::StaleUiResponse);
    return copy;
  }
  copy.slotSerial = slot.serial;
  copy.runId = slot.currentRunId;
  copy.sequence = slot.requestSequence;
  // Only the address is kept, so the allocator must live until the copy is freed.
  copy.allocator = &allocator;
  if (slot.requestDocumentLength != 0) {
    copy.document = static_cast<char*>(allocator.allocate(static_cast<std::size_t>(slot.requestDocumentLength)));
    if (copy.document == nullptr) {
      unlockTaskSessionSlot(slot);
      // Returns a fresh record, so the ids already filled in do not travel with the error.
      return PendingHostRequestCopy{.error = errorNumber(Error::OutOfMemory)};
    }
    std::memcpy(copy.document, slot.requestDocument, static_cast<std::size_t>(slot.requestDocumentLength));
    copy.length = slot.requestDocumentLength;
  }
  unlockTaskSessionSlot(slot);
  return copy;
}

// Accepts a copy that holds an error or an empty document, as there is then no block to free. The
// pointer is cleared, so a repeated call frees nothing.
void freePendingHostRequestCopy(PendingHostRequestCopy& copy) noexcept {
  // The request may quote the user's files or the tool's input: zeroed before it goes.
  if (copy.document != nullptr && copy.allocator != nullptr) {
    explicit_bzero(copy.document, static_cast<std::size_t>(copy.length));
    copy.allocator->free(copy.document, copy.length);
  }
  copy.document = nullptr;
  copy.length = 0;
}

}  // namespace app
