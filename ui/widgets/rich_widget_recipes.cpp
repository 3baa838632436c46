#include "ui/widgets/rich_widget_recipes.h"

#include "ui/widgets/activity_indicator.h"
#include "ui/widgets/chart_drawing.h"
#include "ui/widgets/image_recipes.h"
#include "ui/widgets/terminal_view.h"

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

PlatformError terminalEntry(paint::DisplayListBuffer& list, const paint::PaintItem& item, const PaintContext& context,
                            bool focused) noexcept {
  return drawTerminalView(list, item, context, focused);
}

PlatformError indicatorEntry(paint::DisplayListBuffer& list, const paint::PaintItem& item,
                             const PaintContext& context) noexcept {
  return drawIndicator(list, item, context);
}

PlatformError chartEntry(paint::DisplayListBuffer& list, const paint::PaintItem& item,
                         const PaintContext& context) noexcept {
  return drawChart(list, item, context);
}

constexpr paint::WidgetRecipeTable kTable = [] {
  paint::WidgetRecipeTable t{};
  t.icon = iconEntry;
  t.image = imageEntry;
  t.mediaFrame = mediaFrameEntry;
  t.terminal = terminalEntry;
  t.indicator = indicatorEntry;
  t.chart = chartEntry;
  return t;
}();

}  // namespace

const paint::WidgetRecipeTable& richWidgetRecipes() noexcept { return kTable; }

void installRichWidgetRecipes() noexcept { paint::installWidgetRecipes(&kTable); }

}  // namespace ui::widgets
