// Divisions: the shell runner; the signature; the taint analysis; the check; the verdict line;
// the continuation text.
#include "engine/context/host_check.h"

#include <algorithm>
#include <array>
#include <iterator>
#include <limits>
#include <new>

#include <fmt/format.h>

#include "engine/context/internal/shell_text.h"
#include "engine/context/junit.h"
#include "engine/support/captured_child.h"
#include "engine/support/child_process.h"
#include "engine/support/logger.h"
#include "engine/support/text.h"
#include "platform/hash/wyhash.h"
#include "engine/tools/shell/shell_launcher.h"

namespace engine::context {
namespace {

using internal::lastPathComponent;
using support::trimAnyOf;

// This name does two jobs: readCases gives it to the single fallback case, and
// hostCheckContinuationText skips cases that carry it. Both must use the same constant.
constexpr std::string_view kPinnedCheckName = "pinned check";
constexpr std::size_t kListedFailures = 10;
constexpr std::size_t kCollapsedBytes = 240;
constexpr std::size_t kOutputTailBytes = 1'600;
constexpr std::size_t kMaxCount = std::numeric_limits<std::uint32_t>::max();

// The start of the last `bytes` bytes of the text, moved forward past continuation bytes so that
// no character is cut.
std::string_view utf8Tail(std::string_view text, std::size_t bytes) noexcept {
  // A text that fits is returned whole, which also keeps the subtraction below from wrapping
  // around. The result can be up to a few bytes shorter than asked, never longer: with 10 bytes
  // and a limit of 4 the start is 6, and it moves to 7 if byte 6 continues a character.
  if (text.size() <= bytes) return text;
  std::size_t start = text.size() - bytes;
  while (start < text.size() && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) ++start;
  return text.substr(start);
}

// ---- taint ----

// The file a case runs: its name up to the first "::".
std::string_view caseFile(const CheckCase& c) noexcept {
  // Without "::" the find gives npos and substr returns the whole name. "tests/a.py::test_x" gives
  // "tests/a.py". The result is a view into the case's own name, so the case must outlive it.
  const std::string_view name = c.name;
  return name.substr(0, name.find("::"));
}

// Whether a path that git reports as changed names the case's file.
bool pathNamesFile(std::string_view changed, std::string_view file) noexcept {
  // An empty string is a suffix of every path and would match everything; back() further down also
  // needs a non-empty string.
  if (changed.empty() || file.empty()) return false;
  if (changed == file) return true;
  // Either side may carry the extra leading folders, since git and the test runner can name the
  // same file from different starting points. "pkg/tests/a.py" matches "tests/a.py", but
  // "mytests/a.py" does not, because the byte before the suffix is not a slash. Equal lengths
  // reach this point only with different text, so ends_with is false and the index never drops
  // below zero.
  const std::string_view longer = changed.size() > file.size() ? changed : file;
  const std::string_view shorter = changed.size() > file.size() ? file : changed;
  if (longer.ends_with(shorter) && longer[longer.size() - shorter.size() - 1] == '/') return true;
  // A trailing slash marks a whole directory. "tests/" matches "tests/a.py" as a prefix and
  // "/w/tests/a.py" in the middle; "mytests/a.py" is refused because the match must begin right
  // after a slash.
  if (changed.back() == '/') {
    if (file.starts_with(changed)) return true;
    for (std::size_t at = file.find(changed); at != std::string_view::npos; at = file.find(changed, at + 1)) {
      if (at > 0 && file[at - 1] == '/') return true;
    }
  }
  return false;
}

// Walks the status line by line; the first path that names the file of a case settles the answer.
bool gitStatusNamesACase(std::string_view status, std::span<const CheckCase> cases) {
  std::size_t start = 0;
  while (start < status.size()) {
    std::size_t end = status.find('\n', start);
    if (end == std::string_view::npos) end = status.size();
    const std::string_view line = status.substr(start, end - start);
    start = end + 1;
    // A porcelain line is two status letters, a space and a path, so fewer than four bytes hold no
    // path. The test also keeps substr(3) within range.
    if (line.size() < 4) continue;
    const std::string_view paths = trimAnyOf(line.substr(3), " \r");
    // A rename is printed as "old -> new", and either side may be a case's file. Without an arrow
    // the first part is the whole path and the second is empty, which pathNamesFile rejects.
    const std::size_t arrow = paths.find(" -> ");
    const std::array<std::string_view, 2> parts{
        paths.substr(0, arrow),
        arrow == std::string_view::npos ? std::string_view{} : paths.substr(arrow + 4)};
    for (std::string_view part : parts) {
      // Git puts quotes around paths with unusual characters; left in place, they would defeat
      // both the equality and the suffix test.
      part = trimAnyOf(part, "\"");
      for (const CheckCase& c : cases) {
        if (pathNamesFile(part, caseFile(c))) return true;
      }
    }
  }
  return false;
}

bool isInterpreter(std::string_view program) noexcept {
  for (std::string_view name : {"sh", "bash", "dash", "zsh", "python", "python3", "node", "ruby", "perl"}) {
    if (program == name) return true;
  }
  return false;
}

// The words of one command segment, quotes stripped from their ends, quote-only words left out.
std::vector<std::string_view> segmentWords(std::string_view segment) {
  // The words are views into the segment, so the command text must outlive them. Splitting comes
  // before quote stripping: `bash "run.sh"` gives bash and run.sh, while a quoted name with a
  // space becomes two words.
  std::vector<std::string_view> words;
  std::size_t i = 0;
  while (i < segment.size()) {
    const std::size_t start = segment.find_first_not_of(" \t\r\n", i);
    if (start == std::string_view::npos) break;
    std::size_t end = segment.find_first_of(" \t\r\n", start);
    if (end == std::string_view::npos) end = segment.size();
    const std::string_view word = trimAnyOf(segment.substr(start, end - start), "\"'");
    if (!word.empty()) words.push_back(word);
    i = end;
  }
  return words;
}

// Whether the command runs the file of this base name: as a segment's program, or as the first
// script argument of an interpreter.
bool commandRuns(std::string_view command, std::string_view base) {
  std::size_t start = 0;
  // The bound is inclusive because a separator at the very end leaves start equal to the size;
  // that last segment is empty and has no words. When no separator is left, start becomes size + 1
  // and the loop ends.
  while (start <= command.size()) {
    // Each separator is a single character, so "a && b" also yields an empty segment between the
    // two ampersands, which the word-count test below skips.
    std::size_t end = command.find_first_of("\n&();|", start);
    if (end == std::string_view::npos) end = command.size();
    const std::vector<std::string_view> words = segmentWords(command.substr(start, end - start));
    // Moves on before any of the continue statements below, so no path repeats a segment.
    start = end + 1;
    // Leading words with an equals sign are taken as variable assignments: in "CI=1 ./run.sh" the
    // program is run.sh.
    std::size_t w = 0;
    while (w < words.size() && words[w].find('=') != std::string_view::npos) ++w;
    if (w == words.size()) continue;
    const std::string_view program = lastPathComponent(words[w]);
    if (program == base) return true;
    if (!isInterpreter(program)) continue;
    // Options are passed over and the first other word decides. For "bash -e ci/run.sh x.sh" only
    // run.sh is compared; x.sh is an argument to the script, not something the shell runs.
    for (++w; w < words.size(); ++w) {
      if (words[w].starts_with('-')) continue;
      if (lastPathComponent(words[w]) == base) return true;
      break;
    }
  }
  return false;
}

// ---- the check ----

// The cases of the output, with the counts that go with their form.
void readCases(HostCheckResult& r) {
  // The three forms are tried from most to least structured, and the first that yields a case
  // wins, so cases from different forms never mix.
  r.cases = parseJUnitReport(r.output);
  if (!r.cases.empty()) {
    r.junitParsed = true;
    r.total = static_cast<std::uint32_t>(std::min<std::size_t>(r.cases.size(), kMaxCount));
    // Skipped cases count towards the total but not as passed: two passed, one failed and one
    // skipped read as 2/4.
    r.passed = static_cast<std::uint32_t>(std::min<std::size_t>(
        static_cast<std::size_t>(std::count_if(r.cases.begin(), r.cases.end(),
                                               [](const CheckCase& c) { return c.status == kCasePassed; })),
        kMaxCount));
    return;
  }
  r.cases = parsePlainTextCases(r.output);
  if (!r.cases.empty()) {
    // Plain-text cases are not tallied by status, so three of them read as 0/3. The verdict does
    // not depend on these counts; it looks at the statuses and the exit code.
    r.passed = 0;
    r.total = static_cast<std::uint32_t>(std::min<std::size_t>(r.cases.size(), kMaxCount));
    return;
  }
  // With nothing recognisable in the output, the exit code alone stands for one case, which keeps
  // the list non-empty for every command that gets this far.
  CheckCase pinned;
  pinned.name = std::string(kPinnedCheckName);
  if (r.exitCode != 0) {
    pinned.status = kCaseFailed;
    // The min keeps the subtraction from going below zero: 100 bytes of output start at 0, 1,000
    // bytes start at 600.
    pinned.message = std::string(
        std::string_view(r.output).substr(r.output.size() - std::min(r.output.size(), kPinnedCheckMessageBytes)));
  }
  r.passed = r.exitCode == 0 ? 1 : 0;
  r.total = 1;
  r.cases.push_back(std::move(pinned));
}

// The advice escalates in steps: repeats 0 and 1, then 2, then 3, then 4 and 5, and one last text
// for 6 and above.
std::string_view readingFor(std::uint8_t repeat) noexcept {
  if (repeat <= 1) return "verify it against the workspace and fix the discrepancy";
  if (repeat == 2) {
    return "verification is exhausted for this point \xE2\x80\x94 read it constructively: create the "
           "thing it names and make the claim true";
  }
  if (repeat == 3) {
    return "single readings are exhausted \xE2\x80\x94 enumerate every plausible reading and satisfy "
           "their UNION in this one attempt (a cheap shotgun beats another single guess against a "
           "delayed verdict)";
  }
  if (repeat <= 5) {
    return "repetition has refuted your standing interpretation \xE2\x80\x94 assume it is wrong, argue "
           "the strongest alternative reading, and implement that";
  }
  return "interpretation is over for this point \xE2\x80\x94 the verifier's report above quotes "
         "expected vs actual verbatim: make your output equal the EXPECTED side exactly, even where "
         "that contradicts repository convention, your own recorded decisions, or a passing "
         "self-test \xE2\x80\x94 none of those score; the comparison does";
}

std::size_t utf8Length(unsigned char lead) noexcept {
  // A stray continuation byte or an invalid lead counts as one byte, so the caller's loop advances
  // on malformed text too.
  if (lead < 0x80) return 1;
  if ((lead & 0xE0) == 0xC0) return 2;
  if ((lead & 0xF0) == 0xE0) return 3;
  if ((lead & 0xF8) == 0xF0) return 4;
  return 1;
}

// Runs of whitespace become one space, the ends are dropped, and whole characters are copied up
// to 240 bytes; " …" marks a cut.
void appendCollapsed(std::string& out, std::string_view text) {
  // Counts only what this call adds; whatever `out` already holds does not use up the limit.
  std::size_t written = 0;
  bool pendingSpace = false;
  std::size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
      // The space is only noted here and written before the next character, so whitespace at the
      // end never appears; while nothing is written it is not noted at all. "  a \n b " becomes "a
      // b".
      pendingSpace = written != 0;
      ++i;
      continue;
    }
    // A multi-byte character cut off by the end of the text is limited to the bytes that are left.
    const std::size_t length = std::min(utf8Length(static_cast<unsigned char>(c)), text.size() - i);
    // The pending space and the character are measured together before either is written. With 238
    // bytes written, a space and a two-byte character would make 241, so the text is cut there.
    // The mark comes on top of the 240 bytes.
    if (written + (pendingSpace ? 1 : 0) + length > kCollapsedBytes) {
      out.append(" \xE2\x80\xA6");
      return;
    }
    if (pendingSpace) {
      out.push_back(' ');
      ++written;
      pendingSpace = false;
    }
    out.append(text.substr(i, length));
    written += length;
    i += length;
  }
}

}  // namespace

