/*
 * Tests the scheduler's entry points at three depths. Reason classes, argument parsing and
 * workspace names are checked against tables of inputs. Outcome reading works on Run slots filled
 * by hand, without a worker. The start itself runs on a real runtime with a scripted provider, a
 * temp folder and store I/O that can be made to fail. The start tests divide at the save: a
 * refusal up to it must leave no task, row or folder, and a refusal after it must keep the task
 * with its Run settled.
 */
#include "app/tasks/runtime/scheduler_callbacks.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "app/stores/budget.h"
#include "app/stores/compose.h"
#include "app/stores/history_file_store.h"
#include "app/stores/history_load.h"
#include "app/stores/job_queue.h"
#include "app/tasks/runtime/automatic_workspace.h"
#include "app/tasks/runtime/automatic_root_fixture_test.h"

namespace app {
namespace {

TEST(ScheduledReasonClass, EachStartErrorHasTheClassTheSchedulerReports) {
  // The last three errors have no case of their own in the function and check its default.
  const std::pair<Error, std::uint8_t> cases[] = {
      {Error::ExecutionUnavailable, 1},       {Error::ExecutionGenerationMismatch, 1},
      {Error::ExecutionInUse, 1},             {Error::UnknownWorkspace, 2},
      {Error::WorkspaceUnavailable, 2},       {Error::WorkspaceRemovalInProgress, 2},
      {Error::ExecutorShuttingDown, 3},       {Error::QueueFull, 3},
      {Error::RunCapacity, 3},                {Error::WorkspaceCapacity, 3},
      {Error::CompactCapacity, 3},            {Error::TaskCapacity, 3},
      {Error::TaskPersistenceFailed, 5},      {Error::TaskPersistenceOutcomeUnknown, 5},
      {Error::OutOfMemory, 5},
  };
  for (const auto& [error, reasonClass] : cases)
    EXPECT_EQ(scheduledReasonClass(errorNumber(error)), reasonClass) << errorName(error);
}

TEST(RecoverArguments, OnlyASingleStringMemberIsAccepted) {
  struct Case {
    std::string text;
    bool accepted;
  };
  // Each refused text breaks one rule: a second member, a number, a repeated key, another key, no
  // member, text after the object, an array as root, a null value. They must all answer
  // InvalidBridgePayload, so none may pass for a lack of memory.
  const Case cases[] = {
      {R"({"expectedRevision":"7"})", true},
      {R"({"expectedRevision":"7","x":1})", false},
      {R"({"expectedRevision":7})", false},
      {R"({"expectedRevision":"7","expectedRevision":"8"})", false},
      {R"({"other":"7"})", false},
      {R"({})", false},
      {R"({"expectedRevision":"7"} x)", false},
      {R"(["7"])", false},
      {R"({"expectedRevision":null})", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = parseRecoverArguments(c.text, systemStateAllocator());
    EXPECT_EQ(r.has_value(), c.accepted);
    if (r) {
      EXPECT_EQ(r->view(), "7");
      freeRecoverArgument(*r);
    } else {
      EXPECT_EQ(r.error(), Error::InvalidBridgePayload);
    }
  }
  // 4,096 bytes are read, 4,097 refused.
  const std::string prefix = R"({"expectedRevision":")";
  // The prefix is 21 bytes and the closing quote and brace are 2, so 4,073 digits make exactly
  // 4,096 bytes. The text below takes one digit more.
  std::string fits = prefix + std::string(4096 - prefix.size() - 2, '1') + "\"}";
  ASSERT_EQ(fits.size(), 4096u);
  auto ok = parseRecoverArguments(fits, systemStateAllocator());
  ASSERT_TRUE(ok.has_value());
  freeRecoverArgument(*ok);
  std::string over = prefix + std::string(4096 - prefix.size() - 1, '1') + "\"}";
  ASSERT_EQ(over.size(), 4097u);
  EXPECT_FALSE(parseRecoverArguments(over, systemStateAllocator()).has_value());

  // The value is the caller's own block of the given allocator; a refused block is OutOfMemory.
  TestStateAllocator memory;
  auto owned = parseRecoverArguments(R"({"expectedRevision":"42"})", memory.allocator());
  ASSERT_TRUE(owned.has_value());
  // Asks the allocator itself, so a block taken from anywhere else would fail here even with the
  // right text in it.
  EXPECT_TRUE(memory.holds(owned->text));
  EXPECT_EQ(owned->view(), "42");
  freeRecoverArgument(*owned);
  EXPECT_EQ(memory.liveBlocks(), 0u);
  // The parser uses this allocator only for the copy of the value, so the text is still read as
  // valid and the error has to come from that one allocation.
  memory.refuseAllFrom(1);
  auto refused = parseRecoverArguments(R"({"expectedRevision":"42"})", memory.allocator());
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), Error::OutOfMemory);
  EXPECT_EQ(memory.liveBlocks(), 0u);
}

