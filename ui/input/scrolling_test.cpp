/*
 * Builds small widget trees by hand and checks what scrolling, reveals, host scroll drivers, file
 * drops and context menus do to them. A test adds nodes, parents before children, calls one entry
 * point and reads the nodes back by index; indices follow the order of adding, so s + 1 is the
 * first row of a list made at s. Scroll records are plain arrays lent to the view by pointer,
 * sized once the tree is complete and detached at the test's end. Trees rebuilt or edited between
 * cases share the fixture's one node array, so each case first restores what the last one changed.
 */
#include "ui/input/scrolling.h"

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "ui/frame/canvas_frame.h"
#include "ui/frame_step/scroll_momentum.h"
#include "ui/input/context_menu.h"
#include "ui/input/input_test_support.h"
#include "ui/input/point_routing.h"
#include "ui/input/scroll_drivers.h"
#include "ui/text_editing/caret_geometry.h"
#include "ui/text_editing/text_stage.h"

namespace ui::input {
namespace {

// Kind codes as the nodes store them. Some tests pass further kinds as plain numbers: 39 for a
// text area, 35 for a text input, 14 for an expandable container.
constexpr std::uint8_t kGroup = 0, kScroll = 6, kButton = 31, kOverlay = 19, kPopup = 23;

class ScrollingTest : public InputFixture {
 protected:
  // A vertical list of 10 rows of 40 in a 100-high scroller: range 300.
  std::size_t list(int parent, float y, std::uint64_t firstId) {
    // The scroller takes firstId and the rows the ten ids after it. With firstId 10, id 18 is the
    // row with i = 7: node s + 8, at 280 to 320 when y is 0.
    const std::size_t s = node(parent, kScroll, firstId, {0, y, 200, 100});
    // Code 2 allows both axes, but the rows are as wide as the viewport, so only the vertical axis
    // has a range: 10 x 40 - 100 = 300.
    at(s).scrollAxes = 2;
    for (std::uint64_t i = 0; i < 10; ++i)
      node(static_cast<int>(s), kButton, firstId + 1 + i, {0, y + static_cast<float>(i) * 40, 200, 40});
    return s;
  }
};

TEST_F(ScrollingTest, InputDeltasClampWithoutElasticity) {
  const int root = static_cast<int>(node(-1, kGroup, 1));
  const std::size_t s = list(root, 0, 10);
  // Mode 1 marks an input step, which also leaves a velocity; mode 0, used further down, is a
  // programmatic move such as a reveal.
  const ScrollAnswer inside = scrollContainerVertically(*state_, 0, s, 1, false, 10);
  ASSERT_EQ(inside.present, 1);
  EXPECT_EQ(at(s).value, 10.0f);
  EXPECT_EQ(inside.velocity, 600.0f) << "60 x delta inside the range";
  EXPECT_EQ(at(s + 1).layoutFrame.y, -10.0f) << "descendants move up";
  // From 10 this would reach 1010. The offset is held at 300 and the velocity drops to 0, so no
  // motion is left to push on against the end.
  const ScrollAnswer past = scrollContainerVertically(*state_, 0, s, 1, false, 1000);
  ASSERT_EQ(past.present, 1);
  EXPECT_EQ(at(s).value, 300.0f) << "stops at the end";
  EXPECT_EQ(past.velocity, 0.0f);
  EXPECT_EQ(scrollContainerVertically(*state_, 0, s, 1, false, 5).present, 0) << "nothing left to scroll";
  // Two steps moved the same container and the third was refused, yet it is listed once: a
  // container already pending is not added again.
  EXPECT_EQ(input().pendingScrollCount, 1u);
}

TEST_F(ScrollingTest, ATextAreaScrollsItsTextWithinItsRange) {
  // A text area moves its text, not descendants: programmatic deltas as given, input deltas by the
  // view's scale, both held within the text's range; sideways only as a code view without wrap.
  widgets::installTextServices(state_->layerServices);
  std::string text;
  for (int i = 0; i < 30; ++i) text += "row " + std::to_string(i) + "\n";
  const int root = static_cast<int>(node(-1, kGroup, 1));
  const std::size_t area = node(root, 39, 4, {0, 0, 200, 80});
  // The node only points at the characters, so the string must stay alive and unchanged while the
  // tree is in use.
  at(area).label = text.data();
  at(area).labelLength = text.size();
  // The rows are just a few letters wide; the sideways range of the last case, 500 - 200 = 300,
  // rests on this width.
  at(area).cachedDocumentWidth = 500;
  const float m = widgets::maxTextScrollOffset(at(area), state_->views[0].layoutContext);
  // The first two cases stop at 30 and 50. The range has to be clearly longer, or they would meet
  // the end of the text and prove nothing about the delta.
  ASSERT_GT(m, 100);
  // The scale is handed to every call, so the mode 0 cases also show that it is left out there: a
  // delta of 30 moves 30, while an input step of 10 moves 20.
  ScrollSettings doubled;
  doubled.deltaScale = 2;
  struct Case {
    bool vertical, code;
    std::uint8_t mode;
    float delta, expected;
    std::uint8_t present;
    const char* what;
  };
  // The cases run in order on one text area, each starting where the last one stopped: down 30,
  // 50, m, m and back to 0, then sideways 0, 40 and 300. Reordering them changes the expected
  // offsets.
  const Case cases[] = {
      {true, false, 0, 30, 30, 1, "a reveal moves by its delta"},
      {true, false, 1, 10, 50, 1, "an input step moves by the scale"},
      {true, false, 1, 100000, m, 1, "held at the last line"},
      {true, false, 2, 5, m, 0, "nothing left: absent"},
      {true, false, 0, -100000, 0, 1, "held at the first line"},
      {false, false, 0, 40, 0, 0, "a wrapping text area does not scroll sideways"},
      {false, true, 0, 40, 40, 1, "a code view without wrap does"},
      {false, true, 1, 100000, 300, 1, "up to its text width past its box (500 - 200)"},
  };
  for (const Case& c : cases) {
    // A code view here is a text area with both flags set; the vertical cases and the wrapping one
    // clear both.
    at(area).monospace = at(area).noWrap = c.code ? 1 : 0;
    const std::uint64_t generation = input().semanticsGeneration;
    const ScrollAnswer a = c.vertical ? scrollContainerVertically(*state_, 0, area, c.mode, true, c.delta, doubled)
                                      : scrollContainerHorizontally(*state_, 0, area, c.mode, true, c.delta, doubled);
    ASSERT_FALSE(failed(a.status)) << c.what;
    EXPECT_EQ(a.present, c.present) << c.what;
    EXPECT_FLOAT_EQ(c.vertical ? at(area).textScrollY : at(area).textScrollX, c.expected) << c.what;
    // The offset is held twice, in the text scroll field and in the general scroll field, and the
    // two must agree after each call, also after a refused one.
    EXPECT_FLOAT_EQ(c.vertical ? at(area).value : at(area).scrollX, c.expected) << c.what;
    // The generation rises by one when the text moved and stays when the answer is absent, so the
    // expected present value doubles as the expected increase.
    EXPECT_EQ(input().semanticsGeneration, generation + c.present) << c.what;
    if (c.present != 0) {
      EXPECT_EQ(a.repaint.height, 80.0f) << c.what << ": the area's frame is drawn again";
    }
  }
  EXPECT_EQ(input().pendingScrollCount, 0u) << "a text area is no scrolled container";
}

// A jump to the end moves each axis the container scrolls along: axes 0 vertical, 1 sideways,
// 2 and 3 both.
TEST_F(ScrollingTest, AJumpToTheEndMovesEveryAxisTheContainerScrollsAlong) {
  struct Case {
    std::uint8_t axes;
    float y, x;
  };
  // The single child is 300 wide and 400 high in a 100 by 100 box, which gives a range of 200
  // sideways and 300 down. An axis the code leaves out must stay at 0.
  const Case cases[] = {{0, 300, 0}, {1, 0, 200}, {2, 300, 200}, {3, 300, 200}};
  for (const Case& c : cases) {
    nodes_.clear();
    const int root = static_cast<int>(node(-1, kGroup, 1));
    const std::size_t s = node(root, kScroll, 2, {0, 0, 100, 100});
    at(s).scrollAxes = c.axes;
    node(static_cast<int>(s), kButton, 3, {0, 0, 300, 400});
    const ScrollAnswer a = jumpContainerToEdge(*state_, 0, s, true);
    EXPECT_EQ(a.present, 1) << "axes " << int(c.axes);
    EXPECT_EQ(at(s).value, c.y) << "vertical offset, axes " << int(c.axes);
    EXPECT_EQ(at(s).scrollX, c.x) << "horizontal offset, axes " << int(c.axes);
  }
}

TEST_F(ScrollingTest, AnInputStepLeavesTheRecordTheGlideGoesOnFrom) {
  const int root = static_cast<int>(node(-1, kGroup, 1));
  const std::size_t s = list(root, 0, 10);
  // Records are found by node index, so the array needs one entry for each node and is made only
  // after the tree is complete.
  std::vector<ScrollState> records(nodes_.size());
  state_->views[0].retained.scroll = records.data();
  ASSERT_EQ(scrollContainerVertically(*state_, 0, s, 1, false, 10).present, 1);
  // The values lie in pairs, sideways first and vertical second: offset in 0 and 1, velocity in 2
  // and 3, viewport in 4 and 5, content in 6 and 7.
  EXPECT_EQ(records[s].values[1], 10.0f);
  EXPECT_EQ(records[s].values[3], 600.0f) << "the vertical velocity";
  EXPECT_EQ(records[s].values[5], 100.0f) << "viewport";
  EXPECT_EQ(records[s].values[7], 400.0f) << "content";
  // No further input arrives before this call, so movement past 10 can only come from the velocity
  // the step left in the record.
  ASSERT_EQ(frame::advanceScrollMomentum(*state_, 0, 16.0f), PlatformError::Success);
  EXPECT_GT(at(s).value, 10.0f) << "the glide went on from the step's velocity";
  // The view holds a bare pointer into the local array, so it is taken back before the array is
  // destroyed.
  state_->views[0].retained.scroll = nullptr;
}

TEST_F(ScrollingTest, ElasticOverscrollReachesAFractionOfTheViewport) {
  const ScrollSettings settings{};
  struct Case {
    float offset, delta, want;
  };
  // Content 400, viewport 100: the range is 0 to 300; the edge steps move 0.38 of the delta.
  const Case cases[] = {{0, -10, -3.8f}, {-34, -10, -35}, {300, 10, 303.8f}, {334, 10, 335}, {100, 10, 110}};
  // At the start edge -10 x 0.38 gives -3.8. From -34 the same step would reach -37.8 and is held
  // at -35, which is 0.35 of the viewport of 100; the far end mirrors this at 335. Inside the
  // range, from 100 to 110, the delta counts in full.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.offset);
    EXPECT_FLOAT_EQ(integrateScrollOffset(c.offset, 100, 400, settings, true, c.delta).offset, c.want);
  }
  // The same step without elasticity: the offset stays at the edge.
  EXPECT_FLOAT_EQ(integrateScrollOffset(0, 100, 400, settings, false, -10).offset, 0);
  const int root = static_cast<int>(node(-1, kGroup, 1));
  const std::size_t s = list(root, 0, 10);
  frame::canvasRenderState(*state_, 0, true)->nodes[s].overscrollOverride = 2;
  // Unlimited, 200 steps of -3.8 would add up to -760. The offset has to settle at the limit
  // instead of creeping past it.
  for (int i = 0; i < 200; ++i) (void)scrollContainerVertically(*state_, 0, s, 1, true, -10);
  EXPECT_FLOAT_EQ(at(s).value, -35.0f);
}

TEST_F(ScrollingTest, OverlaysAndAnchoredPopupsStayPut) {
  const int root = static_cast<int>(node(-1, kGroup, 1));
  const std::size_t s = list(root, 0, 10);
  const std::size_t overlay = node(static_cast<int>(s), kOverlay, 30, {0, 0, 50, 50});
  node(static_cast<int>(overlay), kButton, 31, {0, 0, 10, 10});
  const std::size_t popup = node(static_cast<int>(s), kPopup, 32, {0, 0, 50, 50});
  // The popup is anchored by hand, while the overlay above gets no such mark: its kind alone keeps
  // it in place.
  at(popup).anchored = 1;
  ASSERT_EQ(scrollContainerVertically(*state_, 0, s, 0, false, 40).present, 1);
  EXPECT_EQ(at(s + 1).layoutFrame.y, -40.0f);
  EXPECT_EQ(at(overlay).layoutFrame.y, 0.0f);
  // This is the button inside the overlay. The whole subtree has to be passed over, not just the
  // overlay's own node, or its content would slide out of it.
  EXPECT_EQ(at(overlay + 1).layoutFrame.y, 0.0f);
  EXPECT_EQ(at(popup).layoutFrame.y, 0.0f);
}

TEST_F(ScrollingTest, ARevealInNestedContainersScrollsTheInnerFirst) {
  const int root = static_cast<int>(node(-1, kGroup, 1));
  const std::size_t outer = node(root, kScroll, 2, {0, 0, 200, 100});
  at(outer).scrollAxes = 2;
  const std::size_t inner = node(static_cast<int>(outer), kScroll, 3, {0, 50, 200, 100});
  at(inner).scrollAxes = 2;
  for (std::uint64_t i = 0; i < 10; ++i)
    node(static_cast<int>(inner), kButton, 10 + i, {0, 50 + static_cast<float>(i) * 40, 200, 40});
  // Takes the outer content down to 250 and its range to 150, so the 50 expected below is what the
  // reveal needs and not merely the end of the range.
  node(static_cast<int>(outer), kButton, 30, {0, 150, 200, 100});  // more outer content below
  // The row ends at 290 and the inner box at 150, so the inner scrolls 140. The row then lies at
  // 110 to 150, and the outer, which ends at 100, scrolls the remaining 50.
  const RevealAnswer r = revealFocusedWidget(*state_, 0, 15);  // rows 250..290
  ASSERT_EQ(r.status, PlatformError::Success);
  EXPECT_EQ(r.scrolled, 1);
  EXPECT_EQ(at(inner).value, 140.0f) << "the inner container brings the row to its bottom edge";
  EXPECT_EQ(at(outer).value, 50.0f) << "the outer one scrolls by what is still needed";
  const WidgetRect row = at(inner + 6).layoutFrame;
  EXPECT_EQ(row.y + row.height, 100.0f);
  EXPECT_EQ(input().pendingScrollCount, 2u);
  // Id 3 is the inner container: the pending list keeps the order in which the containers moved.
  EXPECT_EQ(input().pendingScroll[0], 3u);
}

// A reveal in a tree without scroll containers moves nothing; once a layout pass has made the
// group around the rows a scroll container, the same reveal scrolls it.
TEST_F(ScrollingTest, ARevealScrollsAContainerThatALayoutPassMadeOfAGroup) {
  const int root = static_cast<int>(node(-1, kGroup, 1));
  const std::size_t s = list(root, 0, 10);
  // The same nodes with a plain group in the scroller's place: the row lies far below the group's
  // 100, yet there is nothing that could scroll.
  at(s).kind = kGroup;
  const RevealAnswer before = revealFocusedWidget(*state_, 0, 18);  // rows 280..320
  ASSERT_EQ(before.status, PlatformError::Success);
  EXPECT_EQ(before.scrolled, 0);
  EXPECT_EQ(at(s + 8).layoutFrame.y, 280.0f);
  at(s).kind = kScroll;
  // The array is edited in place and keeps its address and length, so the raised generation is the
  // sign that what was gathered from the tree before no longer holds.
  ++state_->views[0].retained.generation;  // as a layout pass of the same array
  const RevealAnswer after = revealFocusedWidget(*state_, 0, 18);
  ASSERT_EQ(after.status, PlatformError::Success);
  EXPECT_EQ(after.scrolled, 1);
  // The row ends at 320 and the container at 100, so the offset becomes 320 - 100 = 220 and the
  // row moves from 280 to 60.
  EXPECT_EQ(at(s).value, 220.0f) << "the row's bottom edge at the container's";
  EXPECT_EQ(at(s + 8).layoutFrame.y, 60.0f);
}

// The reveal's answer in a tree with and without a scroll container, for an eligible and a
// disabled widget, with and without its target observed: a disabled widget is neither scrolled to
// nor observed, and a tree without a scroll container scrolls nothing but still observes.
TEST_F(ScrollingTest, ARevealAnswersAsTheTreeAndTheWidgetsEligibilitySay) {
  const int root = static_cast<int>(node(-1, kGroup, 1));
  const std::size_t s = list(root, 0, 10);
  // All eight combinations are listed. Scrolled is 1 only for an enabled widget in a scroller,
  // observed only for an enabled widget whose target was asked for.
  const struct {
    bool scroller, disabled, observe;
    std::uint8_t scrolled, observed;
  } cases[] = {
      {false, false, false, 0, 0}, {false, false, true, 0, 1}, {false, true, true, 0, 0}, {false, true, false, 0, 0},
      {true, false, false, 1, 0},  {true, false, true, 1, 1},  {true, true, true, 0, 0},  {true, true, false, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.scroller ? "a scroller" : "no scroller") + (c.disabled ? ", disabled" : "") +
                 (c.observe ? ", observed" : ""));
    at(s).kind = c.scroller ? kScroll : kGroup;
    // The cases share one tree. Offset and row frames are put back by hand, as otherwise a row
    // revealed by an earlier case would already be in view and the next reveal would have nothing
    // to do.
    at(s).value = 0;
    for (std::uint64_t i = 0; i < 10; ++i) at(s + 1 + i).layoutFrame.y = static_cast<float>(i) * 40;
    at(s + 8).disabled = c.disabled ? 1 : 0;
    ++state_->views[0].retained.generation;  // as a layout pass of the same array
    const RevealAnswer r = revealFocusedWidget(*state_, 0, 18, c.observe);  // rows 280..320
    ASSERT_EQ(r.status, PlatformError::Success);
    EXPECT_EQ(r.scrolled, c.scrolled);
    // A repaint is answered exactly when something scrolled; observing the target alone asks for
    // none.
    EXPECT_EQ(r.repaintPresent, c.scrolled);
    EXPECT_EQ(r.target.present, c.observed);
    if (c.observed != 0) {
      EXPECT_EQ(r.target.widgetId, 18u);
    }
  }
}

