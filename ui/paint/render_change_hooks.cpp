/*
 * Finds the rectangle that changes on screen between two sets of interaction targets by asking a
 * compiled hook instead of working it out natively. detectCompiledRenderChanges writes the tree
 * and both target sets into a request, and checkChanges holds the answer against that same request
 * before an index in it is used. The checked answer then goes one of two ways: askPaintBounds
 * sends it on to a paint-bounds hook in two phases, or unionOfChanges applies the native rules.
 * Chart readouts and root bounds are added last, on either way. The change request and its answer
 * stay allocated throughout, because the later steps read both.
 */
#include "ui/paint/render_change_hooks.h"

#include <cstring>
#include <string_view>

#include "ui/text/command_extent.h"
#include "ui/text/text_measure.h"
#include "ui/paint/appearance_hooks.h"
#include "ui/paint/change_detection.h"
#include "ui/paint/chart_readout.h"
#include "ui/paint/control_hooks.h"
#include "ui/runtime/compiled_hook.h"
#include "ui/runtime/packet_fields.h"
#include "ui/runtime/terminal_records.h"

namespace ui::paint {

namespace {

namespace rw = render_change_wire;
namespace bw = paint_bounds_wire;
using frame::unionOptionalRects;

// a * b + c, false on overflow.
bool sizeOf(std::uint64_t a, std::uint64_t b, std::uint64_t c, std::uint64_t& out) noexcept {
  // The product sits in a local, so a caller may pass the same variable as b and out, as the
  // second sum in askPaintBounds does. After a false result out holds nothing usable.
  std::uint64_t product;
  if (__builtin_mul_overflow(a, b, &product)) return false;
  return !__builtin_add_overflow(product, c, &out);
}

// An index of 0xFFFFFFFF or more also goes out as "no parent". A plain cast would instead turn
// 0x100000000 into 0 and name the first node as the parent.
std::uint32_t parentWord(const WidgetNode& n) noexcept {
  return (n.hasParent & 1) != 0 && n.parentIndex < rw::kNoParent ? static_cast<std::uint32_t>(n.parentIndex)
                                                                  : rw::kNoParent;
}

// The kind is tested before the pointer, so a terminal record on a node of another kind is not
// reported. focusStyled counts at exactly 1, while secondFocus counts at any nonzero value.
std::uint32_t terminalFlags(const WidgetNode& n) noexcept {
  if ((n.kind & 63u) != 62 || n.terminal == nullptr) return 0;
  std::uint32_t f = rw::kTerminal;
  if (n.terminal->focusStyled == 1) f |= rw::kTerminalFocusStyled;
  if (n.terminal->secondFocus != 0) f |= rw::kTerminalSecondFocus;
  return f;
}

// The kind is the low six bits of the field; the upper bits are dropped. Kind 63 shares the wire
// value 0, so a hook cannot tell it from kind 0.
std::uint32_t wireKind(const WidgetNode& n) noexcept {
  const unsigned kind = n.kind & 63u;
  return kind == 63 ? 0 : kind;
}

// An absent id goes out as 0 whatever its value field holds. The mask bit is what separates it
// from a present id of 0.
void putId(std::uint8_t* at, const OptionalId& id) noexcept { put64(at, id.present != 0 ? id.value : 0); }

// Fills one 68-byte targets record. The mask says which of the optional fields count, and the
// order of ids below must stay the wire order, since the position in the array gives the offset.
void writeTargets(std::uint8_t* r, const InteractionTargets& t) noexcept {
  std::uint32_t mask = 0;
  if (t.focused.present != 0) mask |= rw::kHasFocused;
  if (t.focusVisible.present != 0) mask |= rw::kHasFocusVisible;
  if (t.hovered.present != 0) mask |= rw::kHasHovered;
  if (t.pressed.present != 0) mask |= rw::kHasPressed;
  if (t.dragged.present != 0) mask |= rw::kHasDragged;
  if (t.pointer.present != 0) mask |= rw::kHasPointer;
  if (t.dragPoint.present != 0) mask |= rw::kHasDragPoint;
  if (t.windowFocused != 0) mask |= rw::kWindowFocused;
  put32(r + rw::kMaskAt, mask);
  const OptionalId* ids[5] = {&t.focused, &t.focusVisible, &t.hovered, &t.pressed, &t.dragged};
  for (int i = 0; i < 5; ++i) putId(r + rw::kIdsAt + 8 * i, *ids[i]);
  // An absent point leaves its eight bytes as the buffer had them, so stale coordinates in t do
  // not reach the hook.
  if (t.pointer.present != 0) putF(r + rw::kPointerAt, t.pointer.x), putF(r + rw::kPointerAt + 4, t.pointer.y);
  if (t.dragPoint.present != 0)
    putF(r + rw::kDragPointAt, t.dragPoint.x), putF(r + rw::kDragPointAt + 4, t.dragPoint.y);
  // The drag offset has no mask bit and is written whether or not a drag is under way.
  putF(r + rw::kDragOffsetAt, t.dragOffsetX);
  putF(r + rw::kDragOffsetAt + 4, t.dragOffsetY);
}

// The checks of a render change answer; request holds the node entries the states are
// compared with.
std::string_view checkChanges(CompiledAnswerView a, const std::uint8_t* request, const WidgetNode* nodes,
                              std::uint64_t n) noexcept {
  // These reads need a full 32-byte header, which the caller ensures by giving callCompiledHook
  // that size as the minimum. Flags above 3 would carry bits other than the chart readout and root
  // bounds ones.
  if (a.u32(rw::kResultWordAt) != rw::kResultWord || a.u32(rw::kFlagsAt) > 3 || !a.zero(20, rw::kResultHeader))
    return "invalid compiled render change result";
  const std::uint64_t e = a.u32(rw::kEntryCountAt), oldGroups = a.u32(rw::kOldGroupsAt),
                      newGroups = a.u32(rw::kNewGroupsAt);
  // Entries may outnumber the nodes by up to 8, so one node can appear in more than one entry.
  // These limits are also the ones the result buffer is sized for.
  if (e > n + 8 || oldGroups > n || newGroups > n) return "invalid compiled render change count";
  // The size must match exactly, which keeps the reads below inside the answer. Two entries and
  // one group, for example, take 32 + 32 + 4 = 68 bytes.
  if (a.size != rw::kResultHeader + rw::kEntry * e + 4 * (oldGroups + newGroups))
    return "invalid compiled render change count";
  for (std::uint64_t i = 0; i < e; ++i) {
    const std::size_t at = rw::kResultHeader + rw::kEntry * i;
    const std::uint32_t node = a.u32(at + rw::kEntryNodeAt), kind = a.u32(at + rw::kEntryKindAt);
    const std::uint32_t before = a.u32(at + rw::kEntryOldAt), after = a.u32(at + rw::kEntryNewAt);
    // The node index has to pass here before it is used to find a state word in the request. A
    // kind is a set of two bits, so 3 asks for both sorts of bounds.
    if (node >= n || kind < 1 || kind > 3 || before > rw::kStateLimit || after > rw::kStateLimit)
      return "invalid compiled render change entry";
    // A hook may change hovered, pressed and focused, the three low bits, and nothing else. With
    // an authored state of 656, an answer of 660 differs by 4 (focused) and passes, while 664
    // differs by 8 (disabled) and is refused.
    const std::uint32_t own = get32(request + rw::kHeader + rw::kNode * node + rw::kStateAt);
    if (((before ^ own) & ~rw::kLiveStates) != 0 || ((after ^ own) & ~rw::kLiveStates) != 0)
      return "invalid compiled render change entry";
  }
  const std::size_t groupsAt = rw::kResultHeader + rw::kEntry * e;
  for (std::uint64_t i = 0; i < oldGroups + newGroups; ++i) {
    const std::uint32_t node = a.u32(groupsAt + 4 * i);
    // Old and new groups lie back to back, so one loop covers both. The range test comes first
    // because it guards the read of nodes[node].
    if (node >= n || (nodes[node].kind & 63u) != 60) return "invalid compiled focus group";
  }
  return "";
}

// Replaces the three live states and keeps the rest of the item, so the before and after items
// differ in nothing but interaction.
PaintItem withStates(PaintItem item, std::uint32_t flags) noexcept {
  item.hovered = (flags & rw::kHovered) != 0;
  item.pressed = (flags & rw::kPressed) != 0;
  item.focused = (flags & rw::kFocused) != 0;
  return item;
}

// The built-in bounds rules over the change answer.
CommandExtent unionOfChanges(const PaintTree& tree, const std::uint8_t* result, const PaintContext& c) noexcept {
  // The counts and indices are used without further tests here; checkChanges must have accepted
  // the answer first.
  const std::uint32_t e = get32(result + rw::kEntryCountAt);
  const std::uint32_t groups = get32(result + rw::kOldGroupsAt) + get32(result + rw::kNewGroupsAt);
  CommandExtent out{};
  for (std::uint32_t i = 0; i < e; ++i) {
    const std::uint8_t* entry = result + rw::kResultHeader + rw::kEntry * i;
    const std::uint32_t index = get32(entry + rw::kEntryNodeAt), kind = get32(entry + rw::kEntryKindAt);
    const WidgetNode& node = tree.nodes[index];
    // Empty targets give the node's authored look, on which the entry's own states are then laid.
    const PaintItem authored = detectionPaintItem(node, InteractionTargets{}, c);
    // Two separate tests rather than a choice: an entry of kind 3 adds both its painted extent and
    // its interaction bounds to the union.
    if ((kind & rw::kPaintedExtent) != 0)
      out = unionOptionalRects(out, clipBoundsToVisibleAncestors(
                                        tree.nodes, tree.count, index,
                                        paintedExtent(authored, chainTransform(tree.nodes, tree.count, index), c)));
    if ((kind & rw::kInteractionChange) != 0) {
      const PaintItem before = withStates(authored, get32(entry + rw::kEntryOldAt));
      const PaintItem after = withStates(authored, get32(entry + rw::kEntryNewAt));
      out = unionOptionalRects(
          out, clipBoundsToVisibleAncestors(tree.nodes, tree.count, index, interactionChangeBounds(before, after, c)));
    }
  }
  const std::uint8_t* group = result + rw::kResultHeader + rw::kEntry * std::size_t(e);
  for (std::uint32_t i = 0; i < groups; ++i) {
    const std::uint32_t index = get32(group + 4 * i);
    PaintItem item = detectionPaintItem(tree.nodes[index], InteractionTargets{}, c);
    // The ring is measured on a focused copy of the group, whether the group is losing or gaining
    // it. Both positions have to be covered, so old and new groups are treated alike.
    item.focused = true;
    out = unionOptionalRects(out, clipBoundsToVisibleAncestors(tree.nodes, tree.count, index, focusRingBounds(item, c)));
  }
  return out;
}

// --- The paint-bounds exchange --------------------------------------------------------------

void writePaintHeader(std::uint8_t* r, std::uint64_t n, std::size_t changeBytes, const std::uint8_t* changeRequest,
                      const PaintContext& c) noexcept {
  r[bw::kOperationAt] = bw::kOperation;
  r[bw::kVersionAt] = bw::kVersion;
  r[bw::kPhaseAt] = bw::kMeasurePhase;
  const NumericBehaviour numeric = numericBehaviour();
  r[bw::kNumericAt] = static_cast<std::uint8_t>(numeric.signedZeros != 0 ? 3 : 0);
  put32(r + bw::kNodeCountAt, static_cast<std::uint32_t>(n));
  put32(r + bw::kChangeBytesAt, static_cast<std::uint32_t>(changeBytes));
  // The order is the wire order. Twelve floats from byte 16 end at byte 64, exactly where the
  // density byte starts.
  const float values[bw::kValueCount] = {c.focusRingWidth,  c.defaultBorderWidth, c.surfaceBorderWidth,
                                         c.shadowOffsetY,   c.shadowBlur,         c.shadowSpread,
                                         c.smallShadowOffsetY, c.smallShadowBlur, c.smallShadowSpread,
                                         c.scale,           c.baseFontSize,       c.controlFontSize};
  for (int i = 0; i < bw::kValueCount; ++i) putF(r + bw::kValuesAt + 4 * i, values[i]);
  r[bw::kDensityAt] = static_cast<std::uint8_t>(c.density & 3u);
  r[bw::kSnapGeometryAt] = static_cast<std::uint8_t>(c.snapGeometry & 1u);
  r[bw::kSnapTextAt] = static_cast<std::uint8_t>(c.snapText & 1u);
  // The two records are adjacent in the change request (8 + 68 = 76), so one copy of 136 bytes
  // takes both and the two hooks see identical targets.
  std::memcpy(r + bw::kTargetsAt, changeRequest + rw::kOldAt, 2 * rw::kTargets);
}

// The first 24 bytes match a node entry of the change request. The measured fields are not touched
// here; askPaintBounds fills them between the two phases.
void writePaintNode(std::uint8_t* e, const WidgetNode& n) noexcept {
  put32(e + bw::kKindAt, wireKind(n));
  put32(e + bw::kParentAt, parentWord(n));
  put64(e + bw::kIdAt, n.id);
  put32(e + bw::kStateAt, renderChangeStateFlags(n));
  put32(e + bw::kTerminalAt, terminalFlags(n));
  const float frame[4] = {n.layoutFrame.x, n.layoutFrame.y, n.layoutFrame.width, n.layoutFrame.height};
  for (int i = 0; i < 4; ++i) putF(e + bw::kFrameAt + 4 * i, frame[i]);
  const RenderTransform t = widgetLocalTransform(n);
  const float m[6] = {t.a, t.b, t.c, t.d, t.e, t.f};
  for (int i = 0; i < 6; ++i) putF(e + bw::kTransformAt + 4 * i, m[i]);
  put32(e + bw::kSizeClassAt, n.sizeClass & 7u);
  putF(e + bw::kValueAt, n.value);
  // The leading 1 lets the hook tell an explicit width of 0 from no override at all.
  if ((n.overrideScalarPresent & 1) != 0) {
    put32(e + bw::kBorderAt, 1);
    putF(e + bw::kBorderAt + 4, n.overrideScalar);
  }
  // Longer labels are reported as 0xFFFFFFFF rather than wrapped to a small length.
  put32(e + bw::kLabelLengthAt, static_cast<std::uint32_t>(n.labelLength > 0xFFFFFFFFu ? 0xFFFFFFFFu : n.labelLength));
}

// The minimum size given for this answer is 0, so the header length is tested here, before the
// first read. The count must then account for every byte: two slots mean 8 + 16 = 24.
std::string_view checkSlots(CompiledAnswerView a, std::uint64_t n) noexcept {
  if (a.size < bw::kMeasureHeader || a.u32(0) != 1) return "invalid compiled paint measurement header";
  const std::uint64_t m = a.u32(4);
  if (m > n || a.size != bw::kMeasureHeader + bw::kSlot * m) return "invalid compiled paint measurement count";
  for (std::uint64_t i = 0; i < m; ++i)
    if (a.u32(bw::kMeasureHeader + bw::kSlot * i) >= n) return "invalid compiled paint measurement slot";
  // Slots are few and n is at most the view's node budget: a quadratic scan stays small.
  for (std::uint64_t i = 0; i < m; ++i)
    for (std::uint64_t j = 0; j < i; ++j)
      if (a.u32(bw::kMeasureHeader + bw::kSlot * i) == a.u32(bw::kMeasureHeader + bw::kSlot * j))
        return "duplicate compiled paint measurement slot";
  return "";
}

// The caller has fixed the size at 28 bytes, so every field can be read. An absent rectangle must
// have all 16 of its bytes zero, which refuses an answer that clears the tag but leaves
// coordinates behind.
std::string_view checkBounds(CompiledAnswerView a) noexcept {
  if (a.u32(0) != bw::kBoundsWord || a.u32(4) != 1) return "invalid compiled paint result header";
  const std::uint32_t tag = a.u32(bw::kBoundsTagAt);
  if (tag > 1) return "invalid compiled paint result presence";
  if (tag == 0 && !a.zero(bw::kBoundsRectAt, bw::kBoundsAnswer)) return "invalid compiled absent paint bounds";
  return "";
}

CommandExtent askPaintBounds(PaintHook hook, const PaintTree& tree, const std::uint8_t* changeRequest,
                             const std::uint8_t* change, std::size_t changeBytes, const PaintContext& c) noexcept {
  // Runs both phases on one request buffer: the hook first names nodes and font sizes, the widths
  // are written into those nodes' entries, and the same request goes out again with another phase
  // byte.
  const std::uint64_t n = tree.count;
  std::uint64_t payload = 0, requestSize = 0, slotsSize = 0;
  requireCompiled(sizeOf(n, bw::kNode, 0, payload), "paint payload capacity");
  requireCompiled(sizeOf(1, payload, bw::kHeader, requestSize) && sizeOf(1, requestSize, changeBytes, requestSize),
                  "paint byte capacity");
  requireCompiled(n <= 0xFFFFFFFFull && changeBytes <= 0xFFFFFFFFull, "paint wire capacity");
  // Room for one slot per node, which is the most checkSlots accepts.
  requireCompiled(sizeOf(n, bw::kSlot, bw::kMeasureHeader, slotsSize), "paint measurement capacity");
  // The bounds answer has a fixed size and lives on the stack: it cannot overflow.
  const PresentationBuffer request(requestSize), answer(slotsSize);
  std::uint8_t* r = request.bytes();
  std::uint8_t* a = answer.bytes();
  requireCompiled(r != nullptr && a != nullptr, "render paint allocation");
  writePaintHeader(r, n, changeBytes, changeRequest, c);
  for (std::uint64_t i = 0; i < n; ++i) writePaintNode(r + bw::kHeader + bw::kNode * i, tree.nodes[i]);
  // The hook gets the change answer at its written size, not the capacity of the buffer it was
  // received in.
  std::memcpy(r + bw::kHeader + payload, change, changeBytes);
  const ExtensionHook call = paintHookFunction(hook);
  // Phase 1: the slots to measure; each width goes into its node's entry.
  const std::size_t written = callCompiledHook(call, r, requestSize, {a, slotsSize},
                                               {0, slotsSize, "invalid compiled paint measurement header"},
                                               [n](CompiledAnswerView v) { return checkSlots(v, n); });
  // checkSlots has tied the size to the slot count, so this division is exact and the indices
  // below are distinct and in range.
  const std::uint64_t m = (written - bw::kMeasureHeader) / bw::kSlot;
  for (std::uint64_t i = 0; i < m; ++i) {
    const std::uint32_t index = get32(a + bw::kMeasureHeader + bw::kSlot * i);
    const float size = getF(a + bw::kMeasureHeader + bw::kSlot * i + 4);
    const WidgetNode& node = tree.nodes[index];
    // A null label is measured with length 0, whatever labelLength says.
    const float width = frame::measureTextWidth(c.textMeasurer, nullptr, c.textStyles[0], node.label,
                                                node.label != nullptr ? node.labelLength : 0, size);
    std::uint8_t* e = r + bw::kHeader + bw::kNode * index;
    // Each entry has room for one size and width, which is why a node may not be named twice.
    put32(e + bw::kMeasuredAt, 1);
    putF(e + bw::kMeasuredAt + 4, size);
    putF(e + bw::kMeasuredAt + 8, width);
  }
  // Phase 2: the rectangle.
  r[bw::kPhaseAt] = bw::kBoundsPhase;
  std::uint8_t bounds[bw::kBoundsAnswer];
  callCompiledHook(call, r, requestSize, bounds, exactAnswer("invalid compiled paint result header"), checkBounds);
  if (get32(bounds + bw::kBoundsTagAt) == 0) return {};
  const std::uint8_t* b = bounds + bw::kBoundsRectAt;
  return {getF(b), getF(b + 4), getF(b + 8), getF(b + 12), 1};
}

}  // namespace

// A render-change hook on the tree comes before a paint-bounds hook in the settings: the kind of
// hook is decided first, then where it is set.
PaintHook renderChangeHookOf(const PaintTree& tree, const PaintContext& c) noexcept {
  if (c.renderChangeHook != nullptr) return c.renderChangeHook;
  if (tree.renderChangeHook != nullptr) return tree.renderChangeHook;
  return paintBoundsHookOf(tree, c);
}

PaintHook paintBoundsHookOf(const PaintTree& tree, const PaintContext& c) noexcept {
  return c.paintBoundsHook != nullptr ? c.paintBoundsHook : tree.paintBoundsHook;
}

// Each field counts by its lowest bit. An expanded, required and invalid node gives 16 + 128 + 512
// = 656. The expanded value is reported even when its present bit is off.
std::uint32_t renderChangeStateFlags(const WidgetNode& n) noexcept {
  std::uint32_t f = 0;
  if ((n.hoveredState & 1) != 0) f |= rw::kHovered;
  if ((n.pressedState & 1) != 0) f |= rw::kPressed;
  if ((n.focusedState & 1) != 0) f |= rw::kFocused;
  if ((n.disabled & 1) != 0) f |= rw::kDisabled;
  if ((n.expanded & 1) != 0) f |= rw::kSelected;  // the widget's selected state
  if ((n.expandedPresent & 1) != 0) f |= rw::kExpandedPresent;
  if ((n.expandedValue & 1) != 0) f |= rw::kExpanded;
  if ((n.required & 1) != 0) f |= rw::kRequired;
  if ((n.readOnly & 1) != 0) f |= rw::kReadOnly;
  if ((n.invalid & 1) != 0) f |= rw::kInvalid;
  return f;
}

RenderTransform chainTransform(const WidgetNode* nodes, std::uint64_t count, std::uint64_t index) noexcept {
  std::uint64_t chain[kMaxPresentationAncestors];
  std::uint64_t length = 0;
  // Collects indices from the node upwards. The length limit also ends the walk when parent links
  // form a loop, and an index outside the array gives an empty chain and so the identity.
  for (std::uint64_t at = index; at < count && length < kMaxPresentationAncestors;) {
    chain[length++] = at;
    const WidgetNode& n = nodes[at];
    if ((n.hasParent & 1) == 0) break;
    at = n.parentIndex;
  }
  RenderTransform m{1, 0, 0, 1, 0, 0};
  // The chain was gathered innermost first, so it is read backwards to compose the root's
  // transform before its descendants'.
  for (std::uint64_t i = length; i-- > 0;) m = composeAffine(m, widgetLocalTransform(nodes[chain[i]]));
  return m;
}

CommandExtent detectCompiledRenderChanges(const PaintTree& tree, const InteractionTargets& a,
                                          const InteractionTargets& b, const PaintContext& c) noexcept {
  const std::uint64_t n = tree.count;
  std::uint64_t requestSize = 0, resultSize = 0;
  requireCompiled(sizeOf(n, rw::kNode, rw::kHeader, requestSize), "render change capacity");
  // The request's size is also the largest answer checkChanges accepts: 32 + 16 * (n + 8) + 4 * 2n
  // = 24n + 160.
  requireCompiled(sizeOf(n, rw::kNode, rw::kHeader, resultSize), "render change result capacity");
  // Node counts and indices travel as 32-bit words, so a count that fits in memory sizes can still
  // be too large for the wire.
  requireCompiled(n <= 0xFFFFFFFFull, "widget change wire capacity");
  const PresentationBuffer request(requestSize), result(resultSize);
  std::uint8_t* r = request.bytes();
  std::uint8_t* answer = result.bytes();
  requireCompiled(r != nullptr && answer != nullptr, "render change allocation");
  r[0] = rw::kOperation, r[1] = 1, r[2] = 1, r[3] = 0;
  put32(r + rw::kNodeCountAt, static_cast<std::uint32_t>(n));
  writeTargets(r + rw::kOldAt, a);
  writeTargets(r + rw::kNewAt, b);
  for (std::uint64_t i = 0; i < n; ++i) {
    std::uint8_t* e = r + rw::kHeader + rw::kNode * i;
    const WidgetNode& node = tree.nodes[i];
    put32(e + rw::kKindAt, wireKind(node));
    put32(e + rw::kParentAt, parentWord(node));
    put64(e + rw::kIdAt, node.id);
    put32(e + rw::kStateAt, renderChangeStateFlags(node));
    put32(e + rw::kTerminalAt, terminalFlags(node));
  }
  // The lambda compares the answer with r, so the request must be complete and unchanged at this
  // point.
  const std::size_t written =
      callCompiledHook(paintHookFunction(renderChangeHookOf(tree, c)), r, requestSize, {answer, resultSize},
                       {rw::kResultHeader, resultSize, "invalid compiled render change result"},
                       [&](CompiledAnswerView v) { return checkChanges(v, r, tree.nodes, n); });
  const PaintHook boundsHook = paintBoundsHookOf(tree, c);
  // Both ways start from the same checked answer; the paint-bounds hook, when there is one,
  // replaces the native rules entirely.
  CommandExtent out = boundsHook != nullptr ? askPaintBounds(boundsHook, tree, r, answer, written, c)
                                            : unionOfChanges(tree, answer, c);
  const std::uint32_t flags = get32(answer + rw::kFlagsAt);
  // Readouts are taken for the old and the new targets, so the place one leaves is covered as well
  // as the place it moves to.
  if ((flags & rw::kChartReadouts) != 0) {
    out = unionOptionalRects(out, chartReadoutChangeBounds(tree, a, c));
    out = unionOptionalRects(out, chartReadoutChangeBounds(tree, b, c));
  }
  // This comes after the hook's rectangle, so a paint-bounds hook that answers "absent" can still
  // end up with the root bounds as the result.
  if ((flags & rw::kRootBounds) != 0)
    if (const std::optional<RenderRect> root = presentationRootBounds(tree))
      out = unionOptionalRects(out, {root->x, root->y, root->width, root->height, 1});
  return out;
}

}  // namespace ui::paint
