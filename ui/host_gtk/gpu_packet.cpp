/*
 * Turns the little-endian bytes of one draw packet into a GpuPacket, or into nothing.
 * readGpuSurfacePacket checks the header, then passes a single Reader down through readCommands
 * and readCommand to the section functions, so the order of the calls is the byte layout and
 * GpuPacketWriter has to follow the same order. The section functions return no verdict: they set
 * the Reader's failure flag, the loops stop on it, and the result is decided once at the end,
 * where a half-filled packet is dropped.
 */
#include "ui/host_gtk/gpu_packet.h"

#include <bit>
#include <cmath>
#include <cstring>

namespace ui::host_gtk {
namespace {

// One cursor and one sticky failure: after the first failed check every read yields zero.
class Reader {
 public:
  explicit Reader(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}

  [[nodiscard]] bool failed() const noexcept { return failed_; }
  // Zero after a failure as well as at the end of the bytes, so a zero here does not by itself
  // mean success.
  [[nodiscard]] std::size_t remaining() const noexcept { return failed_ ? 0 : bytes_.size() - at_; }
  void fail() noexcept { failed_ = true; }

  std::uint8_t u8() { return static_cast<std::uint8_t>(take(1)); }
  std::uint16_t u16() { return static_cast<std::uint16_t>(take(2)); }
  std::uint32_t u32() { return static_cast<std::uint32_t>(take(4)); }
  std::uint64_t u64() { return take(8); }
  float f32() {
    const float v = std::bit_cast<float>(u32());
    // NaN and infinities fail the packet here, so no float stored from a packet needs that check
    // again.
    if (!std::isfinite(v)) {
      failed_ = true;
      return 0;
    }
    return v;
  }
  // Any nonzero byte counts as true, unlike choice(1), which refuses 2 and above.
  bool boolean() { return u8() != 0; }
  // A byte whose allowed values are 0 to `highest`.
  std::uint8_t choice(std::uint8_t highest) {
    const std::uint8_t v = u8();
    if (v > highest) fail();
    return failed_ ? 0 : v;
  }
  // A count, checked against its limit and the bytes left (each item at least `minimum` bytes)
  // before any storage is reserved for it.
  std::uint32_t count(std::uint32_t limit, std::size_t minimum = 1) {
    const std::uint32_t n = u32();
    // The count itself is already consumed, so remaining() covers only the items. The product is
    // taken in 64 bits so that it cannot wrap: 100 glyphs of at least 15 bytes need 1500 bytes
    // left.
    if (n > limit || static_cast<std::uint64_t>(n) * minimum > remaining()) fail();
    return failed_ ? 0 : n;
  }
  // Braced initialisers are evaluated left to right, which keeps x before y in the byte stream;
  // function arguments would not promise that order.
  GpuPoint point() { return {f32(), f32()}; }
  GpuRect rect() { return {f32(), f32(), f32(), f32()}; }
  GpuColor color() { return {f32(), f32(), f32(), f32()}; }
  void radii(float (&out)[4]) {
    for (float& r : out) r = f32();
  }
  std::string string() {
    const std::uint32_t n = u32();
    // The length is compared with what is left before anything is allocated. The bytes are copied
    // as they stand, embedded zeros included, and are not checked as UTF-8 here.
    if (n > remaining()) fail();
    if (failed_) return {};
    std::string s(reinterpret_cast<const char*>(bytes_.data() + at_), n);
    at_ += n;
    return s;
  }

 private:
  std::uint64_t take(std::size_t width) {
    // at_ never passes the end, so the subtraction cannot wrap. A read that does not fit fails
    // whole and leaves the cursor where it was.
    if (failed_ || bytes_.size() - at_ < width) {
      failed_ = true;
      return 0;
    }
    std::uint64_t v = 0;
    // The lowest byte comes first: 4E 53 47 50 becomes 0x5047534E, whatever the byte order of the
    // host.
    for (std::size_t i = 0; i < width; ++i) v |= static_cast<std::uint64_t>(bytes_[at_ + i]) << (8 * i);
    at_ += width;
    return v;
  }

