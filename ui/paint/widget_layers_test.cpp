#include "ui/paint/widget_layers.h"

#include <gtest/gtest.h>

#include <vector>

namespace ui::paint {
namespace {

// A flat laid-out tree: each node's parent index (-1 for the root), kind and frame.
struct Tree {
  std::vector<WidgetNode> nodes;
  std::uint64_t add(std::int64_t parent, std::uint8_t kind, WidgetRect frame = {0, 0, 100, 100}) {
    WidgetNode n{};
    n.id = nodes.size() + 1;
    n.kind = kind;
    n.layoutFrame = frame;
    if (parent >= 0) {
      n.hasParent = 1;
      n.parentIndex = static_cast<std::uint64_t>(parent);
    }
    nodes.push_back(n);
    return nodes.size() - 1;
  }
  std::int32_t layer(std::uint64_t i) const { return resolveWidgetLayer(nodes.data(), nodes.size(), i); }
  CommandExtent clip(std::uint64_t i, WidgetRect r) const { return clipRectToAncestors(nodes.data(), nodes.size(), i, r); }
};

TEST(WidgetLayers, ExplicitLayersAreFinalAndSurfacesRaiseTheirContent) {
  Tree t;
  const auto root = t.add(-1, 0);
  const auto overlay = t.add(static_cast<std::int64_t>(root), 19);
  const auto explicitInOverlay = t.add(static_cast<std::int64_t>(overlay), 10);
  t.nodes[explicitInOverlay].hasLayer = 1;
  t.nodes[explicitInOverlay].layer = 5;
  const auto plainInOverlay = t.add(static_cast<std::int64_t>(overlay), 10);
  const auto surface = t.add(static_cast<std::int64_t>(root), 1);
  t.nodes[surface].anchored = 1;
  const auto wrapper = t.add(static_cast<std::int64_t>(surface), 1);  // plain ancestors are skipped
  const auto plainInSurface = t.add(static_cast<std::int64_t>(wrapper), 10);
  const auto tooltip = t.add(static_cast<std::int64_t>(root), 40);
  const auto tooltipInOverlay = t.add(static_cast<std::int64_t>(overlay), 40);
  const auto kind23 = t.add(static_cast<std::int64_t>(root), 23);
  const auto plain = t.add(static_cast<std::int64_t>(root), 10);

  EXPECT_EQ(t.layer(explicitInOverlay), 5);
  EXPECT_EQ(t.layer(plainInOverlay), 300);
  EXPECT_EQ(t.layer(plainInSurface), 200);
  EXPECT_EQ(t.layer(tooltip), 100);
  EXPECT_EQ(t.layer(tooltipInOverlay), 300);
  EXPECT_EQ(t.layer(kind23), 200);
  EXPECT_EQ(t.layer(plain), 0);
  // An explicit layer on a surface is what its content rises to.
  t.nodes[surface].hasLayer = 1;
  t.nodes[surface].layer = 250;
  EXPECT_EQ(t.layer(plainInSurface), 250);
}

TEST(WidgetLayers, AncestorsClipUpToTheFirstSurface) {
  Tree t;
  const auto root = t.add(-1, 0, {0, 0, 400, 400});
  const auto box = t.add(static_cast<std::int64_t>(root), 6, {0, 0, 50, 50});  // a scroll container clips
  const auto child = t.add(static_cast<std::int64_t>(box), 10, {0, 0, 100, 100});
  // A negative width is normalised first.
  const CommandExtent a = t.clip(child, {20, 0, -10, 10});
  EXPECT_EQ(a.present, 1);
  EXPECT_FLOAT_EQ(a.x, 10);
  EXPECT_FLOAT_EQ(a.width, 10);
  const CommandExtent b = t.clip(child, {40, 40, 30, 30});
  EXPECT_EQ(b.present, 1);
  EXPECT_FLOAT_EQ(b.width, 10);
  EXPECT_FLOAT_EQ(b.height, 10);
  EXPECT_EQ(t.clip(child, {60, 0, 10, 10}).present, 0);  // wholly outside the box
  EXPECT_EQ(t.clip(child, {0, 0, 0, 10}).present, 0);
  EXPECT_EQ(t.clip(99, {0, 0, 10, 10}).present, 0);

  // Clipping stops at a surface, after the surface's own clip.
  const auto outer = t.add(static_cast<std::int64_t>(root), 1, {0, 0, 20, 20});
  t.nodes[outer].clipsContent = 1;
  const auto popover = t.add(static_cast<std::int64_t>(outer), 1, {0, 0, 300, 300});
  t.nodes[popover].anchored = 1;
  t.nodes[popover].clipsContent = 1;
  const auto inner = t.add(static_cast<std::int64_t>(popover), 10);
  const CommandExtent c = t.clip(inner, {100, 100, 50, 50});
  EXPECT_EQ(c.present, 1);
  EXPECT_FLOAT_EQ(c.width, 50);
  EXPECT_EQ(t.clip(inner, {310, 0, 5, 5}).present, 0);  // the popover's own clip still applies
  // A hidden ancestor anywhere above hides the rectangle.
  t.nodes[root].hidden = 1;
  EXPECT_EQ(t.clip(inner, {100, 100, 50, 50}).present, 0);
}

TEST(WidgetVisibility, EachClipIsTestedAgainstTheNodesOwnRectangle) {
  Tree t;
  const auto root = t.add(-1, 0, {0, 0, 400, 400});
  const auto left = t.add(static_cast<std::int64_t>(root), 6, {0, 0, 60, 100});
  const auto right = t.add(static_cast<std::int64_t>(left), 6, {70, 0, 60, 100});  // misses left
  const auto node = t.add(static_cast<std::int64_t>(right), 10, {50, 0, 30, 10});  // overlaps both
  const auto v = [&](std::uint64_t i) { return isWidgetVisibleThroughClips(t.nodes.data(), t.nodes.size(), i); };
  EXPECT_TRUE(v(node));
  t.nodes[node].layoutFrame.width = 0;
  EXPECT_FALSE(v(node));
  t.nodes[node].layoutFrame.width = -5;  // normalised to x 45, width 5: outside the right box
  EXPECT_FALSE(v(node));
  t.nodes[node].layoutFrame = {80, 0, -5, -0.0f};
  EXPECT_FALSE(v(node));
  // A clip above a surface is never reached.
  t.nodes[node].layoutFrame = {200, 200, 10, 10};
  EXPECT_FALSE(v(node));
  t.nodes[right].anchored = 1;
  t.nodes[right].kind = 1;
  EXPECT_TRUE(v(node));
  EXPECT_FALSE(v(99));
}

}  // namespace
}  // namespace ui::paint
