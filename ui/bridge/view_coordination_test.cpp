#include "ui/bridge/view_coordination.h"

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ui/bridge/bridge_test_support.h"

namespace ui::bridge {
namespace {

// What the shell asked of the higher layers, in order: "refresh 2", "tooltips 2 8", "compose 2".
struct LayerCalls {
  std::vector<std::string> calls;
  PlatformError refreshAnswer = PlatformError::Success;

  static std::uint64_t targets(void*, RuntimeState* state, std::size_t index) noexcept {
    // The interaction targets of a view follow its focus.
    return state->views[index].focused ? 1 : 0;
  }
  static PlatformError refresh(void* c, RuntimeState*, std::size_t index) noexcept {
    auto* self = static_cast<LayerCalls*>(c);
    self->calls.push_back("refresh " + std::to_string(index));
    return self->refreshAnswer;
  }
  static PlatformError tooltips(void* c, RuntimeState*, std::size_t index, std::uint8_t reason) noexcept {
    static_cast<LayerCalls*>(c)->calls.push_back("tooltips " + std::to_string(index) + " " + std::to_string(reason));
    return PlatformError::Success;
  }
  static PlatformError compose(void* c, RuntimeState*, std::size_t index) noexcept {
    static_cast<LayerCalls*>(c)->calls.push_back("compose " + std::to_string(index));
    return PlatformError::Success;
  }
};

struct NativeView {
  std::uint64_t windowId;
  std::string_view label;
  std::string_view parent;  // empty: none
  Rect frame;
  bool visible = true, enabled = true;
  ViewKind kind = ViewKind::button;
};

class ViewCoordinationTest : public BridgeTest {
 protected:
  void SetUp() override {
    BridgeTest::SetUp();
    origins_ = {"orbel://app", "https://docs.example"};
    settings_.admission.builtinOrigins = {origins_.data(), origins_.size()};
    source_.text = Text("<html></html>");
  }
  // Window 1 "main" showing the default source, window 2 "tools" with native content only.
  void startWindows() {
    start();
    shell().defaultSource = &source_;
    WindowCreation main;
    main.label = "main";
    ASSERT_TRUE(createShellWindow(shell(), *runtime_, main, 0, true).has_value());
    WindowCreation tools;
    tools.label = "tools";
    ASSERT_TRUE(createShellWindow(shell(), *runtime_, tools, 2, false).has_value());
    runtime_->layerServices = LayerServices{&layer_, nullptr, LayerCalls::targets, LayerCalls::refresh,
                                            LayerCalls::tooltips, LayerCalls::compose};
  }
  WindowShell& shell() { return *router_->shell; }
  // A native view made on the platform and recorded in the runtime's view table, as the view
  // layer does.
  std::size_t addNativeView(const NativeView& n) {
    ViewOptions o{};
    o.windowId = n.windowId;
    o.label = Text(n.label);
    o.parent = Text(n.parent);
    o.frame = n.frame;
    o.visible = n.visible;
    o.enabled = n.enabled;
    o.kind = static_cast<std::uint8_t>(n.kind);
    const PlatformInterface& p = runtime_->options.platform;
    EXPECT_EQ(p.slots.createView(p.context, &o), PlatformError::Success) << n.label;
    const std::size_t index = runtime_->viewCount++;
    ViewRecord& v = runtime_->views[index];
    v.windowId = n.windowId;
    v.id = index + 100;
    std::memcpy(v.label, n.label.data(), n.label.size());
    v.labelLength = static_cast<std::uint8_t>(n.label.size());
    if (!n.parent.empty()) std::memcpy(v.parentLabel, n.parent.data(), n.parent.size());
    v.parentLabelLength = static_cast<std::uint8_t>(n.parent.size());
    v.hasParent = !n.parent.empty();
    v.kind = static_cast<std::uint8_t>(n.kind);
    v.frame = n.frame;
    v.visible = n.visible;
    v.enabled = n.enabled;
    return index;
  }
  std::string webview(std::string_view command, std::string_view payload, std::uint64_t windowId = 1) {
    return route(request("1", std::string("durezi-zad.webview.") + std::string(command), payload), "orbel://app",
                 windowId);
  }
  void createWebView(std::string_view label, std::string_view frame, std::uint64_t windowId = 1) {
    const std::string reply = webview("create",
                                      "{\"label\":\"" + std::string(label) +
                                          "\",\"url\":\"https://docs.example/\",\"frame\":" + std::string(frame) + "}",
                                      windowId);
    ASSERT_NE(reply.find("\"ok\":true"), std::string::npos) << reply;
  }
  // Gives a child web view a parent, as the shell plan does, keeping its window frame.
  void setWebViewParent(std::string_view label, std::string_view parent, Rect relative, std::uint64_t windowId = 1) {
    auto slot = findViewSlot(shell(), windowId, label);
    ASSERT_TRUE(slot.has_value());
    WebViewRecord& v = shell().webViews[*slot];
    std::memcpy(v.parentLabel, parent.data(), parent.size());
    v.parentLabelLength = parent.size();
    v.hasParent = true;
    v.relativeFrame = relative;
  }
  Rect webViewFrame(std::string_view label, std::uint64_t windowId = 1) {
    auto slot = findViewSlot(shell(), windowId, label);
    EXPECT_TRUE(slot.has_value()) << label;
    return slot ? shell().webViews[*slot].frame : Rect{};
  }

