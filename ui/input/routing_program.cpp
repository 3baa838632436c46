/*
 * Turns a widget tree and one question into a flat byte request, passes it to a compiled program
 * and returns the checked reply as a RoutingAnswer. askRoutingProgram runs the whole exchange: it
 * fills the head and one entry per node, then calls again with the same pages for as long as the
 * program asks about a node's scroll semantics, marking that node in place. A reply's indices are
 * read only after checkResult or checkObservation has accepted them. runRoutingQuery and
 * askWidgetRoute pose fixed kinds of question, and routeFromAnswer copies a checked path into the
 * buffer shared through RuntimeState, where each new route overwrites the one before.
 */
#include "ui/input/routing_program.h"

#include <sys/mman.h>

#include <span>
#include <string_view>

#include "ui/input/scroll_semantics_hooks.h"
#include "ui/paint/scroll_observations.h"
#include "ui/runtime/compiled_hook.h"
#include "ui/runtime/packet_fields.h"
#include "ui/runtime/panic.h"

namespace ui::input {
namespace {

namespace rq = routing_request;
namespace rr = routing_result;

constexpr std::string_view kResultText = "invalid compiled routing result";
constexpr std::string_view kPathText = "invalid compiled routing path";
constexpr std::string_view kIndexText = "invalid compiled routing index";
constexpr std::string_view kObservationText = "invalid compiled routing observation";

// Kinds 6 to 9 are offered room for a path. For the others checkResult insists on length 0, a bare
// 24-byte head and status 0.
bool hasPath(std::uint8_t kind) noexcept { return kind >= 6 && kind <= 9; }
bool allowsObservations(std::uint8_t kind) noexcept { return kind == 7 || kind == 10; }

// Anonymous pages for one request, released on every way out.
class RequestPages {
 public:
  explicit RequestPages(std::size_t length) noexcept : length_(length) {
    // Anonymous pages start zeroed, so the bytes that are not written below, 52 to 63 of the head
    // and 80 to 95 of each entry, go out as zero.
    void* p = ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) frameworkPanic("routing request allocation");
    bytes_ = static_cast<std::uint8_t*>(p);
  }
  ~RequestPages() { ::munmap(bytes_, length_); }
  RequestPages(const RequestPages&) = delete;
  RequestPages& operator=(const RequestPages&) = delete;
  std::uint8_t* bytes() const noexcept { return bytes_; }

