/*
 * Exercises the image, shadow and blur commands against small in-memory canvases and compares
 * single pixels or whole surfaces with values worked out by hand. A test fills a command, has it
 * planned into one entry and draws that entry onto a canvas whose pixels and snapshot the context
 * borrows. Most checks go through the general command dispatcher; the sampler and the
 * byte-for-byte blur check call their functions directly. The blur is also held against a slow
 * reference kernel kept here, so a faster path in the renderer must still yield the same bytes.
 */
#include "ui/frame/image_draw.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <vector>

namespace ui::frame {
namespace {

// An RGBA8 surface that starts opaque black, with a zeroed snapshot of the same size. The order of
// the members matters: the snapshot is sized from px, so px has to be declared first.
struct Canvas {
  std::uint64_t w, h;
  std::vector<std::uint8_t> px, snapshot;
  std::unique_ptr<EdgeList> edges = std::make_unique<EdgeList>();
  std::vector<ImageSource> images;
  Canvas(std::uint64_t width, std::uint64_t height) : w(width), h(height), px(width * height * 4, 0), snapshot(px.size()) {
    for (std::size_t i = 3; i < px.size(); i += 4) px[i] = 255;
  }
  // The context holds raw pointers into this canvas, so the canvas must outlive it, and an image
  // pushed afterwards may move the array it points to. Without a snapshot both pointer and size
  // are passed as null and zero.
  ReferenceRenderContext context(bool withSnapshot = true) {
    return {w, h, px.data(), px.size(), withSnapshot ? snapshot.data() : nullptr, withSnapshot ? snapshot.size() : 0,
            edges.get(), images.data(), images.size()};
  }
  const std::uint8_t* at(std::uint64_t x, std::uint64_t y) const { return &px[(y * w + x) * 4]; }
};

// The count check does not stop the test, so an entry comes back even when planning failed; the
// expectation then reports it.
RenderPlanEntry planned(const RenderCommand& c) {
  RenderPlanEntry plan[1];
  EXPECT_EQ(planRenderCommands(&c, 1, plan, 1).count, 1u);
  return plan[0];
}

// An image whose pixel (x, y) is (x, y, 200, 255).
std::vector<std::uint8_t> ramp(std::uint64_t w, std::uint64_t h) {
  std::vector<std::uint8_t> p(w * h * 4);
  for (std::uint64_t y = 0; y < h; ++y)
    for (std::uint64_t x = 0; x < w; ++x) {
      std::uint8_t* q = &p[(y * w + x) * 4];
      q[0] = static_cast<std::uint8_t>(x), q[1] = static_cast<std::uint8_t>(y), q[2] = 200, q[3] = 255;
    }
  return p;
}

// The id 5 has to match the id under which the tests register their image, or the command finds
// nothing to draw.
RenderCommand image(std::uint8_t fit, RenderRect dest) {
  RenderCommand c{};
  c.kind = 11;
  c.image.imageId = 5;
  c.image.fit = fit;
  c.image.destination = dest;
  c.image.opacity = 1;
  return c;
}

TEST(ImageDraw, ContainAndCoverPlaceTheImage) {
  const std::vector<std::uint8_t> pixels = ramp(100, 50);
  // A 100 by 50 image fits the 100 by 100 square at scale 1 and is centred, leaving 25 empty rows
  // above and below. Blue tells the two apart: 200 in rows 25 to 74, 0 on the untouched canvas.
  // Fits 1 and 3 must place it alike.
  for (std::uint8_t fit : {std::uint8_t{1}, std::uint8_t{3}}) {
    Canvas cv(100, 100);
    cv.images.push_back({5, 100, 50, pixels.data(), pixels.size(), 0, 0});
    ASSERT_EQ(drawReferenceCommand(cv.context(), planned(image(fit, {0, 0, 100, 100})), {}), PlatformError::Success);
    EXPECT_EQ(cv.at(50, 24)[2], 0) << int(fit);
    EXPECT_EQ(cv.at(50, 25)[2], 200);
    EXPECT_EQ(cv.at(50, 74)[2], 200);
    EXPECT_EQ(cv.at(50, 75)[2], 0);
    EXPECT_EQ(cv.at(99, 25)[0], 99);  // nearest sampling at the right edge reads the last column
  }
  Canvas cv(100, 100);
  cv.images.push_back({5, 100, 50, pixels.data(), pixels.size(), 0, 0});
  ASSERT_EQ(drawReferenceCommand(cv.context(), planned(image(2, {0, 0, 100, 100})), {}), PlatformError::Success);
  // Covering needs scale 2, so half the width shows, from column 25. Pixel 99 has its centre at
  // 99.5, which maps to 25 + 49.75 = 74.75 and reads column 74; its row maps to 49.75 and reads
  // row 49.
  EXPECT_EQ(cv.at(0, 0)[0], 25);  // the middle 50 columns at twice their size
  EXPECT_EQ(cv.at(99, 99)[0], 74);
  EXPECT_EQ(cv.at(99, 99)[1], 49);
}

TEST(ImageDraw, ShortPixelsMissingImagesAndFlaggedEntries) {
  const std::vector<std::uint8_t> pixels = ramp(4, 2);
  Canvas cv(10, 10);
  // The 4 by 2 image needs 32 bytes and is registered with 31, which must be refused rather than
  // read past its end.
  cv.images.push_back({5, 4, 2, pixels.data(), pixels.size() - 1, 0, 0});
  EXPECT_EQ(drawReferenceCommand(cv.context(), planned(image(0, {0, 0, 10, 10})), {}),
            PlatformError::ReferenceRenderUnsupportedCommand);
  cv.images[0].bytes = pixels.size();
  cv.images[0].flags = 1;  // never drawn
  EXPECT_EQ(drawReferenceCommand(cv.context(), planned(image(0, {0, 0, 10, 10})), {}), PlatformError::Success);
  EXPECT_EQ(cv.at(5, 5)[2], 0);
}

TEST(ImageDraw, BilinearSamplesWeighColourByAlpha) {
  const std::uint8_t pixels[] = {255, 0, 0, 255, 0, 0, 255, 0};  // opaque red, transparent blue
  const ImageSource im{1, 2, 1, pixels, sizeof pixels, 0, 0};
  const ImageSampleMap map{0, 0, 2, 1, 0, 0, 1, 0};
  // The sample point falls midway between both pixels, so each weighs one half. Alpha is 127.5,
  // rounded to 128. Red is 0.5 / 0.5 = 1 once divided by that alpha, and the transparent blue adds
  // nothing; a plain average would have mixed it in.
  const PixelRgba mid = sampleImagePixel(im, map, true, 0.5f, 0.5f);
  EXPECT_EQ(mid.r, 255);
  EXPECT_EQ(mid.b, 0);
  EXPECT_EQ(mid.a, 128);
  EXPECT_EQ(sampleImagePixel(im, map, false, 1, 0).b, 255);  // u = 1: the last column, clamped
}

// A white shadow of a square covering pixels 20 to 69 on both axes, without offset.
RenderCommand shadow(float blur, float spread) {
  RenderCommand c{};
  c.kind = 13;
  c.shadow = {0, {20, 20, 50, 50}, {}, 0, 0, blur, spread, {1, 1, 1, 1}};
  return c;
}

TEST(ImageDraw, ShadowsFallOffOverTheirBlur) {
  Canvas hard(100, 100);
  ASSERT_EQ(drawReferenceCommand(hard.context(), planned(shadow(0, 0)), {}), PlatformError::Success);
  EXPECT_EQ(hard.at(20, 40)[0], 255);
  EXPECT_EQ(hard.at(19, 40)[0], 0);
  Canvas soft(100, 100);
  ASSERT_EQ(drawReferenceCommand(soft.context(), planned(shadow(10, 0)), {}), PlatformError::Success);
  // The falloff lies wholly outside the shape, so its first column keeps full strength even with a
  // blur of 10.
  EXPECT_EQ(soft.at(20, 40)[0], 255);
  EXPECT_GT(soft.at(15, 40)[0], 100);  // d = 4.5: smoothstep(0.55) = 0.57
  EXPECT_LT(soft.at(15, 40)[0], 200);
  EXPECT_EQ(soft.at(9, 40)[0], 0);  // d = 10.5
  Canvas none(100, 100);
  // A spread of -100 shrinks the 50 pixel square below zero size, and nothing may be painted.
  ASSERT_EQ(drawReferenceCommand(none.context(), planned(shadow(0, -100)), {}), PlatformError::Success);
  EXPECT_EQ(none.at(45, 45)[0], 0);
}

TEST(ImageDraw, BlursRenormaliseAtTheEdgeAndMixByOpacity) {
  Canvas cv(20, 20);
  for (std::size_t i = 0; i < cv.px.size(); i += 4) cv.px[i] = 200;  // uniform red
  RenderCommand c{};
  c.kind = 14;
  c.blur = {0, {0, 0, 20, 20}, 3};
  RenderPlanEntry e = planned(c);
  ASSERT_EQ(drawReferenceCommand(cv.context(), e, {}), PlatformError::Success);
  // The snapshot began as zeros, so getting 200 back also shows that the blur took its input from
  // the drawn surface.
  EXPECT_EQ(cv.at(0, 0)[0], 200);  // no darkening by taps off the surface
  EXPECT_EQ(cv.at(0, 0)[3], 255);
  EXPECT_EQ(drawReferenceCommand(cv.context(false), e, {}), PlatformError::ReferenceRenderUnsupportedCommand);

  Canvas edge(20, 20);
  for (std::uint64_t y = 0; y < 20; ++y)
    for (std::uint64_t x = 10; x < 20; ++x) edge.px[(y * 20 + x) * 4] = 255;
  RenderPlanEntry faded = planned(c);
  faded.opacity = 0;
  ASSERT_EQ(drawReferenceCommand(edge.context(), faded, {}), PlatformError::Success);
  EXPECT_EQ(edge.at(10, 5)[0], 255);
  ASSERT_EQ(drawReferenceCommand(edge.context(), e, {}), PlatformError::Success);
  // Column 10 sees red at its own tap and the three to the right, about 3.35 of a total weight of
  // 5.71, giving roughly 150. Column 9 sees only the three on its right, roughly 105.
  EXPECT_GT(edge.at(10, 5)[0], 128);
  EXPECT_LT(edge.at(10, 5)[0], 255);
  EXPECT_GT(edge.at(9, 5)[0], 0);
}

// The blur as defined: the two-dimensional kernel over the taps inside the canvas, summed in
// double row by row, renormalised, and mixed into the pixel by the opacity.
std::vector<std::uint8_t> plainBlur(const Canvas& cv, const PixelSpan& s, float radius, double opacity) {
  // The reach is the radius rounded up, at least one pixel: 2.5 gives three taps on each side.
  const auto k = std::max<std::int64_t>(1, static_cast<std::int64_t>(std::ceil(radius)));
  const double sigma = std::max(static_cast<double>(radius), 0.5);
  const auto w = static_cast<std::int64_t>(cv.w), h = static_cast<std::int64_t>(cv.h);
  auto byteOf = [](double v) { return static_cast<std::uint8_t>(std::clamp(v, 0.0, 1.0) * 255 + 0.5); };
  std::vector<std::uint8_t> out = cv.px;
  for (std::int64_t y = s.y0; y < s.y1; ++y)
    for (std::int64_t x = s.x0; x < s.x1; ++x) {
      double W = 0, A = 0, C[3] = {0, 0, 0};
      for (std::int64_t dy = -k; dy <= k; ++dy)
        for (std::int64_t dx = -k; dx <= k; ++dx) {
          // A tap is dropped only when it leaves the canvas. Pixels outside the span still feed
          // the result, and W sums just the taps kept, which is what renormalises at the edges.
          if (x + dx < 0 || x + dx >= w || y + dy < 0 || y + dy >= h) continue;
          const std::uint8_t* p = cv.at(static_cast<std::uint64_t>(x + dx), static_cast<std::uint64_t>(y + dy));
          const double wt = std::exp(-static_cast<double>(dx * dx + dy * dy) / (2 * sigma * sigma));
          const double wa = wt * (p[3] / 255.0);
          W += wt, A += wa;
          for (int ch = 0; ch < 3; ++ch) C[ch] += wa * (p[ch] / 255.0);
        }
      double blurred[4] = {0, 0, 0, 0};
      // With no alpha under the kernel the division by A would have no meaning, so the blurred
      // pixel stays transparent black.
      if (W > 0 && A / W > 0) {
        for (int ch = 0; ch < 3; ++ch) blurred[ch] = byteOf(C[ch] / A);
        blurred[3] = byteOf(A / W);
      }
      // The taps read cv.px while results go to the copy, so no pixel is blurred from an already
      // blurred neighbour, and those outside the span keep their bytes.
      std::uint8_t* q = &out[static_cast<std::size_t>(y * w + x) * 4];
      for (int ch = 0; ch < 4; ++ch) q[ch] = static_cast<std::uint8_t>(std::floor(q[ch] + (blurred[ch] - q[ch]) * opacity + 0.5));
    }
  return out;
}

// Canvases large enough for the blur's row planes and too small for them, blurred whole, in part,
// near one edge and at a second radius: every byte as the plain kernel makes it.
TEST(ImageDraw, BlursMatchThePlainKernelByteForByte) {
  struct Case {
    std::uint64_t w, h;
    PixelSpan span;
    float radius, opacity;
  };
  const Case cases[] = {
      {64, 64, {0, 0, 64, 64}, 3, 1},       {64, 64, {5, 7, 55, 47}, 2.5f, 0.6f}, {64, 64, {0, 3, 13, 64}, 1, 1},
      {64, 160, {0, 0, 64, 160}, 6.5f, 1}, {20, 20, {0, 0, 20, 20}, 3, 0.8f},    {23, 64, {2, 1, 21, 60}, 2, 1},
  };
  for (const Case& t : cases) {
    Canvas cv(t.w, t.h);
    std::uint32_t seed = 12345;
    // A fixed seed and unsigned wraparound give the same noise on each run.
    for (std::uint8_t& b : cv.px) b = static_cast<std::uint8_t>((seed = seed * 1103515245u + 12345u) >> 23);
    for (std::size_t i = 3; i < cv.px.size(); i += 64) cv.px[i] = 0;  // some transparent pixels
    // The reference has to be computed first, because drawing overwrites the canvas it reads.
    const std::vector<std::uint8_t> expected = plainBlur(cv, t.span, t.radius, t.opacity);
    RenderCommand c{};
    c.kind = 14;
    c.blur = {0, {0, 0, static_cast<float>(t.w), static_cast<float>(t.h)}, t.radius};
    RenderPlanEntry e = planned(c);
    e.opacity = t.opacity;
    // The direct call lets the case choose its own span, while the command's rectangle covers the
    // whole canvas.
    ASSERT_EQ(drawBlurCommand(cv.context(), e, t.span), PlatformError::Success);
    std::size_t differing = 0;
    // The comparison runs over the full surface, so a write outside the span counts as a
    // difference too.
    for (std::size_t i = 0; i < expected.size(); ++i) differing += expected[i] != cv.px[i];
    EXPECT_EQ(differing, 0u) << t.w << " x " << t.h << " radius " << t.radius;
  }
}

}  // namespace
}  // namespace ui::frame
