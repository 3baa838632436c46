/*
 * Drives permission requests and questions through a Session whose host is a scripted desk, and
 * checks the answer handed back, the request document, the notices, the grants and the callback
 * status. Tests that use askFor run the decision first, which leaves a pending ask, and then the
 * host prompt, which must match it. Others call the prompt, the gate or the round trip directly to
 * reach states that this order does not produce, pushing in-flight frames themselves where a
 * tool_use id has to be found. The last test checks the document writer and the request identity
 * without a Session.
 */
#include "engine/core/host_round_trips.h"

#include <string>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "engine/core/host_answers.h"
#include "engine/core/permission_session_test.h"
#include "tests/support/matchers.h"

namespace engine::core {
namespace {

using testing::HasSubstr;
using testing::Not;
using testing::StartsWith;

class RoundTrip : public PermissionSessionFixture {
 protected:
  // Path and content go into the JSON unescaped, so they must hold no quotes or backslashes. Equal
  // inputs give equal bytes, which matters because the prompt is refused when its arguments differ
  // from those the decision saw.
  std::string writeArgs(std::string_view path, std::string_view content = "hello") const {
    return R"({"file_path":")" + std::string(path) + R"(","content":")" + std::string(content) + "\"}";
  }

  // What the turn loop does for a Write: the decision (the hook leaves its pending ask), then
  // the host prompt for the asked call.
  tools::HostPromptAnswer askFor(std::string_view id, std::string_view name, const std::string& args) {
    (void)evaluateToolPermission(*session, name, args, 0);
    // Must follow the decision with the same name and arguments: without the pending ask the
    // request would still go out, but with no "allow_session" among its responses.
    return prompt(id, name, args);
  }

  // An answer to the last request with the response given.
  static std::string answerTo(const std::string& document, std::string_view permission, bool withRule) {
    // Skips the 20 characters of the quoted key and its colon to reach the number, which the next
    // line ends at the comma.
    std::string generation = document.substr(document.find("\"policy_generation\":") + 20);
    generation = generation.substr(0, generation.find(','));
    return R"({"permission":")" + std::string(permission) + R"(","request_id":")" +
           memberText(document, "request_id") + R"(","policy_generation":)" + generation + R"(,"rule_id":)" +
           (withRule ? "\"" + memberText(document, "rule_id") + "\"" : std::string("null")) + "}";
  }

  // Both flags are required: the first is also what makes emitHostEvent drop later notices, the
  // second is the abort signal of the Run.
  bool runMarkedFailed() { return core().hostCallbackFailed.load() && core().abortFlag.load() != 0; }
};

