/*
 * Turns byte positions in a laid-out text into places on screen and draws a field's caret,
 * selection, selected text and composition underline from them. The range and caret queries walk
 * the lines of a layout in order and both get their x from runX, so highlight and caret agree on
 * where a character starts. The drawing functions snap those rectangles to device pixels, pick a
 * colour and append commands, stopping at the first error. Owner hooks can replace colours,
 * origins and some rectangles. Text with line breaks may be copied to a per-thread buffer, so a
 * run pointing there holds until the thread's next copy.
 */
#include "ui/paint/text_support.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <new>

#include "ui/text/text_measure.h"
#include "ui/layout/text_field.h"
#include "ui/paint/appearance_hooks.h"
#include "ui/paint/control_frame.h"
#include "ui/paint/control_hooks.h"
#include "ui/paint/control_primitives.h"
#include "ui/runtime/panic.h"

namespace ui::paint {

namespace {

// A text longer than this is not copied and is laid out from the widget's own bytes, line breaks
// included.
constexpr std::uint64_t kTextScratchBytes = 524288;
// This is the size of the arrays on the stack below, so a caller's limit is cut down to it before
// the query. A range over more lines still gets covered, because the query merges the rest into
// the last rectangle.
constexpr std::uint64_t kMaxDecorationRects = 4;
// Two separate spaces, so the clip and the text of the same rectangle do not end up with one
// identity.
constexpr std::uint64_t kSelectionClipNamespace = 0x5eed59a200000005u;
constexpr std::uint64_t kSelectionTextNamespace = 0x5eed59a200000006u;

// index limited to the text and moved back over UTF-8 continuation bytes.
std::uint64_t characterStart(const char* text, std::uint64_t length, std::uint64_t index,
                             std::uint64_t floor = 0) noexcept {
  // An index at the text's end stays there, so the byte past the end is not read. Inside a
  // two-byte character at 0 with more text after it, index 1 moves back to 0. The floor stops the
  // search at a line's start.
  index = std::min(index, length);
  while (index > floor && index < length && (static_cast<unsigned char>(text[index]) & 0xC0u) == 0x80u) --index;
  return index;
}

std::uint64_t lineEnd(const frame::TextLine& l) noexcept { return l.byteStart + l.byteLength; }

// The x where the character holding index starts in the line, line.x included. An index outside
// the line is first moved to its nearer end, so callers may pass a range end that lies beyond it.
float runX(const TextSource& s, const TextMeasurer* measurer, const frame::TextLine& line,
           std::uint64_t index) noexcept {
  const std::uint64_t start = line.byteStart, end = std::min(lineEnd(line), s.textLength);
  index = characterStart(s.text, s.textLength, std::clamp(index, start, end), start);
  float x;
  // Without glyphs the x comes from measuring the line's bytes before the index.
  if (s.glyphCount == 0 || line.glyphCount == 0 || s.glyphs == nullptr) {
    x = line.x + frame::hostMeasureTextWidth(measurer, s.face, s.text + start, index - start, s.size);
  } else {
    // Shaped: the x where the glyph holding the index starts; a cluster of several characters
    // shares its advance among them.
    const std::uint64_t first = line.glyphStart, last = std::min(first + line.glyphCount, s.glyphCount);
    // The end of the line is the answer when no glyph holds the index, as for an index right after
    // the last character.
    x = line.x + line.width;
    // Glyph offsets are taken relative to the line's first glyph, because line.x already places
    // the line.
    const float base = s.glyphs[first].offsetX;
    for (std::uint64_t g = first; g < last; ++g) {
      const PositionedGlyph& glyph = s.glyphs[g];
      // A glyph with no bytes counts as one byte long, so it can still match the index it stands
      // at.
      if (index < glyph.byteStart || index >= glyph.byteStart + std::max<std::uint64_t>(glyph.byteLength, 1)) continue;
      // Characters are counted, not bytes, by skipping continuation bytes: total is those in the
      // cluster, before is those ahead of the index.
      std::uint64_t before = 0, total = 0;
      for (std::uint64_t b = glyph.byteStart; b < glyph.byteStart + glyph.byteLength && b < s.textLength; ++b) {
        if ((static_cast<unsigned char>(s.text[b]) & 0xC0u) == 0x80u) continue;
        ++total;
        if (b < index) ++before;
      }
      // The lower bound keeps positions inside a cluster apart even when its advance is 0.
      const float advance = std::max({glyph.advance, s.size / 4, 1.0f});
      // A cluster of three characters with advance 18 puts its third character at 18 * 2 / 3 = 12
      // from the glyph's start. A single character gets no share.
      const float share = total > 1 ? advance * static_cast<float>(before) / static_cast<float>(total) : 0.0f;
      x = line.x + (glyph.offsetX - base) + share;
      break;
    }
  }
  // On a cut-off line the text before the index can be wider than what the line holds, so the x
  // stops at the line's right edge.
  if (line.bytesTruncated != 0 || line.glyphsTruncated != 0) x = std::min(x, line.x + line.width);
  return x;
}

RenderRect unionRect(const RenderRect& a, const RenderRect& b) noexcept {
  const float x0 = std::min(a.x, b.x), y0 = std::min(a.y, b.y);
  const float x1 = std::max(a.x + a.width, b.x + b.width), y1 = std::max(a.y + a.height, b.y + b.height);
  return {x0, y0, x1 - x0, y1 - y0};
}

// The part number of a decoration's i-th rectangle, and its identity: the control extension's op 47
// answer for that part when the paint settings carry one, else drawing id x 16 + part.
std::uint64_t decorationPart(std::uint64_t i, std::uint64_t first, std::uint64_t further) noexcept {
  // The first rectangle has its own part number and the others run on from further: first 2 and
  // further 7 give 2, 7, 8. With further 0 they simply follow the first: 2, 3, 4.
  if (i == 0) return first;
  return further == 0 ? first + i : further + i - 1;
}

std::uint64_t decorationIdentity(const PaintContext& context, std::uint64_t drawingId, std::uint64_t part) noexcept {
  if (context.controlExtensionHook != nullptr) return controlPartIdentity(context, drawingId, part);
  return commandIdentity(drawingId, part);
}

// The low three bits pick the size: 1 is a step smaller, not below 0, 2 a step larger, and other
// values leave v unchanged.
float sizedStep(float v, float step, std::uint8_t sizeClass) noexcept {
  if ((sizeClass & 7) == 1) return std::max(v - step, 0.0f);
  if ((sizeClass & 7) == 2) return v + step;
  return v;
}

bool hasLineBreak(const WidgetNode* w) noexcept {
  if (w == nullptr || w->label == nullptr) return false;
  for (std::uint64_t i = 0; i < w->labelLength; ++i)
    if (w->label[i] == '\n' || w->label[i] == '\r') return true;
  return false;
}

// Kind 39 is left out, so its line breaks are kept.
bool singleLineInput(std::uint8_t kind) noexcept { return kind >= 35 && kind <= 38; }

RenderColor fromOptional(const OptionalColor& c) noexcept { return {c.r, c.g, c.b, c.a}; }

// The selection's fill (op 15) or its text (op 16): the accent override, else the primary colour
// (or their content forms), unless the item's appearance owner answers.
RenderColor selectionDecorationColor(const PaintItem& item, const PaintContext& context, std::uint8_t op) noexcept {
  // The op picks the override slot as well as the theme colour, so fill and text stay a matching
  // pair.
  const bool text = op == kAppearanceSelectedText;
  const OptionalColor& o = item.overrides[text ? kAccentContentOverride : kAccentOverride];
  const RenderColor fallback =
      o.present != 0 ? fromOptional(o) : toRenderColor(text ? context.primaryContentColor : context.primaryColor);
  // The fallback also goes along with the question to the owner below.
  if (item.appearanceHook == nullptr) return fallback;
  return askAppearanceColor(item, context, op, resolveAppearance(item, context, appearance_wire::kSelectorTextInput),
                            fallback);
}

// The per-thread copy single-line inputs draw their text from.
char* textScratch() noexcept {
  // Allocated on first use and kept for the thread's life. A failed allocation panics, so callers
  // need no null check.
  thread_local std::unique_ptr<char[]> scratch;
  if (!scratch) {
    scratch.reset(new (std::nothrow) char[kTextScratchBytes]);
    if (!scratch) frameworkPanic("out of memory allocating per-thread canvas scratch");
  }
  return scratch.get();
}

}  // namespace

// Gives one rectangle for each line the range touches, in line order, and returns how many were
// stored, which is at most capacity and not the number of lines. An empty range gives 0 and leaves
// out untouched.
std::uint64_t queryTextOffsets(const ControlTextLayout& layout, std::uint64_t start, std::uint64_t end, RangeRect* out,
                               std::uint64_t capacity) noexcept {
  const TextSource& s = layout.source;
  // The ends may come in either order, as when a selection was made backwards.
  if (end < start) std::swap(start, end);
  start = characterStart(s.text, s.textLength, start);
  end = characterStart(s.text, s.textLength, end);
  if (start == end) return 0;
  frame::TextLineIterator it = frame::startTextLines(s, layout.options);
  std::uint64_t count = 0;
  for (frame::TextLineResult r = frame::computeTextMetrics(it); r.valid; r = frame::computeTextMetrics(it)) {
    const frame::TextLine& line = r.line;
    const std::uint64_t ls = line.byteStart, le = lineEnd(line);
    // Lines come in rising byte order, so none after this one can touch the range.
    if (ls >= end) break;
    // An empty line at start itself ends where the range begins and would fail the first test; the
    // second one keeps it, so a selected blank line shows.
    const bool overlaps = (ls < end && le > start) || (line.byteLength == 0 && ls >= start);
    if (!overlaps) continue;
    const std::uint64_t a0 = std::max(ls, start), b0 = std::min(le, end);
    const float a = runX(s, it.measurer, line, a0), b = runX(s, it.measurer, line, b0);
    // The width is at least 1, which is what makes an empty line visible.
    const RangeRect rect{a0, b0, {std::min(a, b), line.top, std::max(std::fabs(b - a), 1.0f), std::max(line.height, 1.0f)}};
    if (count < capacity) {
      out[count++] = rect;
    } else if (capacity > 0) {
      // With no room left the line joins the last rectangle: six lines with a capacity of 4 give
      // four rectangles, the fourth spanning lines four to six.
      RangeRect& last = out[capacity - 1];
      last.end = rect.end;
      last.rect = last.rect.width > 0 && last.rect.height > 0 ? unionRect(last.rect, rect.rect) : rect.rect;
    }
  }
  return count;
}

// An index where one line ends may also be where the next one starts, so the decision waits for
// one more line. Absent comes back only when the layout has no lines.
CaretRect caretRectAtIndex(const ControlTextLayout& layout, std::uint64_t index, bool lineEndAffinity) noexcept {
  const TextSource& s = layout.source;
  index = characterStart(s.text, s.textLength, index);
  frame::TextLineIterator it = frame::startTextLines(s, layout.options);
  const auto caretIn = [&](const frame::TextLine& line) {
    return CaretRect{{runX(s, it.measurer, line, index), line.top, 1, std::max(line.height, 1.0f)}, true};
  };
  frame::TextLine pending{};
  bool havePending = false, any = false;
  frame::TextLine last{};
  for (frame::TextLineResult r = frame::computeTextMetrics(it); r.valid; r = frame::computeTextMetrics(it)) {
    const frame::TextLine& line = r.line;
    if (havePending) {
      // Take lines over bytes 0 to 5 and 5 to 9 and index 5: with lineEndAffinity set the caret
      // goes to the start of the second line, otherwise to the end of the first. After a line
      // break the next line starts later than the index, so the caret stays on the first in both
      // cases.
      if (lineEndAffinity && line.byteStart == index) return caretIn(line);
      return caretIn(pending);
    }
    any = true;
    last = line;
    if (index >= line.byteStart && index < lineEnd(line)) return caretIn(line);
    // This test also catches an empty line, whose start and end are the same.
    if (index == lineEnd(line)) {
      pending = line;
      havePending = true;
    }
  }
  if (havePending) return caretIn(pending);
  if (!any) return {};
  // No line holds the index, so the caret goes to the last line, where runX limits it to that
  // line's ends.
  return caretIn(last);
}

// The result is an x that includes line.x; subtract line.x for a width alone. It measures with the
// source's own measurer, not one from a line iterator.
float measureTextRunWidth(const TextSource& source, const frame::TextLine& line, std::uint64_t index) noexcept {
  return runX(source, source.measurer, line, index);
}

DrawTextCommand layoutTextFieldText(const PaintItem& item, const PaintContext& context, RenderPoint origin,
                                    RenderColor color, const TextBoxRecord& box, float fontSize) noexcept {
  const WidgetNode* w = item.widget;
  const bool second = w != nullptr && (w->secondStyle & 1) != 0;
  // Snapped before it is stored, so whatever is later worked out from this run starts from the
  // same pixel position.
  origin = snapPointToDevicePixels(origin, context);
  const char* text = w != nullptr ? w->label : nullptr;
  // The length is 0 whenever the text is null, so later loops over the bytes do not touch it.
  const std::uint64_t length = w != nullptr && text != nullptr ? w->labelLength : 0;
  if (singleLineInput(item.kind) && hasLineBreak(w) && length <= kTextScratchBytes) {
    char* copy = textScratch();
    // Each break byte becomes one space, so byte offsets for caret and selection stay valid:
    // "a\r\nb" keeps its four bytes with two spaces in the middle. The run then points into the
    // thread's buffer and must be used or copied before the next such call.
    for (std::uint64_t i = 0; i < length; ++i) copy[i] = text[i] == '\n' || text[i] == '\r' ? ' ' : text[i];
    text = copy;
  }
  DrawTextCommand run{};
  run.source.face = context.textStyles[second ? 1 : 0];
  run.source.text = text;
  run.source.textLength = length;
  run.source.measurer = context.textMeasurer;
  run.source.layout = textBoxLayoutOptions(box, context);
  run.source.hasLayout = 1;
  run.source.size = fontSize;
  run.source.originX = origin.x;
  run.source.originY = origin.y;
  run.color = color;
  return run;
}

// Returns where the text starts after scrolling. The widget's value is the horizontal offset for
// the first style in layout mode 0 and the vertical one otherwise, while the second style takes
// its horizontal offset from scrollX.
RenderPoint scrolledTextOrigin(const PaintItem& item, const PaintContext& context, const LayoutContext& layoutContext,
                               std::uint8_t textLayoutMode, float fontSize, float horizontalInset) noexcept {
  const RenderRect& f = item.frame;
  const float lh = 1.25f * fontSize;
  // Stands in for a missing widget, so the layout calls below have a node to read.
  static const WidgetNode kEmpty{};
  const WidgetNode& w = item.widget != nullptr ? *item.widget : kEmpty;
  const float leading = layout::textFieldLeadingInset(w, layoutContext);
  const layout::TextFieldLayout tl = layout::textFieldLayout(w, layoutContext, fontSize, leading);
  // Kept as functions so that the text is measured just on the paths that need it.
  const auto overflow = [&] { return layout::measureTextOverflow(w, layoutContext, tl, fontSize, leading); };
  const auto verticalScroll = [&]() -> float {
    if (item.kind != 39) return 0;
    const auto lines = static_cast<float>(layout::wrapWidgetText(w, layout::textFieldFamily(w, layoutContext), tl, fontSize));
    const float contentHeight = layout::computeWidgetContentSize(w, layoutContext, tl, fontSize, leading).height;
    // The offset stops where the last line meets the content's bottom. At font size 16 a line is
    // 20 high, so ten lines in a content height of 120 can scroll by 80 at most.
    return std::clamp(w.value, 0.0f, std::max(lh * lines - contentHeight, 0.0f));
  };
  if (hasControlQueryOwner(context)) {
    namespace cw = control_content_wire;
    ControlContentQuestion q{};
    q.subKind = cw::kScrolledOrigin;
    // The second style travels as a flag and the layout mode in the bits from 8 up.
    q.flags = ((w.secondStyle & 1) != 0 ? cw::kFlagTwoAxis : 0u) | (std::uint32_t{textLayoutMode} << 8);
    q.rects[0] = f;
    const float range = item.kind == 39 ? std::max(lh * static_cast<float>(layout::wrapWidgetText(
                                                             w, layout::textFieldFamily(w, layoutContext), tl, fontSize)) -
                                                         layout::computeWidgetContentSize(w, layoutContext, tl, fontSize,
                                                                                          leading).height,
                                                     0.0f)
                                        : 0.0f;
    // The owner reads these by position, so their order matters. The scroll values go in
    // unclamped, next to the overflow and the vertical range that limit them.
    const float in[8] = {fontSize, horizontalInset, w.value, w.scrollX, overflow(), range,
                         sizedStep(context.labelGap, context.spacingSizeStep, item.sizeClass) *
                             densityFactor(context.density),
                         0};
    std::memcpy(q.inputs, in, sizeof in);
    q.sizeClass = item.sizeClass;
    q.kind = item.kind;
    const ControlContentResult a = queryControlContent(q, context);
    return {a.pair[0], a.pair[1]};
  }
  if ((w.secondStyle & 1) != 0) {
    // Sideways scrolling needs layout mode 0; in other modes scrollX is ignored.
    const float sx = textLayoutMode == 0 ? std::clamp(w.scrollX, 0.0f, overflow()) : 0.0f;
    return {f.x + horizontalInset - sx, f.y + fontSize - verticalScroll()};
  }
  // The line is centred: with font size 16 and a frame 40 high the y is 16 + (40 - 20) / 2 = 26
  // below the top. A frame lower than a line keeps the offset of 16, so the text does not move up
  // out of it.
  if (textLayoutMode == 0)
    return {f.x + horizontalInset - std::clamp(w.value, 0.0f, overflow()),
            f.y + std::max(fontSize, fontSize + (f.height - lh) / 2)};
  // In other layout modes the text starts at the top, below a gap that follows size class and
  // density, and scrolls from there.
  const float m = sizedStep(context.labelGap, context.spacingSizeStep, item.sizeClass) * densityFactor(context.density);
  return {f.x + horizontalInset, f.y + fontSize + m - verticalScroll()};
}

// Tells whether the text may reach outside the content width. An exact fit does not count as
// overflow.
bool textFieldOverflows(const PaintItem& item, const PaintContext& context, const LayoutContext&,
                        std::uint8_t textLayoutMode, float fontSize, float contentWidth) noexcept {
  const WidgetNode* w = item.widget;
  // Decided without measuring for this kind.
  if (item.kind == 39) return true;
  if (singleLineInput(item.kind) && hasLineBreak(w)) return true;
  // Only layout mode 0 puts the text on a single line that can run too wide.
  if (textLayoutMode != 0) return false;
  const std::uint64_t face = context.textStyles[w != nullptr && (w->secondStyle & 1) != 0 ? 1 : 0];
  const auto width = [&](const char* t, std::uint64_t n) {
    return frame::measureTextWidth(context.textMeasurer, nullptr, face, t, n, fontSize);
  };
  // While there is text the placeholder is not looked at, as it does not show.
  if (w != nullptr && w->labelLength > 0 && w->label != nullptr) return width(w->label, w->labelLength) > contentWidth;
  if (w == nullptr) return false;
  const char* p = w->placeholder;
  std::uint64_t n = p != nullptr ? w->placeholderLength : 0;
  // These kinds fall back to the hint when there is no placeholder, so the hint has to be measured
  // in its place.
  if (n == 0 && (item.kind == 34 || item.kind == 37 || item.kind == 38)) {
    p = w->hint;
    n = p != nullptr ? w->hintLength : 0;
  }
  return n > 0 && width(p, n) > contentWidth;
}

// The rectangle exists only for an enabled kind 37 that has text, so hit testing and drawing can
// both take absence to mean there is no icon.
std::optional<RenderRect> trailingIconRect(const PaintItem& item, const PaintContext& context) noexcept {
  if (item.kind != 37 || item.disabled || item.widget == nullptr || item.widget->labelLength == 0) return std::nullopt;
  // With a control query owner the font size is the owner's body-font metric.
  const float fs = controlMetric(control_metric::kBodyFont, item, context,
                                 sizedFontSize(context.baseFontSize, item.sizeClass));
  const float s = std::max(fs - 4, 8.0f);
  const float i = sizedStep(context.iconTextGap, context.spacingSizeStep, item.sizeClass) * densityFactor(context.density);
  const RenderRect& f = item.frame;
  if (hasControlQueryOwner(context)) {
    ControlContentQuestion q{};
    q.subKind = control_content_wire::kTrailingIcon;
    q.rects[0] = f;
    q.inputs[0] = fs;
    q.inputs[1] = i;
    q.sizeClass = item.sizeClass;
    q.kind = item.kind;
    return queryControlContent(q, context).rects[0];
  }
  // In a frame of 200 by 30 with font size 14 and an inset of 6, the icon is 10 wide and starts
  // 184 from the left and 10 from the top. In a frame lower than the icon it starts at the top
  // edge.
  return RenderRect{f.x + f.width - i - s, f.y + std::max((f.height - s) / 2, 0.0f), s, s};
}

// The colour is the family's content colour, or the foreground when that is absent, and then goes
// to the appearance query as its fallback. The composition underline uses it too, so both match.
RenderColor queryCaretColor(const PaintItem& item, const PaintContext& context) noexcept {
  const bool owned = item.appearanceHook != nullptr;
  const AppearanceFamily f = owned ? resolveAppearance(item, context, appearance_wire::kSelectorTextInput)
                                   : textInputKindFamily(item, context);
  const RenderColor fallback =
      f.colors[kContent].present != 0 ? fromOptional(f.colors[kContent]) : toRenderColor(context.foregroundColor);
  if (owned) return askAppearanceColor(item, context, kAppearanceCaret, f, fallback);
  return queryAppearanceColor(item, context, fallback);
}

// The first present colour wins, in this order: the family's disabled fill, the override, the
// hovered fill, the rest fill and the control colour. An appearance owner answers before all of
// these, with a fully transparent fallback.
RenderColor queryTextInputFillColor(const PaintItem& item, const AppearanceFamily& f,
                                    const PaintContext& context) noexcept {
  if (item.appearanceHook != nullptr)
    return askAppearanceColor(item, context, kAppearanceTextInputFill, f, RenderColor{0, 0, 0, 0});
  // This colour is made for the disabled state, so it beats the override and is returned without
  // fading.
  if (item.disabled && f.colors[kDisabledFill].present != 0) return fromOptional(f.colors[kDisabledFill]);
  const OptionalColor& o = item.overrides[kFillOverride];
  RenderColor c;
  if (o.present != 0) c = fromOptional(o);
  else if (!item.disabled && item.hovered && !item.hoverIgnored && f.colors[kHoveredFill].present != 0)
    c = fromOptional(f.colors[kHoveredFill]);
  else if (f.colors[kRestFill].present != 0) c = fromOptional(f.colors[kRestFill]);
  else c = toRenderColor(context.controlColor);
  // The other colours fade when disabled: alpha 0.8 at opacity 0.5 becomes 0.4.
  if (item.disabled) c.a = std::clamp(c.a * context.disabledOpacity, 0.0f, 1.0f);
  return c;
}

PlatformError drawTextCaret(DisplayListBuffer& list, const PaintItem& item, const ControlTextLayout& layout,
                            std::uint64_t index, std::uint64_t part, const PaintContext& context) noexcept {
  // Passing false keeps a caret at a wrap point on the end of the upper line.
  const CaretRect caret = caretRectAtIndex(layout, index, false);
  // No caret is not an error, so the caller's drawing goes on.
  if (!caret.present) return PlatformError::Success;
  const RenderRect r = snapRectToDevicePixels(caret.rect, context);
  return appendFillRect(list, decorationIdentity(context, item.drawingId, part), r, queryCaretColor(item, context));
}

// Draws a strip along the bottom of each rectangle of the range. An empty range draws nothing and
// succeeds.
PlatformError drawCompositionUnderline(DisplayListBuffer& list, const PaintItem& item, const ControlTextLayout& layout,
                                       std::uint64_t start, std::uint64_t end, std::uint64_t firstPart,
                                       std::uint64_t furtherPart, std::uint64_t limit,
                                       const PaintContext& context) noexcept {
  RangeRect rects[kMaxDecorationRects];
  const std::uint64_t n = queryTextOffsets(layout, start, end, rects, std::min(limit, kMaxDecorationRects));
  const RenderColor color = queryCaretColor(item, context);
  for (std::uint64_t i = 0; i < n; ++i) {
    const RenderRect r = snapRectToDevicePixels(rects[i].rect, context);
    const float h = context.defaultBorderWidth;
    RenderRect strip;
    if (hasControlQueryOwner(context)) {
      ControlContentQuestion q{};
      q.subKind = control_content_wire::kUnderlineStrip;
      q.rects[0] = r;
      q.inputs[0] = h;
      q.sizeClass = item.sizeClass;
      q.kind = item.kind;
      strip = queryControlContent(q, context).rects[0];
    } else {
      // The strip sits inside the bottom edge: a rectangle at y 10 with height 20 and a border
      // width of 1 gives a strip at y 29.
      strip = snapRectToDevicePixels({r.x, r.y + r.height - h, r.width, h}, context);
    }
    const std::uint64_t id = decorationIdentity(context, item.drawingId, decorationPart(i, firstPart, furtherPart));
    // Strips already appended stay in the list when a later one fails.
    if (const PlatformError e = appendFillRect(list, id, strip, color); e != PlatformError::Success)
      return e;
  }
  return PlatformError::Success;
}

// Works like the underline but fills the whole rectangles, with the same part numbering, so the
// two need different part numbers to keep their identities apart.
PlatformError drawSelectionBackground(DisplayListBuffer& list, const PaintItem& item, const ControlTextLayout& layout,
                                      std::uint64_t start, std::uint64_t end, std::uint64_t firstPart,
                                      std::uint64_t furtherPart, std::uint64_t limit,
                                      const PaintContext& context) noexcept {
  RangeRect rects[kMaxDecorationRects];
  const std::uint64_t n = queryTextOffsets(layout, start, end, rects, std::min(limit, kMaxDecorationRects));
  const RenderColor color = selectionDecorationColor(item, context, kAppearanceSelection);
  for (std::uint64_t i = 0; i < n; ++i) {
    const std::uint64_t id = decorationIdentity(context, item.drawingId, decorationPart(i, firstPart, furtherPart));
    if (const PlatformError e = appendFillRect(list, id, snapRectToDevicePixels(rects[i].rect, context), color);
        e != PlatformError::Success)
      return e;
  }
  return PlatformError::Success;
}

// Draws the whole run again in the selected colour for each rectangle, clipped to it. Drawing just
// the selected bytes would mean laying them out afresh, and their glyphs could then shift against
// the plain text below.
PlatformError drawSelectedText(DisplayListBuffer& list, const PaintItem& item, const DrawTextCommand& run,
                               const ControlTextLayout& layout, std::uint64_t start, std::uint64_t end,
                               std::uint64_t limit, const PaintContext& context) noexcept {
  RangeRect rects[kMaxDecorationRects];
  const std::uint64_t n = queryTextOffsets(layout, start, end, rects, std::min(limit, kMaxDecorationRects));
  const RenderColor color = selectionDecorationColor(item, context, kAppearanceSelectedText);
  // Anonymous widgets give no identities: two of them would collide.
  const auto identity = [&](std::uint64_t space, std::uint64_t i) {
    return item.drawingId == 0 ? 0 : primitiveIdentity(space, item.drawingId, i);
  };
  for (std::uint64_t i = 0; i < n; ++i) {
    if (const PlatformError e = appendPushClip(list, identity(kSelectionClipNamespace, i),
                                               snapRectToDevicePixels(rects[i].rect, context), {});
        e != PlatformError::Success)
      return e;
    RenderCommand c{};
    c.kind = static_cast<std::uint8_t>(RenderCommandKind::DrawText);
    c.text = run;
    c.text.color = color;
    // A run without a face takes the one the layout was measured with, so the glyphs match the
    // rectangles.
    if (c.text.source.face == 0) c.text.source.face = layout.source.face;
    // The copy gets its own identity, as the run's would be shared with the plain text.
    c.text.source.id = identity(kSelectionTextNamespace, i);
    if (const PlatformError e = appendCommand(list, c); e != PlatformError::Success) return e;
    // The clip ends before the next rectangle begins; nested clips would cut the next line down to
    // its overlap with this one.
    if (const PlatformError e = appendPopClip(list); e != PlatformError::Success) return e;
  }
  return PlatformError::Success;
}

}  // namespace ui::paint
