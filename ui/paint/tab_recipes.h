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

#include <cstdint>

#include "ui/paint/appearance.h"
#include "ui/paint/display_list.h"
#include "ui/paint/paint_item.h"

namespace ui::paint {

[[nodiscard]] PlatformError drawTab(DisplayListBuffer& list, const PaintItem& item,
                                    const PaintContext& context) noexcept;

// The underline bar of an underline tab: centred under the label (its width plus the icon and
// twice the padding, at most the frame's), flush with the frame's bottom edge; absent for pill
// tabs and empty frames.
// With a control query owner the owner places the bar (queryTabIndicatorGeometry).
[[nodiscard]] std::optional<RenderRect> tabIndicatorRect(const PaintItem& item, const PaintContext& context) noexcept;
// The bar of an underline tab as the control query owner places it: geometry sub-kind 7, inputs
// the label width, the icon part, the padding, the bar thickness (the owner's answer to widget
// metric 27 asked with tabIndicatorThickness, at most the frame's height) and 1 (tabIndicatorRect
// asks with all inputs zero for a pill tab or an empty frame); the answer's shape 1, absent
// without it. Asked only with an owner.
[[nodiscard]] std::optional<RenderRect> queryTabIndicatorGeometry(const PaintItem& item, const PaintContext& context,
                                                                  float labelWidth, float iconWidth,
                                                                  float padding) noexcept;


// With the paint settings' control extension drawTab plays the extension's command program (11;
// records in control_recipe_wire.h) instead: the label colour is asked first, then the corner
// radius (op 559), then the steps are drawn; a step it does not draw ends the process with
// "unsupported control drawing capability".

// The colour the built-in drawing gives a part of the tab, by payload colour variant: 5 the
// selected pill, 0 the plain background, 6 the underline bar, 1 the pill's border, 2 the label.
[[nodiscard]] RenderColor tabPartColor(const PaintItem& item, const AppearanceFamily& family,
                                       const PaintContext& context, bool selected, bool underlineStyle,
                                       std::uint8_t variant) noexcept;

}  // namespace ui::paint
