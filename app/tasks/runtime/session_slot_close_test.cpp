// Closing and releasing a Task Session slot over the real engine, with the scripted table where
// the engine has to answer what it would not: two closers of one slot, a close that meets a
// prepared Run or a late poisoning, the refusals of a release, and the stops of an attachment
// that cannot be released.
#include <atomic>
#include <memory>
#include <thread>

#include <gtest/gtest.h>

#include "app/tasks/runtime/road_fixture_test.h"
#include "app/tasks/runtime/session_release.h"
#include "app/tasks/runtime/session_slot.h"

namespace app::road_test {
namespace {

class SlotClose : public RoadFixture {
 protected:
  void SetUp() override { open(&scripted_); }

  static std::uint32_t slotWaiters(const TaskSessionSlot& slot) { return slot.condition.counts.load() & 0xFFFFu; }
  static std::uint8_t stateOf(TaskSessionSlot& slot) {
    lockTaskSessionSlot(slot);
    const std::uint8_t s = slot.state;
    unlockTaskSessionSlot(slot);
    return s;
  }
  // Takes a closed slot out of the host, as the task's removal would.
  void releaseClosed(TaskSlot& task) {
    TaskSessionAttachment attachment = task.session;
    EXPECT_EQ(releaseClosedSessionSlot(attachment), 0);
    task.session = TaskSessionAttachment{};
  }

