// TaskStop of a real background agent job, launched through the Task tool against the fake
// model provider.
#include <chrono>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "engine/tools/agents/agent_tools_fixture_test.h"
#include "engine/tools/agents/task_output.h"
#include "engine/tools/agents/task_tool.h"
#include "engine/tools/tasks/task_tools.h"
#include "platform/json/parse.h"
#include "tests/support/matchers.h"

namespace engine::tools {
namespace {

using ::testing::MatchesRegex;
using agents::testing_agents::AgentToolsTest;
using agents::testing_agents::Reply;
using testing_support::ErrorIs;
using testing_support::IsOkAndHolds;

class TaskStopJobTest : public AgentToolsTest {
 protected:
  // The job's status once it is no longer running, read through TaskOutput.
  std::string finalStatus(std::string_view id) {
    for (;;) {
      auto answer = agents::taskOutputHandler(context_, fmt::format(R"({{"agent_job_id":"{}"}})", id));
      if (!answer) return std::string(errorName(answer.error()));
      auto parsed = platform::json::parse(*answer);
      std::string status(*parsed->find("status")->asString());
      if (status != "running") return status;
    }
  }
};

TEST_F(TaskStopJobTest, StoppingABackgroundJobAnswersKillingAndTheJobEndsKilled) {
  enqueue(slowed(Reply().text("one ").text("two ").text("three"), std::chrono::milliseconds(200)));
  auto launched = agents::taskToolHandler(
      context_, R"({"prompt":"work","subagent_type":"x","run_in_background":true})");
  ASSERT_TRUE(launched.has_value()) << errorName(launched.error()) << " " << detail_;
  const std::string id(*platform::json::parse(*launched)->find("agent_job_id")->asString());
  ASSERT_TRUE(provider_.waitForRequests(1, std::chrono::seconds(60)));

  // "agent_job_id" wins over "taskId".
  auto stopped = runTaskStop(context_, fmt::format(R"({{"taskId":"3","agent_job_id":"{}"}})", id));
  ASSERT_TRUE(stopped.has_value()) << errorName(stopped.error());
  EXPECT_THAT(*stopped, MatchesRegex(R"(\{"agent_job_id":"agent_[0-9a-f]{10}","status":"killing"\})"));
  EXPECT_EQ(finalStatus(id), "killed");
  // A finished job is not found any more, nor is a job of another owner.
  EXPECT_THAT(runTaskStop(context_, fmt::format(R"({{"taskId":"{}"}})", id)), ErrorIs(Error::JobNotFound));
  EXPECT_THAT(runTaskStop(context_, R"({"taskId":"agent_0123456789abcdef0"})"), ErrorIs(Error::JobNotFound));
}

}  // namespace
}  // namespace engine::tools
