// "orvane.files.diff": the recorded diff of one file change of a run. The handler finds the
// change's blob, parks the request in one of eight places and queues a read on the blob store's
// worker; the store's drain hands the read back through the Workbench's diff reply slot, which
// checks the change is still recorded, masks the known secrets and answers. Every parked
// request is answered exactly once (queued reads cancelled at shutdown answer "capacity").
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "app/attachments/attachment_service.h"
#include "app/attachments/preview_methods.h"
#include "app/stores/blob_store.h"
#include "app/stores/workbench.h"

namespace app::attachments {

struct FileDiffServices {
  AttachmentConnection connection;
  Workbench* workbench = nullptr;
  const AttachmentStore* store = nullptr;
  std::array<PendingFileRequest, kPendingFileRequests> places{};
  std::array<FileChangeBlobIdentity, kPendingFileRequests> identities{};  // what each place reads
  std::array<std::uint64_t, kPendingFileRequests> runGenerations{};
  std::uint64_t nextRequestSlotId = 1;
  // The reply a diff is written into, wiped before it is given back.
  StateAllocator allocator = systemStateAllocator();
};

// Points the Workbench's diff reply slot at the services.
void attachFileDiffReplies(FileDiffServices& d) noexcept;

ui::bridge::AsyncBridgeHandlerEntry fileDiffEntry(FileDiffServices& d) noexcept;

// Answers every request still parked unavailable "capacity" and frees its place (shutdown: a
// read the blob worker finishes later finds no place and is dropped).
void answerWaitingFileDiffs(FileDiffServices& d);

}  // namespace app::attachments
