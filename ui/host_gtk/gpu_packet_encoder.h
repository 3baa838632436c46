// Tests and benchmarks only: writes a GpuPacket in the draw-packet byte format, so that a test
// can build a frame as a record, encode it, and then break single bytes of it. Nothing in the
// runtime writes these packets; callers of the packet slot encode their own.
#pragma once

#include <bit>
#include <cstdint>
#include <string_view>
#include <vector>

#include "ui/host_gtk/gpu_packet.h"

namespace ui::host_gtk {

// Appends fields to bytes in the order readGpuSurfacePacket reads them; a change to the layout has
// to be made on both sides. Nothing is validated, so a record that breaks the rules is written as
// it stands and a test can see it refused. The comma chains rely on the comma operator running
// left to right.
class GpuPacketWriter {
 public:
  std::vector<std::uint8_t> bytes;

  void u8(std::uint8_t v) { bytes.push_back(v); }
  void u16(std::uint16_t v) { le(v, 2); }
  void u32(std::uint32_t v) { le(v, 4); }
  void u64(std::uint64_t v) { le(v, 8); }
  // The bit pattern goes out unchanged, so NaN and infinities can be written to test their
  // refusal.
  void f32(float v) { u32(std::bit_cast<std::uint32_t>(v)); }
  void point(const GpuPoint& p) { f32(p.x), f32(p.y); }
  void rect(const GpuRect& r) { f32(r.x), f32(r.y), f32(r.width), f32(r.height); }
  void color(const GpuColor& c) { f32(c.r), f32(c.g), f32(c.b), f32(c.a); }
  void radii(const float (&r)[4]) {
    for (float v : r) f32(v);
  }
  void string(std::string_view s) {
    u32(static_cast<std::uint32_t>(s.size()));
    bytes.insert(bytes.end(), s.begin(), s.end());
  }

  // The section bits alone decide what is written. A field filled in without its bit is silently
  // left out, and a bit set without its field writes the defaults.
  void command(const GpuCommand& c) {
    u64(c.id), u8(c.kind), u8(c.sections), rect(c.bounds), f32(c.opacity), f32(c.strokeWidth), u8(c.roundCaps);
    if (c.has(kSectionTag)) u64(c.tag);
    if (c.has(kSectionClip)) rect(c.clip);
    if (c.has(kSectionTransform))
      for (float m : c.transform) f32(m);
    if (c.has(kSectionGeometry)) geometry(c.geometry);
    if (c.has(kSectionBrush)) brush(c.brush);
    if (c.has(kSectionImage)) image(c.image);
    if (c.has(kSectionText)) text(c.text);
    if (c.has(kSectionEffect)) effect(c.effect);
  }

  void packet(const GpuPacket& p) {
    u32(kGpuPacketMagic), u8(kGpuPacketVersion), u8(p.mode), u8(p.flags), u8(0), u64(p.baselineId);
    if ((p.flags & 1) != 0) rect(p.damageBounds);
    // Damage rectangles are dropped unless flags is exactly 3, just as removed and order are
    // dropped outside mode 3. An empty mode 2 packet without flags is 28 bytes: the 16-byte header
    // and three zero counts.
    if (p.flags == 3) {
      u32(static_cast<std::uint32_t>(p.damage.size()));
      for (const GpuRect& r : p.damage) rect(r);
    }
    u32(static_cast<std::uint32_t>(p.facts.size()));
    // The zero u64 fills a field that the reader consumes and ignores; it must stay or the sizes
    // would shift.
    for (const GpuImageFact& f : p.facts) u64(f.imageId), u64(0), u32(f.width), u32(f.height);
    u32(static_cast<std::uint32_t>(p.bindings.size()));
    for (const GpuImageBinding& b : p.bindings) u8(b.operation), u64(b.imageId), u64(0), u32(b.factIndex);
    if (p.mode == 3) ids(p.removed);
    u32(static_cast<std::uint32_t>(p.commands.size()));
    for (const GpuCommand& c : p.commands) command(c);
    if (p.mode == 3) ids(p.order);
  }

