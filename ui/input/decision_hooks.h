// The keyboard-focus, drag and selection-press decisions asked of a view's view program: each
// question of the built-in tables (focus_moves.h decideKeyboardFocus, input_dispatch.h
// decideDrag, whether a release over selected text keeps its press target) goes to the program
// when the view carries one, and its one-byte answer stands for the table's. The call goes
// through callCompiledHook; an answer outside the question's set ends the process with a fixed
// text. The byte layouts are fixed here (little-endian); decision_hooks_test pins every offset.
// UI thread only; nothing allocates.
#pragma once

#include <cstddef>
#include <cstdint>

#include "ui/input/focus_moves.h"

namespace ui::input {

namespace keyboard_focus {
inline constexpr std::uint8_t kOperation = 34;
inline constexpr std::size_t kRequest = 10;
inline constexpr std::size_t kFamilyAt = 1, kPhaseAt = 2, kOpAt = 3, kModifiersAt = 4;
inline constexpr std::size_t kKind1At = 5, kKind2At = 6, kKind3At = 7;  // wire kinds: 63 sent as 0, 63 absent
inline constexpr std::size_t kFlagsAt = 8;                              // u16
inline constexpr std::uint8_t kAbsent = 63;
}  // namespace keyboard_focus

namespace drag_decision {
inline constexpr std::uint8_t kOperation = 35;
inline constexpr std::size_t kRequest = 16;
inline constexpr std::size_t kFamilyAt = 1, kPhaseAt = 2, kFlagsAt = 3, kExtraAt = 4;  // then three zero bytes
inline constexpr std::size_t kDxAt = 8, kDyAt = 12;                                    // f32
}  // namespace drag_decision

namespace selection_press {
inline constexpr std::uint8_t kOperation = 32;
inline constexpr std::size_t kRequest = 5;
inline constexpr std::size_t kPhaseAt = 1, kFlagsAt = 2, kKindAt = 3;  // u8 route phase, u8, u16 wire kind
inline constexpr std::uint8_t kHit = 1, kAlways = 2, kOwner = 4, kActive = 8, kSpans = 16, kOwnText = 32,
                              kRichText = 64;
}  // namespace selection_press

namespace keyboard_participation {
inline constexpr std::uint8_t kOperation = 33;
inline constexpr std::size_t kRequest = 5;
inline constexpr std::size_t kPressingAt = 1, kFlagsAt = 2, kKindAt = 3;  // u8, u8, u16 kind code (0: no widget)
inline constexpr std::uint8_t kWidget = 1, kAlreadyTarget = 2, kExists = 4, kTreeItem = 8;
}  // namespace keyboard_participation

// Whether a key pressed on the widget makes it the view's keyboard target (the widget typed keys
// go to): a list item that is not a tree item and is not the target yet; the view program decides
// instead when the view carries one.
[[nodiscard]] bool keyboardParticipates(RuntimeState& state, std::size_t viewIndex, std::uint64_t widgetId,
                                        bool pressing) noexcept;

// The program's answer to a keyboard-focus question (program null: the built-in table).
[[nodiscard]] std::uint8_t decideKeyboardFocusFor(const void* program, const FocusQuestion& q) noexcept;

// The program's drag decision (program null: the built-in table).
[[nodiscard]] std::uint8_t decideDragFor(const void* program, std::uint8_t family, std::uint8_t phase,
                                         std::uint8_t flags, std::uint8_t extra, float dx, float dy) noexcept;

// Whether a release route keeps its press target over the hit widget (program not null): the
// hit's selection is the view's text selection.
[[nodiscard]] bool askSelectionPress(const void* program, std::uint8_t phase, const WidgetNode& hit) noexcept;

}  // namespace ui::input
