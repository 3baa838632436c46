/*
 * Tests the decoder with images built in memory, so no image files are needed. encode makes
 * ordinary images with gdk-pixbuf's savers, and hugeBlackPng writes PNG chunks by hand for sources
 * near the pixel limit. Most checks go through decode, which calls decodeImageSlot with a buffer
 * of its own; the argument checks call decodeImagePixbuf directly. Together they cover pixel
 * values, output sizes, the capacity limit and refused input.
 */
#include "ui/image/image_decode.h"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <zlib.h>

#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace ui::image {
namespace {

// An encoded image made here with gdk-pixbuf's savers: every pixel (x, y) is
// (x % 256, y % 256, 7, 255), except pixel (0, 0), which is (200, 100, 50, 128).
std::vector<std::uint8_t> encode(const char* format, int width, int height, bool alpha) {
  GdkPixbuf* pixbuf = gdk_pixbuf_new(GDK_COLORSPACE_RGB, alpha, 8, width, height);
  EXPECT_NE(pixbuf, nullptr);
  guint8* pixels = gdk_pixbuf_get_pixels(pixbuf);
  const int stride = gdk_pixbuf_get_rowstride(pixbuf), channels = gdk_pixbuf_get_n_channels(pixbuf);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      // Rows are addressed by stride because the pixbuf may pad them; with 3 channels, a row's
      // bytes need not be a multiple of 4.
      guint8* p = pixels + y * stride + x * channels;
      p[0] = static_cast<guint8>(x % 256);
      p[1] = static_cast<guint8>(y % 256);
      p[2] = 7;
      if (alpha) p[3] = 255;
    }
  }
  // The odd pixel out shows whether rows and channels start in the right place, and its alpha of
  // 128 would expose premultiplied output, where 200 would become about 100.
  pixels[0] = 200;
  pixels[1] = 100;
  pixels[2] = 50;
  if (alpha) pixels[3] = 128;
  gchar* buffer = nullptr;
  gsize size = 0;
  GError* error = nullptr;
  const bool ok = gdk_pixbuf_save_to_buffer(pixbuf, &buffer, &size, format, &error, nullptr);
  EXPECT_TRUE(ok) << (error != nullptr ? error->message : "");
  if (error != nullptr) g_error_free(error);
  // Copied out so that the GLib buffer can be freed here; the caller gets plain bytes.
  std::vector<std::uint8_t> bytes(reinterpret_cast<std::uint8_t*>(buffer), reinterpret_cast<std::uint8_t*>(buffer) + size);
  g_free(buffer);
  g_object_unref(pixbuf);
  return bytes;
}

// image.pixels points into pixels. Moving a Decoded keeps the vector's heap buffer and so the
// pointer; a copy would still point at the original's buffer.
struct Decoded {
  PlatformError error;
  DecodedImage image;
  std::vector<std::uint8_t> pixels;
};

Decoded decode(const std::vector<std::uint8_t>& bytes, std::uint64_t budget, std::size_t capacity) {
  Decoded d{};
  // At least one byte, because an empty vector's data() may be null, and a null output is answered
  // as a failed decode instead of a reported size. The true capacity is still what gets passed on.
  d.pixels.resize(std::max<std::size_t>(capacity, 1));
  d.error = decodeImageSlot(nullptr, bytes.data(), bytes.size(), budget, d.pixels.data(), capacity, &d.image);
  return d;
}

