/*
 * Turns a repeated drawing into a row copy when the same command lands on the same pixels.
 * rasterCacheEntryFor makes a key from the command, its placement and the pixels beneath it;
 * drawCachedRaster looks the key up and copies the picture; after a miss the caller draws and
 * hands the same entry to storeRasterRegion. The entry has to be made before drawing, because the
 * pixels beneath are part of the key. Slots and use counter are changed without a lock.
 */
#include "ui/frame/raster_cache.h"

#include <cstring>
#include <string_view>

#include "platform/hash/wyhash.h"

namespace ui::frame {
namespace {

using platform::hash::WyhashState;

// Hashes the value's bytes as they lie in memory, so it suits scalars and not structs with
// padding, whose spare bytes could differ between equal values. 0.0f and -0.0f hash differently,
// which costs a miss at worst.
template <typename T>
void feed(WyhashState& h, const T& value) noexcept {
  platform::hash::wyhashUpdate(h, std::string_view(reinterpret_cast<const char*>(&value), sizeof value));
}

void feedRect(WyhashState& h, const RenderRect& r) noexcept { feed(h, r.x), feed(h, r.y), feed(h, r.width), feed(h, r.height); }

void feedRadii(WyhashState& h, const CornerRadii& r) noexcept {
  feed(h, r.topLeft), feed(h, r.topRight), feed(h, r.bottomRight), feed(h, r.bottomLeft);
}

void feedColour(WyhashState& h, const RenderColor& c) noexcept { feed(h, c.r), feed(h, c.g), feed(h, c.b), feed(h, c.a); }

// A solid paint feeds its colour and stops there, so leftover gradient fields cannot give equal
// paints different keys.
void feedPaint(WyhashState& h, const Paint& p) noexcept {
  const std::uint8_t gradient = p.tag & 1u;
  feed(h, gradient);
  if (gradient == 0) return feedColour(h, p.color);
  feed(h, p.gradient.stopCount);
  for (std::uint64_t i = 0; p.gradient.stops != nullptr && i < p.gradient.stopCount; ++i) {
    const GradientStop& s = p.gradient.stops[i];
    feed(h, s.offset), feed(h, s.r), feed(h, s.g), feed(h, s.b), feed(h, s.a);
  }
  feed(h, p.gradient.start.x), feed(h, p.gradient.start.y), feed(h, p.gradient.end.x), feed(h, p.gradient.end.y);
}

// The count goes in first, so the end of the path data cannot be confused with the values fed
// after it.
void feedPath(WyhashState& h, const RenderPath& path) noexcept {
  feed(h, path.count);
  for (std::uint64_t i = 0; path.elements != nullptr && i < path.count; ++i) {
    const PathElement& e = path.elements[i];
    feed(h, e.verb);
    for (const RenderPoint& p : e.points) feed(h, p.x), feed(h, p.y);
  }
}

// The kind's drawing parameters; false for a kind that is not cached.
bool feedParameters(WyhashState& h, const RenderCommand& c) noexcept {
  // Only the low four bits name the kind. Kinds without a case, such as 8 and 12, return false
  // after the kind was fed, and the caller then drops the hash.
  const std::uint8_t kind = c.kind & 15u;
  feed(h, kind);
  switch (kind) {
    case 5: feedRect(h, c.fillRect.rect), feedPaint(h, c.fillRect.paint); return true;
    case 6:
      feedRect(h, c.strokeRect.rect), feedRadii(h, c.strokeRect.radii), feed(h, c.strokeRect.strokeWidth);
      feedPaint(h, c.strokeRect.paint);
      return true;
    case 7: feedRect(h, c.fillRoundedRect.rect), feedRadii(h, c.fillRoundedRect.radii), feedPaint(h, c.fillRoundedRect.paint); return true;
    case 9: feedPath(h, c.fillPath.path), feedPaint(h, c.fillPath.paint); return true;
    case 10:
      feedPath(h, c.strokePath.path), feed(h, c.strokePath.strokeWidth), feedPaint(h, c.strokePath.paint);
      feed(h, static_cast<std::uint8_t>(c.strokePath.roundCap & 1u));
      return true;
    case 13:
      feedRect(h, c.shadow.rect), feedRadii(h, c.shadow.radii), feed(h, c.shadow.dx), feed(h, c.shadow.dy);
      feed(h, c.shadow.blur), feed(h, c.shadow.spread), feedColour(h, c.shadow.color);
      return true;
    default: return false;
  }
}

void putWord(std::uint8_t* at, std::uint64_t v) noexcept {
  for (int i = 0; i < 8; ++i) at[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// Release needs the size that was allocated, so bufferSize is cleared only after the call. A slot
// without a buffer is just marked empty.
void freeBuffer(RasterCache& cache, RasterCacheSlot& slot) noexcept {
  if (slot.pixels != nullptr) {
    cache.allocator.operations->release(cache.allocator.context, slot.pixels, slot.bufferSize, 4, 0);
  }
  slot.pixels = nullptr;
  slot.bufferSize = 0;
  slot.valid = 0;
}

}  // namespace

void storeRasterRegion(std::uint64_t stride, const std::uint8_t* pixels, const RasterCacheEntry& entry,
                       const PixelRect& rect) noexcept {
  if (entry.valid == 0 || entry.cache == nullptr || entry.width == 0 || entry.height == 0) return;
  // Dividing first keeps width * height * 4 from wrapping round to a small buffer size.
  if (entry.width > UINT64_MAX / 4 / entry.height) return;
  RasterCache& cache = *entry.cache;
  RasterCacheSlot* slot = nullptr;
  for (RasterCacheSlot& s : cache.slots) {
    if (s.valid == 0) {
      slot = &s;
      break;
    }
  }
  if (slot == nullptr) {
    slot = &cache.slots[0];
    for (RasterCacheSlot& s : cache.slots) {
      if (s.stamp < slot->stamp) slot = &s;
    }
  }
  const std::uint64_t needed = entry.width * entry.height * 4;
  // Equal byte counts are enough to keep the buffer: 2 x 6 and 3 x 4 pixels both take 48 bytes.
  // Otherwise the old picture is given up before the allocation, so a refusal loses it.
  if (slot->bufferSize != needed || slot->pixels == nullptr) {
    freeBuffer(cache, *slot);
    void* address = cache.allocator.operations->allocate(cache.allocator.context, needed, 4, 0);
    if (address == nullptr) return;
    slot->pixels = static_cast<std::uint8_t*>(address);
    slot->bufferSize = needed;
  }
  // Raised only once a buffer is in hand, so a failed store uses up no stamp; the first stamp is
  // 1.
  slot->stamp = ++cache.useCounter;
  std::memcpy(slot->key, entry.key, sizeof slot->key);
  std::memcpy(slot->keyTail, entry.keyTail, sizeof slot->keyTail);
  slot->width = entry.width;
  slot->height = entry.height;
  slot->valid = 1;
  // The rectangle is the picture: rows beyond the buffer are never written.
  const std::uint64_t rowBytes = rect.width * 4;
  // For an entry of 3 x 2 pixels, 24 bytes, rows of 12 bytes end at 12, 24 and 36, so a third row
  // is left out.
  for (std::uint64_t row = 0; row < rect.height && (row + 1) * rowBytes <= needed; ++row) {
    std::memcpy(slot->pixels + row * rowBytes, pixels + ((rect.y + row) * stride + rect.x) * 4, rowBytes);
  }
}

// A hit leaves the stamp alone, so frequent use does not keep a slot from being replaced. The
// pointer refers into the cache, and its pixels last until that slot is stored over or freed.
const RasterCacheSlot* findRasterRegion(const RasterCache& cache, const std::uint8_t (&key)[32],
                                        const std::uint8_t (&keyTail)[16], std::uint64_t width,
                                        std::uint64_t height) noexcept {
  for (const RasterCacheSlot& s : cache.slots) {
    if (s.valid != 0 && s.width == width && s.height == height && std::memcmp(s.key, key, sizeof key) == 0 &&
        std::memcmp(s.keyTail, keyTail, sizeof keyTail) == 0) {
      return &s;
    }
  }
  return nullptr;
}

RasterCacheEntry rasterCacheEntryFor(const ReferenceRenderContext& c, const RenderPlanEntry& e,
                                     const RenderRect& drawing, const PixelSpan& span) noexcept {
  RasterCacheEntry out{};
  if (c.rasterCache == nullptr || span.x0 >= span.x1 || span.y0 >= span.y1) return out;
  const auto width = static_cast<std::uint64_t>(span.x1 - span.x0);
  const auto height = static_cast<std::uint64_t>(span.y1 - span.y0);
  // 15 x 15 pixels, 225, stay uncached; 16 x 16, 256, are just enough.
  if (width * height < kMinCachedRasterArea) return out;
  WyhashState parameters;
  if (!feedParameters(parameters, e.command)) return out;
  feed(parameters, e.opacity);
  const RenderTransform& t = e.transform;
  feed(parameters, t.a), feed(parameters, t.b), feed(parameters, t.c), feed(parameters, t.d);
  feed(parameters, t.e), feed(parameters, t.f);
  feedRect(parameters, drawing);
  // Translucent paint and soft edges blend with what lies beneath, so the same command gives
  // another picture over other pixels. Rows are fed one at a time because they lie c.width pixels
  // apart.
  WyhashState under;
  for (auto y = static_cast<std::uint64_t>(span.y0); y < static_cast<std::uint64_t>(span.y1); ++y) {
    platform::hash::wyhashUpdate(
        under, std::string_view(reinterpret_cast<const char*>(c.pixels + (y * c.width + static_cast<std::uint64_t>(span.x0)) * 4),
                                width * 4));
  }
  putWord(out.key, platform::hash::wyhashFinal(parameters));
  putWord(out.key + 8, platform::hash::wyhashFinal(under));
  // The corners are stored as plain numbers, not hashed, so pictures from different places on the
  // surface never match each other.
  putWord(out.key + 16, static_cast<std::uint64_t>(span.x0));
  putWord(out.key + 24, static_cast<std::uint64_t>(span.y0));
  putWord(out.keyTail, static_cast<std::uint64_t>(span.x1));
  putWord(out.keyTail + 8, static_cast<std::uint64_t>(span.y1));
  out.cache = c.rasterCache;
  out.width = width;
  out.height = height;
  out.valid = 1;
  return out;
}

bool drawCachedRaster(const ReferenceRenderContext& c, const RasterCacheEntry& entry, const PixelSpan& span) noexcept {
  if (entry.valid == 0) return false;
  const RasterCacheSlot* slot = findRasterRegion(*entry.cache, entry.key, entry.keyTail, entry.width, entry.height);
  if (slot == nullptr) return false;
  const std::uint64_t rowBytes = entry.width * 4;
  // The lookup matched the entry's width and height, so the rows fit as long as the caller passes
  // the span the entry was made for.
  for (std::uint64_t row = 0; row < entry.height; ++row) {
    std::memcpy(c.pixels + ((static_cast<std::uint64_t>(span.y0) + row) * c.width + static_cast<std::uint64_t>(span.x0)) * 4,
                slot->pixels + row * rowBytes, rowBytes);
  }
  return true;
}

void releaseRasterCache(RasterCache& cache) noexcept {
  for (RasterCacheSlot& s : cache.slots) freeBuffer(cache, s);
}

}  // namespace ui::frame
