/*
 * Paints a chart node into a display list in a fixed order: grid lines, baseline, value labels,
 * category labels, then the series on top. drawChart hands the node to the chart plan when a
 * control extension hook is set, and otherwise runs ChartPainter::draw, which first computes the
 * plot rectangle, value range and label metrics that the other methods read. Lines and bands go
 * through sampleChartSeries, whose points live in a per-thread buffer until the next sampling on
 * that thread. The first error ends the painting.
 */
#include "ui/widgets/chart_drawing.h"

#include <sys/mman.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string_view>

#include "ui/text/text_measure.h"
#include "ui/paint/chart_plan.h"
#include "ui/paint/control_geometry.h"
#include "ui/paint/control_primitives.h"
#include "ui/paint/control_queries.h"
#include "ui/runtime/panic.h"
#include "ui/widgets/identity_seeds.h"
#include "ui/widgets/path_commands.h"

// Divisions: the per-thread point scratch; the drawing state; grid, baseline and labels; the
// series; the entry point.

namespace ui::widgets {
namespace {

using paint::ChartValueRange;
using paint::DisplayListBuffer;

struct PointScratch {
  ChartPoint points[kMaxChartPoints];
};
static_assert(sizeof(PointScratch) == 2048);

// Maps the buffer on a thread's first call and hands out the same one afterwards, so callers on
// different threads do not share points.
PointScratch& pointScratch() noexcept {
  thread_local PointScratch* scratch = nullptr;
  if (scratch == nullptr) {
    void* p = ::mmap(nullptr, sizeof(PointScratch), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) frameworkPanic("out of memory allocating per-thread canvas scratch");
    scratch = static_cast<PointScratch*>(p);
  }
  return *scratch;
}

RenderColor toRender(PaintColor c) noexcept { return {c.r, c.g, c.b, c.a}; }
RenderColor withAlpha(PaintColor c, float a) noexcept { return {c.r, c.g, c.b, a}; }
bool isBarKind(std::uint8_t kind) noexcept { return (kind & 3u) == 1 || (kind & 3u) == 3; }

// Paints one chart: construct it, then call draw(). It keeps references to the list, node and
// context, so they must outlive it.
class ChartPainter {
 public:
  ChartPainter(DisplayListBuffer& list, const WidgetNode& n, std::uint64_t id, const PaintContext& c) noexcept
      : list_(list), n_(n), id_(id), c_(c) {}

  PlatformError draw() noexcept {
    plot_ = paint::layoutChart(n_, c_);
    if (!(plot_.width > 0) || !(plot_.height > 0)) return PlatformError::Success;
    range_ = paint::computeChartValueRange(n_);
    lw_ = std::max(c_.hairlineWidth, 1.0f);
    // The baseline is 0 moved into the range: a range of 10 to 50 puts it at 10, one of -30 to -5
    // at -5. y() reads plot_ and range_, so yb_ has to follow both.
    baseline_ = std::max(range_.minimum, std::min(range_.maximum, 0.0f));
    yb_ = y(baseline_);
    labelSize_ = paint::chartLabelFontSize(c_);
    labelLine_ = 1.25f * labelSize_;
    const WidgetRect& f = n_.layoutFrame;
    const WidgetInsets& in = n_.chart.insets;
    // The full area is the frame less the node's insets. Value labels are clamped to it vertically
    // and category labels horizontally.
    fullLeft_ = f.x + std::min(in.left, f.width);
    fullTop_ = f.y + std::min(in.top, f.height);
    fullWidth_ = std::max(f.width - in.left - in.right, 0.0f);
    fullHeight_ = std::max(f.height - in.top - in.bottom, 0.0f);
    if (PlatformError e = gridLines(); e != PlatformError::Success) return e;
    if (PlatformError e = baseline(); e != PlatformError::Success) return e;
    if (PlatformError e = valueLabels(); e != PlatformError::Success) return e;
    if (PlatformError e = categoryLabels(); e != PlatformError::Success) return e;
    for (std::uint64_t s = 0; s < n_.chartSeriesCount; ++s)
      if (PlatformError e = series(s); e != PlatformError::Success) return e;
    return PlatformError::Success;
  }

