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

#include <cstdint>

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

// round(clamp(v, 0, 1) * 255), halves away from zero.
[[nodiscard]] std::uint8_t toByte(float v) noexcept;

// The box of the four transformed corners of the normalised rectangle.
[[nodiscard]] RenderRect transformRectBounds(const RenderRect& rect, const RenderTransform& t) noexcept;

// The paint's colour at device point (x, y); gradients follow the command's local coordinates
// through the transform.
[[nodiscard]] RenderColor samplePaint(const Paint& paint, const RenderTransform& t, float x, float y) noexcept;

// Straight-alpha source-over of colour at alpha factor x colour.a, in stored sRGB values.
[[nodiscard]] PixelRgba blendOverSrgb(PixelRgba dst, const RenderColor& colour, float factor) noexcept;

// Blends into pixel (x, y) of a surface `width` pixels wide.
void blendCoverageAt(std::uint64_t width, std::uint8_t* pixels, std::uint64_t x, std::uint64_t y,
                     const RenderColor& colour, bool srgbOnly, float coverage, float opacity) noexcept;

// Whether (px, py) lies inside the rectangle with its rounded corners; right and bottom edges are
// outside.
[[nodiscard]] bool roundedRectContains(const RenderRect& rect, const CornerRadii& radii, float px, float py) noexcept;

// Anti-aliased coverage of a rounded box (centre, half sizes, the radius of the point's quadrant).
[[nodiscard]] float roundedBoxCoverage(float cx, float cy, float hx, float hy, float r, float px, float py) noexcept;

}  // namespace ui::frame