// The scroll container is found past more own-layer widgets than the lookups keep a list of:
// the walk that gathers them goes on through the whole tree.
TEST_F(ScrollingTest, ARevealScrollsAContainerThatFollowsMoreOwnLayerWidgetsThanTheListHolds) {
  const int root = static_cast<int>(node(-1, kGroup, 1));
  // The bound is inclusive, which makes one widget more than the list has room for. Anchoring puts
  // each on its own layer, and the ids from 1000 on keep clear of the list's 10 to 20.
  for (std::uint64_t id = 1000; id <= 1000 + kMaxOwnLayerNodes; ++id)
    at(node(root, kGroup, id, {300, 0, 10, 10})).anchored = 1;
  const std::size_t s = list(root, 0, 10);
  const RevealAnswer r = revealFocusedWidget(*state_, 0, 18);  // rows 280..320
  ASSERT_EQ(r.status, PlatformError::Success);
  EXPECT_EQ(r.scrolled, 1);
  EXPECT_EQ(at(s).value, 220.0f) << "the row's bottom edge at the container's";
}

TEST_F(ScrollingTest, HostDriversMoveContentAndAreRememberedUpToSixteen) {
  const int root = static_cast<int>(node(-1, kGroup, 1));
  const std::size_t s = list(root, 0, 10);
  const std::size_t overlay = node(static_cast<int>(s), kOverlay, 30, {0, 0, 50, 50});
  GpuSurfaceScrollDriverPayload p{};
  p.windowId = 1;
  p.label = Text("canvas");
  // These drivers match no widget and carry zero offsets, so they fill the sixteen places without
  // moving anything or raising a scroll event; the count of 1 further down relies on that.
  for (std::uint64_t d = 0; d < 16; ++d) {
    p.driverId = 1000 + d;
    ASSERT_EQ(applyScrollDriverEvent(*state_, descriptor_, p), PlatformError::Success);
  }
  EXPECT_EQ(input().driverCount, 16u);
  // A driver is tied to its container by id: 10 is the scroller's widget id, and the scroll event
  // below names it.
  p.driverId = 10;
  p.offsetY = 40;
  ASSERT_EQ(applyScrollDriverEvent(*state_, descriptor_, p), PlatformError::Success);
  EXPECT_EQ(input().driverCount, 16u) << "a 17th driver is not recorded";
  EXPECT_EQ(at(s).value, 40.0f) << "but it is applied";
  EXPECT_EQ(at(s + 1).layoutFrame.y, -40.0f);
  EXPECT_EQ(at(overlay).layoutFrame.y, 0.0f);
  ASSERT_EQ(count(RuntimeEventKind::canvas_widget_scroll), 1u);
  EXPECT_EQ(last(RuntimeEventKind::canvas_widget_scroll)->widget.widgetId, 10u);
  // A label that belongs to no view is accepted without an error, but the new offset must not
  // reach the scroller, which stays at 40.
  p.label = Text("nowhere");
  p.offsetY = 80;
  ASSERT_EQ(applyScrollDriverEvent(*state_, descriptor_, p), PlatformError::Success);
  EXPECT_EQ(at(s).value, 40.0f);
}

