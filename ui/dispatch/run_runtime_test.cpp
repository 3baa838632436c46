// Whole runs on the null platform: start-up, the start-up script's events, the end, and the
// automation watcher.
#include "ui/dispatch/run_runtime.h"

#include <unistd.h>

#include <cerrno>

#include <atomic>
#include <chrono>
#include <sstream>
#include <string>
#include <mutex>
#include <thread>

#include "tests/support/temp_dir.h"
#include "ui/dispatch/automation_watcher.h"
#include "ui/dispatch/dispatch_test_support.h"
#include "ui/dispatch/host_flow_test_support.h"

namespace ui {
namespace {

using testing_support::TempDir;

StartupWindow startupWindow(std::uint64_t id, std::string_view label, std::string_view title) {
  StartupWindow w{};
  w.id = id;
  w.label = Text(label);
  w.title = Text(title);
  w.frame = Rect{0, 0, 800, 600};
  w.activateOnShow = id == 1;
  return w;
}

// The JSON lines of the log file, one name per line.
struct LogLines {
  std::vector<std::string> lines;
  explicit LogLines(const std::string& text) {
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
  }
  std::vector<std::string> named(std::string_view name) const {
    std::vector<std::string> out;
    const std::string key = "\"name\":\"" + std::string(name) + "\"";
    for (const std::string& l : lines)
      if (l.find(key) != std::string::npos) out.push_back(l);
    return out;
  }
  // The index of the first line with that name; lines.size() when none.
  std::size_t first(std::string_view name) const {
    const std::string key = "\"name\":\"" + std::string(name) + "\"";
    for (std::size_t i = 0; i < lines.size(); ++i)
      if (lines[i].find(key) != std::string::npos) return i;
    return lines.size();
  }
};

bool has(const std::string& line, std::string_view piece) { return line.find(piece) != std::string::npos; }

// Records the source kind of every web view load, then lets the null platform load it.
struct LoadRecorder {
  PlatformSlots inner;
  std::vector<std::pair<std::uint64_t, std::uint8_t>> loads;
};
LoadRecorder* gLoads = nullptr;
PlatformError recordLoad(void* ctx, std::uint64_t windowId, const WindowSource* source) {
  gLoads->loads.emplace_back(windowId, source->sourceKind);
  return gLoads->inner.loadWindowWebView(ctx, windowId, source);
}

struct RunCounts {
  int onStart = 0, onShutdown = 0;
  PlatformError shutdownAnswer = PlatformError::Success;
};

class RunRuntimeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    platformState_ = null_platform::createNullPlatform();
    ASSERT_NE(platformState_, nullptr);
    null_platform::NullPlatformConfig& c = platformState_->config;
    c.applicationName = Text("Orvane");
    declared_[0] = WindowOptions{1, Text("main"), Text("Orvane"), Rect{0, 0, 800, 600}, 0, 0, 0, false, 0, 0, true};
    declared_[1] = WindowOptions{2, Text("side"), Text("Side"), Rect{0, 0, 400, 300}, 0, 0, 0, false, 0, 0, false};
    c.startupWindow = declared_[0];
    c.declaredWindows = declared_;
    c.declaredWindowCount = 2;
    c.initialSurface = SurfaceRecord{1, 0, 640, 360, 1.0f, {}, {}};
    c.framesToRun = 2;

    windows_[0] = startupWindow(1, "main", "Orvane");
    windows_[1] = startupWindow(2, "side", "Side");
    configureFileLogSink(logConfig_, posixIo(), logDir_.path(), "jsonl");
    sink_ = LogSink{&logConfig_, fileLogSink};

