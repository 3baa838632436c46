/*
 * Locates the web source again, stores it in the window shell as the default and loads it through
 * the platform interface. The default is replaced before the loads begin, so a failed load leaves
 * the new one in place.
 */
#include "ui/automation/front_end_reload.h"

#include "ui/bridge/bridge_router.h"
#include "ui/bridge/startup_web_source.h"
#include "ui/bridge/window_shell.h"

namespace ui::automation {

PlatformError reloadFrontEnd(RuntimeState& state, const HostDescriptor& descriptor) noexcept {
  auto* router = static_cast<bridge::BridgeRouter*>(state.bridge);
  if (router == nullptr || router->shell == nullptr || !router->shell->webLayerBuilt)
    return PlatformError::WebViewLayerNotBuilt;
  bridge::WindowShell& shell = *router->shell;
  WindowSource located{};
  if (PlatformError e = bridge::locateWebSource(descriptor, located); failed(e)) return e;
  if (PlatformError e = bridge::storeWebSource(shell.defaultSourceStore, located); failed(e)) return e;
  shell.defaultSourceView = shell.defaultSourceStore.view();
  const WindowSource& main = shell.defaultSourceView;
  const PlatformInterface& platform = state.options.platform;
  // With no window records, the load goes to window id 1.
  if (shell.windowCount == 0) return bridge::loadWindowWebSource(platform, 1, main);
  for (std::size_t i = 0; i < shell.windowCount; ++i) {
    bridge::WindowRecord& w = shell.windows[i];
    if (!w.open) continue;
    if (!w.webSource.present || w.usesDefaultSource)
      if (PlatformError e = bridge::storeWebSource(w.webSource, main); failed(e)) return e;
    // A window with a source of its own skips the copy above but is still loaded again, from that
    // source.
    if (PlatformError e = bridge::loadWindowWebSource(platform, w.id, w.webSource.view()); failed(e)) return e;
  }
  return PlatformError::Success;
}

}  // namespace ui::automation
