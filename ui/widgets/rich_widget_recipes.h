// The rich widget recipes as the paint walk's kind row calls them: installRichWidgetRecipes puts
// this library's table into ui/paint's recipe slots (idempotent; the frame step calls it before
// its first paint, tests that paint whole trees call it themselves).
#pragma once

#include "ui/paint/widget_recipes.h"

namespace ui::widgets {

[[nodiscard]] const paint::WidgetRecipeTable& richWidgetRecipes() noexcept;
void installRichWidgetRecipes() noexcept;

}  // namespace ui::widgets
