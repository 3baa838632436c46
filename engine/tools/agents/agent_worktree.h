// Agent git worktrees: an isolated child works in a worktree of its own, on a branch of its
// own, so its edits never touch the parent's checkout.
//
// A Task child's worktree is "<stateRoot>/worktrees/agent-<id>" on the branch
// "quarniks-agent-<id>", where id is a whole 24-character time-ordered id, so two children
// started in the same millisecond still get different names. When the child ends,
// finishAgentWorktree keeps the worktree (and its branch) if it holds any change, untracked
// files included, or a new commit; otherwise it removes the worktree and deletes the branch.
// Any doubt keeps it: a failed git command is never a reason to remove anything.
//
// git is started by name from PATH. Every command runs with "-C <directory>", a time-out of
// 30,000 ms and an output limit of 16 MiB; standard error is discarded. The abortable forms
// stop a command when the run's abort byte is set (Aborted). Runner errors pass through as
// Timeout, OutOfMemory, Aborted, ChildChdirFailed and ChildExecFailed; every other failure to
// run git is SpawnError.
//
// Each call runs on its caller's thread and touches only its own record; exactly one holder
// finishes a given record.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/support/abort_flag.h"
#include "engine/support/errors.h"

namespace engine::tools::agents {

inline constexpr std::int64_t kGitTimeoutMs = 30000;
inline constexpr std::uint64_t kGitOutputLimit = 16777216;

struct AgentWorktree {
  std::string path;
  // The parent's working directory; git commands about the worktree run in it.
  std::string repoDirectory;
  std::string branch;
  // The commit the branch starts at.
  std::string baseCommit;
  // The finishing step has run.
  bool finalized = false;
  // Known once finished: the worktree was left on disk, and nothing remains to clean up.
  std::optional<bool> kept;
  std::optional<bool> cleanupComplete;
};

// git -C <directory> <args>: standard output without trailing spaces, CR and LF.
// GitCommandFailed on a non-zero exit status.
[[nodiscard]] std::expected<std::string, Error> runGitArgv(std::string_view directory,
                                                           std::vector<std::string> args,
                                                           const support::AbortFlag* abortFlag);
[[nodiscard]] std::expected<std::string, Error> runGitArgvPlain(std::string_view directory,
                                                                std::vector<std::string> args);

// git [-C <repo>] worktree add -b <branch> <path> <startPoint>; WorktreeAddFailed on a non-zero
// exit status. An empty repository directory leaves out "-C".
[[nodiscard]] std::expected<void, Error> gitWorktreeAdd(std::string_view path,
                                                        std::string_view branch,
                                                        std::string_view startPoint,
                                                        std::string_view repoDirectory,
                                                        const support::AbortFlag* abortFlag);

// git [-C <repo>] worktree remove --force <path>; WorktreeRemoveFailed on a non-zero exit
// status, WorktreeStillExists when git says yes but the path is still there.
[[nodiscard]] std::expected<void, Error> removeWorktreePlain(std::string_view path,
                                                             std::string_view repoDirectory);
[[nodiscard]] std::expected<void, Error> removeWorktreeAbortable(
    std::string_view path, std::string_view repoDirectory, const support::AbortFlag* abortFlag);

// git -C <repo> branch -D <branch>; GitCommandFailed on a non-zero exit status.
[[nodiscard]] std::expected<void, Error> deleteBranchPlain(std::string_view repoDirectory,
                                                           std::string_view branch);
[[nodiscard]] std::expected<void, Error> deleteBranchAbortable(
    std::string_view repoDirectory, std::string_view branch, const support::AbortFlag* abortFlag);

// A worktree for a Task child at HEAD of the working directory's repository.
// AgentWorktreeUnavailable for an empty state root or working directory; GitCommandFailed
// outside a repository; WorktreeAddFailed; runner errors.
[[nodiscard]] std::expected<AgentWorktree, Error> createAgentWorktree(
    std::string_view stateRoot, std::string_view workingDirectory,
    const support::AbortFlag* abortFlag);

// Finishes the record once and answers whether the worktree stays on disk; later calls run no
// git and answer from the record. Never fails: a git failure leaves kept true and
// cleanupComplete false.
bool finishAgentWorktree(AgentWorktree& worktree);
// The same for the Task tool's own child, with the parent run's abort byte passed to every git
// command.
bool settleSubagentWorktree(AgentWorktree& worktree, const support::AbortFlag* abortFlag);

// removeWorktreeAbortable; a failure is logged (WARN, module "swarm") and not returned.
void removeWorktree(std::string_view path, std::string_view repoDirectory,
                    const support::AbortFlag* abortFlag);

// WARN, module "swarm": "createWorktree(<path>) failed; teammate <name> shares cwd".
void logCreateWorktreeFailed(std::string_view path, std::string_view teammateName);

}  // namespace engine::tools::agents
