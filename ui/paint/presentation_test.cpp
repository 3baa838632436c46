/*
 * Checks the presentation answers computed straight from the node tree: root bounds, composed
 * ancestor transforms and the drag translation, and then the painting helper that wraps a node's
 * commands in its transform. Small builders make roots and translated children, and treeOf wraps a
 * node vector without copying it. The painting test depends on the transform rules tested before
 * it, since the wrapper applies what the ancestors contribute and not the node's own transform.
 */
#include "ui/paint/presentation.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "ui/paint/control_primitives.h"

namespace ui::paint {
namespace {

// The kind sits in the low four bits of the field, so the rest is masked off before comparing.
RenderCommandKind kindOf(const RenderCommand& c) { return static_cast<RenderCommandKind>(c.kind & 15); }

WidgetNode root(WidgetRect frame) {
  WidgetNode n{};
  n.layoutFrame = frame;
  return n;
}

// The parent is an index into the node vector. The transform is a pure translation, with tx at
// index 4 and ty at index 5.
WidgetNode child(std::uint64_t parent, float tx, float ty) {
  WidgetNode n{};
  n.hasParent = 1;
  n.parentIndex = parent;
  n.hasTransform = 1;
  const float t[6] = {1, 0, 0, 1, tx, ty};
  for (int i = 0; i < 6; ++i) n.transform[i] = t[i];
  return n;
}

// The tree borrows the vector's storage, so the vector must outlive it and must not grow while it
// is in use.
PaintTree treeOf(const std::vector<WidgetNode>& nodes) { return PaintTree{nodes.data(), nodes.size(), {}, {}, {}, {}, {}, false, nullptr}; }

TEST(Presentation, RootBoundsUniteTheRootsFrames) {
  EXPECT_FALSE(presentationRootBounds(treeOf({})).has_value());
  // Empty frames do not widen the union: {3, 3, 0, 40} adds nothing, and an empty first root gives
  // way to {3, 3, 4, 4}. When both are empty the answer is all zero, even though one has height
  // 10. A negative extent is turned round first: {10, 10, -10, 10} covers x 0 to 10, and with {20,
  // 0, 5, 5} the union is 25 by 20.
  struct Case {
    std::vector<WidgetNode> nodes;
    RenderRect expected;
  } cases[] = {
      {{root({5, 5, 0, 0})}, {5, 5, 0, 0}},
      {{root({0, 0, 0, 10}), root({3, 3, 0, 0})}, {0, 0, 0, 0}},
      {{root({0, 0, 0, 10}), root({3, 3, 4, 4})}, {3, 3, 4, 4}},
      {{root({0, 0, 10, 10}), root({3, 3, 0, 40})}, {0, 0, 10, 10}},
      {{root({10, 10, -10, 10}), root({20, 0, 5, 5})}, {0, 0, 25, 20}},
      {{root({0, 0, 10, 10}), child(0, 0, 0)}, {0, 0, 10, 10}},
  };
  for (const Case& c : cases) {
    const auto b = presentationRootBounds(treeOf(c.nodes));
    ASSERT_TRUE(b.has_value());
    EXPECT_FLOAT_EQ(b->x, c.expected.x);
    EXPECT_FLOAT_EQ(b->y, c.expected.y);
    EXPECT_FLOAT_EQ(b->width, c.expected.width);
    EXPECT_FLOAT_EQ(b->height, c.expected.height);
  }
  std::vector<WidgetNode> nodes{root({0, 0, 10, 10})};
  PaintTree t = treeOf(nodes);
  // Explicit bounds replace the root's frame and are normalised as well: x 50 with width -20
  // becomes x 30 with width 20.
  t.hasExplicitBounds = true;
  t.explicitBounds = {50, 50, -20, 10};
  EXPECT_FLOAT_EQ(presentationRootBounds(t)->x, 30);
  EXPECT_FLOAT_EQ(presentationRootBounds(t)->width, 20);
}

TEST(Presentation, TransformsComposeUpToTheLayerRoot) {
  // 0 root (moved by 100, not part of the answers), 1 child moved by (10, 0), 2 own layer moved
  // by (0, 5), 3 under 2 moved by (1, 1), 4 under 3.
  std::vector<WidgetNode> nodes{child(0, 0, 0), child(0, 10, 0), child(1, 0, 5), child(2, 1, 1), child(3, 0, 0)};
  // The child builder is used for the root because it sets a transform; clearing hasParent then
  // makes it a root.
  nodes[0].hasParent = 0;
  nodes[0].transform[4] = 100;
  nodes[2].anchored = 1;
  const PaintTree t = treeOf(nodes);
  EXPECT_FLOAT_EQ(lookupPresentationTransform(t, 0)->e, 0);
  EXPECT_FLOAT_EQ(lookupPresentationTransform(t, 1)->e, 100);
  EXPECT_FLOAT_EQ(lookupPresentationTransform(t, 2)->e, 0);  // own layer: identity
  EXPECT_FLOAT_EQ(lookupPresentationTransform(t, 3)->f, 5);  // stops at the own-layer ancestor
  const auto four = lookupPresentationTransform(t, 4);
  EXPECT_FLOAT_EQ(four->e, 1);
  EXPECT_FLOAT_EQ(four->f, 6);
  EXPECT_FALSE(lookupPresentationTransform(t, 5).has_value());
  // Scaling ancestors scale the translations of those inside them.
  std::vector<WidgetNode> scaled{child(0, 0, 0), child(0, 10, 0), child(1, 5, 5), child(2, 0, 0)};
  scaled[0].hasParent = 0;
  // Node 1 scales by 2 and moves by 10, so node 2's step of (5, 5) counts double: e = 10 + 2 * 5 =
  // 20 and f = 0 + 2 * 5 = 10.
  scaled[1].transform[0] = scaled[1].transform[3] = 2;
  const auto s = lookupPresentationTransform(treeOf(scaled), 3);
  EXPECT_FLOAT_EQ(s->a, 2);
  EXPECT_FLOAT_EQ(s->e, 20);
  EXPECT_FLOAT_EQ(s->f, 10);
  // A chain of 32 ancestors is composed; 33 is not.
  for (std::uint64_t depth : {32u, 33u}) {
    std::vector<WidgetNode> deep{root({})};
    for (std::uint64_t i = 1; i <= depth; ++i) deep.push_back(child(i - 1, 1, 0));
    EXPECT_EQ(lookupPresentationTransform(treeOf(deep), depth).has_value(), depth == 32) << depth;
  }
  // The parent index 7 is outside a tree of two nodes, which gives an empty result and no read
  // past the end.
  std::vector<WidgetNode> broken{root({}), child(7, 0, 0)};
  EXPECT_FALSE(lookupPresentationTransform(treeOf(broken), 1).has_value());
}

TEST(Presentation, DragTranslationFollowsTheDragPoint) {
  std::vector<WidgetNode> nodes{root({10, 20, 30, 30})};
  const PaintTree t = treeOf(nodes);
  const RenderTransform id{1, 0, 0, 1, 0, 0};
  RenderTransform d = lookupDragTranslation(t, 0, std::nullopt, {3, 4}, id);
  EXPECT_FLOAT_EQ(d.e, 3);
  EXPECT_FLOAT_EQ(d.f, 4);
  // The point lies (5, 5) from the root's corner at (10, 20). The scale of 2 makes that (10, 10),
  // which is added to the offset (3, 4). The scale itself does not enter the answer, so a stays 1.
  d = lookupDragTranslation(t, 0, RenderPoint{15, 25}, {3, 4}, {2, 0, 0, 2, 0, 0});
  EXPECT_FLOAT_EQ(d.a, 1);
  EXPECT_FLOAT_EQ(d.e, 3 + 10);
  EXPECT_FLOAT_EQ(d.f, 4 + 10);
}

// Counts its calls, so the test can tell a refused paint from one whose body ran.
struct Body {
  int calls = 0;
  static PlatformError draw(void* self, DisplayListBuffer& list) {
    ++static_cast<Body*>(self)->calls;
    return appendFillRect(list, 5, {0, 0, 1, 1}, {0, 0, 0, 1});
  }
};

TEST(Presentation, PaintingUnderATransformWrapsTheNode) {
  auto side = std::make_unique<DisplayListSideData>();
  RenderCommand commands[8]{};
  DisplayListBuffer list{commands, 0, 8, side.get()};
  std::vector<WidgetNode> nodes{child(0, 0, 0), child(0, 4, 0), child(1, 0, 0)};
  nodes[0].hasParent = 0;
  Body body;
  // The root has no ancestors, so its transform is the identity and the body's single command is
  // appended unwrapped.
  ASSERT_EQ(paintWithPresentationTransform(list, treeOf(nodes), 0, &Body::draw, &body), PlatformError::Success);
  ASSERT_EQ(list.count, 1u);
  // Node 2 inherits node 1's move by 4. Three commands are added: the transform, the body's
  // rectangle and the inverse transform, which moves back by -4 for whatever is painted next.
  ASSERT_EQ(paintWithPresentationTransform(list, treeOf(nodes), 2, &Body::draw, &body), PlatformError::Success);
  ASSERT_EQ(list.count, 4u);
  EXPECT_EQ(kindOf(commands[1]), RenderCommandKind::Transform);
  EXPECT_FLOAT_EQ(commands[1].transform.e, 4);
  EXPECT_EQ(kindOf(commands[2]), RenderCommandKind::FillRect);
  EXPECT_FLOAT_EQ(commands[3].transform.e, -4);
  // A determinant of 1e-6 (as near as f32 comes) counts as singular.
  nodes[1].transform[0] = 1e-6f;
  EXPECT_EQ(paintWithPresentationTransform(list, treeOf(nodes), 2, &Body::draw, &body), PlatformError::InvalidTransform);
  // Both refusals come before anything is appended or the body is called, so the list still has 4
  // commands and the call count stays at 2.
  EXPECT_EQ(list.count, 4u);
  EXPECT_EQ(paintWithPresentationTransform(list, treeOf(nodes), 9, &Body::draw, &body), PlatformError::InvalidTransform);
  EXPECT_EQ(body.calls, 2);
  // Room for the opening transform only.
  DisplayListBuffer tight{commands, 0, 1, side.get()};
  // Makes the transform invertible again, so that the failure below comes from the lack of room.
  nodes[1].transform[0] = nodes[1].transform[3] = 1;
  EXPECT_EQ(paintWithPresentationTransform(tight, treeOf(nodes), 2, &Body::draw, &body), PlatformError::DisplayListFull);
  // The opening transform stays in the list after the failure; it is not taken back.
  EXPECT_EQ(tight.count, 1u);
}

}  // namespace
}  // namespace ui::paint
