// The window-chrome methods against the running program on the null platform: the geometry the
// document carries, the admission every method passes, the generation rules and the actions.
#include <limits>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "app/shell/driven_primary_test.h"
#include "app/shell/renderer_connection.h"
#include "ui/bridge/window_shell.h"

namespace app::shell::testing {
namespace {

constexpr std::uint64_t kMaxU64 = std::numeric_limits<std::uint64_t>::max();

void runStarted(const std::function<void(Driven&)>& body) {
  TestHome home;
  home.env.set("HOME", "home-of-no-skills");
  const std::string result = runDriven(home, [&](Driven& d) {
    ASSERT_EQ(d.start(), ui::PlatformError::Success);
    body(d);
  });
  EXPECT_EQ(result, "");
}

ui::null_platform::WindowEntry* platformWindow(Driven& d, std::uint64_t id) {
  for (std::size_t i = 0; i < d.platform.windowCount; ++i)
    if (d.platform.windows[i].id == id) return &d.platform.windows[i];
  return nullptr;
}

// The insets come from the frame answer's fourth, third and second fields, the buttons from its
// last four; the first field is not used and the top inset is fixed.
TEST(WindowChromeDocument, InsetsAndButtonsComeFromTheirFieldsOfTheFrame) {
  runStarted([](Driven& d) {
    d.platform.config.windowFrameAnswer = ui::WindowMetrics{{99.0f, 2.0f, 3.0f, 4.5f, 5.0f, 6.0f, 7.0f, 8.25f}};
    const std::string prefix = R"({"generation":"GEN","insets":{"top":40,"left":4.5,"bottom":3,"right":2},)"
                               R"("buttons":{"x":5,"y":6,"width":7,"height":8.25},"rendererControls":true,)";
    auto document = [&](std::string_view generation, bool maximized) {
      std::string s = prefix;
      s.replace(s.find("GEN"), 3, generation);
      return Driven::ok(s + (maximized ? R"("maximized":true})" : R"("maximized":false})"));
    };
    EXPECT_EQ(d.call("orvane.host.windowChrome.connect", "{}"), document("1", false));
    d.platform.config.windowFrameAnswer = ui::WindowMetrics{{0.0f, 1.0f, 1.0f, 1.0f, 10.0f, 0.0f, 120.0f, 40.0f}};
    EXPECT_EQ(d.call("orvane.host.windowChrome.control", R"({"generation":"1","action":"toggle_maximize"})"),
              Driven::ok(R"({"generation":"1","handled":true})"));
    EXPECT_EQ(d.call("orvane.host.windowChrome.refresh", R"({"generation":"1"})"),
              Driven::ok(R"({"generation":"1","insets":{"top":40,"left":1,"bottom":1,"right":1},)"
                         R"("buttons":{"x":10,"y":0,"width":120,"height":40},"rendererControls":true,)"
                         R"("maximized":true})"));
    // Toggling again restores the window.
    EXPECT_EQ(d.call("orvane.host.windowChrome.control", R"({"generation":"1","action":"toggle_maximize"})"),
              Driven::ok(R"({"generation":"1","handled":true})"));
    EXPECT_NE(d.call("orvane.host.windowChrome.refresh", R"({"generation":"1"})").find(R"("maximized":false})"),
              std::string::npos);
  });
}

// A connect advances the generation before it reads and leaves the chrome disconnected when the
// read fails; the largest generation wraps to 1.
TEST(WindowChromeGeneration, AFailedConnectLeavesItDisconnectedAndTheLargestWraps) {
  runStarted([](Driven& d) {
    EXPECT_NE(d.call("orvane.host.windowChrome.connect", "{}").find(R"("generation":"1")"), std::string::npos);
    ui::bridge::WindowRecord* record = mainWindowRecordOf(d.state);
    ASSERT_NE(record, nullptr);
    record->open = false;
    EXPECT_EQ(d.call("orvane.host.windowChrome.connect", "{}"), Driven::failed("WindowUnavailable"));
    record->open = true;
    EXPECT_EQ(d.connection().chromeGeneration, 2u);
    EXPECT_EQ(d.connection().chromeConnected, 0);
    for (std::string_view g : {"1", "2"}) {
      SCOPED_TRACE(g);
      const std::string generation = R"({"generation":")" + std::string(g) + R"("})";
      EXPECT_EQ(d.call("orvane.host.windowChrome.refresh", generation), Driven::failed("StaleWindowChromeDocument"));
      EXPECT_EQ(d.call("orvane.host.windowChrome.disconnect", generation), Driven::failed("StaleWindowChromeDocument"));
    }
    EXPECT_NE(d.call("orvane.host.windowChrome.connect", "{}").find(R"("generation":"3")"), std::string::npos);

    d.connection().chromeGeneration = kMaxU64;
    EXPECT_NE(d.call("orvane.host.windowChrome.connect", "{}").find(R"("generation":"1")"), std::string::npos);
    EXPECT_EQ(d.call("orvane.host.windowChrome.refresh", R"({"generation":"18446744073709551615"})"),
              Driven::failed("StaleWindowChromeDocument"));
    EXPECT_NE(d.call("orvane.host.windowChrome.refresh", R"({"generation":"1"})").find(R"("generation":"1")"),
              std::string::npos);
    EXPECT_EQ(d.connection().inFlight, 0u);
  });
}

// The payload rules: exactly the listed string members, each once, at most 4,096 bytes, and a
// generation of canonical decimal digits that fits 64 bits. A stale generation acts on nothing.
TEST(WindowChromePayload, MembersSizesAndGenerationTexts) {
  runStarted([](Driven& d) {
    EXPECT_NE(d.call("orvane.host.windowChrome.connect", "{}").find(R"("generation":"1")"), std::string::npos);
    struct Case {
      std::string_view method;
      std::string payload;
      std::string_view error;  // empty: answered
    };
    // A generation of leading zeros is read (and refused as no id) while the payload fits.
    auto zeros = [](std::size_t payloadBytes) {
      return R"({"generation":")" + std::string(payloadBytes - 18, '0') + R"(1"})";
    };
    ASSERT_EQ(zeros(4096).size(), 4096u);
    const Case cases[] = {
        {"refresh", zeros(4096), "InvalidBridgeId"},
        {"refresh", zeros(4097), "InvalidBridgePayload"},
        {"refresh", "{}", "InvalidBridgePayload"},
        {"refresh", R"({"generation":"1","generation":"1"})", "InvalidBridgePayload"},
        {"refresh", R"({"generation":"1","extra":"x"})", "InvalidBridgePayload"},
        {"refresh", R"({"generation":1})", "InvalidBridgePayload"},
        {"refresh", R"(["1"])", "InvalidBridgePayload"},
        {"refresh", R"({"generation":"01"})", "InvalidBridgeId"},
        {"refresh", R"({"generation":"-1"})", "InvalidBridgeId"},
        {"refresh", R"({"generation":"+1"})", "InvalidBridgeId"},
        {"refresh", R"({"generation":""})", "InvalidBridgeId"},
        {"refresh", R"({"generation":"18446744073709551616"})", "InvalidBridgeId"},
        {"refresh", R"({"generation":"0"})", "StaleWindowChromeDocument"},
        {"disconnect", R"({"generation":"1","detached":"x"})", "InvalidBridgePayload"},
        {"control", R"({"generation":"1"})", "InvalidBridgePayload"},
        {"control", R"({"generation":"1","action":"close","action":"close"})", "InvalidBridgePayload"},
        {"control", R"({"generation":"2","action":"toggle_maximize"})", "StaleWindowChromeDocument"},
        {"control", R"({"generation":"1","action":"Minimize"})", "InvalidBridgePayload"},
        {"control", R"({"generation":"1","action":"maximize"})", "InvalidBridgePayload"},
        {"control", R"({"generation":"2","action":"maximize"})", "InvalidBridgePayload"},
        {"control", R"({"generation":"007","action":"maximize"})", "InvalidBridgeId"},
        {"control", R"({"generation":"007","action":"close"})", "InvalidBridgeId"},
        {"connect", R"({"generation":"1"})", "InvalidBridgePayload"},
        {"connect", "[]", "InvalidBridgePayload"},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.method) + " " + c.payload.substr(0, 64));
      const std::string reply = d.call("orvane.host.windowChrome." + std::string(c.method), c.payload);
      if (c.error.empty()) {
        EXPECT_EQ(reply.find("\"error\""), std::string::npos) << reply;
      } else {
        EXPECT_EQ(reply, Driven::failed(c.error));
      }
    }
    // The stale control acted on nothing, and the generation is still the first.
    EXPECT_NE(d.call("orvane.host.windowChrome.refresh", R"({"generation":"1"})").find(R"("maximized":false})"),
              std::string::npos);
    EXPECT_EQ(d.connection().inFlight, 0u);
  });
}

