// Host scroll drivers: the host scrolls a canvas view's scroll container itself and reports the
// driver's new offset (gpu_surface_scroll_driver). The view remembers up to 16 drivers' last
// offsets (a 17th is applied but not recorded); when the driver id names a scroll container, its
// content moves to the offset (overlays and its own anchored popups stay), the semantic tree is
// rebuilt, tooltips are reconciled, the visible part is marked dirty and a canvas_widget_scroll
// event follows. Events for unknown views, unknown or non-scrolling widgets and empty viewports
// change nothing. UI thread only.
#pragma once

#include "ui/runtime/host_descriptor.h"
#include "ui/runtime/platform_event.h"
#include "ui/runtime/platform_error.h"
#include "ui/runtime/runtime_state.h"

namespace ui::input {

[[nodiscard]] PlatformError applyScrollDriverEvent(RuntimeState& state, const HostDescriptor& descriptor,
                                                   const GpuSurfaceScrollDriverPayload& payload) noexcept;

}  // namespace ui::input
