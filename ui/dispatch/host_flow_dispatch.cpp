// The dispatcher's extension road: with a host-flow hook in the descriptor, every platform event
// runs the hook's intake program, then its event step program (each step one operation of the
// kind's built-in handling) and, on every way out, its commit program.
#include "ui/dispatch/internal/dispatch_internal.h"
#include "ui/runtime/host_flow.h"

namespace ui::dispatch {
namespace {

using K = PlatformEventKind;

// The kinds whose built-in handling is one operation, the step that runs it (0: a kind whose
// steps have their own functions beside its handler).
std::uint8_t singleStepOf(K kind) noexcept {
  switch (kind) {
    case K::frame_requested: return 38;
    case K::bridge_message: return 39;
    case K::native_command: return 56;
    case K::menu_command: return 57;
    case K::tray_command: return 58;
    case K::notification_command: return 59;
    case K::timer: return 60;
    case K::audio: return 61;
    case K::video: return 62;
    case K::wake: return 63;
    case K::gpu_surface_frame: return 64;
    case K::gpu_surface_input: return 66;
    case K::gpu_surface_scroll_driver: return 67;
    case K::context_menu_action: return 68;
    case K::widget_context_menu_action: return 69;
    case K::widget_accessibility_action: return 70;
    default: return 0;
  }
}

// What one step leaves for a later one: a drop's route (routing to canvas step) and whether a
// window was open (noted before its frame is recorded, read by the closing decision).
// The route is zeroed on its first use: only a file drop's steps read it, and zeroing it (a
// 128-byte drop record) for every event would cost the other kinds more than their program does.
struct StepState {
  bool wasOpen = false;
  ObtainedScene scene;
  bool routeReady = false;
  ViewPointRoute routeStorage;

