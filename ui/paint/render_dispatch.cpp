/*
 * Decides whether and how one widget node is drawn, then hands the drawing to wrapper and recipe
 * code. dispatchRenderCapability either follows a compiled plan or works out visibility, opacity
 * and motion from the node and the targets. Both routes build a PaintItem, bundle it with the
 * call's arguments in a Body and pass drawBody as a callback, so recipe output lands between the
 * commands that open and close the wrappers. The Body points at locals of the running call and
 * must not be kept beyond it.
 */
#include "ui/paint/render_dispatch.h"

#include <cmath>
#include <cstring>
#include <string_view>

#include "platform/hash/wyhash.h"
#include "ui/paint/child_painting.h"
#include "ui/paint/container_recipes.h"
#include "ui/paint/effect_plans.h"
#include "ui/paint/paint_walk_plan.h"
#include "ui/paint/widget_wrappers.h"

namespace ui::paint {

// Shifting the bytes out by hand makes the hash independent of the host's byte order. Id 0 never
// matches a target here, so a hash of 0 is replaced to keep a real id from turning into it.
std::uint64_t replicaDrawingId(std::uint64_t id) noexcept {
  if (id == 0) return 0;
  char bytes[8];
  for (int i = 0; i < 8; ++i) bytes[i] = static_cast<char>((id >> (8 * i)) & 0xFF);
  const std::uint64_t h = platform::hash::wyhash(std::string_view(bytes, 8), kReplicaIdSeed);
  return h == 0 ? kReplicaIdSeed : h;
}

namespace {

float snapEdge(float v, float s) noexcept { return static_cast<float>(std::round(double(v) * s) / s); }

}  // namespace

RenderRect paintFrame(const WidgetRect& f, const PaintContext& c) noexcept {
  RenderRect r{f.x, f.y, f.width, f.height};
  // A negative size extends backwards from the origin: x 10 with width -4 becomes x 6 with width
  // 4. The origin must move before the sign flips.
  if (r.width < 0) r.x += r.width, r.width = -r.width;
  if (r.height < 0) r.y += r.height, r.height = -r.height;
  const float s = c.scale;
  if ((c.snapGeometry & 1) == 0 || !std::isfinite(s) || !(s > 0)) return r;
  // Edges are rounded rather than sizes, so frames sharing an edge still share it after snapping.
  const float left = snapEdge(r.x, s), top = snapEdge(r.y, s);
  const float right = snapEdge(r.x + r.width, s), bottom = snapEdge(r.y + r.height, s);
  return {left, top, std::fmax(right - left, 0.0f), std::fmax(bottom - top, 0.0f)};
}

// The comparison is exact: -0 counts as 0, while a NaN in any field makes the result false.
bool isIdentityTransform(const RenderTransform& t) noexcept {
  return t.a == 1 && t.b == 0 && t.c == 0 && t.d == 1 && t.e == 0 && t.f == 0;
}

PaintItem buildLivePaintItem(const WidgetNode& n, const InteractionTargets& t, const PaintContext& c,
                             int groupPosition) noexcept {
  // A present target overrules the node's own bit even when it names another widget.
  const bool hovered = t.hovered.present != 0 ? (n.id != 0 && n.id == t.hovered.value) : (n.hoveredState & 1) != 0;
  const bool pressed = t.pressed.present != 0 ? (n.id != 0 && n.id == t.pressed.value) : (n.pressedState & 1) != 0;
  bool focused = (n.focusedState & 1) != 0;
  // Either focus target being present discards the node's own bit, so a node whose relevant target
  // is absent ends up unfocused.
  if (t.focused.present != 0 || t.focusVisible.present != 0) {
    const OptionalId& by = (n.kind & 63u) == 41 ? t.focused : t.focusVisible;
    focused = by.present != 0 && n.id != 0 && n.id == by.value;
  }
  PaintItem item = makePaintItem(n, paintFrame(n.layoutFrame, c), hovered, pressed, focused,
                                 static_cast<std::uint8_t>(static_cast<unsigned>(groupPosition) & 3u));
  if (t.replica != 0) item.drawingId = replicaDrawingId(n.id);
  return item;
}

namespace {

struct Body {
  DisplayListBuffer* list;
  const PaintTree* tree;
  std::uint64_t index;
  const PaintContext* context;
  const InteractionTargets* targets;
  const PaintItem* item;
};

PlatformError drawBody(void* opaque, DisplayListBuffer& list) noexcept {
  const Body& b = *static_cast<const Body*>(opaque);
  // With a hook installed, the blur step and the kind row below are both bypassed.
  if (b.context->renderRecipeHook != nullptr)
    return drawByRenderRecipe(list, *b.tree, b.index, *b.context, *b.targets, *b.item);
  if (PlatformError e = drawWidgetBlur(list, *b.item, *b.context); e != PlatformError::Success) return e;
  return drawKindRow(list, *b.tree, b.index, *b.context, *b.targets, *b.item);
}

// A compiled plan's lane decides what the steps below compute.
PlatformError dispatchPlanned(DisplayListBuffer& list, const PaintTree& tree, std::uint64_t index,
                              const PaintContext& context, const InteractionTargets& targets, int groupPosition,
                              const CompiledPaintWalkPlan& plan) noexcept {
  namespace w = paint_walk_wire;
  const PaintWalkSlot slot = decodePaintWalkSlot(plan, index);
  const PaintWalkLane& lane = slot.lanes[paintWalkLane() & 1];
  if (lane.has(w::kLaneHidden)) return PlatformError::Success;
  const float alpha = std::isnan(lane.opacity) ? 1.0f : lane.opacity;
  if (!(alpha > 0)) return PlatformError::Success;
  // Tested after hidden and opacity, so an undrawn widget with a singular transform still yields
  // Success.
  if (!lane.transformValid) return PlatformError::InvalidTransform;
  const WidgetNode& n = tree.nodes[index];
  PaintItem item = buildLivePaintItem(n, targets, context, groupPosition);
  // The plan's flags replace the live ones that buildLivePaintItem has just derived from the
  // targets.
  item.focused = lane.has(w::kLaneFocused);
  item.hovered = lane.has(w::kLaneHovered);
  item.pressed = lane.has(w::kLanePressed);
  // Bit 0 is set for planned items even without focus; both lane flags together give 7.
  item.plannedFocus = static_cast<std::uint8_t>(1u | (lane.has(w::kLaneTerminalFocus) ? 2u : 0u) |
                                                (lane.has(w::kLaneFocusWithin) ? 4u : 0u));
  Body body{&list, &tree, index, &context, &targets, &item};
  const PlannedWrappers wrappers{lane.has(w::kLaneOpacity), lane.has(w::kLaneMotion), lane.has(w::kLaneTransform),
                                 alpha, lane.motionOffset, widgetLocalTransform(n), lane.inverse};
  return drawInsidePlannedWrappers(list, wrappers, drawBody, &body);
}

}  // namespace

PlatformError dispatchRenderCapability(DisplayListBuffer& list, const PaintTree& tree, std::uint64_t index,
                                       const PaintContext& context, const InteractionTargets& targets,
                                       int groupPosition) noexcept {
  if (index >= tree.count) return PlatformError::Success;
  // With a plan, the hidden, drag and motion checks below are not reached; the lane supplies those
  // decisions.
  if (const CompiledPaintWalkPlan* plan = lookupCompiledPaintWalkPlan(tree))
    return dispatchPlanned(list, tree, index, context, targets, groupPosition, *plan);
  const WidgetNode& n = tree.nodes[index];
  if ((n.hidden & 1) != 0) return PlatformError::Success;
  const unsigned kind = n.kind & 63u;
  // Returning here leaves out the dragged widget's whole subtree; the replica pass draws it
  // instead.
  if (targets.replica == 0 && targets.dragged.present != 0 && n.id == targets.dragged.value && kind != 16 &&
      kind != 58)
    return PlatformError::Success;
  const float opacity = (n.hasOpacity & 1) != 0 ? n.opacity : 1.0f;
  RenderPoint offset{0, 0};
  if (n.id != 0 && targets.replica == 0)
    if (const PaintMotionEntry* m = findMotionEntry(targets, n.id)) offset = {m->offsetX, m->offsetY};
  const PaintItem item = buildLivePaintItem(n, targets, context, groupPosition);
  Body body{&list, &tree, index, &context, &targets, &item};
  return drawInsideWrappers(list, opacity, offset, widgetLocalTransform(n), drawBody, &body);
}

}  // namespace ui::paint