  // A view, not a copy: the caller's bytes must outlive the Reader. The finished packet holds its
  // own strings and vectors and does not point into them.
  std::span<const std::uint8_t> bytes_;
  std::size_t at_ = 0;
  bool failed_ = false;
};

void readGeometry(Reader& r, GpuGeometry& g) {
  g.shape = r.u8();
  switch (g.shape) {
    case 1:
      g.rect = r.rect();
      break;
    case 2:
    case 3:
      g.rect = r.rect();
      r.radii(g.radii);
      if (g.shape == 3) (void)r.f32();  // carried, not drawn; still has to be finite
      break;
    case 4:
      g.start = r.point();
      g.end = r.point();
      g.lineWidth = r.f32();
      break;
    case 5: {
      const std::uint32_t n = r.count(65536);
      g.segments.reserve(n);
      for (std::uint32_t i = 0; i < n && !r.failed(); ++i) {
        GpuPathSegment s;
        s.verb = r.u8();
        // Close (4) carries no points, and an unknown verb also gets 0, which keeps the loop below
        // inside points[3].
        const int points = s.verb == 0 || s.verb == 1 ? 1 : s.verb == 2 ? 2 : s.verb == 3 ? 3 : 0;
        if (s.verb > 4) r.fail();
        for (int p = 0; p < points; ++p) s.points[p] = r.point();
        g.segments.push_back(s);
      }
      break;
    }
    default:
      r.fail();
  }
}

void readBrush(Reader& r, GpuBrush& b) {
  b.kind = r.u8();
  if (b.kind == 1) {
    b.color = r.color();
  } else if (b.kind == 2) {
    b.start = r.point();
    b.end = r.point();
    const std::uint32_t n = r.count(4096);
    // A gradient needs at least one stop. The order and range of the stop positions are not
    // checked here.
    if (n == 0) r.fail();
    b.stops.reserve(n);
    for (std::uint32_t i = 0; i < n && !r.failed(); ++i) {
      GpuGradientStop s;
      s.position = r.f32();
      s.color = r.color();
      b.stops.push_back(s);
    }
  } else {
    r.fail();
  }
}

void readImage(Reader& r, GpuImageSection& im) {
  im.imageId = r.u64();
  if (im.imageId == 0) r.fail();
  im.hasSource = r.boolean();
  if (im.hasSource) im.source = r.rect();
  im.destination = r.rect();
  im.opacity = r.f32();
  im.fit = r.choice(2);
  im.smooth = r.choice(1);
  r.radii(im.radii);
}

void readPlaced(Reader& r, std::vector<GpuPlacedText>& out, std::uint32_t n) {
  out.reserve(n);
  for (std::uint32_t i = 0; i < n && !r.failed(); ++i) {
    GpuPlacedText t;
    t.x = r.f32();
    t.y = r.f32();
    t.text = r.string();
    out.push_back(std::move(t));
  }
}

void readText(Reader& r, GpuTextSection& t) {
  t.fontId = r.u64();
  t.size = r.f32();
  t.x = r.f32();
  t.y = r.f32();
  t.color = r.color();
  t.text = r.string();
  t.hasGlyphRuns = r.boolean();
  if (t.hasGlyphRuns) {
    // 15 bytes is the smallest glyph: index 2, font flag 1 and three floats 12. A glyph that names
    // a font takes 8 more.
    const std::uint32_t glyphs = r.count(65536, 15);
    t.glyphs.reserve(glyphs);
    for (std::uint32_t i = 0; i < glyphs && !r.failed(); ++i) {
      GpuGlyph g;
      g.index = r.u16();
      g.hasFont = r.choice(1) == 1;
      if (g.hasFont) g.fontId = r.u64();
      g.x = r.f32();
      g.y = r.f32();
      g.advance = r.f32();
      t.glyphs.push_back(g);
    }
    // 12 bytes is a placed text with an empty string: x, y and the length. The items follow the
    // glyphs and exist only when the glyph-run flag is set.
    readPlaced(r, t.items, r.count(64, 12));
  }
  t.hasLayout = r.boolean();
  if (t.hasLayout) {
    t.maxWidth = r.f32();
    t.lineHeight = r.f32();
    t.wrapping = r.choice(2);
    t.alignment = r.choice(2);
    t.hasLines = r.boolean();
    if (t.hasLines) readPlaced(r, t.lines, r.count(4096));
  }
}

void readEffect(Reader& r, GpuEffect& e) {
  e.kind = r.u8();
  if (e.kind == 1) {
    e.rect = r.rect();
    r.radii(e.radii);
    e.dx = r.f32();
    e.dy = r.f32();
    e.blur = r.f32();
    e.spread = r.f32();
    e.color = r.color();
  } else if (e.kind == 2) {
    e.rect = r.rect();
    e.radius = r.f32();
  } else {
    r.fail();
  }
}

// The sections among geometry to effect that each kind must carry, and what they must hold.
bool kindMatches(const GpuCommand& c) {
  // The mask drops tag, clip and transform (0x07), which any kind may carry or leave out; the
  // other five bits must match exactly.
  const std::uint8_t drawn = c.sections & 0xF8;
  const std::uint8_t shapeSections = kSectionGeometry | kSectionBrush;
  if (c.kind <= 9) {
    if (drawn != shapeSections) return false;
    static constexpr std::uint8_t kShapes[10] = {1, 1, 2, 2, 3, 3, 4, 4, 5, 5};
    if (c.geometry.shape != kShapes[c.kind]) return false;
    if (c.kind >= 8) return true;  // paths take either brush
    // Below kind 8 an even kind takes a solid brush and an odd one a gradient: kind 4 is a rounded
    // outline in one colour, kind 5 the same outline with a gradient.
    return c.brush.kind == ((c.kind % 2 == 0) ? 1 : 2);
  }
  switch (c.kind) {
    case 10:
      return drawn == kSectionImage && c.image.imageId != 0;
    case 11:
      return drawn == (kSectionText | kSectionBrush) && c.brush.kind == 1;
    case 12:
      return drawn == kSectionEffect && c.effect.kind == 1;
    case 13:
      return drawn == kSectionEffect && c.effect.kind == 2;
    default:
      return false;
  }
}

void readCommand(Reader& r, GpuCommand& c) {
  c.id = r.u64();
  c.kind = r.u8();
  c.sections = r.u8();
  c.bounds = r.rect();
  c.opacity = r.f32();
  c.strokeWidth = r.f32();
  c.roundCaps = r.choice(1);
  // Sections have no length of their own, so they must be read in rising bit order; one read out
  // of turn would shift every field after it.
  if (c.has(kSectionTag)) c.tag = r.u64();
  if (c.has(kSectionClip)) c.clip = r.rect();
  if (c.has(kSectionTransform))
    for (float& m : c.transform) m = r.f32();
  if (c.has(kSectionGeometry)) readGeometry(r, c.geometry);
  if (c.has(kSectionBrush)) readBrush(r, c.brush);
  if (c.has(kSectionImage)) readImage(r, c.image);
  if (c.has(kSectionText)) readText(r, c.text);
  if (c.has(kSectionEffect)) readEffect(r, c.effect);
  // Runs after all sections are read, because it compares the shape, brush and effect kinds found
  // in them with the command's kind.
  if (!r.failed() && !kindMatches(c)) r.fail();
}

void readCommands(Reader& r, std::vector<GpuCommand>& out) {
  const std::uint32_t n = r.count(kGpuMaxCommands);
  out.reserve(n);
  for (std::uint32_t i = 0; i < n && !r.failed(); ++i) {
    out.emplace_back();
    readCommand(r, out.back());
  }
}

// Repeated or unknown ids pass; only the number of ids is limited here.
void readIds(Reader& r, std::vector<std::uint64_t>& out) {
  const std::uint32_t n = r.count(kGpuMaxCommands);
  out.reserve(n);
  for (std::uint32_t i = 0; i < n && !r.failed(); ++i) out.push_back(r.u64());
}

}  // namespace

std::optional<GpuPacket> readGpuSurfacePacket(std::span<const std::uint8_t> bytes) {
  // The fixed header is 4 + 1 + 1 + 1 + 1 + 8 = 16 bytes, so none of the header reads below can
  // run short.
  if (bytes.size() < 16) return std::nullopt;
  Reader r(bytes);
  GpuPacket p;
  if (r.u32() != kGpuPacketMagic || r.u8() != kGpuPacketVersion) return std::nullopt;
  p.mode = r.u8();
  p.flags = r.u8();
  (void)r.u8();
  p.baselineId = r.u64();
  // Flags 0, 1 and 3 are accepted; 2 would be a damage list without its bounds.
  if (p.mode < 1 || p.mode > 3 || p.flags >= 4 || p.flags == 2) return std::nullopt;

  if ((p.flags & 1) != 0) p.damageBounds = r.rect();
  if (p.flags == 3) {
    const std::uint32_t n = r.count(8);
    if (n == 0) r.fail();
    p.damage.reserve(n);
    for (std::uint32_t i = 0; i < n && !r.failed(); ++i) p.damage.push_back(r.rect());
  }
  const std::uint32_t facts = r.count(65536);
  p.facts.reserve(facts);
  for (std::uint32_t i = 0; i < facts && !r.failed(); ++i) {
    GpuImageFact f;
    f.imageId = r.u64();
    (void)r.u64();
    f.width = r.u32();
    f.height = r.u32();
    p.facts.push_back(f);
  }
  const std::uint32_t bindings = r.count(65536);
  p.bindings.reserve(bindings);
  for (std::uint32_t i = 0; i < bindings && !r.failed(); ++i) {
    GpuImageBinding b;
    b.operation = r.u8();
    b.imageId = r.u64();
    (void)r.u64();
    // Not compared with the number of facts here, so whoever uses it as an index has to check it,
    // kGpuNoFact included.
    b.factIndex = r.u32();
    p.bindings.push_back(b);
  }
  if (p.mode == 3) {
    readIds(r, p.removed);
    readCommands(r, p.commands);
    readIds(r, p.order);
  } else {
    readCommands(r, p.commands);
  }
  // Both tests are needed: remaining() is also 0 after a failure, and a clean read may still leave
  // bytes over.
  if (r.failed() || r.remaining() != 0) return std::nullopt;
  return p;
}

}  // namespace ui::host_gtk
