// The top resize band of a window whose page draws its title bar, on the real platform: the
// window shows the resize cursor of the edge a press there would take, its own cursor again once
// the pointer leaves the band, and a drag from the band resizes that edge.
#include <cstdint>
#include <functional>
#include <initializer_list>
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

// The display keeps its cursors by name: the same name gives the same cursor (null when the
// cursor theme has none of that name).
GdkCursor* namedCursor(GdkDisplay* display, const char* name) {
  GdkCursor* c = gdk_cursor_new_from_name(display, name);
  if (c != nullptr) g_object_unref(c);
  return c;
}

// Whether the real pointer shows the named cursor: that of the surface under it, or of its
// nearest ancestor that has one.
bool pointerShows(GdkDisplay* display, const char* name) {
  GdkWindow* under = gdk_device_get_window_at_position(gdk_seat_get_pointer(gdk_display_get_default_seat(display)),
                                                       nullptr, nullptr);
  while (under != nullptr && gdk_window_get_cursor(under) == nullptr) under = gdk_window_get_parent(under);
  GdkCursor* want = namedCursor(display, name);
  return want != nullptr && under != nullptr && gdk_window_get_cursor(under) == want;
}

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


// The band's surface lives as long as the window's: an unrealized window has none (the old one
// is gone, not merely hidden), realized again it has a new one, and it goes with the window.
TEST_F(TopBandCursorTest, TheBandsSurfaceGoesWithTheWindowsOwn) {
  bool checked = false;
  run([&](const PlatformEvent& e) {
    if (e.eventKind() != PlatformEventKind::app_start) return;
    HostWindowOptions options;
    options.id = 23;
    options.label = "banded";
    options.title = "Banded";
    options.width = 400;
    options.height = 300;
    options.chromeStyle = 1;
    ASSERT_TRUE(createWindow(host_, options));
    after(300, [&] {
      WindowEntry* entry = findWindow(*host_, 23);
      ASSERT_NE(entry, nullptr);
      ASSERT_NE(entry->topBand, nullptr);
      gpointer first = entry->topBand;
      g_object_add_weak_pointer(G_OBJECT(entry->topBand), &first);
      gtk_widget_hide(entry->window);
      gtk_widget_unrealize(entry->window);
      EXPECT_EQ(entry->topBand, nullptr);
      EXPECT_EQ(first, nullptr) << "the unrealized window's band surface is still alive";
      if (first != nullptr) g_object_remove_weak_pointer(G_OBJECT(first), &first);
      gtk_widget_realize(entry->window);
      ASSERT_NE(entry->topBand, nullptr);
      gpointer second = entry->topBand;
      g_object_add_weak_pointer(G_OBJECT(entry->topBand), &second);
      EXPECT_TRUE(closeWindow(host_, 23));
      EXPECT_EQ(second, nullptr) << "the closed window's band surface is still alive";
      if (second != nullptr) g_object_remove_weak_pointer(G_OBJECT(second), &second);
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
      when([&] { return next != 0 || pointerShows(gtk_widget_get_display(GTK_WIDGET(window())), drags[next].cursor); },
           [&] { xButton(1, true); });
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

// A page in the main web view of a page-drawn window, and a walk through steps: each one acts
// (moves the real pointer, presses or releases its button, changes the window's state) and the
// walk goes on once its condition holds. What the page hears of the pointer is its title: the
// presses it took ("down x,y", in order), a bar, then the last motion it took ("move x,y").
class PagedBandTest : public TopBandCursorTest {
 protected:
  struct Step {
    std::string name;
    std::function<void()> act;
    std::function<bool()> done;
  };

  static constexpr const char* kRecorder =
      "<script>var downs=[],last='';function show(){document.title=downs.join(' ')+'|'+last;}"
      "document.onmousemove=function(e){last='move '+e.clientX+','+e.clientY;show();};"
      "document.onmousedown=function(e){downs.push('down '+e.clientX+','+e.clientY);show();};</script>";

  WebViewRecord* page(std::uint64_t id) { return findWebViewRecord(*host_, id, "main"); }
  GtkWidget* overlay(std::uint64_t id) { return findWindow(*host_, id)->overlay; }
  GdkDisplay* display(std::uint64_t id) { return gtk_widget_get_display(findWindow(*host_, id)->window); }
  std::string title(std::uint64_t id) {
    const char* t = webkit_web_view_get_title(page(id)->webView);
    return t != nullptr ? t : "";
  }
  std::pair<int, int> size(std::uint64_t id) {
    int w = 0, h = 0;
    gtk_window_get_size(GTK_WINDOW(findWindow(*host_, id)->window), &w, &h);
    return {w, h};
  }

  // Opens window `id` of chrome style 1 with `body` as its page and walks `steps` once the page
  // is shown; answers the names of the steps reached.
  std::vector<std::string> walk(std::uint64_t id, bool resizable, const std::string& body, std::vector<Step> steps) {
    const std::string html = "<html><body style='margin:0;height:100vh;cursor:text'>" + body + kRecorder + "</body></html>";
    std::vector<std::string> reached;
    std::size_t next = 0;
    std::function<void()> go;
    run([&](const PlatformEvent& e) {
      if (e.eventKind() != PlatformEventKind::app_start) return;
      HostWindowOptions o;
      o.id = id;
      o.label = "paged";
      o.title = "Paged";
      o.x = 300;
      o.y = 300;
      o.width = 400;
      o.height = 300;
      o.chromeStyle = 1;
      o.resizable = resizable;
      ASSERT_TRUE(createWindow(host_, o));
      WebViewSource source;
      source.source = html;
      source.sourceKind = 0;
      ASSERT_EQ(loadWebViewIntoWindow(host_, id, source), 1);
      go = [&] {
        if (next == steps.size()) return quit();
        steps[next].act();
        when(steps[next].done, [&] {
          reached.push_back(steps[next].name);
          ++next;
          after(50, go);
        });
      };
      when([&] {
        WebViewRecord* p = page(id);
        return p != nullptr && p->webView != nullptr && gtk_widget_get_mapped(GTK_WIDGET(p->webView)) &&
               !webkit_web_view_is_loading(p->webView) && title(id) == "";
      }, [&] { after(200, go); });
    }, 30'000);
    return reached;
  }

  Step pointerTo(std::uint64_t id, int x, int y, const char* cursor, std::string heard = {}) {
    return {std::to_string(x) + "," + std::to_string(y) + " " + cursor, [this, id, x, y] { xPointerTo(overlay(id), x, y); },
            [this, id, cursor, heard] {
              return pointerShows(display(id), cursor) && (heard.empty() || title(id).ends_with("|" + heard));
            }};
  }
  // A press and release where the pointer is, then a pause that lets the page hear of both.
  Step click(std::uint64_t id, std::string downs) {
    return {"click: " + downs, [] {
              xButton(1, true);
              xButton(1, false);
            },
            [this, id, downs] { return title(id).starts_with(downs + "|"); }};
  }
};

// Over the page the band is the window's: the real pointer in it shows the resize cursor of the
// edge a press there would take, and the page's own cursors (a text cursor, a link's pointer)
// are back as soon as it leaves the band; the page hears of no motion or press in the band, and
// of every one below it.
TEST_F(PagedBandTest, OverThePageTheBandShowsItsCursorsAndThePageKeepsItsOwnBelowIt) {
  if (!xTestAvailable()) GTEST_SKIP() << "the display has no XTest";
  const int row = static_cast<int>(kResizeBandHeight);  // the first row below the band
  const auto reached =
      walk(71, true, "<div style='height:40px;cursor:pointer'></div>",
           {pointerTo(71, 200, 100, "text", "move 200,100"),
            pointerTo(71, 200, 20, "pointer", "move 200,20"),
            pointerTo(71, 0, 0, "nw-resize"),
            pointerTo(71, kResizeBandCornerWidth - 1, row - 1, "nw-resize"),
            pointerTo(71, kResizeBandCornerWidth, row - 1, "n-resize"),
            pointerTo(71, 200, 1, "n-resize"),
            pointerTo(71, 400 - kResizeBandCornerWidth, 0, "ne-resize"),
            pointerTo(71, 399, row - 1, "ne-resize"),
            pointerTo(71, 200, row, "pointer", "move 200," + std::to_string(row)),
            pointerTo(71, 200, 1, "n-resize"),
            pointerTo(71, 200, 150, "text", "move 200,150"),
            pointerTo(71, 200, row, "pointer", "move 200," + std::to_string(row)),
            click(71, "down 200," + std::to_string(row))});
  EXPECT_EQ(reached.size(), 13u) << "last step reached: " << (reached.empty() ? "none" : reached.back());
}

// A press in the band over the page resizes the top edge and never reaches the page; the next
// press below the band does.
TEST_F(PagedBandTest, APressInTheBandOverThePageResizesTheTopAndOneBelowItReachesThePage) {
  if (!xTestAvailable()) GTEST_SKIP() << "the display has no XTest";
  const int row = static_cast<int>(kResizeBandHeight);
  std::pair<int, int> before;
  const std::string below = "down 200," + std::to_string(row);
  const auto reached = walk(
      72, true, "",
      {pointerTo(72, 200, 100, "text", "move 200,100"), pointerTo(72, 200, 1, "n-resize"),
       {"pressed in the band",
        [&] {
          before = size(72);
          xButton(1, true);
        },
        [&] {
          GdkDisplay* d = display(72);
          return gdk_display_device_is_grabbed(d, gdk_seat_get_pointer(gdk_display_get_default_seat(d))) != FALSE;
        }},
       {"dragged up", [&] { xPointerTo(overlay(72), 200, 1 - 40); }, [&] { return size(72).second != before.second; }},
       {"released", [] { xButton(1, false); }, [&] { return size(72).second == before.second + 40; }},
       pointerTo(72, 200, row, "text", "move 200," + std::to_string(row)),
       click(72, below)});
  EXPECT_EQ(reached.size(), 7u) << "last step reached: " << (reached.empty() ? "none" : reached.back());
  if (reached.size() == 7u) {
    EXPECT_EQ(size(72).first, before.first);
  }
}

// A window the user may not resize has no band: the page's cursor shows along the top row and a
// press there reaches the page.
TEST_F(PagedBandTest, AFixedWindowLeavesTheTopRowToThePage) {
  if (!xTestAvailable()) GTEST_SKIP() << "the display has no XTest";
  const auto fixed = walk(73, false, "",
                          {pointerTo(73, 200, 100, "text", "move 200,100"), pointerTo(73, 0, 0, "text", "move 0,0"),
                           pointerTo(73, 200, 1, "text", "move 200,1"), click(73, "down 200,1")});
  EXPECT_EQ(fixed.size(), 4u) << "fixed: last step reached: " << (fixed.empty() ? "none" : fixed.back());
}

// Nor has a maximized or a fullscreen window a band, until it is restored.
TEST_F(PagedBandTest, AMaximizedOrFullscreenWindowLeavesTheTopRowToThePageUntilRestored) {
  if (!xTestAvailable()) GTEST_SKIP() << "the display has no XTest";
  const auto stateIs = [this](GdkWindowState state) {
    return [this, state] {
      const GdkWindowState now = gdk_window_get_state(gtk_widget_get_window(findWindow(*host_, 74)->window));
      return (now & (GDK_WINDOW_STATE_MAXIMIZED | GDK_WINDOW_STATE_FULLSCREEN)) == state;
    };
  };
  const auto states = [this](std::initializer_list<const char*> names) {
    return [this, names] { xSetWindowStates(findWindow(*host_, 74)->window, names); };
  };
  const auto reached = walk(
      74, true, "",
      {pointerTo(74, 200, 100, "text", "move 200,100"),
       {"maximized", states({"_NET_WM_STATE_MAXIMIZED_VERT", "_NET_WM_STATE_MAXIMIZED_HORZ"}),
        stateIs(GDK_WINDOW_STATE_MAXIMIZED)},
       pointerTo(74, 0, 0, "text", "move 0,0"), pointerTo(74, 200, 1, "text", "move 200,1"),
       click(74, "down 200,1"),
       // The maximized window has lost its border, so a band left where it lay before would
       // now cover these rows.
       pointerTo(74, 200, 8, "text", "move 200,8"), pointerTo(74, 200, 100, "text", "move 200,100"),
       {"fullscreen", states({"_NET_WM_STATE_FULLSCREEN"}), stateIs(GDK_WINDOW_STATE_FULLSCREEN)},
       pointerTo(74, 399, 0, "text", "move 399,0"), click(74, "down 200,1 down 399,0"),
       pointerTo(74, 200, 100, "text", "move 200,100"),
       {"restored", states({}), stateIs(GdkWindowState{})},
       pointerTo(74, 0, 0, "nw-resize"), pointerTo(74, 200, 1, "n-resize")});
  EXPECT_EQ(reached.size(), 14u) << "last step reached: " << (reached.empty() ? "none" : reached.back());
}

// A child web view made over the top of the window after the band, and one moved up the stack,
// lie below the band: the pointer in the band shows its cursors over them too.
TEST_F(PagedBandTest, AChildViewMadeOrRestackedAfterTheBandLiesBelowIt) {
  if (!xTestAvailable()) GTEST_SKIP() << "the display has no XTest";
  const auto child = [this](const char* label) {
    return [this, label] {
      WebViewRecord* r = findWebViewRecord(*host_, 75, label);
      return r != nullptr && r->webView != nullptr && gtk_widget_get_mapped(GTK_WIDGET(r->webView));
    };
  };
  const auto make = [this](const char* label) {
    return [this, label] {
      ChildWebViewOptions o{75, label, "about:blank", 0, 0, 400, 100, 0, false, false, false};
      EXPECT_TRUE(createWebViewHost(host_, o));
    };
  };
  const auto reached = walk(
      75, true, "",
      {pointerTo(75, 200, 100, "text", "move 200,100"), pointerTo(75, 0, 0, "nw-resize"),
       {"made one", make("first"), child("first")}, pointerTo(75, 200, 1, "n-resize"),
       {"made another", make("second"), child("second")}, pointerTo(75, 399, 0, "ne-resize"),
       {"moved the first up", [this] { EXPECT_TRUE(layerChildWebView(host_, 75, "first", 5)); }, [] { return true; }},
       pointerTo(75, 0, 1, "nw-resize")});
  EXPECT_EQ(reached.size(), 8u) << "last step reached: " << (reached.empty() ? "none" : reached.back());
}

}  // namespace
}  // namespace ui::host_gtk::testing_live