// Holds one task built by hand in row 3 with id 9, so a lookup that mixed up row and id would not
// find it.
class LatestRunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TaskSlot& t = wb_->tasks[3];
    t.present = 1;
    t.id = 9;
    // The list only points at the fixture's array, so runs_ has to live as long as a test reads
    // the task through wb_.
    t.runs = List<RunSlot>{runs_.get(), 4};
  }
  // Plays the worker's part for one row: marks the worker finished and publishes a completion.
  // sessionClass is fixed at 1, which lets the tests see that it is carried over and not left at
  // its default of 0. The returned slot can be changed afterwards to try other states.
  RunSlot& settled(std::size_t row, std::uint64_t id, std::uint8_t phase, std::uint8_t outcome, std::uint8_t cause,
                   bool causePresent) {
    RunSlot& r = runs_[row];
    r.present = 1;
    r.id = id;
    r.worker.finished = 1;
    RunCompletion c;
    c.present = 1;
    c.phase = phase;
    c.outcome = outcome;
    c.cause = cause;
    c.causePresent = causePresent ? 1 : 0;
    c.sessionClass = 1;
    EXPECT_TRUE(publishRunCompletion(r, 0, c));
    return r;
  }
  std::unique_ptr<Workbench> wb_ = std::make_unique<Workbench>();
  std::unique_ptr<RunSlot[]> runs_ = std::make_unique<RunSlot[]>(4);
};

TEST_F(LatestRunTest, TheHighestRunIdDecidesAndAFailedProjectionOverridesIt) {
  // The task exists but has no present Run, which is kind 0; id 0 and the unknown id 10 are both
  // kind 1.
  EXPECT_EQ(scheduledTaskRunState(*wb_, 9).kind, 0);
  EXPECT_EQ(scheduledTaskRunState(*wb_, 0).kind, 1);
  EXPECT_EQ(scheduledTaskRunState(*wb_, 10).kind, 1);
  // The older Run sits in the later row, so a reader that went by slot order would take id 1 and
  // fail below.
  settled(2, 1, 4, 0, 0, false);
  RunSlot& latest = settled(0, 2, 5, 1, 7, true);  // stopped on a required permission
  ScheduledRunState s = scheduledTaskRunState(*wb_, 9);
  EXPECT_EQ(s.kind, 2);
  EXPECT_EQ(s.waitingPermission, 1);
  EXPECT_EQ(s.outcome.terminalState, 5);
  EXPECT_EQ(s.outcome.sessionClass, 1);
  EXPECT_EQ(s.outcome.reportFlag, 0);
  // Set together with the forced completion to show that the report flag still follows the Run
  // when state, outcome and cause are replaced.
  latest.diagnosticTruncated = 1;
  latest.forcedCompletion = ForcedCompletion{1, 1};
  LatestRunOutcome o = latestRunOutcome(wb_->tasks[3].runs);
  EXPECT_EQ(o.terminalState, 8);
  EXPECT_EQ(o.outcome, 5);
  EXPECT_EQ(o.cause, 18);
  EXPECT_EQ(o.reportFlag, 1);
  EXPECT_EQ(o.sessionClass, 1);
  // The value comes first and the present flag second, so this one is present with value 0 and
  // takes the other branch, not the Run's own completion.
  latest.forcedCompletion = ForcedCompletion{0, 1};
  o = latestRunOutcome(wb_->tasks[3].runs);
  EXPECT_EQ(o.outcome, 4);
  EXPECT_EQ(o.cause, 4);
  // A newer Run whose worker has not finished hides the older outcome.
  RunSlot& running = runs_[1];
  running.present = 1;
  running.id = 3;
  EXPECT_EQ(latestRunOutcome(wb_->tasks[3].runs).present, 0);
  EXPECT_EQ(scheduledTaskRunState(*wb_, 9).kind, 0);
}