  testing_support::ScriptedAbi scripted_;
};

// The second of two closers waits for the first one's destroy: it takes a success as its own,
// and tries a failed destroy again itself.
TEST_F(SlotClose, ASecondCloserWaitsForTheFirstDestroyAndRetriesAFailedOne) {
  static std::atomic<int> calls{0};
  static std::atomic<bool> firstFails{false};
  static TaskSessionSlot* watched = nullptr;
  scripted_.destroySessionStatus = []() -> AbiStatus {
    if (calls.fetch_add(1) == 0) {
      // The first destroy is held until the second closer waits for it.
      while (slotWaiters(*watched) == 0) std::this_thread::yield();
      return firstFails.load() ? 3 : 0;
    }
    return 0;
  };
  for (const bool fails : {true, false}) {
    SCOPED_TRACE(fails ? "the first destroy fails" : "the first destroy succeeds");
    TaskSlot* task = createTask();
    ASSERT_NE(task, nullptr);
    TaskSessionSlot& slot = *task->session.slot;
    calls.store(0);
    firstFails.store(fails);
    watched = &slot;
    std::uint16_t first = 99, second = 99;
    std::thread a([&] { first = closeSessionSlot(slot, 2); });
    while (calls.load() == 0) std::this_thread::yield();
    std::thread b([&] { second = closeSessionSlot(slot, 2); });
    a.join();
    b.join();
    EXPECT_EQ(first, fails ? errorNumber(Error::SessionDestroyFailed) : 0);
    EXPECT_EQ(second, 0);
    EXPECT_EQ(calls.load(), fails ? 2 : 1);
    EXPECT_EQ(stateOf(slot), 9);
    EXPECT_EQ(slot.sessionHandle, nullptr);
    EXPECT_FALSE(slot.poisoned);
    releaseClosed(*task);
  }
  watched = nullptr;
}

// A Run prepared and still queued is ended by the close at once, without asking the engine to
// abort it; the close then waits for the queued Run's lease before it destroys the session.
TEST_F(SlotClose, APreparedRunEndsWithTheCloseAndNoAbortIsSent) {
  HeldQueue queue;
  ASSERT_TRUE(queue.start(io_));
  runtime_.executor = queue.get();
  TaskSlot* task = createTask();
  ASSERT_NE(task, nullptr);
  TaskSessionSlot& slot = *task->session.slot;
  RunRequest request = prepareText(*task, "queued");
  ASSERT_EQ(request.error, 0);
  ASSERT_TRUE(startLeasedRun(runtime_, request).has_value());
  std::atomic<int> closed{-1};
  std::thread closer([&] { closed.store(closeSessionSlot(slot, 2)); });
  for (;;) {
    lockTaskSessionSlot(slot);
    const bool ended = slot.state == 8 && slot.runDone && !slot.prepared.present && slot.references == 1;
    const bool gone = slot.state == 9;
    unlockTaskSessionSlot(slot);
    if ((ended && slotWaiters(slot) != 0) || gone) break;
    std::this_thread::yield();
  }
  EXPECT_EQ(scripted_.destroySessionCalls.load(), 0) << "destroyed under the lease's reference";
  EXPECT_EQ(slot.diagnostic, nullptr);
  queue.release();
  closer.join();
  queue.close();
  runtime_.executor = executor_;
  EXPECT_EQ(closed.load(), 0);
  EXPECT_EQ(scripted_.abortRunCalls.load(), 0);
  EXPECT_EQ(scripted_.startRunCalls.load(), 0);
  EXPECT_EQ(scripted_.destroySessionCalls.load(), 1);
  EXPECT_EQ(stateOf(slot), 9);
  EXPECT_EQ(slot.references, 0u);
}

// A close asks the engine to abort a Run only when nobody has yet: with another abort still in
// flight, or one the engine has already answered, it sends none of its own and waits for the Run
// to end.
TEST_F(SlotClose, ARunWhoseAbortIsInFlightOrAnsweredIsNotAbortedAgainByTheClose) {
  static std::atomic<bool> runHeld{true};
  scripted_.startRun = [](Session*, std::uint64_t, const RunInputV1*, const RunOptionsV1*, RunResultV1* result,
                          AbiBuffer*) -> AbiStatus {
    while (runHeld.load()) std::this_thread::yield();
    *result = RunResultV1{};
    return 1;
  };
  for (const bool answered : {false, true}) {
    SCOPED_TRACE(answered ? "the abort was answered" : "an abort is in flight");
    runHeld.store(true);
    scripted_.abortRunCalls.store(0);
    TaskSlot* task = createTask();
    ASSERT_NE(task, nullptr);
    TaskSessionSlot& slot = *task->session.slot;
    RunRequest request = prepareText(*task, "held in the engine");
    ASSERT_EQ(request.error, 0);
    ASSERT_TRUE(startLeasedRun(runtime_, request).has_value());
    RunSlot& run = task->runs[request.runIndex];
    for (;;) {
      lockTaskSessionSlot(slot);
      const bool inEngine = slot.engineCallActive;
      unlockTaskSessionSlot(slot);
      if (inEngine) break;
      std::this_thread::yield();
    }
    lockTaskSessionSlot(slot);
    const std::uint64_t runId = slot.currentRunId;
    // A stop that has counted its abort and not yet reached the engine.
    if (!answered) ++slot.abortsInFlight;
    unlockTaskSessionSlot(slot);
    if (answered) {
      EXPECT_EQ(setRunControlState(run, 1), 1);
      lockTaskSessionSlot(slot);
      EXPECT_TRUE(slot.runAbortAnswered);
      unlockTaskSessionSlot(slot);
    }
    const int before = scripted_.abortRunCalls.load();
    std::atomic<int> closed{-1};
    std::thread closer([&] { closed.store(closeSessionSlot(slot, 2)); });
    // The close has decided, and waits for the Run to end.
    while (stateOf(slot) != 8 || slotWaiters(slot) == 0) std::this_thread::yield();
    EXPECT_EQ(scripted_.abortRunCalls.load(), before) << "the close sent an abort of its own";
    // The stop's abort reaches the engine and is counted out (unless the close took its place).
    if (!answered && scripted_.abortRunCalls.load() == before) requestRunAbort(slot, runId, {0, 0});
    runHeld.store(false);
    closer.join();
    EXPECT_EQ(closed.load(), 0);
    EXPECT_EQ(scripted_.abortRunCalls.load(), 1);
    EXPECT_EQ(stateOf(slot), 9);
    ASSERT_TRUE(waitSettled(*task, run));
    releaseClosed(*task);
  }
}

// An engine answer that poisons or retires the session while it is being closed leaves the slot
// closing: a retain is still refused and a second closer waits for the first one's destroy
// instead of destroying the session a second time.
TEST_F(SlotClose, APoisoningMetDuringACloseLeavesTheSlotClosing) {
  TaskSlot* task = createTask();
  ASSERT_NE(task, nullptr);
  TaskSessionSlot& slot = *task->session.slot;
  struct Case {
    std::uint8_t before;
    std::uint8_t after;
  };
  for (const Case c : {Case{0, 7}, Case{6, 7}, Case{8, 8}, Case{9, 9}}) {
    SCOPED_TRACE(int(c.before));
    lockTaskSessionSlot(slot);
    slot.state = c.before;
    slot.poisoned = false;
    poisonSessionSlot(slot);
    EXPECT_EQ(slot.state, c.after);
    EXPECT_TRUE(slot.poisoned);
    slot.state = c.before;
    unlockTaskSessionSlot(slot);
    retireTaskSession(slot);
    EXPECT_EQ(stateOf(slot), c.after);
    EXPECT_TRUE(slot.replaceSession);
  }
  lockTaskSessionSlot(slot);
  slot.state = 0;
  slot.poisoned = false;
  slot.replaceSession = false;
  unlockTaskSessionSlot(slot);

  static std::atomic<int> calls{0};
  static std::atomic<bool> release{false};
  calls.store(0);
  scripted_.destroySessionStatus = []() -> AbiStatus {
    if (calls.fetch_add(1) != 0) return 3;  // a second destroy of the one session
    while (!release.load()) std::this_thread::yield();
    return 0;
  };
  std::uint16_t first = 99;
  std::atomic<int> second{-1};
  std::thread a([&] { first = closeSessionSlot(slot, 2); });
  while (calls.load() == 0) std::this_thread::yield();
  lockTaskSessionSlot(slot);
  poisonSessionSlot(slot);  // a late answer of an engine call made before the close
  unlockTaskSessionSlot(slot);
  const auto retained = retainTaskSessionSlot(task->session);
  EXPECT_FALSE(retained.has_value()) << "a closing slot was retained";
  if (retained) releaseTaskSessionSlot(**retained);
  std::thread b([&] { second.store(closeSessionSlot(slot, 2)); });
  while (slotWaiters(slot) == 0 && second.load() < 0) std::this_thread::yield();
  release.store(true);
  a.join();
  b.join();
  EXPECT_EQ(first, 0);
  EXPECT_EQ(second.load(), 0);
  EXPECT_EQ(calls.load(), 1) << "the session was destroyed twice";
  EXPECT_EQ(stateOf(slot), 9);
  releaseClosed(*task);
}

// The abort of a compaction its job runs in the engine: an answer that leaves the session in
// doubt poisons it at once, while the job, which still reads the broken mark, ends the
// compaction; "too late" does neither.
TEST_F(SlotClose, ACompactionAbortAnsweredOutsideItsWordsPoisonsWhileTheCompactionRuns) {
  static std::atomic<AbiStatus> answer{0};
  scripted_.settings.abortCompact = [](Session*, std::uint64_t, AbiBuffer*) -> AbiStatus { return answer.load(); };
  TaskSlot* task = createTask();
  ASSERT_NE(task, nullptr);
  TaskSessionSlot& slot = *task->session.slot;
  struct Case {
    AbiStatus status;
    bool poisons;
  };
  for (const Case c : {Case{5, false}, Case{17, false}, Case{19, true}, Case{26, true}}) {
    SCOPED_TRACE(c.status);
    lockTaskSessionSlot(slot);
    slot.compactionId = 4;
    slot.compactionDone = false;
    slot.compactionFinishOwned = true;
    slot.engineCallActive = true;
    slot.state = 5;
    slot.compactAbortAnswered = false;
    slot.compactContractBroken = false;
    slot.poisoned = false;
    slot.abortsInFlight = 1;
    unlockTaskSessionSlot(slot);
    answer.store(c.status);
    abortSlotCompaction(slot, 4);
    lockTaskSessionSlot(slot);
    EXPECT_TRUE(slot.compactAbortAnswered);
    EXPECT_EQ(slot.poisoned, c.poisons);
    EXPECT_EQ(slot.compactContractBroken, c.poisons);
    EXPECT_EQ(slot.state, 5) << "the job ends the compaction";
    EXPECT_EQ(slot.abortsInFlight, 0u);
    unlockTaskSessionSlot(slot);
  }
  lockTaskSessionSlot(slot);
  slot.compactionId = 0;
  slot.compactionDone = true;
  slot.compactionFinishOwned = false;
  slot.engineCallActive = false;
  slot.state = 0;
  slot.compactContractBroken = false;
  slot.poisoned = false;
  unlockTaskSessionSlot(slot);
}

// A stop request holds the slot's callback gate, not a reference of the slot: the close waits for
// it to let go before it destroys the session, and once the close has begun no new hold is taken.
TEST_F(SlotClose, ACloseWaitsForEveryGateHoldAndRefusesNewOnes) {
  TaskSlot* task = createTask();
  ASSERT_NE(task, nullptr);
  TaskSessionSlot& slot = *task->session.slot;
  RunSlot run;
  run.worker.controlSlot = &slot;
  auto hold = std::make_unique<RunControlGateHold>(run);
  ASSERT_TRUE(hold->held());
  std::atomic<int> closed{-1};
  std::thread closer([&] { closed.store(closeSessionSlot(slot, 2)); });
  // The closer sleeps on the gate, or goes on to destroy the session under the hold.
  while ((slot.gate->condition.counts.load() & 0xFFFFu) == 0 && scripted_.destroySessionCalls.load() == 0) {
    std::this_thread::yield();
  }
  EXPECT_EQ(scripted_.destroySessionCalls.load(), 0) << "destroyed under a gate hold";
  {
    const RunControlGateHold late(run);
    EXPECT_FALSE(late.held()) << "a hold was taken on a closing gate";
  }
  hold.reset();
  closer.join();
  EXPECT_EQ(closed.load(), 0);
  EXPECT_EQ(scripted_.destroySessionCalls.load(), 1);
  EXPECT_EQ(stateOf(slot), 9);
  releaseClosed(*task);
}

// A release finds the host shutting down (the host frees the slot itself) or a slot the host
// does not hold; neither changes the host's table.
TEST_F(SlotClose, AReleaseIsRefusedWhileTheHostShutsDownAndForASlotItDoesNotHold) {
  TaskSlot* task = createTask();
  ASSERT_NE(task, nullptr);
  TaskSessionSlot& slot = *task->session.slot;
  const std::uint64_t index = slot.slotIndex;
  ASSERT_EQ(closeSessionSlot(slot, 2), 0);
  TaskSessionAttachment attachment = task->session;
  attachment.kind = 1;
  host_->closing.store(1);
  EXPECT_EQ(releaseClosedSessionSlot(attachment), errorNumber(Error::RuntimeShuttingDown));
  host_->closing.store(0);
  TaskSessionSlot stranger;
  TaskSessionAttachment unknown = attachment;
  unknown.slot = &stranger;
  EXPECT_EQ(releaseClosedSessionSlot(unknown), errorNumber(Error::UnknownSession));
  EXPECT_EQ(host_->slots[index], &slot);
  EXPECT_EQ(attachment.kind, 1);
  EXPECT_EQ(releaseClosedSessionSlot(attachment), 0);
  EXPECT_EQ(attachment.kind, 2);
  EXPECT_EQ(attachment.slot, nullptr);
  EXPECT_EQ(attachment.host, nullptr);
  EXPECT_EQ(host_->slots[index], nullptr);
  task->session = TaskSessionAttachment{};
}

// An attachment whose slot can be neither closed nor released stops the process, each way with
// its own text; a host that shuts down is not such a failure, since it frees its slots itself.
TEST_F(SlotClose, AnAttachmentThatCannotBeReleasedStopsTheProcessWithItsText) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  TaskSlot* task = createTask();
  ASSERT_NE(task, nullptr);
  TaskSessionSlot& slot = *task->session.slot;
  EXPECT_DEATH(
      {
        scripted_.destroySessionStatus = []() -> AbiStatus { return 3; };
        TaskSessionAttachment attachment = task->session;
        releaseTaskSessionAttachment(attachment);
      },
      ": Task Session close failed during attachment release");
  EXPECT_DEATH(
      {
        TaskSessionAttachment attachment = task->session;
        host_->slots[slot.slotIndex] = nullptr;
        releaseTaskSessionAttachment(attachment);
      },
      ": Task Session slot release failed during attachment release");
  EXPECT_DEATH(
      {
        TaskSessionAttachment attachment = task->session;
        attachment.kind = 1;
        releaseTaskSessionAttachment(attachment);
      },
      ": closed Task Session slot release failed during attachment release");

  host_->closing.store(1);
  TaskSessionAttachment attachment = task->session;
  releaseTaskSessionAttachment(attachment);
  host_->closing.store(0);
  EXPECT_EQ(stateOf(slot), 9);
  EXPECT_EQ(attachment.kind, 1);
  EXPECT_EQ(host_->slots[slot.slotIndex], &slot);
  EXPECT_EQ(releaseClosedSessionSlot(attachment), 0);
  task->session = TaskSessionAttachment{};
}

}  // namespace
}  // namespace app::road_test
