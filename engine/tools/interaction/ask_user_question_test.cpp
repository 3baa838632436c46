#include "engine/tools/interaction/ask_user_question.h"

#include <string>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "engine/tools/core/tool_context.h"
#include "tests/support/matchers.h"

namespace engine::tools {
namespace {

using testing::StartsWith;
using testing_support::ErrorIs;
using testing_support::IsOkAndHolds;

std::string question(std::string_view text, int options) {
  std::string list;
  for (int i = 0; i < options; ++i) {
    if (i != 0) list += ',';
    list += fmt::format(R"({{"label":"L{}","description":"D{}"}})", i, i);
  }
  return fmt::format(R"({{"question":"{}","header":"H","options":[{}]}})", text, list);
}

std::string questions(int count) {
  std::string list;
  for (int i = 0; i < count; ++i) {
    if (i != 0) list += ',';
    list += question(fmt::format("Q{}?", i), 2);
  }
  return R"({"questions":[)" + list + "]}";
}

// A route that records the request and answers as it is told.
class AskUserQuestionTest : public testing::Test {
 protected:
  void SetUp() override {
    context_.errorDetail = &detail_;
    context_.sessionId = "session-1";
    context_.uiRequest = [this](std::string_view sessionId, const UiRequest& request,
                                UiResponse& response) {
      ++calls_;
      sessionSeen_ = sessionId;
      seen_ = request;
      response.tag = tag_;
      response.answers = answers_;
      return result_;
    };
  }

