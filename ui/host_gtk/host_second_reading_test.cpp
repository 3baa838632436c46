// The top resize band of a window whose page draws its title bar, on the real platform: the
// window shows the resize cursor of the edge a press there would take, its own cursor again once
// the pointer leaves the band, and a drag from the band resizes that edge.
#include <cstdint>
#include <functional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "ui/host_gtk/internal/host_internal.h"
#include "ui/host_gtk/live_test_support.h"
#include "ui/host_gtk/x_input_support.h"

namespace ui::host_gtk::testing_live {
namespace {

class TopBandCursorTest : public LivePlatform {
 protected:
  // Runs then once cond holds, looking every 20 ms (the run's own limit ends a wait that never
  // ends).
  static void when(std::function<bool()> cond, std::function<void()> then) {
    if (cond()) return then();
    after(20, [cond = std::move(cond), then = std::move(then)]() mutable { when(std::move(cond), std::move(then)); });
  }
};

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


// A real drag from each side of the band's two inner bounds, up and outwards by 40 pixels: an end
// resizes its corner (the window grows in width and height), the middle only the top edge.
TEST_F(TopBandCursorTest, ADragFromTheBandsEndsResizesTheCornersAndFromItsMiddleTheTop) {
  if (!xTestAvailable()) GTEST_SKIP() << "the display has no XTest";
  struct Drag {
    const char* part;
    int column;  // from the left edge, or from the right one when negative
    int dx;
    const char* cursor;
  };
  const Drag drags[] = {{"left end", kResizeBandCornerWidth - 1, -40, "nw-resize"},
                        {"middle's left", kResizeBandCornerWidth, -40, "n-resize"},
                        {"middle's right", -kResizeBandCornerWidth - 1, 40, "n-resize"},
                        {"right end", -kResizeBandCornerWidth, 40, "ne-resize"}};
  std::size_t next = 0;
  int width0 = 0, height0 = 0, x = 0;
  std::vector<std::string> seen;
  std::function<void()> step;
  const auto window = [&] { return GTK_WINDOW(findWindow(*host_, 31)->window); };
  const auto size = [&] {
    int w = 0, h = 0;
    gtk_window_get_size(window(), &w, &h);
    return std::pair{w, h};
  };
  const auto grabbed = [&] {
    GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(window()));
    return gdk_display_device_is_grabbed(display, gdk_seat_get_pointer(gdk_display_get_default_seat(display))) != FALSE;
  };
  run([&](const PlatformEvent& e) {
    if (e.eventKind() != PlatformEventKind::app_start) return;
    HostWindowOptions o;
    o.id = 31;
    o.label = "dragged";
    o.title = "Dragged";
    o.x = 300;
    o.y = 300;
    o.width = 400;
    o.height = 300;
    o.chromeStyle = 1;
    ASSERT_TRUE(createWindow(host_, o));
    step = [&] {
      if (next == std::size(drags)) return quit();
      const Drag& d = drags[next];
      WindowEntry* entry = findWindow(*host_, 31);
      const int width = gtk_widget_get_allocated_width(entry->overlay);
      x = d.column >= 0 ? d.column : width + d.column;
      std::tie(width0, height0) = size();
      // The pointer there (its real motion shows the edge's cursor: looked at before the first
      // drag only, since an X server without a window manager, where the toolkit makes the
      // resize itself, sends the window no motion after one), the press taken (the pointer
      // held), one move, in the widget's place before the drag; the release once the window has
      // followed it.
      xPointerTo(entry->overlay, x, 1);
      when([&] {
        if (next != 0) return true;
        GdkWindow* surface = gtk_widget_get_window(GTK_WIDGET(window()));
        GdkCursor* want = gdk_cursor_new_from_name(gdk_window_get_display(surface), drags[next].cursor);
        if (want != nullptr) g_object_unref(want);  // the display keeps it
        return want != nullptr && gdk_window_get_cursor(surface) == want;
      }, [&] { xButton(1, true); });
      when([&] { return grabbed(); }, [&] {
        xPointerTo(findWindow(*host_, 31)->overlay, x + drags[next].dx, 1 - 40);
        when([&] { return size().second != height0; }, [&] {
          xButton(1, false);
          after(200, [&] {  // the release taken before the next press
            const auto [w, h] = size();
            seen.push_back(std::string(drags[next].part) + ": " + std::to_string(w - width0) + "x" +
                           std::to_string(h - height0));
            ++next;
            step();
          });
        });
      });
    };
    when([&] { return findWindow(*host_, 31) != nullptr && gtk_widget_get_mapped(GTK_WIDGET(window())); }, step);
  }, 20'000);
  EXPECT_EQ(seen, (std::vector<std::string>{"left end: 40x40", "middle's left: 0x40", "middle's right: 0x40",
                                            "right end: 40x40"}));
}

// A drag that starts where the band does not reach leaves the window's size alone: just below
// the band, and anywhere along the top of a window the user may not resize (which has no band).
TEST_F(TopBandCursorTest, ADragFromBelowTheBandOrOnAFixedWindowResizesNothing) {
  if (!xTestAvailable()) GTEST_SKIP() << "the display has no XTest";
  struct Press {
    const char* where;
    std::uint64_t window;
    int row;
  };
  const Press presses[] = {{"just below the band", 51, static_cast<int>(kResizeBandHeight)},
                           {"the top of a fixed window", 52, 1}};
  std::size_t next = 0;
  int width0 = 0, height0 = 0;
  std::vector<std::string> seen;
  std::function<void()> step;
  const auto window = [&](std::uint64_t id) { return GTK_WINDOW(findWindow(*host_, id)->window); };
  const auto size = [&](std::uint64_t id) {
    int w = 0, h = 0;
    gtk_window_get_size(window(id), &w, &h);
    return std::pair{w, h};
  };
  run([&](const PlatformEvent& e) {
    if (e.eventKind() != PlatformEventKind::app_start) return;
    HostWindowOptions o;
    o.id = 51;
    o.label = "below";
    o.title = "Below";
    o.x = 300;
    o.y = 300;
    o.width = 400;
    o.height = 300;
    o.chromeStyle = 1;
    ASSERT_TRUE(createWindow(host_, o));
    o.id = 52;
    o.label = "fixed";
    o.x = 760;
    o.resizable = false;
    ASSERT_TRUE(createWindow(host_, o));
    step = [&] {
      if (next == std::size(presses)) return quit();
      const Press& p = presses[next];
      GtkWidget* overlay = findWindow(*host_, p.window)->overlay;
      const int x = gtk_widget_get_allocated_width(overlay) / 2;
      std::tie(width0, height0) = size(p.window);
      xPointerTo(overlay, x, p.row);
      after(100, [&, x] {
        xButton(1, true);
        // Nothing grabs the pointer here (that is the point), so the move follows the press
        // after a pause instead of after a grab.
        after(200, [&, x] {
          xPointerTo(findWindow(*host_, presses[next].window)->overlay, x, presses[next].row - 40);
          after(300, [&] {
            xButton(1, false);
            after(200, [&] {
              const auto [w, h] = size(presses[next].window);
              seen.push_back(std::string(presses[next].where) + ": " + std::to_string(w - width0) + "x" +
                             std::to_string(h - height0));
              ++next;
              step();
            });
          });
        });
      });
    };
    when([&] {
      return findWindow(*host_, 51) != nullptr && findWindow(*host_, 52) != nullptr &&
             gtk_widget_get_mapped(GTK_WIDGET(window(51))) && gtk_widget_get_mapped(GTK_WIDGET(window(52)));
    }, step);
  }, 20'000);
  EXPECT_EQ(seen, (std::vector<std::string>{"just below the band: 0x0", "the top of a fixed window: 0x0"}));
}

}  // namespace
}  // namespace ui::host_gtk::testing_live
