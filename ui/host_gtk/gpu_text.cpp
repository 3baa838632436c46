// Text commands on cairo from TrueType outlines read by the framework's own glyph code. A font id
// resolves to a registered face (3 to 6 are weight and style variants of face 1, 7 and above
// registered faces, anything unregistered falls back to face 1, or 2 for the monospace id) and,
// when neither is registered, to the embedded faces. Faces are single regular files, so weights
// 500 and 700 are synthesised by stroking the filled outline as well, and italic by shearing it.
// Lines and paragraphs are laid out by the framework's line breaking with this face's advances;
// a character the face lacks draws the face's glyph 0.
#include <cmath>
#include <memory>
#include <string_view>

#include "ui/text/text_lines.h"
#include "ui/frame/text_draw.h"
#include "ui/host_gtk/internal/gpu_drawing.h"

namespace ui::host_gtk {
namespace {

constexpr double kItalicShear = 0.2125;  // tan 12 degrees
// The layout width of a paragraph whose maxWidth is 0 or below.
constexpr double kSingleLineWidth = 100000;
constexpr std::uint64_t kParagraphLineLimit = 4096;

// `font` points into the record that `keep` owns, or to an embedded face, and then `keep` is null.
// Keep the two together: without `keep` a registered font could go away while it is being drawn.
struct Face {
  const frame::FontRecord* font = nullptr;
  std::shared_ptr<const GpuFontRecord> keep;
  int weight = 400;
  bool italic = false;
};

// For example, 6 gives weight 700, italic, from face 1; an unregistered 9 tries 9, then registered
// face 1, then embedded face 1.
Face resolveFace(const GpuRenderer& renderer, std::uint64_t f) {
  Face face;
  face.weight = f == 3 ? 500 : (f == 4 || f == 6) ? 700 : 400;
  face.italic = f == 5 || f == 6;
  const std::uint64_t k = (f == 0 || (f >= 3 && f <= 6)) ? 1 : f;
  face.keep = renderer.font(k);
  // The monospace id skips this step, so it goes to the embedded monospace face and not to a
  // registered face 1.
  if (face.keep == nullptr && f != 2) face.keep = renderer.font(1);
  face.font = face.keep != nullptr ? &face.keep->font : &frame::builtInFontRecord(f == 2 ? 2 : 1);
  return face;
}

// Font units scaled to the text size: 1024 units of 2048 per em at size 16 advance 8. Synthesised
// weight and slant do not change it, so a bold run is as wide as a regular one.
double advanceOf(const Face& face, std::uint32_t codePoint, double size) {
  const frame::FontTables& t = face.font->tables;
  if (t.unitsPerEm == 0) return 0;
  const std::uint16_t glyph = frame::lookupGlyphIndex(t, codePoint);
  return size * frame::glyphAdvanceUnits(t, glyph) / t.unitsPerEm;
}

// One buffer per thread, reused for each glyph; its contents last only until the next glyph is
// loaded.
frame::GlyphOutline& outlineScratch() {
  thread_local std::unique_ptr<frame::GlyphOutline> outline = std::make_unique<frame::GlyphOutline>();
  return *outline;
}

// Fills one glyph with its baseline origin at (x, y); the source colour is already set.
void drawGlyph(cairo_t* cr, const Face& face, std::uint16_t glyph, double size, double x, double y) {
  const frame::FontTables& t = face.font->tables;
  if (t.unitsPerEm == 0) return;
  const auto k = static_cast<float>(size / t.unitsPerEm);
  // Font units have y pointing up and cairo has it down, hence -k. The shear moves a point right
  // in proportion to its height: at size 20 with 1000 units per em, a point 700 units up lands 14
  // above the baseline and about 3 to the right.
  const RenderTransform m{k, 0, face.italic ? static_cast<float>(k * kItalicShear) : 0.0f, -k,
                          static_cast<float>(x), static_cast<float>(y)};
  frame::GlyphOutline& outline = outlineScratch();
  outline.count = 0;
  // A glyph without an outline, or one that fails to load, draws nothing and is no error; the
  // caller still advances past it.
  if (frame::loadGlyphOutline(*face.font, glyph, m, outline, 0) != PlatformError::Success || outline.count == 0) return;
  cairo_new_path(cr);
  for (std::uint64_t i = 0; i < outline.count; ++i) {
    const PathElement& e = outline.elements[i];
    const RenderPoint* p = e.points;
    switch (e.verb & 7) {
      case 0:
        cairo_move_to(cr, p[0].x, p[0].y);
        break;
      case 1:
        cairo_line_to(cr, p[0].x, p[0].y);
        break;
      // Cairo has only cubic curves. Each cubic control point lies two thirds of the way from an
      // end point to the quadratic one: from (0, 0) by (3, 3) to (6, 0) gives (2, 2) and (4, 2).
      case 2: {
        double x0, y0;
        cairo_get_current_point(cr, &x0, &y0);
        cairo_curve_to(cr, x0 + 2.0 / 3 * (p[0].x - x0), y0 + 2.0 / 3 * (p[0].y - y0),
                       p[1].x + 2.0 / 3 * (p[0].x - p[1].x), p[1].y + 2.0 / 3 * (p[0].y - p[1].y), p[1].x, p[1].y);
        break;
      }
      case 3:
        cairo_curve_to(cr, p[0].x, p[0].y, p[1].x, p[1].y, p[2].x, p[2].y);
        break;
      default:
        cairo_close_path(cr);
    }
  }
  // With the winding rule, overlapping contours of the same direction stay filled, where even-odd
  // would cut holes.
  cairo_set_fill_rule(cr, CAIRO_FILL_RULE_WINDING);
  if (face.weight == 400) {
    cairo_fill(cr);
    return;
  }
  // Keeps the path, which the stroke below needs again.
  cairo_fill_preserve(cr);
  // Half of the stroke falls outside the outline: at size 20 and weight 700 it is 0.8 wide and
  // adds 0.4 on each side.
  cairo_set_line_width(cr, size * (face.weight >= 700 ? 0.04 : 0.02));
  cairo_set_line_join(cr, CAIRO_LINE_JOIN_ROUND);
  cairo_stroke(cr);
}

// Drawing and measuring both use this list, so a break has no width in either.
bool isLineBreak(std::uint32_t c) {
  return c == 0x0A || c == 0x0B || c == 0x0C || c == 0x0D || c == 0x85 || c == 0x2028 || c == 0x2029;
}

// Draws the characters of one line from (x, baseline y). False for malformed UTF-8, and, when
// `single`, for a text that would break into a second line.
bool drawRun(cairo_t* cr, const Face& face, std::string_view t, double size, double x, double y, bool single) {
  for (std::size_t at = 0; at < t.size();) {
    const frame::DecodedCharacter ch = frame::decodeUtf8Character(t.data() + at, t.size() - at);
    // Characters before the malformed one are already painted when this returns false.
    if (!ch.valid) return false;
    at += ch.length;
    if (isLineBreak(ch.codePoint)) {
      if (single) return false;
      // A laid-out line may still contain its break character, which neither draws nor advances.
      continue;
    }
    const std::uint16_t glyph = frame::lookupGlyphIndex(face.font->tables, ch.codePoint);
    // Spaces and tabs only advance, a tab by its own glyph's width and not to a tab stop.
    if (ch.codePoint != ' ' && ch.codePoint != '\t') drawGlyph(cr, face, glyph, size, x, y);
    x += advanceOf(face, ch.codePoint, size);
  }
  return true;
}

// Uses the same advances as drawRun, so lines break where the drawn text really ends. The sum
// stays in double and is narrowed once, at the end.
float measureWidth(void* context, std::uint64_t, const char* text, std::uint64_t length, float size) {
  const Face& face = *static_cast<const Face*>(context);
  double w = 0;
  for (std::uint64_t at = 0; at < length;) {
    const frame::DecodedCharacter ch = frame::decodeUtf8Character(text + at, length - at);
    at += ch.length;
    if (ch.valid && !isLineBreak(ch.codePoint)) w += advanceOf(face, ch.codePoint, size);
  }
  return static_cast<float>(w);
}

// Fills one entry per byte, not per character: the first byte carries the advance and the rest are
// 0. A two-byte character followed by "a" gives its width, 0, then the width of "a".
bool measureAdvances(void* context, std::uint64_t, const char* text, std::uint64_t length, float* advances,
                     std::uint64_t capacity, float size) {
  if (capacity < length) return false;
  const Face& face = *static_cast<const Face*>(context);
  for (std::uint64_t at = 0; at < length;) {
    const frame::DecodedCharacter ch = frame::decodeUtf8Character(text + at, length - at);
    for (std::uint32_t i = 0; i < ch.length; ++i) advances[at + i] = 0;
    if (ch.valid && !isLineBreak(ch.codePoint)) advances[at] = static_cast<float>(advanceOf(face, ch.codePoint, size));
    at += ch.length;
  }
  return true;
}

bool drawParagraph(cairo_t* cr, const Face& face, const GpuTextSection& t, double size) {
  if (t.text.empty()) return true;
  // The whole text is checked before layout, so a malformed paragraph fails with nothing drawn,
  // and the measuring callbacks see only valid text.
  for (std::size_t at = 0; at < t.text.size();) {
    const frame::DecodedCharacter ch = frame::decodeUtf8Character(t.text.data() + at, t.text.size() - at);
    if (!ch.valid) return false;
    at += ch.length;
  }
  const TextMeasurer measurer{const_cast<Face*>(&face), measureWidth, measureAdvances, nullptr};
  TextSource source{};
  // Does not choose the font: both callbacks ignore the id and use the Face passed as their
  // context.
  source.face = 1;
  source.text = t.text.data();
  source.textLength = t.text.size();
  source.measurer = &measurer;
  source.size = static_cast<float>(size);
  source.originX = t.x;
  source.originY = t.y;
  source.hasLayout = 1;
  source.layout.measurer = &measurer;
  source.layout.maxWidth = t.maxWidth > 0 ? t.maxWidth : static_cast<float>(kSingleLineWidth);
  source.layout.lineHeight = t.lineHeight;
  source.layout.wrap = t.wrapping;
  source.layout.align = t.alignment;
  source.layout.overflow = 1;
  // Allocated once per thread and reused, so a paragraph's lines must be drawn before the next
  // layout.
  thread_local std::unique_ptr<frame::TextLine[]> lines(new frame::TextLine[kParagraphLineLimit]);
  const frame::TextLayoutSummary summary =
      frame::layoutTextLines(source, TextLayoutOptions{}, lines.get(), kParagraphLineLimit);
  if (summary.status != PlatformError::Success) return false;
  for (std::uint64_t i = 0; i < summary.lineCount; ++i) {
    const frame::TextLine& line = summary.lines[i];
    // Line positions are byte offsets into the section's text, not character counts.
    const std::string_view text(t.text.data() + line.byteStart, line.byteLength);
    if (!drawRun(cr, face, text, size, line.x, line.baseline, false)) return false;
  }
  return true;
}

}  // namespace

bool drawTextCommand(DrawContext& ctx, const GpuCommand& c) {
  const GpuTextSection& t = c.text;
  cairo_t* cr = ctx.cr;
  const Face face = resolveFace(ctx.renderer, t.fontId);
  // Sizes below 1, zero and negative ones included, draw at 1.
  const double size = std::max(static_cast<double>(t.size), 1.0);
  // Set once for the whole command, as drawGlyph relies on it. Colour alpha and command opacity
  // multiply: 0.5 and 0.5 give 0.25.
  cairo_set_source_rgba(cr, clamp01(t.color.r), clamp01(t.color.g), clamp01(t.color.b),
                        clamp01(static_cast<double>(t.color.a) * clamp01(c.opacity)));
  // The most exactly placed form wins: glyph runs, then ready lines, then a paragraph to lay out,
  // then a plain run.
  if (t.hasGlyphRuns) {
    for (const GpuGlyph& g : t.glyphs) {
      // A glyph may name its own font; its index and position are used as given, with no lookup or
      // advance.
      const Face own = g.hasFont ? resolveFace(ctx.renderer, g.fontId) : face;
      drawGlyph(cr, own, g.index, size, g.x, g.y);
    }
    for (const GpuPlacedText& item : t.items)
      if (!drawRun(cr, face, item.text, size, item.x, item.y, true)) return false;
    return true;
  }
  if (t.hasLayout && t.hasLines) {
    for (const GpuPlacedText& line : t.lines)
      if (!drawRun(cr, face, line.text, size, line.x, line.y, true)) return false;
    return true;
  }
  // The only form that wraps text; in the others a line break makes the command fail.
  if (t.hasLayout) return drawParagraph(cr, face, t, size);
  return drawRun(cr, face, t.text, size, t.x, t.y, true);
}

}  // namespace ui::host_gtk
