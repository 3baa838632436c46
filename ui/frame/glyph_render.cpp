#include "ui/frame/glyph_render.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <new>
#include <type_traits>

#include <sys/mman.h>

#include "ui/runtime/panic.h"

namespace ui::frame {

namespace {

constexpr std::uint64_t kGlyphEdges = 18560;
constexpr std::uint32_t kGlyphSegments = 16;
constexpr std::uint32_t kMaxComponentDepth = 4;
constexpr int kMaxComponents = 8;

struct GlyphScratch {
  GlyphOutline outline;
  Edge edges[kGlyphEdges];
  EdgeCrossing crossings[kGlyphEdges];
};

// The thread's scratch, mapped on its first outlined glyph and unmapped when the thread ends.
struct GlyphScratchRegion {
  GlyphScratch* scratch = nullptr;
  GlyphScratchRegion() = default;
  GlyphScratchRegion(const GlyphScratchRegion&) = delete;
  GlyphScratchRegion& operator=(const GlyphScratchRegion&) = delete;
  ~GlyphScratchRegion() {
    if (scratch == nullptr) return;
    scratch->~GlyphScratch();
    ::munmap(scratch, sizeof(GlyphScratch));
  }
};

thread_local GlyphScratchRegion tGlyphScratch;

// Null when the scratch's pages cannot be had: the glyph is then drawn as its box, as one whose
// outline cannot be read, and the next glyph tries again.
GlyphScratch* glyphScratch() noexcept {
  if (tGlyphScratch.scratch == nullptr) {
    void* p = ::mmap(nullptr, sizeof(GlyphScratch), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) return nullptr;
    tGlyphScratch.scratch = new (p) GlyphScratch;
  }
  return tGlyphScratch.scratch;
}

// Bounded big-endian reads; ok turns false on the first read past the end.
struct Reader {
  std::span<const std::uint8_t> bytes;
  bool ok = true;
  std::uint32_t u8(std::uint64_t at) noexcept {
    if (at >= bytes.size()) return ok = false, 0;
    return bytes[at];
  }
  std::uint32_t u16(std::uint64_t at) noexcept { return (u8(at) << 8) | u8(at + 1); }
  std::int32_t i16(std::uint64_t at) noexcept { return static_cast<std::int16_t>(static_cast<std::uint16_t>(u16(at))); }
  std::uint32_t u32(std::uint64_t at) noexcept { return (u16(at) << 16) | u16(at + 2); }
};

RenderPoint mapPoint(const RenderTransform& m, float x, float y) noexcept {
  return {m.a * x + m.c * y + m.e, m.b * x + m.d * y + m.f};
}

struct OutlineBuilder {
  GlyphOutline& out;
  bool add(std::uint8_t verb, RenderPoint p0, RenderPoint p1 = {}) noexcept {
    if (out.count == kMaxGlyphElements) return false;
    out.elements[out.count++] = {{p0, p1, {}}, verb};
    return true;
  }
};

PlatformError loadSimple(Reader& r, std::uint64_t at, std::int32_t contours, const RenderTransform& m,
                         GlyphOutline& outline) noexcept {
  if (contours > 128) return PlatformError::FontGlyphTooComplex;
  if (contours == 0) return PlatformError::Success;
  std::uint16_t ends[128];
  for (std::int32_t i = 0; i < contours; ++i) ends[i] = static_cast<std::uint16_t>(r.u16(at + 10 + 2 * static_cast<std::uint64_t>(i)));
  if (!r.ok) return PlatformError::FontParseFailed;
  const std::uint32_t points = static_cast<std::uint32_t>(ends[contours - 1]) + 1;
  if ((points >> 8) > 3) return PlatformError::FontGlyphTooComplex;
  std::uint64_t p = at + 10 + 2 * static_cast<std::uint64_t>(contours);
  p += 2 + r.u16(p);  // instructions
  std::uint8_t flags[1024];
  for (std::uint32_t i = 0; i < points;) {
    const auto f = static_cast<std::uint8_t>(r.u8(p++));
    flags[i++] = f;
    if ((f & 0x08) != 0) {
      std::uint32_t repeat = r.u8(p++);
      for (; repeat > 0; --repeat) {
        if (i == points) return PlatformError::FontParseFailed;
        flags[i++] = f;
      }
    }
    if (!r.ok) return PlatformError::FontParseFailed;
  }
  float xs[1024], ys[1024];
  std::int32_t v = 0;
  for (std::uint32_t i = 0; i < points; ++i) {
    if ((flags[i] & 0x02) != 0) v += (flags[i] & 0x10) != 0 ? static_cast<std::int32_t>(r.u8(p)) : -static_cast<std::int32_t>(r.u8(p)), p += 1;
    else if ((flags[i] & 0x10) == 0) v += r.i16(p), p += 2;
    xs[i] = static_cast<float>(v);
  }
  v = 0;
  for (std::uint32_t i = 0; i < points; ++i) {
    if ((flags[i] & 0x04) != 0) v += (flags[i] & 0x20) != 0 ? static_cast<std::int32_t>(r.u8(p)) : -static_cast<std::int32_t>(r.u8(p)), p += 1;
    else if ((flags[i] & 0x20) == 0) v += r.i16(p), p += 2;
    ys[i] = static_cast<float>(v);
  }
  if (!r.ok) return PlatformError::FontParseFailed;

  OutlineBuilder b{outline};
  std::uint32_t first = 0;
  for (std::int32_t c = 0; c < contours; ++c) {
    const std::uint32_t last = ends[c];
    if (last < first || last >= points) return PlatformError::FontParseFailed;
    const std::uint32_t n = last - first + 1;
    auto on = [&](std::uint32_t k) { return (flags[first + k % n] & 1) != 0; };
    auto pt = [&](std::uint32_t k) { return RenderPoint{xs[first + k % n], ys[first + k % n]}; };
    auto mid = [](RenderPoint a, RenderPoint q) { return RenderPoint{(a.x + q.x) / 2, (a.y + q.y) / 2}; };
    std::uint32_t start = n;
    for (std::uint32_t k = 0; k < n && start == n; ++k)
      if (on(k)) start = k;
    RenderPoint startPoint;
    if (start == n) {
      startPoint = mid(pt(0), pt(n - 1));
      start = 0;
    } else {
      startPoint = pt(start);
    }
    const bool startsOn = on(start);
    if (!b.add(0, mapPoint(m, startPoint.x, startPoint.y))) return PlatformError::VectorPathTooComplex;
    // The points after the start, then the start again to close the contour.
    const std::uint32_t base = startsOn ? start + 1 : 0;
    const std::uint32_t following = startsOn ? n - 1 : n;
    bool pendingControl = false;
    RenderPoint control{};
    for (std::uint32_t k = 0; k <= following; ++k) {
      const bool closing = k == following;
      const RenderPoint q = closing ? startPoint : pt(base + k);
      const bool qOn = closing || on(base + k);
      if (qOn) {
        const bool ok = pendingControl ? b.add(2, mapPoint(m, control.x, control.y), mapPoint(m, q.x, q.y))
                                       : b.add(1, mapPoint(m, q.x, q.y));
        if (!ok) return PlatformError::VectorPathTooComplex;
        pendingControl = false;
      } else if (pendingControl) {
        const RenderPoint mp = mid(control, q);
        if (!b.add(2, mapPoint(m, control.x, control.y), mapPoint(m, mp.x, mp.y))) return PlatformError::VectorPathTooComplex;
        control = q;
      } else {
        control = q;
        pendingControl = true;
      }
    }
    if (!b.add(4, {})) return PlatformError::VectorPathTooComplex;
    first = last + 1;
  }
  return PlatformError::Success;
}

// The outlines last read of the built-in fonts' simple glyphs, in font units (read with the
// identity transform, which leaves every coordinate as it was), per thread: a glyph drawn again
// maps the kept points by its own transform, the same mapping of the same coordinates that
// reading it anew makes, instead of parsing its flags and coordinates again. Composite glyphs,
// which read their parts with composed transforms, and other fonts are read each time.
constexpr std::uint32_t kOutlineSlots = 128;
constexpr std::uint32_t kOutlineSlotElements = 96;

struct KeptOutline {
  const FontRecord* font;  // null: empty
  std::uint16_t glyph;
  std::uint32_t count;
  PathElement elements[kOutlineSlotElements];
};

struct OutlineCache {
  KeptOutline slots[kOutlineSlots];
};

OutlineCache* outlineCache() noexcept {
  thread_local std::unique_ptr<OutlineCache> cache;
  if (cache == nullptr) {
    cache.reset(new (std::nothrow) OutlineCache);
    if (cache == nullptr) return nullptr;
    for (KeptOutline& k : cache->slots) k.font = nullptr;
  }
  return cache.get();
}

// Whether the glyph is a simple one (its contour count not negative).
bool simpleGlyph(const FontRecord& font, std::uint16_t glyph) noexcept {
  if (glyph >= font.tables.glyphCount || font.loca == 0 || font.glyf == 0) return false;
  Reader r{font.tables.bytes};
  const std::uint64_t start = font.longLoca ? r.u32(font.loca + 4u * glyph) : 2u * r.u16(font.loca + 2u * glyph);
  const std::uint64_t end = font.longLoca ? r.u32(font.loca + 4u * (glyph + 1u)) : 2u * r.u16(font.loca + 2u * (glyph + 1u));
  if (!r.ok || end <= start || end > font.glyfLength) return false;
  const std::int32_t contours = r.i16(font.glyf + start);
  return r.ok && contours >= 0;
}

// The glyph's outline mapped by m, as loadGlyphOutline(font, glyph, m, outline, 0) reads it.
PlatformError loadKeptGlyphOutline(const FontRecord& font, std::uint16_t glyph, const RenderTransform& m,
                                   GlyphOutline& outline) noexcept {
  const bool builtIn = &font == &builtInFontRecord(1) || &font == &builtInFontRecord(2);
  OutlineCache* cache = builtIn ? outlineCache() : nullptr;
  if (cache == nullptr) return loadGlyphOutline(font, glyph, m, outline, 0);
  KeptOutline& k = cache->slots[glyph % kOutlineSlots];
  if (k.font != &font || k.glyph != glyph) {
    k.font = nullptr;
    if (!simpleGlyph(font, glyph)) return loadGlyphOutline(font, glyph, m, outline, 0);
    outline.count = 0;
    const PlatformError e = loadGlyphOutline(font, glyph, {1, 0, 0, 1, 0, 0}, outline, 0);
    if (e != PlatformError::Success || outline.count > kOutlineSlotElements) {
      outline.count = 0;
      return loadGlyphOutline(font, glyph, m, outline, 0);
    }
    std::memcpy(k.elements, outline.elements, outline.count * sizeof(PathElement));
    k.count = static_cast<std::uint32_t>(outline.count);
    k.glyph = glyph;
    k.font = &font;
  }
  // The points a reading maps: the first of a move or line, both of a curve, none of a close.
  outline.count = k.count;
  for (std::uint32_t i = 0; i < k.count; ++i) {
    const PathElement& from = k.elements[i];
    PathElement& to = outline.elements[i];
    to = from;
    if (from.verb == 0 || from.verb == 1 || from.verb == 2) to.points[0] = mapPoint(m, from.points[0].x, from.points[0].y);
    if (from.verb == 2) to.points[1] = mapPoint(m, from.points[1].x, from.points[1].y);
  }
  return PlatformError::Success;
}

// The coverage of glyphs last drawn, per thread. A glyph's coverage is a function of its outline
// (the font and glyph id), the device mapping of its points (the glyph's whole transform,
// translation included: the float arithmetic of flattening and of the scan converter rounds at
// the magnitude of the device coordinates, so the same glyph one pixel further on is not the same
// raster, bit for bit) and the pixel span it may cover; the colour, opacity and the pixels under
// it only enter the compositing. A glyph drawn again with all of these equal, compared bit for bit,
// composites the kept coverage instead of reading, flattening and scan-converting its outline.
// Only the built-in fonts' glyphs are kept: their records live as long as the process, so their
// addresses name them; a frame's own fonts may be other fonts at an earlier one's address. When
// the store's floats or entries run out it forgets everything and fills again.
constexpr std::uint64_t kCoverageFloats = std::uint64_t{1} << 20;  // 4 MiB of coverage
constexpr std::uint32_t kCoverageEntries = 8192;                     // a power of two
constexpr std::uint32_t kCoverageEntriesInUse = kCoverageEntries / 4 * 3;
constexpr std::uint64_t kMaxKeptCoverage = 16384;  // floats: a larger glyph is drawn as before

// The inputs as words: the font's address (two), the glyph id, the transform's six floats as
// bits and the span's four ends (two each). Hashed and compared whole.
constexpr int kKeyWords = 2 + 1 + 6 + 8;

struct CoverageKey {
  std::uint32_t words[kKeyWords];
};

bool sameKey(const CoverageKey& a, const CoverageKey& b) noexcept {
  return std::memcmp(a.words, b.words, sizeof a.words) == 0;
}

CoverageKey coverageKey(const FontRecord* font, std::uint16_t glyph, const RenderTransform& m,
                        const PixelSpan& span) noexcept {
  const auto address = static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(font));
  const float transform[6] = {m.a, m.b, m.c, m.d, m.e, m.f};
  const std::int64_t ends[4] = {span.x0, span.y0, span.x1, span.y1};
  CoverageKey k{};
  std::memcpy(k.words, &address, 8);
  k.words[2] = glyph;
  std::memcpy(k.words + 3, transform, sizeof transform);
  std::memcpy(k.words + 9, ends, sizeof ends);
  return k;
}

std::uint64_t keyHash(const CoverageKey& k) noexcept {
  std::uint64_t h = 0;
  for (const std::uint32_t v : k.words) {
    h ^= v;
    h *= 0x9E3779B97F4A7C15ull;
    h ^= h >> 29;
  }
  return h;
}

struct KeptCoverage {
  CoverageKey key;
  std::int64_t x0, y0, x1, y1;
  std::uint64_t offset;  // of the first row in the store's floats
  bool used;
};

struct CoverageStore {
  std::uint64_t top;
  std::uint32_t entries;
  KeptCoverage kept[kCoverageEntries];
  float coverage[kCoverageFloats];

