/*
 * Checks hit order, pointer targets, listener and event routes, and hover against small trees
 * built node by node. The fixture's node call appends a widget under a parent index, with -1 for a
 * root, and returns the new index, which at then uses to change the widget in place. Expectations
 * compare widget ids, chosen to differ within a tree, so an id is usually one more than its index.
 * Later steps in a test build on earlier changes unless nodes_ is cleared.
 */
#include "ui/input/hit_testing.h"

#include "ui/input/input_test_support.h"
#include "ui/input/routing.h"

namespace ui::input {
namespace {

// These must match the kind numbers that hit_testing.cpp compares with: 6 clips, 23 falls in the
// surface layer range, and 44 resolves to an enclosing 43.
constexpr std::uint8_t kGroup = 0, kButton = 31, kText = 26, kImage = 28, kPopup = 23, kTextInput = 35, kRow = 43,
                       kCell = 44, kGrid = 4, kScroll = 6;

class HitTestingTest : public InputFixture {
 protected:
  // Gives 0 for a miss, since an absent hit is zero-filled and no candidate has id 0.
  std::uint64_t hitId(float x, float y) { return hitTestWidgetAtPoint(tree(), x, y).widgetId; }
  std::uint64_t targetId(float x, float y) {
    return resolvePointerTarget(tree(), hitTestWidgetAtPoint(tree(), x, y)).widgetId;
  }
};

TEST_F(HitTestingTest, LaterSiblingsAndHigherLayersComeFirst) {
  const int root = static_cast<int>(node(-1, kGroup, 1));
  // The buttons span x 10 to 110 and 50 to 150, so x = 60 lies in both and x = 20 only in the
  // first.
  node(root, kButton, 2, {10, 10, 100, 40});
  node(root, kButton, 3, {50, 10, 100, 40});
  EXPECT_EQ(hitId(60, 20), 3u) << "the later of two overlapping siblings";
  EXPECT_EQ(hitId(20, 20), 2u);
  // Index 1 is widget 2. Its explicit layer makes the siblings differ, which moves children from
  // plain reverse order to picking by key.
  at(1).hasLayer = 1;
  at(1).layer = 10;
  EXPECT_EQ(hitId(60, 20), 2u) << "an explicit layer of 10 beats a later sibling";
}

// A hit carries the hit widget's states as it holds them, each on its own.
TEST_F(HitTestingTest, AHitCarriesTheWidgetsStates) {
  const int root = static_cast<int>(node(-1, kGroup, 1));
  const std::size_t b = node(root, kButton, 2, {0, 0, 100, 40});
  using Field = std::uint8_t WidgetNode::*;
  using Out = std::uint8_t WidgetHit::*;
  struct Case {
    Field in;
    Out out;
    const char* name;
  };
  // The disabled state has no row because a disabled widget is never a candidate and would give no
  // hit to inspect.
  const Case cases[] = {{&WidgetNode::hoveredState, &WidgetHit::hovered, "hovered"},
                        {&WidgetNode::pressedState, &WidgetHit::pressed, "pressed"},
                        {&WidgetNode::focusedState, &WidgetHit::focused, "focused"},
                        {&WidgetNode::expanded, &WidgetHit::selected, "selected"},
                        {&WidgetNode::required, &WidgetHit::required, "required"},
                        {&WidgetNode::readOnly, &WidgetHit::readOnly, "read_only"},
                        {&WidgetNode::invalid, &WidgetHit::invalid, "invalid"},
                        {&WidgetNode::expandedPresent, &WidgetHit::expandedPresent, "expanded present"}};
  for (const Case& c : cases) {
    at(b).*c.in = 1;
    const WidgetHit h = hitTestWidgetAtPoint(tree(), 10, 10);
    ASSERT_EQ(h.widgetId, 2u);
    // Checks the other outputs too, so a state copied into the wrong field fails even when its own
    // field is right.
    for (const Case& other : cases) EXPECT_EQ(h.*other.out, &other == &c ? 1 : 0) << c.name << " set, " << other.name;
    at(b).*c.in = 0;
  }
  // Checked apart from the table because the value is set together with its presence flag.
  at(b).expandedPresent = 1;
  at(b).expandedValue = 1;
  EXPECT_EQ(hitTestWidgetAtPoint(tree(), 10, 10).expandedValue, 1);
}

TEST_F(HitTestingTest, AnOwnLayerPopupBeatsTheBaseTreeUnlessHidden) {
  const int root = static_cast<int>(node(-1, kGroup, 1));
  const int anchor = static_cast<int>(node(root, kButton, 2, {0, 0, 50, 20}));
  // The popup lies below its anchor's frame, which ends at y = 20, and holds button 4.
  const std::size_t popup = node(anchor, kPopup, 3, {0, 20, 100, 100});
  at(popup).anchored = 1;
  node(static_cast<int>(popup), kButton, 4, {10, 30, 80, 20});
  node(root, kButton, 5, {0, 25, 200, 50});  // later in node order, under the popup
  EXPECT_EQ(hitId(20, 35), 4u);
  // Button 4 ends at x = 90, so (95, 60) misses it but is still inside the popup. Button 5 covers
  // the point as well and loses.
  EXPECT_EQ(hitId(95, 60), 3u) << "the popup itself takes the point";
  // Hides the popup's parent, not the popup, so this relies on the ancestor check in layerRoots.
  // The search then falls through to the plain tree and button 5.
  at(anchor).hidden = 1;
  EXPECT_EQ(hitId(20, 35), 5u) << "a popup under a hidden ancestor is never hit";
}

TEST_F(HitTestingTest, TransformsClipsAndDisabledWidgets) {
  const int root = static_cast<int>(node(-1, kGroup, 1));
  const int box = static_cast<int>(node(root, kGroup, 2, {0, 0, 100, 100}));
  node(box, kButton, 3, {10, 10, 50, 50});
  EXPECT_EQ(hitId(20, 20), 3u);
  at(static_cast<std::size_t>(box)).hasTransform = 1;
  // The determinant is 1 * 4 - 2 * 2 = 0, so there is no inverse and node gives up on the subtree.
  const float singular[6] = {1, 2, 2, 4, 0, 0};
  std::memcpy(at(static_cast<std::size_t>(box)).transform, singular, sizeof singular);
  EXPECT_EQ(hitId(20, 20), 0u) << "a singular transform hides the subtree";
  // Moves the content right by 100, so the view point (120, 20) maps back to (20, 20), inside
  // button 3.
  const float shift[6] = {1, 0, 0, 1, 100, 0};
  std::memcpy(at(static_cast<std::size_t>(box)).transform, shift, sizeof shift);
  EXPECT_EQ(hitId(120, 20), 3u) << "the point is mapped into the container's space";

  nodes_.clear();
  const int r2 = static_cast<int>(node(-1, kGroup, 1));
  const int scroller = static_cast<int>(node(r2, kScroll, 2, {0, 0, 100, 100}));
  // The button reaches to 150 in both directions, past the scroller's edge at 100. The point (120,
  // 120) is on the button but cut off by the scroller.
  node(scroller, kButton, 3, {50, 50, 100, 100});
  const int plain = static_cast<int>(node(r2, kGroup, 4, {200, 0, 20, 20}));
  // Lies wholly outside its parent's frame, so a hit shows that the parent's bounds do not limit
  // its children.
  node(plain, kButton, 5, {200, 100, 50, 50});
  EXPECT_EQ(hitId(120, 120), 0u) << "outside a clipping container";
  EXPECT_EQ(hitId(210, 110), 5u) << "outside a container that does not clip";

  nodes_.clear();
  const int r3 = static_cast<int>(node(-1, kGroup, 1, {0, 0, 300, 300}));
  // A plain group is no candidate by kind; this flag lets it take the point once both buttons are
  // disabled.
  at(0).hitTestable = 1;
  node(r3, kButton, 2, {0, 0, 100, 100});
  const std::size_t disabled = node(r3, kButton, 3, {0, 0, 100, 100});
  at(disabled).disabled = 1;
  EXPECT_EQ(hitId(10, 10), 2u) << "a disabled button passes the point on to its earlier sibling";
  at(1).disabled = 1;
  EXPECT_EQ(hitId(10, 10), 1u) << "then to the container";
}

TEST_F(HitTestingTest, PointerTargets) {
  const int root = static_cast<int>(node(-1, kGroup, 1));
  const int button = static_cast<int>(node(root, kButton, 2, {0, 0, 100, 100}));
  // The image is tried before its button but is no candidate, so the point falls back to the
  // button.
  node(button, kImage, 3, {0, 0, 20, 20});
  const std::size_t link = node(button, kText, 4, {50, 50, 20, 20});
  // Without the link role, the pointer target would be sought among the interactive ancestors,
  // where the button is.
  at(link).semanticRole = static_cast<std::uint8_t>(SemanticRole::link);
  const int grid = static_cast<int>(node(root, kGrid, 5, {0, 100, 200, 100}));
  const int row = static_cast<int>(node(grid, kRow, 6, {0, 100, 200, 30}));
  node(row, kCell, 7, {0, 100, 50, 30});
  EXPECT_EQ(hitId(5, 5), 2u) << "an image in a button hits the button";
  EXPECT_EQ(targetId(55, 55), 4u) << "a link in a button is the target";
  // The hit is the cell itself; only resolving the target moves it to the row.
  EXPECT_EQ(hitId(10, 110), 7u);
  EXPECT_EQ(targetId(10, 110), 6u) << "a grid cell's target is its row";
  // Kind 56 ignores the point until passiveHits is set.
  const std::size_t chart = node(root, 56, 8, {250, 0, 50, 50});
  EXPECT_EQ(hitId(260, 10), 0u);
  at(chart).passiveHits = 1;
  EXPECT_EQ(hitId(260, 10), 8u) << "a chart takes hits only with passive hits allowed";
}

TEST_F(HitTestingTest, ListenerRouteKeepsTheNearestThirtyTwo) {
  int parent = -1;
  // Builds a single chain with ids 100 to 132, each widget the parent of the next. The route has
  // room for 32, so climbing from 132 stops after 101 and leaves out 100.
  for (std::uint64_t i = 0; i < 33; ++i) {
    parent = static_cast<int>(node(parent, kGroup, 100 + i));
    at(static_cast<std::size_t>(parent)).pointerListener = 1;
  }
  const WidgetHit hit = hitTestListenerAtPoint(tree(), 5, 5);
  ASSERT_EQ(hit.widgetId, 132u);
  InputViewState& in = input();
  buildListenerRoute(in, tree(), hit);
  ASSERT_EQ(in.listenerCount, 32u);
  EXPECT_EQ(in.listenerRoute[0], 101u) << "outermost of the nearest 32 first";
  EXPECT_EQ(in.listenerRoute[31], 132u);
  // Index 20 is widget 120, which is in the route. Pruning removes it and does not bring back 100,
  // leaving 31.
  at(20).disabled = 1;
  pruneListenerRoute(in, tree());
  EXPECT_EQ(in.listenerCount, 31u);
}

TEST_F(HitTestingTest, RoutesHoldThirtyOneAncestors) {
  int parent = -1;
  for (std::uint64_t i = 0; i < 33; ++i) parent = static_cast<int>(node(parent, kGroup, 1 + i));
  // Index 31 is widget 32, with 31 ancestors. The route runs down through them, visits the target
  // once and climbs back: 31 + 1 + 31 = 63 entries. Index 32 has one ancestor more and is refused.
  const EventRoute ok = buildEventRoute(*state_, tree(), 31);
  ASSERT_EQ(ok.error, PlatformError::Success);
  ASSERT_EQ(ok.count, 63u);
  EXPECT_EQ(ok.entries[0].widgetId, 1u);
  EXPECT_EQ(ok.entries[0].phase, 0);
  EXPECT_EQ(ok.entries[31].widgetId, 32u);
  EXPECT_EQ(ok.entries[31].phase, 1);
  EXPECT_EQ(ok.entries[32].widgetId, 31u);
  EXPECT_EQ(ok.entries[62].phase, 2);
  EXPECT_EQ(buildEventRoute(*state_, tree(), 32).error, PlatformError::WidgetDepthExceeded);
}

TEST_F(HitTestingTest, HoverReportsTheTextCursorAndACancelClearsIt) {
  registerPlatformView();
  const int root = static_cast<int>(node(-1, kGroup, 1));
  node(root, kTextInput, 2, {0, 0, 100, 30});
  const std::size_t disabled = node(root, kTextInput, 3, {0, 50, 100, 30});
  at(disabled).disabled = 1;
  ASSERT_EQ(move(10, 10), PlatformError::Success);
  EXPECT_EQ(input().hoveredWidgetId, 2u);
  EXPECT_EQ(state_->views[0].cursor, 2);
  EXPECT_EQ(platform_->gpuConfigMode, 2);
  // Taken after the first move, so the two moves that follow must add one call each as the cursor
  // goes from 2 to 0 and back.
  const std::uint64_t calls = platform_->gpuConfigCount;
  ASSERT_EQ(move(10, 60), PlatformError::Success);
  EXPECT_EQ(input().hoveredWidgetId, 0u) << "a disabled input is not hit";
  EXPECT_EQ(platform_->gpuConfigMode, 0);
  ASSERT_EQ(move(10, 10), PlatformError::Success);
  EXPECT_EQ(platform_->gpuConfigCount, calls + 2);
  // The point is still over input 2, so the cleared hover comes from the event and not from the
  // position.
  ASSERT_EQ(send(2, 10, 10), PlatformError::Success);
  EXPECT_EQ(input().hoveredWidgetId, 0u);
  EXPECT_EQ(state_->views[0].cursor, 0);
  EXPECT_EQ(platform_->gpuConfigMode, 0);
}

}  // namespace
}  // namespace ui::input
