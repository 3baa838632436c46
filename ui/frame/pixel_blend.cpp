/*
 * Converts colours between sRGB and linear light, samples paints, and blends single pixels under
 * partial coverage. Decoding and encoding for blends go through two process-wide tables filled on
 * first use, while srgbEncodeByte keeps its own table of byte starts. blendCoverageAt picks
 * between the sRGB rule and the linear-light rule for each pixel. The rectangle functions first
 * turn negative sizes into positive ones, so the later comparisons can assume left is below right.
 */
#include "ui/frame/pixel_blend.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>

namespace ui::frame {

namespace {

// A NaN gives 1, so every value has a place in 0..1 (and a byte index after it).
float clamp01(float v) noexcept { return clampUnit(v); }

struct Tables {
  float decode[256];
  float encode[4096];
};

// Both tables are filled by whichever thread needs them first; every writer stores the same
// values, so a race only repeats work.
Tables gTables;
// Set with release after the last entry is stored and read with acquire, so a thread that sees
// true also sees the filled tables.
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
  // The clamp bounds the result by scale, so it can index a table of scale + 1 entries: 0.5 at
  // scale 4095 gives 2047.5 + 0.5 = 2048.
  return static_cast<std::uint32_t>(clamp01(v) * scale + 0.5f);
}

}  // namespace

float srgbDecode(double c) noexcept {
  c = std::clamp(c, 0.0, 1.0);
  // Near black the curve is a straight line: byte 10 (about 0.039) takes the division, byte 11
  // (about 0.043) the power.
  return static_cast<float>(c <= 0.04045 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4));
}

float srgbEncode(double l) noexcept {
  l = std::clamp(l, 0.0, 1.0);
  return static_cast<float>(l <= 0.0031308 ? 12.92 * l : 1.055 * std::pow(l, 0.41666666) - 0.055);
}

namespace {

std::uint8_t encodedByte(double l) noexcept { return toByte(srgbEncode(l)); }

// starts[b]: the least l in [0, 1] whose encoded byte is at least b (starts[256] above 1);
// first[i]: the byte of l = i / 4096, from which a lookup steps up over the starts.
struct ByteStarts {
  double starts[257];
  std::uint8_t first[4097];
};

ByteStarts buildByteStarts() noexcept {
  ByteStarts t{};
  t.starts[0] = 0;
  for (int b = 1; b < 256; ++b) {
    // Bisection over the bit patterns of [0, 1], which order like the values they hold.
    std::uint64_t lo = 0, hi = std::bit_cast<std::uint64_t>(1.0);
    // Throughout, lo encodes below b and hi to at least b. Once they are adjacent doubles, hi is
    // the least value that reaches b.
    while (hi - lo > 1) {
      const std::uint64_t mid = lo + (hi - lo) / 2;
      if (encodedByte(std::bit_cast<double>(mid)) >= b) hi = mid;
      else lo = mid;
    }
    t.starts[b] = std::bit_cast<double>(hi);
  }
  // Above any l the lookup accepts, so its upward step ends at byte 255 at the latest.
  t.starts[256] = 2;
  for (int i = 0; i <= 4096; ++i) t.first[i] = encodedByte(i / 4096.0);
  return t;
}

}  // namespace

std::uint8_t srgbEncodeByte(double l) noexcept {
  static const ByteStarts t = buildByteStarts();
  constexpr double kMargin = 2e-9;
  // Written as a negation so that a NaN also takes the formula and is never cast to an index.
  if (!(l >= 0 && l <= 1)) return encodedByte(l);
  // Truncation picks a grid point at or below l, so its byte can only be too low and the loop need
  // only step up. For l = 1 the index is 4096, the last entry.
  unsigned b = t.first[static_cast<unsigned>(l * 4096)];
  while (t.starts[b + 1] <= l) ++b;
  if (l - t.starts[b] < kMargin || t.starts[b + 1] - l < kMargin) return encodedByte(l);
  return static_cast<std::uint8_t>(b);
}

const float* srgbDecodeTable() noexcept { return tables().decode; }
const float* srgbEncodeTable() noexcept { return tables().encode; }

