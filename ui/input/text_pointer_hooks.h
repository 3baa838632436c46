// The text-pointer question a text widget's compiled policy program answers: which byte range a
// press or drag over the widget selects. The pointer stage finds the range by its built-in rules
// (the caret or range under the point, widened to a word or line by a double or triple click,
// or running from the stored anchor while dragging) and hands it with the widget's current
// selection and a copy of its text to the program, whose range is then stored instead (keeping
// the built-in range's direction). The request is a 64-byte header followed by the text; texts
// above 524,288 bytes end the process with "compiled text pointer request exceeds text budget".
// The request is written in the calling thread's hook request region (or pages of its own when
// the region lacks the room; a failed mapping ends the process with "out of memory allocating
// per-thread canvas scratch"). A result of another size than 16 bytes ends the process with
// "invalid compiled text pointer result", a range past the text or reversed with "invalid
// compiled text pointer range". The byte layouts are fixed here (little-endian);
// text_pointer_hooks_test pins every offset. UI thread only.
#pragma once

#include <cstddef>
#include <cstdint>

namespace ui::input {

namespace text_pointer {
inline constexpr std::uint8_t kOperation = 3;
inline constexpr std::size_t kHeader = 64;
inline constexpr std::size_t kMaxText = 524'288;
inline constexpr std::size_t kOperationAt = 0;  // u8
inline constexpr std::size_t kPhaseAt = 1;      // u8 pointer phase: 1 press, 2 drag
inline constexpr std::size_t kClicksAt = 2;     // u8 the event's click count
inline constexpr std::size_t kFlagsAt = 3;      // u8, below
inline constexpr std::size_t kKindAt = 4;       // u16 the widget's kind
inline constexpr std::size_t kCurrentStartAt = 8, kCurrentEndAt = 16;    // u64 the stored selection, ordered
inline constexpr std::size_t kProposedStartAt = 24, kProposedEndAt = 32;  // u64 the built-in range, ordered
inline constexpr std::size_t kTextLengthAt = 40;                          // u64
// 48 to 63: zero. The text follows the header.
inline constexpr std::size_t kTextAt = kHeader;
inline constexpr std::uint8_t kTextInput = 1,  // a text input (kinds 35 to 39)
    kMultiLine = 2,                            // a multi-line text input (kind 39)
    kSelectionPresent = 4,                     // the widget holds a selection
    kBackward = 8,                             // the built-in range runs from its end to its start
    kStyled = 16;                              // the text has rich-text spans
// The answer: u64 start, u64 end, with start <= end <= the text length.
inline constexpr std::size_t kResult = 16;
inline constexpr std::size_t kStartAt = 0, kEndAt = 8;
}  // namespace text_pointer

struct TextPointerQuestion {
  std::uint8_t phase, clicks, flags;
  std::uint16_t kind;
  std::uint64_t currentStart, currentEnd;
  std::uint64_t proposedStart, proposedEnd;
  const char* text;
  std::uint64_t length;
};

struct TextPointerAnswer {
  std::uint64_t start, end;
};

// Asks the widget's program (not null); the answer is checked.
[[nodiscard]] TextPointerAnswer askTextPointerRange(const void* program, const TextPointerQuestion& question) noexcept;

}  // namespace ui::input
