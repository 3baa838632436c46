// The five hook events of a run, on top of the hook runner: PreToolUse (may block a call or
// replace its input), PostToolUse (may add context for the model), Stop (may send the model back
// to work) and PreCompact and PostCompact (advisory).
//
// Every event builds its JSON payload (compact, keys in a fixed order, no trailing line feed),
// computes its deadline over the groups it consults, then runs the commands group by group in
// order. Each hook gets the smaller of its own time-out and the time left until the deadline;
// when less than 1 ms is left, the event logs its "total budget exhausted" line (module "hook")
// and skips every remaining hook. A hook that cannot start counts as an empty result.
//
// | event       | matcher | reason | runs after a block | merged result                       |
// |-------------|---------|--------|--------------------|-------------------------------------|
// | PreToolUse  | yes     | no     | no                 | last updatedInput; blocked          |
// | PostToolUse | yes     | no     | yes (advisory)     | additionalContext joined with "\n"   |
// | Stop        | no      | yes    | yes                | reasons joined, at most 4096 bytes  |
// | PreCompact, PostCompact | no | no | yes (advisory) | additionalContext joined with "\n"   |
//
// Every operation returns at once with an empty result when its group list is empty. Each event
// runs on the thread that raised it and blocks it for at most the event's budget. Every hook
// runs in the Session's working directory the event is given (see runHookCommand).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "engine/support/abort_flag.h"
#include "engine/tools/hooks/hook_runner.h"

namespace engine::tools {

struct ToolContext;

// The Stop feedback text is at most this many bytes.
inline constexpr std::size_t kStopFeedbackMaxBytes = 4096;
// The Stop payload's last_message is at most this many bytes.
inline constexpr std::size_t kStopLastMessageMaxBytes = 4000;
// Stop blocks that send the model back to work, per run.
inline constexpr std::uint8_t kStopBlockBudget = 5;

// ---- Payloads ----

// {"hook_event_name":"PreToolUse","tool_name":<name>,"tool_input":<input verbatim>}. An empty
// input is written as {} so the payload stays one document.
[[nodiscard]] std::string preToolUsePayload(std::string_view toolName, std::string_view input);

// The same with "PostToolUse" and a last member "tool_response": a result that is a JSON object
// or array stands as it is; any other text is written as a JSON string.
[[nodiscard]] std::string postToolUsePayload(std::string_view toolName, std::string_view input,
                                             std::string_view result);

// {"hook_event_name":"Stop","stop_reason":..,"last_message":..,"num_messages":N,
// "stop_hook_active":true|false}; last_message is cut to 4000 bytes on a character boundary.
[[nodiscard]] std::string stopPayload(std::string_view stopReason, std::string_view lastMessage,
                                      std::uint64_t numMessages, bool stopHookActive);

// {"hook_event_name":"PreCompact","trigger":"<trigger, not escaped>","active_messages":N,
// "tokens":N}. The trigger is one of the compaction's own words.
[[nodiscard]] std::string preCompactPayload(std::string_view trigger, std::uint64_t activeMessages,
                                            std::uint64_t tokens);

// {"hook_event_name":"PostCompact","trigger":..,"summary":..}.
[[nodiscard]] std::string postCompactPayload(std::string_view trigger, std::string_view summary);

// ---- Events ----

struct PreToolUseOutcome {
  // The last replacement input a hook offered; the turn loop makes it the call's input.
  std::optional<std::string> updatedInput;
  // The call must not execute; the first block ends the event.
  bool blocked = false;
};

// Runs the PreToolUse groups whose matcher matches the tool. With a context, a name that name
// normalisation maps to a visible tool is matched, sent and logged as that tool's name;
// otherwise the name stands as given.
[[nodiscard]] PreToolUseOutcome runPreToolUseHooks(std::span<const HookGroup> groups,
                                                   std::string_view toolName,
                                                   std::string_view input,
                                                   const support::AbortFlag* abortFlag,
                                                   std::string_view workingDirectory,
                                                   const ToolContext* context = nullptr);

// Runs the PostToolUse groups whose matcher matches the tool, for one executed call. A block is
// advisory (logged only). Returns the call's additional contexts joined with "\n", or none.
[[nodiscard]] std::optional<std::string> runPostToolUseHooks(std::span<const HookGroup> groups,
                                                             std::string_view toolName,
                                                             std::string_view input,
                                                             std::string_view result,
                                                             const support::AbortFlag* abortFlag,
                                                             std::string_view workingDirectory);

// "[PostToolUse hook]\n" + joined.
[[nodiscard]] std::string postToolUseContextText(std::string_view joined);

// The batch's text block: the contexts of the executed calls in call order (calls without one
// skipped) joined with "\n" behind "[PostToolUse hook]\n"; none when the joined text is empty.
[[nodiscard]] std::optional<std::string> batchPostToolUseContext(
    std::span<const std::optional<std::string>> perCall);

struct StopHookOutcome {
  // The blocking hooks' reasons joined with "\n", at most 4096 bytes.
  std::optional<std::string> feedback;
  bool blocked = false;
};

// Runs every Stop group (matchers ignored) with the payload; every hook runs even after a block.
[[nodiscard]] StopHookOutcome runStopHooks(std::span<const HookGroup> groups,
                                           std::string_view payload,
                                           const support::AbortFlag* abortFlag,
                                           std::string_view workingDirectory);

// Runs every group of an advisory event ("PreCompact", "PostCompact", or the run end's "Stop")
// with no abort flag; blocks are logged only. Returns the additional contexts joined with "\n".
[[nodiscard]] std::optional<std::string> runLifecycleHooks(std::span<const HookGroup> groups,
                                                           std::string_view eventName,
                                                           std::string_view payload,
                                                           std::string_view workingDirectory);

}  // namespace engine::tools
