/*
 * Copies a path's elements to the end of the list's shared element table and appends one command
 * that points at them.
 */
#include "ui/widgets/path_commands.h"

#include <algorithm>

#include "ui/paint/control_primitives.h"

namespace ui::widgets {

std::uint64_t freePathElements(const paint::DisplayListBuffer& list) noexcept {
  const std::uint64_t used = list.side->pathElementCount;
  // The comparison keeps the unsigned subtraction from wrapping when the table is at or past its
  // limit.
  return used < kMaxRenderPathElements ? kMaxRenderPathElements - used : 0;
}

PlatformError appendPathCommand(paint::DisplayListBuffer& list, std::uint64_t identity, const PathElement* elements,
                                std::uint64_t count, RenderColor color, PathStyle style) noexcept {
  // Both checks come before the first write, so a refused path leaves the list unchanged. With
  // both full, the path table's error is the one returned.
  if (count > freePathElements(list)) return PlatformError::ChartPathElementListFull;
  if (list.count >= list.capacity) return PlatformError::DisplayListFull;
  DisplayListSideData& side = *list.side;
  // Taken before the count grows. The command keeps this pointer, so the table must stay in place
  // while the command is in use.
  PathElement* at = side.pathElements + side.pathElementCount;
  std::copy(elements, elements + count, at);
  side.pathElementCount += count;
  RenderCommand& c = list.commands[list.count++];
  // Clears whatever the slot held, since the branches below set only some fields.
  c = RenderCommand{};
  if (style.stroke) {
    c.kind = static_cast<std::uint8_t>(RenderCommandKind::StrokePath);
    c.strokePath.elementId = identity;
    c.strokePath.path = {at, count};
    c.strokePath.strokeWidth = style.strokeWidth;
    c.strokePath.paint = paint::solidPaint(color);
    c.strokePath.roundCap = style.roundCap;
  } else {
    c.kind = static_cast<std::uint8_t>(RenderCommandKind::FillPath);
    c.fillPath.elementId = identity;
    c.fillPath.path = {at, count};
    c.fillPath.paint = paint::solidPaint(color);
  }
  return PlatformError::Success;
}

}  // namespace ui::widgets