 private:
  std::uint8_t* bytes_ = nullptr;
  std::size_t length_;
};

std::uint32_t flagsA(const WidgetNode& n) noexcept {
  std::uint32_t a = 0;
  if ((n.inert & 1u) != 0) a |= rq::kAInert;
  if (isDisabled(n)) a |= rq::kADisabled;
  if ((n.expanded & 1u) != 0) a |= rq::kAExpanded;
  if (n.anchored != 0) a |= rq::kAAnchored;
  if (n.clipsContent != 0) a |= rq::kAClips;
  if (isHidden(n)) a |= rq::kAHidden;
  if ((n.focusable & 1u) != 0) a |= rq::kAFocusable;
  if ((n.pointerListener & 1u) != 0) a |= rq::kAPointerListener;
  if ((n.hasLayer & 1u) != 0) a |= rq::kAHasLayer;
  if ((n.virtualized & 1u) != 0) a |= rq::kAVirtualized;
  return a;
}

std::uint32_t flagsB(const WidgetNode& n) noexcept {
  // The order of this array is the wire format: bytes[i] becomes bit i, so required at position 5
  // must match kBRequired, 1 << 5. A new flag goes at the end, with its own kB constant.
  const std::uint8_t bytes[] = {n.focusable, n.pointerListener, n.passiveHits, n.windowDragRegion,
                                n.noDrag,    n.required,        n.readOnly,    n.invalid,
                                n.expandedPresent, n.hitTestable, n.scrollLock};
  std::uint32_t b = 0;
  for (std::size_t i = 0; i < std::size(bytes); ++i) b |= static_cast<std::uint32_t>(bytes[i] & 1u) << i;
  return b;
}

void writeEntry(std::uint8_t* e, NodeSpan tree, std::uint64_t i) noexcept {
  const WidgetNode& n = tree.nodes[i];
  const std::uint8_t kind = kindOf(n);
  put32(e + rq::kEntryKindAt, kind == 63 ? 0 : kind);
  put32(e + rq::kRoleAt, n.semanticRole & 0x1Fu);
  const bool parent = n.hasParent != 0;
  // A parent index that does not fit below kNone is sent as no parent, because truncating it would
  // name some other node. A depth that does not fit ends the process instead.
  put32(e + rq::kParentAt, !parent || n.parentIndex >= rq::kNone ? rq::kNone : static_cast<std::uint32_t>(n.parentIndex));
  if (n.depth >= (1ULL << 32)) frameworkPanic("routing depth capacity");
  put32(e + rq::kDepthAt, static_cast<std::uint32_t>(n.depth));
  put64(e + rq::kIdAt, n.id);
  put32(e + rq::kFlagsAAt, flagsA(n));
  put32(e + rq::kFlagsBAt, flagsB(n));
  putF(e + rq::kValueAt, n.value);
  // The cast keeps the bits of a negative layer, so -7 goes out as 0xFFFFFFF9 and reads back as
  // -7.
  put32(e + rq::kLayerAt, (n.hasLayer & 1u) != 0 ? static_cast<std::uint32_t>(n.layer) : 0);
  putF(e + rq::kFrameAt, n.layoutFrame.x);
  putF(e + rq::kFrameAt + 4, n.layoutFrame.y);
  putF(e + rq::kFrameAt + 8, n.layoutFrame.width);
  putF(e + rq::kFrameAt + 12, n.layoutFrame.height);
  put64(e + rq::kWordsAt, n.itemCount);
  put64(e + rq::kWordsAt + 8, n.leadingItemCount);
  put64(e + rq::kWordsAt + 16, n.anchorItemIndex);
}

bool indexOk(std::uint32_t index, std::uint64_t count) noexcept { return index == rq::kNone || index < count; }

std::string_view checkResult(CompiledAnswerView a, std::uint8_t kind, std::uint64_t count) noexcept {
  // Returns an empty view for a sound reply and the panic text otherwise. Status 3 does not come
  // here, as the caller handles observations first.
  if (a.u8(rr::kVersionAt) != 1 || a.u8(rr::kKindAt) != kind || a.u8(rr::kStatusAt) > 2 || a.u8(rr::kZeroAt) != 0 ||
      a.u32(rr::kReservedAt) != 0 || a.u32(rr::kReservedAt + 4) != 0)
    return kResultText;
  const std::uint32_t length = a.u32(rr::kPathLengthAt);
  if (hasPath(kind)) {
    // The size must match exactly: 3 entries need 24 + 3 * 8 = 48 bytes. The bound on length also
    // keeps the copy into RoutingAnswer's fixed arrays within them.
    if (length > kMaxRouteEntries || a.size != rr::kHead + rr::kPathEntry * length) return kPathText;
  } else if (length != 0 || a.size != rr::kHead || a.u8(rr::kStatusAt) != 0) {
    return kPathText;
  }
  if (!indexOk(a.u32(rr::kFirstAt), count) || !indexOk(a.u32(rr::kSecondAt), count)) return kIndexText;
  for (std::uint32_t i = 0; i < length; ++i) {
    const std::uint32_t node = a.u32(rr::kPathAt + rr::kPathEntry * i);
    if (node == rq::kNone) return "missing compiled route entry";
    if (node >= count) return kIndexText;
    if (a.u32(rr::kPathAt + rr::kPathEntry * i + 4) > 2) return "invalid compiled route phase";
  }
  return {};
}

std::string_view checkObservation(CompiledAnswerView a, std::uint8_t kind, std::uint64_t count,
                                  std::uint64_t observations) noexcept {
  // first < count also rules out kNone, since count is below 2^32. observations counts the
  // requests already granted, so a tree of 4 nodes gets 4 and the fifth is refused here.
  const bool ok = a.size == rr::kHead && a.u8(rr::kVersionAt) == 1 && a.u8(rr::kKindAt) == kind &&
                  a.u8(rr::kZeroAt) == 0 && a.u32(rr::kFirstAt) < count && a.u32(rr::kSecondAt) == rq::kNone &&
                  a.u32(rr::kPathLengthAt) == 0 && a.u32(rr::kReservedAt) == 0 && a.u32(rr::kReservedAt + 4) == 0 &&
                  observations < count;
  return ok ? std::string_view() : kObservationText;
}

}  // namespace

