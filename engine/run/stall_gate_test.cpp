/*
 * Builds small gate states by hand and checks the cause, the recorded decision, the log texts, the
 * pending-result matching and the request classifiers. A helper fills the ring the way a writer
 * would, advancing position and count together, so the tests need no real tool rounds. Tables of
 * named cases cover the thresholds and phrase boundaries, with a trace that tells which row
 * failed. Transcript messages are kept in local vectors that outlive the views borrowed from them.
 */
#include "engine/run/stall_gate.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace engine::run {
namespace {

using providers::ContentBlock;
using providers::TranscriptMessage;

// A state whose ring holds the given signatures (named after their index) and the given
// number of stale rounds.
StallGateState stateWith(std::uint32_t staleRounds, const std::vector<std::uint64_t>& ring) {
  StallGateState s;
  s.staleRounds = staleRounds;
  for (std::uint64_t sig : ring) {
    // The position wraps but the count does not, so pass at most 32 signatures; a larger count
    // would trip the assert in mostRepeatedRecentCall.
    RecentToolCall& e = s.ring[s.ringPosition];
    e.signature = sig;
    // The name comes from the signature, so 5 gives "tool5" and entries with equal signatures also
    // share a name.
    e.setToolName("tool" + std::to_string(sig));
    s.ringPosition = (s.ringPosition + 1) % kStallRingCapacity;
    ++s.ringCount;
  }
  return s;
}

TEST(StallGateCheck, CausesFollowStaleRoundsAndRepeats) {
  struct Case {
    const char* name;
    std::uint32_t stale;
    std::vector<std::uint64_t> ring;
    std::optional<StallCause> want;
  };
  // The rows sit on both sides of each limit: 3 and 4 stale rounds with four repeats, then 7 and 8
  // without them. In {1, 2, 1, 2, 1, 2} each signature occurs three times, one short of the limit.
  const std::vector<Case> cases = {
      {"no stale rounds", 0, {1, 1, 1, 1}, std::nullopt},
      {"four stale, one call four times", 4, {1, 1, 1, 1}, StallCause::Repeating},
      {"four stale, nothing repeated four times", 4, {1, 2, 1, 2, 1, 2}, std::nullopt},
      {"three stale, four repeats", 3, {7, 7, 7, 7}, std::nullopt},
      {"eight stale, nothing repeated four times", 8, {1, 2, 3, 1, 2, 3}, StallCause::Stale},
      {"eight stale, one repeated four times", 8, {1, 2, 1, 1, 3, 1}, StallCause::Repeating},
      {"seven stale, nothing repeated", 7, {1, 2, 3}, std::nullopt},
  };
  const StallGateConfig config;  // 4, 4, 8
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a fresh state with no decision recorded, so an earlier row cannot silence a
    // later one.
    EXPECT_EQ(checkStallGate(stateWith(c.stale, c.ring), config), c.want);
  }
}

TEST(StallGateCheck, AnswersNoneOnceDecided) {
  // Nine stale rounds also pass the stale limit of 8, so this shows that the repeating cause is
  // preferred when both hold.
  StallGateState s = stateWith(9, {5, 5, 5, 5});
  ASSERT_EQ(checkStallGate(s, {}), StallCause::Repeating);
  const StallGateDecision d = decideStallGate(s, StallCause::Repeating);
  EXPECT_EQ(s.decisionCount, 1);
  EXPECT_TRUE(s.decisionPresent);
  EXPECT_EQ(d.repeats, 4u);
  EXPECT_EQ(d.staleRounds, 9u);
  EXPECT_EQ(d.entry.toolName(), "tool5");
  // More stale rounds would satisfy both thresholds again; the recorded decision alone keeps the
  // answer empty.
  s.staleRounds = 20;
  EXPECT_EQ(checkStallGate(s, {}), std::nullopt);
}

TEST(StallGateDecide, FirstOfTiedSignaturesInRingOrderWins) {
  // Signatures 3 and 9 both occur twice, and 3 stands first. The thresholds are not met here,
  // which is fine because decideStallGate records the cause it is given without checking it.
  StallGateState s = stateWith(4, {3, 9, 9, 3, 4});
  s.round = 12;
  const StallGateDecision d = decideStallGate(s, StallCause::Stale);
  EXPECT_EQ(d.entry.signature, 3u);
  EXPECT_EQ(d.repeats, 2u);
  EXPECT_EQ(d.round, 12u);
  // The stored copy must agree with the returned one.
  EXPECT_EQ(s.decision.entry.toolName(), "tool3");
}

TEST(StallGateDecide, DecisionCountSaturates) {
  StallGateState s = stateWith(1, {1});
  // Starts at the top of the byte's range, so one more decision would wrap to 0 if it were simply
  // added.
  s.decisionCount = 255;
  decideStallGate(s, StallCause::Stale);
  EXPECT_EQ(s.decisionCount, 255);
}

TEST(StallGateLines, DecisionAndSummaries) {
  StallGateState s = stateWith(4, {2, 2, 2, 2});
  s.round = 6;
  const StallGateDecision d = decideStallGate(s, StallCause::Repeating);
  EXPECT_EQ(stallGateDecisionLine(StallGateMode::Enforce, d),
            "stall gate enforce: cause=repeating stale_rounds=4 repeats=4 tool=tool2 round=6");
  // The first 33 characters reach past the mode word, which is the part that differs from the line
  // above.
  EXPECT_EQ(stallGateDecisionLine(StallGateMode::Observe, d).substr(0, 33),
            "stall gate observe: cause=repeati");
  // Deciding does not update these two maxima, so the test sets them; the decisions=1 in the
  // summary comes from the call above.
  s.maxStaleRounds = 4;
  s.maxRepeats = 4;
  EXPECT_EQ(stallGateSummaryLine(s), "stall gate decisions=1 rounds=6 max_stale_rounds=4 max_repeats=4");
  EXPECT_EQ(progressUpdateSummaryLine({2, 3, 7}),
            "progress update decisions=2 nudges=3 max_silent_rounds=7");
}

