/*
 * Finds the data index under the pointer on a hovered chart, places a box and a guide line for it,
 * and appends the commands that show them. computeChartReadout does the placing for both
 * drawChartReadout and chartReadoutChangeBounds, so the drawn box and the reported extent follow
 * the same rules. With a control extension hook in the context, a plan query with purpose 3 places
 * the readout and one with purpose 4 draws it; otherwise the code here does both. Commands keep
 * pointers to their text, so text formatted into local buffers is first copied into the list's
 * label store. Drawing stops at the first append or store that fails and returns that error.
 */
#include "ui/paint/chart_readout.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string_view>

#include "platform/hash/wyhash.h"
#include "ui/text/text_measure.h"
#include "ui/paint/appearance.h"
#include "ui/paint/chart_model.h"
#include "ui/paint/chart_plan.h"
#include "ui/paint/control_primitives.h"
#include "ui/paint/control_queries.h"
#include "ui/paint/render_dispatch.h"
#include "ui/runtime/packet_fields.h"

namespace ui::paint {

namespace {

// Only the low two bits count, so 2 and 3 both read as "band".
std::string_view kindWord(std::uint8_t kind) noexcept {
  switch (kind & 3u) {
    case 0: return "line";
    case 1: return "bar";
    default: return "band";
  }
}

// The view points at the series' own name or at a literal, never at a temporary, which lets
// drawChartReadout put it in a command without a copy.
std::string_view seriesName(const ChartSeries& s) noexcept {
  if (s.name != nullptr && s.nameLength > 0) return {s.name, s.nameLength};
  return kindWord(s.kind);
}

// The category label at index when the chart has a non-empty one, else the index as a number.
std::string_view categoryLabel(const WidgetNode& chart, std::uint64_t index,
                               char (&buffer)[kChartValueTextCapacity]) noexcept {
  if (chart.chartLabels != nullptr && index < chart.chartLabelCount) {
    const ChartLabel& l = chart.chartLabels[index];
    if (l.text != nullptr && l.length > 0) return {l.text, l.length};
  }
  // This view lies in the caller's buffer and is lost at the next formatChartValue into it, so
  // measure or copy it before then.
  return formatChartValue(buffer, 0, static_cast<float>(index));
}

// One below the control size but at least 10: 13 gives 12, and 9 gives 10. Placing and drawing
// both take the size from here, so the box fits its text.
float readoutFontSize(const PaintContext& context) noexcept { return std::max(context.controlFontSize - 1.0f, 10.0f); }

float textWidth(const PaintContext& context, std::string_view text, float size) noexcept {
  return frame::measureTextWidth(context.textMeasurer, nullptr, context.textStyles[0], text.data(), text.size(), size);
}

bool hiddenOnChain(const PaintTree& tree, std::uint64_t index) noexcept {
  // The step count ends the walk if parent links form a loop, and a parent index outside the tree
  // ends it too. Both count as not hidden.
  for (std::uint64_t at = index, steps = 0; at < tree.count && steps <= tree.count; ++steps) {
    const WidgetNode& n = tree.nodes[at];
    if ((n.hidden & 1u) != 0) return true;
    if (n.hasParent == 0) return false;
    at = n.parentIndex;
  }
  return false;
}

// The node of the hovered chart that asks for a readout, or tree.count.
std::uint64_t hoveredChart(const PaintTree& tree, const InteractionTargets& targets) noexcept {
  // tree.count serves as the "no chart" answer throughout, as it is never a valid index. An id of
  // 0 is not treated as a hovered widget.
  if (targets.hovered.present == 0 || targets.hovered.value == 0 || targets.pointer.present == 0) return tree.count;
  std::uint64_t index = 0;
  while (index < tree.count && tree.nodes[index].id != targets.hovered.value) ++index;
  if (index == tree.count) return tree.count;
  const WidgetNode& n = tree.nodes[index];
  if ((n.kind & 63u) != 56 || (n.chart.hoverReadout & 1u) == 0 || hiddenOnChain(tree, index)) return tree.count;
  return index;
}

// Turns a negative extent around without moving the area: x 10 with width -4 becomes x 6 with
// width 4.
RenderRect normalised(RenderRect r) noexcept {
  if (r.width < 0) r.x += r.width, r.width = -r.width;
  if (r.height < 0) r.y += r.height, r.height = -r.height;
  return r;
}

struct ReadoutSetting {
  PaintItem item;
  RenderRect area;
};

ReadoutSetting readoutSetting(const PaintTree& tree, std::uint64_t index, RenderRect frame) noexcept {
  const WidgetNode& n = tree.nodes[index];
  PaintItem item = makePaintItem(n, frame, true, false, false, 0);
  const std::optional<RenderRect> bounds = presentationRootBounds(tree);
  // The box may leave the chart's frame as long as it stays in the presentation root's bounds;
  // without such bounds the frame itself is the limit.
  return {item, bounds ? *bounds : normalised(frame)};
}

// A zero, negative or non-finite scale turns snapping off, whatever the flag says.
bool snapping(const PaintContext& c) noexcept {
  return (c.snapGeometry & 1u) != 0 && std::isfinite(c.scale) && c.scale > 0;
}

RenderRect snapIfOn(RenderRect r, const PaintContext& c) noexcept {
  return snapping(c) ? snapRectToDevicePixels(r, c) : r;
}

// Copies text into the list's chart label store; the copy, or nothing when the store is full.
const char* storeLabel(DisplayListBuffer& list, std::string_view text) noexcept {
  DisplayListSideData& side = *list.side;
  // Compared against the space left rather than by adding to the count, so a huge text size cannot
  // wrap the sum. This relies on the count never exceeding the capacity.
  if (text.size() > kChartLabelStoreBytes - side.chartLabelByteCount) return nullptr;
  char* at = side.chartLabels + side.chartLabelByteCount;
  if (!text.empty()) std::memcpy(at, text.data(), text.size());
  side.chartLabelByteCount += text.size();
  // Empty text still yields a pointer, so null means only that the store is full. No terminator is
  // written; the length travels separately.
  return at;
}

PlatformError appendText(DisplayListBuffer& list, std::uint64_t id, const char* text, std::uint64_t length, float size,
                         RenderPoint origin, RenderColor color, const PaintContext& context) noexcept {
  RenderCommand c{};
  c.kind = static_cast<std::uint8_t>(RenderCommandKind::DrawText);
  TextSource& s = c.text.source;
  s.id = id;
  s.face = context.textStyles[0];
  // Only the pointer is kept, so the characters have to live as long as the list's commands.
  s.text = text;
  s.textLength = length;
  s.measurer = context.textMeasurer;
  s.size = size;
  const RenderPoint o = (context.snapText & 1u) != 0 ? snapPointToDevicePixels(origin, context) : origin;
  s.originX = o.x;
  s.originY = o.y;
  c.text.color = color;
  return appendCommand(list, c);
}

}  // namespace

std::uint64_t chartReadoutIdentity(std::uint64_t seed, std::uint64_t drawingId, std::uint64_t series,
                                   std::uint64_t part) noexcept {
  // The words are laid out low byte first by shifting, so the hash input does not depend on the
  // machine's byte order.
  unsigned char bytes[24];
  const std::uint64_t words[3] = {drawingId, series, part};
  for (int w = 0; w < 3; ++w)
    for (int i = 0; i < 8; ++i) bytes[8 * w + i] = static_cast<unsigned char>(words[w] >> (8 * i));
  const std::uint64_t h = platform::hash::wyhash(std::string_view(reinterpret_cast<const char*>(bytes), 24), seed);
  // Hashes 0 and 1 both become 1, so an identity is never 0.
  return h <= 1 ? 1 : h;
}

std::uint8_t chartReadoutPrecision(const WidgetNode& chart) noexcept {
  const ChartValueRange r = computeChartValueRange(chart);
  // The decimals follow a hundredth of the value range: a span of 250 gives 2.5 and no decimals,
  // 50 gives one, 5 gives two and 0.5 gives three. A flat or non-finite range falls back to two.
  const float q = (r.maximum - r.minimum) / 100.0f;
  if (!std::isfinite(q) || !(q > 0)) return 2;
  return q >= 1 ? 0 : q >= 0.1f ? 1 : q >= 0.01f ? 2 : 3;
}

void computeChartReadout(ChartReadout& out, const PaintItem& item, const PaintContext& context, RenderRect area,
                         float x, float y) noexcept {
  // Cleared first, so that each early return leaves present false.
  out = {};
  const WidgetNode* chart = item.widget;
  if (chart == nullptr || item.kind != 56 || (chart->chart.hoverReadout & 1u) == 0) return;
  if (context.controlExtensionHook != nullptr) {
    // The chart's plan owner answers where the readout is (purpose 3) over the area that bounds
    // the box; whether the chart shows one is its own flag, as without an owner.
    ChartQuery query(*chart, item.frame, context, 3, area, x, y);
    runChartQuery(query);
    if (!query.found()) return;
    const std::uint8_t* r = query.result();
    const RenderRect box{getF(r + chart_plan_wire::kRectAt), getF(r + chart_plan_wire::kRectAt + 4),
                         getF(r + chart_plan_wire::kRectAt + 8), getF(r + chart_plan_wire::kRectAt + 12)};
    out = {query.foundIndex(), true, query.plotRectangle(), getF(r + chart_plan_wire::kOriginAt), box};
    return;
  }
  const RenderRect plot = layoutChart(*chart, item.frame, context);
  // Written as negated comparisons so that a NaN size is refused as well.
  if (!(plot.width > 0) || !(plot.height > 0) || chart->chartSeries == nullptr || chart->chartSeriesCount == 0) return;
  std::uint64_t n = 0;
  // Series without values have no say here. A single non-empty line or band series switches the
  // whole chart from bar slots to points.
  bool allBars = true;
  for (std::uint64_t s = 0; s < chart->chartSeriesCount; ++s) {
    const ChartSeries& series = chart->chartSeries[s];
    n = std::max(n, series.valueCount);
    if (series.valueCount != 0 && (series.kind & 3u) != kChartBarSeries) allBars = false;
  }
  const float ratio = (x - plot.x) / plot.width;
  // Has to come before the cast to an integer below, which is undefined for NaN.
  if (n == 0 || !std::isfinite(ratio)) return;
  const float t = std::clamp(ratio, 0.0f, 1.0f);
  const float nf = static_cast<float>(n);
  // Bars own equal slots, points own the space nearest to them. With three values and t = 0.3,
  // bars give floor(0.9) = 0 but points give round(0.6) = 1.
  const float at = allBars ? std::floor(t * nf) : std::round(t * (nf - 1));
  // At the right edge t is 1 and three bars would give 3; the limit brings it back to the last
  // index, 2.
  const std::uint64_t i = std::min(static_cast<std::uint64_t>(std::max(at, 0.0f)), n - 1);

  const float f = readoutFontSize(context);
  char buffer[kChartValueTextCapacity];
  float content = textWidth(context, categoryLabel(*chart, i, buffer), f);
  const std::uint8_t precision = chartReadoutPrecision(*chart);
  std::uint64_t lines = 0;
  for (std::uint64_t s = 0; s < chart->chartSeriesCount; ++s) {
    const ChartSeries& series = chart->chartSeries[s];
    // drawChartReadout skips series by the same test. Keep the two alike, or the height computed
    // from lines will not match the rows drawn.
    if (series.valueCount <= i || series.values == nullptr) continue;
    ++lines;
    const float name = textWidth(context, seriesName(series), f);
    const float value = textWidth(context, formatChartValue(buffer, precision, series.values[i]), f);
    // 14 covers the 8-wide swatch and a gap of 6 before the name; 16 is the least space between
    // name and value.
    content = std::max(content, name + 14 + 16 + value);
  }
  const float fi = static_cast<float>(i);
  // The guide runs through the middle of a bar slot or through the point itself. For a plot 300
  // wide at x 0 with three values, index 2 gives 250 for bars and 300 for points. A lone point
  // sits in the middle.
  const float guide = allBars ? plot.x + plot.width / nf * (fi + 0.5f)
                              : plot.x + (n < 2 ? plot.width * 0.5f : plot.width * fi / (nf - 1));
  const float lf = static_cast<float>(lines);
  const float w = std::ceil(content) + 20;
  // Padding of 8 above and below, one line for the label, and a line plus a gap of 2 per series.
  // With size 12 and two series: 4 + 15 * 3 + 16 = 65.
  const float h = 2 * lf + 1.25f * f * (lf + 1) + 16;
  const float right = area.x + area.width, bottom = area.y + area.height;
  float bx = guide + 12;
  // Moves the box to the guide's left when it would come within 4 of the area's right edge. In an
  // area from 0 to 300, a guide at 250 and a width of 80 would end at 342, so the box starts at
  // 158.
  if (guide + 12 + w > right - 4) bx = guide - 12 - w;
  // The left limit is applied last and wins when the area is too narrow for the box. The vertical
  // position is settled the same way, with the top winning.
  bx = std::max(std::min(bx, right - w - 4), area.x + 4);
  float by = plot.y + (plot.height - h) / 2;
  by = std::max(std::min(by, bottom - h - 4), area.y + 4);
  out = {i, true, plot, guide, {bx, by, w, h}};
}

PlatformError drawChartReadout(DisplayListBuffer& list, const PaintTree& tree, const InteractionTargets& targets,
                               const PaintContext& context) noexcept {
  const std::uint64_t index = hoveredChart(tree, targets);
  if (index == tree.count) return PlatformError::Success;
  const WidgetNode& chart = tree.nodes[index];
  const ReadoutSetting setting = readoutSetting(tree, index, paintFrame(chart.layoutFrame, context));
  ChartReadout r{};
  computeChartReadout(r, setting.item, context, setting.area, targets.pointer.x, targets.pointer.y);
  if (!r.present) return PlatformError::Success;
  if (context.controlExtensionHook != nullptr) {
    // The chart's plan owner draws the readout (purpose 4): the area that bounds the box, and the
    // readout's index, plot, box and guide as the caller record.
    const ChartCallerRecord record{static_cast<std::uint32_t>(std::min<std::uint64_t>(r.index, 0xFFFFFFFFu)), r.plot,
                                   r.box, r.guideX};
    ChartQuery query(chart, setting.item.frame, context, 4, setting.area, targets.pointer.x, targets.pointer.y,
                     &record);
    return drawChartPlot(query, list);
  }
  const std::uint64_t id = setting.item.drawingId;
  const std::uint64_t i = r.index;
  const ChartValueRange range = computeChartValueRange(chart);
  const std::uint8_t precision = chartReadoutPrecision(chart);
  const RenderColor border = toRenderColor(context.borderColor);
  const float lineWidth = std::max(context.surfaceBorderWidth, 1.0f);

  // Guide.
  const RenderRect guide = snapIfOn({r.guideX - lineWidth / 2, r.plot.y, lineWidth, r.plot.height}, context);
  // Identities depend on the drawing id, series and part, not on the pointer or index, so they
  // stay the same while the readout moves. Parts 0 to 4 under this seed are guide, shadow, fill,
  // border and label.
  if (PlatformError e = appendFillRect(list, chartReadoutIdentity(kChartReadoutSeed, id, 0, 0), guide, border);
      e != PlatformError::Success)
    return e;

  // Dots on the line series.
  const float stroke = chart.chart.hasStrokeWidth != 0 ? chart.chart.strokeWidth : 1.5f;
  // Half the line's stroke is kept free on each side of the plot. A width that is zero, negative
  // or not finite counts as 1.5, giving 0.75.
  const float inset = std::isfinite(stroke) && stroke > 0 ? stroke / 2 : 0.75f;
  for (std::uint64_t s = 0; s < chart.chartSeriesCount; ++s) {
    const ChartSeries& series = chart.chartSeries[s];
    if ((series.kind & 3u) != kChartLineSeries || series.valueCount <= i || series.values == nullptr) continue;
    const float v = series.values[i];
    // A value that is not finite gets no dot, though its row in the box is still written.
    if (!std::isfinite(v)) continue;
    const float W = std::max(r.plot.width - 2 * inset, 0.0f), H = std::max(r.plot.height - 2 * inset, 0.0f);
    const float dx = series.valueCount >= 2
                         ? static_cast<float>(i) * W / static_cast<float>(series.valueCount - 1)
                         : W / 2;
    const float t = std::clamp((v - range.minimum) / (range.maximum - range.minimum), 0.0f, 1.0f);
    // Subtracting 3 centres the 6 by 6 dot on the point. y grows downwards, so t = 1 puts the
    // centre one inset below the plot's top and t = 0 one inset above its bottom.
    const RenderRect dot{r.plot.x + inset + dx - 3, r.plot.y + r.plot.height - inset - H * t - 3, 6, 6};
    const RenderColor color = toRenderColor(resolveThemeSlotColor(context.palette, series.colorSlot));
    if (PlatformError e = appendFillRoundedRect(list, chartReadoutIdentity(kChartDotSeed, id, s, 0), dot,
                                                {3, 3, 3, 3}, color);
        e != PlatformError::Success)
      return e;
  }

  // Box: shadow, fill, border.
  const RenderRect box = snapIfOn(r.box, context);
  const float radius = context.smallCornerRadius;
  const CornerRadii radii{radius, radius, radius, radius};
  if (context.smallShadowOffsetY != 0 || context.smallShadowBlur != 0 || context.smallShadowSpread != 0) {
    RenderCommand c{};
    c.kind = static_cast<std::uint8_t>(RenderCommandKind::Shadow);
    c.shadow = {chartReadoutIdentity(kChartReadoutSeed, id, 0, 1), box, radii, 0, context.smallShadowOffsetY,
                context.smallShadowBlur, context.smallShadowSpread, toRenderColor(context.shadowColor)};
    if (PlatformError e = appendCommand(list, c); e != PlatformError::Success) return e;
  }
  if (PlatformError e = appendFillRoundedRect(list, chartReadoutIdentity(kChartReadoutSeed, id, 0, 2), box, radii,
                                              toRenderColor(context.controlColor));
      e != PlatformError::Success)
    return e;
  {
    RenderCommand c{};
    c.kind = static_cast<std::uint8_t>(RenderCommandKind::StrokeRect);
    c.strokeRect = snapStrokeRectToDevicePixels(
        StrokeRectCommand{chartReadoutIdentity(kChartReadoutSeed, id, 0, 3), box, radii, lineWidth, solidPaint(border)},
        context);
    if (PlatformError e = appendCommand(list, c); e != PlatformError::Success) return e;
  }

  // Category label.
  const float f = readoutFontSize(context);
  const float L = 1.25f * f;
  char buffer[kChartValueTextCapacity];
  const std::string_view label = categoryLabel(chart, i, buffer);
  // The label may lie in the local buffer, which the rows below overwrite and which is gone after
  // the return.
  const char* labelCopy = storeLabel(list, label);
  if (labelCopy == nullptr) return PlatformError::ChartLabelBytesFull;
  const RenderColor foreground = toRenderColor(context.foregroundColor);
  if (PlatformError e = appendText(list, chartReadoutIdentity(kChartReadoutSeed, id, 0, 4), labelCopy, label.size(), f,
                                   {box.x + 10, box.y + 8 + f}, foreground, context);
      e != PlatformError::Success)
    return e;

  // One row per series with a point at the index.
  float top = box.y + 8 + L + 2;
  const RenderColor muted = toRenderColor(context.mutedForegroundColor);
  for (std::uint64_t s = 0; s < chart.chartSeriesCount; ++s) {
    const ChartSeries& series = chart.chartSeries[s];
    if (series.valueCount <= i || series.values == nullptr) continue;
    const RenderColor color = toRenderColor(resolveThemeSlotColor(context.palette, series.colorSlot));
    const RenderRect swatch = snapIfOn({box.x + 10, top + (L - 8) / 2, 8, 8}, context);
    if (PlatformError e =
            appendFillRoundedRect(list, chartReadoutIdentity(kChartRowSeed, id, s, 0), swatch, {2, 2, 2, 2}, color);
        e != PlatformError::Success)
      return e;
    const std::string_view name = seriesName(series);
    if (PlatformError e = appendText(list, chartReadoutIdentity(kChartRowSeed, id, s, 1), name.data(), name.size(), f,
                                     {box.x + 24, top + f}, foreground, context);
        e != PlatformError::Success)
      return e;
    const std::string_view value = formatChartValue(buffer, precision, series.values[i]);
    // Copied because the buffer is reused by the next row; the name above needs no copy.
    const char* valueCopy = storeLabel(list, value);
    if (valueCopy == nullptr) return PlatformError::ChartLabelBytesFull;
    const float width = textWidth(context, value, f);
    // Aligned to the right: the measured width is taken off the box's inner edge, 10 from its
    // side, so values of different lengths end at the same x.
    if (PlatformError e = appendText(list, chartReadoutIdentity(kChartRowSeed, id, s, 2), valueCopy, value.size(), f,
                                     {box.x + box.width - 10 - width, top + f}, muted, context);
        e != PlatformError::Success)
      return e;
    top += L + 2;
  }
  return PlatformError::Success;
}

CommandExtent chartReadoutChangeBounds(const PaintTree& tree, const InteractionTargets& targets,
                                       const PaintContext& context) noexcept {
  const std::uint64_t index = hoveredChart(tree, targets);
  if (index == tree.count) return {};
  const WidgetRect& lf = tree.nodes[index].layoutFrame;
  // Starts from the layout frame as stored, without the paintFrame step that drawing applies.
  const RenderRect frame = normalised({lf.x, lf.y, lf.width, lf.height});
  const ReadoutSetting setting = readoutSetting(tree, index, frame);
  ChartReadout r{};
  computeChartReadout(r, setting.item, context, setting.area, targets.pointer.x, targets.pointer.y);
  if (!r.present) return {};
  // The smallest rectangle around the chart and its box: a frame from x 0 to 200 with a box from
  // 150 to 260 gives 0 to 260. Without a readout the extent is left empty.
  const float left = std::min(frame.x, r.box.x), top = std::min(frame.y, r.box.y);
  const float right = std::max(frame.x + frame.width, r.box.x + r.box.width);
  const float bottom = std::max(frame.y + frame.height, r.box.y + r.box.height);
  return {left, top, right - left, bottom - top, 1};
}

}  // namespace ui::paint
