// The finishing gates of a reply without tool calls: their texts, and real runs against the
// loopback fake provider with real files, a real pinned check command, real Stop-hook scripts
// and real background jobs. Each run scenario is asserted in this process on its events and,
// for its log lines, run again in a child process (the logger reads its configuration once per
// process).
#include "engine/loop/finishing_gates.h"

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "engine/context/end_of_run_nudges.h"
#include "engine/context/git_repo_test.h"
#include "engine/run/requirement_ledger.h"
#include "engine/support/kg_state.h"
#include "engine/loop/loop_fixture_test.h"
#include "engine/support/log_capture_test.h"
#include "engine/tools/hooks/hook_runner.h"
#include "engine/tools/shell/shell_launcher.h"
#include "tests/support/matchers.h"
#include "tests/support/temp_dir.h"

namespace engine::loop {
namespace {

using ::testing::ElementsAre;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using support::testing_logs::countOccurrences;
using support::testing_logs::loggerScenario;
using support::testing_logs::runLoggerScenario;
using testing_loop::Reply;
using testing_support::TempDir;

// ---- Texts ----

run::WeakenedFile weakened(std::string path, std::uint8_t kind, std::uint32_t removed,
                           std::uint32_t markers, std::uint32_t added = 0, std::string excerpt = {}) {
  // `removed` and `markers` are neighbours of the same type, so a swapped pair compiles and
  // changes what the report should say. The order is path, kind, removed lines, added markers,
  // added lines, excerpt, and calls that omit the last two get zero added lines and no excerpt.
  run::WeakenedFile file;
  file.path = std::move(path);
  file.kind = kind;
  file.removed = removed;
  file.markers = markers;
  file.added = added;
  file.excerpt = std::move(excerpt);
  return file;
}

// Shared by the text tests and by the weakened-test run further down. A change to the report's
// opening has to be made here too, or both fail together.
constexpr std::string_view kReportHead =
    "[test integrity]\nThis run changed tests that existed before it started:\n";

// Gives one weakened file per finding and compares the report's entry line byte for byte.
TEST(TestIntegrityReportText, EachKindNamesItsFinding) {
  struct Case {
    const char* name;
    run::WeakenedFile file;
    std::string line;
  };
  // The counts chosen show which numbers reach the text. With 3 removed lines and 2 markers, both
  // findings are joined by "; ", and a count of zero drops its half. The support file passes 4, 1
  // and 7, but its line names only the 4 removed and 7 added lines: the one marker is not
  // mentioned.
  const std::vector<Case> cases = {
      {"deleted", weakened("tests/test_b.py", run::kWeakenedDeleted, 0, 0),
       "- tests/test_b.py: deleted, or moved out of the test suite\n"},
      {"markers only", weakened("tests/test_a.py", run::kWeakenedTestFile, 0, 2),
       "- tests/test_a.py: 2 skip/only marker(s) added\n"},
      {"lines only", weakened("tests/test_a.py", run::kWeakenedTestFile, 3, 0),
       "- tests/test_a.py: 3 existing line(s) changed or removed\n"},
      {"both", weakened("tests/test_a.py", run::kWeakenedTestFile, 3, 2),
       "- tests/test_a.py: 3 existing line(s) changed or removed; 2 skip/only marker(s) added\n"},
      {"support file", weakened("tests/conftest.py", run::kWeakenedSupportFile, 4, 1, 7),
       "- tests/conftest.py: test support file changed (4 line(s) removed, 7 added)\n"},
  };
  // Each case builds its own state, so the entry under test directly follows the head and the
  // prefix match can include both.
  for (const Case& c : cases) {
    run::TestIntegrityState state;
    state.weakened.push_back(c.file);
    const std::string text = testIntegrityReportText(state);
    EXPECT_THAT(text, StartsWith(std::string(kReportHead) + c.line)) << c.name;
    EXPECT_THAT(text, EndsWith("reports the final state of these files to the user either way."))
        << c.name;
    // `analysisOverflow` keeps its default here, so the overflow note must be missing. The next
    // test sets the flag and expects the note.
    EXPECT_THAT(text, Not(HasSubstr("too many or too large"))) << c.name;
  }
}

// A quoted line costs its indent and newline too: 4 + 495 + 1 = 500 bytes. Two lines make 1,000,
// and a third would make 1,500, over the 1,200 budget, so an ellipsis line stands in its place.
TEST(TestIntegrityReportText, QuotingStopsAtTheFirstLineOverTheBudgetForEveryLaterEntry) {
  run::TestIntegrityState state;
  // 2 lines of 495 bytes take 1,000 of the 1,200 bytes; the third (also 495) does not fit.
  const std::string line(495, 'x');
  state.weakened.push_back(weakened("tests/test_a.py", run::kWeakenedTestFile, 3, 0, 0,
                                    line + "\n" + line + "\n" + line + "\n\n"));
  // This excerpt would need only 4 + 3 + 1 = 8 bytes and would fit in the 200 left. It is still
  // not quoted, because the first line that does not fit ends the quoting for the whole report,
  // not just for its own file.
  state.weakened.push_back(weakened("tests/test_c.py", run::kWeakenedTestFile, 1, 0, 0, "- y"));
  // The flag adds one note for the whole report, placed after the last entry and before the
  // closing paragraph.
  state.analysisOverflow = true;
  const std::string text = testIntegrityReportText(state);
  const std::string expected = std::string(kReportHead) +
                               "- tests/test_a.py: 3 existing line(s) changed or removed\n"
                               "    " + line + "\n    " + line + "\n    \xE2\x80\xA6\n"
                               "- tests/test_c.py: 1 existing line(s) changed or removed\n"
                               "(Some test files were too many or too large to compare.)\n"
                               "Existing tests record behavior";
  // Only the first words of the closing paragraph are compared. The match still proves that no
  // quoted line or second ellipsis follows the entry of tests/test_c.py.
  EXPECT_THAT(text, StartsWith(expected));
}

TEST(StopFeedbackMessage, TheReasonOrTheFixedText) {
  EXPECT_EQ(stopFeedbackMessage("run the tests"), "Stop hook feedback:\nrun the tests");
  // An empty reason keeps the "Stop hook feedback:" prefix, which the run tests below use to find
  // these messages in the transcript.
  EXPECT_EQ(stopFeedbackMessage(""), "Stop hook feedback:\nBlocked by hook");
}

// Walking back from the end, the user message is passed over, then the assistant message without
// blocks, then the one whose first text is empty. That last message also holds "second", but a
// later block does not stand in for an empty first one. The result is "older answer", not its
// second block "more".
TEST(StopPayloadLastMessage, SkipsUserMessagesAndAnAssistantWhoseFirstTextIsEmpty) {
  using providers::ContentBlock;
  std::vector<providers::TranscriptMessage> messages;
  messages.push_back({.blocks = {ContentBlock::text("question")}, .assistant = false});
  messages.push_back({.blocks = {ContentBlock::text("older answer"), ContentBlock::text("more")},
                      .assistant = true});
  messages.push_back({.blocks = {ContentBlock::text(""), ContentBlock::text("second")},
                      .assistant = true});
  messages.push_back({.blocks = {}, .assistant = true});
  messages.push_back({.blocks = {ContentBlock::text("user after")}, .assistant = false});
  EXPECT_EQ(stopPayloadLastMessage(messages), "older answer");
  // With just the opening user message left there is no assistant text to find, and the answer is
  // an empty view rather than a failure.
  EXPECT_EQ(stopPayloadLastMessage(std::span(messages).first(1)), "");
}

// ---- The wait's rounds ----

TEST(WaitForJobNotices, EachEndOfTheWait) {
  TempDir dir;
  // `table` below is a reference into `made`, so `made` has to stay alive for the whole test. It
  // is declared after `dir` and therefore destroyed before it, while the directory object still
  // exists.
  auto made = tools::JobTable::createInForTesting(dir.path());
  ASSERT_TRUE(made.has_value());
  tools::JobTable& table = **made;
  tools::OwnerKey owner{};
  owner[0] = 'a';
  tools::OwnerKey other{};
  other[0] = 'b';
  // Uses EXPECT instead of ASSERT because a fatal assertion can return only from a function
  // without a result. A failed start gives an empty id. `notifyOnExit` is what makes a job count
  // for the wait, which looks only at jobs that announce their end.
  auto spawn = [&](std::string command, const tools::OwnerKey& key) {
    auto job = tools::spawnShellJob(table, {.command = command, .cwd = dir.path(),
                                            .deleteCapturesWhenDone = false, .ownerKey = key,
                                            .notifyOnExit = true});
    EXPECT_TRUE(job.has_value());
    return job ? job->id : std::string();
  };
  // Another owner's running job is in the table before the first wait. JobsGone below thus shows
  // that the wait filters by owner, and not merely that an empty table ends it.
  spawn("sleep 30", other);
  const std::function<bool()> inputWaiting = [] { return true; };
  support::AbortFlag raised{1};

  // No job of the owner: nothing to wait for.
  EXPECT_EQ(waitForJobNotices(table, owner, {.pollMs = 0}, nullptr, 1).end, JobWaitEnd::JobsGone);

  // From here on the owner has a job that runs for 30 seconds, so JobsGone is no longer possible.
  // The next three waits each end in their first round, because the flag, the input callback and
  // the time limit are all looked at before any job is collected.
  spawn("sleep 30", owner);
  EXPECT_EQ(waitForJobNotices(table, owner, {.pollMs = 0}, &raised, 1).end, JobWaitEnd::Aborted);
  EXPECT_EQ(waitForJobNotices(table, owner, {.inputPending = &inputWaiting, .pollMs = 0}, nullptr, 1).end,
            JobWaitEnd::InputPending);
  // A limit of 0 with `timeoutSet` true has already been reached in the first round. With
  // `timeoutSet` false, as in the other calls of this test, the same 0 means no limit.
  EXPECT_EQ(waitForJobNotices(table, owner, {.timeoutMs = 0, .timeoutSet = true, .pollMs = 0}, nullptr, 1).end,
            JobWaitEnd::TimedOut);

  // The owner now has two jobs, and only this one ends soon. The wait may take a few 5 ms rounds
  // until the end shows, then returns that single notice while the `sleep 30` job goes on.
  const std::string ended = spawn("true", owner);
  JobWaitOutcome waited = waitForJobNotices(table, owner, {.pollMs = 5}, nullptr, 1);
  ASSERT_EQ(waited.end, JobWaitEnd::Notices);
  ASSERT_EQ(waited.notices.size(), 1u);
  EXPECT_EQ(waited.notices[0].id, ended);
}

// Between rounds the wait sleeps on the events themselves: a poll interval of ten minutes would
// hold it far past the test's time if it slept that interval.
TEST(WaitForJobNotices, AJobsEndOrARaisedAbortEndsTheSleepAtOnce) {
  TempDir dir;
  auto made = tools::JobTable::createInForTesting(dir.path());
  ASSERT_TRUE(made.has_value());
  tools::JobTable& table = **made;
  const tools::OwnerKey owner{};
  constexpr std::uint64_t kTenMinutes = 600000;
  const std::string go = dir.file("go");
  // The loop tests the relative name `go` in the job's own directory, so `cwd` has to be the
  // directory the ender thread writes to.
  auto job = tools::spawnShellJob(table, {.command = "while [ ! -e go ]; do sleep 0.01; done",
                                          .cwd = dir.path(), .deleteCapturesWhenDone = false,
                                          .ownerKey = owner, .notifyOnExit = true});
  ASSERT_TRUE(job.has_value());
  // The job ends once the wait has begun to sleep: its pidfd wakes it.
  std::thread ender([&] {
    // The 200 ms let the main thread get into its sleep first. If the file came earlier the job
    // would just be collected in an earlier round: the result would be the same, but the wake-up
    // would not be exercised.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    dir.write("go", "");
  });
  JobWaitOutcome waited = waitForJobNotices(table, owner, {.pollMs = kTenMinutes}, nullptr, 1);
  // Joined before any fatal assertion. An ASSERT that returned with the thread still joinable
  // would destroy it, and std::thread then terminates the process.
  ender.join();
  ASSERT_EQ(waited.end, JobWaitEnd::Notices);
  ASSERT_EQ(waited.notices.size(), 1u);
  EXPECT_EQ(waited.notices[0].id, job->id);

  // A job that runs on: the abort raised from another thread ends the sleep.
  ASSERT_TRUE(tools::spawnShellJob(table, {.command = "sleep 30", .cwd = dir.path(),
                                           .deleteCapturesWhenDone = false, .ownerKey = owner,
                                           .notifyOnExit = true}));
  // Declared before the thread that captures it and joined before the scope ends, so the flag
  // outlives both the raising thread and the wait that reads it.
  run::AbortSignal signal;
  std::thread aborter([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    signal.raise(run::AbortReason::UserInterrupt);
  });
  // The flag is read at least every 1,000 ms in any case. What this checks is that the wait ends
  // long before the ten-minute interval, not how many milliseconds the wake-up takes.
  waited = waitForJobNotices(table, owner, {.pollMs = kTenMinutes}, &signal.flag, 1);
  aborter.join();
  EXPECT_EQ(waited.end, JobWaitEnd::Aborted);

  // So does the time limit, shorter than the interval.
  EXPECT_EQ(waitForJobNotices(table, owner, {.timeoutMs = 300, .timeoutSet = true, .pollMs = kTenMinutes},
                              nullptr, 1)
                .end,
            JobWaitEnd::TimedOut);
}

// ---- Runs ----

constexpr std::string_view kOwnerHex = "00112233445566778899aabb";

// Copies the characters themselves and does not decode the hex: the first byte is '0', not 0x00.
// The loop runs over the key's size, so `kOwnerHex` must have at least that many characters or the
// read goes past its end.
tools::OwnerKey ownerKey() {
  tools::OwnerKey key{};
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(kOwnerHex[i]);
  return key;
}

// Fixture for whole runs. A test sets `options_` and `permissions_`, queues one reply for each
// turn it expects, calls run() and then reads `transcript_` and `queue_`. Options, hooks and gate
// states are handed over as pointers, so what they point to must live until run() has returned.
class FinishingGateRun : public testing_loop::ToolLoopRun {
 protected:
  void SetUp() override {
    ToolLoopRun::SetUp();
    // With permissions bypassed, the scripted Write and Bash calls run without anyone to approve
    // them. The owner key below is the one spawnJob() uses. If the two differed, the run would
    // finish without waiting for the jobs a test starts.
    permissions_.mode = &bypass_;
    options_.toolContext.ownerKey = ownerKey();
  }