TEST_F(ScrollingTest, AHostDriverKeepsTheScrollRecordAndMovesByItsAxis) {
  // Per axis code: which offsets the driver sets, and where the first row's frames end up.
  struct Case {
    std::uint8_t axes;
    float wantX, wantY;
  };
  // The driver sends 30 sideways and 40 down in each case; the axis code decides which of the two
  // is taken over.
  const Case cases[] = {{0, 0, 40}, {1, 30, 0}, {2, 30, 40}, {3, 30, 40}};
  for (const Case& k : cases) {
    SCOPED_TRACE(int(k.axes));
    nodes_.clear();
    const int root = static_cast<int>(node(-1, kGroup, 1));
    const std::size_t s = list(root, 0, 10);
    at(s).scrollAxes = k.axes;
    node(static_cast<int>(s), kButton, 40, {0, 0, 500, 40});  // wider than the viewport
    // Made after the extra button has been added, so that it covers the last node as well.
    std::vector<ScrollState> scroll(nodes_.size());
    scroll[s].values[2] = 5, scroll[s].values[3] = 7;  // motion left from earlier scrolling
    state_->views[0].retained.scroll = scroll.data();
    GpuSurfaceScrollDriverPayload p{};
    p.windowId = 1;
    p.label = Text("canvas");
    p.driverId = 10;
    p.offsetX = 30;
    p.offsetY = 40;
    ASSERT_EQ(applyScrollDriverEvent(*state_, descriptor_, p), PlatformError::Success);
    EXPECT_EQ(at(s).scrollX, k.wantX);
    EXPECT_EQ(at(s).value, k.wantY);
    EXPECT_EQ(at(s + 1).layoutFrame.x, -k.wantX);
    EXPECT_EQ(at(s + 1).layoutFrame.y, -k.wantY);
    EXPECT_EQ(at(s + 1).frame.x, -k.wantX) << "the drawn frame moves with the laid-out one";
    EXPECT_EQ(at(s + 1).frame.y, -k.wantY);
    EXPECT_EQ(at(s + 1).frame.width, 200);
    const ScrollState& r = scroll[s];
    EXPECT_EQ(r.values[0], k.wantX);
    EXPECT_EQ(r.values[1], k.wantY);
    EXPECT_EQ(r.values[2], 0) << "the driver owns the motion";
    EXPECT_EQ(r.values[3], 0);
    EXPECT_EQ(r.values[4], 200) << "viewport";
    EXPECT_EQ(r.values[5], 100);
    EXPECT_EQ(r.values[7], k.axes == 1 ? 100 : 400) << "content height (a sideways scroller's is its viewport)";
    EXPECT_EQ(r.values[6], k.axes == 0 ? 200 : 500) << "content width";
    // The same offsets again: the record is written, nothing moves, no scroll event.
    scroll[s] = ScrollState{};
    // The record has just been blanked, so the values read back below can only have been written
    // by the second call, even though the offsets did not change.
    const std::size_t events = count(RuntimeEventKind::canvas_widget_scroll);
    ASSERT_EQ(applyScrollDriverEvent(*state_, descriptor_, p), PlatformError::Success);
    EXPECT_EQ(scroll[s].values[1], k.wantY);
    EXPECT_EQ(scroll[s].values[5], 100);
    EXPECT_EQ(at(s + 1).layoutFrame.y, -k.wantY);
    EXPECT_EQ(count(RuntimeEventKind::canvas_widget_scroll), events);
    state_->views[0].retained.scroll = nullptr;
  }
}

