/*
 * Flattens one render command into a caller-owned byte buffer. appendResourceFacts picks the field
 * list by command kind and hands rectangles, paths and paints to the shared append functions,
 * which go down to the 32-bit and byte writers. Bytes reach the buffer through a single copy
 * routine that makes room first and then moves the length on. Neither the kind nor a total size is
 * written, so a reader needs the command's kind to know the layout.
 */
#include "ui/frame/commands/resource_facts.h"

#include <cstdlib>
#include <cstring>

#include "ui/runtime/panic.h"

namespace ui::frame {

namespace {

// realloc on the null data of a fresh buffer acts as a plain allocation, so no separate set-up is
// needed. A first request for 4 bytes gives a capacity of 4 + 2 + 128 = 134. Pointers into data do
// not survive a growth.
void reserve(FactBuffer& b, std::size_t more) noexcept {
  if (b.length + more <= b.capacity) return;
  const std::size_t need = b.length + more;
  const std::size_t grown = need + need / 2 + 128;
  auto* p = static_cast<std::uint8_t*>(std::realloc(b.data, grown));
  if (p == nullptr) frameworkPanic("resource fact allocation failed");
  b.data = p;
  b.capacity = grown;
}

void bytes(FactBuffer& b, const void* data, std::size_t n) noexcept {
  reserve(b, n);
  // An empty slice may come with a null pointer, which memcpy does not accept even for zero bytes.
  if (n != 0) std::memcpy(b.data + b.length, data, n);
  b.length += n;
}

void u32(FactBuffer& b, std::uint32_t v) noexcept {
  const std::uint8_t le[4] = {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8),
                              static_cast<std::uint8_t>(v >> 16), static_cast<std::uint8_t>(v >> 24)};
  bytes(b, le, 4);
}

void u64(FactBuffer& b, std::uint64_t v) noexcept {
  u32(b, static_cast<std::uint32_t>(v));
  u32(b, static_cast<std::uint32_t>(v >> 32));
}

void f32(FactBuffer& b, float v) noexcept {
  std::uint32_t bits;
  // Copies the bit pattern, so -0.0 and 0.0 stay different in the facts.
  std::memcpy(&bits, &v, 4);
  u32(b, bits);
}

// Counts and byte positions travel as u32.
void count32(FactBuffer& b, std::uint64_t v) noexcept {
  if (v > 0xffffffffu) frameworkPanic("glyph atlas integer overflow");
  u32(b, static_cast<std::uint32_t>(v));
}

void radii(FactBuffer& b, const CornerRadii& r) noexcept {
  f32(b, r.topLeft), f32(b, r.topRight), f32(b, r.bottomRight), f32(b, r.bottomLeft);
}

void color(FactBuffer& b, const RenderColor& c) noexcept { f32(b, c.r), f32(b, c.g), f32(b, c.b), f32(b, c.a); }

}  // namespace

void appendRectFacts(FactBuffer& b, const RenderRect& r) noexcept { f32(b, r.x), f32(b, r.y), f32(b, r.width), f32(b, r.height); }

void appendPathFacts(FactBuffer& b, const PathElement* elements, std::uint64_t count) noexcept {
  count32(b, count);
  for (std::uint64_t i = 0; i < count; ++i) {
    u32(b, elements[i].verb & 7u);
    // The whole of points goes out whatever the verb; the verb does not shorten it.
    for (const RenderPoint& p : elements[i].points) f32(b, p.x), f32(b, p.y);
  }
}

void appendPaintFacts(FactBuffer& b, const Paint& paint) noexcept {
  u32(b, paint.tag);
  // Bit 0 of the tag picks the form: a solid paint takes 4 + 16 = 20 bytes, a gradient 4 + 16 + 4
  // and then 20 for each stop, so 64 with two stops.
  if ((paint.tag & 1) == 0) return color(b, paint.color);
  const auto& g = paint.gradient;
  f32(b, g.start.x), f32(b, g.start.y), f32(b, g.end.x), f32(b, g.end.y);
  count32(b, g.stopCount);
  for (std::uint64_t i = 0; i < g.stopCount; ++i)
    f32(b, g.stops[i].offset), f32(b, g.stops[i].r), f32(b, g.stops[i].g), f32(b, g.stops[i].b), f32(b, g.stops[i].a);
}

