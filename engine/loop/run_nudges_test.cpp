// The turn-start nudges: their texts, the two steps' decisions over their switches, thresholds
// and the shared nudge budget, the silent-round count of committed rounds, and real runs on the
// loopback fake provider where the nudges reach the next request and the log.
#include "engine/loop/run_nudges.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "engine/loop/loop_fixture_test.h"
#include "engine/loop/reply_commit.h"
#include "engine/support/log_capture_test.h"
#include "engine/tools/file_tools/install.h"
#include "tests/support/matchers.h"

namespace engine::loop {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using testing_loop::LoopRun;
using testing_loop::Reply;

// Collects the user messages whose first block is text, in transcript order. Only that first block
// is looked at, so a user message that opens with another kind of block is left out, even if text
// follows it.
std::vector<std::string> userTexts(const providers::Transcript& transcript) {
  std::vector<std::string> out;
  for (const providers::TranscriptMessage& m : transcript.messages) {
    if (!m.assistant && !m.blocks.empty() && m.blocks[0].kind == providers::BlockKind::Text) {
      out.push_back(m.blocks[0].first);
    }
  }
  return out;
}

// ---- Texts ----

TEST(NudgeTexts, EachTextIsItsMarkerItsNumberAndItsFixedWords) {
  const std::string first = deliveryCadenceText(1, 40);
  EXPECT_TRUE(first.starts_with("[delivery cadence]\nYou have made 40 tool calls in this run without "
                                "creating or changing any file."));
  EXPECT_TRUE(first.ends_with("into a notes file or your task ledger before continuing."));
  // The sum is the fixed part before the number, the digits, and the tail. For level 1 the fixed
  // part is the 19-byte marker plus the 14 bytes of "You have made ", which gives 33; "40" adds 2.
  // Any change to the wording, even a space, has to be matched here.
  EXPECT_EQ(first.size(), 33u + 2u + 449u);

  const std::string second = deliveryCadenceText(2, 123);
  EXPECT_TRUE(second.starts_with("[delivery cadence]\n123 tool calls in this run and still no file "
                                 "created or changed. Stop widening the search."));
  EXPECT_TRUE(second.ends_with("only then continue investigating if anything is left."));
  // Level 2 has no head, so only the 19-byte marker comes before the three digits of 123.
  EXPECT_EQ(second.size(), 19u + 3u + 265u);

  const std::string progress = progressUpdateText(7);
  EXPECT_TRUE(progress.starts_with("[progress update]\n7 tool rounds in a row have gone by without a "
                                   "word to the user. In this same reply, first give one or two "
                                   "sentences of progress \xE2\x80\x94 the stage you are at"));
  EXPECT_TRUE(progress.ends_with("the next tool call, or the final answer if nothing is left to do."));
  // size() counts bytes, not characters: each of the two dashes in the tail takes three bytes in
  // UTF-8.
  EXPECT_EQ(progress.size(), 18u + 1u + 355u);
}

// ---- The delivery cadence ----

struct CadenceCase {
  std::string_view name;
  bool enforce = false;
  bool observe = false;
  // Copied into the exploration counter; the test sets the thresholds to 3 and 6 for every row.
  std::uint32_t calls = 0;
  bool producing = false;
  // Sets levelsReached alone. The state's nudges still start at 0, so a row that begins at level 1
  // and reaches level 2 expects one nudge, not two.
  std::uint8_t levelsBefore = 0;
  std::uint8_t nudgeCountBefore = 0;
  // Expected.
  std::uint8_t levelsAfter = 0;
  // The state's own count, which starts at 0 in each row, while nudgeCountAfter is the shared
  // count and starts from nudgeCountBefore.
  std::uint8_t nudgesAfter = 0;
  std::uint8_t nudgeCountAfter = 0;
  std::string_view message{};  // the start of the appended message; empty: none
};

// Each row changes what one check sees, so a failing row points at the check that moved. The calls
// sit on the edges of the thresholds: 2 and 3 around the first, 5 and 6 around the second. The
// rows with a shared count of 13 rely on that being at or above kNudgeBudget: the enforcing one
// must do nothing, while the observing one still reaches level 1 and leaves the count at 13.
TEST(DeliveryCadenceStep, DecidesByItsSwitchesThresholdsLevelsAndTheBudget) {
  const CadenceCase cases[] = {
      {.name = "both switches off", .calls = 99},
      {.name = "below the first threshold", .enforce = true, .calls = 2},
      {.name = "level 1 at the first threshold", .enforce = true, .calls = 3, .levelsAfter = 1,
       .nudgesAfter = 1, .nudgeCountAfter = 1, .message = "[delivery cadence]\nYou have made 3 tool calls"},
      {.name = "both thresholds passed: level 1 only", .enforce = true, .calls = 50, .levelsAfter = 1,
       .nudgesAfter = 1, .nudgeCountAfter = 1, .message = "[delivery cadence]\nYou have made 50 "},
      {.name = "level 1 reached, below the second", .enforce = true, .calls = 5, .levelsBefore = 1,
       .levelsAfter = 1},
      {.name = "level 2 at the second threshold", .enforce = true, .calls = 6, .levelsBefore = 1,
       .levelsAfter = 2, .nudgesAfter = 1, .nudgeCountAfter = 1,
       .message = "[delivery cadence]\n6 tool calls in this run and still"},
      {.name = "both levels reached", .enforce = true, .calls = 500, .levelsBefore = 2, .levelsAfter = 2},
      {.name = "a produced file closes the gate", .enforce = true, .calls = 9, .producing = true},
      {.name = "the budget spent", .enforce = true, .calls = 9, .nudgeCountBefore = 13,
       .nudgeCountAfter = 13},
      {.name = "observing only", .observe = true, .calls = 3, .levelsAfter = 1},
      {.name = "observing ignores the budget", .observe = true, .calls = 3, .nudgeCountBefore = 13,
       .levelsAfter = 1, .nudgeCountAfter = 13},
      {.name = "enforce wins over observe", .enforce = true, .observe = true, .calls = 3, .levelsAfter = 1,
       .nudgesAfter = 1, .nudgeCountAfter = 1, .message = "[delivery cadence]\nYou have made 3 "},
  };
  for (const CadenceCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Options, state and transcript are built anew for each row, so no level, count or message
    // carries over to the next.
    RunOptions options;
    options.deliveryCadenceEnforce = c.enforce;
    options.deliveryCadenceObserve = c.observe;
    options.deliveryCadenceFirstThreshold = 3;
    options.deliveryCadenceSecondThreshold = 6;
    DeliveryCadenceState state;
    state.counter.explorations = c.calls;
    state.counter.producing = c.producing;
    state.levelsReached = c.levelsBefore;
    std::uint8_t nudgeCount = c.nudgeCountBefore;
    providers::Transcript transcript;
    ASSERT_THAT(runDeliveryCadenceStep(state, options, nudgeCount, transcript), testing_support::IsOk());
    EXPECT_EQ(state.levelsReached, c.levelsAfter);
    EXPECT_EQ(state.nudges, c.nudgesAfter);
    EXPECT_EQ(nudgeCount, c.nudgeCountAfter);
    const std::vector<std::string> texts = userTexts(transcript);
    // An empty message means that the transcript must hold no user text at all, which is how the
    // observing rows show that they decide without appending.
    if (c.message.empty()) {
      EXPECT_TRUE(texts.empty());
    } else {
      ASSERT_EQ(texts.size(), 1u);
      EXPECT_TRUE(texts[0].starts_with(c.message)) << texts[0];
    }
  }
}

// Follows one state over three turn starts with the count fixed at 7, past both 3 and 6. The first
// call gives level 1, the second finds 7 >= 6 and gives level 2, and the third finds levelsReached
// at 2 and does nothing.
TEST(DeliveryCadenceStep, CallsPastBothThresholdsGiveLevelOneThenLevelTwoAtTheNextTurnStart) {
  RunOptions options;
  options.deliveryCadenceEnforce = true;
  options.deliveryCadenceFirstThreshold = 3;
  options.deliveryCadenceSecondThreshold = 6;
  DeliveryCadenceState state;
  state.counter.explorations = 7;
  std::uint8_t nudgeCount = 0;
  providers::Transcript transcript;
  for (int turn = 0; turn < 3; ++turn) {
    ASSERT_THAT(runDeliveryCadenceStep(state, options, nudgeCount, transcript), testing_support::IsOk());
  }
  const std::vector<std::string> texts = userTexts(transcript);
  // Three calls but two messages: the third turn start must stay silent.
  ASSERT_EQ(texts.size(), 2u);
  EXPECT_EQ(texts[0], deliveryCadenceText(1, 7));
  EXPECT_EQ(texts[1], deliveryCadenceText(2, 7));
  // With one gate running and no earlier nudges, its own count and the shared count end up equal.
  EXPECT_EQ(state.nudges, 2);
  EXPECT_EQ(nudgeCount, 2);
}

// ---- The progress update ----

constexpr Int128 kMs = 1'000'000;

// The defaults describe a silence that exactly meets both thresholds of the test, so a row names
// only the condition it breaks or the switch it sets. Without a switch the same silence decides
// nothing.
struct ProgressCase {
  std::string_view name;
  bool enforce = false;
  bool observe = false;
  std::uint8_t mode = 0;
  bool child = false;
  std::uint32_t silentRounds = 3;
  // How long before `now` the last visible text came; a negative value puts that text after `now`.
  Int128 sinceVisibleMs = 10'000;
  std::uint8_t decisionsBefore = 0;
  std::uint8_t nudgeCountBefore = 0;
  // Expected.
  bool decided = false;
  bool message = false;
};

// Both thresholds are inclusive: 3 rounds and 10,000 ms are enough, while 2 rounds or 9,999 ms are
// not. The row at -5 ms puts the last text later than `now`; the step takes that as zero silence,
// which falls short of 10,000 ms. In the mode rows, mode 0 is refused only because the run is a
// child, and mode 1 goes through in the same child run.
TEST(ProgressUpdateStep, DecidesByItsSwitchesModeRoundsTimeAndTheBudget) {
  const ProgressCase cases[] = {
      {.name = "both switches off"},
      {.name = "enforced at both thresholds", .enforce = true, .decided = true, .message = true},
      {.name = "tool-notice mode 2", .enforce = true, .mode = 2},
      {.name = "mode 0 in a child run", .enforce = true, .child = true},
      {.name = "mode 1 in a child run", .enforce = true, .mode = 1, .child = true, .decided = true,
       .message = true},
      {.name = "two decisions taken", .enforce = true, .decisionsBefore = 2},
      {.name = "too few silent rounds", .enforce = true, .silentRounds = 2},
      {.name = "too little silent time", .enforce = true, .sinceVisibleMs = 9'999},
      {.name = "the clock ran backwards", .enforce = true, .sinceVisibleMs = -5},
      {.name = "the budget spent", .enforce = true, .nudgeCountBefore = 13},
      {.name = "observing only", .observe = true, .decided = true},
      {.name = "observing ignores the budget", .observe = true, .nudgeCountBefore = 13, .decided = true},
  };
  for (const ProgressCase& c : cases) {
    SCOPED_TRACE(c.name);
    RunOptions options;
    options.progressUpdatesEnforce = c.enforce;
    options.progressUpdatesObserve = c.observe;
    options.toolNoticeMode = c.mode;
    options.childRun = c.child;
    options.progressSilentRoundsThreshold = 3;
    options.progressMinSilentMs = 10'000;
    // 1,000,000 ms in nanoseconds, large enough that subtracting a row's silence leaves a positive
    // time.
    const Int128 now = 1'000'000 * kMs;
    ProgressUpdateState state;
    state.silentRounds = c.silentRounds;
    // Set equal to silentRounds so that the check further down can show that the step leaves the
    // peak alone.
    state.maxSilentRounds = c.silentRounds;
    state.lastVisibleTextNs = now - c.sinceVisibleMs * kMs;
    state.decisions = c.decisionsBefore;
    std::uint8_t nudgeCount = c.nudgeCountBefore;
    providers::Transcript transcript;
    ASSERT_THAT(runProgressUpdateStep(state, options, nudgeCount, now, transcript), testing_support::IsOk());
    const std::vector<std::string> texts = userTexts(transcript);
    if (c.decided) {
      EXPECT_EQ(state.decisions, c.decisionsBefore + 1);
      // The next decision needs a new stretch of silence.
      EXPECT_EQ(state.silentRounds, 0u);
      EXPECT_TRUE(state.lastVisibleTextNs == now);
    } else {
      EXPECT_EQ(state.decisions, c.decisionsBefore);
      // An undecided step keeps the silence running, also when only the spent budget held it back,
      // so the same stretch can still lead to a decision later.
      EXPECT_EQ(state.silentRounds, c.silentRounds);
    }
    // Holds for decided rows too: the decision resets silentRounds to 0 but not the largest value
    // reached.
    EXPECT_EQ(state.maxSilentRounds, c.silentRounds);
    if (c.message) {
      ASSERT_EQ(texts.size(), 1u);
      // The text must carry the round count from before the reset, here 3, and not the 0 left in
      // the state afterwards.
      EXPECT_EQ(texts[0], progressUpdateText(c.silentRounds));
      EXPECT_EQ(state.nudges, 1);
      EXPECT_EQ(nudgeCount, c.nudgeCountBefore + 1);
    } else {
      EXPECT_TRUE(texts.empty());
      EXPECT_EQ(state.nudges, 0);
      EXPECT_EQ(nudgeCount, c.nudgeCountBefore);
    }
  }
}

// With both thresholds at 0 every turn start qualifies, even though each decision resets the
// silence. Only the limit on decisions can then stop the step, so four turn starts give two
// messages.
TEST(ProgressUpdateStep, DecidesAtMostTwicePerRun) {
  RunOptions options;
  options.progressUpdatesEnforce = true;
  options.progressSilentRoundsThreshold = 0;
  options.progressMinSilentMs = 0;
  ProgressUpdateState state;
  std::uint8_t nudgeCount = 0;
  providers::Transcript transcript;
  for (int turn = 0; turn < 4; ++turn) {
    // The time moves on by 1 ms per turn, as a run's clock would; with a minimum of 0 ms the
    // amount makes no difference.
    ASSERT_THAT(runProgressUpdateStep(state, options, nudgeCount, (turn + 1) * kMs, transcript),
                testing_support::IsOk());
  }
  EXPECT_EQ(userTexts(transcript).size(), 2u);
  EXPECT_EQ(state.decisions, 2);
  EXPECT_EQ(state.nudges, 2);
  EXPECT_EQ(nudgeCount, 2);
}

// Feeds one state a series of replies. Two silent tool rounds raise the count and the peak to 2
// and leave the time at 5, because only visible text moves it in this function.
TEST(CommittedRound, SilentToolRoundsCountAndVisibleTextRestartsTheSilence) {
  ProgressUpdateState state;
  state.lastVisibleTextNs = 5;
  noteCommittedRound(state, true, 0, 10);
  noteCommittedRound(state, true, 0, 20);
  EXPECT_EQ(state.silentRounds, 2u);
  EXPECT_EQ(state.maxSilentRounds, 2u);
  EXPECT_TRUE(state.lastVisibleTextNs == 5);
  // A reply without tools and without visible text changes nothing.
  noteCommittedRound(state, false, 0, 30);
  EXPECT_EQ(state.silentRounds, 2u);
  EXPECT_TRUE(state.lastVisibleTextNs == 5);
  // Four bytes of text in a tool round end the silence: the count goes to 0 and the time to 40,
  // while the peak stays at 2.
  noteCommittedRound(state, true, 4, 40);
  EXPECT_EQ(state.silentRounds, 0u);
  EXPECT_EQ(state.maxSilentRounds, 2u);
  EXPECT_TRUE(state.lastVisibleTextNs == 40);
  noteCommittedRound(state, true, 0, 50);
  // Text without tools resets as well: the round before raised the count to 1, and this one brings
  // it back to 0 at time 60.
  noteCommittedRound(state, false, 1, 60);
  EXPECT_EQ(state.silentRounds, 0u);
  EXPECT_TRUE(state.lastVisibleTextNs == 60);
  // One more silent round at the largest 32-bit value must leave it there; a wrap to 0 would look
  // like fresh visible text.
  state.silentRounds = std::numeric_limits<std::uint32_t>::max();
  noteCommittedRound(state, true, 0, 70);
  EXPECT_EQ(state.silentRounds, std::numeric_limits<std::uint32_t>::max());
}

// The run kind matters in mode 0 only, which is why that mode is checked for both kinds.
TEST(ProgressUpdates, ApplyByToolNoticeModeAndChildRun) {
  EXPECT_TRUE(progressUpdatesApply(0, false));
  EXPECT_FALSE(progressUpdatesApply(0, true));
  EXPECT_TRUE(progressUpdatesApply(1, true));
  EXPECT_FALSE(progressUpdatesApply(2, false));
}

// ---- Real runs ----

class NudgeRun : public LoopRun {
 protected:
  // GoogleTest calls this once, before the first test of the suite; SetUp below runs again for
  // each test.
  static void SetUpTestSuite() { tools::installFileToolHandlers(); }
  void SetUp() override {
    // The base fixture is set up first, and Read is then added to the tools it leaves.
    LoopRun::SetUp();
    tools_.push_back(providers::ToolDefinition{.name = "Read"});
  }
  // Turn 1 reads the notes three times; turn 2 answers.
  void threeReadsThenAnswer() {
    // The file really exists in the work directory, so the three reads have something to return.
    const std::string notes = work_.write("notes.txt", "the notes\n");
    // The doubled braces are fmt's way to write a literal brace around the JSON object.
    const std::string input = fmt::format("{{\"file_path\":\"{}\"}}", notes);
    // All three calls are in one reply without text. That makes three exploration calls but a
    // single silent round, which is why the tests pair a cadence threshold of 3 with a progress
    // threshold of 1.
    enqueue(Reply().tool("toolu_1", "Read", input).tool("toolu_2", "Read", input).tool("toolu_3", "Read", input));
    enqueue(Reply().text("done"));
  }
};

// At the first turn start the count is 0 and below 3, so the first request carries no nudge. The
// three reads bring it to 3, and the second turn start appends level 1 in time for the second
// request.
TEST_F(NudgeRun, ThreeReadsReachTheFirstCadenceLevelBeforeTheSecondRequest) {
  options_.deliveryCadenceEnforce = true;
  options_.deliveryCadenceFirstThreshold = 3;
  options_.deliveryCadenceSecondThreshold = 6;
  threeReadsThenAnswer();
  auto outcome = run();
  ASSERT_TRUE(outcome.has_value()) << errorName(outcome.error());
  EXPECT_EQ(outcome->stopReason, run::StopReason::EndTurn);
  const std::vector<std::string> requests = bodies();
  ASSERT_EQ(requests.size(), 2u);
  std::string expected;
  // The request body is JSON, where the marker's line break is escaped, so the expected text goes
  // through the same escaping. The substr below then cuts off the surrounding quotes, because the
  // text may be only part of a longer string.
  support::appendJsonString(expected, deliveryCadenceText(1, 3));
  EXPECT_THAT(requests[0], Not(HasSubstr("[delivery cadence]")));
  EXPECT_THAT(requests[1], HasSubstr(expected.substr(1, expected.size() - 2)));
  const std::vector<std::string> texts = userTexts(transcript_);
  ASSERT_FALSE(texts.empty());
  // Exactly one copy: the nudge stays in the transcript but must not be appended again.
  EXPECT_EQ(std::count(texts.begin(), texts.end(), deliveryCadenceText(1, 3)), 1);
}

// The run makes the same three reads with the same first threshold, but without the enforce
// switch, so no request may contain the marker.
TEST_F(NudgeRun, WithTheCadenceOffNothingIsCounted) {
  options_.deliveryCadenceFirstThreshold = 3;
  threeReadsThenAnswer();
  auto outcome = run();
  ASSERT_TRUE(outcome.has_value()) << errorName(outcome.error());
  for (const std::string& body : bodies()) EXPECT_THAT(body, Not(HasSubstr("[delivery cadence]")));
}

// A threshold of 0 is met by 0 silent rounds, so the nudge is due before the model has replied at
// all, and its text says "0 tool rounds in a row".
TEST_F(NudgeRun, ProgressThresholdsZeroFireAtTheFirstTurnStartWithNoSilentRound) {
  options_.progressUpdatesEnforce = true;
  options_.progressSilentRoundsThreshold = 0;
  options_.progressMinSilentMs = 0;
  enqueue(Reply().text("done"));
  auto outcome = run();
  ASSERT_TRUE(outcome.has_value()) << errorName(outcome.error());
  const std::vector<std::string> requests = bodies();
  ASSERT_EQ(requests.size(), 1u);
  // The backslash is doubled in the source so that the search looks for the two characters \n, as
  // they stand in the JSON body.
  EXPECT_THAT(requests[0], HasSubstr("[progress update]\\n0 tool rounds in a row"));
  // The nudge comes after the user's message, which stays the request the run answers.
  const std::vector<std::string> texts = userTexts(transcript_);
  ASSERT_EQ(texts.size(), 2u);
  EXPECT_EQ(texts[0], "read the notes please");
  EXPECT_EQ(texts[1], progressUpdateText(0));
}

// The reads meet both gates at the second turn start: 3 exploration calls for the cadence and 1
// silent round for the progress update. At the first turn start both counts are 0, so neither
// fires early.
TEST_F(NudgeRun, BothNudgesAtOneTurnStartPutTheCadenceFirst) {
  options_.deliveryCadenceEnforce = true;
  options_.deliveryCadenceFirstThreshold = 3;
  options_.progressUpdatesEnforce = true;
  options_.progressSilentRoundsThreshold = 1;
  options_.progressMinSilentMs = 0;
  threeReadsThenAnswer();
  auto outcome = run();
  ASSERT_TRUE(outcome.has_value()) << errorName(outcome.error());
  const std::vector<std::string> texts = userTexts(transcript_);
  ASSERT_GE(texts.size(), 2u);
  // Compares the last two user texts, so the result does not depend on how many came before them.
  EXPECT_EQ(texts[texts.size() - 2], deliveryCadenceText(1, 3));
  EXPECT_EQ(texts.back(), progressUpdateText(1));
}

// The write comes in the first reply and the reads in the second. Without the write, three reads
// would meet the threshold of 3 at the third turn start; the run is enforcing, so only the closed
// gate keeps the marker out of the requests.
TEST_F(NudgeRun, AWrittenFileClosesTheCadenceForTheRestOfTheRun) {
  // The permissions hold a pointer to this local, so it has to stay alive until run() returns.
  std::atomic<std::uint8_t> bypass{static_cast<std::uint8_t>(tools::PermissionMode::BypassPermissions)};
  permissions_.mode = &bypass;
  tools_.push_back(providers::ToolDefinition{.name = "Write"});
  options_.deliveryCadenceEnforce = true;
  options_.deliveryCadenceFirstThreshold = 3;
  std::vector<journal::ToolObservationRecord> seen;
  // The sink captures `seen` by reference and copies each record into it, so the records can be
  // checked once the run is over.
  options_.toolObservationSink = [&seen](const journal::ToolObservationRecord& record) {
    seen.push_back(record);
    return true;
  };
  // Queued ahead of the helper's two replies, so the run takes three turns: write, read three
  // times, answer.
  enqueue(Reply().tool("toolu_w", "Write",
                       "{\"file_path\":" + Reply::quoted(work_.file("out.txt")) + ",\"content\":\"x\"}"));
  threeReadsThenAnswer();
  auto outcome = run();
  ASSERT_TRUE(outcome.has_value()) << errorName(outcome.error());
  for (const std::string& body : bodies()) EXPECT_THAT(body, Not(HasSubstr("[delivery cadence]")));
  ASSERT_EQ(seen.size(), 1u);
  // std::get throws if the record holds another alternative, so this line checks its type as well.
  const auto& record = std::get<journal::DeliveryCadenceRecord>(seen[0].record);
  EXPECT_TRUE(record.mutationsOccurred);
  // The three reads came after the write and are not in the count: once something has been
  // produced, exploration calls no longer add to it.
  EXPECT_EQ(record.explorationCalls, 0u);
  EXPECT_EQ(record.levelsReached, 0);
}

// The log lines, from a child whose standard error is read.
TEST_F(NudgeRun, DISABLED_LogChild) {
  // The DISABLED_ prefix keeps this test out of a normal run. The two NudgeLog tests start it by
  // name in a child process with a scenario set; without a scenario it stops here.
  ASSERT_NE(support::testing_logs::loggerScenario(), nullptr);
  const std::string scenario = support::testing_logs::loggerScenario();
  // Any scenario other than "enforce" observes.
  if (scenario == "enforce") {
    options_.deliveryCadenceEnforce = true;
    options_.progressUpdatesEnforce = true;
  } else {
    options_.deliveryCadenceObserve = true;
    options_.progressUpdatesObserve = true;
  }
  // The same thresholds serve both scenarios: the single round of three reads meets the first
  // cadence level and one silent round, so each gate decides exactly once, and 3 calls stay below
  // the second level.
  options_.deliveryCadenceFirstThreshold = 3;
  options_.deliveryCadenceSecondThreshold = 6;
  options_.progressSilentRoundsThreshold = 1;
  options_.progressMinSilentMs = 0;
  threeReadsThenAnswer();
  auto outcome = run();
  ASSERT_TRUE(outcome.has_value());
}

// The numbers follow from the three reads in one silent round: 3 exploration calls, nudge 1 of 2
// from each gate, and a peak of 1 silent round. The line with max_silent_rounds reports the totals
// and is not one that the steps themselves log.
TEST(NudgeLog, EnforcedNudgesLogTheirCounts) {
  const auto child = support::testing_logs::runLoggerScenario("NudgeRun.DISABLED_LogChild", "enforce",
                                                              {"QUARNIKS_LOG=info"});
  EXPECT_THAT(child.err, HasSubstr("delivery cadence nudge 1/2 exploration_calls=3\n"));
  EXPECT_THAT(child.err, HasSubstr("progress update nudge 1/2\n"));
  EXPECT_THAT(child.err, HasSubstr("progress update decisions=1 nudges=1 max_silent_rounds=1\n"));
  // An enforcing gate must not log an observing line as well.
  EXPECT_EQ(support::testing_logs::countOccurrences(child.err, "observe"), 0);
}

// The same reads lead to the same decisions, logged as level 1 and decision 1 of 2, with no nudge
// behind them.
TEST(NudgeLog, ObservingGatesLogTheirDecisionsOnly) {
  const auto child = support::testing_logs::runLoggerScenario("NudgeRun.DISABLED_LogChild", "observe",
                                                              {"QUARNIKS_LOG=info"});
  EXPECT_THAT(child.err, HasSubstr("delivery cadence observe level=1 exploration_calls=3\n"));
  EXPECT_THAT(child.err, HasSubstr("progress update observe decision 1/2 silent_rounds=1\n"));
  // The space after "nudge" matters: it matches the "nudge 1/2" lines of an enforcing gate but not
  // a "nudges=" count in a line of totals.
  EXPECT_EQ(support::testing_logs::countOccurrences(child.err, "nudge "), 0);
}

}  // namespace
}  // namespace engine::loop
