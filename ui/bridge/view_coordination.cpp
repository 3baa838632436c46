#include "ui/bridge/view_coordination.h"
#include "ui/bridge/shell_admission.h"

#include <algorithm>

#include "ui/runtime/runtime_delivery.h"

namespace ui::bridge {
namespace {

// The reason code the tooltip layer is given when a view or window loses the focus.
constexpr std::uint8_t kTooltipFocusLost = 8;

std::size_t nativeViewCount(const RuntimeState& runtime) noexcept {
  return std::min(runtime.viewCount, kMaxRuntimeViews);
}

const WindowRecord* openWindow(const WindowShell& shell, std::uint64_t windowId) noexcept {
  auto w = findWindowById(shell, windowId);
  if (!w || !shell.windows[*w].open) return nullptr;
  return &shell.windows[*w];
}

ViewStateSnapshot webViewEntry(std::uint64_t windowId, std::string_view label, std::string_view url, Rect frame,
                               std::int32_t layer, bool transparent, bool bridge, bool focused) noexcept {
  ViewStateSnapshot s{};
  s.label = label;
  s.windowId = windowId;
  s.kind = static_cast<std::uint8_t>(ViewKind::webview);
  s.kindName = "webview";
  s.kindDisplayName = "WebView";
  s.role = "webview";
  s.accessibilityLabel = "WebView";
  s.url = url;
  s.frame = frame;
  s.layer = layer;
  s.visible = s.enabled = s.open = s.present = true;
  s.transparent = transparent;
  s.bridge = bridge;
  s.focused = focused;
  setUndrawnViewFigures(s.gpu, s.canvas);
  return s;
}

// One native view takes its focus value: the presentation follows when its interaction
// targets change, and a view that loses the focus drops its tooltips and composition.
PlatformError setNativeViewFocused(RuntimeState& runtime, std::size_t index, bool focused) noexcept {
  const LayerServices& services = runtime.layerServices;
  ViewRecord& view = runtime.views[index];
  const bool wasFocused = view.focused;
  const std::uint64_t before = services.resolveInteractionTargets != nullptr
                                   ? services.resolveInteractionTargets(services.context, &runtime, index)
                                   : 0;
  view.focused = focused;
  const std::uint64_t after = services.resolveInteractionTargets != nullptr
                                  ? services.resolveInteractionTargets(services.context, &runtime, index)
                                  : 0;
  if (before != after && services.refreshViewPresentation != nullptr) {
    if (PlatformError e = services.refreshViewPresentation(services.context, &runtime, index);
        e != PlatformError::Success)
      return e;
  }
  if (wasFocused && !focused) {
    if (services.reconcileTooltips != nullptr) {
      if (PlatformError e = services.reconcileTooltips(services.context, &runtime, index, kTooltipFocusLost);
          e != PlatformError::Success)
        return e;
    }
    if (services.syncInputComposition != nullptr) {
      if (PlatformError e = services.syncInputComposition(services.context, &runtime, index);
          e != PlatformError::Success)
        return e;
    }
  }
  return PlatformError::Success;
}

bool isCandidate(const ViewStateSnapshot& s) noexcept { return s.open && s.visible && s.enabled; }

Rect moved(Rect frame, Rect origin) noexcept {
  return Rect{frame.x + origin.x, frame.y + origin.y, frame.width, frame.height};
}

}  // namespace

bool hasMainWebView(const WindowShell&, const WindowRecord& window) noexcept { return window.sourceMode != 2; }

Rect mainWebViewFrameOf(const WindowRecord& w) noexcept {
  return w.mainWebViewFramePinned ? w.mainWebViewFrame : Rect{0, 0, w.frame.width, w.frame.height};
}

std::string_view mainWebViewUrl(const WindowShell& shell, const WindowRecord& w) noexcept {
  if (w.webSource.present)
    return w.webSource.sourceKind == 0 ? std::string_view("orbel://inline")
                                       : std::string_view(w.webSource.text, w.webSource.textLength);
  if (w.usesDefaultSource && w.sourceMode != 2 && shell.defaultSource != nullptr)
    return shell.defaultSource->sourceKind == 0 ? std::string_view("orbel://inline")
                                                : shell.defaultSource->text.view();
  return {};
}

std::optional<std::size_t> findViewSlot(const WindowShell& shell, std::uint64_t windowId, std::string_view label) noexcept {
  for (std::size_t i = 0; i < shell.webViewCount; ++i) {
    const WebViewRecord& w = shell.webViews[i];
    if (w.open && w.windowId == windowId && w.labelText() == label) return i;
  }
  return std::nullopt;
}

void removeWebViewRecord(WindowShell& shell, std::size_t index) noexcept {
  if (index >= shell.webViewCount) return;
  // Records hold their texts inside themselves, so moving one keeps its texts with it.
  for (std::size_t i = index + 1; i < shell.webViewCount; ++i) shell.webViews[i - 1] = shell.webViews[i];
  --shell.webViewCount;
}

std::size_t listWindowViews(const WindowShell& shell, const RuntimeState& runtime, std::uint64_t windowId,
                            ViewStateSnapshot* entries, std::size_t capacity) noexcept {
  const WindowRecord* window = openWindow(shell, windowId);
  if (window == nullptr) return 0;
  std::size_t n = 0;
  if (n < capacity && hasMainWebView(shell, *window)) {
    entries[n] = webViewEntry(windowId, "main", mainWebViewUrl(shell, *window), mainWebViewFrameOf(*window),
                              window->mainWebViewLayer, false, true, window->mainViewFocused);
    if (window->mainWebViewParentLength != 0) {
      entries[n].parent = {window->mainWebViewParent, window->mainWebViewParentLength};
      entries[n].hasParent = true;
    }
    ++n;
  }
  for (std::size_t v = 0; v < nativeViewCount(runtime) && n < capacity; ++v)
    if (runtime.views[v].windowId == windowId) entries[n++] = snapshotViewState(runtime.views[v]);
  for (std::size_t i = 0; i < shell.webViewCount && n < capacity; ++i) {
    const WebViewRecord& v = shell.webViews[i];
    if (v.windowId != windowId || !v.open) continue;
    entries[n] = webViewEntry(windowId, v.labelText(), {v.url, v.urlLength}, v.frame, v.layer, v.transparent, v.bridge,
                              v.focused);
    if (v.hasParent) {
      entries[n].parent = {v.parentLabel, v.parentLabelLength};
      entries[n].hasParent = true;
    }
    ++n;
  }
  return n;
}

PlatformError applyViewFocus(WindowShell& shell, RuntimeState& runtime, std::uint64_t windowId,
                             std::string_view label) noexcept {
  if (auto w = findWindowById(shell, windowId)) shell.windows[*w].mainViewFocused = label == "main";
  for (std::size_t v = 0; v < nativeViewCount(runtime); ++v) {
    if (runtime.views[v].windowId != windowId) continue;
    if (PlatformError e = setNativeViewFocused(runtime, v, runtime.views[v].labelText() == label);
        e != PlatformError::Success)
      return e;
  }
  for (std::size_t i = 0; i < shell.webViewCount; ++i) {
    WebViewRecord& v = shell.webViews[i];
    if (v.windowId == windowId) v.focused = v.labelText() == label;
  }
  return PlatformError::Success;
}

PlatformError clearWindowFocus(WindowShell& shell, RuntimeState& runtime, std::uint64_t windowId) noexcept {
  // No view label is empty (labels are admitted with at least one byte), so this names none.
  return applyViewFocus(shell, runtime, windowId, {});
}

PlatformError repairWindowFocus(WindowShell& shell, RuntimeState& runtime, std::uint64_t windowId) noexcept {
  ViewStateSnapshot listed[kWindowViewListCapacity];
  const std::size_t count = listWindowViews(shell, runtime, windowId, listed, kWindowViewListCapacity);
  const ViewStateSnapshot* first = nullptr;
  for (std::size_t i = 0; i < count; ++i) {
    if (!isCandidate(listed[i])) continue;
    if (listed[i].focused) return PlatformError::Success;
    if (first == nullptr) first = &listed[i];
  }
  if (first != nullptr && focusViewByLabel(shell, runtime, windowId, first->label) == PlatformError::Success)
    return PlatformError::Success;
  return clearWindowFocus(shell, runtime, windowId);
}

PlatformError focusViewByLabel(WindowShell& shell, RuntimeState& runtime, std::uint64_t windowId,
                               std::string_view label) noexcept {
  const WindowRecord* window = openWindow(shell, windowId);
  if (window == nullptr) return PlatformError::WindowNotFound;
  if (PlatformError e = admitShellRequest(runtime.hooks.shellAdmission, 0, label); e != PlatformError::Success) return e;
  const bool known = (label == "main" && hasMainWebView(shell, *window)) ||
                     findViewByLabel(runtime, windowId, label).has_value() ||
                     findViewSlot(shell, windowId, label).has_value();
  if (!known) return PlatformError::ViewNotFound;
  const PlatformInterface& platform = runtime.options.platform;
  if (platform.slots.focusView == nullptr) return PlatformError::UnsupportedViewFocus;
  if (PlatformError e = platform.slots.focusView(platform.context, windowId, Text(label)); e != PlatformError::Success)
    return e;
  PlatformError e = applyViewFocus(shell, runtime, windowId, label);
  requestRuntimeFrame(runtime, 2);
  return e;
}

std::expected<ViewStateSnapshot, PlatformError> focusAdjacentView(WindowShell& shell, RuntimeState& runtime,
                                                                  std::uint64_t windowId,
                                                                  std::uint8_t direction) noexcept {
  if (openWindow(shell, windowId) == nullptr) return std::unexpected(PlatformError::WindowNotFound);
  ViewStateSnapshot listed[kWindowViewListCapacity];
  const std::size_t count = listWindowViews(shell, runtime, windowId, listed, kWindowViewListCapacity);
  std::size_t candidates[kWindowViewListCapacity];
  std::size_t n = 0;
  std::optional<std::size_t> focused;
  for (std::size_t i = 0; i < count; ++i) {
    if (!isCandidate(listed[i])) continue;
    if (listed[i].focused) focused = n;
    candidates[n++] = i;
  }
  if (n == 0) return ViewStateSnapshot{};
  std::size_t pick;
  if (direction == 0) pick = focused ? (*focused + 1) % n : 0;
  else pick = (!focused || *focused == 0) ? n - 1 : *focused - 1;
  ViewStateSnapshot chosen = listed[candidates[pick]];
  if (PlatformError e = focusViewByLabel(shell, runtime, windowId, chosen.label); e != PlatformError::Success)
    return std::unexpected(e);
  chosen.focused = true;
  return chosen;
}

std::expected<Rect, PlatformError> resolveAbsoluteFrame(const WindowShell& shell, const RuntimeState& runtime,
                                                        std::uint64_t windowId, std::string_view label,
                                                        std::uint32_t depth) noexcept {
  if (depth >= kMaxFrameResolveDepth) return std::unexpected(PlatformError::InvalidViewOptions);
  if (label == "main") {
    auto w = findWindowById(shell, windowId);
    if (!w) return std::unexpected(PlatformError::WindowNotFound);
    return mainWebViewFrameOf(shell.windows[*w]);
  }
  if (auto v = findViewByLabel(runtime, windowId, label)) {
    const ViewRecord& view = runtime.views[*v];
    if (!view.hasParent) return view.frame;
    auto parent = resolveAbsoluteFrame(shell, runtime, windowId, view.parentText(), depth + 1);
    if (!parent) return std::unexpected(parent.error());
    return moved(view.frame, *parent);
  }
  if (auto slot = findViewSlot(shell, windowId, label)) return shell.webViews[*slot].frame;
  return std::unexpected(PlatformError::ViewNotFound);
}

std::expected<Rect, PlatformError> placeWebViewFrame(const WindowShell& shell, const RuntimeState& runtime,
                                                     std::uint64_t windowId, std::optional<std::string_view> parent,
                                                     Rect frame) noexcept {
  if (!parent) return frame;
  auto origin = resolveAbsoluteFrame(shell, runtime, windowId, *parent, 0);
  if (!origin) return std::unexpected(origin.error());
  return moved(frame, *origin);
}

PlatformError repositionDescendants(WindowShell& shell, RuntimeState& runtime, std::uint64_t windowId,
                                    std::string_view label, std::uint32_t depth) noexcept {
  if (depth > kMaxRepositionDepth) return PlatformError::Success;
  for (std::size_t v = 0; v < nativeViewCount(runtime); ++v) {
    const ViewRecord& view = runtime.views[v];
    if (view.windowId != windowId || !view.hasParent || view.parentText() != label) continue;
    // Native views are placed from their parents on every resolve; only the web views below
    // them hold a stored frame that must follow.
    if (PlatformError e = repositionDescendants(shell, runtime, windowId, view.labelText(), depth + 1);
        e != PlatformError::Success)
      return e;
  }
  const PlatformInterface& platform = runtime.options.platform;
  for (std::size_t i = 0; i < shell.webViewCount; ++i) {
    WebViewRecord& web = shell.webViews[i];
    if (web.windowId != windowId || !web.hasParent || web.parentText() != label) continue;
    auto origin = resolveAbsoluteFrame(shell, runtime, windowId, label, 0);
    if (!origin) return origin.error();
    const Rect frame = moved(web.relativeFrame, *origin);
    if (platform.slots.setWebViewFrame == nullptr) return PlatformError::UnsupportedService;
    if (PlatformError e = platform.slots.setWebViewFrame(platform.context, windowId, Text(web.labelText()), frame);
        e != PlatformError::Success)
      return e;
    web.frame = frame;
    if (PlatformError e = repositionDescendants(shell, runtime, windowId, web.labelText(), depth + 1);
        e != PlatformError::Success)
      return e;
  }
  return PlatformError::Success;
}

}  // namespace ui::bridge
