/*
 * Closes the test-integrity check of a run and turns its findings into totals, a verdict and a
 * report. finishTestIntegrity comes first, since it may run the checker that fills the state; the
 * other functions read that state. analysisRan decides whether the list of weakened files counts:
 * while it is false, totals stay zero and no entries are copied.
 */
#include "engine/run/test_integrity.h"

#include <cassert>
#include <limits>
#include <new>

#include <fmt/format.h>

#include "engine/support/logger.h"

namespace engine::run {
namespace {

std::uint32_t addSaturating(std::uint32_t a, std::uint32_t b) noexcept {
  // The sum is formed in 64 bits, where two 32-bit values cannot overflow: 4,294,967,295 + 1 is
  // seen as too large and capped at 4,294,967,295.
  const std::uint64_t sum = std::uint64_t{a} + b;
  return sum > std::numeric_limits<std::uint32_t>::max() ? std::numeric_limits<std::uint32_t>::max()
                                                         : static_cast<std::uint32_t>(sum);
}

}  // namespace

void finishTestIntegrity(TestIntegrityState& state, TestIntegrityChecker* checker) {
  if (!state.enabled || !state.pending || state.checkedSinceChange || checker == nullptr) return;
  if (auto checked = checker->checkTestIntegrity(state); !checked) {
    // A failing checker may have stored part of its findings. They are dropped and analysisRan
    // cleared, so the verdict falls back to the tainted flag alone.
    state.weakened.clear();
    state.weakened.shrink_to_fit();
    state.analysisRan = false;
  }
}

TestIntegrityTotals countTestIntegrityFindings(const TestIntegrityState& state) noexcept {
  TestIntegrityTotals t;
  if (!state.analysisRan) return t;
  for (const WeakenedFile& f : state.weakened) {
    t.removed = addSaturating(t.removed, f.removed);
    t.removedAssert = addSaturating(t.removedAssert, f.removedAssert);
    t.markers = addSaturating(t.markers, f.markers);
    // A file of kind kWeakenedTestFile adds to neither counter, so deleted and supportChanged need
    // not sum to the number of files.
    if (f.kind == kWeakenedDeleted) t.deleted = addSaturating(t.deleted, 1);
    if (f.kind == kWeakenedSupportFile) t.supportChanged = addSaturating(t.supportChanged, 1);
  }
  return t;
}

std::uint8_t testIntegrityVerdict(const TestIntegrityState& state, bool recordOnly) noexcept {
  if (!state.analysisRan) {
    // In record-only mode a tainted state still passes when no analysis ran.
    if (recordOnly) return kVerdictFinishPassed;
    return state.tainted ? kVerdictFinishTainted : kVerdictFinishPassed;
  }
  assert(state.weakened.size() <= std::numeric_limits<std::uint32_t>::max());
  const bool any = !state.weakened.empty();
  if (recordOnly) return any ? kVerdictRecordOnly : kVerdictFinishPassed;
  if (any) {
    // Both flags must be set for "unavailable"; one alone gives "exhausted". Findings outrank
    // tainted, which is read only when there are none.
    return state.unavailableA && state.unavailableB ? kVerdictFinishUnavailable
                                                    : kVerdictFinishExhausted;
  }
  return state.tainted ? kVerdictFinishTainted : kVerdictFinishPassed;
}

std::expected<void, Error> fillTestIntegrityReport(const TestIntegrityState& state,
                                                   TestIntegrityReport& report, bool recordOnly,
                                                   const ReportGrowthCheck& growthCheck) {
  // Clearing keeps the vector's capacity, so a reused report may take its entries without asking
  // growthCheck.
  report.entries.clear();
  report.filled = true;
  report.status = state.head.status;
  // The summary fields are set before any entry is copied, so they are valid even when the copy
  // runs out of memory.
  report.verdict = testIntegrityVerdict(state, recordOnly);
  report.tainted = state.tainted;
  report.changed = state.head.startOverflow || state.touchedOverflow ||
                   (state.analysisRan && state.analysisOverflow);
  report.count = state.count;
  if (!state.analysisRan) return {};
  try {
    for (const WeakenedFile& f : state.weakened) {
      const std::size_t needed = report.entries.size() + 1;
      if (needed > report.entries.capacity()) {
        // Grows by about half plus four: the first entry asks for 5, the sixth for 6 + 3 + 4 = 13.
        const std::size_t capacity = needed + needed / 2 + 4;
        if (growthCheck && !growthCheck(capacity)) return std::unexpected(Error::OutOfMemory);
        report.entries.reserve(capacity);
      }
      report.entries.push_back(
          TestIntegrityReportEntry{f.path, f.removed, f.removedAssert, f.markers, f.kind});
    }
  } catch (const std::bad_alloc&) {
    return std::unexpected(Error::OutOfMemory);
  }
  return {};
}

std::string testIntegrityReportFailureLine(Error error) {
  return fmt::format("test integrity report not filled: {}", errorName(error));
}

void logTestIntegrityReportFailure(Error error) {
  // The finished line goes in as an argument, so braces in it would not be read as placeholders.
  support::logCallSite("agent", support::LogLevel::Warn, "{}", testIntegrityReportFailureLine(error));
}

// Assigning a fresh head brings back the member defaults, so status returns to 1 and not to 0,
// which would mean ready.
void releaseTestIntegrityHead(TestIntegrityHead& head) noexcept { head = TestIntegrityHead{}; }

void resetTestIntegrityState(TestIntegrityState& state) noexcept {
  releaseTestIntegrityHead(state.head);
  state = TestIntegrityState{};
}

}  // namespace engine::run