TEST_F(ScrollingTest, ACursorChangedByADriversScrollReachesTheSurface) {
  // The pointer rests on a text input; the host scrolls a button under it: the hover cursor
  // changes from text to the arrow, and the host's surface is told.
  registerPlatformView();
  const int root = static_cast<int>(node(-1, kGroup, 1));
  const std::size_t s = node(root, kScroll, 10, {0, 0, 200, 100});
  at(s).scrollAxes = 0;
  // Kind 35 is the text input. It fills the first 40 of the content and the buttons follow it, so
  // an offset of 40 puts the first button exactly where the input was.
  node(static_cast<int>(s), 35, 11, {0, 0, 200, 40});
  for (std::uint64_t i = 1; i < 5; ++i) node(static_cast<int>(s), kButton, 11 + i, {0, 40.0f * static_cast<float>(i), 200, 40});
  const auto configured = [&] { return platform_->gpuConfigCount; };
  // The pointer has to rest on the input before the driver acts, as no pointer event is sent
  // afterwards: the scroll itself must work out the hover anew.
  ASSERT_EQ(move(10, 10), PlatformError::Success);
  ASSERT_EQ(state_->views[0].cursor, 2) << "text cursor over the input";
  // Counting from here shows that the surface is configured once for the cursor change and not for
  // each driver event.
  const auto before = configured();
  GpuSurfaceScrollDriverPayload p{};
  p.windowId = 1;
  p.label = Text("canvas");
  p.driverId = 10;
  p.offsetY = 5;  // the input is still under the pointer
  ASSERT_EQ(applyScrollDriverEvent(*state_, descriptor_, p), PlatformError::Success);
  EXPECT_EQ(configured(), before);
  // Driver offsets are positions, not steps: 40 replaces the 5 before it. The input then lies at
  // -40 to 0 and the pointer at 10 is over the button.
  p.offsetY = 40;
  ASSERT_EQ(applyScrollDriverEvent(*state_, descriptor_, p), PlatformError::Success);
  EXPECT_EQ(state_->views[0].cursor, 0);
  EXPECT_EQ(configured(), before + 1);
  EXPECT_EQ(platform_->gpuConfigMode, 0);
}