  void clear() noexcept {
    for (KeptCoverage& k : kept) k.used = false;
    top = 0, entries = 0;
  }
  // The entry of the key, or the free entry where it would go.
  KeptCoverage& slot(const CoverageKey& key) noexcept {
    for (std::uint64_t i = keyHash(key);; ++i) {
      KeptCoverage& k = kept[i & (kCoverageEntries - 1)];
      if (!k.used || sameKey(k.key, key)) return k;
    }
  }
};

static_assert(std::is_trivial_v<CoverageStore>, "a store is its zeroed pages");

thread_local bool tCoverageReuse = true;
thread_local std::uint64_t tCoverageReuses = 0;

// The thread's store, mapped on its first kept glyph (its pages are touched as they fill) and
// unmapped when the thread ends.
struct CoverageStoreRegion {
  CoverageStore* store = nullptr;
  CoverageStoreRegion() = default;
  CoverageStoreRegion(const CoverageStoreRegion&) = delete;
  CoverageStoreRegion& operator=(const CoverageStoreRegion&) = delete;
  ~CoverageStoreRegion() {
    if (store != nullptr) ::munmap(store, sizeof(CoverageStore));
  }
};

thread_local CoverageStoreRegion tCoverageStore;

// Null when the store's pages cannot be had (the glyph is then rasterised as it always was, and
// the next glyph tries again) or while reuse is turned off.
CoverageStore* coverageStore() noexcept {
  if (!tCoverageReuse) return nullptr;
  if (tCoverageStore.store == nullptr) {
    void* p = ::mmap(nullptr, sizeof(CoverageStore), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) return nullptr;
    tCoverageStore.store = static_cast<CoverageStore*>(p);  // zeroed pages: no entry in use, nothing kept
  }
  return tCoverageStore.store;
}

}  // namespace

