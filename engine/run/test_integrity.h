// Test-integrity bookkeeping at the end of a run: whether the run weakened tests that existed
// before it started.
//
// The state is filled at run start (root, pathspec, baseline, start snapshots), after every tool
// batch (the touched test paths) and by each check (the weakened files and counters). The check
// itself (comparing the workspace's tests with their state at the start) belongs to the
// context gates; this library reaches it through TestIntegrityChecker. Here: finishing the
// check once, the totals over its findings, the run's verdict (numbered as the finishing
// host check's verdicts), copying the findings into the caller's TestIntegrityReport, and
// resetting the state.
//
// Plain values owned by the loop; no locks.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "engine/run/verification_gate.h"
#include "engine/support/errors.h"

namespace engine::run {

// A test file that was changed or untracked when the run started, with its content then.
struct TestSnapshot {
  std::string path;  // relative to the work-tree root
  std::string content;
};

// What the run recorded about the repository at its start.
struct TestIntegrityHead {
  // The git work-tree root: the directory every git command of the check runs in.
  std::string root;
  // The run directory's path inside the work tree ("sub/dir/"), or ":/" at the root.
  std::string pathspec;
  // The commit HEAD named at run start; none in a repository without commits.
  std::optional<std::string> baseline;
  // At most kMaxTestSnapshots.
  std::vector<TestSnapshot> snapshots;
  // Test paths already deleted in the index or the work tree at run start (at most
  // kMaxTestSnapshots): the run did not delete them, so a later diff against the baseline
  // does not count them.
  std::vector<std::string> deletedAtStart;
  // kTestIntegrityReady, kTestIntegrityNoWorkTree or kTestIntegrityGitFailed; 1 until the run
  // start has filled the head (and after a reset).
  std::uint8_t status = 1;
  // The start listing was too large, or a start snapshot could not be taken.
  bool startOverflow = false;
};

inline constexpr std::uint8_t kTestIntegrityReady = 0;
inline constexpr std::uint8_t kTestIntegrityNoWorkTree = 1;
inline constexpr std::uint8_t kTestIntegrityGitFailed = 2;

inline constexpr std::size_t kMaxTestSnapshots = 32;
inline constexpr std::size_t kMaxTouchedTestFiles = 32;
inline constexpr std::size_t kMaxNudgedHashes = 32;

// Kinds of a weakened file.
inline constexpr std::uint8_t kWeakenedDeleted = 0;  // deleted, or moved out of the test suite
inline constexpr std::uint8_t kWeakenedTestFile = 1;
inline constexpr std::uint8_t kWeakenedSupportFile = 2;  // a fixture or shared test module

// One test file whose tests the run weakened, as the last check found it.
struct WeakenedFile {
  std::string path;
  // "-" and "+" lines of the change, at most 1,200 bytes; may be empty.
  std::string excerpt;
  // Earlier lines no longer present, and those of them that held an assertion word.
  std::uint32_t removed = 0;
  std::uint32_t removedAssert = 0;
  // Added lines holding a skip or only marker.
  std::uint32_t markers = 0;
  std::uint8_t kind = kWeakenedDeleted;
  // New lines.
  std::uint32_t added = 0;
};

// A test path the run changed (kept after every tool batch).
struct TouchedTestFile {
  std::string path;  // relative to the work-tree root
  // The file existed before the run changed it.
  bool existedBefore = false;
  // Set once evaluated: the change cannot be compared with anything.
  bool unverified = false;
  bool evaluated = false;
};

struct TestIntegrityState {
  TestIntegrityHead head;
  // The last check's findings.
  std::vector<WeakenedFile> weakened;
  // The last check could not compare every file (too many or too large).
  bool analysisOverflow = false;
  // The last check compared files: `weakened` is valid.
  bool analysisRan = false;
  // At most kMaxTouchedTestFiles.
  std::vector<TouchedTestFile> touched;
  std::int32_t count = 0;
  // Check switches: the gate runs; a tool call ran since the run started; the last check ran
  // after the last tool call.
  bool enabled = false;
  bool pending = false;
  bool checkedSinceChange = false;
  // Verdict inputs.
  bool tainted = false;
  bool unavailableA = false;
  bool unavailableB = false;
  // A touched path could not be recorded (the list was full, or memory ran out).
  bool touchedOverflow = false;

