#include "app/stores/blob_writer.h"

#include <charconv>
#include <cstring>
#include <limits>
#include <span>

#include "app/stores/budget.h"
#include "app/stores/compose.h"
#include "app/stores/history_vocabulary.h"
#include "app/stores/persist.h"

namespace app {
namespace {

constexpr std::uint8_t kRunPhaseCompleted = 4;
constexpr std::uint8_t kObservationCollecting = 0, kObservationComplete = 1, kObservationIncomplete = 2;

void wipeAndFree(const StateAllocator& allocator, char* bytes, std::size_t length) {
  std::memset(bytes, 0, length);
  asm volatile("" : : "r"(bytes) : "memory");
  allocator.free(bytes, length);
}

// The length of the UTF-8 sequence its lead byte announces, never past the end.
std::size_t sequenceLength(unsigned char lead, std::size_t left) {
  std::size_t n = 1;
  if (lead >= 0xF0 && lead <= 0xF7) n = 4;
  else if (lead >= 0xE0) n = 3;
  else if (lead >= 0xC0) n = 2;
  return n < left ? n : left;
}

// Copies text into out (at least text.size() bytes) with each known secret as at most three '*';
// the copy's length.
std::size_t copyRedactingSecrets(const Workbench& wb, std::string_view text, char* out, bool& redacted) {
  std::size_t at = 0, written = 0;
  while (at < text.size()) {
    if (const auto end = matchSecretAt(wb, text, at); end && *end > at) {
      const std::size_t stars = *end - at < 3 ? static_cast<std::size_t>(*end - at) : 3;
      std::memset(out + written, '*', stars);
      written += stars;
      redacted = true;
      at = static_cast<std::size_t>(*end);
      continue;
    }
    const std::size_t n = sequenceLength(static_cast<unsigned char>(text[at]), text.size() - at);
    std::memcpy(out + written, text.data() + at, n);
    written += n;
    at += n;
  }
  return written;
}

TaskSlot* findTask(Workbench& wb, std::uint64_t id) {
  for (TaskSlot& t : wb.tasks)
    if (t.present != 0 && t.id == id) return &t;
  return nullptr;
}

RunSlot* findRun(TaskSlot& task, std::uint64_t generation) {
  for (RunSlot& r : task.runs)
    if (r.present != 0 && r.generation == generation) return &r;
  return nullptr;
}

FileChange* findChange(RunSlot& run, std::uint64_t order) {
  for (FileChange& c : run.fileChanges)
    if (c.present != 0 && c.order == order) return &c;
  return nullptr;
}

// An ended Run whose diffs are all back settles its observation.
void settleObservation(RunSlot& run) {
  if (run.hasFileChangeObservation == 0 || run.fileChangeObservation != kObservationCollecting) return;
  if (run.fileChangeDiffsPending != 0 || run.completionLatch.load(std::memory_order_acquire) != 2) return;
  run.fileChangeObservation = settledFileChangeObservation(run);
}

bool identityIsZero(const FileChangeBlobIdentity& id) {
  if (id.taskId != 0 || id.runGeneration != 0 || id.changeOrder != 0 || id.byteSize != 0) return false;
  for (const std::uint8_t byte : id.digest)
    if (byte != 0) return false;
  return true;
}

// A blob that was stored for a task, Run or change that is no longer there: nothing will ever
// point to it, so its file goes ("<task id>/<name>" in the store's folder).
void deleteOrphanedBlob(const FileChangeBlobStore& store, const FileChangeBlobJob& job, std::uint64_t limit) {
  const FileChangeBlobIdentity& id = job.writeResult.identity;
  if (!job.writeResult.stored || identityIsZero(id) || id.byteSize > limit) return;
  char name[kBlobNameCapacity];
  const auto length = fileChangeBlobName(id, name, sizeof name);
  if (!length || store.folder < 0) return;
  char folderName[24];
  const auto end = std::to_chars(folderName, folderName + sizeof folderName, id.taskId).ptr;
  const IoInterface io = store.io;
  int folder = -1;
  if (ui::failed(io.operations->openDirectoryAt(io.context, store.folder,
                                                Text(folderName, static_cast<std::size_t>(end - folderName)), &folder)))
    return;
  (void)io.operations->deleteAt(io.context, folder, Text(name, *length));
  (void)io.operations->close(io.context, folder);
}

struct WriteLanding {
  bool counted = false;  // a Run still waiting for it counted it down
  bool kept = false;     // a file change points to what it stored
};

WriteLanding applyWrite(Workbench& wb, const FileChangeBlobJob& job) {
  TaskSlot* task = findTask(wb, job.taskId);
  RunSlot* run = task != nullptr ? findRun(*task, job.runGeneration) : nullptr;
  if (run == nullptr || run->fileChangeDiffsPending == 0) return {};
  run->fileChangeDiffsPending -= 1;
  FileChange* change = findChange(*run, job.changeOrder);
  if (job.writeResult.stored && change != nullptr) {
    const FileChangeBlobIdentity& id = job.writeResult.identity;
    change->artifact.runGeneration = id.runGeneration;
    change->artifact.changeOrder = id.changeOrder;
    std::memcpy(change->artifact.digest, id.digest.data(), sizeof change->artifact.digest);
    change->artifact.byteSize = id.byteSize;
    change->hasArtifact = 1;
  } else {
    run->fileChangeLost = 1;
    run->fileChangeObservation = kObservationIncomplete;
    run->hasFileChangeObservation = 1;
  }
  if (job.redacted && change != nullptr) change->redacted = 1;
  settleObservation(*run);
  // The task changed: it takes the Workbench's next change stamp, as every change of a task does.
  task->recentOrder = wb.nextTaskRecentOrder;
  if (wb.nextTaskRecentOrder != std::numeric_limits<std::uint64_t>::max()) ++wb.nextTaskRecentOrder;
  return {true, change != nullptr};
}

void answerRead(Workbench& wb, const FileChangeBlobJob& job) {
  if (wb.diffReply.fn == nullptr) return;
  const std::span<char> text = job.readState == BlobReadState::read
                                    ? std::span<char>(reinterpret_cast<char*>(job.text.bytes), job.text.length)
                                    : std::span<char>();
  wb.diffReply.fn(wb.diffReply.context, job.replyContext, static_cast<std::uint8_t>(job.readState), text,
                  job.diffComplete ? 1 : 0, job.readRedacted ? 1 : 0);
}

}  // namespace

BlobWriteDecision writeFileChangeBlob(Workbench& wb, std::uint64_t taskId, std::uint64_t runGeneration,
                                      std::uint64_t changeOrder, const char* bytes, std::size_t length) noexcept {
  const BlobWriteDecision refused{};
  FileChangeBlobStore* store = wb.fileChangeBlobs;
  if (store == nullptr || wb.shuttingDown != 0 || wb.blobStoreClosed != 0) return refused;
  if (length == 0 || length > wb.limits.artifactMaxBytes) return refused;
  const std::string_view text(bytes, length);
  if (!isValidUtf8(text)) return refused;

  const StateAllocator& allocator = store->allocator;
  char* copy = static_cast<char*>(allocator.allocate(length, 1));
  if (copy == nullptr) return refused;
  bool redacted = false;
  std::size_t copied = copyRedactingSecrets(wb, text, copy, redacted);
  if (copied < length) {
    // A mask shorter than the secret leaves room: give the tail back, wiping the old block.
    char* shrunk = static_cast<char*>(allocator.remap(copy, length, 1, copied));
    if (shrunk == nullptr) {
      shrunk = static_cast<char*>(allocator.allocate(copied, 1));
      if (shrunk != nullptr) std::memcpy(shrunk, copy, copied);
      wipeAndFree(allocator, copy, length);
      if (shrunk == nullptr) return refused;
    }
    copy = shrunk;
  }
  BlobWriteRequest request;
  request.taskId = taskId;
  request.runGeneration = runGeneration;
  request.changeOrder = changeOrder;
  request.bytes = reinterpret_cast<std::uint8_t*>(copy);
  request.length = copied;
  request.limit = wb.limits.artifactMaxBytes;
  request.redacted = redacted;
  if (!submitFileChangeBlobWrite(store, request)) {
    wipeAndFree(allocator, copy, copied);
    return refused;
  }
  return {false, redacted};
}

std::size_t drainFileChangeBlobJobs(Workbench& wb) noexcept {
  FileChangeBlobStore* store = wb.fileChangeBlobs;
  if (store == nullptr) return 0;
  std::size_t drained = 0;
  bool wrote = false;
  while (FileChangeBlobJob* job = popFinishedBlobJob(store)) {
    if (job->mode == BlobJobMode::write) {
      const WriteLanding landing = applyWrite(wb, *job);
      // Each diff a Run counted is a change of the Workbench: the page's "diff recorded" follows
      // the revision.
      if (landing.counted) raiseWorkbenchRevision(wb);
      wrote = wrote || landing.counted;
      if (!landing.kept) deleteOrphanedBlob(*store, *job, wb.limits.artifactMaxBytes);
    } else {
      answerRead(wb, *job);
    }
    releaseFileChangeBlobJob(job);
    ++drained;
  }
  // One save for all the diffs recorded: it is owed and merged with the step's others anyway.
  if (wrote) requestWorkbenchSave(wb);
  return drained;
}

void shutDownFileChangeBlobStore(Workbench& wb, JobQueue* queue) noexcept {
  if (queue == nullptr && wb.stores != nullptr) queue = wb.stores->queues[kQ5];
  wb.shuttingDown = 1;
  if (wb.fileChangeBlobs != nullptr) closeRunnerIntake(wb.fileChangeBlobs);
  if (queue != nullptr) closeJobQueue(queue);
  wb.blobStoreClosed = 1;
  (void)drainFileChangeBlobJobs(wb);
}

std::uint8_t settledFileChangeObservation(const RunSlot& run) noexcept {
  const bool completed =
      run.forcedCompletion.present == 0 && (run.completion.phase & 0xF) == kRunPhaseCompleted;
  return completed && run.fileChangeLost == 0 ? kObservationComplete : kObservationIncomplete;
}

}  // namespace app
