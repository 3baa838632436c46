/*
 * Turns the argument text of an automation command into input on a canvas view. The perform
 * functions decode the text and resolve the view by its label. Pointer, wheel, key and pinch
 * commands then fork: with an interaction hook, the facts go to it in a record and its answer
 * supplies the steps; without one, the checks and steps are made here. Both roads meet in
 * dispatchSteps. Context menu choices and widget actions do not ask that hook: the first become a
 * platform event, the second an accessibility request.
 */
#include "ui/automation/widget_interactions.h"

#include <algorithm>
#include <cmath>

#include "ui/automation/argument_decoding.h"
#include "ui/automation/surface_views.h"
#include "ui/bridge/bridge_router.h"
#include "ui/bridge/view_coordination.h"
#include "ui/input/accessibility_actions.h"
#include "ui/input/secondary_menus.h"
#include "ui/input/widget_queries.h"
#include "ui/paint/control_queries.h"
#include "ui/paint/widget_layers.h"
#include "ui/runtime/automation_interaction.h"
#include "ui/dispatch/platform_dispatch.h"

namespace ui::automation {
namespace {

using input::SyntheticStep;

// Packs inclusive ranges of widget kinds into one 64-bit set, so {14, 16} sets bits 14, 15 and 16.
// Ends must lie within 0 to 63.
constexpr std::uint64_t bits(std::initializer_list<std::pair<int, int>> ranges) noexcept {
  std::uint64_t set = 0;
  for (const auto& [from, to] : ranges)
    for (int k = from; k <= to; ++k) set |= std::uint64_t{1} << k;
  return set;
}
// This set and the next do not overlap, and kinds 56 and 63 are in neither; for those two the
// node's passiveHits flag decides. A new kind has to be placed in one of the sets unless that is
// the wanted behaviour.
constexpr std::uint64_t kInteractiveKinds =
    bits({{6, 6}, {14, 26}, {31, 39}, {41, 42}, {44, 52}, {58, 58}, {62, 62}});
constexpr std::uint64_t kNeverInteractiveKinds =
    bits({{0, 5}, {7, 13}, {27, 30}, {40, 40}, {43, 43}, {53, 55}, {57, 57}, {59, 61}});

// The kind must be below 64, since a larger shift is undefined.
bool has(std::uint64_t set, std::uint8_t kind) noexcept { return ((set >> kind) & 1u) != 0; }

// Inert (no input for the subtree) or hidden (nothing drawn for it) anywhere up the chain.
bool excludedOnChain(input::NodeSpan tree, std::uint64_t index) noexcept {
  // The walk starts at the widget itself and ends at the root, where parentOf gives no value.
  for (std::optional<std::uint64_t> at = index; at; at = input::parentOf(tree, *at)) {
    const WidgetNode& n = tree.nodes[*at];
    if ((n.inert & 1u) != 0 || (n.hidden & 1u) != 0) return true;
  }
  return false;
}

// The node's own flags outrank its kind: a focusable node of kind 3 is interactive although 3 is
// in the never set. passiveHits is weaker and cannot lift a kind out of that set.
bool interactiveByKind(const WidgetNode& n) noexcept {
  if ((n.focusable & 1u) != 0 || (n.hitTestable & 1u) != 0 || (n.pointerListener & 1u) != 0) return true;
  const std::uint8_t kind = input::kindOf(n);
  if (has(kInteractiveKinds, kind)) return true;
  return !has(kNeverInteractiveKinds, kind) && (n.passiveHits & 1u) != 0;
}

enum class Target : std::uint8_t { ok, unknown, notInteractive };
// Requires vi to be a valid view index. index is written as soon as the id is found, even when the
// answer is notInteractive, and is left alone for unknown, so callers start it at 0 and use it
// only after ok.
Target checkTarget(const RuntimeState& state, std::size_t vi, std::uint64_t id, std::uint64_t* index) noexcept {
  const input::NodeSpan tree = input::viewTree(state.views[vi]);
  const auto found = input::findNodeById(tree, id);
  if (!found) return Target::unknown;
  *index = *found;
  // A frame without area cannot overlap its clips; whether it may be targeted is the caller's
  // empty-bounds rule.
  const WidgetRect f = input::normalisedFrame(tree.nodes[*found]);
  const bool area = f.width != 0 && f.height != 0;
  // The clip test is skipped for a frame without area, so such a widget can come back as ok.
  // Callers that need a point inside the widget must check the size themselves.
  if (excludedOnChain(tree, *found) || (area && !paint::isWidgetVisibleThroughClips(tree.nodes, tree.count, *found)) ||
      !interactiveByKind(tree.nodes[*found]))
    return Target::notInteractive;
  return Target::ok;
}

WidgetRect normalised(const WidgetNode& n) noexcept { return input::normalisedFrame(n); }

// The indicator box of a square (47, 48) or track (49) control, centred.
ViewPoint indicatorCenter(const WidgetNode& n, const PaintContext& paint) noexcept {
  const WidgetRect f = normalised(n);
  const std::uint8_t kind = input::kindOf(n);
  if (kind < 47 || kind > 49) return {f.x + f.width / 2, f.y + f.height / 2};
  static constexpr float kSize[8] = {1.0f, 0.875f, 1.125f, 1.0f, 1.0f, 1.0f, 0.0f, 0.0f};
  static constexpr float kA[4] = {14, 16, 18, 0}, kB[4] = {17.5f, 20, 22.5f, 0}, kC[4] = {38.5f, 44, 49.5f, 0},
                         kD[4] = {21, 24, 27, 0};
  // The mask keeps sizeClass inside the eight entries, and the mask on density below does the same
  // for the tables of four.
  const float s = kSize[n.sizeClass & 7];
  const std::uint8_t d = paint::controlGeometrySettings(paint).density & 3;
  RenderRect box{};
  if (kind == 49) {
    // Scale 1, density 0 and a frame of 60 by 24: height is min(24, 21) = 21 and width is min(60,
    // max(38.5, 42)) = 42, so before snapping the centre lies 21 from the left and 12 from the
    // top.
    const float height = std::min(f.height, kD[d] * s);
    const float width = std::min(f.width, std::max(kC[d] * s, 1.75f * f.height));
    box = RenderRect{f.x, f.y + (f.height - height) / 2, width, height};
  } else {
    // The side follows the frame height between two bounds. At scale 1 and density 0, a height of
    // 30 gives 16.5, a height of 20 is raised to 14 and a height of 40 is held at 17.5.
    const float side = std::min(std::max(kA[d] * s, 0.55f * f.height), kB[d] * s);
    box = RenderRect{f.x, f.y + (f.height - side) / 2, side, side};
  }
  // Snapping comes before the centre is taken, so the point belongs to the box in device pixels
  // and not to the unrounded one.
  box = paint::snapRectToDevicePixels(box, paint);
  return {box.x + box.width / 2, box.y + box.height / 2};
}

// The one way out for synthetic pointer, wheel, key and pinch input, with or without the hook. The
// timestamp flag is added to whatever flags the caller gives. The steps are passed by pointer and
// must stay alive until the call returns; callers keep them on their stack.
PlatformError dispatchSteps(RuntimeState& state, const HostDescriptor& descriptor, std::size_t vi,
                            const SyntheticStep* steps, std::size_t count, std::uint32_t flags,
                            std::string_view key = {}, std::string_view text = {}, ModifierFlags modifiers = {}) noexcept {
  input::SyntheticInteraction interaction{};
  interaction.steps = steps;
  interaction.stepCount = count;
  interaction.flags = flags | input::kSyntheticTimestamps;
  interaction.key = key;
  interaction.text = text;
  interaction.modifiers = modifiers;
  return input::dispatchSyntheticEvent(state, descriptor, vi, interaction);
}

// A plain step with no deltas, scale or text; drag, wheel, key and pinch set those fields
// afterwards. The values are positional, so their order must follow SyntheticStep's fields, as in
// performByHook.
SyntheticStep step(std::uint32_t type, ViewPoint at, std::uint32_t button = 0) noexcept {
  return SyntheticStep{type, button, 0, at.x, at.y, 0, 0, 0, 0};
}

// The interaction hook's road: the widget looked up, the facts handed over, and the answer's
// events dispatched when it admits the interaction.
InteractionLookup lookupWidgetForInteraction(const RuntimeState& state, std::size_t vi, std::uint64_t id) noexcept {
  InteractionLookup lookup{};
  lookup.status = kLookupNotFound;
  const input::NodeSpan tree = input::viewTree(state.views[vi]);
  // Id 0 counts as not found without a search.
  const auto found = id == 0 ? std::nullopt : input::findNodeById(tree, id);
  if (!found) return lookup;
  lookup.status = kLookupFound;
  std::uint64_t index = 0;
  // A widget that exists but may not be targeted still reports kLookupFound and its frame, with
  // target false, which leaves the decision to the hook.
  lookup.target = checkTarget(state, vi, id, &index) == Target::ok;
  const WidgetRect f = normalised(tree.nodes[*found]);
  lookup.frame[0] = f.x;
  lookup.frame[1] = f.y;
  lookup.frame[2] = f.width;
  lookup.frame[3] = f.height;
  return lookup;
}

struct HookedKey {
  std::string_view key, text;
  ModifierFlags modifiers;
};

// The record is taken by value and its window and view fields are filled here, so callers supply
// only what is particular to their command. A non-zero outcome is turned into an error and no
// event is dispatched.
PlatformError performByHook(RuntimeState& state, const HostDescriptor& descriptor, std::size_t vi,
                            AutomationInteractionKind kind, AutomationInteractionRecord record,
                            const HookedKey& key = {}) noexcept {
  const ViewRecord& v = state.views[vi];
  record.windowId = v.windowId;
  record.viewIndex = static_cast<std::uint32_t>(vi);
  record.viewSize[0] = v.frame.width;
  record.viewSize[1] = v.frame.height;
  const AutomationInteractionAnswer answer = admitAutomationInteraction(state.hooks.automationInteraction, kind, record);
  if (answer.outcome != 0) return automationOutcomeError(answer.outcome);
  SyntheticStep steps[kMaxInteractionEvents];
  for (std::uint32_t i = 0; i < answer.eventCount; ++i) {
    const InteractionEvent& e = answer.events[i];
    steps[i] = SyntheticStep{e.code, e.button, e.keySource, e.x, e.y, e.dx, e.dy, e.scale, e.attachText ? std::uint8_t{1} : std::uint8_t{0}};
  }
  return dispatchSteps(state, descriptor, vi, steps, answer.eventCount, answer.flags, key.key, key.text, key.modifiers);
}

// The record of a command that names a widget: its id and the lookup.
AutomationInteractionRecord widgetRecord(const RuntimeState& state, std::size_t vi, std::uint64_t id) noexcept {
  AutomationInteractionRecord record{};
  record.widgetId = id;
  record.lookup = lookupWidgetForInteraction(state, vi, id);
  return record;
}

// The view and the click point of a click, hold or context press; with the interaction hook, only
// the view and the widget id.
struct ClickTarget {
  std::size_t view;
  ViewPoint point;
  std::uint64_t widgetId;
  PlatformError error;
};
// Fails in a fixed order: bad arguments, then an unknown view, then an unusable widget. With a
// hook the widget is not checked here at all, so success then says nothing about it and point
// stays zero.
ClickTarget clickTarget(const RuntimeState& state, std::string_view text) noexcept {
  const auto d = decodeWidgetTargetArguments(state.hooks.automationConversion, text);
  if (failed(d.error)) return {0, {}, 0, d.error};
  const auto view = resolveSurfaceViewByLabel(state, d.record.label);
  if (!view) return {0, {}, 0, view.error()};
  if (state.hooks.automationInteraction != nullptr) return {*view, {}, d.record.widgetId, PlatformError::Success};
  const auto point = resolveWidgetClickPoint(state, *view, d.record.widgetId);
  if (!point) return {0, {}, 0, point.error()};
  return {*view, *point, d.record.widgetId, PlatformError::Success};
}

PlatformError clickByHook(RuntimeState& state, const HostDescriptor& descriptor, const ClickTarget& t,
                          AutomationInteractionKind kind) noexcept {
  return performByHook(state, descriptor, t.view, kind, widgetRecord(state, t.view, t.widgetId));
}

}  // namespace

bool isWidgetInteractable(const RuntimeState& state, std::size_t viewIndex, std::uint64_t widgetId) noexcept {
  std::uint64_t index = 0;
  // The index test must come first, since checkTarget reads the view without a bounds check. A
  // widget with an empty frame can pass here and still be refused by resolveWidgetClickPoint.
  return viewIndex < state.viewCount && checkTarget(state, viewIndex, widgetId, &index) == Target::ok;
}

std::expected<ViewPoint, PlatformError> resolveWidgetClickPoint(const RuntimeState& state, std::size_t vi,
                                                                std::uint64_t widgetId) noexcept {
  std::uint64_t index = 0;
  // An unknown id, a widget that is not interactive and, below, an empty frame all give the same
  // InvalidCommand; only the wheel command tells them apart. The view index is not checked here.
  if (checkTarget(state, vi, widgetId, &index) != Target::ok) return std::unexpected(PlatformError::InvalidCommand);
  const WidgetNode& n = state.views[vi].retained.nodes[index];
  const WidgetRect f = normalised(n);
  if (f.width == 0 || f.height == 0) return std::unexpected(PlatformError::InvalidCommand);
  return indicatorCenter(n, state.views[vi].paintSettings);
}

PlatformError performWidgetClick(RuntimeState& state, const HostDescriptor& descriptor, std::string_view text) noexcept {
  const ClickTarget t = clickTarget(state, text);
  if (failed(t.error)) return t.error;
  if (state.hooks.automationInteraction != nullptr)
    return clickByHook(state, descriptor, t, AutomationInteractionKind::click);
  const SyntheticStep steps[] = {step(0, t.point), step(1, t.point)};
  // One input scope: the accessibility flush runs once after both events.
  return dispatchSteps(state, descriptor, t.view, steps, 2, input::kSyntheticScope);
}

PlatformError performWidgetHold(RuntimeState& state, const HostDescriptor& descriptor, std::string_view text) noexcept {
  const ClickTarget t = clickTarget(state, text);
  if (failed(t.error)) return t.error;
  if (state.hooks.automationInteraction != nullptr)
    return clickByHook(state, descriptor, t, AutomationInteractionKind::hold);
  // A click with step 9 put between its two ends, all three at the same point.
  const SyntheticStep steps[] = {step(0, t.point), step(9, t.point), step(1, t.point)};
  return dispatchSteps(state, descriptor, t.view, steps, 3, input::kSyntheticCancelTimer);
}

PlatformError performWidgetContextPress(RuntimeState& state, const HostDescriptor& descriptor,
                                        std::string_view text) noexcept {
  const ClickTarget t = clickTarget(state, text);
  if (failed(t.error)) return t.error;
  if (state.hooks.automationInteraction != nullptr)
    return clickByHook(state, descriptor, t, AutomationInteractionKind::contextPress);
  // The same two step types as a click, but with button 1 in place of 0.
  const SyntheticStep steps[] = {step(0, t.point, 1), step(1, t.point, 1)};
  return dispatchSteps(state, descriptor, t.view, steps, 2, 0);
}

PlatformError performWidgetDrag(RuntimeState& state, const HostDescriptor& descriptor, std::string_view text) noexcept {
  const auto d = decodeDragArguments(state.hooks.automationConversion, text);
  if (failed(d.error)) return d.error;
  const auto view = resolveSurfaceViewByLabel(state, d.record.label);
  if (!view) return view.error();
  if (state.hooks.automationInteraction != nullptr) {
    AutomationInteractionRecord record = widgetRecord(state, *view, d.record.widgetId);
    // The hook's order is both x values and then both y values, not start point and then end
    // point.
    const float numbers[4] = {d.record.startX, d.record.endX, d.record.startY, d.record.endY};
    std::copy(numbers, numbers + 4, record.numbers);
    return performByHook(state, descriptor, *view, AutomationInteractionKind::drag, record);
  }
  std::uint64_t index = 0;
  if (checkTarget(state, *view, d.record.widgetId, &index) != Target::ok) return PlatformError::InvalidCommand;
  const WidgetRect f = normalised(state.views[*view].retained.nodes[index]);
  // Written as a negated comparison so that a NaN size is refused too.
  if (!(f.width > 0) || !(f.height > 0)) return PlatformError::InvalidCommand;
  // Start and end are fractions of the frame. With x 10 and width 200, startX 0.25 gives 60 and
  // endX 0.75 gives 160, so the move carries dx 100. Values outside 0 to 1 are not clamped here
  // and give points outside the widget.
  const ViewPoint start{f.x + d.record.startX * f.width, f.y + d.record.startY * f.height};
  const ViewPoint end{f.x + d.record.endX * f.width, f.y + d.record.endY * f.height};
  SyntheticStep move = step(2, end);
  move.dx = end.x - start.x;
  move.dy = end.y - start.y;
  const SyntheticStep steps[] = {step(0, start), move, step(1, end)};
  return dispatchSteps(state, descriptor, *view, steps, 3, 0);
}

PlatformError performWidgetWheel(RuntimeState& state, const HostDescriptor& descriptor, std::string_view text) noexcept {
  const auto d = decodeWheelArguments(state.hooks.automationConversion, text);
  if (failed(d.error)) return d.error;
  const auto view = resolveSurfaceViewByLabel(state, d.record.label);
  if (!view) return view.error();
  if (state.hooks.automationInteraction != nullptr) {
    AutomationInteractionRecord record = widgetRecord(state, *view, d.record.widgetId);
    // The vertical delta comes first in the record, the reverse of the dx, dy order in the step.
    record.numbers[0] = d.record.deltaY;
    record.numbers[1] = d.record.deltaX;
    return performByHook(state, descriptor, *view, AutomationInteractionKind::wheel, record);
  }
  std::uint64_t index = 0;
  switch (checkTarget(state, *view, d.record.widgetId, &index)) {
    case Target::unknown: return PlatformError::WheelTargetUnknown;
    case Target::notInteractive: return PlatformError::WheelTargetNotInteractive;
    case Target::ok: break;
  }
  const WidgetRect f = normalised(state.views[*view].retained.nodes[index]);
  if (f.width == 0 || f.height == 0) return PlatformError::WheelTargetHasEmptyBounds;
  // The wheel lands in the middle of the frame for every kind, without the indicator box that
  // clicks aim at.
  SyntheticStep wheel = step(3, {f.x + f.width / 2, f.y + f.height / 2});
  wheel.dx = d.record.deltaX;
  wheel.dy = d.record.deltaY;
  return dispatchSteps(state, descriptor, *view, &wheel, 1, 0);
}

PlatformError performWidgetKey(RuntimeState& state, const HostDescriptor& descriptor, std::string_view text) noexcept {
  const auto d = decodeKeyArguments(state.hooks.automationConversion, text);
  if (failed(d.error)) return d.error;
  const auto view = resolveSurfaceViewByLabel(state, d.record.label);
  if (!view) return view.error();
  auto* router = static_cast<bridge::BridgeRouter*>(state.bridge);
  if (router == nullptr || router->shell == nullptr) return PlatformError::UnsupportedService;
  const ViewRecord& v = state.views[*view];
  // Focus moves before the key is sent and also before the hook is asked, so a key the hook
  // refuses has still changed the focus. A failed focus call ends the command with no key sent.
  if (PlatformError e = bridge::focusViewByLabel(*router->shell, state, v.windowId, v.labelText()); failed(e)) return e;
  const KeyArguments& k = d.record;
  const ModifierFlags modifiers{k.primary, k.command, k.control, k.option, k.shift};
  if (state.hooks.automationInteraction != nullptr) {
    AutomationInteractionRecord record{};
    // One bit per modifier, in the hook's order and not that of ModifierFlags: shift with command
    // is 1 + 8 = 9, then shifted into place beside the text flag.
    const std::uint32_t bits = (k.shift ? 1u : 0u) | (k.control ? 2u : 0u) | (k.option ? 4u : 0u) |
                               (k.command ? 8u : 0u) | (k.primary ? 16u : 0u);
    record.flags = (k.text.empty() ? 0u : kInteractionTextGiven) | bits << kInteractionModifierShift;
    return performByHook(state, descriptor, *view, AutomationInteractionKind::key, record, {k.key, k.text, modifiers});
  }
  // A key names no widget, so the step has no meaningful position.
  SyntheticStep key = step(4, {0, 0});
  key.attachText = d.record.text.empty() ? 0 : 1;
  return dispatchSteps(state, descriptor, *view, &key, 1, 0, k.key, k.text, modifiers);
}

PlatformError performWidgetPinch(RuntimeState& state, const HostDescriptor& descriptor, std::string_view text) noexcept {
  const auto d = decodePinchArguments(state.hooks.automationConversion, text);
  if (failed(d.error)) return d.error;
  const auto view = resolveSurfaceViewByLabel(state, d.record.label);
  if (!view) return view.error();
  if (state.hooks.automationInteraction != nullptr) {
    AutomationInteractionRecord record{};
    record.flags = d.record.pointGiven ? kInteractionPointGiven : 0;
    record.numbers[0] = d.record.scale;
    record.numbers[1] = d.record.x;
    record.numbers[2] = d.record.y;
    return performByHook(state, descriptor, *view, AutomationInteractionKind::pinch, record);
  }
  const ViewRecord& v = state.views[*view];
  const ViewPoint at = d.record.pointGiven ? ViewPoint{d.record.x, d.record.y}
                                           : ViewPoint{v.frame.width / 2, v.frame.height / 2};
  // The step carries the change from 1 and not the scale itself: 1.5 becomes 0.5 and 0.25 becomes
  // -0.75.
  const float m = d.record.scale - 1.0f;
  // Tests the value after rounding. A tiny positive scale such as 1e-9 becomes exactly -1 in a
  // float, so it is refused just like 0.
  if (m + 1.0f <= 0.0f) return PlatformError::PinchScaleBelowWireMinimum;
  SyntheticStep change = step(7, at);
  change.scale = m;
  const SyntheticStep steps[] = {step(6, at), change, step(8, at)};
  return dispatchSteps(state, descriptor, *view, steps, 3, 0);
}

PlatformError performWidgetContextMenu(RuntimeState& state, const HostDescriptor& descriptor,
                                       std::string_view text) noexcept {
  const auto d = decodeContextMenuArguments(state.hooks.automationConversion, text);
  if (failed(d.error)) return d.error;
  const auto view = resolveSurfaceViewByLabel(state, d.record.label);
  if (!view) return view.error();
  // The index must fit in 32 bits; it is refused here, before the menu is looked at.
  if (d.record.itemIndex >= (std::uint64_t{1} << 32)) return PlatformError::ContextMenuItemOutOfRange;
  const ViewRecord& v = state.views[*view];
  const Text label(v.label, v.labelLength);
  // The choice is checked first, so a refused one returns its own error and raises no event.
  const input::ContextMenuChoice choice =
      input::checkContextMenuChoice(state, v.windowId, label, d.record.widgetId, d.record.itemIndex);
  if (failed(choice.error)) return choice.error;
  PlatformEvent event = makePlatformEvent(PlatformEventKind::widget_context_menu_action);
  event.payload.widgetContextMenuAction = {v.windowId, label, d.record.widgetId, d.record.itemIndex};
  return dispatchPlatformEvent(state, descriptor, event);
}

PlatformError performWidgetAction(RuntimeState& state, const HostDescriptor& descriptor, std::string_view text) noexcept {
  const auto d = decodeWidgetActionArguments(state.hooks.automationConversion, text);
  if (failed(d.error)) return d.error;
  const auto view = resolveSurfaceViewByLabel(state, d.record.label);
  if (!view) return view.error();
  AccessibilityActionRequest request{};
  request.widgetId = d.record.widgetId;
  request.text = Text(d.record.payload);
  // Only set_selection reads the payload as a range, and a payload that does not decode ends the
  // command before the performer runs. For the other actions the selection stays marked as absent.
  if (d.record.action == WidgetActionKind::set_selection) {
    const auto selection = decodeSelectionPayload(state.hooks.automationConversion, d.record.payload);
    if (failed(selection.error)) return selection.error;
    request.selection.start = selection.record.start;
    request.selection.end = selection.record.end;
    request.selection.present = 1;
  }
  request.actionKind = static_cast<std::uint8_t>(d.record.action);
  const ViewRecord& v = state.views[*view];
  // The request names the view by window id and label, both read from the view's record, and not
  // by its table index.
  const Text label(v.label, v.labelLength);
  // While recording, the performer journals an action the widget supports as the platform would
  // have sent it, holding back the input events the action synthesizes.
  return input::performWidgetAccessibilityAction(state, descriptor, v.windowId, label, request);
}

}  // namespace ui::automation