void setGlyphCoverageReuse(bool on) noexcept {
  if (!on) {
    if (CoverageStore* store = coverageStore(); store != nullptr) store->clear();
  }
  tCoverageReuse = on;
}

std::uint64_t glyphCoverageReuses() noexcept { return tCoverageReuses; }

FontRecord parseFontRecord(std::span<const std::uint8_t> bytes) noexcept {
  FontRecord f{};
  f.tables = readFontTables(bytes);
  Reader r{bytes};
  const std::uint32_t tables = r.u16(4);
  std::uint32_t head = 0;
  for (std::uint32_t i = 0; i < tables && r.ok; ++i) {
    const std::uint64_t rec = 12 + 16 * static_cast<std::uint64_t>(i);
    const std::uint32_t tag = r.u32(rec), offset = r.u32(rec + 8), length = r.u32(rec + 12);
    if (static_cast<std::uint64_t>(offset) + length > bytes.size()) continue;
    if (tag == 0x6C6F6361) f.loca = offset, f.locaLength = length;        // "loca"
    else if (tag == 0x676C7966) f.glyf = offset, f.glyfLength = length;   // "glyf"
    else if (tag == 0x68656164) head = offset;                            // "head"
  }
  if (head != 0) f.longLoca = r.i16(head + 50) == 1;
  return f;
}

