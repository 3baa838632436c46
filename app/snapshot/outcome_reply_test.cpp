/*
 * Checks the reply's exact bytes and size limit, then drives the wake through a counting callback
 * whose answer each case sets, reading the log from a capture.
 */
#include "app/snapshot/outcome_reply.h"

#include <gtest/gtest.h>

#include "app/base/app_log.h"

namespace app::snapshot {
namespace {

TEST(OutcomeReply, OneWordReplyAndItsBufferLimit) {
  char buffer[64];
  auto reply = replyOutcome(buffer, 18, "busy");
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(*reply, "{\"outcome\":\"busy\"}");
  EXPECT_EQ(reply->size(), 18u);
  EXPECT_EQ(reply->data(), buffer);
  // One byte short of the 12 + 4 + 2 = 18 that "busy" needs; the call above fits exactly.
  auto tooSmall = replyOutcome(buffer, 17, "busy");
  ASSERT_FALSE(tooSmall.has_value());
  EXPECT_EQ(tooSmall.error(), Error::NoSpaceLeft);
  EXPECT_EQ(*replyOutcome(buffer, sizeof buffer, "not_required"), "{\"outcome\":\"not_required\"}");
}

// Travels to countingWake as the untyped context, so the pointer passed must be to a Wake.
struct Wake {
  int calls = 0;
  std::uint16_t answer = 0;
};

std::uint16_t countingWake(void* context) noexcept {
  auto* w = static_cast<Wake*>(context);
  ++w->calls;
  return w->answer;
}

TEST(OutcomeReply, AFailedWakeLogsOneLineAndChangesNothingElse) {
  char buffer[32];
  auto reply = replyOutcome(buffer, sizeof buffer, "started");
  ASSERT_TRUE(reply.has_value());
  // An owned copy, because reply only views buffer: an overwrite would change both sides of the
  // last check and go unnoticed.
  const std::string before(*reply);
  {
    AppLogCapture capture;
    Wake ok;
    scheduleWorkbenchUiWake(&ok, countingWake);
    EXPECT_EQ(ok.calls, 1);
    EXPECT_TRUE(capture.lines().empty());

    Wake failing{0, errorNumber(Error::RuntimeUnavailable)};
    scheduleWorkbenchUiWake(&failing, countingWake);
    EXPECT_EQ(failing.calls, 1);
    const auto lines = capture.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], "warn: committed Workbench mutation could not schedule a UI wake: RuntimeUnavailable\n");
  }
  EXPECT_EQ(std::string(buffer, before.size()), before);
}

}  // namespace
}  // namespace app::snapshot
