// The Tab-focus question a view's compiled Tab-focus hook answers: given every node's focus
// facts (whether it may take focus, whether it is a Tab stop, radio and group membership, its
// depth, parent and surface scope) and the focused node, which node Tab or Shift+Tab moves focus
// to. With a hook, moveTabFocus takes its answer for next and previous instead of the built-in
// walk. The view's group callback likewise names the item an arrow moves to inside a keyboard
// group. The call goes through callCompiledHook; an answer that breaks its contract ends the
// process with a fixed text. The byte layout is fixed here (little-endian); focus_hooks_test pins
// every offset. The request lives on the caller's stack (at most 1,024 nodes). UI thread only.
#pragma once

#include <cstddef>
#include <cstdint>

#include "ui/input/routing.h"

namespace ui::input {

namespace tab_focus {
inline constexpr std::uint8_t kOperation = 20;
inline constexpr std::size_t kHead = 6;
inline constexpr std::size_t kOperationAt = 0;  // u8
inline constexpr std::size_t kBackwardAt = 1;   // u8 1 for Shift+Tab
inline constexpr std::size_t kCountAt = 2;      // u16 node count
inline constexpr std::size_t kFocusedAt = 4;    // u16 focused node index, kNone without one
inline constexpr std::size_t kEntry = 7;        // per node, from kHead on
inline constexpr std::size_t kFlagsAt = 0;      // u8, the kFlag bits
inline constexpr std::size_t kDepthAt = 1;      // u16
inline constexpr std::size_t kParentAt = 3;     // u16, kNone for a root
inline constexpr std::size_t kScopeAt = 5;      // u16 the node's surface scope, kNone without one
inline constexpr std::uint8_t kFlagFocusable = 1, kFlagTabStop = 2, kFlagRadio = 4, kFlagRadioGroup = 8,
                              kFlagChecked = 16;
inline constexpr std::uint16_t kNone = 0xFFFF;
inline constexpr std::size_t kMaxNodes = 1024;
inline constexpr std::size_t kResult = 2;  // u16 the target node index, kNone for no move
}  // namespace tab_focus

namespace keyboard_group {
inline constexpr std::uint8_t kOperation0 = 34, kOperation1 = 10;
inline constexpr std::size_t kHead = 9;
inline constexpr std::size_t kDirectionAt = 2;     // u8 the focus direction (2 to 5)
inline constexpr std::size_t kTargetKindAt = 3;    // u8 wire kind of the current item
inline constexpr std::size_t kGroupKindAt = 4;     // u8 wire kind of its group, 63 without one
inline constexpr std::size_t kGroupAt = 5;         // u16 the group's node index, kNone without one
inline constexpr std::size_t kCountAt = 7;         // u16 node count
inline constexpr std::size_t kEntry = 4;           // per node, from kHead on
inline constexpr std::size_t kParentAt = 0;        // u16, kNone for a root
inline constexpr std::size_t kKindAt = 2;          // u8 wire kind
inline constexpr std::size_t kFlagsAt = 3;         // u8 bit 0 may take focus, bit 1 the current item, bit 2 Tab stop
inline constexpr std::uint16_t kNone = 0xFFFF;
inline constexpr std::size_t kMaxNodes = 1024;
inline constexpr std::size_t kResult = 2;  // u16 the item, kNone for none
}  // namespace keyboard_group

// The policy target questions to a composite widget's policy program (the node's policyHook): the
// item an arrow (direction 2 to 5) moves focus to from the node, for a toggle (kind 32), a menu
// item (41), a list item (42), a tab (46) and a radio (48). One layout for the five; the toggle
// marks its nodes by toggle role, the others by wire kind.
namespace policy_target {
inline constexpr std::size_t kHead = 5;
inline constexpr std::size_t kDirectionAt = 0;  // u8 the focus direction
inline constexpr std::size_t kNodeAt = 1;       // u16 the node asked about
inline constexpr std::size_t kCountAt = 3;      // u16 node count
inline constexpr std::size_t kEntry = 4;        // per node, from kHead on
inline constexpr std::size_t kParentAt = 0;     // u16, kNone for a root
inline constexpr std::size_t kRoleAt = 2;       // u8 toggle: 3 kind 9, 2 kind 13, 1 kind 32, 0 other; else wire kind
inline constexpr std::size_t kFlagsAt = 3;      // u8 toggle: 2 a kind-32 node that may take focus; else the
                                                // keyboard group's bits (focus, the asked node, Tab stop)
inline constexpr std::uint16_t kNone = 0xFFFF;
inline constexpr std::size_t kMaxNodes = 1024;
inline constexpr std::size_t kResult = 2;  // u16 the target node index, kNone for none
}  // namespace policy_target

enum class PolicyTarget : std::uint8_t { toggle, menu, list, tabs, radio };

// The policy a focused node of this kind is asked for its arrow target, if any.
[[nodiscard]] std::optional<PolicyTarget> policyTargetFor(std::uint8_t kind) noexcept;

// The item the node's policy program (not null) names for the arrow, observed as the policy
// requires (focus eligibility or Tab stop); none for kNone or an item that fails the observation.
[[nodiscard]] FocusTarget askPolicyTarget(PolicyTarget which, NodeSpan tree, const paint::ScrollObservationRequest& scroll,
                                          std::uint64_t index, std::uint8_t direction) noexcept;

// The item the view's group callback names for an arrow (direction 2 to 5) from the item at
// index inside its group; none for kNone.
[[nodiscard]] FocusTarget askKeyboardGroup(const void* callback, NodeSpan tree, const paint::ScrollObservationRequest& scroll,
                                           std::uint64_t index, std::uint8_t direction) noexcept;

struct SurfaceScopeTable;
// The hook's target for Tab (backward: Shift+Tab) from the focused node (none: no focus). The
// nodes' surface scopes take a view program's scope table when given (surface_hooks.h).
[[nodiscard]] FocusTarget askTabFocusHook(const void* hook, NodeSpan tree, const paint::ScrollObservationRequest& scroll,
                                          std::optional<std::uint64_t> focused, bool backward,
                                          const SurfaceScopeTable* scopes = nullptr) noexcept;

}  // namespace ui::input
