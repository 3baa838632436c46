// Background agent jobs of a facade Session: the Session owns a job registry whose clients come
// from the Session's provider settings, its Runs' tools reach it, and destroySession ends every
// job (its hung model request cancelled, its thread joined) before the rest of the Session goes.
#include <chrono>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "engine/core/run_fixture_test.h"
#include "engine/tools/agents/agent_jobs.h"
#include "engine/tools/agents/subagent_services.h"

namespace engine::core {
namespace {

using testing::HasSubstr;
using testing_run::RunFixture;

class AgentJobsSessionRun : public RunFixture {
 protected:
  void SetUp() override {
    RunFixture::SetUp();
    openSession();
  }
};

TEST_F(AgentJobsSessionRun, TheSessionsToolContextReachesItsRegistry) {
  SessionCore& core = *session->core;
  ASSERT_NE(core.agentJobs, nullptr);
  ASSERT_EQ(core.toolContext.subagentServices, core.subagents.get());
  EXPECT_EQ(core.subagents->registry, core.agentJobs.get());
  ASSERT_TRUE(core.subagents->parentTools.has_value());
  EXPECT_EQ(core.subagents->parentTools->size(), core.tools.size());
  ASSERT_TRUE(core.subagents->agentDefinitions.has_value());
  EXPECT_EQ(core.subagents->agentDefinitions->size(), 3u);
}

TEST_F(AgentJobsSessionRun, DestroyingTheSessionEndsItsJobDuringAStalledStream) {
  // The job's request: the stream stops after its first events and never ends by itself.
  enqueueStalledReply("partial");
  tools::agents::AgentJobRequest request;
  request.prompt = "long work";
  request.loopSettings.maxTurns = 4;
  request.permissions.nonInteractive = true;
  request.agentType = "general-purpose";
  request.description = "long work";
  auto id = session->core->agentJobs->launchAgentJob(std::move(request));
  ASSERT_TRUE(id.has_value()) << errorName(id.error());
  ASSERT_TRUE(provider.waitForRequests(1, std::chrono::seconds(60)));
  EXPECT_THAT(bodies()[0], HasSubstr("long work"));

  // Only cancelling the hung request ends the job's run: destroySession returns once the job
  // thread has ended.
  destroyOpenSession();
}

}  // namespace
}  // namespace engine::core
