/*
 * Sends JSON web view commands through the bridge router and compares whole replies, or telling
 * parts of them, with expected text. The fixture allows two navigation origins, then starts a
 * shell holding one window with id 1 and label main, which the requests act on. Views made by one
 * request stay in the shell for the next, so the order of steps inside a test matters. Focus,
 * listing and window reports are also driven by direct shell calls, and the last test installs an
 * admission hook and expects the same label replies as without it.
 */
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ui/bridge/bridge_test_support.h"

namespace ui::bridge {
namespace {

// The message is pasted in as it stands, so quotes inside it must already be escaped for JSON by
// the caller. The code is fixed to invalid_request; a reply with another code has to be spelled
// out in full.
std::string errorReply(std::string_view message) {
  return "{\"id\":\"1\",\"ok\":false,\"error\":{\"code\":\"invalid_request\",\"message\":\"" + std::string(message) + "\"}}";
}

class WebViewCommandTest : public BridgeTest {
 protected:
  void SetUp() override {
    BridgeTest::SetUp();
    // The list is filled before its pointer and size are taken. Changing origins_ later would
    // leave the admission settings with the old pointer and count.
    origins_ = {"orbel://app", "https://docs.example"};
    settings_.admission.builtinOrigins = {origins_.data(), origins_.size()};
    source_.text = Text("<html></html>");
  }
  // Returns void because ASSERT_TRUE needs that, and a failure leaves this helper but not the test
  // that called it. The default source is set before the window is created, since the main window
  // names no source of its own.
  void startWithMain() {
    start();
    WindowShell& shell = *router_->shell;
    shell.defaultSource = &source_;
    WindowCreation main;
    main.label = "main";
    ASSERT_TRUE(createShellWindow(shell, *runtime_, main, 0, true).has_value());
  }
  // The payload is inserted as raw JSON, not as a quoted string, which is how a test can send null
  // or a value of the wrong type.
  std::string webview(std::string_view command, std::string_view payload) {
    return route(request("1", std::string("durezi-zad.webview.") + std::string(command), payload));
  }
  // Leaves out y on purpose, so that "y":0 in the reply shows the default for a missing
  // coordinate.
  std::string create(std::string_view label) {
    return webview("create", "{\"label\":\"" + std::string(label) +
                                 "\",\"url\":\"https://docs.example/a\",\"width\":100,\"height\":50,\"x\":4}");
  }
  // A fixture member because the shell keeps its address in defaultSource, which must stay valid
  // after startWithMain has returned.
  WindowSource source_{};
};

TEST_F(WebViewCommandTest, CreateChecksLabelLimitAndWindow) {
  startWithMain();
  // The request names no windowId, so the 1 in the reply comes from the calling window.
  EXPECT_EQ(create("side"),
            "{\"id\":\"1\",\"ok\":true,\"result\":{\"label\":\"side\",\"windowId\":1,\"url\":\"https://docs.example/a\","
            "\"x\":4,\"y\":0,\"width\":100,\"height\":50,\"layer\":0,\"zoom\":1,\"transparent\":false,\"bridge\":false,"
            "\"focused\":false,\"open\":true}}");
  EXPECT_EQ(create("main"), errorReply("WebView label \\\"main\\\" is reserved for the startup WebView"));
  EXPECT_EQ(create("side"), errorReply("WebView label already exists"));
  EXPECT_EQ(webview("create", "{\"label\":\"x\",\"windowId\":2,\"url\":\"https://docs.example/\",\"width\":1,\"height\":1}"),
            errorReply("WebView windowId must match the calling window"));
  // The string "1" is refused although it spells the right window: the id must be a JSON number.
  EXPECT_EQ(webview("create", "{\"label\":\"x\",\"windowId\":\"1\",\"url\":\"https://docs.example/\",\"width\":1,\"height\":1}"),
            errorReply("windowId must be a non-negative integer"));
  EXPECT_EQ(webview("create", "{\"label\":\"x\",\"url\":\"https://evil.example/\",\"width\":1,\"height\":1}"),
            errorReply("URL is not allowed by navigation policy"));
  EXPECT_EQ(webview("create", "{\"label\":\"x\",\"url\":\"https://docs.example/\",\"width\":0,\"height\":1}"),
            errorReply("WebView options are invalid"));
  // Width and height are missing as well, yet the reply is about the URL, so that check comes
  // before the one on size.
  EXPECT_EQ(webview("create", "{\"label\":\"x\"}"), errorReply("WebView URL is missing"));
  // "side" already takes one place, so w2 to w16 add fifteen and reach sixteen. The main view is
  // not counted, and none of the refused requests above may have used a place.
  for (int i = 2; i <= 16; ++i) ASSERT_NE(create("w" + std::to_string(i)).find("\"ok\":true"), std::string::npos) << i;
  EXPECT_EQ(create("w17"), errorReply("WebView limit reached"));
  EXPECT_EQ(webview("resize", "{}"),
            "{\"id\":\"1\",\"ok\":false,\"error\":{\"code\":\"unknown_command\",\"message\":\"Unknown WebView command\"}}");
}

TEST_F(WebViewCommandTest, ZoomFrameLayerAndList) {
  startWithMain();
  create("side");
  // 1.1 has no exact float; the nearest one is about 1.1000000238. The reply prints the stored
  // value with double precision, so the extra digits show.
  EXPECT_NE(webview("setZoom", "{\"label\":\"side\",\"zoom\":1.1}").find("\"zoom\":1.100000023841858"), std::string::npos);
  EXPECT_EQ(webview("setZoom", "{\"label\":\"side\",\"zoom\":5.1}"), errorReply("WebView options are invalid"));
  EXPECT_NE(webview("setLayer", "{\"label\":\"side\",\"layer\":-3}").find("\"layer\":-3"), std::string::npos);
  EXPECT_EQ(webview("setLayer", "{\"label\":\"side\",\"layer\":1.5}"), errorReply("WebView options are invalid"));
  // The main view can be moved like a created one. The frame here has no x or y, and both come out
  // as 0.
  EXPECT_NE(webview("setFrame", "{\"label\":\"main\",\"frame\":{\"width\":300,\"height\":200}}").find(
                "\"label\":\"main\",\"windowId\":1,\"url\":\"orbel://inline\",\"x\":0,\"y\":0,\"width\":300,\"height\":200"),
            std::string::npos);
  // The URL itself is allowed by the origins above, so the refusal is about navigating the main
  // view.
  EXPECT_EQ(webview("navigate", "{\"label\":\"main\",\"url\":\"https://docs.example/\"}"),
            errorReply("WebView options are invalid"));
  EXPECT_EQ(webview("setZoom", "{\"label\":\"gone\",\"zoom\":1}"), errorReply("WebView was not found"));
  const std::string list = webview("list", "null");
  // The text "result": is 9 characters long, so the array must begin right after it and main must
  // be its first entry.
  EXPECT_EQ(list.find("[{\"label\":\"main\""), list.find("\"result\":") + 9);
  EXPECT_NE(list.find("{\"label\":\"side\""), std::string::npos);
}

TEST_F(WebViewCommandTest, ClosingTheFocusedWebViewMovesFocusToTheMainView) {
  startWithMain();
  create("side");
  ASSERT_EQ(applyViewFocus(*router_->shell, *runtime_, 1, "side"), PlatformError::Success);
  EXPECT_FALSE(router_->shell->windows[0].mainViewFocused);
  // The view held the focus when the close was asked for, but the reply says false for both
  // focused and open: it describes the view after closing.
  EXPECT_EQ(webview("close", "{\"label\":\"side\"}"),
            "{\"id\":\"1\",\"ok\":true,\"result\":{\"label\":\"side\",\"windowId\":1,\"url\":\"https://docs.example/a\","
            "\"x\":4,\"y\":0,\"width\":100,\"height\":50,\"layer\":0,\"zoom\":1,\"transparent\":false,\"bridge\":false,"
            "\"focused\":false,\"open\":false}}");
  EXPECT_TRUE(router_->shell->windows[0].mainViewFocused);
  EXPECT_EQ(router_->shell->webViewCount, 0u);
  EXPECT_EQ(webview("close", "{\"label\":\"main\"}"), errorReply("WebView options are invalid"));
}

TEST_F(WebViewCommandTest, WithoutTheWebLayerEveryCommandSaysSo) {
  startWithMain();
  router_->shell->webLayerBuilt = false;
  // The command name is unknown too, yet the reply is not unknown_command, so the web layer check
  // runs before the name is looked at.
  EXPECT_EQ(webview("anything", "{}"),
            errorReply("Built without the web layer since the build manifest declared no web use; add the "
                       "\\\"webview\\\" capability (or a front-end block, or a shell web view) to the manifest and "
                       "rebuild."));
}

}  // namespace
}  // namespace ui::bridge

