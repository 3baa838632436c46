// A facade Session is a team lead: its lead context has the state root as teams root and the
// Session's id, its Runs' tools reach it through the Session's team services, its teammates get
// clients from the Session's provider settings, and destroySession ends every teammate (its hung
// model request cancelled, its thread joined) before the rest of the Session goes.
#include <chrono>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "engine/core/run_fixture_test.h"
#include "engine/support/time_ordered_id.h"
#include "engine/tools/teams/team_store.h"
#include "engine/tools/teams/team_tools.h"
#include "engine/tools/teams/teammate_registry.h"

namespace engine::core {
namespace {

using testing::HasSubstr;
using testing::Not;
using testing_run::Reply;
using testing_run::RunFixture;

class TeamSessionRun : public RunFixture {
 protected:
  void SetUp() override {
    RunFixture::SetUp();
    openSession();
  }
};

TEST_F(TeamSessionRun, TheSessionIsTheLeadOfItsTeams) {
  SessionCore& core = *session->core;
  ASSERT_NE(core.swarm, nullptr);
  ASSERT_NE(core.teamServices, nullptr);
  EXPECT_EQ(core.toolContext.teamServices, core.teamServices.get());
  EXPECT_EQ(core.teamServices->swarmContext(), core.swarm.get());
  EXPECT_EQ(core.teamServices->callingSessionId(), core.identity);
  const tools::teams::SwarmContext& lead = *core.swarm;
  EXPECT_EQ(lead.teamsRoot, core.layout.stateRoot);
  EXPECT_EQ(lead.sessionId, core.identity);
  EXPECT_TRUE(support::parseLeaseId(lead.sessionId).has_value());
  EXPECT_EQ(lead.memberName, "team-lead");
  EXPECT_TRUE(lead.isLead);
  EXPECT_FALSE(lead.processBackend);
  EXPECT_TRUE(lead.currentTeam.empty());
}

TEST_F(TeamSessionRun, DestroyingTheSessionEndsAWorkingTeammate) {
  SessionCore& core = *session->core;
  ASSERT_TRUE(tools::teams::teamCreate(
                  tools::teams::TeamCall{.swarm = core.swarm.get(), .callingSessionId = core.identity},
                  "{\"name\":\"Alpha Team\"}")
                  .has_value());
  // The teammate's request: the stream stops after its first events and never ends by itself.
  enqueueStalledReply("partial");
  tools::TeammateSpawnRequest request;
  request.name = "worker";
  request.prompt = "long work";
  request.agentType = "general-purpose";
  request.loopSettings.maxTurns = 4;
  request.permissions.nonInteractive = true;
  auto spawned = core.teamServices->spawnTeammate(std::move(request));
  ASSERT_TRUE(spawned.has_value()) << errorName(spawned.error());
  EXPECT_EQ(spawned->agentId, "worker@alpha-team");
  ASSERT_TRUE(provider.waitForRequests(1, std::chrono::seconds(60)));
  EXPECT_THAT(bodies()[0], HasSubstr("long work"));
  const std::string config = tools::teams::teamConfigPath(core.layout.stateRoot, "alpha-team");
  ASSERT_TRUE(tools::teams::readTeamConfig(config)->members.at(0).isActive);

  // Only cancelling the hung request ends the teammate's run: destroySession returns once the
  // teammate's thread has marked its member inactive and ended.
  destroyOpenSession();
  std::optional<tools::teams::TeamConfig> after = tools::teams::readTeamConfig(config);
  ASSERT_TRUE(after.has_value());  // the team's files stay, as after a crash
  ASSERT_EQ(after->members.size(), 1u);
  EXPECT_FALSE(after->members[0].isActive);
}

// Only a teammate is told that its plain text reaches nobody: its every request carries the
// team-collaboration text, the lead's Run of the same team does not.
TEST_F(TeamSessionRun, ATeammatesPromptHoldsTheTeamTextAndTheLeadsDoesNot) {
  SessionCore& core = *session->core;
  ASSERT_TRUE(tools::teams::teamCreate(
                  tools::teams::TeamCall{.swarm = core.swarm.get(), .callingSessionId = core.identity},
                  "{\"name\":\"Alpha Team\"}")
                  .has_value());
  enqueue(Reply().text("lead here"));
  ASSERT_EQ(startText(1, "lead work").status, 0u);
  ASSERT_EQ(bodies().size(), 1u);
  EXPECT_THAT(bodies()[0], Not(HasSubstr("Team collaboration")));

  enqueue(Reply().text("ready"));
  tools::TeammateSpawnRequest request;
  request.name = "worker";
  request.prompt = "teammate work";
  request.agentType = "general-purpose";
  request.loopSettings.systemPrompt = "You are a teammate.";
  request.loopSettings.maxTurns = 2;
  request.permissions.nonInteractive = true;
  ASSERT_TRUE(core.teamServices->spawnTeammate(std::move(request)).has_value());
  ASSERT_TRUE(provider.waitForRequests(2, std::chrono::seconds(60)));
  const std::string teammate = bodies()[1];
  EXPECT_THAT(teammate, HasSubstr("teammate work"));
  // The request body's JSON carries the prompt's line feeds as "\n".
  EXPECT_THAT(teammate, HasSubstr(R"(You are a teammate.\n\n# Team collaboration (active team)\nYou are part of a team.)"));
}

}  // namespace
}  // namespace engine::core
