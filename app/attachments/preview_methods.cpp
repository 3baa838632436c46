/*
 * Answers preview requests in two halves joined by a slot id. The handler parks the bridge
 * completion in a place and sends the id along with a job; when the job returns, the drain finds
 * the place by that id and replies. Both halves read the Workbench, while the job carries its own
 * copies of the texts in between. A place is cleared before its reply goes out, which keeps a
 * request from being answered twice. The worker has to be started before requests can be queued,
 * and shutdown stops the intake before it drains.
 */
#include "app/attachments/preview_methods.h"

#include <strings.h>

#include <cstring>
#include <limits>
#include <memory>
#include <new>

#include "app/attachments/preview_job.h"
#include "app/base/known_secrets.h"
#include "app/commands/strict_payload.h"
#include "platform/json/document.h"
#include "app/stores/budget.h"
#include "app/tasks/runtime/task_bridge_methods.h"

namespace app::attachments {

namespace {

// Leaves room for JSON escaping: 262144 bytes of tabs, the default read limit, become 524288 bytes
// and still fit.
constexpr std::size_t kPreviewReplyBytes = 1 << 20;
constexpr std::size_t kPreviewArgumentLimit = 4096;

bool masksTask(const TaskSlot& t) noexcept {
  return t.present != 0 && (t.bindingState == 1 || t.bindingState == 2) && t.bindingSecret.size != 0 &&
         t.bindingSecret.data != nullptr;
}

// The comparison of sizes is strict, so a whole secret is left to the masking: for a 13-byte
// secret its first 12 bytes match, all 13 do not. An empty text matches any secret that is not
// empty.
bool properPrefixOf(std::string_view text, std::string_view secret) noexcept {
  return !secret.empty() && text.size() < secret.size() && secret.substr(0, text.size()) == text;
}

// The secrets matchSecretAt masks: the application's own, the tasks' credentials and the
// captured connection secrets and tokens, so the cut at a truncated end and the masking inside
// agree on what is secret.
bool isSecretBeginning(void* context, std::string_view text) {
  const auto& w = *static_cast<const Workbench*>(context);
  if (properPrefixOf(text, primarySecret(w))) return true;
  for (const TaskSlot& t : w.tasks)
    if (masksTask(t) && properPrefixOf(text, t.bindingSecret.view())) return true;
  bool found = false;
  // found is only ever set, so a later secret that does not match cannot undo an earlier match.
  forEachKnownSecret([&](std::string_view secret) noexcept {
    if (properPrefixOf(text, secret)) found = true;
    return !found;
  });
  return found;
}

std::optional<std::uint64_t> nextSecretStart(void* context, std::string_view text, std::uint64_t from) {
  // A result at or past the end of the text means that no secret begins in it.
  const std::uint64_t at = firstSecretStart(*static_cast<const Workbench*>(context), text, from, text.size());
  if (at >= text.size()) return std::nullopt;
  return at;
}

std::optional<std::uint64_t> secretEndAt(void* context, std::string_view text, std::uint64_t position) {
  return matchSecretAt(*static_cast<const Workbench*>(context), text, position);
}

}  // namespace

// The members must name the task id, the run id and the file's id in this order, because the nodes
// are read by index.
std::expected<RunFileRequest, Error> readRunFileRequest(std::string_view text, std::size_t limit,
                                                        std::span<const commands::MemberSpec> members) {
  // A shortage while reading is OutOfMemory, anything else InvalidBridgePayload.
  auto payload = commands::parseStrictObject(text, limit);
  if (!payload) return std::unexpected(payload.error());
  auto nodes = commands::readMembers(payload->root, members);
  if (!nodes) return std::unexpected(nodes.error());
  auto taskId = parseCanonicalDecimalId(commands::stringOf((*nodes)[0]));
  auto runId = parseCanonicalDecimalId(commands::stringOf((*nodes)[1]));
  const std::string_view id = commands::stringOf((*nodes)[2]);
  if (!taskId || !runId || id.empty() || id.size() > 128) return std::unexpected(Error::InvalidBridgePayload);
  return RunFileRequest{std::move(*payload), *taskId, *runId, id};
}

PendingFileRequest* parkFileRequest(std::array<PendingFileRequest, kPendingFileRequests>& places,
                                    std::uint64_t& nextSlotId, const Workbench* workbench,
                                    const BridgeCompletion& completion) {
  // The largest value is never handed out: at one below it the id is given and the counter reaches
  // it, then parking stops. Counting on would wrap to 0 and let ids repeat.
  if (workbench == nullptr || nextSlotId == std::numeric_limits<std::uint64_t>::max()) return nullptr;
  for (PendingFileRequest& place : places)
    if (!place.inUse) {
      place = PendingFileRequest{nextSlotId++, completion, true};
      return &place;
    }
  return nullptr;
}

namespace {

// An answer without a parked request (the request could not be read or parked), or with one
// whose content could not be answered.
void answerAtOnce(const BridgeCompletion& c, FilePreviewState state) {
  // On the stack, so this answer still works when memory ran out. With "unsupported" and empty
  // content the text is 71 bytes long.
  char buffer[128];
  auto text = writeFilePreviewResult(state, {}, false, false, buffer);
  if (text) (void)replyJson(c, *text);
}

// Answers the parked request of the slot, freeing its place; nothing when no place holds it.
void deliverFilePreviewResult(FilePreviewServices& p, std::uint64_t slotId, FilePreviewState state,
                              std::string_view content, bool truncated, bool redacted) {
  PendingFileRequest* place = nullptr;
  for (auto& r : p.places)
    if (r.inUse && r.requestSlotId == slotId) place = &r;
  if (place == nullptr) return;
  // The completion is copied out first because clearing the place erases it. Clearing before any
  // reply also frees the place on every return below.
  const BridgeCompletion c = place->completion;
  *place = PendingFileRequest{};
  // A failed allocation gives null instead of throwing; an exception from here would make the
  // drain skip releaseFileWorkerPlace.
  std::unique_ptr<char[]> buffer(new (std::nothrow) char[kPreviewReplyBytes]);
  std::expected<std::string_view, Error> text = std::unexpected(Error::OutOfMemory);
  if (buffer) text = writeFilePreviewResult(state, content, truncated, redacted, {buffer.get(), kPreviewReplyBytes});
  if (!text) {
    // Without the reply buffer the request is answered "error"; a text that does not fit is
    // the encoding failure.
    if (!buffer) {
      answerAtOnce(c, FilePreviewState::error);
      return;
    }
    (void)replyAttachmentError(c, ui::bridge::BridgeErrorCode::internal_error, "File preview encoding failed");
    return;
  }
  if (!replyJson(c, *text)) answerAtOnce(c, FilePreviewState::error);
  explicit_bzero(buffer.get(), text->size());
}

// An empty result means that the job is queued and the drain will answer. A state means that
// nothing was queued and the caller must deliver it.
std::optional<FilePreviewState> submitFilePreview(FilePreviewServices& p, std::uint64_t slotId, std::uint64_t taskId,
                                                  std::uint64_t runId, std::string_view referenceId) {
  if ((p.store != nullptr && p.store->shuttingDown) || p.worker.shutDown) return FilePreviewState::error;
  // The Workbench is not null here, since parkFileRequest gives no place without one. An unknown
  // reference ends as "missing" before its workspace or path is looked at.
  auto ref = lookupFileReference(*p.workbench, taskId, runId, referenceId);
  if (!ref) return FilePreviewState::missing;
  if (!checkWorkspaceBinding(*p.workbench, *ref)) return FilePreviewState::restricted;
  auto relative = previewRelativePath(ref->kind, ref->root, ref->recorded);
  if (!relative) return relative.error();
  std::unique_ptr<PreviewJob> job(new (std::nothrow) PreviewJob());
  if (!job) return FilePreviewState::error;
  job->requestSlotId = slotId;
  job->taskId = taskId;
  job->runId = runId;
  job->workspaceId = ref->workspaceId;
  job->workspaceEpoch = ref->workspaceEpoch;
  // The reference id is a view into the request payload, and the root and relative path are views
  // into Workbench texts. The job outlives this call, so it takes copies.
  job->fileReferenceId.assign(referenceId);
  job->root.assign(ref->root);
  job->relative.assign(*relative);
  job->limits = p.limits;
  job->open = p.open;
  if (!submitPreviewJob(p.worker, job)) return FilePreviewState::error;
  return std::nullopt;
}

std::expected<void, std::string_view> previewFile(void* context, const ui::bridge::BridgeCall& call,
                                                  const ui::bridge::BridgeResponder& responder) {
  auto& p = *static_cast<FilePreviewServices*>(context);
  const BridgeCompletion c = completionFor(call, responder);
  const AttachmentConnection& conn = p.connection;
  // A named object, so it lives until the handler returns; a temporary would end with this
  // statement.
  const ActiveHandler active(conn);
  if (!active.admitted()) {
    answerAtOnce(c, FilePreviewState::error);
    return {};
  }
  // Zero is tested apart from equality, because with no window on either side both ids are 0 and
  // would match.
  if (!conn.isOpen() || conn.currentGeneration() == 0 || call.windowId == 0 || call.windowId != conn.currentWindow() ||
      call.payload.size() > kPreviewArgumentLimit) {
    answerAtOnce(c, FilePreviewState::error);
    return {};
  }
  static constexpr commands::MemberSpec kMembers[] = {
      {"taskId", commands::MemberType::String},
      {"runId", commands::MemberType::String},
      {"fileReferenceId", commands::MemberType::String}};
  // Out of memory before the reply answers "error".
  std::optional<RunFileRequest> request;
  try {
    if (auto read = readRunFileRequest(call.payload, kPreviewArgumentLimit, kMembers)) request = std::move(*read);
  } catch (const std::bad_alloc&) {
    request.reset();
  }
  if (!request) {
    answerAtOnce(c, FilePreviewState::error);
    return {};
  }
  // Parked before the submission, because a finished job reaches its request only through a place
  // holding its slot id.
  PendingFileRequest* place = parkFileRequest(p.places, p.nextRequestSlotId, p.workbench, c);
  if (place == nullptr) {
    answerAtOnce(c, FilePreviewState::error);
    return {};
  }
  const std::uint64_t slotId = place->requestSlotId;
  std::optional<FilePreviewState> immediate;
  try {
    immediate = submitFilePreview(p, slotId, request->taskId, request->runId, request->id);
  } catch (const std::bad_alloc&) {
    immediate = FilePreviewState::error;  // the job was freed with its copies, nothing was queued
  }
  // Without an immediate state the place stays taken until the drain or the shutdown answers it.
  if (immediate) deliverFilePreviewResult(p, slotId, *immediate, {}, false, false);
  return {};
}

}  // namespace

// The views in the result point into the Workbench, so they must be copied before anything changes
// its texts. The first match in slot order wins.
std::optional<FileReferenceLookup> lookupFileReference(const Workbench& w, std::uint64_t taskId, std::uint64_t runId,
                                                       std::string_view referenceId) {
  if (taskId == 0) return std::nullopt;
  for (const TaskSlot& task : w.tasks) {
    if (task.present == 0 || task.id != taskId) continue;
    for (const RunSlot& run : task.runs) {
      if (run.present == 0 || run.id != runId) continue;
      for (const ToolRow& tool : run.tools) {
        if (tool.present == 0) continue;
        for (const FileRef& ref : tool.fileRefs) {
          if (ref.id.view() != referenceId) continue;
          FileReferenceLookup out;
          out.workspaceId = task.workspaceId;
          out.workspaceEpoch = task.workspaceEpoch;
          out.root = task.workspaceRoot.view();
          out.recorded = ref.locator.view();
          // The mask keeps the value within the four kinds: a stored 5 becomes 1, absolute.
          out.kind = static_cast<FileReferenceKind>(ref.locatorKind & 3);
          return out;
        }
      }
    }
  }
  return std::nullopt;
}

// The first present row with the id decides, and no row at all counts as a broken binding.
bool checkWorkspaceBinding(const Workbench& w, const FileReferenceLookup& ref) {
  for (const WorkspaceRow& row : w.workspaces)
    if (row.present != 0 && row.id == ref.workspaceId)
      return row.epoch == ref.workspaceEpoch && row.removalState == 0 && row.pendingRemoval == 0 &&
             row.canonicalRoot.view() == ref.root;
  return false;
}

std::expected<void, Error> startFilePreviewWorker(FilePreviewServices& p, IoInterface io,
                                                  const StateAllocator& allocator, JobQueue* queue,
                                                  void* wakeContext, void (*wake)(void* context)) {
  if (queue == nullptr) {
    // Made before the worker's fields are set, so a failure leaves p unchanged.
    auto made = createJobQueue(io, allocator, 2, kPendingFileRequests);
    if (!made) return std::unexpected(made.error());
    queue = *made;
    p.ownsQueue = true;
  }
  p.worker.io = io;
  p.worker.queue = queue;
  p.worker.wakeContext = wakeContext;
  p.worker.wake = wake;
  // The ring is as large as the active limit, and a job counts as active until its place is
  // released after the take, so completions cannot outnumber the ring's places.
  p.worker.activeLimit = kPendingFileRequests;
  p.worker.ringSize = kPendingFileRequests;
  p.worker.accepting = true;
  return {};
}

// The entry keeps a pointer to p, which must stay at the same address while the handler is
// registered.
ui::bridge::AsyncBridgeHandlerEntry filePreviewEntry(FilePreviewServices& p) noexcept {
  return {"orvane.files.preview", &p, previewFile};
}

void drainFilePreviewCompletions(FilePreviewServices& p) {
  while (auto job = takeFinishedPreviewJob(p.worker)) {
    FilePreviewState state = job->read.state;
    bool redacted = false;
    std::string content;
    if (p.workbench != nullptr) {
      // checkWorkspaceBinding compares the Workbench only with itself: if task and workspace both
      // went from epoch 4 to 5, it would pass. The job's own copies are therefore compared too,
      // which catches 4 against 5.
      auto ref = lookupFileReference(*p.workbench, job->taskId, job->runId, job->fileReferenceId);
      if (!ref) {
        state = FilePreviewState::missing;
      } else if (ref->workspaceId != job->workspaceId || ref->workspaceEpoch != job->workspaceEpoch ||
                 ref->root != job->root || !checkWorkspaceBinding(*p.workbench, *ref)) {
        state = FilePreviewState::restricted;
      }
      // In any other state content stays empty, so no bytes of the file reach the reply.
      if (state == FilePreviewState::ready) {
        const PreviewSecrets secrets{p.workbench, isSecretBeginning, secretEndAt, nextSecretStart};
        try {
          RedactedPreview shown = redactPreviewContent(job->read.content, job->read.truncated, secrets);
          content = std::move(shown.content);
          redacted = shown.redacted;
        } catch (const std::bad_alloc&) {
          state = FilePreviewState::error;  // no copy buffer: "error" with empty content
        }
      }
    } else {
      state = FilePreviewState::error;
    }
    // truncated follows the final state: a cut read that has since become "restricted" reports
    // false.
    deliverFilePreviewResult(p, job->requestSlotId, state, content, state == FilePreviewState::ready && job->read.truncated,
                             redacted);
    explicit_bzero(content.data(), content.size());
    explicit_bzero(job->read.content.data(), job->read.content.size());
    job.reset();
    // Done on each pass, whatever the state; if places were not given back, the worker would
    // refuse the ninth preview.
    releaseFileWorkerPlace(p.worker);
  }
}

void shutdownFilePreviews(FilePreviewServices& p) {
  if (p.worker.shutDown) return;
  stopAcceptingFileJobs(p.worker);
  if (p.worker.queue != nullptr) {
    // Closing comes before the drain, so that the reads it cancels are in the ring to be answered.
    // A borrowed queue is closed but left for its owner to destroy.
    closeJobQueue(p.worker.queue);
    if (p.ownsQueue) destroyJobQueue(p.worker.queue);
    p.worker.queue = nullptr;
  }
  // A second call returns at the top, and submitFilePreview refuses on this flag, so nothing
  // reaches the queue pointer cleared above.
  p.worker.shutDown = true;
  drainFilePreviewCompletions(p);
}

void answerWaitingFilePreviews(FilePreviewServices& p) {
  for (auto& place : p.places) {
    if (!place.inUse) continue;
    const BridgeCompletion c = place.completion;
    // Slot ids are not reused, so a read that finishes later cannot match a newer request in this
    // place.
    place = PendingFileRequest{};
    answerAtOnce(c, FilePreviewState::error);
  }
}

}  // namespace app::attachments
