// Screenshots of a canvas view drawn on the CPU: measureFramePixels says how large the image of a
// view will be, renderFrameToPixels compiles the view's frame with a full repaint and draws every
// plan entry into the caller's RGBA buffer (rows of width x 4 bytes, top row first).
//
// A render never reads a clock: the frame number and time are the view's last stored frame
// index and timestamp (0 before any frame). The clear colour is the view's background colour.
// The plan and the path working area are per-thread blocks allocated on a thread's first render;
// nothing is allocated per frame. A thread that cannot get their pages (or the frame compile's)
// gets OutOfMemory, with the pixel buffer untouched, and its next render tries again.
//
// Use (the replay's and automation's pattern):
//   FramePixelSize size = measureFramePixels(state, windowId, label, scale);
//   ... two buffers of size.bytes ...
//   RenderedFrame frame = renderFrameToPixels(state, windowId, label, scale, pixels, n, scratch, n);
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "ui/frame/canvas_frame.h"
#include "ui/runtime/canvas_render_state.h"
#include "ui/runtime/runtime_state.h"

namespace ui::frame {

inline constexpr double kMaxFramePixels = 16384;

struct FrameScale {
  float value = 1;
  bool present = false;  // absent, not finite or not above 0: 1
};

struct FramePixelSize {
  std::uint64_t width, height, bytes;
  PlatformError error;
};

struct RenderedFrame {
  std::uint64_t width, height;
  std::uint8_t* pixels;
  std::uint64_t bytes;
  PlatformError error;
};

// ceil(scale x size) on both axes; each must be finite, above 0 and at most 16,384, else
// InvalidGpuSurfacePixels with zero sizes.
[[nodiscard]] FramePixelSize computePixelSize(float width, float height, float scale) noexcept;

// The same through a frame coordination hook (kind 5) when one is given: its flag bit 10 refuses
// the size, else its three answer values are width, height and byte length.
[[nodiscard]] FramePixelSize computePixelSize(float width, float height, ExtensionHook coordination,
                                              float scale) noexcept;

[[nodiscard]] float effectiveFrameScale(const FrameScale& scale) noexcept;

[[nodiscard]] FramePixelSize measureFramePixels(RuntimeState& state, std::uint64_t windowId, std::string_view label,
                                                FrameScale scale) noexcept;

// ReferenceRenderSurfaceTooSmall when the pixel buffer is short; a short scratch is not used
// (and a blur then cannot be drawn).
[[nodiscard]] RenderedFrame renderFrameToPixels(RuntimeState& state, std::uint64_t windowId, std::string_view label,
                                                FrameScale scale, std::uint8_t* pixels, std::uint64_t pixelCapacity,
                                                std::uint8_t* scratch, std::uint64_t scratchCapacity) noexcept;

// Clears and draws a compiled frame of the view into an RGBA buffer of `size`: all of it for a
// full repaint (or when `full`), else the frame's damage rectangle; a frame with neither leaves
// the buffer as it is. `entries` are the plan's entries, scaled in place by `scale`.
[[nodiscard]] PlatformError drawCompiledFrame(RuntimeState& state, std::size_t viewIndex, const CanvasFramePlan& plan,
                                              RenderPlanEntry* entries, float scale, const FramePixelSize& size,
                                              std::uint8_t* pixels, std::uint8_t* scratch,
                                              std::uint64_t scratchCapacity, bool full) noexcept;

// Whether the calling thread has mapped its render scratch.
[[nodiscard]] bool renderScratchMappedForTesting() noexcept;

// Registers an image for draw_image commands until the image registry is built (16 at most,
// NoSpaceLeft past them). The pixels are borrowed.
[[nodiscard]] PlatformError addImageSourceForTesting(RuntimeState& state, const ImageSource& image) noexcept;

// Fills the layer's two screenshot entries. They name a view by its index; the render draws at
// the scale the calling thread last measured that view with.
void installFrameLayerServices(LayerServices& services) noexcept;

}  // namespace ui::frame
