/*
 * Runs the start-up load against a test platform whose two web view load slots are wrapped by
 * recorders. The recorders note the window and text, then pass the call on, so tests can compare
 * the loads with the shell's records. Most tests set the descriptor first and go through the
 * fixture's load, which starts the runtime and installs the entries; some then call
 * loadStartupWebSource again on the same shell to provoke an error.
 */
#include "ui/bridge/startup_web_source.h"

#include <string>

#include "ui/bridge/bridge_test_support.h"

namespace ui::bridge {
namespace {

// Id 0 and an empty label leave both choices to the code under test. The entry asks for the focus,
// so tests with later windows switch that off where it matters.
StartupWindow entry(std::uint64_t id, std::string_view label = "") {
  StartupWindow w{};
  w.id = id;
  w.label = Text(label);
  w.frame = Rect{0, 0, 640, 480};
  w.activateOnShow = true;
  return w;
}

// Every web view load, by window and source text.
struct Loads {
  // The slots from before the recorders went in, which the recorders call.
  PlatformSlots inner;
  std::vector<std::pair<std::uint64_t, std::string>> seen;
};
// The slots are plain function pointers and cannot carry the fixture, so the recorders find it
// here.
Loads* gLoads = nullptr;
PlatformError keepLoad(void* ctx, std::uint64_t id, const WindowSource* s) {
  gLoads->seen.emplace_back(id, std::string(s->text.view()));
  return gLoads->inner.loadWindowWebView(ctx, id, s);
}
PlatformError keepMainLoad(void* ctx, const WindowSource* s) {
  // This slot gets no window id. 0 marks it, as planEntry never yields 0 for an entry, so a test
  // can tell which slot ran.
  gLoads->seen.emplace_back(0, std::string(s->text.view()));
  return gLoads->inner.loadMainWebView(ctx, s);
}

class StartupWebSourceTest : public BridgeTest {
 protected:
  void SetUp() override {
    BridgeTest::SetUp();
    gLoads = &loads_;
    customizePlatform_ = [this](PlatformInterface& p) {
      // Saved before the slots are replaced; the other way round the recorders would call
      // themselves without end.
      loads_.inner = p.slots;
      p.slots.loadWindowWebView = keepLoad;
      p.slots.loadMainWebView = keepMainLoad;
      // Runs last, so a test can remove a recorder again.
      if (customizeMore_) customizeMore_(p);
    };
    descriptor_.mainWindowSource.text = Text("<p>hi</p>");
  }
  void TearDown() override {
    BridgeTest::TearDown();
    // Cleared after the base teardown, so a load made during it would still find the recorder's
    // state.
    gLoads = nullptr;
  }
  // Starts the runtime with these start-up windows and loads the source.
  PlatformError load(std::vector<StartupWindow> windows) {
    // Kept in the fixture because the options hold only a pointer to the entries.
    windows_ = std::move(windows);
    start();
    runtime_->options.startupWindows = windows_.data();
    runtime_->options.startupWindowCount = windows_.size();
    // Used only when the list is empty; its id 0 then becomes window 1.
    runtime_->options.mainWindow = entry(0);
    runtime_->options.defaultWindowTitle = Text("Orvane");
    return loadStartupWebSource(*router_->shell, *runtime_, descriptor_);
  }
  WindowShell& shell() { return *router_->shell; }
  std::vector<std::uint64_t> ids() {
    std::vector<std::uint64_t> out;
    for (std::size_t i = 0; i < shell().windowCount; ++i) out.push_back(shell().windows[i].id);
    return out;
  }
  Loads loads_;
  std::vector<StartupWindow> windows_;
  std::function<void(PlatformInterface&)> customizeMore_;
};

TEST_F(StartupWebSourceTest, AnEmptyListLoadsTheDefaultEntryAsWindowOneCalledMain) {
  ASSERT_EQ(load({}), PlatformError::Success);
  EXPECT_EQ(ids(), std::vector<std::uint64_t>{1});
  EXPECT_EQ(shell().windows[0].labelText(), "main");
  EXPECT_EQ(shell().windows[0].titleText(), "Orvane");
  EXPECT_TRUE(shell().windows[0].usesDefaultSource);
  EXPECT_EQ(loads_.seen, (std::vector<std::pair<std::uint64_t, std::string>>{{1, "<p>hi</p>"}}));
  ASSERT_NE(shell().defaultSource, nullptr);
  EXPECT_EQ(shell().defaultSource->text.view(), "<p>hi</p>");
  // One above the only id loaded.
  EXPECT_EQ(runtime_->nextWindowId, 2u);
  bool logged = false;
  for (const LoggedRecord& r : logged_) {
    if (r.name != "webview.load") continue;
    logged = true;
    EXPECT_EQ(r.message, "loaded webview source");
    // "<p>hi</p>" is 3 + 2 + 4 = 9 bytes.
    EXPECT_EQ(r.unsignedFields, (std::vector<std::pair<std::string, std::uint64_t>>{{"bytes", 9}}));
  }
  EXPECT_TRUE(logged);
}

TEST_F(StartupWebSourceTest, ChosenIdsFollowTheEntryPositionAndLaterWindowsAreCreatedOnThePlatform) {
  // At index 1 id 0 becomes 2, and at index 2 id 1 becomes 3.
  StartupWindow second = entry(0), third = entry(1, "third");
  second.activateOnShow = third.activateOnShow = false;  // shown without taking the focus
  ASSERT_EQ(load({entry(0), second, third}), PlatformError::Success);
  EXPECT_EQ(ids(), (std::vector<std::uint64_t>{1, 2, 3}));
  EXPECT_EQ(shell().windows[1].labelText(), "window");
  // Only two windows are created by the load; the third in this count is the platform's own main
  // window.
  ASSERT_EQ(platformState_->windowCount, 3u);
  EXPECT_EQ(platformState_->windows[2].id, 3u);
  EXPECT_EQ(loads_.seen.size(), 3u);
  // The entry that activates on show takes the focus; the others were shown without it.
  EXPECT_TRUE(shell().windows[0].focused);
  EXPECT_TRUE(shell().windows[0].mainViewFocused);
  EXPECT_FALSE(shell().windows[1].mainViewFocused);
}

TEST_F(StartupWebSourceTest, IdOneAfterTheFirstEntryIsChosenToo) {
  StartupWindow second = entry(1, "second");
  second.activateOnShow = false;
  ASSERT_EQ(load({entry(1, "main"), second}), PlatformError::Success);
  EXPECT_EQ(ids(), (std::vector<std::uint64_t>{1, 2}));
  // The second entry's id 1 became 2, so the next free id is 3.
  EXPECT_EQ(runtime_->nextWindowId, 3u);
}

TEST_F(StartupWebSourceTest, TheSourceTextLimitIsCheckedBeforeAnyWindowIsTouched) {
  // Exactly the limit is accepted; the text further down is one byte longer.
  const std::string exact(kMaxWindowSourceBytes, 'a');
  descriptor_.mainWindowSource.text = Text(exact);
  ASSERT_EQ(load({entry(1, "main")}), PlatformError::Success);
  EXPECT_EQ(shell().defaultSourceStore.textLength, kMaxWindowSourceBytes);

  const std::string over(kMaxWindowSourceBytes + 1, 'a');
  descriptor_.mainWindowSource.text = Text(over);
  loads_.seen.clear();
  // Window 1 already exists by now, so the empty list of loads shows that it was not reloaded
  // before the refusal.
  EXPECT_EQ(loadStartupWebSource(shell(), *runtime_, descriptor_), PlatformError::WindowSourceTooLarge);
  EXPECT_TRUE(loads_.seen.empty());
}

TEST_F(StartupWebSourceTest, ALongPathIsRefusedOnlyWhilePathsArePresent) {
  // One byte over the path limit. The same path passes first and is refused later, with only
  // pathsPresent changed in between.
  const std::string path(kMaxWindowSourcePathBytes + 1, '/');
  descriptor_.mainWindowSource.rootPath = Text(path);
  descriptor_.mainWindowSource.flags = 1;
  ASSERT_EQ(load({entry(1, "main")}), PlatformError::Success);
  EXPECT_FALSE(shell().defaultSourceStore.pathsPresent);
  EXPECT_EQ(shell().defaultSourceStore.flags, 0);  // taken over only with the paths
  descriptor_.mainWindowSource.pathsPresent = 1;
  EXPECT_EQ(loadStartupWebSource(shell(), *runtime_, descriptor_), PlatformError::WindowSourceTooLarge);
}

TEST_F(StartupWebSourceTest, HideOnCloseNeedsThePlatformFeatureAndTheFirstWindowIsLoadedByThen) {
  StartupWindow second = entry(2, "side");
  second.hideOnClose = true;
  EXPECT_EQ(load({entry(1, "main"), second}), PlatformError::UnsupportedWindowClosePolicy);
  // The first window was loaded before the second entry's close policy was looked at: entries are
  // not checked ahead of the walk.
  EXPECT_EQ(loads_.seen, (std::vector<std::pair<std::uint64_t, std::string>>{{1, "<p>hi</p>"}}));
}

TEST_F(StartupWebSourceTest, WithoutWindowLoadsWindowOneUsesTheMainLoadAndLaterWindowsFail) {
  // Takes the per-window recorder out again. Window 1 falls back to the main load, recorded as 0,
  // and window 2 has no slot left.
  customizeMore_ = [](PlatformInterface& p) { p.slots.loadWindowWebView = nullptr; };
  EXPECT_EQ(load({entry(1, "main"), entry(2, "side")}), PlatformError::UnsupportedService);
  EXPECT_EQ(loads_.seen, (std::vector<std::pair<std::uint64_t, std::string>>{{0, "<p>hi</p>"}}));
}

TEST_F(StartupWebSourceTest, AProviderSuppliesTheSourceAndItsErrorIsAnswered) {
  descriptor_.frontEndLocator = [](void*, const HostDescriptor*, WindowSource* out) {
    out->text = Text("https://example.invalid/");
    out->sourceKind = 1;
    return PlatformError::Success;
  };
  ASSERT_EQ(load({}), PlatformError::Success);
  // The descriptor still holds "<p>hi</p>" from SetUp, so this also shows that the locator goes
  // before it.
  EXPECT_EQ(loads_.seen[0].second, "https://example.invalid/");
  EXPECT_EQ(webSourceKindName(shell().defaultSourceStore.sourceKind), "url");

  // The main window source is still usable here, yet the locator's error is returned rather than
  // falling back to it.
  descriptor_.frontEndLocator = [](void*, const HostDescriptor*, WindowSource*) { return PlatformError::FileNotFound; };
  EXPECT_EQ(loadStartupWebSource(shell(), *runtime_, descriptor_), PlatformError::FileNotFound);
}

TEST_F(StartupWebSourceTest, AShellWithoutTheWebLayerRefuses) {
  // Started directly, because the flag has to change between the start and the load.
  start();
  shell().webLayerBuilt = false;
  EXPECT_EQ(loadStartupWebSource(shell(), *runtime_, descriptor_), PlatformError::WebViewLayerNotBuilt);
}

TEST_F(StartupWebSourceTest, APinnedFrameLayerAndZoomAreAppliedAgain) {
  start();
  runtime_->options.defaultWindowTitle = Text("Orvane");
  // Registered ahead of the load so that loadEntry finds the record and keeps its settings; for a
  // new record it would set the web view frame from the entry.
  auto created = registerWindow(shell(), 1, "main", "Orvane", nullptr, true, 0);
  ASSERT_TRUE(created.has_value());
  WindowRecord& r = shell().windows[*created];
  r.mainWebViewFramePinned = true;
  r.mainWebViewFrame = Rect{0, 40, 600, 400};
  r.mainWebViewLayer = 2;
  r.mainWebViewZoom = 1.5;
  // The options point at this local, so it has to live until the load returns.
  const StartupWindow one = entry(1, "main");
  runtime_->options.startupWindows = &one;
  runtime_->options.startupWindowCount = 1;
  ASSERT_EQ(loadStartupWebSource(shell(), *runtime_, descriptor_), PlatformError::Success);
  // Only lines starting with setWebView are kept, cut at the first space, so the check is on the
  // order of the operations and not on their arguments.
  std::vector<std::string> ops;
  for (const std::string& line : platformState_->operationLog)
    if (line.rfind("setWebView", 0) == 0) ops.push_back(line.substr(0, line.find(' ')));
  EXPECT_EQ(ops, (std::vector<std::string>{"setWebViewFrame", "setWebViewLayer", "setWebViewZoom"}));
}

}  // namespace
}  // namespace ui::bridge
