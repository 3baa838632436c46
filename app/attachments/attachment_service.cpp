/*
 * Turns staged files into tokens a page can use, and takes files and tokens back when a batch is
 * cancelled, refused or outlived by its connection. A request passes HandlerGate and
 * resolveActiveBatch, waits in a pending slot, and ends in completeAttachmentAdd, which answers it
 * through the bridge. classifyStagedBatch makes an open batch's entries ready and gives them the
 * ids that tokens are issued for. The shared state is AttachmentServices: the store's staging
 * table, the token and retry records, the active add, and at most one grant and one waiting
 * cancel. Buffers that held names, paths or file contents are wiped before they are let go.
 */
#include "app/attachments/attachment_service.h"

#include <strings.h>

#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <string>

#include "app/attachments/attachment_operations.h"
#include "app/tasks/runtime/task_bridge_methods.h"

namespace app::attachments {

namespace {

// Counters stop at this value instead of wrapping to 0: the gate refuses a call, takeRequestSlot
// gives no slot, and classifyStagedBatch checks its whole id range against it.
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

// The wipe has to come before the assignment, since resetting the entry only drops the old name
// and image bytes and leaves them readable in memory.
void clearStagedEntry(StagedAttachmentEntry& e) {
  explicit_bzero(e.displayName.data(), e.displayName.size());
  if (!e.imageBytes.empty()) explicit_bzero(e.imageBytes.data(), e.imageBytes.size());
  e = StagedAttachmentEntry{};
}

// Deletes a ready entry's file and forgets it; false when the file stays behind.
bool deleteReadyEntry(StagingTable& table, StagedAttachmentEntry& e) {
  if (!deleteStagedAttachmentFile(table, e, false)) return false;
  clearStagedEntry(e);
  return true;
}

// Whether a retry record of the batch still names a cleanup-pending file (nothing is cleared).
bool batchStillPending(const AttachmentServices& s, std::uint64_t generation, std::uint64_t windowId,
                       std::uint64_t batchId) {
  // A record can name its file by batch key or by entry id, and the has-flags say which field
  // counts. An unset key of 0 therefore matches no entry by accident.
  if (s.store == nullptr) return false;
  for (const auto& r : s.retries) {
    if (!r.inUse || r.generation != generation || r.windowId != windowId || r.batchId != batchId) continue;
    for (const auto& e : s.store->table.entries) {
      if (!e.inUse || e.state != EntryState::cleanupPending) continue;
      if ((r.hasBatchKey && e.batchKey == r.batchKey) || (r.hasEntryId && e.entryId == r.entryId)) return true;
    }
  }
  return false;
}

// One entry at a time, so that giving entries back never needs memory of its own.
void releaseItems(AttachmentServices& s, const std::vector<ClassifiedItem>& items) noexcept {
  if (s.store == nullptr) return;
  for (const auto& i : items) releaseStagedEntries(s.store->table, std::span<const std::uint64_t>(&i.entryId, 1));
}

void replyRejected(const BridgeCompletion& c, AttachmentRejectReason reason) {
  char buffer[256];
  auto text = writeAddRejected(reason, buffer);
  if (text) (void)replyJson(c, *text);
}

// Finds each record by token value and resets it, so that a token from a list the page did not get
// leads nowhere.
void withdrawTokens(AttachmentServices& s, std::span<const IssuedToken> issued) {
  for (const auto& t : issued)
    for (auto& r : s.tokens)
      if (r.inUse && r.token == t.token) r = AttachmentTokenRecord{};
}

}  // namespace

// Copies the request id, since the answer may be written long after the call has returned. An id
// longer than kRequestIdCapacity is cut to that length, and an empty one skips the copy because
// its data pointer may be null.
BridgeCompletion completionFor(const ui::bridge::BridgeCall& call,
                               const ui::bridge::BridgeResponder& responder) noexcept {
  BridgeCompletion c;
  c.responder = responder;
  c.idLength = std::min(call.id.size(), kRequestIdCapacity);
  if (c.idLength > 0) std::memcpy(c.id.data(), call.id.data(), c.idLength);
  return c;
}

// Wraps the result in a bridge reply and sends it; true only when the bridge took it. False also
// covers a failed allocation for a long reply.
bool replyJson(const BridgeCompletion& completion, std::string_view result, const StateAllocator& allocator) {
  // A short reply is written on the stack, so that a state word still reaches the page when
  // memory has run out.
  const std::size_t size = result.size() + completion.idLength * 6 + 256;
  char small[2048];
  char* buffer = small;
  if (size > sizeof small) {
    buffer = static_cast<char*>(allocator.allocate(size, 1));
    if (buffer == nullptr) return false;
  }
  ui::bridge::BridgeWriter out{buffer, size};
  // The reply is a view into the buffer, so it must be handed over before the wipe and the free
  // below.
  const std::string_view reply = ui::bridge::writeBridgeResult(out, completion.requestId(), result);
  const bool sent = ui::bridge::completePendingBridgeResponse(completion.responder, reply) == ui::PlatformError::Success;
  // The bridge keeps its own copy: this one may hold a file's text or a display name.
  explicit_bzero(buffer, size);
  if (buffer != small) allocator.free(buffer, size, 1);
  return sent;
}

bool replyCancelled(const BridgeCompletion& completion) { return replyJson(completion, "{\"status\":\"cancelled\"}"); }

void replyTransferRejected(const BridgeCompletion& completion, Error error) {
  replyRejected(completion, rejectReasonForError(error));
}

// Answers requests that carry no batch id. Failed cleanup goes out as a bridge error instead of a
// rejection, and inputBusy is reported as stagingCapacity; batch requests use replyRejected and
// get the reason unchanged.
void replyAttachmentRejected(const BridgeCompletion& c, AttachmentRejectReason reason) {
  if (reason == AttachmentRejectReason::cleanupFailed) {
    (void)replyAttachmentError(c, ui::bridge::BridgeErrorCode::internal_error, "Attachment cleanup failed");
    return;
  }
  if (reason == AttachmentRejectReason::inputBusy) reason = AttachmentRejectReason::stagingCapacity;
  replyRejected(c, reason);
}

// Writes into a fixed stack buffer and takes no allocator, so an error can still be reported after
// an allocation has failed.
bool replyAttachmentError(const BridgeCompletion& completion, ui::bridge::BridgeErrorCode code,
                          std::string_view message) {
  char buffer[1024];
  ui::bridge::BridgeWriter out{buffer, sizeof buffer};
  const std::string_view reply = ui::bridge::writeBridgeError(out, completion.requestId(), code, message);
  return ui::bridge::completePendingBridgeResponse(completion.responder, reply) == ui::PlatformError::Success;
}

void clearStagingGrant(AttachmentServices& s) noexcept {
  // Clearing the vector would free the strings with the paths still in them, so each is
  // overwritten first.
  for (std::string& p : s.grant.paths) explicit_bzero(p.data(), p.size());
  s.grant.paths.clear();
  s.grant.present = false;
  s.grant.windowId = 0;
}

// A new drop replaces the previous grant, and an empty one just revokes it. The paths are copied
// into strings the grant owns.
void grantDroppedPaths(AttachmentServices& s, std::uint64_t windowId, std::span<const std::string_view> paths) {
  clearStagingGrant(s);
  if (paths.empty()) return;
  try {
    for (const std::string_view p : paths) s.grant.paths.emplace_back(p);
  } catch (const std::bad_alloc&) {
    clearStagingGrant(s);  // no grant: the page's add is refused, nothing worse
    return;
  }
  // Set only after every path has been copied, so a half-filled list does not count as a grant.
  s.grant.present = true;
  s.grant.windowId = windowId;
}

// Matches the whole list, in order and byte for byte: a grant for a, b does not cover b, a or a
// alone. A mismatch leaves the grant in place for a later call. A grant whose windowId is 0 fits
// any window.
bool takeStagingGrant(AttachmentServices& s, std::uint64_t windowId, std::span<const std::string_view> paths) noexcept {
  const StagingGrant& g = s.grant;
  if (!g.present || (g.windowId != 0 && g.windowId != windowId) || g.paths.size() != paths.size()) return false;
  for (std::size_t i = 0; i < paths.size(); ++i)
    if (g.paths[i] != paths[i]) return false;
  // A grant is good for one use; the same request made again finds none present.
  clearStagingGrant(s);
  return true;
}

// Counts a handler as in flight for the lifetime of the gate. The caller must look at the status
// first, because a refused gate still constructs. A missing running flag reads as stopping, and a
// missing counter as no capacity.
HandlerGate::HandlerGate(AttachmentServices& s) noexcept : s_(s) {
  if (s.connection.running == nullptr || *s.connection.running != 1) {
    status_ = std::unexpected(Error::BridgeStopping);
  } else if (s.connection.inFlight == nullptr || *s.connection.inFlight == kMax) {
    status_ = std::unexpected(Error::BridgeCallbackCapacity);
  } else {
    ++*s.connection.inFlight;
  }
}

HandlerGate::~HandlerGate() {
  // Only a gate that was let in added to the counter, so only that one takes its count back.
  // Otherwise a refused call would drive the number too low.
  if (status_) --*s_.connection.inFlight;
}

// Checks run from the cheapest facts about the call to the state of the connection, and the first
// failure decides the error. The window and thread are settled before any text from the page is
// parsed.
std::expected<ResolvedBatch, Error> resolveActiveBatch(const AttachmentServices& s, std::uint64_t requestWindow,
                                                       std::string_view generationText, std::string_view batchText,
                                                       bool fileBytesOnly) {
  const AttachmentConnection& c = s.connection;
  if (requestWindow == 0 || c.eventWindow == nullptr || requestWindow != *c.eventWindow)
    return std::unexpected(Error::EventWindowMismatch);
  if (c.onBridgeThread == nullptr || !c.onBridgeThread(c.threadContext))
    return std::unexpected(Error::InvalidBridgeThread);
  if (fileBytesOnly && (c.inputMode == nullptr || *c.inputMode != static_cast<std::uint8_t>(AttachmentInputMode::fileBytes)))
    return std::unexpected(Error::InvalidBridgePayload);
  auto generation = parseCanonicalDecimalId(generationText);
  auto batchId = parseCanonicalDecimalId(batchText);
  if (!generation || !batchId || *batchId == 0) return std::unexpected(Error::InvalidBridgeId);
  // Generation 0 is refused either way, but with a different error. Without fileBytesOnly it is
  // InvalidBridgeId here; with it, the call goes on and ends as NoConnection, or as
  // StaleConnection when a connection is open.
  if (!fileBytesOnly && *generation == 0) return std::unexpected(Error::InvalidBridgeId);
  if (!c.isOpen()) return std::unexpected(Error::NoConnection);
  if (*generation == 0 || *generation != c.currentGeneration()) return std::unexpected(Error::StaleConnection);
  // The first check compared with the window of the current event. This one compares with the
  // window that owns the connection, which can differ.
  if (requestWindow != c.currentWindow()) return std::unexpected(Error::EventWindowMismatch);
  return ResolvedBatch{*generation, *batchId};
}

// Parks a request until its operation reports back. The result is empty when all slots are taken
// or the ids have run out, and nothing has been changed then.
std::optional<std::uint64_t> takeRequestSlot(AttachmentServices& s, std::optional<std::uint64_t> batchId,
                                             std::uint64_t generation, std::uint64_t windowId,
                                             const BridgeCompletion& completion) noexcept {
  if (s.nextRequestSlotId == kMax) return std::nullopt;
  for (auto& p : s.pending) {
    if (p.inUse) continue;
    p.inUse = true;
    // The id comes from a counter, not from the position in the array, so a late completion does
    // not hit a newer request that reuses the place.
    p.slotId = s.nextRequestSlotId++;
    p.hasBatchId = batchId.has_value();
    // A request without a batch stores 0, so hasBatchId must be tested before batchId is read.
    p.batchId = batchId.value_or(0);
    p.generation = generation;
    p.windowId = windowId;
    p.completion = completion;
    return p.slotId;
  }
  return std::nullopt;
}

// Finishes one pending request: free its slot, settle a waiting cancel, then act on the status.
// Only a ready result on a connection that is still the same goes on to get tokens. Each later
// failure has to give the entries back, as the page has no token to release them by.
void completeAttachmentAdd(AttachmentServices& s, std::uint64_t slotId, AttachmentAddResult result) {
  PendingAttachmentRequest* found = nullptr;
  for (auto& p : s.pending)
    if (p.inUse && p.slotId == slotId) found = &p;
  if (found == nullptr) {
    // The request is gone, so there is nobody to answer, but ready entries would hold their files
    // and table places if they were not given back.
    if (result.status == AddStatus::ready) releaseItems(s, result.items);
    return;
  }
  // Works on a copy, because the slot is emptied next and may be taken again; `c` refers into this
  // copy.
  const PendingAttachmentRequest request = *found;
  *found = PendingAttachmentRequest{};
  const BridgeCompletion& c = request.completion;

  // Generation, window and batch must all match, as a batch number alone may recur on another
  // connection. Two requests are answered here: the add hears "cancelled", and the cancel hears
  // how the cleanup went.
  if (s.cancel.present && request.hasBatchId && s.cancel.generation == request.generation &&
      s.cancel.windowId == request.windowId && s.cancel.batchId == request.batchId) {
    (void)replyCancelled(c);
    const PendingAttachmentCancel cancel = s.cancel;
    s.cancel = PendingAttachmentCancel{};
    // A batch that became ready meanwhile has no tokens yet: its entries go with the batch.
    if (result.status == AddStatus::ready) releaseItems(s, result.items);
    // A release that failed counts even when no retry record could keep it (all of them hold
    // other files still waiting): the page must not hear "cleaned" over a file that stayed.
    const bool releaseFailed = !releaseAddBatch(s, cancel.generation, cancel.windowId, cancel.batchId);
    // Three signs of a file left behind: the operation said so itself, the release above failed,
    // or a retry record still names a pending file. Any one of them turns the cancel's answer into
    // a failure.
    const bool failed = (result.status == AddStatus::rejected && result.reason == AttachmentRejectReason::cleanupFailed) ||
                        releaseFailed || batchStillPending(s, cancel.generation, cancel.windowId, cancel.batchId);
    (void)replyJson(cancel.completion, failed ? writeCleanupResult(std::unexpected(Error::CleanupFailed))
                                              : writeCleanupResult(true));
    return;
  }

  switch (result.status) {
    case AddStatus::accepted:
      (void)replyJson(c, "{\"status\":\"accepted\"}");
      return;
    case AddStatus::cancelled:
      // The batch is released before the answer, so "cancelled" is sent only when the release
      // succeeded; otherwise the page is told cleanupFailed.
      if (request.hasBatchId && !releaseAddBatch(s, request.generation, request.windowId, request.batchId)) {
        replyRejected(c, AttachmentRejectReason::cleanupFailed);
        return;
      }
      (void)replyCancelled(c);
      return;
    case AddStatus::rejected:
      if (request.hasBatchId)
        replyRejected(c, result.reason);
      else
        replyAttachmentRejected(c, result.reason);
      return;
    case AddStatus::ready:
      break;
  }

  // The connection may have closed or changed while the operation ran. Tokens would then carry a
  // generation or window that is no longer current, so the entries go back instead.
  if (!s.connection.isOpen() || s.connection.currentGeneration() != request.generation ||
      s.connection.currentWindow() != request.windowId) {
    releaseItems(s, result.items);
    (void)replyCancelled(c);
    return;
  }
  // Room for the lists first, so that nothing below runs out of memory with tokens issued; the
  // issue takes its room before it issues a token. Out of memory in either issues none and
  // leaves `tokens` at OutOfMemory.
  std::vector<std::uint64_t> ids;
  std::vector<IssuedToken> issued;
  std::vector<ReadyAttachment> list;
  std::expected<void, Error> tokens = std::unexpected(Error::OutOfMemory);
  try {
    ids.reserve(result.items.size());
    // Sized rather than reserved, because the issue writes into it through a span; the other two
    // lists grow by push_back within their reserved room.
    issued.resize(result.items.size());
    list.reserve(result.items.size());
    for (const auto& i : result.items) ids.push_back(i.entryId);
    tokens = issueAttachmentToken(s.tokens, request.generation, request.windowId, ids, s.random, issued);
  } catch (const std::bad_alloc&) {
  }
  // Gives back the ready entries by id first, then whatever the batch still holds, which also
  // clears its add record.
  auto releaseAll = [&] {
    releaseItems(s, result.items);
    if (request.hasBatchId) (void)releaseAddBatch(s, request.generation, request.windowId, request.batchId);
  };
  if (!tokens) {
    releaseAll();
    // Running out of memory keeps its own reason; any other failure to issue is reported as a lack
    // of staging capacity.
    const AttachmentRejectReason reason = tokens.error() == Error::OutOfMemory
                                              ? rejectReasonForError(Error::OutOfMemory)
                                              : AttachmentRejectReason::stagingCapacity;
    if (request.hasBatchId)
      replyRejected(c, reason);
    else
      replyAttachmentRejected(c, reason);
    return;
  }
  // Once the add record is cleared below, the batch id on the tokens is what lets releaseAddBatch
  // and releaseReceiveBatch find these entries.
  if (request.hasBatchId) bindTokensToBatch(s.tokens, ids, request.batchId);
  for (std::size_t i = 0; i < result.items.size(); ++i) {
    const auto& item = result.items[i];
    // The token is a view into `issued`, which must stay unchanged until the list has been written
    // out.
    list.push_back({std::string_view(issued[i].token.data(), kTokenLength), item.displayName, item.size, item.image,
                    item.format});
  }
  std::unique_ptr<char[]> buffer(new (std::nothrow) char[kAttachmentListCapacity]);
  std::expected<std::string_view, Error> text = std::unexpected(Error::OutOfMemory);
  // If the buffer could not be had, `text` keeps its OutOfMemory start value and takes the same
  // path as a list that does not fit.
  if (buffer) text = writeAttachmentList(list, {buffer.get(), kAttachmentListCapacity});
  if (!text) {
    // The entries go back; the batch stays active, as after a refusal, until the page cancels it.
    withdrawTokens(s, issued);
    releaseItems(s, result.items);
    (void)replyAttachmentError(c, ui::bridge::BridgeErrorCode::internal_error, "Attachment result encoding failed");
    return;
  }
  // The add is over and its staging slot free for the next one. The record is dropped only if it
  // still belongs to this batch, so a newer add is left alone.
  if (request.hasBatchId && s.add.active && s.add.addBatch && s.add.batchId == request.batchId)
    s.add = AttachmentAddRecord{};
  if (!replyJson(c, *text)) {
    // Tokens go first, so that none is left naming an entry that has been released.
    withdrawTokens(s, issued);
    releaseAll();
  }
}

// Releases a batch wherever it now stands: as the active add, as ready entries behind tokens, or
// in retry records. A failure does not stop the work; the rest is still released and CleanupFailed
// is returned at the end. Otherwise true means something was given back, and false that nothing
// was found.
std::expected<bool, Error> releaseAddBatch(AttachmentServices& s, std::uint64_t generation, std::uint64_t windowId,
                                           std::uint64_t batchId) {
  if (s.store == nullptr) return std::unexpected(Error::RuntimeUnavailable);
  StagingTable& table = s.store->table;
  bool released = false;
  bool failure = false;
  if (s.add.active && s.add.addBatch && s.add.batchId == batchId) {
    const std::uint64_t key = s.add.batchKey;
    // A batch may have only reserved its key. Giving up the reservation counts as a release, even
    // if no files exist under it.
    if (table.reserved && table.reservedKey == key) {
      table.reserved = false;
      table.reservedKey = 0;
      released = true;
    }
    auto r = releaseStagedBatch(table, key);
    if (!r) {
      // This record names the files by batch key, while the one for tokens below leaves the key
      // unset and gives an entry id. batchStillPending understands both forms.
      recordCleanupRetry(s.retries, table, {generation, windowId, batchId, key, true, 0, false, true});
      failure = true;
    } else if (*r) {
      released = true;
    }
    s.add = AttachmentAddRecord{};
  }
  std::array<std::uint64_t, kTokenRecords> ids{};
  const std::size_t n = takeBatchTokens(s.tokens, generation, windowId, batchId, ids);
  for (std::size_t i = 0; i < n; ++i) {
    auto* e = findStagedEntryById(table, ids[i]);
    // An entry that is gone or no longer ready counts neither as released nor as failed here;
    // files waiting for cleanup are the retry sweep's concern.
    if (e == nullptr || e->state != EntryState::ready) continue;
    if (deleteReadyEntry(table, *e)) {
      released = true;
    } else {
      recordCleanupRetry(s.retries, table, {generation, windowId, batchId, 0, false, ids[i], true, true});
      failure = true;
    }
  }
  // Comes last so that the records made above are in the table when it runs, along with those of
  // earlier attempts.
  if (sweepCleanupRetries(s.retries, table, generation, windowId, batchId)) failure = true;
  if (failure) return std::unexpected(Error::CleanupFailed);
  return released;
}

// Differs from releaseAddBatch in four ways: a missing store is simply nothing to release, a
// reservation is not touched, old retries are only looked up and not swept, and the batch id is
// noted as used.
std::expected<bool, Error> releaseReceiveBatch(AttachmentServices& s, std::uint64_t generation,
                                               std::uint64_t windowId, std::uint64_t batchId) {
  if (s.store == nullptr) return false;
  StagingTable& table = s.store->table;
  bool released = false;
  bool failure = false;
  if (s.add.active && s.add.batchId == batchId) {
    // An add batch must go through releaseAddBatch. The refusal comes before anything has been
    // released or recorded.
    if (s.add.addBatch) return std::unexpected(Error::InvalidTransfer);
    auto r = releaseStagedBatch(table, s.add.batchKey);
    if (!r) {
      recordCleanupRetry(s.retries, table, {generation, windowId, batchId, s.add.batchKey, true, 0, false, true});
      failure = true;
    } else if (*r) {
      released = true;
    }
    s.add = AttachmentAddRecord{};
  }
  std::array<std::uint64_t, kTokenRecords> ids{};
  const std::size_t n = takeBatchTokens(s.tokens, generation, windowId, batchId, ids);
  for (std::size_t i = 0; i < n; ++i) {
    auto* e = findStagedEntryById(table, ids[i]);
    if (e == nullptr || e->state != EntryState::ready) continue;
    if (deleteReadyEntry(table, *e)) {
      released = true;
    } else {
      recordCleanupRetry(s.retries, table, {generation, windowId, batchId, 0, false, ids[i], true, true});
      failure = true;
    }
  }
  // Only ever raised here, even if the release failed or found nothing: from 7, releasing 5 leaves
  // 7 and releasing 9 gives 9. A connection reset puts it back to 0.
  s.highestBatchId = std::max(s.highestBatchId, batchId);
  if (failure || batchStillPending(s, generation, windowId, batchId)) return std::unexpected(Error::CleanupFailed);
  return released;
}

// Drops what the old connection held. Pending slots are not emptied: their operations are asked to
// cancel, and completeAttachmentAdd frees each slot when its result arrives.
void releaseConnectionAttachmentSlots(AttachmentServices& s) noexcept {
  clearStagingGrant(s);  // what the user handed the old page is not the new page's
  if (s.store != nullptr)
    for (const auto& p : s.pending)
      if (p.inUse) (void)cancelActiveAttachmentOperations(*s.store, p.slotId);
  // With an operation in flight the batch is not released here. If it still comes back ready,
  // completeAttachmentAdd sees that the connection has changed and releases the items.
  if (s.add.active && s.store != nullptr && !s.store->inFlight.busy) {
    StagingTable& table = s.store->table;
    if (table.reserved && table.reservedKey == s.add.batchKey) {
      table.reserved = false;
      table.reservedKey = 0;
    }
    (void)releaseStagedBatch(table, s.add.batchKey);
  }
  s.add = AttachmentAddRecord{};
  s.highestBatchId = 0;
  // The ids are taken into a fixed array: a reset runs from callers that must not fail, so it
  // allocates nothing.
  std::array<std::uint64_t, kTokenRecords> ids{};
  std::size_t taken = 0;
  // Takes the records of every generation and window. The ids are collected first, because a
  // record is wiped before its entry is looked up.
  for (auto& r : s.tokens) {
    if (!r.inUse) continue;
    ids[taken++] = r.entryId;
    explicit_bzero(r.token.data(), r.token.size());
    r = AttachmentTokenRecord{};
  }
  if (s.store == nullptr) return;
  for (std::size_t i = 0; i < taken; ++i) {
    auto* e = findStagedEntryById(s.store->table, ids[i]);
    if (e != nullptr && e->state == EntryState::ready) (void)deleteReadyEntry(s.store->table, *e);
  }
}

// Goes by the leading bytes, not by name or extension. Each length test guards the comparison
// after it, so short or empty input is simply not an image. For WebP, bytes 4 to 7 hold the RIFF
// size and are skipped; that makes 12 bytes the most ever needed.
std::optional<AttachmentImageFormat> recogniseImage(std::span<const std::uint8_t> p) noexcept {
  static constexpr std::uint8_t kPng[] = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};
  if (p.size() >= 8 && std::memcmp(p.data(), kPng, 8) == 0) return AttachmentImageFormat::png;
  if (p.size() >= 3 && p[0] == 0xFF && p[1] == 0xD8 && p[2] == 0xFF) return AttachmentImageFormat::jpeg;
  if (p.size() >= 12 && std::memcmp(p.data(), "RIFF", 4) == 0 && std::memcmp(p.data() + 8, "WEBP", 4) == 0)
    return AttachmentImageFormat::webp;
  return std::nullopt;
}