  ToolContext context_;
  std::string detail_;
  int calls_ = 0;
  std::string sessionSeen_;
  UiRequest seen_;
  std::uint8_t tag_ = kUiAnswers;
  std::vector<std::string> answers_{"A", "B"};
  UiResult result_{};
};

TEST_F(AskUserQuestionTest, AnswersComeBackInTheHostsOrder) {
  const std::string input = R"({"questions":[)"
                            R"({"question":"Which \"db\"?","header":"DB","multiSelect":true,"options":[)"
                            R"({"label":"pg","description":"Postgres","preview":"P"},{"label":"sqlite"}]},)"
                            R"({"question":"Go?","options":[{"label":"yes","description":1},{"label":"no"}],)"
                            R"("multiSelect":"true"}]})";
  answers_ = {"A", "B \"quoted\""};
  EXPECT_THAT(askUserQuestionTool(context_, input),
              IsOkAndHolds(std::string(R"({"answers":["A","B \"quoted\""]})")));
  EXPECT_EQ(calls_, 1);
  EXPECT_EQ(sessionSeen_, "session-1");
  EXPECT_EQ(seen_.kind, UiRequestKind::AskQuestion);
  ASSERT_EQ(seen_.questions.size(), 2u);
  const UiQuestion& first = seen_.questions[0];
  EXPECT_EQ(first.question, "Which \"db\"?");
  EXPECT_EQ(first.header, "DB");
  EXPECT_EQ(first.multi, 1);
  ASSERT_EQ(first.options.size(), 2u);
  EXPECT_EQ(first.options[0].label, "pg");
  EXPECT_EQ(first.options[0].description, "Postgres");
  EXPECT_EQ(first.options[0].preview, "P");
  EXPECT_EQ(first.options[1].description, "");
  const UiQuestion& second = seen_.questions[1];
  EXPECT_EQ(second.header, "");  // absent, though the schema asks for it
  EXPECT_EQ(second.multi, 0);    // the string "true" is not true
  EXPECT_EQ(second.options[0].description, "");  // not a text

  answers_ = {};
  EXPECT_THAT(askUserQuestionTool(context_, questions(1)),
              IsOkAndHolds(std::string(R"({"answers":[]})")));
}

TEST_F(AskUserQuestionTest, TheFreeResponseMarkerAmongAnswersGivesTheFixedObject) {
  answers_ = {"A", std::string(kFreeResponseMarker)};
  EXPECT_THAT(askUserQuestionTool(context_, questions(2)),
              IsOkAndHolds(std::string(
                  R"({"user_chose_free_response":true,"note":"User dismissed the structured )"
                  R"(question to reply in their own words. Wait for their next message; do not )"
                  R"(re-ask."})")));
  // Without its NUL byte it is an ordinary answer.
  answers_ = {"__cc_chat_about_this__"};
  EXPECT_THAT(askUserQuestionTool(context_, questions(1)),
              IsOkAndHolds(std::string(R"({"answers":["__cc_chat_about_this__"]})")));
}

TEST_F(AskUserQuestionTest, TheRoutesOutcomes) {
  struct Case {
    std::string_view name;
    UiResult result;
    std::uint8_t tag;
    Error want;
  };
  const Case cases[] = {
      {"pending with the user", {.error = 0, .outcome = kUiPendingWithUser}, kUiAnswers,
       Error::UiPending},
      {"no host", {.error = 0, .outcome = kUiNoHost}, kUiAnswers, Error::NotATty},
      {"answers of another form", {.error = 0, .outcome = kUiAnswered}, kUiPermission,
       Error::NotATty},
      {"cancelled", {.error = static_cast<std::uint16_t>(Error::UiCancelled), .outcome = 0},
       kUiAnswers, Error::InputAborted},
      {"the gate's own error", {.error = static_cast<std::uint16_t>(Error::HostUiFailed), .outcome = 0},
       kUiAnswers, Error::HostUiFailed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    result_ = c.result;
    tag_ = c.tag;
    EXPECT_THAT(askUserQuestionTool(context_, questions(1)), ErrorIs(c.want));
  }
}

TEST_F(AskUserQuestionTest, InputIsCheckedBeforeTheHostIsAsked) {
  struct Case {
    std::string_view name;
    std::string input;
    Error want;
  };
  const Case cases[] = {
      {"not JSON", "{", Error::InvalidJson},
      {"not an object", "[]", Error::InvalidArgs},
      {"no questions", "{}", Error::MissingQuestions},
      {"questions not a list", R"({"questions":{}})", Error::InvalidArgs},
      {"one option", R"({"questions":[)" + question("Q?", 1) + "]}", Error::InvalidArgs},
      {"five options", R"({"questions":[)" + question("Q?", 5) + "]}", Error::InvalidArgs},
      {"option without a label",
       R"({"questions":[{"question":"Q?","options":[{"label":"a"},{"description":"b"}]}]})",
       Error::InvalidArgs},
      {"question not a text", R"({"questions":[{"question":1,"options":[{"label":"a"},{"label":"b"}]}]})",
       Error::InvalidArgs},
      {"question not an object", R"({"questions":["Q?"]})", Error::InvalidArgs},
      {"a bad question after a good one",
       R"({"questions":[)" + question("Q?", 2) + "," + question("R?", 1) + "]}",
       Error::InvalidArgs},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_THAT(askUserQuestionTool(context_, c.input), ErrorIs(c.want));
  }
  EXPECT_EQ(calls_, 0);
}

TEST_F(AskUserQuestionTest, OneToNineQuestions) {
  for (const int count : {0, 10}) {
    SCOPED_TRACE(count);
    detail_.clear();
    EXPECT_THAT(askUserQuestionTool(context_, questions(count)), ErrorIs(Error::TooManyQuestions));
    EXPECT_EQ(detail_, fmt::format("AskUserQuestion accepts 1-9 questions but got {}. Use "
                                   "multiSelect to let the user pick several options in one "
                                   "question, merge related items, or split into separate tool "
                                   "calls.",
                                   count));
  }
  EXPECT_EQ(calls_, 0);
  answers_.assign(9, "x");
  EXPECT_THAT(askUserQuestionTool(context_, questions(9)), IsOkAndHolds(StartsWith("{\"answers\":[")));
  EXPECT_EQ(seen_.questions.size(), 9u);
}

TEST(AskUserQuestion, WithoutAGateItIsNotATty) {
  ToolContext context;
  EXPECT_THAT(askUserQuestionTool(context, questions(1)), ErrorIs(Error::NotATty));
  // The count comes first, the questions' own checks after the channel.
  EXPECT_THAT(askUserQuestionTool(context, questions(10)), ErrorIs(Error::TooManyQuestions));
  EXPECT_THAT(askUserQuestionTool(context, R"({"questions":[)" + question("Q?", 1) + "]}"),
              ErrorIs(Error::NotATty));
}

}  // namespace
}  // namespace engine::tools
