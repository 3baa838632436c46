// "orvane.files.preview": the text of a workspace file a run referred to. The handler resolves
// the reference against the Workbench, parks the request in one of eight places and queues a
// read on the file-preview worker; the drain on the UI thread checks the reference again, masks
// the known secrets and answers. Every parked request is answered exactly once, also at shutdown
// (queued reads are cancelled and answer "error").
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string_view>

#include "app/attachments/attachment_service.h"
#include "app/attachments/preview.h"
#include "app/commands/strict_payload.h"
#include "app/stores/workbench.h"

namespace app::attachments {

inline constexpr std::size_t kPendingFileRequests = 8;

struct PendingFileRequest {
  std::uint64_t requestSlotId = 0;
  BridgeCompletion completion;
  bool inUse = false;
};

// The {"taskId", "runId", <the file's id>} of a preview or a diff request, read strictly:
// canonical decimal ids and an id of 1 to 128 bytes. `id` points into `payload`. OutOfMemory
// when the reading ran out of memory, InvalidBridgePayload for any other fault.
struct RunFileRequest {
  commands::ParsedPayload payload;
  std::uint64_t taskId = 0;
  std::uint64_t runId = 0;
  std::string_view id;
};
[[nodiscard]] std::expected<RunFileRequest, Error> readRunFileRequest(std::string_view text, std::size_t limit,
                                                                     std::span<const commands::MemberSpec> members);

// Parks a completion in the first free place under the next slot id; null when there is no
// Workbench, every place is taken or the slot ids ran out.
[[nodiscard]] PendingFileRequest* parkFileRequest(std::array<PendingFileRequest, kPendingFileRequests>& places,
                                                  std::uint64_t& nextSlotId, const Workbench* workbench,
                                                  const BridgeCompletion& completion);

struct FilePreviewServices {
  AttachmentConnection connection;
  Workbench* workbench = nullptr;
  const AttachmentStore* store = nullptr;  // its shutting-down flag refuses new reads
  FileWorker worker;                       // 8 active, a ring of 8, over its queue (2 threads, 8 places)
  bool ownsQueue = false;
  std::array<PendingFileRequest, kPendingFileRequests> places{};
  std::uint64_t nextRequestSlotId = 1;
  FilePreviewLimits limits;
  BeneathOpen open = BeneathOpen::automatic;
};

// The file reference of a run as the Workbench records it.
struct FileReferenceLookup {
  std::uint64_t workspaceId = 0;
  std::uint64_t workspaceEpoch = 0;
  std::string_view root;
  std::string_view recorded;
  FileReferenceKind kind = FileReferenceKind::relative;
};
[[nodiscard]] std::optional<FileReferenceLookup> lookupFileReference(const Workbench& w, std::uint64_t taskId,
                                                                     std::uint64_t runId, std::string_view referenceId);
// The task's workspace still exists under the same epoch and root and is not being removed.
[[nodiscard]] bool checkWorkspaceBinding(const Workbench& w, const FileReferenceLookup& ref);

// Starts the worker over a queue (its own when `queue` is null).
[[nodiscard]] std::expected<void, Error> startFilePreviewWorker(FilePreviewServices& p, IoInterface io,
                                                                const StateAllocator& allocator, JobQueue* queue,
                                                                void* wakeContext, void (*wake)(void* context));

ui::bridge::AsyncBridgeHandlerEntry filePreviewEntry(FilePreviewServices& p) noexcept;

// Delivers every finished read (UI thread, on each wake).
void drainFilePreviewCompletions(FilePreviewServices& p);
// Stops the worker once and answers what it still held.
void shutdownFilePreviews(FilePreviewServices& p);
// Answers every request still parked "error" and frees its place (shutdown, after the worker
// stopped: a read finishing later finds no place and is dropped).
void answerWaitingFilePreviews(FilePreviewServices& p);

}  // namespace app::attachments
