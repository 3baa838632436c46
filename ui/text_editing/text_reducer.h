// The one reduction of a text input's value, selection and input-method composition. Every
// editing operation (typed text, deletions, caret moves, Select All, composition steps, paste)
// is one TextEditIntent; applyEditIntent computes the field's next state from its current state.
// All text is UTF-8 and every position is a byte offset. Pure: the new text is written into the
// caller's buffer only.
#pragma once

#include <cstdint>

#include "ui/runtime/platform_error.h"
#include "ui/runtime/text_edit_records.h"

namespace ui::widgets {

// A field's text never exceeds this many bytes.
constexpr std::uint64_t kTextBudget = 524288;

// The intent and state records live with the runtime's text records, so that runtime events and
// service entries can carry them.
using ui::CaretDirection;
using ui::CaretPayload;
using ui::OptionalTextEditIntent;
using ui::SelectionPayload;
using ui::TextEditIntent;
using ui::TextEditKind;
using ui::TextEditPayload;
using ui::TextEditState;
using ui::TextPayload;

TextEditIntent insertTextIntent(const char* text, std::uint64_t length) noexcept;
TextEditIntent plainIntent(TextEditKind kind) noexcept;  // the kinds without a payload
TextEditIntent moveCaretIntent(CaretDirection direction, bool extend) noexcept;
TextEditIntent setSelectionIntent(std::uint64_t anchor, std::uint64_t focus, std::uint8_t affinity) noexcept;
TextEditIntent setCompositionIntent(const char* text, std::uint64_t length, std::uint64_t caret,
                                    bool caretGiven) noexcept;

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
// would pass capacity; out is then zeroed. bufferHolds: how many leading bytes of buffer already
// equal text's (a buffer apart from text); they are not copied again.
PlatformError replaceTextRange(TextReplacement& out, const char* text, std::uint64_t length, std::uint64_t start,
                               std::uint64_t end, const char* insertion, std::uint64_t insertionLength,
                               char* buffer, std::uint64_t capacity, std::uint64_t bufferHolds = 0) noexcept;

// Where a reduction changed the text: the first start bytes and the last (old length - oldEnd)
// bytes are the same in the old and the new text. changed is clear when next keeps the text.
struct TextChangeSpan {
  std::uint64_t start;
  std::uint64_t oldEnd;
  std::uint64_t newEnd;
  std::uint8_t changed;
};

// The built-in reduction. On an error next is the current state with the error set.
PlatformError applyEditIntent(TextEditState& next, const TextEditState& current, const TextEditIntent& intent,
                              char* buffer, std::uint64_t capacity) noexcept;
// The same, with bufferHolds as for replaceTextRange, telling where the text changed.
PlatformError applyEditIntent(TextEditState& next, const TextEditState& current, const TextEditIntent& intent,
                              char* buffer, std::uint64_t capacity, std::uint64_t bufferHolds,
                              TextChangeSpan& span) noexcept;

// True when the two states hold equal text, selection, affinity and composition.
bool sameTextEditState(const TextEditState& a, const TextEditState& b) noexcept;

}  // namespace ui::widgets
