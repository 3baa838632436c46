/*
 * Moves a session into and out of git worktrees and answers with small JSON objects. Entering
 * either takes a directory that exists or first runs "git worktree add"; both ways end in
 * enterDirectory, which asks the host, records the worktree in WorktreeState and then updates the
 * context's directory. Leaving takes that record back, returns the session to where it started and
 * only then removes the worktree if asked. Bad input and missing host state are Errors, whereas a
 * git failure is reported inside the JSON answer.
 */
#include "engine/tools/worktree/worktree_tools.h"

#include <cstdlib>
#include <memory>
#include <new>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "engine/providers/json_field.h"
#include "engine/support/child_process.h"
#include "engine/support/clock.h"
#include "engine/support/file_io.h"
#include "engine/support/json_escape.h"
#include "engine/tools/core/tool_paths.h"

namespace engine::tools {
namespace {

// Limits for a single git run: 30 seconds, and 16 MiB of captured output.
constexpr std::int64_t kGitTimeoutMs = 30000;
constexpr std::uint64_t kGitCaptureBytes = 16777216;

// The directory the Session works in: its own when it has one, else the process's.
std::expected<std::string, Error> sessionDirectory(const ToolContext& context) {
  if (!context.workingDirectory.empty()) return context.workingDirectory;
  return currentDirectoryPath();
}

// Both halves of the host's worktree interface: the provider that takes the Session's next
// directory and the record of the active worktree.
bool worktreeStateAvailable(const ToolContext& context) noexcept {
  // Both pointers are used without a further check once this has returned true, so callers must
  // ask here first.
  return context.workingDirectoryProvider != nullptr && context.worktreeState != nullptr;
}

// The resolved real path of a directory that exists.
std::expected<std::string, Error> realDirectory(const std::string& path) {
  // With a null buffer realpath allocates the result with malloc, so it has to be released with
  // free and not delete.
  std::unique_ptr<char, decltype(&std::free)> real(::realpath(path.c_str(), nullptr), &std::free);
  if (!real) return std::unexpected(Error::GetCwdFailed);
  return std::string(real.get());
}

// Moves the Session into the directory: hands it to the host as the Session's next
// directory, records it as the active worktree, entered from `previous`, and returns its real
// path. The host is asked first, so a host that refuses leaves the Session where it was and an
// earlier record as it stood; its HostCapabilityUnavailable is WorktreeStateUnavailable.
std::expected<std::string, Error> enterDirectory(ToolContext& context, const std::string& directory,
                                                 const std::string& previous) {
  auto real = realDirectory(directory);
  if (!real) return std::unexpected(real.error());
  if (!worktreeStateAvailable(context)) return std::unexpected(Error::WorktreeStateUnavailable);
  if (auto kept = context.workingDirectoryProvider->enterWorktreeState(*real); !kept) {
    return std::unexpected(kept.error() == Error::HostCapabilityUnavailable
                               ? Error::WorktreeStateUnavailable
                               : kept.error());
  }
  context.worktreeState->enter(ActiveWorktree{*real, previous});
  // The callback is optional. It comes last, after the host has agreed and the record is set.
  if (context.setWorkingDirectory) context.setWorkingDirectory(*real);
  return real;
}

// An Error from here means that git could not be run to its end, for instance on a time-out. A git
// that ran and refused is a value with a non-zero exit code, so callers have to check both.
std::expected<support::CapturedRun, Error> runGit(const ToolContext& context,
                                                  const std::vector<std::string>& argv,
                                                  const std::string& workingDirectory) {
  support::CapturedRunOptions options;
  options.abortFlag = context.abortFlag;
  options.timeoutMs = kGitTimeoutMs;
  options.outputLimit = kGitCaptureBytes;
  options.workingDirectory = workingDirectory;
  return support::runProcessCaptured(argv, options);
}

// Has no "branch" member, unlike the answer for a created worktree, because the branch of an
// existing one is not looked up.
std::string enteredAnswer(std::string_view directory) {
  std::string out = "{\"worktree\":";
  support::appendJsonString(out, directory);
  out += ",\"entered\":true,\"created\":false}";
  return out;
}

std::string createdAnswer(std::string_view directory, std::string_view branch) {
  std::string out = "{\"worktree\":";
  support::appendJsonString(out, directory);
  out += ",\"branch\":";
  support::appendJsonString(out, branch);
  out += ",\"entered\":true,\"created\":true}";
  return out;
}

std::string gitFailedAnswer(Error error) {
  std::string out = "{\"error\":\"git_failed\",\"message\":";
  support::appendJsonString(out, errorName(error));
  out += '}';
  return out;
}

std::string addFailedAnswer(const support::CapturedRun& run) {
  // Doubled braces are fmt's way to write one. The error text is appended separately because it
  // needs JSON escaping. The exit code is printed as unsigned, so -1 would appear as 4294967295.
  std::string out = fmt::format("{{\"error\":\"git_worktree_add_failed\",\"exit_code\":{},\"stderr\":",
                                static_cast<std::uint32_t>(run.exitCode));
  support::appendJsonString(out, run.standardError);
  out += '}';
  return out;
}

std::expected<std::string, Error> enterExisting(ToolContext& context, std::string_view rawPath) {
  if (rawPath.empty()) return std::unexpected(Error::EmptyPath);
  auto resolved = normalizeToolPath(rawPath, pathResolveOptions(context));
  if (!resolved) return std::unexpected(resolved.error());
  {
    // Opening the directory for listing tests in one step that it exists, is a directory and can
    // be read. The inner scope closes it again before the session moves.
    support::DirIterator listing = support::openDirIterator(resolved->c_str());
    if (!listing.valid()) return std::unexpected(Error::WorktreePathNotFound);
  }
  if (!worktreeStateAvailable(context)) return std::unexpected(Error::WorktreeStateUnavailable);
  auto previous = sessionDirectory(context);
  if (!previous) return std::unexpected(previous.error());
  auto entered = enterDirectory(context, *resolved, *previous);
  if (!entered) return std::unexpected(entered.error());
  return enteredAnswer(*entered);
}

std::expected<std::string, Error> createAndEnter(ToolContext& context, std::string_view input) {
  auto rawName = providers::findJsonField(input, "name");
  std::string name = rawName ? std::string(*rawName) : generatedWorktreeName();
  if (auto valid = checkWorktreeName(name); !valid) return std::unexpected(valid.error());
  auto rawBase = providers::findJsonField(input, "base");
  std::string base = rawBase ? std::string(*rawBase) : std::string("HEAD");
  if (auto valid = checkWorktreeBase(base); !valid) return std::unexpected(valid.error());
  // Checked here as well as in enterDirectory, so that a host without worktree state is refused
  // before any folder, branch or worktree has been made.
  if (!worktreeStateAvailable(context)) return std::unexpected(Error::WorktreeStateUnavailable);

  auto previous = sessionDirectory(context);
  if (!previous) return std::unexpected(previous.error());
  const std::string root = support::joinPathParts(*previous, kWorktreesFolder);
  // An existing root is fine; a root that cannot be made shows up as git's refusal.
  if (auto made = support::mkdirParents(root); !made && made.error() == Error::PathTooLong) {
    return std::unexpected(Error::PathTooLong);
  }
  const std::string directory = support::joinPathZ(root, name);

  // "--" ends the options of "git worktree add"; the name and the base are refused above when
  // they begin with "-", because git hands both on to an inner "git branch" without "--".
  auto run = runGit(context,
                    {"/usr/bin/env", "git", "worktree", "add", "-b", name, "--", directory, base},
                    *previous);
  // Both git failures are returned as ordinary answers that carry an "error" member, not as
  // Errors, and the session stays in its directory.
  if (!run) return gitFailedAnswer(run.error());
  if (run->exitCode != 0) return addFailedAnswer(*run);

  auto entered = enterDirectory(context, directory, *previous);
  if (!entered) return std::unexpected(entered.error());
  // The name is also the branch, since it was passed to git with "-b".
  return createdAnswer(*entered, name);
}

std::expected<std::string, Error> enterWorktree(ToolContext& context, std::string_view input) {
  // A path wins over a name and a base given with it. An empty path still counts as given and ends
  // in EmptyPath; it does not fall through to creating a worktree.
  if (auto path = providers::findJsonField(input, "path")) return enterExisting(context, *path);
  return createAndEnter(context, input);
}

std::expected<std::string, Error> exitWorktree(ToolContext& context, std::string_view input) {
  auto action = providers::findJsonField(input, "action");
  if (!action) return std::unexpected(Error::MissingAction);
  if (*action != "keep" && *action != "remove") return std::unexpected(Error::InvalidAction);
  const bool remove = *action == "remove";
  // A missing field compares unequal to "true", so force is off unless it is asked for.
  const bool force = providers::findJsonField(input, "discard_changes") == "true";
  if (!worktreeStateAvailable(context)) return std::unexpected(Error::WorktreeStateUnavailable);

  // Taking the record also clears it, so a second exit without a new enter gets NotInWorktree.
  std::optional<ActiveWorktree> left = context.worktreeState->leave();
  if (!left) return std::unexpected(Error::NotInWorktree);
  context.workingDirectoryProvider->leaveWorktreeState();
  // The session leaves before git runs, so it is not standing in the directory that is about to be
  // deleted.
  if (context.setWorkingDirectory) context.setWorkingDirectory(left->startingDirectory);

  bool removed = false;
  if (remove) {
    std::vector<std::string> argv{"/usr/bin/env", "git", "worktree", "remove"};
    // Without this flag git refuses to remove a worktree that has modified or untracked files, and
    // the answer then says "removed":false.
    if (force) argv.emplace_back("--force");
    argv.emplace_back("--");
    argv.push_back(left->worktreeDirectory);
    // Runs from the starting directory, which lies on the session's way back and is not the
    // worktree named for removal.
    auto run = runGit(context, argv, left->startingDirectory);
    removed = run && run->exitCode == 0;
  }

  std::string out = "{\"left\":";
  support::appendJsonString(out, left->worktreeDirectory);
  out += removed ? ",\"removed\":true" : ",\"removed\":false";
  out += ",\"original_cwd\":";
  support::appendJsonString(out, left->startingDirectory);
  out += '}';
  return out;
}

}  // namespace

void WorktreeState::enter(ActiveWorktree worktree) {
  std::lock_guard guard(lock_);
  // Replaces an earlier record. There is no stack, so leave() returns only the latest worktree.
  active_ = std::move(worktree);
}

std::optional<ActiveWorktree> WorktreeState::leave() {
  std::lock_guard guard(lock_);
  std::optional<ActiveWorktree> left = std::move(active_);
  // A moved-from optional still counts as holding a value. Without the reset, active() would go on
  // reporting a worktree after the session had left it.
  active_.reset();
  return left;
}

std::optional<ActiveWorktree> WorktreeState::active() const {
  std::lock_guard guard(lock_);
  // Returns a copy made under the lock, which a later enter() or leave() cannot change.
  return active_;
}

// Refuses an empty name, an absolute path, a leading "-" and any ".." component, so the joined
// path cannot climb out of the worktrees folder by its text. Inner slashes are allowed, as in
// "feature/x".
std::expected<void, Error> checkWorktreeName(std::string_view name) noexcept {
  if (name.empty() || name.front() == '/' || name.front() == '-') {
    return std::unexpected(Error::InvalidWorktreeName);
  }
  std::size_t start = 0;
  // Walks the components between slashes. "a/../b" gives "a", then ".." from 2 to 4, and is
  // refused, while "a..b" is one component and passes. The last component sets start to size + 1,
  // which ends the loop.
  while (start <= name.size()) {
    std::size_t end = name.find('/', start);
    if (end == std::string_view::npos) end = name.size();
    if (name.substr(start, end - start) == "..") return std::unexpected(Error::InvalidWorktreeName);
    start = end + 1;
  }
  return {};
}

// An empty base passes this check and is left to git to judge.
std::expected<void, Error> checkWorktreeBase(std::string_view base) noexcept {
  if (!base.empty() && base.front() == '-') return std::unexpected(Error::InvalidWorktreeBase);
  return {};
}

std::string generatedWorktreeName() {
  // Keeps the low 32 bits of the clock, printed as hex without padding: a reading of 0x10000002f
  // gives the suffix "2f".
  auto low = static_cast<std::uint32_t>(support::monotonicNanos() & 0xffffffff);
  return fmt::format("tessl-{:x}", low);
}

// The helpers build strings freely and may throw. Only a failed allocation is turned into an Error
// here; another exception would pass through.
std::expected<std::string, Error> enterWorktreeTool(ToolContext& context, std::string_view input) {
  try {
    return enterWorktree(context, input);
  } catch (const std::bad_alloc&) {
    return std::unexpected(Error::OutOfMemory);
  }
}

std::expected<std::string, Error> exitWorktreeTool(ToolContext& context, std::string_view input) {
  try {
    return exitWorktree(context, input);
  } catch (const std::bad_alloc&) {
    return std::unexpected(Error::OutOfMemory);
  }
}

}  // namespace engine::tools
