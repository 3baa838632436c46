#include "ui/frame/pixel_blend.h"

#include <algorithm>
#include <atomic>
#include <cmath>

namespace ui::frame {

namespace {

// A NaN gives 1, so every value has a place in 0..1 (and a byte index after it).
float clamp01(float v) noexcept { return !(v < 1.0f) ? 1.0f : v > 0.0f ? v : 0.0f; }

struct Tables {
  float decode[256];
  float encode[4096];
};

// Both tables are filled by whichever thread needs them first; every writer stores the same
// values, so a race only repeats work.
Tables gTables;
std::atomic<bool> gBuilt{false};

const Tables& tables() noexcept {
  if (!gBuilt.load(std::memory_order_acquire)) {
    for (int i = 0; i < 256; ++i) gTables.decode[i] = srgbDecode(i / 255.0);
    for (int i = 0; i < 4096; ++i) gTables.encode[i] = srgbEncode(i / 4095.0);
    gBuilt.store(true, std::memory_order_release);
  }
  return gTables;
}

// The value is never negative, so truncation is the floor (and needs no libm call on CPUs
// without a rounding instruction).
std::uint32_t roundIndex(float v, float scale) noexcept {
  return static_cast<std::uint32_t>(clamp01(v) * scale + 0.5f);
}

}  // namespace

float srgbDecode(double c) noexcept {
  c = std::clamp(c, 0.0, 1.0);
  return static_cast<float>(c <= 0.04045 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4));
}

float srgbEncode(double l) noexcept {
  l = std::clamp(l, 0.0, 1.0);
  return static_cast<float>(l <= 0.0031308 ? 12.92 * l : 1.055 * std::pow(l, 0.41666666) - 0.055);
}

const float* srgbDecodeTable() noexcept { return tables().decode; }
const float* srgbEncodeTable() noexcept { return tables().encode; }

std::uint8_t toByte(float v) noexcept { return static_cast<std::uint8_t>(roundIndex(v, 255.0f)); }

RenderRect transformRectBounds(const RenderRect& r, const RenderTransform& t) noexcept {
  float x = r.x, y = r.y, w = r.width, h = r.height;
  if (w < 0) x += w, w = -w;
  if (h < 0) y += h, h = -h;
  const float xs[4] = {x, x + w, x, x + w}, ys[4] = {y, y, y + h, y + h};
  float x0 = 0, y0 = 0, x1 = 0, y1 = 0;
  for (int i = 0; i < 4; ++i) {
    const float px = t.a * xs[i] + t.c * ys[i] + t.e, py = t.b * xs[i] + t.d * ys[i] + t.f;
    if (i == 0) x0 = x1 = px, y0 = y1 = py;
    else x0 = std::min(x0, px), x1 = std::max(x1, px), y0 = std::min(y0, py), y1 = std::max(y1, py);
  }
  return {x0, y0, x1 - x0, y1 - y0};
}

RenderColor samplePaint(const Paint& paint, const RenderTransform& t, float x, float y) noexcept {
  if ((paint.tag & 1) == 0) return paint.color;
  const GradientStop* stops = paint.gradient.stops;
  const std::uint64_t n = paint.gradient.stopCount;
  if (n == 0 || stops == nullptr) return {0, 0, 0, 0};
  if (n == 1) return {stops[0].r, stops[0].g, stops[0].b, stops[0].a};
  const RenderPoint s = paint.gradient.start, e = paint.gradient.end;
  const double sx = t.a * s.x + t.c * s.y + t.e, sy = t.b * s.x + t.d * s.y + t.f;
  const double ex = t.a * e.x + t.c * e.y + t.e, ey = t.b * e.x + t.d * e.y + t.f;
  const double lx = ex - sx, ly = ey - sy, ll = lx * lx + ly * ly;
  const float tt = ll <= 1e-6 ? 0.0f : static_cast<float>(((x - sx) * lx + (y - sy) * ly) / ll);
  if (tt <= stops[0].offset) return {stops[0].r, stops[0].g, stops[0].b, stops[0].a};
  std::uint64_t i = 1;
  while (i < n && !(stops[i].offset >= tt)) ++i;
  if (i == n) return {stops[n - 1].r, stops[n - 1].g, stops[n - 1].b, stops[n - 1].a};
  const GradientStop &p = stops[i - 1], &q = stops[i];
  const double span = static_cast<double>(q.offset) - p.offset;
  const double f = std::fabs(span) <= 1e-6 ? 1.0 : std::clamp((tt - p.offset) / span, 0.0, 1.0);
  auto mix = [f](float a, float b) {
    const double la = srgbDecode(clamp01(a)), lb = srgbDecode(clamp01(b));
    return srgbEncode(std::clamp(la + (lb - la) * f, 0.0, 1.0));
  };
  return {mix(p.r, q.r), mix(p.g, q.g), mix(p.b, q.b), static_cast<float>(p.a + (q.a - p.a) * f)};
}

