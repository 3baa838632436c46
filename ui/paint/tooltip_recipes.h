// The tooltip bubble (kind 40): an optional soft shadow, a filled rounded bubble and one line of
// text. Where and when it shows is input routing's; this only paints it.
#pragma once

#include "ui/paint/appearance.h"
#include "ui/paint/display_list.h"
#include "ui/paint/paint_item.h"

namespace ui::paint {

// Shadow (part 1) unless the small shadow values are all 0, the bubble (part 2, always written)
// and, with text, the text (part 3) in the first text style.
[[nodiscard]] PlatformError drawTooltip(DisplayListBuffer& list, const PaintItem& item,
                                        const PaintContext& context) noexcept;

// The bubble's colour (the accent override, else the state fill over primaryColor) and its
// text's (the accent content query over the family's content colour, else primaryContentColor).
[[nodiscard]] RenderColor tooltipBubbleColor(const PaintItem& item, const AppearanceFamily& family,
                                             const PaintContext& context) noexcept;
[[nodiscard]] RenderColor tooltipTextColor(const PaintItem& item, const AppearanceFamily& family,
                                           const PaintContext& context) noexcept;

}  // namespace ui::paint
