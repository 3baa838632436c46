// The text recipes of text widgets (kind 26): the whole text as one command (drawTextFieldText),
// styled spans with backgrounds, links, underlines and strikethroughs (drawTextContent), and the
// selection highlight they draw underneath (drawTextSelection). Styled text is laid out as one
// paragraph in chunks of 128 visual rows, and only chunks that meet the clip are shaped. Nothing
// allocates; text commands point into the widget's text.
#pragma once

#include <cstdint>

#include "ui/layout/paragraph.h"
#include "ui/paint/display_list.h"
#include "ui/paint/paint_item.h"
#include "ui/runtime/paint_context.h"

namespace ui::widgets {

inline constexpr std::uint64_t kMaxSelectionRects = 64;

// The whole text vertically centred in the frame (text identity id x 16 + 1), inside a clip of the
// frame (id x 16 + 9) when the widget clips, over its selection. With spans, drawTextContent with
// the frame as clip.
[[nodiscard]] PlatformError drawTextFieldText(paint::DisplayListBuffer& list, const paint::PaintItem& item,
                                              const PaintContext& context) noexcept;

// Span backgrounds, the selection, then each run and its underline and strikethrough, inside clip.
[[nodiscard]] PlatformError drawTextContent(paint::DisplayListBuffer& list, const paint::PaintItem& item,
                                            const PaintContext& context, RenderRect clip) noexcept;

// One rounded rectangle per visual row the selection covers (at most 64; the rest merge into the
// last), while the list holds fewer than limit commands. Text widgets only: text inputs (kinds 35
// to 39) draw their own selection. The node's appearance owner answers the colour (query 17); the
// paint settings' span-query hook, the rectangles of span text (selectSpanRangeThroughSpanQuery).
[[nodiscard]] PlatformError drawTextSelection(paint::DisplayListBuffer& list, const paint::PaintItem& item,
                                              const PaintContext& context, std::uint64_t limit) noexcept;

// The layout parameters of a widget's spans at fontSize wrapping at wrapWidth (unless no-wrap).
[[nodiscard]] layout::TextLayoutParams spanLayoutParams(const WidgetNode& node, const PaintContext& context,
                                                        float fontSize, float wrapWidth) noexcept;

// The wrap width of span text laid out in width: width plus one device pixel under geometry
// snapping; with a control query owner, its answer to the wrap-width widget metric (asked with
// that width).
[[nodiscard]] float spanWrapWidth(const WidgetNode& node, const PaintContext& context, float width) noexcept;

// The largest valid span scale, at least 1.
[[nodiscard]] float largestSpanScale(const TextRun* spans, std::uint64_t count) noexcept;

// The selected byte range [lo, hi) of a node: anchor and focus clamped to the text, ordered and
// moved back to character starts.
struct ByteRange {
  std::uint64_t lo, hi;
};
[[nodiscard]] ByteRange selectedByteRange(const WidgetNode& node) noexcept;

}  // namespace ui::widgets
