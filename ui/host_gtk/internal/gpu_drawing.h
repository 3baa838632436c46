// The command loop of a drawing surface's frame on cairo (gpu_drawing.cpp) and its text
// commands (gpu_text.cpp). Only the surface calls these.
#pragma once

#include <cairo.h>

#include <map>
#include <memory>
#include <vector>

#include "ui/host_gtk/gpu_packet.h"
#include "ui/host_gtk/gpu_renderer.h"
#include "ui/host_gtk/gpu_surface.h"

namespace ui::host_gtk {

struct DrawContext {
  cairo_t* cr;
  cairo_surface_t* target;  // the frame surface `cr` draws on
  double width, height, scale;
  const GpuRenderer& renderer;
  const std::map<std::uint64_t, std::shared_ptr<const GpuImageRecord>>& bindings;
  std::map<std::uint64_t, GpuBitmapEntry>& bitmaps;
};

// Draws the list in order, skipping commands outside `area` when one is given. False when a
// command fails; what came before it stays drawn.
bool drawCommandList(DrawContext& context, const std::vector<const GpuCommand*>& list, const GpuRect* area);

// A text command, after its clip and transform are in place.
bool drawTextCommand(DrawContext& context, const GpuCommand& command);

// Geometry helpers shared by the two files.
GpuRect normalised(const GpuRect& r) noexcept;
void rectClip(cairo_t* cr, const GpuRect& r);  // an aliased, axis-aligned clip
double clamp01(double v) noexcept;

}  // namespace ui::host_gtk
