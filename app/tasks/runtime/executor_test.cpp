#include "app/tasks/runtime/executor.h"

#include <memory>

#include <gtest/gtest.h>

#include "app/tasks/runtime/session_callbacks.h"
#include "app/tasks/runtime/session_slot.h"

namespace app {
namespace {

// A slot with just enough host for its lock.
struct BareSlot {
  std::unique_ptr<SessionHost> host = std::make_unique<SessionHost>();
  std::unique_ptr<TaskSessionSlot> slot = std::make_unique<TaskSessionSlot>();
  BareSlot() {
    host->io = posixStoreIo();
    host->allocator = systemStateAllocator();
    slot->host = host.get();
  }
};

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
  EXPECT_TRUE(publishRunOutcome(run, {8, 4, 9, true, 1}, "secret-key failed badly", "secret-key"));
  EXPECT_EQ(run.completionLatch.load(), 2);
  EXPECT_EQ(run.completion.phase, 8);
  EXPECT_EQ(run.completion.sessionClass, 1);
  EXPECT_EQ(run.completion.reportFlagA, 1);  // cut to the buffer
  EXPECT_EQ(run.completion.reportFlagB, 1);  // the secret masked
  EXPECT_EQ(std::string_view(diagnostic, run.completionCompanion), "*** fail");
  EXPECT_FALSE(publishRunOutcome(run, {4, 0, 0, false, 0}, {}, {}));
  EXPECT_EQ(run.completion.phase, 8);
}

TEST(Executor, RunTimesAreValidOnlyWithinTheirRange) {
  struct Clock {
    static ClockReading mono(void* c) noexcept { return {*static_cast<std::uint64_t*>(c), true}; }
    static ClockReading zeroWall(void*) noexcept { return {0, true}; }
    static ClockReading hugeWall(void*) noexcept { return {8'640'000'000'000'001, true}; }
    static ClockReading goodWall(void*) noexcept { return {1'700'000'000'000, true}; }
  };
  std::uint64_t now = 150;
  for (auto wall : {&Clock::zeroWall, &Clock::hugeWall, &Clock::goodWall}) {
    RunSlot run;
    run.worker.startedMonotonicMs = OptionalU64{100, 1};
    settleRunTimes(run, RunClocks{&now, &Clock::mono, wall});
    EXPECT_EQ(run.elapsedMs.value, 50u);
    EXPECT_EQ(run.elapsedMs.present, 1);
    EXPECT_EQ(run.finishedAtUnixMs.present, wall == &Clock::goodWall ? 1 : 0);
    EXPECT_EQ(run.worker.finished, 1);
  }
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
  EXPECT_EQ(copyPendingHostRequest(slot, systemStateAllocator()).error, errorNumber(Error::NoPendingUiRequest));
  char document[] = "{\"type\":\"permission\"}";
  slot.requestDocument = document;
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
  EXPECT_NE(copy.document, document);
  freePendingHostRequestCopy(copy);
  slot.requestDocument = nullptr;
}

}  // namespace
}  // namespace app
