// Notifications and the tray against fake desktop services on the test's own session bus.
#include "ui/host_gtk/fake_desktop_services.h"
#include "ui/host_gtk/internal/host_internal.h"
#include "ui/host_gtk/live_test_support.h"

namespace ui::host_gtk::testing_live {
namespace {

using ServicesTest = LivePlatform;

Notification notice(const std::string& title) {
  Notification n{};
  static std::string storedTitle;
  storedTitle = title;
  n.id = Text("n1");
  n.title = Text(storedTitle);
  n.subtitle = Text("Sub");
  n.body = Text("Body");
  n.actionLabel = Text("Open");
  n.actionCommand = Text("notes.open");
  return n;
}

TEST_F(ServicesTest, ANotificationReachesTheServerAndItsActionComesBack) {
  FakeNotificationServer server;
  ASSERT_TRUE(server.owned());
  std::vector<std::string> commands;
  std::vector<FakeNotificationServer::Notice> seen;
  run([&](const PlatformEvent& e) {
    if (e.eventKind() == PlatformEventKind::app_start) {
      // An action label without its command is refused.
      Notification half = notice("Title");
      half.actionCommand = Text("", 0);
      EXPECT_EQ(platform_.slots.showNotification(platform_.context, &half), PlatformError::UnsupportedService);
      const Notification n = notice(std::string(100, 'T'));
      ASSERT_EQ(platform_.slots.showNotification(platform_.context, &n), PlatformError::Success);
      seen = server.notices();
      ASSERT_EQ(seen.size(), 1u);
      server.invokeAction(seen[0].id + 1, "default");  // another notification's action: ignored
      server.invokeAction(seen[0].id, "default");
    }
    if (e.eventKind() == PlatformEventKind::notification_command) {
      commands.emplace_back(e.payload.notificationCommand.name.view());
      after(200, [&] { quit(); });
    }
  }, 15'000);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].summary, std::string(63, 'T'));
  // The server draws actions as buttons: the label is on the button, not repeated in the body.
  EXPECT_EQ(seen[0].body, "Sub\nBody");
  EXPECT_EQ(seen[0].actions, (std::vector<std::string>{"default", "Open"}));
  EXPECT_EQ(commands, (std::vector<std::string>{"notes.open"}));
}

// A server that reads the body as markup is given the body's text escaped, so what the user
// typed (a task title with "&" or "<") shows as typed; one that does not is given it as it is.
// (A host asks the server's capabilities once, so each server has a test of its own.)
class NotificationBodyTest : public ServicesTest {
 protected:
  std::string bodySeenBy(bool markup) {
    FakeNotificationServer server(markup);
    EXPECT_TRUE(server.owned());
    std::vector<FakeNotificationServer::Notice> seen;
    run([&](const PlatformEvent& e) {
      if (e.eventKind() != PlatformEventKind::app_start) return;
      Notification n = notice("Fix A & B");
      n.subtitle = Text("Fix <A> & \"B\"");
      EXPECT_EQ(platform_.slots.showNotification(platform_.context, &n), PlatformError::Success);
      seen = server.notices();
      quit();
    }, 15'000);
    if (seen.size() != 1) return "(" + std::to_string(seen.size()) + " notices)";
    EXPECT_EQ(seen[0].summary, "Fix A & B");
    return seen[0].body;
  }
};

TEST_F(NotificationBodyTest, AServerThatReadsMarkupIsGivenTheBodyEscaped) {
  EXPECT_EQ(bodySeenBy(true), "Fix &lt;A&gt; &amp; &quot;B&quot;\nBody");
}

TEST_F(NotificationBodyTest, AServerThatReadsPlainTextIsGivenTheBodyAsItIs) {
  EXPECT_EQ(bodySeenBy(false), "Fix <A> & \"B\"\nBody");
}

TEST_F(ServicesTest, WithoutDesktopServicesNotificationsAndTheTrayAreUnsupported) {
  run([&](const PlatformEvent& e) {
    if (e.eventKind() != PlatformEventKind::app_start) return;
    const Notification n = notice("Title");
    EXPECT_EQ(platform_.slots.showNotification(platform_.context, &n), PlatformError::UnsupportedService);
    TrayOptions tray{};
    tray.tooltip = Text("Orvane");
    EXPECT_EQ(platform_.slots.updateTray(platform_.context, 1, &tray), PlatformError::UnsupportedService);
    EXPECT_FALSE(trayLive(host_));
    quit();
  }, 15'000);
}

TEST_F(ServicesTest, WithATrayHideOnCloseHidesAndATrayPickRaisesItsAction) {
  FakeStatusNotifierWatcher watcher;
  ASSERT_TRUE(watcher.owned());
  std::vector<bool> hiddenFrames;
  std::vector<std::uint32_t> actions;
  std::vector<std::string> trayCommands;
  const TrayMenuItem items[] = {
      {5, Text("Show"), Text("window.show"), Text(""), Text(""), false, true, 0, nullptr, 0, ModifierFlags{}},
      {6, Text("Quit"), Text("app.quit"), Text(""), Text(""), false, true, 0, nullptr, 0, ModifierFlags{}},
  };
  run([&](const PlatformEvent& e) {
    if (e.eventKind() == PlatformEventKind::app_start) {
      TrayOptions tray{};
      tray.tooltip = Text("Orvane");
      tray.menuCommand = Text("tray.opening");
      tray.items = items;
      tray.itemCount = 2;
      ASSERT_EQ(platform_.slots.updateTray(platform_.context, 1, &tray), PlatformError::Success);
      ASSERT_TRUE(trayLive(host_));
      ASSERT_TRUE(setWindowOption(host_, 1, 1));
      after(300, [&] {
        GtkWindow* window = findToplevel("Orvane");
        ASSERT_NE(window, nullptr);
        gtk_window_close(window);
        watcher.clickMenuItemLater("Quit");
      });
    }
    if (e.eventKind() == PlatformEventKind::window_frame_changed && e.payload.windowFrame.id == 1) {
      hiddenFrames.push_back(e.payload.windowFrame.hidden);
    }
    if (e.eventKind() == PlatformEventKind::tray_command) {
      trayCommands.emplace_back(e.payload.trayCommand.name.view());
      EXPECT_TRUE(actions.empty()) << "the menu command comes as the menu opens, before the pick";
    }
    if (e.eventKind() == PlatformEventKind::tray_action) {
      actions.push_back(e.payload.trayAction.itemId);
      quit();
    }
  }, 20'000);
  EXPECT_EQ(actions, (std::vector<std::uint32_t>{6}));
  EXPECT_EQ(trayCommands, (std::vector<std::string>{"tray.opening"}));
  ASSERT_FALSE(hiddenFrames.empty());
  EXPECT_TRUE(hiddenFrames.back());
  EXPECT_FALSE(watcher.items().empty());
}

// The tray's rows reach the host with their shortcut's modifiers and the runtime's separator
// rule: a key takes a tray item's action only with the modifiers the item names, and a label-less
// row of a kind other than plain (its presentation bit aside) is a separator that takes none.
TEST_F(ServicesTest, ATrayItemsShortcutNeedsItsModifiersAndASeparatorRowTakesNoKey) {
  FakeStatusNotifierWatcher watcher;
  ASSERT_TRUE(watcher.owned());
  std::vector<std::string> actions;
  const TrayMenuItem items[] = {
      {5, Text("Open"), Text("window.show"), Text(""), Text("O"), false, true, 0, nullptr, 0,
       ModifierFlags{true, false, false, false, true}},
      {7, Text(""), Text(""), Text(""), Text(""), false, true, 1, nullptr, 0, ModifierFlags{}},
      {8, Text(""), Text("tray.info"), Text(""), Text("i"), false, true, 4, nullptr, 0, ModifierFlags{}},
      {9, Text(""), Text("tray.rule"), Text(""), Text("p"), false, true, 5, nullptr, 0, ModifierFlags{}},
      {10, Text("Usage"), Text("tray.usage"), Text(""), Text("u"), false, true, 1, nullptr, 0, ModifierFlags{}},
  };
  run([&](const PlatformEvent& e) {
    if (e.eventKind() == PlatformEventKind::app_start) {
      TrayOptions tray{};
      tray.tooltip = Text("Orvane");
      tray.items = items;
      tray.itemCount = std::size(items);
      ASSERT_EQ(platform_.slots.updateTray(platform_.context, 1, &tray), PlatformError::Success);
      after(300, [&] {
        GtkWindow* window = findToplevel("Orvane");
        ASSERT_NE(window, nullptr);
        gtk_window_present(window);
        // Each press as "key:" and the items whose action it raised.
        const auto press = [&](const char* name, guint key, GdkModifierType state) {
          actions.push_back(name);
          sendKey(window, key, state);
        };
        press("o", GDK_KEY_o, GdkModifierType(0));  // without the item's modifiers
        press("ctrl+shift+o", GDK_KEY_o, GdkModifierType(GDK_CONTROL_MASK | GDK_SHIFT_MASK));
        press("p", GDK_KEY_p, GdkModifierType(0));  // a separator row's key
        press("i", GDK_KEY_i, GdkModifierType(0));
        press("u", GDK_KEY_u, GdkModifierType(0));
        after(300, [&] { quit(); });
      });
    }
    if (e.eventKind() == PlatformEventKind::tray_action) actions.push_back(std::to_string(e.payload.trayAction.itemId));
  }, 20'000);
  EXPECT_EQ(actions, (std::vector<std::string>{"o", "ctrl+shift+o", "5", "p", "i", "8", "u", "10"}));
  std::vector<bool> separators;
  for (const TrayItemEntry& entry : host_->trayMenuItems) separators.push_back(entry.item.separator);
  EXPECT_EQ(separators, (std::vector<bool>{false, true, false, true, false}));
  ASSERT_FALSE(host_->trayMenuItems.empty());
  EXPECT_EQ(host_->trayMenuItems[0].item.modifiers, 1u | 16u) << "primary and shift";
}

}  // namespace
}  // namespace ui::host_gtk::testing_live
