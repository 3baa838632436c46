#include "ui/input/widget_queries.h"

#include <vector>

#include <gtest/gtest.h>

#include "ui/input/input_test_support.h"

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

// A view's input state is its own slot whichever slot it holds; a view without an id, or an index
// past the views, has none, though the first slot may be free (view id 0) or hold that id.
TEST_F(InputFixture, EachViewFindsItsOwnInputStateSlot) {
  const std::size_t second = addView("second", 42);
  const std::size_t unnamed = addView("unnamed", 0);
  InputPools* const pools = state_->inputPools;
  InputViewState* const slots = pools->views;
  ASSERT_EQ(slots[0].viewId, 0u);
  EXPECT_EQ(inputViewState(*state_, 0, false), nullptr);
  EXPECT_EQ(inputViewState(*state_, unnamed, false), nullptr) << "an id of 0 is no free slot's";
  InputViewState* const b = inputViewState(*state_, second, true);
  EXPECT_EQ(b, &slots[0]);
  InputViewState* const a = inputViewState(*state_, 0, true);
  EXPECT_EQ(a, &slots[1]);
  EXPECT_EQ(inputViewState(*state_, 0, false), a);
  EXPECT_EQ(inputViewState(*state_, second, false), b);
  EXPECT_EQ(inputViewState(*state_, unnamed, true), nullptr);
  state_->views[state_->viewCount].id = 42;  // a record past the views holding the first slot's id
  EXPECT_EQ(inputViewState(*state_, state_->viewCount, false), nullptr);
  state_->views[state_->viewCount].id = 0;
  state_->inputPools = nullptr;
  EXPECT_EQ(inputViewState(*state_, second, false), nullptr);
  state_->inputPools = pools;
}

}  // namespace
}  // namespace ui::input
