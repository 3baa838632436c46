/*
 * Drives the recorders with batches from real tools in a temporary folder and checks the resulting
 * gate states. Each fixture holds one state: host check, test integrity or stall gate. The first
 * two hand finished batches to their recorder, while the third also builds a transcript and
 * matches observations to it before pruning. A few tests call recordTestIntegrityPath or
 * pruneStallObservations directly, to reach locators and boundaries that a batch would not easily
 * give.
 */
#include "engine/context/gate_evidence.h"

#include <string>
#include <string_view>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "engine/context/gate_batch_fixture_test.h"
#include "engine/context/summary_compaction.h"
#include "engine/context/tool_result_clearing.h"
#include "engine/tools/core/stall_round.h"
#include "tests/support/matchers.h"
#include "tests/support/temp_dir.h"

namespace engine::context {
namespace {

using gate_testing::bashInput;
using gate_testing::CallSpec;
using gate_testing::GateBatchTest;
using gate_testing::pathInput;
using gate_testing::writeInput;
using testing::ElementsAre;
using testing::Field;
using testing_support::IsOk;

// Each value is escaped on its own, so quotes or line breaks in the old and new text cannot break
// the JSON around them.
std::string editInput(std::string_view path, std::string_view from, std::string_view to) {
  std::string input = "{\"file_path\":";
  support::appendJsonString(input, path);
  input += ",\"old_string\":";
  support::appendJsonString(input, from);
  input += ",\"new_string\":";
  support::appendJsonString(input, to);
  input += '}';
  return input;
}

// The patch spans several lines; escaping turns its line breaks into valid JSON string content.
std::string patchInput(std::string_view patch) {
  std::string input = "{\"patch\":";
  support::appendJsonString(input, patch);
  input += '}';
  return input;
}

// Keeps one HostCheckRunState across calls to record(), so tests that loop over cases must reset
// it themselves.
class HostCheckMutationsTest : public GateBatchTest {
 protected:
  void record(const std::vector<tools::QueuedToolCall>& batch) { recordHostCheckMutations(state_, batch); }

  // Reads the file, then edits it, each in a batch of its own.
  std::vector<tools::QueuedToolCall> edit(std::string_view name) {
    (void)runBatch({{"Read", pathInput(work_.file(name))}});
    // The replacement looks for "a = 1", so files passed to this helper must contain that text.
    auto batch = runBatch({{"Edit", editInput(work_.file(name), "a = 1", "a = 2")}});
    EXPECT_FALSE(batch[0].isError) << batch[0].outputText;
    return batch;
  }

