// The task objects: identity, approval, binding, lifecycle and continuation words, the runs,
// compactions, pending permission request and answered-request history of each task.
#include "app/snapshot/task_member.h"

#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstdlib>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "app/base/app_log.h"
#include "app/models/models_coordinator.h"
#include "app/models/models_document.h"
#include "app/skills/skill_catalog.h"
#include "app/snapshot/skill_listing.h"
#include "app/stores/budget.h"
#include "app/tasks/documents/host_request.h"
#include "platform/json/parse.h"
#include "app/tasks/json/queued_input_json.h"
#include "app/tasks/runtime/approval_mode.h"
#include "app/tasks/runtime/checkpoint_coverage.h"
#include "app/tasks/runtime/task_admission.h"
#include "app/tasks/runtime/scheduler_callbacks.h"
#include "app/tasks/runtime/session_callbacks.h"
#include "app/tasks/runtime/session_restore.h"
#include "app/tasks/runtime/session_slot.h"

namespace app::snapshot {

namespace {

constexpr std::array<std::string_view, 8> kModelSelectionWords = {
    "available",          "catalog_loading",    "catalog_unavailable", "execution_replacing",
    "runtime_detached",   "unsupported_source", "authority_changed",   "authority_changed"};
constexpr std::array<std::string_view, 4> kModeWords = {"manual", "auto_review", "full_access", "full_access"};
constexpr std::array<std::string_view, 4> kProtocolWords = {"openai_responses", "anthropic_messages",
                                                            "openai_chat_completions", "gemini_native"};
constexpr std::array<std::string_view, 9> kCompactPhaseWords = {
    "queued", "compacting", "stopping", "compacted", "no_change", "degraded", "aborted", "interrupted", "failed"};
constexpr std::array<std::string_view, 8> kCompactCauseWords = {
    "user_cancel", "session_close", "app_shutdown", "resource_limit", "agent_failure",
    "dependency_contract_failure", "dependency_contract_failure", "dependency_contract_failure"};
constexpr std::array<std::string_view, 8> kHistoryStateWords = {
    "allowed_once", "allowed_always", "denied", "denied_session", "cancelled", "cancelled", "cancelled", "cancelled"};
constexpr std::array<std::string_view, 4> kNamespaceWords = {"builtin", "host", "mcp", "mcp"};
constexpr std::array<std::string_view, 4> kDecisionWords = {"deny", "ask", "allow", "allow"};
constexpr std::array<std::string_view, 10> kSourceWords = {
    "core_safety", "active_skill", "explicit_deny", "session_deny", "explicit_ask", "explicit_allow",
    "session_allow", "builtin_classification", "mode_fallback", "callback"};
constexpr std::array<std::string_view, 4> kCallbackWords = {"answered", "user_cancelled", "unavailable",
                                                            "contract_failure"};
constexpr std::array<std::string_view, 4> kLivePhaseWords = {"queued", "running", "waiting_ui", "stopping"};
constexpr std::array<std::string_view, 4> kChoiceWords = {"deny_once", "deny_session", "allow_once", "allow_session"};
// The task's approval mode: full access by its profile, else automatic review when the task
// delegates its permission review, else manual.
std::uint8_t storedMode(const TaskSlot& task) noexcept {
  if (task.permissionProfile != 0) return 2;
  return task.permissionReviewDelegated != 0 ? 1 : 0;
}

bool bindingAvailable(const TaskSlot& task) noexcept { return task.bindingState == 1 || task.bindingState == 2; }
// A task whose deletion was asked for, or whose close was, takes no further work. (The
// binding's bound state is not a closing one: a bound task is open.)
bool closing(const TaskSlot& task) noexcept { return task.deletionState == 1 || task.closeRequested != 0; }

// The waiting on a published completion: true once the Run has finished.
bool finishedRun(const RunSlot& run) noexcept { return waitOutCompletionLatch(run) == 2; }

// 24: the newest finished Run, when it completed and the user has not seen it. Only Runs whose
// completion the task took in count: one its worker published since is not finished here yet.
void writeUnreadCompletion(SnapshotText& t, const TaskSlot& task) noexcept {
  const RunSlot* newest = nullptr;
  if (task.archived == 0) {
    for (const RunSlot& run : task.runs)
      if (run.present != 0 && run.completionAbsorbed != 0 && finishedRun(run) &&
          (newest == nullptr || run.id > newest->id))
        newest = &run;
  }
  if (newest != nullptr) {
    const RunStatusView status = readRunCompletion(*newest);
    const bool seen = task.completionSeenRunId.present != 0 && task.completionSeenRunId.value == newest->id;
    if ((status.phase & 15) >= 4 && (status.outcome & 7) == 0 && !seen) {
      t.quoted(newest->id);
      return;
    }
  }
  t.raw("null");
}

void writeContext(SnapshotText& t, const TaskSlot& task) noexcept {
  t.raw(",\"context\":{\"pressure\":");
  const auto& p = task.contextWarning;
  if (p.present == 0) {
    t.raw("null");
  } else {
    t.raw("{\"sourceRunId\":");
    t.quoted(p.runId);
    t.raw(",\"currentTokens\":");
    t.quoted(p.currentTokens);
    t.raw(",\"warningThreshold\":");
    t.quoted(p.warningThreshold);
    t.raw(",\"autoCompactThreshold\":");
    t.quoted(p.autoCompactThreshold);
    t.raw(",\"blockingLimit\":");
    t.quoted(p.blockingLimit);
    t.raw(",\"severity\":");
    t.word(p.critical != 0 ? "critical" : "warning");
    t.raw("}");
  }
  t.raw(",\"lastAutoCompact\":");
  const auto& c = task.lastAutoCompact;
  if (c.present == 0) {
    t.raw("null");
  } else {
    t.raw("{\"sourceRunId\":");
    t.quoted(c.runId);
    t.raw(",\"dropped\":");
    t.quoted(c.dropped);
    t.raw(",\"kept\":");
    t.quoted(c.kept);
    t.raw(",\"beforeTokens\":");
    t.quoted(c.beforeTokens);
    t.raw(",\"afterTokens\":");
    t.quoted(c.afterTokens);
    t.raw("}");
  }
  t.raw("}");
}

void writeCompacts(SnapshotText& t, const TaskSlot& task) noexcept {
  t.raw(",\"compacts\":[");
  bool first = true;
  for (const CompactionRow& c : task.compacts) {
    if (c.present == 0) continue;
    t.raw(first ? "{\"operationId\":" : ",{\"operationId\":");
    first = false;
    // A result is read only once its latch says published.
    bool result = false;
    std::uint8_t latch = c.resultLatch.load(std::memory_order_acquire);
    while (latch == 1) {
      __builtin_ia32_pause();
      latch = c.resultLatch.load(std::memory_order_acquire);
    }
    result = latch == 2;
    t.quoted(c.id);
    t.raw(",\"afterRunId\":");
    t.quoted(c.afterRunId);
    t.raw(",\"conversationCoverage\":");
    t.word(c.coverage == 2 ? "excluded" : "included");
    t.raw(",\"phase\":");
    if (result)
      t.word(kCompactPhaseWords[c.result.phase < 8 ? c.result.phase : 8]);
    else if (c.stopRequested != 0)
      t.word("stopping");
    else  // compacting once its worker runs it (worker state 2 and on), queued while it starts
      t.word(c.workerState.load(std::memory_order_acquire) >= 2 ? "compacting" : "queued");
    t.raw(",\"cause\":");
    if (result && c.result.causePresent != 0)
      t.word(kCompactCauseWords[c.result.cause & 7]);
    else
      t.raw("null");
    t.raw(",\"beforeContextTokens\":");
    t.quoted(result ? c.beforeContextTokens : 0);
    t.raw(",\"afterContextTokens\":");
    t.quoted(result ? c.afterContextTokens : 0);
    t.raw(",\"usage\":{\"input\":");
    t.quoted(result ? c.usage.inputTokens : 0);
    t.raw(",\"output\":");
    t.quoted(result ? c.usage.outputTokens : 0);
    t.raw(",\"cacheRead\":");
    t.quoted(result ? c.usage.cacheReadInputTokens : 0);
    t.raw(",\"cacheCreation\":");
    t.quoted(result ? c.usage.cacheCreationInputTokens : 0);
    t.raw("}}");
  }
  t.raw("]");
}

bool answered(const TaskSlot& task, std::uint64_t requestId) noexcept {
  const UiHistoryRing& ring = task.uiHistory;
  for (std::uint8_t i = 0; i < ring.count && i < kUiHistoryRing; ++i)
    if (ring.entries[i].requestId == requestId) return true;
  return false;
}

const RunSlot* findRun(const TaskSlot& task, std::uint64_t id) noexcept {
  for (const RunSlot& run : task.runs)
    if (run.present != 0 && run.id == id) return &run;
  return nullptr;
}

// The task's workspace root: its row's canonical root, or the root the task keeps.
std::string_view taskWorkspaceRoot(const Workbench& w, const TaskSlot& task) noexcept {
  for (const WorkspaceRow& row : w.workspaces) {
    if (row.present != 0 && row.id == task.workspaceId && !row.canonicalRoot.view().empty()) return row.canonicalRoot.view();
  }
  return task.workspaceRoot.view();
}

}  // namespace

std::optional<PendingLinkTarget> pendingLinkTarget(std::string_view workspaceRoot, std::string_view tool,
                                                   std::string_view argumentsJson) noexcept {
  static constexpr std::string_view kFileTools[] = {"Read", "Write", "Edit", "Glob", "Grep", "NotebookEdit"};
  bool fileTool = false;
  for (std::string_view name : kFileTools) fileTool = fileTool || name == tool;
  if (!fileTool || workspaceRoot.empty() || workspaceRoot.front() != '/') return std::nullopt;
  try {
    auto args = platform::json::parse(argumentsJson);
    if (!args || !args->isObject()) return std::nullopt;
    const platform::json::Value* member = args->find("file_path");
    if (member == nullptr) member = args->find("notebook_path");
    if (member == nullptr) member = args->find("path");
    const auto given = member != nullptr ? member->asString() : std::nullopt;
    if (!given || given->empty() || given->find('\0') != std::string_view::npos) return std::nullopt;
    std::string path;
    if (given->front() == '/') {
      path = std::string(*given);
    } else {
      path = std::string(workspaceRoot);
      if (path.back() != '/') path += '/';
      path += *given;
    }
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    // Only the link itself is looked at: lstat, readlink and realpath, never an open.
    struct stat st{};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return std::nullopt;
    PendingLinkTarget link;
    if (char* resolved = ::realpath(path.c_str(), nullptr); resolved != nullptr) {
      link.target = resolved;
      std::free(resolved);
    } else {
      // A link to nothing: its text as it stands.
      std::array<char, 4096> text{};
      const ssize_t n = ::readlink(path.c_str(), text.data(), text.size());
      if (n <= 0) return std::nullopt;
      link.target.assign(text.data(), static_cast<std::size_t>(n));
    }
    std::string_view root = workspaceRoot;
    while (root.size() > 1 && root.back() == '/') root.remove_suffix(1);
    const std::string_view target = link.target;
    link.outside = !(target == root || (target.starts_with(root) && (root == "/" || target[root.size()] == '/')));
    return link;
  } catch (const std::bad_alloc&) {
    return std::nullopt;
  }
}

namespace {

// The closing bracket of "availableChoices", "policyGeneration" with its value and the key
// "canonicalArgumentsDigest".
void writePolicyGenerationKeys(SnapshotText& t, std::uint64_t policyGeneration) noexcept {
  t.raw("],\"policyGeneration\":");
  t.quoted(policyGeneration);
  t.raw(",\"canonicalArgumentsDigest\":");
}

// The candidate's "scope" with its word.
void writeScopeKey(SnapshotText& t, std::uint8_t scope) noexcept {
  t.raw(",\"scope\":");
  t.word(scope == 1 ? "file_target" : "exact_arguments");
}

void writePendingPermissionRequest(SnapshotText& t, const Workbench& w, std::uint64_t requestId,
                                   std::uint64_t runId, std::uint64_t order,
                                   const PermissionRequestFields& r, std::string_view workspaceRoot) noexcept {
  const std::optional<PendingLinkTarget> link =
      r.tool.toolNamespace == 0 ? pendingLinkTarget(workspaceRoot, r.tool.name.view(), r.argumentsJson.view())
                                : std::nullopt;
  const bool candidateSecret = r.candidatePresent && r.candidateTargetPresent &&
                               containsKnownSecret(w, r.candidateTarget.view());
  const bool keepCandidate = r.candidatePresent && !candidateSecret;
  const bool redacted = candidateSecret || containsKnownSecret(w, r.tool.name.view()) ||
                        containsKnownSecret(w, r.argumentsJson.view()) ||
                        (link && containsKnownSecret(w, link->target));
  t.raw("{\"requestId\":");
  t.quoted(requestId);
  t.raw(",\"runId\":");
  t.quoted(runId);
  t.raw(",\"order\":");
  t.quoted(order);
  t.raw(",\"redacted\":");
  t.boolean(redacted);
  t.raw(",\"kind\":\"permission\",\"toolNamespace\":");
  t.word(kNamespaceWords[r.tool.toolNamespace & 3]);
  t.raw(",\"tool\":");
  t.text(r.tool.name.view());
  t.raw(",\"toolBinding\":");
  t.text(r.tool.binding.view());
  t.raw(",\"args\":");
  t.text(r.argumentsJson.view());
  // A file tool's path that names a symbolic link: where it leads, masked like the texts above.
  t.raw(",\"linkTarget\":");
  if (!link) {
    t.raw("null");
  } else {
    t.raw("{\"target\":");
    t.text(link->target);
    t.raw(",\"outsideWorkspace\":");
    t.boolean(link->outside);
    t.raw("}");
  }
  t.raw(",\"availableChoices\":[");
  bool first = true;
  for (std::uint8_t choice : r.responses) {
    const std::uint8_t c = choice & 3;
    // A session rule needs a candidate.
    if (!keepCandidate && (c == 1 || c == 3)) continue;
    if (!first) t.raw(",");
    first = false;
    t.word(kChoiceWords[c]);
  }
  writePolicyGenerationKeys(t, r.policyGeneration);
  t.text(r.canonicalArgumentsDigest.view());
  t.raw(",\"candidate\":");
  if (!keepCandidate) {
    t.raw("null}");
    return;
  }
  t.raw("{\"ruleId\":");
  t.text(r.candidateRuleId.view());
  writeScopeKey(t, r.candidateScope);
  if (r.candidateTargetPresent) {
    t.raw(",\"target\":");
    t.text(r.candidateTarget.view());
  }
  t.raw("}}");
}

// 32: the permission request the current Run waits on, copied from the task's session.
void writePendingUi(SnapshotText& t, const Workbench& w, const TaskSlot& task, const RunSlot* live,
                    const RunStatusView& status) noexcept {
  t.raw(",\"pendingUi\":");
  if (live == nullptr || (status.phase & 15) != 2 || task.pendingRequestId == 0 || !bindingAvailable(task) ||
      task.session.present == 0) {
    t.raw("null");
    return;
  }
  auto slot = retainTaskSessionSlot(task.session);
  if (!slot) {
    t.raw("null");
    return;
  }
  PendingHostRequestCopy copy = copyPendingHostRequest(**slot, *w.allocator);
  if (copy.error != 0) {
    releaseTaskSessionSlot(**slot);
    const auto e = static_cast<Error>(copy.error);
    if (e == Error::NoPendingUiRequest || e == Error::StaleUiResponse)
      t.raw("null");
    else
      t.fail(Error::OutOfMemory);
    return;
  }
  HostRequest request = parseHostRequest(*w.allocator, std::string_view(copy.document, copy.length));
  const bool parsed = request.error == 0 && request.kind == 1;
  if (!parsed) {
    // A read that found no memory is no fault of the request.
    t.fail(request.error == errorNumber(Error::OutOfMemory) ? Error::OutOfMemory : Error::InvalidUiResponse);
  } else if (copy.sequence != task.pendingRequestId || task.pendingRequestOrder == 0 ||
             answered(task, copy.sequence)) {
    // Not yet taken in by the task-state step (or already answered): nothing to show.
    t.raw("null");
  } else if (copy.runId == 0 || findRun(task, copy.runId) == nullptr) {
    t.fail(Error::InvalidUiResponse);
  } else {
    writePendingPermissionRequest(t, w, copy.sequence, copy.runId, task.pendingRequestOrder, request.permission,
                                  taskWorkspaceRoot(w, task));
  }
  if (request.error == 0) freeHostRequest(request);
  freePendingHostRequestCopy(copy);
  releaseTaskSessionSlot(**slot);
}

void writeHistoryEntry(SnapshotText& t, const UiHistoryEntry& e) noexcept {
  t.raw("{\"requestId\":");
  t.quoted(e.requestId);
  t.raw(",\"runId\":");
  t.quoted(e.runId);
  t.raw(",\"order\":");
  t.quoted(e.order);
  t.raw(",\"kind\":\"permission\",\"state\":");
  t.word(kHistoryStateWords[e.state & 7]);
  t.raw(",\"detail\":");
  t.text(e.detail.view());
  t.raw(",\"answeredBy\":");
  if (e.hasAnsweredBy == 0)
    t.raw("null");
  else
    t.word(e.answeredBy != 0 ? "reviewer" : "user");
  t.raw(",\"reviewReason\":");
  t.optionalText(e.reviewReason.view());
  t.raw(",\"itemCount\":");
  t.bareNumber(e.itemCount);
  t.raw(",\"detailTruncated\":");
  t.boolean(e.detailTruncated != 0);
  t.raw(",\"redacted\":");
  t.boolean(e.redacted != 0);
  t.raw(",\"agentRequestId\":");
  t.text(e.agentRequestId.view());
  t.raw(",\"permission\":");
  if (e.hasPermission == 0) {
    t.raw("null}");
    return;
  }
  const PermissionBlock& p = e.permission;
  // The audit's texts are written as plain JSON strings (no masking).
  auto plain = [&](const ByteText& s) {
    if (t.failed) return;
    if (!writeJsonStringWithOptions(s.view(), {}, t.sink)) t.fail(Error::SnapshotTooLarge);
  };
  t.raw("{\"requestId\":");
  plain(p.requestId);
  t.raw(",\"matchedRuleId\":");
  plain(p.matchedRuleId);
  t.raw(",\"toolNamespace\":");
  t.word(kNamespaceWords[p.toolNamespace & 3]);
  t.raw(",\"toolName\":");
  plain(p.toolName);
  t.raw(",\"toolBinding\":");
  plain(p.toolBinding);
  t.raw(",\"canonicalArgumentsDigest\":");
  plain(p.canonicalArgumentsDigest);
  t.raw(",\"decision\":");
  t.word(kDecisionWords[p.decision & 3]);
  t.raw(",\"source\":");
  if (p.source < kSourceWords.size())
    t.word(kSourceWords[p.source]);
  else
    t.raw("null");  // a source the word table does not cover
  t.raw(",\"policyGeneration\":");
  t.quoted(p.policyGeneration);
  t.raw(",\"usedSessionRule\":");
  t.boolean(p.usedSessionRule != 0);
  t.raw(",\"callbackOutcome\":");
  if (p.hasCallbackOutcome == 0)
    t.raw("null");
  else
    t.word(kCallbackWords[p.callbackOutcome & 3]);
  t.raw("}}");
}

// 33: the answered requests, oldest first.
void writeUiHistory(SnapshotText& t, const TaskSlot& task) noexcept {
  t.raw(",\"uiHistory\":[");
  const UiHistoryRing& ring = task.uiHistory;
  const std::uint8_t count = ring.count <= kUiHistoryRing ? ring.count : static_cast<std::uint8_t>(kUiHistoryRing);
  const std::size_t start = count == kUiHistoryRing ? ring.head % kUiHistoryRing : 0;
  for (std::size_t i = 0; i < count; ++i) {
    if (i != 0) t.raw(",");
    writeHistoryEntry(t, ring.entries[(start + i) % kUiHistoryRing]);
  }
  t.raw("]");
}

constexpr std::string_view kApprovalEndWords[] = {"cancelled",         "busy",           "budget_required",
                                                 "mode_update_failed", "checkpoint_failed", "persistence_failed",
                                                 "outcome_unknown",    "recovery_failed"};

// 6 and 7: the change in flight, and how the last one ended (completed with the revision it
// gave the task, or failed with its end code).
void writeApprovalChange(SnapshotText& t, const TaskSlot& task) noexcept {
  const ApprovalChangeRecord& change = task.approvalChange;
  t.raw(",\"approvalChange\":");
  if (change.present == 0) {
    t.raw("null");
  } else {
    t.raw("{\"revision\":");
    t.quoted(change.identity);
    t.raw(",\"targetMode\":");
    t.word(kModeWords[change.targetMode & 3]);
    t.raw(",\"state\":");
    t.word(change.state == 5 ? "recovering" : change.state == 6 ? "outcome_unknown" : "pending");
    t.raw("}");
  }
  t.raw(",\"approvalResult\":");
  const EndedApprovalChange& ended = task.endedApprovalChange;
  if (change.present == 0 && change.resultPresent != 0) {
    t.raw("{\"revision\":");
    t.quoted(change.resultApprovalRevision);
    t.raw(",\"outcome\":\"completed\",\"reason\":null}");
  } else if (ended.present != 0) {
    t.raw("{\"revision\":");
    t.quoted(ended.identity);
    t.raw(",\"outcome\":\"failed\",\"reason\":");
    const std::uint8_t code = ended.endCode & 15;
    t.word(code < 8 ? kApprovalEndWords[code] : "dependency_contract");
    t.raw("}");
  } else {
    t.raw("null");
  }
}

// 8 and 9: the input queued for the next Run, and how the last queue or withdraw ended.
void writeQueuedInputMembers(SnapshotText& t, const TaskSlot& task) noexcept {
  const Workbench& masking = t.masking != nullptr ? *t.masking : noSecretsWorkbench();
  const QueuedInput& q = task.queuedInput;
  t.raw(",\"queuedInput\":");
  if (q.present == 0) {
    t.raw("null");
  } else {
    t.raw("{\"revision\":");
    t.quoted(q.revision);
    t.raw(",\"runId\":");
    t.quoted(q.runId);
    t.raw(",\"input\":");
    if (!t.failed) t.pass(writeQueuedInput(masking, t.sink, q, q.kind == 1));
    t.raw(",\"state\":");
    t.word(q.held != 0 ? "held" : "waiting");
    t.raw(",\"heldReason\":");
    if (q.heldReasonPresent != 0)
      t.word(queuedInputReasonWord(q.heldReason));
    else
      t.raw("null");
    t.raw(",\"queuedAtUnixMs\":");
    t.optionalQuoted(q.queuedAtUnixMs.present != 0, q.queuedAtUnixMs.value);
    t.raw("}");
  }
  const QueuedInputResult& r = task.queuedInputResult;
  t.raw(",\"queuedInputResult\":");
  if (r.present == 0) {
    t.raw("null");
    return;
  }
  t.raw("{\"operationId\":");
  t.text(std::string_view(r.operationId, r.operationIdLength));
  t.raw(",\"kind\":");
  t.word((r.kind & 1) != 0 ? "withdraw" : "queue");
  t.raw(",\"outcome\":");
  const std::uint8_t outcome = r.outcome & 3;
  t.word(outcome == 0 ? "queued" : outcome == 1 ? "withdrawn" : "rejected");
  t.raw(",\"revision\":");
  t.optionalQuoted(r.revision.present != 0, r.revision.value);
  t.raw(",\"reason\":");
  if (r.reasonPresent != 0)
    t.word(queuedInputReasonWord(r.reason));
  else
    t.raw("null");
  t.raw(",\"input\":");
  if (r.hasWithdrawnInput != 0) {
    if (!t.failed) t.pass(writeQueuedInput(masking, t.sink, r.withdrawnInput, r.writeSelectionRevision != 0));
  } else {
    t.raw("null");
  }
  t.raw("}");
}

// Whether the automatic reviewer holds a live review of the task's pending request for the Run
// with this id.
bool reviewerHolds(const TaskSlot& task, std::uint64_t runId) noexcept {
  if (task.permissionProfile != 0 || task.permissionReviewDelegated != 1) return false;
  const std::uint64_t pending = task.pendingRequestId;
  if (runId == 0 || pending == 0) return false;
  const TaskReviewBinding& r = task.review;
  // The identity: task, Run, ..., request sequence (7), ..., review generation (9).
  return (r.state == 1 || r.state == 3) && r.active != 0 && r.identity[1] == runId && r.identity[7] == pending &&
         r.identity[9] == r.generation;
}

// 13: whether the reviewer works on, or gave up on, the request pending for the task's current
// Run. The reviewer's record is read against the current Run id as it stands, live or not: a Run
// whose end has not been taken in yet still shows the review its request had.
std::string_view permissionReviewState(const TaskSlot& task) noexcept {
  if (task.permissionProfile != 0 || task.permissionReviewDelegated != 1) return "idle";
  const std::uint64_t runId = task.activeOperationKind == 1 ? task.activeOperationId : 0;
  const std::uint64_t pending = task.pendingRequestId;
  if (runId == 0 || pending == 0) return "idle";
  const TaskReviewBinding& r = task.review;
  if (r.state == 2 && r.lastReviewedRequest == pending) return "needs_user";
  if (task.stopRequested == 0 && reviewerHolds(task, runId)) return "reviewing";
  return "idle";
}

// What the listing is written from, for SnapshotText::inputsOnly: the writer (the application's
// renders the view over the masking set) and every field of the view.
void renderSkillListingInputs(SnapshotText& t, const SkillListingWriter& writer, const SkillListingView& view) noexcept {
  const auto bytes = [&](const auto& value) {
    t.raw({reinterpret_cast<const char*>(&value), sizeof value});
  };
  bytes(writer.context);
  bytes(writer.write);
  bytes(view.availability);
  bytes(view.redacted);
  t.input(view.revision);
  bytes(view.selectionRevision);
  bytes(view.skillCount);
  for (std::size_t i = 0; i < view.skillCount; ++i) {
    const SkillListingEntry& e = view.skills[i];
    t.input(e.skillId);
    t.input(e.invocationName);
    t.input(e.displayName);
    t.input(e.description);
    bytes(e.argumentCount);
    for (std::size_t a = 0; a < e.argumentCount; ++a) t.input(e.argumentNames[a]);
    bytes(e.maxValues);
    bytes(e.enabled);
  }
  bytes(view.issueCount);
  for (std::size_t i = 0; i < view.issueCount; ++i) {
    const SkillListingIssue& issue = view.issues[i];
    t.input(issue.code);
    t.input(issue.invocationName);
    bytes(issue.hasInvocationName);
  }
}

// 17: the skills of the catalog bound to the task's session, as its selection marks them; without
// one, how far the binding got (not started, pending, settled without a catalog).
void writeTaskSkillListing(SnapshotText& t, const Workbench& w, const TaskSlot& task, bool available,
                           const SkillListingWriter& writer) noexcept {
  SkillListingView view;
  std::vector<SkillListingEntry> entries;
  std::vector<SkillListingIssue> issues;
  const skills::SkillCatalogCopy* selection = available ? task.skillSelection : nullptr;
  if (selection != nullptr) {
    view.availability = selection->degraded ? 3 : 2;
    view.redacted = selection->redacted;
    view.revision = selection->revision;
    view.selectionRevision = task.skillSelectionRevision;
    try {
      entries.reserve(selection->skillCount);
      issues.reserve(selection->issueCount);
    } catch (const std::bad_alloc&) {
      t.fail(Error::OutOfMemory);
      return;
    }
    for (const skills::SkillEntry& e : selection->skillSpan()) {
      entries.push_back({e.skillId, e.invocationName, e.displayName, e.description, e.argumentNames.data(),
                         e.argumentNames.size(), e.maxValues, e.enabled});
    }
    for (const skills::SkillIssue& i : selection->issueSpan()) {
      issues.push_back({skills::skillIssueCodeWord(i.code), i.skillPolicyKey, i.hasSkillPolicyKey});
    }
    view.skills = entries.data();
    view.skillCount = entries.size();
    view.issues = issues.data();
    view.issueCount = issues.size();
  } else {
    view.availability = task.catalogBindState == 1 ? 1 : task.catalogBindState == 2 ? 4 : 0;
  }
  if (t.inputsOnly) {
    renderSkillListingInputs(t, writer, view);
    return;
  }
  t.pass(writeSkillListingWith(writer, &w, t.sink, view));
}

// 5: the modes the command would accept now, in their fixed order; none while shutting down.
void writeAvailableApprovalModes(SnapshotText& t, const TaskSlot& task, bool shuttingDown,
                                 const TaskSnapshotContext& context) noexcept {
  t.raw(",\"availableApprovalModes\":[");
  ApprovalModeFacts facts;
  if (!shuttingDown && context.runtime != nullptr) {
    facts = approvalModeFacts(*context.runtime, task, resolveTaskProviderModel(*context.runtime, taskFactsRequest(task)));
  }
  // The selection view's shutting-down fact counts as the Workbench's flag.
  if (!shuttingDown && facts.admission.facts[kFactShuttingDown] == 0) {
    bool first = true;
    for (const ApprovalMode m : {ApprovalMode::Manual, ApprovalMode::AutoReview, ApprovalMode::FullAccess}) {
      if (!approvalModeState(task, task.bindingEpoch, task.approvalRevision, m, facts)) continue;
      if (!first) t.raw(",");
      first = false;
      t.word(approvalModeWord(m));
    }
  }
  t.raw("]");
}

}  // namespace

bool reviewerHoldsPendingRequest(const TaskSlot& task, const RunSlot& run) noexcept {
  return reviewerHolds(task, run.id);
}

TaskModelSelectionView taskModelSelectionView(const Workbench& w, const TaskSlot& task,
                                              const TaskSnapshotContext& context) noexcept {
  TaskModelSelectionView view;
  const TaskRuntime* runtime = context.runtime;
  view.shuttingDown = w.shuttingDown != 0 || (runtime != nullptr && runtime->stopping);
  if (!bindingAvailable(task)) {
    view.availability = 4;
    return view;
  }
  const ExecutionConfigSlot* exec = runtime != nullptr ? runtime->execution : nullptr;
  const models::ModelsCoordinatorState* m = runtime != nullptr ? runtime->models : nullptr;
  if (exec == nullptr || m == nullptr) {
    view.availability = 2;
  } else if (exec->changing || exec->replacing != 0) {
    view.availability = 3;
  } else if (!exec->installed || !exec->ready || exec->revision == 0 || task.executionGeneration != exec->revision ||
             task.protocol != static_cast<std::uint8_t>(exec->protocol)) {
    // The configuration the task was bound under is no longer the one installed.
    view.availability = 6;
  } else if (exec->selectionSourceId != models::kSorvikSourceId) {
    // Only the built-in source's catalog offers models to switch between.
    view.availability = 5;
  } else if (m->catalog.fetchInFlight || m->catalog.sourceState == 1) {
    view.availability = 1;
  } else if (m->catalog.sourceState != models::kCatalogReady || m->catalog.reason != 0 || m->catalog.models.empty()) {
    view.availability = 2;
  }
  return view;
}

namespace {

void writeTask(SnapshotText& t, const Workbench& w, const TaskSlot& task, const TaskSnapshotContext& context) noexcept {
  const TaskModelSelectionView selection = taskModelSelectionView(w, task, context);
  const bool shuttingDown = selection.shuttingDown;
  const std::uint8_t mode = storedMode(task);
  const bool available = bindingAvailable(task);
  // The continuation: refused while deleting or shutting down, otherwise by what blocks it.
  std::uint8_t reason = 0;
  bool unavailable = false;
  bool recovery = false;
  if (context.runtime != nullptr) {
    // The continuation availability the commands decide on: an open session goes on, one to be
    // restarted is poisoned, a closing one is closing; a task without a session says what keeps
    // it from going on (its session being restored, or what a restore would need).
    const TaskAdmissionFacts facts = resolveTaskProviderModel(*context.runtime, taskFactsRequest(task));
    switch (taskSessionAvailability(task, facts).bytes[1]) {
      case 1: break;
      case 2: unavailable = true, reason = 0; break;
      case 3: unavailable = true, reason = 1; break;
      default: {
        const DetachedContinuation detached = detachedContinuation(task, facts);
        unavailable = true;
        reason = detached.reason;
        recovery = detached.recovery;
      }
    }
  } else if (task.archived != 0) {
    unavailable = true;
    reason = 2;
  } else if (!available) {
    unavailable = true;
    reason = 11;
  }
  const RunSlot* current = findCurrentRun(task);
  RunStatusView status{};
  const RunSlot* live = nullptr;
  if (current != nullptr) {
    status = readRunCompletion(*current);
    if ((status.phase & 15) <= 3) live = current;
  }

  t.raw("{\"id\":");
  t.quoted(task.id);
  t.raw(",\"recentOrder\":");
  t.quoted(task.recentOrder);
  t.raw(",\"title\":");
  t.text(task.title.view());
  t.raw(",\"approvalRevision\":");
  t.quoted(task.approvalRevision);
  writeAvailableApprovalModes(t, task, shuttingDown, context);
  writeApprovalChange(t, task);
  writeQueuedInputMembers(t, task);
  t.raw(",\"workspaceId\":");
  t.quoted(task.workspaceId);
  t.raw(",\"permissionProfile\":");
  t.word(task.permissionProfile != 0 ? "full_access" : "approval_required");
  t.raw(",\"approvalMode\":");
  t.word(kModeWords[mode]);
  t.raw(",\"permissionReviewState\":");
  t.word(permissionReviewState(task));
  t.raw(",\"binding\":{\"epoch\":");
  t.quoted(task.bindingEpoch);
  t.raw(",\"availability\":");
  t.word(available ? "available" : "unavailable");
  t.raw(",\"protocol\":");
  t.word(kProtocolWords[task.protocol & 3]);
  t.raw(",\"model\":");
  t.text(task.model.view());
  t.raw(",\"executionGeneration\":");
  t.quoted(task.executionGeneration);
  t.raw(available ? ",\"unavailableReason\":null}" : ",\"unavailableReason\":\"runtime_detached\"}");
  t.raw(",\"modelSelectionAvailability\":");
  t.word(kModelSelectionWords[selection.availability & 7]);
  t.raw(task.mcpMode == 0   ? ",\"mcpAuthority\":{\"kind\":\"ready\",\"selection\":\"selected\"}"
        : task.mcpMode == 1 ? ",\"mcpAuthority\":{\"kind\":\"ready\",\"selection\":\"none\"}"
                            : ",\"mcpAuthority\":{\"kind\":\"unavailable\",\"selection\":null}");
  t.raw(",\"skillCatalog\":");
  writeTaskSkillListing(t, w, task, available, context.skillListing);
  t.raw(",\"lifecycle\":");
  t.word(closing(task) ? "closing" : "open");
  t.raw(",\"deletionStatus\":");
  t.word(task.deletionState == 0 ? "idle" : task.deletionState == 1 ? "deleting" : "failed");
  t.raw(",\"continuationAvailable\":");
  t.boolean(!closing(task) && !shuttingDown && !unavailable);
  t.raw(",\"continuationUnavailableReason\":");
  if (unavailable)
    t.word(continuationReasonWord(reason));
  else
    t.raw("null");
  t.raw(",\"continuationRecoveryAvailable\":");
  t.boolean(recovery);
  t.raw(",\"archived\":");
  t.boolean(task.archived != 0);
  t.raw(",\"unreadCompletionRunId\":");
  writeUnreadCompletion(t, task);
  t.raw(",\"restorePermission\":");
  if (task.restorePermission.present == 0) {
    t.raw("null");
  } else {
    t.raw("{\"restoredRules\":");
    t.quoted(task.restorePermission.restoredRules);
    t.raw(",\"invalidatedRules\":");
    t.quoted(task.restorePermission.invalidatedRules);
    t.raw("}");
  }
  t.raw(",\"activeOperation\":");
  if (task.activeOperationKind == 0) {
    t.raw("null");
  } else {
    t.raw("{\"kind\":");
    t.word(task.activeOperationKind == 1 ? "run" : task.activeOperationKind == 2 ? "compact" : "restore");
    t.raw(",\"id\":");
    t.quoted(task.activeOperationId);
    t.raw("}");
  }
  t.raw(",\"currentRunId\":");
  t.quoted(live != nullptr ? live->id : 0);
  t.raw(",\"currentRunPhase\":");
  if (live != nullptr)
    t.word(kLivePhaseWords[status.phase & 3]);
  else
    t.raw("null");
  writeContext(t, task);
  t.raw(",\"runs\":[");
  bool first = true;
  for (const RunSlot& run : task.runs) {
    if (run.present == 0) continue;
    if (!first) t.raw(",");
    first = false;
    const RunStatusView runStatus = &run == live ? status : readRunCompletion(run);
    t.pass(writeRunSnapshot(t, run, runStatus, context));
    if (t.failed) return;
  }
  t.raw("]");
  writeCompacts(t, task);
  if (t.failed) return;
  writePendingUi(t, w, task, live, status);
  writeUiHistory(t, task);
  t.raw("}");
}

}  // namespace

const RunSlot* findCurrentRun(const TaskSlot& task) noexcept {
  if (task.activeOperationKind != 1 || task.activeOperationId == 0) return nullptr;
  return findRun(task, task.activeOperationId);
}

namespace {

#if defined(ORVANE_SNAPSHOT_CACHE_CHECK)
std::atomic<bool> gTaskReuseCheck{true};
#else
std::atomic<bool> gTaskReuseCheck{false};
#endif

// The check of a task found in the store, made before the copy while the rendering it was found
// by still lies at the sink's end: the task written again without the store, after the
// rendering, must give the kept bytes. A worker may publish (a Run's completion, a compaction
// starting) between the rendering and the write; the task is then rendered once more, and only a
// difference the state did not move for stops the program: a moved state is written by the next
// build, as its rendering no longer equals the kept one.
void checkKeptTask(SnapshotText& t, const Workbench& w, const TaskSlot& task, const TaskSnapshotContext& context,
                   std::string_view kept, std::string_view rendering) noexcept {
  OutputSink& sink = t.sink;
  char* const after = sink.data + (rendering.data() - sink.data) + rendering.size();
  const std::size_t left = sink.capacity - static_cast<std::size_t>(after - sink.data);
  OutputSink room{after, left, 0, nullptr, nullptr};
  SnapshotText again{t.masking, room};
  again.state = t.state;
  again.gathered = t.gathered;
  writeTask(again, w, task, context);
  if (again.failed) return;  // no room for a second copy
  if (std::string_view(room.data, room.length) == kept) return;
  OutputSink renderRoom{after + room.length, left - room.length, 0, nullptr, nullptr};
  SnapshotText inputs{t.masking, renderRoom};
  inputs.state = t.state;
  inputs.gathered = t.gathered;
  inputs.inputsOnly = true;
  writeTask(inputs, w, task, context);
  if (inputs.failed || std::string_view(renderRoom.data, renderRoom.length) != rendering) return;
  appLog(LogLevel::Error, "Workbench snapshot: a task copied from the store differs from the task written");
  std::abort();
}

// One task through the store of kept tasks (snapshot_reuse.h). What the task is written from is
// rendered in the room after the document, so no buffer of its own is needed: when the store's
// JSON for the task was written from an equal rendering it is copied over it, else the task is
// written there and kept with the rendering. A rendering that does not fit writes the task.
void writeTaskThroughStore(SnapshotText& t, const Workbench& w, const TaskSlot& task,
                           const TaskSnapshotContext& context) noexcept {
  OutputSink& sink = t.sink;
  const std::size_t start = sink.length;
  OutputSink room{sink.data + start, sink.capacity - start, 0, nullptr, nullptr};
  SnapshotText inputs{t.masking, room};
  inputs.state = t.state;
  inputs.gathered = t.gathered;
  inputs.inputsOnly = true;
  writeTask(inputs, w, task, context);
  if (inputs.failed) {
    // Out of room for the rendering: the task is written without the store. Any other failure
    // (a copy that found no memory, a request that cannot be shown) is the writing's own.
    if (inputs.error == Error::SnapshotTooLarge)
      writeTask(t, w, task, context);
    else
      t.fail(inputs.error);
    return;
  }
  if (const auto kept = t.reuse->findTask(task.id, std::string_view(room.data, room.length))) {
    if (gTaskReuseCheck.load(std::memory_order_relaxed))
      checkKeptTask(t, w, task, context, *kept, std::string_view(room.data, room.length));
    t.raw(*kept);
    return;
  }
  writeTask(t, w, task, context);
  t.reuse->keepTask(task.id, std::string_view(sink.data + start, sink.length - start), !t.failed);
}

}  // namespace

void setSnapshotTaskReuseCheck(bool on) noexcept { gTaskReuseCheck.store(on, std::memory_order_relaxed); }
bool snapshotTaskReuseCheck() noexcept { return gTaskReuseCheck.load(std::memory_order_relaxed); }

std::expected<void, Error> writeTaskSnapshot(const Workbench& w, SnapshotText& t,
                                             const TaskSnapshotContext& context) noexcept {
  // Tasks are kept only from a document written whole into one buffer, masked, with the store.
  const bool store = t.reuse != nullptr && t.masking != nullptr && t.sink.drain == nullptr && !t.inputsOnly;
  bool first = true;
  for (const TaskSlot& task : w.tasks) {
    if (task.present == 0) continue;
    if (!first) t.raw(",");
    first = false;
    if (store && !t.failed)
      writeTaskThroughStore(t, w, task, context);
    else
      writeTask(t, w, task, context);
    if (t.failed) break;
  }
  return t.result();
}

}  // namespace app::snapshot