RenderRect transformRectBounds(const RenderRect& r, const RenderTransform& t) noexcept {
  float x = r.x, y = r.y, w = r.width, h = r.height;
  if (w < 0) x += w, w = -w;
  if (h < 0) y += h, h = -h;
  const float xs[4] = {x, x + w, x, x + w}, ys[4] = {y, y, y + h, y + h};
  float x0 = 0, y0 = 0, x1 = 0, y1 = 0;
  for (int i = 0; i < 4; ++i) {
    const float px = t.a * xs[i] + t.c * ys[i] + t.e, py = t.b * xs[i] + t.d * ys[i] + t.f;
    // The first corner seeds the box; starting from zeros would pull the origin into every result.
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
  // Projects the point onto the transformed line from start to end: with ends (0, 0) and (10, 0),
  // x = 5 gives 50 / 100 = 0.5. A line of almost no length would divide by zero, so it counts as t
  // = 0.
  const float tt = ll <= 1e-6 ? 0.0f : static_cast<float>(((x - sx) * lx + (y - sy) * ly) / ll);
  if (tt <= stops[0].offset) return {stops[0].r, stops[0].g, stops[0].b, stops[0].a};
  // Finds the first stop at or beyond t. Where two stops share an offset, t exactly there ends at
  // the earlier one, and anything larger starts from the later one.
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
  // Alpha is a plain fraction, not an sRGB-encoded value, so it is interpolated without decoding.
  return {mix(p.r, q.r), mix(p.g, q.g), mix(p.b, q.b), static_cast<float>(p.a + (q.a - p.a) * f)};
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
    // d is the share of the old pixel that remains and e the resulting alpha, above 0 because cov
    // is. White at coverage 0.5 over opaque black gives v = 0.5, table index 2048 and byte 188.
    const float d = (1 - cov) * dst.a / 255.0f;
    const float e = cov + d;
    auto ch = [&](float src, std::uint8_t dv) {
      const float s = t.decode[roundIndex(src, 255.0f)];
      const float v = s * cov + t.decode[dv] * d;
      const float l = clamp01(e == 1.0f ? v : v / e);  // x / 1 is x
      return toByte(t.encode[roundIndex(l, 4095.0f)]);
    };
    out = {ch(colour.r, dst.r), ch(colour.g, dst.g), ch(colour.b, dst.b), toByte(e)};
  }
  p[0] = out.r, p[1] = out.g, p[2] = out.b, p[3] = out.a;
}

RoundedRectRegion roundedRectRegion(const RenderRect& rect, const CornerRadii& radii) noexcept {
  float x = rect.x, y = rect.y, w = rect.width, h = rect.height;
  if (w < 0) x += w, w = -w;
  if (h < 0) y += h, h = -h;
  RoundedRectRegion g{};
  // The negated tests make a NaN size empty too. The corners then stay zero, and contains returns
  // before reading them.
  g.empty = !(w > 0) || !(h > 0);
  g.x0 = x, g.y0 = y, g.x1 = x + w, g.y1 = y + h;
  if (g.empty) return g;
  // Half the shorter side keeps neighbouring corners from overlapping: a radius of 50 in a 10 by
  // 10 rectangle becomes 5.
  const float limit = std::min(w, h) / 2;
  auto clampR = [limit](float r) { return std::max(std::min(r, limit), 0.0f); };
  const float tl = clampR(radii.topLeft), tr = clampR(radii.topRight), br = clampR(radii.bottomRight),
              bl = clampR(radii.bottomLeft);
  g.tl = {tl, tl * tl, x + tl, y + tl};
  g.tr = {tr, tr * tr, x + w - tr, y + tr};
  g.br = {br, br * br, x + w - br, y + h - br};
  g.bl = {bl, bl * bl, x + bl, y + h - bl};
  return g;
}

bool roundedRectContains(const RenderRect& rect, const CornerRadii& radii, float px, float py) noexcept {
  return roundedRectRegion(rect, radii).contains(px, py);
}

}  // namespace ui::frame
