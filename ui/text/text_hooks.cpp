/*
 * Asks a compiled hook how text is to be measured, checks its answer against the request, and acts
 * on it. A scalar exchange takes one or two rounds: the hook either finishes at once or asks for a
 * value, which is written into a copy of its answer and sent back. A measured text goes through
 * admission, the choice of a cache entry, measurement and approval, and any step may end it with
 * null advances. The packets of that path are built in two regions owned by the thread, and the
 * request region is shared with slices held by other callers, so writes there start above the held
 * bytes.
 */
#include "ui/text/text_hooks.h"

#include <sys/mman.h>

#include <bit>
#include <cstdlib>
#include <cstring>
#include <span>

#include "ui/text/advance_cache.h"
#include "ui/text/embedded_fonts.h"
#include "ui/runtime/compiled_hook.h"
#include "ui/runtime/packet_fields.h"
#include "ui/runtime/panic.h"

namespace ui::frame {
namespace {

// A request and its result of up to this size each live on the stack. With 9 bytes per text byte
// and the 64-byte header, that covers texts up to 448 bytes: 9 * 448 + 64 = 4096.
constexpr std::size_t kLocalScalarRequest = 4096;

// One mapped region of a thread, unmapped when the thread ends.
struct ThreadRegion {
  std::uint8_t* bytes = nullptr;
  std::size_t size = 0;
  ThreadRegion() = default;
  // A copy would own the same pages and unmap them a second time.
  ThreadRegion(const ThreadRegion&) = delete;
  ThreadRegion& operator=(const ThreadRegion&) = delete;
  ~ThreadRegion() {
    if (bytes != nullptr) munmap(bytes, size);
  }
  // Null when the pages cannot be had; the next call tries again.
  std::uint8_t* get(std::size_t wanted) noexcept {
    // The first successful call fixes the size; later calls get the same block whatever they ask
    // for, so a region must always be requested with one constant size.
    if (bytes == nullptr) {
      void* block = mmap(nullptr, wanted, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
      if (block == MAP_FAILED) return nullptr;
      bytes = static_cast<std::uint8_t*>(block);
      size = wanted;
    }
    return bytes;
  }
};

thread_local ThreadRegion tRequestRegion;
thread_local ThreadRegion tAdvanceRegion;
// The request region's bytes below tHeldTop belong to tHeldSlices live slices.
thread_local std::size_t tHeldTop = 0;
thread_local std::size_t tHeldSlices = 0;

constexpr std::size_t kSliceAlign = 64;
// With the region, the direct room and the held bytes all multiples of 64, a request that fits the
// remaining room still fits after rounding up.
static_assert(kHookRequestRegionBytes % kSliceAlign == 0);


// Surrogates are code points but not scalar values, so 0xD800 to 0xDFFF are refused along with
// anything above 0x10FFFF.
bool scalarValue(std::uint32_t cp) noexcept { return cp <= 0x10FFFFu && (cp < 0xD800u || cp > 0xDFFFu); }

std::uint32_t scalarLength(std::uint64_t length) noexcept {
  if (length > 0xFFFFFFFFu) frameworkPanic("scalar text integer range");
  return static_cast<std::uint32_t>(length);
}

void scalarHeader(std::uint8_t* r, std::uint8_t kind, std::uint32_t measurer, std::uint32_t length,
                  std::uint64_t face, float size) noexcept {
  using namespace scalar_text;
  // Clearing first leaves the state, the count and the reserved word at 0; state 0 is what marks a
  // first request for scalarResultHolds.
  std::memset(r, 0, kHeader);
  put16(r + kOperationAt, kOperation);
  r[kKindAt] = kind;
  put32(r + kMeasurerAt, measurer);
  put32(r + kLengthAt, length);
  // For these two kinds the check requires both length fields to be equal; for width and ink the
  // second one stays 0 and is compared as such.
  if (kind == kRunAdvances || kind == kCharacterAdvances) put32(r + kLengthAgainAt, length);
  put64(r + kFaceAt, face);
  putF(r + kSizeAt, size);
  putF(r + kFallbackEmAt, 0.6f);
}

// Whether one scalar-text result keeps the rules of its request.
bool scalarResultHolds(const std::uint8_t* q, std::size_t qSize, CompiledAnswerView a) noexcept {
  using namespace scalar_text;
  if (a.size != qSize || a.size < kHeader) return false;
  const std::uint8_t state = a.u8(kStateAt);
  if (state != kAsks && state != kDone) return false;
  // The hook must echo the request header up to byte 32. Byte 3 is left out because it is the
  // state, the one field there that the hook sets.
  if (std::memcmp(a.bytes, q, 3) != 0 || std::memcmp(a.bytes + 4, q + 4, 28) != 0) return false;
  if (a.u32(kReservedAt) != 0) return false;
  const std::uint8_t kind = q[kKindAt];
  const std::uint32_t need = a.u32(kNeedAt);
  const std::uint32_t length = get32(q + kLengthAt);
  if (kind == kWidth || kind == kInk) {
    // The count field is kind 0's alone: an ink answer carries its minY there.
    if (a.size != kHeader || (kind == kWidth && a.u32(kCountAt) != 0) || need > 2) return false;
    // A hook may ask for a measurement only if the request announced a measurer and the text is
    // not empty. The callers rely on this when they call the measurer without another null test.
    if (state == kAsks && (need != 2 || get32(q + kMeasurerAt) == 0 || length == 0)) return false;
    if (state == kDone && need >= 2) return false;
    // Ink answers skip this test because their maxX and maxY lie in bytes 40 to 47.
    if (kind == kWidth && !a.zero(40, 56)) return false;
    return true;
  }
  if (kind != kRunAdvances && kind != kCharacterAdvances) return false;
  if (a.u32(kLengthAt) != a.u32(kLengthAgainAt)) return false;
  // Held in 64 bits so that 9 * n below cannot wrap. A 5-byte text gives 9 * 5 + 64 = 109 bytes.
  const std::uint64_t n = a.u32(kLengthAgainAt);
  if (a.size != 9 * n + kHeader) return false;
  const std::uint32_t count = a.u32(kCountAt);
  if (count > n) return false;
  // One character: its one code point is asked for, or none once the answer is done.
  if (kind == kCharacterAdvances && n != 0 && count != 1 && !(state == kDone && count == 0)) return false;
  // The text follows the n pairs and must come back unchanged.
  if (std::memcmp(a.bytes + kPairsAt + 8 * n, q + kPairsAt + 8 * n, n) != 0) return false;
  if (!a.zero(40, 56)) return false;
  // The first count pairs hold a scalar value or the marker 0xFFFFFFFF; the pairs after them must
  // be zero, code point and advance alike.
  for (std::uint64_t i = 0; i < n; ++i) {
    const std::uint32_t cp = a.u32(kPairsAt + 8 * i);
    if (i < count) {
      if (cp != 0xFFFFFFFFu && !scalarValue(cp)) return false;
    } else if (!a.zero(kPairsAt + 8 * i, kPairsAt + 8 * i + 8)) {
      return false;
    }
  }
  // A run or character exchange may ask once, on its first round, and must then name at least one
  // code point.
  if (state == kAsks && (need != 3 || count == 0 || q[kStateAt] != 0)) return false;
  if (state == kDone && need != 0) return false;
  if (q[kStateAt] != 0) {
    // A request that already carries answers: the code point list and its count stay.
    if (count != get32(q + kCountAt)) return false;
    for (std::uint64_t i = 0; i < count; ++i)
      if (a.u32(kPairsAt + 8 * i) != get32(q + kPairsAt + 8 * i)) return false;
  }
  return true;
}

// The advance in em of a code point the hook asks for; negative keeps the hook's value.
float embeddedAdvanceEm(std::uint32_t cp) noexcept {
  const FontTables& font = sansFontTables();
  const std::uint16_t glyph = lookupGlyphIndex(font, cp);
  // Printable ASCII always gets a value, 0.6 em if the font lacks the glyph. Other characters
  // without a glyph, such as 0xAC00, return -1, which leaves the advance the hook wrote. A found
  // ellipsis gives 791 / 1000 = 0.791.
  if (cp >= 0x20 && cp <= 0x7E) {
    const float units = font.unitsPerEm != 0 ? static_cast<float>(font.unitsPerEm) : 1000.0f;
    return glyph == 0 ? 0.6f : static_cast<float>(glyphAdvanceUnits(font, glyph)) / units;
  }
  if (glyph == 0) return -1.0f;
  return static_cast<float>(glyphAdvanceUnits(font, glyph)) / 1000.0f;
}

std::uint32_t measuredTextLength(std::uint64_t length) noexcept {
  if (length > 0xFFFFFFFFu) frameworkPanic("measured text wire overflow");
  return static_cast<std::uint32_t>(length);
}

// The fields leave a gap after the 4-byte size, at bytes 28 to 31, which is not written here. The
// destination must therefore be cleared beforehand.
void putKey(std::uint8_t* at, const advance_cache::AdvanceKey& k) noexcept {
  using namespace measured_text;
  put64(at + kKeyHashAt, k.hash);
  put64(at + kKeyLengthAt, k.length);
  put64(at + kKeyFaceAt, k.face);
  put32(at + kKeySizeAt, k.sizeBits);
  put64(at + kKeyContextAt, k.context);
  put64(at + kKeyAdvancesAt, k.advancesEntry);
  put64(at + kKeyGenerationAt, k.generation);
}

// Checks that decision d and reason r belong together for a request kind. For storage requests the
// reason is a set of bits that measureTextBlock reads: 1 advances the clock, 2 counts a hit, 4
// counts a miss. So 3 is a hit and 5 a miss, both with a clock step, while a peek at the large
// entry is a hit without one, 2.
bool decisionPairAllowed(std::uint8_t kind, bool large, std::uint32_t d, std::uint32_t r) noexcept {
  switch (kind) {
    case 0: return (d == 0 || d == 1 || d == 6) && r == 0;
    case 1: return (d == 2 && r == 3) || (d == 3 && r == 5);
    case 2: return (d == 0 && r == 0) || (d == 2 && r == (large ? 2u : 3u));
    case 3: return (d == 0 || d == 6) && r == 0;
    case 4: return (d == 0 && r == 8) || (d == 2 && r == 3);
    case 5: return (d == 0 && r == 0) || (d == 4 && r == 1);
    case 6: return (d == 0 || d == 5) && r == 0;
    default: return false;
  }
}

}  // namespace

// The bytes returned are not reserved. The next exchange on this thread that writes at the free
// start overwrites them, so they must be used up before that.
std::uint8_t* tryThreadHookRequestRegion() noexcept {
  std::uint8_t* region = tRequestRegion.get(kHookRequestRegionBytes);
  return region != nullptr ? region + tHeldTop : nullptr;
}

std::uint8_t* threadHookRequestRegion() noexcept {
  std::uint8_t* region = tryThreadHookRequestRegion();
  if (region == nullptr) frameworkPanic("out of memory allocating per-thread canvas scratch");
  return region;
}

std::uint8_t* holdThreadRequestSlice(std::size_t bytes) noexcept {
  // Tested before rounding, so that adding 63 cannot wrap for a huge size.
  if (bytes > kHookRequestRegionBytes - kDirectRequestRoom) return nullptr;
  const std::size_t rounded = (bytes + kSliceAlign - 1) & ~(kSliceAlign - 1);
  // The held bytes never exceed the region less the direct room, so this subtraction stays at or
  // above 0. A request for 100 bytes is rounded to 128.
  if (rounded > kHookRequestRegionBytes - kDirectRequestRoom - tHeldTop) return nullptr;
  std::uint8_t* region = tRequestRegion.get(kHookRequestRegionBytes);
  if (region == nullptr) return nullptr;  // the caller maps pages of its own
  std::uint8_t* slice = region + tHeldTop;
  tHeldTop += rounded;
  ++tHeldSlices;
  return slice;
}

// The size must be the one the slice was taken with, because the slice's end is computed from it
// again. Null is accepted, so a failed hold needs no special case.
void releaseThreadRequestSlice(const std::uint8_t* slice, std::size_t bytes) noexcept {
  if (slice == nullptr || tHeldSlices == 0) return;
  const std::size_t rounded = (bytes + kSliceAlign - 1) & ~(kSliceAlign - 1);
  const std::uint8_t* base = tRequestRegion.bytes;
  // The top slice gives its room back at once; one released out of order waits until every
  // slice above it is gone, so no live slice is ever handed out twice.
  if (slice + rounded == base + tHeldTop) tHeldTop = static_cast<std::size_t>(slice - base);
  // Room released out of order comes back here at the latest. With A of 128 bytes below B of 64,
  // releasing A leaves the top at 192; releasing B lowers it to 128, and the count reaching 0 then
  // resets it to 0.
  if (--tHeldSlices == 0) tHeldTop = 0;
}
std::uint8_t* threadMeasuredAdvanceRegion() noexcept { return tAdvanceRegion.get(kMeasuredAdvanceRegionBytes); }
bool threadHookRegionsMappedForTesting() noexcept {
  return tRequestRegion.bytes != nullptr || tAdvanceRegion.bytes != nullptr;
}

// The check compares the answer with the request after the hook has run, so the two buffers must
// not overlap.
void decideScalarText(ExtensionHook hook, const std::uint8_t* request, std::size_t requestSize,
                      std::uint8_t* result, std::size_t resultSize) noexcept {
  callCompiledHook(hook, request, requestSize, std::span<std::uint8_t>(result, resultSize),
                   exactAnswer("invalid scalar text decision"), [&](CompiledAnswerView a) -> std::string_view {
                     return scalarResultHolds(request, requestSize, a) ? "" : "invalid scalar text decision";
                   });
}

float encodeScalarText(ExtensionHook hook, std::uint64_t face, const char* text, std::uint64_t length, bool single,
                       float size) noexcept {
  using namespace scalar_text;
  const std::uint32_t n = scalarLength(length);
  // Keeps the multiplication in the next line from wrapping where size_t is narrow.
  if (length > (SIZE_MAX - kHeader) / 9) frameworkPanic("scalar text capacity");
  const std::uint64_t packet = 9 * length + kHeader;
  if (packet >= (std::uint64_t{1} << 32)) frameworkPanic("scalar text packet range");
  // Room for the request and the result side by side; longer texts use one heap block split the
  // same way.
  alignas(8) std::uint8_t local[2 * kLocalScalarRequest];
  std::uint8_t* buffer = local;
  if (packet > kLocalScalarRequest) {
    buffer = static_cast<std::uint8_t*>(std::malloc(2 * packet));
    if (buffer == nullptr) frameworkPanic("scalar text allocation");
  }
  std::uint8_t* request = buffer;
  std::uint8_t* result = buffer + packet;
  scalarHeader(request, single ? kCharacterAdvances : kRunAdvances, 0, n, face, size);
  std::memset(request + kPairsAt, 0, 8 * length);
  // The text goes behind the pairs: for 2 bytes the pairs fill 64 to 79 and the text starts at 80.
  // The test spares memcpy a null pointer when the text is empty.
  if (length != 0) std::memcpy(request + kPairsAt + 8 * length, text, length);
  decideScalarText(hook, request, packet, result, packet);
  float width = getF(result + kWidthAt);
  if (result[kStateAt] != kDone) {
    // The answer becomes the second request. Its state byte is now nonzero, which makes the check
    // hold the hook to the code points it listed.
    std::memcpy(request, result, packet);
    const std::uint32_t count = get32(request + kCountAt);
    for (std::uint32_t i = 0; i < count; ++i) {
      std::uint8_t* pair = request + kPairsAt + 8 * std::size_t{i};
      const std::uint32_t cp = get32(pair);
      // This marker stands for no code point, so its advance stays as the hook wrote it.
      if (cp == 0xFFFFFFFFu) continue;
      const float em = embeddedAdvanceEm(cp);
      if (em >= 0.0f) putF(pair + 4, em);
    }
    decideScalarText(hook, request, packet, result, packet);
    if (result[kStateAt] != kDone) frameworkPanic("scalar text did not finish");
    width = getF(result + kWidthAt);
  }
  if (buffer != local) std::free(buffer);
  return width;
}

float exchangeTextWidth(const TextMeasurer* measurer, ExtensionHook hook, std::uint64_t face, const char* text,
                        std::uint64_t length, float size) noexcept {
  using namespace scalar_text;
  const bool hasMeasurer = measurer != nullptr && measurer->measureWidth != nullptr;
  alignas(8) std::uint8_t request[kHeader];
  alignas(8) std::uint8_t result[kHeader];
  scalarHeader(request, kWidth, hasMeasurer ? 1 : 0, scalarLength(length), face, size);
  decideScalarText(hook, request, kHeader, result, kHeader);
  // The check lets a hook ask only when the request said a measurer is present, so the call below
  // has one.
  if (result[kStateAt] == kAsks) {
    // The hook judges the measurer's answer: it is passed on whatever it is.
    std::memcpy(request, result, kHeader);
    putF(request + kWidthAt, measurer->measureWidth(measurer->context, face, text, length, size));
    decideScalarText(hook, request, kHeader, result, kHeader);
    if (result[kStateAt] != kDone) frameworkPanic("scalar width did not finish");
  }
  // A finished answer with need 1 carries no final width: the run is measured again through the
  // per-character advances.
  if (get32(result + kNeedAt) == 1) return encodeScalarText(hook, face, text, length, false, size);
  return getF(result + kWidthAt);
}

TextInk exchangeTextInk(const TextMeasurer* measurer, ExtensionHook hook, std::uint64_t face, const char* text,
                        std::uint64_t length, float size) noexcept {
  using namespace scalar_text;
  const bool hasInk = measurer != nullptr && measurer->measureInk != nullptr;
  alignas(8) std::uint8_t request[kHeader];
  alignas(8) std::uint8_t result[kHeader];
  scalarHeader(request, kInk, hasInk ? 1 : 0, scalarLength(length), face, size);
  decideScalarText(hook, request, kHeader, result, kHeader);
  // Finishing in the first round means the measurer was not consulted, so there is no ink to
  // report.
  if (result[kStateAt] == kDone) return TextInk{0, 0, 0, 0, false};
  std::memcpy(request, result, kHeader);
  // The measurer's own result is ignored; if it writes nothing, these zeros go to the hook, which
  // decides whether the ink counts.
  float ink[4] = {0, 0, 0, 0};
  (void)measurer->measureInk(measurer->context, face, text, length, ink, size);
  // The four floats cover bytes 32 to 47 and so also take the place of the count field at 36.
  std::memcpy(request + kWidthAt, ink, sizeof ink);
  decideScalarText(hook, request, kHeader, result, kHeader);
  if (result[kStateAt] != kDone) frameworkPanic("scalar ink did not finish");
  if (get32(result + kNeedAt) != 1) return TextInk{0, 0, 0, 0, false};
  return TextInk{getF(result + kWidthAt), getF(result + kWidthAt + 4), getF(result + kWidthAt + 8),
                 getF(result + kWidthAt + 12), true};
}

MeasuredTextDecision decideMeasuredText(ExtensionHook hook, const std::uint8_t* request,
                                        std::size_t requestSize) noexcept {
  using namespace measured_text;
  alignas(8) std::uint8_t answer[kDecision];
  const std::uint8_t kind = request[kKindAt];
  const bool storage = kind == kMeasureStorage || kind == kPeekStorage;
  const std::uint32_t entries = get32(request + kEntryCountAt);
  // Other kinds keep the text length at the same offset, so without the storage test a 257-byte
  // text would look like a large request.
  const bool large = storage && entries == 257;
  callCompiledHook(hook, request, requestSize, answer, exactAnswer("invalid measured text decision"),
                   [&](CompiledAnswerView a) -> std::string_view {
                     const std::uint32_t d = a.u32(0), e = a.u32(4), r = a.u32(8);
                     if (d > 6 || r > 15 || a.u32(12) != 0) return "invalid measured text decision";
                     // Decisions 2, 3 and 4 name an entry, which must be one of those sent. The
                     // others must carry the no-entry value.
                     if (d == 2 || d == 3 || d == 4) {
                       if (e >= entries) return "invalid measured text decision";
                     } else if (e != kNoEntry) {
                       return "invalid measured text decision";
                     }
                     return decisionPairAllowed(kind, large, d, r) ? "" : "invalid measured text decision";
                   });
  return MeasuredTextDecision{get32(answer), get32(answer + 4), get32(answer + 8)};
}

GlyphAdvances measureTextBlock(const TextMeasurer* measurer, ExtensionHook hook, std::uint64_t face,
                               const char* text, std::uint64_t length, bool measureMode, float size) noexcept {
  using namespace measured_text;
  namespace ac = advance_cache;
  const bool hasAdvances = measurer != nullptr && measurer->measureAdvances != nullptr;
  alignas(8) std::uint8_t admission[kShortHeader] = {};
  put16(admission, kOperation);
  admission[kKindAt] = kAdmission;
  admission[kFlagsAt] = static_cast<std::uint8_t>((hasAdvances ? 1u : 0u) | (ac::existingCache() ? 2u : 0u) |
                                                  (measureMode ? 4u : 0u));
  put32(admission + kShortLengthAt, measuredTextLength(length));
  const MeasuredTextDecision admitted = decideMeasuredText(hook, admission, kShortHeader);
  // Gives an admitted empty result a non-null pointer, since null advances tell the caller to fall
  // back.
  static constexpr float kNoAdvances[1] = {0.0f};
  if (admitted.decision == 1) return {kNoAdvances, 0};
  if (admitted.decision != 6) return {};
  // Decision 6 must agree with the facts in the request, because the code below calls
  // measureAdvances without testing it again.
  requireCompiled(hasAdvances && length >= 1 && length <= ac::kLargeTextLimit, "invalid measured text admission");
  ac::GlyphAdvanceCache* cache = ac::existingCache();
  if (measureMode) {
    // The cache and the request regions only save work: without their pages the caller falls
    // back as without advances.
    cache = ac::threadCache();
    if (cache == nullptr) return {};
  } else {
    // The admission flags said whether a cache exists, so a peek admitted without one contradicts
    // its own request.
    requireCompiled(cache != nullptr, "invalid measured text peek admission");
  }
  const bool large = length > ac::kSmallTextLimit;
  const ac::AdvanceKey key = ac::keyOf(*measurer, face, text, length, size);
  const std::size_t requestSize = large ? kLargeStorageRequest : kSmallStorageRequest;
  std::uint8_t* q = tryThreadHookRequestRegion();
  if (q == nullptr) return {};
  // The region still holds bytes of earlier packets, and putKey leaves gaps, so the whole request
  // is cleared first.
  std::memset(q, 0, requestSize);
  put16(q, kOperation);
  q[kKindAt] = measureMode ? kMeasureStorage : kPeekStorage;
  put32(q + kEntryCountAt, large ? 257 : 256);
  put32(q + kStorageLengthAt, static_cast<std::uint32_t>(length));
  putKey(q + kKeyAt, key);
  q[kKeyValidAt] = 1;
  // The hook sees a copy of each entry's key, validity and stamp, and picks by index. The advances
  // themselves are not sent.
  for (std::size_t i = 0; i < ac::kSmallEntries; ++i) {
    std::uint8_t* record = q + kStorageHeader + i * kEntryRecord;
    putKey(record, cache->small[i].key);
    record[kEntryValidAt] = cache->small[i].valid;
    put64(record + kEntryStampAt, cache->small[i].stamp);
  }
  if (large) {
    // The large entry follows the small ones as record 256, at 128 + 256 * 104 = 26,752.
    std::uint8_t* record = q + kStorageHeader + ac::kSmallEntries * kEntryRecord;
    putKey(record, cache->large.key);
    record[kEntryValidAt] = cache->large.valid;
  }
  const MeasuredTextDecision chosen = decideMeasuredText(hook, q, requestSize);
  // The clock steps before any stamp is taken from it, so the entry used now carries the newest
  // value. Reason 5, for example, steps the clock and counts a miss.
  if ((chosen.reason & 1u) != 0) ++cache->clock;
  if ((chosen.reason & 2u) != 0) ++cache->hits;
  if ((chosen.reason & 4u) != 0) ++cache->misses;
  if (chosen.entry == kNoEntry) return {};
  // Large and small texts have separate storage, so a large text may use only entry 256 and a
  // small one only those below it.
  requireCompiled(large ? chosen.entry == ac::kSmallEntries : chosen.entry < ac::kSmallEntries,
                  "invalid measured text storage family");
  float* storage = large ? cache->largeStorage : cache->smallStorage[chosen.entry];
  if (chosen.decision == 2) {
    if (!large) cache->small[chosen.entry].stamp = cache->clock;
    // The pointer leads into the cache's own storage, so the advances last only until that entry
    // is filled again.
    return {storage, length};
  }
  // The entry is cleared before its storage is overwritten. If measuring fails or approval is
  // refused, the old key does not remain beside new advances.
  if (large) {
    cache->large = ac::LargeEntry{};
  } else {
    cache->small[chosen.entry] = ac::SmallEntry{};
  }
  if (!measurer->measureAdvances(measurer->context, face, text, length, storage, length, size)) return {};
  std::uint8_t* approval = threadMeasuredAdvanceRegion();
  if (approval == nullptr) return {};
  // Only the header needs clearing; the advances fill the rest of the packet. A 3-byte text sends
  // 32 + 4 * 3 = 44 bytes.
  std::memset(approval, 0, kShortHeader);
  put16(approval, kOperation);
  approval[kKindAt] = kApproval;
  approval[kFlagsAt] = 1;
  put32(approval + kShortLengthAt, static_cast<std::uint32_t>(length));
  std::memcpy(approval + kShortHeader, storage, 4 * length);
  if (decideMeasuredText(hook, approval, kShortHeader + 4 * length).decision != 5) return {};
  // The key is stored only after approval, which is what makes the entry available to later
  // lookups.
  if (large) {
    cache->large = ac::LargeEntry{key, 1};
  } else {
    cache->small[chosen.entry] = ac::SmallEntry{key, 1, cache->clock};
  }
  return {storage, length};
}

}  // namespace ui::frame
