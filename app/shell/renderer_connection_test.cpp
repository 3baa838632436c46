#include "app/shell/renderer_connection.h"

#include <filesystem>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "app/base/app_log.h"
#include "app/shell/driven_primary_test.h"
#include "app/stores/persist.h"
#include "ui/bridge/window_shell.h"

namespace app::shell::testing {
namespace {

constexpr std::string_view kConnect = R"({"contractId":"orvane.renderer-bridge","contractRevision":1})";
constexpr std::string_view kAccepted =
    R"({"accepted":true,"contractId":"orvane.renderer-bridge","contractRevision":1,"generation":"GEN","error":null,"attachmentInput":{"mode":"file_bytes","maxChunkBytes":"131072"}})";

std::string accepted(int generation) {
  std::string s(kAccepted);
  s.replace(s.find("GEN"), 3, std::to_string(generation));
  return Driven::ok(s);
}

bool timerArmed(const ui::null_platform::NullPlatformState& p, std::uint64_t tag) {
  for (std::size_t i = 0; i < p.timerCount; ++i)
    if (p.timers[i].id == tag && p.timers[i].active) return true;
  return false;
}

// A one-shot platform timer firing: it is no longer armed when its event arrives.
ui::PlatformError fire(Driven& d, std::uint64_t tag) {
  for (std::size_t i = 0; i < d.platform.timerCount; ++i)
    if (d.platform.timers[i].id == tag) d.platform.timers[i].active = false;
  return d.timer(tag);
}

// These tests count the wakes and events of the page's connection. A HOME that is no absolute
// path leaves the personal skill catalog unrequested, whose load at start would end on a worker
// thread and post a wake of its own at any moment of the test.
void runStarted(const std::function<void(Driven&)>& body) {
  TestHome home;
  home.env.set("HOME", "home-of-no-skills");
  const std::string result = runDriven(home, [&](Driven& d) {
    ASSERT_EQ(d.start(), ui::PlatformError::Success);
    body(d);
  });
  EXPECT_EQ(result, "");
}

TEST(RendererEvents, ConnectAnswersTheContractAndTheWakeItAsksForPublishesTheRevision) {
  runStarted([](Driven& d) {
    const std::uint64_t wakes = d.platform.wakeRequests.load();
    EXPECT_EQ(d.call("orvane.events.connect", kConnect), accepted(1));
    EXPECT_EQ(d.platform.wakeRequests.load(), wakes + 1);
    const std::uint64_t emitted = d.platform.viewEventCount;
    ASSERT_EQ(d.wake(), ui::PlatformError::Success);
    EXPECT_EQ(d.platform.viewEventCount, emitted + 1);
    const std::string revision = std::to_string(d.app().workbench->revision);
    EXPECT_EQ(d.lastEvent(), "orvane:workbench-changed {\"revision\":\"" + revision + "\"}");
    EXPECT_EQ(d.connection().lastPublished, d.app().workbench->revision);
    // Nothing moved: nothing is emitted.
    ASSERT_EQ(d.wake(), ui::PlatformError::Success);
    EXPECT_EQ(d.platform.viewEventCount, emitted + 1);
    // A change is published once.
    d.app().workbench->revision += 1;
    ASSERT_EQ(d.wake(), ui::PlatformError::Success);
    EXPECT_EQ(d.platform.viewEventCount, emitted + 2);
    EXPECT_EQ(d.lastEvent(),
              "orvane:workbench-changed {\"revision\":\"" + std::to_string(d.app().workbench->revision) + "\"}");
    // The snapshot is readable by the connected page.
    EXPECT_NE(d.call("orvane.workbench.snapshot", "null").find("\"ok\":true"), std::string::npos);
  });
}

TEST(RendererEvents, AContractMismatchIsRefusedAndUnbindsAndAnOldGenerationIsStale) {
  runStarted([](Driven& d) {
    EXPECT_EQ(d.call("orvane.events.connect", kConnect), accepted(1));
    EXPECT_EQ(d.call("orvane.events.connect", R"({"contractId":"orvane.renderer-bridge","contractRevision":2})"),
              Driven::ok(R"({"accepted":false,"contractId":"orvane.renderer-bridge","contractRevision":1,"generation":null,"error":"revision_mismatch"})"));
    EXPECT_FALSE(d.connection().connected());
    EXPECT_EQ(d.call("orvane.events.connect", R"({"contractId":"other","contractRevision":1})"),
              Driven::ok(R"({"accepted":false,"contractId":"orvane.renderer-bridge","contractRevision":1,"generation":null,"error":"identity_mismatch"})"));
    EXPECT_EQ(d.call("orvane.events.connect", kConnect), accepted(2));
    EXPECT_EQ(d.call("orvane.events.connect", kConnect), accepted(3));
    EXPECT_EQ(d.call("orvane.events.disconnect", R"({"generation":"2"})"), Driven::failed("StaleConnection"));
    EXPECT_EQ(d.call("orvane.events.disconnect", R"({"generation":"03"})"), Driven::failed("InvalidBridgeId"));
    EXPECT_EQ(d.call("orvane.events.connect", kConnect, 2), Driven::failed("EventWindowMismatch"));
    for (std::string_view bad : {R"({"contractId":"orvane.renderer-bridge"})", R"([])",
                                 R"({"contractId":"orvane.renderer-bridge","contractRevision":"1"})",
                                 R"({"contractId":"orvane.renderer-bridge","contractRevision":1,"x":1})"})
      EXPECT_EQ(d.call("orvane.events.connect", bad), Driven::failed("InvalidBridgePayload")) << bad;
    // Another window cannot unbind the page, even with the current generation.
    EXPECT_EQ(d.call("orvane.events.disconnect", R"({"generation":"3"})", 2), Driven::failed("EventWindowMismatch"));
    EXPECT_TRUE(d.connection().connected());
    EXPECT_EQ(d.call("orvane.events.disconnect", R"({"generation":"3"})"),
              Driven::ok(R"({"generation":"3","detached":true})"));
    EXPECT_EQ(d.call("orvane.events.disconnect", R"({"generation":"3"})"), Driven::failed("NoConnection"));
    EXPECT_EQ(d.connection().inFlight, 0u);
  });
}

TEST(RendererEvents, ThreeFailedEmissionsDropTheConnectionAndOneFailureThenSuccessLeavesNoRetry) {
  runStarted([](Driven& d) {
    RendererConnection& c = d.connection();
    EXPECT_EQ(d.call("orvane.events.connect", kConnect), accepted(1));
    // First failure: the retry timer is armed.
    d.platform.failNextEmitViewEvent = true;
    EXPECT_EQ(d.wake(), ui::PlatformError::Success);
    EXPECT_EQ(c.failureCount, 1);
    EXPECT_EQ(c.retryArmed, 1);
    EXPECT_TRUE(timerArmed(d.platform, kRevisionRetryTag));
    // The retry succeeds: no timer left, count back to 0.
    EXPECT_EQ(fire(d, kRevisionRetryTag), ui::PlatformError::Success);
    EXPECT_EQ(c.failureCount, 0);
    EXPECT_EQ(c.retryArmed, 0);
    EXPECT_EQ(c.publishPending, 0);
    EXPECT_FALSE(timerArmed(d.platform, kRevisionRetryTag));
    EXPECT_EQ(c.lastPublished, d.app().workbench->revision);

    // Three failures in a row: the third drops the connection.
    d.app().workbench->revision += 1;
    d.platform.failNextEmitViewEvent = true;
    (void)d.wake();
    d.platform.failNextEmitViewEvent = true;
    (void)fire(d, kRevisionRetryTag);
    EXPECT_EQ(c.failureCount, 2);
    EXPECT_TRUE(c.connected());
    EXPECT_TRUE(timerArmed(d.platform, kRevisionRetryTag)) << "the retry that failed arms the next one";
    d.platform.failNextEmitViewEvent = true;
    for (std::size_t i = 0; i < d.platform.timerCount; ++i) d.platform.timers[i].active = false;
    auto third = handleApplicationEvent(d.shell, d.state, [] {
      ui::RuntimeEvent e = ui::makeRuntimeEvent(ui::RuntimeEventKind::timer);
      e.payload.timer.id = kRevisionRetryTag;
      return e;
    }());
    ASSERT_FALSE(third.has_value());
    EXPECT_EQ(third.error(), Error::RuntimeRevisionDeliveryUnavailable);
    EXPECT_FALSE(c.connected());
    EXPECT_EQ(c.retryArmed, 0);
    EXPECT_FALSE(timerArmed(d.platform, kRevisionRetryTag));
    auto next = publishWorkbenchRevision(c);
    ASSERT_FALSE(next.has_value());
    EXPECT_EQ(next.error(), Error::NoConnection);
    // The page connects again and hears of the revision at once.
    EXPECT_EQ(d.call("orvane.events.connect", kConnect), accepted(2));
    EXPECT_TRUE(publishWorkbenchRevision(c).has_value());
    EXPECT_EQ(c.lastPublished, d.app().workbench->revision);
  });
}

TEST(RendererEvents, TheLargestRevisionIsCarriedAsItIs) {
  runStarted([](Driven& d) {
    EXPECT_EQ(d.call("orvane.events.connect", kConnect), accepted(1));
    d.app().workbench->revision = ~std::uint64_t{0};
    EXPECT_TRUE(publishWorkbenchRevision(d.connection()).has_value());
    EXPECT_EQ(d.lastEvent(), "orvane:workbench-changed {\"revision\":\"18446744073709551615\"}");
    // A change at the top leaves the revision there, and the page is not told of it again.
    const std::uint64_t emitted = d.platform.viewEventCount;
    raiseWorkbenchRevision(*d.app().workbench);
    EXPECT_EQ(d.app().workbench->revision, ~std::uint64_t{0});
    EXPECT_TRUE(publishWorkbenchRevision(d.connection()).has_value());
    EXPECT_EQ(d.platform.viewEventCount, emitted);
  });
}

TEST(SmokeMethods, PingAnswersAndSignalsAndTheAcknowledgementIsLogged) {
  runStarted([](Driven& d) {
    EXPECT_EQ(d.call("orvane.smoke.ping", "{}"),
              Driven::ok(R"({"sequence":1,"transport":"BridgeDispatcher.response","origin":"orbel://app","onMainThread":true})"));
    EXPECT_EQ(d.lastEvent(),
              R"(orvane:host-signal {"sequence":1,"transport":"Runtime.emitWindowEvent","origin":"orbel://app","onMainThread":true,"requestBytes":2})");
    AppLogCapture capture;
    EXPECT_EQ(d.call("orvane.smoke.eventAck", R"({"sequence":1})"),
              Driven::ok(R"({"sequence":1,"transport":"React.eventAck","origin":"orbel://app","onMainThread":true})"));
    EXPECT_EQ(capture.lines(),
              std::vector<std::string>{"orvane.smoke.event_ack sequence=1 origin=orbel://app main_thread=true\n"});
    EXPECT_EQ(d.call("orvane.smoke.eventAck", R"({"sequence":2})"), Driven::failed("SequenceMismatch"));
    EXPECT_EQ(d.call("orvane.smoke.eventAck", R"({"sequence":0})"), Driven::failed("SequenceMismatch"));
    EXPECT_EQ(d.call("orvane.smoke.eventAck", R"({ "sequence":1})"), Driven::failed("InvalidAcknowledgement"));
    EXPECT_EQ(d.call("orvane.smoke.eventAck", R"({"sequence":-1})"), Driven::failed("InvalidAcknowledgement"));
    // Texts the router's envelope refuses as JSON reach the handler only from elsewhere; the
    // handler refuses them by their bytes.
    const struct {
      std::string_view payload, error;
    } kCases[] = {{R"({"sequence":01})", "InvalidAcknowledgement"}, {R"({"sequence":})", "InvalidAcknowledgement"},
                  {R"({"sequence":1} )", "InvalidAcknowledgement"}, {R"({"sequence":1x})", "InvalidAcknowledgement"},
                  {R"({"sequence":99999999999999999999})", "SequenceMismatch"}};
    char buffer[512];
    for (const auto& c : kCases) {
      const ui::bridge::BridgeCall call{"1", "orvane.smoke.eventAck", c.payload, "orbel://app", 1, "main"};
      auto reply = smokeEventAck(&d.connection(), call, buffer, sizeof buffer);
      ASSERT_FALSE(reply.has_value()) << c.payload;
      EXPECT_EQ(reply.error(), c.error) << c.payload;
    }
    EXPECT_EQ(capture.lines().size(), 1u);
    EXPECT_EQ(d.connection().smokeAcknowledged, 1u);
  });
}

TEST(WindowChrome, ConnectRefreshControlAndTheirRefusals) {
  runStarted([](Driven& d) {
    const std::string first = d.call("orvane.host.windowChrome.connect", "{}");
    EXPECT_NE(first.find(R"("result":{"generation":"1","insets":{"top":40,)"), std::string::npos) << first;
    EXPECT_NE(first.find(R"("rendererControls":true,"maximized":false})"), std::string::npos) << first;
    EXPECT_EQ(d.call("orvane.host.windowChrome.connect", "{ }"), Driven::failed("InvalidBridgePayload"));
    EXPECT_NE(d.call("orvane.host.windowChrome.connect", "{}").find(R"("generation":"2")"), std::string::npos);
    EXPECT_NE(d.call("orvane.host.windowChrome.connect", "{}").find(R"("generation":"3")"), std::string::npos);
    EXPECT_EQ(d.call("orvane.host.windowChrome.refresh", R"({"generation":"1"})"),
              Driven::failed("StaleWindowChromeDocument"));
    EXPECT_EQ(d.call("orvane.host.windowChrome.refresh", R"({"generation":"007"})"), Driven::failed("InvalidBridgeId"));
    EXPECT_EQ(d.call("orvane.host.windowChrome.control", R"({"generation":"3","action":"maximize"})"),
              Driven::failed("InvalidBridgePayload"));
    EXPECT_EQ(d.call("orvane.host.windowChrome.control", R"({"generation":"3","action":"toggle_maximize"})"),
              Driven::ok(R"({"generation":"3","handled":true})"));
    EXPECT_NE(d.call("orvane.host.windowChrome.refresh", R"({"generation":"3"})").find(R"("maximized":true})"),
              std::string::npos);
    EXPECT_EQ(d.call("orvane.host.windowChrome.refresh", R"({"generation":"3"})", 2),
              Driven::failed("EventWindowMismatch"));
    mainWindowRecordOf(d.state)->hidden = true;
    EXPECT_EQ(d.call("orvane.host.windowChrome.control", R"({"generation":"3","action":"close"})"),
              Driven::failed("WindowHidden"));
    mainWindowRecordOf(d.state)->hidden = false;
    EXPECT_EQ(d.call("orvane.host.windowChrome.disconnect", R"({"generation":"3"})"),
              Driven::ok(R"({"generation":"3","detached":true})"));
    EXPECT_EQ(d.call("orvane.host.windowChrome.refresh", R"({"generation":"3"})"),
              Driven::failed("StaleWindowChromeDocument"));
    EXPECT_EQ(d.connection().inFlight, 0u);
  });
}

// With the close policy "hide" (what a tray's installation sets) the page's close hides the
// main window, which stays open for the tray to bring back.
TEST(WindowChrome, CloseHidesTheMainWindowWhileTheClosePolicyIsHide) {
  runStarted([](Driven& d) {
    d.state.options.mainWindow.hideOnClose = true;
    EXPECT_NE(d.call("orvane.host.windowChrome.connect", "{}").find(R"("generation":"1")"), std::string::npos);
    EXPECT_EQ(d.call("orvane.host.windowChrome.control", R"({"generation":"1","action":"close"})"),
              Driven::ok(R"({"generation":"1","handled":true})"));
    ASSERT_NE(mainWindowRecordOf(d.state), nullptr);
    EXPECT_TRUE(mainWindowRecordOf(d.state)->open);
    EXPECT_TRUE(mainWindowRecordOf(d.state)->hidden);
    EXPECT_EQ(d.call("orvane.host.windowChrome.control", R"({"generation":"1","action":"close"})"),
              Driven::failed("WindowHidden"));
    d.state.options.mainWindow.hideOnClose = false;
  });
}

TEST(ExternalLinks, WebAndMailLinksOpenAndEverythingElseIsRejected) {
  runStarted([](Driven& d) {
    EXPECT_EQ(d.call("orvane.host.links.openExternal", R"({"url":"https://example.org/a"})"),
              Driven::failed("NoConnection"));
    EXPECT_EQ(d.call("orvane.events.connect", kConnect), accepted(1));
    const struct {
      std::string url;
      std::string_view outcome;
    } kCases[] = {
        {"https://example.org/a", "opened"},
        {"HTTPS://EXAMPLE.ORG", "opened"},
        {"http://127.0.0.1:8080/x?y=1#z", "opened"},
        {"mailto:a@b.example?subject=hi", "opened"},
        {"file:///etc/passwd", "rejected"},
        {"https://u:p@example.org/", "rejected"},
        {"https://u@example.org/", "rejected"},
        {"mailto:a@b.example%0Aevil", "rejected"},
        {"mailto:a@b.example%0devil", "rejected"},
        {"mailto:a@b.example?subject=a%0Db", "rejected"},
        {"mailto:a@b.example?body=%0ab", "rejected"},
        {"https://example.org/a%0Ab%0d", "opened"},  // only an e-mail link carries header lines
        {"mailto:a@b.example#f", "rejected"},
        {"mailto:", "rejected"},
        {"mailto://host/a", "rejected"},
        {"https:///path", "rejected"},
        {"https://exa mple.org", "rejected"},
        {"https://example.org/\\\\x", "rejected"},
        {"https://example.org/%zz", "rejected"},
        {"javascript:alert(1)", "rejected"},
        {"1http://example.org", "rejected"},
        {"https://example.org/" + std::string(4097 - 20, 'a'), "rejected"},
    };
    for (const auto& c : kCases) {
      d.platform.openedUrl.length = 0;
      const std::string payload = "{\"url\":\"" + c.url + "\"}";
      EXPECT_EQ(d.call("orvane.host.links.openExternal", payload), Driven::ok("{\"outcome\":\"" + std::string(c.outcome) + "\"}"))
          << c.url;
      EXPECT_EQ(d.platform.openedUrl.view(), c.outcome == "opened" ? std::string_view(c.url) : std::string_view())
          << c.url;
    }
    EXPECT_EQ(std::string("https://example.org/" + std::string(4096 - 20, 'a')).size(), 4096u);
    EXPECT_EQ(d.call("orvane.host.links.openExternal", "{\"url\":\"https://example.org/" + std::string(4096 - 20, 'a') + "\"}"),
              Driven::ok(R"({"outcome":"opened"})"));
    d.platform.failNextOpenUrl = true;
    EXPECT_EQ(d.call("orvane.host.links.openExternal", R"({"url":"https://example.org/a"})"),
              Driven::ok(R"({"outcome":"unavailable"})"));
    const std::string big = "{\"url\":\"" + std::string(32'769 - 10, 'a') + "\"}";
    ASSERT_EQ(big.size(), 32'769u);
    EXPECT_EQ(d.call("orvane.host.links.openExternal", big), Driven::failed("InvalidBridgePayload"));
    // A payload of exactly the limit is read; its too long URL is only rejected.
    const std::string atLimit = "{\"url\":\"" + std::string(32'768 - 10, 'a') + "\"}";
    ASSERT_EQ(atLimit.size(), 32'768u);
    EXPECT_EQ(d.call("orvane.host.links.openExternal", atLimit), Driven::ok(R"({"outcome":"rejected"})"));
    EXPECT_EQ(d.call("orvane.host.links.openExternal", R"({"url":"https://example.org/a","x":1})"),
              Driven::failed("InvalidBridgePayload"));
    EXPECT_EQ(d.call("orvane.host.links.openExternal", R"({"url":"https://example.org/a"})", 2),
              Driven::failed("EventWindowMismatch"));
    // A binding without a generation is no page to act for: nothing opens.
    d.platform.openedUrl.length = 0;
    d.connection().snapshot.connection.generation = 0;
    EXPECT_EQ(d.call("orvane.host.links.openExternal", R"({"url":"https://example.org/a"})"),
              Driven::failed("StaleConnection"));
    EXPECT_EQ(d.platform.openedUrl.view(), "");
    d.connection().snapshot.connection.generation = 1;
  });
}

TEST(ExternalLinks, AScheduledTaskOutcomeIsANotificationWithTheClassMessage) {
  runStarted([](Driven& d) {
    EXPECT_TRUE(notifyScheduledTaskOutcome(d.app().services, "Nightly report", 2));
    EXPECT_EQ(d.platform.notificationId.view(), "");
    EXPECT_EQ(d.platform.notificationTitle.view(), "Orvane");
    EXPECT_EQ(d.platform.notificationSubtitle.view(), "Nightly report");
    EXPECT_EQ(d.platform.notificationBody.view(), "A run was skipped because the previous run is still active");
    EXPECT_EQ(d.platform.notificationActionLabel.view(), "");
    EXPECT_EQ(d.platform.notificationActionCommand.view(), "");
    EXPECT_EQ(scheduledOutcomeMessage(0), "Scheduled task completed");
    EXPECT_EQ(scheduledOutcomeMessage(1), "Scheduled task failed");
    EXPECT_EQ(scheduledOutcomeMessage(3), "Scheduled task needs attention");
    AppHostServices gone;
    EXPECT_FALSE(notifyScheduledTaskOutcome(gone, "x", 0));
  });
}

}  // namespace
}  // namespace app::shell::testing

namespace app::shell::testing {
namespace {

// The binding's own steps: the mode the page is told, the last generation, and a new binding
// that starts its publication afresh (the retry a failed emission armed is cancelled).
TEST(RendererEvents, ABindingAnnouncesTheModeRefusesTheLastGenerationAndStartsPublicationAfresh) {
  runStarted([](Driven& d) {
    RendererConnection& c = d.connection();
    c.attachmentInputMode = 0;
    std::string nativePaths = accepted(1);
    nativePaths.replace(nativePaths.find("file_bytes"), 10, "native_paths");
    EXPECT_EQ(d.call("orvane.events.connect", kConnect), nativePaths);
    // Only the byte 1 means file bytes.
    c.attachmentInputMode = 2;
    std::string otherMode = accepted(2);
    otherMode.replace(otherMode.find("file_bytes"), 10, "native_paths");
    EXPECT_EQ(d.call("orvane.events.connect", kConnect), otherMode);
    c.attachmentInputMode = 1;

    d.platform.failNextEmitViewEvent = true;
    EXPECT_EQ(d.wake(), ui::PlatformError::Success);
    ASSERT_EQ(c.retryArmed, 1);
    ASSERT_TRUE(timerArmed(d.platform, kRevisionRetryTag));
    EXPECT_EQ(d.call("orvane.events.connect", kConnect), accepted(3));
    EXPECT_EQ(c.retryArmed, 0);
    EXPECT_EQ(c.failureCount, 0);
    EXPECT_EQ(c.publishPending, 0);
    EXPECT_EQ(c.lastPublished, 0u);
    EXPECT_FALSE(timerArmed(d.platform, kRevisionRetryTag));

    // A refusal unbinds with the same reset: the retry armed by a failure goes with it.
    d.platform.failNextEmitViewEvent = true;
    EXPECT_EQ(d.wake(), ui::PlatformError::Success);
    ASSERT_TRUE(timerArmed(d.platform, kRevisionRetryTag));
    EXPECT_NE(d.call("orvane.events.connect", R"({"contractId":"x","contractRevision":1})").find("identity_mismatch"),
              std::string::npos);
    EXPECT_EQ(c.retryArmed, 0);
    EXPECT_FALSE(timerArmed(d.platform, kRevisionRetryTag));

    c.snapshot.connection.generation = ~std::uint64_t{0};
    EXPECT_EQ(d.call("orvane.events.connect", kConnect), Driven::failed("ConnectionExhausted"));
    EXPECT_FALSE(c.connected());
    EXPECT_EQ(c.generation(), ~std::uint64_t{0});
    EXPECT_EQ(c.inFlight, 0u);
  });
}

// A binding that cannot be completed (the last generation spent, no wake for the first
// revision) resets the one that stood: the page is no longer bound, the retry its failed
// emission armed is cancelled and what the page held is released.
TEST(RendererEvents, AConnectThatCannotCompleteResetsTheBindingThatStood) {
  runStarted([](Driven& d) {
    RendererConnection& c = d.connection();
    auto& wakeFromThread = d.app().services.platform.slots.wakeFromThread;
    const auto wake = wakeFromThread;
    struct Case {
      const char* what;
      bool lastGeneration;
      std::string reply;
    };
    const Case cases[] = {{"the last generation", true, Driven::failed("ConnectionExhausted")},
                          {"no wake", false, Driven::failed("UnsupportedService")}};
    for (const Case& k : cases) {
      SCOPED_TRACE(k.what);
      ASSERT_NE(d.call("orvane.events.connect", kConnect).find("\"accepted\":true"), std::string::npos);
      ASSERT_TRUE(c.connected());
      d.platform.failNextEmitViewEvent = true;
      EXPECT_EQ(d.wake(), ui::PlatformError::Success);
      ASSERT_TRUE(timerArmed(d.platform, kRevisionRetryTag));
      d.app().attachments.services.highestBatchId = 3;
      if (k.lastGeneration) c.snapshot.connection.generation = ~std::uint64_t{0};
      else wakeFromThread = nullptr;
      EXPECT_EQ(d.call("orvane.events.connect", kConnect), k.reply);
      wakeFromThread = wake;
      EXPECT_FALSE(c.connected());
      EXPECT_EQ(c.retryArmed, 0);
      EXPECT_FALSE(timerArmed(d.platform, kRevisionRetryTag));
      EXPECT_EQ(d.app().attachments.services.highestBatchId, 0u);
      EXPECT_EQ(c.inFlight, 0u);
      c.snapshot.connection.generation = 1;
    }
  });
}

TEST(SmokeMethods, APingWhoseSignalCannotBeEmittedAnswersTheErrorAndStillCountsItsSequence) {
  runStarted([](Driven& d) {
    d.platform.failNextEmitViewEvent = true;
    const std::string refused = d.call("orvane.smoke.ping", "{}");
    EXPECT_EQ(refused.find("\"ok\":true"), std::string::npos) << refused;
    EXPECT_EQ(d.connection().smokeSequence, 1u);
    EXPECT_EQ(d.call("orvane.smoke.ping", "{}"),
              Driven::ok(R"({"sequence":2,"transport":"BridgeDispatcher.response","origin":"orbel://app","onMainThread":true})"));
    // The highest acknowledgement is kept when an older one follows.
    EXPECT_EQ(d.call("orvane.smoke.eventAck", R"({"sequence":2})").find("\"ok\":true"), 1u);
    EXPECT_EQ(d.call("orvane.smoke.eventAck", R"({"sequence":1})").find("\"ok\":true"), 1u);
    EXPECT_EQ(d.connection().smokeAcknowledged, 2u);
  });
}

// The smoke methods say on which thread they answered: a call from another thread is answered
// and logged with onMainThread false.
TEST(SmokeMethods, ACallFromAnotherThreadIsAnsweredAsOffTheMainThread) {
  runStarted([](Driven& d) {
    char buffer[512];
    std::string ping, ack;
    AppLogCapture capture;
    std::thread other([&] {
      const ui::bridge::BridgeCall pingCall{"1", "orvane.smoke.ping", "{}", "orbel://app", 1, "main"};
      const auto pinged = smokePing(&d.connection(), pingCall, buffer, sizeof buffer);
      ping = pinged ? std::string(*pinged) : "error " + std::string(pinged.error());
      const ui::bridge::BridgeCall ackCall{"2", "orvane.smoke.eventAck", R"({"sequence":1})", "orbel://app", 1, "main"};
      const auto acked = smokeEventAck(&d.connection(), ackCall, buffer, sizeof buffer);
      ack = acked ? std::string(*acked) : "error " + std::string(acked.error());
    });
    other.join();
    EXPECT_EQ(ping, R"({"sequence":1,"transport":"BridgeDispatcher.response","origin":"orbel://app","onMainThread":false})");
    EXPECT_EQ(d.lastEvent(),
              R"(orvane:host-signal {"sequence":1,"transport":"Runtime.emitWindowEvent","origin":"orbel://app","onMainThread":false,"requestBytes":2})");
    EXPECT_EQ(ack, R"({"sequence":1,"transport":"React.eventAck","origin":"orbel://app","onMainThread":false})");
    EXPECT_EQ(capture.lines(),
              std::vector<std::string>{"orvane.smoke.event_ack sequence=1 origin=orbel://app main_thread=false\n"});
    EXPECT_EQ(d.connection().inFlight, 0u);
  });
}

TEST(ExternalLinks, ALinkAskedForOffTheMainThreadIsRefusedAndNothingOpens) {
  runStarted([](Driven& d) {
    EXPECT_EQ(d.call("orvane.events.connect", kConnect), accepted(1));
    d.platform.openedUrl.length = 0;
    const ui::bridge::BridgeCall call{"1", "orvane.host.links.openExternal", R"({"url":"https://example.org/a"})",
                                      "orbel://app", 1, "main"};
    char buffer[256];
    std::optional<BridgeReply> reply;
    std::thread other([&] { reply = openExternalLink(&d.connection(), call, buffer, sizeof buffer); });
    other.join();
    ASSERT_TRUE(reply.has_value());
    ASSERT_FALSE(reply->has_value());
    EXPECT_EQ(reply->error(), "InvalidBridgeThread");
    EXPECT_EQ(d.platform.openedUrl.view(), "");
    EXPECT_EQ(d.connection().inFlight, 0u);
  });
}

TEST(ExternalLinks, AnAddressLiteralMustBeOneToOpen) {
  struct Case {
    std::string_view url;
    bool allowed;
  };
  const Case kCases[] = {
      {"http://[::1]:8080/", true},          {"http://[v1.fe80::a+en1]/", true},
      {"http://[v1.a<b]/", false},           {"http://[v1.]/", false},
      {"http://[v.a]/", false},              {"http://[vz.a]/", false},
      {"http://[v1a]/", false},              {"http://[::1]x/", false},
  };
  for (const Case& c : kCases) EXPECT_EQ(externalLinkAllowed(c.url), c.allowed) << c.url;
}

// Bytes outside ASCII pass the URI's syntax as they are, so only the UTF-8 check keeps a broken
// sequence from the opener (the bridge's JSON reader refuses one too, before the link is read).
TEST(ExternalLinks, ALinkMustBeWellFormedUtf8) {
  struct Case {
    std::string_view url;
    bool allowed;
  };
  const Case kCases[] = {
      {"https://example.org/caf\xC3\xA9", true},     {"https://example.org/caf\xC3", false},
      {"https://example.org/\xFF", false},           {"https://example.org/\xC0\xAF", false},
      {"mailto:a@b.example?subject=\xED\xA0\x80", false},
  };
  for (const Case& c : kCases) EXPECT_EQ(externalLinkAllowed(c.url), c.allowed) << c.url;
}

TEST(ExternalLinks, ANotificationThePlatformRefusesIsReportedAsNotShown) {
  runStarted([](Driven& d) {
    // The null platform keeps 128 bytes of each text and refuses a longer one.
    EXPECT_FALSE(notifyScheduledTaskOutcome(d.app().services, std::string(200, 't'), 0));
    EXPECT_TRUE(notifyScheduledTaskOutcome(d.app().services, "Backup", 1));
    EXPECT_EQ(d.platform.notificationBody.view(), "Scheduled task failed");
  });
}


// The signal's detail has room for the longest origin the bridge passes.
TEST(SmokeMethods, APingFromTheLongestOriginIsAnsweredAndSignalled) {
  runStarted([](Driven& d) {
    const std::string origin = "https://" + std::string(ui::bridge::kMaxBridgeOriginBytes - 8, 'o');
    const ui::bridge::BridgeCall call{"1", "orvane.smoke.ping", "{}", origin, 1, "main"};
    std::string buffer(8192, '\0');
    auto reply = smokePing(&d.connection(), call, buffer.data(), buffer.size());
    ASSERT_TRUE(reply.has_value()) << reply.error();
    EXPECT_NE(reply->find(origin), std::string_view::npos);
    EXPECT_EQ(d.lastEvent(), "orvane:host-signal {\"sequence\":1,\"transport\":\"Runtime.emitWindowEvent\",\"origin\":\"" +
                                 origin + "\",\"onMainThread\":true,\"requestBytes\":2}");
  });
}

}  // namespace
}  // namespace app::shell::testing

namespace app::shell::testing {
namespace {

// A failure episode gives up once two seconds have passed since its first failure, however few
// its attempts; a clock that went backwards since the first failure counts as no time passed.
TEST(RendererEvents, AFailureEpisodeEndsTwoSecondsAfterItsFirstFailure) {
  runStarted([](Driven& d) {
    RendererConnection& c = d.connection();
    EXPECT_EQ(d.call("orvane.events.connect", kConnect), accepted(1));
    ASSERT_TRUE(publishWorkbenchRevision(c).has_value());
    d.app().workbench->revision += 1;
    // The first failure seemingly lies ahead of now: no time passed, the retry is armed.
    c.firstFailureSet = 1;
    c.firstFailureNs = hostMonotonicNanos(c.services) + 60'000'000'000;
    d.platform.failNextEmitViewEvent = true;
    ASSERT_TRUE(publishWorkbenchRevision(c).has_value());
    EXPECT_EQ(c.failureCount, 1);
    EXPECT_EQ(c.publishPending, 1);
    EXPECT_EQ(c.retryArmed, 1);
    EXPECT_TRUE(c.connected());
    // The episode began more than two seconds ago: its second failure drops the connection.
    c.firstFailureNs = hostMonotonicNanos(c.services) - kRevisionRetryWindowNs - 1;
    d.platform.failNextEmitViewEvent = true;
    auto second = publishWorkbenchRevision(c);
    ASSERT_FALSE(second.has_value());
    EXPECT_EQ(second.error(), Error::RuntimeRevisionDeliveryUnavailable);
    EXPECT_FALSE(c.connected());
    EXPECT_EQ(c.retryArmed, 0);
    EXPECT_EQ(c.publishPending, 0);
    EXPECT_EQ(c.failureCount, 0);
    EXPECT_EQ(c.firstFailureSet, 0);
    EXPECT_FALSE(timerArmed(d.platform, kRevisionRetryTag));
  });
}

// The retry is one one-shot timer 50 ms out. A second failure while it is armed (a publication
// from another wake) counts against the episode but leaves the armed retry as it stands: it is
// not armed again, so the retry does not move later with every failure.
TEST(RendererEvents, TheRetryIsOneShotFiftyMillisecondsOutAndAFailureWhileArmedLeavesIt) {
  runStarted([](Driven& d) {
    RendererConnection& c = d.connection();
    EXPECT_EQ(d.call("orvane.events.connect", kConnect), accepted(1));
    ASSERT_TRUE(publishWorkbenchRevision(c).has_value());
    d.app().workbench->revision += 1;
    const std::uint64_t sets = d.platform.timerSets;
    d.platform.failNextEmitViewEvent = true;
    ASSERT_TRUE(publishWorkbenchRevision(c).has_value());
    ASSERT_EQ(c.retryArmed, 1);
    EXPECT_EQ(d.platform.timerSets, sets + 1);
    const ui::null_platform::TimerEntry* retry = nullptr;
    for (std::size_t i = 0; i < d.platform.timerCount; ++i)
      if (d.platform.timers[i].id == kRevisionRetryTag && d.platform.timers[i].active) retry = &d.platform.timers[i];
    ASSERT_NE(retry, nullptr);
    EXPECT_EQ(retry->intervalNs, 50'000'000u);
    EXPECT_FALSE(retry->repeat);

    d.platform.failNextEmitViewEvent = true;
    ASSERT_TRUE(publishWorkbenchRevision(c).has_value());
    EXPECT_EQ(c.failureCount, 2);
    EXPECT_EQ(c.retryArmed, 1);
    EXPECT_EQ(d.platform.timerSets, sets + 1) << "the armed retry is not armed again";
    EXPECT_TRUE(timerArmed(d.platform, kRevisionRetryTag));
    EXPECT_TRUE(c.connected());
  });
}

// A failed emission whose retry cannot be armed gives up at once: the connection is dropped on
// the first failure, with nothing left pending.
TEST(RendererEvents, AFailureWhoseRetryCannotBeArmedDropsTheConnectionAtOnce) {
  runStarted([](Driven& d) {
    RendererConnection& c = d.connection();
    EXPECT_EQ(d.call("orvane.events.connect", kConnect), accepted(1));
    ASSERT_TRUE(publishWorkbenchRevision(c).has_value());
    d.app().workbench->revision += 1;
    // Host services that have gone away refuse both the emission and the timer.
    c.services->available = 0;
    auto first = publishWorkbenchRevision(c);
    c.services->available = 1;
    ASSERT_FALSE(first.has_value());
    EXPECT_EQ(first.error(), Error::RuntimeRevisionDeliveryUnavailable);
    EXPECT_FALSE(c.connected());
    EXPECT_EQ(c.retryArmed, 0);
    EXPECT_EQ(c.publishPending, 0);
    EXPECT_EQ(c.failureCount, 0);
    EXPECT_FALSE(timerArmed(d.platform, kRevisionRetryTag));
  });
}

// A publication that succeeds through another wake while the retry is armed cancels the retry:
// the timer does not fire later for an episode that is over.
TEST(RendererEvents, ASuccessBeforeTheRetryFiresCancelsTheRetry) {
  runStarted([](Driven& d) {
    RendererConnection& c = d.connection();
    EXPECT_EQ(d.call("orvane.events.connect", kConnect), accepted(1));
    d.platform.failNextEmitViewEvent = true;
    EXPECT_EQ(d.wake(), ui::PlatformError::Success);
    ASSERT_EQ(c.retryArmed, 1);
    ASSERT_TRUE(timerArmed(d.platform, kRevisionRetryTag));
    ASSERT_TRUE(publishWorkbenchRevision(c).has_value());
    EXPECT_EQ(c.retryArmed, 0);
    EXPECT_EQ(c.publishPending, 0);
    EXPECT_EQ(c.failureCount, 0);
    EXPECT_FALSE(timerArmed(d.platform, kRevisionRetryTag));
    EXPECT_EQ(d.lastEvent(),
              "orvane:workbench-changed {\"revision\":\"" + std::to_string(d.app().workbench->revision) + "\"}");
  });
}

// The page's own methods admit a call first on a connection that is not stopping, then on room
// in the in-flight count; a refused call changes nothing: no binding, no sequence, nothing opened.
TEST(RendererEvents, TheEventSmokeAndLinkMethodsRefuseAStoppingConnectionAndAFullInFlightCount) {
  runStarted([](Driven& d) {
    RendererConnection& c = d.connection();
    EXPECT_EQ(d.call("orvane.events.connect", kConnect), accepted(1));
    EXPECT_EQ(d.call("orvane.smoke.ping", "{}").find("\"ok\":true"), 1u);
    d.platform.openedUrl.length = 0;
    const struct {
      std::string_view method, payload;
    } kCalls[] = {{"orvane.events.connect", kConnect},
                  {"orvane.events.disconnect", R"({"generation":"1"})"},
                  {"orvane.smoke.ping", "{}"},
                  {"orvane.smoke.eventAck", R"({"sequence":1})"},
                  {"orvane.host.links.openExternal", R"({"url":"https://example.org/a"})"}};
    for (const auto& call : kCalls) {
      c.enabled = 0;
      c.inFlight = ~std::uint64_t{0};
      EXPECT_EQ(d.call(call.method, call.payload), Driven::failed("BridgeStopping")) << call.method;
      c.enabled = 1;
      EXPECT_EQ(d.call(call.method, call.payload), Driven::failed("BridgeCallbackCapacity")) << call.method;
      EXPECT_EQ(c.inFlight, ~std::uint64_t{0}) << call.method;
      c.inFlight = 0;
    }
    EXPECT_TRUE(c.connected());
    EXPECT_EQ(c.generation(), 1u);
    EXPECT_EQ(c.smokeSequence, 1u);
    EXPECT_EQ(c.smokeAcknowledged, 0u);
    EXPECT_EQ(d.platform.openedUrl.view(), "");
  });
}

// Every bridge method of the application counts on the page connection's one in-flight counter:
// the snapshot transfer, workspace, scheduled-task and skill methods are refused while it is full,
// leave it as they found it, and leave the page's binding and snapshot as they were.
TEST(RendererEvents, TheSnapshotWorkspaceScheduledAndSkillMethodsCountOnTheConnectionsInFlightCount) {
  runStarted([](Driven& d) {
    RendererConnection& c = d.connection();
    EXPECT_EQ(d.call("orvane.events.connect", kConnect), accepted(1));
    const struct {
      std::string_view method, payload;
    } kCalls[] = {{"orvane.workbench.snapshot", "null"},
                  {"orvane.workbench.snapshot.chunk", R"({"snapshotId":"1","offset":"0"})"},
                  {"orvane.workspaces.resetAutomaticRoot", "{}"},
                  {"orvane.workspaces.refreshSkillCatalog", R"({"workspaceId":"1","expectedWorkspaceEpoch":"1"})"},
                  {"orvane.scheduledTasks.delete", R"({"scheduledTaskId":"1"})"},
                  {"orvane.skills.refreshCatalog", "{}"}};
    for (const auto& call : kCalls) {
      c.inFlight = ~std::uint64_t{0};
      EXPECT_EQ(d.call(call.method, call.payload), Driven::failed("BridgeCallbackCapacity")) << call.method;
      EXPECT_EQ(c.inFlight, ~std::uint64_t{0}) << call.method;
      c.inFlight = 0;
    }
    EXPECT_EQ(c.snapshot.slot.length, 0u);
    // With room in the count the same page takes a snapshot and reads it, and the count is back
    // at rest after each call.
    const std::string taken = d.call("orvane.workbench.snapshot", "null");
    EXPECT_NE(taken.find("\"snapshotId\":\"1\""), std::string::npos) << taken;
    EXPECT_EQ(c.inFlight, 0u);
    EXPECT_NE(d.call("orvane.workbench.snapshot.chunk", R"({"snapshotId":"1","offset":"0"})").find("\"ok\":true"),
              std::string::npos);
    EXPECT_EQ(c.inFlight, 0u);
    EXPECT_TRUE(c.connected());
  });
}

// Only the main window binds the page, whether or not a page is bound already: a request from
// no window or from a second one is refused and binds nothing.
TEST(RendererEvents, OnlyTheMainWindowBindsThePage) {
  runStarted([](Driven& d) {
    RendererConnection& c = d.connection();
    char buffer[512];
    for (const std::uint64_t window : {std::uint64_t{0}, std::uint64_t{2}}) {
      SCOPED_TRACE(window);
      const ui::bridge::BridgeCall call{"1", "orvane.events.connect", kConnect, "orbel://app", window, "main"};
      const auto reply = connectEvents(&c, call, buffer, sizeof buffer);
      ASSERT_FALSE(reply.has_value());
      EXPECT_EQ(reply.error(), "EventWindowMismatch");
      EXPECT_FALSE(c.connected());
      EXPECT_EQ(c.generation(), 0u);
      EXPECT_EQ(c.inFlight, 0u);
    }
    EXPECT_EQ(d.call("orvane.events.connect", kConnect), accepted(1));
    // A bound page is rebound only from the window that bound it, even when the main window
    // has changed since.
    c.boundWindow = 2;
    const ui::bridge::BridgeCall fromNew{"1", "orvane.events.connect", kConnect, "orbel://app", 2, "main"};
    const auto refused = connectEvents(&c, fromNew, buffer, sizeof buffer);
    c.boundWindow = 1;
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), "EventWindowMismatch");
    EXPECT_TRUE(c.connected());
    EXPECT_EQ(c.generation(), 1u);
    EXPECT_EQ(c.connectionWindow(), 1u);
  });
}

// The binding's payloads are at most 4,096 bytes: spaces inside the object that bring one to
// 4,096 leave it readable, one more refuses it.
TEST(RendererEvents, ConnectAndDisconnectPayloadsAreReadUpTo4096Bytes) {
  runStarted([](Driven& d) {
    const auto padded = [](std::string_view head, std::string_view tail, std::size_t size) {
      std::string text(head);
      text.append(size - head.size() - tail.size(), ' ');
      return text + std::string(tail);
    };
    const std::string connect = padded(R"({"contractId":"orvane.renderer-bridge",)", R"("contractRevision":1})", 4096);
    ASSERT_EQ(connect.size(), 4096u);
    EXPECT_EQ(d.call("orvane.events.connect", padded(R"({"contractId":"orvane.renderer-bridge",)", R"("contractRevision":1})", 4097)),
              Driven::failed("InvalidBridgePayload"));
    EXPECT_FALSE(d.connection().connected());
    EXPECT_EQ(d.call("orvane.events.connect", connect), accepted(1));
    const std::string disconnect = padded("{", R"("generation":"1"})", 4096);
    EXPECT_EQ(d.call("orvane.events.disconnect", padded("{", R"("generation":"1"})", 4097)),
              Driven::failed("InvalidBridgePayload"));
    EXPECT_TRUE(d.connection().connected());
    EXPECT_EQ(d.call("orvane.events.disconnect", disconnect), Driven::ok(R"({"generation":"1","detached":true})"));
  });
}

// Unbinding the page, by its disconnect or by a refused contract, withdraws what it staged of
// attachments, as a new binding does.
TEST(RendererEvents, AnUnbindingDeletesThePagesStagedAttachments) {
  runStarted([](Driven& d) {
    const auto staged = [&] {
      std::size_t n = 0;
      std::error_code ec;
      const std::string folder = "/proc/self/fd/" + std::to_string(d.app().workbench->attachmentRoot) + "/0";
      for (auto it = std::filesystem::directory_iterator(folder, ec); !ec && it != std::filesystem::directory_iterator();
           it.increment(ec))
        ++n;
      return n;
    };
    const auto stageOne = [&](int generation) {
      const std::string g = std::to_string(generation);
      EXPECT_EQ(d.call("orvane.attachments.beginReceive",
                       R"({"generation":")" + g + R"(","batchId":"1","files":[{"name":"r.txt","sizeBytes":"3"}]})"),
                Driven::ok(R"({"status":"accepted"})"));
      EXPECT_EQ(d.call("orvane.attachments.appendReceive",
                       R"({"generation":")" + g +
                           R"(","batchId":"1","fileIndex":0,"offset":"0","dataBase64":"YWJj"})"),
                Driven::ok(R"({"status":"accepted"})"));
      EXPECT_NE(d.call("orvane.attachments.finishReceive", R"({"generation":")" + g + R"(","batchId":"1"})")
                    .find(R"("status":"ready")"),
                std::string::npos);
    };
    EXPECT_EQ(d.call("orvane.events.connect", kConnect), accepted(1));
    stageOne(1);
    ASSERT_EQ(staged(), 1u);
    EXPECT_EQ(d.call("orvane.events.disconnect", R"({"generation":"1"})"),
              Driven::ok(R"({"generation":"1","detached":true})"));
    EXPECT_EQ(staged(), 0u);

    EXPECT_EQ(d.call("orvane.events.connect", kConnect), accepted(2));
    stageOne(2);
    ASSERT_EQ(staged(), 1u);
    EXPECT_NE(d.call("orvane.events.connect", R"({"contractId":"orvane.renderer-bridge","contractRevision":2})")
                  .find("revision_mismatch"),
              std::string::npos);
    EXPECT_EQ(staged(), 0u);
  });
}

}  // namespace
}  // namespace app::shell::testing
