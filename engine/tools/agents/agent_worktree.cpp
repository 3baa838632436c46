/*
 * Runs git as a child process to create, inspect and remove worktrees and branches, and turns the
 * outcome into Error values. One runner separates a git that could not be run from a git that
 * exited non-zero, and its callers give the second case an error of their own. Creation records
 * the commit a child starts from; the finishing step compares the worktree with that commit to
 * choose between keeping and removing it. The AgentWorktree record carries this state from one to
 * the other, and its finalized flag makes finishing a one-time step.
 */
#include "engine/tools/agents/agent_worktree.h"

#include "engine/support/child_process.h"
#include "engine/support/file_io.h"
#include "engine/support/logger.h"
#include "engine/support/time_ordered_id.h"

namespace engine::tools::agents {
namespace {

// The result of a git that ran to its end. A non-zero exitCode is still a value here, not an
// error, so each caller must check it.
struct GitRun {
  std::string output;
  std::int32_t exitCode = 0;
};

// The runner's own errors that callers must see as they are; every other failure to start git
// (retried once by the runner) is SpawnError.
Error gitRunnerError(Error error) noexcept {
  switch (error) {
    case Error::Timeout:
    case Error::OutOfMemory:
    case Error::Aborted:
    case Error::ChildChdirFailed:
    case Error::ChildExecFailed:
      return error;
    default:
      return Error::SpawnError;
  }
}

// git [-C directory] args, started by name from PATH.
std::expected<GitRun, Error> runGit(std::string_view directory, std::vector<std::string> args,
                                    const support::AbortFlag* abortFlag) {
  std::vector<std::string> argv;
  // The three extra slots are for git, -C and the directory. Directory /r with status and
  // --porcelain becomes: git -C /r status --porcelain.
  argv.reserve(args.size() + 3);
  argv.emplace_back("git");
  if (!directory.empty()) {
    argv.emplace_back("-C");
    argv.emplace_back(directory);
  }
  for (std::string& arg : args) argv.push_back(std::move(arg));
  support::CapturedRunOptions options;
  options.abortFlag = abortFlag;
  options.timeoutMs = kGitTimeoutMs;
  options.outputLimit = kGitOutputLimit;
  auto run = support::runProcessCaptured(argv, options);
  if (!run) return std::unexpected(gitRunnerError(run.error()));
  return GitRun{std::move(run->standardOutput), run->exitCode};
}

// Trims the end only, because the leading space in a porcelain status line such as " M a.txt" has
// meaning. Output made up of nothing but blanks becomes empty, which is how the finishing step
// recognises an unchanged tree.
void trimLineEnd(std::string& text) {
  while (!text.empty() && (text.back() == ' ' || text.back() == '\r' || text.back() == '\n')) {
    text.pop_back();
  }
}

std::expected<void, Error> removeWorktreeWith(std::string_view path,
                                              std::string_view repoDirectory,
                                              const support::AbortFlag* abortFlag) {
  // Without --force git refuses a worktree that holds modified or untracked files, so a caller
  // that wants to spare such work must check for it first. The "--" keeps a path that starts with
  // a dash from being read as an option.
  auto run = runGit(repoDirectory, {"worktree", "remove", "--force", "--", std::string(path)}, abortFlag);
  if (!run) return std::unexpected(run.error());
  if (run->exitCode != 0) return std::unexpected(Error::WorktreeRemoveFailed);
  if (support::pathExists(std::string(path).c_str())) {
    return std::unexpected(Error::WorktreeStillExists);
  }
  return {};
}

// Returns true in every case so that the finishing step can record the decision and answer in one
// statement. A false cleanupComplete marks a worktree kept because a git step failed, not because
// it holds work.
bool keep(AgentWorktree& worktree, bool cleanupComplete) {
  worktree.kept = true;
  worktree.cleanupComplete = cleanupComplete;
  return true;
}

bool finish(AgentWorktree& worktree, const support::AbortFlag* abortFlag) {
  // Only a recorded false counts as removed. An unset kept compares unequal to false and so
  // answers true, the cautious reading.
  if (worktree.finalized) return worktree.kept != std::optional<bool>(false);
  // Set before the first git command, so a failed or aborted attempt settles the record too and a
  // later call does not try again.
  worktree.finalized = true;
  auto status = runGitArgv(worktree.path, {"status", "--porcelain"}, abortFlag);
  if (!status) return keep(worktree, false);
  // A child that committed everything leaves an empty status, so HEAD has to be compared as well.
  // Both ids come through runGitArgv and are trimmed alike, which makes plain string comparison
  // enough.
  auto head = runGitArgv(worktree.path, {"rev-parse", "HEAD"}, abortFlag);
  if (!head) return keep(worktree, false);
  // Changes (untracked files included) or new commits: the worktree is the child's work.
  if (!status->empty() || *head != worktree.baseCommit) return keep(worktree, true);
  // The worktree has to go before its branch, since git refuses to delete a branch that is checked
  // out in a worktree.
  if (!removeWorktreeWith(worktree.path, worktree.repoDirectory, abortFlag)) {
    return keep(worktree, false);
  }
  const bool branchDeleted =
      deleteBranchAbortable(worktree.repoDirectory, worktree.branch, abortFlag).has_value();
  // The directory is gone by now, so a failed branch deletion cannot make this kept; it shows only
  // as cleanupComplete being false.
  worktree.kept = false;
  worktree.cleanupComplete = branchDeleted;
  return false;
}

}  // namespace

std::expected<std::string, Error> runGitArgv(std::string_view directory,
                                             std::vector<std::string> args,
                                             const support::AbortFlag* abortFlag) {
  auto run = runGit(directory, std::move(args), abortFlag);
  if (!run) return std::unexpected(run.error());
  if (run->exitCode != 0) return std::unexpected(Error::GitCommandFailed);
  trimLineEnd(run->output);
  // The output is a member of the result and not a local variable, so without the explicit move it
  // would be copied.
  return std::move(run->output);
}

std::expected<std::string, Error> runGitArgvPlain(std::string_view directory,
                                                  std::vector<std::string> args) {
  return runGitArgv(directory, std::move(args), nullptr);
}

std::expected<void, Error> gitWorktreeAdd(std::string_view path, std::string_view branch,
                                          std::string_view startPoint,
                                          std::string_view repoDirectory,
                                          const support::AbortFlag* abortFlag) {
  // With -b git creates the branch and exits non-zero if that name is already taken, so an
  // existing branch is never reused.
  auto run = runGit(repoDirectory,
                    // "--": the start point may come from a request and must never be read
                    // as an option ("--orphan", "--detach").
                    {"worktree", "add", "-b", std::string(branch), "--", std::string(path),
                     std::string(startPoint)},
                    abortFlag);
  if (!run) return std::unexpected(run.error());
  if (run->exitCode != 0) return std::unexpected(Error::WorktreeAddFailed);
  return {};
}

std::expected<void, Error> removeWorktreePlain(std::string_view path,
                                               std::string_view repoDirectory) {
  return removeWorktreeWith(path, repoDirectory, nullptr);
}

std::expected<void, Error> removeWorktreeAbortable(std::string_view path,
                                                   std::string_view repoDirectory,
                                                   const support::AbortFlag* abortFlag) {
  return removeWorktreeWith(path, repoDirectory, abortFlag);
}

std::expected<void, Error> deleteBranchPlain(std::string_view repoDirectory,
                                             std::string_view branch) {
  return deleteBranchAbortable(repoDirectory, branch, nullptr);
}

std::expected<void, Error> deleteBranchAbortable(std::string_view repoDirectory,
                                                 std::string_view branch,
                                                 const support::AbortFlag* abortFlag) {
  // -D deletes the branch even when it is not merged; the lower-case -d would refuse that. The
  // "--" guards the name as it does for paths.
  auto deleted = runGitArgv(repoDirectory, {"branch", "-D", "--", std::string(branch)}, abortFlag);
  if (!deleted) return std::unexpected(deleted.error());
  return {};
}

std::expected<AgentWorktree, Error> createAgentWorktree(std::string_view stateRoot,
                                                        std::string_view workingDirectory,
                                                        const support::AbortFlag* abortFlag) {
  if (stateRoot.empty() || workingDirectory.empty()) {
    return std::unexpected(Error::AgentWorktreeUnavailable);
  }
  // The whole id: a shorter prefix repeats for many milliseconds, and a second child in that
  // window would find its path and branch taken.
  const std::string id = support::makeTimeOrderedId();
  AgentWorktree worktree;
  // Path and branch share one id, so either name leads to the other.
  worktree.path = std::string(stateRoot) + "/worktrees/agent-" + id;
  worktree.branch = "quarniks-agent-" + id;
  worktree.repoDirectory = std::string(workingDirectory);
  // HEAD is resolved to a commit id first, and that id is also the start point given to git. The
  // branch therefore starts exactly at baseCommit even if the parent's HEAD moves between the two
  // commands; passing HEAD itself could make an untouched child look as if it had committed.
  auto head = runGitArgv(worktree.repoDirectory, {"rev-parse", "HEAD"}, abortFlag);
  if (!head) return std::unexpected(head.error());
  worktree.baseCommit = std::move(*head);
  auto added = gitWorktreeAdd(worktree.path, worktree.branch, worktree.baseCommit,
                              worktree.repoDirectory, abortFlag);
  if (!added) return std::unexpected(added.error());
  return worktree;
}

// With no abort flag the git commands are bounded only by their time-out.
bool finishAgentWorktree(AgentWorktree& worktree) { return finish(worktree, nullptr); }

bool settleSubagentWorktree(AgentWorktree& worktree, const support::AbortFlag* abortFlag) {
  return finish(worktree, abortFlag);
}

void removeWorktree(std::string_view path, std::string_view repoDirectory,
                    const support::AbortFlag* abortFlag) {
  // Removal is best effort here: the caller gets no result and carries on either way.
  auto removed = removeWorktreeAbortable(path, repoDirectory, abortFlag);
  if (!removed) {
    support::logCallSite("swarm", support::LogLevel::Warn, "removeWorktree({}) failed: {}", path,
                         errorName(removed.error()));
  }
}

void logCreateWorktreeFailed(std::string_view path, std::string_view teammateName) {
  support::logCallSite("swarm", support::LogLevel::Warn,
                       "createWorktree({}) failed; teammate {} shares cwd", path, teammateName);
}

}  // namespace engine::tools::agents
