// The button-like controls: buttons (kinds 31, 32 and 50) with a label and an optional leading
// icon; icon buttons (kind 33), one icon or one text glyph centred in a square frame; and select
// boxes (kind 34), a field-like button showing its value or placeholder and a chevron at its
// trailing edge. Each appends to the display list and returns 0 or DisplayListFull.
//
// Identities (drawing id x 16 + part):
//   button      1 fill, 2 border, 3 focus ring, 4 label, 5 icon (vector parts from 5)
//   icon button 1 fill, 2 border, 15 focus ring, 3 icon or glyph
//   select box  1 fill, 2 border, 6 focus ring, 3 text, 4 chevron
//   search and combo inputs 1 fill, 2 border, 14 focus ring, 3 search icon, 7 clip, 8 selection,
//               9 text, selected text as the kit names it, 10 composition, 11 caret, 12 chevron,
//               15 clear icon
#pragma once

#include <cstdint>
#include <string_view>

#include "ui/paint/display_list.h"
#include "ui/paint/paint_item.h"

namespace ui::paint {

// The widget metric codes these recipes ask a control query owner (control_frame.h's
// controlMetric): the button font size, padding, icon size and icon gap, and the size of the
// combo input's chevron. The inputs' icon inset is kInset; the icon button's glyph size asks
// kGlyphMinimumSize and kGlyphPreferredSize as the image glyph does.
namespace control_metric {
inline constexpr std::uint8_t kButtonFont = 0, kButtonIconSize = 11, kButtonIconGap = 12, kChevronSize = 15,
                              kButtonPadding = 18;
}  // namespace control_metric

[[nodiscard]] PlatformError drawButton(DisplayListBuffer& list, const PaintItem& item,
                                       const PaintContext& context) noexcept;
[[nodiscard]] PlatformError drawIconButton(DisplayListBuffer& list, const PaintItem& item,
                                           const PaintContext& context) noexcept;
[[nodiscard]] PlatformError drawSelectBox(DisplayListBuffer& list, const PaintItem& item,
                                          const PaintContext& context) noexcept;

// The search input (kind 37: a leading "search" icon, and a trailing "x" while it has text and
// is enabled) and the combo input (kind 38: a trailing "chevron-down"), drawn as text fields:
// background, border, ring, the text clipped to the content box when it overflows, its
// selection, composition and caret, then the trailing icons.
[[nodiscard]] PlatformError drawSearchOrComboInput(DisplayListBuffer& list, const PaintItem& item,
                                                   const PaintContext& context) noexcept;

// A button label's font size: buttonFontSize less buttonFontSmallStep when small, plus
// buttonFontLargeStep when large, never below 8; with a control query owner its answer to
// kButtonFont.
[[nodiscard]] float buttonFontSizeFor(const PaintItem& item, const PaintContext& context) noexcept;

// The icon button's icon or glyph size: with a frame height H, min(max(d, H x k), max(d, f)) for
// d = 12 x density x size factor, k 0.44 small, 0.52 large, 0.48 otherwise, and f headingFontSize
// by size class; without a height the button font size. With a control query owner d is its
// answer to kGlyphMinimumSize (asked with the base length 12) and f its answer to
// kGlyphPreferredSize.
[[nodiscard]] float iconButtonGlyphSize(const PaintItem& item, const PaintContext& context) noexcept;

// The origin of text centred horizontally in r on one line of the size: its advance summed over
// its characters (measured, else estimated), the baseline centred as a 1.25-size line box. With a
// control query owner the origin is its content answer (sub-kind 6: rectangle 1 r, inputs the size
// and the advance; answer the pair).
[[nodiscard]] RenderPoint iconButtonGlyphOrigin(RenderRect r, std::string_view text, float size,
                                                const PaintContext& context) noexcept;

}  // namespace ui::paint
