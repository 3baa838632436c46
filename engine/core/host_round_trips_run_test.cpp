// Permission round trips through startRun: a Write the model asks for in a facade Run, against
// the loopback fake provider, with the host's answers from a recording host request callback.
#include <filesystem>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "engine/core/permission_session_test.h"
#include "engine/core/run_fixture_test.h"

namespace engine::core {
namespace {

using testing::HasSubstr;
using testing_run::Reply;

// One user_data for the event log and the host desk.
struct HostSide {
  // Both pointers are borrowed: open() points them at the fixture's own log and desk, and each
  // callback below unpacks the one it needs.
  testing_run::EventLog* log = nullptr;
  HostDesk* desk = nullptr;
};

// The log's return value is passed on unchanged, so the log and not this wrapper decides what the
// engine hears back about an event.
std::uint8_t sideEvent(void* user, const RunEventHeaderV1* header, const std::uint8_t* json, std::uint64_t length) {
  return testing_run::EventLog::onEvent(static_cast<HostSide*>(user)->log, header, json, length);
}
std::uint32_t sideRequest(void* user, const HostRequestV1* request, const std::uint8_t* document, std::uint64_t length,
                          HostReplyV1* out) {
  return deskRequest(static_cast<HostSide*>(user)->desk, request, document, length, out);
}
void sideRelease(void* user, HostReplyV1* reply) { deskRelease(static_cast<HostSide*>(user)->desk, reply); }

// Builds the answer from the request document itself, so the request id, generation and rule id
// echo what was asked and a refusal can be traced to what the test changed. Without withRule the
// rule_id is a bare null; upperCase changes the spelling of the id but not its hex value.
std::string answerTo(const std::string& document, std::string_view permission, bool withRule, bool upperCase = false) {
  std::string id = memberText(document, "request_id");
  if (upperCase) {
    for (char& c : id) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  // The key with its quotes and colon is 20 characters long, so the text now starts at the number;
  // the next line cuts it at the comma. A document holding "policy_generation":7, gives 7, copied
  // into the answer without parsing.
  std::string generation = document.substr(document.find("\"policy_generation\":") + 20);
  generation = generation.substr(0, generation.find(','));
  return R"({"permission":")" + std::string(permission) + R"(","request_id":")" + id + R"(","policy_generation":)" +
         generation + R"(,"rule_id":)" + (withRule ? "\"" + memberText(document, "rule_id") + "\"" : "null") + "}";
}

class RoundTripRun : public testing_run::RunFixture {
 protected:
  // The mode and callbacks have to be in place before openSession(). The side is a member, not a
  // local, because user_data keeps its address while later Runs call back.
  void open(std::uint32_t mode) {
    host.permission_mode = mode;
    side = HostSide{&log, &desk};
    callbacks.user_data = &side;
    callbacks.on_event = &sideEvent;
    callbacks.hostRequest = &sideRequest;
    callbacks.releaseHostResponse = &sideRelease;
    openSession();
  }
  // Queues two replies because a Run with one tool call takes two model turns: the first asks for
  // the Write, the second ends the Run once the tool result has been sent. The content is pasted
  // into the JSON unescaped, so it must hold no quotes or backslashes.
  void enqueueWrite(std::string_view id, std::string_view content) {
    enqueue(Reply().tool(std::string(id), "Write",
                         R"({"file_path":"notes.txt","content":")" + std::string(content) + "\"}"));
    enqueue(Reply().text("Written."));
  }
  std::string notes() const { return testing_support::TempDir::read(workspace + "/notes.txt"); }

  HostDesk desk;
  HostSide side;
};

TEST_F(RoundTripRun, WriteAsksOnceAndAnAllowSessionAnswerCoversTheNextRun) {
  open(1);
  desk.answer = [](const std::string& d) { return answerTo(d, "allow_session", true); };
  enqueueWrite("toolu_w1", "one");
  const testing_run::RunAnswer first = startText(1, "write the notes");
  ASSERT_EQ(first.status, 0u) << first.error;
  ASSERT_EQ(desk.asked.size(), 1u);
  const std::string& doc = desk.asked[0].document;
  EXPECT_THAT(doc, HasSubstr(R"({"type":"permission",)"));
  EXPECT_THAT(doc, HasSubstr(R"("tool_call_id":"toolu_w1")"));
  EXPECT_THAT(doc, HasSubstr(R"("responses":["deny_once","deny_session","allow_once","allow_session"])"));
  EXPECT_THAT(doc, HasSubstr(R"("scope":"file_target","target":")" + workspace + R"(/notes.txt"})"));
  EXPECT_EQ(notes(), "one");
  EXPECT_EQ(session->grants.size(), 1u);

  // Drops the first Run's events, so the provenance looked up below comes from the second Run.
  log.clear();
  enqueueWrite("toolu_w2", "two");
  const testing_run::RunAnswer second = startText(2, "write them again");
  ASSERT_EQ(second.status, 0u) << second.error;
  // The desk is not cleared between the Runs, so a count still at one means the second Write
  // reached no host.
  EXPECT_EQ(desk.asked.size(), 1u);
  // Starts false, so a Run that reports no provenance for toolu_w2 fails the test just as one with
  // another source does.
  bool sessionAllow = false;
  for (const std::string& e : log.ofKind("permission_provenance")) {
    if (e.find("\"tool_call_id\":\"toolu_w2\"") != std::string::npos) {
      sessionAllow = e.find("\"source\":\"session_allow\"") != std::string::npos;
    }
  }
  EXPECT_TRUE(sessionAllow) << testing::PrintToString(log.ofKind("permission_provenance"));
}

TEST_F(RoundTripRun, ASessionGrantThatDoesNotFitTheRunsBudgetIsNotAddedAndFailsTheRun) {
  // Room for the model's turn, none for a tool-call reservation such as the grant's.
  CheckpointBudgetV1 budget{};
  budget.struct_size = 112;
  budget.budget_total = 1 << 20;
  budget.budget_threshold = 1 << 19;
  budget.max_message_bytes = 4096;
  budget.max_turn_bytes = 1 << 16;
  budget.turn_reserve = 1 << 16;
  // This comes to 1043356. Together with the 4096 of overhead and the 1024 of final reserve it
  // makes 1048476, only 100 bytes under the total of 1048576, while the same sum for a turn is
  // just 70656.
  budget.tool_reserve = (1 << 20) - 4096 - 1024 - 100;
  budget.engine_tool_reserve = 1 << 16;
  budget.reservation_overhead = 4096;
  budget.final_reserve = 1024;
  host.checkpoint_budget = &budget;
  open(1);
  desk.answer = [](const std::string& d) { return answerTo(d, "allow_session", true); };
  enqueueWrite("toolu_w1", "one");
  const testing_run::RunAnswer answer = startText(1, "write the notes");
  // The answer could not be kept: the round trip failed, and with it the Run.
  EXPECT_EQ(answer.status, 8u);
  EXPECT_EQ(answer.error, "callback failed: CallbackFailed");
  // The host was asked and did answer, so the failure comes from keeping the grant and not from
  // reaching the user.
  EXPECT_EQ(desk.asked.size(), 1u);
  EXPECT_EQ(session->grants.size(), 0u);
  EXPECT_FALSE(std::filesystem::exists(workspace + "/notes.txt"));
  // The account belongs to the Run, so a failed Run too must leave no pointer to it in the
  // Session.
  EXPECT_EQ(session->permission.runPayloadAccount, nullptr);
}

// The id must come back in the exact lower-case spelling it was sent in. An answer that breaks
// this is not taken as a denial: it ends the Run, and the Write is not carried out.
TEST_F(RoundTripRun, UpperCaseRequestIdFailsTheRun) {
  open(1);
  desk.answer = [](const std::string& d) { return answerTo(d, "allow_once", false, true); };
  enqueueWrite("toolu_w1", "one");
  const testing_run::RunAnswer answer = startText(1, "write the notes");
  EXPECT_EQ(answer.status, 8u);
  EXPECT_EQ(answer.error, "callback failed: CallbackFailed");
  EXPECT_EQ(desk.asked.size(), 1u);
  EXPECT_FALSE(std::filesystem::exists(workspace + "/notes.txt"));
}

TEST_F(RoundTripRun, DontAskNeverCallsTheHostAndTheModelSeesTheDenial) {
  open(4);
  // The desk would allow the Write, so a request that did reach it would show up as a created file
  // as well as a recorded question.
  desk.answer = [](const std::string& d) { return answerTo(d, "allow_once", false); };
  enqueueWrite("toolu_w1", "one");
  const testing_run::RunAnswer answer = startText(1, "write the notes");
  ASSERT_EQ(answer.status, 0u) << answer.error;
  EXPECT_TRUE(desk.asked.empty());
  EXPECT_FALSE(std::filesystem::exists(workspace + "/notes.txt"));
  const std::vector<std::string> sent = bodies();
  // A denial does not stop the Run: the second body is the model's next turn, which carries the
  // refused call's result.
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_THAT(sent[1], HasSubstr("tool 'Write' denied by permission rule or permission mode"));
}

TEST_F(RoundTripRun, ARefusalTheSessionReachesItselfIsNamedToTheModel) {
  // Even in bypass mode: these calls are refused before any rule or mode is consulted, so the
  // model must learn the real reason, not look for a rule.
  open(5);
  // The content alone fills the 1048576 bytes a call may carry; the 36 bytes of JSON around it
  // bring the arguments to 1048612, just over the cap.
  const std::string big(std::size_t{1} << 20, 'x');
  const std::string bigInput = R"({"file_path":"big.txt","content":")" + big + "\"}";
  struct Case {
    std::string name, tool, input, want;
  };
  // In the last case the object is one level and the 64 arrays inside it bring the depth to 65,
  // one past the limit. The first case spells out backslashes because the result is JSON text
  // inside a JSON string of the request body.
  const Case cases[] = {
      {"a tool the Session does not offer", "Bash", R"({"command":"true"})",
       R"(unknown_tool\",\"category\":\"user_error\",\"detail\":\"tool 'Bash' is not offered in this Session)"},
      {"a tool nobody knows", "NoSuchTool", "{}", "tool 'NoSuchTool' is not offered in this Session"},
      {"a Write over the cap", "Write", bigInput,
       "the arguments of 'Write' are " + std::to_string(bigInput.size()) +
           " bytes, over the 1 MiB (1048576 bytes) one tool call may carry"},
      {"arguments nested past the limit", "Write",
       R"({"file_path":"deep.txt","content":"x","extra":)" + std::string(64, '[') + std::string(64, ']') + "}",
       "the arguments of 'Write' nest deeper than 64 levels or hold more than 65536 values"},
  };
  std::uint64_t runId = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The recorded bodies pile up over the Runs of this one Session, so each case counts from
    // here: its first body draws the tool call and its second returns the result.
    const std::size_t before = bodies().size();
    enqueue(Reply().tool("toolu_r1", c.tool, c.input));
    enqueue(Reply().text("Understood."));
    const testing_run::RunAnswer answer = startText(++runId, "try the call");
    ASSERT_EQ(answer.status, 0u) << answer.error;
    const std::vector<std::string> sent = bodies();
    ASSERT_EQ(sent.size(), before + 2);
    // Only this Run's tool result, the body's last: the request body is large.
    const std::string& body = sent[before + 1];
    // The search runs from the end because the body also repeats the conversation so far, with the
    // results of the earlier cases.
    const std::size_t at = body.rfind("\"type\":\"tool_result\"");
    ASSERT_NE(at, std::string::npos);
    const std::string result = body.substr(at, body.find("\"is_error\"", at) - at);
    EXPECT_THAT(result, HasSubstr(c.want));
    EXPECT_THAT(result, testing::Not(HasSubstr("denied by permission rule or permission mode")));
  }
  // Checked after the loop, so it covers all the cases: a call refused this early never becomes a
  // question.
  EXPECT_TRUE(desk.asked.empty());
  EXPECT_FALSE(std::filesystem::exists(workspace + "/big.txt"));
  EXPECT_FALSE(std::filesystem::exists(workspace + "/deep.txt"));
}

}  // namespace
}  // namespace engine::core
