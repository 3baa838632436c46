/*
 * Turns the raw input state of a view into the targets recipes paint from: focused, hovered,
 * pressed and dragged widgets with their points. Gathering copies the fields out of the input
 * pools, and resolving then drops combinations that do not belong together and moves a press to
 * the widget that should show it. The result borrows its motion and reveal lists from the view's
 * paint state, so it must not outlive them. A pair of converters packs the targets into a compact
 * form and back, and both must agree on the order of the presence bits.
 */
#include "ui/paint/interaction_targets.h"

#include "ui/runtime/input_records.h"

namespace ui::paint {

namespace {

// The press, toggle and drag bits of a widget's explicit action flags.
constexpr std::uint16_t kPressToggleDrag = (1u << 1) | (1u << 2) | (1u << 8);

}  // namespace

// A missing id or the disabled bit rules a widget out before its actions count. After that an
// action flag is enough by itself, and the kind matters only without one.
bool isInteractiveWidget(const WidgetNode& n) noexcept {
  if (n.id == 0 || (n.disabled & 1) != 0) return false;
  if ((n.actions & kPressToggleDrag) != 0) return true;
  // The mask keeps the shift below 64, so kinds repeat every 64: kind 70 would read the bit of
  // kind 6.
  return ((kInteractiveKinds >> (n.kind & 63u)) & 1) != 0;
}

namespace {

// An absent id always carries the value 0, so leftover values cannot make two equal states differ.
OptionalId id(std::uint64_t value, bool present) noexcept {
  return present ? OptionalId{value, 1} : OptionalId{0, 0};
}

// Maps the raw press target to the widget shown as pressed. A press on a plain label inside an
// enabled button yields the button's id. Whenever no better widget is found, the raw id is
// returned, so a press is never lost.
std::uint64_t resolvePressed(const WidgetNode* nodes, std::uint64_t count, std::uint64_t raw,
                             const PressedRouting& routing) noexcept {
  std::uint64_t at = count;
  for (std::uint64_t i = 0; i < count; ++i)
    if (nodes[i].id == raw) {
      at = i;
      break;
    }
  // The pressed id is not in this tree, or there is no tree and count is 0.
  if (at == count) return raw;
  if (routing.program != nullptr && routing.services != nullptr &&
      routing.services->routingInteractionTarget != nullptr) {
    std::uint64_t target = 0;
    const LayerServices& ls = *routing.services;
    // The service receives the node's index and answers with an index as well; false means it
    // names no target.
    if (!ls.routingInteractionTarget(ls.context, routing.program, nodes, count, at, &target)) return raw;
    return nodes[target].id;
  }
  // Climbs from the pressed node itself to its nearest interactive ancestor. The walk relies on
  // parent links without cycles and ends at a root or at a parent index outside the tree.
  for (;;) {
    const WidgetNode& n = nodes[at];
    if (isInteractiveWidget(n)) return n.id;
    if (n.hasParent == 0 || n.parentIndex >= count) return raw;
    at = n.parentIndex;
  }
}

}  // namespace

InteractionTargets resolveInteractionTargets(const InteractionInputs& s, const CanvasPaintState& paint,
                                             const WidgetNode* nodes, std::uint64_t count,
                                             const PressedRouting& routing) noexcept {
  InteractionTargets t{};
  t.focused = id(s.focusedWidgetId, (s.hasFocusedWidget & 1) != 0 && s.focusedWidgetId != 0);
  // Visible focus needs a focused widget with the same id; a stale focusVisibleWidgetId for
  // another widget is dropped.
  t.focusVisible = id(s.focusedWidgetId, t.focused.present != 0 && s.focusedWidgetId == s.focusVisibleWidgetId);
  t.hovered = id(s.hoveredWidgetId, s.hoveredWidgetId != 0);
  if (s.pressedWidgetId != 0)
    t.pressed = {resolvePressed(nodes, nodes != nullptr ? count : 0, s.pressedWidgetId, routing), 1};
  t.dragged = id(s.draggedWidgetId, s.draggedWidgetId != 0 && (s.dragActive & 1) != 0);
  t.motions = paint.motions;
  // Clamped to the list's capacity, so later loops over motionCount stay inside it.
  t.motionCount = paint.motionCount < kMaxPaintMotionEntries ? paint.motionCount : kMaxPaintMotionEntries;
  if (paint.revealEnabled == 1) {
    t.revealIds = paint.revealIds;
    t.revealCount = paint.revealCount < kMaxRevealIds ? paint.revealCount : kMaxRevealIds;
  }
  if (t.dragged.present != 0) t.dragPoint = {s.dragPointX, s.dragPointY, 1};
  t.dragOffsetX = s.dragOffsetX;
  t.dragOffsetY = s.dragOffsetY;
  // The pointer is passed on only while a widget is hovered; over an empty part of the view it
  // stays absent.
  if (t.hovered.present != 0 && s.pointerPosition.present != 0) t.pointer = {s.pointerPosition.x, s.pointerPosition.y, 1};
  t.windowFocused = s.windowFocused;
  return t;
}

namespace {

// The input state input routing keeps for the view (found by the view's id), or null.
const InputViewState* inputStateOf(const RuntimeState& state, std::size_t viewIndex) noexcept {
  if (state.inputPools == nullptr || viewIndex >= state.viewCount || viewIndex >= kMaxRuntimeViews) return nullptr;
  const std::uint64_t id = state.views[viewIndex].id;
  // An id of 0 could match a slot whose viewId is also 0, so it is refused before the search.
  if (id == 0) return nullptr;
  for (const InputViewState& slot : state.inputPools->views)
    if (slot.viewId == id) return &slot;
  return nullptr;
}

}  // namespace

InteractionInputs gatherInteractionInputs(const RuntimeState& state, std::size_t viewIndex) noexcept {
  InteractionInputs in{};
  in.windowFocused = state.views[viewIndex].windowFocused ? 1 : 0;
  const InputViewState* s = inputStateOf(state, viewIndex);
  // Without input state only the window's focus is reported, and all ids stay 0.
  if (s == nullptr) return in;
  // Focus counts while the view is its window's input-active view, as input routing shows it.
  if (s->inputActive != 0 && s->focusedWidgetId != 0) {
    in.focusedWidgetId = s->focusedWidgetId;
    in.hasFocusedWidget = 1;
  }
  // Copied even when the view is not input-active; resolving discards it when no widget is
  // focused.
  if (s->focusVisible != 0) in.focusVisibleWidgetId = s->focusVisibleWidgetId;
  in.hoveredWidgetId = s->hoveredWidgetId;
  // Still the raw target: it may name a node that is not interactive until resolvePressed has run.
  in.pressedWidgetId = s->pointerTargetId;
  in.pointerPosition = {s->pointerX, s->pointerY, s->pointerPresent};
  if ((s->drag.active & 1) != 0 && s->drag.source != 0) {
    in.draggedWidgetId = s->drag.source;
    in.dragActive = 1;
    // The drag point is the current pointer position, not the place where the drag began.
    in.dragPointX = s->pointerX;
    in.dragPointY = s->pointerY;
  }
  in.dragOffsetX = s->drag.deltaX;
  in.dragOffsetY = s->drag.deltaY;
  return in;
}

bool inputScopeOpen(const RuntimeState& state) noexcept {
  return state.inputPools != nullptr && state.inputPools->scopeDepth != 0;
}

void markPendingPresentation(RuntimeState& state, std::size_t viewIndex, bool publish) noexcept {
  if (state.inputPools == nullptr || viewIndex >= kDeferredViewCount) return;
  state.inputPools->pendingRepaint[viewIndex] = 1;
  // Only ever sets the mark: a later call without publish leaves an earlier publication request
  // standing.
  if (publish) state.inputPools->pendingPublication[viewIndex] = 1;
}

InteractionTargets resolveViewInteractionTargets(const RuntimeState& state, std::size_t viewIndex) noexcept {
  const ViewRecord& view = state.views[viewIndex];
  return resolveInteractionTargets(gatherInteractionInputs(state, viewIndex), view.paint, view.retained.nodes,
                                   view.retained.nodes != nullptr ? view.retained.count : 0,
                                   pressedRoutingOf(state, viewIndex));
}

// The services pointer refers into state, so the result is valid only as long as state is. It is
// never null here, which leaves the program and the service's function pointer to decide which
// rule applies.
PressedRouting pressedRoutingOf(const RuntimeState& state, std::size_t viewIndex) noexcept {
  return {state.views[viewIndex].paintSettings.routingProgram, &state.layerServices};
}

// The returned entry lives in the view's paint state, not in the targets. Targets rebuilt from the
// compact form have a count of 0 and give null.
const PaintMotionEntry* findMotionEntry(const InteractionTargets& t, std::uint64_t widgetId) noexcept {
  for (std::uint64_t i = 0; i < t.motionCount; ++i)
    if (t.motions[i].widgetId == widgetId) return &t.motions[i];
  return nullptr;
}

PresentedInteraction presentedFrom(const InteractionTargets& t) noexcept {
  PresentedInteraction p{};
  p.focused = t.focused.value;
  p.focusVisible = t.focusVisible.value;
  p.hovered = t.hovered.value;
  p.pressed = t.pressed.value;
  p.dragged = t.dragged.value;
  // One bit for each present flag, which has to be 0 or 1 or it would spill into its neighbours.
  // Focus, hover and pointer together give 1 + 4 + 32 = 37.
  p.presence = static_cast<std::uint8_t>(t.focused.present | t.focusVisible.present << 1 | t.hovered.present << 2 |
                                         t.pressed.present << 3 | t.dragged.present << 4 | t.pointer.present << 5 |
                                         t.dragPoint.present << 6);
  p.pointerX = t.pointer.x;
  p.pointerY = t.pointer.y;
  p.dragPointX = t.dragPoint.x;
  p.dragPointY = t.dragPoint.y;
  p.dragOffsetX = t.dragOffsetX;
  p.dragOffsetY = t.dragOffsetY;
  p.windowFocused = t.windowFocused;
  p.valid = 1;
  return p;
}

InteractionTargets targetsFrom(const PresentedInteraction& p) noexcept {
  InteractionTargets t{};
  // Reads the bits in the order presentedFrom wrote them: 37 restores focused (0), hovered (2) and
  // pointer (5). Reordering one side alone would swap targets silently.
  auto bit = [&p](int b) noexcept { return static_cast<std::uint8_t>((p.presence >> b) & 1); };
  t.focused = {p.focused, bit(0)};
  t.focusVisible = {p.focusVisible, bit(1)};
  t.hovered = {p.hovered, bit(2)};
  t.pressed = {p.pressed, bit(3)};
  t.dragged = {p.dragged, bit(4)};
  t.pointer = {p.pointerX, p.pointerY, bit(5)};
  t.dragPoint = {p.dragPointX, p.dragPointY, bit(6)};
  t.dragOffsetX = p.dragOffsetX;
  t.dragOffsetY = p.dragOffsetY;
  t.windowFocused = p.windowFocused;
  return t;
}

}  // namespace ui::paint