    descriptor_.context = &app_;
    descriptor_.applicationName = Text("Orvane");
    descriptor_.eventHandler = TestApplication::handle;
    WindowSource& source = descriptor_.mainWindowSource;
    source.text = Text("orbel://app");
    source.rootPath = Text(stateDir_.path());
    source.entryDocument = Text("index.html");
    source.origin = Text("orbel://app");
    source.flags = 1;
    source.pathsPresent = 1;
    source.sourceKind = 2;
  }
  void TearDown() override {
    null_platform::teardownNullPlatform(platformState_);
    gLoads = nullptr;
  }
  RuntimeRun makeRun() {
    RuntimeRun run{};
    RuntimeOptions& o = run.options;
    o.maxImagePixelBytes = kMinImagePixelBytes;
    o.platform = null_platform::nullPlatformInterface(*platformState_);
    if (customizePlatform_) customizePlatform_(o.platform);
    o.logEnabled = true;
    o.logSink = sink_;
    o.mainWindow = windows_[0];
    o.startupWindows = windows_;
    o.startupWindowCount = 2;
    o.defaultWindowTitle = Text("Orvane");
    run.descriptor = &descriptor_;
    run.stateDirectory = stateDir_.path();
    run.stateIo = posixIo();
    return run;
  }
  LogLines log() const { return LogLines(TempDir::read(logDir_.file("durezi-zad.jsonl"))); }

  null_platform::NullPlatformState* platformState_ = nullptr;
  WindowOptions declared_[2]{};
  StartupWindow windows_[2]{};
  TempDir logDir_, stateDir_;
  FileLogSinkConfig logConfig_{};
  LogSink sink_{};
  HostDescriptor descriptor_{};
  TestApplication app_;
  std::function<void(PlatformInterface&)> customizePlatform_;
};

TEST_F(RunRuntimeTest, AFullRunStartsTheApplicationLoadsBothWindowsPublishesAFrameAndStops) {
  static RunCounts counts;
  counts = RunCounts{};
  descriptor_.onStart = [](void*, RuntimeState*) {
    ++counts.onStart;
    return PlatformError::Success;
  };
  descriptor_.onShutdown = [](void*, RuntimeState*) {
    ++counts.onShutdown;
    return PlatformError::Success;
  };
  LoadRecorder loads;
  gLoads = &loads;
  customizePlatform_ = [&](PlatformInterface& p) {
    loads.inner = p.slots;
    p.slots.loadWindowWebView = recordLoad;
  };
  ASSERT_EQ(runRuntimeOnPlatform(makeRun()), PlatformError::Success) << TempDir::read(logDir_.file("durezi-zad.jsonl"));

  // The application: start, the appearance, one frame, stop; each callback once.
  std::vector<std::pair<std::uint8_t, std::uint64_t>> seen;
  for (const RuntimeEvent& e : app_.events)
    seen.emplace_back(static_cast<std::uint8_t>(e.eventKind()), e.eventKind() == RuntimeEventKind::lifecycle ? e.payload.lifecycle.phase : 0);
  EXPECT_EQ(seen, (std::vector<std::pair<std::uint8_t, std::uint64_t>>{{0, 0}, {1, 0}, {0, 3}, {0, 4}}));
  EXPECT_EQ(counts.onStart, 1);
  EXPECT_EQ(counts.onShutdown, 1);

  // The platform: the assets source in the main web view and window 2 created and loaded.
  EXPECT_TRUE(platformState_->mainSourcePresent);
  EXPECT_EQ(platformState_->mainSourceText, "orbel://app");
  EXPECT_EQ(loads.loads, (std::vector<std::pair<std::uint64_t, std::uint8_t>>{{1, 2}, {2, 2}}));
  ASSERT_EQ(platformState_->windowCount, 2u);
  EXPECT_EQ(platformState_->windows[1].id, 2u);
  EXPECT_EQ(platformState_->windows[1].label.view(), "side");

  // The log, in order.
  const LogLines lines = log();
  auto init = lines.named("runtime.init");
  ASSERT_EQ(init.size(), 1u);
  EXPECT_TRUE(has(init[0], "\"platform\":\"null\"")) << init[0];
  EXPECT_TRUE(has(init[0], "\"app\":\"Orvane\"")) << init[0];
  std::vector<std::string> events;
  for (const std::string& l : lines.named("platform.event")) {
    const std::size_t at = l.find("\"event\":\"");
    events.push_back(l.substr(at + 9, l.find('"', at + 9) - at - 9));
  }
  // Two frame requests: the second found no frame pending and is not logged.
  EXPECT_EQ(events, (std::vector<std::string>{"app_start", "appearance_changed", "surface_resized",
                                              "window_frame_changed", "window_frame_changed", "frame_requested",
                                              "app_shutdown"}));
  auto load = lines.named("webview.load");
  ASSERT_EQ(load.size(), 1u);
  EXPECT_TRUE(has(load[0], "\"message\":\"loaded webview source\"")) << load[0];
  EXPECT_TRUE(has(load[0], "\"kind\":\"assets\"")) << load[0];
  EXPECT_TRUE(has(load[0], "\"bytes\":11")) << load[0];
  auto started = lines.named("app.start");
  ASSERT_EQ(started.size(), 1u);
  EXPECT_TRUE(has(started[0], "\"app\":\"Orvane\""));
  auto frame = lines.named("runtime.frame");
  ASSERT_EQ(frame.size(), 1u);
  EXPECT_TRUE(has(frame[0], "\"frame\":1")) << frame[0];
  EXPECT_TRUE(has(frame[0], "\"dirty_regions\":1")) << frame[0];
  EXPECT_EQ(lines.named("app.stop").size(), 1u);
  EXPECT_EQ(lines.named("runtime.done").size(), 1u);
  EXPECT_LT(lines.first("runtime.init"), lines.first("webview.load"));
  EXPECT_LT(lines.first("webview.load"), lines.first("app.start"));
  EXPECT_LT(lines.first("app.start"), lines.first("runtime.frame"));
  EXPECT_LT(lines.first("runtime.frame"), lines.first("app.stop"));
  EXPECT_LT(lines.first("app.stop"), lines.first("runtime.done"));

  // Both windows' reports were saved.
  const std::string saved = TempDir::read(stateDir_.file("windows.ksn"));
  EXPECT_TRUE(has(saved, ".label = \"main\"")) << saved;
  EXPECT_TRUE(has(saved, ".label = \"side\"")) << saved;
}

