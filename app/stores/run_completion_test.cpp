#include "app/stores/run_completion.h"

#include <atomic>
#include <chrono>
#include <limits>
#include <memory>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace app {
namespace {

// The record publisher `who` writes for run `i`: every byte says who wrote it, so a reader that
// saw bytes of two publishers, or of none, would notice.
RunCompletion patternOf(std::uint8_t who, std::size_t i) {
  RunCompletion c;
  c.present = 1;
  c.phase = static_cast<std::uint8_t>(4 + (i + who) % 5);
  c.outcome = static_cast<std::uint8_t>((i + who) % 6);
  c.cause = static_cast<std::uint8_t>((i * 3 + who) % 19);
  c.causePresent = 1;
  c.bindingOutcome = static_cast<std::uint8_t>((i + who) % 3);
  c.reportFlagA = who & 1;
  c.reportFlagB = 1;
  return c;
}

std::uint64_t companionOf(std::uint8_t who, std::size_t i) { return (std::uint64_t{who} << 32) | (i + 1); }

TEST(RunCompletionHandOff, ThirtyTwoWorkersPublishAndTheUiThreadNeverSeesAHalfRecord) {
  constexpr std::size_t kRuns = 32;
  auto runs = std::make_unique<RunSlot[]>(kRuns);
  std::atomic<int> winners{0};
  std::atomic<bool> go{false};
  std::vector<std::thread> workers;
  // Two publishers per Run race for its latch; exactly one may write.
  for (std::size_t i = 0; i < kRuns; ++i)
    for (std::uint8_t who = 1; who <= 2; ++who)
      workers.emplace_back([&, i, who] {
        while (!go.load(std::memory_order_acquire)) std::this_thread::yield();
        if (publishRunCompletion(runs[i], companionOf(who, i), patternOf(who, i))) winners.fetch_add(1);
      });
  go.store(true, std::memory_order_release);

  std::size_t absorbed = 0;
  while (absorbed < kRuns) {
    for (std::size_t i = 0; i < kRuns; ++i) {
      RunSlot& run = runs[i];
      if (run.completionAbsorbed) continue;
      // The wake step: wait out a latch of 1, take 2, then mark seen and absorbed.
      if (waitOutCompletionLatch(run) != 2) continue;
      run.completionSeen = 1;
      run.completionSeen = 0;
      run.completionAbsorbed = 1;
      ++absorbed;
      const RunCompletionPeek peek = peekRunCompletion(run);
      ASSERT_EQ(peek.valid, 1);
      const std::uint8_t who = static_cast<std::uint8_t>(run.completionCompanion >> 32);
      ASSERT_TRUE(who == 1 || who == 2);
      ASSERT_EQ(run.completionCompanion, companionOf(who, i));
      const RunCompletion want = patternOf(who, i);
      EXPECT_EQ(peek.phase, want.phase);
      EXPECT_EQ(peek.outcome, want.outcome);
      EXPECT_EQ(peek.cause, want.cause);
      EXPECT_EQ(peek.causePresent, 1);
      EXPECT_EQ(peek.bindingOutcome, want.bindingOutcome);
      EXPECT_EQ(peek.completionFlag, 1);
      const RunStatusView view = readRunCompletion(run);
      EXPECT_EQ(view.published, 1);
      EXPECT_EQ(view.phase, want.phase);
      EXPECT_EQ(view.outcome, want.outcome);
      EXPECT_EQ(view.activityPresent, 0);
    }
  }
  for (auto& w : workers) w.join();
  EXPECT_EQ(winners.load(), static_cast<int>(kRuns));
  // A late publisher gives up and changes nothing.
  const RunCompletion before = runs[0].completion;
  EXPECT_FALSE(publishRunCompletion(runs[0], 99, patternOf(3, 0)));
  EXPECT_EQ(runs[0].completion.phase, before.phase);
  EXPECT_NE(runs[0].completionCompanion, 99u);
}

TEST(RunCompletionHandOff, TheCompletionFlagComesFromTheCompanionThenFlagAThenFlagB) {
  struct Case { std::uint64_t companion; std::uint8_t a, b, want; };
  const Case cases[] = {{0, 0, 0, 0}, {0, 0, 1, 1}, {0, 1, 0, 1}, {5, 0, 0, 1}};
  for (const Case& c : cases) {
    RunSlot run;
    RunCompletion done;
    done.phase = 4;
    done.reportFlagA = c.a;
    done.reportFlagB = c.b;
    ASSERT_TRUE(publishRunCompletion(run, c.companion, done));
    run.completionAbsorbed = 1;
    EXPECT_EQ(peekRunCompletion(run).completionFlag, c.want);
    EXPECT_EQ(readRunCompletion(run).completionFlag, c.want);
  }
}

TEST(RunCompletionHandOff, AForcedCompletionReadsAsFailedWhateverWasPublished) {
  struct Case { std::uint8_t value, outcome, cause; };
  for (const Case& c : {Case{1, 5, 18}, Case{0, 4, 4}}) {
    RunSlot run;
    RunCompletion done;
    done.phase = 4;
    done.outcome = 0;
    ASSERT_TRUE(publishRunCompletion(run, 0, done));
    run.completionAbsorbed = 1;
    run.forcedCompletion = {c.value, 1};
    const RunCompletionPeek peek = peekRunCompletion(run);
    EXPECT_EQ(peek.valid, 1);
    EXPECT_EQ(peek.phase, 8);
    EXPECT_EQ(peek.outcome, c.outcome);
    EXPECT_EQ(peek.cause, c.cause);
    EXPECT_EQ(peek.causePresent, 1);
    const RunStatusView view = readRunCompletion(run);
    EXPECT_EQ(view.phase, 8);
    EXPECT_EQ(view.completionPhase, 8);
    EXPECT_EQ(view.outcome, c.outcome);
    EXPECT_EQ(view.cause, c.cause);
  }
}

TEST(RunCompletionHandOff, UnabsorbedRunsReadByTheirLatchAndLivePhase) {
  RunSlot run;
  run.activity.kindWord = 5;
  run.activity.data[0] = 3;
  struct Case { std::uint8_t phase, wantKind; std::uint64_t wantData0; };
  for (const Case& c : {Case{0, 0, 0}, Case{1, 5, 3}, Case{2, 7, 0}, Case{3, 10, 0}}) {
    run.phase = c.phase;
    const RunStatusView view = readRunCompletion(run);
    EXPECT_EQ(view.phase, c.phase);
    EXPECT_EQ(view.activityPresent, 1);
    EXPECT_EQ(view.activity.kindWord & 0xF, c.wantKind);
    EXPECT_EQ(view.activity.data[0], c.wantData0);
    EXPECT_EQ(view.published, 0);
    EXPECT_EQ(peekRunCompletion(run).valid, 0);
  }
  RunCompletion done;
  done.phase = 4;
  ASSERT_TRUE(publishRunCompletion(run, 0, done));
  // Published but not absorbed: still running, finalizing; outcome not yet visible.
  const RunStatusView view = readRunCompletion(run);
  EXPECT_EQ(view.phase, 1);
  EXPECT_EQ(view.activity.kindWord, 9u);
  EXPECT_EQ(view.activity.data[0], 0u);
  EXPECT_EQ(view.published, 0);
  EXPECT_EQ(peekRunCompletion(run).valid, 0);
}

class AbsorbTest : public ::testing::Test {
 protected:
  void SetUp() override {
    run.present = 1;
    run.id = 7;
    task.present = 1;
    task.runs = {&run, 1};
    task.activeOperationId = 7;
    task.activeOperationKind = 1;
    task.runSettling = 1;
    task.bindingState = 1;
    task.bindingEpoch = 41;
    task.bindingEpochSpare = 9;
    task.bindingChange.present = 1;
    task.pendingBinding = {3, 555, 12, 2};
  }
  void publish(std::uint8_t bindingOutcome) {
    RunCompletion done;
    done.phase = 4;
    done.bindingOutcome = bindingOutcome;
    ASSERT_TRUE(publishRunCompletion(run, 0, done));
    run.completionAbsorbed = 1;
  }
  RunSlot run;
  TaskSlot task;
};

TEST_F(AbsorbTest, AnAdoptedBindingBecomesBoundAndRaisesTheEpoch) {
  publish(2);
  EXPECT_TRUE(absorbRunCompletion(task));
  EXPECT_EQ(task.bindingState, 2);
  EXPECT_EQ(task.boundBinding.sessionKey, 555u);
  EXPECT_EQ(task.boundBinding.executionGeneration, 12u);
  EXPECT_EQ(task.boundSessionKey, 555u);
  EXPECT_EQ(task.pendingBinding.tag, 4);
  EXPECT_EQ(task.pendingBinding.sessionKey, 0u);
  EXPECT_EQ(task.bindingEpoch, 42u);
  EXPECT_EQ(task.bindingEpochSaturated, 0);
  EXPECT_EQ(task.bindingEpochSpare, 0);
  EXPECT_EQ(task.bindingChange.present, 0);
  EXPECT_EQ(task.activeOperationId, 0u);
  EXPECT_EQ(task.activeOperationKind, 0);
  EXPECT_EQ(task.runSettling, 0);
  EXPECT_EQ(run.completionFolded, 1);
  EXPECT_FALSE(absorbRunCompletion(task));  // nothing active any more
}

TEST_F(AbsorbTest, AnEpochAtItsMaximumSetsTheSaturationFlag) {
  task.bindingEpoch = std::numeric_limits<std::uint64_t>::max();
  publish(2);
  EXPECT_TRUE(absorbRunCompletion(task));
  EXPECT_EQ(task.bindingEpoch, std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(task.bindingEpochSaturated, 1);
}

TEST_F(AbsorbTest, ARefusedBindingSetsTheRefusedFlagAndNothingToAdoptClearsIt) {
  publish(1);
  EXPECT_TRUE(absorbRunCompletion(task));
  EXPECT_EQ(task.bindingRefused, 1);
  EXPECT_EQ(task.bindingState, 1);
  EXPECT_EQ(task.bindingEpoch, 41u);

  RunSlot second;
  second.present = 1;
  second.id = 8;
  RunCompletion done;
  ASSERT_TRUE(publishRunCompletion(second, 0, done));
  second.completionAbsorbed = 1;
  task.runs = {&second, 1};
  task.activeOperationId = 8;
  task.activeOperationKind = 1;
  EXPECT_TRUE(absorbRunCompletion(task));
  EXPECT_EQ(task.bindingRefused, 0);
}

TEST_F(AbsorbTest, ACompactionStaysActiveButTheBindingIsStillFolded) {
  task.activeOperationKind = 2;  // a compaction carrying the Run's id
  publish(2);
  EXPECT_TRUE(absorbRunCompletion(task));
  EXPECT_EQ(task.activeOperationId, 7u);
  EXPECT_EQ(task.activeOperationKind, 2);
  EXPECT_EQ(task.bindingState, 2);
  EXPECT_EQ(run.completionFolded, 1);
  EXPECT_FALSE(absorbRunCompletion(task));  // folded once only
  EXPECT_EQ(task.bindingEpoch, 42u);
}

TEST_F(AbsorbTest, NothingHappensBeforeTheCompletionIsAbsorbed) {
  EXPECT_FALSE(absorbRunCompletion(task));  // nothing published
  RunCompletion done;
  done.bindingOutcome = 2;
  ASSERT_TRUE(publishRunCompletion(run, 0, done));
  EXPECT_FALSE(absorbRunCompletion(task));  // published, not absorbed
  EXPECT_EQ(task.activeOperationId, 7u);
  EXPECT_EQ(task.runSettling, 1);
  EXPECT_EQ(task.bindingState, 1);
  run.completionAbsorbed = 1;
  run.present = 0;
  EXPECT_FALSE(absorbRunCompletion(task));  // no present Run carries the id
  run.present = 1;
  task.bindingState = 2;  // a bound binding is not changed by the Run
  EXPECT_TRUE(absorbRunCompletion(task));
  EXPECT_EQ(task.bindingEpoch, 41u);
  EXPECT_EQ(task.pendingBinding.tag, 3);
}

// A reader that comes while the worker holds the latch at 1 waits for the record instead of
// reading a half-written one or reading the Run as not finished: the worker writes the fields
// and publishes only after the reader has started. The fold waits as well, so it takes the
// binding outcome the worker publishes, not the one it found before.
TEST(RunCompletionHandOff, AReaderThatFindsTheLatchBeingWrittenWaitsForThePublishedRecord) {
  enum class Reader { peek, status, fold };
  struct Case {
    const char* name;
    Reader reader;  // peek and fold read an absorbed Run, status one not yet absorbed
  };
  for (const Case& c : {Case{"peek of an absorbed Run", Reader::peek},
                        Case{"status of a Run not yet absorbed", Reader::status},
                        Case{"fold of an absorbed Run", Reader::fold}}) {
    RunSlot run;
    run.present = 1;
    run.id = 7;
    run.phase = 0;  // a reader that did not wait would read the Run as queued
    run.completionAbsorbed = c.reader == Reader::status ? 0 : 1;
    run.completionLatch.store(1, std::memory_order_relaxed);  // the worker holds the latch
    TaskSlot task;
    task.present = 1;
    task.runs = {&run, 1};
    task.activeOperationId = 7;
    task.activeOperationKind = 1;
    task.bindingState = 1;  // a fold that did not wait would read "nothing to adopt"
    std::atomic<bool> started{false};
    RunCompletionPeek peek;
    RunStatusView view;
    bool folded = false;
    std::thread reader([&] {
      started.store(true, std::memory_order_release);
      switch (c.reader) {
        case Reader::peek: peek = peekRunCompletion(run); break;
        case Reader::status: view = readRunCompletion(run); break;
        case Reader::fold: folded = absorbRunCompletion(task); break;
      }
    });
    while (!started.load(std::memory_order_acquire)) std::this_thread::yield();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // gives a reader that does not wait its chance
    run.completionCompanion = 0;
    RunCompletion done;
    done.present = 1;
    done.phase = 6;
    done.outcome = 2;
    done.cause = 7;
    done.causePresent = 1;
    done.bindingOutcome = 1;
    run.completion = done;
    run.completionLatch.store(2, std::memory_order_release);
    reader.join();
    switch (c.reader) {
      case Reader::peek:
        EXPECT_EQ(peek.valid, 1) << c.name;
        EXPECT_EQ(peek.phase, 6) << c.name;
        EXPECT_EQ(peek.outcome, 2) << c.name;
        EXPECT_EQ(peek.cause, 7) << c.name;
        EXPECT_EQ(peek.bindingOutcome, 1) << c.name;
        break;
      case Reader::status:
        EXPECT_EQ(view.phase, 1) << c.name;
        EXPECT_EQ(view.activity.kindWord, kActivityFinalizing) << c.name;
        EXPECT_EQ(view.activityPresent, 1) << c.name;
        EXPECT_EQ(view.published, 0) << c.name;
        break;
      case Reader::fold:
        EXPECT_TRUE(folded) << c.name;
        EXPECT_EQ(task.bindingRefused, 1) << c.name;
        EXPECT_EQ(task.activeOperationId, 0u) << c.name;
        EXPECT_EQ(run.completionFolded, 1) << c.name;
        break;
    }
  }
}

// Only the low bits of each published field count: four of the phase, three of the outcome,
// five of the cause and two of the binding outcome; the cause-present byte reads as 0 or 1.
TEST(RunCompletionHandOff, EachPublishedFieldIsReadInItsOwnBits) {
  RunSlot run;
  RunCompletion done;
  done.phase = 0xF4;
  done.outcome = 0xFB;     // 3
  done.cause = 0xE6;       // 6
  done.causePresent = 0x80;
  done.bindingOutcome = 0xFE;  // 2
  ASSERT_TRUE(publishRunCompletion(run, 0, done));
  run.completionAbsorbed = 1;
  const RunCompletionPeek peek = peekRunCompletion(run);
  EXPECT_EQ(peek.phase, 4);
  EXPECT_EQ(peek.outcome, 3);
  EXPECT_EQ(peek.cause, 6);
  EXPECT_EQ(peek.causePresent, 1);
  EXPECT_EQ(peek.bindingOutcome, 2);
  const RunStatusView view = readRunCompletion(run);
  EXPECT_EQ(view.phase, 4);
  EXPECT_EQ(view.completionPhase, 4);
  EXPECT_EQ(view.outcome, 3);
  EXPECT_EQ(view.cause, 6);
  EXPECT_EQ(view.causePresent, 1);
  EXPECT_EQ(view.bindingOutcome, 2);
}

// A Run marked absorbed whose latch still reads 0 has published nothing: it is not folded, its
// task keeps its operation and binding, and readers see it by its live phase with no completion.
TEST_F(AbsorbTest, AnAbsorbedMarkWithoutAPublishedCompletionFoldsNothing) {
  run.completion.bindingOutcome = 2;  // as a record that was never published
  run.completionAbsorbed = 1;
  run.phase = 1;
  run.activity.kindWord = 4;
  EXPECT_FALSE(absorbRunCompletion(task));
  EXPECT_EQ(task.activeOperationId, 7u);
  EXPECT_EQ(task.activeOperationKind, 1);
  EXPECT_EQ(task.runSettling, 1);
  EXPECT_EQ(task.bindingState, 1);
  EXPECT_EQ(task.bindingEpoch, 41u);
  EXPECT_EQ(run.completionFolded, 0);
  EXPECT_EQ(peekRunCompletion(run).valid, 0);
  const RunStatusView view = readRunCompletion(run);
  EXPECT_EQ(view.published, 0);
  EXPECT_EQ(view.phase, 1);
  EXPECT_EQ(view.activityPresent, 1);
  EXPECT_EQ(view.activity.kindWord, 4u);
}

// A Run already folded (as one restored from the history) still clears its task's operation and
// settling byte, but its binding outcome is not taken again; an operation of another kind that
// carries its id stays.
TEST_F(AbsorbTest, AFoldedRunReturnsOnlyWhetherItClearedTheOperation) {
  publish(0);
  run.completionFolded = 1;  // as a Run restored from the history
  task.bindingRefused = 1;
  EXPECT_TRUE(absorbRunCompletion(task));  // the operation was cleared
  EXPECT_EQ(task.activeOperationId, 0u);
  EXPECT_EQ(task.runSettling, 0);
  EXPECT_EQ(task.bindingRefused, 1) << "a folded Run's binding outcome is not taken again";
  task.activeOperationId = 7;
  task.activeOperationKind = 3;  // a restore carrying the id
  task.runSettling = 1;
  EXPECT_FALSE(absorbRunCompletion(task));
  EXPECT_EQ(task.runSettling, 0);
  EXPECT_EQ(task.activeOperationKind, 3);
}

}  // namespace
}  // namespace app
