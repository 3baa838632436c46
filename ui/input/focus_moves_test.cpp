#include "ui/input/focus_moves.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "ui/input/focus_hooks.h"
#include "ui/input/policy_test_support.h"
#include "ui/input/semantic_hooks.h"
#include "ui/input/semantic_tree.h"

namespace ui::input {
namespace {

constexpr std::uint8_t kGroup = 0, kButton = 31, kRadioGroup = 11, kRadio = 48, kDialog = 19, kMenu = 24,
                       kMenuItem = 41, kTextArea = 39, kTooltip = 40;

class FocusMovesTest : public PolicyFixture {
 protected:
  void SetUp() override {
    PolicyFixture::SetUp();
    root_ = static_cast<int>(node(-1, kGroup, 1));
  }
  std::size_t button(std::uint64_t id, WidgetRect f, int parent = -2) {
    return node(parent == -2 ? root_ : parent, kButton, id, f);
  }
  int root_ = 0;
};

TEST_F(FocusMovesTest, ARadioGroupIsOneTabStopEnteredAtItsCheckedRadio) {
  button(2, {0, 0, 40, 20});
  const int group = static_cast<int>(node(root_, kRadioGroup, 10, {0, 30, 200, 20}));
  node(group, kRadio, 11, {0, 30, 40, 20});
  const std::size_t b = node(group, kRadio, 12, {50, 30, 40, 20});
  node(group, kRadio, 13, {100, 30, 40, 20});
  at(b).expanded = 1;
  button(3, {0, 60, 40, 20});
  focusOn(2);
  ASSERT_EQ(key("Tab"), PlatformError::Success);
  EXPECT_EQ(focus(), 12u) << "Tab from before the group lands on its checked radio";
  EXPECT_EQ(input().focusVisible, 1);
  ASSERT_EQ(key("tab"), PlatformError::Success);
  EXPECT_EQ(focus(), 3u) << "the next Tab leaves the group";
  ASSERT_EQ(key("TAB", {.shift = true}), PlatformError::Success);
  EXPECT_EQ(focus(), 12u) << "Shift+Tab back lands on the checked radio";
  at(b).expanded = 0;
  focusOn(3);
  ASSERT_EQ(key("Tab", {.shift = true}), PlatformError::Success);
  EXPECT_EQ(focus(), 11u) << "no checked radio: its first";
}

TEST_F(FocusMovesTest, ArrowsStepAndWrapInsideARadioGroup) {
  const int group = static_cast<int>(node(root_, kRadioGroup, 10, {0, 0, 200, 20}));
  const std::size_t first = node(group, kRadio, 11, {0, 0, 40, 20});
  node(group, kRadio, 12, {50, 0, 40, 20});
  node(group, kRadio, 13, {100, 0, 40, 20});
  const int inner = static_cast<int>(node(group, kRadioGroup, 20, {0, 30, 200, 20}));
  node(inner, kRadio, 21, {0, 30, 40, 20});
  focusOn(13);
  ASSERT_EQ(key("ArrowRight"), PlatformError::Success);
  EXPECT_EQ(focus(), 11u) << "right on the last wraps to the first; the nested group's radio is not visited";
  EXPECT_EQ(at(first).expanded & 1, 1) << "the step selects the radio it lands on";
  ASSERT_EQ(key("ArrowLeft"), PlatformError::Success);
  EXPECT_EQ(focus(), 13u);
}

TEST_F(FocusMovesTest, TabCyclesInsideAnOpenDialog) {
  button(2, {0, 0, 40, 20});
  const int dialog = static_cast<int>(node(root_, kDialog, 30, {50, 50, 200, 100}));
  button(31, {60, 60, 40, 20}, dialog);
  button(32, {110, 60, 40, 20}, dialog);
  button(33, {160, 60, 40, 20}, dialog);
  button(4, {0, 200, 40, 20});
  focusOn(33);
  ASSERT_EQ(key("Tab"), PlatformError::Success);
  EXPECT_EQ(focus(), 31u) << "from the last inside the dialog to its first";
  ASSERT_EQ(key("Tab", {.shift = true}), PlatformError::Success);
  EXPECT_EQ(focus(), 33u) << "Shift+Tab from the first to its last";
}

// A dialog that ends (and one that begins) with a radio group: Tab from the group skips its
// other radios and wraps inside the dialog, never reaching the widgets behind it.
TEST_F(FocusMovesTest, TabFromARadioGroupAtADialogsEdgeStaysInTheDialog) {
  button(2, {0, 0, 40, 20});
  const int dialog = static_cast<int>(node(root_, kDialog, 30, {50, 50, 300, 100}));
  button(31, {60, 60, 40, 20}, dialog);
  const int group = static_cast<int>(node(dialog, kRadioGroup, 40, {60, 90, 200, 20}));
  node(group, kRadio, 41, {60, 90, 40, 20});
  node(group, kRadio, 42, {110, 90, 40, 20});
  node(group, kRadio, 43, {160, 90, 40, 20});
  button(4, {0, 200, 40, 20});
  for (const std::uint64_t from : {41u, 42u, 43u}) {
    SCOPED_TRACE(from);
    focusOn(from);
    ASSERT_EQ(key("Tab"), PlatformError::Success);
    EXPECT_EQ(focus(), 31u) << "past the group's last radio to the dialog's first widget";
  }
  focusOn(31);
  ASSERT_EQ(key("Tab", {.shift = true}), PlatformError::Success);
  EXPECT_EQ(focus(), 41u) << "Shift+Tab from the first widget wraps to the group";
  ASSERT_EQ(key("Tab", {.shift = true}), PlatformError::Success);
  EXPECT_EQ(focus(), 31u) << "and from the group back to the first widget";
}

TEST_F(FocusMovesTest, ADialogsOnlyFocusableWidgetKeepsFocus) {
  button(2, {0, 0, 40, 20});
  const int dialog = static_cast<int>(node(root_, kDialog, 30, {50, 50, 200, 100}));
  button(31, {60, 60, 40, 20}, dialog);
  focusOn(31);
  ASSERT_EQ(key("Tab"), PlatformError::Success);
  EXPECT_EQ(focus(), 31u);
}

TEST_F(FocusMovesTest, WithoutFocusTabTakesTheFirstAndShiftTabTheLast) {
  button(2, {0, 0, 40, 20});
  button(3, {0, 30, 40, 20});
  button(4, {0, 60, 40, 20});
  ASSERT_EQ(rebuildSemanticTree(*state_, 0), PlatformError::Success);
  ASSERT_EQ(key("Tab"), PlatformError::Success);
  EXPECT_EQ(focus(), 2u);
  const auto semanticFocus = [&](std::uint64_t id) {
    for (std::uint64_t i = 0; i < input().semanticCount; ++i)
      if (input().semantics[i].id == id) return input().semantics[i].focused;
    return std::uint8_t{0xFF};
  };
  EXPECT_EQ(semanticFocus(2), 1) << "the semantic tree follows the focus";
  EXPECT_EQ(semanticFocus(3), 0);
  focusOn(0);
  ASSERT_EQ(key("Tab", {.shift = true}), PlatformError::Success);
  EXPECT_EQ(focus(), 4u);
  ASSERT_EQ(key("Tab"), PlatformError::Success);
  EXPECT_EQ(focus(), 2u) << "next from the last wraps";
}

TEST_F(FocusMovesTest, EscapeClosesTheTopmostMenuAndTabOnlyWithoutControl) {
  const std::size_t anchor = button(2, {0, 0, 40, 20});
  const std::size_t menu = node(static_cast<int>(anchor), kMenu, 50, {0, 20, 100, 60});
  at(menu).anchored = 1;
  node(static_cast<int>(menu), kMenuItem, 51, {0, 20, 100, 20});
  node(static_cast<int>(menu), kMenuItem, 52, {0, 40, 100, 20});
  focusOn(51);
  ASSERT_EQ(keyUp("Escape"), PlatformError::Success);
  EXPECT_EQ(at(menu).hidden & 1, 0) << "a key up closes nothing";
  ASSERT_EQ(key("Tab", {.control = true}), PlatformError::Success);
  EXPECT_EQ(at(menu).hidden & 1, 0) << "Ctrl+Tab leaves the owning menu open";
  state_->dirtyRegionCount = 0;
  ASSERT_EQ(key("Escape"), PlatformError::Success);
  EXPECT_EQ(at(menu).hidden & 1, 1);
  EXPECT_GT(state_->dirtyRegionCount, 0u) << "the menu's frame is marked dirty";
  const RecordedEvent* dismissed = last(RuntimeEventKind::canvas_widget_dismiss);
  ASSERT_NE(dismissed, nullptr);
  EXPECT_EQ(dismissed->widget.widgetId, 50u);
  EXPECT_EQ(dismissed->label, "canvas");
  const std::size_t before = count(RuntimeEventKind::canvas_widget_dismiss);
  ASSERT_EQ(key("Escape"), PlatformError::Success);
  EXPECT_EQ(count(RuntimeEventKind::canvas_widget_dismiss), before) << "nothing left to close";
}

TEST_F(FocusMovesTest, EscapeWithoutAFocusedSurfaceClosesTheTopmostAnchoredSurfaceTooltipsIncluded) {
  // Nothing focused: Escape closes the open anchored dialog, menu or tooltip on the highest layer;
  // a surface laid out in the page (not anchored) is no candidate.
  struct Case {
    const char* what;
    std::uint8_t kind;
    bool anchored;
    bool closed;
  };
  const Case cases[] = {{"an anchored tooltip", kTooltip, true, true},
                        {"an anchored menu", kMenu, true, true},
                        {"an anchored dialog", kDialog, true, true},
                        {"a dialog in the page", kDialog, false, false},
                        {"a menu in the page", kMenu, false, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    nodes_.clear();
    root_ = static_cast<int>(node(-1, kGroup, 1));
    const std::size_t anchorButton = button(2, {0, 0, 40, 20});
    const std::size_t surface = node(static_cast<int>(anchorButton), c.kind, 60, {0, 20, 100, 40});
    at(surface).anchored = c.anchored ? 1 : 0;
    const SurfaceDismissal d = dismissTopSurface(*state_, 0, 0);
    EXPECT_EQ(d.present, c.closed ? 1 : 0);
    EXPECT_EQ(at(surface).hidden & 1, c.closed ? 1 : 0);
    if (c.closed) {
      EXPECT_EQ(d.surfaceId, 60u);
    }
  }
  // Of an anchored menu and a tooltip shown above it, the tooltip's layer is the higher.
  nodes_.clear();
  root_ = static_cast<int>(node(-1, kGroup, 1));
  const std::size_t anchorButton = button(2, {0, 0, 40, 20});
  const std::size_t menu = node(static_cast<int>(anchorButton), kMenu, 50, {0, 20, 100, 60});
  at(menu).anchored = 1;
  const std::size_t tip = node(static_cast<int>(anchorButton), kTooltip, 70, {0, 90, 80, 20});
  at(tip).anchored = 1;
  EXPECT_EQ(dismissTopSurface(*state_, 0, 0).surfaceId, 70u);
  EXPECT_EQ(dismissTopSurface(*state_, 0, 0).surfaceId, 50u) << "then the menu";
  EXPECT_EQ(dismissTopSurface(*state_, 0, 0).present, 0);
}

TEST_F(FocusMovesTest, ArrowsStepThroughAGroupsMembersInDocumentOrderWithoutWrapping) {
  // A menu's items: the arrow takes the next or previous item of the menu in document order, even
  // when a widget outside the menu (or of another kind inside it) lies nearer; none past the ends.
  const std::size_t menu = node(root_, kMenu, 50, {0, 0, 100, 230});
  node(static_cast<int>(menu), kMenuItem, 51, {0, 0, 100, 20});
  button(60, {0, 40, 100, 20}, static_cast<int>(menu));
  node(static_cast<int>(menu), kMenuItem, 52, {0, 200, 100, 20});
  node(static_cast<int>(menu), kMenuItem, 53, {0, 100, 100, 20});
  button(70, {120, 30, 40, 20});
  struct Step {
    const char* key;
    std::uint64_t focused;
  };
  const Step steps[] = {{"ArrowDown", 52}, {"ArrowDown", 53}, {"ArrowDown", 53}, {"ArrowUp", 52},
                        {"ArrowUp", 51},   {"ArrowUp", 51}};
  focusOn(51);
  for (const Step& s : steps) {
    SCOPED_TRACE(std::string(s.key) + " to " + std::to_string(s.focused));
    ASSERT_EQ(key(s.key), PlatformError::Success);
    EXPECT_EQ(input().focusedWidgetId, s.focused);
  }
}

TEST_F(FocusMovesTest, EscapeInAComposingInputLeavesTheMenuOpen) {
  const std::size_t anchor = button(2, {0, 0, 40, 20});
  const std::size_t menu = node(static_cast<int>(anchor), kMenu, 50, {0, 20, 100, 60});
  at(menu).anchored = 1;
  const std::size_t field = node(static_cast<int>(menu), 35, 51, {0, 20, 100, 20});
  at(field).composition.present = 1;
  focusOn(51);
  input().focusedTextInputId = 51;
  ASSERT_EQ(key("Escape"), PlatformError::Success);
  EXPECT_EQ(at(menu).hidden & 1, 0) << "the composition takes Escape";
  at(field).composition.present = 0;
  ASSERT_EQ(key("Escape"), PlatformError::Success);
  EXPECT_EQ(at(menu).hidden & 1, 1);
}

TEST_F(FocusMovesTest, TabInAMultiLineInputMovesFocusOnlyWithAModifier) {
  const std::size_t area = node(root_, kTextArea, 2, {0, 0, 200, 80});
  at(area).presentation = 1;
  button(3, {0, 100, 40, 20});
  focusOn(2);
  input().focusedTextInputId = 2;
  ASSERT_EQ(key("Tab"), PlatformError::Success);
  EXPECT_EQ(focus(), 2u);
  ASSERT_EQ(key("Tab", {.control = true}), PlatformError::Success);
  EXPECT_EQ(focus(), 3u);
  // A code input keeps Tab for itself, even with a modifier; Shift+Tab still leaves it.
  at(area).presentation = 0;
  at(area).monospace = 1;
  focusOn(2);
  ASSERT_EQ(key("Tab", {.control = true}), PlatformError::Success);
  EXPECT_EQ(focus(), 2u);
  ASSERT_EQ(key("Tab", {.shift = true}), PlatformError::Success);
  EXPECT_NE(focus(), 2u);
}

TEST_F(FocusMovesTest, TabOntoAWidgetWithATooltipShowsItByFocus) {
  button(2, {0, 0, 40, 20});
  const std::size_t b = button(3, {0, 30, 40, 20});
  const std::size_t tip = node(static_cast<int>(b), kTooltip, 4, {0, 60, 50, 20});
  at(tip).anchored = 1;
  at(tip).hidden = 1;
  focusOn(2);
  ASSERT_EQ(key("Tab"), PlatformError::Success);
  ASSERT_EQ(focus(), 3u);
  EXPECT_EQ(frame::canvasRenderState(*state_, 0, true)->tooltip.shown, 4u);
}

TEST_F(FocusMovesTest, SpatialNeighbours) {
  // The focused button's centre is at x = 100.
  button(2, {80, 100, 40, 20});
  const std::size_t edge = button(3, {100, 0, 10, 10});  // left edge at the centre: qualifies
  button(4, {99.5f, 200, 10, 10});                        // left edge before it: never
  const NodeSpan t = tree();
  const LayoutContext& lc = state_->views[0].layoutContext;
  FocusTarget r = findFocusNeighbour(t, builtInScrollRequest(t, lc), 2, true, kFocusRight);
  EXPECT_EQ(r.widgetId, 3u);
  at(edge).layoutFrame.x = 99.5f;
  r = findFocusNeighbour(tree(), builtInScrollRequest(tree(), lc), 2, true, kFocusRight);
  EXPECT_EQ(r.present, 0);

  nodes_.clear();
  root_ = static_cast<int>(node(-1, kGroup, 1));
  button(2, {0, 0, 20, 20});                // centre (10, 10)
  const std::size_t far = button(3, {300, 0, 20, 20});  // same row, 300 away
  button(4, {50, 30, 20, 20});              // a row lower: 50 away, vertical gap 10
  EXPECT_EQ(findFocusNeighbour(tree(), builtInScrollRequest(tree(), lc), 2, true, kFocusRight).widgetId, 4u);
  at(far).layoutFrame.x = 59;  // 59 away: below the lower one's 50 + 10
  EXPECT_EQ(findFocusNeighbour(tree(), builtInScrollRequest(tree(), lc), 2, true, kFocusRight).widgetId, 3u);
  // Through the dispatch: ArrowRight moves focus between plain buttons.
  focusOn(2);
  ASSERT_EQ(key("ArrowRight"), PlatformError::Success);
  EXPECT_EQ(focus(), 3u);
  EXPECT_EQ(findFocusNeighbour(tree(), builtInScrollRequest(tree(), lc), 99, true, kFocusRight).present, 0) << "unknown focus: no spatial move";
  EXPECT_EQ(findFocusNeighbour(tree(), builtInScrollRequest(tree(), lc), 99, true, kFocusNext).widgetId, 2u) << "unknown focus: from the start";
}

TEST_F(FocusMovesTest, TreeItemsStepUpDownAndToTheirParent) {
  const int t = static_cast<int>(node(root_, 59, 40, {0, 0, 200, 200}));
  const auto item = [&](int parent, std::uint64_t id, float y) {
    const std::size_t i = node(parent, 26, id, {0, y, 200, 20});
    at(i).semanticRole = static_cast<std::uint8_t>(SemanticRole::treeitem);
    at(i).focusable = 1;
    return i;
  };
  const std::size_t a = item(t, 41, 0);
  at(a).expandedPresent = 1;
  item(static_cast<int>(a), 42, 20);
  item(t, 43, 40);
  focusOn(41);
  ASSERT_EQ(key("ArrowDown"), PlatformError::Success);
  EXPECT_EQ(focus(), 42u);
  ASSERT_EQ(key("ArrowLeft"), PlatformError::Success);
  EXPECT_EQ(focus(), 41u) << "a leaf steps left to its parent item";
  ASSERT_EQ(key("ArrowRight"), PlatformError::Success);
  EXPECT_EQ(focus(), 41u);
  EXPECT_EQ(at(a).expandedValue & 1, 1) << "ArrowRight expands a collapsed item";
  ASSERT_EQ(key("ArrowRight"), PlatformError::Success);
  EXPECT_EQ(focus(), 42u) << "and on an expanded one moves to its first child";
  ASSERT_EQ(key("ArrowUp"), PlatformError::Success);
  EXPECT_EQ(focus(), 41u);
}

// ArrowLeft from a leaf goes to the nearest tree item above it that can take focus, passing over
// one that cannot, and never leaves its tree.
TEST_F(FocusMovesTest, ArrowLeftPassesOverATreeItemThatCannotTakeFocus) {
  const int t = static_cast<int>(node(root_, 59, 40, {0, 0, 200, 200}));
  const auto item = [&](int parent, std::uint64_t id, float y) {
    const std::size_t i = node(parent, 26, id, {0, y, 200, 20});
    at(i).semanticRole = static_cast<std::uint8_t>(SemanticRole::treeitem);
    at(i).focusable = 1;
    return i;
  };
  const std::size_t a = item(t, 41, 0);
  const std::size_t b = item(static_cast<int>(a), 42, 20);
  at(b).disabled = 1;
  item(static_cast<int>(b), 43, 40);
  focusOn(43);
  ASSERT_EQ(key("ArrowLeft"), PlatformError::Success);
  EXPECT_EQ(focus(), 41u) << "the disabled item in between is passed over";
}

// Tree items that carry levels are placed by them: a flat run of items under the tree nests by
// level, the parent is the nearest item before one level up, and the first child is the next item
// when it lies one level deeper.
TEST_F(FocusMovesTest, TreeItemsWithLevelsStepByTheirLevels) {
  const int t = static_cast<int>(node(root_, 59, 40, {0, 0, 200, 200}));
  const auto item = [&](std::uint64_t id, std::uint16_t level, bool expanded) {
    const std::size_t i = node(t, 26, id, {0, 20.0f * static_cast<float>(id - 41), 200, 20});
    at(i).semanticRole = static_cast<std::uint8_t>(SemanticRole::treeitem);
    at(i).focusable = 1;
    at(i).treeLevel = level;
    at(i).expandedPresent = expanded ? 1 : 0;
    at(i).expandedValue = expanded ? 1 : 0;
    return i;
  };
  item(41, 1, true);   // A
  item(42, 2, false);  // A's first child
  item(43, 0, false);  // an item without a level: passed over on the way up
  item(44, 2, false);
  item(45, 2, true);   // expanded, but the next item is a level up
  item(46, 1, true);   // expanded, but the next item is two levels deeper
  item(47, 3, false);  // a level-3 item straight under a level-1 one
  const struct {
    std::uint64_t from;
    const char* key;
    std::uint64_t lands;
    const char* why;
  } rows[] = {
      {41, "ArrowRight", 42, "the next item one level deeper is the first child"},
      {44, "ArrowLeft", 41, "the nearest item before one level up, past a deeper one and one without a level"},
      {42, "ArrowLeft", 41, "a first child steps left to its parent"},
      {45, "ArrowRight", 45, "the next item is a level up: no child"},
      {46, "ArrowRight", 46, "the next item is two levels deeper: no child"},
      {47, "ArrowLeft", 47, "a lower level ends the walk up before a parent is found"},
      {43, "ArrowDown", 44, "up and down still walk the tree's items in order"},
  };
  for (const auto& row : rows) {
    focusOn(row.from);
    ASSERT_EQ(key(row.key), PlatformError::Success) << row.why;
    EXPECT_EQ(focus(), row.lands) << row.from << " " << row.key << ": " << row.why;
  }
}

// ArrowUp and ArrowDown walk the whole subtree of the item's tree, the items of a tree nested
// inside it included, and never leave it.
TEST_F(FocusMovesTest, UpAndDownWalkTheItemsOfATreeNestedInTheTree) {
  const auto item = [&](int parent, std::uint64_t id, float y) {
    const std::size_t i = node(parent, 26, id, {0, y, 200, 20});
    at(i).semanticRole = static_cast<std::uint8_t>(SemanticRole::treeitem);
    at(i).focusable = 1;
    return static_cast<int>(i);
  };
  const int t = static_cast<int>(node(root_, 59, 40, {0, 0, 200, 200}));
  const int a = item(t, 41, 0);
  const int nested = static_cast<int>(node(a, 59, 50, {0, 20, 200, 40}));
  item(nested, 51, 20);
  item(nested, 52, 40);
  item(t, 42, 60);
  const int other = static_cast<int>(node(root_, 59, 60, {0, 300, 200, 40}));
  item(other, 61, 300);
  const struct {
    std::uint64_t from;
    const char* key;
    std::uint64_t lands;
    const char* why;
  } rows[] = {
      {41, "ArrowDown", 51, "down from the outer item into the nested tree's first item"},
      {52, "ArrowDown", 52, "a nested item walks its own tree, which ends at its last item"},
      {42, "ArrowUp", 52, "up from the outer item into the nested tree's last item"},
      {42, "ArrowDown", 42, "down from the outer tree's last item stays: the next tree is not walked"},
      {52, "ArrowUp", 51, "inside the nested tree"},
      {51, "ArrowUp", 51, "and begins at its first"},
      {61, "ArrowUp", 61, "the other tree's first item does not walk up into the tree before it"},
  };
  for (const auto& row : rows) {
    focusOn(row.from);
    ASSERT_EQ(key(row.key), PlatformError::Success) << row.why;
    EXPECT_EQ(focus(), row.lands) << row.from << " " << row.key << ": " << row.why;
  }
}

// A radio group with a radio policy is entered where the policy says (direction byte 1), and its
// first radio is the one the policy names (direction byte 2).
TEST_F(FocusMovesTest, ARadioGroupWithAPolicyIsEnteredWhereThePolicySays) {
  static std::vector<std::uint8_t> asked;
  static std::uint16_t entry = 0, first = 0;
  const ExtensionHook policy = [](const void* q, std::size_t length, void* a, std::size_t) -> std::size_t {
    // The semantic tree asks the same program for the group's actions: none, not focusable.
    if (length == 6 && static_cast<const std::uint8_t*>(q)[0] == 17) {
      std::memset(a, 0, 5);
      return 5;
    }
    const std::uint8_t direction = static_cast<const std::uint8_t*>(q)[policy_target::kDirectionAt];
    asked.push_back(direction);
    const std::uint16_t index = direction == 1 ? entry : first;
    std::memcpy(a, &index, 2);
    return 2;
  };
  button(2, {0, 0, 40, 20});
  const int group = static_cast<int>(node(root_, kRadioGroup, 10, {0, 30, 200, 20}));
  const std::size_t r1 = node(group, kRadio, 11, {0, 30, 40, 20});
  node(group, kRadio, 12, {50, 30, 40, 20});
  const std::size_t r3 = node(group, kRadio, 13, {100, 30, 40, 20});
  at(static_cast<std::size_t>(group)).policyHook = reinterpret_cast<const void*>(policy);
  entry = static_cast<std::uint16_t>(r3);
  first = static_cast<std::uint16_t>(r1);
  asked.clear();
  focusOn(2);
  ASSERT_EQ(key("Tab"), PlatformError::Success);
  EXPECT_EQ(focus(), 13u) << "the policy's entry radio";
  EXPECT_NE(std::find(asked.begin(), asked.end(), 1), asked.end()) << "the entry question was asked";
  EXPECT_NE(std::find(asked.begin(), asked.end(), 2), asked.end()) << "and the first-radio question";
}

// An arrow on a radio with a radio policy asks the policy with direction byte 4 (back) or 5 (on),
// whatever the arrow's axis, and selects the radio the policy names.
TEST_F(FocusMovesTest, ARadioWithAPolicyIsSteppedWhereThePolicySays) {
  static std::vector<std::uint8_t> asked;
  static std::uint16_t group = 0, back = 0, on = 0;
  const ExtensionHook policy = [](const void* q, std::size_t length, void* a, std::size_t) -> std::size_t {
    const auto* r = static_cast<const std::uint8_t*>(q);
    if (length == semantic_actions::kRequest && r[0] == semantic_actions::kOperation) {
      const std::uint8_t answer[semantic_actions::kResult] = {0, 0, 0, 0, 1};
      std::memcpy(a, answer, sizeof answer);
      return sizeof answer;
    }
    // Direction byte 0 asks for the radio's group; the others for a target.
    const std::uint8_t direction = r[policy_target::kDirectionAt];
    if (direction != 0) asked.push_back(direction);
    const std::uint16_t index = direction == 0 ? group : direction == 5 ? on : direction == 4 ? back : policy_target::kNone;
    std::memcpy(a, &index, 2);
    return 2;
  };
  const int g = static_cast<int>(node(root_, kRadioGroup, 10, {0, 0, 200, 20}));
  const std::size_t r1 = node(g, kRadio, 11, {0, 0, 40, 20});
  const std::size_t r2 = node(g, kRadio, 12, {50, 0, 40, 20});
  const std::size_t r3 = node(g, kRadio, 13, {100, 0, 40, 20});
  at(r2).policyHook = reinterpret_cast<const void*>(policy);
  group = static_cast<std::uint16_t>(g);
  back = static_cast<std::uint16_t>(r3);  // the policy's order runs against the document's
  on = static_cast<std::uint16_t>(r1);
  const struct {
    const char* key;
    std::uint8_t byte;
    std::uint64_t lands;
    std::size_t selected;
  } rows[] = {{"ArrowRight", 5, 11, r1}, {"ArrowLeft", 4, 13, r3}, {"ArrowDown", 5, 11, r1}, {"ArrowUp", 4, 13, r3}};
  for (const auto& row : rows) {
    asked.clear();
    focusOn(12);
    ASSERT_EQ(key(row.key), PlatformError::Success) << row.key;
    EXPECT_EQ(asked, std::vector<std::uint8_t>{row.byte}) << row.key;
    EXPECT_EQ(focus(), row.lands) << row.key;
    EXPECT_EQ(at(row.selected).expanded & 1, 1) << row.key << ": the step selects the radio it lands on";
  }
}

// The menu a node's activation closes: the open menu it sits in, or the one anchored to it; an
// open dialog in between keeps an outer menu open.
TEST_F(FocusMovesTest, TheOwningMenuIsTheEnclosingOrTheAnchoredOneButNotPastADialog) {
  const std::size_t opener = button(2, {0, 0, 40, 20});
  const std::size_t menu = node(static_cast<int>(opener), kMenu, 3, {0, 20, 100, 60});
  at(menu).anchored = 1;
  node(static_cast<int>(menu), kMenuItem, 4, {0, 20, 100, 20});
  EXPECT_EQ(dismissOwningMenu(*state_, 0, 2).surfaceId, 3u) << "the menu anchored to the button";
  EXPECT_EQ(at(menu).hidden & 1, 1);
  at(menu).hidden = 0;
  EXPECT_EQ(dismissOwningMenu(*state_, 0, 4).surfaceId, 3u) << "the menu the item sits in";
  const std::size_t outer = node(root_, kMenu, 10, {0, 100, 200, 100});
  const std::size_t dialog = node(static_cast<int>(outer), kDialog, 11, {0, 100, 200, 100});
  node(static_cast<int>(dialog), kButton, 12, {0, 100, 40, 20});
  EXPECT_EQ(dismissOwningMenu(*state_, 0, 12).present, 0) << "an item directly in a dialog closes nothing";
  EXPECT_EQ(at(outer).hidden & 1, 0);
}

// The menu anchored to a node is an open, anchored menu child on the highest layer (ties: the
// later one); a popover, a menu child that is not anchored and a closed menu are not it.
TEST_F(FocusMovesTest, TheAnchoredMenuIsTheOpenAnchoredMenuOnTheHighestLayer) {
  const std::size_t opener = button(2, {0, 0, 40, 20});
  const auto child = [&](std::uint64_t id, std::uint8_t kind, bool anchored, std::int32_t layer) {
    const std::size_t i = node(static_cast<int>(opener), kind, id, {0, 20, 100, 60});
    at(i).anchored = anchored ? 1 : 0;
    at(i).hasLayer = 1;
    at(i).layer = layer;
    node(static_cast<int>(i), kMenuItem, id * 10, {0, 20, 100, 20});
    return i;
  };
  child(3, 23, true, 9);                      // a popover: not a menu
  child(4, kMenu, false, 9);                  // a menu that is not anchored
  const std::size_t closed = child(5, kMenu, true, 9);
  at(closed).hidden = 1;                      // a closed menu
  const std::size_t high = child(6, kMenu, true, 5);
  const std::size_t low = child(7, 25, true, 2);
  EXPECT_EQ(dismissOwningMenu(*state_, 0, 2).surfaceId, 6u) << "the highest layer, though not the last";
  at(high).hidden = 0;
  at(low).layer = 5;
  EXPECT_EQ(dismissOwningMenu(*state_, 0, 2).surfaceId, 7u) << "equal layers: the later one";
  at(low).hidden = 0;
  focusOn(2);
  ASSERT_EQ(key("ArrowDown"), PlatformError::Success);
  EXPECT_EQ(focus(), 70u) << "a vertical arrow on the button enters the menu anchored to it";
}

// A tree with more own-layer widgets than the lookups keep a list of is walked node by node, with
// the same answers.
TEST_F(FocusMovesTest, TheAnchoredMenuIsTheSameWithMoreOwnLayerWidgetsThanTheListHolds) {
  const std::size_t opener = button(2, {0, 0, 40, 20});
  const auto child = [&](std::uint64_t id, std::int32_t layer) {
    const std::size_t i = node(static_cast<int>(opener), kMenu, id, {0, 20, 100, 60});
    at(i).anchored = 1;
    at(i).hasLayer = 1;
    at(i).layer = layer;
    node(static_cast<int>(i), kMenuItem, id * 10, {0, 20, 100, 20});
    return i;
  };
  const std::size_t high = child(6, 5);
  const std::size_t low = child(7, 2);
  for (std::uint64_t id = 1000; id < 1000 + kMaxOwnLayerNodes; ++id)
    at(node(root_, 0, id, {0, 200, 10, 10})).anchored = 1;  // anchored plain groups, no menus
  EXPECT_EQ(dismissOwningMenu(*state_, 0, 2).surfaceId, 6u) << "the highest layer, though not the last";
  at(high).hidden = 0;
  at(low).layer = 5;
  EXPECT_EQ(dismissOwningMenu(*state_, 0, 2).surfaceId, 7u) << "equal layers: the later one";
}

// The menu anchored to a node that follows more own-layer widgets than the lookups keep a list
// of is still found.
TEST_F(FocusMovesTest, TheAnchoredMenuPastMoreOwnLayerWidgetsThanTheListHoldsIsFound) {
  for (std::uint64_t id = 1000; id <= 1000 + kMaxOwnLayerNodes; ++id)
    at(node(root_, 0, id, {0, 200, 10, 10})).anchored = 1;  // anchored plain groups, no menus
  const std::size_t opener = button(2, {0, 0, 40, 20});
  const std::size_t menu = node(static_cast<int>(opener), kMenu, 3, {0, 20, 100, 60});
  at(menu).anchored = 1;
  node(static_cast<int>(menu), kMenuItem, 4, {0, 20, 100, 20});
  EXPECT_EQ(dismissOwningMenu(*state_, 0, 2).surfaceId, 3u);
}

// A menu whose parent index names a node but which lies outside the node's subtree (after it and
// no deeper) is no menu anchored to it.
TEST_F(FocusMovesTest, AMenuOutsideTheSubtreeOfTheNodeItNamesIsNotAnchoredToIt) {
  const std::size_t opener = button(5, {0, 40, 40, 20});
  const std::size_t beside = node(static_cast<int>(opener), kMenu, 6, {0, 60, 100, 60});
  at(beside).anchored = 1;
  at(beside).depth = at(opener).depth;
  node(static_cast<int>(beside), kMenuItem, 7, {0, 60, 100, 20});
  EXPECT_EQ(dismissOwningMenu(*state_, 0, 5).present, 0);
  EXPECT_EQ(at(beside).hidden & 1, 0) << "it stays open";
}

TEST(FocusDecision, KeyClassesAndIntents) {
  EXPECT_EQ(focusKeyClass("TaB"), 1);
  EXPECT_EQ(focusKeyClass("tabs"), 0);
  EXPECT_EQ(focusKeyClass("ARROWDOWN"), 7);
  struct Case {
    std::uint8_t keyClass, phase, modifiers;
    std::uint16_t flags;
    std::uint8_t intent;
  };
  const Case cases[] = {
      {1, 0, 0, 0, 1}, {1, 0, 1, 0, 2}, {1, 2, 0, 0, 0},  {1, 0, 0, 1, 0}, {1, 0, 0, 2, 0}, {1, 0, 2, 2, 1},
      {2, 0, 1, 0, 0}, {3, 0, 0, 0, 4}, {7, 0, 1, 0, 8},  {7, 0, 2, 0, 0}, {7, 2, 0, 0, 0}, {0, 0, 0, 0, 0},
  };
  for (const Case& c : cases) {
    FocusQuestion q{};
    q.family = 0;
    q.op = c.keyClass;
    q.phase = c.phase;
    q.modifiers = c.modifiers;
    q.flags = c.flags;
    EXPECT_EQ(decideKeyboardFocus(q), c.intent) << int(c.keyClass) << " " << int(c.modifiers) << " " << c.flags;
  }
}

TEST(FocusDecision, GroupArrowsMembershipAndNextActions) {
  const auto ask = [](std::uint8_t family, std::uint8_t k1, std::uint16_t k2, std::uint8_t phase,
                      std::uint16_t flags = 0, std::uint16_t k3 = 0) {
    FocusQuestion q{};
    q.family = family;
    q.k1 = k1;
    q.k1Present = 1;
    q.k2 = k2;
    q.k3 = k3;
    q.phase = phase;
    q.flags = flags;
    return decideKeyboardFocus(q);
  };
  EXPECT_EQ(ask(2, 31, 0x108, 3), 2) << "a button in a kind-8 row steps right";
  EXPECT_EQ(ask(2, 31, 0x108, 5), 0) << "but not down";
  EXPECT_EQ(ask(3, 32, 0x109, 0), 1);
  EXPECT_EQ(ask(4, 32, 0x109, 3, 1, 0x120), 1);
  EXPECT_EQ(ask(2, 32, 0x109, 3), 0) << "a kind-32 button in kind 9 gets no arrow step";
  EXPECT_EQ(ask(2, 32, 0x10D, 3), 2);
  FocusQuestion q{};
  q.family = 5;
  q.op = 0;
  q.phase = 7;
  q.flags = 0x40;
  q.k1 = 34;
  q.k1Present = 1;
  EXPECT_EQ(decideKeyboardFocus(q), 8);
  q.flags = 0xC0;
  EXPECT_EQ(decideKeyboardFocus(q), 0);
  q.op = 16;
  q.flags = 0xC05;
  EXPECT_EQ(decideKeyboardFocus(q), 15);
  q.flags = 0xC0D;
  EXPECT_EQ(decideKeyboardFocus(q), 0);
}

}  // namespace
}  // namespace ui::input
