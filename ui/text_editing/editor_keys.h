// The key side of a text input: which edit one keyboard event asks for. The history shortcut,
// Escape and the single-line vertical arrows, code indentation on Tab, Enter, and the key map of
// deletions and caret moves. Pure decisions over the event and the field; the caller reduces
// the intent. Key names are the platform's ("arrowleft", "backspace", "a", ...), compared
// ignoring ASCII case.
#pragma once

#include <cstdint>
#include <string_view>

#include "ui/text_editing/text_history.h"
#include "ui/text_editing/text_reducer.h"

namespace ui::widgets {

enum class KeyboardPhase : std::uint8_t { keyDown = 0, keyUp = 1, text = 2 };

struct EditorKeyEvent {
  std::string_view key;
  std::string_view text;  // the text of a text-input event
  KeyboardPhase phase;
  std::uint8_t shift, control, option, primary;  // bit 0 each; primary also for the command key
  OptionalTextEditIntent preset;                 // an edit the caller decided already
};

// What the editor reads of the focused field.
struct EditorField {
  std::uint8_t kind;  // low six bits
  std::uint8_t disabled;
  std::uint8_t composing;
  std::uint8_t submitOnEnter;
  std::uint8_t codeMode;    // kind 39 only
  std::uint8_t expandable;  // kind 38
  std::uint8_t expanded;
  const void* policyHook;
  const char* text;
  std::uint64_t length;
  std::uint64_t caret;  // the focus, or the length while the field has no selection
};

struct OptionalHistoryStep {
  std::uint8_t present;
  HistoryStep step;
};

// Primary+Z (Shift: Redo) on key down without option, for an enabled, non-composing input.
OptionalHistoryStep editorHistoryShortcut(const EditorKeyEvent& event, const EditorField& field) noexcept;

// The Enter rule of the multi-line editor.
OptionalTextEditIntent mapEnterKey(const EditorKeyEvent& event, const EditorField& field) noexcept;

// The key map of deletions, caret moves, Select All and typed text.
OptionalTextEditIntent mapEditorKey(const EditorKeyEvent& event, const EditorField& field) noexcept;

// The edit of one event, before admission: the boundary keys, code indentation, Enter, then the
// key map. A history shortcut gives none here (the caller asks the history for its step). The
// multi-line editor's vertical moves need caret geometry and give none here.
OptionalTextEditIntent decideEditorKey(const EditorKeyEvent& event, const EditorField& field) noexcept;

// The two halves of decideEditorKey for a field carrying a policy program (the multi-line
// editor's caret rules sit between them): the program's boundary decision (decided, with an
// intent or none, or go on), then code indentation, Enter and the key map.
struct BoundaryDecision {
  bool decided;
  OptionalTextEditIntent intent;
};
BoundaryDecision decideBoundaryByProgram(const EditorKeyEvent& event, const EditorField& field) noexcept;
OptionalTextEditIntent decideAfterBoundaryByProgram(const EditorKeyEvent& event, const EditorField& field) noexcept;

}  // namespace ui::widgets
