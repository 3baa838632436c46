// The value-driven controls: the progress bar (kind 52), a track and a fill up to the value, and
// the slider (kind 51), a thin track, its fill, a round bordered thumb at the value and the focus
// ring around the thumb. Each appends to the display list and returns 0 or DisplayListFull, the
// commands before a failure left in place.
//
// Identities (drawing id x 16 + part): progress bar 1 track, 2 fill; slider 1 track, 2 fill,
// 3 thumb, 4 thumb border, 5 focus ring.
#pragma once

#include <cstdint>

#include "ui/paint/appearance.h"
#include "ui/paint/display_list.h"
#include "ui/paint/paint_item.h"

namespace ui::paint {

// The track only below 1 and the fill only above 0 (value limited to 0..1, NaN as 1); radius
// min(smallCornerRadius, height / 2) by the corner radius rule. A disabled bar draws as an
// enabled one.
[[nodiscard]] PlatformError drawProgressBar(DisplayListBuffer& list, const PaintItem& item,
                                            const PaintContext& context) noexcept;

// Track min(height, sliderTrackThickness x density x size factor) high, centred; the fill to
// the value; the thumb of sliderThumbRect, white unless the family says otherwise; its border
// always.
[[nodiscard]] PlatformError drawSlider(DisplayListBuffer& list, const PaintItem& item,
                                       const PaintContext& context) noexcept;


// With the paint settings' control extension both recipes play the extension's command program
// (progress bar 16, slider 15; records in control_recipe_wire.h) instead: identities, colours
// and the payload geometry come from the extension, a step they do not draw ends the process
// with "unsupported control drawing capability".

// The colours the built-in drawing gives each part, by payload colour variant: progress bar 0
// the track, 5 the fill; slider 0 the track, 5 the fill, 6 the thumb, 1 the thumb border.
[[nodiscard]] RenderColor progressPartColor(const PaintItem& item, const AppearanceFamily& family,
                                            const PaintContext& context, std::uint8_t variant) noexcept;
[[nodiscard]] RenderColor sliderPartColor(const PaintItem& item, const AppearanceFamily& family,
                                          const PaintContext& context, std::uint8_t variant) noexcept;

}  // namespace ui::paint
