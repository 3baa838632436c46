/*
 * Checks how buildTaskHistoryImage turns a live Workbench into its stored words, and what the two
 * free functions leave behind. The first two tests use a bare Workbench; the others share a
 * fixture with a sample of two tasks, which they alter as needed before building. A counting
 * allocator ties the tests together: it can refuse a chosen request, and after each fixture test
 * its live blocks must be back at zero. Two tests also pass the finished image to
 * validateWorkbenchImage, so the words written here and the rules that read them are checked
 * against each other.
 */
#include "app/stores/history_image.h"

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "app/stores/history_invariants.h"
#include "app/stores/history_sample_test.h"
#include "tests/support/matchers.h"

namespace app {
namespace {

std::string_view v(const ByteText& t) { return t.view(); }

TEST(HistoryImage, AnEmptyWorkbenchGivesTheHeaderOnlyAndAllocatesNothing) {
  TestStateAllocator alloc;
  auto wb = std::make_unique<Workbench>();
  wb->allocator = &alloc.allocator();
  auto image = buildTaskHistoryImage(*wb);
  ASSERT_TRUE(image.has_value());
  EXPECT_EQ(alloc.requests(), 0u);
  EXPECT_EQ(image->workspaces.count, 0u);
  EXPECT_EQ(image->tasks.count, 0u);
  EXPECT_EQ(image->removedTasks.count, 0u);
  EXPECT_EQ(image->retainedPayloads.count, 0u);
  EXPECT_EQ(v(image->defaultApprovalMode), "manual");
  EXPECT_EQ(v(image->defaultPermissionProfile), "approval_required");
  EXPECT_EQ(image->nextTaskId, 1u);
  // A Workbench nobody has used must already satisfy the stored rules, which refuse a next-id
  // counter of 0 and a default profile that does not fit the default mode.
  EXPECT_EQ(validateWorkbenchImage(*image, buildHistoryLimits(*wb)).rejected, 0);
  freeWorkbenchImage(*image);
  EXPECT_EQ(alloc.liveBlocks(), 0u);
}

TEST(HistoryImage, TheProfileFollowsTheApprovalMode) {
  // This Workbench is given no allocator and its images are not freed: with no rows in it, the
  // build allocates nothing.
  auto wb = std::make_unique<Workbench>();
  struct Case { std::uint8_t mode; std::string_view word, profile; };
  for (const Case& c : {Case{0, "manual", "approval_required"}, Case{1, "auto_review", "approval_required"},
                        Case{2, "full_access", "full_access"}}) {
    wb->defaultApprovalMode = c.mode;
    auto image = buildTaskHistoryImage(*wb);
    ASSERT_TRUE(image.has_value());
    EXPECT_EQ(v(image->defaultApprovalMode), c.word);
    EXPECT_EQ(v(image->defaultPermissionProfile), c.profile);
  }
}

// The sample holds no blocks of this allocator itself, so any block still live at TearDown belongs
// to an image that a test did not free. The allocator is declared before the sample and is
// therefore destroyed after it.
class HistoryImageTest : public ::testing::Test {
 protected:
  void SetUp() override { sample = testing_sample::makeSampleWorkbench(alloc.allocator()); }
  // A failed build is recorded as a test failure and gives an empty image. The caller owns the
  // image it gets and has to free it before the test body ends.
  WorkbenchImage build(const CheckpointOverride& override = {}) {
    auto image = buildTaskHistoryImage(*sample->wb, override);
    EXPECT_TRUE(image.has_value());
    return image.value_or(WorkbenchImage{});
  }
  void TearDown() override { EXPECT_EQ(alloc.liveBlocks(), 0u); }

