/*
 * Exercises the worktree functions against a real git in temporary directories, with a new
 * repository and state root for each test. The tests follow a record from creation through
 * finishing and check three things together: the answer returned, the fields of the record, and
 * what is left on disk and in the branch list. Others cover an aborted run, a vanished directory,
 * the error for each kind of failure, and start points shaped like options.
 */
#include "engine/tools/agents/agent_worktree.h"

#include <filesystem>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "engine/support/child_process.h"
#include "engine/support/git_run_test.h"
#include "tests/support/matchers.h"
#include "tests/support/temp_dir.h"

namespace engine::tools::agents {
namespace {

namespace fs = std::filesystem;
using support::git_testing::initRepository;
using support::git_testing::runGit;
using testing_support::TempDir;

// A repository with one commit and a state root beside it.
class AgentWorktreeTest : public ::testing::Test {
 protected:
  // The commit is required: createAgentWorktree resolves HEAD, which names nothing in a repository
  // without commits.
  void SetUp() override {
    initRepository(repo_.path());
    repo_.write("a.txt", "a\n");
    runGit(repo_.path(), {"add", "a.txt"});
    runGit(repo_.path(), {"commit", "-q", "-m", "first"});
  }

  AgentWorktree make() {
    auto worktree = createAgentWorktree(state_.path(), repo_.path(), nullptr);
    // The message after << is evaluated only when the check fails, so error() is not called on a
    // result that holds a value. A failed creation is reported here and the test goes on with a
    // blank record.
    EXPECT_TRUE(worktree.has_value()) << errorName(worktree.error());
    return worktree.value_or(AgentWorktree{});
  }

  // The pattern matches the branch of every agent worktree in this repository, and git prints
  // nothing when there is none, so an empty string means that all of them are gone.
  std::string agentBranches() {
    return runGit(repo_.path(), {"branch", "--list", "quarniks-agent-*"});
  }

