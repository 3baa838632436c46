// The test-integrity check: did the run weaken tests that existed before it started (delete a
// test file, remove assertions, add skip or only markers, loosen shared test support files)?
//
// It works on git, in the run's TestIntegrityState (engine/run/test_integrity.h):
// - At run start, startTestIntegrity records the work-tree root, the run directory's pathspec,
//   the baseline commit, and a snapshot of every test file that was already changed or
//   untracked then (at most 32).
// - After each tool batch the recorder notes the test paths the run changed (touched).
// - checkTestIntegrity diffs the baseline against the working tree, compares every changed test
//   file with its baseline version (git cat-file) and every snapshot with its start content, and
//   replaces the state's weakened list. Test files that existed before the run but neither the
//   baseline nor the start listing holds (git-ignored ones) count as unverified.
//
// Every git command is a child process (10 s time-out, the run's abort flag, an output cap) with
// the argument vector "/usr/bin/env" "git" ...: the launcher is dropped and git is found along
// PATH, never in the current directory. A git run stopped at its cap keeps the cut output, and
// the length checks below mark the listing as overflowed.
//
// Limits: 4 MiB listings, 262,144-byte files (262,145 bytes of blob output), 4,096-byte probes,
// at most 32 files compared per check, excerpts of at most 1,200 bytes. Too many or too large
// files set an overflow flag; they never fail the check.
//
// Errors: OutOfMemory and Aborted (the run's abort flag) are the only failures; both end the
// run. Everything runs on the run's thread.
//
//   TestIntegrityState state;
//   if (auto started = startTestIntegrity(state, runDirectory, abortFlag); !started) ...
//   ... tool batches ...
//   if (auto checked = checkTestIntegrity(state, abortFlag); !checked) ...
//   std::optional<bool> taint = testIntegrityTaint(state);
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/run/test_integrity.h"
#include "engine/support/errors.h"

