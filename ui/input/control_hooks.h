// The keyboard questions a control's compiled policy program answers: what a key does to the
// control (not handled, activate, toggle, select, or "ask the step question"), and the step
// question itself (set a value, scroll by an amount, scroll to the start or the end). A node
// carrying a policy program takes these answers instead of the built-in rules of control_keys.h.
// Every call goes through callCompiledHook; an answer that breaks its contract ends the process
// with the question's fixed text. The byte layouts are fixed here (little-endian);
// control_hooks_test pins every offset. UI thread only; nothing allocates.
#pragma once

#include <cstddef>
#include <cstdint>

#include "ui/input/control_keys.h"
#include "ui/runtime/widget_records.h"

namespace ui::input {

namespace keyboard_control {
inline constexpr std::uint8_t kOperation = 15;
inline constexpr std::size_t kRequest = 5;
inline constexpr std::size_t kOperationAt = 0;  // u8
inline constexpr std::size_t kClassAt = 1;      // u8 keyboardControlClass
inline constexpr std::size_t kKeyAt = 2;        // u8 key code (1 enter ... 8 end, 0 any other)
inline constexpr std::size_t kFlagsAt = 3;      // u8, the kFlag bits
inline constexpr std::size_t kExpansionAt = 4;  // u8 0 not expandable, 1 collapsed, 2 expanded
inline constexpr std::uint8_t kFlagTreeItem = 1, kFlagFollowsFocus = 2, kFlagArrowsSelect = 4, kFlagCommand = 8,
                              kFlagFocusable = 16, kFlagPressable = 32, kFlagVirtual = 64;
inline constexpr std::size_t kResult = 2;  // u8 code (0 none, 1 activate, 2 toggle, 3 select, 4 step), u8 flags
inline constexpr std::uint8_t kCodeStep = 4;
}  // namespace keyboard_control

namespace step_control {
inline constexpr std::uint8_t kOperation = 18;
inline constexpr std::size_t kRequest = 17;
inline constexpr std::size_t kOperationAt = 0;  // u8
inline constexpr std::size_t kClassAt = 1;      // u8
inline constexpr std::size_t kModeAt = 2;       // u8 0 from the keyboard answer, 3 from container keys
inline constexpr std::size_t kKeyAt = 3;        // u8 key code, with 9 pageup and 10 pagedown
inline constexpr std::size_t kFlagsAt = 4;      // u8 bit 0 shift, 1 virtual content, 2 axis 1, 3 axis 2
inline constexpr std::size_t kValueAt = 5;      // f32 the value of a slider or separator, else 0
inline constexpr std::size_t kExtentXAt = 9;    // f32 containers only, 0 for Home and End
inline constexpr std::size_t kExtentYAt = 13;   // f32
inline constexpr std::size_t kResult = 16;
inline constexpr std::size_t kActionAt = 0;     // u8 0 none, 1 set value, 2 scroll by, 3 to start, 4 to end
inline constexpr std::size_t kDirectionAt = 1;  // u8 0 none, 1 increases, 2 decreases
inline constexpr std::size_t kReservedAt = 2;   // two zero bytes
inline constexpr std::size_t kAnswerValueAt = 4;  // f32
inline constexpr std::size_t kDeltaXAt = 8;       // f32
inline constexpr std::size_t kDeltaYAt = 12;      // f32
}  // namespace step_control

namespace slider_policy {
inline constexpr std::size_t kRequest = 14;
inline constexpr std::size_t kPhaseAt = 0;     // u8 0 from applySliderValue
inline constexpr std::size_t kFlagsAt = 1;     // u8 bit 0 the optional value is present, bit 1 the caller's flag
inline constexpr std::size_t kValueAt = 2;     // f32 the value asked for (applySliderValue) or the node's
inline constexpr std::size_t kOptionalAt = 6;  // f32, 0 when absent
inline constexpr std::size_t kProposedAt = 10;  // f32
inline constexpr std::size_t kResult = 4;      // f32 in [0, 1]
}  // namespace slider_policy

namespace state_policy {
inline constexpr std::uint8_t kToggleOperation = 8;
inline constexpr std::size_t kRequest = 2;  // u8 operation 8, u8 the current on state
inline constexpr std::size_t kResult = 1;   // u8 0 off, 1 on
}  // namespace state_policy

namespace resizable_policy {
inline constexpr std::size_t kRequest = 13;
inline constexpr std::size_t kZeroAt = 0;      // u8 0 from a drag
inline constexpr std::size_t kMinimumAt = 1;   // f32 the pane's minimum width
inline constexpr std::size_t kWidthAt = 5;     // f32 its frame width
inline constexpr std::size_t kDeltaAt = 9;     // f32 the drag's dx
inline constexpr std::size_t kResult = 4;      // f32 the new width, not NaN, at least 48
}  // namespace resizable_policy

// A slider's value through its policy program (the answer replaces the clamped value).
[[nodiscard]] float askSliderPolicy(const WidgetNode& node, float requested) noexcept;
// A toggle's (kinds 32, 47, 49, 50) or accordion's (14) new state through its policy program.
[[nodiscard]] bool askToggleState(const WidgetNode& node, bool on) noexcept;
// A resizable pane's new width through its policy program.
[[nodiscard]] float askResizablePaneWidth(const WidgetNode& node, float minimum, float width, float dx) noexcept;

// The class a policy program is told for a node's kind (0 for kinds without one).
[[nodiscard]] std::uint8_t keyboardControlClass(std::uint8_t kind) noexcept;

// The key code of the questions; pageKeys adds 9 "pageup" and 10 "pagedown".
[[nodiscard]] std::uint8_t controlKeyCode(std::string_view key, bool pageKeys) noexcept;

// The node's policy program's answer to the key (the preconditions already hold).
[[nodiscard]] KeyboardControlResult askKeyboardControl(const WidgetNode& node,
                                                       const KeyControlRequest& request) noexcept;

// The step question (mode 0 after a keyboard answer of 4, 3 for container keys).
[[nodiscard]] KeyboardControlResult askStepControl(const WidgetNode& node, std::uint8_t mode,
                                                   const KeyControlRequest& request) noexcept;

}  // namespace ui::input
