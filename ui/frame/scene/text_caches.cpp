/*
 * Lists the glyph images and line layouts a frame's text needs, then diffs each list against what
 * was kept from earlier frames to give upload, retain and evict actions. planGlyphAtlas feeds
 * reconcileGlyphs and planTextLayouts feeds reconcileTextLayouts; both reconcilers do their work
 * in reconcileTimed. Lookups can go through open-addressing tables in two per-thread regions,
 * where a slot holds an entry's position plus one and zero means empty. An indexed call clears its
 * tables first, so nothing in them carries over between frames.
 */
#include "ui/frame/scene/text_caches.h"

#include <sys/mman.h>

#include <cmath>
#include <cstring>

#include "ui/frame/commands/content_hash.h"
#include "ui/frame/scene/canvas_frame_log.h"
#include "ui/runtime/log.h"

namespace ui::frame {

namespace {

constexpr std::uint64_t kAtlasSlots = 16384;
constexpr std::uint64_t kGlyphCacheSlots = 32768;
// 16384 atlas slots plus two tables of 32768 make 81920 slots, at 4 bytes each 327680. This size
// must follow any change to the slot counts.
constexpr std::uint64_t kGlyphRegionBytes = 327680;  // the atlas index, then two glyph cache indexes
constexpr std::uint64_t kLayoutCacheSlots = 8192;
constexpr std::uint64_t kLayoutRegionBytes = 65536;  // two layout cache indexes

// The regions hold lookup indexes only: null when their pages cannot be had, and the caller then
// scans; the next call tries again.
std::uint32_t* threadRegion(std::uint32_t*& region, std::uint64_t bytes) noexcept {
  if (region == nullptr) {
    void* p = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    // mmap reports failure as MAP_FAILED, not null; region is set only after this check, so a
    // failed call leaves it null.
    if (p == MAP_FAILED) return nullptr;
    region = static_cast<std::uint32_t*>(p);
  }
  return region;
}

std::uint32_t* glyphRegion() noexcept {
  // One pointer per thread, so the tables need no lock. planGlyphAtlas and reconcileGlyphs use
  // separate parts of this region.
  thread_local std::uint32_t* region = nullptr;
  return threadRegion(region, kGlyphRegionBytes);
}

// The two glyph cache indexes behind the atlas index, or null.
std::uint32_t* glyphCacheIndex() noexcept {
  std::uint32_t* region = glyphRegion();
  return region != nullptr ? region + kAtlasSlots : nullptr;
}

std::uint32_t* layoutRegion() noexcept {
  thread_local std::uint32_t* region = nullptr;
  return threadRegion(region, kLayoutRegionBytes);
}

std::uint64_t floatBits(float v) noexcept {
  if (v == 0.0f) v = 0.0f;  // -0.0 hashes as +0.0, as it compares
  std::uint32_t bits;
  std::memcpy(&bits, &v, 4);
  return bits;
}

std::uint64_t glyphHash(const GlyphKey& k) noexcept {
  std::uint64_t h = splitMix64(k.faceId ^ (static_cast<std::uint64_t>(k.glyph) << 32));
  h = splitMix64(h ^ floatBits(k.fontSize));
  return splitMix64(h ^ (static_cast<std::uint64_t>(k.xBin) | static_cast<std::uint64_t>(k.yBin) << 8));
}

std::uint64_t layoutHash(const TextLayoutCacheKey& k) noexcept {
  std::uint64_t h = splitMix64(k.face ^ k.identity);
  for (float v : {k.size, k.originX, k.originY, k.maxWidth, k.lineHeight}) h = splitMix64(h ^ floatBits(v));
  h = splitMix64(h ^ (static_cast<std::uint64_t>(k.wrap & 3) | static_cast<std::uint64_t>(k.align & 3) << 8));
  return splitMix64(h ^ k.textLength ^ (k.glyphCount << 20));
}

// Probes from the key's home slot to an equal entry or the first empty slot.
template <class Entry, class Key, class Hash>
std::uint32_t* probe(std::uint32_t* index, std::uint64_t slots, const Entry* entries, const Key& key, Hash hash,
                     bool& found) noexcept {
  // slots must be a power of two for the mask to act as a modulus. The loop ends only at an equal
  // key or an empty slot, so a table must not fill up.
  std::uint64_t s = hash(key) & (slots - 1);
  for (;;) {
    if (index[s] == 0) {
      found = false;
      return &index[s];
    }
    if (entries[index[s] - 1].key == key) {
      found = true;
      return &index[s];
    }
    s = (s + 1) & (slots - 1);
  }
}

// The reconciliation both text caches share. itemKey(i) is item i's key, makeEntry(i) its new
// retained entry.
template <class Entry, class Key, class ItemKey, class MakeEntry, class Hash>
PlatformError reconcileTimed(std::uint64_t count, ItemKey itemKey, MakeEntry makeEntry, const Entry* previous,
                             Entry* retained, TimedCacheAction<Key>* actions, TimedCacheLists& lists,
                             std::uint64_t serial, std::uint64_t window, std::uint32_t* index, std::uint64_t slots,
                             std::uint64_t limit, Hash hash, TimedCacheOptions options, PlatformError full) noexcept {
  lists.retainedCount = lists.actionCount = 0;
  const std::uint64_t pc = lists.previousCount;
  // Small lists are scanned, which spares clearing two tables. Unless forced, the index serves
  // only while both lists together fit the limit, set by the callers to half the slots (16384 of
  // 32768, 4096 of 8192), so probes still meet empty slots. A null index means scanning even with
  // forceIndex.
  const bool indexed = index != nullptr && (options.forceIndex || (!options.forceScan && (count >= 64 || pc >= 64) &&
                                                                   pc <= limit && count + pc <= limit));
  std::uint32_t* prevIndex = index;
  std::uint32_t* newIndex = indexed ? index + slots : nullptr;
  if (indexed) {
    std::memset(index, 0, 2 * slots * sizeof(std::uint32_t));
    for (std::uint64_t j = 0; j < pc; ++j) {
      bool found;
      std::uint32_t* s = probe(prevIndex, slots, previous, previous[j].key, hash, found);
      if (!found) *s = static_cast<std::uint32_t>(j + 1);
    }
  }
  auto scan = [](const Entry* entries, std::uint64_t n, const Key& key) {
    for (std::uint64_t i = 0; i < n; ++i)
      if (entries[i].key == key) return i;
    return n;
  };
  for (std::uint64_t i = 0; i < count; ++i) {
    const Key key = itemKey(i);
    // pc, one past the last previous entry, stands for a key that was not held.
    std::uint64_t at = pc;
    std::uint32_t* newSlot = nullptr;
    if (indexed) {
      bool found;
      newSlot = probe(newIndex, slots, retained, key, hash, found);
      // A key already listed this frame adds nothing. This comes before the capacity test, so
      // repeats cannot cause a full error.
      if (found) continue;
      const std::uint32_t* s = probe(prevIndex, slots, previous, key, hash, found);
      if (found) at = *s - 1;
    } else {
      if (scan(retained, lists.retainedCount, key) != lists.retainedCount) continue;
      at = scan(previous, pc, key);
    }
    // Keys needed this frame must fit or the call fails; idle entries in the second pass are
    // evicted instead.
    if (lists.retainedCount >= lists.retainedCapacity) return full;
    retained[lists.retainedCount] = makeEntry(i);
    ++lists.retainedCount;
    // The count has already grown, so it is this entry's position plus one. newSlot is still right
    // because nothing entered the table since the probe.
    if (newSlot != nullptr) *newSlot = static_cast<std::uint32_t>(lists.retainedCount);
    if (lists.actionCount >= lists.actionCapacity) return full;
    const bool kept = at != pc;
    actions[lists.actionCount++] = {key, i, 1, kept ? at : 0, static_cast<std::uint8_t>(kept ? 1 : 0),
                                    kept ? CacheActionKind::Retain : CacheActionKind::Upload};
  }
  // Second pass, over previous entries that no item asked for. Carried ones are not added to the
  // new index, which relies on previous holding each key once.
  for (std::uint64_t j = 0; j < pc; ++j) {
    const Entry& e = previous[j];
    bool inNew;
    if (indexed) {
      (void)probe(newIndex, slots, retained, e.key, hash, inNew);
    } else {
      inNew = scan(retained, lists.retainedCount, e.key) != lists.retainedCount;
    }
    if (inNew) continue;
    // The subtraction is unsigned, so a lastUsed beyond serial wraps to a huge age; the second
    // test keeps such an entry. With window 3 and lastUsed 10, serial 13 keeps the entry and
    // serial 14 makes it stale.
    const bool stale = window == 0 || (serial - e.lastUsed > window && e.lastUsed < serial);
    const bool evict = stale || lists.retainedCount >= lists.retainedCapacity;
    if (lists.actionCount >= lists.actionCapacity) return full;
    // Copied with its old lastUsed, so the entry goes on ageing while idle.
    if (!evict) retained[lists.retainedCount++] = e;
    actions[lists.actionCount++] = {e.key, 0, 0, j, 1, evict ? CacheActionKind::Evict : CacheActionKind::Retain};
  }
  return PlatformError::Success;
}

constexpr std::string_view kPlanWarning =
    "text layout plan capacity exceeded: the per-frame budget is 2048 text runs "
    "(canvas_limits.max_canvas_text_layouts_per_view) - reduce visible draw_text commands or virtualize long text; "
    "snapshots report headroom as text_layout_plans=N/2048";
constexpr std::string_view kLineWarning =
    "text layout line capacity exceeded: the per-frame budget is 8192 wrapped lines across all text runs "
    "(canvas_limits.max_canvas_text_layout_lines_per_view) - clip or window long wrapped text; "
    "snapshots report headroom as text_layout_lines=N/8192";

}  // namespace

std::uint8_t quarterPixelBin(float position) noexcept {
  const float bin = std::floor(4.0f * (position - std::floor(position)));
  // The negated test also catches NaN, which an infinite position gives, before it can reach the
  // cast.
  if (!(bin > 0)) return 0;
  // A tiny negative position can leave a fraction that rounds to 1.0 and so gives 4; the clamp
  // keeps the result within 0 to 3.
  return bin >= 3 ? 3 : static_cast<std::uint8_t>(bin);
}

PlatformError planGlyphAtlas(const RenderCommand* commands, std::uint64_t count, TextList<GlyphAtlasEntry>& atlas,
                             GlyphAtlasOptions options) noexcept {
  atlas.count = 0;
  // An upper estimate used only to choose between scan and index: unshaped text is counted in
  // bytes, white space included.
  std::uint64_t total = 0;
  for (std::uint64_t i = 0; i < count; ++i) {
    if ((commands[i].kind & 15) != static_cast<std::uint8_t>(RenderCommandKind::DrawText)) continue;
    const TextSource& s = commands[i].text.source;
    total += s.glyphCount != 0 ? s.glyphCount : s.textLength;
  }
  std::uint32_t* index =
      options.forceIndex || (!options.forceScan && total >= 64 && atlas.capacity <= kMaxGlyphAtlasEntries)
          ? glyphRegion()
          : nullptr;
  const bool indexed = index != nullptr;
  if (indexed) std::memset(index, 0, kAtlasSlots * sizeof(std::uint32_t));

  auto add = [&](const GlyphKey& key, std::uint64_t commandIndex, std::uint64_t position) -> bool {
    std::uint32_t* slot = nullptr;
    if (indexed) {
      bool found;
      slot = probe(index, kAtlasSlots, atlas.entries, key, glyphHash, found);
      if (found) return true;
    } else {
      for (std::uint64_t k = 0; k < atlas.count; ++k)
        if (atlas.entries[k].key == key) return true;
    }
    // Repeats have returned by now, so a full list fails only on a new glyph. The entry records
    // the first use of its key.
    if (atlas.count >= atlas.capacity) return false;
    atlas.entries[atlas.count++] = {key, commandIndex, position};
    if (slot != nullptr) *slot = static_cast<std::uint32_t>(atlas.count);
    return true;
  };

  for (std::uint64_t i = 0; i < count; ++i) {
    if ((commands[i].kind & 15) != static_cast<std::uint8_t>(RenderCommandKind::DrawText)) continue;
    const TextSource& s = commands[i].text.source;
    if (s.glyphCount != 0) {
      for (std::uint64_t g = 0; g < s.glyphCount; ++g) {
        const PositionedGlyph& pg = s.glyphs[g];
        const GlyphKey key{pg.face != 0 ? pg.face : s.face, pg.glyphIndex, s.size,
                           quarterPixelBin(s.originX + pg.offsetX), quarterPixelBin(s.originY + pg.offsetY)};
        if (!add(key, i, g)) return PlatformError::GlyphAtlasListFull;
      }
      continue;
    }
    const auto* text = reinterpret_cast<const std::uint8_t*>(s.text);
    // k counts characters and at counts bytes. The loop header steps k even on continue, which
    // keeps the spacing right after white space.
    std::uint64_t k = 0;
    for (std::uint64_t at = 0; at < s.textLength; ++k) {
      const std::uint8_t lead = text[at];
      std::uint64_t length = 1;
      std::uint32_t code = lead;
      if ((lead & 0xe0) == 0xc0) length = 2;
      else if ((lead & 0xf0) == 0xe0) length = 3;
      else if ((lead & 0xf8) == 0xf0) length = 4;
      if (length > 1) {
        // Tested before any continuation byte is read, so a sequence cut off by the end of the
        // text is not followed past it.
        bool whole = at + length <= s.textLength;
        // The mask strips the length bits, leaving 0x1f, 0x0f or 0x07. For c3 a9, 3 shifted left
        // by 6 and joined with 0x29 gives 0xe9.
        std::uint32_t value = lead & (0x7fu >> length);
        for (std::uint64_t b = 1; whole && b < length; ++b) {
          if ((text[at + b] & 0xc0) != 0x80) whole = false;
          else value = value << 6 | (text[at + b] & 0x3fu);
        }
        if (whole) code = value;
        else length = 1;  // a broken sequence gives its lead byte and the walk goes on after it
      }
      at += length;
      if (lead == '\t' || lead == '\n' || lead == '\r' || lead == ' ') continue;
      // Unshaped characters are placed half the font size apart: at size 16, character 2 sits 16
      // to the right of the origin.
      const float x = s.originX + 0.5f * s.size * static_cast<float>(k);
      const GlyphKey key{s.face, code, s.size, quarterPixelBin(x), quarterPixelBin(s.originY)};
      if (!add(key, i, k)) return PlatformError::GlyphAtlasListFull;
    }
  }
  return PlatformError::Success;
}

PlatformError reconcileGlyphs(const GlyphAtlasEntry* atlas, std::uint64_t count, GlyphCacheLists& lists,
                              std::uint64_t serial, std::uint64_t window, TimedCacheOptions options) noexcept {
  return reconcileTimed(
      count, [&](std::uint64_t i) { return atlas[i].key; },
      [&](std::uint64_t i) { return RetainedGlyph{atlas[i].key, serial}; }, lists.previous, lists.retained,
      lists.actions, lists, serial, window, glyphCacheIndex(), kGlyphCacheSlots, 16384, glyphHash, options,
      PlatformError::GlyphAtlasCacheListFull);
}

TextLayoutCacheKey textLayoutCacheKey(const TextLayoutKey& k) noexcept {
  float size;
  std::memcpy(&size, &k.sizeBits, 4);
  return {k.face, k.textLength, k.glyphCount, k.identity, size, k.originX, k.originY, k.maxWidth, k.lineHeight,
          static_cast<std::uint8_t>(k.wrap & 3), static_cast<std::uint8_t>(k.align & 3),
          static_cast<std::uint8_t>(k.overflow & 1)};
}

PlatformError reconcileTextLayouts(const TextLayoutSummary* plans, std::uint64_t count, TextLayoutCacheLists& lists,
                                   std::uint64_t serial, std::uint64_t window, TimedCacheOptions options) noexcept {
  // No room for either list turns the cache off; without this return the first plan would fail as
  // a full list.
  if (lists.retainedCapacity == 0 && lists.actionCapacity == 0) {
    lists.retainedCount = lists.actionCount = 0;
    return PlatformError::Success;
  }
  return reconcileTimed(
      count, [&](std::uint64_t i) { return textLayoutCacheKey(plans[i].key); },
      [&](std::uint64_t i) {
        const TextLayoutSummary& p = plans[i];
        return RetainedTextLayout{textLayoutCacheKey(p.key), p.lineCount, serial,
                                  CommandExtent{p.bounds.x, p.bounds.y, p.bounds.width, p.bounds.height,
                                                p.boundsPresent}};
      },
      lists.previous, lists.retained, lists.actions, lists, serial, window, layoutRegion(), kLayoutCacheSlots, 4096,
      layoutHash, options, PlatformError::TextLayoutCacheListFull);
}

TextLayoutPlanResult planTextLayouts(const RenderCommand* commands, std::uint64_t count,
                                     const TextLayoutOptions& defaults, TextLayoutSummary* plans,
                                     std::uint64_t planCapacity, TextLine* lines, std::uint64_t lineCapacity) noexcept {
  TextLayoutPlanResult r{PlatformError::Success, 0, 0};
  if (planCapacity == 0 && lineCapacity == 0) return r;
  for (std::uint64_t i = 0; i < count; ++i) {
    if ((commands[i].kind & 15) != static_cast<std::uint8_t>(RenderCommandKind::DrawText)) continue;
    // Checked before the layout, so a run beyond the budget uses no lines.
    if (r.planCount >= planCapacity) {
      (void)writeCanvasFrameWarning(stderr, kPlanWarning);
      r.status = PlatformError::TextLayoutPlanListFull;
      return r;
    }
    // Each run gets only the lines left over: with 3 of 8192 used, it may fill 8189.
    const TextLayoutSummary s =
        layoutTextLines(commands[i].text.source, defaults, lines + r.linesUsed, lineCapacity - r.linesUsed);
    if (s.status != PlatformError::Success) {
      if (s.status == PlatformError::TextLayoutLineListFull) (void)writeCanvasFrameWarning(stderr, kLineWarning);
      if (s.status == PlatformError::TextLayoutPlanListFull) (void)writeCanvasFrameWarning(stderr, kPlanWarning);
      r.status = s.status;
      return r;
    }
    plans[r.planCount++] = s;
    r.linesUsed += s.lineCount;
  }
  return r;
}

}  // namespace ui::frame
