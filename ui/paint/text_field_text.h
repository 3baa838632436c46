// The text command of a plain text widget: the font size its size class gives, and the command
// (face, size, line height, origin, colour) a text widget without spans draws its whole text
// with, vertically centred in its frame. Pointer handling and the selection highlight fill it to
// ask where characters lie; nothing is appended to a list.
#pragma once

#include "ui/runtime/paint_context.h"
#include "ui/runtime/render_records.h"
#include "ui/runtime/widget_records.h"

namespace ui::paint {

// The font size of a text widget's text: the base size; for a text widget (kind 26) or size
// classes 0 to 2, class 1 gives max(base - 1, 8), class 2 base + 1, class 4 the heading size and
// classes 5 to 7 the control size. With a control query owner, its answer to the font-size
// widget metric (asked with that size).
[[nodiscard]] float textWidgetFontSize(const WidgetNode& node, const PaintContext& context) noexcept;

// The distance from a frame's top to the baseline of text of size fontSize centred in it:
// max(size, size + (height - 1.25 x size) / 2).
[[nodiscard]] float centredBaselineOffset(float frameHeight, float fontSize) noexcept;

// Fills out with node's text command: element id 0, the context's first text style (the second
// with the widget's second-style flag), the widget's text, a layout of the frame's width, line
// height 1.25 x size, the node's alignment and clip flag, origin (frame.x, frame.y + baseline
// offset) pixel-snapped under text snapping, and the context's text colour.
void textFieldTextOrigin(DrawTextCommand& out, const WidgetNode& node, const PaintContext& context) noexcept;

}  // namespace ui::paint
