// The application pump's queue walk and its MCP authority step, over a real task runtime: what
// keeps a queued input waiting, what holds it with its reason, and when the revision moves.

#include "app/commands/application_pump.h"

#include <array>
#include <functional>
#include <memory>

#include <gtest/gtest.h>

#include "app/commands/refused_restore_road_test.h"
#include "app/commands/run_start.h"
#include "app/mcp/mcp_authority.h"
#include "app/mcp/mcp_registry_state.h"
#include "app/stores/compose.h"

namespace app::commands::road_test {
namespace {

class PumpRoad : public RefusedRestoreRoad {
 protected:
  static void plantQueuedInput(TaskSlot& task) {
    task.queuedInput.present = 1;
    task.queuedInput.held = 0;
    task.queuedInput.heldReason = 0;
    task.queuedInput.heldReasonPresent = 0;
  }
  // The page's Run `runId` of task 1 ("one" for the first, "two" for the second), accepted and
  // folded.
  ::testing::AssertionResult ranAndFolded(TaskSlot& task, std::uint64_t runId) {
    const std::string id = std::to_string(runId);
    const auto reply = router_.call(kRunMethod, runPayload(1, 1, runId == 1 ? "one" : "two"));
    if (reply != router_.ok(R"({"accepted":true,"taskId":"1","runId":")" + id + R"(","reason":null})"))
      return ::testing::AssertionFailure() << "Run " << id << " was not accepted";
    return runFolded(task, runId);
  }
};

// A task with a queued input and no Run behind it: held "run_not_completed" once, unless the walk
// may not look at it (shutting down, a nested pass) or the task is not ready for a start (a lease
// out, already held). Nothing is ever started.
TEST_F(PumpRoad, TheWalkHoldsOnlyATaskThatIsReadyAndLeavesTheOthersAlone) {
  TaskSlot* task = createTask();
  ASSERT_NE(task, nullptr);
  struct Case {
    const char* what;
    std::function<void(TaskSlot&)> set, unset;
    bool held;
  };
  const Case cases[] = {
      {"ready, no Run yet", [](TaskSlot&) {}, [](TaskSlot&) {}, true},
      {"a lease out", [](TaskSlot& t) { t.leaseCounter = 1; }, [](TaskSlot& t) { t.leaseCounter = 0; }, false},
      {"already held", [](TaskSlot& t) { t.queuedInput.held = 1; }, [](TaskSlot& t) { t.queuedInput.held = 0; }, false},
      {"the application stopping", [this](TaskSlot&) { wb_->shuttingDown = 1; },
       [this](TaskSlot&) { wb_->shuttingDown = 0; }, false},
      {"a pass nested in the walk", [this](TaskSlot&) { wb_->pumpGuard = 1; }, [this](TaskSlot&) { wb_->pumpGuard = 0; },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    plantQueuedInput(*task);
    c.set(*task);
    const std::uint64_t revision = wb_->revision;
    const std::uint8_t guard = wb_->pumpGuard;
    runApplicationPump(runtime_, context_.pump);
    EXPECT_EQ(wb_->pumpGuard, guard) << "a nested pass leaves the guard to its owner";
    EXPECT_EQ(task->queuedInput.present, 1);
    if (c.held) {
      EXPECT_EQ(task->queuedInput.held, 1);
      EXPECT_EQ(task->queuedInput.heldReason, kReasonRunNotCompleted);
      EXPECT_EQ(task->queuedInput.heldReasonPresent, 1);
      EXPECT_EQ(wb_->revision, revision + 1);
      // Held once: the next pass changes nothing.
      runApplicationPump(runtime_, context_.pump);
      EXPECT_EQ(wb_->revision, revision + 1);
    } else {
      EXPECT_EQ(task->queuedInput.heldReasonPresent, 0);
      EXPECT_EQ(wb_->revision, revision);
    }
    c.unset(*task);
  }
  EXPECT_EQ(findRun(*task, 1), nullptr);
}

// The walk alone (the central step would settle these itself): a task with an approval change
// pending or another operation under way keeps its queued input as it is.
TEST_F(PumpRoad, TheWalkLeavesATaskWithAPendingChangeOrAnOperationUnderWay) {
  TaskSlot* task = createTask();
  ASSERT_NE(task, nullptr);
  struct Case {
    const char* what;
    void (*set)(TaskSlot&, std::uint8_t);
  };
  const Case cases[] = {
      {"an approval change pending", [](TaskSlot& t, std::uint8_t on) { t.approvalChange.present = on; }},
      {"a compaction under way",
       [](TaskSlot& t, std::uint8_t on) {
         // Its row is there and has published nothing yet.
         t.compacts[0].present = on;
         t.compacts[0].id = on != 0 ? 9 : 0;
         t.activeOperationId = on != 0 ? 9 : 0;
         t.activeOperationKind = on != 0 ? 2 : 0;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    plantQueuedInput(*task);
    c.set(*task, 1);
    const std::uint64_t revision = wb_->revision;
    EXPECT_FALSE(startQueuedInputs(runtime_, runtimeTaskServices(runtime_)));
    c.set(*task, 0);
    EXPECT_EQ(task->queuedInput.present, 1);
    EXPECT_EQ(task->queuedInput.held, 0);
    EXPECT_EQ(task->queuedInput.heldReasonPresent, 0);
    EXPECT_EQ(wb_->revision, revision);
    // Without it the same task is held at once: no Run stands behind its input.
    EXPECT_FALSE(startQueuedInputs(runtime_, runtimeTaskServices(runtime_)));
    EXPECT_EQ(task->queuedInput.heldReason, kReasonRunNotCompleted);
    EXPECT_EQ(wb_->revision, revision + 1);
  }
  task->queuedInput.present = 0;
  task->queuedInput.held = 0;
}

// Behind a completed Run, a scheduled occurrence of the task that was submitted and whose outcome
// is not confirmed yet holds the input "schedule_completion_unconfirmed" instead of starting it.
TEST_F(PumpRoad, AnUnconfirmedScheduledRunOfTheTaskHoldsItsQueuedInput) {
  provider_.enqueue("/v1/messages", testing_support::sseResponse(reply({"first"})));
  TaskSlot* task = createTask();
  ASSERT_NE(task, nullptr);
  ASSERT_TRUE(ranAndFolded(*task, 1));
  auto stores = std::make_unique<ComposedStores>();
  std::array<ScheduledTaskRecord, 2> records{};
  records[1].present = 1;
  records[1].occurrenceCount = 2;
  records[1].occurrences[0].taskId = task->id + 1;  // another task's
  records[1].occurrences[0].result = kOccurrenceSubmitted;
  records[1].occurrences[1].taskId = task->id;
  records[1].occurrences[1].result = kOccurrenceSubmitted;
  ScheduledTaskList& list = stores->scheduledTasks.list;
  list.records = records.data();
  list.capacity = records.size();
  plantQueuedInput(*task);
  const std::uint64_t revision = wb_->revision;
  // The walk alone: the central step would settle the occurrence itself.
  wb_->stores = stores.get();
  const bool started = startQueuedInputs(runtime_, runtimeTaskServices(runtime_));
  wb_->stores = nullptr;
  list.records = nullptr;
  list.capacity = 0;
  EXPECT_FALSE(started);
  EXPECT_EQ(task->queuedInput.present, 1);
  EXPECT_EQ(task->queuedInput.held, 1);
  EXPECT_EQ(task->queuedInput.heldReason, kReasonScheduleCompletionUnconfirmed);
  EXPECT_EQ(wb_->revision, revision + 1);
  EXPECT_EQ(findRun(*task, 2), nullptr);
  task->queuedInput.present = 0;
  task->queuedInput.held = 0;
}

// Only an occurrence of this task that was submitted and whose outcome is not confirmed holds the
// input for the schedule; a confirmed one, one in another state or another task's goes on to the
// start. The start is made to fail here (the input names another binding epoch), so a start shows
// as the hold with the start's own reason.
TEST_F(PumpRoad, OnlyThisTasksUnconfirmedSubmittedOccurrenceHoldsForTheSchedule) {
  provider_.enqueue("/v1/messages", testing_support::sseResponse(reply({"first"})));
  TaskSlot* task = createTask();
  ASSERT_NE(task, nullptr);
  ASSERT_TRUE(ranAndFolded(*task, 1));
  struct Case {
    const char* what;
    std::uint64_t taskOffset;
    std::uint8_t result;
    std::uint8_t confirmed;
    std::uint8_t reason;
  };
  const Case cases[] = {
      {"submitted, unconfirmed", 0, kOccurrenceSubmitted, 0, kReasonScheduleCompletionUnconfirmed},
      {"submitted, confirmed", 0, kOccurrenceSubmitted, 1, kReasonBindingChanged},
      {"not submitted", 0, kOccurrenceSubmitted + 1, 0, kReasonBindingChanged},
      {"another task's", 1, kOccurrenceSubmitted, 0, kReasonBindingChanged},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto stores = std::make_unique<ComposedStores>();
    std::array<ScheduledTaskRecord, 1> records{};
    records[0].present = 1;
    records[0].occurrenceCount = 1;
    records[0].occurrences[0].taskId = task->id + c.taskOffset;
    records[0].occurrences[0].result = c.result;
    records[0].occurrences[0].notificationSent = c.confirmed;
    stores->scheduledTasks.list.records = records.data();
    stores->scheduledTasks.list.capacity = records.size();
    plantQueuedInput(*task);
    task->queuedInput.bindingEpoch = task->bindingEpoch + 1;
    wb_->stores = stores.get();
    const bool started = startQueuedInputs(runtime_, runtimeTaskServices(runtime_));
    wb_->stores = nullptr;
    stores->scheduledTasks.list.records = nullptr;
    stores->scheduledTasks.list.capacity = 0;
    EXPECT_FALSE(started);
    EXPECT_EQ(task->queuedInput.held, 1);
    EXPECT_EQ(task->queuedInput.heldReason, c.reason);
    EXPECT_EQ(findRun(*task, 2), nullptr);
  }
  task->queuedInput.present = 0;
  task->queuedInput.held = 0;
}

// The Run that decides is the task's latest: a failed Run after a completed one holds the input
// "run_not_completed", though an earlier Run completed. (The input names another binding epoch,
// so a start the walk wrongly tried would show as a hold with the start's own reason.)
TEST_F(PumpRoad, TheLatestRunDecidesAndAnEarlierCompletedOneDoesNot) {
  provider_.enqueue("/v1/messages", testing_support::sseResponse(reply({"first"})));
  testing_support::ScriptedResponse refused;
  refused.status = 400;
  refused.body = R"({"type":"error","error":{"type":"invalid_request_error","message":"refused"}})";
  provider_.enqueue("/v1/messages", refused);
  TaskSlot* task = createTask();
  ASSERT_NE(task, nullptr);
  ASSERT_TRUE(ranAndFolded(*task, 1));
  ASSERT_TRUE(ranAndFolded(*task, 2));
  ASSERT_EQ(findRun(*task, 1)->completion.outcome & 7, 0);
  ASSERT_NE(findRun(*task, 2)->completion.outcome & 7, 0);
  plantQueuedInput(*task);
  task->queuedInput.bindingEpoch = task->bindingEpoch + 1;
  EXPECT_FALSE(startQueuedInputs(runtime_, runtimeTaskServices(runtime_)));
  EXPECT_EQ(task->queuedInput.held, 1);
  EXPECT_EQ(task->queuedInput.heldReason, kReasonRunNotCompleted);
  task->queuedInput.present = 0;
  task->queuedInput.held = 0;
}

// A completion the walk may not decide on yet leaves the queued input alone, neither started nor
// held: the latest Run has not published its outcome (its completion wakes the loop later), or an
// earlier Run published one the central step has not taken in. The same task with both settled
// goes on to the start. (The input names another binding epoch, so a start the walk wrongly tried
// would show as a hold with the start's own reason.)
TEST_F(PumpRoad, ACompletionNotPublishedOrNotTakenInYetNeitherStartsNorHoldsTheInput) {
  provider_.enqueue("/v1/messages", testing_support::sseResponse(reply({"first"})));
  provider_.enqueue("/v1/messages", testing_support::sseResponse(reply({"second"})));
  TaskSlot* task = createTask();
  ASSERT_NE(task, nullptr);
  ASSERT_TRUE(ranAndFolded(*task, 1));
  ASSERT_TRUE(ranAndFolded(*task, 2));
  RunSlot& first = *findRun(*task, 1);
  RunSlot& latest = *findRun(*task, 2);
  ASSERT_EQ(latest.completion.outcome & 7, 0);
  struct Case {
    const char* what;
    std::function<void()> set, unset;
  };
  const Case cases[] = {
      {"the latest Run has not published its completion", [&] { latest.completionLatch.store(0); },
       [&] { latest.completionLatch.store(2); }},
      {"an earlier Run's completion is not taken in", [&] { first.completionAbsorbed = 0; },
       [&] { first.completionAbsorbed = 1; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    plantQueuedInput(*task);
    task->queuedInput.bindingEpoch = task->bindingEpoch + 1;
    c.set();
    const std::uint64_t revision = wb_->revision;
    EXPECT_FALSE(startQueuedInputs(runtime_, runtimeTaskServices(runtime_)));
    c.unset();
    EXPECT_EQ(task->queuedInput.present, 1);
    EXPECT_EQ(task->queuedInput.held, 0);
    EXPECT_EQ(task->queuedInput.heldReasonPresent, 0);
    EXPECT_EQ(wb_->revision, revision);
    EXPECT_EQ(findRun(*task, 3), nullptr);
    // Settled, the walk reaches the start, which refuses the stale binding epoch.
    EXPECT_FALSE(startQueuedInputs(runtime_, runtimeTaskServices(runtime_)));
    EXPECT_EQ(task->queuedInput.held, 1);
    EXPECT_EQ(task->queuedInput.heldReason, kReasonBindingChanged);
  }
  task->queuedInput.present = 0;
  task->queuedInput.held = 0;
}

// A central step that asks for the MCP authority to be looked at again: the pump refreshes it and
// advances the revision only while MCP management is up and its authority is not shutting down.
TEST_F(PumpRoad, TheMcpAuthorityIsLookedAtAgainOnlyWhileItCanAnswer) {
  TaskSlot* task = createTask();
  ASSERT_NE(task, nullptr);
  mcp::McpManagementState management;
  management.present = true;
  struct Case {
    const char* what;
    bool composed, available, shuttingDown;
    bool refreshed;
  };
  const Case cases[] = {
      {"no MCP management", false, true, false, false},
      {"management unavailable", true, false, false, false},
      {"authority shutting down", true, true, true, false},
      {"up", true, true, false, true},
  };
  std::optional<std::uint64_t> baseline;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    management.authority.managementAvailable = c.available;
    management.authority.shuttingDown = c.shuttingDown;
    mcp::setMcpAuthorityClass(management, mcp::McpAuthorityClass::stale);
    runtime_.mcp = c.composed ? &management : nullptr;
    ASSERT_NO_FATAL_FAILURE(plantRefusedRestore(*task));
    const std::uint64_t revision = wb_->revision;
    runApplicationPump(runtime_, context_.pump);
    EXPECT_EQ(task->restoreJob, nullptr) << "the step took the restore in";
    const std::uint64_t moved = wb_->revision - revision;
    if (!baseline) baseline = moved;  // what the step itself announces for the restore
    EXPECT_EQ(moved, *baseline + (c.refreshed ? 1 : 0));
    EXPECT_EQ(management.authority.selection.authorityClass,
              c.refreshed ? mcp::McpAuthorityClass::unavailable : mcp::McpAuthorityClass::stale);
  }
}

}  // namespace
}  // namespace app::commands::road_test
