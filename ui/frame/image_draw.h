// The software renderer's sampling and filtering kinds: draw_image maps a registered RGBA image
// into a rectangle (stretch, contain or cover; nearest or bilinear), shadow paints the soft
// shadow of a rounded rectangle, blur replaces a region with a Gaussian-blurred copy of what was
// drawn before it. Bilinear samples and blur weights are evaluated in double and rounded once.
#pragma once

#include <cstdint>

#include "ui/frame/pixel_blend.h"
#include "ui/frame/reference_render.h"

namespace ui::frame {

// The source rectangle in image pixels and the inclusive clamp of the pixels that may be read.
struct ImageSampleMap {
  float x, y, width, height;
  std::int64_t minX, minY, maxX, maxY;
};

[[nodiscard]] PixelRgba sampleImagePixel(const ImageSource& image, const ImageSampleMap& map, bool bilinear, float u,
                                         float v) noexcept;

[[nodiscard]] PlatformError drawImageCommand(const ReferenceRenderContext& c, const RenderPlanEntry& e,
                                             const RenderRect& area, const PixelSpan& span) noexcept;
[[nodiscard]] PlatformError drawShadowCommand(const ReferenceRenderContext& c, const RenderPlanEntry& e,
                                              const PixelSpan& span) noexcept;
[[nodiscard]] PlatformError drawBlurCommand(const ReferenceRenderContext& c, const RenderPlanEntry& e,
                                            const PixelSpan& span) noexcept;

}  // namespace ui::frame
