// The built-in recipes of the panel surfaces (kinds 16 and 22: a small shadow under an opaque
// fill, the fill, the border, and for kind 16 a two-line grip) and of the menu surfaces (kinds
// 24 and 25: the large shadow, the fill, the border). Identities drawing id x 16 + 1 shadow,
// + 2 fill, + 3 border, + 4 and + 5 the grip's left and right lines. With a control query hook
// each is the hook's surface plan instead (panels type 3, menus type 13; surface_plans.h).
#pragma once

#include "ui/paint/appearance.h"
#include "ui/paint/display_list.h"
#include "ui/paint/paint_item.h"

namespace ui::paint {

// Appearance requests of the surfaces: a radius by size class (op 19) and a border width (op 24)
// with a family and a default, and a focus ring's radius (op 18). Without the item's appearance
// owner: the corner radius override (at least 0), else the family's radius or the default
// adjusted by size class; the border width override, else the family's width, else the default,
// at least 0.
inline constexpr std::uint8_t kAppearanceFocusRingRadius = 18, kAppearanceSurfaceBorderWidth = 24;
[[nodiscard]] float surfaceCornerRadius(const PaintItem& item, const AppearanceFamily& family,
                                        const PaintContext& context, float defaultRadius) noexcept;
[[nodiscard]] float surfaceLineWidth(const PaintItem& item, const AppearanceFamily& family,
                                     const PaintContext& context, float defaultWidth) noexcept;

[[nodiscard]] PlatformError drawPanelSurface(DisplayListBuffer& list, const PaintItem& item,
                                             const PaintContext& context) noexcept;
[[nodiscard]] PlatformError drawMenuSurface(DisplayListBuffer& list, const PaintItem& item,
                                            const PaintContext& context) noexcept;

}  // namespace ui::paint