TEST_F(RunRuntimeTest, AFailingShutdownCallbackIsNotCalledAgainAfterTheRun) {
  static RunCounts counts;
  counts = RunCounts{};
  descriptor_.onShutdown = [](void*, RuntimeState*) {
    ++counts.onShutdown;
    return PlatformError::CallbackFailed;
  };
  // The null platform's run answers the failed app_shutdown.
  EXPECT_EQ(runRuntimeOnPlatform(makeRun()), PlatformError::CallbackFailed);
  EXPECT_EQ(counts.onShutdown, 1);
  const LogLines lines = log();
  EXPECT_TRUE(lines.named("app.stop").empty());
  EXPECT_TRUE(lines.named("app.stop.failed").empty());
  EXPECT_TRUE(lines.named("runtime.done").empty());
}

TEST_F(RunRuntimeTest, AShutdownThatNeverRanIsCalledOnceAfterTheRunAndItsFailureLogged) {
  static RunCounts counts;
  counts = RunCounts{};
  descriptor_.onShutdown = [](void*, RuntimeState*) {
    ++counts.onShutdown;
    return PlatformError::CallbackFailed;
  };
  // The platform's run ends without an app_shutdown.
  customizePlatform_ = [](PlatformInterface& p) {
    p.slots.run = [](void*, PlatformEventCallback, void*) { return PlatformError::Success; };
  };
  EXPECT_EQ(runRuntimeOnPlatform(makeRun()), PlatformError::Success);
  EXPECT_EQ(counts.onShutdown, 1);
  auto failedStop = log().named("app.stop.failed");
  ASSERT_EQ(failedStop.size(), 1u);
  EXPECT_TRUE(has(failedStop[0], "\"message\":\"CallbackFailed\"")) << failedStop[0];
  EXPECT_TRUE(has(failedStop[0], "\"app\":\"Orvane\"")) << failedStop[0];
}