namespace ui::bridge {
namespace {

TEST_F(WebViewCommandTest, ListingAndAdjacentFocus) {
  startWithMain();
  create("a");
  create("b");
  WindowShell& shell = *router_->shell;
  WindowViewEntry entries[kWindowViewListCapacity];
  // Three entries: the main view first, then a and b in order of creation.
  ASSERT_EQ(listWindowViews(shell, *runtime_, 1, entries, kWindowViewListCapacity), 3u);
  EXPECT_EQ(entries[0].label, "main");
  EXPECT_EQ(entries[0].url, "orbel://inline");
  EXPECT_EQ(entries[2].label, "b");
  // With room for two entries the result is 2, the number written and not the number of views that
  // exist.
  EXPECT_EQ(listWindowViews(shell, *runtime_, 1, entries, 2), 2u);
  EXPECT_EQ(listWindowViews(shell, *runtime_, 9, entries, kWindowViewListCapacity), 0u);

  // main holds the focus after creation: next walks a, b, then wraps to main; previous from main is b.
  for (std::string_view want : {"a", "b", "main"}) {
    auto got = focusAdjacentView(shell, *runtime_, 1, 0);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->label, want);
    EXPECT_TRUE(got->focused);
  }
  // The loop ended on main, so stepping back from there wraps round to the last view.
  EXPECT_EQ(focusAdjacentView(shell, *runtime_, 1, 1)->label, "b");
  // webViews holds a at 0 and b at 1; the main view is not in that array and keeps its focus in
  // the window record.
  EXPECT_TRUE(shell.webViews[1].focused);
  EXPECT_FALSE(shell.windows[0].mainViewFocused);
  EXPECT_EQ(focusViewByLabel(shell, *runtime_, 1, "nope"), PlatformError::ViewNotFound);
  // The label main does exist, in window 1, so this shows that the window is looked up before the
  // label.
  EXPECT_EQ(focusViewByLabel(shell, *runtime_, 9, "main"), PlatformError::WindowNotFound);
  EXPECT_EQ(focusAdjacentView(shell, *runtime_, 9, 0).error(), PlatformError::WindowNotFound);
}

}  // namespace
}  // namespace ui::bridge

