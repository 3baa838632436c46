#include "ui/paint/interaction_targets.h"

#include <limits>
#include <memory>

#include <gtest/gtest.h>

namespace ui::paint {
namespace {

// A list item (id 1, interactive by kind 42) holding a disabled button (id 2), an enabled button
// (id 3) and a plain group (id 4) holding a label (id 5).
struct Tree {
  WidgetNode nodes[5]{};
  Tree() {
    nodes[0].id = 1, nodes[0].kind = 42;
    nodes[1].id = 2, nodes[1].kind = 31, nodes[1].disabled = 1;
    nodes[2].id = 3, nodes[2].kind = 31;
    nodes[3].id = 4, nodes[3].kind = 0;
    nodes[4].id = 5, nodes[4].kind = 26;
    for (int i : {1, 2, 3}) nodes[i].hasParent = 1, nodes[i].parentIndex = 0;
    nodes[4].hasParent = 1, nodes[4].parentIndex = 3;
  }
};

TEST(InteractionTargets, ThePressedWidgetIsTheNearestInteractiveOneFromThePointerTarget) {
  Tree tree;
  InteractionInputs in{};
  CanvasPaintState paint{};
  struct Case {
    std::uint64_t raw, expected;
  } cases[] = {
      {3, 3},    // an enabled button is itself
      {2, 1},    // a disabled button inside a list item presses the list item
      {5, 1},    // a label inside a plain group inside the list item
      {99, 99},  // no such node: the raw id
  };
  for (const Case& c : cases) {
    in.pressedWidgetId = c.raw;
    const InteractionTargets t = resolveInteractionTargets(in, paint, tree.nodes, 5);
    EXPECT_EQ(t.pressed.present, 1) << c.raw;
    EXPECT_EQ(t.pressed.value, c.expected) << c.raw;
  }
  // Nothing interactive up to the root keeps the raw id.
  tree.nodes[0].kind = 0;
  in.pressedWidgetId = 5;
  EXPECT_EQ(resolveInteractionTargets(in, paint, tree.nodes, 5).pressed.value, 5u);
  // An action flag makes any kind interactive.
  tree.nodes[3].actions = 1u << 2;  // toggle
  EXPECT_EQ(resolveInteractionTargets(in, paint, tree.nodes, 5).pressed.value, 4u);
  in.pressedWidgetId = 0;
  EXPECT_EQ(resolveInteractionTargets(in, paint, tree.nodes, 5).pressed.present, 0);
}

TEST(InteractionTargets, FieldsArePresentOnlyUnderTheirConditions) {
  InteractionInputs s{};
  auto paint = std::make_unique<CanvasPaintState>();
  s.focusedWidgetId = 7;
  s.focusVisibleWidgetId = 7;
  s.pointerPosition = {10, 20, 1};
  s.draggedWidgetId = 9;
  s.dragPointX = 4;
  s.dragOffsetX = 2;
  paint->revealIds[0] = 11;
  paint->revealCount = 1;
  paint->motions[0] = {3, 1, 2, 1};
  paint->motionCount = 1;
  InteractionTargets t = resolveInteractionTargets(s, *paint, nullptr, 0);
  EXPECT_EQ(t.focused.present, 0);  // hasFocusedWidget clear
  EXPECT_EQ(t.focusVisible.present, 0);
  EXPECT_EQ(t.pointer.present, 0);  // no hovered widget: no pointer position
  EXPECT_EQ(t.dragged.present, 0);  // drag not active
  EXPECT_EQ(t.dragPoint.present, 0);
  EXPECT_EQ(t.dragOffsetX, 2);  // always copied
  EXPECT_EQ(t.revealCount, 0u);  // reveal not enabled
  ASSERT_NE(findMotionEntry(t, 3), nullptr);
  EXPECT_EQ(findMotionEntry(t, 4), nullptr);

  s.hasFocusedWidget = 1;
  s.hoveredWidgetId = 5;
  s.dragActive = 1;
  paint->revealEnabled = 1;
  s.windowFocused = 1;
  t = resolveInteractionTargets(s, *paint, nullptr, 0);
  EXPECT_EQ(t.focused.value, 7u);
  EXPECT_EQ(t.focusVisible.present, 1);
  EXPECT_EQ(t.pointer.present, 1);
  EXPECT_EQ(t.pointer.y, 20);
  EXPECT_EQ(t.dragged.value, 9u);
  EXPECT_EQ(t.dragPoint.x, 4);
  EXPECT_EQ(t.revealCount, 1u);
  EXPECT_EQ(t.windowFocused, 1);
  EXPECT_EQ(t.replica, 0);
  s.focusVisibleWidgetId = 8;  // visible focus on another widget than the focused one
  EXPECT_EQ(resolveInteractionTargets(s, *paint, nullptr, 0).focusVisible.present, 0);

  // The compact form keeps every field a refresh compares.
  const InteractionTargets back = targetsFrom(presentedFrom(t));
  EXPECT_EQ(back.focused.value, 7u);
  EXPECT_EQ(back.focusVisible.present, 1);
  EXPECT_EQ(back.hovered.value, 5u);
  EXPECT_EQ(back.dragged.value, 9u);
  EXPECT_EQ(back.pointer.x, 10);
  EXPECT_EQ(back.dragPoint.present, 1);
  EXPECT_EQ(back.windowFocused, 1);
}

// Two snapshots are the same when the window-focus bit, the five ids, the drag point, the two
// drag offsets and the pointer agree; the motion and reveal lists are not compared, an absent
// field's values do not count, and a NaN offset is never equal.
TEST(InteractionTargets, SnapshotsCompareByWhatTheyShow) {
  static const PaintMotionEntry motion[1]{};
  static const std::uint64_t reveal[1] = {7};
  InteractionTargets base{};
  base.focused = {3, 1};
  base.hovered = {5, 1};
  base.pointer = {10, 20, 1};
  base.windowFocused = 1;
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const struct {
    void (*change)(InteractionTargets&);
    bool same;
    const char* what;
  } rows[] = {
      {[](InteractionTargets&) {}, true, "unchanged"},
      {[](InteractionTargets& t) { t.motions = motion, t.motionCount = 1, t.revealIds = reveal, t.revealCount = 1; }, true,
       "only the carried lists differ"},
      {[](InteractionTargets& t) { t.windowFocused = 3; }, true, "only bit 0 of the flag byte counts"},
      {[](InteractionTargets& t) { t.replica = 1; }, true, "the replica mark is not compared"},
      {[](InteractionTargets& t) { t.pressed.value = 9; }, true, "an absent id's value does not count"},
      {[](InteractionTargets& t) { t.dragPoint.x = 4; }, true, "an absent drag point's values do not count"},
      {[](InteractionTargets& t) { t.windowFocused = 0; }, false, "the window lost focus"},
      {[](InteractionTargets& t) { t.focused.value = 4; }, false, "another focused id"},
      {[](InteractionTargets& t) { t.focusVisible = {3, 1}; }, false, "focus became visible"},
      {[](InteractionTargets& t) { t.hovered.present = 0; }, false, "nothing hovered"},
      {[](InteractionTargets& t) { t.pressed = {5, 1}; }, false, "a pressed widget"},
      {[](InteractionTargets& t) { t.dragged = {5, 1}; }, false, "a dragged widget"},
      {[](InteractionTargets& t) { t.dragPoint = {0, 0, 1}; }, false, "a drag point"},
      {[](InteractionTargets& t) { t.dragOffsetY = 1; }, false, "another drag offset"},
      {[](InteractionTargets& t) { t.pointer.y = 21; }, false, "the pointer moved"},
      {[](InteractionTargets& t) { t.pointer.present = 0; }, false, "the pointer left"},
  };
  for (const auto& row : rows) {
    InteractionTargets changed = base;
    row.change(changed);
    EXPECT_EQ(sameInteractionState(base, changed), row.same) << row.what;
    EXPECT_EQ(sameInteractionState(changed, base), row.same) << row.what << " (the other way round)";
  }
  InteractionTargets a = base;
  a.dragOffsetX = nan;
  EXPECT_FALSE(sameInteractionState(a, a)) << "a NaN offset is never equal, not even to itself";
}

}  // namespace
}  // namespace ui::paint
