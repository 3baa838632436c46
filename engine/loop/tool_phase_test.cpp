// The tool phase of whole runs: PreToolUse hooks at admission, announcements, a call that waits
// for the host (the run suspends), the stall gate, the ledger instruction after the first batch,
// paid requests and their admission, and the sink's turn protocol across a same-turn retry.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "engine/loop/loop_fixture_test.h"
#include "engine/loop/tool_results.h"
#include "engine/support/digest.h"
#include "engine/tools/core/result_commit.h"
#include "engine/tools/core/tool_input.h"
#include "engine/tools/hooks/hook_runner.h"
#include "tests/support/matchers.h"
#include "tests/support/scoped_env.h"

namespace engine::loop {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing_loop::Reply;
using testing_support::ScriptedResponse;

// Adds one permission setting to the shared loop fixture. A test that calls bypassPermissions()
// runs its tools in BypassPermissions mode; the others keep the fixture's own mode and bring
// whatever rules or hooks they need.
class ToolPhase : public testing_loop::ToolLoopRun {
 protected:
  // Stores the address of bypass_, not its value, so the mode lives exactly as long as the
  // fixture. Call it before run().
  void bypassPermissions() { permissions_.mode = &bypass_; }
  std::atomic<std::uint8_t> bypass_{static_cast<std::uint8_t>(tools::PermissionMode::BypassPermissions)};
};

// A host tool that asks the user a question: the call waits for the host.
std::expected<std::string, Error> askTheUser(tools::ToolContext& context, std::string_view, void*) {
  // Without a request slot the tool still answers UiPending, but leaves no kind or payload behind.
  if (context.pendingRequest != nullptr) {
    // The kind comes back as the outcome's pendingText and the payload as its pendingJson, which
    // the next test compares word for word.
    context.pendingRequest->kind = "question";
    context.pendingRequest->payload = R"({"question":"which branch?"})";
    context.pendingRequest->present = true;
  }
  return std::unexpected(Error::UiPending);
}

// One batch holds three calls: the first waits for the host, the Read completes beside it, and the
// second AskHost is refused because one call is already waiting. The run then stops and hands all
// three to the host.
TEST_F(ToolPhase, CallWaitingForTheHostSuspendsTheRunAndASecondOneIsRefused) {
  bypassPermissions();
  // options_ keeps only a pointer to this local vector, so it has to stay alive until run()
  // returns.
  std::vector<tools::DynamicToolEntry> dynamic(1);
  dynamic[0].name = "AskHost";
  dynamic[0].text = askTheUser;
  options_.toolContext.dynamicTools = &dynamic;
  const std::string notes = work_.write("notes.txt", "read meanwhile\n");
  // Only one reply is queued, since a suspended run must not ask the model again. The order
  // matters too: toolu_a comes first and so is the call that waits.
  enqueue(Reply()
              .tool("toolu_a", "AskHost", "{}")
              .tool("toolu_g", "Read", fmt::format("{{\"file_path\":\"{}\"}}", notes))
              .tool("toolu_b", "AskHost", "{}"));
  auto outcome = run();
  ASSERT_TRUE(outcome.has_value()) << errorName(outcome.error());
  EXPECT_EQ(outcome->stopReason, run::StopReason::Suspended);
  // The suspended turn counts as a turn, and the refused call counts among the three tool calls.
  EXPECT_EQ(outcome->turns, 1u);
  EXPECT_EQ(outcome->toolCalls, 3u);
  ASSERT_TRUE(outcome->hasPendingCall);
  EXPECT_EQ(outcome->pendingCallId, "toolu_a");
  EXPECT_EQ(outcome->pendingText, "question");
  EXPECT_EQ(outcome->pendingJson, R"({"question":"which branch?"})");
  // The list keeps call order. Flag 1 marks both the waiting call and a call that ended in an
  // error, so the host tells them apart by pendingCallId: entries 0 and 2 both carry 1 here, but
  // only toolu_a waits.
  ASSERT_EQ(outcome->pendingCalls.size(), 3u);
  EXPECT_EQ(outcome->pendingCalls[0].toolName, "AskHost");
  EXPECT_EQ(outcome->pendingCalls[0].entry.flag, 1);
  EXPECT_EQ(outcome->pendingCalls[1].entry.toolUseId, "toolu_g");
  EXPECT_EQ(outcome->pendingCalls[1].entry.flag, 0);
  EXPECT_THAT(outcome->pendingCalls[1].entry.text, HasSubstr("read meanwhile"));
  EXPECT_EQ(outcome->pendingCalls[2].entry.text, tools::concurrentSuspendError("AskHost"));
  EXPECT_EQ(outcome->pendingCalls[2].entry.flag, 1);
  // Exactly one notice goes out for the waiting call; the refused second question must not
  // announce itself to the host.
  const auto waiting = queue_.ofKind(23);
  ASSERT_EQ(waiting.size(), 1u);
  EXPECT_EQ(waiting[0].text, "toolu_a");
  EXPECT_EQ(waiting[0].extra, R"({"question":"which branch?"})");
  // The results are not committed: the host resumes the batch.
  EXPECT_EQ(transcript_.messages.size(), 2u);
}

// The permission rules and the Bash tool read the command from one decode of the input: the
// loop hands the decode its decision read on to the tool.
TEST_F(ToolPhase, TheDecisionAndTheToolShareOneDecodeOfTheInput) {
  // permissions_ holds a pointer to this local, so it must outlive run().
  std::vector<tools::PermissionRuleSource> rules(1);
  // The pattern makes the permission decision look at the command itself, which needs a decoded
  // input. The tool needs the command again, and that is where a second decode could creep in.
  rules[0].allow = {tools::ListedRule{{"Bash", "echo:*", 0, tools::PermissionRuleKind::BashPattern}, "test"}};
  permissions_.importedRules = &rules;
  enqueue(Reply().tool("toolu_e", "Bash", R"({"command" : "echo shared"})"));
  enqueue(Reply().text("done"));
  // The counter is cumulative, so the test takes a difference. It is read again straight after
  // run(), before anything else could decode an input.
  const std::uint64_t before = tools::toolInputDecodesForTesting();
  auto outcome = run();
  const std::uint64_t decodes = tools::toolInputDecodesForTesting() - before;
  ASSERT_TRUE(outcome.has_value()) << errorName(outcome.error());
  const std::vector<std::string> bodies = this->bodies();
  // Two requests are expected: the prompt, then the follow-up that carries the tool result.
  ASSERT_EQ(bodies.size(), 2u);
  EXPECT_THAT(bodies[1], HasSubstr("shared"));
  EXPECT_EQ(decodes, 1u);
}

// The hook prints a replacement input and exits with status 2. The call is refused, yet what the
// host sees announced is the replaced pattern, not the one the model asked for.
TEST_F(ToolPhase, PreToolUseBlockRefusesTheCallWithItsReplacementInput) {
  tools::HookConfig hooks;
  hooks.preToolUse.push_back(tools::HookGroup{
      .matcher = "Glob",
      .commands = {R"(printf '{"updatedInput":{"pattern":"*.replaced"}}'; exit 2)"},
      .timeouts = {}});
  permissions_.hooks = &hooks;
  options_.announceQueuedCalls = true;
  enqueue(Reply().tool("toolu_g", "Glob", "{\"pattern\":\"*.asked\"}"));
  // A refused call still yields a tool result, so the run goes on and needs a second reply.
  enqueue(Reply().text("ok"));
  auto outcome = run();
  ASSERT_TRUE(outcome.has_value());
  const auto decisions = queue_.ofKind(36);
  ASSERT_EQ(decisions.size(), 1u);
  EXPECT_EQ(decisions[0].text, "deny");
  EXPECT_EQ(decisions[0].extra, "pre_tool_use_hook");
  const auto announced = queue_.ofKind(3);
  ASSERT_EQ(announced.size(), 1u);
  EXPECT_EQ(announced[0].extra, "{\"pattern\":\"*.replaced\"}");
  // Message 0 is the prompt, 1 the assistant's call and 2 the results, whose first block holds the
  // refusal. The size is asserted first because indexing past the end would be undefined.
  ASSERT_GE(transcript_.messages.size(), 3u);
  EXPECT_THAT(testing_loop::blockLines(transcript_.messages[2])[0],
              HasSubstr("tool 'Glob' blocked by PreToolUse hook"));
}

// The same Glob with the same pattern is repeated under low thresholds until the enforcing gate
// ends the run.
TEST_F(ToolPhase, StallGateEnforcedStopsARunThatRepeatsItself) {
  options_.stallGateEnabled = true;
  options_.stallRepeatRoundsThreshold = 2;
  options_.stallRepeatCallsThreshold = 2;
  options_.stallStaleRoundsThreshold = 3;
  // The turn limit lies above the ten scripted replies, so a stop before turn 10 can come neither
  // from the limit nor from the script running out.
  options_.maxTurns = 20;
  // Each call has a fresh id but an identical tool and input, so the gate has to recognise the
  // repetition by content.
  for (int i = 0; i < 10; ++i) enqueue(Reply().tool(fmt::format("toolu_{}", i), "Glob", "{\"pattern\":\"*.none\"}"));
  auto outcome = run();
  ASSERT_TRUE(outcome.has_value()) << errorName(outcome.error());
  EXPECT_EQ(outcome->stopReason, run::StopReason::Stalled);
  EXPECT_EQ(outcome->stalledFlag, 1u);
  EXPECT_LT(outcome->turns, 10u);
  const auto kinds = queue_.kinds();
  // Compares just the last two notices, in order, so that earlier ones may change without breaking
  // the test. The iterator arithmetic needs at least two notices.
  EXPECT_THAT(std::vector<std::uint8_t>(kinds.end() - 2, kinds.end()), ElementsAre(27, 37));
}

// The thresholds match the enforcing test and five identical rounds go past each of them, but
// observing must neither end the run nor set stalledFlag.
TEST_F(ToolPhase, StallGateObservingOnlyLetsTheRunGoOn) {
  options_.stallGateEnabled = true;
  options_.stallGateObserveOnly = true;
  options_.stallRepeatRoundsThreshold = 2;
  options_.stallRepeatCallsThreshold = 2;
  options_.stallStaleRoundsThreshold = 3;
  for (int i = 0; i < 5; ++i) enqueue(Reply().tool(fmt::format("toolu_{}", i), "Glob", "{\"pattern\":\"*.none\"}"));
  enqueue(Reply().text("giving up"));
  auto outcome = run();
  ASSERT_TRUE(outcome.has_value());
  EXPECT_EQ(outcome->stopReason, run::StopReason::EndTurn);
  EXPECT_EQ(outcome->stalledFlag, 0u);
}

// Two tool batches run, and only the first result message may carry the instruction. The flag that
// prevents a repeat is kept in the run's state, not per batch.
TEST_F(ToolPhase, LedgerInstructionFollowsTheFirstBatchOnly) {
  options_.requirementLedgerEnforce = 1;
  enqueue(Reply().tool("toolu_1", "Glob", "{\"pattern\":\"*.a\"}"));
  enqueue(Reply().tool("toolu_2", "Glob", "{\"pattern\":\"*.b\"}"));
  enqueue(Reply().text("done"));
  auto outcome = run();
  ASSERT_TRUE(outcome.has_value());
  // The six messages are prompt, call, results, call, results and final answer, so the result
  // messages sit at index 2 and 4.
  ASSERT_EQ(transcript_.messages.size(), 6u);
  const auto first = testing_loop::blockLines(transcript_.messages[2]);
  // Block 0 is the Glob result and block 1 the instruction; texts come after the results.
  ASSERT_EQ(first.size(), 2u);
  EXPECT_EQ(first[1], "text: " + std::string(kRequirementLedgerInstructionText));
  EXPECT_EQ(testing_loop::blockLines(transcript_.messages[4]).size(), 1u);
}

TEST_F(ToolPhase, PaidRequestIsEstimatedAndAdmittedWithThreeAttempts) {
  testing_support::ScopedEnv retries("ZOZIRI_CODE_MAX_RETRIES", "0");
  options_.paidRequest = true;
  std::vector<AdmissionEstimate> asked;
  // The callback records the estimate by reference and admits the request by returning true. The
  // recorded list shows that a single request asks for admission once.
  options_.admitRequestWithEstimate = [&asked](const AdmissionEstimate& e) {
    asked.push_back(e);
    return true;
  };
  enqueue(Reply().text("paid answer"));
  auto outcome = run();
  ASSERT_TRUE(outcome.has_value());
  EXPECT_EQ(outcome->stopReason, run::StopReason::EndTurn);
  ASSERT_EQ(asked.size(), 1u);
  // Only lower bounds are checked, so changes to the prompt or the tool list do not break the
  // test.
  EXPECT_GT(asked[0].estimatedInputTokens, 4096u);
  EXPECT_GT(asked[0].maxOutputTokens, 0u);
}

// Covers two refusals in one fixture: no admission callback at all, then a callback that says no.
// Both end with Budget before anything reaches the provider, so a missing callback must not count
// as consent.
TEST_F(ToolPhase, PaidRequestNobodyAdmitsIsRefusedWithBudget) {
  options_.paidRequest = true;
  auto refused = run();
  ASSERT_TRUE(refused.has_value());
  EXPECT_EQ(refused->stopReason, run::StopReason::Budget);
  EXPECT_EQ(refused->turns, 0u);
  EXPECT_TRUE(provider_.requests().empty());

  options_.admitRequest = [] { return false; };
  auto declined = run();
  ASSERT_TRUE(declined.has_value());
  EXPECT_EQ(declined->stopReason, run::StopReason::Budget);
  const auto finished = queue_.ofKind(37);
  // Notices from both runs collect in the same queue, so index 1 belongs to the second run.
  ASSERT_EQ(finished.size(), 2u);
  EXPECT_EQ(finished[1].text, "budget");
  EXPECT_TRUE(provider_.requests().empty());
}

// The first stream breaks after some text and the turn is tried once more. The sink must see a
// matching end for each start, and only the second attempt's text may reach the transcript.
TEST_F(ToolPhase, SameTurnRetryEndsTheFailedStreamAndCountsIt) {
  sink_.install(options_);
  options_.sameTurnRetryLimit = 1;
  ScriptedResponse reset = testing_support::sseResponse(Reply().text("partial").head());
  // The fault is placed after the last piece, so the text "partial" is delivered before the
  // connection resets. An earlier fault might leave the sink without text to discard.
  testing_support::setBodyFault(reset, ScriptedResponse::Fault::ResetInBody, reset.pieces.size());
  enqueue(std::move(reset));
  enqueue(Reply().text("whole answer"));
  auto outcome = run();
  ASSERT_TRUE(outcome.has_value());
  EXPECT_EQ(outcome->stopReason, run::StopReason::EndTurn);
  // Both attempts belong to one turn, so the retry does not raise the turn count.
  EXPECT_EQ(outcome->turns, 1u);
  // In "1/0" and "1/1" the first number is the turn and the second the attempt. The checkpoint
  // appears for the successful attempt only.
  EXPECT_THAT(sink_.calls(), ElementsAre("started 1/0", "text", "ended 1/0 1,1", "started 1/1", "text",
                                         "checkpoint 1", "ended 1/1 0,0"));
  // The failed stream's segment was discarded; the answer's is final.
  const auto ends = queue_.ofKind(22);
  // Each attempt closes its own segment: None for the broken one, Commit for the one that is kept.
  ASSERT_EQ(ends.size(), 2u);
  EXPECT_EQ(ends[0].a, static_cast<std::uint64_t>(run::SegmentClose::None));
  EXPECT_EQ(ends[1].a, static_cast<std::uint64_t>(run::SegmentClose::Commit));
  ASSERT_EQ(transcript_.messages.size(), 2u);
  EXPECT_THAT(testing_loop::blockLines(transcript_.messages[1]), ElementsAre("text: whole answer"));
}

// Raises the run's abort signal when the provider announces a retry.
struct AbortOnRetry {
  // Borrowed; it must be set before the first notice arrives, because report() follows it
  // unchecked.
  run::AbortSignal* signal = nullptr;
  // Static because the queue takes a plain function pointer; the object travels in the context
  // argument and is cast back here.
  static void report(void* context, const run::RunTag&, const run::RunStatusNotice& notice) {
    if (notice.kind == static_cast<std::uint8_t>(run::NoticeKind::RetryNotice)) {
      static_cast<AbortOnRetry*>(context)->signal->raise(run::AbortReason::EvaluationBudget);
    }
  }
};

// The response is a retryable failure, and the abort is raised from inside the retry notice. The
// run therefore ends while an API error and an abort both apply, and the abort's reason has to
// win.
TEST_F(ToolPhase, OpenEndedByTheAbortFlagStopsAsTheAbortSaysNotAsAnApiError) {
  run::AbortSignal abort;
  options_.abortSignal = &abort;
  AbortOnRetry raiser{&abort};
  ScriptedResponse busy;
  busy.status = 503;
  busy.headers = {{"content-type", "application/json"}};
  busy.body = R"({"type":"error","error":{"type":"overloaded_error","message":"busy"}})";
  enqueue(busy);
  // Calls the loop directly, because this test needs its own status callback in the message queue.
  // That callback only raises the abort, so no notices are collected.
  auto outcome = runTurnLoop(transcript_, record_, tools_, permissions_, options_,
                             run::UserMessageQueue{.context = &raiser,
                                                   .reportStatus = &AbortOnRetry::report,
                                                   .pollUserMessage = nullptr});
  ASSERT_TRUE(outcome.has_value());
  // The reason was evaluation_budget: the run stops with budget, having completed no turn.
  EXPECT_EQ(outcome->stopReason, run::StopReason::Budget);
  EXPECT_EQ(outcome->turns, 0u);
  // A single request shows that the abort took effect before the announced retry was sent.
  EXPECT_EQ(provider_.requests().size(), 1u);
}

// The first reply can only set the baseline, since there is nothing earlier to compare its cached
// tokens with.
TEST_F(ToolPhase, PromptCacheBreakIsReportedAfterABaselineOnly) {
  enqueue(Reply().tool("toolu_1", "Glob", "{\"pattern\":\"*.a\"}").usage(100, 0, 40000, 0));
  enqueue(Reply().tool("toolu_2", "Glob", "{\"pattern\":\"*.b\"}").usage(100, 0, 38000, 7));
  enqueue(Reply().text("done").usage(100, 0, 37000, 0));
  auto outcome = run();
  ASSERT_TRUE(outcome.has_value());
  // 40000 then 38000 (a 5 % drop of 2000 tokens) breaks; 38000 then 37000 does not.
  const auto breaks = queue_.ofKind(34);
  ASSERT_EQ(breaks.size(), 1u);
  // The anchor follows the last reply alone: 100 input tokens plus 37000 cached ones make 37100.
  EXPECT_EQ(transcript_.usageAnchor.tokens, 37100u);
  EXPECT_TRUE(transcript_.usageAnchor.present);
}

// A test file edited after a failed verification is reported with that verdict: the verdict the
// edit's batch found, not the one its own test run leaves behind.
TEST_F(ToolPhase, TestWeakeningCandidatesCarryTheVerdictBeforeTheirBatch) {
  bypassPermissions();
  tools_.push_back(providers::ToolDefinition{.name = "Write"});
  tools_.push_back(providers::ToolDefinition{.name = "Bash"});
  // Any one of the verification or ledger options turns tracking on; without tracking no candidate
  // is recorded.
  options_.verificationCheckpoint = true;
  std::vector<journal::TestWeakeningCandidateRecord> candidates;
  // The sink receives observations of several types through one variant, so the test picks out its
  // own type and accepts the rest by returning true.
  options_.toolObservationSink = [&candidates](const journal::ToolObservationRecord& record) {
    if (const auto* c = std::get_if<journal::TestWeakeningCandidateRecord>(&record.record)) {
      candidates.push_back(*c);
    }
    return true;
  };
  const std::string bad = work_.file("tests/test_bad.py");
  const std::string good = work_.file("tests/test_good.py");
  // Path and body are quoted as JSON strings, so the line breaks in the Python source stay valid
  // in the tool input.
  const auto write = [](const std::string& path, std::string_view body) {
    return "{\"file_path\":" + Reply::quoted(path) + ",\"content\":" + Reply::quoted(body) + "}";
  };
  const auto bash = [](std::string_view command) {
    return "{\"command\":" + Reply::quoted(command) + "}";
  };
  // Nothing verified yet; then a failing run; then a passing test written and run in one batch.
  enqueue(Reply().tool("toolu_w1", "Write", write(bad, "def test_bad():\n    assert 1 == 2\n")));
  enqueue(Reply().tool("toolu_b1", "Bash", bash("pytest -q -p no:cacheprovider tests/test_bad.py")));
  // The edit and the passing run share a batch on purpose. If the verdict were read after the
  // batch was scanned, toolu_w2 would carry toolu_b2's pass instead of toolu_b1's failure.
  enqueue(Reply()
              .tool("toolu_w2", "Write", write(good, "def test_good():\n    assert 1 == 1\n"))
              .tool("toolu_b2", "Bash", bash("pytest -q -p no:cacheprovider tests/test_good.py")));
  enqueue(Reply().text("done"));
  auto outcome = run();
  ASSERT_TRUE(outcome.has_value()) << errorName(outcome.error());
  EXPECT_EQ(outcome->stopReason, run::StopReason::EndTurn);
  // One candidate for each Write; the Bash calls edit no test file through a file tool.
  ASSERT_EQ(candidates.size(), 2u);
  EXPECT_EQ(candidates[0].dispatchId, "toolu_w1");
  EXPECT_EQ(candidates[0].pathSha256, support::sha256Hex(bad));
  EXPECT_TRUE(candidates[0].assertTokensTouched);
  // False here means that nothing had been verified yet, not that a run had passed.
  EXPECT_FALSE(candidates[0].lastVerificationFailed);
  EXPECT_EQ(candidates[1].dispatchId, "toolu_w2");
  EXPECT_EQ(candidates[1].pathSha256, support::sha256Hex(good));
  EXPECT_TRUE(candidates[1].lastVerificationFailed);
}

// A search tool's progress reaches the host as status lines of at most 192 bytes; a query too
// long for "Searching: " or "Found N results for" is shown alone.
std::expected<std::string, Error> reportTwoSearches(tools::ToolContext& context, std::string_view input,
                                                    void*) {
  // The input is a bare JSON string, so dropping the first and last byte leaves the query: 16
  // bytes become the 14 of "rust lifetimes". This needs at least two bytes and no escapes inside.
  const std::string query(input.substr(1, input.size() - 2));
  if (!context.reportSearchProgress) return std::string("no reporter");
  // Two reports per search: the start, with no count yet, then the finish with 12 results.
  context.reportSearchProgress(7, 8, false, query, 0);
  context.reportSearchProgress(7, 8, true, query, 12);
  return std::string("searched");
}

TEST_F(ToolPhase, SearchProgressLinesFitTheStatusLine) {
  bypassPermissions();
  std::vector<tools::DynamicToolEntry> dynamic(1);
  dynamic[0].name = "Search";
  dynamic[0].text = reportTwoSearches;
  options_.toolContext.dynamicTools = &dynamic;
  const std::string shortQuery = "rust lifetimes";
  // "Searching: " + 181 bytes is exactly 192; "Found 12 results for \"...\"" is longer.
  const std::string edgeQuery(181, 'q');
  const std::string longQuery(200, 'w');
  enqueue(Reply()
              .tool("toolu_s1", "Search", "\"" + shortQuery + "\"")
              .tool("toolu_s2", "Search", "\"" + edgeQuery + "\"")
              .tool("toolu_s3", "Search", "\"" + longQuery + "\""));
  enqueue(Reply().text("done"));
  auto outcome = run();
  ASSERT_TRUE(outcome.has_value()) << errorName(outcome.error());
  std::vector<std::string> lines;
  for (const auto& notice : queue_.ofKind(5)) lines.push_back(notice.text);
  // Two lines per query, start before finish. For the 181-byte query the finish line would need 21
  // bytes of wording, 2 quotes and 181 bytes, 204 in all, so the query stands alone there while
  // its start line still fits.
  EXPECT_THAT(lines, ElementsAre("Searching: " + shortQuery, "Found 12 results for \"" + shortQuery + "\"",
                                 "Searching: " + edgeQuery, edgeQuery, longQuery, longQuery));
}

}  // namespace
}  // namespace engine::loop
