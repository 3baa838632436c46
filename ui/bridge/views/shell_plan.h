// The shell plan: a window's declared views (toolbars docked to its edges, sidebars, a status
// bar, floating surfaces, containers with their controls, its main web view) become frames in
// the window's content area, and the views are created (a window's first plan) or moved (every
// resize or frame change) through the view admission. The content area is the window minus the
// larger of the safe-area and keyboard inset of each edge when the window is the one the last
// surface report named. A plan keeps nothing between runs. UI thread only; no allocation.
//
// With the runtime's shell-plan hook (CompiledHookTable.shellPlan) set, the frames are the
// hook's; the views are applied from its entries the same way. With the shell-coordination hook
// set, how each entry is applied (main web view, move or create, a missing view, the rollback
// list) is its decision (mode 2, shell_coordination.h). Request (little-endian, at most
// 21,651 bytes): u8 2, u16 declaration count, the content rect (4 f32), then per declaration
// u8 kind, u8 dock edge (255 when not docked), u8 axis (bit 0 vertical, bit 1 axisSet), u8
// floating, u8 present bits (bit 0 x, then y, width, height, minWidth, minHeight, maxWidth,
// maxHeight), eight f32 in that order (0 when absent), the label and the parent label each as
// u16 length and bytes (0xFFFF and no bytes for no parent). A label over 64 bytes ends the
// process with "invalid shell label length", more than 128 declarations with "invalid shell
// declaration count". Answer (3 to 6,403 bytes): u8 mode (0 every declaration placed, 1 some:
// the plan then ends with InvalidViewOptions after applying them), u16 entry count n, n entries
// of 50 bytes: u16 declaration index, the frame relative to the parent (4 f32), the absolute
// origin (2 f32), 24 bytes not read. A size other than 3 + 50 n or a mode above 1 ends it with
// "invalid compiled shell plan", n above the count (or below it in mode 0) with "invalid
// compiled shell plan count", an index at or past the count or given twice with "invalid
// compiled shell plan index".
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

// One placed declaration: its index, its frame relative to its parent, its absolute origin in
// window content coordinates.
struct ShellPlanEntry {
  std::size_t declaration;
  Rect frame;
  float originX, originY;
};

// A plan's frames in the order they are applied, and how the plan ends after applying them.
struct ShellPlanFrames {
  ShellPlanEntry entries[kMaxPlanEntries];
  std::size_t count = 0;
  PlatformError end = PlatformError::Success;  // InvalidViewOptions, ViewLimitReached
};

// The built-in frames of the declarations, without applying anything.
void planShellFrames(const ViewDeclaration* declarations, std::size_t count, Rect content,
                     ShellPlanFrames& out) noexcept;

// The frames as the shell-plan hook (not null) answers them.
void askShellPlan(ExtensionHook hook, const ViewDeclaration* declarations, std::size_t count, Rect content,
                  ShellPlanFrames& out) noexcept;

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
