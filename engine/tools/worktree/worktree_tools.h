// The git worktree tools: EnterWorktree moves a Session's work into an isolated git worktree
// (an existing one, or a new one with a branch of the same name under
// ".quarniks/worktrees/<name>" of the Session's directory); ExitWorktree moves it back to the
// directory it came from and can remove the worktree.
//
// One process hosts many Sessions, so the tools never change the process's current directory.
// git runs with the Session's working directory as its own; the Session's next directory is
// handed to the host through the context's WorkingDirectoryProvider (enterWorktreeState,
// leaveWorktreeState) and its setWorkingDirectory slot when one is installed. Which worktree is
// active, and the directory it was entered from, are kept in the Session's WorktreeState
// (ToolContext::worktreeState), which the host owns. A host whose enterWorktreeState refuses
// leaves both as they were: its HostCapabilityUnavailable is WorktreeStateUnavailable, any other
// error is returned as it is (a worktree git already made stays).
//
// Answers (one line of JSON each; every text value a JSON string):
//   {"worktree":"/real/path","entered":true,"created":false}              existing directory
//   {"worktree":"/real/path","branch":"name","entered":true,"created":true}
//   {"error":"git_failed","message":"<engine error name>"}                 git did not run or end
//   {"error":"git_worktree_add_failed","exit_code":128,"stderr":"..."}
//   {"left":"/real/path","removed":false,"original_cwd":"/session/dir"}
// "worktree" is the resolved real path of the directory. git's refusals are answers, not errors.
//
// Engine errors (through the tool error envelope): EmptyPath, WorktreePathNotFound,
// WorktreeStateUnavailable, InvalidWorktreeName (an empty or absolute name, one with a ".."
// component or one beginning with "-"), InvalidWorktreeBase (a base beginning with "-"),
// NotInWorktree, MissingAction, InvalidAction, GetCwdFailed, PathTooLong,
// OutOfMemory and the errors of normalizeToolPath. Arguments are the raw texts findJsonField
// gives; JSON escapes are not decoded. The handlers hold no lock of their own; a call blocks
// for as long as git runs (at most 30 s).
#pragma once

#include <expected>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "engine/support/errors.h"
#include "engine/tools/core/tool_context.h"

namespace engine::tools {

// Worktrees are created below the Session's directory, in this folder.
inline constexpr std::string_view kWorktreesFolder = ".quarniks/worktrees";

struct ActiveWorktree {
  // The worktree's real path, and the Session directory it was entered from.
  std::string worktreeDirectory;
  std::string startingDirectory;
};

// A Session's record of its active worktree (one at a time). Owned by the session host and
// reached through ToolContext::worktreeState; safe to use from several threads.
struct WorktreeState {
 public:
  // Records that the Session now works in the worktree, replacing an earlier record.
  void enter(ActiveWorktree worktree);
  // Hands back the record and forgets it; none when no worktree is active.
  [[nodiscard]] std::optional<ActiveWorktree> leave();
  // A copy of the record; none when no worktree is active.
  [[nodiscard]] std::optional<ActiveWorktree> active() const;

 private:
  mutable std::mutex lock_;
  std::optional<ActiveWorktree> active_;
};

// The handlers of the "EnterWorktree" and "ExitWorktree" rows (calling form 0).
[[nodiscard]] std::expected<std::string, Error> enterWorktreeTool(ToolContext& context,
                                                                  std::string_view input);
[[nodiscard]] std::expected<std::string, Error> exitWorktreeTool(ToolContext& context,
                                                                 std::string_view input);

// Passes a name usable below the worktrees folder; InvalidWorktreeName for an empty name, an
// absolute one, one with a ".." component, or one that begins with "-" (git passes the name on
// to an inner "git branch" call, where it would be read as an option such as -D).
[[nodiscard]] std::expected<void, Error> checkWorktreeName(std::string_view name) noexcept;

// Passes a base git may be given ("HEAD", "main", "origin/main", a commit); InvalidWorktreeBase
// for one that begins with "-" (read as an option by the same inner call, -M renames a branch).
[[nodiscard]] std::expected<void, Error> checkWorktreeBase(std::string_view base) noexcept;

// The name of a worktree created without one: "tessl-" and the low 32 bits of the monotonic
// clock in nanoseconds, in lower-case hex without leading zeros.
[[nodiscard]] std::string generatedWorktreeName();

}  // namespace engine::tools
