// Archive and rename through the router over the real engine and history store.
#include "app/commands/archive_rename_commands.h"

#include <filesystem>
#include <memory>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "app/commands/commands_road_test.h"
#include "app/commands/queue_commands.h"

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

// The latest Run is chosen among those the task took in (finalized) with a published completion,
// by the largest id; only a completed one is marked seen, whatever the others are.
TEST(MarkLatestCompletionSeen, TheLatestFinalizedRunCountsOnlyWhenItCompleted) {
  struct RunRow {
    std::uint64_t id;
    std::uint8_t latch;      // 0 nothing published, 2 published
    std::uint8_t finalized;  // the task took the completion in
    std::uint8_t outcome;    // the outcome class
  };
  struct Case {
    const char* name;
    std::vector<RunRow> runs;
    OptionalU64 want;
  };
  const OptionalU64 before{3, 1};
  const Case cases[] = {
      {"no Runs", {}, before},
      {"the latest completed", {{4, 2, 1, 1}, {5, 2, 1, 0}}, {5, 1}},
      {"the latest listed first", {{6, 2, 1, 0}, {5, 2, 1, 4}}, {6, 1}},
      {"the latest failed", {{4, 2, 1, 0}, {5, 2, 1, 4}}, before},
      {"the latest was stopped", {{4, 2, 1, 0}, {5, 2, 1, 1}}, before},
      {"the latest was cancelled", {{4, 2, 1, 0}, {5, 2, 1, 2}}, before},
      {"a newer Run not taken in yet", {{4, 2, 1, 0}, {5, 2, 0, 4}}, {4, 1}},
      {"a newer Run that published nothing", {{4, 2, 1, 0}, {5, 0, 1, 0}}, {4, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto task = std::make_unique<TaskSlot>();
    auto rows = std::make_unique<RunSlot[]>(c.runs.size() + 1);
    for (std::size_t i = 0; i < c.runs.size(); ++i) {
      RunSlot& run = rows[i];
      run.present = 1;
      run.id = c.runs[i].id;
      run.completion.present = 1;
      run.completion.phase = 4;
      run.completion.outcome = c.runs[i].outcome;
      run.completionAbsorbed = c.runs[i].finalized;
      run.completionLatch.store(c.runs[i].latch);
    }
    task->runs = {rows.get(), c.runs.size()};
    task->completionSeenRunId = before;
    markLatestCompletionSeen(*task);
    EXPECT_EQ(task->completionSeenRunId.present, c.want.present);
    EXPECT_EQ(task->completionSeenRunId.value, c.want.value);
    task->runs = {};
  }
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

// A close asked for that still waits for the task's lease to be let go leaves the session open,
// and the task is busy for the archive on that mark alone.
TEST_F(ArchiveRenameRoad, ACloseThatWaitsForItsLeaseIsBusy) {
  TaskSlot* task = createTask();
  ASSERT_NE(task, nullptr);
  task->closeRequested = 1;
  task->leaseCounter = 1;
  EXPECT_EQ(router_.call(kArchiveMethod, R"({"taskId":"1","archived":true})"), router_.failed("TaskBusy"));
  EXPECT_EQ(task->sessionClosing, 0);
  EXPECT_EQ(task->archived, 0);
  task->leaseCounter = 0;
  task->closeRequested = 0;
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

// A rename advances the Workbench revision by one and wakes the page; a refused one changes
// neither. Archiving wakes the page too, also when the flag already has the asked value.
TEST_F(ArchiveRenameRoad, ACommittedChangeAdvancesTheRevisionOnceAndWakesThePage) {
  TaskSlot* task = createTask();
  ASSERT_NE(task, nullptr);
  std::uint64_t revision = wb_->revision;
  int wakes = uiWakes_;
  ASSERT_EQ(router_.call(kRenameMethod, R"({"taskId":"1","title":"Once"})"), router_.ok(R"({"taskId":"1","renamed":true})"));
  EXPECT_EQ(wb_->revision, revision + 1);
  EXPECT_GT(uiWakes_, wakes);
  revision = wb_->revision;
  wakes = uiWakes_;
  EXPECT_EQ(router_.call(kRenameMethod, R"({"taskId":"1","title":" "})"), router_.failed("InvalidTaskTitle"));
  EXPECT_EQ(wb_->revision, revision);
  EXPECT_EQ(uiWakes_, wakes);

  for (const bool again : {false, true}) {
    SCOPED_TRACE(again ? "already archived" : "archived now");
    revision = wb_->revision;
    wakes = uiWakes_;
    ASSERT_EQ(router_.call(kArchiveMethod, R"({"taskId":"1","archived":true})"),
              router_.ok(R"({"taskId":"1","archived":true})"));
    EXPECT_EQ(wb_->revision, again ? revision : revision + 1);
    EXPECT_GT(uiWakes_, wakes);
  }
}

// The title loses spaces, tabs, line feeds and carriage returns at both ends; what is left must
// be non-empty and free of other control bytes.
TEST_F(ArchiveRenameRoad, RenameCutsBlanksAndRefusesControlBytes) {
  TaskSlot* task = createTask();
  ASSERT_NE(task, nullptr);
  struct Case {
    const char* payloadTitle;  // as JSON text
    const char* want;          // the stored title, or null for InvalidTaskTitle
  };
  static constexpr Case kCases[] = {
      {R"("\t\r\n Report \n\r\t")", "Report"},
      {R"("Two words")", "Two words"},
      {R"("\n\r\t")", nullptr},
      {R"("Re\u0001port")", nullptr},
      {R"("Line\nbreak")", nullptr},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.payloadTitle);
    const std::string payload = std::string(R"({"taskId":"1","title":)") + c.payloadTitle + "}";
    if (c.want != nullptr) {
      EXPECT_EQ(router_.call(kRenameMethod, payload), router_.ok(R"({"taskId":"1","renamed":true})"));
      EXPECT_EQ(task->title.view(), c.want);
    } else {
      EXPECT_EQ(router_.call(kRenameMethod, payload), router_.failed("InvalidTaskTitle"));
      EXPECT_EQ(task->title.view(), "Two words");
    }
  }
}

// The rename runs the application's pump before it sets the title, so work that has become due is
// done by the time the page has its answer: here the input queued behind a Run that has ended.
TEST_F(ArchiveRenameRoad, RenameStartsTheQueuedInputThatHasBecomeDue) {
  auto slow = testing_support::sseResponse(reply({"first"}));
  slow.headDelay = std::chrono::milliseconds(500);
  provider_.enqueue("/v1/messages", slow);
  provider_.enqueue("/v1/messages", testing_support::sseResponse(reply({"second"})));
  TaskSlot* task = createTask();
  ASSERT_NE(task, nullptr);
  ASSERT_EQ(router_.call(kRunMethod, runPayload(1, 1, "one")),
            router_.ok(R"({"accepted":true,"taskId":"1","runId":"1","reason":null})"));
  ASSERT_EQ(router_.call(kQueueInputMethod,
                         R"({"taskId":"1","runId":"1","operationId":"op-1","expectedBindingEpoch":"1",)"
                         R"("input":{"kind":"text","text":"next"}})"),
            router_.ok(R"({"operationId":"op-1","taskId":"1","accepted":true,"revision":"1","reason":null})"));
  RunSlot* first = findRun(*task, 1);
  ASSERT_NE(first, nullptr);
  // Only the run events are taken in meanwhile, never the pump, so the input stays queued.
  for (int i = 0; i < 15000 && first->completionAbsorbed == 0; ++i) {
    runWorkbenchStep(*wb_);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  ASSERT_NE(first->completionAbsorbed, 0);
  ASSERT_EQ(task->queuedInput.present, 1);
  ASSERT_EQ(findRun(*task, 2), nullptr);

  ASSERT_EQ(router_.call(kRenameMethod, R"({"taskId":"1","title":"Mine"})"),
            router_.ok(R"({"taskId":"1","renamed":true})"));
  EXPECT_EQ(task->queuedInput.present, 0);
  EXPECT_NE(findRun(*task, 2), nullptr);
  EXPECT_EQ(task->title.view(), "Mine");
  ASSERT_TRUE(runFolded(*task, 2));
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
