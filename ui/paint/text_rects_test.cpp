/*
 * Checks the text rectangles on small hand-built trees and items. The visible-part tests list
 * their nodes root first, link them by index and compare the result with overlaps that can be
 * worked out by hand, changing motions, layers, transforms, chain length or the drag state between
 * calls. The content test uses a measurer with a fixed width per byte, so gutter widths follow
 * from the digit count.
 */
#include "ui/paint/text_rects.h"

#include <gtest/gtest.h>

#include <vector>

namespace ui::paint {
namespace {

// parent is an index into the node list, not an id, and a negative one makes a root. In the trees
// below ids run one ahead of indices.
WidgetNode node(std::uint64_t id, std::uint8_t kind, WidgetRect frame, std::int64_t parent) {
  WidgetNode n{};
  n.id = id;
  n.kind = kind;
  n.layoutFrame = frame;
  if (parent >= 0) {
    n.hasParent = 1;
    n.parentIndex = static_cast<std::uint64_t>(parent);
  }
  return n;
}

// The tree points into the vector, so the vector must outlive it and must not grow meanwhile;
// changes to existing nodes are seen through it.
PaintTree treeOf(const std::vector<WidgetNode>& nodes) {
  PaintTree t{};
  t.nodes = nodes.data();
  t.count = nodes.size();
  return t;
}

RenderRect frameOf(const WidgetNode& n) {
  return {n.layoutFrame.x, n.layoutFrame.y, n.layoutFrame.width, n.layoutFrame.height};
}

// The assertion leaves this helper before the empty value is read, but the calling test goes on,
// so the label tells which case failed.
void expectRect(const std::optional<RenderRect>& r, float x, float y, float w, float h, const char* what) {
  ASSERT_TRUE(r.has_value()) << what;
  EXPECT_FLOAT_EQ(r->x, x) << what;
  EXPECT_FLOAT_EQ(r->y, y) << what;
  EXPECT_FLOAT_EQ(r->width, w) << what;
  EXPECT_FLOAT_EQ(r->height, h) << what;
}

TEST(VisibleTextRect, ScrolledTextKeepsTheRowsInsideItsContainer) {
  std::vector<WidgetNode> nodes{node(1, 0, {0, 0, 400, 400}, -1), node(2, 6, {0, 100, 200, 100}, 0),
                                node(3, 26, {0, 100, 200, 300}, 1)};
  const PaintTree tree = treeOf(nodes);
  InteractionTargets targets{};
  // Container rows 100 to 200 meet text rows 100 to 400, leaving the first 100 rows.
  expectRect(computeVisibleTextRect(tree, 2, frameOf(nodes[2]), targets), 0, 100, 200, 100, "at rest");
  // Scrolled up by 50: the container shows rows 150 to 250 of the text's own frame.
  const PaintMotionEntry motion{3, 0, -50, 0};
  // The targets keep a pointer to the entry, so it has to live as long as the calls that use it.
  targets.motions = &motion;
  targets.motionCount = 1;
  expectRect(computeVisibleTextRect(tree, 2, frameOf(nodes[2]), targets), 0, 150, 200, 100, "scrolled");
  // A hidden motion entry ends the walk at the widget: only the root bounds clip.
  const PaintMotionEntry hidden{3, 0, -50, 1};
  targets.motions = &hidden;
  // The offset still counts for a hidden entry: root rows 0 to 400 become 50 to 450 of the text,
  // which covers its whole frame.
  expectRect(computeVisibleTextRect(tree, 2, frameOf(nodes[2]), targets), 0, 100, 200, 300, "hidden in place");
  // Scrolled all the way out of the container: nothing shows.
  const PaintMotionEntry far{3, 0, -400, 0};
  targets.motions = &far;
  // The container's rows become 500 to 600 of the text's coordinates, past its end at 400.
  EXPECT_FALSE(computeVisibleTextRect(tree, 2, frameOf(nodes[2]), targets).has_value());
  EXPECT_FALSE(computeVisibleTextRect(tree, 3, frameOf(nodes[2]), InteractionTargets{}).has_value()) << "index";
}

TEST(VisibleTextRect, UnclippedTextMeetsTheRootBounds) {
  std::vector<WidgetNode> nodes{node(1, 0, {0, 0, 300, 200}, -1), node(2, 26, {250, 150, 100, 100}, 0)};
  // The text spans 250 to 350 across and 150 to 250 down, and a root of 300 by 200 leaves 50 of
  // each.
  expectRect(computeVisibleTextRect(treeOf(nodes), 1, frameOf(nodes[1]), {}), 250, 150, 50, 50, "root bounds");
}

TEST(VisibleTextRect, AnOwnLayerClippingAncestorEndsTheWalk) {
  std::vector<WidgetNode> nodes{node(1, 0, {0, 0, 400, 400}, -1), node(2, 6, {0, 0, 100, 100}, 0),
                                node(3, 0, {0, 0, 300, 300}, 1), node(4, 26, {0, 0, 400, 400}, 2)};
  nodes[2].clipsContent = 1;
  nodes[2].anchored = 1;
  // The walk takes in the anchored node's own 300-unit clip and then stops there.
  expectRect(computeVisibleTextRect(treeOf(nodes), 3, frameOf(nodes[3]), {}), 0, 0, 300, 300,
             "the scroll container above the own-layer widget is ignored");
  // Without its own layer the walk reaches the scroll container, whose 100 units are the tighter
  // clip.
  nodes[2].anchored = 0;
  expectRect(computeVisibleTextRect(treeOf(nodes), 3, frameOf(nodes[3]), {}), 0, 0, 100, 100, "both clip");
}

TEST(VisibleTextRect, TransformedAncestorsMapTheClipBack) {
  std::vector<WidgetNode> nodes{node(1, 0, {0, 0, 400, 400}, -1), node(2, 6, {0, 0, 100, 100}, 0),
                                node(3, 0, {0, 0, 400, 400}, 1), node(4, 26, {0, 0, 400, 400}, 2)};
  // A scaled-up middle node: the 100-unit clip covers 50 units of the text.
  nodes[2].hasTransform = 1;
  const float scale[6] = {2, 0, 0, 2, 0, 0};
  std::copy(scale, scale + 6, nodes[2].transform);
  expectRect(computeVisibleTextRect(treeOf(nodes), 3, frameOf(nodes[3]), {}), 0, 0, 50, 50, "scaled");
  // A determinant of exactly 1e-6 counts as singular.
  const float flat[6] = {1e-6f, 0, 0, 1, 0, 0};
  std::copy(flat, flat + 6, nodes[2].transform);
  // Without an inverse the clip cannot be brought back to the frame, so there is no answer at all.
  EXPECT_FALSE(computeVisibleTextRect(treeOf(nodes), 3, frameOf(nodes[3]), {}).has_value());
}

TEST(VisibleTextRect, ChainsBeyondThirtyTwoNodesGiveNothing) {
  const auto chain = [](std::size_t length) {
    std::vector<WidgetNode> nodes;
    // The first node gets parent -1 and so becomes the root; the last one is the text.
    for (std::size_t i = 0; i < length; ++i)
      nodes.push_back(node(i + 1, i + 1 == length ? 26 : 0, {0, 0, 50, 50}, static_cast<std::int64_t>(i) - 1));
    return nodes;
  };
  const std::vector<WidgetNode> fits = chain(32), over = chain(33);
  // Index 31 is the 32nd node, the longest chain that fits.
  EXPECT_TRUE(accumulateAncestorTransform(fits.data(), fits.size(), 31, {}, {1, 0, 0, 1, 0, 0}).has_value());
  EXPECT_FALSE(accumulateAncestorTransform(over.data(), over.size(), 32, {}, {1, 0, 0, 1, 0, 0}).has_value());
  EXPECT_TRUE(computeVisibleTextRect(treeOf(fits), 31, frameOf(fits[31]), {}).has_value());
  // Nothing in these chains clips, so the limit is met when the text's own transform is built at
  // the end.
  EXPECT_FALSE(computeVisibleTextRect(treeOf(over), 32, frameOf(over[32]), {}).has_value());
}

TEST(VisibleTextRect, ReplicaPassNeedsTheDraggedWidget) {
  std::vector<WidgetNode> nodes{node(1, 0, {0, 0, 400, 400}, -1), node(2, 26, {0, 0, 100, 100}, 0)};
  InteractionTargets targets{};
  targets.replica = 1;
  EXPECT_FALSE(computeVisibleTextRect(treeOf(nodes), 1, frameOf(nodes[1]), targets).has_value()) << "no drag";
  // The fields are the value and the present mark; no node has id 9.
  targets.dragged = {9, 1};
  EXPECT_FALSE(computeVisibleTextRect(treeOf(nodes), 1, frameOf(nodes[1]), targets).has_value()) << "no such id";
  targets.dragged = {2, 1};
  // The text is itself the dragged widget, so the walk ends at once and only the root bounds clip.
  // There is no drag point and the offsets are zero, which leaves it in place.
  expectRect(computeVisibleTextRect(treeOf(nodes), 1, frameOf(nodes[1]), targets), 0, 0, 100, 100, "dragged");
}

// The face and the size are ignored, so a width is ten times the byte count.
float tenPerByte(void*, std::uint64_t, const char*, std::uint64_t length, float) {
  return 10.0f * static_cast<float>(length);
}

TEST(TextContentRect, PaddingGutterAndGridCellPlacement) {
  PaintContext context = kDefaultPaintContext;
  TextMeasurer measurer{nullptr, tenPerByte, nullptr, nullptr};
  context.textMeasurer = &measurer;
  WidgetNode w{};
  w.kind = 39;
  // The order is top, right, bottom, left: x is 100 + 10, y is 50 + 4, the width 200 - 10 - 6 and
  // the height 80 - 4 - 8.
  w.padding = {4, 6, 8, 10};
  PaintItem item = makePaintItem(w, {100, 50, 200, 80}, false, false, false, 0);
  RenderRect r = computeTextContentRect(item, context);
  EXPECT_FLOAT_EQ(r.x, 110);
  EXPECT_FLOAT_EQ(r.y, 54);
  EXPECT_FLOAT_EQ(r.width, 184);
  EXPECT_FLOAT_EQ(r.height, 68);

  // Three digits of 10 plus 12 reserved on the left.
  w.numberColumn = 3;
  r = computeTextContentRect(item, context);
  // The gutter of 42 moves the left edge from 110 to 152 and takes the same amount off the width
  // of 184.
  EXPECT_FLOAT_EQ(r.x, 152);
  EXPECT_FLOAT_EQ(r.width, 142);
  w.numberColumn = 20;  // a 212-wide gutter: only the inner width is reserved
  r = computeTextContentRect(item, context);
  EXPECT_FLOAT_EQ(r.width, 0);
  EXPECT_FLOAT_EQ(r.x, 110 + 184);
  w.numberColumn = 0;

  // Padding wider than the frame: width 0, the origin stops at the right edge.
  w.padding = {0, 300, 0, 250};
  r = computeTextContentRect(item, context);
  EXPECT_FLOAT_EQ(r.width, 0);
  // The left padding of 250 counts as 200, the frame's width, so x is 100 + 200.
  EXPECT_FLOAT_EQ(r.x, 300);
  w.padding = {};

  // A grid cell's styled paragraph sits in the middle of the free height, never above the top.
  const TextRun run{"cell", 4, 0, 0, 1, 0, 0, 0, {}};
  w.kind = 44;
  w.spans = &run;
  w.spanCount = 1;
  // The item holds a kind of its own, so it is made again after the widget's kind changes.
  item = makePaintItem(w, {0, 0, 200, 80}, false, false, false, 0);
  r = computeTextContentRect(item, context);
  // One line at font size 14 is 17.5 high, which leaves 62.5 free and puts the top at 31.25.
  EXPECT_FLOAT_EQ(r.y, (80 - 14 * 1.25f) / 2);
  EXPECT_FLOAT_EQ(r.height, 80);
  item.frame = {0, 0, 200, 10};
  r = computeTextContentRect(item, context);
  EXPECT_FLOAT_EQ(r.y, 0) << "a taller paragraph is not moved up";
  w.kind = 39;
  item = makePaintItem(w, {0, 0, 200, 80}, false, false, false, 0);
  // The spans are still set, so it is the kind alone that keeps the rectangle in place.
  EXPECT_FLOAT_EQ(placeGridCellParagraph(item, {0, 0, 200, 80}, context).y, 0) << "only grid cells move";
}

}  // namespace
}  // namespace ui::paint
