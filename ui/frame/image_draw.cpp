/*
 * Rasterises image, shadow and blur commands into the canvas's four-byte pixels, one pixel at a
 * time within the caller's span. Images and shadows work out a colour and a factor per pixel and
 * blend them through sourceOver. A blur reads the canvas itself, so the original pixels must be
 * set aside before they are overwritten: either as a ring of converted rows or as a plain copy,
 * both held in the context's snapshot buffer. Both blur routes end in storeBlurred and add the
 * same terms in the same order. The span must lie inside the canvas, because the pixel helpers do
 * no bounds checks.
 */
#include "ui/frame/image_draw.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>

namespace ui::frame {

namespace {

float clamp01(float v) noexcept { return clampUnit(v); }  // a NaN gives 1
double clampD(double v) noexcept { return std::max(std::min(v, 1.0), 0.0); }

// One scale for lengths such as radii: the longer of (a, b) and (c, d), so scaling by 2 and 3
// gives 3. The floor of 0.0001 keeps the result above zero for a collapsed transform.
float lengthScale(const RenderTransform& t) noexcept {
  return std::max({std::hypot(t.a, t.b), std::hypot(t.c, t.d), 0.0001f});
}

// Converts to an integer without leaving the 64-bit range: the value is first held to 9e18 either
// way, then to lo..hi. Infinities and NaN become 0 before the range is applied, so +infinity does
// not give hi. The cast truncates towards zero, so callers round beforehand.
std::int64_t clampInto(double v, std::int64_t lo, std::int64_t hi) noexcept {
  if (!std::isfinite(v)) v = 0;
  const auto t = static_cast<std::int64_t>(std::clamp(v, -9e18, 9e18));
  return std::clamp(t, lo, hi);
}

// Rows are packed with no padding, so the offset is (y * width + x) * 4. The coordinates must
// already be inside the canvas, since a negative one would wrap in the unsigned cast.
std::uint8_t* pixelAt(const ReferenceRenderContext& c, std::int64_t x, std::int64_t y) noexcept {
  return c.pixels + (static_cast<std::uint64_t>(y) * c.width + static_cast<std::uint64_t>(x)) * 4;
}

void sourceOver(const ReferenceRenderContext& c, std::int64_t x, std::int64_t y, const RenderColor& colour,
                float factor) noexcept {
  std::uint8_t* p = pixelAt(c, x, y);
  const PixelRgba out = blendOverSrgb({p[0], p[1], p[2], p[3]}, colour, factor);
  p[0] = out.r, p[1] = out.g, p[2] = out.b, p[3] = out.a;
}

const std::uint8_t* imagePixel(const ImageSource& im, std::int64_t x, std::int64_t y) noexcept {
  return im.pixels + (static_cast<std::uint64_t>(y) * im.width + static_cast<std::uint64_t>(x)) * 4;
}

// Rounds to the nearest byte: 0.5 gives 128, and 1 gives 255.5, which truncates to 255.
std::uint8_t byteOf(double v) noexcept { return static_cast<std::uint8_t>(clampD(v) * 255 + 0.5); }

// byte / 255.0 for every byte: the same values the division gives, without dividing per tap.
constexpr std::array<double, 256> kByteUnits = [] {
  std::array<double, 256> t{};
  for (int i = 0; i < 256; ++i) t[static_cast<std::size_t>(i)] = i / 255.0;
  return t;
}();

// One blurred pixel from its kernel sums (weights, alpha, and the three alpha-weighted colours),
// mixed into the stored pixel by the opacity.
void storeBlurred(std::uint8_t* q, double W, double A, double C0, double C1, double C2, double opacity) noexcept {
  const double C[3] = {C0, C1, C2};
  double blurred[4] = {0, 0, 0, 0};
  // Dividing the colour sums by A undoes their alpha weighting, and dividing A by W makes up for
  // taps cut off at the canvas edge, so borders do not fade. If all taps were transparent, A is 0
  // and the result is transparent black without a division.
  if (W > 0 && A / W > 0) {
    for (int ch = 0; ch < 3; ++ch) blurred[ch] = byteOf(C[ch] / A);
    blurred[3] = byteOf(A / W);
  }
  // At full opacity the mix below is the blurred byte itself (whole numbers, exact); otherwise
  // its value lies in [0.5, 255.5], where truncation is the floor.
  if (opacity == 1) {
    for (int ch = 0; ch < 4; ++ch) q[ch] = static_cast<std::uint8_t>(blurred[ch]);
    return;
  }
  for (int ch = 0; ch < 4; ++ch) {
    const double cur = q[ch];
    q[ch] = static_cast<std::uint8_t>(static_cast<int>(cur + (blurred[ch] - cur) * opacity + 0.5));
  }
}

// Two neighbouring pixels' sums side by side (one SSE2 register).
using Pair = double __attribute__((vector_size(2 * sizeof(double))));

// Copied with memcpy because the kernel slides by one double at a time, so p often lacks the
// alignment a direct load of a Pair would need.
Pair loadPair(const double* p) noexcept {
  Pair v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// The tabled kernel over rows kept as planes of byte / 255 values (alpha, red, green, blue) in a
// ring of the 2k + 1 rows it reads at once: each row is converted once, before the blur writes
// it, instead of per tap. Pixels whose taps all lie in the canvas are summed four at a time, in
// two pairs of lanes; every lane and every edge pixel adds the same terms in the same order as
// the plain two-dimensional loop, so the picture is the same to the last bit.
void blurThroughRowPlanes(const ReferenceRenderContext& c, const PixelSpan& span, std::int64_t k, const double* table,
                          double opacity, double* ring) noexcept {
  const auto w = static_cast<std::int64_t>(c.width), h = static_cast<std::int64_t>(c.height);
  const std::int64_t side = 2 * k + 1;
  // The planes hold just the columns the span's taps can reach, cut to the canvas; column x is
  // therefore found at index x - colFrom.
  const std::int64_t colFrom = std::max<std::int64_t>(0, span.x0 - k), cols = std::min(w, span.x1 + k) - colFrom;
  // The planes of row r, at column colFrom.
  auto planes = [&](std::int64_t r) { return ring + (r % side) * 4 * cols; };
  // Between these bounds x - k and x + k are both inside the canvas, so the horizontal taps need
  // no clipping.
  const std::int64_t innerFrom = std::max(span.x0, k), innerTo = std::min(span.x1, w - k);
  std::int64_t converted = std::max<std::int64_t>(0, span.y0 - k);
  for (std::int64_t y = span.y0; y < span.y1; ++y) {
    // The first pass converts the rows from y0 - k to y0 + k, later passes one row each. Row y + k
    // is read here before any blurred row reaches it, so writing in place is harmless to later
    // sums. It takes the slot of row y - k - 1, which is no longer needed: with k = 1, row 3
    // replaces row 0 when y is 2.
    for (; converted < std::min(h, y + k + 1); ++converted) {
      double* out = planes(converted);
      const std::uint8_t* p = c.pixels + (static_cast<std::uint64_t>(converted) * c.width + static_cast<std::uint64_t>(colFrom)) * 4;
      for (std::int64_t i = 0; i < cols; ++i, p += 4) {
        out[i] = kByteUnits[p[3]], out[cols + i] = kByteUnits[p[0]];
        out[2 * cols + i] = kByteUnits[p[1]], out[3 * cols + i] = kByteUnits[p[2]];
      }
    }
    // Leaves out rows beyond the canvas: at y = 0 the taps start at dy = 0. W sums just the
    // weights used, which keeps the average right.
    const std::int64_t dyFrom = std::max(-k, -y), dyTo = std::min(k, h - 1 - y);
    // The scalar path for one pixel, with the horizontal taps clipped too. It serves both edges
    // and the pixels left over from the groups of four.
    auto single = [&](std::int64_t x) {
      const std::int64_t dxFrom = std::max(-k, -x), dxTo = std::min(k, w - 1 - x);
      double W = 0, A = 0, C0 = 0, C1 = 0, C2 = 0;
      for (std::int64_t dy = dyFrom; dy <= dyTo; ++dy) {
        const double* p = planes(y + dy) + (x - colFrom);
        // Points at the middle of the kernel row, so that weights[dx] is valid for negative dx
        // down to -k.
        const double* weights = table + (dy + k) * side + k;
        for (std::int64_t dx = dxFrom; dx <= dxTo; ++dx) {
          const double wt = weights[dx], wa = wt * p[dx];
          W += wt, A += wa;
          C0 += wa * p[cols + dx], C1 += wa * p[2 * cols + dx], C2 += wa * p[3 * cols + dx];
        }
      }
      storeBlurred(pixelAt(c, x, y), W, A, C0, C1, C2, opacity);
    };
    std::int64_t x = span.x0;
    for (; x < span.x1 && x < innerFrom; ++x) single(x);
    if (x + 4 <= innerTo) {
      // Every inner pixel of the row sums the same weights.
      double W = 0;
      for (std::int64_t dy = dyFrom; dy <= dyTo; ++dy)
        for (std::int64_t dx = -k; dx <= k; ++dx) W += table[(dy + k) * side + dx + k];
      // A group is taken when all four pixels are inner ones. The furthest load then ends at
      // column x + 3 + k, which is still within the planes.
      for (; x + 4 <= innerTo; x += 4) {
        Pair A0{}, A1{}, R0{}, R1{}, G0{}, G1{}, B0{}, B1{};  // pixels x, x + 1 and x + 2, x + 3
        for (std::int64_t dy = dyFrom; dy <= dyTo; ++dy) {
          const double* p = planes(y + dy) + (x - colFrom);
          const double* weights = table + (dy + k) * side + k;
          for (std::int64_t dx = -k; dx <= k; ++dx) {
            const double wt = weights[dx];
            const Pair wa0 = wt * loadPair(p + dx), wa1 = wt * loadPair(p + dx + 2);
            A0 += wa0, A1 += wa1;
            R0 += wa0 * loadPair(p + cols + dx), R1 += wa1 * loadPair(p + cols + dx + 2);
            G0 += wa0 * loadPair(p + 2 * cols + dx), G1 += wa1 * loadPair(p + 2 * cols + dx + 2);
            B0 += wa0 * loadPair(p + 3 * cols + dx), B1 += wa1 * loadPair(p + 3 * cols + dx + 2);
          }
        }
        const Pair A[2] = {A0, A1}, R[2] = {R0, R1}, G[2] = {G0, G1}, B[2] = {B0, B1};
        // i / 2 picks the pair and i % 2 the lane: i = 3 reads lane 1 of the second pair, which is
        // pixel x + 3.
        for (int i = 0; i < 4; ++i)
          storeBlurred(pixelAt(c, x + i, y), W, A[i / 2][i % 2], R[i / 2][i % 2], G[i / 2][i % 2], B[i / 2][i % 2],
                       opacity);
      }
    }
    // Finishes up to three inner pixels that did not fill a group, then the right edge.
    for (; x < span.x1; ++x) single(x);
  }
}

}  // namespace

PixelRgba sampleImagePixel(const ImageSource& im, const ImageSampleMap& m, bool bilinear, float u, float v) noexcept {
  if (!bilinear) {
    // u = 1 lands one past the last column (0 + 1 * 4 = 4 for a source four wide), and the clamp
    // brings it back to 3.
    const std::int64_t x = clampInto(std::floor(m.x + static_cast<double>(u) * m.width), m.minX, m.maxX);
    const std::int64_t y = clampInto(std::floor(m.y + static_cast<double>(v) * m.height), m.minY, m.maxY);
    const std::uint8_t* p = imagePixel(im, x, y);
    return {p[0], p[1], p[2], p[3]};
  }
  // Pixel centres lie at halves, hence the shift: u = 0.5 over a width of 4 gives 1.5, an equal
  // mix of columns 1 and 2.
  const double sx = m.x + static_cast<double>(u) * m.width - 0.5, sy = m.y + static_cast<double>(v) * m.height - 0.5;
  const double fx0 = std::floor(sx), fy0 = std::floor(sy);
  // Both neighbours are held inside the source rectangle, so a cropped image does not pick up
  // colour from outside its crop. The fractions below come from the unclamped floor, so at a
  // border the same pixel simply takes both weights.
  const std::int64_t x0 = clampInto(fx0, m.minX, m.maxX), x1 = clampInto(fx0 + 1, m.minX, m.maxX);
  const std::int64_t y0 = clampInto(fy0, m.minY, m.maxY), y1 = clampInto(fy0 + 1, m.minY, m.maxY);
  const double fx = clampD(sx - fx0), fy = clampD(sy - fy0);
  const std::uint8_t* p[4] = {imagePixel(im, x0, y0), imagePixel(im, x1, y0), imagePixel(im, x0, y1),
                              imagePixel(im, x1, y1)};
  const double w[4] = {(1 - fx) * (1 - fy), fx * (1 - fy), (1 - fx) * fy, fx * fy};
  double alpha = 0;
  for (int i = 0; i < 4; ++i) alpha += w[i] * kByteUnits[p[i][3]];
  // Avoids dividing by a vanishing alpha below.
  if (alpha <= 1e-6) return {0, 0, 0, 0};
  const float* decode = srgbDecodeTable();
  std::uint8_t out[3];
  for (int ch = 0; ch < 3; ++ch) {
    double sum = 0;
    // Colours are decoded before averaging and weighted by their alpha, so a fully transparent
    // neighbour lowers the alpha without tinting the colour.
    for (int i = 0; i < 4; ++i) sum += w[i] * decode[p[i][ch]] * kByteUnits[p[i][3]];
    out[ch] = srgbEncodeByte(clampD(sum / alpha));
  }
  return {out[0], out[1], out[2], byteOf(alpha)};
}

PlatformError drawImageCommand(const ReferenceRenderContext& c, const RenderPlanEntry& e, const RenderRect& area,
                               const PixelSpan& span) noexcept {
  const DrawImageCommand& cmd = e.command.image;
  const ImageSource* im = nullptr;
  // Takes the first image with a matching id whose lowest flag bit is clear. Finding none is not
  // an error: the command draws nothing.
  for (std::uint64_t i = 0; i < c.imageCount && im == nullptr; ++i)
    if ((c.images[i].flags & 1) == 0 && c.images[i].id == cmd.imageId) im = &c.images[i];
  if (im == nullptr) return PlatformError::Success;
  // Tests the size by division, since width * height itself could overflow. The strict limit below
  // 2^62 on the next check then keeps count * 4 from wrapping.
  if (im->width != 0 && im->height > (std::uint64_t{1} << 62) / im->width) return PlatformError::ReferenceRenderUnsupportedCommand;
  const std::uint64_t count = im->width * im->height;
  if (count >= (std::uint64_t{1} << 62) || im->pixels == nullptr || im->bytes < count * 4)
    return PlatformError::ReferenceRenderUnsupportedCommand;

  RenderRect src = cmd.hasSource != 0 ? cmd.source : RenderRect{0, 0, static_cast<float>(im->width), static_cast<float>(im->height)};
  // A negative size just names the same rectangle from its other corner; the picture is not
  // mirrored.
  if (src.width < 0) src.x += src.width, src.width = -src.width;
  if (src.height < 0) src.y += src.height, src.height = -src.height;
  const float sx0 = std::max(src.x, 0.0f), sy0 = std::max(src.y, 0.0f);
  const float sx1 = std::min(src.x + src.width, static_cast<float>(im->width));
  const float sy1 = std::min(src.y + src.height, static_cast<float>(im->height));
  // Also ends the work for an image with no width or height, for which maxX or maxY below would be
  // -1.
  if (!(sx1 > sx0) || !(sy1 > sy0)) return PlatformError::Success;
  const float sw = sx1 - sx0, sh = sy1 - sy0;
  const auto maxX = static_cast<std::int64_t>(im->width) - 1, maxY = static_cast<std::int64_t>(im->height) - 1;
  // The last column is the one before the source's right edge: a source from 2 to 6 samples
  // columns 2 to 5.
  const ImageSampleMap map{sx0, sy0, sw, sh, clampInto(std::trunc(sx0), 0, maxX), clampInto(std::trunc(sy0), 0, maxY),
                           clampInto(std::max(std::trunc(sx1), 1.0f) - 1, 0, maxX),
                           clampInto(std::max(std::trunc(sy1), 1.0f) - 1, 0, maxY)};

  RenderRect d = cmd.destination;
  if (d.width < 0) d.x += d.width, d.width = -d.width;
  if (d.height < 0) d.y += d.height, d.height = -d.height;
  if (!(d.width > 0) || !(d.height > 0)) return PlatformError::Success;
  // The aspect is that of the source after cropping to the image, not of the rectangle as asked
  // for.
  const float aspect = sw / sh;
  float fw = d.width, fh = d.height;
  const unsigned fit = cmd.fit & 3u;
  // Fits 1 and 3 keep the whole source inside the destination, 2 covers the destination, and 0
  // stretches. For a 2:1 source in a 100 x 100 destination, the first gives 100 x 50 and the
  // second 200 x 100, each centred.
  if (fit == 1 || fit == 3) {
    if (d.width / d.height <= aspect) fh = d.width / aspect;
    else fw = d.height * aspect;
  } else if (fit == 2) {
    if (d.width / d.height <= aspect) fw = d.height * aspect;
    else fh = d.width / aspect;
  }
  const RenderRect fitted{d.x + (d.width - fw) / 2, d.y + (d.height - fh) / 2, fw, fh};
  // From here on the upright bounds of the transformed box stand for the image, so a rotated one
  // is drawn upright, filling those bounds.
  const RenderRect b = transformRectBounds(fitted, e.transform);
  const float s = lengthScale(e.transform);
  const CornerRadii radii{cmd.radii.topLeft * s, cmd.radii.topRight * s, cmd.radii.bottomRight * s, cmd.radii.bottomLeft * s};
  const bool rounded = radii.topLeft > 0 || radii.topRight > 0 || radii.bottomRight > 0 || radii.bottomLeft > 0;

  const float ax0 = std::max(b.x, area.x), ay0 = std::max(b.y, area.y);
  const float ax1 = std::min(b.x + b.width, area.x + area.width), ay1 = std::min(b.y + b.height, area.y + area.height);
  if (!(ax1 > ax0) || !(ay1 > ay0)) return PlatformError::Success;
  // Floor and ceiling take in partly covered pixels; the tests on pixel centres in the loop decide
  // which of them are drawn.
  const std::int64_t x0 = std::max(span.x0, clampInto(std::floor(ax0), 0, static_cast<std::int64_t>(c.width)));
  const std::int64_t y0 = std::max(span.y0, clampInto(std::floor(ay0), 0, static_cast<std::int64_t>(c.height)));
  const std::int64_t x1 = std::min(span.x1, clampInto(std::ceil(ax1), 0, static_cast<std::int64_t>(c.width)));
  const std::int64_t y1 = std::min(span.y1, clampInto(std::ceil(ay1), 0, static_cast<std::int64_t>(c.height)));
  const float factor = clamp01(cmd.opacity) * e.opacity;
  const bool bilinear = (cmd.smoothing & 1) != 0;
  const RoundedRectRegion region = roundedRectRegion(b, radii);
  for (std::int64_t y = y0; y < y1; ++y) {
    const float py = static_cast<float>(y) + 0.5f;
    // The interval is half open, so a pixel centre exactly on the edge shared by two adjoining
    // boxes belongs to one of them.
    if (!(py >= b.y && py < b.y + b.height)) continue;
    for (std::int64_t x = x0; x < x1; ++x) {
      const float px = static_cast<float>(x) + 0.5f;
      if (!(px >= b.x && px < b.x + b.width)) continue;
      if (rounded && !region.contains(px, py)) continue;
      // The pixel's place within the box becomes a 0 to 1 position, which sampleImagePixel maps
      // onto the cropped source.
      const PixelRgba sp = sampleImagePixel(*im, map, bilinear, clamp01((px - b.x) / b.width), clamp01((py - b.y) / b.height));
      sourceOver(c, x, y, {kByteFractions[sp.r], kByteFractions[sp.g], kByteFractions[sp.b], kByteFractions[sp.a]}, factor);
    }
  }
  return PlatformError::Success;
}

PlatformError drawShadowCommand(const ReferenceRenderContext& c, const RenderPlanEntry& e, const PixelSpan& span) noexcept {
  const ShadowCommand& cmd = e.command.shadow;
  RenderRect r = cmd.rect;
  if (r.width < 0) r.x += r.width, r.width = -r.width;
  if (r.height < 0) r.y += r.height, r.height = -r.height;
  r.x += cmd.dx, r.y += cmd.dy;
  const float sp = cmd.spread;
  if (sp >= 0) {
    r = {r.x - sp, r.y - sp, r.width + 2 * sp, r.height + 2 * sp};
  } else {
    // A negative spread shrinks each side by at most half the size, so the rectangle cannot turn
    // inside out: width 10 with spread -8 loses 5 per side and ends at 0, which draws nothing.
    const float sx = std::min(-sp, r.width / 2), sy = std::min(-sp, r.height / 2);
    r = {r.x + sx, r.y + sy, r.width - 2 * sx, r.height - 2 * sy};
  }
  const RenderRect box = transformRectBounds(r, e.transform);
  if (!(box.width > 0) || !(box.height > 0)) return PlatformError::Success;
  const float s = lengthScale(e.transform);
  const float limit = std::min(box.width, box.height) / 2;
  // The spread is added before scaling, so a positive one rounds even square corners. Limiting a
  // radius to half the shorter side keeps the four corner regions below from overlapping.
  auto radius = [&](float v) { return std::clamp(std::max(v + sp, 0.0f) * s, 0.0f, limit); };
  const float tl = radius(cmd.radii.topLeft), tr = radius(cmd.radii.topRight), br = radius(cmd.radii.bottomRight),
              bl = radius(cmd.radii.bottomLeft);
  const float blur = cmd.blur * s;
  const float left = box.x, top = box.y, right = box.x + box.width, bottom = box.y + box.height;
  for (std::int64_t y = span.y0; y < span.y1; ++y) {
    for (std::int64_t x = span.x0; x < span.x1; ++x) {
      const double px = static_cast<double>(x) + 0.5, py = static_cast<double>(y) + 0.5;
      double d;
      // Distance beyond the corner's arc, 0 inside it. For a radius of 10 at the origin, the point
      // (-2, -6) is 20 from the centre (10, 10), so it lies 10 outside.
      auto corner = [&](double r0, double cx, double cy) { return std::max(std::hypot(px - cx, py - cy) - r0, 0.0); };
      if (tl > 0 && px < left + tl && py < top + tl) d = corner(tl, left + tl, top + tl);
      else if (tr > 0 && px >= right - tr && py < top + tr) d = corner(tr, right - tr, top + tr);
      else if (br > 0 && px >= right - br && py >= bottom - br) d = corner(br, right - br, bottom - br);
      else if (bl > 0 && px < left + bl && py >= bottom - bl) d = corner(bl, left + bl, bottom - bl);
      else {
        // Away from rounded corners this is the distance to the box, and 0 inside it. The blur
        // therefore fades outwards and leaves the interior at full coverage.
        const double dx = std::max({left - px, 0.0, px - right}), dy = std::max({top - py, 0.0, py - bottom});
        d = std::hypot(dx, dy);
      }
      double coverage;
      if (blur > 0) {
        // Eases from 1 at the shape's edge to 0 at distance blur; halfway, t = 0.5 gives 0.25 * 2
        // = 0.5.
        const double t = clampD(1 - d / blur);
        coverage = t * t * (3 - 2 * t);
      } else {
        coverage = d == 0 ? 1 : 0;
      }
      if (!(coverage > 0)) continue;
      RenderColor colour = cmd.color;
      // The colour's alpha goes into the factor below, so it is set to 1 here to avoid applying it
      // twice.
      colour.a = 1;
      sourceOver(c, x, y, colour, static_cast<float>(clampD(clamp01(e.opacity) * coverage * cmd.color.a)));
    }
  }
  return PlatformError::Success;
}

PlatformError drawBlurCommand(const ReferenceRenderContext& c, const RenderPlanEntry& e, const PixelSpan& span) noexcept {
  // The snapshot is required on both blur routes, and its size is checked even when the radius
  // turns out to be zero.
  if (c.snapshot == nullptr || c.snapshotBytes < c.width * c.height * 4) return PlatformError::ReferenceRenderUnsupportedCommand;
  const float radius = std::max(e.command.blur.radius, 0.0f) * lengthScale(e.transform);
  if (!(radius > 0)) return PlatformError::Success;
  if (span.x0 >= span.x1 || span.y0 >= span.y1) return PlatformError::Success;
  // The kernel reaches ceil(radius) pixels each way, at least one. An infinite radius falls back
  // to one because it could not be converted to an integer.
  const std::int64_t k = std::isfinite(radius) ? std::max<std::int64_t>(1, static_cast<std::int64_t>(std::ceil(radius))) : 1;
  const auto w = static_cast<std::int64_t>(c.width), h = static_cast<std::int64_t>(c.height);
  const double sigma = std::max(static_cast<double>(radius), 0.5);
  const std::int64_t side = 2 * k + 1;
  // The kernel fits a fixed table up to k = 31; larger radii compute each weight as used.
  double table[4096];
  // 63 * 63 = 3,969 weights fit, 65 * 65 = 4,225 do not.
  const bool tabled = side * side <= 4096;
  // An unnormalised Gaussian; dividing by the summed weights later takes care of its scale. With
  // radius 2, the corner tap (2, 2) weighs exp(-8 / 8), about 0.37.
  auto weightOf = [&](std::int64_t dx, std::int64_t dy) {
    return std::exp(-static_cast<double>(dx * dx + dy * dy) / (2 * sigma * sigma));
  };
  if (tabled)
    for (std::int64_t dy = -k; dy <= k; ++dy)
      for (std::int64_t dx = -k; dx <= k; ++dx) table[(dy + k) * side + dx + k] = weightOf(dx, dy);
  const double opacity = clamp01(e.opacity);
  if (tabled) {
    // The ring of row planes lies in the snapshot, aligned for doubles, when it fits there.
    const std::uint64_t cols = static_cast<std::uint64_t>(std::min(w, span.x1 + k) - std::max<std::int64_t>(0, span.x0 - k));
    // A pixel takes four doubles, 32 bytes, in each of the ring's rows. For k = 2 over the full
    // width that is 160 bytes per column, so an aligned snapshot of exactly canvas size is big
    // enough from 40 rows up.
    const std::uint64_t ringBytes = static_cast<std::uint64_t>(side) * 4 * cols * sizeof(double);
    // Bytes to the next aligned address: a remainder of 3 skips 5, and the outer modulo turns a
    // full 8 into 0.
    const std::uint64_t skip = (alignof(double) - reinterpret_cast<std::uintptr_t>(c.snapshot) % alignof(double)) % alignof(double);
    if (c.snapshotBytes >= skip + ringBytes) {
      blurThroughRowPlanes(c, span, k, table, opacity, reinterpret_cast<double*>(c.snapshot + skip));
      return PlatformError::Success;
    }
  }
  // The kernel reads only the rows within k of the span: those alone are copied aside.
  const std::int64_t rowFrom = std::max<std::int64_t>(0, span.y0 - k), rowTo = std::min(h, span.y1 + k);
  if (rowTo > rowFrom) {
    // The rows keep their canvas offset in the snapshot, so the loop below can address both
    // buffers with the same row numbers.
    const std::uint64_t offset = static_cast<std::uint64_t>(rowFrom) * c.width * 4;
    std::memcpy(c.snapshot + offset, c.pixels + offset, static_cast<std::uint64_t>(rowTo - rowFrom) * c.width * 4);
  }
  const double* unit = kByteUnits.data();
  for (std::int64_t y = span.y0; y < span.y1; ++y) {
    // The taps inside the canvas, in the order the kernel visits them (outside ones add nothing).
    const std::int64_t dyFrom = std::max(-k, -y), dyTo = std::min(k, h - 1 - y);
    for (std::int64_t x = span.x0; x < span.x1; ++x) {
      const std::int64_t dxFrom = std::max(-k, -x), dxTo = std::min(k, w - 1 - x);
      // Sums in registers; each term and the order of the additions are those of the plain
      // two-dimensional loop, so the result is the same to the last bit.
      double W = 0, A = 0, C0 = 0, C1 = 0, C2 = 0;
      for (std::int64_t dy = dyFrom; dy <= dyTo; ++dy) {
        // Starts at the leftmost tap inside the canvas and moves on four bytes with each dx.
        // Reading the snapshot matters because the pixels above and to the left are already
        // blurred in the canvas.
        const std::uint8_t* p = c.snapshot + (static_cast<std::uint64_t>(y + dy) * c.width + static_cast<std::uint64_t>(x + dxFrom)) * 4;
        if (tabled) {
          const double* weights = table + (dy + k) * side + k;
          for (std::int64_t dx = dxFrom; dx <= dxTo; ++dx, p += 4) {
            const double wt = weights[dx], a = unit[p[3]], wa = wt * a;
            W += wt, A += wa;
            C0 += wa * unit[p[0]], C1 += wa * unit[p[1]], C2 += wa * unit[p[2]];
          }
        } else {
          for (std::int64_t dx = dxFrom; dx <= dxTo; ++dx, p += 4) {
            // Without a table the exponential is evaluated for each tap, so the cost per pixel
            // grows with the square of k.
            const double wt = weightOf(dx, dy), a = unit[p[3]], wa = wt * a;
            W += wt, A += wa;
            C0 += wa * unit[p[0]], C1 += wa * unit[p[1]], C2 += wa * unit[p[2]];
          }
        }
      }
      storeBlurred(pixelAt(c, x, y), W, A, C0, C1, C2, opacity);
    }
  }
  return PlatformError::Success;
}

}  // namespace ui::frame