  ViewPointRoute& route() noexcept {
    if (!routeReady) {
      routeStorage = ViewPointRoute{};
      routeReady = true;
    }
    return routeStorage;
  }
};

HostFlowInput eventInput(const RuntimeState& state, const PlatformEvent& event) noexcept {
  HostFlowInput input;
  input.word = static_cast<std::uint16_t>(event.eventKind());
  input.flag = state.journalRecorder != nullptr ? 1 : 0;
  return input;
}

std::uint8_t decide(HostFlowHook hook, HostFlowQuestion question, std::uint8_t first, std::uint64_t second) noexcept {
  HostFlowInput input;
  input.word = static_cast<std::uint16_t>(question);
  input.flag = first;
  input.values[0] = second;
  HostFlowAnswer answer{};
  return runHostFlow(answer, hook, HostFlowKind::hostFlowDecision, input)[0];
}

void runCommitProgram(RuntimeState& state, const HostDescriptor& descriptor, const PlatformEvent& event,
                      bool succeeded) noexcept {
  HostFlowAnswer program;  // the exchange writes every byte
  runHostFlow(program, descriptor.hostFlowHook, HostFlowKind::eventCommitProgram, eventInput(state, event));
  for (std::size_t i = 0; i < kHostFlowDispatchSteps && program[i] != 0; ++i) {
    switch (program[i]) {
      case 1: commitJournalStep(state); break;
      case 2: checkpointJournalStep(state, succeeded); break;
      default: endJournalStep(state); break;
    }
  }
}

// One event step: the code was checked to belong to the event's kind.
PlatformError runEventStep(RuntimeState& state, const HostDescriptor& descriptor, const PlatformEvent& event,
                           StepState& carried, std::uint8_t code) noexcept {
  const PlatformEventPayload& p = event.payload;
  switch (event.eventKind()) {
    case K::app_activated:
    case K::app_deactivated: return activationStep(state, descriptor, code);
    case K::appearance_changed: return appearanceStep(state, descriptor, p.appearance, code);
    case K::tray_action: return trayActionStep(state, descriptor, p.trayAction, code);
    case K::shortcut: return shortcutStep(state, descriptor, p.shortcut, code);
    case K::surface_resized: return surfaceResizedStep(state, p.surfaceResized, code);
    case K::window_focused: return focusStep(state, p.windowFocused, code);
    case K::view_focused: return focusStep(state, p.viewFocused, code);
    case K::gpu_surface_resized: return gpuSurfaceResizedStep(state, descriptor, p.gpuSurfaceResized, code);
    case K::app_start:
      // The scene load asks first whether to skip it, telling whether a scene was provided.
      if (code == 9 && decide(descriptor.hostFlowHook, HostFlowQuestion::skipSceneLoad, carried.scene.present ? 1 : 0,
                              0) != 0)
        return PlatformError::Success;
      return appStartStep(state, descriptor, code, carried.scene);
    case K::app_shutdown: return shutdownStep(state, descriptor, code);
    case K::files_dropped: return filesDroppedStep(state, descriptor, p.filesDropped, carried.route(), code);
    case K::window_frame_changed:
      if (code == 34) {
        // The hook decides whether the window closes, from whether it was and is open.
        if (decide(descriptor.hostFlowHook, HostFlowQuestion::windowCloses, carried.wasOpen ? 1 : 0,
                   p.windowFrame.open ? 1 : 0) != 1)
          return PlatformError::Success;
      }
      return windowFrameStep(state, descriptor, p.windowFrame, carried.wasOpen, code);
    default: break;
  }
  if (code == singleStepOf(event.eventKind())) return handleKind(state, descriptor, event);
  return PlatformError::Success;
}

// The innermost open scope of this (the UI) thread.
thread_local LoggedFailureScope* gLoggedFailureScope = nullptr;

}  // namespace

LoggedFailureScope::LoggedFailureScope(bool hostFlow) noexcept : outer_(gLoggedFailureScope), hostFlow_(hostFlow) {
  gLoggedFailureScope = this;
}
LoggedFailureScope::~LoggedFailureScope() { gLoggedFailureScope = outer_; }

void noteLoggedFailure(PlatformError error) noexcept {
  if (gLoggedFailureScope != nullptr && !failed(gLoggedFailureScope->failure_)) gLoggedFailureScope->failure_ = error;
}

bool hostFlowDecidesAborts() noexcept { return gLoggedFailureScope != nullptr && gLoggedFailureScope->hostFlow_; }

PlatformError dispatchHostFlowPlatformEvent(RuntimeState& state, const HostDescriptor& descriptor,
                                            const PlatformEvent& event) noexcept {
  if (static_cast<int>(event.eventKind()) >= kPlatformEventKindCount)
    return PlatformError::Success;  // never produced: nothing to ask about
  const HostFlowHook hook = descriptor.hostFlowHook;

  HostFlowInput intake = eventInput(state, event);
  intake.values[0] = state.pendingFrame.pending;
  HostFlowAnswer program;  // each exchange writes every byte
  runHostFlow(program, hook, HostFlowKind::eventIntakeProgram, intake);
  const LayerServices& ls = state.layerServices;
  for (std::size_t i = 0; i < kHostFlowDispatchSteps && program[i] != 0; ++i) {
    if (program[i] == 1) {
      if (ls.stageJournalEvent != nullptr) ls.stageJournalEvent(ls.context, state.journalRecorder, &event);
    } else {
      writePlatformEventRecord(state, event);
    }
  }

  HostFlowInput steps;
  steps.word = static_cast<std::uint16_t>(event.eventKind());
  runHostFlow(program, hook, HostFlowKind::eventStepProgram, steps);
  StepState carried;
  LoggedFailureScope logged(true);
  for (std::size_t i = 0; i < kHostFlowDispatchSteps && program[i] != 0; ++i) {
    logged.clear();
    PlatformError e = runEventStep(state, descriptor, event, carried, program[i]);
    if (!failed(e) && failed(logged.failure())) {
      // The step logged its failure and went on; the hook says whether it aborts.
      HostFlowInput question;
      question.word = static_cast<std::uint16_t>(HostFlowQuestion::failureAborts);
      question.flag = state.stopOnDispatchError ? 1 : 0;
      question.values[0] = program[i];
      question.values[1] = static_cast<std::uint16_t>(logged.failure());
      HostFlowAnswer answer{};
      if (runHostFlow(answer, hook, HostFlowKind::hostFlowDecision, question)[0] != 0) e = logged.failure();
    }
    if (!failed(e)) continue;
    if (decide(hook, HostFlowQuestion::logFailure, static_cast<std::uint8_t>(event.eventKind()), 0) == 1)
      emitTraceRecord(state, platformEventKindName(event.kind), e, std::string_view());
    runCommitProgram(state, descriptor, event, false);
    return e;
  }
  runCommitProgram(state, descriptor, event, true);
  return PlatformError::Success;
}

}  // namespace ui::dispatch
