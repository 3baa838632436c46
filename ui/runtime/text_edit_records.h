// The records of text editing in canvas views: the edit intent and field state the text reducer
// works on, the keyboard event an edit travels in ("canvas_widget_keyboard"), the caret and
// clipboard answers, the composition context and answer, and what each view keeps for its text
// inputs (the text arena, the undo history, the vertical caret memory and the composition state)
// beside the runtime's text-input and composition owners. Plain data; the operations over them
// live in ui/text_editing.
#pragma once

#include <cstdint>

#include "ui/runtime/platform_error.h"
#include "ui/runtime/platform_types.h"
#include "ui/runtime/text_history_records.h"

namespace ui {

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

// What the application hears as "canvas_widget_keyboard", and what the text editor reads and
// completes: the key or text, the edit decided for it and, for an undo or redo step, the history
// entry the step consumes.
struct WidgetKeyboardEvent {
  std::uint64_t windowId;
  Text label;
  Text key;
  Text text;
  TextEditIntent intent;
  std::uint8_t intentPresent;
  std::uint8_t phase;  // 0 key down, 1 key up, 2 text input
  std::uint8_t pasteTruncated;
  std::uint8_t shift, control, option, primary;  // primary: the primary or command modifier
  std::uint64_t targetWidgetId;
  std::uint8_t targetKind;
  std::uint8_t targetFound;
  std::uint64_t historySequence;
  std::uint8_t historyStep;
  std::uint8_t redo;
};

// A caret place in a text and its rectangle in view coordinates.
struct CaretPosition {
  std::uint64_t offset;
  std::uint8_t affinity;
  std::uint8_t present;
};

struct CaretGeometry {
  float x, y, width, height;
  std::uint8_t present;
};

// The selected range a field gives the clipboard.
struct ClipboardTextRange {
  std::uint64_t start, end;
  std::uint8_t present;
  std::uint8_t hasText;
};

// Clipboard text admitted for a field; it may point into a per-thread scratch region.
struct PastedText {
  const char* text;
  std::uint64_t length;
  std::uint8_t truncated;
};

// A view's composition situation, as the composition decisions see it.
struct CompositionContext {
  std::uint64_t composingWidgetId;
  std::uint64_t focusedWidgetId;
  std::uint64_t word;  // a caller's spare word
  std::uint64_t ownerWidgetId;
  std::uint64_t ownerWindowId;
  Text ownerLabel;
  std::uint8_t canvasView;
  std::uint8_t composingNodePresent;
  std::uint16_t composingKind;  // kind code with bit 8 set when the node exists
  std::uint16_t focusedKind;
  std::uint16_t spare[2];
  std::uint8_t viewPending;
  std::uint8_t runtimePending;
  std::uint8_t stateCodes[2];
  std::uint8_t flags[5];  // a caller's spare flag bytes
};

// The answer of a composition decision; all zero (present clear) is no answer.
struct CompositionAnswer {
  std::uint64_t widgetId;
  std::uint64_t value;
  std::uint32_t codes[4];
  std::uint32_t flags;
  std::uint32_t code;
  std::uint8_t stateCodes[2];
  std::uint8_t present;
};

// The byte region that holds a view's edited texts.
struct ViewTextArena {
  std::uint64_t used;
  char* bytes;
  std::uint64_t capacity;
};

// Where a vertical caret move wants to stay horizontally; valid while the field's id, text,
// caret, affinity and size are those it was stored with.
struct VerticalCaretMemory {
  std::uint64_t widgetId;  // 0: empty
  std::uint64_t textLength;
  std::uint64_t textHash;
  std::uint64_t caret;
  std::uint8_t affinity;
  float originX, originY;
  float width, height;
  float preferredX;  // from the field's left edge
};

// A view's composition state and the input-method target it names.
struct ViewCompositionState {
  std::uint64_t composingWidgetId;
  std::uint8_t stateCodes[2];  // 2 bits each
  std::uint8_t pending;
  std::uint8_t cursor;
  std::uint64_t imeWidgetId;
  std::uint8_t imeState[2];
};

// What a canvas view keeps for its text inputs. The arena and the history's byte region are
// taken from the runtime's allocator on the view's first edit and given back with the view.
struct ViewTextEditState {
  ViewTextArena arena;
  TextHistoryStore history;
  VerticalCaretMemory caretMemory;
  ViewCompositionState composition;
  std::uint8_t grown;
};

inline constexpr std::uint64_t kViewTextArenaBytes = 524288;
inline constexpr std::uint64_t kViewHistoryBytes = 524288;

// The runtime's text-input owner: the view whose composition text is pending (label cut to 64
// bytes), with that text.
struct TextInputOwner {
  std::uint8_t present;
  std::uint64_t windowId;
  char label[64];
  std::uint8_t labelLength;
  char* pending;  // from the runtime's allocator
  std::uint64_t pendingLength;
  std::uint64_t pendingCapacity;
  std::uint8_t compositionEnded;
};

// The runtime's composition owner: the text input that composes.
struct CompositionOwner {
  std::uint64_t widgetId;  // 0: nobody composes
  std::uint64_t windowId;
  char label[64];
  std::uint8_t labelLength;
  std::uint8_t pending;
};

}  // namespace ui
