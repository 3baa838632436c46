/*
 * Puts text-editing questions to a compiled hook and turns its byte answers into intents, editor
 * states and ranges. A question is packed at the offsets of its request namespace, sent through
 * callCompiledHook with a validator that returns an empty string for an acceptable answer, and
 * decoded after that. Short questions live on the stack, while those that carry text are built in
 * one request region, so a question has to be finished before the next is packed. Shortcut,
 * boundary, policy and history questions choose what to do, and askCompiledReduction applies a
 * TextEditIntent to a state. Inputs beyond the text budget are refused through requireCompiled,
 * except where a function cuts them or returns an error.
 */
#include "ui/text_editing/edit_hooks.h"

#include <algorithm>
#include <cstring>
#include <span>

#include "ui/text/text_hooks.h"
#include "ui/runtime/compiled_hook.h"
#include "ui/runtime/packet_fields.h"
#include "ui/text_editing/text_reducer.h"
#include "ui/text_editing/text_scratch.h"

namespace ui::widgets {
namespace {

using u64 = std::uint64_t;
using u32 = std::uint32_t;

// Only key is folded to lower case, and only for ASCII letters, so name must be passed in lower
// case: "Escape" matches "escape", but a name written "Esc" could not match anything.
bool keyIs(std::string_view key, std::string_view name) noexcept {
  if (key.size() != name.size()) return false;
  for (std::size_t i = 0; i < key.size(); ++i) {
    char c = key[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != name[i]) return false;
  }
  return true;
}

// Taking the minimum before narrowing keeps a huge 64-bit offset from wrapping. With a limit of
// 12, UINT64_MAX becomes 12 rather than its low 32 bits.
u32 clamp32(u64 v, u64 limit) noexcept { return static_cast<u32>(std::min(v, limit)); }

// Callers fill this region from its first byte and do not own it. Starting a second request before
// the first has been answered would overwrite the first.
std::uint8_t* requestRegion() noexcept { return frame::threadHookRequestRegion(); }

std::span<std::uint8_t> answerRegion(std::size_t bytes) noexcept { return {hookAnswerScratch(), bytes}; }

TextEditIntent caretMove(CaretDirection d, bool extend) noexcept { return moveCaretIntent(d, extend); }

}  // namespace

std::uint8_t editModifierBits(std::uint8_t shift, std::uint8_t control, std::uint8_t option,
                              std::uint8_t primary) noexcept {
  // Only the lowest bit of each argument counts. Shift gives 1, control 2, option 4 and primary 8,
  // so shift with primary packs to 9.
  return static_cast<std::uint8_t>((shift & 1u) | (control & 1u) << 1 | (option & 1u) << 2 | (primary & 1u) << 3);
}

// Zero means that the key is none of the four letters. Case is ignored through keyIs, so "Z" and
// "z" both give 4.
std::uint8_t shortcutLetterCode(std::string_view key) noexcept {
  if (keyIs(key, "c")) return 1;
  if (keyIs(key, "x")) return 2;
  if (keyIs(key, "v")) return 3;
  if (keyIs(key, "z")) return 4;
  return 0;
}

std::uint8_t askEditorShortcut(const void* hook, bool historyOnly, std::uint8_t phase, std::uint8_t modifiers,
                               std::uint8_t letter) noexcept {
  namespace r = shortcut_request;
  std::uint8_t q[r::kSize] = {};
  q[r::kOperationAt] = r::kOperation;
  q[r::kHistoryOnlyAt] = historyOnly ? 1 : 0;
  // The phase reaches the hook only for a history-only question; otherwise it is sent as 0, so the
  // hook cannot tell phases apart in that case.
  q[r::kPhaseAt] = historyOnly ? phase : 0;
  q[r::kModifiersAt] = modifiers;
  q[r::kLetterAt] = letter;
  std::uint8_t a[1];
  // The highest acceptable answer depends on the question: 0 to 2 when only history is asked
  // about, 0 to 3 otherwise. An answer of 3 to a history-only question is therefore refused.
  const std::uint8_t most = historyOnly ? 2 : 3;
  callCompiledHook(editHookFunction(hook), q, sizeof q, a, exactAnswer("invalid compiled editor shortcut result"),
                   [most](CompiledAnswerView v) -> std::string_view {
                     return v.u8(0) <= most ? "" : "invalid compiled editor shortcut result";
                   });
  return a[0];
}

BoundaryAnswer askEditorBoundary(const void* hook, const BoundaryQuestion& in) noexcept {
  namespace r = boundary_request;
  std::uint8_t q[r::kSize] = {};
  q[r::kOperationAt] = r::kOperation;
  // Field kinds are folded into four classes: 39 becomes 0, 37 becomes 2, 38 becomes 3, and every
  // other kind becomes 1. Here kind is compared whole, without the 0x3F mask used by
  // askTextAdmission and askTextHistoryTimeline.
  q[r::kFieldClassAt] = in.kind == 39 ? 0 : in.kind == 37 ? 2 : in.kind == 38 ? 3 : 1;
  q[r::kPhaseAt] = in.phase;
  q[r::kModifiersAt] = in.modifiers;
  q[r::kKeyAt] = (keyIs(in.key, "esc") || keyIs(in.key, "escape")) ? 1
                 : keyIs(in.key, "arrowup")                        ? 2
                 : keyIs(in.key, "arrowdown")                      ? 3
                                                                   : 0;
  // For kind 39 the two vertical arrows are reported as if the field had no text, whatever hasText
  // says. This reads the key code stored just above, so the key has to be classified first.
  q[r::kHasTextAt] = (in.kind == 39 && (q[r::kKeyAt] == 2 || q[r::kKeyAt] == 3)) ? 0 : (in.hasText & 1u);
  q[r::kComposingAt] = in.composing & 1u;
  // Bit 0 holds expandable and bit 1 holds expanded, so a field that is both sends 3.
  q[r::kExpandAt] = static_cast<std::uint8_t>((in.expandable & 1u) | (in.expanded & 1u) << 1);
  std::uint8_t a[2];
  callCompiledHook(editHookFunction(hook), q, sizeof q, a, exactAnswer("invalid compiled editor boundary result"),
                   [](CompiledAnswerView v) -> std::string_view {
                     // The range check has to come before the cast below, which turns the first
                     // byte into a BoundaryAction without looking at it again.
                     return v.u8(0) < 6 && v.u8(1) < 2 ? "" : "invalid compiled editor boundary result";
                   });
  return BoundaryAnswer{static_cast<BoundaryAction>(a[0]), a[1]};
}

OptionalTextEditIntent askTextPolicy(const void* hook, const TextPolicyQuestion& in) noexcept {
  namespace r = text_policy_request;
  // The position in this list is part of the request format: the code sent is the index plus one,
  // so "backspace" sends 3 and an unlisted key leaves 0. Reordering the names or inserting one
  // would change what the hook is told.
  static constexpr std::string_view kClasses[] = {"enter", "return", "backspace", "delete", "arrowleft",
                                                  "arrowright", "home", "end", "a"};
  std::uint8_t q[r::kSize] = {};
  // Unlike the other requests built here, this one has no operation code written into it.
  q[r::kModeAt] = in.mode;
  q[r::kMultiLineAt] = in.multiLine & 1u;
  q[r::kPhaseAt] = in.phase;
  q[r::kModifiersAt] = in.modifiers;
  q[r::kSubmitAt] = in.submitOnEnter & 1u;
  for (std::size_t i = 0; i < std::size(kClasses); ++i)
    if (keyIs(in.key, kClasses[i])) q[r::kKeyClassAt] = static_cast<std::uint8_t>(i + 1);
  // The hook learns only whether there is text, not what it is. The bytes are used later, when
  // answer 1 turns them into an insert intent.
  q[r::kHasTextAt] = in.text.empty() ? 0 : 1;
  std::uint8_t a[2];
  callCompiledHook(editHookFunction(hook), q, sizeof q, a, exactAnswer("invalid compiled text policy result"),
                   [](CompiledAnswerView v) -> std::string_view {
                     return v.u8(0) <= 16 && v.u8(1) <= 1 ? "" : "invalid compiled text policy result";
                   });
  // The second answer byte matters only to the caret moves, codes 5 to 10, where it says whether
  // the selection is extended. The other codes ignore it.
  const bool flag = a[1] != 0;
  // Starts out as present with a placeholder intent. Code 0 clears present, and the other handled
  // codes replace the intent.
  OptionalTextEditIntent out{plainIntent(TextEditKind::insertText), 1};
  switch (a[0]) {
    case 0: out.present = 0; break;
    case 1: out.intent = insertTextIntent(in.text.data(), in.text.size()); break;
    case 2: out.intent = insertTextIntent("\n", 1); break;
    case 3: out.intent = plainIntent(TextEditKind::deleteBackward); break;
    case 4: out.intent = plainIntent(TextEditKind::deleteForward); break;
    case 5: out.intent = caretMove(CaretDirection::left, flag); break;
    case 6: out.intent = caretMove(CaretDirection::right, flag); break;
    case 7: out.intent = caretMove(CaretDirection::textStart, flag); break;
    case 8: out.intent = caretMove(CaretDirection::textEnd, flag); break;
    case 9: out.intent = caretMove(CaretDirection::wordLeft, flag); break;
    case 10: out.intent = caretMove(CaretDirection::wordRight, flag); break;
    case 11: out.intent = plainIntent(TextEditKind::deleteWordBackward); break;
    case 12: out.intent = plainIntent(TextEditKind::deleteWordForward); break;
    case 13: out.intent = plainIntent(TextEditKind::deleteToLineStart); break;
    // Selects everything without knowing the length. askCompiledReduction clamps both ends to the
    // text, so for 12 bytes the range 0 to UINT64_MAX is sent as 0 to 12.
    case 14: out.intent = setSelectionIntent(0, UINT64_MAX, 0); break;
    case 16: out.intent = plainIntent(TextEditKind::deleteToStart); break;
    default: frameworkPanic("invalid compiled text edit intent");
  }
  return out;
}

// Asks how wide one indentation step is at the caret. The returned view points at static
// characters, either a tab or a run of spaces, so it stays valid after the call and must not be
// freed.
std::string_view askCodeIndentation(const void* hook, const char* text, std::uint64_t length,
                                    std::uint64_t caret) noexcept {
  namespace r = indentation_request;
  static constexpr char kSpaces[] = "        ";
  // A long text is cut to the budget here instead of being refused, and the caret is then clamped
  // to the cut length. A caret beyond the cut is thus reported at its end.
  const u64 n = std::min<u64>(length, kEditHookTextBudget);
  std::uint8_t* q = requestRegion();
  put32(q + r::kOperationAt, r::kOperation);
  put32(q + r::kCaretAt, clamp32(caret, n));
  if (n != 0) std::memcpy(q + r::kTextAt, text, n);
  std::uint8_t a[1];
  callCompiledHook(editHookFunction(hook), q, r::kTextAt + n, a,
                   exactAnswer("invalid compiled code indentation result"),
                   [](CompiledAnswerView v) -> std::string_view {
                     // Width 0 stands for a tab and 2 to 8 for that many spaces; 1 is refused. The
                     // upper bound matches the eight characters in kSpaces, so a larger width
                     // would make the view run past the array.
                     return v.u8(0) == 1 || v.u8(0) > 8 ? "invalid compiled code indentation width" : "";
                   });
  if (a[0] == 0) return "\t";
  return std::string_view(kSpaces, a[0]);
}

// Asks whether incoming text may enter a field, and in what form. The result does not own its
// text: it points either at the caller's bytes or at the admission scratch, so it must be used
// before either one changes.
AdmittedInput askTextAdmission(const void* hook, std::uint8_t kind, const char* text, std::uint64_t length,
                               std::uint8_t mode, bool caretPresent, std::uint64_t caret,
                               std::uint64_t budget) noexcept {
  namespace r = admission_request;
  requireCompiled(length <= kEditHookTextBudget, "compiled text input request exceeds budget");
  std::uint8_t* q = requestRegion();
  std::memset(q, 0, r::kHeader);
  q[r::kOperationAt] = r::kOperation;
  q[r::kModeAt] = mode;
  q[r::kSingleLineAt] = (kind & 0x3F) != 39 ? 1 : 0;
  q[r::kCaretPresentAt] = caretPresent ? 1 : 0;
  // The caret is sent as 0 when absent, and the separate present byte lets the hook tell that
  // apart from a real caret at 0.
  put32(q + r::kCaretAt, caretPresent ? clamp32(caret, length) : 0);
  put32(q + r::kBudgetAt, clamp32(budget, UINT32_MAX));
  if (length != 0) std::memcpy(q + r::kHeader, text, length);
  const std::span<std::uint8_t> a = answerRegion(kEditHookAnswerBytes);
  const std::size_t written = callCompiledHook(
      editHookFunction(hook), q, r::kHeader + length, a,
      CompiledAnswerSize{0, kEditHookAnswerBytes, "invalid compiled text input result length"},
      [&](CompiledAnswerView v) -> std::string_view {
        if (v.size < r::kAnswerHeader || v.size > length + r::kAnswerHeader)
          return "invalid compiled text input result length";
        const u32 flags = v.u32(r::kFlagsAt), at = v.u32(r::kAnswerCaretAt), n = v.u32(r::kLengthAt);
        // Flag bits: 1 admits the text, 2 says it is the start of the input unchanged, 4 supplies
        // a caret and is allowed only in mode 1, 8 marks truncation and is allowed only in mode 2.
        // The length may never exceed the input, so a hook can shorten text but not grow it.
        if (flags >= 16 || n > length || at > n || ((flags & 4u) != 0 && mode != 1) ||
            ((flags & 8u) != 0 && mode != 2))
          return "invalid compiled text input result";
        // A suppressed input is a bare header with length 0; the caller then gets a result whose
        // present is 0.
        if (flags == 0) return v.size == r::kAnswerHeader && n == 0 ? "" : "invalid suppressed text input result";
        if ((flags & 1u) == 0 || ((flags & 4u) == 0 && at != 0)) return "invalid compiled text input flags";
        // With bit 2 set no text follows the header, although the length still counts. Cutting 10
        // bytes to their first 3 in mode 2 can be answered with flags 11 and length 3, without
        // sending any bytes back.
        if (v.size != ((flags & 2u) != 0 ? r::kAnswerHeader : r::kAnswerHeader + n))
          return "invalid compiled text input result length";
        if (mode == 2 && n > budget) return "invalid compiled text input byte budget";
        return "";
      });
  (void)written;
  // This view covers the whole answer region, not just the bytes written, so the text length has
  // to come from the length word and not from the size of the view.
  const CompiledAnswerView v{a.data(), a.size()};
  const u32 flags = v.u32(r::kFlagsAt);
  AdmittedInput out{};
  if (flags == 0) return out;
  out.present = 1;
  out.length = v.u32(r::kLengthAt);
  if ((flags & 2u) != 0) {
    out.text = text;
  } else {
    // Rewritten text is moved out of the answer region because askCompiledReduction takes its
    // answer there too, and a reduction that follows would overwrite it.
    char* copy = admissionScratch();
    if (out.length != 0) std::memcpy(copy, a.data() + r::kAnswerHeader, out.length);
    out.text = copy;
  }
  if ((flags & 4u) != 0) {
    out.caretGiven = 1;
    out.caret = v.u32(r::kAnswerCaretAt);
  } else if (mode == 1 && (flags & 2u) != 0 && caretPresent) {
    out.caretGiven = 1;
    out.caret = std::min(caret, out.length);
  }
  out.truncated = (flags & 8u) != 0 ? 1 : 0;
  return out;
}

// Applies one intent to current through the hook and writes the new state to next, with its text
// in buffer. The buffer needs room for kEditHookTextBudget bytes and must not overlap
// current.text, and next must be a different object from current, because current is read again
// after next has been filled.
PlatformError askCompiledReduction(const void* hook, TextEditState& next, const TextEditState& current,
                                   const TextEditIntent& intent, char* buffer) noexcept {
  namespace r = reduction_request;
  // Copying first means that both TextEditBufferTooSmall returns leave next equal to current,
  // still pointing at the old text.
  next = current;
  requireCompiled(current.length <= kEditHookTextBudget, "compiled text reducer source exceeds text budget");
  const bool carriesText = intent.kind == TextEditKind::insertText || intent.kind == TextEditKind::setComposition;
  const u64 extra = carriesText ? intent.payload.text.length : 0;
  // An oversized insertion is an ordinary error returned to the caller, while an oversized source
  // text fails the requirement above.
  if (extra > kEditHookTextBudget) return PlatformError::TextEditBufferTooSmall;
  const u64 n = current.length;
  const bool composing = current.compositionActive != 0;
  std::uint8_t* q = requestRegion();
  std::memset(q, 0, r::kHeader);
  q[r::kOperationAt] = r::kOperation;
  q[r::kKindAt] = static_cast<std::uint8_t>(intent.kind);
  if (intent.kind == TextEditKind::moveCaret) {
    q[r::kDirectionAt] = static_cast<std::uint8_t>(intent.payload.caret.direction);
    q[r::kExtendAt] = intent.payload.caret.extend & 1u;
  }
  q[r::kComposingAt] = composing ? 1 : 0;
  const bool caretGiven = intent.kind == TextEditKind::setComposition && intent.payload.text.caretGiven != 0;
  q[r::kCaretGivenAt] = caretGiven ? 1 : 0;
  put32(q + r::kLengthAt, static_cast<u32>(n));
  // Offsets beyond the end are pulled back to the text length before the hook sees them. For a
  // text of 5 bytes, an anchor of 9 is sent as 5.
  put32(q + r::kAnchorAt, clamp32(current.anchor, n));
  put32(q + r::kFocusAt, clamp32(current.focus, n));
  put32(q + r::kCompositionStartAt, composing ? clamp32(current.compositionStart, n) : 0);
  put32(q + r::kCompositionEndAt, composing ? clamp32(current.compositionEnd, n) : 0);
  if (intent.kind == TextEditKind::setSelection) {
    // These two words are shared: a selection puts its anchor and focus here, and a composition
    // with a caret uses only the first word, clamped to the length of the composed text instead of
    // the field.
    put32(q + r::kWord0At, clamp32(intent.payload.selection.anchor, n));
    put32(q + r::kWord1At, clamp32(intent.payload.selection.focus, n));
  } else if (caretGiven) {
    put32(q + r::kWord0At, clamp32(intent.payload.text.caret, intent.payload.text.length));
  }
  put32(q + r::kBudgetAt, static_cast<u32>(kEditHookTextBudget));
  if (n != 0) std::memcpy(q + r::kHeader, current.text, n);
  // The new text follows the current text directly with no separator, so the hook has to use the
  // length word to find where it begins.
  if (extra != 0) std::memcpy(q + r::kHeader + n, intent.payload.text.text, extra);

  const std::span<std::uint8_t> a = answerRegion(kEditHookAnswerBytes);
  const std::size_t written = callCompiledHook(
      editHookFunction(hook), q, r::kHeader + n + extra, a,
      CompiledAnswerSize{0, kEditHookAnswerBytes, "invalid compiled text reducer result length"},
      [](CompiledAnswerView v) -> std::string_view {
        // A lone zero word is the hook's way of saying that the result does not fit. Otherwise
        // flags 1 means the new text follows the header, and flags 3 means the text is unchanged
        // and nothing follows.
        if (v.size == 4 && v.u32(0) == 0) return "";
        if (v.size < r::kAnswerHeader) return "invalid compiled text reducer result length";
        const u32 flags = v.u32(r::kFlagsAt);
        if (flags != 1 && flags != 3) return "invalid compiled text reducer result flags";
        if (flags == 3 && v.size != r::kAnswerHeader) return "invalid compiled text reducer result length";
        if (v.size - r::kAnswerHeader > kEditHookTextBudget) return "invalid compiled text reducer byte budget";
        if (v.u32(r::kComposingOut) > 1) return "invalid compiled text reducer composition flag";
        return "";
      });
  const CompiledAnswerView v{a.data(), written};
  if (written == 4) return PlatformError::TextEditBufferTooSmall;
  const bool kept = v.u32(r::kFlagsAt) == 3;
  // New text has no length field; its length is whatever follows the header. An answer 7 bytes
  // longer than kAnswerHeader holds 7 bytes of text.
  const u64 length = kept ? n : written - r::kAnswerHeader;
  // Offsets are checked here and not in the validator because their limit is the resulting length,
  // which depends on whether the old text was kept.
  requireCompiled(v.u32(r::kAnchorOut) <= length && v.u32(r::kFocusOut) <= length,
                  "invalid compiled text reducer selection");
  const bool composingAfter = v.u32(r::kComposingOut) == 1;
  if (composingAfter)
    requireCompiled(v.u32(r::kStartOut) <= v.u32(r::kEndOut) && v.u32(r::kEndOut) <= length,
                    "invalid compiled text reducer composition");
  if (kept) {
    if (n != 0) std::memcpy(buffer, current.text, n);
  } else if (length != 0) {
    std::memcpy(buffer, a.data() + r::kAnswerHeader, length);
  }
  next.text = buffer;
  next.length = length;
  next.anchor = v.u32(r::kAnchorOut);
  next.focus = v.u32(r::kFocusOut);
  next.compositionActive = composingAfter ? 1 : 0;
  // Without an active composition the range is stored as 0 to 0, since the hook's words for it
  // were not checked in that case.
  next.compositionStart = composingAfter ? v.u32(r::kStartOut) : 0;
  next.compositionEnd = composingAfter ? v.u32(r::kEndOut) : 0;
  // The affinity is the reducer's own: only a selection, a commit and a cancel outside a
  // composition carry one over.
  next.affinity = 0;
  if (intent.kind == TextEditKind::setSelection) {
    next.affinity = intent.payload.selection.affinity & 1u;
  } else if (intent.kind == TextEditKind::commitComposition ||
             (intent.kind == TextEditKind::cancelComposition && !composing)) {
    // Works on current, not next, because the affinity carried over belongs to the old text and
    // selection.
    next.affinity =
        normaliseTextSelection(current.text, current.length, current.anchor, current.focus, current.affinity).affinity;
  }
  next.error = PlatformError::Success;
  return PlatformError::Success;
}

// Asks which recorded edits the given widget could undo and redo. The hook sees no text, only one
// byte of facts for each entry, and the validator tests its choices against those same bytes.
TimelineAnswer askTextHistoryTimeline(const void* hook, const TextHistoryStore& store, std::uint64_t widgetId,
                                      std::uint8_t kind, std::uint64_t length, std::uint64_t hash) noexcept {
  namespace r = timeline_request;
  requireCompiled(store.count <= kTextHistoryEntryCapacity, "compiled text history timeline exceeds entry budget");
  const std::uint8_t code = kind & 0x3F;
  // Sized for a full store, but only the header and count bytes are sent. The count check above
  // keeps the loop inside this array.
  std::uint8_t q[r::kHeader + kTextHistoryEntryCapacity] = {};
  q[r::kOperationAt] = r::kOperation;
  put32(q + r::kCountAt, static_cast<u32>(store.count));
  for (u64 i = 0; i < store.count; ++i) {
    const TextHistoryEntry& e = store.entries[i];
    std::uint8_t b = 0;
    if (e.widgetId == widgetId) b |= r::kSameWidget;
    if ((e.widgetKind & 0x3F) == code) b |= r::kSameKind;
    if (e.done != 0) b |= r::kDone;
    if (e.compositionOpen != 0) b |= r::kCompositionOpen;
    // The field matches a side of an entry only if both length and hash agree. An entry whose two
    // sides are equal can have both match bits set.
    if (e.lengthBefore == length && e.hashBefore == hash) b |= r::kMatchesBefore;
    if (e.lengthAfter == length && e.hashAfter == hash) b |= r::kMatchesAfter;
    q[r::kHeader + i] = b;
  }
  std::uint8_t a[12];
  callCompiledHook(editHookFunction(hook), q, r::kHeader + store.count, a,
                   exactAnswer("invalid compiled text history timeline result"),
                   [&](CompiledAnswerView v) -> std::string_view {
                     const u32 flags = v.u32(0), undo = v.u32(4), redo = v.u32(8);
                     // Positions count from 1, with 0 for none. The hook cannot claim that undo or
                     // redo is possible without naming an entry, but it may name an entry without
                     // making the claim.
                     if (flags > 7 || undo > store.count || redo > store.count || ((flags & 2u) != 0 && undo == 0) ||
                         ((flags & 4u) != 0 && redo == 0))
                       return "invalid compiled text history timeline indices";
                     const std::uint8_t* bits = q + r::kHeader;
                     const std::uint8_t mine = r::kSameWidget | r::kSameKind;
                     if (undo != 0) {
                       const std::uint8_t b = bits[undo - 1];
                       // An undo entry must belong to this widget and kind, be done and have no
                       // open composition. If undo is declared possible, the state after that
                       // entry must also match the field as it is now.
                       if ((b & (mine | r::kDone | r::kCompositionOpen)) != (mine | r::kDone) ||
                           ((flags & 2u) != 0 && (b & r::kMatchesAfter) == 0))
                         return "invalid compiled text history Undo boundary";
                     }
                     if (redo != 0) {
                       const std::uint8_t b = bits[redo - 1];
                       // Redo mirrors undo: the entry must not be done, and if redo is declared
                       // possible, the state before it must match the field.
                       if ((b & (mine | r::kDone | r::kCompositionOpen)) != mine ||
                           ((flags & 4u) != 0 && (b & r::kMatchesBefore) == 0))
                         return "invalid compiled text history Redo boundary";
                     }
                     return "";
                   });
  const CompiledAnswerView v{a, sizeof a};
  TimelineAnswer out{};
  out.present = 1;
  out.consistent = (v.u32(0) & 1u) != 0;
  out.canUndo = (v.u32(0) & 2u) != 0;
  out.canRedo = (v.u32(0) & 4u) != 0;
  // Converts to a zero-based index, so an answer of 3 becomes entry 2 and 0 becomes -1, meaning no
  // entry.
  out.undoIndex = static_cast<std::int64_t>(v.u32(4)) - 1;
  out.redoIndex = static_cast<std::int64_t>(v.u32(8)) - 1;
  return out;
}

// Asks how to carry out one undo or redo step for entry e. Actions 0 to 2 choose a mode with no
// edit of their own, and 3 to 6 become an intent.
HistoryHookAnswer askTextHistoryHook(const void* hook, const TextHistoryStore& store, const TextHistoryEntry& e,
                                     const TextEditState& field, bool redo, std::uint8_t mode,
                                     std::uint64_t hash) noexcept {
  namespace r = history_request;
  const u64 budget = kEditHookTextBudget;
  // The change has to fit on both sides of the edit, which is why the offset is tested against the
  // longer of the removed and inserted runs.
  requireCompiled(e.removedLength <= budget && e.removedLength + e.insertedLength <= budget &&
                      e.changeOffset <= budget - std::max(e.removedLength, e.insertedLength),
                  "compiled text history exceeds byte budget");
  std::uint8_t* q = requestRegion();
  std::memset(q, 0, r::kHeader);
  q[r::kOperationAt] = r::kOperation;
  q[r::kModeAt] = mode;
  q[r::kRedoAt] = redo ? 1 : 0;
  const bool before = field.length == e.lengthBefore && hash == e.hashBefore;
  const bool after = field.length == e.lengthAfter && hash == e.hashAfter;
  // Bit 0 says the field matches the state before the edit and bit 1 the state after it; 0 means
  // the field matches neither.
  q[r::kMatchAt] = static_cast<std::uint8_t>((before ? 1u : 0u) | (after ? 2u : 0u));
  q[r::kAffinitiesAt] =
      static_cast<std::uint8_t>((field.affinity & 1u) | (e.affinityBefore & 1u) << 1 | (e.affinityAfter & 1u) << 2);
  put64(q + r::kFieldAnchorAt, field.anchor);
  put64(q + r::kFieldFocusAt, field.focus);
  put64(q + r::kAnchorBeforeAt, e.anchorBefore);
  put64(q + r::kFocusBeforeAt, e.focusBefore);
  put64(q + r::kAnchorAfterAt, e.anchorAfter);
  put64(q + r::kFocusAfterAt, e.focusAfter);
  put32(q + r::kChangeAt, static_cast<u32>(e.changeOffset));
  put32(q + r::kRemovedAt, static_cast<u32>(e.removedLength));
  put32(q + r::kInsertedAt, static_cast<u32>(e.insertedLength));
  const u64 bytes = e.removedLength + e.insertedLength;
  // The store keeps the removed bytes of an entry immediately followed by the inserted ones, so a
  // single copy sends both.
  const char* removed = store.bytes + e.byteOffset;
  if (bytes != 0) std::memcpy(q + r::kHeader, removed, bytes);
  std::uint8_t a[r::kAnswerSize];
  callCompiledHook(editHookFunction(hook), q, r::kHeader + bytes, a, exactAnswer("invalid compiled text history result"),
                   [](CompiledAnswerView v) -> std::string_view {
                     if (v.u8(r::kActionOut) > 6 || v.u8(r::kFlagOut) > 1 || !v.zero(2, r::kArg0Out))
                       return "invalid compiled text history result";
                     // Only action 6, which sets a selection, takes arguments; for the others they
                     // must all be zero.
                     if (v.u8(r::kActionOut) != 6 && (v.u64(r::kArg0Out) != 0 || v.u64(r::kArg1Out) != 0 ||
                                                      v.u8(r::kFlagOut) != 0))
                       return "invalid compiled text history arguments";
                     return "";
                   });
  const CompiledAnswerView v{a, sizeof a};
  HistoryHookAnswer out{};
  out.present = 1;
  switch (a[r::kActionOut]) {
    case 0: out.mode = HistoryHookMode::step; break;
    case 1: out.mode = HistoryHookMode::continuation; break;
    case 2: out.mode = HistoryHookMode::confirm; break;
    default: out.mode = HistoryHookMode::intent; break;
  }
  switch (a[r::kActionOut]) {
    case 3:
      // Redo puts back the inserted run and undo the removed one. If "ab" was replaced by "xyz",
      // redo takes 3 bytes starting at offset 2 and undo takes 2 bytes starting at 0. The pointer
      // handed over leads into store.bytes, not into the request region.
      out.intent = redo ? insertTextIntent(removed + e.removedLength, e.insertedLength)
                        : insertTextIntent(removed, e.removedLength);
      break;
    case 4: out.intent = plainIntent(TextEditKind::deleteBackward); break;
    case 5: out.intent = plainIntent(TextEditKind::deleteForward); break;
    case 6: out.intent = setSelectionIntent(v.u64(r::kArg0Out), v.u64(r::kArg1Out), a[r::kFlagOut]); break;
    default: break;
  }
  return out;
}

// Asks for the span that differs between two texts, which are sent back to back. The default
// result stands for no change.
HistoryDelta askHistoryDelta(const void* hook, const TextEditState& before, const TextEditState& after,
                             bool compositionBegins, std::uint64_t selectionStart, std::uint64_t selectionEnd) noexcept {
  namespace r = delta_request;
  requireCompiled(before.length <= kEditHookTextBudget && after.length <= kEditHookTextBudget,
                  "compiled text history delta exceeds byte budget");
  std::uint8_t* q = requestRegion();
  std::memset(q, 0, r::kHeader);
  q[r::kOperationAt] = r::kOperation;
  q[r::kBeginsAt] = compositionBegins ? 1 : 0;
  q[r::kComposingAt] = after.compositionActive != 0 ? 1 : 0;
  put32(q + r::kOldLengthAt, static_cast<u32>(before.length));
  put32(q + r::kNewLengthAt, static_cast<u32>(after.length));
  put32(q + r::kSelectionStartAt, static_cast<u32>(selectionStart));
  put32(q + r::kSelectionEndAt, static_cast<u32>(selectionEnd));
  put32(q + r::kCompositionEndAt, after.compositionActive != 0 ? clamp32(after.compositionEnd, after.length) : 0);
  if (before.length != 0) std::memcpy(q + r::kHeader, before.text, before.length);
  if (after.length != 0) std::memcpy(q + r::kHeader + before.length, after.text, after.length);
  std::uint8_t a[16];
  callCompiledHook(editHookFunction(hook), q, r::kHeader + before.length + after.length, a,
                   exactAnswer("invalid compiled text history delta result"),
                   [&](CompiledAnswerView v) -> std::string_view {
                     const u32 kind = v.u32(0), c = v.u32(4), oldEnd = v.u32(8), newEnd = v.u32(12);
                     if (kind > 1) return "invalid compiled text history delta result";
                     if (kind == 0) return c == 0 && oldEnd == 0 && newEnd == 0 ? "" : "invalid empty compiled text history delta";
                     // Both ranges share one start: old bytes c to oldEnd were replaced by new
                     // bytes c to newEnd. Going from "hello" to "help" can be answered as 3, 5, 4,
                     // which passes because 3 to 5 lies within 5 bytes and 3 to 4 within 4.
                     if (c > oldEnd || oldEnd > before.length || c > newEnd || newEnd > after.length)
                       return "invalid compiled text history delta ranges";
                     return "";
                   });
  const CompiledAnswerView v{a, sizeof a};
  if (v.u32(0) == 0) return HistoryDelta{};
  return HistoryDelta{1, v.u32(4), v.u32(8), v.u32(12)};
}

// Asks how a composition should be recorded in history, using only lengths and offsets. The result
// keeps the action and the number of inserted bytes; the end offset serves only to check that
// number.
CompositionHistoryAnswer askCompositionHistory(const void* hook, bool composingAfter, bool returned,
                                               std::uint64_t change, std::uint64_t removed, std::uint64_t lengthBefore,
                                               std::uint64_t newLength, std::uint64_t capacity) noexcept {
  namespace r = composition_history_request;
  requireCompiled(removed <= kEditHookTextBudget && lengthBefore <= kEditHookTextBudget &&
                      newLength <= kEditHookTextBudget && change <= UINT32_MAX && capacity <= UINT32_MAX,
                  "compiled text composition history exceeds byte budget");
  std::uint8_t q[r::kSize] = {};
  q[r::kOperationAt] = r::kOperation;
  q[r::kComposingAt] = composingAfter ? 1 : 0;
  q[r::kReturnedAt] = returned ? 1 : 0;
  put32(q + r::kChangeAt, static_cast<u32>(change));
  put32(q + r::kRemovedAt, static_cast<u32>(removed));
  put32(q + r::kLengthBeforeAt, static_cast<u32>(lengthBefore));
  put32(q + r::kNewLengthAt, static_cast<u32>(newLength));
  put32(q + r::kCapacityAt, static_cast<u32>(capacity));
  std::uint8_t a[12];
  callCompiledHook(editHookFunction(hook), q, sizeof q, a,
                   exactAnswer("invalid compiled text composition history result"),
                   [&](CompiledAnswerView v) -> std::string_view {
                     const u32 action = v.u32(0), end = v.u32(4), u = v.u32(8);
                     if (action > 3) return "invalid compiled text composition history action";
                     if (action == 0)
                       return end == 0 && u == 0 ? "" : "invalid compiled text composition history range";
                     // The inserted count must equal end minus change, and removed plus inserted
                     // must fit the capacity. With change 4, end 9, removed 3 and capacity 10, the
                     // count is 5 and 7 bytes are free, so it passes. Testing capacity against
                     // removed first keeps the subtraction from wrapping.
                     if (end < change || end > newLength || end - change != u || capacity < removed ||
                         capacity - removed < u)
                       return "invalid compiled text composition history range";
                     return "";
                   });
  const CompiledAnswerView v{a, sizeof a};
  return CompositionHistoryAnswer{v.u32(0), v.u32(8)};
}

// Asks which part of the text a clipboard action covers. The range is returned as offsets, and no
// text is copied out.
ClipboardTextRange askClipboardRange(const void* hook, const char* text, std::uint64_t length, bool selectionGiven,
                                     std::uint64_t anchor, std::uint64_t focus) noexcept {
  namespace r = clipboard_request;
  requireCompiled(length <= kEditHookTextBudget, "compiled clipboard request exceeds text budget");
  std::uint8_t* q = requestRegion();
  std::memset(q, 0, r::kHeader);
  q[r::kOperationAt] = r::kOperation;
  q[r::kSelectionGivenAt] = selectionGiven ? 1 : 0;
  put32(q + r::kLengthAt, static_cast<u32>(length));
  // Anchor and focus are sent as full 64-bit values, neither clamped nor put in order. Without a
  // selection they stay zero, and the given byte tells the hook to disregard them.
  if (selectionGiven) {
    put64(q + r::kAnchorAt, anchor);
    put64(q + r::kFocusAt, focus);
  }
  if (length != 0) std::memcpy(q + r::kHeader, text, length);
  std::uint8_t a[12];
  callCompiledHook(editHookFunction(hook), q, r::kHeader + length, a, exactAnswer("invalid compiled clipboard result"),
                   [&](CompiledAnswerView v) -> std::string_view {
                     const u32 flags = v.u32(0), start = v.u32(4), end = v.u32(8);
                     if (flags >= 4) return "invalid compiled clipboard range";
                     // A range is accepted only for a given selection, and it must be non-empty,
                     // in order and inside the text. When bit 1 is clear, both offsets must be 0,
                     // so an empty selection cannot come back as a range.
                     if ((flags & 1u) != 0 ? !(selectionGiven && start < end && end <= length)
                                           : (start != 0 || end != 0))
                       return "invalid compiled clipboard range";
                     // Bit 2 becomes hasText, which an empty field may not claim. It does not
                     // depend on bit 1, so it can be set when no range is present.
                     if ((flags & 2u) != 0 && length == 0) return "invalid compiled clipboard range";
                     return "";
                   });
  const CompiledAnswerView v{a, sizeof a};
  ClipboardTextRange out{};
  out.present = (v.u32(0) & 1u) != 0 ? 1 : 0;
  out.hasText = (v.u32(0) & 2u) != 0 ? 1 : 0;
  out.start = v.u32(4);
  out.end = v.u32(8);
  return out;
}

}  // namespace ui::widgets
