#include "ui/input/widget_queries.h"

#include <memory>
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

// The own-layer list and the scroll-container answer are those of the view's tree as it stands:
// right after the same view was asked, a shorter count of the same nodes, a new generation or
// layout generation and another node array each get their own answer, and unchanged generations
// keep the answer found (flags written in place wait for the next pass, as a layout pass moves the
// generations on).
TEST(WidgetQueries, OwnLayerAnswersFollowTheTreeAndItsGenerations) {
  std::vector<WidgetNode> nodes(4);
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    nodes[i].id = 10 + i;
    nodes[i].depth = i == 0 ? 0 : 1;
    nodes[i].hasParent = i == 0 ? 0 : 1;
  }
  nodes[3].anchored = 1;
  const auto view = std::make_unique<ViewRecord>();
  view->id = 7;
  view->retained.nodes = nodes.data();
  view->retained.count = nodes.size();
  view->retained.generation = view->retained.layoutGeneration = 1;
  const auto listed = [&] {
    const OwnLayerNodes* l = ownLayerNodesOf(*view);
    return l != nullptr ? l->count : 999;
  };
  EXPECT_EQ(listed(), 1u);
  EXPECT_EQ(listed(), 1u) << "asked again";
  EXPECT_FALSE(hasScrollContainers(*view));
  view->retained.count = 3;
  EXPECT_EQ(listed(), 0u) << "a shorter tree of the same nodes";
  view->retained.count = 4;
  EXPECT_EQ(listed(), 1u);
  nodes[2].anchored = 1;
  nodes[1].kind = 6;
  EXPECT_EQ(listed(), 1u) << "the same generations";
  ++view->retained.generation;
  EXPECT_EQ(listed(), 2u) << "a new generation";
  EXPECT_TRUE(hasScrollContainers(*view));
  nodes[2].anchored = 0;
  nodes[1].kind = 0;
  ++view->retained.layoutGeneration;
  EXPECT_FALSE(hasScrollContainers(*view)) << "a new layout generation";
  EXPECT_EQ(listed(), 1u);
  std::vector<WidgetNode> copy = nodes;
  copy[1].anchored = 1;
  view->retained.nodes = copy.data();
  EXPECT_EQ(listed(), 2u) << "another node array";
  view->retained.nodes = nullptr;
  EXPECT_EQ(ownLayerNodesOf(*view), nullptr) << "no tree";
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