  WindowSource source_{};
  LayerCalls layer_;
};

void expectOrigin(Rect got, float x, float y) {
  EXPECT_EQ(got.x, x);
  EXPECT_EQ(got.y, y);
}

TEST_F(ViewCoordinationTest, FocusMovesWithinOneWindowOnlyAndNativeViewsDropTheirState) {
  startWindows();
  const std::size_t bar = addNativeView({1, "bar", {}, {0, 0, 100, 20}});
  const std::size_t otherBar = addNativeView({2, "bar", {}, {0, 0, 100, 20}});
  createWebView("side", R"({"width":50,"height":50})");
  runtime_->views[otherBar].focused = true;

  ASSERT_EQ(applyViewFocus(shell(), *runtime_, 1, "bar"), PlatformError::Success);
  EXPECT_TRUE(runtime_->views[bar].focused);
  EXPECT_FALSE(shell().windows[0].mainViewFocused);
  EXPECT_FALSE(shell().webViews[0].focused);
  EXPECT_TRUE(runtime_->views[otherBar].focused);  // window 2 untouched
  EXPECT_EQ(layer_.calls, (std::vector<std::string>{"refresh 0"}));

  layer_.calls.clear();
  ASSERT_EQ(applyViewFocus(shell(), *runtime_, 1, "side"), PlatformError::Success);
  EXPECT_FALSE(runtime_->views[bar].focused);
  EXPECT_TRUE(shell().webViews[0].focused);
  EXPECT_EQ(layer_.calls, (std::vector<std::string>{"refresh 0", "tooltips 0 8", "compose 0"}));

  // Labels compare byte for byte; a label no view has clears the window's focus.
  ASSERT_EQ(applyViewFocus(shell(), *runtime_, 1, "Side"), PlatformError::Success);
  EXPECT_FALSE(shell().webViews[0].focused);
  ASSERT_EQ(applyViewFocus(shell(), *runtime_, 1, "main"), PlatformError::Success);
  EXPECT_TRUE(shell().windows[0].mainViewFocused);
  ASSERT_EQ(clearWindowFocus(shell(), *runtime_, 1), PlatformError::Success);
  EXPECT_FALSE(shell().windows[0].mainViewFocused);
  EXPECT_TRUE(runtime_->views[otherBar].focused);
}

TEST_F(ViewCoordinationTest, AFailedPresentationRefreshEndsTheFocusChange) {
  startWindows();
  addNativeView({1, "bar", {}, {0, 0, 100, 20}});
  createWebView("side", R"({"width":50,"height":50})");
  layer_.refreshAnswer = PlatformError::WriteFailed;
  EXPECT_EQ(applyViewFocus(shell(), *runtime_, 1, "bar"), PlatformError::WriteFailed);
  applyViewFocus(shell(), *runtime_, 1, "side");
  EXPECT_FALSE(shell().webViews[0].focused);  // the walk stopped at the native view
}

TEST_F(ViewCoordinationTest, ListingHoldsMainNativeAndChildWebViewsInOrder) {
  startWindows();
  addNativeView({1, "bar", {}, {1, 2, 100, 20}, true, false, ViewKind::toolbar});
  addNativeView({1, "run", "bar", {3, 4, 10, 10}});
  addNativeView({2, "elsewhere", {}, {0, 0, 1, 1}});
  createWebView("side", R"({"x":5,"width":50,"height":40})");
  ViewStateSnapshot entries[kWindowViewListCapacity];
  ASSERT_EQ(listWindowViews(shell(), *runtime_, 1, entries, kWindowViewListCapacity), 4u);

  const ViewStateSnapshot& main = entries[0];
  EXPECT_EQ(main.label, "main");
  EXPECT_EQ(main.kindName, "webview");
  EXPECT_EQ(main.kindDisplayName, "WebView");
  EXPECT_EQ(main.url, "orbel://inline");
  EXPECT_TRUE(main.bridge);
  EXPECT_EQ(main.frame.width, 720);
  EXPECT_EQ(main.gpu.frameIntervalNs, 16'666'667u);
  EXPECT_EQ(main.gpu.firstFrameLatencyBudgetNs, 150'000'000u);
  EXPECT_EQ(main.gpu.scale, 1.0f);

  EXPECT_EQ(entries[1].label, "bar");
  EXPECT_EQ(entries[1].kindName, "toolbar");
  EXPECT_TRUE(entries[1].visible);
  EXPECT_FALSE(entries[1].enabled);
  EXPECT_EQ(entries[2].label, "run");
  EXPECT_EQ(entries[2].parent, "bar");

  const ViewStateSnapshot& side = entries[3];
  EXPECT_EQ(side.label, "side");
  EXPECT_EQ(side.role, "webview");
  EXPECT_EQ(side.accessibilityLabel, "WebView");
  EXPECT_EQ(side.url, "https://docs.example/");
  EXPECT_EQ(side.frame.x, 5);
  EXPECT_FALSE(side.bridge);

  EXPECT_EQ(listWindowViews(shell(), *runtime_, 1, entries, 2), 2u);
  // A window with native content only has no main web view.
  ASSERT_EQ(listWindowViews(shell(), *runtime_, 2, entries, kWindowViewListCapacity), 1u);
  EXPECT_EQ(entries[0].label, "elsewhere");
  EXPECT_EQ(focusViewByLabel(shell(), *runtime_, 2, "main"), PlatformError::ViewNotFound);

  // A window known only from the platform's report follows the application's source: its main
  // web view is listed before anything was loaded into it.
  ui::WindowRecord report{7, Text("reported"), Text(""), Rect{0, 0, 300, 200}, 1.0f, true, false, false, false};
  ASSERT_EQ(observeWindowFrame(shell(), *runtime_, report), PlatformError::Success);
  ASSERT_EQ(listWindowViews(shell(), *runtime_, 7, entries, kWindowViewListCapacity), 1u);
  EXPECT_EQ(entries[0].label, "main");
  EXPECT_EQ(entries[0].frame.width, 300);
}

TEST_F(ViewCoordinationTest, AdjacentFocusSkipsHiddenAndDisabledViews) {
  startWindows();
  addNativeView({2, "hidden", {}, {0, 0, 10, 10}, false, true});
  addNativeView({2, "off", {}, {0, 0, 10, 10}, true, false});
  // Nothing in window 2 can take the focus: the empty snapshot, no error.
  auto none = focusAdjacentView(shell(), *runtime_, 2, 0);
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->present);

