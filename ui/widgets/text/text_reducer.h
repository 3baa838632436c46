// The one reduction of a text input's value, selection and input-method composition. Every
// editing operation (typed text, deletions, caret moves, Select All, composition steps, paste)
// is one TextEditIntent; applyEditIntent computes the field's next state from its current state.
// All text is UTF-8 and every position is a byte offset. Pure: the new text is written into the
// caller's buffer only.
#pragma once

#include <cstdint>

#include "ui/runtime/platform_error.h"

namespace ui::widgets {

// A field's text never exceeds this many bytes.
constexpr std::uint64_t kTextBudget = 524288;

enum class TextEditKind : std::uint8_t {
  insertText = 0,
  deleteBackward = 1,
  deleteForward = 2,
  deleteWordBackward = 3,
  deleteWordForward = 4,
  deleteToStart = 5,
  deleteToLineStart = 6,
  clearText = 7,
  moveCaret = 8,
  setSelection = 9,
  setComposition = 10,
  commitComposition = 11,
  cancelComposition = 12,
};

enum class CaretDirection : std::uint8_t {
  left = 0,
  right = 1,
  wordLeft = 2,
  wordRight = 3,
  textStart = 4,
  textEnd = 5,
};

// insertText and setComposition: the text; setComposition also its caret offset inside it.
struct TextPayload {
  const char* text;
  std::uint64_t length;
  std::uint64_t caret;
  std::uint8_t caretGiven;
};

struct CaretPayload {
  CaretDirection direction;
  std::uint8_t extend;  // bit 0: the anchor stays
};

struct SelectionPayload {
  std::uint64_t anchor;
  std::uint64_t focus;
  std::uint8_t affinity;  // bit 0
};

union TextEditPayload {
  TextPayload text;
  CaretPayload caret;
  SelectionPayload selection;
};

struct TextEditIntent {
  TextEditPayload payload;
  TextEditKind kind;
};

// An intent that may be absent (admission drops an input by clearing present).
struct OptionalTextEditIntent {
  TextEditIntent intent;
  std::uint8_t present;
};

TextEditIntent insertTextIntent(const char* text, std::uint64_t length) noexcept;
TextEditIntent plainIntent(TextEditKind kind) noexcept;  // the kinds without a payload
TextEditIntent moveCaretIntent(CaretDirection direction, bool extend) noexcept;
TextEditIntent setSelectionIntent(std::uint64_t anchor, std::uint64_t focus, std::uint8_t affinity) noexcept;
TextEditIntent setCompositionIntent(const char* text, std::uint64_t length, std::uint64_t caret,
                                    bool caretGiven) noexcept;

// The reducer's working record. The affinity (bit 0) only matters at a soft line wrap: clear
// puts the caret at the end of the earlier visual line, set at the start of the next one.
struct TextEditState {
  const char* text;
  std::uint64_t length;
  std::uint64_t anchor;
  std::uint64_t focus;  // the caret
  std::uint8_t affinity;
  std::uint64_t compositionStart;
  std::uint64_t compositionEnd;
  std::uint8_t compositionActive;
  PlatformError error;
};

struct TextSelectionValue {
  std::uint64_t anchor;
  std::uint64_t focus;
  std::uint8_t affinity;
};

struct TextReplacement {
  const char* text;
  std::uint64_t length;
  std::uint64_t insertedStart;
  std::uint64_t insertedEnd;
};

// Clamps to the length, steps back off continuation bytes and never splits a CR LF pair.
std::uint64_t normaliseTextPosition(const char* text, std::uint64_t length, std::uint64_t position) noexcept;
TextSelectionValue normaliseTextSelection(const char* text, std::uint64_t length, std::uint64_t anchor,
                                          std::uint64_t focus, std::uint8_t affinity) noexcept;

// Scalar boundaries; a CR LF pair is one unit. At 0 the previous boundary is 0.
std::uint64_t nextScalarBoundary(const char* text, std::uint64_t length, std::uint64_t position) noexcept;
std::uint64_t previousScalarBoundary(const char* text, std::uint64_t length, std::uint64_t position) noexcept;

std::uint64_t nextWordEnd(const char* text, std::uint64_t length, std::uint64_t position) noexcept;
std::uint64_t previousWordStart(const char* text, std::uint64_t length, std::uint64_t position) noexcept;

// Replaces [start, end) with the insertion into buffer. TextEditBufferTooSmall when the new text
// would pass capacity; out is then zeroed.
PlatformError replaceTextRange(TextReplacement& out, const char* text, std::uint64_t length, std::uint64_t start,
                               std::uint64_t end, const char* insertion, std::uint64_t insertionLength,
                               char* buffer, std::uint64_t capacity) noexcept;

// The built-in reduction. On an error next is the current state with the error set.
PlatformError applyEditIntent(TextEditState& next, const TextEditState& current, const TextEditIntent& intent,
                              char* buffer, std::uint64_t capacity) noexcept;

// True when the two states hold equal text, selection, affinity and composition.
bool sameTextEditState(const TextEditState& a, const TextEditState& b) noexcept;

}  // namespace ui::widgets
