// Undo and redo of text inputs over their view's TextHistoryStore: recording a committed edit as
// a minimal delta, the Undo and Redo boundaries of a field, the intent sequences that walk a
// field back or forward, and confirming an entry once the field reached its target.
#pragma once

#include <cstdint>

#include "ui/runtime/platform_error.h"
#include "ui/runtime/text_history_records.h"
#include "ui/text_editing/text_reducer.h"

namespace ui::widgets {

enum class HistoryStep : std::uint8_t { undo = 0, redo = 1 };

// A text input as the history sees it. state holds the effective selection (a caret at the end
// of the text while the field has none yet).
struct TextFieldRef {
  std::uint64_t widgetId;
  std::uint8_t kind;  // low six bits
  TextEditState state;
  const void* policyHook;  // the field's compiled policy; nothing sets one
  std::uint8_t disabled;
};

std::uint64_t hashFieldText(const char* text, std::uint64_t length) noexcept;

// What a caller knows of an edit's texts: their first `prefix` bytes and their last `suffix`
// bytes are the same (both 0 when nothing is known).
struct TextChangeHint {
  std::uint64_t prefix;
  std::uint64_t suffix;
};

// Records one committed edit (before -> after) of a field, when history is wanted: never while
// the field was composing before, and only when a composition begins or the bytes changed.
// Returns true when an entry was appended (the newest). A field's policy program answers the
// timeline (whether its history is consistent) and the delta in place of the built-in rules.
PlatformError recordTextHistory(bool& appended, TextHistoryStore& store, std::uint64_t widgetId, std::uint8_t kind,
                                const void* policyHook, const TextEditState& before,
                                const TextEditState& after) noexcept;
// The same for a caller that knows where the texts agree: the delta and the new text's hash are
// then measured from there on (the same values).
PlatformError recordTextHistory(bool& appended, TextHistoryStore& store, std::uint64_t widgetId, std::uint8_t kind,
                                const void* policyHook, const TextEditState& before, const TextEditState& after,
                                const TextChangeHint& hint) noexcept;

// Keeps an ongoing composition of a field that was composing before the edit as its one open
// entry: rewritten in place on every step, removed when the composition ends where it began,
// and made an ordinary undo entry when it ends with a change. A field's policy program decides
// the entry's fate and its inserted length instead.
PlatformError recordCompositionHistory(TextHistoryStore& store, std::uint64_t widgetId, const void* policyHook,
                                       std::uint8_t kind, const TextEditState& after) noexcept;

// The history half of committing an edit recorded with history: a field that was composing
// feeds its composition entry, any other records the edit.
PlatformError recordEditHistory(bool& appended, TextHistoryStore& store, std::uint64_t widgetId, std::uint8_t kind,
                                const void* policyHook, const TextEditState& before,
                                const TextEditState& after) noexcept;

// The built-in delta of an edit: the change offset and the ends of the replaced range in the old
// and the new text (a composition that begins replaces the old selection).
struct TextHistoryDelta {
  std::uint64_t offset, oldEnd, newEnd;
};
TextHistoryDelta measureHistoryDelta(const TextEditState& before, const TextEditState& after,
                                     bool compositionBegins) noexcept;

// Removes the newest entry (a commit that failed after recording).
void removeNewestHistoryEntry(TextHistoryStore& store) noexcept;
void dropFieldHistory(TextHistoryStore& store, std::uint64_t widgetId) noexcept;

// Index of the boundary entry, or -1.
std::int64_t undoBoundary(const TextHistoryStore& store, std::uint64_t widgetId, std::uint8_t kind) noexcept;
std::int64_t redoBoundary(const TextHistoryStore& store, std::uint64_t widgetId, std::uint8_t kind) noexcept;

struct TextEditSequence {
  TextEditIntent intents[3];
  std::uint64_t count;
};

void buildUndoSequence(TextEditSequence& out, const TextHistoryEntry& entry, const char* removed,
                       const char* inserted, const TextSelectionValue& current) noexcept;
void buildRedoSequence(TextEditSequence& out, const TextHistoryEntry& entry, const char* removed,
                       const char* inserted, const TextSelectionValue& current) noexcept;

struct HistoryStepIntent {
  std::uint8_t present;
  TextEditIntent intent;
  std::uint64_t sequence;  // the entry the step consumes
};

// The first intent of an Undo or Redo of the field. A field that no longer matches its boundary
// entry loses its history and gets no step.
PlatformError findHistoryStep(HistoryStepIntent& out, TextHistoryStore& store, const TextFieldRef& field,
                              HistoryStep step) noexcept;

// After an intent of the step was applied: marks the entry once the field reached its target.
void confirmHistoryStep(TextHistoryStore& store, const TextFieldRef& field, HistoryStep step,
                        std::uint64_t sequence) noexcept;

// One further pass of a step whose first intent was applied: the next intent to apply, or none
// when the step is complete, the entry is gone, or the field no longer matches (its history is
// then dropped).
PlatformError continueHistoryStep(HistoryStepIntent& out, TextHistoryStore& store, const TextFieldRef& field,
                                  HistoryStep step, std::uint64_t sequence) noexcept;

struct HistoryAvailability {
  std::uint8_t canUndo;
  std::uint8_t canRedo;
};

HistoryAvailability textHistoryAvailability(TextHistoryStore& store, const TextFieldRef& field) noexcept;

}  // namespace ui::widgets
