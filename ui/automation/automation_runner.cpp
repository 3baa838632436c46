/*
 * Carries out one parsed automation command against the running state and supplies the service
 * entries through which the runtime looks for, parses and runs commands and publishes snapshots.
 * runAutomationCommand checks the command and runEffect picks the effect by kind. Several effects
 * build a platform event and send it through the same dispatcher as real platform events; the
 * others call the bridge, the focus code, the profiler or the widget and screenshot code directly.
 * Each effect reports failure through its return value, and runAutomationCommand alone turns that
 * into a trace or log record. Nothing is kept here between commands; all state lives in
 * RuntimeState.
 */
#include "ui/automation/automation_runner.h"

#include "ui/automation/argument_decoding.h"
#include "ui/automation/automation_commands.h"
#include "ui/automation/automation_screenshot.h"
#include "ui/automation/command_files.h"
#include "ui/automation/front_end_reload.h"
#include "ui/automation/widget_interactions.h"
#include "ui/automation/widget_provenance.h"
#include "ui/automation/snapshot_files.h"
#include "ui/bridge/bridge_router.h"
#include "ui/bridge/view_coordination.h"
#include "ui/dispatch/platform_dispatch.h"
#include "ui/runtime/runtime_commands.h"
#include "ui/runtime/runtime_delivery.h"

