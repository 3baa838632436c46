/*
 * Turns one box-drawing or block code into filled rectangles, lines or a stroked path that fit the
 * given cell geometry. drawBoxGlyph picks a routine by code: double corners, rounded corners,
 * diagonals and blocks have their own, and the other line codes are looked up in a table of arm
 * weights and drawn arm by arm. A GlyphWriter made for the call carries the list, the colour and
 * the running identity through these routines. The first append that fails ends the glyph and
 * decides the result. boxGlyphCommandEstimate goes through the same cases without drawing, so a
 * shape that gains commands needs its number raised there too.
 */
#include "ui/widgets/terminal_glyphs.h"

#include <algorithm>

#include "ui/paint/control_primitives.h"

namespace ui::widgets {
namespace {

// The member order is also the order of the table rows: {0, 1, 0, 1} means nothing up, light down,
// nothing left, light right.
struct Arms {
  std::uint8_t u, d, l, r;
};

// U+2500 to U+257F by code - 0x2500; {9,9,9,9} marks codes without arms.
constexpr Arms kArmTable[128] = {
    {0, 0, 1, 1}, {0, 0, 2, 2}, {1, 1, 0, 0}, {2, 2, 0, 0},  // 2500-2503
    {0, 0, 1, 1}, {0, 0, 2, 2}, {1, 1, 0, 0}, {2, 2, 0, 0},  // 2504-2507 dashed
    {0, 0, 1, 1}, {0, 0, 2, 2}, {1, 1, 0, 0}, {2, 2, 0, 0},  // 2508-250B dashed
    {0, 1, 0, 1}, {0, 1, 0, 2}, {0, 2, 0, 1}, {0, 2, 0, 2},  // 250C-250F down and right
    {0, 1, 1, 0}, {0, 1, 2, 0}, {0, 2, 1, 0}, {0, 2, 2, 0},  // 2510-2513 down and left
    {1, 0, 0, 1}, {1, 0, 0, 2}, {2, 0, 0, 1}, {2, 0, 0, 2},  // 2514-2517 up and right
    {1, 0, 1, 0}, {1, 0, 2, 0}, {2, 0, 1, 0}, {2, 0, 2, 0},  // 2518-251B up and left
    {1, 1, 0, 1}, {1, 1, 0, 2}, {2, 1, 0, 1}, {1, 2, 0, 1},  // 251C-251F vertical and right
    {2, 2, 0, 1}, {2, 1, 0, 2}, {1, 2, 0, 2}, {2, 2, 0, 2},  // 2520-2523
    {1, 1, 1, 0}, {1, 1, 2, 0}, {2, 1, 1, 0}, {1, 2, 1, 0},  // 2524-2527 vertical and left
    {2, 2, 1, 0}, {2, 1, 2, 0}, {1, 2, 2, 0}, {2, 2, 2, 0},  // 2528-252B
    {0, 1, 1, 1}, {0, 1, 2, 1}, {0, 1, 1, 2}, {0, 1, 2, 2},  // 252C-252F down and horizontal
    {0, 2, 1, 1}, {0, 2, 2, 1}, {0, 2, 1, 2}, {0, 2, 2, 2},  // 2530-2533
    {1, 0, 1, 1}, {1, 0, 2, 1}, {1, 0, 1, 2}, {1, 0, 2, 2},  // 2534-2537 up and horizontal
    {2, 0, 1, 1}, {2, 0, 2, 1}, {2, 0, 1, 2}, {2, 0, 2, 2},  // 2538-253B
    {1, 1, 1, 1}, {1, 1, 2, 1}, {1, 1, 1, 2}, {1, 1, 2, 2},  // 253C-253F vertical and horizontal
    {2, 1, 1, 1}, {1, 2, 1, 1}, {2, 2, 1, 1}, {2, 1, 2, 1},  // 2540-2543
    {2, 1, 1, 2}, {1, 2, 2, 1}, {1, 2, 1, 2}, {2, 1, 2, 2},  // 2544-2547
    {1, 2, 2, 2}, {2, 2, 2, 1}, {2, 2, 1, 2}, {2, 2, 2, 2},  // 2548-254B
    {0, 0, 1, 1}, {0, 0, 2, 2}, {1, 1, 0, 0}, {2, 2, 0, 0},  // 254C-254F dashed
    {0, 0, 3, 3}, {3, 3, 0, 0}, {0, 1, 0, 3}, {0, 3, 0, 1},  // 2550-2553
    {0, 3, 0, 3}, {0, 1, 3, 0}, {0, 3, 1, 0}, {0, 3, 3, 0},  // 2554-2557
    {1, 0, 0, 3}, {3, 0, 0, 1}, {3, 0, 0, 3}, {1, 0, 3, 0},  // 2558-255B
    {3, 0, 1, 0}, {3, 0, 3, 0}, {1, 1, 0, 3}, {3, 3, 0, 1},  // 255C-255F
    {3, 3, 0, 3}, {1, 1, 3, 0}, {3, 3, 1, 0}, {3, 3, 3, 0},  // 2560-2563
    {0, 1, 3, 3}, {0, 3, 1, 1}, {0, 3, 3, 3}, {1, 0, 3, 3},  // 2564-2567
    {3, 0, 1, 1}, {3, 0, 3, 3}, {1, 1, 3, 3}, {3, 3, 1, 1},  // 2568-256B
    {3, 3, 3, 3}, {9, 9, 9, 9}, {9, 9, 9, 9}, {9, 9, 9, 9},  // 256C-256F
    {9, 9, 9, 9}, {9, 9, 9, 9}, {9, 9, 9, 9}, {9, 9, 9, 9},  // 2570-2573
    {0, 0, 1, 0}, {1, 0, 0, 0}, {0, 0, 0, 1}, {0, 1, 0, 0},  // 2574-2577 light half lines
    {0, 0, 2, 0}, {2, 0, 0, 0}, {0, 0, 0, 2}, {0, 2, 0, 0},  // 2578-257B heavy half lines
    {0, 0, 1, 2}, {1, 2, 0, 0}, {0, 0, 2, 1}, {2, 1, 0, 0},  // 257C-257F mixed
};

// Quadrants U+2596 to U+259F: bit 0 upper left, 1 upper right, 2 lower left, 3 lower right.
constexpr std::uint8_t kQuadrants[10] = {4, 8, 1, 1 | 4 | 8, 1 | 8, 1 | 2 | 4, 1 | 2 | 8, 2, 2 | 4, 2 | 4 | 8};

// Half the full thickness drawTerminalRule gives a weight, which is how far an arm must run past
// the cell centre to cover the corner square. With t = 2 a light rule is 2 thick and gives 1, a
// heavy one is 4 thick and gives 2, and a double one spans 6 and gives 3.
float extension(std::uint8_t weight, float t) noexcept { return weight == 1 ? t / 2 : weight == 2 ? t : 1.5f * t; }

class GlyphWriter {
 public:
  // A first identity of 0 turns numbering off for the whole glyph, so its commands then carry 0
  // instead of counting up from it.
  GlyphWriter(paint::DisplayListBuffer& list, std::uint64_t firstIdentity, RenderColor color) noexcept
      : list_(list), id_(firstIdentity), use_(firstIdentity != 0), color_(color) {}