  TestStateAllocator alloc;
  std::unique_ptr<testing_sample::SampleWorkbench> sample;
};

TEST_F(HistoryImageTest, RunsReadTheirStateThroughTheCompletionHandOff) {
  WorkbenchImage image = build();
  const TaskImage& t = image.tasks[0];
  ASSERT_EQ(t.runs.count, 3u);
  EXPECT_EQ(v(t.runs[0].phase), "completed");
  EXPECT_EQ(v(t.runs[0].outcome), "completed");
  EXPECT_FALSE(t.runs[0].cause.present());
  EXPECT_EQ(v(t.runs[1].phase), "failed");
  EXPECT_EQ(v(t.runs[1].outcome), "failed");
  EXPECT_EQ(v(t.runs[1].cause), "tool_failure");
  EXPECT_EQ(v(t.runs[2].phase), "running");
  EXPECT_FALSE(t.runs[2].outcome.present());
  // Four hex characters cover the first two bytes of a digest, and the letters must be lowercase,
  // as isLowerHexDigest refuses uppercase ones.
  EXPECT_EQ(v(t.runs[0].fileChanges[0].artifact.digest).substr(0, 4), "abaa");
  EXPECT_EQ(v(t.checkpoint.blobDigest).substr(0, 4), "a0a1");
  EXPECT_EQ(v(t.runs[2].input.attachments[0].format), "png");
  // The format must be truly absent here, not empty: checkInput takes a format word on an image
  // attachment and refuses any format on a file.
  EXPECT_FALSE(t.runs[2].input.attachments[1].format.present());
  ASSERT_EQ(t.runs[0].tools[0].fileRefs.count, 2u);
  EXPECT_EQ(v(t.runs[0].tools[0].fileRefs[0].locatorKind), "workspace_path");
  EXPECT_EQ(v(t.runs[0].tools[0].fileRefs[1].locatorKind), "uri");
  ASSERT_EQ(t.runs[0].fileChanges.count, 2u);
  EXPECT_EQ(v(t.runs[0].fileChanges[0].kind), "modified");
  EXPECT_EQ(v(t.runs[0].fileChanges[0].status), "applied");
  EXPECT_EQ(v(t.runs[0].fileChanges[1].kind), "moved");
  EXPECT_EQ(v(t.runs[0].fileChanges[1].status), "partial");
  EXPECT_EQ(v(t.compacts[0].phase), "compacted");
  // The image borrows the Workbench's texts.
  EXPECT_EQ(t.title.data, sample->task7().title.data);
  freeWorkbenchImage(image);

  // Published but not yet absorbed: still running, no outcome.
  RunSlot& running = sample->run(2);
  testing_sample::publish(running, 4, 0, 0, false);
  // Cleared after the call to publish, so that whatever publish leaves in the flag does not count.
  // This is the one difference between the two builds that follow.
  running.completionAbsorbed = 0;
  // The worker wrote the end times as it published: a running Run shows none, so the image
  // still passes the history's rules and can be saved.
  sample->task7().title = sample->keep("first task");  // the sample's own title is not UTF-8
  running.elapsedMs = OptionalU64{1200, 1};
  running.finishedAtUnixMs = OptionalU64{1'700'000'000'000, 1};
  // The earlier image was freed first; assigning over an image that still owns arrays would lose
  // the pointers to them.
  image = build();
  EXPECT_EQ(v(image.tasks[0].runs[2].phase), "running");
  EXPECT_FALSE(image.tasks[0].runs[2].outcome.present());
  EXPECT_EQ(image.tasks[0].runs[2].elapsedMs.present, 0);
  EXPECT_EQ(image.tasks[0].runs[2].finishedAtUnixMs.present, 0);
  EXPECT_EQ(validateWorkbenchImage(image, buildHistoryLimits(*sample->wb)).rejected, 0);
  freeWorkbenchImage(image);
  // Nothing but the flag changes, and the same Run now shows its published result and the end
  // times that were held back before.
  running.completionAbsorbed = 1;
  image = build();
  EXPECT_EQ(v(image.tasks[0].runs[2].phase), "completed");
  EXPECT_EQ(v(image.tasks[0].runs[2].outcome), "completed");
  EXPECT_EQ(image.tasks[0].runs[2].elapsedMs.value, 1200u);
  EXPECT_EQ(image.tasks[0].runs[2].finishedAtUnixMs.present, 1);
  freeWorkbenchImage(image);
}

TEST_F(HistoryImageTest, ARunStillCollectingWhenItsCompletionIsPublishedIsIncomplete) {
  // Run 0 has ended, and checkRun refuses a terminal run that is still collecting, so the image
  // has to give it another word.
  sample->run(0).fileChangeObservation = 0;  // collecting, published
  sample->run(2).hasFileChangeObservation = 1;
  sample->run(2).fileChangeObservation = 0;  // collecting, running
  WorkbenchImage image = build();
  EXPECT_EQ(v(image.tasks[0].runs[0].fileChangeObservation), "incomplete");
  EXPECT_EQ(v(image.tasks[0].runs[2].fileChangeObservation), "collecting");
  // The list is present but empty. Presence has to follow the observation, because
  // checkFileChanges refuses an observation without a list and a list without an observation.
  EXPECT_EQ(image.tasks[0].runs[2].hasFileChanges, 1);
  EXPECT_EQ(image.tasks[0].runs[2].fileChanges.count, 0u);
  EXPECT_FALSE(image.tasks[0].runs[1].fileChangeObservation.present());
  freeWorkbenchImage(image);
}

// A Run whose event projection failed is written as failed, with the failure's word; a Run
// without one has none.
TEST_F(HistoryImageTest, AnEventProjectionFailureIsWrittenWithItsWordAndTheRunAsFailed) {
  struct Case {
    const char* name;
    std::uint8_t value;
    std::string_view failure, outcome, cause;
  };
  // Both failures give the phase "failed" but differ in outcome; checkRunPhaseOutcome accepts
  // either outcome word with that phase.
  const Case cases[] = {
      {"consumer rejected", 0, "consumer_rejected", "failed", "event_pipeline_failure"},
      {"dependency contract", 1, "dependency_contract_failure", "dependency_contract_failure",
       "dependency_contract_failure"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Value 0 is itself a failure here, so the absence of one cannot be told from the value alone.
    // Run 0 otherwise reads as completed, which shows that the forced completion wins.
    sample->run(0).forcedCompletion = ForcedCompletion{c.value, 1};
    WorkbenchImage image = build();
    const RunRecord& r = image.tasks[0].runs[0];
    EXPECT_EQ(v(r.eventProjectionFailure), c.failure);
    EXPECT_EQ(v(r.phase), "failed");
    EXPECT_EQ(v(r.outcome), c.outcome);
    EXPECT_EQ(v(r.cause), c.cause);
    EXPECT_FALSE(image.tasks[0].runs[1].eventProjectionFailure.present());
    freeWorkbenchImage(image);
  }
}

TEST_F(HistoryImageTest, TheUiHistoryRingIsWrittenOldestFirst) {
  UiHistoryRing& ring = sample->task7().uiHistory;
  // A review reason of no bytes is absent, even where the entry keeps storage for it.
  static constexpr char kStorage[] = "left over";
  // The oldest entry sits in slot 3, so slot 4 is the second oldest and becomes entry 1 of the
  // image, the one checked further down.
  ring.entries[(3 + 1) % 8].reviewReason = ByteText{kStorage, 0};
  WorkbenchImage image = build();
  ASSERT_EQ(image.tasks[0].uiHistory.count, 8u);
  // Slots 3 to 7 give entries 0 to 4, then the reading wraps and slots 0 to 2 give entries 5 to 7,
  // so the request ids rise from 100 to 107 without a break.
  for (std::uint64_t i = 0; i < 8; ++i) EXPECT_EQ(image.tasks[0].uiHistory[i].requestId, 100 + i);
  EXPECT_EQ(v(image.tasks[0].uiHistory[0].answeredBy), "reviewer");
  EXPECT_EQ(v(image.tasks[0].uiHistory[0].reviewReason), "reads only inside the workspace");
  EXPECT_EQ(v(image.tasks[0].uiHistory[0].permission.toolNamespace), "builtin");
  // Each entry's state, and the decision source of those with a permission block (every other one).
  const std::string_view states[8] = {"allowed_once", "denied", "cancelled", "allowed_always",
                                      "denied_session", "allowed_once", "denied", "cancelled"};
  const std::string_view sources[4] = {"core_safety", "explicit_deny", "explicit_ask", "session_allow"};
  for (std::uint64_t i = 0; i < 8; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(v(image.tasks[0].uiHistory[i].state), states[i]);
    if (i % 2 == 0) {
      // Permission blocks sit on entries 0, 2, 4 and 6, so halving the index finds the source:
      // entry 4 takes sources[2], "explicit_ask".
      EXPECT_EQ(v(image.tasks[0].uiHistory[i].permission.source), sources[i / 2]);
    }
  }
  EXPECT_FALSE(image.tasks[0].uiHistory[1].reviewReason.present());
  freeWorkbenchImage(image);
  // A ring that is not full is written from slot 0, whatever its head.
  ring.count = 3;
  image = build();
  ASSERT_EQ(image.tasks[0].uiHistory.count, 3u);
  EXPECT_EQ(image.tasks[0].uiHistory[0].requestId, ring.entries[0].requestId);
  EXPECT_EQ(image.tasks[0].uiHistory[2].requestId, ring.entries[2].requestId);
  freeWorkbenchImage(image);
}

// The places of a Run's commentary pieces are written only when there is one for every piece,
// a Run without commentary included; a Run that knows fewer places is written without them.
TEST_F(HistoryImageTest, CommentaryPlacesAreWrittenOnlyWhenEveryPieceHasOne) {
  // No pieces and no places is a match of 0 with 0, so the list is written as present and empty.
  sample->run(2).commentaryEnds = {};
  sample->run(2).commentaryOrders = {};
  WorkbenchImage image = build();
  EXPECT_EQ(image.tasks[0].runs[0].hasCommentaryOrders, 1);
  EXPECT_EQ(image.tasks[0].runs[0].commentaryOrders.count, 1u);
  EXPECT_EQ(image.tasks[0].runs[2].hasCommentaryOrders, 1);
  freeWorkbenchImage(image);
  // Run 0 keeps its one commentary end but has no place for it, so 0 no longer matches 1 and the
  // list is left out.
  sample->run(0).commentaryOrders = {};
  image = build();
  EXPECT_EQ(image.tasks[0].runs[0].hasCommentaryOrders, 0);
  freeWorkbenchImage(image);
}

TEST_F(HistoryImageTest, CompactionsShowTheirPhaseUntilTheyPublishAResult) {
  CompactionRow& k = sample->compacts[0];
  // With the latch at 0 the phase comes from the worker's state and the stop flag. A requested
  // stop wins over the worker's state, even for a compaction still queued.
  k.resultLatch.store(0);
  // The worker's state: 0 queued, 1 starting, 2 running, 3 finished (its result not yet out).
  struct Case { std::uint8_t worker, stop; std::string_view phase; };
  for (const Case& c : {Case{0, 0, "queued"}, Case{1, 0, "queued"}, Case{2, 0, "compacting"}, Case{3, 0, "compacting"},
                        Case{2, 1, "stopping"}, Case{0, 1, "stopping"}}) {
    SCOPED_TRACE(int(c.worker));
    k.workerState.store(c.worker);
    k.stopRequested = c.stop;
    WorkbenchImage image = build();
    EXPECT_EQ(v(image.tasks[0].compacts[0].phase), c.phase);
    // checkCompact refuses a cause on a compaction that has not ended.
    EXPECT_FALSE(image.tasks[0].compacts[0].cause.present());
    freeWorkbenchImage(image);
  }
  k.result = {6, 0, 1};
  // The result is filled in before the latch announces it. The last case left stopRequested at 1,
  // so "aborted" instead of "stopping" shows that a published result outranks the flag.
  k.resultLatch.store(2);
  WorkbenchImage image = build();
  EXPECT_EQ(v(image.tasks[0].compacts[0].phase), "aborted");
  EXPECT_EQ(v(image.tasks[0].compacts[0].cause), "user_cancel");
  freeWorkbenchImage(image);
}

TEST_F(HistoryImageTest, ACheckpointOverrideReplacesTheTasksOwnCheckpoint) {
  // A changed copy, so that generation 3 in the image can come from the override and not from the
  // task.
  TaskCheckpoint capture = sample->task7().checkpoint;
  capture.blobGeneration = 3;
  WorkbenchImage image = build(CheckpointOverride{7, &capture, 1, 1});
  EXPECT_EQ(image.tasks[0].checkpoint.blobGeneration, 3u);
  EXPECT_EQ(v(image.tasks[1].checkpointAttempt), "io_failed");  // other tasks keep theirs
  freeWorkbenchImage(image);
  // The task gets an attempt of its own first, so that the "none" expected below has to come from
  // the override.
  sample->task7().checkpointAttempt = 4;
  image = build(CheckpointOverride{7, nullptr, 0, 1});
  EXPECT_EQ(image.tasks[0].hasCheckpoint, 0);
  EXPECT_EQ(v(image.tasks[0].checkpointAnchor), "none");
  EXPECT_EQ(v(image.tasks[0].checkpointAttempt), "none");
  freeWorkbenchImage(image);
}

TEST_F(HistoryImageTest, RetainedPayloadsRemovedTasksAndKeptFramesAreCarried) {
  // The records below borrow this string's bytes, so it has to outlive both the image and the
  // Workbench's use of them.
  std::string payload = "{\"id\":8,\"future\":1}";
  sample->task8().hasRetained = 1;
  sample->task8().retained = {8, 11, byteText(payload)};
  std::string reason = "payload_checksum";
  RemovedTaskRecord removed{4, 2, byteText(reason)};
  sample->wb->removedTasks = {&removed, 1};
  KeptHistoryFrame kept{9, 9, byteText(payload), 0};
  sample->wb->keptFrames = {&kept, 1};
  WorkbenchImage image = build();
  ASSERT_EQ(image.retainedPayloads.count, 1u);
  EXPECT_EQ(image.retainedPayloads[0].taskId, 8u);
  EXPECT_EQ(v(image.retainedPayloads[0].payload), payload);
  ASSERT_EQ(image.removedTasks.count, 1u);
  EXPECT_EQ(v(image.removedTasks[0].reason), reason);
  // Kept frames are passed on by pointer, without an array of their own in the image.
  EXPECT_EQ(image.keptFrames.data, &kept);
  freeWorkbenchImage(image);
  // The sample outlives this test body, so its lists must stop pointing at the local records
  // before those go out of scope.
  sample->wb->removedTasks = {};
  sample->wb->keptFrames = {};
}

TEST_F(HistoryImageTest, FreeTaskImagesLeavesTheOtherArrays) {
  std::string reason = "payload_checksum";
  RemovedTaskRecord removed{4, 2, byteText(reason)};
  sample->wb->removedTasks = {&removed, 1};
  const std::uint64_t before = alloc.liveBlocks();
  WorkbenchImage image = build();
  ASSERT_EQ(image.tasks.count, 2u);
  const HistoryWorkspaceRecord* workspaces = image.workspaces.data;
  freeTaskImages(image);
  EXPECT_EQ(image.tasks.data, nullptr);
  EXPECT_EQ(image.tasks.count, 0u);
  // What is left: the workspace and removed-task arrays, each one block.
  EXPECT_EQ(alloc.liveBlocks(), before + 2);
  // The same pointer as before shows that the array was left in place and not copied or allocated
  // anew.
  EXPECT_EQ(image.workspaces.data, workspaces);
  ASSERT_EQ(image.workspaces.count, 2u);
  EXPECT_EQ(image.workspaces[0].id, 3u);
  EXPECT_EQ(v(image.removedTasks[0].reason), reason);
  freeWorkbenchImage(image);
  EXPECT_EQ(alloc.liveBlocks(), before);
  sample->wb->removedTasks = {};
}

// A list so long that its image's byte size wraps past 64 bits is refused before anything is
// allocated for it or read from it.
TEST_F(HistoryImageTest, AListWhoseByteSizeDoesNotFitIsOutOfMemory) {
  std::string reason = "payload_checksum";
  RemovedTaskRecord removed{4, 2, byteText(reason)};
  // With a record of 32 bytes, for example, this count is 2^59 + 1 and the byte size is 2^64 + 32,
  // which wraps to 32: an unchecked product would ask for one record and then read far past it.
  sample->wb->removedTasks = {&removed, SIZE_MAX / sizeof(RemovedTaskRecord) + 2};
  auto image = buildTaskHistoryImage(*sample->wb);
  EXPECT_THAT(image, ErrorIs(Error::OutOfMemory));
  sample->wb->removedTasks = {};
}

TEST_F(HistoryImageTest, EveryRefusedAllocationFailsTheBuildAndLeavesNothingBehind) {
  alloc.resetCounts();
  // A first build without refusals counts the requests, so the loop below can refuse each of them
  // in turn and stop the build at every point where it allocates.
  WorkbenchImage whole = build();
  const std::uint64_t requests = alloc.requests();
  freeWorkbenchImage(whole);
  // Guards against a sample so small that the loop would prove next to nothing.
  ASSERT_GT(requests, 10u);
  for (std::uint64_t n = 1; n <= requests; ++n) {
    SCOPED_TRACE(n);
    alloc.resetCounts();
    alloc.refuseRequest(n);
    auto image = buildTaskHistoryImage(*sample->wb);
    EXPECT_THAT(image, ErrorIs(Error::OutOfMemory));
    EXPECT_EQ(alloc.liveBlocks(), 0u);
  }
  alloc.resetCounts();
  // Refusing the request after the last one must not matter. A build that fails here would have
  // made more requests than were counted.
  alloc.refuseRequest(requests + 1);
  auto image = buildTaskHistoryImage(*sample->wb);
  ASSERT_TRUE(image.has_value());
  freeWorkbenchImage(*image);
  // The loop numbers requests from 1, so 0 stands for none of them.
  alloc.refuseRequest(0);
}

}  // namespace
}  // namespace app
