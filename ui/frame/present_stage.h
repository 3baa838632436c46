// The present stage of a canvas frame on a platform that shows canvas views as pixels: after the
// frame step compiled and committed a view's frame, the frame is drawn on the CPU into the view's
// kept RGBA buffer (all of it when its pixel size changed, else what the frame repaints) and the
// buffer goes to the platform's updateOverlayView, partial unless the frame repaints in full,
// with the frame's damage rectangle and scale. A frame that repaints nothing presents nothing.
//
// The kept buffers belong to the calling thread (the UI thread), one per runtime and view id;
// presentedPixelsForTesting shows the last one a view presented.
#pragma once

#include <cstdint>
#include <span>

#include "ui/frame/canvas_frame.h"
#include "ui/runtime/runtime_state.h"

namespace ui::frame {

// Bits of RuntimeOptions::canvasFrameOptions.
inline constexpr std::uint8_t kCompileCanvasFrames = 1u << 0;
inline constexpr std::uint8_t kPresentCanvasPixels = 1u << 1;

// What start-up sets for a platform: "null" compiles; "linux" compiles and presents as pixels.
[[nodiscard]] std::uint8_t canvasFrameOptionsFor(std::string_view platformName) noexcept;

[[nodiscard]] bool presentsCanvasPixels(const RuntimeState& state) noexcept;

// `entries` are the compiled plan's entries (drawn, so scaled in place). The error of the draw
// or of the platform's slot, UnsupportedService when the slot is empty.
[[nodiscard]] PlatformError presentCanvasFrame(RuntimeState& state, std::size_t viewIndex, const CanvasFramePlan& plan,
                                               RenderPlanEntry* entries, float scale) noexcept;

struct PresentedPixels {
  std::uint64_t width = 0, height = 0;
  std::span<const std::uint8_t> rgba;
};
[[nodiscard]] PresentedPixels presentedPixelsForTesting(const RuntimeState& state, std::uint64_t viewId) noexcept;

}  // namespace ui::frame
