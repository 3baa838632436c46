// The geometry every control recipe shares: snapping rectangles, points and thin strokes to
// device pixels, the focus ring outset, the text baseline, the indicator-and-label layout, the
// slider thumb and the corner the two scroll bars leave free. Pure and allocation-free.
#pragma once

#include <cstdint>

#include "ui/paint/scroll_observations.h"
#include "ui/runtime/render_records.h"

namespace ui::paint {

// 0.875 compact, 1 regular, 1.125 comfortable, 0 for density 3.
[[nodiscard]] float densityFactor(std::uint8_t density) noexcept;
// 1 regular, 0.875 small, 1.125 large, 1 for classes 3 to 5, 0 for 6 and 7.
[[nodiscard]] float sizeFactor(std::uint8_t sizeClass) noexcept;

// The settings these operations read from a view's paint settings.
struct ControlGeometrySettings {
  float scale = 1;              // device pixels per view unit
  std::uint8_t snapGeometry = 0;  // bit 0
  std::uint8_t snapText = 0;      // bit 0
  std::uint8_t density = 1;       // 2 bits: 0 compact, 1 regular, 2 comfortable
  float defaultBorderWidth = 1;
  float focusRingWidth = 2;
  float focusRingOffset = 2;
  float thumbWidth = 12, thumbHeight = 12;
};

[[nodiscard]] RenderRect snapRectToDevicePixels(RenderRect r, const ControlGeometrySettings& s) noexcept;
[[nodiscard]] RenderPoint snapPointToDevicePixels(RenderPoint p, const ControlGeometrySettings& s) noexcept;
// Strokes of one or two device pixels move onto pixel centres; others are left as they are.
[[nodiscard]] StrokeRectCommand snapStrokeRectToDevicePixels(StrokeRectCommand c, const ControlGeometrySettings& s) noexcept;
[[nodiscard]] RenderRect outsetRectByThemeOutset(RenderRect r, const ControlGeometrySettings& s) noexcept;
[[nodiscard]] CornerRadii outsetCornerRadii(CornerRadii r, const ControlGeometrySettings& s) noexcept;
// A 1.25-size line box centred in r, its baseline one size below its top (never higher than one
// size below r's top).
[[nodiscard]] RenderPoint textBaselineOrigin(RenderRect r, float inset, float fontSize) noexcept;

struct IndicatorLayout {
  RenderRect indicator;
  RenderRect label;  // all zero without label text
};
[[nodiscard]] IndicatorLayout layoutIndicatorAndLabel(RenderRect frame, bool hasLabel, bool trailingIndicator,
                                                      float indicatorSize, float gap, float labelWidth,
                                                      float padding) noexcept;

// sizeClass as on widgets: 0 regular, 1 small, 2 large, 3 to 5 as regular.
[[nodiscard]] RenderRect sliderThumbRect(RenderRect frame, float value, std::uint8_t sizeClass,
                                         const ControlGeometrySettings& s) noexcept;

// The room the other axis's scroll bar takes at the corner, 0 unless both bars show; the
// rectangle's height when vertical is set, else its width.
[[nodiscard]] float scrollBarCornerInset(RenderRect r, const ScrollObservation& a, const ScrollObservation& b,
                                         bool vertical, const ControlGeometrySettings& s) noexcept;

}  // namespace ui::paint
