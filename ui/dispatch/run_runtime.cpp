#include "ui/dispatch/run_runtime.h"

#include <memory>
#include <new>

#include "ui/dispatch/automation_watcher.h"
#include "ui/dispatch/event_intake.h"
#include "ui/dispatch/platform_dispatch.h"
#include "ui/runtime/runtime_delivery.h"

namespace ui {
namespace {

void logInitialized(RuntimeState& state, const RuntimeRun& run) noexcept {
  if (!state.options.logEnabled) return;
  const LogField fields[] = {logText("app", run.descriptor->applicationName.view()),
                             logText("platform", state.options.platform.name.view()),
                             logText("log_path", run.logPath)};
  emitObserverRecord(state, "runtime.init", "runtime initialized", fields, run.logPath.empty() ? 2 : 3);
}

// A platform policy: a missing operation is an error only when there is something to install.
template <typename Slot, typename... Args>
PlatformError install(const PlatformInterface& platform, Slot slot, bool something, Args... args) noexcept {
  if (slot == nullptr) return something ? PlatformError::UnsupportedService : PlatformError::Success;
  return slot(platform.context, args...);
}

PlatformError startUp(RuntimeState& state, const RuntimeRun& run, AutomationWatcher& watcher) noexcept {
  const RuntimeOptions& o = state.options;
  const PlatformInterface& platform = o.platform;
  PlatformError e = run.initStep != nullptr ? run.initStep(run.initStepContext, &state) : PlatformError::Success;
  if (run.initStep == nullptr) logInitialized(state, run);
  if (failed(e)) return e;
  if (e = checkCommandCatalog(*run.descriptor, o.commands, o.commandCount); failed(e)) return e;
  // The platform's policies, then the watcher: a start that a policy refuses starts no thread.
  if (run.navigationPolicy != nullptr)
    if (e = install(platform, platform.slots.setNavigationPolicy, true, run.navigationPolicy); failed(e)) return e;
  if (e = install(platform, platform.slots.setMenuBar, o.menuCount != 0, o.menus, o.menuCount); failed(e)) return e;
  if (e = install(platform, platform.slots.setShortcuts, o.shortcutCount != 0, o.shortcuts, o.shortcutCount); failed(e))
    return e;
  startAutomationWatcher(watcher, state, run.descriptor->hostFlowHook);
  return PlatformError::Success;
}

PlatformError runPlatform(RuntimeState& state, const RuntimeRun& run, EventIntake& intake) noexcept {
  const HostDescriptor& descriptor = *run.descriptor;
  if (run.driveRun != nullptr) return run.driveRun(run.driveRunContext, &state, &descriptor);
  const PlatformInterface& platform = state.options.platform;
  if (platform.slots.run == nullptr) return PlatformError::UnsupportedService;
  initEventIntake(intake, state, descriptor);
  PlatformEventCallback callback = onPlatformEvent;
  if (descriptor.hostFlowHook != nullptr) {
    intake.hostFlowHook = descriptor.hostFlowHook;
    callback = onHostFlowPlatformEvent;
  }
  return platform.slots.run(platform.context, callback, &intake);
}

// After the platform's run: the application's shutdown callback, once per run.
void stopApplication(RuntimeState& state, const HostDescriptor& descriptor) noexcept {
  if (state.applicationStopped) return;
  state.applicationStopped = true;
  if (descriptor.onShutdown == nullptr) return;
  const PlatformError e = descriptor.onShutdown(descriptor.context, &state);
  if (failed(e) && state.options.logEnabled) {
    const LogField field = logText("app", descriptor.applicationName.view());
    emitObserverRecord(state, "app.stop.failed", platformErrorName(e), &field, 1);
  }
}

}  // namespace

PlatformError runRuntimeOnPlatform(const RuntimeRun& run) noexcept {
  if (run.descriptor == nullptr) return PlatformError::InvalidArgument;
  RuntimeState* state = run.state != nullptr ? run.state : allocateRuntimeState();
  if (state == nullptr) return PlatformError::OutOfMemory;
  initRuntimeState(*state, run.options);

  PlatformError result = PlatformError::OutOfMemory;
  std::unique_ptr<bridge::BridgeRouter> router = bridge::createBridgeRouter(*state, *run.descriptor, run.bridge);
  // The intake and the watcher live for the whole run; the watcher thread holds its address.
  auto intake = std::unique_ptr<EventIntake>(new (std::nothrow) EventIntake{});
  auto watcher = std::unique_ptr<AutomationWatcher>(new (std::nothrow) AutomationWatcher{});
  if (router != nullptr && intake != nullptr && watcher != nullptr) {
    router->shell->webLayerBuilt = run.webLayerBuilt;
    if (!run.stateDirectory.empty())
      bridge::configureWindowStateFile(router->shell->stateFile, run.stateIo, run.stateDirectory);
    attachBridgeRouter(*state, *router);
    if (run.layerServices != nullptr) state->layerServices = *run.layerServices;
    state->journalRecorder = run.journalRecorder;
    if (run.attachLayers != nullptr) run.attachLayers(*router);

    result = startUp(*state, run, *watcher);
    if (!failed(result)) {
      result = runPlatform(*state, run, *intake);
      if (!failed(result) && state->options.logEnabled)
        emitObserverRecord(*state, "runtime.done", "runtime finished", nullptr, 0);
      stopApplication(*state, *run.descriptor);
    }
    stopHostThread(*watcher);
    drainStagedEvents(intake->queue);
  }
  state->bridge = nullptr;
  state->journalRecorder = nullptr;
  router.reset();
  shutdownRuntime(*state);
  if (run.state == nullptr) freeRuntimeState(state);
  return result;
}

}  // namespace ui
