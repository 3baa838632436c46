// AskUserQuestion through a facade Session's UI request gate: the questions reach the host's
// request callback as one ask_question document and its answers, refusals and cancels come
// back as the tool's result or error.
#include <string>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "engine/core/permission_session_test.h"
#include "engine/tools/interaction/ask_user_question.h"
#include "tests/support/matchers.h"

namespace engine::core {
namespace {

using testing::StartsWith;
using testing_support::ErrorIs;
using testing_support::IsOkAndHolds;

// Builds the tool's input with numbered questions and lettered options. For example, questions(1,
// 1) gives
// {"questions":[{"question":"Q0?","header":"H","options":[{"label":"A","description":"d"}]}]}.
// Doubled braces are literal braces to fmt; the last line is plain concatenation, so its braces
// are single.
std::string questions(int count, int options = 2) {
  std::string list;
  for (int i = 0; i < count; ++i) {
    if (i != 0) list += ',';
    std::string choices;
    for (int k = 0; k < options; ++k) {
      if (k != 0) choices += ',';
      choices += fmt::format(R"({{"label":"{}","description":"d"}})", static_cast<char>('A' + k));
    }
    list += fmt::format(R"({{"question":"Q{}?","header":"H","options":[{}]}})", i, choices);
  }
  return R"({"questions":[)" + list + "]}";
}

class AskThroughGate : public PermissionSessionFixture {
 protected:
  // Each test starts with an open Session inside a begun Run, which is why the first request
  // carries run id 1.
  void SetUp() override {
    open();
    beginRun();
    toolContext.errorDetail = &detail;
  }
  std::string detail;
};

TEST_F(AskThroughGate, TheHostsAnswersComeBackInOrder) {
  // The host answers with a list of values per question, and the tool's result pairs them by
  // position only: the first answer belongs to Q0.
  desk.answer = [](const std::string&) {
    return std::string(R"({"answers":[{"values":["A"]},{"values":["B"]}]})");
  };
  EXPECT_THAT(tools::askUserQuestionTool(toolContext, questions(2)),
              IsOkAndHolds(std::string(R"({"answers":["A","B"]})")));
  ASSERT_EQ(desk.asked.size(), 1u);
  // The document is fuller than the input: multi and preview are absent from what questions()
  // writes and appear here with their defaults.
  EXPECT_EQ(desk.asked[0].document,
            R"({"ask_question":[{"question":"Q0?","header":"H","multi":false,"options":[)"
            R"({"label":"A","description":"d","preview":""},{"label":"B","description":"d","preview":""}]},)"
            R"({"question":"Q1?","header":"H","multi":false,"options":[)"
            R"({"label":"A","description":"d","preview":""},{"label":"B","description":"d","preview":""}]}]})");
  EXPECT_EQ(desk.asked[0].runId, 1u);
}

TEST_F(AskThroughGate, NoUiAndCancelByHostStatus) {
  desk.status = 1;  // the host has no UI
  EXPECT_THAT(tools::askUserQuestionTool(toolContext, questions(1)), ErrorIs(Error::NotATty));
  desk.status = 3;  // the user cancelled
  EXPECT_THAT(tools::askUserQuestionTool(toolContext, questions(1)), ErrorIs(Error::InputAborted));
  // Both requests did reach the host, so the two errors come from its status and not from a check
  // made beforehand.
  EXPECT_EQ(desk.asked.size(), 2u);
  EXPECT_EQ(callbackStatus(), 0u);  // neither fails the Run
}

TEST_F(AskThroughGate, BadInputNeverReachesTheHost) {
  // Ten is one past the upper limit of nine. The single option further down is refused too, with a
  // different error.
  EXPECT_THAT(tools::askUserQuestionTool(toolContext, questions(10)),
              ErrorIs(Error::TooManyQuestions));
  EXPECT_THAT(detail, StartsWith("AskUserQuestion accepts 1-9 questions but got 10."));
  EXPECT_THAT(tools::askUserQuestionTool(toolContext, questions(1, 1)), ErrorIs(Error::InvalidArgs));
  EXPECT_TRUE(desk.asked.empty());
}

TEST_F(AskThroughGate, AContextWithoutTheGateIsNotATty) {
  // This context is not the fixture's, so it has no gate to ask through even though a host is
  // available.
  tools::ToolContext bare;
  EXPECT_THAT(tools::askUserQuestionTool(bare, questions(1)), ErrorIs(Error::NotATty));
  EXPECT_TRUE(desk.asked.empty());
}

}  // namespace
}  // namespace engine::core