 private:
  float y(float v) const noexcept { return paint::chartValueY(plot_, range_, v); }
  std::uint64_t identity(IdentityFamily f, std::uint64_t a, std::uint64_t b) const noexcept {
    return widgetCommandIdentity(f, {id_, a, b});
  }
  RenderRect snapped(RenderRect r) const noexcept { return paint::snapRectToDevicePixels(r, c_); }
  // Grid lines and value labels both call this, so their ticks fall on the same values. N grid
  // lines ask for N + 1 steps, and the count is widened before the addition.
  paint::ChartTickPlan ticks() const noexcept {
    return paint::planChartTicks(static_cast<std::uint64_t>(n_.chart.gridLineCount) + 1, range_.minimum,
                                 range_.maximum);
  }
  float tick(const paint::ChartTickPlan& p, std::uint64_t i) const noexcept {
    return p.first + static_cast<float>(i) * p.step;
  }
  float labelWidth(std::string_view text) const noexcept {
    return frame::measureTextWidth(c_.textMeasurer, nullptr, c_.textStyles[0], text.data(), text.size(), labelSize_);
  }

  PlatformError gridLines() noexcept {
    const std::uint64_t count = n_.chart.gridLineCount;
    if (count == 0) return PlatformError::Success;
    const RenderColor color = toRender(c_.palette.entries[13]);
    if ((n_.chart.axisFlags & 1u) != 0) {
      const paint::ChartTickPlan p = ticks();
      for (std::uint64_t i = 0; i < p.count; ++i) {
        const float v = tick(p, i);
        // Ticks on the edges of the range get no line, though valueLabels still labels them; i
        // keeps counting, so identities belong to ticks and not to drawn lines.
        if (!(v > range_.minimum && v < range_.maximum)) continue;
        if (PlatformError e = paint::appendFillRect(list_, identity(IdentityFamily::ChartGridLine, 0, i),
                                                    snapped({plot_.x, y(v) - lw_ / 2, plot_.width, lw_}), color);
            e != PlatformError::Success)
          return e;
      }
      return PlatformError::Success;
    }
    for (std::uint64_t i = 0; i < count; ++i) {
      // Without a value axis the lines split the height evenly: 3 lines in a height of 100 lie at
      // 25, 50 and 75, and half the thickness is taken off to centre them.
      const float top = plot_.y + plot_.height * static_cast<float>(i + 1) / static_cast<float>(count + 1) - lw_ / 2;
      if (PlatformError e = paint::appendFillRect(list_, identity(IdentityFamily::ChartGridLine, 0, i),
                                                  snapped({plot_.x, top, plot_.width, lw_}), color);
          e != PlatformError::Success)
        return e;
    }
    return PlatformError::Success;
  }

  PlatformError baseline() noexcept {
    if ((n_.chart.baselineFlags & 1u) == 0) return PlatformError::Success;
    return paint::appendFillRect(list_, identity(IdentityFamily::ChartBaseline, 0, 0),
                                 snapped({plot_.x, yb_ - lw_ / 2, plot_.width, lw_}), toRender(c_.palette.entries[13]));
  }

  // A label at origin (snapped under text snapping); its text is copied into the list's text table.
  // A value label's text is formatted on the stack, so it is first kept in the list's chart label
  // store, whose room bounds the value labels of all charts of the list.
  PlatformError label(std::uint64_t identity, std::string_view text, RenderPoint origin, bool keep) noexcept {
    // The formatted text lies in a buffer of the caller that ends with its loop pass, so the bytes
    // move to the store first and the view is pointed at the copy.
    if (keep) {
      DisplayListSideData& side = *list_.side;
      if (text.size() > kChartLabelStoreBytes - side.chartLabelByteCount) return PlatformError::ChartLabelBytesFull;
      char* at = side.chartLabels + side.chartLabelByteCount;
      if (!text.empty()) std::memcpy(at, text.data(), text.size());
      side.chartLabelByteCount += text.size();
      text = {at, text.size()};
    }
    if (text.size() > kMaxRenderTextBytes - list_.side->textByteCount) return PlatformError::ChartLabelBytesFull;
    origin = paint::snapPointToDevicePixels(origin, c_);
    RenderCommand cmd{};
    cmd.kind = static_cast<std::uint8_t>(RenderCommandKind::DrawText);
    TextSource& s = cmd.text.source;
    s.id = identity;
    s.face = c_.textStyles[0];
    s.text = text.data();
    s.textLength = text.size();
    s.measurer = c_.textMeasurer;
    s.size = labelSize_;
    s.originX = origin.x;
    s.originY = origin.y;
    cmd.text.color = toRender(c_.palette.entries[5]);
    return paint::appendCommand(list_, cmd);
  }