TEST_F(RoundTrip, WriteInDefaultModeAsksOnceWithAFileTargetCandidate) {
  open();
  beginRun();
  desk.answer = [](const std::string& d) { return answerTo(d, "allow_once", false); };
  // The path is written in a roundabout way on purpose: "./docs/../notes.txt" has to appear in the
  // candidate as the workspace's notes.txt, so a grant would name the file and not one spelling of
  // it.
  const tools::HostPromptAnswer answer = askFor("toolu_1", "Write", writeArgs("./docs/../notes.txt"));
  EXPECT_EQ(answer.error, 0);
  // Kind 1 means an answer was given; a request that ends without one leaves the kind at 0.
  EXPECT_EQ(answer.answerKind, 1);
  EXPECT_EQ(answer.answer, tools::AskAnswer::AllowOnce);

  ASSERT_EQ(desk.asked.size(), 1u);
  const std::string& doc = desk.asked[0].document;
  EXPECT_THAT(doc, StartsWith(R"({"type":"permission","request_id":")"));
  EXPECT_THAT(doc, HasSubstr(R"("session_id":")" + core().identity + R"(","run_id":1,"tool_call_id":"toolu_1")"));
  EXPECT_THAT(doc, HasSubstr(R"("tool":{"namespace":"builtin","name":"Write","binding":")" + std::string(64, '0') +
                             "\"}"));
  EXPECT_THAT(doc, HasSubstr(R"("responses":["deny_once","deny_session","allow_once","allow_session"])"));
  EXPECT_THAT(doc, HasSubstr(R"("scope":"file_target","target":")" + workspace + R"(/notes.txt"}})"));
  EXPECT_THAT(doc, HasSubstr(R"("arguments_json":"{\"file_path\")"));
  EXPECT_EQ(desk.asked[0].runId, 1u);
  EXPECT_EQ(desk.asked[0].sessionId, core().identity);
  // The answer document is the host's memory, so it has to be handed back exactly once.
  EXPECT_EQ(desk.released, 1);
  // waiting_ui before the host call, the empty closing notice after it.
  EXPECT_EQ(noticeKinds, (std::vector<std::uint8_t>{23, 0}));

  const PermissionProvenance& p = session->permission.provenance;
  EXPECT_EQ(p.source, PermissionSource::Callback);
  EXPECT_EQ(p.callbackOutcome, kRoundTripAnswered);
  EXPECT_EQ(p.response, kDecisionAllowOnce);
  EXPECT_EQ(p.toolCallId, "toolu_1");
  EXPECT_EQ(hexDigest(p.requestId), memberText(doc, "request_id"));
  // The request uses up the pending ask, so it cannot be matched by a later call, and a one-time
  // answer leaves no grant behind.
  EXPECT_FALSE(session->permission.pendingAsk.present);
  EXPECT_EQ(session->grants.size(), 0u);
  EXPECT_EQ(callbackStatus(), 0u);
}

// The call is resolved once, by the decision: the round trip asks about the file the decision
// saw, even when the working directory has moved since.
TEST_F(RoundTrip, TheRequestNamesTheCallAsTheDecisionResolvedIt) {
  open();
  beginRun();
  desk.answer = [](const std::string& d) { return answerTo(d, "allow_once", false); };
  const std::string args = writeArgs("notes.txt");
  ASSERT_EQ(evaluateToolPermission(*session, "Write", args, 0), kVerdictNone);
  // Moves the directory between decision and prompt. Resolving "notes.txt" a second time would now
  // give the file under elsewhere, and the user would be asked about a file the decision never
  // looked at.
  core().toolContext.workingDirectory = workspace + "/elsewhere";
  EXPECT_EQ(prompt("toolu_1", "Write", args).answer, tools::AskAnswer::AllowOnce);
  ASSERT_EQ(desk.asked.size(), 1u);
  EXPECT_THAT(desk.asked[0].document, HasSubstr(R"("scope":"file_target","target":")" + workspace + R"(/notes.txt"}})"));
}

TEST_F(RoundTrip, AllowSessionAddsAGrantSoTheNextRunAsksNothing) {
  open();
  beginRun(1);
  desk.answer = [](const std::string& d) { return answerTo(d, "allow_session", true); };
  // The turn loop is told "allow once" even though the host said "allow_session": the lasting part
  // of the answer is carried by the grant alone.
  EXPECT_EQ(askFor("toolu_1", "Write", writeArgs("notes.txt")).answer, tools::AskAnswer::AllowOnce);
  ASSERT_EQ(session->grants.size(), 1u);
  const SessionGrant g = session->grants.snapshot()[0];
  EXPECT_EQ(g.effect, kEffectAllow);
  // The grant is tied to the file, and its rule id is the one the user was shown in the document.
  EXPECT_EQ(g.fileTarget, 1);
  EXPECT_EQ(hexDigest(g.ruleId), memberText(desk.asked[0].document, "rule_id"));
  endRun();

  beginRun(2);
  // The content differs from the first call, so the arguments do too; the grant still matches
  // because it goes by the target file. The decision itself returns allow, and no prompt is
  // needed.
  EXPECT_EQ(evaluateToolPermission(*session, "Write", writeArgs("notes.txt", "second"), 0), kVerdictAllow);
  EXPECT_EQ(session->permission.provenance.source, PermissionSource::SessionAllow);
  EXPECT_EQ(session->permission.provenance.runId, 2u);
  EXPECT_EQ(desk.asked.size(), 1u);
}

TEST_F(RoundTrip, SessionGrantMustFitTheRunsCheckpointBudget) {
  open();
  beginRun();
  // With 90 of 100 bytes already used, 10 are left, too few for a grant.
  PayloadAccount full(PayloadBudget{.budgetTotal = 100}, 90);
  session->permission.runPayloadAccount = &full;
  desk.answer = [](const std::string& d) { return answerTo(d, "allow_session", true); };
  const tools::HostPromptAnswer answer = askFor("toolu_1", "Write", writeArgs("notes.txt"));
  EXPECT_EQ(answer.error, errorNumber(Error::BudgetExhausted));
  EXPECT_EQ(session->grants.size(), 0u);
  EXPECT_EQ(full.state(), kAccountBudgetExhausted);
  // Running out of budget reaches the caller as the prompt's error and in the account's state, but
  // is not recorded as a callback failure.
  EXPECT_EQ(callbackStatus(), 0u);

  // With room, the grant's bytes are committed to the Run's account.
  PayloadAccount roomy(PayloadBudget{}, 1000);
  session->permission.runPayloadAccount = &roomy;
  // The same file is asked about again, since the grant refused above was not added.
  EXPECT_EQ(askFor("toolu_2", "Write", writeArgs("notes.txt")).answer, tools::AskAnswer::AllowOnce);
  EXPECT_EQ(session->grants.size(), 1u);
  // The account started at 1000 bytes, so its base must now be above 1112. Nothing may stay in
  // flight: a reservation left open would keep eating into the Run's budget.
  EXPECT_GT(roomy.view().baseBytes, 1000u + 112u);
  EXPECT_EQ(roomy.view().inFlightBytes, 0u);
  // The account is a local of this test and the Session outlives it, so the pointer is cleared
  // before it dangles.
  session->permission.runPayloadAccount = nullptr;
}

TEST_F(RoundTrip, UpperCaseRequestIdIsAContractFailure) {
  open();
  beginRun();
  desk.answer = [](const std::string& d) {
    std::string a = answerTo(d, "allow_once", false);
    // The text searched for is 13 characters long, so this is the index of the first hex digit.
    // Just the 64 characters of the id are changed; the rest of the answer stays valid.
    const std::size_t at = a.find("request_id\":\"") + 13;
    for (std::size_t i = at; i < at + 64; ++i) a[i] = static_cast<char>(std::toupper(a[i]));
    return a;
  };
  const tools::HostPromptAnswer answer = askFor("toolu_1", "Write", writeArgs("notes.txt"));
  EXPECT_EQ(answer.error, errorNumber(Error::InvalidResponse));
  // No answer is reported, neither allowed nor denied, so the caller cannot take the broken reply
  // for a decision of the user.
  EXPECT_EQ(answer.answerKind, 0);
  EXPECT_EQ(callbackStatus(), kCallbackContractFailure);
  EXPECT_TRUE(runMarkedFailed());
  EXPECT_EQ(core().abortCode.load(), 6);
  EXPECT_EQ(session->permission.provenance.callbackOutcome, kRoundTripContractFailure);
  // A refused answer is still released, since the host's buffer has to go back on the failure path
  // too.
  EXPECT_EQ(desk.released, 1);
}

TEST_F(RoundTrip, DontAskNeverCallsTheHost) {
  open(4);
  beginRun();
  // Prompts with no decision before it and no answer set on the desk. The result has the same form
  // as a real "deny once" from the host, so the turn loop needs no special case.
  const tools::HostPromptAnswer answer = prompt("toolu_1", "Write", writeArgs("notes.txt"));
  EXPECT_EQ(answer.answerKind, 1);
  EXPECT_EQ(answer.answer, tools::AskAnswer::DenyOnce);
  EXPECT_TRUE(desk.asked.empty());
  EXPECT_EQ(session->permission.provenance.response, kDecisionDenyOnce);
  EXPECT_EQ(callbackStatus(), 0u);
}

TEST_F(RoundTrip, ArgumentsThatDifferFromThePendingAskFail) {
  open();
  beginRun();
  (void)evaluateToolPermission(*session, "Write", writeArgs("notes.txt"), 0);
  // One letter differs from the call that was decided. The prompt does not fall back to a fresh
  // request: it fails, drops the pending ask and leaves the host uncalled, so no approval can pass
  // from one call to another.
  const tools::HostPromptAnswer answer = prompt("toolu_1", "Write", writeArgs("notes.txT"));
  EXPECT_EQ(answer.error, errorNumber(Error::HostUiFailed));
  EXPECT_EQ(callbackStatus(), kCallbackContractFailure);
  EXPECT_FALSE(session->permission.pendingAsk.present);
  EXPECT_TRUE(desk.asked.empty());
}

TEST_F(RoundTrip, WithoutPendingAskTheRequestGoesOnButOffersNoSessionAllow) {
  open();
  beginRun();
  desk.answer = [](const std::string& d) { return answerTo(d, "deny_once", false); };
  const tools::HostPromptAnswer answer = prompt("toolu_1", "Write", writeArgs("notes.txt"));
  EXPECT_EQ(answer.answer, tools::AskAnswer::DenyOnce);
  ASSERT_EQ(desk.asked.size(), 1u);
  // "deny_session" stays on offer, because the call resolved here still has a candidate for a
  // grant; only the session-wide allow depends on an earlier decision.
  EXPECT_THAT(desk.asked[0].document, HasSubstr(R"("responses":["deny_once","deny_session","allow_once"])"));
}

TEST_F(RoundTrip, AnExplicitAskRuleNeverOffersSessionAllow) {
  open(1, {}, {"Write"});
  beginRun();
  // The desk answers "allow_session" although it was not offered. Such an answer is refused as
  // invalid and not reduced to a one-time allow.
  desk.answer = [](const std::string& d) { return answerTo(d, "allow_session", true); };
  const tools::HostPromptAnswer answer = askFor("toolu_1", "Write", writeArgs("notes.txt"));
  EXPECT_THAT(desk.asked.at(0).document, Not(HasSubstr("allow_session")));
  EXPECT_EQ(answer.error, errorNumber(Error::InvalidResponse));
  EXPECT_EQ(session->grants.size(), 0u);
}

TEST_F(RoundTrip, HostToolGetsNoCandidate) {
  open();
  beginRun();
  desk.answer = [](const std::string& d) { return answerTo(d, "allow_once", false); };
  EXPECT_EQ(askFor("toolu_9", "Lookup", R"({"q":1})").answer, tools::AskAnswer::AllowOnce);
  const std::string& doc = desk.asked.at(0).document;
  EXPECT_THAT(doc, HasSubstr(R"("tool":{"namespace":"host","name":"Lookup")"));
  // A session answer needs a candidate to build its grant from, so with a null candidate both
  // session responses are missing and only the one-time ones remain.
  EXPECT_THAT(doc, HasSubstr(R"("responses":["deny_once","allow_once"],"candidate":null})"));
}

// The request carries a name and arguments but no tool_use id, which has to be found among the
// calls in flight. Two calls fit equally well here, so the request is refused and the Run fails
// instead of one of them being picked.
TEST_F(RoundTrip, TwoIdenticalCallsInFlightCannotBeTold) {
  open();
  beginRun();
  const std::string args = writeArgs("notes.txt");
  (void)evaluateToolPermission(*session, "Write", args, 0);
  {
    // The inner block ends the lock before the gate is called, which looks through these same
    // frames.
    std::lock_guard guard(session->permission.inFlight.lock);
    session->permission.inFlight.frames.push_back(
        {tools::InFlightToolCall{"toolu_a", "Write", args}, tools::InFlightToolCall{"toolu_b", "Write", args}});
  }
  tools::UiRequest request;
  request.kind = tools::UiRequestKind::Permission;
  request.toolName = "Write";
  request.arguments = args;
  tools::UiResponse response;
  const tools::UiResult result = uiRequestGate(*session, core().identity, request, response);
  EXPECT_EQ(result.error, errorNumber(Error::InvalidIdentity));
  EXPECT_EQ(callbackStatus(), kCallbackContractFailure);
  EXPECT_TRUE(runMarkedFailed());
}

TEST_F(RoundTrip, HostRepliesByStatus) {
  open();
  beginRun();
  struct Case {
    std::string_view name;
    std::uint32_t status;
    std::string reply;
    bool brokenReply;
    tools::UiResult want;
    std::uint8_t outcome;
    std::uint32_t callbackStatus;
  };
  // Each reply must fit its status: status 1 is a normal "nobody to ask" with an empty reply but a
  // contract failure when it brings a document, and an answered status needs a document that can
  // be decoded. A cancellation is an error for the caller yet leaves the callback status at 0.
  const Case cases[] = {
      {"no UI, empty reply", 1, "", false, {0, tools::kUiNoHost}, kRoundTripUnavailable, 0},
      {"no UI with a reply", 1, "x", false, {errorNumber(Error::HostUiFailed), 0}, kRoundTripContractFailure, 8},
      {"cancelled", 3, "", false, {errorNumber(Error::UiCancelled), 0}, kRoundTripUserCancelled, 0},
      {"unknown status", 7, "", false, {errorNumber(Error::HostUiFailed), 0}, kRoundTripContractFailure, 8},
      {"pointer and length disagree", 0, "", true, {errorNumber(Error::HostUiFailed), 0}, kRoundTripContractFailure,
       8},
      {"empty answer", 0, "", false, {errorNumber(Error::InvalidResponse), 0}, kRoundTripContractFailure, 8},
  };
  const std::string args = writeArgs("notes.txt");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The first failure recorded stays, so without this reset the 8 of the second case would still
    // be there when the cancelled case expects 0.
    session->runEvents.callbackStatus.store(0);
    desk.status = c.status;
    desk.brokenReply = c.brokenReply;
    desk.answer = [&](const std::string&) { return c.reply; };
    (void)evaluateToolPermission(*session, "Write", args, 0);
    tools::InFlightToolCalls& calls = session->permission.inFlight;
    // Pushed and popped once per case: frames left behind would hold identical calls, and the
    // tool_use id could no longer be told.
    calls.frames.push_back({tools::InFlightToolCall{"toolu_1", "Write", args}});
    tools::UiRequest request;
    request.kind = tools::UiRequestKind::Permission;
    request.toolName = "Write";
    request.arguments = args;
    tools::UiResponse response;
    // Goes in below the gate, so the Run and session id are passed by hand and the gate's marking
    // of a failed Run plays no part.
    EXPECT_EQ(hostToolRoundTrip(*session, RoundTripRun{1, core().identity}, request, response), c.want);
    calls.frames.pop_back();
    EXPECT_EQ(session->permission.provenance.callbackOutcome, c.outcome);
    EXPECT_EQ(callbackStatus(), c.callbackStatus);
  }
}

