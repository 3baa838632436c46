// One edit of a canvas view's text input, from intent to committed state: the reduction, then
// the commit (the view's strings must fit its text arena; the edit is recorded in the view's
// undo history; the strings are packed into the arena and every node re-pointed; the field takes
// its new selection and composition; a code view's document width is measured again; a
// composition feeds its history entry; the caret is scrolled into view; the semantic tree is
// rebuilt) and the area to repaint. UI thread only; nothing is allocated per edit.
#pragma once

#include <cstddef>
#include <cstdint>

#include "ui/runtime/runtime_state.h"
#include "ui/runtime/text_edit_records.h"

namespace ui::widgets {

// changed: the repaint rectangle (the frame the field was last painted in united with its current
// frame, under its clipping ancestors) is not empty;
// committed: the field took a new state.
struct TextEditResult {
  WidgetRect repaint;
  std::uint8_t changed;
  std::uint8_t committed;
  PlatformError error;
};

// Applies the intent to the view's text input carrying widgetId. A missing, disabled or
// non-input node, or an edit that changes nothing, gives the all-zero result. Errors:
// TextEditBufferTooSmall (the new text would pass 524,288 bytes), WidgetTextTooLarge (the view's
// strings would not fit its arena), and the semantic rebuild's error after a committed edit. A
// field carrying a policy program has its next state computed by the program.
[[nodiscard]] TextEditResult reduceTextEdit(RuntimeState& state, std::size_t viewIndex, std::uint64_t widgetId,
                                            const TextEditIntent& intent, bool recordHistory) noexcept;

// Keeps a code view's measured document width current (kind 39 in code mode without wrapping or
// diff marks); other nodes return at once.
void measureTextInputLayout(WidgetNode& node, const LayoutContext& context) noexcept;

}  // namespace ui::widgets
