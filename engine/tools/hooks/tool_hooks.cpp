/*
 * Turns each hook event into a JSON payload and one merged outcome. The four run functions share
 * the loop in walkHooks, which owns matching, order and time, while the lambdas they pass in
 * decide how a result is merged and whether the walk goes on. The two tool events build their
 * payload themselves; the Stop and lifecycle runners take a finished one, so its payload must be
 * built first. The merged outcome is a local that the lambdas capture by reference. Each runner
 * catches std::bad_alloc and returns what can still be used.
 */
#include "engine/tools/hooks/tool_hooks.h"

#include <algorithm>
#include <new>

#include <fmt/format.h>

#include "engine/support/json_escape.h"
#include "engine/support/logger.h"
#include "engine/support/text.h"
#include "engine/tools/core/tool_args.h"
#include "platform/json/document.h"

namespace engine::tools {
namespace {

namespace support = engine::support;

// What an event does after one hook: go on with the next one or stop.
enum class Next : std::uint8_t { Continue, Stop };

// The common frame of every event: the deadline over the groups it consults, then each command
// in order with the smaller of its own time-out and the time left. onBudgetExhausted writes the
// event's line; onResult merges one result.
template <typename OnBudgetExhausted, typename OnResult>
void walkHooks(std::span<const HookGroup> groups, std::optional<std::string_view> toolName,
               std::string_view payload, const support::AbortFlag* abortFlag, bool wantReason,
               std::string_view workingDirectory, OnBudgetExhausted onBudgetExhausted,
               OnResult onResult) {
  // Fixed once before the first hook, so time spent by one command is taken from those after it
  // and not granted anew per group.
  const std::uint64_t deadline = hookDeadline(groups, toolName);
  for (const HookGroup& group : groups) {
    // Without a tool name the matcher is not consulted at all, which is how the Stop and lifecycle
    // events reach every group.
    if (toolName && !hookMatcherMatches(group.matcher, *toolName)) continue;
    for (std::size_t i = 0; i < group.commands.size(); ++i) {
      const std::uint64_t now = hookClockNowMs();
      // The times are unsigned: with a deadline of 15000 and a clock at 21000, a plain subtraction
      // would wrap to a huge value instead of giving 0.
      const std::uint64_t left = deadline > now ? deadline - now : 0;
      // With a time-out of 5000 and a deadline of 15000, a hook that starts at 14000 gets
      // min(5000, 1000) = 1000 ms.
      const std::uint64_t timeout = std::min<std::uint64_t>(group.timeoutFor(i), left);
      if (timeout < 1) {
        onBudgetExhausted();
        return;
      }
      HookResult result = runHookCommand(group.commands[i], payload, timeout, abortFlag, wantReason,
                                         workingDirectory);
      // The result is moved into the callback, which may take its strings. Stop leaves both loops,
      // so later groups are skipped too.
      if (onResult(group.commands[i], std::move(result)) == Next::Stop) return;
    }
  }
}

// An unset optional means no text yet, so the first piece gets no separator: "a" then "b" gives
// "a\nb". An empty first piece still counts as present, so "" then "b" gives "\nb".
void appendJoined(std::optional<std::string>& joined, std::string_view text) {
  if (!joined) {
    joined.emplace(text);
    return;
  }
  *joined += '\n';
  *joined += text;
}

// A result text as a JSON value: objects and arrays stand as they are, anything else becomes a
// string, so the payload stays one document.
void appendToolResponse(std::string& out, std::string_view result) {
  // Skips the four whitespace characters JSON allows, just to see the first real character. For "
  // [1]" that is '['; a blank result gives an empty view and ends up as a string.
  const std::string_view body = [&] {
    const std::size_t b = result.find_first_not_of(" \t\r\n");
    return b == std::string_view::npos ? std::string_view{} : result.substr(b);
  }();
  // This cheap test spares plain text the parse. It is not enough on its own: "{not json" passes
  // it, fails to parse and falls through to the string form below.
  if (!body.empty() && (body.front() == '{' || body.front() == '[')) {
    // Only the kind of the whole result matters, and results can be megabytes: no tree is built.
    platform::json::Document document;
    auto parsed = document.parse(result);
    if (parsed && (parsed->isObject() || parsed->isArray())) {
      // Appends the whole result, not the trimmed view, so whitespace around the value is kept.
      out += result;
      return;
    }
  }
  support::appendJsonString(out, result);
}

// Leaves the object open after tool_input, so the caller can add members and must write the
// closing brace. The event goes in unescaped and has to be a plain word; the input is copied as it
// stands and therefore has to be JSON already.
void appendToolPayloadHead(std::string& out, std::string_view event, std::string_view toolName,
                           std::string_view input) {
  out += "{\"hook_event_name\":\"";
  out += event;
  out += "\",\"tool_name\":";
  support::appendJsonString(out, toolName);
  out += ",\"tool_input\":";
  out += input.empty() ? std::string_view("{}") : input;
}

}  // namespace

std::string preToolUsePayload(std::string_view toolName, std::string_view input) {
  std::string out;
  // The fixed text takes 61 bytes, or 63 with the {} of an empty input, so 64 is enough for one
  // allocation unless the name needs escapes.
  out.reserve(input.size() + toolName.size() + 64);
  appendToolPayloadHead(out, "PreToolUse", toolName, input);
  out += '}';
  return out;
}

std::string postToolUsePayload(std::string_view toolName, std::string_view input,
                               std::string_view result) {
  std::string out;
  out.reserve(input.size() + result.size() + toolName.size() + 96);
  appendToolPayloadHead(out, "PostToolUse", toolName, input);
  out += ",\"tool_response\":";
  appendToolResponse(out, result);
  out += '}';
  return out;
}

std::string stopPayload(std::string_view stopReason, std::string_view lastMessage,
                        std::uint64_t numMessages, bool stopHookActive) {
  std::string out = "{\"hook_event_name\":\"Stop\",\"stop_reason\":";
  support::appendJsonString(out, stopReason);
  out += ",\"last_message\":";
  // The cut comes before the escaping, so the limit counts bytes of the message itself; its
  // escaped form in the payload can be longer.
  support::appendJsonString(out, support::truncateUtf8(lastMessage, kStopLastMessageMaxBytes));
  // In the format string the last two braces stand for one literal brace, the one that closes the
  // object.
  out += fmt::format(",\"num_messages\":{},\"stop_hook_active\":{}}}", numMessages,
                     stopHookActive ? "true" : "false");
  return out;
}

std::string preCompactPayload(std::string_view trigger, std::uint64_t activeMessages,
                              std::uint64_t tokens) {
  return fmt::format(
      "{{\"hook_event_name\":\"PreCompact\",\"trigger\":\"{}\",\"active_messages\":{},\"tokens\":{}}}",
      trigger, activeMessages, tokens);
}

std::string postCompactPayload(std::string_view trigger, std::string_view summary) {
  std::string out = "{\"hook_event_name\":\"PostCompact\",\"trigger\":";
  support::appendJsonString(out, trigger);
  out += ",\"summary\":";
  support::appendJsonString(out, summary);
  out += '}';
  return out;
}

PreToolUseOutcome runPreToolUseHooks(std::span<const HookGroup> groups, std::string_view toolName,
                                     std::string_view input, const support::AbortFlag* abortFlag,
                                     std::string_view workingDirectory, const ToolContext* context) {
  PreToolUseOutcome outcome;
  if (groups.empty()) return outcome;
  try {
    std::string name(toolName);
    if (context != nullptr) {
      // The normalised name replaces the given one before anything uses it, so the matcher, the
      // payload and the log lines agree on one name.
      if (auto normalised = normalizeToolName(*context, toolName)) name = std::move(*normalised);
    }
    // Built once for all hooks: a later hook still sees the original input, not the replacement an
    // earlier one offered.
    const std::string payload = preToolUsePayload(name, input);
    walkHooks(
        groups, std::string_view(name), payload, abortFlag, false, workingDirectory,
        [&] {
          support::logCallSite("hook", support::LogLevel::Warn,
                               "PreToolUse total budget exhausted, skipping remaining hooks (tool={})",
                               name);
        },
        [&](std::string_view command, HookResult result) {
          // Taken before the block is looked at, so a replacement from the blocking hook is kept
          // as well. A hook that offers none leaves the earlier replacement in place.
          if (result.updatedInput) outcome.updatedInput = std::move(result.updatedInput);
          if (!result.blocked) return Next::Continue;
          support::logCallSite("hook", support::LogLevel::Warn, "PreToolUse blocked tool={} by hook: {}",
                               name, command);
          outcome.blocked = true;
          return Next::Stop;
        });
  } catch (const std::bad_alloc&) {
    // No payload, no hooks: the merged result stays what it was.
  }
  return outcome;
}

std::optional<std::string> runPostToolUseHooks(std::span<const HookGroup> groups,
                                               std::string_view toolName, std::string_view input,
                                               std::string_view result,
                                               const support::AbortFlag* abortFlag,
                                               std::string_view workingDirectory) {
  std::optional<std::string> context;
  if (groups.empty()) return context;
  try {
    // The tool name is used as given here; this event has no normalising step, so the matcher sees
    // exactly what the caller passed.
    const std::string payload = postToolUsePayload(toolName, input, result);
    walkHooks(
        groups, toolName, payload, abortFlag, false, workingDirectory,
        [&] {
          support::logCallSite("hook", support::LogLevel::Warn,
                               "PostToolUse total budget exhausted, skipping remaining hooks (tool={})",
                               toolName);
        },
        [&](std::string_view, HookResult hook) {
          if (hook.additionalContext) appendJoined(context, *hook.additionalContext);
          if (hook.blocked) {
            support::logCallSite("hook", support::LogLevel::Warn,
                                 "PostToolUse hook requested block (post-exec, advisory) tool={}",
                                 toolName);
          }
          return Next::Continue;
        });
  } catch (const std::bad_alloc&) {
    // An allocation can fail between the separator and the text in appendJoined, so the joined
    // text is dropped whole rather than returned half written.
    context.reset();
  }
  return context;
}

std::string postToolUseContextText(std::string_view joined) {
  std::string text = "[PostToolUse hook]\n";
  text += joined;
  return text;
}

std::optional<std::string> batchPostToolUseContext(
    std::span<const std::optional<std::string>> perCall) {
  std::optional<std::string> joined;
  for (const auto& context : perCall) {
    if (context) appendJoined(joined, *context);
  }
  // Contexts that are present but empty can leave an empty joined text; without this test the
  // model would get a bare heading.
  if (!joined || joined->empty()) return std::nullopt;
  return postToolUseContextText(*joined);
}

StopHookOutcome runStopHooks(std::span<const HookGroup> groups, std::string_view payload,
                             const support::AbortFlag* abortFlag, std::string_view workingDirectory) {
  StopHookOutcome outcome;
  if (groups.empty()) return outcome;
  try {
    // This is the one event that asks the runner for a reason, through the true argument. The
    // payload is only borrowed and must stay alive until the walk ends.
    walkHooks(
        groups, std::nullopt, payload, abortFlag, true, workingDirectory,
        [] {
          support::logCallSite("hook", support::LogLevel::Warn,
                               "Stop total budget exhausted, skipping remaining hooks");
        },
        [&](std::string_view command, HookResult result) {
          if (!result.blocked) return Next::Continue;
          support::logCallSite("hook", support::LogLevel::Info, "Stop hook blocked the stop: {}",
                               command);
          // Set before the reason is examined, so a block without a reason still counts; the
          // outcome is then blocked with no feedback from that hook.
          outcome.blocked = true;
          if (!result.reason) return Next::Continue;
          std::string& text = outcome.feedback ? *outcome.feedback : outcome.feedback.emplace();
          if (!text.empty()) text += '\n';
          // The room left is an unsigned difference, so it is computed only while the text is
          // shorter than the limit. With 3001 bytes already there, the next reason may add up to
          // 1095.
          if (text.size() < kStopFeedbackMaxBytes) {
            text += support::truncateUtf8(*result.reason, kStopFeedbackMaxBytes - text.size());
          }
          return Next::Continue;
        });
  } catch (const std::bad_alloc&) {
    // Only the text is given up. A block recorded before the failure stays set, so the stop
    // remains blocked without feedback.
    outcome.feedback.reset();
  }
  return outcome;
}

std::optional<std::string> runLifecycleHooks(std::span<const HookGroup> groups,
                                             std::string_view eventName, std::string_view payload,
                                             std::string_view workingDirectory) {
  std::optional<std::string> context;
  if (groups.empty()) return context;
  try {
    // The event name serves the log lines alone; what the hooks read comes from the payload, so
    // the caller has to keep the two in step.
    walkHooks(
        groups, std::nullopt, payload, nullptr, false, workingDirectory,
        [&] {
          support::logCallSite("hook", support::LogLevel::Warn,
                               "{} total budget exhausted, skipping remaining hooks", eventName);
        },
        [&](std::string_view, HookResult result) {
          if (result.additionalContext) appendJoined(context, *result.additionalContext);
          if (result.blocked) {
            support::logCallSite("hook", support::LogLevel::Warn,
                                 "{} hook requested block (advisory, lifecycle hook does not gate)",
                                 eventName);
          }
          return Next::Continue;
        });
  } catch (const std::bad_alloc&) {
    context.reset();
  }
  return context;
}

}  // namespace engine::tools
