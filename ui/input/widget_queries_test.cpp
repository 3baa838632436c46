#include "ui/input/widget_queries.h"

#include <vector>

#include <gtest/gtest.h>

namespace ui::input {
namespace {

TEST(WidgetQueries, RepeatedLookupsFollowATreeThatChangedInPlace) {
  std::vector<WidgetNode> nodes(6);
  for (std::size_t i = 0; i < nodes.size(); ++i) nodes[i].id = 10 + i;
  NodeSpan tree{nodes.data(), nodes.size()};
  EXPECT_EQ(findNodeById(tree, 13), 3u);
  EXPECT_EQ(findNodeById(tree, 13), 3u);
  std::swap(nodes[1].id, nodes[3].id);  // the remembered index now names another widget
  EXPECT_EQ(findNodeById(tree, 13), 1u);
  nodes[1].id = 99;  // gone
  EXPECT_EQ(findNodeById(tree, 13), std::nullopt);
  nodes[5].id = 13;
  EXPECT_EQ(findNodeById(tree, 13), 5u);
  EXPECT_EQ(findNodeById(NodeSpan{nodes.data(), 5}, 13), std::nullopt) << "a shorter span of the same nodes";
  std::vector<WidgetNode> copy = nodes;
  copy[5].id = 0;
  copy[2].id = 13;
  EXPECT_EQ(findNodeById(NodeSpan{copy.data(), copy.size()}, 13), 2u) << "another tree";
  EXPECT_EQ(findNodeById(tree, 0), std::nullopt);
}

}  // namespace
}  // namespace ui::input