namespace ui::bridge {
namespace {

TEST_F(WebViewCommandTest, ZoomBoundsDefaultsAndReuse) {
  startWithMain();
  const std::string plain = R"("url":"https://docs.example/","width":10,"height":10)";
  // Without a label the view is called "webview", which is why the same request collides with
  // itself on the next line. The later requests without a label reach this view through the same
  // default.
  EXPECT_NE(webview("create", "{" + plain + "}").find("\"label\":\"webview\""), std::string::npos);
  EXPECT_EQ(webview("create", "{" + plain + "}"), errorReply("WebView label already exists"));
  struct Case {
    std::string_view zoom;
    bool accepted;
  };
  // Both ends, 0.25 and 5, are accepted. 1e0 equals 1 but is refused for its exponent, and a
  // quoted number is refused for its type.
  const Case cases[] = {{"0.25", true},  {"5", true},       {"1", true},     {"0.2499", false},
                        {"5.01", false}, {"1e0", false},    {"\"1\"", false}, {"-1", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.zoom);
    const std::string reply = webview("setZoom", "{\"zoom\":" + std::string(c.zoom) + "}");
    if (c.accepted) EXPECT_NE(reply.find("\"ok\":true"), std::string::npos) << reply;
    else EXPECT_EQ(reply, errorReply("WebView options are invalid"));
  }
  EXPECT_NE(webview("setLayer", R"({"layer":4})").find("\"layer\":4"), std::string::npos);
  // A missing layer means 0; it does not keep the 4 set just before.
  EXPECT_NE(webview("setLayer", "{}").find("\"layer\":0"), std::string::npos);
  EXPECT_NE(webview("setZoom", R"({"label":"main","zoom":2})").find("\"label\":\"main\""), std::string::npos);
  // The zoom of 2 set by the previous request survives a change of layer.
  EXPECT_NE(webview("setLayer", R"({"label":"main","layer":-1})").find("\"layer\":-1,\"zoom\":2"), std::string::npos);
  // A closed label can be taken again.
  EXPECT_NE(webview("close", "{}").find("\"open\":false"), std::string::npos);
  EXPECT_NE(webview("create", "{" + plain + "}").find("\"ok\":true"), std::string::npos);
}

TEST_F(WebViewCommandTest, APinnedMainFrameNoLongerFollowsTheWindow) {
  startWithMain();
  WindowShell& shell = *router_->shell;
  ui::WindowRecord resized{1, Text("main"), Text(""), Rect{0, 0, 1000, 800}, 1.0f, true, true, false, false};
  ASSERT_EQ(observeWindowFrame(shell, *runtime_, resized), PlatformError::Success);
  EXPECT_NE(webview("list", "null").find("\"x\":0,\"y\":0,\"width\":1000,\"height\":800"), std::string::npos);
  // Until here the main view took the window's size. Setting its frame pins it, so the 1200 by 900
  // report below must leave 400 by 300 in place.
  ASSERT_NE(webview("setFrame", R"({"label":"main","x":2,"y":3,"width":400,"height":300})").find("\"ok\":true"),
            std::string::npos);
  resized.frame = Rect{0, 0, 1200, 900};
  ASSERT_EQ(observeWindowFrame(shell, *runtime_, resized), PlatformError::Success);
  EXPECT_NE(webview("list", "null").find("\"x\":2,\"y\":3,\"width\":400,\"height\":300"), std::string::npos);
}

}  // namespace
}  // namespace ui::bridge