namespace {

// Opens a staged file for reading; ReadFailed when it cannot.
std::expected<int, Error> openStagedForRead(IoInterface io, int directory, const StagedPathRecord& record) {
  std::array<char, kStagedPathCapacity> buffer{};
  auto path = formatStagedAttachmentPath(record, buffer);
  if (!path) return std::unexpected(Error::ReadFailed);
  int fd = -1;
  if (io.operations->openAt(io.context, directory, Text(path->data(), path->size()), ui::kIoRead | kIoNoFollow, &fd) !=
      PlatformError::Success)
    return std::unexpected(Error::ReadFailed);
  return fd;
}

// Reads from offset 0 until `out` is full or the file ends.
std::expected<std::size_t, Error> readFilePrefix(IoInterface io, int directory, const StagedPathRecord& record,
                                                 std::span<std::uint8_t> out) {
  auto fd = openStagedForRead(io, directory, record);
  if (!fd) return std::unexpected(fd.error());
  std::size_t got = 0;
  bool failed = false;
  while (got < out.size()) {
    std::size_t n = 0;
    // A read may return less than was asked for, so the loop continues at offset `got`. Zero bytes
    // means the end of the file, which is no error; callers compare the count with what they
    // expect.
    if (io.operations->pread(io.context, *fd, out.data() + got, out.size() - got, got, &n) != PlatformError::Success) {
      failed = true;
      break;
    }
    if (n == 0) break;
    got += n;
  }
  (void)io.operations->close(io.context, *fd);
  // Reported only after the close, so the descriptor is given back on a failed read too.
  if (failed) return std::unexpected(Error::ReadFailed);
  return got;
}

}  // namespace

