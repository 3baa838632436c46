/*
 * Draws one planned command at a time into an RGBA surface on the CPU. drawReferenceCommand clips
 * the command's device bounds, rounds them outwards to a span of whole pixels and, if the context
 * has a raster cache, tries a stored picture first; otherwise drawUncached picks the drawer by
 * kind. The drawers here write c.pixels without further bounds checks, so they rely on the span
 * lying inside the surface. Rounded shapes and paths blend by coverage, while lines and
 * sharp-cornered strokes take or leave a pixel by its centre.
 */
#include "ui/frame/reference_render.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "ui/frame/image_draw.h"
#include "ui/frame/raster_cache.h"
#include "ui/frame/text_draw.h"

namespace ui::frame {

namespace {

float clamp01(float v) noexcept { return std::max(std::min(v, 1.0f), 0.0f); }

struct DrawArea {
  PixelSpan span;
  RenderRect rect;  // the drawing rectangle
};

// A limit of 32 turns -3 into 0 and 40 into 32. NaN and infinities give 0, so a span with an
// infinite right edge becomes empty and draws nothing. The fraction is cut off, so rounding up or
// down is left to the caller.
std::int64_t clampEdge(double v, std::uint64_t limit) noexcept {
  if (!std::isfinite(v)) return 0;
  return static_cast<std::int64_t>(std::clamp(v, 0.0, static_cast<double>(limit)));
}

PixelRgba pixelAt(const ReferenceRenderContext& c, std::int64_t x, std::int64_t y) noexcept {
  const std::uint8_t* p = c.pixels + (static_cast<std::uint64_t>(y) * c.width + static_cast<std::uint64_t>(x)) * 4;
  return {p[0], p[1], p[2], p[3]};
}

void sourceOver(const ReferenceRenderContext& c, std::int64_t x, std::int64_t y, const RenderColor& colour,
                float opacity) noexcept {
  const PixelRgba out = blendOverSrgb(pixelAt(c, x, y), colour, opacity);
  std::uint8_t* p = c.pixels + (static_cast<std::uint64_t>(y) * c.width + static_cast<std::uint64_t>(x)) * 4;
  p[0] = out.r, p[1] = out.g, p[2] = out.b, p[3] = out.a;
}

RenderColor sampleAt(const Paint& paint, const RenderTransform& t, std::int64_t x, std::int64_t y) noexcept {
  if ((paint.tag & 1) == 0) return paint.color;  // what samplePaint gives a solid paint
  return samplePaint(paint, t, static_cast<float>(x) + 0.5f, static_cast<float>(y) + 0.5f);
}

// A length has no single scale under an uneven transform, so the longer axis decides: with a = 2,
// d = 3 and no skew, a width of 1 becomes 3. The floor keeps the result above 0 for a collapsed
// transform.
float lengthScale(const RenderTransform& t) noexcept {
  return std::max({std::hypot(t.a, t.b), std::hypot(t.c, t.d), 0.0001f});
}

template <typename Fn>
void forEachPixel(const PixelSpan& s, Fn fn) noexcept {
  for (std::int64_t y = s.y0; y < s.y1; ++y)
    for (std::int64_t x = s.x0; x < s.x1; ++x) fn(x, y, static_cast<float>(x) + 0.5f, static_cast<float>(y) + 0.5f);
}

struct Box {
  float x, y, w, h;
};

// The coverage of a box with quadrant radii at many points: the centre, half sizes and radii
// (each clamped to half the shorter side) worked out once. A box with an empty side covers
// nothing.
struct BoxShape {
  bool empty;
  float cx, cy, hx, hy;
  CornerRadii r;