std::string_view hostCheckVerdictName(HostCheckVerdict verdict) noexcept {
  switch (verdict) {
    case HostCheckVerdict::Passed:
      return "passed";
    case HostCheckVerdict::Failed:
      return "failed";
    case HostCheckVerdict::Tainted:
      return "tainted";
    case HostCheckVerdict::Unavailable:
      return "unavailable";
  }
  return "unavailable";
}

std::expected<CheckShellRun, Error> runCheckShell(std::string_view command,
                                                  std::string_view workingDirectory,
                                                  const std::atomic<std::uint8_t>* abortFlag,
                                                  std::uint64_t timeoutMs) {
  try {
    const tools::ShellChoice& shell = tools::chooseShell();
    const std::vector<std::string> argv = tools::shellArgv(shell, tools::shellCommandLine(shell, command));
    // Like every shell child, the check does not see the engine's one credential variable.
    const support::ChildEnvironment environment =
        support::ChildEnvironment::inheritedWithout({tools::kHiddenCredentialVariable});
    support::CapturedRunOptions options;
    options.abortFlag = abortFlag;
    // The runner takes a signed value; without the clamp a very large time-out would turn negative
    // in the cast.
    constexpr auto kMaxTimeout = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    options.timeoutMs = static_cast<std::int64_t>(std::min(timeoutMs, kMaxTimeout));
    options.outputLimit = kCheckOutputCap;
    options.keepTail = true;
    options.workingDirectory = std::string(workingDirectory);
    options.environment = environment.pointers();
    auto run = support::runProcessCaptured(argv, options);
    CheckShellRun out;
    if (!run) {
      // Only these two errors end the call as errors. A time-out is reported as such in the
      // outcome, and any other error counts as a command that could not start.
      if (run.error() == Error::OutOfMemory || run.error() == Error::Aborted) {
        return std::unexpected(run.error());
      }
      out.failed = true;
      out.failureKind = run.error() == Error::Timeout ? kCheckTimedOut : kCheckCouldNotStart;
      return out;
    }
    out.output = std::move(run->standardOutput);
    if (!run->standardError.empty()) {
      // Added even when standard output is empty, so the error stream starts on a line of its own.
      out.output.push_back('\n');
      out.output.append(run->standardError);
    }
    out.exitCode = run->exitCode;
    return out;
  } catch (const std::bad_alloc&) {
    return std::unexpected(Error::OutOfMemory);
  }
}