  PlatformError valueLabels() noexcept {
    if ((n_.chart.axisFlags & 1u) == 0) return PlatformError::Success;
    const paint::ChartTickPlan p = ticks();
    for (std::uint64_t i = 0; i < p.count; ++i) {
      char buffer[paint::kChartValueTextCapacity];
      const float v = tick(p, i);
      const std::string_view text = paint::formatChartValue(buffer, p.decimals, v);
      const float w = labelWidth(text);
      // Centres the label on its tick, then keeps it inside the full area; the inner max gives way
      // to the top edge if that area is lower than one line.
      const float top =
          std::max(fullTop_, std::min(y(v) - labelLine_ / 2, std::max(fullTop_, fullTop_ + fullHeight_ - labelLine_)));
      if (PlatformError e =
              label(identity(IdentityFamily::ChartLabel, 0, i), text, {plot_.x - 6 - w, top + labelSize_}, true);
          e != PlatformError::Success)
        return e;
    }
    return PlatformError::Success;
  }

  PlatformError categoryLabels() noexcept {
    const std::uint64_t L = n_.chartLabelCount;
    if (L == 0 || n_.chartLabels == nullptr) return PlatformError::Success;
    std::uint64_t points = 0;
    // Empty series do not count, so a chart of bars plus an empty line series still places its
    // labels under the bars.
    bool barsOnly = true;
    for (std::uint64_t s = 0; s < n_.chartSeriesCount; ++s) {
      const ChartSeries& series = n_.chartSeries[s];
      points = std::max(points, series.valueCount);
      if (series.valueCount != 0 && !isBarKind(series.kind)) barsOnly = false;
    }
    const std::uint64_t slots = std::max(L, points);
    float widest = 0;
    for (std::uint64_t k = 0; k < L; ++k) widest = std::max(widest, labelWidth(labelText(k)));
    // Labels are thinned evenly when crowded. With a plot 200 wide and a widest label of 38, 200 /
    // 50 = 4 labels fit; 10 labels then give a stride of (10 + 3) / 4 = 3, showing 0, 3, 6 and 9.
    const auto fit = std::max<std::uint64_t>(static_cast<std::uint64_t>(plot_.width / std::max(widest + 12, 1.0f)), 1);
    const std::uint64_t stride = std::max<std::uint64_t>((L + fit - 1) / fit, 1);
    const float slotWidth = plot_.width / static_cast<float>(slots), width = std::max(plot_.width, 0.0f);
    const float fullRight = fullLeft_ + fullWidth_;
    for (std::uint64_t k = 0; k < L; k += stride) {
      const std::string_view text = labelText(k);
      if (text.empty()) continue;
      float cx = 0;
      // Bars sit in the middle of their slots, whereas line points run from edge to edge, so the
      // labels follow whichever is drawn. With 4 slots in a width of 120, label 1 lies at 45 for
      // bars and at 40 for lines.
      if (barsOnly) cx = plot_.x + slotWidth * (static_cast<float>(k) + 0.5f);
      else if (slots < 2) cx = plot_.x + width / 2;
      else cx = plot_.x + width * static_cast<float>(k) / static_cast<float>(slots - 1);
      const float w = labelWidth(text);
      const float x = std::max(fullLeft_, std::min(cx - w / 2, std::max(fullLeft_, fullRight - w)));
      const float yText = std::min(plot_.y + plot_.height + 6 + labelSize_, fullTop_ + fullHeight_);
      if (PlatformError e = label(identity(IdentityFamily::ChartLabel, 1, k), text, {x, yText}, false);
          e != PlatformError::Success)
        return e;
    }
    return PlatformError::Success;
  }

  std::string_view labelText(std::uint64_t k) const noexcept {
    const ChartLabel& l = n_.chartLabels[k];
    return l.text == nullptr ? std::string_view{} : std::string_view(l.text, static_cast<std::size_t>(l.length));
  }

