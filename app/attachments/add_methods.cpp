// The add side: every method parks its request and answers once its file work is done, through
// completeAttachmentAdd. choose and addDropped answer every refusal as a rejected result.
// beginAdd's "clipboard" source reads what another program copied (the page's paste event gives
// a web page neither a picture's bytes nor copied files): the paths come from the system
// clipboard, not from the page, so they are staged as a dialog's are, without a drop's grant.
#include <strings.h>

#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <string>

#include "app/attachments/attachment_methods.h"
#include "app/attachments/attachment_operations.h"
#include "app/attachments/clipboard_source.h"
#include "app/commands/argument_readers.h"
#include "app/tasks/runtime/task_bridge_methods.h"
#include "ui/runtime/open_dialog_paths.h"

namespace app::attachments {

namespace {

using commands::AddSourceKind;
using commands::ListPresence;

constexpr std::size_t kDialogBufferBytes = 65'536;

// A handler's refusal as the bridge error handler_failed with the error's name.
DeferredReply failWith(const BridgeCompletion& c, Error e) {
  (void)replyAttachmentError(c, ui::bridge::BridgeErrorCode::handler_failed, errorName(e));
  return {};
}

DeferredReply answerRejected(const BridgeCompletion& c, AttachmentRejectReason reason) {
  char buffer[256];
  if (auto text = writeTransferRejected(reason, buffer)) (void)replyJson(c, *text);
  return {};
}

// A batch add's request that could not be read: a shortage while reading is the refusal
// "staging_capacity", as every shortage of these methods; a malformed request is the reader's
// bridge error.
DeferredReply failedToRead(const BridgeCompletion& c, Error e) {
  if (e != Error::OutOfMemory) return failWith(c, e);
  replyTransferRejected(c, e);
  return {};
}

void completeRejected(AttachmentServices& s, std::uint64_t slot, AttachmentRejectReason reason) {
  AttachmentAddResult r;
  r.status = AddStatus::rejected;
  r.reason = reason;
  completeAttachmentAdd(s, slot, std::move(r));
}

void completeCancelled(AttachmentServices& s, std::uint64_t slot) {
  AttachmentAddResult r;
  r.status = AddStatus::cancelled;
  completeAttachmentAdd(s, slot, std::move(r));
}

void dropReservation(AttachmentServices& s, std::uint64_t key) {
  if (s.store == nullptr) return;
  StagingTable& t = s.store->table;
  if (t.reserved && t.reservedKey == key) {
    t.reserved = false;
    t.reservedKey = 0;
  }
}

ReservationGate gateOf(const AttachmentStore& store) noexcept { return {store.shuttingDown, store.inFlight.busy}; }

// The open-file dialog: its answer text (the platform interface's layout, which the path add
// reads: line feeds between paths, a line feed inside a name carried as a zero byte) and the
// number of paths, or an error. An answer whose paths do not match its count, or that holds an
// empty path, fails the selection.
std::expected<std::string, Error> runOpenDialog(const AttachmentServices& s, std::size_t& count) {
  count = 0;
  if (s.platform == nullptr || s.platform->slots.showOpenDialog == nullptr)
    return std::unexpected(Error::UnsupportedService);
  std::unique_ptr<char[]> buffer(new (std::nothrow) char[kDialogBufferBytes]);
  if (!buffer) return std::unexpected(Error::OutOfMemory);
  struct Wipe {
    char* bytes;
    ~Wipe() { explicit_bzero(bytes, kDialogBufferBytes); }
  } wipe{buffer.get()};
  ui::OpenDialogOptions options{};
  options.title = ui::Text("Choose files");
  options.allowMultiple = true;
  std::size_t bytes = 0;
  const ui::PlatformError e =
      s.platform->slots.showOpenDialog(s.platform->context, &options, buffer.get(), kDialogBufferBytes, &count, &bytes);
  if (ui::failed(e) || bytes > kDialogBufferBytes) return std::unexpected(Error::ReadFailed);
  if (count == 0) return std::string();
  std::string list(buffer.get(), bytes);
  // One line per path and none empty; a line feed inside a name is still its zero byte here.
  const auto lines = commands::countPathLines(list);
  if (!lines || *lines != count) {
    explicit_bzero(list.data(), list.size());
    return std::unexpected(Error::ReadFailed);
  }
  return list;
}

// The reason of a refused path add by its short table.
AttachmentRejectReason pathAddReason(Error e) noexcept {
  switch (e) {
    case Error::OutOfMemory:
    case Error::Capacity:
      return AttachmentRejectReason::stagingCapacity;
    case Error::ShuttingDown: return AttachmentRejectReason::shuttingDown;
    case Error::InputBusy: return AttachmentRejectReason::inputBusy;
    case Error::CleanupFailed: return AttachmentRejectReason::cleanupFailed;
    default: return AttachmentRejectReason::readFailed;
  }
}

// A path add outside a batch (choose, addDropped).
DeferredReply startPathAdd(AttachmentServices& s, const BridgeCompletion& c, std::uint64_t generation,
                           std::uint64_t windowId, std::string_view list, std::size_t count) {
  auto slot = takeRequestSlot(s, std::nullopt, generation, windowId, c);
  if (!slot) return answerRejected(c, AttachmentRejectReason::stagingCapacity);
  if (s.store == nullptr) {
    completeRejected(s, *slot, AttachmentRejectReason::shuttingDown);
    return {};
  }
  auto key = reserveBatchKey(s.store->table, gateOf(*s.store));
  std::expected<void, Error> started = key ? startReadPaths(*s.store, *slot, *key, count, list)
                                           : std::expected<void, Error>(std::unexpected(key.error()));
  if (!started) completeRejected(s, *slot, pathAddReason(started.error()));
  return {};
}

// The checks choose and addDropped share: refusals are rejected "shutting_down".
bool pathAddAdmitted(const AttachmentServices& s, const ui::bridge::BridgeCall& call) {
  const AttachmentConnection& c = s.connection;
  return c.isOpen() && c.currentGeneration() != 0 && call.windowId != 0 && call.windowId == c.currentWindow();
}

}  // namespace

DeferredReply beginAdd(void* context, const ui::bridge::BridgeCall& call, const ui::bridge::BridgeResponder& responder) {
  auto& s = *static_cast<AttachmentServices*>(context);
  const BridgeCompletion c = completionFor(call, responder);
  HandlerGate gate(s);
  if (auto g = gate.admitted(); !g) return failWith(c, g.error());
  auto request = commands::parseAddRequest(call.payload);
  if (!request)
    return failedToRead(c, request.error() == Error::OutOfMemory ? Error::OutOfMemory : Error::InvalidBridgePayload);
  auto batch = resolveActiveBatch(s, call.windowId, request->generation, request->batchId, false);
  if (!batch) return failWith(c, batch.error());
  const commands::AddSource& source = request->source;
  const bool fileBytesMode = s.connection.inputMode != nullptr &&
                             *s.connection.inputMode == static_cast<std::uint8_t>(AttachmentInputMode::fileBytes);
  bool shapeOk = false;
  switch (source.kind) {
    case AddSourceKind::picker:
      shapeOk = source.pathsGiven == ListPresence::absent && source.filesGiven == ListPresence::absent;
      break;
    case AddSourceKind::native_paths:
      shapeOk = source.pathsGiven == ListPresence::array && source.filesGiven == ListPresence::absent && !fileBytesMode;
      break;
    case AddSourceKind::file_bytes:
      shapeOk = source.filesGiven == ListPresence::array && source.pathsGiven == ListPresence::absent;
      break;
    case AddSourceKind::clipboard:
      shapeOk = source.pathsGiven == ListPresence::absent && source.filesGiven == ListPresence::absent;
      break;
  }
  if (!shapeOk) return failWith(c, Error::InvalidBridgePayload);
  if (batch->batchId <= s.highestBatchId) return answerRejected(c, AttachmentRejectReason::staleTransfer);
  s.highestBatchId = batch->batchId;
  if (s.add.active || s.cancel.present) return answerRejected(c, AttachmentRejectReason::inputBusy);
  if (s.store == nullptr) return failWith(c, Error::RuntimeUnavailable);

  std::array<char, commands::kJoinedPathCapacity> joined{};
  std::size_t joinedLength = 0;
  std::vector<OfferedFile> offered;
  if (source.kind == AddSourceKind::native_paths) {
    // Only the files the user dropped on the window (or chose in a dialog), once.
    if (!source.paths.empty() && source.paths.size() <= kStagedEntries &&
        !takeStagingGrant(s, call.windowId, source.paths))
      return answerRejected(c, AttachmentRejectReason::invalidTransfer);
    auto j = commands::joinPathList(source.paths, std::span<char, commands::kJoinedPathCapacity>(joined));
    if (!j) {
      if (j.error() == Error::TooManyFiles) return answerRejected(c, AttachmentRejectReason::tooManyFiles);
      return failWith(c, Error::InvalidBridgePayload);
    }
    joinedLength = *j;
  } else if (source.kind == AddSourceKind::file_bytes) {
    if (source.files.empty() || source.files.size() > kStagedEntries)
      return answerRejected(c, AttachmentRejectReason::tooManyFiles);
    for (const auto& f : source.files) {
      auto size = parseCanonicalDecimalId(f.sizeBytes);
      if (!size) return failWith(c, Error::InvalidBridgeId);
      offered.push_back({f.name, *size});
    }
  }
  auto key = reserveBatchKey(s.store->table, gateOf(*s.store));
  if (!key) {
    replyTransferRejected(c, key.error());
    return {};
  }
  auto slot = takeRequestSlot(s, batch->batchId, batch->generation, call.windowId, c);
  if (!slot) {
    dropReservation(s, *key);
    return answerRejected(c, AttachmentRejectReason::inputBusy);
  }
  s.add = AttachmentAddRecord{batch->batchId, *key, true, true, source.kind == AddSourceKind::file_bytes};

  if (source.kind == AddSourceKind::file_bytes) {
    if (auto started = startCreateStagedFiles(*s.store, *slot, *key, offered); !started) {
      dropReservation(s, *key);
      completeRejected(s, *slot, rejectReasonForError(started.error()));
    }
    return {};
  }
  std::string picked;
  std::size_t count = 0;
  std::string_view list(joined.data(), joinedLength);
  std::vector<std::uint8_t> picture;
  if (source.kind == AddSourceKind::clipboard) {
    // A picture's bytes are staged as they are; copied files go the path road, as if picked.
    auto pasted = readClipboardFiles(s.platform, s.store->table.maxFileBytes);
    if (!pasted) {
      dropReservation(s, *key);
      completeRejected(s, *slot, rejectReasonForError(pasted.error()));
      return {};
    }
    if (pasted->kind == ClipboardFiles::Kind::picture) {
      picture = std::move(pasted->picture);
      count = 1;
    } else if (pasted->kind == ClipboardFiles::Kind::paths) {
      const std::vector<std::string_view> paths(pasted->paths.begin(), pasted->paths.end());
      picked = ui::openDialogAnswer(paths);
      list = picked;
      count = paths.size();
    }
  } else if (source.kind == AddSourceKind::picker) {
    auto chosen = runOpenDialog(s, count);
    if (!chosen) {
      dropReservation(s, *key);
      completeRejected(s, *slot, AttachmentRejectReason::readFailed);
      return {};
    }
    picked = std::move(*chosen);
    list = picked;
  } else {
    count = source.paths.size();
  }
  const bool stillOurs = s.add.active && s.add.batchKey == *key && s.connection.isOpen() &&
                         s.connection.currentGeneration() == batch->generation &&
                         s.connection.currentWindow() == call.windowId && count != 0;
  if (!stillOurs) {
    dropReservation(s, *key);
    completeCancelled(s, *slot);
  } else if (!picture.empty()) {
    if (auto started = startStageBytes(*s.store, *slot, *key, kPastedPictureName, std::move(picture)); !started) {
      dropReservation(s, *key);
      completeRejected(s, *slot, rejectReasonForError(started.error()));
    }
  } else if (auto started = startReadPaths(*s.store, *slot, *key, count, list); !started) {
    dropReservation(s, *key);
    completeRejected(s, *slot, rejectReasonForError(started.error()));
  }
  if (!picked.empty()) explicit_bzero(picked.data(), picked.size());
  explicit_bzero(joined.data(), joined.size());
  return {};
}

DeferredReply appendAdd(void* context, const ui::bridge::BridgeCall& call, const ui::bridge::BridgeResponder& responder) {
  auto& s = *static_cast<AttachmentServices*>(context);
  const BridgeCompletion c = completionFor(call, responder);
  HandlerGate gate(s);
  if (auto g = gate.admitted(); !g) return failWith(c, g.error());
  struct Wipe {
    AttachmentServices& s;
    ~Wipe() { explicit_bzero(s.scratch.data(), s.scratch.size()); }
  } wipe{s};
  auto chunk = commands::parseTransferChunk(call.payload);
  if (!chunk) return failedToRead(c, chunk.error());
  auto batch = resolveActiveBatch(s, call.windowId, chunk->generation, chunk->batchId, false);
  if (!batch) return failWith(c, batch.error());
  if (!s.add.active) return answerRejected(c, AttachmentRejectReason::staleTransfer);
  if (!s.add.addBatch || !s.add.acceptsChunks || s.add.batchId != batch->batchId)
    return answerRejected(c, AttachmentRejectReason::invalidTransfer);
  if (s.cancel.present) {
    (void)replyCancelled(c);
    return {};
  }
  auto length = decodeChunk(chunk->dataBase64, s.scratch);
  if (!length) return answerRejected(c, AttachmentRejectReason::invalidTransfer);
  auto offset = parseCanonicalDecimalId(chunk->offset);
  if (!offset) return failWith(c, Error::InvalidBridgeId);
  if (s.store == nullptr) return failWith(c, Error::RuntimeUnavailable);
  auto slot = takeRequestSlot(s, batch->batchId, batch->generation, call.windowId, c);
  if (!slot) return answerRejected(c, AttachmentRejectReason::inputBusy);
  if (auto started = startWriteChunk(*s.store, *slot, s.add.batchKey, chunk->fileIndex, *offset,
                                     {s.scratch.data(), *length});
      !started)
    completeRejected(s, *slot, rejectReasonForError(started.error()));
  return {};
}

DeferredReply finishAdd(void* context, const ui::bridge::BridgeCall& call, const ui::bridge::BridgeResponder& responder) {
  auto& s = *static_cast<AttachmentServices*>(context);
  const BridgeCompletion c = completionFor(call, responder);
  HandlerGate gate(s);
  if (auto g = gate.admitted(); !g) return failWith(c, g.error());
  auto ref = commands::parseTransferRef(call.payload);
  if (!ref) return failedToRead(c, ref.error());
  auto batch = resolveActiveBatch(s, call.windowId, ref->generation, ref->batchId, false);
  if (!batch) return failWith(c, batch.error());
  if (!s.add.active) return answerRejected(c, AttachmentRejectReason::staleTransfer);
  if (!s.add.addBatch || !s.add.acceptsChunks || s.add.batchId != batch->batchId)
    return answerRejected(c, AttachmentRejectReason::invalidTransfer);
  if (s.cancel.present) {
    (void)replyCancelled(c);
    return {};
  }
  if (s.store == nullptr) return failWith(c, Error::RuntimeUnavailable);
  auto slot = takeRequestSlot(s, batch->batchId, batch->generation, call.windowId, c);
  if (!slot) return answerRejected(c, AttachmentRejectReason::inputBusy);
  if (auto started = startVerifyStagedFiles(*s.store, *slot, s.add.batchKey); !started)
    completeRejected(s, *slot, rejectReasonForError(started.error()));
  return {};
}

DeferredReply cancelAdd(void* context, const ui::bridge::BridgeCall& call, const ui::bridge::BridgeResponder& responder) {
  auto& s = *static_cast<AttachmentServices*>(context);
  const BridgeCompletion c = completionFor(call, responder);
  HandlerGate gate(s);
  if (auto g = gate.admitted(); !g) return failWith(c, g.error());
  auto ref = commands::parseTransferRef(call.payload);
  if (!ref) return failWith(c, ref.error());
  auto batch = resolveActiveBatch(s, call.windowId, ref->generation, ref->batchId, false);
  if (!batch) return failWith(c, batch.error());
  s.highestBatchId = std::max(s.highestBatchId, batch->batchId);
  if (s.cancel.present && s.cancel.generation == batch->generation && s.cancel.windowId == call.windowId &&
      s.cancel.batchId == batch->batchId)
    return failWith(c, Error::AttachmentCancelBusy);
  for (auto& p : s.pending) {
    if (!p.inUse || !p.hasBatchId || p.generation != batch->generation || p.windowId != call.windowId ||
        p.batchId != batch->batchId)
      continue;
    if (s.store == nullptr) return failWith(c, Error::RuntimeUnavailable);
    if (cancelActiveAttachmentOperations(*s.store, p.slotId)) {
      s.cancel = PendingAttachmentCancel{true, batch->generation, call.windowId, batch->batchId, c};
      return {};
    }
    completeCancelled(s, p.slotId);
  }
  // Every failure of the release, the store gone included, is the page's "cleanup_failed".
  (void)replyJson(c, writeCleanupResult(releaseAddBatch(s, batch->generation, call.windowId, batch->batchId)));
  return {};
}

DeferredReply addDroppedAttachments(void* context, const ui::bridge::BridgeCall& call,
                                    const ui::bridge::BridgeResponder& responder) {
  auto& s = *static_cast<AttachmentServices*>(context);
  const BridgeCompletion c = completionFor(call, responder);
  HandlerGate gate(s);
  if (!gate.admitted()) return answerRejected(c, AttachmentRejectReason::shuttingDown);
  if (!pathAddAdmitted(s, call)) return answerRejected(c, AttachmentRejectReason::shuttingDown);
  static constexpr commands::MemberSpec kMembers[] = {{"paths", commands::MemberType::Array}};
  auto payload = commands::parseStrictObject(call.payload, commands::kAddRequestLimit);
  if (!payload) return answerRejected(c, pathAddReason(payload.error()));
  auto members = commands::readMembers(payload->root, kMembers);
  if (!members) return answerRejected(c, AttachmentRejectReason::readFailed);
  std::vector<std::string_view> paths;
  for (const platform::json::Node p : (*members)[0]->elements()) {
    if (!p.isString()) return answerRejected(c, AttachmentRejectReason::readFailed);
    paths.push_back(*p.asString());
  }
  if (paths.empty() || paths.size() > kStagedEntries) return answerRejected(c, AttachmentRejectReason::tooManyFiles);
  // Only the files the user dropped on the window (or chose in a dialog), once.
  if (!takeStagingGrant(s, call.windowId, paths)) return answerRejected(c, AttachmentRejectReason::invalidTransfer);
  std::array<char, commands::kJoinedPathCapacity> joined{};
  auto j = commands::joinPathList(paths, std::span<char, commands::kJoinedPathCapacity>(joined));
  if (!j) return answerRejected(c, AttachmentRejectReason::readFailed);
  if (!pathAddAdmitted(s, call)) return answerRejected(c, AttachmentRejectReason::shuttingDown);
  auto done = startPathAdd(s, c, s.connection.currentGeneration(), call.windowId, {joined.data(), *j}, paths.size());
  explicit_bzero(joined.data(), joined.size());
  return done;
}

DeferredReply chooseAttachments(void* context, const ui::bridge::BridgeCall& call,
                                const ui::bridge::BridgeResponder& responder) {
  auto& s = *static_cast<AttachmentServices*>(context);
  const BridgeCompletion c = completionFor(call, responder);
  HandlerGate gate(s);
  if (!gate.admitted()) return answerRejected(c, AttachmentRejectReason::shuttingDown);
  if (!pathAddAdmitted(s, call)) return answerRejected(c, AttachmentRejectReason::shuttingDown);
  if (!commands::parseEmptyArguments(call.payload)) return answerRejected(c, AttachmentRejectReason::readFailed);
  std::size_t count = 0;
  auto chosen = runOpenDialog(s, count);
  // No room for the dialog's answer is a shortage, not a failed read.
  if (!chosen) return answerRejected(c, pathAddReason(chosen.error()));
  if (!s.connection.isOpen()) return answerRejected(c, AttachmentRejectReason::shuttingDown);
  DeferredReply done;
  if (count == 0) {
    (void)replyCancelled(c);
  } else if (count > kStagedEntries || chosen->empty()) {
    done = answerRejected(c, AttachmentRejectReason::tooManyFiles);
  } else {
    done = startPathAdd(s, c, s.connection.currentGeneration(), call.windowId, *chosen, count);
  }
  explicit_bzero(chosen->data(), chosen->size());
  return done;
}

std::array<ui::bridge::BridgeHandlerEntry, 5> attachmentBridgeEntries(AttachmentServices& services) noexcept {
  return {{{"orvane.attachments.release", &services, releaseAttachment},
           {"orvane.attachments.beginReceive", &services, beginReceive},
           {"orvane.attachments.appendReceive", &services, appendReceive},
           {"orvane.attachments.finishReceive", &services, finishReceive},
           {"orvane.attachments.cancelReceive", &services, cancelReceive}}};
}

namespace {

// A handler that runs out of memory answers its request OutOfMemory, once: through the place it
// parked the request in, or at once; a request already answered stays answered.
// What a handler had begun when it ran out of memory is undone as a new page connection undoes
// it: its operation asked to stop (its completion then releases the batch), or else the key it
// reserved and the batch it admitted released and the add record it filled cleared. Otherwise
// that add would stay active, and the page, which had its answer, would hear "input_busy" for
// every later add of this connection.
struct BeforeHandler {
  bool addActive = false;
  std::uint64_t addKey = 0;
  bool reserved = false;
  std::uint64_t reservedKey = 0;
};

BeforeHandler stateBefore(const AttachmentServices& s) noexcept {
  BeforeHandler b{s.add.active, s.add.batchKey, false, 0};
  if (s.store != nullptr) {
    b.reserved = s.store->table.reserved;
    b.reservedKey = s.store->table.reservedKey;
  }
  return b;
}

void undoBegunWork(AttachmentServices& s, const BeforeHandler& before, std::optional<std::uint64_t> slotId) {
  const bool begunAdd = s.add.active && (!before.addActive || s.add.batchKey != before.addKey);
  if (s.store != nullptr) {
    AttachmentStore& store = *s.store;
    StagingTable& table = store.table;
    std::optional<std::uint64_t> key;
    if (begunAdd) key = s.add.batchKey;
    else if (table.reserved && (!before.reserved || table.reservedKey != before.reservedKey)) key = table.reservedKey;
    if (key) {
      if (store.inFlight.busy && store.inFlight.batchKey == *key) {
        if (slotId) (void)cancelActiveAttachmentOperations(store, *slotId);
      } else {
        dropReservation(s, *key);
        (void)releaseStagedBatch(table, *key);
      }
    }
  }
  if (begunAdd) s.add = AttachmentAddRecord{};
}

// A shortage is answered by the reason table as every handler's refusals are, rejected
// "staging_capacity"; only cancelAdd, whose answers are "cleaned" or "cleanup_failed", answers it
// with the bridge error.
template <DeferredReply (*Handler)(void*, const ui::bridge::BridgeCall&, const ui::bridge::BridgeResponder&),
          bool Rejects = true>
DeferredReply answeringOutOfMemory(void* context, const ui::bridge::BridgeCall& call,
                                   const ui::bridge::BridgeResponder& responder) {
  auto& services = *static_cast<AttachmentServices*>(context);
  const BeforeHandler before = stateBefore(services);
  try {
    return Handler(context, call, responder);
  } catch (const std::bad_alloc&) {
    auto& s = services;
    std::optional<std::uint64_t> slotId;
    for (const auto& p : s.pending)
      if (p.inUse && p.completion.responder.slot == responder.slot) slotId = p.slotId;
    undoBegunWork(s, before, slotId);
    if (responder.slot == nullptr || !responder.slot->inUse) return {};
    for (auto& p : s.pending)
      if (p.inUse && p.completion.responder.slot == responder.slot) p = PendingAttachmentRequest{};
    if (s.cancel.present && s.cancel.completion.responder.slot == responder.slot) s.cancel = PendingAttachmentCancel{};
    if constexpr (Rejects) return answerRejected(completionFor(call, responder), pathAddReason(Error::OutOfMemory));
    return failWith(completionFor(call, responder), Error::OutOfMemory);
  }
}

}  // namespace

std::array<ui::bridge::AsyncBridgeHandlerEntry, 6> attachmentDeferredEntries(AttachmentServices& services) noexcept {
  return {{{"orvane.attachments.choose", &services, answeringOutOfMemory<chooseAttachments>},
           {"orvane.attachments.addDropped", &services, answeringOutOfMemory<addDroppedAttachments>},
           {"orvane.attachments.beginAdd", &services, answeringOutOfMemory<beginAdd>},
           {"orvane.attachments.appendAdd", &services, answeringOutOfMemory<appendAdd>},
           {"orvane.attachments.finishAdd", &services, answeringOutOfMemory<finishAdd>},
           {"orvane.attachments.cancelAdd", &services, answeringOutOfMemory<cancelAdd, false>}}};
}

}  // namespace app::attachments
