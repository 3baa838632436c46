/*
 * Checks how a Run's lease, completion and times are settled, from single functions up to a real
 * queue. The first tests build a lease, slot or Run by hand and call one function on it, using
 * death tests for the fatal stops. One further test covers the copy of a pending host request. The
 * ExecutorRoad tests then keep the queue's one worker busy, so that a prepared Run stays queued
 * until it is cancelled, or is refused when the waiting place is taken. Those tests share one
 * pattern: prepare, adjust the Run or its lease, start, drop, then check what is left.
 */
#include "app/tasks/runtime/executor.h"

#include <memory>

#include <gtest/gtest.h>

#include "app/tasks/runtime/session_callbacks.h"
#include "app/tasks/runtime/session_slot.h"

namespace app {
namespace {

// A slot with just enough host for its lock.
struct BareSlot {
  // Declared before the slot, so it is destroyed after it: the slot keeps only a raw pointer to
  // this host.
  std::unique_ptr<SessionHost> host = std::make_unique<SessionHost>();
  std::unique_ptr<TaskSessionSlot> slot = std::make_unique<TaskSessionSlot>();
  BareSlot() {
    host->io = posixStoreIo();
    host->allocator = systemStateAllocator();
    slot->host = host.get();
  }
};

// The first call clears followUpHeld and both pointers, so the second goes straight to the null
// runReference and stops there. The counter itself plays no part in detecting the second release.
TEST(ExecutorDeathTest, ALeaseReleasedTwiceStopsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        std::uint64_t counter = 2;
        WorkerLease lease;
        lease.runReference = &counter;
        lease.followUpReference = &counter;
        lease.followUpHeld = true;
        releaseWorkerLeaseReferences(lease);
        releaseWorkerLeaseReferences(lease);
      },
      "WorkerLease released more than once");
}

// The state is right and only the id differs, 6 against 7, so this covers the id comparison alone.
// The expected text carries the id that was asked for, not the one the slot holds.
TEST(ExecutorDeathTest, CancellingARunTheSlotDoesNotHoldStopsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        BareSlot bare;
        bare.slot->currentRunId = 6;
        bare.slot->state = 1;
        cancelPreparedRun(*bare.slot, 7);
      },
      "Executor removed queued Run 7, but Agent rejected prepared cancellation: NoSuchRun");
}

// The slot must hold exactly this Run, prepared: the right id on a slot in any other state, or
// Run id 0 on a slot whose current id is 0, is refused as well.
TEST(ExecutorDeathTest, CancellingARunTheSlotHoldsButNotPreparedStopsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    std::uint64_t current;
    std::uint8_t state;
    std::uint64_t runId;
  };
  // The first two cases match on id and fail on the state, 0 or 2 instead of 1. The last matches
  // on both and is refused only by the check for a non-zero id.
  for (const Case c : {Case{7, 0, 7}, Case{7, 2, 7}, Case{0, 1, 0}}) {
    SCOPED_TRACE(int(c.state));
    EXPECT_DEATH(
        {
          BareSlot bare;
          bare.slot->currentRunId = c.current;
          bare.slot->state = c.state;
          cancelPreparedRun(*bare.slot, c.runId);
        },
        "but Agent rejected prepared cancellation: NoSuchRun");
  }
}

// Two references on one counter take it from 2 to 0. No slot is marked as held, so the lease needs
// none here.
TEST(Executor, ALeaseDropsBothCountsOnce) {
  std::uint64_t counter = 2;
  WorkerLease lease;
  lease.runReference = &counter;
  lease.followUpReference = &counter;
  lease.followUpHeld = true;
  releaseWorkerLeaseReferences(lease);
  EXPECT_EQ(counter, 0u);
  EXPECT_EQ(lease.runReference, nullptr);
  EXPECT_FALSE(lease.followUpHeld);
}

TEST(Executor, CancellingThePreparedRunLeavesTheSlotIdle) {
  BareSlot bare;
  bare.slot->currentRunId = 7;
  bare.slot->state = 1;
  // Set to false first, so the check below proves that the withdrawal turns it true again and does
  // not merely find it so.
  bare.slot->runDone = false;
  cancelPreparedRun(*bare.slot, 7);
  EXPECT_EQ(bare.slot->state, 0);
  EXPECT_TRUE(bare.slot->runDone);
}