TEST_F(RoundTrip, GateRefusesAnotherSessionIdAndNoRun) {
  open();
  tools::UiRequest request;
  tools::UiResponse response;
  EXPECT_EQ(uiRequestGate(*session, core().identity, request, response).error, errorNumber(Error::HostUiFailed));
  // With no Run active there is nothing to mark, so the refusal is only returned. The second call
  // comes during a Run, and there a foreign session id does fail it.
  EXPECT_FALSE(runMarkedFailed());
  beginRun();
  EXPECT_EQ(uiRequestGate(*session, "000000000000000000000000", request, response).error,
            errorNumber(Error::HostUiFailed));
  EXPECT_TRUE(runMarkedFailed());
}

TEST_F(RoundTrip, QuestionsRoundTrip) {
  open();
  beginRun();
  tools::UiRequest request;
  request.kind = tools::UiRequestKind::AskQuestion;
  // Byte C3 opens a two-byte UTF-8 sequence that the letter l does not complete, and FF never
  // occurs in UTF-8. Each is replaced by U+FFFD (EF BF BD) and the letters around them survive, so
  // the host gets valid JSON.
  request.questions.push_back(tools::UiQuestion{"Which files?", "Fi\xC3le\xFF", {{"a", "first", ""}, {"b", "", "p"}}, 1});
  desk.answer = [](const std::string&) { return std::string(R"({"answers":[{"values":["a","b"]}]})"); };
  tools::UiResponse response;
  EXPECT_EQ(toolContext.uiRequest(toolContext.sessionId, request, response), (tools::UiResult{0, 0}));
  // Two values chosen for one question come back as a single string, joined by a comma and a
  // space.
  EXPECT_EQ(response.answers, std::vector<std::string>{"a, b"});
  ASSERT_EQ(desk.asked.size(), 1u);
  EXPECT_EQ(desk.asked[0].document,
            "{\"ask_question\":[{\"question\":\"Which files?\",\"header\":\"Fi\xEF\xBF\xBDle\xEF\xBF\xBD\","
            "\"multi\":true,\"options\":[{\"label\":\"a\",\"description\":\"first\",\"preview\":\"\"},"
            "{\"label\":\"b\",\"description\":\"\",\"preview\":\"p\"}]}]}");
  EXPECT_EQ(noticeKinds, (std::vector<std::uint8_t>{23, 0}));

  // A cancelled question fails the tool, not the Run.
  desk.status = 3;
  // The cancelled case has to come before the malformed one, which leaves the Run marked and the
  // status set.
  desk.answer = nullptr;
  EXPECT_EQ(toolContext.uiRequest(toolContext.sessionId, request, response).error, errorNumber(Error::UiCancelled));
  EXPECT_FALSE(runMarkedFailed());
  EXPECT_EQ(callbackStatus(), 0u);

  // A malformed answer fails both.
  desk.status = 0;
  desk.answer = [](const std::string&) { return std::string("{"); };
  EXPECT_EQ(toolContext.uiRequest(toolContext.sessionId, request, response).error, errorNumber(Error::MalformedJson));
  EXPECT_EQ(callbackStatus(), kCallbackContractFailure);
  EXPECT_TRUE(runMarkedFailed());
}