TEST(ImageDecode, PngKeepsStraightAlphaAndOtherFormatsGetOpaqueAlpha) {
  const Decoded png = decode(encode("png", 4, 3, true), 1'000'000, 4 * 3 * 4);
  ASSERT_EQ(png.error, PlatformError::Success);
  EXPECT_EQ(png.image.width, 4u);
  EXPECT_EQ(png.image.height, 3u);
  EXPECT_EQ(png.image.byteCount, 48u);
  EXPECT_EQ(png.image.pixels, png.pixels.data());
  EXPECT_EQ(std::vector<std::uint8_t>(png.pixels.begin(), png.pixels.begin() + 4), (std::vector<std::uint8_t>{200, 100, 50, 128}));
  // Pixel (3, 2): straight colour, opaque.
  const std::size_t at = (2 * 4 + 3) * 4;
  EXPECT_EQ(std::vector<std::uint8_t>(png.pixels.begin() + at, png.pixels.begin() + at + 4), (std::vector<std::uint8_t>{3, 2, 7, 255}));

  const Decoded bmp = decode(encode("bmp", 4, 3, false), 1'000'000, 48);
  ASSERT_EQ(bmp.error, PlatformError::Success);
  EXPECT_EQ(std::vector<std::uint8_t>(bmp.pixels.begin(), bmp.pixels.begin() + 4), (std::vector<std::uint8_t>{200, 100, 50, 255}));
  EXPECT_EQ(std::vector<std::uint8_t>(bmp.pixels.begin() + at, bmp.pixels.begin() + at + 4), (std::vector<std::uint8_t>{3, 2, 7, 255}));

  // JPEG is lossy, so the colours are not compared, only the size and the filled-in alpha.
  const Decoded jpeg = decode(encode("jpeg", 16, 16, false), 1'000'000, 16 * 16 * 4);
  ASSERT_EQ(jpeg.error, PlatformError::Success);
  EXPECT_EQ(jpeg.image.width, 16u);
  for (std::size_t i = 3; i < jpeg.pixels.size(); i += 4) ASSERT_EQ(jpeg.pixels[i], 255);
}

