/*
 * Drives the automatic reviewer for pending permission requests. Each pass collects first:
 * finished jobs are taken out of the runtime's slots, and a verdict that still fits its request is
 * sent through the same answer path a user's reply takes. It then starts new reviews by binding a
 * request to its task, copying and masking the texts, and handing them to a job. The binding in
 * `task.review` and the identity kept in the job tie both halves together. `approvalReviewCurrent`
 * compares them with the live state, so a verdict for something that has changed is dropped.
 * Whenever a step fails, the request stays with the user.
 */
#include "app/commands/approval_review_scan.h"

#include <cstring>
#include <limits>
#include <string>
#include <string.h>

#include "app/commands/respond_command.h"
#include "app/commands/run_start.h"
#include "app/stores/budget.h"
#include "app/stores/persist.h"
#include "app/stores/secret_masking.h"
#include "app/tasks/documents/host_request.h"
#include "app/tasks/runtime/checkpoint_coverage.h"
#include "app/tasks/runtime/executor.h"
#include "app/tasks/runtime/session_callbacks.h"
#include "app/tasks/runtime/session_release.h"
#include "app/tasks/runtime/session_slot.h"
#include "app/tasks/runtime/title_request.h"
#include "platform/json/parse.h"
#include "platform/json/utf8.h"

namespace app {

namespace json = platform::json;

namespace {

// An id of zero means no run, and slots that are not present are passed over, since they may still
// hold an old id.
RunSlot* findRunById(TaskSlot& task, std::uint64_t id) noexcept {
  if (id == 0) return nullptr;
  for (RunSlot& run : task.runs) {
    if (run.present != 0 && run.id == id) return &run;
  }
  return nullptr;
}

TaskSlot* findTaskById(Workbench& wb, std::uint64_t id) noexcept {
  if (id == 0) return nullptr;
  for (TaskSlot& t : wb.tasks) {
    if (t.present != 0 && t.id == id) return &t;
  }
  return nullptr;
}

// The value 1 is treated as a short passing state and waited out, so callers never see it. The
// wait is a spin without a bound: it ends only when another thread moves the latch on.
std::uint8_t latchOf(const RunSlot& run) noexcept {
  for (;;) {
    const std::uint8_t latch = run.completionLatch.load(std::memory_order_acquire);
    if (latch != 1) return latch;
  }
}

// A task without a session slot counts as poisoned, so callers need no check of their own. The
// flags are read under the slot's lock to get them from one moment.
bool sessionPoisoned(const TaskSlot& task) noexcept {
  TaskSessionSlot* slot = task.session.slot;
  if (slot == nullptr) return true;
  lockTaskSessionSlot(*slot);
  const bool poisoned = slot->poisoned || slot->broken || slot->state == 7;
  unlockTaskSessionSlot(*slot);
  return poisoned;
}

// The request will not be reviewed: recorded as the last reviewed one, the binding cleared.
void markReviewed(TaskSlot& task, std::uint64_t sequence) noexcept { settleAutomaticReview(task.review, sequence); }

// Start conditions 2 to 7 (and 8's Run checks) of a task; the Run when they hold.
RunSlot* reviewableRun(TaskSlot& task) noexcept {
  // While the task's approval mode is changing no review starts, and a running one is stale.
  if (task.approvalChange.present != 0) return nullptr;
  if (taskSessionState(task) != 1) return nullptr;
  // All three settings must hold at once: review delegated, and profile and interaction both at
  // zero.
  if (task.permissionReviewDelegated != 1 || task.permissionProfile != 0 || task.permissionInteraction != 0)
    return nullptr;
  if (task.archived != 0 || task.deletionState != 0 || task.closeRequested != 0 || task.stopRequested != 0)
    return nullptr;
  if (task.activeOperationKind != 1 || task.activeOperationId == 0) return nullptr;
  if (task.review.generationExhausted != 0) return nullptr;
  if (sessionPoisoned(task)) return nullptr;
  RunSlot* run = findRunById(task, task.activeOperationId);
  // The run must still be going: its latch at zero and no abort asked for. An abort that comes
  // later is caught when the review is checked again.
  if (run == nullptr || latchOf(*run) != 0 || run->worker.abortReason.load(std::memory_order_acquire) != 0)
    return nullptr;
  return run;
}

const WorkspaceRow* findWorkspace(const Workbench& wb, std::uint64_t id) noexcept {
  for (const WorkspaceRow& w : wb.workspaces) {
    if (w.present != 0 && w.id == id) return &w;
  }
  return nullptr;
}

// The entries form a ring that starts at `head`, hence the modulo: with the head on the last
// place, the second entry is at index 0.
bool historyHasRequest(const TaskSlot& task, std::uint64_t requestId) noexcept {
  for (std::uint8_t i = 0; i < task.uiHistory.count; ++i) {
    const UiHistoryEntry& e = task.uiHistory.entries[(task.uiHistory.head + i) % kUiHistoryRing];
    if (e.requestId == requestId) return true;
  }
  return false;
}

// The text of the Run's last closed commentary segment (empty when that segment is), or the
// fixed text when the Run has none.
std::string_view reviewContext(const RunSlot& run) noexcept {
  const std::uint64_t n = run.commentaryEnds.count;
  if (n == 0) return kNoCommentaryContext;
  // Segment ends are offsets into the assistant text. With ends 10 and 25 and a text of 25 bytes,
  // the last segment is bytes 10 to 24. Both offsets are clamped, so an end recorded beyond the
  // text cannot reach outside it.
  const std::uint64_t end = std::min(run.commentaryEnds[n - 1], run.assistant.length);
  const std::uint64_t start = n >= 2 ? std::min(run.commentaryEnds[n - 2], end) : 0;
  if (start == end || run.assistant.data == nullptr) return {};
  // A view into the run's own buffer, valid only while that text stays where it is.
  return {run.assistant.data + start, static_cast<std::size_t>(end - start)};
}

// The review's text buffers: blocks of the runtime's allocator, zeroed before they are given back.
struct ReviewTextBlock {
  StateAllocator allocator;
  char* data = nullptr;
  std::size_t capacity = 0;
  std::size_t length = 0;

