// The pointer questions of a canvas view: which widget lies under a view point (layer roots
// first, highest layer first; then the plain tree, later siblings and higher layers first), which
// widget a pointer over it targets, which listeners the pointer passes (the listener route, the
// 32 nearest, outermost first), and the view's hover state and cursor after the pointer moved or
// the tree changed.
//
// A view's routing program answers instead when set (routing_program.h); nothing in this
// system installs one. The built-in rules never fail: bad indexes, broken links, singular
// transforms and empty frames give no hit. Nothing allocates. UI thread only.
#pragma once

#include <cstddef>
#include <cstdint>

#include "ui/input/widget_queries.h"
#include "ui/paint/widget_layers.h"
#include "ui/runtime/platform_error.h"

namespace ui::input {

struct WidgetHit {
  std::uint64_t widgetId;
  std::uint64_t depth;
  std::uint64_t nodeIndex;
  WidgetRect frame;
  std::uint8_t kind;
  // The widget's states as it holds them now.
  std::uint8_t hovered, pressed, focused, disabled, selected, expandedValue, expandedPresent, required, readOnly,
      invalid;
  std::uint8_t role;  // explicit role
  std::uint8_t present;
};

[[nodiscard]] WidgetHit hitOf(NodeSpan tree, std::uint64_t index) noexcept;

// The interactive widget under the point.
[[nodiscard]] WidgetHit hitTestWidgetAtPoint(NodeSpan tree, float x, float y,
                                             const paint::LayerSettings& layers = {}) noexcept;
// The same test where pointer listeners are candidates whatever their kind.
[[nodiscard]] WidgetHit hitTestListenerAtPoint(NodeSpan tree, float x, float y,
                                               const paint::LayerSettings& layers = {}) noexcept;
// A link is its own target; otherwise the nearest interactive ancestor (the hit itself when none),
// and a grid cell's row instead of the cell.
[[nodiscard]] WidgetHit resolvePointerTarget(NodeSpan tree, const WidgetHit& hit) noexcept;

// Rebuilds the view's listener route from a listener hit (empty when absent).
void buildListenerRoute(InputViewState& input, NodeSpan tree, const WidgetHit& hit) noexcept;
// Drops the route's ids whose widgets no longer listen (gone, hidden, clipped away, disabled).
void pruneListenerRoute(InputViewState& input, NodeSpan tree) noexcept;

// Focus validity, hover and cursor, listener route and pressed widget after a pointer move (with
// a point) or a tree change (without one). Cursor codes: 0 arrow, 1 pointing hand, 2 text,
// 3 resize.
// knownHit, when given, is the interactive hit at the point that the caller already has.
void refreshPointerHover(RuntimeState& state, std::size_t viewIndex, float x, float y, bool pointGiven,
                         const WidgetHit* knownHit = nullptr) noexcept;

}  // namespace ui::input
