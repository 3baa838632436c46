// What moves on a canvas view while its tree stays still: the caret of the visibly focused text
// input blinks, skeletons pulse, busy indicators spin or pulse segment by segment. After each
// commit the paint walk writes these as motion tracks of the view's render state (keyed by the
// identity of the command they animate) with a loop region each, keeps the start times of the
// loops that stay, and retires the tracks of the widgets that left.
#pragma once

#include <cstdint>

#include "ui/paint/interaction_targets.h"
#include "ui/runtime/canvas_paint_state.h"
#include "ui/runtime/canvas_render_state.h"
#include "ui/runtime/paint_context.h"
#include "ui/runtime/widget_records.h"

namespace ui::paint {

inline constexpr std::uint64_t kCaretDelayNs = 500'000'000;

// One step over the tree at time nowNs (the later of the view's two clocks). Full lists end the
// step quietly.
void stepCaretAndLoops(CanvasRenderState& render, CanvasPaintState& paint, const InteractionInputs& inputs,
                       const WidgetNode* nodes, std::uint64_t count, const PaintContext& context,
                       std::uint64_t nowNs) noexcept;

// The track with the key, or null.
[[nodiscard]] const CanvasMotion* findMotionTrack(const CanvasRenderState& render, std::uint64_t key) noexcept;

}  // namespace ui::paint
