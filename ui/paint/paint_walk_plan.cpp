/*
 * Encodes a paint tree and its interaction targets into a byte request, has a compiled hook answer
 * it, and decodes the answer for the paint walk. buildCompiledPaintWalkPlan sizes and fills the
 * request, and checkPlan vets the answer before the plan is set. The caller then publishes the
 * plan for its thread, and lookupCompiledPaintWalkPlan hands it out for the tree it was built
 * from. The decoders read links and slots straight from the result bytes, so the owner of those
 * bytes must outlive the publication.
 */
#include "ui/paint/paint_walk_plan.h"

#include <cstring>
#include <string_view>

#include "platform/hash/wyhash.h"
#include "ui/layout/layout_records.h"
#include "ui/runtime/canvas_render_state.h"
#include "ui/runtime/compiled_hook.h"
#include "ui/runtime/packet_fields.h"

namespace ui::paint {

namespace {

namespace w = paint_walk_wire;

thread_local const CompiledPaintWalkPlan* tPlan = nullptr;
thread_local std::uint8_t tLane = 0;

// The id is laid out lowest byte first by shifting, so the hash does not depend on the host's byte
// order: id 0x0102 is hashed as 02 01 followed by six zero bytes. A hash of 0 is replaced by the
// seed.
std::uint64_t idHash(std::uint64_t id) noexcept {
  char bytes[8];
  for (int i = 0; i < 8; ++i) bytes[i] = static_cast<char>((id >> (8 * i)) & 0xFF);
  const std::uint64_t h = platform::hash::wyhash(std::string_view(bytes, 8), w::kIdHashSeed);
  return h == 0 ? w::kIdHashSeed : h;
}

// An absent id is written as 0; the presence flags in the header tell it apart from a present id
// with that value.
void putId(std::uint8_t* at, const OptionalId& id) noexcept { put64(at, id.present != 0 ? id.value : 0); }

void writeHeader(std::uint8_t* r, const PaintTree& tree, const PaintContext& c, const InteractionTargets& t) noexcept {
  put16(r + w::kKindAt, w::kRequestKind);
  r[w::kVersionAt] = w::kVersion;
  // The form is 3 as soon as there is one motion entry or reveal id, and 1 when both lists are
  // empty.
  r[w::kFormAt] = t.motionCount + t.revealCount > 0 ? 3 : 1;
  put32(r + w::kNodeCountAt, static_cast<std::uint32_t>(tree.count));
  put32(r + w::kMotionCountAt, static_cast<std::uint32_t>(t.motionCount));
  put32(r + w::kRevealCountAt, static_cast<std::uint32_t>(t.revealCount));
  std::uint32_t flags = 0;
  if (t.windowFocused != 0) flags |= w::kWindowFocused;
  if (t.focused.present != 0) flags |= w::kFocusedPresent;
  if (t.focusVisible.present != 0) flags |= w::kFocusVisiblePresent;
  if (t.hovered.present != 0) flags |= w::kHoveredPresent;
  if (t.pressed.present != 0) flags |= w::kPressedPresent;
  if (t.dragged.present != 0) flags |= w::kDraggedPresent;
  if (t.replica != 0) flags |= w::kReplica;
  if ((c.attachedGroups & 1) != 0) flags |= w::kAttachedGroups;
  put32(r + w::kFlagsAt, flags);
  const std::int32_t layers[4] = {c.baseLayer, c.tooltipLayer, c.surfaceLayer, c.overlayLayer};
  for (int i = 0; i < 4; ++i) put32(r + w::kLayersAt + 4 * i, static_cast<std::uint32_t>(layers[i]));
  const OptionalId* ids[5] = {&t.focused, &t.focusVisible, &t.hovered, &t.pressed, &t.dragged};
  for (int i = 0; i < 5; ++i) putId(r + w::kIdsAt + 8 * i, *ids[i]);
}

void writeNode(std::uint8_t* r, const WidgetNode& n) noexcept {
  r[w::kWireKindAt] = static_cast<std::uint8_t>(layout::widgetKindWireCode(n.kind));
  std::uint8_t flags = 0;
  if (n.hasParent != 0) flags |= w::kHasParent;
  if (n.anchored != 0) flags |= w::kOwnLayer;
  if ((n.hidden & 1) != 0) flags |= w::kHidden;
  if ((n.hasLayer & 1) != 0) flags |= w::kHasLayer;
  if ((n.focusedState & 1) != 0) flags |= w::kFocused;
  if ((n.hoveredState & 1) != 0) flags |= w::kHovered;
  if ((n.pressedState & 1) != 0) flags |= w::kPressed;
  if ((n.expanded & 1) != 0) flags |= w::kSelected;
  r[w::kNodeFlagsAt] = flags;
  r[w::kKindCodeAt] = static_cast<std::uint8_t>(n.kind & 63u);
  // The largest index written is 0xFFFFFFFE. A root, or a parent index beyond that, becomes kNone.
  put32(r + w::kParentAt, n.hasParent != 0 && n.parentIndex <= 0xFFFFFFFEull ? static_cast<std::uint32_t>(n.parentIndex)
                                                                             : w::kNone);
  put64(r + w::kIdAt, n.id);
  put64(r + w::kIdHashAt, idHash(n.id));
  put32(r + w::kDepthAt, static_cast<std::uint32_t>(n.depth));
  put32(r + w::kLayerAt, static_cast<std::uint32_t>(n.layer));
  const float frame[4] = {n.layoutFrame.x, n.layoutFrame.y, n.layoutFrame.width, n.layoutFrame.height};
  for (int i = 0; i < 4; ++i) putF(r + w::kFrameAt + 4 * i, frame[i]);
  const RenderTransform t = widgetLocalTransform(n);
  const float m[6] = {t.a, t.b, t.c, t.d, t.e, t.f};
  for (int i = 0; i < 6; ++i) putF(r + w::kTransformAt + 4 * i, m[i]);
  putF(r + w::kOpacityAt, n.opacity);
  putF(r + w::kValueAt, n.value);
  putF(r + w::kJoinSpacingAt, n.spacing);
  // Three presence bits share this byte: a node with an opacity and the expanded state but no
  // transform gives 1 | 4 = 5. The expanded state is also sent above as kSelected.
  r[w::kNodeMoreAt] = static_cast<std::uint8_t>(((n.hasOpacity & 1) != 0 ? 1 : 0) | ((n.hasTransform & 1) != 0 ? 2 : 0) |
                                                ((n.expanded & 1) != 0 ? 4 : 0));
}

// A link is either kNone or a node index below count, which lets the decoders turn it into a slot
// offset without another range test.
bool linkOk(CompiledAnswerView a, std::size_t at, std::uint64_t count) noexcept {
  const std::uint32_t link = a.u32(at);
  return link == w::kNone || link < count;
}

std::string_view checkPlan(CompiledAnswerView a, std::uint64_t count) noexcept {
  if (a.u32(w::kResultVersionAt) != 1 || a.u32(w::kResultCountAt) != count) return "invalid compiled paint walk result";
  // The header links are adjacent 32-bit fields, so one loop covers them from the first root to
  // the dragged node. The slot links below are handled the same way.
  for (std::size_t at = w::kFirstRootAt; at <= w::kDraggedAt; at += 4)
    if (!linkOk(a, at, count)) return "invalid compiled paint walk slot";
  for (std::uint64_t i = 0; i < count; ++i) {
    const std::size_t s = w::kResultHeader + w::kSlot * i;
    for (std::size_t at = w::kNextSiblingAt; at <= w::kNextMotionAt; at += 4)
      if (!linkOk(a, s + at, count)) return "invalid compiled paint walk slot";
    // The limit of 4 on the group matches the two bits that decodePaintWalkSlot keeps, so its mask
    // loses nothing.
    if (a.u32(s + w::kChildCountAt) > count || a.u32(s + w::kGroupAt) >= 4) return "invalid compiled paint walk count";
    for (const std::size_t lane : {w::kLaneAAt, w::kLaneBAt}) {
      const std::size_t l = s + lane;
      const std::uint32_t tag = a.u32(l + w::kLaneTagAt);
      if (a.u32(l + w::kLaneFlagsAt) >= w::kLaneFlagLimit || tag >= 2) return "invalid compiled paint walk lane";
      // Tag 0 means the lane has no usable transform, and the rest of the record must then be zero
      // bytes.
      if (tag == 0 && !a.zero(l + w::kLaneInverseAt, l + w::kLaneRecord)) return "invalid compiled paint walk lane";
    }
  }
  return "";
}

// a * b + c in size_t, false on overflow.
bool sizeOf(std::uint64_t a, std::uint64_t b, std::uint64_t c, std::size_t& out) noexcept {
  std::size_t product;
  if (__builtin_mul_overflow(a, b, &product)) return false;
  return !__builtin_add_overflow(product, c, &out);
}

}  // namespace

void buildCompiledPaintWalkPlan(std::optional<OwnedPaintWalkPlan>& out, const PaintTree& tree,
                                const PaintContext& context, const InteractionTargets& targets) noexcept {
  const std::uint64_t n = tree.count, m = targets.motionCount, r = targets.revealCount;
  requireCompiled(n <= kMaxCanvasWidgetNodes, "paint walk node capacity");
  requireCompiled(m <= kMaxPaintMotionEntries, "paint walk motion capacity");
  requireCompiled(r <= kMaxRevealIds, "paint walk reveal capacity");
  std::size_t nodes = 0, motions = 0, requestSize = 0, resultSize = 0;
  // The sums are running offsets as well as sizes: nodes is where the motion entries begin,
  // motions is where the reveal ids begin, and requestSize is the end. With 2 nodes and 1 motion
  // entry, the entry sits at kHeader + 2 * kNodeRecord and the reveal ids start one kMotionRecord
  // later.
  requireCompiled(sizeOf(n, w::kNodeRecord, w::kHeader, nodes) && sizeOf(m, w::kMotionRecord, nodes, motions) &&
                      sizeOf(r, w::kRevealRecord, motions, requestSize),
                  "paint walk byte capacity");
  requireCompiled(n <= 0xFFFFFFFFull && m <= 0xFFFFFFFFull && r <= 0xFFFFFFFFull, "paint walk wire capacity");
  requireCompiled(sizeOf(n, w::kSlot, w::kResultHeader, resultSize), "paint walk result capacity");
  out.emplace(requestSize, resultSize);
  std::uint8_t* request = out->request().bytes();
  std::uint8_t* result = out->result().bytes();
  requireCompiled(request != nullptr && result != nullptr, "paint walk allocation failed");
  writeHeader(request, tree, context, targets);
  for (std::uint64_t i = 0; i < n; ++i) writeNode(request + w::kHeader + w::kNodeRecord * i, tree.nodes[i]);
  for (std::uint64_t i = 0; i < m; ++i) {
    std::uint8_t* at = request + nodes + w::kMotionRecord * i;
    const PaintMotionEntry& e = targets.motions[i];
    put64(at, e.widgetId);
    putF(at + 8, e.offsetX);
    putF(at + 12, e.offsetY);
    put32(at + 16, e.flags & 1u);
  }
  for (std::uint64_t i = 0; i < r; ++i) put64(request + motions + w::kRevealRecord * i, targets.revealIds[i]);
  // The answer passes through checkPlan here, ahead of the assignment to out->plan. n is captured
  // by value, so the check compares against the count that sized the buffers.
  callCompiledHook(paintHookFunction(tree.paintWalkPlanHook), request, requestSize, {result, resultSize},
                   exactAnswer("invalid compiled paint walk result"),
                   [n](CompiledAnswerView a) { return checkPlan(a, n); });
  // The plan points into the result buffer owned by out. The node pointer and count are kept to
  // identify the tree when the plan is looked up.
  out->plan = {result, tree.nodes, tree.count};
}

// Returns the plan it replaces, so that a nested walk can put the outer one back. Null is accepted
// and means that no plan is published.
const CompiledPaintWalkPlan* publishCompiledPaintWalkPlan(const CompiledPaintWalkPlan* plan) noexcept {
  const CompiledPaintWalkPlan* previous = tPlan;
  tPlan = plan;
  return previous;
}

std::uint8_t paintWalkLane() noexcept { return tLane; }

std::uint8_t setPaintWalkLane(std::uint8_t lane) noexcept {
  const std::uint8_t previous = tLane;
  tLane = lane;
  return previous;
}

// A null return tells the caller to scan the nodes itself, and it happens only for a tree without
// the hook. With a hook, a plan must be published on this thread and have been built from the same
// node array and count, since its links are indices into that array.
const CompiledPaintWalkPlan* lookupCompiledPaintWalkPlan(const PaintTree& tree) noexcept {
  if (tree.paintWalkPlanHook == nullptr) return nullptr;
  requireCompiled(tPlan != nullptr, "missing compiled paint walk plan");
  requireCompiled(tPlan->nodes == tree.nodes && tPlan->count == tree.count, "mismatched compiled paint walk layout");
  return tPlan;
}

namespace {

std::optional<std::uint32_t> link(const std::uint8_t* at) noexcept {
  const std::uint32_t v = get32(at);
  if (v == w::kNone) return std::nullopt;
  return v;
}

PaintWalkLane decodeLane(const std::uint8_t* l) noexcept {
  PaintWalkLane lane{};
  const std::uint32_t flags = get32(l + w::kLaneFlagsAt);
  // The low ten bits are the lane's flags; the child policy is a two-bit field taken from the same
  // word at kLanePolicyShift.
  lane.flags = flags & 0x3FFu;
  lane.childPolicy = static_cast<std::uint8_t>((flags >> w::kLanePolicyShift) & 3u);
  lane.opacity = getF(l + w::kLaneOpacityAt);
  lane.motionOffset = {getF(l + w::kLaneOffsetAt), getF(l + w::kLaneOffsetAt + 4)};
  // Test transformValid before using inverse. The six floats are read in either case, and for tag
  // 0 they come from the zero bytes that checkPlan demanded.
  lane.transformValid = get32(l + w::kLaneTagAt) == 1;
  const std::uint8_t* t = l + w::kLaneInverseAt;
  lane.inverse = {getF(t), getF(t + 4), getF(t + 8), getF(t + 12), getF(t + 16), getF(t + 20)};
  return lane;
}

}  // namespace

// index must be below plan.count, as it is not checked here; the links that walkPlanLane passes in
// were range-checked when the plan was built.
PaintWalkSlot decodePaintWalkSlot(const CompiledPaintWalkPlan& plan, std::uint64_t index) noexcept {
  const std::uint8_t* s = plan.result + w::kResultHeader + w::kSlot * index;
  PaintWalkSlot slot{};
  std::memcpy(&slot.forwarded, s + w::kForwardedAt, 8);
  slot.nextSibling = link(s + w::kNextSiblingAt);
  slot.firstChild = link(s + w::kFirstChildAt);
  slot.nextSurface = link(s + w::kNextSurfaceAt);
  slot.nextMotion = link(s + w::kNextMotionAt);
  slot.childCount = get32(s + w::kChildCountAt);
  slot.groupPosition = static_cast<std::uint8_t>(get32(s + w::kGroupAt) & 3u);
  slot.lanes[0] = decodeLane(s + w::kLaneAAt);
  slot.lanes[1] = decodeLane(s + w::kLaneBAt);
  return slot;
}

// at is a byte offset into the result header, such as kFirstMotionAt, and not a slot index.
std::optional<std::uint32_t> paintWalkHeaderLink(const CompiledPaintWalkPlan& plan, std::size_t at) noexcept {
  return link(plan.result + at);
}

}  // namespace ui::paint