 private:
  void le(std::uint64_t v, int width) {
    for (int i = 0; i < width; ++i) bytes.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  }
  void ids(const std::vector<std::uint64_t>& list) {
    u32(static_cast<std::uint32_t>(list.size()));
    for (std::uint64_t id : list) u64(id);
  }
  void geometry(const GpuGeometry& g) {
    u8(g.shape);
    if (g.shape == 1) rect(g.rect);
    if (g.shape == 2 || g.shape == 3) {
      rect(g.rect), radii(g.radii);
      // The reader expects one more finite float after the radii of an outline.
      if (g.shape == 3) f32(0);
    }
    if (g.shape == 4) point(g.start), point(g.end), f32(g.lineWidth);
    if (g.shape == 5) {
      u32(static_cast<std::uint32_t>(g.segments.size()));
      for (const GpuPathSegment& s : g.segments) {
        u8(s.verb);
        // Must agree with the point counts in readGeometry. A verb above 4 is written without
        // points, and the reader refuses it.
        const int n = s.verb <= 1 ? 1 : s.verb == 2 ? 2 : s.verb == 3 ? 3 : 0;
        for (int i = 0; i < n; ++i) point(s.points[i]);
      }
    }
  }
  void brush(const GpuBrush& b) {
    u8(b.kind);
    if (b.kind == 1) color(b.color);
    if (b.kind == 2) {
      point(b.start), point(b.end), u32(static_cast<std::uint32_t>(b.stops.size()));
      for (const GpuGradientStop& s : b.stops) f32(s.position), color(s.color);
    }
  }
  void image(const GpuImageSection& im) {
    u64(im.imageId), u8(im.hasSource ? 1 : 0);
    if (im.hasSource) rect(im.source);
    rect(im.destination), f32(im.opacity), u8(im.fit), u8(im.smooth), radii(im.radii);
  }
  void placed(const std::vector<GpuPlacedText>& list) {
    u32(static_cast<std::uint32_t>(list.size()));
    for (const GpuPlacedText& t : list) f32(t.x), f32(t.y), string(t.text);
  }
  void text(const GpuTextSection& t) {
    u64(t.fontId), f32(t.size), f32(t.x), f32(t.y), color(t.color), string(t.text);
    u8(t.hasGlyphRuns ? 1 : 0);
    if (t.hasGlyphRuns) {
      u32(static_cast<std::uint32_t>(t.glyphs.size()));
      for (const GpuGlyph& g : t.glyphs) {
        u16(g.index), u8(g.hasFont ? 1 : 0);
        if (g.hasFont) u64(g.fontId);
        f32(g.x), f32(g.y), f32(g.advance);
      }
      // Items go out only with hasGlyphRuns, and lines only with both hasLayout and hasLines.
      placed(t.items);
    }
    u8(t.hasLayout ? 1 : 0);
    if (t.hasLayout) {
      f32(t.maxWidth), f32(t.lineHeight), u8(t.wrapping), u8(t.alignment), u8(t.hasLines ? 1 : 0);
      if (t.hasLines) placed(t.lines);
    }
  }
  void effect(const GpuEffect& e) {
    u8(e.kind);
    if (e.kind == 1) rect(e.rect), radii(e.radii), f32(e.dx), f32(e.dy), f32(e.blur), f32(e.spread), color(e.color);
    if (e.kind == 2) rect(e.rect), f32(e.radius);
  }
};

inline std::vector<std::uint8_t> encodeGpuPacket(const GpuPacket& p) {
  GpuPacketWriter w;
  w.packet(p);
  // A member is not moved implicitly on return, so without std::move the whole buffer would be
  // copied.
  return std::move(w.bytes);
}

// Common commands for building frames.
inline GpuCommand solidRectCommand(std::uint64_t id, GpuRect r, GpuColor c) {
  // Sections, shape 1 and brush 1 are what kindMatches demands of kind 0. It encodes to 69 bytes:
  // 35 of fixed fields, 17 of geometry and 17 of brush. Callers that change the kind must change
  // the shape, sections or brush to suit.
  GpuCommand cmd;
  cmd.id = id, cmd.kind = 0, cmd.sections = kSectionGeometry | kSectionBrush, cmd.bounds = r;
  cmd.geometry.shape = 1, cmd.geometry.rect = r;
  cmd.brush.kind = 1, cmd.brush.color = c;
  return cmd;
}

}  // namespace ui::host_gtk