TEST(Executor, TheCompletionHasOneWriter) {
  RunSlot run;
  char diagnostic[8];
  run.worker.diagnostic = diagnostic;
  run.worker.diagnosticCapacity = sizeof(diagnostic);
  // The text becomes "*** failed badly" and is cut to the 8 bytes of the buffer, "*** fail". The
  // secret has 10 characters, more than the buffer holds, so it must be masked before the cut to
  // be recognised at all.
  EXPECT_TRUE(publishRunOutcome(run, {8, 4, 9, true, 1}, "secret-key failed badly", "secret-key"));
  EXPECT_EQ(run.completionLatch.load(), 2);
  EXPECT_EQ(run.completion.phase, 8);
  EXPECT_EQ(run.completion.sessionClass, 1);
  EXPECT_EQ(run.completion.reportFlagA, 1);  // cut to the buffer
  EXPECT_EQ(run.completion.reportFlagB, 1);  // the secret masked
  EXPECT_EQ(std::string_view(diagnostic, run.completionCompanion), "*** fail");
  // The latch is already 2, so this second writer returns at once without spinning and phase 8
  // stays.
  EXPECT_FALSE(publishRunOutcome(run, {4, 0, 0, false, 0}, {}, {}));
  EXPECT_EQ(run.completion.phase, 8);
}