PixelRgba blendOverSrgb(PixelRgba dst, const RenderColor& c, float factor) noexcept {
  const float a = clamp01(clamp01(factor) * c.a);
  // Opaque source: the formula below reduces to the colour itself, byte for byte.
  if (a == 1.0f) return {toByte(c.r), toByte(c.g), toByte(c.b), 255};
  const float da = dst.a / 255.0f;
  const float oa = a + da * (1 - a);
  if (oa <= 0) return {0, 0, 0, 0};
  auto ch = [&](float src, std::uint8_t d) { return toByte((clamp01(src) * a + (d / 255.0f) * da * (1 - a)) / oa); };
  return {ch(c.r, dst.r), ch(c.g, dst.g), ch(c.b, dst.b), toByte(oa)};
}

void blendCoverageAt(std::uint64_t width, std::uint8_t* pixels, std::uint64_t x, std::uint64_t y,
                     const RenderColor& colour, bool srgbOnly, float coverage, float opacity) noexcept {
  std::uint8_t* p = pixels + (y * width + x) * 4;
  const PixelRgba dst{p[0], p[1], p[2], p[3]};
  const float cov = clamp01(coverage);
  PixelRgba out;
  if (srgbOnly || cov <= 0 || cov >= 1 || clamp01(colour.a) * clamp01(opacity) < 1) {
    RenderColor c = colour;
    c.a = cov * colour.a;
    out = blendOverSrgb(dst, c, opacity);
  } else {
    const Tables& t = tables();
    const float d = (1 - cov) * dst.a / 255.0f;
    const float e = cov + d;
    auto ch = [&](float src, std::uint8_t dv) {
      const float s = t.decode[roundIndex(src, 255.0f)];
      const float l = clamp01((s * cov + t.decode[dv] * d) / e);
      return toByte(t.encode[roundIndex(l, 4095.0f)]);
    };
    out = {ch(colour.r, dst.r), ch(colour.g, dst.g), ch(colour.b, dst.b), toByte(e)};
  }
  p[0] = out.r, p[1] = out.g, p[2] = out.b, p[3] = out.a;
}

bool roundedRectContains(const RenderRect& rect, const CornerRadii& radii, float px, float py) noexcept {
  float x = rect.x, y = rect.y, w = rect.width, h = rect.height;
  if (w < 0) x += w, w = -w;
  if (h < 0) y += h, h = -h;
  if (!(w > 0) || !(h > 0) || !(px >= x && px < x + w && py >= y && py < y + h)) return false;
  const float limit = std::min(w, h) / 2;
  auto clampR = [limit](float r) { return std::max(std::min(r, limit), 0.0f); };
  const float tl = clampR(radii.topLeft), tr = clampR(radii.topRight), br = clampR(radii.bottomRight),
              bl = clampR(radii.bottomLeft);
  auto inCircle = [&](float r, float cx, float cy) {
    if (!(r > 0)) return false;
    const float dx = px - cx, dy = py - cy;
    return dx * dx + dy * dy <= r * r;
  };
  if (px < x + tl && py < y + tl) return inCircle(tl, x + tl, y + tl);
  if (px >= x + w - tr && py < y + tr) return inCircle(tr, x + w - tr, y + tr);
  if (px >= x + w - br && py >= y + h - br) return inCircle(br, x + w - br, y + h - br);
  if (px < x + bl && py >= y + h - bl) return inCircle(bl, x + bl, y + h - bl);
  return true;
}

float roundedBoxCoverage(float cx, float cy, float hx, float hy, float r, float px, float py) noexcept {
  const float qx = std::fabs(px - cx) - hx + r, qy = std::fabs(py - cy) - hy + r;
  const float m = std::max(qx, qy);
  if (m <= -0.5f) return 1;
  if (qx - r < 0.5f && qy - r < 0.5f) {
    const float ox = std::max(qx, 0.0f), oy = std::max(qy, 0.0f);
    return clamp01(r - (std::min(m, 0.0f) + std::sqrt(ox * ox + oy * oy)) + 0.5f);
  }
  return 0;
}

}  // namespace ui::frame
