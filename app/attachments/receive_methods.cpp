// The receive side and the release of one token: every method answers in its own reply.
#include <strings.h>

#include <cstring>
#include <memory_resource>
#include <new>

#include "app/attachments/attachment_methods.h"
#include "app/attachments/file_declarations.h"
#include "app/attachments/file_operations.h"
#include "app/commands/argument_readers.h"
#include "app/tasks/runtime/task_bridge_methods.h"

namespace app::attachments {

namespace {

using commands::MemberSpec;
using commands::MemberType;

// The error arm of a reply: the bridge sees a failed call with the error's name, not a status the
// page can read as an answer.
SyncReply failWith(Error e) { return std::unexpected(errorName(e)); }

// A rejection is a successful reply whose body carries the status and reason, so callers return it
// as a value. It turns into an error only when the buffer cannot hold that body.
SyncReply rejected(AttachmentRejectReason reason, char* buffer, std::size_t capacity) {
  auto text = writeTransferRejected(reason, {buffer, capacity});
  if (!text) return failWith(Error::NoSpaceLeft);
  return *text;
}

// Text exactly as long as the buffer still fits, since no terminator is written. The returned view
// points into the caller's buffer and lives no longer than it does.
SyncReply copyReply(std::string_view text, char* buffer, std::size_t capacity) {
  if (text.size() > capacity) return failWith(Error::NoSpaceLeft);
  std::memcpy(buffer, text.data(), text.size());
  return std::string_view(buffer, text.size());
}

// The receive side's reasons.
AttachmentRejectReason transferErrorToReason(Error e) noexcept {
  // Several errors share one reason, so the page cannot tell a failed write from an empty file. An
  // error without a case of its own, InvalidTransfer included, falls to the default and reads as
  // invalidTransfer.
  switch (e) {
    case Error::ReadFailed:
    case Error::WriteFailed:
    case Error::InvalidDisplayName:
    case Error::EmptyFile:
      return AttachmentRejectReason::readFailed;
    case Error::OutOfMemory:
    case Error::StagingCapacity:
    case Error::IdentityExhausted:
    case Error::InputBusy:
      return AttachmentRejectReason::stagingCapacity;
    case Error::ExecutorShuttingDown: return AttachmentRejectReason::shuttingDown;
    case Error::TooManyFiles: return AttachmentRejectReason::tooManyFiles;
    case Error::UnsupportedType: return AttachmentRejectReason::unsupportedType;
    case Error::FileChanged: return AttachmentRejectReason::fileChanged;
    case Error::FileTooLarge: return AttachmentRejectReason::fileTooLarge;
    case Error::TextFileTooLarge: return AttachmentRejectReason::textFileTooLarge;
    case Error::StaleTransfer: return AttachmentRejectReason::staleTransfer;
    default: return AttachmentRejectReason::invalidTransfer;
  }
}

// Writes one received chunk into its staged file and advances the open batch.
std::expected<void, Error> writeReceivedChunk(AttachmentStore& store, std::uint64_t batchKey, std::uint64_t fileIndex,
                                              std::uint64_t offset, std::span<const std::uint8_t> bytes) {
  // Checked before the table is touched, so no chunk is written once shutdown has begun.
  if (store.shuttingDown) return std::unexpected(Error::ExecutorShuttingDown);
  StagingTable& table = store.table;
  OpenBatch& batch = table.batch;
  // A key that no longer matches means the table's open batch is not the one the caller's record
  // was made for.
  if (!batch.open || batch.key != batchKey) return std::unexpected(Error::StaleTransfer);
  // Chunks must arrive in strict order, file by file and without gaps or repeats. After the last
  // file nextFileIndex equals the entry count, so the size test also stops a further chunk before
  // it indexes past the end.
  if (fileIndex != batch.nextFileIndex || offset != batch.nextOffset || fileIndex >= batch.entries.size())
    return std::unexpected(Error::InvalidTransfer);
  const StagedPathRecord& record = table.entries[batch.entries[fileIndex]].path;
  // Comparing offset with size first keeps the unsigned subtraction from wrapping. With a size of
  // 10 and an offset of 8, two bytes fit and three are refused. Empty chunks are refused because
  // they would never advance the batch.
  if (bytes.empty() || offset > record.size || bytes.size() > record.size - offset)
    return std::unexpected(Error::InvalidTransfer);
  // The position moves only after the write succeeds, so after a failed one the same file index
  // and offset are still the ones expected.
  if (auto w = writeStagedChunk(table.io, table.directory, record, offset, bytes); !w)
    return std::unexpected(Error::WriteFailed);
  batch.nextOffset += bytes.size();
  // A file is complete when its declared size is reached. For 20 bytes sent as 12 and 8,
  // nextOffset goes 12, then 20, and the batch steps to the next file at offset 0.
  if (batch.nextOffset == record.size) {
    ++batch.nextFileIndex;
    batch.nextOffset = 0;
  }
  return {};
}

// A receive request that could not be read: a shortage while reading is refused by the receive
// side's reason table ("staging_capacity"); a malformed request is the reader's bridge error.
SyncReply failedToRead(Error e, char* buffer, std::size_t capacity) {
  if (e == Error::OutOfMemory) return rejected(transferErrorToReason(e), buffer, capacity);
  return failWith(e);
}

// Clears the whole shared scratch buffer on every way out of the scope, early returns and
// exceptions included. explicit_bzero is used because a plain memset whose result is never read
// may be optimised away.
struct ScratchWipe {
  AttachmentServices& s;
  ~ScratchWipe() { explicit_bzero(s.scratch.data(), s.scratch.size()); }
};

}  // namespace

// Opens a batch: it reads the request, checks it against the connection and earlier batches, has
// the table admit all files together, and only then records the batch as active for appendReceive
// and finishReceive.
SyncReply beginReceive(void* context, const ui::bridge::BridgeCall& call, char* buffer, std::size_t capacity) {
  auto& s = *static_cast<AttachmentServices*>(context);
  HandlerGate gate(s);
  if (auto g = gate.admitted(); !g) return failWith(g.error());
  static constexpr MemberSpec kMembers[] = {
      {"generation", MemberType::String}, {"batchId", MemberType::String}, {"files", MemberType::Array}};
  auto payload = commands::parseStrictObject(call.payload, kReceiveArgumentLimit);
  if (!payload) return failedToRead(payload.error(), buffer, capacity);
  auto members = commands::readMembers(payload->root, kMembers);
  if (!members) return failWith(Error::InvalidBridgePayload);
  // The list's own faults are one malformed request to the page; a shortage is a shortage.
  auto files = parseReceiveFileList(*(*members)[2], std::pmr::get_default_resource(), {});
  if (!files) {
    return failedToRead(files.error() == Error::OutOfMemory ? Error::OutOfMemory : Error::InvalidBridgePayload, buffer,
                        capacity);
  }
  auto batch = resolveActiveBatch(s, call.windowId, commands::stringOf((*members)[0]),
                                  commands::stringOf((*members)[1]), true);
  if (!batch) return failWith(batch.error());
  // Batch ids must rise, though gaps are allowed: after 3, both 2 and 3 are stale, while 4 or 7 is
  // taken.
  if (batch->batchId <= s.highestBatchId) return rejected(AttachmentRejectReason::staleTransfer, buffer, capacity);
  // Recorded before the checks below, so a begin they refuse has still used up its id, and the
  // next try needs a higher one.
  s.highestBatchId = batch->batchId;
  // There is one record for the batch in progress, so a second begin waits until the first is
  // finished or released.
  if (s.add.active) return rejected(AttachmentRejectReason::stagingCapacity, buffer, capacity);
  if (files->empty() || files->size() > kStagedEntries)
    return rejected(AttachmentRejectReason::tooManyFiles, buffer, capacity);
  std::vector<OfferedFile> offered;
  for (const auto& f : *files) {
    // Sizes travel as decimal strings. One that does not parse refuses the whole list before
    // anything is admitted.
    auto size = parseCanonicalDecimalId(f.sizeText);
    if (!size) return rejected(AttachmentRejectReason::invalidTransfer, buffer, capacity);
    offered.push_back({f.name, *size});
  }
  if (s.store == nullptr) return failWith(Error::RuntimeUnavailable);
  if (s.store->shuttingDown) return rejected(AttachmentRejectReason::shuttingDown, buffer, capacity);
  auto key = admitTransferBatch(s.store->table, offered, true, std::nullopt);
  if (!key) return rejected(transferErrorToReason(key.error()), buffer, capacity);
  // Set only once admission has given a key, since append and finish reach the staged files
  // through batchKey.
  s.add = AttachmentAddRecord{batch->batchId, *key, true, false, true};
  return copyReply("{\"status\":\"accepted\"}", buffer, capacity);
}

// Takes one chunk: it decodes the data into the shared scratch buffer and hands it to
// writeReceivedChunk, which alone decides whether the file index and offset are the next ones due.
SyncReply appendReceive(void* context, const ui::bridge::BridgeCall& call, char* buffer, std::size_t capacity) {
  auto& s = *static_cast<AttachmentServices*>(context);
  HandlerGate gate(s);
  if (auto g = gate.admitted(); !g) return failWith(g.error());
  // Declared after the gate and so destroyed before it: the wipe runs while this call still holds
  // the gate.
  ScratchWipe wipe{s};
  auto chunk = commands::parseTransferChunk(call.payload);
  if (!chunk) return failedToRead(chunk.error(), buffer, capacity);
  auto batch = resolveActiveBatch(s, call.windowId, chunk->generation, chunk->batchId, true);
  if (!batch) return failWith(batch.error());
  if (!s.add.active) return rejected(AttachmentRejectReason::staleTransfer, buffer, capacity);
  // The active record can belong to a batch that was not opened by beginReceive. Such a batch
  // takes no chunks from here, whatever its id.
  if (s.add.addBatch) return rejected(AttachmentRejectReason::invalidTransfer, buffer, capacity);
  if (s.add.batchId != batch->batchId) return rejected(AttachmentRejectReason::staleTransfer, buffer, capacity);
  auto offset = parseCanonicalDecimalId(chunk->offset);
  if (!offset) return rejected(AttachmentRejectReason::invalidTransfer, buffer, capacity);
  auto length = decodeChunk(chunk->dataBase64, s.scratch);
  if (!length) return rejected(AttachmentRejectReason::invalidTransfer, buffer, capacity);
  if (s.store == nullptr) return failWith(Error::RuntimeUnavailable);
  auto written = writeReceivedChunk(*s.store, s.add.batchKey, chunk->fileIndex, *offset, {s.scratch.data(), *length});
  if (!written) return rejected(transferErrorToReason(written.error()), buffer, capacity);
  return copyReply("{\"status\":\"accepted\"}", buffer, capacity);
}

// Turns a fully received batch into tokens. Refusals up to the shutdown check leave the batch
// untouched. After that a returned failure gives the batch up, while an exception thrown before
// the record is cleared leaves it open for a second finish.
SyncReply finishReceive(void* context, const ui::bridge::BridgeCall& call, char* buffer, std::size_t capacity) {
  auto& s = *static_cast<AttachmentServices*>(context);
  HandlerGate gate(s);
  if (auto g = gate.admitted(); !g) return failWith(g.error());
  auto ref = commands::parseTransferRef(call.payload);
  if (!ref) return failedToRead(ref.error(), buffer, capacity);
  auto batch = resolveActiveBatch(s, call.windowId, ref->generation, ref->batchId, true);
  if (!batch) return failWith(batch.error());
  if (!s.add.active) return rejected(AttachmentRejectReason::staleTransfer, buffer, capacity);
  if (s.add.addBatch) return rejected(AttachmentRejectReason::invalidTransfer, buffer, capacity);
  if (s.add.batchId != batch->batchId) return rejected(AttachmentRejectReason::staleTransfer, buffer, capacity);
  if (s.store == nullptr) return failWith(Error::RuntimeUnavailable);
  StagingTable& table = s.store->table;
  const std::uint64_t key = s.add.batchKey;
  if (s.store->shuttingDown) {
    (void)releaseStagedBatch(table, key);
    s.add = AttachmentAddRecord{};
    return rejected(AttachmentRejectReason::shuttingDown, buffer, capacity);
  }
  auto items = classifyStagedBatch(*s.store, key, kStagedEntries);
  if (!items) {
    (void)releaseStagedBatch(table, key);
    // Cleared together with the staged batch, or a later append or finish would use the key of a
    // batch already released.
    s.add = AttachmentAddRecord{};
    return rejected(transferErrorToReason(items.error()), buffer, capacity);
  }
  // The classified files of a finish that cannot go on: each ready one deleted; true when one
  // is left for a later cleanup.
  const auto dropClassified = [&] {
    // Entries are looked up again by id, and one no longer in the table is skipped.
    bool pending = false;
    for (const auto& item : *items) {
      auto* e = findStagedEntryById(table, item.entryId);
      if (e == nullptr) continue;
      if (e->state == EntryState::ready && deleteStagedAttachmentFile(table, *e, false)) {
        *e = StagedAttachmentEntry{};
      } else if (e->state == EntryState::cleanupPending) {
        // The state is read again after a failed delete, so an entry which that delete left in
        // cleanupPending is counted here too.
        pending = true;
      }
    }
    // One retry is recorded for the whole batch, however many of its files are pending.
    if (pending) {
      recordCleanupRetry(s.retries, table, {batch->generation, call.windowId, batch->batchId, key, true, 0, false, true});
    }
    return pending;
  };
  // The turning point: from here the record no longer names the batch, so this call must either
  // issue tokens for the files or drop them.
  s.add = AttachmentAddRecord{};
  // Every list the finish needs is made before a token is issued: a shortage then deletes the
  // batch's files instead of leaving them staged under no record and no token.
  std::vector<std::uint64_t> ids;
  // Sized rather than reserved, because issueAttachmentToken fills existing elements, one for each
  // id.
  std::vector<IssuedToken> issued;
  std::vector<ReadyAttachment> list;
  // Starts as a shortage, so an exception caught below takes the same branch as a refusal by
  // issueAttachmentToken.
  std::expected<void, Error> tokens = std::unexpected(Error::OutOfMemory);
  try {
    ids.reserve(items->size());
    issued.resize(items->size());
    list.reserve(items->size());
    for (const auto& i : *items) ids.push_back(i.entryId);
    tokens = issueAttachmentToken(s.tokens, batch->generation, call.windowId, ids, s.random, issued);
  } catch (const std::bad_alloc&) {
  }
  if (!tokens) {
    // A shortage is no different to the page from a full token table: the batch is gone.
    if (dropClassified()) return failWith(Error::CleanupFailed);
    return rejected(AttachmentRejectReason::stagingCapacity, buffer, capacity);
  }
  // Done before the reply is written, because the release on failure below names the batch by its
  // id and not by its tokens.
  bindTokensToBatch(s.tokens, ids, batch->batchId);
  // Items and issued tokens pair by index, as the ids were collected in item order. The list was
  // reserved to this length, so these pushes do not reallocate.
  for (std::size_t i = 0; i < items->size(); ++i) {
    const auto& item = (*items)[i];
    list.push_back({std::string_view(issued[i].token.data(), kTokenLength), item.displayName, item.size, item.image,
                    item.format});
  }
  std::expected<std::string_view, Error> text = std::unexpected(Error::OutOfMemory);
  try {
    text = writeAttachmentList(list, {buffer, capacity});
  } catch (const std::bad_alloc&) {
  }
  // Without a reply the page never learns the tokens and could not release them one by one, so the
  // whole batch is released here.
  if (!text) {
    (void)releaseReceiveBatch(s, batch->generation, call.windowId, batch->batchId);
    return failWith(text.error());
  }
  return *text;
}

// Does not look at the active record itself but leaves the batch to releaseReceiveBatch. Unlike
// the other receive methods, it reports a shortage while reading as a bridge error, not as a
// rejection.
SyncReply cancelReceive(void* context, const ui::bridge::BridgeCall& call, char* buffer, std::size_t capacity) {
  auto& s = *static_cast<AttachmentServices*>(context);
  HandlerGate gate(s);
  if (auto g = gate.admitted(); !g) return failWith(g.error());
  auto ref = commands::parseTransferRef(call.payload);
  if (!ref) return failWith(ref.error());
  auto batch = resolveActiveBatch(s, call.windowId, ref->generation, ref->batchId, true);
  if (!batch) return failWith(batch.error());
  auto released = releaseReceiveBatch(s, batch->generation, call.windowId, batch->batchId);
  if (!released) return failWith(released.error());
  return copyReply(writeReleasedReply(*released), buffer, capacity);
}

// Gives back one file by its token. The request carries no generation or batch id, so the
// connection is checked here directly and the token's own record supplies the rest.
SyncReply releaseAttachment(void* context, const ui::bridge::BridgeCall& call, char* buffer, std::size_t capacity) {
  auto& s = *static_cast<AttachmentServices*>(context);
  HandlerGate gate(s);
  if (auto g = gate.admitted(); !g) return failWith(g.error());
  const AttachmentConnection& c = s.connection;
  if (!c.isOpen()) return failWith(Error::NoConnection);
  if (c.currentGeneration() == 0) return failWith(Error::StaleConnection);
  // Window 0 is refused on its own, so it cannot match a connection whose current window is also
  // 0.
  if (call.windowId == 0 || call.windowId != c.currentWindow()) return failWith(Error::EventWindowMismatch);
  static constexpr MemberSpec kMembers[] = {{"token", MemberType::String}};
  auto payload = commands::parseStrictObject(call.payload, 4096);
  if (!payload) return failWith(payload.error());
  auto members = commands::readMembers(payload->root, kMembers);
  if (!members) return failWith(Error::InvalidBridgePayload);
  const std::string_view token = commands::stringOf((*members)[0]);
  if (token.size() != kTokenLength) return failWith(Error::InvalidBridgePayload);
  // Only lowercase hex passes: "a" is accepted and "A" makes the payload invalid, which differs
  // from a well-formed token that is merely unknown.
  for (const char ch : token)
    if (!((ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f'))) return failWith(Error::InvalidBridgePayload);
  auto index = findStagedAttachmentByToken(s.tokens, token);
  // An unknown token is an ordinary answer, not an error. Releasing the same token twice gives
  // true, then false.
  if (!index) return copyReply(writeReleasedReply(false), buffer, capacity);
  AttachmentTokenRecord& record = s.tokens[*index];
  // A token of another generation or window gets the same answer as an unknown one, and its record
  // is left in place.
  if (record.generation != c.currentGeneration() || record.windowId != call.windowId)
    return copyReply(writeReleasedReply(false), buffer, capacity);
  // Copied out first, because the next line resets the record it comes from.
  const std::uint64_t entryId = record.entryId;
  // The token is forgotten before its file is deleted, so it stays unusable even when the deletion
  // fails and the call answers CleanupFailed.
  record = AttachmentTokenRecord{};
  if (s.store == nullptr) return failWith(Error::RuntimeUnavailable);
  auto* e = findStagedEntryById(s.store->table, entryId);
  // Only a ready entry is deleted here. In any other state it is left alone and the answer is
  // false.
  if (e == nullptr || e->state != EntryState::ready) return copyReply(writeReleasedReply(false), buffer, capacity);
  if (!deleteStagedAttachmentFile(s.store->table, *e, false)) return failWith(Error::CleanupFailed);
  *e = StagedAttachmentEntry{};
  return copyReply(writeReleasedReply(true), buffer, capacity);
}

}  // namespace app::attachments
