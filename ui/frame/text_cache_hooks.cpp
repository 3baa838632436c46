// Divisions: wire helpers; the glyph atlas; the text cache wire (glyphs and text layouts).
#include "ui/frame/text_cache_hooks.h"

#include <cstring>
#include <span>

#include "ui/frame/commands/content_hash.h"
#include "ui/frame/internal/hook_buffer.h"
#include "ui/runtime/compiled_hook.h"
#include "ui/runtime/packet_fields.h"
#include "ui/runtime/panic.h"

namespace ui::frame {
namespace {

namespace tw = text_cache_wire;

// Ends the process instead of dropping high bits: 0x100000001 would otherwise travel as 1 and
// describe a different request.
std::uint32_t atlasWire(std::uint64_t v) noexcept {
  if (v > 0xFFFFFFFFu) frameworkPanic("glyph atlas integer overflow");
  return static_cast<std::uint32_t>(v);
}

std::uint32_t cacheWire(std::uint64_t v) noexcept {
  if (v > 0xFFFFFFFFu) frameworkPanic("text cache wire integer overflow");
  return static_cast<std::uint32_t>(v);
}

std::uint64_t get64(const std::uint8_t* at) noexcept {
  std::uint64_t v;
  std::memcpy(&v, at, 8);
  return v;
}

// Compares only the low four bits of kind. Both passes over the commands and the check of the
// answer use this one test, so their text counts agree.
bool isText(const RenderCommand& c) noexcept {
  return (c.kind & 15) == static_cast<std::uint8_t>(RenderCommandKind::DrawText);
}

std::uint64_t floatBits(float v) noexcept {
  if (v == 0.0f) v = 0.0f;  // -0.0 hashes as +0.0, as it compares
  std::uint32_t bits;
  std::memcpy(&bits, &v, 4);
  return bits;
}

// The layout key's hash as the built-in cache indexes it; its low half travels with the entry.
std::uint64_t layoutKeyHash(const TextLayoutCacheKey& k) noexcept {
  // Each step feeds the previous hash into the next, so the order of the fields matters. overflow
  // is not mixed in, so keys that differ only there hash alike.
  std::uint64_t h = splitMix64(k.face ^ k.identity);
  for (float v : {k.size, k.originX, k.originY, k.maxWidth, k.lineHeight}) h = splitMix64(h ^ floatBits(v));
  // wrap takes bits 0-1 and align bits 8-9, so pairs stay distinct: wrap 2 with align 1 gives
  // 0x102.
  h = splitMix64(h ^ (static_cast<std::uint64_t>(k.wrap & 3) | static_cast<std::uint64_t>(k.align & 3) << 8));
  // The shift keeps the glyph count clear of text lengths below 1 MiB, so 3 glyphs with 5 bytes
  // and 5 glyphs with 3 bytes mix in different values.
  return splitMix64(h ^ k.textLength ^ (k.glyphCount << 20));
}

}  // namespace

// ---- The glyph atlas ----

PlatformError planGlyphAtlasThroughHook(ExtensionHook hook, const RenderCommand* commands, std::uint64_t count,
                                        TextList<GlyphAtlasEntry>& atlas) noexcept {
  atlas.count = 0;
  std::uint64_t texts = 0, tail = 0;
  for (std::uint64_t i = 0; i < count; ++i) {
    if (!isText(commands[i])) continue;
    const TextSource& s = commands[i].text.source;
    ++texts;
    // Glyph bytes are held to half the range, the text and the earlier tail to a quarter each, so
    // the sum below cannot wrap.
    if (s.glyphCount > (SIZE_MAX / 2) / tw::kAtlasGlyphSize || s.textLength > SIZE_MAX / 4 ||
        tail > SIZE_MAX / 4)
      frameworkPanic("glyph atlas request too large");
    tail += tw::kAtlasGlyphSize * s.glyphCount + s.textLength;
  }
  if (texts > SIZE_MAX / 4 / tw::kAtlasCommandSize) frameworkPanic("glyph atlas request too large");
  // Two texts, one of 3 glyphs and 5 bytes and one of 7 bytes without glyphs, need 16 + 2 * 40 +
  // (72 + 5) + 7 = 180 bytes.
  const std::size_t length = tw::kAtlasHeader + tw::kAtlasCommandSize * texts + tail;
  if (atlas.capacity > (SIZE_MAX - tw::kAtlasAnswerHeader) / tw::kAtlasEntrySize) frameworkPanic("glyph atlas result too large");
  const std::size_t capacity = tw::kAtlasAnswerHeader + tw::kAtlasEntrySize * atlas.capacity;
  HookBuffer request(length, "glyph atlas request allocation failed");
  HookBuffer result(capacity, "glyph atlas result allocation failed");
  std::uint8_t* q = request.data();
  put16(q, tw::kAtlasOperation);
  put32(q + 4, atlasWire(texts));
  put32(q + 8, atlasWire(atlas.capacity));
  // Two cursors fill the request together: record steps through the fixed command records, at
  // through the variable data behind them. With two texts they start at offsets 16 and 96.
  std::uint8_t* record = q + tw::kAtlasHeader;
  std::uint8_t* at = record + tw::kAtlasCommandSize * texts;
  for (std::uint64_t i = 0; i < count; ++i) {
    if (!isText(commands[i])) continue;
    const TextSource& s = commands[i].text.source;
    // The index is the one in the whole command array, not among the texts, so the answer can be
    // used to index commands directly.
    put32(record, atlasWire(i));
    put64(record + 8, s.face);
    putF(record + 16, s.size), putF(record + 20, s.originX), putF(record + 24, s.originY);
    put32(record + 28, atlasWire(s.glyphCount));
    put32(record + 32, atlasWire(s.textLength));
    record += tw::kAtlasCommandSize;
    for (std::uint64_t g = 0; g < s.glyphCount; ++g, at += tw::kAtlasGlyphSize) {
      put32(at, s.glyphs[g].glyphIndex);
      put64(at + 8, s.glyphs[g].face);
      putF(at + 16, s.glyphs[g].offsetX), putF(at + 20, s.glyphs[g].offsetY);
    }
    // memcpy must not get a null pointer even for zero bytes, hence the test. Text is not padded,
    // so the next command's glyph records may start at an unaligned address.
    if (s.textLength != 0) std::memcpy(at, s.text, s.textLength);
    at += s.textLength;
  }
  // The callback checks the answer's own shape, returning an empty string to accept it or a
  // message to reject it. What depends on the commands is checked afterwards.
  const std::size_t written = callCompiledHook(
      hook, q, length, std::span<std::uint8_t>(result.data(), capacity),
      CompiledAnswerSize{tw::kAtlasAnswerHeader, capacity, "invalid compiled glyph atlas result"},
      [&](CompiledAnswerView a) -> std::string_view {
        // n is widened to 64 bits before the size is computed. The size must match exactly, 16 + 3
        // * 32 = 112 for three entries, and is tested before the loop reads an entry.
        const std::uint64_t n = a.u32(0);
        bool ok = a.size == tw::kAtlasAnswerHeader + tw::kAtlasEntrySize * n && n <= atlas.capacity && a.u32(4) <= 1 &&
                  a.u32(8) == 0 && a.u32(12) == 0;
        for (std::uint64_t k = 0; k < n && ok; ++k) {
          const std::size_t e = tw::kAtlasAnswerHeader + tw::kAtlasEntrySize * k;
          // Bins under 4 lose nothing when they are narrowed to a byte for the key.
          ok = a.u32(e + 16) < 4 && a.u32(e + 20) < 4;
        }
        return ok ? std::string_view{} : "invalid compiled glyph atlas result";
      });
  const CompiledAnswerView a{result.data(), written};
  const std::uint32_t n = a.u32(0);
  for (std::uint32_t k = 0; k < n; ++k) {
    const std::size_t e = tw::kAtlasAnswerHeader + tw::kAtlasEntrySize * k;
    const std::uint32_t command = a.u32(e + 24), position = a.u32(e + 28);
    // The order matters: the index is checked before it is used, and the kind before text.source
    // is read.
    requireCompiled(command < count, "invalid compiled glyph atlas command");
    requireCompiled(isText(commands[command]), "invalid compiled glyph atlas source");
    const TextSource& s = commands[command].text.source;
    // position counts glyphs when the source has them and text bytes otherwise.
    requireCompiled(position < (s.glyphCount != 0 ? s.glyphCount : s.textLength), "invalid compiled glyph atlas glyph");
    GlyphAtlasEntry& out = atlas.entries[k];
    out.key = {a.u64(e + 8), a.u32(e + 4), a.f32(e), static_cast<std::uint8_t>(a.u32(e + 16)),
               static_cast<std::uint8_t>(a.u32(e + 20))};
    out.commandIndex = command;
    out.position = position;
  }
  // A full answer is still validated and its entries written, but count keeps the 0 set at the
  // start, so the caller gets an empty list.
  if (a.u32(4) == 1) return PlatformError::GlyphAtlasListFull;
  atlas.count = n;
  return PlatformError::Success;
}

// ---- The text cache wire ----

void encodeGlyphEntry(std::uint8_t* at, const GlyphKey& k, std::uint64_t lastUsed) noexcept {
  // Writes only the key and last used; bytes 24 to 63 and 72 to 79 of the entry are left as they
  // were.
  putF(at, k.fontSize);
  put32(at + 4, k.glyph);
  put64(at + 8, k.faceId);
  put32(at + 16, k.xBin);
  put32(at + 20, k.yBin);
  put64(at + tw::kLastUsed, lastUsed);
}

// Masks wrap, align and overflow to the same bits that decodeLayoutEntry reads, so the two must
// change together. The hash half at 72 is computed anew on each call.
void encodeLayoutEntry(std::uint8_t* at, const TextLayoutCacheKey& k, std::uint64_t lastUsed) noexcept {
  putF(at, k.size), putF(at + 4, k.originX), putF(at + 8, k.originY), putF(at + 12, k.maxWidth);
  putF(at + 16, k.lineHeight);
  put64(at + 24, k.face);
  put64(at + 32, k.identity);
  put64(at + 40, k.textLength);
  put64(at + 48, k.glyphCount);
  put32(at + 56, k.wrap & 3u);
  at[60] = k.align & 3;
  at[61] = k.overflow & 1;
  put64(at + tw::kLastUsed, lastUsed);
  put32(at + 72, static_cast<std::uint32_t>(layoutKeyHash(k)));
}

RetainedGlyph decodeGlyphEntry(const std::uint8_t* at) noexcept {
  return {{get64(at + 8), get32(at + 4), getF(at), static_cast<std::uint8_t>(get32(at + 16)),
           static_cast<std::uint8_t>(get32(at + 20))},
          get64(at + tw::kLastUsed)};
}

// Rebuilds the key alone: last used at 64 and the hash at 72 are not read.
TextLayoutCacheKey decodeLayoutEntry(const std::uint8_t* at) noexcept {
  TextLayoutCacheKey k{};
  k.size = getF(at), k.originX = getF(at + 4), k.originY = getF(at + 8), k.maxWidth = getF(at + 12);
  k.lineHeight = getF(at + 16);
  k.face = get64(at + 24), k.identity = get64(at + 32), k.textLength = get64(at + 40), k.glyphCount = get64(at + 48);
  k.wrap = static_cast<std::uint8_t>(get32(at + 56) & 3u), k.align = at[60] & 3, k.overflow = at[61] & 1;
  return k;
}

namespace {

// One cache through the wire. itemEntry(i) is the new entry an item makes, keyOf(i) its key;
// previous entries are copied whole. Entries are RetainedGlyph or RetainedTextLayout.
template <class Entry, class Key, class Encode, class ItemKey, class ItemEntry>
PlatformError exchangeTextCache(ExtensionHook hook, std::uint8_t kind, std::uint64_t count, ItemKey keyOf,
                                ItemEntry itemEntry, const Entry* previous, std::uint64_t previousCount,
                                Entry* retained, std::uint64_t retainedCapacity, TimedCacheAction<Key>* actions,
                                std::uint64_t actionCapacity, TimedCacheLists& lists, std::uint64_t serial,
                                std::uint64_t window, Encode encode, PlatformError full) noexcept {
  // The counts are set only at the very end, so a full answer leaves both lists empty although
  // their arrays were written.
  lists.retainedCount = lists.actionCount = 0;
  const std::uint64_t total = count + previousCount;
  // Roomy lists do not enlarge the answer buffer: with 30 entries in all, room for 1000 retained
  // and for 10 actions, it takes 16 + 4 * 30 + 12 * 10 = 256 bytes.
  const std::uint64_t mostRetained = retainedCapacity < total ? retainedCapacity : total;
  const std::uint64_t mostActions = actionCapacity < total ? actionCapacity : total;
  const std::size_t length = tw::kCacheHeader + tw::kCacheEntrySize * total;
  const std::size_t capacity = tw::kCacheAnswerHeader + 4 * mostRetained + tw::kCacheActionSize * mostActions;
  HookBuffer request(length, "text cache request allocation failed");
  HookBuffer result(capacity, "text cache result allocation failed");
  std::uint8_t* q = request.data();
  q[0] = tw::kCacheOperation;
  q[1] = kind;
  put32(q + 4, cacheWire(count));
  put32(q + 8, cacheWire(previousCount));
  put32(q + 12, cacheWire(retainedCapacity));
  put32(q + 16, cacheWire(actionCapacity));
  put64(q + tw::kSerial, serial);
  put64(q + tw::kWindow, window);
  // Items are encoded with last used 0; the current serial travels once, in the header. Previous
  // entry j follows at slot count + j, which is also its source number in the answer.
  for (std::uint64_t i = 0; i < count; ++i) encode(q + tw::kCacheHeader + tw::kCacheEntrySize * i, keyOf(i), 0);
  for (std::uint64_t j = 0; j < previousCount; ++j)
    encode(q + tw::kCacheHeader + tw::kCacheEntrySize * (count + j), previous[j].key, previous[j].lastUsed);
  const std::size_t written =
      callCompiledHook(hook, q, length, std::span<std::uint8_t>(result.data(), capacity),
                       CompiledAnswerSize{tw::kCacheAnswerHeader, capacity, "truncated compiled text cache result"});
  const CompiledAnswerView a{result.data(), written};
  const std::uint32_t r = a.u32(0), n = a.u32(4), status = a.u32(8);
  // The exact size covers the reads below: two sources and one action need 16 + 8 + 12 = 36 bytes.
  // Without size_t, 4 * r would wrap in 32 bits from r = 0x40000000.
  requireCompiled(status <= 1 && a.u32(12) == 0 && r <= retainedCapacity && n <= actionCapacity &&
                      written == tw::kCacheAnswerHeader + 4 * std::size_t{r} + tw::kCacheActionSize * n,
                  "invalid compiled text cache result");
  for (std::uint32_t k = 0; k < r; ++k) {
    const std::uint32_t source = a.u32(tw::kCacheAnswerHeader + 4 * k);
    requireCompiled(source < total, "invalid compiled text cache entry source");
    // With 5 items, source 3 is item 3 and source 7 is previous[2]. Copying an old entry keeps
    // what the wire does not carry, such as a layout's line count. retained must not overlap
    // previous, which is read again for the actions.
    retained[k] = source < count ? itemEntry(source) : previous[source - count];
  }
  const std::size_t actionsAt = tw::kCacheAnswerHeader + 4 * std::size_t{r};
  for (std::uint32_t k = 0; k < n; ++k) {
    const std::size_t at = actionsAt + tw::kCacheActionSize * k;
    // source runs over items and then previous entries, while before indexes the previous entries
    // directly.
    const std::uint32_t action = a.u32(at), source = a.u32(at + 4), before = a.u32(at + 8);
    requireCompiled(action <= 2 && source < total && (before == tw::kNoPrevious || before < previousCount),
                    "invalid compiled text cache action");
    TimedCacheAction<Key>& out = actions[k];
    const bool item = source < count;
    out.key = item ? keyOf(source) : previous[source - count].key;
    // An absent index is stored as 0 with its flag 0. Since 0 is also a valid index, readers must
    // test the flag.
    out.currentIndex = item ? source : 0;
    out.hasCurrentIndex = item ? 1 : 0;
    out.previousIndex = before == tw::kNoPrevious ? 0 : before;
    out.hasPreviousIndex = before == tw::kNoPrevious ? 0 : 1;
    out.action = static_cast<CacheActionKind>(action);
  }
  if (status == 1) return full;
  lists.retainedCount = r;
  lists.actionCount = n;
  return PlatformError::Success;
}

}  // namespace

// Sends each atlas entry as one item, without merging equal keys. An item the hook retains becomes
// a new record stamped with serial.
PlatformError reconcileGlyphsThroughHook(ExtensionHook hook, const GlyphAtlasEntry* atlas, std::uint64_t count,
                                         GlyphCacheLists& lists, std::uint64_t serial, std::uint64_t window) noexcept {
  return exchangeTextCache<RetainedGlyph, GlyphKey>(
      hook, tw::kGlyphKind, count, [&](std::uint64_t i) { return atlas[i].key; },
      [&](std::uint64_t i) { return RetainedGlyph{atlas[i].key, serial}; }, lists.previous, lists.previousCount,
      lists.retained, lists.retainedCapacity, lists.actions, lists.actionCapacity, lists, serial, window,
      [](std::uint8_t* at, const GlyphKey& k, std::uint64_t used) { encodeGlyphEntry(at, k, used); },
      PlatformError::GlyphAtlasCacheListFull);
}

PlatformError reconcileTextLayoutsThroughHook(ExtensionHook hook, const TextLayoutSummary* plans, std::uint64_t count,
                                              TextLayoutCacheLists& lists, std::uint64_t serial,
                                              std::uint64_t window) noexcept {
  // With no room in either list the hook is not called and the result is Success with empty lists,
  // not TextLayoutCacheListFull. The glyph call has no such shortcut.
  if (lists.retainedCapacity == 0 && lists.actionCapacity == 0) {
    lists.retainedCount = lists.actionCount = 0;
    return PlatformError::Success;
  }
  return exchangeTextCache<RetainedTextLayout, TextLayoutCacheKey>(
      hook, tw::kLayoutKind, count, [&](std::uint64_t i) { return textLayoutCacheKey(plans[i].key); },
      [&](std::uint64_t i) {
        const TextLayoutSummary& p = plans[i];
        // The line count and bounds come from the plan, because the wire carries only the key.
        return RetainedTextLayout{textLayoutCacheKey(p.key), p.lineCount, serial,
                                  CommandExtent{p.bounds.x, p.bounds.y, p.bounds.width, p.bounds.height,
                                                p.boundsPresent}};
      },
      lists.previous, lists.previousCount, lists.retained, lists.retainedCapacity, lists.actions,
      lists.actionCapacity, lists, serial, window,
      [](std::uint8_t* at, const TextLayoutCacheKey& k, std::uint64_t used) { encodeLayoutEntry(at, k, used); },
      PlatformError::TextLayoutCacheListFull);
}

}  // namespace ui::frame
