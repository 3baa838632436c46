/*
 * Checks the cache twice over: first by storing and finding hand-made entries, then through
 * drawReferenceCommand, where a mark planted in the stored pixels tells a copy from a redraw. The
 * Cache fixture owns a counting heap, so allocations, reuse and refusals can be read off as
 * numbers, and Surface supplies 32 x 32 pixels to draw on. In the tests of the full cache and of
 * the renderer the steps build on one another, since stamps and filled slots carry over.
 */
#include "ui/frame/raster_cache.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

namespace ui::frame {
namespace {

// Heap buffers through the runtime's allocator shape, counted, with a switch that refuses.
struct CountingHeap {
  int allocations = 0, releases = 0;
  bool refuse = false;
  static void* allocate(void* context, std::size_t length, std::size_t, std::uintptr_t) {
    auto* heap = static_cast<CountingHeap*>(context);
    if (heap->refuse) return nullptr;
    ++heap->allocations;
    return std::malloc(length);
  }
  static void release(void* context, void* address, std::size_t, std::size_t, std::uintptr_t) {
    ++static_cast<CountingHeap*>(context)->releases;
    std::free(address);
  }
  static constexpr AllocatorOperations kOperations{&allocate, &release};
};

// make_unique zeroes the cache, so every slot starts invalid with no buffer and the counter at 0.
// The destructor returns the buffers while heap, to which the allocator's context points, still
// exists.
struct Cache {
  CountingHeap heap;
  std::unique_ptr<RasterCache> cache = std::make_unique<RasterCache>();
  Cache() { cache->allocator = {&heap, &CountingHeap::kOperations}; }
  ~Cache() { releaseRasterCache(*cache); }
  // The byte goes to the first place of key and the last of keyTail, so a copy or comparison that
  // misses either end shows up.
  RasterCacheEntry entry(std::uint8_t keyByte, std::uint64_t w, std::uint64_t h) {
    RasterCacheEntry e{};
    e.cache = cache.get();
    e.key[0] = keyByte;
    e.keyTail[15] = keyByte;
    e.width = w, e.height = h, e.valid = 1;
    return e;
  }
  int validSlots() const {
    int n = 0;
    for (const RasterCacheSlot& s : cache->slots) n += s.valid;
    return n;
  }
};

// A surface whose pixel (x, y) holds bytes x, y, 7, 255.
std::vector<std::uint8_t> numberedSurface(std::uint64_t w, std::uint64_t h) {
  std::vector<std::uint8_t> px(w * h * 4);
  for (std::uint64_t y = 0; y < h; ++y) {
    for (std::uint64_t x = 0; x < w; ++x) {
      std::uint8_t* p = &px[(y * w + x) * 4];
      p[0] = static_cast<std::uint8_t>(x), p[1] = static_cast<std::uint8_t>(y), p[2] = 7, p[3] = 255;
    }
  }
  return px;
}

TEST(RasterCache, StoresTheRectangleRowByRowIntoTheFirstFreeSlot) {
  Cache c;
  const std::vector<std::uint8_t> surface = numberedSurface(10, 8);
  // The rectangle starts at (4, 5) and is 3 x 2, so the copy takes x 4 to 6 from rows 5 and 6. The
  // stride of 10 exceeds the width, which proves that rows are gathered and not copied as one
  // block.
  storeRasterRegion(10, surface.data(), c.entry(1, 3, 2), {4, 5, 3, 2, 1});
  const RasterCacheSlot& s = c.cache->slots[0];
  ASSERT_EQ(s.valid, 1);
  EXPECT_EQ(s.width, 3u);
  EXPECT_EQ(s.height, 2u);
  EXPECT_EQ(s.bufferSize, 24u);
  EXPECT_EQ(s.stamp, 1u);
  EXPECT_EQ(s.key[0], 1);
  EXPECT_EQ(s.keyTail[15], 1);
  const std::uint8_t expected[24] = {4, 5, 7, 255, 5, 5, 7, 255, 6, 5, 7, 255, 4, 6, 7, 255, 5, 6, 7, 255, 6, 6, 7, 255};
  EXPECT_EQ(std::memcmp(s.pixels, expected, sizeof expected), 0);
  EXPECT_EQ(c.cache->useCounter, 1u);
}

TEST(RasterCache, NothingIsStoredForAnInvalidOrEmptyEntryOrWhenTheAllocationFails) {
  const std::vector<std::uint8_t> surface = numberedSurface(4, 4);
  struct Case {
    const char* name;
    std::uint8_t valid;
    std::uint64_t w, h;
    bool refuse;
  } cases[] = {
      {"not valid", 0, 2, 2, false},
      {"no width", 1, 0, 2, false},
      {"no height", 1, 2, 0, false},
      {"allocation refused", 1, 2, 2, true},
  };
  for (const Case& k : cases) {
    // A fresh cache for each case, so the counter has to be 0 every time: none of these stores may
    // use up a stamp.
    Cache c;
    c.heap.refuse = k.refuse;
    RasterCacheEntry e = c.entry(1, k.w, k.h);
    e.valid = k.valid;
    storeRasterRegion(4, surface.data(), e, {0, 0, 2, 2, 1});
    EXPECT_EQ(c.validSlots(), 0) << k.name;
    EXPECT_EQ(c.cache->slots[0].pixels, nullptr) << k.name;
    EXPECT_EQ(c.cache->useCounter, 0u) << k.name;
  }
}

TEST(RasterCache, AFullCacheReusesTheOldestSlotAndReallocatesOnlyForAnotherSize) {
  Cache c;
  const std::vector<std::uint8_t> surface = numberedSurface(8, 8);
  // Keys 0 to 15 fill slots 0 to 15 in order, with stamps 1 to 16 and 16 bytes each.
  for (std::uint8_t i = 0; i < 16; ++i) storeRasterRegion(8, surface.data(), c.entry(i, 2, 2), {0, 0, 2, 2, 1});
  EXPECT_EQ(c.validSlots(), 16);
  EXPECT_EQ(c.heap.allocations, 16);
  // Slot 0 holds the oldest stamp: the same size reuses its buffer.
  storeRasterRegion(8, surface.data(), c.entry(100, 2, 2), {3, 3, 2, 2, 1});
  EXPECT_EQ(c.cache->slots[0].key[0], 100);
  EXPECT_EQ(c.cache->slots[0].stamp, 17u);
  EXPECT_EQ(c.cache->slots[0].pixels[0], 3);
  EXPECT_EQ(c.heap.allocations, 16);
  EXPECT_EQ(c.heap.releases, 0);
  // Now slot 1 is the oldest: another size frees its buffer and takes a new one.
  storeRasterRegion(8, surface.data(), c.entry(101, 3, 1), {1, 2, 3, 1, 1});
  EXPECT_EQ(c.cache->slots[1].key[0], 101);
  EXPECT_EQ(c.cache->slots[1].bufferSize, 12u);
  EXPECT_EQ(c.heap.allocations, 17);
  EXPECT_EQ(c.heap.releases, 1);
  // A refused allocation for another size leaves that slot empty.
  c.heap.refuse = true;
  storeRasterRegion(8, surface.data(), c.entry(102, 1, 1), {0, 0, 1, 1, 1});
  // Slot 2, with stamp 3, was the oldest. It held 16 bytes and needed 4, so its buffer was freed
  // before the refusal and the old picture is gone too.
  EXPECT_EQ(c.cache->slots[2].valid, 0);
  EXPECT_EQ(c.cache->slots[2].pixels, nullptr);
  EXPECT_EQ(c.validSlots(), 15);
  EXPECT_EQ(findRasterRegion(*c.cache, c.entry(101, 3, 1).key, c.entry(101, 3, 1).keyTail, 3, 1),
            &c.cache->slots[1]);
  // 1 x 3 takes as many bytes as 3 x 1 under the same key, yet the size comparison rejects it.
  EXPECT_EQ(findRasterRegion(*c.cache, c.entry(101, 3, 1).key, c.entry(101, 3, 1).keyTail, 1, 3), nullptr);
}

// The renderer's road: a context with a cache copies the stored picture of a command it drew
// before over the same pixels, and draws (and stores) anything else.
struct Surface {
  std::uint64_t w = 32, h = 32;
  std::vector<std::uint8_t> px = std::vector<std::uint8_t>(32 * 32 * 4);
  std::unique_ptr<EdgeList> edges = std::make_unique<EdgeList>();
  // Opaque black. The same background each time gives the same hash of the pixels beneath, which a
  // hit needs.
  void clear() {
    std::fill(px.begin(), px.end(), 0);
    for (std::size_t i = 3; i < px.size(); i += 4) px[i] = 255;
  }
  ReferenceRenderContext context(RasterCache* cache) {
    ReferenceRenderContext c{w, h, px.data(), px.size(), nullptr, 0, edges.get()};
    c.rasterCache = cache;
    return c;
  }
};

// A square with its corner at (2, 2), put through the planner because drawReferenceCommand reads
// the deviceBounds of a plan entry.
RenderPlanEntry filled(float side, float red) {
  RenderCommand c{};
  c.kind = 5;
  c.fillRect.rect = {2, 2, side, side};
  c.fillRect.paint.tag = 0;
  c.fillRect.paint.color = {red, 0, 0, 1};
  RenderPlanEntry plan[1];
  EXPECT_EQ(planRenderCommands(&c, 1, plan, 1).count, 1u);
  return plan[0];
}

TEST(RasterCache, TheRendererCopiesAStoredPictureOfTheSameCommandOverTheSamePixels) {
  Cache c;
  Surface s;
  s.clear();
  ASSERT_EQ(drawReferenceCommand(s.context(c.cache.get()), filled(20, 1), {}), PlatformError::Success);
  ASSERT_EQ(c.validSlots(), 1);
  EXPECT_EQ(c.cache->slots[0].width, 20u);
  EXPECT_EQ(s.px[(2 * 32 + 2) * 4], 255);
  // Mark the stored picture: a second draw over the same background shows the mark.
  c.cache->slots[0].pixels[1] = 99;
  s.clear();
  ASSERT_EQ(drawReferenceCommand(s.context(c.cache.get()), filled(20, 1), {}), PlatformError::Success);
  // Byte 1 is the green of the picture's first pixel, which a red fill would leave at 0. The
  // stored picture is not part of its own key, so the altered slot still matches.
  EXPECT_EQ(s.px[(2 * 32 + 2) * 4 + 1], 99);
  EXPECT_EQ(c.validSlots(), 1);

  // The cases run in order on one cache, so slotsAfter adds up: 2 after the new colour, 3 after
  // the new background, then unchanged.
  struct Case {
    const char* name;
    float side, red;
    bool changeBackground, withCache;
    int slotsAfter;
  } cases[] = {
      {"another colour is drawn and stored", 20, 0.5f, false, true, 2},
      {"other pixels underneath are drawn and stored", 20, 1, true, true, 3},
      {"a span under 256 pixels is not cached", 15, 1, false, true, 3},
      {"no cache: drawn", 20, 1, false, false, 3},
  };
  for (const Case& k : cases) {
    s.clear();
    // Pixel (10, 10) lies inside the square from 2 to 22. The opaque fill hides the change, but
    // the key includes it, so the lookup misses.
    if (k.changeBackground) s.px[(10 * 32 + 10) * 4 + 2] = 40;
    ASSERT_EQ(drawReferenceCommand(s.context(k.withCache ? c.cache.get() : nullptr), filled(k.side, k.red), {}),
              PlatformError::Success)
        << k.name;
    EXPECT_NE(s.px[(2 * 32 + 2) * 4 + 1], 99) << k.name;
    // Half red is 127.5 of 255 and is expected as 128.
    EXPECT_EQ(s.px[(2 * 32 + 2) * 4], k.red == 1 ? 255 : 128) << k.name;
    EXPECT_EQ(c.validSlots(), k.slotsAfter) << k.name;
  }
}

}  // namespace
}  // namespace ui::frame
