/*
 * Drives the worktree handlers against a real git repository in a temporary directory. The fixture
 * builds the repository and a ToolContext wired to a recording host, a WorktreeState and a
 * directory callback, so a test can compare the JSON answer with the disk, git's branches and
 * those three records. Entering a worktree must show in all three, and a refused enter must leave
 * them as they were. The handlers are mostly called directly; the last test goes through the
 * executor, which needs the handlers installed first.
 */
#include "engine/tools/worktree/worktree_tools.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "engine/support/git_run_test.h"
#include "engine/tools/core/executor.h"
#include "engine/tools/worktree/install.h"
#include "tests/support/matchers.h"
#include "tests/support/temp_dir.h"

namespace engine::tools {
namespace {

using support::git_testing::initRepository;
using support::git_testing::runGit;
using testing::HasSubstr;
using testing::MatchesRegex;
using testing_support::ErrorIs;
using testing_support::TempDir;

// The session host's side as a test supplies it: it keeps the Session's next directory, or
// refuses with `refusal` when one is set.
class SessionHost : public WorkingDirectoryProvider {
 public:
  // Does nothing; it is here because the interface asks for it, and no test looks at it.
  void noteSearchedToolName(std::string_view) override {}
  std::expected<void, Error> enterWorktreeState(std::string_view worktreePath) override {
    // The refusal returns before the path is recorded, so `entered` holds accepted moves only and
    // tests can read it as the Session's history.
    if (refusal) return std::unexpected(*refusal);
    entered.emplace_back(worktreePath);
    return {};
  }
  void leaveWorktreeState() override { ++leaves; }
  // Works by comparing counts. After one enter and no leave, 1 > 0 gives the last path; after one
  // enter and one leave, 1 > 1 is false and the empty string means no worktree directory.
  std::string workingDirectoryForNextCall() override {
    return entered.size() > static_cast<std::size_t>(leaves) ? entered.back() : std::string();
  }

