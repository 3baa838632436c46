/*
 * Turns a chart's values, settings and palette into the numbers that place it on screen. Series
 * values are scanned into a range, the range and grid line count give a tick plan, the tick labels
 * are formatted and measured, and the widest one sets the gutter cut from the plot rectangle, into
 * which chartValueY maps values. When the context has an extension hook, layoutChart gets the
 * rectangle from a ChartQuery instead and skips the local arithmetic.
 */
#include "ui/paint/chart_model.h"

#include <algorithm>
#include <charconv>
#include <cmath>

#include "ui/text/text_measure.h"
#include "ui/paint/chart_plan.h"

namespace ui::paint {

PaintColor resolveThemeSlotColor(const ThemePalette& palette, std::uint8_t slot) noexcept {
  const unsigned s = slot & 31u;
  const PaintColor taken = s >= 1 && s <= 27 ? palette.entries[s] : palette.entries[0];
  // Only an alpha of exactly 0 counts as unset. The fallback entry is returned as it stands, even
  // when it is transparent too.
  if (taken.a != 0.0f) return taken;
  if (s == 6 || (s >= 8 && s <= 12)) return palette.entries[4];
  if (s == 7) return palette.entries[5];
  return taken;
}

namespace {

struct RangeScan {
  float minimum = 0, maximum = 0;
  bool found = false;

