/*
 * Checks the command lists that widget dispatch, child ordering and the full paint walk produce.
 * The dispatch tests build flat node arrays by hand with Tree and record into a List, so they run
 * without layout. The drag and own-layer tests go through a UiCanvas, which lays out a nested tree
 * before it is painted. Recorded fills are traced back to widgets by element id, which is the
 * drawing id times 16 plus a small part number, so panel 5 fills as 81.
 */
#include "ui/paint/render_dispatch.h"

#include <cmath>
#include <cstring>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/ui_canvas.h"
#include "ui/frame/canvas_frame.h"
#include "ui/paint/child_painting.h"
#include "ui/paint/paint_walk.h"

namespace ui::paint {
namespace {

using K = RenderCommandKind;

// A list with its own storage.
struct List {
  // buffer points into commands and side, so commands must not be resized once the constructor has
  // run.
  std::vector<RenderCommand> commands;
  std::unique_ptr<DisplayListSideData> side = std::make_unique<DisplayListSideData>();
  DisplayListBuffer buffer{};
  // The capacity is also the vector's real size, so a small value such as 3 lets a test run the
  // list full at a chosen command.
  explicit List(std::uint64_t capacity = kMaxRenderCommands) : commands(capacity) {
    buffer = {commands.data(), 0, capacity, side.get()};
  }
  // Only the low four bits of the stored kind are compared.
  K kind(std::uint64_t i) const { return static_cast<K>(commands[i].kind & 15); }
};

// Flat laid-out trees: layoutFrame, parent links and depth set by hand.
struct Tree {
  std::vector<WidgetNode> nodes;
  // Reserving 16 slots keeps references and pointers to nodes valid while more are added, up to
  // that number. The wrapper test relies on this when it adds a child while holding a reference to
  // the first node.
  Tree() { nodes.reserve(16); }
  // The parent must already be in the array, because its depth is read here to derive the child's.
  // A negative parent makes a root, with the parent fields left zeroed.
  std::uint64_t add(std::uint64_t id, std::uint8_t kind, WidgetRect frame, std::int64_t parent = -1) {
    WidgetNode n{};
    n.id = id;
    n.kind = kind;
    // Both frames are set because no layout pass runs to derive layoutFrame, the one that painting
    // reads.
    n.frame = n.layoutFrame = frame;
    if (parent >= 0) {
      n.hasParent = 1;
      n.parentIndex = std::uint64_t(parent);
      n.depth = nodes[std::size_t(parent)].depth + 1;
    }
    nodes.push_back(n);
    return nodes.size() - 1;
  }
  // A panel drawing one keyed fill.
  std::uint64_t panel(std::uint64_t id, WidgetRect frame, std::int64_t parent = -1) {
    const std::uint64_t i = add(id, 12, frame, parent);
    nodes[i].overrideColors[kFillOverride] = {1, 0, 0, 1, 1};
    return i;
  }
  // The result borrows this object's nodes and layout and fixes the count, so it has to be taken
  // again after add or panel.
  PaintTree tree() const {
    PaintTree t{};
    t.nodes = nodes.data();
    t.count = nodes.size();
    t.layout = &layout;
    return t;
  }
  LayoutContext layout = defaultLayoutContext();
};

const PaintContext& defaults() { return kDefaultPaintContext; }

TEST(RenderDispatch, AScrollContainerDrawsItsBarsAfterItsChildrenWithOrWithoutALayoutContext) {
  for (const bool withLayout : {true, false}) {
    SCOPED_TRACE(withLayout ? "with a layout context" : "without one");
    Tree t;
    t.add(3, 6, {0, 0, 300, 200});
    // The child is 800 high in a 200 high frame, so there is vertical overflow to scroll.
    t.panel(4, {0, 0, 300, 800}, 0);
    PaintTree tree = t.tree();
    if (!withLayout) tree.layout = nullptr;
    List l;
    ASSERT_EQ(dispatchRenderCapability(l.buffer, tree, 0, defaults(), {}, 0), PlatformError::Success);
    ASSERT_EQ(l.buffer.count, 5u);
    // The bars come after PopClip, so they are drawn outside the clip that confines the children.
    const K expected[] = {K::PushClip, K::FillRoundedRect, K::PopClip, K::FillRoundedRect, K::FillRoundedRect};
    for (std::uint64_t i = 0; i < 5; ++i) EXPECT_EQ(l.kind(i), expected[i]) << i;
    EXPECT_EQ(l.commands[3].fillRoundedRect.elementId, 3u * 16 + 2);  // the vertical track
    EXPECT_EQ(l.commands[4].fillRoundedRect.elementId, 3u * 16 + 3);  // its thumb
  }
}

TEST(RenderDispatch, WrappersOpenAndCloseAroundTheWidget) {
  Tree t;
  t.panel(5, {0, 0, 10, 10});
  WidgetNode& n = t.nodes[0];
  n.hasOpacity = 1;
  n.opacity = 0.5f;
  n.hasTransform = 1;
  const float rotation[6] = {0, 1, -1, 0, 0, 0};
  std::memcpy(n.transform, rotation, sizeof rotation);
  CanvasPaintState paint{};
  // The entry names widget 5 and moves it by (3, 4), which the translation commands below show.
  paint.motions[0] = {5, 3, 4, 0};
  paint.motionCount = 1;
  const InteractionTargets targets = resolveInteractionTargets({}, paint, t.nodes.data(), 1);
  List l;
  ASSERT_EQ(dispatchRenderCapability(l.buffer, t.tree(), 0, defaults(), targets, 0), PlatformError::Success);
  ASSERT_EQ(l.buffer.count, 7u);
  // Closing commands mirror the opening ones in reverse: rotation undone first, then the motion
  // offset, then the opacity. Swapping the two inverses would leave a changed transform for
  // whatever is drawn next.
  const K expected[] = {K::PushOpacity, K::Transform, K::Transform, K::FillRoundedRect,
                        K::Transform,   K::Transform, K::PopOpacity};
  for (std::uint64_t i = 0; i < 7; ++i) EXPECT_EQ(l.kind(i), expected[i]) << i;
  EXPECT_FLOAT_EQ(l.commands[0].opacity.opacity, 0.5f);
  EXPECT_FLOAT_EQ(l.commands[1].transform.e, 3);
  EXPECT_FLOAT_EQ(l.commands[1].transform.f, 4);
  EXPECT_FLOAT_EQ(l.commands[2].transform.b, 1);
  EXPECT_FLOAT_EQ(l.commands[4].transform.b, -1);  // the inverse rotation
  EXPECT_FLOAT_EQ(l.commands[5].transform.e, -3);
  EXPECT_FLOAT_EQ(l.commands[5].transform.f, -4);
  EXPECT_EQ(l.commands[3].fillRoundedRect.elementId, 5u * 16 + 1);

  // Opacity 0 draws nothing, children included; NaN draws as 1.
  const std::uint64_t child = t.panel(6, {1, 1, 2, 2}, 0);
  (void)child;
  n.hasTransform = 0;
  n.opacity = 0;
  List none;
  ASSERT_EQ(dispatchRenderCapability(none.buffer, t.tree(), 0, defaults(), {}, 0), PlatformError::Success);
  EXPECT_EQ(none.buffer.count, 0u);
  n.opacity = std::nanf("");
  List plain;
  ASSERT_EQ(dispatchRenderCapability(plain.buffer, t.tree(), 0, defaults(), {}, 0), PlatformError::Success);
  EXPECT_EQ(plain.buffer.count, 2u);  // the panel and its child, no push_opacity
  EXPECT_EQ(plain.kind(0), K::FillRoundedRect);

  // A transform without inverse: InvalidTransform, nothing appended.
  n.hasTransform = 1;
  // The determinant is 1 * 4 - 2 * 2 = 0, so no inverse exists.
  const float flat[6] = {1, 2, 2, 4, 0, 0};
  std::memcpy(n.transform, flat, sizeof flat);
  List singular;
  EXPECT_EQ(dispatchRenderCapability(singular.buffer, t.tree(), 0, defaults(), {}, 0), PlatformError::InvalidTransform);
  EXPECT_EQ(singular.buffer.count, 0u);

  // A list with room for everything but the closing commands fails on the first of them.
  n.hasTransform = 0;
  n.opacity = 0.5f;
  // PushOpacity and the two fills take all three slots, which leaves PopOpacity as the command
  // that does not fit.
  List tight(3);
  EXPECT_EQ(dispatchRenderCapability(tight.buffer, t.tree(), 0, defaults(), {}, 0), PlatformError::DisplayListFull);
  EXPECT_EQ(tight.buffer.count, 3u);
}

TEST(RenderDispatch, LiveStatesFollowTheTargets) {
  Tree t;
  t.add(1, 41, {0, 0, 10, 10});  // menu item: follows the focused widget
  t.add(2, 31, {0, 0, 10, 10});  // button: follows visible focus
  t.nodes[1].focusedState = 1;
  InteractionTargets targets{};
  // Only focused is set, naming the button. The menu item compares itself with id 2 and fails; the
  // button looks at focusVisible, which is absent, and its authored focusedState no longer counts.
  targets.focused = {2, 1};
  PaintItem menu = buildLivePaintItem(t.nodes[0], targets, defaults(), -1);
  PaintItem button = buildLivePaintItem(t.nodes[1], targets, defaults(), 0);
  EXPECT_FALSE(menu.focused);
  EXPECT_FALSE(button.focused);  // focused, but not visibly
  // In the low two bits -1 is 3.
  EXPECT_EQ(menu.groupPosition, 3);  // -1 arrives as last
  targets.focused = {1, 1};
  EXPECT_TRUE(buildLivePaintItem(t.nodes[0], targets, defaults(), 0).focused);
  // Without any focus target the authored state stands.
  EXPECT_TRUE(buildLivePaintItem(t.nodes[1], {}, defaults(), 0).focused);
  // Snapping: (0.3, 0, 10.2, 5) at scale 2.
  PaintContext snapped = defaults();
  snapped.snapGeometry = 1;
  snapped.scale = 2;
  // The left edge 0.3 becomes 0.6 device pixels, rounds to 1 and returns as 0.5. The right edge
  // 10.5 is exactly 21 device pixels and stays, so the width is 10.5 - 0.5 = 10.
  const RenderRect f = paintFrame({0.3f, 0, 10.2f, 5}, snapped);
  EXPECT_FLOAT_EQ(f.x, 0.5f);
  EXPECT_FLOAT_EQ(f.width, 10);
}

TEST(RenderDispatch, TheDraggedWidgetIsDrawnOnTopWithHashedIdentities) {
  testing_support::UiCanvas canvas(200, 100);
  std::vector<WidgetNode> kids(3);
  for (std::uint64_t i = 0; i < 3; ++i) {
    kids[i].id = 10 + i;
    kids[i].kind = 12;
    kids[i].frame = {float(i) * 50, 0, 40, 40};
    kids[i].overrideColors[kFillOverride] = {0, 0, 1, 1, 1};
  }
  WidgetNode root{};
  root.kind = 0;
  root.frame = {0, 0, 200, 100};
  root.children = kids.data();
  root.childCount = 3;
  ASSERT_EQ(canvas.setTree(&root), PlatformError::Success);
  InteractionInputs drag{};
  // Id 11 is the middle child, whose frame starts at (50, 0).
  drag.draggedWidgetId = 11;
  drag.dragActive = 1;
  drag.dragPointX = 80;  // 15 right of the widget's origin
  drag.dragPointY = 5;
  drag.dragOffsetX = 2;
  drag.dragOffsetY = 3;
  PaintWalkResult walked{};
  paintWalkWithInputs(walked, canvas.state(), 0, drag);
  ASSERT_EQ(walked.error, PlatformError::Success);
  const CanvasRenderState& r = *frame::canvasRenderState(canvas.state(), 0, false);
  // Widgets 10 and 12 in place, then the replica of 11 translated by the drag.
  ASSERT_EQ(r.commandCount, 5u);
  EXPECT_EQ(r.commands[0].fillRoundedRect.elementId, 10u * 16 + 1);
  EXPECT_EQ(r.commands[1].fillRoundedRect.elementId, 12u * 16 + 1);
  EXPECT_EQ(static_cast<K>(r.commands[2].kind), K::Transform);
  // Horizontally 80 - 50 + 2 = 32, and vertically 5 - 0 + 3 = 8.
  EXPECT_FLOAT_EQ(r.commands[2].transform.e, 32);  // the drag offset plus the point's move from the origin
  EXPECT_FLOAT_EQ(r.commands[2].transform.f, 8);
  // The replica's fill carries the hashed id instead of 11 * 16 + 1, which keeps it distinct from
  // the widget's in-place identity.
  EXPECT_EQ(r.commands[3].fillRoundedRect.elementId, replicaDrawingId(11) * 16 + 1);
  EXPECT_NE(replicaDrawingId(11), 11u);
  EXPECT_EQ(static_cast<K>(r.commands[4].kind), K::Transform);
  EXPECT_FLOAT_EQ(r.commands[4].transform.e, -r.commands[2].transform.e);
  // Kinds 16 and 58 stay where they are.
  kids[1].kind = 58;
  ASSERT_EQ(canvas.relayout(), PlatformError::Success);
  paintWalkWithInputs(walked, canvas.state(), 0, drag);
  ASSERT_EQ(walked.error, PlatformError::Success);
  for (std::uint64_t i = 0; i < r.commandCount; ++i) EXPECT_NE(static_cast<K>(r.commands[i].kind), K::Transform);
}

TEST(ChildPainting, LayersThenIndexAndOwnLayerWidgetsAfterEveryBaseWidget) {
  testing_support::UiCanvas canvas(200, 100);
  std::vector<WidgetNode> kids(4);
  const float layers[4] = {5, 1, 1, -2};
  for (std::uint64_t i = 0; i < 4; ++i) {
    kids[i].id = 20 + i;
    kids[i].kind = 12;
    kids[i].frame = {float(i) * 20, 0, 10, 10};
    kids[i].overrideColors[kFillOverride] = {0, 1, 0, 1, 1};
    kids[i].hasLayer = 1;
    kids[i].layer = std::int32_t(layers[i]);
  }
  // Layer 0 alone would place widget 22 between 23 on layer -2 and 21 on layer 1, so its last
  // place in the expected order can only come from the anchoring below.
  kids[2].layer = 0;
  WidgetNode root{};
  root.kind = 0;
  root.frame = {0, 0, 200, 100};
  root.children = kids.data();
  root.childCount = 4;
  ASSERT_EQ(canvas.setTree(&root), PlatformError::Success);
  // Widget 22 on its own layer, in the laid-out tree where it stays in place: painted after
  // every base widget, above layer 5.
  canvas.node(22)->anchored = 1;
  ASSERT_EQ(canvas.paint().error, PlatformError::Success);
  const CanvasRenderState& r = *frame::canvasRenderState(canvas.state(), 0, false);
  ASSERT_EQ(r.commandCount, 4u);
  // Base widgets go by rising layer, -2, 1 and 5, and the anchored one follows.
  const std::uint64_t order[4] = {23, 21, 20, 22};
  for (std::uint64_t i = 0; i < 4; ++i) EXPECT_EQ(r.commands[i].fillRoundedRect.elementId, order[i] * 16 + 1) << i;
}

}  // namespace
}  // namespace ui::paint

