// The "reload" command: the front end's source is asked for afresh (the descriptor's locator, the
// main source's own locator, else its fixed source), kept as the main source, and loaded again
// into every open window's web view "main" that has no source of its own or follows the main
// source. The first error ends the reload; windows already reloaded stay reloaded.
#pragma once

#include "ui/runtime/host_descriptor.h"
#include "ui/runtime/runtime_state.h"

namespace ui::automation {

// WebViewLayerNotBuilt without web views, WindowSourceTooLarge (a text over 65,536 bytes or a
// path over 4,096), the locator's error, UnsupportedService without a load operation, or the
// platform's error.
PlatformError reloadFrontEnd(RuntimeState& state, const HostDescriptor& descriptor) noexcept;

}  // namespace ui::automation
