// AskUserQuestion in a facade Run driven through the entry table: the question goes through the
// Session's UI request gate to the host's request callback, and its answers (or the cancel) come
// back to the model as the tool result.
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "engine/core/permission_session_test.h"
#include "engine/core/run_fixture_test.h"

namespace engine::core {
namespace {

using testing::HasSubstr;
using testing_run::Reply;
using testing_run::RunFixture;

constexpr std::string_view kTwoQuestions =
    R"({"questions":[{"question":"First?","header":"One","options":[{"label":"A"},{"label":"X"}]},)"
    R"({"question":"Second?","header":"Two","options":[{"label":"Y"},{"label":"B"}]}]})";

// The host: its event log and its request desk behind one user-data pointer.
struct Host {
  testing_run::EventLog log;
  HostDesk desk;

  static std::uint8_t onEvent(void* user, const RunEventHeaderV1* header, const std::uint8_t* json,
                              std::uint64_t length) {
    return testing_run::EventLog::onEvent(&static_cast<Host*>(user)->log, header, json, length);
  }
  static std::uint32_t request(void* user, const HostRequestV1* request, const std::uint8_t* document,
                               std::uint64_t length, HostReplyV1* out) {
    return deskRequest(&static_cast<Host*>(user)->desk, request, document, length, out);
  }
  static void release(void* user, HostReplyV1* reply) { deskRelease(&static_cast<Host*>(user)->desk, reply); }
};

class InteractionRun : public RunFixture {
 protected:
  void SetUp() override {
    builtin = {"Read", "AskUserQuestion"};
    toolNames = builtin;
    RunFixture::SetUp();
    callbacks.user_data = &hostSide;
    callbacks.on_event = &Host::onEvent;
    callbacks.hostRequest = &Host::request;
    callbacks.releaseHostResponse = &Host::release;
    openSession();
  }
  Host hostSide;
};

TEST_F(InteractionRun, TheHostsAnswersReachTheModel) {
  hostSide.desk.answer = [](const std::string&) {
    return std::string(R"({"answers":[{"values":["A"]},{"values":["B"]}]})");
  };
  enqueue(Reply().tool("toolu_ask", "AskUserQuestion", std::string(kTwoQuestions)));
  enqueue(Reply().text("Thanks."));
  const auto answer = startText(1, "Ask me two things.");
  ASSERT_EQ(answer.status, 0u) << answer.error;
  ASSERT_EQ(hostSide.desk.asked.size(), 1u);
  EXPECT_THAT(hostSide.desk.asked[0].document, HasSubstr(R"({"ask_question":[{"question":"First?")"));
  const auto sent = bodies();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_THAT(sent[1], HasSubstr(R"({\"answers\":[\"A\",\"B\"]})"));
}

TEST_F(InteractionRun, ACancelledQuestionIsInputAbortedAndTheRunGoesOn) {
  hostSide.desk.status = 3;
  enqueue(Reply().tool("toolu_ask", "AskUserQuestion", std::string(kTwoQuestions)));
  enqueue(Reply().text("Fine, I will choose."));
  const auto answer = startText(1, "Ask me.");
  ASSERT_EQ(answer.status, 0u) << answer.error;
  const auto sent = bodies();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_THAT(sent[1], HasSubstr("InputAborted"));
}

}  // namespace
}  // namespace engine::core