namespace ui::paint {
namespace {

// The same order with and without the walk's child index.
TEST(ChildPainting, TheIndexedOrderIsTheScanningOrder) {
  Tree t;
  t.add(1, 0, {0, 0, 100, 100});
  // Widgets 11 and 13 share layer 1, so the tie must fall back to their index order. The negative
  // layer checks that sorting is signed.
  const std::int32_t layers[] = {5, 1, -3, 1, 0};
  for (std::uint64_t i = 0; i < 5; ++i) {
    const std::uint64_t at = t.panel(10 + i, {float(i) * 10, 0, 5, 5}, 0);
    t.nodes[at].hasLayer = 1;
    t.nodes[at].layer = layers[i];
  }
  const std::uint64_t expected[] = {12, 14, 11, 13, 10};
  for (bool indexed : {false, true}) {
    auto index = std::make_unique<ChildIndex>();
    ASSERT_TRUE(buildChildIndex(*index, t.nodes.data(), t.nodes.size()));
    // Both rounds build the index, but the first installs none and so takes the scanning path.
    const ChildIndex* previous = installChildIndex(indexed ? index.get() : nullptr);
    List l;
    const PlatformError e = paintChildrenInLayerOrder(l.buffer, t.tree(), 0, 1, kDefaultPaintContext, {});
    // The previous index is restored before the assertions, because a failing ASSERT returns at
    // once and would leave the installed pointer referring to an index that is freed on exit.
    installChildIndex(previous);
    ASSERT_EQ(e, PlatformError::Success);
    ASSERT_EQ(l.buffer.count, 5u);
    for (std::uint64_t i = 0; i < 5; ++i)
      EXPECT_EQ(l.commands[i].fillRoundedRect.elementId, expected[i] * 16 + 1) << indexed << " " << i;
  }
}

}  // namespace
}  // namespace ui::paint
