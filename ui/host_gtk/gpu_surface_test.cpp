/*
 * Encodes hand-built packets, renders them on one surface and checks the returned bool, the result
 * fields and the pixels read back. Every test starts with a fresh renderer and surface from the
 * fixture. Frames within a test share that surface, so their order matters: a partial or delta
 * frame depends on what the earlier ones left. Rectangles are x, y, width, height in DIPs, and
 * places no command covers come out opaque black because the descriptor's clear colour stays at
 * its default.
 */
#include "ui/host_gtk/gpu_surface.h"

#include <gtest/gtest.h>

#include "ui/host_gtk/gpu_packet_encoder.h"

namespace ui::host_gtk {
namespace {

constexpr GpuColor kRed{1, 0, 0, 1}, kGreen{0, 1, 0, 1}, kBlue{0, 0, 1, 1}, kWhite{1, 1, 1, 1};

class GpuSurfaceTest : public ::testing::Test {
 protected:
  std::shared_ptr<GpuRenderer> renderer = GpuRenderer::create();
  std::shared_ptr<GpuSurface> surface = renderer->createSurface();
  GpuFrameResult result;

  bool render(const GpuPacket& p, double width = 40, double height = 10, double scale = 1, std::uint8_t changed = 1) {
    bytes = encodeGpuPacket(p);
    return renderBytes(bytes, width, height, scale, changed);
  }
  bool renderBytes(const std::vector<std::uint8_t>& b, double width, double height, double scale = 1,
                   std::uint8_t changed = 1) {
    // The fields not set here keep valid defaults (reserved 0, packetFlag 1, any command count),
    // so a refusal comes from the packet or the sizes.
    GpuFrameDescriptor d;
    d.width = width, d.height = height, d.scale = scale, d.contentChanged = changed;
    d.packet = b.data(), d.packetLength = b.size();
    return surface->renderPackets(d, &result);
  }
  // The point is in DIPs, not pixels. A failed read fails the test and gives 0, which no opaque
  // colour equals.
  std::uint32_t pixel(double x, double y) {
    std::uint32_t v = 0;
    EXPECT_TRUE(surface->readPixel(&v, x, y));
    return v;
  }