// Makes the two node helpers public, because the case builders of the routing test call them
// through a reference to this class, where protected access would not be enough.
class DropsAndMenusTest : public InputFixture {
 public:
  using InputFixture::at;
  using InputFixture::node;
};

TEST_F(DropsAndMenusTest, FilesDroppedOnAWidget) {
  const int root = static_cast<int>(node(-1, kGroup, 1));
  const std::size_t target = node(root, kGroup, 2, {10, 10, 50, 50});
  at(target).hitTestable = 1;
  const Text paths[] = {Text("/tmp/a.txt")};
  PlatformEvent e = makePlatformEvent(PlatformEventKind::files_dropped);
  FilesDroppedPayload& f = e.payload.filesDropped;
  f.windowId = 1;
  f.viewLabel = Text("canvas");
  f.paths = paths;
  f.pathCount = 1;
  f.pointPresent = true;
  f.x = f.y = 10;
  ASSERT_EQ(dispatchPlatformEvent(*state_, descriptor_, e), PlatformError::Success);
  // One drop is reported twice: first to the widget under the point, then as the general drop
  // event. The order is checked along with the count.
  ASSERT_EQ(events_.size(), 2u);
  EXPECT_EQ(events_[0].kind, RuntimeEventKind::canvas_widget_file_drop);
  EXPECT_EQ(events_[1].kind, RuntimeEventKind::files_dropped);
  struct Case {
    const char* name;
    float x, y;
    std::size_t pathCount;
    std::uint64_t window;
    std::uint64_t wantId;
    PlatformError wantError;
  };
  // Frames include their left and top edge but not the right and bottom one: the target covers 10
  // up to, not including, 60. A drop without paths finds nothing and is no error, whereas an
  // unknown window is.
  const Case cases[] = {{"left top edge", 10, 10, 1, 1, 2, PlatformError::Success},
                        {"right edge", 60, 20, 1, 1, 0, PlatformError::Success},
                        {"bottom edge", 20, 60, 1, 1, 0, PlatformError::Success},
                        {"zero paths", 20, 20, 0, 1, 0, PlatformError::Success},
                        {"closed window", 20, 20, 1, 9, 0, PlatformError::WindowNotFound}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    f.x = c.x, f.y = c.y, f.pathCount = c.pathCount, f.windowId = c.window;
    const PointRoute r = routeViewPoint(*state_, f);
    EXPECT_EQ(r.widgetId, c.wantId);
    EXPECT_EQ(r.found, c.wantId != 0 ? 1 : 0);
    EXPECT_EQ(r.error, static_cast<std::uint16_t>(c.wantError));
  }
}

