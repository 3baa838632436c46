/*
 * Splits a text source into positioned lines and sums them up as a line array, a bounding box and
 * a layout key. layoutTextLines resolves the options, starts an iterator and calls
 * computeTextMetrics until no valid line comes back. Each call follows the plain-text or the glyph
 * path: find the line's end, plan an ellipsis where one applies, let buildTextLine place the
 * result. The iterator carries position and line count from call to call, and the count sets the
 * baseline, so lines must be taken in order. With a text hook in the effective options, the hook
 * breaks the lines instead.
 */
#include "ui/text/text_lines.h"

#include <bit>
#include <cmath>
#include <limits>

#include "ui/text/text_hooks.h"
#include "ui/text/text_measure.h"
#include "ui/text/text_run_hooks.h"

namespace ui::frame {
namespace {

constexpr char kEllipsis[] = "\xE2\x80\xA6";
// The bytes of the one UTF-8 character above, without the terminating zero.
constexpr std::uint64_t kEllipsisLength = 3;
// Slack for the question whether a line fits at all: with a limit of 100, a width of 100.1 stays
// whole and 100.2 is cut. The search for the kept prefix does not use it.
constexpr float kFitTolerance = 0.125f;

bool isBlank(char c) noexcept { return c == ' ' || c == '\t'; }
bool isContinuation(char c) noexcept { return (static_cast<unsigned char>(c) & 0xC0u) == 0x80u; }

// The end of the character that starts at `at`, capped at the text's end, at least one byte on.
std::uint64_t charEnd(const char* text, std::uint64_t n, std::uint64_t at) noexcept {
  // Only the lead byte decides the length; the bytes after it are not checked. A stray
  // continuation byte matches none of the patterns and counts as a character of one byte. `at`
  // must be below n.
  const auto lead = static_cast<unsigned char>(text[at]);
  std::uint64_t len = 1;
  if ((lead & 0xE0u) == 0xC0u) len = 2;
  else if ((lead & 0xF0u) == 0xE0u) len = 3;
  else if ((lead & 0xF8u) == 0xF0u) len = 4;
  return at + len < n ? at + len : n;
}

// Steps to the next character start (continuation bytes are not starts).
std::uint64_t nextCharStart(const char* text, std::uint64_t n, std::uint64_t at) noexcept {
  // Goes further than charEnd: surplus continuation bytes are skipped too, so they are not counted
  // as characters of their own.
  std::uint64_t p = charEnd(text, n, at);
  while (p < n && isContinuation(text[p])) ++p;
  return p;
}

// Rounds an offset down to the start of its character. In a text that begins with the bytes C3 A9,
// offset 1 becomes 0.
std::uint64_t snapToCharStart(const char* text, std::uint64_t n, std::uint64_t at) noexcept {
  if (at >= n) return n;
  while (at > 0 && isContinuation(text[at])) --at;
  return at;
}

// NaN fails the first comparison, so it is rejected along with zero, negative and infinite values;
// callers treat all of these as "no limit".
bool positiveFinite(float v) noexcept { return v > 0.0f && std::isfinite(v); }
float clampAtZero(float v) noexcept { return v > 0.0f ? v : 0.0f; }

float ellipsisWidth(const TextMeasurer* m, std::uint64_t face, float size) noexcept {
  return hostMeasureTextWidth(m, face, kEllipsis, kEllipsisLength, size);
}

// A glyph counts for at least a quarter of the font size, so one with advance 0 takes 4 units at
// size 16. Line breaking, the ellipsis plan and the range box must all use this width, or they
// would disagree about what fits.
float glyphWidth(const PositionedGlyph& g, float size) noexcept {
  const float least = 0.25f * size;
  return g.advance > least ? g.advance : least;
}

// planned = 1 hands the width just measured to buildTextLine, which then need not measure again.
// The zero visibleBytes means nothing here because bytesTruncated is 0.
EllipsisPlan fittingPlan(float width) noexcept { return EllipsisPlan{0, 0, 0, 0, 0.0f, width, 1}; }
// For a box too narrow even for the ellipsis: the line is cut to nothing, and no ellipsis width is
// reported.
EllipsisPlan emptyVisiblePlan() noexcept { return EllipsisPlan{0, 1, 0, 0, 0.0f, 0.0f, 1}; }

// A plain-text line [start, end) that may be cut, measured per character by `advance`.
template <typename Advance>
EllipsisPlan planByAdvances(const char* text, std::uint64_t start, std::uint64_t end, float limit, float e,
                            Advance advance) noexcept {
  float width = 0.0f;
  // The first pass measures the whole line, since the ellipsis takes room only when the line does
  // not fit.
  for (std::uint64_t p = start; p < end; p = charEnd(text, end, p)) width += advance(p, charEnd(text, end, p));
  if (width <= limit + kFitTolerance) return fittingPlan(width);
  if (e > limit) return emptyVisiblePlan();
  float kept = 0.0f;
  std::uint64_t visibleEnd = start;
  for (std::uint64_t p = start; p < end;) {
    const std::uint64_t q = charEnd(text, end, p);
    const float a = advance(p, q);
    // The kept text must leave room for the ellipsis. With limit 50, ellipsis 10 and ten
    // characters of 8 each, the sum 80 does not fit; five characters reach 40 and stay, the sixth
    // would make 48 and stops the loop.
    if (kept + a > limit - e) break;
    kept += a;
    visibleEnd = q;
    p = q;
  }
  // Trailing blanks go; each is one byte.
  while (visibleEnd > start && isBlank(text[visibleEnd - 1])) {
    // Taking an advance off again can leave a tiny negative remainder, which is why the result is
    // clamped at zero below.
    kept -= advance(visibleEnd - 1, visibleEnd);
    --visibleEnd;
  }
  return EllipsisPlan{visibleEnd - start, 1, 0, 0, e, clampAtZero(kept), 1};
}

EllipsisPlan planPlainLine(const TextLineIterator& it, std::uint64_t start, std::uint64_t end) noexcept {
  const TextSource& s = it.source;
  const float limit = it.maxWidth;
  const TextMeasurer* m = it.measurer;
  // A measurer without a width function is treated as none, which selects the built-in estimate.
  if (m != nullptr && m->measureWidth == nullptr) m = nullptr;
  if (m == nullptr) {
    const float e = ellipsisWidth(nullptr, s.face, s.size);
    return planByAdvances(s.text, start, end, limit, e, [&](std::uint64_t p, std::uint64_t q) {
      return estimateTextAdvance(s.face, s.text + p, q - p, s.size);
    });
  }
  const float e = ellipsisWidth(m, s.face, s.size);
  // The advances cover the whole text, not just this line, so they are indexed by absolute byte
  // offset. The lookup below reads the entry at a character's first byte.
  const GlyphAdvances advances = measureGlyphAdvancesCached(m, s.face, s.text, s.textLength, s.size);
  if (advances.advances != nullptr) {
    return planByAdvances(s.text, start, end, limit, e,
                          [&](std::uint64_t p, std::uint64_t) { return advances.advances[p]; });
  }
  // Widths only: every candidate prefix is measured anew.
  const float width = hostMeasureTextWidth(m, s.face, s.text + start, end - start, s.size);
  if (width <= limit + kFitTolerance) return fittingPlan(width);
  if (e > limit) return emptyVisiblePlan();
  std::uint64_t visibleEnd = start;
  float kept = 0.0f;
  for (std::uint64_t p = start; p < end;) {
    const std::uint64_t q = charEnd(s.text, end, p);
    // Measured from the line's start each time and assigned, not added, because a measurer that
    // gives only widths offers no advance for a single character.
    const float w = hostMeasureTextWidth(m, s.face, s.text + start, q - start, s.size);
    if (w > limit - e) break;
    kept = w;
    visibleEnd = q;
    p = q;
  }
  bool trimmed = false;
  while (visibleEnd > start && isBlank(s.text[visibleEnd - 1])) {
    --visibleEnd;
    trimmed = true;
  }
  // The width of the dropped blanks is not known on its own, so the shortened prefix is measured
  // again.
  if (trimmed) kept = hostMeasureTextWidth(m, s.face, s.text + start, visibleEnd - start, s.size);
  return EllipsisPlan{visibleEnd - start, 1, 0, 0, e, clampAtZero(kept), 1};
}

// Leaves planned at 0 in each outcome, so buildTextLine measures the glyphs that remain through
// measureTextRange. That is also why `kept` is not corrected when trailing blanks are dropped and
// why visibleWidth is 0.
EllipsisPlan planGlyphLine(const TextLineIterator& it, std::uint64_t first, std::uint64_t end,
                           std::uint64_t byteStart) noexcept {
  const TextSource& s = it.source;
  const float limit = it.maxWidth;
  float width = 0.0f;
  for (std::uint64_t g = first; g < end; ++g) width += glyphWidth(s.glyphs[g], s.size);
  if (width <= limit + kFitTolerance) return EllipsisPlan{};
  const TextMeasurer* m = it.measurer != nullptr && it.measurer->measureWidth != nullptr ? it.measurer : nullptr;
  const float e = ellipsisWidth(m, s.face, s.size);
  if (e > limit) return EllipsisPlan{0, 1, 0, 1, 0.0f, 0.0f, 0};
  std::uint64_t keptEnd = first;
  float kept = 0.0f;
  while (keptEnd < end && kept + glyphWidth(s.glyphs[keptEnd], s.size) <= limit - e) {
    kept += glyphWidth(s.glyphs[keptEnd], s.size);
    ++keptEnd;
  }
  while (keptEnd > first && isWhitespaceGlyph(s, keptEnd - 1)) --keptEnd;
  std::uint64_t visibleBytes = 0;
  if (keptEnd > first) {
    const ByteRange bytes = glyphRangeBytes(s.text, s.textLength, s.glyphs, s.glyphCount, first, keptEnd - first);
    // visibleBytes counts from the line's first byte, while glyphRangeBytes gives offsets into the
    // whole text; an end at or before the line's start yields 0 instead of wrapping around.
    visibleBytes = bytes.end > byteStart ? bytes.end - byteStart : 0;
  }
  return EllipsisPlan{visibleBytes, 1, keptEnd - first, 1, e, 0.0f, 0};
}

bool ellipsisApplies(const TextLineIterator& it, bool lineEmpty) noexcept {
  // Only an unwrapped line in a finite box is cut, and only while the low overflow bit is clear.
  return (it.wrap & 3u) == 0 && (it.overflow & 1u) == 0 && positiveFinite(it.maxWidth) && !lineEmpty;
}

TextLineResult plainLine(TextLineIterator& it) noexcept {
  const TextSource& s = it.source;
  const std::uint64_t n = s.textLength;
  // Empty text still produces one empty line, so a layout has a baseline and a height to show for
  // it.
  if (n == 0) {
    it.done = true;
    return {buildTextLine(it, 0, 0, 0, 0, EllipsisPlan{}), true};
  }
  const std::uint64_t start = it.next;
  TextLayoutOptions options{it.measurer, it.hook, it.maxWidth, it.lineHeight, it.wrap, it.align, it.overflow};
  const std::uint64_t end = measureTextSegment(s.text, n, start, s.face, options, s.size);
  if (end < n) {
    if (s.text[end] == '\n') {
      // Steps over the line feed without setting done, even at the end of the text: "a\n" gives
      // the line "a" and then an empty one.
      it.next = end + 1;
    } else {
      it.next = end;
      // Word wrap drops the blanks at the break. If "ab cd" breaks at offset 2, the next line
      // starts at 3, with the "c". Character wrap keeps them.
      if ((it.wrap & 3u) == 1) {
        while (it.next < n && isBlank(s.text[it.next])) ++it.next;
      }
    }
  } else {
    it.done = true;
  }
  const EllipsisPlan plan = ellipsisApplies(it, end == start) ? planPlainLine(it, start, end) : EllipsisPlan{};
  return {buildTextLine(it, start, end - start, start, end - start, plan), true};
}

// The exclusive end of the glyph line that starts at i.
std::uint64_t glyphLineEnd(const TextLineIterator& it, std::uint64_t i) noexcept {
  const TextSource& s = it.source;
  const std::uint64_t count = s.glyphCount;
  // Without wrapping or a finite width, all remaining glyphs form one line.
  if ((it.wrap & 3u) == 0 || !positiveFinite(it.maxWidth)) return count;
  float sum = 0.0f;
  bool blankSeen = false;
  std::uint64_t lastBlank = i;
  for (std::uint64_t h = i; h < count; ++h) {
    sum += glyphWidth(s.glyphs[h], s.size);
    const bool blank = isWhitespaceGlyph(s, h);
    if (sum > it.maxWidth) {
      // The first glyph is taken even if it alone is too wide; otherwise the iterator would never
      // advance.
      if (h == i) return i + 1;
      if ((it.wrap & 3u) != 1 || (!blank && !blankSeen)) return h;
      // Word wrap ends the line before a blank, either the one that overflowed or the last one
      // seen. With "ab cd", glyphs 10 wide and a limit of 42, glyph 4 brings the sum to 50 and the
      // line ends at glyph 2; glyphLine then skips that blank.
      const std::uint64_t e = blank ? h : lastBlank;
      // Falls back to breaking before h when the blank is the line's first glyph, so the line is
      // not empty.
      return e > i ? e : h;
    }
    if (blank) {
      blankSeen = true;
      lastBlank = h;
    }
  }
  return count;
}

TextLineResult glyphLine(TextLineIterator& it) noexcept {
  const TextSource& s = it.source;
  std::uint64_t i = it.next;
  if ((it.wrap & 3u) == 1) {
    while (i < s.glyphCount && isWhitespaceGlyph(s, i)) ++i;
  }
  if (i >= s.glyphCount) {
    // The glyph path learns that it is finished only on the call after the last line. Nothing but
    // blanks under word wrap still gives one empty line; otherwise the call reports no line.
    it.done = true;
    if (it.lines == 0) return {buildTextLine(it, 0, 0, i, 0, EllipsisPlan{}), true};
    return {TextLine{}, false};
  }
  const std::uint64_t e = glyphLineEnd(it, i);
  // Glyphs decide the break here; the byte range is derived from them afterwards.
  const ByteRange bytes = glyphRangeBytes(s.text, s.textLength, s.glyphs, s.glyphCount, i, e - i);
  it.next = e;
  const EllipsisPlan plan = ellipsisApplies(it, e == i) ? planGlyphLine(it, i, e, bytes.start) : EllipsisPlan{};
  return {buildTextLine(it, bytes.start, bytes.end - bytes.start, i, e - i, plan), true};
}

// FNV-1a over little-endian fields, with the mixing step of the layout key.
struct Fnv {
  std::uint64_t h;
  void bytes(const void* p, std::size_t n) noexcept {
    const auto* b = static_cast<const unsigned char*>(p);
    for (std::size_t i = 0; i < n; ++i) {
      h ^= b[i];
      h *= 0x100000001b3ull;
    }
  }
  void u64(std::uint64_t v) noexcept {
    for (int i = 0; i < 8; ++i) {
      // Taking bytes out by shifting keeps the hash the same whatever the machine's byte order.
      const auto byte = static_cast<unsigned char>(v >> (8 * i));
      bytes(&byte, 1);
    }
  }
  void u32(std::uint32_t v) noexcept {
    for (int i = 0; i < 4; ++i) {
      const auto byte = static_cast<unsigned char>(v >> (8 * i));
      bytes(&byte, 1);
    }
  }
  void f32(float v) noexcept { u32(std::bit_cast<std::uint32_t>(v)); }
  // Takes in a whole value with one multiplication instead of one per byte, so it is not
  // interchangeable with u64 or u32.
  void mix(std::uint64_t v) noexcept { h = (h ^ v) * 0x1efac7090aef4a21ull; }
  void options(const TextLayoutOptions& o) noexcept {
    // Zero and negative values lay out alike, as no limit or as the default line height, so they
    // must hash alike.
    f32(clampAtZero(o.maxWidth));
    f32(clampAtZero(o.lineHeight));
    mix(o.wrap);
    mix(o.align);
    // The tag enters the hash only when the bit is set, so options without it hash as if the field
    // did not exist.
    if ((o.overflow & 1u) != 0) {
      bytes("text_overflow", 13);
      mix(1);
    }
  }
};

}  // namespace

TextLayoutOptions effectiveTextOptions(const TextSource& source, const TextLayoutOptions& options) noexcept {
  // A source's own layout replaces the passed options as a whole, their measurer and hook
  // included; the two are not merged field by field.
  TextLayoutOptions o = source.hasLayout != 0 ? source.layout : options;
  if (o.measurer == nullptr) o.measurer = source.measurer;
  if (o.hook == nullptr) o.hook = source.hook;
  return o;
}

std::uint64_t measureTextSegment(const char* text, std::uint64_t n, std::uint64_t start, std::uint64_t face,
                                 const TextLayoutOptions& options, float size) noexcept {
  if (options.hook != nullptr) {
    TextSource source{};
    source.face = face;
    source.text = text;
    source.textLength = n;
    source.measurer = options.measurer;
    source.size = size;
    TextRunArguments args;
    // The request carries the start in 32 bits; larger offsets are held at the maximum instead of
    // wrapping.
    args.a = start > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<std::uint32_t>(start);
    return buildTextRuns(textHookFunction(options.hook), text_run::kLineEnd, source, options, args, nullptr).end;
  }
  // An unusable width becomes infinity, which the next test treats like no wrapping: only a line
  // feed ends the line.
  const float limit = positiveFinite(options.maxWidth) ? options.maxWidth : std::numeric_limits<float>::infinity();
  const unsigned wrap = options.wrap & 3u;
  if (wrap == 0 || std::isinf(limit)) {
    for (std::uint64_t p = start; p < n; ++p) {
      if (text[p] == '\n') return p;
    }
    return n;
  }
  const TextMeasurer* m = options.measurer != nullptr && options.measurer->measureWidth != nullptr ? options.measurer : nullptr;
  const GlyphAdvances advances = m != nullptr ? measureGlyphAdvancesCached(m, face, text, n, size) : GlyphAdvances{};
  float width = 0.0f;
  bool blankSeen = false;
  std::uint64_t lastBreak = start;
  std::uint64_t cur = start;
  // Where the line breaks once the character [at, next) took the width past the limit.
  const auto breakAt = [&](std::uint64_t at, std::uint64_t next) noexcept {
    // A first character wider than the limit still makes a line, so callers move forward.
    if (at == start) return next;
    // Character wrap, or a word with no blank before it on the line, breaks in front of the
    // overflowing character.
    if (wrap != 1 || !blankSeen || lastBreak <= start) return at;
    std::uint64_t p = lastBreak;
    while (p > start && isBlank(text[p - 1])) --p;
    // Blanks before the break are left out of the line, unless the line has nothing else: "  abc"
    // breaking inside the word returns 2, a line of two blanks, and not an empty one.
    return p == start ? lastBreak : p;
  };
  // A run of printable ASCII under the built-in estimate (a face other than the fixed-pitch one)
  // is stepped in a loop of its own: each character's advance read from the same table with the
  // same operations as estimateTextAdvance, the space its only blank, no line feed in it.
  const bool asciiRuns = advances.advances == nullptr && m == nullptr && face != 2;
  const AsciiEstimate ascii = asciiRuns ? asciiEstimate(face) : AsciiEstimate{nullptr, 0.0f};
  while (cur < n) {
    if (asciiRuns) {
      for (; cur < n; ++cur) {
        const auto byte = static_cast<unsigned char>(text[cur]);
        if (byte < 0x20 || byte > 0x7E) break;
        width += size * ascii.ems[byte - 0x20u] * ascii.factor;
        // The blank is noted before the width is tested, so a space that itself overflows can
        // serve as the break: "ab cd" with room for just "ab" ends at 2.
        if (byte == ' ') {
          lastBreak = cur + 1;
          blankSeen = true;
        }
        if (width > limit) return breakAt(cur, cur + 1);
      }
      // The inner loop may have used up the text, and the code below reads text[cur]. If it
      // stopped at another byte, that one character takes the general step and the loop resumes.
      if (cur == n) break;
    }
    if (text[cur] == '\n') return cur;
    const std::uint64_t next = charEnd(text, n, cur);
    if (advances.advances != nullptr) width += advances.advances[cur];
    // The built-in estimate of a run is the sum of its characters' advances, bit for bit: adding
    // them one at a time gives the same width without measuring the prefix again.
    else if (m == nullptr) width += estimateTextAdvance(face, text + cur, next - cur, size);
    else width = hostMeasureTextWidth(m, face, text + start, next - start, size);
    if (isBlank(text[cur])) {
      lastBreak = next;
      blankSeen = true;
    }
    if (width > limit) return breakAt(cur, next);
    cur = next;
  }
  return n;
}

TextLineIterator startTextLines(const TextSource& source, const TextLayoutOptions& options) noexcept {
  const TextLayoutOptions o = effectiveTextOptions(source, options);
  // Zero initialisation matters: position and line count start at 0 and done at false.
  TextLineIterator it{};
  it.source = source;
  it.measurer = o.measurer;
  it.hook = o.hook;
  it.maxWidth = o.maxWidth;
  it.lineHeight = o.lineHeight;
  it.wrap = o.wrap;
  it.align = o.align;
  it.overflow = o.overflow;
  // Without a positive line height, lines stand 1.25 font sizes apart, 20 units at size 16.
  it.effectiveLineHeight = o.lineHeight > 0.0f ? o.lineHeight : 1.25f * source.size;
  return it;
}

TextLineResult computeTextMetrics(TextLineIterator& it) noexcept {
  if (it.done) return {TextLine{}, false};
  if (it.hook != nullptr) {
    // The hook breaks the next line; the iterator takes its position, count and end from it.
    const TextLayoutOptions options{it.measurer, it.hook, it.maxWidth, it.lineHeight, it.wrap, it.align, it.overflow};
    TextRunArguments args;
    args.a = static_cast<std::uint32_t>(it.next);
    args.b = static_cast<std::uint32_t>(it.lines);
    const TextRunAnswer r = buildTextRuns(textHookFunction(it.hook), text_run::kNextLine, it.source, options, args, nullptr);
    it.next = r.next;
    it.lines = r.lines;
    it.done = r.done != 0;
    return {r.line, r.linePresent};
  }
  // The choice must hold for the whole layout, because `next` is a byte offset on one path and a
  // glyph index on the other.
  if (it.source.glyphCount == 0) return plainLine(it);
  return glyphLine(it);
}

TextLine buildTextLine(TextLineIterator& it, std::uint64_t byteStart, std::uint64_t byteLength,
                       std::uint64_t glyphStart, std::uint64_t glyphCount, const EllipsisPlan& plan) noexcept {
  const TextSource& s = it.source;
  // originY is the baseline of the first line. With originY 10 and a line height of 20, the third
  // line, counted as 2, sits at 50. Multiplying instead of adding line by line keeps rounding
  // errors from piling up.
  const float baseline = s.originY + it.effectiveLineHeight * static_cast<float>(it.lines);
  // A cut line is measured over its visible part only, while the line record below keeps the full
  // length.
  const std::uint64_t measuredBytes = plan.bytesTruncated != 0 ? plan.visibleBytes : byteLength;
  const std::uint64_t measuredGlyphs = plan.glyphsTruncated != 0 ? plan.visibleGlyphs : glyphCount;
  TextLine line{};
  const bool glyphsMeasured = s.glyphCount > 0 && glyphStart < s.glyphCount;
  if (glyphsMeasured || plan.planned == 0) {
    const TextBox box = measureTextRange(s, byteStart, measuredBytes, glyphStart, measuredGlyphs, baseline,
                                         it.effectiveLineHeight);
    line.x = box.x;
    line.top = box.y;
    line.width = plan.ellipsisWidth + box.width;
    line.height = box.height;
  } else {
    // The same box measureTextRange gives for plain text without a hook, with the planned width in
    // place of a measured one; the two must stay in step.
    line.x = s.originX;
    line.top = baseline - s.size;
    line.width = plan.ellipsisWidth + plan.visibleWidth;
    line.height = it.effectiveLineHeight;
  }
  // Alignment inside a finite box only; a line wider than its box stays put.
  const float box = positiveFinite(it.maxWidth) ? it.maxWidth : 0.0f;
  if (box > 0.0f && line.width < box) {
    // The width includes the ellipsis, so a cut line is aligned together with it. In a box of 100,
    // a line of 60 moves 40 for align 2 and 20 for align 1; other values leave it at the left.
    if ((it.align & 3u) == 2) line.x += box - line.width;
    else if ((it.align & 3u) == 1) line.x += (box - line.width) * 0.5f;
  }
  line.byteStart = byteStart;
  line.byteLength = byteLength;
  line.glyphStart = glyphStart;
  line.glyphCount = glyphCount;
  // Meaningful only with the truncated flag set: a line that fits may carry 0 here although all of
  // it shows.
  line.visibleBytes = plan.visibleBytes;
  line.bytesTruncated = plan.bytesTruncated;
  line.visibleGlyphs = plan.visibleGlyphs;
  line.glyphsTruncated = plan.glyphsTruncated;
  line.baseline = baseline;
  line.ellipsisWidth = plan.ellipsisWidth;
  // Must come after the baseline is computed, as the count is this line's index until then.
  ++it.lines;
  return line;
}

TextBox measureTextRange(const TextSource& s, std::uint64_t byteStart, std::uint64_t byteCount,
                         std::uint64_t glyphStart, std::uint64_t glyphCount, float baseline, float height) noexcept {
  // A text hook (the layout's when the source has one, else the source's) answers the range box
  // as the line of a range-box run: the request line names the range, the answer's box is taken.
  const TextHook hook = s.hasLayout != 0 && s.layout.hook != nullptr ? s.layout.hook : s.hook;
  if (hook != nullptr) {
    TextLine range{};
    range.byteStart = byteStart;
    range.byteLength = byteCount;
    range.glyphStart = glyphStart;
    range.glyphCount = glyphCount;
    range.baseline = baseline;
    range.height = height;
    const TextRunAnswer a = buildTextRuns(textHookFunction(hook), text_run::kRangeBox, s,
                                          effectiveTextOptions(s, TextLayoutOptions{}), TextRunArguments{}, &range);
    return TextBox{a.line.x, a.line.top, a.line.width, a.line.height};
  }
  if (glyphCount > 0 && glyphStart < s.glyphCount) {
    // Compares by subtraction so that a huge glyphCount cannot overflow the sum.
    const std::uint64_t last = s.glyphCount - glyphStart < glyphCount ? s.glyphCount : glyphStart + glyphCount;
    const float m = 0.25f * s.size;
    // Offsets are taken relative to the range's first glyph, so a later line whose glyphs start at
    // offset 120 still begins at originX.
    const float origin = s.glyphs[glyphStart].offsetX;
    float left = 0.0f;
    float right = glyphWidth(s.glyphs[glyphStart], s.size);
    float top = baseline - s.size;
    // The box starts as the plain line box and the glyphs can only enlarge it. At size 16 and
    // height 20 it reaches 4 below the baseline, which is also the quarter size an unshifted glyph
    // asks for.
    float bottom = baseline - s.size + height;
    for (std::uint64_t g = glyphStart; g < last; ++g) {
      const PositionedGlyph& glyph = s.glyphs[g];
      const float rel = glyph.offsetX - origin;
      if (rel < left) left = rel;
      if (rel + glyphWidth(glyph, s.size) > right) right = rel + glyphWidth(glyph, s.size);
      if (baseline + glyph.offsetY - s.size < top) top = baseline + glyph.offsetY - s.size;
      if (baseline + glyph.offsetY + m > bottom) bottom = baseline + glyph.offsetY + m;
    }
    return TextBox{s.originX + left, top, clampAtZero(right - left), clampAtZero(bottom - top)};
  }
  const std::uint64_t n = s.textLength;
  const std::uint64_t from = byteStart < n ? byteStart : n;
  // Range ends beyond the text are capped, again without forming a sum that could overflow.
  const std::uint64_t to = byteCount < n - from ? from + byteCount : n;
  const TextMeasurer* m = s.hasLayout != 0 && s.layout.measurer != nullptr ? s.layout.measurer : s.measurer;
  if (m != nullptr && m->measureWidth == nullptr) m = nullptr;
  float width = 0.0f;
  const GlyphAdvances advances = m != nullptr ? peekGlyphAdvances(m, s.face, s.text, n, s.size) : GlyphAdvances{};
  if (advances.advances != nullptr) {
    // Adds the entry of each byte, so this equals a sum over characters only if the bytes inside a
    // character carry an advance of 0.
    for (std::uint64_t p = from; p < to; ++p) width += advances.advances[p];
  } else {
    width = hostMeasureTextWidth(m, s.face, s.text + from, to - from, s.size);
  }
  return TextBox{s.originX, baseline - s.size, width, height};
}

TextLayoutSummary layoutTextLines(const TextSource& source, const TextLayoutOptions& options, TextLine* lines,
                                  std::uint64_t capacity) noexcept {
  const TextLayoutOptions effective = effectiveTextOptions(source, options);
  TextLayoutSummary summary{};
  if (effective.hook != nullptr) {
    // The hook lays the whole text out, storing its lines into the caller's array.
    TextQuery query;
    query.kind = 0;
    query.capacity = capacity;
    query.lines = lines;
    const TextQueryAnswer answer = runTextQuery(textHookFunction(effective.hook), source, effective, query);
    if (answer.linesExceeded != 0) return TextLayoutSummary{{}, nullptr, 0, {}, 0, PlatformError::TextLayoutLineListFull};
    summary.lineCount = answer.lineCount;
  } else {
    TextLineIterator it = startTextLines(source, options);
    for (;;) {
      const TextLineResult r = computeTextMetrics(it);
      if (!r.valid) break;
      // Tested only once a further line exists, so a text with exactly `capacity` lines succeeds.
      // On failure the array already holds the lines stored so far.
      if (summary.lineCount >= capacity) {
        return TextLayoutSummary{{}, nullptr, 0, {}, 0, PlatformError::TextLayoutLineListFull};
      }
      lines[summary.lineCount++] = r.line;
    }
  }
  bool anyBox = false;
  float left = 0.0f, top = 0.0f, right = 0.0f, bottom = 0.0f;
  for (std::uint64_t i = 0; i < summary.lineCount; ++i) {
    const TextLine& line = lines[i];
    float x0 = line.x, x1 = line.x + line.width, y0 = line.top, y1 = line.top + line.height;
    if (x1 < x0) std::swap(x0, x1);
    if (y1 < y0) std::swap(y0, y1);
    // Written as a negated comparison so that NaN sizes are skipped along with empty boxes.
    if (!(x1 - x0 > 0.0f) || !(y1 - y0 > 0.0f)) continue;
    if (!anyBox) {
      // The first real box sets the bounds; starting from zeros would pull the origin into them.
      left = x0, top = y0, right = x1, bottom = y1;
      anyBox = true;
    } else {
      left = x0 < left ? x0 : left;
      top = y0 < top ? y0 : top;
      right = x1 > right ? x1 : right;
      bottom = y1 > bottom ? y1 : bottom;
    }
  }
  summary.key = computeTextLayoutKey(source, effective);
  summary.lines = lines;
  if (anyBox) summary.bounds = TextBox{left, top, right - left, bottom - top};
  // Tells that there are lines, not that their bounds have an area: when each box is empty this is
  // 1 and bounds stays all zero.
  summary.boundsPresent = summary.lineCount > 0 ? 1 : 0;
  summary.status = PlatformError::Success;
  return summary;
}

TextLayoutKey computeTextLayoutKey(const TextSource& s, const TextLayoutOptions& effective) noexcept {
  // Two stages: the first hashes the source with its glyphs and its own layout, the second starts
  // from another seed and combines that result with the effective options. Measurer and hook enter
  // neither.
  Fnv first{0xf344cfdbba168ac7ull};
  first.u64(s.face);
  first.f32(s.size);
  first.f32(s.originX);
  first.f32(s.originY);
  first.bytes(s.text, s.textLength);
  first.u64(s.glyphCount);
  for (std::uint64_t g = 0; g < s.glyphCount; ++g) {
    const PositionedGlyph& glyph = s.glyphs[g];
    first.u32(glyph.glyphIndex);
    // Face 0 on a glyph stands for the source's face, so naming that face outright gives the same
    // key.
    first.u64(glyph.face != 0 ? glyph.face : s.face);
    first.f32(glyph.offsetX);
    first.f32(glyph.offsetY);
    first.f32(glyph.advance);
    first.u64(glyph.byteStart);
    first.u64(glyph.byteLength);
  }
  const unsigned char hasLayout = s.hasLayout != 0 ? 1 : 0;
  first.bytes(&hasLayout, 1);
  if (hasLayout != 0) first.options(s.layout);
  Fnv second{0x157cf5681e319699ull};
  second.u64(first.h);
  second.options(effective);
  return TextLayoutKey{s.face,
                       s.textLength,
                       s.glyphCount,
                       second.h,
                       std::bit_cast<std::uint32_t>(s.size),
                       s.originX,
                       s.originY,
                       clampAtZero(effective.maxWidth),
                       clampAtZero(effective.lineHeight),
                       effective.wrap,
                       effective.align,
                       effective.overflow};
}

ByteRange mapGlyphRangeToBytes(const char* text, std::uint64_t n, std::uint64_t first, std::uint64_t count,
                               std::uint64_t total) noexcept {
  if (n == 0 || total == 0) return {0, 0};
  std::uint64_t chars = 0;
  for (std::uint64_t p = 0; p < n; p = nextCharStart(text, n, p)) ++chars;
  // If first lies beyond total, the subtraction wraps around, but the second condition then picks
  // total anyway.
  const std::uint64_t last = total - first < count || first > total ? total : first + count;
  // The start rounds down and the end rounds up, so partly covered characters are included. For
  // glyph 1 of 3 over 4 characters, the start is 4 / 3 = 1 and the end (8 + 2) / 3 = 3, which
  // gives characters 1 and 2; neighbouring glyphs may overlap.
  std::uint64_t startChar = first * chars / total;
  std::uint64_t endChar = (last * chars + total - 1) / total;
  startChar = startChar < chars ? startChar : chars;
  endChar = endChar < chars ? endChar : chars;
  // A character index equal to the character count is never met in the loop, so n is the right
  // default for it.
  ByteRange r{n, n};
  std::uint64_t index = 0;
  for (std::uint64_t p = 0; p < n; p = nextCharStart(text, n, p), ++index) {
    if (index == startChar) r.start = p;
    if (index == endChar) r.end = p;
  }
  return r;
}

ByteRange glyphRangeBytes(const char* text, std::uint64_t n, const PositionedGlyph* glyphs, std::uint64_t total,
                          std::uint64_t first, std::uint64_t count) noexcept {
  if (count == 0 || first >= total) return mapGlyphRangeToBytes(text, n, first, count, total);
  const std::uint64_t last = total - first < count ? total : first + count;
  // Start and end are gathered as minimum and maximum, so glyphs need not follow the order of the
  // text.
  ByteRange r{UINT64_MAX, 0};
  for (std::uint64_t g = first; g < last; ++g) {
    // One glyph without bytes switches the whole range to the estimate; exact and estimated ranges
    // are not mixed.
    if (glyphs[g].byteLength == 0) return mapGlyphRangeToBytes(text, n, first, count, total);
    const std::uint64_t from = snapToCharStart(text, n, glyphs[g].byteStart);
    const std::uint64_t room = n > glyphs[g].byteStart ? n - glyphs[g].byteStart : 0;
    const std::uint64_t to = snapToCharStart(text, n, glyphs[g].byteStart + (glyphs[g].byteLength < room ? glyphs[g].byteLength : room));
    r.start = from < r.start ? from : r.start;
    r.end = to > r.end ? to : r.end;
  }
  return r;
}

bool isWhitespaceGlyph(const TextSource& s, std::uint64_t index) noexcept {
  if (index >= s.glyphCount) return false;
  const PositionedGlyph& g = s.glyphs[index];
  ByteRange r{g.byteStart, g.byteStart + g.byteLength};
  if (g.byteLength == 0) r = mapGlyphRangeToBytes(s.text, s.textLength, index, 1, s.glyphCount);
  if (r.end > s.textLength) r.end = s.textLength;
  // The first byte alone decides: a glyph covering a space and further characters counts as blank,
  // and one with an empty range does not.
  return r.start < r.end && isBlank(s.text[r.start]);
}

}  // namespace ui::frame
