// The questions a text input's compiled policy program answers in place of the built-in editing
// rules: the editor's history and clipboard shortcuts, its boundary keys and key map, code
// indentation, the admission of typed, composed and pasted text, the reduction itself, the
// history timeline, undo and redo steps, the history delta of a commit, the open composition
// entry and the clipboard range of a selection. Each request is a packed little-endian record
// whose first byte names the question (the text policy's first byte is its mode, 0 or 1); the
// offsets below fix every layout. Every call goes through callCompiledHook, so a broken answer
// ends the process with the question's fixed text. Nothing in this system installs a program;
// fields without one keep the built-in rules. UI thread only: requests are built in the thread's
// hook request region and long answers land in the thread's hook answer region.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "ui/runtime/host_descriptor.h"
#include "ui/runtime/text_edit_records.h"
#include "ui/runtime/text_history_records.h"

namespace ui::widgets {

[[nodiscard]] inline ExtensionHook editHookFunction(const void* hook) noexcept {
  return reinterpret_cast<ExtensionHook>(const_cast<void*>(hook));
}
[[nodiscard]] inline const void* editHookSlot(ExtensionHook hook) noexcept { return reinterpret_cast<const void*>(hook); }

// The largest text any request carries, and the largest answer (a header and such a text).
inline constexpr std::size_t kEditHookTextBudget = 524'288;
inline constexpr std::size_t kEditHookAnswerBytes = 524'312;

// The key bits every request packs: bit 0 shift, 1 control, 2 option, 3 primary.
[[nodiscard]] std::uint8_t editModifierBits(std::uint8_t shift, std::uint8_t control, std::uint8_t option,
                                            std::uint8_t primary) noexcept;

// Editing shortcuts (5 bytes; answer 1 byte). With the history-only flag the answer is 0 none,
// 1 Undo, 2 Redo; without it (the dispatch's clipboard shortcuts) 0 none, 1 copy, 2 cut, 3 paste.
namespace shortcut_request {
inline constexpr std::uint8_t kOperation = 13;
inline constexpr std::size_t kSize = 5;
inline constexpr std::size_t kOperationAt = 0, kHistoryOnlyAt = 1, kPhaseAt = 2, kModifiersAt = 3, kLetterAt = 4;
}  // namespace shortcut_request
// Letter codes: "c" 1, "x" 2, "v" 3, "z" 4, other 0 (one character, ASCII case ignored).
[[nodiscard]] std::uint8_t shortcutLetterCode(std::string_view key) noexcept;
[[nodiscard]] std::uint8_t askEditorShortcut(const void* hook, bool historyOnly, std::uint8_t phase,
                                             std::uint8_t modifiers, std::uint8_t letter) noexcept;

// Boundary keys (8 bytes; answer: action u8 below 6, extend u8 below 2).
namespace boundary_request {
inline constexpr std::uint8_t kOperation = 14;
inline constexpr std::size_t kSize = 8;
inline constexpr std::size_t kOperationAt = 0, kFieldClassAt = 1, kPhaseAt = 2, kModifiersAt = 3, kKeyAt = 4,
                             kHasTextAt = 5, kComposingAt = 6, kExpandAt = 7;
}  // namespace boundary_request
enum class BoundaryAction : std::uint8_t { goOn = 0, stop = 1, cancelComposition = 2, clearText = 3, toStart = 4, toEnd = 5 };
struct BoundaryAnswer {
  BoundaryAction action;
  std::uint8_t extend;
};
struct BoundaryQuestion {
  std::uint8_t kind;  // the field's kind code
  std::uint8_t phase;
  std::uint8_t modifiers;
  std::string_view key;
  std::uint8_t hasText;
  std::uint8_t composing;
  std::uint8_t expandable, expanded;
};
[[nodiscard]] BoundaryAnswer askEditorBoundary(const void* hook, const BoundaryQuestion& q) noexcept;

// The text policy (8 bytes; answer: action u8 at most 16, flag u8 at most 1). Mode 0 from the
// Enter rule, 1 from the key map. Byte 4 is always 0.
namespace text_policy_request {
inline constexpr std::size_t kSize = 8;
inline constexpr std::size_t kModeAt = 0, kMultiLineAt = 1, kPhaseAt = 2, kModifiersAt = 3, kZeroAt = 4,
                             kSubmitAt = 5, kKeyClassAt = 6, kHasTextAt = 7;
}  // namespace text_policy_request
struct TextPolicyQuestion {
  std::uint8_t mode;
  std::uint8_t multiLine;
  std::uint8_t phase;
  std::uint8_t modifiers;
  std::uint8_t submitOnEnter;
  std::string_view key;
  std::string_view text;  // the event's text (action 1 inserts it)
};
// The intent the answer names (absent for action 0).
[[nodiscard]] OptionalTextEditIntent askTextPolicy(const void* hook, const TextPolicyQuestion& q) noexcept;

// Code indentation: operation u32, caret u32, the text; answer 1 byte (0 a tab, 2 to 8 spaces).
namespace indentation_request {
inline constexpr std::uint32_t kOperation = 11;
inline constexpr std::size_t kOperationAt = 0, kCaretAt = 4, kTextAt = 8;
}  // namespace indentation_request
[[nodiscard]] std::string_view askCodeIndentation(const void* hook, const char* text, std::uint64_t length,
                                                  std::uint64_t caret) noexcept;

// Text input admission. Request: a 16-byte header, then the text. Answer: flags u32, caret u32,
// length u32, then (without flag bit 1) the admitted text.
namespace admission_request {
inline constexpr std::uint8_t kOperation = 6;
inline constexpr std::size_t kHeader = 16;
inline constexpr std::size_t kOperationAt = 0, kModeAt = 1, kSingleLineAt = 2, kCaretPresentAt = 3, kCaretAt = 4,
                             kBudgetAt = 8, kZeroAt = 12;
inline constexpr std::size_t kAnswerHeader = 12;
inline constexpr std::size_t kFlagsAt = 0, kAnswerCaretAt = 4, kLengthAt = 8;
}  // namespace admission_request
struct AdmittedInput {
  std::uint8_t present;  // 0: the input is suppressed
  const char* text;
  std::uint64_t length;
  std::uint8_t caretGiven;
  std::uint64_t caret;
  std::uint8_t truncated;
};
// mode 0 typed, 1 composition, 2 paste. The text must be at most kEditHookTextBudget bytes.
[[nodiscard]] AdmittedInput askTextAdmission(const void* hook, std::uint8_t kind, const char* text,
                                             std::uint64_t length, std::uint8_t mode, bool caretPresent,
                                             std::uint64_t caret, std::uint64_t budget) noexcept;

// The compiled reduction. Request: a 40-byte header, the current text, the intent's text.
// Answer: a 24-byte header and the new text (flags 1), or the header alone (flags 3, text kept),
// or 4 bytes of 0 (the new text would not fit).
namespace reduction_request {
inline constexpr std::uint8_t kOperation = 4;
inline constexpr std::size_t kHeader = 40;
inline constexpr std::size_t kOperationAt = 0, kKindAt = 1, kDirectionAt = 2, kExtendAt = 3, kComposingAt = 4,
                             kCaretGivenAt = 5;  // bytes 6 and 7 are 0
inline constexpr std::size_t kLengthAt = 8, kAnchorAt = 12, kFocusAt = 16, kCompositionStartAt = 20,
                             kCompositionEndAt = 24, kWord0At = 28, kWord1At = 32, kBudgetAt = 36;
inline constexpr std::size_t kAnswerHeader = 24;
inline constexpr std::size_t kFlagsAt = 0, kAnchorOut = 4, kFocusOut = 8, kComposingOut = 12, kStartOut = 16,
                             kEndOut = 20;
}  // namespace reduction_request
// The reduction of intent over current: next holds the new state (its text in buffer, which has
// room for kEditHookTextBudget bytes). TextEditBufferTooSmall when the hook says it would not fit
// or the intent's text is over the budget.
[[nodiscard]] PlatformError askCompiledReduction(const void* hook, TextEditState& next, const TextEditState& current,
                                                 const TextEditIntent& intent, char* buffer) noexcept;

// The history timeline. Request: operation u8, three zero bytes, entry count u32, one byte per
// entry. Answer: flags u32 (bit 0 consistent, 1 can undo, 2 can redo), Undo boundary u32, Redo
// boundary u32 (1-based, 0 none).
namespace timeline_request {
inline constexpr std::uint8_t kOperation = 10;
inline constexpr std::size_t kHeader = 8;
inline constexpr std::size_t kOperationAt = 0, kCountAt = 4;
inline constexpr std::uint8_t kSameWidget = 1, kSameKind = 2, kDone = 4, kCompositionOpen = 8, kMatchesBefore = 16,
                              kMatchesAfter = 32;
}  // namespace timeline_request
struct TimelineAnswer {
  std::uint8_t present;
  std::uint8_t consistent, canUndo, canRedo;
  std::int64_t undoIndex;  // -1 none
  std::int64_t redoIndex;
};
[[nodiscard]] TimelineAnswer askTextHistoryTimeline(const void* hook, const TextHistoryStore& store,
                                                    std::uint64_t widgetId, std::uint8_t kind, std::uint64_t length,
                                                    std::uint64_t hash) noexcept;

// The text history hook. Request: a 68-byte header, the removed and the inserted bytes. Answer
// 24 bytes: action u8, flag u8, six zero bytes, two u64 arguments.
namespace history_request {
inline constexpr std::uint8_t kOperation = 7;
inline constexpr std::size_t kHeader = 68;
inline constexpr std::size_t kOperationAt = 0, kModeAt = 1, kRedoAt = 2, kMatchAt = 3, kAffinitiesAt = 4;
inline constexpr std::size_t kFieldAnchorAt = 8, kFieldFocusAt = 16, kAnchorBeforeAt = 24, kFocusBeforeAt = 32,
                             kAnchorAfterAt = 40, kFocusAfterAt = 48, kChangeAt = 56, kRemovedAt = 60,
                             kInsertedAt = 64;
inline constexpr std::size_t kAnswerSize = 24;
inline constexpr std::size_t kActionOut = 0, kFlagOut = 1, kArg0Out = 8, kArg1Out = 16;
}  // namespace history_request
enum class HistoryHookMode : std::uint8_t { step = 0, continuation = 1, confirm = 2, intent = 3 };
struct HistoryHookAnswer {
  std::uint8_t present;
  HistoryHookMode mode;  // 0 no step, 1 drop the history, 2 accept, 3 an intent
  TextEditIntent intent;
};
[[nodiscard]] HistoryHookAnswer askTextHistoryHook(const void* hook, const TextHistoryStore& store,
                                                   const TextHistoryEntry& entry, const TextEditState& field,
                                                   bool redo, std::uint8_t mode, std::uint64_t hash) noexcept;

// The history delta of a commit. Request: a 24-byte header, the old and the new text. Answer 16
// bytes: kind u32 (0 none, 1 ranges), change offset, old end, new end (u32 each).
namespace delta_request {
inline constexpr std::uint8_t kOperation = 8;
inline constexpr std::size_t kHeader = 24;
inline constexpr std::size_t kOperationAt = 0, kBeginsAt = 1, kComposingAt = 2;  // byte 3 is 0
inline constexpr std::size_t kOldLengthAt = 4, kNewLengthAt = 8, kSelectionStartAt = 12, kSelectionEndAt = 16,
                             kCompositionEndAt = 20;
}  // namespace delta_request
struct HistoryDelta {
  std::uint8_t present;  // 0: no delta
  std::uint64_t offset, oldEnd, newEnd;
};
[[nodiscard]] HistoryDelta askHistoryDelta(const void* hook, const TextEditState& before, const TextEditState& after,
                                           bool compositionBegins, std::uint64_t selectionStart,
                                           std::uint64_t selectionEnd) noexcept;

// The open composition entry. Request 24 bytes; answer 12: action u32 (0 to 3), end u32,
// inserted length u32.
namespace composition_history_request {
inline constexpr std::uint8_t kOperation = 9;
inline constexpr std::size_t kSize = 24;
inline constexpr std::size_t kOperationAt = 0, kComposingAt = 1, kReturnedAt = 2;  // byte 3 is 0
inline constexpr std::size_t kChangeAt = 4, kRemovedAt = 8, kLengthBeforeAt = 12, kNewLengthAt = 16,
                             kCapacityAt = 20;
}  // namespace composition_history_request
struct CompositionHistoryAnswer {
  std::uint32_t action;  // 0 remove the entry, 1 keep it open, 2 remove (returned), 3 finish it
  std::uint64_t inserted;
};
[[nodiscard]] CompositionHistoryAnswer askCompositionHistory(const void* hook, bool composingAfter, bool returned,
                                                             std::uint64_t change, std::uint64_t removed,
                                                             std::uint64_t lengthBefore, std::uint64_t newLength,
                                                             std::uint64_t capacity) noexcept;

// The clipboard range. Request: a 24-byte header, then the text. Answer 12 bytes: flags u32
// (bit 0 range present, bit 1 has text), start u32, end u32.
namespace clipboard_request {
inline constexpr std::uint8_t kOperation = 12;
inline constexpr std::size_t kHeader = 24;
inline constexpr std::size_t kOperationAt = 0, kSelectionGivenAt = 1, kLengthAt = 4, kAnchorAt = 8, kFocusAt = 16;
}  // namespace clipboard_request
[[nodiscard]] ClipboardTextRange askClipboardRange(const void* hook, const char* text, std::uint64_t length,
                                                   bool selectionGiven, std::uint64_t anchor,
                                                   std::uint64_t focus) noexcept;

}  // namespace ui::widgets
