// The road of a Run over the real engine and the fake provider: a task created with its
// session, a Run prepared, started on the Executor and settled, its events in the intake and
// what the provider was sent.
#include <algorithm>
#include <atomic>

#include <gtest/gtest.h>

#include "app/tasks/runtime/road_fixture_test.h"
#include "app/tasks/runtime/session_callbacks.h"
#include "tests/support/scoped_env.h"

namespace app::road_test {
namespace {

using RunRoadTest = RoadFixture;

TEST_F(RunRoadTest, ATextRunGoesFromPreparationToItsPublishedCompletion) {
  testing_support::ScopedEnv tz("TZ", "Asia/Kolkata");
  provider_.enqueue("/v1/messages", testing_support::sseResponse(reply({"Done."})));
  TaskSlot* task = createTask();
  ASSERT_NE(task, nullptr);
  TaskSessionSlot& slot = *task->session.slot;

  RunRequest request = prepareText(*task, "## Fix the build\n\nThe linker fails.");
  ASSERT_EQ(request.error, 0) << request.error;
  EXPECT_EQ(sessionState(slot), 1);
  EXPECT_EQ(task->leaseCounter, 2u);
  EXPECT_EQ(task->title.view(), "Fix the build");
  EXPECT_EQ(task->activeOperationKind, 1);

  auto started = startLeasedRun(runtime_, request);
  ASSERT_TRUE(started.has_value());
  RunSlot& run = task->runs[request.runIndex];
  ASSERT_TRUE(waitSettled(*task, run));
  EXPECT_EQ(run.completion.present, 1);
  EXPECT_EQ(run.completion.phase, 4);
  EXPECT_EQ(run.completion.outcome, 0);
  EXPECT_EQ(run.completion.causePresent, 0);
  EXPECT_EQ(run.completion.sessionClass, 0);
  EXPECT_EQ(run.worker.workerState.load(), 3);
  EXPECT_EQ(run.worker.titleState.load(), 3);
  EXPECT_EQ(task->leaseCounter, 0u);
  EXPECT_EQ(sessionState(slot), 0);
  EXPECT_EQ(run.worker.ended, 1);
  EXPECT_EQ(run.worker.finished, 1);
  EXPECT_EQ(run.elapsedMs.present, 1);

  const std::vector<RunEventKind> kinds = drainEvents();
  ASSERT_FALSE(kinds.empty());
  EXPECT_EQ(kinds.front(), RunEventKind::RunState);
  std::string order;
  for (RunEventKind k : kinds) order += std::to_string(static_cast<int>(k)) + " ";
  // From the first run state through the stream's end, and the engine's closing states after it.
  EXPECT_NE(std::find(kinds.begin(), kinds.end(), RunEventKind::StreamDone), kinds.end()) << order;
  EXPECT_EQ(kinds.back(), RunEventKind::RunState) << order;
  EXPECT_GT(wakes_.load(), 0);

  ASSERT_EQ(provider_.requests().size(), 1u);
  const std::string body = provider_.requests()[0].body;
  const auto system = body.find("\"system\"");
  ASSERT_NE(system, std::string::npos) << body;
  const auto identity = body.find("你是 Orvane 内的 AI 助手。", system);
  ASSERT_NE(identity, std::string::npos) << body;
  EXPECT_NE(body.find("orvane-time-context"), std::string::npos) << body;
  EXPECT_NE(body.find("System timezone: Asia/Kolkata (IANA), UTC+05:30"), std::string::npos) << body;
}

}  // namespace
}  // namespace app::road_test
