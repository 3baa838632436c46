/*
 * Drives pointer input against hand-built node trees and checks what it leaves behind: split
 * ratios and pane frames, slider and toggle values, pane widths, chart indices and scroll offsets.
 * Input enters as platform events through dispatchPlatformEvent or as direct calls to the
 * functions behind it. The route matters: a dispatch sends its pending reports at its end, while
 * direct calls leave them waiting. Two tests play the same input by the built-in rule and through
 * a hook and compare the results; others use hooks with chosen answers. Clearing nodes_ makes
 * earlier indices stale, so the root is then built again.
 */
#include "ui/input/pointer_policies.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <functional>
#include <vector>

#include "ui/input/policy_program_test_support.h"
#include "ui/input/policy_test_support.h"
#include "ui/input/scroll_hooks.h"
#include "ui/input/semantic_hooks.h"
#include "ui/input/wheel.h"
#include "ui/paint/chart_model.h"
#include "ui/paint/chart_plan.h"
#include "ui/runtime/packet_fields.h"
#include "ui/text_editing/caret_geometry.h"
#include "ui/text_editing/text_stage.h"

namespace ui::input {
namespace {

// Kind codes given to node() as its second argument. Some checks below write the numbers bare: the
// split policy calls pass 57 for a split, 58 for its divider and 51 for a slider, so both
// spellings must stay in step.
constexpr std::uint8_t kGroup = 0, kScroll = 6, kPane = 16, kTextArea = 39, kSwitch = 49, kCheckbox = 47,
                       kSlider = 51, kChart = 56, kSplit = 57, kDivider = 58;

class PointerPoliciesTest : public PolicyFixture {
 protected:
  // Parent -1 gives a node without a parent. Its index is kept as an int, the form in which node()
  // takes a parent, while at() is given std::size_t indices; hence the casts throughout the tests.
  void SetUp() override {
    PolicyFixture::SetUp();
    root_ = static_cast<int>(node(-1, kGroup, 1));
  }
  // Sends one drag step (input kind 4) through the full dispatch, so pending reports have gone out
  // when it returns. The tests press first, which picks the widget that the drag moves. x and y
  // are positions on the surface, not distances from the press: with the divider held, drag(120,
  // 50) puts its left edge at 116.
  PlatformError drag(float x, float y, float dx = 0) {
    PlatformEvent e = makePlatformEvent(PlatformEventKind::gpu_surface_input);
    GpuSurfaceInputPayload& p = e.payload.gpuSurfaceInput;
    p.windowId = 1;
    labelStore_ = "canvas";
    p.label = Text(labelStore_);
    p.kind = 4;
    p.x = x;
    p.y = y;
    p.deltaX = dx;
    return dispatchPlatformEvent(*state_, descriptor_, e);
  }
  // Sends one wheel step (input kind 5). Note that dy comes before dx. A positive dy raises the
  // scroll offset and moves the content up: from 0, a dy of 40 gives offset 40 and a content y of
  // -40.
  PlatformError wheel(float x, float y, float dy, float dx = 0) {
    PlatformEvent e = makePlatformEvent(PlatformEventKind::gpu_surface_input);
    GpuSurfaceInputPayload& p = e.payload.gpuSurfaceInput;
    p.windowId = 1;
    labelStore_ = "canvas";
    p.label = Text(labelStore_);
    p.kind = 5;
    p.x = x;
    p.y = y;
    p.deltaY = dy;
    p.deltaX = dx;
    return dispatchPlatformEvent(*state_, descriptor_, e);
  }
  // A split of the given width at x 20 with an 8-unit divider and two panes.
  struct Split {
    // Indices into nodes_, to be read through at(). They are not the widget ids, which split()
    // sets to 10 for the split, 11 and 13 for the panes, 12 for the divider and 14 for the inner
    // node.
    std::size_t split, first, divider, second, inner;
  };
  // Builds the tree but lays nothing out: both panes start with width 0 and the divider at x 20,
  // whatever the ratio. The frames mean something once updateSplitPanes has run or a test has set
  // them. With a width of 600 the panes share 600 - 8 = 592 units, the divisor in the expected
  // ratios.
  Split split(float width, float ratio, float min1 = 0, float min2 = 0) {
    Split s{};
    s.split = node(root_, kSplit, 10, {20, 0, width, 100});
    const int sp = static_cast<int>(s.split);
    s.first = node(sp, kGroup, 11, {20, 0, 0, 100});
    s.divider = node(sp, kDivider, 12, {20, 0, 8, 100});
    s.second = node(sp, kGroup, 13, {20, 0, 0, 100});
    s.inner = node(static_cast<int>(s.second), kGroup, 14, {20, 10, 10, 10});
    at(s.first).minWidth = min1;
    at(s.second).minWidth = min2;
    // The split and its divider both carry the ratio. The first test checks that an update changes
    // the two together, so they have to start out equal.
    at(s.split).value = at(s.divider).value = ratio;
    return s;
  }
  int root_ = 0;
};

TEST_F(PointerPoliciesTest, SplitGeometryAndMinimums) {
  const Split s = split(600, 0);
  // A quarter of 592 is 148, so the first pane covers 20 to 168 and the divider 168 to 176. The
  // second pane gets the remaining 444 and ends at 620, the right edge of the split.
  ControlChange c = updateSplitPanes(*state_, 0, s.split, false, 0.25f);
  ASSERT_EQ(c.present, 1);
  EXPECT_FLOAT_EQ(at(s.divider).layoutFrame.x, 20 + 148);
  EXPECT_FLOAT_EQ(at(s.first).layoutFrame.width, 148);
  EXPECT_FLOAT_EQ(at(s.second).layoutFrame.x, 20 + 156);
  EXPECT_FLOAT_EQ(at(s.second).layoutFrame.width, 444);
  // The inner node starts at x 20 like its pane, so it has to be carried by the same 156 units as
  // the pane.
  EXPECT_FLOAT_EQ(at(s.inner).layoutFrame.x, 20 + 156) << "the second pane's content follows it";
  EXPECT_FLOAT_EQ(at(s.split).value, 0.25f);
  EXPECT_FLOAT_EQ(at(s.divider).value, 0.25f);
  struct Case {
    float min1, min2, requested, ratio;
  };
  // Minimums of 200 out of 592 leave ratios from about 0.338 to 0.662. The request 0.1 is raised
  // to the lower limit and 0.95 is brought down to the upper one.
  const Case cases[] = {{200, 200, 0.1f, 200.0f / 592}, {200, 200, 0.95f, 392.0f / 592}};
  for (const Case& k : cases) {
    nodes_.clear();
    root_ = static_cast<int>(node(-1, kGroup, 1));
    const Split t = split(600, 0.5f, k.min1, k.min2);
    ASSERT_EQ(updateSplitPanes(*state_, 0, t.split, false, k.requested).present, 1);
    EXPECT_NEAR(at(t.split).value, k.ratio, 1e-5) << k.min1 << " " << k.requested;
    EXPECT_NEAR(at(t.first).layoutFrame.width, k.ratio * 592, 1e-3);
  }
  // Minimums that do not fit share the width evenly: every request reads as the stored 0.5.
  nodes_.clear();
  root_ = static_cast<int>(node(-1, kGroup, 1));
  // A minimum of 400 is about 0.676 of 592, so the lower limit 0.676 lies above the upper limit
  // 0.324. Both then collapse to 0.676 / (0.676 + 0.676) = 0.5, which is already stored, so no
  // request can cause a change.
  const Split even = split(600, 0.5f, 400, 400);
  EXPECT_EQ(updateSplitPanes(*state_, 0, even.split, false, 0.9f).present, 0);
  EXPECT_EQ(updateSplitPanes(*state_, 0, even.split, false, 0.1f).present, 0);
  nodes_.clear();
  root_ = static_cast<int>(node(-1, kGroup, 1));
  const Split z = split(600, 0);
  EXPECT_EQ(updateSplitPanes(*state_, 0, z.split, false, 0.5f).present, 0) << "a stored 0 reads as 0.5";
}

TEST_F(PointerPoliciesTest, DividerDragsSendOneResizePerSplit) {
  const Split s = split(600, 0.5f);
  // split() leaves the divider at x 20, so it is moved by hand to where ratio 0.5 puts it: 20 +
  // 0.5 * 592 = 316. The press at 320 then lands on its middle; without this line it would miss
  // the divider.
  at(s.divider).layoutFrame.x = 20 + 296;
  ASSERT_EQ(press(20 + 300, 50), PlatformError::Success);
  // The 24 is the split's left edge, 20, plus half the divider's 8, so each x becomes the ratio a
  // pointer there would ask for: 200 gives 176 / 592, about 0.297. The ratios all differ, so each
  // call is a change, and the five must merge into one pending report.
  for (float x : {200.0f, 210.0f, 220.0f, 230.0f, 240.0f})
    ASSERT_EQ(updateSplitPanes(*state_, 0, s.split, true, (x - 24) / 592).present, 1);
  EXPECT_EQ(count(RuntimeEventKind::canvas_widget_resize), 0u) << "nothing until the flush";
  ASSERT_EQ(flushSplitNotifications(*state_, descriptor_, 0), PlatformError::Success);
  EXPECT_EQ(count(RuntimeEventKind::canvas_widget_resize), 1u);
  // Through the dispatch: a drag on the divider moves it and reports once at the dispatch end.
  ASSERT_EQ(drag(20 + 100, 50), PlatformError::Success);
  EXPECT_NEAR(at(s.divider).layoutFrame.x, 20 + 96, 1e-3) << "the pointer holds the divider's middle";
  ASSERT_EQ(count(RuntimeEventKind::canvas_widget_resize), 2u);
  const RecordedEvent* r = last(RuntimeEventKind::canvas_widget_resize);
  // The report names the split, id 10, although the pointer was on the divider, id 12. Its value
  // is the ratio and not a position: 96 / 592 is about 0.162.
  EXPECT_EQ(r->widget.widgetId, 10u);
  EXPECT_NEAR(r->widget.value, 96.0f / 592, 1e-5);
  EXPECT_EQ(r->label, "canvas");
}

TEST_F(PointerPoliciesTest, ABuiltInRuleSplitPolicyLeavesDragsKeysAndLayoutUnchanged) {
  // Plays one fixed script on a fresh tree and returns what it observed as a flat list of floats,
  // so that two runs can be compared as a whole. The events are cleared too, since those left from
  // the first run would lengthen the second list.
  const auto run = [&](bool hooked) {
    nodes_.clear();
    events_.clear();
    root_ = static_cast<int>(node(-1, kGroup, 1));
    const Split s = split(600, 0.5f, 100, 150);
    at(s.divider).layoutFrame.x = 20 + 296;
    at(s.divider).focusable = 1;
    // The policy is stored as an untyped pointer to a function, and null selects the built-in
    // rule.
    at(s.split).splitPolicy = hooked ? reinterpret_cast<const void*>(&BuiltInSplit::program) : nullptr;
    std::vector<float> seen;
    const auto note = [&] {
      seen.insert(seen.end(), {at(s.split).value, at(s.divider).layoutFrame.x, at(s.first).layoutFrame.width,
                               at(s.second).layoutFrame.x, at(s.second).layoutFrame.width,
                               at(s.inner).layoutFrame.x});
    };
    EXPECT_EQ(press(20 + 300, 50), PlatformError::Success);
    // Minimums 100 and 150 hold the ratio between 100 / 592 and 442 / 592. The pointer at 40 asks
    // for 16 / 592 and gets the lower limit; at 600 it asks for 576 / 592 and gets the upper one.
    // The last position is repeated, which adds a step without a change.
    for (float x : {300.0f, 40.0f, 600.0f, 20.0f + 296, 20.0f + 296}) {
      EXPECT_EQ(drag(x, 50), PlatformError::Success);
      note();
    }
    EXPECT_EQ(release(20 + 296, 50), PlatformError::Success);
    // Id 12 is the divider. It was made focusable above because keys go to the focused widget.
    focusOn(12);
    for (const char* k : {"arrowleft", "arrowleft", "home", "end", "arrowright"}) {
      EXPECT_EQ(key(k), PlatformError::Success);
      note();
    }
    // Direct requests: a zero, past the ends, a stored 0 read back.
    for (float r : {0.0f, -1.0f, 2.0f, 0.5f}) {
      (void)updateSplitPanes(*state_, 0, s.split, true, r);
      note();
    }
    // The direct requests above ran outside a dispatch, so their reports are still pending. They
    // must be sent before the events are copied into the list below.
    EXPECT_EQ(flushSplitNotifications(*state_, descriptor_, 0), PlatformError::Success);
    // Asks the rule without a tree: no request and a ratio of 0, which reads as 0.5 and lies
    // inside the limits.
    const float laidOut = layout::evaluateSplitPolicy(at(s.split).splitPolicy, 57, 0, 0, 592, 100, 150);
    seen.push_back(laidOut);
    // Each report is stored as a marker and its ratio. No ratio or frame value in this script is
    // negative, so counting -1 afterwards gives the number of reports.
    for (const RecordedEvent& e : events_)
      if (e.kind == RuntimeEventKind::canvas_widget_resize) seen.insert(seen.end(), {-1.0f, e.widget.value});
    return seen;
  };
  BuiltInSplit::calls = 0;
  const std::vector<float> plain = run(false);
  EXPECT_EQ(BuiltInSplit::calls, 0);
  const std::vector<float> hooked = run(true);
  // The sizes must agree before the comparison, because memcmp reads plain.size() floats from both
  // lists. It compares bits, so even a difference in the last place of a float fails.
  ASSERT_EQ(hooked.size(), plain.size());
  EXPECT_EQ(std::memcmp(hooked.data(), plain.data(), plain.size() * sizeof(float)), 0);
  EXPECT_GT(BuiltInSplit::calls, 10);
  EXPECT_GE(std::count(plain.begin(), plain.end(), -1.0f), 3) << "the drags and the keys were reported";
  // Five drags, five keys and four direct requests make 14 notes of 6 values. The direct
  // evaluation adds one value and each report adds two.
  EXPECT_EQ(plain.size(), 14 * 6 + 1 + std::count(plain.begin(), plain.end(), -1.0f) * 2);
}

TEST_F(PointerPoliciesTest, TheSplitPolicyRequestIsPinnedAndBrokenAnswersEndTheProcess) {
  // In this style each death check starts the test again in a child process, which runs the steps
  // before the check anew.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  namespace sp = layout::split_policy;
  // Static because the hook is a plain function pointer, and a lambda that captures locals cannot
  // be converted to one. The test sets reply before a call and reads the request bytes from seen
  // after it.
  static std::vector<std::uint8_t> seen;
  static std::vector<std::uint8_t> reply;
  const ExtensionHook fixed = [](const void* q, std::size_t length, void* a, std::size_t capacity) -> std::size_t {
    seen.assign(static_cast<const std::uint8_t*>(q), static_cast<const std::uint8_t*>(q) + length);
    EXPECT_EQ(capacity, sp::kResult);
    // Copies at most capacity bytes but returns the full size of the reply. The eight-byte case
    // can thus claim a length that is too long without writing past the answer buffer.
    std::memcpy(a, reply.data(), std::min(reply.size(), capacity));
    return reply.size();
  };
  const void* policy = reinterpret_cast<const void*>(fixed);
  const auto ratio = [](float v) {
    std::vector<std::uint8_t> r(4);
    putF(r.data(), v);
    return r;
  };
  reply = ratio(0.375f);
  // The built-in rule would keep 0.25, since the limits here are about 0.169 and 0.747. A result
  // of 0.375 can therefore come only from the reply.
  EXPECT_EQ(layout::evaluateSplitPolicy(policy, 58, 1, 0.25f, 592, 100, 150), 0.375f) << "the answer decides";
  ASSERT_EQ(seen.size(), 26u);
  EXPECT_EQ(seen[sp::kRequestedAt], 1);
  EXPECT_EQ(seen[sp::kFlagsAt], 0);
  EXPECT_EQ(getF(seen.data() + sp::kRatioAt), 0.25f);
  EXPECT_EQ(getF(seen.data() + sp::kAvailableAt), 592.0f);
  EXPECT_EQ(getF(seen.data() + sp::kFirstMinimumAt), 100.0f);
  EXPECT_EQ(getF(seen.data() + sp::kSecondMinimumAt), 150.0f);
  // The tail of the request is pinned to zero, so a value later placed there would show up here.
  for (std::size_t i = 18; i < 26; ++i) EXPECT_EQ(seen[i], 0) << i;
  (void)layout::evaluateSplitPolicy(policy, 57, 0, 0.25f, 592, 100, 150);
  EXPECT_EQ(seen[sp::kRequestedAt], 0);
  // Emptied so that the check after the call proves the hook was not asked for kind 51, instead of
  // finding the bytes of the previous question.
  seen.clear();
  EXPECT_EQ(layout::evaluateSplitPolicy(policy, 51, 1, 0.25f, 592, 0, 0), 0.25f) << "other kinds keep the rule";
  EXPECT_TRUE(seen.empty());
  struct Case {
    const char* what;
    std::vector<std::uint8_t> answer;
    const char* text;
  };
  // The first two replies have a wrong length; the other four have the right length but no value
  // from 0 to 1. The two messages show which check ended the process. NaN has its own row because
  // it compares false with both ends of the range.
  const Case cases[] = {
      {"three bytes", {0, 0, 0}, "invalid compiled split policy result"},
      {"eight bytes", std::vector<std::uint8_t>(8, 0), "invalid compiled split policy result"},
      {"above 1", ratio(1.0001f), "invalid compiled split policy value"},
      {"below 0", ratio(-0.0001f), "invalid compiled split policy value"},
      {"not a number", ratio(std::numeric_limits<float>::quiet_NaN()), "invalid compiled split policy value"},
      {"infinite", ratio(std::numeric_limits<float>::infinity()), "invalid compiled split policy value"},
  };
  for (const Case& c : cases) {
    reply = c.answer;
    EXPECT_DEATH((void)layout::evaluateSplitPolicy(policy, 57, 1, 0.25f, 592, 0, 0), c.text) << c.what;
  }
  // The range is closed: exactly 1 and exactly 0 pass, while 1.0001 and -0.0001 above do not.
  reply = ratio(1);
  EXPECT_EQ(layout::evaluateSplitPolicy(policy, 57, 1, 0.25f, 592, 0, 0), 1.0f) << "the ends are allowed";
  reply = ratio(0);
  EXPECT_EQ(layout::evaluateSplitPolicy(policy, 57, 1, 0.25f, 592, 0, 0), 0.0f);
}

TEST_F(PointerPoliciesTest, SliderPressesAndDragsReportOnceAtTheEnd) {
  // The value is the pointer's share of the frame: (60 - 10) / 200 = 0.25, then 150 / 200 = 0.75,
  // then 390 / 200 = 1.95, held at 1. The press changes the value as well, so it accounts for one
  // of the three reports.
  const std::size_t a = node(root_, kSlider, 2, {10, 0, 200, 20});
  ASSERT_EQ(press(60, 10), PlatformError::Success);
  EXPECT_FLOAT_EQ(at(a).value, 0.25f);
  ASSERT_EQ(drag(160, 10), PlatformError::Success);
  EXPECT_FLOAT_EQ(at(a).value, 0.75f);
  ASSERT_EQ(drag(400, 10), PlatformError::Success);
  EXPECT_FLOAT_EQ(at(a).value, 1.0f) << "clamped";
  EXPECT_EQ(count(RuntimeEventKind::canvas_widget_change), 3u) << "one per dispatch";
  EXPECT_FLOAT_EQ(last(RuntimeEventKind::canvas_widget_change)->widget.value, 1.0f);
  ASSERT_EQ(drag(500, 10), PlatformError::Success);
  EXPECT_EQ(count(RuntimeEventKind::canvas_widget_change), 3u) << "no change, no report";
  for (std::uint64_t id = 3; id <= 7; ++id) node(root_, kSlider, id, {10, 30, 200, 20});
  // These are direct calls, so no dispatch ends in between to empty the pending list. An x of 110
  // asks for (110 - 10) / 200 = 0.5. The list stops at four entries, which leaves out id 7.
  for (std::uint64_t id = 3; id <= 7; ++id) (void)dragSlider(*state_, 0, id, 110);
  EXPECT_EQ(input().pendingChangeCount, 4u) << "a fifth slider is not listed";
}

TEST_F(PointerPoliciesTest, ResizablePaneFloor) {
  struct Case {
    float minimum, width;
  };
  // A drag by -80 asks for 100 - 80 = 20, below both limits. The floor is the larger of 48 and the
  // pane's own minimum, so 30 still gives 48.
  for (const Case& k : {Case{30, 48}, Case{60, 60}}) {
    nodes_.clear();
    root_ = static_cast<int>(node(-1, kGroup, 1));
    const std::size_t p = node(root_, kPane, 2, {0, 0, 100, 100});
    at(p).minWidth = k.minimum;
    ASSERT_EQ(dragResizablePane(*state_, 0, 2, -80).present, 1);
    EXPECT_FLOAT_EQ(at(p).layoutFrame.width, k.width);
  }
  // Runs on the pane left by the last round, which is 60 wide.
  EXPECT_EQ(dragResizablePane(*state_, 0, 2, 0).present, 0);
}

TEST_F(PointerPoliciesTest, ReleasingInsideAToggleFlipsItAndSlidesASwitch) {
  // The defaults go in first, because assigning the whole struct afterwards would overwrite the
  // duration of 150.
  state_->views[0].paintSettings = kDefaultPaintContext;
  state_->views[0].paintSettings.longMotionDurationMs = 150;
  const std::size_t s = node(root_, kSwitch, 2, {0, 0, 60, 24});
  const std::size_t box = node(root_, kCheckbox, 3, {100, 0, 20, 20});
  ASSERT_EQ(press(10, 10), PlatformError::Success);
  ASSERT_EQ(release(200, 200), PlatformError::Success);
  EXPECT_FLOAT_EQ(at(s).value, 0) << "a release outside does not toggle";
  ASSERT_EQ(press(10, 10), PlatformError::Success);
  // The release need not be at the point of the press, as long as both fall on the same toggle: x
  // 10 and x 12 lie within the switch's 0 to 60.
  ASSERT_EQ(release(12, 10), PlatformError::Success);
  EXPECT_FLOAT_EQ(at(s).value, 1);
  const CanvasRenderState* render = frame::canvasRenderState(*state_, 0, true);
  // One motion in total, although the switch was pressed twice: the release outside toggled
  // nothing. The element id is derived from the widget id, 2 * 16 + 3 = 35.
  ASSERT_EQ(render->motionCount, 1u);
  EXPECT_EQ(render->motions[0].elementId, 2u * 16 + 3);
  EXPECT_FLOAT_EQ(render->motions[0].matrixFrom.e, -20);
  // A value between off and fully on. 0.7 counts as on, so the toggle writes 0 and not 1.
  at(box).value = 0.7f;
  ASSERT_EQ(press(110, 10), PlatformError::Success);
  ASSERT_EQ(release(110, 10), PlatformError::Success);
  EXPECT_FLOAT_EQ(at(box).value, 0);
}

TEST_F(PointerPoliciesTest, ChartIndexUnderThePointer) {
  state_->views[0].paintSettings = kDefaultPaintContext;
  const float values[5] = {1, 2, 3, 4, 5};
  ChartSeries line{};
  line.values = values;
  line.valueCount = 5;
  ChartSeries bars = line;
  bars.kind = 1;
  const std::size_t c = node(root_, kChart, 2, {0, 0, 300, 200});
  // Without passiveHits the built-in rule gives no index, as the last check shows. The node holds
  // the series by pointer, so line, bars and values must outlive the queries.
  at(c).passiveHits = 1;
  at(c).chartSeries = &line;
  at(c).chartSeriesCount = 1;
  const RenderRect plot = paint::layoutChart(at(c), state_->views[0].paintSettings);
  ASSERT_GT(plot.width, 0);
  // At 0.62 of the plot the two rules part. The line takes the nearest of 5 points, 0.62 * 4 =
  // 2.48, rounded to 2; the bars take the slot, 0.62 * 5 = 3.1, cut to 3. Working from the
  // laid-out plot keeps the insets out of the expected values.
  const float x = plot.x + 0.62f * plot.width;
  EXPECT_EQ(chartIndexAtPoint(*state_, 0, 2, x, 10), std::optional<std::uint64_t>(2));
  at(c).chartSeries = &bars;
  EXPECT_EQ(chartIndexAtPoint(*state_, 0, 2, x, 10), std::optional<std::uint64_t>(3));
  // Points beside the plot are not refused but clamp to the first or last index.
  EXPECT_EQ(chartIndexAtPoint(*state_, 0, 2, plot.x - 50, 10), std::optional<std::uint64_t>(0));
  EXPECT_EQ(chartIndexAtPoint(*state_, 0, 2, plot.x + plot.width + 50, 10), std::optional<std::uint64_t>(4));
  at(c).passiveHits = 0;
  EXPECT_FALSE(chartIndexAtPoint(*state_, 0, 2, x, 10).has_value()) << "not tracking the pointer";
}

// A chart plan owner finding the item under the point by its own rule: the item is the point's
// x in tens, none left of 0; a finding answered with a drawing step is broken. The plans asked
// are kept.
std::vector<std::vector<std::uint8_t>> gPointerPlans;
// When set, the answer also carries a fill-rect step. The hook is a plain function, so the test
// steers it through globals, and these keep their values until the test resets them.
bool gPointerDraws = false;
std::size_t pointerOwner(const void* question, std::size_t length, void* answer, std::size_t) {
  namespace w = paint::chart_plan_wire;
  const auto* q = static_cast<const std::uint8_t*>(question);
  gPointerPlans.emplace_back(q, q + length);
  auto* r = static_cast<std::uint8_t*>(answer);
  // Clearing the header makes "nothing found" the default, since the found word stays 0 unless it
  // is set below.
  std::memset(r, 0, w::kResultHeader);
  put32(r, 1);
  if (gPointerDraws) put32(r + w::kStepAt, w::kFillRect);
  const float x = getF(q + w::kPointerAt);
  // A negative x has to be turned away before the division: -5 / 10 truncates to 0 and would name
  // item 0, and a float of -1 or below has no defined conversion to an unsigned integer. An x of
  // 87 gives item 8.
  if (q[w::kPurposeAt] == 2 && x >= 0) {
    put32(r + w::kFoundAt, 1);
    put32(r + w::kResultOwnerAt + w::kFoundIndexInState, static_cast<std::uint32_t>(x / 10));
  }
  return w::kResultHeader;
}

TEST_F(PointerPoliciesTest, AChartPlanOwnerFindsTheIndexUnderThePointer) {
  namespace w = paint::chart_plan_wire;
  state_->views[0].paintSettings = kDefaultPaintContext;
  state_->views[0].paintSettings.controlExtensionHook = paint::paintHookSlot(pointerOwner);
  const float values[2] = {1, 2};
  ChartSeries line{};
  line.values = values;
  line.valueCount = 2;
  const std::size_t c = node(root_, kChart, 2, {0, 0, 300, 200});
  at(c).chartSeries = &line;
  at(c).chartSeriesCount = 1;
  gPointerPlans.clear();
  gPointerDraws = false;
  // Past the two points and without pointer tracking: the owner's answer stands.
  EXPECT_EQ(chartIndexAtPoint(*state_, 0, 2, 87, 12), std::optional<std::uint64_t>(8));
  // Asserted before the first plan is indexed. It also shows that one query asks the owner once.
  ASSERT_EQ(gPointerPlans.size(), 1u);
  const std::uint8_t* plan = gPointerPlans[0].data();
  EXPECT_EQ(plan[w::kPurposeAt], 2);
  // Fields are four bytes each: a point is x, y and a frame is x, y, width, height. So +4 is the
  // pointer's y and +8 the frame's width.
  EXPECT_FLOAT_EQ(getF(plan + w::kPointerAt + 4), 12);
  EXPECT_FLOAT_EQ(getF(plan + w::kFrameAt + 8), 300);
  EXPECT_FALSE(chartIndexAtPoint(*state_, 0, 2, -5, 12).has_value()) << "the owner found nothing";
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  gPointerDraws = true;
  EXPECT_DEATH((void)chartIndexAtPoint(*state_, 0, 2, 87, 12), "chart query requested drawing");
  gPointerDraws = false;
}

// A chart plan owner answering the pointer question by the built-in rule from the plan alone,
// for charts without category labels or a value axis: the plot is the frame inside its insets;
// the nearest point of line series, the bar slot when every series with points is a bar series.
std::size_t builtinPointerOwner(const void* question, std::size_t, void* answer, std::size_t) {
  namespace w = paint::chart_plan_wire;
  const auto* q = static_cast<const std::uint8_t*>(question);
  auto* r = static_cast<std::uint8_t*>(answer);
  std::memset(r, 0, w::kResultHeader);
  put32(r, 1);
  if (q[w::kPurposeAt] != 2) return w::kResultHeader;
  // The insets lie in the order top, right, bottom, left. For the frame of 300 with insets 20 and
  // 40 on the right and left, the plot starts at x 40 and is 240 wide.
  const float fx = getF(q + w::kFrameAt), fw = getF(q + w::kFrameAt + 8);
  const float right = getF(q + w::kInsetsAt + 4), left = getF(q + w::kInsetsAt + 12);
  const float px = fx + std::min(left, fw), pw = std::max(fw - left - right, 0.0f);
  std::uint32_t n = 0;
  bool bars = true;
  const std::uint8_t* at = q + w::kHeader;
  // The series records vary in size: a header, a block whose byte length is at +16, and two arrays
  // of 4-byte entries counted at +8 and +12. Leaving out any part would make the next pass read
  // from the middle of a record.
  for (std::uint32_t i = 0; i < get32(q + w::kSeriesCountAt); ++i) {
    const std::uint32_t count = get32(at + 8);
    n = std::max(n, count);
    if (count != 0 && get32(at) != 1) bars = false;
    at += w::kSeriesHeader + get32(at + 16) + 4 * count + 4 * get32(at + 12);
  }
  float f = (getF(q + w::kPointerAt) - px) / pw;
  // The division above may have been by 0, which gives an infinity or NaN; that is discarded here
  // before f is used. The check on n also keeps the unsigned n - 1 below from wrapping around.
  if (!(pw > 0) || n == 0 || !std::isfinite(f)) return w::kResultHeader;
  f = std::clamp(f, 0.0f, 1.0f);
  const float last = static_cast<float>(n - 1);
  // At f = 1 the bar slot would be n, one past the end, hence the cap. At x 233, f is 193 / 240,
  // about 0.804: five points give round(3.22) = 3, five bars give floor(4.02) = 4.
  const float index = n == 1 ? 0 : std::min(bars ? std::floor(f * static_cast<float>(n)) : std::round(f * last), last);
  put32(r + w::kFoundAt, 1);
  put32(r + w::kResultOwnerAt + w::kFoundIndexInState, static_cast<std::uint32_t>(index));
  return w::kResultHeader;
}

TEST_F(PointerPoliciesTest, ABuiltInRuleChartPlanOwnerFindsWhatTheBuiltInRuleFinds) {
  state_->views[0].paintSettings = kDefaultPaintContext;
  const float values[5] = {1, 2, 3, 4, 5};
  ChartSeries line{};
  line.values = values;
  line.valueCount = 5;
  ChartSeries bars = line;
  bars.kind = 1;
  ChartSeries single = line;
  single.valueCount = 1;
  const std::size_t c = node(root_, kChart, 2, {0, 0, 300, 200});
  at(c).passiveHits = 1;
  at(c).chart.insets = {10, 20, 30, 40};
  struct Case {
    const char* name;
    std::vector<ChartSeries> series;
  };
  // A line beside bars switches the whole chart to the nearest-point rule. The node points into
  // these vectors, so they must live through the loop.
  const Case cases[] = {
      {"line", {line}}, {"bars", {bars}}, {"bars beside a line", {bars, line}}, {"one point", {single}}, {"none", {}},
  };
  for (const Case& k : cases) {
    at(c).chartSeries = k.series.data();
    at(c).chartSeriesCount = k.series.size();
    // The plot runs from 40 to 280: -30 and 400 lie outside it, 40 is exactly its left edge and
    // 279 is just inside its right one.
    for (const float x : {-30.0f, 40.0f, 61.0f, 150.0f, 233.0f, 279.0f, 400.0f}) {
      SCOPED_TRACE(::testing::Message() << k.name << " at " << x);
      state_->views[0].paintSettings.controlExtensionHook = nullptr;
      const std::optional<std::uint64_t> plain = chartIndexAtPoint(*state_, 0, 2, x, 10);
      state_->views[0].paintSettings.controlExtensionHook = paint::paintHookSlot(builtinPointerOwner);
      EXPECT_EQ(chartIndexAtPoint(*state_, 0, 2, x, 10), plain);
    }
  }
  state_->views[0].paintSettings.controlExtensionHook = nullptr;
}

TEST_F(PointerPoliciesTest, TheWheelScrollsTheInnermostContainerThatCanMove) {
  const std::size_t outer = node(root_, kScroll, 2, {0, 0, 300, 200});
  const std::size_t content = node(static_cast<int>(outer), kGroup, 3, {0, 0, 300, 600});
  const std::size_t area = node(static_cast<int>(content), kTextArea, 4, {10, 10, 200, 80});
  at(area).presentation = 1;
  at(area).textScrollable = 1;
  ASSERT_EQ(wheel(50, 50, 40), PlatformError::Success);
  EXPECT_FLOAT_EQ(at(outer).value, 40) << "the text area cannot scroll: the enclosing container does";
  EXPECT_FLOAT_EQ(at(content).layoutFrame.y, -40);
  // The scroll moved frames as well as the offset, so resetting the offset alone would leave the
  // content and the text area 40 units too high. All three are put back by hand.
  at(outer).value = 0;
  at(content).layoutFrame.y = 0;
  at(area).layoutFrame.y = 10;
  ASSERT_EQ(wheel(50, 50, -40), PlatformError::Success);
  EXPECT_FLOAT_EQ(at(outer).value, 0) << "at offset 0 a wheel up passes outward and nothing is left";
  // Nested: the inner one at its top passes a wheel up to the outer one.
  nodes_.clear();
  root_ = static_cast<int>(node(-1, kGroup, 1));
  const std::size_t o = node(root_, kScroll, 2, {0, 0, 300, 200});
  const std::size_t oc = node(static_cast<int>(o), kGroup, 3, {0, 0, 300, 600});
  const std::size_t inner = node(static_cast<int>(oc), kScroll, 5, {0, 0, 300, 100});
  const std::size_t innerContent = node(static_cast<int>(inner), kGroup, 6, {0, 0, 300, 400});
  at(o).value = 100;
  ASSERT_EQ(wheel(50, 50, -30), PlatformError::Success);
  EXPECT_FLOAT_EQ(at(o).value, 70);
  EXPECT_FLOAT_EQ(at(inner).value, 0);
  ASSERT_EQ(wheel(50, 50, 30), PlatformError::Success);
  EXPECT_FLOAT_EQ(at(inner).value, 30) << "the inner one takes a wheel down first";
  (void)innerContent;
  const float outerBefore = at(o).value;
  // A container that can move takes the whole wheel. From 30 the inner one goes 270 to its limit
  // of 300, and the remaining 730 is dropped instead of moving the outer one.
  ASSERT_EQ(wheel(50, 50, 1000), PlatformError::Success);
  ASSERT_FLOAT_EQ(at(inner).value, 300) << "to its end: content 400, viewport 100";
  ASSERT_FLOAT_EQ(at(o).value, outerBefore);
  at(o).value = 0;
  ASSERT_EQ(wheel(50, 50, 30), PlatformError::Success);
  EXPECT_FLOAT_EQ(at(inner).value, 300);
  EXPECT_FLOAT_EQ(at(o).value, 30) << "at its end the inner one passes a wheel down outward";
}

// A container with a scroll policy takes the wheel when the offset its policy names for the
// wheel's change moves it, whatever the built-in range says; otherwise the wheel passes outward.
TEST_F(PointerPoliciesTest, AScrollPolicyDecidesWhetherItsContainerTakesTheWheel) {
  static float named = 0;
  static std::vector<float> changes;
  const ExtensionHook policy = [](const void* q, std::size_t length, void* a, std::size_t) -> std::size_t {
    // The hook is asked more than one kind of question, told apart by the request's length. This
    // one gets its own reply and stays out of changes, which must hold scroll questions alone.
    if (length == semantic_actions::kRequest) {  // the semantic tree's question: no actions
      std::memset(a, 0, semantic_actions::kResult);
      return semantic_actions::kResult;
    }
    float change;
    std::memcpy(&change, static_cast<const std::uint8_t*>(q) + scroll_policy::kChangeAt, 4);
    changes.push_back(change);
    const float answer[2] = {named, 0};
    std::memcpy(a, answer, sizeof answer);
    return sizeof answer;
  };
  const std::size_t outer = node(root_, kScroll, 2, {0, 0, 300, 200});
  const std::size_t oc = node(static_cast<int>(outer), kGroup, 3, {0, 0, 300, 600});
  const std::size_t inner = node(static_cast<int>(oc), kScroll, 5, {0, 0, 300, 100});
  node(static_cast<int>(inner), kGroup, 6, {0, 0, 300, 400});
  at(inner).scrollPolicy = 1;
  at(inner).policyHook = reinterpret_cast<const void*>(policy);
  const struct {
    // The inner container's built-in range is 0 to 300, so by that rule it would take the wheel in
    // all three rows. The first and third rows show the policy overruling it.
    float innerAt, wheel, named, innerAfter, outerAfter;
    const char* what;
  } rows[] = {
      {30, 40, 30, 30, 140, "the policy keeps it where it is: the wheel passes outward"},
      {30, -40, 0, 0, 100, "the policy names the start: the container takes the wheel up"},
      {0, 40, 0, 0, 140, "at the start, a policy naming the start passes a wheel down outward"},
  };
  for (const auto& row : rows) {
    at(inner).value = row.innerAt;
    at(outer).value = 100;
    named = row.named;
    changes.clear();
    ASSERT_EQ(wheel(50, 50, row.wheel), PlatformError::Success) << row.what;
    EXPECT_EQ(changes, std::vector<float>{row.wheel}) << row.what << ": the policy is asked with the wheel's change";
    EXPECT_FLOAT_EQ(at(inner).value, row.innerAfter) << row.what;
    EXPECT_FLOAT_EQ(at(outer).value, row.outerAfter) << row.what;
  }
}

// A container that takes the wheel because its scroll policy named an offset goes to that
// offset, not by the wheel's delta; the policy is asked once per wheel.
TEST_F(PointerPoliciesTest, AContainerTakenByItsScrollPolicyGoesToTheNamedOffset) {
  static float named = 0;
  static int asked = 0;
  const ExtensionHook policy = [](const void*, std::size_t length, void* a, std::size_t) -> std::size_t {
    if (length == semantic_actions::kRequest) {
      std::memset(a, 0, semantic_actions::kResult);
      return semantic_actions::kResult;
    }
    ++asked;
    const float answer[2] = {named, 0};
    std::memcpy(a, answer, sizeof answer);
    return sizeof answer;
  };
  const std::size_t outer = node(root_, kScroll, 2, {0, 0, 300, 200});
  const std::size_t oc = node(static_cast<int>(outer), kGroup, 3, {0, 0, 300, 600});
  const std::size_t inner = node(static_cast<int>(oc), kScroll, 5, {0, 0, 300, 100});
  node(static_cast<int>(inner), kGroup, 6, {0, 0, 300, 400});
  at(inner).scrollPolicy = 1;
  at(inner).policyHook = reinterpret_cast<const void*>(policy);
  const struct {
    float innerAt, wheel, named;
    const char* what;
  } rows[] = {
      {30, -40, 10, "a wheel up from 30 with the policy naming 10 stops at 10, not at 0"},
      {30, 40, 50, "a wheel down from 30 with the policy naming 50 stops at 50, not at 70"},
  };
  for (const auto& row : rows) {
    at(inner).value = row.innerAt;
    at(outer).value = 100;
    named = row.named;
    asked = 0;
    ASSERT_EQ(wheel(50, 50, row.wheel), PlatformError::Success) << row.what;
    // Whether the container takes the wheel and where it then goes must rest on one answer; asking
    // again for the second part would make this 2.
    EXPECT_EQ(asked, 1) << row.what;
    EXPECT_FLOAT_EQ(at(inner).value, row.named) << row.what;
    EXPECT_FLOAT_EQ(at(outer).value, 100) << row.what << ": the wheel does not chain past the taker";
  }
}

TEST_F(PointerPoliciesTest, AScrollableTextAreaTakesTheWheelUntilItsLastLine) {
  // With the text services, a text area whose text is taller than it moves its text under the
  // wheel; at its last (or first) line the wheel passes to the enclosing container.
  widgets::installTextServices(state_->layerServices);
  std::string text;
  for (int i = 0; i < 30; ++i) text += "line " + std::to_string(i) + "\n";
  const std::size_t outer = node(root_, kScroll, 2, {0, 0, 300, 200});
  const std::size_t content = node(static_cast<int>(outer), kGroup, 3, {0, 0, 300, 600});
  const std::size_t area = node(static_cast<int>(content), kTextArea, 4, {10, 10, 200, 80});
  // The node points into text's buffer, so text must stay alive and unchanged from here on.
  at(area).label = text.data();
  at(area).labelLength = text.size();
  at(area).textScrollable = 1;
  const float m = widgets::maxTextScrollOffset(at(area), state_->views[0].layoutContext);
  ASSERT_GT(m, 100) << "thirty lines do not fit in 80 units";
  // Read before the first wheel, so that the last check sees an increase made by the scrolling.
  const std::uint64_t generation = inputViewState(*state_, 0, true)->semanticsGeneration;
  struct Step {
    float dy, dx, areaY, outerY;
    const char* what;
  };
  // The steps build on each other: the area goes to 40, 10, 0 and m, then stays at m. The third
  // asks for 10 - 30 = -20 and is held at 0.
  const Step steps[] = {
      {40, 0, 40, 0, "the text area takes a wheel down"},
      {-30, 0, 10, 0, "and a wheel up while it is not at its first line"},
      {-30, 0, 0, 0, "a wheel up stops at the first line, the container at 0 cannot take it either"},
      {10000, 0, m, 0, "a long wheel down stops at the last line"},
      {40, 0, m, 40, "at the last line the wheel passes to the enclosing container"},
      {0, 50, m, 40, "a wrapping text area does not scroll sideways"},
  };
  for (const Step& s : steps) {
    ASSERT_EQ(wheel(50, 50, s.dy, s.dx), PlatformError::Success) << s.what;
    EXPECT_FLOAT_EQ(at(area).textScrollY, s.areaY) << s.what;
    EXPECT_FLOAT_EQ(at(area).value, s.areaY) << s.what << ": painting reads the scroll from the value";
    EXPECT_FLOAT_EQ(at(outer).value, s.outerY) << s.what;
  }
  EXPECT_GT(inputViewState(*state_, 0, true)->semanticsGeneration, generation) << "the semantics follow";
}

}  // namespace
}  // namespace ui::input
