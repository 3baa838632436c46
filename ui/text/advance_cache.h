// The calling thread's advance cache, shared by the built-in measurement path and the measured-text
// exchange with a compiled hook (which chooses entries and hits itself).
#pragma once

#include <cstddef>
#include <cstdint>

#include "ui/runtime/text_records.h"

namespace ui::frame::advance_cache {

inline constexpr std::uint64_t kTextHashSeed = 0x746578746164;
inline constexpr std::size_t kSmallEntries = 256;
inline constexpr std::uint64_t kSmallTextLimit = 2048;
inline constexpr std::uint64_t kLargeTextLimit = 65536;

struct AdvanceKey {
  std::uint64_t hash;
  std::uint64_t length;
  std::uint64_t face;
  std::uint64_t context;
  std::uint64_t advancesEntry;
  std::uint64_t generation;
  std::uint32_t sizeBits;

  bool operator==(const AdvanceKey&) const = default;
};

struct SmallEntry {
  AdvanceKey key;
  std::uint8_t valid;
  std::uint64_t stamp;
};

struct LargeEntry {
  AdvanceKey key;
  std::uint8_t valid;
};

struct GlyphAdvanceCache {
  SmallEntry small[kSmallEntries];
  LargeEntry large;
  std::uint64_t clock;
  std::uint64_t misses;
  std::uint64_t hits;
  float smallStorage[kSmallEntries][kSmallTextLimit];
  float largeStorage[kLargeTextLimit];
};

// The thread's cache, or null before its first measuring request.
[[nodiscard]] GlyphAdvanceCache* existingCache() noexcept;
// The thread's cache, mapped on first use; null when its pages cannot be had (the cache only
// saves work: the caller then goes without it, and the next call tries again).
[[nodiscard]] GlyphAdvanceCache* threadCache() noexcept;
[[nodiscard]] AdvanceKey keyOf(const TextMeasurer& m, std::uint64_t face, const char* text, std::uint64_t n,
                               float size) noexcept;

}  // namespace ui::frame::advance_cache
