/*
 * Packs one view's node tree, frame and scroll drivers into a byte request, has the view's program
 * answer it, and unpacks the answer into regions and driver records. The request is filled once,
 * node entries first and driver entries behind them, and stays in place while the program is
 * called in a loop. A status 1 reply has one node's entry completed with its content extent before
 * the next call; status 0 ends the loop. Counts, size and records are checked before anything is
 * copied out, so the unpacking does no bounds checks of its own.
 */
#include "ui/input/host_input_region_hooks.h"

#include <sys/mman.h>

#include <cmath>
#include <span>
#include <string_view>

#include "ui/input/widget_queries.h"
#include "ui/input/scroll_semantics_hooks.h"
#include "ui/paint/scroll_observations.h"
#include "ui/paint/widget_layers.h"
#include "ui/runtime/compiled_hook.h"
#include "ui/runtime/packet_fields.h"
#include "ui/runtime/panic.h"

namespace ui::input {
namespace {

namespace hq = host_region_request;
namespace ha = host_region_answer;

// Covers both a reply whose length falls outside the head and capacity limits and one whose
// version or mode byte is wrong.
constexpr std::string_view kHeaderText = "invalid compiled host input-region header";
constexpr std::string_view kMeasureText = "invalid compiled host input-region measurement";

// Owns the request's mapping for one call. Anonymous pages start zeroed and the writers rely on
// that: reserved bytes, the visible rectangle of a node that is not visible and the extent of an
// unmeasured node are simply left unwritten.
class RequestPages {
 public:
  explicit RequestPages(std::size_t length) noexcept : length_(length) {
    void* p = ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) frameworkPanic("host input-region observation allocation");
    bytes_ = static_cast<std::uint8_t*>(p);
  }
  ~RequestPages() { ::munmap(bytes_, length_); }
  // A copy would unmap the same pages a second time.
  RequestPages(const RequestPages&) = delete;
  RequestPages& operator=(const RequestPages&) = delete;
  std::uint8_t* bytes() const noexcept { return bytes_; }