  // A member because the descriptor carries only a pointer to the encoded packet.
  std::vector<std::uint8_t> bytes;
};

// Mode 2 redraws everything. A baseline other than 0 makes its commands the set that later deltas
// apply to.
GpuPacket full(std::uint64_t baseline, std::vector<GpuCommand> commands) {
  GpuPacket p;
  p.mode = 2, p.baselineId = baseline, p.commands = std::move(commands);
  return p;
}

// Mode 3 edits the kept set: `removed` ids go, `commands` are added, and `order` must name each
// command of the resulting set exactly once, in drawing order.
GpuPacket delta(std::uint64_t baseline, std::vector<std::uint64_t> removed, std::vector<GpuCommand> commands,
                std::vector<std::uint64_t> order) {
  GpuPacket p;
  p.mode = 3, p.baselineId = baseline, p.removed = std::move(removed), p.commands = std::move(commands);
  p.order = std::move(order);
  return p;
}

TEST_F(GpuSurfaceTest, UnchangedContentOnAReadySurfaceIsNotRead) {
  const std::vector<std::uint8_t> garbage{1, 2, 3};
  EXPECT_FALSE(renderBytes(garbage, 40, 10, 1, 0));  // not ready: the packet is read, and refused
  ASSERT_TRUE(render(full(0, {solidRectCommand(1, {0, 0, 40, 10}, kRed)})));
  // The red frame made the surface ready, so with contentChanged 0 these three bytes are skipped.
  // With contentChanged 1, below, they are read and refused.
  EXPECT_TRUE(renderBytes(garbage, 40, 10, 1, 0));
  EXPECT_EQ(result.presented, 0);
  EXPECT_FALSE(renderBytes(garbage, 40, 10, 1, 1));
}

TEST_F(GpuSurfaceTest, PixelSizes) {
  // A tenth of a pixel still gives one pixel per axis rather than an empty image.
  ASSERT_TRUE(render(full(0, {}), 0.1, 0.1));
  EXPECT_EQ(surface->pixelWidth(), 1u);
  EXPECT_EQ(surface->pixelHeight(), 1u);
  // At scale 1 a width of 8192 is accepted and half a DIP more is refused.
  EXPECT_FALSE(render(full(0, {}), 8192.5, 10));
  EXPECT_TRUE(render(full(0, {}), 8192, 1));
  // Pixel sizes are DIPs times scale: 10.5 x 2 = 21 and 4 x 2 = 8.
  ASSERT_TRUE(render(full(0, {}), 10.5, 4, 2));
  EXPECT_EQ(surface->pixelWidth(), 21u);
  EXPECT_EQ(surface->pixelHeight(), 8u);
  EXPECT_FALSE(render(full(0, {}), 0, 4));
}

TEST_F(GpuSurfaceTest, AnIncrementalFrameNeedsAReadySurface) {
  GpuPacket incremental;
  // Mode 1 paints over the kept picture, so it fails on the fixture's new surface and passes after
  // a full frame of the same size.
  incremental.mode = 1;
  EXPECT_FALSE(render(incremental));
  EXPECT_TRUE(render(full(0, {})));
  EXPECT_TRUE(render(incremental));
  EXPECT_FALSE(render(incremental, 41, 10));  // another size needs a full frame
}

TEST_F(GpuSurfaceTest, RetainedDeltaDrawsInTheNewOrder) {
  // Red covers x 10 to 30, and blue, drawn later, hides its right half from 20 on.
  ASSERT_TRUE(render(full(7, {solidRectCommand(1, {10, 0, 20, 10}, kRed), solidRectCommand(2, {30, 0, 10, 10}, kGreen),
                              solidRectCommand(3, {20, 0, 10, 10}, kBlue)})));
  EXPECT_EQ(pixel(35, 5), 0xFF00FF00u);
  // White spans 0 to 30 but comes first in the order, so red covers it from 10 and blue from 20.
  ASSERT_TRUE(render(delta(7, {2}, {solidRectCommand(4, {0, 0, 30, 10}, kWhite)}, {4, 1, 3})));
  EXPECT_EQ(pixel(5, 5), 0xFFFFFFFFu);
  EXPECT_EQ(pixel(15, 5), 0xFFFF0000u);
  EXPECT_EQ(pixel(25, 5), 0xFF0000FFu);
  // Green was removed, and its place is black again: a delta redraws from the clear colour, not
  // over the old picture.
  EXPECT_EQ(pixel(35, 5), 0xFF000000u);
  // The set the delta made is the base of the next one.
  ASSERT_TRUE(render(delta(7, {4}, {}, {1, 3})));
  EXPECT_EQ(pixel(5, 5), 0xFF000000u);
}

TEST_F(GpuSurfaceTest, AFailedDeltaInvalidatesTheKeptSetUntilTheNextBaseline) {
  const auto base = [] { return full(7, {solidRectCommand(1, {0, 0, 10, 10}, kRed)}); };
  ASSERT_TRUE(render(base()));
  // The kept set has baseline 7, so 8 is refused. The next delta is correct in itself and fails
  // only because this one made the set invalid.
  EXPECT_FALSE(render(delta(8, {}, {}, {1})));
  EXPECT_FALSE(render(delta(7, {}, {}, {1})));
  ASSERT_TRUE(render(base()));
  EXPECT_TRUE(render(delta(7, {}, {}, {1})));

  struct Case {
    const char* name;
    GpuPacket packet;
  };
  // The kept set holds only id 1. In the third case the order has two entries for two commands, so
  // comparing counts would not catch that 1 is repeated and 2 left out.
  const Case broken[] = {
      {"removes an unknown id", delta(7, {9}, {}, {1})},
      {"omits a kept command", delta(7, {}, {solidRectCommand(2, {0, 0, 1, 1}, kRed)}, {2})},
      {"names an id twice", delta(7, {}, {solidRectCommand(2, {0, 0, 1, 1}, kRed)}, {1, 1})},
      {"baseline 0", delta(0, {}, {}, {1})},
  };
  for (const Case& c : broken) {
    SCOPED_TRACE(c.name);
    // Needed before each case, since the one before left the set invalid.
    ASSERT_TRUE(render(base()));
    EXPECT_FALSE(render(c.packet));
    EXPECT_FALSE(render(delta(7, {}, {}, {1})));
  }
  // A full frame without a baseline, or with two commands of one id, keeps no set.
  ASSERT_TRUE(render(full(0, {solidRectCommand(1, {0, 0, 10, 10}, kRed)})));
  EXPECT_FALSE(render(delta(7, {}, {}, {1})));
  // Two commands of one id can still be drawn, so the frame succeeds; only the delta after it
  // fails.
  ASSERT_TRUE(render(full(7, {solidRectCommand(1, {0, 0, 10, 10}, kRed), solidRectCommand(1, {0, 0, 5, 5}, kRed)})));
  EXPECT_FALSE(render(delta(7, {}, {}, {1})));
}

TEST_F(GpuSurfaceTest, ExpectedCommandCount) {
  const std::vector<std::uint8_t> b = encodeGpuPacket(full(0, {solidRectCommand(1, {0, 0, 1, 1}, kRed)}));
  GpuFrameDescriptor d;
  d.width = 10, d.height = 10, d.packet = b.data(), d.packetLength = b.size();
  d.expectedCommandCount = 2;
  EXPECT_FALSE(surface->renderPackets(d, nullptr));
  d.expectedCommandCount = 1;
  EXPECT_TRUE(surface->renderPackets(d, nullptr));
  // The count is right by now, so the reserved field alone causes this refusal; below, it is reset
  // so that packetFlag is the only wrong field.
  d.reserved = 1;
  EXPECT_FALSE(surface->renderPackets(d, nullptr));
  d.reserved = 0, d.packetFlag = 0;
  EXPECT_FALSE(surface->renderPackets(d, nullptr));
}

TEST_F(GpuSurfaceTest, ImageBindings) {
  // Opaque green has the same bytes in RGBA and BGRA order, so this test does not depend on the
  // channel order.
  const std::uint8_t green[16] = {0, 255, 0, 255, 0, 255, 0, 255, 0, 255, 0, 255, 0, 255, 0, 255};
  ASSERT_TRUE(renderer->uploadImage(3, 2, 2, green, 16));
  GpuCommand image;
  image.id = 1, image.kind = 10, image.sections = kSectionImage, image.bounds = {0, 0, 10, 10};
  image.image.imageId = 3, image.image.destination = {0, 0, 10, 10};
  GpuPacket p = full(0, {image});
  p.facts = {{3, 2, 2}};
  // A binding is an action (0 binds, 2 unbinds), an image id and an index into `facts`. The three
  // refused here bind without a fact, point past the only fact, and use an unknown action.
  p.bindings = {{0, 3, kGpuNoFact}};
  EXPECT_FALSE(render(p, 10, 10));
  p.bindings = {{1, 3, 1}};
  EXPECT_FALSE(render(p, 10, 10));
  p.bindings = {{3, 3, 0}};
  EXPECT_FALSE(render(p, 10, 10));
  p.facts = {{3, 2, 3}};
  p.bindings = {{0, 3, 0}};
  EXPECT_FALSE(render(p, 10, 10));  // the fact disagrees with the upload
  p.facts = {{3, 2, 2}};
  ASSERT_TRUE(render(p, 10, 10));
  EXPECT_EQ(pixel(5, 5), 0xFF00FF00u);
  // The binding stays across frames until unbound.
  p.bindings.clear();
  ASSERT_TRUE(render(p, 10, 10));
  EXPECT_EQ(pixel(5, 5), 0xFF00FF00u);
  p.bindings = {{2, 3, kGpuNoFact}};
  ASSERT_TRUE(render(p, 10, 10));
  EXPECT_EQ(pixel(5, 5), 0xFF000000u);
  // An id the renderer does not hold binds to nothing: its commands draw nothing.
  image.image.imageId = 4;
  p = full(0, {image});
  p.facts = {{4, 2, 2}};
  p.bindings = {{0, 4, 0}};
  ASSERT_TRUE(render(p, 10, 10));
  EXPECT_EQ(pixel(5, 5), 0xFF000000u);
}

TEST_F(GpuSurfaceTest, DamageRectanglesOfAPartialFrame) {
  ASSERT_TRUE(render(full(0, {solidRectCommand(1, {0, 0, 40, 10}, kRed)}), 40, 10, 2));
  GpuPacket partial;
  partial.mode = 1, partial.flags = 3;
  partial.damageBounds = {0, 0, 100, 100};
  partial.damage = {{1, 1, 2, 2}, {50, 50, 5, 5}, {10.25, 2, 3, 3}};
  // The command covers the whole surface, so any red left afterwards shows that drawing was
  // clipped to the damage.
  partial.commands = {solidRectCommand(2, {0, 0, 40, 10}, kBlue)};
  ASSERT_TRUE(render(partial, 40, 10, 2));
  // The rectangle at 50, 50 lies outside the 40 x 10 surface and is dropped.
  ASSERT_EQ(result.rectangleCount, 2u);
  EXPECT_EQ(std::vector<int>(result.rectangles[0], result.rectangles[0] + 4), (std::vector<int>{2, 2, 6, 6}));
  // Edges round outwards to whole pixels: 10.25 x 2 = 20.5 becomes 20, and 13.25 x 2 = 26.5
  // becomes 27.
  EXPECT_EQ(std::vector<int>(result.rectangles[1], result.rectangles[1] + 4), (std::vector<int>{20, 4, 27, 10}));
  // Only the damaged areas were repainted.
  EXPECT_EQ(pixel(2, 2), 0xFF0000FFu);
  EXPECT_EQ(pixel(11, 3), 0xFF0000FFu);
  EXPECT_EQ(pixel(30, 5), 0xFFFF0000u);
  EXPECT_EQ(pixel(5, 8), 0xFFFF0000u);
}

TEST_F(GpuSurfaceTest, ReadPixelAndSampleColor) {
  GpuCommand half = solidRectCommand(2, {20, 0, 20, 10}, kRed);
  half.opacity = 0.5f;
  ASSERT_TRUE(render(full(0, {solidRectCommand(1, {0, 0, 20, 10}, kRed), half})));
  std::uint32_t v = 0;
  // The range is half open: 0 is inside, 40 is not.
  EXPECT_FALSE(surface->readPixel(&v, -0.1, 0));
  EXPECT_FALSE(surface->readPixel(&v, 40, 0));
  EXPECT_TRUE(surface->readPixel(&v, 39.9, 0));
  EXPECT_EQ(surface->sampleColor(5, 5), 0xFFFF0000u);
  // Half of 255 is 127.5, rounded to 0x80, over opaque black.
  EXPECT_EQ(surface->sampleColor(25, 5), 0xFF800000u);
  // Outside every command the estimate is the clear colour.
  EXPECT_EQ(surface->sampleColor(-1, 5), 0xFF000000u);
  // The centre, (20, 5), is on the left edge of the half-opaque rectangle and counts as inside it.
  EXPECT_EQ(result.centreColor, 0xFF800000u);
  EXPECT_EQ(result.hasContent, 1);
  EXPECT_EQ(pixel(25, 5) & 0xFFFFFF, 0x800000u);
}

TEST_F(GpuSurfaceTest, PresentPaintsTheFrameIntoTheRectangles) {
  ASSERT_TRUE(render(full(0, {solidRectCommand(1, {0, 0, 40, 10}, kRed)})));
  cairo_surface_t* window = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 40, 10);
  cairo_t* cr = cairo_create(window);
  // With no rectangles nothing is painted, yet the call succeeds; a null pointer with a count of 1
  // is refused.
  EXPECT_TRUE(surface->present(cr, nullptr, 0, 40, 10));
  const GpuRect rect{10, 0, 5, 10};
  EXPECT_TRUE(surface->present(cr, &rect, 1, 40, 10));
  EXPECT_FALSE(surface->present(cr, nullptr, 1, 40, 10));
  cairo_destroy(cr);
  // Cairo must finish its pending drawing before the pixels are read directly.
  cairo_surface_flush(window);
  const auto* data = reinterpret_cast<const std::uint32_t*>(cairo_image_surface_get_data(window));
  // A new image surface is transparent, so 0 means untouched; the rectangle covers only x 10 to
  // 15.
  EXPECT_EQ(data[5], 0u);
  EXPECT_EQ(data[12], 0xFFFF0000u);
  cairo_surface_destroy(window);
  surface->dropCaches();
  EXPECT_FALSE(surface->isReady());
}

}  // namespace
}  // namespace ui::host_gtk
