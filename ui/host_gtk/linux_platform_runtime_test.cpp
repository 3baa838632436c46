// The whole runtime on the Linux platform: runRuntimeOnPlatform with the real bridge router, a
// test dispatcher that records what the page reports, and the application's handler.
#include <gdk/gdkkeysyms.h>
#include <sys/stat.h>
#include <webkit2/webkit2.h>

#include <thread>

#include "tests/support/temp_dir.h"
#include "ui/host_gtk/live_test_support.h"
#include "ui/runtime/dispatch/run_runtime.h"

namespace ui::host_gtk::testing_live {
namespace {

constexpr std::uint64_t kWakeTag = 0x52595256455a5251;  // "QZREVRYR" in little-endian bytes

constexpr std::string_view kPage = R"(<!doctype html><html><head><title>Runtime fixture</title></head><body><script>
  const report = (value) => window.orbel.invoke('test.report', value);
  window.addEventListener('keydown', (e) => report({ keydown: e.key }));
  window.addEventListener('durezi-zad:shortcut', (e) => report({ shortcut: e.detail }));
  (async () => {
    const out = { supports: await window.orbel.invoke('durezi-zad.platform.supports', { feature: 'video_playback' }) };
    try { await window.orbel.invoke(''); } catch (e) { out.empty = e.message; }
    try { await window.orbel.invoke('test.unknown', {}); } catch (e) { out.unknown = [e.message, e.code]; }
    out.window = await window.orbel.windows.create({ label: 'second', title: 'Second window',
                                                     frame: { x: 0, y: 0, width: 400, height: 300 } });
    report(out);
  })();
</script></body></html>)";

struct Recorder {
  std::vector<std::string> reports;
  std::vector<RuntimeEvent> events;
  std::vector<std::uint64_t> timerWords;
  int onShutdown = 0;
  std::vector<PlatformEvent> platformEvents;
  std::function<void(const std::string&)> onReport;
};
Recorder* gRecorder = nullptr;

std::expected<std::string_view, std::string_view> onTestReport(void*, const bridge::BridgeCall& call, char* buffer,
                                                                std::size_t capacity) {
  gRecorder->reports.emplace_back(call.payload);
  if (gRecorder->onReport) gRecorder->onReport(gRecorder->reports.back());
  const std::string_view result = "null";
  if (result.size() > capacity) return std::unexpected(std::string_view("NoSpaceLeft"));
  std::memcpy(buffer, result.data(), result.size());
  return std::string_view(buffer, result.size());
}

// Between the platform and the runtime: records every platform event on its way in.
struct Interposer {
  PlatformEventCallback inner;
  void* innerData;
};
Interposer gInterposer;
PlatformSlots gSlots;
PlatformError interpose(void* userData, const PlatformEvent* e) {
  (void)userData;
  gRecorder->platformEvents.push_back(*e);
  return gInterposer.inner(gInterposer.innerData, e);
}
PlatformError interposedRun(void* ctx, PlatformEventCallback callback, void* userData) {
  gInterposer = {callback, userData};
  return gSlots.run(ctx, interpose, &gInterposer);  // the platform delivers only with user data set
}

class RuntimeOnLinuxTest : public LivePlatform {
 protected:
  void SetUp() override {
    LivePlatform::SetUp();
    gRecorder = &recorder_;
    root_ = dir_.file("front");
    ASSERT_EQ(mkdir(root_.c_str(), 0755), 0);
    dir_.write("front/index.html", kPage);
    descriptor_.context = this;
    descriptor_.applicationName = Text("Orvane");
    descriptor_.eventHandler = [](void* context, RuntimeState*, const RuntimeEvent* e) {
      auto* self = static_cast<RuntimeOnLinuxTest*>(context);
      self->recorder_.events.push_back(*e);
      if (e->eventKind() == RuntimeEventKind::timer) self->recorder_.timerWords.push_back(e->payload.timer.id);
      if (self->onEvent_) self->onEvent_(*e);
      return PlatformError::Success;
    };
    descriptor_.onShutdown = [](void* context, RuntimeState*) {
      ++static_cast<RuntimeOnLinuxTest*>(context)->recorder_.onShutdown;
      return PlatformError::Success;
    };
    WindowSource& source = descriptor_.mainWindowSource;
    source.text = Text("orbel://app");
    source.rootPath = Text(root_);
    source.entryDocument = Text("index.html");
    source.origin = Text("orbel://app");
    source.flags = 1;
    source.pathsPresent = 1;
    source.sourceKind = 2;
  }
  void TearDown() override {
    gRecorder = nullptr;
    LivePlatform::TearDown();
  }

