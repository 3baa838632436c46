/*
 * Draws a multi-line text area as a sequence of display list commands inside one clip on its
 * frame. drawTextArea prepares the text run, moves its origin by the scroll and builds one layout
 * from it, which the caret, selection and composition all measure against. Painting order decides
 * what covers what: caret line band, text, selection with its text redrawn, composition underline,
 * caret, and the gutter last. The first append that fails ends the drawing and its error is
 * returned. Sizes are worked out in floating point, so the helpers filter out empty rectangles and
 * values that are not finite before they are used.
 */
#include "ui/paint/text_area_recipes.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>

#include "ui/paint/appearance.h"
#include "ui/paint/appearance_hooks.h"
#include "ui/paint/chart_model.h"
#include "ui/paint/control_hooks.h"
#include "ui/paint/control_primitives.h"
#include "ui/paint/control_queries.h"
#include "ui/paint/text_input_recipes.h"
#include "ui/paint/text_rects.h"
#include "ui/paint/text_support.h"
#include "ui/paint/widget_recipes.h"

namespace ui::paint {

namespace {

// A hashed identity (drawing id, index) under a use's seed: through the control extension's
// primitive identity exchange when the view has one; 0 without a drawing id.
std::uint64_t areaIdentity(const PaintContext& context, std::uint64_t seed, std::uint64_t id,
                           std::uint64_t index) noexcept {
  // Identity 0 marks a command without an owner, so an anonymous widget must not get a hash here,
  // with or without the hook.
  if (id == 0) return 0;
  if (context.controlExtensionHook != nullptr)
    return hookedPrimitiveIdentity(paintHookFunction(context.controlExtensionHook), seed, id, index);
  return primitiveIdentity(seed, id, index);
}


// Rectangles that do not overlap give a negative size instead of an empty one: spans 0 to 10 and
// 20 to 30 give left 20 and width -10. Callers therefore test the result with positive() before
// they draw it.
RenderRect intersect(RenderRect a, RenderRect b) noexcept {
  const float left = std::max(a.x, b.x), top = std::max(a.y, b.y);
  const float right = std::min(a.x + a.width, b.x + b.width), bottom = std::min(a.y + a.height, b.y + b.height);
  return {left, top, right - left, bottom - top};
}

// A NaN width or height also fails these comparisons, so such a rectangle counts as empty.
bool positive(const RenderRect& r) noexcept { return r.width > 0 && r.height > 0; }

// Edge by edge to device pixels when geometry snapping is on with a usable scale.
RenderRect snapped(RenderRect r, const PaintContext& c) noexcept {
  // A scale of zero or one that is not finite would make the division below produce unusable
  // coordinates, so the rectangle is returned unchanged.
  if ((c.snapGeometry & 1u) == 0 || !std::isfinite(c.scale) || !(c.scale > 0)) return r;
  const auto s = [k = c.scale](float v) { return std::round(v * k) / k; };
  // Both edges are rounded, not the size, so that rectangles which touch still touch afterwards.
  // At scale 1, x 0.4 and width 1.2 give edges 0 and 2, and a neighbour starting at 1.6 also
  // begins at 2.
  const float x = s(r.x), y = s(r.y);
  return {x, y, std::max(s(r.x + r.width) - x, 0.0f), std::max(s(r.y + r.height) - y, 0.0f)};
}

// Text has its own snapping flag, separate from the one for geometry. Only the origin moves; the
// size and the layout width stay as they were.
RenderPoint textOrigin(RenderPoint p, const PaintContext& c) noexcept {
  if ((c.snapText & 1u) == 0 || !std::isfinite(c.scale) || !(c.scale > 0)) return p;
  return {std::round(p.x * c.scale) / c.scale, std::round(p.y * c.scale) / c.scale};
}

// The rich text block of the text widgets, through their installed recipe.
PlatformError drawTextBlock(DisplayListBuffer& list, const PaintItem& item, const PaintContext& context,
                            RenderRect clip, const TextDrawOverride& override) noexcept {
  return drawInstalledRichTextBlock(list, item, context, clip, override);
}

// How far the text is scrolled. A code-mode area (the monospace flag) scrolls by its text scroll
// offsets on both axes, as the editor lays out and hit-tests its caret; other areas only up by
// their value. An offset that is not finite counts as 0.
struct TextAreaScroll {
  float x, y;
};

TextAreaScroll textAreaScroll(const WidgetNode* w) noexcept {
  // The offsets feed the text origin and the gutter's line indices, which are converted from float
  // to integer. That conversion is undefined for NaN or infinity, so they are replaced here.
  const auto finite = [](float v) { return std::isfinite(v) ? v : 0.0f; };
  if (w == nullptr) return {0, 0};
  if ((w->monospace & 1u) != 0) return {finite(w->textScrollX), finite(w->textScrollY)};
  return {0, finite(w->value)};
}

float lineHeightOf(const WidgetNode* w, float fontSize) noexcept {
  float factor = 1;
  if (w != nullptr && w->spans != nullptr)
    for (std::uint64_t i = 0; i < w->spanCount; ++i) {
      const float f = w->spans[i].scale;
      if (std::isfinite(f) && f > 0) factor = std::max(factor, f);
    }
  return fontSize * factor * 1.25f;
}

bool maskBit(const std::uint64_t (&mask)[2], std::uint64_t line) noexcept {
  return line < 128 && ((mask[line / 64] >> (line % 64)) & 1u) != 0;
}

// Appends one gutter text of a single line. The source is filled with the caller's pointer, so the
// bytes have to outlive the call: the marker glyphs are literals and the numbers lie in the list's
// side table.
PlatformError appendLineText(DisplayListBuffer& list, std::uint64_t id, const char* text, std::uint64_t length,
                             float size, float lineHeight, RenderPoint origin, float maxWidth, std::uint8_t alignment,
                             RenderColor color, const PaintContext& context) noexcept {
  RenderCommand c{};
  c.kind = static_cast<std::uint8_t>(RenderCommandKind::DrawText);
  TextSource& s = c.text.source;
  s.id = id;
  s.face = context.textStyles[1];
  s.text = text;
  s.textLength = length;
  s.measurer = context.textMeasurer;
  TextBoxRecord box = textBoxMetrics({0, 0, maxWidth, lineHeight}, size, 0, alignment, 1, context);
  // The width and line height must be replaced before the layout options are derived from the box.
  // The lower limit of 1 keeps the layout width positive in a very narrow column.
  box.maxLineWidth = std::max(maxWidth, 1.0f);
  box.lineHeight = lineHeight;
  s.layout = textBoxLayoutOptions(box, context);
  s.hasLayout = 1;
  s.size = size;
  const RenderPoint o = textOrigin(origin, context);
  s.originX = o.x;
  s.originY = o.y;
  c.text.color = color;
  return appendCommand(list, c);
}

// The gutter's lines sit beside the text's, moved up by the text's vertical scroll.
PlatformError drawGutter(DisplayListBuffer& list, const PaintItem& item, const PaintContext& context,
                         const TextInputPreparation& p, RenderRect content, float scrollY, float lineHeight,
                         const RenderRect* band) noexcept {
  // The widget must not be null here; drawTextArea tests it before the call.
  const WidgetNode& w = *item.widget;
  const RenderRect frame = item.frame;
  // Left padding wider than the frame is cut to the frame's width, so the column starts at its
  // right edge at most.
  const float gutterLeft = frame.x + std::min(w.padding.left, frame.width);
  // The column ends 12 units before the text. With content.x at 40 and the gutter starting at 0 it
  // is 28 wide, and it never becomes negative.
  const float columnWidth = std::max(content.x - 12 - gutterLeft, 0.0f);
  // The line height divides the offsets below. Without a usable one no line can be placed, so
  // nothing is drawn and that is not an error.
  if (!std::isfinite(lineHeight) || !(lineHeight > 0)) return PlatformError::Success;
  const std::uint64_t id = item.drawingId;
  const auto hashed = [id, &context](std::uint64_t seed, std::uint64_t index) {
    return areaIdentity(context, seed, id, index);
  };
  const RenderRect background = intersect({frame.x, frame.y, content.x - frame.x, frame.height}, frame);
  if (positive(background)) {
    // The fill override query over surfaceColor (the appearance owner's answer when there is one).
    const RenderColor color = queryFillOverrideColor(item, toRenderColor(context.surfaceColor));
    if (PlatformError e = appendFillRect(list, hashed(kTextAreaGutterSeed, 0), snapped(background, context), color);
        e != PlatformError::Success)
      return e;
    // The gutter's background has just covered the left part of the caret line's band, so that
    // part is painted again on top. Index 1 under the same seed keeps it apart from the main
    // band's index 0.
    if (band != nullptr) {
      const RenderRect through = intersect(*band, background);
      if (positive(through))
        if (PlatformError e = appendFillRect(list, hashed(kTextAreaBandSeed, 1), snapped(through, context),
                                             toRenderColor(context.controlHoverColor));
            e != PlatformError::Success)
          return e;
    }
  }
  // Visible lines, from one before the first visible line.
  const float textTop = content.y - scrollY;
  const float frameTop = frame.y, frameBottom = frame.y + frame.height;
  const float firstVisible = frameTop > textTop ? std::floor((frameTop - textTop) / lineHeight) : 0;
  const float lastVisible = frameBottom > textTop ? std::floor((frameBottom - textTop) / lineHeight) : 0;
  // The lower limit of 0 has to come before the conversion, because a negative float has no
  // defined value as an unsigned integer.
  const std::uint64_t first = static_cast<std::uint64_t>(std::max(firstVisible - 1, 0.0f));
  const std::uint64_t last = static_cast<std::uint64_t>(std::max(lastVisible, 0.0f));
  const char* text = w.label;
  const std::uint64_t length = text != nullptr ? w.labelLength : 0;
  // Skips to the first wanted line by counting line feeds; at is the byte offset where the current
  // line starts.
  std::uint64_t at = 0, line = 0;
  while (line < first && at < length) {
    const void* lf = std::memchr(text + at, '\n', length - at);
    if (lf == nullptr) {
      at = length;
      break;
    }
    at = static_cast<std::uint64_t>(static_cast<const char*>(lf) - text) + 1;
    ++line;
  }
  if (line < first) return PlatformError::Success;  // the text ends above the frame
  // The top bit of the setting turns the markers on and the low seven bits the numbers: 0x83 shows
  // both, 0x80 markers alone.
  const bool markers = (w.numberColumn & 0x80u) != 0;
  const bool numbers = (w.numberColumn & 0x7Fu) != 0;
  const float luminance =
      0.2126f * context.surfaceColor.r + 0.7152f * context.surfaceColor.g + 0.0722f * context.surfaceColor.b;
  // The band colours depend on how bright the surface is, not on a theme flag. A grey of 0.1 in
  // each channel has luminance 0.1 and counts as dark.
  const bool dark = luminance < 0.5f;
  const auto rgb = [](int r, int g, int b) {
    return RenderColor{static_cast<float>(r) / 255.0f, static_cast<float>(g) / 255.0f, static_cast<float>(b) / 255.0f,
                       1};
  };
  const RenderColor addedBand = dark ? rgb(18, 54, 27) : rgb(218, 246, 218);
  const RenderColor removedBand = dark ? rgb(86, 26, 30) : rgb(255, 230, 230);
  const bool columnShows = columnWidth > 0 && gutterLeft < frame.x + frame.width && gutterLeft + columnWidth > frame.x;
  for (; line <= last; ++line) {
    // Calculated from the index instead of adding up heights, so rounding errors do not grow from
    // line to line.
    const float top = textTop + static_cast<float>(line) * lineHeight;
    const float visibleTop = std::max(top, frameTop), visibleBottom = std::min(top + lineHeight, frameBottom);
    // The extra line before the first visible one usually ends here, as no part of it lies inside
    // the frame.
    if (visibleBottom - visibleTop > 0 && columnShows) {
      const bool added = markers && maskBit(w.addedLines, line);
      // A line in both masks is shown as added.
      const bool removed = markers && !added && maskBit(w.removedLines, line);
      if (added || removed) {
        const RenderRect markerBand = intersect({gutterLeft, top, columnWidth, lineHeight}, background);
        if (positive(markerBand))
          if (PlatformError e = appendFillRect(list, hashed(kTextAreaMarkerBandSeed, line + 1),
                                               snapped(markerBand, context), added ? addedBand : removedBand);
              e != PlatformError::Success)
            return e;
        const PaintColor glyph = resolveThemeSlotColor(context.palette, added ? 9 : 11);
        if (PlatformError e = appendLineText(list, hashed(kTextAreaMarkerGlyphSeed, line + 1), added ? "+" : "-", 1,
                                             p.fontSize, lineHeight, {gutterLeft, top + p.fontSize}, columnWidth, 0,
                                             toRenderColor(glyph), context);
            e != PlatformError::Success)
          return e;
      }
      if (numbers) {
        // A 64-bit number has at most 20 digits, so the conversion always fits. It writes no
        // terminating zero; the length n goes with the text instead.
        char digits[24];
        const auto r = std::to_chars(digits, digits + sizeof digits, line + 1);
        const std::uint64_t n = static_cast<std::uint64_t>(r.ptr - digits);
        DisplayListSideData* side = list.side;
        // digits is gone after this iteration, while the command still points at its text, so the
        // bytes are copied into the list's side table. If there is no table or it is full, this
        // number is left out and drawing goes on.
        if (side != nullptr && side->textByteCount + n <= kMaxRenderTextBytes) {
          char* copy = side->textBytes + side->textByteCount;
          std::memcpy(copy, digits, n);
          side->textByteCount += n;
          if (PlatformError e = appendLineText(list, hashed(kTextAreaLineNumberSeed, line + 1), copy, n, p.fontSize,
                                               lineHeight, {gutterLeft, top + p.fontSize}, columnWidth, 2,
                                               toRenderColor(context.mutedForegroundColor), context);
              e != PlatformError::Success)
            return e;
        }
      }
    }
    // Checked after drawing, so an empty text still shows number 1, and a text ending in a line
    // feed shows a number for the empty line after it.
    if (at >= length) break;
    const void* lf = std::memchr(text + at, '\n', length - at);
    if (lf == nullptr) break;
    at = static_cast<std::uint64_t>(static_cast<const char*>(lf) - text) + 1;
  }
  return PlatformError::Success;
}

}  // namespace

// Everything between the first push and the last pop is clipped to the frame. The widget may be
// null: the scroll is then 0 and there is no gutter.
PlatformError drawTextArea(DisplayListBuffer& list, const PaintItem& item, const PaintContext& context) noexcept {
  TextInputPreparation p = prepareTextInput(list, item, context, context.textAreaFamily);
  // The text starts in the content rectangle, right of the gutter, where the rich text block
  // draws it: scrolled by the text scroll offsets on both axes in code mode, else up by the value.
  const RenderRect content = computeTextContentRect(item, context);
  const TextAreaScroll scroll = textAreaScroll(item.widget);
  // Code is drawn in the monospace face (the second text style), so the caret and selection
  // measure it there too, as the editor does.
  if (item.widget != nullptr && (item.widget->monospace & 1u) != 0) p.run.source.face = context.textStyles[1];
  p.run.source.originX = content.x - scroll.x;
  // The origin lies one font size below the top of the first line: with font size 14, content.y 0
  // and a scroll of 35 it is -21.
  p.run.source.originY = content.y - scroll.y + p.fontSize;
  p.run.source.layout.maxWidth = std::max(content.width, 1.0f);
  // Built only now that face, origin and width are final, since all the measuring below goes
  // through this layout.
  p.layout = {p.run.source, p.run.source.layout};
  const std::uint64_t id = item.drawingId;
  const auto hashed = [id, &context](std::uint64_t seed, std::uint64_t index) {
    return areaIdentity(context, seed, id, index);
  };
  const RenderRect frame = item.frame;
  const WidgetNode* w = item.widget;
  const float lineHeight = lineHeightOf(w, p.fontSize);

  const bool caret = p.selection.present && item.focused && p.selection.empty();
  RenderRect band{};
  bool hasBand = false;
  if (caret) {
    const CaretRect at = caretRectAtIndex(p.layout, p.selection.low, false);
    if (at.present) {
      // The band takes its height from the caret, cut to the frame: a caret 17.5 high at -5 in a
      // frame starting at 0 leaves 12.5. If the line is scrolled out of view, the height is not
      // positive and there is no band.
      const float top = std::max(at.rect.y, frame.y);
      const float bottom = std::min(at.rect.y + at.rect.height, frame.y + frame.height);
      band = {frame.x, top, frame.width, bottom - top};
      hasBand = positive(band);
    }
  }
  if (PlatformError e = appendPushClip(list, fieldClipIdentity(id), frame, {}); e != PlatformError::Success) return e;
  if (hasBand)
    if (PlatformError e = appendFillRect(list, hashed(kTextAreaBandSeed, 0), snapped(band, context),
                                         toRenderColor(context.controlHoverColor));
        e != PlatformError::Success)
      return e;
  if (PlatformError e = drawTextBlock(list, item, context, frame, {}); e != PlatformError::Success) return e;
  if (p.selection.present && !p.selection.empty()) {
    if (PlatformError e = drawSelectionBackground(list, item, p.layout, p.selection.low, p.selection.high, 3, 13, 4,
                                                  context);
        e != PlatformError::Success)
      return e;
    // The capacity passed to the query matches the array, so the loop below stays inside it.
    RangeRect rects[4];
    const std::uint64_t n = queryTextOffsets(p.layout, p.selection.low, p.selection.high, rects, 4);
    for (std::uint64_t k = 0; k < n; ++k) {
      const RenderRect r = intersect(rects[k].rect, frame);
      // Rectangles outside the frame are skipped, but k still counts them, so the identity of each
      // remaining clip follows its place in the selection.
      if (!positive(r)) continue;
      if (PlatformError e = appendPushClip(list, hashed(kTextAreaSelectionClipSeed, k), snapped(r, context), {});
          e != PlatformError::Success)
        return e;
      // The block again in the selected-text colour.
      const OptionalColor& own = item.overrides[kAccentContentOverride];
      TextDrawOverride selected;
      // The same block is drawn again, so each repeat needs its own sub-identity to differ from
      // the first drawing and from the other rectangles.
      selected.subIdentity = k;
      selected.identityOverride = 1;
      // With an appearance hook the colour is asked for there, with the theme's primary content
      // colour handed along, and the item's own override is not consulted. Without a hook the
      // override wins over the theme colour.
      selected.color = item.appearanceHook != nullptr
                           ? askAppearanceColor(item, context, kAppearanceSelectedText, p.family,
                                                toRenderColor(context.primaryContentColor))
                       : own.present != 0 ? RenderColor{own.r, own.g, own.b, own.a}
                                          : toRenderColor(context.primaryContentColor);
      selected.useColor = 1;
      if (PlatformError e = drawTextBlock(list, item, context, r, selected); e != PlatformError::Success) return e;
      if (PlatformError e = appendPopClip(list); e != PlatformError::Success) return e;
    }
  }
  if (p.composition.present && !p.composition.empty())
    if (PlatformError e = drawCompositionUnderline(list, item, p.layout, p.composition.low, p.composition.high, 5, 10,
                                                   4, context);
        e != PlatformError::Success)
      return e;
  if (caret)
    if (PlatformError e = drawTextCaret(list, item, p.layout, p.selection.low, 6, context); e != PlatformError::Success)
      return e;
  // The gutter comes last because the clip covers the whole frame. Text scrolled sideways in code
  // mode runs left of content.x, and the gutter's background covers it there.
  if (w != nullptr && (w->presentation & 1u) != 0 && w->numberColumn != 0)
    if (PlatformError e = drawGutter(list, item, context, p, content, scroll.y, lineHeight, hasBand ? &band : nullptr);
        e != PlatformError::Success)
      return e;
  return appendPopClip(list);
}

}  // namespace ui::paint