  PlatformError series(std::uint64_t s) noexcept {
    const ChartSeries& series = n_.chartSeries[s];
    if (series.valueCount == 0 || series.values == nullptr) return PlatformError::Success;
    const PaintColor color = paint::resolveThemeSlotColor(c_.palette, series.colorSlot);
    switch (series.kind & 3u) {
      case 0: return line(s, series, color);
      case 2: return band(s, series, color);
      default: return bars(s, series, color);
    }
  }

  PlatformError line(std::uint64_t s, const ChartSeries& series, PaintColor color) noexcept {
    float width = n_.chart.hasStrokeWidth != 0 ? n_.chart.strokeWidth : 1.5f;
    if (!std::isfinite(width) || !(width > 0)) width = 1.5f;
    const ChartPoints pts = sampleChartSeries(series.values, series.valueCount, range_, plot_, width / 2);
    if (pts.count == 0) return PlatformError::Success;
    const std::uint64_t lineId = identity(IdentityFamily::ChartLine, s, 0);
    // One point makes no line, so it becomes a dot: the default width of 1.5 gives a diameter of
    // 3, and thin strokes still get 2.
    if (pts.count == 1) {
      const float d = std::max(2 * width, 2.0f);
      return paint::appendFillRoundedRect(list_, lineId, {pts.points[0].x - d / 2, pts.points[0].y - d / 2, d, d},
                                          {d / 2, d / 2, d / 2, d / 2}, toRender(color));
    }
    PathElement e[kMaxChartPoints + 3];
    for (std::uint64_t i = 0; i < pts.count; ++i)
      e[i] = pathPoint(i == 0 ? PathVerb::MoveTo : PathVerb::LineTo, {pts.points[i].x, pts.points[i].y});
    // The area closes the line through two corners on the baseline, which is what the 3 spare
    // elements are for. It is appended before the line so that the line is painted over it.
    if ((series.flags & 1u) != 0) {
      e[pts.count] = pathPoint(PathVerb::LineTo, {pts.points[pts.count - 1].x, yb_});
      e[pts.count + 1] = pathPoint(PathVerb::LineTo, {pts.points[0].x, yb_});
      e[pts.count + 2] = pathClose();
      if (PlatformError err = appendPathCommand(list_, identity(IdentityFamily::ChartArea, s, 0), e, pts.count + 3,
                                                withAlpha(color, 0.18f), {});
          err != PlatformError::Success)
        return err;
      for (std::uint64_t i = 0; i < pts.count; ++i)
        e[i] = pathPoint(i == 0 ? PathVerb::MoveTo : PathVerb::LineTo, {pts.points[i].x, pts.points[i].y});
    }
    PathStyle style;
    style.stroke = true;
    style.strokeWidth = width;
    return appendPathCommand(list_, lineId, e, pts.count, toRender(color), style);
  }

  PlatformError band(std::uint64_t s, const ChartSeries& series, PaintColor color) noexcept {
    // No inset, so that the lower edge uses the same mapping as y() and the x formula of the upper
    // edge.
    const ChartPoints pts = sampleChartSeries(series.values, series.valueCount, range_, plot_, 0);
    if (pts.count < 2) return PlatformError::Success;
    // The upper edge takes the lower edge's 256-value cap, so that both edges line up.
    const std::uint64_t used = std::min(series.valueCount, kMaxChartPoints);
    const std::uint64_t m = series.upperValues == nullptr ? 0 : std::min(used, series.upperCount);
    PathElement e[kMaxChartPoints + kMaxChartPoints + 1];
    std::uint64_t n = 0;
    for (std::uint64_t i = 0; i < pts.count; ++i)
      e[n++] = pathPoint(i == 0 ? PathVerb::MoveTo : PathVerb::LineTo, {pts.points[i].x, pts.points[i].y});
    if (m >= 2) {
      const float width = std::max(plot_.width, 0.0f);
      // The upper edge runs from right to left, so that the outline goes round the band in one
      // pass. The test before the decrement lets the unsigned k reach 0 and stop.
      for (std::uint64_t k = m; k-- > 0;) {
        const float u = series.upperValues[k];
        const float x = plot_.x + width * static_cast<float>(k) / static_cast<float>(used - 1);
        e[n++] = pathPoint(PathVerb::LineTo, {x, y(std::isfinite(u) ? u : baseline_)});
      }
    } else {
      // With fewer than two upper values the band is closed along the baseline.
      e[n++] = pathPoint(PathVerb::LineTo, {pts.points[pts.count - 1].x, yb_});
      e[n++] = pathPoint(PathVerb::LineTo, {pts.points[0].x, yb_});
    }
    e[n++] = pathClose();
    return appendPathCommand(list_, identity(IdentityFamily::ChartBand, s, 0), e, n, withAlpha(color, 0.25f), {});
  }