 private:
  std::uint8_t* bytes_ = nullptr;
  std::size_t length_;
};

void putRect(std::uint8_t* at, float x, float y, float w, float h) noexcept {
  putF(at, x), putF(at + 4, y), putF(at + 8, w), putF(at + 12, h);
}

// Fills the 128-byte entry that starts at e. The caller has already limited the tree to 1024
// nodes, so narrowing a parent index to 32 bits loses nothing. The flags word is stored whole, so
// this must run before measureNode adds its bit.
void writeNode(std::uint8_t* e, NodeSpan tree, std::uint64_t i) noexcept {
  const WidgetNode& n = tree.nodes[i];
  put32(e + hq::kKindAt, kindOf(n));
  const std::optional<std::uint64_t> parent = parentOf(tree, i);
  put32(e + hq::kParentAt, parent ? static_cast<std::uint32_t>(*parent) : hq::kNone);
  // The cap of 0xFFFFFFFE is applied before the cast, so a larger depth cannot wrap round to a
  // small one.
  put32(e + hq::kDepthAt, static_cast<std::uint32_t>(std::min<std::uint64_t>(n.depth, hq::kNone - 1)));
  std::uint32_t flags = 0;
  if ((n.windowDragRegion & 1u) != 0) flags |= hq::kFlagDragRegion;
  // The three no-drag bits land in flag bits 1 to 3: a noDrag of 2 becomes 4, leaving the
  // drag-region bit alone.
  flags |= static_cast<std::uint32_t>(n.noDrag & 7u) << 1;
  // A node with id 0 is not marked interactive, whatever its kind.
  if (n.id != 0 && inKindSet(kInteractiveKinds, kindOf(n))) flags |= hq::kFlagInteractive;
  if (n.anchored != 0) flags |= hq::kFlagAnchored;
  if (n.clipsContent != 0) flags |= hq::kFlagClips;
  if ((n.virtualized & 1u) != 0) flags |= hq::kFlagVirtualized;
  const WidgetRect f = normalisedFrame(n);
  const CommandExtent visible = paint::clipRectToAncestors(tree.nodes, tree.count, i, f);
  // A part clipped down to zero width or height counts as not visible; the flag and the rectangle
  // are written together or not at all.
  if (visible.present != 0 && visible.width > 0 && visible.height > 0) {
    flags |= hq::kFlagVisible;
    putRect(e + hq::kVisibleAt, visible.x, visible.y, visible.width, visible.height);
  }
  put32(e + hq::kFlagsAt, flags);
  put64(e + hq::kIdAt, n.id);
  putRect(e + hq::kFrameAt, f.x, f.y, f.width, f.height);
}

// The node's content extent: how far its content reaches along each axis inside its content box.
void measureNode(std::uint8_t* e, const ViewRecord& view, std::uint64_t i) noexcept {
  const NodeSpan tree = viewTree(view);
  const WidgetRect box = paint::widgetContentBox(tree.nodes[i]);
  const paint::ScrollObservationRequest scroll = scrollRequestOf(view);
  const paint::ScrollObservation v = paint::collectVerticalScrollObservation(scroll, i, box);
  const paint::ScrollObservation h = paint::collectHorizontalScrollObservation(scroll, i, box);
  // An axis without a scroll observation falls back to the content box's own size, so both numbers
  // are filled in for whichever node was asked about.
  putF(e + hq::kMeasuredAt, h.present != 0 ? h.content : box.width);
  putF(e + hq::kMeasuredAt + 4, v.present != 0 ? v.content : box.height);
  // Keeps the flags writeNode stored. The calling loop tests this bit to refuse a second
  // measurement of the same node.
  put32(e + hq::kFlagsAt, get32(e + hq::kFlagsAt) | hq::kFlagMeasured);
}

// Rejects NaN and infinity only; zero and negative sizes pass.
bool finiteRect(CompiledAnswerView a, std::size_t at) noexcept {
  for (int k = 0; k < 4; ++k)
    if (!std::isfinite(a.f32(at + 4 * k))) return false;
  return true;
}

// The checks of a final answer, in order.
std::string_view checkFinal(CompiledAnswerView a, std::uint64_t nodes, std::uint32_t room) noexcept {
  // The result is the panic text, or an empty view when the answer is accepted.
  const std::uint32_t stamps = a.u32(ha::kStampCountAt), drivers = a.u32(ha::kDriverCountAt),
                      rects = a.u32(ha::kRectCountAt), exclusions = a.u32(ha::kExclusionCountAt);
  // The size must match the counts exactly: one stamp and one exclusion need 32 + 4 + 20 = 56
  // bytes. With each count at its limit the sum is 32 + 4096 + 1024 + 128 + 640 = 5920, which is
  // the capacity of the answer buffer. Once this holds, the loops below read only bytes the
  // program wrote.
  if (a.u8(ha::kZeroAt) != 0 || !a.zero(ha::kMeasureAt, ha::kHead) || stamps > nodes ||
      drivers > hq::kMaxDrivers || rects > ha::kMaxRects || exclusions > room ||
      a.size != ha::kHead + ha::kStamp * stamps + ha::kDriver * drivers + ha::kRect * rects + ha::kExclusion * exclusions)
    return "invalid compiled host input-region program";
  // The offset runs on through all four loops, so their order has to be the order of the records
  // in the answer.
  std::size_t at = ha::kHead;
  for (std::uint32_t i = 0; i < stamps; ++i, at += ha::kStamp) {
    const std::uint32_t s = a.u32(at);
    // Strictly increasing, so a repeated stamp is refused too. The i > 0 test keeps the look back
    // from reading the head as a stamp.
    if (s >= nodes || (i > 0 && s <= a.u32(at - ha::kStamp))) return "invalid compiled host input-region stamp";
  }
  for (std::uint32_t i = 0; i < drivers; ++i, at += ha::kDriver) {
    const std::uint32_t index = a.u32(at);
    // The index is a table slot from 0 to 15 or kNone, the id must be nonzero, and the 40 bytes
    // after the offset must be zero.
    const bool ok = (index == hq::kNone || index < hq::kMaxDrivers) && a.u32(at + 4) == 0 && a.u64(at + 8) != 0 &&
                    std::isfinite(a.f32(at + 16)) && std::isfinite(a.f32(at + 20)) && a.zero(at + 24, at + ha::kDriver);
    if (!ok) return "invalid compiled host input-region driver";
  }
  for (std::uint32_t i = 0; i < rects; ++i, at += ha::kRect)
    if (!finiteRect(a, at)) return "invalid compiled host input-region program";
  for (std::uint32_t i = 0; i < exclusions; ++i, at += ha::kExclusion)
    if (!finiteRect(a, at) || a.u32(at + 16) > 1) return "invalid compiled host input-region exclusion";
  return {};
}

}  // namespace

