/*
 * Checks popup dismissal, scope lookup, selection, caret placement and tooltips on small widget
 * trees built by hand. Nodes are appended to a flat array; a parent is named by its index there,
 * while focus, hover and selection name widgets by id, so the two numbers must not be mixed up.
 * Most tests call one input routine on view 0 and then read back the nodes and the input state.
 * The TreeChangeTest cases instead run the retained layout pass twice or more and look at what the
 * change of tree did to focus and tooltip.
 */
#include "ui/input/surfaces.h"

#include <vector>

#include "ui/frame/canvas_frame.h"
#include "ui/layout/retained_layout.h"

#include "ui/input/input_test_support.h"
#include "ui/input/selection.h"
#include "ui/input/tooltips.h"

namespace ui::input {
namespace {

constexpr std::uint8_t kGroup = 0, kButton = 31, kPopup = 23, kMenuItem = 41, kTab = 46, kText = 26, kRadio = 48,
                       kRadioGroup = 11, kTextInput = 35;

class SurfacesTest : public InputFixture {};

TEST_F(SurfacesTest, DismissingAFocusedPopupReturnsFocus) {
  struct Case {
    const char* name;
    bool anchorFocusable;
    bool siblingFocusable;
    std::uint64_t want;
  };
  // The last number is the widget id expected to hold focus afterwards: 2 is the anchor, 4 the
  // sibling, and 0 stands for no focus.
  const Case cases[] = {{"to its anchor", true, true, 2}, {"else its first focusable sibling", false, true, 4},
                        {"else none", false, false, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clearing restarts the indices at 0, so the literal index 3 passed below names the same node
    // in all three cases.
    nodes_.clear();
    const int root = static_cast<int>(node(-1, kGroup, 1));
    const int anchor = static_cast<int>(node(root, c.anchorFocusable ? kButton : kGroup, 2, {0, 0, 50, 20}));
    const std::size_t popup = node(anchor, kPopup, 3, {0, 20, 100, 100});
    at(popup).anchored = 1;
    node(static_cast<int>(popup), kMenuItem, 5, {0, 20, 100, 20});
    node(anchor, c.siblingFocusable ? kButton : kText, 4, {60, 0, 20, 20});
    // Focus starts on the menu item inside the popup, with its visible mark set, so closing the
    // popup has to move it.
    input().focusedWidgetId = 5;
    input().focusVisibleWidgetId = 5;
    input().focusVisible = 1;
    // The last argument is a node index: 3 is the menu item with id 5, and its scope is the popup
    // at index 2, whose id is the 3 expected below.
    const SurfaceDismissal d = dismissSurfaceScope(*state_, 0, 3);
    ASSERT_EQ(d.present, 1);
    EXPECT_EQ(d.surfaceId, 3u);
    EXPECT_EQ(at(popup).hidden & 1, 1);
    EXPECT_EQ(input().focusedWidgetId, c.want);
    // Focus that comes back through a dismissal is not shown as visible focus, even though the
    // item that lost it was.
    EXPECT_EQ(input().focusVisible, 0);
    EXPECT_EQ(dismissSurface(*state_, 0, popup).present, 0) << "a hidden surface is not dismissed again";
  }
}

TEST_F(SurfacesTest, DismissalFromTheBaseTreeClosesTheTopmostAnchoredPopup) {
  const int root = static_cast<int>(node(-1, kGroup, 1));
  const int anchor = static_cast<int>(node(root, kGroup, 2, {0, 0, 50, 20}));
  const std::size_t low = node(anchor, kPopup, 3, {0, 20, 100, 100});
  const std::size_t high = node(anchor, kPopup, 4, {0, 20, 100, 100});
  at(low).anchored = at(high).anchored = 1;
  // Popup 4 is given an explicit layer of 250 while popup 3 sets none, which makes 4 the topmost
  // of two popups with the same anchor and bounds.
  at(high).hasLayer = 1;
  at(high).layer = 250;
  // A sibling of both popups, so the dismissal starts from a widget that lies in neither of them.
  const std::size_t inner = node(anchor, kButton, 5);
  const SurfaceDismissal d = dismissSurfaceScope(*state_, 0, inner);
  EXPECT_EQ(d.surfaceId, 4u);
}

// The search climbs from the widget and looks at the direct children of each step. For the button
// that means itself, then the row, then the root; the popup under the group with id 5 hangs off
// none of these, so it is not found until a popup is added to the root.
TEST_F(SurfacesTest, TheScopeOfAWidgetIsAnOpenPopupOfItselfOrOfTheNearestAncestorHoldingOne) {
  const int root = static_cast<int>(node(-1, kGroup, 1));
  const int row = static_cast<int>(node(root, kGroup, 2, {0, 0, 200, 20}));
  const std::size_t button = node(row, kButton, 3, {0, 0, 50, 20});
  const std::size_t sibling = node(row, kButton, 4, {60, 0, 50, 20});
  const int deep = static_cast<int>(node(row, kGroup, 5));
  const std::size_t nested = node(deep, kPopup, 6, {0, 20, 100, 100});  // a grandchild of the row
  at(nested).anchored = 1;
  EXPECT_EQ(surfaceScopeOf(tree(), button), std::nullopt) << "only direct popup children count";
  const std::size_t rootPopup = node(root, kPopup, 7, {0, 40, 100, 100});
  at(rootPopup).anchored = 1;
  EXPECT_EQ(surfaceScopeOf(tree(), button), rootPopup) << "the root's popup, past the row's subtree";
  EXPECT_EQ(surfaceScopeOf(tree(), sibling), rootPopup);
  EXPECT_EQ(surfaceScopeOf(tree(), nested), nested) << "an open popup is its own scope";
}

TEST_F(SurfacesTest, SelectingATabClearsItsSiblings) {
  const int root = static_cast<int>(node(-1, kGroup, 1));
  const std::size_t a = node(root, kTab, 2, {0, 0, 50, 20});
  const std::size_t b = node(root, kTab, 3, {50, 0, 50, 20});
  const std::size_t c = node(root, kTab, 4, {100, 0, 50, 20});
  // The two siblings are set up differently: tab 2 is fully selected, and tab 4 has a partial
  // value of 0.6 without the expanded bit. Both must end at 0.
  at(a).expanded = 1, at(a).value = 1;
  at(c).value = 0.6f;
  const SelectionAnswer s = selectWidget(*state_, 0, 3);
  ASSERT_EQ(s.present, 1);
  EXPECT_EQ(at(a).expanded & 1, 0);
  EXPECT_EQ(at(a).value, 0.0f);
  EXPECT_EQ(at(c).value, 0.0f);
  EXPECT_EQ(at(b).expanded & 1, 1);
  EXPECT_EQ(at(b).value, 1.0f);
  EXPECT_EQ(s.repaint.x, 0.0f);
  // The tabs cover x 0 to 50, 50 to 100 and 100 to 150. All three change, so the area to repaint
  // starts at 0 and is 150 wide.
  EXPECT_EQ(s.repaint.width, 150.0f) << "the union of the changed tabs";
  EXPECT_EQ(selectWidget(*state_, 0, 3).present, 0) << "already selected with 1.0";
  // The expanded bit is still set here, but a value other than exactly 1.0 counts as not yet
  // selected, so the call reports a change again.
  at(b).value = 0.7f;
  const SelectionAnswer again = selectWidget(*state_, 0, 3);
  EXPECT_EQ(again.present, 1);
  EXPECT_EQ(at(b).value, 1.0f) << "0.7 is written 1.0";
}

// Selection reaches the siblings under the same parent and no further: radio 3 and radio 5 sit in
// different groups, so choosing 3 leaves 5 at 1.0.
TEST_F(SurfacesTest, RadiosMenusAndDisabledWidgets) {
  const int root = static_cast<int>(node(-1, kGroup, 1));
  const int g1 = static_cast<int>(node(root, kRadioGroup, 2));
  const std::size_t r1 = node(g1, kRadio, 3);
  const int g2 = static_cast<int>(node(root, kRadioGroup, 4));
  const std::size_t r2 = node(g2, kRadio, 5);
  at(r2).expanded = 1, at(r2).value = 1;
  ASSERT_EQ(selectWidget(*state_, 0, 3).present, 1);
  EXPECT_EQ(at(r2).value, 1.0f) << "another radio group stays";
  EXPECT_EQ(at(r1).value, 1.0f);
  const int menu = static_cast<int>(node(root, 24, 6));
  node(menu, kMenuItem, 7);
  EXPECT_EQ(selectWidget(*state_, 0, 7).present, 0) << "no menu item of the group is selected";
  const std::size_t off = node(root, kTab, 8);
  // A disabled tab cannot be selected, even though it is the sole tab under the root.
  at(off).disabled = 1;
  EXPECT_EQ(selectWidget(*state_, 0, 8).present, 0);
}

// The field holds text but no selection. The caret is placed after that text, at byte 3 of "abc",
// and because this stores a selection the second call has nothing left to do.
TEST_F(SurfacesTest, AFocusedEmptyInputGetsACaret) {
  const int root = static_cast<int>(node(-1, kGroup, 1));
  const std::size_t field = node(root, kTextInput, 2, {0, 0, 100, 20});
  at(field).label = "abc";
  at(field).labelLength = 3;
  input().focusedWidgetId = 2;
  const CaretAnswer a = giveFocusedInputCaret(*state_, 0);
  EXPECT_EQ(a.changed, 1);
  EXPECT_EQ(at(field).selection.anchor, 3u);
  EXPECT_EQ(giveFocusedInputCaret(*state_, 0).changed, 0) << "a field with a selection keeps it";
}

// The layout pass replacing a view's tree asks input routing through the layer services.
class TreeChangeTest : public InputFixture {
 protected:
  // Runs the retained pass over the fixture's flat nodes as the view's new declaration.
  PlatformError replaceTree() {
    // The pass works on a copy, so the fixture's own nodes stay as the test wrote them and can be
    // edited for the next call.
    std::vector<WidgetNode> declared = nodes_;
    layout::RetainedPassRequest request{declared.data(), declared.size(), {0, 0, 320, 240}};
    request.state = state_;
    request.viewIndex = 0;
    RetainedLayout& retained = state_->views[0].retained;
    // Without storage from an earlier pass, nodes and count do not describe a retained tree. They
    // are cleared so that the first pass starts from an empty one.
    if (retained.storage == nullptr) retained.nodes = nullptr, retained.count = 0;
    return layout::runRetainedLayoutPass(retained, request, state_->views[0].layoutContext);
  }
  void TearDown() override {
    // The retained tree is released while state_ can still be reached, before the base fixture
    // tears down.
    releaseRetainedLayout(state_->views[0].retained);
    InputFixture::TearDown();
  }
};

TEST_F(TreeChangeTest, AFocusedWidgetWhoseSurfaceIsGoneGivesFocusToItsReturnTarget) {
  const int root = static_cast<int>(node(-1, kGroup, 1));
  const int anchor = static_cast<int>(node(root, kButton, 2, {0, 0, 50, 20}));
  const std::size_t overlay = node(anchor, 19, 4, {0, 20, 100, 100});
  at(overlay).anchored = 1;
  node(static_cast<int>(overlay), kButton, 3, {0, 20, 100, 20});
  ASSERT_EQ(replaceTree(), PlatformError::Success);
  // Focus is set after the first pass, so that the second finds widget 3 in the old tree and
  // misses it in the new one.
  input().focusedWidgetId = 3;
  // Keeps the root and button 2, and drops the overlay together with the focused button inside it.
  // Focus then goes to the overlay's parent.
  nodes_.resize(2);
  ASSERT_EQ(replaceTree(), PlatformError::Success);
  EXPECT_EQ(input().focusedWidgetId, 2u);
}

TEST_F(TreeChangeTest, AShownTooltipWhoseWidgetIsGoneIsCleared) {
  const int root = static_cast<int>(node(-1, kGroup, 1));
  const int button = static_cast<int>(node(root, kButton, 2, {0, 0, 50, 20}));
  const std::size_t tip = node(button, 40, 5, {0, 20, 80, 20});
  at(tip).anchored = 1;
  node(root, kButton, 6, {0, 100, 50, 20});
  ASSERT_EQ(replaceTree(), PlatformError::Success);
  CanvasRenderState* render = frame::canvasRenderState(*state_, 0, true);
  ASSERT_NE(render, nullptr);
  render->tooltip.shown = 5;
  input().tooltipAnchorId = 2;
  input().hoveredWidgetId = 6;
  // The same tree is declared again: the tooltip and its anchor are both still there, so the shown
  // state must survive the pass.
  ASSERT_EQ(replaceTree(), PlatformError::Success);
  EXPECT_EQ(render->tooltip.shown, 5u) << "still bound";
  EXPECT_EQ(state_->views[0].retained.nodes[tip].hidden & 1u, 0u) << "the shown tooltip is visible";
  nodes_.erase(nodes_.begin() + static_cast<std::ptrdiff_t>(tip));
  // The erase moves button 6 from index 3 to index 2. Its parent is the root, which stays at index
  // 0.
  nodes_.back().parentIndex = 0;
  ASSERT_EQ(replaceTree(), PlatformError::Success);
  EXPECT_EQ(render->tooltip.shown, 0u);
  // Button 2 is still in the tree, but the anchor id is cleared along with the tooltip it belonged
  // to.
  EXPECT_EQ(input().tooltipAnchorId, 0u);
  EXPECT_EQ(input().hoveredWidgetId, 6u) << "a hovered widget that stays keeps its hover";
}

// The own-layer widgets are looked up once per laid-out tree; a layout pass that writes the same
// array anew (its generation moves on) turns a plain group into a popup of the button and another
// into a tooltip beside it, and both lookups see them.
TEST_F(SurfacesTest, TheScopeAndTheTooltipFollowATreeLaidOutAnewInTheSameArray) {
  const int root = static_cast<int>(node(-1, kGroup, 1));
  const std::size_t button = node(root, kButton, 2);
  const std::size_t popup = node(static_cast<int>(button), kGroup, 3);
  const std::size_t tip = node(root, kGroup, 4);
  const ViewRecord& view = state_->views[0];
  // These first lookups run while both nodes are still plain groups, so a result kept from them
  // would be wrong after the edit.
  EXPECT_EQ(surfaceScopeOf(view, button), std::nullopt);
  EXPECT_EQ(findBoundTooltip(tree(), button, ownLayerNodesOf(view)), std::nullopt);
  at(popup).kind = kPopup;
  at(tip).kind = 40;
  at(popup).anchored = at(tip).anchored = 1;
  // The address and length of the array do not change, so the generation has to move on after the
  // edits for the lookups to see a new tree.
  ++state_->views[0].retained.generation;
  EXPECT_EQ(surfaceScopeOf(view, button), popup);
  EXPECT_EQ(findBoundTooltip(tree(), button, ownLayerNodesOf(view)), tip);
  // Searching the list of own-layer widgets must give the same answer as searching without it.
  EXPECT_EQ(findBoundTooltip(tree(), button, ownLayerNodesOf(view)), findBoundTooltip(tree(), button));
}

}  // namespace
}  // namespace ui::input
