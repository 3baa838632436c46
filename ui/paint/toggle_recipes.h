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

#include "ui/paint/display_list.h"
#include "ui/paint/paint_item.h"

namespace ui::paint {

[[nodiscard]] PlatformError drawSwitch(DisplayListBuffer& list, const PaintItem& item,
                                       const PaintContext& context) noexcept;
[[nodiscard]] PlatformError drawRadio(DisplayListBuffer& list, const PaintItem& item,
                                      const PaintContext& context) noexcept;
[[nodiscard]] PlatformError drawCheckbox(DisplayListBuffer& list, const PaintItem& item,
                                         const PaintContext& context) noexcept;

}  // namespace ui::paint
