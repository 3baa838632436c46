// Recognising test files, test runs and verifications from plain command lines and tool
// results, for the finishing gates: whether a Bash call ran a test suite and it passed, whether
// a command exercised a file the run had just changed, whether a verification failed, and
// whether a path is a test file.
//
// - isTestFileName: the turn loop's rule for the files a change may weaken;
//   isTestFileBaseName / isTestPath: the wider rule of the test-integrity and host checks.
// - classifyTestCommand: is a command a test run, and must its output be read to know whether it
//   passed? recognizeTestRunner judges one simple command; the other steps are exposed below.
// - isTargetedCommand / mentionsChangedFileName: a command that runs something naming a file
//   the run changed.
// - scanVerificationBatch: folds one finished tool batch into the run's VerificationTracker and
//   answers true for the first passing test run after a change.
//
// Everything here is text work: nothing is executed, comparisons are exact and case-sensitive,
// and any doubt (open quotes, missing fields, an unknown program) answers "no". Shell text is
// read with these conventions: a single quote toggles single-quoting unless inside double
// quotes, a double quote toggles double-quoting unless inside single quotes, and outside single
// quotes a backslash makes the next byte literal (a backslash as the last byte is ordinary).
// Whitespace is space, tab, carriage return and line feed; a word is a run of other bytes; the
// program name of a word is its last path component ("/" and "\" both separate).
//
// Pure functions; the tracker belongs to the run and is touched on its thread only.
//
//   const auto c = classifyTestCommand("timeout 300 env CI=1 python -m pytest tests");
//   // c.testRun, !c.needsOutputScan: the exit code decides
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory_resource>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "engine/support/errors.h"
#include "engine/tools/core/queued_call.h"

namespace engine::context {

inline constexpr std::size_t kMaxChangedFileNames = 16;
inline constexpr std::size_t kMaxChangedFileNameBytes = 128;

// One base name of a changed file, held inline.
struct ChangedFileName {
  std::array<char, kMaxChangedFileNameBytes> bytes{};
  std::uint8_t length = 0;

  [[nodiscard]] std::string_view text() const noexcept {
    return std::string_view(bytes.data(), length);
  }
};

// The run's verification evidence: one per run, zeroed at its start. The four counters count
// batches, never calls.
struct VerificationTracker {
  // Last path components of the files the run changed, in first-change order, without
  // duplicates; names past the 16th are not kept.
  std::array<ChangedFileName, kMaxChangedFileNames> changedFiles{};
  std::uint64_t changedFileCount = 0;
  // Batches that held a passing test run.
  std::uint32_t passingTestRuns = 0;
  // Batches that held a successful targeted run (a command naming a changed file).
  std::uint32_t targetedRuns = 0;
  // Batches that changed a file after the run had been verified.
  std::uint32_t reopenings = 0;
  // Batches that verified again with nothing pending.
  std::uint32_t redundantVerifications = 0;
  // Some batch of the run changed a file.
  bool mutated = false;
  // The scan has answered true once already.
  bool firstPassReported = false;
  // A change waits for verification.
  bool pending = false;
  // A verification failed while a change was pending.
  bool knownFailing = false;
  // How the last pending change was closed: 0 not closed, 1 by a passing test run, 2 by a
  // targeted run.
  std::uint8_t closureTier = 0;
  bool lastVerificationFailed = false;
  // The "[verification freshness]" reminder: due when a change follows a verification, given
  // (by the turn loop) at most once per run.
  bool freshnessNudgeDue = false;
  bool freshnessNudgeGiven = false;

  [[nodiscard]] std::string_view changedFileName(std::size_t index) const noexcept {
    return changedFiles[index].text();
  }
};

// True when the last path component is at least 5 bytes and starts with "test_" or "test.", or
// holds "_test." or ".test."; otherwise when the path holds "/tests/" or "/test/" (forward
// slashes only). So "app.test.js" and "src/tests/fixtures.py" are test files, "app.spec.js" and
// "tests/fixtures.py" are not.
[[nodiscard]] bool isTestFileName(std::string_view path) noexcept;

// True when the base name is at least 5 bytes and starts with "test_" or "test.", or holds
// "_test.", ".test.", ".spec." or "_spec.".
[[nodiscard]] bool isTestFileBaseName(std::string_view baseName) noexcept;

// True when the base name (after the last "/" or "\") passes isTestFileBaseName or is
// "conftest.py", or a directory component (split at every "/" and "\") is "tests", "test",
// "__tests__" or "spec".
[[nodiscard]] bool isTestPath(std::string_view path) noexcept;

struct TestCommandClass {
  bool testRun = false;
  // Only a passing exit code and output that shows a pass make it a passing run (the command
  // pipes its runner through head or tail, or echoes after it).
  bool needsOutputScan = false;

