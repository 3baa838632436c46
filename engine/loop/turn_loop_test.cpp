// Whole runs of the turn loop against the loopback fake provider: text replies, tool calls with
// early starts and permission refusals, commits and continuations, aborts and checkpoints.
#include "engine/loop/turn_loop.h"

#include <atomic>
#include <filesystem>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "engine/loop/loop_fixture_test.h"
#include "engine/loop/reply_commit.h"
#include "engine/tools/hooks/hook_runner.h"
#include "tests/support/matchers.h"

namespace engine::loop {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using testing_loop::Reply;

TEST(PriceTable, ChosenByModelNameIgnoringCase) {
  struct Case {
    std::string_view model;
    PriceTable prices;
  };
  // The second name contains both words and gets the opus prices, because choosePriceTable looks
  // for opus first. The empty name is shorter than either word, so no match is possible and the
  // default row applies.
  const Case cases[] = {
      {"zoziri-OPUS-4", {15, 75, 18.75, 1.5}},
      {"haiku-and-opus", {15, 75, 18.75, 1.5}},
      {"Zoziri-Haiku-4-5", {1, 5, 1.25, 0.1}},
      {"zoziri-sonnet-4-5", {3, 15, 3.75, 0.3}},
      {"", {3, 15, 3.75, 0.3}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.model);
    // Exact equality of doubles is fine here: both sides come from the same literals, with no
    // arithmetic between.
    EXPECT_EQ(choosePriceTable(c.model), c.prices);
  }
}

TEST(PriceTable, UsageCostAddsEachCountAtItsPrice) {
  // This name contains neither opus nor haiku, so it takes the default row of 3, 15, 3.75 and 0.3.
  const PriceTable sonnet = choosePriceTable("sonnet");
  // A million tokens divided by 10^6 is exactly 1.0, so the cost is the price itself and can be
  // compared exactly. The four prices differ, so a count multiplied by the wrong price, such as
  // cache read by cache write, would show.
  EXPECT_EQ(usageCost(sonnet, providers::TokenUsage{.inputTokens = 1000000}), 3.0);
  EXPECT_EQ(usageCost(sonnet, providers::TokenUsage{.outputTokens = 1000000}), 15.0);
  EXPECT_EQ(usageCost(sonnet, providers::TokenUsage{.cacheReadTokens = 1000000}), 0.3);
  EXPECT_EQ(usageCost(sonnet, providers::TokenUsage{.cacheCreationTokens = 1000000}), 3.75);
  EXPECT_EQ(usageCost(sonnet, providers::TokenUsage{}), 0.0);
}

TEST(TurnLimit, SaturatesInsteadOfWrapping) {
  EXPECT_EQ(turnLimit(8, 0), 8u);
  EXPECT_EQ(turnLimit(8, 3), 11u);
  // No room is left above maxTurns here, so even 2 extra turns saturate.
  EXPECT_EQ(turnLimit(0xFFFFFFFFu, 2), 0xFFFFFFFFu);
  // The room is 0xF, or 15, and 0x20 is 32, so the limit saturates. A plain 32-bit sum would wrap
  // to 0x10 and end the run after 16 turns.
  EXPECT_EQ(turnLimit(0xFFFFFFF0u, 0x20), 0xFFFFFFFFu);
}

// Gives these tests their own suite name; the scripted provider, the notice queue, the transcript
// and run() come from the shared fixture.
class TurnLoopRun : public testing_loop::ToolLoopRun {};

TEST_F(TurnLoopRun, TextReplyEndsTheRunWithEndTurn) {
  sink_.install(options_);
  enqueue(Reply().text("All done.").usage(1000000));

  auto outcome = run();
  ASSERT_TRUE(outcome.has_value()) << errorName(outcome.error());
  EXPECT_EQ(outcome->stopReason, run::StopReason::EndTurn);
  EXPECT_EQ(outcome->turns, 1u);
  EXPECT_EQ(outcome->toolCalls, 0u);
  // One million input tokens at the default 3 dollars per million. The other token counts must
  // stay at zero for this to be exact.
  EXPECT_EQ(outcome->costUsd, 3.0);

  // The checkpoint falls after the text and before the turn's end, which is what lets a sink
  // refuse a finished reply before it enters the transcript.
  EXPECT_THAT(sink_.calls(), ElementsAre("started 1/0", "text", "checkpoint 1", "ended 1/0 0,0"));
  // Turn start, turn context, stream opened, segment begins, the stream's notices, the request
  // outcome, the cleared status, turn progress, the final segment end, run finished.
  EXPECT_THAT(queue_.kinds(), ElementsAre(6, 26, 2, 21, 10, 0, 10, 28, 7, 27, 22, 37));
  const auto outcomes = queue_.ofKind(28);
  ASSERT_EQ(outcomes.size(), 1u);
  EXPECT_EQ(outcomes[0].text, "success");
  const auto segmentEnds = queue_.ofKind(22);
  ASSERT_EQ(segmentEnds.size(), 1u);
  EXPECT_EQ(segmentEnds[0].a, static_cast<std::uint64_t>(run::SegmentClose::Commit));
  const auto finished = queue_.ofKind(37);
  ASSERT_EQ(finished.size(), 1u);
  EXPECT_EQ(finished[0].text, "end_turn");
  EXPECT_EQ(finished[0].a, 1u);

  // The fixture's transcript starts with one user message, so the reply is the second entry. The
  // message counts in the tests below include that opening message too.
  ASSERT_EQ(transcript_.messages.size(), 2u);
  EXPECT_TRUE(transcript_.messages[1].assistant);
  EXPECT_THAT(testing_loop::blockLines(transcript_.messages[1]), ElementsAre("text: All done."));
}

// initialise stops the run after set-up but before the first boundary, so no turn opens toward the
// sink. finishRun still runs, which is why notice 37 is the single one reported.
TEST_F(TurnLoopRun, ZeroTurnLimitSendsNothing) {
  sink_.install(options_);
  options_.maxTurns = 0;
  auto outcome = run();
  ASSERT_TRUE(outcome.has_value());
  EXPECT_EQ(outcome->stopReason, run::StopReason::MaxTurns);
  EXPECT_EQ(outcome->turns, 0u);
  EXPECT_TRUE(sink_.calls().empty());
  EXPECT_THAT(queue_.kinds(), ElementsAre(37));
  EXPECT_TRUE(provider_.requests().empty());
}

TEST_F(TurnLoopRun, TheRunRegistersItsIdentityInTheRequirementLedger) {
  run::RequirementLedger ledger;
  // Registration must overwrite this old value; a ledger that kept it would still be tied to the
  // earlier run.
  ledger.identity = "an earlier run";
  options_.requirementLedger = &ledger;
  options_.maxTurns = 0;  // set-up alone registers
  ASSERT_TRUE(run().has_value());
  EXPECT_EQ(ledger.identity, "0123456789abcdef01234567");  // the actor identity: the run tag

  // With no ledger identity named in the options, setUp asks actorIdentity(), which follows the
  // alternate identity once the flag is set.
  options_.alternateIdentity = testing_loop::tagOf("fedcba9876543210fedcba98");
  options_.useAlternateIdentity = true;
  ASSERT_TRUE(run().has_value());
  EXPECT_EQ(ledger.identity, "fedcba9876543210fedcba98");

  // The alternate identity is still switched on here, so this also shows the order of choice: a
  // non-empty ledger identity wins over the actor identity.
  options_.requirementLedgerIdentity = "host-named";
  ASSERT_TRUE(run().has_value());
  EXPECT_EQ(ledger.identity, "host-named");
}

TEST_F(TurnLoopRun, WithoutAnEventSinkTheRunIsTheSame) {
  enqueue(Reply().text("fine"));
  auto outcome = run();
  ASSERT_TRUE(outcome.has_value());
  EXPECT_EQ(outcome->stopReason, run::StopReason::EndTurn);
  // The same list as in the run with a sink: status notices travel through the queue and do not
  // depend on a sink being installed.
  EXPECT_THAT(queue_.kinds(), ElementsAre(6, 26, 2, 21, 10, 0, 10, 28, 7, 27, 22, 37));
}

TEST_F(TurnLoopRun, ToolTurnRunsReadEarlyDeclinesAnAskAndSendsBothResults) {
  const std::string notes = work_.write("notes.txt", "alpha\nbeta\n");
  testing_loop::DispatchLog dispatches;
  options_.toolContext.dispatchObserver = &dispatches;
  // Nobody can answer a prompt in this mode, so the ask raised for the Write ends as a refusal
  // instead of waiting.
  permissions_.nonInteractive = true;
  sink_.install(options_);
  // While the reply still streams (its text after the calls), the Read has already finished.
  bool readFinishedWhileStreaming = false;
  sink_.onEmit = [&](const StreamSinkEvent& event) {
    if (event.kind == SinkEventKind::TextChunk) {
      readFinishedWhileStreaming = dispatches.waitFinished("toolu_read", std::chrono::seconds(20));
    }
  };
  Reply first;
  first.tool("toolu_read", "Read", fmt::format("{{\"file_path\":\"{}\"}}", notes))
      .tool("toolu_write", "Write",
            fmt::format("{{\"file_path\":\"{}\",\"content\":\"x\"}}", work_.file("out.txt")))
      .text("Reading and writing.");
  enqueue(first);
  enqueue(Reply().text("Read it."));

  auto outcome = run();
  ASSERT_TRUE(outcome.has_value()) << errorName(outcome.error());
  EXPECT_EQ(outcome->stopReason, run::StopReason::EndTurn);
  EXPECT_EQ(outcome->turns, 2u);
  // The declined Write counts as a tool call too, although it was never dispatched.
  EXPECT_EQ(outcome->toolCalls, 2u);
  EXPECT_TRUE(readFinishedWhileStreaming);
  // Started early and adopted: the batch did not run it again.
  EXPECT_EQ(dispatches.startsOf("toolu_read"), 1u);
  EXPECT_EQ(dispatches.startsOf("toolu_write"), 0u);

  // The opening message, the reply with both calls, one user message with both results, and the
  // final answer. A refused call still needs its result there, because each tool_use must be
  // answered by a tool_result with its id.
  ASSERT_EQ(transcript_.messages.size(), 4u);
  const auto results = testing_loop::blockLines(transcript_.messages[2]);
  ASSERT_EQ(results.size(), 2u);
  EXPECT_THAT(results[0], HasSubstr("tool_result toolu_read "));
  EXPECT_THAT(results[0], HasSubstr("alpha"));
  EXPECT_THAT(results[1], HasSubstr("tool_result toolu_write error "));
  EXPECT_THAT(results[1], HasSubstr("user declined 'Write' via prompt"));
  EXPECT_THAT(results[1], HasSubstr("\"code\":\"permission_denied\""));

  // The second request carries both results in block order.
  const auto sent = bodies();
  ASSERT_EQ(sent.size(), 2u);
  const std::size_t readAt = sent[1].find("\"tool_use_id\":\"toolu_read\"");
  const std::size_t writeAt = sent[1].find("\"tool_use_id\":\"toolu_write\"");
  ASSERT_NE(readAt, std::string::npos);
  ASSERT_NE(writeAt, std::string::npos);
  EXPECT_LT(readAt, writeAt);
  EXPECT_FALSE(std::filesystem::exists(work_.file("out.txt")));

  // Both calls report a decision, the allowed one included. The Write's notice keeps the word ask
  // and names the prompt as its source, while the refusal itself shows in the tool result as
  // permission_denied.
  const auto decisions = queue_.ofKind(36);
  ASSERT_EQ(decisions.size(), 2u);
  EXPECT_EQ(decisions[0].text, "allow");
  EXPECT_EQ(decisions[0].extra, "permission_chain");
  EXPECT_EQ(decisions[1].text, "ask");
  EXPECT_EQ(decisions[1].extra, "user_prompt");
  EXPECT_EQ(decisions[1].a, 0u);
  EXPECT_THAT(sink_.callsStartingWith("ended"), ElementsAre("ended 1/0 0,0", "ended 2/0 0,0"));
}

// What has started by the time the reply's text (after its calls) streams.
TEST_F(TurnLoopRun, EarlyStartsAreLimitedToEightAndSkipWorktreeSwitchesAndHooks) {
  struct Case {
    std::string_view name;
    std::vector<std::pair<std::string, std::string>> calls;  // id, tool
    bool hooks = false;
    // One entry for each call in the same order: 1 if it must have started before the reply's text
    // is emitted, 0 if it must still be waiting.
    std::vector<std::size_t> startedWhileStreaming;  // per call
  };
  const std::string notes = work_.write("notes.txt", "n\n");
  const std::string read = fmt::format("{{\"file_path\":\"{}\"}}", notes);
  // Nine is one more than the limit of early starts, so the last Read has to wait for the batch.
  std::vector<std::pair<std::string, std::string>> nine;
  for (int i = 0; i < 9; ++i) nine.emplace_back(fmt::format("toolu_{}", i), "Read");
  // In the second row the Read waits as well, though it could start early by itself: it comes
  // after a call that switches the worktree, and an early start could read from the wrong tree.
  const Case cases[] = {
      {"nine reads", nine, false, {1, 1, 1, 1, 1, 1, 1, 1, 0}},
      {"after a worktree switch", {{"toolu_w", "EnterWorktree"}, {"toolu_r", "Read"}}, false, {0, 0}},
      {"with PreToolUse hooks", {{"toolu_r", "Read"}}, true, {0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing_loop::DispatchLog dispatches;
    options_.toolContext.dispatchObserver = &dispatches;
    tools::HookConfig hooks;
    // The matcher names no tool used in the reply. The Read is held back all the same, so the
    // presence of a PreToolUse group is enough to prevent its early start.
    hooks.preToolUse.push_back(tools::HookGroup{.matcher = "Nothing", .commands = {"true"}, .timeouts = {}});
    permissions_.hooks = c.hooks ? &hooks : nullptr;
    testing_loop::RecordingSink sink;
    sink.install(options_);
    std::vector<std::size_t> seen;
    sink.onEmit = [&](const StreamSinkEvent& event) {
      // Only the first reply's text: the second turn's comes after the batch ran.
      if (event.kind != SinkEventKind::TextChunk || !seen.empty()) return;
      // Waits just for the calls that should have started, because waiting for the others would
      // use up the full 20 seconds each. The start counts are then read for all calls, so an
      // unexpected start is still noticed.
      for (std::size_t i = 0; i < c.calls.size(); ++i) {
        if (c.startedWhileStreaming[i] == 1) {
          EXPECT_TRUE(dispatches.waitFinished(c.calls[i].first, std::chrono::seconds(20)));
        }
      }
      for (const auto& call : c.calls) seen.push_back(dispatches.startsOf(call.first));
    };
    Reply reply;
    // The Read calls share one existing file; the other tool gets an empty object as its input.
    for (const auto& [id, tool] : c.calls) reply.tool(id, tool, tool == "Read" ? read : "{}");
    reply.text("calls above");
    enqueue(reply);
    enqueue(Reply().text("done"));
    auto outcome = run();
    ASSERT_TRUE(outcome.has_value());
    EXPECT_EQ(seen, c.startedWhileStreaming);
    // hooks lives inside this iteration while permissions_ outlives it, so the pointer is cleared
    // before its target is destroyed. The observer and the sink are also local, but the next
    // iteration installs new ones before it runs.
    permissions_.hooks = nullptr;
  }
}

TEST_F(TurnLoopRun, DenyRuleRefusesTheCallWithItsEnvelope) {
  std::vector<tools::PermissionRuleSource> sources(1);
  // The rule has an empty specifier: naming Bash is enough to refuse this command.
  sources[0].deny.push_back(tools::ListedRule{.rule = tools::PermissionRule{.tool = "Bash", .specifier = {}}, .origin = "test"});
  permissions_.importedRules = &sources;
  enqueue(Reply().tool("toolu_bash", "Bash", "{\"command\":\"echo hi\"}"));
  enqueue(Reply().text("ok"));

  auto outcome = run();
  ASSERT_TRUE(outcome.has_value());
  // A refusal does not stop the run. It goes back to the model as an error result, and the second
  // reply then ends the run normally.
  EXPECT_EQ(outcome->stopReason, run::StopReason::EndTurn);
  ASSERT_GE(transcript_.messages.size(), 3u);
  const auto results = testing_loop::blockLines(transcript_.messages[2]);
  ASSERT_EQ(results.size(), 1u);
  EXPECT_THAT(results[0], HasSubstr("tool 'Bash' denied by permission rule or permission mode"));
  const auto decisions = queue_.ofKind(36);
  // The deny comes from the permission chain with no ask before it, so there is one decision and
  // no prompt.
  ASSERT_EQ(decisions.size(), 1u);
  EXPECT_EQ(decisions[0].text, "deny");
  EXPECT_EQ(decisions[0].extra, "permission_chain");
}

TEST_F(TurnLoopRun, BrokenToolInputIsCommittedRepaired) {
  // The input breaks off after a comma inside an array. The repair drops the comma and closes the
  // array and the object, giving {"a":[1,2]}, so the transcript holds valid JSON that can be sent
  // again with the next request.
  enqueue(Reply().tool("toolu_1", "Glob", "{\"a\":[1,2,"));
  enqueue(Reply().text("done"));
  auto outcome = run();
  ASSERT_TRUE(outcome.has_value());
  ASSERT_GE(transcript_.messages.size(), 2u);
  EXPECT_THAT(testing_loop::blockLines(transcript_.messages[1]),
              ElementsAre("tool_use toolu_1 Glob {\"a\":[1,2]}"));
}

TEST_F(TurnLoopRun, CutOffRepliesAreContinuedThreeTimesThenTakenAsFinal) {
  // The first three cut-off replies each earn a continuation. The fourth is cut off too, but the
  // allowance is used up, and since it has text it is accepted as the final answer.
  for (int i = 0; i < 4; ++i) enqueue(Reply().text(fmt::format("part {}", i)).stop("max_tokens"));
  auto outcome = run();
  ASSERT_TRUE(outcome.has_value());
  EXPECT_EQ(outcome->stopReason, run::StopReason::EndTurn);
  EXPECT_EQ(outcome->turns, 4u);
  const auto continuations = queue_.ofKind(35);
  ASSERT_EQ(continuations.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    // The notice carries the number of this continuation, counted from 1, and the limit of 3.
    EXPECT_EQ(continuations[i].a, i + 1);
    EXPECT_EQ(continuations[i].b, 3u);
  }
  EXPECT_EQ(provider_.requests().size(), 4u);
  // Every continuation is the newest user message of the next request.
  ASSERT_EQ(transcript_.messages.size(), 8u);
  // One opening message, four replies and three continuations make eight, with the first
  // continuation at index 2, right after the first cut-off reply.
  EXPECT_THAT(testing_loop::blockLines(transcript_.messages[2]),
              ElementsAre("text: " + std::string(kContinuationText)));
}

TEST_F(TurnLoopRun, CutOffReplyWithoutTextAfterThreeContinuationsIsExhausted) {
  for (int i = 0; i < 3; ++i) enqueue(Reply().text("more").stop("max_tokens"));
  // This reply stops at the token limit with no text at all. After three continuations there is
  // nothing to take as an answer, so the stop reason is MaxTokensExhausted and not EndTurn as in
  // the test above.
  enqueue(Reply().stop("max_tokens"));
  auto outcome = run();
  ASSERT_TRUE(outcome.has_value());
  EXPECT_EQ(outcome->stopReason, run::StopReason::MaxTokensExhausted);
  EXPECT_EQ(outcome->turns, 4u);
}

TEST_F(TurnLoopRun, ContinuationTurnLeavesQueuedMessagesInTheQueue) {
  enqueue(Reply().text("cut").stop("max_tokens"));
  enqueue(Reply().text("rest"));
  queue_.pushMessage("typed before the run");
  sink_.install(options_);
  // Typed while the cut-off reply streams: the continuation's boundary must not take it.
  sink_.onEmit = [&](const StreamSinkEvent&) {
    // Turn 1's boundary has polled twice before the stream opens, so the condition holds from the
    // first event on. Turn 2's boundary clears skipQueuedInputOnce without polling, and the run
    // ends before a third boundary could take the message.
    if (queue_.polls() == 2) queue_.pushMessage("typed meanwhile");
  };
  auto outcome = run();
  ASSERT_TRUE(outcome.has_value());
  EXPECT_EQ(outcome->turns, 2u);
  // Turn 1's boundary polled the message and then the empty queue; turn 2's did not poll.
  EXPECT_EQ(queue_.polls(), 2u);
  for (const auto& message : transcript_.messages) {
    for (const std::string& line : testing_loop::blockLines(message)) {
      EXPECT_THAT(line, Not(HasSubstr("typed meanwhile")));
    }
  }
}

// The whole reply has arrived when the sink refuses it. The run must then end without adding the
// answer to the transcript, so just the opening message is left.
TEST_F(TurnLoopRun, CheckpointRefusalEndsWithBudgetAndDoesNotCommit) {
  sink_.install(options_);
  sink_.refuseCheckpoint = true;
  enqueue(Reply().text("refused answer"));
  auto outcome = run();
  ASSERT_TRUE(outcome.has_value());
  EXPECT_EQ(outcome->stopReason, run::StopReason::Budget);
  EXPECT_EQ(outcome->turns, 1u);
  EXPECT_THAT(sink_.callsStartingWith("ended"), ElementsAre("ended 1/0 1,2"));
  EXPECT_EQ(transcript_.messages.size(), 1u);
  const auto ends = queue_.ofKind(22);
  ASSERT_EQ(ends.size(), 1u);
  // The segment closes as None because its text was shown but not committed; an accepted reply
  // closes as Commit.
  EXPECT_EQ(ends[0].a, static_cast<std::uint64_t>(run::SegmentClose::None));
  const auto kinds = queue_.kinds();
  // Needed before the next line, where size() - 2 on a shorter list would wrap around and index
  // out of bounds.
  ASSERT_GE(kinds.size(), 2u);
  // After an accepted reply the segment end, 22, stands between 27 and 37. Here 27 comes directly
  // before 37, so the segment was closed earlier.
  EXPECT_EQ(kinds[kinds.size() - 2], 27);
  EXPECT_EQ(kinds.back(), 37);
}

TEST_F(TurnLoopRun, SinkStopEndsTheRunAsRejectedByPolicy) {
  sink_.install(options_);
  // The sink asks for the stop at its first emission, while the reply is still being streamed.
  sink_.stopAtEmit = 1;
  enqueue(Reply().text("first chunk").text("second"));
  auto outcome = run();
  ASSERT_TRUE(outcome.has_value());
  EXPECT_EQ(outcome->stopReason, run::StopReason::Budget);
  // The turn ends with the same pair, 1,2, as after a refused checkpoint, and the partial text is
  // dropped. An abort in the middle of a stream ends with 1,0 and keeps its text.
  EXPECT_THAT(sink_.callsStartingWith("ended"), ElementsAre("ended 1/0 1,2"));
  EXPECT_EQ(transcript_.messages.size(), 1u);
}

TEST_F(TurnLoopRun, AbortMidStreamKeepsTheTextAndEndsTheTurnAborted) {
  run::AbortSignal abort;
  options_.abortSignal = &abort;
  sink_.install(options_);
  sink_.onEmit = [&](const StreamSinkEvent& event) {
    // Raising the signal from inside the emission guarantees that the text has been received
    // before the abort takes effect.
    if (event.kind == SinkEventKind::TextChunk) abort.raise(run::AbortReason::UserInterrupt);
  };
  // The text arrives, then the body hangs until the abort ends the stream.
  testing_support::ScriptedResponse hanging =
      testing_support::sseResponse(Reply().text("partial answer").head());
  // The fault position equals the number of pieces, so all of them are delivered before the body
  // hangs.
  testing_support::setBodyFault(hanging, testing_support::ScriptedResponse::Fault::HangInBody,
                                hanging.pieces.size());
  enqueue(std::move(hanging));

  auto outcome = run();
  ASSERT_TRUE(outcome.has_value()) << errorName(outcome.error());
  EXPECT_EQ(outcome->stopReason, run::StopReason::Aborted);
  EXPECT_EQ(outcome->turns, 1u);
  EXPECT_THAT(sink_.callsStartingWith("ended"), ElementsAre("ended 1/0 1,0"));
  ASSERT_EQ(transcript_.messages.size(), 2u);
  EXPECT_TRUE(transcript_.messages[1].assistant);
  EXPECT_THAT(testing_loop::blockLines(transcript_.messages[1]), ElementsAre("text: partial answer"));
}

TEST_F(TurnLoopRun, AbortBeforeTheFirstTurnWithEvaluationBudgetIsBudget) {
  run::AbortSignal abort;
  // The signal's reason picks the stop reason: this one gives Budget, while a user interrupt gives
  // Aborted. No cost budget is set in this test, so the result can't come from the cost check.
  abort.raise(run::AbortReason::EvaluationBudget);
  options_.abortSignal = &abort;
  sink_.install(options_);
  auto outcome = run();
  ASSERT_TRUE(outcome.has_value());
  EXPECT_EQ(outcome->stopReason, run::StopReason::Budget);
  // The boundary runs before startTurnState raises the turn number, so a stop here reports zero
  // turns and the sink never sees one begin.
  EXPECT_EQ(outcome->turns, 0u);
  EXPECT_TRUE(sink_.calls().empty());
  EXPECT_TRUE(provider_.requests().empty());
}

TEST_F(TurnLoopRun, TurnLimitStopsAfterAToolTurn) {
  // The limit is tested at the loop-back, once 1 >= 1 after the tool phase. The call therefore
  // still runs and its result is the third message; the run stops before asking the model about
  // it.
  options_.maxTurns = 1;
  enqueue(Reply().tool("toolu_1", "Glob", "{\"pattern\":\"*.none\"}"));
  auto outcome = run();
  ASSERT_TRUE(outcome.has_value());
  EXPECT_EQ(outcome->stopReason, run::StopReason::MaxTurns);
  EXPECT_EQ(outcome->turns, 1u);
  EXPECT_EQ(outcome->toolCalls, 1u);
  EXPECT_EQ(transcript_.messages.size(), 3u);
}

TEST_F(TurnLoopRun, QueuedMessagesAreTakenAtTheBoundaryInOrder) {
  queue_.pushMessage("  first \n");
  // Trimming leaves nothing of this message, so it is skipped without ending the polling, and the
  // one behind it is still taken.
  queue_.pushMessage(" \t\r\n ");
  queue_.pushMessage("second");
  enqueue(Reply().text("ok"));
  auto outcome = run();
  ASSERT_TRUE(outcome.has_value());
  // The opening message, two queued ones and the reply. Queued messages are not joined: each
  // becomes a user message of its own, with its outer blanks removed.
  ASSERT_EQ(transcript_.messages.size(), 4u);
  EXPECT_THAT(testing_loop::blockLines(transcript_.messages[1]), ElementsAre("text: first"));
  EXPECT_THAT(testing_loop::blockLines(transcript_.messages[2]), ElementsAre("text: second"));
}

TEST_F(TurnLoopRun, InterruptFromTheQueueStopsAfterTheMessagesBeforeIt) {
  queue_.pushMessage("one");
  queue_.pushMessage("two");
  // The queue is read in order, so both messages are already in the transcript when the interrupt
  // is polled. They stay there, making three with the opening message, although no request is
  // sent.
  queue_.push(run::PolledUserInput{.kind = run::PolledUserInput::Kind::Interrupt, .text = {}, .cause = 5});
  auto outcome = run();
  ASSERT_TRUE(outcome.has_value());
  EXPECT_EQ(outcome->stopReason, run::StopReason::Aborted);
  EXPECT_EQ(outcome->turns, 0u);
  EXPECT_EQ(transcript_.messages.size(), 3u);
  EXPECT_TRUE(provider_.requests().empty());
}

TEST_F(TurnLoopRun, BackgroundRequestStopsAtTheBoundaryUnlessAbortCameFirst) {
  // The boundary tests the lowest bit of this byte, so 1 asks for the move to the background.
  std::atomic<std::uint8_t> background{1};
  options_.backgroundSignal = &background;
  auto outcome = run();
  ASSERT_TRUE(outcome.has_value());
  EXPECT_EQ(outcome->stopReason, run::StopReason::Backgrounded);

  // The background byte is still set for the second run. The boundary looks at the abort signal
  // first, so Aborted wins when both are raised.
  run::AbortSignal abort;
  abort.raise(run::AbortReason::UserCtrlC);
  options_.abortSignal = &abort;
  auto both = run();
  ASSERT_TRUE(both.has_value());
  EXPECT_EQ(both->stopReason, run::StopReason::Aborted);
}

TEST_F(TurnLoopRun, CostBudgetStopsAtTheBoundaryOnceReached) {
  // The amount below counts only together with this flag; without it the boundary skips the cost
  // check.
  options_.hasCostBudget = true;
  // 1000 / 10^6 * 3 gives 0.003. The check uses >=, so a cost equal to the budget already stops
  // the run.
  options_.costBudgetDollars = 0.003;
  // 1000 input tokens at 3 dollars per million: exactly the budget.
  enqueue(Reply().tool("toolu_1", "Glob", "{\"pattern\":\"*.none\"}").usage(1000));
  auto outcome = run();
  ASSERT_TRUE(outcome.has_value());
  EXPECT_EQ(outcome->stopReason, run::StopReason::Budget);
  // The reply that reaches the budget still completes its tool turn. The stop comes at the
  // boundary before turn 2, so one turn is counted and no second request goes out.
  EXPECT_EQ(outcome->turns, 1u);
  EXPECT_EQ(provider_.requests().size(), 1u);
}

}  // namespace
}  // namespace engine::loop