// NUL is valid UTF-8, so it needs a test of its own.
bool isInlineText(std::string_view bytes) noexcept {
  return bytes.find('\0') == std::string_view::npos && isValidUtf8(bytes);
}

// Has three outcomes: the text, an empty optional when the entry does not qualify (an image, an
// empty file, one over maxBytes, or bytes that are not text), or an error when reading failed.
std::expected<std::optional<std::string>, Error> readInlineText(const StagingTable& table,
                                                               const StagedAttachmentEntry& entry,
                                                               std::uint64_t maxBytes) {
  if (entry.image != 0 || entry.path.size == 0 || entry.path.size > maxBytes) return std::optional<std::string>{};
  // One byte more than recorded: a file that changed size since it was staged shows it.
  std::string bytes;
  try {
    // With 100 bytes recorded the buffer holds 101. A file grown to 150 yields 101 and one cut to
    // 80 yields 80; both differ from 100 and end as FileChanged.
    bytes.resize(static_cast<std::size_t>(entry.path.size) + 1);
  } catch (...) {
    return std::unexpected(Error::OutOfMemory);
  }
  auto got = readFilePrefix(table.io, table.directory, entry.path,
                            {reinterpret_cast<std::uint8_t*>(bytes.data()), bytes.size()});
  if (!got || *got != entry.path.size || !isInlineText({bytes.data(), *got})) {
    explicit_bzero(bytes.data(), bytes.size());
    if (!got) return std::unexpected(got.error());
    if (*got != entry.path.size) return std::unexpected(Error::FileChanged);
    return std::optional<std::string>{};
  }
  // Drops the spare byte, which is not part of the text.
  bytes.resize(*got);
  return std::optional<std::string>{std::move(bytes)};
}