std::uint64_t checkFailureSignature(std::int32_t exitCode, std::span<const CheckCase> cases) noexcept {
  // The unsigned conversion gives negative codes defined bytes as well: 1 becomes 01 00 00 00 and
  // -1 becomes FF FF FF FF.
  const auto code = static_cast<std::uint32_t>(exitCode);
  const std::array<char, 4> bytes{static_cast<char>(code & 0xFF), static_cast<char>((code >> 8) & 0xFF),
                                  static_cast<char>((code >> 16) & 0xFF), static_cast<char>(code >> 24)};
  std::uint64_t signature = platform::hash::wyhash(std::string_view(bytes.data(), bytes.size()), 0);
  // Because a sum ignores order, the same failures listed differently give the same signature, and
  // two failures with one name do not cancel out as they would with xor. Messages are left out, so
  // a changed message still counts as the same failure set.
  for (const CheckCase& c : cases) {
    if (c.status == kCaseFailed) signature += platform::hash::wyhash(c.name, 1);
  }
  return signature;
}

bool checkTaintedByRun(std::string_view command, std::span<const CheckCase> cases,
                       const HostCheckRunState& state, std::optional<std::string_view> gitStatus) {
  // An absent status skips this test only; the modified names below are still checked. They also
  // cover edits that git does not list, such as ignored or already committed files.
  if (gitStatus && gitStatusNamesACase(*gitStatus, cases)) return true;
  for (const std::string& base : state.modified) {
    if (commandRuns(command, base)) return true;
    for (const CheckCase& c : cases) {
      // Only base names are known here, so an edit to a/util.py also taints a case in b/util.py.
      if (lastPathComponent(caseFile(c)) == base) return true;
    }
  }
  return false;
}

