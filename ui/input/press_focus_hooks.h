// The press-focus questions a canvas view's view program answers (the pointer-intent family 29):
// where keyboard focus goes when a primary press lands on a widget (operation 0), and whether the
// chosen change is stored (operation 5). Without a program applyPressFocus (input_dispatch.h)
// keeps its built-in rule: a press target that can take focus becomes the focus (and the
// text-input focus for a text input), anything else clears both, and the focus-visible flag
// clears. Every call goes through callCompiledHook; an answer that breaks its contract ends the
// process with a fixed text. The byte layouts are fixed here (little-endian);
// press_focus_hooks_test pins every offset. UI thread only; nothing allocates.
#pragma once

#include <cstddef>
#include <cstdint>

namespace ui::input {

namespace press_focus {
inline constexpr std::uint8_t kFamily = 29;
inline constexpr std::size_t kRequest = 6;
inline constexpr std::size_t kFamilyAt = 0, kOperationAt = 1;
// Operation 0, the target: u8 1, u8 the press target's state, u16 its wire kind (63 sent as 0,
// 0 without a target).
inline constexpr std::uint8_t kTarget = 0;
inline constexpr std::size_t kOneAt = 2, kStateAt = 3, kKindAt = 4;
inline constexpr std::uint8_t kNoTarget = 0, kTargetUnfocusable = 1, kTargetFocusable = 3;
// Its answer, below 16: without kDecides nothing changes; with it, the target becomes the focus
// (kFocus), the text-input focus (kTextFocus), and the focus-visible flag clears (kClearVisible).
inline constexpr std::uint8_t kFocus = 1, kTextFocus = 2, kClearVisible = 4, kDecides = 8;
// Operation 5, the commit: u8 change flags, then three zero bytes; the answer 1 stores the new
// focus, 0 keeps the old.
inline constexpr std::uint8_t kCommit = 5;
inline constexpr std::size_t kChangesAt = 2;
inline constexpr std::uint8_t kFocusChanges = 1, kTextFocusChanges = 2;
inline constexpr std::size_t kResult = 1;
}  // namespace press_focus

// The program's answer to the target question, checked (below 16).
[[nodiscard]] std::uint8_t askPressFocusTarget(const void* program, std::uint8_t targetState,
                                               std::uint16_t wireKind) noexcept;
// The program's answer to the commit question, checked (0 or 1).
[[nodiscard]] bool askPressFocusCommit(const void* program, std::uint8_t changes) noexcept;

}  // namespace ui::input
