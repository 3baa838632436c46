// How input routing asks for a canvas view to be shown again after it changed something: the
// changed rectangle joins the runtime's dirty list with a frame request, and the view's
// accessibility publication and paint walk run at once, or, while an input scope is open, are
// recorded as the view's pending marks (views 0 to 31; later views are dropped) and carried out
// once when the outermost scope ends (repaintAndPublishView).
//
// Interaction snapshots tell whether a step changed what the view shows (focus, hover, press,
// the focus indicator); only a change asks for a refresh. UI thread only.
#pragma once

#include <cstddef>
#include <cstdint>

#include "ui/input/widget_queries.h"
#include "ui/paint/interaction_targets.h"
#include "ui/runtime/platform_error.h"

namespace ui::input {

// What a view shows of its interaction state: with the paint layer installed, the interaction
// targets it draws with; without it, input routing's own ids.
struct InteractionSnapshot {
  std::uint64_t focused;  // only while the view is input-active
  std::uint64_t hovered, pressed, focusVisibleWidget;
  std::uint8_t focusVisible;
  std::uint8_t cursor;
  std::uint8_t hasTargets;
  paint::InteractionTargets targets;
};

[[nodiscard]] InteractionSnapshot takeInteractionSnapshot(RuntimeState& state, std::size_t viewIndex) noexcept;
[[nodiscard]] bool sameInteractionState(const InteractionSnapshot& a, const InteractionSnapshot& b) noexcept;

// After an interaction step: when the snapshot changed, the widgets' live states follow the view's
// and the view is refreshed (the paint layer's presentation refresh when it has one, else the
// whole view is marked changed).
[[nodiscard]] PlatformError refreshIfChanged(RuntimeState& state, std::size_t viewIndex,
                                             const InteractionSnapshot& before) noexcept;

// The rectangle (view coordinates; absent or empty: the whole view) joins the dirty list and a
// frame is requested; then publication and painting run or are marked pending.
[[nodiscard]] PlatformError markViewChanged(RuntimeState& state, std::size_t viewIndex, WidgetRect rect) noexcept;
// Only the dirty list and the frame request.
void markViewDirtyWithoutPainting(RuntimeState& state, std::size_t viewIndex, WidgetRect rect) noexcept;

// Copies the view's focus, hover and press onto the widgets' own state bytes.
void syncWidgetStates(RuntimeState& state, std::size_t viewIndex) noexcept;

// The bounding box of two rectangles (an empty one does not count).
[[nodiscard]] WidgetRect uniteRects(WidgetRect a, WidgetRect b) noexcept;

// Tooltips of the view after an event of that kind (tooltips.h); 0 when the view has none.
[[nodiscard]] PlatformError reconcileViewTooltips(RuntimeState& state, std::size_t viewIndex,
                                                  std::uint8_t eventKind) noexcept;

// The view's hover cursor to the platform (configureGpuSurface, slot 29) when it offers it.
[[nodiscard]] PlatformError publishViewCursor(RuntimeState& state, std::size_t viewIndex) noexcept;

}  // namespace ui::input
