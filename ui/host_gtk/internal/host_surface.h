// Drawing surfaces inside the host (host_surfaces.cpp): the state a drawing-surface view keeps
// beside its native view record, and the hooks the view code calls. Only ui/host_gtk includes
// this.
#pragma once

#include <gtk/gtk.h>

#include <memory>
#include <string>

#include "ui/host_gtk/gpu_surface.h"
#include "ui/host_gtk/overlay_pixels.h"

namespace ui::host_gtk {

struct Host;
struct NativeViewRecord;
struct WindowEntry;

struct DrawingSurface {
  int surfaceMode = 0;  // 0 packets or pixels, 1 pixels only
  std::shared_ptr<GpuSurface> gpu;
  OverlayPixels pixels;  // the last pixel present, B, G, R, A
  // Frame pacing.
  bool framePending = false, presentedOnce = false, explicitRequest = false, fullRedraw = false;
  std::uint64_t lastFrameNs = 0, frameCount = 0;
  double reportedWidth = -1, reportedHeight = -1, reportedScale = -1;
  std::uint32_t centerColorValid = 0, centerColor = 0, frameTimingsValid = 0;
  std::uint64_t decodeNs = 0, drawNs = 0;
  guint startTimer = 0;  // every 16 ms until the first present
  guint viewTimer = 0;   // the view's own one-shot frame timer
  // Input.
  bool buttonDown = false;
  double pointerX = 0, pointerY = 0;
  unsigned lastState = 0;  // modifier state of the last key event
  std::string composition;
  GtkIMContext* im = nullptr;
};

// The widget of a drawing surface: a GtkDrawingArea with its own GdkWindow that takes focus,
// pointer, scroll, key, crossing and focus events.
GtkWidget* makeDrawingSurfaceWidget();
// After the record is in the host's table and its widget placed.
void startDrawingSurface(Host& host, NativeViewRecord& view, int surfaceMode);
// Before the widget is destroyed.
void stopDrawingSurface(Host& host, NativeViewRecord& view);
// With the host: the frame timer and the renderer.
void destroySurfaceHost(Host& host);

// Tests only: puts an input method of the test's own in place of the view's.
bool setSurfaceInputMethodForTesting(Host& host, std::uint64_t windowId, std::string_view label, GtkIMContext* im);

}  // namespace ui::host_gtk
