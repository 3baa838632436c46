// Keys, menus and context menus on the real windows: key presses go through GTK's own
// dispatch, so a matched shortcut is taken before the page sees the press.
#include <gdk/gdkkeysyms.h>
#include <webkit2/webkit2.h>
#include <sys/stat.h>

#include "tests/support/temp_dir.h"
#include "ui/host_gtk/live_test_support.h"

namespace ui::host_gtk::testing_live {
namespace {

// Serves a small page from a temporary folder and lets each test drive it with keys and menu
// picks. A test calls run() with a handler: app_start installs the menu or context menu and loads
// the page, the page answers with test.loaded, and only then are the widgets looked up and keys
// sent. What the handler collects is compared after run() has returned.
class InputTest : public LivePlatform {
 protected:
  void SetUp() override {
    LivePlatform::SetUp();
    root_ = dir_.file("front");
    ASSERT_EQ(mkdir(root_.c_str(), 0755), 0);
    // The page adds its keydown listener before it sends test.loaded, so a key sent in answer to
    // test.loaded cannot arrive too early to be reported.
    dir_.write("front/index.html", R"(<!doctype html><body><script>
      window.addEventListener('keydown', (e) => window.orbel.invoke('test.keydown', { key: e.key }));
      window.orbel.invoke('test.loaded', {});
    </script></body>)");
  }
  testing_support::TempDir dir_;
  std::string root_;
};

// The texts of the labels inside a widget, depth first.
void collectLabels(GtkWidget* widget, std::vector<std::string>* out) {
  if (GTK_IS_LABEL(widget)) out->emplace_back(gtk_label_get_text(GTK_LABEL(widget)));
  // A submenu hangs off its menu item and is not among the container's children, so it needs a
  // visit of its own. It is walked before the item's own child, so a menu's entries come out ahead
  // of its title.
  if (GTK_IS_MENU_ITEM(widget)) {
    GtkWidget* submenu = gtk_menu_item_get_submenu(GTK_MENU_ITEM(widget));
    if (submenu != nullptr) collectLabels(submenu, out);
  }
  if (GTK_IS_CONTAINER(widget)) {
    GList* children = gtk_container_get_children(GTK_CONTAINER(widget));
    for (GList* l = children; l != nullptr; l = l->next) collectLabels(GTK_WIDGET(l->data), out);
    // The list belongs to the caller and the widgets in it do not, so only the list is freed.
    g_list_free(children);
  }
}

// Returns the first web view found depth first, or null. The pointer is borrowed from the widget
// tree.
GtkWidget* findWebView(GtkWidget* widget) {
  if (WEBKIT_IS_WEB_VIEW(widget)) return widget;
  if (!GTK_IS_CONTAINER(widget)) return nullptr;
  GtkWidget* found = nullptr;
  GList* children = gtk_container_get_children(GTK_CONTAINER(widget));
  for (GList* l = children; l != nullptr && found == nullptr; l = l->next) found = findWebView(GTK_WIDGET(l->data));
  g_list_free(children);
  return found;
}

TEST_F(InputTest, ShortcutsAndMenuKeysAreTakenBeforeThePage) {
  const ShortcutRecord shortcut{Text("settings.open"), Text(","), ModifierFlags{true, false, false, false, false}};
  ASSERT_EQ(platform_.slots.setShortcuts(platform_.context, &shortcut, 1), PlatformError::Success);
  const MenuItemRecord items[] = {
      {Text("Reload"), Text("view.reload"), Text("f5"), ModifierFlags{}, false, 0},
  };
  // The menu points at items and at a count, so both are locals of the test and not of the
  // handler: they live through the whole run.
  const MenuRecord menu{Text("View"), items, 1};
  std::vector<std::string> keydowns, shortcuts, menuCommands, labels;
  run([&](const PlatformEvent& e) {
    if (e.eventKind() == PlatformEventKind::app_start) {
      ASSERT_EQ(platform_.slots.setMenuBar(platform_.context, &menu, 1), PlatformError::Success);
      loadFrontEnd(root_);
    }
    if (e.eventKind() == PlatformEventKind::shortcut) shortcuts.emplace_back(e.payload.shortcut.id.view());
    if (e.eventKind() == PlatformEventKind::menu_command) menuCommands.emplace_back(e.payload.menuCommand.name.view());
    BridgeRequest r;
    if (!parseBridge(e, &r)) return;
    // Every parsed request is answered before its name is looked at, so that no invoke() of the
    // page stays pending.
    reply(r, "null");
    if (r.command == "test.keydown") {
      keydowns.push_back(r.payload);
      // The quoted letter matches only the payload {"key":"x"}; the comma arrives as {"key":","}
      // and lets the run go on.
      if (r.payload.find("\"x\"") != std::string::npos) quit();
    }
    if (r.command != "test.loaded") return;
    GtkWindow* window = findToplevel("Orvane");
    // A fatal assertion leaves only this handler call, not the test; the expectations after run()
    // still execute.
    ASSERT_NE(window, nullptr);
    collectLabels(GTK_WIDGET(window), &labels);
    gtk_window_present(window);
    // Keys that match nothing go to the focused widget, so without the focus the page would not
    // see the comma and the x.
    if (GtkWidget* view = findWebView(GTK_WIDGET(window))) gtk_widget_grab_focus(view);
    sendKey(window, GDK_KEY_comma, GDK_CONTROL_MASK);
    sendKey(window, GDK_KEY_F5, GdkModifierType(0));
    // Presses nothing matches reach the page: a comma without Control, then x, whose keydown
    // ends the run.
    after(300, [&, window] {
      sendKey(window, GDK_KEY_comma, GdkModifierType(0));
      sendKey(window, GDK_KEY_x, GdkModifierType(0));
    });
  });
  EXPECT_EQ(shortcuts, (std::vector<std::string>{"settings.open"}));
  EXPECT_EQ(menuCommands, (std::vector<std::string>{"view.reload"}));
  // Whole lists are compared, so Control+comma or F5 leaking to the page would fail here, as would
  // a key delivered twice.
  EXPECT_EQ(keydowns, (std::vector<std::string>{R"({"key":","})", R"({"key":"x"})"}));
  EXPECT_NE(std::find(labels.begin(), labels.end(), "F5"), labels.end());
  EXPECT_NE(std::find(labels.begin(), labels.end(), "Reload"), labels.end());
}

// The menu item whose own label reads text, depth first.
GtkWidget* findMenuItem(GtkWidget* widget, const std::string& text) {
  if (GTK_IS_MENU_ITEM(widget)) {
    std::vector<std::string> labels;
    // Labels are taken from the item's child and not from the item. Called on the item "View",
    // collectLabels would walk the submenu first and put "Wrap" at the front, and a search for
    // "Wrap" would return "View".
    if (GtkWidget* child = gtk_bin_get_child(GTK_BIN(widget))) collectLabels(child, &labels);
    if (!labels.empty() && labels.front() == text) return widget;
    if (GtkWidget* submenu = gtk_menu_item_get_submenu(GTK_MENU_ITEM(widget))) {
      if (GtkWidget* found = findMenuItem(submenu, text)) return found;
    }
  }
  if (!GTK_IS_CONTAINER(widget)) return nullptr;
  GtkWidget* found = nullptr;
  GList* children = gtk_container_get_children(GTK_CONTAINER(widget));
  for (GList* l = children; l != nullptr && found == nullptr; l = l->next) found = findMenuItem(GTK_WIDGET(l->data), text);
  g_list_free(children);
  return found;
}

TEST_F(InputTest, MenuItemsShowTheirCheckAndGreyAndAPickKeepsTheCheck) {
  // One item for each state: checked, greyed and plain. Zoom has a key so that its greyed state
  // can be tried from the keyboard too.
  const MenuItemRecord items[] = {
      {Text("Wrap"), Text("view.wrap"), Text(""), ModifierFlags{}, false, kMenuItemChecked},
      {Text("Zoom"), Text("view.zoom"), Text("f6"), ModifierFlags{}, false, kMenuItemDisabled},
      {Text("Reload"), Text("view.reload"), Text("f5"), ModifierFlags{}, false, 0},
  };
  const MenuRecord menu{Text("View"), items, 3};
  std::vector<std::string> menuCommands;
  struct Seen {
    bool wrapChecked, wrapStillChecked, reloadIsCheck, zoomSensitive, reloadSensitive;
  } seen{};
  run([&](const PlatformEvent& e) {
    if (e.eventKind() == PlatformEventKind::app_start) {
      ASSERT_EQ(platform_.slots.setMenuBar(platform_.context, &menu, 1), PlatformError::Success);
      loadFrontEnd(root_);
    }
    if (e.eventKind() == PlatformEventKind::menu_command) {
      menuCommands.emplace_back(e.payload.menuCommand.name.view());
      if (menuCommands.back() == "view.reload") quit();
    }
    BridgeRequest r;
    if (!parseBridge(e, &r)) return;
    reply(r, "null");
    if (r.command != "test.loaded") return;
    GtkWindow* window = findToplevel("Orvane");
    ASSERT_NE(window, nullptr);
    GtkWidget* wrap = findMenuItem(GTK_WIDGET(window), "Wrap");
    GtkWidget* zoom = findMenuItem(GTK_WIDGET(window), "Zoom");
    GtkWidget* reload = findMenuItem(GTK_WIDGET(window), "Reload");
    ASSERT_NE(wrap, nullptr);
    ASSERT_NE(zoom, nullptr);
    ASSERT_NE(reload, nullptr);
    // The type is tested first because the active state can be read only from a check item.
    seen.wrapChecked = GTK_IS_CHECK_MENU_ITEM(wrap) && gtk_check_menu_item_get_active(GTK_CHECK_MENU_ITEM(wrap));
    seen.reloadIsCheck = GTK_IS_CHECK_MENU_ITEM(reload);
    seen.zoomSensitive = gtk_widget_get_sensitive(zoom);
    seen.reloadSensitive = gtk_widget_get_sensitive(reload);
    // GTK flips a check item by itself when it is activated. The read straight after expects the
    // check to be as it was before the pick.
    gtk_menu_item_activate(GTK_MENU_ITEM(wrap));
    seen.wrapStillChecked = gtk_check_menu_item_get_active(GTK_CHECK_MENU_ITEM(wrap));
    // The greyed item's key is not matched; the enabled one's is, and ends the run.
    gtk_window_present(window);
    sendKey(window, GDK_KEY_F6, GdkModifierType(0));
    sendKey(window, GDK_KEY_F5, GdkModifierType(0));
  });
  EXPECT_TRUE(seen.wrapChecked);
  EXPECT_TRUE(seen.wrapStillChecked);
  EXPECT_FALSE(seen.reloadIsCheck);
  EXPECT_FALSE(seen.zoomSensitive);
  EXPECT_TRUE(seen.reloadSensitive);
  // Wrap appears once, so keeping its check must not send a second command, and the F6 of the
  // greyed Zoom must not appear at all.
  EXPECT_EQ(menuCommands, (std::vector<std::string>{"view.wrap", "view.reload"}));
}

TEST_F(InputTest, ADismissedContextMenuAnswersChoiceZero) {
  const ContextMenuItem items[] = {{Text("Copy"), 3, true, false}, {Text(""), 0, true, true}, {Text("Paste"), 4, true, false}};
  std::vector<std::pair<std::uint64_t, std::uint32_t>> actions;
  run([&](const PlatformEvent& e) {
    if (e.eventKind() == PlatformEventKind::app_start) {
      const ContextMenuRecord first{1, Text("main"), 76, 10, 10, items, 3};
      const ContextMenuRecord second{1, Text("main"), 77, 20, 20, items, 3};
      // Two requests before the loop runs: only the last one shows.
      ASSERT_EQ(platform_.slots.showContextMenu(platform_.context, &first), PlatformError::Success);
      ASSERT_EQ(platform_.slots.showContextMenu(platform_.context, &second), PlatformError::Success);
      // The run goes on for 500 ms after the dismissal, so that a late answer to request 76 or a
      // second one to 77 would be recorded as well.
      after(300, [&] { dismissContextMenuForTesting(host_); });
      after(800, [&] { quit(); });
    }
    if (e.eventKind() == PlatformEventKind::context_menu_action) {
      actions.emplace_back(e.payload.contextMenuAction.id, e.payload.contextMenuAction.itemIndex);
      EXPECT_EQ(e.payload.contextMenuAction.label.view(), "main");
    }
  });
  // The replaced request 76 gets no answer. The 0 differs from the numbers of both named entries,
  // 3 for Copy and 4 for Paste.
  EXPECT_EQ(actions, (std::vector<std::pair<std::uint64_t, std::uint32_t>>{{77, 0}}));
}

}  // namespace
}  // namespace ui::host_gtk::testing_live
