/*
 * Rebuilds the in-memory slot of a task from its stored image, checking the stored words and
 * numbers on the way. restoreTaskFromImage drives it: the checkpoint is checked first, then the
 * runs, compactions and UI history are filled in, and the slot is marked present at the very end.
 * Texts and lists are charged to the state budget through the workbench, while the run and
 * compaction tables are allocated outside it. The first failed step stops the rest and the slot is
 * released, so a caller gets a whole task or an empty slot. Work that was unfinished when stored
 * comes back as interrupted, since nothing resumes it.
 */
#include "app/stores/history_restore.h"

#include <cstring>
#include <new>

#include "app/stores/budget.h"
#include "app/stores/history_vocabulary.h"

namespace app {
namespace {

using Done = std::expected<void, Error>;

// Means that the stored content itself breaks a rule. A text or list that is merely too big for
// its limit or for the budget reports ProjectionCapacity instead.
Done corrupt() { return std::unexpected(Error::TaskStoreCorrupt); }

// An absent text equals no word, not even an empty one, so a missing state is never taken for
// "running" or "cancelled".
bool is(const ByteText& t, std::string_view w) noexcept { return t.data != nullptr && t.view() == w; }

// A charged copy of a text of at most `limit` bytes (ProjectionCapacity past it or past the
// budget); an absent text stays absent.
Done copyBudgetedBounded(RestoreContext& c, const ByteText& from, std::uint64_t limit, ByteText& to) noexcept {
  // Absence is carried by the null pointer, not by the size, so a present text of length 0 goes on
  // to the copy below.
  if (from.data == nullptr) {
    to = ByteText{};
    return {};
  }
  auto block = dupeBudgetedString(c.workbench, from.view(), limit);
  if (!block) return std::unexpected(block.error());
  to = ByteText{block->pointer, block->length};
  return {};
}

// Frees a text and gives its length back to the budget.
void releaseBudgeted(RestoreContext& c, ByteText& t) noexcept {
  if (t.data != nullptr) freeBudgeted(c.workbench, const_cast<char*>(t.data), t.size);
  // Resetting the text makes a second release harmless. That happens in practice: a run that fails
  // cleans up after itself in restoreRunFromImage, and the release of the whole task then walks
  // the same run again.
  t = ByteText{};
}

// n bytes charged to the state budget: ProjectionCapacity when the budget cannot take them,
// OutOfMemory when the allocation fails.
std::expected<BudgetedBlock, Error> allocateBudgeted(RestoreContext& c, std::uint64_t n) noexcept {
  return allocWithinStateBudget(c.workbench, n);
}

// A charged, zero-filled list of n entries (nothing for 0).
template <typename T>
Done allocList(RestoreContext& c, std::uint64_t n, List<T>& out) noexcept {
  // Reset first, so that a failed allocation leaves an empty list which the release functions can
  // walk.
  out = List<T>{};
  if (n == 0) return {};
  auto block = allocateBudgeted(c, n * sizeof(T));
  if (!block) return std::unexpected(block.error());
  out.data = reinterpret_cast<T*>(block->pointer);
  // Every entry is constructed before the list is handed out. A restore that stops halfway
  // therefore leaves entries with null texts behind the filled ones, and releasing the full list
  // is still correct.
  for (std::uint64_t i = 0; i < n; ++i) new (out.data + i) T();
  out.count = n;
  return {};
}

// Frees the array only. Texts owned by the entries must be released before this call, or their
// memory and their budget charge are lost. The size given back is computed from count, so count
// must stay as allocList set it.
template <typename T>
void freeList(RestoreContext& c, List<T>& list) noexcept {
  if (list.data != nullptr) freeBudgeted(c.workbench, list.data, list.count * sizeof(T));
  list = List<T>{};
}

// Turns a stored word into its numeric code. An absent word and an unknown word both give nullopt,
// so callers for which absence is legal test the data pointer before they call this.
std::optional<std::uint8_t> word(const Vocabulary& v, const ByteText& t) noexcept {
  if (t.data == nullptr) return std::nullopt;
  return parseWord(v, t.view());
}

// Covers the fields of every input kind without looking at the kind: those a kind does not use are
// null or empty and are passed over. The loops over values and attachments run before their arrays
// are freed.
void releaseInput(RestoreContext& c, RunInput& in) noexcept {
  releaseBudgeted(c, in.text);
  releaseBudgeted(c, in.skillId);
  releaseBudgeted(c, in.catalogRevision);
  releaseBudgeted(c, in.invocationName);
  releaseBudgeted(c, in.displayName);
  for (ByteText& v : in.argumentValues) releaseBudgeted(c, v);
  freeList(c, in.argumentValues);
  for (RunAttachment& a : in.attachments) releaseBudgeted(c, a.displayName);
  freeList(c, in.attachments);
}

// Works on a half-filled row too, because file references not yet reached still hold null texts.
void releaseToolRow(RestoreContext& c, ToolRow& row) noexcept {
  releaseBudgeted(c, row.id);
  releaseBudgeted(c, row.name);
  releaseBudgeted(c, row.input);
  releaseBudgeted(c, row.progress);
  releaseBudgeted(c, row.content);
  for (FileRef& r : row.fileRefs) {
    releaseBudgeted(c, r.id);
    releaseBudgeted(c, r.title);
    releaseBudgeted(c, r.displayPath);
    releaseBudgeted(c, r.kind);
    releaseBudgeted(c, r.locator);
  }
  freeList(c, row.fileRefs);
}

// The artifact needs no release: its digest is stored inside the change itself and its other
// fields are numbers.
void releaseFileChange(RestoreContext& c, FileChange& change) noexcept {
  releaseBudgeted(c, change.id);
  releaseBudgeted(c, change.displayPath);
  releaseBudgeted(c, change.fromDisplayPath);
}

// Kind 0 is a text alone, kind 1 carries argument values with four identifying texts, and the
// remaining case needs at least one attachment and may add a text. An early return leaves the
// input partly filled; restoreRunFromImage releases it.
Done restoreInput(RestoreContext& c, const RunInputRecord& from, RunInput& to) noexcept {
  const auto kind = word(vocab::kRunInputKind, from.kind);
  if (!kind) return corrupt();
  to.kind = *kind;
  to.redacted = from.redacted;
  const HistoryLimits& l = c.limits;
  if (*kind == 0) {
    if (from.text.data == nullptr) return corrupt();
    return copyBudgetedBounded(c, from.text, l.inputTextBytes, to.text);
  }
  if (*kind == 1) {
    // The flag tells an empty list from a missing one: a record with the flag set and 0 values is
    // accepted and gives an empty list, while one without the flag is corrupt.
    if (from.hasArgumentValues == 0) return corrupt();
    Done ok = allocList(c, from.argumentValues.count, to.argumentValues);
    // The ok in the loop condition stops at the first failed copy and keeps that error for the
    // return, as the chain of tests below does.
    for (std::uint64_t i = 0; ok && i < from.argumentValues.count; ++i) {
      ok = copyBudgetedBounded(c, from.argumentValues[i], l.inputTextBytes, to.argumentValues[i]);
    }
    if (ok) ok = copyBudgetedBounded(c, from.skillId, l.itemTextBytes, to.skillId);
    if (ok) ok = copyBudgetedBounded(c, from.catalogRevision, l.itemTextBytes, to.catalogRevision);
    if (ok) ok = copyBudgetedBounded(c, from.invocationName, l.itemTextBytes, to.invocationName);
    if (ok) ok = copyBudgetedBounded(c, from.displayName, l.itemTextBytes, to.displayName);
    return ok;
  }
  if (from.attachments.count == 0) return corrupt();
  Done ok = allocList(c, from.attachments.count, to.attachments);
  for (std::uint64_t i = 0; ok && i < from.attachments.count; ++i) {
    const RunAttachmentRecord& a = from.attachments[i];
    RunAttachment& b = to.attachments[i];
    const auto k = word(vocab::kAttachmentKind, a.kind);
    if (!k) return corrupt();
    b.kind = *k;
    if (*k == 1) {
      if (a.format.data != nullptr) return corrupt();  // a file has no format
    } else {
      // Attachments other than files must name a known format; a missing one is corrupt, since
      // word gives nothing for an absent text.
      const auto f = word(vocab::kAttachmentFormat, a.format);
      if (!f) return corrupt();
      b.format = *f;
      b.hasFormat = 1;
    }
    b.sizeBytes = a.sizeBytes;
    b.redacted = a.redacted;
    ok = copyBudgetedBounded(c, a.displayName, l.itemTextBytes, b.displayName);
  }
  if (ok && from.text.data != nullptr) ok = copyBudgetedBounded(c, from.text, l.inputTextBytes, to.text);
  return ok;
}

// Restores the assistant text together with the offsets into it: where the output starts, where
// each commentary piece ends and, if usable, the place of each piece among the activities. Offsets
// count bytes of the stored text.
Done restoreAssistant(RestoreContext& c, const RunRecord& from, RunSlot& to) noexcept {
  // An empty text allocates nothing and leaves the slot's buffer in its initial state.
  if (from.assistant.size != 0) {
    Done ok = growBufferWithinBudget(c.workbench, to.assistant, from.assistant.view(), c.limits.assistantBytes);
    if (!ok) return ok;
  }
  to.assistantRedacted = from.assistantRedacted;
  const std::uint64_t length = from.assistant.size;
  // The furthest byte a commentary piece may end at. With a text of 100 bytes and no output kind,
  // an end of 70 is within bounds; if the output starts at 60, the bound drops to 60 and the same
  // 70 is corrupt, because commentary may not reach into the output.
  std::uint64_t bound = length;
  if (from.assistantOutputKind.data != nullptr) {
    const auto k = word(vocab::kAssistantOutputKind, from.assistantOutputKind);
    if (!k || from.assistantOutputStart.present == 0) return corrupt();
    const std::uint64_t start = from.assistantOutputStart.value;
    // The range test has to come first, as it keeps the offset inside the text for the boundary
    // test. A start equal to the length is allowed and means an output with no bytes; a start in
    // the middle of a UTF-8 character is corrupt.
    if (start > length || !isUtf8Boundary(from.assistant.view(), static_cast<std::size_t>(start))) return corrupt();
    to.assistantOutputKind = *k;
    to.hasAssistantOutputKind = 1;
    to.assistantOutputStart = from.assistantOutputStart;
    bound = start;
  }
  if (!checkCommentaryEnds(from)) return corrupt();
  Done ok = allocList(c, from.commentaryEnds.count, to.commentaryEnds);
  if (!ok) return ok;
  for (std::uint64_t i = 0; i < from.commentaryEnds.count; ++i) {
    if (from.commentaryEnds[i] > bound) return corrupt();
    to.commentaryEnds[i] = from.commentaryEnds[i];
  }
  // The pieces' places among the activities come back when there is one per piece, in order and
  // below the next activity order; otherwise (an older record, or places that do not fit) the
  // Run keeps none and its order is not known.
  if (from.hasCommentaryOrders == 0 || from.commentaryOrders.count != from.commentaryEnds.count) return {};
  std::uint64_t previous = 0;
  for (std::uint64_t order : from.commentaryOrders) {
    if (order < previous || order > from.nextActivityOrder) return {};
    previous = order;
  }
  // Copied only after the whole list has passed, so the slot holds either one order per piece or
  // none, never a part of them.
  ok = allocList(c, from.commentaryOrders.count, to.commentaryOrders);
  if (!ok) return ok;
  for (std::uint64_t i = 0; i < from.commentaryOrders.count; ++i) to.commentaryOrders[i] = from.commentaryOrders[i];
  return {};
}

// Tool rows still marked running are dropped rather than restored, because the run they belong to
// does not continue. Their order numbers are not reused, so the kept rows keep their stored order
// values and may show gaps.
Done restoreTools(RestoreContext& c, const RunRecord& from, RunSlot& to) noexcept {
  std::uint64_t kept = 0;
  // This count and the skip in the loop below must use the same test, or the index at could pass
  // the end of the list. With states running, done, running, done (the last two standing for any
  // other word), kept is 2 and at ends at 2.
  for (const ToolRowRecord& t : from.tools) kept += is(t.state, "running") ? 0 : 1;
  Done ok = allocList(c, kept, to.tools);
  std::uint64_t at = 0;
  const HistoryLimits& l = c.limits;
  for (const ToolRowRecord& t : from.tools) {
    // Catches a failed allocation of the list before the first row is touched, and a failed copy
    // from the row before. A failure in the last row is returned after the loop.
    if (!ok) return ok;
    if (is(t.state, "running")) continue;
    const auto state = word(vocab::kToolState, t.state);
    if (!state) return corrupt();
    // Uses its own index, not that of the record, so the kept rows sit together with no holes.
    ToolRow& row = to.tools[at++];
    row.present = 1;
    row.state = *state;
    row.order = t.order;
    row.isError = t.isError;
    row.elapsedMs = t.elapsedMs;
    row.inputTruncated = t.inputTruncated;
    row.progressTruncated = t.progressTruncated;
    row.contentTruncated = t.contentTruncated;
    row.redacted = t.redacted;
    row.hasFileRefs = t.hasFileRefs;
    ok = copyBudgetedBounded(c, t.id, l.itemTextBytes, row.id);
    if (ok) ok = copyBudgetedBounded(c, t.name, l.itemTextBytes, row.name);
    if (ok) ok = copyBudgetedBounded(c, t.input, l.itemTextBytes, row.input);
    if (ok) ok = copyBudgetedBounded(c, t.progress, l.itemTextBytes, row.progress);
    if (ok) ok = copyBudgetedBounded(c, t.content, l.itemTextBytes, row.content);
    if (ok) ok = allocList(c, t.fileRefs.count, row.fileRefs);
    for (std::uint64_t i = 0; ok && i < t.fileRefs.count; ++i) {
      const FileRefRecord& a = t.fileRefs[i];
      FileRef& b = row.fileRefs[i];
      const auto locator = word(vocab::kLocatorKind, a.locatorKind);
      if (!locator) return corrupt();
      b.locatorKind = *locator;
      b.range = a.range;
      b.hasRange = a.hasRange;
      ok = copyBudgetedBounded(c, a.id, l.fileRefTextBytes, b.id);
      if (ok) ok = copyBudgetedBounded(c, a.title, l.fileRefTextBytes, b.title);
      if (ok) ok = copyBudgetedBounded(c, a.displayPath, l.fileRefTextBytes, b.displayPath);
      if (ok) ok = copyBudgetedBounded(c, a.kind, l.fileRefTextBytes, b.kind);
      if (ok) ok = copyBudgetedBounded(c, a.locator, l.fileRefTextBytes, b.locator);
    }
  }
  return ok;
}

// Reads 64 hex characters into 32 bytes, two per byte with the high half first: "1f" gives 1 and
// 15, so 1 * 16 + 15 = 31. On failure, out may already hold some bytes, so callers must not use it
// unless the result is true.
bool decodeDigest(const ByteText& hex, std::uint8_t out[32]) noexcept {
  if (hex.size != 64 || hex.data == nullptr) return false;
  auto nibble = [](char ch) -> int {
    if (ch >= '0' && ch <= '9') return ch - '0';
    if (ch >= 'a' && ch <= 'f') return ch - 'a' + 10;
    if (ch >= 'A' && ch <= 'F') return ch - 'A' + 10;
    return -1;
  };
  for (std::size_t i = 0; i < 32; ++i) {
    const int hi = nibble(hex.data[2 * i]);
    const int lo = nibble(hex.data[2 * i + 1]);
    if (hi < 0 || lo < 0) return false;
    out[i] = static_cast<std::uint8_t>((hi << 4) | lo);
  }
  // Only the canonical form is accepted: it must encode back to the same text.
  char again[64];
  // The digits above are read in either letter case, but only the case that hexEncodeDigest writes
  // passes this comparison. Each digest therefore has a single accepted spelling.
  hexEncodeDigest(again, out);
  return std::memcmp(again, hex.data, 64) == 0;
}

// Restores the file changes in stored order, one slot entry per record. Unlike tool rows, none is
// dropped.
Done restoreChanges(RestoreContext& c, const RunRecord& from, RunSlot& to) noexcept {
  Done ok = allocList(c, from.fileChanges.count, to.fileChanges);
  for (std::uint64_t i = 0; ok && i < from.fileChanges.count; ++i) {
    const FileChangeRecord& a = from.fileChanges[i];
    FileChange& b = to.fileChanges[i];
    const auto kind = word(vocab::kFileChangeKind, a.kind);
    const auto status = word(vocab::kFileChangeStatus, a.status);
    if (!kind || !status) return corrupt();
    b.present = 1;
    b.kind = *kind;
    b.status = *status;
    b.order = a.order;
    b.beforeBytes = a.beforeBytes;
    b.afterBytes = a.afterBytes;
    b.diffComplete = a.diffComplete;
    b.redacted = a.redacted;
    if (a.hasArtifact != 0) {
      const FileChangeArtifactRecord& art = a.artifact;
      // An artifact must belong to this very change: it repeats the run's generation and the
      // change's order, and both have to agree. For a run of generation 4 and a change of order 2,
      // an artifact saying 4 and 3 is corrupt, and so is one with no bytes.
      if (art.byteSize == 0 || art.runGeneration != from.generation || art.changeOrder != a.order ||
          !decodeDigest(art.digest, b.artifact.digest)) {
        return corrupt();
      }
      b.artifact.runGeneration = art.runGeneration;
      b.artifact.changeOrder = art.changeOrder;
      b.artifact.byteSize = art.byteSize;
      b.hasArtifact = 1;
    }
    ok = copyBudgetedBounded(c, a.id, c.limits.changePathBytes, b.id);
    if (ok) ok = copyBudgetedBounded(c, a.displayPath, c.limits.changePathBytes, b.displayPath);
    if (ok) ok = copyBudgetedBounded(c, a.fromDisplayPath, c.limits.changePathBytes, b.fromDisplayPath);
  }
  return ok;
}

// Restores the run's settlement, its execution settings and its diagnostic. The completion is
// collected in a local and stored in the slot as the last step, once nothing can fail any more.
Done restoreRest(RestoreContext& c, const RunRecord& from, RunSlot& to) noexcept {
  // Settlement: a run that had not finished comes back interrupted.
  const auto phase = word(vocab::kRunPhase, from.phase);
  const bool terminal = phase.has_value() && isTerminalRunPhase(*phase);
  RunCompletion done;
  done.present = 1;
  if (terminal) {
    const auto outcome = word(vocab::kRunOutcome, from.outcome);
    if (!outcome) return corrupt();
    done.phase = *phase;
    done.outcome = *outcome;
    // A cause is optional, but one that is present must be a known word. The separate flag is
    // needed because the numeric field alone cannot say that there was none.
    if (from.cause.data != nullptr) {
      const auto cause = word(vocab::kRunCause, from.cause);
      if (!cause) return corrupt();
      done.cause = *cause;
      done.causePresent = 1;
    }
  } else {
    done.phase = 7;
    done.outcome = 3;
  }
  Done ok = copyBudgetedBounded(c, from.executionModel, c.limits.modelIdBytes, to.executionModel);
  if (!ok) return ok;
  const auto protocol = word(vocab::kProtocol, from.executionProtocol);
  const auto profile = word(vocab::kPermissionProfile, from.permissionProfile);
  const auto interaction = word(vocab::kPermissionInteraction, from.permissionInteraction);
  if (!protocol || !profile || !interaction) return corrupt();
  to.executionProtocol = *protocol;
  to.permissionProfile = *profile;
  to.permissionInteraction = *interaction;
  if (from.fileChangeObservation.data != nullptr) {
    // The stored observation of a finished run is kept. For an unfinished run the stored word is
    // not read at all and the value becomes 2, incomplete, as later changes were not seen.
    if (terminal) {
      const auto observation = word(vocab::kFileChangeObservation, from.fileChangeObservation);
      if (!observation) return corrupt();
      to.fileChangeObservation = *observation;
    } else {
      to.fileChangeObservation = 2;
    }
    to.hasFileChangeObservation = 1;
  }
  // A settled run never gets the rest of its changes; a stored incomplete one had lost some.
  to.fileChangeLost = !terminal || (to.hasFileChangeObservation != 0 && to.fileChangeObservation == 2) ? 1 : 0;
  if (from.eventProjectionFailure.data != nullptr) {
    const auto failure = word(vocab::kEventProjectionFailure, from.eventProjectionFailure);
    if (!failure) return corrupt();
    to.forcedCompletion = ForcedCompletion{*failure, 1};
  }
  ok = copyBudgetedBounded(c, from.diagnostic, c.limits.diagnosticBytes, to.diagnostic);
  if (!ok) return ok;
  to.completion = done;
  return {};
}

// --- Tasks ---

bool isLowerHexDigest(const ByteText& t, std::uint8_t out[32]) noexcept { return decodeDigest(t, out); }

// Checks the checkpoint against the rest of the image before any of it is copied. It reads the
// stored runs and compactions, not the slot's, so it can run before those are restored.
Done checkCheckpoint(RestoreContext& c, const TaskImage& t, TaskSlot& slot) noexcept {
  const auto anchor = word(vocab::kCheckpointAnchor, t.checkpointAnchor);
  const auto attempt = word(vocab::kCheckpointAttempt, t.checkpointAttempt);
  if (!anchor || !attempt) return corrupt();
  slot.checkpointAnchor = *anchor;
  slot.checkpointAttempt = *attempt;
  const bool descriptor = t.hasCheckpoint != 0;
  // The anchor and the descriptor must agree: anchor 1 requires a descriptor and anchor 0 forbids
  // one. Other anchors are accepted with or without it.
  if ((*anchor == 1 && !descriptor) || (descriptor && *anchor == 0)) return corrupt();
  if (!descriptor) return {};
  const TaskCheckpointImage& k = t.checkpoint;
  TaskCheckpoint& d = slot.checkpoint;
  if (!isLowerHexDigest(k.blobDigest, d.blobDigest) || k.blobByteSize == 0) return corrupt();
  if (k.logicalSessionId.data == nullptr || k.logicalSessionId.size < 1 || k.logicalSessionId.size > 4096) return corrupt();
  if (k.model.data == nullptr || k.model.size < 1 || k.model.size > c.limits.modelIdBytes) return corrupt();
  if (k.bindingEpoch == 0 || k.terminalId == 0) return corrupt();
  const auto kind = word(vocab::kCheckpointTerminalKind, k.terminalKind);
  if (!kind) return corrupt();
  // A checkpoint made under another binding does not fit the task: with a binding epoch of 5, a
  // descriptor of epoch 4 is corrupt.
  if (k.bindingEpoch != t.binding.epoch) return corrupt();
  // The terminal kind decides what terminalId refers to. For kind 2 it is an approval revision,
  // which may not be later than the task's current one, and the checkpoint's model must be the
  // bound model.
  if (*kind == 2) {
    if (k.terminalId > t.approvalRevision || k.model.view() != t.binding.model.view()) return corrupt();
  } else if (*kind == 1) {
    bool found = false;
    // For kind 1 the id must name a stored compaction that had reached a final phase, and it must
    // also be the last compaction the checkpoint covers.
    for (const CompactRecord& r : t.compacts) found = found || (r.id == k.terminalId && isTerminalCompactPhase(r.phase.view()));
    if (k.terminalId != k.lastCompactId || !found) return corrupt();
  } else {
    bool found = false;
    // In the remaining case the id names a run that must be finished, must have used the
    // checkpoint's model and must be the last run the checkpoint covers. A different model on an
    // otherwise matching run makes the checkpoint corrupt.
    for (const RunRecord& r : t.runs) {
      const auto phase = word(vocab::kRunPhase, r.phase);
      found = found || (r.id == k.terminalId && phase && isTerminalRunPhase(*phase) &&
                        r.executionModel.view() == k.model.view());
    }
    if (k.terminalId != k.lastRunId || !found) return corrupt();
  }
  d.blobGeneration = k.blobGeneration;
  d.blobByteSize = k.blobByteSize;
  d.lastRunId = k.lastRunId;
  d.lastCompactId = k.lastCompactId;
  d.terminalKind = *kind;
  d.terminalId = k.terminalId;
  d.bindingEpoch = k.bindingEpoch;
  // Set before the two texts are copied; if a copy fails, the release of the task slot clears the
  // flag along with everything else.
  slot.hasCheckpoint = 1;
  Done ok = copyBudgetedBounded(c, k.logicalSessionId, 4096, d.logicalSessionId);
  if (ok) ok = copyBudgetedBounded(c, k.model, c.limits.modelIdBytes, d.model);
  return ok;
}

// The table has room for the full number of runs allowed per task, not just the stored ones. With
// a limit of 50 and 3 stored runs, 50 slots are built and 47 stay with present at 0, free for
// later runs.
Done restoreRuns(RestoreContext& c, const TaskImage& t, TaskSlot& slot) noexcept {
  const std::uint64_t capacity = c.limits.runsPerTask;
  if (t.runs.count > capacity) return corrupt();
  auto block = allocStateBytes(c.workbench, capacity * sizeof(RunSlot));  // not charged: not a text
  if (!block) return std::unexpected(block.error());
  auto* table = reinterpret_cast<RunSlot*>(block->pointer);
  for (std::uint64_t i = 0; i < capacity; ++i) new (table + i) RunSlot();
  // The slot takes ownership of the table before any run is restored, so that a failure in the
  // loop can be cleaned up through the slot. The count is the capacity, which is also the size the
  // table is later freed with.
  slot.runs = List<RunSlot>{table, capacity};
  for (std::uint64_t i = 0; i < t.runs.count; ++i) {
    Done ok = restoreRunFromImage(c, t.runs[i], table[i]);
    if (!ok) return ok;
    // Set only after the run is complete; latestPublishedRunId skips slots without it.
    table[i].present = 1;
  }
  return {};
}

// Built like the run table: full capacity, every row constructed, and owned by the slot before the
// first row is filled.
Done restoreCompacts(RestoreContext& c, const TaskImage& t, TaskSlot& slot) noexcept {
  const std::uint64_t capacity = c.limits.compactsPerTask;
  if (t.compacts.count > capacity) return corrupt();
  auto block = allocStateBytes(c.workbench, capacity * sizeof(CompactionRow));
  if (!block) return std::unexpected(block.error());
  auto* table = reinterpret_cast<CompactionRow*>(block->pointer);
  for (std::uint64_t i = 0; i < capacity; ++i) new (table + i) CompactionRow();
  slot.compacts = List<CompactionRow>{table, capacity};
  // The dereference relies on "interrupted" being in the phase vocabulary.
  const std::uint8_t interrupted = *parseWord(vocab::kCompactPhase, "interrupted");
  for (std::uint64_t i = 0; i < t.compacts.count; ++i) {
    const CompactRecord& r = t.compacts[i];
    CompactionRow& row = table[i];
    const auto coverage = word(vocab::kCoverage, r.coverage);
    const auto phase = word(vocab::kCompactPhase, r.phase);
    if (!coverage || !phase) return corrupt();
    row.id = r.id;
    // A coverage of 0 is still pending, and no later step would settle it, so it becomes 2, as it
    // does for runs.
    row.coverage = *coverage == 0 ? 2 : *coverage;
    row.afterRunId = r.afterRunId;
    // Only a compaction with a final phase keeps its phase and cause. For any other known phase
    // the stored cause is ignored and the row reads as interrupted.
    if (isTerminalCompactPhase(r.phase.view())) {
      row.result.phase = *phase;
      if (r.cause.data != nullptr) {
        const auto cause = word(vocab::kCompactCause, r.cause);
        if (!cause) return corrupt();
        row.result.cause = *cause;
        row.result.causePresent = 1;
      }
    } else {
      row.result.phase = interrupted;
    }
    row.beforeContextTokens = r.beforeContextTokens;
    row.afterContextTokens = r.afterContextTokens;
    row.usage = r.usage;
    row.diagnosticTruncated = r.diagnosticTruncated;
    row.diagnosticRedacted = r.diagnosticRedacted;
    // Must precede the copy below, which writes into a block of exactly diagnosticBytes.
    if (r.diagnostic.size > c.limits.diagnosticBytes) return std::unexpected(Error::ProjectionCapacity);
    // Each row owns a block of the full limit, even for an empty diagnostic, and
    // row.diagnostic.size gives only the used part. With a limit of 1024 and a text of 10 bytes,
    // size is 10 but 1024 bytes are charged. Freeing by size would return too little, so
    // releaseTaskSlotContents frees by the limit.
    auto diagnostic = allocateBudgeted(c, c.limits.diagnosticBytes);
    if (!diagnostic) return std::unexpected(diagnostic.error());
    if (r.diagnostic.size != 0) std::memcpy(diagnostic->pointer, r.diagnostic.data, r.diagnostic.size);
    row.diagnostic = ByteText{diagnostic->pointer, r.diagnostic.size};
    row.present = 1;
    // Stored after the row's other fields: with release ordering, a reader that loads the latch
    // with acquire and sees 2 also sees those fields.
    row.resultLatch.store(2, std::memory_order_release);
  }
  return {};
}

// Fills the fixed ring inside the slot, so only the texts need allocating. More stored entries
// than the ring can hold make the image corrupt rather than dropping the oldest.
Done restoreUiHistory(RestoreContext& c, const TaskImage& t, TaskSlot& slot) noexcept {
  if (t.uiHistory.count > kUiHistoryRing) return corrupt();
  UiHistoryRing& ring = slot.uiHistory;
  const HistoryLimits& l = c.limits;
  for (std::uint64_t i = 0; i < t.uiHistory.count; ++i) {
    const UiHistoryRecord& r = t.uiHistory[i];
    UiHistoryEntry& e = ring.entries[i];
    const auto state = word(vocab::kUiEntryState, r.state);
    if (!state) return corrupt();
    ring.count = static_cast<std::uint8_t>(i + 1);
    e.requestId = r.requestId;
    e.runId = r.runId;
    e.order = r.order;
    e.state = *state;
    e.itemCount = r.itemCount;
    e.detailTruncated = r.detailTruncated;
    e.redacted = r.redacted;
    // Nobody answered a cancelled request; any other request without a word was the user's.
    if (r.answeredBy.data == nullptr) {
      e.hasAnsweredBy = is(r.state, "cancelled") ? 0 : 1;
      e.answeredBy = 0;
    } else {
      e.hasAnsweredBy = 1;
      e.answeredBy = is(r.answeredBy, "reviewer") ? 1 : 0;
    }
    Done ok = copyBudgetedBounded(c, r.detail, l.itemTextBytes, e.detail);
    if (ok) ok = copyBudgetedBounded(c, r.agentRequestId, l.itemTextBytes, e.agentRequestId);
    if (ok) ok = copyBudgetedBounded(c, r.reviewReason, l.itemTextBytes, e.reviewReason);
    if (!ok) return ok;
    // The permission block is optional, but once present its namespace, decision and source must
    // all be known words. Only the callback outcome may be missing, and its own flag records that.
    if (r.hasPermission != 0) {
      const PermissionRequestRecord& p = r.permission;
      PermissionBlock& b = e.permission;
      const auto ns = word(vocab::kToolNamespace, p.toolNamespace);
      const auto decision = word(vocab::kPolicyDecision, p.decision);
      const auto source = word(vocab::kDecisionSource, p.source);
      if (!ns || !decision || !source) return corrupt();
      b.toolNamespace = *ns;
      b.decision = *decision;
      b.source = *source;
      if (p.callbackOutcome.data != nullptr) {
        const auto outcome = word(vocab::kCallbackOutcome, p.callbackOutcome);
        if (!outcome) return corrupt();
        b.callbackOutcome = *outcome;
        b.hasCallbackOutcome = 1;
      }
      b.policyGeneration = p.policyGeneration;
      b.usedSessionRule = p.usedSessionRule;
      e.hasPermission = 1;
      ok = copyBudgetedBounded(c, p.requestId, l.itemTextBytes, b.requestId);
      if (ok) ok = copyBudgetedBounded(c, p.matchedRuleId, l.itemTextBytes, b.matchedRuleId);
      if (ok) ok = copyBudgetedBounded(c, p.toolName, l.itemTextBytes, b.toolName);
      if (ok) ok = copyBudgetedBounded(c, p.toolBinding, l.itemTextBytes, b.toolBinding);
      if (ok) ok = copyBudgetedBounded(c, p.canonicalArgumentsDigest, l.itemTextBytes, b.canonicalArgumentsDigest);
      if (!ok) return ok;
    }
  }
  // The entries sit oldest first from index 0, so the oldest (the ring's head) is the first;
  // the next answer goes after the last of them.
  ring.head = 0;
  return {};
}

// Puts the whole task together in an order that matters: the checkpoint is judged before anything
// is allocated, the runs come before the completion that counts as seen, and present is set last.
Done restoreTask(RestoreContext& c, const TaskImage& t, TaskSlot& slot) noexcept {
  Done ok = checkCheckpoint(c, t, slot);
  if (!ok) return ok;
  const auto protocol = word(vocab::kProtocol, t.binding.protocol);
  const auto profile = word(vocab::kPermissionProfile, t.permissionProfile);
  const auto interaction = word(vocab::kPermissionInteraction, t.permissionInteraction);
  if (!protocol || !profile || !interaction) return corrupt();
  slot.protocol = *protocol;
  slot.permissionProfile = *profile;
  slot.permissionInteraction = *interaction;
  ok = copyBudgetedBounded(c, t.binding.model, c.limits.modelIdBytes, slot.model);
  if (ok) ok = copyBudgetedBounded(c, t.workspaceRoot, c.limits.pathBytes, slot.workspaceRoot);
  if (ok) ok = copyBudgetedBounded(c, t.title, c.limits.titleBytes, slot.title);
  if (ok) ok = restoreRuns(c, t, slot);
  if (ok) ok = restoreCompacts(c, t, slot);
  if (ok) ok = restoreUiHistory(c, t, slot);
  if (!ok) return ok;
  slot.id = t.id;
  slot.recentOrder = t.recentOrder;
  slot.completionSeenRunId = t.completionSeenRunId;
  // An image without a seen completion would otherwise show an old result as new after the
  // restore. The newest run's id is taken as seen if that run completed. This reads the restored
  // slots, so it works only after restoreRuns has published them.
  if (t.completionSeenRunId.present == 0) {
    const std::uint64_t seen = latestPublishedRunId(slot);
    if (seen != 0) slot.completionSeenRunId = OptionalU64{seen, 1};
  }
  slot.workspaceId = t.workspaceId;
  slot.workspaceEpoch = t.workspaceEpoch;
  slot.titleRedacted = t.titleRedacted;
  slot.archived = t.archived;
  slot.permissionReviewDelegated = t.permissionReviewDelegated;
  slot.approvalRevision = t.approvalRevision;
  slot.bindingEpoch = t.binding.epoch;
  slot.executionGeneration = t.binding.executionGeneration;
  slot.nextRunGeneration = t.nextRunGeneration;
  // The stored active operation is not restored: nothing runs after a start.
  slot.activeOperationId = 0;
  slot.activeOperationKind = 0;
  slot.present = 1;
  return {};
}

}  // namespace

// The final phases of a compaction. Any other word, known or not, counts as unfinished here;
// restoreCompacts rejects unknown words separately.
bool isTerminalCompactPhase(std::string_view phase) noexcept {
  return phase == "compacted" || phase == "no_change" || phase == "degraded" || phase == "aborted" ||
         phase == "interrupted" || phase == "failed";
}

// Gives the id of the newest published run if its outcome is completed, else 0. It does not fall
// back to an older run: with run 5 completed and run 9 failed, the result is 0, not 5.
std::uint64_t latestPublishedRunId(const TaskSlot& task) noexcept {
  const RunSlot* newest = nullptr;
  for (const RunSlot& r : task.runs) {
    if (r.present == 0) continue;
    // The acquire load pairs with the release store of the latch, so the completion read at the
    // end is fully written. A latch of 0 means nothing is published yet, and 1 is waited out
    // because the writer is in the middle of it.
    std::uint8_t latch = r.completionLatch.load(std::memory_order_acquire);
    while (latch == 1) latch = r.completionLatch.load(std::memory_order_acquire);  // being written
    if (latch == 0) continue;
    if (newest == nullptr || r.id > newest->id) newest = &r;
  }
  if (newest == nullptr) return 0;
  return newest->completion.outcome == *parseRunOutcome("completed") ? newest->id : 0;
}

// Frees the two texts only. The digest, the numbers and the hasCheckpoint flag of the owning slot
// stay as they are and are the caller's to reset.
void freeCheckpointDescriptor(RestoreContext& c, TaskCheckpoint& checkpoint) noexcept {
  releaseBudgeted(c, checkpoint.logicalSessionId);
  releaseBudgeted(c, checkpoint.model);
}

// Frees what a slot owns and leaves it as a new, empty one. It accepts a slot at any stage of a
// restore: tables not yet allocated are null, and unused rows and entries hold null texts.
void releaseTaskSlotContents(RestoreContext& c, TaskSlot& slot) noexcept {
  if (slot.runs.data != nullptr) {
    // The contents of the runs go first, since the table that holds their pointers is freed right
    // after. It covers the full capacity, including slots never used.
    for (RunSlot& r : slot.runs) releaseRunSlotContents(c, r);
    freeStateBytes(c.workbench, slot.runs.data, slot.runs.count * sizeof(RunSlot));
  }
  if (slot.compacts.data != nullptr) {
    for (CompactionRow& k : slot.compacts)
      if (k.diagnostic.data != nullptr) freeBudgeted(c.workbench, const_cast<char*>(k.diagnostic.data), c.limits.diagnosticBytes);
    freeStateBytes(c.workbench, slot.compacts.data, slot.compacts.count * sizeof(CompactionRow));
  }
  // Walks the whole ring instead of its first count entries, so texts are found wherever head
  // stands.
  for (UiHistoryEntry& e : slot.uiHistory.entries) {
    releaseBudgeted(c, e.detail);
    releaseBudgeted(c, e.agentRequestId);
    releaseBudgeted(c, e.reviewReason);
    releaseBudgeted(c, e.permission.requestId);
    releaseBudgeted(c, e.permission.matchedRuleId);
    releaseBudgeted(c, e.permission.toolName);
    releaseBudgeted(c, e.permission.toolBinding);
    releaseBudgeted(c, e.permission.canonicalArgumentsDigest);
  }
  releaseBudgeted(c, slot.model);
  releaseBudgeted(c, slot.workspaceRoot);
  releaseBudgeted(c, slot.title);
  freeCheckpointDescriptor(c, slot.checkpoint);
  // The retained payload is handed straight to the allocator, not through the budget functions
  // used for the texts above.
  if (slot.hasRetained != 0 && slot.retained.payload.size != 0) {
    c.workbench.allocator->free(const_cast<char*>(slot.retained.payload.data), slot.retained.payload.size, 1);
  }
  // Clears the pointers freed above as well as the flags and numbers, so a second call finds
  // nothing to free.
  slot = TaskSlot{};
}

// The slot must own nothing on entry, because the restore overwrites its pointers without freeing
// them. On failure it is empty again and the first error is returned.
std::expected<void, Error> restoreTaskFromImage(RestoreContext& c, const TaskImage& task, TaskSlot& slot) noexcept {
  Done ok = restoreTask(c, task, slot);
  if (!ok) releaseTaskSlotContents(c, slot);
  return ok;
}

// Frees the memory a run owns but leaves its numbers, its latch and present untouched. Rows are
// released before the lists that contain them.
void releaseRunSlotContents(RestoreContext& c, RunSlot& slot) noexcept {
  for (ToolRow& row : slot.tools) releaseToolRow(c, row);
  freeList(c, slot.tools);
  for (FileChange& change : slot.fileChanges) releaseFileChange(c, change);
  freeList(c, slot.fileChanges);
  freeList(c, slot.commentaryEnds);
  freeList(c, slot.commentaryOrders);
  releaseInput(c, slot.input);
  // Growing buffers are freed by capacity, not by the length in use, because the capacity is what
  // was allocated. The two projection buffers below follow the same rule.
  if (slot.assistant.data != nullptr) freeBudgeted(c.workbench, slot.assistant.data, slot.assistant.capacity);
  slot.assistant = StateBuffer{};
  for (StateBuffer* b : {&slot.projection.segmentText.buffer, &slot.projection.carryText.buffer}) {
    if (b->data != nullptr) freeBudgeted(c.workbench, b->data, b->capacity);
    *b = StateBuffer{};
  }
  releaseBudgeted(c, slot.executionModel);
  releaseBudgeted(c, slot.diagnostic);
}

// Restores one run into an unused slot. It leaves present to the caller, and on failure it has
// already released what the slot owned, though numbers copied before the failure remain in it.
std::expected<void, Error> restoreRunFromImage(RestoreContext& c, const RunRecord& from, RunSlot& to) noexcept {
  const auto coverage = word(vocab::kCoverage, from.coverage);
  if (!coverage) return corrupt();
  to.id = from.id;
  to.coverage = *coverage == 0 ? 2 : *coverage;  // a pending coverage is restored as excluded
  to.generation = from.generation;
  to.executionGeneration = from.executionGeneration;
  to.elapsedMs = from.elapsedMs;
  to.submittedAtUnixMs = from.submittedAtUnixMs;
  to.finishedAtUnixMs = from.finishedAtUnixMs;
  to.usage = from.usage;
  to.nextActivityOrder = from.nextActivityOrder;
  to.diagnosticTruncated = from.diagnosticTruncated;
  to.diagnosticRedacted = from.diagnosticRedacted;
  Done ok = restoreInput(c, from.input, to.input);
  if (ok) ok = restoreAssistant(c, from, to);
  if (ok) ok = restoreTools(c, from, to);
  if (ok) ok = restoreChanges(c, from, to);
  if (ok) ok = restoreRest(c, from, to);
  if (!ok) {
    releaseRunSlotContents(c, to);
    return ok;
  }
  // Published as after absorption: no wake step takes this run up again.
  to.completionLatch.store(2, std::memory_order_release);
  to.completionAbsorbed = 1;
  to.completionFolded = 1;
  to.completionSeen = 0;
  return {};
}

}  // namespace app
