/*
 * Lets an extension hook lay out, query and draw a chart through a byte-level exchange. ChartQuery
 * packs the node and context into a plan buffer; each call passes it to the hook, checks the
 * answer and copies the hook's state back into the plan, so that the next call continues from
 * there. An answer names one step: 0 ends the exchange, a measure step wants a text width before
 * the next call, and the others draw. runChartQuery accepts only measuring, while drawChartPlot
 * also turns steps into display list commands.
 */
#include "ui/paint/chart_plan.h"

#include <cmath>
#include <cstring>
#include <limits>

#include "ui/text/text_measure.h"
#include "ui/paint/chart_model.h"
#include "ui/paint/control_geometry.h"
#include "ui/paint/control_queries.h"
#include "ui/paint/control_primitives.h"
#include "ui/runtime/compiled_hook.h"
#include "ui/runtime/packet_fields.h"

namespace ui::paint {

namespace {

namespace w = chart_plan_wire;

// Returns false on overflow, and total then holds the wrapped sum, so it may be used only after
// the result has been checked.
bool addTo(std::size_t& total, std::uint64_t more) noexcept { return !__builtin_add_overflow(total, more, &total); }

// Has to agree with how far writePlan advances, field by field, or the copies there would run past
// the buffer. A series with a 3-byte name, 5 values and no upper values takes kSeriesHeader + 3 +
// 20 bytes.
std::size_t planSizeOf(const WidgetNode& chart) noexcept {
  std::size_t size = w::kHeader;
  bool ok = true;
  for (std::uint64_t i = 0; i < chart.chartSeriesCount; ++i) {
    const ChartSeries& s = chart.chartSeries[i];
    std::uint64_t values = 0;
    // Keeping the sum below 2^62 means that 4 * values below still fits in 64 bits.
    ok = ok && !__builtin_add_overflow(s.valueCount, s.upperCount, &values) && values < (1ull << 62);
    ok = ok && addTo(size, w::kSeriesHeader) && addTo(size, s.nameLength) && addTo(size, 4 * values);
  }
  for (std::uint64_t i = 0; i < chart.chartLabelCount; ++i)
    ok = ok && addTo(size, w::kLabelHeader) && addTo(size, chart.chartLabels[i].length);
  requireCompiled(ok, "chart source size overflow");
  return size;
}

// A capacity derived from the plan size, not the length of an answer; checkResult works out the
// exact length from the answer's own count.
std::size_t resultSizeOf(std::size_t plan) noexcept {
  std::size_t size;
  requireCompiled(!__builtin_mul_overflow(plan, std::size_t{7}, &size) && addTo(size, w::kResultHeader),
                  "chart result size overflow");
  return size;
}

// Counts and lengths travel as 32 bits. Truncating one would make the hook's walk through the
// packed data lose its place, so larger values are refused.
std::uint32_t wire(std::uint64_t v) noexcept {
  requireCompiled(v <= std::numeric_limits<std::uint32_t>::max(), "chart plan integer exceeds wire range");
  return static_cast<std::uint32_t>(v);
}

void putColor(std::uint8_t* at, const PaintColor& c) noexcept {
  putF(at, c.r), putF(at + 4, c.g), putF(at + 8, c.b), putF(at + 12, c.a);
}
void putRect(std::uint8_t* at, RenderRect r) noexcept {
  putF(at, r.x), putF(at + 4, r.y), putF(at + 8, r.width), putF(at + 12, r.height);
}

// Probed once: how this processor's min and max treat signed zeros, and whether log10 of 1e-20
// as f32 floors to -21.
std::uint8_t signedZeroProbe() noexcept {
  // The static is initialised once, even with several threads. The volatile operands stop the
  // compiler from folding the calls, so the answer comes from the running machine.
  static const std::uint8_t probe = [] {
    volatile float negative = -0.0f, positive = 0.0f;
    std::uint8_t p = 0;
    // The low two bits report a negative result from min, the next two a negative result from max.
    // If min picks -0 and max picks +0, the probe is 3.
    if (std::signbit(std::fmin(negative, positive))) p |= 3;
    if (std::signbit(std::fmax(negative, positive))) p |= 12;
    return p;
  }();
  return probe;
}
std::uint8_t logarithmProbe() noexcept {
  static const std::uint8_t probe = [] {
    volatile float tiny = 1e-20f;
    // planChartTicks takes its magnitude from the same floor of log10, where landing one integer
    // lower makes the magnitude ten times smaller. The hook is told which way it falls here.
    return static_cast<std::uint8_t>(std::floor(std::log10(tiny)) == -21.0f ? 1 : 0);
  }();
  return probe;
}

// Writes header fields at fixed offsets, then series and labels packed one after another from
// kHeader on. The buffer must hold planSizeOf(n) bytes for the same node, with its counts and
// lengths unchanged since the size was taken.
void writePlan(std::uint8_t* p, const WidgetNode& n, RenderRect frame, const PaintContext& c, std::uint8_t purpose,
               RenderRect callerRect, float pointerX, float pointerY) noexcept {
  put16(p, w::kOperation);
  p[w::kPurposeAt] = purpose;
  p[w::kSignedZeroAt] = signedZeroProbe();
  p[w::kLogarithmAt] = logarithmProbe();
  // Bit 0 is geometry snapping and bit 1 text snapping, so text snapping alone gives 2.
  p[w::kSnappingAt] = static_cast<std::uint8_t>(((c.snapGeometry & 1u) != 0 ? 1 : 0) | ((c.snapText & 1u) != 0 ? 2 : 0));
  put32(p + w::kSeriesCountAt, wire(n.chartSeriesCount));
  put32(p + w::kLabelCountAt, wire(n.chartLabelCount));
  put64(p + w::kIdentityAt, n.id);
  putRect(p + w::kFrameAt, frame);
  const WidgetInsets& in = n.chart.insets;
  putF(p + w::kInsetsAt, in.top), putF(p + w::kInsetsAt + 4, in.right), putF(p + w::kInsetsAt + 8, in.bottom),
      putF(p + w::kInsetsAt + 12, in.left);
  putRect(p + w::kCallerRectAt, callerRect);
  putF(p + w::kTextSizeAt, c.controlFontSize);
  putF(p + w::kHairlineAt, c.hairlineWidth);
  // An unset stroke width is sent as 0, and so are unset fixed bounds below. The matching bits in
  // flags tell an unset value from a real 0.
  putF(p + w::kStrokeWidthAt, n.chart.hasStrokeWidth != 0 ? n.chart.strokeWidth : 0.0f);
  putF(p + w::kBaseFontAt, c.baseFontSize);
  putF(p + w::kShadowAt, 0), putF(p + w::kShadowAt + 4, c.shadowOffsetY), putF(p + w::kShadowAt + 8, c.shadowBlur);
  putF(p + w::kScaleAt, c.scale);
  // The node's own baseline bits come first and the others are added on top.
  std::uint32_t flags = n.chart.baselineFlags;
  if ((n.chart.axisFlags & 1u) != 0) flags |= w::kAxis;
  if ((n.chart.planFlags & 1u) != 0) flags |= w::kPlanFlag;
  if (n.chart.hasFixedMinimum != 0) flags |= w::kFixedMinimum;
  if (n.chart.hasFixedMaximum != 0) flags |= w::kFixedMaximum;
  if (n.chart.hasStrokeWidth != 0) flags |= w::kStrokeWidth;
  if ((n.kind & 63u) == 56) flags |= w::kIsChart;
  put32(p + w::kFlagsAt, flags);
  put32(p + w::kGridLinesAt, n.chart.gridLineCount);
  putF(p + w::kFixedMinimumAt, n.chart.hasFixedMinimum != 0 ? n.chart.fixedMinimum : 0.0f);
  putF(p + w::kFixedMaximumAt, n.chart.hasFixedMaximum != 0 ? n.chart.fixedMaximum : 0.0f);
  // These entries are copied by number without the fallback of resolveThemeSlotColor, so a
  // transparent entry arrives transparent. Series colours below do go through the fallback.
  const int entries[5] = {13, 5, 4, 1, 25};
  for (int i = 0; i < 5; ++i) putColor(p + w::kThemeColorsAt + 16 * i, c.palette.entries[entries[i]]);
  putF(p + w::kPointerAt, pointerX);
  putF(p + w::kPointerAt + 4, pointerY);
  std::uint8_t* at = p + w::kHeader;
  // Each series is a header followed by its name, values and upper values with no padding. A name
  // of odd length leaves the floats unaligned, which is why they are copied as bytes and not
  // stored through a float pointer.
  for (std::uint64_t i = 0; i < n.chartSeriesCount; ++i) {
    const ChartSeries& s = n.chartSeries[i];
    const std::uint32_t kind = s.kind & 3u;
    // Kind 3 travels as 0, a line.
    put32(at, kind == 3 ? 0 : kind);
    put32(at + 4, (s.flags & 1u) != 0 ? 1 : 0);
    put32(at + 8, wire(s.valueCount));
    put32(at + 12, wire(s.upperCount));
    put32(at + 16, wire(s.nameLength));
    putColor(at + 24, resolveThemeSlotColor(c.palette, s.colorSlot));
    at += w::kSeriesHeader;
    // The length tests here and below matter because memcpy must not be given a null pointer, even
    // for zero bytes, and an empty array may have one.
    if (s.nameLength != 0) std::memcpy(at, s.name, s.nameLength);
    at += s.nameLength;
    if (s.valueCount != 0) std::memcpy(at, s.values, 4 * s.valueCount);
    at += 4 * s.valueCount;
    if (s.upperCount != 0) std::memcpy(at, s.upperValues, 4 * s.upperCount);
    at += 4 * s.upperCount;
  }
  for (std::uint64_t i = 0; i < n.chartLabelCount; ++i) {
    const ChartLabel& l = n.chartLabels[i];
    put32(at, wire(l.length));
    at += w::kLabelHeader;
    if (l.length != 0) std::memcpy(at, l.text, l.length);
    at += l.length;
  }
}

// Returns an empty view for an acceptable answer and otherwise the message to report. The size is
// tested first, so the header fields read after it lie inside the answer.
std::string_view checkResult(CompiledAnswerView a) noexcept {
  if (a.size < w::kResultHeader || a.u32(0) != 1 || a.u32(w::kStepAt) > 8 || a.u32(w::kFoundAt) > 1 ||
      a.u32(w::kReservedAt) != 0)
    return "invalid chart result header";
  const std::uint32_t step = a.u32(w::kStepAt);
  // Path steps carry count elements of kElement bytes behind the header; for other steps count is
  // a number of bytes. The answer's size must match exactly: a 5-byte text means kResultHeader +
  // 5.
  const std::size_t e = step == w::kFillPath || step == w::kStrokePath ? w::kElement : 1;
  const std::uint64_t count = a.u32(w::kCountAt);
  if (a.size != w::kResultHeader + e * count || a.u32(w::kTextKindAt) > 5 || a.u32(w::kStorageAt) > 1 ||
      !a.zero(w::kTailAt, w::kResultHeader))
    return "invalid chart result shape";
  if (e == w::kElement)
    for (std::uint64_t i = 0; i < count; ++i) {
      const std::size_t at = w::kResultHeader + w::kElement * i;
      // The bound on the verb is what lets appendPath use it as an index into its table of three.
      if (a.u32(at) > 2 || !a.zero(at + 12, at + w::kElement)) return "invalid chart path element";
    }
  return "";
}

// The words are literals, so a view of one stays valid across later calls, unlike text held in the
// result buffer.
std::string_view seriesKindWord(std::uint8_t kind) noexcept {
  switch (kind & 3u) {
    case 0: return "line";
    case 1: return "bar";
    default: return "band";
  }
}

RenderColor colorAt(const std::uint8_t* at) noexcept { return {getF(at), getF(at + 4), getF(at + 8), getF(at + 12)}; }
RenderRect rectAt(const std::uint8_t* at) noexcept { return {getF(at), getF(at + 4), getF(at + 8), getF(at + 12)}; }

}  // namespace

// Sizes and fills the plan but does not call the hook; the result accessors mean something only
// after call(). text() hands out pointers into the chart's label and series arrays, so these must
// outlive the query and any command that uses them.
ChartQuery::ChartQuery(const WidgetNode& chart, RenderRect frame, const PaintContext& context, std::uint8_t purpose,
                       RenderRect callerRect, float pointerX, float pointerY, const ChartCallerRecord* record) noexcept
    : plan_(planSizeOf(chart)), result_(resultSizeOf(planSizeOf(chart))),
      chart_(chart), context_(context) {
  requireCompiled(plan_.bytes() != nullptr, "chart source allocation failed");
  requireCompiled(result_.bytes() != nullptr, "chart result allocation failed");
  writePlan(plan_.bytes(), chart, frame, context, purpose, callerRect, pointerX, pointerY);
  // The optional record is packed as index at 0, two 16-byte rectangles at 4 and 20, and the
  // scalar at 36, 40 bytes in all.
  if (record != nullptr) {
    std::uint8_t* at = plan_.bytes() + w::kCallerRecordAt;
    put32(at, record->index);
    putRect(at + 4, record->first);
    putRect(at + 20, record->second);
    putF(at + 36, record->scalar);
  }
}

// Makes one round trip and returns the step the hook asks for, 0 when it is done. Each call
// overwrites the result buffer, so whatever is needed from the previous answer must be used or
// copied first.
std::uint32_t ChartQuery::call() noexcept {
  const ExtensionHook owner = paintHookFunction(context_.controlExtensionHook);
  requireCompiled(owner != nullptr, "missing chart plan owner");
  written_ = callCompiledHook(owner, plan_.bytes(), plan_.size(), {result_.bytes(), result_.size()},
                              {0, result_.size(), "invalid chart result header"}, checkResult);
  // The hook's progress travels in the buffers. Without this copy the next call would start again
  // from the old state.
  std::memcpy(plan_.bytes() + w::kOwnerStateAt, result_.bytes() + w::kResultOwnerAt, w::kOwnerState);
  return get32(result_.bytes() + w::kStepAt);
}

// Finds the text the current answer refers to. Indices come from the hook and are checked against
// the chart before use.
std::string_view ChartQuery::text() const noexcept {
  const std::uint8_t* r = result_.bytes();
  const std::uint32_t series = get32(r + w::kSeriesIndexAt), label = get32(r + w::kLabelIndexAt);
  switch (get32(r + w::kTextKindAt)) {
    case 1:
      requireCompiled(label < chart_.chartLabelCount, "invalid chart label resource");
      return {chart_.chartLabels[label].text, chart_.chartLabels[label].length};
    case 2:
      requireCompiled(series < chart_.chartSeriesCount, "invalid chart series resource");
      return {chart_.chartSeries[series].name, chart_.chartSeries[series].nameLength};
    case 3:
      requireCompiled(series < chart_.chartSeriesCount, "invalid chart name resource");
      return seriesKindWord(chart_.chartSeries[series].kind);
    // These bytes lie in the result buffer, so the view is good only until the next call().
    case 4: return {reinterpret_cast<const char*>(r + w::kResultHeader), get32(r + w::kCountAt)};
    case 5:
      // Valid only once storeLabel has been given a label during this exchange.
      requireCompiled(stored_ != nullptr, "missing allocated chart label");
      return {stored_, storedLength_};
    default: frameworkPanic("invalid chart text capability");
  }
}

// Must run between a measure step and the next call(), since the hook reads the width from the
// plan.
void ChartQuery::setMeasuredWidth(float width) noexcept { putF(plan_.bytes() + w::kMeasuredWidthAt, width); }

// Keeps the pointer, not the bytes. drawChartPlot passes text already copied into the display
// list, which stays in place while later calls reuse the result buffer.
void ChartQuery::storeLabel(const char* text, std::uint64_t length) noexcept {
  stored_ = text;
  storedLength_ = length;
}

// Reads the state part of the latest answer, so it needs at least one call() before it.
RenderRect ChartQuery::plotRectangle() const noexcept {
  return rectAt(result_.bytes() + w::kResultOwnerAt + w::kPlotInState);
}
bool ChartQuery::found() const noexcept { return get32(result_.bytes() + w::kFoundAt) == 1; }
std::uint32_t ChartQuery::foundIndex() const noexcept {
  return get32(result_.bytes() + w::kResultOwnerAt + w::kFoundIndexInState);
}

namespace {

// Uses the font size named in the answer, the same field that drawStep puts into the text command,
// so measured and drawn sizes agree.
float measured(const ChartQuery& q, std::string_view text) noexcept {
  const PaintContext& c = q.context();
  return frame::measureTextWidth(c.textMeasurer, nullptr, c.textStyles[0], text.data(), text.size(),
                                 getF(q.result() + w::kFontSizeAt));
}

// Copies text into the list's chart label store: the stored label, or null when it is full.
const char* keepLabel(DisplayListBuffer& list, std::string_view text) noexcept {
  DisplayListSideData& side = *list.side;
  // Comparing with the space left, and not adding to the count, avoids overflow for a huge text
  // size.
  if (text.size() > kChartLabelStoreBytes - side.chartLabelByteCount) return nullptr;
  char* at = side.chartLabels + side.chartLabelByteCount;
  if (!text.empty()) std::memcpy(at, text.data(), text.size());
  // Labels are packed back to back without terminators, so the length must always travel with the
  // pointer.
  side.chartLabelByteCount += text.size();
  return at;
}

// Both limits are checked before anything is written, so a failure leaves the path elements and
// the command list as they were.
PlatformError appendPath(DisplayListBuffer& list, const ChartQuery& q, bool stroke) noexcept {
  const std::uint8_t* r = q.result();
  const std::uint64_t count = get32(r + w::kCountAt);
  DisplayListSideData& side = *list.side;
  if (count > kMaxRenderPathElements - side.pathElementCount) return PlatformError::ChartPathElementListFull;
  if (list.count >= list.capacity) return PlatformError::DisplayListFull;
  PathElement* first = side.pathElements + side.pathElementCount;
  static constexpr PathVerb kVerbs[3] = {PathVerb::MoveTo, PathVerb::LineTo, PathVerb::Close};
  for (std::uint64_t i = 0; i < count; ++i) {
    const std::uint8_t* e = r + w::kResultHeader + w::kElement * i;
    PathElement& p = first[i];
    p = PathElement{};
    p.verb = static_cast<std::uint8_t>(kVerbs[get32(e)]);
    // A close element has no point of its own and keeps the default one.
    if (get32(e) != 2) p.points[0] = {getF(e + 4), getF(e + 8)};
  }
  side.pathElementCount += count;
  std::uint64_t id;
  std::memcpy(&id, r + w::kResultIdentityAt, 8);
  RenderCommand c{};
  const Paint paint = solidPaint(colorAt(r + w::kColorAt));
  if (stroke) {
    c.kind = static_cast<std::uint8_t>(RenderCommandKind::StrokePath);
    // The command refers to its elements by pointer and count, so they have to stay in the side
    // store for as long as the command is used.
    c.strokePath = {id, {first, count}, getF(r + w::kResultStrokeAt), paint, 0};
  } else {
    c.kind = static_cast<std::uint8_t>(RenderCommandKind::FillPath);
    c.fillPath = {id, {first, count}, paint};
  }
  list.commands[list.count++] = c;
  return PlatformError::Success;
}

// Turns one drawing step into display list entries. drawChartPlot handles step 0 and kMeasure
// itself and checkResult bounds the rest, so the default case is the rectangle outline.
PlatformError drawStep(ChartQuery& q, DisplayListBuffer& list, std::uint32_t step) noexcept {
  const std::uint8_t* r = q.result();
  std::uint64_t id;
  std::memcpy(&id, r + w::kResultIdentityAt, 8);
  const RenderRect rect = rectAt(r + w::kRectAt);
  const RenderColor color = colorAt(r + w::kColorAt);
  const float radius = getF(r + w::kRadiusAt);
  const CornerRadii radii{radius, radius, radius, radius};
  const PaintContext& c = q.context();
  switch (step) {
    case w::kFillRect: return appendFillRect(list, id, rect, color);
    case w::kRoundedRect: return appendFillRoundedRect(list, id, rect, radii, color);
    case w::kText: {
      std::string_view text = q.text();
      // Storage 1 asks for a copy of the text. The command keeps only a pointer, and text in the
      // result buffer would be overwritten by the next call().
      if (get32(r + w::kStorageAt) == 1) {
        const char* kept = keepLabel(list, text);
        if (kept == nullptr) return PlatformError::ChartLabelBytesFull;
        text = {kept, text.size()};
      }
      if (text.size() > kMaxRenderTextBytes - list.side->textByteCount) return PlatformError::ChartLabelBytesFull;
      // The origin is snapped here, when drawing, while rectangles for fills are passed on as the
      // hook gave them.
      const RenderPoint origin =
          snapPointToDevicePixels({getF(r + w::kOriginAt), getF(r + w::kOriginAt + 4)}, c);
      RenderCommand cmd{};
      cmd.kind = static_cast<std::uint8_t>(RenderCommandKind::DrawText);
      TextSource& s = cmd.text.source;
      s.id = id;
      s.face = c.textStyles[0];
      s.text = text.data();
      s.textLength = text.size();
      s.measurer = c.textMeasurer;
      s.size = getF(r + w::kFontSizeAt);
      s.originX = origin.x;
      s.originY = origin.y;
      cmd.text.color = color;
      return appendCommand(list, cmd);
    }
    case w::kFillPath: return appendPath(list, q, false);
    case w::kStrokePath: return appendPath(list, q, true);
    case w::kShadow: {
      RenderCommand cmd{};
      cmd.kind = static_cast<std::uint8_t>(RenderCommandKind::Shadow);
      // Offset, blur and spread come from the context; the answer supplies only the rectangle,
      // radius and colour.
      cmd.shadow = {id, rect, radii, 0, c.shadowOffsetY, c.shadowBlur, c.shadowSpread, color};
      return appendCommand(list, cmd);
    }
    default: {
      RenderCommand cmd{};
      cmd.kind = static_cast<std::uint8_t>(RenderCommandKind::StrokeRect);
      cmd.strokeRect = {id, rect, radii, getF(r + w::kResultStrokeAt), solidPaint(color)};
      // Snapping takes the whole stroke rectangle, so it has to follow the line that fills it in.
      cmd.strokeRect = snapStrokeRectToDevicePixels(cmd.strokeRect, c);
      return appendCommand(list, cmd);
    }
  }
}

}  // namespace

// Runs the exchange to its end for callers that want only an answer, such as layoutChart.
// Afterwards the last answer is still in the query, ready for plotRectangle(), found() and
// foundIndex().
void runChartQuery(ChartQuery& q) noexcept {
  for (std::uint32_t step = q.call(); step != 0; step = q.call()) {
    requireCompiled(step == w::kMeasure, "chart query requested drawing");
    // There is no display list here to keep a label in, so a request to store one cannot be met.
    requireCompiled(get32(q.result() + w::kStorageAt) == 0, "chart query requested drawing storage");
    q.setMeasuredWidth(measured(q, q.text()));
  }
}

// Draws in the order the hook asks. The first error ends the exchange at once, and commands and
// labels added before it stay in the list.
PlatformError drawChartPlot(ChartQuery& q, DisplayListBuffer& list) noexcept {
  for (std::uint32_t step = q.call(); step != 0; step = q.call()) {
    if (step == w::kMeasure) {
      std::string_view text = q.text();
      if (get32(q.result() + w::kStorageAt) == 1) {
        const char* kept = keepLabel(list, text);
        if (kept == nullptr) return PlatformError::ChartLabelBytesFull;
        // Remembering the kept copy lets a later step ask for the same label as text kind 5, after
        // the result buffer has been reused.
        q.storeLabel(kept, text.size());
        text = {kept, text.size()};
      }
      q.setMeasuredWidth(measured(q, text));
      continue;
    }
    if (PlatformError e = drawStep(q, list, step); e != PlatformError::Success) return e;
  }
  return PlatformError::Success;
}

}  // namespace ui::paint