TEST(Executor, RunTimesAreValidOnlyWithinTheirRange) {
  struct Clock {
    // The monotonic clock reads its time through the context, while the wall clocks ignore theirs.
    // That is why wall(nullptr) can be called below.
    static ClockReading mono(void* c) noexcept { return {*static_cast<std::uint64_t*>(c), true}; }
    static ClockReading zeroWall(void*) noexcept { return {0, true}; }
    static ClockReading hugeWall(void*) noexcept { return {8'640'000'000'000'001, true}; }
    static ClockReading goodWall(void*) noexcept { return {1'700'000'000'000, true}; }
    // The two ends of the valid range.
    static ClockReading firstWall(void*) noexcept { return {1, true}; }
    static ClockReading lastWall(void*) noexcept { return {8'640'000'000'000'000, true}; }
  };
  std::uint64_t now = 150;
  for (auto wall : {&Clock::zeroWall, &Clock::hugeWall, &Clock::goodWall, &Clock::firstWall, &Clock::lastWall}) {
    RunSlot run;
    // Start 100 and end 150 give the 50 ms expected on each round, whatever the wall clock says:
    // the two times are validated apart.
    run.worker.startedMonotonicMs = OptionalU64{100, 1};
    settleRunTimes(run, RunClocks{&now, &Clock::mono, wall});
    EXPECT_EQ(run.elapsedMs.value, 50u);
    EXPECT_EQ(run.elapsedMs.present, 1);
    const bool valid = wall != &Clock::zeroWall && wall != &Clock::hugeWall;
    EXPECT_EQ(run.finishedAtUnixMs.present, valid ? 1 : 0);
    if (valid) {
      EXPECT_EQ(run.finishedAtUnixMs.value, wall(nullptr).value);
    }
    EXPECT_EQ(run.worker.finished, 1);
  }
  // The Run starts at 200 and ends at 150. The elapsed time must be absent rather than a huge
  // unsigned number.
  RunSlot backwards;
  backwards.worker.startedMonotonicMs = OptionalU64{200, 1};
  settleRunTimes(backwards, RunClocks{&now, &Clock::mono, &Clock::goodWall});
  EXPECT_EQ(backwards.elapsedMs.present, 0);
}

}  // namespace
}  // namespace app

namespace app {
namespace {

TEST(PendingHostRequestCopy, OnlyAPendingRequestIsCopied) {
  BareSlot bare;
  TaskSessionSlot& slot = *bare.slot;
  // No document is set yet, which gives a different error from a document that is there but no
  // longer pending.
  EXPECT_EQ(copyPendingHostRequest(slot, systemStateAllocator()).error, errorNumber(Error::NoPendingUiRequest));
  char document[] = "{\"type\":\"permission\"}";
  slot.requestDocument = document;
  // Leaves out the terminating zero, so the length covers the JSON text alone.
  slot.requestDocumentLength = sizeof(document) - 1;
  slot.requestSequence = 4;
  slot.serial = 9;
  slot.currentRunId = 3;
  // Answered and not yet taken back by the waiting callback.
  EXPECT_EQ(copyPendingHostRequest(slot, systemStateAllocator()).error, errorNumber(Error::StaleUiResponse));
  slot.requestPending = true;
  PendingHostRequestCopy copy = copyPendingHostRequest(slot, systemStateAllocator());
  ASSERT_EQ(copy.error, 0);
  EXPECT_EQ(copy.sequence, 4u);
  EXPECT_EQ(copy.slotSerial, 9u);
  EXPECT_EQ(copy.runId, 3u);
  EXPECT_EQ(std::string_view(copy.document, copy.length), document);
  // The copy must have a buffer of its own, since it is freed separately from the slot's document.
  EXPECT_NE(copy.document, document);
  freePendingHostRequestCopy(copy);
  // The document is a local array, so the slot must let go of it before it is destroyed.
  slot.requestDocument = nullptr;
}

}  // namespace
}  // namespace app

// Starting and dropping prepared Runs over the real engine, with a queue of one worker held by a
// job of its own so that a Run waits in it (or, with the queue full, is refused).
#include <atomic>
#include <thread>

#include "app/tasks/runtime/road_fixture_test.h"

namespace app::road_test {
namespace {

// Adds a second queue to the fixture and points the runtime at it. A test calls holdQueue first;
// until then queue_ is null and TearDown leaves the runtime's executor alone.
class ExecutorRoad : public RoadFixture {
 protected:
  void TearDown() override {
    if (queue_ != nullptr) {
      // The held job loops until release_ is true, so this must come before the queue is
      // destroyed. The fixture's own executor is then put back before the base class tears down.
      release_.store(true);
      destroyJobQueue(queue_);
      runtime_.executor = executor_;
    }
    RoadFixture::TearDown();
  }

  // A queue of one worker, busy until the test ends, with room for `capacity` waiting jobs.
  void holdQueue(std::uint64_t capacity) {
    auto queue = createJobQueue(io_, systemStateAllocator(), 1, capacity);
    ASSERT_TRUE(queue.has_value());
    queue_ = *queue;
    // The job flags that it is running, and holdQueue waits for that flag. By then the job has
    // left the waiting places, so all of `capacity` is free for the test. It is queued under key
    // 1.
    ASSERT_TRUE(enqueueWorkItem(queue_, {1, this,
                                         [](void* c) {
                                           auto* self = static_cast<ExecutorRoad*>(c);
                                           self->running_.store(true);
                                           while (!self->release_.load()) std::this_thread::yield();
                                         },
                                         [](void*) {}})
                    .has_value());
    while (!running_.load()) std::this_thread::yield();
    runtime_.executor = queue_;
  }

  // The lease's wake, counted; `answer` is what each post reports.
  struct CountedWake {
    std::atomic<int> posts{0};
    bool answer = true;
    static bool post(void* self) noexcept {
      auto* me = static_cast<CountedWake*>(self);
      ++me->posts;
      return me->answer;
    }
  };

  JobQueue* queue_ = nullptr;
  std::atomic<bool> release_{false}, running_{false};
};

// Each abort reason the Run may hold when the queue drops it, and the outcome it settles as.
TEST_F(ExecutorRoad, AQueuedRunDroppedUnrunSettlesByItsAbortReasonAndWakesBeforeAndAfterTheRelease) {
  holdQueue(4);
  TaskSlot* task = createTask();
  ASSERT_NE(task, nullptr);
  struct Case {
    std::uint8_t reason, phase, outcome, cause, session, reasonAfter;
  };
  // Reason 0 is turned into 4 by the drop, so the first and last rows settle alike. In every row
  // the cause is the final reason less one.
  const Case cases[] = {
      {0, 7, 3, 3, 2, 4},  // none: application shutdown
      {1, 6, 2, 0, 0, 1},  // user cancel
      {2, 6, 2, 1, 0, 2},  // timeout
      {3, 7, 3, 2, 2, 3},  // session close
      {4, 7, 3, 3, 2, 4},  // application shutdown
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(int(c.reason));
    RunRequest request = prepareText(*task, "queued");
    ASSERT_EQ(request.error, 0);
    RunSlot& run = task->runs[request.runIndex];
    run.worker.titleState.store(1);
    if (c.reason != 0) run.worker.abortReason.store(c.reason);
    CountedWake wake;
    // Replaced before the start, because the queue has the lease from then on and its release
    // frees the record.
    request.lease->wake = MainLoopWake{&wake, &CountedWake::post};
    ASSERT_TRUE(startLeasedRun(runtime_, request).has_value());
    EXPECT_EQ(run.worker.startedMonotonicMs.present, 1);
    EXPECT_EQ(wake.posts.load(), 0);
    // The Run's address is the key startLeasedRun queued it under. The drop function has finished
    // when this returns, so the checks below need no waiting.
    ASSERT_TRUE(cancelQueuedWorkItem(queue_, reinterpret_cast<std::uint64_t>(&run)));
    EXPECT_EQ(run.completionLatch.load(), 2);
    EXPECT_EQ(run.completion.present, 1);
    EXPECT_EQ(run.completion.phase, c.phase);
    EXPECT_EQ(run.completion.outcome, c.outcome);
    EXPECT_EQ(run.completion.cause, c.cause);
    EXPECT_EQ(run.completion.causePresent, 1);
    EXPECT_EQ(run.completion.sessionClass, c.session);
    EXPECT_EQ(run.completionCompanion, 0u);
    EXPECT_EQ(run.worker.abortReason.load(), c.reasonAfter);
    EXPECT_EQ(run.worker.titleState.load(), 3);
    EXPECT_EQ(run.worker.ended, 1);
    // One post comes before the lease is released and one after it; starting the Run posts none.
    EXPECT_EQ(wake.posts.load(), 2);
    EXPECT_EQ(task->leaseCounter, 0u);
    EXPECT_EQ(sessionState(*task->session.slot), 0);
    // onRunWorkerDone does not clear the active operation, unlike the refusal path in
    // startLeasedRun, so the test clears it before the next round prepares a Run on the same task.
    task->activeOperationKind = 0;
  }
}

// The outcome already belongs to another writer: the drop still withdraws the input, settles
// the title and releases the lease, and leaves the outcome as it was.
TEST_F(ExecutorRoad, ADroppedRunWhoseOutcomeAnotherWriterOwnsKeepsThatOutcome) {
  holdQueue(4);
  TaskSlot* task = createTask();
  ASSERT_NE(task, nullptr);
  RunRequest request = prepareText(*task, "queued");
  ASSERT_EQ(request.error, 0);
  RunSlot& run = task->runs[request.runIndex];
  run.worker.titleState.store(1);
  ASSERT_TRUE(startLeasedRun(runtime_, request).has_value());
  // Takes the latch while the Run is still queued. The drop would otherwise write phase 7, outcome
  // 3 and cause 3, so the values checked below can only come from this call.
  ASSERT_TRUE(publishRunOutcome(run, {8, 4, 9, true, 1}, {}, {}));
  ASSERT_TRUE(cancelQueuedWorkItem(queue_, reinterpret_cast<std::uint64_t>(&run)));
  EXPECT_EQ(run.completion.phase, 8);
  EXPECT_EQ(run.completion.outcome, 4);
  EXPECT_EQ(run.completion.cause, 9);
  EXPECT_EQ(run.completion.sessionClass, 1);
  EXPECT_EQ(run.worker.titleState.load(), 3);
  EXPECT_EQ(task->leaseCounter, 0u);
  EXPECT_EQ(sessionState(*task->session.slot), 0);
  task->activeOperationKind = 0;
}

// A full queue refuses the Run: it ends at once, interrupted by queue_capacity_failure, with its
// input withdrawn, its lease released and its times written, and the refusal goes back.
TEST_F(ExecutorRoad, AFullQueueRefusesTheRunWhichEndsInterruptedAtOnce) {
  holdQueue(1);
  // Fills the only waiting place under key 2, so the next item is refused.
  ASSERT_TRUE(enqueueWorkItem(queue_, {2, nullptr, [](void*) {}, [](void*) {}}).has_value());
  TaskSlot* task = createTask();
  ASSERT_NE(task, nullptr);
  // Read before prepareText, whose lease adds its references to the counter; the refusal must
  // bring it back to this value.
  const std::uint64_t leasesBefore = task->leaseCounter;
  RunRequest request = prepareText(*task, "no room");
  ASSERT_EQ(request.error, 0);
  RunSlot& run = task->runs[request.runIndex];
  run.worker.titleState.store(1);
  auto started = startLeasedRun(runtime_, request);
  ASSERT_FALSE(started.has_value());
  EXPECT_EQ(started.error(), Error::QueueFull);
  EXPECT_FALSE(request.valid);
  EXPECT_EQ(run.completionLatch.load(), 2);
  EXPECT_EQ(run.completion.phase, 7);
  EXPECT_EQ(run.completion.outcome, 3);
  EXPECT_EQ(run.completion.cause, 5);
  EXPECT_EQ(run.completion.sessionClass, 0);
  EXPECT_EQ(run.completionCompanion, 0u);
  EXPECT_EQ(run.worker.completionState, 2);
  EXPECT_EQ(run.worker.ended, 1);
  EXPECT_EQ(run.worker.finished, 1);
  EXPECT_EQ(run.elapsedMs.present, 1);
  EXPECT_EQ(run.finishedAtUnixMs.present, 1);
  EXPECT_EQ(run.worker.titleState.load(), 3);
  // The refusal writes its cause of 5 directly and sets no abort reason, whereas a drop would have
  // left 4 here.
  EXPECT_EQ(run.worker.abortReason.load(), 0);
  EXPECT_EQ(task->leaseCounter, leasesBefore);
  EXPECT_EQ(task->activeOperationId, 0u);
  EXPECT_EQ(task->activeOperationKind, 0);
  EXPECT_EQ(sessionState(*task->session.slot), 0);
  // Takes the filler out again, which also shows that it was still waiting and the queue was full.
  ASSERT_TRUE(cancelQueuedWorkItem(queue_, 2));
}

// The title request's binding goes with the lease on both roads that end a Run unrun: every
// buffer is freed, the credential's zeroed first.
TEST_F(ExecutorRoad, ALeaseEndedUnrunFreesItsTitleBindingWithTheCredentialWiped) {
  struct Watching {
    std::string key;
    int live = 0, freedInClear = 0;
    // The allocator's context is this object, so it must stay in place and outlive the lease's
    // buffers. Both runs release the lease within the round.
    StateAllocator allocator{this, &allocateFn, nullptr, &freeFn};
    static void* allocateFn(void* self, std::size_t size, std::size_t alignment) {
      ++static_cast<Watching*>(self)->live;
      return systemStateAllocator().allocate(size, alignment);
    }
    static void freeFn(void* self, void* block, std::size_t size, std::size_t alignment) {
      auto* me = static_cast<Watching*>(self);
      --me->live;
      // Looks for the key anywhere in the block before the memory goes back, so a credential freed
      // without being wiped is counted.
      if (size >= me->key.size() && memmem(block, size, me->key.data(), me->key.size()) != nullptr) ++me->freedInClear;
      systemStateAllocator().free(block, size, alignment);
    }
  };
  holdQueue(1);
  TaskSlot* task = createTask();
  ASSERT_NE(task, nullptr);
  for (const bool refused : {false, true}) {
    SCOPED_TRACE(refused ? "refused" : "dropped");
    Watching watching;
    watching.key = std::string(kKey);
    RunRequest request = prepareText(*task, "titled");
    ASSERT_EQ(request.error, 0);
    RunSlot& run = task->runs[request.runIndex];
    WorkerLease& lease = *request.lease;
    // copyTitleModelBinding overwrites the binding, so one the lease already owns is freed first.
    if (lease.ownsTitleModelBinding) freeTitleModelBinding(lease.titleModelBinding);
    ASSERT_TRUE(copyTitleModelBinding(lease.titleModelBinding, watching.allocator, kModel, endpoint_, kKey, 0));
    lease.ownsTitleModelBinding = true;
    // One buffer each for the model id, the endpoint and the credential; all three must be gone
    // after the round.
    ASSERT_EQ(watching.live, 3);
    if (refused) {
      ASSERT_TRUE(enqueueWorkItem(queue_, {2, nullptr, [](void*) {}, [](void*) {}}).has_value());
      ASSERT_FALSE(startLeasedRun(runtime_, request).has_value());
      ASSERT_TRUE(cancelQueuedWorkItem(queue_, 2));
    } else {
      ASSERT_TRUE(startLeasedRun(runtime_, request).has_value());
      ASSERT_TRUE(cancelQueuedWorkItem(queue_, reinterpret_cast<std::uint64_t>(&run)));
    }
    EXPECT_EQ(watching.live, 0);
    EXPECT_EQ(watching.freedInClear, 0);
    EXPECT_EQ(task->leaseCounter, 0u);
    task->activeOperationKind = 0;
  }
}

// A title already being generated, settled or released is left as it is by both roads that end
// a Run unrun: only a wanted title is given up.
TEST_F(ExecutorRoad, ARunEndedUnrunTouchesOnlyAWantedTitle) {
  holdQueue(1);
  TaskSlot* task = createTask();
  ASSERT_NE(task, nullptr);
  for (const bool refused : {false, true}) {
    // The exchange in both paths expects 1, so each of these values must come through unchanged.
    for (const std::uint8_t title : {std::uint8_t{2}, std::uint8_t{3}, std::uint8_t{4}}) {
      SCOPED_TRACE(std::string(refused ? "refused, title " : "dropped, title ") + std::to_string(title));
      RunRequest request = prepareText(*task, "titled");
      ASSERT_EQ(request.error, 0);
      RunSlot& run = task->runs[request.runIndex];
      run.worker.titleState.store(title);
      if (refused) {
        ASSERT_TRUE(enqueueWorkItem(queue_, {2, nullptr, [](void*) {}, [](void*) {}}).has_value());
        ASSERT_FALSE(startLeasedRun(runtime_, request).has_value());
        // Frees the single waiting place, so that the next refused round can fill it again.
        ASSERT_TRUE(cancelQueuedWorkItem(queue_, 2));
      } else {
        ASSERT_TRUE(startLeasedRun(runtime_, request).has_value());
        ASSERT_TRUE(cancelQueuedWorkItem(queue_, reinterpret_cast<std::uint64_t>(&run)));
      }
      EXPECT_EQ(run.completionLatch.load(), 2);
      EXPECT_EQ(run.worker.titleState.load(), title);
      task->activeOperationKind = 0;
    }
  }
}

// The wake after the release is what tells the UI thread the lease is gone: without it the
// process stops.
TEST_F(ExecutorRoad, ADroppedRunWhoseSecondWakeFailsStopsTheProcess) {
  // The queue is created inside the death statement, so it exists only in the child process. Both
  // wakes report failure there; the first result is ignored and the second stops the process.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        holdQueue(4);
        TaskSlot* task = createTask();
        RunRequest request = prepareText(*task, "queued");
        CountedWake wake;
        wake.answer = false;
        request.lease->wake.context = &wake;
        request.lease->wake.wake = &CountedWake::post;
        RunSlot& run = task->runs[request.runIndex];
        if (startLeasedRun(runtime_, request).has_value()) {
          (void)cancelQueuedWorkItem(queue_, reinterpret_cast<std::uint64_t>(&run));
        }
      },
      "required Run cleanup wake failed");
}

}  // namespace
}  // namespace app::road_test