RoutingAnswer askRoutingProgram(const void* program, NodeSpan tree, const paint::ScrollObservationRequest& scroll,
                                const RoutingQuestion& q, const paint::LayerSettings* layers) noexcept {
  // Node numbers travel as u32. With the count below 2^32 the highest index is at most 0xFFFFFFFE,
  // so kNone can never be a real node.
  if (tree.count >= (1ULL << 32)) frameworkPanic("routing node capacity");
  const std::size_t length = rq::kHead + rq::kEntry * tree.count;
  const RequestPages pages(length);
  std::uint8_t* request = pages.bytes();
  put16(request + rq::kOperationAt, rq::kOperation);
  request[rq::kKindAt] = q.kind;
  request[rq::kModeAt] = q.mode;
  put32(request + rq::kCountAt, static_cast<std::uint32_t>(tree.count));
  put32(request + rq::kStartAt, q.start && *q.start < tree.count ? static_cast<std::uint32_t>(*q.start) : rq::kNone);
  put32(request + rq::kCapacityAt, hasPath(q.kind) ? 64 : 0);
  put64(request + rq::kWidgetAt, q.idPresent ? q.widgetId : 0);
  putF(request + rq::kPointAt, q.x);
  putF(request + rq::kPointAt + 4, q.y);
  std::uint32_t params[4] = {0, 200, 300, 100};
  if (layers != nullptr) {
    const std::int32_t words[4] = {layers->base, layers->surface, layers->overlay, layers->tooltip};
    for (int i = 0; i < 4; ++i) params[i] = static_cast<std::uint32_t>(words[i]);
  }
  for (int i = 0; i < 4; ++i) put32(request + rq::kParamsAt + 4 * i, params[i]);
  put32(request + rq::kIdPresentAt, q.idPresent ? 1 : 0);
  for (std::uint64_t i = 0; i < tree.count; ++i) writeEntry(request + rq::kHead + rq::kEntry * i, tree, i);

  const ExtensionHook hook = reinterpret_cast<ExtensionHook>(const_cast<void*>(program));
  std::uint8_t answer[rr::kCapacity];
  const CompiledAnswerSize bounds{rr::kHead, rr::kCapacity, kResultText};
  std::uint64_t observations = 0;
  // The loop ends because each further round must mark a node that has no mark yet; asking twice
  // for one node ends the process.
  for (;;) {
    const std::size_t written = callCompiledHook(hook, request, length, answer, bounds);
    const CompiledAnswerView a{answer, written};
    if (a.u8(rr::kStatusAt) != rr::kObserve) {
      requireCompiled(checkResult(a, q.kind, tree.count).empty(), checkResult(a, q.kind, tree.count));
      break;
    }
    if (!allowsObservations(q.kind)) frameworkPanic("unexpected compiled routing observation");
    const std::string_view bad = checkObservation(a, q.kind, tree.count, observations);
    if (!bad.empty()) frameworkPanic(bad);
    const std::uint32_t node = a.u32(rr::kFirstAt);
    std::uint8_t* flags = request + rq::kHead + rq::kEntry * node + rq::kFlagsAAt;
    std::uint32_t word = get32(flags);
    if ((word & rq::kAObserved) != 0) frameworkPanic("repeated compiled routing observation");
    // kAObserved is set whatever the outcome, so the program can tell a node that was observed
    // without scroll semantics from one not observed yet. The word is written back into the
    // request, so later rounds see all earlier marks.
    word |= rq::kAObserved;
    if (paint::collectScrollSemantics(scroll, node).observation.present != 0)
      word |= rq::kAObservedScroll;
    put32(flags, word);
    ++observations;
  }
  // This view spans the whole buffer, including bytes the program may not have written. The reads
  // below stay within the head and pathLength entries, which checkResult compared with the size;
  // 63 entries fill it exactly, 24 + 63 * 8 = 528.
  const CompiledAnswerView a{answer, rr::kCapacity};
  RoutingAnswer out{};
  const std::uint32_t first = a.u32(rr::kFirstAt), second = a.u32(rr::kSecondAt);
  out.firstPresent = first != rq::kNone ? 1 : 0;
  out.first = out.firstPresent != 0 ? first : 0;
  out.secondPresent = second != rq::kNone ? 1 : 0;
  out.second = out.secondPresent != 0 ? second : 0;
  out.status = a.u8(rr::kStatusAt);
  out.pathLength = a.u32(rr::kPathLengthAt);
  for (std::uint64_t i = 0; i < out.pathLength; ++i) {
    out.path[i] = a.u32(rr::kPathAt + rr::kPathEntry * i);
    out.phases[i] = static_cast<std::uint8_t>(a.u32(rr::kPathAt + rr::kPathEntry * i + 4));
  }
  return out;
}