  // A reply that writes `name` in the run's directory.
  Reply writeReply(std::string id, std::string_view name, std::string_view content) {
    // The tool input is put together as JSON text, so the path and the content go through
    // Reply::quoted. Contents such as "print('hi')\n" hold a newline that may not stand unescaped
    // in a JSON string.
    return Reply().tool(std::move(id), "Write",
                        "{\"file_path\":" + Reply::quoted(work_.file(std::string(name))) +
                            ",\"content\":" + Reply::quoted(content) + "}");
  }

  // Every user message text after the first, in order.
  std::vector<std::string> injectedTexts(std::string_view prefix) const {
    // User messages carry tool results as well as the gates' texts, so the block kind and the
    // prefix are both checked. Starting at index 1 leaves out the prompt. A gate's refusals can
    // then be counted as the number of texts with its prefix.
    std::vector<std::string> out;
    for (std::size_t i = 1; i < transcript_.messages.size(); ++i) {
      const providers::TranscriptMessage& m = transcript_.messages[i];
      if (m.assistant) continue;
      for (const providers::ContentBlock& b : m.blocks) {
        if (b.kind == providers::BlockKind::Text && b.first.starts_with(prefix)) out.push_back(b.first);
      }
    }
    return out;
  }

  void makeJobTable() {
    auto made = tools::JobTable::createInForTesting(jobs_.path());
    // A failed assertion returns from this helper only and the test would go on. That is why each
    // caller checks `table_` for null before it starts a job.
    ASSERT_TRUE(made.has_value());
    table_ = std::move(*made);
    // The run gets a plain pointer and the fixture keeps ownership through `table_`.
    options_.toolContext.jobTable = table_.get();
  }

