// The rich widgets painted through the paint walk on the null platform, rendered by the software
// renderer and compared with their goldens (tests/fixtures/ui/paint/widgets-*.png).
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/ui_canvas.h"
#include "ui/paint/icons.h"
#include "ui/widgets/rich_widget_recipes.h"

namespace ui::widgets {
namespace {

WidgetNode widget(std::uint64_t id, std::uint8_t kind, WidgetRect frame) {
  WidgetNode n{};
  n.id = id;
  n.kind = kind;
  n.frame = frame;
  return n;
}

struct Canvas {
  explicit Canvas(const WidgetNode& root, float w, float h) : canvas(w, h) {
    installRichWidgetRecipes();
    EXPECT_EQ(canvas.setTree(&root), PlatformError::Success);
    EXPECT_EQ(canvas.paint().error, PlatformError::Success);
  }
  testing_support::UiCanvas canvas;
};

TEST(RichWidgetsGolden, TheBuiltInIconsInAGrid) {
  std::vector<WidgetNode> icons;
  std::vector<std::string> names;
  for (std::uint64_t i = 0; i <= paint::kIconCount; ++i)
    names.emplace_back(i < paint::kIconCount ? paint::iconName(i) : "nope");  // the default icon last
  for (std::uint64_t i = 0; i < names.size(); ++i) {
    WidgetNode n = widget(1000 + 64 * i, 27, {static_cast<float>(8 + (i % 13) * 32), static_cast<float>(8 + (i / 13) * 32), 24, 24});
    n.iconName = names[i].data();
    n.iconNameLength = names[i].size();
    icons.push_back(n);
  }
  WidgetNode root = widget(1, 0, {0, 0, 424, 136});
  root.overrideColors[kFillOverride] = {1, 1, 1, 1, 1};
  root.children = icons.data();
  root.childCount = icons.size();
  Canvas c(root, 424, 136);
  testing_support::expectPngMatchesGolden("widgets-icons", c.canvas.renderPng(2));
}

}  // namespace
}  // namespace ui::widgets
