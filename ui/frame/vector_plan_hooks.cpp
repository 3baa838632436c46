/*
 * Turns a frame's render plan or command list into one binary request, passes it to a compiled
 * hook and copies the checked answer into the caller's list. Both planners work in the same order:
 * count the matching commands, size two buffers, write the request, call the hook, validate, then
 * decode. The validator reads request and answer side by side, so the request bytes must stay
 * unchanged until it has run. The header's byte offsets bind the writers, the validator and the
 * decoders together; moving a field means changing all of them.
 */
#include "ui/frame/vector_plan_hooks.h"

#include <cstring>
#include <span>

#include "ui/frame/internal/hook_buffer.h"
#include "ui/runtime/compiled_hook.h"
#include "ui/runtime/packet_fields.h"
#include "ui/runtime/panic.h"

namespace ui::frame {
namespace {

namespace vw = vector_wire;

// Counts and indices are 64-bit here but 32-bit in the message. A larger value panics, because a
// truncated one would describe a different request.
std::uint32_t wire(std::uint64_t v) noexcept {
  if (v > 0xFFFFFFFFu) frameworkPanic("glyph atlas integer overflow");
  return static_cast<std::uint32_t>(v);
}

// Byte size of a message: header, items, then extra bytes. The limit is tested by division before
// the multiplication, so the product cannot wrap. Two path items with three elements between them
// give 16 + 72 * 2 + 84 = 244.
std::size_t sized(std::uint64_t items, std::size_t each, std::uint64_t extra = 0) noexcept {
  if (items > (SIZE_MAX / 2) / each || extra > SIZE_MAX / 2) frameworkPanic("vector resource size overflow");
  return vw::kHeader + each * items + extra;
}

// Copies through memcpy, so the address needs no 8-byte alignment; the value is read in the host's
// byte order.
std::uint64_t get64(const std::uint8_t* at) noexcept {
  std::uint64_t v;
  std::memcpy(&v, at, 8);
  return v;
}

void putRect(std::uint8_t* at, const RenderRect& r) noexcept {
  putF(at, r.x), putF(at + 4, r.y), putF(at + 8, r.width), putF(at + 12, r.height);
}
RenderRect readRect(const std::uint8_t* at) noexcept { return {getF(at), getF(at + 4), getF(at + 8), getF(at + 12)}; }

// Only the low four bits of kind select the command, so higher bits must be masked off before
// comparing.
bool isPath(const RenderPlanEntry& e) noexcept {
  const std::uint8_t k = e.command.kind & 15;
  return k == static_cast<std::uint8_t>(RenderCommandKind::FillPath) ||
         k == static_cast<std::uint8_t>(RenderCommandKind::StrokePath);
}

bool isEffect(const RenderCommand& c) noexcept {
  const std::uint8_t k = c.kind & 15;
  return k == static_cast<std::uint8_t>(RenderCommandKind::Shadow) || k == static_cast<std::uint8_t>(RenderCommandKind::Blur);
}

}  // namespace

// Checks an answer against the request it belongs to and returns false at the first broken rule.
// Sizes come first, since the later reads at fixed offsets rely on them.
bool validateVectorPlanResult(const std::uint8_t* q, std::size_t requestSize, const std::uint8_t* r,
                              std::size_t resultSize, std::uint64_t capacity) noexcept {
  if (requestSize < vw::kHeader || resultSize < vw::kHeader) return false;
  // Third byte of the first request word. On a little-endian host 0x0301013F is stored as 3F 01 01
  // 03, giving sub-kind 1, and the low half 0x013F is operation 319.
  const std::uint8_t sub = q[2];
  if (sub > 1) return false;
  const std::size_t itemSize = sub == vw::kPaths ? vw::kPathItem : vw::kEffectItem;
  const std::size_t entrySize = sub == vw::kPaths ? vw::kPathEntry : vw::kEffectItem;
  const std::uint64_t items = get32(q + 4);
  // A lower bound only: a path request also carries its elements behind the items. Dividing the
  // size avoids multiplying an unchecked count.
  if ((requestSize - vw::kHeader) / itemSize < items) return false;
  const std::uint64_t count = get32(r), status = get32(r + 4);
  // The size must match the count exactly, so two path entries need 16 + 88 * 2 = 192 bytes. This
  // also keeps the entry reads below inside the answer.
  if (count > items || count > capacity || resultSize != vw::kHeader + entrySize * count) return false;
  // Status 1 reports a full list and is accepted only when the count equals the capacity. The last
  // two header words must be zero.
  if (status > 1 || (status == 1 && count != capacity) || get32(r + 8) != 0 || get32(r + 12) != 0) return false;
  // Cursor over the request items. It only moves forward, so one pass matches all entries,
  // provided that the request lists its indices in ascending order.
  std::uint64_t next = 0;
  for (std::uint64_t k = 0; k < count; ++k) {
    const std::uint8_t* e = r + vw::kHeader + entrySize * k;
    // With items 2, 5, 9 and entries 5, 9 the cursor skips 2, takes 5, then takes 9. A repeated 5
    // would be compared with item 9 and fail, as would an index the request never listed.
    const std::uint32_t index = get32(e);
    while (next < items && get32(q + vw::kHeader + itemSize * next) < index) ++next;
    if (next == items) return false;
    const std::uint8_t* item = q + vw::kHeader + itemSize * next++;
    // The identifying fields must come back byte for byte: index, stroke flag, id and bounds for a
    // path, or index, blur flag and id for an effect.
    if (std::memcmp(item, e, sub == vw::kPaths ? 40 : 16) != 0) return false;
    if (sub == vw::kPaths) {
      const std::uint32_t t = get32(item + 68);
      const std::uint32_t elements = get32(e + 40), subpaths = get32(e + 44), lines = get32(e + 48),
                          quads = get32(e + 52), cubics = get32(e + 56), segments = get32(e + 60),
                          vertices = get32(e + 64), indices = get32(e + 68);
      // A path without elements may not appear in the answer, and an entry must have both vertices
      // and indices.
      if (t == 0 || elements != t || vertices == 0 || indices == 0 || get32(e + 76) != 0) return false;
      if (subpaths > t || lines > t || quads > t || cubics > t) return false;
      // The products are 64-bit because 72 * t can exceed 32 bits. Five elements allow at most 60
      // segments, 240 vertices and 360 indices.
      if (std::uint64_t{segments} > 12ull * t || std::uint64_t{vertices} > 48ull * t || std::uint64_t{indices} > 72ull * t)
        return false;
    } else if (get32(e + 72) != 0 || get32(e + 76) != 0) {
      return false;
    }
  }
  return true;
}

// Walks the plan twice with the same isPath test: once to size the request, once to fill it. Both
// walks must select the same entries, or the writes would not fit the buffer.
PlatformError planPathGeometryThroughHook(ExtensionHook hook, const RenderPlanEntry* plan, std::uint64_t planCount,
                                          PlanList<PathGeometryEntry>& list) noexcept {
  // Stays zero until the answer has been validated and copied.
  list.count = 0;
  std::uint64_t paths = 0, elementBytes = 0;
  for (std::uint64_t i = 0; i < planCount; ++i) {
    if (!isPath(plan[i])) continue;
    ++paths;
    const RenderCommand& c = plan[i].command;
    const std::uint64_t n = (c.kind & 15) == static_cast<std::uint8_t>(RenderCommandKind::StrokePath) ? c.strokePath.path.count
                                                                                                     : c.fillPath.path.count;
    // Limits the count before it is multiplied by the 28-byte element size.
    if (n > (SIZE_MAX / 4) / vw::kElementSize) frameworkPanic("vector resource size overflow");
    elementBytes += vw::kElementSize * n;
  }
  const std::size_t length = sized(paths, vw::kPathItem, elementBytes);
  // No more entries can come back than there are paths or list slots. Five paths and a capacity of
  // three need 16 + 88 * 3 = 280 bytes.
  const std::uint64_t most = paths < list.capacity ? paths : list.capacity;
  const std::size_t capacity = sized(most, vw::kPathEntry);
  HookBuffer request(length, "vector resource allocation failed");
  HookBuffer result(capacity, "vector resource allocation failed");
  std::uint8_t* q = request.data();
  put32(q, 0x0300013Fu);
  put32(q + 4, wire(paths));
  put32(q + 8, wire(list.capacity));
  std::uint8_t* item = q + vw::kHeader;
  // Elements start behind the last item, at offset 160 for two paths. Items store no element
  // offset, so a reader finds a path's elements by adding up the counts of the items before it.
  std::uint8_t* element = item + vw::kPathItem * paths;
  for (std::uint64_t i = 0; i < planCount; ++i) {
    const RenderPlanEntry& e = plan[i];
    if (!isPath(e)) continue;
    const bool stroke = (e.command.kind & 15) == static_cast<std::uint8_t>(RenderCommandKind::StrokePath);
    const RenderPath& path = stroke ? e.command.strokePath.path : e.command.fillPath.path;
    // Position in the whole plan, not among the paths. It rises from item to item, which the
    // validator's cursor depends on.
    put32(item, wire(i));
    put32(item + 4, stroke ? 1 : 0);
    put32(item + 8, e.hasElementId != 0 ? 1 : 0);
    put64(item + 16, e.hasElementId != 0 ? e.elementId : 0);
    putRect(item + 24, {e.deviceBounds.x, e.deviceBounds.y, e.deviceBounds.width, e.deviceBounds.height});
    const RenderTransform& t = e.transform;
    putF(item + 40, t.a), putF(item + 44, t.b), putF(item + 48, t.c), putF(item + 52, t.d);
    putF(item + 56, t.e), putF(item + 60, t.f);
    putF(item + 64, stroke ? e.command.strokePath.strokeWidth : 0.0f);
    put32(item + 68, wire(path.count));
    item += vw::kPathItem;
    for (std::uint64_t k = 0; k < path.count; ++k, element += vw::kElementSize) {
      const PathElement& p = path.elements[k];
      put32(element, p.verb & 7u);
      // All three points are written whatever the verb, which keeps the element at 4 + 3 * 8 = 28
      // bytes.
      for (int v = 0; v < 3; ++v) putF(element + 4 + 8 * v, p.points[v].x), putF(element + 8 + 8 * v, p.points[v].y);
    }
  }
  std::uint8_t* r = result.data();
  const std::size_t written =
      callCompiledHook(hook, q, length, std::span<std::uint8_t>(r, capacity),
                       CompiledAnswerSize{0, capacity, "invalid compiled vector geometry result"});
  // Must come before decoding: the check that the count fits the capacity is what bounds the
  // writes to list.entries.
  requireCompiled(validateVectorPlanResult(q, length, r, written, list.capacity), "invalid compiled vector geometry result");
  const std::uint32_t n = get32(r);
  for (std::uint32_t k = 0; k < n; ++k) {
    const std::uint8_t* e = r + vw::kHeader + vw::kPathEntry * k;
    PathGeometryEntry& out = list.entries[k];
    out.planIndex = get32(e);
    out.stroke = get32(e + 4) & 1u;
    out.hasElementId = get32(e + 8) != 0 ? 1 : 0;
    out.elementId = get64(e + 16);
    out.bounds = readRect(e + 24);
    out.elementCount = get32(e + 40), out.subpathCount = get32(e + 44), out.lineCount = get32(e + 48);
    out.quadraticCount = get32(e + 52), out.cubicCount = get32(e + 56), out.segmentCount = get32(e + 60);
    out.vertexCount = get32(e + 64), out.indexCount = get32(e + 68);
    out.strokeWidth = getF(e + 72);
    out.key = get64(e + 80);
  }
  list.count = n;
  // A full list is still usable: the entries that fit have been copied and counted before this
  // result is returned.
  return get32(r + 4) == 1 ? PlatformError::PathGeometryListFull : PlatformError::Success;
}

// Same course as the path planner, but over raw commands and with fixed-size items only, so no
// variable part follows them.
PlatformError planVisualEffectsThroughHook(ExtensionHook hook, const RenderCommand* commands, std::uint64_t count,
                                           PlanList<VisualEffectEntry>& list) noexcept {
  list.count = 0;
  std::uint64_t effects = 0;
  for (std::uint64_t i = 0; i < count; ++i) effects += isEffect(commands[i]) ? 1 : 0;
  const std::size_t length = sized(effects, vw::kEffectItem);
  const std::uint64_t most = effects < list.capacity ? effects : list.capacity;
  const std::size_t capacity = sized(most, vw::kEffectItem);
  HookBuffer request(length, "vector resource allocation failed");
  HookBuffer result(capacity, "vector resource allocation failed");
  std::uint8_t* q = request.data();
  put32(q, 0x0301013Fu);
  put32(q + 4, wire(effects));
  put32(q + 8, wire(list.capacity));
  std::uint8_t* item = q + vw::kHeader;
  for (std::uint64_t i = 0; i < count; ++i) {
    const RenderCommand& c = commands[i];
    if (!isEffect(c)) continue;
    const bool blur = (c.kind & 15) == static_cast<std::uint8_t>(RenderCommandKind::Blur);
    put32(item, wire(i));
    put32(item + 4, blur ? 1 : 0);
    if (blur) {
      put64(item + 8, c.blur.elementId);
      putRect(item + 16, c.blur.rect);
      // A blur's radius takes the slot of a shadow's blur, so the decoder reads one offset for
      // both.
      putF(item + 56, c.blur.radius);
    } else {
      const ShadowCommand& s = c.shadow;
      put64(item + 8, s.elementId);
      putRect(item + 16, s.rect);
      putF(item + 32, s.radii.topLeft), putF(item + 36, s.radii.topRight);
      putF(item + 40, s.radii.bottomRight), putF(item + 44, s.radii.bottomLeft);
      putF(item + 48, s.dx), putF(item + 52, s.dy), putF(item + 56, s.blur), putF(item + 60, s.spread);
      putF(item + 64, s.color.r), putF(item + 68, s.color.g), putF(item + 72, s.color.b), putF(item + 76, s.color.a);
    }
    item += vw::kEffectItem;
  }
  std::uint8_t* r = result.data();
  const std::size_t written = callCompiledHook(hook, q, length, std::span<std::uint8_t>(r, capacity),
                                               CompiledAnswerSize{0, capacity, "invalid compiled vector effect result"});
  requireCompiled(validateVectorPlanResult(q, length, r, written, list.capacity), "invalid compiled vector effect result");
  const std::uint32_t n = get32(r);
  for (std::uint32_t k = 0; k < n; ++k) {
    const std::uint8_t* e = r + vw::kHeader + vw::kEffectItem * k;
    VisualEffectEntry& out = list.entries[k];
    out.commandIndex = get32(e);
    out.blurFlag = get32(e + 4) & 1u;
    out.elementId = get64(e + 8);
    // Presence is not sent for effects; an id of zero stands for no id.
    out.hasElementId = out.elementId != 0 ? 1 : 0;
    const RenderRect x = readRect(e + 16);
    out.extent = {x.x, x.y, x.width, x.height, 1};
    out.radii = {getF(e + 32), getF(e + 36), getF(e + 40), getF(e + 44)};
    out.offsetX = getF(e + 48), out.offsetY = getF(e + 52);
    out.blur = getF(e + 56), out.spread = getF(e + 60);
    // Entry and item are both 80 bytes, but they differ from offset 64: the item has the colour
    // there, the entry its key.
    out.key = get64(e + 64);
  }
  list.count = n;
  return get32(r + 4) == 1 ? PlatformError::VisualEffectListFull : PlatformError::Success;
}

}  // namespace ui::frame
