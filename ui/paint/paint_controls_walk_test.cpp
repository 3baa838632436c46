// Control geometry as the paint walk commits it: a view of controls is painted on the null
// platform and the retained display list is read back by command identity.
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/ui_canvas.h"
#include "ui/frame/canvas_frame.h"
#include "ui/frame/commands/render_command_list.h"
#include "ui/paint/paint_walk.h"

namespace ui::paint {
namespace {

WidgetNode control(std::uint64_t id, std::uint8_t kind, WidgetRect frame, float value = 0) {
  WidgetNode n{};
  n.id = id;
  n.kind = kind;
  n.frame = frame;
  n.value = value;
  return n;
}

// Paints one tree per test and looks up what was committed. A command's identity is the widget's
// id times 16 plus a part number, so part 3 of widget 2 is 2 * 16 + 3 = 35.
class ControlsWalk : public ::testing::Test {
 protected:
  void SetUp() override {
    group_ = {control(31, 31, {0, 0, 60, 32}), control(32, 31, {0, 0, 60, 32}), control(33, 31, {0, 0, 60, 32})};
    for (WidgetNode& b : group_) {
      b.label = "Go";
      b.labelLength = 2;
    }
    // The node is copied into top_ below, but its children pointer still refers to group_, which
    // must not change size afterwards.
    WidgetNode joined = control(30, 9, {0, 300, 180, 32});
    joined.spacing = 0;
    joined.children = group_.data();
    joined.childCount = group_.size();
    // For the first eight entries the id is the index plus 2, so top_[1] is widget 3 and top_[5]
    // is widget 7.
    top_ = {control(2, 51, {10, 10, 200, 20}, 0.25f), control(3, 49, {10, 40, 200, 24}),
            control(4, 49, {10, 70, 200, 24}, 1),     control(5, 48, {10, 100, 100, 40}, 1),
            control(6, 47, {0, 150, 100, 16}, 1),     control(7, 58, {300, 0, 8, 300}),
            control(8, 53, {320, 10, 20, 20}),        control(9, 52, {320, 40, 100, 10}, 0.5f),
            joined};
    top_[1].label = "Wi-Fi";
    top_[1].labelLength = 5;
    top_[0].focusedState = 1;
    top_[5].focusedState = 1;
    root_ = control(1, 0, {0, 0, 480, 360});
    root_.children = top_.data();
    root_.childCount = top_.size();
    // A fatal failure in SetUp makes GoogleTest skip the test body, so no test reads a list that
    // was not painted.
    ASSERT_EQ(canvas_.setTree(&root_), PlatformError::Success);
    ASSERT_EQ(canvas_.paint().error, PlatformError::Success);
  }
  // The committed command with the identity.
  const RenderCommand& committed(std::uint64_t identity) {
    // A linear search in list order; if several commands shared the identity, the first would be
    // returned.
    const CanvasRenderState& s = *frame::canvasRenderState(canvas_.state(), 0, false);
    for (std::uint64_t i = 0; i < s.commandCount; ++i)
      if (frame::renderCommandElementId(s.commands[i]) == identity) return s.commands[i];
    // A non-fatal failure, so the remaining cases still run. The static command gives the returned
    // reference something valid to refer to.
    ADD_FAILURE() << "no committed command " << identity;
    static const RenderCommand kNone{};
    return kNone;
  }
  // Answers the same question as committed() without recording a failure, for checks where absence
  // is a valid result.
  bool has(std::uint64_t identity) {
    const CanvasRenderState& s = *frame::canvasRenderState(canvas_.state(), 0, false);
    for (std::uint64_t i = 0; i < s.commandCount; ++i)
      if (frame::renderCommandElementId(s.commands[i]) == identity) return true;
    return false;
  }