  // A failed allocation leaves the capacity at zero and the pointer null. The owner has to test
  // `data`; the destructor then does nothing.
  ReviewTextBlock(const StateAllocator& from, std::size_t size) noexcept
      : allocator(from), data(static_cast<char*>(from.allocate(size))), capacity(data == nullptr ? 0 : size) {}
  ReviewTextBlock(const ReviewTextBlock&) = delete;
  ReviewTextBlock& operator=(const ReviewTextBlock&) = delete;
  ~ReviewTextBlock() {
    if (data == nullptr) return;
    // An ordinary memset just before a free may be dropped by the compiler as a dead store; this
    // call may not. The whole capacity is wiped, not only the part in use.
    explicit_bzero(data, capacity);
    allocator.free(data, capacity);
  }
};

// A review text copied within its limit with the Run's secret masked, appended to `out`.
std::expected<void, Error> appendReviewInput(Workbench& wb, ReviewTextBlock& out, std::string_view text,
                                             std::uint64_t limit, std::string_view secret) noexcept {
  // Measured before masking, on the text as it came in. An overlong text is refused rather than
  // shortened, because the reviewer should not judge half a request.
  if (text.size() > limit) return std::unexpected(Error::ReviewInputLimit);
  if (!json::isValidUtf8(text)) return std::unexpected(Error::ReviewInputInvalid);
  auto copy = copyTextWithinBudget(wb, text, limit, secret);
  if (!copy) return std::unexpected(copy.error() == Error::OutOfMemory ? Error::OutOfMemory : Error::ReviewInputLimit);
  // The subtraction cannot wrap, since the length grows only after this check has passed. A text
  // that would be cut adds nothing to the block.
  const bool cut = copy->truncated != 0 || copy->length > out.capacity - out.length;
  if (!cut && copy->length != 0) {
    std::memcpy(out.data + out.length, copy->pointer, copy->length);
    out.length += copy->length;
  }
  // Wiped and freed on the refused path as well, which is why the error is returned only
  // afterwards.
  if (copy->length != 0) explicit_bzero(copy->pointer, copy->length);
  freeBudgeted(wb, copy->pointer, copy->length);
  if (cut) return std::unexpected(Error::ReviewInputLimit);
  return {};
}

// Wipes before clearing, since `clear` only resets the length and leaves the bytes in place.
void zeroString(std::string& s) noexcept {
  if (!s.empty()) explicit_bzero(s.data(), s.size());
  s.clear();
}

// Retires a slot's job: its binding finished (when still its own), the job stopped, the slot
// emptied and the revision advanced.
bool retire(TaskRuntime& runtime, std::size_t index) noexcept {
  ApprovalReviewJob* job = runtime.reviewSlots[index];
  // The identity is read out of the job, so this has to come before the job is stopped.
  finishApprovalReview(*runtime.workbench, job->identity);
  stopApprovalReviewer(job);
  runtime.reviewSlots[index] = nullptr;
  raiseWorkbenchRevision(*runtime.workbench);
  return true;
}

// Step 6 of the collect phase: the verdict answers the request once, through the user's
// answer path, with the history row marked as the reviewer's. Every other case leaves the
// request pending. The binding is finished either way.
void applyVerdict(TaskRuntime& runtime, const ReviewIdentity& identity, const ReviewOutcome& outcome,
                  bool masked) noexcept {
  // Each early return below drops the verdict without touching the request. The small structs
  // release the session, the request copy and the parsed request in reverse order on whichever
  // path leaves, which keeps the session slot held until the others are gone.
  Workbench& wb = *runtime.workbench;
  TaskSlot* task = findTaskById(wb, identity.taskId);
  if (outcome.failed != 0 || outcome.decision == ReviewDecision::NeedsUser || task == nullptr) return;
  if (taskSessionState(*task) != 1) return;
  auto retained = retainTaskSessionSlot(task->session);
  if (!retained) return;
  TaskSessionSlot& slot = **retained;
  struct SlotRelease {
    TaskSessionSlot& s;
    ~SlotRelease() { releaseTaskSessionSlot(s); }
  } slotRelease{slot};
  PendingHostRequestCopy copy = copyPendingHostRequest(slot, runtime.host->allocator);
  struct CopyRelease {
    PendingHostRequestCopy& c;
    ~CopyRelease() { freePendingHostRequestCopy(c); }
  } copyRelease{copy};
  // The session may have moved on to another request while the model was answering. Run and
  // sequence must both match, or the verdict would answer a question it never saw.
  if (copy.error != 0 || copy.runId != identity.runId || copy.sequence != identity.requestSequence) return;
  HostRequest request = parseHostRequest(runtime.host->allocator, {copy.document, static_cast<std::size_t>(copy.length)});
  struct RequestRelease {
    HostRequest& r;
    ~RequestRelease() { freeHostRequest(r); }
  } requestRelease{request};
  // A changed policy generation means the request was judged under other rules, so the verdict no
  // longer counts.
  if (request.error != 0 || request.permission.runId != identity.runId ||
      request.permission.policyGeneration != identity.policyGeneration)
    return;
  // The offered answer matching the decision (response codes: deny_once 0, allow_once 2).
  const std::uint8_t wanted = outcome.decision == ReviewDecision::AllowOnce ? 2 : 0;
  // The reviewer may only give an answer the request itself offers. If allow_once is decided but
  // the responses hold only 0, nothing is sent.
  bool offered = false;
  for (std::uint8_t response : request.permission.responses) offered = offered || response == wanted;
  if (!offered) return;
  const std::string_view reason(outcome.reason, outcome.reasonLength);
  // The text is checked again here although the reader has done so, because masking known secrets
  // has changed it since.
  if (reason.empty() || reason.size() > kReviewReasonBytes || !reviewReasonAcceptable(reason)) return;
  // A copy charged to the workbench's budget, with the task's own credential masked. The caller
  // has already masked the other known secrets.
  auto stored = copyTextWithinBudget(wb, reason, 512, task->bindingSecret.view());
  if (!stored) return;
  // The guard below holds a reference to this flag, so clearing it later hands the text over and
  // keeps it from being freed twice.
  bool storedOwned = true;
  struct StoredRelease {
    Workbench& wb;
    BudgetedText& t;
    bool& owned;
    ~StoredRelease() {
      if (owned) freeBudgeted(wb, t.pointer, t.length);
    }
  } storedRelease{wb, *stored, storedOwned};
  // The masked copy is judged once more: a shortened reason, or one that masking has made
  // unacceptable, is not stored.
  if (stored->truncated != 0 || !reviewReasonAcceptable({stored->pointer, static_cast<std::size_t>(stored->length)}))
    return;
  const auto decision = outcome.decision == ReviewDecision::AllowOnce ? commands::PermissionAnswer::allow_once
                                                                      : commands::PermissionAnswer::deny_once;
  commands::PreparedUiAnswer prepared =
      commands::prepareUiAnswer(runtime, identity.taskId, identity.runId, identity.requestSequence, decision);
  if (prepared.error != 0 || !prepared.prepared) return;
  // Without a history row there is nowhere to record that the reviewer answered, so the prepared
  // answer is given up.
  if (!prepared.rowAdded) {
    commands::abandonUiAnswer(runtime, prepared);
    return;
  }
  // The row is filled in before it is saved, so what reaches the disk already names the reviewer
  // and the reason.
  UiHistoryEntry& row = task->uiHistory.entries[prepared.ringIndex];
  row.answeredBy = 1;
  row.hasAnsweredBy = 1;
  row.reviewReason = ByteText{stored->pointer, static_cast<std::size_t>(stored->length)};
  // Flags are only added, never cleared: a row at 0 with nothing masked in the copy still becomes
  // 1 when a known secret was masked earlier.
  row.redacted = static_cast<std::uint8_t>(row.redacted | stored->redacted | (masked ? 1 : 0));
  storedOwned = false;  // the row holds it now
  // The reviewer's answer reaches the engine only once the row that records it as the
  // reviewer's is on disk; a save that fails or cannot run leaves the request to the user.
  if (persistWorkbenchDurably(wb)) {
    if (commands::sendUiAnswer(runtime, prepared) != 0) flushWorkbenchHistory(wb);
  } else {
    commands::abandonUiAnswer(runtime, prepared);
  }
}

// The collect phase over the eight slots.
bool collect(TaskRuntime& runtime) noexcept {
  bool changed = false;
  for (std::size_t i = 0; i < kApprovalReviewSlots; ++i) {
    ApprovalReviewJob* job = runtime.reviewSlots[i];
    if (job == nullptr) continue;
    // Tested before looking at whether the job is done, so a stale job is told to stop at once. It
    // keeps its slot until it reports itself finished; a later pass then removes it.
    const bool current = approvalReviewCurrent(runtime, job->identity);
    if (!current) cancelApprovalReview(*job);
    // The acquire load goes first, and the outcome is read only after it shows that the job has
    // finished.
    if (job->done.load(std::memory_order_acquire) == 0) continue;
    // Both tests are needed, since a job that was cancelled in an earlier pass must not deliver
    // even if its state looks current again.
    if (current && job->cancel.cancelled.load(std::memory_order_acquire) == 0) {
      // Works on a copy, because masking writes into the reason. The copy is wiped once the
      // verdict has been applied.
      ReviewOutcome outcome = job->outcome;
      // Known secrets never reach the stored reason.
      const bool masked =
          outcome.failed == 0 && maskKnownSecrets(*runtime.workbench, outcome.reason, outcome.reasonLength);
      // Runs before the slot is retired, while the job still holds the identity passed in here.
      applyVerdict(runtime, job->identity, outcome, masked);
      explicit_bzero(&outcome, sizeof outcome);
    }
    // The order matters: with `changed` on the left, the short circuit would skip `retire` for
    // every job after the first.
    changed = retire(runtime, i) || changed;
  }
  return changed;
}

// Skipped leaves the task as it was. MarkedReviewed records that this request gets no review, and
// the scan goes on with the next task. Finished and Started make the caller begin the scan anew.
enum class StartResult { Skipped, MarkedReviewed, Finished, Started };

// The start phase for one task (conditions, binding, building, the job).
StartResult startFor(TaskRuntime& runtime, TaskSlot& task, std::uint64_t deadlineNs) noexcept {
  Workbench& wb = *runtime.workbench;
  RunSlot* run = reviewableRun(task);
  if (run == nullptr) return StartResult::Skipped;
  auto retained = retainTaskSessionSlot(task.session);
  // Held until this function returns, so the session cannot go away while its request is copied
  // and parsed.
  if (!retained) return StartResult::Skipped;
  TaskSessionSlot& slot = **retained;
  struct SlotRelease {
    TaskSessionSlot& s;
    ~SlotRelease() { releaseTaskSessionSlot(s); }
  } slotRelease{slot};

  // 10: a pending request of this Run that was never reviewed and is not bound already.
  const PendingHostRequestFacts facts = pendingHostRequestFacts(slot);
  const bool pending = facts.present && facts.runId == run->id;
  const std::uint64_t sequence = facts.sequence;
  // A request that has been reviewed or given up is not tried again, which keeps a failing review
  // from being repeated on every pass.
  if (!pending || sequence == task.review.lastReviewedRequest) return StartResult::Skipped;
  // The active binding already names this request, so its job is under way.
  if (task.review.active != 0 && reviewIdentityOf(task.review).requestSequence == sequence) return StartResult::Skipped;
  // 11-13: the request copied and parsed; no history row answers it yet.
  PendingHostRequestCopy copy = copyPendingHostRequest(slot, runtime.host->allocator);
  struct CopyRelease {
    PendingHostRequestCopy& c;
    ~CopyRelease() { freePendingHostRequestCopy(c); }
  } copyRelease{copy};
  // The facts and the copy are taken in two steps, and the request may have changed in between.
  // Nothing is recorded then; the next pass looks again.
  if (copy.error != 0 || copy.runId != run->id || copy.sequence != sequence) return StartResult::Skipped;
  HostRequest request = parseHostRequest(runtime.host->allocator, {copy.document, static_cast<std::size_t>(copy.length)});
  struct RequestRelease {
    HostRequest& r;
    ~RequestRelease() { freeHostRequest(r); }
  } requestRelease{request};
  // A request that cannot be read will not become readable later, so it is marked at once instead
  // of being parsed on every pass.
  if (request.error != 0 || request.permission.runId != run->id) {
    markReviewed(task, sequence);
    return StartResult::MarkedReviewed;
  }
  if (historyHasRequest(task, sequence)) return StartResult::Skipped;

  // The binding.
  ReviewIdentity identity{.taskId = task.id,
                          .runId = run->id,
                          .runGeneration = run->generation,
                          .executionGeneration = run->executionGeneration,
                          .bindingEpoch = task.bindingEpoch,
                          .workspaceEpoch = task.workspaceEpoch,
                          .sessionId = task.session.sessionId,
                          .requestSequence = sequence,
                          .policyGeneration = request.permission.policyGeneration,
                          .reviewGeneration = task.review.generation};
  // Stored before the texts are built, because the check further down compares this identity with
  // the stored one. From here on every way out has to settle the binding, finish it or leave a
  // running job behind it.
  storeReviewIdentity(task.review, identity);
  task.review.active = 1;
  task.review.state = 1;

  // Building steps 1-6: failures mark the request reviewed.
  if (task.executionGeneration != run->executionGeneration || task.protocol != run->executionProtocol) {
    markReviewed(task, sequence);
    return StartResult::MarkedReviewed;
  }
  // Holds the five texts one after another. The intent is first written to a block of its own and
  // then copied in with the secret masked. Both blocks are wiped on return.
  ReviewTextBlock input(runtime.host->allocator, kReviewTextsBytes);
  const ReviewTextBlock intent(runtime.host->allocator, kUserIntentBytes);
  if (input.data == nullptr || intent.data == nullptr) {
    markReviewed(task, sequence);
    return StartResult::MarkedReviewed;
  }
  auto userIntent = writeReviewUserIntent(run->input, {intent.data, intent.capacity});
  // A blank intent gives the reviewer nothing to compare the request with, so no review is made.
  if (!userIntent || userIntent->find_first_not_of(" \t\r\n") == std::string_view::npos) {
    markReviewed(task, sequence);
    return StartResult::MarkedReviewed;
  }
  const std::string_view secret = task.bindingSecret.view();
  const std::string_view toolName = request.permission.tool.name.view();
  const std::string_view argumentsText = request.permission.argumentsJson.view();
  const std::string_view texts[5] = {*userIntent, toolName, argumentsText, task.workspaceRoot.view(),
                                     reviewContext(*run)};
  const std::uint64_t limits[5] = {kUserIntentBytes, kReviewToolNameBytes, kReviewArgumentsBytes,
                                   kReviewWorkingDirectoryBytes, kReviewContextBytes};
  // Where each text ends in the block. Lengths of 20, 4 and 30 give 20, 24 and 54, so the third
  // text runs from 24 up to 54.
  std::size_t ends[5] = {};
  for (std::size_t i = 0; i < 5; ++i) {
    // The reason for the failure is not kept: too long, badly encoded and out of memory all leave
    // the request to the user.
    if (!appendReviewInput(wb, input, texts[i], limits[i], secret)) {
      markReviewed(task, sequence);
      return StartResult::MarkedReviewed;
    }
    ends[i] = input.length;
  }
  auto slice = [&](std::size_t i) {
    const std::size_t start = i == 0 ? 0 : ends[i - 1];
    return std::string_view(input.data + start, ends[i] - start);
  };

  // Steps 7-13: failures finish the review (the request stays with the user).
  auto finished = [&] {
    finishApprovalReview(wb, identity);
    return StartResult::Finished;
  };
  // Only tools in namespace 0 are reviewed.
  if (request.permission.tool.toolNamespace != 0) return finished();
  // The slot count itself stands for "none found". A request that meets full slots is not queued:
  // its review is finished here and the user answers.
  std::size_t free = kApprovalReviewSlots;
  for (std::size_t i = 0; i < kApprovalReviewSlots; ++i) {
    if (runtime.reviewSlots[i] == nullptr) {
      free = i;
      break;
    }
  }
  if (free == kApprovalReviewSlots) return finished();
  // Checks the stored binding and the live state together, including the workspace, which the
  // start conditions above do not look at.
  if (!approvalReviewCurrent(runtime, identity)) return finished();
  // Index 2, the arguments, is left out because its strings are masked after parsing, in the tree.
  // Masking here overwrites bytes in place, so the recorded ends stay right.
  for (std::size_t i : {0u, 1u, 3u, 4u}) {
    const std::string_view s = slice(i);
    (void)maskKnownSecrets(wb, input.data + (s.data() - input.data), s.size());
  }
  std::string arguments;
  // Declared outside the try block, so the string is wiped on an exception too.
  struct WipeArguments {
    std::string& a;
    ~WipeArguments() { zeroString(a); }
  } wipeArguments{arguments};
  // Keys and numbers are judged on the request's own text: the budgeted copy above masked the
  // known secrets in it (the Run's credential among them), which would send such a key as
  // asterisks instead of refusing it.
  if (!scanArgumentNamesForSecrets(argumentsText, wb)) return finished();
  // Parsing and growing the string can throw, and this function is noexcept: an exception that got
  // out would end the process.
  try {
    // Parses the copy from the block, in which the run's credential is already masked, within
    // limits on size and depth.
    auto tree = json::parse(slice(2), {.maxBytes = kReviewArgumentsBytes, .maxDepth = kReviewArgumentsDepth});
    if (!tree || !scanArgumentsForSecrets(*tree, wb)) return finished();
    // Sized to the limit up front, so the writer has a fixed space and cannot make the string move
    // and leave an unwiped copy. Afterwards it is cut to what was written.
    arguments.assign(kReviewArgumentsBytes, '\0');
    OutputSink sink{.data = arguments.data(), .capacity = arguments.size()};
    JsonWriter writer{sink, {}};
    if (!formatEngineEventJson(writer, *tree)) return finished();
    arguments.resize(sink.length);
  } catch (...) {
    return finished();
  }
  // With no builder or no configuration installed there is no model to ask.
  if (runtime.buildModelCallTarget.build == nullptr || runtime.execution == nullptr) return finished();
  // The target is made from the installed configuration: only while it is still the one the
  // task's Run was bound with, and only for a task whose session runs there (a task bound to a
  // model of another provider holds that provider's key, and its requests stay off this endpoint).
  if (runtime.execution->revision != run->executionGeneration ||
      static_cast<std::uint8_t>(runtime.execution->protocol) != run->executionProtocol ||
      task.bindingSecret.view() != runtime.execution->credential)
    return finished();
  auto target = runtime.buildModelCallTarget.build(runtime.buildModelCallTarget.context, runtime.execution->providerId,
                                                   run->executionModel.view(), titleCallFamily(run->executionProtocol),
                                                   runtime.host->allocator);
  if (!target || *target == nullptr) return finished();

  // The texts are views into `input` and `arguments`, which are wiped when this function returns;
  // they are good only during this call.
  ApprovalReviewJobRequest reviewRequest;
  reviewRequest.identity = identity;
  reviewRequest.texts.userIntent = slice(0);
  reviewRequest.texts.toolName = slice(1);
  reviewRequest.texts.arguments = arguments;
  reviewRequest.texts.workingDirectory = slice(3);
  reviewRequest.texts.context = slice(4);
  reviewRequest.target = *target;
  reviewRequest.deadlineNs = deadlineNs;
  reviewRequest.io = runtime.io;
  reviewRequest.allocator = runtime.host->allocator;
  // Lets the job wake the main loop when it has something to report, so that a pass can collect
  // it.
  reviewRequest.wake = MainLoopWake{runtime.host, &postLeaseWake};
  auto job = createApprovalReviewJob(reviewRequest);
  // Until a job exists the target belongs to this function and is released here. If the job exists
  // but will not start, stopping it is enough.
  if (!job) {
    releaseModelCallTarget(*target);
    return finished();
  }
  if (!startApprovalReviewJob(**job)) {
    stopApprovalReviewer(*job);
    return finished();
  }
  // Filled last, so `collect` finds only jobs that were really started.
  runtime.reviewSlots[free] = *job;
  return StartResult::Started;
}

}  // namespace


// Answers whether a review still belongs to the task's present state. It is asked once before the
// job is made and again on every collect pass, and a single difference is enough to drop the
// verdict.
bool approvalReviewCurrent(TaskRuntime& runtime, const ReviewIdentity& identity) noexcept {
  if (runtime.stopping || runtime.workerPoolStopped || runtime.workbench == nullptr) return false;
  Workbench& wb = *runtime.workbench;
  if (wb.shuttingDown != 0) return false;
  TaskSlot* task = findTaskById(wb, identity.taskId);
  if (task == nullptr) return false;
  // Repeats all start conditions, so archiving the task, stopping it or changing its approval mode
  // during the review makes it stale.
  RunSlot* run = reviewableRun(*task);
  if (run == nullptr || run->id != identity.runId) return false;
  const TaskReviewBinding& r = task->review;
  if (r.active == 0 || r.state != 1 || !(reviewIdentityOf(r) == identity) || r.generation != identity.reviewGeneration)
    return false;
  if (run->generation != identity.runGeneration || run->executionGeneration != identity.executionGeneration)
    return false;
  // The epochs and the session id catch a task that was bound again under the same id, where the
  // ids alone would still match.
  if (task->bindingEpoch != identity.bindingEpoch || task->workspaceEpoch != identity.workspaceEpoch ||
      task->session.sessionId != identity.sessionId)
    return false;
  const WorkspaceRow* workspace = findWorkspace(wb, task->workspaceId);
  // The workspace must still be listed, be available and have the epoch the request was made in.
  return workspace != nullptr && workspace->availability == 0 && workspace->epoch == identity.workspaceEpoch;
}

bool approvalReviewPumpPass(void*, TaskRuntime& runtime) noexcept { return startApprovalReview(runtime); }

namespace {

std::expected<ModelCallTarget*, Error> buildExecutionReviewTarget(void* context, std::string_view sourceId,
                                                                  std::string_view modelId, ModelCallFamily family,
                                                                  const StateAllocator& allocator) noexcept {
  // The context is the pointer that `executionReviewTargetBuilder` put into the builder, so the
  // cast holds only for that pairing.
  const auto& targets = *static_cast<const ExecutionReviewTargets*>(context);
  if (targets.execution == nullptr || targets.transport == nullptr) return std::unexpected(Error::ExecutionUnavailable);
  const ExecutionConfigSlot& exec = *targets.execution;
  // Refuses a configuration that is being changed or replaced, since its address and credential
  // might not belong together. The source must also be the provider installed now.
  if (!exec.installed || !exec.ready || exec.changing || exec.replacing != 0 || exec.providerId != sourceId)
    return std::unexpected(Error::ExecutionUnavailable);
  return makeModelCallTarget({.allocator = allocator,
                              .transport = targets.transport->transport(),
                              .sourceId = sourceId,
                              .credential = exec.credential,
                              .endpointUrl = exec.baseUrl,
                              .modelId = modelId,
                              .family = family});
}

}  // namespace

// The builder keeps a pointer to `targets`, so that object has to outlive the builder.
ModelCallTargetBuilder executionReviewTargetBuilder(ExecutionReviewTargets& targets) noexcept {
  return {&targets, &buildExecutionReviewTarget};
}

bool startApprovalReview(TaskRuntime& runtime) noexcept {
  if (runtime.workbench == nullptr || runtime.host == nullptr) return false;
  // Collecting comes before the shutdown check, so jobs are still cancelled and cleared away while
  // the application closes.
  bool changed = collect(runtime);
  // From the start of the application's shutdown no review starts.
  if (runtime.stopping || runtime.workbench->shuttingDown != 0) return changed;
  for (;;) {
    if (runtime.workerPoolStopped) return changed;
    const auto now = reviewClockNs(runtime.io);
    // Without a clock there is no deadline, and no review is started without one.
    if (!now) return changed;
    // Stops at the largest value instead of wrapping. If the maximum were 100 and the allowance
    // 30, a time of 80 would give 100 and not a small number that has already passed.
    const std::uint64_t deadline =
        *now > std::numeric_limits<std::uint64_t>::max() - kReviewDeadlineNs ? std::numeric_limits<std::uint64_t>::max()
                                                                              : *now + kReviewDeadlineNs;
    bool restart = false;
    for (TaskSlot& task : runtime.workbench->tasks) {
      if (task.present == 0 || task.id == 0) continue;
      // Tasks are tried in slot order, and all tasks of one scan share the deadline computed
      // above.
      const StartResult r = startFor(runtime, task, deadline);
      if (r == StartResult::MarkedReviewed) changed = true;
      if (r == StartResult::Finished || r == StartResult::Started) {
        raiseWorkbenchRevision(*runtime.workbench);
        changed = true;
        // The scan starts over with a fresh time, so the next review gets its full allowance. A
        // task just started is then skipped because its binding is active.
        restart = true;
        break;
      }
    }
    if (!restart) return changed;
  }
}

}  // namespace app