  PlatformError bars(std::uint64_t s, const ChartSeries& series, PaintColor color) noexcept {
    const std::uint64_t c = series.valueCount;
    const float slot = plot_.width / static_cast<float>(c);
    // A quarter of the slot is left free, within 0.5 to 4: 5 values in a width of 100 give slots
    // of 20, a gap of 4 and bars of 16 that start 2 into the slot. A single bar gets no gap.
    const float gap = c == 1 ? 0.0f : std::clamp(slot * 0.25f, 0.5f, 4.0f);
    const float barWidth = std::max(slot - gap, 1.0f), radius = std::min(barWidth / 2, 1.0f);
    for (std::uint64_t j = 0; j < c; ++j) {
      const float v = series.values[j];
      if (!std::isfinite(v) || v == baseline_) continue;
      const float x = plot_.x + slot * static_cast<float>(j) + (slot - barWidth) / 2;
      const float yv = y(v), height = std::max(std::abs(yb_ - yv), 1.0f);
      // y grows downwards: a bar above the baseline starts at its value, one below starts at the
      // baseline and hangs down.
      const float top = v >= baseline_ ? std::min(yb_, yv) : yb_;
      if (PlatformError e = paint::appendFillRoundedRect(list_, identity(IdentityFamily::ChartBar, s, j),
                                                         snapped({x, top, barWidth, height}),
                                                         {radius, radius, radius, radius}, toRender(color));
          e != PlatformError::Success)
        return e;
    }
    return PlatformError::Success;
  }

  DisplayListBuffer& list_;
  const WidgetNode& n_;
  std::uint64_t id_;
  const PaintContext& c_;
  RenderRect plot_{};
  ChartValueRange range_{};
  float lw_ = 1, baseline_ = 0, yb_ = 0, labelSize_ = 0, labelLine_ = 0;
  float fullLeft_ = 0, fullTop_ = 0, fullWidth_ = 0, fullHeight_ = 0;
};

}  // namespace

// The returned points refer to the thread's scratch buffer, so a second call on the same thread
// overwrites them; use them up before sampling another series. Values past the first 256 are left
// out.
ChartPoints sampleChartSeries(const float* values, std::uint64_t count, ChartValueRange range, RenderRect plot,
                              float inset) noexcept {
  PointScratch& scratch = pointScratch();
  const std::uint64_t used = std::min(count, kMaxChartPoints);
  const float spanX = std::max(plot.width - 2 * inset, 0.0f), spanY = std::max(plot.height - 2 * inset, 0.0f);
  std::uint64_t n = 0;
  for (std::uint64_t i = 0; i < used; ++i) {
    const float v = values[i];
    if (!std::isfinite(v)) continue;
    // x follows the index i and not n, so a gap left by a non-finite value stays where it was. A
    // single value goes to the middle, which also avoids dividing by used - 1 = 0.
    const float x = count == 1 ? inset + plot.x + spanX * 0.5f
                               : inset + plot.x + spanX * static_cast<float>(i) / static_cast<float>(used - 1);
    // Values outside the range are held at its edges. Example: 25 in a range of 0 to 100, with
    // height 100 and inset 1, has share 0.25 and lies 1 + 24.5 = 25.5 above the bottom.
    const float share = std::clamp((v - range.minimum) / (range.maximum - range.minimum), 0.0f, 1.0f);
    scratch.points[n++] = {x, plot.y + plot.height - inset - share * spanY};
  }
  return {scratch.points, n};
}

PlatformError drawChart(DisplayListBuffer& list, const paint::PaintItem& item, const PaintContext& context) noexcept {
  if (item.widget == nullptr) return PlatformError::Success;
  if (context.controlExtensionHook != nullptr) {
    const WidgetRect& f = item.widget->layoutFrame;
    paint::ChartQuery query(*item.widget, {f.x, f.y, f.width, f.height}, context, 0, {}, 0, 0);
    return paint::drawChartPlot(query, list);
  }
  ChartPainter painter(list, *item.widget, item.drawingId, context);
  return painter.draw();
}

}  // namespace ui::widgets
