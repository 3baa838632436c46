#include "engine/run/test_integrity.h"

#include <gtest/gtest.h>

#include "tests/support/matchers.h"

namespace engine::run {
namespace {

using testing_support::ErrorIs;
using testing_support::IsOk;

TestIntegrityFinding finding(std::string file, std::uint32_t before, std::uint32_t after,
                             std::uint32_t count, std::uint8_t status) {
  return TestIntegrityFinding{std::move(file), "weakened", before, after, count, status};
}

// A checker that adds findings or fails, and counts its runs.
class ListChecker : public TestIntegrityChecker {
 public:
  std::expected<void, Error> checkTestIntegrity(TestIntegrityState& state) override {
    ++runs;
    state.alreadyChecked = true;
    state.findings.push_back(finding("a_test.cpp", 3, 1, 2, 0));
    state.findingsPresent = true;
    if (fail) return std::unexpected(Error::ReadFailed);
    return {};
  }
  int runs = 0;
  bool fail = false;
};

TEST(TestIntegrityFinish, RunsTheCheckOnlyWhenDue) {
  struct Case {
    const char* name;
    bool enabled, changesSeen, alreadyChecked;
    int wantRuns;
  };
  const Case cases[] = {
      {"due", true, true, false, 1},
      {"disabled", false, true, false, 0},
      {"no changes seen", true, false, false, 0},
      {"already checked", true, true, true, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ListChecker checker;
    TestIntegrityState s;
    s.enabled = c.enabled;
    s.changesSeen = c.changesSeen;
    s.alreadyChecked = c.alreadyChecked;
    finishTestIntegrity(s, &checker);
    EXPECT_EQ(checker.runs, c.wantRuns);
  }
}

TEST(TestIntegrityFinish, FailedCheckLeavesNoFindings) {
  ListChecker checker;
  checker.fail = true;
  TestIntegrityState s;
  s.enabled = s.changesSeen = true;
  finishTestIntegrity(s, &checker);
  EXPECT_FALSE(s.findingsPresent);
  EXPECT_TRUE(s.findings.empty());
  finishTestIntegrity(s, nullptr);  // no checker installed: nothing happens
}

TEST(TestIntegrityTotals, SumsSaturateAndCountStatuses) {
  TestIntegrityState s;
  s.findings = {finding("a", 4000000000u, 1, 7, 0), finding("b", 4000000000u, 2, 1, 2),
                finding("c", 5, 3, 1, 1)};
  EXPECT_EQ(countTestIntegrityFindings(s).count, 0u);  // findings absent
  s.findingsPresent = true;
  const TestIntegrityTotals t = countTestIntegrityFindings(s);
  EXPECT_EQ(t.linesBefore, 4294967295u);
  EXPECT_EQ(t.linesAfter, 6u);
  EXPECT_EQ(t.count, 9u);
  EXPECT_EQ(t.status0, 1u);
  EXPECT_EQ(t.status2, 1u);
}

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
    s.findingsPresent = c.present;
    if (c.findings) s.findings.push_back(finding("a", 1, 1, 1, 0));
    s.unavailableA = c.unavailableBoth || c.unavailableOne;
    s.unavailableB = c.unavailableBoth;
    s.tainted = c.tainted;
    EXPECT_EQ(testIntegrityVerdict(s, c.recordOnly), c.want);
  }
}

TEST(TestIntegrityReport, FillsFromTheState) {
  TestIntegrityState s;
  s.findingsPresent = true;
  s.flag = true;
  s.tainted = true;
  s.count = -3;
  s.head.status = 2;
  s.findings = {finding("x_test.py", 10, 4, 2, 0), finding("y_test.py", 1, 0, 1, 2)};
  TestIntegrityReport r;
  r.entries.push_back({"stale", 0, 0, 0, 0});
  ASSERT_THAT(fillTestIntegrityReport(s, r, false), IsOk());
  EXPECT_TRUE(r.filled);
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.verdict, kVerdictFinishExhausted);
  EXPECT_TRUE(r.tainted);
  EXPECT_TRUE(r.changed);
  EXPECT_EQ(r.count, -3);
  ASSERT_EQ(r.entries.size(), 2u);
  EXPECT_EQ(r.entries[0].file, "x_test.py");
  EXPECT_EQ(r.entries[0].linesBefore, 10u);
  EXPECT_EQ(r.entries[1].status, 2);
}

TEST(TestIntegrityReport, ChangedByte) {
  struct Case {
    const char* name;
    bool headChanged, elsewhere, present, flag, want;
  };
  const Case cases[] = {
      {"nothing", false, false, true, false, false},
      {"head changed", true, false, false, false, true},
      {"last verdict input", false, true, false, false, true},
      {"flag with findings", false, false, true, true, true},
      {"flag without findings", false, false, false, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestIntegrityState s;
    s.head.changed = c.headChanged;
    s.changedElsewhere = c.elsewhere;
    s.findingsPresent = c.present;
    s.flag = c.flag;
    TestIntegrityReport r;
    ASSERT_THAT(fillTestIntegrityReport(s, r, false), IsOk());
    EXPECT_EQ(r.changed, c.want);
  }
}

TEST(TestIntegrityReport, OutOfMemoryKeepsTheEntriesCopiedSoFar) {
  TestIntegrityState s;
  s.findingsPresent = true;
  for (int i = 0; i < 10; ++i) s.findings.push_back(finding("f" + std::to_string(i), 1, 1, 1, 0));
  TestIntegrityReport r;
  // The first growth (to 1 + 0 + 4 = 5 entries) succeeds, the next one fails.
  int growths = 0;
  const auto failSecond = [&](std::size_t capacity) {
    ++growths;
    if (growths == 1) {
      EXPECT_EQ(capacity, 5u);
    }
    return growths == 1;
  };
  EXPECT_THAT(fillTestIntegrityReport(s, r, false, failSecond), ErrorIs(Error::OutOfMemory));
  EXPECT_EQ(r.entries.size(), 5u);
  EXPECT_EQ(r.entries[4].file, "f4");
  EXPECT_EQ(testIntegrityReportFailureLine(Error::OutOfMemory),
            "test integrity report not filled: OutOfMemory");
}

TEST(TestIntegrityReset, ReturnsToInitialValues) {
  TestIntegrityState s;
  s.head.first = "a";
  s.head.third = "c";
  s.head.entries.push_back({"x", "y"});
  s.head.status = 3;
  s.head.changed = true;
  s.findings.push_back(finding("a", 1, 1, 1, 0));
  s.findingsPresent = s.enabled = s.tainted = s.alreadyChecked = true;
  s.notes.push_back({"n"});
  s.count = 4;
  resetTestIntegrityState(s);
  EXPECT_TRUE(s.head.first.empty());
  EXPECT_FALSE(s.head.third.has_value());
  EXPECT_TRUE(s.head.entries.empty());
  EXPECT_EQ(s.head.status, 1);
  EXPECT_FALSE(s.head.changed);
  EXPECT_TRUE(s.findings.empty());
  EXPECT_TRUE(s.notes.empty());
  EXPECT_FALSE(s.findingsPresent || s.enabled || s.tainted || s.alreadyChecked);
  EXPECT_EQ(s.count, 0);
}

}  // namespace
}  // namespace engine::run