std::expected<HostCheckResult, Error> runHostCheck(const HostCheckConfig& config,
                                                   std::string_view workingDirectory,
                                                   const std::atomic<std::uint8_t>* abortFlag,
                                                   const HostCheckRunState& state) {
  try {
    HostCheckResult result;
    const std::string_view command = trimAnyOf(config.command, " \t\r\n");
    if (command.empty()) {
      result.verdict = HostCheckVerdict::Unavailable;
      result.unavailableReason = kCheckNoCommand;
      return result;
    }
    auto ran = runCheckShell(command, workingDirectory, abortFlag, config.timeoutMs);
    if (!ran) return std::unexpected(ran.error());
    if (ran->failed) {
      result.verdict = HostCheckVerdict::Unavailable;
      result.unavailableReason = ran->failureKind;
      return result;
    }
    result.output = std::move(ran->output);
    result.exitCode = ran->exitCode;
    // By shell convention 126 means the command could not be executed and 127 that it was not
    // found. Neither says anything about the work, so this returns before any case is read or
    // signed.
    if (result.exitCode == 126 || result.exitCode == 127) {
      result.verdict = HostCheckVerdict::Unavailable;
      result.unavailableReason = kCheckNotFound;
      return result;
    }
    readCases(result);
    // Must follow readCases, since the signature covers the names of the failed cases.
    result.signature = checkFailureSignature(result.exitCode, result.cases);

    // Runs after the check has ended, so it sees the working tree as the command left it.
    auto status = runCheckShell("git status --porcelain", workingDirectory, abortFlag,
                                kCheckGitStatusTimeoutMs);
    if (!status) return std::unexpected(status.error());
    std::optional<std::string_view> gitStatus;
    // Where git is missing, times out or reports no repository, the status stays absent and the
    // check goes on. The view points into `status`, which has to live until the taint test is
    // done.
    if (!status->failed && status->exitCode == 0) gitStatus = status->output;
    // Taint is decided before pass or fail, so a failing check whose own files were touched is
    // reported as tainted, with its counts and signature already filled in.
    if (checkTaintedByRun(command, result.cases, state, gitStatus)) {
      result.verdict = HostCheckVerdict::Tainted;
      return result;
    }

    const bool anyFailed = std::any_of(result.cases.begin(), result.cases.end(),
                                       [](const CheckCase& c) { return c.status == kCaseFailed; });
    // Either sign is enough: a failed case with exit code 0 fails the check, and so does a
    // non-zero exit code with no failed case.
    if (anyFailed || result.exitCode != 0) {
      result.verdict = HostCheckVerdict::Failed;
    } else if (state.integrityTaint ? *state.integrityTaint : state.testFileModified) {
      // Reached only when nothing failed. A present integrity finding replaces the simpler
      // test-file flag, so a finding of false lets the check pass even with the flag set.
      result.verdict = HostCheckVerdict::Tainted;
    } else {
      result.verdict = HostCheckVerdict::Passed;
    }
    return result;
  } catch (const std::bad_alloc&) {
    return std::unexpected(Error::OutOfMemory);
  }
}

