// Whether this session draws with a GPU. WebKit composites pages with OpenGL by default; on a
// machine without a GPU that GL is a software rasteriser (Mesa's llvmpipe), whose shaders cost
// far more CPU than WebKit's own software drawing, and whose threads start in every process that
// makes a context. The web views then draw without GL.
#pragma once

#include <string>
#include <string_view>

namespace ui::host_gtk {

struct RenderEnvironment {
  std::string libglAlwaysSoftware;  // LIBGL_ALWAYS_SOFTWARE
  std::string galliumDriver;        // GALLIUM_DRIVER
  bool renderNode = false;          // a /dev/dri/renderD* device this user may open
};

// The session's environment and render devices (driFolder: where the render nodes are).
RenderEnvironment readRenderEnvironment(const char* driFolder = "/dev/dri");

// True when the only GL this session has is a software one: no render node, Mesa told to render
// in software (LIBGL_ALWAYS_SOFTWARE set to a true value), or a software Gallium driver chosen
// (llvmpipe, softpipe, swrast).
bool softwareRenderingOnly(const RenderEnvironment& environment);

}  // namespace ui::host_gtk
