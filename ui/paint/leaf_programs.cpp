/*
 * Walks a grid's nodes twice, first to find the last visible row and then to append one line under
 * each row before it that has area. The same row test serves both walks, so they agree on which
 * row is last. An installed control extension hook takes over the whole job before anything is
 * appended.
 */
#include "ui/paint/leaf_programs.h"

#include <cmath>

#include "ui/paint/control_hooks.h"
#include "ui/paint/control_primitives.h"

namespace ui::paint {

namespace {

bool isRowOf(const WidgetNode& n, std::uint64_t grid) noexcept {
  return (n.hasParent & 1) != 0 && n.parentIndex == grid && (n.kind & 0x3F) == 43 && (n.hidden & 1) == 0;
}

// At scale 2, 10.3 becomes 20.6 device pixels, rounds to 21 and comes back as 10.5.
float snapped(float v, const PaintContext& c) noexcept {
  if ((c.snapGeometry & 1) == 0 || !std::isfinite(c.scale) || !(c.scale > 0)) return v;
  return std::round(v * c.scale) / c.scale;
}

}  // namespace

PlatformError drawLeafRows(DisplayListBuffer& list, const WidgetNode* nodes, std::uint64_t count,
                           std::uint64_t gridIndex, const PaintContext& context, const PaintItem& grid,
                           bool clip) noexcept {
  if (context.controlExtensionHook != nullptr)
    return drawHookedLeafRows(list, nodes, count, gridIndex, context, grid, clip);
  if (clip) {
    if (const PlatformError e = appendPushClip(list, commandIdentity(grid.drawingId, 9), grid.frame, {});
        e != PlatformError::Success)
      return e;
  }
  std::uint64_t last = count;
  for (std::uint64_t i = 0; i < count; ++i)
    if (isRowOf(nodes[i], gridIndex)) last = i;
  // With no row at all, last stays at count and this walk skips every node.
  for (std::uint64_t i = 0; i < last; ++i) {
    const WidgetNode& row = nodes[i];
    if (!isRowOf(row, gridIndex)) continue;
    WidgetRect f = row.layoutFrame;
    if (f.width < 0) f.x += f.width, f.width = -f.width;
    if (f.height < 0) f.y += f.height, f.height = -f.height;
    // A flat row gets no line but still counts in the walk above, so a flat final row leaves the
    // line under the row before it.
    if (!(f.width > 0) || !(f.height > 0)) continue;
    const float y = snapped(f.y + f.height, context);
    if (const PlatformError e = appendLine(list, commandIdentity(row.id, 2), {snapped(f.x, context), y},
                                           {snapped(f.x + f.width, context), y}, context.surfaceBorderWidth,
                                           toRenderColor(context.borderColor));
        e != PlatformError::Success)
      return e;
  }
  return clip ? appendPopClip(list) : PlatformError::Success;
}

}  // namespace ui::paint