TEST_F(DropsAndMenusTest, APointIsRoutedThroughClipsOverlaysAndClosedContainers) {
  // Each case builds its own tree; the point is (20, 20) unless said.
  struct Case {
    const char* name;
    std::function<void(DropsAndMenusTest&)> build;
    std::uint64_t wantId;
  };
  // Adds a group that can be hit, and returns its index so that a test can set more of its fields.
  const auto target = [](DropsAndMenusTest& t, int parent, std::uint64_t id, WidgetRect f) {
    const std::size_t i = t.node(parent, kGroup, id, f);
    t.at(i).hitTestable = 1;
    return i;
  };
  // Nearly all of these frames hold (20, 20) by themselves, so a wanted id of 0 means that
  // something around the target keeps the point away from it.
  const Case cases[] = {
      {"the later of two overlapping widgets", [&](DropsAndMenusTest& t) {
         const int root = static_cast<int>(t.node(-1, kGroup, 1));
         target(t, root, 2, {0, 0, 50, 50});
         target(t, root, 3, {10, 10, 50, 50});
       }, 3},
      {"zero width", [&](DropsAndMenusTest& t) {
         // The frame starts exactly at the point's x, but from 20 up to, not including, 20 there
         // is no room for it.
         target(t, static_cast<int>(t.node(-1, kGroup, 1)), 2, {20, 0, 0, 50});
       }, 0},
      {"scrolled outside its scroll area", [&](DropsAndMenusTest& t) {
         const int root = static_cast<int>(t.node(-1, kGroup, 1));
         // The area ends at 10 while the target lies at 15 to 35: the point is within the target
         // and outside what the area shows.
         const int area = static_cast<int>(t.node(root, kScroll, 4, {0, 0, 100, 10}));
         target(t, area, 2, {0, 15, 100, 20});
       }, 0},
      {"inside an inert subtree", [&](DropsAndMenusTest& t) {
         const int root = static_cast<int>(t.node(-1, kGroup, 1));
         const std::size_t g = t.node(root, kGroup, 4, {0, 0, 100, 100});
         t.at(g).inert = 1;
         target(t, static_cast<int>(g), 2, {0, 0, 50, 50});
       }, 0},
      {"inside a collapsed expandable container", [&](DropsAndMenusTest& t) {
         const int root = static_cast<int>(t.node(-1, kGroup, 1));
         // Nothing here marks the container as expanded, so it hides its child although the
         // child's frame, 10 to 50, holds the point.
         const int closed = static_cast<int>(t.node(root, 14, 4, {0, 0, 100, 10}));
         target(t, closed, 2, {0, 10, 100, 40});
       }, 0},
      {"an overlay escapes the clips outside it", [&](DropsAndMenusTest& t) {
         const int root = static_cast<int>(t.node(-1, kGroup, 1));
         const std::size_t clip = t.node(root, kGroup, 4, {0, 0, 10, 10});
         // The group cuts its content off at 10. The overlay below it is exempt from that clip,
         // and so is the target inside the overlay.
         t.at(clip).clipsContent = 1;
         const int overlay = static_cast<int>(t.node(static_cast<int>(clip), kOverlay, 5, {0, 0, 100, 100}));
         target(t, overlay, 2, {0, 0, 50, 50});
       }, 2},
      {"but not the overlay's own", [&](DropsAndMenusTest& t) {
         const int root = static_cast<int>(t.node(-1, kGroup, 1));
         const std::size_t overlay = t.node(root, kOverlay, 5, {0, 0, 10, 10});
         t.at(overlay).clipsContent = 1;
         target(t, static_cast<int>(overlay), 2, {0, 0, 50, 50});
       }, 0},
  };
  const Text paths[] = {Text("/tmp/a.txt")};
  FilesDroppedPayload f{};
  f.windowId = 1;
  f.viewLabel = Text("canvas");
  f.paths = paths;
  f.pathCount = 1;
  f.pointPresent = true;
  f.x = f.y = 20;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    nodes_.clear();
    c.build(*this);
    const PointRoute r = routeViewPoint(*state_, f);
    EXPECT_EQ(r.widgetId, c.wantId);
    EXPECT_EQ(r.error, 0);
  }
  // The target's record: its state bytes and the route buffer its route was written to.
  nodes_.clear();
  const int root = static_cast<int>(node(-1, kGroup, 1));
  const std::size_t t = target(*this, root, 2, {0, 0, 50, 50});
  at(t).disabled = 0, at(t).expandedValue = 1, at(t).expandedPresent = 1, at(t).readOnly = 1, at(t).hoveredState = 1;
  const PointRoute r = routeViewPoint(*state_, f);
  ASSERT_EQ(r.found, 1);
  // Four flags were raised on the node and four of the ten bytes are 1. The whole record is
  // compared, so a flag written to a wrong place shows as well.
  const std::uint8_t states[10] = {1, 0, 0, 0, 0, 1, 1, 0, 1, 0};
  EXPECT_EQ(std::memcmp(r.states, states, 10), 0);
  // The answer owns no route of its own: it points into the pools' buffer and must be read before
  // that buffer is written again.
  EXPECT_EQ(r.route, state_->inputPools->routeBuffer);
  EXPECT_EQ(r.routeLength, 3u);
  // No route flag: nothing, without error; a label past 64 bytes is refused by the shell admission.
  f.pointPresent = false;
  const PointRoute none = routeViewPoint(*state_, f);
  EXPECT_EQ(none.found, 0);
  EXPECT_EQ(none.error, 0);
  const std::string longLabel(65, 'v');
  f.viewLabel = Text(longLabel);
  EXPECT_EQ(routeViewPoint(*state_, f).error, static_cast<std::uint16_t>(PlatformError::ViewLabelTooLarge));
}