// Admission in its order: a stopping connection, a full in-flight count, another window, another
// thread. Each refusal leaves the in-flight count as it was.
TEST(WindowChromeAdmission, StoppingCapacityWindowAndThreadAreRefusedInOrder) {
  runStarted([](Driven& d) {
    RendererConnection& c = d.connection();
    c.enabled = 0;
    c.inFlight = kMaxU64;
    EXPECT_EQ(d.call("orvane.host.windowChrome.connect", "{}", 2), Driven::failed("BridgeStopping"));
    c.enabled = 1;
    EXPECT_EQ(d.call("orvane.host.windowChrome.connect", "{}", 2), Driven::failed("BridgeCallbackCapacity"));
    EXPECT_EQ(c.inFlight, kMaxU64);
    c.inFlight = 0;
    EXPECT_EQ(d.call("orvane.host.windowChrome.connect", "{}", 2), Driven::failed("EventWindowMismatch"));
    EXPECT_EQ(c.chromeGeneration, 0u) << "a refused connect does not advance the generation";

    // Window 0 is no window, also for a connection bound to it.
    const ui::bridge::BridgeCall zero{"1", "orvane.host.windowChrome.connect", "{}", "orbel://app", 0, "main"};
    char buffer[512];
    const std::uint64_t bound = c.boundWindow;
    c.boundWindow = 0;
    const BridgeReply none = connectWindowChrome(&c, zero, buffer, sizeof buffer);
    c.boundWindow = bound;
    ASSERT_FALSE(none.has_value());
    EXPECT_EQ(none.error(), "EventWindowMismatch");

    const ui::bridge::BridgeCall call{"1", "orvane.host.windowChrome.connect", "{ }", "orbel://app", 1, "main"};
    std::optional<BridgeReply> reply;
    std::thread other([&] { reply = connectWindowChrome(&c, call, buffer, sizeof buffer); });
    other.join();
    ASSERT_TRUE(reply.has_value());
    ASSERT_FALSE(reply->has_value());
    EXPECT_EQ(reply->error(), "InvalidBridgeThread") << "the thread is checked before the payload";
    EXPECT_EQ(c.chromeGeneration, 0u);
    EXPECT_EQ(c.inFlight, 0u);
  });
}

