// The containers the paint walk draws itself and with the kit's surfaces, rendered on the null
// platform and compared with their goldens at scales 1 and 2.
#include <cmath>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/ui_canvas.h"
#include "ui/frame/canvas_frame.h"
#include "ui/paint/appearance_hooks.h"
#include "ui/paint/display_list_diff.h"
#include "tests/support/ui_paint/builtin_surface_program.h"
#include "tests/support/ui_paint/painted_gallery.h"
#include "ui/paint/paint_walk.h"

namespace ui::paint {
namespace {

// The node is value-initialized, so a field the scene does not set holds its default instead of an
// indeterminate value.
WidgetNode widget(std::uint64_t id, std::uint8_t kind, WidgetRect frame) {
  WidgetNode n{};
  n.id = id;
  n.kind = kind;
  n.frame = frame;
  return n;
}

WidgetNode filled(std::uint64_t id, std::uint8_t kind, WidgetRect frame, OptionalColor fill) {
  WidgetNode n = widget(id, kind, frame);
  n.overrideColors[kFillOverride] = fill;
  return n;
}

// The parent borrows the vector's storage and takes no copy. Adopt only once the vector has its
// final size, since a later push_back could move the elements and leave the parent pointing at
// freed memory.
void adopt(WidgetNode& parent, std::vector<WidgetNode>& children) {
  parent.children = children.data();
  parent.childCount = children.size();
}

// A rotation by degrees about (cx, cy).
void rotate(WidgetNode& n, float degrees, float cx, float cy) {
  // The last two terms keep the centre fixed: putting (cx, cy) through the matrix gives c*cx -
  // s*cy + cx - c*cx + s*cy, which is cx, and y cancels in the same way.
  const float r = degrees * 3.14159265f / 180, c = std::cos(r), s = std::sin(r);
  const float t[6] = {c, s, -s, c, cx - c * cx + s * cy, cy - s * cx - c * cy};
  n.hasTransform = 1;
  for (int i = 0; i < 6; ++i) n.transform[i] = t[i];
}

// Owns each node of the tree. The nodes point into these vectors, so a copied Scene would still
// refer to the storage of the one it was copied from.
struct Scene {
  std::vector<WidgetNode> scrolled, rows, gridRows, popover, group, top;
  WidgetNode root{};
  Scene() {
    scrolled = {filled(71, 12, {0, 0, 280, 800}, {0.85f, 0.9f, 1, 1, 1})};
    gridRows = {widget(41, 43, {0, 0, 260, 30}), widget(42, 43, {0, 0, 260, 30}), widget(43, 43, {0, 0, 260, 30})};
    rows = {widget(30, 43, {320, 200, 80, 40}), widget(31, 43, {410, 200, 80, 40}), widget(32, 43, {500, 200, 80, 40})};
    // Set before the rows are copied into top below; a change to this vector after that would not
    // reach the tree.
    for (WidgetNode& r : rows) r.actions = 1u << 1;  // press
    WidgetNode pop = filled(51, 22, {0, 0, 140, 60}, {1, 0.95f, 0.8f, 1, 1});
    pop.anchored = 1;
    popover = {pop};
    WidgetNode child = filled(61, 12, {40, 10, 40, 40}, {0.1f, 0.5f, 0.9f, 1, 1});
    // The pivot is the child's centre in root units: its parent starts at (10, 310), so x is 10 +
    // 40 + 20 = 70 and y is 310 + 10 + 20 = 350.
    rotate(child, 20, 70, 350);
    group = {child};

    top.push_back(widget(70, 6, {0, 0, 300, 200}));
    top.back().value = 100;
    top.push_back(filled(10, 0, {320, 10, 80, 40}, {0.2f, 0.4f, 0.8f, 0.5f, 1}));
    top.push_back(filled(11, 1, {410, 10, 80, 40}, {0.8f, 0.2f, 0.2f, 0.5f, 1}));
    top.push_back(filled(12, 2, {500, 10, 80, 40}, {0.2f, 0.7f, 0.3f, 0.5f, 1}));
    top.push_back(widget(20, 12, {320, 60, 120, 50}));
    top.push_back(widget(21, 16, {450, 60, 130, 50}));
    top.push_back(widget(22, 22, {320, 120, 120, 50}));
    top.push_back(widget(23, 24, {450, 120, 130, 60}));
    for (WidgetNode& r : rows) top.push_back(r);
    top.push_back(widget(40, 4, {320, 260, 260, 90}));
    top.push_back(filled(50, 0, {10, 210, 120, 30}, {0.6f, 0.6f, 0.65f, 1, 1}));
    top.push_back(filled(52, 12, {20, 250, 200, 40}, {0.3f, 0.75f, 0.5f, 1, 1}));
    top.push_back(filled(60, 0, {10, 310, 150, 90}, {0.9f, 0.5f, 0.1f, 1, 1}));
    top.back().hasOpacity = 1;
    top.back().opacity = 0.5f;
    // Children are attached to the copies held by top, as those are the nodes the root reaches.
    for (WidgetNode& n : top) {
      if (n.id == 70) adopt(n, scrolled);
      if (n.id == 40) adopt(n, gridRows);
      if (n.id == 50) adopt(n, popover);
      if (n.id == 60) adopt(n, group);
    }
    root = filled(1, 0, {0, 0, 600, 420}, {1, 1, 1, 1, 1});
    // Comes after the last push_back to top, because the root keeps the address of its first
    // element.
    adopt(root, top);
  }
};

// The scene painted once, with the control query hook given (null: none).
struct PaintedContainers {
  testing_support::UiCanvas canvas{600, 420};
  // Kept as a member because the canvas is given the address of its root and the tests render
  // after the constructor has returned.
  Scene scene;
  explicit PaintedContainers(ExtensionHook owner) {
    // The settings must be in place before paintOnce, the only paint this canvas gets.
    canvas.view().paintSettings.controlQueryHook = owner != nullptr ? paintHookSlot(owner) : nullptr;
    EXPECT_EQ(canvas.setTree(&scene.root), PlatformError::Success);
    InteractionInputs inputs = painted::focusedWindow();
    // Row 30 stays at rest, so the three rows show the rest, hovered and pressed looks side by
    // side.
    inputs.hoveredWidgetId = 31;
    inputs.pressedWidgetId = 32;
    painted::paintOnce(canvas, inputs);
  }
  const CanvasRenderState& committed() { return painted::committed(canvas); }
};

TEST(PaintContainersGolden, TheContainersMatchTheirGoldensAtScalesOneAndTwo) {
  PaintedContainers painted(nullptr);
  for (float scale : {1.0f, 2.0f}) {
    // Both renders use the one committed list, so a difference means that rendering itself is not
    // repeatable.
    const std::string first = painted.canvas.renderPng(scale), second = painted.canvas.renderPng(scale);
    EXPECT_EQ(first, second) << scale;
    testing_support::expectPngMatchesGolden(scale == 1 ? "paint-containers" : "paint-containers@2x", first);
  }
}

TEST(PaintContainersGolden, ABuiltInRuleSurfaceOwnerCommitsTheSameListAndPictures) {
  PaintedContainers plain(nullptr), owned(testing_programs::builtinControlQueryHook);
  const CanvasRenderState &a = plain.committed(), &b = owned.committed();
  // Keeps the comparison from passing on two lists that are equal because hardly anything was
  // painted.
  ASSERT_GT(a.commandCount, 20u);
  ASSERT_NO_FATAL_FAILURE(painted::expectSameList(a, b));
  // Only the owned canvas is rendered here; the test above holds the plain one to the same
  // goldens.
  for (float scale : {1.0f, 2.0f})
    testing_support::expectPngMatchesGolden(scale == 1 ? "paint-containers" : "paint-containers@2x",
                                            owned.canvas.renderPng(scale));
}

}  // namespace
}  // namespace ui::paint
