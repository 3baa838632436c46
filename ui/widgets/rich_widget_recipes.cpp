/*
 * Collects the drawing functions for icons, images, media frames, terminals, indicators, charts
 * and text in one constant table and hands that table to the paint code. The paint code calls
 * through the table's function pointers, so each entry is a small adapter with the signature its
 * slot needs. Most of the adapters forward their arguments unchanged; textEntry also chooses
 * between three ways of drawing text. Nothing is drawn through the table until it has been
 * installed.
 */
#include "ui/widgets/rich_widget_recipes.h"

#include "ui/paint/walk_support.h"
#include "ui/widgets/activity_indicator.h"
#include "ui/widgets/chart_drawing.h"
#include "ui/widgets/image_recipes.h"
#include "ui/widgets/rich_text_block.h"
#include "ui/widgets/text_recipes.h"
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

// Styled spans that are all plain colour monospace spans take the line-oriented path.
PlatformError textEntry(paint::DisplayListBuffer& list, const paint::PaintItem& item, const PaintContext& context,
                        CommandExtent visible) noexcept {
  // An item without a widget draws nothing and is not an error.
  if (item.widget == nullptr) return PlatformError::Success;
  const WidgetNode& n = *item.widget;
  // Tested before the visible extent, so text without spans is drawn even when no extent is
  // present.
  if (n.spanCount == 0) return drawTextFieldText(list, item, context);
  // Written as not greater than zero so that a NaN width or height is turned away as well, which a
  // test for <= 0 would let through.
  if (visible.present == 0 || !(visible.width > 0) || !(visible.height > 0)) return PlatformError::Success;
  const RenderRect clip{visible.x, visible.y, visible.width, visible.height};
  if (paint::hasOnlyPlainSpans(n)) return drawRichTextBlock(list, item, context, clip, TextDrawOverride{});
  return drawTextContent(list, item, context, clip);
}

PlatformError textContentEntry(paint::DisplayListBuffer& list, const paint::PaintItem& item,
                               const PaintContext& context, RenderRect clip) noexcept {
  return drawTextContent(list, item, context, clip);
}

PlatformError richTextBlockEntry(paint::DisplayListBuffer& list, const paint::PaintItem& item,
                                 const PaintContext& context, RenderRect clip,
                                 const paint::TextDrawOverride& override) noexcept {
  return drawRichTextBlock(list, item, context, clip, override);
}

// Built at compile time and kept for the whole run, so the installed pointer stays valid and
// installing again stores the same address.
constexpr paint::WidgetRecipeTable kTable = [] {
  paint::WidgetRecipeTable t{};
  t.icon = iconEntry;
  t.image = imageEntry;
  t.mediaFrame = mediaFrameEntry;
  t.terminal = terminalEntry;
  t.indicator = indicatorEntry;
  t.chart = chartEntry;
  t.text = textEntry;
  t.textContent = textContentEntry;
  t.richTextBlock = richTextBlockEntry;
  return t;
}();

}  // namespace

const paint::WidgetRecipeTable& richWidgetRecipes() noexcept { return kTable; }

void installRichWidgetRecipes() noexcept { paint::installWidgetRecipes(&kTable); }

}  // namespace ui::widgets
