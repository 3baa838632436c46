// The attachment methods' state and the steps they share: the attachment store (the staging
// table, the one in-flight file operation, the image operation and the operation worker), the
// page connection as the methods check it, the one add batch, the four parked add requests and
// the one parked cancel, the tokens and cleanup retry records of the connection.
//
// Parked requests are answered through their completion record (the router's responder and the
// request id) exactly once, on the UI thread. Everything here is the UI thread's; the operation
// worker's threads touch only their own operation records (attachment_operations.h).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/attachments/file_worker.h"
#include "app/attachments/replies.h"
#include "app/attachments/staging.h"
#include "app/attachments/tokens.h"
#include "app/base/errors.h"
#include "app/base/io.h"
#include "app/base/state_allocator.h"
#include "app/stores/history_file_store.h"
#include "ui/bridge/bridge_json.h"
#include "ui/bridge/bridge_router.h"
#include "ui/runtime/platform_interface.h"

namespace app::attachments {

inline constexpr std::size_t kPendingAttachmentRequests = 4;
inline constexpr std::size_t kAttachmentOperationSlots = 4;
inline constexpr std::size_t kRequestIdCapacity = 71;
inline constexpr std::size_t kChunkScratchBytes = 131'072;
inline constexpr std::size_t kMaxClassifiedFiles = 64;
inline constexpr std::size_t kMaxImageBytes = 1'400'000;

// How the page sends attachments, announced in the connect reply.
enum class AttachmentInputMode : std::uint8_t { nativePaths = 0, fileBytes = 1 };

// Where a parked request's answer goes.
struct BridgeCompletion {
  ui::bridge::BridgeResponder responder{};
  std::array<char, kRequestIdCapacity> id{};
  std::size_t idLength = 0;
  [[nodiscard]] std::string_view requestId() const noexcept { return {id.data(), idLength}; }
};
[[nodiscard]] BridgeCompletion completionFor(const ui::bridge::BridgeCall& call,
                                             const ui::bridge::BridgeResponder& responder) noexcept;

// Answers a parked request: the bridge result with a JSON text, or a bridge error. False when
// the reply could not be handed to the bridge. A reply past 2 KiB is written into a block of
// `allocator`; the reply's bytes (file contents, display names) are wiped from it and from the
// stack before they are given back.
bool replyJson(const BridgeCompletion& completion, std::string_view result,
               const StateAllocator& allocator = systemStateAllocator());
bool replyAttachmentError(const BridgeCompletion& completion, ui::bridge::BridgeErrorCode code,
                          std::string_view message);
// {"status":"cancelled"}.
bool replyCancelled(const BridgeCompletion& completion);
// The rejected text of the internal error's reason word (the one error-to-reason table).
void replyTransferRejected(const BridgeCompletion& completion, Error error);
// The answer outside a batch (choose and addDropped): the reason's rejected text, except that
// input_busy is written "staging_capacity" and cleanup_failed is the bridge error internal_error
// "Attachment cleanup failed".
void replyAttachmentRejected(const BridgeCompletion& completion, AttachmentRejectReason reason);

struct PendingAttachmentRequest {
  bool inUse = false;
  std::uint64_t batchId = 0;
  bool hasBatchId = false;
  std::uint64_t slotId = 0;
  std::uint64_t generation = 0;
  std::uint64_t windowId = 0;
  BridgeCompletion completion;
};

struct PendingAttachmentCancel {
  bool present = false;
  std::uint64_t generation = 0;
  std::uint64_t windowId = 0;
  std::uint64_t batchId = 0;
  BridgeCompletion completion;
};

// The one batch, add or receive. An add batch waits for file work (open); a receive batch is
// written by the page's chunks on the UI thread.
struct AttachmentAddRecord {
  std::uint64_t batchId = 0;
  std::uint64_t batchKey = 0;
  bool active = false;
  bool addBatch = false;
  bool acceptsChunks = false;
};

// The store's one file operation in flight.
struct AttachmentInFlight {
  bool busy = false;
  std::uint64_t requestSlotId = 0;
  std::uint64_t batchKey = 0;
  std::uint64_t fileIndex = 0;
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
  bool cancelRequested = false;
};

// The host's image operation: an image's whole file in, its prepared bytes (1 to 1,400,000)
// out, or an error.
struct AttachmentImageOperation {
  void* context = nullptr;
  std::expected<std::vector<std::uint8_t>, Error> (*prepare)(void* context, std::span<const std::uint8_t> bytes) =
      nullptr;
};

struct AttachmentOperation;

// The attachment store: the staging table, the add in flight, the image operation, the
// operation worker, and the local archive capability text the store composition built (empty
// when the archive is not enabled), which a Run's file parts carry after their note.
struct AttachmentStore {
  StagingTable table;
  AttachmentInFlight inFlight;
  AttachmentImageOperation image;
  FileWorker worker;  // 4 active, a ring of 4, over its own JobQueue (2 threads, 4 places)
  std::array<AttachmentOperation*, kAttachmentOperationSlots> active{};  // the admitted operations
  bool ownsQueue = false;  // the worker's queue is its own (else the stores' queue, closed here)
  bool shuttingDown = false;
  bool shutdownDone = false;
  bool shutdownCleanupIncomplete = false;  // a staged file stayed on disk during the shutdown
  HistoryBytes archiveCapability;
};

// The page connection as the attachment methods read it (pointers into the shell's records).
struct AttachmentConnection {
  const std::uint8_t* running = nullptr;  // the application gate: 1 while handlers may act
  std::uint64_t* inFlight = nullptr;      // the active-handler counter
  const bool* open = nullptr;
  const std::uint64_t* generation = nullptr;
  const std::uint64_t* window = nullptr;
  const std::uint64_t* eventWindow = nullptr;  // the window whose page may use these methods
  const std::uint8_t* inputMode = nullptr;     // AttachmentInputMode
  bool (*onBridgeThread)(const void* context) noexcept = nullptr;
  const void* threadContext = nullptr;

