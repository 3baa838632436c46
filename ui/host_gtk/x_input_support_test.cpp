// Real input for the display tests: the X server's XTest extension makes the events, so they
// reach GTK through its own device handling exactly as a user's do. GTK's gdk_test_simulate_*
// sends core events with XSendEvent instead, which a display using XInput 2 never selects: only
// the pointer warp they make arrives. Kept apart from the tests because the X headers define
// names (Success, None) that the platform's own types use.
#include <gdk/gdkx.h>
#include <X11/Xatom.h>
#include <X11/extensions/XTest.h>

#include <iterator>
#include <vector>

#include "ui/host_gtk/x_input_support.h"

namespace ui::host_gtk::testing_live {
namespace {

Display* xDisplay() { return gdk_x11_display_get_xdisplay(gdk_display_get_default()); }

}  // namespace

bool xTestAvailable() {
  int event = 0, error = 0, major = 0, minor = 0;
  return XTestQueryExtension(xDisplay(), &event, &error, &major, &minor) != 0;
}

void xPointerTo(GtkWidget* widget, double x, double y) {
  GdkWindow* window = gtk_widget_get_window(widget);
  int ox = 0, oy = 0;
  gdk_window_get_origin(window, &ox, &oy);
  GtkAllocation a;
  gtk_widget_get_allocation(widget, &a);
  if (!gtk_widget_get_has_window(widget)) ox += a.x, oy += a.y;
  const int scale = gdk_window_get_scale_factor(window);
  XTestFakeMotionEvent(xDisplay(), -1, static_cast<int>((ox + x) * scale), static_cast<int>((oy + y) * scale), 0);
  XFlush(xDisplay());
}

void xButton(unsigned button, bool press) {
  XTestFakeButtonEvent(xDisplay(), button, press ? True : False, 0);
  XFlush(xDisplay());
}

void xKey(guint keyval, bool press) {
  const KeyCode code = XKeysymToKeycode(xDisplay(), keyval);
  XTestFakeKeyEvent(xDisplay(), code, press ? True : False, 0);
  XFlush(xDisplay());
}

void xTap(guint keyval, std::initializer_list<guint> modifiers) {
  for (guint m : modifiers) xKey(m, true);
  xKey(keyval, true);
  xKey(keyval, false);
  for (auto it = std::rbegin(modifiers); it != std::rend(modifiers); ++it) xKey(*it, false);
}

void xSetMapped(GtkWidget* window, bool mapped) {
  GdkWindow* gdkWindow = gtk_widget_get_window(window);
  Display* display = GDK_DISPLAY_XDISPLAY(gdk_window_get_display(gdkWindow));
  if (mapped) {
    XMapWindow(display, GDK_WINDOW_XID(gdkWindow));
  } else {
    XUnmapWindow(display, GDK_WINDOW_XID(gdkWindow));
  }
  XFlush(display);
}

void xSetWindowStates(GtkWidget* window, std::initializer_list<const char*> states) {
  GdkWindow* gdkWindow = gtk_widget_get_window(window);
  Display* display = GDK_DISPLAY_XDISPLAY(gdk_window_get_display(gdkWindow));
  std::vector<Atom> atoms;
  for (const char* name : states) atoms.push_back(XInternAtom(display, name, False));
  XChangeProperty(display, GDK_WINDOW_XID(gdkWindow), XInternAtom(display, "_NET_WM_STATE", False), XA_ATOM, 32,
                  PropModeReplace, reinterpret_cast<const unsigned char*>(atoms.data()), static_cast<int>(atoms.size()));
  XFlush(display);
}

}  // namespace ui::host_gtk::testing_live
