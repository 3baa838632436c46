// The attachment store's file work: each step that may block (opening a user's files, copying
// them, creating staged files, writing a chunk, checking staged files) is one
// AttachmentOperation on the operation worker, and its outcome is applied on the UI thread when
// the worker has pushed it back. The store admits one operation at a time (its in-flight
// record); a path add runs readPaths, copyFiles and verifyStagedFiles on the same operation, and
// bytes the native side holds (a pasted picture) are staged by one writeBytes step.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "app/attachments/attachment_service.h"
#include "app/attachments/file_operations.h"
#include "app/stores/job_queue.h"

namespace app::attachments {

enum class OperationKind : std::uint8_t {
  readPaths = 0,
  copyFiles = 1,
  createStagedFiles = 2,
  writeChunk = 3,
  verifyStagedFiles = 4,
  writeBytes = 5,  // creates, writes and checks one staged file from the operation's bytes
};

struct AttachmentOperation {
  AttachmentStore* store = nullptr;
  std::uint64_t requestSlotId = 0;
  std::uint64_t batchKey = 0;
  IoInterface io;
  int directory = -1;  // the "attachments" folder
  std::string pathList;
  std::uint64_t count = 0;
  std::vector<OpenedSource> sources;
  std::vector<StagedPathRecord> records;
  std::vector<std::uint8_t> data;
  std::uint64_t offset = 0;
  OperationKind kind = OperationKind::readPaths;
  std::atomic<std::uint8_t> cancelled{0};
  bool failed = false;
  AttachmentRejectReason reason = AttachmentRejectReason::readFailed;
};

// The operation worker over a queue (its own, 2 threads and 4 places, when `queue` is null); the
// wake posts an application wake.
[[nodiscard]] std::expected<void, Error> startAttachmentWorker(AttachmentStore& store, IoInterface io,
                                                               const StateAllocator& allocator, void* wakeContext,
                                                               void (*wake)(void* context), JobQueue* queue = nullptr);

// The store-level starters: ExecutorShuttingDown while the store shuts down, InputBusy while an
// operation is in flight; on success the in-flight record names the request and the key.
[[nodiscard]] std::expected<void, Error> startReadPaths(AttachmentStore& store, std::uint64_t slotId,
                                                        std::uint64_t reservedKey, std::uint64_t count,
                                                        std::string_view pathList);
[[nodiscard]] std::expected<void, Error> startCreateStagedFiles(AttachmentStore& store, std::uint64_t slotId,
                                                                std::uint64_t reservedKey,
                                                                std::span<const OfferedFile> files);
[[nodiscard]] std::expected<void, Error> startWriteChunk(AttachmentStore& store, std::uint64_t slotId,
                                                         std::uint64_t batchKey, std::uint64_t fileIndex,
                                                         std::uint64_t offset, std::span<const std::uint8_t> data);
// One file of the given name and bytes, admitted under the reserved key like a file the page
// declares (the name, size and capacity rules and their errors) and written by the worker; its
// outcome is the batch's ready list (or refusal), as after a path add.
[[nodiscard]] std::expected<void, Error> startStageBytes(AttachmentStore& store, std::uint64_t slotId,
                                                         std::uint64_t reservedKey, std::string_view name,
                                                         std::vector<std::uint8_t> bytes);
[[nodiscard]] std::expected<void, Error> startVerifyStagedFiles(AttachmentStore& store, std::uint64_t slotId,
                                                                std::uint64_t batchKey);

// True when the in-flight operation serves the request; it is then asked to stop.
bool cancelActiveAttachmentOperations(AttachmentStore& store, std::uint64_t slotId) noexcept;

// The completion step: every finished operation applied and answered (UI thread, on each wake).
void drainAttachmentOperations(AttachmentServices& s);

// Stops the operation worker once: parked work cancelled, threads joined, finished operations
// freed, the in-flight batch's staged files released (when a file stays behind, one line at
// error level, logAttachmentCleanupIncomplete; the store's own shutdown tries its entries again).
void shutdownAttachmentOperations(AttachmentStore& store);
// "error: attachment cleanup incomplete at shutdown".
void logAttachmentCleanupIncomplete() noexcept;

// The store's last step, after its operations stopped: every staged file deleted and every
// entry cleared (clearStagingTable), and when a file stayed on disk here or earlier in the
// shutdown, one line at warning level: "attachment shutdown left physical cleanup incomplete".
void shutdownAttachmentStore(AttachmentStore& store);

// The attachment side at shutdown: every parked request answered rejected "shutting_down", the
// operations stopped (shutdownAttachmentOperations), a parked cancel answered by the release of
// its batch, and everything the connection held released.
void shutdownAttachmentServices(AttachmentServices& s);

}  // namespace app::attachments
