/*
 * Checks the metrics text byte for byte, the rule for event details, and that an event reaches the
 * platform operation or is refused before it.
 */
#include "ui/bridge/window_events.h"

#include <string>

#include "ui/bridge/bridge_test_support.h"

namespace ui::bridge {
namespace {

TEST(ShellMetricsJson, WritesEveryMetricInOrderWithShortestFloats) {
  char buffer[512];
  BridgeWriter out{buffer, sizeof buffer};
  const SurfaceRecord m{1, 0, 800.5f, 600, 1.25f, {44, 0, 34, 0}, {0, 0, 300.75f, 0}};
  ASSERT_EQ(writeShellMetricsJson(out, m), PlatformError::Success);
  EXPECT_EQ(out.text(),
            R"({"width":800.5,"height":600,"scale":1.25,"safeAreaInsets":{"top":44,"right":0,"bottom":34,"left":0},)"
            R"("keyboardInsets":{"top":0,"right":0,"bottom":300.75,"left":0}})");
  // The text up to the scale value takes all 40 bytes (14 + 13 + 13), so the insets cannot fit.
  char small[40];
  BridgeWriter tight{small, sizeof small};
  EXPECT_EQ(writeShellMetricsJson(tight, m), PlatformError::WriteFailed);
}

TEST(WindowEventDetail, OneJsonValueFromTheFirstByteThenOnlyWhiteSpace) {
  struct Case { std::string_view detail; bool ok; };
  // White space is accepted after the value but not before it, and a second value counts as
  // trailing text. Empty text is refused because it holds no value.
  const Case cases[] = {{"{}", true},           {"{}\t\n\v\f\r ", true}, {" {}", false},
                        {"{} x", false},        {"{}{}", false},          {"", false},
                        {"[1,\"a\"]", true},    {"{\"a\":}", false},     {"\"text\"", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.detail));
    EXPECT_EQ(isWindowEventDetail(c.detail), c.ok);
  }
}

class WindowEventsTest : public BridgeTest {};

TEST_F(WindowEventsTest, AnEventReachesThePlatformOnlyWithAWellFormedDetail) {
  start();
  EXPECT_EQ(emitWindowEvent(*runtime_, 3, "resize", "{\"width\":1}"), PlatformError::Success);
  EXPECT_EQ(platformState_->viewEventWindow, 3u);
  EXPECT_EQ(platformState_->viewEventName.view(), "resize");
  EXPECT_EQ(emitWindowEvent(*runtime_, 3, "resize", "{"), PlatformError::InvalidJsonEventDetail);
  // The count is still 1 from the first call: the malformed detail was refused without reaching
  // the platform.
  EXPECT_EQ(platformState_->viewEventCount, 1u);
}

TEST_F(WindowEventsTest, WithoutThePlatformsOperationAnEventIsUnsupported) {
  // Set before start(), so that the runtime is built with the operation already removed.
  customizePlatform_ = [](PlatformInterface& p) { p.slots.emitViewEvent = nullptr; };
  start();
  EXPECT_EQ(emitWindowEvent(*runtime_, 1, "resize", "{}"), PlatformError::UnsupportedService);
}

}  // namespace
}  // namespace ui::bridge
