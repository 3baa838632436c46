#include "ui/widgets/rich_widget_recipes.h"

#include "ui/widgets/image_recipes.h"

namespace ui::widgets {
namespace {

PlatformError iconEntry(paint::DisplayListBuffer& list, const paint::PaintItem& item,
                        const PaintContext& context) noexcept {
  return drawIcon(list, item, context);
}
PlatformError imageEntry(paint::DisplayListBuffer& list, const paint::PaintItem& item,
                         const PaintContext& context) noexcept {
  return drawImage(list, item, context);
}
PlatformError mediaFrameEntry(paint::DisplayListBuffer& list, const paint::PaintItem& item) noexcept {
  return drawMediaFrame(list, item);
}

constexpr paint::WidgetRecipeTable kTable = [] {
  paint::WidgetRecipeTable t{};
  t.icon = iconEntry;
  t.image = imageEntry;
  t.mediaFrame = mediaFrameEntry;
  return t;
}();

}  // namespace

const paint::WidgetRecipeTable& richWidgetRecipes() noexcept { return kTable; }

void installRichWidgetRecipes() noexcept { paint::installWidgetRecipes(&kTable); }

}  // namespace ui::widgets
