#include "engine/run/test_integrity.h"

#include <cassert>
#include <limits>
#include <new>

#include <fmt/format.h>

#include "engine/support/logger.h"

namespace engine::run {
namespace {

std::uint32_t addSaturating(std::uint32_t a, std::uint32_t b) noexcept {
  const std::uint64_t sum = std::uint64_t{a} + b;
  return sum > std::numeric_limits<std::uint32_t>::max() ? std::numeric_limits<std::uint32_t>::max()
                                                         : static_cast<std::uint32_t>(sum);
}

}  // namespace

void finishTestIntegrity(TestIntegrityState& state, TestIntegrityChecker* checker) {
  if (!state.enabled || !state.changesSeen || state.alreadyChecked || checker == nullptr) return;
  if (auto checked = checker->checkTestIntegrity(state); !checked) {
    state.findings.clear();
    state.findings.shrink_to_fit();
    state.findingsPresent = false;
  }
}

TestIntegrityTotals countTestIntegrityFindings(const TestIntegrityState& state) noexcept {
  TestIntegrityTotals t;
  if (!state.findingsPresent) return t;
  for (const TestIntegrityFinding& f : state.findings) {
    t.linesBefore = addSaturating(t.linesBefore, f.linesBefore);
    t.linesAfter = addSaturating(t.linesAfter, f.linesAfter);
    t.count = addSaturating(t.count, f.count);
    if (f.status == 0) t.status0 = addSaturating(t.status0, 1);
    if (f.status == 2) t.status2 = addSaturating(t.status2, 1);
  }
  return t;
}

std::uint8_t testIntegrityVerdict(const TestIntegrityState& state, bool recordOnly) noexcept {
  if (!state.findingsPresent) {
    if (recordOnly) return kVerdictFinishPassed;
    return state.tainted ? kVerdictFinishTainted : kVerdictFinishPassed;
  }
  assert(state.findings.size() <= std::numeric_limits<std::uint32_t>::max());
  const bool any = !state.findings.empty();
  if (recordOnly) return any ? kVerdictRecordOnly : kVerdictFinishPassed;
  if (any) {
    return state.unavailableA && state.unavailableB ? kVerdictFinishUnavailable
                                                    : kVerdictFinishExhausted;
  }
  return state.tainted ? kVerdictFinishTainted : kVerdictFinishPassed;
}

std::expected<void, Error> fillTestIntegrityReport(const TestIntegrityState& state,
                                                   TestIntegrityReport& report, bool recordOnly,
                                                   const ReportGrowthCheck& growthCheck) {
  report.entries.clear();
  report.filled = true;
  report.status = state.head.status;
  report.verdict = testIntegrityVerdict(state, recordOnly);
  report.tainted = state.tainted;
  report.changed = state.head.changed || state.changedElsewhere ||
                   (state.findingsPresent && state.flag);
  report.count = state.count;
  if (!state.findingsPresent) return {};
  try {
    for (const TestIntegrityFinding& f : state.findings) {
      const std::size_t needed = report.entries.size() + 1;
      if (needed > report.entries.capacity()) {
        const std::size_t capacity = needed + needed / 2 + 4;
        if (growthCheck && !growthCheck(capacity)) return std::unexpected(Error::OutOfMemory);
        report.entries.reserve(capacity);
      }
      report.entries.push_back(
          TestIntegrityReportEntry{f.file, f.linesBefore, f.linesAfter, f.count, f.status});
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
  support::logCallSite("agent", support::LogLevel::Warn, "{}", testIntegrityReportFailureLine(error));
}

void releaseTestIntegrityHead(TestIntegrityHead& head) noexcept { head = TestIntegrityHead{}; }

void resetTestIntegrityState(TestIntegrityState& state) noexcept {
  releaseTestIntegrityHead(state.head);
  state = TestIntegrityState{};
}

}  // namespace engine::run
