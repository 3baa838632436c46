/*
 * Turns a secondary-button event into a context menu or an event for the host, and carries out a
 * menu choice made without a pointer. runSecondaryButton updates input state, capture and
 * tooltips, lets a press choose its menu, then forwards the raw event; an error on the way ends it
 * before the forward. A declared menu wins over the built-in ones. The choice functions first
 * check window, view, widget and item, then make the choice the pending menu under a new serial
 * and dispatch the action. The pending menu and the serial counter live in the input pools.
 */
#include "ui/input/secondary_menus.h"

#include <algorithm>
#include <cstring>

#include "ui/input/context_menu.h"
#include "ui/input/label_admission.h"
#include "ui/input/routing.h"
#include "ui/input/tooltips.h"
#include "ui/input/view_refresh.h"
#include "ui/runtime/automation_interaction.h"
#include "ui/runtime/compiled_hook.h"
#include "ui/dispatch/platform_dispatch.h"
#include "ui/runtime/runtime_delivery.h"
#include "ui/runtime/view_lookup.h"

namespace ui::input {
namespace {

// With these errors there is no view to open a menu in. The press then counts as done rather than
// failed, so the raw event is still forwarded.
bool endsTheMenuStep(PlatformError e) noexcept {
  return e == PlatformError::WindowNotFound || e == PlatformError::ViewNotFound ||
         e == PlatformError::InvalidViewOptions;
}

// Bit 1 says disabled, so an item with flags 0 can be chosen. Flags 5 is a separator that is
// disabled too.
bool itemEnabled(const WidgetMenuItem& i) noexcept { return (i.flags & 1u) == 0; }
bool itemSeparator(const WidgetMenuItem& i) noexcept { return (i.flags & 4u) != 0; }

// Sends one widget event of the menu family. The item count travels in the payload's first field;
// serial and count are 0 when no menu was shown.
PlatformError emitMenuEvent(RuntimeState& state, const HostDescriptor& descriptor, RuntimeEventKind kind,
                            const ViewRecord& view, std::uint64_t widgetId, float x, float y, std::uint64_t serial,
                            std::uint64_t count) noexcept {
  RuntimeEvent e = makeRuntimeEvent(kind);
  CanvasWidgetPayload& p = e.payload.canvasWidget;
  p.windowId = view.windowId;
  p.label = Text(view.labelText());
  p.widgetId = widgetId;
  p.x = x, p.y = y;
  p.serial = serial;
  p.first = count;
  return emitRuntimeEvent(state, descriptor, e);
}

// The press focus of a secondary press on a text widget: the widget takes focus when it may.
PlatformError focusPressed(RuntimeState& state, std::size_t vi, const WidgetHit& target) noexcept {
  InputViewState* input = inputViewState(state, vi, true);
  // A widget that may not take focus is no error: the caller goes on and can still open the menu.
  if (input == nullptr || target.present == 0 || !canWidgetTakeFocus(state, vi, target.widgetId))
    return PlatformError::Success;
  // Taken before the fields change, because the refresh at the end compares against it; taken
  // later, it would find no difference.
  const InteractionSnapshot before = takeInteractionSnapshot(state, vi);
  input->focusedWidgetId = target.widgetId;
  // Focus on a widget that is no text input also takes the text focus away from the input that had
  // it.
  input->focusedTextInputId = isTextInputKind(target.kind) ? target.widgetId : 0;
  input->focusVisible = 0;
  input->focusVisibleWidgetId = 0;
  return refreshIfChanged(state, vi, before);
}

// A kind-62 widget's selection and editability are those of its text state (none: neither).
bool terminalHasSelection(const WidgetNode& n) noexcept {
  return n.terminalText != nullptr && (n.terminalText->hasSelection & 1u) != 0;
}
bool terminalEditable(const WidgetNode& n) noexcept {
  return n.terminalText != nullptr && (n.terminalText->editable & 1u) != 0;
}

bool hasSelection(const WidgetNode& n) noexcept {
  if (kindOf(n) == 62) return terminalHasSelection(n);
  // Equal ends are a bare caret: 5 and 5 is no selection, while 5 and 2 is one made backwards.
  return n.selection.present != 0 && n.selection.anchor != n.selection.focus;
}

// The view's selection owner: the first text widget that holds a non-empty selection.
std::optional<std::uint64_t> selectionOwner(NodeSpan tree) noexcept {
  // Goes by tree order, so of several selections the earliest node's counts. The result is an
  // index into the tree, not a widget id.
  for (std::uint64_t i = 0; i < tree.count; ++i) {
    const WidgetNode& n = tree.nodes[i];
    if (n.id != 0 && (kindOf(n) == 26 || kindOf(n) == 62) && hasSelection(n)) return i;
  }
  return std::nullopt;
}

// A press offers the selection's "Copy" on the owner itself or on a widget of its selection group.
bool pressReachesSelection(NodeSpan tree, const WidgetNode& hit) noexcept {
  const std::optional<std::uint64_t> owner = selectionOwner(tree);
  if (!owner) return false;
  const WidgetNode& o = tree.nodes[*owner];
  // Group 0 means no group. Without that test, two widgets that both have none would count as
  // belonging together.
  return o.id == hit.id || (hit.selectionGroup != 0 && o.selectionGroup == hit.selectionGroup);
}

// Returns only the error. A menu can stay unshown without one, with status 1, so a caller that has
// to react to that passes out. The origins used below are 0 declared, 1 text widget, 2 kind 62 and
// 3 copy of a selection.
PlatformError present(RuntimeState& state, const HostDescriptor& descriptor, std::size_t vi, std::uint64_t anchor,
                      std::uint8_t origin, float x, float y, const ContextMenuItem* items, std::size_t count,
                      ContextMenuPresentation* out = nullptr) noexcept {
  ContextMenuRequest r{anchor, origin, x, y, items, count};
  const ContextMenuPresentation p = presentContextMenu(state, descriptor, vi, r);
  if (out != nullptr) *out = p;
  return p.error;
}

// The right and bottom edges are outside: in a view 200 wide, x = 199.5 is inside and 200 is not.
// A view without area holds no point.
bool insideView(const ViewRecord& view, float x, float y) noexcept {
  const float w = view.frame.width, h = view.frame.height;
  return std::min(w, h) > 0 && x >= 0 && x < w && y >= 0 && y < h;
}

// The view program's pointer intent for a secondary-button event: whether to release the capture.
bool programReleasesCapture(const ViewRecord& view, bool belongs, bool inside, std::uint8_t kind) noexcept {
  namespace pi = pointer_intent;
  static constexpr std::uint8_t kPhases[] = {1, 3, 4, 0, 2};  // down, up, cancel, move, drag
  std::uint8_t request[pi::kRequest]{};
  request[pi::kFamilyAt] = pi::kFamily;
  request[pi::kOperationAt] = pi::kOperation;
  request[pi::kPhaseAt] = kind < std::size(kPhases) ? kPhases[kind] : 0;
  // Bit 1 says that the event comes from the capturing pointer, bit 4 that the point lies inside
  // the view.
  request[pi::kFlagsAt] = static_cast<std::uint8_t>((belongs ? 1u : 0u) | (inside ? 4u : 0u));
  std::uint8_t answer[pi::kResult];
  // The first answer byte must be 0 for keep or the release code; another value is reported as an
  // invalid action.
  callCompiledHook(reinterpret_cast<ExtensionHook>(const_cast<void*>(view.viewProgram)), request, sizeof request,
                   answer, exactAnswer("invalid compiled pointer intent result"),
                   [](CompiledAnswerView a) -> std::string_view {
                     return a.u8(0) == 0 || a.u8(0) == pi::kRelease ? "" : "invalid compiled pointer intent action";
                   });
  return answer[0] == pi::kRelease;
}

// The capturing pointer lets go of its capture when it is cancelled or released outside the view
// (a view program decides instead).
void releaseSecondaryCapture(InputViewState& input, const ViewRecord& view,
                             const GpuSurfaceInputPayload& event) noexcept {
  const std::uint8_t kind = event.kind & 0x0F;
  // Another pointer's event must not end this capture, nor may a secondary event end a capture
  // that is not secondary.
  const bool belongs = input.secondaryCapture != 0 && event.pointerId == input.capturedPointerId;
  if (view.viewProgram != nullptr) {
    // The program is asked for foreign pointers too; whether the capture belongs to this one is
    // just a flag in its request. Kinds above 4 have no phase and are not put to it.
    if (kind <= 4 && programReleasesCapture(view, belongs, insideView(view, event.x, event.y), kind))
      input.capturedWidgetId = 0, input.secondaryCapture = 0;
    return;
  }
  if (!belongs) return;
  // Kind 2 is a cancel and kind 1 a release. A release inside the view leaves the capture as it
  // is.
  if (kind == 2 || (kind == 1 && !insideView(view, event.x, event.y))) {
    input.capturedWidgetId = 0;
    input.secondaryCapture = 0;
  }
}

// Chooses what a press opens, in this order: a declared menu, the editing menu of kinds 35 to 39,
// the kind-62 menu, the copy menu of a selection, and otherwise a plain press event. View
// activation comes first and happens even when no menu follows.
PlatformError secondaryPress(RuntimeState& state, const HostDescriptor& descriptor, InputStageContext& stage) noexcept {
  const GpuSurfaceInputPayload& event = *stage.event;
  if (PlatformError e = activateInputView(state, event.windowId, event.label); failed(e)) return e;
  if (state.inputPools != nullptr) state.inputPools->userActivation = 1;
  const InputRoute route = resolveInputRoute(state, event);
  if (endsTheMenuStep(route.error)) return PlatformError::Success;
  if (failed(route.error)) return route.error;
  if (route.pointer == 0 || stage.viewFound == 0) return PlatformError::Success;
  const std::size_t vi = stage.viewIndex;
  const ViewRecord& view = state.views[vi];
  const NodeSpan tree = viewTree(view);
  const bool native = state.options.platform.slots.showContextMenu != nullptr;
  // A declared menu: the deepest node of the route that declares items and is enabled.
  std::optional<std::uint64_t> declared;
  for (std::uint64_t i = 0; i < route.entryCount; ++i) {
    const std::uint64_t at = route.entries[i].nodeIndex;
    // Route entries hold plain indices, so each is checked against the tree's size before it is
    // used.
    if (at >= tree.count) continue;
    const WidgetNode& n = tree.nodes[at];
    // A disabled widget is passed over, which lets an enabled ancestor's menu come up in its
    // place.
    if (n.menuItems == nullptr || n.menuItemCount == 0 || isDisabled(n)) continue;
    // With equal depth the later entry of the route wins. For entries of depth 1, 3 and 2 the one
    // at 3 stays.
    if (!declared || n.depth >= tree.nodes[*declared].depth) declared = at;
  }
  if (declared) {
    const WidgetNode& n = tree.nodes[*declared];
    // Without a platform menu the host is asked through an event to show one; the same happens
    // below when the platform answers that it could not.
    if (!native)
      return emitMenuEvent(state, descriptor, RuntimeEventKind::canvas_widget_context_menu_request, view, n.id,
                           event.x, event.y, 0, 0);
    ContextMenuItem items[kMaxDeclaredMenuItems];
    // The items are built on the stack, so a longer menu is cut off at the limit.
    const std::size_t count = std::min<std::uint64_t>(n.menuItemCount, kMaxDeclaredMenuItems);
    for (std::size_t i = 0; i < count; ++i) {
      const WidgetMenuItem& m = n.menuItems[i];
      // Item ids are the index plus one: the first item gets 1. performWidgetContextMenuAction
      // sends the same numbering.
      items[i] = {Text(m.label, m.label != nullptr ? m.labelLength : 0), i + 1, itemEnabled(m), itemSeparator(m)};
    }
    ContextMenuPresentation shown{};
    if (PlatformError e = present(state, descriptor, vi, n.id, 0, event.x, event.y, items, count, &shown); failed(e))
      return e;
    if (shown.status == 1)
      return emitMenuEvent(state, descriptor, RuntimeEventKind::canvas_widget_context_menu_request, view, n.id,
                           event.x, event.y, 0, 0);
    // The serial lets the host match this event with the dismissal that may follow. Other status
    // values are not reported.
    if (shown.status == 0)
      return emitMenuEvent(state, descriptor, RuntimeEventKind::canvas_widget_context_menu_shown, view, n.id, event.x,
                           event.y, shown.menu.serial, count);
    return PlatformError::Success;
  }
  // The press met the view but no widget, which the event shows by widget id 0.
  if (route.hit.present == 0)
    return emitMenuEvent(state, descriptor, RuntimeEventKind::canvas_widget_context_press, view, 0, event.x, event.y,
                         0, 0);
  const std::optional<std::uint64_t> at = findNodeById(tree, route.hit.widgetId);
  if (!at) return PlatformError::Success;
  const WidgetNode& hit = tree.nodes[*at];
  const std::uint8_t k = kindOf(hit);
  if (k >= 35 && k <= 39 && !isDisabled(hit)) {
    // Focus moves before the menu opens, and also when there is no platform menu to open.
    if (PlatformError e = focusPressed(state, vi, route.hit); failed(e)) return e;
    if (!native) return PlatformError::Success;
    // Cut and Copy need a selection and Select All needs some text, while Paste is always offered.
    // Copy keeps id 2 and Paste id 3 in the other built-in menus.
    const bool selected = hasSelection(hit);
    const bool text = hit.label != nullptr && hit.labelLength != 0;
    const ContextMenuItem items[] = {{Text("Cut"), 1, selected, false},
                                     {Text("Copy"), 2, selected, false},
                                     {Text("Paste"), 3, true, false},
                                     {Text(""), 0, true, true},
                                     {Text("Select All"), 4, text, false}};
    return present(state, descriptor, vi, hit.id, 1, event.x, event.y, items, 5);
  }
  if (k == 62 && !isDisabled(hit)) {
    if (PlatformError e = focusPressed(state, vi, route.hit); failed(e)) return e;
    if (!native) return PlatformError::Success;
    // Paste depends on the text state being editable; without a text state both items are
    // disabled.
    const ContextMenuItem items[] = {{Text("Copy"), 2, terminalHasSelection(hit), false},
                                     {Text("Paste"), 3, terminalEditable(hit), false}};
    return present(state, descriptor, vi, hit.id, 2, event.x, event.y, items, 2);
  }
  // Reached by the remaining widgets, and by disabled ones of the kinds above. Without a selection
  // in reach the host just hears of the press.
  if (!pressReachesSelection(tree, hit))
    return emitMenuEvent(state, descriptor, RuntimeEventKind::canvas_widget_context_press, view, hit.id, event.x,
                         event.y, 0, 0);
  if (!native) return PlatformError::Success;
  const ContextMenuItem copy[] = {{Text("Copy"), 2, true, false}};
  return present(state, descriptor, vi, hit.id, 3, event.x, event.y, copy, 1);
}

}  // namespace

PlatformError runSecondaryButton(RuntimeState& state, const HostDescriptor& descriptor,
                                 InputStageContext& stage) noexcept {
  const GpuSurfaceInputPayload& event = *stage.event;
  const std::uint8_t kind = event.kind & 0x0F;
  if (stage.viewFound != 0) {
    if (InputViewState* input = inputViewState(state, stage.viewIndex, true); input != nullptr) {
      // Stops at the largest value instead of wrapping to 0, so the counter never goes backwards.
      if (input->inputCounter != UINT64_MAX) ++input->inputCounter;
      // A timestamp of 0 means none was given, and the last known time stays.
      if (event.timestampNs != 0) input->lastInputNs[0] = input->lastInputNs[1] = event.timestampNs;
      releaseSecondaryCapture(*input, state.views[stage.viewIndex], event);
    }
    // A cancel reaches the tooltips without a position. Other kinds pass the point, and the last
    // field is 1 only for a press.
    const TooltipEvent tip = kind == 2 ? TooltipEvent{2, 0, 0, 0, 0}
                                       : TooltipEvent{3, 0, event.x, event.y, static_cast<std::uint64_t>(kind == 0)};
    if (PlatformError e = reconcileTooltips(state, stage.viewIndex, tip); failed(e)) return e;
  }
  if (kind == 0)
    if (PlatformError e = secondaryPress(state, descriptor, stage); failed(e)) return e;
  // Forwarded for each kind, whether or not a press opened a menu.
  RuntimeEvent forwarded = makeRuntimeEvent(RuntimeEventKind::gpu_surface_input);
  forwarded.payload.gpuSurfaceInput = event;
  return emitRuntimeEvent(state, descriptor, forwarded);
}

namespace {

// The interaction hook's road of the choice check: every fact of the built-in checks as a flag
// bit (widget found 1, view found 32, has items 64, index in range 128, separator 256, enabled
// 512, window open 2048); the answer's outcome is the check's error.
ContextMenuChoice checkContextMenuChoiceByHook(RuntimeState& state, std::uint64_t windowId, Text label,
                                               std::uint64_t widgetId, std::uint64_t itemIndex) noexcept {
  std::uint32_t flags = 0;
  for (std::size_t i = 0; i < state.windowCount && i < kMaxRuntimeWindows; ++i)
    if (state.windows[i].windowId == windowId) {
      if (state.windows[i].open) flags |= 2048;
      break;
    }
  const std::optional<std::size_t> vi = findViewByLabel(state, windowId, label.view());
  const bool viewFound = vi && isCanvasView(state.views[*vi]);
  if (viewFound) {
    flags |= 32;
    const NodeSpan tree = viewTree(state.views[*vi]);
    if (const std::optional<std::uint64_t> at = widgetId != 0 ? findNodeById(tree, widgetId) : std::nullopt) {
      flags |= 1;
      const WidgetNode& n = tree.nodes[*at];
      if (n.menuItems != nullptr && n.menuItemCount != 0) flags |= 64;
      // The index is tested before the item is read; past the end, bits 128, 256 and 512 all stay
      // clear.
      if (itemIndex < n.menuItemCount && n.menuItems != nullptr) {
        flags |= 128;
        if (itemSeparator(n.menuItems[itemIndex])) flags |= 256;
        if (itemEnabled(n.menuItems[itemIndex])) flags |= 512;
      }
    }
  }
  AutomationInteractionRecord record{};
  // An enabled item in an open window's canvas view gives 2048 + 32 + 1 + 64 + 128 + 512 = 2785.
  // Nothing is refused here: missing facts are missing bits, and the hook names the error.
  record.flags = flags;
  record.windowId = windowId;
  record.widgetId = widgetId;
  record.viewIndex = viewFound ? static_cast<std::uint32_t>(*vi) : 0;
  record.itemIndex = itemIndex;
  const AutomationInteractionAnswer answer =
      admitAutomationInteraction(state.hooks.automationInteraction, AutomationInteractionKind::contextMenuChoice, record);
  return {viewFound ? *vi : 0, automationOutcomeError(answer.outcome)};
}

}  // namespace

ContextMenuChoice checkContextMenuChoice(RuntimeState& state, std::uint64_t windowId, Text label,
                                         std::uint64_t widgetId, std::uint64_t itemIndex) noexcept {
  // Comes before both roads, so a refused label never reaches the hook or the lookups.
  if (PlatformError e = admitViewLabel(state, label); failed(e)) return {0, e};
  if (state.hooks.automationInteraction != nullptr) return checkContextMenuChoiceByHook(state, windowId, label, widgetId, itemIndex);
  bool open = false;
  for (std::size_t i = 0; i < state.windowCount && i < kMaxRuntimeWindows; ++i)
    if (state.windows[i].windowId == windowId) {
      open = state.windows[i].open;
      break;
    }
  // A window that is not listed and one that is listed but closed give the same error. From here
  // on the first failing check decides the answer.
  if (!open) return {0, PlatformError::WindowNotFound};
  const std::optional<std::size_t> vi = findViewByLabel(state, windowId, label.view());
  if (!vi || !isCanvasView(state.views[*vi])) return {0, PlatformError::ViewNotFound};
  const NodeSpan tree = viewTree(state.views[*vi]);
  const std::optional<std::uint64_t> at = widgetId != 0 ? findNodeById(tree, widgetId) : std::nullopt;
  if (!at) return {*vi, PlatformError::InvalidCommand};
  const WidgetNode& n = tree.nodes[*at];
  if (n.menuItems == nullptr || n.menuItemCount == 0) return {*vi, PlatformError::ContextMenuUndeclared};
  // The index counts from 0: in a menu of three items, 2 is the last valid one.
  if (itemIndex >= n.menuItemCount) return {*vi, PlatformError::ContextMenuItemOutOfRange};
  // Asked before the disabled check, so a separator that is also disabled is reported as a
  // separator.
  if (itemSeparator(n.menuItems[itemIndex])) return {*vi, PlatformError::ContextMenuItemSeparator};
  if (!itemEnabled(n.menuItems[itemIndex])) return {*vi, PlatformError::ContextMenuItemDisabled};
  return {*vi, PlatformError::Success};
}

PlatformError performWidgetContextMenuAction(RuntimeState& state, const HostDescriptor& descriptor,
                                             std::uint64_t windowId, Text label, std::uint64_t widgetId,
                                             std::uint64_t itemIndex) noexcept {
  const ContextMenuChoice choice = checkContextMenuChoice(state, windowId, label, widgetId, itemIndex);
  if (failed(choice.error)) return choice.error;
  // The check comes first, and a refused choice leaves the serial and the pending menu untouched.
  if (state.inputPools == nullptr) return PlatformError::UnsupportedService;
  InputPools& pools = *state.inputPools;
  // After the largest value the count goes on at 1. 0 is left out, as events without a menu carry
  // it.
  const std::uint64_t serial = pools.lastMenuSerial == UINT64_MAX ? 1 : pools.lastMenuSerial + 1;
  pools.lastMenuSerial = serial;
  // Copied before the new menu overwrites it, because the dismissal below needs its ids, label and
  // serial.
  const ContextMenuState old = pools.menu;
  ContextMenuState menu{};
  menu.serial = serial;
  menu.windowId = windowId;
  menu.widgetId = widgetId;
  menu.declared = 1;
  menu.labelLength = static_cast<std::uint8_t>(std::min<std::size_t>(label.size, sizeof menu.label));
  std::memcpy(menu.label, label.data, menu.labelLength);
  menu.open = 1;
  // Set before the dismissal goes out: the host may open another menu while handling that event,
  // and the serial check below can then tell the two apart.
  pools.menu = menu;
  PlatformError notified = PlatformError::Success;
  // Only a declared menu is announced as dismissed; a built-in one is replaced silently. A failed
  // announcement is kept in notified and does not stop the action by itself.
  if (old.open != 0 && old.declared != 0) {
    RuntimeEvent e = makeRuntimeEvent(RuntimeEventKind::canvas_widget_context_menu_dismissed);
    CanvasWidgetPayload& d = e.payload.canvasWidget;
    d.windowId = old.windowId;
    d.label = Text(std::string_view(old.label, old.labelLength));
    d.widgetId = old.widgetId;
    d.serial = old.serial;
    notified = emitRuntimeEvent(state, descriptor, e);
  }
  const std::string_view stored(pools.menu.label, pools.menu.labelLength);
  if (state.hooks.automationInteraction != nullptr) {
    // The hook decides whether the pending menu still stands and whether the view is open.
    AutomationInteractionRecord record{};
    // Bit 32 says that the view is still found, bit 1024 that a menu is still pending.
    record.flags = (findViewByLabel(state, windowId, stored) ? 32u : 0u) | (pools.menu.open != 0 ? 1024u : 0u);
    record.windowId = windowId;
    record.widgetId = widgetId;
    record.itemIndex = itemIndex;
    record.serial = pools.menu.serial;
    const AutomationInteractionAnswer answer = admitAutomationInteraction(
        state.hooks.automationInteraction, AutomationInteractionKind::contextMenuAction, record);
    // Bit 32 of the answer tells this function to drop the pending menu; that happens before the
    // outcome is looked at.
    if ((answer.flags & 32) != 0) pools.menu = {};
    if (answer.outcome != 0) return automationOutcomeError(answer.outcome);
  } else {
    // The dismissal's handler may have closed or replaced the menu. An error from the announcement
    // itself takes precedence over the superseded one.
    if (pools.menu.open == 0 || pools.menu.serial != serial)
      return failed(notified) ? notified : PlatformError::ContextMenuSuperseded;
    if (!findViewByLabel(state, windowId, stored)) {
      // The view went away during the announcement, so no menu may stay pending for it.
      pools.menu = {};
      return failed(notified) ? notified : PlatformError::ContextMenuViewClosed;
    }
  }
  PlatformEvent action = makePlatformEvent(PlatformEventKind::context_menu_action);
  ContextMenuActionPayload& p = action.payload.contextMenuAction;
  p.windowId = windowId;
  p.label = Text(stored);
  // The action names its menu by serial, the way the pending menu is identified.
  p.id = serial;
  // Index 0 goes out as 1, matching the ids given to the platform for declared items.
  p.itemIndex = static_cast<std::uint32_t>(itemIndex + 1);
  const PlatformError dispatched = dispatchPlatformEvent(state, descriptor, action);
  // An error of the action outranks one from announcing the old menu, which is returned only if
  // the action went well.
  if (failed(dispatched)) return dispatched;
  return notified;
}

namespace {

// Adapts the action to the service table's signature. The payload's token is used as the widget id
// and its itemId as the index counted from 0.
PlatformError contextMenuActionEntry(void*, RuntimeState* state, const HostDescriptor* descriptor,
                                     const WidgetContextMenuActionPayload* payload) noexcept {
  return performWidgetContextMenuAction(*state, *descriptor, payload->windowId, payload->viewLabel, payload->token,
                                        payload->itemId);
}

}  // namespace

// Puts the entry into the service table, through which other layers can run a menu action without
// calling this one directly.
void installContextMenuServices(LayerServices& services) noexcept {
  services.performWidgetContextMenuAction = contextMenuActionEntry;
}

}  // namespace ui::input
