// Box-drawing and block characters (U+2500 to U+259F) of a terminal drawn as rectangles, lines
// and paths sized to the cell grid, so that frames, tables and bar graphs join from cell to cell
// at any font size.
#pragma once

#include <cstdint>

#include "ui/paint/display_list.h"
#include "ui/runtime/render_records.h"

namespace ui::widgets {

[[nodiscard]] constexpr bool isTerminalBoxCode(std::uint32_t cp) noexcept { return cp >= 0x2500 && cp <= 0x259F; }

// Codes drawn once over a run of equal neighbouring cells.
[[nodiscard]] bool isMergingBoxCode(std::uint32_t cp) noexcept;

// Arm weights: 0 none, 1 light, 2 heavy, 3 double.
struct BoxArms {
  bool present;
  std::uint8_t up, down, left, right;
};
[[nodiscard]] BoxArms boxDrawingArms(std::uint32_t cp) noexcept;

// The commands one box cell (or merged span) is estimated to take, its own share only.
[[nodiscard]] std::uint64_t boxGlyphCommandEstimate(std::uint32_t cp) noexcept;

// One glyph's place: span left v and width W, row top y0 and line height, stroke t.
struct BoxGlyphGeometry {
  float left, width;
  float top, lineHeight;
  float stroke;
};

enum class BoxGlyphResult : std::uint8_t { Drawn, ListFull, PathsFull };

// Appends the shape of cp in color. Identities are firstIdentity + k for its k-th command (0
// when firstIdentity is 0). With underline, a 1-unit bar above the row's bottom follows
// (underlineIdentity). Nothing is rolled back on failure.
[[nodiscard]] BoxGlyphResult drawBoxGlyph(paint::DisplayListBuffer& list, std::uint32_t cp, const BoxGlyphGeometry& g,
                                          RenderColor color, std::uint64_t firstIdentity, bool underline,
                                          std::uint64_t underlineIdentity) noexcept;

// A rule (x, y, length along its axis): style 1 one rectangle of thickness t centred on the
// axis, 2 one of 2t, 3 and 0 two of t with centre lines at -t and +t. Appends with identity id
// (and id + 1 for the second rectangle, when useIdentity); the next identity, or nothing when the
// list is full.
struct TerminalRule {
  float x, y, length;
  bool horizontal;
};
[[nodiscard]] bool drawTerminalRule(paint::DisplayListBuffer& list, std::uint64_t& id, bool useIdentity,
                                    std::uint8_t style, TerminalRule rule, RenderColor color, float t) noexcept;

}  // namespace ui::widgets
