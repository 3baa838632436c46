// The tray's Quit and the effects wake as they touch the single instance: the activation server
// stops before the window is closed, and an activation reaches the window only through the wake.
// The effects wake also takes in the models' finished background jobs.
#include <chrono>
#include <csignal>
#include <thread>
#include <utility>

#include <gtest/gtest.h>

#include "app/shell/app_composition.h"
#include "app/shell/driven_primary_test.h"
#include "app/shell/host_services.h"
#include "app/shell/single_instance.h"
#include "tests/support/fake_provider.h"
#include "ui/bridge/window_shell.h"

namespace app::shell::testing {
namespace {

std::vector<std::string> raisedWindows(const ui::null_platform::NullPlatformState& p, std::size_t from) {
  std::vector<std::string> raised;
  for (std::size_t i = from; i < p.operationLog.size(); ++i)
    if (p.operationLog[i].starts_with("focusWindow") || p.operationLog[i].starts_with("showWindow"))
      raised.push_back(p.operationLog[i]);
  return raised;
}

// Quit stops answering second launches first, even when the close then fails: a launch from then
// on finds nobody listening (and retries until the lock is free) instead of an activation that
// nobody will take.
TEST(HandleAppEvent, QuitFromTheTrayStopsTheActivationServerBeforeItCloses) {
  TestHome home;
  const std::string result = runDriven(home, [](Driven& d) {
    ASSERT_EQ(d.start(), ui::PlatformError::Success);
    SingleInstanceGuard& guard = d.shell.instance;
    ASSERT_TRUE(guard.running);
    const auto request = buildActivationRequest(guard.identity, "/", {}).value();
    ASSERT_EQ(exchangeActivation(guard.socketPath, request).kind, ExchangeResult::Kind::answered);
    // The activation is taken by the next effects wake, and the window comes forward.
    std::size_t logged = d.platform.operationLog.size();
    ASSERT_EQ(d.wake(), ui::PlatformError::Success);
    EXPECT_EQ(raisedWindows(d.platform, logged),
              (std::vector<std::string>{"focusWindow 1 -> Success", "showWindow 1 -> Success"}));
    {
      std::lock_guard hold(guard.lock);
      EXPECT_FALSE(guard.activationPending);
      guard.activationPending = true;  // one more, not yet taken when Quit comes
    }
    d.platform.failNextCloseWindow = true;
    ui::CommandInvocation quit{};
    quit.source = ui::CommandSource::tray;
    quit.statusItemId = kTrayId;
    quit.itemId = 2;
    EXPECT_FALSE(handleApplicationEvent(d.shell, d.state, ui::makeCommandEvent(quit)).has_value());
    {
      std::lock_guard hold(guard.lock);
      EXPECT_TRUE(guard.stopping);
      EXPECT_FALSE(guard.activationPending) << "the activation Quit found is dropped";
    }
    EXPECT_FALSE(guard.server.joinable()) << "the server thread is joined";
    EXPECT_EQ(exchangeActivation(guard.socketPath, request).kind, ExchangeResult::Kind::retry);
    // A wake after Quit brings nothing forward.
    logged = d.platform.operationLog.size();
    ASSERT_EQ(d.wake(), ui::PlatformError::Success);
    EXPECT_TRUE(raisedWindows(d.platform, logged).empty());
  });
  EXPECT_EQ(result, "");
}

// A tray command that finds no window table is ignored: Quit neither fails nor stops the
// activation server, which a later Quit with the window table back still stops.
TEST(HandleAppEvent, ATrayCommandWithoutTheWindowTableIsIgnored) {
  TestHome home;
  const std::string result = runDriven(home, [](Driven& d) {
    ASSERT_EQ(d.start(), ui::PlatformError::Success);
    SingleInstanceGuard& guard = d.shell.instance;
    ASSERT_TRUE(guard.running);
    ui::CommandInvocation quit{};
    quit.source = ui::CommandSource::tray;
    quit.statusItemId = kTrayId;
    quit.itemId = 2;
    void* const router = d.state.bridge;
    d.state.bridge = nullptr;
    const auto ignored = handleApplicationEvent(d.shell, d.state, ui::makeCommandEvent(quit));
    d.state.bridge = router;
    EXPECT_TRUE(ignored.has_value());
    {
      std::lock_guard hold(guard.lock);
      EXPECT_FALSE(guard.stopping);
    }
    EXPECT_TRUE(guard.server.joinable()) << "the activation server still runs";
    EXPECT_FALSE(d.platform.quitRequested.load());
    ASSERT_EQ(d.trayAction(2), ui::PlatformError::Success);
    EXPECT_TRUE(guard.stopping);
    EXPECT_TRUE(d.platform.quitRequested.load());
  });
  EXPECT_EQ(result, "");
}

ui::CommandInvocation trayCommand(std::uint32_t item, ui::CommandSource source = ui::CommandSource::tray) {
  ui::CommandInvocation command{};
  command.source = source;
  command.statusItemId = kTrayId;
  command.itemId = item;
  return command;
}

// Only the tray's own items act on the window: the same items from a menu or a shortcut are
// ignored, and Open whose focus fails does not show the window either.
TEST(HandleAppEvent, OnlyTheTraysItemsActAndOpenShowsOnlyAfterAFocus) {
  TestHome home;
  const std::string result = runDriven(home, [](Driven& d) {
    ASSERT_EQ(d.start(), ui::PlatformError::Success);
    const std::size_t logged = d.platform.operationLog.size();
    for (const ui::CommandSource source : {ui::CommandSource::menu, ui::CommandSource::shortcut,
                                           ui::CommandSource::runtime}) {
      for (const std::uint32_t item : {1u, 2u}) {
        SCOPED_TRACE(::testing::Message() << "source " << static_cast<int>(source) << " item " << item);
        EXPECT_TRUE(handleApplicationEvent(d.shell, d.state, ui::makeCommandEvent(trayCommand(item, source))).has_value());
      }
    }
    EXPECT_TRUE(raisedWindows(d.platform, logged).empty());
    EXPECT_FALSE(d.platform.quitRequested.load());
    EXPECT_TRUE(d.state.options.mainWindow.hideOnClose);
    EXPECT_TRUE(d.shell.instance.server.joinable()) << "the activation server still runs";

    // Open whose focus the platform refuses answers success and leaves the window as it was.
    ui::PlatformSlots& slots = d.state.options.platform.slots;
    const auto focus = slots.focusWindow;
    slots.focusWindow = [](void*, std::uint64_t) { return ui::PlatformError::WindowNotFound; };
    EXPECT_TRUE(handleApplicationEvent(d.shell, d.state, ui::makeCommandEvent(trayCommand(1))).has_value());
    slots.focusWindow = focus;
    EXPECT_TRUE(raisedWindows(d.platform, logged).empty()) << "no show after a failed focus";
  });
  EXPECT_EQ(result, "");
}

// Quit sets the hide-on-close behaviour aside for its own close and puts it back whenever that
// close fails: a platform without the close operation, and a window the platform no longer
// knows while the shell does not tolerate that. With the tolerance, a window already gone counts
// as closed and the application quits.
TEST(HandleAppEvent, QuitRestoresTheCloseBehaviourOnEveryFailedClose) {
  TestHome home;
  const std::string result = runDriven(home, [](Driven& d) {
    ASSERT_EQ(d.start(), ui::PlatformError::Success);
    ui::PlatformSlots& slots = d.state.options.platform.slots;
    ui::bridge::WindowShell* windows = windowShellOf(d.state);
    ASSERT_NE(windows, nullptr);
    ASSERT_TRUE(d.state.options.mainWindow.hideOnClose);
    const auto close = slots.closeWindow;
    const auto gone = [](void*, std::uint64_t) { return ui::PlatformError::WindowNotFound; };
    const struct {
      const char* name;
      ui::PlatformError (*close)(void*, std::uint64_t);
      bool tolerance;
      Error error;
    } failures[] = {
        {"no close operation", nullptr, false, Error::UnsupportedService},
        {"no close operation, tolerant", nullptr, true, Error::UnsupportedService},
        {"window gone, not tolerated", gone, false, Error::WindowNotFound},
    };
    for (const auto& f : failures) {
      SCOPED_TRACE(f.name);
      slots.closeWindow = f.close;
      windows->closeTolerance = f.tolerance;
      const auto quit = handleApplicationEvent(d.shell, d.state, ui::makeCommandEvent(trayCommand(2)));
      ASSERT_FALSE(quit.has_value());
      EXPECT_EQ(quit.error(), f.error);
      EXPECT_TRUE(d.state.options.mainWindow.hideOnClose) << "the close behaviour is put back";
      EXPECT_FALSE(d.platform.quitRequested.load());
    }
    slots.closeWindow = gone;
    windows->closeTolerance = true;
    EXPECT_TRUE(handleApplicationEvent(d.shell, d.state, ui::makeCommandEvent(trayCommand(2))).has_value());
    slots.closeWindow = close;
    windows->closeTolerance = false;
    EXPECT_FALSE(d.state.options.mainWindow.hideOnClose) << "the close that counted keeps it aside";
    EXPECT_TRUE(d.platform.quitRequested.load());
  });
  EXPECT_EQ(result, "");
}

// A signal asks the application to close as the tray's Quit does. When that close fails, the
// signal is not spent: the next signal tries the close again, and one that succeeds ends the run.
TEST(HandleAppEvent, ASignalWhoseCloseFailedLeavesTheNextSignalItsClose) {
  TestHome home;
  const std::string result = runDriven(home, [](Driven& d) {
    ASSERT_EQ(d.start(), ui::PlatformError::Success);
    d.platform.failNextCloseWindow = true;
    d.shell.endingSignal.store(SIGTERM);
    (void)d.wake();
    EXPECT_FALSE(d.platform.quitRequested.load()) << "the close failed, so the run goes on";
    EXPECT_EQ(d.shell.endingSignal.load(), 0) << "a later signal is taken again";
    int none = 0;
    ASSERT_TRUE(d.shell.endingSignal.compare_exchange_strong(none, SIGTERM)) << "as the signal handler takes it";
    (void)d.wake();
    EXPECT_TRUE(d.platform.quitRequested.load());
    EXPECT_EQ(d.shell.endingSignal.load(), -1) << "a close under way spends later signals";
  });
  EXPECT_EQ(result, "");
}

// A signal that comes while the close another one asked for is still running is not lost when
// that close fails: the close is tried again for it. The window's close is where the signal comes
// (as the loop's signal watch notes it); one after a close that failed with none during it
// waits for the next signal, as above.
struct SignalDuringClose {
  static inline AppShellState* shell = nullptr;
  static inline ui::PlatformError (*close)(void*, std::uint64_t) = nullptr;
  static inline int signal = 0;
  static inline int closes = 0;
  static ui::PlatformError closeWindow(void* context, std::uint64_t id) {
    ++closes;
    if (signal != 0) noteEndingSignal(*shell, std::exchange(signal, 0));
    return close(context, id);
  }
};

TEST(HandleAppEvent, ASignalDuringACloseThatFailsGetsItsClose) {
  TestHome home;
  const std::string result = runDriven(home, [](Driven& d) {
    ASSERT_EQ(d.start(), ui::PlatformError::Success);
    ui::PlatformSlots& slots = d.state.options.platform.slots;
    SignalDuringClose::shell = &d.shell;
    SignalDuringClose::close = slots.closeWindow;
    SignalDuringClose::closes = 0;
    slots.closeWindow = &SignalDuringClose::closeWindow;
    d.platform.failNextCloseWindow = true;
    SignalDuringClose::signal = SIGINT;
    noteEndingSignal(d.shell, SIGTERM);
    (void)d.wake();
    EXPECT_EQ(SignalDuringClose::closes, 2) << "the failed close, then the one for the signal that came during it";
    EXPECT_TRUE(d.platform.quitRequested.load());
    EXPECT_EQ(d.shell.endingSignal.load(), -1);
    EXPECT_EQ(d.shell.signalDuringClose.load(), 0);
    slots.closeWindow = SignalDuringClose::close;
  });
  EXPECT_EQ(result, "");
}

// The engine's wakes coalesce until the loop takes one: the effects wake lets the next one post
// again, so that events a Run publishes during or after the step still reach the loop (without
// that, a Run's later events and its completion would wait for the page's next call).
TEST(HandleAppEvent, TheEffectsWakeLetsTheNextEngineWakePostAgain) {
  TestHome home;
  const std::string result = runDriven(home, [](Driven& d) {
    ASSERT_EQ(d.start(), ui::PlatformError::Success);
    ASSERT_NE(d.app().host, nullptr);
    SessionHost& host = *d.app().host;
    ASSERT_EQ(d.wake(), ui::PlatformError::Success);
    EXPECT_EQ(postOwnerWake(&host), 0) << "the first wake is posted";
    EXPECT_EQ(postOwnerWake(&host), 1) << "a second one waits for the loop to take the first";
    ASSERT_EQ(d.wake(), ui::PlatformError::Success);
    EXPECT_EQ(postOwnerWake(&host), 0) << "taken by the effects wake, the next wake posts again";
  });
  EXPECT_EQ(result, "");
}

// The MCP token refresh's timer reaches the refresh schedule: fired before the retry time a
// failed start left, it only arms itself again for that time; fired after it, the retry time is
// spent and, with no grant due, nothing starts.
TEST(HandleAppEvent, TheTokenRefreshTimerBeforeItsRetryTimeOnlyArmsItAgain) {
  TestHome home;
  const std::string result = runDriven(home, [](Driven& d) {
    ASSERT_EQ(d.start(), ui::PlatformError::Success);
    McpComposition& mcp = d.app().mcpAuthorization;
    ASSERT_TRUE(mcp.composed);
    ASSERT_TRUE(mcp.refresh.enabled);
    const auto timer = [&]() -> const ui::null_platform::TimerEntry* {
      for (std::size_t i = 0; i < d.platform.timerCount; ++i)
        if (d.platform.timers[i].id == kMcpOAuthRefreshTag && d.platform.timers[i].active) return &d.platform.timers[i];
      return nullptr;
    };
    cancelTimer(d.app().services, kMcpOAuthRefreshTag);
    ASSERT_EQ(timer(), nullptr);
    const ClockReading now = wallClockMillis(nullptr);
    ASSERT_TRUE(now.valid);
    mcp.refresh.retryAtMs = now.value + 600'000;
    ASSERT_EQ(d.timer(kMcpOAuthRefreshTag), ui::PlatformError::Success);
    ASSERT_NE(timer(), nullptr) << "the timer is armed again for the retry time";
    EXPECT_GT(timer()->intervalNs, 590'000'000'000u);
    EXPECT_LE(timer()->intervalNs, 600'000'000'000u);
    EXPECT_EQ(mcp.refresh.retryAtMs, now.value + 600'000);
    EXPECT_EQ(mcp.refresh.attempt, nullptr);

    cancelTimer(d.app().services, kMcpOAuthRefreshTag);
    mcp.refresh.retryAtMs = now.value - 1;
    ASSERT_EQ(d.timer(kMcpOAuthRefreshTag), ui::PlatformError::Success);
    EXPECT_FALSE(mcp.refresh.retryAtMs.has_value());
    EXPECT_EQ(mcp.refresh.attempt, nullptr);
    EXPECT_EQ(timer(), nullptr);
  });
  EXPECT_EQ(result, "");
}

// A model test that ended on its worker is taken in by the next effects wake, with no bridge
// call or timer in between: until then the model reads "testing" and the test holds the front;
// after it the model is connected again, the worker is joined and the page hears of the change.
TEST(HandleAppEvent, TheEffectsWakeTakesInAFinishedModelTest) {
  constexpr std::string_view kProviderId = "custom-provider-0123456789abcdef0123456789abcdef";
  constexpr std::string_view kModel = "zoziri-sonnet-4-5";
  constexpr std::string_view kConnect = R"({"contractId":"orvane.renderer-bridge","contractRevision":1})";
  testing_support::FakeProvider fake;
  fake.enqueue("/v1/messages", {.status = 200,
                                .headers = {{"content-type", "application/json"}},
                                .body = R"({"content":[{"type":"text","text":"OK"}],"stop_reason":"end_turn"})"});
  TestHome home;
  ASSERT_TRUE(createDirectories(home.stateRoot()));
  home.dir.write("data/Orvane/models.json", oneCustomProviderModels(kProviderId, kModel, fake.url("/v1/messages")));
  const std::string result = runDriven(
      home,
      [&](Driven& d) {
        ASSERT_EQ(d.start(), ui::PlatformError::Success);
        ComposedApplication& app = d.app();
        ASSERT_TRUE(app.modelsFrontComposed);
        ASSERT_NE(d.call("orvane.events.connect", kConnect).find("\"accepted\":true"), std::string::npos);
        ASSERT_EQ(d.wake(), ui::PlatformError::Success);
        // Every commit of the models store replaces its document: the records are read anew.
        const auto provider = [&]() -> const models::CustomProviderRecord& {
          return app.models.store.document.providers.at(0);
        };
        const auto status = [&] { return provider().models.at(0).testStatus; };
        const models::CustomProviderRecord& p = provider();  // read before the test commits
        const std::string test = R"({"model":{"sourceId":")" + std::string(kProviderId) + R"(","modelId":")" +
                                 std::string(kModel) + R"("},"expectedProviderRevision":")" +
                                 std::to_string(p.providerRevision) + R"(","expectedSourceGeneration":")" +
                                 std::to_string(p.sourceGeneration) + R"(","expectedCatalogGeneration":")" +
                                 std::to_string(p.catalogGeneration) + "\"}";
        ASSERT_EQ(d.call("orvane.models.customModels.test", test),
                  Driven::ok(R"({"accepted":true,"errorCode":"none","attemptId":null})"));
        ASSERT_NE(app.modelsFront.test, nullptr);
        const account::ModelTestJob& job = app.modelsFront.test->job;
        for (int i = 0; i < 6000 && job.finished.load() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        ASSERT_NE(job.finished.load(), 0) << "the test's worker did not end";
        EXPECT_EQ(job.succeeded.load(), 1);
        EXPECT_EQ(status(), models::ModelTestStatus::testing) << "nothing took the outcome in yet";
        const std::uint64_t revision = app.workbench->revision;

        ASSERT_EQ(d.wake(), ui::PlatformError::Success);
        EXPECT_EQ(app.modelsFront.test, nullptr) << "the worker is joined and its job freed";
        EXPECT_EQ(status(), models::ModelTestStatus::connected);
        EXPECT_GT(app.workbench->revision, revision);
        EXPECT_EQ(d.lastEvent(),
                  "orvane:workbench-changed {\"revision\":\"" + std::to_string(app.workbench->revision) + "\"}");
        EXPECT_EQ(fake.requests().size(), 1u);
      },
      [&](ui::null_platform::NullPlatformState& p) { storeCustomProviderKey(p, kProviderId, "sk-effects-wake-key"); });
  EXPECT_EQ(result, "");
}

}  // namespace
}  // namespace app::shell::testing