  // Keeps its extremes across calls, so one scan can take in several arrays. The first finite
  // value seeds both ends; without that the initial zeros would leak into the range.
  void widen(const float* values, std::uint64_t count) noexcept {
    if (values == nullptr) return;
    for (std::uint64_t i = 0; i < count; ++i) {
      const float v = values[i];
      if (!std::isfinite(v)) continue;
      if (!found) {
        minimum = maximum = v;
        found = true;
      } else {
        minimum = std::min(minimum, v);
        maximum = std::max(maximum, v);
      }
    }
  }
};

}  // namespace

ChartValueRange computeChartValueRange(const WidgetNode& chart) noexcept {
  RangeScan scan;
  if (chart.chartSeries != nullptr) {
    for (std::uint64_t s = 0; s < chart.chartSeriesCount; ++s) {
      const ChartSeries& series = chart.chartSeries[s];
      const unsigned kind = series.kind & 3u;
      scan.widen(series.values, series.valueCount);
      if (kind == kChartBandSeries) scan.widen(series.upperValues, series.upperCount);
      // Depends on series order: an empty bar series ahead of a line over 2..5 leaves 2..5, the
      // same bar series after it gives 0..5.
      if (kind == kChartBarSeries && scan.found) {
        scan.minimum = std::min(scan.minimum, 0.0f);
        scan.maximum = std::max(scan.maximum, 0.0f);
      }
    }
  }
  ChartValueRange r = scan.found ? ChartValueRange{scan.minimum, scan.maximum} : ChartValueRange{0, 1};
  const ChartSettings& c = chart.chart;
  if (c.hasFixedMinimum != 0 && std::isfinite(c.fixedMinimum)) r.minimum = c.fixedMinimum;
  if (c.hasFixedMaximum != 0 && std::isfinite(c.fixedMaximum)) r.maximum = c.fixedMaximum;
  // A fixed bound can cross the data: a fixed minimum of 10 over values up to 5 lands here and
  // gives 9.5..10.5.
  if (!(r.maximum > r.minimum)) r = {r.minimum - 0.5f, r.minimum + 0.5f};
  return r;
}

ChartTickPlan planChartTicks(std::uint64_t requestedIntervals, float minimum, float maximum) noexcept {
  const float intervals = static_cast<float>(std::min<std::uint64_t>(requestedIntervals, 12));
  const float raw = (maximum - minimum) / intervals;
  // The power of ten at or below raw. For 0..100 in 5 intervals raw is 20, magnitude 10, r 2, and
  // so the step is 20.
  const float magnitude = std::pow(10.0f, std::floor(std::log10(raw)));
  const float r = raw / magnitude;
  const float nice = r <= 1 ? 1.0f : r <= 2 ? 2.0f : r <= 5 ? 5.0f : 10.0f;
  const float step = magnitude * nice;
  ChartTickPlan plan{};
  plan.step = step;
  plan.decimals = !std::isfinite(step) ? 2 : step >= 1 ? 0 : step >= 0.1f ? 1 : step >= 0.01f ? 2 : step > 0 ? 3 : 2;
  // A zero step (an empty range) would repeat one tick thirteen times: no ticks instead.
  if (!std::isfinite(step) || !(step > 0)) return plan;
  // The first multiple of step not below minimum: for -3..7 with step 5, ceil(-0.6) is zero, so
  // ticks start at 0 and not at -5.
  plan.first = step * std::ceil(minimum / step);
  // A thousandth of a step of slack keeps the last tick when rounding puts it just above maximum.
  const float limit = maximum + 0.001f * step;
  plan.count = 13;
  for (std::uint64_t k = 0; k <= 12; ++k) {
    if (plan.first + static_cast<float>(k) * step > limit) {
      plan.count = k;
      break;
    }
  }
  return plan;
}

std::string_view formatChartValue(char (&buffer)[kChartValueTextCapacity], std::uint8_t decimals,
                                  float value) noexcept {
  if (std::isnan(value)) return "nan";
  if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
  const int precision = std::min<int>(decimals, 3);
  const auto result =
      std::to_chars(buffer, buffer + kChartValueTextCapacity, value, std::chars_format::fixed, precision);
  std::size_t n = result.ec == std::errc{} ? static_cast<std::size_t>(result.ptr - buffer) : 0;
  // Zeros are stripped only behind a point; otherwise "100" would shrink to "1".
  if (std::string_view(buffer, n).find('.') != std::string_view::npos) {
    while (n > 0 && buffer[n - 1] == '0') --n;
    if (n > 0 && buffer[n - 1] == '.') --n;
  }
  const std::string_view text(buffer, n);
  if (text == "-0") return "0";
  return text;
}

float chartLabelFontSize(const PaintContext& context) noexcept {
  return std::max(context.controlFontSize - 2.0f, 9.0f);
}

RenderRect layoutChart(const WidgetNode& chart, RenderRect frame, const PaintContext& context) noexcept {
  if (context.controlExtensionHook != nullptr) {
    ChartQuery query(chart, frame, context, 1, {}, 0, 0);
    runChartQuery(query);
    return query.plotRectangle();
  }
  const WidgetInsets& in = chart.chart.insets;
  // The origin offsets are capped at the frame's size, so oversized insets put an empty plot on
  // the far edge and not beyond it.
  RenderRect plot{frame.x + std::min(in.left, frame.width), frame.y + std::min(in.top, frame.height),
                  std::max(frame.width - in.left - in.right, 0.0f), std::max(frame.height - in.top - in.bottom, 0.0f)};
  const float labelSize = chartLabelFontSize(context);
  if (chart.chartLabelCount > 0) plot.height = std::max(plot.height - (labelSize * 1.25f + 6.0f), 0.0f);
  if ((chart.chart.axisFlags & 1u) != 0) {
    const ChartValueRange range = computeChartValueRange(chart);
    // Grid lines split the range into one more interval than there are lines: 4 lines ask for 5
    // intervals. The cast comes before the addition so that the sum is made in 64 bits.
    const ChartTickPlan ticks =
        planChartTicks(static_cast<std::uint64_t>(chart.chart.gridLineCount) + 1, range.minimum, range.maximum);
    float widest = 0;
    char buffer[kChartValueTextCapacity];
    for (std::uint64_t i = 0; i < ticks.count; ++i) {
      const std::string_view text =
          formatChartValue(buffer, ticks.decimals, ticks.first + static_cast<float>(i) * ticks.step);
      widest = std::max(widest, frame::measureTextWidth(context.textMeasurer, nullptr, context.textStyles[0],
                                                        text.data(), text.size(), labelSize));
    }
    const float gutter = std::ceil(widest) + 6.0f;
    plot.x += gutter;
    plot.width = std::max(plot.width - gutter, 0.0f);
  }
  return plot;
}

RenderRect layoutChart(const WidgetNode& chart, const PaintContext& context) noexcept {
  const WidgetRect& f = chart.layoutFrame;
  return layoutChart(chart, RenderRect{f.x, f.y, f.width, f.height}, context);
}

float chartValueY(RenderRect plot, ChartValueRange range, float v) noexcept {
  // With a plot from y 10 to 110 and a range of 0..4, the value 1 gives t = 0.25 and y = 110 - 25
  // = 85.
  const float t = std::clamp((v - range.minimum) / (range.maximum - range.minimum), 0.0f, 1.0f);
  return plot.y + plot.height - std::max(plot.height, 0.0f) * t;
}

}  // namespace ui::paint
