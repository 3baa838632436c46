// Process teammates are refused: the Task tool's name on a team whose teammates run as processes
// answers Unsupported after every check, with the member withdrawn and no worktree or branch of
// the teammate left in the repository; the checks before any file is touched answer first.
#include <filesystem>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "engine/support/git_run_test.h"
#include "engine/tools/teams/teammate_fixture_test.h"
#include "engine/tools/teams/teammate_process.h"
#include "tests/support/matchers.h"

namespace engine::tools::teams::testing_teams {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;
using support::git_testing::initRepository;
using support::git_testing::runGit;
using testing_support::ErrorIs;

// The working directory is a repository with one commit.
class ProcessTeammateTest : public TeammateTest {
 protected:
  void SetUp() override {
    TeammateTest::SetUp();
    initRepository(work_.path());
    work_.write("a.txt", "a\n");
    runGit(work_.path(), {"add", "a.txt"});
    runGit(work_.path(), {"commit", "-q", "-m", "first"});
    createTeam();
    lead_.processBackend = true;
  }
  ProcessTeammateRequest request(std::string_view name, std::string_view session = kLeadSession) {
    return ProcessTeammateRequest{.name = name,
                                  .worktreePath = worktree_,
                                  .baseRevision = "HEAD",
                                  .repository = work_.path(),
                                  .callingSessionId = session,
                                  .abortFlag = nullptr};
  }
  std::string worktree_ = work_.path() + "/state/worktrees/alpha-team-worker";
};

TEST_F(ProcessTeammateTest, TaskWithANameIsRefusedAndLeavesNothingBehind) {
  const std::string before = testing_support::TempDir::read(configPath());
  EXPECT_THAT(spawn("worker"), ErrorIs(Error::Unsupported));
  EXPECT_EQ(testing_support::TempDir::read(configPath()), before);
  EXPECT_TRUE(readTeamConfig(configPath())->members.empty());
  EXPECT_THAT(runGit(work_.path(), {"worktree", "list"}), Not(HasSubstr("teammate-worker")));
  EXPECT_EQ(runGit(work_.path(), {"branch", "--list", "teammate-worker"}), "");
  EXPECT_FALSE(fs::exists(worktree_));
  // A second try meets the same clean state.
  EXPECT_THAT(spawn("worker"), ErrorIs(Error::Unsupported));
  EXPECT_EQ(runGit(work_.path(), {"branch", "--list", "teammate-worker"}), "");
}

TEST_F(ProcessTeammateTest, TheChecksBeforeAnyFileIsTouchedAnswerFirst) {
  struct Case {
    std::string_view name;
    std::string_view teammate;
    std::string_view session;
    Error want;
  };
  const Case cases[] = {
      {"reserved name", "Team Lead", kLeadSession, Error::ReservedName},
      {"reserved in capitals", "TEAM-LEAD", kLeadSession, Error::ReservedName},
      {"empty name", "", kLeadSession, Error::BadName},
      {"malformed session", "worker", "0123456789ABCDEF01234567", Error::InvalidSession},
      {"another session", "worker", "ffffffffffffffffffffffff", Error::SessionMismatch},
  };
  const std::string before = testing_support::TempDir::read(configPath());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(spawnProcessTeammate(lead_, request(c.teammate, c.session)), c.want);
    EXPECT_FALSE(fs::exists(work_.path() + "/state/worktrees"));
    EXPECT_EQ(testing_support::TempDir::read(configPath()), before);
  }
  // team_lead is not reserved; it gets as far as the refusal.
  EXPECT_EQ(spawnProcessTeammate(lead_, request("team_lead")), Error::Unsupported);
}

TEST_F(ProcessTeammateTest, TheTeamsFilesDecideTheLaterChecks) {
  TeamConfig config = *readTeamConfig(configPath());
  TeamMember worker;
  worker.agentId = "worker@alpha-team";
  worker.name = "worker";
  config.members.push_back(worker);
  ASSERT_TRUE(writeTeamConfig(config, configPath()).has_value());
  EXPECT_EQ(spawnProcessTeammate(lead_, request("worker")), Error::DuplicateTeammateName);
  EXPECT_EQ(readTeamConfig(configPath())->members.size(), 1u);
  EXPECT_EQ(runGit(work_.path(), {"branch", "--list", "teammate-worker"}), "");

  fs::remove(configPath());
  EXPECT_EQ(spawnProcessTeammate(lead_, request("worker")), Error::TeamNotFound);
  EXPECT_FALSE(fs::exists(worktree_));
}

}  // namespace
}  // namespace engine::tools::teams::testing_teams
