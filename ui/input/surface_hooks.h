// The questions a canvas view's programs answer about its surfaces: the view program (its
// interaction program) permits a dismissal, says whether focus returns, which states and
// listener-route entries inside the closed surface are cleared, and which surface scopes each
// node; the focus-return program names the node focus goes to. Without a program the built-in
// rules of surfaces.h decide. Every call goes through callCompiledHook; an answer that breaks
// its contract ends the process with a fixed text. Programs are asked for trees of at most 1,024
// nodes (a canvas view's budget); the requests live on the caller's stack. The byte layouts are
// fixed here (little-endian); surface_hooks_test pins every offset. UI thread only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "ui/input/widget_queries.h"

namespace ui::input {

inline constexpr std::size_t kMaxProgramSurfaceNodes = 1024;
inline constexpr std::uint16_t kNoSurfaceIndex = 0xFFFF;

namespace surface_dismissal {
inline constexpr std::uint8_t kFamily = 28;
inline constexpr std::size_t kRequest = 3;  // family, question, argument
inline constexpr std::size_t kQuestionAt = 1, kArgumentAt = 2;
inline constexpr std::uint8_t kPermit = 0, kReturnFocus = 2, kClearStates = 3, kListeners = 4;
// Permit argument bits.
inline constexpr std::uint8_t kSurfaceValid = 1, kSurfaceHidden = 2;
// Clear-states argument bits (membership after focus returned) and answer bits.
inline constexpr std::uint8_t kFocusVisibleInside = 1, kHoveredInside = 2, kPressedInside = 4;
inline constexpr std::uint8_t kClearFocusVisibleId = 1, kClearFocusVisible = 2, kClearHovered = 4,
                              kClearCursor = 8, kClearPressed = 16;
// Listener request: family, question, u16 entry count, then one byte per route entry (1 inside).
inline constexpr std::size_t kListenerCountAt = 2, kListenerEntriesAt = 4;
}  // namespace surface_dismissal

namespace surface_scope {
inline constexpr std::uint16_t kDismissal = 21;  // the scope whose surface a dismissal closes
inline constexpr std::uint16_t kSurfaces = 277;  // surface scopes (Tab cycles inside them)
inline constexpr std::uint16_t kMenus = 533;     // menu scopes
inline constexpr std::size_t kHead = 4;          // u16 operation, u16 node count
inline constexpr std::size_t kNode = 7;
inline constexpr std::size_t kClassAt = 0;   // u8 bits 0-1 class, bit 2 hidden, bit 3 own layer
inline constexpr std::size_t kParentAt = 1;  // u16, kNoSurfaceIndex for none
inline constexpr std::size_t kLayerAt = 3;   // i32 effective layer of anchored surface-kind nodes, else 0
inline constexpr std::uint8_t kClassDialog = 1, kClassMenu = 2, kClassTooltip = 3, kHidden = 4, kOwnLayer = 8;
// The answer: a u16 head index, then three u16 indexes per node.
}  // namespace surface_scope

namespace focus_return {
inline constexpr std::uint8_t kOperation = 22;
inline constexpr std::size_t kHead = 6;  // u8 22, u8 flags, u16 node count, u16 surface index
inline constexpr std::size_t kFlagsAt = 1, kCountAt = 2, kSurfaceAt = 4;
inline constexpr std::uint8_t kFocusInside = 1;  // the focused widget lies inside the surface
inline constexpr std::size_t kNode = 3;          // u8 flags, u16 parent
inline constexpr std::uint8_t kFocusTarget = 1, kOwnLayer = 2, kSurfaceKind = 4;
inline constexpr std::size_t kResult = 2;  // u16 node index or kNoSurfaceIndex
}  // namespace focus_return

// The view program's answer to a dismissal question (question 4 has its own call).
[[nodiscard]] std::uint8_t askSurfaceDismissal(const ViewRecord& view, std::uint8_t question,
                                               std::uint8_t argument) noexcept;
// Fills keep[i] (1 keep, 0 drop) for each of the count listener-route entries from inside[i].
void askSurfaceListeners(const ViewRecord& view, const std::uint8_t* inside, std::size_t count,
                         std::uint8_t* keep) noexcept;

struct SurfaceScopeTable {
  std::uint16_t head;
  std::uint16_t entries[3 * kMaxProgramSurfaceNodes];  // three per node
};
// The view program's scope table for one of the surface_scope operations, validated.
void computeSurfaceScopes(const ViewRecord& view, std::uint16_t operation, SurfaceScopeTable& table) noexcept;

// The focus-return program's target for the surface (flags: focus_return bits).
[[nodiscard]] std::optional<std::uint64_t> resolveFocusReturn(const ViewRecord& view, const void* program,
                                                              std::uint64_t surface, std::uint8_t flags) noexcept;

}  // namespace ui::input