namespace {

// Indexed by the numeric value of AttachmentImageFormat, so the order here must follow that enum.
constexpr std::string_view kFormatExtensions[] = {"png", "jpg", "webp"};

// Decides whether a staged file is an image and, if so, stores its prepared form in the entry. A
// file of another kind succeeds with the entry unchanged. On failure the caller releases the whole
// batch, so no rename is undone here.
std::expected<void, Error> classifyOne(AttachmentStore& store, StagedAttachmentEntry& e) {
  StagingTable& table = store.table;
  if (auto v = verifyStagedFile(table.io, table.directory, e.path); !v) return v;
  std::uint8_t prefix[12] = {};
  auto got = readFilePrefix(table.io, table.directory, e.path, prefix);
  if (!got) return std::unexpected(got.error());
  const auto format = recogniseImage({prefix, *got});
  if (!format) return {};
  const std::string_view ext = kFormatExtensions[static_cast<std::size_t>(*format)];
  if (std::string_view(e.path.extension.data(), e.path.extensionLength) != ext) {
    StagedPathRecord target = e.path;
    // The old extension may be longer: writing jpg over jpeg without this would leave jpgg in the
    // array.
    target.extension.fill(0);
    std::memcpy(target.extension.data(), ext.data(), ext.size());
    target.extensionLength = ext.size();
    // On success this also updates e.path, so the full read below opens the file under its new
    // name.
    if (auto moved = moveStagedAttachmentFile(table.io, table.directory, e.path, target); !moved) return moved;
  }
  if (store.image.prepare == nullptr) return std::unexpected(Error::UnsupportedType);
  std::vector<std::uint8_t> bytes;
  try {
    bytes.resize(e.path.size);
  } catch (...) {
    return std::unexpected(Error::OutOfMemory);
  }
  auto whole = readFilePrefix(table.io, table.directory, e.path, bytes);
  auto wipeBytes = [&] { explicit_bzero(bytes.data(), bytes.size()); };
  if (!whole) {
    wipeBytes();
    return std::unexpected(whole.error());
  }
  if (*whole != bytes.size()) {
    wipeBytes();
    return std::unexpected(Error::FileChanged);
  }
  auto prepared = store.image.prepare(store.image.context, bytes);
  // The raw file contents are no longer needed once prepare has returned, so they are wiped before
  // its result is even looked at.
  wipeBytes();
  if (!prepared || prepared->empty() || prepared->size() > kMaxImageBytes) {
    if (prepared && !prepared->empty()) explicit_bzero(prepared->data(), prepared->size());
    return std::unexpected(Error::UnsupportedType);
  }
  // Set only when everything has succeeded, so an entry marked as an image here has non-empty
  // bytes of at most kMaxImageBytes.
  e.imageBytes = std::move(*prepared);
  e.imageFormat = static_cast<std::uint8_t>(*format);
  e.image = 1;
  return {};
}

}  // namespace