const FontRecord& builtInFontRecord(std::uint64_t face) noexcept {
  static const FontRecord sans = parseFontRecord(embeddedFontBytes(kSansFontId));
  static const FontRecord mono = parseFontRecord(embeddedFontBytes(kMonoFontId));
  return face == 2 ? mono : sans;
}

PlatformError loadGlyphOutline(const FontRecord& font, std::uint16_t glyph, const RenderTransform& m,
                               GlyphOutline& outline, std::uint32_t depth) noexcept {
  if (depth > kMaxComponentDepth) return PlatformError::FontGlyphTooComplex;
  if (glyph >= font.tables.glyphCount || font.loca == 0 || font.glyf == 0) return PlatformError::FontParseFailed;
  Reader r{font.tables.bytes};
  const std::uint64_t start = font.longLoca ? r.u32(font.loca + 4u * glyph) : 2u * r.u16(font.loca + 2u * glyph);
  const std::uint64_t end = font.longLoca ? r.u32(font.loca + 4u * (glyph + 1u)) : 2u * r.u16(font.loca + 2u * (glyph + 1u));
  if (!r.ok || end < start || end > font.glyfLength) return PlatformError::FontParseFailed;
  if (end == start) return PlatformError::Success;
  const std::uint64_t at = font.glyf + start;
  const std::int32_t contours = r.i16(at);
  if (!r.ok) return PlatformError::FontParseFailed;
  if (contours >= 0) return loadSimple(r, at, contours, m, outline);

  std::uint64_t p = at + 10;
  for (int component = 0;; ++component) {
    if (component == kMaxComponents) return PlatformError::FontGlyphTooComplex;
    const std::uint32_t flags = r.u16(p);
    const auto index = static_cast<std::uint16_t>(r.u16(p + 2));
    p += 4;
    float dx, dy;
    if ((flags & 0x0001) != 0) dx = static_cast<float>(r.i16(p)), dy = static_cast<float>(r.i16(p + 2)), p += 4;
    else dx = static_cast<float>(static_cast<std::int8_t>(r.u8(p))), dy = static_cast<float>(static_cast<std::int8_t>(r.u8(p + 1))), p += 2;
    if ((flags & 0x0002) == 0) return PlatformError::FontGlyphTooComplex;
    float a = 1, b = 0, c = 0, d = 1;
    auto f2dot14 = [&](std::uint64_t q) { return static_cast<float>(r.i16(q)) / 16384.0f; };
    if ((flags & 0x0008) != 0) a = d = f2dot14(p), p += 2;
    else if ((flags & 0x0040) != 0) a = f2dot14(p), d = f2dot14(p + 2), p += 4;
    else if ((flags & 0x0080) != 0) a = f2dot14(p), b = f2dot14(p + 2), c = f2dot14(p + 4), d = f2dot14(p + 6), p += 8;
    if (!r.ok) return PlatformError::FontParseFailed;
    const RenderTransform child{m.a * a + m.c * b, m.b * a + m.d * b, m.a * c + m.c * d, m.b * c + m.d * d,
                                m.a * dx + m.c * dy + m.e, m.b * dx + m.d * dy + m.f};
    if (PlatformError e = loadGlyphOutline(font, index, child, outline, depth + 1); e != PlatformError::Success) return e;
    if ((flags & 0x0020) == 0) return PlatformError::Success;
  }
}

