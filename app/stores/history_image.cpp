/*
 * Copies the live workbench into a plain image that the history encoder can write, and frees such
 * images again. The build goes from workspaces and tasks down to runs, tool rows, compactions and
 * permission entries, counting present rows first so that each array gets its exact size. The
 * image owns its arrays and the hex digests; other texts and a few lists still point into the
 * workbench or at fixed words, so the workbench must outlive the image and keep those texts
 * unchanged. If an allocation fails at any depth, the part built so far is freed and OutOfMemory
 * returned.
 */
#include "app/stores/history_image.h"

#include <new>

#include "app/stores/history_vocabulary.h"
#include "app/stores/run_completion.h"

namespace app {
namespace {

// Gives an empty text a pointer that is not null. Null data means absent, which the history can
// show as null, while this shows as an empty string.
constexpr char kEmptyText[] = "";
constexpr std::string_view kPermissionWord = "permission";

// A required text: an empty live text may have no storage yet; it is written as "".
ByteText required(const ByteText& t) noexcept { return t.data == nullptr ? ByteText{kEmptyText, 0} : t; }
// Borrows the characters, so the word must have storage that outlives the image. Nothing made here
// may be passed to freeDigest.
ByteText word(std::string_view w) noexcept { return ByteText{w.data(), w.size()}; }
ByteText word(const Vocabulary& v, std::uint64_t value) noexcept { return word(wordOf(v, value)); }

// Fills image records from live rows with one allocator. A method that returns false leaves its
// partial result attached to the image and frees nothing itself; the caller frees the whole image.
class Builder {
 public:
  explicit Builder(const StateAllocator& a) : a_(a) {}

  // An array of n default elements with its count set at once, so a failure later leaves a
  // list that freeing can walk. Empty lists allocate nothing.
  template <typename T>
  bool array(List<T>& out, std::uint64_t n) noexcept {
    // Any earlier array in the list would be lost here, so a list may be filled only once. It also
    // means that each failure below leaves an empty list.
    out = List<T>{};
    if (n == 0) return true;
    // Guards the multiplication below. With 8-byte elements and a 64-bit size, 2^61 elements would
    // wrap round to 0 bytes; the largest count let through is 2^61 - 1.
    if (n > SIZE_MAX / sizeof(T)) return false;
    void* block = a_.allocate(static_cast<std::size_t>(n) * sizeof(T), alignof(T));
    if (block == nullptr) return false;
    out.data = static_cast<T*>(block);
    // The block is raw storage. Constructing each element gives nested lists and digests their
    // empty state, which the freeing code relies on to skip what was never filled.
    for (std::uint64_t i = 0; i < n; ++i) new (out.data + i) T();
    out.count = n;
    return true;
  }

  // Writes 32 bytes as 64 hex characters without a terminator. The text is set only once it is
  // complete, so after a failure its data is still null. freeDigest gives back exactly 64 bytes,
  // so the two sizes must stay equal.
  bool digest(ByteText& out, const std::uint8_t bytes[32]) noexcept {
    auto* text = static_cast<char*>(a_.allocate(64));
    if (text == nullptr) return false;
    hexEncodeDigest(text, bytes);
    out = ByteText{text, 64};
    return true;
  }

  bool run(const RunSlot& live, RunRecord& r) noexcept;
  bool task(const TaskSlot& live, const CheckpointOverride& override, TaskImage& t) noexcept;

 private:
  bool input(const RunInput& live, RunInputRecord& in) noexcept;
  bool tools(const List<ToolRow>& live, List<ToolRowRecord>& out) noexcept;
  bool fileChanges(const List<FileChange>& live, List<FileChangeRecord>& out) noexcept;
  void compact(const CompactionRow& live, CompactRecord& k) noexcept;
  void uiEntry(const UiHistoryEntry& live, UiHistoryRecord& e) noexcept;

