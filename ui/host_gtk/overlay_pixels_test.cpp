/*
 * Checks how applyOverlayUpdate converts RGBA frames into the kept buffer and which rectangle
 * overlayCopyRect picks. The frames borrow each test's own vector, and the results are read back
 * from kept.bgra or the reported rectangle. Row widths decide which conversion loop runs: 2 pixels
 * take the single-pixel loop, 256 the four-pixel loop, and the 5-pixel partial row takes both.
 */
#include "ui/host_gtk/overlay_pixels.h"

#include <gtest/gtest.h>

#include <cmath>

namespace ui::host_gtk {
namespace {

// The update points into rgba without owning it, so the vector must outlive it. byteLength is the
// vector's real size, so it is accepted only when the vector holds w x h x 4 bytes.
OverlayUpdate frameOf(const std::vector<std::uint8_t>& rgba, std::uint32_t w, std::uint32_t h) {
  OverlayUpdate u;
  u.width = w, u.height = h, u.rgba = rgba.data(), u.byteLength = rgba.size();
  return u;
}

TEST(OverlayPixels, ConvertsToSurfaceBytes) {
  const std::vector<std::uint8_t> rgba{255, 0, 0, 128, 10, 20, 30, 0};
  OverlayPixels kept;
  OverlayUpdate u = frameOf(rgba, 2, 1);
  ASSERT_TRUE(applyOverlayUpdate(kept, u, nullptr));
  EXPECT_EQ(kept.bgra, (std::vector<std::uint8_t>{0, 0, 255, 255, 30, 20, 10, 255}));  // opaque window
  u.transparent = true;
  ASSERT_TRUE(applyOverlayUpdate(kept, u, nullptr));
  // Red 255 at alpha 128 gives (255 x 128 + 127) div 255 = 128; alpha 0 turns 10, 20, 30 into 0.
  EXPECT_EQ(kept.bgra, (std::vector<std::uint8_t>{0, 0, 128, 128, 0, 0, 0, 0}));  // premultiplied

  u.byteLength = 7;
  EXPECT_FALSE(applyOverlayUpdate(kept, u, nullptr));
  u.byteLength = 8, u.rgba = nullptr;
  EXPECT_FALSE(applyOverlayUpdate(kept, u, nullptr));
  EXPECT_EQ(kept.bgra.size(), 8u);
}

// Every channel value at every alpha, in every channel position, against the rounding that
// transparent windows are specified with.
TEST(OverlayPixels, PremultipliesEveryValueAsRoundedDivision) {
  std::vector<std::uint8_t> rgba;
  // One pixel for each pair of alpha and c, 65,536 in all, fills the 256 x 256 frame exactly.
  for (unsigned a = 0; a < 256; ++a)
    for (unsigned c = 0; c < 256; ++c)
      rgba.insert(rgba.end(), {static_cast<std::uint8_t>(c), static_cast<std::uint8_t>(255 - c),
                               static_cast<std::uint8_t>(c / 2), static_cast<std::uint8_t>(a)});
  OverlayPixels kept;
  OverlayUpdate u = frameOf(rgba, 256, 256);
  u.transparent = true;
  ASSERT_TRUE(applyOverlayUpdate(kept, u, nullptr));
  for (std::size_t i = 0; i < rgba.size(); i += 4) {
    const unsigned a = rgba[i + 3];
    const auto want = [&](unsigned c) { return static_cast<std::uint8_t>((c * a + 127) / 255); };
    ASSERT_EQ(kept.bgra[i], want(rgba[i + 2])) << i;
    ASSERT_EQ(kept.bgra[i + 1], want(rgba[i + 1])) << i;
    ASSERT_EQ(kept.bgra[i + 2], want(rgba[i])) << i;
    ASSERT_EQ(kept.bgra[i + 3], a) << i;
  }
}

TEST(OverlayPixels, APartialPresentCopiesOnlyItsRectangle) {
  std::vector<std::uint8_t> first(16 * 8 * 4, 0), second(16 * 8 * 4, 200);
  OverlayPixels kept;
  ASSERT_TRUE(applyOverlayUpdate(kept, frameOf(first, 16, 8), nullptr));
  OverlayUpdate u = frameOf(second, 16, 8);
  // x runs from floor(2 x 1.25) = 2 to ceil(2 x 3.25) = 7. The negative height reaches up from y =
  // 1 to y = 0, so rows 0 and 1 are copied.
  u.partial = true, u.scale = 2, u.dirtyX = 1.25, u.dirtyY = 1, u.dirtyWidth = 2, u.dirtyHeight = -1;
  PixelCopyRect r;
  ASSERT_TRUE(applyOverlayUpdate(kept, u, &r));
  EXPECT_EQ(r.x0, 2u);
  EXPECT_EQ(r.x1, 7u);
  EXPECT_EQ(r.y0, 0u);
  EXPECT_EQ(r.y1, 2u);
  for (std::uint32_t y = 0; y < 8; ++y)
    for (std::uint32_t x = 0; x < 16; ++x) {
      const bool inside = x >= 2 && x < 7 && y < 2;
      ASSERT_EQ(kept.bgra[(y * 16 + x) * 4], inside ? 200 : 0) << x << "," << y;
    }
  // Another size, a scale that is not a positive normal number or a dirty value that is not
  // finite: the whole frame.
  for (double scale : {0.0, -1.0, 1e-320}) {
    // 1e-320 is above zero but subnormal, so std::isnormal rejects it.
    u.scale = scale;
    EXPECT_EQ(overlayCopyRect(kept, u).x1, 16u);
  }
  u.scale = 1, u.dirtyWidth = INFINITY;
  EXPECT_EQ(overlayCopyRect(kept, u).y1, 8u);
  u.dirtyWidth = 2;
  EXPECT_EQ(overlayCopyRect(kept, u).x1, 4u);
  u.partial = false;
  EXPECT_EQ(overlayCopyRect(kept, u).x1, 16u);
}

}  // namespace
}  // namespace ui::host_gtk
