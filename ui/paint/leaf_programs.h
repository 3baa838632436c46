// The separator lines of a grid's rows (kinds 4 and 5): a line along the bottom edge of every
// visible row child (kind 43) but the last, optionally inside a clip to the grid's frame.
#pragma once

#include <cstdint>

#include "ui/paint/appearance.h"
#include "ui/paint/display_list.h"

namespace ui::paint {

// Rows are the nodes whose parent is gridIndex, of kind 43 and not hidden, in node order; their
// laid-out frames are used. Lines: identity row id x 16 + 2, borderColor, surfaceBorderWidth,
// ends rounded to device pixels under geometry snapping; rows without area get none. With clip,
// the lines are enclosed in push_clip (grid id x 16 + 9, the grid's frame) and pop_clip. With
// the paint settings' control extension hook its leaf programs draw them (control_hooks.h).
[[nodiscard]] PlatformError drawLeafRows(DisplayListBuffer& list, const WidgetNode* nodes, std::uint64_t count,
                                         std::uint64_t gridIndex, const PaintContext& context, const PaintItem& grid,
                                         bool clip) noexcept;

}  // namespace ui::paint
