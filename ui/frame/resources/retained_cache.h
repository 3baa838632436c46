// The retained resource caches: one mechanism for the six GPU resource families of a canvas view
// (render pipelines, path meshes, images, layers, render resources, visual effects). A family's
// plan stage lists what this frame needs; reconcileRetained compares that list with the view's
// retained list of its last committed frame and writes the new retained list and the actions
// the GPU side follows: upload what is new, retain what it already holds, evict what is gone.
//
// Items with equal key fields are one resource: the first of them in a frame gets the action,
// later ones are skipped. Lookups scan while both lists are short and use an open-addressing
// index over a per-thread region from 64 entries up; both give the same lists. Nothing is
// allocated per frame.
#pragma once

#include <cstdint>
#include <type_traits>

#include "ui/frame/commands/content_hash.h"
#include "ui/runtime/frame_plan_records.h"
#include "ui/runtime/platform_error.h"

namespace ui::frame {

template <class Key>
struct RetainedCacheLists {
  const RetainedEntry<Key>* previous = nullptr;  // the view's list from its last committed frame
  std::uint64_t previousCount = 0;
  RetainedEntry<Key>* retained = nullptr;  // written: the new retained list
  std::uint64_t retainedCapacity = 0;
  std::uint64_t retainedCount = 0;
  CacheAction<Key>* actions = nullptr;  // written
  std::uint64_t actionCapacity = 0;
  std::uint64_t actionCount = 0;
};

// The index hashes of the key fields (SplitMix64 chains); the render resource one is the chain
// its hook exchange names, the others follow the same pattern.
[[nodiscard]] std::uint64_t retainedKeyHash(const PipelineKey& k) noexcept;
[[nodiscard]] std::uint64_t retainedKeyHash(const PathGeometryKey& k) noexcept;
[[nodiscard]] std::uint64_t retainedKeyHash(const ImageKey& k) noexcept;
[[nodiscard]] std::uint64_t retainedKeyHash(const LayerKey& k) noexcept;
[[nodiscard]] std::uint64_t retainedKeyHash(const RenderResourceKey& k) noexcept;
[[nodiscard]] std::uint64_t retainedKeyHash(const VisualEffectKey& k) noexcept;

inline constexpr std::uint64_t kRetainedIndexSlots = 4096;
inline constexpr std::uint64_t kRetainedScanLimit = 64;  // below it on both sides, lookups scan

// The calling thread's index region: two halves of 4096 u32 slots (entry number + 1, 0 empty).
// Null when its pages cannot be had: the index only saves work, so the lookups then scan.
[[nodiscard]] std::uint32_t* retainedIndexRegion() noexcept;
[[nodiscard]] bool retainedIndexRegionMappedForTesting() noexcept;

struct RetainedCacheOptions {
  PlatformError fullStatus;
  bool skipWithoutCapacity = true;  // both capacities 0: the step is skipped (all but render resources)
  bool forceScan = false;           // tests: scan whatever the sizes
  bool forceIndex = false;          // tests: index whatever the sizes
};

namespace detail {

template <class Key>
std::uint32_t* findSlot(std::uint32_t* index, const RetainedEntry<Key>* entries, const Key& key, std::uint64_t hash,
                        bool& found) noexcept {
  std::uint64_t slot = hash & (kRetainedIndexSlots - 1);
  for (;;) {
    std::uint32_t& s = index[slot];
    if (s == 0) {
      found = false;
      return &s;
    }
    if (entries[s - 1].key == key) {
      found = true;
      return &s;
    }
    slot = (slot + 1) & (kRetainedIndexSlots - 1);
  }
}

}  // namespace detail

// keyOf(j) gives the key fields of item j of this frame's list (count items).
template <class Key, class KeyOf>
PlatformError reconcileRetained(std::uint64_t count, KeyOf keyOf, RetainedCacheLists<Key>& lists,
                                std::uint64_t frameNumber, const RetainedCacheOptions& options) noexcept {
  lists.retainedCount = 0;
  lists.actionCount = 0;
  if (options.skipWithoutCapacity && lists.retainedCapacity == 0 && lists.actionCapacity == 0) return PlatformError::Success;

  // Only render resources, the family with the most entries per frame, look up through the
  // index (from 64 entries on either side); the other families scan.
  constexpr bool indexable = std::is_same_v<Key, RenderResourceKey>;
  const bool wanted = options.forceIndex ||
                      (indexable && !options.forceScan &&
                       (count >= kRetainedScanLimit || lists.previousCount >= kRetainedScanLimit) &&
                       count <= kMaxFramePlanItems && lists.previousCount <= kMaxFramePlanItems);
  std::uint32_t* previousIndex = wanted ? retainedIndexRegion() : nullptr;
  std::uint32_t* newIndex = nullptr;
  const bool indexed = previousIndex != nullptr;
  if (indexed) {
    newIndex = previousIndex + kRetainedIndexSlots;
    for (std::uint64_t i = 0; i < 2 * kRetainedIndexSlots; ++i) previousIndex[i] = 0;
    for (std::uint64_t p = 0; p < lists.previousCount; ++p) {
      bool found;
      std::uint32_t* s = detail::findSlot(previousIndex, lists.previous, lists.previous[p].key,
                                          retainedKeyHash(lists.previous[p].key), found);
      if (!found) *s = static_cast<std::uint32_t>(p + 1);
    }
  }

  auto findIn = [](const RetainedEntry<Key>* entries, std::uint64_t n, const Key& key) -> std::uint64_t {
    for (std::uint64_t i = 0; i < n; ++i)
      if (entries[i].key == key) return i;
    return n;
  };

  for (std::uint64_t j = 0; j < count; ++j) {
    const Key key = keyOf(j);
    std::uint64_t previousAt = lists.previousCount;
    std::uint32_t* newSlot = nullptr;
    if (indexed) {
      const std::uint64_t h = retainedKeyHash(key);
      bool found;
      newSlot = detail::findSlot(newIndex, lists.retained, key, h, found);
      if (found) continue;
      const std::uint32_t* ps = detail::findSlot(previousIndex, lists.previous, key, h, found);
      if (found) previousAt = *ps - 1;
    } else {
      if (findIn(lists.retained, lists.retainedCount, key) != lists.retainedCount) continue;
      previousAt = findIn(lists.previous, lists.previousCount, key);
    }
    if (lists.actionCount >= lists.actionCapacity) return options.fullStatus;
    const bool retained = previousAt != lists.previousCount;
    lists.actions[lists.actionCount++] = CacheAction<Key>{key,
                                                          j,
                                                          1,
                                                          retained ? previousAt : 0,
                                                          static_cast<std::uint8_t>(retained ? 1 : 0),
                                                          retained ? CacheActionKind::Retain : CacheActionKind::Upload};
    if (lists.retainedCount >= lists.retainedCapacity) return options.fullStatus;
    lists.retained[lists.retainedCount] = RetainedEntry<Key>{key, frameNumber};
    if (newSlot != nullptr) *newSlot = static_cast<std::uint32_t>(lists.retainedCount + 1);
    ++lists.retainedCount;
  }

  for (std::uint64_t p = 0; p < lists.previousCount; ++p) {
    const Key& key = lists.previous[p].key;
    bool kept;
    if (indexed) {
      (void)detail::findSlot(newIndex, lists.retained, key, retainedKeyHash(key), kept);
    } else {
      kept = findIn(lists.retained, lists.retainedCount, key) != lists.retainedCount;
    }
    if (kept) continue;
    if (lists.actionCount >= lists.actionCapacity) return options.fullStatus;
    lists.actions[lists.actionCount++] = CacheAction<Key>{key, 0, 0, p, 1, CacheActionKind::Evict};
  }
  return PlatformError::Success;
}

}  // namespace ui::frame
