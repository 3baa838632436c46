/*
 * Judges the Bash calls of a batch by command text and recorded output, and tracks whether file
 * changes have been verified since they were made. scanVerificationBatch first gives each call a
 * verdict, then records the names of changed files, then updates the tracker once for the whole
 * batch. A call counts when its output holds an exit code and its command is a recognised test run
 * or a targeted command naming a file changed in an earlier batch. Recognition peels a command in
 * a fixed order: ";" trailers, a final head or tail pipe, "&&" pieces, then wrappers. Where the
 * exit code belongs to a trailer or a pipe's last command, the output itself must show the pass.
 */
#include "engine/context/test_commands.h"

#include <algorithm>
#include <limits>
#include <new>
#include <string>

#include "engine/context/call_evidence.h"
#include "engine/context/internal/shell_text.h"
#include "engine/support/json_escape.h"
#include "engine/support/json_scan.h"
#include "engine/support/shell_words.h"

namespace engine::context {
namespace {

using internal::contains;
using internal::firstShellWord;
using internal::isShellSpace;
using internal::lastPathComponent;
using internal::scanUnquoted;
using internal::ScanEnd;
using internal::ShellWordCursor;
using internal::trimBlanks;
using internal::trimBlanksCr;

// What the scanUnquoted callbacks return: the number of bytes to move on, with 0 ending the scan.
// A callback returns 2 to step over a two-byte operator such as "&&".
constexpr std::size_t kNext = 1;
constexpr std::size_t kStop = 0;

// substr clamps the length, so a text shorter than the prefix compares unequal and nothing is read
// past its end.
bool startsWith(std::string_view text, std::string_view prefix) noexcept {
  return text.substr(0, prefix.size()) == prefix;
}

// "test", "tests", "test:unit": at least four bytes, the first four "test".
bool startsWithTest(std::string_view word) noexcept { return startsWith(word, "test"); }

bool isOneOf(std::string_view word, std::initializer_list<std::string_view> names) noexcept {
  return std::find(names.begin(), names.end(), word) != names.end();
}

// The "&" at `at` is the one of a "2>&1".
bool isInsideStderrDup(std::string_view text, std::size_t at) noexcept {
  // In "make 2>&1" the "&" is at 7, with "2" at 5, ">" at 6 and "1" at 8. The bytes around these
  // four are not looked at, so "2>&10" matches here, while isStderrDupWord refuses it.
  return at >= 2 && text[at - 2] == '2' && text[at - 1] == '>' && at + 1 < text.size() &&
         text[at + 1] == '1';
}

// The same "2>&1", standing as a word of its own.
bool isStderrDupWord(std::string_view text, std::size_t at) noexcept {
  if (!isInsideStderrDup(text, at)) return false;
  // The test for at == 2 must come first, since text[at - 3] would otherwise be read before the
  // start of the text.
  const bool startsWord = at == 2 || isShellSpace(text[at - 3]);
  const bool endsWord = at + 2 == text.size() || isShellSpace(text[at + 2]);
  return startsWord && endsWord;
}

std::string_view stripAllWrappers(std::string_view piece) noexcept {
  while (auto stripped = support::stripCommandWrappers(piece)) piece = *stripped;
  return piece;
}

// A piece after the first ";" that only reports: echo, printf, cat or true, without
// redirections, pipes, background or substitution by backquote.
bool isTrailer(std::string_view piece) noexcept {
  // The search ignores quoting, so echo "a|b" is refused as well; the command then goes
  // unrecognised rather than being taken for a pass.
  if (piece.find_first_of("&<>`|") != std::string_view::npos) return false;
  return isOneOf(lastPathComponent(firstShellWord(piece)), {"echo", "printf", "cat", "true"});
}

// Steps 2 to 5 of the classification: the command without ";" trailers.
TestCommandClass classifyWithoutTrailers(std::string_view command, std::pmr::memory_resource* resource) {
  const auto split = splitHeadTailPipe(command);
  if (!split || !hasOnlySafeShellOperators(split->command)) return {};
  const auto pieces = splitOnConjunction(split->command, resource);
  if (!pieces) return {};
  // Exactly one piece may be a runner and the others may be nothing but cd. "cd app && pytest -q"
  // is a test run; "pytest && cargo test" has two runners and "pytest && rm out" a foreign
  // command, so neither is.
  int recognised = 0;
  bool scannable = false;
  for (std::string_view piece : *pieces) {
    const std::string_view simple = stripAllWrappers(trimBlanks(piece));
    const TestRunnerMatch match = recognizeTestRunner(simple);
    if (match.recognised) {
      ++recognised;
      scannable = match.outputScannable;
      continue;
    }
    if (firstShellWord(simple) != "cd") return {};
  }
  if (recognised != 1) return {};
  // Without a pipe the exit code is that of the "&&" chain, which stops at its first failure, so
  // zero means the runner passed.
  if (!split->piped) return {.testRun = true, .needsOutputScan = false};
  // Behind a pipe the exit code is normally that of head or tail. "pytest | tail -5" can still be
  // judged by its output, but "cargo test | tail -5" cannot and is no test run here.
  if (scannable) return {.testRun = true, .needsOutputScan = true};
  return {};
}

// Step 1: "runner; echo done". None when the command is not of that form, so the caller goes on
// with the whole command.
std::optional<TestCommandClass> classifyWithTrailers(std::string_view command,
                                                     std::pmr::memory_resource* resource) {
  std::pmr::vector<std::string_view> pieces(resource);
  std::size_t start = 0;
  // Cuts at unquoted semicolons; the scan leaves the text after the last one over, which is why a
  // final piece is added below.
  const ScanEnd end = scanUnquoted(command, [&](std::size_t i) {
    if (command[i] == ';') {
      pieces.push_back(command.substr(start, i - start));
      start = i + 1;
    }
    return kNext;
  });
  if (end == ScanEnd::QuoteOpen) return std::nullopt;
  pieces.push_back(command.substr(start));
  std::optional<std::string_view> candidate;
  std::size_t nonEmpty = 0;
  for (std::string_view piece : pieces) {
    piece = trimBlanksCr(piece);
    if (piece.empty()) continue;
    ++nonEmpty;
    if (!candidate) {
      candidate = piece;
    } else if (!isTrailer(piece)) {
      return std::nullopt;
    }
  }
  // A single piece has no trailer. "pytest;" ends here too, and the whole-command path then
  // refuses it for its ";".
  if (nonEmpty < 2) return std::nullopt;
  // The call back into classifyTestCommand goes one level deep: the candidate has no unquoted ";"
  // left, so its own trailer step finds one piece and gives none. The output scan is required
  // because the exit code is the last trailer's: "pytest; echo done" needs it, and "cargo test;
  // echo done" is not accepted.
  if (classifyTestCommand(*candidate, resource).testRun && hasScannableTestRunner(*candidate, resource)) {
    return TestCommandClass{.testRun = true, .needsOutputScan = true};
  }
  return std::nullopt;
}

// What the result says of the exit code: the digits after `"exit_code":` (spaces and tabs
// skipped). A minus sign makes the code non-zero: the Bash tool reports a child stopped by a
// signal (a crash, a kill at the capture cap) as minus the signal number, and such a run has
// not passed. No digits at all (a null) read as zero.
enum class ExitCode { Missing, Zero, NonZero };

ExitCode readExitCode(std::string_view output) noexcept {
  constexpr std::string_view kKey = "\"exit_code\":";
  // Inside a JSON string quotes carry a backslash, so the same key printed by the command into an
  // escaped stream does not match this one.
  const std::size_t at = output.find(kKey);
  if (at == std::string_view::npos) return ExitCode::Missing;
  std::size_t i = at + kKey.size();
  while (i < output.size() && internal::isBlank(output[i])) ++i;
  if (i < output.size() && output[i] == '-') return ExitCode::NonZero;
  for (; i < output.size() && internal::isDigit(output[i]); ++i) {
    if (output[i] != '0') return ExitCode::NonZero;
  }
  return ExitCode::Zero;
}

// The output of a run whose exit code passed shows a pass: both streams present, one saying
// " passed", neither showing a failure marker.
bool outputShowsPass(std::string_view output) noexcept {
  // The fields are searched as they stand in the JSON, without unescaping. "3 passed in 0.1s"
  // shows a pass; "1 failed, 3 passed" does not, because a failure marker outweighs it.
  const auto out = support::jsonStringField(output, "stdout");
  const auto err = support::jsonStringField(output, "stderr");
  if (!out || !err) return false;
  if (!contains(*out, " passed") && !contains(*err, " passed")) return false;
  return hasNoFailureMarkers(*out) && hasNoFailureMarkers(*err);
}

// What one call contributes to its batch. Nothing covers calls that do not apply as well as runs
// whose result cannot be relied on, such as a piped pytest whose output shows no pass.
enum class CallVerdict { Nothing, Pass, Targeted, Failed };

CallVerdict judgeCall(const VerificationTracker& tracker, const tools::QueuedToolCall& call,
                      std::pmr::memory_resource* resource) {
  // Every check wants a Bash call the batch ran and that is not waiting on the host.
  if (call.toolName != "Bash" || !callRan(call)) return CallVerdict::Nothing;
  const ExitCode code = readExitCode(call.outputText);
  if (code == ExitCode::Missing) return CallVerdict::Nothing;
  const auto body = support::jsonStringField(call.input, "command");
  if (!body) return CallVerdict::Nothing;
  const std::string command = support::unescapeJsonString(*body);
  const TestCommandClass kind = classifyTestCommand(command, resource);
  // An error flag with exit code zero is neither a success nor a Failed, because Failed below goes
  // by the exit code; such a call yields Nothing.
  const bool succeeded = !call.isError && code == ExitCode::Zero;
  if (succeeded && kind.testRun && (!kind.needsOutputScan || outputShowsPass(call.outputText))) {
    return CallVerdict::Pass;
  }
  const bool targeted = tracker.changedFileCount > 0 && isTargetedCommand(command) &&
                        mentionsChangedFileName(tracker, command);
  if (succeeded && targeted) return CallVerdict::Targeted;
  if (code == ExitCode::NonZero && (kind.testRun || targeted)) return CallVerdict::Failed;
  return CallVerdict::Nothing;
}

// Stores the last path component, so two files of the same name in different directories share one
// entry. The decoding that may throw comes before the first write, which leaves the tracker as it
// was when memory runs out.
void rememberChangedFile(VerificationTracker& tracker, std::string_view input) {
  auto body = support::jsonStringField(input, "file_path");
  if (!body) body = support::jsonStringField(input, "notebook_path");
  if (!body) return;
  const std::string path = support::unescapeJsonString(*body);
  const std::string_view name = lastPathComponent(path);
  // A name over the limit is skipped rather than cut, so a stored name is a complete one that can
  // be looked for in a command.
  if (name.empty() || name.size() > kMaxChangedFileNameBytes) return;
  if (tracker.changedFileCount >= kMaxChangedFileNames) return;
  for (std::size_t i = 0; i < tracker.changedFileCount; ++i) {
    if (tracker.changedFileName(i) == name) return;
  }
  ChangedFileName& slot = tracker.changedFiles[tracker.changedFileCount++];
  std::copy(name.begin(), name.end(), slot.bytes.begin());
  slot.length = static_cast<std::uint8_t>(name.size());
}

// Stops at the maximum instead of wrapping to zero.
void countBatch(std::uint32_t& counter) noexcept {
  if (counter < std::numeric_limits<std::uint32_t>::max()) ++counter;
}

}  // namespace

// The directory test needs a slash on both sides: "src/tests/a.py" matches and "tests/a.py" does
// not. isTestPath compares components and accepts both.
bool isTestFileName(std::string_view path) noexcept {
  const std::string_view base = lastPathComponent(path);
  if (base.size() >= 5 && (startsWith(base, "test_") || startsWith(base, "test."))) return true;
  if (contains(base, "_test.") || contains(base, ".test.")) return true;
  return contains(path, "/tests/") || contains(path, "/test/");
}

bool isTestFileBaseName(std::string_view baseName) noexcept {
  if (baseName.size() >= 5 && (startsWith(baseName, "test_") || startsWith(baseName, "test."))) {
    return true;
  }
  return contains(baseName, "_test.") || contains(baseName, ".test.") || contains(baseName, ".spec.") ||
         contains(baseName, "_spec.");
}

bool isTestPath(std::string_view path) noexcept {
  const std::size_t cut = path.find_last_of("/\\");
  const std::string_view base = cut == std::string_view::npos ? path : path.substr(cut + 1);
  if (isTestFileBaseName(base) || base == "conftest.py") return true;
  if (cut == std::string_view::npos) return false;
  std::string_view dir = path.substr(0, cut);
  // Compares whole directory names from the left, so "src/latest/a.py" is tried as "src" and
  // "latest" and does not match. The empty component before a leading slash matches nothing.
  while (true) {
    const std::size_t sep = dir.find_first_of("/\\");
    const std::string_view component = dir.substr(0, sep);
    if (isOneOf(component, {"tests", "test", "__tests__", "spec"})) return true;
    if (sep == std::string_view::npos) return false;
    dir.remove_prefix(sep + 1);
  }
}

// Splits at the first unquoted "|": "pytest 2>&1 | tail -20" gives "pytest 2>&1" with piped set.
// None means the command has a form the classification does not handle, such as an open quote or a
// pipe into another program.
std::optional<HeadTailSplit> splitHeadTailPipe(std::string_view command) noexcept {
  std::size_t bar = std::string_view::npos;
  const ScanEnd end = scanUnquoted(command, [&](std::size_t i) {
    if (command[i] != '|') return kNext;
    bar = i;
    return kStop;
  });
  if (bar == std::string_view::npos) {
    if (end == ScanEnd::QuoteOpen) return std::nullopt;
    return HeadTailSplit{.command = command, .piped = false};
  }
  // Refuses "||" and "|&", which are other operators than a plain pipe.
  if (bar + 1 < command.size() && (command[bar + 1] == '|' || command[bar + 1] == '&')) return std::nullopt;
  if (bar > 0 && command[bar - 1] == '|') return std::nullopt;
  const std::string_view rest = trimBlanksCr(command.substr(bar + 1));
  // Nothing may follow head or tail, quoted or not: "pytest | tail -5 && echo ok" is refused.
  if (rest.find_first_of("|;&") != std::string_view::npos) return std::nullopt;
  if (!isOneOf(lastPathComponent(firstShellWord(rest)), {"head", "tail"})) return std::nullopt;
  return HeadTailSplit{.command = trimBlanksCr(command.substr(0, bar)), .piped = true};
}

bool hasOnlySafeShellOperators(std::string_view command) noexcept {
  bool safe = true;
  const ScanEnd end = scanUnquoted(command, [&](std::size_t i) {
    const char c = command[i];
    const bool hasNext = i + 1 < command.size();
    if (c == '\n' || c == ';' || c == '`' || c == '|' || (c == '$' && hasNext && command[i + 1] == '(')) {
      safe = false;
      return kStop;
    }
    if (c != '&') return kNext;
    // The typed 2 is needed because a lambda without a declared return type must return the same
    // type from each return statement.
    if (hasNext && command[i + 1] == '&') return std::size_t{2};
    if (isStderrDupWord(command, i)) return kNext;
    safe = false;
    return kStop;
  });
  // An open quote also refuses the command, since the operators behind it could not be told from
  // quoted text.
  return safe && end == ScanEnd::Closed;
}

// Expects a command that hasOnlySafeShellOperators has accepted, because a single "&" would be cut
// here just like "&&". "cd a && pytest" gives "cd a" and "pytest"; "pytest &&" leaves an empty
// last piece and ends in InvalidConjunction.
std::expected<CommandPieces, Error> splitOnConjunction(std::string_view command,
                                                      std::pmr::memory_resource* resource) {
  try {
    CommandPieces pieces(resource);
    std::size_t start = 0;
    bool empty = false;
    auto cut = [&](std::size_t end) {
      const std::string_view piece = trimBlanksCr(command.substr(start, end - start));
      if (piece.empty()) empty = true;
      pieces.push_back(piece);
    };
    scanUnquoted(command, [&](std::size_t i) {
      if (command[i] != '&' || isInsideStderrDup(command, i)) return kNext;
      // The new start is clamped to the size: for an "&" in the last byte, i + 2 lies past the end
      // and the next substr would throw.
      cut(i);
      // The byte after the "&" goes with it, so "&&" cuts once.
      start = std::min(i + 2, command.size());
      return std::size_t{2};
    });
    cut(command.size());
    if (empty) return std::unexpected(Error::InvalidConjunction);
    return pieces;
  } catch (const std::bad_alloc&) {
    return std::unexpected(Error::OutOfMemory);
  }
}

TestRunnerMatch recognizeTestRunner(std::string_view piece) noexcept {
  ShellWordCursor words(trimBlanksCr(piece));
  const auto first = words.next();
  if (!first) return {};
  // Walks a copy of the cursor, so that words still stands behind the program name afterwards. A
  // version or help call runs no tests yet exits with zero, and would otherwise count as a pass.
  for (ShellWordCursor later = words; auto word = later.next();) {
    if (isOneOf(*word, {"--version", "-V", "--help", "-h"})) return {};
  }
  const std::string_view program = lastPathComponent(*first);
  // A missing word becomes empty and fails the comparisons below, so a bare "npm" is not
  // recognised.
  const std::string_view w1 = words.next().value_or("");
  const std::string_view w2 = words.next().value_or("");
  // The pytest forms are marked scannable because their summary has the " passed" that
  // outputShowsPass looks for; the other runners are judged by exit code alone.
  constexpr TestRunnerMatch kScannable{.recognised = true, .outputScannable = true};
  constexpr TestRunnerMatch kExitOnly{.recognised = true, .outputScannable = false};
  if (program == "pytest" || program == "py.test") return kScannable;
  if (program == "ctest") return kExitOnly;
  if (program == "python" || program == "python3") {
    return (w1 == "-m" && w2 == "pytest") ? kScannable : TestRunnerMatch{};
  }
  bool recognised = false;
  if (program == "kiln") {
    recognised = w1 == "test" || (w1 == "build" && startsWithTest(w2));
  } else if (program == "cargo" || program == "go") {
    recognised = w1 == "test";
  } else if (program == "npm") {
    recognised = w1 == "test" || (w1 == "run" && startsWithTest(w2));
  } else if (program == "pnpm" || program == "yarn" || program == "make") {
    recognised = startsWithTest(w1);
  }
  return recognised ? kExitOnly : TestRunnerMatch{};
}

TestCommandClass classifyTestCommand(std::string_view command, std::pmr::memory_resource* resource) noexcept {
  try {
    // Trailers go first because the other path refuses any unquoted ";". Running out of memory in
    // either path yields the empty class, so the command does not count as a test run.
    if (auto withTrailers = classifyWithTrailers(command, resource)) return *withTrailers;
    return classifyWithoutTrailers(command, resource);
  } catch (const std::bad_alloc&) {
    return {};
  }
}

bool hasScannableTestRunner(std::string_view command, std::pmr::memory_resource* resource) noexcept {
  const auto split = splitHeadTailPipe(command);
  if (!split || !hasOnlySafeShellOperators(split->command)) return false;
  const auto pieces = splitOnConjunction(split->command, resource);
  if (!pieces) return false;
  // When classifyWithTrailers asks, the command is already known to have exactly one runner, so
  // this finds out whether that one is scannable.
  return std::any_of(pieces->begin(), pieces->end(), [](std::string_view piece) {
    return recognizeTestRunner(stripAllWrappers(trimBlanks(piece))).outputScannable;
  });
}

bool hasNoFailureMarkers(std::string_view text) noexcept {
  // The leading space keeps a name like test_error_handling from counting as a failure. Matching
  // is plain and case-sensitive, so "0 errors" counts as a marker too.
  for (std::string_view marker : {" failed", " error", " errors", " ERROR", "no tests ran"}) {
    if (contains(text, marker)) return false;
  }
  return true;
}

// Tells whether a command does more than print or search, so that naming a changed file in it can
// count as exercising that file.
bool isTargetedCommand(std::string_view command) noexcept {
  // What follows "<<" is left out, so that operators and quotes in a heredoc body do not decide
  // the answer.
  std::size_t heredoc = command.size();
  const ScanEnd end = scanUnquoted(command, [&](std::size_t i) {
    if (command[i] != '<' || i + 1 >= command.size() || command[i + 1] != '<') return kNext;
    heredoc = i;
    return kStop;
  });
  const std::string_view considered = command.substr(0, heredoc);
  if (end == ScanEnd::QuoteOpen) return false;

  ShellWordCursor words(considered);
  auto word = words.next();
  // Steps over leading directory changes: "cd app && python run.py" is judged by "python", while
  // "cd app" alone runs out of words and is not targeted.
  while (word && lastPathComponent(*word) == "cd") {
    do {
      word = words.next();
    } while (word && *word != "&&");
    if (word) word = words.next();
  }
  if (!word) return false;
  if (isOneOf(lastPathComponent(*word), {"cat", "echo", "ls", "head", "tail", "less", "more", "printf", "true",
                                         "stat", "wc", "grep", "find", "rg"})) {
    return false;
  }

  // With ";", "|" or a background "&" the exit code need not be that of the command naming the
  // file. "&&" is allowed because a failure in the chain shows in its exit code.
  bool simple = true;
  scanUnquoted(considered, [&](std::size_t i) {
    const char c = considered[i];
    if (c == ';' || c == '|') {
      simple = false;
      return kStop;
    }
    if (c != '&') return kNext;
    if (i + 1 < considered.size() && considered[i + 1] == '&') return std::size_t{2};
    if (isInsideStderrDup(considered, i)) return kNext;
    simple = false;
    return kStop;
  });
  return simple;
}

bool mentionsChangedFileName(const VerificationTracker& tracker, std::string_view command) noexcept {
  // The clamp keeps the loop inside the name table whatever the counter holds.
  const std::size_t count = std::min<std::uint64_t>(tracker.changedFileCount, kMaxChangedFileNames);
  for (std::size_t n = 0; n < count; ++n) {
    const std::string_view name = tracker.changedFileName(n);
    if (contains(command, name)) return true;
    const std::size_t dot = name.rfind('.');
    // A leading dot does not start an extension: ".env" stays whole, where cutting would leave an
    // empty stem.
    const std::string_view stem = (dot == std::string_view::npos || dot == 0) ? name : name.substr(0, dot);
    // Stems of up to three bytes turn up in unrelated words too easily, so "db.py" must be
    // mentioned in full.
    if (stem.size() <= 3) continue;
    // For "parser.cpp" the command "ctest -R parser" matches, but "parsers" does not, as a word
    // byte follows the stem. The search moves on one byte after a rejected hit, so a later whole
    // word is still found.
    for (std::size_t at = command.find(stem); at != std::string_view::npos; at = command.find(stem, at + 1)) {
      const bool before = at > 0 && internal::isWordByte(command[at - 1]);
      const std::size_t after = at + stem.size();
      const bool behind = after < command.size() && internal::isWordByte(command[after]);
      if (!before && !behind) return true;
    }
  }
  return false;
}

bool scanVerificationBatch(VerificationTracker& tracker, std::span<const tools::QueuedToolCall> batch,
                           std::pmr::memory_resource* resource) noexcept {
  bool pass = false;
  bool targeted = false;
  bool failed = false;
  bool changed = false;
  // Verdicts come before the names of this batch are stored, so a command cannot become targeted
  // through a file changed alongside it.
  for (const tools::QueuedToolCall& call : batch) {
    CallVerdict verdict = CallVerdict::Nothing;
    try {
      verdict = judgeCall(tracker, call, resource);
    } catch (const std::bad_alloc&) {
      // A call whose command cannot be decoded counts as nothing.
    }
    pass = pass || verdict == CallVerdict::Pass;
    targeted = targeted || verdict == CallVerdict::Targeted;
    failed = failed || verdict == CallVerdict::Failed;
  }
  for (const tools::QueuedToolCall& call : batch) {
    if (!hasFileChangeEvidence(call)) continue;
    changed = true;
    try {
      rememberChangedFile(tracker, call.input);
    } catch (const std::bad_alloc&) {
      // The change still counts; only its name is lost.
    }
  }

  // Both values must be taken before the flags below are written; otherwise a first change would
  // look like an earlier one.
  const bool changedBefore = tracker.mutated;
  const bool verified = changedBefore && !tracker.pending;
  if (changed) tracker.mutated = true;
  if (pass) countBatch(tracker.passingTestRuns);
  if (targeted) countBatch(tracker.targetedRuns);
  // A change outweighs a pass in the same batch, since the order of the two is not examined: the
  // work stays pending until a later batch verifies it. For example, edit, pass, edit in three
  // batches counts one reopening at the third.
  if (changed) {
    if (verified) {
      countBatch(tracker.reopenings);
      if (!tracker.freshnessNudgeGiven) tracker.freshnessNudgeDue = true;
    }
    tracker.closureTier = 0;
    tracker.pending = true;
    tracker.knownFailing = false;
    // Without a verification in this batch the earlier result stays; with several, one success
    // outweighs the failures.
    if (pass || targeted || failed) tracker.lastVerificationFailed = !(pass || targeted);
  } else if (pass || targeted) {
    // Success with nothing pending after an earlier change is counted as redundant. While a change
    // is pending, it sets the closure tier, where a targeted run gives 2 even if a test run passed
    // as well.
    if (verified) {
      countBatch(tracker.redundantVerifications);
    } else if (tracker.pending) {
      tracker.closureTier = targeted ? 2 : 1;
    }
    tracker.pending = false;
    tracker.knownFailing = false;
    tracker.lastVerificationFailed = false;
  } else if (failed) {
    // A failure does not reopen verified work: pending stays false and just the last result is
    // recorded.
    if (tracker.pending) tracker.knownFailing = true;
    tracker.lastVerificationFailed = true;
  }
  // Reports true at most once per tracker, for the first passing test run after a change from an
  // earlier batch. A pass before any change does not use it up, and a targeted run does not
  // trigger it.
  if (changedBefore && pass && !tracker.firstPassReported) {
    tracker.firstPassReported = true;
    return true;
  }
  return false;
}

}  // namespace engine::context