TEST_F(RunRuntimeTest, AFailingStartUpStepEndsTheRunBeforeThePlatformRuns) {
  static RunCounts counts;
  counts = RunCounts{};
  descriptor_.onShutdown = [](void*, RuntimeState*) {
    ++counts.onShutdown;
    return PlatformError::Success;
  };
  const CommandRecord twice[] = {{Text("a.b"), Text("A"), 0, true, false}, {Text("a.b"), Text("B"), 0, true, false}};
  RuntimeRun run = makeRun();
  run.options.commands = twice;
  run.options.commandCount = 2;
  EXPECT_EQ(runRuntimeOnPlatform(run), PlatformError::DuplicateCommand);
  EXPECT_TRUE(app_.events.empty());
  EXPECT_EQ(counts.onShutdown, 0);

  run = makeRun();
  run.initStep = [](void*, RuntimeState*) { return PlatformError::IoFailed; };
  EXPECT_EQ(runRuntimeOnPlatform(run), PlatformError::IoFailed);
  EXPECT_TRUE(app_.events.empty());
}

TEST_F(RunRuntimeTest, TheCallersInitStepSeesTheInitialisedStateAndReplacesTheRecord) {
  RuntimeRun run = makeRun();
  run.initStep = [](void*, RuntimeState* state) {
    state->stopOnDispatchError = true;
    return PlatformError::Success;
  };
  app_.onEvent = [](RuntimeState& state, const RuntimeEvent&) {
    EXPECT_TRUE(state.stopOnDispatchError);
    return PlatformError::Success;
  };
  ASSERT_EQ(runRuntimeOnPlatform(run), PlatformError::Success);
  EXPECT_FALSE(app_.events.empty());
  EXPECT_TRUE(log().named("runtime.init").empty());
}

TEST_F(RunRuntimeTest, MenusAndShortcutsNeedTheirSlotsOnlyWhenThereIsSomethingToInstall) {
  customizePlatform_ = [](PlatformInterface& p) {
    p.slots.setMenuBar = nullptr;
    p.slots.setShortcuts = nullptr;
  };
  EXPECT_EQ(runRuntimeOnPlatform(makeRun()), PlatformError::Success);
  const ShortcutRecord shortcut{Text("settings.open"), Text(","), {true, false, false, false, false}};
  RuntimeRun run = makeRun();
  run.options.shortcuts = &shortcut;
  run.options.shortcutCount = 1;
  EXPECT_EQ(runRuntimeOnPlatform(run), PlatformError::UnsupportedService);
}

TEST_F(RunRuntimeTest, ANavigationPolicyIsInstalledAndNeedsItsSlot) {
  const NavigationPolicy policy{};
  RuntimeRun run = makeRun();
  run.navigationPolicy = &policy;
  ASSERT_EQ(runRuntimeOnPlatform(run), PlatformError::Success);
  EXPECT_TRUE(platformState_->navigationPolicySet);
  customizePlatform_ = [](PlatformInterface& p) { p.slots.setNavigationPolicy = nullptr; };
  run = makeRun();
  run.navigationPolicy = &policy;
  EXPECT_EQ(runRuntimeOnPlatform(run), PlatformError::UnsupportedService);
}

// The policies go in order (navigation, menus, shortcuts), and the automation watcher is decided
// only after them: a shortcut the platform cannot take ends the start with the navigation policy
// already installed and no watcher decided.
TEST_F(RunRuntimeTest, ThePoliciesGoInBeforeTheWatcherIsDecided) {
  const NavigationPolicy policy{};
  const ShortcutRecord shortcut{Text("settings.open"), Text(","), {true, false, false, false, false}};
  customizePlatform_ = [](PlatformInterface& p) {
    p.slots.setShortcuts = nullptr;
    p.slots.requestFrameFromThread = nullptr;
  };
  RuntimeRun run = makeRun();
  run.navigationPolicy = &policy;
  run.options.shortcuts = &shortcut;
  run.options.shortcutCount = 1;
  run.options.automationEnabled = 1;
  run.options.automation.io = posixIo();
  EXPECT_EQ(runRuntimeOnPlatform(run), PlatformError::UnsupportedService);
  EXPECT_TRUE(platformState_->navigationPolicySet);
  EXPECT_TRUE(log().named("automation.watcher_unsupported").empty());
}

