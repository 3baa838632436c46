// The control geometry and content queries of the paint context: its geometry settings, text
// box metrics, the theme outset of corner radii, and the paint-item forms of the indicator
// layout, the slider thumb and the scroll-bar corner inset (the geometry itself lives in
// control_geometry.h). Pure; no allocation.
#pragma once

#include <cstdint>

#include "ui/paint/control_geometry.h"
#include "ui/paint/paint_item.h"

namespace ui::paint {

// The snapping and metric values of a paint context.
[[nodiscard]] ControlGeometrySettings controlGeometrySettings(const PaintContext& context) noexcept;

// The snapping and outset operations with a paint context's settings.
[[nodiscard]] RenderRect snapRectToDevicePixels(RenderRect r, const PaintContext& context) noexcept;
[[nodiscard]] RenderPoint snapPointToDevicePixels(RenderPoint p, const PaintContext& context) noexcept;
[[nodiscard]] StrokeRectCommand snapStrokeRectToDevicePixels(StrokeRectCommand c, const PaintContext& context) noexcept;
[[nodiscard]] RenderRect outsetRectByThemeOutset(RenderRect r, const PaintContext& context) noexcept;
[[nodiscard]] CornerRadii outsetCornerRadii(CornerRadii r, const PaintContext& context) noexcept;

// How a control's text is laid out in its box.
struct TextBoxRecord {
  std::uint64_t textSource;
  TextHook hook;
  float maxLineWidth;
  float lineHeight;          // <= 0: 1.25 x the font size
  std::uint8_t layoutMode;   // 0 one line, 1 wrapped
  std::uint8_t alignment;    // 2 bits: 0 start, 1 centre, 2 end
  std::uint8_t flag;         // bit 0: the text may overflow (no ellipsis)
};

// Line width max(width - 2 x padding, 1), line height 1.25 x fontSize, layout mode 0.
[[nodiscard]] TextBoxRecord textBoxMetrics(RenderRect r, float fontSize, float padding, std::uint8_t alignment,
                                           std::uint8_t flag, const PaintContext& context) noexcept;
// The text layout options a box stands for, with the context's measurer.
[[nodiscard]] TextLayoutOptions textBoxLayoutOptions(const TextBoxRecord& box, const PaintContext& context) noexcept;

// Four radii each grown by the theme's ring offset (outsetCornerRadii of the context).
[[nodiscard]] CornerRadii queryControlContentExtent(CornerRadii radii, const PaintContext& context) noexcept;

// The indicator and label rectangles of a toggle's frame (the item's trailing-indicator flag
// decides their order; no label text centres the indicator).
[[nodiscard]] IndicatorLayout layoutIndicatorAndLabel(const PaintItem& item, float indicatorSize, float gap,
                                                      float labelWidth, float padding, bool hasLabel) noexcept;

// The slider thumb of the item's frame at its value.
[[nodiscard]] RenderRect sliderThumbRect(const PaintItem& item, const PaintContext& context) noexcept;

// The corner the other axis's scroll bar takes (0 unless both bars show).
[[nodiscard]] float queryControlShape(RenderRect r, const ScrollObservation& a, const ScrollObservation& b,
                                      const PaintContext& context, bool vertical) noexcept;

}  // namespace ui::paint
