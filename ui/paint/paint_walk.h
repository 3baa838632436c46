// The paint walk of a canvas view: the view's laid-out widget tree becomes a fresh display list
// (roots in layer order, then the widgets hidden in place by a motion entry, then the own-layer
// widgets and overlays stacked by layer and index, then the dragged widget's replica on top),
// which is compared with the view's retained list, committed within its budgets, followed by the
// caret and loop tracks; what changed becomes dirty rectangles and one platform invalidation.
//
//   PaintWalkResult r{};
//   paintWalk(r, state, viewIndex);   // r.error, r.changed
//
// UI thread. The list and its scratch live in per-thread storage made once per thread; a walk
// allocates nothing else, except the request and answer of a compiled plan it asks for. A view
// whose paint settings carry a compiled hook the walk does not serve is refused with
// UnsupportedService; served are its paint-walk-plan hook, whose plan the walk follows
// (paint_walk_plan.h), its presentation hook, whose plan answers the presentation lookups
// (presentation.h), and its routing program, which names the pressed widget through input
// routing's service.
#pragma once

#include <cstddef>
#include <cstdint>

#include "ui/paint/display_list.h"
#include "ui/paint/render_dispatch.h"
#include "ui/runtime/platform_error.h"
#include "ui/runtime/runtime_state.h"

namespace ui::paint {

struct PaintWalkResult {
  PlatformError error;
  std::uint8_t changed;  // 1 when the new list differed from the retained one
};

void paintWalk(PaintWalkResult& result, RuntimeState& state, std::size_t viewIndex) noexcept;
// The same walk over the given interaction state instead of the one input routing keeps.
void paintWalkWithInputs(PaintWalkResult& result, RuntimeState& state, std::size_t viewIndex,
                         const InteractionInputs& inputs) noexcept;

// The walk's list of this thread, as the last walk left it (what it committed, or what it had
// appended when it failed).
[[nodiscard]] const DisplayListBuffer& lastWalkDisplayList() noexcept;

// The paint tree of a view (its retained nodes, layout context and content bounds).
[[nodiscard]] PaintTree viewPaintTree(const ViewRecord& view) noexcept;

// The presentation root bounds the running walk of this thread published; absent outside a
// walk.
[[nodiscard]] CommandExtent publishedPresentationRootBounds() noexcept;

// The layer services' paint walk entry, answering the walk's error.
PlatformError paintWalkEntry(void* context, RuntimeState* state, std::size_t viewIndex) noexcept;

}  // namespace ui::paint