  const std::size_t a = addNativeView({2, "a", {}, {0, 0, 10, 10}});
  const std::size_t b = addNativeView({2, "b", {}, {0, 0, 10, 10}});
  auto first = focusAdjacentView(shell(), *runtime_, 2, 0);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->label, "a");
  EXPECT_TRUE(first->present);
  EXPECT_TRUE(runtime_->views[a].focused);
  EXPECT_EQ(focusAdjacentView(shell(), *runtime_, 2, 0)->label, "b");
  EXPECT_EQ(focusAdjacentView(shell(), *runtime_, 2, 0)->label, "a");  // wraps
  EXPECT_EQ(focusAdjacentView(shell(), *runtime_, 2, 1)->label, "b");  // wraps backwards
  EXPECT_TRUE(runtime_->views[b].focused);
  EXPECT_FALSE(runtime_->views[a].focused);
}

TEST_F(ViewCoordinationTest, ClosingTheFocusedWebViewHandsTheFocusToTheFirstCandidate) {
  startWindows();
  addNativeView({2, "hidden", {}, {0, 0, 10, 10}, false, true});
  const std::size_t tools = addNativeView({2, "toolbox", {}, {0, 0, 10, 10}});
  createWebView("side", R"({"width":50,"height":50})", 2);
  ASSERT_EQ(focusViewByLabel(shell(), *runtime_, 2, "side"), PlatformError::Success);
  ASSERT_NE(webview("close", R"({"label":"side"})", 2).find("\"ok\":true"), std::string::npos);
  EXPECT_TRUE(runtime_->views[tools].focused);

  // When the candidate cannot take the focus, the window's focus is cleared.
  createWebView("side", R"({"width":50,"height":50})", 2);
  ASSERT_EQ(focusViewByLabel(shell(), *runtime_, 2, "side"), PlatformError::Success);
  runtime_->options.platform.slots.focusView = [](void*, std::uint64_t, Text) noexcept {
    return PlatformError::UnsupportedViewFocus;
  };
  ASSERT_NE(webview("close", R"({"label":"side"})", 2).find("\"ok\":true"), std::string::npos);
  EXPECT_FALSE(runtime_->views[tools].focused);
}

