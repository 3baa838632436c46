/*
 * Paints text in software by turning a text command into lines and each line into drawGlyph calls.
 * drawTextCommand takes the lines from the layout, or builds a single line over the whole text,
 * and passes them to drawTextLine. That walks the positioned glyphs if the source has them;
 * otherwise it decodes UTF-8 and moves a pen by measured advances. Lines live on the stack and
 * nothing is kept between calls. The rectangle conversion is separate, and the text path here does
 * not use it.
 */
#include "ui/frame/text_draw.h"

#include <algorithm>
#include <cmath>

#include "ui/text/text_measure.h"

namespace ui::frame {

namespace {

constexpr std::uint64_t kDrawLineCapacity = 64;

// Clamps before converting, because casting a negative or too large float to an unsigned integer
// is undefined. With limit 10, -5 gives 0 and 15 gives 10; NaN and infinity give 0.
std::uint64_t edgeOf(float v, std::uint64_t limit) noexcept {
  if (!std::isfinite(v)) return 0;
  return static_cast<std::uint64_t>(std::clamp(static_cast<double>(v), 0.0, static_cast<double>(limit)));
}

const TextMeasurer* lineMeasurer(const TextSource& s) noexcept {
  return s.hasLayout != 0 && s.layout.measurer != nullptr ? s.layout.measurer : s.measurer;
}

}  // namespace

PixelRect pixelBoundsOfRect(float x, float y, float w, float h, std::uint64_t sw, std::uint64_t sh) noexcept {
  // Written as !(... > 0) so that a NaN width or height is refused along with zero.
  if (!(std::fabs(w) > 0) || !(std::fabs(h) > 0) || sw == 0 || sh == 0) return {0, 0, 0, 0, 0};
  if (w < 0) x += w, w = -w;
  if (h < 0) y += h, h = -h;
  const std::uint64_t x0 = edgeOf(std::floor(x), sw), x1 = edgeOf(std::ceil(x + w), sw);
  const std::uint64_t y0 = edgeOf(std::floor(y), sh), y1 = edgeOf(std::ceil(y + h), sh);
  // A rectangle off the surface has both edges clamped to the same value, as -5 to -2 gives 0 and
  // 0. Returning here also keeps the unsigned subtractions from wrapping.
  if (x0 >= x1 || y0 >= y1) return {0, 0, 0, 0, 0};
  return {x0, y0, x1 - x0, y1 - y0, 1};
}

// Folds six bits from each continuation byte into the lead byte's bits: E2 80 A6 goes 0x2, 0x80,
// 0x2026. A malformed sequence reports length 1, so a caller can resume at the next byte.
DecodedCharacter decodeUtf8Character(const char* text, std::uint64_t length) noexcept {
  if (length == 0) return {0, 0, false};
  const auto b0 = static_cast<unsigned char>(text[0]);
  if (b0 < 0x80) return {b0, 1, true};
  std::uint32_t need, cp, min;
  if (b0 >= 0xC2 && b0 <= 0xDF) need = 1, cp = b0 & 0x1Fu, min = 0x80;
  else if (b0 >= 0xE0 && b0 <= 0xEF) need = 2, cp = b0 & 0x0Fu, min = 0x800;
  else if (b0 >= 0xF0 && b0 <= 0xF4) need = 3, cp = b0 & 0x07u, min = 0x10000;
  else return {0, 1, false};
  if (length <= need) return {0, 1, false};
  for (std::uint32_t i = 1; i <= need; ++i) {
    const auto b = static_cast<unsigned char>(text[i]);
    if ((b & 0xC0) != 0x80) return {0, 1, false};
    cp = (cp << 6) | (b & 0x3Fu);
  }
  // Refuses what the lead byte alone cannot rule out: overlong forms such as E0 80 80, surrogates,
  // and values past 0x10FFFF such as F4 90 80 80.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return {0, 1, false};
  return {cp, need + 1, true};
}

void drawTextLine(const RenderPlanEntry& e, const ReferenceRenderContext& c, const TextSource& s,
                  const RenderColor& colour, const RenderRect& clip, const TextLine& line) noexcept {
  const TextMeasurer* measurer = lineMeasurer(s);
  const std::uint64_t end = s.textLength;
  // Bytes are walked only when the whole source has no glyphs. A line without glyphs in a source
  // that has some draws at most its ellipsis.
  if (line.glyphCount > 0 && line.glyphStart < s.glyphCount) {
    const std::uint64_t n = line.glyphsTruncated != 0 ? line.visibleGlyphs : line.glyphCount;
    if (n != 0) {
      const std::uint64_t visible = line.bytesTruncated != 0 ? line.visibleBytes : line.byteLength;
      const TextBox range = measureTextRange(s, line.byteStart, visible, line.glyphStart, n, line.baseline, line.height);
      // Keeps the walk inside the glyph array: with 10 glyphs, start 8 and n 5, it draws glyphs 8
      // and 9.
      const std::uint64_t stop = std::max(line.glyphStart + 1, std::min(s.glyphCount, line.glyphStart + n));
      const float firstOffset = s.glyphs[line.glyphStart].offsetX;
      for (std::uint64_t i = line.glyphStart; i < stop; ++i) {
        const PositionedGlyph& g = s.glyphs[i];
        const GlyphBox box{line.x + (s.originX + g.offsetX - firstOffset) - (range.x - s.originX),
                           line.baseline + g.offsetY - s.size, std::max(0.25f * s.size, g.advance), s.size};
        // Only the first character of a glyph's bytes is decoded. A glyph without bytes, or
        // starting past the text, is passed on as invalid.
        DecodedCharacter ch{0, 0, false};
        if (g.byteLength > 0 && g.byteStart < end) ch = decodeUtf8Character(s.text + g.byteStart, end - g.byteStart);
        drawGlyph(c, e, s, colour, clip, ch.codePoint, ch.valid, box, box.x, line.baseline + g.offsetY);
      }
    }
  } else if (s.glyphCount == 0) {
    const std::uint64_t start = std::min(line.byteStart, end);
    const std::uint64_t visible = line.bytesTruncated != 0 ? line.visibleBytes : line.byteLength;
    // Compares with the remaining length rather than adding first, so a huge visible count cannot
    // wrap.
    const std::uint64_t stop = visible > end - start ? end : start + visible;
    float pen = line.x;
    for (std::uint64_t p = start; p < stop;) {
      // Decoding stops at the visible end, so a sequence cut there counts as malformed.
      const DecodedCharacter ch = decodeUtf8Character(s.text + p, stop - p);
      const std::uint64_t next = p + std::max<std::uint32_t>(ch.length, 1);
      const float advance = measureTextSlice(measurer, s.face, s.text, line.byteStart, p, next, s.size);
      const char first = s.text[p];
      if (first != ' ' && first != '\t' && first != '\n' && first != '\r')
        drawGlyph(c, e, s, colour, clip, ch.codePoint, ch.valid, {pen, line.baseline - s.size, advance, s.size}, pen,
                  line.baseline);
      pen += advance;
      p = next;
    }
  }
  if ((line.bytesTruncated != 0 || line.glyphsTruncated != 0) && line.ellipsisWidth > 0) {
    // The ellipsis sits at the line's right end, inside its width: x 10, width 100 and ellipsis 12
    // put it at 98.
    const float x = line.x + line.width - line.ellipsisWidth;
    drawGlyph(c, e, s, colour, clip, 0x2026, true, {x, line.baseline - s.size, line.ellipsisWidth, s.size}, x,
              line.baseline);
  }
}

PlatformError drawTextCommand(const ReferenceRenderContext& c, const RenderPlanEntry& e, const RenderRect& clip) noexcept {
  const DrawTextCommand& cmd = e.command.text;
  const TextSource& s = cmd.source;
  // Zero, negative and NaN sizes draw nothing and still succeed.
  if (!(s.size > 0)) return PlatformError::Success;
  if (s.hasLayout != 0) {
    TextLine lines[kDrawLineCapacity];
    const TextLayoutSummary summary = layoutTextLines(s, s.layout, lines, kDrawLineCapacity);
    if (summary.status == PlatformError::Success) {
      for (std::uint64_t i = 0; i < summary.lineCount; ++i) drawTextLine(e, c, s, cmd.color, clip, lines[i]);
      return PlatformError::Success;
    }
    // Only a full line list falls through to the single line below. No line has been drawn by
    // then, so nothing is painted twice.
    if (summary.status != PlatformError::TextLayoutLineListFull) return summary.status;
  }
  const float height = 1.25f * s.size;
  const TextBox box = measureTextRange(s, 0, s.textLength, 0, s.glyphCount, s.originY, height);
  // Zeroed fields start the line at byte and glyph 0 with no truncation, so no ellipsis is drawn.
  TextLine line{};
  line.byteLength = s.textLength;
  line.glyphCount = s.glyphCount;
  line.x = box.x, line.top = box.y, line.width = box.width, line.height = height, line.baseline = s.originY;
  drawTextLine(e, c, s, cmd.color, clip, line);
  return PlatformError::Success;
}

}  // namespace ui::frame
