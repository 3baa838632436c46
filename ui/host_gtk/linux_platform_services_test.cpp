// Notifications and the tray against fake desktop services on the test's own session bus.
#include "ui/host_gtk/fake_desktop_services.h"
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
      {5, Text("Show"), Text("window.show"), Text(""), Text(""), false, true, 0, nullptr, 0},
      {6, Text("Quit"), Text("app.quit"), Text(""), Text(""), false, true, 0, nullptr, 0},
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

}  // namespace
}  // namespace ui::host_gtk::testing_live
