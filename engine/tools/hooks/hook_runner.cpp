/*
 * Runs a hook command through the shell and turns its exit code and captured output into a
 * HookResult. runHookCommand prepares the arguments, environment and limits, waits for the child
 * and passes what it left to judgeHookOutput, which searches the text for keys instead of parsing
 * it. When no run result exists, the caller gets an empty HookResult. Apart from that path,
 * hookDeadline adds up the time-outs of the groups that hookMatcherMatches accepts, on a clock
 * that is replaceable through gClock, the only state kept here.
 */
#include "engine/tools/hooks/hook_runner.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <new>

#include "engine/support/captured_child.h"
#include "engine/support/child_process.h"
#include "engine/support/clock.h"
#include "engine/support/json_escape.h"
#include "engine/support/json_scan.h"
#include "engine/support/logger.h"
#include "engine/tools/shell/shell_launcher.h"

namespace engine::tools {
namespace {

namespace support = engine::support;

// Null stands for the real monotonic clock.
std::atomic<HookClock> gClock{nullptr};

constexpr std::string_view kBlanks = " \t\r\n";

// The result is a view into text and lives no longer than it does. Text made up only of the given
// characters gives an empty view. With blanks, "  a b " has begin 2 and end 4, so 3 characters
// remain.
std::string_view trimmed(std::string_view text, std::string_view characters) noexcept {
  const std::size_t begin = text.find_first_not_of(characters);
  if (begin == std::string_view::npos) return {};
  const std::size_t end = text.find_last_not_of(characters);
  return text.substr(begin, end - begin + 1);
}

// The raw text of the object after the first "updatedInput" key, or none.
std::optional<std::string_view> updatedInputObject(std::string_view out) noexcept {
  // The pattern is a view into this buffer, so the buffer has to live through the search. The key
  // has 12 characters and needs 15 of the 64 bytes.
  std::array<char, kHookKeyPatternBytes> buffer{};
  auto pattern = quotedKeyPattern(buffer, "updatedInput");
  if (!pattern) return std::nullopt;
  const std::size_t at = out.find(*pattern);
  if (at == std::string_view::npos) return std::nullopt;
  std::size_t pos = at + pattern->size();
  while (pos < out.size() && kBlanks.find(out[pos]) != std::string_view::npos) ++pos;
  if (pos >= out.size() || out[pos] != '{') return std::nullopt;
  const std::size_t start = pos;
  // The scan starts on the opening brace itself, so depth is 1 before a closing brace can lower it
  // and the unsigned count cannot wrap. For {"n":{"x":1}} it runs 1, 2, 1, 0.
  std::size_t depth = 0;
  bool inString = false;
  for (; pos < out.size(); ++pos) {
    const char c = out[pos];
    // Inside a string only the escape and the closing quote matter; a brace there must not change
    // depth.
    if (inString) {
      if (c == '\\') {
        ++pos;  // the next character is plain
      } else if (c == '"') {
        inString = false;
      }
      continue;
    }
    if (c == '"') {
      inString = true;
    } else if (c == '{') {
      ++depth;
    } else if (c == '}') {
      if (--depth == 0) return out.substr(start, pos - start + 1);
    }
  }
  return std::nullopt;  // not closed within the capture
}

// A bad escape drops the whole value instead of passing on a partly decoded one. Running out of
// memory may throw, which judgeHookOutput catches field by field.
std::optional<std::string> decodedString(std::string_view out, std::string_view key) {
  const auto raw = support::findJsonStringValue(out, key);
  if (!raw) return std::nullopt;
  auto decoded = support::unescapeJsonStringStrict(*raw);
  if (!decoded) return std::nullopt;
  return std::move(*decoded);
}

// Compares the body without decoding it, so a word spelled with escapes does not match.
bool rawStringIs(std::string_view out, std::string_view key, std::string_view want) noexcept {
  const auto raw = support::findJsonStringValue(out, key);
  return raw && *raw == want;
}

}  // namespace

// The list may be shorter than commands. With {0, 0, 1000}, index 0 gives 5000, index 2 gives 1000
// and index 3 gives 5000 again.
std::uint32_t HookGroup::timeoutFor(std::size_t index) const noexcept {
  if (index >= timeouts.size() || timeouts[index] == 0) return kDefaultHookTimeoutMs;
  return timeouts[index];
}

std::expected<std::string_view, Error> quotedKeyPattern(std::span<char> buffer,
                                                        std::string_view key) noexcept {
  // Two quotes and the colon add 3 characters, so a 64-byte buffer takes keys of up to 61. The
  // check comes before the first write, and no terminating null is added.
  const std::size_t length = key.size() + 3;
  if (length > buffer.size()) return std::unexpected(Error::NoSpaceLeft);
  buffer[0] = '"';
  std::copy(key.begin(), key.end(), buffer.begin() + 1);
  buffer[key.size() + 1] = '"';
  buffer[key.size() + 2] = ':';
  return std::string_view(buffer.data(), length);
}

HookResult judgeHookOutput(const HookOutput& output, bool wantReason) {
  HookResult result;
  const std::string_view out = output.standardOutput;
  const bool exitBlocks = output.exitCode == kHookBlockExitCode && !output.killedAtTimeout;
  // Decided before any text is copied, so running out of memory below cannot lose a block. The
  // printed decisions count whatever the exit code is.
  result.blocked = exitBlocks || rawStringIs(out, "decision", "block") ||
                   rawStringIs(out, "decision", "deny") ||
                   rawStringIs(out, "permissionDecision", "deny");
  try {
    if (const auto object = updatedInputObject(out)) result.updatedInput.emplace(*object);
  } catch (const std::bad_alloc&) {
    // A copy that cannot be made leaves the field absent.
  }
  try {
    result.additionalContext = decodedString(out, "additionalContext");
  } catch (const std::bad_alloc&) {
  }
  if (wantReason && result.blocked) {
    try {
      result.reason = decodedString(out, "reason");
      // Standard error is also used when "reason" is present but cannot be decoded. An empty
      // "reason" string counts as present and keeps standard error out.
      if (!result.reason && exitBlocks) {
        const std::string_view err = trimmed(output.standardError, kBlanks);
        if (!err.empty()) result.reason.emplace(err);
      }
    } catch (const std::bad_alloc&) {
      result.reason.reset();
    }
  }
  return result;
}

HookResult runHookCommand(std::string_view command, std::string_view payload,
                          std::uint64_t timeoutMs, const support::AbortFlag* abortFlag,
                          bool wantReason, std::string_view workingDirectory) {
  std::vector<std::string> argv;
  try {
    const ShellChoice& shell = chooseShell();
    argv = shellArgv(shell, shellCommandLine(shell, command));
  } catch (const std::bad_alloc&) {
    return {};
  }
  if (timeoutMs == 0) timeoutMs = kDefaultHookTimeoutMs;

  // A default-built expected would hold a value and read as a finished run, so this one starts as
  // a failure.
  std::expected<support::SpawnResult, Error> run = std::unexpected(Error::OutOfMemory);
  try {
    // Built per run: the engine's environment as it is now, less the credential.
    const auto environment =
        support::ChildEnvironment::inheritedWithout({kHiddenCredentialVariable});
    support::SpawnOptions options;
    // A value above INT64_MAX would turn negative in the cast, so it is capped first.
    options.timeoutMs = static_cast<std::int64_t>(std::min<std::uint64_t>(timeoutMs, INT64_MAX));
    options.outputLimit = kHookCaptureBytes;
    options.input = payload;
    options.abortFlag = abortFlag;
    // Standard error is read only for the reason, so it is captured only when the caller wants
    // one.
    options.captureStderr = wantReason;
    options.timeoutKeepsOutput = true;
    // The options refer to data taken from environment, which must therefore stay in scope until
    // runProcess returns.
    options.environment = environment.pointers();
    options.workingDirectory = workingDirectory;
    // runProcess kills the hook's group once the hook has ended, before it reaps it.
    run = support::runProcess(argv, options);
  } catch (const std::bad_alloc&) {
    run = std::unexpected(Error::OutOfMemory);
  }
  if (!run) {
    support::logCallSite("hook", support::LogLevel::Warn, "spawn failed, skipping hook: {}", command);
    return {};
  }
  // A time-out is only logged; the output written before the kill is still judged below.
  if (run->timedOut) {
    support::logCallSite("hook", support::LogLevel::Warn,
                         "hook 超时 {}ms 被杀(保留部分输出判决): {}",
                         timeoutMs, command);
  }
  // HookOutput holds views into run, which stays alive until judgeHookOutput has copied what it
  // keeps.
  HookOutput output;
  output.standardOutput = run->standardOutput;
  output.standardError = run->standardError;
  output.exitCode = run->exitCode;
  output.killedAtTimeout = run->timedOut;
  return judgeHookOutput(output, wantReason);
}

bool hookMatcherMatches(std::string_view matcher, std::string_view toolName) noexcept {
  constexpr std::string_view kSpaceTab = " \t";
  const std::string_view whole = trimmed(matcher, kSpaceTab);
  if (whole.empty() || whole == "*") return true;
  std::string_view rest = whole;
  // Without a bar, substr takes all that is left, so the last alternative is compared before the
  // loop gives up. For "Bash | Edit" and the tool Edit, the first round compares "Bash", drops 6
  // characters and then compares " Edit" trimmed.
  for (;;) {
    const std::size_t bar = rest.find('|');
    if (trimmed(rest.substr(0, bar), kSpaceTab) == toolName) return true;
    if (bar == std::string_view::npos) return false;
    rest.remove_prefix(bar + 1);
  }
}

std::uint64_t hookDeadline(std::span<const HookGroup> groups,
                           std::optional<std::string_view> toolName) noexcept {
  std::uint64_t sum = 0;
  for (const HookGroup& group : groups) {
    if (toolName && !hookMatcherMatches(group.matcher, *toolName)) continue;
    // Counts over commands, not timeouts, so a command without an entry adds the default.
    for (std::size_t i = 0; i < group.commands.size(); ++i) sum += group.timeoutFor(i);
  }
  return hookClockNowMs() + std::max(sum, kMinHookEventBudgetMs);
}

// The release store pairs with the acquire load in hookClockNowMs.
void setHookClockForTesting(HookClock clock) noexcept { gClock.store(clock, std::memory_order_release); }

std::uint64_t hookClockNowMs() noexcept {
  const HookClock clock = gClock.load(std::memory_order_acquire);
  return clock != nullptr ? clock() : support::nowMonotonicMs();
}

}  // namespace engine::tools
