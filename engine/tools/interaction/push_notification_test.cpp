/*
 * Checks that accepted messages all get the same answer and that unusable input gives its own
 * error.
 */
#include "engine/tools/interaction/push_notification.h"

#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "engine/tools/core/tool_context.h"
#include "tests/support/matchers.h"

namespace engine::tools {
namespace {

using testing_support::ErrorIs;
using testing_support::IsOkAndHolds;

// The ~ delimiter is needed because the text contains a parenthesis followed by a quote.
constexpr std::string_view kResult = R"~({"sent":false,"message":"(notification dispatched)"})~";

TEST(PushNotification, AnyMessageGetsTheFixedAnswer) {
  ToolContext context;
  // At 5000 characters this is far beyond the 200 named in the tool's description, which the
  // handler does not enforce.
  const std::string longMessage = R"({"message":")" + std::string(5000, 'm') + "\"}";
  for (const std::string& input : {std::string(R"({"message":"Build finished \u2713"})"), longMessage,
                                   std::string(R"({"message": 42})")}) {
    EXPECT_THAT(pushNotificationTool(context, input), IsOkAndHolds(std::string(kResult)));
  }
}

TEST(PushNotification, InputErrors) {
  ToolContext context;
  struct Case {
    std::string_view name, input;
    Error want;
  };
  // A field under another name counts as missing, and \x is not a JSON escape.
  const Case cases[] = {
      {"missing", R"({"text":"x"})", Error::MissingMessage},
      {"empty", R"({"message":""})", Error::EmptyMessage},
      {"bad escape", R"({"message":"a\x"})", Error::InvalidEscape},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_THAT(pushNotificationTool(context, c.input), ErrorIs(c.want));
  }
}

}  // namespace
}  // namespace engine::tools
