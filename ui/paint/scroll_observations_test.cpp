/*
 * Checks the built-in scroll rules on small hand-made node arrays, with frames set directly
 * instead of running layout. Node 0 is the scrolling widget, and the nodes after it are its
 * subtree in tree order. Tests change one or two fields between calls, so later expectations
 * depend on the values left by earlier steps. No semantic program is used; the requests carry null
 * for it, which leads to the same rules as the direct calls.
 */
#include "ui/paint/scroll_observations.h"

#include <gtest/gtest.h>

#include <vector>

namespace ui::paint {
namespace {

// A negative parent makes a root. Depth and parent are given separately and must agree, because
// subtrees are found by depth and own-layer children by parent index.
WidgetNode node(std::uint8_t kind, std::uint64_t depth, WidgetRect frame, std::int64_t parent) {
  WidgetNode n{};
  n.kind = kind;
  n.depth = depth;
  n.layoutFrame = frame;
  if (parent >= 0) {
    n.hasParent = 1;
    n.parentIndex = static_cast<std::uint64_t>(parent);
  }
  return n;
}

TEST(ScrollObservations, AScrolledBoxObservesItsOffsetViewportContentAndFraction) {
  const LayoutContext context = defaultLayoutContext();
  std::vector<WidgetNode> nodes{node(6, 0, {0, 0, 200, 100}, -1), node(1, 1, {0, 0, 200, 115}, 0)};
  nodes[0].value = 25;
  ScrollSemantics s = collectScrollSemantics(nodes.data(), nodes.size(), 0, context);
  EXPECT_EQ(s.observation.present, 1);
  EXPECT_FLOAT_EQ(s.observation.offset, 25);
  EXPECT_FLOAT_EQ(s.observation.viewport, 100);
  // The child's bottom at 115 plus the offset of 25. The range is then 40, and 25 / 40 gives the
  // fraction below.
  EXPECT_FLOAT_EQ(s.observation.content, 140);
  EXPECT_EQ(s.hasFraction, 1);
  EXPECT_FLOAT_EQ(s.fraction, 0.625f);
  EXPECT_EQ(s.scrollable, 1);

  // Offsets are limited to the range (laid-out children sit shifted up by the offset).
  nodes[0].value = 90;
  // The child moves up with the larger offset, so the content stays 90 - 65 + 115 = 140 and the
  // offset is limited to 40.
  nodes[1].layoutFrame.y = -65;
  EXPECT_FLOAT_EQ(collectScrollSemantics(nodes.data(), nodes.size(), 0, context).observation.offset, 40);
  nodes[0].value = -5;
  EXPECT_FLOAT_EQ(collectScrollSemantics(nodes.data(), nodes.size(), 0, context).observation.offset, 0);

  // An overlay inside never enlarges the content.
  nodes[0].value = 0;
  nodes[1].layoutFrame.y = 0;
  // Had the overlay counted, the content would be 900 instead of the child's 115.
  nodes.push_back(node(19, 1, {0, 0, 200, 900}, 0));
  EXPECT_FLOAT_EQ(collectScrollSemantics(nodes.data(), nodes.size(), 0, context).observation.content, 115);

  // Content that fits is observed but does not scroll.
  nodes[1].layoutFrame.height = 100;
  // Content and viewport are both 100 here, so the range is 0 and no fraction is set.
  s = collectScrollSemantics(nodes.data(), nodes.size(), 0, context);
  EXPECT_EQ(s.observation.present, 1);
  EXPECT_EQ(s.scrollable, 0);
  EXPECT_EQ(s.hasFraction, 0);
}

TEST(ScrollObservations, HorizontalOnlyBoxesAndEmptyContentBoxes) {
  const LayoutContext context = defaultLayoutContext();
  std::vector<WidgetNode> nodes{node(6, 0, {0, 0, 100, 50}, -1), node(1, 1, {0, 0, 300, 50}, 0)};
  nodes[0].scrollAxes = 1;
  nodes[0].scrollX = 50;
  const WidgetRect box = widgetContentBox(nodes[0]);
  // Scroll axes 1 means horizontal only, so the vertical axis is absent and the semantics below
  // describe the horizontal one.
  EXPECT_EQ(collectVerticalScrollObservation(nodes.data(), nodes.size(), 0, box, context).present, 0);
  const ScrollSemantics s = collectScrollSemantics(nodes.data(), nodes.size(), 0, context);
  EXPECT_FLOAT_EQ(s.observation.viewport, 100);
  // The child's width of 300 plus scrollX 50. The range is 350 - 100 = 250, and 50 / 250 = 0.2.
  EXPECT_FLOAT_EQ(s.observation.content, 350);
  EXPECT_FLOAT_EQ(s.fraction, 0.2f);

  nodes[0].padding = {30, 0, 30, 0};  // top and bottom eat the whole height
  EXPECT_EQ(collectScrollSemantics(nodes.data(), nodes.size(), 0, context).observation.present, 0);
  nodes[0].kind = 1;  // a plain container never scrolls
  // Clearing the padding makes the box non-empty again, so the kind alone explains the absent
  // answer.
  nodes[0].padding = {};
  EXPECT_EQ(collectScrollSemantics(nodes.data(), nodes.size(), 0, context).observation.present, 0);
  // Index 7 is past the two nodes and is refused before a node is read.
  EXPECT_EQ(collectScrollSemantics(nodes.data(), nodes.size(), 7, context).observation.present, 0);
}

TEST(ScrollObservations, ADisclosureCountsItsFrameAndItsContentOnlyWhileOpen) {
  const LayoutContext context = defaultLayoutContext();
  // A vertical scroller holding a collapsed disclosure whose hidden row lies below its frame.
  std::vector<WidgetNode> nodes{node(6, 0, {0, 0, 200, 100}, -1), node(14, 1, {0, 0, 200, 120}, 0),
                                node(1, 2, {0, 120, 200, 400}, 1), node(1, 1, {0, 120, 200, 10}, 0)};
  const WidgetRect box = widgetContentBox(nodes[0]);
  // The disclosure ends at 120 and the row after it at 120 + 10 = 130. The hidden row would have
  // reached 520.
  EXPECT_FLOAT_EQ(collectVerticalScrollObservation(nodes.data(), nodes.size(), 0, box, context).content, 130)
      << "the disclosure's frame and the row after it, not its hidden content";
  // Sideways: a collapsed disclosure adds its own frame only, an open one its content too.
  std::vector<WidgetNode> wide{node(6, 0, {0, 0, 100, 100}, -1), node(14, 1, {0, 0, 150, 100}, 0),
                               node(1, 2, {0, 10, 400, 50}, 1)};
  wide[0].scrollAxes = 1;
  const WidgetRect wideBox = widgetContentBox(wide[0]);
  EXPECT_FLOAT_EQ(collectHorizontalScrollObservation(wide.data(), wide.size(), 0, wideBox).content, 150);
  wide[1].expanded = 1;
  // Open, the disclosure's child counts too, and its 400 is wider than the disclosure's own 150.
  EXPECT_FLOAT_EQ(collectHorizontalScrollObservation(wide.data(), wide.size(), 0, wideBox).content, 400);
  const ScrollObservationRequest request{wide.data(), wide.size(), nullptr, nullptr, nullptr, &context};
  EXPECT_FLOAT_EQ(horizontalContentExtent(request, 0, wideBox), 400);
  // An own-layer child and its subtree never enlarge the vertical content.
  nodes[3].anchored = 1;
  // The anchored row would reach 120 + 900 = 1020; leaving it out brings the content back to the
  // disclosure's 120.
  nodes[3].layoutFrame.height = 900;
  EXPECT_FLOAT_EQ(collectVerticalScrollObservation(nodes.data(), nodes.size(), 0, box, context).content, 120);
}

TEST(ScrollObservations, TheRequestWithoutAProgramTakesTheBuiltInRules) {
  const LayoutContext context = defaultLayoutContext();
  std::vector<WidgetNode> nodes{node(6, 0, {0, 0, 200, 100}, -1), node(1, 1, {0, 0, 260, 115}, 0)};
  nodes[0].value = 25;
  nodes[0].scrollAxes = 2;
  // The content box becomes 190 x 90 at (5, 5). Vertical content is measured from its top: 25 +
  // 115 - 5 = 135.
  nodes[0].padding = {5, 5, 5, 5};
  const ScrollObservationRequest request{nodes.data(), nodes.size(), nullptr, nullptr, nullptr, &context};
  const WidgetRect box = widgetContentBox(nodes[0]);
  const ScrollObservation v = collectVerticalScrollObservation(request, 0, box);
  const ScrollObservation plain = collectVerticalScrollObservation(nodes.data(), nodes.size(), 0, box, context);
  EXPECT_EQ(v.present, 1);
  EXPECT_FLOAT_EQ(v.content, plain.content);
  EXPECT_FLOAT_EQ(v.offset, plain.offset);
  EXPECT_FLOAT_EQ(collectContentScrollObservation(request, 0).content, plain.content);
  // Widths count from the content box's left edge, so the left padding of 5 comes off the child's
  // 260.
  EXPECT_FLOAT_EQ(collectHorizontalScrollObservation(request, 0, box).content, 260 - 5);
  EXPECT_FLOAT_EQ(horizontalContentExtent(request, 0, box), 260 - 5);
  EXPECT_FLOAT_EQ(collectScrollSemantics(request, 0).fraction,
                  collectScrollSemantics(nodes.data(), nodes.size(), 0, context).fraction);
  // Index 2 equals the count, the first index out of range.
  EXPECT_EQ(collectScrollSemantics(request, 2).observation.present, 0) << "past the widgets";
  EXPECT_EQ(collectContentScrollObservation(request, 2).present, 0);
  // The request points at the same nodes, so it sees this change: 60 above and 60 below leave
  // nothing of a height of 100.
  nodes[0].padding = {60, 0, 60, 0};
  EXPECT_EQ(collectContentScrollObservation(request, 0).present, 0) << "an empty content box";
}

}  // namespace
}  // namespace ui::paint

