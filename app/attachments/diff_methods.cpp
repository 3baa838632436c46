/*
 * Answers a diff request in two halves joined by a slot id. diffFile checks the call, parks its
 * completion in a place and has submitFileDiff queue a blob read; diffRead later receives the
 * result, finds the place by that id and replies through deliverReady or deliverUnavailable. A
 * place is emptied before its reply is sent, so whichever of the read, a failed submit or the
 * shutdown sweep comes first gives the answer and a later one finds nothing. The places,
 * identities and run generations are parallel arrays that share one index.
 */
#include "app/attachments/diff_methods.h"

#include <strings.h>

#include <cstdint>
#include <cstring>
#include <limits>
#include <new>
#include <span>

#include "app/base/json_buffer_writer.h"
#include "app/commands/strict_payload.h"
#include "app/stores/blob_jobs.h"
#include "app/stores/secret_masking.h"
#include "app/tasks/runtime/task_bridge_methods.h"

namespace app::attachments {

namespace {

// Bounds the escaped JSON, not the raw diff: 200,000 quotes take 400,000 bytes and fit, while
// 200,000 control bytes at six each take 1,200,000 and exceed 1,048,576.
constexpr std::size_t kDiffReplyBytes = 1 << 20;
constexpr std::size_t kDiffArgumentLimit = 4096;

// The values index kReasonWords, so both lists must keep the same order.
enum class DiffReason : std::uint8_t { notRecorded = 0, capacity = 1, missing = 2, corrupt = 3 };
constexpr std::string_view kReasonWords[] = {"not_recorded", "capacity", "missing", "corrupt"};

// The returned text points into the caller's buffer, which must outlive it; on overflow it is
// empty.
std::string_view writeUnavailable(DiffReason reason, char* buffer, std::size_t capacity) {
  JsonBufferWriter w(buffer, capacity);
  w.raw("{\"status\":\"unavailable\",\"reason\":\"");
  w.raw(kReasonWords[static_cast<std::size_t>(reason)]);
  w.raw("\",\"content\":\"\"}");
  return w.overflowed() ? std::string_view() : w.text();
}

// Finds the parked request but does not clear it; the caller does that. Null means it was already
// answered.
PendingFileRequest* takePlace(FileDiffServices& d, std::uint64_t slotId) {
  for (auto& r : d.places)
    if (r.inUse && r.requestSlotId == slotId) return &r;
  return nullptr;
}

void answerUnavailable(const BridgeCompletion& c, DiffReason reason) {
  // The longest text, the one with "not_recorded", takes 61 bytes.
  char buffer[128];
  (void)replyJson(c, writeUnavailable(reason, buffer, sizeof buffer));
}

void deliverUnavailable(FileDiffServices& d, std::uint64_t slotId, DiffReason reason) {
  PendingFileRequest* place = takePlace(d, slotId);
  if (place == nullptr) return;
  // The completion is copied first because the reset wipes it, and the reset comes before the
  // reply so that a second delivery finds no place.
  const BridgeCompletion c = place->completion;
  *place = PendingFileRequest{};
  answerUnavailable(c, reason);
}

void deliverReady(FileDiffServices& d, std::uint64_t slotId, std::string_view content, bool complete, bool redacted) {
  PendingFileRequest* place = takePlace(d, slotId);
  if (place == nullptr) return;
  const BridgeCompletion c = place->completion;
  *place = PendingFileRequest{};
  // The place is already cleared, so each path from here on has to answer through c itself.
  auto* buffer = static_cast<char*>(d.allocator.allocate(kDiffReplyBytes, 1));
  if (buffer == nullptr) {
    answerUnavailable(c, DiffReason::capacity);  // no room for the reply: a shortage, not an encoding fault
    return;
  }
  // The buffer will hold file text, so it is wiped with explicit_bzero before the free; a plain
  // memset there could be optimised away.
  JsonBufferWriter w(buffer, kDiffReplyBytes);
  w.raw("{\"status\":\"ready\",\"content\":");
  w.string(content);
  w.raw(complete ? ",\"complete\":true" : ",\"complete\":false");
  w.raw(redacted ? ",\"redacted\":true}" : ",\"redacted\":false}");
  if (w.overflowed()) {
    (void)replyAttachmentError(c, ui::bridge::BridgeErrorCode::internal_error, "File change diff encoding failed");
  } else if (!replyJson(c, w.text(), d.allocator)) {
    // A reply that cannot be handed over for want of memory reads as a shortage.
    answerUnavailable(c, DiffReason::capacity);
  }
  // An encoding that overflowed has written as much of the diff as fitted.
  explicit_bzero(buffer, w.size());
  d.allocator.free(buffer, kDiffReplyBytes, 1);
}

// Matches on what the read was made for, not on the change's id: the run's generation, then the
// artifact's order, generation, size and digest must all agree.
const FileChange* findRecordedChange(const Workbench& w, std::uint64_t taskId, std::uint64_t runGeneration,
                                     const FileChangeBlobIdentity& identity) {
  for (const TaskSlot& task : w.tasks) {
    if (task.present == 0 || task.id != taskId) continue;
    for (const RunSlot& run : task.runs) {
      if (run.present == 0 || run.generation != runGeneration) continue;
      for (const FileChange& fc : run.fileChanges)
        if (fc.present != 0 && fc.hasArtifact != 0 && fc.artifact.changeOrder == identity.changeOrder &&
            fc.artifact.runGeneration == identity.runGeneration && fc.artifact.byteSize == identity.byteSize &&
            std::memcmp(fc.artifact.digest, identity.digest.data(), 32) == 0)
          return &fc;
    }
  }
  return nullptr;
}

// The blob store's read, handed back by its drain; the reply context is the request's slot id.
void diffRead(void* context, void* replyContext, std::uint8_t state, std::span<char> text, std::uint8_t complete,
              std::uint8_t redacted) {
  auto& d = *static_cast<FileDiffServices*>(context);
  // The pointer is never dereferenced; submitFileDiff stored the slot id in it as a number.
  const auto slotId = static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(replyContext));
  // One past the last index stands for "not found". In that case the request has already been
  // answered, so the read is dropped without a reply.
  std::size_t index = kPendingFileRequests;
  for (std::size_t i = 0; i < kPendingFileRequests; ++i)
    if (d.places[i].inUse && d.places[i].requestSlotId == slotId) index = i;
  if (index == kPendingFileRequests) return;
  const FileChangeBlobIdentity identity = d.identities[index];
  // The Workbench may have changed while the read was queued, so the change is looked up again
  // before any of its text is sent.
  if (d.workbench == nullptr ||
      findRecordedChange(*d.workbench, identity.taskId, d.runGenerations[index], identity) == nullptr) {
    deliverUnavailable(d, slotId, DiffReason::notRecorded);
    return;
  }
  // These states are not DiffReason values: missing is 1 here but 2 in the enum, so they are
  // mapped one by one.
  switch (state) {
    case 0: {
      // The text is the read job's own buffer, wiped and freed when the drain releases the job
      // (see drainFileChangeBlobJobs), so the secrets are masked where it lies: no copy to make,
      // and none that could be refused.
      const bool masked = !text.empty() && maskKnownSecrets(*d.workbench, text.data(), text.size());
      // Redacted is true if the diff was recorded that way or if the masking just now replaced
      // something.
      deliverReady(d, slotId, std::string_view(text.data(), text.size()), complete != 0, redacted != 0 || masked);
      return;
    }
    case 1: deliverUnavailable(d, slotId, DiffReason::missing); return;
    case 2: deliverUnavailable(d, slotId, DiffReason::corrupt); return;
    default: deliverUnavailable(d, slotId, DiffReason::capacity); return;
  }
}

// Returns nothing once the job is queued, and the answer then comes later. A returned reason means
// no job is left behind and the caller must answer.
std::optional<DiffReason> submitFileDiff(FileDiffServices& d, std::uint64_t slotId, std::uint64_t taskId,
                                         std::uint64_t runId, std::string_view changeId) {
  Workbench& w = *d.workbench;
  FileChangeBlobStore* blobs = w.fileChangeBlobs;
  // Tested before the lookup, so during shutdown even an unknown change answers capacity.
  if ((d.store != nullptr && d.store->shuttingDown) || w.blobStoreClosed != 0 || w.shuttingDown != 0)
    return DiffReason::capacity;
  if (blobs == nullptr || taskId == 0) return DiffReason::notRecorded;
  const FileChange* change = nullptr;
  std::uint64_t runGeneration = 0;
  // The change id is matched only inside the named task and run; if several entries matched, the
  // last would win.
  for (const TaskSlot& task : w.tasks) {
    if (task.present == 0 || task.id != taskId) continue;
    for (const RunSlot& run : task.runs) {
      if (run.present == 0 || run.id != runId) continue;
      for (const FileChange& fc : run.fileChanges)
        if (fc.present != 0 && fc.id.view() == changeId) {
          change = &fc;
          runGeneration = run.generation;
        }
    }
  }
  if (change == nullptr || change->hasArtifact == 0) return DiffReason::notRecorded;
  // From here on each failure must give the slot back: directly while there is no job, through
  // releaseFileChangeBlobJob once the job holds it.
  auto slot = reserveBlobJobSlot(blobs, taskId);
  if (!slot) return DiffReason::capacity;
  void* memory = blobs->allocator.allocate(sizeof(FileChangeBlobJob), alignof(FileChangeBlobJob));
  if (memory == nullptr) {
    releaseBlobJobSlot(blobs, *slot);
    return DiffReason::capacity;
  }
  auto* job = new (memory) FileChangeBlobJob{};
  job->store = blobs;
  job->slot = *slot;
  job->mode = BlobJobMode::read;
  job->replyContext = reinterpret_cast<void*>(static_cast<std::uintptr_t>(slotId));
  job->readIdentity.taskId = taskId;
  job->readIdentity.runGeneration = change->artifact.runGeneration;
  job->readIdentity.changeOrder = change->artifact.changeOrder;
  job->readIdentity.byteSize = change->artifact.byteSize;
  std::memcpy(job->readIdentity.digest.data(), change->artifact.digest, 32);
  job->limit = w.limits.artifactMaxBytes;
  job->diffComplete = change->diffComplete != 0;
  job->readRedacted = change->redacted != 0;
  // Filled in before the submit, because diffRead compares against these entries when the read
  // comes back.
  for (std::size_t i = 0; i < kPendingFileRequests; ++i)
    if (d.places[i].inUse && d.places[i].requestSlotId == slotId) {
      d.identities[i] = job->readIdentity;
      d.runGenerations[i] = runGeneration;
    }
  const WorkItem item{reinterpret_cast<std::uint64_t>(job), job, runFileChangeBlobJob, finishFileChangeBlobJob};
  // After a successful submit the job is no longer touched here; only a refused one is released.
  if (blobs->submit(blobs->submitContext, &item) != 0) {
    releaseFileChangeBlobJob(job);
    return DiffReason::capacity;
  }
  return std::nullopt;
}

std::expected<void, std::string_view> diffFile(void* context, const ui::bridge::BridgeCall& call,
                                               const ui::bridge::BridgeResponder& responder) {
  auto& d = *static_cast<FileDiffServices*>(context);
  const BridgeCompletion c = completionFor(call, responder);
  const AttachmentConnection& conn = d.connection;
  const ActiveHandler active(conn);
  if (!active.admitted()) {
    answerUnavailable(c, DiffReason::capacity);
    return {};
  }
  static constexpr commands::MemberSpec kMembers[] = {{"taskId", commands::MemberType::String},
                                                      {"runId", commands::MemberType::String},
                                                      {"fileChangeId", commands::MemberType::String}};
  std::optional<RunFileRequest> request;
  // Keeps lack of memory, whether returned as an error or thrown, apart from a request that cannot
  // be accepted: the first answers capacity, the second not_recorded.
  bool shortage = false;
  try {
    // A call from another window or on a closed connection is not parsed at all and ends as
    // not_recorded.
    if (conn.isOpen() && conn.currentGeneration() != 0 && call.windowId != 0 && call.windowId == conn.currentWindow()) {
      auto read = readRunFileRequest(call.payload, kDiffArgumentLimit, kMembers);
      if (read) request = std::move(*read);
      else shortage = read.error() == Error::OutOfMemory;
    }
  } catch (const std::bad_alloc&) {
    shortage = true;
  }
  if (shortage) {
    answerUnavailable(c, DiffReason::capacity);  // out of memory before the reply
    return {};
  }
  if (!request) {
    answerUnavailable(c, DiffReason::notRecorded);
    return {};
  }
  // Parked before the submit, so that the read has a place to find. When none is free, nothing is
  // parked and c is answered directly.
  PendingFileRequest* place = parkFileRequest(d.places, d.nextRequestSlotId, d.workbench, c);
  if (place == nullptr) {
    answerUnavailable(c, DiffReason::capacity);
    return {};
  }
  const std::uint64_t slotId = place->requestSlotId;
  std::optional<DiffReason> immediate;
  try {
    immediate = submitFileDiff(d, slotId, request->taskId, request->runId, request->id);
  } catch (const std::bad_alloc&) {
    immediate = DiffReason::capacity;
  }
  // The request is parked by now, so a failure goes through deliverUnavailable, which also frees
  // the place; answering c alone would leave it occupied.
  if (immediate) deliverUnavailable(d, slotId, *immediate);
  return {};
}

}  // namespace

// The slot keeps the address of d, so d must stay where it is for as long as reads can come back.
void attachFileDiffReplies(FileDiffServices& d) noexcept {
  if (d.workbench != nullptr) d.workbench->diffReply = FileDiffReplySlot{diffRead, &d};
}

ui::bridge::AsyncBridgeHandlerEntry fileDiffEntry(FileDiffServices& d) noexcept {
  return {"orvane.files.diff", &d, diffFile};
}

void answerWaitingFileDiffs(FileDiffServices& d) {
  for (auto& place : d.places) {
    if (!place.inUse) continue;
    // The identities and run generations can stay as they are, since diffRead uses them only for a
    // place in use.
    const BridgeCompletion c = place.completion;
    place = PendingFileRequest{};
    answerUnavailable(c, DiffReason::capacity);
  }
}

}  // namespace app::attachments
