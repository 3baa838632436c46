#include "ui/paint/change_detection.h"

#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/ui_canvas.h"
#include "tests/support/ui_paint/builtin_appearance_program.h"
#include "ui/frame/canvas_frame.h"
#include "ui/runtime/input_records.h"
#include "ui/runtime/terminal_records.h"

namespace ui::paint {
namespace {

struct Tree {
  std::vector<WidgetNode> nodes;
  LayoutContext layout = defaultLayoutContext();
  std::uint64_t add(std::uint64_t id, std::uint8_t kind, WidgetRect frame, std::int64_t parent = -1) {
    WidgetNode n{};
    n.id = id;
    n.kind = kind;
    n.frame = n.layoutFrame = frame;
    if (parent >= 0) n.hasParent = 1, n.parentIndex = std::uint64_t(parent);
    nodes.push_back(n);
    return nodes.size() - 1;
  }
  PaintTree tree() const {
    PaintTree t{};
    t.nodes = nodes.data();
    t.count = nodes.size();
    t.layout = &layout;
    return t;
  }
};

void expectRect(const CommandExtent& e, float x, float y, float w, float h) {
  ASSERT_EQ(e.present, 1);
  EXPECT_FLOAT_EQ(e.x, x);
  EXPECT_FLOAT_EQ(e.y, y);
  EXPECT_FLOAT_EQ(e.width, w);
  EXPECT_FLOAT_EQ(e.height, h);
}

// An appearance owner that answers every border-width question with 5, the rest by the built-in rules.
std::size_t wideBorderProgram(const void* question, std::size_t length, void* answer, std::size_t capacity) {
  const auto* r = static_cast<const std::uint8_t*>(question);
  if (length == appearance_wire::kRequestSize && r[appearance_wire::kOpAt] == kAppearanceTextFieldBorderWidth) {
    const float v = 5;
    std::memcpy(answer, &v, sizeof v);
    return sizeof v;
  }
  return testing_programs::builtinAppearanceProgram(question, length, answer, capacity);
}

// The outline a widget is repainted for follows its appearance owner's border width when it has
// one, and its own explicit width otherwise, for every kind that takes the border width rule.
TEST(RenderChanges, TheOutlineWidthAsksTheAppearanceOwner) {
  for (int kind : {14, 23, 29, 35, 60, 47, 51, 34, 44}) {
    PaintItem item{};
    item.kind = static_cast<std::uint8_t>(kind);
    item.frame = {0, 0, 100, 30};
    item.borderWidth = {3, 1};
    EXPECT_FLOAT_EQ(outlineWidth(item, kDefaultPaintContext), 3) << kind;
    item.appearanceHook = paintHookSlot(wideBorderProgram);
    EXPECT_FLOAT_EQ(outlineWidth(item, kDefaultPaintContext), 5) << kind;
    item.focused = true;
    const float focused = kind == 14 || kind == 23 || kind == 29 ? 5 : kDefaultPaintContext.focusRingWidth;
    EXPECT_FLOAT_EQ(outlineWidth(item, kDefaultPaintContext), focused) << kind;
  }
}

TEST(RenderChanges, HoverBetweenTwoCheckboxesDirtiesTheirBodySquaresOnly) {
  Tree t;
  t.add(0, 0, {0, 0, 400, 200});
  t.add(1, 47, {10, 10, 200, 32}, 0);
  t.add(2, 47, {10, 100, 200, 40}, 0);
  InteractionTargets a{}, b{};
  a.hovered = {1, 1};
  b.hovered = {2, 1};
  // Squares of side clamp(0.55 x height, 16, 20) at the left edges, centred: 17.6 at y 17.2 and
  // 20 (held to the maximum) at y 110.
  expectRect(detectRenderChanges(t.tree(), a, b, kDefaultPaintContext), 10, 17.2f, 20, 112.8f);
  // Only one: its square.
  expectRect(detectRenderChanges(t.tree(), a, InteractionTargets{}, kDefaultPaintContext), 10, 17.2f, 17.6f, 17.6f);
  // Nothing changed: nothing.
  EXPECT_EQ(detectRenderChanges(t.tree(), b, b, kDefaultPaintContext).present, 0);
}

TEST(RenderChanges, AButtonGainingVisibleFocusDirtiesItsRing) {
  Tree t;
  t.add(5, 31, {10, 10, 100, 30});
  InteractionTargets a{}, b{};
  b.focused = {5, 1};
  b.focusVisible = {5, 1};
  expectRect(detectRenderChanges(t.tree(), a, b, kDefaultPaintContext), 7, 7, 106, 36);
  // While visible focus stays elsewhere, a change of the focused widget alone leaves a button as
  // it was.
  t.add(6, 31, {200, 10, 100, 30});
  InteractionTargets c = b, d = b;
  c.focusVisible = {9, 1};
  d.focusVisible = {9, 1};
  d.focused = {6, 1};
  EXPECT_EQ(detectRenderChanges(t.tree(), c, d, kDefaultPaintContext).present, 0);
}

TEST(RenderChanges, StartingADragDirtiesTheRootBounds) {
  Tree t;
  t.add(0, 0, {0, 0, 300, 150});
  t.add(1, 12, {10, 10, 20, 20}, 0);
  InteractionTargets a{}, b{};
  b.dragged = {1, 1};
  b.dragPoint = {15, 15, 1};
  expectRect(detectRenderChanges(t.tree(), a, b, kDefaultPaintContext), 0, 0, 300, 150);
}

TEST(RenderChanges, ClippingAncestorsCutTheRectangle) {
  Tree t;
  t.add(0, 6, {0, 0, 100, 25});  // a scroll container always clips
  t.add(1, 47, {10, 10, 200, 40}, 0);
  InteractionTargets b{};
  b.hovered = {1, 1};
  expectRect(detectRenderChanges(t.tree(), InteractionTargets{}, b, kDefaultPaintContext), 10, 20, 20, 5);
}

TEST(RenderChanges, TheWindowFocusRepaintsTheTerminalsThatFollowIt) {
  TerminalModel styled{}, half{}, other{};
  styled.focusStyled = 1, styled.secondFocus = 1;
  half.focusStyled = 1;  // no second focus flag
  other.focusStyled = 2, other.secondFocus = 1;
  Tree t;
  t.add(0, 0, {0, 0, 400, 300});
  const TerminalModel* models[] = {&styled, &styled, &half, &other};
  for (std::uint64_t i = 0; i < 4; ++i) {
    const std::uint64_t at = t.add(10 + i, 62, {10, 10 + 60 * float(i), 100, 50}, 0);
    t.nodes[at].terminal = models[i];
    t.nodes[at].focusedState = i == 1 ? 0 : 1;
  }
  InteractionTargets a{}, b{};
  a.windowFocused = 1;
  // No widget focused: only the focus-styled terminal whose own state is focused (10).
  expectRect(detectRenderChanges(t.tree(), a, b, kDefaultPaintContext), 10, 10, 100, 50);
  // With focus elsewhere the step over every terminal is not taken, and a focused widget
  // keeps its own state out of it.
  a.focused = b.focused = {99, 1};
  EXPECT_EQ(detectRenderChanges(t.tree(), a, b, kDefaultPaintContext).present, 0);
  // The focused terminal (11, whose own state is not focused) follows the window focus.
  a.focused = b.focused = {11, 1};
  expectRect(detectRenderChanges(t.tree(), a, b, kDefaultPaintContext), 10, 70, 100, 50);
  // Under a moved parent, the painted extent moves with it.
  t.nodes[0].hasTransform = 1;
  const float moved[6] = {1, 0, 0, 1, 7, 0};
  for (int k = 0; k < 6; ++k) t.nodes[0].transform[k] = moved[k];
  expectRect(detectRenderChanges(t.tree(), a, b, kDefaultPaintContext), 17, 70, 100, 50);
}

TEST(PresentationRefresh, RecordsTheRectangleThenRepaintsOrDefersInsideAnInputScope) {
  testing_support::UiCanvas canvas(320, 240);
  std::vector<WidgetNode> kids(1);
  kids[0].id = 5;
  kids[0].kind = 12;
  kids[0].frame = {10, 10, 100, 30};
  kids[0].overrideColors[kFillOverride] = {1, 0, 0, 1, 1};
  WidgetNode root{};
  root.frame = {0, 0, 320, 240};
  root.children = kids.data();
  root.childCount = 1;
  ASSERT_EQ(canvas.setTree(&root), PlatformError::Success);
  ASSERT_EQ(canvas.paint().error, PlatformError::Success);
  RuntimeState& s = canvas.state();
  const std::uint64_t generation = frame::canvasRenderState(s, 0, false)->revision;
  s.dirtyRegionCount = 0;
  InteractionTargets a{}, b{};
  b.hovered = {5, 1};

  // Inside an input scope: the rectangle and the pending marks, nothing painted.
  s.inputPools->scopeDepth = 1;
  ASSERT_EQ(refreshViewPresentation(s, 0, a, b), PlatformError::Success);
  ASSERT_EQ(s.dirtyRegionCount, 1u);
  EXPECT_FLOAT_EQ(s.dirtyRegions[0].x, 10);
  EXPECT_FLOAT_EQ(s.dirtyRegions[0].width, 100);
  EXPECT_EQ(s.inputPools->pendingRepaint[0], 1);
  EXPECT_EQ(s.inputPools->pendingPublication[0], 0);  // focus did not change
  EXPECT_EQ(frame::canvasRenderState(s, 0, false)->revision, generation);

  s.inputPools->scopeDepth = 0;
  b.focused = {5, 1};
  ASSERT_EQ(refreshViewPresentation(s, 0, a, b), PlatformError::Success);
  EXPECT_EQ(frame::canvasRenderState(s, 0, false)->revision, generation + 1);  // painted at once

  // A rectangle wholly outside the view dirties its whole frame.
  s.dirtyRegionCount = 0;
  canvas.node(5)->layoutFrame = {1000, 1000, 10, 10};
  InteractionTargets hovered{};
  hovered.hovered = {5, 1};
  ASSERT_EQ(refreshViewPresentation(s, 0, a, hovered), PlatformError::Success);
  ASSERT_GE(s.dirtyRegionCount, 1u);  // then the walk's own, for the moved panel
  EXPECT_FLOAT_EQ(s.dirtyRegions[0].width, 320);
}

}  // namespace
}  // namespace ui::paint