TEST_F(DropsAndMenusTest, MenuSerialsAndReplacement) {
  const ContextMenuItem items[] = {{Text("Copy"), 1, true, false}};
  // The first two values are the widget and the menu's origin: 0 for a menu the widget declares,
  // other values for built-in ones such as the request for widget 8 below.
  const ContextMenuRequest declared{7, 0, 5, 5, items, 1};
  const ContextMenuPresentation first = presentContextMenu(*state_, descriptor_, 0, declared);
  ASSERT_EQ(first.status, 0);
  EXPECT_EQ(first.menu.serial, 1u);
  EXPECT_EQ(platform_->contextMenuItemCount, 1u);
  const ContextMenuPresentation second = presentContextMenu(*state_, descriptor_, 0, {8, 1, 5, 5, items, 1});
  EXPECT_EQ(second.menu.serial, 2u);
  ASSERT_EQ(count(RuntimeEventKind::canvas_widget_context_menu_dismissed), 1u);
  // The dismissal carries the serial of the menu that was replaced, 1, and not that of its
  // successor, 2.
  EXPECT_EQ(last(RuntimeEventKind::canvas_widget_context_menu_dismissed)->widget.serial, 1u);
  (void)presentContextMenu(*state_, descriptor_, 0, declared);
  EXPECT_EQ(count(RuntimeEventKind::canvas_widget_context_menu_dismissed), 1u) << "a built-in menu hears nothing";
}

