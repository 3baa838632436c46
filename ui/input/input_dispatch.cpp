// Divisions: the route; the drag stage and its decision table; the press stage (click counting,
// surface dismissal, window-drag regions); the pointer stage (hover, cursor, tooltips, press
// tracking and press focus); input view activation; the dispatch itself and the service entries.
#include "ui/input/input_dispatch.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <type_traits>
#include <utility>

#include "ui/bridge/bridge_router.h"
#include "ui/dispatch/platform_dispatch.h"
#include "ui/frame/canvas_frame.h"
#include "ui/input/accessibility_actions.h"
#include "ui/input/accessibility_publication.h"
#include "ui/input/click_sequence_hooks.h"
#include "ui/input/label_admission.h"
#include "ui/input/scroll_semantics_hooks.h"
#include "ui/input/decision_hooks.h"
#include "ui/input/hit_testing.h"
#include "ui/input/internal/clear_bytes.h"
#include "ui/input/host_input_regions.h"
#include "ui/input/point_routing.h"
#include "ui/input/pointer_intent_hooks.h"
#include "ui/input/pointer_policies.h"
#include "ui/input/policy_stages.h"
#include "ui/input/press_focus_hooks.h"
#include "ui/input/routing.h"
#include "ui/input/routing_program.h"
#include "ui/input/scroll_drivers.h"
#include "ui/input/secondary_menus.h"
#include "ui/input/semantic_tree.h"
#include "ui/input/surface_hooks.h"
#include "ui/input/surfaces.h"
#include "ui/input/tooltip_hooks.h"
#include "ui/input/tooltips.h"
#include "ui/input/view_refresh.h"
#include "ui/paint/walk_support.h"
#include "ui/paint/widget_layers.h"
#include "ui/runtime/runtime_delivery.h"
#include "ui/runtime/view_lookup.h"