// An outcome is read only once the worker has finished the Run, even with its completion already
// published; the report flag follows the stored diagnostic, and a permission cause counts only
// when it is present.
TEST_F(LatestRunTest, AnUnfinishedRunOrAnAbsentCauseReadsNothingOfIt) {
  RunSlot& run = settled(0, 4, 5, 1, 7, false);
  ScheduledRunState s = scheduledTaskRunState(*wb_, 9);
  EXPECT_EQ(s.kind, 2);
  EXPECT_EQ(s.waitingPermission, 0);
  EXPECT_EQ(s.outcome.reportFlag, 0);
  // A diagnostic counts whether the worker published it (its length beside the completion) or
  // the UI thread has already taken it into the Run.
  const char kept[] = "failed";
  // Each source of the flag is set alone and cleared again, so each check depends on one term of
  // the condition.
  run.diagnosticRedacted = 1;
  EXPECT_EQ(latestRunOutcome(wb_->tasks[3].runs).reportFlag, 1) << "redacted";
  run.diagnosticRedacted = 0;
  run.completionCompanion = 6;
  EXPECT_EQ(latestRunOutcome(wb_->tasks[3].runs).reportFlag, 1) << "published with the completion";
  run.completionCompanion = 0;
  // The length 6 leaves out the terminating zero of kept.
  run.diagnostic = ByteText{kept, 6};
  EXPECT_EQ(latestRunOutcome(wb_->tasks[3].runs).reportFlag, 1) << "taken into the Run";
  run.diagnostic = ByteText{};
  // Only this flag changes and the completion stays published, so the empty outcome can come from
  // the finished check alone.
  run.worker.finished = 0;
  EXPECT_EQ(latestRunOutcome(wb_->tasks[3].runs).present, 0);
  EXPECT_EQ(scheduledTaskRunState(*wb_, 9).kind, 0);

  // A finished worker whose completion was never published reads as nothing either.
  RunSlot& unpublished = runs_[1];
  // Id 5 outranks id 4 and its worker is finished, so only the latch check can turn this Run away.
  unpublished.present = 1;
  unpublished.id = 5;
  unpublished.worker.finished = 1;
  EXPECT_EQ(latestRunOutcome(wb_->tasks[3].runs).present, 0);
  EXPECT_EQ(scheduledTaskRunState(*wb_, 9).kind, 0);
}

// The scheduler's Run start over the real engine: an automatic root and the history store in the
// test's temp folder, the history written through the fault-injecting layer.
class ScheduledStartTest : public road_test::AutomaticRootRoad {
 protected:
  void SetUp() override {
    RoadFixture::SetUp();
    // The root gets this fixture's own store and its fault layer, which is what lets a test make
    // the history write of a start fail.
    ASSERT_NO_FATAL_FAILURE(holdAutomaticRoot(store_, faulting_.io()));
  }
  void TearDown() override {
    RoadFixture::TearDown();
    // Released after the base tear-down, so the root is still held while that runs.
    releaseAutomaticRoot();
  }

  // Lists the disk and not the workbench, so a folder that a rollback forgot shows up even when
  // its row is gone.
  std::vector<std::string> folders() const {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(root_)) names.push_back(e.path().filename().string());
    return names;
  }
  std::size_t presentTasks() const {
    std::size_t n = 0;
    // Adding the flag counts rows as long as present is 0 or 1.
    for (const TaskSlot& t : wb_->tasks) n += t.present;
    return n;
  }
  std::size_t automaticRows() const {
    std::size_t n = 0;
    for (const WorkspaceRow& w : wb_->workspaces) n += w.present != 0 && w.automatic != 0 ? 1 : 0;
    return n;
  }
  // The task's last Run in slot order: the one the scheduled start made.
  static RunSlot* lastRun(TaskSlot& t) {
    // Stays null when the task has no present Run, so callers assert before they use it.
    RunSlot* run = nullptr;
    for (RunSlot& rs : t.runs)
      if (rs.present != 0) run = &rs;
    return run;
  }
  // Reads the raw file, so a title found in it was really written and is not just held in memory.
  std::string storeFile() const { return testing_support::TempDir::read(temp_.path() + "/workbench/" + std::string(kHistoryStoreFileName)); }

  FaultingIo faulting_{posixStoreIo()};
  HistoryFileStore store_;
};