TEST_F(RoundTrip, WithoutHostRequestCallbackNobodyIsAsked) {
  callbacks.hostRequest = nullptr;
  open();
  // Cleared in the Session's own table as well, so the round trip finds no callback whatever
  // open() put there.
  session->callbacks.hostRequest = nullptr;
  beginRun();
  const tools::HostPromptAnswer answer = askFor("toolu_1", "Write", writeArgs("notes.txt"));
  // Neither an answer nor an error: the request counts as declined, and the Run goes on.
  EXPECT_EQ(answer.answerKind, 0);
  EXPECT_EQ(answer.error, 0);
  EXPECT_EQ(session->permission.provenance.callbackOutcome, kRoundTripUnavailable);
  EXPECT_FALSE(runMarkedFailed());
}

TEST_F(RoundTrip, UnsupportedRequestKindIsAnInternalFailure) {
  open();
  beginRun();
  tools::UiRequest request;
  request.kind = tools::UiRequestKind::Unsupported;
  tools::UiResponse response;
  EXPECT_EQ(uiRequestGate(*session, core().identity, request, response).error,
            errorNumber(Error::UnsupportedUiRequest));
  // The engine's own side built this request, so the failure is recorded as internal and not as a
  // breach by the host.
  EXPECT_EQ(callbackStatus(), kCallbackInternalFailure);
}

