// The software renderer's per-command drawing: one plan entry of a compiled frame (its opacity,
// transform and device bounds already folded in by planning) drawn into an RGBA surface. The
// frame rendering clears the surface and hands it every plan entry in order; the first non-zero
// status ends the frame, with the earlier commands left drawn.
//
// ReferenceRenderUnsupportedCommand answers a kind outside 5-14, a path past the rasteriser's
// limits, an image whose pixels are shorter than its size, and a blur without a snapshot buffer;
// a text layout failure (other than too many lines) passes its own status through.
#pragma once

#include <cstdint>

#include "ui/frame/path_raster.h"
#include "ui/frame/render_planning.h"
#include "ui/runtime/canvas_render_state.h"

namespace ui::frame {

struct FontRecord;
struct RasterCache;

// A face of the frame's font table.
struct FontTableEntry {
  std::uint64_t face;
  const FontRecord* font;
};

struct ReferenceRenderContext {
  std::uint64_t width, height;
  std::uint8_t* pixels;  // width x height x 4 bytes
  std::uint64_t pixelBytes;
  std::uint8_t* snapshot;  // the scratch a blur reads; null when shorter than the surface
  std::uint64_t snapshotBytes;
  EdgeList* edges;  // the working area of path commands
  const ImageSource* images = nullptr;  // the frame's image table
  std::uint64_t imageCount = 0;
  const FontTableEntry* fonts = nullptr;  // faces not listed use the embedded fonts
  std::uint64_t fontCount = 0;
  RasterCache* rasterCache = nullptr;  // optional store of drawn pictures (raster_cache.h)
};

// x, y, width, height with a presence byte; present when only a damaged area is drawn.
struct FrameClip {
  float x, y, width, height;
  std::uint8_t present;
};

[[nodiscard]] PlatformError drawReferenceCommand(const ReferenceRenderContext& context, const RenderPlanEntry& entry,
                                                 const FrameClip& clip) noexcept;

}  // namespace ui::frame
