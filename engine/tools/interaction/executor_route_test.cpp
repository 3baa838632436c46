// The interaction tools as the executor runs them: found in the built-in table once installed,
// a question left pending with the user comes back as a pending call, and a failure as the
// ordinary error envelope.
#include <string>
#include <variant>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "engine/tools/core/executor.h"
#include "engine/tools/interaction/ask_user_question.h"
#include "engine/tools/interaction/cron_tools.h"
#include "engine/tools/interaction/install.h"
#include "tests/support/matchers.h"

namespace engine::tools {
namespace {

using testing::HasSubstr;
using testing_support::IsOk;

constexpr std::string_view kQuestion =
    R"({"questions":[{"question":"Go?","header":"H","options":[{"label":"yes"},{"label":"no"}]}]})";

class ExecutorRoute : public testing::Test {
 protected:
  void SetUp() override {
    installInteractionToolHandlers();
    context_.uiRequest = [this](std::string_view, const UiRequest&, UiResponse& response) {
      response.answers = {"yes"};
      return result_;
    };
  }
  ToolContext context_;
  UiResult result_{};
};

TEST_F(ExecutorRoute, APendingQuestionIsAPendingCall) {
  result_ = UiResult{.error = 0, .outcome = kUiPendingWithUser};
  auto result = executeTool(context_, "AskUserQuestion", kQuestion, "toolu_1", "req000000001");
  ASSERT_THAT(result, IsOk());
  EXPECT_TRUE(std::holds_alternative<PendingCall>(*result));
}

TEST_F(ExecutorRoute, AnAnsweredQuestionCompletes) {
  auto result = executeTool(context_, "AskUserQuestion", kQuestion, "toolu_1", "req000000001");
  ASSERT_THAT(result, IsOk());
  const auto* done = std::get_if<CompletedCall>(&*result);
  ASSERT_NE(done, nullptr);
  EXPECT_FALSE(done->isError);
  EXPECT_EQ(done->outputText, R"({"answers":["yes"]})");
}

TEST_F(ExecutorRoute, WithoutAStoreCronIsAnErrorEnvelope) {
  auto result = executeTool(context_, "CronList", "{}", "toolu_2", "req000000001");
  ASSERT_THAT(result, IsOk());
  const auto* done = std::get_if<CompletedCall>(&*result);
  ASSERT_NE(done, nullptr);
  EXPECT_TRUE(done->isError);
  EXPECT_THAT(done->outputText, HasSubstr("CronUnavailable"));
}

}  // namespace
}  // namespace engine::tools
