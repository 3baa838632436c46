// Tooltips of a canvas view: widgets of kind 40 with their own layer, bound to the widget they
// are a child of (or, failing that, to a sibling: a child of that widget's parent). At most one
// shows at a time: after its reveal delay (600 ms, or the tooltip's own delay when 0 or more)
// while the pointer rests on its widget, at once within the 400 ms cooldown after the last one
// hid, at once when keyboard focus reaches the widget. It hides when the pointer leaves the
// widget, the tooltip and the corridor between them (with a 400 ms grace inside the corridor),
// when the pointer is pressed, when focus leaves, or when it is dismissed. Nothing new shows
// while the application is inactive or the window unfocused.
//
// The shown and pending ids, their deadlines and the cooldown live in the view's canvas render
// state, whose timers the frame step runs; the anchors and the corridor point are the view's
// input state. A view's tooltip program decides binding, visibility, intents and
// reconciliation when set (tooltip_hooks.h); nothing in this system installs one. UI thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "ui/input/widget_queries.h"
#include "ui/runtime/platform_error.h"

namespace ui::input {

// The reveal delay and the cooldown are the view's paint settings (tooltipRevealDelayMs,
// tooltipCooldownMs); the grace period is fixed.
inline constexpr std::uint64_t kTooltipGraceNs = 400'000'000;

// Kinds: 0 pointer over a widget (widget, point, phase), 1 pointer point without a target
// (point, hide flag), 2 pointer gone, 3 pointer event with a live point, 4 re-evaluate with the
// stored point, 5 bindings changed, 6 focus moved to a widget, 7 focus lost, 8 and above reset.
struct TooltipEvent {
  std::uint8_t kind = 0;
  std::uint64_t widgetId = 0;  // kinds 0 and 6; kind 5: the pointer widget
  float x = 0, y = 0;          // kinds 0, 1 and 3
  std::uint64_t flags = 0;     // kind 0: the pointer phase (low byte); kind 1: bit 0 hide
  // Kind 0 from a dispatch that has already stored the new hover: the widget hovered before it.
  std::uint64_t previousHovered = 0;
  bool previousGiven = false;
  // Kind 5: the pointer widget's tooltip before the change, and the focus widget with its tooltip
  // before the change (0: none).
  std::uint64_t previousTooltip = 0, focusWidget = 0, focusPreviousTooltip = 0;
};

[[nodiscard]] PlatformError reconcileTooltips(RuntimeState& state, std::size_t viewIndex,
                                              const TooltipEvent& event) noexcept;
// Enter or Space on the focused widget at index dismisses its tooltip: with a bound tooltip the
// view's tooltip program is told (without one nothing changes) and the tooltips are placed again.
[[nodiscard]] PlatformError dismissTooltipByKey(RuntimeState& state, std::size_t viewIndex,
                                                std::uint64_t index) noexcept;
// The tooltip widget tooltipId was dismissed as a surface: it is no longer shown or pending (the
// view's tooltip program decides when it has one).
void forgetDismissedTooltip(RuntimeState& state, std::size_t viewIndex, std::uint64_t tooltipId) noexcept;
// Applies the shown tooltip to the tooltip widgets' hidden flags, rebuilds the semantic tree
// and marks what changed dirty.
[[nodiscard]] PlatformError placeTooltips(RuntimeState& state, std::size_t viewIndex) noexcept;
// The tooltip widget bound to the widget at index (a view's tooltip program answers instead,
// tooltip_hooks.h); with the tree's own-layer widgets (ownLayerNodesOf) only they are looked at.
[[nodiscard]] std::optional<std::uint64_t> findBoundTooltip(NodeSpan tree, std::uint64_t index,
                                                            const OwnLayerNodes* layers = nullptr) noexcept;
// Sets the hidden flag of every tooltip widget except the shown one.
void decideTooltipVisibility(WidgetNode* nodes, std::uint64_t count, std::uint64_t shownId) noexcept;
// Inside the rectangle, or inside one of the four triangles from the apex to its edges
// (within half a unit of an edge).
[[nodiscard]] bool pointInTooltipCorridor(WidgetRect rect, float px, float py, float ax, float ay) noexcept;

}  // namespace ui::input
