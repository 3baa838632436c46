// app_start and app_shutdown: the first and the last event of a run.
#include <algorithm>

#include "ui/bridge/startup_web_source.h"
#include "ui/dispatch/internal/dispatch_internal.h"

namespace ui::dispatch {
namespace {

// The main window of the runtime options (its override record when there is one) gets its
// record unless one with its id exists.
PlatformError registerMainWindow(RuntimeState& state, bridge::WindowShell& shell) noexcept {
  const StartupWindow& main = mainWindowSettings(state.options);
  const std::uint64_t id = main.id <= 1 ? 1 : main.id;
  if (bridge::findWindowById(shell, id)) return PlatformError::Success;
  const std::string_view label = main.label.empty() ? std::string_view("main") : main.label.view();
  const std::string_view title = main.title.empty() ? state.options.defaultWindowTitle.view() : main.title.view();
  // No source of its own: it follows the main source, which the scene step loads.
  auto created = bridge::registerWindow(shell, id, label, title, nullptr, true, 1);
  if (!created) return created.error();
  bridge::WindowRecord& record = shell.windows[*created];
  record.frame = main.frame;
  record.mainWebViewFrame = Rect{0, 0, main.frame.width, main.frame.height};
  record.started = main.activateOnShow;
  record.focused = record.mainViewFocused = main.activateOnShow && (main.initialVisibility & 3) == 0;
  // The platform made the window itself; mode 2 says it starts maximized.
  record.maximized = (main.initialVisibility & 3) == 2;
  state.nextWindowId = std::max(state.nextWindowId, id + 1);
  return PlatformError::Success;
}

// Every id once, every dependency present, before any start function runs; then each start
// function in table order.
PlatformError startModules(RuntimeState& state) noexcept {
  const std::size_t count = std::min(state.moduleCount, kMaxExtensionModules);
  for (std::size_t i = 0; i < count; ++i)
    for (std::size_t j = 0; j < i; ++j)
      if (state.modules[i].id.view() == state.modules[j].id.view()) return PlatformError::DuplicateModule;
  for (std::size_t i = 0; i < count; ++i) {
    const ExtensionModule& module = state.modules[i];
    for (std::size_t d = 0; d < module.dependencyCount; ++d) {
      const std::string_view needed = module.dependencies[d].view();
      const bool found = std::any_of(state.modules, state.modules + count,
                                     [&](const ExtensionModule& m) { return m.id.view() == needed; });
      if (!found) return PlatformError::MissingDependency;
    }
  }
  for (std::size_t i = 0; i < count; ++i) {
    const ExtensionModule& module = state.modules[i];
    if (module.start != nullptr && failed(module.start(module.context, state.options.platform.name)))
      return PlatformError::ModuleFailed;
  }
  return PlatformError::Success;
}

// The scene the provider gave (step 8) is admitted; without one the default scene loads.
PlatformError loadScene(RuntimeState& state, const HostDescriptor& descriptor, const ObtainedScene& obtained) noexcept {
  if (obtained.present) {
    const LayerServices& ls = state.layerServices;
    if (ls.admitScene == nullptr) return PlatformError::UnsupportedService;
    return ls.admitScene(ls.context, &state, &descriptor, &obtained.scene);
  }
  bridge::WindowShell* shell = shellOf(state);
  if (shell == nullptr) return PlatformError::UnsupportedService;
  return bridge::loadStartupWebSource(*shell, state, descriptor);
}

}  // namespace

PlatformError appStartStep(RuntimeState& state, const HostDescriptor& descriptor, std::uint8_t code,
                           ObtainedScene& obtained) noexcept {
  switch (code) {
    case 1:
      // The application's extension slots; the host-flow hook stays with the descriptor.
      state.hooks = descriptor.hooks;
      state.frameProfile.hook = descriptor.hooks.snapshot;
      return PlatformError::Success;
    case 3:
      if (bridge::WindowShell* shell = shellOf(state)) {
        if (PlatformError e = registerMainWindow(state, *shell); failed(e)) return e;
        mirrorWindowTable(state, *shell);
      }
      return PlatformError::Success;
    case 4:
      if (descriptor.onStart != nullptr) return descriptor.onStart(descriptor.context, &state);
      return PlatformError::Success;
    case 5: return state.modulesInstalled ? startModules(state) : PlatformError::Success;
    case 6: return deliverLifecycle(state, descriptor, LifecyclePhase::start);
    case 8:
      // The application's scene from its provider, for step 9 to load.
      if (descriptor.sceneProvider == nullptr) return PlatformError::Success;
      obtained = {};
      if (PlatformError e = descriptor.sceneProvider(descriptor.context, &obtained.scene); failed(e)) return e;
      obtained.present = true;
      return PlatformError::Success;
    case 9: return loadScene(state, descriptor, obtained);
    case 11: state.pendingFrame = PendingFrame{0, 1}; return PlatformError::Success;
    case 12:
      if (state.options.logEnabled) {
        const LogField field = logText("app", descriptor.applicationName.view());
        emitObserverRecord(state, "app.start", "app started", &field, 1);
      }
      return PlatformError::Success;
    default: return PlatformError::Success;  // 2, 7 and 10 do nothing
  }
}

PlatformError handleAppStart(RuntimeState& state, const HostDescriptor& descriptor) noexcept {
  ObtainedScene obtained;
  for (std::uint8_t code = 1; code <= 12; ++code) {
    if (PlatformError e = appStartStep(state, descriptor, code, obtained); failed(e)) {
      emitTraceRecord(state, "app_start", e, std::string_view());
      return e;
    }
  }
  return PlatformError::Success;
}

PlatformError shutdownStep(RuntimeState& state, const HostDescriptor& descriptor, std::uint8_t code) noexcept {
  switch (code) {
    case 49: return deliverLifecycle(state, descriptor, LifecyclePhase::stop);
    case 50:
      if (state.modulesInstalled) {
        for (std::size_t i = std::min(state.moduleCount, kMaxExtensionModules); i > 0; --i) {
          const ExtensionModule& module = state.modules[i - 1];
          if (module.stop != nullptr && failed(module.stop(module.context, state.options.platform.name)))
            return PlatformError::ModuleFailed;
        }
      }
      return PlatformError::Success;
    case 51: state.applicationStopped = true; return PlatformError::Success;
    case 52:
      if (descriptor.onShutdown != nullptr) return descriptor.onShutdown(descriptor.context, &state);
      return PlatformError::Success;
    case 53:
      if (state.options.logEnabled) {
        const LogField field = logText("app", descriptor.applicationName.view());
        emitObserverRecord(state, "app.stop", "app stopped", &field, 1);
      }
      return PlatformError::Success;
    default: return PlatformError::Success;
  }
}

PlatformError handleAppShutdown(RuntimeState& state, const HostDescriptor& descriptor) noexcept {
  for (std::uint8_t code = 49; code <= 53; ++code)
    if (PlatformError e = shutdownStep(state, descriptor, code); failed(e)) return e;
  return PlatformError::Success;
}

}  // namespace ui::dispatch