  friend bool operator==(const TestCommandClass&, const TestCommandClass&) = default;
};

// Classifies a whole command line. A test run is one recognised runner, optionally among "cd"
// commands joined by "&&" and piped once through head or tail, optionally followed by ";"
// trailers (echo, printf, cat, true) when its output can be read. Out of memory answers "no".
[[nodiscard]] TestCommandClass classifyTestCommand(
    std::string_view command,
    std::pmr::memory_resource* resource = std::pmr::get_default_resource()) noexcept;

struct TestRunnerMatch {
  bool recognised = false;
  // Its output says " passed" or a failure marker in words the scan reads (pytest).
  bool outputScannable = false;

  friend bool operator==(const TestRunnerMatch&, const TestRunnerMatch&) = default;
};

// Judges one simple command (wrappers already stripped): pytest, py.test, ctest, python -m
// pytest, kiln test / build test*, cargo test, go test, npm test / run test*, pnpm and yarn
// test*, make test*; never with --version, -V, --help or -h.
[[nodiscard]] TestRunnerMatch recognizeTestRunner(std::string_view piece) noexcept;

// True for a command (before any heredoc, after leading "cd ... &&") whose program is not a
// reader (cat, echo, ls, grep, ...) and that has no ";", "|" or background "&".
[[nodiscard]] bool isTargetedCommand(std::string_view command) noexcept;

// True when the command holds a changed file's whole name, or its stem (the name up to its last
// ".", when longer than 3 bytes) with no letter, digit or "_" touching it on either side.
[[nodiscard]] bool mentionsChangedFileName(const VerificationTracker& tracker,
                                           std::string_view command) noexcept;

// True when the text holds none of " failed", " error", " errors", " ERROR", "no tests ran".
[[nodiscard]] bool hasNoFailureMarkers(std::string_view text) noexcept;

// Folds one finished batch into the tracker. Each call counts as at most one of a passing test
// run, a targeted run or a failed verification; calls with file-change evidence make the batch
// a change. True exactly once per run: for the first batch with a passing test run after the
// run had changed a file.
bool scanVerificationBatch(VerificationTracker& tracker, std::span<const tools::QueuedToolCall> batch,
                           std::pmr::memory_resource* resource = std::pmr::get_default_resource()) noexcept;

// The steps of classifyTestCommand, for the callers that need one of them.

struct HeadTailSplit {
  // Piped: the command before the pipe, trimmed of space, tab and CR. Else the whole command.
  std::string_view command;
  bool piped = false;

  friend bool operator==(const HeadTailSplit&, const HeadTailSplit&) = default;
};

// The command without a final "| head ..." or "| tail ..." (and whether there was one). None
// when the first unquoted "|" is part of "||" or "|&", when what follows it holds another "|",
// a ";" or a "&", or does not start with head or tail; and when a quote is left open.
[[nodiscard]] std::optional<HeadTailSplit> splitHeadTailPipe(std::string_view command) noexcept;

// False on an unquoted line feed, ";", backquote, "|", "$(" or "&" outside "&&" (an unquoted
// "2>&1" is allowed as a word of its own), and when a quote is left open.
[[nodiscard]] bool hasOnlySafeShellOperators(std::string_view command) noexcept;

using CommandPieces = std::pmr::vector<std::string_view>;

// The pieces between unquoted "&&" (or "&" outside "2>&1"), trimmed of space, tab and CR.
// InvalidConjunction when a piece is empty ("a && && b", a trailing "&&"); OutOfMemory.
[[nodiscard]] std::expected<CommandPieces, Error> splitOnConjunction(
    std::string_view command, std::pmr::memory_resource* resource = std::pmr::get_default_resource());

// True when the command splits as a test run does and some piece is a runner whose output can
// be read.
[[nodiscard]] bool hasScannableTestRunner(
    std::string_view command,
    std::pmr::memory_resource* resource = std::pmr::get_default_resource()) noexcept;

}  // namespace engine::context
