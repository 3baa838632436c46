// The window as a desktop expects it, on the real platform: the window manager's close asks the
// page when the page decides, the web view's context menu keeps only the text items, reload keys
// reach nothing, and a window placed at a position reports that same position.
#include <sys/stat.h>

#include <map>

#include "tests/support/temp_dir.h"
#include "ui/host_gtk/internal/host_internal.h"
#include "ui/host_gtk/live_test_support.h"
#include "ui/host_gtk/x_input_support.h"

namespace ui::host_gtk::testing_live {
namespace {

class WindowMannersTest : public LivePlatform {
 protected:
  void SetUp() override {
    LivePlatform::SetUp();
    root_ = dir_.file("front");
    ASSERT_EQ(mkdir(root_.c_str(), 0755), 0);
    dir_.write("front/index.html",
               "<!doctype html><script>"
               "window.orbel.on('window:close_requested', () => window.orbel.invoke('test.closeAsked', {}));"
               "window.addEventListener('keydown', (e) => window.orbel.invoke('test.key', { key: e.key }));"
               "window.orbel.invoke('test.ready', {});</script>");
  }
  testing_support::TempDir dir_;
  std::string root_;
};

TEST_F(WindowMannersTest, TheWindowManagersCloseAsksThePageThatDecides) {
  int asked = 0;
  bool openAfterAsk = false;
  run([&](const PlatformEvent& e) {
    if (e.eventKind() == PlatformEventKind::app_start) loadFrontEnd(root_);
    BridgeRequest r;
    if (!parseBridge(e, &r)) return;
    reply(r, "null");
    if (r.command == "test.ready") {
      ASSERT_TRUE(setWindowOption(host_, 1, 2));
      GtkWindow* window = findToplevel("Orvane");
      ASSERT_NE(window, nullptr);
      gtk_window_close(window);  // the delete event Alt+F4 or the taskbar sends
    }
    if (r.command == "test.closeAsked") {
      ++asked;
      openAfterAsk = findToplevel("Orvane") != nullptr;
      quit();
    }
  }, 20'000);
  EXPECT_EQ(asked, 1);
  EXPECT_TRUE(openAfterAsk) << "the window closed before the page was asked";
}

TEST_F(WindowMannersTest, WithoutThePageDecidingTheWindowManagersCloseCloses) {
  bool closed = false;
  run([&](const PlatformEvent& e) {
    if (e.eventKind() == PlatformEventKind::app_start) loadFrontEnd(root_);
    BridgeRequest r;
    if (parseBridge(e, &r) && r.command == "test.ready") {
      reply(r, "null");
      GtkWindow* window = findToplevel("Orvane");
      ASSERT_NE(window, nullptr);
      gtk_window_close(window);  // the last window gone ends the run
    }
    if (e.eventKind() == PlatformEventKind::window_frame_changed && !e.payload.windowFrame.open) closed = true;
  }, 20'000);
  EXPECT_TRUE(closed);
  EXPECT_EQ(findToplevel("Orvane"), nullptr);
}

// A context menu as WebKit builds it for a spot, handed to the web view's own "context-menu"
// handler; answers whether a menu would show and the stock actions left in it.
std::pair<bool, std::vector<WebKitContextMenuAction>> offer(WebKitWebView* view,
                                                            std::vector<WebKitContextMenuAction> actions) {
  WebKitContextMenu* menu = webkit_context_menu_new();
  for (WebKitContextMenuAction a : actions) {
    if (a == WEBKIT_CONTEXT_MENU_ACTION_NO_ACTION)
      webkit_context_menu_append(menu, webkit_context_menu_item_new_separator());
    else
      webkit_context_menu_append(menu, webkit_context_menu_item_new_from_stock_action(a));
  }
  GdkEvent* event = gdk_event_new(GDK_BUTTON_PRESS);
  event->button.button = GDK_BUTTON_SECONDARY;
  WebKitHitTestResult* hit = nullptr;
  gboolean handled = FALSE;
  g_signal_emit_by_name(view, "context-menu", menu, event, hit, &handled);
  gdk_event_free(event);
  std::vector<WebKitContextMenuAction> left;
  for (GList* l = webkit_context_menu_get_items(menu); l != nullptr; l = l->next) {
    auto* item = WEBKIT_CONTEXT_MENU_ITEM(l->data);
    left.push_back(webkit_context_menu_item_is_separator(item) ? WEBKIT_CONTEXT_MENU_ACTION_NO_ACTION
                                                                : webkit_context_menu_item_get_stock_action(item));
  }
  g_object_unref(menu);
  return {handled == FALSE, left};
}

TEST_F(WindowMannersTest, TheContextMenuKeepsOnlyTheTextItemsAndReloadKeysReachNothing) {
  std::vector<std::string> keys;
  run([&](const PlatformEvent& e) {
    if (e.eventKind() == PlatformEventKind::app_start) loadFrontEnd(root_);
    BridgeRequest r;
    if (!parseBridge(e, &r)) return;
    reply(r, "null");
    if (r.command == "test.key") {
      keys.push_back(r.payload);
      if (r.payload == R"({"key":"a"})") quit();
    }
    if (r.command != "test.ready") return;
    WebViewRecord* main = findWebViewRecord(*host_, 1, "main");
    ASSERT_NE(main, nullptr);
    constexpr auto sep = WEBKIT_CONTEXT_MENU_ACTION_NO_ACTION;
    // On the page's background: only a browser's items, so no menu at all.
    const auto background = offer(main->webView, {WEBKIT_CONTEXT_MENU_ACTION_GO_BACK, WEBKIT_CONTEXT_MENU_ACTION_GO_FORWARD,
                                                  WEBKIT_CONTEXT_MENU_ACTION_STOP, WEBKIT_CONTEXT_MENU_ACTION_RELOAD, sep,
                                                  WEBKIT_CONTEXT_MENU_ACTION_INSPECT_ELEMENT});
    EXPECT_FALSE(background.first);
    // On selected text: Copy stays, with no separator left dangling.
    const auto selection = offer(main->webView, {WEBKIT_CONTEXT_MENU_ACTION_COPY, sep, WEBKIT_CONTEXT_MENU_ACTION_RELOAD, sep,
                                                 WEBKIT_CONTEXT_MENU_ACTION_INSPECT_ELEMENT});
    EXPECT_TRUE(selection.first);
    EXPECT_EQ(selection.second, (std::vector<WebKitContextMenuAction>{WEBKIT_CONTEXT_MENU_ACTION_COPY}));
    // In an editable field: the editing items and their separators.
    const auto field = offer(main->webView, {WEBKIT_CONTEXT_MENU_ACTION_CUT, WEBKIT_CONTEXT_MENU_ACTION_COPY,
                                             WEBKIT_CONTEXT_MENU_ACTION_PASTE, WEBKIT_CONTEXT_MENU_ACTION_DELETE, sep,
                                             WEBKIT_CONTEXT_MENU_ACTION_SELECT_ALL, sep,
                                             WEBKIT_CONTEXT_MENU_ACTION_OPEN_LINK, WEBKIT_CONTEXT_MENU_ACTION_DOWNLOAD_LINK_TO_DISK});
    EXPECT_TRUE(field.first);
    EXPECT_EQ(field.second, (std::vector<WebKitContextMenuAction>{
                                WEBKIT_CONTEXT_MENU_ACTION_CUT, WEBKIT_CONTEXT_MENU_ACTION_COPY, WEBKIT_CONTEXT_MENU_ACTION_PASTE,
                                WEBKIT_CONTEXT_MENU_ACTION_DELETE, sep, WEBKIT_CONTEXT_MENU_ACTION_SELECT_ALL}));
    // The reload keys end at the window; a plain key after them reaches the page.
    GtkWindow* window = findToplevel("Orvane");
    ASSERT_NE(window, nullptr);
    gtk_widget_grab_focus(GTK_WIDGET(main->webView));
    sendKey(window, GDK_KEY_F5, GdkModifierType(0));
    sendKey(window, GDK_KEY_r, GDK_CONTROL_MASK);
    sendKey(window, GDK_KEY_R, GdkModifierType(GDK_CONTROL_MASK | GDK_SHIFT_MASK));
    sendKey(window, GDK_KEY_a, GdkModifierType(0));
  }, 20'000);
  EXPECT_EQ(keys, (std::vector<std::string>{R"({"key":"a"})"}));
}

// A double click on a drag area reaches the page as a double click (the page maximises the
// window on it). Under a window manager the move a press starts takes the pointer, so the second
// press of a double click starts none; this X server has no window manager.
TEST_F(WindowMannersTest, ADoubleClickOnADragAreaReachesThePage) {
  if (!xTestAvailable()) GTEST_SKIP() << "no XTest";
  dir_.write("front/bar.html",
             "<!doctype html><body style='margin:0'><header data-native-window-drag style='height:60px'>bar</header><script>"
             "document.querySelector('header').addEventListener('dblclick', () => window.orbel.invoke('test.dblclick', {}));"
             "window.orbel.invoke('test.ready', {});</script></body>");
  std::vector<std::string> seen;
  run([&](const PlatformEvent& e) {
    if (e.eventKind() == PlatformEventKind::app_start) {
      WindowSource source{};
      source.text = Text("orbel://app");
      source.rootPath = Text(root_);
      source.entryDocument = Text("bar.html");
      source.origin = Text("orbel://app");
      source.flags = 1;
      source.pathsPresent = 1;
      source.sourceKind = 2;
      ASSERT_EQ(platform_.slots.loadMainWebView(platform_.context, &source), PlatformError::Success);
    }
    BridgeRequest r;
    if (!parseBridge(e, &r)) return;
    reply(r, "null");
    seen.push_back(r.command);
    if (r.command == "test.ready") {
      after(500, [&] {
        WebViewRecord* main = findWebViewRecord(*host_, 1, "main");
        ASSERT_NE(main, nullptr);
        xPointerTo(GTK_WIDGET(main->webView), 100, 30);
        for (int i = 0; i < 2; ++i) {
          xButton(1, true);
          xButton(1, false);
        }
      });
    }
    if (r.command == "test.dblclick") quit();
  }, 15'000);
  EXPECT_EQ(seen, (std::vector<std::string>{"test.ready", "test.dblclick"}));
}

// A window opened at the position the previous one reported, again and again, stays where the
// first one was: the position saved is the one the window is placed by, for a window with the
// page's title bar and for one the window manager decorates.
TEST_F(WindowMannersTest, AWindowOpenedAtItsReportedPositionStaysThere) {
  std::map<int, std::vector<std::pair<double, double>>> reported;  // by chrome style
  std::uint64_t id = 10;
  std::function<void(int, double, double)> open = [&](int chromeStyle, double x, double y) {
    HostWindowOptions o;
    o.id = ++id;
    o.label = "placed" + std::to_string(id);
    o.title = "Placed";
    o.x = x;
    o.y = y;
    o.width = 300;
    o.height = 200;
    o.chromeStyle = chromeStyle;
    ASSERT_TRUE(createWindow(host_, o));
    // Read once the window is on screen and has settled.
    after(400, [&, placed = id, chromeStyle] {
      WindowEntry* entry = findWindow(*host_, placed);
      ASSERT_NE(entry, nullptr);
      const double nx = entry->x, ny = entry->y;
      reported[chromeStyle].emplace_back(nx, ny);
      closeWindow(host_, placed);
      if (reported[chromeStyle].size() < 3) open(chromeStyle, nx, ny);
      else if (chromeStyle == 1) open(0, 200, 150);
      else quit();
    });
  };
  run([&](const PlatformEvent& e) {
    if (e.eventKind() == PlatformEventKind::app_start) open(1, 200, 150);
  }, 20'000);
  const std::vector<std::pair<double, double>> stays(3, {200, 150});
  EXPECT_EQ(reported[1], stays) << "the page's own title bar";
  EXPECT_EQ(reported[0], stays) << "decorated by the window manager";
}

// A press in the top band resizes the corner it falls in (each end as wide as the band is
// high) or the top edge between them, and the pointer there shows that edge's cursor.
TEST(TopResizeBand, ItsEndsResizeTheCornersAndShowTheirCursors) {
  constexpr int kWidth = 1180;
  const struct {
    int x;
    GdkWindowEdge edge;
    const char* cursor;
  } cases[] = {
      {0, GDK_WINDOW_EDGE_NORTH_WEST, "nw-resize"},
      {kResizeBandCornerWidth - 1, GDK_WINDOW_EDGE_NORTH_WEST, "nw-resize"},
      {kResizeBandCornerWidth, GDK_WINDOW_EDGE_NORTH, "n-resize"},
      {kWidth / 2, GDK_WINDOW_EDGE_NORTH, "n-resize"},
      {kWidth - kResizeBandCornerWidth - 1, GDK_WINDOW_EDGE_NORTH, "n-resize"},
      {kWidth - kResizeBandCornerWidth, GDK_WINDOW_EDGE_NORTH_EAST, "ne-resize"},
      {kWidth - 1, GDK_WINDOW_EDGE_NORTH_EAST, "ne-resize"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.x);
    EXPECT_EQ(topBandEdge(c.x, kWidth), c.edge);
    EXPECT_STREQ(topBandCursorName(topBandEdge(c.x, kWidth)), c.cursor);
  }
}

}  // namespace
}  // namespace ui::host_gtk::testing_live
