// The built-in recipes of the panel surfaces (kinds 16 and 22: a small shadow under an opaque
// fill, the fill, the border, and for kind 16 a two-line grip) and of the menu surfaces (kinds
// 24 and 25: the large shadow, the fill, the border). Identities drawing id x 16 + 1 shadow,
// + 2 fill, + 3 border, + 4 and + 5 the grip's left and right lines. With a control query hook
// each is the hook's surface plan instead (panels type 3, menus type 13; surface_plans.h).
#pragma once

#include "ui/paint/appearance.h"
#include "ui/paint/display_list.h"

namespace ui::paint {

[[nodiscard]] PlatformError drawPanelSurface(DisplayListBuffer& list, const PaintItem& item,
                                             const PaintContext& context) noexcept;
[[nodiscard]] PlatformError drawMenuSurface(DisplayListBuffer& list, const PaintItem& item,
                                            const PaintContext& context) noexcept;

}  // namespace ui::paint
