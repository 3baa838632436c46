// Task close and session release over the real engine with a scripted destroy: what a finished
// release does to the task when the session is closed, and when the engine refuses to close it.
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "app/stores/compose.h"
#include "app/tasks/runtime/road_fixture_test.h"
#include "app/tasks/runtime/run_projection.h"
#include "app/tasks/runtime/session_release.h"
#include "app/tasks/runtime/task_state_step.h"

namespace app::road_test {
namespace {

class ReleaseRoad : public RoadFixture {
 protected:
  void SetUp() override {
    scripted_.destroySessionStatus = [this]() -> AbiStatus { return destroyStatus_.load(); };
    open(&scripted_);
    wb_->sessionHost = host_;
    wb_->redactSecretEverywhere = RedactSecretSlot{&recordRedaction, this};
  }

  void TearDown() override {
    // A session the engine refused to close closes now, before the fixture takes it apart.
    destroyStatus_ = DUVADAVAZ_OK;
    for (int i = 0; i < 3000 && anyReleaseRunning(); ++i) {
      step();
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    RoadFixture::TearDown();
  }

  static void recordRedaction(void* self, std::string_view secret) {
    static_cast<ReleaseRoad*>(self)->redacted_.emplace_back(secret);
  }


  testing_support::ScriptedAbi scripted_;
  std::atomic<AbiStatus> destroyStatus_{DUVADAVAZ_OK};
  std::vector<std::string> redacted_;
};

// A cancel acts on the task's Task Session only while it runs the named Run, unfinished: an
// idle, poisoned or closing session, another Run or a finished one is left as it was. A Run
// still prepared gets the stop with reason 258 (unless one is set) and its owner woken; one
// inside its engine call the engine's abort, unless a stop was already under way; a question
// waiting for its answer ends.
TEST_F(ReleaseRoad, ACancelStopsOnlyTheRunTheSessionRuns) {
  constexpr std::uint64_t kRun = 41;
  const EndCause kTimeout{0, 1};
  struct Case {
    const char* name;
    std::uint8_t state;
    std::uint64_t currentRun;
    bool runDone;
    bool stopping;       // a stop already recorded
    bool causeSet;       // a stop reason already set (the timeout)
    bool requestPending;
    bool engineCall;
    bool stopped;  // the slot is stopped afterwards
    EndCause cause;
    int wakes;
    int aborts;  // engine abort calls
  };
  const Case cases[] = {
      {"prepared", 1, kRun, false, false, false, false, false, true, {2, 1}, 1, 0},
      {"prepared, its reason kept", 1, kRun, false, false, true, false, false, true, kTimeout, 1, 0},
      {"prepared, inside no engine call yet", 1, kRun, false, false, false, false, true, true, {2, 1}, 1, 0},
      {"waiting for its answer", 3, kRun, false, false, false, true, false, true, {2, 1}, 0, 0},
      {"in the engine", 2, kRun, false, false, false, false, true, true, {2, 1}, 0, 1},
      {"already stopping in the engine", 2, kRun, false, true, false, false, true, true, {2, 1}, 0, 0},
      {"idle", 0, kRun, false, false, false, false, false, false, {}, 0, 0},
      {"poisoned", 7, kRun, false, false, false, true, true, false, {}, 0, 0},
      {"closing", 8, kRun, false, false, false, false, false, false, {}, 0, 0},
      {"another Run", 2, kRun + 1, false, false, false, true, true, false, {}, 0, 0},
      {"no Run", 1, 0, false, false, false, false, false, false, {}, 0, 0},
      {"finished", 2, kRun, true, false, false, true, true, false, {}, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TaskSlot* task = createTask();
    ASSERT_NE(task, nullptr);
    TaskSessionSlot& slot = *task->session.slot;
    lockTaskSessionSlot(slot);
    slot.state = c.state;
    slot.currentRunId = c.currentRun;
    slot.runDone = c.runDone;
    slot.abortRequested = c.stopping;
    slot.endCauseSet = c.causeSet;
    slot.endCause = c.causeSet ? kTimeout : EndCause{};
    slot.requestPending = c.requestPending;
    slot.engineCallActive = c.engineCall;
    const std::uint64_t inFlight = slot.abortsInFlight;
    unlockTaskSessionSlot(slot);
    const int wakes = wakes_.load();
    const int aborts = scripted_.abortRunCalls.load();

    requestRunCancel(runtime_, *task, kRun);

    lockTaskSessionSlot(slot);
    EXPECT_EQ(slot.abortRequested, c.stopped || c.stopping);
    EXPECT_EQ(slot.endCauseSet, c.stopped || c.causeSet);
    if (slot.endCauseSet) {
      EXPECT_EQ(slot.endCause.kind, c.cause.kind);
      EXPECT_EQ(slot.endCause.reason, c.cause.reason);
    }
    EXPECT_EQ(slot.requestPending, c.requestPending && !c.stopped);
    EXPECT_EQ(slot.abortsInFlight, inFlight);
    EXPECT_EQ(slot.state, c.state);
    // Back to an idle session for the task's teardown.
    slot.state = 0;
    slot.currentRunId = 0;
    slot.runDone = true;
    slot.abortRequested = false;
    slot.endCauseSet = false;
    slot.endCause = EndCause{};
    slot.requestPending = false;
    slot.engineCallActive = false;
    slot.poisoned = false;  // the engine's word on an abort of a Run it never ran
    slot.abortStatusUnexpected = false;
    slot.runAbortAnswered = false;
    unlockTaskSessionSlot(slot);
    EXPECT_EQ(wakes_.load() - wakes, c.wakes);
    EXPECT_EQ(scripted_.abortRunCalls.load() - aborts, c.aborts);
    EXPECT_EQ(task->stopRequested, 1);
    destroyTaskSlot(runtime_, *task);
  }
}

// A Run cancelled while still prepared, before its worker has taken it from the Executor's
// queue, ends at its worker without reaching the engine, as a host-request cancel (stop reason
// 258): nothing of a user's cancel is recorded on it, and the provider is never asked.
TEST_F(ReleaseRoad, ARunCancelledBeforeItsWorkerEndsUnsentAsAHostRequestCancel) {
  TaskSlot* task = createTask();
  ASSERT_NE(task, nullptr);
  RunRequest request = prepareText(*task, "never sent");
  ASSERT_EQ(request.error, 0);
  RunSlot& run = task->runs[request.runIndex];
  ASSERT_EQ(sessionState(*task->session.slot), 1);
  const int wakes = wakes_.load();

  requestRunCancel(runtime_, *task, request.runId);
  EXPECT_EQ(run.phase, 3);
  EXPECT_EQ(wakes_.load() - wakes, 1) << "the owner is woken for the prepared Run";
  EXPECT_EQ(run.worker.abortReason.load(), 0) << "no user cancel recorded on the Run";

  ASSERT_TRUE(startLeasedRun(runtime_, request).has_value());
  ASSERT_TRUE(waitSettled(*task, run));
  EXPECT_EQ(run.completion.phase, 8);
  EXPECT_EQ(run.completion.outcome, 4);
  EXPECT_EQ(run.completion.cause, 6);
  EXPECT_EQ(scripted_.startRunCalls.load(), 0);
  EXPECT_TRUE(provider_.requests().empty());
  ASSERT_TRUE(stepUntil([&] { return task->activeOperationKind == 0 && task->leaseCounter == 0; }, "the Run is folded"));
}

// A closed session leaves nothing of itself: a Run whose checkpoint coverage was still pending
// is excluded, the binding's secret is masked wherever it was stored, and the session
// generation moves on at the close, the release thread's start and its finish.
TEST_F(ReleaseRoad, AClosedReleaseExcludesPendingCoverageAndMasksTheSecret) {
  provider_.enqueue("/v1/messages", testing_support::sseResponse(reply({"Done."})));
  TaskSlot* task = createTask();
  ASSERT_NE(task, nullptr);
  RunRequest request = prepareText(*task, "hello");
  ASSERT_EQ(request.error, 0);
  ASSERT_TRUE(startLeasedRun(runtime_, request).has_value());
  RunSlot& run = task->runs[request.runIndex];
  ASSERT_TRUE(waitSettled(*task, run));
  ASSERT_TRUE(stepUntil([&] { return task->activeOperationKind == 0 && task->leaseCounter == 0; }, "the Run is folded"));
  run.coverage = 0;  // its checkpoint is still to come when the session goes
  const std::uint64_t generation = task->sessionGeneration;

  ASSERT_EQ(beginTaskClose(runtime_, task->id, initRunLimits(runtime_)), 1u << 16);
  ASSERT_NE(task->releaseThread, nullptr) << "nothing outstanding: the release starts at once";
  EXPECT_EQ(beginTaskClose(runtime_, task->id, initRunLimits(runtime_)), errorNumber(Error::CloseInProgress));
  ASSERT_TRUE(stepUntil([&] { return task->releaseThread == nullptr; }, "the release is folded"));
  EXPECT_EQ(taskSessionState(*task), 0);
  EXPECT_EQ(run.coverage, 2) << "excluded";
  EXPECT_EQ(task->sessionGeneration, generation + 3);
  EXPECT_EQ(task->releaseFailed, 0);
  EXPECT_EQ(task->bindingSecret.data, nullptr);
  ASSERT_EQ(redacted_.size(), 1u);
  EXPECT_EQ(redacted_[0], kKey);
  EXPECT_EQ(scripted_.destroySessionCalls.load(), 1);
}

// The engine refuses to close the session: the task keeps it as closing with its release
// failed, a restore that asked for the close learns it failed (outcome 12), a requested deletion
// fails, and no further close is asked for while the release stays failed.
TEST_F(ReleaseRoad, AReleaseTheEngineRefusesLeavesTheTaskReleaseFailed) {
  TaskSlot* task = createTask();
  ASSERT_NE(task, nullptr);
  destroyStatus_ = DUVADAVAZ_BUSY;
  task->releaseAskedRestart = 1;
  ASSERT_EQ(beginTaskClose(runtime_, task->id, initRunLimits(runtime_)), 1u << 16);
  task->deletionState = 1;
  ASSERT_TRUE(stepUntil([&] { return task->releaseThread == nullptr; }, "the release is folded"));
  EXPECT_EQ(task->releaseFailed, 1);
  EXPECT_EQ(task->restoreOutcome, 0x100 | 12);
  EXPECT_EQ(task->deletionState, 2) << "the deletion failed";
  EXPECT_EQ(taskSessionState(*task), 2) << "the binding is not given back";
  EXPECT_EQ(task->closeRequested, 0);
  EXPECT_EQ(task->stopRequested, 0);
  EXPECT_EQ(task->releaseResult, 0);
  EXPECT_TRUE(redacted_.empty()) << "the secret stays the open binding's";
  step();
  EXPECT_EQ(task->closeRequested, 0);
  EXPECT_EQ(task->releaseThread, nullptr);
  EXPECT_EQ(scripted_.destroySessionCalls.load(), 1);
}

// A release the engine refused while the session stayed usable (3) or must be replaced (4): the
// binding is the task's again with its session open, the release is marked failed, a requested
// deletion fails, and the session is restarted for 4, or for 3 when a restore asked for the close
// (which also learns it failed, outcome 12).
std::atomic<std::uint8_t> refusedReleaseResult{0};
void refusedRelease(void* argument) noexcept {
  auto* record = static_cast<SessionReleaseThread*>(argument);
  std::atomic_ref<std::uint8_t>(*record->result).store(refusedReleaseResult.load(), std::memory_order_release);
  if (record->done.exchange(2, std::memory_order_acq_rel) == 2) delete record;
}

TEST_F(ReleaseRoad, AReleaseRefusedWithTheSessionKeptOpensItAgain) {
  const struct {
    std::uint8_t result;
    std::uint8_t askedRestart;
    std::uint8_t restartAfter;
    std::uint16_t restoreOutcome;
  } kCases[] = {{3, 0, 0, 0}, {3, 1, 1, 0x100 | 12}, {4, 0, 1, 0}, {4, 1, 1, 0x100 | 12}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(testing::Message() << "result " << int(c.result) << ", restart asked " << int(c.askedRestart));
    TaskSlot* task = createTask();
    ASSERT_NE(task, nullptr);
    const int destroyed = scripted_.destroySessionCalls.load();
    // The release thread's start as startSessionReleaseThread makes it, with a thread that
    // reports the refusal.
    task->sessionClosing = 1;
    task->releaseAskedRestart = c.askedRestart;
    task->deletionState = 1;
    task->stopRequested = 1;
    task->releaseResult = 1;
    auto* record = new SessionReleaseThread();
    record->result = &task->releaseResult;
    record->saved = task->session;
    record->io = io_;
    task->releaseThread = record;
    refusedReleaseResult = c.result;
    ASSERT_EQ(io_.operations->threadStart(io_.context, &refusedRelease, record, &record->thread),
              PlatformError::Success);
    ASSERT_TRUE(stepUntil([&] { return task->releaseThread == nullptr; }, "the release is folded"));
    EXPECT_EQ(taskSessionState(*task), 1) << "open again";
    EXPECT_EQ(task->restartSession, c.restartAfter);
    EXPECT_EQ(task->restoreOutcome, c.restoreOutcome);
    EXPECT_EQ(task->releaseFailed, 1);
    EXPECT_EQ(task->deletionState, 2) << "the deletion failed";
    EXPECT_EQ(task->releaseResult, 0);
    EXPECT_EQ(task->closeRequested, 0);
    EXPECT_EQ(task->stopRequested, 0);
    EXPECT_TRUE(redacted_.empty()) << "the binding is not taken apart";
    EXPECT_EQ(scripted_.destroySessionCalls.load(), destroyed);
    step();
    EXPECT_EQ(task->closeRequested, 0) << "no close is asked for while the release stays failed";
    task->restoreOutcome = 0;
    destroyTaskSlot(runtime_, *task);
  }
}

// A release thread that cannot be started leaves the session open and usable: the close is
// not requested any more, nothing reads as released or failed, and the task's next Run runs.
TEST_F(ReleaseRoad, AReleaseThreadThatCannotStartLeavesTheSessionOpenAndUsable) {
  TaskSlot* task = createTask();
  ASSERT_NE(task, nullptr);
  FaultingIo faulting(io_);
  runtime_.io = faulting.io();
  faulting.arm(IoOp::threadStart, 1);
  EXPECT_EQ(beginTaskClose(runtime_, task->id, initRunLimits(runtime_)), errorNumber(Error::Unexpected));
  runtime_.io = io_;
  EXPECT_EQ(faulting.count(IoOp::threadStart), 1u);
  EXPECT_EQ(taskSessionState(*task), 1);
  EXPECT_EQ(task->releaseThread, nullptr);
  EXPECT_EQ(task->releaseResult, 0);
  EXPECT_EQ(task->releaseFailed, 0);
  EXPECT_EQ(task->closeRequested, 0);
  step();
  EXPECT_EQ(task->releaseThread, nullptr) << "no close is left to start";
  EXPECT_EQ(scripted_.destroySessionCalls.load(), 0);

  provider_.enqueue("/v1/messages", testing_support::sseResponse(reply({"Done."})));
  RunRequest request = prepareText(*task, "hello");
  ASSERT_EQ(request.error, 0) << errorName(static_cast<Error>(request.error));
  ASSERT_TRUE(startLeasedRun(runtime_, request).has_value());
  RunSlot& run = task->runs[request.runIndex];
  ASSERT_TRUE(waitSettled(*task, run));
  EXPECT_EQ(run.completion.phase, 4);
}

// Between the release thread's end and the step that folds it, the task still names the slot the
// thread has freed: a Run asked for then is refused as closing and never reaches the slot.
TEST_F(ReleaseRoad, ARunAskedForBeforeAFinishedReleaseIsFoldedIsRefusedAsClosing) {
  TaskSlot* task = createTask();
  ASSERT_NE(task, nullptr);
  ASSERT_EQ(beginTaskClose(runtime_, task->id, initRunLimits(runtime_)), 1u << 16);
  while (std::atomic_ref<std::uint8_t>(task->releaseResult).load() == 1) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_EQ(task->releaseResult, 2) << "closed, not yet folded";
  RunRequest request = prepareText(*task, "hello");
  EXPECT_EQ(request.error, errorNumber(Error::TaskClosing)) << errorName(static_cast<Error>(request.error));
  ASSERT_TRUE(stepUntil([&] { return task->releaseThread == nullptr; }, "the release is folded"));
  EXPECT_EQ(taskSessionState(*task), 0);
  EXPECT_EQ(prepareText(*task, "hello").error, errorNumber(Error::TaskClosing));
}

// A row that comes without its detail takes it from the request the session still waits on, when
// that is the request the row names (its Run, its request id and its agent request id): the
// arguments masked with the task's secret and charged to the budget, as the callers' own copies
// are. A row naming another request, or one that brings its own detail, keeps what it has.
TEST_F(ReleaseRoad, ARowWithoutItsDetailTakesItFromThePendingRequestItNames) {
  TaskSlot* task = createTask();
  ASSERT_NE(task, nullptr);
  RunRequest request = prepareText(*task, "never sent");
  ASSERT_EQ(request.error, 0);
  const std::uint64_t runId = request.runId;
  TaskSessionSlot& slot = *task->session.slot;
  lockTaskSessionSlot(slot);
  const std::uint64_t slotRun = slot.currentRunId;
  const bool noRequest = slot.requestDocument == nullptr;
  unlockTaskSessionSlot(slot);
  ASSERT_EQ(slotRun, runId);
  ASSERT_TRUE(noRequest);

  // The request's arguments hold a secret of the task's binding that is not among the captured
  // ones: only the task's own secret masks it. Both borrowed texts go back before the checks end.
  static constexpr std::string_view kSecret = "binding-only-secret-4711";
  const std::string agentId(64, 'a');
  // The session's request as the Run it belongs to would send it; the second belongs to a Run
  // the session runs instead of the one the rows name.
  auto documentOf = [&](std::uint64_t run) {
    return "{\"type\":\"permission\",\"request_id\":\"" + agentId + "\",\"session_id\":\"" + std::string(24, 'b') +
      "\",\"run_id\":" + std::to_string(run) + ",\"tool_call_id\":\"toolu_01\",\"tool\":{\"namespace\":\"builtin\","
      "\"name\":\"Bash\",\"binding\":\"" + std::string(64, '0') + "\"},\"canonical_arguments_digest\":\"" +
      std::string(64, 'c') + "\",\"policy_generation\":\"3\",\"arguments_json\":\"{\\\"command\\\":\\\"echo " +
      std::string(kSecret) + " > x\\\"}\",\"responses\":[\"deny_once\",\"allow_once\"],\"candidate\":null}";
  };
  const std::string documents[] = {documentOf(runId), documentOf(runId + 1)};
  const ByteText bindingSecret = task->bindingSecret;
  task->bindingSecret = ByteText{kSecret.data(), kSecret.size()};
  lockTaskSessionSlot(slot);
  slot.requestPending = true;
  unlockTaskSessionSlot(slot);

  struct Case {
    const char* name;
    std::uint64_t pending;  // the request id the session waits on
    std::uint64_t requestId;
    std::uint64_t runId;
    std::uint64_t pendingRun;  // the Run the session runs, whose request it waits on
    std::string agentId;
    std::string_view detail;  // the row's own
    bool takes;
  };
  const Case cases[] = {
      {"the pending request", 7, 7, runId, runId, agentId, "", true},
      {"another request of the Run", 9, 8, runId, runId, agentId, "", false},
      {"another agent request id", 10, 10, runId, runId, std::string(64, 'b'), "", false},
      {"another Run", 11, 11, runId + 1, runId, agentId, "", false},
      {"a request of another Run", 13, 13, runId, runId + 1, agentId, "", false},
      {"a detail of its own", 12, 12, runId, runId, agentId, "own", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    lockTaskSessionSlot(slot);
    slot.requestSequence = c.pending;
    slot.currentRunId = c.pendingRun;
    const std::string& document = documents[c.pendingRun == runId ? 0 : 1];
    slot.requestDocument = const_cast<char*>(document.data());
    slot.requestDocumentLength = document.size();
    unlockTaskSessionSlot(slot);
    UiHistoryEntry row;
    row.requestId = c.requestId;
    row.runId = c.runId;
    row.state = kInteractionCancelled;
    auto id = copyTextWithinBudget(*wb_, c.agentId, kStoppedRequestAgentIdBytes, {});
    auto own = copyTextWithinBudget(*wb_, c.detail, kStoppedRequestDetailBytes, {});
    EXPECT_TRUE(id && own);
    if (id) row.agentRequestId = ByteText{id->pointer, id->length};
    if (own && own->length != 0) row.detail = ByteText{own->pointer, own->length};
    const std::uint64_t budget = wb_->budgetUsed;
    EXPECT_EQ(recordTaskInteraction(*wb_, *task, row), 0);
    const UiHistoryRing& ring = task->uiHistory;
    const UiHistoryEntry& kept = ring.entries[(ring.head + ring.count - 1) % kUiHistoryRing];
    EXPECT_EQ(kept.requestId, c.requestId);
    if (c.takes) {
      EXPECT_NE(kept.detail.view().find("echo *** > x"), std::string_view::npos) << kept.detail.view();
      EXPECT_EQ(kept.detail.view().find(kSecret), std::string_view::npos) << kept.detail.view();
      EXPECT_EQ(kept.redacted, 1);
      EXPECT_EQ(kept.detailTruncated, 0);
      EXPECT_EQ(wb_->budgetUsed, budget + kept.detail.size) << "the detail is charged";
    } else {
      EXPECT_EQ(kept.detail.view(), c.detail);
      EXPECT_EQ(kept.redacted, 0);
      EXPECT_EQ(wb_->budgetUsed, budget);
    }
  }

  task->bindingSecret = bindingSecret;
  lockTaskSessionSlot(slot);
  slot.requestPending = false;
  slot.requestSequence = 0;
  slot.currentRunId = runId;
  slot.requestDocument = nullptr;
  slot.requestDocumentLength = 0;
  unlockTaskSessionSlot(slot);
  // The prepared Run ends unsent.
  requestRunCancel(runtime_, *task, runId);
  ASSERT_TRUE(startLeasedRun(runtime_, request).has_value());
  ASSERT_TRUE(waitSettled(*task, task->runs[request.runIndex]));
  ASSERT_TRUE(stepUntil([&] { return task->activeOperationKind == 0 && task->leaseCounter == 0; }, "the Run is folded"));
}

// The interaction ring: a request recorded once per Run, a collision with another Run reported,
// the answer of the pending request in the pending request's place, any other row in its Run's
// next place, and the oldest row given up when the ring is full.
TEST(TaskInteractionRing, RowsAreRecordedOnceInTheirPlaces) {
  auto wb = std::make_unique<Workbench>();
  TaskSlot& task = wb->tasks[0];
  auto runs = std::make_unique<RunSlot[]>(1);
  runs[0].present = 1;
  runs[0].id = 1;
  runs[0].nextActivityOrder = 20;
  task.runs = List<RunSlot>{runs.get(), 1};
  task.pendingRequestId = 5;
  task.pendingRequestOrder = 9;
  auto row = [](std::uint64_t requestId, std::uint64_t runId) {
    UiHistoryEntry e;
    e.requestId = requestId;
    e.runId = runId;
    e.state = kInteractionCancelled;
    return e;
  };
  auto newest = [&]() -> const UiHistoryEntry& {
    return task.uiHistory.entries[(task.uiHistory.head + task.uiHistory.count - 1) % kUiHistoryRing];
  };

  UiHistoryEntry answer = row(5, 1);
  EXPECT_EQ(recordTaskInteraction(*wb, task, answer), 0);
  EXPECT_EQ(newest().order, 9u) << "the pending request's place";
  EXPECT_EQ(task.pendingRequestId, 0u);
  EXPECT_EQ(task.pendingRequestOrder, 0u);
  EXPECT_EQ(runs[0].nextActivityOrder, 20u);

  UiHistoryEntry other = row(6, 1);
  EXPECT_EQ(recordTaskInteraction(*wb, task, other), 0);
  EXPECT_EQ(newest().order, 20u) << "the Run's next place";
  EXPECT_EQ(runs[0].nextActivityOrder, 21u);
  EXPECT_EQ(task.uiHistory.count, 2);

  UiHistoryEntry collision = row(5, 2);
  EXPECT_EQ(recordTaskInteraction(*wb, task, collision), 2);
  task.pendingRequestId = 5;
  UiHistoryEntry again = row(5, 1);
  EXPECT_EQ(recordTaskInteraction(*wb, task, again), 1);
  EXPECT_EQ(task.pendingRequestId, 0u) << "the pending request is answered already";
  EXPECT_EQ(task.uiHistory.count, 2);
  EXPECT_EQ(runs[0].nextActivityOrder, 21u);

  for (std::uint64_t id = 100; id < 100 + kUiHistoryRing - 2; ++id) {
    UiHistoryEntry e = row(id, 1);
    EXPECT_EQ(recordTaskInteraction(*wb, task, e), 0);
  }
  EXPECT_EQ(task.uiHistory.count, kUiHistoryRing);
  EXPECT_EQ(task.uiHistory.entries[task.uiHistory.head].requestId, 5u) << "full: the oldest is still there";
  UiHistoryEntry past = row(200, 1);
  EXPECT_EQ(recordTaskInteraction(*wb, task, past), 0);
  EXPECT_EQ(task.uiHistory.count, kUiHistoryRing);
  EXPECT_EQ(task.uiHistory.entries[task.uiHistory.head].requestId, 6u) << "the oldest row went";
  EXPECT_EQ(newest().requestId, 200u);
  UiHistoryEntry freed = row(5, 2);
  EXPECT_EQ(recordTaskInteraction(*wb, task, freed), 0) << "request 5 is no longer in the ring";
  task.runs = List<RunSlot>{};
}

}  // namespace
}  // namespace app::road_test
