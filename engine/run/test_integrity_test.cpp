/*
 * Tests the functions that close a run's test-integrity check by building a TestIntegrityState by
 * hand, calling one function on it and reading the result back. The cases follow the path of the
 * data: finishTestIntegrity lets a checker fill the state, and the totals, the verdict and the
 * report are then derived from it. The flag analysisRan decides whether the findings in weakened
 * count, so a case that wants its findings seen has to set it. Table cases build a new state for
 * each row, so rows do not affect one another.
 */
#include "engine/run/test_integrity.h"

#include <gtest/gtest.h>

#include "tests/support/matchers.h"

namespace engine::run {
namespace {

using testing_support::ErrorIs;
using testing_support::IsOk;

// Fills WeakenedFile by position, so the order here must follow the order of its members. The text
// and the last field are the same in every finding; a case varies only the path, the three counts
// and the kind.
WeakenedFile finding(std::string path, std::uint32_t removed, std::uint32_t removedAssert,
                     std::uint32_t markers, std::uint8_t kind) {
  return WeakenedFile{std::move(path), "- weakened\n", removed, removedAssert, markers, kind, 0};
}

// A checker that adds findings or fails, and counts its runs.
class ListChecker : public TestIntegrityChecker {
 public:
  // The finding and analysisRan are written before the fail branch, so a failing run leaves
  // partial output in the state. FailedCheckLeavesNoFindings depends on this order: with an
  // earlier return there would be nothing for finishTestIntegrity to discard.
  std::expected<void, Error> checkTestIntegrity(TestIntegrityState& state) override {
    ++runs;
    state.checkedSinceChange = true;
    state.weakened.push_back(finding("a_test.cpp", 3, 1, 2, 0));
    state.analysisRan = true;
    if (fail) return std::unexpected(Error::ReadFailed);
    return {};
  }
  int runs = 0;
  bool fail = false;
};

// The check is due when enabled and pending are true and checkedSinceChange is false. The first
// row meets all three conditions and each other row breaks exactly one, so a failing row names the
// condition that was lost.
TEST(TestIntegrityFinish, RunsTheCheckOnlyWhenDue) {
  struct Case {
    const char* name;
    bool enabled, pending, checkedSinceChange;
    int wantRuns;
  };
  const Case cases[] = {
      {"due", true, true, false, 1},
      {"disabled", false, true, false, 0},
      {"nothing ran", true, false, false, 0},
      {"checked since the last change", true, true, true, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new checker starts with runs at 0, so wantRuns is the count for this row alone.
    ListChecker checker;
    TestIntegrityState s;
    s.enabled = c.enabled;
    s.pending = c.pending;
    s.checkedSinceChange = c.checkedSinceChange;
    finishTestIntegrity(s, &checker);
    EXPECT_EQ(checker.runs, c.wantRuns);
  }
}

TEST(TestIntegrityFinish, FailedCheckLeavesNoFindings) {
  ListChecker checker;
  checker.fail = true;
  TestIntegrityState s;
  // checkedSinceChange keeps its initial false, so the check is due and the checker really runs
  // and fails.
  s.enabled = s.pending = true;
  finishTestIntegrity(s, &checker);
  // The checker set this to true and added a finding before it failed, so these two expectations
  // hold only if finishTestIntegrity takes both back.
  EXPECT_FALSE(s.analysisRan);
  EXPECT_TRUE(s.weakened.empty());
  finishTestIntegrity(s, nullptr);  // no checker installed: nothing happens
}

TEST(TestIntegrityTotals, SumsSaturateAndCountStatuses) {
  TestIntegrityState s;
  // The first two removed counts already exceed the 32-bit maximum together: a wrapping sum of all
  // three would give 3705032709 instead of stopping at 4294967295.
  s.weakened = {finding("a", 4000000000u, 1, 7, 0), finding("b", 4000000000u, 2, 1, 2),
                finding("c", 5, 3, 1, 1)};
  // The list is filled at this point, but analysisRan is still false.
  EXPECT_EQ(countTestIntegrityFindings(s).markers, 0u);  // findings absent
  s.analysisRan = true;
  const TestIntegrityTotals t = countTestIntegrityFindings(s);
  EXPECT_EQ(t.removed, 4294967295u);
  // Sums below the limit stay exact: 1 + 2 + 3 = 6 here, and 7 + 1 + 1 = 9 for the markers.
  EXPECT_EQ(t.removedAssert, 6u);
  EXPECT_EQ(t.markers, 9u);
  EXPECT_EQ(t.deleted, 1u);
  EXPECT_EQ(t.supportChanged, 1u);
}

// The rows pin the precedence. Findings count only when the check ran: record only then has its
// own verdict, otherwise two unavailable flags give Unavailable and a single one gives Exhausted.
// Without counted findings a taint gives Tainted, except under record only, which passes. The last
// row holds a finding but no run, so it passes.
TEST(TestIntegrityVerdict, Table) {
  struct Case {
    const char* name;
    bool present, recordOnly, findings, unavailableBoth, unavailableOne, tainted;
    std::uint8_t want;
  };
  const Case cases[] = {
      {"present, record only, findings", true, true, true, false, false, false, kVerdictRecordOnly},
      {"present, record only, none", true, true, false, false, false, true, kVerdictFinishPassed},
      {"present, findings, both unavailable", true, false, true, true, false, false,
       kVerdictFinishUnavailable},
      {"present, findings, one unavailable", true, false, true, false, true, false,
       kVerdictFinishExhausted},
      {"present, none, tainted", true, false, false, false, false, true, kVerdictFinishTainted},
      {"present, none, clean", true, false, false, false, false, false, kVerdictFinishPassed},
      {"absent, record only, tainted", false, true, false, false, false, true, kVerdictFinishPassed},
      {"absent, tainted", false, false, false, false, false, true, kVerdictFinishTainted},
      {"absent, clean", false, false, true, false, false, false, kVerdictFinishPassed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestIntegrityState s;
    s.analysisRan = c.present;
    if (c.findings) s.weakened.push_back(finding("a", 1, 1, 1, 0));
    s.unavailableA = c.unavailableBoth || c.unavailableOne;
    s.unavailableB = c.unavailableBoth;
    s.tainted = c.tainted;
    EXPECT_EQ(testIntegrityVerdict(s, c.recordOnly), c.want);
  }
}

TEST(TestIntegrityReport, FillsFromTheState) {
  TestIntegrityState s;
  s.analysisRan = true;
  s.analysisOverflow = true;
  s.tainted = true;
  // A negative value shows that the report keeps the sign.
  s.count = -3;
  s.head.status = 2;
  s.weakened = {finding("x_test.py", 10, 4, 2, 0), finding("y_test.py", 1, 0, 1, 2)};
  TestIntegrityReport r;
  // The fill must replace old entries: if it appended, the size checked below would be 3.
  r.entries.push_back({"stale", 0, 0, 0, 0});
  ASSERT_THAT(fillTestIntegrityReport(s, r, false), IsOk());
  EXPECT_TRUE(r.filled);
  EXPECT_EQ(r.status, 2);
  // Findings outrank the taint: the state has both and no unavailable flag, and the verdict is
  // Exhausted, not Tainted.
  EXPECT_EQ(r.verdict, kVerdictFinishExhausted);
  EXPECT_TRUE(r.tainted);
  EXPECT_TRUE(r.changed);
  EXPECT_EQ(r.count, -3);
  ASSERT_EQ(r.entries.size(), 2u);
  EXPECT_EQ(r.entries[0].path, "x_test.py");
  EXPECT_EQ(r.entries[0].removed, 10u);
  EXPECT_EQ(r.entries[0].removedAssert, 4u);
  EXPECT_EQ(r.entries[0].markers, 2u);
  EXPECT_EQ(r.entries[1].kind, 2);
}

// An overflow of the start listing or of the touched list sets changed even when no check ran,
// while analysisOverflow counts only together with analysisRan.
TEST(TestIntegrityReport, ChangedByte) {
  struct Case {
    const char* name;
    bool startOverflow, touchedOverflow, ran, analysisOverflow, want;
  };
  const Case cases[] = {
      {"nothing", false, false, true, false, false},
      {"start listing overflowed", true, false, false, false, true},
      {"touched list overflowed", false, true, false, false, true},
      {"comparing check overflowed", false, false, true, true, true},
      {"overflow without a comparing check", false, false, false, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestIntegrityState s;
    s.head.startOverflow = c.startOverflow;
    s.touchedOverflow = c.touchedOverflow;
    s.analysisRan = c.ran;
    s.analysisOverflow = c.analysisOverflow;
    TestIntegrityReport r;
    ASSERT_THAT(fillTestIntegrityReport(s, r, false), IsOk());
    EXPECT_EQ(r.changed, c.want);
  }
}

TEST(TestIntegrityReport, OutOfMemoryKeepsTheEntriesCopiedSoFar) {
  TestIntegrityState s;
  s.analysisRan = true;
  for (int i = 0; i < 10; ++i) s.weakened.push_back(finding("f" + std::to_string(i), 1, 1, 1, 0));
  TestIntegrityReport r;
  // The first growth (to 1 + 0 + 4 = 5 entries) succeeds, the next one fails.
  int growths = 0;
  // Answers each request to grow the entries: true lets the growth go ahead, false refuses it.
  // Only the first requested capacity is checked.
  const auto failSecond = [&](std::size_t capacity) {
    ++growths;
    if (growths == 1) {
      EXPECT_EQ(capacity, 5u);
    }
    return growths == 1;
  };
  // The five slots take f0 to f4; f5 needs the second growth, which is refused, so the call fails
  // with those five still in the report.
  EXPECT_THAT(fillTestIntegrityReport(s, r, false, failSecond), ErrorIs(Error::OutOfMemory));
  EXPECT_EQ(r.entries.size(), 5u);
  EXPECT_EQ(r.entries[4].path, "f4");
  EXPECT_EQ(testIntegrityReportFailureLine(Error::OutOfMemory),
            "test integrity report not filled: OutOfMemory");
}

TEST(TestIntegrityReset, ReturnsToInitialValues) {
  TestIntegrityState s;
  // The fields set from here on get values that differ from the ones expected after the reset, so
  // a field the reset left out would show.
  s.head.root = "a";
  s.head.baseline = "c";
  s.head.snapshots.push_back({"x", "y"});
  s.head.status = 3;
  s.head.startOverflow = true;
  s.weakened.push_back(finding("a", 1, 1, 1, 0));
  s.analysisRan = s.enabled = s.tainted = s.checkedSinceChange = true;
  s.touched.push_back({"tests/n.py", true, false, false});
  s.nudgedHashes.push_back(7);
  s.count = 4;
  s.scans = 2;
  s.nudges = 1;
  s.citations.evaluated = true;
  resetTestIntegrityState(s);
  EXPECT_TRUE(s.head.root.empty());
  EXPECT_FALSE(s.head.baseline.has_value());
  EXPECT_TRUE(s.head.snapshots.empty());
  // The initial status is 1, so clearing the head to zeros would not be enough.
  EXPECT_EQ(s.head.status, 1);
  EXPECT_FALSE(s.head.startOverflow);
  EXPECT_TRUE(s.weakened.empty());
  EXPECT_TRUE(s.touched.empty());
  EXPECT_TRUE(s.nudgedHashes.empty());
  EXPECT_FALSE(s.analysisRan || s.enabled || s.tainted || s.checkedSinceChange);
  EXPECT_FALSE(s.citations.evaluated);
  EXPECT_EQ(s.count, 0);
  EXPECT_EQ(s.scans, 0u);
  EXPECT_EQ(s.nudges, 0);
}

}  // namespace
}  // namespace engine::run
