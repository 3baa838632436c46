#include "app/shell/app_composition.h"

#include <gtest/gtest.h>

#include "app/base/app_log.h"
#include "app/shell/driven_primary_test.h"
#include "ui/bridge/window_shell.h"

namespace app::shell::testing {
namespace {

std::string trayItems(const ui::null_platform::TrayEntry& tray) {
  std::string out;
  for (std::size_t i = 0; i < tray.itemCount; ++i) {
    const auto& item = tray.items[i];
    out += std::to_string(item.itemId) + " " + std::string(item.label.view()) + " " + std::string(item.command.view()) + ";";
  }
  return out;
}

TEST(ComposeOnStart, BindsWindowOneOpensTheEngineComposesTheStoresAndInstallsTheTray) {
  TestHome home;
  const std::string result = runDriven(home, [](Driven& d) {
    ASSERT_EQ(d.start(), ui::PlatformError::Success);
    ComposedApplication& app = d.app();
    EXPECT_TRUE(app.started);
    ASSERT_NE(app.host, nullptr);
    EXPECT_NE(app.host->runtime, nullptr);
    ASSERT_NE(app.workbench, nullptr);
    EXPECT_EQ(app.workbench->sessionHost, app.host);
    ASSERT_NE(app.workbench->stores, nullptr);
    EXPECT_EQ(app.workbench->historyHealth, 1);  // a fresh state root: ready
    EXPECT_NE(app.executor, nullptr);
    EXPECT_TRUE(app.modelsEnabled);
    EXPECT_EQ(d.connection().workbench, app.workbench);

    // The tray request as the platform received it.
    ASSERT_EQ(d.platform.trayCount, 1u);
    const auto& tray = d.platform.trays[0];
    EXPECT_EQ(tray.id, kTrayId);
    EXPECT_EQ(tray.tooltip.view(), "Orvane");
    EXPECT_EQ(tray.icon.view(), "assets/icons/tray-icon.ico");
    EXPECT_EQ(trayItems(tray), "1 Open Orvane orvane.tray.open;2 Quit Orvane orvane.tray.quit;");
    EXPECT_TRUE(d.state.options.mainWindow.hideOnClose);

    // One start only.
    auto again = composeApplication(d.shell, d.state);
    ASSERT_FALSE(again.has_value());
    EXPECT_EQ(again.error(), Error::StartupWindowBindingAlreadyTaken);
  });
  EXPECT_EQ(result, "");
}

TEST(ComposeOnStart, RefusesTwoOpenWindowsAndAPlatformWithoutTheWindowFrame) {
  TestHome home;
  const std::string result = runDriven(home, [](Driven& d) {
    ASSERT_EQ(d.start(), ui::PlatformError::Success);
    // A fresh composition record over the same runtime, so the binding steps run again.
    std::unique_ptr<ComposedApplication> composed = std::move(d.shell.app);
    d.shell.app = std::make_unique<ComposedApplication>();

    ui::bridge::WindowShell& windows = *windowShellOf(d.state);
    auto second = ui::bridge::registerWindow(windows, 2, "second", "Second", nullptr, false, 0);
    ASSERT_TRUE(second.has_value());
    auto ambiguous = composeApplication(d.shell, d.state);
    ASSERT_FALSE(ambiguous.has_value());
    EXPECT_EQ(ambiguous.error(), Error::WindowIdentityAmbiguous);
    ui::bridge::removeWindowRecord(windows, *second);

    ui::bridge::WindowRecord& main = *mainWindowRecordOf(d.state);
    main.open = false;
    auto none = composeApplication(d.shell, d.state);
    ASSERT_FALSE(none.has_value());
    EXPECT_EQ(none.error(), Error::WindowUnavailable);
    main.open = true;

    d.shell.app = std::make_unique<ComposedApplication>();
    auto frame = d.state.options.platform.slots.getWindowFrame;
    d.state.options.platform.slots.getWindowFrame = nullptr;
    auto chrome = composeApplication(d.shell, d.state);
    d.state.options.platform.slots.getWindowFrame = frame;
    ASSERT_FALSE(chrome.has_value());
    EXPECT_EQ(chrome.error(), Error::SystemWebViewChromeUnavailable);
    EXPECT_EQ(d.shell.app->host, nullptr);  // refused before the engine was opened

    d.shell.app = std::move(composed);
  });
  EXPECT_EQ(result, "");
}

TEST(ComposeOnStart, TheTrayIconNextToTheInstallationFolderWinsOverTheRelativePath) {
  testing_support::TempDir dir;
  mkdir(dir.file("bin").c_str(), 0755);
  EXPECT_EQ(trayIconPath(dir.file("bin/orvane")), "assets/icons/tray-icon.ico");
  mkdir(dir.file("assets").c_str(), 0755);
  mkdir(dir.file("assets/icons").c_str(), 0755);
  dir.write("assets/icons/tray-icon.ico", "icon");
  EXPECT_EQ(trayIconPath(dir.file("bin/orvane")), dir.file("assets/icons/tray-icon.ico"));

  EXPECT_TRUE(checkTrayIcon(std::string(4096, 'a')).has_value());
  EXPECT_EQ(checkTrayIcon(std::string(4097, 'a')).error(), Error::TrayFieldTooLarge);
  EXPECT_EQ(checkTrayIcon(std::string("a\0b", 3)).error(), Error::InvalidTrayOptions);
}

}  // namespace
}  // namespace app::shell::testing
