#include "ui/automation/front_end_reload.h"

#include <cstring>

#include "ui/bridge/bridge_router.h"
#include "ui/bridge/window_shell.h"

namespace ui::automation {
namespace {

PlatformError locateSource(const HostDescriptor& descriptor, WindowSource& out) noexcept {
  if (descriptor.frontEndLocator != nullptr) {
    out = WindowSource{};
    return descriptor.frontEndLocator(descriptor.context, &descriptor, &out);
  }
  const FrontEndLocator& own = descriptor.mainWindowSource.frontEndLocator;
  if (own.locate != nullptr) {
    out = WindowSource{};
    return own.locate(own.context, &out);
  }
  out = descriptor.mainWindowSource;
  return PlatformError::Success;
}

// Copies the source into stored, every limit checked before anything is written.
PlatformError storeSource(bridge::StoredWindowSource& stored, const WindowSource& source) noexcept {
  const Text paths[3] = {source.rootPath, source.entryDocument, source.origin};
  const bool pathsPresent = source.pathsPresent != 0;
  if (source.text.size > bridge::kMaxWindowSourceBytes) return PlatformError::WindowSourceTooLarge;
  if (pathsPresent)
    for (const Text& p : paths)
      if (p.size > bridge::kMaxWindowSourcePathBytes) return PlatformError::WindowSourceTooLarge;
  // The source may already live in stored (a window following the main source): move, not copy.
  if (source.text.size != 0) std::memmove(stored.text, source.text.data, source.text.size);
  stored.textLength = source.text.size;
  for (int i = 0; i < 3; ++i) {
    stored.pathLengths[i] = pathsPresent ? paths[i].size : 0;
    if (pathsPresent && paths[i].size != 0) std::memmove(stored.paths[i], paths[i].data, paths[i].size);
  }
  stored.pathsPresent = pathsPresent;
  stored.flags = pathsPresent ? source.flags : 0;
  stored.sourceKind = static_cast<std::uint8_t>(source.sourceKind & 3);
  stored.present = true;
  return PlatformError::Success;
}

PlatformError load(const PlatformInterface& platform, std::uint64_t windowId, const WindowSource& source) noexcept {
  if (platform.slots.loadWindowWebView != nullptr)
    return platform.slots.loadWindowWebView(platform.context, windowId, &source);
  if (windowId == 1 && platform.slots.loadMainWebView != nullptr)
    return platform.slots.loadMainWebView(platform.context, &source);
  return PlatformError::UnsupportedService;
}

}  // namespace

PlatformError reloadFrontEnd(RuntimeState& state, const HostDescriptor& descriptor) noexcept {
  auto* router = static_cast<bridge::BridgeRouter*>(state.bridge);
  if (router == nullptr || router->shell == nullptr || !router->shell->webLayerBuilt)
    return PlatformError::WebViewLayerNotBuilt;
  bridge::WindowShell& shell = *router->shell;
  WindowSource located{};
  if (PlatformError e = locateSource(descriptor, located); failed(e)) return e;
  if (PlatformError e = storeSource(shell.defaultSourceStore, located); failed(e)) return e;
  shell.defaultSourceView = shell.defaultSourceStore.view();
  const WindowSource& main = shell.defaultSourceView;
  const PlatformInterface& platform = state.options.platform;
  if (shell.windowCount == 0) return load(platform, 1, main);
  for (std::size_t i = 0; i < shell.windowCount; ++i) {
    bridge::WindowRecord& w = shell.windows[i];
    if (!w.open) continue;
    if (!w.webSource.present || w.usesDefaultSource)
      if (PlatformError e = storeSource(w.webSource, main); failed(e)) return e;
    if (PlatformError e = load(platform, w.id, w.webSource.view()); failed(e)) return e;
  }
  return PlatformError::Success;
}

}  // namespace ui::automation
