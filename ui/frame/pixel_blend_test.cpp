/*
 * Checks the pixel operations against hand-computed values and against plain restatements of their
 * formulas. The first tests pin single results, such as which blend rule applies and where a
 * gradient or a corner begins. The later ones sweep many inputs through a fast path and its
 * reference, count the bytes that differ, and expect none, so they demand exact equality rather
 * than closeness.
 */
#include "ui/frame/pixel_blend.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <iterator>

namespace ui::frame {
namespace {

// Tag 0 has its low bit clear, which makes samplePaint return the colour unchanged.
Paint solid(float r, float g, float b, float a) {
  Paint p{};
  p.tag = 0;
  p.color = {r, g, b, a};
  return p;
}

TEST(PixelBlend, OpaqueEdgesBlendInLinearLightAndTheRestInSrgb) {
  std::uint8_t px[4] = {0, 0, 0, 255};
  // Opaque white covering half of a black pixel is 0.5 in linear light, which encodes to about
  // 0.735, or byte 188.
  blendCoverageAt(1, px, 0, 0, {1, 1, 1, 1}, false, 0.5f, 1);
  EXPECT_EQ(px[0], 188);
  EXPECT_EQ(px[3], 255);
  std::uint8_t px2[4] = {0, 0, 0, 255};
  // Opacity 0.99 makes the paint translucent, so the sRGB rule applies: 0.5 * 0.99 * 255 = 126.2,
  // byte 126.
  blendCoverageAt(1, px2, 0, 0, {1, 1, 1, 1}, false, 0.5f, 0.99f);
  EXPECT_EQ(px2[0], 126);
  std::uint8_t srgb[4] = {0, 0, 0, 255};
  // The flag forces the sRGB rule even for opaque paint: 127.5 rounds up to 128.
  blendCoverageAt(1, srgb, 0, 0, {1, 1, 1, 1}, true, 0.5f, 1);
  EXPECT_EQ(srgb[0], 128);
  std::uint8_t kept[4] = {10, 20, 30, 255};
  // Zero coverage blends with alpha 0, and the old bytes must survive the trip through fractions
  // and back.
  blendCoverageAt(1, kept, 0, 0, {1, 1, 1, 1}, false, 0, 1);
  EXPECT_EQ(kept[0], 10);
  EXPECT_EQ(kept[2], 30);
  // With both alphas 0 the output alpha is 0, so the blend has to return before dividing by it.
  const PixelRgba clear = blendOverSrgb({0, 0, 0, 0}, {1, 0, 0, 0}, 1);
  EXPECT_EQ(clear.r, 0);
  EXPECT_EQ(clear.a, 0);
}

TEST(PixelBlend, SrgbTablesFollowTheExactFormulas) {
  EXPECT_FLOAT_EQ(srgbDecodeTable()[0], 0);
  EXPECT_FLOAT_EQ(srgbDecodeTable()[255], 1);
  // 10 / 255 is about 0.039, below 0.04045, so this entry comes from the straight part of the
  // curve.
  EXPECT_FLOAT_EQ(srgbDecodeTable()[10], static_cast<float>(10 / 255.0 / 12.92));
  EXPECT_NEAR(srgbDecodeTable()[128], 0.2158605, 1e-6);
  EXPECT_FLOAT_EQ(srgbEncodeTable()[4095], 1);
  EXPECT_EQ(toByte(0.5f / 255.0f + 0.0f), 1);  // halves round away from zero
  EXPECT_EQ(toByte(2.0f), 255);
  EXPECT_EQ(toByte(-0.5f), 0);
  // A NaN channel is a full one, never a cast of NaN to an index.
  EXPECT_EQ(toByte(std::nanf("")), 255);
  // Alpha 1 takes the opaque shortcut, which converts the channel directly and must treat a NaN
  // the same way.
  const PixelRgba over = blendOverSrgb({0, 0, 0, 255}, RenderColor{std::nanf(""), 0, 0, 1}, 1);
  EXPECT_EQ(over.r, 255);
  EXPECT_EQ(over.g, 0);
}

TEST(PixelBlend, GradientsInterpolateInLinearLight) {
  const GradientStop stops[] = {{0, 0, 0, 0, 1}, {1, 1, 1, 1, 0}};
  Paint p{};
  p.tag = 1;
  p.gradient = {stops, 2, {0, 0}, {10, 0}};
  const RenderTransform id{1, 0, 0, 1, 0, 0};
  // The gradient runs along x, so y = 3 has no effect and t is 5 / 10.
  const RenderColor mid = samplePaint(p, id, 5, 3);
  EXPECT_NEAR(mid.r, srgbEncode(0.5), 1e-6);
  EXPECT_FLOAT_EQ(mid.a, 0.5f);
  EXPECT_FLOAT_EQ(samplePaint(p, id, -4, 0).r, 0);   // before the first stop
  EXPECT_FLOAT_EQ(samplePaint(p, id, 40, 0).r, 1);   // past the last
  // The transform moves the ends to 100 and 110, which puts x = 105 halfway.
  const RenderColor moved = samplePaint(p, {1, 0, 0, 1, 100, 0}, 105, 0);  // local coordinates
  EXPECT_NEAR(moved.r, srgbEncode(0.5), 1e-6);
  p.gradient.end = {0, 0};  // start and end coincide: t = 0 everywhere
  EXPECT_FLOAT_EQ(samplePaint(p, id, 9, 9).a, 1);
  // Two stops at 0.5 form a hard edge. At x = 5 the search ends on the red one; at 5.01 it has
  // passed both and blends between two blue stops.
  const GradientStop hard[] = {{0, 1, 0, 0, 1}, {0.5f, 1, 0, 0, 1}, {0.5f, 0, 0, 1, 1}, {1, 0, 0, 1, 1}};
  p.gradient = {hard, 4, {0, 0}, {10, 0}};
  EXPECT_FLOAT_EQ(samplePaint(p, id, 5, 0).b, 0);
  EXPECT_FLOAT_EQ(samplePaint(p, id, 5.01f, 0).b, 1);
  EXPECT_FLOAT_EQ(samplePaint(solid(0.1f, 0.2f, 0.3f, 0.4f), id, 1, 1).g, 0.2f);
  // The stop pointer is still set here, so the zero count alone must give transparent black.
  p.gradient.stopCount = 0;
  EXPECT_FLOAT_EQ(samplePaint(p, id, 1, 1).a, 0);
}

TEST(PixelBlend, RoundedRectanglesAndTheirCoverage) {
  // Only the top left corner is rounded, with its centre at (5, 5) and a squared radius of 25.
  const CornerRadii none{0, 0, 0, 0}, round{5, 0, 0, 0};
  EXPECT_TRUE(roundedRectContains({0, 0, 10, 10}, none, 0, 0));
  EXPECT_FALSE(roundedRectContains({0, 0, 10, 10}, none, 10, 5));
  EXPECT_FALSE(roundedRectContains({0, 0, 10, 10}, none, 5, 10));
  // The squared distance to the centre is 2 * 4.5 * 4.5 = 40.5 here, outside the circle; for (2,
  // 2) below it is 18, inside.
  EXPECT_FALSE(roundedRectContains({0, 0, 10, 10}, round, 0.5f, 0.5f));
  EXPECT_TRUE(roundedRectContains({0, 0, 10, 10}, round, 2, 2));
  EXPECT_TRUE(roundedRectContains({10, 10, -10, -10}, none, 1, 1));
  // A square box from 0 to 10: edge at x 10.
  EXPECT_FLOAT_EQ(roundedBoxCoverage(5, 5, 5, 5, 0, 9.5f, 5), 1);
  // Coverage falls from 1 to 0 over the one pixel centred on the edge, so a point exactly on it
  // gets half.
  EXPECT_FLOAT_EQ(roundedBoxCoverage(5, 5, 5, 5, 0, 10, 5), 0.5f);
  EXPECT_FLOAT_EQ(roundedBoxCoverage(5, 5, 5, 5, 0, 10.5f, 5), 0);
  const RenderRect b = transformRectBounds({0, 0, 10, 0}, {0, 1, -1, 0, 0, 0});
  EXPECT_FLOAT_EQ(b.height, 10);
  EXPECT_FLOAT_EQ(b.width, 0);
}

// Near every start of a byte and across [0, 1], the encoded byte is the formula's, pow and all.
TEST(PixelBlend, EncodedBytesAreTheFormulasAtEveryByteStart) {
  auto formula = [](double l) { return toByte(srgbEncode(l)); };
  std::size_t checked = 0, differing = 0;
  auto check = [&](double l) {
    ++checked;
    if (srgbEncodeByte(l) != formula(l) && differing++ < 5) ADD_FAILURE() << "l = " << l;
  };
  // A step of 1 / 65536 is about 0.000015, far narrower than the shortest run of one byte (about
  // 0.0003), so an interval holds at most one byte start.
  constexpr int kSteps = 1 << 16;
  for (int i = 0; i < kSteps; ++i) {
    const double a = static_cast<double>(i) / kSteps, b = static_cast<double>(i + 1) / kSteps;
    check(a);
    check((a + b) / 2);
    if (formula(a) == formula(b)) continue;
    // A byte starts in (a, b]: find it and check the doubles around it.
    double lo = a, hi = b;
    // Ends when lo and hi are neighbouring doubles, which leaves hi as the first value of the new
    // byte.
    while (std::nextafter(lo, 2.0) < hi) {
      const double mid = lo + (hi - lo) / 2;
      (formula(mid) == formula(a) ? lo : hi) = mid;
    }
    double below = hi, above = hi;
    for (int n = 0; n < 64; ++n) check(below = std::nextafter(below, -1.0)), check(above = std::nextafter(above, 2.0));
    check(hi);
    // The distances lie on both sides of the 2e-9 margin, so the formula path and the table path
    // are both compared near each start.
    for (const double d : {1e-12, 1e-9, 2e-9, 3e-9, 1e-6}) check(hi - d), check(hi + d);
  }
  // Values outside 0..1 and the NaN must bypass the table; the last value, just under 1, uses
  // index 4095 rather than 4096.
  for (const double l : {0.0, -0.0, 1.0, -1.0, 2.0, 0.0031308, 1e-300, std::nan(""), std::nextafter(1.0, 0.0)}) check(l);
  // The grid alone makes 131072 checks, so this bound also proves that the byte starts were found
  // and checked.
  EXPECT_GT(checked, 160000u);
  EXPECT_EQ(differing, 0u);
}

// The straight-alpha blend, division and all, over opaque and translucent pixels.
TEST(PixelBlend, SourceOverIsTheStraightAlphaFormula) {
  // Restates the blend with true divisions by 255 and an unconditional division by the output
  // alpha, in place of the fraction table and the skipped division.
  auto plain = [](PixelRgba d, RenderColor c, float factor) {
    auto clamp = [](float v) { return !(v < 1.0f) ? 1.0f : v > 0.0f ? v : 0.0f; };
    const float a = clamp(clamp(factor) * c.a);
    if (a == 1.0f) return PixelRgba{toByte(c.r), toByte(c.g), toByte(c.b), 255};
    const float da = d.a / 255.0f, oa = a + da * (1 - a);
    if (oa <= 0) return PixelRgba{0, 0, 0, 0};
    auto ch = [&](float s, std::uint8_t v) { return toByte((clamp(s) * a + (v / 255.0f) * da * (1 - a)) / oa); };
    return PixelRgba{ch(c.r, d.r), ch(c.g, d.g), ch(c.b, d.b), toByte(oa)};
  };
  std::size_t differing = 0;
  for (int da = 0; da < 256; ++da)
    for (const float a : {0.0f, 0.001f, 0.25f, 0.3333f, 0.5f, 0.77f, 0.999f, 1.0f})
      for (int v = 0; v < 256; v += 5) {
        const PixelRgba d{static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(255 - v), 7, static_cast<std::uint8_t>(da)};
        const RenderColor c{0.2f, 0.9f, 0.5f, a};
        // Factor 0.9 keeps the source alpha at 0.9 or less, so neither side takes the shortcut for
        // an opaque source.
        const PixelRgba want = plain(d, c, 0.9f), got = blendOverSrgb(d, c, 0.9f);
        differing += want.r != got.r || want.g != got.g || want.b != got.b || want.a != got.a;
      }
  EXPECT_EQ(differing, 0u);
}

// The remembering blender stores what blendCoverageAt stores, pixel after pixel, for both rules,
// with coverages and pixels that repeat and that do not.
TEST(PixelBlend, TheCoverageBlenderStoresWhatBlendCoverageAtStores) {
  // Taken with the backgrounds, i = 2 repeats 0.25 over white from i = 0 and is answered from
  // memory, while i = 5 has 0.25 over another background and must miss.
  const float coverages[] = {0.25f, 0.5f, 0.25f, 1.0f, 0.7f, 0.25f, 0.0f, 0.5f, 0.999f, 0.25f, 0.3f, 0.5f};
  const std::uint8_t backgrounds[][4] = {{255, 255, 255, 255}, {10, 200, 30, 255}, {255, 255, 255, 255}, {90, 40, 7, 128}};
  for (const bool srgbOnly : {false, true})
    for (const RenderColor colour : {RenderColor{0.1f, 0.2f, 0.9f, 1}, RenderColor{1, 0.5f, 0, 0.6f}})
      for (const float opacity : {1.0f, 0.8f}) {
        CoverageBlender blender{colour, srgbOnly, opacity};
        std::size_t differing = 0;
        // Each pass has more distinct pairs than the blender has slots, so later passes also meet
        // pairs that were overwritten.
        for (std::size_t i = 0; i < 3 * std::size(coverages); ++i) {
          const std::uint8_t* b = backgrounds[i % std::size(backgrounds)];
          // Both calls blend in place, so each needs its own fresh copy of the background.
          std::uint8_t want[4] = {b[0], b[1], b[2], b[3]}, got[4] = {b[0], b[1], b[2], b[3]};
          const float cov = coverages[i % std::size(coverages)];
          blendCoverageAt(1, want, 0, 0, colour, srgbOnly, cov, opacity);
          blender.blend(1, got, 0, 0, cov);
          differing += std::memcmp(want, got, 4) != 0;
        }
        EXPECT_EQ(differing, 0u) << srgbOnly << " " << opacity;
      }
}

}  // namespace
}  // namespace ui::frame
