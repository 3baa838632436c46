#include "app/stores/png_encoder.h"

#include <gdk-pixbuf/gdk-pixbuf.h>

#include <cstdio>
#include <jpeglib.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "app/stores/png_deflate.h"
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

// A width x height JPEG written row by row with libjpeg, so no full picture is ever held: every
// 8 x 8 block has one colour drawn from the seed, which JPEG keeps in a few bytes per block while
// the picture scaled down stays noise to a PNG.
std::vector<std::uint8_t> blockNoiseJpeg(int width, int height, std::uint32_t seed) {
  jpeg_compress_struct cinfo{};
  jpeg_error_mgr jerr{};
  cinfo.err = jpeg_std_error(&jerr);
  jpeg_create_compress(&cinfo);
  unsigned char* buffer = nullptr;
  unsigned long size = 0;
  jpeg_mem_dest(&cinfo, &buffer, &size);
  cinfo.image_width = static_cast<JDIMENSION>(width);
  cinfo.image_height = static_cast<JDIMENSION>(height);
  cinfo.input_components = 3;
  cinfo.in_color_space = JCS_RGB;
  jpeg_set_defaults(&cinfo);
  jpeg_set_quality(&cinfo, 90, TRUE);
  jpeg_start_compress(&cinfo, TRUE);
  std::vector<std::uint8_t> row(static_cast<std::size_t>(width) * 3);
  std::vector<std::uint8_t> blockColours(static_cast<std::size_t>(width / 8 + 1) * 3);
  std::mt19937 random(seed);
  while (cinfo.next_scanline < cinfo.image_height) {
    if (cinfo.next_scanline % 8 == 0)
      for (auto& c : blockColours) c = static_cast<std::uint8_t>(random());
    for (int x = 0; x < width; ++x)
      std::memcpy(&row[static_cast<std::size_t>(x) * 3], &blockColours[static_cast<std::size_t>(x / 8) * 3], 3);
    JSAMPROW rows[1] = {row.data()};
    jpeg_write_scanlines(&cinfo, rows, 1);
  }
  jpeg_finish_compress(&cinfo);
  jpeg_destroy_compress(&cinfo);
  std::vector<std::uint8_t> out(buffer, buffer + size);
  std::free(buffer);
  return out;
}

// The platform's real decoder, with the budget of every call noted (and, when asked, a copy of
// every picture it returned).
std::vector<std::uint64_t>* gBudgets = nullptr;
struct KeptPicture {
  std::uint32_t width = 0, height = 0;
  std::vector<std::uint8_t> rgba;
};
std::vector<KeptPicture>* gPictures = nullptr;

ui::PlatformError recordingDecode(void* context, const std::uint8_t* bytes, std::size_t byteCount,
                                  std::uint64_t pixelBudget, std::uint8_t* output, std::size_t capacity,
                                  ui::DecodedImage* out) {
  if (gBudgets != nullptr) gBudgets->push_back(pixelBudget);
  const ui::PlatformError e = ui::image::decodeImageSlot(context, bytes, byteCount, pixelBudget, output, capacity, out);
  if (gPictures != nullptr && e == ui::PlatformError::Success) {
    const std::size_t n = std::size_t{out->width} * out->height * 4;
    gPictures->push_back({out->width, out->height, std::vector<std::uint8_t>(out->pixels, out->pixels + n)});
  }
  return e;
}

