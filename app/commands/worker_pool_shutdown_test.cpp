// The worker pool's shutdown over the real engine: a Run waiting on a Bash request in a
// "manual" task, another task's Run already finished.
#include "app/commands/worker_pool_shutdown.h"

#include <chrono>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "app/tasks/runtime/road_fixture_test.h"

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

}  // namespace
}  // namespace app::road_test
