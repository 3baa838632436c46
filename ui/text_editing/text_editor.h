// The keyboard side of a canvas view's text inputs. From one keyboard event aimed at a focused
// text input the editor decides at most one edit (an undo or redo step, a vertical caret move
// that keeps its column, an affinity flip at a soft wrap, code indentation, a line break, or an
// entry of the key map), admits it for the field, writes it back into the event (so the
// application's "canvas_widget_keyboard" carries it), gives the view its text storage on its
// first edit, reduces and commits it, confirms a history step and marks the field's area for
// repainting (published and painted at once, or at the end of the input scope). UI thread only.
#pragma once

#include "ui/runtime/runtime_state.h"
#include "ui/runtime/text_edit_records.h"

namespace ui::widgets {

// Everything that does not apply (no view, not a canvas view, no target, not an enabled text
// input, no edit) answers Success without a change. Errors: the reducer's and the commit's,
// OutOfMemory from the storage growth, and the publication's and paint walk's.
[[nodiscard]] PlatformError handleTextEditorKey(RuntimeState& state, WidgetKeyboardEvent& event) noexcept;

}  // namespace ui::widgets
