// The text half of the input dispatch, and the service entries through which the runtime, the
// input library and the keyboard policies reach text editing.
//
// Stages (run by ui/input's dispatch in its keyboard and text order):
// - the text-input query: the view's answer about the event (none without a view program);
// - the text editor: first Cut, Copy and Paste of a focused text input (Ctrl or the primary key
//   with x, c or v, no Shift or Option) and Enter or Space over a widget with a tooltip; then a
//   key, text or composition event for the focused text input becomes its one edit (composition
//   updates, commits and ends edit the field in place);
// - text and composition events: the composing widget, "canvas_widget_keyboard" with the editor's
//   edit, the further passes that complete an undo or redo step in one key press, the pending
//   composition text of the runtime's text-input owner, and delivered text; a pointer event ends
//   a composition it presses into and is reported as "canvas_widget_pointer".
// Control keys and command activation belong to the keyboard policies' stages.
// UI thread only.
#pragma once

#include "ui/runtime/input_records.h"
#include "ui/runtime/runtime_state.h"

namespace ui::widgets {

// Fills the text editing entries of the layer services, its input stages among them.
void installTextServices(LayerServices& services) noexcept;
void installTextStages(InputStageTable& stages) noexcept;

}  // namespace ui::widgets
