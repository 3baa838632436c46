// Surfaces of a canvas view (overlays 19 to 21, popups and menus 23 to 25, tooltips 40): which
// surface scopes a widget, dismissing one (it is hidden, and focus, hover, press, tooltips and the
// listener route stop pointing into it), and where focus returns when the dismissed surface held
// it: its anchor, else the anchor's first focusable child, else nowhere.
//
// A view's view program (permission, focus return, cleared states, listeners and the scope a
// dismissal closes) or focus-return program decides instead when the view carries one
// (surface_hooks.h). UI thread only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "ui/input/widget_queries.h"
#include "ui/runtime/platform_error.h"

namespace ui::input {

struct SurfaceDismissal {
  std::uint64_t surfaceId;
  WidgetRect visible;  // the clipped drawn rectangle, for repainting
  std::uint8_t present;
  PlatformError status;  // of the semantic rebuild
};

// Dismisses the surface that scopes the node: the first open surface on its chain, or the
// topmost open popup anchored to a node of the chain.
[[nodiscard]] SurfaceDismissal dismissSurfaceScope(RuntimeState& state, std::size_t viewIndex,
                                                   std::uint64_t index) noexcept;
[[nodiscard]] SurfaceDismissal dismissSurface(RuntimeState& state, std::size_t viewIndex,
                                              std::uint64_t surface) noexcept;
// The widget focus goes to when the surface closes; none for a surface that is not anchored.
[[nodiscard]] std::optional<std::uint64_t> focusReturnTarget(RuntimeState& state, std::size_t viewIndex,
                                                             std::uint64_t surface) noexcept;

// The open surface (kinds 19 to 21 and 23 to 25) on the node's chain, nearest first.
[[nodiscard]] std::optional<std::uint64_t> surfaceScopeOf(NodeSpan tree, std::uint64_t index) noexcept;
// The same for a view: with a view program, a node that is no open surface takes its scope
// table's answer (the first index of its entry) when that names one.
[[nodiscard]] std::optional<std::uint64_t> surfaceScopeOf(const ViewRecord& view, std::uint64_t index) noexcept;
struct SurfaceScopeTable;
// The same walk over a view program's surface-scope table (null: the built-in rule alone); with
// the tree's own-layer widgets (ownLayerNodesOf), the popups anchored on the chain are looked for
// among them instead of among all nodes.
// UINT64_MAX when there is none.
[[nodiscard]] std::uint64_t surfaceScopeIndexIn(NodeSpan tree, std::uint64_t index, const SurfaceScopeTable* table,
                                                const OwnLayerNodes* layers) noexcept;
// The same as an optional index. Inline: GCC returns an optional index from a call through the
// stack with a byte store read back as a word, which stalls on store forwarding.
[[nodiscard]] inline std::optional<std::uint64_t> surfaceScopeIn(NodeSpan tree, std::uint64_t index,
                                                                 const SurfaceScopeTable* table,
                                                                 const OwnLayerNodes* layers = nullptr) noexcept {
  const std::uint64_t at = surfaceScopeIndexIn(tree, index, table, layers);
  if (at == UINT64_MAX) return std::nullopt;
  return at;
}
// The view program's surface-scope table for the view, asked afresh (valid until the next call);
// null without a program or for a tree above a program's node budget.
[[nodiscard]] const SurfaceScopeTable* programSurfaceScopes(const ViewRecord& view) noexcept;
// Whether the node is the surface or lies inside it.
[[nodiscard]] bool insideSurface(NodeSpan tree, std::uint64_t node, std::uint64_t surface) noexcept;

}  // namespace ui::input
