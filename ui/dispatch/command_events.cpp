// Requests from outside the native views and what is only handed on to the application: bridge
// messages, tray actions, shortcuts, the four command kinds, timers, wakes, media notices and
// file drops.
#include <cstring>

#include "ui/bridge/window_events.h"
#include "ui/runtime/command_source.h"
#include "ui/dispatch/internal/dispatch_internal.h"
#include "ui/runtime/runtime_commands.h"

namespace ui::dispatch {
namespace {

constexpr std::size_t kShortcutDetailBytes = 512;
constexpr std::size_t kDropDetailBytes = 8192;

CommandInvocation invocation(Text name, std::uint64_t windowId, CommandSource source) noexcept {
  return CommandInvocation{name, windowId, Text("", 0), 0, 0, source};
}

PlatformError writeShortcutDetail(bridge::BridgeWriter& out, const ShortcutPayload& p) noexcept {
  out.put("{\"id\":");
  bridge::writeBridgeJsonString(out, p.id.view());
  out.put(",\"command\":");
  bridge::writeBridgeJsonString(out, p.id.view());
  out.put(",\"key\":");
  bridge::writeBridgeJsonString(out, p.key.view());
  const ModifierFlags& m = p.modifiers;
  bridge::writeShortcutDetailTail(out, p.windowId, {m.primary, m.command, m.control, m.option, m.shift});
  return out.failed ? PlatformError::WriteFailed : PlatformError::Success;
}

PlatformError writeDropDetail(bridge::BridgeWriter& out, const FilesDroppedPayload& p) noexcept {
  bridge::writeWindowIdDetailStart(out, p.windowId);
  if (!p.viewLabel.empty()) {
    out.put(",\"viewLabel\":");
    bridge::writeBridgeJsonString(out, p.viewLabel.view());
  }
  if (p.pointPresent) bridge::writePointDetailFields(out, p.x, p.y);
  out.put(",\"paths\":[");
  for (std::size_t i = 0; i < p.pathCount; ++i) {
    if (i != 0) out.put(',');
    bridge::writeBridgeJsonString(out, p.paths[i].view());
  }
  out.put("]}");
  return out.failed ? PlatformError::WriteFailed : PlatformError::Success;
}

}  // namespace

PlatformError handleBridgeMessage(RuntimeState& state, const HostDescriptor& descriptor,
                                  const BridgeMessagePayload& payload) noexcept {
  bridge::BridgeRouter* router = attachedBridgeRouter(state);
  if (router == nullptr) return PlatformError::UnsupportedService;
  const bridge::BridgeMessage message{payload.bytes.view(), payload.origin.view(), payload.windowId,
                                      payload.webviewLabel.view()};
  // Commands the bridge raises go to this dispatch's descriptor.
  return bridge::routeBridgeRequest(*router, const_cast<HostDescriptor*>(&descriptor), message);
}

PlatformError trayActionStep(RuntimeState& state, const HostDescriptor& descriptor, const TrayActionPayload& payload,
                             std::uint8_t code) noexcept {
  if (code == 40) {
    if (state.options.logEnabled) {
      const LogField fields[] = {logUint("status_item_id", payload.statusItemId), logUint("item_id", payload.itemId)};
      emitObserverRecord(state, "tray.action", "tray item selected", fields, 2);
    }
    return PlatformError::Success;
  }
  if (code != 54) return PlatformError::Success;
  const std::string_view command = statusItemCommand(state, payload.statusItemId, payload.itemId);
  CommandInvocation c = invocation(Text(command), 0, CommandSource::tray);
  c.statusItemId = payload.statusItemId;
  c.itemId = payload.itemId;
  return dispatchRuntimeCommand(state, descriptor, c);
}

PlatformError handleTrayAction(RuntimeState& state, const HostDescriptor& descriptor,
                               const TrayActionPayload& payload) noexcept {
  if (PlatformError e = trayActionStep(state, descriptor, payload, 40); failed(e)) return e;
  return trayActionStep(state, descriptor, payload, 54);
}

PlatformError shortcutStep(RuntimeState& state, const HostDescriptor& descriptor, const ShortcutPayload& payload,
                           std::uint8_t code) noexcept {
  switch (code) {
    case 55:
      return dispatchRuntimeCommand(state, descriptor, invocation(payload.id, payload.windowId, CommandSource::shortcut));
    case 41: {
      RuntimeEvent event = makeRuntimeEvent(RuntimeEventKind::shortcut);
      event.payload.shortcut = payload;
      return emitRuntimeEvent(state, descriptor, event);
    }
    case 42: {
      // The page hears of it too; a detail that cannot be sent is only logged.
      char buffer[kShortcutDetailBytes];
      bridge::BridgeWriter detail{buffer, sizeof buffer};
      PlatformError sent = writeShortcutDetail(detail, payload);
      if (!failed(sent)) sent = bridge::emitWindowEvent(state, payload.windowId, "shortcut", detail.text());
      if (failed(sent) && state.options.logEnabled) {
        const LogField field = logText("id", payload.id.view());
        emitObserverRecord(state, "shortcut.emit_failed", platformErrorName(sent), &field, 1);
      }
      if (failed(sent)) noteLoggedFailure(sent);
      return PlatformError::Success;
    }
    case 43: requestRuntimeFrame(state, 2); return PlatformError::Success;
    default: return PlatformError::Success;
  }
}

PlatformError handleShortcut(RuntimeState& state, const HostDescriptor& descriptor,
                             const ShortcutPayload& payload) noexcept {
  for (const std::uint8_t code : {std::uint8_t{55}, std::uint8_t{41}, std::uint8_t{42}, std::uint8_t{43}})
    if (PlatformError e = shortcutStep(state, descriptor, payload, code); failed(e)) return e;
  return PlatformError::Success;
}

PlatformError handleCommandEvent(RuntimeState& state, const HostDescriptor& descriptor,
                                 const PlatformEvent& event) noexcept {
  const PlatformEventPayload& p = event.payload;
  CommandInvocation c{};
  switch (event.eventKind()) {
    case PlatformEventKind::native_command: {
      const std::uint8_t source = resolveCommandSource(state, p.nativeCommand.windowId, p.nativeCommand.viewLabel.view());
      c = invocation(p.nativeCommand.name, p.nativeCommand.windowId, static_cast<CommandSource>(source & 7));
      c.viewLabel = p.nativeCommand.viewLabel;
      break;
    }
    case PlatformEventKind::menu_command:
      c = invocation(p.menuCommand.name, p.menuCommand.windowId, CommandSource::menu);
      break;
    case PlatformEventKind::tray_command:
      c = invocation(p.trayCommand.name, p.trayCommand.windowId, CommandSource::tray);
      c.statusItemId = p.trayCommand.statusItemId;
      break;
    default:
      c = invocation(p.notificationCommand.name, p.notificationCommand.windowId, CommandSource::notification);
      break;
  }
  return dispatchRuntimeCommand(state, descriptor, c);
}

PlatformError handleNotificationEvent(RuntimeState& state, const HostDescriptor& descriptor,
                                      const PlatformEvent& event) noexcept {
  switch (event.eventKind()) {
    case PlatformEventKind::timer: {
      // The id is the application's WakeTag and passes through unchanged.
      RuntimeEvent out = makeRuntimeEvent(RuntimeEventKind::timer);
      out.payload.timer = event.payload.timer;
      return emitRuntimeEvent(state, descriptor, out);
    }
    case PlatformEventKind::audio: {
      RuntimeEvent out = makeRuntimeEvent(RuntimeEventKind::audio);
      out.payload.audio = event.payload.audio;
      return emitRuntimeEvent(state, descriptor, out);
    }
    case PlatformEventKind::video: {
      RuntimeEvent out = makeRuntimeEvent(RuntimeEventKind::video);
      out.payload.video = event.payload.video;
      return emitRuntimeEvent(state, descriptor, out);
    }
    default: {
      // A wake carries nothing: one constant event serves every wake.
      static const RuntimeEvent kWake = makeRuntimeEvent(RuntimeEventKind::effects_wake);
      return emitRuntimeEvent(state, descriptor, kWake);
    }
  }
}

PlatformError filesDroppedStep(RuntimeState& state, const HostDescriptor& descriptor, const FilesDroppedPayload& payload,
                               ViewPointRoute& route, std::uint8_t code) noexcept {
  switch (code) {
    case 45: {
      const LayerServices& ls = state.layerServices;
      route = ViewPointRoute{};
      if (ls.routeViewPoint != nullptr) ls.routeViewPoint(ls.context, &route, &state, &payload);
      else route.error = PlatformError::ViewNotFound;
      // A window or view that is not there, or options that do not fit, only mean no canvas target.
      const PlatformError r = route.error;
      const bool noTarget = r == PlatformError::WindowNotFound || r == PlatformError::ViewNotFound ||
                            r == PlatformError::InvalidViewOptions;
      return failed(r) && !noTarget ? r : PlatformError::Success;
    }
    case 46: {
      if (failed(route.error) || !route.canvasTakesDrop) return PlatformError::Success;
      RuntimeEvent canvas = makeRuntimeEvent(RuntimeEventKind::canvas_widget_file_drop);
      static_assert(sizeof canvas.payload.canvasDrop == sizeof route.canvasDrop);
      std::memcpy(canvas.payload.canvasDrop, route.canvasDrop, sizeof route.canvasDrop);
      return emitRuntimeEvent(state, descriptor, canvas);
    }
    case 47: {
      RuntimeEvent dropped = makeRuntimeEvent(RuntimeEventKind::files_dropped);
      dropped.payload.filesDropped = payload;
      return emitRuntimeEvent(state, descriptor, dropped);
    }
    case 48: {
      char buffer[kDropDetailBytes];
      bridge::BridgeWriter detail{buffer, sizeof buffer};
      PlatformError sent = writeDropDetail(detail, payload);
      if (!failed(sent)) sent = bridge::emitWindowEvent(state, payload.windowId, "drop:files", detail.text());
      if (failed(sent) && state.options.logEnabled) {
        const LogField field = logUint("window_id", payload.windowId);
        emitObserverRecord(state, "drop.files.emit_failed", platformErrorName(sent), &field, 1);
      }
      if (failed(sent)) noteLoggedFailure(sent);
      return PlatformError::Success;
    }
    case 43: requestRuntimeFrame(state, 2); return PlatformError::Success;
    default: return PlatformError::Success;
  }
}

PlatformError handleFilesDropped(RuntimeState& state, const HostDescriptor& descriptor,
                                 const FilesDroppedPayload& payload) noexcept {
  ViewPointRoute route{};
  for (const std::uint8_t code : {std::uint8_t{45}, std::uint8_t{46}, std::uint8_t{47}, std::uint8_t{48}, std::uint8_t{43}})
    if (PlatformError e = filesDroppedStep(state, descriptor, payload, route, code); failed(e)) return e;
  return PlatformError::Success;
}

}  // namespace ui::dispatch
