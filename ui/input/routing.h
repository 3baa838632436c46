// Routing questions about a view's widget tree: the widget a press on a node acts on
// (interaction target), which widgets may hold keyboard focus, and the event route of a widget
// (capture entries from the root, the target, bubble entries back up) in the runtime's shared
// route buffer.
//
// A view's compiled routing program answers focus moves, point routes and widget routes instead
// (routing_program.h); nothing installs one, so the built-in rules below are the behaviour. Pure reads of the tree except for the route buffer;
// UI thread only.
#pragma once

#include <cstddef>
#include <cstdint>

#include "ui/input/widget_queries.h"
#include "ui/paint/scroll_observations.h"
#include "ui/runtime/platform_error.h"

namespace ui::input {

// A widget that may take focus, or present 0 (all zero).
struct FocusTarget {
  std::uint64_t widgetId;
  std::uint64_t nodeIndex;
  WidgetRect frame;
  std::uint8_t kind;
  // The widget's states as it holds them now.
  std::uint8_t hovered, pressed, focused, disabled, selected, expandedValue, expandedPresent, required, readOnly,
      invalid;
  std::uint8_t present;
};

// The target record of node index of tree (no bounds check).
[[nodiscard]] FocusTarget focusTargetOf(NodeSpan tree, std::uint64_t index) noexcept;

// The nearest node from index up to the root with an id, enabled, and with an explicit press,
// toggle or drag action or an interactive kind.
[[nodiscard]] std::optional<std::uint64_t> interactionTarget(NodeSpan tree, std::uint64_t index) noexcept;

// The scroll observations of tree by the built-in rules alone (no semantic program), virtualised
// content planned with context. A view's routing asks through scrollRequestOf(view) instead, so
// that its semantic program answers them.
[[nodiscard]] paint::ScrollObservationRequest builtInScrollRequest(NodeSpan tree, const LayoutContext& context) noexcept;

// Whether the node may hold focus: nothing hidden on its chain, no collapsed disclosure above,
// an id, enabled, and focusable (explicit flag or focus action, a tree item, a focusable kind,
// or a widget that scrolls as scroll's semantics observe it). scroll is the tree's observation
// request.
[[nodiscard]] FocusTarget queryFocusEligibility(NodeSpan tree, std::uint64_t index,
                                                const paint::ScrollObservationRequest& scroll) noexcept;
// Eligible and visible through its clipping ancestors.
[[nodiscard]] FocusTarget queryVisibleFocusTarget(NodeSpan tree, std::uint64_t index,
                                                  const paint::ScrollObservationRequest& scroll) noexcept;
// The visible focus target of the first node with the id.
[[nodiscard]] FocusTarget runRoutingObservation(NodeSpan tree, std::uint64_t widgetId,
                                                const paint::ScrollObservationRequest& scroll) noexcept;

// Whether the widget of that view may take keyboard focus now.
[[nodiscard]] bool canWidgetTakeFocus(RuntimeState& state, std::size_t viewIndex, std::uint64_t widgetId) noexcept;

struct EventRoute {
  const RouteEntry* entries;
  std::uint64_t count;
  PlatformError error;  // WidgetDepthExceeded past 31 ancestors
};

// Writes the event route of the node into the runtime's route buffer: 2 x ancestors + 1 entries.
[[nodiscard]] EventRoute buildEventRoute(RuntimeState& state, NodeSpan tree, std::uint64_t index) noexcept;

}  // namespace ui::input
