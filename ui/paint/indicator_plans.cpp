#include "ui/paint/indicator_plans.h"

#include <algorithm>
#include <cmath>

namespace ui::paint {

RenderPoint indicatorCenter(const PaintItem& item, const PaintContext& context) noexcept {
  RenderRect f = item.frame;
  if (f.width < 0) f.x += f.width, f.width = -f.width;
  if (f.height < 0) f.y += f.height, f.height = -f.height;
  const float s = context.scale;
  if ((context.snapGeometry & 1) != 0 && std::isfinite(s) && s > 0) {
    const float x0 = std::round(f.x * s) / s, x1 = std::round((f.x + f.width) * s) / s;
    const float y0 = std::round(f.y * s) / s, y1 = std::round((f.y + f.height) * s) / s;
    f = {x0, y0, std::max(x1 - x0, 0.0f), std::max(y1 - y0, 0.0f)};
  }
  return {f.x + f.width / 2, f.y + f.height / 2};
}

}  // namespace ui::paint
