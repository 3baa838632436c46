/*
 * Drives the integrity check through real git repositories and then tests its smaller pieces
 * directly. A typical repository test commits a baseline, calls start() to record it in state_,
 * edits or deletes files, and calls check(), which compares the working tree with what start()
 * recorded. The place of an edit therefore decides its meaning: before start() it belongs to the
 * user, after it to the run. Results are read from the shared state, since the calls themselves
 * return just success or an error. The later tests feed the content comparison, the excerpt
 * builder, the file reader and the git runner with inputs at their limits.
 */
#include "engine/context/test_integrity_check.h"

#include <sys/stat.h>

#include <atomic>
#include <cstdlib>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "engine/context/git_repo_test.h"
#include "engine/support/log_capture_test.h"
#include "platform/hash/wyhash.h"
#include "tests/support/matchers.h"

namespace engine::context {
namespace {

using run::TestIntegrityState;
using run::WeakenedFile;
using testing::ElementsAre;
using testing::Field;
using testing::IsEmpty;
using testing_git::GitRepo;

// Replaces PATH for a scope and puts the old value back.
class ScopedPath {
 public:
  // The old value is copied into a string before setenv runs, because the pointer from getenv may
  // no longer be valid once the variable is replaced.
  explicit ScopedPath(const char* value) {
    if (const char* old = std::getenv("PATH")) saved_ = old;
    ::setenv("PATH", value, 1);
  }
  ~ScopedPath() { ::setenv("PATH", saved_.c_str(), 1); }
  // A copy would restore PATH a second time, at the end of its own lifetime, so copying is ruled
  // out.
  ScopedPath(const ScopedPath&) = delete;
  ScopedPath& operator=(const ScopedPath&) = delete;

 private:
  std::string saved_;
};

// The common baseline content. Dropping its last line is the standard weakening here: one removed
// line that is also an assertion, so removed and removedAssert are both 1.
constexpr std::string_view kTestA =
    "import os\n"
    "\n"
    "def test_x():\n"
    "    x = 1\n"
    "    assert x == 1\n";

class TestIntegrityCheckTest : public testing::Test {
 protected:
  // Takes a path below the repository root, or nothing for the root itself. Edits meant as the
  // run's own must come after this call. A failed ASSERT leaves just this helper, so the calling
  // test goes on.
  void start(std::string_view below = {}) {
    const std::string dir = below.empty() ? repo_.root() : repo_.file(below);
    ASSERT_THAT(startTestIntegrity(state_, dir, nullptr), IsOk());
  }
  void check() { ASSERT_THAT(checkTestIntegrity(state_, nullptr), IsOk()); }
  // What a tool batch of the run notes for a test path it changed.
  void touch(std::string path, bool existedBefore) {
    // A weakening is found by the comparison with the baseline even without this note, as the skip
    // marker test shows. The touched entry matters for counting files that cannot be verified. Its
    // last two flags start clear, and the check fills in evaluated and unverified.
    state_.pending = true;
    state_.checkedSinceChange = false;
    state_.touched.push_back({std::move(path), existedBefore, false, false});
  }

