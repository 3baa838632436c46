// The text operations of control drawing: range and caret rectangles over laid-out lines, the x
// of a byte index in a line, the draw_text payload of a text field (single-line inputs draw line
// breaks as spaces), the scrolled text origin, the overflow test, the trailing icon of a search
// input, and the decorations (caret, composition underline, selection background, selected
// text). Offsets are UTF-8 byte offsets; an offset inside a character moves back to its first
// byte. Shaping, breaking and measuring belong to ui/text.
#pragma once

#include <cstdint>
#include <optional>

#include "ui/text/text_lines.h"
#include "ui/paint/appearance.h"
#include "ui/paint/control_queries.h"
#include "ui/paint/display_list.h"

namespace ui::paint {

// A laid-out text: its source (text, face, size, origin) and the options its lines break with.
struct ControlTextLayout {
  TextSource source;
  TextLayoutOptions options;
};

struct RangeRect {
  std::uint64_t start, end;
  RenderRect rect;
};

struct CaretRect {
  RenderRect rect;
  bool present;
};

// The rectangles of [start, end) (either order), one per line it touches; once out is full,
// further lines merge into the last rectangle. Returns the count written.
[[nodiscard]] std::uint64_t queryTextOffsets(const ControlTextLayout& layout, std::uint64_t start, std::uint64_t end,
                                             RangeRect* out, std::uint64_t capacity) noexcept;

// The caret at index: 1 wide, the line's height. At the end of a line it stays there unless
// lineEndAffinity is set and the next line starts at index. Absent without lines.
[[nodiscard]] CaretRect caretRectAtIndex(const ControlTextLayout& layout, std::uint64_t index,
                                         bool lineEndAffinity) noexcept;

// The x of index within line (clamped to the line, moved back to a character start).
[[nodiscard]] float measureTextRunWidth(const TextSource& source, const frame::TextLine& line,
                                        std::uint64_t index) noexcept;

// The draw_text payload of item's text: face from the context's text styles (the second with the
// second-style flag), origin rounded to device pixels under text snapping, and for single-line
// inputs (kinds 35 to 38) every CR and LF drawn as a space (a per-thread copy of up to 524,288
// bytes; longer text is drawn as it stands). The payload may point into that copy until the
// thread's next call. The element id is left 0 for the caller.
[[nodiscard]] DrawTextCommand layoutTextFieldText(const PaintItem& item, const PaintContext& context, RenderPoint origin,
                                                  RenderColor color, const TextBoxRecord& box, float fontSize) noexcept;

// The origin (x, baseline y) of a text field's text after its scroll offsets. layoutContext is
// the view's layout context (for the overflow and wrapped line count).
[[nodiscard]] RenderPoint scrolledTextOrigin(const PaintItem& item, const PaintContext& context,
                                             const LayoutContext& layoutContext, std::uint8_t textLayoutMode,
                                             float fontSize, float horizontalInset) noexcept;

// Whether a text field's text (or, when empty, its placeholder) does not fit its content width.
[[nodiscard]] bool textFieldOverflows(const PaintItem& item, const PaintContext& context,
                                      const LayoutContext& layoutContext, std::uint8_t textLayoutMode, float fontSize,
                                      float contentWidth) noexcept;

// The clear-text icon of a kind-37 input with text that is not disabled.
[[nodiscard]] std::optional<RenderRect> trailingIconRect(const PaintItem& item, const PaintContext& context) noexcept;

// The item's appearance owner answers the caret (op 14), selection (op 15) and selected-text
// (op 16) colours, each with the built-in colour as its default and the text-input family.
inline constexpr std::uint8_t kAppearanceCaret = 14, kAppearanceSelection = 15, kAppearanceSelectedText = 16;

[[nodiscard]] RenderColor queryCaretColor(const PaintItem& item, const PaintContext& context) noexcept;
// The background of a text input in the given family.
[[nodiscard]] RenderColor queryTextInputFillColor(const PaintItem& item, const AppearanceFamily& family,
                                                  const PaintContext& context) noexcept;

// Decorations. The first rectangle takes identity drawing id x 16 + firstPart, later ones
// furtherPart, furtherPart + 1, ... (firstPart + 1, + 2, ... when furtherPart is 0); at most
// min(limit, 4) rectangles.
[[nodiscard]] PlatformError drawTextCaret(DisplayListBuffer& list, const PaintItem& item,
                                          const ControlTextLayout& layout, std::uint64_t index, std::uint64_t part,
                                          const PaintContext& context) noexcept;
[[nodiscard]] PlatformError drawCompositionUnderline(DisplayListBuffer& list, const PaintItem& item,
                                                     const ControlTextLayout& layout, std::uint64_t start,
                                                     std::uint64_t end, std::uint64_t firstPart,
                                                     std::uint64_t furtherPart, std::uint64_t limit,
                                                     const PaintContext& context) noexcept;
[[nodiscard]] PlatformError drawSelectionBackground(DisplayListBuffer& list, const PaintItem& item,
                                                    const ControlTextLayout& layout, std::uint64_t start,
                                                    std::uint64_t end, std::uint64_t firstPart,
                                                    std::uint64_t furtherPart, std::uint64_t limit,
                                                    const PaintContext& context) noexcept;
// Redraws run inside each selection rectangle in the selected-text colour, each clipped to it.
[[nodiscard]] PlatformError drawSelectedText(DisplayListBuffer& list, const PaintItem& item,
                                             const DrawTextCommand& run, const ControlTextLayout& layout,
                                             std::uint64_t start, std::uint64_t end, std::uint64_t limit,
                                             const PaintContext& context) noexcept;

}  // namespace ui::paint