// Minimize goes to the platform for window 1; a window in the tray takes no action.
TEST(WindowChromeControl, MinimizeReachesThePlatformAndAHiddenWindowRefusesEveryAction) {
  runStarted([](Driven& d) {
    EXPECT_NE(d.call("orvane.host.windowChrome.connect", "{}").find(R"("generation":"1")"), std::string::npos);
    ui::null_platform::WindowEntry* w = platformWindow(d, 1);
    ASSERT_NE(w, nullptr);
    const std::uint32_t before = w->minimiseCount;
    EXPECT_EQ(d.call("orvane.host.windowChrome.control", R"({"generation":"1","action":"minimize"})"),
              Driven::ok(R"({"generation":"1","handled":true})"));
    EXPECT_EQ(w->minimiseCount, before + 1);
    EXPECT_TRUE(w->minimized);

    ui::bridge::WindowRecord* record = mainWindowRecordOf(d.state);
    ASSERT_NE(record, nullptr);
    record->hidden = true;
    for (std::string_view action : {"minimize", "toggle_maximize", "close"}) {
      SCOPED_TRACE(action);
      EXPECT_EQ(d.call("orvane.host.windowChrome.control",
                       R"({"generation":"1","action":")" + std::string(action) + R"("})"),
                Driven::failed("WindowHidden"));
    }
    EXPECT_EQ(w->minimiseCount, before + 1);
    record->hidden = false;
    record->open = false;
    EXPECT_EQ(d.call("orvane.host.windowChrome.control", R"({"generation":"1","action":"minimize"})"),
              Driven::failed("WindowUnavailable"));
    EXPECT_EQ(d.call("orvane.host.windowChrome.refresh", R"({"generation":"1"})"), Driven::failed("WindowUnavailable"));
    record->open = true;
  });
}

