#include "ui/bridge/window_shell.h"

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ui/bridge/bridge_test_support.h"

namespace ui::bridge {
namespace {

std::string windowJson(std::uint64_t id, std::string_view label, bool open, bool focused, std::string_view frame) {
  return "{\"id\":" + std::to_string(id) + ",\"label\":\"" + std::string(label) + "\",\"title\":\"\",\"open\":" +
         (open ? "true" : "false") + ",\"focused\":" + (focused ? "true" : "false") + ",\"hidden\":false," +
         std::string(frame) + ",\"scale\":1}";
}

class WindowShellTest : public BridgeTest {
 protected:
  void SetUp() override {
    BridgeTest::SetUp();
    char folder[] = "/tmp/window-shell-XXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    root_ = folder;
    source_.text = Text("<html></html>");
  }
  void TearDown() override {
    std::filesystem::remove_all(root_);
    BridgeTest::TearDown();
  }
  // The router with a default source, persistence in the temp folder and window 1 "main".
  void startWithMain() {
    start();
    WindowShell& shell = *router_->shell;
    shell.defaultSource = &source_;
    configureWindowStateFile(shell.stateFile, posixIo(), root_);
    WindowCreation main;
    main.label = "main";
    auto created = createShellWindow(shell, *runtime_, main, 0, true);
    ASSERT_TRUE(created.has_value()) << platformErrorName(created.error());
    ASSERT_EQ(created->id, 1u);
  }
  std::string stateText() {
    std::ifstream in(root_ + "/windows.ksn", std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  std::string root_;
  WindowSource source_{};
};

TEST_F(WindowShellTest, CreateListFocusAndClose) {
  startWithMain();
  const std::string frame = "\"x\":0,\"y\":0,\"width\":720,\"height\":480";
  EXPECT_EQ(route(request("1", "durezi-zad.window.create", "{}")),
            "{\"id\":\"1\",\"ok\":true,\"result\":" + windowJson(2, "window", true, true, frame) + "}");
  EXPECT_FALSE(router_->shell->windows[0].focused);  // one focused window at a time
  EXPECT_EQ(route(request("2", "durezi-zad.window.create", "{}")),
            "{\"id\":\"2\",\"ok\":false,\"error\":{\"code\":\"invalid_request\",\"message\":\"Window id or label "
            "already exists\"}}");
  EXPECT_EQ(route(request("3", "durezi-zad.window.focus", "{\"id\":1,\"label\":\"window\"}")),
            "{\"id\":\"3\",\"ok\":true,\"result\":" + windowJson(1, "main", true, true, frame) + "}");
  EXPECT_EQ(route(request("4", "durezi-zad.window.close", "{\"label\":\"window\"}")),
            "{\"id\":\"4\",\"ok\":true,\"result\":" + windowJson(2, "window", false, false, frame) + "}");
  EXPECT_EQ(route(request("5", "durezi-zad.window.list", "null")),
            "{\"id\":\"5\",\"ok\":true,\"result\":[" + windowJson(1, "main", true, true, frame) + "," +
                windowJson(2, "window", false, false, frame) + "]}");
  // A closed record gives way to a new window with its label; the refused creation above took id 3.
  EXPECT_EQ(route(request("6", "durezi-zad.window.create", "{\"x\":5}")),
            "{\"id\":\"6\",\"ok\":true,\"result\":" +
                windowJson(4, "window", true, true, "\"x\":5,\"y\":0,\"width\":720,\"height\":480") + "}");
  EXPECT_EQ(route(request("7", "durezi-zad.window.close", "{\"id\":99}")),
            "{\"id\":\"7\",\"ok\":false,\"error\":{\"code\":\"invalid_request\",\"message\":\"Window was not found\"}}");
  EXPECT_EQ(route(request("8", "durezi-zad.window.create", "{\"titlebar\":\"HiddenInset\"}")),
            "{\"id\":\"8\",\"ok\":false,\"error\":{\"code\":\"invalid_request\",\"message\":\"Window options are "
            "invalid\"}}");
  EXPECT_EQ(route(request("9", "durezi-zad.window.create", "{\"label\":\"w\",\"width\":0}")),
            "{\"id\":\"9\",\"ok\":false,\"error\":{\"code\":\"invalid_request\",\"message\":\"Window options are "
            "invalid\"}}");
  EXPECT_EQ(route(request("10", "durezi-zad.window.minimize", "{}")),
            "{\"id\":\"10\",\"ok\":false,\"error\":{\"code\":\"unknown_command\",\"message\":\"Unknown window "
            "command\"}}");
}

TEST_F(WindowShellTest, CreationLimitsAndIds) {
  startWithMain();
  WindowShell& shell = *router_->shell;
  EXPECT_NE(route(request("1", "durezi-zad.window.create", "{\"transparent\":true,\"label\":\"bare\"}")).find("\"ok\":true"),
            std::string::npos);
  EXPECT_FALSE(shell.windows[1].webSource.present);  // transparent without a URL: no web content
  for (int i = 3; i <= 16; ++i) {
    WindowCreation c;
    const std::string label = "w" + std::to_string(i);
    c.label = label;
    ASSERT_TRUE(createShellWindow(shell, *runtime_, c, 0, true).has_value()) << i;
  }
  ASSERT_EQ(shell.windowCount, 16u);
  WindowCreation extra;
  extra.label = "w17";
  auto refused = createShellWindow(shell, *runtime_, extra, 0, true);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), PlatformError::WindowLimitReached);
  EXPECT_EQ(shell.windowCount, 16u);
  shell.defaultSource = nullptr;
  WindowCreation noSource;
  noSource.label = "x";
  EXPECT_EQ(createShellWindow(shell, *runtime_, noSource, 0, true).error(), PlatformError::MissingWindowSource);
}

TEST_F(WindowShellTest, AHideOnClosePolicyNeedsAPlatformThatHidesOnClose) {
  struct Case {
    const char* label;
    bool supported;
    std::optional<PlatformError> refusal;
  } cases[] = {
      {"kept", true, std::nullopt},
      {"refused", false, PlatformError::UnsupportedWindowClosePolicy},
  };
  startWithMain();
  WindowShell& shell = *router_->shell;
  for (const Case& k : cases) {
    platformState_->config.hideOnClose = k.supported;
    WindowCreation c;
    c.label = k.label;
    c.hideOnClose = true;
    const std::size_t before = shell.windowCount;
    auto created = createShellWindow(shell, *runtime_, c, 0, true);
    if (k.refusal) {
      ASSERT_FALSE(created.has_value()) << k.label;
      EXPECT_EQ(created.error(), *k.refusal) << k.label;
      EXPECT_EQ(shell.windowCount, before) << k.label;
    } else {
      ASSERT_TRUE(created.has_value()) << k.label << ": " << platformErrorName(created.error());
      EXPECT_EQ(shell.windowCount, before + 1) << k.label;
    }
  }
}

TEST_F(WindowShellTest, FrameReportsAreSavedAndRestored) {
  startWithMain();
  WindowShell& shell = *router_->shell;
  ui::WindowRecord report{1, Text("main"), Text(""), Rect{10, 20, 800, 600}, 1.0f, true, true, true, false};
  ASSERT_EQ(observeWindowFrame(shell, *runtime_, report), PlatformError::Success);
  const std::string side = "a\tb\"c\x01";
  ui::WindowRecord sideReport{7, Text(side), Text("S"), Rect{1, 2, 300, 200}, 2.0f, true, false, false, false};
  ASSERT_EQ(observeWindowFrame(shell, *runtime_, sideReport), PlatformError::Success);
  EXPECT_EQ(stateText(),
            ".{\n  .windows = .{\n"
            "    .{ .id = 1, .label = \"main\", .title = \"\", .open = true, .focused = true, .x = 10, .y = 20, "
            ".width = 800, .height = 600, .scale = 1, .maximized = true, .fullscreen = false },\n"
            "    .{ .id = 7, .label = \"a\\tb\\\"c\\x01\", .title = \"S\", .open = true, .focused = false, .x = 1, "
            ".y = 2, .width = 300, .height = 200, .scale = 2, .maximized = false, .fullscreen = false },\n"
            "  },\n}\n");
  EXPECT_EQ(shell.windows[0].frame.width, 800.0f);
  ASSERT_TRUE(findWindowById(shell, 7).has_value());  // an unknown id got a record

  // A window created again with restoreState takes the saved frame; with restoreState false not.
  // Window 7 is known only from its report: the platform answers WindowNotFound to its close.
  EXPECT_EQ(closeShellWindow(shell, *runtime_, 7), PlatformError::WindowNotFound);
  EXPECT_TRUE(shell.windows[*findWindowById(shell, 7)].open);
  shell.closeTolerance = true;
  ASSERT_EQ(closeShellWindow(shell, *runtime_, 7), PlatformError::Success);
  EXPECT_FALSE(shell.windows[*findWindowById(shell, 7)].open);
  EXPECT_EQ(route(request("1", "durezi-zad.window.create", "{\"label\":\"" + std::string("a\\tb\\\"c\\u0001") + "\"}")),
            "{\"id\":\"1\",\"ok\":true,\"result\":{\"id\":8,\"label\":\"a\\tb\\\"c\\u0001\",\"title\":\"\",\"open\":true,"
            "\"focused\":true,\"hidden\":false,\"x\":1,\"y\":2,\"width\":300,\"height\":200,\"scale\":1}}");
  ASSERT_EQ(closeShellWindow(shell, *runtime_, 8), PlatformError::Success);
  EXPECT_EQ(route(request("2", "durezi-zad.window.create",
                          "{\"label\":\"" + std::string("a\\tb\\\"c\\u0001") + "\",\"restoreState\":false}")),
            "{\"id\":\"2\",\"ok\":true,\"result\":{\"id\":9,\"label\":\"a\\tb\\\"c\\u0001\",\"title\":\"\",\"open\":true,"
            "\"focused\":true,\"hidden\":false,\"x\":0,\"y\":0,\"width\":720,\"height\":480,\"scale\":1}}");
}

}  // namespace
}  // namespace ui::bridge

