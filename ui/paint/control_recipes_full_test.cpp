// Every control recipe against a display list that fills up part-way: each stops at the first
// command that does not fit, says DisplayListFull, and keeps what it appended before.
#include <string_view>

#include <gtest/gtest.h>

#include "ui/paint/button_recipes.h"
#include "tests/support/ui_paint/recipe_test_list.h"
#include "ui/paint/line_recipes.h"
#include "ui/paint/row_recipes.h"
#include "ui/paint/slider_recipes.h"
#include "ui/paint/status_recipes.h"
#include "ui/paint/tab_recipes.h"
#include "ui/paint/toggle_recipes.h"

namespace ui::paint {
namespace {

using recipe_testing::RecipeList;
using recipe_testing::RecipeWidget;
using Recipe = PlatformError (*)(DisplayListBuffer&, const PaintItem&, const PaintContext&) noexcept;

struct Case {
  const char* name;
  Recipe recipe;
  std::uint8_t kind;
  RenderRect frame;
  float value;
  std::string_view label, icon;
};

TEST(ControlRecipes, AFullListEndsEachRecipeAtTheCommandThatDoesNotFit) {
  const Case cases[] = {
      {"button", drawButton, 31, {0, 0, 120, 32}, 0, "Save", "plus"},
      {"icon button", drawIconButton, 33, {0, 0, 32, 32}, 0, "", "settings"},
      {"select box", drawSelectBox, 34, {0, 0, 160, 32}, 0, "Red", ""},
      {"search input", drawSearchOrComboInput, 37, {0, 0, 160, 32}, 0, "query", ""},
      {"combo input", drawSearchOrComboInput, 38, {0, 0, 160, 32}, 0, "Option", ""},
      {"progress", drawProgressBar, 52, {0, 0, 100, 8}, 0.5f, "", ""},
      {"slider", drawSlider, 51, {0, 0, 200, 20}, 0.5f, "", ""},
      {"switch", drawSwitch, 49, {0, 0, 200, 24}, 1, "On", ""},
      {"radio", drawRadio, 48, {0, 0, 100, 24}, 1, "One", ""},
      {"checkbox", drawCheckbox, 47, {0, 0, 100, 24}, 1, "Yes", ""},
      {"tab", drawTab, 46, {0, 0, 100, 32}, 1, "Tab", ""},
      {"divider", drawDivider, 58, {0, 0, 8, 100}, 0, "", ""},
      {"status bar", drawStatusBar, 45, {0, 0, 300, 28}, 0, "Ready", ""},
      {"badge", drawBadge, 30, {0, 0, 80, 20}, 0, "New", "check"},
      {"avatar", drawAvatar, 29, {0, 0, 32, 32}, 0, "AB", ""},
      {"list item", drawListItem, 42, {0, 0, 200, 32}, 0, "Inbox", "folder"},
      {"menu item", drawMenuItem, 41, {0, 0, 200, 32}, 0, "Wrap", "folder"},
      {"grid cell", drawGridCell, 44, {0, 0, 100, 24}, 0, "42", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RecipeWidget w(c.kind, c.frame, 7);
    w.label(c.label).icon(c.icon);
    w.node.value = c.value;
    w.node.expanded = c.kind == 41 ? 1 : 0;
    w.node.tone = c.kind == 30 ? 3 : 0;
    w.focused = c.kind != 41;
    w.hovered = true;
    RecipeList whole(256);
    ASSERT_EQ(c.recipe(whole.buffer, w.item(), kDefaultPaintContext), PlatformError::Success);
    ASSERT_GE(whole.size(), 2u);
    for (std::uint64_t room = 0; room < whole.size(); ++room) {
      RecipeList part(room);
      EXPECT_EQ(c.recipe(part.buffer, w.item(), kDefaultPaintContext), PlatformError::DisplayListFull) << room;
      ASSERT_EQ(part.size(), room);
      for (std::uint64_t i = 0; i < room; ++i) EXPECT_EQ(part.identity(i), whole.identity(i)) << room << " " << i;
    }
  }
}

}  // namespace
}  // namespace ui::paint
