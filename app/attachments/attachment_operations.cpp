/*
 * Runs the file work of attachment adds on a job queue while the staging table stays with the UI
 * thread. A start function checks the store, copies what the step needs into an
 * AttachmentOperation and submits it; runOperation does one step and pushes it onto the completion
 * ring. drainAttachmentOperations takes it from there, applies the outcome to the table, and
 * either submits it again for its next step or completes the request. The store's single in-flight
 * record admits one operation at a time and names the request and batch it serves. Shutdown
 * cancels active operations, closes the queue and frees what came back.
 */
#include "app/attachments/attachment_operations.h"

#include <strings.h>

#include <memory>
#include <new>

#include "app/base/app_log.h"

namespace app::attachments {

namespace {

// Only notes the outcome in the operation. The worker releases no batch and answers no request;
// applyOperation does both once the operation is back.
void fail(AttachmentOperation& op, Error e) noexcept {
  op.failed = true;
  op.reason = rejectReasonForError(e);
}

// Works on the operation's own copies of the io, directory, records and data, never on the staging
// table, which the UI thread may change meanwhile.
void runStep(AttachmentOperation* op) {
  switch (op->kind) {
    case OperationKind::readPaths: {
      // The sources were sized when the operation was made, on the UI thread.
      auto opened = openSourcePaths(op->io, op->pathList, op->count, op->sources, op->cancelled);
      if (!opened) {
        fail(*op, opened.error());
      } else if (*opened == StepEnd::cancelled) {
        // A stop noticed inside the step becomes the same flag that a cancel from outside sets, so
        // applyOperation has one thing to test. The release store pairs with its acquire load.
        op->cancelled.store(1, std::memory_order_release);
      }
      break;
    }
    case OperationKind::copyFiles: {
      // One buffer serves all files of the batch. The nothrow form turns lack of memory into an
      // ordinary failed step.
      std::unique_ptr<std::uint8_t[]> buffer(new (std::nothrow) std::uint8_t[kCopyBufferBytes]);
      if (!buffer) {
        fail(*op, Error::OutOfMemory);
        break;
      }
      // Source i belongs to record i: applyOperation filled the records in the order of the
      // batch's entries, after checking that there is one entry for each source.
      for (std::size_t i = 0; i < op->records.size() && i < op->sources.size(); ++i) {
        if (op->cancelled.load(std::memory_order_acquire) != 0) break;
        auto copied = copySourceToStaged(op->io, op->directory, op->sources[i], op->records[i],
                                         {buffer.get(), kCopyBufferBytes}, op->cancelled);
        // The first failure ends the copy. Files already copied stay where they are until
        // applyOperation releases the whole batch.
        if (!copied) {
          fail(*op, copied.error());
          break;
        }
        if (*copied == StepEnd::cancelled) {
          op->cancelled.store(1, std::memory_order_release);
          break;
        }
      }
      break;
    }
    case OperationKind::createStagedFiles:
      for (const auto& r : op->records) {
        if (op->cancelled.load(std::memory_order_acquire) != 0) break;
        if (auto created = createStagedFile(op->io, op->directory, r); !created) {
          fail(*op, Error::WriteFailed);
          break;
        }
      }
      break;
    case OperationKind::writeChunk:
      // A chunk cancelled while it waited for a thread leaves its file alone.
      if (op->cancelled.load(std::memory_order_acquire) != 0) break;
      // startWriteChunk put exactly one record in the operation and checked that the offset and
      // length lie inside that file.
      if (auto w = writeStagedChunk(op->io, op->directory, op->records.front(), op->offset, op->data); !w)
        fail(*op, Error::WriteFailed);
      break;
    // Does creation, writing and verification in one step, each only when the one before it
    // succeeded. A cancel is not looked at here; applyOperation notices it afterwards and releases
    // the batch.
    case OperationKind::writeBytes: {
      const StagedPathRecord& r = op->records.front();
      if (auto created = createStagedFile(op->io, op->directory, r); !created) {
        fail(*op, Error::WriteFailed);
      } else if (auto w = writeStagedChunk(op->io, op->directory, r, 0, op->data); !w) {
        fail(*op, Error::WriteFailed);
      } else if (auto v = verifyStagedFile(op->io, op->directory, r); !v) {
        fail(*op, v.error());
      }
      break;
    }
    case OperationKind::verifyStagedFiles:
      for (const auto& r : op->records) {
        if (op->cancelled.load(std::memory_order_acquire) != 0) break;
        if (auto v = verifyStagedFile(op->io, op->directory, r); !v) {
          fail(*op, v.error());
          break;
        }
      }
      break;
  }
}

// The worker's part: one step of the operation, then back through the ring. A step that runs
// out of memory fails with OutOfMemory; the operation always goes back.
void runOperation(void* context) {
  auto* op = static_cast<AttachmentOperation*>(context);
  try {
    runStep(op);
  } catch (const std::bad_alloc&) {
    fail(*op, Error::OutOfMemory);
  }
  // Only a readPaths step that succeeded leaves its sources open, because the same operation goes
  // on to copy from them. After any other step nothing needs them again.
  const bool keepSources = op->kind == OperationKind::readPaths && !op->failed &&
                           op->cancelled.load(std::memory_order_acquire) == 0;
  if (!keepSources) closeSources(op->io, op->sources);
  // Must be the last use of the operation here: once it is in the ring, the draining thread may
  // submit it again or delete it.
  pushFileWorkerCompletion(op->store->worker, op);
}

// Does no file step, yet still pushes the operation to the ring, since only there are its active
// slot and its worker place given back.
void cancelOperation(void* context) {
  auto* op = static_cast<AttachmentOperation*>(context);
  op->cancelled.store(1, std::memory_order_release);
  closeSources(op->io, op->sources);
  pushFileWorkerCompletion(op->store->worker, op);
}

// Wipes the file bytes, paths and display names before the memory goes back. explicit_bzero is
// used because a plain memset just before a delete may be optimized away.
void freeOperation(AttachmentOperation* op) {
  closeSources(op->io, op->sources);
  if (!op->data.empty()) explicit_bzero(op->data.data(), op->data.size());
  if (!op->pathList.empty()) explicit_bzero(op->pathList.data(), op->pathList.size());
  for (OpenedSource& source : op->sources)
    if (!source.displayName.empty()) explicit_bzero(source.displayName.data(), source.displayName.size());
  delete op;
}

// Submits the operation and keeps it in a free active slot: ShuttingDown or Capacity.
std::expected<void, Error> submitOperation(AttachmentStore& store, AttachmentOperation* op) {
  // The slot count itself is no valid index and so stands for "none free".
  std::size_t slot = kAttachmentOperationSlots;
  for (std::size_t i = 0; i < kAttachmentOperationSlots; ++i)
    if (store.active[i] == nullptr) {
      slot = i;
      break;
    }
  if (slot == kAttachmentOperationSlots) return std::unexpected(Error::Capacity);
  // The slot names the operation before the worker can run it, so a stop that cancels the
  // active slots reaches every operation handed over.
  store.active[slot] = op;
  auto submitted = submitFileWorkerJob(store.worker, {reinterpret_cast<std::uint64_t>(op), op, runOperation, cancelOperation});
  // On refusal the worker holds nothing, so the slot is emptied and the operation still belongs to
  // the caller.
  if (!submitted) store.active[slot] = nullptr;
  return submitted;
}

// Gives the operation's active slot and place back (the operation itself lives on).
void retire(AttachmentStore& store, AttachmentOperation* op) {
  // drainAttachmentOperations calls this before applyOperation, so that a resubmission finds both
  // a slot and a worker place free.
  for (auto& a : store.active)
    if (a == op) a = nullptr;
  releaseFileWorkerPlace(store.worker);
}

// Refuses new work during shutdown, and otherwise while an operation is in flight. Shutdown is
// tested first, so a store that is both busy and closing reports the shutdown.
std::expected<void, Error> storeGate(const AttachmentStore& store) {
  if (store.shuttingDown) return std::unexpected(Error::ExecutorShuttingDown);
  if (store.inFlight.busy) return std::unexpected(Error::InputBusy);
  return {};
}

// Returns null when memory runs out. The unique_ptr owns the operation until a submission
// succeeds; from then on the worker and the drain hold it as a raw pointer, and the caller must
// call release().
std::unique_ptr<AttachmentOperation> makeOperation(AttachmentStore& store, std::uint64_t slotId, std::uint64_t key,
                                                   OperationKind kind) {
  std::unique_ptr<AttachmentOperation> op(new (std::nothrow) AttachmentOperation());
  if (!op) return op;
  op->store = &store;
  op->requestSlotId = slotId;
  op->batchKey = key;
  op->io = store.table.io;
  op->directory = store.table.directory;
  op->kind = kind;
  return op;
}

// Called after a successful submission. That is early enough even when the worker has already
// finished, because the drain runs on this same thread and can't apply the operation before the
// record is set.
void setInFlight(AttachmentStore& store, std::uint64_t slotId, std::uint64_t key) {
  store.inFlight = AttachmentInFlight{true, slotId, key, 0, 0, 0, false};
}

// Leaves a reservation under another key alone, and may be called again when it is already gone.
void dropReservationOf(StagingTable& table, std::uint64_t key) {
  if (table.reserved && table.reservedKey == key) {
    table.reserved = false;
    table.reservedKey = 0;
  }
}

AttachmentAddResult rejectedWith(AttachmentRejectReason reason) {
  AttachmentAddResult r;
  r.status = AddStatus::rejected;
  r.reason = reason;
  return r;
}

// Releases the operation's batch; rejected "cleanup_failed" when a file stays behind.
std::optional<AttachmentAddResult> releaseOperationBatch(AttachmentStore& store, std::uint64_t key) {
  // A readPaths operation that failed or was cancelled holds only its reservation, since its batch
  // is admitted later in applyOperation; later steps hold a batch. Both are given up here, so
  // callers need not know which applies.
  dropReservationOf(store.table, key);
  if (!releaseStagedBatch(store.table, key)) return rejectedWith(AttachmentRejectReason::cleanupFailed);
  return std::nullopt;
}

// A resubmission of the same operation for its next step; the in-flight record stays.
std::optional<AttachmentAddResult> resubmit(AttachmentStore& store, AttachmentOperation* op, OperationKind kind) {
  // Set before the submission, as the worker may start on the operation at once. After nullopt it
  // must not be touched; when a result comes back, the operation is again the caller's to free.
  op->kind = kind;
  auto submitted = submitOperation(store, op);
  if (submitted) return std::nullopt;
  store.inFlight = AttachmentInFlight{};
  closeSources(op->io, op->sources);
  if (auto failed = releaseOperationBatch(store, op->batchKey)) return failed;
  return rejectedWith(submitted.error() == Error::ShuttingDown ? AttachmentRejectReason::shuttingDown
                                                               : AttachmentRejectReason::stagingCapacity);
}

// Applies one finished operation. Gives the result to deliver, or none when the operation goes
// on (it was submitted again and is no longer the caller's).
std::optional<AttachmentAddResult> applyOperation(AttachmentStore& store, AttachmentOperation* op) {
  StagingTable& table = store.table;
  // The second test catches a cancel that was requested after the step had ended but before it was
  // applied, so a finished step can still be reported as cancelled.
  const bool cancelled = op->cancelled.load(std::memory_order_acquire) != 0 || store.inFlight.cancelRequested;
  if (!store.inFlight.busy || store.inFlight.requestSlotId != op->requestSlotId) {
    // Nothing waits on this step any more (shutdown released the batch).
    AttachmentAddResult r;
    r.status = AddStatus::cancelled;
    return r;
  }
  if (cancelled || op->failed) {
    store.inFlight = AttachmentInFlight{};
    // A release that fails outranks both the cancel and the step's own reason: the request then
    // gets "cleanup_failed".
    if (auto failed = releaseOperationBatch(store, op->batchKey)) return failed;
    if (cancelled) {
      AttachmentAddResult r;
      r.status = AddStatus::cancelled;
      return r;
    }
    return rejectedWith(op->reason);
  }
  switch (op->kind) {
    case OperationKind::readPaths: {
      // Tested again, since startReadPaths checked the reservation before the files were opened
      // and it may have changed in between.
      if (!table.reserved || table.reservedKey != op->batchKey) {
        store.inFlight = AttachmentInFlight{};
        closeSources(op->io, op->sources);
        return rejectedWith(AttachmentRejectReason::staleTransfer);
      }
      // The reservation gives way to a real batch under the same key, now that the names and sizes
      // of the opened files are known.
      dropReservationOf(table, op->batchKey);
      std::vector<OfferedFile> offered;
      for (const auto& src : op->sources) offered.push_back({src.displayName, src.size});
      auto admitted = admitTransferBatch(table, offered, false, op->batchKey);
      // copyFiles pairs sources and records by index, so the counts must agree. With 3 sources but
      // 2 entries the batch is released again and the add is rejected as readFailed.
      if (!admitted || table.batch.entries.size() != op->sources.size()) {
        store.inFlight = AttachmentInFlight{};
        closeSources(op->io, op->sources);
        if (admitted) (void)releaseStagedBatch(table, op->batchKey);
        return rejectedWith(admitted ? AttachmentRejectReason::readFailed : rejectReasonForError(admitted.error()));
      }
      // The records are copied from the table in entry order, so the worker doesn't have to read
      // the table.
      op->records.clear();
      for (const auto index : table.batch.entries) op->records.push_back(table.entries[index].path);
      return resubmit(store, op, OperationKind::copyFiles);
    }
    case OperationKind::copyFiles:
      // Every file was copied in full: the batch is complete, and the same operation goes on to
      // verify the staged files (the in-flight record stays).
      table.batch.nextFileIndex = table.batch.entries.size();
      table.batch.nextOffset = 0;
      return resubmit(store, op, OperationKind::verifyStagedFiles);
    case OperationKind::writeBytes:
      // The one file was written, verified and flushed: the batch is complete.
      table.batch.nextFileIndex = table.batch.entries.size();
      table.batch.nextOffset = 0;
      // Its step has already verified the file, so only the classification below remains.
      [[fallthrough]];
    case OperationKind::verifyStagedFiles: {
      // Classified first: should it run out of memory, the batch is still this operation's to
      // give up (abandonOperation).
      auto items = classifyStagedBatch(store, op->batchKey, kMaxClassifiedFiles);
      store.inFlight = AttachmentInFlight{};
      if (!items) {
        // The batch is released only if it is still open under this operation's key, so another
        // batch is never touched.
        if (table.batch.open && table.batch.key == op->batchKey && !releaseStagedBatch(table, op->batchKey))
          return rejectedWith(AttachmentRejectReason::cleanupFailed);
        return rejectedWith(rejectReasonForError(items.error()));
      }
      AttachmentAddResult r;
      r.status = AddStatus::ready;
      r.items = std::move(*items);
      return r;
    }
    case OperationKind::createStagedFiles:
      // The batch stays open with its files created; their contents follow through
      // startWriteChunk, one chunk per operation.
      store.inFlight = AttachmentInFlight{};
      return AttachmentAddResult{};
    case OperationKind::writeChunk: {
      // Copied before the record is cleared, because the checks and the progress below need the
      // chunk's file index, offset and length.
      const AttachmentInFlight chunk = store.inFlight;
      store.inFlight = AttachmentInFlight{};
      OpenBatch& batch = table.batch;
      if (!batch.open || batch.key != op->batchKey) return rejectedWith(AttachmentRejectReason::staleTransfer);
      // startWriteChunk made these checks too, but the progress may only move if the batch still
      // expects exactly this chunk now.
      if (chunk.fileIndex != batch.nextFileIndex || chunk.offset != batch.nextOffset ||
          chunk.fileIndex >= batch.entries.size() || chunk.length == 0)
        return rejectedWith(AttachmentRejectReason::invalidTransfer);
      const std::uint64_t size = table.entries[batch.entries[chunk.fileIndex]].path.size;
      // Compares with the bytes left instead of adding, so huge values can't overflow: for size
      // 100, offset 90 and length 20, 20 > 10 is rejected. Testing the offset first keeps the
      // subtraction from wrapping.
      if (chunk.offset > size || chunk.length > size - chunk.offset)
        return rejectedWith(AttachmentRejectReason::invalidTransfer);
      batch.nextOffset += chunk.length;
      // For a file of 100 bytes, a chunk of 60 moves nextOffset to 60; the next one of 40 brings
      // it to 100, so the index moves to the next file and the offset returns to 0.
      if (batch.nextOffset == size) {
        ++batch.nextFileIndex;
        batch.nextOffset = 0;
      }
      return AttachmentAddResult{};
    }
  }
  return rejectedWith(AttachmentRejectReason::readFailed);
}

}  // namespace

// With a null queue the store makes its own and marks it as owned, which is what later lets
// shutdown destroy it. A queue passed in is closed by shutdown but not destroyed.
std::expected<void, Error> startAttachmentWorker(AttachmentStore& store, IoInterface io,
                                                 const StateAllocator& allocator, void* wakeContext,
                                                 void (*wake)(void* context), JobQueue* queue) {
  if (queue == nullptr) {
    auto made = createJobQueue(io, allocator, 2, kAttachmentOperationSlots);
    if (!made) return std::unexpected(made.error());
    queue = *made;
    store.ownsQueue = true;
  }
  store.worker.io = io;
  store.worker.queue = queue;
  store.worker.wakeContext = wakeContext;
  store.worker.wake = wake;
  // The active limit and the ring size both equal the number of active slots, so each operation
  // handed over has room in the ring when it comes back.
  store.worker.activeLimit = kAttachmentOperationSlots;
  store.worker.ringSize = kAttachmentOperationSlots;
  store.worker.accepting = true;
  return {};
}

std::expected<void, Error> startReadPaths(AttachmentStore& store, std::uint64_t slotId, std::uint64_t reservedKey,
                                          std::uint64_t count, std::string_view pathList) {
  StagingTable& table = store.table;
  // Every refusal gives the reservation up, so a refused path add leaves no key that would keep
  // later adds out.
  auto refuse = [&](Error e) {
    dropReservationOf(table, reservedKey);
    return std::unexpected(e);
  };
  if (auto g = storeGate(store); !g) return refuse(g.error());
  if (!table.reserved || table.reservedKey != reservedKey) return refuse(Error::StaleTransfer);
  if (table.io.operations == nullptr || table.directory < 0) return refuse(Error::StagingCapacity);
  // Comes before the sources are allocated, so a huge count can't ask for more than maxFiles
  // elements.
  if (count > table.maxFiles) return refuse(Error::TooManyFiles);
  if (pathList.empty() || count == 0) return refuse(Error::InvalidInput);
  auto op = makeOperation(store, slotId, reservedKey, OperationKind::readPaths);
  if (!op) return refuse(Error::OutOfMemory);
  // Turns a failed allocation into an error return that also gives up the reservation; the
  // unique_ptr frees the half-filled operation.
  try {
    op->pathList.assign(pathList);
    op->sources.assign(count, OpenedSource{});
  } catch (const std::bad_alloc&) {
    return refuse(Error::OutOfMemory);
  }
  op->count = count;
  if (auto submitted = submitOperation(store, op.get()); !submitted) return refuse(submitted.error());
  (void)op.release();
  setInFlight(store, slotId, reservedKey);
  return {};
}

namespace {

// Hands the operation of a batch just admitted to the worker; when the worker takes nothing, the
// batch's entries are given back.
std::expected<void, Error> submitBatchOperation(AttachmentStore& store, std::unique_ptr<AttachmentOperation> op,
                                                std::uint64_t slotId, std::uint64_t key) {
  // On this path the unique_ptr still owns the operation and deletes it on return.
  if (auto submitted = submitOperation(store, op.get()); !submitted) {
    (void)releaseStagedBatch(store.table, key);
    return submitted;
  }
  (void)op.release();
  setInFlight(store, slotId, key);
  return {};
}

}  // namespace

std::expected<void, Error> startCreateStagedFiles(AttachmentStore& store, std::uint64_t slotId,
                                                  std::uint64_t reservedKey, std::span<const OfferedFile> files) {
  if (auto g = storeGate(store); !g) return g;
  StagingTable& table = store.table;
  if (!table.reserved || table.reservedKey != reservedKey) return std::unexpected(Error::StaleTransfer);
  // From here the key belongs to a batch instead of a reservation, so the failures after the
  // admission release the batch.
  dropReservationOf(table, reservedKey);
  auto admitted = admitTransferBatch(table, files, false, reservedKey);
  if (!admitted) return std::unexpected(admitted.error());
  auto op = makeOperation(store, slotId, reservedKey, OperationKind::createStagedFiles);
  if (!op) {
    (void)releaseStagedBatch(table, reservedKey);
    return std::unexpected(Error::OutOfMemory);
  }
  for (const auto index : table.batch.entries) op->records.push_back(table.entries[index].path);
  return submitBatchOperation(store, std::move(op), slotId, reservedKey);
}

// Takes chunks strictly in order: once 60 bytes of file 0 are applied, only file index 0 with
// offset 60 is accepted. A refusal leaves the batch open and its progress unchanged.
std::expected<void, Error> startWriteChunk(AttachmentStore& store, std::uint64_t slotId, std::uint64_t batchKey,
                                           std::uint64_t fileIndex, std::uint64_t offset,
                                           std::span<const std::uint8_t> data) {
  if (auto g = storeGate(store); !g) return g;
  const OpenBatch& batch = store.table.batch;
  if (!batch.open || batch.key != batchKey) return std::unexpected(Error::StaleTransfer);
  if (fileIndex != batch.nextFileIndex || offset != batch.nextOffset || fileIndex >= batch.entries.size())
    return std::unexpected(Error::InvalidTransfer);
  const StagedPathRecord& record = store.table.entries[batch.entries[fileIndex]].path;
  if (offset > record.size || data.size() > record.size - offset) return std::unexpected(Error::InvalidTransfer);
  if (data.empty()) return std::unexpected(Error::InvalidInput);
  auto op = makeOperation(store, slotId, batchKey, OperationKind::writeChunk);
  if (!op) return std::unexpected(Error::OutOfMemory);
  op->records.push_back(record);
  // The operation needs its own copy, because the worker writes the bytes after this call has
  // returned.
  op->data.assign(data.begin(), data.end());
  op->offset = offset;
  if (auto submitted = submitOperation(store, op.get()); !submitted) {
    // The unique_ptr deletes the operation without going through freeOperation, so the copied
    // bytes are wiped here.
    explicit_bzero(op->data.data(), op->data.size());
    return submitted;
  }
  (void)op.release();
  setInFlight(store, slotId, batchKey);
  // Filled in after setInFlight, which zeroes these fields. applyOperation later advances the
  // batch by them.
  store.inFlight.fileIndex = fileIndex;
  store.inFlight.offset = offset;
  store.inFlight.length = data.size();
  return {};
}

std::expected<void, Error> startStageBytes(AttachmentStore& store, std::uint64_t slotId, std::uint64_t reservedKey,
                                           std::string_view name, std::vector<std::uint8_t> bytes) {
  if (auto g = storeGate(store); !g) return g;
  StagingTable& table = store.table;
  if (!table.reserved || table.reservedKey != reservedKey) return std::unexpected(Error::StaleTransfer);
  dropReservationOf(table, reservedKey);
  if (table.io.operations == nullptr || table.directory < 0) return std::unexpected(Error::StagingCapacity);
  const OfferedFile offered{name, bytes.size()};
  // The batch is admitted with the exact size of the bytes, the same size the worker's write is
  // verified against through the record.
  auto admitted = admitTransferBatch(table, std::span<const OfferedFile>(&offered, 1), false, reservedKey);
  if (!admitted) return std::unexpected(admitted.error());
  auto op = makeOperation(store, slotId, reservedKey, OperationKind::writeBytes);
  if (!op || table.batch.entries.size() != 1) {
    (void)releaseStagedBatch(table, reservedKey);
    return std::unexpected(Error::OutOfMemory);
  }
  op->records.push_back(table.entries[table.batch.entries.front()].path);
  op->data = std::move(bytes);
  return submitBatchOperation(store, std::move(op), slotId, reservedKey);
}

std::expected<void, Error> startVerifyStagedFiles(AttachmentStore& store, std::uint64_t slotId,
                                                  std::uint64_t batchKey) {
  if (auto g = storeGate(store); !g) return g;
  const OpenBatch& batch = store.table.batch;
  if (!batch.open || batch.key != batchKey) return std::unexpected(Error::StaleTransfer);
  // The index equals the entry count only when every file has received all its bytes, so a batch
  // of 2 files with nextFileIndex at 1 is refused.
  if (batch.nextFileIndex != batch.entries.size()) return std::unexpected(Error::InvalidTransfer);
  // The same limit is passed to classifyStagedBatch when the operation is applied, so a batch too
  // large for it is refused before any file is read.
  if (batch.entries.size() > kMaxClassifiedFiles) return std::unexpected(Error::StaleTransfer);
  auto op = makeOperation(store, slotId, batchKey, OperationKind::verifyStagedFiles);
  if (!op) return std::unexpected(Error::OutOfMemory);
  for (const auto index : batch.entries) op->records.push_back(store.table.entries[index].path);
  // A refused submission leaves the batch open and the in-flight record unset.
  if (auto submitted = submitOperation(store, op.get()); !submitted) return submitted;
  (void)op.release();
  setInFlight(store, slotId, batchKey);
  return {};
}

// Only asks for the stop and doesn't wait for it: the request is answered later by the drain, once
// the step is back. Returns false when the operation in flight belongs to another request or there
// is none.
bool cancelActiveAttachmentOperations(AttachmentStore& store, std::uint64_t slotId) noexcept {
  if (!store.inFlight.busy || store.inFlight.requestSlotId != slotId) return false;
  store.inFlight.cancelRequested = true;
  // The callback is a lambda without captures, passed with a context pointer, so the store and
  // slot id travel in this local struct. It lives on the stack and is valid only during the call.
  struct Request {
    AttachmentStore& store;
    std::uint64_t slotId;
  } request{store, slotId};
  underFileWorkerLock(
      store.worker,
      [](void* context) noexcept {
        const auto& r = *static_cast<Request*>(context);
        for (auto* op : r.store.active)
          if (op != nullptr && op->requestSlotId == r.slotId) op->cancelled.store(1, std::memory_order_release);
      },
      &request);
  return true;
}

namespace {

// An operation whose completion ran out of memory ends there: when its request still waits on
// it, the in-flight record is cleared and its batch (or the reservation it was admitted under)
// released, as a failed step's would be, and the request is refused for want of memory.
AttachmentAddResult abandonOperation(AttachmentStore& store, AttachmentOperation* op) noexcept {
  closeSources(op->io, op->sources);
  // If the request no longer owns the in-flight record, its batch isn't this operation's to
  // release, and only the sources are closed.
  if (store.inFlight.busy && store.inFlight.requestSlotId == op->requestSlotId) {
    store.inFlight = AttachmentInFlight{};
    dropReservationOf(store.table, op->batchKey);
    if (!releaseStagedBatch(store.table, op->batchKey)) return rejectedWith(AttachmentRejectReason::cleanupFailed);
  }
  return rejectedWith(rejectReasonForError(Error::OutOfMemory));
}

}  // namespace

void drainAttachmentOperations(AttachmentServices& s) {
  if (s.store == nullptr) return;
  AttachmentStore& store = *s.store;
  // Runs until the ring is empty, so one call handles several completions, including a resubmitted
  // step that finishes while the loop is still going.
  while (auto* raw = static_cast<AttachmentOperation*>(takeFileWorkerCompletion(store.worker))) {
    retire(store, raw);
    // Read now because freeOperation deletes the operation before the request is completed.
    const std::uint64_t slotId = raw->requestSlotId;
    std::optional<AttachmentAddResult> result;
    try {
      result = applyOperation(store, raw);
      // The worker may already be running the next step, so the operation must be neither read nor
      // freed here.
      if (!result) continue;  // submitted again
    } catch (const std::bad_alloc&) {
      result = abandonOperation(store, raw);
    }
    freeOperation(raw);
    // Outside the catch: the request is completed once, whatever its completion runs into.
    completeAttachmentAdd(s, slotId, std::move(*result));
  }
}

// A second call returns at once through shutdownDone. The operations collected here are freed
// without being applied, so no request is completed from this function.
void shutdownAttachmentOperations(AttachmentStore& store) {
  if (store.shutdownDone) return;
  // Makes storeGate refuse further starts before the worker is told to stop.
  store.shuttingDown = true;
  // No more admissions, and every admitted operation asked to stop, in one hold of the lock.
  stopAcceptingFileJobs(
      store.worker,
      [](void* context) noexcept {
        for (auto* op : static_cast<AttachmentStore*>(context)->active)
          if (op != nullptr) op->cancelled.store(1, std::memory_order_release);
      },
      &store);
  if (store.worker.queue != nullptr) {
    // Closed before the ring is emptied, so operations that come back during the close are still
    // collected by the loop below.
    closeJobQueue(store.worker.queue);
    if (store.ownsQueue) destroyJobQueue(store.worker.queue);
    store.worker.queue = nullptr;
  }
  store.worker.shutDown = true;
  while (auto* raw = static_cast<AttachmentOperation*>(takeFileWorkerCompletion(store.worker))) {
    retire(store, raw);
    freeOperation(raw);
  }
  // No completion will be applied any more, so the reservation or batch of the interrupted
  // operation is given up here. A failed release is logged, as no request is left to report it to.
  if (store.inFlight.busy) {
    dropReservationOf(store.table, store.inFlight.batchKey);
    if (!releaseStagedBatch(store.table, store.inFlight.batchKey)) logAttachmentCleanupIncomplete();
    store.inFlight = AttachmentInFlight{};
  }
  store.shutdownDone = true;
}

void logAttachmentCleanupIncomplete() noexcept { appLog(LogLevel::Error, "attachment cleanup incomplete at shutdown"); }

void shutdownAttachmentStore(AttachmentStore& store) {
  if (!clearStagingTable(store.table)) store.shutdownCleanupIncomplete = true;
  // The flag may already be set when this is called. It is cleared after the warning, so a further
  // call warns only if clearing the table fails again.
  if (store.shutdownCleanupIncomplete) {
    appLog(LogLevel::Warning, "attachment shutdown left physical cleanup incomplete");
    store.shutdownCleanupIncomplete = false;
  }
  store.archiveCapability.reset();
}

// The order matters: waiting requests are answered first, then the worker is stopped, and only
// then is a parked cancel carried out, when no step can still be writing to the files it removes.
// The connection's slots go last.
void shutdownAttachmentServices(AttachmentServices& s) {
  clearStagingGrant(s);
  for (auto& p : s.pending) {
    if (!p.inUse) continue;
    const BridgeCompletion c = p.completion;
    // The slot is emptied before the reply goes out, working from a copy of the completion, so the
    // request can't be found and answered a second time.
    p = PendingAttachmentRequest{};
    (void)replyJson(c, "{\"status\":\"rejected\",\"reason\":\"shutting_down\"}");
  }
  if (s.store != nullptr) shutdownAttachmentOperations(*s.store);
  if (s.cancel.present) {
    // Handled the same way: copied and cleared first. Its reply carries the real outcome of
    // releasing the batch.
    const PendingAttachmentCancel cancel = s.cancel;
    s.cancel = PendingAttachmentCancel{};
    (void)replyJson(cancel.completion,
                    writeCleanupResult(releaseAddBatch(s, cancel.generation, cancel.windowId, cancel.batchId)));
  }
  releaseConnectionAttachmentSlots(s);
}

}  // namespace app::attachments