namespace ui::bridge {
namespace {

TEST(ShellAdmissionTest, LabelsAndFrames) {
  const std::string l64(64, 'l'), l65(65, 'l');
  struct Case {
    std::uint32_t kind;
    std::string label;
    PlatformError want;
  };
  const Case cases[] = {
      {0, "", PlatformError::InvalidViewOptions},     {0, l64, PlatformError::Success},
      {0, l65, PlatformError::ViewLabelTooLarge},     {0, "main", PlatformError::Success},
      {1, "", PlatformError::InvalidWebViewOptions},  {1, l65, PlatformError::WebViewLabelTooLarge},
      {1, "main", PlatformError::Success},            {2, "main", PlatformError::ReservedWebViewLabel},
      {2, "mainx", PlatformError::Success},           {2, "Main", PlatformError::Success},
      {7, "main", PlatformError::ReservedWebViewLabel},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.kind) + " " + c.label.substr(0, 8));
    EXPECT_EQ(admitShellRequest(c.kind, c.label), c.want);
  }
  const float nan = std::nanf("");
  EXPECT_EQ(admitShellFrame(1, Rect{0, 0, 0, 10}), PlatformError::InvalidWindowOptions);
  EXPECT_EQ(admitShellFrame(1, Rect{nan, 0, 10, 10}), PlatformError::InvalidWindowOptions);
  EXPECT_EQ(admitShellFrame(1, Rect{-5, -5, 10, 10}), PlatformError::Success);
  EXPECT_EQ(admitShellFrame(0, Rect{nan, nan, nan, nan}), PlatformError::Success);  // NaN compares false, never below 0
  EXPECT_EQ(admitShellFrame(0, Rect{0, -1, 0, 0}), PlatformError::InvalidViewOptions);
  EXPECT_EQ(admitShellFrame(2, Rect{0, 0, 0, 1}), PlatformError::InvalidWebViewOptions);
}

}  // namespace
}  // namespace ui::bridge

