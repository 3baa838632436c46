// Outcomes the real engine cannot be made to give, over the scripted table, and aborts, closes
// and drains over the real engine with a provider stream held open.
#include <algorithm>
#include <thread>

#include <gtest/gtest.h>

#include "app/tasks/runtime/road_fixture_test.h"
#include "app/tasks/runtime/session_callbacks.h"

namespace app::road_test {
namespace {

class ScriptedRoad : public RoadFixture {
 protected:
  void SetUp() override { open(&scripted_); }

  // Runs a text Run to its end and returns its slot.
  RunSlot& runText(TaskSlot& task, std::string_view text = "do it") {
    RunRequest request = prepareText(task, text);
    EXPECT_EQ(request.error, 0);
    EXPECT_TRUE(startLeasedRun(runtime_, request).has_value());
    RunSlot& run = task.runs[request.runIndex];
    EXPECT_TRUE(waitSettled(task, run));
    return run;
  }

  void scriptResult(AbiStatus status, std::uint32_t stop = 0, std::uint32_t limit = 0) {
    scripted_.startRun = [status, stop, limit](Session*, std::uint64_t, const RunInputV1*, const RunOptionsV1*,
                                               RunResultV1* result, AbiBuffer*) -> AbiStatus {
      *result = RunResultV1{};
      if (stop != 0) {
        result->struct_size = RUN_RESULT_V1_SIZE;
        result->stop_reason = stop;
        result->checkpoint_state = limit;
      }
      return status;
    };
  }

  // A provider stream that sends its first event and then holds.
  void holdNextStream() {
    testing_support::ScriptedResponse held = testing_support::sseResponse(reply({"partial"}));
    testing_support::setBodyFault(held, testing_support::ScriptedResponse::Fault::HangInBody, 3);
    provider_.enqueue("/v1/messages", held);
  }

