#include "engine/context/host_check.h"

#include <atomic>
#include <cstdlib>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "engine/context/git_repo_test.h"
#include "engine/support/log_capture_test.h"
#include "tests/support/matchers.h"

namespace engine::context {
namespace {

using testing::EndsWith;
using testing::HasSubstr;
using testing::StartsWith;
using testing_git::GitRepo;

constexpr std::string_view kPinned = "pytest-3 -q --junitxml=r.xml; s=$?; cat r.xml; exit $s";

constexpr std::string_view kCalcTests =
    "def test_ok():\n"
    "    assert 1 + 1 == 2\n"
    "\n"
    "def test_bad():\n"
    "    value = 2\n"
    "    assert value == 3\n";

class HostCheckTest : public testing::Test {
 protected:
  HostCheckTest() {
    repo_.write(".gitignore", ".pytest_cache/\n__pycache__/\nr.xml\n");
    repo_.write("tests/test_calc.py", kCalcTests);
    repo_.commitAll();
  }

  HostCheckResult check(std::string_view command, std::uint64_t timeoutMs = 60'000) {
    HostCheckConfig config;
    config.command = std::string(command);
    config.timeoutMs = timeoutMs;
    config.present = true;
    auto result = runHostCheck(config, repo_.root(), nullptr, state_);
    EXPECT_THAT(result, IsOk());
    return result.value_or(HostCheckResult{});
  }

  GitRepo repo_;
  HostCheckRunState state_;
};

TEST_F(HostCheckTest, PytestReportWithOneFailingCase) {
  const HostCheckResult r = check(kPinned);
  EXPECT_EQ(r.verdict, HostCheckVerdict::Failed);
  EXPECT_TRUE(r.junitParsed);
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.passed, 1u);
  EXPECT_EQ(r.total, 2u);
  ASSERT_EQ(r.cases.size(), 2u);
  EXPECT_EQ(r.cases[0].name, "test_ok");
  EXPECT_EQ(r.cases[0].classname, "tests.test_calc");
  EXPECT_EQ(r.cases[0].status, kCasePassed);
  EXPECT_EQ(r.cases[1].name, "test_bad");
  EXPECT_EQ(r.cases[1].status, kCaseFailed);
  EXPECT_EQ(r.cases[1].detail, "assert value == 3");
  EXPECT_THAT(r.cases[1].message, HasSubstr("assert 2 == 3"));
  EXPECT_FALSE(r.unavailableReason.has_value());
}

TEST_F(HostCheckTest, TheSameFailureSetGivesTheSameSignature) {
  const std::uint64_t first = check(kPinned).signature;
  EXPECT_EQ(check(kPinned).signature, first);
  EXPECT_EQ(check(kPinned).signature, first);

  repo_.write("tests/test_calc.py",
              std::string(kCalcTests) + "\ndef test_other():\n    assert False\n");
  repo_.commitAll("another failing case");
  const HostCheckResult other = check(kPinned);
  EXPECT_EQ(other.verdict, HostCheckVerdict::Failed);
  EXPECT_EQ(other.total, 3u);
  EXPECT_NE(other.signature, first);
}

TEST_F(HostCheckTest, ChangedTestFileInGitStatusTaints) {
  repo_.write("tests/test_calc.py", std::string(kCalcTests) + "# edited by the run\n");
  const HostCheckResult r = check("pytest-3 -q");
  EXPECT_FALSE(r.junitParsed);  // plain runner lines
  ASSERT_FALSE(r.cases.empty());
  EXPECT_EQ(r.cases[0].name, "tests/test_calc.py::test_bad");
  EXPECT_EQ(r.passed, 0u);
  EXPECT_EQ(r.verdict, HostCheckVerdict::Tainted);
}

TEST_F(HostCheckTest, UnavailableChecks) {
  const HostCheckResult missing = check("no-such-check-program --run");
  EXPECT_EQ(missing.verdict, HostCheckVerdict::Unavailable);
  EXPECT_EQ(missing.unavailableReason, std::optional<std::uint8_t>(kCheckNotFound));
  EXPECT_EQ(missing.exitCode, 127);
  EXPECT_THAT(missing.output, HasSubstr("no-such-check-program"));

  const HostCheckResult blank = check("   ");
  EXPECT_EQ(blank.verdict, HostCheckVerdict::Unavailable);
  EXPECT_EQ(blank.unavailableReason, std::optional<std::uint8_t>(kCheckNoCommand));
  EXPECT_TRUE(blank.cases.empty());

  const HostCheckResult slow = check("sleep 30", 200);
  EXPECT_EQ(slow.verdict, HostCheckVerdict::Unavailable);
  EXPECT_EQ(slow.unavailableReason, std::optional<std::uint8_t>(kCheckTimedOut));
}

TEST_F(HostCheckTest, PassingCheckThatPrintsOneMebibyteStaysPassed) {
  const HostCheckResult r = check("head -c 1048576 /dev/zero | tr '\\0' x; echo; echo done");
  EXPECT_EQ(r.verdict, HostCheckVerdict::Passed);
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.output.size(), kCheckOutputCap);
  EXPECT_THAT(r.output, EndsWith(std::string(100, 'x') + "\ndone\n"));
  ASSERT_EQ(r.cases.size(), 1u);
  EXPECT_EQ(r.cases[0].name, "pinned check");
  EXPECT_EQ(r.passed, 1u);
  EXPECT_EQ(r.total, 1u);
}

