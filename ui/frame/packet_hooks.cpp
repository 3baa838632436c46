// Divisions: the growable fact buffer; packet facts; prepareDrawPackets; the compiled gather.
#include "ui/frame/packet_hooks.h"

#include <cstdlib>
#include <cstring>
#include <span>

#include "ui/frame/frame_hooks.h"
#include "ui/frame/gpu_planning.h"
#include "ui/frame/internal/hook_buffer.h"
#include "ui/runtime/compiled_hook.h"
#include "ui/runtime/packet_fields.h"
#include "ui/runtime/panic.h"

namespace ui::frame {
namespace {

namespace pw = packet_wire;

// The request of a preparation: it starts at 176 bytes and grows to needed + needed / 2 + 128.
class FactBuffer {
 public:
  FactBuffer() noexcept { reserve(176); }
  // The destructor frees bytes_, so a copy holding the same pointer would free it a second time.
  FactBuffer(const FactBuffer&) = delete;
  FactBuffer& operator=(const FactBuffer&) = delete;
  ~FactBuffer() { std::free(bytes_); }

  void u32(std::uint32_t v) noexcept { put32(grow(4), v); }
  // The low half goes first, and the comma operator fixes that order: 0x0000000200000001 is
  // written as 1, then 2.
  void u64(std::uint64_t v) noexcept { u32(static_cast<std::uint32_t>(v)), u32(static_cast<std::uint32_t>(v >> 32)); }
  void f32(float v) noexcept { putF(grow(4), v); }
  void bytes(const void* from, std::size_t n) noexcept {
    // An empty run is skipped because its source pointer may be null, which memcpy does not permit
    // even for zero bytes.
    if (n != 0) std::memcpy(grow(n), from, n);
  }
  void rect(const RenderRect& r) noexcept { f32(r.x), f32(r.y), f32(r.width), f32(r.height); }
  void radii(const CornerRadii& r) noexcept { f32(r.topLeft), f32(r.topRight), f32(r.bottomRight), f32(r.bottomLeft); }
  [[nodiscard]] std::uint8_t* data() noexcept { return bytes_; }
  [[nodiscard]] std::size_t size() const noexcept { return size_; }
  // Hands out the next n bytes uninitialised, so the caller has to fill them. With 170 of 176
  // bytes used, asking for 10 needs 180 and makes the capacity 180 + 90 + 128 = 398. The pointer
  // holds only until the next append, because growing may move the whole buffer.
  std::uint8_t* grow(std::size_t n) noexcept {
    if (size_ + n > capacity_) reserve(size_ + n + (size_ + n) / 2 + 128);
    std::uint8_t* at = bytes_ + size_;
    size_ += n;
    return at;
  }

