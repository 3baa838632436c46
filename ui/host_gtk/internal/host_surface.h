// Drawing surfaces inside the host (host_surfaces.cpp): the state a drawing-surface view keeps
// beside its native view record, and the hooks the view code calls. Only ui/host_gtk includes
// this.
#pragma once

#include <gtk/gtk.h>

#include <memory>
#include <string>
#include <vector>

#include "ui/host_gtk/host.h"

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
  // Pass-through: the regions of setWindowInputRegions in the view's logical pixels (flag 0
  // drags the window, 1 is interactive and cancels dragging at its points), and the cursor kind.
  std::vector<HostInputRegion> regions;
  int cursorKind = 0;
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
// A window that shows again: each of its drawing surfaces with a frame pending has that request
// made anew, so a frame paced at the hidden rate comes on the full-rate grid at once.
void rearmWindowFrames(Host& host, std::uint64_t windowId);

// Chrome styles 1 and 2: a capture-phase press gesture on the window that starts a resize in the
// top band and a move in a drag region of the window's drawing surfaces, and the band's own
// input-only surface above the views (WindowEntry::topBand).
void attachPassThroughGesture(WindowEntry& entry, GtkWidget* window);
// Places the band's surface over the top of the overlay and above every other surface of the
// window while the band is active (the window resizable, neither maximized nor fullscreen), and
// hides it otherwise.
void placeTopBand(WindowEntry& entry);
// Whether the point (logical pixels of the window's overlay) lies in a drag region of one of the
// window's drawing surfaces and in none of that view's interactive regions.
bool surfaceDragTest(Host& host, const WindowEntry& entry, double x, double y);
// Recomputes the input shape of every drawing surface of the window.
void updateSurfaceInputShapes(Host& host, WindowEntry& entry);

// Tests only: puts an input method of the test's own in place of the view's.
bool setSurfaceInputMethodForTesting(Host& host, std::uint64_t windowId, std::string_view label, GtkIMContext* im);

}  // namespace ui::host_gtk