TEST(ImageDecode, LargeImagesAreScaledToTheSideLimitAndTheBudget) {
  struct Case {
    const char* name;
    int width, height;
    std::uint64_t budget;
    std::uint32_t wantWidth, wantHeight;
  };
  // For 3 x 1 with a budget of 2 the scale is about 0.82: the width becomes 2 and the height is
  // raised from 0 to 1, which just fits. For 1 x 10 with a budget of 4, rounding gives 1 x 6 and
  // the height is then trimmed to 4.
  const Case cases[] = {
      {"side limit", 10'000, 100, 10'000'000, 8'192, 81},
      {"budget", 1'000, 1'000, 250'000, 500, 500},
      {"tiny budget", 3, 1, 2, 2, 1},
      {"one pixel wide", 1, 10, 4, 1, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<std::uint8_t> png = encode("png", c.width, c.height, true);
    // The capacity is exactly the expected size, so an output even one pixel larger would come
    // back as ImageTooLarge.
    const Decoded d = decode(png, c.budget, std::size_t{c.wantWidth} * c.wantHeight * 4);
    ASSERT_EQ(d.error, PlatformError::Success);
    EXPECT_EQ(d.image.width, c.wantWidth);
    EXPECT_EQ(d.image.height, c.wantHeight);
    const ImageSize size = boundedImageSize(static_cast<std::uint32_t>(c.width), static_cast<std::uint32_t>(c.height), c.budget);
    EXPECT_EQ(size.width, c.wantWidth);
    EXPECT_EQ(size.height, c.wantHeight);
  }
  // The same halving through another loader: sqrt(250,000 / 1,000,000) = 0.5. The result must
  // match whether the loader scales while decoding or the decoder scales afterwards.
  const std::vector<std::uint8_t> jpeg = encode("jpeg", 1'000, 1'000, false);
  const Decoded d = decode(jpeg, 250'000, 500 * 500 * 4);
  ASSERT_EQ(d.error, PlatformError::Success);
  EXPECT_EQ(d.image.width, 500u);
  EXPECT_EQ(d.image.height, 500u);
}

TEST(ImageDecode, SmallCapacityReportsTheSizeAndBadBytesFail) {
  const std::vector<std::uint8_t> png = encode("png", 1'000, 1'000, true);
  Decoded d = decode(png, 250'000, 0);
  EXPECT_EQ(d.error, PlatformError::ImageTooLarge);
  EXPECT_EQ(d.image.width, 500u);
  EXPECT_EQ(d.image.height, 500u);
  // One byte short of the 1,000,000 that 500 x 500 needs.
  d = decode(png, 250'000, 500 * 500 * 4 - 1);
  EXPECT_EQ(d.error, PlatformError::ImageTooLarge);

  // The fixed seed gives the same noise on each run.
  std::mt19937 random(45);
  std::vector<std::uint8_t> noise(4096);
  for (auto& b : noise) b = static_cast<std::uint8_t>(random());
  EXPECT_EQ(decode(noise, 250'000, 1 << 20).error, PlatformError::ImageDecodeFailed);
  // The 8 signature bytes alone name the format but hold no dimensions, so the size step cannot
  // run and the decode fails.
  const std::vector<std::uint8_t> header(png.begin(), png.begin() + 8);
  EXPECT_EQ(decode(header, 250'000, 1 << 20).error, PlatformError::ImageDecodeFailed);

  std::uint8_t out[16];
  // Starting at 9 shows that the size is cleared even when the arguments are rejected.
  std::uint32_t w = 9, h = 9;
  EXPECT_EQ(decodeImagePixbuf(nullptr, 10, out, sizeof out, 10, &w, &h), 0);
  EXPECT_EQ(w, 0u);
  // A null output is refused even with a capacity of 0, so asking for the size alone still takes a
  // real pointer.
  EXPECT_EQ(decodeImagePixbuf(png.data(), png.size(), nullptr, 0, 10, &w, &h), 0);
  EXPECT_EQ(decodeImagePixbuf(png.data(), png.size(), out, sizeof out, 0, &w, &h), 0);
}

// A valid 1-bit grey PNG of width x height, all black: small when encoded, huge when decoded.
std::vector<std::uint8_t> hugeBlackPng(std::uint32_t width, std::uint32_t height) {
  std::vector<std::uint8_t> png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  // PNG stores its integers with the highest byte first.
  auto be32 = [](std::vector<std::uint8_t>& v, std::uint32_t x) {
    for (int s = 24; s >= 0; s -= 8) v.push_back(static_cast<std::uint8_t>(x >> s));
  };
  // Writes length, type, data and checksum. The length counts the data alone, while the CRC covers
  // the type and the data, which is why those two are joined in body first.
  auto chunk = [&](const char* type, const std::vector<std::uint8_t>& data) {
    be32(png, static_cast<std::uint32_t>(data.size()));
    std::vector<std::uint8_t> body(type, type + 4);
    body.insert(body.end(), data.begin(), data.end());
    png.insert(png.end(), body.begin(), body.end());
    be32(png, static_cast<std::uint32_t>(crc32(0, body.data(), static_cast<uInt>(body.size()))));
  };
  std::vector<std::uint8_t> ihdr;
  be32(ihdr, width);
  be32(ihdr, height);
  ihdr.insert(ihdr.end(), {1, 0, 0, 0, 0});  // depth 1, grey, deflate, no filter, no interlace
  chunk("IHDR", ihdr);
  // One filter byte, then 8 pixels to a byte, rounded up: 8,192 pixels take 1,025 bytes. Zero
  // bytes mean filter type none and black pixels.
  const std::size_t rowBytes = 1 + (width + 7) / 8;
  std::vector<std::uint8_t> raw(rowBytes * height, 0);
  // compressBound gives the worst case; compress2 then replaces packedSize with the real length,
  // and the buffer is cut to it so that no stray bytes enter the chunk.
  uLongf packedSize = compressBound(static_cast<uLong>(raw.size()));
  std::vector<std::uint8_t> packed(packedSize);
  EXPECT_EQ(compress2(packed.data(), &packedSize, raw.data(), static_cast<uLong>(raw.size()), 9), Z_OK);
  packed.resize(packedSize);
  chunk("IDAT", packed);
  chunk("IEND", {});
  return png;
}

TEST(ImageDecode, SourceOverSixtySevenMillionPixelsIsRefusedBeforeDecoding) {
  // 8,192 x 8,192 is the largest source taken; one row more is refused, whatever the budget.
  const Decoded atLimit = decode(hugeBlackPng(8'192, 8'192), 4'096, 64 * 64 * 4);
  // A budget of 4,096 against 67,108,864 pixels gives a scale of 1/128, so each side becomes 64.
  ASSERT_EQ(atLimit.error, PlatformError::Success);
  EXPECT_EQ(atLimit.image.width, 64u);
  EXPECT_EQ(atLimit.pixels[3], 255);
  // 8,192 x 8,193 is 67,117,056 pixels. The refusal is reported as a failed decode, not as
  // ImageTooLarge, since a larger buffer would not help.
  const Decoded over = decode(hugeBlackPng(8'192, 8'193), 4'096, 64 * 64 * 4);
  EXPECT_EQ(over.error, PlatformError::ImageDecodeFailed);
}

}  // namespace
}  // namespace ui::image
