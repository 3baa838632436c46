/*
 * Runs the row separators and the indicator centre on small hand-built inputs and reads back the
 * commands or the point. Each row test builds a node array with the grid at index 0, draws into a
 * fresh list of sixteen commands and checks count, kinds, identities and coordinates.
 */
#include "ui/paint/leaf_programs.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "ui/paint/indicator_plans.h"

namespace ui::paint {
namespace {

// The member order matters: buffer takes the address of commands and of side's object, so both
// must be initialised before it.
struct List {
  std::unique_ptr<DisplayListSideData> side = std::make_unique<DisplayListSideData>();
  RenderCommand commands[16]{};
  DisplayListBuffer buffer{commands, 0, 16, side.get()};
};

RenderCommandKind kindOf(const RenderCommand& c) { return static_cast<RenderCommandKind>(c.kind & 15); }

// A child points at parent index 0, so the node it belongs to has to come first in the array.
WidgetNode node(std::uint64_t id, std::uint8_t kind, WidgetRect frame, bool child = true) {
  WidgetNode n{};
  n.id = id;
  n.kind = kind;
  n.layoutFrame = frame;
  n.hasParent = child ? 1 : 0;
  n.parentIndex = 0;
  n.depth = child ? 1 : 0;
  return n;
}

// Puts the grid node at index 0, which is both the parent index that node() writes and the
// gridIndex the tests pass.
std::vector<WidgetNode> grid(std::initializer_list<WidgetNode> children) {
  std::vector<WidgetNode> v{node(1, 4, {0, 0, 100, 90}, false)};
  v.insert(v.end(), children);
  return v;
}

PaintItem gridItem() {
  PaintItem p{};
  p.drawingId = 1;
  p.kind = 4;
  p.frame = {0, 0, 100, 90};
  return p;
}

TEST(LeafRows, EveryVisibleRowButTheLastGetsALine) {
  const auto nodes = grid({node(2, 43, {0, 0, 100, 30}), node(3, 43, {0, 30, 100, 30}), node(4, 43, {0, 60, 100, 30})});
  List l;
  ASSERT_EQ(drawLeafRows(l.buffer, nodes.data(), nodes.size(), 0, kDefaultPaintContext, gridItem(), false),
            PlatformError::Success);
  ASSERT_EQ(l.buffer.count, 2u);
  for (int i = 0; i < 2; ++i) {
    const DrawLineCommand& line = l.commands[i].line;
    EXPECT_EQ(kindOf(l.commands[i]), RenderCommandKind::DrawLine);
    // Rows 2 and 3 give identities 34 and 50; row 4 is the last and gets no line.
    EXPECT_EQ(line.elementId, (2u + static_cast<unsigned>(i)) * 16 + 2);
    // The bottom edges of the first two rows lie at 30 and 60.
    EXPECT_FLOAT_EQ(line.start.y, 30.0f * static_cast<float>(i + 1));
    EXPECT_FLOAT_EQ(line.end.y, line.start.y);
    EXPECT_FLOAT_EQ(line.start.x, 0);
    EXPECT_FLOAT_EQ(line.end.x, 100);
    EXPECT_FLOAT_EQ(line.strokeWidth, 1);
    EXPECT_FLOAT_EQ(line.paint.color.r, 0.898f);
  }
  // A single row is its own last row, so nothing is drawn.
  const auto one = grid({node(2, 43, {0, 0, 100, 30})});
  List single;
  ASSERT_EQ(drawLeafRows(single.buffer, one.data(), one.size(), 0, kDefaultPaintContext, gridItem(), false),
            PlatformError::Success);
  EXPECT_EQ(single.buffer.count, 0u);
}

TEST(LeafRows, HiddenFlatAndForeignChildrenDoNotCount) {
  WidgetNode hidden = node(4, 43, {0, 60, 100, 30});
  hidden.hidden = 1;
  WidgetNode other = node(9, 10, {0, 90, 100, 30});
  WidgetNode flat = node(5, 43, {0, 20, 100, 0});
  WidgetNode elsewhere = node(6, 43, {0, 0, 100, 30});
  elsewhere.parentIndex = 3;
  // The last row that counts is id 3, since id 4 is hidden, id 9 has another kind and id 6 another
  // parent. Of the nodes before it, id 5 has no height, which leaves one line, under id 2.
  const auto nodes = grid({node(2, 43, {0, 0, 100, 20.4f}), flat, elsewhere, node(3, 43, {0, 30, 100, 30}), hidden, other});
  PaintContext snapping = kDefaultPaintContext;
  snapping.snapGeometry = 1;
  List l;
  ASSERT_EQ(drawLeafRows(l.buffer, nodes.data(), nodes.size(), 0, snapping, gridItem(), true), PlatformError::Success);
  ASSERT_EQ(l.buffer.count, 3u);
  EXPECT_EQ(kindOf(l.commands[0]), RenderCommandKind::PushClip);
  EXPECT_EQ(l.commands[0].clip.elementId, 1u * 16 + 9);
  EXPECT_FLOAT_EQ(l.commands[0].clip.rect.height, 90);
  EXPECT_EQ(l.commands[1].line.elementId, 2u * 16 + 2);
  // The row ends at 20.4, which snapping rounds to 20.
  EXPECT_FLOAT_EQ(l.commands[1].line.start.y, 20);
  EXPECT_EQ(kindOf(l.commands[2]), RenderCommandKind::PopClip);
  List empty;
  const auto none = grid({});
  ASSERT_EQ(drawLeafRows(empty.buffer, none.data(), none.size(), 0, kDefaultPaintContext, gridItem(), true),
            PlatformError::Success);
  // The clip pair is appended even when the grid has no rows.
  EXPECT_EQ(empty.buffer.count, 2u);
}

TEST(IndicatorCenter, TheMiddleOfTheFrameSnappedWhenAsked) {
  PaintItem p{};
  p.frame = {10, 10, 20, 10};
  RenderPoint c = indicatorCenter(p, kDefaultPaintContext);
  EXPECT_FLOAT_EQ(c.x, 20);
  EXPECT_FLOAT_EQ(c.y, 15);
  // A width of -20 from x 30 covers 10 to 30, the same span as before, so the middle must not
  // change.
  p.frame = {30, 10, -20, 10};
  c = indicatorCenter(p, kDefaultPaintContext);
  EXPECT_FLOAT_EQ(c.x, 20);
  EXPECT_FLOAT_EQ(c.y, 15);
  PaintContext s = kDefaultPaintContext;
  s.snapGeometry = 1;
  s.scale = 2;
  // The unsnapped middle is 12.8 by 2.5. At scale 2 the grid of device pixels has a step of one
  // half, so x becomes 13 and y stays.
  p.frame = {10.3f, 0, 5, 5};
  c = indicatorCenter(p, s);
  EXPECT_FLOAT_EQ(c.x, 13);
  EXPECT_FLOAT_EQ(c.y, 2.5f);
}

}  // namespace
}  // namespace ui::paint
