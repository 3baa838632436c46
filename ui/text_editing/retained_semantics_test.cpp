// The retained layout pass with the input layer's services: the semantic tree follows the tree
// the pass commits.
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "ui/layout/retained_layout.h"
#include "ui/text_editing/text_editing_fixture.h"

namespace ui::widgets {
namespace {

class RetainedSemantics : public TextEditingFixture {
 protected:
  PlatformError pass(std::vector<WidgetNode>& declared) {
    layout::RetainedPassRequest request{declared.data(), declared.size(), {0, 0, 320, 240}};
    request.state = state_;
    return layout::runRetainedLayoutPass(state_->views[0].retained, request, state_->views[0].layoutContext);
  }
  InputViewState& view() { return *input::inputViewState(*state_, 0, true); }
  bool hasSemanticNode(std::uint64_t id) {
    const InputViewState& in = view();
    return std::any_of(in.semantics, in.semantics + in.semanticCount, [&](const SemanticNode& n) { return n.id == id; });
  }
};

TEST_F(RetainedSemantics, ThePassRebuildsTheSemanticTreeOnTheTreeItCommits) {
  (void)field(35, 7, "name");
  std::vector<WidgetNode> first = nodes_;
  RetainedLayout& retained = state_->views[0].retained;
  retained.nodes = nullptr;
  retained.count = 0;
  ASSERT_EQ(pass(first), PlatformError::Success);
  ASSERT_GT(view().semanticCount, 0u);
  EXPECT_EQ(retained.semanticsCount, view().semanticCount);
  EXPECT_TRUE(hasSemanticNode(7));

  // A second pass with another field in its place: the field that went has no semantic node, the
  // new one has.
  std::vector<WidgetNode> second = first;
  second[1].id = 8;
  ASSERT_EQ(pass(second), PlatformError::Success);
  EXPECT_EQ(retained.semanticsCount, view().semanticCount);
  EXPECT_TRUE(hasSemanticNode(8));
  EXPECT_FALSE(hasSemanticNode(7));
  releaseRetainedLayout(retained);
}

// The declared tree's semantics are built before the pass changes anything: a tree they cannot
// be built for (a widget 32 levels down) is refused with the view's tree, content, generations
// and published semantics as they were.
TEST_F(RetainedSemantics, ADeclaredTreeWhoseSemanticsCannotBeBuiltLeavesTheViewAsItWas) {
  (void)field(35, 7, "name");
  std::vector<WidgetNode> first = nodes_;
  RetainedLayout& retained = state_->views[0].retained;
  retained.nodes = nullptr;
  retained.count = 0;
  ASSERT_EQ(pass(first), PlatformError::Success);
  const std::uint64_t generation = retained.generation, layoutGeneration = retained.layoutGeneration;
  const std::uint64_t semantics = view().semanticCount, semanticsGeneration = view().semanticsGeneration;
  const void* content = retained.contentStorage;

  std::vector<WidgetNode> deep = first;
  WidgetNode buried = first[1];
  buried.id = 9;
  buried.hasParent = 1;
  buried.parentIndex = 1;
  buried.depth = 32;
  deep.push_back(buried);
  EXPECT_EQ(pass(deep), PlatformError::WidgetDepthExceeded);
  EXPECT_EQ(retained.count, 2u);
  EXPECT_EQ(retained.generation, generation);
  EXPECT_EQ(retained.layoutGeneration, layoutGeneration);
  EXPECT_EQ(retained.contentStorage, content);
  EXPECT_EQ(retained.semanticsCount, semantics);
  EXPECT_EQ(view().semanticCount, semantics);
  EXPECT_EQ(view().semanticsGeneration, semanticsGeneration);
  EXPECT_TRUE(hasSemanticNode(7));

  // One level less is built, and the buried field is published.
  deep.back().depth = 31;
  ASSERT_EQ(pass(deep), PlatformError::Success);
  EXPECT_EQ(retained.count, 3u);
  EXPECT_TRUE(hasSemanticNode(9));
  releaseRetainedLayout(retained);
}

}  // namespace
}  // namespace ui::widgets