  // The negated comparisons also count a NaN side as empty. Radii are clamped only for a box that
  // is not empty, because std::clamp with a negative upper limit is undefined. A 10 x 4 box has a
  // limit of 2, so a radius of 5 becomes 2.
  BoxShape(const Box& b, const CornerRadii& radii) noexcept
      : empty(!(b.w > 0) || !(b.h > 0)), cx(b.x + b.w / 2), cy(b.y + b.h / 2), hx(b.w / 2), hy(b.h / 2), r{} {
    const float limit = std::min(b.w, b.h) / 2;
    auto clampR = [limit](float v) { return std::clamp(v, 0.0f, limit); };
    if (!empty) r = {clampR(radii.topLeft), clampR(radii.topRight), clampR(radii.bottomRight), clampR(radii.bottomLeft)};
  }

  [[nodiscard]] float coverage(float px, float py) const noexcept {
    if (empty) return 0;
    const bool left = px < cx, top = py < cy;
    const float radius = top ? (left ? r.topLeft : r.topRight) : (left ? r.bottomLeft : r.bottomRight);
    return roundedBoxCoverage(cx, cy, hx, hy, radius, px, py);
  }
};

// The radius is scaled, then grown or shrunk, then limited: 4 at scale 2 with a grow of -3 gives
// 5, and a limit of 4 makes it 4. A negative limit counts as 0.
CornerRadii scaledRadii(const CornerRadii& r, float s, float grow, float limit) noexcept {
  auto f = [&](float v) { return std::clamp(std::max(v * s + grow, 0.0f), 0.0f, std::max(limit, 0.0f)); };
  return {f(r.topLeft), f(r.topRight), f(r.bottomRight), f(r.bottomLeft)};
}

bool anyPositive(const CornerRadii& r) noexcept {
  return r.topLeft > 0 || r.topRight > 0 || r.bottomRight > 0 || r.bottomLeft > 0;
}

void drawRoundedFill(const ReferenceRenderContext& c, const RenderPlanEntry& e, const PixelSpan& span) noexcept {
  const FillRoundedRectCommand& cmd = e.command.fillRoundedRect;
  const RenderRect d = transformRectBounds(cmd.rect, e.transform);
  const float s = std::max(std::hypot(e.transform.a, e.transform.b), 0.0001f);
  const CornerRadii radii = scaledRadii(cmd.radii, s, 0, std::min(d.width, d.height) / 2);
  if (anyPositive(radii) && d.width > 0 && d.height > 0) {
    const BoxShape box({d.x, d.y, d.width, d.height}, radii);
    // A fully covered pixel of opaque solid paint takes the paint's colour, as blendCoverageAt
    // stores it there.
    const bool opaque = (cmd.paint.tag & 1) == 0 && clampUnit(clampUnit(e.opacity) * cmd.paint.color.a) == 1.0f;
    const std::uint8_t bytes[4] = {toByte(cmd.paint.color.r), toByte(cmd.paint.color.g), toByte(cmd.paint.color.b), 255};
    if (!opaque) {
      forEachPixel(span, [&](std::int64_t x, std::int64_t y, float px, float py) {
        const float cov = box.coverage(px, py);
        if (cov > 0)
          blendCoverageAt(c.width, c.pixels, static_cast<std::uint64_t>(x), static_cast<std::uint64_t>(y),
                          sampleAt(cmd.paint, e.transform, x, y), false, cov, e.opacity);
      });
      return;
    }
    CoverageBlender blender{cmd.paint.color, false, e.opacity};
    for (std::int64_t y = span.y0; y < span.y1; ++y) {
      const float py = static_cast<float>(y) + 0.5f;
      // Draws an edge pixel; true, drawing nothing, for a fully covered one.
      auto edge = [&](std::int64_t x) {
        // Asking about a pixel also blends it, so each pixel may be asked only once; a second
        // blend would make the edge too strong.
        const float cov = box.coverage(static_cast<float>(x) + 0.5f, py);
        if (cov >= 1) return true;
        if (cov > 0) blender.blend(c.width, c.pixels, static_cast<std::uint64_t>(x), static_cast<std::uint64_t>(y), cov);
        return false;
      };
      // On either side of the centre the coverage test is a monotone function of the pixel, so
      // the fully covered pixels of a row are one run: the edges are scanned in from both ends
      // and the run between the first and last covered pixels is filled.
      std::int64_t from = span.x0;
      while (from < span.x1 && !edge(from)) ++from;
      // No pixel of this row is fully covered, and the scan has already blended the partial ones.
      if (from == span.x1) continue;
      // The pixel at from is known to be covered, so the scan back stops there at the latest and
      // blends nothing twice. With a span of 0 to 10 and pixels 3 to 7 covered, the left scan
      // handles 0 to 2, this one 9 and 8, and the loop fills 3 to 7.
      std::int64_t to = span.x1 - 1;
      while (to > from && !edge(to)) --to;
      std::uint8_t* row = c.pixels + (static_cast<std::uint64_t>(y) * c.width + static_cast<std::uint64_t>(from)) * 4;
      for (std::int64_t x = from; x <= to; ++x, row += 4) std::memcpy(row, bytes, 4);
    }
    return;
  }
  // Without radii a pixel belongs to the rectangle if its centre does. The test is half-open, so
  // of two rectangles that share an edge at x = 2.5 only the right one takes the pixel centred
  // there.
  forEachPixel(span, [&](std::int64_t x, std::int64_t y, float px, float py) {
    if (px >= d.x && px < d.x + d.width && py >= d.y && py < d.y + d.height)
      sourceOver(c, x, y, sampleAt(cmd.paint, e.transform, x, y), e.opacity);
  });
}

void drawStrokeRect(const ReferenceRenderContext& c, const RenderPlanEntry& e, const PixelSpan& span) noexcept {
  const StrokeRectCommand& cmd = e.command.strokeRect;
  const RenderRect d = transformRectBounds(cmd.rect, e.transform);
  const float s = lengthScale(e.transform);
  const float width = std::max(cmd.strokeWidth, 0.0f) * s;
  if (!(width > 0)) return;
  const float hw = width / 2;
  const Box outer{d.x - hw, d.y - hw, d.width + width, d.height + width};
  // The limit keeps the hole from turning inside out. For a 10 x 4 rectangle and a width of 6,
  // outer is 16 x 10, shrink is 2 rather than 3 and inner is 6 x 0, which covers nothing, so the
  // stroke comes out solid.
  const float shrink = std::min(hw, std::min(d.width, d.height) / 2);
  const Box inner{d.x + shrink, d.y + shrink, std::max(d.width - 2 * shrink, 0.0f), std::max(d.height - 2 * shrink, 0.0f)};
  const CornerRadii base = scaledRadii(cmd.radii, s, 0, 1e30f);
  if (anyPositive(base)) {
    // Outer corners grow by half the width and inner ones shrink by it, which keeps both arcs on
    // one centre and the ring evenly wide. At scale 1 a radius of 4 and a width of 6 give 7
    // outside and 1 inside.
    const CornerRadii ro = scaledRadii(cmd.radii, s, hw, std::min(outer.w, outer.h) / 2);
    const CornerRadii ri = scaledRadii(cmd.radii, s, -hw, std::min(inner.w, inner.h) / 2);
    const BoxShape outerShape(outer, ro), innerShape(inner, ri);
    const bool solid = (cmd.paint.tag & 1) == 0;
    CoverageBlender blender{cmd.paint.color, false, e.opacity};
    forEachPixel(span, [&](std::int64_t x, std::int64_t y, float px, float py) {
      const float cov = clamp01(outerShape.coverage(px, py) - innerShape.coverage(px, py));
      if (!(cov > 0)) return;
      if (solid) blender.blend(c.width, c.pixels, static_cast<std::uint64_t>(x), static_cast<std::uint64_t>(y), cov);
      else
        blendCoverageAt(c.width, c.pixels, static_cast<std::uint64_t>(x), static_cast<std::uint64_t>(y),
                        sampleAt(cmd.paint, e.transform, x, y), false, cov, e.opacity);
    });
    return;
  }
  // Sharp corners take a road without antialiasing. The outer outline gets half the width as its
  // corner radius, so the stroke turns corners in a round join, while the hole keeps square
  // corners.
  const RoundedRectRegion outerRegion = roundedRectRegion({outer.x, outer.y, outer.w, outer.h}, {hw, hw, hw, hw});
  const RoundedRectRegion innerRegion = roundedRectRegion({inner.x, inner.y, inner.w, inner.h}, {0, 0, 0, 0});
  forEachPixel(span, [&](std::int64_t x, std::int64_t y, float px, float py) {
    if (!outerRegion.contains(px, py) || innerRegion.contains(px, py)) return;
    sourceOver(c, x, y, sampleAt(cmd.paint, e.transform, x, y), e.opacity);
  });
}

// hypot(dx, dy) <= r. The squared distance in double settles every point farther than a
// millionth of r from the circle (hypotf is within an ulp or two); only those near it ask hypotf.
bool withinDistance(float dx, float dy, float r) noexcept {
  const double d2 = static_cast<double>(dx) * dx + static_cast<double>(dy) * dy, r2 = static_cast<double>(r) * r;
  if (d2 < r2 * (1 - 1e-6)) return true;
  if (d2 > r2 * (1 + 1e-6)) return false;
  return std::hypot(dx, dy) <= r;
}

void drawLine(const ReferenceRenderContext& c, const RenderPlanEntry& e, const PixelSpan& span) noexcept {
  const DrawLineCommand& cmd = e.command.line;
  const RenderTransform& t = e.transform;
  const float p0x = t.a * cmd.start.x + t.c * cmd.start.y + t.e, p0y = t.b * cmd.start.x + t.d * cmd.start.y + t.f;
  const float p1x = t.a * cmd.end.x + t.c * cmd.end.y + t.e, p1y = t.b * cmd.end.x + t.d * cmd.end.y + t.f;
  const float width = cmd.strokeWidth * lengthScale(t);
  if (!(width > 0)) return;
  const float dx = p1x - p0x, dy = p1y - p0y, ll = dx * dx + dy * dy;
  forEachPixel(span, [&](std::int64_t x, std::int64_t y, float px, float py) {
    float qx = p0x, qy = p0y;
    // A line shorter than a thousandth of a pixel is treated as its start point, which avoids
    // dividing by a length near 0 and leaves a dot.
    if (ll > 1e-6f) {
      // Clamping the position along the line makes its ends round. For a line from (0, 0) to (10,
      // 0) the centre (12.5, 0.5) gives 1.25, becomes 1 and is measured from (10, 0), about 2.55
      // away, so a width of 6 includes it.
      const float tt = std::clamp(((px - p0x) * dx + (py - p0y) * dy) / ll, 0.0f, 1.0f);
      qx = p0x + tt * dx, qy = p0y + tt * dy;
    }
    if (withinDistance(px - qx, py - qy, width / 2)) sourceOver(c, x, y, sampleAt(cmd.paint, t, x, y), e.opacity);
  });
}

// A solid colour is the same at every pixel: an opaque one is stored as it is, a translucent
// one blended pixel by pixel; gradients are sampled at each centre.
void drawFillRect(const ReferenceRenderContext& c, const RenderPlanEntry& e, const PixelSpan& span) noexcept {
  // The rectangle itself is not looked at: the whole span is filled, so the caller's rounding
  // widens fractional edges to whole pixels.
  const Paint& paint = e.command.fillRect.paint;
  if ((paint.tag & 1) == 0) {
    const PixelRgba opaque = blendOverSrgb({0, 0, 0, 0}, paint.color, e.opacity);
    // The byte test alone is not enough, since an alpha a little below 1 can round to 255 and
    // still has to blend with what lies beneath.
    if (opaque.a == 255 && clamp01(clamp01(e.opacity) * paint.color.a) == 1.0f) {
      // Four pixels of the colour per store, then the rest one by one.
      const std::uint8_t bytes[16] = {opaque.r, opaque.g, opaque.b, 255, opaque.r, opaque.g, opaque.b, 255,
                                      opaque.r, opaque.g, opaque.b, 255, opaque.r, opaque.g, opaque.b, 255};
      const auto n = static_cast<std::uint64_t>(span.x1 - span.x0);
      for (std::int64_t y = span.y0; y < span.y1; ++y) {
        std::uint8_t* row = c.pixels + (static_cast<std::uint64_t>(y) * c.width + static_cast<std::uint64_t>(span.x0)) * 4;
        std::uint64_t x = 0;
        for (; x + 4 <= n; x += 4) std::memcpy(row + x * 4, bytes, 16);
        for (; x < n; ++x) std::memcpy(row + x * 4, bytes, 4);
      }
      return;
    }
  }
  forEachPixel(span, [&](std::int64_t px, std::int64_t py, float, float) {
    sourceOver(c, px, py, sampleAt(paint, e.transform, px, py), e.opacity);
  });
}

PlatformError drawPath(const ReferenceRenderContext& c, const RenderPlanEntry& e, const PixelSpan& span) noexcept {
  if (c.edges == nullptr) return PlatformError::ReferenceRenderUnsupportedCommand;
  EdgeList& list = *c.edges;
  // The list is reused from one command to the next, so the edges of the last path have to go
  // first.
  list.clear();
  const bool fill = (e.command.kind & 15) == 9;
  if (list.hook != nullptr) {
    // A vector raster program flattens and covers the path instead of the built-in rasteriser.
    const RenderPath& path = fill ? e.command.fillPath.path : e.command.strokePath.path;
    const Paint& paint = fill ? e.command.fillPath.paint : e.command.strokePath.paint;
    float width = 0;
    if (!fill) {
      width = std::max(e.command.strokePath.strokeWidth, 0.0f) * lengthScale(e.transform);
      if (!(width > 0)) return PlatformError::Success;
    }
    const FillTarget target{c.width, c.height, c.pixels, &paint, e.transform, e.opacity, false};
    // The fill flag also serves as the even-odd flag: fills use that rule and strokes do not, so
    // overlapping pieces of a stroke do not cancel out. Whichever error the hook road reports, the
    // caller sees the one unsupported-command error.
    return rasterizePathWithHook(list, path.elements, path.count, e.transform, !fill, width,
                                 !fill && (e.command.strokePath.roundCap & 1) != 0, fill, span, target) ==
                   PlatformError::Success
               ? PlatformError::Success
               : PlatformError::ReferenceRenderUnsupportedCommand;
  }
  const Paint* paint;
  if (fill) {
    const FillPathCommand& cmd = e.command.fillPath;
    paint = &cmd.paint;
    if (!flattenPathToEdges(cmd.path.elements, cmd.path.count, e.transform, list))
      return PlatformError::ReferenceRenderUnsupportedCommand;
  } else {
    const StrokePathCommand& cmd = e.command.strokePath;
    paint = &cmd.paint;
    const float width = std::max(cmd.strokeWidth, 0.0f) * lengthScale(e.transform);
    if (!(width > 0)) return PlatformError::Success;
    if (strokePathToEdges(cmd.path.elements, cmd.path.count, e.transform, width, (cmd.roundCap & 1) != 0, list) !=
        PlatformError::Success)
      return PlatformError::ReferenceRenderUnsupportedCommand;
  }
  const FillTarget target{c.width, c.height, c.pixels, paint, e.transform, e.opacity, false};
  if (fillEdgeList(list, fill, span, target) != PlatformError::Success)
    return PlatformError::ReferenceRenderUnsupportedCommand;
  return PlatformError::Success;
}

}  // namespace

static PlatformError drawUncached(const ReferenceRenderContext& c, const RenderPlanEntry& e, unsigned kind,
                                  const RenderRect& drawing, const PixelSpan& span) noexcept;

PlatformError drawReferenceCommand(const ReferenceRenderContext& c, const RenderPlanEntry& e,
                                   const FrameClip& clip) noexcept {
  float x = e.deviceBounds.x, y = e.deviceBounds.y, w = e.deviceBounds.width, h = e.deviceBounds.height;
  // Bounds with x 10 and width -4 become x 6 and width 4; x has to move while w is still negative.
  if (w < 0) x += w, w = -w;
  if (h < 0) y += h, h = -h;
  if (clip.present != 0) {
    // The far edges are worked out before x and y move, because they depend on the old values.
    // Bounds that miss the clip leave w or h at 0 or below, which the next test catches.
    const float x1 = std::min(x + w, clip.x + clip.width), y1 = std::min(y + h, clip.y + clip.height);
    x = std::max(x, clip.x), y = std::max(y, clip.y);
    w = x1 - x, h = y1 - y;
  }
  if (!(w > 0) || !(h > 0)) return PlatformError::Success;
  const unsigned kind = e.command.kind & 15u;
  // Bounds without area have already returned success, so an unknown kind is reported only when
  // there is something left to draw.
  if (kind < 5 || kind > 14) return PlatformError::ReferenceRenderUnsupportedCommand;
  // Rounding outwards keeps pixels that are only partly covered: x 2.3 and w 3 give 2 to 6. The
  // sums are taken in double so that float rounding does not move the far edge.
  const PixelSpan span{clampEdge(std::floor(x), c.width), clampEdge(std::floor(y), c.height),
                       clampEdge(std::ceil(static_cast<double>(x) + w), c.width),
                       clampEdge(std::ceil(static_cast<double>(y) + h), c.height)};
  if (c.width == 0 || c.height == 0 || span.x0 >= span.x1 || span.y0 >= span.y1) return PlatformError::Success;
  if (c.rasterCache != nullptr) {
    // Has to come before the drawing, since the key includes the pixels beneath. For a kind that
    // is not cached the entry is invalid, and both the lookup and the store then do nothing.
    const RasterCacheEntry cached = rasterCacheEntryFor(c, e, {x, y, w, h}, span);
    if (drawCachedRaster(c, cached, span)) return PlatformError::Success;
    const PlatformError status = drawUncached(c, e, kind, {x, y, w, h}, span);
    // A failed draw may have left part of a picture, which must not come back later as a hit.
    if (status == PlatformError::Success) {
      storeRasterRegion(c.width, c.pixels, cached,
                        {static_cast<std::uint64_t>(span.x0), static_cast<std::uint64_t>(span.y0),
                         static_cast<std::uint64_t>(span.x1 - span.x0), static_cast<std::uint64_t>(span.y1 - span.y0), 1});
    }
    return status;
  }
  return drawUncached(c, e, kind, {x, y, w, h}, span);
}

static PlatformError drawUncached(const ReferenceRenderContext& c, const RenderPlanEntry& e, unsigned kind,
                                  const RenderRect& drawing, const PixelSpan& span) noexcept {
  const float x = drawing.x, y = drawing.y, w = drawing.width, h = drawing.height;
  // Image and text get the clipped rectangle with its fractions, text without a span; the other
  // kinds work from the whole-pixel span.
  switch (kind) {
    case 5: drawFillRect(c, e, span); return PlatformError::Success;
    case 6: drawStrokeRect(c, e, span); return PlatformError::Success;
    case 7: drawRoundedFill(c, e, span); return PlatformError::Success;
    case 8: drawLine(c, e, span); return PlatformError::Success;
    case 9:
    case 10: return drawPath(c, e, span);
    case 11: return drawImageCommand(c, e, {x, y, w, h}, span);
    case 12: return drawTextCommand(c, e, {x, y, w, h});
    case 13: return drawShadowCommand(c, e, span);
    case 14: return drawBlurCommand(c, e, span);
    default: return PlatformError::ReferenceRenderUnsupportedCommand;
  }
}

}  // namespace ui::frame