// Renames a staged file, making the target's numbered folder first; a folder that already exists
// is fine. `to` must be a separate record from `from`, which is overwritten.
std::expected<void, Error> moveStagedAttachmentFile(IoInterface io, int directory, StagedPathRecord& from,
                                                    const StagedPathRecord& to) {
  // Room for the 20 digits of the largest 64-bit number and the closing NUL.
  char folder[21];
  const int n = std::snprintf(folder, sizeof folder, "%llu", static_cast<unsigned long long>(to.directory));
  PlatformError err = io.operations->createDirectoryAt(io.context, directory, Text(folder, static_cast<std::size_t>(n)));
  if (err != PlatformError::Success && err != PlatformError::AlreadyExists) return std::unexpected(Error::WriteFailed);
  std::array<char, kStagedPathCapacity> a{};
  std::array<char, kStagedPathCapacity> b{};
  auto fromPath = formatStagedAttachmentPath(from, a);
  if (!fromPath) return std::unexpected(fromPath.error());
  auto toPath = formatStagedAttachmentPath(to, b);
  if (!toPath) return std::unexpected(toPath.error());
  if (io.operations->renameAt(io.context, directory, Text(fromPath->data(), fromPath->size()),
                              Text(toPath->data(), toPath->size())) != PlatformError::Success)
    return std::unexpected(Error::WriteFailed);
  // Only after the rename, so on a failure the record still names the place where the file is.
  from = to;
  return {};
}

