/*
 * Works out where a widget tree's content lies and which transform a node is drawn under, either
 * by built-in rules or from a hook's answer. On the hook path, encodePresentationTree serialises
 * nodes and motions into one request, has the hook fill a result buffer and hands both over as a
 * plan. The caller publishes that plan through a thread-local pointer, and the lookups then decode
 * values straight from its result bytes. Publishing does not transfer ownership: the plan must
 * outlive its publication and be released separately. Root bounds can also be had with no plan
 * published, through a temporary one.
 */
#include "ui/paint/presentation.h"

#include <sys/mman.h>

#include <cmath>
#include <cstring>
#include <string_view>

#include "ui/paint/appearance_hooks.h"
#include "ui/paint/control_primitives.h"
#include "ui/paint/widget_wrappers.h"
#include "ui/runtime/compiled_hook.h"
#include "ui/runtime/packet_fields.h"

namespace ui::paint {

namespace {

constexpr RenderTransform kIdentity{1, 0, 0, 1, 0, 0};

// The origin moves before the sign flips, so the covered area stays the same: x 10 with width -4
// becomes x 6 with width 4. A NaN extent fails both comparisons and passes through.
RenderRect normalised(WidgetRect r) noexcept {
  if (r.width < 0) r.x += r.width, r.width = -r.width;
  if (r.height < 0) r.y += r.height, r.height = -r.height;
  return {r.x, r.y, r.width, r.height};
}

// Written as a negated comparison so that a NaN extent counts as empty too.
bool empty(const RenderRect& r) noexcept { return !(r.width > 0) || !(r.height > 0); }

// Only the low six bits of kind are compared, so 84 (64 + 20) counts as kind 20 and is an overlay.
bool isOverlay(const WidgetNode& n) noexcept { return (n.kind & 0x3F) >= 19 && (n.kind & 0x3F) <= 21; }

// A node that starts its own presentation: the transform chain stops at it.
bool isLayerRoot(const WidgetNode& n) noexcept { return n.anchored != 0 || isOverlay(n) || (n.hasParent & 1) == 0; }

// Exact comparison: a transform that is off by rounding is treated as a real one, and NaN never
// matches.
bool isIdentity(const RenderTransform& t) noexcept {
  return t.a == 1 && t.b == 0 && t.c == 0 && t.d == 1 && t.e == 0 && t.f == 0;
}

RenderPoint apply(const RenderTransform& t, RenderPoint p) noexcept {
  return {t.a * p.x + t.c * p.y + t.e, t.b * p.x + t.d * p.y + t.f};
}

namespace w = presentation_wire;

// --- The compiled plan ----------------------------------------------------------------------

std::uint8_t* pageAllocate(void*, std::size_t size) noexcept {
  // mmap reports failure as MAP_FAILED, which is not null, while the allocator contract promises
  // null.
  void* p = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  return p == MAP_FAILED ? nullptr : static_cast<std::uint8_t*>(p);
}

// Unmapping needs the length, which is why plans and buffers keep the size next to each pointer.
void pageRelease(void*, std::uint8_t* bytes, std::size_t size) noexcept { ::munmap(bytes, size); }

// Shared by the whole process, unlike the plan pointer below. Plans and buffers keep their own
// copy, so replacing it does not change how memory already handed out is released.
PresentationAllocator gAllocator{pageAllocate, pageRelease, nullptr};
thread_local const CompiledPresentationPlan* tPresentation = nullptr;

// 3 when the minimum of -0 and +0 is -0, plus 12 when the maximum is; probed once. The maximum
// is asked with +0 first: a library that answers the first operand of equal values then agrees
// with one that orders -0 below +0, and only a maximum that prefers -0 sets the bits.
std::uint8_t probeNumericFlags() noexcept {
  // volatile keeps the compiler from folding the calls, so the probe sees what fmin and fmax
  // answer at run time.
  volatile float negativeZero = -0.0f, positiveZero = 0.0f;
  std::uint8_t flags = 0;
  if (std::signbit(std::fmin(negativeZero, positiveZero))) flags |= 3;
  if (std::signbit(std::fmax(positiveZero, negativeZero))) flags |= 12;
  return flags;
}

std::uint8_t numericFlags() noexcept {
  static const std::uint8_t probed = probeNumericFlags();
  return probed;
}

// Four consecutive floats; writeNodeEntry also uses it for the linear part a, b, c, d of a
// transform.
void putRect(std::uint8_t* at, float x, float y, float width, float height) noexcept {
  putF(at, x), putF(at + 4, y), putF(at + 8, width), putF(at + 12, height);
}

// Expects a zeroed buffer: an absent optional field is not written, and its clear flag bit is what
// distinguishes it from a real zero.
void writeRequestHeader(std::uint8_t* r, const PaintTree& tree, bool snapping, const InteractionTargets& t,
                        bool perNode, float scale) noexcept {
  r[w::kOperationAt] = w::kOperation;
  r[w::kPerNodeAt] = perNode ? 1 : 0;
  r[w::kVersionAt] = w::kVersion;
  r[w::kNumericAt] = numericFlags();
  // The narrowing loses nothing because the encoder has already required both counts to fit 32
  // bits.
  put32(r + w::kNodeCountAt, static_cast<std::uint32_t>(tree.count));
  put32(r + w::kMotionCountAt, static_cast<std::uint32_t>(t.motionCount));
  std::uint32_t flags = 0;
  // Explicit bounds are sent as given, not normalised as on the built-in path. With bounds and
  // snapping alone the flags word is 1 | 8 = 9.
  if (tree.hasExplicitBounds) {
    flags |= w::kBoundsPresent;
    const RenderRect& b = tree.explicitBounds;
    putRect(r + w::kBoundsAt, b.x, b.y, b.width, b.height);
  }
  if (t.dragged.present != 0) {
    flags |= w::kDraggedPresent;
    put64(r + w::kDraggedAt, t.dragged.value);
  }
  if (t.dragPoint.present != 0) {
    flags |= w::kDragPointPresent;
    putF(r + w::kDragPointAt, t.dragPoint.x);
    putF(r + w::kDragPointAt + 4, t.dragPoint.y);
  }
  if (snapping) flags |= w::kSnapping;
  if (t.replica != 0) flags |= w::kReplica;
  put32(r + w::kFlagsAt, flags);
  putF(r + w::kDragOffsetAt, t.dragOffsetX);
  putF(r + w::kDragOffsetAt + 4, t.dragOffsetY);
  putF(r + w::kScaleAt, scale);
}

void writeNodeEntry(std::uint8_t* e, const WidgetNode& n) noexcept {
  const unsigned kind = n.kind & 63u;
  // Bits above the low six are dropped, and kind 63 is sent as 0.
  put32(e + w::kKindAt, kind == 63 ? 0 : kind);
  std::uint32_t flags = 0;
  // Without a parent the index field stays 0, which is also a valid index, so a reader has to test
  // the flag first.
  if ((n.hasParent & 1) != 0) {
    flags |= w::kHasParent;
    put64(e + w::kParentAt, n.parentIndex);
  }
  // Covers anchored nodes only. Overlays and roots also start a layer in the built-in rules, but
  // here they show through the kind and the missing parent flag.
  if (n.anchored != 0) flags |= w::kOwnLayer;
  if (n.clipsContent != 0) flags |= w::kClips;
  if (kind == 26 && n.spans != nullptr && n.spanCount != 0) flags |= w::kStyledText;
  put32(e + w::kNodeFlagsAt, flags);
  put32(e + w::kIdAt, static_cast<std::uint32_t>(n.id));
  put32(e + w::kIdAt + 4, static_cast<std::uint32_t>(n.id >> 32));
  putRect(e + w::kFrameAt, n.layoutFrame.x, n.layoutFrame.y, n.layoutFrame.width, n.layoutFrame.height);
  // A node without a transform is sent as the identity rather than zeros, so the entry needs no
  // flag for it.
  const RenderTransform t = widgetLocalTransform(n);
  putRect(e + w::kLinearAt, t.a, t.b, t.c, t.d);
  putF(e + w::kTranslationAt, t.e);
  putF(e + w::kTranslationAt + 4, t.f);
}

void writeMotionEntry(std::uint8_t* e, const PaintMotionEntry& m) noexcept {
  put32(e + w::kMotionIdAt, static_cast<std::uint32_t>(m.widgetId));
  put32(e + w::kMotionIdAt + 4, static_cast<std::uint32_t>(m.widgetId >> 32));
  putF(e + w::kMotionOffsetAt, m.offsetX);
  putF(e + w::kMotionOffsetAt + 4, m.offsetY);
  // Only bit 0 of the motion flags is passed on; the entry's last four bytes keep the zeros of the
  // cleared buffer.
  put32(e + w::kMotionFlagsAt, m.flags & 1u);
}

// A tag of 0 or 1, and zero payload bytes when 0.
bool optionalOk(CompiledAnswerView a, std::size_t at, std::size_t size) noexcept {
  const std::uint32_t tag = a.u32(at);
  return tag == 1 || (tag == 0 && a.zero(at + 4, at + size));
}

// Answers an empty string when the result is acceptable, else the message to report. perNode and k
// come from the request, so the answer is measured against what was asked, not against its own
// count.
std::string_view checkResult(CompiledAnswerView a, bool perNode, std::uint64_t k) noexcept {
  if (a.u32(w::kResultWordAt) != (perNode ? 257u : 1u) || a.u32(w::kResultCountAt) != k)
    return "invalid compiled presentation result";
  if (!optionalOk(a, w::kRootBoundsAt, w::kOptionalRect) ||
      !optionalOk(a, w::kDragTranslationAt, w::kOptionalTransform))
    return "invalid compiled presentation optional";
  for (std::uint64_t i = 0; i < k; ++i) {
    // Node 2 starts at 56 + 152 * 2 = 360. Four transforms of 28 bytes and two rectangles of 20
    // fill the 152 bytes exactly, so the two loops below visit every tag.
    const std::size_t at = w::kResultHeader + w::kResultNode * i;
    for (std::size_t s = 0; s < 4; ++s)
      if (!optionalOk(a, at + w::kNodeTransformsAt + w::kOptionalTransform * s, w::kOptionalTransform))
        return "invalid compiled presentation optional";
    for (std::size_t s = 0; s < 2; ++s)
      if (!optionalOk(a, at + w::kNodeRectsAt + w::kOptionalRect * s, w::kOptionalRect))
        return "invalid compiled presentation optional";
  }
  return "";
}

std::optional<RenderRect> readRect(const std::uint8_t* at) noexcept {
  if (get32(at) != 1) return std::nullopt;
  return RenderRect{getF(at + 4), getF(at + 8), getF(at + 12), getF(at + 16)};
}

std::optional<RenderTransform> readTransform(const std::uint8_t* at) noexcept {
  if (get32(at) != 1) return std::nullopt;
  return RenderTransform{getF(at + 4), getF(at + 8), getF(at + 12), getF(at + 16), getF(at + 20), getF(at + 24)};
}

// The published plan when it was made for tree's nodes, else null.
const CompiledPresentationPlan* matchingPlan(const PaintTree& tree) noexcept {
  // Compares the array's address and count, not the nodes themselves: a plan describes them as
  // they were when it was encoded.
  const CompiledPresentationPlan* p = tPresentation;
  return p != nullptr && p->nodes == tree.nodes && p->count == tree.count ? p : nullptr;
}

// Comes from the result, not plan.count: it is 0 for a plan made without per-node results, though
// count still gives the tree's size.
std::uint64_t planNodeCount(const CompiledPresentationPlan& plan) noexcept {
  return get32(plan.result + w::kResultCountAt);
}

}  // namespace

PresentationAllocator pagePresentationAllocator() noexcept { return {pageAllocate, pageRelease, nullptr}; }

PresentationAllocator currentPresentationAllocator() noexcept { return gAllocator; }

// Keeps a copy of the allocator, so the destructor returns the bytes to where they came from even
// if another has been installed since. Size 0 never reaches the allocator.
PresentationBuffer::PresentationBuffer(std::size_t size) noexcept : allocator_(gAllocator) {
  if (size == 0) return;
  bytes_ = allocator_.allocate(allocator_.context, size);
  if (bytes_ != nullptr) size_ = size;
}

PresentationBuffer::~PresentationBuffer() {
  if (bytes_ != nullptr) allocator_.release(allocator_.context, bytes_, size_);
}

PresentationAllocator setPresentationAllocatorForTesting(PresentationAllocator allocator) noexcept {
  const PresentationAllocator previous = gAllocator;
  gAllocator = allocator;
  return previous;
}

void encodePresentationTree(CompiledPresentationPlan& out, PaintHook hook, const PaintTree& tree, bool snapping,
                            const InteractionTargets& targets, bool perNode, float deviceScale) noexcept {
  // Overwrites whatever out held without freeing it, so a plan that is being reused must be
  // released first.
  out = CompiledPresentationPlan{};
  const std::uint64_t n = tree.count, m = targets.motionCount;
  // Entries are 64 bytes and 2^58 * 64 is 2^64, so a count below this limit has a byte size that
  // fits 64 bits.
  requireCompiled(n < (std::uint64_t{1} << 58), "presentation node capacity");
  std::uint64_t motionBytes = 0, nodeBytes = 0, requestSize = 0;
  requireCompiled(!__builtin_mul_overflow(m, std::uint64_t{w::kMotionEntry}, &motionBytes),
                  "presentation motion capacity");
  // Three nodes and two motions need 64 + 3 * 64 + 2 * 24 = 304 bytes.
  requireCompiled(!__builtin_mul_overflow(n, std::uint64_t{w::kNodeEntry}, &nodeBytes) &&
                      !__builtin_add_overflow(nodeBytes, motionBytes, &requestSize) &&
                      !__builtin_add_overflow(requestSize, std::uint64_t{w::kHeader}, &requestSize),
                  "presentation byte capacity");
  requireCompiled(n <= 0xFFFFFFFFull && m <= 0xFFFFFFFFull, "presentation wire capacity");
  // Without per-node results the answer is the 56-byte header alone; with them, three nodes take
  // 56 + 3 * 152 = 512 bytes.
  const std::uint64_t k = perNode ? n : 0;
  // k is below 2^32, so the result size cannot overflow.
  const std::size_t resultSize = w::kResultHeader + w::kResultNode * k;
  // One copy serves both buffers and goes into the plan, so all are released through the allocator
  // that made them.
  const PresentationAllocator allocator = gAllocator;
  std::uint8_t* request = allocator.allocate(allocator.context, requestSize);
  if (request == nullptr) {
    out.error = PlatformError::OutOfMemory;
    return;
  }
  // An installed allocator need not return zeroed memory, and the writers below leave absent and
  // reserved fields untouched.
  std::memset(request, 0, requestSize);
  writeRequestHeader(request, tree, snapping, targets, perNode, deviceScale);
  for (std::uint64_t i = 0; i < n; ++i) writeNodeEntry(request + w::kHeader + w::kNodeEntry * i, tree.nodes[i]);
  for (std::uint64_t i = 0; i < m; ++i)
    writeMotionEntry(request + w::kHeader + nodeBytes + w::kMotionEntry * i, targets.motions[i]);
  std::uint8_t* result = allocator.allocate(allocator.context, resultSize);
  // The request is given back here because out has not taken it over yet; the caller receives only
  // the error.
  if (result == nullptr) {
    allocator.release(allocator.context, request, requestSize);
    out.error = PlatformError::OutOfMemory;
    return;
  }
  callCompiledHook(paintHookFunction(hook), request, requestSize, {result, resultSize},
                   exactAnswer("invalid compiled presentation result"),
                   [perNode, k](CompiledAnswerView a) { return checkResult(a, perNode, k); });
  // Ownership of both buffers passes to the plan here. The node array is only borrowed.
  out = {allocator, request, requestSize, result, resultSize, tree.nodes, tree.count, PlatformError::Success};
}

// Clearing pointers and lengths makes a second call do nothing, and a plan that failed to allocate
// may be passed too. nodes and count stay set, so a plan left published would still match its
// tree: replace the published pointer first.
void releaseCompiledPresentation(CompiledPresentationPlan& plan) noexcept {
  if (plan.request != nullptr && plan.requestLength != 0)
    plan.allocator.release(plan.allocator.context, plan.request, plan.requestLength);
  if (plan.result != nullptr && plan.resultLength != 0)
    plan.allocator.release(plan.allocator.context, plan.result, plan.resultLength);
  plan.request = plan.result = nullptr;
  plan.requestLength = plan.resultLength = 0;
}

// The returned pointer lets a nested walk restore the outer plan when it ends.
const CompiledPresentationPlan* publishCompiledPresentation(const CompiledPresentationPlan* plan) noexcept {
  const CompiledPresentationPlan* previous = tPresentation;
  tPresentation = plan;
  return previous;
}

const CompiledPresentationPlan& requireCompiledPresentation(const PaintTree& tree) noexcept {
  requireCompiled(tPresentation != nullptr, "missing compiled presentation plan");
  // The null case was ruled out above, so a failure here can only mean another array or another
  // count.
  requireCompiled(matchingPlan(tree) != nullptr, "mismatched compiled presentation layout");
  return *tPresentation;
}

PresentationSlot readPresentationSlot(const CompiledPresentationPlan& plan, std::uint64_t index) noexcept {
  PresentationSlot slot{};
  // Answers a slot with all six values absent, which is the outcome for every index when the plan
  // has no per-node results.
  if (index >= planNodeCount(plan)) return slot;
  const std::uint8_t* at = plan.result + w::kResultHeader + w::kResultNode * index;
  for (std::size_t s = 0; s < 4; ++s) slot.transforms[s] = readTransform(at + w::kNodeTransformsAt + w::kOptionalTransform * s);
  for (std::size_t s = 0; s < 2; ++s) slot.rects[s] = readRect(at + w::kNodeRectsAt + w::kOptionalRect * s);
  return slot;
}

std::optional<RenderRect> compiledVisibleTextRect(const PaintTree& tree, std::uint64_t index, bool replica) noexcept {
  // The plan is required before the index is looked at, so a missing plan ends the process even
  // for an index out of range.
  const CompiledPresentationPlan& plan = requireCompiledPresentation(tree);
  if (index >= tree.count) return std::nullopt;
  return readPresentationSlot(plan, index).rects[replica ? 1 : 0];
}

RenderTransform widgetLocalTransform(const WidgetNode& n) noexcept {
  if ((n.hasTransform & 1) == 0) return kIdentity;
  const float* t = n.transform;
  return {t[0], t[1], t[2], t[3], t[4], t[5]};
}

// Order matters: with m scaling by 2 and a moving by (3, 0), the result moves by 6; with the two
// swapped it moves by 3.
RenderTransform composeAffine(const RenderTransform& m, const RenderTransform& a) noexcept {
  return {m.a * a.a + m.c * a.b, m.b * a.a + m.d * a.b, m.a * a.c + m.c * a.d,
          m.b * a.c + m.d * a.d, m.a * a.e + m.c * a.f + m.e, m.b * a.e + m.d * a.f + m.f};
}

std::optional<RenderRect> presentationRootBounds(const PaintTree& tree) noexcept {
  if (tree.presentationHook != nullptr) {
    if (const CompiledPresentationPlan* plan = matchingPlan(tree)) return readRect(plan->result + w::kRootBoundsAt);
    CompiledPresentationPlan own{};
    // The rectangle sits in the result header, so no per-node entries are requested.
    encodePresentationTree(own, tree.presentationHook, tree, false, InteractionTargets{}, false, 1.0f);
    requireCompiled(own.error == PlatformError::Success, "presentation root allocation failed");
    // Decoded into a value before the release, since the bytes are gone afterwards.
    const std::optional<RenderRect> bounds = readRect(own.result + w::kRootBoundsAt);
    releaseCompiledPresentation(own);
    return bounds;
  }
  if (tree.hasExplicitBounds) {
    const RenderRect& b = tree.explicitBounds;
    return normalised({b.x, b.y, b.width, b.height});
  }
  std::optional<RenderRect> bounds;
  for (std::uint64_t i = 0; i < tree.count; ++i) {
    const WidgetNode& n = tree.nodes[i];
    if ((n.hasParent & 1) != 0) continue;
    const RenderRect r = normalised(n.layoutFrame);
    if (!bounds) {
      // The first root is taken even when empty, so a lone empty root keeps its position.
      bounds = r;
    } else if (empty(*bounds)) {
      // Two empty frames in a row collapse to a zero rectangle at the origin, so neither position
      // survives.
      bounds = empty(r) ? RenderRect{0, 0, 0, 0} : r;
    } else if (!empty(r)) {
      // Works on edges, not sizes: (0, 0, 10, 10) joined with (20, 5, 10, 10) has right edge 30
      // and bottom edge 15, giving (0, 0, 30, 15).
      const float x0 = std::fmin(bounds->x, r.x), y0 = std::fmin(bounds->y, r.y);
      const float x1 = std::fmax(bounds->x + bounds->width, r.x + r.width);
      const float y1 = std::fmax(bounds->y + bounds->height, r.y + r.height);
      bounds = RenderRect{x0, y0, x1 - x0, y1 - y0};
    }
  }
  return bounds;
}

std::optional<RenderTransform> lookupPresentationTransform(const PaintTree& tree, std::uint64_t index) noexcept {
  if (tree.presentationHook != nullptr) {
    const CompiledPresentationPlan& plan = requireCompiledPresentation(tree);
    if (index >= tree.count) return std::nullopt;
    return readPresentationSlot(plan, index).transforms[w::kPresentationTransformSlot];
  }
  if (index >= tree.count) return std::nullopt;
  const WidgetNode& node = tree.nodes[index];
  if (isLayerRoot(node)) return kIdentity;
  // The walk runs from the parent outwards, but composition needs the outermost first, so the
  // indices are collected here and replayed backwards.
  std::uint64_t chain[kMaxPresentationAncestors];
  std::uint64_t length = 0;
  std::uint64_t at = node.parentIndex;
  for (;;) {
    // The length limit also ends a walk through parent links that form a cycle. A chain of exactly
    // 32 is accepted if its last entry is a layer root, as the break below comes first.
    if (at >= tree.count || length == kMaxPresentationAncestors) return std::nullopt;
    // Stored before the layer root test, so the layer root's own local transform is part of the
    // result. The node's own transform is not.
    chain[length++] = at;
    const WidgetNode& a = tree.nodes[at];
    if (isLayerRoot(a)) break;
    at = a.parentIndex;
  }
  RenderTransform m = kIdentity;
  // For a parent P under a layer root R this yields R after P: P's transform acts on the point
  // first.
  for (std::uint64_t i = length; i-- > 0;) m = composeAffine(m, widgetLocalTransform(tree.nodes[chain[i]]));
  return m;
}

RenderTransform lookupDragTranslation(const PaintTree& tree, std::uint64_t index, std::optional<RenderPoint> dragPoint,
                                      RenderPoint dragOffset, const RenderTransform& base) noexcept {
  if (tree.presentationHook != nullptr) {
    const CompiledPresentationPlan& plan = requireCompiledPresentation(tree);
    const std::optional<RenderTransform> d = readTransform(plan.result + w::kDragTranslationAt);
    requireCompiled(d.has_value(), "missing compiled drag translation");
    return *d;
  }
  RenderPoint t = dragOffset;
  // Only differences of mapped points are used, so base's own translation cancels out. With base
  // scaling by 2, frame origin (10, 10), drag point (15, 10) and offset (1, 0), the points map to
  // (20, 20) and (30, 20) and the result is (11, 0).
  if (dragPoint && index < tree.count) {
    const RenderRect f = normalised(tree.nodes[index].layoutFrame);
    const RenderPoint p0 = apply(base, {f.x, f.y}), p1 = apply(base, *dragPoint);
    t.x += p1.x - p0.x;
    t.y += p1.y - p0.y;
  }
  return {1, 0, 0, 1, t.x, t.y};
}

PlatformError paintWithPresentationTransform(DisplayListBuffer& list, const PaintTree& tree, std::uint64_t index,
                                             PlatformError (*body)(void* context, DisplayListBuffer& list),
                                             void* context) noexcept {
  const std::optional<RenderTransform> t = lookupPresentationTransform(tree, index);
  if (!t) return PlatformError::InvalidTransform;
  if (isIdentity(*t)) return body(context, list);
  // Computed before anything is appended, so a transform that cannot be undone leaves the list as
  // it was.
  const std::optional<RenderTransform> inverse = invertAffineTransform(*t);
  if (!inverse) return PlatformError::InvalidTransform;
  if (const PlatformError e = appendTransform(list, *t); e != PlatformError::Success) return e;
  // When body fails, the inverse is not appended, so the list still has the transform open and the
  // caller must not carry on drawing into it as if it were balanced.
  if (const PlatformError e = body(context, list); e != PlatformError::Success) return e;
  return appendTransform(list, *inverse);
}

}  // namespace ui::paint
