// app_start and app_shutdown: extension slots, the main window, the start callback, modules, the
// lifecycle events, the start-up scene and the stop sequence.
#include <string>

#include "ui/dispatch/dispatch_test_support.h"

namespace ui {
namespace {

struct ModuleLog {
  std::vector<std::string> calls;
  std::string failing;  // the module whose start or stop fails
};
struct Module {
  ModuleLog* log;
  std::string id;
};
PlatformError moduleStart(void* c, Text platform) {
  auto* m = static_cast<Module*>(c);
  m->log->calls.push_back("start " + m->id + " " + std::string(platform.view()));
  return m->id == m->log->failing ? PlatformError::CallbackFailed : PlatformError::Success;
}
PlatformError moduleStop(void* c, Text) {
  auto* m = static_cast<Module*>(c);
  m->log->calls.push_back("stop " + m->id);
  return m->id == m->log->failing ? PlatformError::CallbackFailed : PlatformError::Success;
}

class LifecycleEventsTest : public DispatchTest {
 protected:
  void installModules(std::vector<std::string> ids, std::vector<std::vector<Text>> dependencies = {}) {
    modules_.clear();
    modules_.reserve(ids.size());
    dependencies_ = std::move(dependencies);
    dependencies_.resize(ids.size());
    for (std::size_t i = 0; i < ids.size(); ++i) {
      modules_.push_back(Module{&log_, ids[i]});
      ExtensionModule& m = runtime_->modules[i];
      m = ExtensionModule{};
      m.id = Text(modules_[i].id);
      m.context = &modules_[i];
      m.dependencies = dependencies_[i].data();
      m.dependencyCount = dependencies_[i].size();
      m.start = moduleStart;
      m.stop = moduleStop;
    }
    runtime_->moduleCount = ids.size();
    runtime_->modulesInstalled = true;
  }
  std::vector<std::string> tracedNames() const {
    std::size_t count = 0;
    const TraceRecord* traces = traceRecords(*runtime_, &count);
    std::vector<std::string> names;
    for (std::size_t i = 0; i < count; ++i) names.emplace_back(traces[i].name, traces[i].nameLength);
    return names;
  }
  ModuleLog log_;
  std::vector<Module> modules_;
  std::vector<std::vector<Text>> dependencies_;
};

TEST_F(LifecycleEventsTest, AStartWithoutCallbacksOrModulesLoadsTheDefaultSceneThenLogsTheStart) {
  descriptor_.mainWindowSource.text = Text("https://example.invalid/app");
  descriptor_.mainWindowSource.sourceKind = 1;
  start();
  clearFramePending();
  startApplication();
  ASSERT_EQ(app_.events.size(), 1u);
  EXPECT_EQ(app_.events[0].payload.lifecycle.phase, 0u);
  ASSERT_EQ(shell().windowCount, 1u);
  EXPECT_EQ(shell().windows[0].id, 1u);
  EXPECT_EQ(shell().windows[0].labelText(), "main");
  EXPECT_EQ(platformState_->mainSourceText, "https://example.invalid/app");
  EXPECT_EQ(runtime_->pendingFrame.pending, 1);
  EXPECT_EQ(runtime_->pendingFrame.reason, 0);
  std::vector<std::string> order;
  for (const KeptRecord& r : records_)
    if (r.name == "webview.load" || r.name == "app.start") order.push_back(r.name);
  EXPECT_EQ(order, (std::vector<std::string>{"webview.load", "app.start"}));
  auto load = recordsNamed("webview.load");
  EXPECT_EQ(load[0]->field("kind"), "url");
  EXPECT_EQ(load[0]->field("bytes"), "27");
  EXPECT_EQ(recordsNamed("app.start")[0]->field("app"), "Orvane");
}

// The main window's record comes from its settings, or from the override record as a whole
// when there is one; the window mode says whether it starts maximized (2) and, with the start
// flag, whether it starts focused (0).
TEST_F(LifecycleEventsTest, TheMainWindowTakesItsOverrideRecordAndItsModeSaysMaximized) {
  struct Case {
    const char* name;
    bool override;
    std::uint8_t mode;
    const char* label;
    bool maximized, focused;
  };
  const Case cases[] = {
      {"plain settings", false, 0, "plain", false, true},
      {"plain settings, maximized", false, 2, "plain", true, false},
      {"override, maximized", true, 2, "saved", true, false},
      {"override, normal", true, 0, "saved", false, true},
      {"override with an empty label", true, 2, "", true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    runtime_ = nullptr;
    SetUp();
    options_.mainWindow = StartupWindow{};
    options_.mainWindow.label = Text("plain");
    options_.mainWindow.frame = Rect{0, 0, 800, 600};
    options_.mainWindow.activateOnShow = true;
    StartupWindow saved{};
    saved.label = Text(c.label);
    saved.frame = Rect{10, 20, 1100, 720};
    saved.activateOnShow = true;
    saved.initialVisibility = c.mode;
    if (c.override) {
      options_.mainWindowOverride = &saved;
    } else {
      options_.mainWindowOverride = nullptr;
      options_.mainWindow.initialVisibility = c.mode;
    }
    start();
    startApplication();
    ASSERT_EQ(shell().windowCount, 1u);
    const bridge::WindowRecord& main = shell().windows[0];
    EXPECT_EQ(main.id, 1u);
    EXPECT_EQ(main.labelText(), *c.label != '\0' ? std::string_view(c.label) : std::string_view("main"));
    EXPECT_EQ(main.frame.width, c.override ? 1100 : 800);
    EXPECT_EQ(main.frame.x, c.override ? 10 : 0);
    EXPECT_EQ(main.maximized, c.maximized);
    EXPECT_EQ(main.focused, c.focused);
    options_.mainWindowOverride = nullptr;
  }
}

TEST_F(LifecycleEventsTest, TwoModulesWithOneIdFailBeforeAnyStartFunction) {
  start();
  installModules({"alpha", "beta", "alpha"});
  EXPECT_EQ(dispatch(makePlatformEvent(PlatformEventKind::app_start)), PlatformError::DuplicateModule);
  EXPECT_TRUE(log_.calls.empty());
  EXPECT_TRUE(app_.events.empty());
  EXPECT_EQ(tracedNames(), std::vector<std::string>{"app_start"});
  EXPECT_TRUE(recordsNamed("app.start").empty());
}

TEST_F(LifecycleEventsTest, DependenciesMustNameModulesOfTheTableAndAModuleMayNameItself) {
  start();
  const std::vector<std::vector<Text>> self = {{Text("alpha")}, {Text("alpha"), Text("beta")}};
  installModules({"alpha", "beta"}, self);
  ASSERT_EQ(dispatch(makePlatformEvent(PlatformEventKind::app_start)), PlatformError::Success);
  EXPECT_EQ(log_.calls, (std::vector<std::string>{"start alpha null", "start beta null"}));

  log_.calls.clear();
  installModules({"alpha", "beta"}, {{}, {Text("gamma")}});
  EXPECT_EQ(dispatch(makePlatformEvent(PlatformEventKind::app_start)), PlatformError::MissingDependency);
  EXPECT_TRUE(log_.calls.empty());
}

TEST_F(LifecycleEventsTest, AFailingModuleStopsTheStartAndLaterModulesDoNotStart) {
  start();
  installModules({"alpha", "beta", "gamma"});
  log_.failing = "beta";
  EXPECT_EQ(dispatch(makePlatformEvent(PlatformEventKind::app_start)), PlatformError::ModuleFailed);
  EXPECT_EQ(log_.calls, (std::vector<std::string>{"start alpha null", "start beta null"}));
  EXPECT_TRUE(app_.events.empty());
}

TEST_F(LifecycleEventsTest, AFailingStartCallbackStopsBeforeModulesAndScene) {
  descriptor_.onStart = [](void*, RuntimeState*) { return PlatformError::CallbackFailed; };
  start();
  installModules({"alpha"});
  EXPECT_EQ(dispatch(makePlatformEvent(PlatformEventKind::app_start)), PlatformError::CallbackFailed);
  EXPECT_TRUE(log_.calls.empty());
  EXPECT_FALSE(platformState_->mainSourcePresent);
}

TEST_F(LifecycleEventsTest, TheStartFailsWhenTheSceneCannotLoad) {
  struct Case { std::string_view name; std::function<void()> arrange; PlatformError want; };
  const std::string tooLong(65'537, 'x');
  const Case cases[] = {
      {"no web layer", [&] { shell().webLayerBuilt = false; }, PlatformError::WebViewLayerNotBuilt},
      {"source too large", [&] { descriptor_.mainWindowSource.text = Text(tooLong); }, PlatformError::WindowSourceTooLarge},
      {"scene provider without admission", [&] { descriptor_.sceneProvider = [](void*, void*) { return PlatformError::Success; }; },
       PlatformError::UnsupportedService},
  };
  start();
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    descriptor_.mainWindowSource = WindowSource{};
    descriptor_.sceneProvider = nullptr;
    shell().webLayerBuilt = true;
    c.arrange();
    EXPECT_EQ(dispatch(makePlatformEvent(PlatformEventKind::app_start)), c.want);
  }
}

TEST_F(LifecycleEventsTest, TheApplicationsExtensionSlotsAreInstalled) {
  descriptor_.hooks.recordingPlan = [](const void*, std::size_t, void*, std::size_t) -> std::size_t { return 0; };
  start();
  startApplication();
  EXPECT_EQ(runtime_->hooks.recordingPlan, descriptor_.hooks.recordingPlan);
}

TEST_F(LifecycleEventsTest, ShutdownStopsModulesLastFirstThenTheApplication) {
  descriptor_.onShutdown = [](void* c, RuntimeState*) {
    static_cast<TestApplication*>(c)->commands.push_back("onShutdown");
    return PlatformError::Success;
  };
  start();
  installModules({"first", "second", "third"});
  ASSERT_EQ(dispatch(makePlatformEvent(PlatformEventKind::app_shutdown)), PlatformError::Success);
  EXPECT_EQ(log_.calls, (std::vector<std::string>{"stop third", "stop second", "stop first"}));
  log_.calls.clear();
  runtime_->modules[1].stop = nullptr;  // skipped without error
  ASSERT_EQ(dispatch(makePlatformEvent(PlatformEventKind::app_shutdown)), PlatformError::Success);
  EXPECT_EQ(log_.calls, (std::vector<std::string>{"stop third", "stop first"}));
  EXPECT_TRUE(runtime_->applicationStopped);
  EXPECT_EQ(app_.commands, (std::vector<std::string>{"onShutdown", "onShutdown"}));
  ASSERT_FALSE(app_.events.empty());
  EXPECT_EQ(app_.events[0].payload.lifecycle.phase, 4u);
  auto stop = recordsNamed("app.stop");
  ASSERT_EQ(stop.size(), 2u);
  EXPECT_EQ(stop[0]->message, "app stopped");
  EXPECT_EQ(stop[0]->field("app"), "Orvane");
}

TEST_F(LifecycleEventsTest, AFailingModuleStopLeavesTheApplicationRunning) {
  start();
  installModules({"first", "second"});
  log_.failing = "second";
  EXPECT_EQ(dispatch(makePlatformEvent(PlatformEventKind::app_shutdown)), PlatformError::ModuleFailed);
  EXPECT_EQ(log_.calls, std::vector<std::string>{"stop second"});
  EXPECT_FALSE(runtime_->applicationStopped);
}

TEST_F(LifecycleEventsTest, WithTheModuleByteClearNoStopFunctionRuns) {
  start();
  installModules({"first"});
  runtime_->modulesInstalled = false;
  ASSERT_EQ(dispatch(makePlatformEvent(PlatformEventKind::app_shutdown)), PlatformError::Success);
  EXPECT_TRUE(log_.calls.empty());
}

}  // namespace
}  // namespace ui
