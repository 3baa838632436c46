// Tests only: real pointer, wheel and key input from the X server (x_input_support_test.cpp).
#pragma once

#include <gtk/gtk.h>

#include <initializer_list>

namespace ui::host_gtk::testing_live {

// Whether the display offers XTest.
bool xTestAvailable();
// Moves the pointer to (x, y), logical pixels of the widget.
void xPointerTo(GtkWidget* widget, double x, double y);
// Presses or releases an X button: 1 left, 2 middle, 3 right, 4 and 5 a wheel notch up and down.
void xButton(unsigned button, bool press);
// Presses or releases the key of a keyval.
void xKey(guint keyval, bool press);
// Presses the modifiers in order, taps the key, and releases the modifiers in reverse.
void xTap(guint keyval, std::initializer_list<guint> modifiers = {});
// Unmaps or maps a top-level window behind the toolkit's back, as a window manager iconifies and
// restores it: GTK takes the unmap for the iconified state and the map for its end.
void xSetMapped(GtkWidget* window, bool mapped);
// Replaces the window manager's state list of a top-level window (atom names such as
// "_NET_WM_STATE_FULLSCREEN"), as a window manager does when it maximizes, makes fullscreen or
// restores it: GTK reads the window's state from that list.
void xSetWindowStates(GtkWidget* window, std::initializer_list<const char*> states);

}  // namespace ui::host_gtk::testing_live
