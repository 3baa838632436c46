// One tab (kind 46) of a tab bar, in the style the paint context's underlineTabs flag picks:
// underline tabs are text (with an optional leading icon) on a plain background and the selected
// one gets a short bar under its label; pill tabs are segments of a segmented control and the
// selected one is a raised light pill with a border. A tab is selected when its selected flag is
// set or its value is at least 0.5. drawTab returns 0 or DisplayListFull.
//
// Identities (drawing id x 16 + part): 1 background, 2 underline bar or pill border, 3 label,
// 4 focus ring, 5 icon.
#pragma once

#include <optional>

#include "ui/paint/display_list.h"
#include "ui/paint/paint_item.h"

namespace ui::paint {

[[nodiscard]] PlatformError drawTab(DisplayListBuffer& list, const PaintItem& item,
                                    const PaintContext& context) noexcept;

// The underline bar of an underline tab: centred under the label (its width plus the icon and
// twice the padding, at most the frame's), flush with the frame's bottom edge; absent for pill
// tabs and empty frames.
[[nodiscard]] std::optional<RenderRect> tabIndicatorRect(const PaintItem& item, const PaintContext& context) noexcept;

}  // namespace ui::paint