 private:
  void reserve(std::size_t n) noexcept {
    // On the first call bytes_ is null and realloc acts as malloc; later it carries over the bytes
    // already written.
    void* p = std::realloc(bytes_, n);
    if (p == nullptr) frameworkPanic("packet fact allocation failed");
    bytes_ = static_cast<std::uint8_t*>(p);
    capacity_ = n;
  }
  std::uint8_t* bytes_ = nullptr;
  std::size_t size_ = 0, capacity_ = 0;
};

// Narrows a count to its 32-bit wire word. A larger count panics, since a truncated one would no
// longer match the number of elements written after it.
std::uint32_t factCount(std::uint64_t v) noexcept {
  if (v > 0xFFFFFFFFu) frameworkPanic("packet fact exceeds wire range");
  return static_cast<std::uint32_t>(v);
}

// The facts of one payload, in wire order.
void appendFacts(FactBuffer& b, const GpuPayload& p) noexcept {
  // Enumerations are masked and flags reduced to 0 or 1, so stray high bits in a payload never
  // reach the wire. Optional parts follow a presence word: an absent element id takes 4 bytes in
  // all, a present one 12.
  b.u32(static_cast<std::uint32_t>(p.kind) & 15u);
  b.u32(p.roundCap & 1u);
  b.u64(p.planIndex);
  b.u32(p.hasElementId != 0 ? 1 : 0);
  if (p.hasElementId != 0) b.u64(p.elementId);
  b.rect(p.deviceBounds);
  b.f32(p.opacity);
  b.f32(p.strokeWidth);
  b.u32(p.clip.present != 0 ? 1 : 0);
  if (p.clip.present != 0) b.rect({p.clip.x, p.clip.y, p.clip.width, p.clip.height});
  const RenderTransform& t = p.transform;
  b.f32(t.a), b.f32(t.b), b.f32(t.c), b.f32(t.d), b.f32(t.e), b.f32(t.f);
  // The masked value is both the tag written and the case chosen, so the tag agrees with the
  // fields after it. Values 0, 6 and 7 write the tag alone.
  const std::uint8_t geometry = p.geometryKind & 7;
  b.u32(geometry);
  switch (geometry) {
    case 1: b.rect(p.rect); break;
    case 2: b.rect(p.rect), b.radii(p.radii); break;
    case 3: b.rect(p.rect), b.radii(p.radii), b.f32(p.geometryStrokeWidth); break;
    case 4: b.f32(p.lineStart.x), b.f32(p.lineStart.y), b.f32(p.lineEnd.x), b.f32(p.lineEnd.y), b.f32(p.geometryStrokeWidth); break;
    case 5:
      b.u32(factCount(p.pathCount));
      for (std::uint64_t k = 0; k < p.pathCount; ++k) {
        const PathElement& e = p.pathElements[k];
        b.u32(e.verb & 7u);
        // All the points of an element are written whatever its verb, so path elements have one
        // fixed size on the wire.
        for (const RenderPoint& pt : e.points) b.f32(pt.x), b.f32(pt.y);
      }
      break;
    default: break;
  }
  const std::uint8_t paint = p.paintKind & 3;
  b.u32(paint);
  if (paint == 1) {
    b.f32(p.paint.color.r), b.f32(p.paint.color.g), b.f32(p.paint.color.b), b.f32(p.paint.color.a);
  } else if (paint == 2) {
    const auto& g = p.paint.gradient;
    b.f32(g.start.x), b.f32(g.start.y), b.f32(g.end.x), b.f32(g.end.y);
    b.u32(factCount(g.stopCount));
    for (std::uint64_t k = 0; k < g.stopCount; ++k)
      b.f32(g.stops[k].offset), b.f32(g.stops[k].r), b.f32(g.stops[k].g), b.f32(g.stops[k].b), b.f32(g.stops[k].a);
  }
  b.u32(p.hasImage != 0 ? 1 : 0);
  if (p.hasImage != 0) {
    b.u64(p.imageId);
    b.u32(p.hasImageSource != 0 ? 1 : 0);
    if (p.hasImageSource != 0) b.rect(p.imageSource);
    b.rect(p.imageDestination);
    b.f32(p.imageOpacity);
    b.u32(p.imageFit & 3u);
    b.u32(p.imageSmoothing & 1u);
    b.radii(p.imageRadii);
  }
  const bool text = p.hasText != 0;
  b.u32(text ? 1 : 0);
  if (text) {
    const TextSource& s = p.text;
    b.u64(s.face);
    b.f32(s.size), b.f32(s.originX), b.f32(s.originY);
    b.f32(p.textColor.r), b.f32(p.textColor.g), b.f32(p.textColor.b), b.f32(p.textColor.a);
    b.u32(factCount(s.textLength));
    // The text is not padded, so what follows can begin at any byte offset: after a 5-byte string
    // the glyph count starts 5 bytes past the length word, not 8.
    b.bytes(s.text, s.textLength);
    b.u32(factCount(s.glyphCount));
    for (std::uint64_t k = 0; k < s.glyphCount; ++k) {
      const PositionedGlyph& g = s.glyphs[k];
      b.u32(g.glyphIndex);
      b.u64(g.face);
      b.f32(g.offsetX), b.f32(g.offsetY), b.f32(g.advance);
      b.u64(g.byteStart), b.u64(g.byteLength);
    }
    b.u32(s.hasLayout != 0 ? 1 : 0);
    if (s.hasLayout != 0) {
      b.f32(s.layout.maxWidth), b.f32(s.layout.lineHeight);
      b.u32(s.layout.wrap & 3u), b.u32(s.layout.align & 3u), b.u32(s.layout.overflow & 1u);
    }
  }
  const std::uint8_t effect = p.effectKind & 3;
  b.u32(effect);
  // The effect tag alone settles how many floats follow: 16 for effect 1, 5 for effect 2, none for
  // 0 and 3.
  const int values = effect == 1 ? 16 : effect == 2 ? 5 : 0;
  for (int k = 0; k < values; ++k) b.f32(p.effect[k]);
}

// Walks the records of a preparation request: true when they end exactly at its length.
bool recordsEndAtLength(const std::uint8_t* q, std::size_t length, std::uint64_t n) noexcept {
  std::size_t at = pw::kHeader;
  for (std::uint64_t k = 0; k < n; ++k) {
    if (length - at < 4) return false;
    const std::size_t record = get32(q + at);
    at += 4;
    // Comparing with the bytes left, instead of adding record to at, keeps a huge length word from
    // overflowing the sum.
    if (record > length - at) return false;
    at += record;
  }
  return at == length;
}

}  // namespace

// Writes one length-prefixed record per payload, sends them through the hook and copies back one
// identity per payload, in the same order. False means the program refused; a malformed answer is
// reported as an error text to the hook call instead. The identities are written in either case.
bool prepareDrawPackets(const GpuPayload* payloads, std::uint64_t count, PacketIdentity* identities,
                        std::uint64_t identityCapacity, ExtensionHook hook) noexcept {
  if (identityCapacity != count) frameworkPanic("packet identity storage mismatch");
  if (count > 0xFFFFFFFFu) frameworkPanic("glyph atlas integer overflow");
  FactBuffer request;
  // This pointer goes stale once a record makes the buffer grow, so the header is completed before
  // the loop.
  std::uint8_t* header = request.grow(pw::kHeader);
  std::memset(header, 0, pw::kHeader);
  put16(header, pw::kOperation);
  put32(header + pw::kCount, static_cast<std::uint32_t>(count));
  // Permits a refusal: the answer's refused word may not exceed this one, so with 0 here a refusal
  // would count as invalid.
  put32(header + pw::kMayRefuse, 1);
  for (std::uint64_t k = 0; k < count; ++k) {
    // Kept as an offset, not a pointer, because appendFacts can move the buffer. If the length
    // word sits at 200 and the facts end at 304, the record is 304 - 200 - 4 = 100 bytes.
    const std::size_t lengthAt = request.size();
    request.u32(0);  // the record's length, written once its facts are in
    appendFacts(request, payloads[k]);
    const std::size_t record = request.size() - lengthAt - 4;
    if (record > 0xFFFFFFFFu) frameworkPanic("glyph atlas integer overflow");
    put32(request.data() + lengthAt, static_cast<std::uint32_t>(record));
  }
  // Dividing first shows that the size computed next cannot overflow.
  if (count > (SIZE_MAX - pw::kAnswerHeader) / pw::kIdentitySize) frameworkPanic("packet result too large");
  const std::size_t size = pw::kAnswerHeader + pw::kIdentitySize * count;
  HookBuffer result(size, "packet identity allocation failed");
  static constexpr std::string_view kText = "invalid compiled packet preparation result";
  // Taken after the last append, so the address stays put during the call and the checks that
  // follow it.
  std::uint8_t* q = request.data();
  const std::size_t length = request.size();
  callCompiledHook(hook, q, length, std::span<std::uint8_t>(result.data(), size), exactAnswer(kText),
                   [&](CompiledAnswerView a) -> std::string_view {
                     // The hook receives the request as writable memory, so its header and record
                     // lengths are checked again along with the answer. The order matters: the
                     // length test comes before any header read, and the count bound, at least 4
                     // bytes per record, before the walk over the records.
                     const bool requestKept = length >= pw::kHeader && get32(q) == pw::kOperation &&
                                              q[2] <= 1 && q[3] == 0 && CompiledAnswerView{q, pw::kHeader}.zero(16, 32) &&
                                              get32(q + pw::kZeroWord) == 0 && get32(q + pw::kMayRefuse) <= 1 &&
                                              count <= (length - pw::kHeader) / 4 && recordsEndAtLength(q, length, count);
                     const bool ok = requestKept && a.u32(0) == 1 && a.u32(4) == count &&
                                     a.u32(pw::kRefused) <= get32(q + pw::kMayRefuse) && a.zero(12, pw::kAnswerHeader);
                     return ok ? std::string_view{} : kText;
                   });
  const CompiledAnswerView a{result.data(), size};
  for (std::uint64_t k = 0; k < count; ++k) {
    const std::size_t at = pw::kAnswerHeader + pw::kIdentitySize * k;
    identities[k] = {a.u64(at), a.u64(at + 8)};
  }
  return a.u32(pw::kRefused) == 0;
}

namespace {

struct CompiledPacketScratch {
  DrawPacket packets[kMaxDrawPackets];
  GpuPayload payloads[kMaxDrawPackets];
  PacketIdentity identities[kMaxDrawPackets];
};

// Null when the scratch's pages cannot be had; the next call tries again.
CompiledPacketScratch* compiledPacketScratch() noexcept {
  // Each thread maps its own scratch once and reuses it, so concurrent gathers on different
  // threads do not share packets. Anonymous pages start zeroed, and no constructor runs over them.
  thread_local CompiledPacketScratch* scratch = nullptr;
  if (scratch == nullptr) {
    void* p = ::mmap(nullptr, sizeof(CompiledPacketScratch), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) return nullptr;
    scratch = static_cast<CompiledPacketScratch*>(p);
  }
  return scratch;
}

}  // namespace

// Finds the viewport rectangle, has the hook plan the entries that meet it, turns the planned
// records into payloads, then prepares their identities. The returned list points into this
// thread's scratch, so the next gather on the same thread overwrites it.
DrawPacketList gatherCompiledDrawPackets(ExtensionHook hook, const RenderPlanEntry* plan, std::uint64_t count,
                                         float viewportWidth, float viewportHeight,
                                         const CommandExtent& fallbackViewport) noexcept {
  // Null pointers mean there is no packet list, which differs from a list with scratch pointers
  // and a count of 0, where nothing is to be drawn.
  const DrawPacketList none{nullptr, nullptr, 0};
  // The packets live in the scratch: without its pages the frame has no packet list, and its
  // damage comes from the scene changes.
  CompiledPacketScratch* scratch = compiledPacketScratch();
  if (scratch == nullptr) return none;
  CompiledPacketScratch& s = *scratch;
  CoordinationRecord r;
  r.values[0] = viewportWidth;
  r.values[1] = viewportHeight;
  r.rect = fallbackViewport;
  const CoordinationAnswer viewport = callFrameCoordinationHook(r, 3, hook);
  if (viewport.rect.present == 0) return none;

  // Entries past the first kMaxDrawPackets are left out of the planning and get no packet.
  const std::uint64_t n = count < kMaxDrawPackets ? count : kMaxDrawPackets;
  GpuPlanningInput in{};
  in.hook = hook;
  in.plan = plan;
  in.planCount = n;
  in.damage = viewport.rect;  // the packets are the entries that meet this rectangle
  HookBuffer planned(gpu_wire::kResultHeader + gpu_wire::kPlannedSize * n, "packet gather allocation failed");
  const GpuPacketAnswer answer = exchangeGpuPackets(in, static_cast<std::uint32_t>(n), planned.data());
  // Every planned packet becomes a payload, and names a drawing entry, before the answer's
  // verdict is read.
  const std::uint32_t plannedCount = answer.words[1];
  for (std::uint32_t k = 0; k < plannedCount; ++k) {
    const std::uint8_t* at = planned.data() + gpu_wire::kResultHeader + gpu_wire::kPlannedSize * k;
    const std::uint32_t index = get32(at + packet_wire::kPlannedIndex);
    const RenderPlanEntry& entry = plan[index];
    const unsigned kind = entry.command.kind & 15u;
    requireCompiled(kind >= 5 && kind <= 14, "invalid GPU payload source");
    GpuPayload& p = s.payloads[k];
    // The payload is first built from the plan entry; the planned record then overrides some
    // fields, so this call has to come first.
    buildGpuPayload(p, entry, index);
    p.kind = static_cast<GpuPayloadKind>(get32(at + packet_wire::kPlannedKind) & 15u);
    // Read as signed: 0xFFFFFFFF is -1 and gives pipeline 0 with drawable 0, while 3 gives
    // pipeline 3 with drawable 1.
    const auto pipeline = static_cast<std::int32_t>(get32(at + packet_wire::kPlannedPipeline));
    p.pipeline = static_cast<GpuPipeline>(pipeline < 0 ? 0 : pipeline & 7);
    p.drawable = pipeline < 0 ? 0 : 1;
    // One bit per resource: 0x11 sets usesPath and usesText and clears the other four.
    const std::uint32_t flags = get32(at + packet_wire::kPlannedFlags);
    p.usesPath = flags & 1u, p.usesImage = (flags >> 1) & 1u, p.usesSampling = (flags >> 2) & 1u;
    p.usesEffect = (flags >> 3) & 1u, p.usesText = (flags >> 4) & 1u, p.usesTextLayout = (flags >> 5) & 1u;
    const RenderRect rect{getF(at + 16), getF(at + 20), getF(at + 24), getF(at + 28)};
    // The planned rectangle lands in the field that the entry's own command kind uses, not the
    // kind from the answer. Kinds not listed keep the geometry from buildGpuPayload.
    switch (static_cast<RenderCommandKind>(entry.command.kind & 15)) {
      case RenderCommandKind::FillRect:
      case RenderCommandKind::FillRoundedRect:
      case RenderCommandKind::StrokeRect: p.rect = rect; break;
      case RenderCommandKind::DrawImage: p.imageDestination = rect; break;
      case RenderCommandKind::Shadow:
      case RenderCommandKind::Blur:
        // Only the first four effect values are replaced; the later ones stay as built.
        p.effect[0] = rect.x, p.effect[1] = rect.y, p.effect[2] = rect.width, p.effect[3] = rect.height;
        break;
      default: break;
    }
  }
  if (answer.words[2] != 0) return none;  // the planning failed
  if ((answer.words[3] & 3u) == 0) {
    // Nothing to prepare: the program still says whether the frame has a packet list.
    return prepareDrawPackets(s.payloads, 0, s.identities, 0, hook) ? DrawPacketList{s.packets, s.payloads, 0} : none;
  }
  if (answer.words[4] != 0) return none;
  if (!prepareDrawPackets(s.payloads, plannedCount, s.identities, plannedCount, hook)) return none;
  if (plannedCount > kMaxDrawPackets) frameworkPanic("retained command storage mismatch");
  for (std::uint32_t k = 0; k < plannedCount; ++k) {
    const GpuPayload& p = s.payloads[k];
    // Packet k and payload k describe the same drawing, so the two arrays must keep the same
    // order.
    s.packets[k] = {s.identities[k].objectId, s.identities[k].contentIdentity, static_cast<std::uint32_t>(p.planIndex),
                    p.deviceBounds};
  }
  return {s.packets, s.payloads, plannedCount};
}

}  // namespace ui::frame
