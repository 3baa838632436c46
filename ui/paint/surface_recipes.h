// The raised containers of a canvas view: the notice banner (kind 17), the titled card (18), the
// overlay surfaces (19 and 20 with the overlay radius, 21 with the standard one) with their
// backdrop, and the elevated surface (23). Each draws an optional shadow, a rounded fill, a
// border and, for the banner, card and overlays, one line of text (the banner an icon before
// it); the children follow by the container rule. Identities are drawing id x 16 + part. With a
// control query hook each surface is the hook's surface plan (banner type 0, card 1, overlays 2,
// the elevated surface 13; surface_plans.h); the backdrop is drawn as without it.
#pragma once

#include "ui/paint/display_list.h"
#include "ui/paint/paint_item.h"

namespace ui::paint {

[[nodiscard]] PlatformError drawNoticeBanner(DisplayListBuffer& list, const PaintItem& item,
                                             const PaintContext& context) noexcept;
[[nodiscard]] PlatformError drawTitledCard(DisplayListBuffer& list, const PaintItem& item,
                                           const PaintContext& context) noexcept;
// Kinds 19 to 21 with the given default corner radius; the two forms pass overlayCornerRadius
// (19, 20) and cornerRadius (21).
[[nodiscard]] PlatformError drawOverlaySurface(DisplayListBuffer& list, const PaintItem& item,
                                               const PaintContext& context, float defaultRadius) noexcept;
[[nodiscard]] PlatformError drawLargeOverlaySurface(DisplayListBuffer& list, const PaintItem& item,
                                                    const PaintContext& context) noexcept;
[[nodiscard]] PlatformError drawStandardOverlaySurface(DisplayListBuffer& list, const PaintItem& item,
                                                       const PaintContext& context) noexcept;
// What lies under an overlay with the backdrop flag: a blur (part 13) and the scrim (part 14)
// over area (the presentation root bounds, else the overlay's frame).
[[nodiscard]] PlatformError drawOverlayBackdrop(DisplayListBuffer& list, const PaintItem& item,
                                                const PaintContext& context, RenderRect area) noexcept;
[[nodiscard]] PlatformError drawElevatedSurface(DisplayListBuffer& list, const PaintItem& item,
                                                const PaintContext& context) noexcept;

// Shared with the other surface recipes: the density factor (0.875, 1, 1.125, 0) and the icon
// size of a size class and density (14, 16, 18 by density, times 0.875, 1 or 1.125 by size).
[[nodiscard]] float surfaceDensityFactor(std::uint8_t density) noexcept;
[[nodiscard]] float surfaceIconSize(std::uint8_t sizeClass, std::uint8_t density) noexcept;

// One line of text in the item's text style with its origin at (x, baseline y), at most maxWidth
// wide, aligned 0 start, 1 centre, 2 end within that width.
[[nodiscard]] PlatformError appendSurfaceText(DisplayListBuffer& list, const PaintItem& item, const PaintContext& c,
                                              std::uint64_t id, std::string_view text, float size,
                                              RenderPoint origin, float maxWidth, std::uint8_t alignment,
                                              RenderColor color) noexcept;

}  // namespace ui::paint
