#include "app/stores/png_encoder.h"

#include <gdk-pixbuf/gdk-pixbuf.h>

#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/matchers.h"
#include "ui/image/image_decode.h"

namespace app {
namespace {

using testing_support::ErrorIs;

std::uint32_t readU32(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

// An image file made by gdk-pixbuf from width x height pixels (RGBA when alpha, else RGB).
std::vector<std::uint8_t> encodeFile(const std::vector<std::uint8_t>& pixels, int width, int height, bool alpha,
                                     const char* format) {
  const int channels = alpha ? 4 : 3;
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_data(pixels.data(), GDK_COLORSPACE_RGB, alpha, 8, width, height,
                                               width * channels, nullptr, nullptr);
  gchar* bytes = nullptr;
  gsize size = 0;
  const bool ok = gdk_pixbuf_save_to_buffer(pixbuf, &bytes, &size, format, nullptr, nullptr);
  g_object_unref(pixbuf);
  EXPECT_TRUE(ok);
  std::vector<std::uint8_t> out(bytes, bytes + size);
  g_free(bytes);
  return out;
}

// The platform's real decoder, with the budget of every call noted.
std::vector<std::uint64_t>* gBudgets = nullptr;

ui::PlatformError recordingDecode(void* context, const std::uint8_t* bytes, std::size_t byteCount,
                                  std::uint64_t pixelBudget, std::uint8_t* output, std::size_t capacity,
                                  ui::DecodedImage* out) {
  if (gBudgets != nullptr) gBudgets->push_back(pixelBudget);
  return ui::image::decodeImageSlot(context, bytes, byteCount, pixelBudget, output, capacity, out);
}

class PngEncoderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    platform_.slots.decodeImage = recordingDecode;
    gBudgets = &budgets_;
  }
  void TearDown() override {
    gBudgets = nullptr;
    EXPECT_EQ(allocator_.liveBlocks(), 0u);
  }
  std::expected<EncodedPng, Error> encode(const std::vector<std::uint8_t>& bytes) {
    return pngEncoder(&context_, allocator_.allocator(), bytes.data(), bytes.size());
  }
  void release(const EncodedPng& png) { allocator_.allocator().free(png.bytes, png.length); }