  const StateAllocator& a_;
};

// Takes one of three shapes by kind: 0 is text alone, 1 is a skill with its argument values, and 2
// or 3 is text with attachments.
bool Builder::input(const RunInput& live, RunInputRecord& in) noexcept {
  // Only the low two bits choose the shape, so a stored 5 is treated as 1.
  const std::uint8_t kind = live.kind & 0x3;
  in.kind = word(vocab::kRunInputKind, kind);
  in.redacted = live.redacted;
  if (kind == 1) {
    in.skillId = required(live.skillId);
    in.catalogRevision = required(live.catalogRevision);
    in.invocationName = required(live.invocationName);
    in.displayName = required(live.displayName);
    // Set even when there are no values, so an empty list can be told from an input that has no
    // such list. The attachments flag below works the same way.
    in.hasArgumentValues = 1;
    if (!array(in.argumentValues, live.argumentValues.count)) return false;
    for (std::uint64_t i = 0; i < live.argumentValues.count; ++i)
      in.argumentValues[i] = required(live.argumentValues[i]);
    return true;
  }
  // Not passed through required(), so a text without storage stays absent here.
  in.text = live.text;
  if (kind == 0) return true;
  in.hasAttachments = 1;
  if (!array(in.attachments, live.attachments.count)) return false;
  for (std::uint64_t i = 0; i < live.attachments.count; ++i) {
    const RunAttachment& src = live.attachments[i];
    RunAttachmentRecord& dst = in.attachments[i];
    dst.kind = word(vocab::kAttachmentKind, src.kind);
    if (src.hasFormat != 0) dst.format = word(vocab::kAttachmentFormat, src.format);
    dst.displayName = required(src.displayName);
    dst.sizeBytes = src.sizeBytes;
    dst.redacted = src.redacted;
  }
  return true;
}

// Copies only the rows in use and closes the gaps, keeping their order. With present flags 1, 0, 1
// the array has two elements, and live rows 0 and 2 become elements 0 and 1. Both passes must test
// the same flag, or the index would run past the array.
bool Builder::tools(const List<ToolRow>& live, List<ToolRowRecord>& out) noexcept {
  std::uint64_t present = 0;
  for (const ToolRow& row : live) present += row.present != 0 ? 1 : 0;
  if (!array(out, present)) return false;
  std::uint64_t at = 0;
  for (const ToolRow& src : live) {
    if (src.present == 0) continue;
    ToolRowRecord& t = out[at++];
    t.id = required(src.id);
    t.order = src.order;
    t.name = required(src.name);
    t.input = required(src.input);
    t.progress = required(src.progress);
    t.content = required(src.content);
    t.state = word(vocab::kToolState, src.state);
    t.isError = src.isError;
    t.elapsedMs = src.elapsedMs;
    t.inputTruncated = src.inputTruncated;
    t.progressTruncated = src.progressTruncated;
    t.contentTruncated = src.contentTruncated;
    t.redacted = src.redacted;
    t.hasFileRefs = src.hasFileRefs;
    // The flag has already been copied, so a row with no references at all stays distinct from one
    // whose list is empty.
    if (src.hasFileRefs == 0) continue;
    // If this fails, the references of earlier rows can still be freed, because the row array
    // already has its full count.
    if (!array(t.fileRefs, src.fileRefs.count)) return false;
    for (std::uint64_t i = 0; i < src.fileRefs.count; ++i) {
      const FileRef& f = src.fileRefs[i];
      FileRefRecord& r = t.fileRefs[i];
      r.id = required(f.id);
      r.title = required(f.title);
      r.displayPath = required(f.displayPath);
      r.kind = required(f.kind);
      r.locatorKind = word(vocab::kLocatorKind, f.locatorKind);
      r.locator = required(f.locator);
      r.range = f.range;
      r.hasRange = f.hasRange;
    }
  }
  return true;
}

// Packs the present rows in the same way as tools(). Each change that has an artifact also owns a
// digest text, so the freeing code must visit the rows before it releases their array.
bool Builder::fileChanges(const List<FileChange>& live, List<FileChangeRecord>& out) noexcept {
  std::uint64_t present = 0;
  for (const FileChange& c : live) present += c.present != 0 ? 1 : 0;
  if (!array(out, present)) return false;
  std::uint64_t at = 0;
  for (const FileChange& src : live) {
    if (src.present == 0) continue;
    FileChangeRecord& c = out[at++];
    c.id = required(src.id);
    c.order = src.order;
    c.kind = word(vocab::kFileChangeKind, src.kind);
    c.status = word(vocab::kFileChangeStatus, src.status);
    c.displayPath = required(src.displayPath);
    // Kept as it is: a change without an earlier path stays without one instead of getting an
    // empty string.
    c.fromDisplayPath = src.fromDisplayPath;
    c.beforeBytes = src.beforeBytes;
    c.afterBytes = src.afterBytes;
    c.diffComplete = src.diffComplete;
    c.redacted = src.redacted;
    if (src.hasArtifact != 0) {
      c.artifact.runGeneration = src.artifact.runGeneration;
      c.artifact.changeOrder = src.artifact.changeOrder;
      c.artifact.byteSize = src.artifact.byteSize;
      if (!digest(c.artifact.digest, src.artifact.digest)) return false;
      // Set last, so a record marked as having an artifact has its digest too.
      c.hasArtifact = 1;
    }
  }
  return true;
}

// Builds one Run's record. The scalar fields and borrowed texts come first and the steps that
// allocate come last.
bool Builder::run(const RunSlot& live, RunRecord& r) noexcept {
  // Read once and used throughout, so the phase, outcome, cause and end times in the record agree
  // even if the Run completes while it is being copied.
  const RunStatusView status = readRunCompletion(live);
  r.id = live.id;
  r.coverage = word(vocab::kCoverage, live.coverage);
  r.generation = live.generation;
  r.executionGeneration = live.executionGeneration;
  r.executionProtocol = word(vocab::kProtocol, live.executionProtocol);
  r.executionModel = required(live.executionModel);
  r.permissionProfile = word(vocab::kPermissionProfile, live.permissionProfile);
  r.permissionInteraction = word(vocab::kPermissionInteraction, live.permissionInteraction);
  // The live assistant text is of another type, with a length instead of a size, so required()
  // does not apply. Only a missing pointer is replaced.
  r.assistant = ByteText{live.assistant.data == nullptr ? kEmptyText : live.assistant.data, live.assistant.length};
  r.assistantRedacted = live.assistantRedacted;
  r.commentaryEnds = live.commentaryEnds;  // borrowed
  if (live.hasAssistantOutputKind != 0) r.assistantOutputKind = word(vocab::kAssistantOutputKind, live.assistantOutputKind);
  r.assistantOutputStart = live.assistantOutputStart;
  r.submittedAtUnixMs = live.submittedAtUnixMs;
  // The worker writes the end times as it publishes; until the Run is absorbed the history shows
  // it still running, which has none.
  if (status.published != 0) {
    r.elapsedMs = live.elapsedMs;
    r.finishedAtUnixMs = live.finishedAtUnixMs;
  }
  r.phase = word(vocab::kRunPhase, status.phase);
  if (status.published != 0) {
    r.outcome = word(runOutcomeWord(status.outcome));
    if (status.causePresent != 0) r.cause = word(runCauseWord(status.cause));
  }
  r.usage = live.usage;
  if (live.hasFileChangeObservation != 0) {
    std::uint8_t observation = live.fileChangeObservation;
    // A Run that ended while still collecting never gets the rest of its changes.
    if ((observation & 0x3) == 0 && status.published != 0) observation = 2;
    r.fileChangeObservation = word(vocab::kFileChangeObservation, observation);
    // Decides whether fileChanges() runs below. An observed Run with no changes therefore gets an
    // empty list, and an unobserved one gets none.
    r.hasFileChanges = 1;
  }
  if (live.forcedCompletion.present != 0)
    r.eventProjectionFailure = word(vocab::kEventProjectionFailure, live.forcedCompletion.value);
  r.diagnostic = required(live.diagnostic);
  r.diagnosticTruncated = live.diagnosticTruncated;
  r.diagnosticRedacted = live.diagnosticRedacted;
  r.nextActivityOrder = live.nextActivityOrder;
  // The pieces' places are kept only when the Run knows one for every piece.
  if (live.commentaryOrders.count == live.commentaryEnds.count) {
    r.commentaryOrders = live.commentaryOrders;  // borrowed
    r.hasCommentaryOrders = 1;
  }
  if (!input(live.input, r.input)) return false;
  if (!tools(live.tools, r.tools)) return false;
  if (r.hasFileChanges != 0 && !fileChanges(live.fileChanges, r.fileChanges)) return false;
  return true;
}

// Allocates nothing and so cannot fail, unlike run(). It may wait, though, while the worker's
// result latch is at 1.
void Builder::compact(const CompactionRow& live, CompactRecord& k) noexcept {
  k.id = live.id;
  k.coverage = word(vocab::kCoverage, live.coverage);
  k.afterRunId = live.afterRunId;
  std::uint8_t latch;
  // Spins for as long as the latch reads 1. Seeing 2 through an acquire load is what permits
  // reading live.result; any other value means there is no result to read, and the phase is worked
  // out from the worker state instead.
  while ((latch = live.resultLatch.load(std::memory_order_acquire)) == 1) {
  }
  if (latch == 2) {
    k.phase = word(vocab::kCompactPhase, live.result.phase);
    if (live.result.causePresent != 0) k.cause = word(vocab::kCompactCause, live.result.cause);
  } else {
    // Compacting once its worker runs it (worker state 2 and on), queued while it waits or starts.
    const bool running = live.workerState.load(std::memory_order_acquire) >= 2;
    // A stop request outranks the worker state: with a stop requested and the worker at state 3
    // the phase is value 2, not 1.
    k.phase = word(vocab::kCompactPhase, live.stopRequested != 0 ? 2 : running ? 1 : 0);
  }
  k.beforeContextTokens = live.beforeContextTokens;
  k.afterContextTokens = live.afterContextTokens;
  k.usage = live.usage;
  k.diagnostic = required(live.diagnostic);
  k.diagnosticTruncated = live.diagnosticTruncated;
  k.diagnosticRedacted = live.diagnosticRedacted;
}

// Copies one entry without allocating. Its texts keep pointing at the ring's entry, so the entry
// must not be reused while the image is in use.
void Builder::uiEntry(const UiHistoryEntry& live, UiHistoryRecord& e) noexcept {
  e.requestId = live.requestId;
  e.runId = live.runId;
  e.order = live.order;
  // The kind is the same for each entry and does not depend on whether a permission block is
  // attached.
  e.kind = word(kPermissionWord);
  e.state = word(vocab::kUiEntryState, live.state);
  e.detail = required(live.detail);
  e.itemCount = live.itemCount;
  e.detailTruncated = live.detailTruncated;
  e.redacted = live.redacted;
  e.agentRequestId = required(live.agentRequestId);
  if (live.hasPermission != 0) {
    const PermissionBlock& p = live.permission;
    PermissionRequestRecord& q = e.permission;
    q.requestId = required(p.requestId);
    q.matchedRuleId = required(p.matchedRuleId);
    q.toolNamespace = word(vocab::kToolNamespace, p.toolNamespace);
    q.toolName = required(p.toolName);
    q.toolBinding = required(p.toolBinding);
    q.canonicalArgumentsDigest = required(p.canonicalArgumentsDigest);
    q.decision = word(vocab::kPolicyDecision, p.decision);
    q.source = word(vocab::kDecisionSource, p.source);
    q.policyGeneration = p.policyGeneration;
    q.usedSessionRule = p.usedSessionRule;
    if (p.hasCallbackOutcome != 0) q.callbackOutcome = word(vocab::kCallbackOutcome, p.callbackOutcome);
    e.hasPermission = 1;
  }
  if (live.hasAnsweredBy != 0) e.answeredBy = word(vocab::kAnsweredBy, live.answeredBy);
  // An empty reason is left absent, unlike the detail text above, which becomes an empty string.
  if (live.reviewReason.size != 0) e.reviewReason = live.reviewReason;
}

// Builds one task with all its nested lists. The override can replace the checkpoint of a single
// task, which lets the image show a checkpoint state that differs from the live slot.
bool Builder::task(const TaskSlot& live, const CheckpointOverride& override, TaskImage& t) noexcept {
  t.id = live.id;
  t.recentOrder = live.recentOrder;
  t.completionSeenRunId = live.completionSeenRunId;
  t.workspaceId = live.workspaceId;
  t.workspaceEpoch = live.workspaceEpoch;
  t.workspaceRoot = required(live.workspaceRoot);
  t.title = required(live.title);
  t.titleRedacted = live.titleRedacted;
  t.archived = live.archived;
  t.permissionProfile = word(vocab::kPermissionProfile, live.permissionProfile);
  t.permissionInteraction = word(vocab::kPermissionInteraction, live.permissionInteraction);
  t.permissionReviewDelegated = live.permissionReviewDelegated;
  t.approvalRevision = live.approvalRevision;
  t.binding.epoch = live.bindingEpoch;
  t.binding.executionGeneration = live.executionGeneration;
  t.binding.protocol = word(vocab::kProtocol, live.protocol);
  t.binding.model = required(live.model);
  t.nextRunGeneration = live.nextRunGeneration;
  // Without a word for the stored kind the task is shown as having no active operation, and the
  // stored id is not copied either.
  if (auto kind = activeOperationWord(live.activeOperationKind)) {
    t.activeOperation.kind = word(*kind);
    t.activeOperation.id = live.activeOperationId;
    t.hasActiveOperation = 1;
  }

  // The id has to match as well, since the same override is passed for each task.
  const bool overridden = override.present != 0 && override.taskId == live.id;
  // An override with a null checkpoint removes the checkpoint from the image even if the live task
  // has one; there is no fallback to the live value.
  const TaskCheckpoint* checkpoint =
      overridden ? override.checkpoint : (live.hasCheckpoint != 0 ? &live.checkpoint : nullptr);
  t.checkpointAnchor = word(vocab::kCheckpointAnchor, overridden ? override.anchor : live.checkpointAnchor);
  // An overridden task gets the word for attempt 0, whatever attempt the live slot records.
  t.checkpointAttempt = word(vocab::kCheckpointAttempt, overridden ? 0 : live.checkpointAttempt);
  if (checkpoint != nullptr) {
    TaskCheckpointImage& c = t.checkpoint;
    c.blobGeneration = checkpoint->blobGeneration;
    c.blobByteSize = checkpoint->blobByteSize;
    c.logicalSessionId = required(checkpoint->logicalSessionId);
    c.lastRunId = checkpoint->lastRunId;
    c.lastCompactId = checkpoint->lastCompactId;
    c.model = required(checkpoint->model);
    c.terminalKind = word(vocab::kCheckpointTerminalKind, checkpoint->terminalKind);
    c.terminalId = checkpoint->terminalId;
    c.bindingEpoch = checkpoint->bindingEpoch;
    if (!digest(c.blobDigest, checkpoint->blobDigest)) return false;
    t.hasCheckpoint = 1;
  }

  std::uint64_t runs = 0;
  for (const RunSlot& r : live.runs) runs += r.present != 0 ? 1 : 0;
  if (!array(t.runs, runs)) return false;
  std::uint64_t at = 0;
  // The index advances only for a present slot, because the call is skipped otherwise. It
  // therefore stays below the count found just before.
  for (const RunSlot& r : live.runs)
    if (r.present != 0 && !run(r, t.runs[at++])) return false;

  std::uint64_t compacts = 0;
  for (const CompactionRow& k : live.compacts) compacts += k.present != 0 ? 1 : 0;
  if (!array(t.compacts, compacts)) return false;
  at = 0;
  for (const CompactionRow& k : live.compacts)
    if (k.present != 0) compact(k, t.compacts[at++]);

  const UiHistoryRing& ring = live.uiHistory;
  // The count can be larger than the ring, so it is capped before it sizes the array.
  const std::uint64_t entries = ring.count < kUiHistoryRing ? ring.count : kUiHistoryRing;
  // Entries are copied oldest first. Until the ring is full they start at slot 0; after that the
  // oldest is at the head. In a ring of 4 with a count of 6 and the head at 2, slots 2, 3, 0 and 1
  // are copied in that order.
  const std::uint64_t start = ring.count >= kUiHistoryRing ? ring.head % kUiHistoryRing : 0;
  if (!array(t.uiHistory, entries)) return false;
  for (std::uint64_t i = 0; i < entries; ++i) uiEntry(ring.entries[(start + i) % kUiHistoryRing], t.uiHistory[i]);
  return true;
}

// Gives back the array alone, so whatever its elements own must be freed before. The size is
// worked out from the count, which must still be the one allocated. Emptying the list makes a
// second call harmless.
template <typename T>
void freeArray(const StateAllocator& a, List<T>& list) noexcept {
  if (list.data != nullptr) a.free(list.data, static_cast<std::size_t>(list.count) * sizeof(T), alignof(T));
  list = List<T>{};
}

// Only for texts made by Builder::digest(). Other texts in the image are borrowed, and freeing one
// would release memory the image does not own.
void freeDigest(const StateAllocator& a, ByteText& t) noexcept {
  if (t.data != nullptr) a.free(const_cast<char*>(t.data), 64);
  t = ByteText{};
}

}  // namespace

std::expected<WorkbenchImage, Error> buildTaskHistoryImage(const Workbench& wb,
                                                           const CheckpointOverride& override) noexcept {
  WorkbenchImage image;
  // Must be set before the first allocation: without an allocator the freeing functions only clear
  // the lists, and a failed build would lose its arrays.
  image.allocator = wb.allocator;
  Builder b(*wb.allocator);
  // Each failure goes through here, whatever has been built by then. Lists not reached yet are
  // still empty and are skipped.
  const auto fail = [&image]() -> std::expected<WorkbenchImage, Error> {
    freeWorkbenchImage(image);
    return std::unexpected(Error::OutOfMemory);
  };

  std::uint64_t workspaces = 0;
  for (const WorkspaceRow& w : wb.workspaces) workspaces += w.present != 0 ? 1 : 0;
  if (!b.array(image.workspaces, workspaces)) return fail();
  std::uint64_t at = 0;
  for (const WorkspaceRow& w : wb.workspaces) {
    if (w.present == 0) continue;
    HistoryWorkspaceRecord& r = image.workspaces[at++];
    r.id = w.id;
    r.epoch = w.epoch;
    r.kind = word(vocab::kWorkspaceKind, w.automatic);
    r.canonicalRoot = required(w.canonicalRoot);
    r.displayName = required(w.displayName);
    r.visible = w.visible;
    r.recentOrder = w.recentOrder;
  }

  std::uint64_t tasks = 0, retained = 0;
  for (const TaskSlot& t : wb.tasks) {
    tasks += t.present != 0 ? 1 : 0;
    // Counted under the same two conditions as the copying loop further down, which relies on this
    // number for its bounds.
    retained += t.present != 0 && t.hasRetained != 0 ? 1 : 0;
  }
  if (!b.array(image.tasks, tasks)) return fail();
  at = 0;
  for (const TaskSlot& t : wb.tasks)
    if (t.present != 0 && !b.task(t, override, image.tasks[at++])) return fail();

  if (!b.array(image.removedTasks, wb.removedTasks.count)) return fail();
  // Copies the records but not the characters of their texts, which stay with the workbench.
  for (std::uint64_t i = 0; i < wb.removedTasks.count; ++i) image.removedTasks[i] = wb.removedTasks[i];

  if (!b.array(image.retainedPayloads, retained)) return fail();
  at = 0;
  for (const TaskSlot& t : wb.tasks)
    if (t.present != 0 && t.hasRetained != 0)
    {
      image.retainedPayloads[at] = t.retained;
      // The id comes from the slot, not from the stored record, because the encoder uses it to
      // find the task whose payload is to be replaced.
      image.retainedPayloads[at++].taskId = t.id;
    }

  const std::uint8_t mode = wb.defaultApprovalMode & 0x3;
  image.defaultApprovalMode = word(vocab::kApprovalMode, mode);
  // The permission profile is not stored in the workbench but derived from the mode: value 1 for
  // full_access, value 0 for any other.
  image.defaultPermissionProfile = word(vocab::kPermissionProfile, wordOf(vocab::kApprovalMode, mode) == "full_access" ? 1 : 0);
  image.nextWorkspaceId = wb.nextWorkspaceId;
  image.nextWorkspaceRecentOrder = wb.nextWorkspaceRecentOrder;
  image.nextTaskId = wb.nextTaskId;
  image.nextTaskRecentOrder = wb.nextTaskRecentOrder;
  // Borrowed as a whole list, which is why freeWorkbenchImage never frees it.
  image.keptFrames = wb.keptFrames;
  return image;
}

// Can be called before freeWorkbenchImage to release the tasks early, as it leaves an empty task
// list and keeps the allocator. Memory is given back from the inside out, since the inner pointers
// are stored in the outer arrays.
void freeTaskImages(WorkbenchImage& image) noexcept {
  if (image.allocator == nullptr) {
    image.tasks = {};
    return;
  }
  const StateAllocator& a = *image.allocator;
  for (TaskImage& t : image.tasks) {
    for (RunRecord& r : t.runs) {
      freeArray(a, r.input.argumentValues);
      freeArray(a, r.input.attachments);
      for (ToolRowRecord& tool : r.tools) freeArray(a, tool.fileRefs);
      freeArray(a, r.tools);
      // The second test finds a digest by its pointer, even where the flag was not set.
      for (FileChangeRecord& c : r.fileChanges)
        if (c.hasArtifact != 0 || c.artifact.digest.data != nullptr) freeDigest(a, c.artifact.digest);
      freeArray(a, r.fileChanges);
    }
    // Needs no flag test, because a task without a checkpoint has no digest data and is skipped.
    freeDigest(a, t.checkpoint.blobDigest);
    freeArray(a, t.runs);
    freeArray(a, t.compacts);
    freeArray(a, t.uiHistory);
  }
  freeArray(a, image.tasks);
}

// Also fits a partly built image. The lists must be as the build left them: a list pointed at
// other memory would have that memory given to the allocator.
void freeWorkbenchImage(WorkbenchImage& image) noexcept {
  freeTaskImages(image);
  if (image.allocator == nullptr) {
    image = WorkbenchImage{};
    return;
  }
  const StateAllocator& a = *image.allocator;
  freeArray(a, image.workspaces);
  freeArray(a, image.removedTasks);
  freeArray(a, image.retainedPayloads);
  // Clears the allocator too, so a second call takes the early return above. The borrowed kept
  // frames are merely forgotten here; their storage remains the workbench's.
  image = WorkbenchImage{};
}

}  // namespace app
