/*
 * Checks the rules for test files, test commands and verification evidence at two levels. Table
 * tests feed literal paths and command lines to the text functions, which need no files or
 * processes. VerificationScanTest instead runs Write and Bash batches with real pytest processes
 * and folds them into one tracker, so what a scan is expected to answer depends on the batches
 * scanned before it, in that order. The last test builds its calls by hand, because it needs only
 * the names of changed files and not the files.
 */
#include "engine/context/test_commands.h"

#include <string>
#include <string_view>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "engine/context/gate_batch_fixture_test.h"
#include "tests/support/matchers.h"

namespace engine::context {
namespace {

using gate_testing::bashInput;
using gate_testing::GateBatchTest;
using gate_testing::pathInput;
using gate_testing::writeInput;
using testing::ElementsAre;
using testing_support::ErrorIs;
using testing_support::IsOkAndHolds;

TEST(TestFileRecognition, NamesAndPaths) {
  struct Case {
    std::string_view path;
    bool testFileName;
    bool testPath;
  };
  // Rows come in near pairs around a boundary. "test_" has the five bytes the prefix rule asks
  // for, "test" has four. "src/attest.py" holds "test." but neither ".test." nor "_test.", so it
  // fails, and "specs/util.rb" fails because a directory must equal "spec" as a whole. Where the
  // two columns differ, the wider path rule accepts what the narrower name rule does not.
  const Case kCases[] = {
      {"app.test.js", true, true},
      {"app.spec.js", false, true},
      {"test.py", true, true},
      {"test_a.py", true, true},
      {"test_", true, true},
      {"test", false, false},
      {"src/test_cli.py", true, true},
      {"pkg/parser_test.go", true, true},
      {"src/tests/fixtures.py", true, true},
      // The name rule wants a "/" before "tests"; the path rule takes any component.
      {"tests/fixtures.py", false, true},
      {"src\\tests\\util.py", false, true},
      {"a/test/b.py", true, true},
      {"pkg/spec/util.rb", false, true},
      {"specs/util.rb", false, false},
      {"src\\app.spec.ts", false, true},
      {"web/__tests__/x.js", false, true},
      {"conftest.py", false, true},
      {"contest.py", false, false},
      {"lib/conftest.py", false, true},
      {"src/testing.py", false, false},
      {"src/attest.py", false, false},
      {"x_spec.rb", false, true},
      {"", false, false},
  };
  for (const Case& c : kCases) {
    // Names the row in the failure message, since every row shares the same two expectations.
    SCOPED_TRACE(c.path);
    EXPECT_EQ(isTestFileName(c.path), c.testFileName);
    EXPECT_EQ(isTestPath(c.path), c.testPath);
  }
  // Short names: "test." needs five bytes for the prefix rule, the infix rules any length.
  EXPECT_FALSE(isTestFileBaseName("test"));
  EXPECT_TRUE(isTestFileBaseName("test."));
  EXPECT_TRUE(isTestFileBaseName("a.spec.b"));
}

TEST(TestCommandClassification, Table) {
  struct Case {
    std::string_view command;
    bool testRun;
    bool needsOutputScan;
  };
  // The second column says whether the line is a test run, the third whether its exit code is too
  // weak as proof. After "| tail" or "; echo done" the shell reports the last command's status, so
  // such a line counts only when the runner's output can be read: pytest passes with
  // needsOutputScan set, while "cargo test | tail" is no test run at all. Two runners, or a runner
  // joined with anything but cd, are refused as well.
  const Case kCases[] = {
      {"pytest -q", true, false},
      {"  pytest -q  ", true, false},
      {"/usr/bin/pytest tests", true, false},
      {"py.test", true, false},
      {"pytest -q | tail -20", true, true},
      {"pytest -q 2>&1 | tail -n 5", true, true},
      {"pytest -q | /usr/bin/head", true, true},
      {"cargo test | tail", false, false},
      {"ctest | tail", false, false},
      {"cargo test", true, false},
      {"go test ./...", true, false},
      {"ctest --output-on-failure", true, false},
      {"python -m pytest tests", true, false},
      {"python3 -m pytest", true, false},
      {"python -m unittest", false, false},
      {"python3 test_a.py", false, false},
      {"kiln test", true, false},
      {"kiln build test-unit", true, false},
      {"kiln build", false, false},
      {"npm test", true, false},
      {"npm run test:unit", true, false},
      {"npm run lint", false, false},
      {"pnpm tests", true, false},
      {"yarn test:e2e", true, false},
      {"yarn tes", false, false},
      {"make test", true, false},
      {"make check", false, false},
      {"cd app && npm test", true, false},
      {"cd a && cd b && pytest", true, false},
      {"npm test && npm run lint", false, false},
      {"pytest && cargo test", false, false},
      {"pytest --version", false, false},
      {"pytest -V", false, false},
      {"cargo test --help", false, false},
      {"timeout 300 env CI=1 python -m pytest tests", true, false},
      {"timeout 30 nice -n 5 pytest -q", true, false},
      {"timeout 30", false, false},
      {"pytest -q; echo done", true, true},
      {"pytest -q; echo done; true", true, true},
      {"pytest -q ; ", false, false},
      {"echo start; pytest", false, false},
      {"cargo test; echo done", false, false},
      {"pytest; echo done > out.txt", false, false},
      {"pytest; rm -rf build", false, false},
      {"pytest 'a;b'", true, false},
      {"pytest \"unclosed", false, false},
      {"pytest \\; echo", true, false},
      {"pytest & echo", false, false},
      {"pytest &", false, false},
      {"pytest && && echo", false, false},
      {"pytest $(cat list)", false, false},
      {"pytest `cat list`", false, false},
      {"pytest\nrm -rf x", false, false},
      {"pytest || true", false, false},
      {"pytest |& tail", false, false},
      {"pytest | tail | cat", false, false},
      {"pytest | grep passed", false, false},
      {"cd app", false, false},
      {"", false, false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.command);
    const TestCommandClass got = classifyTestCommand(c.command);
    // The extra parentheses are required: the preprocessor does not treat braces as grouping, so
    // the comma inside the initializer would otherwise split the macro's arguments.
    EXPECT_EQ(got, (TestCommandClass{.testRun = c.testRun, .needsOutputScan = c.needsOutputScan}));
  }
}

TEST(TestCommandClassification, RunnerTable) {
  struct Case {
    std::string_view piece;
    bool recognised;
    bool scannable;
  };
  // These pieces reach the recogniser directly, without the splitting and wrapper stripping of
  // classifyTestCommand. "python pytest" fails because only "-m pytest" makes python a runner, and
  // "npm test -- --help" fails because a help flag rules the piece out even after "--". ctest is
  // recognised but not scannable, which is why the table above refuses it behind a pipe.
  const Case kCases[] = {
      {"pytest", true, true},          {"./venv/bin/pytest -x", true, true},
      {"C:\\py\\pytest", true, true},  {"ctest -j4", true, false},
      {"python -m pytest", true, true}, {"python -m pytest -h", false, false},
      {"python pytest", false, false}, {"npm test -- --help", false, false},
      {"go vet", false, false},        {"make tests", true, false},
      {"make", false, false},          {"pytest\t-q\r", true, true},
      {"", false, false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.piece);
    EXPECT_EQ(recognizeTestRunner(c.piece), (TestRunnerMatch{.recognised = c.recognised, .outputScannable = c.scannable}));
  }
}

TEST(TestCommandClassification, Steps) {
  EXPECT_EQ(splitHeadTailPipe("pytest -q | tail -5"), (HeadTailSplit{.command = "pytest -q", .piped = true}));
  // A quoted "|" is plain text, so the answer is the whole command with piped false. That differs
  // from nullopt in the next cases, which means the command has a shape that must not be taken as
  // a test run.
  EXPECT_EQ(splitHeadTailPipe("echo 'a|b'"), (HeadTailSplit{.command = "echo 'a|b'", .piped = false}));
  EXPECT_EQ(splitHeadTailPipe("pytest | head; rm x"), std::nullopt);
  EXPECT_EQ(splitHeadTailPipe("pytest || tail"), std::nullopt);
  EXPECT_EQ(splitHeadTailPipe("echo 'open"), std::nullopt);

  EXPECT_TRUE(hasOnlySafeShellOperators("cd a && pytest 2>&1"));
  EXPECT_TRUE(hasOnlySafeShellOperators("echo '$(x); `y`'"));
  // "2>&1" is let through only as a word of its own. With "x" touching it on either side, its "&"
  // is judged like any other single "&" and refused.
  EXPECT_FALSE(hasOnlySafeShellOperators("pytest x2>&1"));
  EXPECT_FALSE(hasOnlySafeShellOperators("pytest 2>&1x"));
  EXPECT_FALSE(hasOnlySafeShellOperators("pytest \"open"));
  // The first two "&" form a conjunction, and the third is left as a lone "&".
  EXPECT_FALSE(hasOnlySafeShellOperators("a &&& b"));

  EXPECT_THAT(splitOnConjunction("cd a && pytest 2>&1 &&\tmake test "),
              IsOkAndHolds(ElementsAre("cd a", "pytest 2>&1", "make test")));
  EXPECT_THAT(splitOnConjunction("echo '&&' && b"), IsOkAndHolds(ElementsAre("echo '&&'", "b")));
  // A blank command is an error too, not an empty list: it yields one piece, and that piece is
  // empty after trimming.
  for (std::string_view bad : {"a && && b", "a &&", "&& a", "", "  "}) {
    SCOPED_TRACE(bad);
    EXPECT_THAT(splitOnConjunction(bad), ErrorIs(Error::InvalidConjunction));
  }

  EXPECT_TRUE(hasScannableTestRunner("cd x && pytest"));
  EXPECT_FALSE(hasScannableTestRunner("cargo test"));
  // The ";" fails the operator check here although classifyTestCommand accepts "pytest -q; echo
  // done", so trailers have to be dealt with before this step.
  EXPECT_FALSE(hasScannableTestRunner("pytest; echo"));
}

TEST(TestCommandClassification, FailureMarkers) {
  EXPECT_TRUE(hasNoFailureMarkers("3 passed in 0.1s"));
  for (std::string_view text : {"1 failed, 3 passed", "2 errors", "1 error", "E ERROR x", "no tests ran in 0.01s"}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(hasNoFailureMarkers(text));
  }
  // The markers begin with a space: a word that merely holds them does not count.
  EXPECT_TRUE(hasNoFailureMarkers("test_failed_login passed"));
}

// Fills the tracker directly, without a scan, so only the names and their count are set. Nothing
// is checked: callers must pass at most 16 names of at most 128 bytes, or the writes run past the
// inline arrays.
VerificationTracker trackerWith(std::vector<std::string_view> names) {
  VerificationTracker tracker;
  for (std::string_view name : names) {
    ChangedFileName& slot = tracker.changedFiles[tracker.changedFileCount++];
    std::copy(name.begin(), name.end(), slot.bytes.begin());
    slot.length = static_cast<std::uint8_t>(name.size());
  }
  return tracker;
}

TEST(TargetedCommands, Table) {
  const VerificationTracker parser = trackerWith({"parser.py"});
  const VerificationTracker app = trackerWith({"app.js"});
  const VerificationTracker dotfile = trackerWith({".bashrc"});
  struct Case {
    // Held by reference, so the trackers must be declared before the table and outlive it.
    const VerificationTracker& tracker;
    std::string_view command;
    bool targeted;
    bool mentions;
  };
  // The last two columns are independent; a targeted run needs both. "python run_parser_check.py"
  // does not mention parser.py because "_" touches the stem "parser" on both sides. A whole name
  // needs no such boundary, so ".bashrc2" still mentions ".bashrc". In the heredoc row the ";" and
  // "|" do no harm, as the program is judged on the text before the heredoc, while the name is
  // searched for in the body too.
  const Case kCases[] = {
      {parser, "python parser.py --selfcheck", true, true},
      {parser, "python -c 'import parser'", true, true},
      {parser, "python -m unittest test_parser", true, false},
      {parser, "python run_parser_check.py", true, false},
      {parser, "cat parser.py", false, true},
      {parser, "/bin/grep x parser.py", false, true},
      {parser, "cd src && python parser.py", true, true},
      {parser, "cd src", false, false},
      {parser, "python parser.py | head", false, true},
      {parser, "python parser.py; echo", false, true},
      {parser, "python parser.py 2>&1", true, true},
      {parser, "python parser.py & sleep 1", false, true},
      {parser, "python <<EOF\nimport parser; print(1) | x\nEOF", true, true},
      {parser, "python 'open", false, false},
      {app, "node app.js", true, true},
      {app, "node server.js &", false, false},
      // A stem of three bytes is never searched for: only the whole name counts.
      {app, "node app", true, false},
      {dotfile, "source .bashrc", true, true},
      {dotfile, "bash -c 'x .bashrc2'", true, true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.command);
    EXPECT_EQ(isTargetedCommand(c.command), c.targeted);
    EXPECT_EQ(mentionsChangedFileName(c.tracker, c.command), c.mentions);
  }
}

// Real batches through the batch runner: Write and Bash with a real pytest.
class VerificationScanTest : public GateBatchTest {
 protected:
  bool scan(const std::vector<tools::QueuedToolCall>& batch) { return scanVerificationBatch(tracker_, batch); }

