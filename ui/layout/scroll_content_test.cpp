/*
 * Checks the content measurements on small hand-built node arrays whose expected sizes can be
 * worked out by hand. The arrays must be in tree order with matching depths and parent indices,
 * because the walks rely on both. Several tests change one field of the same nodes and measure
 * again, so later expectations depend on the earlier edits.
 */
#include "ui/layout/scroll_content.h"

#include <gtest/gtest.h>

#include <vector>

namespace ui::layout {
namespace {

// Any depth above 0 marks the node as having a parent, so the parent argument of a root is stored
// but not flagged.
WidgetNode node(std::uint8_t kind, std::uint64_t depth, std::uint64_t parent, WidgetRect frame) {
  WidgetNode n{};
  n.kind = kind;
  n.depth = depth;
  n.parentIndex = parent;
  n.hasParent = depth > 0 ? 1 : 0;
  n.layoutFrame = frame;
  n.frame = frame;
  return n;
}

TEST(ScrollContent, AnchoredNodesCountByHowDeepTheyAre) {
  // A scroller 100 x 100 holding a child, the child's anchored popover, and its own anchored child.
  std::vector<WidgetNode> nodes = {node(6, 0, 0, {0, 0, 100, 100}), node(0, 1, 0, {0, 0, 100, 150}),
                                   node(28, 2, 1, {0, 140, 300, 100}), node(28, 1, 0, {0, 0, 500, 500})};
  // Node 2 hangs from node 1 and reaches 140 + 100 = 240. Node 3 has the scroller as its parent,
  // so its 500 is left out of the height.
  nodes[2].anchored = 1;
  nodes[3].anchored = 1;
  const WidgetRect frame = nodes[0].layoutFrame;
  EXPECT_EQ(measureContentHeight(nodes.data(), nodes.size(), 0, frame), 240.0f);  // the grandchild counts
  EXPECT_EQ(measureContentWidth(nodes.data(), nodes.size(), 0, frame), 100.0f);   // neither widens
  // Index 9 lies past the four nodes and gives 0 rather than a read.
  EXPECT_EQ(measureContentWidth(nodes.data(), nodes.size(), 9, frame), 0.0f);
  nodes[0].value = 10;  // a scroll offset shifts what the walk sees back into place
  EXPECT_EQ(measureContentHeight(nodes.data(), nodes.size(), 0, frame), 250.0f);
}

TEST(ScrollContent, AnExpanderStillOpeningDoesNotWidenItsScroller) {
  std::vector<WidgetNode> nodes = {node(6, 0, 0, {0, 0, 100, 100}), node(14, 1, 0, {0, 0, 100, 40}),
                                   node(28, 2, 1, {0, 30, 400, 60})};
  nodes[1].expanded = 1;
  // The content ends at 30 + 60 = 90, beyond the expander's 40 plus the half unit allowed, so its
  // width of 400 stays hidden from the scroller.
  EXPECT_FALSE(isExpanderContentRevealed(nodes.data(), nodes.size(), 1));
  EXPECT_EQ(measureContentWidth(nodes.data(), nodes.size(), 0, nodes[0].layoutFrame), 100.0f);
  nodes[1].layoutFrame.height = 90;
  EXPECT_TRUE(isExpanderContentRevealed(nodes.data(), nodes.size(), 1));
  EXPECT_EQ(measureContentWidth(nodes.data(), nodes.size(), 0, nodes[0].layoutFrame), 400.0f);
  // The content still fits, but with the bit cleared and value 0 the expander is closed, which is
  // decided first.
  nodes[1].expanded = 0;
  EXPECT_FALSE(isExpanderContentRevealed(nodes.data(), nodes.size(), 1));
}

TEST(ScrollContent, VirtualFlowsPlanTheirRows) {
  const LayoutContext c = defaultLayoutContext();
  WidgetNode declared{};
  declared.kind = 4;
  declared.virtualized = 1;
  declared.contentExtent = 12345;
  declared.itemCount = 3;
  // The declared extent is taken as it stands, without regard to the 3 items.
  EXPECT_EQ(planVirtualFlow(declared, c, 100), 12345.0f);

  std::vector<WidgetNode> cells(7);
  for (WidgetNode& cell : cells) cell.frame.height = 10;
  WidgetNode grid{};
  grid.kind = 3;
  grid.virtualized = 1;
  grid.columns = 3;
  grid.children = cells.data();
  grid.childCount = cells.size();
  EXPECT_EQ(planVirtualFlow(grid, c, 100), 30.0f);  // 3 rows of 10
  // Zero columns means one column per child, so all 7 cells share a row.
  grid.columns = 0;
  EXPECT_EQ(planVirtualFlow(grid, c, 100), 10.0f);  // one row
  grid.spacing = 5;
  grid.columns = 3;
  // Three rows of 10 and two gaps of 5.
  EXPECT_EQ(planVirtualFlow(grid, c, 100), 40.0f);

  WidgetNode empty{};
  empty.kind = 4;
  empty.virtualized = 1;
  EXPECT_EQ(planVirtualFlow(empty, c, 100), 0.0f);
  // Items without any child can be planned only because rowExtent is given too.
  empty.itemCount = 4;
  empty.rowExtent = 25;
  EXPECT_EQ(planVirtualFlow(empty, c, 100), 100.0f);

  // With neither items nor children, the declared placeholder rows are planned at the row extent.
  WidgetNode waiting{};
  waiting.kind = 4;
  waiting.virtualized = 1;
  waiting.placeholderRows = 4;
  EXPECT_EQ(planVirtualFlow(waiting, c, 100), 0.0f);  // no row extent: nothing to measure
  waiting.rowExtent = 25;
  EXPECT_EQ(planVirtualFlow(waiting, c, 100), 100.0f);
  waiting.spacing = 2;
  // Four rows of 25 and three gaps of 2.
  EXPECT_EQ(planVirtualFlow(waiting, c, 100), 106.0f);
}

TEST(ScrollGeometryOf, AHorizontalOnlyScrollerReportsItsViewportHeight) {
  std::vector<WidgetNode> nodes = {node(6, 0, 0, {0, 0, 100, 80}), node(28, 1, 0, {0, 0, 300, 200})};
  nodes[0].scrollAxes = 1;
  nodes[0].value = 33;
  nodes[0].scrollX = 7;
  const ScrollGeometry g = measureScrollGeometry(nodes.data(), nodes.size(), 0, nodes[0].layoutFrame, 1.5f, 2.5f,
                                                 defaultLayoutContext());
  EXPECT_EQ(g.offsetY, 0.0f);
  EXPECT_EQ(g.motionY, 0.0f);
  EXPECT_EQ(g.offsetX, 7.0f);
  EXPECT_EQ(g.motionX, 1.5f);
  EXPECT_EQ(g.contentHeight, 80.0f);
  // The child's right edge at 300 plus the scrollX of 7.
  EXPECT_EQ(g.contentWidth, 307.0f);
  // With no axis bits the scroller turns vertical: scrollX and the horizontal motion are dropped,
  // and the height becomes 200 + 33 = 233.
  nodes[0].scrollAxes = 0;
  const ScrollGeometry v = measureScrollGeometry(nodes.data(), nodes.size(), 0, nodes[0].layoutFrame, 1.5f, 2.5f,
                                                 defaultLayoutContext());
  EXPECT_EQ(v.offsetY, 33.0f);
  EXPECT_EQ(v.offsetX, 0.0f);
  EXPECT_EQ(v.motionY, 2.5f);
  EXPECT_EQ(v.contentWidth, 100.0f);
  EXPECT_EQ(v.contentHeight, 233.0f);
}

}  // namespace
}  // namespace ui::layout