TEST_F(DropsAndMenusTest, MenusThePlatformCannotShow) {
  const ContextMenuItem items[] = {{Text("Copy"), 1, true, false}};
  PlatformSlots& slots = state_->options.platform.slots;
  // Standard error goes to a file while the platform answers, so the warning line can be read.
  std::FILE* capture = std::tmpfile();
  ASSERT_NE(capture, nullptr);
  const int saved = ::dup(2);
  ASSERT_GE(saved, 0);
  // Text still buffered from earlier would otherwise end up in the capture file and spoil the
  // exact comparison below.
  std::fflush(stderr);
  ASSERT_GE(::dup2(::fileno(capture), 2), 0);
  // Both platform errors count as not shown, status 1, but a missing service is an ordinary case
  // and stays silent, while a failed creation is worth a warning.
  slots.showContextMenu = [](void*, const ContextMenuRecord*) noexcept { return PlatformError::UnsupportedService; };
  const ContextMenuPresentation silent = presentContextMenu(*state_, descriptor_, 0, {7, 0, 5, 5, items, 1});
  slots.showContextMenu = [](void*, const ContextMenuRecord*) noexcept { return PlatformError::CreateFailed; };
  const ContextMenuPresentation failing = presentContextMenu(*state_, descriptor_, 0, {7, 0, 5, 5, items, 1});
  // The warning must leave the buffer while descriptor 2 still leads to the file; after the switch
  // back it would go to the real standard error.
  std::fflush(stderr);
  ::dup2(saved, 2);
  ::close(saved);
  // The duplicated descriptor shares its position with the capture, which now stands behind the
  // written text, so reading has to start over.
  std::rewind(capture);
  char buffer[256] = {};
  const std::size_t n = std::fread(buffer, 1, sizeof buffer - 1, capture);
  std::fclose(capture);
  EXPECT_EQ(silent.status, 1);
  EXPECT_EQ(failing.status, 1);
  // The whole text is compared, which also proves that the unsupported service wrote no line.
  EXPECT_EQ(std::string(buffer, n),
            "warning(orbel_context_menu): context menu presentation failed: CreateFailed\n");
  EXPECT_EQ(state_->inputPools->menu.open, 0) << "the pending menu is unchanged";
}

}  // namespace
}  // namespace ui::input
