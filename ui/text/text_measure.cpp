/*
 * Answers how wide UTF-8 text is, asking a caller's measurer where there is one and otherwise
 * summing advances read from an embedded font. A measured width that is negative or not finite is
 * replaced by the estimate. Per-byte advances instead pass through a cache owned by the calling
 * thread: the request is turned into a key, looked up, and on a miss measured into the entry's own
 * storage. The arrays handed out for non-empty text are that storage, so a later request on the
 * same thread may overwrite them.
 */
#include "ui/text/text_measure.h"

#include <sys/mman.h>

#include <array>
#include <bit>
#include <cmath>
#include <cstring>
#include <string_view>

#include "platform/hash/wyhash.h"
#include "ui/text/advance_cache.h"
#include "ui/text/embedded_fonts.h"
#include "ui/text/text_hooks.h"
#include "ui/runtime/runtime_state.h"

namespace ui::frame {
namespace {

using namespace advance_cache;

float faceFactor(std::uint64_t face) noexcept {
  if (face == 3) return 1.02f;
  if (face == 4 || face == 6) return 1.04f;
  return 1.0f;
}

// The length of the sequence a lead byte starts; anything but a 2-, 3- or 4-byte lead is 1.
std::uint64_t sequenceLength(unsigned char lead) noexcept {
  if ((lead & 0xE0u) == 0xC0u) return 2;
  if ((lead & 0xF0u) == 0xE0u) return 3;
  if ((lead & 0xF8u) == 0xF0u) return 4;
  return 1;
}

// The scalar value of a whole multi-byte sequence, or -1 when it is not a valid one.
std::int64_t decodeSequence(const unsigned char* b, std::uint64_t n) noexcept {
  // n must be 2, 3 or 4, with that many bytes readable. E2 80 A6 gives 2 from the lead, then 0x80,
  // then 0x80 << 6 | 0x26 = 0x2026.
  std::uint32_t cp = b[0] & (n == 2 ? 0x1Fu : n == 3 ? 0x0Fu : 0x07u);
  for (std::uint64_t i = 1; i < n; ++i) {
    if ((b[i] & 0xC0u) != 0x80u) return -1;
    cp = (cp << 6) | (b[i] & 0x3Fu);
  }
  // A value that would fit a shorter sequence is refused: C0 80 decodes to 0, below the 0x80 that
  // two bytes must reach.
  const std::uint32_t smallest = n == 2 ? 0x80u : n == 3 ? 0x800u : 0x10000u;
  if (cp < smallest || cp > 0x10FFFFu || (cp >= 0xD800u && cp <= 0xDFFFu)) return -1;
  return cp;
}

// Both ends of a range count. It is asked only for characters the font has no glyph for, so a wide
// character the font does cover keeps the font's advance.
bool inWideRange(std::uint32_t cp) noexcept {
  struct Range {
    std::uint32_t first, last;
  };
  static constexpr Range kWide[] = {{0x1100, 0x115F},   {0x2E80, 0x303E},   {0x3041, 0x4DBF}, {0x4E00, 0xA4CF},
                                    {0xA960, 0xA97F},   {0xAC00, 0xD7A3},   {0xF900, 0xFAFF}, {0xFE10, 0xFE19},
                                    {0xFE30, 0xFE6F},   {0xFF00, 0xFF60},   {0xFFE0, 0xFFE6}, {0x1F300, 0x1FAFF},
                                    {0x20000, 0x3FFFD}};
  for (const Range& r : kWide) {
    if (cp >= r.first && cp <= r.last) return true;
  }
  return false;
}

// Advances per em read from the proportional font once: printable ASCII, and the font's units.
struct EstimateTables {
  const FontTables* font;
  float unitsPerEm;
  std::uint16_t lastGlyph;
  std::array<float, 95> ascii;
};

// The static is filled on the first call, and the language makes other threads wait until that is
// done. Nothing changes it afterwards, so reading it needs no lock.
const EstimateTables& estimateTables() noexcept {
  static const EstimateTables tables = [] {
    EstimateTables t{};
    t.font = &sansFontTables();
    t.unitsPerEm = t.font->unitsPerEm != 0 ? static_cast<float>(t.font->unitsPerEm) : 1000.0f;
    t.lastGlyph = t.font->glyphCount != 0 ? static_cast<std::uint16_t>(t.font->glyphCount - 1) : 0;
    for (std::uint32_t c = 0x20; c <= 0x7E; ++c) {
      const std::uint16_t glyph = lookupGlyphIndex(*t.font, c);
      t.ascii[c - 0x20] = glyph == 0 ? 0.6f : static_cast<float>(glyphAdvanceUnits(*t.font, glyph)) / t.unitsPerEm;
    }
    return t;
  }();
  return tables;
}

// v - v is 0 for a finite number but NaN for an infinity, and NaN already fails the first
// comparison. Zero passes, as a width of 0 is a real answer.
bool acceptable(float v) noexcept { return v >= 0.0f && v - v == 0.0f; }

bool advancesUsable(const float* advances, std::uint64_t n) noexcept {
  for (std::uint64_t i = 0; i < n; ++i) {
    if (!acceptable(advances[i])) return false;
  }
  return true;
}

// Asks the measurer into storage; true when every advance it wrote is usable.
bool fill(const TextMeasurer& m, std::uint64_t face, const char* text, std::uint64_t n, float size,
          float* storage) noexcept {
  if (!m.measureAdvances(m.context, face, text, n, storage, n, size)) return false;
  return advancesUsable(storage, n);
}

bool cacheable(const TextMeasurer* m, std::uint64_t n) noexcept {
  return m != nullptr && m->measureAdvances != nullptr && n <= kLargeTextLimit;
}

// Fallback is decided call by call, so two widths taken from the same run can come from different
// sources.
float measuredOrEstimated(const TextMeasurer& m, std::uint64_t face, const char* text, std::uint64_t n,
                          float size) noexcept {
  if (n == 0) return 0.0f;
  const float w = m.measureWidth(m.context, face, text, n, size);
  return acceptable(w) ? w : estimateTextRun(face, text, n, size);
}

}  // namespace

namespace advance_cache {
namespace {
// The calling thread's region: mapped on first use (the kernel hands it over zero-filled) and
// unmapped when the thread ends.
struct CacheRegion {
  GlyphAdvanceCache* cache = nullptr;
  CacheRegion() = default;
  CacheRegion(const CacheRegion&) = delete;
  CacheRegion& operator=(const CacheRegion&) = delete;
  ~CacheRegion() {
    if (cache != nullptr) munmap(cache, sizeof(GlyphAdvanceCache));
  }
};

thread_local CacheRegion tCacheRegion;

}  // namespace

GlyphAdvanceCache* existingCache() noexcept { return tCacheRegion.cache; }

// A failed mapping leaves the pointer null, so the next call tries again.
GlyphAdvanceCache* threadCache() noexcept {
  if (tCacheRegion.cache == nullptr) {
    // No constructor runs on the block. The cache relies on zeroed pages: valid is 0 in the
    // entries and the clock starts at 0.
    void* block = mmap(nullptr, sizeof(GlyphAdvanceCache), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (block == MAP_FAILED) return nullptr;
    tCacheRegion.cache = static_cast<GlyphAdvanceCache*>(block);
  }
  return tCacheRegion.cache;
}

// The text is represented by its hash and length alone; its characters are not kept for
// comparison. A new generation makes old entries stop matching without clearing them. The size
// enters as its bits, so 0.0 and -0.0 give different keys.
AdvanceKey keyOf(const TextMeasurer& m, std::uint64_t face, const char* text, std::uint64_t n, float size) noexcept {
  return AdvanceKey{platform::hash::wyhash(std::string_view(text, n), kTextHashSeed),
                    n,
                    face,
                    reinterpret_cast<std::uintptr_t>(m.context),
                    reinterpret_cast<std::uintptr_t>(m.measureAdvances),
                    textMeasurementGeneration(),
                    std::bit_cast<std::uint32_t>(size)};
}

}  // namespace advance_cache

float estimateTextAdvance(std::uint64_t face, const char* bytes, std::uint64_t n, float size) noexcept {
  if (n == 0) return 0.0f;
  if (face == 2) return 0.6f * size;
  const float a = faceFactor(face);
  const auto* b = reinterpret_cast<const unsigned char*>(bytes);
  const EstimateTables& t = estimateTables();
  if (n == 1) return b[0] >= 0x20 && b[0] <= 0x7E ? size * t.ascii[b[0] - 0x20u] * a : 0.6f * size * a;
  // This also guards the decoder, which takes only n from 2 to 4. Two letters passed as one
  // character, such as "ab", cost one 0.6 em advance.
  if (b[0] < 0x80 || sequenceLength(b[0]) != n) return 0.6f * size * a;
  const std::int64_t decoded = decodeSequence(b, n);
  if (decoded < 0) return 0.6f * size * a;
  const auto cp = static_cast<std::uint32_t>(decoded);
  float em = 0.6f;
  if (const std::uint16_t glyph = lookupGlyphIndex(*t.font, cp); glyph != 0) {
    const std::uint16_t g = glyph < t.lastGlyph ? glyph : t.lastGlyph;
    em = static_cast<float>(glyphAdvanceUnits(*t.font, g)) / t.unitsPerEm;
  } else if (inWideRange(cp)) {
    em = 1.0f;
  } else if (cp >= 0x2190 && cp <= 0x2BFF) {
    em = 0.8f;
  }
  return size * em * a;
}

AsciiEstimate asciiEstimate(std::uint64_t face) noexcept { return {estimateTables().ascii.data(), faceFactor(face)}; }

float estimateTextRun(std::uint64_t face, const char* text, std::uint64_t n, float size) noexcept {
  float width = 0.0f;
  std::uint64_t at = 0;
  // Printable ASCII straight from the table, with the same arithmetic as estimateTextAdvance so
  // that a run's width equals the sum of its characters' advances bit for bit.
  const EstimateTables& t = estimateTables();
  const float a = faceFactor(face);
  const auto* b = reinterpret_cast<const unsigned char*>(text);
  while (at < n) {
    if (face != 2 && b[at] >= 0x20 && b[at] <= 0x7E) {
      width += size * t.ascii[b[at] - 0x20u] * a;
      ++at;
      continue;
    }
    std::uint64_t len = sequenceLength(static_cast<unsigned char>(text[at]));
    // A lead byte near the end may announce more bytes than remain; the shortened length no longer
    // matches it, so the rest costs one fallback advance.
    if (len > n - at) len = n - at;
    width += estimateTextAdvance(face, text + at, len, size);
    at += len;
  }
  return width;
}

float hostMeasureTextWidth(const TextMeasurer* m, std::uint64_t face, const char* text, std::uint64_t n,
                           float size) noexcept {
  if (n == 0) return 0.0f;
  if (m == nullptr || m->measureWidth == nullptr) return estimateTextRun(face, text, n, size);
  return measuredOrEstimated(*m, face, text, n, size);
}

float measureTextSlice(const TextMeasurer* m, std::uint64_t face, const char* text, std::uint64_t runStart,
                       std::uint64_t charStart, std::uint64_t charEnd, float size) noexcept {
  if (m == nullptr || m->measureWidth == nullptr) {
    return estimateTextAdvance(face, text + charStart, charEnd - charStart, size);
  }
  const float w1 = measuredOrEstimated(*m, face, text + runStart, charEnd - runStart, size);
  const float w0 = measuredOrEstimated(*m, face, text + runStart, charStart - runStart, size);
  // A measurer may give the longer prefix the smaller width; that counts as 0, since a negative
  // advance would move the text backwards.
  return w1 - w0 > 0.0f ? w1 - w0 : 0.0f;
}

float measureTextWidth(const TextMeasurer* m, TextHook hook, std::uint64_t face, const char* text, std::uint64_t n,
                       float size) noexcept {
  if (hook != nullptr) return exchangeTextWidth(m, textHookFunction(hook), face, text, n, size);
  return hostMeasureTextWidth(m, face, text, n, size);
}

GlyphAdvances measureGlyphAdvancesCached(const TextMeasurer* m, std::uint64_t face, const char* text,
                                         std::uint64_t n, float size) noexcept {
  if (m == nullptr || m->measureAdvances == nullptr) return {};
  // Empty text needs a non-null pointer, because null tells the caller to fall back to widths.
  static constexpr float kNoAdvances[1] = {0.0f};
  if (n == 0) return {kNoAdvances, 0};
  if (n > kLargeTextLimit) return {};
  // Without the cache's pages the caller falls back to widths, as for any text it does not keep.
  GlyphAdvanceCache* cache = threadCache();
  if (cache == nullptr) return {};
  GlyphAdvanceCache& c = *cache;
  const AdvanceKey key = keyOf(*m, face, text, n, size);
  // Advanced before the search, so the stamp of a filled entry is at least 1 and the 0 used below
  // for empty entries is older.
  ++c.clock;
  if (n > kSmallTextLimit) {
    if (c.large.valid != 0 && c.large.key == key) {
      ++c.hits;
      return {c.largeStorage, n};
    }
    // The entry is cleared before measuring because fill can overwrite the storage and still fail,
    // and the old key would then vouch for the wrong numbers.
    c.large = LargeEntry{};
    ++c.misses;
    if (!fill(*m, face, text, n, size, c.largeStorage)) return {};
    c.large = LargeEntry{key, 1};
    return {c.largeStorage, n};
  }
  std::size_t victim = 0;
  std::uint64_t oldest = UINT64_MAX;
  for (std::size_t i = 0; i < kSmallEntries; ++i) {
    SmallEntry& e = c.small[i];
    if (e.valid != 0 && e.key == key) {
      e.stamp = c.clock;
      ++c.hits;
      return {c.smallStorage[i], n};
    }
    // Empty entries count as oldest, and the strict comparison takes the first of them, so a valid
    // entry is replaced only once all slots are in use.
    const std::uint64_t stamp = e.valid != 0 ? e.stamp : 0;
    if (stamp < oldest) {
      oldest = stamp;
      victim = i;
    }
  }
  c.small[victim] = SmallEntry{};
  ++c.misses;
  if (!fill(*m, face, text, n, size, c.smallStorage[victim])) return {};
  // Marked valid only after the fill succeeded, so a refused answer is measured again next time.
  c.small[victim] = SmallEntry{key, 1, c.clock};
  return {c.smallStorage[victim], n};
}

GlyphAdvances peekGlyphAdvances(const TextMeasurer* m, std::uint64_t face, const char* text, std::uint64_t n,
                                float size) noexcept {
  if (m == nullptr || m->measureAdvances == nullptr) return {};
  static constexpr float kNoAdvances[1] = {0.0f};
  if (n == 0) return {kNoAdvances, 0};
  if (!cacheable(m, n)) return {};
  GlyphAdvanceCache* c = existingCache();
  if (c == nullptr) return {};
  const AdvanceKey key = keyOf(*m, face, text, n, size);
  if (n > kSmallTextLimit) {
    if (c->large.valid == 0 || !(c->large.key == key)) return {};
    ++c->hits;
    return {c->largeStorage, n};
  }
  for (std::size_t i = 0; i < kSmallEntries; ++i) {
    SmallEntry& e = c->small[i];
    if (e.valid != 0 && e.key == key) {
      // A hit found by peeking counts as use too, so it delays the entry's replacement.
      e.stamp = ++c->clock;
      ++c->hits;
      return {c->smallStorage[i], n};
    }
  }
  return {};
}

GlyphAdvanceCacheCounts glyphAdvanceCacheCountsForTesting() noexcept {
  // Reads only an existing region, so asking for the counts maps nothing.
  const GlyphAdvanceCache* c = existingCache();
  if (c == nullptr) return {};
  return {c->hits, c->misses};
}

}  // namespace ui::frame
