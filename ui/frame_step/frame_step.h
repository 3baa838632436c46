// The frame step: one frame of a canvas view, run on the UI thread for each gpu_surface_frame
// event. It keeps the view's surface, timing, first-frame and input-latency figures, compiles the
// view's canvas frame with GPU planning (on the in-memory platform and the Linux host, which also
// presents it as pixels; elsewhere the report comes from what the view holds), commits what the next frame compares with, reports the frame to the
// application as a gpu_surface_frame runtime event and flushes accessibility.
//
// Stages in order: media-surface upload, lookup, bookkeeping, scroll momentum, widget motions,
// the reveal transition and settling offsets, tooltip timers, pending canvas events, surface
// properties, the canvas frame, scroll drivers, the report, input latency, accessibility. Split
// panes, tooltip placement, semantics and accessibility publication are other subsystems' calls
// and do nothing until those are built.
#pragma once

#include <cstdint>

#include "ui/runtime/host_descriptor.h"
#include "ui/runtime/platform_event.h"
#include "ui/runtime/runtime_state.h"

namespace ui::frame {

inline constexpr std::uint64_t kDefaultFrameIntervalNs = 16'666'667;

[[nodiscard]] PlatformError runFrameStep(RuntimeState& state, const HostDescriptor& descriptor,
                                         const GpuSurfaceFramePayload& frame) noexcept;

// Whether canvas frames are compiled: on the in-memory platform named "null", and wherever
// start-up set the option (the Linux host, which also has them presented as pixels right after
// the compile: present_stage.h).
[[nodiscard]] bool compilesCanvasFrames(const RuntimeState& state) noexcept;

// The whole-view half of marking a view dirty: the view's rectangle joins the dirty list while it
// holds fewer than 8, and a frame is requested.
void invalidateWholeView(RuntimeState& state, std::size_t viewIndex) noexcept;

// Sets the layer's frame step and media-surface upload entries, and the widget layer and
// ancestor clip entries its scroll stages call.
void installFrameStepServices(LayerServices& services) noexcept;

}  // namespace ui::frame
