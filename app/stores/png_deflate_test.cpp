// The PNG encoder's compressor against zlib's own inflater: every stream starts 78 9C, decodes to
// the input with its Adler-32 checked, fits n + n / 8 + 1,024 bytes even for noise, and the
// compressor never holds more than its 131,072 bytes of working memory.
#include "app/stores/png_deflate.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace app {
namespace {

// The process allocator, noting the largest number of bytes live at once and the blocks made.
struct PeakAllocator {
  TestStateAllocator inner;
  // Carries `this` as the context that the static functions cast back, so a copy of this object
  // would still count into the original.
  StateAllocator allocator{this, &allocateFn, &remapFn, &freeFn};
  std::size_t live = 0, peak = 0, blocks = 0;
  bool refuse = false;

  static void* allocateFn(void* self, std::size_t size, std::size_t alignment) {
    auto* me = static_cast<PeakAllocator*>(self);
    // Refusing returns before any counter changes.
    if (me->refuse) return nullptr;
    void* block = me->inner.allocator().allocate(size, alignment);
    if (block != nullptr) {
      me->live += size;
      me->peak = std::max(me->peak, me->live);
      ++me->blocks;
    }
    return block;
  }
  static void* remapFn(void* self, void* block, std::size_t oldSize, std::size_t alignment, std::size_t newSize) {
    auto* me = static_cast<PeakAllocator*>(self);
    void* moved = me->inner.allocator().remap(block, oldSize, alignment, newSize);
    // A failed remap leaves the counters alone, since the old block is still held.
    if (moved != nullptr) {
      me->live = me->live - oldSize + newSize;
      me->peak = std::max(me->peak, me->live);
    }
    return moved;
  }
  static void freeFn(void* self, void* block, std::size_t size, std::size_t alignment) {
    auto* me = static_cast<PeakAllocator*>(self);
    // Uses the size the caller passes, so a free with the wrong size shows up as a nonzero `live`.
    me->live -= size;
    me->inner.allocator().free(block, size, alignment);
  }
};

// The Up-filtered scanlines of a width x height RGBA picture whose pixels `pixel` gives.
template <typename F>
std::vector<std::uint8_t> filteredRows(std::size_t width, std::size_t height, F pixel) {
  const std::size_t stride = width * 4;
  std::vector<std::uint8_t> rows(height * (stride + 1));
  std::vector<std::uint8_t> above(stride, 0), current(stride);
  for (std::size_t y = 0; y < height; ++y) {
    // `pixel` must set all four bytes: after the swap below, `current` still holds an older row.
    for (std::size_t x = 0; x < width; ++x) pixel(x, y, &current[x * 4]);
    std::uint8_t* out = &rows[y * (stride + 1)];
    // Filter type 2 is Up in PNG.
    out[0] = 2;
    // The difference wraps modulo 256: 5 below 10 is stored as 251. The first row is measured
    // against zeros and so stays unchanged.
    for (std::size_t i = 0; i < stride; ++i) out[1 + i] = static_cast<std::uint8_t>(current[i] - above[i]);
    above.swap(current);
  }
  return rows;
}

// Keeps the low 8 bits of each draw; a fixed seed gives the same bytes on every run.
std::vector<std::uint8_t> noise(std::size_t n, std::uint32_t seed) {
  std::mt19937 random(seed);
  std::vector<std::uint8_t> bytes(n);
  for (auto& b : bytes) b = static_cast<std::uint8_t>(random());
  return bytes;
}

TEST(PngDeflate, EveryStreamIsAZlibStreamThatInflatesBackWithinTheBoundAndTheWorkingMemory) {
  // Shared by reference by the two noisy pictures, which draw from it in the order they are
  // listed.
  std::mt19937 random(7);
  const struct {
    const char* what;
    std::vector<std::uint8_t> input;
    double mostRatio;  // compressed size / input size at most
  } cases[] = {
      {"one byte", {0x42}, 20.0},
      {"three equal bytes", {9, 9, 9}, 5.0},
      {"258 + 259 equal bytes (a longest match and one more)", std::vector<std::uint8_t>(517, 'a'), 0.1},
      {"a megabyte of zeros", std::vector<std::uint8_t>(1 << 20, 0), 0.01},
      {"a megabyte of noise", noise(1 << 20, 1), 1.126},
      {"a short pattern repeated past the window",
       [] {
         std::vector<std::uint8_t> v(100'000);
         // The pattern has a period of 10, so matches at distance 10 remain available however far
         // the input runs past the window.
         for (std::size_t i = 0; i < v.size(); ++i) v[i] = static_cast<std::uint8_t>("abcdefghij"[i % 10]);
         return v;
       }(),
       0.05},
      {"a 100 x 100 gradient",
       filteredRows(100, 100,
                    [](std::size_t x, std::size_t y, std::uint8_t* p) {
                      // Below the first row, the Up filter turns each pixel into 0, 2, 1, 0,
                      // giving long repeats.
                      p[0] = static_cast<std::uint8_t>(x * 2), p[1] = static_cast<std::uint8_t>(y * 2);
                      p[2] = static_cast<std::uint8_t>(x + y), p[3] = 255;
                    }),
       0.2},
      {"the widest allowed picture, 8,192 x 256, of soft noise",
       filteredRows(8192, 256,
                    [&](std::size_t x, std::size_t y, std::uint8_t* p) {
                      // The base is constant over 16 x 16 tiles, and only the low three bits drawn
                      // for each colour channel vary within one.
                      const std::uint8_t base = static_cast<std::uint8_t>((x / 16 + y / 16) * 3);
                      for (int c = 0; c < 3; ++c) p[c] = static_cast<std::uint8_t>(base + (random() & 7));
                      p[3] = 255;
                    }),
       0.9},
      {"the largest allowed picture, 1,500 x 1,400 pixels, of noise",
       filteredRows(1500, 1400,
                    [&](std::size_t, std::size_t, std::uint8_t* p) {
                      const auto r = static_cast<std::uint32_t>(random());
                      std::memcpy(p, &r, 4);
                    }),
       1.126},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::size_t n = c.input.size();
    // A literal costs at most 9 bits, hence n + n / 8, with the rest as slack.
    std::vector<std::uint8_t> out(n + n / 8 + 1024);
    // A new allocator for each case starts the counters at zero.
    PeakAllocator memory;
    std::size_t written = 0;
    ASSERT_EQ(deflatePng(memory.allocator, c.input.data(), n, out.data(), out.size(), &written),
              PngDeflateStatus::ok);
    // Equality with a single block shows that the compressor made one allocation and never grew
    // it.
    EXPECT_EQ(memory.peak, kPngDeflateWorkBytes);
    EXPECT_EQ(memory.blocks, 1u);
    EXPECT_EQ(memory.live, 0u);
    // Two header bytes plus four checksum bytes are the least any stream can hold.
    ASSERT_GE(written, 6u);
    EXPECT_EQ(out[0], 0x78);
    EXPECT_EQ(out[1], 0x9C);
    // The 16 covers fixed overhead that dominates tiny inputs. The 517 equal bytes become one
    // literal and two 258-byte matches at distance 1: 44 bits with the block header and end code,
    // so 6 bytes, or 12 with header and checksum, against a limit of about 67.
    EXPECT_LE(static_cast<double>(written), c.mostRatio * static_cast<double>(n) + 16);
    // zlib checks the header, every code and the Adler-32 at the end.
    std::vector<std::uint8_t> back(n + 1);
    // Holds the buffer's capacity going in and the decoded size coming out; the spare byte lets a
    // stream that decodes to one byte too many reach the size check.
    uLongf backLength = back.size();
    ASSERT_EQ(uncompress(back.data(), &backLength, out.data(), written), Z_OK);
    ASSERT_EQ(backLength, n);
    EXPECT_TRUE(std::equal(c.input.begin(), c.input.end(), back.begin()));
  }
}

TEST(PngDeflate, AStreamThatDoesNotFitAndRefusedMemoryLeaveNothing) {
  const std::vector<std::uint8_t> input = noise(10'000, 3);
  // Noise averages about 8.4 bits per literal, so 10,000 bytes need roughly 10,500 and cannot fit
  // here.
  std::vector<std::uint8_t> out(input.size());
  PeakAllocator memory;
  // Starts nonzero so that the later check proves the call itself stored 0.
  std::size_t written = 1;
  EXPECT_EQ(deflatePng(memory.allocator, input.data(), input.size(), out.data(), out.size(), &written),
            PngDeflateStatus::noSpace);
  EXPECT_EQ(written, 0u);
  EXPECT_EQ(memory.live, 0u);
  memory.refuse = true;
  EXPECT_EQ(deflatePng(memory.allocator, input.data(), input.size(), out.data(), out.size(), &written),
            PngDeflateStatus::outOfMemory);
  // Freeing a block that was never granted would wrap `live` below zero and fail here.
  EXPECT_EQ(memory.live, 0u);
}

}  // namespace
}  // namespace app
