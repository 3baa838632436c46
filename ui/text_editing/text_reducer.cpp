/*
 * Turns one edit intent plus the current field state into the next state. Small builders pack
 * intents; applyEditIntent first normalises the stored selection, picks the range to edit, then
 * switches on the intent's kind. Text changes other than a clear go through replaceTextRange,
 * which assembles prefix, insertion and suffix in the caller's buffer. A changed state points into
 * that buffer, while an unchanged one still points at the old text, so both must outlive the state
 * that uses them. The boundary and word walkers supply caret targets and deletion ends.
 */
#include "ui/text_editing/text_reducer.h"

#include <algorithm>
#include <cstring>

namespace ui::widgets {
namespace {

using u64 = std::uint64_t;

bool isContinuation(char c) noexcept { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// Steps 1 and 2 of normalisation: clamp, then back to the scalar's lead byte.
u64 clampToScalar(const char* text, u64 length, u64 position) noexcept {
  // A position equal to length is kept and text[length] is never read. In "aéb", where é fills
  // bytes 1 and 2, position 2 steps back to 1.
  u64 p = std::min(position, length);
  while (p > 0 && p < length && isContinuation(text[p])) --p;
  return p;
}

bool splitsCrLf(const char* text, u64 length, u64 p) noexcept {
  return p > 0 && p < length && text[p] == '\n' && text[p - 1] == '\r';
}

enum class CharClass { word, space, other };

// Looks at one byte, the lead of a scalar. Any byte from 0x80 up counts as word, so accented
// letters and other non-ASCII characters join the word around them.
CharClass classOf(char c) noexcept {
  auto b = static_cast<unsigned char>(c);
  if (b >= 0x80 || b == '_' || (b >= '0' && b <= '9') || (b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z'))
    return CharClass::word;
  if ((b >= 9 && b <= 13) || b == ' ') return CharClass::space;
  return CharClass::other;
}

// Only '\n' ends a line here. In "ab\ncd", position 5 gives 3; position 3 gives 3 again, so a
// caret already at a line start has nothing before it to delete.
u64 lineStartBefore(const char* text, u64 position) noexcept {
  u64 p = position;
  while (p > 0 && text[p - 1] != '\n') --p;
  return p;
}

// Zeroes the whole record before setting the kind, so payload fields that a builder leaves alone
// read as zero.
TextEditIntent blankIntent(TextEditKind kind) noexcept {
  TextEditIntent intent;
  std::memset(&intent, 0, sizeof intent);
  intent.kind = kind;
  return intent;
}

// The kinds whose edit range is the composition while one is active.
bool deletesOrInserts(TextEditKind kind) noexcept {
  // Relies on enumerator order: any kind placed before clearText joins this set and will act on
  // the composition instead of the selection.
  return kind <= TextEditKind::clearText || kind == TextEditKind::setComposition ||
         kind == TextEditKind::cancelComposition;
}

}  // namespace

// Stores the pointer without copying, so the bytes must stay valid until the intent has been
// applied.
TextEditIntent insertTextIntent(const char* text, std::uint64_t length) noexcept {
  TextEditIntent intent = blankIntent(TextEditKind::insertText);
  intent.payload.text.text = text;
  intent.payload.text.length = length;
  return intent;
}

TextEditIntent plainIntent(TextEditKind kind) noexcept { return blankIntent(kind); }

TextEditIntent moveCaretIntent(CaretDirection direction, bool extend) noexcept {
  TextEditIntent intent = blankIntent(TextEditKind::moveCaret);
  intent.payload.caret.direction = direction;
  intent.payload.caret.extend = extend ? 1 : 0;
  return intent;
}

TextEditIntent setSelectionIntent(std::uint64_t anchor, std::uint64_t focus, std::uint8_t affinity) noexcept {
  TextEditIntent intent = blankIntent(TextEditKind::setSelection);
  intent.payload.selection.anchor = anchor;
  intent.payload.selection.focus = focus;
  intent.payload.selection.affinity = affinity;
  return intent;
}

TextEditIntent setCompositionIntent(const char* text, std::uint64_t length, std::uint64_t caret,
                                    bool caretGiven) noexcept {
  TextEditIntent intent = blankIntent(TextEditKind::setComposition);
  intent.payload.text.text = text;
  intent.payload.text.length = length;
  intent.payload.text.caret = caret;
  intent.payload.text.caretGiven = caretGiven ? 1 : 0;
  return intent;
}

std::uint64_t normaliseTextPosition(const char* text, std::uint64_t length, std::uint64_t position) noexcept {
  u64 p = clampToScalar(text, length, position);
  if (splitsCrLf(text, length, p)) --p;
  return p;
}

// The focus repeats the steps of normaliseTextPosition inline because the CR LF step has to be
// noticed: when it moves the focus, the given affinity no longer fits and drops to 0. In "a\r\nb",
// focus 2 becomes 1 with affinity 0. Only the low bit of affinity is kept.
TextSelectionValue normaliseTextSelection(const char* text, std::uint64_t length, std::uint64_t anchor,
                                          std::uint64_t focus, std::uint8_t affinity) noexcept {
  TextSelectionValue out{normaliseTextPosition(text, length, anchor), 0, static_cast<std::uint8_t>(affinity & 1)};
  u64 f = clampToScalar(text, length, focus);
  if (splitsCrLf(text, length, f)) {
    --f;
    out.affinity = 0;
  }
  out.focus = f;
  return out;
}

// Reads the scalar's size from its lead byte, so position should already be on a boundary. A lead
// of 0xE2 matches the three-byte pattern and steps 3. A byte that fits no multi-byte pattern steps
// 1, so the walk still advances, and the final min stops a truncated sequence at length.
std::uint64_t nextScalarBoundary(const char* text, std::uint64_t length, std::uint64_t position) noexcept {
  u64 p = position;
  if (p >= length) return length;
  if (text[p] == '\r' && p + 1 < length && text[p + 1] == '\n') return p + 2;
  auto lead = static_cast<unsigned char>(text[p]);
  u64 step = 1;
  if ((lead & 0xE0) == 0xC0) step = 2;
  else if ((lead & 0xF0) == 0xE0) step = 3;
  else if ((lead & 0xF8) == 0xF0) step = 4;
  return std::min(p + step, length);
}

std::uint64_t previousScalarBoundary(const char* text, std::uint64_t length, std::uint64_t position) noexcept {
  u64 p = std::min(position, length);
  if (p == 0) return 0;
  u64 q = p - 1;
  while (q > 0 && isContinuation(text[q])) --q;
  // In "a\r\nb", position 3 lands on '\n' at 2 and then moves to 1, crossing the pair in one step.
  if (text[q] == '\n' && q > 0 && text[q - 1] == '\r') --q;
  return q;
}

// Skips non-word characters first, then the word itself. In "foo  bar", position 3 passes both
// spaces to 5 and ends at 8. With no word ahead the result is length.
std::uint64_t nextWordEnd(const char* text, std::uint64_t length, std::uint64_t position) noexcept {
  u64 p = std::min(position, length);
  while (p < length && classOf(text[p]) != CharClass::word) p = nextScalarBoundary(text, length, p);
  while (p < length && classOf(text[p]) == CharClass::word) p = nextScalarBoundary(text, length, p);
  return p;
}

// Mirror of nextWordEnd: each loop tests the unit before p and moves only if it qualifies. In "foo
// bar  ", position 9 drops to 7 over the spaces, then to 4 at the start of "bar".
std::uint64_t previousWordStart(const char* text, std::uint64_t length, std::uint64_t position) noexcept {
  u64 p = std::min(position, length);
  while (p > 0) {
    u64 q = previousScalarBoundary(text, length, p);
    if (classOf(text[q]) == CharClass::word) break;
    p = q;
  }
  while (p > 0) {
    u64 q = previousScalarBoundary(text, length, p);
    if (classOf(text[q]) != CharClass::word) break;
    p = q;
  }
  return p;
}

// Both ends are normalised and may come in either order. An end inside a CR LF pair moves before
// the CR, so the pair survives whole. With capacity 10, a prefix of 4, an insertion of 3 and a
// suffix of 4 fail, because 4 exceeds the 3 bytes left. The size check precedes the copies, so a
// failure leaves buffer untouched.
PlatformError replaceTextRange(TextReplacement& out, const char* text, std::uint64_t length, std::uint64_t start,
                               std::uint64_t end, const char* insertion, std::uint64_t insertionLength,
                               char* buffer, std::uint64_t capacity, std::uint64_t bufferHolds) noexcept {
  out = TextReplacement{};
  u64 a = normaliseTextPosition(text, length, start);
  u64 b = normaliseTextPosition(text, length, end);
  if (a > b) std::swap(a, b);
  u64 suffix = length - b;
  // Each term is bounded by its own length, so the sum is checked term by term against overflow.
  if (a > capacity || insertionLength > capacity - a || suffix > capacity - a - insertionLength)
    return PlatformError::TextEditBufferTooSmall;
  // Capped at the prefix, since bytes from a onwards are written anew.
  const u64 held = buffer == text ? 0 : std::min(bufferHolds, a);
  if (a > held) std::memmove(buffer + held, text + held, a - held);
  // Deletions pass a null insertion with length 0, and memmove must not be given a null pointer
  // even for zero bytes.
  if (insertionLength != 0) std::memmove(buffer + a, insertion, insertionLength);
  if (suffix != 0) std::memmove(buffer + a + insertionLength, text + b, suffix);
  out.text = buffer;
  out.length = a + insertionLength + suffix;
  out.insertedStart = a;
  out.insertedEnd = a + insertionLength;
  return PlatformError::Success;
}

PlatformError applyEditIntent(TextEditState& next, const TextEditState& current, const TextEditIntent& intent,
                              char* buffer, std::uint64_t capacity) noexcept {
  TextChangeSpan span{};
  return applyEditIntent(next, current, intent, buffer, capacity, 0, span);
}

// next must be a different object from current, because a failed replacement copies current back
// after next has been partly filled.
PlatformError applyEditIntent(TextEditState& next, const TextEditState& current, const TextEditIntent& intent,
                              char* buffer, std::uint64_t capacity, std::uint64_t bufferHolds,
                              TextChangeSpan& span) noexcept {
  span = TextChangeSpan{};
  const char* text = current.text;
  const u64 length = current.length;
  TextSelectionValue sel = normaliseTextSelection(text, length, current.anchor, current.focus, current.affinity);
  next = current;
  next.error = PlatformError::Success;
  next.anchor = sel.anchor;
  next.focus = sel.focus;
  next.affinity = sel.affinity;

  u64 rangeStart = std::min(sel.anchor, sel.focus);
  u64 rangeEnd = std::max(sel.anchor, sel.focus);
  const bool composing = current.compositionActive != 0;
  // An active composition takes the place of the selection as the range to edit, so a backspace
  // removes the whole composed text, not one character.
  if (composing && deletesOrInserts(intent.kind)) {
    rangeStart = clampToScalar(text, length, current.compositionStart);
    rangeEnd = clampToScalar(text, length, current.compositionEnd);
    if (rangeStart > rangeEnd) std::swap(rangeStart, rangeEnd);
  }
  const bool emptyRange = rangeStart == rangeEnd;
  const u64 caret = sel.focus;

  // Shared by the cases that rewrite text. On failure it undoes the normalised selection too,
  // leaving next equal to current apart from the error, and the case must return at once.
  auto replace = [&](u64 start, u64 end, const char* insertion, u64 insertionLength, TextReplacement& r) {
    PlatformError e =
        replaceTextRange(r, text, length, start, end, insertion, insertionLength, buffer, capacity, bufferHolds);
    if (failed(e)) {
      next = current;
      next.error = e;
      return false;
    }
    next.text = r.text;
    next.length = r.length;
    // oldEnd is derived from the suffix length because replaceTextRange may have moved the
    // requested ends. Replacing [1, 3) of "hello" with three bytes gives length 6 and insertedEnd
    // 4, so oldEnd is 5 - (6 - 4) = 3.
    span = TextChangeSpan{r.insertedStart, length - (r.length - r.insertedEnd), r.insertedEnd, 1};
    return true;
  };
  auto collapse = [&](u64 at) {
    next.anchor = at;
    next.focus = at;
  };

  TextReplacement r{};
  // By default a reduction ends the composition and resets affinity; a case that needs either kept
  // must set its flag.
  bool keepAffinity = false;
  bool keepComposition = false;
  switch (intent.kind) {
    case TextEditKind::insertText:
      if (!replace(rangeStart, rangeEnd, intent.payload.text.text, intent.payload.text.length, r)) return next.error;
      collapse(r.insertedEnd);
      break;
    case TextEditKind::deleteBackward:
    case TextEditKind::deleteForward:
    case TextEditKind::deleteWordBackward:
    case TextEditKind::deleteWordForward:
    case TextEditKind::deleteToStart:
    case TextEditKind::deleteToLineStart: {
      u64 start = rangeStart;
      u64 end = rangeEnd;
      // A non-empty range is deleted as it is, whichever deletion was asked for. The kind matters
      // only when there is a bare caret to reach out from.
      if (emptyRange) {
        start = end = caret;
        switch (intent.kind) {
          case TextEditKind::deleteBackward: start = previousScalarBoundary(text, length, caret); break;
          case TextEditKind::deleteForward: end = nextScalarBoundary(text, length, caret); break;
          case TextEditKind::deleteWordBackward: start = previousWordStart(text, length, caret); break;
          case TextEditKind::deleteWordForward: end = nextWordEnd(text, length, caret); break;
          case TextEditKind::deleteToStart: start = 0; break;
          default: start = lineStartBefore(text, caret); break;
        }
      }
      // Reached at the edges of the text, or at a line start for deleteToLineStart. The text
      // pointer and span stay unchanged, but an active composition still ends.
      if (start == end) {
        collapse(caret);
        break;
      }
      if (!replace(start, end, nullptr, 0, r)) return next.error;
      collapse(r.insertedStart);
      break;
    }
    // Ignores the range and writes no bytes. The span reports a change even if the text was
    // already empty.
    case TextEditKind::clearText:
      next.text = buffer;
      next.length = 0;
      span = TextChangeSpan{0, length, 0, 1};
      collapse(0);
      break;
    case TextEditKind::moveCaret: {
      const CaretDirection d = intent.payload.caret.direction;
      const bool extend = (intent.payload.caret.extend & 1) != 0;
      const u64 selStart = std::min(sel.anchor, sel.focus);
      const u64 selEnd = std::max(sel.anchor, sel.focus);
      u64 to = caret;
      // Without extend, a sideways move over a selection collapses it to the edge on that side.
      // With 2 to 5 selected, left gives 2 and right gives 5, for word moves as well. The text
      // start and end moves ignore the selection.
      if (!extend && selStart != selEnd && (d == CaretDirection::left || d == CaretDirection::wordLeft)) {
        to = selStart;
      } else if (!extend && selStart != selEnd && (d == CaretDirection::right || d == CaretDirection::wordRight)) {
        to = selEnd;
      } else {
        switch (d) {
          case CaretDirection::left: to = previousScalarBoundary(text, length, caret); break;
          case CaretDirection::right: to = nextScalarBoundary(text, length, caret); break;
          case CaretDirection::wordLeft: to = previousWordStart(text, length, caret); break;
          case CaretDirection::wordRight: to = nextWordEnd(text, length, caret); break;
          case CaretDirection::textStart: to = 0; break;
          default: to = length; break;
        }
      }
      next.focus = to;
      // Extending leaves the anchor in place, so the selection grows or shrinks from the focus
      // end.
      if (!extend) next.anchor = to;
      break;
    }
    case TextEditKind::setSelection: {
      const SelectionPayload& p = intent.payload.selection;
      TextSelectionValue s = normaliseTextSelection(text, length, p.anchor, p.focus, p.affinity);
      next.anchor = s.anchor;
      next.focus = s.focus;
      next.affinity = s.affinity;
      keepAffinity = true;
      break;
    }
    case TextEditKind::setComposition: {
      const TextPayload& p = intent.payload.text;
      if (!replace(rangeStart, rangeEnd, p.text, p.length, r)) return next.error;
      // The caret is relative to the composed text and defaults to its end. It is normalised
      // within that text, then again in the full result, because a leading '\n' may now follow a
      // '\r' that was already there.
      u64 inner = p.caretGiven != 0 ? std::min(p.caret, p.length) : p.length;
      inner = normaliseTextPosition(p.text, p.length, inner);
      collapse(normaliseTextPosition(next.text, next.length, r.insertedStart + inner));
      next.compositionStart = r.insertedStart;
      next.compositionEnd = r.insertedEnd;
      // Stays active even for an empty composed text, with start equal to end.
      next.compositionActive = 1;
      keepComposition = true;
      break;
    }
    // The composed text is already part of the value, so committing only drops the composition
    // marks below.
    case TextEditKind::commitComposition:
      keepAffinity = true;
      break;
    case TextEditKind::cancelComposition:
      if (!composing) {
        keepAffinity = true;
        break;
      }
      // Deletes the composed text; whatever it replaced earlier is not brought back. An empty
      // composition needs no copy, so the text pointer stays as it was.
      if (rangeStart != rangeEnd) {
        if (!replace(rangeStart, rangeEnd, nullptr, 0, r)) return next.error;
      }
      collapse(rangeStart);
      break;
  }
  if (!keepComposition) {
    next.compositionActive = 0;
    next.compositionStart = 0;
    next.compositionEnd = 0;
  }
  if (!keepAffinity) next.affinity = 0;
  return PlatformError::Success;
}

// Equal lengths come first so that memcmp stays within both texts, and it is skipped for empty
// ones, whose pointers may be null. Composition offsets count only while active, and the error
// field is not compared.
bool sameTextEditState(const TextEditState& a, const TextEditState& b) noexcept {
  if (a.length != b.length) return false;
  if (a.text != b.text && a.length != 0 && std::memcmp(a.text, b.text, a.length) != 0) return false;
  if (a.anchor != b.anchor || a.focus != b.focus || (a.affinity & 1) != (b.affinity & 1)) return false;
  if ((a.compositionActive != 0) != (b.compositionActive != 0)) return false;
  return a.compositionActive == 0 || (a.compositionStart == b.compositionStart && a.compositionEnd == b.compositionEnd);
}

}  // namespace ui::widgets