namespace engine::context {

using AbortFlag = const std::atomic<std::uint8_t>*;

inline constexpr std::int64_t kGitTimeoutMs = 10'000;
inline constexpr std::uint64_t kGitListingCap = 4'194'304;
inline constexpr std::uint64_t kGitBlobCap = 262'145;
inline constexpr std::uint64_t kGitProbeCap = 4'096;
inline constexpr std::uint64_t kGitTopLevelCap = 65'536;
inline constexpr std::size_t kMaxCompareBytes = 262'144;
inline constexpr std::size_t kMaxComparedFiles = 32;
inline constexpr std::size_t kMaxExcerptBytes = 1'200;
inline constexpr std::size_t kMaxExcerptLineBytes = 200;

// ---- git ----

enum class GitOutcome : std::uint8_t {
  ExitedZero = 0,
  ExitedOther = 1,
  CouldNotRun = 2,  // no git, a failed start, or the time-out
};

struct GitRunResult {
  std::string output;  // standard output, at most the cap
  GitOutcome outcome = GitOutcome::CouldNotRun;
};

// Runs git with the arguments in `root`. A run stopped at its output cap is ExitedZero with the
// output cut to the cap. Errors: OutOfMemory, Aborted.
[[nodiscard]] std::expected<GitRunResult, Error> runGitCaptured(std::string_view root,
                                                                std::span<const std::string> args,
                                                                AbortFlag abortFlag,
                                                                std::uint64_t outputCap);

// revision + ":" + path.
[[nodiscard]] std::string gitObjectSpec(std::string_view revision, std::string_view path);

// ---- files ----

enum class CompareRead : std::uint8_t {
  Read = 0,
  Missing = 1,
  TooLarge = 2,   // more than kMaxCompareBytes
  Unreadable = 3, // exists but cannot be opened or read, or is not a regular file
};

struct CompareFile {
  std::string content;  // set when Read
  CompareRead outcome = CompareRead::Missing;
};

// Reads root + "/" + path: only a regular file of at most kMaxCompareBytes, in 4,096-byte
// blocks. Errors: OutOfMemory.
[[nodiscard]] std::expected<CompareFile, Error> readFileForCompare(std::string_view root,
                                                                   std::string_view path);

// The "-" and "+" lines of a change, bounded at kMaxExcerptBytes.
struct DiffExcerpt {
  std::string text;
  // An entry did not fit: no further entries are added.
  bool full = false;
};

// Adds marker, " ", the line trimmed of " \t\r" and cut to at most 200 bytes at a character
// boundary (then " …"), and "\n"; an entry that would take the excerpt past 1,200 bytes marks
// it full instead.
void appendDiffExcerptLine(DiffExcerpt& excerpt, char marker, std::string_view line);

// Compares a test file's earlier content with its current one (already read): the weakened
// record, or none when nothing was weakened. Lines are compared with all whitespace removed and
// blank lines ignored. A test file (its base name passes isTestFileBaseName) is weakened by
// removed lines (imports and comments aside) and added skip/only markers; any other file under
// a test directory (a support file) by any removed or added line.
[[nodiscard]] std::optional<run::WeakenedFile> compareTestContents(std::string_view path,
                                                                   std::string_view earlier,
                                                                   std::string_view current);

// Reads the current file and compares it: a missing file appends a record of kind deleted; one
// too large or unreadable sets `overflow` and appends nothing; a weakened one appends its
// record. Errors: OutOfMemory.
[[nodiscard]] std::expected<void, Error> compareTestFile(std::vector<run::WeakenedFile>& weakened,
                                                         bool& overflow, std::string_view path,
                                                         std::string_view earlier,
                                                         std::string_view root);

// ---- the check ----

// Run start: enables the state and fills its head from three git runs in `runDirectory` (the
// work tree's root and prefix, HEAD, the status of the run directory's files) and snapshots of
// the test files already changed or untracked. Outside a work tree the status is
// kTestIntegrityNoWorkTree; when git cannot be run, fails, or is aborted it is
// kTestIntegrityGitFailed with nothing else recorded (the abort itself ends the run at the next
// turn boundary). Errors: OutOfMemory.
[[nodiscard]] std::expected<void, Error> startTestIntegrity(run::TestIntegrityState& state,
                                                            std::string_view runDirectory,
                                                            AbortFlag abortFlag);

// One check: replaces the weakened list and its flags, evaluates the touched files once each,
// and updates the counters. A state that is not ready, or a diff that fails, leaves the check
// without analysis (analysisRan clear). Errors: OutOfMemory, Aborted.
[[nodiscard]] std::expected<void, Error> checkTestIntegrity(run::TestIntegrityState& state,
                                                            AbortFlag abortFlag);

// The check as the run-end bookkeeping reaches it.
class GitTestIntegrityChecker final : public run::TestIntegrityChecker {
 public:
  explicit GitTestIntegrityChecker(AbortFlag abortFlag) noexcept : abortFlag_(abortFlag) {}
  [[nodiscard]] std::expected<void, Error> checkTestIntegrity(run::TestIntegrityState& state) override;

 private:
  AbortFlag abortFlag_;
};

// The finding as the host check reads it: none when the last check did not compare files;
// else yes when a file was weakened, a touched file cannot be verified, or the touched list
// overflowed.
[[nodiscard]] std::optional<bool> testIntegrityTaint(const run::TestIntegrityState& state) noexcept;

// After the nudge: nudges + 1 (saturating at 255), and the Wyhash of each weakened path joins
// nudgedHashes unless present, up to kMaxNudgedHashes.
void rememberNudgedWeakenings(run::TestIntegrityState& state);

// "test integrity weakened=<n> decision=<decision> nudges=<nudges>/1"; logTestIntegrity writes
// it at info, module "agent".
[[nodiscard]] std::string testIntegrityLogLine(std::size_t weakened, std::string_view decision,
                                               std::uint8_t nudges);
void logTestIntegrity(std::size_t weakened, std::string_view decision, std::uint8_t nudges) noexcept;

}  // namespace engine::context
