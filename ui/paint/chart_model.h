// The chart widget's (kind 56) model as drawing, hover and hit testing share it: theme slot
// colours, the value range over every series, the tick plan of the value axis, the text of value
// labels and the plot rectangle inside the frame. Everything here is pure and allocation-free, so
// that hover, layout and drawing agree to the pixel. Coordinates are view units, y downwards.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "ui/runtime/paint_context.h"
#include "ui/runtime/render_records.h"
#include "ui/runtime/widget_records.h"

namespace ui::paint {

inline constexpr std::uint8_t kChartLineSeries = 0;
inline constexpr std::uint8_t kChartBarSeries = 1;
inline constexpr std::uint8_t kChartBandSeries = 2;

struct ChartValueRange {
  float minimum, maximum;  // maximum > minimum
};

struct ChartTickPlan {
  std::uint64_t count;  // 0 to 13
  float first;
  float step;
  std::uint8_t decimals;  // 0 to 3
};

// The colour of theme slot (low 5 bits): entries 1 to 27 by number, entry 0 for slots 0 and 28
// to 31. A transparent entry falls back once: text slots 6 and 8 to 12 to entry 4, slot 7 to
// entry 5; other slots stay transparent.
[[nodiscard]] PaintColor resolveThemeSlotColor(const ThemePalette& palette, std::uint8_t slot) noexcept;

// The minimum and maximum over every finite value of every series (a band's upper values too),
// with 0 brought in by bar series once any value was seen, the chart's finite fixed bounds, and
// a degenerate range widened to (minimum - 0.5, minimum + 0.5). No values: (0, 1).
[[nodiscard]] ChartValueRange computeChartValueRange(const WidgetNode& chart) noexcept;

// Nice-number ticks over [minimum, maximum] for at most 12 intervals. A step that is not a
// positive finite number gives no ticks.
[[nodiscard]] ChartTickPlan planChartTicks(std::uint64_t requestedIntervals, float minimum, float maximum) noexcept;

// Chart value label bytes are written into a caller buffer of this size.
inline constexpr std::size_t kChartValueTextCapacity = 48;

// value in fixed-point notation with decimals (0 to 3; larger counts as 3), trailing zeros and a
// trailing point removed, "-0" read as "0"; "nan", "inf" and "-inf" for the non-finite. The text
// lives in buffer or in a constant.
[[nodiscard]] std::string_view formatChartValue(char (&buffer)[kChartValueTextCapacity], std::uint8_t decimals,
                                                float value) noexcept;

// The font size of the chart's labels: the control text size less 2, at least 9.
[[nodiscard]] float chartLabelFontSize(const PaintContext& context) noexcept;

// The plot rectangle of a chart laid out in frame: the frame less the insets, less a row for the
// category labels when there are any, less a value-axis gutter (the widest tick label + 6) when
// the axis is on. The overload without a frame uses the node's laid-out frame.
[[nodiscard]] RenderRect layoutChart(const WidgetNode& chart, RenderRect frame, const PaintContext& context) noexcept;
[[nodiscard]] RenderRect layoutChart(const WidgetNode& chart, const PaintContext& context) noexcept;

// The y of value v in plot over range: the plot's bottom at the minimum, its top at the maximum,
// clamped to the plot.
[[nodiscard]] float chartValueY(RenderRect plot, ChartValueRange range, float v) noexcept;

}  // namespace ui::paint
