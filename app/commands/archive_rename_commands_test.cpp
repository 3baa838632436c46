// Archive and rename through the router over the real engine and history store.
#include "app/commands/archive_rename_commands.h"

#include <filesystem>

#include <gtest/gtest.h>

#include "app/commands/commands_road_test.h"

namespace app::commands::road_test {
namespace {

using ArchiveRenameRoad = CommandRoad;

TEST_F(ArchiveRenameRoad, ArchivingMarksTheLatestCompletedRunSeenAndDropsTheQueuedInput) {
  provider_.enqueue("/v1/messages", testing_support::sseResponse(reply({"done"})));
  TaskSlot* task = createTask();
  ASSERT_NE(task, nullptr);
  ASSERT_EQ(router_.call(kRunMethod, runPayload(1, 1, "hi")),
            router_.ok(R"({"accepted":true,"taskId":"1","runId":"1","reason":null})"));
  ASSERT_TRUE(runFolded(*task, 1));
  // A held queued input the archive drops.
  task->queuedInput.present = 1;
  task->queuedInput.revision = 1;
  task->queuedInput.held = 1;
  task->queuedInputId = 1;

  const std::uint64_t revision = wb_->revision;
  EXPECT_EQ(router_.call(kArchiveMethod, R"({"taskId":"1","archived":true})"),
            router_.ok(R"({"taskId":"1","archived":true})"));
  EXPECT_EQ(task->archived, 1);
  EXPECT_EQ(task->completionSeenRunId.present, 1);
  EXPECT_EQ(task->completionSeenRunId.value, 1u);
  EXPECT_EQ(task->queuedInput.present, 0);
  EXPECT_EQ(task->queuedInputId, 0u);
  EXPECT_GT(wb_->revision, revision);

  // Again: the same answer, nothing changes or is written.
  const std::string stored = historyBytes();
  const std::uint64_t after = wb_->revision;
  EXPECT_EQ(router_.call(kArchiveMethod, R"({"taskId":"1","archived":true})"),
            router_.ok(R"({"taskId":"1","archived":true})"));
  EXPECT_EQ(wb_->revision, after);
  EXPECT_EQ(historyBytes(), stored);

  // An archived task's title is read-only; unarchiving clears a failed deletion.
  EXPECT_EQ(router_.call(kRenameMethod, R"({"taskId":"1","title":"New"})"), router_.failed("TaskReadOnly"));
  task->deletionState = 2;
  EXPECT_EQ(router_.call(kArchiveMethod, R"({"taskId":"1","archived":false})"),
            router_.ok(R"({"taskId":"1","archived":false})"));
  EXPECT_EQ(task->deletionState, 0);

  EXPECT_EQ(router_.call(kArchiveMethod, R"({"taskId":"1","archived":"true"})"), router_.failed("InvalidBridgePayload"));
  EXPECT_EQ(router_.call(kArchiveMethod, R"({"taskId":"2","archived":true})"), router_.failed("UnknownTask"));
}

// Only a completed latest Run counts as seen: a failed Run after a completed one leaves the mark
// where it was, though the archive itself goes through and takes the next recent order.
TEST_F(ArchiveRenameRoad, ArchivingBehindAFailedRunLeavesTheCompletionUnseen) {
  provider_.enqueue("/v1/messages", testing_support::sseResponse(reply({"done"})));
  testing_support::ScriptedResponse refused;
  refused.status = 400;
  refused.body = R"({"type":"error","error":{"type":"invalid_request_error","message":"refused"}})";
  provider_.enqueue("/v1/messages", refused);
  TaskSlot* task = createTask();
  ASSERT_NE(task, nullptr);
  ASSERT_EQ(router_.call(kRunMethod, runPayload(1, 1, "one")),
            router_.ok(R"({"accepted":true,"taskId":"1","runId":"1","reason":null})"));
  ASSERT_TRUE(runFolded(*task, 1));
  ASSERT_EQ(router_.call(kRunMethod, runPayload(1, 1, "two")),
            router_.ok(R"({"accepted":true,"taskId":"1","runId":"2","reason":null})"));
  ASSERT_TRUE(runFolded(*task, 2));
  ASSERT_NE(findRun(*task, 2)->completion.outcome & 7, 0);
  const OptionalU64 seen = task->completionSeenRunId;
  ASSERT_FALSE(seen.present != 0 && seen.value == 1) << "the completed Run must not be marked seen before";

  const std::uint64_t order = wb_->nextTaskRecentOrder;
  EXPECT_EQ(router_.call(kArchiveMethod, R"({"taskId":"1","archived":true})"),
            router_.ok(R"({"taskId":"1","archived":true})"));
  EXPECT_EQ(task->archived, 1);
  EXPECT_EQ(task->completionSeenRunId.present, seen.present);
  EXPECT_EQ(task->completionSeenRunId.value, seen.value);
  EXPECT_EQ(task->recentOrder, order);
  EXPECT_EQ(wb_->nextTaskRecentOrder, order + 1);
}

// A task on its way out, by deletion, by a close asked for or with its session closing, is busy
// for the archive both ways and keeps its flag and its place in the recent list.
TEST_F(ArchiveRenameRoad, ArchivingATaskOnItsWayOutIsBusy) {
  TaskSlot* task = createTask();
  ASSERT_NE(task, nullptr);
  struct Case {
    const char* name;
    std::uint8_t TaskSlot::*mark;
  };
  static constexpr Case kCases[] = {{"deletion requested", &TaskSlot::deletionState},
                                    {"close requested", &TaskSlot::closeRequested},
                                    {"session closing", &TaskSlot::sessionClosing}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    for (const bool archived : {true, false}) {
      task->archived = archived ? 0 : 1;
      const std::uint64_t order = task->recentOrder;
      task->*c.mark = 1;
      EXPECT_EQ(router_.call(kArchiveMethod, archived ? R"({"taskId":"1","archived":true})"
                                                      : R"({"taskId":"1","archived":false})"),
                router_.failed("TaskBusy"));
      task->*c.mark = 0;
      EXPECT_EQ(task->archived, archived ? 0 : 1);
      EXPECT_EQ(task->recentOrder, order);
    }
  }
  task->archived = 0;
}

TEST_F(ArchiveRenameRoad, ArchivingWhileARunWorksIsBusy) {
  auto slow = testing_support::sseResponse(reply({"slow"}));
  slow.headDelay = std::chrono::milliseconds(800);
  provider_.enqueue("/v1/messages", slow);
  TaskSlot* task = createTask();
  ASSERT_NE(task, nullptr);
  ASSERT_EQ(router_.call(kRunMethod, runPayload(1, 1, "hi")),
            router_.ok(R"({"accepted":true,"taskId":"1","runId":"1","reason":null})"));
  EXPECT_EQ(router_.call(kArchiveMethod, R"({"taskId":"1","archived":true})"), router_.failed("TaskBusy"));
  EXPECT_EQ(task->archived, 0);
  ASSERT_TRUE(runFolded(*task, 1));
}

// Archiving closes the task's automatic review: its generation moves on (or is marked used up
// at the largest value), its binding is cleared and it is idle; unarchiving leaves it.
TEST_F(ArchiveRenameRoad, ArchivingClosesTheAutomaticReview) {
  TaskSlot* task = createTask();
  ASSERT_NE(task, nullptr);
  for (const std::uint64_t generation : {std::uint64_t{4}, UINT64_MAX}) {
    SCOPED_TRACE(generation);
    task->review.generation = generation;
    task->review.generationExhausted = 0;
    task->review.active = 1;
    task->review.state = 2;
    task->review.identity[0] = task->id;
    task->review.lastReviewedRequest = 9;
    EXPECT_EQ(router_.call(kArchiveMethod, R"({"taskId":"1","archived":true})"),
              router_.ok(R"({"taskId":"1","archived":true})"));
    EXPECT_EQ(task->review.generation, generation == UINT64_MAX ? UINT64_MAX : generation + 1);
    EXPECT_EQ(task->review.generationExhausted, generation == UINT64_MAX ? 1 : 0);
    EXPECT_EQ(task->review.active, 0);
    EXPECT_EQ(task->review.state, 0);
    EXPECT_EQ(task->review.identity[0], 0u);
    EXPECT_EQ(task->review.lastReviewedRequest, 9u);
    const std::uint64_t closed = task->review.generation;
    EXPECT_EQ(router_.call(kArchiveMethod, R"({"taskId":"1","archived":false})"),
              router_.ok(R"({"taskId":"1","archived":false})"));
    EXPECT_EQ(task->review.generation, closed);
  }
}

// Archiving and unarchiving each take the task the next recent order, and the task list's
// counter stays at its largest value once there.
TEST_F(ArchiveRenameRoad, BothWaysTheTaskTakesTheNextRecentOrder) {
  TaskSlot* task = createTask();
  ASSERT_NE(task, nullptr);
  wb_->nextTaskRecentOrder = 41;
  ASSERT_EQ(router_.call(kArchiveMethod, R"({"taskId":"1","archived":true})"),
            router_.ok(R"({"taskId":"1","archived":true})"));
  EXPECT_EQ(task->recentOrder, 41u);
  ASSERT_EQ(router_.call(kArchiveMethod, R"({"taskId":"1","archived":false})"),
            router_.ok(R"({"taskId":"1","archived":false})"));
  EXPECT_EQ(task->recentOrder, 42u);
  EXPECT_EQ(wb_->nextTaskRecentOrder, 43u);

  wb_->nextTaskRecentOrder = UINT64_MAX;
  ASSERT_EQ(router_.call(kArchiveMethod, R"({"taskId":"1","archived":true})"),
            router_.ok(R"({"taskId":"1","archived":true})"));
  EXPECT_EQ(task->recentOrder, UINT64_MAX);
  EXPECT_EQ(wb_->nextTaskRecentOrder, UINT64_MAX);
}

// A rename is in the stored history by the time the page has its answer.
TEST_F(ArchiveRenameRoad, ARenameIsStoredBeforeItIsAnswered) {
  TaskSlot* task = createTask();
  ASSERT_NE(task, nullptr);
  ASSERT_EQ(router_.call(kRenameMethod, R"({"taskId":"1","title":"Stored at once"})"),
            router_.ok(R"({"taskId":"1","renamed":true})"));
  EXPECT_NE(historyBytes().find("Stored at once"), std::string::npos);
}

// An archive that changes the flag reaches the stored history, both ways.
TEST_F(ArchiveRenameRoad, TheArchivedFlagIsStored) {
  TaskSlot* task = createTask();
  ASSERT_NE(task, nullptr);
  const std::string path = temp_.path() + "/workbench/" + std::string(kHistoryStoreFileName);
  auto stored = [&](std::string_view flag) {
    return std::filesystem::exists(path) && historyBytes().find(flag) != std::string::npos;
  };
  EXPECT_EQ(router_.call(kArchiveMethod, R"({"taskId":"1","archived":true})"),
            router_.ok(R"({"taskId":"1","archived":true})"));
  ASSERT_TRUE(stepUntil([&] { return stored(R"("archived":true)"); }, "the archived task stored"));
  EXPECT_EQ(router_.call(kArchiveMethod, R"({"taskId":"1","archived":false})"),
            router_.ok(R"({"taskId":"1","archived":false})"));
  ASSERT_TRUE(stepUntil([&] { return stored(R"("archived":false)"); }, "the unarchived task stored"));
  EXPECT_FALSE(stored(R"("archived":true)"));
}

TEST_F(ArchiveRenameRoad, RenameStoresTheTrimmedTitleAndItSurvivesTheRunsOwn) {
  auto slow = testing_support::sseResponse(reply({"answer"}));
  slow.headDelay = std::chrono::milliseconds(500);
  provider_.enqueue("/v1/messages", slow);
  TaskSlot* task = createTask();
  ASSERT_NE(task, nullptr);
  ASSERT_EQ(router_.call(kRunMethod, runPayload(1, 1, "Generated title")),
            router_.ok(R"({"accepted":true,"taskId":"1","runId":"1","reason":null})"));
  EXPECT_EQ(router_.call(kRenameMethod, R"({"taskId":"1","title":"  Report  "})"),
            router_.ok(R"({"taskId":"1","renamed":true})"));
  EXPECT_EQ(task->title.view(), "Report");
  ASSERT_TRUE(runFolded(*task, 1));
  EXPECT_EQ(task->title.view(), "Report");
  EXPECT_EQ(router_.call(kRenameMethod, R"({"taskId":"1","title":"   "})"), router_.failed("InvalidTaskTitle"));
  EXPECT_EQ(router_.call(kRenameMethod, R"({"taskId":"1","title":7})"), router_.failed("InvalidBridgePayload"));
  EXPECT_EQ(task->title.view(), "Report");
  ASSERT_TRUE(stepUntil([&] { return historyBytes().find("Report") != std::string::npos; }, "the title stored"));
}

TEST_F(ArchiveRenameRoad, RenameWhileTheDeletionIsAskedForIsBusy) {
  TaskSlot* task = createTask();
  ASSERT_NE(task, nullptr);
  ASSERT_EQ(router_.call(kRenameMethod, R"({"taskId":"1","title":"Kept"})"), router_.ok(R"({"taskId":"1","renamed":true})"));
  // The mark the delete command leaves while the task's session closes.
  task->deletionState = 1;
  EXPECT_EQ(router_.call(kRenameMethod, R"({"taskId":"1","title":"Other"})"), router_.failed("TaskBusy"));
  EXPECT_EQ(task->title.view(), "Kept");
  // A deletion that failed leaves the task to be renamed again.
  task->deletionState = 2;
  EXPECT_EQ(router_.call(kRenameMethod, R"({"taskId":"1","title":"Other"})"), router_.ok(R"({"taskId":"1","renamed":true})"));
  EXPECT_EQ(task->title.view(), "Other");
  task->deletionState = 0;
}

// The rename is bound by the application's title limit, the one the stored history is read
// back with, so a title that could not be read back is never stored.
TEST_F(ArchiveRenameRoad, RenameIsBoundByTheApplicationsTitleLimit) {
  TaskSlot* task = createTask();
  ASSERT_NE(task, nullptr);
  wb_->limits.titleBytes = 8;
  EXPECT_EQ(router_.call(kRenameMethod, R"({"taskId":"1","title":" 12345678 "})"),
            router_.ok(R"({"taskId":"1","renamed":true})"));
  EXPECT_EQ(task->title.view(), "12345678");
  EXPECT_EQ(router_.call(kRenameMethod, R"({"taskId":"1","title":"123456789"})"), router_.failed("InvalidTaskTitle"));
  EXPECT_EQ(task->title.view(), "12345678");
}

}  // namespace
}  // namespace app::commands::road_test
