/*
 * Drives a canvas view with pointer moves, presses, focus events and surface frames, then checks
 * the shown and pending ids, the deadlines and the nodes' hidden flags. The clock is the
 * timestamps the tests pass in: a move or focus event can show or hide a tooltip by itself, while
 * a delayed reveal or a grace period ends at a later frame. The fixture installs the services,
 * registers the view and adds a root group, so a test adds its widgets first and sends input
 * afterwards. The binding rules are checked on the node tree directly, without events.
 */
#include "ui/input/tooltips.h"

#include "ui/frame/canvas_frame.h"
#include "ui/frame_step/frame_step.h"
#include "ui/input/input_test_support.h"

namespace ui::input {
namespace {

constexpr std::uint8_t kGroup = 0, kButton = 31, kTooltip = 40;
// Timestamps are in nanoseconds, so 600 * kMs is 600'000'000.
constexpr std::uint64_t kMs = 1'000'000;
constexpr std::uint64_t kStart = 1'000 * kMs;

// Widget ids and node indices differ here. Nodes are numbered in the order they are added: root 0,
// first button 1, its tooltip 2, second button 3, its tooltip 4. The tooltip state holds ids, so
// the tooltip reported as shown 3 is the node at(2), and 5 is at(4).
class TooltipsTest : public InputFixture {
 protected:
  void SetUp() override {
    InputFixture::SetUp();
    // The frame step runs the tooltip deadlines, so frameAt can only reveal or hide something once
    // these services are in place.
    frame::installFrameStepServices(state_->layerServices);
    installInputServices(state_->layerServices);
    // Buttons draw, so a reveal repaints and invalidates the view on the platform.
    registerPlatformView();
    // Kept as an int because parents are passed that way, with -1 for no parent. The root takes id
    // 1, so button ids start at 2.
    root_ = static_cast<int>(node(-1, kGroup, 1));
  }
  // A button with a tooltip child below it.
  std::size_t button(std::uint64_t id, float x, std::int32_t delay = -1) {
    // The tooltip takes id + 1, so the ids given to button must leave a gap: 2 and 4 yield
    // tooltips 3 and 5.
    const std::size_t b = node(root_, kButton, id, {x, 0, 50, 20});
    const std::size_t tip = node(static_cast<int>(b), kTooltip, id + 1, {x, 60, 50, 20});
    at(tip).anchored = 1;
    // Starts hidden, so a cleared flag later proves that placement ran for the shown tooltip.
    at(tip).hidden = 1;
    at(tip).tooltipDelayMs = delay;
    return b;
  }
  // Sends one surface frame through the normal event dispatch, with t as its time. Deadlines are
  // compared with t, so calls should go forward in time along with the moves.
  PlatformError frameAt(std::uint64_t t) {
    PlatformEvent e = makePlatformEvent(PlatformEventKind::gpu_surface_frame);
    GpuSurfaceFramePayload& f = e.payload.gpuSurfaceFrame;
    f.windowId = 1;
    f.label = Text("canvas");
    f.width = 320;
    f.height = 240;
    f.scaleFactor = 1;
    f.frameIndex = ++frames_;
    f.timestampNs = t;
    return dispatchPlatformEvent(*state_, descriptor_, e);
  }
  // Looks the state up in view 0's render state on each call, so a test reads current values after
  // every event.
  CanvasTooltipState& tip() { return frame::canvasRenderState(*state_, 0, true)->tooltip; }
  int root_ = 0;
  std::uint64_t frames_ = 0;
};

TEST_F(TooltipsTest, ShownAfterTheDelayThenAtOnceWithinTheCooldown) {
  button(2, 0);
  button(4, 100);
  ASSERT_EQ(move(10, 10, kStart), PlatformError::Success);
  EXPECT_EQ(tip().shown, 0u);
  EXPECT_EQ(tip().pending, 3u);
  // The delay counts from the move at kStart: one millisecond short changes nothing, and a frame
  // exactly on the deadline reveals.
  ASSERT_EQ(frameAt(kStart + 599 * kMs), PlatformError::Success);
  EXPECT_EQ(tip().shown, 0u);
  ASSERT_EQ(frameAt(kStart + 600 * kMs), PlatformError::Success);
  EXPECT_EQ(tip().shown, 3u);
  EXPECT_EQ(at(2).hidden & 1, 0) << "placed: the shown tooltip is visible";
  // Leaving the first button hides its tooltip at 700 ms, which opens the cooldown until 1100 ms.
  // The second button is entered by the same move, so no frame is needed.
  ASSERT_EQ(move(110, 10, kStart + 700 * kMs), PlatformError::Success);
  EXPECT_EQ(tip().shown, 5u) << "the second one shows at once";
  EXPECT_EQ(at(2).hidden & 1, 1);
  EXPECT_EQ(at(4).hidden & 1, 0);
}

TEST_F(TooltipsTest, TheRevealDelayAndTheCooldownAreTheViewsPaintSettings) {
  button(2, 0);
  button(4, 100);
  struct Case {
    std::uint32_t delayMs, cooldownMs;
    bool secondAtOnce;
  };
  const Case cases[] = {{600, 400, true}, {250, 0, false}, {1'000, 50, true}, {0, 0, false}};
  std::uint64_t base = kStart;
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.delayMs << " ms, cooldown " << c.cooldownMs << " ms");
    // Cases lie 10 s apart, longer than any cooldown in the table, and begin with the pointer off
    // both buttons and a reset, so one case can't affect the next.
    base += 10'000 * kMs;
    state_->views[0].paintSettings.tooltipRevealDelayMs = c.delayMs;
    state_->views[0].paintSettings.tooltipCooldownMs = c.cooldownMs;
    ASSERT_EQ(move(200, 200, base), PlatformError::Success);
    ASSERT_EQ(reconcileTooltips(*state_, 0, TooltipEvent{8, 0, 0, 0, 0}), PlatformError::Success);
    const std::uint64_t over = base + kMs;
    ASSERT_EQ(move(10, 10, over), PlatformError::Success);
    // With a delay of 0 the move itself reveals the tooltip, so there is no deadline to check and
    // no frame to send.
    if (c.delayMs != 0) {
      EXPECT_EQ(tip().shown, 0u);
      EXPECT_EQ(tip().showDeadlineNs, over + c.delayMs * kMs);
      ASSERT_EQ(frameAt(over + c.delayMs * kMs), PlatformError::Success);
    }
    ASSERT_EQ(tip().shown, 3u);
    // Straight on to the second button: the first hides, and the cooldown decides the second.
    const std::uint64_t hop = over + c.delayMs * kMs + 10 * kMs;
    // The move comes 10 ms after the first reveal and hides that tooltip, so a cooldown of 50 ms
    // is still open while one of 0 is not. In the 250 ms case the second delay therefore counts
    // from hop, not from the first move.
    ASSERT_EQ(move(110, 10, hop), PlatformError::Success);
    if (c.secondAtOnce) {
      EXPECT_EQ(tip().shown, 5u);
    } else if (c.delayMs != 0) {
      EXPECT_EQ(tip().shown, 0u);
      EXPECT_EQ(tip().pending, 5u);
      EXPECT_EQ(tip().showDeadlineNs, hop + c.delayMs * kMs);
    }
  }
}

TEST_F(TooltipsTest, OwnDelays) {
  button(2, 0, 0);
  button(4, 100, -1);
  ASSERT_EQ(move(10, 10, kStart), PlatformError::Success);
  EXPECT_EQ(tip().shown, 3u) << "own delay 0: at once";
  ASSERT_EQ(move(200, 200, kStart + 10 * kMs), PlatformError::Success);
  ASSERT_EQ(frameAt(kStart + 2000 * kMs), PlatformError::Success);  // past the cooldown
  ASSERT_EQ(move(110, 10, kStart + 2000 * kMs), PlatformError::Success);
  EXPECT_EQ(tip().shown, 0u);
  EXPECT_EQ(tip().showDeadlineNs, kStart + 2600 * kMs) << "-1: the view's default";
}

TEST_F(TooltipsTest, TheCorridorKeepsItForTheGrace) {
  button(2, 0, 0);
  ASSERT_EQ(move(25, 10, kStart), PlatformError::Success);
  ASSERT_EQ(tip().shown, 3u);
  // The button ends at y 20 and the tooltip starts at y 60, so y 40 is in the gap. Leaving at 10
  // ms starts the 400 ms grace, which gives the 410 ms deadline.
  ASSERT_EQ(move(25, 40, kStart + 10 * kMs), PlatformError::Success);
  EXPECT_EQ(tip().shown, 3u) << "between the button and its tooltip";
  EXPECT_EQ(tip().hideDeadlineNs, kStart + 410 * kMs);
  ASSERT_EQ(frameAt(kStart + 409 * kMs), PlatformError::Success);
  EXPECT_EQ(tip().shown, 3u);
  ASSERT_EQ(frameAt(kStart + 410 * kMs), PlatformError::Success);
  EXPECT_EQ(tip().shown, 0u);
  ASSERT_EQ(move(25, 10, kStart + 900 * kMs), PlatformError::Success);
  ASSERT_EQ(tip().shown, 3u);
  // Same height as before but far to the right, so no grace applies and no frame is needed to hide
  // it.
  ASSERT_EQ(move(300, 40, kStart + 910 * kMs), PlatformError::Success);
  EXPECT_EQ(tip().shown, 0u) << "outside the corridor it hides at once";
}

TEST_F(TooltipsTest, APressHidesAll) {
  button(2, 0, 0);
  ASSERT_EQ(move(10, 10, kStart), PlatformError::Success);
  ASSERT_EQ(tip().shown, 3u);
  // The press lands on the button itself, so the pointer leaving can't be what hides the tooltip.
  ASSERT_EQ(press(10, 10, kStart + kMs), PlatformError::Success);
  EXPECT_EQ(tip().shown, 0u);
  EXPECT_EQ(tip().pending, 0u);
}

TEST_F(TooltipsTest, NothingShowsWhileInactiveOrUnfocusedAndAPendingOneIsCancelled) {
  button(2, 0);
  state_->applicationActive = 0;
  ASSERT_EQ(move(10, 10, kStart), PlatformError::Success);
  EXPECT_EQ(tip().pending, 0u);
  state_->applicationActive = 1;
  // The pointer has to leave and enter the button again for a new reveal to start.
  ASSERT_EQ(move(200, 200, kStart + kMs), PlatformError::Success);
  ASSERT_EQ(move(10, 10, kStart + 2 * kMs), PlatformError::Success);
  ASSERT_EQ(tip().pending, 3u);
  state_->applicationActive = 0;
  // This frame comes long before the reveal deadline at 602 ms, so the cancellation is due to the
  // inactive application, not to a timer.
  ASSERT_EQ(frameAt(kStart + 3 * kMs), PlatformError::Success);
  EXPECT_EQ(tip().pending, 0u) << "cancelled at the next frame";
  state_->applicationActive = 1;
  ASSERT_EQ(move(200, 200, kStart + 4 * kMs), PlatformError::Success);
  ASSERT_EQ(move(10, 10, kStart + 5 * kMs), PlatformError::Success);
  ASSERT_EQ(tip().pending, 3u);
  state_->views[0].windowFocused = false;
  ASSERT_EQ(frameAt(kStart + 6 * kMs), PlatformError::Success);
  EXPECT_EQ(tip().pending, 0u);
  // The last pending reveal was due at 605 ms; a frame after that shows that its deadline went
  // with it.
  ASSERT_EQ(frameAt(kStart + 900 * kMs), PlatformError::Success);
  EXPECT_EQ(tip().shown, 0u);
}

TEST_F(TooltipsTest, AFocusRevealSurvivesPointerMovesAndFocusLossHidesIt) {
  button(2, 0);
  // Kind 6 reports focus on widget 2. The reveal needs neither a delay nor a frame, and it is
  // marked pinned, which the pointer moves below must not undo.
  ASSERT_EQ(reconcileTooltips(*state_, 0, TooltipEvent{6, 2, 0, 0, 0}), PlatformError::Success);
  EXPECT_EQ(tip().shown, 3u);
  EXPECT_EQ(tip().pinned, 1);
  ASSERT_EQ(move(200, 200, kStart), PlatformError::Success);
  ASSERT_EQ(move(250, 100, kStart + kMs), PlatformError::Success);
  EXPECT_EQ(tip().shown, 3u);
  ASSERT_EQ(reconcileTooltips(*state_, 0, TooltipEvent{7, 0, 0, 0, 0}), PlatformError::Success);
  EXPECT_EQ(tip().shown, 0u);
  EXPECT_EQ(at(2).hidden & 1, 1);
}

// A dismissed tooltip takes the focus indicator with it when it explains the widget that shows
// the indicator, however it was revealed; a tooltip of another widget leaves the indicator.
TEST_F(TooltipsTest, ADismissedTooltipClearsTheFocusIndicatorOfTheWidgetItExplains) {
  button(2, 0);
  button(4, 100);
  ASSERT_EQ(move(10, 10, kStart), PlatformError::Success);
  ASSERT_EQ(frameAt(kStart + 600 * kMs), PlatformError::Success);
  ASSERT_EQ(tip().shown, 3u);
  ASSERT_EQ(tip().pinned, 0) << "shown by the pointer";
  input().focusVisibleWidgetId = 2;
  input().focusVisible = 1;
  // Takes the tooltip's widget id, 3, not its node index.
  forgetDismissedTooltip(*state_, 0, 3);
  EXPECT_EQ(tip().shown, 0u);
  EXPECT_EQ(input().focusVisible, 0) << "the tooltip explained the widget showing the indicator";

  ASSERT_EQ(reconcileTooltips(*state_, 0, TooltipEvent{6, 4, 0, 0, 0}), PlatformError::Success);
  ASSERT_EQ(tip().shown, 5u);
  ASSERT_EQ(tip().pinned, 1);
  input().focusVisibleWidgetId = 2;
  input().focusVisible = 1;
  forgetDismissedTooltip(*state_, 0, 5);
  EXPECT_EQ(tip().shown, 0u);
  EXPECT_EQ(input().focusVisible, 1) << "the indicator is on another widget";
}

TEST_F(TooltipsTest, AFrameBuildsAndPublishesTheLaidOutTreeOnce) {
  // The callback captures nothing, so its counters are static; they are zeroed separately because
  // statics outlive a single run of the test.
  static std::size_t calls = 0, records = 0;
  calls = records = 0;
  state_->options.platform.slots.publishAccessibilityNodes = [](void*, const AccessibilityPublication* p) noexcept {
    ++calls;
    records = p->count;
    return PlatformError::Success;
  };
  button(2, 0);
  ASSERT_EQ(frameAt(kStart), PlatformError::Success);
  EXPECT_EQ(calls, 1u);
  EXPECT_EQ(records, 2u) << "the group and the button; the hidden tooltip is not published";
  ASSERT_EQ(frameAt(kStart + 16 * kMs), PlatformError::Success);
  EXPECT_EQ(calls, 1u) << "an unchanged tree is not published again";
}

TEST_F(TooltipsTest, BindingPrefersAChildThenTheLaterSibling) {
  const int b = static_cast<int>(node(root_, kButton, 2));
  const std::size_t beside1 = node(root_, kTooltip, 10);
  const std::size_t beside2 = node(root_, kTooltip, 11);
  at(beside1).anchored = at(beside2).anchored = 1;
  // The result is a node index, not a widget id, and of two sibling tooltips the later one wins.
  EXPECT_EQ(findBoundTooltip(tree(), static_cast<std::uint64_t>(b)), beside2);
  const std::size_t own = node(b, kTooltip, 12);
  at(own).anchored = 1;
  EXPECT_EQ(findBoundTooltip(tree(), static_cast<std::uint64_t>(b)), own);
  // A sibling before the widget binds too; another widget's child never does.
  const int c = static_cast<int>(node(root_, kButton, 3));
  // Added last and a child of b, yet c still gets beside2: only c's own children and those of its
  // parent count.
  const std::size_t other = node(b, kTooltip, 13);
  at(other).anchored = 1;
  EXPECT_EQ(findBoundTooltip(tree(), static_cast<std::uint64_t>(c)), beside2);
  const int group = static_cast<int>(node(root_, 0, 4));
  const std::size_t early = node(group, kTooltip, 14);
  const int d = static_cast<int>(node(group, kButton, 5));
  at(early).anchored = 1;
  EXPECT_EQ(findBoundTooltip(tree(), static_cast<std::uint64_t>(d)), early);
}

}  // namespace
}  // namespace ui::input