  // Writes the file straight to the work directory and not through a batch, so the tracker never
  // sees it as a change.
  void writePassingTest() {
    work_.write("test_ok.py", "def test_ok():\n    assert 1 == 1\n");
  }

  // Carries the evidence from one scan to the next within a test. GoogleTest builds a new fixture
  // object for each test, so every test starts with a zeroed tracker.
  VerificationTracker tracker_;
};

TEST_F(VerificationScanTest, FirstPassAfterAWriteAnswersOnceAndALaterWriteReopens) {
  writePassingTest();
  // A pass before any change is not the first pass after a change.
  EXPECT_FALSE(scan(runBash("pytest -q")));
  EXPECT_EQ(tracker_.passingTestRuns, 1u);

  EXPECT_FALSE(scan(runBatch({{"Write", writeInput(work_.file("calc.py"), "X = 1\n")}})));
  EXPECT_TRUE(tracker_.mutated);
  EXPECT_TRUE(tracker_.pending);
  ASSERT_EQ(tracker_.changedFileCount, 1u);
  EXPECT_EQ(tracker_.changedFileName(0), "calc.py");

  EXPECT_TRUE(scan(runBash("pytest -q")));
  EXPECT_FALSE(tracker_.pending);
  EXPECT_EQ(tracker_.closureTier, 1);
  EXPECT_EQ(tracker_.passingTestRuns, 2u);
  // The pass before the first change verified nothing, so the write that followed it was not a
  // reopening.
  EXPECT_EQ(tracker_.reopenings, 0u);

  // Once per run: a second pass is a redundant verification.
  EXPECT_FALSE(scan(runBash("pytest -q")));
  // Three passes have run by now, but the first one, before any change, is not counted as
  // redundant.
  EXPECT_EQ(tracker_.redundantVerifications, 1u);

  EXPECT_FALSE(scan(runBatch({{"Write", writeInput(work_.file("more.py"), "Y = 2\n")}})));
  EXPECT_EQ(tracker_.reopenings, 1u);
  EXPECT_TRUE(tracker_.freshnessNudgeDue);
  EXPECT_TRUE(tracker_.pending);
  // The new change takes back the earlier closure, so the tier drops from 1 to 0 until something
  // verifies again.
  EXPECT_EQ(tracker_.closureTier, 0);
  EXPECT_FALSE(scan(runBash("pytest -q")));
  EXPECT_EQ(tracker_.changedFileCount, 2u);
}

TEST_F(VerificationScanTest, PipedRunsPassOnlyWhenTheOutputShowsAPass) {
  // One passing and one failing test put both " passed" and " failed" in the output, which shows
  // that finding " passed" is not enough.
  work_.write("test_mixed.py",
              "def test_ok():\n    assert True\n\ndef test_bad():\n    assert 1 == 2\n");
  (void)scan(runBatch({{"Write", writeInput(work_.file("calc.py"), "X = 1\n")}}));
  // Exit 0 through the tail, but the output says "1 failed, 1 passed".
  EXPECT_FALSE(scan(runBash("pytest -q | tail -3")));
  EXPECT_EQ(tracker_.passingTestRuns, 0u);
  EXPECT_TRUE(tracker_.pending);
  // Unpiped, the exit code decides: a failed verification.
  EXPECT_FALSE(scan(runBash("pytest -q test_mixed.py")));
  EXPECT_TRUE(tracker_.knownFailing);
  EXPECT_TRUE(tracker_.lastVerificationFailed);

  writePassingTest();
  // Naming test_ok.py keeps the failing test_mixed.py, still on disk, out of this run. It is the
  // first pass since the write, so the scan answers true and clears the failure state.
  EXPECT_TRUE(scan(runBash("pytest -q test_ok.py | tail -3")));
  EXPECT_FALSE(tracker_.knownFailing);
  EXPECT_FALSE(tracker_.lastVerificationFailed);
}

TEST_F(VerificationScanTest, ATargetedRunClosesWithTheHigherTier) {
  writePassingTest();
  (void)scan(runBatch({{"Write", writeInput(work_.file("parser.py"), "import sys\nsys.exit(0)\n")}}));
  // A targeted run closes the change but is not a passing test run, so the answer is false and the
  // once-per-run true stays available for the pytest batch below.
  EXPECT_FALSE(scan(runBatch({{"Bash", bashInput("python3 parser.py --selfcheck")}})));
  EXPECT_EQ(tracker_.targetedRuns, 1u);
  EXPECT_EQ(tracker_.closureTier, 2);

  (void)scan(runBatch({{"Write", writeInput(work_.file("parser.py"), "import sys\nsys.exit(0)\n")}}));
  // A pass and a targeted run in one batch: tier 2.
  EXPECT_TRUE(scan(runBatch({{"Bash", bashInput("pytest -q")}, {"Bash", bashInput("python3 parser.py")}})));
  EXPECT_EQ(tracker_.closureTier, 2);
  EXPECT_EQ(tracker_.targetedRuns, 2u);
}

TEST_F(VerificationScanTest, AFailingTargetedRunIsAFailedVerification) {
  (void)scan(runBatch({{"Write", writeInput(work_.file("parser.py"), "raise SystemExit(3)\n")}}));
  EXPECT_FALSE(scan(runBash("python3 parser.py")));
  // Exit code 3 makes this a failed verification, not a targeted run, so the change stays pending.
  EXPECT_EQ(tracker_.targetedRuns, 0u);
  EXPECT_TRUE(tracker_.knownFailing);
  EXPECT_TRUE(tracker_.pending);
}

// The Bash tool reports a runner stopped by a signal as minus the signal number: that run
// failed, it did not pass.
TEST_F(VerificationScanTest, ARunnerKilledByASignalDidNotPass) {
  work_.write("test_boom.py", "import os, signal\n\ndef test_boom():\n    os.kill(os.getpid(), signal.SIGKILL)\n");
  (void)scan(runBatch({{"Write", writeInput(work_.file("calc.py"), "X = 1\n")}}));
  const auto batch = runBash("pytest -q");
  // Stops the test here unless the kill really was reported as -9 (SIGKILL is 9); the checks below
  // would otherwise prove nothing about signals.
  ASSERT_THAT(batch[0].outputText, testing::HasSubstr("\"exit_code\":-9"));
  EXPECT_FALSE(scan(batch));
  EXPECT_EQ(tracker_.passingTestRuns, 0u);
  EXPECT_TRUE(tracker_.knownFailing);
}

TEST_F(VerificationScanTest, CallsThatDidNotRunOrChangedNothingCountForNothing) {
  writePassingTest();
  (void)scan(runBatch({{"Write", writeInput(work_.file("calc.py"), "X = 1\n")}}));
  // A refused Write (the loop resolved it) and a failing one change nothing.
  std::vector<tools::QueuedToolCall> refused = runBatch({{"Read", pathInput(work_.file("calc.py"))}});
  refused[0].status = tools::QueuedCallStatus::Resolved;
  EXPECT_FALSE(scan(refused));
  auto passing = runBash("pytest -q");
  // Suspended: waiting on the host, skipped by every check.
  passing[0].pending = true;
  EXPECT_FALSE(scan(passing));
  EXPECT_TRUE(tracker_.pending);
  passing[0].pending = false;
  // The same batch counts once its flag is cleared, so the skipped scan had not used up the first
  // pass.
  EXPECT_TRUE(scan(passing));
  // A Read changes nothing: still verified, no reopening.
  EXPECT_FALSE(scan(runBatch({{"Read", pathInput(work_.file("calc.py"))}})));
  EXPECT_EQ(tracker_.reopenings, 0u);
  EXPECT_FALSE(tracker_.pending);
}

TEST(VerificationTrackerNames, KeepsSixteenNamesOfAtMost128Bytes) {
  VerificationTracker tracker;
  std::vector<tools::QueuedToolCall> batch;
  // Builds a call that looks like a finished Write without running the tool; the entry in
  // fileChanges is the evidence the scan reads.
  auto changed = [](std::string path) {
    tools::QueuedToolCall call;
    call.toolName = "Write";
    call.input = pathInput(path);
    tools::FileChange change;
    change.locator.text = path;
    call.fileChanges.push_back(change);
    return call;
  };
  // One byte over the limit: the name is dropped, not cut to 128 bytes, so index 0 goes to the
  // next call. There the limit applies to the base name alone, and "/w/" does not count.
  batch.push_back(changed(std::string(129, 'a')));
  batch.push_back(changed("/w/" + std::string(128, 'b')));
  batch.push_back(changed("dir\\c.py"));
  // Gives the same base name as "dir\c.py" above, so it is a duplicate and takes no slot.
  batch.push_back(changed("/w/c.py"));
  for (int i = 0; i < 20; ++i) batch.push_back(changed("/w/f" + std::to_string(i) + ".py"));
  (void)scanVerificationBatch(tracker, batch);
  ASSERT_EQ(tracker.changedFileCount, 16u);
  EXPECT_EQ(tracker.changedFileName(0), std::string(128, 'b'));
  EXPECT_EQ(tracker.changedFileName(1), "c.py");
  EXPECT_EQ(tracker.changedFileName(2), "f0.py");
  // Two slots are taken before the f names, so index 15 holds number 15 - 2 = 13, and f14 to f19
  // find no room.
  EXPECT_EQ(tracker.changedFileName(15), "f13.py");
}

}  // namespace
}  // namespace engine::context