void drawGlyph(const ReferenceRenderContext& c, const RenderPlanEntry& e, const TextSource& source,
               const RenderColor& colour, const RenderRect& clip, std::uint32_t codePoint, bool valid,
               const GlyphBox& box, float penX, float baseline) noexcept {
  const RenderTransform& t = e.transform;
  auto drawBox = [&] {
    const RenderRect b = transformRectBounds({box.x, box.y, box.width, box.height}, t);
    const float x0 = std::max(b.x, clip.x), y0 = std::max(b.y, clip.y);
    const float x1 = std::min(b.x + b.width, clip.x + clip.width), y1 = std::min(b.y + b.height, clip.y + clip.height);
    if (!(x1 > x0) || !(y1 > y0) || c.width == 0 || c.height == 0) return;
    auto edge = [](float v, std::uint64_t limit) {
      return static_cast<std::uint64_t>(std::clamp(std::isfinite(v) ? v : 0.0f, 0.0f, static_cast<float>(limit)));
    };
    const float factor = std::max(std::min(e.opacity, 1.0f), 0.0f);
    for (std::uint64_t y = edge(std::floor(y0), c.height); y < edge(std::ceil(y1), c.height); ++y)
      for (std::uint64_t x = edge(std::floor(x0), c.width); x < edge(std::ceil(x1), c.width); ++x) {
        std::uint8_t* p = c.pixels + (y * c.width + x) * 4;
        const PixelRgba out = blendOverSrgb({p[0], p[1], p[2], p[3]}, colour, factor);
        p[0] = out.r, p[1] = out.g, p[2] = out.b, p[3] = out.a;
      }
  };
  if (!valid) return drawBox();
  const FontRecord* font = nullptr;
  for (std::uint64_t i = 0; i < c.fontCount && font == nullptr; ++i)
    if (c.fonts[i].face == source.face) font = c.fonts[i].font;
  if (font == nullptr) font = &builtInFontRecord(source.face);
  const std::uint16_t glyph = lookupGlyphIndex(font->tables, codePoint & 0x1FFFFF);
  if (glyph == 0 || font->tables.unitsPerEm == 0) return drawBox();
  const float em = font->tables.unitsPerEm;
  const float advance = glyphAdvanceUnits(font->tables, glyph);
  const float x = penX + std::max((box.width - source.size * advance / em) * 0.5f, 0.0f);
  const float k = source.size / em;
  // Font units: y up from the baseline. The text's local space: y down.
  const RenderTransform local{k, 0, 0, -k, x, baseline};
  const RenderTransform m = composeTransforms(t, local);
  const float cx0 = std::max(clip.x, 0.0f), cy0 = std::max(clip.y, 0.0f);
  const PixelSpan span{static_cast<std::int64_t>(std::floor(cx0)), static_cast<std::int64_t>(std::floor(cy0)),
                       static_cast<std::int64_t>(std::min<double>(std::ceil(clip.x + clip.width), static_cast<double>(c.width))),
                       static_cast<std::int64_t>(std::min<double>(std::ceil(clip.y + clip.height), static_cast<double>(c.height)))};
  Paint paint{};
  paint.tag = 0;
  paint.color = colour;
  const FillTarget target{c.width, c.height, c.pixels, &paint, t, e.opacity, true};
  const bool hooked = c.edges != nullptr && c.edges->hook != nullptr;
  const bool builtIn = font == &builtInFontRecord(1) || font == &builtInFontRecord(2);
  CoverageStore* store = !hooked && builtIn ? coverageStore() : nullptr;
  CoverageKey key{};
  if (store != nullptr) {
    key = coverageKey(font, glyph, m, span);
    const KeptCoverage& kept = store->slot(key);
    if (kept.used) {
      ++tCoverageReuses;
      compositeCoverageRows(target, kept.x0, kept.y0, kept.x1, kept.y1, store->coverage + kept.offset);
      return;
    }
  }
  GlyphScratch* scratch = glyphScratch();
  if (scratch == nullptr) return drawBox();
  GlyphScratch& s = *scratch;
  s.outline.count = 0;
  if (loadKeptGlyphOutline(*font, glyph, m, s.outline) != PlatformError::Success) return drawBox();
  if (s.outline.count == 0) return;
  if (span.x0 >= span.x1 || span.y0 >= span.y1) return;
  EdgeBuffer edges{s.edges, kGlyphEdges, 0, 0, 0, 0, 0, s.crossings, kGlyphEdges, kGlyphSegments};
  if (hooked) {
    // A vector raster program flattens and covers the outline with the glyph limits.
    if (rasterizeGlyphWithHook(c.edges->hook, edges, s.outline.elements, s.outline.count, span, target) !=
        PlatformError::Success)
      drawBox();
    return;
  }
  if (!flattenPathToBuffer(s.outline.elements, s.outline.count, {1, 0, 0, 1, 0, 0}, edges)) return drawBox();
  if (store == nullptr) {
    if (fillEdgeBuffer(edges, false, span, target) != PlatformError::Success) drawBox();
    return;
  }
  // Room for the largest kept glyph, or a store emptied to make it.
  if (store->top + kMaxKeptCoverage > kCoverageFloats || store->entries >= kCoverageEntriesInUse) store->clear();
  CoverageCapture capture{store->coverage + store->top, kMaxKeptCoverage};
  if (fillEdgeBuffer(edges, false, span, target, &capture) != PlatformError::Success) return drawBox();
  if (!capture.kept) return;
  KeptCoverage& kept = store->slot(key);
  kept.key = key;
  kept.x0 = capture.x0, kept.y0 = capture.y0, kept.x1 = capture.x1, kept.y1 = capture.y1;
  kept.offset = store->top;
  kept.used = true;
  store->top += static_cast<std::uint64_t>(capture.x1 - capture.x0) * static_cast<std::uint64_t>(capture.y1 - capture.y0);
  ++store->entries;
}

}  // namespace ui::frame