namespace ui::input {
namespace {

// The low four bits of a payload's kind. The numeric order matters: the code compares with <=
// kPointerDrag and <= kScroll, and the phase tables below are indexed by these values, so a
// reordering must change them too.
enum InputKind : std::uint8_t {
  kPointerDown = 0,
  kPointerUp = 1,
  kPointerCancel = 2,
  kPointerMove = 3,
  kPointerDrag = 4,
  kScroll = 5,
  kKeyDown = 6,
  kKeyUp = 7,
};

// These three errors say that the window or view is missing or is no canvas. Where the dispatch
// tests for them it carries on with the next step, so the event is still forwarded; other failures
// close the dispatch at once.
bool endsOnlyTheStage(PlatformError e) noexcept {
  return e == PlatformError::WindowNotFound || e == PlatformError::ViewNotFound ||
         e == PlatformError::InvalidViewOptions;
}

// The first record with the id decides. If that record is closed the answer is null, even when a
// later record has the same id.
const RuntimeWindowRecord* openWindow(const RuntimeState& state, std::uint64_t windowId) noexcept {
  for (std::size_t i = 0; i < state.windowCount && i < kMaxRuntimeWindows; ++i)
    if (state.windows[i].windowId == windowId) return state.windows[i].open ? &state.windows[i] : nullptr;
  return nullptr;
}

// Inline, so that the optional index never crosses a return (GCC's return of one stalls on
// store forwarding).
[[gnu::always_inline]] inline std::optional<std::size_t> canvasViewOf(const RuntimeState& state,
                                                                      const GpuSurfaceInputPayload& event) noexcept {
  // An empty label or one past 64 bytes is turned away before the lookup, so callers get no view
  // and need no length test of their own.
  if (event.label.size == 0 || event.label.size > 64) return std::nullopt;
  const std::optional<std::size_t> vi = findViewByLabel(state, event.windowId, event.label.view());
  if (!vi || !isCanvasView(state.views[*vi])) return std::nullopt;
  return vi;
}

// A widget a drag can start from: an explicit drag action, or a resizable pane or divider.
bool isDraggable(const WidgetNode& n) noexcept {
  return (n.actions & kActionDrag) != 0 || kindOf(n) == 16 || kindOf(n) == 58;
}

// Wider than the plain interactive test: a press, toggle or drag action is enough, and seven more
// kinds count, so a drag that began on such a widget can go on following it.
bool capturedInteractive(const WidgetNode& n) noexcept {
  constexpr std::uint64_t kCaptureExtra = (1ULL << 15) | (1ULL << 17) | (1ULL << 18) | (1ULL << 22) | (1ULL << 26) |
                                          (1ULL << 45) | (1ULL << 52);
  return (n.actions & (kActionPress | kActionToggle | kActionDrag)) != 0 ||
         inKindSet(kInteractiveKinds | kCaptureExtra, kindOf(n));
}

// Asked again on each captured event, because the tree may have changed since the press. A widget
// that was disabled, hidden, collapsed or clipped away in the meantime no longer receives the
// drag.
bool qualifiesForCapture(NodeSpan tree, std::uint64_t index) noexcept {
  const WidgetNode& n = tree.nodes[index];
  return !isDisabled(n) && capturedInteractive(n) && !hiddenOnChain(tree, index) &&
         !insideCollapsedDisclosure(tree, index) && paint::isWidgetVisibleThroughClips(tree.nodes, tree.count, index);
}

// A release over a text widget that holds a selection selects; it activates nothing.
bool releaseKeepsSelection(const WidgetNode& hit) noexcept {
  // A bare caret is not a selection: anchor 4 with focus 4 lets the release activate, while anchor
  // 4 with focus 9 keeps the selection and activates nothing.
  const std::uint8_t k = kindOf(hit);
  if (k != 26 && k != 62) return false;
  return hit.selection.present != 0 && hit.selection.anchor != hit.selection.focus;
}

// The view's composition program's reading of a pointer event (step 0): its first code the
// pointer phase (0 none; 1 press, 2 release, 3 cancel, 4 move, 5 drag; above 5 scroll), its
// fourth the modifier bits (bit 0 shift, 1 control, 2 option, 3 primary or command). Without a
// program there is no answer.
CompositionAnswer askPointerReading(RuntimeState& state, std::size_t viewIndex,
                                    const GpuSurfaceInputPayload& event) noexcept {
  const LayerServices& ls = state.layerServices;
  const void* program = state.views[viewIndex].compositionHook;
  // The empty answer has present 0, which sends resolveInputRoute to the event's own kind and
  // modifiers.
  if (program == nullptr || ls.applyInputComposition == nullptr) return {};
  const CompositionContext context{};
  CompositionAnswer answer{};
  ls.applyInputComposition(ls.context, &answer, program, 0, &event, &context);
  return answer;
}

}  // namespace

// ---- the route ---------------------------------------------------------------------------------

InputRoute resolveInputRoute(RuntimeState& state, const GpuSurfaceInputPayload& event) noexcept {
  // Resolves in a fixed order: window, label, phase and modifiers, view, hit, then the route from
  // the hit. Several returns give no error and no hit, so a caller must test pointer and
  // hit.present as well as error.
  InputRoute route;
  clearEveryByte(route);
  if (openWindow(state, event.windowId) == nullptr) {
    route.error = PlatformError::WindowNotFound;
    return route;
  }
  if (PlatformError e = admitViewLabel(state, event.label); failed(e)) {
    route.error = e;
    return route;
  }
  const std::uint8_t kind = event.kind & 0x0F;
  // Looked up before the phase is read, because the composition program belongs to the view. A
  // missing view is reported further down, so a key event returns with an empty route before that
  // test is reached.
  const std::optional<std::size_t> vi = findViewByLabel(state, event.windowId, event.label.view());
  // The pointer phase and the modifiers: the view's composition program's reading of the event,
  // else the event's own (its kind; keys, text and composition steps have no pointer).
  if (const CompositionAnswer a = vi ? askPointerReading(state, *vi, event) : CompositionAnswer{}; a.present != 0) {
    // Program codes and route phases number the same steps differently: a release is code 2 but
    // phase 3, and a drag is code 5 but phase 2. A code of 6 or more skips the table and becomes
    // phase 5, scroll.
    static constexpr std::uint8_t kPhaseOfCode[] = {0, 1, 3, 4, 0, 2};
    if (a.codes[0] == 0) return route;
    route.phase = a.codes[0] < 6 ? kPhaseOfCode[a.codes[0]] : 5;
    const std::uint32_t m = a.codes[3];
    route.shift = static_cast<std::uint8_t>(m & 1u), route.control = static_cast<std::uint8_t>((m >> 1) & 1u);
    route.option = static_cast<std::uint8_t>((m >> 2) & 1u);
    route.primaryOrCommand = static_cast<std::uint8_t>((m >> 3) & 1u);
  } else {
    // Indexed by event kind: down gives 1, up 3, cancel 4, move 0, drag 2 and scroll 5. These are
    // the phase numbers which the later stages compare with.
    static constexpr std::uint8_t kPhaseOf[] = {1, 3, 4, 0, 2, 5};
    // Kinds 6 to 11 leave here with pointer still 0, and that is what makes the dispatch pass over
    // its pointer work for keys and text.
    if (kind > kScroll && kind < 12) return route;
    route.phase = kind <= kScroll ? kPhaseOf[kind] : 0;  // the reserved kinds move the pointer
    const ModifierFlags& m = event.modifiers;
    route.shift = m.shift, route.control = m.control, route.option = m.option;
    route.primaryOrCommand = m.primary || m.command;
  }
  if (!vi) {
    // Starts over from an empty route, since the phase and modifiers have already been written and
    // must not go out with an error.
    route = InputRoute{};
    route.error = PlatformError::ViewNotFound;
    return route;
  }
  if (!isCanvasView(state.views[*vi])) {
    route = InputRoute{};
    route.error = PlatformError::InvalidViewOptions;
    return route;
  }
  route.windowId = event.windowId;
  route.pressKey = event.pointerId;
  route.x = event.x, route.y = event.y, route.dx = event.deltaX, route.dy = event.deltaY;
  route.button = event.button;
  route.detented = event.scrollIsDetented ? 1 : 0;
  // Set before the hit test, so a point over nothing still runs the pointer stage, which has hover
  // and press state to update.
  route.pointer = 1;
  const ViewRecord& view = state.views[*vi];
  const NodeSpan tree = viewTree(view);
  const InputViewState* input = inputViewState(state, *vi, false);
  std::optional<std::uint64_t> hitIndex;
  // Drag, release and cancel follow the armed widget wherever the pointer is, but just once the
  // drag is active. An armed drag still below the threshold is hit-tested like any other event.
  const bool captures = route.phase == 2 || route.phase == 3 || route.phase == 4;
  if (captures && input != nullptr && input->drag.active != 0 && input->drag.armedWidget != 0) {
    route.capturedWidget = input->drag.armedWidget;
    route.capturedPresent = 1;
  }
  EventRoute r{};
  if (const void* program = view.paintSettings.routingProgram; program != nullptr) {
    // The program routes the pointer: the phase, the captured widget and the point.
    const paint::LayerSettings layers = paint::layerSettingsOf(view.paintSettings);
    // Query 6 hands the program the phase, the captured widget and the point; its answer supplies
    // both the hit and the route, so the built-in hit test does not run.
    const RoutingAnswer a =
        askRoutingProgram(program, tree, scrollRequestOf(view),
                          {6, route.phase, std::nullopt, route.capturedWidget, route.capturedPresent != 0, event.x, event.y},
                          &layers);
    r = routeFromAnswer(state, tree, a);
    if (failed(r.error)) {
      route.error = r.error;
      return route;
    }
    // No first index means the program found nothing at the point. The route goes back without an
    // error and with pointer set.
    if (a.firstPresent == 0) return route;
    hitIndex = a.first;
  } else {
    // A captured widget that no longer qualifies leaves no hit. There is no fall back to the
    // widget under the pointer, which would otherwise get the tail of a drag that began elsewhere.
    if (route.capturedPresent != 0) {
      const std::optional<std::uint64_t> at = findNodeById(tree, route.capturedWidget);
      if (at && qualifiesForCapture(tree, *at)) hitIndex = at;
    } else {
      const WidgetHit hit = hitTestWidgetAtPoint(tree, event.x, event.y);
      if (hit.present != 0) hitIndex = hit.nodeIndex;
    }
    if (!hitIndex) return route;
    r = buildEventRoute(state, tree, *hitIndex);
  }
  // This catches a failed built-in route; the program's failures have returned above.
  if (failed(r.error)) {
    route.error = r.error;
    return route;
  }
  route.entries = r.entries;
  route.entryCount = r.count;
  // From here on the route names two widgets: hit is the node at the point or the captured one,
  // and pressTarget is the node interactionTarget picks for it, which may be another one or none.
  route.hit = hitOf(tree, *hitIndex);
  if (const std::optional<std::uint64_t> press = interactionTarget(tree, *hitIndex)) route.pressTarget = hitOf(tree, *press);
  // Just the release loses its press target. The press keeps it, so focus still moves to the text
  // widget, and the hit stays in place for both.
  if (route.phase == 3 && route.pressTarget.present != 0) {
    const bool keeps = view.viewProgram != nullptr ? askSelectionPress(view.viewProgram, route.phase, tree.nodes[*hitIndex])
                                                   : !releaseKeepsSelection(tree.nodes[*hitIndex]);
    if (!keeps) route.pressTarget = {};
  }
  return route;
}

// ---- the drag stage ----------------------------------------------------------------------------

std::uint8_t decideDrag(std::uint8_t family, std::uint8_t p, std::uint8_t f, std::uint8_t extra, float dx,
                        float dy) noexcept {
  // The answer depends on the arguments alone. In families 0 and 1, which runDragStage asks, p is
  // 0 for a press, 1 for a drag, 2 for a release, 3 for a cancel and 4 for everything else.
  const float ax = std::fabs(dx), ay = std::fabs(dy);
  // Each axis is measured on its own, not the straight distance, so a diagonal move passes once
  // one axis reaches the threshold. The two tests differ when dx is NaN: std::max then returns NaN
  // and fails, while eitherAxis can still pass through dy.
  const bool threshold = std::max(ax, ay) >= kDragThreshold;
  const bool eitherAxis = ax >= kDragThreshold || ay >= kDragThreshold;
  auto bit = [f](int b) { return ((f >> b) & 1u) != 0; };
  switch (family) {
    case 0:
      // Family 0 picks what an event does to the drag; bit 0 is armed, bit 1 press recorded, bit 2
      // active. A press with nothing armed gives 1, to arm, and a press while armed gives 0. A
      // drag event with an armed widget and a recorded press gives 3 + 16 = 19.
      if (p == 0) return bit(0) ? 0 : 1;
      if (p == 4 || !bit(1)) return 0;
      // A release or cancel whose press is recorded but has no armed widget answers 2, which makes
      // the caller clear the leftover state.
      if (!bit(0) && p != 1) return 2;
      if (!bit(0) && !bit(2)) return 0;
      return static_cast<std::uint8_t>(3 + (bit(0) ? 16 : 0));
    case 1:
      // Family 1 judges the distance; bit 0 is active, bit 1 held, bit 2 target present. A held
      // drag below the threshold gives 6. Crossing it gives 71, which is 64 + 7, so the caller's
      // test of the low three bits sees 7 in both the first and the later moves.
      if (bit(1)) {
        const std::uint8_t base = bit(0) ? 7 : (eitherAxis ? 71 : 6);
        if (base == 6) return 6;
        return p == 1 ? base : 8;
      }
      // Without the hold the drag ends: an active one with a target gives 5 + 32 = 37, one without
      // a target 4 + 32 = 36, and one that never became active 4.
      return static_cast<std::uint8_t>((bit(0) && bit(2) ? 5 : 4) + (bit(0) ? 32 : 0));
    case 2: return extra == 0 && p == 0 && f == 1 ? 1 : 0;
    case 3: return f == 1 ? 3 : 0;
    case 4: return threshold ? 1 : 0;
    case 5:
      if (f == 0) return 0;
      // The phase is tested before the distance, so anything but a drag event answers 2 however
      // far the pointer went.
      if (p != 1) return 2;
      return threshold ? 1 : 0;
    case 6: {
      // Two parts are added, h from bits 0, 2 and 3 and w from bits 1 and 2. Bits 0 and 1 give 1 +
      // 4 = 5; bits 2 and 3 give 2 + 8 = 10. Bit 2 alone has no h and gives 32, and bit 0 alone
      // has no w and gives 0.
      if (p == 1) return bit(0) && bit(1) ? 5 : 0;
      const std::uint8_t h = bit(0) ? 1 : (bit(2) && bit(3) ? 2 : 0);
      if (h == 0) return bit(2) ? 32 : 0;
      const std::uint8_t w = bit(1) ? 4 : (bit(2) ? 8 : 0);
      return w == 0 ? 0 : static_cast<std::uint8_t>(h + w);
    }
    case 7:
      // Outside a drag event the two bits are reported side by side, so both set give 1 + 4 = 5.
      if (p != 1) return static_cast<std::uint8_t>((bit(0) ? 1 : 0) + 4 * (bit(1) ? 1 : 0));
      return bit(0) ? 3 : 0;
    // Every family without a case of its own ends here and passes just when the four low bits are
    // set and no others.
    default: return f == 15 ? 1 : 0;
  }
}

namespace {

// What one event did to the drag, carried from runDragStage to the point in the dispatch where the
// drag event is sent. With present at 0 nothing is sent.
struct DragRecord {
  std::uint64_t source, target;
  float dx, dy;
  std::uint8_t phase;  // 1 moved, 2 ended
  std::uint8_t drop;
  std::uint8_t present;
};

// Finds the nearest enabled, draggable node with an id, from the given node upwards. An index past
// the end of the tree gives none.
std::optional<std::uint64_t> dragSourceOf(NodeSpan tree, std::uint64_t index) noexcept {
  for (std::optional<std::uint64_t> at = index < tree.count ? std::optional<std::uint64_t>(index) : std::nullopt; at;
       at = parentOf(tree, *at)) {
    const WidgetNode& n = tree.nodes[*at];
    if (n.id == 0 || isDisabled(n) || isHidden(n) || !isDraggable(n)) continue;
    // A candidate hidden by its ancestors or clipped away ends the search. Walking on would start
    // a drag of some outer pane that the user did not press.
    if (hiddenOnChain(tree, *at) || insideCollapsedDisclosure(tree, *at) ||
        !paint::isWidgetVisibleThroughClips(tree.nodes, tree.count, *at))
      return std::nullopt;
    return at;
  }
  return std::nullopt;
}

// An empty index with Success means there is nothing to drag, which callers treat as a normal
// outcome, unlike a failed error.
struct DragSource {
  std::optional<std::uint64_t> index;
  PlatformError error;
};

// The drag source of a widget (id, and its node when known): asked of the view's routing program
// when it has one, whose route statuses are errors; else the built-in walk.
DragSource resolveDragSource(RuntimeState& state, const ViewRecord& view, std::uint64_t id,
                             std::optional<std::uint64_t> node) noexcept {
  const NodeSpan tree = viewTree(view);
  if (const void* program = view.paintSettings.routingProgram; program != nullptr) {
    // Query 9 names the widget by id, with id 0 passed as absent; the node argument matters just
    // to the built-in walk below.
    const RoutingAnswer a =
        askRoutingProgram(program, tree, scrollRequestOf(view), {9, 0, std::nullopt, id, id != 0, 0, 0});
    // Converted for its status alone; the route entries are not used here.
    const EventRoute r = routeFromAnswer(state, tree, a);
    if (failed(r.error)) return {std::nullopt, r.error};
    return {a.firstPresent != 0 ? std::optional<std::uint64_t>(a.first) : std::nullopt, PlatformError::Success};
  }
  return {node ? dragSourceOf(tree, *node) : std::nullopt, PlatformError::Success};
}

// Takes one event through two decisions. The first ignores, clears, arms or continues the drag;
// the second uses the offset from the press to wait, move or end. The record is filled when an
// active drag moves or ends, so arming a drag reports nothing.
PlatformError runDragStage(RuntimeState& state, std::size_t vi, const GpuSurfaceInputPayload& event,
                           const InputRoute& route, DragRecord& record) noexcept {
  InputViewState* input = inputViewState(state, vi, true);
  if (input == nullptr || openWindow(state, event.windowId) == nullptr) return PlatformError::Success;
  if (PlatformError e = admitViewLabel(state, event.label); failed(e)) return e;
  DragState& d = input->drag;
  const NodeSpan tree = viewTree(state.views[vi]);
  const std::uint8_t kind = event.kind & 0x0F;
  // Indexed by event kind: down 0, up 2, cancel 3, move 4, drag 1. Scrolls, keys and text take 4
  // as well, and family 0 answers that with 0, so they leave the drag alone.
  static constexpr std::uint8_t kDragPhase[] = {0, 2, 3, 4, 1};
  const std::uint8_t phase = kind <= kPointerDrag ? kDragPhase[kind] : 4;
  const std::uint8_t first = decideDragFor(state.views[vi].viewProgram, 0, phase, static_cast<std::uint8_t>((d.armedWidget != 0 ? 1 : 0) |
                                                                          (d.pressPresent != 0 ? 2 : 0) |
                                                                          (d.active != 0 ? 4 : 0)),
                                        0, 0, 0);
  // Only the answers below change the drag and refresh; the decision reads no state, so the
  // snapshot taken after it is the one before the stage (every key event skips it).
  if (first != 1 && first != 2 && first != 3 && first != 19) return PlatformError::Success;
  const InteractionSnapshot before = takeInteractionSnapshot(state, vi);
  if (first == 2) {
    d = {};
    return refreshIfChanged(state, vi, before);
  }
  if (first == 1) {
    // Only a press on something draggable arms a drag.
    if (route.hit.present == 0) return PlatformError::Success;
    // The hit may be a child of the thing that moves, so the source is looked up from it and can
    // be an ancestor.
    const DragSource source = resolveDragSource(state, state.views[vi], route.hit.widgetId, route.hit.nodeIndex);
    if (failed(source.error)) return source.error;
    if (!source.index) return PlatformError::Success;
    d = {};
    // The id is kept and not the index, because the tree may be rebuilt between the press and the
    // next event; the node is found again by id below.
    d.armedWidget = tree.nodes[*source.index].id;
    d.pressPresent = 1;
    d.pressX = event.x, d.pressY = event.y;
    return refreshIfChanged(state, vi, before);
  }
  if (first != 19 && first != 3) return PlatformError::Success;
  const std::optional<std::uint64_t> at = findNodeById(tree, d.armedWidget);
  const DragSource source = resolveDragSource(state, state.views[vi], d.armedWidget, at);
  if (failed(source.error)) return source.error;
  const bool sourcePresent = source.index.has_value();
  // Measured from the press point and not from the previous event, so a pointer that comes back to
  // where it started reports 0, 0.
  const float dx = event.x - d.pressX, dy = event.y - d.pressY;
  // Just a drag event counts as held; a release or a cancel does not, and that leads the second
  // decision to its ending answers.
  const bool held = phase == 1;
  const bool targetPresent = d.target != 0;
  const std::uint8_t second =
      decideDragFor(state.views[vi].viewProgram, 1, phase, static_cast<std::uint8_t>((d.active != 0 ? 1 : 0) | (held ? 2 : 0) | (targetPresent ? 4 : 0)), 0,
                 dx, dy);
  // The mask removes the 32 that marks an active drag: 37 becomes 5 and 36 becomes 4, while 7 and
  // 71 both become 7 and do not end the drag.
  if ((second & 0x1F) == 4 || (second & 0x1F) == 5) {
    // An end reports the offset stored by the last drag event, not the one of this event. A drag
    // that never became active ends without a record.
    if (d.active != 0) record = {d.armedWidget, d.target, d.deltaX, d.deltaY, 2, static_cast<std::uint8_t>((second & 0x1F) == 5), 1};
    // The drag ends whether or not it started: the next press arms afresh.
    d = {};
  } else if (second != 6) {
    // The source can vanish in the middle of a drag, by being removed, disabled or hidden. The
    // drag is then dropped and no record is written.
    if (!sourcePresent) {
      d = {};
    } else {
      d.deltaX = dx, d.deltaY = dy;
      d.source = d.armedWidget;
      // Both 7 and 71 pass this test, so the event that crosses the threshold also reports the
      // first move.
      if ((second & 7u) == 7) {
        d.active = 1;
        record = {d.armedWidget, d.target, dx, dy, 1, 0, 1};
      }
    }
  }
  return refreshIfChanged(state, vi, before);
}

// ---- the press stage ---------------------------------------------------------------------------

// The click count of a pointer event: the built-in rule, or the view program's answer, over the
// tests of a chained press.
std::uint8_t countClicks(InputViewState& input, const void* program, const GpuSurfaceInputPayload& event,
                         const InputRoute& route) noexcept {
  namespace cs = click_sequence;
  // The stored sequence holds the last press that counted: its count, time, key, target and point.
  // The flags gathered below compare this event with it, and the decision says whether to replace
  // it, read it or reset it.
  ClickSequence& c = input.clicks;
  // Falls back from the press target to the hit and then to 0, so two presses over nothing compare
  // as having the same target.
  const std::uint64_t target = route.pressTarget.present != 0 ? route.pressTarget.widgetId
                               : route.hit.present != 0     ? route.hit.widgetId
                                                            : 0;
  std::uint8_t flags = event.button == 0 ? cs::kPrimary : 0;
  // Both fields are needed: an entry with a zero time does not count as a stored press, even when
  // its count is set.
  if (c.count != 0 && c.timeNs != 0) flags |= cs::kStored;
  if (route.pressKey == c.pressKey) flags |= cs::kSameKey;
  if (target == c.target) flags |= cs::kSameTarget;
  // Guards the unsigned subtraction: an event at 90 after a press at 100 would wrap to a huge
  // difference. Such an event gets neither time flag.
  if (event.timestampNs >= c.timeNs) {
    flags |= cs::kNotEarlier;
    if (event.timestampNs - c.timeNs <= kDoubleClickNs) flags |= cs::kWithinTime;
  }
  // The distance is tested per axis, so the allowed area is a square around the stored press and
  // not a circle.
  if (std::fabs(event.x - c.x) <= kDoubleClickDistance) flags |= cs::kWithinX;
  if (std::fabs(event.y - c.y) <= kDoubleClickDistance) flags |= cs::kWithinY;
  const ClickDecision d = program != nullptr ? askClickSequence(program, route.phase, c.count, flags)
                                             : decideClickSequence(route.phase, c.count, flags);
  // Just kStore records this event. kUse returns the decided count and leaves the stored press as
  // it was, and an unlisted action returns the old count.
  switch (d.action) {
    case cs::kReset: c = {}; return 0;
    case cs::kStore: c = {d.count, event.timestampNs, route.pressKey, target, event.x, event.y}; return d.count;
    case cs::kUse: return d.count;
    default: return c.count;
  }
}

// One route entry that counts as inside the node is enough. An empty route touches nothing, so a
// press on blank space counts as outside.
bool routeTouches(NodeSpan tree, const InputRoute& route, std::uint64_t node) noexcept {
  for (std::uint64_t i = 0; i < route.entryCount; ++i)
    if (insideSurface(tree, route.entries[i].nodeIndex, node)) return true;
  return false;
}

// Closes at most one surface per press: the one around the focused widget, else the program's head
// surface or the topmost visible one. It has to run before applyPressFocus, since it relies on the
// focus from before this press.
PlatformError dismissOutsidePress(RuntimeState& state, std::size_t vi, const InputRoute& route) noexcept {
  InputViewState* input = inputViewState(state, vi, true);
  if (input == nullptr || input->interactionFlag != 1) return PlatformError::Success;
  ViewRecord& view = state.views[vi];
  const NodeSpan tree = viewTree(view);
  std::optional<std::uint64_t> surface;
  // With a view program its surface-scope table scopes the focus, and its head names the surface
  // a press outside every scope tests.
  const SurfaceScopeTable* scopes = programSurfaceScopes(view);
  if (const std::optional<std::uint64_t> focused = findNodeById(tree, input->focusedWidgetId))
    surface = surfaceScopeIn(tree, *focused, scopes, ownLayerNodesOf(view));
  if (!surface && scopes != nullptr) {
    // With a scope table but no head, no surface is chosen; the search for the topmost one below
    // is for views without a table.
    if (scopes->head != kNoSurfaceIndex) surface = scopes->head;
  } else if (!surface) {
    std::int32_t bestLayer = 0;
    for (std::uint64_t i = 0; i < tree.count; ++i) {
      const WidgetNode& n = tree.nodes[i];
      const std::uint8_t k = kindOf(n);
      if (isHidden(n) || !(isOverlayKind(k) || (k >= 23 && k <= 25)) || hiddenOnChain(tree, i)) continue;
      const std::int32_t layer = paint::resolveWidgetLayer(tree.nodes, tree.count, i);
      // The first candidate is taken whatever its layer, so a negative layer can win too. Later
      // ones must be strictly higher: layers 5, 5 and 7 choose the third, while 5 and 5 keep the
      // first.
      if (!surface || layer > bestLayer) surface = i, bestLayer = layer;
    }
  }
  if (!surface || routeTouches(tree, route, *surface)) return PlatformError::Success;
  const WidgetNode& s = tree.nodes[*surface];
  // The parent of an own-layer surface is its anchor. A press on the anchor leaves the surface
  // open, so that widget receives the press with the surface still in its old state.
  if (isOwnLayer(s))
    if (const std::optional<std::uint64_t> anchor = parentOf(tree, *surface); anchor && routeTouches(tree, route, *anchor))
      return PlatformError::Success;
  // Cursor and snapshot are both taken before the dismissal, because the checks after it compare
  // against them.
  const std::uint8_t cursorBefore = view.cursor;
  const InteractionSnapshot before = takeInteractionSnapshot(state, vi);
  const SurfaceDismissal closed = dismissSurface(state, vi, *surface);
  if (failed(closed.status)) return closed.status;
  if (closed.present == 0) return PlatformError::Success;
  if (view.cursor != cursorBefore)
    if (PlatformError e = publishViewCursor(state, vi); failed(e)) return e;
  // Left for the dispatch, which sends the dismiss event after the input stages have run.
  input->dismissedSurface = closed.surfaceId;
  syncWidgetStates(state, vi);
  if (PlatformError e = markViewChanged(state, vi, closed.visible); failed(e)) return e;
  return refreshIfChanged(state, vi, before);
}

// The built-in window-drag region test: the first node up from the hit that has an id and is
// enabled decides; a no-drag flag or an interactive kind ends the walk without a drag.
bool isWindowDragRegion(NodeSpan tree, std::uint64_t hit) noexcept {
  // The walk begins at the hit itself. A hit without an id, or a disabled one, is passed over and
  // its parent decides, so a disabled button on a drag bar still moves the window.
  for (std::optional<std::uint64_t> at = hit; at; at = parentOf(tree, *at)) {
    const WidgetNode& n = tree.nodes[*at];
    if (n.id == 0 || isDisabled(n)) continue;
    // Tested before the drag flag, so a node that carries both flags does not start a window drag
    // here.
    if ((n.noDrag & 7u) != 0 || inKindSet(kInteractiveKinds, kindOf(n))) return false;
    if ((n.windowDragRegion & 1u) != 0) return true;
  }
  return false;
}

// Whether the platform took the press as the start of a window drag.
PlatformError windowDragRegion(RuntimeState& state, std::size_t vi, const InputRoute& route, bool& dragging) noexcept {
  // Set first, so that each early return reads as an ordinary press and the pointer stage goes on.
  dragging = false;
  if (route.hit.present == 0) return PlatformError::Success;
  const ViewRecord& view = state.views[vi];
  const NodeSpan tree = viewTree(view);
  bool region = false;
  if (const void* program = view.paintSettings.routingProgram; program != nullptr) {
    // The program decides from the hit node: a first index is a drag region.
    region = askRoutingProgram(program, tree, scrollRequestOf(view), {5, 0, route.hit.nodeIndex, 0, false, 0, 0})
                 .firstPresent != 0;
  } else {
    region = isWindowDragRegion(tree, route.hit.nodeIndex);
  }
  if (!region) return PlatformError::Success;
  const PlatformInterface& p = state.options.platform;
  if (p.slots.beginWindowDrag == nullptr) return PlatformError::Success;
  const PlatformError e = p.slots.beginWindowDrag(p.slots.servicesContext, state.views[vi].windowId);
  // A platform without window dragging is no failure: the press goes on as a normal one. Other
  // failures are passed to the dispatch.
  if (e == PlatformError::UnsupportedService) return PlatformError::Success;
  if (failed(e)) return e;
  // True makes the dispatch skip the pointer stage, which would have updated the tooltips. They
  // are therefore told of the press here.
  dragging = true;
  return reconcileTooltips(state, vi, TooltipEvent{0, route.hit.widgetId, route.x, route.y, 1});
}

// ---- the pointer stage -------------------------------------------------------------------------

PlatformError applyPressFocus(RuntimeState& state, std::size_t vi, const InputRoute& route) noexcept {
  // Focus moves on a press alone. In the built-in rule both ids start at 0, so a press on
  // something that cannot take focus clears the focus.
  if (route.phase != 1) return PlatformError::Success;
  InputViewState* input = inputViewState(state, vi, true);
  if (input == nullptr) return PlatformError::Success;
  std::uint64_t focus = 0, textFocus = 0;
  const bool target = route.pressTarget.present != 0;
  const bool focusable = target && canWidgetTakeFocus(state, vi, route.pressTarget.widgetId);
  if (const void* program = state.views[vi].viewProgram; program != nullptr) {
    // The view program chooses the new focus, then whether the change is stored.
    namespace pf = press_focus;
    const std::uint8_t kind = target ? route.pressTarget.kind : 0;
    const std::uint8_t a = askPressFocusTarget(program, !target ? pf::kNoTarget : focusable ? pf::kTargetFocusable
                                                                                          : pf::kTargetUnfocusable,
                                               kind == 63 ? 0 : kind);
    // Starts from the present focus, so an answer that decides nothing leaves both ids equal and
    // the change flags below at 0.
    focus = input->focusedWidgetId, textFocus = input->focusedTextInputId;
    if ((a & pf::kDecides) != 0) {
      focus = (a & pf::kFocus) != 0 && target ? route.pressTarget.widgetId : 0;
      textFocus = (a & pf::kTextFocus) != 0 && target ? route.pressTarget.widgetId : 0;
      // Takes effect even if the program then refuses to commit the new focus.
      if ((a & pf::kClearVisible) != 0) input->focusVisible = 0;
    }
    const std::uint8_t changes = static_cast<std::uint8_t>((focus != input->focusedWidgetId ? pf::kFocusChanges : 0) |
                                                           (textFocus != input->focusedTextInputId ? pf::kTextFocusChanges : 0));
    // The program has the last word on storing; a refusal leaves both focus ids as they are and
    // skips the refresh.
    if (!askPressFocusCommit(program, changes)) return PlatformError::Success;
  } else {
    if (focusable) {
      focus = route.pressTarget.widgetId;
      // Text focus follows the focus for text input kinds alone. A press on a focusable button
      // therefore sets the focus and ends text input.
      if (isTextInputKind(route.pressTarget.kind)) textFocus = focus;
    }
    // Cleared before the equality test, so a press on the widget that already has focus still
    // turns the visible mark off.
    input->focusVisible = 0;
    if (focus == input->focusedWidgetId && textFocus == input->focusedTextInputId) return PlatformError::Success;
  }
  const InteractionSnapshot before = takeInteractionSnapshot(state, vi);
  input->focusedWidgetId = focus;
  input->focusedTextInputId = textFocus;
  input->focusVisibleWidgetId = 0;
  return refreshIfChanged(state, vi, before);
}

// Hover, pointer tracking, cursor and press of a pointer event, chosen by the built-in selectors
// or the view program's; then the changes are kept, the cursor reported and the view refreshed.
PlatformError runPointerStage(RuntimeState& state, std::size_t vi, const InputRoute& route) noexcept {
  namespace pi = pointer_stage;
  InputViewState* input = inputViewState(state, vi, true);
  if (input == nullptr) return PlatformError::Success;
  ViewRecord& view = state.views[vi];
  const void* program = view.viewProgram;
  // Snapshot, cursor and hovered widget are saved before the first write. They tell what changed,
  // and they are the values put back if the view program declines the hover.
  const InteractionSnapshot before = takeInteractionSnapshot(state, vi);
  const std::uint8_t cursorBefore = view.cursor;
  const std::uint64_t hoveredBefore = input->hoveredWidgetId;
  const Rect& bounds = view.frame;
  // The point is relative to the view, so just the size is compared. The far edges are excluded:
  // in a view 320 wide, 319.5 is inside and 320 is not. A view without area contains no point.
  const bool inside = bounds.width > 0 && bounds.height > 0 && route.x >= 0 && route.x < bounds.width &&
                      route.y >= 0 && route.y < bounds.height;
  const std::uint8_t flags = static_cast<std::uint8_t>(
      (input->pointerPresent != 0 ? pi::kTracking : 0) | (inside ? pi::kInsideView : 0) |
      (route.capturedPresent != 0 ? pi::kCaptured : 0) | (route.hit.present != 0 ? pi::kHit : 0) |
      (route.pressTarget.present != 0 ? pi::kPressTarget : 0));
  const PointerSelectors s = program != nullptr ? askPointerSelectors(program, route.phase, flags)
                                                : builtInPointerSelectors(route.phase, flags);
  // A third answer leaves everything as it was. The pointer and listener fields are set and
  // cleared together, so neither keeps a position the other has lost.
  if (s.tracking == pi::kTrack) {
    input->pointerX = route.x, input->pointerY = route.y, input->pointerPresent = 1;
    input->listenerX = route.x, input->listenerY = route.y, input->listenerPresent = 1;
  } else if (s.tracking == pi::kTrackStop) {
    input->pointerPresent = 0;
    input->listenerPresent = 0;
  }
  if (s.hover == pi::kHoverPoint || s.hover == pi::kHoverRouteHit) {
    // For kHoverRouteHit the hit already found by the route is passed along; otherwise the null
    // leaves just the point to go by.
    refreshPointerHover(state, vi, route.x, route.y, true, s.hover == pi::kHoverRouteHit ? &route.hit : nullptr);
  } else if (s.hover == pi::kHoverNone) {
    input->hoveredWidgetId = 0;
    view.cursor = 0;
  }
  // Has to follow the hover step, which may have written view.cursor. With kCursorOnHoverChange
  // the old cursor comes back when the hovered widget is still the same.
  if (s.cursor == pi::kCursorKeep || (s.cursor == pi::kCursorOnHoverChange && input->hoveredWidgetId == hoveredBefore))
    view.cursor = cursorBefore;
  else if (s.cursor == pi::kCursorDefault)
    view.cursor = 0;
  const bool targeted = route.hit.present != 0 || route.pressTarget.present != 0;
  if (program != nullptr ? askPointerPress(program, route.phase, targeted) : route.phase == 1) {
    // The two ids can differ: pressedWidgetId takes the widget that was hit, and pointerTargetId
    // the one that will act on the press.
    input->pressedWidgetId = route.hit.present != 0 ? route.hit.widgetId : 0;
    input->pointerTargetId = route.pressTarget.present != 0 ? route.pressTarget.widgetId : 0;
  } else if ((s.flags & pi::kReleasePress) != 0) {
    input->pressedWidgetId = 0;
    input->pointerTargetId = 0;
  }
  const bool cursorChanged = view.cursor != cursorBefore;
  // The built-in choice stores the hover and asks for a refresh in each case, but reports the
  // cursor just when it changed.
  std::uint8_t keep = static_cast<std::uint8_t>(pi::kStoreHover | (cursorChanged ? pi::kReportCursor : 0) | pi::kRefresh);
  if (program != nullptr) {
    // Compared after the press ids were written, so a change of the pressed widget counts here
    // along with the hover.
    const bool targets = !sameInteractionState(before, takeInteractionSnapshot(state, vi));
    keep = askPointerChanges(program, static_cast<std::uint8_t>((input->hoveredWidgetId != hoveredBefore ? pi::kHoverChanged : 0) |
                                                                (cursorChanged ? pi::kCursorChanged : 0) |
                                                                (targets ? pi::kTargetsChanged : 0)));
    // Puts back hover and cursor but not the press ids, so a press remains recorded even when its
    // hover change is declined.
    if ((keep & pi::kStoreHover) == 0) input->hoveredWidgetId = hoveredBefore, view.cursor = cursorBefore;
  }
  if ((keep & pi::kReportCursor) != 0)
    if (PlatformError e = publishViewCursor(state, vi); failed(e)) return e;
  if ((keep & pi::kRefresh) != 0)
    if (PlatformError e = refreshIfChanged(state, vi, before); failed(e)) return e;
  // Built after the possible undo, so the tooltips hear of the hover that was in fact stored.
  const TooltipEvent tip = (s.flags & pi::kTooltipsLeave) != 0
                               ? TooltipEvent{2, 0, 0, 0, 0}
                               : TooltipEvent{0, input->hoveredWidgetId, route.x, route.y, route.phase, hoveredBefore, true};
  return reconcileTooltips(state, vi, tip);
}

// A null stage or a runtime without input pools counts as success, so callers can list optional
// stages without testing them first.
PlatformError runStage(RuntimeState& state, const HostDescriptor& descriptor, InputStage stage,
                       InputStageContext& context, void* stageContext) noexcept {
  if (stage == nullptr || state.inputPools == nullptr) return PlatformError::Success;
  return static_cast<PlatformError>(stage(stageContext, &state, &descriptor, &context));
}

// The stages of this dispatch: the runtime's table, with the layers' entries filling its empty
// ones.
InputStageTable mergedStages(const RuntimeState& state) noexcept {
  const InputStageTable& layers = state.layerServices.inputStages;
  if (state.inputPools == nullptr) return layers;
  InputStageTable t = state.inputPools->stages;
  // One context serves the whole table. If the runtime brings its own, the entries filled in from
  // the layers are called with that one too.
  if (t.context == nullptr) t.context = layers.context;
  // Field by field: a loop over pointers to the fields kept the table on the stack and read it
  // back through them.
  const auto fill = [](InputStage& own, InputStage from) {
    if (own == nullptr) own = from;
  };
  // A new stage in the table needs its own line here, or the layers' entry for it will not be
  // used.
  fill(t.secondaryButton, layers.secondaryButton);
  fill(t.controlPointer, layers.controlPointer);
  fill(t.wheel, layers.wheel);
  fill(t.queryTextInput, layers.queryTextInput);
  fill(t.keyboardFocus, layers.keyboardFocus);
  fill(t.editingShortcuts, layers.editingShortcuts);
  fill(t.textEditorKey, layers.textEditorKey);
  fill(t.textComposition, layers.textComposition);
  return t;
}

// The focused widget and its route for a key or text step, written into f (the stage context's,
// so that it is not built aside and copied in); a route that fails (too deep, or a routing
// program's depth or list status) leaves it unrouted and reports the error.
void focusedControlOf(RuntimeState& state, std::size_t vi, const GpuSurfaceInputPayload& event, FocusedControl& f,
                      PlatformError& error) noexcept {
  error = PlatformError::Success;
  f = FocusedControl{};
  f.key = event.key;
  // Phase 1 marks a key release; key presses and the text and composition kinds all read as 0.
  f.phase = (event.kind & 0x0F) == kKeyUp ? 1 : 0;
  f.modifiers = event.modifiers;
  const InputViewState* input = inputViewState(state, vi, false);
  // Without a focused widget present stays 0 and the error stays Success, so the keyboard stages
  // still run and can act on the key and modifiers.
  if (input == nullptr || input->focusedWidgetId == 0) return;
  const ViewRecord& view = state.views[vi];
  const NodeSpan tree = viewTree(view);
  if (view.paintSettings.routingProgram != nullptr) {
    // The routing program's route to the focused widget.
    const ProgramWidgetRoute r = askWidgetRoute(state, view, input->focusedWidgetId);
    error = r.route.error;
    if (!r.node) return;
    f.widgetId = tree.nodes[*r.node].id;
    f.nodeIndex = *r.node;
    f.present = 1;
    f.route = r.route.entries;
    f.routeLength = r.route.count;
    return;
  }
  // Only a focused widget that can still hold focus (enabled, not under a collapsed disclosure,
  // not hidden) and is visible through its clips takes the key.
  const std::optional<std::uint64_t> at = findNodeById(tree, input->focusedWidgetId);
  if (!at || queryVisibleFocusTarget(tree, *at, scrollRequestOf(view)).present == 0) return;
  const EventRoute r = buildEventRoute(state, tree, *at);
  error = r.error;
  // Returns before the widget is written, so a failed route leaves key and modifiers but no
  // focused widget.
  if (failed(r.error)) return;
  f.widgetId = input->focusedWidgetId;
  f.nodeIndex = *at;
  f.present = 1;
  f.route = r.entries;
  f.routeLength = r.count;
}

// Shared by the dismiss and change events; the label and window are taken from the view record, so
// the view must still be in the table.
PlatformError emitViewEvent(RuntimeState& state, const HostDescriptor& descriptor, RuntimeEventKind kind,
                            const ViewRecord& view, std::uint64_t widgetId, float value) noexcept {
  RuntimeEvent event = makeRuntimeEvent(kind);
  CanvasWidgetPayload& p = event.payload.canvasWidget;
  p.windowId = view.windowId;
  p.label = Text(view.labelText());
  p.widgetId = widgetId;
  p.value = value;
  return emitRuntimeEvent(state, descriptor, event);
}

}  // namespace

// ---- input view activation ---------------------------------------------------------------------

PlatformError activateInputView(RuntimeState& state, std::uint64_t windowId, Text label) noexcept {
  // Makes the labelled view the active one of its window and the others inactive, in three steps:
  // the window's slot, its canvas views, then its web views.
  if (state.inputPools != nullptr) {
    InputWindowState* slot = nullptr;
    // An exact match wins over a free slot. With slots 7, 0, 5, 0 and window 5, the second is
    // noted first and then replaced by the third; window 9 would keep the second.
    for (InputWindowState& w : state.inputPools->windows)
      if (w.windowId == windowId || (slot == nullptr && w.windowId == 0)) {
        slot = &w;
        if (w.windowId == windowId) break;
      }
    // A closed window still counts while its record exists. An id with no record takes no slot, so
    // unknown windows cannot use up the table.
    const bool windowKnown = openWindow(state, windowId) != nullptr || [&] {
      for (std::size_t i = 0; i < state.windowCount && i < kMaxRuntimeWindows; ++i)
        if (state.windows[i].windowId == windowId) return true;
      return false;
    }();
    // With the slots used up by other windows nothing is recorded here, but the views below are
    // still updated.
    if (slot != nullptr && windowKnown) {
      slot->windowId = windowId;
      slot->mainViewActive = label.view() == "main" ? 1 : 0;
    }
  }
  for (std::size_t v = 0; v < state.viewCount && v < kMaxRuntimeViews; ++v) {
    ViewRecord& view = state.views[v];
    if (view.windowId != windowId || !isCanvasView(view)) continue;
    InputViewState* input = inputViewState(state, v, true);
    if (input == nullptr) continue;
    const bool was = input->inputActive != 0;
    const bool now = sameViewLabel(view.labelText(), label.view());
    // A view that stays as it was (every key press in the active view) has nothing to refresh.
    if (was == now) continue;
    const InteractionSnapshot before = takeInteractionSnapshot(state, v);
    // Changed between the snapshot and the refresh, which is how refreshIfChanged notices it.
    input->inputActive = now ? 1 : 0;
    if (PlatformError e = refreshIfChanged(state, v, before); failed(e)) return e;
    // Just the view that loses activity has to let go of its tooltips and its composition. A
    // failure returns at once, and the views after it keep their old flag.
    if (was && !now) {
      if (PlatformError e = reconcileTooltips(state, v, TooltipEvent{8, 0, 0, 0, 0}); failed(e)) return e;
      const LayerServices& ls = state.layerServices;
      if (ls.syncInputComposition != nullptr)
        if (PlatformError e = ls.syncInputComposition(ls.context, &state, v); failed(e)) return e;
    }
  }
  // The window's other web views: only the one the press addressed is input-active.
  if (bridge::BridgeRouter* router = attachedBridgeRouter(state); router != nullptr && router->shell != nullptr) {
    bridge::WindowShell& shell = *router->shell;
    for (std::size_t w = 0; w < shell.webViewCount && w < bridge::kMaxShellWebViews; ++w) {
      bridge::WebViewRecord& web = shell.webViews[w];
      if (web.windowId == windowId) web.inputActive = web.labelText() == label.view() ? 1 : 0;
    }
  }
  return PlatformError::Success;
}

// ---- the dispatch ------------------------------------------------------------------------------

PlatformError dispatchInput(RuntimeState& state, const HostDescriptor& descriptor,
                            const GpuSurfaceInputPayload& event) noexcept {
  // Every return after openInputScope must go through close, or the scope stays open. The order is
  // part of the contract: activation, route, drag, clicks, dismissal, window drag, pointer,
  // controls, focus, keyboard stages, widget events and last the forwarded event.
  const PlatformInterface& p = state.options.platform;
  // Asked for before the window or view is checked, and the result is dropped: a refused frame
  // request must not lose the input.
  if (event.label.size >= 1 && event.label.size <= 64 && p.slots.requestViewFrame != nullptr)
    (void)p.slots.requestViewFrame(p.slots.servicesContext, event.windowId, event.label);
  const std::uint8_t kind = event.kind & 0x0F;
  const InputStageTable table = mergedStages(state);
  const InputStageTable* stages = state.inputPools != nullptr ? &table : nullptr;
  // Applies to the pointer kinds 0 to 4; a scroll that reports button 1 takes the normal path.
  if (event.button == 1 && kind <= kPointerDrag) {
    // This path returns before the input scope is opened, so it has nothing to close.
    if (stages != nullptr && stages->secondaryButton != nullptr) {
      InputStageContext context{};
      context.event = &event;
      const std::optional<std::size_t> at = canvasViewOf(state, event);
      // Index 0 is also a real view, so a stage has to read viewFound before it trusts the index.
      context.viewIndex = at.value_or(0);
      context.viewFound = at ? 1 : 0;
      return static_cast<PlatformError>(stages->secondaryButton(stages->context, &state, &descriptor, &context));
    }
    // Without the secondary-button path the event is only forwarded.
    RuntimeEvent forwarded = makeRuntimeEvent(RuntimeEventKind::gpu_surface_input);
    forwarded.payload.gpuSurfaceInput = event;
    return emitRuntimeEvent(state, descriptor, forwarded);
  }
  openInputScope(state);
  // The counterpart of openInputScope. It repaints and publishes even after a failure, and the
  // first error outranks one that arises while closing.
  auto close = [&](PlatformError first) {
    const PlatformError closing = repaintAndPublishView(state);
    return failed(first) ? first : closing;
  };
  std::optional<std::size_t> vi = canvasViewOf(state, event);
  if (vi) {
    if (InputViewState* input = inputViewState(state, *vi, true); input != nullptr) {
      // Stops at the maximum, so the counter does not wrap round to 0.
      if (input->inputCounter != UINT64_MAX) ++input->inputCounter;
      // A zero timestamp means the event has none, and the last known times stay.
      if (event.timestampNs != 0) input->lastInputNs[0] = input->lastInputNs[1] = event.timestampNs;
      // Cleared at the start, so a dismiss event sent further down belongs to this input and not
      // to an earlier one.
      input->dismissedSurface = 0;
    }
  }
  // Done before the route is resolved, so the route and the stages already see the pressed view as
  // the active one.
  if (kind == kPointerDown || kind == kKeyDown) {
    if (PlatformError e = activateInputView(state, event.windowId, event.label); failed(e)) return close(e);
    if (state.inputPools != nullptr) state.inputPools->userActivation = 1;
  }
  InputRoute route = resolveInputRoute(state, event);
  if (failed(route.error)) {
    // A missing window or view, or a view that is no canvas, leaves an empty route, and so does a
    // label past 64 bytes: it names no view, but the text stages still keep the first 64 bytes of
    // it as the composition owner's label. Any other refusal ends the dispatch.
    if (!endsOnlyTheStage(route.error) && route.error != PlatformError::ViewLabelTooLarge) return close(route.error);
    // The empty route has pointer 0, so the pointer work is skipped while the forwarding at the
    // end still takes place.
    route = InputRoute{};
  }
  // True when an error has to end the dispatch, as opposed to one that merely stops the stage it
  // came from.
  auto stage = [&](PlatformError e) { return failed(e) && !endsOnlyTheStage(e); };
  if (vi) {
    InputStageContext context;
    clearEveryByte(context);
    context.event = &event;
    context.viewIndex = *vi;
    context.viewFound = 1;
    // All stages share this context and route, so what one stage writes is there for the next one
    // to read.
    context.route = &route;
    DragRecord drag{};
    if (PlatformError e = runDragStage(state, *vi, event, route, drag); stage(e)) return close(e);
    bool skipPointer = false;
    if (route.pointer != 0) {
      // Runs for each pointer phase and not for presses alone, since the decision may read the
      // stored count as well as replace it. The count comes before the dismissal and the pointer
      // stage change any state.
      if (InputViewState* input = inputViewState(state, *vi, true); input != nullptr)
        context.clickCount = countClicks(*input, state.views[*vi].viewProgram, event, route);
      if (route.phase == 1) {
        // Comes before the focus step on purpose: the surface to close is found through the widget
        // that was focused before this press.
        if (PlatformError e = dismissOutsidePress(state, *vi, route); stage(e)) return close(e);
        // Just button 0 can start a window drag.
        if (event.button == 0) {
          // The dismissal may have hidden what the route hit.
          if (PlatformError e = windowDragRegion(state, *vi, route, skipPointer); stage(e)) return close(e);
        }
      }
      // Once the platform drags the window the press belongs to it, so hover, press tracking,
      // control stages and focus are all passed over. The keyboard stages below still run.
      if (!skipPointer) {
        context.pointerStageRan = 1;
        // Read before the pointer stage, because a release clears pointerTargetId there and the
        // control stage still needs to know what was pressed.
        if (const InputViewState* input = inputViewState(state, *vi, false); input != nullptr)
          context.pressedBefore = input->pointerTargetId;
        if (PlatformError e = runPointerStage(state, *vi, route); stage(e)) return close(e);
        if (stages != nullptr) {
          // Runs after the pointer stage, so hover and press ids are up to date, and before the
          // focus step, so controls still see the old focus.
          if (PlatformError e = runStage(state, descriptor, stages->controlPointer, context, stages->context); stage(e))
            return close(e);
          if (PlatformError e = runStage(state, descriptor, stages->wheel, context, stages->context); stage(e))
            return close(e);
        }
        if (PlatformError e = applyPressFocus(state, *vi, route); stage(e)) return close(e);
      }
    }
    if (stages != nullptr) {
      // Keys and text carry no clicks of their own, so they are given the count of the last
      // pointer sequence.
      if (route.pointer == 0)
        if (const InputViewState* input = inputViewState(state, *vi, false); input != nullptr)
          context.clickCount = input->clicks.count;
      // Resolved here and not earlier, because the press and focus steps above may have moved the
      // focus. Kinds from 8 up, text and composition included, need the focused widget as well as
      // keys.
      if (kind == kKeyDown || kind == kKeyUp || kind >= 8) {
        PlatformError routed = PlatformError::Success;
        focusedControlOf(state, *vi, event, context.focused, routed);
        if (stage(routed)) return close(routed);
      }
      // The array order is the order in which the stages run. The focused widget is not resolved
      // again between them, so a stage that moves the focus leaves the later ones with the widget
      // that received the event.
      const InputStage keyboard[] = {stages->queryTextInput,
                                     kind == kKeyDown || kind == kKeyUp ? stages->keyboardFocus : nullptr,
                                     stages->editingShortcuts, stages->textEditorKey, stages->textComposition};
      for (InputStage s : keyboard)
        if (PlatformError e = runStage(state, descriptor, s, context, stages->context); stage(e)) return close(e);
      // A surface closed by a stage replaces the one closed by the press, so one input reports at
      // most one dismissal.
      if (context.dismissedSurface != 0)
        if (InputViewState* input = inputViewState(state, *vi, false); input != nullptr)
          input->dismissedSurface = context.dismissedSurface;
    }
    if (InputViewState* input = inputViewState(state, *vi, false); input != nullptr && input->dismissedSurface != 0) {
      // The id is copied and cleared before the event goes out, so a dispatch that runs from
      // inside the handler does not report it again.
      const std::uint64_t closed = input->dismissedSurface;
      input->dismissedSurface = 0;
      if (PlatformError e = emitViewEvent(state, descriptor, RuntimeEventKind::canvas_widget_dismiss, state.views[*vi],
                                          closed, 0);
          failed(e))
        return close(e);
    }
    // Sent after the dismissal, although the drag stage ran first. The serial field carries the
    // target's id, and x and y carry the offset from the press, not a point.
    if (drag.present != 0) {
      RuntimeEvent e = makeRuntimeEvent(RuntimeEventKind::canvas_widget_drag);
      CanvasWidgetPayload& d = e.payload.canvasWidget;
      d.windowId = state.views[*vi].windowId;
      d.label = Text(state.views[*vi].labelText());
      d.widgetId = drag.source;
      d.serial = drag.target;
      d.x = drag.dx, d.y = drag.dy;
      d.phase = drag.phase;
      d.drop = drag.drop;
      if (PlatformError err = emitRuntimeEvent(state, descriptor, e); failed(err)) return close(err);
    }
  } else if (stages != nullptr && kind >= kKeyDown && stages->textComposition != nullptr) {
    // Text and composition events of a view that is not a canvas view still pass the runtime's
    // text-input owner rules.
    InputStageContext context{};
    context.event = &event;
    context.route = &route;
    if (PlatformError e = runStage(state, descriptor, stages->textComposition, context, stages->context); stage(e))
      return close(e);
  }
  // The end of the dispatch: the view is looked up again, as the stages may have changed the table.
  vi = canvasViewOf(state, event);
  if (vi) {
    // From here on any failure ends the dispatch, including the three errors that merely stop a
    // stage above.
    if (PlatformError e = flushPendingCanvasEvents(state, descriptor, *vi); failed(e)) return close(e);
    if (PlatformError e = flushSplitNotifications(state, descriptor, *vi); failed(e)) return close(e);
    if (InputViewState* input = inputViewState(state, *vi, false); input != nullptr && input->pendingChangeCount != 0) {
      // Copied out and reset before anything is sent, because a handler may queue new changes into
      // the same array. Those then wait for a later flush.
      std::uint64_t ids[kMaxPendingChanges];
      const std::uint64_t n = std::min<std::uint64_t>(input->pendingChangeCount, kMaxPendingChanges);
      std::memcpy(ids, input->pendingChanges, n * sizeof ids[0]);
      input->pendingChangeCount = 0;
      const NodeSpan tree = viewTree(state.views[*vi]);
      for (std::uint64_t i = 0; i < n; ++i) {
        const std::optional<std::uint64_t> at = findNodeById(tree, ids[i]);
        // An id whose widget is gone, or is not of kind 51, is dropped without an event.
        if (!at || kindOf(tree.nodes[*at]) != 51) continue;
        if (PlatformError e = emitViewEvent(state, descriptor, RuntimeEventKind::canvas_widget_change, state.views[*vi],
                                            ids[i], tree.nodes[*at].value);
            failed(e))
          return close(e);
      }
    }
  }
  // The forwarded event as makeRuntimeEvent gives it (every byte zero but the kind), cleared by
  // plain stores.
  RuntimeEvent forwarded;
  clearEveryByte(forwarded);
  forwarded.kind = static_cast<std::uint8_t>(RuntimeEventKind::gpu_surface_input);
  forwarded.payload.gpuSurfaceInput = event;
  // Sent last and for events without a canvas view too, so a listener sees the widget events of an
  // input before the raw input itself.
  const PlatformError emitted = emitRuntimeEvent(state, descriptor, forwarded);
  // Closing happens even when the send failed, and the send's error is the one returned.
  const PlatformError closed = close(emitted);
  if (failed(closed)) return closed;
  // Waits for the outermost scope: a dispatch nested in another finds a depth above 0 and leaves
  // the flush to the outer one.
  return state.inputPools != nullptr && state.inputPools->scopeDepth == 0 ? flushAccessibility(state)
                                                                          : PlatformError::Success;
}

// ---- the service entries -----------------------------------------------------------------------

namespace {

// Adapts the service table's pointer signature to the function above, as the entries after it do.
// The pointers are dereferenced straight away, so they must not be null.
PlatformError dispatchInputEntry(void*, RuntimeState* state, const HostDescriptor* descriptor,
                                 const GpuSurfaceInputPayload* payload) noexcept {
  return dispatchInput(*state, *descriptor, *payload);
}
PlatformError scrollDriverEntry(void*, RuntimeState* state, const HostDescriptor* descriptor,
                                const GpuSurfaceScrollDriverPayload* payload) noexcept {
  return applyScrollDriverEvent(*state, *descriptor, *payload);
}
void routeViewPointEntry(void*, ViewPointRoute* route, RuntimeState* state, const FilesDroppedPayload* payload) noexcept {
  routeDroppedFiles(*route, *state, *payload);
}
// The reason is all the caller knows; widget, point and phase go in as 0.
PlatformError reconcileEntry(void*, RuntimeState* state, std::size_t viewIndex, std::uint8_t reason) noexcept {
  return reconcileTooltips(*state, viewIndex, TooltipEvent{reason, 0, 0, 0, 0});
}
PlatformError buildSemanticsEntry(void*, RuntimeState* state, std::size_t viewIndex) noexcept {
  return rebuildSemanticTree(*state, viewIndex);
}
PlatformError buildDeclaredSemanticsEntry(void*, RuntimeState* state, std::size_t viewIndex, const WidgetNode* nodes,
                                          std::uint64_t count) noexcept {
  // Works on the nodes the caller passes in and not on the view's own tree.
  return buildDeclaredSemanticTree(*state, viewIndex, NodeSpan{nodes, count});
}
PlatformError placeTooltipsEntry(void*, RuntimeState* state, std::size_t viewIndex) noexcept {
  return placeTooltips(*state, viewIndex);
}
// Every caller outside the flushes may defer: inside an input scope the view is only marked.
PlatformError publishEntry(void*, RuntimeState* state, std::size_t viewIndex, bool) noexcept {
  return publishAccessibilityTree(*state, viewIndex, true);
}
PlatformError flushAccessibilityEntry(void*, RuntimeState* state) noexcept { return flushAccessibility(*state); }
// The frame step calls this once per frame of a view: the view has been drawn by then.
PlatformError flushCanvasEventsEntry(void*, RuntimeState* state, const HostDescriptor* descriptor,
                                     std::size_t viewIndex) noexcept {
  // Set before the flush, so the flush already finds the view marked as painted. A view without
  // input state is not given one just for this.
  if (InputViewState* input = inputViewState(*state, viewIndex, false); input != nullptr) input->painted = 1;
  return flushPendingCanvasEvents(*state, *descriptor, viewIndex);
}

// A surface the focused widget may sit in: the overlays, the popover kinds and the tooltip.
bool returnSurfaceKind(std::uint8_t kind) noexcept {
  return (kind >= 19 && kind <= 21) || (kind >= 23 && kind <= 25) || kind == 40;
}

// Has two uses. With a surface index it just answers that surface's return target. With UINT64_MAX
// it finds the surface around the focused widget and also stores the target's id, which pruneEntry
// reads after the tree has changed.
bool focusReturnEntry(void*, RuntimeState* state, std::size_t viewIndex, std::uint64_t surface,
                      std::uint64_t* nodeIndex) noexcept {
  if (viewIndex >= state->viewCount) return false;
  if (surface != UINT64_MAX) {
    const std::optional<std::uint64_t> to = focusReturnTarget(*state, viewIndex, surface);
    if (to && nodeIndex != nullptr) *nodeIndex = *to;
    return to.has_value();
  }
  // The surface around the focused widget: its target is kept for the pruning after the change.
  InputViewState* input = inputViewState(*state, viewIndex, false);
  if (input == nullptr) return false;
  // Cleared first, so a search that finds nothing does not leave an older target behind for the
  // pruning.
  input->focusReturnId = 0;
  const NodeSpan tree = viewTree(state->views[viewIndex]);
  const std::optional<std::uint64_t> focused = findNodeById(tree, input->focusedWidgetId);
  if (!focused) return false;
  // Starts at the parent: a surface that itself has the focus does not count as lying around it.
  for (std::optional<std::uint64_t> at = parentOf(tree, *focused); at; at = parentOf(tree, *at)) {
    const WidgetNode& n = tree.nodes[*at];
    if (!isOwnLayer(n) || !returnSurfaceKind(kindOf(n))) continue;
    const std::optional<std::uint64_t> to = focusReturnTarget(*state, viewIndex, *at);
    // The nearest surface decides. If it has no target the search ends, without trying a surface
    // further out.
    if (!to) return false;
    // Stored as an id, because node indices may shift in the change this is kept for.
    input->focusReturnId = tree.nodes[*to].id;
    if (nodeIndex != nullptr) *nodeIndex = *to;
    return true;
  }
  return false;
}

bool boundTooltipEntry(void*, const WidgetNode* nodes, std::uint64_t count, std::uint64_t index,
                       std::uint64_t* tooltip) noexcept {
  const std::optional<std::uint64_t> at = findBoundTooltip(NodeSpan{nodes, count}, index);
  if (at && tooltip != nullptr) *tooltip = *at;
  return at.has_value();
}

void tooltipVisibilityEntry(void*, WidgetNode* nodes, std::uint64_t count, std::uint64_t shownId) noexcept {
  decideTooltipVisibility(nodes, count, shownId);
}

// The node or an ancestor takes no input.
bool inertOnChain(NodeSpan tree, std::uint64_t index) noexcept {
  std::optional<std::uint64_t> at = index;
  // The step count ends the walk even if the parent links form a loop.
  for (std::uint64_t steps = 0; at && steps <= tree.count; ++steps, at = parentOf(tree, *at))
    if ((tree.nodes[*at].inert & 1u) != 0) return true;
  return false;
}

// Tidies the input state after a change to the tree: hover and focus first, then the focus return,
// then the tooltips, and last the widget states. It needs the target that focusReturnEntry stored
// before the change.
PlatformError pruneEntry(void*, RuntimeState* state, std::size_t viewIndex) noexcept {
  InputViewState* input = inputViewState(*state, viewIndex, false);
  if (input == nullptr) return PlatformError::Success;
  // Read before the refresh, since the test below recognises a removed widget by its focus having
  // turned from nonzero to 0.
  const std::uint64_t focused = input->focusedWidgetId;
  refreshPointerHover(*state, viewIndex, 0, 0, false);
  // Taken and cleared in one go, so a target serves a single change, whether or not it is used.
  const std::uint64_t target = input->focusReturnId;
  input->focusReturnId = 0;
  // A focused widget the change removed gives focus to the target its surface named.
  if (focused != 0 && input->focusedWidgetId == 0 && target != 0 && canWidgetTakeFocus(*state, viewIndex, target)) {
    input->focusedWidgetId = target;
    const NodeSpan tree = viewTree(state->views[viewIndex]);
    const std::optional<std::uint64_t> at = findNodeById(tree, target);
    // Text focus follows just when the target is a text input, as it does after a press.
    input->focusedTextInputId = at && isTextInputKind(kindOf(tree.nodes[*at])) ? target : 0;
  }
  // Shown and pending tooltips stay only while still bound to a widget that can be hovered.
  ViewRecord& view = state->views[viewIndex];
  const NodeSpan tree = viewTree(view);
  // With a tooltip program the program decides, told which node the tooltip is now and whether its
  // widget still qualifies.
  auto bound = [&](std::uint64_t tip, std::uint64_t anchor, std::uint8_t question) {
    const std::optional<std::uint64_t> at = findNodeById(tree, anchor);
    // A hover target: interactive by its kind or its own action flags, not inert, not hidden.
    const bool qualifies = at && !isDisabled(tree.nodes[*at]) && interactionTarget(tree, *at) == at &&
                           !inertOnChain(tree, *at) && !hiddenOnChain(tree, *at) &&
                           paint::isWidgetVisibleThroughClips(tree.nodes, tree.count, *at);
    if (view.tooltipProgram != nullptr) {
      // The program is told of the tooltip node just while it is still a kind 40 node on its own
      // layer; otherwise it is told there is none.
      std::optional<std::uint64_t> candidate = findNodeById(tree, tip);
      if (candidate && !(kindOf(tree.nodes[*candidate]) == 40 && isOwnLayer(tree.nodes[*candidate]))) candidate.reset();
      return askTooltipPruning(view.tooltipProgram, tree, at, candidate, question,
                               qualifies ? tooltip_pruning::kTargetQualifies : 0);
    }
    // Without a program both must hold: the anchor can still be hovered, and the tooltip now bound
    // to it has the same id. Another tooltip on the same anchor does not keep the old one alive.
    if (!qualifies) return false;
    const std::optional<std::uint64_t> t = findBoundTooltip(tree, *at, ownLayerNodesOf(view));
    return t && tree.nodes[*t].id == tip;
  };
  if (CanvasRenderState* render = frame::canvasRenderState(*state, viewIndex, false); render != nullptr) {
    CanvasTooltipState& t = render->tooltip;
    // The shown id, the pin, the hide deadline and the anchor are cleared together; a leftover
    // deadline or anchor would describe a tooltip that is no longer there.
    if (t.shown != 0 && !bound(t.shown, input->tooltipAnchorId, tooltip_pruning::kShown)) {
      t.shown = 0;
      t.pinned = 0;
      t.hideDeadlineNs = 0;
      input->tooltipAnchorId = 0;
    }
    // Checked apart from the shown one, because a pending tooltip may belong to another anchor.
    if (t.pending != 0 && !bound(t.pending, input->pendingAnchorId, tooltip_pruning::kPending)) {
      t.pending = 0;
      t.showDeadlineNs = 0;
      input->pendingTooltipId = input->pendingAnchorId = 0;
    }
    // Decided after the pruning, so a tooltip dropped just above is no longer passed as the shown
    // one.
    if (view.retained.nodes != nullptr && view.tooltipProgram != nullptr)
      askTooltipVisibility(view.tooltipProgram, view.retained.nodes, view.retained.count, t.shown);
    else if (view.retained.nodes != nullptr)
      decideTooltipVisibility(view.retained.nodes, view.retained.count, t.shown);
  }
  syncWidgetStates(*state, viewIndex);
  return PlatformError::Success;
}

bool hostInputRegionsEntry(void*, RuntimeState* state, std::size_t viewIndex, std::uint8_t mode) noexcept {
  return syncHostInputRegions(*state, viewIndex, mode);
}

bool routingInteractionTargetEntry(void*, const void* program, const WidgetNode* nodes, std::uint64_t count,
                                   std::uint64_t index, std::uint64_t* target) noexcept {
  // Asks the program for the interaction target of a node. The target is written just when the
  // answer is true.
  const RoutingAnswer a = runRoutingQuery(program, NodeSpan{nodes, count}, index, true);
  if (a.firstPresent == 0) return false;
  *target = a.first;
  return true;
}

}  // namespace

// Fills the input entries of the service table, through which the other layers reach this code,
// and then lets four more installers add theirs.
void installInputServices(LayerServices& services) noexcept {
  services.routingInteractionTarget = routingInteractionTargetEntry;
  services.semanticScrollObservation = semanticScrollObservationEntry;
  services.focusReturnTarget = focusReturnEntry;
  services.findBoundTooltip = boundTooltipEntry;
  services.decideTooltipVisibility = tooltipVisibilityEntry;
  // This service runs the whole of pruneEntry, so calling it also restores focus and prunes
  // tooltips, not just the hover.
  services.refreshPointerHover = pruneEntry;
  services.syncHostInputRegions = hostInputRegionsEntry;
  services.dispatchInput = dispatchInputEntry;
  services.applyScrollDriverEvent = scrollDriverEntry;
  services.routeViewPoint = routeViewPointEntry;
  services.reconcileTooltips = reconcileEntry;
  services.buildSemanticTree = buildSemanticsEntry;
  services.buildDeclaredSemanticTree = buildDeclaredSemanticsEntry;
  services.placeTooltips = placeTooltipsEntry;
  services.publishAccessibilityTree = publishEntry;
  services.flushAccessibility = flushAccessibilityEntry;
  services.flushPendingCanvasEvents = flushCanvasEventsEntry;
  installPolicyStages(services);
  installSplitPaneServices(services);
  installContextMenuServices(services);
  installAccessibilityActionServices(services);
}

}  // namespace ui::input
