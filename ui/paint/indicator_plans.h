// The centre of an indicator: the middle of its frame (normalised first), snapped to device
// pixels when geometry snapping is on and the scale is usable.
#pragma once

#include "ui/paint/paint_item.h"

namespace ui::paint {

[[nodiscard]] RenderPoint indicatorCenter(const PaintItem& item, const PaintContext& context) noexcept;

}  // namespace ui::paint
