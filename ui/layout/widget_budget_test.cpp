#include "ui/layout/widget_budget.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ui::layout {
namespace {

WidgetNode parentOf(const std::vector<WidgetNode>& children) {
  WidgetNode w{};
  w.children = children.data();
  w.childCount = children.size();
  return w;
}

TEST(WidgetBudget, EachBudgetAtItsLimitAndOnePast) {
  std::vector<WidgetNode> kids(2047);
  EXPECT_EQ(checkWidgetTreeBudget(parentOf(kids)), PlatformError::Success);  // 2,048 with the root
  kids.emplace_back();
  EXPECT_EQ(checkWidgetTreeBudget(parentOf(kids)), PlatformError::WidgetNodeLimitReached);

  std::vector<WidgetNode> anchored(16);
  for (WidgetNode& a : anchored) a.anchored = 1;
  EXPECT_EQ(checkWidgetTreeBudget(parentOf(anchored)), PlatformError::Success);
  anchored.emplace_back().anchored = 1;
  EXPECT_EQ(checkWidgetTreeBudget(parentOf(anchored)), PlatformError::WidgetAnchoredSurfaceLimitReached);

  static const char kText[] = "x";
  std::vector<TextRun> runs(1024, TextRun{kText, 1, 0, 0, 1, 0, 0, 0, {}});
  WidgetNode text{};
  text.spans = runs.data();
  text.spanCount = runs.size();
  EXPECT_EQ(checkWidgetTreeBudget(text), PlatformError::Success);
  text.spanCount = 1025;
  runs.push_back(runs[0]);
  text.spans = runs.data();
  EXPECT_EQ(checkWidgetTreeBudget(text), PlatformError::WidgetSpanLimitReached);

  const std::string big(524288, 'a');
  WidgetNode label{};
  label.label = big.data();
  label.labelLength = big.size();
  EXPECT_EQ(checkWidgetTreeBudget(label), PlatformError::Success);
  // Runs inside the label's own bytes are not counted twice; others are.
  TextRun inside{big.data() + 10, 100, 0, 0, 1, 0, 0, 0, {}};
  label.spans = &inside;
  label.spanCount = 1;
  EXPECT_EQ(checkWidgetTreeBudget(label), PlatformError::Success);
  TextRun outside{kText, 1, 0, 0, 1, 0, 0, 0, {}};
  label.spans = &outside;
  EXPECT_EQ(checkWidgetTreeBudget(label), PlatformError::WidgetTextTooLarge);
}

TEST(WidgetBudget, ADeepChainIsCountedThroughItsNesting) {
  std::vector<WidgetNode> chain(2049);
  for (std::size_t i = 0; i + 1 < chain.size(); ++i) {
    chain[i].children = &chain[i + 1];
    chain[i].childCount = 1;
  }
  EXPECT_EQ(checkWidgetTreeBudget(chain[0]), PlatformError::WidgetNodeLimitReached);
  EXPECT_EQ(checkWidgetTreeBudget(chain[1]), PlatformError::Success);
}

}  // namespace
}  // namespace ui::layout