  std::vector<std::string> entered;
  int leaves = 0;
  std::optional<Error> refusal;
};

// With a null buffer getcwd allocates the result itself, so it is released with free. A failure
// gives an empty string.
std::string processDirectory() {
  std::unique_ptr<char, decltype(&std::free)> cwd(::getcwd(nullptr, 0), &std::free);
  return cwd ? std::string(cwd.get()) : std::string();
}

// The tools answer with resolved paths, so expected values must be resolved too, or a temporary
// directory reached through a symlink would not compare equal. A path that does not exist gives an
// empty string.
std::string realPath(const std::string& path) {
  std::unique_ptr<char, decltype(&std::free)> real(::realpath(path.c_str(), nullptr), &std::free);
  return real ? std::string(real.get()) : std::string();
}

// False for a missing path as well as for a plain file, so EXPECT_FALSE on it also serves as the
// check that a directory is gone.
bool isDirectory(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// Member order matters here: `repo_` is initialised from `dir_`, and `context_` points at `host_`
// and `state_`, so it is declared after them and destroyed before them.
class WorktreeToolsTest : public testing::Test {
 protected:
  WorktreeToolsTest() : repo_(realPath(dir_.path())), startCwd_(processDirectory()) {
    initRepository(repo_);
    dir_.write("README", "hello\n");
    runGit(repo_, {"add", "README"});
    // A new worktree branch starts from a commit, so the repository needs one before a test can
    // enter a worktree without naming a base.
    runGit(repo_, {"commit", "-q", "-m", "first"});
    context_.workingDirectory = repo_;
    context_.workingDirectoryProvider = &host_;
    context_.worktreeState = &state_;
    // Only records the directory. `context_.workingDirectory` stays at the repository, so a second
    // call in the same test still resolves relative paths, and takes its starting directory, from
    // there.
    context_.setWorkingDirectory = [this](std::string_view directory) {
      sessionDirectories_.emplace_back(directory);
    };
  }

  // Checks after each test that the process's own directory did not move, also for tests that do
  // not ask. EXPECT is used because gtest's fatal ASSERT cannot be used in a destructor.
  ~WorktreeToolsTest() override { EXPECT_EQ(processDirectory(), startCwd_); }

  std::string worktreePath(std::string_view name) const {
    return repo_ + "/.quarniks/worktrees/" + std::string(name);
  }

  TempDir dir_;
  std::string repo_;
  std::string startCwd_;
  SessionHost host_;
  WorktreeState state_;
  std::vector<std::string> sessionDirectories_;
  ToolContext context_;
};

TEST_F(WorktreeToolsTest, EnterWithoutArgumentsCreatesANamedWorktreeOnItsOwnBranch) {
  auto out = enterWorktreeTool(context_, "{}");
  ASSERT_TRUE(out.has_value()) << errorName(out.error());
  EXPECT_THAT(*out, MatchesRegex(R"(\{"worktree":".*/\.quarniks/worktrees/tessl-[0-9a-f]+",)"
                                 R"("branch":"tessl-[0-9a-f]+","entered":true,"created":true\})"));
  // The name comes from the clock, so it has to be cut out of the answer. The 10 is the length of
  // the text "branch":" with its quotes; the name runs from there to the quote before ,"entered".
  const std::string name = out->substr(out->find("\"branch\":\"") + 10,
                                       out->find("\",\"entered\"") - out->find("\"branch\":\"") - 10);
  const std::string path = worktreePath(name);
  EXPECT_THAT(*out, HasSubstr("{\"worktree\":\"" + path + "\","));
  ASSERT_TRUE(isDirectory(path));
  // A detached checkout would print HEAD here, so this proves that the new branch itself is
  // checked out. The next line proves that it starts at the repository's only commit.
  EXPECT_EQ(runGit(path, {"rev-parse", "--abbrev-ref", "HEAD"}), name + "\n");
  EXPECT_EQ(runGit(path, {"show", "-s", "--format=%s"}), "first\n");

  EXPECT_THAT(host_.entered, testing::ElementsAre(path));
  EXPECT_EQ(host_.workingDirectoryForNextCall(), path);
  EXPECT_THAT(sessionDirectories_, testing::ElementsAre(path));
  auto active = state_.active();
  ASSERT_TRUE(active.has_value());
  EXPECT_EQ(active->worktreeDirectory, path);
  EXPECT_EQ(active->startingDirectory, repo_);
  EXPECT_EQ(processDirectory(), startCwd_);
}

// Checks that one exit undoes the enter in the host, the callback and the record, while the branch
// survives. In git's list a branch checked out in another worktree is marked with "+", so the two
// plain spaces before "feature" also show that git has let go of the worktree.
TEST_F(WorktreeToolsTest, ExitWithRemoveDeletesTheWorktreeAndReturnsToTheStart) {
  ASSERT_TRUE(enterWorktreeTool(context_, R"({"name":"feature"})").has_value());
  const std::string path = worktreePath("feature");
  ASSERT_TRUE(isDirectory(path));

  auto out = exitWorktreeTool(context_, R"({"action":"remove"})");
  ASSERT_TRUE(out.has_value()) << errorName(out.error());
  EXPECT_EQ(*out, "{\"left\":\"" + path + "\",\"removed\":true,\"original_cwd\":\"" + repo_ + "\"}");
  EXPECT_FALSE(isDirectory(path));
  EXPECT_EQ(host_.leaves, 1);
  EXPECT_EQ(host_.workingDirectoryForNextCall(), "");
  EXPECT_THAT(sessionDirectories_, testing::ElementsAre(path, repo_));
  EXPECT_FALSE(state_.active().has_value());
  // The branch always stays.
  EXPECT_EQ(runGit(repo_, {"branch", "--list", "feature"}), "  feature\n");
  EXPECT_EQ(processDirectory(), startCwd_);
}

TEST_F(WorktreeToolsTest, ExitWithKeepLeavesTheWorktree) {
  ASSERT_TRUE(enterWorktreeTool(context_, R"({"name":"kept"})").has_value());
  // `discard_changes` is sent along to show that it removes nothing when the action is "keep".
  auto out = exitWorktreeTool(context_, R"({"action":"keep","discard_changes":true})");
  ASSERT_TRUE(out.has_value()) << errorName(out.error());
  EXPECT_THAT(*out, HasSubstr("\"removed\":false"));
  EXPECT_TRUE(isDirectory(worktreePath("kept")));
  // The first exit already took the record, so a second one has nothing to leave, even though the
  // directory still exists.
  EXPECT_THAT(exitWorktreeTool(context_, R"({"action":"keep"})"), ErrorIs(Error::NotInWorktree));
}

TEST_F(WorktreeToolsTest, RemovingUncommittedChangesNeedsDiscardChanges) {
  // Both the boolean and the string "true" force the removal.
  for (std::string_view force : {"true", "\"true\""}) {
    SCOPED_TRACE(force);
    // Each pass needs its own name: removal keeps the branch, so a second worktree called "dirty"
    // would be refused because that branch exists.
    const std::string name = force == "true" ? "dirty" : "dirty-string";
    ASSERT_TRUE(enterWorktreeTool(context_, "{\"name\":\"" + name + "\"}").has_value());
    const std::string path = worktreePath(name);
    // README is tracked, so this is an uncommitted change, which git will not delete with a
    // worktree unless forced.
    dir_.write(".quarniks/worktrees/" + name + "/README", "changed\n");

    auto out = exitWorktreeTool(context_, R"({"action":"remove"})");
    ASSERT_TRUE(out.has_value()) << errorName(out.error());
    EXPECT_THAT(*out, HasSubstr("\"removed\":false"));
    EXPECT_TRUE(isDirectory(path));

    // Entering again by path gives the second exit an active record, and shows that a worktree
    // kept by a failed removal can be picked up again.
    ASSERT_TRUE(enterWorktreeTool(context_, "{\"path\":\"" + path + "\"}").has_value());
    out = exitWorktreeTool(context_,
                           "{\"action\":\"remove\",\"discard_changes\":" + std::string(force) + "}");
    ASSERT_TRUE(out.has_value()) << errorName(out.error());
    EXPECT_THAT(*out, HasSubstr("\"removed\":true"));
    EXPECT_FALSE(isDirectory(path));
  }
}

// Covers two refusals by git itself: a branch name already in use and a base that does not
// resolve. Both come back as values with a nonzero exit code, so the test checks has_value() first
// and then the text.
TEST_F(WorktreeToolsTest, GitRefusalsAreAnswersAndChangeNothing) {
  runGit(repo_, {"branch", "taken"});
  auto out = enterWorktreeTool(context_, R"({"name":"taken"})");
  ASSERT_TRUE(out.has_value()) << errorName(out.error());
  EXPECT_THAT(*out, MatchesRegex(R"(\{"error":"git_worktree_add_failed","exit_code":[1-9][0-9]*,)"
                                 R"("stderr":".*already exists.*"\})"));
  EXPECT_FALSE(isDirectory(worktreePath("taken")));

  out = enterWorktreeTool(context_, R"({"name":"x","base":"no-such-base"})");
  ASSERT_TRUE(out.has_value()) << errorName(out.error());
  EXPECT_THAT(*out, HasSubstr("\"error\":\"git_worktree_add_failed\""));

  // Nothing may be recorded before git has succeeded, or the Session would point at a directory
  // that was never made.
  EXPECT_TRUE(host_.entered.empty());
  EXPECT_TRUE(sessionDirectories_.empty());
  EXPECT_FALSE(state_.active().has_value());
}

TEST_F(WorktreeToolsTest, GitThatCannotRunIsGitFailed) {
  // The flag is raised before the call, so git cannot finish. The answer then names the engine
  // error and has no exit code, unlike a refusal by git.
  support::AbortFlag abort{support::kAbortBit};
  context_.abortFlag = &abort;
  auto out = enterWorktreeTool(context_, R"({"name":"never"})");
  ASSERT_TRUE(out.has_value()) << errorName(out.error());
  EXPECT_EQ(*out, R"({"error":"git_failed","message":"Aborted"})");
  EXPECT_FALSE(state_.active().has_value());
}

TEST_F(WorktreeToolsTest, ARemoteTrackingBaseIsAccepted) {
  // Writes the remote-tracking ref directly, so "origin/main" resolves without a remote or a
  // network.
  runGit(repo_, {"update-ref", "refs/remotes/origin/main", "HEAD"});
  auto out = enterWorktreeTool(context_, R"({"name":"from-origin","base":"origin/main"})");
  ASSERT_TRUE(out.has_value()) << errorName(out.error());
  EXPECT_THAT(*out, HasSubstr("\"branch\":\"from-origin\",\"entered\":true,\"created\":true"));
}

TEST_F(WorktreeToolsTest, NamesAndBasesThatGitWouldMisreadAreRefused) {
  // The branch is bait: if "-D" with base "victim" reached git as an option, this branch would be
  // deleted, and the list checked below would show it.
  runGit(repo_, {"branch", "victim"});
  struct Case {
    std::string_view name, input;
    Error want;
  };
  const Case cases[] = {
      {"empty name", R"({"name":""})", Error::InvalidWorktreeName},
      {"absolute name", R"({"name":"/tmp/elsewhere"})", Error::InvalidWorktreeName},
      {"climbing name", R"({"name":"../escape"})", Error::InvalidWorktreeName},
      {"inner dot-dot", R"({"name":"a/../../b"})", Error::InvalidWorktreeName},
      {"only dot-dot", R"({"name":".."})", Error::InvalidWorktreeName},
      {"option name", R"({"name":"-D","base":"victim"})", Error::InvalidWorktreeName},
      {"option base", R"({"name":"fine","base":"-M"})", Error::InvalidWorktreeBase},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_THAT(enterWorktreeTool(context_, c.input), ErrorIs(c.want));
  }
  // Branch list and missing folder together show that the names were refused before git or the
  // disk was touched.
  EXPECT_EQ(runGit(repo_, {"branch", "--list"}), "* main\n  victim\n");
  EXPECT_FALSE(isDirectory(repo_ + "/.quarniks"));
  // Two dots count only as a whole path component: "feature..x" and "a..b" merely contain them and
  // pass, while "a/../../b" above is refused.
  EXPECT_THAT(checkWorktreeName("team/feature..x"), testing_support::IsOk());
  EXPECT_THAT(checkWorktreeName("a..b/c"), testing_support::IsOk());
}

// A given path wins over name and base: "-M" would be InvalidWorktreeBase if it were looked at.
// The target is a plain temporary directory, so it need not be a worktree of this repository.
TEST_F(WorktreeToolsTest, EnterAnExistingDirectorySwitchesOnly) {
  TempDir other;
  const std::string target = realPath(other.path());
  auto out = enterWorktreeTool(context_, "{\"path\":\"" + other.path() +
                                             "\",\"name\":\"ignored\",\"base\":\"-M\"}");
  ASSERT_TRUE(out.has_value()) << errorName(out.error());
  EXPECT_EQ(*out, "{\"worktree\":\"" + target + "\",\"entered\":true,\"created\":false}");
  EXPECT_FALSE(isDirectory(repo_ + "/.quarniks"));
  EXPECT_THAT(host_.entered, testing::ElementsAre(target));

  // A relative path is resolved against the Session's directory.
  ASSERT_EQ(::mkdir((repo_ + "/sub").c_str(), 0755), 0);
  // The first directory is still active here; entering another one needs no exit in between.
  out = enterWorktreeTool(context_, R"({"path":"sub"})");
  ASSERT_TRUE(out.has_value()) << errorName(out.error());
  EXPECT_THAT(*out, HasSubstr("\"worktree\":\"" + repo_ + "/sub\""));
}

TEST_F(WorktreeToolsTest, BadPathsAndActionsAreRefused) {
  dir_.write("file.txt", "x");
  struct Case {
    std::string_view name, input;
    bool enter;
    Error want;
  };
  // No worktree is active in any row, so the MissingAction and InvalidAction rows also fix the
  // order of checks: the action is judged before the record. Only a valid action gets as far as
  // NotInWorktree.
  const Case cases[] = {
      {"empty path", R"({"path":""})", true, Error::EmptyPath},
      {"missing directory", R"({"path":"nowhere"})", true, Error::WorktreePathNotFound},
      {"a file", R"({"path":"file.txt"})", true, Error::WorktreePathNotFound},
      {"no action", R"({})", false, Error::MissingAction},
      {"capital action", R"({"action":"Keep"})", false, Error::InvalidAction},
      {"not active", R"({"action":"remove"})", false, Error::NotInWorktree},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto out = c.enter ? enterWorktreeTool(context_, c.input) : exitWorktreeTool(context_, c.input);
    EXPECT_THAT(out, ErrorIs(c.want));
  }
  EXPECT_TRUE(host_.entered.empty());
}

TEST_F(WorktreeToolsTest, WithoutTheHostsWorktreeStateNothingIsCreated) {
  for (int missing = 0; missing < 2; ++missing) {
    // Works on a copy so that each pass lacks exactly one of the two pieces: the provider first,
    // then the state.
    ToolContext context = context_;
    if (missing == 0) context.workingDirectoryProvider = nullptr;
    if (missing == 1) context.worktreeState = nullptr;
    EXPECT_THAT(enterWorktreeTool(context, "{}"), ErrorIs(Error::WorktreeStateUnavailable));
    EXPECT_THAT(enterWorktreeTool(context, "{\"path\":\"" + repo_ + "\"}"),
                ErrorIs(Error::WorktreeStateUnavailable));
    EXPECT_THAT(exitWorktreeTool(context, R"({"action":"keep"})"),
                ErrorIs(Error::WorktreeStateUnavailable));
  }
  // The missing piece must be noticed before git runs; otherwise a worktree and branch would be
  // left with no Session in them.
  EXPECT_FALSE(isDirectory(repo_ + "/.quarniks"));
  EXPECT_EQ(runGit(repo_, {"branch", "--list"}), "* main\n");
}

TEST_F(WorktreeToolsTest, AHostThatRefusesTheStateLeavesTheSessionWhereItWas) {
  // Entered while the host still accepts, so there is an earlier record that the later refusals
  // could wrongly overwrite.
  ASSERT_TRUE(enterWorktreeTool(context_, R"({"name":"first"})").has_value());
  const std::string first = worktreePath("first");
  TempDir other;
  struct Case {
    std::string_view name;
    Error refusal, want;
  };
  const Case cases[] = {
      {"the host cannot keep worktree state", Error::HostCapabilityUnavailable,
       Error::WorktreeStateUnavailable},
      {"any other refusal stays as it is", Error::OutOfMemory, Error::OutOfMemory},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    host_.refusal = c.refusal;
    // The worktree from a refused enter stays on disk with its branch, so the error number keeps
    // the names of the two passes apart.
    const std::string name = fmt::format("refused-{}", errorNumber(c.refusal));
    EXPECT_THAT(enterWorktreeTool(context_, "{\"name\":\"" + name + "\"}"), ErrorIs(c.want));
    // Repeats the refusal with an existing directory, the route on which git creates nothing.
    EXPECT_THAT(enterWorktreeTool(context_, "{\"path\":\"" + other.path() + "\"}"),
                ErrorIs(c.want));
    // The worktree git made stays; the Session and its record do not move.
    EXPECT_TRUE(isDirectory(worktreePath(name)));
    EXPECT_THAT(host_.entered, testing::ElementsAre(first));
    EXPECT_THAT(sessionDirectories_, testing::ElementsAre(first));
    auto active = state_.active();
    ASSERT_TRUE(active.has_value());
    EXPECT_EQ(active->worktreeDirectory, first);
    EXPECT_EQ(active->startingDirectory, repo_);
  }
  EXPECT_EQ(processDirectory(), startCwd_);
}

TEST_F(WorktreeToolsTest, TheExecutorReachesTheInstalledHandlers) {
  // Must come before executeTool, which finds the handlers by tool name.
  installWorktreeToolHandlers();
  auto entered = executeTool(context_, "EnterWorktree", R"({"name":"via-executor"})", "toolu_1",
                             "req000000001");
  ASSERT_TRUE(entered.has_value());
  // The result is a variant; get_if gives null for another outcome, and the ASSERT then stops the
  // test before the pointer is used.
  const auto* call = std::get_if<CompletedCall>(&*entered);
  ASSERT_NE(call, nullptr);
  EXPECT_FALSE(call->isError) << call->outputText;
  EXPECT_THAT(call->outputText, HasSubstr("\"created\":true"));

  // An engine error from the handler still arrives as a completed call, with isError set and the
  // error name in the text. The refusal leaves "via-executor" active, which the exit below relies
  // on.
  auto refused = executeTool(context_, "EnterWorktree", R"({"name":"../up"})", "toolu_2",
                             "req000000001");
  ASSERT_TRUE(refused.has_value());
  call = std::get_if<CompletedCall>(&*refused);
  ASSERT_NE(call, nullptr);
  EXPECT_TRUE(call->isError);
  EXPECT_THAT(call->outputText, HasSubstr("InvalidWorktreeName"));

  auto left = executeTool(context_, "ExitWorktree", R"({"action":"remove"})", "toolu_3",
                          "req000000001");
  ASSERT_TRUE(left.has_value());
  call = std::get_if<CompletedCall>(&*left);
  ASSERT_NE(call, nullptr);
  EXPECT_THAT(call->outputText, HasSubstr("\"removed\":true"));
  EXPECT_FALSE(isDirectory(worktreePath("via-executor")));
}

}  // namespace
}  // namespace engine::tools