  TempDir repo_;
  TempDir state_;
};

TEST_F(AgentWorktreeTest, CreateNamesPathBranchAndBase) {
  const AgentWorktree worktree = make();
  const std::string prefix = state_.path() + "/worktrees/agent-";
  ASSERT_TRUE(worktree.path.starts_with(prefix));
  const std::string id = worktree.path.substr(prefix.size());
  EXPECT_EQ(id.size(), 24u);
  EXPECT_EQ(worktree.branch, "quarniks-agent-" + id);
  EXPECT_EQ(worktree.repoDirectory, repo_.path());
  std::string head = runGit(repo_.path(), {"rev-parse", "HEAD"});
  head.pop_back();  // the line feed that runGitArgv trims
  EXPECT_EQ(worktree.baseCommit, head);
  EXPECT_TRUE(fs::exists(worktree.path + "/a.txt"));
  // A new record is undecided: both optionals are unset, which differs from holding false.
  EXPECT_FALSE(worktree.finalized);
  EXPECT_FALSE(worktree.kept.has_value());
  EXPECT_FALSE(worktree.cleanupComplete.has_value());
}

TEST_F(AgentWorktreeTest, TwoWorktreesInOneSecondBothSucceed) {
  const AgentWorktree first = make();
  const AgentWorktree second = make();
  EXPECT_NE(first.path, second.path);
  EXPECT_NE(first.branch, second.branch);
  EXPECT_TRUE(fs::is_directory(first.path));
  EXPECT_TRUE(fs::is_directory(second.path));
}

TEST_F(AgentWorktreeTest, FinishKeepsWorkAndRemovesACleanChild) {
  // Clean: removed with its branch.
  AgentWorktree clean = make();
  // Status is empty and HEAD still equals baseCommit, the one combination that leads to removal.
  EXPECT_FALSE(finishAgentWorktree(clean));
  EXPECT_EQ(clean.kept, std::optional<bool>(false));
  EXPECT_EQ(clean.cleanupComplete, std::optional<bool>(true));
  EXPECT_FALSE(fs::exists(clean.path));
  EXPECT_EQ(agentBranches(), "");

  // Only an untracked file: kept.
  AgentWorktree untracked = make();
  {
    // Opening for writing creates an empty file, which git reports as untracked; no content is
    // needed to count as a change.
    std::FILE* f = std::fopen((untracked.path + "/new.txt").c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fclose(f);
  }
  EXPECT_TRUE(finishAgentWorktree(untracked));
  EXPECT_EQ(untracked.kept, std::optional<bool>(true));
  EXPECT_EQ(untracked.cleanupComplete, std::optional<bool>(true));
  EXPECT_TRUE(fs::exists(untracked.path + "/new.txt"));

  // A new commit and a clean tree: kept.
  AgentWorktree committed = make();
  // An empty commit moves HEAD but leaves the status output empty, so only the comparison with
  // baseCommit can keep this worktree.
  runGit(committed.path, {"commit", "-q", "--allow-empty", "-m", "child"});
  EXPECT_TRUE(finishAgentWorktree(committed));
  EXPECT_EQ(committed.kept, std::optional<bool>(true));
  EXPECT_EQ(committed.cleanupComplete, std::optional<bool>(true));
  EXPECT_TRUE(fs::is_directory(committed.path));
  // The branch must survive too, because it is what names the child's commit.
  EXPECT_THAT(agentBranches(), ::testing::HasSubstr(committed.branch));
}

TEST_F(AgentWorktreeTest, SecondFinishRunsNoGit) {
  AgentWorktree clean = make();
  EXPECT_FALSE(finishAgentWorktree(clean));
  AgentWorktree untracked = make();
  std::fclose(std::fopen((untracked.path + "/new.txt").c_str(), "w"));
  EXPECT_TRUE(finishAgentWorktree(untracked));
  // Counted after both first finishes, so any git started by the repeated calls below would raise
  // the number. One record answers false and the other true, which covers both stored outcomes.
  const std::uint64_t before = support::runAttemptsForTesting();
  EXPECT_FALSE(finishAgentWorktree(clean));
  // A record finished through one entry point is also respected by the other, as both share the
  // same finalized flag.
  EXPECT_TRUE(settleSubagentWorktree(untracked, nullptr));
  EXPECT_EQ(support::runAttemptsForTesting(), before);
}

TEST_F(AgentWorktreeTest, AbortKeepsTheWorktreeWithCleanupIncomplete) {
  AgentWorktree worktree = make();
  // The flag is set before the call, so the first command, git status, already fails and the
  // worktree is kept without being inspected.
  support::AbortFlag abort{1};
  EXPECT_TRUE(settleSubagentWorktree(worktree, &abort));
  EXPECT_EQ(worktree.kept, std::optional<bool>(true));
  EXPECT_EQ(worktree.cleanupComplete, std::optional<bool>(false));
  EXPECT_TRUE(fs::is_directory(worktree.path));
}

TEST_F(AgentWorktreeTest, AWorktreeDirectoryThatIsGoneIsKeptWithCleanupIncomplete) {
  AgentWorktree worktree = make();
  fs::remove_all(worktree.path);
  // git cannot run in a directory that no longer exists: nothing is removed on a doubt.
  EXPECT_TRUE(finishAgentWorktree(worktree));
  EXPECT_EQ(worktree.kept, std::optional<bool>(true));
  EXPECT_EQ(worktree.cleanupComplete, std::optional<bool>(false));
  // The branch is still listed because finishing stops at the failed status, before any deletion.
  EXPECT_THAT(agentBranches(), ::testing::HasSubstr(worktree.branch));
}

TEST_F(AgentWorktreeTest, GitFamilyErrors) {
  const TempDir plain;
  const support::AbortFlag abort{1};
  // The plain directory is no repository, so resolving HEAD fails before a worktree is attempted.
  EXPECT_THAT(createAgentWorktree(state_.path(), plain.path(), nullptr),
              ErrorIs(Error::GitCommandFailed));
  EXPECT_THAT(createAgentWorktree("", repo_.path(), nullptr),
              ErrorIs(Error::AgentWorktreeUnavailable));
  EXPECT_THAT(createAgentWorktree(state_.path(), "", nullptr),
              ErrorIs(Error::AgentWorktreeUnavailable));
  // The abort stops the HEAD lookup, and the runner's Aborted comes through unchanged instead of
  // becoming SpawnError.
  EXPECT_THAT(createAgentWorktree(state_.path(), repo_.path(), &abort), ErrorIs(Error::Aborted));
  // The branch main already exists in this repository, as the last check here shows, so -b makes
  // git refuse.
  EXPECT_THAT(gitWorktreeAdd(state_.file("w"), "main", "HEAD", repo_.path(), nullptr),
              ErrorIs(Error::WorktreeAddFailed));
  // Nothing exists at this path, yet the result is an error: the exit status is judged before the
  // path is looked at.
  EXPECT_THAT(removeWorktreePlain(state_.file("none"), repo_.path()),
              ErrorIs(Error::WorktreeRemoveFailed));
  EXPECT_THAT(deleteBranchPlain(repo_.path(), "no-such-branch"), ErrorIs(Error::GitCommandFailed));
  // The exact match also shows that the line feed git prints was trimmed.
  EXPECT_THAT(runGitArgvPlain(repo_.path(), {"rev-parse", "--abbrev-ref", "HEAD"}),
              IsOkAndHolds(std::string("main")));
}

TEST_F(AgentWorktreeTest, AStartPointThatLooksLikeAnOptionIsNeverOne) {
  // Read as options, these would make a worktree with nothing checked out, or a locked one,
  // from a start point nobody named.
  for (std::string_view start : {"--no-checkout", "--lock"}) {
    SCOPED_TRACE(start);
    // The option text goes into both the path and the branch name, as in w--lock and
    // agent-x--lock, so the second round cannot fail merely because of names left by the first.
    const std::string path = state_.file("w" + std::string(start));
    // After the "--" git takes the text as the name of a commit, finds none and exits non-zero.
    EXPECT_THAT(gitWorktreeAdd(path, "agent-x" + std::string(start), start, repo_.path(), nullptr),
                ErrorIs(Error::WorktreeAddFailed));
    EXPECT_FALSE(std::filesystem::exists(path));
  }
}

}  // namespace
}  // namespace engine::tools::agents
