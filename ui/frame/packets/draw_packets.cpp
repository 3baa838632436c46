/*
 * Turns the visible entries of a render plan into draw packets with stable names and content
 * hashes. gatherDrawPackets tests each entry's bounds against the viewport, buildGpuPayload copies
 * its command into a flat payload, packetContentIdentity hashes that payload, and packetObjectId
 * takes the element id or a second hash. Packets, payloads and a sort index share one scratch
 * block per thread, so a returned list holds only until the same thread gathers again. A visible
 * entry without a payload kind, or two packets with one object id, withholds the whole list.
 */
#include "ui/frame/packets/draw_packets.h"

#include <sys/mman.h>

#include <algorithm>

#include "ui/frame/commands/content_hash.h"

namespace ui::frame {

namespace {

// Moves the origin before the extent changes sign, so the area stays the same: {20, 0, -10, 5}
// becomes {10, 0, 10, 5}. A NaN extent fails both tests and passes through unchanged.
RenderRect normalised(RenderRect r) noexcept {
  if (r.width < 0) r.x += r.width, r.width = -r.width;
  if (r.height < 0) r.y += r.height, r.height = -r.height;
  return r;
}

// 0 none, 1 colour, 2 gradient.
std::uint8_t paintKindOf(const Paint& p) noexcept { return (p.tag & 1) != 0 ? 2 : 1; }

// Slot n of packets and of payloads describes the same entry. The order array is only an index for
// the duplicate check, so sorting it leaves the packets in plan order.
struct PacketScratch {
  DrawPacket packets[kMaxDrawPackets];
  GpuPayload payloads[kMaxDrawPackets];
  std::uint32_t order[kMaxDrawPackets];
};

// Only this pointer sits in thread storage; the block itself is mapped by the first gather that
// gets past the viewport test.
thread_local PacketScratch* tPacketScratch = nullptr;

// This thread's scratch, or null when its pages cannot be had; the next call tries again.
PacketScratch* packetScratch() noexcept {
  // Bound by reference, so the assignment below is what later calls find. When the mapping fails
  // it stays null.
  PacketScratch*& scratch = tPacketScratch;
  if (scratch == nullptr) {
    // Anonymous pages arrive zeroed and are backed as they are touched, so a small frame does not
    // pay for the full arrays. Failure is reported as MAP_FAILED, not as null.
    void* p = ::mmap(nullptr, sizeof(PacketScratch), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) return nullptr;
    scratch = static_cast<PacketScratch*>(p);
  }
  return scratch;
}

std::uint64_t hashRectFields(std::uint64_t h, const RenderRect& r) noexcept { return hashRect(h, r); }

float zeroBelow(float v) noexcept { return v < 0 ? 0.0f : v; }  // -0.0 and NaN stay as they are

}  // namespace

// Resets the payload and fills the fields shared by all commands, then those of the command kind.
// A command that returns early keeps kind None and drawable 0. Path elements, text and glyphs are
// still reached through the command's pointers, so that memory must outlive the use of the
// payload.
void buildGpuPayload(GpuPayload& p, const RenderPlanEntry& e, std::uint64_t planIndex) noexcept {
  p = GpuPayload{};
  p.planIndex = planIndex;
  p.elementId = e.hasElementId != 0 ? e.elementId : 0;
  p.hasElementId = e.hasElementId != 0 ? 1 : 0;
  p.deviceBounds = {e.deviceBounds.x, e.deviceBounds.y, e.deviceBounds.width, e.deviceBounds.height};
  p.clip = e.clip;
  p.opacity = e.opacity;
  p.transform = e.transform;
  // Value initialisation leaves kind 0, which is SolidRect, so None has to be set explicitly for
  // the early returns below.
  p.kind = GpuPayloadKind::None;
  const RenderCommand& c = e.command;
  // Relies on each gradient kind directly following its solid twin in GpuPayloadKind: SolidLine is
  // 6 and GradientLine is 7. Reordering that enum breaks the addition.
  auto rectLike = [&](GpuPayloadKind solid, const Paint& paint, std::uint8_t geometry) {
    p.paint = paint;
    p.paintKind = paintKindOf(paint);
    const bool gradient = p.paintKind == 2;
    p.kind = static_cast<GpuPayloadKind>(static_cast<std::uint8_t>(solid) + (gradient ? 1 : 0));
    p.pipeline = gradient ? GpuPipeline::Gradient : GpuPipeline::Solid;
    p.usesSampling = gradient ? 1 : 0;
    p.geometryKind = geometry;
  };
  // The low four bits select the command; higher bits are ignored.
  switch (static_cast<RenderCommandKind>(c.kind & 15)) {
    case RenderCommandKind::FillRect:
      rectLike(GpuPayloadKind::SolidRect, c.fillRect.paint, 1);
      p.rect = normalised(c.fillRect.rect);
      break;
    case RenderCommandKind::FillRoundedRect:
      rectLike(GpuPayloadKind::SolidRoundedRect, c.fillRoundedRect.paint, 2);
      p.rect = normalised(c.fillRoundedRect.rect);
      p.radii = c.fillRoundedRect.radii;
      break;
    case RenderCommandKind::StrokeRect:
      rectLike(GpuPayloadKind::SolidStrokeRect, c.strokeRect.paint, 3);
      p.rect = normalised(c.strokeRect.rect);
      p.radii = c.strokeRect.radii;
      // Both widths are set because the content hash reads strokeWidth for every payload and
      // geometryStrokeWidth for geometry kinds 3 and 4. A stroked path sets strokeWidth alone.
      p.geometryStrokeWidth = p.strokeWidth = c.strokeRect.strokeWidth;
      break;
    case RenderCommandKind::DrawLine:
      rectLike(GpuPayloadKind::SolidLine, c.line.paint, 4);
      p.lineStart = c.line.start;
      p.lineEnd = c.line.end;
      p.geometryStrokeWidth = p.strokeWidth = c.line.strokeWidth;
      break;
    case RenderCommandKind::FillPath:
    case RenderCommandKind::StrokePath: {
      const bool stroke = (c.kind & 15) == static_cast<std::uint8_t>(RenderCommandKind::StrokePath);
      const Paint& paint = stroke ? c.strokePath.paint : c.fillPath.paint;
      p.paint = paint;
      p.paintKind = paintKindOf(paint);
      p.kind = stroke ? GpuPayloadKind::PathStroke : GpuPayloadKind::PathFill;
      p.pipeline = GpuPipeline::Path;
      p.usesPath = 1;
      p.usesSampling = p.paintKind == 2 ? 1 : 0;
      p.geometryKind = 5;
      p.pathElements = stroke ? c.strokePath.path.elements : c.fillPath.path.elements;
      p.pathCount = stroke ? c.strokePath.path.count : c.fillPath.path.count;
      if (stroke) {
        p.strokeWidth = c.strokePath.strokeWidth;
        p.roundCap = c.strokePath.roundCap & 1;
      }
      break;
    }
    case RenderCommandKind::DrawImage:
      p.kind = GpuPayloadKind::Image;
      p.pipeline = GpuPipeline::Image;
      p.usesImage = p.usesSampling = 1;
      p.imageId = c.image.imageId;
      p.imageSource = c.image.source;
      p.hasImageSource = c.image.hasSource != 0 ? 1 : 0;
      p.imageDestination = normalised(c.image.destination);
      p.imageOpacity = c.image.opacity;
      p.imageRadii = c.image.radii;
      p.imageFit = c.image.fit & 3;
      p.imageSmoothing = c.image.smoothing & 1;
      p.hasImage = 1;
      break;
    case RenderCommandKind::DrawText: {
      const TextSource& s = c.text.source;
      // Runs before any text field is set, so a refused glyph leaves kind None. Index 65535 passes
      // and 65536 refuses the whole command.
      for (std::uint64_t g = 0; g < s.glyphCount; ++g)
        if (s.glyphs[g].glyphIndex > 65535) return;  // beyond what the GPU glyph path addresses
      p.kind = GpuPayloadKind::Text;
      p.pipeline = GpuPipeline::Text;
      // Text is given a plain colour paint too, so the paint branch of the content hash sees its
      // colour as it would for a solid shape.
      p.paint.tag = 0;
      p.paint.color = c.text.color;
      p.paintKind = 1;
      p.text = c.text.source;
      p.textColor = c.text.color;
      p.hasText = 1;
      p.usesSampling = p.usesText = 1;
      p.usesTextLayout = s.hasLayout != 0 ? 1 : 0;
      break;
    }
    case RenderCommandKind::Shadow: {
      const ShadowCommand& s = c.shadow;
      const RenderRect r = normalised(s.rect);
      // The hash walks these values by position. It must read as many as are stored here, 16 for a
      // shadow and 5 for a blur.
      const float v[16] = {r.x, r.y, r.width, r.height, s.radii.topLeft, s.radii.topRight, s.radii.bottomRight,
                           s.radii.bottomLeft, s.dx, s.dy, s.blur, s.spread, s.color.r, s.color.g, s.color.b, s.color.a};
      std::copy(v, v + 16, p.effect);
      p.effectKind = 1;
      p.kind = GpuPayloadKind::Shadow;
      p.pipeline = GpuPipeline::Shadow;
      p.usesSampling = p.usesEffect = 1;
      break;
    }
    case RenderCommandKind::Blur: {
      const RenderRect r = normalised(c.blur.rect);
      const float v[5] = {r.x, r.y, r.width, r.height, c.blur.radius};
      std::copy(v, v + 5, p.effect);
      p.effectKind = 2;
      p.kind = GpuPayloadKind::Blur;
      p.pipeline = GpuPipeline::Blur;
      p.usesSampling = p.usesEffect = 1;
      break;
    }
    // Commands without a case keep kind None; one that is visible costs the frame its packet list.
    default: return;
  }
  p.drawable = 1;
}

// Folds the payload's fields in a fixed order, with a presence byte before optional blocks so that
// an absent block and a present one differ. The plan index is left out: an entry that only moves
// within the plan keeps its identity.
std::uint64_t packetContentIdentity(const GpuPayload& p) noexcept {
  std::uint64_t h = fnvByte(kPacketContentSeed, static_cast<std::uint8_t>(p.kind));
  h = hashRectFields(h, p.deviceBounds);
  h = fnvF32(fnvF32(h, p.opacity), p.strokeWidth);
  h = fnvU64(h, p.roundCap & 1u);
  h = fnvOptionalU64(h, p.hasElementId != 0, p.elementId);
  h = hashTransform(hashOptionalRect(h, p.clip), p.transform);
  h = fnvByte(h, p.geometryKind);
  switch (p.geometryKind) {
    case 1: h = hashRect(h, p.rect); break;
    case 2: h = hashRadii(hashRect(h, p.rect), p.radii); break;
    case 3: h = fnvF32(hashRadii(hashRect(h, p.rect), p.radii), p.geometryStrokeWidth); break;
    case 4:
      h = fnvF32(fnvF32(fnvF32(fnvF32(fnvF32(h, p.lineStart.x), p.lineStart.y), p.lineEnd.x), p.lineEnd.y),
                 p.geometryStrokeWidth);
      break;
    case 5: h = hashPathElements(h, p.pathElements, p.pathCount); break;
    default: break;
  }
  h = fnvByte(h, p.paintKind);
  if (p.paintKind == 1) {
    h = fnvF32(fnvF32(fnvF32(fnvF32(h, p.paint.color.r), p.paint.color.g), p.paint.color.b), p.paint.color.a);
  } else if (p.paintKind == 2) {
    const auto& g = p.paint.gradient;
    h = fnvF32(fnvF32(fnvF32(fnvF32(h, g.start.x), g.start.y), g.end.x), g.end.y);
    // The count goes in ahead of the stops, so the length of the run is part of the hash.
    h = fnvU64(h, g.stopCount);
    for (std::uint64_t i = 0; i < g.stopCount; ++i)
      h = fnvF32(fnvF32(fnvF32(fnvF32(fnvF32(h, g.stops[i].offset), g.stops[i].r), g.stops[i].g), g.stops[i].b),
                 g.stops[i].a);
  }
  if (p.hasImage == 0) {
    h = fnvByte(h, 0);
  } else {
    h = fnvU64(fnvByte(h, 1), p.imageId);
    h = hashOptionalRect(h, CommandExtent{p.imageSource.x, p.imageSource.y, p.imageSource.width, p.imageSource.height,
                                          p.hasImageSource});
    h = fnvF32(hashRect(h, p.imageDestination), p.imageOpacity);
    h = hashRadii(fnvU64(fnvU64(h, p.imageFit & 3u), p.imageSmoothing & 1u), p.imageRadii);
  }
  if (p.hasText == 0) {
    h = fnvByte(h, 0);
  } else {
    const TextSource& s = p.text;
    h = fnvU64(fnvByte(h, 1), s.face);
    h = fnvF32(fnvF32(fnvF32(h, s.size), s.originX), s.originY);
    h = fnvF32(fnvF32(fnvF32(fnvF32(h, p.textColor.r), p.textColor.g), p.textColor.b), p.textColor.a);
    // An empty text is skipped altogether, so its pointer is not used and may be null.
    if (s.textLength != 0) h = fnvBytes(h, s.text, s.textLength);
    h = fnvU64(h, s.glyphCount);
    for (std::uint64_t i = 0; i < s.glyphCount; ++i) {
      const PositionedGlyph& g = s.glyphs[i];
      h = fnvU64(fnvU32(h, g.glyphIndex), g.face);
      h = fnvF32(fnvF32(fnvF32(h, g.offsetX), g.offsetY), g.advance);
      h = fnvU64(fnvU64(h, g.byteStart), g.byteLength);
    }
    if (s.hasLayout == 0) {
      h = fnvByte(h, 0);
    } else {
      // Negative sizes count as 0, so a maxWidth of -1 and one of -5 give the same identity.
      h = fnvF32(fnvF32(fnvByte(h, 1), zeroBelow(s.layout.maxWidth)), zeroBelow(s.layout.lineHeight));
      h = fnvU64(fnvU64(h, s.layout.wrap & 3u), s.layout.align & 3u);
      // Enters the hash only when set; a layout without it adds nothing here.
      if ((s.layout.overflow & 1) != 0) h = fnvU64(fnvText(h, "text_overflow"), 1);
    }
  }
  h = fnvByte(h, p.effectKind);
  const int values = p.effectKind == 1 ? 16 : p.effectKind == 2 ? 5 : 0;
  for (int i = 0; i < values; ++i) h = fnvF32(h, p.effect[i]);
  return h;
}

// An element id stays the same whatever the entry draws. An anonymous entry is named by position
// and content, so a new colour or a new plan index makes it a different object.
std::uint64_t packetObjectId(const GpuPayload& p, std::uint64_t contentIdentity) noexcept {
  if (p.hasElementId != 0) return p.elementId;
  return fnvU64(fnvU64(kPacketObjectSeed, p.planIndex), contentIdentity);
}

bool drawPacketScratchMappedForTesting() noexcept { return tPacketScratch != nullptr; }

DrawPacketList gatherDrawPackets(const RenderPlanEntry* plan, std::uint64_t count, float viewportWidth,
                                 float viewportHeight, const CommandExtent& fallback) noexcept {
  const DrawPacketList none{nullptr, nullptr, 0};
  RenderRect view = normalised({0, 0, viewportWidth, viewportHeight});
  // Written as a negated comparison so that a NaN extent also falls back.
  if (!(view.width > 0) || !(view.height > 0)) {
    if (fallback.present == 0) return none;
    view = normalised({fallback.x, fallback.y, fallback.width, fallback.height});
  }
  // The packets live in the scratch: without its pages the frame has no packet list, and its
  // damage comes from the scene changes.
  PacketScratch* scratch = packetScratch();
  if (scratch == nullptr) return none;
  PacketScratch& s = *scratch;
  std::uint64_t n = 0;
  for (std::uint64_t i = 0; i < count; ++i) {
    const RenderRect b = normalised({plan[i].deviceBounds.x, plan[i].deviceBounds.y, plan[i].deviceBounds.width,
                                     plan[i].deviceBounds.height});
    if (!(b.width > 0) || !(b.height > 0) || !(view.width > 0) || !(view.height > 0)) continue;
    const float x0 = std::max(b.x, view.x), y0 = std::max(b.y, view.y);
    const float x1 = std::min(b.x + b.width, view.x + view.width), y1 = std::min(b.y + b.height, view.y + view.height);
    // The overlap must be positive. In a view 100 wide, an entry starting at x 100 has x0 = x1 =
    // 100 and is skipped.
    if (!(x1 - x0 > 0) || !(y1 - y0 > 0)) continue;
    // Tested before slot n is written, and n counts visible entries only, so entries outside the
    // view do not use up the limit.
    if (n >= kMaxDrawPackets) return none;
    GpuPayload& payload = s.payloads[n];
    buildGpuPayload(payload, plan[i], i);
    // Drops the whole list rather than the one packet, so a list that is returned lacks nothing
    // that is visible.
    if (payload.kind == GpuPayloadKind::None) return none;
    const std::uint64_t identity = packetContentIdentity(payload);
    // The plan index is i, not n, since skipped entries make the two drift apart. The bounds keep
    // their planned sign, while the test above used normalised ones.
    s.packets[n] = {packetObjectId(payload, identity), identity, static_cast<std::uint32_t>(i),
                    RenderRect{plan[i].deviceBounds.x, plan[i].deviceBounds.y, plan[i].deviceBounds.width,
                               plan[i].deviceBounds.height}};
    ++n;
  }
  // Sorting the index brings equal ids next to each other, so comparing neighbours finds every
  // duplicate: ids 7, 3, 7 are visited as 3, 7, 7 and give no list.
  if (n >= 2) {
    for (std::uint32_t k = 0; k < n; ++k) s.order[k] = k;
    std::sort(s.order, s.order + n,
              [&](std::uint32_t a, std::uint32_t b) { return s.packets[a].objectId < s.packets[b].objectId; });
    for (std::uint64_t k = 1; k < n; ++k)
      if (s.packets[s.order[k]].objectId == s.packets[s.order[k - 1]].objectId) return none;
  }
  return {s.packets, s.payloads, n};
}

}  // namespace ui::frame