  PlatformError runRuntime() {
    RuntimeRun run{};
    run.options.maxImagePixelBytes = kMinImagePixelBytes;
    run.options.platform = platform_;
    gSlots = platform_.slots;
    run.options.platform.slots.run = interposedRun;
    StartupWindow& w = run.options.mainWindow;
    w = StartupWindow{};
    w.id = 1;
    w.label = Text("main");
    w.title = Text("Orvane");
    w.frame = Rect{0, 0, 640, 480};
    w.activateOnShow = true;
    run.options.defaultWindowTitle = Text("Orvane");
    run.descriptor = &descriptor_;
    static const bridge::BridgeHandlerEntry kHandlers[] = {{"test.report", nullptr, onTestReport}};
    static const std::string_view kOrigins[] = {"orbel://app"};
    static const bridge::CommandPolicy kPolicies[] = {{"test.report", {}, {kOrigins, 1}},
                                                      {"durezi-zad.platform.supports", {}, {kOrigins, 1}},
                                                      {"durezi-zad.window.create", {}, {kOrigins, 1}}};
    run.bridge.config.present = true;
    run.bridge.config.dispatcher = {kHandlers, 1, nullptr, 0};
    run.bridge.config.policy.policyEnabled = true;
    run.bridge.config.policy.commandPolicies = {kPolicies, 3};
    run.bridge.admission.builtinOrigins = {kOrigins, 1};
    run.bridge.admission.builtinAdmission = 1;
    const guint watchdog = g_timeout_add(30'000, [](gpointer data) -> gboolean {
      auto* self = static_cast<RuntimeOnLinuxTest*>(data);
      self->timedOut_ = true;
      self->quit();
      return G_SOURCE_REMOVE;
    }, this);
    const PlatformError answer = runRuntimeOnPlatform(run);
    if (!timedOut_) g_source_remove(watchdog);
    EXPECT_FALSE(timedOut_) << "the run did not end by itself";
    if (timedOut_) {
      for (const PlatformEvent& e : recorder_.platformEvents) {
        if (e.eventKind() == PlatformEventKind::frame_requested) continue;
        std::string line(platformEventKindName(e.kind));
        ADD_FAILURE() << "seen: " << line;
      }
    }
    return answer;
  }
  bool timedOut_ = false;

  testing_support::TempDir dir_;
  std::string root_;
  HostDescriptor descriptor_{};
  Recorder recorder_;
  std::function<void(const RuntimeEvent&)> onEvent_;
};

TEST_F(RuntimeOnLinuxTest, ThePageReachesTheRouterAndOpensASecondWindow) {
  recorder_.onReport = [&](const std::string& report) {
    if (report.find("\"window\"") == std::string::npos) return;
    after(300, [&] { EXPECT_EQ(platform_.slots.closeWindow(platform_.context, 2), PlatformError::Success); });
    after(800, [&] { quit(); });
  };
  EXPECT_EQ(runRuntime(), PlatformError::Success);
  ASSERT_EQ(recorder_.reports.size(), 1u);
  auto doc = platform::json::parse(recorder_.reports[0]);
  ASSERT_TRUE(doc) << recorder_.reports[0];
  EXPECT_EQ(platform::json::write(*doc->find("supports")), "false");
  EXPECT_EQ(platform::json::write(*doc->find("empty")), R"("command must be a non-empty string")");
  const std::string unknown = platform::json::write(*doc->find("unknown"));
  EXPECT_NE(unknown.find(R"(",")"), std::string::npos) << unknown;  // a message and a code
  EXPECT_NE(recorder_.reports[0].find("\"label\":\"second\""), std::string::npos) << recorder_.reports[0];
  bool secondOpened = false, secondClosed = false;
  for (const PlatformEvent& e : recorder_.platformEvents) {
    if (e.eventKind() != PlatformEventKind::window_frame_changed || e.payload.windowFrame.id != 2) continue;
    if (e.payload.windowFrame.open) secondOpened = true;
    if (!e.payload.windowFrame.open) secondClosed = true;
  }
  EXPECT_TRUE(secondOpened);
  EXPECT_TRUE(secondClosed);
  EXPECT_EQ(recorder_.onShutdown, 1);
}

TEST_F(RuntimeOnLinuxTest, ShortcutsReachThePageAsEventsAndTimersAndWakesReachTheApplication) {
  const ShortcutRecord shortcut{Text("settings.open"), Text(","), ModifierFlags{true, false, false, false, false}};
  int wakes = 0;
  onEvent_ = [&](const RuntimeEvent& e) {
    if (e.eventKind() == RuntimeEventKind::effects_wake) ++wakes;
  };
  bool pressed = false;
  recorder_.onReport = [&](const std::string& report) {
    if (report.find("\"window\"") != std::string::npos && !pressed) {
      pressed = true;
      ASSERT_EQ(platform_.slots.setShortcuts(platform_.context, &shortcut, 1), PlatformError::Success);
      ASSERT_EQ(platform_.slots.setTimer(platform_.context, kWakeTag, 10'000'000, false), PlatformError::Success);
      std::thread([this] {
        for (int i = 0; i < 3; ++i) platform_.slots.wakeFromThread(platform_.context);
      }).join();
      GtkWindow* window = findToplevel("Orvane");
      ASSERT_NE(window, nullptr);
      sendKey(window, GDK_KEY_comma, GDK_CONTROL_MASK);
    }
    if (report.find("\"shortcut\"") != std::string::npos) after(300, [&] { quit(); });
  };
  EXPECT_EQ(runRuntime(), PlatformError::Success);
  std::vector<std::string> shortcuts;
  bool sawKeydown = false;
  for (const std::string& r : recorder_.reports) {
    if (r.find("\"shortcut\"") != std::string::npos) shortcuts.push_back(r);
    if (r.find("\"keydown\"") != std::string::npos) sawKeydown = true;
  }
  ASSERT_EQ(shortcuts.size(), 1u);
  EXPECT_NE(shortcuts[0].find("settings.open"), std::string::npos) << shortcuts[0];
  EXPECT_FALSE(sawKeydown);
  EXPECT_EQ(recorder_.timerWords, (std::vector<std::uint64_t>{kWakeTag}));
  EXPECT_EQ(wakes, 3);
}

}  // namespace
}  // namespace ui::host_gtk::testing_live
