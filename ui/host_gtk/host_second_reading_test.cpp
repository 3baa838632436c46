// The pointer over the top resize band of a window whose page draws its title bar, on the real
// platform: the window shows the resize cursor of the edge a press there would take, and its own
// cursor again once the pointer leaves the band.
#include "ui/host_gtk/internal/host_internal.h"
#include "ui/host_gtk/live_test_support.h"

namespace ui::host_gtk::testing_live {
namespace {

class TopBandCursorTest : public LivePlatform {};

// Moves the pointer to overlay point (x, y) of the window, as the X server would report it to
// the window's own surface, and answers the cursor the surface shows then.
GdkCursor* pointerAt(WindowEntry& entry, int x, int y) {
  GdkWindow* surface = gtk_widget_get_window(entry.window);
  int wx = 0, wy = 0;
  EXPECT_TRUE(gtk_widget_translate_coordinates(entry.overlay, entry.window, x, y, &wx, &wy));
  GdkEvent* event = gdk_event_new(GDK_MOTION_NOTIFY);
  event->motion.window = GDK_WINDOW(g_object_ref(surface));
  event->motion.send_event = TRUE;
  event->motion.time = GDK_CURRENT_TIME;
  event->motion.x = wx + 0.5;
  event->motion.y = wy + 0.5;
  gdk_event_set_device(event, gdk_seat_get_pointer(gdk_display_get_default_seat(gdk_window_get_display(surface))));
  (void)gtk_widget_event(entry.window, event);
  gdk_event_free(event);
  return gdk_window_get_cursor(surface);
}

TEST_F(TopBandCursorTest, TheBandShowsTheCursorOfItsEdgeAndLeavingItGivesTheWindowsOwnBack) {
  bool checked = false;
  run([&](const PlatformEvent& e) {
    if (e.eventKind() != PlatformEventKind::app_start) return;
    HostWindowOptions resizable;
    resizable.id = 21;
    resizable.label = "banded";
    resizable.title = "Banded";
    resizable.width = 400;
    resizable.height = 300;
    resizable.chromeStyle = 1;
    ASSERT_TRUE(createWindow(host_, resizable));
    HostWindowOptions fixed = resizable;
    fixed.id = 22;
    fixed.label = "fixed";
    fixed.resizable = false;
    ASSERT_TRUE(createWindow(host_, fixed));
    after(400, [&] {
      WindowEntry* entry = findWindow(*host_, 21);
      ASSERT_NE(entry, nullptr);
      ASSERT_NE(entry->overlay, nullptr);
      GdkDisplay* display = gtk_widget_get_display(entry->window);
      const int width = gtk_widget_get_allocated_width(entry->overlay);
      ASSERT_GT(width, 2 * kResizeBandCornerWidth);
      // The display keeps its cursors by name: the same name gives the same cursor.
      const auto named = [&](const char* name) {
        GdkCursor* c = gdk_cursor_new_from_name(display, name);
        if (c != nullptr) g_object_unref(c);
        return c;
      };
      const int top = static_cast<int>(kResizeBandHeight) - 1;
      const struct {
        int x, y;
        const char* cursor;  // null: the window's own
      } path[] = {
          {width / 2, 40, nullptr},
          {0, 0, "nw-resize"},
          {kResizeBandCornerWidth - 1, top, "nw-resize"},
          {kResizeBandCornerWidth, top, "n-resize"},
          {width / 2, 0, "n-resize"},
          {width / 2, static_cast<int>(kResizeBandHeight), nullptr},  // just below the band
          {width - kResizeBandCornerWidth, 0, "ne-resize"},
          {width - 1, top, "ne-resize"},
          {width - kResizeBandCornerWidth - 1, 0, "n-resize"},
          {width / 2, 40, nullptr},
      };
      for (const auto& p : path) {
        SCOPED_TRACE(testing::Message() << p.x << "," << p.y);
        GdkCursor* got = pointerAt(*entry, p.x, p.y);
        if (p.cursor == nullptr) {
          EXPECT_EQ(got, nullptr);
        } else {
          ASSERT_NE(named(p.cursor), nullptr) << "the cursor theme has no " << p.cursor;
          EXPECT_EQ(got, named(p.cursor));
        }
      }
      // A window the user may not resize has no band: its cursor stays its own.
      WindowEntry* still = findWindow(*host_, 22);
      ASSERT_NE(still, nullptr);
      EXPECT_EQ(pointerAt(*still, gtk_widget_get_allocated_width(still->overlay) / 2, 0), nullptr);
      EXPECT_EQ(pointerAt(*still, 0, 0), nullptr);
      checked = true;
      quit();
    });
  }, 20'000);
  EXPECT_TRUE(checked);
}

}  // namespace
}  // namespace ui::host_gtk::testing_live
