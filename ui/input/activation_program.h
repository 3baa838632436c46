// Command activation through a canvas view's decision program: whether a pointer event or a key
// makes the widget under it run its command, and whether a widget of a kind runs the command it
// declares at all. The request (family 30; operation 1 pointer, 2 keyboard, 0 the widget's kind
// with every other byte zero) is 7 bytes at the offsets below; the answer is one byte, 1 activate or 0 not, and
// anything else ends the process with "invalid compiled command activation result". Nothing in
// this system installs a program; views without one keep the built-in activation rules.
#pragma once

#include <cstddef>
#include <cstdint>

namespace ui::input {

namespace activation_request {
inline constexpr std::uint8_t kFamily = 30;
inline constexpr std::uint8_t kCommand = 0, kPointer = 1, kKeyboard = 2;
inline constexpr std::size_t kSize = 7;
inline constexpr std::size_t kFamilyAt = 0, kOperationAt = 1;
inline constexpr std::size_t kPhaseAt = 2;  // pointer phase, or key phase (0 key down, 1 text, 2 key up)
inline constexpr std::size_t kKeyAt = 3;    // keyboard: 1 space, 2 enter, 3 arrowup, 4 arrowdown, 0 other; pointer 0
inline constexpr std::size_t kFlagsAt = 4;
inline constexpr std::size_t kKindAt = 5;   // u16 the target's wire kind code (63 sent as 0)
// Pointer flags: same pressed widget, target differs from the focus, inside the press target,
// inside the hit target. Keyboard flags: a blocking modifier held, expanded, consumed earlier.
inline constexpr std::uint8_t kSamePressed = 1, kNotFocused = 2, kInPress = 4, kInHit = 8;
inline constexpr std::uint8_t kBlocked = 1, kExpanded = 2, kConsumed = 4;
}  // namespace activation_request

// The program's decision (program must not be null).
[[nodiscard]] bool askCommandActivation(const void* program, std::uint8_t operation, std::uint8_t phase,
                                        std::uint8_t key, std::uint8_t flags, std::uint16_t kind) noexcept;

}  // namespace ui::input
