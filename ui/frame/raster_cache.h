// The software renderer's optional raster result cache: 16 slots of drawn pixel rectangles, each
// under a 48-byte key (32 + 16 bytes) and its picture size, reused least recently stored first.
// A renderer context that points to a cache lets the area-filling kinds copy a stored picture
// instead of drawing it again, and store what they drew. The frame rendering of this system
// supplies no cache; a caller that owns one releases it with releaseRasterCache.
#pragma once

#include <cstdint>

#include "ui/frame/path_raster.h"
#include "ui/frame/reference_render.h"
#include "ui/frame/text_draw.h"
#include "ui/runtime/runtime_state.h"

namespace ui::frame {

inline constexpr std::size_t kRasterCacheSlots = 16;

struct RasterCacheSlot {
  std::uint8_t key[32];
  std::uint64_t width, height;
  std::uint8_t keyTail[16];
  std::uint8_t* pixels;
  std::uint64_t bufferSize;
  std::uint64_t stamp;  // the use counter when the slot was last stored
  std::uint8_t valid;
};

struct RasterCache {
  Allocator allocator;  // buffers come from allocate and go back through release
  RasterCacheSlot slots[kRasterCacheSlots];
  std::uint64_t useCounter;
};

// What a renderer stores: the picture's key and size; nothing is stored unless valid.
struct RasterCacheEntry {
  RasterCache* cache;
  std::uint8_t key[32];
  std::uint64_t width, height;
  std::uint8_t keyTail[16];
  std::uint8_t valid;
};

// Copies rect (rows of rect.width pixels, stride pixels apart in the surface) into a slot of the
// entry's cache: the first invalid slot, else the oldest stamp (lowest index on ties). A slot
// whose buffer has another size is freed and allocated again; a failed allocation leaves it
// empty and stores nothing.
void storeRasterRegion(std::uint64_t stride, const std::uint8_t* pixels, const RasterCacheEntry& entry,
                       const PixelRect& rect) noexcept;

// The valid slot holding this key and size, or null.
[[nodiscard]] const RasterCacheSlot* findRasterRegion(const RasterCache& cache, const std::uint8_t (&key)[32],
                                                      const std::uint8_t (&keyTail)[16], std::uint64_t width,
                                                      std::uint64_t height) noexcept;

// The renderer's road. Fill rectangles, strokes of rectangles, rounded fills, paths and shadows
// are cached when the context has a cache and the span holds at least kMinCachedRasterArea
// pixels. The key is a Wyhash of a kind tag and the command's drawing parameters (paint, path
// points, opacity, transform, drawing rectangle), a Wyhash of the surface pixels under the span
// before drawing, and the span's corners; the picture is the span after drawing.
inline constexpr std::uint64_t kMinCachedRasterArea = 256;

// An entry for this command over span; not valid when the command is not cached.
[[nodiscard]] RasterCacheEntry rasterCacheEntryFor(const ReferenceRenderContext& context, const RenderPlanEntry& entry,
                                                   const RenderRect& drawing, const PixelSpan& span) noexcept;

// Copies a stored picture of the entry into the span; false when the cache holds none.
[[nodiscard]] bool drawCachedRaster(const ReferenceRenderContext& context, const RasterCacheEntry& entry,
                                    const PixelSpan& span) noexcept;

// Frees every slot's buffer; the cache is empty afterwards.
void releaseRasterCache(RasterCache& cache) noexcept;

}  // namespace ui::frame