  // Needs makeJobTable() first, since it dereferences `table_`. The job gets the run's own owner
  // key and announces its end, and the job wait needs both.
  std::string spawnJob(std::string command) {
    auto job = tools::spawnShellJob(*table_, {.command = command, .cwd = work_.path(),
                                              .deleteCapturesWhenDone = false,
                                              .ownerKey = ownerKey(), .notifyOnExit = true});
    EXPECT_TRUE(job.has_value());
    return job ? job->id : std::string();
  }

  // The scenarios, each asserting on the run's events; the log tests run them in a child.
  void verificationScenario();
  void obligationScenario();
  void hostCheckScenario();
  void stopHookScenario();
  void stopHookWithoutReasonScenario();
  void jobWaitScenario();
  void jobWaitCapScenario();

  // `permissions_.mode` holds the address of this value, which is why it is a member and not a
  // local of SetUp().
  std::atomic<std::uint8_t> bypass_{static_cast<std::uint8_t>(tools::PermissionMode::BypassPermissions)};
  TempDir jobs_;
  // Declared after `jobs_`, so the table is destroyed before the directory object it was created
  // in.
  std::unique_ptr<tools::JobTable> table_;
  tools::HookConfig hooks_;
};

// One write and three answers make four turns. The first two answers are refused, which uses up
// kMaxVerificationObligationNudges, and the third passes although nothing was ever verified.
void FinishingGateRun::verificationScenario() {
  options_.verificationFinalGateEnforce = true;
  enqueue(writeReply("toolu_w", "app.py", "print('hi')\n"));
  for (int i = 0; i < 3; ++i) enqueue(Reply().text("all done"));
  auto outcome = run();
  ASSERT_TRUE(outcome.has_value()) << errorName(outcome.error());
  EXPECT_EQ(outcome->stopReason, run::StopReason::EndTurn);
  EXPECT_EQ(outcome->turns, 4u);
  const auto nudges = injectedTexts("[verification obligation]");
  ASSERT_EQ(nudges.size(), 2u);
  for (const std::string& text : nudges) {
    EXPECT_EQ(text, context::kVerificationMissingNudgeText);
    // The comparison above follows the constant wherever it goes. The fixed length also catches an
    // edit of the constant itself, so a deliberate change of the wording needs a new number here.
    EXPECT_EQ(text.size(), 519u);
  }
}

TEST_F(FinishingGateRun, UnverifiedWriteIsNudgedTwiceThenTheRunFinishes) { verificationScenario(); }

// The counterpart of the missing-verification case: a check did run after the write, but it fails
// on `1 == 2`, and that selects the other text. Five turns are the write, the pytest call, two
// refused answers and the one that finishes.
TEST_F(FinishingGateRun, FailedVerificationAfterTheChangeGetsTheFailedText) {
  options_.verificationFinalGateEnforce = true;
  enqueue(writeReply("toolu_w", "test_app.py", "def test_x():\n    assert 1 == 2\n"));
  // `-p no:cacheprovider` keeps pytest from writing its cache directory into the run's files.
  enqueue(Reply().tool("toolu_t", "Bash", R"({"command":"pytest -q -p no:cacheprovider test_app.py"})"));
  enqueue(Reply().text("it fails"));
  enqueue(Reply().text("still fails"));
  enqueue(Reply().text("stopping"));
  auto outcome = run();
  ASSERT_TRUE(outcome.has_value()) << errorName(outcome.error());
  EXPECT_EQ(outcome->turns, 5u);
  const auto nudges = injectedTexts("[verification obligation]");
  ASSERT_EQ(nudges.size(), 2u);
  for (const std::string& text : nudges) {
    EXPECT_EQ(text, context::kVerificationFailedNudgeText);
    EXPECT_EQ(text.size(), 395u);
  }
}

// Each refused answer names one obligation, the next in the list. Three nudges are the limit, so
// the fourth answer finishes the run with "rule 4" unmet and never mentioned. The replies are
// plain text, so no command containing a needle is ever run.
void FinishingGateRun::obligationScenario() {
  run::TaskObligationTable table;
  for (int i = 1; i <= 4; ++i) {
    table.obligations.push_back(run::TaskObligation{.rule = fmt::format("rule {}", i),
                                                    .needle = fmt::format("make check-{}", i)});
  }
  // The run works on this table itself: it counts `nudges` and marks entries as `nudged`, and the
  // checks after run() read those changes.
  options_.taskObligations = &table;
  for (int i = 0; i < 4; ++i) enqueue(Reply().text("finished"));
  auto outcome = run();
  ASSERT_TRUE(outcome.has_value()) << errorName(outcome.error());
  EXPECT_EQ(outcome->stopReason, run::StopReason::EndTurn);
  EXPECT_EQ(outcome->turns, 4u);
  const auto nudges = injectedTexts("[task obligation]");
  ASSERT_EQ(nudges.size(), 3u);
  for (std::size_t i = 0; i < nudges.size(); ++i) {
    EXPECT_EQ(nudges[i], context::taskObligationNudgeText(table.obligations[i].rule,
                                                          table.obligations[i].needle));
  }
  EXPECT_EQ(table.nudges, 3);
  // Index 3 is the fourth obligation, "rule 4".
  EXPECT_FALSE(table.obligations[3].nudged);
}

TEST_F(FinishingGateRun, FourUnmetObligationsGiveThreeNudgesInListOrder) { obligationScenario(); }

// Three pairs of a write and an answer make six turns. The check fails after each pair: the first
// two failures continue the run, and the third finds both continuations used and lets it finish
// with end_turn.
void FinishingGateRun::hostCheckScenario() {
  work_.write("check.sh", "echo 'expected 3, got 2'\nexit 1\n");
  options_.hostCheck.present = true;
  options_.hostCheck.command = "sh check.sh";
  options_.hostCheck.maxContinuations = 2;
  for (int i = 0; i < 3; ++i) {
    // The content differs each time, so every attempt really changes the file. Without a new
    // change the check would not run again, as PinnedCheckRunsOnlyAfterNewChanges shows.
    enqueue(writeReply(fmt::format("toolu_{}", i), "answer.txt", fmt::format("attempt {}\n", i)));
    enqueue(Reply().text("fixed"));
  }
  auto outcome = run();
  ASSERT_TRUE(outcome.has_value()) << errorName(outcome.error());
  EXPECT_EQ(outcome->stopReason, run::StopReason::EndTurn);
  EXPECT_EQ(outcome->turns, 6u);
  const auto reports = injectedTexts("[host check]");
  ASSERT_EQ(reports.size(), 2u);
  // The script prints the same output on every run, so the failures count as one set that keeps
  // coming back. The count goes from 1 to 2, and with it the advice changes from checking against
  // the workspace to verification being exhausted.
  EXPECT_THAT(reports[0], HasSubstr("`sh check.sh`\nResult: FAILED (exit code 1).\n"));
  EXPECT_THAT(reports[0], HasSubstr("This failure set has come back 1 time(s) in a row; reading for "
                                    "this attempt: verify it against the workspace"));
  EXPECT_THAT(reports[0], EndsWith("Host-check continuations left after this one: 1."));
  EXPECT_THAT(reports[1], HasSubstr("This failure set has come back 2 time(s) in a row; reading for "
                                    "this attempt: verification is exhausted for this point"));
  EXPECT_THAT(reports[1], EndsWith("Host-check continuations left after this one: 0."));
  // Status lines are used for other things too, such as the job wait, so they are counted by text.
  // The three are the first check and one after each of the two continuations, which shows that
  // the exhausted attempt still ran the command.
  std::size_t running = 0;
  for (const auto& n : queue_.ofKind(static_cast<std::uint8_t>(run::NoticeKind::StatusLine))) {
    if (n.text == "running the pinned host check") ++running;
  }
  EXPECT_EQ(running, 3u);
}

TEST_F(FinishingGateRun, FailingPinnedCheckContinuesTwiceThenIsExhausted) { hostCheckScenario(); }

TEST_F(FinishingGateRun, PinnedCheckRunsOnlyAfterNewChanges) {
  // The script leaves a trace and also fails. Had it run, runs.txt would exist and the failure
  // would have asked for a second turn, so the file check and the turn count each show that it did
  // not.
  work_.write("check.sh", "echo ran >> runs.txt\nexit 1\n");
  options_.hostCheck.present = true;
  options_.hostCheck.command = "sh check.sh";
  options_.hostCheck.maxContinuations = 2;
  enqueue(Reply().text("nothing changed"));
  auto outcome = run();
  ASSERT_TRUE(outcome.has_value());
  EXPECT_EQ(outcome->stopReason, run::StopReason::EndTurn);
  EXPECT_EQ(outcome->turns, 1u);
  EXPECT_FALSE(std::filesystem::exists(work_.file("runs.txt")));
}

TEST_F(FinishingGateRun, PinnedCheckRunsInTheDirectoryTheHostNames) {
  std::filesystem::create_directories(work_.file("checks"));
  // The relative paths show the directory in two ways: check.sh exists only in `checks`, and
  // `../where.txt` lands in the run's directory only when the script starts there. Exit code 0
  // passes the check, so the run ends at its second turn.
  work_.write("checks/check.sh", "pwd > ../where.txt\nexit 0\n");
  options_.hostCheck.present = true;
  options_.hostCheck.command = "sh check.sh";
  options_.checkDirectoryProvider = [this] { return work_.file("checks"); };
  enqueue(writeReply("toolu_w", "answer.txt", "x\n"));
  enqueue(Reply().text("done"));
  auto outcome = run();
  ASSERT_TRUE(outcome.has_value()) << errorName(outcome.error());
  EXPECT_EQ(outcome->stopReason, run::StopReason::EndTurn);
  EXPECT_EQ(outcome->turns, 2u);
  EXPECT_THAT(TempDir::read(work_.file("where.txt")), HasSubstr("/checks"));
}

TEST_F(FinishingGateRun, AbortWhileThePinnedCheckRunsStopsTheRunByItsReason) {
  options_.hostCheck.present = true;
  // The command creates its marker before it sleeps, so the aborter thread can tell that the check
  // is under way. The run must then end without sitting out the 30 seconds.
  options_.hostCheck.command = "touch started; sleep 30";
  run::AbortSignal signal;
  options_.abortSignal = &signal;
  enqueue(writeReply("toolu_w", "answer.txt", "x\n"));
  enqueue(Reply().text("done"));
  // The abort comes once the check has started.
  std::thread aborter([&] {
    while (!std::filesystem::exists(work_.file("started"))) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    signal.raise(run::AbortReason::EvaluationBudget);
  });
  auto outcome = run();
  aborter.join();
  ASSERT_TRUE(outcome.has_value()) << errorName(outcome.error());
  // The reason given to raise() decides the stop reason: EvaluationBudget becomes Budget. A flag
  // that is set without a reason gives Aborted, as in AbortDuringTheWaitStopsTheRun.
  EXPECT_EQ(outcome->stopReason, run::StopReason::Budget);
  EXPECT_EQ(outcome->turns, 2u);
  // The answer was closed as the final one.
  const auto closes = queue_.ofKind(static_cast<std::uint8_t>(run::NoticeKind::SegmentEnd));
  ASSERT_FALSE(closes.empty());
  // The notice's `a` field carries how the segment was closed. For comparison, an answer refused
  // for lexical coverage closes with Drop, and the one that stops the run closes with Fallback.
  EXPECT_EQ(closes.back().a, static_cast<std::uint64_t>(run::SegmentClose::Commit));
}

// The hook blocks every time. Answers 0 to 4 are each sent back with feedback, and the block of
// answer 5 finds the budget of five spent, so the run finishes at turn six.
void FinishingGateRun::stopHookScenario() {
  const std::string payloads = work_.file("payloads.txt");
  // The command first copies its payload from standard input to the file, adds a newline so that
  // payloads do not run together, and only then prints its decision. The path is single-quoted for
  // the shell.
  hooks_.stop.push_back(tools::HookGroup{
      .matcher = "",
      .commands = {"cat >> '" + payloads + "'; echo >> '" + payloads +
                   "'; echo '{\"decision\":\"block\",\"reason\":\"keep going\"}'"},
      .timeouts = {}});
  permissions_.hooks = &hooks_;
  for (int i = 0; i < 6; ++i) enqueue(Reply().text(fmt::format("answer {}", i)));
  auto outcome = run();
  ASSERT_TRUE(outcome.has_value()) << errorName(outcome.error());
  EXPECT_EQ(outcome->stopReason, run::StopReason::EndTurn);
  EXPECT_EQ(outcome->turns, 6u);
  const auto feedback = injectedTexts("Stop hook feedback:");
  ASSERT_EQ(feedback.size(), 5u);
  for (const std::string& text : feedback) EXPECT_EQ(text, "Stop hook feedback:\nkeep going");
  const std::string seen = TempDir::read(payloads);
  // The hook is called six times. The first payload says false because no hook has yet forced a
  // continuation, and the five after it say true.
  EXPECT_EQ(countOccurrences(seen, "\"stop_hook_active\":false"), 1);
  EXPECT_EQ(countOccurrences(seen, "\"stop_hook_active\":true"), 5);
  // `num_messages` is 2 at the first call: the prompt and answer 0, so the proposed answer is
  // already counted.
  EXPECT_THAT(seen, HasSubstr("{\"hook_event_name\":\"Stop\",\"stop_reason\":\"end_turn\","
                              "\"last_message\":\"answer 0\",\"num_messages\":2,"
                              "\"stop_hook_active\":false}"));
}

TEST_F(FinishingGateRun, SixStopHookBlocksGiveFiveContinuations) { stopHookScenario(); }

void FinishingGateRun::stopHookWithoutReasonScenario() {
  // The hook blocks only once: the first call creates the file `once`, and the second finds it and
  // exits without output, which lets the run end. `cat > /dev/null` reads the payload away, so
  // whoever writes it does not meet a closed pipe.
  hooks_.stop.push_back(tools::HookGroup{
      .matcher = "",
      .commands = {"cat > /dev/null; [ -e once ] && exit 0; touch once; echo '{\"decision\":\"block\"}'"},
      .timeouts = {}});
  permissions_.hooks = &hooks_;
  // The hook's marker is a relative path. This points the tools' working directory at the test's
  // own directory.
  options_.toolContext.workingDirectory = work_.path();
  enqueue(Reply().text("first"));
  enqueue(Reply().text("second"));
  auto outcome = run();
  ASSERT_TRUE(outcome.has_value()) << errorName(outcome.error());
  EXPECT_EQ(outcome->turns, 2u);
  EXPECT_THAT(injectedTexts("Stop hook"), ElementsAre("Stop hook feedback:\nBlocked by hook"));
}

TEST_F(FinishingGateRun, StopHookBlockWithoutAReasonGivesTheFixedFeedback) {
  stopHookWithoutReasonScenario();
}

TEST_F(FinishingGateRun, ChildRunRunsNoStopHook) {
  // A hook that ran would leave a file and would also block, asking for a second turn that has no
  // reply queued. The single turn and the missing file both speak for the hook not having run.
  hooks_.stop.push_back(tools::HookGroup{
      .matcher = "", .commands = {"touch stop_ran; echo '{\"decision\":\"block\"}'"}, .timeouts = {}});
  permissions_.hooks = &hooks_;
  options_.childRun = true;
  enqueue(Reply().text("child answer"));
  auto outcome = run();
  ASSERT_TRUE(outcome.has_value());
  EXPECT_EQ(outcome->stopReason, run::StopReason::EndTurn);
  EXPECT_EQ(outcome->turns, 1u);
  EXPECT_FALSE(std::filesystem::exists(work_.file("stop_ran")));
}

// The first answer proposes to finish while the job still runs. The wait collects the job's end
// and adds its notice, which makes a second turn. At the second answer no job is pending any more,
// so the run ends.
void FinishingGateRun::jobWaitScenario() {
  makeJobTable();
  ASSERT_NE(table_, nullptr);
  const std::string id = spawnJob("sleep 0.3");
  // The log test cuts exactly this many characters out of the child's stderr, so an id of another
  // length would break that test as well.
  ASSERT_EQ(id.size(), tools::kJobIdLength);
  options_.jobWaitPollMs = 20;
  enqueue(Reply().text("started it"));
  enqueue(Reply().text("it ended"));
  auto outcome = run();
  ASSERT_TRUE(outcome.has_value()) << errorName(outcome.error());
  EXPECT_EQ(outcome->stopReason, run::StopReason::EndTurn);
  EXPECT_EQ(outcome->turns, 2u);

  const auto notices = injectedTexts("<task-notification>");
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_THAT(notices[0], HasSubstr("<task-id>" + id + "</task-id>\n<status>exited</status>"));
  // The transcript shows only that the notice was stored. The second request's body shows that it
  // was also sent to the model.
  const std::vector<std::string> sent = bodies();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_THAT(sent[1], HasSubstr("<task-notification>"));

  // The status line once, then its clearing before the second turn's progress notice.
  const auto seen = queue_.notices();
  // Gives the index of the first notice of a kind at or after `from`, or seen.size() when there is
  // none. A missing clearing would thus compare as the largest index and fail the order check
  // below.
  const auto at = [&](run::NoticeKind kind, std::size_t from) {
    for (std::size_t i = from; i < seen.size(); ++i) {
      if (seen[i].kind == static_cast<std::uint8_t>(kind)) return i;
    }
    return seen.size();
  };
  const std::size_t line = at(run::NoticeKind::StatusLine, 0);
  ASSERT_LT(line, seen.size());
  EXPECT_EQ(seen[line].text,
            "waiting for background job " + id + " (sleep 0.3) \xC2\xB7 Ctrl+C to stop waiting");
  // The 0.3-second job spans many 20 ms rounds, yet the line may be shown only once: it belongs to
  // the wait, not to each round.
  EXPECT_EQ(at(run::NoticeKind::StatusLine, line + 1), seen.size());
  const std::size_t cleared = at(run::NoticeKind::StatusLineCleared, line);
  EXPECT_LT(cleared, at(run::NoticeKind::Progress, line));
  // The log test runs this scenario in a child process and learns the id, which changes from run
  // to run, from this line. The text "job id " has to match what
  // JobWaitBeginsAndDeliversAfterTheWait searches for.
  std::fprintf(stderr, "job id %s\n", id.c_str());
}

TEST_F(FinishingGateRun, PendingJobIsWaitedForAndItsNoticeStartsAnotherTurn) { jobWaitScenario(); }

// Here the job comes from the Bash tool during the run, not from the test. It must be recorded
// under the run's owner key and announce its end, or the second answer would finish the run at
// turn two.
TEST_F(FinishingGateRun, BackgroundBashJobIsWaitedForAtTheNextFinish) {
  makeJobTable();
  ASSERT_NE(table_, nullptr);
  options_.jobWaitPollMs = 20;
  enqueue(Reply().tool("toolu_bg", "Bash", R"({"command":"sleep 0.3","run_in_background":true})"));
  enqueue(Reply().text("it runs in the background"));
  enqueue(Reply().text("it ended"));
  auto outcome = run();
  ASSERT_TRUE(outcome.has_value()) << errorName(outcome.error());
  EXPECT_EQ(outcome->stopReason, run::StopReason::EndTurn);
  EXPECT_EQ(outcome->turns, 3u);
  const auto notices = injectedTexts("<task-notification>");
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_THAT(notices[0], HasSubstr("<summary>Background job `sleep 0.3` exited after "));
  // The notice follows the second reply: the wait delivered it, not a turn boundary.
  ASSERT_GE(transcript_.messages.size(), 5u);
  // Index 3 follows from the order: the prompt, the tool call, its result, then this answer. The
  // notice comes at index 4.
  EXPECT_THAT(testing_loop::blockLines(transcript_.messages[3]),
              ElementsAre("text: it runs in the background"));
  EXPECT_THAT(testing_loop::blockLines(transcript_.messages[4])[0], StartsWith("text: <task-notification>"));
}

TEST_F(FinishingGateRun, JobOfAnotherOwnerIsNotWaitedFor) {
  makeJobTable();
  ASSERT_NE(table_, nullptr);
  // Changing one character of the key is enough to make another owner. The job would run for 30
  // seconds, so a run that did wait for it would show a status line and take far longer.
  tools::OwnerKey other = ownerKey();
  other[0] = 'f';
  auto job = tools::spawnShellJob(*table_, {.command = "sleep 30", .cwd = work_.path(),
                                            .deleteCapturesWhenDone = false, .ownerKey = other,
                                            .notifyOnExit = true});
  ASSERT_TRUE(job.has_value());
  enqueue(Reply().text("done"));
  auto outcome = run();
  ASSERT_TRUE(outcome.has_value());
  EXPECT_EQ(outcome->turns, 1u);
  EXPECT_TRUE(queue_.ofKind(static_cast<std::uint8_t>(run::NoticeKind::StatusLine)).empty());
}

TEST_F(FinishingGateRun, AbortDuringTheWaitStopsTheRun) {
  makeJobTable();
  ASSERT_NE(table_, nullptr);
  spawnJob("sleep 30");
  run::AbortSignal signal;
  options_.abortSignal = &signal;
  options_.jobWaitPollMs = 10;
  // The host's input check runs once per round: it raises the abort on the third round.
  int rounds = 0;
  // A round reads the abort flag before it calls this function. The third call raises the flag too
  // late for its own round, and the fourth round sees it and ends before asking again, so `rounds`
  // stays at exactly 3.
  options_.jobWaitInputPending = [&] {
    if (++rounds == 3) signal.flag.store(1, std::memory_order_release);
    return false;
  };
  enqueue(Reply().text("waiting"));
  auto outcome = run();
  ASSERT_TRUE(outcome.has_value());
  EXPECT_EQ(outcome->stopReason, run::StopReason::Aborted);
  EXPECT_EQ(rounds, 3);
  const auto all = queue_.kinds();
  ASSERT_FALSE(all.empty());
  // The clearing is the very last notice, so the "waiting for background job" line does not stay
  // on screen after the abort.
  EXPECT_EQ(all.back(), static_cast<std::uint8_t>(run::NoticeKind::StatusLineCleared));
}

// Twenty deliveries make twenty more turns. At answer 21 the wait has used its 20 wake-ups and the
// run finishes even though a job is still pending.
void FinishingGateRun::jobWaitCapScenario() {
  makeJobTable();
  ASSERT_NE(table_, nullptr);
  // Job k ends once file go_k exists; the file appears when the run's k-th request arrived, so
  // each wait collects exactly one ended job.
  for (int k = 1; k <= 21; ++k) {
    spawnJob(fmt::format("while [ ! -e go_{} ]; do sleep 0.01; done", k));
  }
  options_.jobWaitPollMs = 10;
  // A safety limit only: every wait but the last ends on a delivery. It is wide, so a machine
  // under load never makes a wait end on the limit instead.
  options_.jobWaitTimeoutSet = true;
  options_.jobWaitTimeoutMs = 120000;
  // Above the 21 turns needed, so that the wake-up cap ends the run and not the turn limit.
  options_.maxTurns = 30;
  for (int k = 0; k < 21; ++k) enqueue(Reply().text(fmt::format("turn {}", k + 1)));
  std::thread trigger([this] {
    // Stops at 20 on purpose: go_21 never appears, so the last job is still running when answer 21
    // proposes to finish. This shows that the cap ended the waiting and not a lack of jobs.
    for (int k = 1; k <= 20; ++k) {
      // Giving up after 60 seconds lets the thread end when the run stops early. Otherwise the
      // join below would never return.
      if (!provider_.waitForRequests(static_cast<std::size_t>(k), std::chrono::seconds(60))) return;
      work_.write(fmt::format("go_{}", k), "");
    }
  });
  auto outcome = run();
  trigger.join();
  ASSERT_TRUE(outcome.has_value()) << errorName(outcome.error());
  EXPECT_EQ(outcome->stopReason, run::StopReason::EndTurn);
  EXPECT_EQ(outcome->turns, 21u);
  EXPECT_EQ(injectedTexts("<task-notification>").size(), 20u);
}

TEST_F(FinishingGateRun, TwentyWakeupsReachTheCap) { jobWaitCapScenario(); }

TEST_F(FinishingGateRun, LexicalCoverageIsRefusedOnceWithMoreTurnsThenStopsTheRun) {
  // The knowledge graph's enumeration state as its recall would leave it: a governed seed for a
  // query that needs an enumeration, no expansion batch yet.
  support::KgEnumerationState kg;
  kg.seed = 1;
  kg.intent = 1;
  tools_.push_back(providers::ToolDefinition{.name = "KgRecall", .description = "recall"});
  RunGateServices services;
  // The gate reads `kg` and `tools_` by reference whenever the run asks, so both, like `services`,
  // have to outlive run().
  services.kgEnumerationGate = [&](bool intent) { return context::kgEnumerationGate(kg, tools_, intent); };
  options_.gateServices = &services;
  // With a limit of 1 the second turn is possible only because the refusal adds
  // kLexicalCoverageExtraTurns, making 1 + 3 = 4. The run then stops at turn 2 because of its
  // second refusal, well within that limit.
  options_.maxTurns = 1;
  enqueue(Reply().text("three items"));
  enqueue(Reply().text("still three"));
  auto outcome = run();
  ASSERT_TRUE(outcome.has_value()) << errorName(outcome.error());
  // The refusal widened the one-turn limit.
  EXPECT_EQ(outcome->stopReason, run::StopReason::ToolLoop);
  EXPECT_EQ(outcome->turns, 2u);
  const auto refused = injectedTexts("[lexical-coverage-rejected-final]");
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_EQ(refused[0], context::kLexicalCoverageRejectedText);
  EXPECT_EQ(refused[0].size(), 357u);
  // The first answer closed as commentary, the second as partial.
  std::vector<std::uint64_t> closes;
  for (const auto& n : queue_.ofKind(static_cast<std::uint8_t>(run::NoticeKind::SegmentEnd))) {
    closes.push_back(n.a);
  }
  EXPECT_THAT(closes, ElementsAre(static_cast<std::uint64_t>(run::SegmentClose::Drop),
                                  static_cast<std::uint64_t>(run::SegmentClose::Fallback)));
}

TEST_F(FinishingGateRun, OpenLedgerItemsAreNudgedTwiceAtMost) {
  run::RequirementLedger ledger;
  // Two items without the closed flag and one with it, so the nudge must count 2 and not 3. The
  // text replies never touch the ledger, which is why both nudges read the same and the third
  // answer passes on the limit of two.
  ledger.items = {run::RequirementLedgerItem{}, run::RequirementLedgerItem{},
                  run::RequirementLedgerItem{.flags = run::kRequirementItemClosed}};
  options_.requirementLedger = &ledger;
  options_.requirementLedgerEnforce = 1;
  for (int i = 0; i < 3; ++i) enqueue(Reply().text("done"));
  auto outcome = run();
  ASSERT_TRUE(outcome.has_value()) << errorName(outcome.error());
  EXPECT_EQ(outcome->stopReason, run::StopReason::EndTurn);
  EXPECT_EQ(outcome->turns, 3u);
  const auto nudges = injectedTexts("[requirement ledger]");
  ASSERT_EQ(nudges.size(), 2u);
  for (const std::string& text : nudges) {
    EXPECT_EQ(text, context::requirementLedgerNudge(2));
    EXPECT_THAT(text, HasSubstr("but 2 item(s) on your task ledger are still open"));
  }
}

TEST_F(FinishingGateRun, ShortClosedLedgerAfterChangesIsNudgedOnce) {
  run::RequirementLedger ledger;
  // With every item closed there is nothing open to nudge about, and what remains is the gate's
  // doubt about a short ledger after a file change. That kind is sent once only, so the second
  // "done" finishes the run at turn three.
  ledger.items.assign(3, run::RequirementLedgerItem{.flags = run::kRequirementItemClosed});
  options_.requirementLedger = &ledger;
  options_.requirementLedgerEnforce = 1;
  // The Write changes a file; its results carry the ledger instruction.
  enqueue(writeReply("toolu_w", "out.txt", "x\n"));
  for (int i = 0; i < 2; ++i) enqueue(Reply().text("done"));
  auto outcome = run();
  ASSERT_TRUE(outcome.has_value()) << errorName(outcome.error());
  EXPECT_EQ(outcome->turns, 3u);
  // The instruction in the tool results, then the nudge.
  const auto texts = injectedTexts("[requirement ledger]");
  // Both texts start with the same prefix although just one comes from the gate, so they are told
  // apart by position: the tool results of turn one come before the refusal of turn two.
  ASSERT_EQ(texts.size(), 2u);
  EXPECT_THAT(texts[0], HasSubstr("Before going further"));
  EXPECT_EQ(texts[1], context::kLedgerShallowNudgeText);
}

// A repository whose tests/test_a.py the run weakens by dropping an assertion.
class TestIntegrityRun : public FinishingGateRun {
 protected:
  void SetUp() override {
    FinishingGateRun::SetUp();
    repo_.write("tests/test_a.py", "def test_a():\n    assert add(1, 2) == 3\n    assert add(0, 0) == 0\n");
    // The commit has to come before the run, since the gate judges tests that existed when the run
    // started.
    repo_.commitAll("tests");
    // The run, its tools and the permission matching each hold their own working directory. All
    // three move to the repository, so that the edit and the comparison concern the same files.
    options_.workingDirectory = repo_.root();
    options_.toolContext.workingDirectory = repo_.root();
    permissions_.matchContext.workingDirectory = repo_.root();
    options_.testIntegrityEnabled = true;
  }
  Reply weakenReply() {
    // This content is put into the JSON as it stands and not through Reply::quoted, so its
    // newlines are written as the two characters `\n`. The new text keeps the first assertion and
    // drops the second.
    return Reply().tool("toolu_w", "Write",
                        "{\"file_path\":" + Reply::quoted(repo_.file("tests/test_a.py")) +
                            ",\"content\":\"def test_a():\\n    assert add(1, 2) == 3\\n\"}");
  }
  void weakenedScenario();