TEST(StallGateNames, ToolNameKeepsFirst64Bytes) {
  RecentToolCall e;
  // The temporary string is gone by the next line, so reading the name there relies on the bytes
  // having been copied inline.
  e.setToolName(std::string(100, 'x'));
  EXPECT_EQ(e.toolName(), std::string(64, 'x'));
}

// An entry as it stands before matching: waiting, with only its signature and expected block set.
PendingToolCall pendingAt(std::uint64_t signature, std::uint64_t block) {
  PendingToolCall p;
  p.outcomeSignature = signature;
  p.resultIndex = block;
  p.pending = true;
  return p;
}

TEST(StallGateMatch, FindsResultBlocksAndDropsMissingOnes) {
  // The results are in the second message, because only the newest one is searched; hence the
  // message index of 1 expected below.
  std::vector<TranscriptMessage> messages(2);
  messages[0].assistant = true;
  messages[1].blocks.push_back(ContentBlock::toolResult("a", "first result"));
  messages[1].blocks.push_back(ContentBlock::text("not a result"));
  messages[1].blocks.push_back(ContentBlock::toolResult("c", "third result"));

  StallGateState s;
  s.pending[0] = pendingAt(10, 0);
  s.pending[1] = pendingAt(11, 1);  // a text block: dropped
  s.pending[2] = pendingAt(12, 7);  // past the blocks: dropped
  s.pending[3] = pendingAt(13, 2);
  // Trace: slot 0 matches. Slot 1 is dropped and takes entry 13, which matches there. Slot 2 holds
  // entry 12, whose block 7 is past the three blocks, so it is dropped too and two entries remain.
  s.pendingCount = 4;
  // Starting from 1 shows that the two drops are added to the earlier total and do not replace it.
  s.droppedPending = 1;

  matchPendingToolResults(s, messages);
  ASSERT_EQ(s.pendingCount, 2u);
  EXPECT_EQ(s.droppedPending, 3u);
  EXPECT_EQ(s.pending[0].outcomeSignature, 10u);
  EXPECT_EQ(s.pending[0].content, "first result");
  EXPECT_TRUE(s.pending[0].matched);
  EXPECT_FALSE(s.pending[0].pending);
  EXPECT_EQ(s.pending[0].messageIndex, 1u);
  // The last entry moved into the first dropped slot and was examined there.
  EXPECT_EQ(s.pending[1].outcomeSignature, 13u);
  EXPECT_EQ(s.pending[1].blockIndex, 2u);
  EXPECT_EQ(s.pending[1].content, "third result");
}

TEST(StallGateMatch, NoMessagesDropsEverythingAndSaturates) {
  StallGateState s;
  s.pending[0] = pendingAt(1, 0);
  s.pending[1] = pendingAt(2, 0);
  s.pendingCount = 2;
  // Already at the maximum, so the two drops below must leave it unchanged.
  s.droppedPending = 4294967295u;
  // An empty span means there is no result message, so each entry is removed in turn from slot 0.
  matchPendingToolResults(s, {});
  EXPECT_EQ(s.pendingCount, 0u);
  EXPECT_EQ(s.droppedPending, 4294967295u);
}

TEST(LatestUserRequest, SkipsAssistantAndNudges) {
  std::vector<TranscriptMessage> messages(4);
  messages[0].blocks.push_back(ContentBlock::text("count the files"));
  messages[1].assistant = true;
  messages[1].blocks.push_back(ContentBlock::text("working"));
  // Not an assistant message, but a tool result is not text, so the search must go on to older
  // messages.
  messages[2].blocks.push_back(ContentBlock::toolResult("a", "x"));
  messages[3].blocks.push_back(ContentBlock::text("[test integrity] tests were weakened"));
  EXPECT_EQ(findLatestUserRequest(messages), "count the files");
  EXPECT_EQ(findLatestUserRequest({}), "");
}

TEST(CountingQuestion, PhrasesAndBoundaries) {
  struct Case {
    const char* text;
    bool want;
  };
  // Only the bytes directly beside the phrase matter: "a_b how many c_d" passes although its
  // neighbours contain underscores, while "how many_" fails. The Chinese rows have characters
  // touching the phrase and still pass, but a lone "几" is not a listed phrase.
  const Case cases[] = {
      {"How Many files are there?", true},
      {"(hOW mAnY)", true},
      {"how many", true},
      {"somehow many things", false},
      {"how manyfold", false},
      {"how_many", false},
      {"2how many", false},
      {"_how many", false},
      {"how many_", false},
      {"_how many_", false},
      {"the count of_lines", false},
      {"list all_", false},
      {"a_b how many c_d", true},
      {"how many 2", true},
      {"tell me the number of tests", true},
      {"the count of lines", true},
      {"please count the rows", true},
      {"list all, then stop", true},
      {"list every module", true},
      {"find all matching files", true},
      {"every matching entry", true},
      {"listall", false},
      {"just fix the bug", false},
      {"这个目录里有多少个文件", true},
      {"请全部列出", true},
      {"几", false},
      {"", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(isCountingQuestion(c.text), c.want);
  }
}

}  // namespace
}  // namespace engine::run