TEST_F(RoundTrip, RefusedNoticeMarksTheRunAndStopsFurtherNotices) {
  open();
  beginRun();
  acceptNotices = false;
  emitHostEvent(*session, run::RunStatusNotice::text("a"));
  EXPECT_TRUE(runMarkedFailed());
  emitHostEvent(*session, run::RunStatusNotice::text("b"));
  // The first notice reached the sink and was refused; the second was dropped before the sink
  // because the Run was already marked.
  EXPECT_EQ(noticeKinds.size(), 1u);
  // A notice outside a Run goes nowhere.
  endRun();
  // Puts the sink back and clears the failed flag, so the missing Run is the one reason left for
  // dropping the notice.
  session->events.sink = &recordNotice;
  core().hostCallbackFailed.store(false);
  emitHostEvent(*session, run::RunStatusNotice::text("c"));
  EXPECT_EQ(noticeKinds.size(), 1u);
}

TEST(PermissionRequestDocument, RefusesContextsThatDoNotHoldTogether) {
  PermissionRequestContext context;
  context.runId = 1;
  context.toolCallId = "toolu_1";
  context.toolName = "Write";
  context.binding = ToolBinding{"Write", kTargetBuiltin, {}};
  context.policyGeneration = 1;
  context.sessionId = std::string(24, 'a');
  // The baseline that is accepted. The contexts below are copies with one thing changed, so each
  // error can be put down to that change.
  EXPECT_TRUE(writePermissionRequest(context, "{}", false));
  EXPECT_EQ(writePermissionRequest(context, "", false).error(), Error::InvalidIdentity);
  EXPECT_EQ(writePermissionRequest(context, "{\"a\":\"\xFF\"}", false).error(), Error::InvalidArguments);
  PermissionRequestContext noRun = context;
  noRun.runId = 0;
  EXPECT_EQ(writePermissionRequest(noRun, "{}", false).error(), Error::InvalidIdentity);
  PermissionRequestContext badCandidate = context;
  FileTarget target{"/w/a.txt", fileTargetIdentity("/w/a.txt"), true};
  badCandidate.candidate = *fileTargetCandidate(context.binding, target).value();
  // The candidate was built for /w/a.txt; changing the path alone leaves it at odds with the
  // identity derived from the old one, and the writer refuses to show the user such a pair.
  badCandidate.candidate->targetPath = "/w/b.txt";
  EXPECT_EQ(writePermissionRequest(badCandidate, "{}", false).error(), Error::InvalidIdentity);
  EXPECT_EQ(permissionRequestIdentity(context.sessionId, 1, "toolu_1", context.binding, {}, 1, 0).error(),
            Error::InvalidIdentity);
}

}  // namespace
}  // namespace engine::core