  testing_support::UiCanvas canvas_{480, 360};
  std::vector<WidgetNode> group_, top_;
  WidgetNode root_{};
};

struct RectCase {
  const char* what;
  std::uint64_t identity;
  RenderRect rect;
  float radius;  // < 0: not checked
};

// The low four bits of kind select which member of the command to read. Other kinds give an empty
// rectangle, which then fails the size comparison in the table test.
RenderRect rectOf(const RenderCommand& c) {
  switch (static_cast<RenderCommandKind>(c.kind & 15)) {
    case RenderCommandKind::FillRect: return c.fillRect.rect;
    case RenderCommandKind::FillRoundedRect: return c.fillRoundedRect.rect;
    case RenderCommandKind::StrokeRect: return c.strokeRect.rect;
    default: return {};
  }
}

// Reads the top left corner only, so a case in the table does not prove that the four corners
// agree. A plain filled rectangle has no radii and gives 0.
float radiusOf(const RenderCommand& c) {
  switch (static_cast<RenderCommandKind>(c.kind & 15)) {
    case RenderCommandKind::FillRoundedRect: return c.fillRoundedRect.radii.topLeft;
    case RenderCommandKind::StrokeRect: return c.strokeRect.radii.topLeft;
    default: return 0;
  }
}

// The expected numbers follow from the frames in SetUp. The slider is 200 wide at value 0.25, so
// its fill is 50 wide; the 12-unit thumb is centred on the fill's end at x = 60 and starts at 54.
// The switch thumb keeps 2 units from the track's edge: off it starts at 10 + 2 = 12, on at 10 +
// 44 - 2 - 20 = 32.
TEST_F(ControlsWalk, CommittedGeometryOfTheValueAndToggleControls) {
  // Lines one unit thick are centred without rounding: the divider's is at 300 + (8 - 1) / 2 =
  // 303.5.
  const RectCase cases[] = {
      {"slider track", 2 * 16 + 1, {10, 18, 200, 4}, 2},
      {"slider fill", 2 * 16 + 2, {10, 18, 50, 4}, 2},
      {"slider thumb", 2 * 16 + 3, {54, 14, 12, 12}, 6},
      {"switch track off", 3 * 16 + 1, {10, 40, 44, 24}, 12},
      {"switch thumb off", 3 * 16 + 3, {12, 42, 20, 20}, 10},
      {"switch thumb on", 4 * 16 + 3, {32, 72, 20, 20}, 10},
      {"radio circle", 5 * 16 + 1, {10, 110, 20, 20}, 10},
      {"radio dot", 5 * 16 + 4, {15, 115, 10, 10}, 5},
      {"checkbox box", 6 * 16 + 1, {0, 150, 16, 16}, 4},
      {"divider line", 7 * 16 + 1, {303.5f, 0, 1, 300}, -1},
      {"divider ring", 7 * 16 + 2, {300, 0, 8, 300}, 6},
      {"separator line", 8 * 16 + 1, {320, 19.5f, 20, 1}, -1},
      {"progress track", 9 * 16 + 1, {320, 40, 100, 10}, 5},
      {"progress fill", 9 * 16 + 2, {320, 40, 50, 10}, 5},
  };
  for (const RectCase& c : cases) {
    SCOPED_TRACE(c.what);
    const RenderCommand& cmd = committed(c.identity);
    const RenderRect r = rectOf(cmd);
    EXPECT_FLOAT_EQ(r.x, c.rect.x);
    EXPECT_FLOAT_EQ(r.y, c.rect.y);
    EXPECT_FLOAT_EQ(r.width, c.rect.width);
    EXPECT_FLOAT_EQ(r.height, c.rect.height);
    if (c.radius >= 0) {
      EXPECT_FLOAT_EQ(radiusOf(cmd), c.radius);
    }
  }
  EXPECT_FLOAT_EQ(committed(2 * 16 + 4).strokeRect.strokeWidth, 1);
  EXPECT_TRUE(has(2 * 16 + 5)) << "the focused slider's ring";
  EXPECT_FLOAT_EQ(committed(7 * 16 + 2).strokeRect.strokeWidth, 2);
  const StrokePathCommand& mark = committed(6 * 16 + 4).strokePath;
  // Fatal, because elements 0 and 2 are read next.
  ASSERT_EQ(mark.path.count, 3u);
  EXPECT_NEAR(mark.path.elements[0].points[0].x, 4.16f, 1e-5);
  // The tolerance is wider than for x because neighbouring floats near 158 are about 1.5e-5 apart,
  // more than the 1e-5 used there.
  EXPECT_NEAR(mark.path.elements[0].points[0].y, 150 + 8.64f, 1e-4);
  EXPECT_NEAR(mark.path.elements[2].points[0].x, 12.16f, 1e-5);
  EXPECT_FLOAT_EQ(mark.strokeWidth, 2);
  // The label starts 8 units after the switch track, which ends at 10 + 44 = 54.
  EXPECT_FLOAT_EQ(committed(3 * 16 + 5).text.source.originX, 62);
}

TEST_F(ControlsWalk, AJoinedGroupOfButtonsSquaresInnerCornersAndClipsLaterLeadingEdges) {
  const float r = kDefaultPaintContext.cornerRadius;
  // Corners run clockwise from the top left: the first button keeps its left pair, the middle one
  // none and the last its right pair.
  const CornerRadii want[3] = {{r, 0, 0, r}, {0, 0, 0, 0}, {0, r, r, 0}};
  for (std::uint64_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    // Part 1 of each button is its fill; for button 32 that is 32 * 16 + 1 = 513, and its clip is
    // 512.
    const CornerRadii& got = committed((31 + i) * 16 + 1).fillRoundedRect.radii;
    EXPECT_FLOAT_EQ(got.topLeft, want[i].topLeft);
    EXPECT_FLOAT_EQ(got.topRight, want[i].topRight);
    EXPECT_FLOAT_EQ(got.bottomRight, want[i].bottomRight);
    EXPECT_FLOAT_EQ(got.bottomLeft, want[i].bottomLeft);
    // The leading-edge clip carries identity drawing id x 16.
    EXPECT_EQ(has((31 + i) * 16), i > 0);
  }
}

}  // namespace
}  // namespace ui::paint