  ui::PlatformInterface platform_{};
  PngEncoderContext context_{&platform_, true, std::this_thread::get_id()};
  TestStateAllocator allocator_;
  std::vector<std::uint64_t> budgets_;
};

TEST_F(PngEncoderTest, HundredSquareIsAnRgbaPngThatDecodesBackToTheSamePixels) {
  std::vector<std::uint8_t> rgba(100 * 100 * 4);
  for (std::size_t i = 0; i < rgba.size(); ++i) rgba[i] = static_cast<std::uint8_t>(i * 7 + i / 400);
  const auto file = encodeFile(rgba, 100, 100, true, "png");
  auto png = encode(file);
  ASSERT_TRUE(png.has_value()) << errorName(png.error());
  const std::uint8_t* p = png->bytes;
  const std::uint8_t signature[8] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
  ASSERT_EQ(std::memcmp(p, signature, 8), 0);
  EXPECT_EQ(readU32(p + 8), 13u);
  EXPECT_EQ(std::memcmp(p + 12, "IHDR", 4), 0);
  EXPECT_EQ(readU32(p + 16), 100u);
  EXPECT_EQ(readU32(p + 20), 100u);
  const std::uint8_t rest[5] = {8, 6, 0, 0, 0};
  EXPECT_EQ(std::memcmp(p + 24, rest, 5), 0);
  const std::uint32_t idatLength = readU32(p + 33);
  EXPECT_EQ(std::memcmp(p + 37, "IDAT", 4), 0);
  EXPECT_EQ(p[41], 0x78);
  EXPECT_EQ(p[42], 0x9C);
  const std::uint8_t* iend = p + 41 + idatLength + 4;
  EXPECT_EQ(readU32(iend), 0u);
  EXPECT_EQ(std::memcmp(iend + 4, "IEND", 4), 0);
  EXPECT_EQ(static_cast<std::size_t>(iend + 12 - p), png->length) << "no other chunk";
  EXPECT_EQ(budgets_, std::vector<std::uint64_t>{kPngFirstPixelBudget});

  // Read back by the platform's decoder (libpng underneath checks every CRC).
  std::vector<std::uint8_t> back(rgba.size());
  ui::DecodedImage picture{};
  ASSERT_EQ(ui::image::decodeImageSlot(nullptr, png->bytes, png->length, 1'000'000, back.data(), back.size(), &picture),
            ui::PlatformError::Success);
  EXPECT_EQ(picture.width, 100u);
  EXPECT_EQ(picture.height, 100u);
  EXPECT_EQ(back, rgba);
  release(*png);
}

// Noise does not compress: the first PNG is far above the limit, and each retry lowers the budget
// by the ratio reached, less 10 percent.
TEST_F(PngEncoderTest, ALargeNoisyJpegIsScaledUntilThePngFits) {
  const int width = 3000, height = 2000;
  std::vector<std::uint8_t> rgb(static_cast<std::size_t>(width) * height * 3);
  std::mt19937 random(11);
  for (auto& b : rgb) b = static_cast<std::uint8_t>(random());
  const auto file = encodeFile(rgb, width, height, false, "jpeg");
  auto png = encode(file);
  ASSERT_TRUE(png.has_value()) << errorName(png.error());
  EXPECT_LE(png->length, kPngMaxBytes);
  const std::uint64_t w = readU32(png->bytes + 16), h = readU32(png->bytes + 20);
  EXPECT_LE(w * h, kPngFirstPixelBudget);
  ASSERT_GE(budgets_.size(), 2u);
  EXPECT_EQ(budgets_[0], kPngFirstPixelBudget);
  for (std::size_t i = 1; i < budgets_.size(); ++i) EXPECT_LT(budgets_[i], budgets_[i - 1]);
  EXPECT_LE(w * h, budgets_.back());
  // The aspect ratio is kept as closely as whole pixels allow.
  EXPECT_NEAR(static_cast<double>(w) / static_cast<double>(h), 1.5, 0.01);
  release(*png);
}

TEST_F(PngEncoderTest, RefusalsBeforeAndAroundTheDecoder) {
  const std::vector<std::uint8_t> empty;
  EXPECT_THAT(encode(empty), ErrorIs(Error::ImageDecodeFailed));
  EXPECT_TRUE(budgets_.empty()) << "the decoder was called for empty input";

  const std::vector<std::uint8_t> garbage = {'n', 'o', 't', ' ', 'a', 'n', ' ', 'i', 'm', 'a', 'g', 'e'};
  EXPECT_THAT(encode(garbage), ErrorIs(Error::ImageDecodeFailed));
  EXPECT_EQ(budgets_.size(), 1u);

  const auto requestsBefore = allocator_.requests();
  std::expected<EncodedPng, Error> elsewhere;
  std::thread other([&] { elsewhere = encode(garbage); });
  other.join();
  EXPECT_THAT(elsewhere, ErrorIs(Error::WrongThread));
  EXPECT_EQ(allocator_.requests(), requestsBefore) << "a call from another thread allocated";

  platform_.slots.decodeImage = nullptr;
  EXPECT_THAT(encode(garbage), ErrorIs(Error::UnsupportedService));
  context_.available = false;
  EXPECT_THAT(encode(garbage), ErrorIs(Error::RuntimeUnavailable));
  EXPECT_THAT(pngEncoder(nullptr, allocator_.allocator(), garbage.data(), garbage.size()),
              ErrorIs(Error::RuntimeUnavailable));
}

TEST_F(PngEncoderTest, EachRefusedAllocationGivesOutOfMemoryAndLeavesNothing) {
  std::vector<std::uint8_t> rgba(40 * 30 * 4, 0x5A);
  const auto file = encodeFile(rgba, 40, 30, true, "png");
  for (std::uint64_t n = 1;; ++n) {
    SCOPED_TRACE(n);
    allocator_.resetCounts();
    allocator_.refuseRequest(n);
    auto png = encode(file);
    if (png) {
      EXPECT_GT(n, 3u);
      release(*png);
      break;
    }
    EXPECT_THAT(png, ErrorIs(Error::OutOfMemory));
    EXPECT_EQ(allocator_.liveBlocks(), 0u);
    ASSERT_LT(n, 100u);
  }
}

TEST(PngChunk, LengthTypeDataAndCrc) {
  TestStateAllocator allocator;
  PngByteList list;
  const std::uint8_t data[3] = {1, 2, 3};
  ASSERT_TRUE(writePngChunk(&list, allocator.allocator(), "abcd", data, 3).has_value());
  ASSERT_TRUE(writePngChunk(&list, allocator.allocator(), "IEND", nullptr, 0).has_value());
  ASSERT_EQ(list.length, 15u + 12u);
  EXPECT_EQ(readU32(list.bytes), 3u);
  EXPECT_EQ(std::memcmp(list.bytes + 4, "abcd\x01\x02\x03", 7), 0);
  // The CRC of IEND with no data is the well-known AE 42 60 82.
  EXPECT_EQ(readU32(list.bytes + 15 + 8), 0xAE426082u);
  allocator.allocator().free(list.bytes, list.capacity);
}

}  // namespace
}  // namespace app