// Makes all entries of a batch ready, or none. The checks at the top return with the batch still
// open; from the first classification on, a failure releases it. The result lists the entries in
// batch order.
std::expected<std::vector<ClassifiedItem>, Error> classifyStagedBatch(AttachmentStore& store, std::uint64_t batchKey,
                                                                      std::size_t capacity) {
  StagingTable& table = store.table;
  if (!table.batch.open || table.batch.key != batchKey) return std::unexpected(Error::StaleTransfer);
  const std::uint64_t count = table.batch.entries.size();
  // Every file that was begun must also be finished, otherwise a partly received file would be
  // classified.
  if (table.batch.nextFileIndex != count) return std::unexpected(Error::InvalidTransfer);
  if (capacity < count) return std::unexpected(Error::TooManyFiles);
  // Tested for the whole batch in advance, so the loop that hands out ids cannot run out halfway.
  // With nextEntryId 5 and three files, the ids are 5, 6 and 7, and 8 comes next.
  if (table.nextEntryId == 0 || table.nextEntryId > kMax - count) return std::unexpected(Error::IdentityExhausted);
  for (const auto index : table.batch.entries) {
    auto done = classifyOne(store, table.entries[index]);
    if (!done) {
      auto released = releaseStagedBatch(table, batchKey);
      // A file that stayed behind outranks the reason for the release, so the caller hears
      // CleanupFailed instead of the first error.
      return std::unexpected(released ? done.error() : Error::CleanupFailed);
    }
  }
  std::vector<ClassifiedItem> out;
  try {
    // Done before any entry changes state, while the batch can still be released by its key.
    out.reserve(count);
  } catch (const std::bad_alloc&) {
    // Without room for the list the batch is given up as a failed classification would be.
    auto released = releaseStagedBatch(table, batchKey);
    return std::unexpected(released ? Error::OutOfMemory : Error::CleanupFailed);
  }
  for (const auto index : table.batch.entries) {
    auto& e = table.entries[index];
    e.entryId = table.nextEntryId++;
    e.state = EntryState::ready;
    out.push_back({e.entryId, e.displayName, e.path.size, e.image != 0,
                   static_cast<AttachmentImageFormat>(e.imageFormat)});
  }
  // Closes the batch without releasing its entries; from here on they are reached by entry id.
  table.batch = OpenBatch{};
  return out;
}