  ::testing::AssertionResult waitInEngine(TaskSessionSlot& slot) {
    if (!provider_.waitForRequests(1, std::chrono::seconds(30))) return ::testing::AssertionFailure() << "no request";
    for (int i = 0; i < 10000; ++i) {
      lockTaskSessionSlot(slot);
      const bool in = slot.engineCallActive;
      unlockTaskSessionSlot(slot);
      if (in) return ::testing::AssertionSuccess();
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return ::testing::AssertionFailure() << "the Run never entered the engine";
  }

  // Takes events until the held stream's text arrives: the provider's head is in.
  ::testing::AssertionResult waitStreaming() {
    for (int i = 0; i < 30000; ++i) {
      RunEventQueueItem item;
      while (takeRunEvent(*host_->intake, item)) {
        const bool text = item.event.kind == RunEventKind::TextChunk;
        releaseRunEventStorage(item);
        if (text) return ::testing::AssertionSuccess();
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return ::testing::AssertionFailure() << "no text arrived";
  }

  // A text Run of a new task inside the engine, its provider stream holding after its first text.
  struct HeldRun {
    TaskSlot* task = nullptr;
    RunSlot* run = nullptr;
    TaskSessionSlot* slot = nullptr;
  };
  ::testing::AssertionResult startHeldRun(HeldRun& held, std::string_view text) {
    holdNextStream();
    held.task = createTask();
    if (held.task == nullptr) return ::testing::AssertionFailure() << "no task";
    RunRequest request = prepareText(*held.task, text);
    if (request.error != 0) return ::testing::AssertionFailure() << "the Run was refused: " << request.error;
    if (!startLeasedRun(runtime_, request).has_value()) return ::testing::AssertionFailure() << "the Run never started";
    held.run = &held.task->runs[request.runIndex];
    held.slot = held.task->session.slot;
    if (::testing::AssertionResult in = waitInEngine(*held.slot); !in) return in;
    return waitStreaming();
  }

  testing_support::ScriptedAbi scripted_;
};

TEST_F(ScriptedRoad, StatusSevenFailsTheRunAndRetiresTheSession) {
  scriptResult(7);
  TaskSlot* task = createTask();
  ASSERT_NE(task, nullptr);
  RunSlot& run = runText(*task);
  EXPECT_EQ(run.completion.phase, 8);
  EXPECT_EQ(run.completion.outcome, 4);
  EXPECT_EQ(run.completion.causePresent, 0);
  EXPECT_EQ(run.completion.sessionClass, 1);
  task->activeOperationKind = 0;  // the Workbench step folds the Run in
  EXPECT_EQ(prepareText(*task, "again").error, errorNumber(Error::SessionPoisoned));
}

TEST_F(ScriptedRoad, ResultsAndStatusesBecomeOutcomes) {
  struct Case {
    const char* name;
    AbiStatus status;
    std::uint32_t stop, limit;
    std::uint8_t phase, outcome, cause, sessionClass;
  };
  const Case kCases[] = {
      {"budget stop without its limit kind", 0, 7, 0, 8, 5, 18, 1},
      {"budget stop", 0, 7, 2, 5, 1, 17, 0},
      {"payload limit", 0, 8, 3, 5, 1, 17, 0},
      {"max turns", 0, 2, 0, 5, 1, 0xFF, 0},
      {"image refused for a text Run", 28, 0, 0, 8, 5, 18, 1},
      {"an unknown status", 26, 0, 0, 8, 5, 18, 1},
      {"abort too late", 5, 0, 0, 8, 5, 18, 1},
      {"resource limit", 10, 0, 0, 8, 4, 17, 0},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    scriptResult(c.status, c.stop, c.limit);
    TaskSlot* task = createTask();
    ASSERT_NE(task, nullptr);
    RunSlot& run = runText(*task);
    EXPECT_EQ(run.completion.phase, c.phase);
    EXPECT_EQ(run.completion.outcome, c.outcome);
    if (c.cause == 0xFF) {
      EXPECT_EQ(run.completion.causePresent, 0);
    } else {
      EXPECT_EQ(run.completion.cause, c.cause);
    }
    EXPECT_EQ(run.completion.sessionClass, c.sessionClass);
    destroyTaskSlot(runtime_, *task);
  }
}

TEST_F(ScriptedRoad, AnImageTheModelCannotTakeLeavesTheSessionUsable) {
  scriptResult(28);
  TaskSlot* task = createTask();
  ASSERT_NE(task, nullptr);
  const std::string image(300, '\x89');
  const LoadedRunItem png{"shot.png", image, {}, false, 0, true};
  LoadedRunInput input;
  input.kind = 2;
  input.items = std::span<const LoadedRunItem>(&png, 1);
  RunRequest request = prepare(*task, input);
  ASSERT_EQ(request.error, 0);
  ASSERT_TRUE(startLeasedRun(runtime_, request).has_value());
  RunSlot& run = task->runs[request.runIndex];
  ASSERT_TRUE(waitSettled(*task, run));
  EXPECT_EQ(run.completion.phase, 8);
  EXPECT_EQ(run.completion.outcome, 4);
  EXPECT_EQ(run.completion.cause, 11);
  EXPECT_EQ(run.completion.sessionClass, 0);
  EXPECT_EQ(sessionState(*task->session.slot), 0);
}

TEST_F(ScriptedRoad, AnAbortBeforeTheWorkerRunsNeverCallsTheEngine) {
  TaskSlot* task = createTask();
  ASSERT_NE(task, nullptr);
  RunRequest request = prepareText(*task, "never sent");
  ASSERT_EQ(request.error, 0);
  RunSlot& run = task->runs[request.runIndex];
  EXPECT_EQ(setRunControlState(run, 1), 0);
  EXPECT_EQ(setRunControlState(run, 2), 0);  // the first reason stays
  ASSERT_TRUE(startLeasedRun(runtime_, request).has_value());
  ASSERT_TRUE(waitSettled(*task, run));
  EXPECT_EQ(scripted_.startRunCalls.load(), 0);
  EXPECT_EQ(run.completion.phase, 6);
  EXPECT_EQ(run.completion.outcome, 2);
  EXPECT_EQ(run.completion.cause, 0);
  EXPECT_EQ(provider_.requests().size(), 0u);
}

TEST_F(ScriptedRoad, AnAbortDuringAHeldStreamSendsOneAbortRun) {
  HeldRun held;
  ASSERT_TRUE(startHeldRun(held, "stream slowly"));
  TaskSlot* task = held.task;
  RunSlot& run = *held.run;
  TaskSessionSlot& slot = *held.slot;
  EXPECT_EQ(setRunControlState(run, 1), 1);
  // The first abort may already have ended the Run by the second request, so the second is
  // answered "already asked" (2), "finished" (4) or "retired" (3); in none of these does it send
  // a second abort to the engine.
  const std::uint8_t second = setRunControlState(run, 1);
  EXPECT_TRUE(second == 2 || second == 3 || second == 4) << int(second);
  ASSERT_TRUE(waitSettled(*task, run));
  EXPECT_EQ(scripted_.abortRunCalls.load(), 1);
  EXPECT_EQ(run.completion.phase, 6);
  EXPECT_EQ(run.completion.outcome, 2);
  EXPECT_EQ(run.completion.cause, 0);
  EXPECT_EQ(run.completion.sessionClass, 0);
  EXPECT_EQ(requestRunControlAbort(run, {0, 0}), 2);
  EXPECT_EQ(setRunControlState(run, 1), 3);
  EXPECT_EQ(slot.abortsInFlight, 0u);
  EXPECT_TRUE(slot.runAbortAnswered);
}

TEST_F(ScriptedRoad, ALateAbortAnswerForAnotherRunChangesNothingButTheCount) {
  TaskSlot* task = createTask();
  ASSERT_NE(task, nullptr);
  TaskSessionSlot& slot = *task->session.slot;
  lockTaskSessionSlot(slot);
  ++slot.abortsInFlight;
  unlockTaskSessionSlot(slot);
  requestRunAbort(slot, 999, {0, 0});
  EXPECT_EQ(slot.abortsInFlight, 0u);
  EXPECT_FALSE(slot.runAbortAnswered);
  EXPECT_FALSE(slot.poisoned);
}

TEST_F(ScriptedRoad, AClosedQueueEndsTheRunAsInterrupted) {
  TaskSlot* task = createTask();
  ASSERT_NE(task, nullptr);
  closeJobQueue(executor_);
  RunRequest request = prepareText(*task, "too late");
  ASSERT_EQ(request.error, 0);
  auto started = startLeasedRun(runtime_, request);
  ASSERT_FALSE(started.has_value());
  EXPECT_EQ(started.error(), Error::ExecutorShuttingDown);
  RunSlot& run = task->runs[request.runIndex];
  EXPECT_EQ(run.completion.phase, 7);
  EXPECT_EQ(run.completion.outcome, 3);
  EXPECT_EQ(run.completion.cause, 5);
  EXPECT_EQ(run.worker.titleState.load(), 3);
  EXPECT_EQ(run.worker.abortReason.load(), 0);
  EXPECT_EQ(task->leaseCounter, 0u);
  EXPECT_EQ(task->activeOperationKind, 0);
  EXPECT_EQ(sessionState(*task->session.slot), 0);
}

TEST_F(ScriptedRoad, AQueuedRunRemovedUnrunCountsAsShutdown) {
  // One worker, held by a job of its own, so the Run waits in the queue.
  HeldQueue queue;
  ASSERT_TRUE(queue.start(io_));
  runtime_.executor = queue.get();
  TaskSlot* task = createTask();
  ASSERT_NE(task, nullptr);
  for (std::uint8_t reason : {std::uint8_t{0}, std::uint8_t{1}}) {
    SCOPED_TRACE(int(reason));
    RunRequest request = prepareText(*task, "queued");
    ASSERT_EQ(request.error, 0);
    RunSlot& run = task->runs[request.runIndex];
    if (reason != 0) run.worker.abortReason.store(reason);
    ASSERT_TRUE(startLeasedRun(runtime_, request).has_value());
    ASSERT_TRUE(cancelQueuedWorkItem(queue.get(), reinterpret_cast<std::uint64_t>(&run)));
    EXPECT_EQ(run.completion.phase, reason == 0 ? 7 : 6);
    EXPECT_EQ(run.completion.outcome, reason == 0 ? 3 : 2);
    EXPECT_EQ(run.completion.cause, reason == 0 ? 3 : 0);
    EXPECT_EQ(run.worker.abortReason.load(), reason == 0 ? 4 : 1);
    EXPECT_EQ(task->leaseCounter, 0u);
    EXPECT_EQ(sessionState(*task->session.slot), 0);
    task->activeOperationKind = 0;
  }
  queue.close();
  runtime_.executor = executor_;
  EXPECT_EQ(scripted_.startRunCalls.load(), 0);
}

TEST_F(ScriptedRoad, ACloseDuringAHeldRunAbortsWaitsAndDestroys) {
  HeldRun held;
  ASSERT_TRUE(startHeldRun(held, "hold on"));
  TaskSlot* task = held.task;
  RunSlot& run = *held.run;
  TaskSessionSlot& slot = *held.slot;
  EXPECT_EQ(closeSessionSlot(slot, 2), 0);
  EXPECT_EQ(scripted_.abortRunCalls.load(), 1);
  EXPECT_EQ(scripted_.destroySessionCalls.load(), 1);
  EXPECT_EQ(sessionState(slot), 9);
  EXPECT_EQ(slot.references, 0u);
  EXPECT_EQ(run.completionLatch.load(), 2);
  // The closing gate refuses the aborted Run's last events, so the engine ends it as a failed
  // callback: failed, with the close as its cause.
  EXPECT_EQ(run.completion.phase, 8);
  EXPECT_EQ(run.completion.outcome, 4);
  EXPECT_EQ(run.completion.cause, 2);
  EXPECT_EQ(std::string_view(run.worker.diagnostic, run.completionCompanion), "callback failed: CallbackFailed");
  EXPECT_EQ(run.completion.sessionClass, 2);
  ASSERT_TRUE(waitSettled(*task, run));
  // A closed slot calls nothing more.
  EXPECT_EQ(closeSessionSlot(slot, 2), 0);
  EXPECT_EQ(scripted_.destroySessionCalls.load(), 1);
  EXPECT_EQ(scripted_.abortRunCalls.load(), 1);
}

// The first end cause of a Run is the one it reports: a Run whose callbacks already met an
// event-pipeline failure, then closed while it is still in the engine, ends failed by that
// failure, not by the close.
TEST_F(ScriptedRoad, ACloseKeepsTheEndCauseTheRunAlreadyMet) {
  HeldRun held;
  ASSERT_TRUE(startHeldRun(held, "hold on"));
  TaskSlot* task = held.task;
  RunSlot& run = *held.run;
  TaskSessionSlot& slot = *held.slot;
  recordSessionFailure(slot, EndCause{3, 1});  // as a callback whose event could not be queued
  EXPECT_EQ(closeSessionSlot(slot, 2), 0);
  EXPECT_EQ(scripted_.abortRunCalls.load(), 1);
  EXPECT_EQ(run.completionLatch.load(), 2);
  EXPECT_EQ(run.completion.phase, 8);
  EXPECT_EQ(run.completion.outcome, 4);
  EXPECT_EQ(run.completion.cause, 5) << "the close replaced the Run's first end cause";
  ASSERT_TRUE(waitSettled(*task, run));
}

TEST_F(ScriptedRoad, AFailedDestroyIsRetriedOrPoisonsBySatus) {
  TaskSlot* task = createTask();
  ASSERT_NE(task, nullptr);
  TaskSessionSlot& slot = *task->session.slot;
  scripted_.destroySessionStatus = [] { return AbiStatus{3}; };
  EXPECT_EQ(closeSessionSlot(slot, 2), errorNumber(Error::SessionDestroyFailed));
  EXPECT_EQ(sessionState(slot), 8);
  EXPECT_FALSE(slot.poisoned);
  scripted_.destroySessionStatus = [] { return AbiStatus{19}; };
  EXPECT_EQ(closeSessionSlot(slot, 2), errorNumber(Error::SessionDestroyFailed));
  EXPECT_TRUE(slot.poisoned);
  scripted_.destroySessionStatus = nullptr;
  EXPECT_EQ(closeSessionSlot(slot, 2), 0);
  EXPECT_EQ(sessionState(slot), 9);
  EXPECT_EQ(scripted_.destroySessionCalls.load(), 3);
  // A closed slot leaves the host only through its release.
  TaskSessionAttachment attachment = task->session;
  EXPECT_EQ(releaseClosedSessionSlot(attachment), 0);
  EXPECT_EQ(attachment.kind, 2);
  task->session = TaskSessionAttachment{};
}

// Every status a destroy may answer: the seven that leave the session whole keep the close
// retryable, and every other one, a status the application does not know included, also
// poisons the slot. Either way the slot stays closing, with its session.
TEST_F(ScriptedRoad, EachDestroyStatusLeavesTheCloseRetryableOrPoisonsTheSlot) {
  TaskSlot* task = createTask();
  ASSERT_NE(task, nullptr);
  TaskSessionSlot& slot = *task->session.slot;
  static std::atomic<AbiStatus> answer{0};
  scripted_.destroySessionStatus = [] { return answer.load(); };
  constexpr AbiStatus kRetryable[] = {1, 2, 3, 6, 7, 10, 16};
  for (AbiStatus status = 1; status <= 30; ++status) {
    SCOPED_TRACE(status);
    const bool retryable = std::find(std::begin(kRetryable), std::end(kRetryable), status) != std::end(kRetryable);
    answer.store(status);
    EXPECT_EQ(closeSessionSlot(slot, 2), errorNumber(Error::SessionDestroyFailed));
    lockTaskSessionSlot(slot);
    EXPECT_EQ(slot.state, 8);
    EXPECT_NE(slot.sessionHandle, nullptr);
    EXPECT_EQ(slot.poisoned, !retryable);
    slot.poisoned = false;
    unlockTaskSessionSlot(slot);
  }
  scripted_.destroySessionStatus = nullptr;
  EXPECT_EQ(closeSessionSlot(slot, 2), 0);
  EXPECT_EQ(sessionState(slot), 9);
  TaskSessionAttachment attachment = task->session;
  EXPECT_EQ(releaseClosedSessionSlot(attachment), 0);
  task->session = TaskSessionAttachment{};
}

TEST_F(ScriptedRoad, RetainingAndReleasingFollowTheAttachment) {
  TaskSlot* task = createTask();
  ASSERT_NE(task, nullptr);
  TaskSessionAttachment gone = task->session;
  gone.kind = 3;
  EXPECT_EQ(retainTaskSessionSlot(gone).error(), Error::RuntimeShuttingDown);
  gone.kind = 1;
  EXPECT_EQ(retainTaskSessionSlot(gone).error(), Error::SessionClosing);
  TaskSessionSlot& slot = *task->session.slot;
  lockTaskSessionSlot(slot);
  slot.state = 8;
  unlockTaskSessionSlot(slot);
  EXPECT_EQ(retainTaskSessionSlot(task->session).error(), Error::SessionClosing);
  TaskSessionAttachment attachment = task->session;
  EXPECT_EQ(releaseClosedSessionSlot(attachment), errorNumber(Error::SessionNotClosed));
  EXPECT_EQ(host_->slots[slot.slotIndex], &slot);
  lockTaskSessionSlot(slot);
  slot.state = 0;
  unlockTaskSessionSlot(slot);
}

TEST_F(ScriptedRoad, DrainingAfterThreeRunsDestroysTheRuntime) {
  for (int i = 0; i < 3; ++i) {
    provider_.enqueue("/v1/messages", testing_support::sseResponse(reply({"ok"})));
    TaskSlot* task = createTask();
    ASSERT_NE(task, nullptr);
    RunSlot& run = runText(*task);
    EXPECT_EQ(run.completion.phase, 4);
  }
  destroyJobQueue(executor_);
  executor_ = nullptr;
  drainEvents();
  std::uint16_t a = 99, b = 99;
  std::thread first([&] { a = drainSessionHost(*host_); });
  std::thread second([&] { b = drainSessionHost(*host_); });
  first.join();
  second.join();
  EXPECT_EQ(a, 0);
  EXPECT_EQ(b, 0);
  EXPECT_EQ(host_->runtime, nullptr);
  EXPECT_EQ(scripted_.destroySessionCalls.load(), 3);
  for (TaskSlot& task : wb_->tasks) {
    if (task.present == 0) continue;
    EXPECT_EQ(sessionState(*task.session.slot), 9);
    task.session.kind = 3;  // the host frees the slots itself
  }
}

// The abort of a compaction: the engine's answer is recorded only while that compaction is still
// the slot's, an unexpected answer poisons, and the abort in flight is counted down either way.
TEST_F(ScriptedRoad, ACompactionAbortRecordsTheAnswerOfItsOwnCompaction) {
  static std::atomic<AbiStatus> answer{0};
  static std::atomic<std::uint64_t> asked{0};
  scripted_.settings.abortCompact = [](Session*, std::uint64_t id, AbiBuffer*) -> AbiStatus {
    asked.store(id);
    return answer.load();
  };
  TaskSlot* task = createTask();
  ASSERT_NE(task, nullptr);
  TaskSessionSlot& slot = *task->session.slot;
  struct Case {
    AbiStatus status;
    std::uint64_t slotCompaction;
    bool answered;
    bool poisoned;
  };
  const Case kCases[] = {
      {0, 5, true, false},  {1, 5, true, false},  {5, 5, true, false}, {6, 5, true, false},
      {17, 5, true, false}, {3, 5, true, true},   {26, 5, true, true}, {3, 6, false, false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(::testing::Message() << "status " << c.status << ", slot compaction " << c.slotCompaction);
    lockTaskSessionSlot(slot);
    slot.compactionId = c.slotCompaction;
    slot.compactAbortAnswered = false;
    slot.poisoned = false;
    slot.abortsInFlight = 1;
    unlockTaskSessionSlot(slot);
    answer.store(c.status);
    abortSlotCompaction(slot, 5);
    EXPECT_EQ(asked.load(), 5u);
    EXPECT_EQ(slot.abortsInFlight, 0u);
    EXPECT_EQ(slot.compactAbortAnswered, c.answered);
    EXPECT_EQ(slot.poisoned, c.poisoned);
    if (c.answered) {
      EXPECT_EQ(slot.compactAbortStatus, c.status);
    }
  }
  lockTaskSessionSlot(slot);
  slot.poisoned = false;
  slot.compactionId = 0;
  unlockTaskSessionSlot(slot);
}

// Closing a session while its compaction is inside the engine aborts that compaction once,
// before the session is destroyed.
TEST_F(ScriptedRoad, ClosingDuringACompactionInTheEngineAbortsItBeforeTheDestroy) {
  static std::atomic<std::uint64_t> asked{0};
  static std::atomic<int> aborts{0};
  static std::atomic<int> abortsBeforeDestroy{-1};
  asked.store(0);
  aborts.store(0);
  abortsBeforeDestroy.store(-1);
  scripted_.settings.abortCompact = [](Session*, std::uint64_t id, AbiBuffer*) -> AbiStatus {
    asked.store(id);
    aborts.fetch_add(1);
    return 0;
  };
  scripted_.destroySessionStatus = []() -> AbiStatus {
    abortsBeforeDestroy.store(aborts.load());
    return 0;
  };
  TaskSlot* task = createTask();
  ASSERT_NE(task, nullptr);
  TaskSessionSlot& slot = *task->session.slot;
  lockTaskSessionSlot(slot);
  slot.compactionId = 9;
  slot.compactAbortAnswered = false;
  slot.state = 5;
  slot.engineCallActive = true;
  unlockTaskSessionSlot(slot);
  EXPECT_EQ(closeSessionSlot(slot, 2), 0);
  EXPECT_EQ(asked.load(), 9u);
  EXPECT_EQ(aborts.load(), 1);
  EXPECT_EQ(abortsBeforeDestroy.load(), 1);
  EXPECT_EQ(slot.state, 9);
  EXPECT_EQ(slot.abortsInFlight, 0u);
  // A closed slot is not closed, nor aborted, again.
  EXPECT_EQ(closeSessionSlot(slot, 2), 0);
  EXPECT_EQ(aborts.load(), 1);
  lockTaskSessionSlot(slot);
  slot.engineCallActive = false;
  slot.compactionId = 0;
  unlockTaskSessionSlot(slot);
}

// A close records itself on a compaction it meets unfinished (the first close's reason only).
// A compaction still waiting for its job ends with the close, which sends no abort; one its job
// runs in the engine is aborted and waited for: the session is destroyed only after the job has
// finished it.
TEST_F(ScriptedRoad, AClosingSessionRecordsItsCauseOnTheCompactionAndEndsOneNotYetRun) {
  static std::atomic<int> aborts{0};
  static std::atomic<int> destroys{0};
  static std::atomic<bool> doneAtDestroy{false};
  static TaskSessionSlot* closing = nullptr;
  scripted_.settings.abortCompact = [](Session*, std::uint64_t, AbiBuffer*) -> AbiStatus {
    aborts.fetch_add(1);
    return 0;
  };
  scripted_.destroySessionStatus = []() -> AbiStatus {
    destroys.fetch_add(1);
    lockTaskSessionSlot(*closing);
    doneAtDestroy.store(closing->compactionDone);
    unlockTaskSessionSlot(*closing);
    return 0;
  };
  struct Case {
    const char* name;
    std::uint8_t state;
    bool owned;         // its job runs it
    bool causeBefore;   // an earlier close recorded reason 3
    std::uint8_t reason;
    std::uint8_t wantCause;
    int wantAborts;
  };
  const Case cases[] = {
      {"queued, not yet taken by its job", 4, false, false, 1, 1, 0},
      {"queued, an earlier close's reason kept", 4, false, true, 2, 3, 0},
      {"in the engine, run by its job", 5, true, false, 2, 2, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    aborts.store(0);
    destroys.store(0);
    doneAtDestroy.store(false);
    TaskSlot* task = createTask();
    ASSERT_NE(task, nullptr);
    TaskSessionSlot& slot = *task->session.slot;
    closing = &slot;
    lockTaskSessionSlot(slot);
    slot.compactionId = 7;
    slot.compactAbortAnswered = false;
    slot.compactionDone = false;
    slot.compactionFinishOwned = c.owned;
    slot.compactionCauseSet = c.causeBefore;
    slot.compactionCause = c.causeBefore ? 3 : 0;
    slot.engineCallActive = c.state == 5;
    slot.state = c.state;
    unlockTaskSessionSlot(slot);

    std::thread closer([&] { EXPECT_EQ(closeSessionSlot(slot, c.reason), 0); });
    if (c.owned) {
      // The job's side: once the abort reached the engine, the compaction ends.
      while (aborts.load() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      lockTaskSessionSlot(slot);
      EXPECT_EQ(destroys.load(), 0) << "destroyed under a running compaction";
      slot.engineCallActive = false;
      slot.compactionDone = true;
      notifyTaskSessionWaiters(slot);
      unlockTaskSessionSlot(slot);
    }
    closer.join();
    EXPECT_EQ(slot.state, 9);
    EXPECT_TRUE(slot.compactionCancelled);
    EXPECT_TRUE(slot.compactionCauseSet);
    EXPECT_EQ(slot.compactionCause, c.wantCause);
    EXPECT_TRUE(slot.compactionDone);
    EXPECT_TRUE(doneAtDestroy.load()) << "the compaction was finished before the destroy";
    EXPECT_EQ(aborts.load(), c.wantAborts);
    EXPECT_EQ(destroys.load(), 1);
    lockTaskSessionSlot(slot);
    slot.compactionId = 0;
    unlockTaskSessionSlot(slot);
  }
  closing = nullptr;
}

// After a prepared Run is withdrawn the host's settle probe is asked until it stops answering
// pending, and never past its allowance.
TEST_F(ScriptedRoad, AWithdrawnRunWaitsForTheSettleProbe) {
  struct Probe {
    int calls = 0;
    int pendingFor = 0;
    static std::uint8_t ask(void* self) noexcept {
      auto* p = static_cast<Probe*>(self);
      return ++p->calls <= p->pendingFor ? 2 : 0;
    }
  };
  TaskSlot* task = createTask();
  ASSERT_NE(task, nullptr);
  struct Case {
    int pendingFor;
    std::uint64_t stepMs, allowanceMs;
    int calls;
  };
  // Pending three times: asked a fourth time. Always pending: 20 + 20 + 10 ms of sleeps use up the
  // 50 ms allowance, and the fourth answer ends the wait.
  const Case kCases[] = {{0, 10, 100, 1}, {3, 1, 100, 4}, {1000, 20, 50, 4}, {1000, 20, 0, 1}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(::testing::Message() << "pending for " << c.pendingFor << ", allowance " << c.allowanceMs);
    Probe probe{0, c.pendingFor};
    host_->settleProbe = {&probe, &Probe::ask, c.stepMs, c.allowanceMs};
    RunRequest request = prepareText(*task, "never started");
    ASSERT_EQ(request.error, 0);
    abandonPreparedRun(request);
    EXPECT_EQ(probe.calls, c.calls);
  }
  host_->settleProbe = {};
}

}  // namespace
}  // namespace app::road_test