namespace ui::paint {
namespace {

TEST(InteractionInputs, TheWalkReadsWhatInputRoutingKeeps) {
  testing_support::UiCanvas canvas(100, 100);
  RuntimeState& s = canvas.state();
  ASSERT_NE(s.inputPools, nullptr);
  InputViewState& in = s.inputPools->views[3];
  in.viewId = canvas.view().id;
  in.inputActive = 1;
  in.focusedWidgetId = 4;
  in.focusVisibleWidgetId = 4;
  in.focusVisible = 1;
  in.hoveredWidgetId = 6;
  in.pointerTargetId = 7;
  in.pointerX = 12;
  in.pointerY = 13;
  in.pointerPresent = 1;
  in.drag.active = 1;
  in.drag.source = 8;
  in.drag.deltaX = 2;
  const InteractionTargets t = resolveViewInteractionTargets(s, 0);
  EXPECT_EQ(t.focused.value, 4u);
  EXPECT_EQ(t.focusVisible.present, 1);
  EXPECT_EQ(t.hovered.value, 6u);
  EXPECT_EQ(t.pressed.value, 7u);
  EXPECT_EQ(t.pointer.x, 12);
  EXPECT_EQ(t.dragged.value, 8u);
  EXPECT_EQ(t.dragPoint.y, 13);
  EXPECT_EQ(t.dragOffsetX, 2);
  EXPECT_EQ(t.windowFocused, 1);
  // Focus of a view that is not its window's input-active view does not count.
  in.inputActive = 0;
  EXPECT_EQ(resolveViewInteractionTargets(s, 0).focused.present, 0);
}

}  // namespace
}  // namespace ui::paint
