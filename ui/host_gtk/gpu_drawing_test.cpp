// The commands of a frame drawn on cairo, read back pixel by pixel.
#include <gtest/gtest.h>

#include <cmath>

#include "ui/text/embedded_fonts.h"
#include "ui/host_gtk/gpu_packet_encoder.h"
#include "ui/host_gtk/gpu_surface.h"

namespace ui::host_gtk {
namespace {

constexpr GpuColor kRed{1, 0, 0, 1}, kBlue{0, 0, 1, 1}, kWhite{1, 1, 1, 1};

class GpuDrawingTest : public ::testing::Test {
 protected:
  std::shared_ptr<GpuRenderer> renderer = GpuRenderer::create();
  std::shared_ptr<GpuSurface> surface = renderer->createSurface();
  int width = 100, height = 100;

  bool draw(std::vector<GpuCommand> commands, std::vector<GpuImageFact> facts = {},
            std::vector<GpuImageBinding> bindings = {}) {
    GpuPacket p;
    p.mode = 2, p.commands = std::move(commands), p.facts = std::move(facts), p.bindings = std::move(bindings);
    const std::vector<std::uint8_t> b = encodeGpuPacket(p);
    GpuFrameDescriptor d;
    d.width = width, d.height = height, d.packet = b.data(), d.packetLength = b.size();
    return surface->renderPackets(d, nullptr);
  }
  std::uint32_t at(int x, int y) {
    std::uint32_t v = 0;
    EXPECT_TRUE(surface->readPixel(&v, x + 0.5, y + 0.5)) << x << "," << y;
    return v & 0xFFFFFF;
  }
  std::vector<std::uint8_t> picture() {
    cairo_surface_t* s = surface->frameSurface();
    const auto* d = cairo_image_surface_get_data(s);
    return {d, d + static_cast<std::size_t>(cairo_image_surface_get_stride(s)) * surface->pixelHeight()};
  }
  // Pixels whose red channel is above 0 in a row band.
  int inkIn(int y0, int y1) {
    int n = 0;
    for (int y = y0; y < y1; ++y)
      for (int x = 0; x < width; ++x) n += (at(x, y) >> 16) != 0 ? 1 : 0;
    return n;
  }
};

GpuCommand roundedFill(GpuRect r, float radius) {
  GpuCommand c = solidRectCommand(1, r, kRed);
  c.kind = 2, c.geometry.shape = 2;
  for (float& v : c.geometry.radii) v = radius;
  return c;
}

TEST_F(GpuDrawingTest, OutlinesAndRoundedCorners) {
  GpuCommand outline = roundedFill({10, 10, 50, 50}, 4);
  outline.kind = 4, outline.geometry.shape = 3, outline.strokeWidth = 0;
  ASSERT_TRUE(draw({outline}));
  EXPECT_EQ(at(10, 30), 0u);
  outline.strokeWidth = 2;
  ASSERT_TRUE(draw({outline}));
  EXPECT_EQ(at(10, 30), 0xFF0000u);
  EXPECT_EQ(at(30, 30), 0u);

  // Radii larger than half the shorter side are drawn as that half.
  ASSERT_TRUE(draw({roundedFill({10, 10, 10, 40}, 30)}));
  const std::vector<std::uint8_t> clamped = picture();
  ASSERT_TRUE(draw({roundedFill({10, 10, 10, 40}, 5)}));
  EXPECT_EQ(picture(), clamped);
  EXPECT_EQ(at(10, 10), 0u);  // the corner is cut
  EXPECT_EQ(at(15, 30), 0xFF0000u);
  ASSERT_TRUE(draw({roundedFill({10, 10, 10, 40}, 4)}));
  EXPECT_NE(picture(), clamped);
}

TEST_F(GpuDrawingTest, Paths) {
  GpuCommand path = solidRectCommand(1, {0, 0, 100, 100}, kRed);
  path.kind = 8, path.geometry.shape = 5;
  path.geometry.segments = {{1, {{10, 10}}}, {1, {{90, 10}}}};
  EXPECT_FALSE(draw({path}));
  path.geometry.segments = {{0, {{10, 10}}}, {1, {{90, 10}}}, {1, {{90, 90}}}};
  ASSERT_TRUE(draw({path}));  // an open figure, filled as a triangle
  EXPECT_EQ(at(80, 20), 0xFF0000u);
  EXPECT_EQ(at(20, 80), 0u);
  path.geometry.segments.push_back({4, {}});
  path.geometry.segments.push_back({1, {{5, 5}}});
  EXPECT_FALSE(draw({path}));  // a close ends the figure
  // A stroked line with round caps reaches past its ends; butt caps do not.
  GpuCommand line = solidRectCommand(2, {0, 0, 100, 100}, kRed);
  line.kind = 6, line.geometry.shape = 4, line.geometry.start = {20, 50}, line.geometry.end = {80, 50};
  line.geometry.lineWidth = 10;
  ASSERT_TRUE(draw({line}));
  EXPECT_EQ(at(50, 50), 0xFF0000u);
  EXPECT_EQ(at(17, 50), 0u);
  line.roundCaps = 1;
  ASSERT_TRUE(draw({line}));
  EXPECT_EQ(at(17, 50), 0xFF0000u);
}

TEST_F(GpuDrawingTest, ImageFits) {
  width = height = 200;
  // 200 x 100: the left half red, the right half blue.
  std::vector<std::uint8_t> rgba(200 * 100 * 4);
  for (int y = 0; y < 100; ++y)
    for (int x = 0; x < 200; ++x) {
      std::uint8_t* p = &rgba[(y * 200 + x) * 4];
      p[0] = x < 100 ? 255 : 0, p[1] = 0, p[2] = x < 100 ? 0 : 255, p[3] = 255;
    }
  ASSERT_TRUE(renderer->uploadImage(9, 200, 100, rgba.data(), rgba.size()));
  GpuCommand image;
  image.id = 1, image.kind = 10, image.sections = kSectionImage, image.bounds = {0, 0, 200, 200};
  image.image.imageId = 9, image.image.destination = {20, 20, 100, 100}, image.image.fit = 1;
  const std::vector<GpuImageFact> facts{{9, 200, 100}};
  const std::vector<GpuImageBinding> bind{{0, 9, 0}};
  // Contain: (20, 45, 100, 50).
  ASSERT_TRUE(draw({image}, facts, bind));
  EXPECT_EQ(at(50, 44), 0u);
  EXPECT_EQ(at(50, 45), 0xFF0000u);
  EXPECT_EQ(at(110, 94), 0x0000FFu);
  EXPECT_EQ(at(110, 95), 0u);
  // Cover: (-30, 20, 200, 100), clipped to the destination.
  image.image.fit = 2;
  ASSERT_TRUE(draw({image}, facts, bind));
  EXPECT_EQ(at(19, 60), 0u);
  EXPECT_EQ(at(20, 60), 0xFF0000u);
  EXPECT_EQ(at(69, 60), 0xFF0000u);
  EXPECT_EQ(at(70, 60), 0x0000FFu);
  EXPECT_EQ(at(119, 60), 0x0000FFu);
  EXPECT_EQ(at(120, 60), 0u);
  // A source rectangle of width 0 fails the frame; rounded corners clip the image.
  image.image.hasSource = true, image.image.source = {0, 0, 0, 10};
  EXPECT_FALSE(draw({image}, facts, bind));
  image.image.hasSource = false, image.image.fit = 0;
  for (float& r : image.image.radii) r = 20;
  ASSERT_TRUE(draw({image}, facts, bind));
  EXPECT_EQ(at(21, 21), 0u);
  EXPECT_EQ(at(40, 40), 0xFF0000u);
}

GpuCommand shadow(float blur) {
  GpuCommand c;
  c.id = 1, c.kind = 12, c.sections = kSectionEffect, c.bounds = {0, 0, 100, 100};
  c.effect.kind = 1, c.effect.rect = {20, 20, 40, 40}, c.effect.blur = blur, c.effect.color = kRed;
  return c;
}

TEST_F(GpuDrawingTest, ShadowSteps) {
  ASSERT_TRUE(draw({shadow(0.25f)}));
  EXPECT_EQ(at(40, 40), 0xFF0000u);  // one step at the colour's full alpha
  EXPECT_EQ(at(19, 40), 0u);
  ASSERT_TRUE(draw({shadow(1)}));
  // Inside every step: twelve fills of alpha k / 78 composited over black.
  double rest = 1;
  for (int k = 1; k <= 12; ++k) rest *= 1 - k / 78.0;
  EXPECT_NEAR(static_cast<double>(at(40, 40) >> 16), 255 * (1 - rest), 3.0);  // twelve 8-bit blends
  EXPECT_GT(at(19, 40) >> 16, 0u);  // the outer steps reach past the rectangle
}

TEST_F(GpuDrawingTest, BackdropBlurSoftensWhatCameBefore) {
  GpuCommand blur;
  blur.id = 3, blur.kind = 13, blur.sections = kSectionEffect, blur.bounds = {0, 0, 100, 100};
  blur.effect.kind = 2, blur.effect.rect = {0, 0, 100, 100}, blur.effect.radius = 4;
  GpuCommand after = solidRectCommand(4, {0, 90, 50, 10}, kRed);
  ASSERT_TRUE(draw({solidRectCommand(1, {0, 0, 50, 80}, kWhite), blur, after}));
  const std::uint32_t edge = at(49, 40);
  EXPECT_GT(edge & 0xFF, 0u);
  EXPECT_LT(edge & 0xFF, 0xFFu);
  EXPECT_EQ(at(10, 40), 0xFFFFFFu);
  EXPECT_EQ(at(10, 95), 0xFF0000u);  // drawn after the blur, not blurred
  EXPECT_EQ(at(49, 95), 0xFF0000u);
  // Outside the view or with radius 0: nothing happens.
  blur.effect.radius = 0;
  ASSERT_TRUE(draw({solidRectCommand(1, {0, 0, 50, 80}, kWhite), blur}));
  EXPECT_EQ(at(49, 40), 0xFFFFFFu);
  blur.effect.radius = 4, blur.effect.rect = {200, 200, 50, 50};
  ASSERT_TRUE(draw({solidRectCommand(1, {0, 0, 50, 80}, kWhite), blur}));
  EXPECT_EQ(at(49, 40), 0xFFFFFFu);
}

TEST_F(GpuDrawingTest, GradientsClipsAndTransforms) {
  GpuCommand g = solidRectCommand(1, {0, 0, 100, 100}, kRed);
  g.kind = 1, g.brush.kind = 2, g.brush.start = {0, 0}, g.brush.end = {100, 0};
  g.brush.stops = {{0, {0, 0, 0, 1}}, {1, {1, 1, 1, 1}}};
  ASSERT_TRUE(draw({g}));
  EXPECT_LT(at(10, 5) & 0xFF, at(90, 5) & 0xFF);
  GpuCommand c = solidRectCommand(1, {0, 0, 100, 100}, kBlue);
  c.sections |= kSectionClip | kSectionTransform;
  c.clip = {50, 0, 50, 100};
  const float m[6] = {0.5f, 0, 0, 0.5f, 30, 0};
  std::copy(m, m + 6, c.transform);
  ASSERT_TRUE(draw({c}));
  EXPECT_EQ(at(45, 10), 0u);        // clipped
  EXPECT_EQ(at(52, 10), 0x0000FFu);  // scaled to 50 x 50 at x 30
  EXPECT_EQ(at(85, 10), 0u);
  EXPECT_EQ(at(52, 60), 0u);
  // A singular transform draws nothing and does not break the frame.
  std::fill(c.transform, c.transform + 6, 0.0f);
  ASSERT_TRUE(draw({c, solidRectCommand(2, {0, 0, 5, 5}, kRed)}));
  EXPECT_EQ(at(60, 10), 0u);
  EXPECT_EQ(at(2, 2), 0xFF0000u);
}

GpuCommand text(std::uint64_t font, std::string s) {
  GpuCommand c = solidRectCommand(1, {0, 0, 100, 100}, kRed);
  c.kind = 11, c.sections = kSectionBrush | kSectionText;
  c.text.fontId = font, c.text.size = 20, c.text.x = 4, c.text.y = 30, c.text.color = kRed, c.text.text = std::move(s);
  return c;
}

TEST_F(GpuDrawingTest, TextFaces) {
  const auto sans = frame::embeddedFontBytes(1);
  std::uint64_t serial = 0;
  ASSERT_TRUE(renderer->registerFontBytes(1, sans.data(), sans.size(), &serial));
  ASSERT_TRUE(draw({text(1, "Hello")}));
  const std::vector<std::uint8_t> regular = picture();
  const int regularInk = inkIn(0, 100);
  EXPECT_GT(regularInk, 50);
  ASSERT_TRUE(draw({text(9, "Hello")}));  // never registered: face 1
  EXPECT_EQ(picture(), regular);
  ASSERT_TRUE(draw({text(4, "Hello")}));  // weight 700 from the regular face
  EXPECT_GT(inkIn(0, 100), regularInk + regularInk / 10);
  ASSERT_TRUE(draw({text(5, "Hello")}));  // italic: sheared
  EXPECT_NE(picture(), regular);
  ASSERT_TRUE(draw({text(2, "Hello")}));  // the embedded monospace face
  EXPECT_NE(picture(), regular);
  // A character the face lacks draws glyph 0; malformed UTF-8 fails.
  ASSERT_TRUE(draw({text(1, "\xEA\xAF\x8D")}));
  EXPECT_GT(inkIn(0, 100), 0);
  EXPECT_FALSE(draw({text(1, "\xFF")}));
}

TEST_F(GpuDrawingTest, SingleLinesAndParagraphs) {
  EXPECT_FALSE(draw({text(1, "one\ntwo")}));
  GpuCommand paragraph = text(1, "one\ntwo");
  paragraph.text.hasLayout = true, paragraph.text.lineHeight = 30;
  ASSERT_TRUE(draw({paragraph}));
  EXPECT_GT(inkIn(10, 32), 0);  // first baseline at 30
  EXPECT_GT(inkIn(40, 62), 0);  // second at 60
  // Pre-broken lines are single lines each.
  paragraph.text.hasLines = true;
  paragraph.text.lines = {{4, 30, "one"}, {4, 60, "two\n"}};
  EXPECT_FALSE(draw({paragraph}));
  paragraph.text.lines[1].text = "two";
  ASSERT_TRUE(draw({paragraph}));
  EXPECT_GT(inkIn(40, 62), 0);
  // Glyph runs: each glyph at its own place, from its own font when it names one.
  GpuCommand glyphs = text(1, "");
  glyphs.text.hasGlyphRuns = true;
  glyphs.text.glyphs = {{36, false, 0, 10, 50, 12}, {36, true, 2, 60, 50, 12}};
  ASSERT_TRUE(draw({glyphs}));
  EXPECT_GT(inkIn(30, 52), 0);
}

}  // namespace
}  // namespace ui::host_gtk