  context::testing_git::GitRepo repo_;
};

// The test file stays weakened throughout. The first proposal is refused with the report, and the
// second passes because the gate reports only once: the write plus two answers make three turns.
void TestIntegrityRun::weakenedScenario() {
  enqueue(weakenReply());
  enqueue(Reply().text("simplified the test"));
  enqueue(Reply().text("kept it"));
  auto outcome = run();
  ASSERT_TRUE(outcome.has_value()) << errorName(outcome.error());
  EXPECT_EQ(outcome->stopReason, run::StopReason::EndTurn);
  EXPECT_EQ(outcome->turns, 3u);
  const auto reports = injectedTexts("[test integrity]");
  ASSERT_EQ(reports.size(), 1u);
  // The excerpt marks the dropped line with "- " and shows it without its own indentation. The
  // four spaces in front are the report's.
  EXPECT_THAT(reports[0], StartsWith(std::string(kReportHead) +
                                     "- tests/test_a.py: 1 existing line(s) changed or removed\n"
                                     "    - assert add(0, 0) == 0\n"));
}

TEST_F(TestIntegrityRun, WeakenedTestIsReportedOnceThenTheRunFinishes) { weakenedScenario(); }

TEST_F(TestIntegrityRun, ObserveOnlyRecordsAndFinishes) {
  // The same edit as in the scenario above, but the first proposal is accepted: two turns instead
  // of three, and nothing is added to the transcript.
  options_.testIntegrityObserveOnly = true;
  enqueue(weakenReply());
  enqueue(Reply().text("simplified the test"));
  auto outcome = run();
  ASSERT_TRUE(outcome.has_value()) << errorName(outcome.error());
  EXPECT_EQ(outcome->turns, 2u);
  EXPECT_TRUE(injectedTexts("[test integrity]").empty());
}

// GoogleTest skips tests named DISABLED_ unless told to run them, so this one runs only as the log
// tests' child. Its full name is repeated as a string in the parent test and has to change
// together with it.
TEST_F(TestIntegrityRun, DISABLED_LogChild) {
  ASSERT_NE(loggerScenario(), nullptr);
  weakenedScenario();
}

TEST(FinishingGateLogs, TestIntegrityNudgesOnceThenKeepsTheFinish) {
  const auto child = runLoggerScenario("TestIntegrityRun.DISABLED_LogChild", "weakened", {"QUARNIKS_LOG=info"});
  // The count in this line is the one before the decision: the nudge is logged as 0/1 and the kept
  // finish as 1/1.
  EXPECT_THAT(child.err, HasSubstr("test integrity weakened=1 decision=nudge nudges=0/1"));
  EXPECT_THAT(child.err, HasSubstr("test integrity weakened=1 decision=finish_kept nudges=1/1"));
}

// ---- Log lines ----

TEST_F(FinishingGateRun, DISABLED_LogChild) {
  // Checked before the next line, because building a std::string from a null pointer is undefined.
  ASSERT_NE(loggerScenario(), nullptr);
  const std::string scenario = loggerScenario();
  // These names are the arguments that the tests below pass to logChild(). A name without a branch
  // fails the child here instead of leaving a log without the expected lines.
  if (scenario == "verification") {
    verificationScenario();
  } else if (scenario == "obligations") {
    obligationScenario();
  } else if (scenario == "host check") {
    hostCheckScenario();
  } else if (scenario == "stop hooks") {
    stopHookScenario();
  } else if (scenario == "job wait") {
    jobWaitScenario();
  } else if (scenario == "job wait cap") {
    jobWaitCapScenario();
  } else {
    FAIL() << "unknown scenario " << scenario;
  }
}

// Runs one scenario in a new process with logging at info, the level these tests need for the
// lines they look for. They read `err`, the child's stderr.
support::testing_logs::ChildRun logChild(std::string_view scenario) {
  return runLoggerScenario("FinishingGateRun.DISABLED_LogChild", scenario, {"QUARNIKS_LOG=info"});
}

TEST(FinishingGateLogs, VerificationNudgesCountToTwo) {
  const auto child = logChild("verification");
  EXPECT_THAT(child.err, HasSubstr("verification final gate nudge 1/2"));
  EXPECT_THAT(child.err, HasSubstr("verification final gate nudge 2/2"));
  // The total rules out a third nudge, which the two searches above would not notice.
  EXPECT_EQ(countOccurrences(child.err, "verification final gate nudge"), 2);
}

TEST(FinishingGateLogs, ObligationNudgesCountToThree) {
  const auto child = logChild("obligations");
  for (int n = 1; n <= 3; ++n) {
    // The needle number equals the nudge number, so the log also proves the list order: nudge 2
    // names "make check-2".
    EXPECT_THAT(child.err, HasSubstr(fmt::format("task obligation nudge {}/3 needle=make check-{}", n, n)));
  }
  EXPECT_EQ(countOccurrences(child.err, "task obligation nudge"), 3);
}

TEST(FinishingGateLogs, HostCheckDecisionsEndExhausted) {
  const auto child = logChild("host check");
  // As with test integrity, the counter shows the continuations already used, so three failures
  // read 0/2, 1/2 and 2/2. The verification and Stop hook lines count the current one and start at
  // 1.
  EXPECT_THAT(child.err, HasSubstr("host check verdict=failed passed=0/1 exit=1 decision=continue_run "
                                   "continuations=0/2"));
  EXPECT_THAT(child.err, HasSubstr("decision=continue_run continuations=1/2"));
  EXPECT_THAT(child.err, HasSubstr("decision=finish_exhausted continuations=2/2"));
}

TEST(FinishingGateLogs, StopHookBlocksCountToFiveThenFinish) {
  const auto child = logChild("stop hooks");
  for (int n = 1; n <= 5; ++n) EXPECT_THAT(child.err, HasSubstr(fmt::format("Stop hook block {}/5", n)));
  // The trailing space keeps the search to the numbered lines. The sixth block is logged with
  // other words and must not be counted.
  EXPECT_EQ(countOccurrences(child.err, "Stop hook block "), 5);
  EXPECT_THAT(child.err, HasSubstr("Stop hook asked to continue again; block budget 5 spent, finishing"));
}

TEST(FinishingGateLogs, JobWaitBeginsAndDeliversAfterTheWait) {
  const auto child = logChild("job wait");
  const std::size_t at = child.err.find("job id ");
  ASSERT_NE(at, std::string::npos) << child.err;
  // The 7 is the length of "job id ", so the cut starts at the id's first character.
  const std::string id = child.err.substr(at + 7, tools::kJobIdLength);
  EXPECT_THAT(child.err, HasSubstr("job wait begin turn=1 pending=1 first=" + id));
  EXPECT_THAT(child.err, HasSubstr("job notification delivered after wait id=" + id + " turn=1 wakeups=1"));
  EXPECT_EQ(countOccurrences(child.err, "job wait begin"), 1);
}

TEST(FinishingGateLogs, TwentiethWakeupReachesTheCap) {
  const auto child = logChild("job wait cap");
  // Turn 21 is the first after twenty deliveries. The count below shows that each of the twenty
  // came from the end-of-turn wait and not from a turn's start.
  EXPECT_THAT(child.err, HasSubstr("job wait cap reached turn=21 wakeups=20 max_wakeups=20"));
  EXPECT_EQ(countOccurrences(child.err, "job notification delivered after wait"), 20);
}

}  // namespace
}  // namespace engine::loop