  bool fill(RenderRect r) noexcept { return paint::appendFillRect(list_, next(), r, color_) == PlatformError::Success; }
  bool rule(std::uint8_t style, TerminalRule rule, float t) noexcept {
    return drawTerminalRule(list_, id_, use_, style, rule, color_, t);
  }
  bool line(RenderPoint a, RenderPoint b, float t) noexcept {
    return paint::appendLine(list_, next(), a, b, t, color_) == PlatformError::Success;
  }
  // Strokes a straight piece from start to corner, then a quadratic curve to end. Room for the
  // three elements and for the command is tested before anything is written, so a refusal leaves
  // both stores and the identity as they were. When both are full the answer is PathsFull.
  BoxGlyphResult quadCorner(RenderPoint start, RenderPoint corner, RenderPoint control, RenderPoint end,
                            float t) noexcept {
    DisplayListSideData& side = *list_.side;
    if (kMaxRenderPathElements - side.pathElementCount < 3) return BoxGlyphResult::PathsFull;
    if (list_.count >= list_.capacity) return BoxGlyphResult::ListFull;
    PathElement* e = side.pathElements + side.pathElementCount;
    e[0] = PathElement{{start, {}, {}}, static_cast<std::uint8_t>(PathVerb::MoveTo)};
    e[1] = PathElement{{corner, {}, {}}, static_cast<std::uint8_t>(PathVerb::LineTo)};
    e[2] = PathElement{{control, end, {}}, static_cast<std::uint8_t>(PathVerb::QuadTo)};
    side.pathElementCount += 3;
    RenderCommand& c = list_.commands[list_.count++];
    c = RenderCommand{};
    c.kind = static_cast<std::uint8_t>(RenderCommandKind::StrokePath);
    c.strokePath.elementId = next();
    // The command points into the side store and holds no elements of its own, so those three must
    // stay in place as long as the list is used.
    c.strokePath.path = {e, 3};
    c.strokePath.strokeWidth = t;
    c.strokePath.paint = paint::solidPaint(color_);
    return BoxGlyphResult::Drawn;
  }

