// The shell plan: a window's declared views (toolbars docked to its edges, sidebars, a status
// bar, floating surfaces, containers with their controls, its main web view) become frames in
// the window's content area, and the views are created (a window's first plan) or moved (every
// resize or frame change) through the view admission. The content area is the window minus the
// larger of the safe-area and keyboard inset of each edge when the window is the one the last
// surface report named. A plan keeps nothing between runs. UI thread only; no allocation.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "ui/bridge/bridge_router.h"
#include "ui/bridge/views/view_descriptor.h"
#include "ui/runtime/scene_records.h"

namespace ui::bridge {

inline constexpr std::size_t kMaxPlanEntries = 128;

// Where created views' labels go (create mode); borrowed from the declarations.
struct CreatedLabels {
  std::string_view labels[kMaxPlanEntries];
  std::size_t count;
};

struct PlannedViewOutcome {
  PlatformError error;
  bool created;
};

// The window's content rectangle (origin and size inside the window).
[[nodiscard]] Rect shellContentRect(const BridgeRouter& router, std::uint64_t windowId) noexcept;

// A docked declaration against the rect: top and bottom take the rect's width and their
// height, left and right their width and the rect's height; sizes held to the bounds present.
[[nodiscard]] Rect dockDeclarationFrame(const ViewDeclaration& declaration, Rect rect) noexcept;

// Plans and applies. Update mode moves existing views (frame and layer only; a view closed
// meanwhile counts as moved); otherwise views are created and their labels appended to created.
// InvalidViewOptions for a parent that is missing or part of a cycle (after the placeable
// declarations were applied), ViewLimitReached past 128 entries, or the first view's refusal.
[[nodiscard]] PlatformError planShellWindow(BridgeRouter& router, std::uint64_t windowId,
                                            const ViewDeclaration* declarations, std::size_t count, Rect content,
                                            bool updateMode, CreatedLabels* created) noexcept;

[[nodiscard]] PlannedViewOutcome applyPlannedView(BridgeRouter& router, const ViewDescriptor& descriptor,
                                                  bool updateMode) noexcept;

// Plans a window with shell declarations again over its current content rect; a window the
// shell keeps no declarations for succeeds at once.
[[nodiscard]] PlatformError relayoutShellWindow(BridgeRouter& router, std::uint64_t windowId) noexcept;

// The descriptor a placed declaration is applied with.
[[nodiscard]] ViewDescriptor declarationDescriptor(const ViewDeclaration& declaration, std::uint64_t windowId,
                                                   Rect frame) noexcept;

}  // namespace ui::bridge
