/*
 * Boxes a render command by switching on its kind: shapes are normalised and grown by their
 * stroke, blur or spread, while paths are boxed point by point. Text goes to measureTextBounds,
 * which takes the first that applies of a hook, a layout, a glyph run and a plain string. Results
 * travel as TextBox values until the end, when a present flag is added, so a zero-size box stays
 * distinct from no box. Nothing here keeps state between calls.
 */
#include "ui/text/command_extent.h"

#include <algorithm>
#include <cmath>

#include "ui/text/text_hooks.h"
#include "ui/text/text_measure.h"
#include "ui/text/text_run_hooks.h"

namespace ui::frame {

namespace {

// Sizes the array on layoutBox's stack.
constexpr std::uint64_t kLocalLineCapacity = 64;
// The array also holds the terminator, hence sizeof - 1 where it is measured.
constexpr char kEllipsis[] = "\xE2\x80\xA6";

// The origin moves before the sign flips: {10, 10, -4, 6} becomes {6, 10, 4, 6}.
TextBox normalised(TextBox b) noexcept {
  if (b.width < 0) {
    b.x += b.width;
    b.width = -b.width;
  }
  if (b.height < 0) {
    b.y += b.height;
    b.height = -b.height;
  }
  return b;
}

TextBox boxOf(const RenderRect& r) noexcept { return normalised({r.x, r.y, r.width, r.height}); }

// The negated comparisons make a NaN width or height count as empty too.
bool isEmpty(const TextBox& b) noexcept { return !(b.width > 0) || !(b.height > 0); }

// The union of text boxes: an empty box does not count; two empty boxes give all zero.
TextBox unionBoxes(const TextBox& a, const TextBox& b) noexcept {
  if (isEmpty(a) && isEmpty(b)) return {0, 0, 0, 0};
  if (isEmpty(a)) return b;
  if (isEmpty(b)) return a;
  // fmin and fmax: a NaN edge yields the other rectangle's edge.
  const float x0 = std::fmin(a.x, b.x), y0 = std::fmin(a.y, b.y);
  const float x1 = std::fmax(a.x + a.width, b.x + b.width), y1 = std::fmax(a.y + a.height, b.y + b.height);
  return {x0, y0, x1 - x0, y1 - y0};
}

// The origin moves by left and top only, but the size gains both sides; otherwise the right and
// bottom edges would fall short.
TextBox grown(const TextBox& b, float left, float top, float right, float bottom) noexcept {
  return {b.x - left, b.y - top, b.width + left + right, b.height + top + bottom};
}

CommandExtent present(const TextBox& b) noexcept { return {b.x, b.y, b.width, b.height, 1}; }

// A negative or NaN width gives 0, so a stroke never shrinks a box.
float halfStroke(float width) noexcept { return width > 0 ? width / 2 : 0; }

// The ink box of a run placed at (x, baseline); false when the measurer has no ink entry or its
// answer is refused (false, not finite, or a minimum above its maximum).
bool inkBox(const TextMeasurer* m, std::uint64_t face, const char* text, std::uint64_t length, float size, float x,
            float baseline, TextBox& out) noexcept {
  if (m == nullptr || m->measureInk == nullptr) return false;
  float ink[4] = {0, 0, 0, 0};
  if (!m->measureInk(m->context, face, text, length, ink, size)) return false;
  // This test must come before the order test below, because comparisons with NaN are false and
  // would let it through.
  for (float v : ink)
    if (!std::isfinite(v)) return false;
  if (ink[0] > ink[1] || ink[2] > ink[3]) return false;
  // Ink heights count upward from the baseline while y grows downward, so the top comes from the
  // maximum. Baseline 20 with ink from -4 to 12 gives y 8 and height 16.
  out = {x + ink[0], baseline - ink[3], ink[1] - ink[0], ink[3] - ink[2]};
  return true;
}

// The layout's own measurer wins, but is looked at only when the source says it has a layout.
const TextMeasurer* layoutMeasurer(const TextSource& s) noexcept {
  if (s.hasLayout != 0 && s.layout.measurer != nullptr) return s.layout.measurer;
  return s.measurer;
}

CommandExtent pathExtent(const RenderPath& path, float grow) noexcept {
  bool any = false;
  float x0 = 0, y0 = 0, x1 = 0, y1 = 0;
  for (std::uint64_t i = 0; i < path.count; ++i) {
    const PathElement& e = path.elements[i];
    const unsigned verb = e.verb & 7u;
    // Verbs 0 and 1 use one point, 2 uses two, 3 uses three, and higher ones none. Control points
    // are boxed as well, so the box holds the whole curve but can be larger than it.
    const unsigned points = verb <= 1 ? 1 : verb == 2 ? 2 : verb == 3 ? 3 : 0;
    for (unsigned p = 0; p < points; ++p) {
      const RenderPoint& pt = e.points[p];
      // The first point seeds the box; starting from the zeros above would stretch each path to
      // the origin.
      if (!any) {
        x0 = x1 = pt.x;
        y0 = y1 = pt.y;
        any = true;
      } else {
        x0 = std::min(x0, pt.x), x1 = std::max(x1, pt.x);
        y0 = std::min(y0, pt.y), y1 = std::max(y1, pt.y);
      }
    }
  }
  if (!any) return {0, 0, 0, 0, 0};
  return present(grown({x0, y0, x1 - x0, y1 - y0}, grow, grow, grow, grow));
}

// The box of all lines of a laid-out text, line by line through the iterator when the text has
// more lines than local storage holds.
bool layoutBox(const TextSource& source, TextBox& box) noexcept {
  // The copy names no hook in either place, so the layout and measuring calls below see none.
  TextSource plain = source;
  plain.hook = nullptr;
  plain.layout.hook = nullptr;
  TextLine lines[kLocalLineCapacity];
  const TextLayoutSummary s = layoutTextLines(plain, plain.layout, lines, kLocalLineCapacity);
  // Any status but Success drops the local lines and starts again from the first line with the
  // iterator.
  if (s.status == PlatformError::Success) {
    if (s.lineCount == 0) return false;
    box = measureTextLineBounds(plain, lines[0]);
    for (std::uint64_t i = 1; i < s.lineCount; ++i) box = unionBoxes(box, measureTextLineBounds(plain, lines[i]));
    return true;
  }
  TextLineIterator it = startTextLines(plain, plain.layout);
  bool first = true;
  for (TextLineResult r = computeTextMetrics(it); r.valid; r = computeTextMetrics(it)) {
    const TextBox b = measureTextLineBounds(plain, r.line);
    // The first box is taken as it is. A union with the caller's zero box would turn an empty line
    // into all zeros and lose its position and height.
    box = first ? b : unionBoxes(box, b);
    first = false;
  }
  return !first;
}

}  // namespace

CommandExtent unionOptionalRects(const CommandExtent& a, const CommandExtent& b) noexcept {
  const TextBox na = normalised({a.x, a.y, a.width, a.height});
  const TextBox nb = normalised({b.x, b.y, b.width, b.height});
  if (a.present != 0 && b.present != 0) return present(unionBoxes(na, nb));
  if (a.present != 0) return present(na);
  if (b.present != 0) return present(nb);
  return {0, 0, 0, 0, 0};
}

TextBox measureTextLineBounds(const TextSource& source, const TextLine& line) noexcept {
  TextBox box{line.x, line.top, line.width, line.height};
  const TextMeasurer* m = layoutMeasurer(source);
  if (source.glyphCount != 0 || m == nullptr) return box;
  const std::uint64_t end = source.textLength;
  // A start past the text is clamped to its end, which leaves no visible bytes to measure.
  const std::uint64_t start = std::min(line.byteStart, end);
  const std::uint64_t visible = line.bytesTruncated != 0 ? line.visibleBytes : line.byteLength;
  // Comparing with the remaining length avoids a sum that could wrap. With 10 bytes, start 4 and
  // 20 visible, stop is 10.
  const std::uint64_t stop = visible > end - start ? end : start + visible;
  TextBox ink{};
  if (stop > start && inkBox(m, source.face, source.text + start, stop - start, source.size, line.x, line.baseline, ink))
    box = unionBoxes(box, ink);
  // The ellipsis sits at the right end of the line's width: a line from 0 to 30 with an ellipsis
  // of 8 has it start at 22.
  if ((line.bytesTruncated != 0 || line.glyphsTruncated != 0) && line.ellipsisWidth > 0 &&
      inkBox(m, source.face, kEllipsis, sizeof kEllipsis - 1, source.size, line.x + line.width - line.ellipsisWidth,
             line.baseline, ink))
    box = unionBoxes(box, ink);
  return box;
}

CommandExtent measureTextBounds(const TextSource& source) noexcept {
  // A text hook (the layout's when it names one, else the source's) answers through a bounds query.
  const TextHook hook = source.hasLayout != 0 && source.layout.hook != nullptr ? source.layout.hook : source.hook;
  if (hook != nullptr) {
    TextQuery query;
    query.kind = 1;
    const TextQueryAnswer a =
        runTextQuery(textHookFunction(hook), source, effectiveTextOptions(source, TextLayoutOptions{}), query);
    // The hook's box and flag pass through as they are, with no growth or ink added.
    return {a.bounds.x, a.bounds.y, a.bounds.width, a.bounds.height, a.boundsPresent};
  }
  // The growth uses the clamped size, so a negative size does not shrink the box.
  const float s = std::max(source.size, 0.0f);
  const float m = 0.25f * source.size;
  if (source.hasLayout != 0) {
    TextBox b{};
    if (!layoutBox(source, b)) return {0, 0, 0, 0, 0};
    return present(grown(b, 0.1f * s, 0.35f * s, 0.35f * s, 0.1f * s));
  }
  // This comes after the layout branch, since a layout of empty text can still hold a line.
  if (source.textLength == 0 && source.glyphCount == 0) return {0, 0, 0, 0, 0};
  float left, right, top, bottom;
  if (source.glyphCount != 0) {
    const PositionedGlyph& g0 = source.glyphs[0];
    left = source.originX + g0.offsetX;
    // A glyph counts as at least a quarter of the size wide, so one with little or no advance
    // still takes room.
    right = left + std::max(m, g0.advance);
    top = source.originY + g0.offsetY - source.size;
    bottom = source.originY + g0.offsetY + m;
    for (std::uint64_t i = 1; i < source.glyphCount; ++i) {
      const PositionedGlyph& g = source.glyphs[i];
      const float gx = source.originX + g.offsetX, gy = source.originY + g.offsetY;
      left = std::min(left, gx);
      right = std::max(right, gx + std::max(m, g.advance));
      top = std::min(top, gy - source.size);
      bottom = std::max(bottom, gy + m);
    }
  } else {
    left = source.originX;
    right = source.originX + hostMeasureTextWidth(source.measurer, source.face, source.text, source.textLength, source.size);
    top = source.originY - source.size;
    bottom = source.originY + m;
  }
  // At size 10, with 50 units of text at y 20, raw is {0, 10, 50, 12.5} and the grown box {-1,
  // 6.5, 54.5, 17}.
  const TextBox raw{left, top, std::max(m, right - left), std::max(1.25f * source.size, bottom - top)};
  TextBox box = grown(raw, 0.1f * s, 0.35f * s, 0.35f * s, 0.1f * s);
  TextBox ink{};
  // Here ink joins after the growth and is not grown itself; in the layout branch it is already in
  // the line boxes and grows with them.
  if (source.glyphCount == 0 && source.textLength != 0 &&
      inkBox(source.measurer, source.face, source.text, source.textLength, source.size, source.originX,
             source.originY, ink))
    box = unionBoxes(box, ink);
  return present(box);
}

CommandExtent renderCommandExtent(const RenderCommand& c) noexcept {
  // Only the low four bits choose the kind.
  switch (c.kind & 15) {
    case 1:
    case 2:
    case 3:
    case 4: return {0, 0, 0, 0, 0};
    case 5: return present(boxOf(c.fillRect.rect));
    case 6: {
      const float h = halfStroke(c.strokeRect.strokeWidth);
      return present(grown(boxOf(c.strokeRect.rect), h, h, h, h));
    }
    // The radii are left out: rounding only cuts corners inside the rectangle.
    case 7: return present(boxOf(c.fillRoundedRect.rect));
    case 8: {
      const float h = halfStroke(c.line.strokeWidth);
      const float x0 = std::min(c.line.start.x, c.line.end.x), y0 = std::min(c.line.start.y, c.line.end.y);
      const float x1 = std::max(c.line.start.x, c.line.end.x), y1 = std::max(c.line.start.y, c.line.end.y);
      // A level line has no height of its own; the growth gives it one. From (0, 0) to (10, 0)
      // with stroke 2 the box is {-1, -1, 12, 2}.
      return present(grown({x0, y0, x1 - x0, y1 - y0}, h, h, h, h));
    }
    case 9: return pathExtent(c.fillPath.path, 0);
    case 10: return pathExtent(c.strokePath.path, halfStroke(c.strokePath.strokeWidth));
    case 11: return present(boxOf(c.image.destination));
    case 12: return measureTextBounds(c.text.source);
    case 13: {
      TextBox b = boxOf(c.shadow.rect);
      b.x += c.shadow.dx;
      b.y += c.shadow.dy;
      // A negative spread widens the box as a positive one does: blur 4 and spread -1 grow each
      // side by 5.
      const float g = std::max(c.shadow.blur, 0.0f) + std::max(std::fabs(c.shadow.spread), 0.0f);
      return present(grown(b, g, g, g, g));
    }
    case 14: {
      const float g = std::max(c.blur.radius, 0.0f);
      return present(grown(boxOf(c.blur.rect), g, g, g, g));
    }
    default: return present(boxOf(c.clip.rect));  // 0 push_clip, and 15 answers like it
  }
}

}  // namespace ui::frame
