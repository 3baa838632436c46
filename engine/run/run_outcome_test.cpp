/*
 * Checks the word tables, the abort mapping, the abort signal and the end-of-run report. The
 * report tests pass a queue whose callback stores each notice in a Seen object, or an empty queue
 * that drops it. Death tests cover the values that end the process, matching the "broken
 * invariant" text written to stderr.
 */
#include "engine/run/run_outcome.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace engine::run {
namespace {

TEST(StopReasonName, NamesTheElevenReasons) {
  const std::vector<std::string_view> want = {
      "end_turn",  "max_turns",    "aborted", "tool_error",           "api_error", "tool_loop",
      "suspended", "backgrounded", "budget",  "max_tokens_exhausted", "stalled"};
  for (std::uint8_t i = 0; i <= kMaxStopReason; ++i) {
    // The index is printed through int because a uint8_t would be streamed as a character.
    EXPECT_EQ(stopReasonName(static_cast<StopReason>(i)), want[i]) << int{i};
  }
  EXPECT_EQ(stopReasonName(StopReason::EndTurn), "end_turn");
}

TEST(StopReasonNameDeathTest, ValueAboveTenIsBrokenInvariant) {
  // 11 is the first value past kMaxStopReason. The void cast discards the result of a
  // [[nodiscard]] function.
  EXPECT_DEATH((void)stopReasonName(static_cast<StopReason>(11)), "broken invariant");
}

TEST(AbortReasonName, NamesReasonsAndFoldsHighValues) {
  const std::vector<std::string_view> want = {"not_aborted",   "user_ctrl_c", "timeout",
                                              "max_turns",     "api_error",   "user_interrupt",
                                              "host_failure",  "evaluation_budget"};
  for (std::uint8_t i = 0; i < 8; ++i) EXPECT_EQ(abortReasonName(i), want[i]);
  // 8 is the first value past the table and 255 the largest a byte can hold; both fold to the last
  // word.
  EXPECT_EQ(abortReasonName(std::uint8_t{8}), "evaluation_budget");
  EXPECT_EQ(abortReasonName(std::uint8_t{255}), "evaluation_budget");
}

TEST(FinishVerdictName, ReadsLowThreeBits) {
  struct Case {
    std::uint8_t value;
    std::string_view word;
  };
  // 6 and 7 fit in three bits but have no word of their own. 8 and 12 have bit 3 set, which the
  // mask removes, leaving 0 and 4.
  const Case cases[] = {{0, "finish_passed"},   {1, "finish_tainted"}, {2, "finish_unavailable"},
                        {3, "finish_exhausted"}, {4, "record_only"},    {5, "continue_run"},
                        {6, "continue_run"},     {7, "continue_run"},   {8, "finish_passed"},
                        {12, "record_only"}};
  for (const Case& c : cases) EXPECT_EQ(finishVerdictName(c.value), c.word) << int{c.value};
}

TEST(StopReasonForAbort, EvaluationBudgetIsBudgetOthersAborted) {
  // Runs over 0 to 6, so NotAborted is mapped to Aborted as well.
  for (std::uint8_t i = 0; i < 7; ++i) EXPECT_EQ(stopReasonForAbort(i), StopReason::Aborted);
  EXPECT_EQ(stopReasonForAbort(7), StopReason::Budget);
  EXPECT_EQ(stopReasonName(stopReasonForAbort(7)), "budget");
}

TEST(StopReasonForAbortDeathTest, ReasonOfEightIsBrokenInvariant) {
  EXPECT_DEATH((void)stopReasonForAbort(8), "broken invariant");
}

TEST(AbortSignal, RaiseSetsReasonAndFlag) {
  AbortSignal signal;
  EXPECT_FALSE(signal.raised());
  signal.raise(AbortReason::UserInterrupt);
  EXPECT_TRUE(signal.raised());
  // 5 is the number of UserInterrupt, so this pins the stored byte as well as the enum name.
  EXPECT_EQ(signal.reason.load(), 5);
}

// Keeps the words and identities as owned strings, because the views inside a stored notice don't
// own their text.
struct Seen {
  std::vector<RunStatusNotice> notices;
  std::vector<std::string> words;
  std::vector<std::string> identities;
  RunTag tag{};
};

void record(void* context, const RunTag& runTag, const RunStatusNotice& notice) {
  auto* seen = static_cast<Seen*>(context);
  seen->tag = runTag;
  seen->notices.push_back(notice);
  // std::get throws if the notice carries another payload type, so a wrong payload fails the test
  // here.
  const auto& p = std::get<RunFinishedPayload>(notice.payload);
  seen->words.emplace_back(p.stopReason);
  seen->identities.emplace_back(p.runIdentity);
}

TEST(ReportRunFinished, ReportsKind37ThenCopiesOutcome) {
  Seen seen;
  const UserMessageQueue queue{.context = &seen, .reportStatus = record};
  // The numbers differ from one another and from the defaults, so a swapped or skipped field shows
  // up in the checks below.
  const RunOutcome outcome{.turns = 4,
                           .toolCalls = 9,
                           .costUsd = 1.25,
                           .stopReason = StopReason::Backgrounded,
                           .error = 0};
  RunOutcome result;
  reportRunFinished(result, queue, RunTag{77, 1}, "run-7", 3, outcome);
  ASSERT_EQ(seen.notices.size(), 1U);
  EXPECT_EQ(seen.notices[0].kind, 37);
  EXPECT_EQ(seen.tag, (RunTag{77, 1}));
  EXPECT_EQ(seen.words[0], "backgrounded");
  EXPECT_EQ(seen.identities[0], "run-7");
  // Reading the stored payload after the call works because the views in it refer to string
  // literals and the static word table.
  const auto& p = std::get<RunFinishedPayload>(seen.notices[0].payload);
  EXPECT_EQ(p.costUsd, 1.25);
  EXPECT_EQ(p.optionByte, 3);
  EXPECT_EQ(p.turns, 4U);
  EXPECT_EQ(p.toolCalls, 9U);
  EXPECT_EQ(result.stopReason, StopReason::Backgrounded);
  EXPECT_EQ(result.turns, 4U);
  EXPECT_EQ(result.costUsd, 1.25);
}

TEST(ReportRunFinished, QueueWithoutOperationStillCopies) {
  RunOutcome result;
  // A default queue has a null reportStatus, so report does nothing; the outcome, including error
  // 4, must still reach the result.
  reportRunFinished(result, UserMessageQueue{}, RunTag{}, "", 0,
                    RunOutcome{.costUsd = 0, .stopReason = StopReason::Stalled, .error = 4});
  EXPECT_EQ(result.stopReason, StopReason::Stalled);
  EXPECT_EQ(result.error, 4);
}

TEST(ReportRunFinishedDeathTest, StopReasonAboveTenEndsProcess) {
  RunOutcome result;
  RunOutcome bad;
  bad.stopReason = static_cast<StopReason>(12);
  // The queue has no callback, so the process ends in the word lookup and not in a notice handler.
  EXPECT_DEATH(reportRunFinished(result, UserMessageQueue{}, RunTag{}, "", 0, bad), "broken invariant");
}

}  // namespace
}  // namespace engine::run
