// Building and committing display lists: copying one command into a list together with the
// variable-length data it refers to, and committing a finished list as a canvas view's retained
// list once it keeps every budget. A committed list owns all its data.
#pragma once

#include <cstdint>

#include "ui/runtime/canvas_render_state.h"
#include "ui/runtime/platform_error.h"
#include "ui/runtime/render_records.h"

namespace ui::paint {

// A display list under construction: a fixed-capacity command array, its count and the side
// tables its commands' slices point into.
struct DisplayListBuffer {
  RenderCommand* commands;
  std::uint64_t count;
  std::uint64_t capacity;
  DisplayListSideData* side;
};

// Appends source to list, copying its gradient stops (only when its paint is a gradient), path
// elements, text bytes and glyphs to the end of the list's side tables and pointing the copy at
// them; pop_clip and pop_opacity are written with a zero payload. The table's limit error when a
// slice does not fit, DisplayListFull when the list is full. Nothing is rolled back on failure:
// the caller abandons the list.
[[nodiscard]] PlatformError copyDisplayListCommand(DisplayListBuffer& list, const RenderCommand& source) noexcept;

// Makes commands the view's retained list. Every budget is checked before anything changes: on
// an error (CanvasCommandLimitReached, CanvasPathElementLimitReached, CanvasGradientStopLimitReached,
// CanvasTextTooLarge, CanvasGlyphLimitReached) the view keeps its list, data and revision.
// Committing the view's own list only advances the revision.
[[nodiscard]] PlatformError commitDisplayList(CanvasRenderState& view, const RenderCommand* commands,
                                              std::uint64_t count) noexcept;

}  // namespace ui::paint