TEST_F(ViewCoordinationTest, WebViewsCannotTakeANativeViewsLabel) {
  startWindows();
  addNativeView({1, "bar", {}, {0, 0, 10, 10}});
  EXPECT_EQ(webview("create", R"({"label":"bar","url":"https://docs.example/","width":5,"height":5})"),
            "{\"id\":\"1\",\"ok\":false,\"error\":{\"code\":\"invalid_request\",\"message\":\"View label already "
            "exists\"}}");
  // The same label in another window is free.
  addNativeView({2, "only-two", {}, {0, 0, 10, 10}});
  createWebView("only-two", R"({"width":5,"height":5})");
}

TEST_F(ViewCoordinationTest, AbsoluteFramesFollowParentChains) {
  startWindows();
  addNativeView({1, "panel", "main", {10, 20, 300, 200}});
  addNativeView({1, "inner", "panel", {1, 2, 50, 50}});
  createWebView("child", R"({"width":40,"height":40})");
  ASSERT_NE(webview("setFrame", R"({"label":"main","frame":{"x":5,"y":6,"width":700,"height":400}})").find("ok\":true"),
            std::string::npos);

  auto inner = resolveAbsoluteFrame(shell(), *runtime_, 1, "inner", 0);
  ASSERT_TRUE(inner.has_value());
  expectOrigin(*inner, 16, 28);
  EXPECT_EQ(inner->width, 50);
  expectOrigin(*placeWebViewFrame(shell(), *runtime_, 1, "inner", Rect{3, 4, 20, 20}), 19, 32);
  expectOrigin(*placeWebViewFrame(shell(), *runtime_, 1, std::nullopt, Rect{3, 4, 20, 20}), 3, 4);
  expectOrigin(*resolveAbsoluteFrame(shell(), *runtime_, 1, "child", 0), 0, 0);

  EXPECT_EQ(resolveAbsoluteFrame(shell(), *runtime_, 1, "nothing", 0).error(), PlatformError::ViewNotFound);
  EXPECT_EQ(placeWebViewFrame(shell(), *runtime_, 1, "nothing", Rect{}).error(), PlatformError::ViewNotFound);
  EXPECT_EQ(resolveAbsoluteFrame(shell(), *runtime_, 9, "main", 0).error(), PlatformError::WindowNotFound);
  // inner, panel and main take three levels: from 46 they fit below 49, from 47 they do not.
  EXPECT_TRUE(resolveAbsoluteFrame(shell(), *runtime_, 1, "inner", 46).has_value());
  EXPECT_EQ(resolveAbsoluteFrame(shell(), *runtime_, 1, "inner", 47).error(), PlatformError::InvalidViewOptions);

  // A cycle of parent labels ends in an error, not in endless recursion.
  const std::size_t a = addNativeView({2, "a", {}, {0, 0, 1, 1}});
  const std::size_t b = addNativeView({2, "b", "a", {0, 0, 1, 1}});
  std::memcpy(runtime_->views[a].parentLabel, "b", 1);
  runtime_->views[a].parentLabelLength = 1;
  runtime_->views[a].hasParent = true;
  EXPECT_TRUE(runtime_->views[b].hasParent);
  EXPECT_EQ(resolveAbsoluteFrame(shell(), *runtime_, 2, "a", 0).error(), PlatformError::InvalidViewOptions);
  EXPECT_EQ(repositionDescendants(shell(), *runtime_, 2, "a", 0), PlatformError::Success);
}

TEST_F(ViewCoordinationTest, ChildWebViewsKeepTheirOffsetWhenAParentMoves) {
  startWindows();
  addNativeView({1, "panel", {}, {10, 20, 300, 200}});
  createWebView("outer", R"({"x":15,"y":25,"width":100,"height":100})");
  createWebView("nested", R"({"x":17,"y":28,"width":20,"height":20})");
  createWebView("loose", R"({"x":1,"y":1,"width":20,"height":20})");
  setWebViewParent("outer", "panel", Rect{5, 5, 100, 100});
  setWebViewParent("nested", "outer", Rect{2, 3, 20, 20});

  // setFrame takes window coordinates and keeps the offset from the parent.
  ASSERT_NE(webview("setFrame", R"({"label":"outer","frame":{"x":30,"y":40,"width":100,"height":100}})").find("ok\":true"),
            std::string::npos);
  auto slot = findViewSlot(shell(), 1, "outer");
  ASSERT_TRUE(slot.has_value());
  expectOrigin(shell().webViews[*slot].relativeFrame, 20, 20);
  // ... and the web view below it followed.
  expectOrigin(webViewFrame("nested"), 32, 43);
  expectOrigin(platformState_->webViews[1].frame, 32, 43);

  // The native parent moves: everything below it is placed again, the unrelated view stays.
  runtime_->views[0].frame = Rect{100, 200, 300, 200};
  ASSERT_EQ(repositionDescendants(shell(), *runtime_, 1, "panel", 0), PlatformError::Success);
  expectOrigin(webViewFrame("outer"), 120, 220);
  expectOrigin(webViewFrame("nested"), 122, 223);
  expectOrigin(webViewFrame("loose"), 1, 1);
  expectOrigin(platformState_->webViews[0].frame, 120, 220);

  // The platform's refusal stops the walk and is answered.
  runtime_->views[0].frame = Rect{0, 0, 300, 200};
  runtime_->options.platform.slots.setWebViewFrame = nullptr;
  EXPECT_EQ(repositionDescendants(shell(), *runtime_, 1, "panel", 0), PlatformError::UnsupportedService);
  expectOrigin(webViewFrame("outer"), 120, 220);
}

TEST_F(ViewCoordinationTest, MovingMainMovesTheWebViewsPlacedUnderIt) {
  startWindows();
  createWebView("overlay", R"({"x":10,"y":10,"width":20,"height":20})");
  setWebViewParent("overlay", "main", Rect{10, 10, 20, 20});
  const std::string reply = webview("setFrame", R"({"label":"main","frame":{"x":50,"y":60,"width":300,"height":200}})");
  ASSERT_NE(reply.find("\"x\":50,\"y\":60,\"width\":300,\"height\":200"), std::string::npos) << reply;
  expectOrigin(webViewFrame("overlay"), 60, 70);
}

}  // namespace
}  // namespace ui::bridge