  [[nodiscard]] bool isOpen() const noexcept { return open != nullptr && *open; }
  [[nodiscard]] std::uint64_t currentGeneration() const noexcept { return generation ? *generation : 0; }
  [[nodiscard]] std::uint64_t currentWindow() const noexcept { return window ? *window : 0; }
};

// A handler counted as active on the connection for as long as it lives. Nothing is counted, and
// admitted() is false, while the application gate is closed or the counter is at its largest.
class ActiveHandler {
 public:
  explicit ActiveHandler(const AttachmentConnection& c) noexcept
      : counter_(c.running != nullptr && *c.running == 1 && c.inFlight != nullptr &&
                         *c.inFlight != std::numeric_limits<std::uint64_t>::max()
                     ? c.inFlight
                     : nullptr) {
    if (counter_ != nullptr) ++*counter_;
  }
  ~ActiveHandler() {
    if (counter_ != nullptr) --*counter_;
  }
  ActiveHandler(const ActiveHandler&) = delete;
  ActiveHandler& operator=(const ActiveHandler&) = delete;

  [[nodiscard]] bool admitted() const noexcept { return counter_ != nullptr; }

 private:
  std::uint64_t* counter_;
};

// The paths the user handed over outside the page: the files of the last real drop on a window
// (the host's files-dropped event) or the last open dialog. The page may name paths to stage
// only when they are exactly these, and only once; anything else it names is refused, so a
// script in the page cannot stage a file the user never gave.
struct StagingGrant {
  bool present = false;
  std::uint64_t windowId = 0;  // 0: any window (a dialog's answer)
  std::vector<std::string> paths;
};

struct AttachmentServices {
  AttachmentConnection connection;
  StagingGrant grant;
  const ui::PlatformInterface* platform = nullptr;  // the open-file dialog of the picker
  IoInterface random;                               // token draws
  AttachmentStore* store = nullptr;                 // null: RuntimeUnavailable
  AttachmentAddRecord add;
  std::array<PendingAttachmentRequest, kPendingAttachmentRequests> pending{};
  std::uint64_t nextRequestSlotId = 1;
  PendingAttachmentCancel cancel;
  std::uint64_t highestBatchId = 0;
  AttachmentTokenTable tokens{};
  CleanupRetryTable retries{};
  std::array<std::uint8_t, kChunkScratchBytes> scratch{};  // a chunk's decoded bytes, zeroed after each
};

// Keeps the paths of a real drop on the window (or of an open dialog, window 0) as the one
// grant the page may stage by path; a later drop or dialog replaces it.
void grantDroppedPaths(AttachmentServices& s, std::uint64_t windowId, std::span<const std::string_view> paths);
// True, and the grant spent, when the page's paths for the window are exactly the granted ones.
[[nodiscard]] bool takeStagingGrant(AttachmentServices& s, std::uint64_t windowId,
                                    std::span<const std::string_view> paths) noexcept;
// Forgets the grant (a new page connection, shutdown), wiping its paths.
void clearStagingGrant(AttachmentServices& s) noexcept;

// The gate every handler passes first: BridgeStopping, BridgeCallbackCapacity; the guard lowers
// the counter again on every way out.
class HandlerGate {
 public:
  explicit HandlerGate(AttachmentServices& s) noexcept;
  ~HandlerGate();
  HandlerGate(const HandlerGate&) = delete;
  HandlerGate& operator=(const HandlerGate&) = delete;
  [[nodiscard]] std::expected<void, Error> admitted() const noexcept { return status_; }

