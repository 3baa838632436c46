// A text input's compiled policy program for tests, standing in for an application's extension:
// it answers every editing question by the built-in rule, decoding the request and encoding the
// answer as a program would, so a field carrying it edits exactly like a field without one.
// Tests replace single answers (answerOverride) or read the last request of a question.
#pragma once

#include <algorithm>
#include <array>
#include <cstring>
#include <string>
#include <vector>

#include "ui/input/policy_program_test_support.h"
#include "ui/runtime/packet_fields.h"
#include "ui/text_editing/code_indentation.h"
#include "ui/text_editing/edit_hooks.h"
#include "ui/text_editing/text_clipboard.h"
#include "ui/text_editing/text_history.h"
#include "ui/text_editing/text_reducer.h"

namespace ui::widgets::testing {

// What tests and program share, indexed by the first byte of the request. An empty override means
// none, so a test can't use one to make the program answer with zero bytes.
struct EditProgramState {
  // An answer given instead of the built-in one for the question whose first byte is the index.
  std::array<std::vector<std::uint8_t>, 16> answerOverride;
  // A copy of the request bytes, so a test can read them after the call has returned.
  std::array<std::vector<std::uint8_t>, 16> lastRequest;
  // Counts each question below 16, including those answered by an override.
  std::array<int, 16> asked{};
};

// The program is a plain function without a context argument, so its state has to be reachable
// globally. It lasts as long as the process and carries overrides from test to test unless it is
// reset.
inline EditProgramState& editProgram() {
  static EditProgramState state;
  return state;
}

namespace detail {

using u64 = std::uint64_t;
using u32 = std::uint32_t;

inline u32 at32(const std::uint8_t* q, std::size_t at) { return get32(q + at); }
// memcpy reads the value without requiring the request to be aligned for 64-bit access.
inline u64 at64(const std::uint8_t* q, std::size_t at) {
  u64 v;
  std::memcpy(&v, q + at, 8);
  return v;
}

// Copies no more than fits but returns the full size, so the caller can tell that the answer was
// cut off. The copy is skipped for zero bytes because the data pointer of an empty vector may be
// null.
inline std::size_t put(void* answer, std::size_t capacity, const std::vector<std::uint8_t>& bytes) {
  const std::size_t n = std::min(capacity, bytes.size());
  if (n != 0) std::memcpy(answer, bytes.data(), n);
  return bytes.size();
}

// The text policy: mode 0 the Enter rule, mode 1 the key map.
inline std::vector<std::uint8_t> textPolicy(const std::uint8_t* q) {
  namespace r = text_policy_request;
  const std::uint8_t phase = q[r::kPhaseAt], m = q[r::kModifiersAt], key = q[r::kKeyClassAt];
  // The modifier byte is a bit set: 1 Shift, 2 Control, 4 Option, 8 primary. The boundary and
  // shortcut rules read the same bits.
  const bool shift = (m & 1) != 0, control = (m & 2) != 0, option = (m & 4) != 0, primary = (m & 8) != 0;
  const bool command = control || option || primary;
  // An answer is two bytes, the action and a flag. The flag carries Shift for the actions where it
  // matters.
  auto act = [](std::uint8_t a, bool f = false) { return std::vector<std::uint8_t>{a, static_cast<std::uint8_t>(f)}; };
  // The Enter rule answers a line break (2) for a multi-line field when submitting is off or Shift
  // is held. With the submit byte at 1, key class 1 gives 0 and the same key with Shift gives 2.
  if (q[r::kModeAt] == 0) {
    if (q[r::kMultiLineAt] == 1 && phase == 0 && q[r::kHasTextAt] == 0 && !command && (key == 1 || key == 2) &&
        (q[r::kSubmitAt] == 0 || shift))
      return act(2);
    return act(0);
  }
  if (phase == 1) return act(0);
  // In phase 2 text is inserted unless Control or primary is held. Option alone doesn't block it.
  if (phase == 2) return act(q[r::kHasTextAt] != 0 && !control && !primary ? 1 : 0);
  if (key == 9 && (control || primary) && !option && !shift) return act(14);
  if (primary && !option && key == 5) return act(7, shift);
  if (primary && !option && key == 6) return act(8, shift);
  // control != option means exactly one of the two is held. Together they match none of these
  // rules and end at the general refusal below.
  if (!primary && control != option && key == 5) return act(9, shift);
  if (!primary && control != option && key == 6) return act(10, shift);
  // The extra condition excludes primary with Option but lets primary with Control through. Shift
  // rules these two actions out.
  if (control != option && !shift && !(primary && !control) && key == 3) return act(11);
  if (control != option && !shift && !(primary && !control) && key == 4) return act(12);
  // Has to stand before the plain key map. Otherwise an unmatched combination, such as Option with
  // key class 7, would act like the bare key.
  if (command) return act(0);
  switch (key) {
    case 4: return act(4);
    case 3: return act(3);
    case 5: return act(5, shift);
    case 6: return act(6, shift);
    case 7: return act(7, shift);
    case 8: return act(8, shift);
    default: return act(0);
  }
}

inline std::vector<std::uint8_t> boundary(const std::uint8_t* q) {
  namespace r = boundary_request;
  const std::uint8_t m = q[r::kModifiersAt], key = q[r::kKeyAt], cls = q[r::kFieldClassAt];
  const bool shift = (m & 1) != 0;
  // The mask 14 covers Control, Option and primary, so Shift is the one modifier that gets past
  // this line.
  if (q[r::kPhaseAt] != 0 || (m & 14) != 0) return {0, 0};
  if (key == 1 && !shift) {
    // A running composition is dealt with first. Only without one does the same key clear the
    // field (3, classes 2 and 3) or give answer 1.
    if (q[r::kComposingAt] != 0) return {2, 0};
    return {static_cast<std::uint8_t>(cls == 2 || cls == 3 ? 3 : 1), 0};
  }
  // Class 0, the multi-line field, keeps its own vertical caret moves. Class 3 takes part only
  // when its expand byte is 3. Key 2 goes to the text start (4) and key 3 to the end (5), with
  // Shift passed on as the flag.
  if ((key == 2 || key == 3) && cls != 0 && q[r::kHasTextAt] == 0 && (cls != 3 || q[r::kExpandAt] == 3))
    return {static_cast<std::uint8_t>(key == 2 ? 4 : 5), static_cast<std::uint8_t>(shift)};
  return {0, 0};
}

inline std::vector<std::uint8_t> shortcut(const std::uint8_t* q) {
  namespace r = shortcut_request;
  const std::uint8_t m = q[r::kModifiersAt], letter = q[r::kLetterAt];
  const bool shift = (m & 1) != 0, control = (m & 2) != 0, option = (m & 4) != 0, primary = (m & 8) != 0;
  // Undo and redo share letter class 4 and Shift decides between them: 1 without it, 2 with it.
  if (q[r::kHistoryOnlyAt] == 1) {
    if (q[r::kPhaseAt] == 0 && letter == 4 && primary && !option) return {static_cast<std::uint8_t>(shift ? 2 : 1)};
    return {0};
  }
  // In this form the letter class is itself the answer, so 1 to 3 are returned as they came.
  if ((control || primary) && !shift && !option && letter >= 1 && letter <= 3) return {letter};
  return {0};
}

// Calls the overload without a program. The one that takes a hook would ask this program again.
inline std::vector<std::uint8_t> indentation(const std::uint8_t* q, std::size_t length) {
  namespace r = indentation_request;
  const std::string_view unit = inferCodeIndentation(reinterpret_cast<const char*>(q + r::kTextAt), length - r::kTextAt,
                                                     at32(q, r::kCaretAt));
  // A tab is reported as 0 and spaces as their number, so a unit of four spaces gives the single
  // byte 4.
  return {static_cast<std::uint8_t>(unit == "\t" ? 0 : unit.size())};
}

// Three 32-bit words, the shape shared by the admission, timeline, composition history and
// clipboard answers.
inline std::vector<std::uint8_t> header(u32 a, u32 b, u32 c) {
  std::vector<std::uint8_t> out(12);
  put32(out.data(), a);
  put32(out.data() + 4, b);
  put32(out.data() + 8, c);
  return out;
}

// Removes line breaks for a single-line field, moves the caret to match and, in mode 2, cuts the
// text to the budget. Bytes are returned only if they differ from the request's.
inline std::vector<std::uint8_t> admission(const std::uint8_t* q, std::size_t length) {
  namespace r = admission_request;
  const char* text = reinterpret_cast<const char*>(q + r::kHeader);
  const u64 n = length - r::kHeader;
  const std::uint8_t mode = q[r::kModeAt];
  const bool caret = q[r::kCaretPresentAt] != 0;
  const u64 budget = at32(q, r::kBudgetAt);
  std::string kept;
  // Without a given caret the end of the text stands in for it, so the shift below also works in
  // that case.
  u64 caretAt = caret ? at32(q, r::kCaretAt) : n;
  u64 before = 0;
  for (u64 i = 0; i < n; ++i) {
    if (q[r::kSingleLineAt] != 0 && (text[i] == '\r' || text[i] == '\n')) {
      // Counts the removed breaks ahead of the caret. For "a\nb" with the caret at 3 that is one,
      // so the caret in "ab" becomes 2.
      if (i < caretAt) ++before;
      continue;
    }
    kept.push_back(text[i]);
  }
  const bool changed = kept.size() != n;
  u32 flags = 1;
  u64 newCaret = 0;
  if (mode == 1 && changed) {
    newCaret = caretAt - before;
    // Flag 4 announces a caret. If none was given, the shifted caret equals the new length, so the
    // flag stays off and the word goes back to 0, as a caret without the flag is refused.
    if (caret || newCaret != kept.size()) flags |= 4;
    else newCaret = 0;
  }
  if (!changed && (flags & 4) == 0) flags |= 2;
  // Only a text that was all line breaks is dropped.
  if (mode != 1 && changed && kept.empty()) return header(0, 0, 0);
  if (mode == 2) {
    if (kept.size() > budget) {
      // The cut moves back over UTF-8 continuation bytes so that no character is split. With a
      // budget of 4 and two letters followed by a three-byte character, it goes from 4 to 2.
      u64 cut = budget;
      while (cut > 0 && (static_cast<unsigned char>(kept[cut]) & 0xC0) == 0x80) --cut;
      kept.resize(cut);
      // The text is now shorter than the one received, so "unchanged" is cleared and the bytes are
      // sent. Flag 8 marks the cut.
      flags = (flags & ~2u) | 8;
    }
  }
  // The length word counts the kept bytes even when flag 2 leaves them out of the answer.
  std::vector<std::uint8_t> out = header(flags, static_cast<u32>(newCaret), static_cast<u32>(kept.size()));
  if ((flags & 2) == 0) out.insert(out.end(), kept.begin(), kept.end());
  return out;
}

// Rebuilds the field state and the intent from the request, runs the ordinary reducer on them and
// encodes the new state.
inline std::vector<std::uint8_t> reduction(const std::uint8_t* q, std::size_t length) {
  namespace r = reduction_request;
  const u64 n = at32(q, r::kLengthAt);
  const char* text = reinterpret_cast<const char*>(q + r::kHeader);
  // The request holds two texts back to back, the field's and then the intent's. Whatever remains
  // after the first belongs to the second.
  const char* extra = text + n;
  const u64 extraLength = length - r::kHeader - n;
  TextEditState current{};
  current.text = text;
  current.length = n;
  current.anchor = at32(q, r::kAnchorAt);
  current.focus = at32(q, r::kFocusAt);
  current.compositionActive = q[r::kComposingAt];
  current.compositionStart = at32(q, r::kCompositionStartAt);
  current.compositionEnd = at32(q, r::kCompositionEndAt);
  const auto kind = static_cast<TextEditKind>(q[r::kKindAt]);
  // Covers the kinds that need no arguments. The four kinds tested below replace it with an intent
  // carrying their text, direction or positions.
  TextEditIntent intent = plainIntent(kind);
  if (kind == TextEditKind::insertText) intent = insertTextIntent(extra, extraLength);
  if (kind == TextEditKind::setComposition)
    intent = setCompositionIntent(extra, extraLength, at32(q, r::kWord0At), q[r::kCaretGivenAt] != 0);
  if (kind == TextEditKind::moveCaret)
    intent = moveCaretIntent(static_cast<CaretDirection>(q[r::kDirectionAt]), q[r::kExtendAt] != 0);
  if (kind == TextEditKind::setSelection) intent = setSelectionIntent(at32(q, r::kWord0At), at32(q, r::kWord1At), 0);
  // Allocated once and reused by later calls. The result is copied into the answer before
  // returning, so the next call may overwrite it.
  static std::vector<char> buffer(kTextBudget);
  TextEditState next{};
  // Any reducer failure becomes four zero bytes, which the field reports as a text that does not
  // fit.
  if (failed(applyEditIntent(next, current, intent, buffer.data(), buffer.size()))) return {0, 0, 0, 0};
  std::vector<std::uint8_t> out(r::kAnswerHeader);
  put32(out.data() + r::kFlagsAt, 1);
  put32(out.data() + r::kAnchorOut, static_cast<u32>(next.anchor));
  put32(out.data() + r::kFocusOut, static_cast<u32>(next.focus));
  put32(out.data() + r::kComposingOut, next.compositionActive != 0 ? 1 : 0);
  // Without a composition both bounds are sent as 0, whatever the state still holds in them.
  put32(out.data() + r::kStartOut, next.compositionActive != 0 ? static_cast<u32>(next.compositionStart) : 0);
  put32(out.data() + r::kEndOut, next.compositionActive != 0 ? static_cast<u32>(next.compositionEnd) : 0);
  out.insert(out.end(), next.text, next.text + next.length);
  return out;
}

// The built-in boundaries and consistency over the timeline's entry bits.
inline std::vector<std::uint8_t> timeline(const std::uint8_t* q) {
  namespace r = timeline_request;
  const u32 count = at32(q, r::kCountAt);
  const std::uint8_t* bits = q + r::kHeader;
  const std::uint8_t mine = r::kSameWidget | r::kSameKind;
  // Boundaries count from 1 so that 0 can mean "no such entry".
  u32 undo = 0, redo = 0;
  // Undo takes the newest finished entry of this field, so the search runs backwards. The mask
  // includes the open-composition bit, so an entry still being composed doesn't match.
  for (u32 i = count; i > 0; --i)
    if ((bits[i - 1] & (mine | r::kDone | r::kCompositionOpen)) == (mine | r::kDone)) {
      undo = i;
      break;
    }
  // Redo takes the oldest undone entry, hence the forward search.
  for (u32 i = 1; i <= count; ++i)
    if ((bits[i - 1] & (mine | r::kDone | r::kCompositionOpen)) == mine) {
      redo = i;
      break;
    }
  bool consistent = true;
  int newestDone = -1, firstUndone = -1;
  for (u32 i = 0; i < count; ++i) {
    // Entries of other widgets say nothing about this field and are skipped. One of the same
    // widget with another kind, or with an open composition, makes the timeline inconsistent.
    if ((bits[i] & r::kSameWidget) == 0) continue;
    if ((bits[i] & r::kSameKind) == 0 || (bits[i] & r::kCompositionOpen) != 0) consistent = false;
    if ((bits[i] & r::kDone) != 0) newestDone = static_cast<int>(i);
    else if (firstUndone < 0 && (bits[i] & r::kSameKind) != 0) firstUndone = static_cast<int>(i);
  }
  // The field's text has to equal the result of the newest finished entry or, if none is finished,
  // the starting text of the oldest undone one. Without any entry of this widget the timeline
  // stays consistent.
  if (consistent && newestDone >= 0) consistent = (bits[newestDone] & r::kMatchesAfter) != 0;
  else if (consistent && firstUndone >= 0) consistent = (bits[firstUndone] & r::kMatchesBefore) != 0;
  // Two finished entries and an undone one, all of this field and matching its text, give Undo 2,
  // Redo 3 and flags 1 + 2 + 4 = 7.
  u32 flags = consistent ? 1 : 0;
  if (undo != 0 && (bits[undo - 1] & r::kMatchesAfter) != 0) flags |= 2;
  if (redo != 0 && (bits[redo - 1] & r::kMatchesBefore) != 0) flags |= 4;
  return header(flags, undo, redo);
}

// Bytes 2 to 7 stay zero, and the test with byte 3 set shows that a nonzero reserved byte is
// refused.
inline std::vector<std::uint8_t> historyAnswer(std::uint8_t action, std::uint8_t flag = 0, u64 a0 = 0, u64 a1 = 0) {
  std::vector<std::uint8_t> out(history_request::kAnswerSize, 0);
  out[0] = action;
  out[1] = flag;
  put64(out.data() + 8, a0);
  put64(out.data() + 16, a1);
  return out;
}

// Decides one move of an undo or redo from the entry, the field's selection and which side of the
// entry the text matches.
inline std::vector<std::uint8_t> historyStep(const std::uint8_t* q) {
  namespace r = history_request;
  const std::uint8_t mode = q[r::kModeAt];
  const bool redo = q[r::kRedoAt] != 0;
  const std::uint8_t match = q[r::kMatchAt], aff = q[r::kAffinitiesAt];
  TextHistoryEntry e{};
  e.anchorBefore = at64(q, r::kAnchorBeforeAt);
  e.focusBefore = at64(q, r::kFocusBeforeAt);
  e.anchorAfter = at64(q, r::kAnchorAfterAt);
  e.focusAfter = at64(q, r::kFocusAfterAt);
  // One byte packs three affinities: bit 0 the field's, bit 1 the one before the edit, bit 2 the
  // one after.
  e.affinityBefore = (aff >> 1) & 1;
  e.affinityAfter = (aff >> 2) & 1;
  e.changeOffset = at32(q, r::kChangeAt);
  e.removedLength = at32(q, r::kRemovedAt);
  e.insertedLength = at32(q, r::kInsertedAt);
  const char* removed = reinterpret_cast<const char*>(q + r::kHeader);
  const char* inserted = removed + e.removedLength;
  const TextSelectionValue field{at64(q, r::kFieldAnchorAt), at64(q, r::kFieldFocusAt),
                                 static_cast<std::uint8_t>(aff & 1)};
  // Match bit 1 means the text equals the entry's before side, bit 2 its after side. Undo heads
  // for the first and redo for the second, so target and source swap.
  const bool atTarget = (match & (redo ? 2 : 1)) != 0;
  const bool atSource = (match & (redo ? 1 : 2)) != 0;
  const u64 ta = redo ? e.anchorAfter : e.anchorBefore, tf = redo ? e.focusAfter : e.focusBefore;
  const std::uint8_t taff = redo ? e.affinityAfter : e.affinityBefore;
  const bool selectionAtTarget = field.anchor == ta && field.focus == tf && field.affinity == taff;
  // Mode 2 merely asks whether the step has arrived. Both text and selection must be at the
  // target.
  if (mode == 2) return historyAnswer(atTarget && selectionAtTarget ? 2 : 0);
  // In a continuation the text may have arrived before the selection. Then the selection is all
  // that is left to set, and once it matches too the step is accepted.
  if (mode == 1 && atTarget) return selectionAtTarget ? historyAnswer(2) : historyAnswer(6, taff, ta, tf);
  // The text was changed some other way, so the entry no longer applies and the history is
  // dropped.
  if (!atSource) return historyAnswer(1);
  TextEditSequence seq{};
  if (redo) buildRedoSequence(seq, e, removed, inserted, field);
  else buildUndoSequence(seq, e, removed, inserted, field);
  if (seq.count == 0) return historyAnswer(0);
  // Only the first intent is answered. Later ones come from the following continuation questions,
  // each worked out again from the field as it then stands.
  const TextEditIntent& first = seq.intents[0];
  switch (first.kind) {
    case TextEditKind::insertText: return historyAnswer(3);
    case TextEditKind::deleteBackward: return historyAnswer(4);
    case TextEditKind::deleteForward: return historyAnswer(5);
    default:
      return historyAnswer(6, first.payload.selection.affinity & 1, first.payload.selection.anchor,
                           first.payload.selection.focus);
  }
}

// Fills in just the parts of the two states that the request carries and lets the ordinary
// measurement find the changed range.
inline std::vector<std::uint8_t> delta(const std::uint8_t* q) {
  namespace r = delta_request;
  TextEditState before{}, after{};
  before.length = at32(q, r::kOldLengthAt);
  after.length = at32(q, r::kNewLengthAt);
  before.text = reinterpret_cast<const char*>(q + r::kHeader);
  // The new text follows the old one directly, so its start depends on the old length.
  after.text = before.text + before.length;
  before.anchor = at32(q, r::kSelectionStartAt);
  before.focus = at32(q, r::kSelectionEndAt);
  after.compositionEnd = at32(q, r::kCompositionEndAt);
  after.compositionActive = q[r::kComposingAt];
  const TextHistoryDelta d = measureHistoryDelta(before, after, q[r::kBeginsAt] != 0);
  std::vector<std::uint8_t> out(16, 0);
  put32(out.data(), 1);
  put32(out.data() + 4, static_cast<u32>(d.offset));
  put32(out.data() + 8, static_cast<u32>(d.oldEnd));
  put32(out.data() + 12, static_cast<u32>(d.newEnd));
  return out;
}

inline std::vector<std::uint8_t> compositionHistory(const std::uint8_t* q) {
  namespace r = composition_history_request;
  const u64 c = at32(q, r::kChangeAt), rm = at32(q, r::kRemovedAt), l = at32(q, r::kLengthBeforeAt),
            n = at32(q, r::kNewLengthAt), k = at32(q, r::kCapacityAt);
  // The values are unsigned, so these checks have to come before the subtractions that rely on
  // them. A request whose lengths contradict each other gets action 0 with an empty range.
  if (l < c || l - c < rm || n < l - rm || k < rm) return header(0, 0, 0);
  // The inserted length is the new length minus what was left of the old text. With 5 bytes
  // before, none removed and 7 now, it is 2; a change at 5 then ends at 7.
  const u64 u = n + rm - l;
  // Removed and inserted bytes have to fit the capacity together.
  if (k - rm < u) return header(0, 0, 0);
  // A composition still running takes precedence over the returned byte.
  const u32 action = q[r::kComposingAt] != 0 ? 1 : q[r::kReturnedAt] != 0 ? 2 : 3;
  return header(action, static_cast<u32>(c + u), static_cast<u32>(u));
}

// Wraps the request in a temporary node and applies the ordinary range rule. The node gets no
// program, so the call does not come back here.
inline std::vector<std::uint8_t> clipboard(const std::uint8_t* q, std::size_t length) {
  namespace r = clipboard_request;
  WidgetNode node{};
  node.kind = 37;
  node.label = reinterpret_cast<const char*>(q + r::kHeader);
  node.labelLength = length - r::kHeader;
  node.selection.present = q[r::kSelectionGivenAt];
  node.selection.anchor = at64(q, r::kAnchorAt);
  node.selection.focus = at64(q, r::kFocusAt);
  const ClipboardTextRange range = clipboardTextRange(node);
  return header((range.present != 0 ? 1u : 0u) | (range.hasText != 0 ? 2u : 0u), static_cast<u32>(range.start),
                static_cast<u32>(range.end));
}

}  // namespace detail

// The program itself: the built-in answer of each question, or the test's override. The questions
// ui/input asks a widget's program (keyboard control, semantic actions) get its built-in answers.
inline std::size_t builtinEditProgram(const void* question, std::size_t length, void* answer,
                                      std::size_t capacity) {
  const auto* q = static_cast<const std::uint8_t*>(question);
  EditProgramState& s = editProgram();
  // The first byte selects the question. The text policy has its mode there, so 0 and 1 lead to
  // the same rule.
  const std::uint8_t op = q[0];
  // The arrays have 16 slots, so larger values are neither recorded nor overridden and go straight
  // to the switch.
  if (op < 16) {
    s.lastRequest[op].assign(q, q + length);
    ++s.asked[op];
    // Recording and counting come first, so tests see the request even when the answer is theirs.
    if (!s.answerOverride[op].empty()) return detail::put(answer, capacity, s.answerOverride[op]);
  }
  std::vector<std::uint8_t> out;
  switch (op) {
    case 0:
    case 1: out = detail::textPolicy(q); break;
    case reduction_request::kOperation: out = detail::reduction(q, length); break;
    case admission_request::kOperation: out = detail::admission(q, length); break;
    case history_request::kOperation: out = detail::historyStep(q); break;
    case delta_request::kOperation: out = detail::delta(q); break;
    case composition_history_request::kOperation: out = detail::compositionHistory(q); break;
    case timeline_request::kOperation: out = detail::timeline(q); break;
    case indentation_request::kOperation: out = detail::indentation(q, length); break;
    case clipboard_request::kOperation: out = detail::clipboard(q, length); break;
    case shortcut_request::kOperation: out = detail::shortcut(q); break;
    case boundary_request::kOperation: out = detail::boundary(q); break;
    default: return input::BuiltInPolicy::program(question, length, answer, capacity);  // the input library's questions
  }
  return detail::put(answer, capacity, out);
}

// Clears overrides, stored requests and counters together. Tests that expect a count of zero or
// the built-in answers depend on it.
inline void resetEditProgram() { editProgram() = EditProgramState{}; }

}  // namespace ui::widgets::testing
