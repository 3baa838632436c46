// Child web views on the real platform: a child on the app origin serves the front end's own
// files and talks through the bridge under its label; the slots refuse what the rules refuse.
#include <sys/stat.h>

#include "tests/support/temp_dir.h"
#include "ui/host_gtk/live_test_support.h"

namespace ui::host_gtk::testing_live {
namespace {

class ChildWebViewTest : public LivePlatform {
 protected:
  // The two pages drive the round trip by themselves. index.html sends test.main as it loads.
  // side.html sends its own address as test.side, waits for the reply, then sends that reply back
  // as the value of test.answered, so the test can see what the page received.
  void SetUp() override {
    LivePlatform::SetUp();
    root_ = dir_.file("front");
    ASSERT_EQ(mkdir(root_.c_str(), 0755), 0);
    dir_.write("front/index.html", "<!doctype html><script>window.orbel.invoke('test.main', {});</script>");
    dir_.write("front/side.html",
               "<!doctype html><script>window.orbel.invoke('test.side', { href: location.href })"
               ".then((v) => window.orbel.invoke('test.answered', { value: v }));</script>");
  }
  // The default frame is one the platform accepts, so a test that passes its own frame is testing
  // only that frame. The child always goes into window 1.
  PlatformError create(std::string_view label, std::string_view url, Rect frame = Rect{10, 10, 200, 150}) {
    const WebViewOptions o{1, Text(label), Text(url), frame, 0, {0, 0, 1}};
    return platform_.slots.createWebView(platform_.context, &o);
  }
  testing_support::TempDir dir_;
  std::string root_;
};

TEST_F(ChildWebViewTest, AChildOnTheAppOriginServesTheFrontEndAndTalksUnderItsLabel) {
  std::vector<BridgeRequest> sideRequests;
  std::string answered;
  run([&](const PlatformEvent& e) {
    if (e.eventKind() == PlatformEventKind::app_start) loadFrontEnd(root_);
    BridgeRequest r;
    // Events that carry no bridge request end here, so app_start has to be handled above this
    // line.
    if (!parseBridge(e, &r)) return;
    if (r.command == "test.main") {
      reply(r, "null");
      // A failed ASSERT here leaves only this callback, not the test; the checks after run() still
      // execute.
      ASSERT_EQ(create("side", "orbel://app/side.html"), PlatformError::Success);
      EXPECT_EQ(create("side", "orbel://app/side.html"), PlatformError::CreateFailed);  // the label is taken
      // "bad" is an unused label and the address is the one that just worked, so the frame alone
      // causes the refusal: first a negative x, then a zero width.
      EXPECT_EQ(create("bad", "orbel://app/side.html", Rect{-1, 0, 10, 10}), PlatformError::CreateFailed);
      EXPECT_EQ(create("bad", "orbel://app/side.html", Rect{0, 0, 0, 10}), PlatformError::CreateFailed);
    }
    if (r.command == "test.side") {
      sideRequests.push_back(r);
      // The reply is JSON text, so the inner quotes are needed for the page to get the string "to
      // side".
      reply(r, "\"to side\"");
    }
    if (r.command == "test.answered") {
      answered = r.payload;
      quit();
    }
  }, 20'000);
  // Exactly one request also shows that the refused duplicate did not load side.html a second
  // time. The size must hold before element 0 is read.
  ASSERT_EQ(sideRequests.size(), 1u);
  EXPECT_EQ(sideRequests[0].label, "side");
  EXPECT_EQ(sideRequests[0].origin, "orbel://app");
  EXPECT_EQ(sideRequests[0].payload, R"({"href":"orbel://app/side.html"})");
  // The reply went to the child that asked, not to "main".
  EXPECT_EQ(answered, R"({"value":"to side"})");
}

TEST_F(ChildWebViewTest, TheSlotsRefuseWhatTheRulesRefuse) {
  run([&](const PlatformEvent& e) {
    if (e.eventKind() != PlatformEventKind::app_start) return;
    loadFrontEnd(root_);
    ASSERT_EQ(create("side", "about:blank"), PlatformError::Success);
    void* c = platform_.context;
    const PlatformSlots& s = platform_.slots;
    // Both ends of the zoom range, 0.25 and 5.0, are accepted. Values just outside it answer
    // WebViewNotFound even though "side" exists.
    EXPECT_EQ(s.setWebViewZoom(c, 1, Text("side"), 0.25), PlatformError::Success);
    EXPECT_EQ(s.setWebViewZoom(c, 1, Text("side"), 5.0), PlatformError::Success);
    EXPECT_EQ(s.setWebViewZoom(c, 1, Text("side"), 0.2499), PlatformError::WebViewNotFound);
    EXPECT_EQ(s.setWebViewZoom(c, 1, Text("side"), 5.0001), PlatformError::WebViewNotFound);
    // A zoom of 1.0 is in range, so it is the label "main" that is refused.
    EXPECT_EQ(s.setWebViewZoom(c, 1, Text("main"), 1.0), PlatformError::UnsupportedMainWebViewZoom);
    EXPECT_EQ(s.navigateWebView(c, 1, Text("main"), Text("about:blank")), PlatformError::InvalidWebViewOptions);
    EXPECT_EQ(s.closeWebView(c, 1, Text("main")), PlatformError::InvalidWebViewOptions);
    EXPECT_EQ(s.setWebViewFrame(c, 1, Text("side"), Rect{0, 0, 50, 50}), PlatformError::Success);
    EXPECT_EQ(s.setWebViewLayer(c, 1, Text("side"), 3), PlatformError::Success);
    EXPECT_EQ(s.navigateWebView(c, 1, Text("side"), Text("about:blank#2")), PlatformError::Success);
    EXPECT_EQ(s.closeWebView(c, 1, Text("side")), PlatformError::Success);
    // The same call succeeded before the close, so the label is now gone.
    EXPECT_EQ(s.setWebViewFrame(c, 1, Text("side"), Rect{0, 0, 50, 50}), PlatformError::WebViewNotFound);
    EXPECT_EQ(s.closeWebView(c, 1, Text("side")), PlatformError::WebViewNotFound);
    // The list is null in both calls and only the count differs: 65 is over the limit, while 0
    // gets past that check and fails on the label instead.
    EXPECT_EQ(s.setWindowInputRegions(c, 1, Text("main"), nullptr, 65), PlatformError::WindowLimitReached);
    EXPECT_EQ(s.setWindowInputRegions(c, 1, Text("main"), nullptr, 0), PlatformError::ViewNotFound);
    // "side" was closed above, so its label is free again and cannot be the reason for this
    // refusal.
    const WebViewOptions elsewhere{9, Text("side"), Text("about:blank"), Rect{0, 0, 10, 10}, 0, {0, 0, 1}};
    EXPECT_EQ(s.createWebView(c, &elsewhere), PlatformError::CreateFailed);  // no window 9
    quit();
  }, 15'000);
}

}  // namespace
}  // namespace ui::host_gtk::testing_live