HostRegionAnswer askHostInputRegions(RuntimeState& state, std::size_t viewIndex, std::uint8_t mode,
                                     std::uint64_t driverId, float x, float y) noexcept {
  HostRegionAnswer out{};
  // Leaves present at 0, which tells the caller that no program answered.
  if (viewIndex >= state.viewCount || state.views[viewIndex].viewProgram == nullptr) return out;
  const ViewRecord& view = state.views[viewIndex];
  const NodeSpan tree = viewTree(view);
  // Can be null, which is why the reads below test it; the driver count is then 0 and the driver
  // loop does not run.
  const InputViewState* input = inputViewState(state, viewIndex, false);
  const std::uint64_t drivers = input != nullptr ? input->driverCount : 0;
  // Checked before the length is computed, which bounds the request at 64 + 131072 + 256 = 131392
  // bytes.
  if (tree.count > hq::kMaxNodes || drivers > hq::kMaxDrivers)
    frameworkPanic("host input-region observation capacity");
  const std::size_t length = hq::kHead + hq::kNodeEntry * tree.count + hq::kDriverEntry * drivers;
  const RequestPages pages(length);
  std::uint8_t* q = pages.bytes();
  put16(q + hq::kOperationAt, hq::kOperation);
  q[hq::kModeAt] = mode;
  put32(q + hq::kNodeCountAt, static_cast<std::uint32_t>(tree.count));
  put32(q + hq::kDriverCountAt, static_cast<std::uint32_t>(drivers));
  put32(q + hq::kExclusionCountAt, 0);
  q[hq::kViewFlagsAt] = static_cast<std::uint8_t>((view.windowFocused ? 1u : 0u) |
                                                  (input != nullptr && input->inputActive != 0 ? 2u : 0u) |
                                                  (input != nullptr && input->painted != 0 ? 4u : 0u));
  q[hq::kActiveAt] = state.applicationActive == 1 ? 1 : 0;
  put32(q + hq::kRoomAt, hq::kMaxExclusions);
  // Both modes use bytes 24 to 39 of the head, mode 3 for the offset and id, the other branch for
  // the view's frame, so just one of them may be written.
  if (mode == 3) {
    putF(q + hq::kDriverOffsetAt, x);
    putF(q + hq::kDriverOffsetAt + 4, y);
    put64(q + hq::kDriverIdAt, driverId);
  } else {
    putRect(q + hq::kViewFrameAt, view.frame.x, view.frame.y, view.frame.width, view.frame.height);
  }
  for (std::uint64_t i = 0; i < tree.count; ++i) writeNode(q + hq::kHead + hq::kNodeEntry * i, tree, i);
  std::uint8_t* d = q + hq::kHead + hq::kNodeEntry * tree.count;
  for (std::uint64_t i = 0; i < drivers; ++i, d += hq::kDriverEntry) {
    put64(d, input->driverIds[i]);
    putF(d + 8, input->driverOffsets[i][0]);
    putF(d + 12, input->driverOffsets[i][1]);
  }

  const ExtensionHook hook = reinterpret_cast<ExtensionHook>(const_cast<void*>(view.viewProgram));
  std::uint8_t answer[ha::kCapacity];
  std::size_t measured = 0;
  // The loop is bounded: a status 1 reply must name a node not yet measured and at most 16 are
  // accepted, so the program is called 17 times at the most.
  for (;;) {
    const std::size_t written = callCompiledHook(hook, q, length, answer, {ha::kHead, ha::kCapacity, kHeaderText});
    const CompiledAnswerView a{answer, written};
    requireCompiled(a.u8(ha::kVersionAt) == 1 && a.u8(ha::kModeAt) == mode, kHeaderText);
    const std::uint8_t status = a.u8(ha::kStatusAt);
    if (status == 0) {
      const std::string_view bad = checkFinal(a, tree.count, hq::kMaxExclusions);
      if (!bad.empty()) frameworkPanic(bad);
      break;
    }
    if (status != 1) frameworkPanic("invalid compiled host input-region status");
    if (mode != 1) frameworkPanic("missing host input-region measurement capability");
    const std::uint32_t node = a.u32(ha::kMeasureAt);
    // An ask is a bare 32-byte head with zero counts. The node index is checked here, before it is
    // used to find the entry to update.
    requireCompiled(written == ha::kHead && a.u8(ha::kZeroAt) == 0 && node < tree.count &&
                        a.u32(ha::kStampCountAt) == 0 && a.u32(ha::kDriverCountAt) == 0 &&
                        a.u32(ha::kRectCountAt) == 0 && a.u32(ha::kExclusionCountAt) == 0 &&
                        a.zero(ha::kMeasureAt + 4, ha::kHead) && measured < ha::kMaxMeasurements,
                    kMeasureText);
    std::uint8_t* e = q + hq::kHead + hq::kNodeEntry * node;
    if ((get32(e + hq::kFlagsAt) & hq::kFlagMeasured) != 0) frameworkPanic("repeated compiled host input-region measurement");
    measureNode(e, view, node);
    ++measured;
  }
  // The written length is gone with the loop, so the view spans the whole buffer; checkFinal has
  // shown that the counts keep the reads below within what was written.
  const CompiledAnswerView a{answer, ha::kCapacity};
  // Stamps are checked but not returned, so unpacking starts behind them.
  std::size_t at = ha::kHead + ha::kStamp * a.u32(ha::kStampCountAt);
  out.driverCount = a.u32(ha::kDriverCountAt);
  for (std::size_t i = 0; i < out.driverCount; ++i, at += ha::kDriver)
    out.drivers[i] = {a.u32(at), a.u64(at + 8), a.f32(at + 16), a.f32(at + 20)};
  const std::uint32_t rects = a.u32(ha::kRectCountAt), exclusions = a.u32(ha::kExclusionCountAt);
  // Drag rectangles have no flag of their own and get 0, the value that moves the window;
  // exclusions bring theirs. At most 8 + 32 entries fit the array exactly.
  for (std::uint32_t i = 0; i < rects; ++i, at += ha::kRect)
    out.regions[out.regionCount++] = {Rect{a.f32(at), a.f32(at + 4), a.f32(at + 8), a.f32(at + 12)}, 0};
  for (std::uint32_t i = 0; i < exclusions; ++i, at += ha::kExclusion)
    out.regions[out.regionCount++] = {Rect{a.f32(at), a.f32(at + 4), a.f32(at + 8), a.f32(at + 12)},
                                      static_cast<std::uint8_t>(a.u32(at + 16))};
  out.present = 1;
  return out;
}

}  // namespace ui::input
