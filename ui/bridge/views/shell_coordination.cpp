#include "ui/bridge/views/shell_coordination.h"

#include <algorithm>
#include <cstring>

#include "ui/bridge/startup_web_source.h"
#include "ui/bridge/view_coordination.h"
#include "ui/bridge/view_coordination_hook.h"
#include "ui/bridge/window_lifecycle.h"
#include "ui/bridge/views/scene_check.h"
#include "ui/bridge/views/shell_plan.h"
#include "ui/bridge/views/view_admission.h"
#include "ui/bridge/views/view_removal.h"
#include "ui/runtime/runtime_delivery.h"
#include "ui/runtime/view_lookup.h"

namespace ui::bridge {
namespace {

constexpr std::uint8_t kWebViewKind = static_cast<std::uint8_t>(ViewKind::webview);
constexpr std::uint8_t kGpuSurfaceKind = static_cast<std::uint8_t>(ViewKind::gpu_surface);

std::uint8_t kindOf(const ViewDeclaration& d) noexcept { return static_cast<std::uint8_t>(d.kind & 0x1F); }
bool isMainWebView(const ViewDeclaration& d) noexcept { return kindOf(d) == kWebViewKind && d.label.view() == "main"; }

// Labels unique, none taken, and room for every view the list creates.
PlatformError admitDeclarations(BridgeRouter& router, std::uint64_t windowId, const ViewDeclaration* declarations,
                                std::size_t count) noexcept {
  const RuntimeState& runtime = *router.runtime;
  const WindowShell& shell = *router.shell;
  std::size_t natives = 0, webs = 0;
  for (std::size_t i = 0; i < count; ++i) {
    const ViewDeclaration& d = declarations[i];
    const std::string_view label = d.label.view();
    if ((d.reserved & 1u) != 0 && (kindOf(d) != kWebViewKind || label == "main")) return PlatformError::InvalidLayout;
    for (std::size_t j = 0; j < i; ++j)
      if (declarations[j].label.view() == label) return PlatformError::DuplicateViewLabel;
    if (isMainWebView(d)) continue;
    if (label == "main" || findViewByLabel(runtime, windowId, label) || findViewSlot(shell, windowId, label))
      return PlatformError::DuplicateViewLabel;
    if (kindOf(d) == kWebViewKind) {
      ++webs;
    } else {
      ++natives;
    }
  }
  const std::size_t openNatives = std::min(runtime.viewCount, kMaxNativeViews);
  if (kMaxNativeViews - openNatives < natives) return PlatformError::ViewLimitReached;
  if (kMaxShellWebViews - std::min(shell.webViewCount, kMaxShellWebViews) < webs) return PlatformError::WebViewLimitReached;
  return PlatformError::Success;
}

bool saveMainWebViewState(const WindowRecord& w, MainWebViewState& saved) noexcept {
  if (w.mainWebViewParentLength > sizeof saved.parent) return false;
  std::memcpy(saved.parent, w.mainWebViewParent, w.mainWebViewParentLength);
  saved.parentLength = w.mainWebViewParentLength;
  saved.frame = w.mainWebViewFrame;
  saved.layer = w.mainWebViewLayer;
  saved.framePinned = w.mainWebViewFramePinned;
  return true;
}

bool sameRect(Rect a, Rect b) noexcept {
  return a.x == b.x && a.y == b.y && a.width == b.width && a.height == b.height;
}

// Copies the declarations into the window's shell record; labels and parents live in the
// record, the other texts are dropped.
PlatformError storeDeclarations(RuntimeState& runtime, std::uint64_t windowId, const ViewDeclaration* declarations,
                                std::size_t count) noexcept {
  ShellWindowRecord* record = nullptr;
  for (std::size_t i = 0; i < runtime.shellWindowCount && record == nullptr; ++i)
    if (runtime.shellWindows[i].windowId == windowId) record = &runtime.shellWindows[i];
  if (record == nullptr) {
    if (runtime.shellWindowCount >= kMaxSceneWindows) return PlatformError::WindowLimitReached;
    record = &runtime.shellWindows[runtime.shellWindowCount];
  }
  for (std::size_t i = 0; i < count; ++i)
    if (declarations[i].label.size > 64 || declarations[i].parent.size > 64) return PlatformError::NoSpaceLeft;
  if (record == &runtime.shellWindows[runtime.shellWindowCount]) ++runtime.shellWindowCount;
  record->windowId = windowId;
  for (std::size_t i = 0; i < count; ++i) {
    ViewDeclaration d = declarations[i];
    if (d.label.size > 0) std::memcpy(record->labels[i], d.label.data, d.label.size);
    if (d.parent.size > 0) std::memcpy(record->parents[i], d.parent.data, d.parent.size);
    d.label = Text(record->labels[i], d.label.size);
    d.parent = d.parent.size > 0 ? Text(record->parents[i], d.parent.size) : Text(nullptr, 0);
    d.text = d.command = d.url = d.accessibilityLabel = d.role = Text(nullptr, 0);
    record->declarations[i] = d;
  }
  record->declarationCount = count;
  return PlatformError::Success;
}

bool declaresMainWebView(const SceneWindow& w) noexcept {
  return std::any_of(w.declarations, w.declarations + w.declarationCount, isMainWebView);
}
bool declaresGpuSurface(const SceneWindow& w) noexcept {
  return std::any_of(w.declarations, w.declarations + w.declarationCount,
                     [](const ViewDeclaration& d) { return kindOf(d) == kGpuSurfaceKind; });
}

}  // namespace

void closeCreatedViews(BridgeRouter& router, std::uint64_t windowId, const std::string_view* labels,
                       std::size_t count) noexcept {
  for (std::size_t i = count; i > 0; --i) (void)closeViewByLabel(router, windowId, labels[i - 1]);
}

void restoreMainWebViewState(BridgeRouter& router, std::uint64_t windowId, const MainWebViewState& saved) noexcept {
  WindowShell& shell = *router.shell;
  auto index = findWindowById(shell, windowId);
  if (!index) return;
  WindowRecord& w = shell.windows[*index];
  const PlatformInterface& platform = router.runtime->options.platform;
  if (hasMainWebView(shell, w)) {
    if ((!sameRect(w.mainWebViewFrame, saved.frame) || w.mainWebViewFramePinned != saved.framePinned) &&
        platform.slots.setWebViewFrame != nullptr)
      (void)platform.slots.setWebViewFrame(platform.context, windowId, Text("main"), saved.frame);
    if (w.mainWebViewLayer != saved.layer && platform.slots.setWebViewLayer != nullptr)
      (void)platform.slots.setWebViewLayer(platform.context, windowId, Text("main"), saved.layer);
  }
  w.mainWebViewFrame = saved.frame;
  w.mainWebViewFramePinned = saved.framePinned;
  w.mainWebViewLayer = saved.layer;
  std::memcpy(w.mainWebViewParent, saved.parent, saved.parentLength);
  w.mainWebViewParentLength = saved.parentLength;
}

PlatformError coordinateShellAdmission(BridgeRouter& router, std::uint64_t windowId,
                                       const ViewDeclaration* declarations, std::size_t count, Rect content) noexcept {
  if (count > kMaxWindowDeclarations) return PlatformError::ViewLimitReached;
  auto index = findWindowById(*router.shell, windowId);
  if (const ExtensionHook hook = router.runtime->hooks.viewCoordination) {
    const std::uint32_t decision =
        decideViewCoordination(hook, *router.shell, *router.runtime, {ViewQuestion::windowLookup, windowId, {}})
            .decision;
    if (decision != 0) return viewCoordinationError(decision);
    // The shell's own records of the window are needed from here on.
    if (!index) return PlatformError::WindowNotFound;
  } else if (!index || !router.shell->windows[*index].open) {
    return PlatformError::WindowNotFound;
  }
  if (PlatformError e = admitDeclarations(router, windowId, declarations, count); failed(e)) return e;
  MainWebViewState saved{};
  if (!saveMainWebViewState(router.shell->windows[*index], saved)) return PlatformError::NoSpaceLeft;
  CreatedLabels created{};
  PlatformError e = planShellWindow(router, windowId, declarations, count, content, false, &created);
  if (!failed(e)) e = storeDeclarations(*router.runtime, windowId, declarations, count);
  if (failed(e)) {
    closeCreatedViews(router, windowId, created.labels, created.count);
    restoreMainWebViewState(router, windowId, saved);
  }
  return e;
}

std::expected<WindowInfo, PlatformError> openSceneWindow(BridgeRouter& router, const SceneWindow& window,
                                                        const WindowSource* source, bool activate,
                                                        std::uint8_t sourceMode) noexcept {
  WindowCreation options;
  options.id = 0;
  options.label = window.label.view();
  options.title = window.title.view();
  options.webSource = sourceMode == 2 ? nullptr : source;
  options.frame = Rect{window.x.present != 0 ? window.x.value : 0.0f, window.y.present != 0 ? window.y.value : 0.0f,
                       window.width, window.height};
  options.minWidth = window.minWidth;
  options.minHeight = window.minHeight;
  options.restoreState = window.restoreState;
  // The platform chooses the place unless the scene gave one.
  options.frameMode = window.x.present != 0 || window.y.present != 0 ? 1 : 2;
  options.titlebarStyle = window.titlebarStyle;
  options.initialVisibility = window.initialVisibility;
  options.transparent = window.transparent;
  options.alwaysOnTop = window.alwaysOnTop;
  options.clickThrough = window.clickThrough;
  options.activateOnShow = activate;
  options.hideOnClose = window.hideOnClose;
  auto info = createShellWindow(*router.shell, *router.runtime, options, sourceMode, sourceMode != 2);
  if (!info) return std::unexpected(info.error());
  const Rect content = shellContentRect(router, info->id);
  if (PlatformError e = coordinateShellAdmission(router, info->id, window.declarations, window.declarationCount, content);
      failed(e)) {
    (void)closeShellWindow(*router.shell, *router.runtime, info->id);
    return std::unexpected(e);
  }
  return info;
}

PlatformError applyAppScene(BridgeRouter& router, const HostDescriptor& descriptor, const AppScene& scene) noexcept {
  RuntimeState& runtime = *router.runtime;
  const ExtensionHook admission = runtime.hooks.shellAdmission;
  if (PlatformError e = admission != nullptr ? admitSceneByHook(admission, scene) : checkAppScene(scene); failed(e))
    return e;
  // The start-up windows open with the application's web source; the first scene window
  // describes the main window among them.
  if (PlatformError e = loadStartupWebSource(*router.shell, runtime, descriptor); failed(e)) return e;
  if (scene.windowCount > 0) {
    const std::uint64_t mainId = runtime.options.mainWindow.id <= 1 ? 1 : runtime.options.mainWindow.id;
    const SceneWindow& first = scene.windows[0];
    if (PlatformError e = coordinateShellAdmission(router, mainId, first.declarations, first.declarationCount,
                                                   shellContentRect(router, mainId));
        failed(e))
      return e;
  }
  const WindowSource* source = router.shell->defaultSource;
  for (std::size_t i = 1; i < scene.windowCount; ++i) {
    const SceneWindow& w = scene.windows[i];
    const bool nativeOnly =
        w.nativeOnly || (!declaresMainWebView(w) && (declaresGpuSurface(w) || source == nullptr));
    auto opened = openSceneWindow(router, w, source, w.activateOnShow, nativeOnly ? 2 : 1);
    if (!opened) return opened.error();
  }
  if (runtime.options.logEnabled) emitObserverRecord(runtime, "scene.load", "loaded app scene", nullptr, 0);
  return PlatformError::Success;
}

PlatformError propagateAppActivation(BridgeRouter& router, bool active) noexcept {
  RuntimeState& runtime = *router.runtime;
  runtime.applicationActive = active ? 1 : 0;
  const LayerServices& services = runtime.layerServices;
  PlatformError first = PlatformError::Success;
  for (std::size_t v = 0; v < runtime.viewCount && v < kMaxRuntimeViews; ++v) {
    ViewRecord& view = runtime.views[v];
    auto window = findWindowById(*router.shell, view.windowId);
    bool value = active && window && router.shell->windows[*window].focused;
    if (const ExtensionHook lifecycle = runtime.hooks.windowLifecycle) {
      // The lifecycle program decides the view's flag (phase 3).
      const std::optional<bool> decided = askViewWindowFocus(lifecycle, *router.shell, runtime, window, v,
                                                             window && router.shell->windows[*window].focused);
      if (!decided) continue;
      value = *decided;
    }
    if (view.windowFocused == value) continue;
    const std::uint64_t before = services.resolveInteractionTargets != nullptr
                                     ? services.resolveInteractionTargets(services.context, &runtime, v)
                                     : 0;
    view.windowFocused = value;
    const std::uint64_t after = services.resolveInteractionTargets != nullptr
                                    ? services.resolveInteractionTargets(services.context, &runtime, v)
                                    : 0;
    if (before != after && services.refreshViewPresentation != nullptr) {
      const PlatformError e = services.refreshViewPresentation(services.context, &runtime, v);
      if (failed(e) && !failed(first)) first = e;
    }
  }
  return first;
}

}  // namespace ui::bridge