 private:
  // Takes one identity per call, whether or not the append that follows succeeds.
  std::uint64_t next() noexcept { return use_ ? id_++ : 0; }
  paint::DisplayListBuffer& list_;
  std::uint64_t id_;
  bool use_;
  RenderColor color_;
};

// ╔ ╗ ╚ ╝: sx +1 when the lines reach the right edge, sy +1 when they reach the bottom.
bool doubleCorner(GlyphWriter& w, const BoxGlyphGeometry& g, float sx, float sy) noexcept {
  const float t = g.stroke, v = g.left, W = g.width, y0 = g.top, y1 = g.top + g.lineHeight;
  const float cx = v + W / 2, cy = y0 + g.lineHeight / 2;
  // from is the end near the centre and the other end is the cell edge. For sx = -1 the edge lies
  // left of from, hence the min and abs that keep the rectangle's width positive.
  auto horizontal = [&](float y, float from) {
    const float to = sx > 0 ? v + W : v;
    return w.fill({std::min(from, to), y - t / 2, std::abs(to - from), t});
  };
  auto vertical = [&](float x, float from) {
    const float to = sy > 0 ? y1 : y0;
    return w.fill({x - t / 2, std::min(from, to), t, std::abs(to - from)});
  };
  // The outer pair meets beyond the centre and the inner pair short of it, so no line crosses the
  // gap. For sx = sy = 1, a cell 10 wide and 20 high at the origin and t = 1, the outer horizontal
  // is centred on y 9 from x 3.5, the inner on y 11 from x 5.5. The outer vertical is centred on x
  // 4 from y 8.5, the inner on x 6 from y 10.5.
  return horizontal(cy - sy * t, cx - sx * 1.5f * t) && horizontal(cy + sy * t, cx + sx * 0.5f * t) &&
         vertical(cx - sx * t, cy - sy * 1.5f * t) && vertical(cx + sx * t, cy + sy * 0.5f * t);
}

// Draws each arm from its cell edge to slightly past the centre. The weights must have come
// through boxDrawingArms, because a 9 from the table would be drawn as a double rule.
bool arms(GlyphWriter& w, const BoxGlyphGeometry& g, const Arms& a) noexcept {
  const float t = g.stroke, v = g.left, W = g.width, y0 = g.top, h = g.lineHeight, y1 = y0 + h;
  const float cx = v + W / 2, cy = y0 + h / 2;
  // Equal opposite arms become one rule over the full span, which saves commands and lets a merged
  // run be drawn in one go. The dashed codes have the same arms as the solid ones, so they come
  // out solid.
  if (a.u == 0 && a.d == 0 && a.l == a.r && a.l != 0) return w.rule(a.l, {v, cy, W, true}, t);
  if (a.l == 0 && a.r == 0 && a.u == a.d && a.u != 0) return w.rule(a.u, {cx, y0, h, false}, t);
  if (a.l != 0 && !w.rule(a.l, {v, cy, cx + extension(a.l, t) - v, true}, t)) return false;
  if (a.r != 0) {
    const float from = cx - extension(a.r, t);
    if (!w.rule(a.r, {from, cy, v + W - from, true}, t)) return false;
  }
  if (a.u != 0 && !w.rule(a.u, {cx, y0, cy + extension(a.u, t) - y0, false}, t)) return false;
  if (a.d != 0) {
    const float from = cy - extension(a.d, t);
    if (!w.rule(a.d, {cx, from, y1 - from, false}, t)) return false;
  }
  return true;
}

// Builds the arc and its vertical piece as a path, then fills the remaining horizontal piece. For
// 0x256D in a cell 8 wide and 16 high at the origin, r is 2: the path runs from (4, 16) to (4, 10)
// and curves around (4, 8) to (6, 8), and the rectangle covers x 6 to 8.
BoxGlyphResult roundedCorner(GlyphWriter& w, const BoxGlyphGeometry& g, std::uint32_t cp) noexcept {
  const float t = g.stroke, v = g.left, W = g.width, y0 = g.top, h = g.lineHeight, y1 = y0 + h;
  const float cx = v + W / 2, cy = y0 + h / 2, r = std::min(W, h) / 4;
  const bool down = cp == 0x256D || cp == 0x256E, right = cp == 0x256D || cp == 0x2570;
  const float edgeY = down ? y1 : y0, cornerY = down ? cy + r : cy - r, endX = right ? cx + r : cx - r;
  const BoxGlyphResult p = w.quadCorner({cx, edgeY}, {cx, cornerY}, {cx, cy}, {endX, cy}, t);
  if (p != BoxGlyphResult::Drawn) return p;
  const float edgeX = right ? v + W : v;
  return w.fill({std::min(endX, edgeX), cy - t / 2, std::abs(edgeX - endX), t}) ? BoxGlyphResult::Drawn
                                                                                : BoxGlyphResult::ListFull;
}

bool block(GlyphWriter& w, const BoxGlyphGeometry& g, std::uint32_t cp, RenderColor color,
           paint::DisplayListBuffer& list, std::uint64_t& firstIdentity) noexcept {
  const float v = g.left, W = g.width, y0 = g.top, h = g.lineHeight, cx = v + W / 2, cy = y0 + h / 2;
  if (cp == 0x2580) return w.fill({v, y0, W, h / 2});
  if (cp >= 0x2581 && cp <= 0x2588) {
    // Lower blocks grow from the bottom in eighths: 0x2581 gives k = 1/8, and 0x2588 gives 1, the
    // full cell.
    const float k = static_cast<float>(cp - 0x2580) / 8;
    return w.fill({v, y0 + h * (1 - k), W, h * k});
  }
  // Left blocks shrink as the code rises: 0x2589 covers 7/8 of the width and 0x258F covers 1/8.
  if (cp >= 0x2589 && cp <= 0x258F) return w.fill({v, y0, W * static_cast<float>(0x2590 - cp) / 8, h});
  if (cp == 0x2590) return w.fill({cx, y0, W / 2, h});
  if (cp >= 0x2591 && cp <= 0x2593) {
    RenderColor shaded = color;
    // The three shades scale the colour's own alpha by 0.25, 0.5 and 0.75, so a translucent colour
    // stays in proportion.
    shaded.a *= 0.25f * static_cast<float>(cp - 0x2590);
    // A second writer is needed because the colour is fixed at construction. It may start at
    // firstIdentity again since w has not issued any identity on this path.
    GlyphWriter s(list, firstIdentity, shaded);
    return s.fill({v, y0, W, h});
  }
  if (cp == 0x2594) return w.fill({v, y0, W, h / 8});
  if (cp == 0x2595) return w.fill({v + 0.875f * W, y0, W / 8, h});
  if (cp >= 0x2596 && cp <= 0x259F) {
    const std::uint8_t q = kQuadrants[cp - 0x2596];
    const RenderRect cells[4] = {
        {v, y0, W / 2, h / 2}, {cx, y0, W / 2, h / 2}, {v, cy, W / 2, h / 2}, {cx, cy, W / 2, h / 2}};
    // Bit i of the mask selects cells[i], so the two orders must match. 0x2599 has mask 1 | 4 | 8
    // and fills all but the upper right quarter.
    for (int i = 0; i < 4; ++i)
      if ((q & (1u << i)) != 0 && !w.fill(cells[i])) return false;
    return true;
  }
  // A code outside the handled ranges draws nothing and still counts as success.
  return true;
}

}  // namespace

// These shapes look the same stretched over a wide span as repeated per cell. A left block such as
// 0x2589 does not qualify: over three cells it would become one long bar at 7/8 of the span.
bool isMergingBoxCode(std::uint32_t cp) noexcept {
  return cp == 0x2500 || cp == 0x2501 || cp == 0x2550 || (cp >= 0x2580 && cp <= 0x2588) ||
         (cp >= 0x2591 && cp <= 0x2594);
}

BoxArms boxDrawingArms(std::uint32_t cp) noexcept {
  if (cp < 0x2500 || cp > 0x257F) return {};
  const Arms& a = kArmTable[cp - 0x2500];
  if (a.u == 9) return {};
  return {true, a.u, a.d, a.l, a.r};
}

// Each figure covers the shape's commands plus one for an underline. A double corner has four
// rectangles and gives 5, a quadrant code has at most three and gives 4. The merging codes share
// the figure of the double horizontal line, two plus one.
std::uint64_t boxGlyphCommandEstimate(std::uint32_t cp) noexcept {
  if (isMergingBoxCode(cp)) return 3;
  if (cp == 0x2554 || cp == 0x2557 || cp == 0x255A || cp == 0x255D) return 5;
  if (const BoxArms a = boxDrawingArms(cp); a.present) {
    const bool straight = (a.up == 0 && a.down == 0 && a.left == a.right && a.left != 0) ||
                          (a.left == 0 && a.right == 0 && a.up == a.down && a.up != 0);
    if (straight) return (a.left == 3 || a.up == 3) ? 3 : 2;
    auto share = [](std::uint8_t weight) -> std::uint64_t { return weight == 0 ? 0 : weight == 3 ? 2 : 1; };
    return 1 + share(a.up) + share(a.down) + share(a.left) + share(a.right);
  }
  if ((cp >= 0x256D && cp <= 0x2570) || cp == 0x2573) return 3;
  if (cp >= 0x2596 && cp <= 0x259F) return 4;
  return 2;
}

bool drawTerminalRule(paint::DisplayListBuffer& list, std::uint64_t& id, bool useIdentity, std::uint8_t style,
                      TerminalRule rule, RenderColor color, float t) noexcept {
  auto one = [&](float offset, float thickness) {
    const RenderRect r = rule.horizontal ? RenderRect{rule.x, rule.y + offset - thickness / 2, rule.length, thickness}
                                         : RenderRect{rule.x + offset - thickness / 2, rule.y, thickness, rule.length};
    const std::uint64_t own = useIdentity ? id++ : 0;
    return paint::appendFillRect(list, own, r, color) == PlatformError::Success;
  };
  if (style == 1) return one(0, t);
  if (style == 2) return one(0, 2 * t);
  // The strokes cover -1.5t to -0.5t and 0.5t to 1.5t, which leaves a gap of t on the axis.
  return one(-t, t) && one(t, t);
}

BoxGlyphResult drawBoxGlyph(paint::DisplayListBuffer& list, std::uint32_t cp, const BoxGlyphGeometry& g,
                            RenderColor color, std::uint64_t firstIdentity, bool underline,
                            std::uint64_t underlineIdentity) noexcept {
  GlyphWriter w(list, firstIdentity, color);
  bool ok = true;
  // The four double corners also have entries in the arm table, so they must be tested before the
  // lookup. There their arms would run across the gap between the lines.
  if (cp == 0x2554) ok = doubleCorner(w, g, 1, 1);
  else if (cp == 0x2557) ok = doubleCorner(w, g, -1, 1);
  else if (cp == 0x255A) ok = doubleCorner(w, g, 1, -1);
  else if (cp == 0x255D) ok = doubleCorner(w, g, -1, -1);
  else if (const BoxArms a = boxDrawingArms(cp); a.present) ok = arms(w, g, {a.up, a.down, a.left, a.right});
  else if (cp >= 0x256D && cp <= 0x2570) {
    // Returned directly because this is the one shape that can also fail with PathsFull, which the
    // ok flag cannot express.
    if (const BoxGlyphResult r = roundedCorner(w, g, cp); r != BoxGlyphResult::Drawn) return r;
  } else if (cp >= 0x2571 && cp <= 0x2573) {
    const float v = g.left, W = g.width, y0 = g.top, y1 = g.top + g.lineHeight;
    // 0x2571 rises to the right, 0x2572 falls, and 0x2573 passes both tests and gets the two
    // lines.
    if (cp != 0x2572) ok = w.line({v, y1}, {v + W, y0}, g.stroke);
    if (ok && cp != 0x2571) ok = w.line({v, y0}, {v + W, y1}, g.stroke);
  } else {
    ok = block(w, g, cp, color, list, firstIdentity);
  }
  if (!ok) return BoxGlyphResult::ListFull;
  // With top 0 and line height 16 the bar covers y 14 to 15, leaving one unit below it.
  if (underline && paint::appendFillRect(list, underlineIdentity, {g.left, g.top + g.lineHeight - 2, g.width, 1},
                                         color) != PlatformError::Success)
    return BoxGlyphResult::ListFull;
  return BoxGlyphResult::Drawn;
}

}  // namespace ui::widgets