namespace ui::bridge {
namespace {

// A shell-admission extension answering the built-in label rules: empty, over 64 bytes, and
// "main" for a new web view, as the request's kind, length and first bytes tell.
std::vector<std::uint32_t> gLabelKinds;
std::size_t labelRuleHook(const void* request, std::size_t, void* answer, std::size_t) {
  // The fields are copied out with memcpy, which needs no alignment: the kind at offset 4, the
  // length at 16, and the label text from 40.
  const auto* bytes = static_cast<const std::uint8_t*>(request);
  std::uint32_t kind;
  std::uint64_t length;
  std::memcpy(&kind, bytes + 4, 4);
  std::memcpy(&length, bytes + 16, 8);
  gLabelKinds.push_back(kind);
  // Outcomes 2.. are the shell's errors from 282 on: 298 InvalidWebViewOptions, 299
  // WebViewLabelTooLarge, 300 ReservedWebViewLabel.
  std::uint32_t outcome = 0;
  // Outcome 2 means error 282, so 18 gives 298, 19 gives 299 and 20 gives 300. "main" is refused
  // for kind 2 alone, because commands on existing views must still be able to name it.
  if (length == 0) outcome = 18;
  else if (length > 64) outcome = 19;
  else if (kind == 2 && length == 4 && std::memcmp(bytes + 40, "main", 4) == 0) outcome = 20;
  // Four 32-bit words make the 16 bytes returned as the answer's length.
  const std::uint32_t words[4] = {1, 10, outcome, 0};
  std::memcpy(answer, words, sizeof words);
  return 16;
}

TEST_F(WebViewCommandTest, LabelsGoToTheShellAdmissionHookWhenSet) {
  startWithMain();
  const std::string long65(65, 'w');
  const std::vector<std::string> labels = {"side", "main", "", long65};
  std::vector<std::string> builtIn;
  // The first round runs without the hook, and its replies become the expected values of the
  // second.
  for (const std::string& label : labels) builtIn.push_back(create(label));
  builtIn.push_back(webview("setZoom", "{\"label\":\"" + long65 + "\",\"zoom\":2}"));
  // "side" has to go before the second round, or creating it again would fail as a duplicate.
  // Closing it before the hook is set also keeps this request out of gLabelKinds.
  ASSERT_TRUE(webview("close", "{\"label\":\"side\"}").find("\"ok\":true") != std::string::npos);
  runtime_->hooks.shellAdmission = labelRuleHook;
  for (std::size_t i = 0; i < labels.size(); ++i) {
    SCOPED_TRACE(labels[i].substr(0, 8));
    EXPECT_EQ(create(labels[i]), builtIn[i]);
  }
  EXPECT_EQ(webview("setZoom", "{\"label\":\"" + long65 + "\",\"zoom\":2}"), builtIn[4]);
  // The four creations ask with kind 2, and setZoom, which looks up an existing label, asks with
  // kind 1.
  EXPECT_EQ(gLabelKinds, (std::vector<std::uint32_t>{2, 2, 2, 2, 1}));
  // Ties one reply to fixed text, so two rounds that agree on a wrong message would still fail.
  EXPECT_EQ(builtIn[1], errorReply("WebView label \\\"main\\\" is reserved for the startup WebView"));
}

}  // namespace
}  // namespace ui::bridge
