// The pixel-level operations every software drawing ends in: sampling a paint at a pixel centre,
// blending over one pixel, testing and covering rounded rectangles, bounding a transformed
// rectangle.
//
// Surfaces are RGBA, 4 bytes a pixel, straight alpha, sRGB-encoded colour, rows without padding.
// Source-over blends the stored sRGB values; a partly covered edge pixel of fully opaque paint is
// blended in linear light instead, so anti-aliased edges keep their apparent weight.
//
// The sRGB tables are built once per process from the exact formulas, evaluated in double and
// rounded to f32 once, so every machine makes the same bytes whatever libm variant it loads.
#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>

#include "ui/runtime/render_records.h"

namespace ui::frame {

struct PixelRgba {
  std::uint8_t r, g, b, a;
};

// Entry i: the linear value of the 8-bit sRGB value i.
[[nodiscard]] const float* srgbDecodeTable() noexcept;
// Entry i: the sRGB-encoded value of linear i / 4095.
[[nodiscard]] const float* srgbEncodeTable() noexcept;

[[nodiscard]] float srgbDecode(double c) noexcept;
[[nodiscard]] float srgbEncode(double l) noexcept;

// toByte(srgbEncode(l)), the same byte for every l, mostly without pow: the linear value at which
// each byte begins is found once by bisection of the formula itself, and only a value within
// 2e-9 of such a start (where a last-bit error of pow could matter) takes the formula.
[[nodiscard]] std::uint8_t srgbEncodeByte(double l) noexcept;

// clamp(v, 0, 1), a NaN giving 1.
[[nodiscard]] inline float clampUnit(float v) noexcept { return !(v < 1.0f) ? 1.0f : v > 0.0f ? v : 0.0f; }

// round(clamp(v, 0, 1) * 255), halves away from zero. The value is never negative, so the
// truncation is the floor.
[[nodiscard]] inline std::uint8_t toByte(float v) noexcept {
  return static_cast<std::uint8_t>(static_cast<std::uint32_t>(clampUnit(v) * 255.0f + 0.5f));
}

// Entry i: i / 255 in f32, the value the division gives.
inline constexpr std::array<float, 256> kByteFractions = [] {
  std::array<float, 256> t{};
  for (int i = 0; i < 256; ++i) t[static_cast<std::size_t>(i)] = static_cast<float>(i) / 255.0f;
  return t;
}();

// The box of the four transformed corners of the normalised rectangle.
[[nodiscard]] RenderRect transformRectBounds(const RenderRect& rect, const RenderTransform& t) noexcept;

// The paint's colour at device point (x, y); gradients follow the command's local coordinates
// through the transform.
[[nodiscard]] RenderColor samplePaint(const Paint& paint, const RenderTransform& t, float x, float y) noexcept;

// Straight-alpha source-over of colour at alpha factor x colour.a, in stored sRGB values. Over
// an opaque pixel the output alpha is 1 and the divisions by it drop out (x / 1 is x).
[[nodiscard]] inline PixelRgba blendOverSrgb(PixelRgba dst, const RenderColor& c, float factor) noexcept {
  const float a = clampUnit(clampUnit(factor) * c.a);
  // Opaque source: the formula below reduces to the colour itself, byte for byte.
  if (a == 1.0f) return {toByte(c.r), toByte(c.g), toByte(c.b), 255};
  const float da = kByteFractions[dst.a];
  const float oa = a + da * (1 - a);
  if (oa <= 0) return {0, 0, 0, 0};
  auto ch = [&](float src, std::uint8_t d) {
    const float v = clampUnit(src) * a + kByteFractions[d] * da * (1 - a);
    return toByte(oa == 1.0f ? v : v / oa);
  };
  return {ch(c.r, dst.r), ch(c.g, dst.g), ch(c.b, dst.b), toByte(oa)};
}

// Blends into pixel (x, y) of a surface `width` pixels wide.
void blendCoverageAt(std::uint64_t width, std::uint8_t* pixels, std::uint64_t x, std::uint64_t y,
                     const RenderColor& colour, bool srgbOnly, float coverage, float opacity) noexcept;

// blendCoverageAt of one colour, sRGB rule and opacity at many pixels, remembering the last four
// pixel values and coverages it blended and what it stored for them: the edge pixels of a shape
// over one background often repeat them, and the same inputs give the same bytes.
struct CoverageBlender {
  RenderColor colour;
  bool srgbOnly;
  float opacity;
  struct Blend {
    float coverage;
    std::uint32_t pixel, result;
  };
  Blend recent[4] = {{std::numeric_limits<float>::quiet_NaN(), 0, 0}, {std::numeric_limits<float>::quiet_NaN(), 0, 0},
                     {std::numeric_limits<float>::quiet_NaN(), 0, 0}, {std::numeric_limits<float>::quiet_NaN(), 0, 0}};
  unsigned next = 0;