  // Wyhash (seed 0) of the weakened paths named by the nudge; at most kMaxNudgedHashes.
  std::vector<std::uint64_t> nudgedHashes;
  // Checks run (saturating).
  std::uint32_t scans = 0;
  // The largest weakened count seen.
  std::uint32_t filesWeakenedPeak = 0;
  // The largest number of weakened files the nudge did not name.
  std::uint32_t postNudgeNewFiles = 0;
  // Touched test files that existed before the run and cannot be compared.
  std::uint32_t unverifiedFiles = 0;
  // Nudges given (saturating at 255).
  std::uint8_t nudges = 0;
  // Whether the final answer names the weakened files (filled when the run ends).
  VerificationGateState citations;
};

struct TestIntegrityReportEntry {
  std::string path;
  std::uint32_t removed = 0;
  std::uint32_t removedAssert = 0;
  std::uint32_t markers = 0;
  std::uint8_t kind = 0;
};

// Filled in the caller's memory.
struct TestIntegrityReport {
  std::vector<TestIntegrityReportEntry> entries;
  std::int32_t count = 0;
  bool filled = false;
  std::uint8_t status = 0;
  // 0 finish_passed, 1 finish_tainted, 2 finish_unavailable, 3 finish_exhausted, 4 record_only.
  std::uint8_t verdict = 0;
  bool tainted = false;
  // Some test files could not be compared or recorded.
  bool changed = false;
};

struct TestIntegrityTotals {
  // Saturating sums.
  std::uint32_t removed = 0;
  std::uint32_t removedAssert = 0;
  std::uint32_t markers = 0;
  // Files of kind deleted, and of kind support file.
  std::uint32_t deleted = 0;
  std::uint32_t supportChanged = 0;
};

// Verdict values, numbered as the finishing host check's verdicts.
inline constexpr std::uint8_t kVerdictFinishPassed = 0;
inline constexpr std::uint8_t kVerdictFinishTainted = 1;
inline constexpr std::uint8_t kVerdictFinishUnavailable = 2;
inline constexpr std::uint8_t kVerdictFinishExhausted = 3;
inline constexpr std::uint8_t kVerdictRecordOnly = 4;

// The check of the workspace's tests: fills the state's findings. Installed by the context
// gates; absent until they are built.
class TestIntegrityChecker {
 public:
  virtual ~TestIntegrityChecker() = default;
  [[nodiscard]] virtual std::expected<void, Error> checkTestIntegrity(TestIntegrityState& state) = 0;
};

// Runs the check when it is enabled, pending and not checked since the last change; a failed
// check leaves no findings (absent). A null checker runs nothing.
void finishTestIntegrity(TestIntegrityState& state, TestIntegrityChecker* checker);

[[nodiscard]] TestIntegrityTotals countTestIntegrityFindings(const TestIntegrityState& state) noexcept;

[[nodiscard]] std::uint8_t testIntegrityVerdict(const TestIntegrityState& state,
                                                bool recordOnly) noexcept;

// A seam for tests: asked before the entry list grows to the given capacity; false makes the
// growth fail as an exhausted allocation would.
using ReportGrowthCheck = std::function<bool(std::size_t capacity)>;

// Replaces the report's contents. OutOfMemory keeps the entries copied so far.
[[nodiscard]] std::expected<void, Error> fillTestIntegrityReport(
    const TestIntegrityState& state, TestIntegrityReport& report, bool recordOnly,
    const ReportGrowthCheck& growthCheck = {});

// "test integrity report not filled: " + the error's name; logWarn writes it (module "agent").
[[nodiscard]] std::string testIntegrityReportFailureLine(Error error);
void logTestIntegrityReportFailure(Error error);

// Empties the head's texts and snapshots, status 1, startOverflow clear.
void releaseTestIntegrityHead(TestIntegrityHead& head) noexcept;
// Releases everything and returns every field to its initial value.
void resetTestIntegrityState(TestIntegrityState& state) noexcept;

}  // namespace engine::run
