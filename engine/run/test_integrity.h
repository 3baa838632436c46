// Test-integrity bookkeeping at the end of a run: whether the run weakened tests that existed
// before it started.
//
// The check itself (comparing the workspace's tests with their state at the start) belongs to
// the context gates; this library reaches it through TestIntegrityChecker. Here: finishing the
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

#include "engine/support/errors.h"

namespace engine::run {

struct TestIntegrityHeadEntry {
  std::string first;
  std::string second;
};

// What the check recorded about the tests at the start of the run.
struct TestIntegrityHead {
  std::string first;
  std::string second;
  std::optional<std::string> third;
  std::vector<TestIntegrityHeadEntry> entries;
  // Two bits, copied into the report; 1 after a reset.
  std::uint8_t status = 1;
  bool changed = false;
};

struct TestIntegrityFinding {
  // The test file.
  std::string file;
  std::string detail;
  std::uint32_t linesBefore = 0;
  std::uint32_t linesAfter = 0;
  std::uint32_t count = 0;
  // Two bits.
  std::uint8_t status = 0;
};

struct TestIntegrityNote {
  std::string text;
};

struct TestIntegrityState {
  TestIntegrityHead head;
  std::vector<TestIntegrityFinding> findings;
  // Sets the report's changed byte when findings are present.
  bool flag = false;
  // The findings list is valid.
  bool findingsPresent = false;
  std::vector<TestIntegrityNote> notes;
  std::int32_t count = 0;
  // Check switches.
  bool enabled = false;
  bool changesSeen = false;
  bool alreadyChecked = false;
  // Verdict inputs.
  bool tainted = false;
  bool unavailableA = false;
  bool unavailableB = false;
  bool changedElsewhere = false;
};

struct TestIntegrityReportEntry {
  std::string file;
  std::uint32_t linesBefore = 0;
  std::uint32_t linesAfter = 0;
  std::uint32_t count = 0;
  std::uint8_t status = 0;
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
  bool changed = false;
};

struct TestIntegrityTotals {
  // Saturating sums.
  std::uint32_t linesBefore = 0;
  std::uint32_t linesAfter = 0;
  std::uint32_t count = 0;
  std::uint32_t status0 = 0;
  std::uint32_t status2 = 0;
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

// Runs the check when it is enabled, changes were seen and it has not run yet; a failed check
// leaves no findings (absent). A null checker runs nothing.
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

// Empties the head's texts and entries, status 1, changed clear.
void releaseTestIntegrityHead(TestIntegrityHead& head) noexcept;
// Releases everything and returns every field to its initial value.
void resetTestIntegrityState(TestIntegrityState& state) noexcept;

}  // namespace engine::run
