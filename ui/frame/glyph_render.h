// Software text from real glyph outlines: a glyph of the embedded TrueType fonts (or of the
// frame's font table) is read from its glyf table, composites included, placed in its box,
// flattened and scan-converted, and blended in the text colour in stored sRGB values. Whatever
// cannot be drawn as an outline (an undecodable sequence, a character the font lacks, a damaged
// or overly complex glyph) is drawn as a solid box filling the glyph's box.
//
// The outline and the edge list live in a per-thread block allocated on a thread's first glyph;
// the coverage of the built-in fonts' glyphs is kept per thread and reused for a glyph drawn
// again under the very same transform and pixel span.
#pragma once

#include <cstdint>

#include "ui/frame/reference_render.h"
#include "ui/text/embedded_fonts.h"

namespace ui::frame {

inline constexpr std::uint64_t kMaxGlyphElements = 1408;

// A parsed TrueType font: the estimate's tables and where its outlines are.
struct FontRecord {
  FontTables tables;
  std::uint32_t loca, locaLength;
  std::uint32_t glyf, glyfLength;
  bool longLoca;  // indexToLocFormat 1: 32-bit offsets
};

struct GlyphOutline {
  std::uint64_t count;
  PathElement elements[kMaxGlyphElements];
};

[[nodiscard]] FontRecord parseFontRecord(std::span<const std::uint8_t> bytes) noexcept;

// The built-in record of a face: the monospaced font for face 2, the proportional one otherwise.
[[nodiscard]] const FontRecord& builtInFontRecord(std::uint64_t face) noexcept;

// Appends the glyph's contours, each point mapped by m, to the outline: Success, FontParseFailed,
// FontGlyphTooComplex or VectorPathTooComplex (more than 1,408 elements).
[[nodiscard]] PlatformError loadGlyphOutline(const FontRecord& font, std::uint16_t glyph, const RenderTransform& m,
                                             GlyphOutline& outline, std::uint32_t depth) noexcept;

struct GlyphBox {
  float x, y, width, height;  // in the text's local coordinates
};

// Draws one glyph; never fails (what cannot be drawn becomes a box).
void drawGlyph(const ReferenceRenderContext& context, const RenderPlanEntry& entry, const TextSource& source,
               const RenderColor& colour, const RenderRect& clip, std::uint32_t codePoint, bool valid,
               const GlyphBox& box, float penX, float baseline) noexcept;

// For tests: turns the calling thread's reuse of kept glyph coverage off (forgetting what it
// kept) or on again (on by default), and counts the glyphs it composited from kept coverage.
void setGlyphCoverageReuse(bool on) noexcept;
[[nodiscard]] std::uint64_t glyphCoverageReuses() noexcept;

}  // namespace ui::frame