// A host window that is gone while the shell still holds its open record: the platform's frame
// read answers zeros and no error for it, so the host window's own state is what tells. Every
// read and the close and maximize actions answer WindowUnavailable, and nothing is closed.
TEST(WindowChromeControl, AHostWindowThatIsGoneIsUnavailable) {
  runStarted([](Driven& d) {
    // The host's window as the GTK host keeps it: its maximized state, or -1 once it is gone.
    struct HostWindow {
      ui::null_platform::WindowEntry* entry;
      bool maximized;
    };
    HostWindow host{platformWindow(d, 1), false};
    ASSERT_NE(host.entry, nullptr);
    AppHostServices& services = *d.connection().services;
    services.maximizer.context = &host;
    services.maximizer.maximizedState = [](void* context, std::uint64_t id) noexcept {
      auto* h = static_cast<HostWindow*>(context);
      return id == 1 && h->entry->open ? (h->maximized ? 1 : 0) : -1;
    };
    services.maximizer.setMaximized = [](void* context, std::uint64_t, bool maximized) noexcept {
      auto* h = static_cast<HostWindow*>(context);
      if (!h->entry->open) return false;
      h->maximized = maximized;
      return true;
    };
    EXPECT_NE(d.call("orvane.host.windowChrome.connect", "{}").find(R"("maximized":false})"), std::string::npos);
    EXPECT_EQ(d.call("orvane.host.windowChrome.control", R"({"generation":"1","action":"toggle_maximize"})"),
              Driven::ok(R"({"generation":"1","handled":true})"));
    EXPECT_NE(d.call("orvane.host.windowChrome.refresh", R"({"generation":"1"})").find(R"("maximized":true})"),
              std::string::npos);

    host.entry->open = false;
    ASSERT_TRUE(mainWindowRecordOf(d.state)->open);
    EXPECT_EQ(d.call("orvane.host.windowChrome.refresh", R"({"generation":"1"})"), Driven::failed("WindowUnavailable"));
    for (std::string_view action : {"toggle_maximize", "close"}) {
      SCOPED_TRACE(action);
      EXPECT_EQ(d.call("orvane.host.windowChrome.control",
                       R"({"generation":"1","action":")" + std::string(action) + R"("})"),
                Driven::failed("WindowUnavailable"));
    }
    EXPECT_TRUE(host.maximized) << "the toggle of a gone window changed nothing";
    EXPECT_EQ(d.call("orvane.host.windowChrome.connect", "{}"), Driven::failed("WindowUnavailable"));
    EXPECT_EQ(d.connection().chromeConnected, 0);
    host.entry->open = true;
    services.maximizer = {};
  });
}

// Close acts as the user's close: with the close policy "quit" the platform closes the window,
// with "hide" it hides it; a platform that refuses either answers SystemWebViewUserCloseFailed
// and the window stays as it was.
TEST(WindowChromeControl, CloseReachesThePlatformAndItsRefusalIsReported) {
  runStarted([](Driven& d) {
    EXPECT_NE(d.call("orvane.host.windowChrome.connect", "{}").find(R"("generation":"1")"), std::string::npos);
    ui::null_platform::WindowEntry* w = platformWindow(d, 1);
    ASSERT_NE(w, nullptr);
    const std::string close = R"({"generation":"1","action":"close"})";

    d.state.options.mainWindow.hideOnClose = true;
    d.platform.failNextHideWindow = true;
    EXPECT_EQ(d.call("orvane.host.windowChrome.control", close), Driven::failed("SystemWebViewUserCloseFailed"));
    EXPECT_FALSE(mainWindowRecordOf(d.state)->hidden);
    d.state.options.mainWindow.hideOnClose = false;

    d.platform.failNextCloseWindow = true;
    EXPECT_EQ(d.call("orvane.host.windowChrome.control", close), Driven::failed("SystemWebViewUserCloseFailed"));
    EXPECT_TRUE(w->open);
    EXPECT_EQ(d.call("orvane.host.windowChrome.control", close), Driven::ok(R"({"generation":"1","handled":true})"));
    EXPECT_FALSE(w->open);
  });
}

}  // namespace
}  // namespace app::shell::testing
