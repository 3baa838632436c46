// The chart widget's drawing (kind 56): grid lines, the zero baseline, value-axis labels,
// category labels and the series (lines with an optional area, bars, bands), in that order, with
// the geometry of ui/paint/chart_model.h so that hover and drawing agree. Identities hash the
// widget's id with a seed per role (identity_seeds.h). Paths go to the list's path table, label
// texts to its text table; line and band series use at most 256 points.
#pragma once

#include <cstdint>

#include "ui/paint/chart_model.h"
#include "ui/paint/display_list.h"
#include "ui/paint/paint_item.h"
#include "ui/runtime/paint_context.h"

namespace ui::widgets {

inline constexpr std::uint64_t kMaxChartPoints = 256;

// Success (also for an empty plot), DisplayListFull, ChartPathElementListFull or
// ChartLabelBytesFull; commands appended before an error stay. A plan owner in the paint settings
// means the extension's chart plan draws it (ui/paint/chart_plan.h).
[[nodiscard]] PlatformError drawChart(paint::DisplayListBuffer& list, const paint::PaintItem& item,
                                      const PaintContext& context) noexcept;

struct ChartPoint {
  float x, y;
};
struct ChartPoints {
  const ChartPoint* points;  // in the calling thread's scratch, valid until its next call
  std::uint64_t count;
};

// The plot points of the first min(count, 256) values spread over plot less inset on every
// side; gaps (values that are not finite) give no point but keep their index.
[[nodiscard]] ChartPoints sampleChartSeries(const float* values, std::uint64_t count, paint::ChartValueRange range,
                                            RenderRect plot, float inset) noexcept;

}  // namespace ui::widgets