  HostCheckRunState state_;
};

// The rows separate the two conditions: the file must have existed, and it must count as a test by
// folder or by name. "tests/new_util.py" fails the first, "src/util.py" the second.
TEST_F(HostCheckMutationsTest, ChangedTestsThatExistedSetTheTestFileFlag) {
  struct Case {
    std::string_view path;
    bool existing;
    bool testFileModified;
  };
  const Case kCases[] = {
      {"tests/util.py", true, true},
      // Created by the run: nothing existed to weaken.
      {"tests/new_util.py", false, false},
      // By the test-file name rule.
      {"src/test_cli.py", true, true},
      {"src/util.py", true, false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.path);
    // The recorder only ever raises these flags, so without a reset one row's result would leak
    // into the next.
    state_ = HostCheckRunState{};
    std::vector<tools::QueuedToolCall> batch;
    if (c.existing) {
      put(c.path, "a = 1\n");
      batch = edit(c.path);
    } else {
      (void)put("tests/.keep", "");
      // Only the folder is prepared here, not the file itself, so the Write is recorded as
      // Created.
      batch = runBatch({{"Write", writeInput(work_.file(c.path), "a = 1\n")}});
    }
    // Stops early if the tool made no change record, as the flag checks below would then test
    // nothing.
    ASSERT_FALSE(batch[0].fileChanges.empty()) << batch[0].outputText;
    record(batch);
    EXPECT_TRUE(state_.pending);
    EXPECT_EQ(state_.testFileModified, c.testFileModified);
    // For "src/test_cli.py" the last slash is at 3, so the base name starts at 4: "test_cli.py".
    const std::string base(c.path.substr(c.path.rfind('/') + 1));
    // One element is expected although the name is offered twice, from the change record and from
    // the "file_path" argument.
    EXPECT_THAT(state_.modified, ElementsAre(base));
  }
}

// Covers calls that leave no change record, where output, error flag, tool name and command class
// together decide `pending`.
TEST_F(HostCheckMutationsTest, CallsThatChangedNothingSetPendingOnlyWhenTheyCouldHave) {
  work_.write("build.py", "print('built')\n");
  struct Case {
    std::string_view name;
    CallSpec call;
    bool isError;
    bool pending;
  };
  // The `isError` column is the tool's flag, not the command's exit status: "ls missing-dir" fails
  // with the flag false. Its class therefore keeps `pending` clear, while the failing python3
  // command is Other and sets it. The timed-out row has the flag true and still counts because the
  // tool is Bash.
  const Case kCases[] = {
      {"a failing Read", {"Read", pathInput(work_.file("missing.txt"))}, true, false},
      {"a reading Bash command", {"Bash", bashInput("ls -la")}, false, false},
      {"a failing reading Bash command", {"Bash", bashInput("ls missing-dir")}, false, false},
      {"a failing Bash command that may write", {"Bash", bashInput("python3 -c 'raise SystemExit(1)'")}, false, true},
      // The tool failed, but the command ran for a while and may have changed something.
      {"a Bash command that timed out", {"Bash", R"({"command":"touch made.txt; sleep 5","timeout":200})"}, true, true},
      {"a successful script that changed no file", {"Bash", bashInput("python3 build.py")}, false, true},
      {"a Bash command of keywords only", {"Bash", bashInput("{ }")}, false, false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    state_ = HostCheckRunState{};
    const auto batch = runBatch({c.call});
    // Empty output makes the recorder skip a call before looking at its class, so a row expecting
    // false would pass for the wrong reason.
    ASSERT_FALSE(batch[0].outputText.empty());
    EXPECT_EQ(batch[0].isError, c.isError) << batch[0].outputText;
    record(batch);
    EXPECT_EQ(state_.pending, c.pending);
    // The failing Read does name a file in its input, but names are taken only from calls that
    // produced something.
    EXPECT_TRUE(state_.modified.empty());
  }
  // Pending stays set once set: a failing Read does not clear it.
  state_.pending = true;
  record(runBatch({{"Read", pathInput(work_.file("missing.txt"))}}));
  EXPECT_TRUE(state_.pending);
}

// Nineteen calls test both limits at once: one name a byte too long, one of exactly 128 bytes,
// then 17 short ones.
TEST_F(HostCheckMutationsTest, SixteenNamesOfAtMost128BytesAreKept) {
  std::vector<CallSpec> calls;
  calls.push_back({"Write", writeInput(work_.file(std::string(129, 'l')), "x\n")});
  calls.push_back({"Write", writeInput(work_.file(std::string(128, 'k')), "x\n")});
  for (int i = 0; i < 17; ++i) calls.push_back({"Write", writeInput(work_.file("f" + std::to_string(i) + ".py"), "x\n")});
  const auto batch = runBatch(calls);
  ASSERT_FALSE(batch[0].fileChanges.empty()) << batch[0].outputText;
  record(batch);
  // The 129-byte name is refused without using a slot. The 128-byte name takes the first, f0.py to
  // f14.py fill the other fifteen, and f15.py and f16.py are dropped.
  ASSERT_EQ(state_.modified.size(), kMaxModifiedNames);
  EXPECT_EQ(state_.modified[0], std::string(128, 'k'));
  EXPECT_EQ(state_.modified[1], "f0.py");
  EXPECT_EQ(state_.modified.back(), "f14.py");
}

// Starts from a ready state whose work-tree root is the temporary folder and whose run directory
// is that same root. Tests change the head when they need another layout.
class TestIntegrityTouchesTest : public GateBatchTest {
 protected:
  void SetUp() override {
    GateBatchTest::SetUp();
    state_.head.root = work_.path();
    // Stands for an empty prefix, so relative paths are recorded unchanged.
    state_.head.pathspec = ":/";
    state_.head.status = run::kTestIntegrityReady;
  }

  void record(const std::vector<tools::QueuedToolCall>& batch) { recordTestIntegrityTouches(state_, batch); }

  run::TestIntegrityState state_;
};

// Matches both fields together, so a right path with the wrong existedBefore fails.
auto touched(std::string path, bool existedBefore) {
  return testing::AllOf(Field(&run::TouchedTestFile::path, path),
                        Field(&run::TouchedTestFile::existedBefore, existedBefore));
}

TEST_F(TestIntegrityTouchesTest, AWriteAtTheWorkTreeRootRecordsItsWorkTreePath) {
  (void)put("tests/.keep", "");
  // Set beforehand so that the test can see the recorder clear it.
  state_.checkedSinceChange = true;
  record(runBatch({{"Write", writeInput(work_.file("tests/test_api.py"), "def test_a():\n    pass\n")},
                   {"Write", writeInput(work_.file("src/api.py"), "X = 1\n")}}));
  // "src/api.py" is changed in the same batch but is no test path, so it leaves no entry and no
  // overflow.
  EXPECT_THAT(state_.touched, ElementsAre(touched("tests/test_api.py", false)));
  EXPECT_TRUE(state_.pending);
  EXPECT_FALSE(state_.checkedSinceChange);
  EXPECT_FALSE(state_.touchedOverflow);
  // The same path again is not a second entry.
  record(runBatch({{"Write", writeInput(work_.file("tests/test_api.py"), "def test_b():\n    pass\n")}}));
  // The second Write finds the file already there, yet the path check keeps the single first
  // entry.
  EXPECT_EQ(state_.touched.size(), 1u);
}

TEST_F(TestIntegrityTouchesTest, PathsBelowTheRunDirectoryAndAbsolutePathsUnderTheRoot) {
  // The run works in <root>/sub: its relative paths take "sub/", paths outside it arrive absolute.
  (void)put("sub/tests/.keep", "");
  (void)put("tests/.keep", "");
  // The tools now resolve and report paths from "sub", while head.root stays at the parent; the
  // pathspec set next bridges the two.
  context_.workingDirectory = work_.file("sub");
  state_.head.pathspec = "sub/";
  testing_support::TempDir outside;
  record(runBatch({{"Write", writeInput(work_.file("sub/tests/test_b.py"), "x = 1\n")},
                   {"Write", writeInput(work_.file("tests/test_api.py"), "x = 1\n")},
                   {"Write", writeInput(outside.file("x_test.py"), "x = 1\n")}}));
  // "sub/" is joined to the first path and the root is cut from the second. The third has a
  // test-like name, but its own temporary folder lies outside the root, so it is ignored.
  EXPECT_THAT(state_.touched,
              ElementsAre(touched("sub/tests/test_b.py", false), touched("tests/test_api.py", false)));
}

// A move is one change record with two locators, and both must reach the list: the old test
// vanished and the new one took its place.
TEST_F(TestIntegrityTouchesTest, AMoveRecordsBothPaths) {
  (void)put("tests/old_test.py", "a = 1\n");
  const auto batch = runBatch({{"ApplyPatch", patchInput("*** Begin Patch\n*** Update File: tests/old_test.py\n"
                                                          "*** Move to: tests/new_test.py\n@@\n-a = 1\n+a = 2\n"
                                                          "*** End Patch\n")}});
  ASSERT_EQ(batch[0].fileChanges.size(), 1u) << batch[0].outputText;
  record(batch);
  // The destination comes first because the recorder handles `locator` before `fromLocator`. Both
  // are marked as existing, since the change is not of kind Created.
  EXPECT_THAT(state_.touched,
              ElementsAre(touched("tests/new_test.py", true), touched("tests/old_test.py", true)));
}

TEST_F(TestIntegrityTouchesTest, AFullListSetsTheOverflowFlag) {
  (void)put("tests/.keep", "");
  std::vector<CallSpec> calls;
  // One file more than the list's limit of 32: test_0.py to test_31.py fill it, and the last finds
  // no room.
  for (int i = 0; i < 33; ++i) {
    calls.push_back({"Write", writeInput(work_.file("tests/test_" + std::to_string(i) + ".py"), "x = 1\n")});
  }
  record(runBatch(calls));
  EXPECT_EQ(state_.touched.size(), run::kMaxTouchedTestFiles);
  EXPECT_TRUE(state_.touchedOverflow);
}

// Every refused path must return success, because ignoring a path that does not concern the check
// is not a failure.
TEST_F(TestIntegrityTouchesTest, OnlyAReadyStateRecordsAndOnlyFilePathsCount) {
  EXPECT_THAT(recordTestIntegrityPath(state_, {tools::LocatorTag::Uri, "https://h/tests/test_a.py"}, true), IsOk());
  EXPECT_THAT(recordTestIntegrityPath(state_, {tools::LocatorTag::AbsolutePath, "/elsewhere/tests/test_a.py"}, true),
              IsOk());
  // The missing slash is deliberate: the text begins with the root but continues into a sibling's
  // name, which a plain prefix test would accept.
  EXPECT_THAT(recordTestIntegrityPath(state_, {tools::LocatorTag::AbsolutePath, work_.path() + "tests/test_a.py"}, true),
              IsOk());
  EXPECT_THAT(recordTestIntegrityPath(state_, {tools::LocatorTag::WorkspacePath, "src/api.py"}, true), IsOk());
  EXPECT_TRUE(state_.touched.empty());
  // The path used next would be recorded in a ready state, so the empty list shows that the status
  // alone blocks it.
  state_.head.status = run::kTestIntegrityGitFailed;
  EXPECT_THAT(recordTestIntegrityPath(state_, {tools::LocatorTag::WorkspacePath, "tests/test_a.py"}, true), IsOk());
  EXPECT_TRUE(state_.touched.empty());
  state_.head.status = run::kTestIntegrityReady;
  // The counterpart to the refusals above: with the slash in place and the state ready again, the
  // path is taken.
  EXPECT_THAT(recordTestIntegrityPath(state_, {tools::LocatorTag::AbsolutePath, work_.file("tests/test_a.py")}, true),
              IsOk());
  EXPECT_THAT(state_.touched, ElementsAre(touched("tests/test_a.py", true)));
}

// Reads of three files, their results appended to a transcript the way the loop appends them,
// and the stall gate's observations taken from it.
class StallObservationsTest : public GateBatchTest {
 protected:
  // Leaves three matched observations on a two-message transcript: the calls in message 0, the
  // results in message 1 as blocks 0 to 2.
  void SetUp() override {
    GateBatchTest::SetUp();
    std::vector<CallSpec> reads;
    for (int i = 0; i < 3; ++i) {
      const std::string name = "f" + std::to_string(i) + ".txt";
      // Each file repeats a different letter, so the three results differ in content.
      work_.write(name, std::string(3000, static_cast<char>('a' + i)) + "\n");
      reads.push_back({"Read", pathInput(work_.file(name))});
    }
    const auto batch = runBatch(reads);
    tools::recordStallGateRound(stall_, batch);
    providers::TranscriptMessage calls;
    calls.assistant = true;
    providers::TranscriptMessage results;
    for (const tools::QueuedToolCall& call : batch) {
      calls.blocks.push_back(providers::ContentBlock::toolUse(call.toolUseId, call.toolName, call.input));
      results.blocks.push_back(providers::ContentBlock::toolResult(call.toolUseId, call.outputText));
    }
    transcript_.messages.push_back(std::move(calls));
    transcript_.messages.push_back(std::move(results));
    // Matching comes last because observations refer to the text held by the transcript; building
    // a result block from outputText afterwards would give them other storage to point at.
    run::matchPendingToolResults(stall_, transcript_.messages);
    // The tests below rely on exactly this starting point, so a broken setup stops here.
    ASSERT_EQ(stall_.pendingCount, 3u);
    ASSERT_EQ(stall_.droppedPending, 0u);
  }

  // Uses the transcript's own start index as the lower bound, so messages before it count as gone.
  void prune() { pruneStallObservations(stall_, transcript_.messages, transcript_.startIndex); }

  run::StallGateState stall_;
  providers::Transcript transcript_;
};

// The baseline: with the transcript untouched, pruning must remove nothing and count nothing.
TEST_F(StallObservationsTest, ObservationsOfUnchangedResultsStay) {
  prune();
  EXPECT_EQ(stall_.pendingCount, 3u);
  EXPECT_EQ(stall_.droppedPending, 0u);
}

TEST_F(StallObservationsTest, ClearedResultsAreForgottenAndCounted) {
  // The second argument keeps the newest result, so blocks 0 and 1 are cleared.
  const TrimStats stats = clearOldToolResults(transcript_, 1);
  ASSERT_EQ(stats.resultsCleared, 2u);
  prune();
  // Two of the three results were cleared; the newest stays observed.
  ASSERT_EQ(stall_.pendingCount, 1u);
  // Block 2 ends up in slot 0: block 0 is stale, so the last entry replaces it and holds; block 1
  // is then removed as the last entry.
  EXPECT_EQ(stall_.pending[0].blockIndex, 2u);
  EXPECT_EQ(stall_.droppedPending, 2u);
}

// The test fills in the summary and the start index by hand where a real compaction would ask for
// them, then commits the snapshot.
TEST_F(StallObservationsTest, ACommittedCompactionForgetsWhatItReplaced) {
  auto snapshot = snapshotTranscript(transcript_, 1);
  ASSERT_THAT(snapshot, IsOk());
  // The split is dereferenced right after this, so it has to be present.
  ASSERT_TRUE((*snapshot)->split.has_value());
  (*snapshot)->copy.startIndex = *(*snapshot)->split;
  (*snapshot)->copy.summary = "summary";
  ASSERT_TRUE(commitCompaction(transcript_, **snapshot));
  prune();
  // Every result is a new text now: all three observations go.
  EXPECT_EQ(stall_.pendingCount, 0u);
  EXPECT_EQ(stall_.droppedPending, 3u);
}

TEST_F(StallObservationsTest, ObservationsBeforeTheFirstCountedMessageAreForgotten) {
  // The transcript has two messages and the results sit at index 1, so a first index of 1 still
  // includes them: the lower bound is inclusive.
  pruneStallObservations(stall_, transcript_.messages, transcript_.messages.size() - 1);
  EXPECT_EQ(stall_.pendingCount, 3u);
  // A first index equal to the message count leaves an empty range, and every observation goes.
  pruneStallObservations(stall_, transcript_.messages, transcript_.messages.size());
  EXPECT_EQ(stall_.pendingCount, 0u);
  EXPECT_EQ(stall_.droppedPending, 3u);
  // Saturating.
  stall_.droppedPending = 0xFFFFFFFEu;
  // Brings two emptied slots back into the count as unmatched entries, so that pruning forgets
  // exactly two.
  stall_.pendingCount = 2;
  stall_.pending[0].matched = false;
  stall_.pending[1].matched = false;
  prune();
  // 0xFFFFFFFE plus 2 would wrap to 0 in 32 bits; the counter must stop at its maximum instead.
  EXPECT_EQ(stall_.droppedPending, 0xFFFFFFFFu);
}

}  // namespace
}  // namespace engine::context