// Decodes one chunk of strict base64: whole groups of four, no whitespace, padding only at the
// very end. TWE= has pad 1 and length 2, its word is 0x4D6100, and the output is 4D 61. On an
// error `out` may already hold some decoded bytes.
std::expected<std::size_t, Error> decodeChunk(std::string_view text,
                                              std::span<std::uint8_t, kChunkScratchBytes> out) noexcept {
  const std::size_t n = text.size();
  if (n % 4 != 0 || n == 0) return std::unexpected(Error::InvalidTransfer);
  std::size_t pad = 0;
  if (text[n - 1] == '=') ++pad;
  if (text[n - 2] == '=') ++pad;
  // Worked out before decoding, so a chunk that would not fit is refused before the first write.
  const std::size_t length = n / 4 * 3 - pad;
  if (length == 0 || length > kChunkScratchBytes) return std::unexpected(Error::InvalidTransfer);
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  std::size_t at = 0;
  for (std::size_t i = 0; i < n; i += 4) {
    const bool last = i + 4 == n;
    int v[4];
    for (std::size_t k = 0; k < 4; ++k) {
      // An = is accepted only in the last group and within the counted padding. In AA=A the pad is
      // 1, so the = in third place is looked up as a normal character and refused.
      const bool padding = last && text[i + k] == '=' && k >= 4 - pad;
      v[k] = padding ? 0 : value(text[i + k]);
      if (v[k] < 0) return std::unexpected(Error::InvalidTransfer);
    }
    const std::uint32_t word = (static_cast<std::uint32_t>(v[0]) << 18) | (static_cast<std::uint32_t>(v[1]) << 12) |
                               (static_cast<std::uint32_t>(v[2]) << 6) | static_cast<std::uint32_t>(v[3]);
    // The bits that padding discards must be zero, so that each byte sequence has a single
    // spelling. TWF= would also give 4D 61, but its low byte is 0x40, so it is refused.
    if (last && pad == 2 && (word & 0xFFFF) != 0) return std::unexpected(Error::InvalidTransfer);
    if (last && pad == 1 && (word & 0xFF) != 0) return std::unexpected(Error::InvalidTransfer);
    out[at++] = static_cast<std::uint8_t>(word >> 16);
    if (!(last && pad == 2)) out[at++] = static_cast<std::uint8_t>(word >> 8);
    if (!(last && pad >= 1)) out[at++] = static_cast<std::uint8_t>(word);
  }
  return at;
}

// Both results are string literals, so the view stays valid without an owner.
std::string_view writeReleasedReply(bool released) noexcept {
  return released ? "{\"released\":true}" : "{\"released\":false}";
}

}  // namespace app::attachments