RoutingAnswer runRoutingQuery(const void* program, NodeSpan tree, std::uint64_t start, bool hasStart) noexcept {
  // Kind 2 refuses observations, so no scroll observation is taken.
  const paint::ScrollObservationRequest unobserved{tree.nodes, tree.count, nullptr, nullptr, nullptr, nullptr};
  const RoutingQuestion q{rq::kInteractionTarget, 0, hasStart ? std::optional<std::uint64_t>(start) : std::nullopt,
                          0, false, 0, 0};
  return askRoutingProgram(program, tree, unobserved, q);
}

EventRoute routeFromAnswer(RuntimeState& state, NodeSpan tree, const RoutingAnswer& answer) noexcept {
  // A failed status wins over a missing pool. Without pools the route is empty but reported as
  // Success, so callers must look at count as well as error.
  if (answer.status == 1) return {nullptr, 0, PlatformError::WidgetDepthExceeded};
  if (answer.status == 2) return {nullptr, 0, PlatformError::WidgetEventRouteListFull};
  if (state.inputPools == nullptr) return {nullptr, 0, PlatformError::Success};
  RouteEntry* out = state.inputPools->routeBuffer;
  for (std::uint64_t i = 0; i < answer.pathLength; ++i) {
    // The path is used unchecked here, so the answer must have been checked against this same
    // tree.
    const WidgetNode& n = tree.nodes[answer.path[i]];
    out[i] = RouteEntry{answer.path[i], n.id, n.layoutFrame.x, n.layoutFrame.y, n.layoutFrame.width,
                        n.layoutFrame.height, answer.phases[i], kindOf(n)};
  }
  return {out, answer.pathLength, PlatformError::Success};
}

ProgramWidgetRoute askWidgetRoute(RuntimeState& state, const ViewRecord& view, std::uint64_t widgetId) noexcept {
  const NodeSpan tree = viewTree(view);
  const RoutingAnswer a = askRoutingProgram(view.paintSettings.routingProgram, tree, scrollRequestOf(view),
                                            {7, 0, std::nullopt, widgetId, widgetId != 0, 0, 0});
  const EventRoute r = routeFromAnswer(state, tree, a);
  // The route goes back even without a node, so the caller can tell a route error from a widget
  // that was not found.
  if (failed(r.error) || a.firstPresent == 0) return {std::nullopt, r};
  return {a.first, r};
}

FocusTarget routingTargetAt(NodeSpan tree, std::uint64_t index) noexcept {
  // focusTargetOf does no bounds check, so an index past the tree becomes the all-zero target,
  // present 0, here.
  if (index >= tree.count) return {};
  return focusTargetOf(tree, index);
}

}  // namespace ui::input