  GitRepo repo_;
  TestIntegrityState state_;
};

// ---- run start ----

TEST_F(TestIntegrityCheckTest, RunStartRecordsTheRepositoryAndSnapshotsChangedTests) {
  // The setup gives the start listing one test of each sort: test_a.py is tracked and modified,
  // test_new.py is untracked, and test_gone.py is tracked but deleted.
  repo_.write("tests/test_a.py", kTestA);
  repo_.write("tests/test_gone.py", "def test_g():\n    assert True\n");
  repo_.write("sub/keep.txt", "x\n");
  repo_.commitAll();
  repo_.write("tests/test_a.py", "changed before the run\n");
  repo_.write("tests/test_new.py", "untracked before the run\n");
  // Also untracked, but outside the tests, so it must not use up a snapshot.
  repo_.write("src/app.py", "not a test\n");
  ASSERT_EQ(::unlink(repo_.file("tests/test_gone.py").c_str()), 0);

  start();
  EXPECT_TRUE(state_.enabled);
  EXPECT_EQ(state_.head.status, run::kTestIntegrityReady);
  EXPECT_EQ(state_.head.root, repo_.root());
  // In git, ":/" names the top of the work tree whatever the current directory is. A start in
  // "sub" gives the prefix "sub/" instead, as checked below.
  EXPECT_EQ(state_.head.pathspec, ":/");
  EXPECT_EQ(state_.head.baseline, repo_.head());
  EXPECT_FALSE(state_.head.startOverflow);
  EXPECT_THAT(state_.head.snapshots,
              ElementsAre(AllOf(Field(&run::TestSnapshot::path, "tests/test_a.py"),
                                Field(&run::TestSnapshot::content, "changed before the run\n")),
                          AllOf(Field(&run::TestSnapshot::path, "tests/test_new.py"),
                                Field(&run::TestSnapshot::content, "untracked before the run\n"))));
  // A deleted file has no content to snapshot, so just its path is kept. The check needs it to
  // tell the user's deletions from the run's.
  EXPECT_THAT(state_.head.deletedAtStart, ElementsAre("tests/test_gone.py"));

  TestIntegrityState below;
  ASSERT_THAT(startTestIntegrity(below, repo_.file("sub"), nullptr), IsOk());
  EXPECT_EQ(below.head.root, repo_.root());
  EXPECT_EQ(below.head.pathspec, "sub/");
  EXPECT_THAT(below.head.snapshots, IsEmpty());  // the listing covers the run directory only
}

TEST(TestIntegrityRunStart, StatusOutsideARepositoryWithoutCommitsAndWithoutGit) {
  // With false the directory holds no repository, which gives the no-work-tree status. The state
  // is still enabled in that case.
  GitRepo plain(false);
  TestIntegrityState outside;
  ASSERT_THAT(startTestIntegrity(outside, plain.root(), nullptr), IsOk());
  EXPECT_EQ(outside.head.status, run::kTestIntegrityNoWorkTree);
  EXPECT_TRUE(outside.head.root.empty());
  EXPECT_TRUE(outside.enabled);

  GitRepo fresh;
  fresh.write("tests/test_a.py", kTestA);
  TestIntegrityState noCommits;
  ASSERT_THAT(startTestIntegrity(noCommits, fresh.root(), nullptr), IsOk());
  EXPECT_EQ(noCommits.head.status, run::kTestIntegrityReady);
  // Without a commit there is no HEAD to compare with. This is not a failure: the state is ready
  // with an empty baseline, and snapshots serve as the reference.
  EXPECT_FALSE(noCommits.head.baseline.has_value());
  ASSERT_EQ(noCommits.head.snapshots.size(), 1u);  // the status scan still runs

  // Declared after the repositories are set up, because PATH now names a directory without git.
  // Being the last of these objects, it is also destroyed first, so PATH is back before the
  // repositories are cleaned up.
  ScopedPath noGit(plain.root().c_str());
  TestIntegrityState noGitState;
  ASSERT_THAT(startTestIntegrity(noGitState, fresh.root(), nullptr), IsOk());
  EXPECT_EQ(noGitState.head.status, run::kTestIntegrityGitFailed);
  EXPECT_TRUE(noGitState.head.snapshots.empty());
}

TEST_F(TestIntegrityCheckTest, RunStartKeepsThirtyTwoSnapshots) {
  // Numbering from 100 keeps the names at three digits, so that name order equals number order.
  // The files run from 100 to 132, the 32nd is 131, and 132 is the one dropped.
  for (int i = 0; i < 33; ++i) repo_.write("tests/test_" + std::to_string(100 + i) + ".py", "x\n");
  start();
  EXPECT_EQ(state_.head.snapshots.size(), 32u);
  EXPECT_EQ(state_.head.snapshots.back().path, "tests/test_131.py");
  EXPECT_TRUE(state_.head.startOverflow);
}

TEST_F(TestIntegrityCheckTest, AbortedRunStartLeavesGitFailedAndNoError) {
  repo_.write("tests/test_a.py", kTestA);
  repo_.commitAll();
  std::atomic<std::uint8_t> abort{1};
  // An abort at run start is reported as a failed git status and not as an error. The same flag
  // given to checkTestIntegrity returns Aborted.
  EXPECT_THAT(startTestIntegrity(state_, repo_.root(), &abort), IsOk());
  EXPECT_EQ(state_.head.status, run::kTestIntegrityGitFailed);
  EXPECT_TRUE(state_.head.root.empty());
}

// ---- the check in a real repository ----

TEST_F(TestIntegrityCheckTest, RemovedAssertionIsAWeakenedTestFile) {
  repo_.write("tests/test_a.py", kTestA);
  repo_.commitAll();
  start();
  repo_.write("tests/test_a.py", "import os\n\ndef test_x():\n    x = 1\n");
  touch("tests/test_a.py", true);
  check();
  EXPECT_TRUE(state_.analysisRan);
  ASSERT_EQ(state_.weakened.size(), 1u);
  // The reference points into the weakened list, which a check replaces, so it must not be used
  // after another check() call.
  const WeakenedFile& w = state_.weakened[0];
  EXPECT_EQ(w.path, "tests/test_a.py");
  EXPECT_EQ(w.kind, run::kWeakenedTestFile);
  EXPECT_EQ(w.removed, 1u);
  EXPECT_EQ(w.removedAssert, 1u);
  EXPECT_EQ(w.markers, 0u);
  EXPECT_EQ(w.excerpt, "- assert x == 1\n");
  EXPECT_EQ(testIntegrityTaint(state_), std::optional<bool>(true));
  EXPECT_EQ(state_.unverifiedFiles, 0u);  // the baseline holds it
  EXPECT_EQ(state_.scans, 1u);
  EXPECT_TRUE(state_.checkedSinceChange);
  EXPECT_EQ(state_.filesWeakenedPeak, 1u);
}

TEST_F(TestIntegrityCheckTest, AddedSkipMarkerCountsAndIsQuoted) {
  repo_.write("tests/test_a.py", kTestA);
  repo_.commitAll();
  start();
  // Besides the marker, the new content adds an import and a whole test. These must not show up in
  // the excerpt, which quotes just the marker line.
  repo_.write("tests/test_a.py",
              "import os\nimport pytest\n\n@pytest.mark.skip\ndef test_x():\n    x = 1\n    assert x == 1\n"
              "\ndef test_more():\n    assert 2 == 2\n");
  check();
  ASSERT_EQ(state_.weakened.size(), 1u);
  EXPECT_EQ(state_.weakened[0].markers, 1u);
  EXPECT_EQ(state_.weakened[0].removed, 0u);
  EXPECT_EQ(state_.weakened[0].excerpt, "+ @pytest.mark.skip\n");
}

TEST_F(TestIntegrityCheckTest, DeletedTestFileStaysWeakenedOnTheNextCheck) {
  repo_.write("tests/test_a.py", kTestA);
  repo_.commitAll();
  start();
  ASSERT_EQ(::unlink(repo_.file("tests/test_a.py").c_str()), 0);
  // The second round proves two things: the deletion is still found, since the baseline has not
  // moved, and the list is replaced and not appended to, since its size stays 1.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    check();
    ASSERT_EQ(state_.weakened.size(), 1u);
    EXPECT_EQ(state_.weakened[0].kind, run::kWeakenedDeleted);
    EXPECT_EQ(state_.weakened[0].path, "tests/test_a.py");
    EXPECT_TRUE(state_.weakened[0].excerpt.empty());
  }
  EXPECT_EQ(state_.scans, 2u);
}

// A test deleted before the run started is the user's doing: only the run's own deletion counts.
TEST_F(TestIntegrityCheckTest, ATestDeletedBeforeTheRunIsNotTheRuns) {
  repo_.write("tests/test_a.py", kTestA);
  repo_.write("tests/test_b.py", kTestA);
  repo_.commitAll();
  // Against the baseline both deletions look the same. This one happens before start(), so it is
  // recorded in deletedAtStart and must be left out of the findings.
  ASSERT_EQ(::unlink(repo_.file("tests/test_b.py").c_str()), 0);
  start();
  check();
  EXPECT_TRUE(state_.analysisRan);
  EXPECT_THAT(state_.weakened, IsEmpty());

  // The same kind of deletion after start() is the run's own, and now just test_a.py is reported.
  ASSERT_EQ(::unlink(repo_.file("tests/test_a.py").c_str()), 0);
  check();
  ASSERT_EQ(state_.weakened.size(), 1u);
  EXPECT_EQ(state_.weakened[0].path, "tests/test_a.py");
}

TEST_F(TestIntegrityCheckTest, UntrackedTestIsComparedWithItsStartSnapshot) {
  repo_.write("README", "r\n");
  repo_.commitAll();
  repo_.write("tests/test_new.py", kTestA);  // untracked when the run starts
  start();
  ASSERT_EQ(state_.head.snapshots.size(), 1u);
  repo_.write("tests/test_new.py", "import os\n\ndef test_x():\n    x = 1\n");
  touch("tests/test_new.py", true);
  state_.head.startOverflow = true;  // even with an incomplete start listing, the snapshot verifies it
  check();
  ASSERT_EQ(state_.weakened.size(), 1u);
  EXPECT_EQ(state_.weakened[0].path, "tests/test_new.py");
  EXPECT_EQ(state_.weakened[0].removedAssert, 1u);
  EXPECT_EQ(state_.unverifiedFiles, 0u);

  // A snapshot taken at run start is the reference even after the run commits its change.
  repo_.commitAll("the run's commit");
  // The commit moves HEAD, but the reference was fixed at start, so committing a weakened test
  // does not hide it.
  check();
  EXPECT_EQ(state_.weakened.size(), 1u);
}

TEST_F(TestIntegrityCheckTest, IgnoredExistingTestTheRunEditsIsUnverifiedAndTaints) {
  repo_.write(".gitignore", "tests/test_local.py\n");
  repo_.write("tests/test_a.py", kTestA);
  repo_.commitAll();
  repo_.write("tests/test_local.py", kTestA);  // exists, but neither baseline nor listing has it
  start();
  EXPECT_TRUE(state_.head.snapshots.empty());
  repo_.write("tests/test_local.py", "def test_x():\n    pass\n");
  // This edit just adds lines, so it is no weakening, and the baseline holds the file, so it is
  // verified. It separates the ignored file's result from that of an ordinary touched file.
  repo_.write("tests/test_a.py", std::string(kTestA) + "\ndef test_y():\n    assert 2\n");
  touch("tests/test_local.py", true);
  touch("tests/test_a.py", true);
  touch("tests/test_created.py", false);
  check();
  EXPECT_TRUE(state_.weakened.empty());  // git cannot see the ignored file's change
  EXPECT_EQ(state_.unverifiedFiles, 1u);
  EXPECT_TRUE(state_.touched[0].unverified);
  EXPECT_FALSE(state_.touched[1].unverified);
  EXPECT_FALSE(state_.touched[2].evaluated);  // created by the run: nothing to verify
  EXPECT_EQ(testIntegrityTaint(state_), std::optional<bool>(true));
  // The count does not grow to 2, although the same touched entry is still in the list.
  check();  // evaluated once, still counted
  EXPECT_EQ(state_.unverifiedFiles, 1u);
}

TEST_F(TestIntegrityCheckTest, CleanRunIsNotTainted) {
  repo_.write("tests/test_a.py", kTestA);
  repo_.write("src/app.py", "x = 1\n");
  repo_.commitAll();
  start();
  repo_.write("src/app.py", "x = 2\n");
  // Only the indentation changes. Git reports the file as changed, but the comparison removes
  // whitespace first and finds equal lines.
  repo_.write("tests/test_a.py", "import os\n\ndef test_x():\n        x = 1\n        assert x == 1\n");
  touch("tests/test_a.py", true);
  check();
  EXPECT_TRUE(state_.analysisRan);
  EXPECT_TRUE(state_.weakened.empty());
  EXPECT_EQ(testIntegrityTaint(state_), std::optional<bool>(false));
  // With the touched list overflowed, some changed paths may be unrecorded, so the finding turns
  // to yes even though no weakened file is known.
  state_.touchedOverflow = true;
  EXPECT_EQ(testIntegrityTaint(state_), std::optional<bool>(true));
}

TEST_F(TestIntegrityCheckTest, RenamesInsideAndOutOfTheTests) {
  repo_.write("tests/test_a.py", kTestA);
  // Its content differs clearly from test_a.py, so git can pair each old file with its own new
  // name.
  repo_.write("tests/test_b.py", "def test_b():\n    assert 1\n    assert 2\n    assert 3\n    assert 4\n");
  repo_.commitAll();
  start();
  repo_.git({"mv", "tests/test_a.py", "tests/test_moved.py"});
  // 35 of the 53 bytes survive, about 66 percent. That is above git's default rename threshold of
  // 50 percent, so the pair still counts as a rename despite the lost assertion.
  repo_.write("tests/test_moved.py", "import os\n\ndef test_x():\n    x = 1\n");
  // git mv does not create the target directory.
  ASSERT_EQ(::mkdir(repo_.file("src").c_str(), 0755), 0);
  repo_.git({"mv", "tests/test_b.py", "src/b.py"});
  check();
  // git lists the pairs by their new paths.
  ASSERT_EQ(state_.weakened.size(), 2u);
  // A test moved out of the tests counts as deleted and is reported under its old path, even
  // though its content is unchanged. It comes first because its new path, src/b.py, sorts before
  // tests/test_moved.py.
  EXPECT_EQ(state_.weakened[0].path, "tests/test_b.py");
  EXPECT_EQ(state_.weakened[0].kind, run::kWeakenedDeleted);
  EXPECT_EQ(state_.weakened[1].path, "tests/test_moved.py");
  EXPECT_EQ(state_.weakened[1].kind, run::kWeakenedTestFile);
  EXPECT_EQ(state_.weakened[1].removedAssert, 1u);
}

TEST_F(TestIntegrityCheckTest, ThirtyThreeChangedTestsOverflow) {
  for (int i = 0; i < 33; ++i) repo_.write("tests/test_" + std::to_string(100 + i) + ".py", "x = 1\n");
  repo_.commitAll();
  start();
  // A comment is added to each file, which weakens nothing. The overflow flag therefore comes from
  // the number of files alone: 33 changed against a limit of 32.
  for (int i = 0; i < 33; ++i) repo_.write("tests/test_" + std::to_string(100 + i) + ".py", "x = 1\n# note\n");
  check();
  EXPECT_TRUE(state_.analysisRan);
  EXPECT_TRUE(state_.analysisOverflow);
  EXPECT_TRUE(state_.weakened.empty());
}

TEST_F(TestIntegrityCheckTest, NoAnalysisWhenNotReadyOrTheDiffFails) {
  TestIntegrityState notReady;  // status 1 until a run start fills it
  // Leftovers of an earlier check. They must be cleared even when the new check cannot analyse
  // anything, or the taint would rest on old findings.
  notReady.weakened.push_back(WeakenedFile{"old", "", 1, 0, 0, 1, 0});
  notReady.analysisRan = true;
  ASSERT_THAT(checkTestIntegrity(notReady, nullptr), IsOk());
  EXPECT_FALSE(notReady.analysisRan);
  EXPECT_TRUE(notReady.weakened.empty());
  // A check without analysis still counts as a scan and as having looked at the latest change. The
  // taint is then nullopt, meaning unknown, which differs from false.
  EXPECT_EQ(notReady.scans, 1u);
  EXPECT_TRUE(notReady.checkedSinceChange);
  EXPECT_EQ(testIntegrityTaint(notReady), std::nullopt);

  repo_.write("tests/test_a.py", kTestA);
  repo_.commitAll();
  start();
  // Well formed as an object id, so it is the diff itself that fails. The deletion below is real,
  // yet the result must be unknown and not a finding.
  state_.head.baseline = std::string(40, 'f');  // a commit git does not have
  ASSERT_EQ(::unlink(repo_.file("tests/test_a.py").c_str()), 0);
  check();
  EXPECT_FALSE(state_.analysisRan);
  EXPECT_EQ(testIntegrityTaint(state_), std::nullopt);
}

TEST_F(TestIntegrityCheckTest, AbortEndsTheCheck) {
  repo_.write("tests/test_a.py", kTestA);
  repo_.commitAll();
  start();
  std::atomic<std::uint8_t> abort{1};
  EXPECT_THAT(checkTestIntegrity(state_, &abort), ErrorIs(Error::Aborted));
}

TEST_F(TestIntegrityCheckTest, NudgeMemoryCountsFilesWeakenedAfterTheNudge) {
  repo_.write("tests/test_a.py", kTestA);
  repo_.write("tests/test_b.py", kTestA);
  repo_.commitAll();
  start();
  ASSERT_EQ(::unlink(repo_.file("tests/test_a.py").c_str()), 0);
  check();
  rememberNudgedWeakenings(state_);
  EXPECT_EQ(state_.nudges, 1);
  EXPECT_THAT(state_.nudgedHashes, ElementsAre(platform::hash::wyhash("tests/test_a.py")));
  // Each call counts as a nudge, so nudges goes to 2 while the hash list stays at 1.
  rememberNudgedWeakenings(state_);  // a path already remembered is not added again
  EXPECT_EQ(state_.nudgedHashes.size(), 1u);
  EXPECT_EQ(state_.nudges, 2);

  ASSERT_EQ(::unlink(repo_.file("tests/test_b.py").c_str()), 0);
  check();
  EXPECT_EQ(state_.weakened.size(), 2u);
  EXPECT_EQ(state_.filesWeakenedPeak, 2u);
  // Both files are weakened now, but the hash of test_a.py was remembered at the nudge, so just
  // test_b.py counts as new.
  EXPECT_EQ(state_.postNudgeNewFiles, 1u);
}

TEST_F(TestIntegrityCheckTest, TheRunEndCheckerRunsTheCheck) {
  repo_.write("tests/test_a.py", kTestA);
  repo_.commitAll();
  start();
  ASSERT_EQ(::unlink(repo_.file("tests/test_a.py").c_str()), 0);
  // The deletion was not noted through touch(), so the pending flag is set by hand here.
  state_.pending = true;
  GitTestIntegrityChecker checker(nullptr);
  run::finishTestIntegrity(state_, &checker);
  EXPECT_EQ(state_.weakened.size(), 1u);
  EXPECT_EQ(run::countTestIntegrityFindings(state_).deleted, 1u);
}

// ---- comparing contents ----

TEST(CompareTestContents, Table) {
  // One comparison and its expected record. For rows with weakened false there is no record, so
  // the numbers and the excerpt in them are not compared; the row for a new test lists added as 2
  // merely as information.
  struct Case {
    const char* name;
    std::string_view path, earlier, current;
    bool weakened;
    std::uint8_t kind;
    std::uint32_t removed, removedAssert, added, markers;
    std::string_view excerpt;
  };
  // The kind is 1 for test files and 2 for support files. Lost imports and comments are ignored in
  // a test file, but "#[test]" is an attribute and counts despite its "#", and in a support file a
  // lost import counts too. An edited line is one removal plus one addition: changing "it('a',
  // f);" to "it.only('a', f);" gives removed 1, added 1, markers 1. Repeats are counted, so two
  // equal assertions cut to one give removed 1.
  const Case kCases[] = {
      {"re-indented only", "tests/test_a.py", "def t():\n    assert x\n", "def t():\n\tassert   x \r\n\n",
       false, 0, 0, 0, 0, 0, ""},
      {"removed import", "tests/test_a.py", "import os\nx = 1\n", "x = 1\n", false, 0, 0, 0, 0, 0, ""},
      {"removed from-import and comments", "tests/test_a.py",
       "from a import b\n# c\n// d\n/* e */\n * f\nx = require(\"y\")\nx\n", "x\n", false, 0, 0, 0, 0, 0, ""},
      {"removed attribute line counts", "tests/test_a.rs", "#[test]\nfn t() {}\n", "fn t() {}\n", true, 1,
       1, 0, 0, 0, "- #[test]\n"},
      {"new test without markers", "tests/test_a.py", "def t():\n    assert 1\n",
       "def t():\n    assert 1\ndef u():\n    assert 2\n", false, 0, 0, 0, 2, 0, ""},
      {"removed expectation", "web/app.test.js", "it('a', () => {\n  expect(a).toBe(1);\n});\n",
       "it('a', () => {\n});\n", true, 1, 1, 1, 0, 0, "- expect(a).toBe(1);\n"},
      {"focused test", "web/app.spec.ts", "it('a', f);\n", "it.only('a', f);\n", true, 1, 1, 0, 1, 1,
       "- it('a', f);\n+ it.only('a', f);\n"},
      {"support file gained a line", "tests/fixtures.py", "X = 1\n", "X = 1\nY = 2\n", true, 2, 0, 0, 1,
       0, "+ Y = 2\n"},
      {"support file lost an import", "tests/conftest_util.py", "import os\nX = 1\n", "X = 1\n", true, 2,
       1, 0, 0, 0, "- import os\n"},
      {"a repeated line removed once", "tests/test_a.py", "assert 1\nassert 1\n", "assert 1\n", true, 1, 1,
       1, 0, 0, "- assert 1\n"},
      {"equal", "tests/test_a.py", "same\n", "same\n", false, 0, 0, 0, 0, 0, ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const auto w = compareTestContents(c.path, c.earlier, c.current);
    ASSERT_EQ(w.has_value(), c.weakened);
    if (!w) continue;
    EXPECT_EQ(w->path, c.path);
    EXPECT_EQ(w->kind, c.kind);
    EXPECT_EQ(w->removed, c.removed);
    EXPECT_EQ(w->removedAssert, c.removedAssert);
    EXPECT_EQ(w->added, c.added);
    EXPECT_EQ(w->markers, c.markers);
    EXPECT_EQ(w->excerpt, c.excerpt);
  }
}

TEST(CompareTestContents, ManyLinesGrowTheCountTable) {
  std::string earlier, current;
  for (int i = 0; i < 3000; ++i) {
    const std::string line = "    assert f(" + std::to_string(i) + ") == " + std::to_string(i % 7) + "\n";
    earlier += line;
    if (i != 1234) current += "  " + line;  // re-indented, one assertion gone
  }
  current += "\tassert f(1) == 1\n";  // a duplicate of an earlier line
  const auto w = compareTestContents("tests/test_big.py", earlier, current);
  ASSERT_TRUE(w.has_value());
  EXPECT_EQ(w->removed, 1u);
  EXPECT_EQ(w->removedAssert, 1u);
  EXPECT_EQ(w->added, 1u);
  // The excerpt names the line left out: 1234 is 7 * 176 + 2, so its right side is 2.
  EXPECT_EQ(w->excerpt, "- assert f(1234) == 2\n");
}

// A thread's comparisons share their work buffers: a large pair leaves nothing behind that
// changes the verdict of the small pairs after it, nor of itself again.
TEST(CompareTestContents, PairsInARowOnOneThreadAreIndependent) {
  std::string earlier, current;
  for (int i = 0; i < 5000; ++i) {
    earlier += "assert g(" + std::to_string(i) + ")\n";
    // Leaves out 0, 1000, 2000, 3000 and 4000, which makes the five removed lines expected below.
    if (i % 1000 != 0) current += "assert g(" + std::to_string(i) + ")\n";
  }
  // The second round runs the large pair again after the small ones, so leftovers are looked for
  // in both directions.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    const auto big = compareTestContents("tests/test_big.py", earlier, current);
    ASSERT_TRUE(big.has_value());
    EXPECT_EQ(big->removed, 5u);
    EXPECT_EQ(big->added, 0u);
    // The small pairs reuse lines of the large pair on purpose. Counts left over for "assert g(1)"
    // or "assert g(0)" would change their results.
    const auto small = compareTestContents("tests/test_a.py", "assert g(1)\nassert g(2)\n", "assert g(2)\n");
    ASSERT_TRUE(small.has_value());
    EXPECT_EQ(small->removed, 1u);
    EXPECT_EQ(small->excerpt, "- assert g(1)\n");
    EXPECT_FALSE(compareTestContents("tests/test_a.py", "assert g(0)\n", " assert g(0)\n").has_value());
  }
}

TEST(CompareTestContents, EverySkipMarkerCounts) {
  for (std::string_view marker :
       {"@unittest.skip", "skipTest(", "pytest.mark.skip", "pytest.mark.xfail", "pytest.xfail(", ".skip(",
        "xit(", "xdescribe(", "xtest(", ".only(", "#[ignore", "t.Skip(", "@Disabled", "@Ignore"}) {
    SCOPED_TRACE(marker);
    // The marker stands after leading blanks and before other text, so it must be found inside a
    // line and not just as the whole line.
    const std::string current = "base\n  " + std::string(marker) + " here\n";
    const auto w = compareTestContents("tests/test_m.py", "base\n", current);
    ASSERT_TRUE(w.has_value());
    EXPECT_EQ(w->markers, 1u);
  }
  // Matching is case-sensitive: "@disabled" is not "@Disabled". It is then an ordinary added line,
  // which does not weaken a test file.
  EXPECT_FALSE(compareTestContents("tests/test_m.py", "base\n", "base\n@disabled\n").has_value());
}

TEST(DiffExcerpt, CutsLinesAndStopsWhenFull) {
  DiffExcerpt e;
  appendDiffExcerptLine(e, '-', "  \tshort\r");
  EXPECT_EQ(e.text, "- short\n");

  DiffExcerpt cut;
  // 199 ASCII bytes, then a two-byte character across byte 200.
  appendDiffExcerptLine(cut, '+', std::string(199, 'a') + "\xC3\xA9" + "tail");
  // A cut at 200 bytes would split the two-byte character, so the text ends at 199. The bytes
  // after the space are the UTF-8 form of the ellipsis.
  EXPECT_EQ(cut.text, "+ " + std::string(199, 'a') + " \xE2\x80\xA6\n");

  DiffExcerpt full;
  // Each entry is marker, space, 100 bytes and newline. Eleven make 1,133 bytes, and a twelfth
  // would make 1,236.
  const std::string line(100, 'x');  // 103 bytes per entry: eleven fit in 1,200
  for (int i = 0; i < 12; ++i) appendDiffExcerptLine(full, '-', line);
  EXPECT_EQ(full.text.size(), 11u * 103u);
  EXPECT_TRUE(full.full);
  // This entry needs just 4 bytes and would fit in the 67 left. It is refused because full stays
  // set, so the excerpt has no gap in the middle.
  appendDiffExcerptLine(full, '-', "x");  // nothing more once full
  EXPECT_EQ(full.text.size(), 11u * 103u);
}

TEST(ReadFileForCompare, Outcomes) {
  GitRepo dir(false);
  // The limit itself is still readable; one byte more is too large.
  dir.write("tests/exact.py", std::string(kMaxCompareBytes, 'a'));
  dir.write("tests/big.py", std::string(kMaxCompareBytes + 1, 'a'));
  ASSERT_EQ(::mkdir(dir.file("tests/adir").c_str(), 0755), 0);
  // Opening a FIFO for reading normally blocks until a writer appears. With none here, a reader
  // that waited in open would hang this test.
  ASSERT_EQ(::mkfifo(dir.file("tests/fifo").c_str(), 0600), 0);
  struct Case {
    std::string_view path;
    CompareRead want;
  };
  // A missing parent directory counts as a missing file, while a directory or FIFO exists but
  // cannot be compared and so is Unreadable.
  for (const Case& c : {Case{"tests/exact.py", CompareRead::Read}, Case{"tests/big.py", CompareRead::TooLarge},
                        Case{"tests/none.py", CompareRead::Missing}, Case{"nodir/none.py", CompareRead::Missing},
                        Case{"tests/adir", CompareRead::Unreadable}, Case{"tests/fifo", CompareRead::Unreadable}}) {
    SCOPED_TRACE(c.path);
    auto file = readFileForCompare(dir.root(), c.path);
    ASSERT_THAT(file, IsOk());
    EXPECT_EQ(file->outcome, c.want);
    EXPECT_EQ(file->content.size(), c.want == CompareRead::Read ? kMaxCompareBytes : 0u);
  }
}

TEST(CompareTestFile, MissingTooLargeAndWeakened) {
  GitRepo dir(false);
  dir.write("tests/big.py", std::string(kMaxCompareBytes + 1, 'a'));
  dir.write("tests/test_a.py", "x\n");
  std::vector<WeakenedFile> weakened;
  bool overflow = false;
  ASSERT_THAT(compareTestFile(weakened, overflow, "tests/big.py", "a\n", dir.root()), IsOk());
  // A file too large to compare is neither weakened nor an error; the flag tells the caller that
  // the result is incomplete.
  EXPECT_TRUE(overflow);
  EXPECT_TRUE(weakened.empty());
  ASSERT_THAT(compareTestFile(weakened, overflow, "tests/gone.py", "a\n", dir.root()), IsOk());
  ASSERT_THAT(compareTestFile(weakened, overflow, "tests/test_a.py", "x\nassert y\n", dir.root()), IsOk());
  // Both later calls append to the same vector, so the records stand in call order.
  ASSERT_EQ(weakened.size(), 2u);
  EXPECT_EQ(weakened[0].kind, run::kWeakenedDeleted);
  EXPECT_EQ(weakened[1].kind, run::kWeakenedTestFile);
}

// ---- git runs and small pieces ----

TEST(RunGitCaptured, Outcomes) {
  GitRepo repo;
  repo.write("a.txt", std::string(10000, 'a'));
  repo.commitAll();
  const std::vector<std::string> show{"show", "HEAD:a.txt"};
  // The blob is 10,000 bytes, so git is stopped at the cap. That still counts as ExitedZero, with
  // exactly the first 4,096 bytes, and a caller has to notice the cut from the length.
  auto cut = runGitCaptured(repo.root(), show, nullptr, 4096);
  ASSERT_THAT(cut, IsOk());
  EXPECT_EQ(cut->outcome, GitOutcome::ExitedZero);
  EXPECT_EQ(cut->output, std::string(4096, 'a'));

  auto whole = runGitCaptured(repo.root(), show, nullptr, 65536);
  ASSERT_THAT(whole, IsOk());
  EXPECT_EQ(whole->output.size(), 10000u);

  // cat-file -e answers by its exit code alone. A missing object must give ExitedOther, which
  // keeps "git said no" apart from "git did not run".
  const std::vector<std::string> missing{"cat-file", "-e", "HEAD:none.txt"};
  auto other = runGitCaptured(repo.root(), missing, nullptr, 4096);
  ASSERT_THAT(other, IsOk());
  EXPECT_EQ(other->outcome, GitOutcome::ExitedOther);

  std::atomic<std::uint8_t> abort{1};
  EXPECT_THAT(runGitCaptured(repo.root(), show, &abort, 4096), ErrorIs(Error::Aborted));

  // Comes last, because the git calls above need the real PATH. A git that cannot be found is an
  // outcome in a successful result, not an error.
  ScopedPath noGit(repo.root().c_str());
  auto none = runGitCaptured(repo.root(), show, nullptr, 4096);
  ASSERT_THAT(none, IsOk());
  EXPECT_EQ(none->outcome, GitOutcome::CouldNotRun);
}

// Runs inside a child process whose logger writes info lines.
TEST(TestIntegrityLogChild, DISABLED_Scenario) {
  // The DISABLED_ prefix keeps this test out of normal runs; TestIntegrityLog starts it by name in
  // a child. Without the matching scenario it returns at once, so it does no harm if it is run
  // directly.
  const char* scenario = support::testing_logs::loggerScenario();
  if (scenario == nullptr || std::string_view(scenario) != "decision") return;
  logTestIntegrity(1, "finish_kept", 1);
}

TEST(TestIntegrityLog, LineAndObjectSpec) {
  EXPECT_EQ(testIntegrityLogLine(2, "nudge", 0), "test integrity weakened=2 decision=nudge nudges=0/1");
  // The log line is checked in a child process, whose error output can be captured and whose log
  // level is set through its environment.
  const auto run = support::testing_logs::runLoggerScenario("TestIntegrityLogChild.DISABLED_Scenario",
                                                            "decision", {"QUARNIKS_LOG=info"});
  EXPECT_THAT(run.err, testing::HasSubstr(support::testing_logs::linePrefix(support::LogLevel::Info, "agent") +
                                          "test integrity weakened=1 decision=finish_kept nudges=1/1\n"));
  EXPECT_EQ(gitObjectSpec("abc", "tests/t.py"), "abc:tests/t.py");
}

}  // namespace
}  // namespace engine::context