namespace ui::automation {
namespace {

using Kind = AutomationCommandKind;

// The cast checks nothing, so whatever sets state.bridge must store a BridgeRouter there. Null
// stays null, and each caller tests for it before use.
bridge::BridgeRouter* routerOf(RuntimeState& state) noexcept { return static_cast<bridge::BridgeRouter*>(state.bridge); }

// The dispatcher's error becomes the command's own answer, so a name that decodes well but is
// refused later, such as "menu-command a/b", is still reported as a failed command.
PlatformError dispatchNested(RuntimeState& state, const HostDescriptor& descriptor, const PlatformEvent& event) noexcept {
  return dispatchPlatformEvent(state, descriptor, event);
}

PlatformError runResize(RuntimeState& state, const HostDescriptor& descriptor, std::string_view text) noexcept {
  const auto d = decodeResizeArguments(state.hooks.automationConversion, text);
  if (failed(d.error)) return d.error;
  PlatformEvent event = makePlatformEvent(PlatformEventKind::surface_resized);
  event.payload.surfaceResized = SurfaceRecord{1, 0, d.record.width, d.record.height, d.record.scale, {}, {}};
  return dispatchNested(state, descriptor, event);
}

PlatformError runBridge(RuntimeState& state, const HostDescriptor& descriptor, std::string_view text) noexcept {
  bridge::BridgeRouter* router = routerOf(state);
  if (router == nullptr) return PlatformError::UnsupportedService;
  // The argument is passed on undecoded, as the whole JSON request. It is routed as if view "main"
  // of window 1 had sent it from the inline origin, so the bridge's admission settings have to
  // list that origin for it. The cast only meets the router's non-const parameter type.
  return bridge::routeBridgeRequest(*router, const_cast<HostDescriptor*>(&descriptor),
                                    {text, "orbel://inline", 1, "main"});
}

PlatformError runNativeCommand(RuntimeState& state, const HostDescriptor& descriptor, std::string_view text) noexcept {
  const auto d = decodeNativeCommandArguments(state.hooks.automationConversion, text);
  if (failed(d.error)) return d.error;
  PlatformEvent event = makePlatformEvent(PlatformEventKind::native_command);
  // "native-command view.reload left" gives name view.reload, window 1 and label left; without a
  // second word the label is empty.
  event.payload.nativeCommand = NativeCommandPayload{Text(d.record.name), 1, Text(d.record.label)};
  return dispatchNested(state, descriptor, event);
}

PlatformError runMenuCommand(RuntimeState& state, const HostDescriptor& descriptor, std::string_view text) noexcept {
  const auto d = decodeWordArgument(state.hooks.automationConversion, text);
  if (failed(d.error)) return d.error;
  PlatformEvent event = makePlatformEvent(PlatformEventKind::menu_command);
  event.payload.menuCommand = MenuCommandPayload{Text(d.record.word), 1};
  return dispatchNested(state, descriptor, event);
}

PlatformError runShortcut(RuntimeState& state, const HostDescriptor& descriptor, std::string_view text) noexcept {
  const auto d = decodeWordArgument(state.hooks.automationConversion, text);
  if (failed(d.error)) return d.error;
  PlatformEvent event = makePlatformEvent(PlatformEventKind::shortcut);
  event.payload.shortcut.id = Text(d.record.word);
  // The shortcut is named by its id alone, so "shortcut save" arrives with id "save" and an empty
  // key.
  event.payload.shortcut.key = Text();
  event.payload.shortcut.windowId = 1;
  return dispatchNested(state, descriptor, event);
}

PlatformError runTrayAction(RuntimeState& state, const HostDescriptor& descriptor, std::string_view text) noexcept {
  const auto d = decodeTrayActionArguments(state.hooks.automationConversion, text);
  if (failed(d.error)) return d.error;
  // Asked before the event is built: an item that cannot be acted on now ends as InvalidCommand
  // and the application hears nothing.
  if (!isStatusItemActionable(state, d.record.statusItemId, d.record.itemId)) return PlatformError::InvalidCommand;
  PlatformEvent event = makePlatformEvent(PlatformEventKind::tray_action);
  event.payload.trayAction = TrayActionPayload{d.record.statusItemId, d.record.itemId};
  return dispatchNested(state, descriptor, event);
}

PlatformError runFocus(RuntimeState& state, std::string_view text) noexcept {
  const auto d = decodeFocusArguments(state.hooks.automationConversion, text);
  // Decoding comes before the router check, so a malformed argument reports its own error even
  // when no router is attached.
  if (failed(d.error)) return d.error;
  bridge::BridgeRouter* router = routerOf(state);
  if (router == nullptr || router->shell == nullptr) return PlatformError::UnsupportedService;
  return bridge::focusViewByLabel(*router->shell, state, 1, d.record.label);
}

// direction is 0 for the next view and 1 for the previous one, as runEffect passes it. The
// command's text is not handed over, so extra words have no effect.
PlatformError runFocusCycle(RuntimeState& state, std::uint8_t direction) noexcept {
  bridge::BridgeRouter* router = routerOf(state);
  if (router == nullptr || router->shell == nullptr) return PlatformError::UnsupportedService;
  auto moved = bridge::focusAdjacentView(*router->shell, state, 1, direction);
  // A window with nothing to focus answers the empty snapshot, which is no failure.
  return moved ? PlatformError::Success : moved.error();
}

PlatformError runProfile(RuntimeState& state, std::string_view text) noexcept {
  ++state.routedBridgeMessages;
  // Everything except "on" switches profiling off, and this function has no failing path. A line
  // such as "profile maybe" must therefore be refused before it gets here.
  const bool on = text == "on";
  // Repeating "on" while profiling is active changes nothing, so a measurement in progress is not
  // restarted.
  if (on && (state.frameProfile.enabled & 1) == 0) {
    setFrameProfiling(state.frameProfile, true);
    // Forgets the time of each view's last profiled frame, so the first sample after switching on
    // is not measured against one from an earlier session.
    for (std::size_t i = 0; i < state.viewCount; ++i) state.views[i].gpu.lastProfiledTimestampNs = 0;
  } else if (!on) {
    setFrameProfiling(state.frameProfile, false);
  }
  // Asks for a frame even if nothing on screen changed, so that a snapshot showing the new setting
  // gets published.
  requestRuntimeFrame(state, 2);
  return PlatformError::Success;
}

PlatformError runReload(RuntimeState& state, const HostDescriptor& descriptor) noexcept {
  ++state.routedBridgeMessages;
  // A failed reload returns before the frame request, though the message counter has already gone
  // up.
  if (PlatformError e = reloadFrontEnd(state, descriptor); failed(e)) return e;
  requestRuntimeFrame(state, 2);
  return PlatformError::Success;
}

PlatformError runEffect(RuntimeState& state, const HostDescriptor& descriptor, Kind kind, std::string_view text) noexcept {
  // There is no default case, so a compiler that checks enum switches can point out a new kind
  // without an effect. A value that matches no case falls through to InvalidCommand.
  switch (kind) {
    case Kind::wait: return PlatformError::Success;
    case Kind::resize: return runResize(state, descriptor, text);
    case Kind::bridge: return runBridge(state, descriptor, text);
    case Kind::native_command: return runNativeCommand(state, descriptor, text);
    case Kind::menu_command: return runMenuCommand(state, descriptor, text);
    case Kind::shortcut: return runShortcut(state, descriptor, text);
    case Kind::tray_action: return runTrayAction(state, descriptor, text);
    case Kind::focus: return runFocus(state, text);
    case Kind::focus_next: return runFocusCycle(state, 0);
    case Kind::focus_previous: return runFocusCycle(state, 1);
    case Kind::profile: return runProfile(state, text);
    case Kind::reload: return runReload(state, descriptor);
    case Kind::screenshot: return takeAutomationScreenshot(state, text);
    case Kind::provenance: return resolveWidgetProvenance(state, descriptor, text);
    case Kind::widget_action: return performWidgetAction(state, descriptor, text);
    case Kind::widget_click: return performWidgetClick(state, descriptor, text);
    case Kind::widget_hold: return performWidgetHold(state, descriptor, text);
    case Kind::widget_context_press: return performWidgetContextPress(state, descriptor, text);
    case Kind::widget_context_menu: return performWidgetContextMenu(state, descriptor, text);
    case Kind::widget_drag: return performWidgetDrag(state, descriptor, text);
    case Kind::widget_wheel: return performWidgetWheel(state, descriptor, text);
    case Kind::widget_key: return performWidgetKey(state, descriptor, text);
    case Kind::widget_pinch: return performWidgetPinch(state, descriptor, text);
  }
  return PlatformError::InvalidCommand;
}

// Answers only whether a command file is waiting. The name found is dropped; parsing gets just the
// settings and a buffer and has to find the file itself.
bool scanService(void*, const AutomationSettings* settings) {
  char name[kCommandFileNameCapacity];
  return scanAutomationCommandFiles(*settings, name) != 0;
}

void parseService(void*, AutomationCommand* command, const AutomationSettings* settings, char* buffer,
                  std::size_t capacity) {
  *command = parseAutomationCommand(*settings, buffer, capacity);
}

PlatformError runService(void*, RuntimeState* state, const HostDescriptor* descriptor, const AutomationCommand* command) {
  return runAutomationCommand(*state, *descriptor, *command);
}

PlatformError publishService(void*, RuntimeState* state) { return publishAutomationSnapshot(*state); }

}  // namespace

PlatformError runAutomationCommand(RuntimeState& state, const HostDescriptor& descriptor,
                                   const AutomationCommand& command) noexcept {
  // The range check must stay ahead of the cast and of the table lookup below, which uses kind as
  // an index. An absent command or an unknown kind ends here as Success, with no record.
  if (command.present == 0 || command.kind >= kAutomationCommandKindCount) return PlatformError::Success;
  const auto kind = static_cast<Kind>(command.kind);
  const std::string_view text = command.argument.view();
  const PlatformError e = runEffect(state, descriptor, kind, text);
  if (!failed(e)) return e;
  const CommandWord& word = kAutomationCommandWords[command.kind];
  // With logging off, a failed screenshot shows only in the return value; it never gets a trace
  // record.
  if (kind == Kind::screenshot) {
    if (state.options.logEnabled) emitObserverRecord(state, word.failureName, platformErrorName(e), nullptr, 0);
  } else {
    emitTraceRecord(state, word.failureName, e, text);
  }
  return e;
}

// Sets these four entries and leaves the rest of the table alone. The functions ignore their first
// argument, so no context has to be supplied. Call it before the run starts using the table.
void installAutomationServices(LayerServices& services) noexcept {
  services.scanAutomationCommandFiles = scanService;
  services.parseAutomationCommand = parseService;
  services.runAutomationCommand = runService;
  services.publishAutomationSnapshot = publishService;
}

}  // namespace ui::automation
