/*
 * Decides whether a WorkbenchImage obeys the stored history's rules, changing nothing and stopping
 * at the first rule broken. validateWorkbenchImage first sends each task not marked as checked
 * through validateTaskImage, then tests the header, the workspaces, and the tasks against both.
 * Within a task the order matters: runs come first, because compactions, UI entries and the seen
 * mark look runs up by id. Runs and compactions add to one in-flight count, which checkOperations
 * compares with the task's active operation. The InvariantResult says whether a task or the whole
 * state was refused, and logInvariantRejection turns it into a log line.
 */
#include "app/stores/history_invariants.h"

#include <charconv>
#include <cstring>

#include <fmt/format.h>

#include "app/base/app_log.h"
#include "app/stores/history_vocabulary.h"

namespace app {
namespace {

constexpr std::uint64_t kLatestTime = 8'640'000'000'000'000;  // ECMAScript's largest time value, in ms
// The most argument values one skill input may carry; unlike the other input bounds it does not
// come from HistoryLimits.
constexpr std::uint64_t kArgumentValues = 64;

// Both bounds are in bytes and inclusive. An absent text fails even when lo is 0, so textIn(t, 0,
// 512) takes an empty text but not a missing one; callers with an optional text test its presence
// first.
bool textIn(const ByteText& t, std::uint64_t lo, std::uint64_t hi) noexcept {
  return t.present() && t.size >= lo && t.size <= hi && isValidUtf8(t.view());
}
bool is(const ByteText& t, std::string_view w) noexcept { return t.present() && t.view() == w; }
bool isWord(const Vocabulary& v, const ByteText& t) noexcept { return t.present() && isOneOfWords(v, t.view()); }
// Two absent texts are not the same. A rule written as !same(a, b) therefore also refuses missing
// texts, while a search for duplicates does not match them.
bool same(const ByteText& a, const ByteText& b) noexcept { return a.present() && b.present() && a.view() == b.view(); }
// An absent time passes, but a present 0 does not: "no time" has to be stored as absence.
bool timeOk(const OptionalU64& t) noexcept { return t.present == 0 || (t.value >= 1 && t.value <= kLatestTime); }

// The run phase value of a run record, or nullopt when the word is none of them.
std::optional<std::uint8_t> phaseOf(const RunRecord& r) noexcept {
  return r.phase.present() ? parseRunPhase(r.phase.view()) : std::nullopt;
}
// A missing or unknown phase word also gives false here, so checkRun asks phaseOf again before it
// treats such a run as in progress.
bool terminalRun(const RunRecord& r) noexcept {
  auto p = phaseOf(r);
  return p && isTerminalRunPhase(*p);
}

std::optional<std::uint8_t> compactPhaseOf(const CompactRecord& k) noexcept {
  return k.phase.present() ? parseWord(vocab::kCompactPhase, k.phase.view()) : std::nullopt;
}
bool terminalCompact(const CompactRecord& k) noexcept {
  auto p = compactPhaseOf(k);
  // Phases 0 to 2 of the vocabulary are the ones in progress and 3 onwards have ended. The test
  // rests on that word order, as does the one in checkCompact, so a new phase must go on the right
  // side of 3.
  return p && *p >= 3;
}

// Gives the first run with this id, or null. The pointer leads into the image's own array and
// lasts no longer than that array.
const RunRecord* findRun(const TaskImage& t, std::uint64_t id) noexcept {
  for (const RunRecord& r : t.runs)
    if (r.id == id) return &r;
  return nullptr;
}

bool isLowerHexDigest(const ByteText& t) noexcept {
  // Two characters for each of 32 bytes. Uppercase is refused, so a digest has one spelling and
  // can be compared as text.
  if (!t.present() || t.size != 64) return false;
  for (char c : t.view())
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

// Each kind of input has its own set of fields, and a field that belongs to another kind must be
// absent, not merely empty. An unknown or missing kind is refused at the end.
bool checkInput(const RunInputRecord& in, const HistoryLimits& l) noexcept {
  const bool noSkill = !in.skillId.present() && !in.catalogRevision.present() && !in.invocationName.present() &&
                       !in.displayName.present();
  if (is(in.kind, "text"))
    return textIn(in.text, 1, l.inputTextBytes) && noSkill && in.hasArgumentValues == 0 && in.hasAttachments == 0;
  if (is(in.kind, "skill")) {
    if (in.text.present() || in.hasAttachments != 0) return false;
    if (!textIn(in.skillId, 1, l.itemTextBytes) || !textIn(in.catalogRevision, 1, l.itemTextBytes) ||
        !textIn(in.invocationName, 1, l.itemTextBytes) || !textIn(in.displayName, 1, l.itemTextBytes))
      return false;
    // A skill without arguments still needs its list: the flag set with a count of 0 passes, the
    // flag unset does not. Up to 64 values are accepted, and each may be empty but not absent.
    if (in.hasArgumentValues == 0 || in.argumentValues.count > kArgumentValues) return false;
    for (const ByteText& v : in.argumentValues)
      if (!textIn(v, 0, l.inputTextBytes)) return false;
    return true;
  }
  if (is(in.kind, "multimodal")) {
    if (!noSkill || in.hasArgumentValues != 0) return false;
    // The text beside attachments is optional, but one that is present must hold at least one
    // byte.
    if (in.text.present() && !textIn(in.text, 1, l.inputTextBytes)) return false;
    if (in.hasAttachments == 0 || in.attachments.count < 1 || in.attachments.count > l.attachmentsPerInput) return false;
    for (const RunAttachmentRecord& a : in.attachments) {
      if (!textIn(a.displayName, 1, l.itemTextBytes) || a.sizeBytes == 0) return false;
      if (is(a.kind, "file")) {
        if (a.format.present()) return false;
      } else if (is(a.kind, "image")) {
        if (!isWord(vocab::kAttachmentFormat, a.format)) return false;
      } else {
        return false;
      }
    }
    return true;
  }
  return false;
}

bool checkFileRef(const FileRefRecord& f, const HistoryLimits& l) noexcept {
  const std::uint64_t n = l.fileRefTextBytes;
  // The id and the locator must have content; the title, display path and kind may be empty but
  // have to be there.
  if (!textIn(f.id, 1, n) || !textIn(f.title, 0, n) || !textIn(f.displayPath, 0, n) || !textIn(f.kind, 0, n)) return false;
  if (!isWord(vocab::kLocatorKind, f.locatorKind) || !textIn(f.locator, 1, n)) return false;
  if (f.hasRange != 0) {
    const TextRange& r = f.range;
    if (r.start.line == 0 || r.start.column == 0 || r.end.line == 0 || r.end.column == 0) return false;
    // Positions count from 1 and the end may equal the start. From 3:5, an end at 3:5 or 4:1
    // passes and an end at 3:4 is refused.
    if (r.end.line < r.start.line || (r.end.line == r.start.line && r.end.column < r.start.column)) return false;
  }
  return true;
}

bool checkTools(const RunRecord& r, const HistoryLimits& l) noexcept {
  for (std::uint64_t i = 0; i < r.tools.count; ++i) {
    const ToolRowRecord& t = r.tools[i];
    if (!textIn(t.id, 1, l.itemTextBytes) || t.order == 0 || !textIn(t.name, 1, l.itemTextBytes)) return false;
    if (!textIn(t.input, 0, l.itemTextBytes) || !textIn(t.progress, 0, l.itemTextBytes) ||
        !textIn(t.content, 0, l.itemTextBytes))
      return false;
    if (!isWord(vocab::kToolState, t.state)) return false;
    // The error flag and the state tell the same fact twice, so they must agree in both
    // directions.
    if ((t.isError != 0) != is(t.state, "failed")) return false;
    // Each row is compared with the rows before it, which covers every pair once. Neither the id
    // nor the order may repeat within a run.
    for (std::uint64_t j = 0; j < i; ++j)
      if (same(r.tools[j].id, t.id) || r.tools[j].order == t.order) return false;
    if (t.fileRefs.count > l.fileRefsPerTool) return false;
    for (const FileRefRecord& f : t.fileRefs)
      if (!checkFileRef(f, l)) return false;
  }
  return true;
}

bool checkFileChanges(const TaskImage& task, const RunRecord& r, const HistoryLimits& l) noexcept {
  // The observation and the change list come together or not at all; an observed run without
  // changes has an empty list that is present.
  if ((r.fileChangeObservation.present()) != (r.hasFileChanges != 0)) return false;
  if (!r.fileChangeObservation.present()) return true;
  if (!isWord(vocab::kFileChangeObservation, r.fileChangeObservation)) return false;
  if (r.fileChanges.count > l.fileChangesPerRun) return false;
  for (std::uint64_t i = 0; i < r.fileChanges.count; ++i) {
    const FileChangeRecord& c = r.fileChanges[i];
    if (!matchesChangeId(c.id, task.id, r.generation, c.order)) return false;
    // With a next order of 6, a change may hold orders 1 to 5. The bound is tested here because
    // activityOrdersBelowNext looks at tools and UI entries but not at file changes.
    if (c.order == 0 || c.order >= r.nextActivityOrder) return false;
    // Tools and file changes draw on one sequence of orders within the run, so a number used by a
    // tool cannot also place a change.
    for (const ToolRowRecord& t : r.tools)
      if (t.order == c.order) return false;
    for (std::uint64_t j = 0; j < i; ++j)
      if (r.fileChanges[j].order == c.order || same(r.fileChanges[j].id, c.id)) return false;
    if (!isWord(vocab::kFileChangeKind, c.kind) || !isWord(vocab::kFileChangeStatus, c.status)) return false;
    if (!textIn(c.displayPath, 1, l.changePathBytes)) return false;
    // A move needs the path it came from; any other kind must not carry one.
    if (is(c.kind, "moved")) {
      if (!textIn(c.fromDisplayPath, 1, l.changePathBytes)) return false;
    } else if (c.fromDisplayPath.present()) {
      return false;
    }
    if (c.hasArtifact != 0) {
      const FileChangeArtifactRecord& a = c.artifact;
      // The artifact repeats the run generation and change order it belongs to, and both must lead
      // back to this very change.
      if (a.runGeneration != r.generation || a.changeOrder != c.order) return false;
      if (a.byteSize == 0 || a.byteSize > l.artifactMaxBytes || !isLowerHexDigest(a.digest)) return false;
    }
  }
  return true;
}

// One run; counts an operation in flight.
bool checkRun(const TaskImage& task, std::uint64_t index, const HistoryLimits& l, std::uint64_t& inFlight) noexcept {
  const RunRecord& r = task.runs[index];
  if (r.id == 0 || r.generation == 0 || r.executionGeneration == 0) return false;
  // Ids and generations must each be unique in the task: findRun goes by id, while change ids are
  // built from the generation.
  for (std::uint64_t j = 0; j < index; ++j)
    if (task.runs[j].id == r.id || task.runs[j].generation == r.generation) return false;
  if (!isWord(vocab::kCoverage, r.coverage)) return false;
  if (!isWord(vocab::kProtocol, r.executionProtocol) || !same(r.executionProtocol, task.binding.protocol)) return false;
  if (!isValidModelId(r.executionModel, l.modelIdBytes)) return false;
  if (!isWord(vocab::kPermissionProfile, r.permissionProfile)) return false;
  if (!isWord(vocab::kPermissionInteraction, r.permissionInteraction) ||
      !same(r.permissionInteraction, task.permissionInteraction))
    return false;
  if (r.nextActivityOrder == 0 || r.tools.count > l.toolsPerRun) return false;
  if (r.assistantOutputKind.present() != (r.assistantOutputStart.present != 0)) return false;
  if (r.assistantOutputKind.present()) {
    if (!isWord(vocab::kAssistantOutputKind, r.assistantOutputKind)) return false;
    // The start is a byte offset into the assistant text. It may equal the size, which leaves an
    // empty output, but it must not fall inside a UTF-8 character. Presence is tested first,
    // before the text is viewed.
    if (!r.assistant.present() || r.assistantOutputStart.value > r.assistant.size ||
        !isUtf8Boundary(r.assistant.view(), r.assistantOutputStart.value))
      return false;
  }
  if (!timeOk(r.submittedAtUnixMs) || !timeOk(r.finishedAtUnixMs)) return false;
  const bool terminal = terminalRun(r);
  // A run in progress with an end time or a duration is refused, so whoever builds the image has
  // to hold these back until the run shows a terminal phase.
  if ((r.finishedAtUnixMs.present != 0 || r.elapsedMs.present != 0) && !terminal) return false;
  // This has to come before checkCommentaryEnds, which views the assistant text without asking
  // whether it is present.
  if (!textIn(r.assistant, 0, l.assistantBytes)) return false;
  if (r.commentaryEnds.count > l.commentaryPerRun || !checkCommentaryEnds(r)) return false;
  if (r.eventProjectionFailure.present() && !isWord(vocab::kEventProjectionFailure, r.eventProjectionFailure))
    return false;
  if (!checkInput(r.input, l)) return false;
  if (!checkTools(r, l)) return false;
  if (!checkFileChanges(task, r, l)) return false;
  if (terminal) {
    if (!checkRunPhaseOutcome(r)) return false;
    if (is(r.fileChangeObservation, "collecting")) return false;
  } else {
    // terminalRun gave false for an unknown word as well; this line separates that case from a run
    // truly in progress.
    if (!phaseOf(r)) return false;  // queued, running, waiting_ui or stopping
    if (r.outcome.present() || r.cause.present() || !is(r.coverage, "pending")) return false;
    if (is(r.fileChangeObservation, "complete")) return false;
    // Reached by a run that is valid and unfinished. checkOperations later allows one such
    // operation per task, runs and compactions together.
    ++inFlight;
  }
  return true;
}

bool checkCompact(const TaskImage& task, std::uint64_t index, const HistoryLimits& l, std::uint64_t& inFlight) noexcept {
  const CompactRecord& k = task.compacts[index];
  if (k.id == 0 || k.afterRunId == 0) return false;
  for (std::uint64_t j = 0; j < index; ++j)
    if (task.compacts[j].id == k.id) return false;
  if (!isWord(vocab::kCoverage, k.coverage) || !textIn(k.diagnostic, 0, l.diagnosticBytes)) return false;
  // A compaction must follow a run of the same task that has ended.
  const RunRecord* after = findRun(task, k.afterRunId);
  if (after == nullptr || !terminalRun(*after)) return false;
  const auto phase = compactPhaseOf(k);
  if (!phase) return false;
  if (*phase >= 3) {
    // A cause is required for "aborted" and "failed" and forbidden for the other ended phases, so
    // its presence must equal this flag.
    const bool needsCause = is(k.phase, "aborted") || is(k.phase, "failed");
    if (needsCause != k.cause.present()) return false;
    if (k.cause.present() && !isWord(vocab::kCompactCause, k.cause)) return false;
  } else {
    if (k.cause.present() || !is(k.coverage, "pending")) return false;
    ++inFlight;
  }
  return true;
}

bool reviewReasonOk(const ByteText& reason) noexcept {
  if (!textIn(reason, 1, 512)) return false;
  bool visible = false;
  for (char ch : reason.view()) {
    // Where char is signed, the bytes of non-ASCII characters are negative and would fall below
    // 32; without the cast such text would be refused as control characters.
    const auto c = static_cast<unsigned char>(ch);
    if (c < 32 || c == 127) return false;
    if (c != ' ') visible = true;
  }
  // A reason made of spaces alone does not count as one.
  return visible;
}

bool checkPermission(const UiHistoryRecord& e) noexcept {
  const PermissionRequestRecord& p = e.permission;
  // The entry's own agentRequestId may be empty, but with a permission block both ids must match
  // and hold 1 to 128 bytes.
  if (!same(p.requestId, e.agentRequestId) || !textIn(p.requestId, 1, 128)) return false;
  if (!textIn(p.matchedRuleId, 0, 128)) return false;
  if (!textIn(p.toolNamespace, 1, 32) || !isWord(vocab::kToolNamespace, p.toolNamespace)) return false;
  if (!textIn(p.toolName, 1, 128) || !textIn(p.toolBinding, 1, 128)) return false;
  if (!textIn(p.canonicalArgumentsDigest, 0, 128)) return false;
  if (!textIn(p.decision, 1, 16) || !isWord(vocab::kPolicyDecision, p.decision)) return false;
  if (!textIn(p.source, 1, 64) || !isWord(vocab::kDecisionSource, p.source)) return false;
  if (p.callbackOutcome.present() && !isWord(vocab::kCallbackOutcome, p.callbackOutcome)) return false;
  return true;
}

bool checkUiEntries(const TaskImage& task) noexcept {
  for (std::uint64_t i = 0; i < task.uiHistory.count; ++i) {
    const UiHistoryRecord& e = task.uiHistory[i];
    if (e.requestId == 0 || e.runId == 0 || e.order == 0) return false;
    if (!is(e.kind, "permission") || !isWord(vocab::kUiEntryState, e.state)) return false;
    if (!textIn(e.detail, 0, 512) || !textIn(e.agentRequestId, 0, 128)) return false;
    const RunRecord* run = findRun(task, e.runId);
    if (run == nullptr || !checkUiEntryAnswer(e, *run)) return false;
    if (e.hasPermission != 0 && !checkPermission(e)) return false;
    for (std::uint64_t j = 0; j < i; ++j) {
      const UiHistoryRecord& earlier = task.uiHistory[j];
      // Request ids are unique across the task, orders only within one run: two entries of
      // different runs may both have order 4.
      if (earlier.requestId == e.requestId || (earlier.runId == e.runId && earlier.order == e.order)) return false;
    }
    for (const ToolRowRecord& t : run->tools)
      if (t.order == e.order) return false;
  }
  return true;
}

bool checkOperations(const TaskImage& task, std::uint64_t inFlight) noexcept {
  if (inFlight > 1) return false;
  // The flag must say exactly what the count says: set with one operation in flight, unset with
  // none.
  if ((task.hasActiveOperation != 0) != (inFlight == 1)) return false;
  if (task.archived != 0 && inFlight != 0) return false;
  if (task.hasActiveOperation == 0) return true;
  const ActiveOperationImage& op = task.activeOperation;
  if (op.id == 0) return false;
  // Run and compaction ids are looked up in separate lists, so the kind decides which is meant. As
  // at most one operation is in flight, an unfinished match is that one.
  if (is(op.kind, "run")) {
    const RunRecord* r = findRun(task, op.id);
    return r != nullptr && !terminalRun(*r);
  }
  if (is(op.kind, "compact")) {
    for (const CompactRecord& k : task.compacts)
      if (k.id == op.id) return !terminalCompact(k);
    return false;
  }
  return false;
}

// The next order must lie above each order already used in the run. With tools up to 4 and a UI
// entry at 6 it has to be at least 7; a run with neither passes with 1, since highest stays 0.
bool activityOrdersBelowNext(const TaskImage& task) noexcept {
  for (const RunRecord& r : task.runs) {
    std::uint64_t highest = 0;
    for (const ToolRowRecord& t : r.tools) highest = t.order > highest ? t.order : highest;
    for (const UiHistoryRecord& e : task.uiHistory)
      if (e.runId == r.id && e.order > highest) highest = e.order;
    if (highest >= r.nextActivityOrder) return false;
  }
  return true;
}

bool taskRecordRules(const TaskImage& t, const WorkbenchImage& image, std::uint64_t index,
                     const HistoryLimits& l) noexcept {
  if (!hasValidTaskRecordFields(t, l)) return false;
  const HistoryWorkspaceRecord* workspace = nullptr;
  for (const HistoryWorkspaceRecord& w : image.workspaces)
    if (w.id == t.workspaceId) {
      workspace = &w;
      break;
    }
  // The workspace may have moved on since the task was bound to it, but not the reverse: at
  // workspace epoch 3 a task of epoch 2 passes and one of epoch 4 does not. The root text must
  // still match.
  if (workspace == nullptr || workspace->epoch < t.workspaceEpoch || !same(workspace->canonicalRoot, t.workspaceRoot))
    return false;
  for (std::uint64_t j = 0; j < index; ++j)
    if (image.tasks[j].id == t.id) return false;
  return true;
}

// The size is tested first, as an empty text has no first byte to read.
bool isAbsoluteRoot(const ByteText& root) noexcept { return root.size > 0 && root.data[0] == '/'; }

// The state as a whole is refused, so there is no entity to name and the id is 0.
InvariantResult stateRejected() noexcept { return InvariantResult{0, 0, 0, 1}; }

}  // namespace

HistoryLimits buildHistoryLimits(const Workbench& wb) noexcept {
  HistoryLimits l;
  // Assigns only the WorkbenchLimits part of the object; limits that HistoryLimits adds itself
  // keep their default values.
  static_cast<WorkbenchLimits&>(l) = wb.limits;
  return l;
}

bool hasRecordCountsWithinLimits(const TaskImage& t, const HistoryLimits& l) noexcept {
  return t.runs.count <= l.runsPerTask && t.compacts.count <= l.compactsPerTask && t.uiHistory.count <= l.uiHistoryPerTask;
}

// Covers what can be judged from the task record alone. Whether its workspace exists and its id is
// unique needs the whole image and is left to taskRecordRules.
bool hasValidTaskRecordFields(const TaskImage& t, const HistoryLimits& l) noexcept {
  if (t.id == 0 || t.recentOrder == 0 || t.workspaceId == 0 || t.workspaceEpoch == 0) return false;
  if (!textIn(t.workspaceRoot, 1, l.pathBytes) || !textIn(t.title, 0, l.titleBytes)) return false;
  if (!isWord(vocab::kPermissionProfile, t.permissionProfile) ||
      !isWord(vocab::kPermissionInteraction, t.permissionInteraction))
    return false;
  if (t.binding.epoch == 0 || t.binding.executionGeneration == 0 || !isWord(vocab::kProtocol, t.binding.protocol))
    return false;
  if (!isValidModelId(t.binding.model, l.modelIdBytes)) return false;
  return hasRecordCountsWithinLimits(t, l);
}

bool isValidModelId(const ByteText& text, std::uint64_t maximum) noexcept { return textIn(text, 1, maximum); }

// Meant for a run whose phase is terminal. The outcome repeats the phase word, except that
// "failed" may also go with "dependency_contract_failure". A cause is optional, even for a failed
// run, but must be a known word.
bool checkRunPhaseOutcome(const RunRecord& r) noexcept {
  if (!r.outcome.present()) return false;
  if (is(r.phase, "failed")) {
    if (!is(r.outcome, "failed") && !is(r.outcome, "dependency_contract_failure")) return false;
  } else if (!same(r.outcome, r.phase)) {
    return false;
  }
  return !r.cause.present() || isWord(vocab::kRunCause, r.cause);
}

// Each end closes a piece that starts where the one before it ended, and the last must reach the
// output's start or, without one, the end of the text. Ends 4 and 10 split 10 bytes into 0-4 and
// 4-10. Without ends, last is 0, so the text must be empty or the output start at 0.
bool checkCommentaryEnds(const RunRecord& r) noexcept {
  const std::string_view text = r.assistant.view();
  std::uint64_t previous = 0;
  for (std::uint64_t end : r.commentaryEnds) {
    // Tested before the subtraction below, which would wrap for a falling end. Equal ends pass and
    // give an empty piece.
    if (end < previous || end > text.size()) return false;
    if (!isValidUtf8(text.substr(previous, end - previous))) return false;
    previous = end;
  }
  const std::uint64_t last = previous;
  return r.assistantOutputStart.present != 0 ? last == r.assistantOutputStart.value : last == text.size();
}

// An entry without an answerer, or answered by the user, carries no review reason, while a
// reviewer's answer must have one. A reviewer can allow once or deny, and only in an interactive
// run whose profile asks for approval.
bool checkUiEntryAnswer(const UiHistoryRecord& e, const RunRecord& run) noexcept {
  if (!e.answeredBy.present()) return !e.reviewReason.present();
  if (is(e.answeredBy, "user")) return !is(e.state, "cancelled") && !e.reviewReason.present();
  if (is(e.answeredBy, "reviewer")) {
    if (!is(e.state, "allowed_once") && !is(e.state, "denied")) return false;
    if (!is(run.permissionProfile, "approval_required") || !is(run.permissionInteraction, "interactive")) return false;
    return reviewReasonOk(e.reviewReason);
  }
  return false;
}

// The 69 bytes are the longest case: 7 for "change-", three numbers of up to 20 digits and two
// hyphens. No terminating zero is written, so callers must use the returned length. Task 7,
// generation 2 and order 5 give "change-7-2-5", 12 bytes.
std::size_t formatChangeId(char out[69], std::uint64_t taskId, std::uint64_t runGeneration,
                           std::uint64_t changeOrder) noexcept {
  char* p = out;
  std::memcpy(p, "change-", 7);
  p += 7;
  p = std::to_chars(p, out + 69, taskId).ptr;
  *p++ = '-';
  p = std::to_chars(p, out + 69, runGeneration).ptr;
  *p++ = '-';
  p = std::to_chars(p, out + 69, changeOrder).ptr;
  return static_cast<std::size_t>(p - out);
}

// Builds the expected id and compares the bytes instead of parsing, so another spelling of the
// same numbers, such as "change-07-2-5", does not match.
bool matchesChangeId(const ByteText& id, std::uint64_t taskId, std::uint64_t runGeneration,
                     std::uint64_t changeOrder) noexcept {
  char buf[69];
  const std::size_t n = formatChangeId(buf, taskId, runGeneration, changeOrder);
  return id.present() && id.view() == std::string_view(buf, n);
}

std::expected<void, Error> validateTaskImage(const TaskImage& t, const HistoryLimits& l) noexcept {
  const auto invalid = std::unexpected(Error::Invalid);
  // The counts of runs, compacts and UI history entries are rules of the task record among the
  // workbench's rules (taskRecordRules), so a task past them is refused with the state's scope.
  if (t.approvalRevision == 0) return invalid;
  // Handing review to a reviewer makes sense only where approval is asked for, the same condition
  // checkUiEntryAnswer puts on a reviewer's answer.
  if (t.permissionReviewDelegated != 0 &&
      (!is(t.permissionProfile, "approval_required") || !is(t.permissionInteraction, "interactive")))
    return invalid;
  std::uint64_t inFlight = 0;
  std::uint64_t highestGeneration = 0;
  for (std::uint64_t i = 0; i < t.runs.count; ++i) {
    if (!checkRun(t, i, l, inFlight)) return invalid;
    if (t.runs[i].generation > highestGeneration) highestGeneration = t.runs[i].generation;
  }
  // The counter may equal the highest generation in use: with runs of generations 1 to 3, 3 passes
  // and 2 is refused.
  if (t.nextRunGeneration < highestGeneration) return invalid;
  // A present 0 is treated like an absent mark. Any other id must name a completed run whose event
  // projection did not fail.
  if (t.completionSeenRunId.present != 0 && t.completionSeenRunId.value != 0) {
    const RunRecord* seen = findRun(t, t.completionSeenRunId.value);
    if (seen == nullptr || !terminalRun(*seen) || !is(seen->outcome, "completed") ||
        seen->eventProjectionFailure.present())
      return invalid;
  }
  for (std::uint64_t i = 0; i < t.compacts.count; ++i)
    if (!checkCompact(t, i, l, inFlight)) return invalid;
  // Comes after both loops, since inFlight is complete only then.
  if (!checkOperations(t, inFlight)) return invalid;
  if (!checkUiEntries(t)) return invalid;
  if (!activityOrdersBelowNext(t)) return invalid;
  return {};
}

InvariantResult validateWorkbenchImage(const WorkbenchImage& image, const HistoryLimits& l) noexcept {
  // Null marks no task as checked, so each one goes through validateTaskImage.
  return validateWorkbenchImage(image, l, nullptr);
}

InvariantResult validateWorkbenchImage(const WorkbenchImage& image, const HistoryLimits& l,
                                       const std::uint8_t* taskChecked) noexcept {
  // 1. Every task first, so a broken task is reported as itself.
  for (std::uint64_t i = 0; i < image.tasks.count; ++i) {
    // The array runs parallel to image.tasks, one byte per task. A mark skips only the rules
    // inside the task; its workspace, id and counters are still tested in steps 7 and 8.
    if (taskChecked != nullptr && taskChecked[i] != 0) continue;
    const TaskImage& t = image.tasks[i];
    if (!validateTaskImage(t, l)) return InvariantResult{t.id, 1, 1, 1};
  }
  // 2. The header's defaults.
  if (!isWord(vocab::kPermissionProfile, image.defaultPermissionProfile)) return stateRejected();
  if (image.defaultApprovalMode.present()) {
    if (!isWord(vocab::kApprovalMode, image.defaultApprovalMode)) return stateRejected();
    const bool full = is(image.defaultApprovalMode, "full_access");
    // Both "manual" and "auto_review" need the "approval_required" profile. When no mode is
    // stored, any known profile word is accepted.
    if (!is(image.defaultPermissionProfile, full ? "full_access" : "approval_required")) return stateRejected();
  }
  // 3, 4. Counters and counts.
  if (image.nextWorkspaceId == 0 || image.nextWorkspaceRecentOrder == 0 || image.nextTaskId == 0 ||
      image.nextTaskRecentOrder == 0)
    return stateRejected();
  if (image.workspaces.count > l.workspaceRows || image.tasks.count > l.taskCapacity) return stateRejected();
  // 5, 6. Workspaces.
  for (std::uint64_t i = 0; i < image.workspaces.count; ++i) {
    const HistoryWorkspaceRecord& w = image.workspaces[i];
    if (w.id == 0 || w.epoch == 0 || !isWord(vocab::kWorkspaceKind, w.kind)) return stateRejected();
    if (is(w.kind, "manual") && w.recentOrder == 0) return stateRejected();
    if (!textIn(w.canonicalRoot, 1, l.pathBytes) || !isAbsoluteRoot(w.canonicalRoot)) return stateRejected();
    if (!textIn(w.displayName, 1, l.pathBytes)) return stateRejected();
    for (std::uint64_t j = 0; j < i; ++j)
      if (image.workspaces[j].id == w.id || same(image.workspaces[j].canonicalRoot, w.canonicalRoot))
        return stateRejected();
    // Both counters must lie strictly above what is in use, so the next number handed out is new:
    // a workspace with id 5 needs a next id of 6 or more.
    if (image.nextWorkspaceId <= w.id || image.nextWorkspaceRecentOrder <= w.recentOrder) return stateRejected();
  }
  // 7, 8. Tasks against their workspaces and the counters.
  for (std::uint64_t i = 0; i < image.tasks.count; ++i) {
    const TaskImage& t = image.tasks[i];
    if (!taskRecordRules(t, image, i, l)) return stateRejected();
    if (image.nextTaskId <= t.id || image.nextTaskRecentOrder <= t.recentOrder) return stateRejected();
  }
  // 9. An automatic workspace belongs to exactly one task and is never shown.
  for (const HistoryWorkspaceRecord& w : image.workspaces) {
    if (!is(w.kind, "automatic")) continue;
    if (w.visible != 0 || w.recentOrder != 0) return stateRejected();
    std::uint64_t owners = 0;
    for (const TaskImage& t : image.tasks) owners += t.workspaceId == w.id ? 1 : 0;
    // No owner is refused just as two are, so removing an automatic workspace's task means
    // removing the workspace too.
    if (owners != 1) return stateRejected();
  }
  return InvariantResult{};
}

void logInvariantRejection(std::string_view scope, std::uint64_t entityId, std::string_view code) noexcept {
  // fmt::format can throw and the function is noexcept, so an exception that got past this block
  // would end the program.
  try {
    appLog(LogLevel::Error,
           fmt::format("Task history invariant rejected scope={} entity_id={} code={}", scope, entityId, code));
  } catch (...) {
    // Out of memory while formatting: the line is lost; the rejection itself stands.
  }
}

void logInvariantRejection(const InvariantResult& result) noexcept {
  logInvariantRejection(result.scopeIsTask != 0 ? "task" : "state", result.entityId,
                        result.codeIsTask != 0 ? "invalid_task_record" : "invalid_workbench_state");
}

}  // namespace app
