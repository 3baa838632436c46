// The selection questions a widget's compiled policy program answers: which nodes form the
// group of the widget being selected (list items, tabs, menu items, radios, tree items), whether
// a menu item may be selected at all, and which node is a radio's group or a tree item's root.
// Without a program the built-in groups of selection.h decide. Each request is a 5-byte head
// (question, u16 asking node, u16 node count) and one entry per node; a view of more than 1,024
// nodes ends the process before asking, and answers that break their contract end it with a
// fixed text. The byte layouts are fixed here (little-endian); selection_hooks_test pins every
// offset. UI thread only; nothing allocates.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "ui/input/widget_queries.h"

namespace ui::input {

enum class SelectionPolicy : std::uint8_t { list, tabs, menu, radio, tree };

namespace selection_policy {
inline constexpr std::size_t kMaxNodes = 1024;
inline constexpr std::uint8_t kSelect = 8, kTarget = 0;  // question bytes
inline constexpr std::size_t kHead = 5;
inline constexpr std::size_t kQuestionAt = 0, kAskerAt = 1, kCountAt = 3;  // u8, u16, u16
inline constexpr std::size_t kEntry = 4, kTreeEntry = 6;
inline constexpr std::size_t kParentAt = 0;  // u16, 0xFFFF for none
inline constexpr std::size_t kClassAt = 2;   // u8, by policy (below)
inline constexpr std::size_t kFlagsAt = 3;   // u8
inline constexpr std::size_t kFieldAt = 4;   // u16 tree entries only: the widget's kind code
inline constexpr std::uint8_t kFocusEligible = 1, kFocusTarget = 2, kSelected = 4;
inline constexpr std::uint8_t kSelectedFlag = 8;  // menu entries: the selected flag alone
inline constexpr std::uint8_t kExpanded = 8;      // tree entries: an explicit expanded state, open
inline constexpr std::uint8_t kTreeItem = 1, kTreeRoot = 2;  // tree entry class bits
inline constexpr std::uint16_t kNone = 0xFFFF;
}  // namespace selection_policy

// The policy a widget's selection asks (list, tabs, menu, radio or tree), none for other widgets.
[[nodiscard]] std::optional<SelectionPolicy> selectionPolicyOf(const WidgetNode& n) noexcept;

// Asks the asking node's program which nodes are its group (members[i] 1 or 0, tree.count of
// them); answers false when a menu program refuses the selection.
[[nodiscard]] bool askSelectionGroup(NodeSpan tree, SelectionPolicy policy, std::uint64_t asker,
                                     std::uint8_t* members) noexcept;

// Asks the node's program for its radio group or tree root (radio or tree policy).
[[nodiscard]] std::optional<std::uint64_t> askPolicyTarget(NodeSpan tree, SelectionPolicy policy,
                                                           std::uint64_t asker) noexcept;

}  // namespace ui::input
