// The navigation policy on the real web views: blocked top-level navigations are cancelled,
// external ones go to the launcher, and frames outside the patterns send nothing.
#include <sys/stat.h>

#include "tests/support/http_server.h"
#include "tests/support/temp_dir.h"
#include "ui/host_gtk/live_test_support.h"

namespace ui::host_gtk::testing_live {
namespace {

class NavigationTest : public LivePlatform {
 protected:
  void SetUp() override {
    LivePlatform::SetUp();
    root_ = dir_.file("front");
    ASSERT_EQ(mkdir(root_.c_str(), 0755), 0);
  }
  void setPolicy(std::vector<std::string> allowed, std::vector<std::string> external, std::uint32_t mode) {
    allowed_ = std::move(allowed);
    external_ = std::move(external);
    std::vector<Text> a, x;
    for (const std::string& s : allowed_) a.emplace_back(s);
    for (const std::string& s : external_) x.emplace_back(s);
    NavigationPolicy policy{a.data(), a.size(), x.data(), x.size(), mode};
    ASSERT_EQ(platform_.slots.setNavigationPolicy(platform_.context, &policy), PlatformError::Success);
  }
  testing_support::TempDir dir_;
  std::string root_;
  std::vector<std::string> allowed_, external_;
};

TEST_F(NavigationTest, EachPatternListJoinedFitsIn4096Bytes) {
  // Two items and their line feed: 2,047 + 1 + 2,047 bytes fit, 2,048 + 1 + 2,048 do not, in
  // either list.
  struct Case {
    std::size_t itemBytes;
    bool external;
    PlatformError want;
  };
  for (const Case& c : {Case{2'047, false, PlatformError::Success}, Case{2'047, true, PlatformError::Success},
                        Case{2'048, false, PlatformError::NoSpaceLeft}, Case{2'048, true, PlatformError::NoSpaceLeft}}) {
    SCOPED_TRACE(std::to_string(c.itemBytes) + (c.external ? " external" : " allowed"));
    const std::string item(c.itemBytes, 'a');
    const Text two[2] = {Text(item), Text(item)};
    NavigationPolicy policy{c.external ? nullptr : two, c.external ? 0u : 2u, c.external ? two : nullptr,
                            c.external ? 2u : 0u, 1};
    EXPECT_EQ(platform_.slots.setNavigationPolicy(platform_.context, &policy), c.want);
  }
}

TEST_F(NavigationTest, BlockedAndExternalNavigationsLeaveThePageWhereItWas) {
  dir_.write("front/index.html", R"(<!doctype html><script>
    window.orbel.invoke('test.loaded', {});
  </script>)");
  std::vector<std::string> launched;
  setExternalOpenerForTesting(host_, [&](std::string_view url) { launched.emplace_back(url); });
  setPolicy({}, {"https://ext.example/*"}, 1);
  int loads = 0;
  std::string before, later;
  run([&](const PlatformEvent& e) {
    if (e.eventKind() == PlatformEventKind::app_start) loadFrontEnd(root_);
    BridgeRequest r;
    if (!parseBridge(e, &r) || r.command != "test.loaded") return;
    ++loads;
    reply(r, "null");
    // A blocked address without an external pattern, then an external one: both cancelled.
    before = evaluateScriptForTesting(host_, 1, "main", "location.href").value_or("");
    evaluateScriptForTesting(host_, 1, "main", "location.href = 'https://blocked.invalid/'; 1");
    evaluateScriptForTesting(host_, 1, "main", "location.href = 'https://ext.example/p'; 1");
    after(500, [&] {
      later = evaluateScriptForTesting(host_, 1, "main", "location.href").value_or("");
      quit();
    });
  });
  EXPECT_EQ(loads, 1);
  EXPECT_EQ(before, R"("orbel://app/index.html")");
  EXPECT_EQ(later, before);
  EXPECT_EQ(launched, (std::vector<std::string>{"https://ext.example/p"}));
}

TEST_F(NavigationTest, FramesOutsideThePatternsSendNoRequest) {
  testing_support::HttpServer server;
  server.setHandler([](const testing_support::RecordedRequest&) {
    return testing_support::ScriptedResponse{.status = 200, .headers = {{"Content-Type", "text/html"}}, .body = "<p>frame</p>"};
  });
  const std::string allowed = server.url("/allowed");
  const std::string blocked = server.url("/blocked");
  dir_.write("front/index.html", "<!doctype html><iframe src=\"" + blocked + "\"></iframe><iframe src=\"" + allowed +
                                     "\"></iframe>");
  setPolicy({allowed + "*"}, {}, 0);
  // The loop runs until the allowed frame has been asked for (the policy decisions are made on
  // it), then a little longer, so that a request for the blocked frame would have come too.
  std::function<void()> waitForAllowed = [&] {
    if (server.requests().empty()) {
      after(20, waitForAllowed);
    } else {
      after(500, [&] { quit(); });
    }
  };
  run([&](const PlatformEvent& e) {
    if (e.eventKind() == PlatformEventKind::app_start) {
      loadFrontEnd(root_);
      waitForAllowed();
    }
  });
  ASSERT_TRUE(server.waitForRequests(1, std::chrono::seconds(5)));
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].target, "/allowed");
}

TEST_F(NavigationTest, OnlyThePagesOwnBridgeScriptReachesTheBridge) {
  // A frame of another origin (allowed by the patterns) and a page script both post straight to
  // the message handler; neither reaches the host under the page's origin.
  testing_support::HttpServer server;
  server.setHandler([](const testing_support::RecordedRequest&) {
    return testing_support::ScriptedResponse{
        .status = 200,
        .headers = {{"Content-Type", "text/html"}},
        .body = "<script>window.webkit.messageHandlers.orbel.postMessage("
                "'{\"id\":\"9\",\"command\":\"test.fromframe\",\"payload\":null}');</script>"};
  });
  const std::string frame = server.url("/frame");
  dir_.write("front/index.html",
             "<!doctype html><script>window.webkit.messageHandlers.orbel.postMessage("
             "'{\"id\":\"8\",\"command\":\"test.direct\",\"payload\":null}');</script>"
             "<iframe src=\"" + frame + "\" onload=\"setTimeout(() => window.orbel.invoke('test.loaded', {}), 300)\">"
             "</iframe>");
  setPolicy({frame}, {}, 0);
  std::vector<std::string> commands;
  run([&](const PlatformEvent& e) {
    if (e.eventKind() == PlatformEventKind::app_start) loadFrontEnd(root_);
    BridgeRequest r;
    if (!parseBridge(e, &r)) return;
    commands.push_back(r.command);
    if (r.command == "test.loaded") quit();
  }, 20'000);
  EXPECT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(commands, (std::vector<std::string>{"test.loaded"}));
}

}  // namespace
}  // namespace ui::host_gtk::testing_live
