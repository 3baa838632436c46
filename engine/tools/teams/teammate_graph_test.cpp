// An idle teammate takes ready tasks of its team's graph task list: with the fake side tool's
// frontier holding ready task 42 below the team's inbox node, it claims the task under its agent
// id, receives the assigned-task block as its next user message and releases the claim when it
// is stopped.
#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "engine/kg/kg_nodes.h"
#include "engine/kg/kg_transport.h"
#include "engine/tools/agents/task_tool.h"
#include "engine/tools/teams/teammate_fixture_test.h"
#include "tests/support/scoped_env.h"

namespace engine::tools::teams::testing_teams {
namespace {

using ::testing::HasSubstr;

class TeammateGraphTest : public TeammateTest {
 protected:
  void SetUp() override {
    TeammateTest::SetUp();
    // The graph's own verbs run on a real store under the state root; the task verbs answer as
    // the script says.
    std::ofstream(kg_.file("script.json"))
        << R"({"task-frontier":{"exit":0,"stdout":"child_task\tparent\t1\t42\tstatus=open\treadiness=ready\tdepth=1\tclaimed_by=-\tpath=-\tWrite docs\n"},)"
        << R"("task-claim":{"exit":0,"stdout":""},"task-release":{"exit":0,"stdout":""},)"
        << R"("task-packet":{"exit":0,"stdout":"{\"task\":42}"}})";
    parent_.kind = KgTransportKind::exclusive_cli;
    parent_.storePath = "";
    parent_.executablePath = ORVANE_FAKE_VEXLIN_PROGRAM;
    parent_.domain = "proj";
    context_.kgTransport = &parent_;
    services_.childSettings->loopSettings.stateDirectory = kg_.path();
    createTeam();
    writeNodeIdFile(teamDirPath(lead_.teamsRoot, "alpha-team"), kKgInboxFile, 7);
  }
  std::string argv() const { return testing_support::TempDir::read(kg_.file("argv.log")); }

  testing_support::TempDir kg_;
  testing_support::ScopedEnv script_{"FAKE_VEXLIN_SCRIPT", kg_.file("script.json").c_str()};
  testing_support::ScopedEnv log_{"FAKE_VEXLIN_ARGV_LOG", kg_.file("argv.log").c_str()};
  KgTransport parent_;
};

TEST_F(TeammateGraphTest, AnIdleTeammateClaimsAReadyTaskAndReleasesItWhenStopped) {
  enqueue(Reply().text("ready"));
  testing_support::ScriptedResponse hang = Reply().text("x").response();
  hang.fault = testing_support::ScriptedResponse::Fault::HangBeforeHead;
  enqueue(std::move(hang));
  ASSERT_TRUE(spawn("worker").has_value());
  ASSERT_TRUE(provider_.waitForRequests(2, std::chrono::seconds(60)));
  const std::string store = kg_.path() + "/kg/store.kg";
  EXPECT_THAT(argv(), HasSubstr(R"(["task-frontier",")" + store + R"(","--limit","50","--","7"])"));
  EXPECT_THAT(argv(), HasSubstr(R"(["task-claim",")" + store + R"(","--by","worker@alpha-team","--","42"])"));
  EXPECT_THAT(bodies()[1], HasSubstr(R"(<assigned-task id=\"kg-42\">You have claimed this task from the team's shared task list as worker@alpha-team.)"));
  EXPECT_THAT(bodies()[1], HasSubstr(R"(Write docs\n<task-packet>{\"task\":42}</task-packet>\n</assigned-task>)"));
  EXPECT_THAT(argv(), ::testing::Not(HasSubstr("task-release")));

  closeTeammateRegistry(*lead_.registry);
  EXPECT_THAT(argv(), HasSubstr(R"(["task-release",")" + store + R"(","--by","worker@alpha-team","--","42"])"));
}

// A background job derives a transport of its own when it is launched, since the launching run's
// goes when that run ends: the job readies its store before its first request, after the
// launching run has let go of its transport.
TEST_F(TeammateGraphTest, ABackgroundJobReadiesAStoreOfItsOwnAfterItsLauncherIsGone) {
  testing_support::ScriptedResponse hang = Reply().text("x").response();
  hang.fault = testing_support::ScriptedResponse::Fault::HangBeforeHead;
  enqueue(std::move(hang));
  auto answer = agents::taskToolHandler(context_, R"({"prompt":"work","run_in_background":true})");
  ASSERT_TRUE(answer.has_value()) << errorName(answer.error());
  // The launching run is over: its transport is no longer reachable nor usable.
  context_.kgTransport = nullptr;
  parent_.kind = KgTransportKind::unconfigured;
  parent_.executablePath.reset();
  ASSERT_TRUE(provider_.waitForRequests(1, std::chrono::seconds(60)));
  EXPECT_THAT(argv(), HasSubstr(R"(["init",")" + kg_.path() + R"(/kg/store.kg","--"])"));
}

}  // namespace
}  // namespace engine::tools::teams::testing_teams
