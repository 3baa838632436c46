// Background agent jobs of a facade Session: the Session owns a job registry whose clients come
// from the Session's provider settings, its Runs' tools reach it, and destroySession ends every
// job (its hung model request cancelled, its thread joined) before the rest of the Session goes.
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "engine/core/run_fixture_test.h"
#include "engine/tools/agents/agent_jobs.h"
#include "engine/tools/agents/subagent_services.h"

namespace engine::core {
namespace {

using testing::HasSubstr;
using testing_run::Reply;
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

// A background job keeps the policy it was launched under: it holds a reference on the
// Session's snapshot until its thread ends, and without a mode of its own it runs in the
// snapshot's (this Session bypasses permissions), so its Write passes though nobody can be asked.
TEST_F(AgentJobsSessionRun, AJobHoldsTheSnapshotItWasLaunchedUnderAndRunsInItsMode) {
  SessionCore& core = *session->core;
  PolicySnapshot* launched = session->policySnapshot;
  ASSERT_NE(launched, nullptr);
  ASSERT_EQ(launched->references.load(), 1u);
  enqueue(Reply().tool("toolu_w", "Write", R"({"file_path":"made.txt","content":"x\n"})"));
  enqueueStalledReply("partial");
  tools::agents::AgentJobRequest request;
  request.prompt = "write it";
  request.loopSettings.maxTurns = 4;
  request.loopSettings.workingDirectory = workspace;
  request.loopSettings.toolContext.workingDirectory = workspace;
  request.tools = *core.subagents->parentTools;
  request.permissions.nonInteractive = true;
  request.permissions.matchContext.workingDirectory = workspace;
  request.agentType = "general-purpose";
  request.description = "write it";
  request.policyHolder = core.subagents->policyHolder;
  auto id = core.agentJobs->launchAgentJob(std::move(request));
  ASSERT_TRUE(id.has_value()) << errorName(id.error());
  ASSERT_TRUE(provider.waitForRequests(2, std::chrono::seconds(60)));
  EXPECT_TRUE(std::filesystem::exists(workspace + "/made.txt"));
  EXPECT_THAT(bodies()[1], testing::Not(HasSubstr("is_error")));
  EXPECT_EQ(launched->references.load(), 2u);

  tools::agents::AgentJob* job = core.agentJobs->findAgentJob(*id, {});
  ASSERT_NE(job, nullptr);
  EXPECT_TRUE(core.agentJobs->stopAgentJob(*job));
  core.agentJobs->releaseAgentJob(job);
  // The reference goes with the job's thread, after the job has published its outcome.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (launched->references.load() != 1u && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(launched->references.load(), 1u);
}

}  // namespace
}  // namespace engine::core