TEST(ScheduledWorkspaceName, TitleAndPlannedTimeWithinItsLength) {
  struct Case {
    std::string title;
    std::uint64_t plannedAt;
    std::string name;
  };
  // The two-byte character takes bytes 127 and 128, so a plain cut at 128 would keep half of it.
  // The expected name is the 127 letters alone.
  const std::string longTitle = std::string(127, 'a') + "\xC3\xA9tail";  // a 2-byte character across byte 128
  // 1'798'704'000 is a whole minute, so no seconds are shown; 7 more adds ":07". The empty title
  // gets the fallback name, and a time of 0 drops the separator along with the time.
  for (const Case& c : std::initializer_list<Case>{
           {"Hourly sync", 1'798'704'000, "Hourly sync \xC2\xB7 2026-12-31 08:00 UTC"},
           {"", 1'798'704'000, "Scheduled task \xC2\xB7 2026-12-31 08:00 UTC"},
           {"By hand", 1'798'704'007, "By hand \xC2\xB7 2026-12-31 08:00:07 UTC"},
           {"No time", 0, "No time"},
           {longTitle, 0, std::string(127, 'a')},
       })
    EXPECT_EQ(scheduledWorkspaceName(c.title, c.plannedAt), c.name) << c.title;
}

TEST_F(ScheduledStartTest, ANewTaskInAFreshAutomaticWorkspaceRunsThePrompt) {
  // Queued before the start, because the Run may ask for its reply as soon as it has been handed
  // over.
  provider_.enqueue("/v1/messages", testing_support::sseResponse(road_test::reply({"Report written."})));
  const std::uint64_t revision = wb_->revision;
  // The empty braces name no model, so the current selection is used; the last value is noAsk.
  ScheduledRunRequest request{"Nightly report", "Summarise the build logs", {}, true};
  request.plannedAt = 1'798'701'600;  // 2026-12-31 07:20 UTC
  const ScheduledRunResult r = startScheduledTaskRun(runtime_, request);
  ASSERT_EQ(r.error, 0) << errorName(static_cast<Error>(r.error));
  EXPECT_EQ(r.failed, 0);
  ASSERT_NE(r.taskId, 0u);
  // One rise for the whole start, although it makes a workspace, a task and a Run. A step that
  // raised the revision on its own would break this.
  EXPECT_EQ(wb_->revision, revision + 1);
  TaskSlot* t = task(r.taskId);
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->title.view(), "Nightly report");
  EXPECT_EQ(t->permissionInteraction, 1);  // the session may not ask
  // Looked up through the task's workspaceId, which checks the link from task to row; owningTask
  // below checks the way back.
  const WorkspaceRow* ws = nullptr;
  for (const WorkspaceRow& w : wb_->workspaces)
    if (w.present != 0 && w.id == t->workspaceId) ws = &w;
  ASSERT_NE(ws, nullptr);
  EXPECT_EQ(ws->automatic, 1);
  EXPECT_EQ(ws->owningTask, r.taskId);
  // Named after its scheduled task and the planned time, not one name for every run.
  EXPECT_EQ(ws->displayName.view(), "Nightly report \xC2\xB7 2026-12-31 07:20 UTC");
  ASSERT_EQ(folders().size(), 1u);
  EXPECT_EQ(ws->canonicalRoot.view(), root_ + "/" + folders()[0]);
  EXPECT_EQ(t->workspaceRoot.view(), ws->canonicalRoot.view());
  for (const CreatedFolderEntry& e : wb_->createdFolders) EXPECT_EQ(e.present, 0);  // the folder is kept
  // The task was saved before its Run was handed over.
  EXPECT_NE(storeFile().find("Nightly report"), std::string::npos);

  RunSlot* run = lastRun(*t);
  ASSERT_NE(run, nullptr);
  // Until the Run settles, scheduledTaskRunState would answer kind 0 and the provider might not
  // have been asked yet.
  ASSERT_TRUE(waitSettled(*t, *run));
  EXPECT_EQ(run->completion.phase, 4);
  ASSERT_EQ(provider_.requests().size(), 1u);
  EXPECT_NE(provider_.requests()[0].body.find("Summarise the build logs"), std::string::npos);
  const ScheduledRunState state = scheduledTaskRunState(*wb_, r.taskId);
  EXPECT_EQ(state.kind, 2);
  EXPECT_EQ(state.outcome.terminalState, 4);
  EXPECT_EQ(state.waitingPermission, 0);

  // A second run at the same time (started by hand twice in one second) is told apart.
  provider_.enqueue("/v1/messages", testing_support::sseResponse(road_test::reply({"Again."})));
  // The same request gives the same title and second. The first pass of the naming loop finds that
  // name taken and adds 2, and the next pass finds the new name free.
  const ScheduledRunResult again = startScheduledTaskRun(runtime_, request);
  ASSERT_EQ(again.error, 0) << errorName(static_cast<Error>(again.error));
  TaskSlot* second = task(again.taskId);
  ASSERT_NE(second, nullptr);
  for (const WorkspaceRow& w : wb_->workspaces)
    if (w.present != 0 && w.id == second->workspaceId) {
      EXPECT_EQ(w.displayName.view(), "Nightly report \xC2\xB7 2026-12-31 07:20 UTC (2)");
    }
  RunSlot* secondRun = nullptr;
  for (RunSlot& rs : second->runs)
    if (rs.present != 0) secondRun = &rs;
  ASSERT_NE(secondRun, nullptr);
  // Waiting here keeps the Run from still being at work when the fixture is torn down.
  ASSERT_TRUE(waitSettled(*second, *secondRun));
}

// Refusals before the Run is handed over leave nothing behind: no task, no workspace row, no
// folder, and the revision as it was.
TEST_F(ScheduledStartTest, RefusalsBeforeTheHandOverUndoEverything) {
  enum Arrange {
    kNotReady,
    kTaskRowsFull,
    kAutomaticRowsAtLimit,
    kWorkspaceRowsFull,
    kStopping,
    kStaleModel,
    kLeaseGate,
    kWriteFails,
    kWriteUnknown,
    kBadTitle
  };
  struct Case {
    const char* name;
    Arrange arrange;
    Error want;
    std::uint8_t reasonClass;
  };
  const Case kCases[] = {
      {"no ready execution", kNotReady, Error::ExecutionUnavailable, 1},
      {"every task row used", kTaskRowsFull, Error::TaskCapacity, 3},
      // Capacity is answered before the root is looked at, even when the root would refuse too.
      {"the automatic rows at their limit, the skill stores untrusted", kAutomaticRowsAtLimit,
       Error::WorkspaceCapacity, 3},
      {"every workspace row taken by the user's own, the skill stores untrusted", kWorkspaceRowsFull,
       Error::WorkspaceCapacity, 3},
      {"the task runtime stopping when the task is created", kStopping, Error::ExecutorShuttingDown, 3},
      {"the lease gate closed when the Run is prepared", kLeaseGate, Error::ExecutorShuttingDown, 3},
      {"a named model that is no longer selected", kStaleModel, Error::ExecutionGenerationMismatch, 1},
      {"the history write fails", kWriteFails, Error::TaskPersistenceFailed, 5},
      {"the history write's outcome is unknown", kWriteUnknown, Error::TaskPersistenceOutcomeUnknown, 5},
      {"the title is refused", kBadTitle, Error::InvalidTaskTitle, 5},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // The cases share one workbench, so the counters are taken anew for each; an earlier case may
    // have moved them.
    const std::uint64_t revision = wb_->revision;
    const std::uint64_t nextTaskId = wb_->nextTaskId;
    const std::uint64_t nextWorkspaceId = wb_->nextWorkspaceId;
    const std::uint64_t automaticLimit = wb_->automaticWorkspaceLimit;
    const skills::SkillStoreHealth managementHealth = stores_->skills.stores.managementHealth;
    ScheduledRunRequest request{"Nightly report", "Summarise the build logs", {}, true};
    // Remembers only the rows this case fills, so that putting them back does not clear a row that
    // was present before.
    std::vector<WorkspaceRow*> taken;
    switch (c.arrange) {
      case kNotReady: exec_.ready = false; break;
      case kTaskRowsFull:
        for (TaskSlot& t : wb_->tasks) t.present = 1;
        break;
      case kAutomaticRowsAtLimit:
        // A limit of 0 leaves no room without a single automatic row. The failed store health
        // gives the root a reason of its own to refuse, so getting WorkspaceCapacity proves that
        // room is checked first.
        wb_->automaticWorkspaceLimit = 0;
        stores_->skills.stores.managementHealth = skills::SkillStoreHealth::readFailed;
        break;
      case kWorkspaceRowsFull:
        for (WorkspaceRow& w : wb_->workspaces)
          if (w.present == 0) {
            w.present = 1;
            taken.push_back(&w);
          }
        stores_->skills.stores.managementHealth = skills::SkillStoreHealth::readFailed;
        break;
      // Gives the same error as the lease gate below but at an earlier step. Here creating the
      // task fails and only the workspace is taken back; with the gate closed the Run's
      // preparation fails and discard has to remove a task as well.
      case kStopping: runtime_.stopping = true; break;
      case kStaleModel: request.model = ExplicitModelBinding{"prov-9", "m", 1, 1}; break;
      case kLeaseGate: runtime_.leaseGate = true; break;
      // Both write faults strike after the Run is prepared, so they test the longest unwind: Run,
      // task slot, then workspace. A failed pwrite must read as a failed save and a failed fsync
      // as an unknown outcome.
      case kWriteFails: faulting_.arm(IoOp::pwrite, 1); break;
      case kWriteUnknown: faulting_.arm(IoOp::fsync, 2); break;
      case kBadTitle: request.title = "  \n"; break;
    }
    const ScheduledRunResult r = startScheduledTaskRun(runtime_, request);
    // The rows marked by kTaskRowsFull have no Run array and are freed here. A task that a
    // rollback left behind with its Run array stays present and is caught by presentTasks below.
    for (TaskSlot& t : wb_->tasks)
      if (t.runs.data == nullptr) t.present = 0;
    for (WorkspaceRow* w : taken) w->present = 0;
    // Every setting is put back whatever the case was, so the next case starts from a working
    // runtime.
    exec_.ready = true;
    wb_->automaticWorkspaceLimit = automaticLimit;
    stores_->skills.stores.managementHealth = managementHealth;
    runtime_.stopping = false;
    runtime_.leaseGate = false;
    faulting_.disarm();
    EXPECT_EQ(r.error, errorNumber(c.want)) << errorName(static_cast<Error>(r.error));
    EXPECT_EQ(r.reasonClass, c.reasonClass);
    EXPECT_EQ(r.failed, 1);
    EXPECT_EQ(r.taskId, 0u);
    EXPECT_EQ(presentTasks(), 0u);
    EXPECT_EQ(automaticRows(), 0u);
    EXPECT_TRUE(folders().empty());
    for (const CreatedFolderEntry& e : wb_->createdFolders) EXPECT_EQ(e.present, 0);
    for (std::uint64_t i = 0; i < host_->slotCount; ++i) EXPECT_EQ(host_->slots[i], nullptr);
    // The two save failures are left out: they fail after the start has reached its save, and the
    // test claims nothing about these counters then.
    if (c.want != Error::TaskPersistenceFailed && c.want != Error::TaskPersistenceOutcomeUnknown) {
      EXPECT_EQ(wb_->revision, revision);
      EXPECT_EQ(wb_->nextTaskId, nextTaskId);
    }
    EXPECT_TRUE(provider_.requests().empty());
    // The model and the capacity are settled before a workspace is made: not even an id is taken.
    if (c.arrange == kNotReady || c.arrange == kTaskRowsFull || c.arrange == kAutomaticRowsAtLimit ||
        c.arrange == kWorkspaceRowsFull ||
        c.arrange == kStaleModel) {
      EXPECT_EQ(wb_->nextWorkspaceId, nextWorkspaceId);
    }
  }
}

// A refusal of the Executor after the save keeps the saved task with its Run settled as
// interrupted, answers the refusal with its class and raises the revision.
TEST_F(ScheduledStartTest, AClosedExecutorAfterTheSaveKeepsTheTask) {
  // Closed before the start begins, yet the task still has to be made and saved: only the
  // hand-over of the Run needs the queue.
  closeJobQueue(executor_);
  const std::uint64_t revision = wb_->revision;
  const ScheduledRunResult r = startScheduledTaskRun(runtime_, {"Nightly report", "Summarise the build logs", {}, true});
  EXPECT_EQ(r.failed, 1);
  EXPECT_EQ(r.reasonClass, 3) << errorName(static_cast<Error>(r.error));
  // An id together with failed set is the answer of a refused hand-over alone; the earlier
  // refusals return id 0.
  ASSERT_NE(r.taskId, 0u);
  EXPECT_EQ(wb_->revision, revision + 1);
  TaskSlot* t = task(r.taskId);
  ASSERT_NE(t, nullptr);
  // One folder and one automatic row: the workspace must survive along with its task, since the
  // saved history names it.
  EXPECT_EQ(folders().size(), 1u);
  EXPECT_EQ(automaticRows(), 1u);
  RunSlot* run = lastRun(*t);
  ASSERT_NE(run, nullptr);
  EXPECT_EQ(run->completion.phase, 7);
  EXPECT_EQ(run->completion.outcome, 3);
  EXPECT_TRUE(provider_.requests().empty());
}


// A full Executor queue after the save: the saved task stays with its Run settled as interrupted,
// the answer is QueueFull itself with class 3, and the revision rises once.
TEST_F(ScheduledStartTest, AFullExecutorQueueAfterTheSaveAnswersQueueFullAndKeepsTheTask) {
  // The queue below has one worker and room for one waiting item. The first item keeps the worker
  // busy until release is set and the second takes the waiting place, so the Run finds no room.
  std::atomic<bool> running{false}, release{false};
  // The work item takes plain functions and a context pointer, so its lambda cannot capture the
  // flags and reaches them through this struct.
  struct Hold {
    std::atomic<bool>* running;
    std::atomic<bool>* release;
  } hold{&running, &release};
  auto full = createJobQueue(io_, systemStateAllocator(), 1, 1);
  ASSERT_TRUE(full.has_value());
  ASSERT_TRUE(enqueueWorkItem(*full, {1, &hold,
                                      [](void* c) {
                                        auto* h = static_cast<Hold*>(c);
                                        h->running->store(true);
                                        while (!h->release->load()) std::this_thread::yield();
                                      },
                                      [](void*) {}})
                  .has_value());
  while (!running.load()) std::this_thread::yield();
  // Added only once the first item is running. Sooner, that item might still hold the single
  // waiting place and this one would be refused.
  auto noop = [](void*) {};
  ASSERT_TRUE(enqueueWorkItem(*full, {2, nullptr, noop, noop}).has_value());
  runtime_.executor = *full;
  const std::uint64_t revision = wb_->revision;
  const ScheduledRunResult r = startScheduledTaskRun(runtime_, {"Nightly report", "Summarise the build logs", {}, true});
  // The runtime gets its own queue back before the full one is destroyed, so it does not keep a
  // pointer to a dead queue. release is set before the destruction because the held item loops
  // until it sees it.
  runtime_.executor = executor_;
  release.store(true);
  destroyJobQueue(*full);
  EXPECT_EQ(r.error, errorNumber(Error::QueueFull)) << errorName(static_cast<Error>(r.error));
  EXPECT_EQ(r.reasonClass, 3);
  EXPECT_EQ(r.failed, 1);
  ASSERT_NE(r.taskId, 0u);
  EXPECT_EQ(wb_->revision, revision + 1);
  TaskSlot* t = task(r.taskId);
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->title.view(), "Nightly report");
  EXPECT_EQ(automaticRows(), 1u);
  EXPECT_EQ(folders().size(), 1u);
  // The title is in the store file although the Run was refused, so the save came before the
  // hand-over.
  EXPECT_NE(storeFile().find("Nightly report"), std::string::npos);
  RunSlot* run = lastRun(*t);
  ASSERT_NE(run, nullptr);
  EXPECT_EQ(run->completion.phase, 7);
  EXPECT_EQ(run->completion.outcome, 3);
  EXPECT_TRUE(provider_.requests().empty());
}

}  // namespace
}  // namespace app