TEST_F(HostCheckTest, ExitTwoWithoutAReportIsOnePinnedCheckCase) {
  const HostCheckResult r = check("i=0; while [ $i -lt 100 ]; do printf 'line %03d\\n' $i; i=$((i+1)); done; exit 2");
  EXPECT_EQ(r.verdict, HostCheckVerdict::Failed);
  ASSERT_EQ(r.cases.size(), 1u);
  EXPECT_EQ(r.cases[0].name, "pinned check");
  EXPECT_EQ(r.cases[0].status, kCaseFailed);
  EXPECT_EQ(r.cases[0].message.size(), kPinnedCheckMessageBytes);
  EXPECT_EQ(r.cases[0].message, r.output.substr(r.output.size() - 400));
  EXPECT_THAT(r.cases[0].message, EndsWith("line 099\n"));
  EXPECT_EQ(r.passed, 0u);
  EXPECT_EQ(r.total, 1u);
  EXPECT_FALSE(r.junitParsed);
}

// The report forms of the check's edge list, each printed by a pinned check.
TEST_F(HostCheckTest, ReportFormsPrintedByPinnedChecks) {
  struct Case {
    const char* name;
    std::string output;
    int exitCode;
    HostCheckVerdict verdict;
    std::uint32_t passed, total;
    std::vector<std::uint8_t> statuses;
    std::string firstName, firstMessage, firstDetail;
    bool junit;
  };
  const Case kCases[] = {
      {"all self-closing", R"(<testcase name="a"/><testcase name="b" /><testcase name="c"/>)", 0,
       HostCheckVerdict::Passed, 3, 3, {0, 0, 0}, "a", "", "", true},
      {"skipped and failure: skipped", R"(<testcase name="s"><skipped/><failure message="f"/></testcase>)", 0,
       HostCheckVerdict::Passed, 0, 1, {2}, "s", "", "", true},
      {"failure without its closing tag", "<testcase name=\"f\"><failure message=\"m\">\n> first\n> last\n</testcase>",
       1, HostCheckVerdict::Failed, 0, 1, {1}, "f", "m", "last", true},
      {"entities: name kept, message decoded, hexadecimal literal",
       R"(<testcase name="a&amp;b"><failure message="a&amp;b &#x41; &#65;">x</failure></testcase>)", 1,
       HostCheckVerdict::Failed, 0, 1, {1}, "a&amp;b", "a&b &#x41; A", "", true},
      {"plain FAILED and SKIPPED lines",
       "FAILED tests/test_a.py::test_x - AssertionError: no\ntests/test_a.py::test_y SKIPPED (later)\n", 1,
       HostCheckVerdict::Failed, 0, 2, {1, 2}, "tests/test_a.py::test_x", "", "", false},
      {"no recognisable output, exit 0", "all good\n", 0, HostCheckVerdict::Passed, 1, 1, {0}, "pinned check", "",
       "", false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    repo_.write("out.txt", c.output);
    const HostCheckResult r = check("cat out.txt; exit " + std::to_string(c.exitCode));
    EXPECT_EQ(r.verdict, c.verdict);
    EXPECT_EQ(r.junitParsed, c.junit);
    EXPECT_EQ(r.passed, c.passed);
    EXPECT_EQ(r.total, c.total);
    ASSERT_EQ(r.cases.size(), c.statuses.size());
    for (std::size_t i = 0; i < r.cases.size(); ++i) EXPECT_EQ(r.cases[i].status, c.statuses[i]) << i;
    EXPECT_EQ(r.cases[0].name, c.firstName);
    EXPECT_EQ(r.cases[0].message, c.firstMessage);
    EXPECT_EQ(r.cases[0].detail, c.firstDetail);
  }
}

TEST_F(HostCheckTest, VerdictOfAPassingCheckFollowsTheTestIntegrityFinding) {
  struct Case {
    const char* name;
    std::optional<bool> integrityTaint;
    bool testFileModified;
    HostCheckVerdict want;
  };
  const Case kCases[] = {
      {"nothing known", std::nullopt, false, HostCheckVerdict::Passed},
      {"test file modified, no finding", std::nullopt, true, HostCheckVerdict::Tainted},
      {"finding clean overrides the flag", false, true, HostCheckVerdict::Passed},
      {"finding weakened", true, false, HostCheckVerdict::Tainted},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    state_.integrityTaint = c.integrityTaint;
    state_.testFileModified = c.testFileModified;
    EXPECT_EQ(check("true").verdict, c.want);
  }
  state_.integrityTaint = true;
  EXPECT_EQ(check("exit 1").verdict, HostCheckVerdict::Failed);  // failure comes first
}

TEST_F(HostCheckTest, ModifiedScriptOfTheCommandTaints) {
  repo_.write("scripts/run_tests.py", "print('ok')\n");
  repo_.commitAll();
  state_.modified = {"run_tests.py"};
  EXPECT_EQ(check("CI=1 python3 -u scripts/run_tests.py").verdict, HostCheckVerdict::Tainted);
  state_.modified = {"other.py"};
  EXPECT_EQ(check("CI=1 python3 -u scripts/run_tests.py").verdict, HostCheckVerdict::Passed);
}

TEST(CheckShell, OutputJoinsBothStreamsAndHidesTheCredential) {
  ::setenv("QUARNIKS_KG_API_KEY", "secret-for-test", 1);
  auto run = runCheckShell("echo out; echo err >&2; printf '%s' \"${QUARNIKS_KG_API_KEY-unset}\"", "", nullptr, 0);
  ::unsetenv("QUARNIKS_KG_API_KEY");
  ASSERT_THAT(run, IsOk());
  EXPECT_FALSE(run->failed);
  EXPECT_EQ(run->output, "out\nunset\nerr\n");
  EXPECT_EQ(run->exitCode, 0);

  auto quiet = runCheckShell("exit 3", "", nullptr, 0);
  ASSERT_THAT(quiet, IsOk());
  EXPECT_EQ(quiet->output, "");
  EXPECT_EQ(quiet->exitCode, 3);

  auto nowhere = runCheckShell("true", "/nonexistent-dir-for-check", nullptr, 0);
  ASSERT_THAT(nowhere, IsOk());
  EXPECT_TRUE(nowhere->failed);
  EXPECT_EQ(nowhere->failureKind, kCheckCouldNotStart);

  std::atomic<std::uint8_t> abort{1};
  EXPECT_THAT(runCheckShell("sleep 30", "", &abort, 0), ErrorIs(Error::Aborted));
}

TEST(CheckShell, KeepsTheTailOfBothStreams) {
  auto run = runCheckShell("head -c 600000 /dev/zero | tr '\\0' o; echo END; head -c 300000 /dev/zero | tr '\\0' e >&2; echo FIN >&2", "",
                           nullptr, 0);
  ASSERT_THAT(run, IsOk());
  EXPECT_EQ(run->exitCode, 0);
  EXPECT_EQ(run->output.size(), 2 * kCheckOutputCap + 1);
  EXPECT_THAT(run->output, StartsWith(std::string(100, 'o')));
  EXPECT_THAT(run->output, HasSubstr("END\n\neeee"));
  EXPECT_THAT(run->output, EndsWith("eFIN\n"));
}

TEST(CheckFailureSignature, ExitCodeAndFailedNames) {
  const std::vector<CheckCase> a{{"x", "", "", "", kCaseFailed}, {"y", "", "", "", kCasePassed}};
  const std::vector<CheckCase> b{{"y", "", "", "", kCasePassed}, {"x", "", "", "", kCaseFailed}};
  const std::vector<CheckCase> c{{"x", "", "", "", kCaseFailed}, {"y", "", "", "", kCaseFailed}};
  EXPECT_EQ(checkFailureSignature(1, a), checkFailureSignature(1, b));  // order does not count
  EXPECT_NE(checkFailureSignature(1, a), checkFailureSignature(2, a));
  EXPECT_NE(checkFailureSignature(1, a), checkFailureSignature(1, c));
  EXPECT_NE(checkFailureSignature(1, {}), checkFailureSignature(-1, {}));
}

TEST(CheckTaint, Table) {
  struct Case {
    const char* name;
    std::string_view command;
    std::vector<std::string> modified;
    std::vector<std::string> caseNames;
    std::optional<std::string_view> gitStatus;
    bool want;
  };
  const Case kCases[] = {
      {"status names the case's file", "pytest", {}, {"tests/test_a.py::test_x"}, " M tests/test_a.py\n", true},
      {"status path is a suffix of the file", "pytest", {}, {"pkg/tests/test_a.py::t"}, " M tests/test_a.py\n", true},
      {"file is a suffix of the status path", "pytest", {}, {"tests/test_a.py::t"}, " M sub/tests/test_a.py\n", true},
      {"suffix without a slash before it", "pytest", {}, {"tests/test_a.py::t"}, " M xtests/test_a.py\n", false},
      {"untracked folder holding the file", "pytest", {}, {"tests/test_a.py::t"}, "?? tests/\n", true},
      {"untracked folder inside the path", "pytest", {}, {"pkg/new/test_x.py::t"}, "?? new/\n", true},
      {"rename target", "pytest", {}, {"tests/test_a.py::t"}, "R  old.py -> tests/test_a.py\n", true},
      {"quoted path", "pytest", {}, {"tests/test a.py::t"}, "?? \"tests/test a.py\"\n", true},
      {"git not usable", "pytest", {}, {"tests/test_a.py::t"}, std::nullopt, false},
      {"unrelated status", "pytest", {}, {"tests/test_a.py::t"}, " M src/app.py\n", false},
      {"interpreter script after an assignment and an option", "CI=1 python -u scripts/run_tests.py",
       {"run_tests.py"}, {"pinned check"}, "", true},
      {"interpreter's first script only", "bash run.sh other.sh", {"other.sh"}, {"pinned check"}, "", false},
      {"the program itself", "cd app && ./check.sh", {"check.sh"}, {"pinned check"}, "", true},
      {"quoted program", "\"./check.sh\" --fast", {"check.sh"}, {"pinned check"}, "", true},
      {"no interpreter: arguments are not read", "pytest tests/conftest.py", {"conftest.py"},
       {"tests/test_a.py::t"}, "", false},
      {"modified file is a case's file", "pytest", {"conftest.py"}, {"tests/conftest.py::fixture"}, "", true},
      {"case file by base name", "make test", {"test_a.py"}, {"tests/test_a.py::t"}, "", true},
      {"comparison is case-sensitive", "./Check.sh", {"check.sh"}, {"pinned check"}, "", false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    HostCheckRunState state;
    state.modified = c.modified;
    std::vector<CheckCase> cases;
    for (const std::string& n : c.caseNames) cases.push_back(CheckCase{n, "", "", "", kCaseFailed});
    EXPECT_EQ(checkTaintedByRun(c.command, cases, state, c.gitStatus), c.want);
  }
}

// ---- the verdict line and the continuation text ----

HostCheckResult failedResult(std::vector<CheckCase> cases, std::string output) {
  HostCheckResult r;
  r.verdict = HostCheckVerdict::Failed;
  r.exitCode = 1;
  r.junitParsed = true;
  r.cases = std::move(cases);
  r.output = std::move(output);
  return r;
}

TEST(HostCheckContinuationText, WholeText) {
  HostCheckConfig config;
  config.command = "pytest -q";
  config.maxContinuations = 2;
  HostCheckRunState state;
  state.continuations = 1;
  state.repeat = 1;
  const HostCheckResult r = failedResult(
      {{"test_ok", "", "", "", kCasePassed}, {"test_bad", "c", "  assert\n\t 2 == 3  ", "x", kCaseFailed},
       {"test_detail", "", "", "assert y", kCaseFailed}, {"test_silent", "", "", "", kCaseFailed}},
      "1 failed, 1 passed");
  EXPECT_EQ(hostCheckContinuationText(config, r, state),
            "[host check]\nYou ended your turn, so the host ran the pinned check command itself: `pytest -q`\n"
            "Result: FAILED (exit code 1).\n"
            "Failing:\n"
            "- test_bad: assert 2 == 3\n"
            "- test_detail: assert y\n"
            "- test_silent\n"
            "Output tail:\n1 failed, 1 passed\n"
            "This failure set has come back 1 time(s) in a row; reading for this attempt: verify it against the "
            "workspace and fix the discrepancy.\n"
            "Find the cause in your changes, fix it, and run the check yourself before you finish. Do not edit the "
            "check command or the files it runs: a verdict from a check you changed no longer counts.\n"
            "Host-check continuations left after this one: 1.");
}

TEST(HostCheckContinuationText, ListsTenFailuresAndCutsLongTexts) {
  std::vector<CheckCase> cases;
  for (int i = 0; i < 12; ++i) cases.push_back({"t" + std::to_string(i), "", "", "", kCaseFailed});
  cases[0].message = std::string(300, 'm');
  cases.push_back({"pinned check", "", "never listed", "", kCaseFailed});
  std::string output = std::string(399, 'a') + "\xC3\xA9" + std::string(1599, 'b');  // 2,000 bytes
  HostCheckConfig config;
  config.command = "c";
  HostCheckRunState state;
  state.continuations = 3;  // more than the budget: none left
  state.repeat = 2;
  const std::string text = hostCheckContinuationText(config, failedResult(cases, output), state);
  EXPECT_THAT(text, HasSubstr("- t0: " + std::string(240, 'm') + " \xE2\x80\xA6\n- t1\n"));
  EXPECT_THAT(text, HasSubstr("- t9\n- \xE2\x80\xA6 and 2 more\nOutput tail:\n" + std::string(1599, 'b') + "\n"));
  EXPECT_THAT(text, testing::Not(HasSubstr("t10")));
  EXPECT_THAT(text, testing::Not(HasSubstr("never listed")));
  EXPECT_THAT(text, HasSubstr("verification is exhausted for this point"));
  EXPECT_THAT(text, EndsWith("Host-check continuations left after this one: 0."));
}

TEST(HostCheckContinuationText, ReadingsByRepeatCountAndNoListWithoutAReport) {
  struct Case {
    std::uint8_t repeat;
    std::string_view start;
  };
  for (const Case& c : {Case{0, "verify it against"}, Case{3, "single readings are exhausted"},
                        Case{4, "repetition has refuted"}, Case{5, "repetition has refuted"},
                        Case{6, "interpretation is over"}, Case{255, "interpretation is over"}}) {
    SCOPED_TRACE(c.repeat);
    HostCheckRunState state;
    state.repeat = c.repeat;
    HostCheckResult r = failedResult({{"plain::case", "", "msg", "", kCaseFailed}}, "");
    r.junitParsed = false;
    const std::string text = hostCheckContinuationText(HostCheckConfig{}, r, state);
    EXPECT_THAT(text, HasSubstr("reading for this attempt: " + std::string(c.start)));
    EXPECT_THAT(text, testing::Not(HasSubstr("Failing:")));
    EXPECT_THAT(text, testing::Not(HasSubstr("Output tail:")));
  }
}

// Runs inside a child process whose logger writes info lines.
TEST(HostCheckLogChild, DISABLED_Scenario) {
  const char* scenario = support::testing_logs::loggerScenario();
  if (scenario == nullptr || std::string_view(scenario) != "verdict") return;
  HostCheckResult r = failedResult({}, "");
  r.exitCode = -2;
  r.passed = 1;
  r.total = 2;
  logHostCheckVerdict(r, run::FinishVerdict::ContinueRun, 0, 2);
}

TEST(HostCheckVerdictLine, Text) {
  HostCheckResult r;
  r.verdict = HostCheckVerdict::Unavailable;
  EXPECT_EQ(hostCheckVerdictLine(r, run::FinishVerdict::FinishUnavailable, 1, 3),
            "host check verdict=unavailable passed=0/0 exit=0 decision=finish_unavailable continuations=1/3");
  const auto run = support::testing_logs::runLoggerScenario("HostCheckLogChild.DISABLED_Scenario", "verdict",
                                                            {"QUARNIKS_LOG=info"});
  EXPECT_THAT(run.err, HasSubstr(support::testing_logs::linePrefix(support::LogLevel::Info, "agent") +
                                 "host check verdict=failed passed=1/2 exit=-2 decision=continue_run "
                                 "continuations=0/2\n"));
  EXPECT_EQ(hostCheckVerdictName(HostCheckVerdict::Tainted), "tainted");
}

}  // namespace
}  // namespace engine::context