// The length of the PNG a picture makes (signature, IHDR, one IDAT of the Up-filtered rows in one
// zlib stream, IEND), by the format alone.
std::size_t referencePngLength(const KeptPicture& p) {
  const std::size_t stride = std::size_t{p.width} * 4;
  std::vector<std::uint8_t> filtered((stride + 1) * p.height);
  for (std::size_t y = 0; y < p.height; ++y) {
    std::uint8_t* out = &filtered[y * (stride + 1)];
    out[0] = 2;  // Up
    for (std::size_t x = 0; x < stride; ++x) {
      const std::uint8_t above = y == 0 ? 0 : p.rgba[(y - 1) * stride + x];
      out[1 + x] = static_cast<std::uint8_t>(p.rgba[y * stride + x] - above);
    }
  }
  std::vector<std::uint8_t> z(filtered.size() + filtered.size() / 8 + 1024);
  std::size_t zLength = 0;
  TestStateAllocator work;
  EXPECT_EQ(deflatePng(work.allocator(), filtered.data(), filtered.size(), z.data(), z.size(), &zLength),
            PngDeflateStatus::ok);
  return 8 + (12 + 13) + (12 + zLength) + 12;
}

class PngEncoderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    platform_.slots.decodeImage = recordingDecode;
    gBudgets = &budgets_;
  }
  void TearDown() override {
    gBudgets = nullptr;
    gPictures = nullptr;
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

// What the encoder holds at once: the pixel buffer, the filtered rows, the compressed buffer, the
// compressor's 131,072 bytes and the growing PNG (a doubling list: at most four times its final
// length while it grows and is cut to size).
TEST_F(PngEncoderTest, TheEncoderHoldsItsBuffersAndTheCompressorsBoundedWorkingMemoryAndNoMore) {
  struct Peak {
    TestStateAllocator* inner;
    std::size_t live = 0, peak = 0;
    static void* allocateFn(void* self, std::size_t size, std::size_t alignment) {
      auto* me = static_cast<Peak*>(self);
      void* block = me->inner->allocator().allocate(size, alignment);
      if (block != nullptr) me->peak = std::max(me->peak, me->live += size);
      return block;
    }
    static void* remapFn(void* self, void* block, std::size_t oldSize, std::size_t alignment, std::size_t newSize) {
      auto* me = static_cast<Peak*>(self);
      void* moved = me->inner->allocator().remap(block, oldSize, alignment, newSize);
      if (moved != nullptr) me->peak = std::max(me->peak, me->live = me->live - oldSize + newSize);
      return moved;
    }
    static void freeFn(void* self, void* block, std::size_t size, std::size_t alignment) {
      auto* me = static_cast<Peak*>(self);
      me->live -= size;
      me->inner->allocator().free(block, size, alignment);
    }
  } peak{&allocator_};
  const StateAllocator counting{&peak, &Peak::allocateFn, &Peak::remapFn, &Peak::freeFn};
  std::vector<std::uint8_t> rgba(100 * 100 * 4);
  for (std::size_t i = 0; i < rgba.size(); ++i) rgba[i] = static_cast<std::uint8_t>(i * 7 + i / 400);
  const auto file = encodeFile(rgba, 100, 100, true, "png");
  auto png = pngEncoder(&context_, counting, file.data(), file.size());
  ASSERT_TRUE(png.has_value()) << errorName(png.error());
  const std::size_t n = 100 * (1 + 4 * 100);
  EXPECT_LE(peak.peak, kPngPixelBufferBytes + n + (n + n / 8 + 1024) + 131'072 + 4 * (png->length + 140));
  EXPECT_EQ(peak.live, png->length);
  counting.free(png->bytes, png->length);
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

// The largest picture the platform decoder takes (8,192 x 8,192, its 67,108,864-pixel source
// limit): every decode is scaled to the budget, and each budget after the first follows from the
// size of the PNG the one before gave: min(b - 1, (b x 1,400,000 / length) x 9 / 10), at least 1.
// A 10,000 x 10,000 picture is past that limit: the decoder refuses it and so does the encoder.
TEST_F(PngEncoderTest, ALargestJpegFollowsTheBudgetRule) {
  const auto tooMany = blockNoiseJpeg(10'000, 10'000, 5);
  EXPECT_THAT(encode(tooMany), ErrorIs(Error::ImageDecodeFailed));
  EXPECT_EQ(budgets_, std::vector<std::uint64_t>{kPngFirstPixelBudget});
  budgets_.clear();

  const auto file = blockNoiseJpeg(8'192, 8'192, 5);
  std::vector<KeptPicture> pictures;
  gPictures = &pictures;
  auto png = encode(file);
  gPictures = nullptr;
  ASSERT_TRUE(png.has_value()) << errorName(png.error());
  EXPECT_LE(png->length, kPngMaxBytes);
  const std::uint64_t w = readU32(png->bytes + 16), h = readU32(png->bytes + 20);
  EXPECT_LE(w * h, kPngFirstPixelBudget);
  EXPECT_EQ(w, h);
  ASSERT_EQ(pictures.size(), budgets_.size());
  ASSERT_GE(budgets_.size(), 2u) << "the first PNG was meant to be too large";
  EXPECT_EQ(budgets_[0], kPngFirstPixelBudget);
  for (std::size_t i = 0; i + 1 < budgets_.size(); ++i) {
    SCOPED_TRACE(i);
    const std::uint64_t length = referencePngLength(pictures[i]);
    ASSERT_GT(length, kPngMaxBytes);
    const std::uint64_t b = budgets_[i];
    std::uint64_t want = (b * kPngMaxBytes / length) * 9 / 10;
    want = std::max<std::uint64_t>(1, std::min(b - 1, want));
    EXPECT_EQ(budgets_[i + 1], want);
    EXPECT_LE(std::uint64_t{pictures[i].width} * pictures[i].height, b);
  }
  EXPECT_EQ(referencePngLength(pictures.back()), png->length);
  EXPECT_EQ(pictures.back().width, w);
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

// A decoder that hands back whatever picture the test sets, whatever the input and budget: the
// checks the encoder makes of the picture, before it encodes any of it.
ui::DecodedImage gFakePicture{};
ui::PlatformError gFakeAnswer = ui::PlatformError::Success;
ui::PlatformError fakeDecode(void*, const std::uint8_t*, std::size_t, std::uint64_t pixelBudget, std::uint8_t* output,
                             std::size_t capacity, ui::DecodedImage* out) {
  if (gBudgets != nullptr) gBudgets->push_back(pixelBudget);
  *out = gFakePicture;
  if (out->pixels != nullptr) {
    out->pixels = output;
    std::memset(output, 0x33, std::min(capacity, out->byteCount));
  }
  return gFakeAnswer;
}

TEST_F(PngEncoderTest, ThePictureTheDecoderGivesIsCheckedAgainstTheLimitsAndTheBudget) {
  platform_.slots.decodeImage = fakeDecode;
  std::uint8_t* some = reinterpret_cast<std::uint8_t*>(&gFakePicture);  // any non-null pointer
  struct Case {
    const char* name;
    ui::PlatformError answer;
    ui::DecodedImage picture;
    std::optional<Error> want;  // nullopt: a PNG
  };
  const Case kCases[] = {
      {"the decoder's ImageTooLarge", ui::PlatformError::ImageTooLarge, {0, 0, nullptr, 0}, Error::ImageTooLarge},
      {"the decoder's ImageDecodeFailed", ui::PlatformError::ImageDecodeFailed, {0, 0, nullptr, 0},
       Error::ImageDecodeFailed},
      // 3,000,000 pixels at a budget of 2,100,000: a decoder that did not scale.
      {"more pixels than the budget", ui::PlatformError::Success, {2000, 1500, some, 8'400'000}, Error::ImageTooLarge},
      {"wider than 8,192", ui::PlatformError::Success, {8193, 1, some, 8193 * 4}, Error::ImageTooLarge},
      {"taller than 8,192", ui::PlatformError::Success, {1, 8193, some, 8193 * 4}, Error::ImageTooLarge},
      {"8,192 wide fits", ui::PlatformError::Success, {8192, 1, some, 8192 * 4}, std::nullopt},
      {"exactly the budget fits", ui::PlatformError::Success, {1500, 1400, some, 1500 * 1400 * 4}, std::nullopt},
      {"no width", ui::PlatformError::Success, {0, 5, some, 0}, Error::UnsupportedImage},
      {"no height", ui::PlatformError::Success, {5, 0, some, 0}, Error::UnsupportedImage},
      {"a pixel byte short", ui::PlatformError::Success, {5, 5, some, 5 * 5 * 4 - 1}, Error::UnsupportedImage},
      {"no pixels", ui::PlatformError::Success, {5, 5, nullptr, 5 * 5 * 4}, Error::UnsupportedImage},
  };
  const std::vector<std::uint8_t> input = {1, 2, 3};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    gFakeAnswer = c.answer;
    gFakePicture = c.picture;
    budgets_.clear();
    auto png = encode(input);
    if (c.want) {
      EXPECT_THAT(png, ErrorIs(*c.want));
      EXPECT_EQ(budgets_, std::vector<std::uint64_t>{kPngFirstPixelBudget});
    } else {
      ASSERT_TRUE(png.has_value()) << errorName(png.error());
      EXPECT_EQ(readU32(png->bytes + 16), c.picture.width);
      EXPECT_EQ(readU32(png->bytes + 20), c.picture.height);
      release(*png);
    }
    EXPECT_EQ(allocator_.liveBlocks(), 0u);
  }
  gFakePicture = {};
  gFakeAnswer = ui::PlatformError::Success;
}

// A decoder that hands back the picture the test holds, whatever the input and budget.
const KeptPicture* gHeldPicture = nullptr;
ui::PlatformError heldDecode(void*, const std::uint8_t*, std::size_t, std::uint64_t pixelBudget, std::uint8_t* output,
                             std::size_t capacity, ui::DecodedImage* out) {
  if (gBudgets != nullptr) gBudgets->push_back(pixelBudget);
  const std::size_t n = gHeldPicture->rgba.size();
  if (n > capacity) return ui::PlatformError::ImageTooLarge;
  std::memcpy(output, gHeldPicture->rgba.data(), n);
  *out = ui::DecodedImage{gHeldPicture->width, gHeldPicture->height, output, n};
  return ui::PlatformError::Success;
}

// A picture whose PNG is exactly `target` bytes long. The Up-filtered rows are chosen (noise, so
// that little matches) and the pixels follow from them; then filtered bytes are moved between the
// fixed code's 8-bit literals (below 144) and its 9-bit ones until the length is the target.
KeptPicture pictureOfPngLength(std::size_t target, std::uint32_t seed) {
  constexpr std::uint32_t kSide = 576;
  const std::size_t stride = std::size_t{kSide} * 4;
  std::vector<std::uint8_t> filtered(stride * kSide);
  std::mt19937 random(seed);
  for (auto& b : filtered) b = static_cast<std::uint8_t>(random());
  KeptPicture picture{kSide, kSide, std::vector<std::uint8_t>(filtered.size())};
  std::size_t cursor = filtered.size();
  for (int round = 0; round < 64; ++round) {
    for (std::size_t i = 0; i < filtered.size(); ++i)
      picture.rgba[i] = static_cast<std::uint8_t>(filtered[i] + (i < stride ? 0 : picture.rgba[i - stride]));
    const std::size_t length = referencePngLength(picture);
    if (length == target) return picture;
    // Each byte moved across changes the stream by one bit.
    std::size_t bits = (length > target ? length - target : target - length) * 8;
    const bool shorter = length > target;
    while (bits != 0 && cursor != 0) {
      std::uint8_t& b = filtered[--cursor];
      if (shorter && b >= 144) {
        b = static_cast<std::uint8_t>(b - 128);
        --bits;
      } else if (!shorter && b >= 16 && b < 128) {
        b = static_cast<std::uint8_t>(b + 128);
        --bits;
      }
    }
  }
  ADD_FAILURE() << "no picture of a " << target << "-byte PNG was found";
  return picture;
}

// The largest PNG kept is 1,400,000 bytes, at the first budget; one byte more and the picture is
// decoded again with the budget the rule gives, down to a budget the picture no longer fits.
TEST_F(PngEncoderTest, APngOfExactlyTheLimitIsKeptAndOneByteMoreIsDecodedAgain) {
  platform_.slots.decodeImage = heldDecode;
  const std::vector<std::uint8_t> input = {1, 2, 3};

  const KeptPicture fits = pictureOfPngLength(kPngMaxBytes, 21);
  gHeldPicture = &fits;
  auto png = encode(input);
  ASSERT_TRUE(png.has_value()) << errorName(png.error());
  EXPECT_EQ(png->length, kPngMaxBytes);
  EXPECT_EQ(budgets_, std::vector<std::uint64_t>{kPngFirstPixelBudget});
  release(*png);

  const KeptPicture over = pictureOfPngLength(kPngMaxBytes + 1, 21);
  gHeldPicture = &over;
  budgets_.clear();
  EXPECT_THAT(encode(input), ErrorIs(Error::ImageTooLarge));
  ASSERT_GE(budgets_.size(), 2u);
  EXPECT_EQ(budgets_[1], (kPngFirstPixelBudget * kPngMaxBytes / (kPngMaxBytes + 1)) * 9 / 10);
  EXPECT_LT(budgets_.back(), std::uint64_t{576} * 576);
  gHeldPicture = nullptr;
}

// The pixel buffer holds the user's picture and every PNG given up for being too large holds it
// too: both are zeros by the time they are freed, on the way that succeeds after retries as on
// one that fails.
TEST_F(PngEncoderTest, ThePixelBufferAndEveryPngGivenUpAreZeroedBeforeTheyAreFreed) {
  struct Watch {
    TestStateAllocator* inner;
    int pixelBuffersFreed = 0, pixelBuffersDirty = 0, pngsFreedUnwiped = 0;
    static void* allocateFn(void* self, std::size_t size, std::size_t alignment) {
      return static_cast<Watch*>(self)->inner->allocator().allocate(size, alignment);
    }
    static void* remapFn(void* self, void* block, std::size_t oldSize, std::size_t alignment, std::size_t newSize) {
      return static_cast<Watch*>(self)->inner->allocator().remap(block, oldSize, alignment, newSize);
    }
    static void freeFn(void* self, void* block, std::size_t size, std::size_t alignment) {
      auto* me = static_cast<Watch*>(self);
      const auto* bytes = static_cast<const std::uint8_t*>(block);
      if (size == kPngPixelBufferBytes) {
        ++me->pixelBuffersFreed;
        if (std::any_of(bytes, bytes + size, [](std::uint8_t b) { return b != 0; })) ++me->pixelBuffersDirty;
      }
      const std::uint8_t signature[4] = {0x89, 'P', 'N', 'G'};
      if (size >= 4 && std::memcmp(bytes, signature, 4) == 0) ++me->pngsFreedUnwiped;
      me->inner->allocator().free(block, size, alignment);
    }
  } watch{&allocator_};
  const StateAllocator watched{&watch, &Watch::allocateFn, &Watch::remapFn, &Watch::freeFn};

  // Noise at 1,500,000 pixels: its first PNG is several times the limit.
  const int width = 1500, height = 1000;
  std::vector<std::uint8_t> rgb(static_cast<std::size_t>(width) * height * 3);
  std::mt19937 random(3);
  for (auto& b : rgb) b = static_cast<std::uint8_t>(random());
  const auto file = encodeFile(rgb, width, height, false, "png");
  auto png = pngEncoder(&context_, watched, file.data(), file.size());
  ASSERT_TRUE(png.has_value()) << errorName(png.error());
  EXPECT_GE(budgets_.size(), 2u) << "the first PNG was meant to be too large";
  EXPECT_EQ(watch.pixelBuffersFreed, 1);
  EXPECT_EQ(watch.pixelBuffersDirty, 0);
  EXPECT_EQ(watch.pngsFreedUnwiped, 0);
  watched.free(png->bytes, png->length);

  // A picture the encoder refuses after the decoder filled the buffer.
  platform_.slots.decodeImage = fakeDecode;
  gFakeAnswer = ui::PlatformError::Success;
  gFakePicture = {5, 5, reinterpret_cast<std::uint8_t*>(&gFakePicture), 5 * 5 * 4 - 1};
  watch.pixelBuffersFreed = 0;
  EXPECT_THAT(pngEncoder(&context_, watched, file.data(), file.size()), ErrorIs(Error::UnsupportedImage));
  EXPECT_EQ(watch.pixelBuffersFreed, 1);
  EXPECT_EQ(watch.pixelBuffersDirty, 0);
  gFakePicture = {};
}

// A PNG in the making is given up too when an allocation is refused on the way: the list that
// failed to grow, and the block left behind when a refused resize is done by a copy. Each holds
// the picture (or the start of it) and goes back zeroed, whichever request is refused.
TEST_F(PngEncoderTest, APngGivenUpOnARefusedAllocationIsZeroedBeforeItIsFreed) {
  struct Watch {
    TestStateAllocator* inner;
    int pngsFreedUnwiped = 0;
    static void* allocateFn(void* self, std::size_t size, std::size_t alignment) {
      return static_cast<Watch*>(self)->inner->allocator().allocate(size, alignment);
    }
    static void* remapFn(void* self, void* block, std::size_t oldSize, std::size_t alignment, std::size_t newSize) {
      return static_cast<Watch*>(self)->inner->allocator().remap(block, oldSize, alignment, newSize);
    }
    static void freeFn(void* self, void* block, std::size_t size, std::size_t alignment) {
      auto* me = static_cast<Watch*>(self);
      const std::uint8_t signature[4] = {0x89, 'P', 'N', 'G'};
      if (size >= 4 && std::memcmp(block, signature, 4) == 0) ++me->pngsFreedUnwiped;
      me->inner->allocator().free(block, size, alignment);
    }
  } watch{&allocator_};
  const StateAllocator watched{&watch, &Watch::allocateFn, &Watch::remapFn, &Watch::freeFn};
  std::vector<std::uint8_t> rgba(60 * 50 * 4);
  for (std::size_t i = 0; i < rgba.size(); ++i) rgba[i] = static_cast<std::uint8_t>(i * 13 + i / 240);
  const auto file = encodeFile(rgba, 60, 50, true, "png");
  // One request refused (a resize then falls back to a copy), or every request from one on (the
  // copy is refused too, and the encoder gives up the list).
  for (const bool onward : {false, true}) {
    int refusedInTheList = 0;
    for (std::uint64_t n = 1;; ++n) {
      SCOPED_TRACE(testing::Message() << (onward ? "every request from " : "request ") << n);
      allocator_.resetCounts();
      if (onward) allocator_.refuseAllFrom(n);
      else allocator_.refuseRequest(n);
      watch.pngsFreedUnwiped = 0;
      auto png = pngEncoder(&context_, watched, file.data(), file.size());
      EXPECT_EQ(watch.pngsFreedUnwiped, 0);
      if (png && allocator_.requests() < n) {
        watched.free(png->bytes, png->length);
        break;
      }
      // Past the compressor's block, every request is the list's (made, grown or cut to size).
      if (n > 4) ++refusedInTheList;
      if (png) watched.free(png->bytes, png->length);
      EXPECT_EQ(allocator_.liveBlocks(), 0u);
      ASSERT_LT(n, 100u);
    }
    allocator_.refuseRequest(0);
    EXPECT_GE(refusedInTheList, 3) << "the list's growth and its cut to size were meant to be refused";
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
