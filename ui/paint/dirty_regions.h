// Marking part of a view for redrawing: the rectangle joins the runtime's short dirty list, a
// frame is requested, and a canvas view publishes its accessibility tree and, when it paints,
// runs its paint walk through the layer services.
#pragma once

#include <cstddef>

#include "ui/runtime/platform_error.h"
#include "ui/runtime/runtime_state.h"

namespace ui::paint {

// rect is in the view's coordinates. It is clamped to the view; nothing left records the whole
// view. With eight rectangles recorded the list keeps them and drops this one. While an input
// scope is open a canvas view is only marked for publication and repaint (the scope's close does
// both); otherwise it publishes and, when it paints, runs its paint walk. Answers the status of
// the publication or paint walk it runs; viewIndex must name an existing view.
[[nodiscard]] PlatformError markViewDirtyRegion(RuntimeState& state, std::size_t viewIndex, Rect rect) noexcept;

// Only the bookkeeping: the clamped rectangle (or the whole view) joins the dirty list and a
// frame is requested; nothing is published or painted.
void recordViewDirtyRegion(RuntimeState& state, std::size_t viewIndex, Rect rect) noexcept;

}  // namespace ui::paint
