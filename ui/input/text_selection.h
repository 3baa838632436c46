// Text selection by pointer over static text widgets (kind 26): the byte range a press or drag
// at a point selects, counted from an anchor while a selection is extended, and the unit a
// double click (a word, a run of blanks or of punctuation) or a triple click (the line, or the
// whole text of a single-line input) selects around an offset. Offsets are UTF-8 byte offsets
// and always land on the start of a scalar.
//
// Text inputs are the text editor's. With the paint settings' span-query hook, the hook names the
// offset under the point in text with spans (nothing installs one). UI thread only; nothing
// allocates.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "ui/input/input_dispatch.h"
#include "ui/runtime/paint_context.h"
#include "ui/runtime/platform_error.h"

namespace ui::input {

struct TextPointerRange {
  std::uint64_t start, end;
  std::uint8_t present;
};

// The caret offset under (x, y) as end, start = the anchor when given (both clamped to the text).
[[nodiscard]] TextPointerRange textRangeFromPoint(const WidgetNode& node, float x, float y,
                                                  std::optional<std::uint64_t> anchor,
                                                  const PaintContext& context) noexcept;

struct TextUnit {
  std::uint64_t start, end;
};
// Click count up to 2: the run of same-class scalars around offset; 3 and more: the line.
[[nodiscard]] TextUnit selectionUnitRange(const WidgetNode& node, std::uint64_t offset, std::uint8_t count) noexcept;

// The pointer stage's text selection: a press or drag over a selectable text widget.
[[nodiscard]] PlatformError runTextSelectionByPointer(RuntimeState& state, InputStageContext& stage) noexcept;

}  // namespace ui::input
