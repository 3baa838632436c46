#include "ui/frame/resources/retained_cache.h"

#include <sys/mman.h>


namespace ui::frame {

std::uint64_t retainedKeyHash(const PipelineKey& k) noexcept { return splitMix64(k.kind); }

std::uint64_t retainedKeyHash(const PathGeometryKey& k) noexcept {
  return splitMix64(splitMix64(splitMix64(k.key ^ k.stroke) ^ k.elementId ^ k.anchor) ^ k.hasElementId);
}

std::uint64_t retainedKeyHash(const ImageKey& k) noexcept { return splitMix64(splitMix64(k.key) ^ k.imageId); }

std::uint64_t retainedKeyHash(const LayerKey& k) noexcept {
  return splitMix64(splitMix64(splitMix64(k.key) ^ k.elementId ^ k.anchor) ^ k.hasElementId);
}

std::uint64_t retainedKeyHash(const RenderResourceKey& k) noexcept {
  return splitMix64(splitMix64(splitMix64(k.key ^ k.tag) ^ k.elementId ^ k.anchor) ^ k.firstDetail ^ k.secondDetail ^
                    k.hasElementId);
}

std::uint64_t retainedKeyHash(const VisualEffectKey& k) noexcept {
  return splitMix64(splitMix64(splitMix64(k.key ^ k.blur) ^ k.elementId ^ k.anchor) ^ k.hasElementId);
}

namespace {
thread_local std::uint32_t* tRetainedIndexRegion = nullptr;
}  // namespace

bool retainedIndexRegionMappedForTesting() noexcept { return tRetainedIndexRegion != nullptr; }

std::uint32_t* retainedIndexRegion() noexcept {
  // Taken from the page allocator on the thread's first use and kept for the thread's life; the
  // pages return to the system when the process ends. Null when they cannot be had; the next
  // call tries again.
  std::uint32_t*& region = tRetainedIndexRegion;
  if (region == nullptr) {
    void* p = ::mmap(nullptr, 2 * kRetainedIndexSlots * sizeof(std::uint32_t), PROT_READ | PROT_WRITE,
                     MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) return nullptr;
    region = static_cast<std::uint32_t*>(p);
  }
  return region;
}

}  // namespace ui::frame