std::string hostCheckVerdictLine(const HostCheckResult& result, run::FinishVerdict decision,
                                 std::uint8_t continuationsUsed, std::uint8_t maxContinuations) {
  return fmt::format("host check verdict={} passed={}/{} exit={} decision={} continuations={}/{}",
                     hostCheckVerdictName(result.verdict), result.passed, result.total,
                     result.exitCode, run::finishVerdictName(decision), continuationsUsed,
                     maxContinuations);
}

void logHostCheckVerdict(const HostCheckResult& result, run::FinishVerdict decision,
                         std::uint8_t continuationsUsed, std::uint8_t maxContinuations) noexcept {
  // Tested first so that no line is built when it would not be logged.
  if (!support::logEnabled("agent", support::LogLevel::Info)) return;
  try {
    support::logCallSite("agent", support::LogLevel::Info, "{}",
                         hostCheckVerdictLine(result, decision, continuationsUsed, maxContinuations));
  } catch (...) {
    // Logging never fails the gate.
  }
}

std::string hostCheckContinuationText(const HostCheckConfig& config, const HostCheckResult& result,
                                      const HostCheckRunState& state) {
  std::string text =
      "[host check]\nYou ended your turn, so the host ran the pinned check command itself: `";
  text.append(config.command);
  text.append("`\n");
  fmt::format_to(std::back_inserter(text), "Result: FAILED (exit code {}).\n", result.exitCode);

  // Cases from plain text or the fallback are not listed; for them the output tail below carries
  // the details.
  if (result.junitParsed && !result.cases.empty()) {
    std::size_t failing = 0;
    for (const CheckCase& c : result.cases) {
      if (c.status != kCaseFailed || c.name == kPinnedCheckName) continue;
      ++failing;
      // Counting goes on past the limit so that the closing line is right: 13 failures list ten
      // and then "and 3 more".
      if (failing > kListedFailures) continue;
      if (failing == 1) text.append("Failing:\n");
      text.append("- ").append(c.name);
      const std::string_view why = c.message.empty() ? std::string_view(c.detail) : std::string_view(c.message);
      if (!why.empty()) {
        text.append(": ");
        appendCollapsed(text, why);
      }
      text.push_back('\n');
    }
    if (failing > kListedFailures) {
      fmt::format_to(std::back_inserter(text), "- \xE2\x80\xA6 and {} more\n", failing - kListedFailures);
    }
  }

  if (!result.output.empty()) {
    const std::string_view tail = utf8Tail(result.output, kOutputTailBytes);
    text.append("Output tail:\n").append(tail);
    // Keeps the sentence about repeats from running on from the last line of output.
    if (!tail.ends_with('\n')) text.push_back('\n');
  }
  fmt::format_to(std::back_inserter(text),
                 "This failure set has come back {} time(s) in a row; reading for this attempt: {}.\n",
                 state.repeat, readingFor(state.repeat));
  text.append(
      "Find the cause in your changes, fix it, and run the check yourself before you finish. Do not "
      "edit the check command or the files it runs: a verdict from a check you changed no longer "
      "counts.\n");
  // Worked out in int because the counters are unsigned bytes, and floored at zero when printed: a
  // maximum of 3 with 1 used leaves 2, and a count above the maximum prints 0.
  const int left = int{config.maxContinuations} - int{state.continuations};
  fmt::format_to(std::back_inserter(text), "Host-check continuations left after this one: {}.",
                 left > 0 ? left : 0);
  return text;
}

}  // namespace engine::context