// The navigation policy goes in before the menus: a menu bar the platform cannot take ends the
// start with the policy already installed.
TEST_F(RunRuntimeTest, TheNavigationPolicyGoesInBeforeTheMenus) {
  const NavigationPolicy policy{};
  const MenuItemRecord item{Text("Settings"), Text("settings.open"), Text(""), {}, false, 0};
  const MenuRecord menu{Text("File"), &item, 1};
  customizePlatform_ = [](PlatformInterface& p) { p.slots.setMenuBar = nullptr; };
  RuntimeRun run = makeRun();
  run.navigationPolicy = &policy;
  run.options.menus = &menu;
  run.options.menuCount = 1;
  EXPECT_EQ(runRuntimeOnPlatform(run), PlatformError::UnsupportedService);
  EXPECT_TRUE(platformState_->navigationPolicySet);
}

// The watcher's scan: pending while the file exists. It counts its calls and notes a call made
// after the run returned.
struct FileScan {
  std::string path;
  std::atomic<int> scans{0};
  std::atomic<bool> runReturned{false};
  std::atomic<bool> scannedAfterReturn{false};
};
bool scanForFile(void* context, const AutomationSettings*) {
  auto* scan = static_cast<FileScan*>(context);
  if (scan->runReturned.load()) scan->scannedAfterReturn = true;
  scan->scans.fetch_add(1);
  return ::access(scan->path.c_str(), F_OK) == 0;
}

// Waits until pred holds, at most 30 s; says what it waited for when it gives up.
template <typename Pred>
void waitFor(const char* what, Pred pred) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!pred()) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "waiting for " << what;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

TEST_F(RunRuntimeTest, TheWatcherRequestsFramesWhileACommandFileIsPendingAndIsJoinedAtTheEnd) {
  FileScan scan;
  scan.path = stateDir_.file("command-1.txt");
  LayerServices services{};
  services.context = &scan;
  services.scanAutomationCommandFiles = scanForFile;
  null_platform::setLoopingMode(*platformState_, true);
  RuntimeRun run = makeRun();
  run.options.automationEnabled = 1;
  run.options.automation.io = posixIo();
  run.layerServices = &services;
  PlatformError result = PlatformError::IoFailed;
  std::thread runner([&] {
    result = runRuntimeOnPlatform(run);
    scan.runReturned = true;
  });
  auto scansFrom = [&](int n) { return [&scan, n] { return scan.scans.load() >= n; }; };

  waitFor("the first scans", scansFrom(3));
  EXPECT_EQ(platformState_->frameRequests.load(), 0u);
  stateDir_.write("command-1.txt", "reload\n");
  const std::uint64_t before = platformState_->frameRequests.load();
  waitFor("frame requests while the file exists",
          [&] { return platformState_->frameRequests.load() >= before + 3; });
  ASSERT_EQ(::unlink(scan.path.c_str()), 0);
  // A scan that began before the removal may still ask once; two full scans later none does.
  waitFor("two scans after the removal", scansFrom(scan.scans.load() + 2));
  const std::uint64_t settled = platformState_->frameRequests.load();
  waitFor("three more scans", scansFrom(scan.scans.load() + 3));
  EXPECT_EQ(platformState_->frameRequests.load(), settled);
  // The requests reach the loop once it runs; a loaded machine may start it after the scans.
  waitFor("a delivered frame", [&] {
    std::lock_guard lock(platformState_->loopMutex);
    return platformState_->framesDelivered > 0;
  });

  null_platform::nullPlatformInterface(*platformState_).slots.quit(platformState_);
  runner.join();
  EXPECT_EQ(result, PlatformError::Success);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(scan.scannedAfterReturn.load());
}

TEST_F(RunRuntimeTest, WithoutACrossThreadFrameRequestNoWatcherStartsAndTheReasonIsLogged) {
  FileScan scan;
  scan.path = stateDir_.file("command-1.txt");
  stateDir_.write("command-1.txt", "reload\n");
  LayerServices services{};
  services.context = &scan;
  services.scanAutomationCommandFiles = scanForFile;
  customizePlatform_ = [](PlatformInterface& p) { p.slots.requestFrameFromThread = nullptr; };
  RuntimeRun run = makeRun();
  run.options.automationEnabled = 1;
  run.options.automation.io = posixIo();
  run.layerServices = &services;
  ASSERT_EQ(runRuntimeOnPlatform(run), PlatformError::Success);
  EXPECT_EQ(scan.scans.load(), 0);
  auto unsupported = log().named("automation.watcher_unsupported");
  ASSERT_EQ(unsupported.size(), 1u);
  EXPECT_TRUE(has(unsupported[0], "\"message\":\"platform has no cross-thread frame request; automation commands "
                                  "drain on the next unrelated frame\""))
      << unsupported[0];
}

