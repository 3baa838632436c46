/*
 * Exercises the renderer's two tables through its public calls: stored pixel values, refusal
 * without side effects, replacement under a used id, and release. The font tests use an embedded
 * face as valid input and a patched copy of it to reach the family-name check.
 */
#include "ui/host_gtk/gpu_renderer.h"

#include <gtest/gtest.h>

#include <string>

#include "ui/text/embedded_fonts.h"

namespace ui::host_gtk {
namespace {

TEST(GpuRenderer, ImagesAreStoredPremultipliedInSurfaceByteOrder) {
  auto r = GpuRenderer::create();
  // The first pixel becomes B 50 * 128 / 255 = 25, G 50, R 100. The second has alpha 0 and loses
  // its colour. The third checks rounding: 3 * 128 + 127 = 511, and 511 / 255 = 2.
  const std::uint8_t px[12] = {200, 100, 50, 128, 9, 9, 9, 0, 1, 2, 3, 128};
  ASSERT_TRUE(r->uploadImage(5, 3, 1, px, 12));
  auto rec = r->image(5);
  ASSERT_NE(rec, nullptr);
  EXPECT_EQ(rec->pixels, (std::vector<std::uint8_t>{25, 50, 100, 128, 0, 0, 0, 0, 2, 1, 1, 128}));

  // One byte short, id 0, an empty size or no pixels: refused, the table as it was.
  EXPECT_FALSE(r->uploadImage(5, 3, 1, px, 11));
  EXPECT_FALSE(r->uploadImage(0, 2, 1, px, 8));
  EXPECT_FALSE(r->uploadImage(6, 0, 1, px, 0));
  EXPECT_FALSE(r->uploadImage(6, 2, 1, nullptr, 8));
  // Compares pointers, so even replacing the record with an equal one would fail.
  EXPECT_EQ(r->image(5), rec);
  EXPECT_EQ(r->image(6), nullptr);

  ASSERT_TRUE(r->uploadImage(5, 2, 1, px, 8));
  EXPECT_EQ(r->image(5)->width, 2u);
  // `rec` still holds the replaced record, which stays readable because ownership is shared.
  EXPECT_GT(r->image(5)->serial, rec->serial);
  EXPECT_FALSE(r->releaseImage(0));
  // Releasing an id that was never uploaded counts as success.
  EXPECT_TRUE(r->releaseImage(77));
  EXPECT_TRUE(r->releaseImage(5));
  EXPECT_EQ(r->image(5), nullptr);
}

TEST(GpuRenderer, FontRegistration) {
  auto r = GpuRenderer::create();
  const auto sans = frame::embeddedFontBytes(1);
  std::uint64_t first = 0, second = 0;
  ASSERT_TRUE(r->registerFontBytes(7, sans.data(), sans.size(), &first));
  EXPECT_NE(first, 0u);
  EXPECT_EQ(r->font(7)->family, "Noto Sans");
  // Registering again under a used id replaces the font and gives it a higher serial.
  ASSERT_TRUE(r->registerFontBytes(7, sans.data(), sans.size(), &second));
  EXPECT_GT(second, first);
  // A late release naming the replaced registration leaves the newer one.
  EXPECT_TRUE(r->releaseFont(7, first));
  ASSERT_NE(r->font(7), nullptr);
  EXPECT_EQ(r->font(7)->serial, second);
  EXPECT_TRUE(r->releaseFont(7, second));
  EXPECT_EQ(r->font(7), nullptr);

  const std::string text = "these bytes are not a font file at all, only words";
  std::uint64_t serial = 0;
  EXPECT_FALSE(r->registerFontBytes(8, reinterpret_cast<const std::uint8_t*>(text.data()), text.size(), &serial));
  EXPECT_EQ(r->font(8), nullptr);
  EXPECT_FALSE(r->registerFontBytes(0, sans.data(), sans.size(), &serial));
  EXPECT_FALSE(r->registerFontBytes(8, sans.data(), 0, &serial));
  EXPECT_FALSE(r->registerFontBytes(8, sans.data(), sans.size(), nullptr));
}

TEST(GpuRenderer, AFontWithoutAFamilyNameIsRefused) {
  // The embedded face with every name record's id changed from 1 to 9.
  const auto sans = frame::embeddedFontBytes(1);
  std::vector<std::uint8_t> bytes(sans.begin(), sans.end());
  const auto be16 = [&](std::size_t at) { return static_cast<std::size_t>(bytes[at] << 8 | bytes[at + 1]); };
  const auto be32 = [&](std::size_t at) { return be16(at) << 16 | be16(at + 2); };
  std::size_t name = 0;
  // The same directory walk as in fontFamilyName, needed to find the bytes to patch.
  for (std::size_t i = 0; i < be16(4); ++i)
    if (be32(12 + 16 * i) == 0x6E616D65) name = be32(12 + 16 * i + 8);
  ASSERT_NE(name, 0u);
  // Shows that the name is found before the patch, so the empty result afterwards is due to the
  // changed ids.
  ASSERT_EQ(fontFamilyName(bytes), "Noto Sans");
  for (std::size_t i = 0; i < be16(name + 2); ++i) {
    const std::size_t id = name + 6 + 12 * i + 6;
    // The id is big-endian and equals 1 here, so changing its low byte turns it into 9.
    if (be16(id) == 1) bytes[id + 1] = 9;
  }
  EXPECT_EQ(fontFamilyName(bytes), "");
  auto r = GpuRenderer::create();
  std::uint64_t serial = 0;
  // The outline and character-map tables are untouched, which leaves the missing family name as
  // the reason for refusal.
  EXPECT_FALSE(r->registerFontBytes(7, bytes.data(), bytes.size(), &serial));
}

}  // namespace
}  // namespace ui::host_gtk
