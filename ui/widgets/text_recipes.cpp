/*
 * Turns text widgets into display list commands: selection highlights, styled runs with
 * backgrounds and decoration bars, and plain field text. drawTextFieldText handles plain labels
 * itself and passes nodes with spans to drawTextContent; both call drawTextSelection before they
 * append glyphs, so the highlight lies beneath the text. Long paragraphs are laid out in chunks of
 * rows, which lets drawing start near the clip and lets the highlight search for the chunk where a
 * selection begins. Command identities are derived from the drawing id plus an index, so changing
 * the numbering changes which command an identity refers to.
 */
#include "ui/widgets/text_recipes.h"

#include <algorithm>
#include <cmath>

#include "ui/paint/appearance.h"
#include "ui/paint/appearance_hooks.h"
#include "ui/paint/chart_model.h"
#include "ui/paint/control_frame.h"
#include "ui/paint/control_primitives.h"
#include "ui/paint/control_queries.h"
#include "ui/paint/text_field_text.h"
#include "ui/paint/text_rects.h"
#include "ui/paint/text_support.h"
#include "ui/widgets/identity_seeds.h"
#include "ui/widgets/span_query_hook.h"

// Divisions: shared helpers; the selection highlight; styled text content; field text.

namespace ui::widgets {
namespace {

using paint::DisplayListBuffer;

// Rejects NaN, infinity, zero and negative values, so the scale can be used as a divisor.
bool scaleUsable(float s) noexcept { return std::isfinite(s) && s > 0; }
RenderColor toRender(PaintColor c) noexcept { return {c.r, c.g, c.b, c.a}; }

// The comparisons are strict, so rectangles that merely touch do not overlap, and a rectangle of
// zero width or height overlaps nothing.
bool overlaps(RenderRect a, RenderRect b) noexcept {
  return std::max(a.x, b.x) < std::min(a.x + a.width, b.x + b.width) &&
         std::max(a.y, b.y) < std::min(a.y + a.height, b.y + b.height);
}

// A run can be turned into a byte offset only if its text points into the node's label. Callers
// test this before they subtract n.label from the run's pointer.
bool inside(const WidgetNode& n, const char* text, std::uint64_t length) noexcept {
  return n.label != nullptr && text >= n.label && text + length <= n.label + n.labelLength;
}

// Chunks of the paragraph's rows: chunk k holds rows 128k to 128k + 127.
layout::ParagraphLayout chunkAt(const WidgetNode& n, const layout::TextLayoutParams& p, std::uint64_t firstRow,
                                layout::LineItem* items) noexcept {
  // Callers pass a multiple of the window as firstRow and treat the line numbers of the items as
  // rows of the whole paragraph, not of the chunk.
  return firstRow == 0 ? layout::measureParagraph(n.spans, n.spanCount, p, items)
                       : layout::shapeTextLines(n.spans, n.spanCount, p, firstRow, items);
}

}  // namespace

// With snapping on, the width grows by one device pixel: at scale 2, 100 becomes 100.5. An
// unusable scale leaves it as given, and controlMetric has the last word on the result.
float spanWrapWidth(const WidgetNode& node, const PaintContext& context, float width) noexcept {
  if ((context.snapGeometry & 1u) != 0 && scaleUsable(context.scale)) width += 1 / context.scale;
  return paint::controlMetric(paint::control_metric::kWrapWidth, node, context, width);
}

// Only bit 0 of noWrap and the low two bits of textAlignment count; higher bits are masked off.
layout::TextLayoutParams spanLayoutParams(const WidgetNode& node, const PaintContext& context, float fontSize,
                                          float wrapWidth) noexcept {
  layout::TextLayoutParams p;
  p.textFamily = context.textStyles[0];
  p.monoFamily = context.textStyles[1];
  p.measurer = context.textMeasurer;
  p.fontSize = fontSize;
  p.lineHeight = 0;
  p.maxWidth = wrapWidth;
  p.wrap = (node.noWrap & 1u) != 0 ? 0 : 1;
  p.align = static_cast<std::uint8_t>(node.textAlignment & 3u);
  return p;
}

// Starts at 1, so the result is never below 1 and an empty span list gives 1. Scales of 0.8 and
// 1.5 give 1.5, and non-finite scales are ignored.
float largestSpanScale(const TextRun* spans, std::uint64_t count) noexcept {
  float s = 1;
  for (std::uint64_t i = 0; i < count; ++i)
    if (std::isfinite(spans[i].scale) && spans[i].scale > s) s = spans[i].scale;
  return s;
}

// Clamps both ends to the label, orders them, and moves an end that falls inside a UTF-8 character
// back to its first byte. In the three bytes 61 C3 A9, a selection from 3 to 2 becomes 1 to 3. A
// null label gives an empty range at 0.
ByteRange selectedByteRange(const WidgetNode& n) noexcept {
  const std::uint64_t len = n.label != nullptr ? n.labelLength : 0;
  std::uint64_t a = std::min(n.selection.anchor, len), b = std::min(n.selection.focus, len);
  std::uint64_t lo = std::min(a, b), hi = std::max(a, b);
  auto back = [&](std::uint64_t i) {
    while (i > 0 && i < len && (static_cast<unsigned char>(n.label[i]) & 0xC0) == 0x80) --i;
    return i;
  };
  return {std::min(back(lo), len), std::min(back(hi), len)};
}

// ---- the selection highlight ----

namespace {

// A fixed-size collector that needs no allocation. Once it is full, further rectangles are merged
// into the last slot, so the highlight may grow too large there but loses no selected area.
struct SelectionRects {
  RenderRect rects[kMaxSelectionRects];
  std::uint64_t count = 0;
  void add(RenderRect r) noexcept {
    if (count < kMaxSelectionRects) {
      rects[count++] = r;
      return;
    }
    RenderRect& last = rects[kMaxSelectionRects - 1];
    if (last.width > 0 && last.height > 0) {
      // The bounding box of both: {0, 20, 50, 10} and {0, 30, 80, 10} become {0, 20, 80, 20}.
      const float x0 = std::min(last.x, r.x), y0 = std::min(last.y, r.y);
      const float x1 = std::max(last.x + last.width, r.x + r.width),
                  y1 = std::max(last.y + last.height, r.y + r.height);
      last = {x0, y0, x1 - x0, y1 - y0};
    } else {
      // An empty last rectangle is replaced, since a union would stretch the highlight to its
      // position.
      last = r;
    }
  }
};

// The largest end offset of the chunk's runs inside the node's text, or 0 with none.
std::uint64_t chunkReach(const WidgetNode& n, const layout::TextLayoutParams& p, std::uint64_t chunk,
                         bool& any) noexcept {
  // A buffer of its own, so probing a chunk does not overwrite the items of the caller.
  layout::LineItem items[layout::kParagraphItemCapacity];
  const layout::ParagraphLayout l = chunkAt(n, p, chunk * layout::kParagraphLineWindow, items);
  std::uint64_t reach = 0;
  any = false;
  for (std::uint64_t i = 0; i < l.itemCount; ++i) {
    const layout::LineItem& it = l.items[i];
    if (it.length == 0 || !inside(n, it.text, it.length)) continue;
    any = true;
    reach = std::max(reach, static_cast<std::uint64_t>(it.text - n.label) + it.length);
  }
  return reach;
}

// Finds the first chunk that reaches past the start of the range by binary search, then walks
// forward and joins the selected parts of a row into one rectangle. A row is added when the next
// one begins, and the last one after the loop. The rectangles are relative to the content origin.
void spanSelection(const WidgetNode& n, const layout::TextLayoutParams& p, ByteRange range,
                   SelectionRects& out) noexcept {
  layout::LineItem items[layout::kParagraphItemCapacity];
  const layout::ParagraphLayout whole = layout::measureParagraph(n.spans, n.spanCount, p, items);
  const std::uint64_t rows = whole.lineCount;
  const float rowHeight = whole.lineHeight;
  // Written as a negation so that a NaN height is rejected too. Zero rows must leave here, because
  // chunks - 1 below would wrap around.
  if (!(rowHeight > 0) || rows == 0) return;
  // Rounds up: with a window of 128, 300 rows make 3 chunks.
  const std::uint64_t chunks = (rows + layout::kParagraphLineWindow - 1) / layout::kParagraphLineWindow;
  // The first chunk whose runs reach past lo; chunks without runs of the text look at the chunks
  // before them inside the search interval.
  std::uint64_t left = 0, right = chunks;
  // The search needs reaches that do not decrease from chunk to chunk, that is, runs that follow
  // the order of the text.
  while (left < right) {
    const std::uint64_t mid = left + (right - left) / 2;
    bool any = false;
    std::uint64_t reach = 0;
    // Visits mid down to left, both included: for left 2 and mid 4 it tries 4, 3, 2. Comparing
    // before the decrement keeps the unsigned index from being used after it passes zero.
    for (std::uint64_t k = mid + 1; k-- > left;) {
      reach = chunkReach(n, p, k, any);
      if (any) break;
    }
    // If no chunk from left to mid has a run of the label, that whole stretch is skipped.
    // Otherwise mid stays inside the interval, as it may be the answer.
    if (any && reach > range.lo) right = mid;
    else left = mid + 1;
  }
  bool open = false;
  std::uint64_t openRow = 0;
  float l0 = 0, r0 = 0;
  // left equals chunks when no chunk reaches past the start of the range; the clamp keeps the
  // index on the last chunk.
  for (std::uint64_t chunk = std::min(left, chunks - 1); chunk < chunks; ++chunk) {
    const layout::ParagraphLayout l = chunkAt(n, p, chunk * layout::kParagraphLineWindow, items);
    std::uint64_t largestEnd = 0;
    for (std::uint64_t i = 0; i < l.itemCount; ++i) {
      const layout::LineItem& it = l.items[i];
      if (it.length == 0 || !inside(n, it.text, it.length)) continue;
      const std::uint64_t start = static_cast<std::uint64_t>(it.text - n.label), end = start + it.length;
      largestEnd = std::max(largestEnd, end);
      // Both ranges are half open, so a run that ends exactly at lo or starts exactly at hi is not
      // selected.
      if (end <= range.lo || start >= range.hi) continue;
      const TextRun& span = n.spans[it.run];
      // Offsets inside the run: for a run from 10 to 15 and a range from 12 to 20, a is 2 and b is
      // 5. The widths of those two prefixes give the left and right edges.
      const std::uint64_t a = std::max(range.lo, start) - start, b = std::min(range.hi, end) - start;
      const float x0 = it.x + layout::measureSpanWidth(span, it.text, a, p);
      const float x1 = it.x + layout::measureSpanWidth(span, it.text, b, p);
      // Several runs on one row widen the same rectangle, which also covers any gap between them.
      if (open && it.line == openRow) {
        l0 = std::min(l0, x0);
        r0 = std::max(r0, x1);
        continue;
      }
      // A new row has begun, so the previous one is finished. The minimum of 1 keeps a selection
      // without width, or a very low row, visible.
      if (open)
        out.add({l0, rowHeight * static_cast<float>(openRow), std::max(r0 - l0, 1.0f), std::max(rowHeight, 1.0f)});
      open = true;
      openRow = it.line;
      l0 = x0;
      r0 = x1;
    }
    // This chunk already reaches the end of the range, so later chunks hold nothing selected.
    if (largestEnd >= range.hi) break;
  }
  // The loop adds a row only when another follows, so the last open row is still pending here.
  if (open) out.add({l0, rowHeight * static_cast<float>(openRow), std::max(r0 - l0, 1.0f), std::max(rowHeight, 1.0f)});
}

}  // namespace

// Draws for kind 26 with a non-empty selection. Reaching limit is not an error: the rectangles
// that fit stay in the list and the result is Success.
PlatformError drawTextSelection(DisplayListBuffer& list, const paint::PaintItem& item, const PaintContext& context,
                                std::uint64_t limit) noexcept {
  if (item.widget == nullptr || list.count >= limit) return PlatformError::Success;
  const WidgetNode& n = *item.widget;
  const std::uint8_t kind = n.kind & 63u;
  if (kind != 26 || n.selection.present == 0) return PlatformError::Success;
  const ByteRange range = selectedByteRange(n);
  if (range.lo == range.hi || n.label == nullptr || n.labelLength == 0) return PlatformError::Success;
  SelectionRects rects;
  if (n.spanCount == 0) {
    // This command is never appended; it only carries the text source that the offset query needs.
    DrawTextCommand cmd{};
    paint::textFieldTextOrigin(cmd, n, context);
    const paint::ControlTextLayout layout{cmd.source, cmd.source.layout};
    paint::RangeRect found[kMaxSelectionRects];
    const std::uint64_t count = paint::queryTextOffsets(layout, range.lo, range.hi, found, kMaxSelectionRects);
    for (std::uint64_t i = 0; i < count; ++i) rects.add(found[i].rect);
  } else {
    const RenderRect content = paint::computeTextContentRect(item, context);
    const layout::TextLayoutParams params =
        spanLayoutParams(n, context, paint::textWidgetFontSize(n, context), content.width);
    // Either way the rectangles are relative to the content and are shifted below. The hook fills
    // the array directly, without the merging done by add, and is given the array's capacity as
    // its bound.
    if (context.spanQueryHook != nullptr)
      rects.count = selectSpanRangeThroughSpanQuery(context.spanQueryHook, n, params, range.lo, range.hi, rects.rects,
                                                    kMaxSelectionRects);
    else
      spanSelection(n, params, range, rects);
    for (std::uint64_t i = 0; i < rects.count; ++i) rects.rects[i].x += content.x, rects.rects[i].y += content.y;
  }
  // An override replaces red, green and blue only. The alpha comes from the selection opacity,
  // clamped to 0 to 1.
  const OptionalColor& own = item.overrides[kAccentOverride];
  const PaintColor& accent = context.primaryColor;
  RenderColor color{own.present != 0 ? own.r : accent.r, own.present != 0 ? own.g : accent.g,
                    own.present != 0 ? own.b : accent.b, std::clamp(context.selectionOpacity, 0.0f, 1.0f)};
  // The appearance owner answers the selection colour (query 17), the built-in one its default.
  if (item.appearanceHook != nullptr) color = paint::askAppearanceColor(item, context, 17, {}, color);
  const float r = context.selectionCornerRadius;
  for (std::uint64_t i = 0; i < rects.count; ++i) {
    if (list.count >= limit) return PlatformError::Success;
    if (PlatformError e = paint::appendFillRoundedRect(
            list, widgetCommandIdentity(IdentityFamily::TextSelection, {item.drawingId, i}),
            paint::snapRectToDevicePixels(rects.rects[i], context), {r, r, r, r}, color);
        e != PlatformError::Success)
      return e;
  }
  return PlatformError::Success;
}

// ---- styled text content ----

namespace {

// Run identities advance by 160 per chunk and a run has at most two bars, hence 320 bar slots per
// chunk: bar 5 of chunk 2 gets 645. On overflow the value is pinned to all ones instead of
// wrapping onto a low number.
std::uint64_t barIdentity(std::uint64_t id, std::uint64_t chunk, std::uint64_t bar) noexcept {
  std::uint64_t v = 0;
  if (__builtin_mul_overflow(chunk, std::uint64_t{320}, &v) || __builtin_add_overflow(v, bar, &v)) v = ~0ULL;
  return widgetCommandIdentity(IdentityFamily::StyledTextBar, {id, v});
}

}  // namespace

// Works in two passes over the rows near the clip: run backgrounds first, then the selection, then
// glyphs and decoration bars. Later commands paint over earlier ones, so a background cannot hide
// the highlight and the highlight cannot hide the text.
PlatformError drawTextContent(DisplayListBuffer& list, const paint::PaintItem& item, const PaintContext& context,
                              RenderRect clip) noexcept {
  if (item.widget == nullptr) return PlatformError::Success;
  const WidgetNode& n = *item.widget;
  const RenderRect content = paint::computeTextContentRect(item, context);
  const float size = paint::textWidgetFontSize(n, context);
  const layout::TextLayoutParams p = spanLayoutParams(n, context, size, spanWrapWidth(n, context, content.width));
  // The row height used to find rows in the clip: size 16 with a largest scale of 1.5 gives 30.
  // Zero, negative and non-finite heights stop here, before the divisions below.
  const float lh = size * largestSpanScale(n.spans, n.spanCount) * 1.25f;
  if (!(lh > 0) || !std::isfinite(lh)) return PlatformError::Success;
  std::uint64_t first = 0, last = 0;
  // Converting a non-finite float to an integer is undefined, hence the check. With rows of 20,
  // content at 100 and a clip starting at 2700, first is 130.
  if (clip.y > content.y && std::isfinite((clip.y - content.y) / lh))
    first = static_cast<std::uint64_t>(std::floor((clip.y - content.y) / lh));
  const float bottom = clip.y + clip.height;
  last = bottom > content.y && std::isfinite((bottom - content.y) / lh)
             ? static_cast<std::uint64_t>(std::floor((bottom - content.y) / lh))
             : first;
  // Rounds down to the start of a chunk: row 130 begins at 128 when the window is 128.
  const std::uint64_t start = first - first % layout::kParagraphLineWindow;
  layout::LineItem items[layout::kParagraphItemCapacity];
  for (int pass = 0; pass < 2; ++pass) {
    if (pass == 1)
      if (PlatformError e = drawTextSelection(list, item, context, list.capacity); e != PlatformError::Success)
        return e;
    // The buffer holds one chunk at a time, so both passes lay the rows out again.
    for (std::uint64_t row = start;; row += layout::kParagraphLineWindow) {
      const layout::ParagraphLayout l = chunkAt(n, p, row, items);
      const std::uint64_t chunk = row / layout::kParagraphLineWindow;
      std::uint64_t bar = 0;
      for (std::uint64_t i = 0; i < l.itemCount; ++i) {
        const layout::LineItem& it = l.items[i];
        // The run index comes from the layout, so it is checked before it is used to index the
        // spans.
        if (it.length == 0 || it.run >= n.spanCount) continue;
        const TextRun& span = n.spans[it.run];
        const RenderRect box{content.x + it.x, content.y + static_cast<float>(it.line) * l.lineHeight, it.width,
                             l.lineHeight};
        const bool visible = overlaps(box, clip);
        if (pass == 0) {
          if (span.style.hasBackground == 0 || !visible) continue;
          const PaintColor bg = paint::resolveThemeSlotColor(context.palette, span.style.backgroundSlot);
          if (PlatformError e = paint::appendFillRect(
                  list, widgetCommandIdentity(IdentityFamily::StyledTextBackground, {item.drawingId, chunk * 160 + i}),
                  paint::snapRectToDevicePixels(box, context), toRender(bg));
              e != PlatformError::Success)
            return e;
          continue;
        }
        const bool underline = (span.style.underline & 1u) != 0, strike = (span.style.strikethrough & 1u) != 0;
        // Bars are numbered before the visibility test, so a bar keeps its identity when runs
        // ahead of it scroll out of the clip. A run with both bars takes 0 and 1, and an underline
        // after it takes 2.
        const std::uint64_t underlineBar = bar, strikeBar = bar + (underline ? 1 : 0);
        bar += (underline ? 1 : 0) + (strike ? 1 : 0);
        if (!visible) continue;
        RenderColor color{};
        // A colour slot set on the span wins outright. Otherwise a link starts from the primary
        // colour and other text from the foreground, and the appearance query may change that.
        if (span.style.hasColor != 0) {
          color = toRender(paint::resolveThemeSlotColor(context.palette, span.style.colorSlot));
        } else {
          const PaintColor& base = span.link != 0 ? context.primaryColor : context.foregroundColor;
          color = paint::queryAppearanceColor(item, context, toRender(base));
        }
        // The bars below start from this unsnapped origin because their rectangles are snapped on
        // their own; using the snapped point would round twice.
        const RenderPoint origin{content.x + it.x, content.y + it.baseline};
        const RenderPoint snappedOrigin = paint::snapPointToDevicePixels(origin, context);
        RenderCommand cmd{};
        cmd.kind = static_cast<std::uint8_t>(RenderCommandKind::DrawText);
        TextSource& s = cmd.text.source;
        s.id = widgetCommandIdentity(IdentityFamily::StyledTextRun, {item.drawingId, chunk * 160 + i});
        s.face = it.family;
        s.text = it.text;
        s.textLength = it.length;
        s.layout.measurer = context.textMeasurer;
        s.layout.lineHeight = l.lineHeight;
        s.hasLayout = 1;
        s.size = it.fontSize;
        s.originX = snappedOrigin.x;
        s.originY = snappedOrigin.y;
        cmd.text.color = color;
        if (PlatformError e = paint::appendCommand(list, cmd); e != PlatformError::Success) return e;
        const float thickness = std::max(context.decorationThickness, 1.0f);
        // The underline sits a tenth of the font size below the baseline, at least 1: size 20 puts
        // it 2 below. The strikethrough sits 0.3 of the size above, here 6.
        if (underline)
          if (PlatformError e = paint::appendFillRect(
                  list, barIdentity(item.drawingId, chunk, underlineBar),
                  paint::snapRectToDevicePixels(
                      {origin.x, origin.y + std::max(0.1f * it.fontSize, 1.0f), it.width, thickness}, context),
                  color);
              e != PlatformError::Success)
            return e;
        if (strike)
          if (PlatformError e = paint::appendFillRect(
                  list, barIdentity(item.drawingId, chunk, strikeBar),
                  paint::snapRectToDevicePixels({origin.x, origin.y - 0.3f * it.fontSize, it.width, thickness},
                                                context),
                  color);
              e != PlatformError::Success)
            return e;
      }
      const std::uint64_t next = row + layout::kParagraphLineWindow;
      // Stops after the chunk that holds the last row in the clip, or at the end of the paragraph.
      // next is a row of the whole paragraph, so lineCount has to be the total.
      if (next > last || next >= l.lineCount) break;
    }
  }
  return PlatformError::Success;
}

// ---- field text ----

PlatformError drawTextFieldText(DisplayListBuffer& list, const paint::PaintItem& item,
                                const PaintContext& context) noexcept {
  if (item.widget == nullptr) return PlatformError::Success;
  const WidgetNode& n = *item.widget;
  const RenderRect frame{n.frame.x, n.frame.y, n.frame.width, n.frame.height};
  // drawTextContent draws the selection itself, so returning here keeps the highlight from being
  // drawn twice.
  if (n.spanCount != 0) return drawTextContent(list, item, context, frame);
  if (n.label == nullptr || n.labelLength == 0) return PlatformError::Success;
  const bool clip = n.clipsContent != 0;
  if (clip)
    if (PlatformError e = paint::appendPushClip(list, paint::commandIdentity(item.drawingId, 9), frame, {});
        e != PlatformError::Success)
      return e;
  if (PlatformError e = drawTextSelection(list, item, context, list.capacity); e != PlatformError::Success) return e;
  RenderCommand cmd{};
  cmd.kind = static_cast<std::uint8_t>(RenderCommandKind::DrawText);
  paint::textFieldTextOrigin(cmd.text, n, context);
  // The identity numbers 1 for the text and 9 for the clip keep the two commands of one drawing id
  // apart.
  cmd.text.source.id = paint::commandIdentity(item.drawingId, 1);
  cmd.text.source.layout.maxWidth = spanWrapWidth(n, context, frame.width);
  cmd.text.color = paint::queryAppearanceColor(item, context, toRender(context.foregroundColor));
  if (PlatformError e = paint::appendCommand(list, cmd); e != PlatformError::Success) return e;
  // Closes the clip pushed above, and only if one was pushed, so that push and pop stay paired.
  return clip ? paint::appendPopClip(list) : PlatformError::Success;
}

}  // namespace ui::widgets