  void blend(std::uint64_t width, std::uint8_t* pixels, std::uint64_t x, std::uint64_t y, float coverage) noexcept {
    std::uint8_t* p = pixels + (y * width + x) * 4;
    std::uint32_t pixel;
    std::memcpy(&pixel, p, 4);
    for (const Blend& b : recent) {
      if (b.coverage == coverage && b.pixel == pixel) {  // a NaN coverage is never equal
        std::memcpy(p, &b.result, 4);
        return;
      }
    }
    if (srgbOnly) {
      // blendCoverageAt's sRGB rule, in line.
      RenderColor c = colour;
      c.a = clampUnit(coverage) * colour.a;
      const PixelRgba out = blendOverSrgb({p[0], p[1], p[2], p[3]}, c, opacity);
      p[0] = out.r, p[1] = out.g, p[2] = out.b, p[3] = out.a;
    } else {
      blendCoverageAt(width, pixels, x, y, colour, srgbOnly, coverage, opacity);
    }
    Blend& b = recent[next++ % 4];
    b.coverage = coverage, b.pixel = pixel;
    std::memcpy(&b.result, p, 4);
  }
};

// Whether (px, py) lies inside the rectangle with its rounded corners; right and bottom edges are
// outside.
[[nodiscard]] bool roundedRectContains(const RenderRect& rect, const CornerRadii& radii, float px, float py) noexcept;

// The same test with the rectangle normalised and its radii clamped once, for many points: each
// corner's bounds and centre are the values roundedRectContains computes at every point.
struct RoundedRectRegion {
  bool empty;
  float x0, y0, x1, y1;  // x1 = x + width, y1 = y + height
  struct Corner {
    float r, rr;       // radius, radius squared
    float cx, cy;      // centre
  } tl, tr, br, bl;

  [[nodiscard]] bool contains(float px, float py) const noexcept {
    if (empty || !(px >= x0 && px < x1 && py >= y0 && py < y1)) return false;
    auto inCircle = [&](const Corner& k) {
      if (!(k.r > 0)) return false;
      const float dx = px - k.cx, dy = py - k.cy;
      return dx * dx + dy * dy <= k.rr;
    };
    if (px < tl.cx && py < tl.cy) return inCircle(tl);
    if (px >= tr.cx && py < tr.cy) return inCircle(tr);
    if (px >= br.cx && py >= br.cy) return inCircle(br);
    if (px < bl.cx && py >= bl.cy) return inCircle(bl);
    return true;
  }
};

[[nodiscard]] RoundedRectRegion roundedRectRegion(const RenderRect& rect, const CornerRadii& radii) noexcept;

// Anti-aliased coverage of a rounded box (centre, half sizes, the radius of the point's quadrant).
[[nodiscard]] inline float roundedBoxCoverage(float cx, float cy, float hx, float hy, float r, float px,
                                              float py) noexcept {
  const float qx = std::fabs(px - cx) - hx + r, qy = std::fabs(py - cy) - hy + r;
  const float m = std::max(qx, qy);
  if (m <= -0.5f) return 1;
  if (qx - r < 0.5f && qy - r < 0.5f) {
    const float ox = std::max(qx, 0.0f), oy = std::max(qy, 0.0f);
    return clampUnit(r - (std::min(m, 0.0f) + std::sqrt(ox * ox + oy * oy)) + 0.5f);
  }
  return 0;
}

}  // namespace ui::frame
