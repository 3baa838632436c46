// Filled and stroked paths into a display list's path table, as the chart, indicator and
// terminal recipes append them: the elements of one path are reserved together, so a path never
// lands half-written.
#pragma once

#include <cstdint>

#include "ui/paint/display_list.h"
#include "ui/runtime/render_records.h"

namespace ui::widgets {

struct PathStyle {
  bool stroke = false;  // stroke_path, else fill_path
  float strokeWidth = 0;
  std::uint8_t roundCap = 0;  // bit 0: round ends (the activity indicator's arc)
};

// Copies count elements into the list's path table and appends the path command. Nothing is
// appended and ChartPathElementListFull is answered when the table cannot take all of them;
// DisplayListFull when the command array is full.
[[nodiscard]] PlatformError appendPathCommand(paint::DisplayListBuffer& list, std::uint64_t identity,
                                              const PathElement* elements, std::uint64_t count, RenderColor color,
                                              PathStyle style) noexcept;

// Free elements left in the list's path table.
[[nodiscard]] std::uint64_t freePathElements(const paint::DisplayListBuffer& list) noexcept;

[[nodiscard]] constexpr PathElement pathPoint(PathVerb verb, RenderPoint p) noexcept {
  return PathElement{{p, {}, {}}, static_cast<std::uint8_t>(verb)};
}
[[nodiscard]] constexpr PathElement pathCubic(RenderPoint c1, RenderPoint c2, RenderPoint end) noexcept {
  return PathElement{{c1, c2, end}, static_cast<std::uint8_t>(PathVerb::CubicTo)};
}
[[nodiscard]] constexpr PathElement pathClose() noexcept {
  return PathElement{{}, static_cast<std::uint8_t>(PathVerb::Close)};
}

}  // namespace ui::widgets
