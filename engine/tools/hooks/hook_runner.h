// The hook runner: one user hook command run through the process-wide shell with the event's
// JSON document on its standard input, and its exit status and output turned into a HookResult.
// Also what every hook event shares: the declarations (HookGroup, HookConfig), the matcher rule
// that picks hooks for a tool, and the total time budget of one event.
//
// Guarantees:
// - A hook never fails its caller: a command that cannot start, or that the run's abort flag
//   ends, gives an empty result after a warn line (module "hook"); output that cannot be used
//   leaves the affected fields absent.
// - The hook runs in a process group of its own; at its time-out the whole group is killed and
//   what it wrote until then is judged like a finished hook's output (except that exit code 2
//   no longer blocks). At most 4096 bytes per stream are captured; a hook that writes more is
//   ended there. When the hook ends by itself its group is killed too, so nothing it left
//   running in the background outlives it.
// - The hook runs in the Session's working directory (a relative command such as
//   "./check.sh" resolves there, not in the engine process's directory) and inherits the
//   engine's environment, except QUARNIKS_KG_API_KEY, which hook commands never see.
// - The output is never parsed as a document: each key is found by a plain text search for its
//   first occurrence anywhere (see runHookCommand).
//
// Threads: runHookCommand blocks its caller until the hook has ended or was killed; it may be
// called from any thread. Nothing here keeps state.
//
//   HookResult r = runHookCommand("./check.sh", payload, 5000, &abortFlag, /*wantReason=*/false,
//                                 session.workingDirectory);
//   if (r.blocked) ...
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/support/abort_flag.h"
#include "engine/support/errors.h"

namespace engine::tools {

// The time-out of a hook whose configured time-out is 0 or missing.
inline constexpr std::uint32_t kDefaultHookTimeoutMs = 5000;
// The smallest total budget of one event.
inline constexpr std::uint64_t kMinHookEventBudgetMs = 15000;
// Captured bytes per stream.
inline constexpr std::size_t kHookCaptureBytes = 4096;
// The buffer the runner builds its quoted key patterns in.
inline constexpr std::size_t kHookKeyPatternBytes = 64;
// The exit code with which a hook blocks.
inline constexpr std::uint32_t kHookBlockExitCode = 2;

// One declaration group of one event.
struct HookGroup {
  // Which tools the group applies to (hookMatcherMatches); only the tool events consult it.
  std::string matcher;
  // Run in this order.
  std::vector<std::string> commands;
  // Milliseconds, parallel to commands; a missing entry or 0 means kDefaultHookTimeoutMs.
  std::vector<std::uint32_t> timeouts;

  // The time-out of commands[index].
  [[nodiscard]] std::uint32_t timeoutFor(std::size_t index) const noexcept;
};

// The hook configuration of a run: one list per event. An empty list means no hooks.
struct HookConfig {
  std::vector<HookGroup> preToolUse;
  std::vector<HookGroup> postToolUse;
  std::vector<HookGroup> stop;
  std::vector<HookGroup> preCompact;
  std::vector<HookGroup> postCompact;
};

// The outcome of one hook command. Empty: every text absent, blocked false.
struct HookResult {
  // The raw text of the JSON object the hook offers as the call's new input, escapes as they
  // stood in the output.
  std::optional<std::string> updatedInput;
  // The "additionalContext" string, escapes decoded.
  std::optional<std::string> additionalContext;
  // Why the hook blocked; only when the caller wanted it and the hook blocked.
  std::optional<std::string> reason;
  bool blocked = false;

  friend bool operator==(const HookResult&, const HookResult&) = default;
};

// Runs one hook command and judges its output. timeoutMs 0 counts as kDefaultHookTimeoutMs, so
// a hook never runs unbounded. wantReason also decides whether standard error is captured at
// all (otherwise it goes to /dev/null). The abort flag, when given, ends the hook (empty
// result). workingDirectory is the Session's working directory, where the hook runs; a folder
// that cannot be entered makes the hook one that cannot start (empty result). Empty only where
// no Session is known: then the engine's own directory.
[[nodiscard]] HookResult runHookCommand(std::string_view command, std::string_view payload,
                                        std::uint64_t timeoutMs,
                                        const support::AbortFlag* abortFlag, bool wantReason,
                                        std::string_view workingDirectory);

// What a finished hook left behind, as judgeHookOutput reads it.
struct HookOutput {
  std::string_view standardOutput;
  std::string_view standardError;
  std::uint32_t exitCode = 0;
  bool killedAtTimeout = false;
};

// The HookResult of a hook's output:
// - blocked, first rule that holds: exit code 2 and not killed at the time-out; a "decision"
//   string "block" or "deny"; a "permissionDecision" string "deny" (raw bodies compared byte
//   for byte);
// - updatedInput: after the first "\"updatedInput\":" and blanks, a "{" and everything up to the
//   "}" that closes it (braces inside strings do not count); absent when no closed object
//   follows;
// - additionalContext: the decoded "additionalContext" string; absent when it is missing, not a
//   string or holds a bad escape;
// - reason (wantReason and blocked only): the decoded "reason" string, else, when the exit code
//   blocked, standard error trimmed of blanks and line ends; absent when that is empty.
// Keys are found as "\"" key "\":" (no blank before the colon) at their first occurrence
// anywhere in the output.
[[nodiscard]] HookResult judgeHookOutput(const HookOutput& output, bool wantReason);

// Whether a group's matcher applies to a tool: trimmed of spaces and tabs, empty or "*" matches
// every tool; otherwise one of its "|"-separated alternatives, each trimmed, must equal the name
// exactly. Alternatives are literal names ("*" among others is just a name).
[[nodiscard]] bool hookMatcherMatches(std::string_view matcher, std::string_view toolName) noexcept;

// The deadline of one event in nowMonotonicMs milliseconds: now plus the larger of 15000 ms and
// the sum of the time-outs of every command of the groups the event considers (with a tool
// name, only the groups whose matcher matches it).
[[nodiscard]] std::uint64_t hookDeadline(std::span<const HookGroup> groups,
                                         std::optional<std::string_view> toolName) noexcept;

// Writes "\"" key "\":" into the buffer and returns it; NoSpaceLeft when it does not fit.
[[nodiscard]] std::expected<std::string_view, Error> quotedKeyPattern(std::span<char> buffer,
                                                                      std::string_view key) noexcept;

// The clock of the hook deadlines (nowMonotonicMs unless replaced). Passing null restores it.
using HookClock = std::uint64_t (*)();
void setHookClockForTesting(HookClock clock) noexcept;
[[nodiscard]] std::uint64_t hookClockNowMs() noexcept;

}  // namespace engine::tools
