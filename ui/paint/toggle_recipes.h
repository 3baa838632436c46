// The selection controls that pair an indicator with a label: the switch (kind 49), the radio
// button (kind 48) and the checkbox (kind 47). Each draws its indicator at the left of its frame,
// vertically centred, and its label from the indicator's right edge plus the label gap. The
// control is on when selected or its value is at least 0.5. Each returns 0 or DisplayListFull,
// and the checkbox ChartPathElementListFull when its mark's three path elements do not fit.
//
// Identities (drawing id x 16 + part):
//   switch   1 track fill, 2 track border, 3 thumb, 4 focus ring, 5 label
//   radio    1 circle fill, 2 border, 3 focus ring, 4 dot, 5 label
//   checkbox 1 box fill, 2 border, 3 focus ring, 4 check mark, 6 label
#pragma once

#include <cstdint>

#include "ui/paint/appearance.h"
#include "ui/paint/control_geometry.h"
#include "ui/paint/display_list.h"
#include "ui/paint/paint_item.h"

namespace ui::paint {

[[nodiscard]] PlatformError drawSwitch(DisplayListBuffer& list, const PaintItem& item,
                                       const PaintContext& context) noexcept;
[[nodiscard]] PlatformError drawRadio(DisplayListBuffer& list, const PaintItem& item,
                                      const PaintContext& context) noexcept;
[[nodiscard]] PlatformError drawCheckbox(DisplayListBuffer& list, const PaintItem& item,
                                         const PaintContext& context) noexcept;


// With the paint settings' control extension each recipe plays the extension's command program
// (switch 14, radio 13, checkbox 12; records in control_recipe_wire.h) instead: identities,
// colours and the payload geometry of the thumb, dot, mark and label come from the extension,
// a step the recipe does not draw ends the process with "unsupported control drawing
// capability".

// The colour the built-in drawing gives a part of the program's control (the recipe_wire
// program numbers), by payload colour variant: 0 the indicator fill, 1 its border, 2 the label,
// 4 the switch thumb, radio dot or check mark.
[[nodiscard]] RenderColor togglePartColor(std::uint8_t program, const PaintItem& item, const AppearanceFamily& family,
                                          const PaintContext& context, bool on, std::uint8_t variant) noexcept;
// The radio's dot inside its circle (half its height, centred) and the check mark's three points
// inside the box, before snapping.
[[nodiscard]] RenderRect radioDotRect(RenderRect circle) noexcept;
void checkMarkPoints(RenderRect box, RenderPoint points[3]) noexcept;
// The built-in indicator of a frame (the switch's track, or the radio's and checkbox's square)
// and the switch thumb inside a track, snapped as the settings say. With a control query owner
// the recipes take them from its geometry answer instead (sub-kind 0: shape 1 the indicator;
// sub-kind 1: shape 1 the track, shapes 2 and 3 the thumb when off and when on).
[[nodiscard]] RenderRect toggleIndicatorRect(bool switchTrack, RenderRect frame, std::uint8_t sizeClass,
                                             std::uint8_t density, const ControlGeometrySettings& settings) noexcept;
[[nodiscard]] RenderRect switchThumbRect(RenderRect track, std::uint8_t sizeClass, std::uint8_t density, bool on,
                                         const ControlGeometrySettings& settings) noexcept;

}  // namespace ui::paint
