#include "ui/dispatch/platform_dispatch.h"

#include "ui/dispatch/internal/dispatch_internal.h"

namespace ui {
namespace {

using namespace ui::dispatch;

// The kinds whose "platform.event" record is written only while a frame is pending: frame
// requests and GPU surface frames arrive at display rate and would bury everything else.
bool logsOnlyWhilePending(PlatformEventKind kind) noexcept {
  return kind == PlatformEventKind::frame_requested || kind == PlatformEventKind::gpu_surface_frame;
}

void logPlatformEvent(RuntimeState& state, const PlatformEvent& event) noexcept {
  if (logsOnlyWhilePending(event.eventKind()) && state.pendingFrame.pending != 1) return;
  dispatch::writePlatformEventRecord(state, event);
}

}  // namespace

namespace dispatch {

void writePlatformEventRecord(RuntimeState& state, const PlatformEvent& event) noexcept {
  if (!state.options.logEnabled) return;
  const LogField field = logText("event", platformEventKindName(event.kind));
  LogRecord record{};
  record.name = Text("platform.event");
  record.fields = &field;
  record.fieldCount = 1;
  record.level = static_cast<std::uint8_t>(LogLevel::info);
  record.kind = static_cast<std::uint8_t>(LogKind::event);
  emitRuntimeLog(state, record);
}

PlatformError handleKind(RuntimeState& state, const HostDescriptor& descriptor, const PlatformEvent& event) noexcept {
  const PlatformEventPayload& p = event.payload;
  switch (event.eventKind()) {
    case PlatformEventKind::app_start: return handleAppStart(state, descriptor);
    case PlatformEventKind::app_activated: return handleAppActivation(state, descriptor, true);
    case PlatformEventKind::app_deactivated: return handleAppActivation(state, descriptor, false);
    case PlatformEventKind::appearance_changed: return handleAppearanceChanged(state, descriptor, p.appearance);
    case PlatformEventKind::frame_requested: return handleFrameRequested(state, descriptor);
    case PlatformEventKind::app_shutdown: return handleAppShutdown(state, descriptor);
    case PlatformEventKind::surface_resized: return handleSurfaceResized(state, p.surfaceResized);
    case PlatformEventKind::window_frame_changed: return handleWindowFrameChanged(state, descriptor, p.windowFrame);
    case PlatformEventKind::window_focused: return handleWindowFocused(state, p.windowFocused);
    case PlatformEventKind::view_focused: return handleViewFocused(state, p.viewFocused);
    case PlatformEventKind::bridge_message: return handleBridgeMessage(state, descriptor, p.bridgeMessage);
    case PlatformEventKind::tray_action: return handleTrayAction(state, descriptor, p.trayAction);
    case PlatformEventKind::shortcut: return handleShortcut(state, descriptor, p.shortcut);
    case PlatformEventKind::native_command:
    case PlatformEventKind::menu_command:
    case PlatformEventKind::tray_command:
    case PlatformEventKind::notification_command: return handleCommandEvent(state, descriptor, event);
    case PlatformEventKind::timer:
    case PlatformEventKind::wake:
    case PlatformEventKind::audio:
    case PlatformEventKind::video: return handleNotificationEvent(state, descriptor, event);
    case PlatformEventKind::files_dropped: return handleFilesDropped(state, descriptor, p.filesDropped);
    case PlatformEventKind::gpu_surface_resized: return handleGpuSurfaceResized(state, descriptor, p.gpuSurfaceResized);
    case PlatformEventKind::gpu_surface_frame:
    case PlatformEventKind::gpu_surface_input:
    case PlatformEventKind::gpu_surface_scroll_driver:
    case PlatformEventKind::context_menu_action:
    case PlatformEventKind::widget_accessibility_action:
    case PlatformEventKind::widget_context_menu_action: return handleSurfaceEvent(state, descriptor, event);
  }
  // Kinds 29 to 31 of the five-bit field are never produced; they do nothing.
  return PlatformError::Success;
}

void commitJournalStep(RuntimeState& state) noexcept {
  const LayerServices& ls = state.layerServices;
  if (state.journalRecorder != nullptr && ls.commitJournalEvent != nullptr)
    ls.commitJournalEvent(ls.context, state.journalRecorder);
}

void checkpointJournalStep(RuntimeState& state, bool succeeded) noexcept {
  void* recorder = state.journalRecorder;
  if (recorder == nullptr) return;
  const LayerServices& ls = state.layerServices;
  const auto due = succeeded ? ls.planRecordingCheckpoint : ls.isCheckpointDue;
  if (due != nullptr && due(ls.context, recorder, state.frameCounter)) {
    const auto fingerprint = succeeded ? ls.accessibilityFingerprint : ls.sessionFingerprint;
    const std::uint64_t hash = fingerprint != nullptr ? fingerprint(ls.context, &state) : 0;
    if (ls.writeJournalCheckpoint != nullptr) ls.writeJournalCheckpoint(ls.context, recorder, state.frameCounter, hash);
  }
}

void endJournalStep(RuntimeState& state) noexcept {
  const LayerServices& ls = state.layerServices;
  if (state.journalRecorder != nullptr && ls.writeJournalEndRecord != nullptr)
    ls.writeJournalEndRecord(ls.context, state.journalRecorder);
}

}  // namespace dispatch

namespace {

// The journal step after the handling: commit, the checkpoint when due and, after app_shutdown,
// the end record. Only with a recorder; an empty entry does nothing.
void finishJournalEvent(RuntimeState& state, const PlatformEvent& event, bool succeeded) noexcept {
  if (state.journalRecorder == nullptr) return;
  commitJournalStep(state);
  checkpointJournalStep(state, succeeded);
  if (event.eventKind() == PlatformEventKind::app_shutdown) endJournalStep(state);
}

}  // namespace

namespace dispatch {

PlatformError absorb(RuntimeState& state, std::string_view label, PlatformError error) noexcept {
  if (!failed(error)) return PlatformError::Success;
  emitTraceRecord(state, label, error, std::string_view());
  // On the host-flow road the hook decides, given the flag; on the built-in road the flag does.
  if (state.stopOnDispatchError && !hostFlowDecidesAborts()) return error;
  noteLoggedFailure(error);  // traced, and the dispatch goes on
  return PlatformError::Success;
}

bridge::WindowShell* shellOf(RuntimeState& state) noexcept {
  bridge::BridgeRouter* router = attachedBridgeRouter(state);
  return router != nullptr ? router->shell.get() : nullptr;
}

PlatformError deliverLifecycle(RuntimeState& state, const HostDescriptor& descriptor, LifecyclePhase phase) noexcept {
  RuntimeEvent event = makeRuntimeEvent(RuntimeEventKind::lifecycle);
  event.payload.lifecycle.phase = static_cast<std::uint64_t>(phase);
  return emitRuntimeEventDirect(state, descriptor, event);
}

}  // namespace dispatch

void attachBridgeRouter(RuntimeState& state, bridge::BridgeRouter& router) noexcept { state.bridge = &router; }

bridge::BridgeRouter* attachedBridgeRouter(const RuntimeState& state) noexcept {
  return static_cast<bridge::BridgeRouter*>(state.bridge);
}

PlatformError dispatchBuiltinPlatformEvent(RuntimeState& state, const HostDescriptor& descriptor,
                                           const PlatformEvent& event) noexcept {
  const LayerServices& ls = state.layerServices;
  // Every event is staged as it arrived, before any handling. A widget accessibility action
  // stages itself again when it is performed; inside this event that stage falls under the
  // event's suppression, so the action is recorded once, also when the widget refuses it.
  if (state.journalRecorder != nullptr && ls.stageJournalEvent != nullptr)
    ls.stageJournalEvent(ls.context, state.journalRecorder, &event);
  logPlatformEvent(state, event);
  // The built-in road goes on after a logged failure; its scope keeps the notes of its steps
  // from reaching a host-flow dispatch around it.
  const LoggedFailureScope logged;
  const PlatformError e = handleKind(state, descriptor, event);
  finishJournalEvent(state, event, !failed(e));
  return e;
}

PlatformError dispatchPlatformEvent(RuntimeState& state, const HostDescriptor& descriptor,
                                    const PlatformEvent& event) noexcept {
  if (descriptor.hostFlowHook != nullptr) return dispatchHostFlowPlatformEvent(state, descriptor, event);
  return dispatchBuiltinPlatformEvent(state, descriptor, event);
}

}  // namespace ui
