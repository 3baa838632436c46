// The worker pool's shutdown over the real engine: a Run waiting on a Bash request in a
// "manual" task, another task's Run already finished.
#include "app/commands/worker_pool_shutdown.h"

#include <chrono>
#include <filesystem>
#include <memory>
#include <thread>

#include <gtest/gtest.h>

#include "app/mcp/mcp_authority.h"
#include "app/mcp/mcp_registry_state.h"
#include "app/stores/compose.h"
#include "app/stores/history_writer.h"
#include "app/stores/persist.h"
#include "app/tasks/runtime/road_fixture_test.h"
#include "app/tasks/runtime/task_state_step.h"

namespace app::road_test {
namespace {

using namespace std::chrono_literals;

class WorkerPoolShutdownRoad : public RoadFixture {
 protected:
  static void countStop(void* self) noexcept { ++static_cast<WorkerPoolShutdownRoad*>(self)->fileWorkerStops_; }

  RunSlot* start(TaskSlot& task, std::string text) {
    RunRequest request = prepareText(task, text);
    EXPECT_EQ(request.error, 0);
    EXPECT_TRUE(startLeasedRun(runtime_, request).has_value());
    return request.error == 0 ? &task.runs[request.runIndex] : nullptr;
  }

  int fileWorkerStops_ = 0;
};

TEST_F(WorkerPoolShutdownRoad, AWaitingRunEndsForTheShutdownAndASecondCallStopsAfterTheWorkers) {
  TaskSlot* done = createTask(0);
  ASSERT_NE(done, nullptr);
  provider_.enqueue("/v1/messages", testing_support::sseResponse(reply({"finished"})));
  RunSlot* finished = start(*done, "say finished");
  ASSERT_NE(finished, nullptr);
  ASSERT_TRUE(waitSettled(*done, *finished));

  TaskSlot* task = createTask(0);
  ASSERT_NE(task, nullptr);
  provider_.enqueue("/v1/messages", testing_support::sseResponse(reply({}, {{"Bash", "{\"command\":\"touch x\"}"}})));
  RunSlot* waiting = start(*task, "make a file named x");
  ASSERT_NE(waiting, nullptr);
  TaskSessionSlot& slot = *task->session.slot;
  for (int i = 0; i < 30000 && sessionState(slot) != 3; ++i) std::this_thread::sleep_for(1ms);
  ASSERT_EQ(sessionState(slot), 3) << "the Run never waited for its permission";

  runtime_.fileWorkers = {this, &countStop};
  EXPECT_EQ(workerPoolShutdown(runtime_), 0);
  EXPECT_EQ(fileWorkerStops_, 1);
  EXPECT_TRUE(runtime_.workerPoolStopped);
  EXPECT_EQ(wb_->shuttingDown, 1);
  // The Executor's queue was closed, which waited for the stopped Run.
  EXPECT_EQ(waiting->worker.abortReason.load(), 4) << "asked to stop for the shutdown";
  EXPECT_EQ(waiting->completionLatch.load(), 2);
  EXPECT_EQ(waiting->worker.titleCancelled.load(), 1);
  EXPECT_EQ(finished->worker.abortReason.load(), 0) << "a finished Run keeps its own outcome";
  EXPECT_EQ(waiting->worker.completionState, 2);
  EXPECT_EQ(finished->worker.completionState, 2);
  EXPECT_FALSE(std::filesystem::exists(workspace_ + "/x"));

  // The second call does the first half again and returns before the Runs.
  waiting->worker.titleCancelled.store(0);
  finished->worker.titleCancelled.store(0);
  const std::uint64_t revision = wb_->revision;
  EXPECT_EQ(workerPoolShutdown(runtime_), 0);
  EXPECT_EQ(fileWorkerStops_, 2);
  EXPECT_EQ(waiting->worker.titleCancelled.load(), 0);
  EXPECT_EQ(finished->worker.titleCancelled.load(), 0);
  EXPECT_EQ(wb_->revision, revision);
  drainEvents();
}

// A Run held at the provider shows as running; the shutdown shows it stopping, ends it for the
// shutdown, moves every task's operation generation on (setting the overflow flag at its
// largest value) and makes no lease again.
TEST_F(WorkerPoolShutdownRoad, ARunningRunShowsStoppingAndNoLeaseIsMadeAfterwards) {
  TaskSlot* idle = createTask(0);
  ASSERT_NE(idle, nullptr);
  idle->sessionGeneration = UINT64_MAX;
  TaskSlot* task = createTask(0);
  ASSERT_NE(task, nullptr);
  testing_support::ScriptedResponse hang;
  hang.fault = testing_support::ScriptedResponse::Fault::HangBeforeHead;
  provider_.enqueue("/v1/messages", hang);
  RunSlot* run = start(*task, "wait at the provider");
  ASSERT_NE(run, nullptr);
  ASSERT_TRUE(provider_.waitForRequests(1, std::chrono::seconds(30)));
  for (int i = 0; i < 30000 && run->phase != 1; ++i) {
    (void)applyTaskStateMutation(runtime_);
    std::this_thread::sleep_for(1ms);
  }
  ASSERT_EQ(run->phase, 1) << "the Run never showed as running";
  ASSERT_NE(run->completionLatch.load(), 2);
  const std::uint64_t generation = task->sessionGeneration;

  EXPECT_EQ(workerPoolShutdown(runtime_), 0);
  EXPECT_EQ(run->phase, 3);
  EXPECT_EQ(run->completionLatch.load(), 2);
  EXPECT_EQ(run->completion.phase & 0xF, 7);
  EXPECT_EQ(run->completion.outcome & 7, 3);
  EXPECT_EQ(run->completion.cause & 0x1F, 3) << "app_shutdown";
  EXPECT_EQ(task->sessionGeneration, generation + 1);
  EXPECT_EQ(task->sessionGenerationOverflow, 0);
  EXPECT_EQ(idle->sessionGeneration, UINT64_MAX);
  EXPECT_EQ(idle->sessionGenerationOverflow, 1);

  // The idle task could take a Run by everything else it holds; the lease gate refuses it
  // before anything is reserved.
  const std::uint64_t leases = std::atomic_ref<std::uint64_t>(idle->leaseCounter).load();
  RunRequest refused = prepareText(*idle, "after the shutdown");
  EXPECT_EQ(refused.error, errorNumber(Error::ExecutorShuttingDown));
  EXPECT_EQ(std::atomic_ref<std::uint64_t>(idle->leaseCounter).load(), leases);
  for (const RunSlot& r : idle->runs) EXPECT_EQ(r.present, 0);
  drainEvents();
}

TEST_F(WorkerPoolShutdownRoad, TheMcpAuthorityStopsAndAskedRefreshesAreDropped) {
  mcp::McpManagementState management;
  management.present = true;
  management.authority.initialized = true;
  management.authority.managementAvailable = true;
  management.authority.refreshRequested = true;
  mcp::setMcpAuthorityClass(management, mcp::McpAuthorityClass::currentWithoutSelection);
  runtime_.mcp = &management;
  EXPECT_EQ(workerPoolShutdown(runtime_), 0);
  EXPECT_TRUE(management.authority.shuttingDown);
  EXPECT_FALSE(management.authority.refreshRequested);
  EXPECT_EQ(management.authority.selection.tag, 1);
  EXPECT_EQ(management.authority.selection.authorityClass, mcp::McpAuthorityClass::stale);
  EXPECT_FALSE(mcp::refreshMcpAuthorityForTasks(management).started) << "no refresh starts after the shutdown";
  runtime_.mcp = nullptr;
}

TEST_F(WorkerPoolShutdownRoad, AnArmedScheduledTaskTickIsCancelledOnce) {
  auto stores = std::make_unique<ComposedStores>();
  ScheduledTaskTimerSlot& tick = stores->scheduledTasks.timer;
  int cancels = 0;
  tick.context = &cancels;
  tick.disarm = [](void* count) { ++*static_cast<int*>(count); };
  tick.armed = 1;
  wb_->stores = stores.get();
  EXPECT_EQ(workerPoolShutdown(runtime_), 0);
  EXPECT_EQ(cancels, 1);
  EXPECT_EQ(tick.armed, 0);
  EXPECT_EQ(workerPoolShutdown(runtime_), 0);
  EXPECT_EQ(cancels, 1);
  wb_->stores = nullptr;
}

// A finished Run whose checkpoint export never ended: its record still holds one reference on
// the task's lease counter and the export's texts.
class WorkerPoolShutdownLeases : public WorkerPoolShutdownRoad {
 protected:
  RunSlot* finishedRunHoldingALease(TaskSlot*& task) {
    task = createTask(0);
    if (task == nullptr) return nullptr;
    provider_.enqueue("/v1/messages", testing_support::sseResponse(reply({"finished"})));
    RunSlot* run = start(*task, "say finished");
    if (run == nullptr || !waitSettled(*task, *run)) return nullptr;
    RunFollowUp& record = run->followUp;
    record.allocator = &host_->allocator;
    record.checkpoint.sessionIdLength = 4;
    record.checkpoint.sessionId = static_cast<char*>(host_->allocator.allocate(4, 1));
    std::atomic_ref<std::uint64_t>(task->leaseCounter).fetch_add(1);
    record.lease = &task->leaseCounter;
    record.leaseHeld = 1;
    record.state.store(1);
    return run;
  }
};

TEST_F(WorkerPoolShutdownLeases, ARecordLeftOpenIsClosedAndItsLeaseGivenBack) {
  TaskSlot* task = nullptr;
  RunSlot* run = finishedRunHoldingALease(task);
  ASSERT_NE(run, nullptr);
  const std::uint64_t leases = std::atomic_ref<std::uint64_t>(task->leaseCounter).load();
  EXPECT_EQ(workerPoolShutdown(runtime_), 0);
  EXPECT_EQ(std::atomic_ref<std::uint64_t>(task->leaseCounter).load(), leases - 1);
  EXPECT_EQ(run->followUp.leaseHeld, 0);
  EXPECT_EQ(run->followUp.lease, nullptr);
  EXPECT_EQ(run->followUp.state.load(), 4u);
  EXPECT_EQ(run->followUp.checkpoint.sessionId, nullptr) << "the export's texts were freed";
  // A second call settles nothing twice.
  EXPECT_EQ(workerPoolShutdown(runtime_), 0);
  EXPECT_EQ(std::atomic_ref<std::uint64_t>(task->leaseCounter).load(), leases - 1);
  drainEvents();
}

// A compaction's record left open the same way (a finished compaction, taken in, whose
// checkpoint export never ended) is closed as well and gives its lease reference back.
TEST_F(WorkerPoolShutdownLeases, ACompactionsRecordLeftOpenIsClosedAndItsLeaseGivenBack) {
  TaskSlot* task = nullptr;
  RunSlot* run = finishedRunHoldingALease(task);
  ASSERT_NE(run, nullptr);
  // The Run's record is settled already; the compaction's holds the open reference.
  run->followUp.state.store(4);
  run->followUp.leaseHeld = 0;
  run->followUp.lease = nullptr;
  host_->allocator.free(run->followUp.checkpoint.sessionId, 4, 1);
  run->followUp.checkpoint = CheckpointRecord{};
  CompactionRow* row = nullptr;
  for (CompactionRow& r : task->compacts)
    if (r.present == 0 && row == nullptr) row = &r;
  ASSERT_NE(row, nullptr) << "the task has no free compaction row";
  row->present = 1;
  row->id = 1;
  row->afterRunId = run->id;
  row->absorbed = 1;
  row->resultLatch.store(2);
  row->workerState.store(3);
  RunFollowUp& record = row->followUp;
  record.allocator = &host_->allocator;
  record.checkpoint.sessionIdLength = 4;
  record.checkpoint.sessionId = static_cast<char*>(host_->allocator.allocate(4, 1));
  record.lease = &task->leaseCounter;
  record.leaseHeld = 1;
  record.state.store(1);
  const std::uint64_t leases = std::atomic_ref<std::uint64_t>(task->leaseCounter).load();
  EXPECT_EQ(workerPoolShutdown(runtime_), 0);
  EXPECT_EQ(std::atomic_ref<std::uint64_t>(task->leaseCounter).load(), leases - 1);
  EXPECT_EQ(record.leaseHeld, 0);
  EXPECT_EQ(record.lease, nullptr);
  EXPECT_EQ(record.state.load(), 4u);
  EXPECT_EQ(record.checkpoint.sessionId, nullptr) << "the export's texts were freed";
  drainEvents();
}

TEST_F(WorkerPoolShutdownLeases, AReferenceAlreadyGoneIsFatal) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  TaskSlot* task = nullptr;
  RunSlot* run = finishedRunHoldingALease(task);
  ASSERT_NE(run, nullptr);
  std::atomic_ref<std::uint64_t>(task->leaseCounter).fetch_sub(1);
  run->followUp.lease = nullptr;
  EXPECT_DEATH((void)workerPoolShutdown(runtime_), "WorkerLease released more than once");
  run->followUp.leaseHeld = 0;
  run->followUp.state.store(4);
  drainEvents();
}

// With the history writer the running application has, a step's save is only owed (the writer
// gathers saves for a while, here longer than the test runs); the shutdown makes it, so the file
// holds the state the workers left and nothing stays owed.
class WorkerPoolShutdownSaved : public WorkerPoolShutdownRoad {
 protected:
  void SetUp() override {
    WorkerPoolShutdownRoad::SetUp();
    ASSERT_NO_FATAL_FAILURE(attachHistoryStore(store_, folder_, posixStoreIo()));
    HistoryWriterOptions options;
    options.store = &store_;
    options.write = wb_->historyFile.write;
    options.allocator = wb_->allocator;
    options.coalesceNs = 3'600'000'000'000;
    auto writer = startHistoryWriter(options);
    ASSERT_TRUE(writer.has_value());
    wb_->historyWriter = *writer;
    store_.writer = *writer;
  }
  void TearDown() override {
    if (wb_ != nullptr && wb_->historyWriter != nullptr) {
      HistoryWriter* writer = wb_->historyWriter;
      wb_->historyWriter = nullptr;
      store_.writer = nullptr;
      stopHistoryWriter(writer);
    }
    WorkerPoolShutdownRoad::TearDown();
    if (wb_ != nullptr) releaseKnownSecretRecord(*wb_);
    if (folder_ >= 0) ::close(folder_);
  }
  // The history file's bytes, empty while there is none.
  std::string historyOnDisk() const {
    const std::string path = temp_.path() + "/workbench/" + std::string(kHistoryStoreFileName);
    return std::filesystem::exists(path) ? testing_support::TempDir::read(path) : std::string();
  }
  int folder_ = -1;
  HistoryFileStore store_;
};

TEST_F(WorkerPoolShutdownSaved, ASaveTheStepOnlyOwesIsMadeByTheShutdown) {
  TaskSlot* task = createTask(0);
  ASSERT_NE(task, nullptr);
  provider_.enqueue("/v1/messages", testing_support::sseResponse(reply({"finished"})));
  RunSlot* run = start(*task, "say finished");
  ASSERT_NE(run, nullptr);
  ASSERT_TRUE(waitSettled(*task, *run));
  ASSERT_TRUE(stepUntil([&] { return wb_->historySaveOwed != 0; }, "the Run's end taken in with its save owed"));
  const std::string before = historyOnDisk();
  const std::uint64_t saves = wb_->historySaves;

  EXPECT_EQ(workerPoolShutdown(runtime_), 0);
  EXPECT_EQ(wb_->historySaveOwed, 0);
  EXPECT_GT(wb_->historySaves, saves);
  const std::string after = historyOnDisk();
  EXPECT_FALSE(after.empty());
  EXPECT_NE(after, before) << "the Run's end is on disk";
  drainEvents();
}

// A last save that fails for a reason other than the store's own write failures (here the
// history would hold the key: a workspace is named with it) is the shutdown's answer, and the
// revision advances with it, so the failure is not passed over as a state already told.
TEST_F(WorkerPoolShutdownSaved, ALastSaveRefusedIsAnsweredAndAdvancesTheRevision) {
  ASSERT_NE(createTask(0), nullptr);  // its binding makes the key one the Workbench knows
  const ByteText name = wb_->workspaces[0].displayName;
  const std::string keyed = "ws " + std::string(kKey);
  wb_->workspaces[0].displayName = byteText(keyed);
  const std::uint64_t revision = wb_->revision;
  EXPECT_EQ(workerPoolShutdown(runtime_), errorNumber(Error::TaskStoreEncodeFailed));
  EXPECT_EQ(wb_->revision, revision + 2) << "the store's health and the shutdown's answer";
  EXPECT_EQ(wb_->historyHealth, kHistoryHealthWriteFailed);
  EXPECT_EQ(historyOnDisk().find(kKey), std::string::npos);
  wb_->workspaces[0].displayName = name;
  drainEvents();
}

}  // namespace
}  // namespace app::road_test