void appendResourceFacts(FactBuffer& b, const RenderCommand& c) noexcept {
  switch (static_cast<RenderCommandKind>(c.kind & 15)) {
    case RenderCommandKind::PopClip:
    case RenderCommandKind::PushOpacity:
    case RenderCommandKind::PopOpacity:
    case RenderCommandKind::Transform: return;
    case RenderCommandKind::FillRect: appendRectFacts(b, c.fillRect.rect), appendPaintFacts(b, c.fillRect.paint); return;
    case RenderCommandKind::StrokeRect:
      appendRectFacts(b, c.strokeRect.rect), radii(b, c.strokeRect.radii), f32(b, c.strokeRect.strokeWidth);
      appendPaintFacts(b, c.strokeRect.paint);
      return;
    case RenderCommandKind::FillRoundedRect:
      appendRectFacts(b, c.fillRoundedRect.rect), radii(b, c.fillRoundedRect.radii);
      appendPaintFacts(b, c.fillRoundedRect.paint);
      return;
    case RenderCommandKind::DrawLine:
      f32(b, c.line.start.x), f32(b, c.line.start.y), f32(b, c.line.end.x), f32(b, c.line.end.y);
      f32(b, c.line.strokeWidth), appendPaintFacts(b, c.line.paint);
      return;
    case RenderCommandKind::FillPath:
      appendPathFacts(b, c.fillPath.path.elements, c.fillPath.path.count), appendPaintFacts(b, c.fillPath.paint);
      return;
    case RenderCommandKind::StrokePath:
      appendPathFacts(b, c.strokePath.path.elements, c.strokePath.path.count), f32(b, c.strokePath.strokeWidth);
      appendPaintFacts(b, c.strokePath.paint), u32(b, c.strokePath.roundCap & 1u);
      return;
    case RenderCommandKind::DrawImage: {
      const DrawImageCommand& im = c.image;
      u64(b, im.imageId);
      u32(b, im.hasSource != 0 ? 1 : 0);
      // An absent source is written as zeros, so leftover values in the command do not reach the
      // facts and the record keeps its 72 bytes.
      appendRectFacts(b, im.hasSource != 0 ? im.source : RenderRect{0, 0, 0, 0});
      u32(b, im.fit & 3u), u32(b, im.smoothing & 1u);
      appendRectFacts(b, im.destination), f32(b, im.opacity), radii(b, im.radii);
      return;
    }
    case RenderCommandKind::DrawText: {
      const TextSource& s = c.text.source;
      u64(b, s.face), f32(b, s.size), f32(b, s.originX), f32(b, s.originY);
      // The length goes first and is checked against 32 bits before the text is copied. Nothing
      // pads the text, so 3 bytes of it put the glyph count at offset 27 of the record.
      count32(b, s.textLength);
      bytes(b, s.text, s.textLength);
      count32(b, s.glyphCount);
      for (std::uint64_t i = 0; i < s.glyphCount; ++i) {
        const PositionedGlyph& g = s.glyphs[i];
        u32(b, g.glyphIndex), u64(b, g.face), f32(b, g.offsetX), f32(b, g.offsetY), f32(b, g.advance);
        count32(b, g.byteStart), count32(b, g.byteLength);
      }
      u32(b, s.hasLayout != 0 ? 1 : 0);
      // Unlike the image source, a missing layout leaves its 20 bytes out; the flag before it
      // tells the reader which case holds.
      if (s.hasLayout != 0) {
        f32(b, s.layout.maxWidth), f32(b, s.layout.lineHeight);
        u32(b, s.layout.wrap & 3u), u32(b, s.layout.align & 3u), u32(b, s.layout.overflow & 1u);
      }
      color(b, c.text.color);
      return;
    }
    case RenderCommandKind::Shadow:
      appendRectFacts(b, c.shadow.rect), radii(b, c.shadow.radii), f32(b, c.shadow.dx), f32(b, c.shadow.dy);
      f32(b, c.shadow.blur), f32(b, c.shadow.spread), color(b, c.shadow.color);
      return;
    case RenderCommandKind::Blur: appendRectFacts(b, c.blur.rect), f32(b, c.blur.radius); return;
    default: appendRectFacts(b, c.clip.rect), radii(b, c.clip.radii); return;  // push_clip
  }
}

}  // namespace ui::frame