TEST_F(RunRuntimeTest, WithAutomationOffNoWatcherStarts) {
  FileScan scan;
  scan.path = stateDir_.file("command-1.txt");
  LayerServices services{};
  services.context = &scan;
  services.scanAutomationCommandFiles = scanForFile;
  RuntimeRun run = makeRun();
  run.layerServices = &services;
  ASSERT_EQ(runRuntimeOnPlatform(run), PlatformError::Success);
  EXPECT_EQ(scan.scans.load(), 0);
  EXPECT_TRUE(log().named("automation.watcher_unsupported").empty());
}

TEST_F(RunRuntimeTest, WithAHostFlowHookTheWatcherStartIsTheHooksDecision) {
  FileScan scan;
  scan.path = stateDir_.file("command-1.txt");
  LayerServices services{};
  services.context = &scan;
  services.scanAutomationCommandFiles = scanForFile;
  descriptor_.hostFlowHook = BuiltinOrder::hook;
  for (const int decision : {2, 0}) {
    SCOPED_TRACE(decision);
    // Each run starts on a fresh platform and an empty log.
    null_platform::teardownNullPlatform(platformState_);
    platformState_ = null_platform::createNullPlatform();
    ASSERT_NE(platformState_, nullptr);
    platformState_->config.applicationName = Text("Orvane");
    platformState_->config.startupWindow = declared_[0];
    platformState_->config.initialSurface = SurfaceRecord{1, 0, 640, 360, 1.0f, {}, {}};
    ASSERT_EQ(::truncate(logDir_.file("durezi-zad.jsonl").c_str(), 0) == 0 || errno == ENOENT, true);
    BuiltinOrder::reset();
    BuiltinOrder::watcher = decision;
    RuntimeRun run = makeRun();
    run.options.automationEnabled = 1;
    run.options.automation.io = posixIo();
    run.layerServices = &services;
    ASSERT_EQ(runRuntimeOnPlatform(run), PlatformError::Success);
    EXPECT_EQ(scan.scans.load(), 0);
    // 2: unsupported although the platform could ask for frames; 0: nothing at all.
    const auto logged = log().named("automation.watcher_unsupported");
    ASSERT_EQ(logged.size(), decision == 2 ? 1u : 0u);
    if (decision == 2) {
      EXPECT_TRUE(has(logged[0], "platform has no cross-thread frame request")) << logged[0];
    }
    // The question carried the two facts: automation enabled, the operation present.
    EXPECT_EQ(BuiltinOrder::watcherQuestion, (std::vector<std::uint32_t>{1, 1}));
  }
}

TEST(AutomationWatcherTest, AFailingSleepEndsTheThreadAndStoppingANeverStartedWatcherDoesNothing) {
  AutomationWatcher idle{};
  stopHostThread(idle);  // nothing runs
  EXPECT_FALSE(idle.running);

  FailingIo io(posixIo());
  io.failCall(IoCall::sleepNs, PlatformError::IoFailed, 2);
  AutomationSettings settings{};
  settings.io = io.io();
  std::atomic<int> scans{0};
  AutomationWatcher watcher{};
  const FrameRequest request{nullptr, [](void*) { return PlatformError::Success; }};
  ASSERT_TRUE(spawnHostThread(watcher, settings, request,
                              {&scans, [](void* c, const AutomationSettings*) {
                                 static_cast<std::atomic<int>*>(c)->fetch_add(1);
                                 return false;
                               }}));
  waitFor("the thread to leave its loop", [&] { return watcher.completion.load() == 2; });
  EXPECT_EQ(scans.load(), 2);
  stopHostThread(watcher);
  EXPECT_FALSE(watcher.running);
}

}  // namespace
}  // namespace ui