namespace ui::bridge {
namespace {

struct ShellBlock {
  std::unique_ptr<WindowShell> shell = std::make_unique<WindowShell>();
  ShellBlock() { initWindowShell(*shell); }
};

TEST(RegisterWindowTest, LimitsLeaveTheTableUnchanged) {
  ShellBlock block;
  WindowShell& shell = *block.shell;
  const std::string l64(64, 'l'), l65(65, 'l'), t128(128, 't'), t129(129, 't');
  std::string bigText(65'537, 'h');
  WindowSource big{};
  big.text = Text(bigText);
  std::string longPath(4'097, 'p');
  WindowSource bigPath{};
  bigPath.text = Text("x");
  bigPath.rootPath = Text(longPath);
  bigPath.pathsPresent = 1;
  struct Case {
    std::string_view name;
    std::string_view label, title;
    const WindowSource* source;
    PlatformError want;
  };
  const Case cases[] = {
      {"empty label", "", "", nullptr, PlatformError::InvalidWindowOptions},
      {"label over 64", l65, "", nullptr, PlatformError::NoSpaceLeft},
      {"title over 128", "w", t129, nullptr, PlatformError::NoSpaceLeft},
      {"source over 64 KiB", "w", "", &big, PlatformError::WindowSourceTooLarge},
      {"path over 4 KiB", "w", "", &bigPath, PlatformError::WindowSourceTooLarge},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = registerWindow(shell, 5, c.label, c.title, c.source, false, 1);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error(), c.want);
    EXPECT_EQ(shell.windowCount, 0u);
    EXPECT_EQ(shell.nextWindowId, 1u);
  }

  bigText.resize(65'536);
  big.text = Text(bigText);
  auto first = registerWindow(shell, 5, l64, t128, &big, false, 1);
  ASSERT_TRUE(first.has_value()) << platformErrorName(first.error());
  const WindowRecord& r = shell.windows[*first];
  EXPECT_TRUE(r.open);
  EXPECT_TRUE(r.focused);
  EXPECT_TRUE(r.isFirstWindow);
  EXPECT_TRUE(r.mainViewFocused);
  EXPECT_TRUE(r.started);
  EXPECT_FALSE(r.mainWebViewFramePinned);
  EXPECT_EQ(r.webSource.textLength, 65'536u);
  EXPECT_EQ(r.frame.width, 720);
  EXPECT_EQ(r.scale, 1.0f);
  EXPECT_EQ(shell.nextWindowId, 6u);

  for (std::uint64_t id = 6; id <= 20; ++id) {
    auto later = registerWindow(shell, id, "w" + std::to_string(id), "", nullptr, true, 1);
    ASSERT_TRUE(later.has_value()) << id;
    EXPECT_FALSE(shell.windows[*later].focused);
    EXPECT_FALSE(shell.windows[*later].isFirstWindow);
    EXPECT_FALSE(shell.windows[*later].webSource.present);
    EXPECT_GT(shell.windows[*later].creationOrder, shell.windows[*later - 1].creationOrder);
  }
  EXPECT_EQ(registerWindow(shell, 30, "w30", "", nullptr, true, 1).error(), PlatformError::WindowLimitReached);
  EXPECT_EQ(shell.windowCount, 16u);
  EXPECT_EQ(shell.nextWindowId, 21u);
}

TEST_F(WindowShellTest, AClosedReportKeepsTheRecordAndDropsItsWebViews) {
  origins_ = {"orbel://app", "https://docs.example"};
  settings_.admission.builtinOrigins = {origins_.data(), origins_.size()};
  startWithMain();
  WindowShell& shell = *router_->shell;
  ASSERT_NE(route(request("1", "durezi-zad.webview.create",
                          R"({"label":"side","url":"https://docs.example/","width":5,"height":5})"))
                .find("\"ok\":true"),
            std::string::npos);
  ui::WindowRecord maximized{1, Text("main"), Text(""), Rect{0, 0, 900, 700}, 1.0f, true, true, true, false};
  ASSERT_EQ(observeWindowFrame(shell, *runtime_, maximized), PlatformError::Success);
  EXPECT_TRUE(shell.windows[0].maximized);
  EXPECT_EQ(shell.webViewCount, 1u);
  ui::WindowRecord closed{1, Text("main"), Text(""), Rect{0, 0, 900, 700}, 1.0f, false, false, false, false};
  ASSERT_EQ(observeWindowFrame(shell, *runtime_, closed), PlatformError::Success);
  ASSERT_EQ(shell.windowCount, 1u);
  EXPECT_FALSE(shell.windows[0].open);
  EXPECT_FALSE(shell.windows[0].maximized);
  EXPECT_EQ(shell.webViewCount, 0u);
  EXPECT_NE(stateText().find(".open = false, .focused = false"), std::string::npos);
}

}  // namespace
}  // namespace ui::bridge