 private:
  AttachmentServices& s_;
  std::expected<void, Error> status_;
};

struct ResolvedBatch {
  std::uint64_t generation = 0;
  std::uint64_t batchId = 0;
};
// The connection check of the batch methods, in its order: EventWindowMismatch,
// InvalidBridgeThread, (InvalidBridgePayload when fileBytesOnly and the page sends paths),
// InvalidBridgeId, NoConnection, StaleConnection, EventWindowMismatch.
[[nodiscard]] std::expected<ResolvedBatch, Error> resolveActiveBatch(const AttachmentServices& s,
                                                                     std::uint64_t requestWindow,
                                                                     std::string_view generation,
                                                                     std::string_view batchId, bool fileBytesOnly);

// Takes the first free request slot: its id, or nothing (all four in use, or the counter spent).
[[nodiscard]] std::optional<std::uint64_t> takeRequestSlot(AttachmentServices& s, std::optional<std::uint64_t> batchId,
                                                           std::uint64_t generation, std::uint64_t windowId,
                                                           const BridgeCompletion& completion) noexcept;

// What file work hands to completeAttachmentAdd.
enum class AddStatus : std::uint8_t { accepted = 0, cancelled = 1, ready = 2, rejected = 3 };
struct ClassifiedItem {
  std::uint64_t entryId = 0;
  std::string_view displayName;
  std::uint64_t size = 0;
  bool image = false;
  AttachmentImageFormat format = AttachmentImageFormat::png;
};
struct AttachmentAddResult {
  AddStatus status = AddStatus::accepted;
  AttachmentRejectReason reason = AttachmentRejectReason::readFailed;
  std::vector<ClassifiedItem> items;
};

// Delivers one outcome to the parked request of the slot id (see the add methods).
void completeAttachmentAdd(AttachmentServices& s, std::uint64_t slotId, AttachmentAddResult result);

// The cancel's release of an add batch: released or not, RuntimeUnavailable, CleanupFailed.
[[nodiscard]] std::expected<bool, Error> releaseAddBatch(AttachmentServices& s, std::uint64_t generation,
                                                         std::uint64_t windowId, std::uint64_t batchId);
// The receive side's release of a batch (no retry record is cleared here).
[[nodiscard]] std::expected<bool, Error> releaseReceiveBatch(AttachmentServices& s, std::uint64_t generation,
                                                             std::uint64_t windowId, std::uint64_t batchId);

// Everything the connection holds released: parked operations asked to stop, the batch's staged
// files released (unless an operation still works on them), the add record, the highest batch
// id and every token cleared, the tokens' ready files deleted. It allocates nothing and cannot
// fail: the page connection's reset and the shutdown call it.
void releaseConnectionAttachmentSlots(AttachmentServices& s) noexcept;

// Turns the complete open batch of the key into ready entries (at most `capacity`): each file
// verified, images recognised by their first bytes, moved to their format's extension and
// prepared by the image operation. Any failure releases the whole batch (CleanupFailed when
// that fails too).
[[nodiscard]] std::expected<std::vector<ClassifiedItem>, Error> classifyStagedBatch(AttachmentStore& store,
                                                                                    std::uint64_t batchKey,
                                                                                    std::size_t capacity);

// Moves a staged file to another path record (making its numbered folder when missing) and, on
// success, copies the target over the source record.
[[nodiscard]] std::expected<void, Error> moveStagedAttachmentFile(IoInterface io, int attachmentsDirectory,
                                                                  StagedPathRecord& from, const StagedPathRecord& to);

// The image format of a file's first bytes, when it is one.
[[nodiscard]] std::optional<AttachmentImageFormat> recogniseImage(std::span<const std::uint8_t> prefix) noexcept;

// The most bytes of a text file that a Run's input may carry inline: the run input's text
// ceiling. A longer file, or one whose bytes are not text, goes to the model as its note alone.
inline constexpr std::uint64_t kMaxInlineTextBytes = 1'048'576;

// Whether the bytes are text the model can be given as they stand: valid UTF-8 with no zero byte.
// Anything else (an archive, an executable, a picture in a format not taken as an image) is
// binary.
[[nodiscard]] bool isInlineText(std::string_view bytes) noexcept;

// A staged plain file's content, when it is text of 1 to maxBytes bytes (isInlineText): read
// whole from its staged path. Nothing for an image, an empty or larger file, or binary content;
// ReadFailed when it cannot be read, FileChanged when it holds other than its recorded size.
[[nodiscard]] std::expected<std::optional<std::string>, Error> readInlineText(const StagingTable& table,
                                                                             const StagedAttachmentEntry& entry,
                                                                             std::uint64_t maxBytes);

// Decodes standard base64 of 1 to 131,072 bytes into the scratch buffer: its length, or
// InvalidTransfer for a length that is not a multiple of 4, a size out of range or a text that
// is not base64 (non-zero leftover bits included).
[[nodiscard]] std::expected<std::size_t, Error> decodeChunk(std::string_view text,
                                                            std::span<std::uint8_t, kChunkScratchBytes> out) noexcept;

// {"released":true|false}.
[[nodiscard]] std::string_view writeReleasedReply(bool released) noexcept;

}  // namespace app::attachments
