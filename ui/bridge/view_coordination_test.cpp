/*
 * Tests how focus, listings and frames are decided across a window's main web view, native views
 * and child web views, first by the built-in rules and then through a compiled hook.
 * ViewCoordinationTest builds windows 1 and 2 and adds views to them, partly through routed
 * commands and partly by writing records directly. ruleCoordination answers the hook's questions
 * from the request bytes alone, and the hook tests compare its trace with the built-in one.
 * gBreakCoordination lets a test alter a finished answer, to show that the hook's choice is
 * followed or that a malformed answer ends the process.
 */
#include "ui/bridge/view_coordination.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ui/bridge/bridge_test_support.h"

namespace ui::bridge {
namespace {

// What the shell asked of the higher layers, in order: "refresh 2", "tooltips 2 8", "compose 2".
struct LayerCalls {
  std::vector<std::string> calls;
  // Set to an error to make refresh fail; the call is still logged first, so calls shows the
  // attempt.
  PlatformError refreshAnswer = PlatformError::Success;

  // Leaves no entry in calls, so the expected lists in the tests hold just refresh, tooltips and
  // compose.
  static void targets(void*, InteractionTargets* out, RuntimeState* state, std::size_t index) noexcept {
    // The interaction targets of a view follow its focus.
    *out = InteractionTargets{};
    out->focused = {state->views[index].id, static_cast<std::uint8_t>(state->views[index].focused ? 1 : 0)};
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

// Describes one view for addNativeView. The defaulted members come last so that most tests can
// stop after the frame; a hidden or disabled view spells out visible and enabled.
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
    // Hands over a pointer into origins_, so growing or replacing that container later would
    // require setting this again.
    settings_.admission.builtinOrigins = {origins_.data(), origins_.size()};
    source_.text = Text("<html></html>");
  }
  // Window 1 "main" showing the default source, window 2 "tools" with native content only.
  void startWindows() {
    start();
    shell().defaultSource = &source_;
    WindowCreation main;
    main.label = "main";
    // A failed ASSERT leaves this helper but not the test that called it, so the test body would
    // continue without the second window and the layer services.
    ASSERT_TRUE(createShellWindow(shell(), *runtime_, main, 0, true).has_value());
    WindowCreation tools;
    tools.label = "tools";
    ASSERT_TRUE(createShellWindow(shell(), *runtime_, tools, 2, false).has_value());
    // Installed after both windows exist, so nothing from their creation appears in layer_.calls.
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
    // The returned index is the view's row in runtime_->views. It counts across both windows, so
    // the first view of window 2 need not be row 0.
    const std::size_t index = runtime_->viewCount++;
    ViewRecord& v = runtime_->views[index];
    v.windowId = n.windowId;
    // Ids start at 100 and rows at 0, so within these small tables an id cannot be mistaken for a
    // row number.
    v.id = index + 100;
    std::memcpy(v.label, n.label.data(), n.label.size());
    v.labelLength = static_cast<std::uint8_t>(n.label.size());
    // An absent parent is written {} in the tests, a view with a null pointer, which must not
    // reach memcpy.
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
  // frame is JSON text pasted in unquoted, so it must be a complete object. It may leave out x and
  // y, which then count as 0.
  void createWebView(std::string_view label, std::string_view frame, std::uint64_t windowId = 1) {
    const std::string reply = webview("create",
                                      "{\"label\":\"" + std::string(label) +
                                          "\",\"url\":\"https://docs.example/\",\"frame\":" + std::string(frame) + "}",
                                      windowId);
    ASSERT_NE(reply.find("\"ok\":true"), std::string::npos) << reply;
  }
  // Gives a child web view a parent, as the shell plan does, keeping its window frame.
  void setWebViewParent(std::string_view label, std::string_view parent, Rect relative, std::uint64_t windowId = 1) {
    // Writes the parent and offset straight into the record without moving the view. The caller
    // has to choose an offset that agrees with the current frames: a view at 15,25 under a parent
    // at 10,20 needs 5,5.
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
    // A missing view fails softly and gives an empty frame, so the checks after it still run.
    return slot ? shell().webViews[*slot].frame : Rect{};
  }

  // The shell holds a pointer to source_ and the layer services one to layer_, so both are fixture
  // members rather than locals of startWindows.
  WindowSource source_{};
  LayerCalls layer_;
};

// Exact comparison works because the tests use small whole numbers, which float holds and adds
// without rounding.
void expectOrigin(Rect got, float x, float y) {
  EXPECT_EQ(got.x, x);
  EXPECT_EQ(got.y, y);
}

TEST_F(ViewCoordinationTest, FocusMovesWithinOneWindowOnlyAndNativeViewsDropTheirState) {
  startWindows();
  // Both windows get a view labelled "bar" and a web view labelled "side", so a lookup that
  // ignored the window would hit the wrong one.
  const std::size_t bar = addNativeView({1, "bar", {}, {0, 0, 100, 20}});
  const std::size_t otherBar = addNativeView({2, "bar", {}, {0, 0, 100, 20}});
  createWebView("side", R"({"width":50,"height":50})");
  createWebView("side", R"({"width":50,"height":50})", 2);
  const std::size_t otherSide = *findViewSlot(shell(), 2, "side");
  // Set directly rather than through a focus call, so window 2 starts with two marks that focus
  // changes in window 1 must leave alone.
  shell().webViews[otherSide].focused = true;
  runtime_->views[otherBar].focused = true;

  ASSERT_EQ(applyViewFocus(shell(), *runtime_, 1, "bar"), PlatformError::Success);
  EXPECT_TRUE(runtime_->views[bar].focused);
  EXPECT_FALSE(shell().windows[0].mainViewFocused);
  EXPECT_FALSE(shell().webViews[0].focused);
  EXPECT_TRUE(runtime_->views[otherBar].focused);  // window 2 untouched
  // One refresh, for row 0: window 2's bar in row 1 is not refreshed, and gaining the focus
  // triggers neither tooltips nor compose.
  EXPECT_EQ(layer_.calls, (std::vector<std::string>{"refresh 0"}));

  layer_.calls.clear();
  ASSERT_EQ(applyViewFocus(shell(), *runtime_, 1, "side"), PlatformError::Success);
  EXPECT_FALSE(runtime_->views[bar].focused);
  EXPECT_TRUE(shell().webViews[0].focused);
  // Losing the focus takes more than gaining it: after the refresh come the tooltips with reason 8
  // and a compose, in that order.
  EXPECT_EQ(layer_.calls, (std::vector<std::string>{"refresh 0", "tooltips 0 8", "compose 0"}));
  // The web view of the same label in window 2 is not window 1's.
  ASSERT_EQ(applyViewFocus(shell(), *runtime_, 1, "bar"), PlatformError::Success);
  EXPECT_TRUE(shell().webViews[otherSide].focused) << "window 2's web view untouched";
  ASSERT_EQ(applyViewFocus(shell(), *runtime_, 1, "side"), PlatformError::Success);

  // Labels compare byte for byte; a label no view has clears the window's focus.
  ASSERT_EQ(applyViewFocus(shell(), *runtime_, 1, "Side"), PlatformError::Success);
  // "Side" differs from "side" in its first letter and matches nothing, yet the call succeeds and
  // the window ends up with no focused view.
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
  // From here on each refresh of a native view reports WriteFailed, which the focus change is
  // expected to pass on.
  layer_.refreshAnswer = PlatformError::WriteFailed;
  EXPECT_EQ(applyViewFocus(shell(), *runtime_, 1, "bar"), PlatformError::WriteFailed);
  // The result is ignored because the interest lies in how far the change got: bar comes before
  // the web views, and its failed refresh keeps side from being focused.
  applyViewFocus(shell(), *runtime_, 1, "side");
  EXPECT_FALSE(shell().webViews[0].focused);  // the walk stopped at the native view
  // Focusing by label returns the failure before asking for a frame.
  runtime_->views[0].focused = false;
  runtime_->pendingFrame = {};
  EXPECT_EQ(focusViewByLabel(shell(), *runtime_, 1, "bar"), PlatformError::WriteFailed);
  // pendingFrame was emptied just before, so 0 shows that the failed focus requested no frame.
  EXPECT_EQ(runtime_->pendingFrame.pending, 0);
}

TEST_F(ViewCoordinationTest, ListingHoldsMainNativeAndChildWebViewsInOrder) {
  startWindows();
  // Visible but disabled: the listing must still hold this view, unlike the choice of an adjacent
  // view, which skips it.
  addNativeView({1, "bar", {}, {1, 2, 100, 20}, true, false, ViewKind::toolbar});
  addNativeView({1, "run", "bar", {3, 4, 10, 10}});
  addNativeView({2, "elsewhere", {}, {0, 0, 1, 1}});
  createWebView("side", R"({"x":5,"width":50,"height":40})");
  ViewStateSnapshot entries[kWindowViewListCapacity];
  // main, bar, run and side make four. "elsewhere" sits between them in the native view table but
  // belongs to window 2.
  ASSERT_EQ(listWindowViews(shell(), *runtime_, 1, entries, kWindowViewListCapacity), 4u);

  const ViewStateSnapshot& main = entries[0];
  EXPECT_EQ(main.label, "main");
  EXPECT_EQ(main.kindName, "webview");
  EXPECT_EQ(main.kindDisplayName, "WebView");
  EXPECT_EQ(main.url, "orbel://inline");
  EXPECT_TRUE(main.bridge);
  EXPECT_EQ(main.frame.width, 720);
  // 16,666,667 ns is a sixtieth of a second, rounded to a whole nanosecond.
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
  // The bridge flag separates the two web views of this window: main has it, the child created by
  // command does not.
  EXPECT_FALSE(side.bridge);

  // A smaller capacity cuts the listing and the return value is the number written, 2, not the 4
  // that exist.
  EXPECT_EQ(listWindowViews(shell(), *runtime_, 1, entries, 2), 2u);
  // A window with native content only has no main web view.
  ASSERT_EQ(listWindowViews(shell(), *runtime_, 2, entries, kWindowViewListCapacity), 1u);
  EXPECT_EQ(entries[0].label, "elsewhere");
  // "main" still goes to the platform, which focuses such a window itself; no view is looked up.
  runtime_->pendingFrame = {};
  EXPECT_EQ(focusViewByLabel(shell(), *runtime_, 2, "main"), PlatformError::Success);
  // The request for a frame shows that the focus went through although window 2 has no main web
  // view to mark.
  EXPECT_EQ(runtime_->pendingFrame.pending, 1);
  EXPECT_EQ(runtime_->pendingFrame.reason, 2);

  // A window known only from the platform's report follows the application's source: its main
  // web view is listed before anything was loaded into it.
  ui::WindowRecord report{7, Text("reported"), Text(""), Rect{0, 0, 300, 200}, 1.0f, true, false, false, false};
  ASSERT_EQ(observeWindowFrame(shell(), *runtime_, report), PlatformError::Success);
  // Window 7 was not made by createShellWindow. Its single entry comes from the platform's report,
  // which also supplies the width of 300 checked below.
  ASSERT_EQ(listWindowViews(shell(), *runtime_, 7, entries, kWindowViewListCapacity), 1u);
  EXPECT_EQ(entries[0].label, "main");
  EXPECT_EQ(entries[0].frame.width, 300);
}

TEST_F(ViewCoordinationTest, AdjacentFocusSkipsHiddenAndDisabledViews) {
  startWindows();
  // These two sit first in the table, one invisible and one disabled, so picking simply the first
  // view of the window would fail the test.
  addNativeView({2, "hidden", {}, {0, 0, 10, 10}, false, true});
  addNativeView({2, "off", {}, {0, 0, 10, 10}, true, false});
  // Nothing in window 2 can take the focus: the empty snapshot, no error.
  auto none = focusAdjacentView(shell(), *runtime_, 2, 0);
  ASSERT_TRUE(none.has_value());
  // Having no candidate is a success with present unset, so callers have to test present before
  // using the label.
  EXPECT_FALSE(none->present);

  const std::size_t a = addNativeView({2, "a", {}, {0, 0, 10, 10}});
  const std::size_t b = addNativeView({2, "b", {}, {0, 0, 10, 10}});
  // With nothing focused, moving forward starts at the first candidate. The candidates are a and
  // b, so the next step gives b and the one after wraps to a.
  auto first = focusAdjacentView(shell(), *runtime_, 2, 0);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->label, "a");
  EXPECT_TRUE(first->present);
  EXPECT_TRUE(runtime_->views[a].focused);
  EXPECT_EQ(focusAdjacentView(shell(), *runtime_, 2, 0)->label, "b");
  EXPECT_EQ(focusAdjacentView(shell(), *runtime_, 2, 0)->label, "a");  // wraps
  // The focus is on a, the first candidate, so going backwards leads to the last one, b.
  EXPECT_EQ(focusAdjacentView(shell(), *runtime_, 2, 1)->label, "b");  // wraps backwards
  EXPECT_TRUE(runtime_->views[b].focused);
  EXPECT_FALSE(runtime_->views[a].focused);
}

TEST_F(ViewCoordinationTest, ClosingTheFocusedWebViewHandsTheFocusToTheFirstCandidate) {
  startWindows();
  // A hidden view ahead of toolbox shows that the focus goes to the first view able to take it,
  // not to the first in the table.
  addNativeView({2, "hidden", {}, {0, 0, 10, 10}, false, true});
  const std::size_t tools = addNativeView({2, "toolbox", {}, {0, 0, 10, 10}});
  createWebView("side", R"({"width":50,"height":50})", 2);
  ASSERT_EQ(focusViewByLabel(shell(), *runtime_, 2, "side"), PlatformError::Success);
  // Closing through the command brings the focus repair with it; the test does not call the repair
  // itself.
  ASSERT_NE(webview("close", R"({"label":"side"})", 2).find("\"ok\":true"), std::string::npos);
  EXPECT_TRUE(runtime_->views[tools].focused);

  // When the candidate cannot take the focus, the window's focus is cleared.
  createWebView("side", R"({"width":50,"height":50})", 2);
  ASSERT_EQ(focusViewByLabel(shell(), *runtime_, 2, "side"), PlatformError::Success);
  // Replaced after side has been focused, since focusing side goes through the platform too. From
  // here the platform refuses the focus for any view.
  runtime_->options.platform.slots.focusView = [](void*, std::uint64_t, Text) noexcept {
    return PlatformError::UnsupportedViewFocus;
  };
  // The close still reports success: a failed handover of the focus does not turn it into an
  // error.
  ASSERT_NE(webview("close", R"({"label":"side"})", 2).find("\"ok\":true"), std::string::npos);
  EXPECT_FALSE(runtime_->views[tools].focused);
}

TEST_F(ViewCoordinationTest, WebViewsCannotTakeANativeViewsLabel) {
  startWindows();
  addNativeView({1, "bar", {}, {0, 0, 10, 10}});
  // The whole reply is compared, so the error code and the wording of the message are part of what
  // is tested.
  EXPECT_EQ(webview("create", R"({"label":"bar","url":"https://docs.example/","width":5,"height":5})"),
            "{\"id\":\"1\",\"ok\":false,\"error\":{\"code\":\"invalid_request\",\"message\":\"View label already "
            "exists\"}}");
  // The same label in another window is free.
  addNativeView({2, "only-two", {}, {0, 0, 10, 10}});
  createWebView("only-two", R"({"width":5,"height":5})");
}

TEST_F(ViewCoordinationTest, AbsoluteFramesFollowParentChains) {
  startWindows();
  // Builds the chain inner, panel, main, where each native frame is relative to its parent. The
  // setFrame below moves main to 5,6 so that the last link adds something too.
  addNativeView({1, "panel", "main", {10, 20, 300, 200}});
  addNativeView({1, "inner", "panel", {1, 2, 50, 50}});
  createWebView("child", R"({"width":40,"height":40})");
  ASSERT_NE(webview("setFrame", R"({"label":"main","frame":{"x":5,"y":6,"width":700,"height":400}})").find("ok\":true"),
            std::string::npos);

  auto inner = resolveAbsoluteFrame(shell(), *runtime_, 1, "inner", 0);
  ASSERT_TRUE(inner.has_value());
  // 5 + 10 + 1 = 16 and 6 + 20 + 2 = 28; the size below stays inner's own.
  expectOrigin(*inner, 16, 28);
  EXPECT_EQ(inner->width, 50);
  // Placement adds the parent's absolute origin: 16 + 3 = 19 and 28 + 4 = 32. Without a parent
  // label, as in the next check, the frame comes back unchanged.
  expectOrigin(*placeWebViewFrame(shell(), *runtime_, 1, "inner", Rect{3, 4, 20, 20}), 19, 32);
  expectOrigin(*placeWebViewFrame(shell(), *runtime_, 1, std::nullopt, Rect{3, 4, 20, 20}), 3, 4);
  // A web view's frame already is in window coordinates, so main's 5,6 is not added.
  expectOrigin(*resolveAbsoluteFrame(shell(), *runtime_, 1, "child", 0), 0, 0);

  EXPECT_EQ(resolveAbsoluteFrame(shell(), *runtime_, 1, "nothing", 0).error(), PlatformError::ViewNotFound);
  EXPECT_EQ(placeWebViewFrame(shell(), *runtime_, 1, "nothing", Rect{}).error(), PlatformError::ViewNotFound);
  // "main" in an unknown window is reported as a missing window, not as a missing view.
  EXPECT_EQ(resolveAbsoluteFrame(shell(), *runtime_, 9, "main", 0).error(), PlatformError::WindowNotFound);
  // inner, panel and main take three levels: from 46 they fit below 49, from 47 they do not.
  EXPECT_TRUE(resolveAbsoluteFrame(shell(), *runtime_, 1, "inner", 46).has_value());
  EXPECT_EQ(resolveAbsoluteFrame(shell(), *runtime_, 1, "inner", 47).error(), PlatformError::InvalidViewOptions);

  // A cycle of parent labels ends in an error, not in endless recursion.
  const std::size_t a = addNativeView({2, "a", {}, {0, 0, 1, 1}});
  const std::size_t b = addNativeView({2, "b", "a", {0, 0, 1, 1}});
  // The cycle is closed by editing a's record once both views exist. One byte without a terminator
  // is enough, because the length is stored separately.
  std::memcpy(runtime_->views[a].parentLabel, "b", 1);
  runtime_->views[a].parentLabelLength = 1;
  runtime_->views[a].hasParent = true;
  EXPECT_TRUE(runtime_->views[b].hasParent);
  EXPECT_EQ(resolveAbsoluteFrame(shell(), *runtime_, 2, "a", 0).error(), PlatformError::InvalidViewOptions);
  // Walking down the same cycle also ends, but with Success, whereas resolving upwards reports
  // InvalidViewOptions.
  EXPECT_EQ(repositionDescendants(shell(), *runtime_, 2, "a", 0), PlatformError::Success);
}

TEST_F(ViewCoordinationTest, ChildWebViewsKeepTheirOffsetWhenAParentMoves) {
  startWindows();
  addNativeView({1, "panel", {}, {10, 20, 300, 200}});
  createWebView("outer", R"({"x":15,"y":25,"width":100,"height":100})");
  createWebView("nested", R"({"x":17,"y":28,"width":20,"height":20})");
  createWebView("loose", R"({"x":1,"y":1,"width":20,"height":20})");
  // Both offsets match the frames above: 15 - 10 and 25 - 20 give 5,5, and 17 - 15 and 28 - 25
  // give 2,3. "loose" gets no parent and serves as the view that must stay put.
  setWebViewParent("outer", "panel", Rect{5, 5, 100, 100});
  setWebViewParent("nested", "outer", Rect{2, 3, 20, 20});

  // setFrame takes window coordinates and keeps the offset from the parent.
  ASSERT_NE(webview("setFrame", R"({"label":"outer","frame":{"x":30,"y":40,"width":100,"height":100}})").find("ok\":true"),
            std::string::npos);
  auto slot = findViewSlot(shell(), 1, "outer");
  ASSERT_TRUE(slot.has_value());
  // The panel is at 10,20, so moving outer to 30,40 makes its offset 20,20. nested keeps its 2,3
  // and lands at 32,43.
  expectOrigin(shell().webViews[*slot].relativeFrame, 20, 20);
  // ... and the web view below it followed.
  expectOrigin(webViewFrame("nested"), 32, 43);
  // Checks the platform's copy of the frame as well, so updating the shell's record alone would
  // not pass.
  expectOrigin(platformState_->webViews[1].frame, 32, 43);

  // The native parent moves: everything below it is placed again, the unrelated view stays.
  runtime_->views[0].frame = Rect{100, 200, 300, 200};
  ASSERT_EQ(repositionDescendants(shell(), *runtime_, 1, "panel", 0), PlatformError::Success);
  // Uses the offset that setFrame stored, not the original 5,5: 100 + 20 = 120 and 200 + 20 = 220.
  // nested follows from there with 2,3 to 122,223.
  expectOrigin(webViewFrame("outer"), 120, 220);
  expectOrigin(webViewFrame("nested"), 122, 223);
  expectOrigin(webViewFrame("loose"), 1, 1);
  expectOrigin(platformState_->webViews[0].frame, 120, 220);

  // The platform's refusal stops the walk and is answered.
  runtime_->views[0].frame = Rect{0, 0, 300, 200};
  // A null slot stands for a platform that cannot move web views, and the walk answers
  // UnsupportedService.
  runtime_->options.platform.slots.setWebViewFrame = nullptr;
  EXPECT_EQ(repositionDescendants(shell(), *runtime_, 1, "panel", 0), PlatformError::UnsupportedService);
  // With the panel at 0,0 the move would have led to 20,20. The record keeps 120,220, so it does
  // not run ahead of a refused move.
  expectOrigin(webViewFrame("outer"), 120, 220);
}

TEST_F(ViewCoordinationTest, MovingMainMovesTheWebViewsPlacedUnderIt) {
  startWindows();
  createWebView("overlay", R"({"x":10,"y":10,"width":20,"height":20})");
  setWebViewParent("overlay", "main", Rect{10, 10, 20, 20});
  const std::string reply = webview("setFrame", R"({"label":"main","frame":{"x":50,"y":60,"width":300,"height":200}})");
  ASSERT_NE(reply.find("\"x\":50,\"y\":60,\"width\":300,\"height\":200"), std::string::npos) << reply;
  // Main starts at 0,0, so the offset equals the frame at first; afterwards it is 50 + 10 = 60 and
  // 60 + 10 = 70.
  expectOrigin(webViewFrame("overlay"), 60, 70);
}

}  // namespace
}  // namespace ui::bridge

// ---- the view coordination hook ----

#include "ui/bridge/view_coordination_hook.h"

namespace ui::bridge {
namespace {

// A test extension that answers every question from the request's own tables with the built-in
// rules, so a run with it must leave the same traces as a run without it.
class Tables {
 public:
  // Borrows the request without copying it, so the reader and the string views it returns are good
  // just for the duration of the hook call.
  explicit Tables(const std::uint8_t* r) : r_(r) {}
  std::uint32_t u32(std::size_t at) const { return static_cast<std::uint32_t>(get(at, 4)); }
  std::uint64_t u64(std::size_t at) const { return get(at, 8); }
  float f32(std::size_t at) const {
    float v;
    std::memcpy(&v, r_ + at, 4);
    return v;
  }
  Rect frame(std::size_t at) const { return {f32(at), f32(at + 4), f32(at + 8), f32(at + 12)}; }
  // The length field gives the full length while at most 64 bytes were copied, so the view is cut
  // to what the field holds.
  std::string_view text(std::size_t at, std::size_t lengthAt) const {
    return {reinterpret_cast<const char*>(r_) + at, std::min<std::size_t>(u32(lengthAt), 64)};
  }
  std::uint8_t byte(std::size_t at) const { return r_[at]; }

  std::uint64_t windowId() const { return u64(8); }
  std::string_view label() const { return text(64, 32); }
  std::size_t windows() const { return u32(20); }
  std::size_t natives() const { return u32(24); }
  std::size_t webs() const { return u32(28); }
  // Offsets and entry sizes are written out here instead of taken from the writer's constants, so
  // a layout change made on one side shows up as a differing trace.
  std::size_t win(std::size_t i) const { return 192 + 48 * i; }
  std::size_t nat(std::size_t i) const { return 960 + 176 * i; }
  std::size_t web(std::size_t i) const { return 6592 + 232 * i; }
  std::string_view natLabel(std::size_t i) const { return text(nat(i) + 40, nat(i) + 20); }
  std::string_view webLabel(std::size_t i) const { return text(web(i) + 32, web(i) + 8); }
  // Listings, focus moves and window lookup need an open window. Resolving "main" to a frame, or
  // accepting it as a parent, also works for a closed one.
  std::optional<std::size_t> window(bool mustBeOpen) const {
    for (std::size_t i = 0; i < windows(); ++i)
      if (u64(win(i)) == windowId() && (!mustBeOpen || byte(win(i) + 40))) return i;
    return std::nullopt;
  }

 private:
  // Copies n bytes to the start of a zeroed 64-bit value, which yields the number on a
  // little-endian machine. memcpy also avoids unaligned reads.
  std::uint64_t get(std::size_t at, std::size_t n) const {
    std::uint64_t v = 0;
    std::memcpy(&v, r_ + at, n);
    return v;
  }
  const std::uint8_t* r_;
};

// kind and index have the meaning they have in an answer. candidate marks a view that can take the
// focus, as hidden and disabled native views are listed without being candidates.
struct Listed {
  std::uint32_t kind, index;
  bool candidate, focused;
};

// The order of the result matters twice: it is the order of the listing and also the order in
// which the focus moves. Main comes first, then native views, then open web views.
std::vector<Listed> listing(const Tables& t) {
  std::vector<Listed> out;
  const auto w = t.window(true);
  if (!w) return out;
  // Main is named by the window's row, not by its id. Byte 43 says that the window has a main web
  // view, byte 42 that it is focused.
  if (t.byte(t.win(*w) + 43)) out.push_back({1, static_cast<std::uint32_t>(*w), true, t.byte(t.win(*w) + 42) != 0});
  for (std::size_t i = 0; i < t.natives(); ++i)
    if (t.u64(t.nat(i)) == t.windowId())
      out.push_back({3, static_cast<std::uint32_t>(i), t.byte(t.nat(i) + 18) && t.byte(t.nat(i) + 19),
                     t.byte(t.nat(i) + 17) != 0});
  for (std::size_t i = 0; i < t.webs(); ++i)
    if (t.u64(t.web(i)) == t.windowId() && t.byte(t.web(i) + 162))
      out.push_back({2, static_cast<std::uint32_t>(i), true, t.byte(t.web(i) + 160) != 0});
  return out;
}

// Adds up origins from a view to the top of its parent chain. status is written on failure alone,
// so callers start it at 0 and read it when no frame comes back.
std::optional<Rect> absolute(const Tables& t, std::string_view label, std::uint32_t depth, std::uint32_t& status) {
  // The comma sets the status and then yields the empty result. The limit also ends a cycle of
  // parents, with status 3.
  if (depth >= 49) return status = 3, std::nullopt;
  if (label == "main") {
    const auto w = t.window(false);
    if (!w) return status = 1, std::nullopt;
    return t.frame(t.win(*w) + 24);
  }
  for (std::size_t i = 0; i < t.natives(); ++i) {
    if (t.u64(t.nat(i)) != t.windowId() || t.natLabel(i) != label) continue;
    const Rect own = t.frame(t.nat(i) + 24);
    if (!t.byte(t.nat(i) + 104)) return own;
    auto parent = absolute(t, t.text(t.nat(i) + 112, t.nat(i) + 108), depth + 1, status);
    if (!parent) return std::nullopt;
    // Just the origin accumulates: inner at 5,6 in a panel at 10,20 gives 15,26 with inner's own
    // width and height.
    return Rect{own.x + parent->x, own.y + parent->y, own.width, own.height};
  }
  // A web view's stored frame is already relative to the window, so the chain ends here even if
  // the view has a parent.
  for (std::size_t i = 0; i < t.webs(); ++i)
    if (t.u64(t.web(i)) == t.windowId() && t.byte(t.web(i) + 162) && t.webLabel(i) == label)
      return t.frame(t.web(i) + 16);
  return status = 2, std::nullopt;
}

// Looks for the focus on the label itself, then searches below each view that names the label as
// its parent. Beyond depth 47 it answers false, which ends a cycle.
bool holdsFocus(const Tables& t, std::string_view label, std::uint32_t depth) {
  if (depth > 47) return false;
  for (std::size_t i = 0; i < t.natives(); ++i)
    if (t.u64(t.nat(i)) == t.windowId() && t.natLabel(i) == label && t.byte(t.nat(i) + 17)) return true;
  for (std::size_t i = 0; i < t.webs(); ++i)
    if (t.u64(t.web(i)) == t.windowId() && t.byte(t.web(i) + 162) && t.webLabel(i) == label && t.byte(t.web(i) + 160))
      return true;
  for (std::size_t i = 0; i < t.natives(); ++i)
    if (t.u64(t.nat(i)) == t.windowId() && t.byte(t.nat(i) + 104) &&
        t.text(t.nat(i) + 112, t.nat(i) + 108) == label && holdsFocus(t, t.natLabel(i), depth + 1))
      return true;
  // Byte 162 is not tested here; the recursive call tests it before it counts a web view's focus.
  for (std::size_t i = 0; i < t.webs(); ++i)
    if (t.u64(t.web(i)) == t.windowId() && t.byte(t.web(i) + 161) &&
        t.text(t.web(i) + 168, t.web(i) + 164) == label && holdsFocus(t, t.webLabel(i), depth + 1))
      return true;
  return false;
}

// The hook's signature has no context argument, so the test reaches it through globals. SetUp
// resets both, because they outlive a single test.
std::function<void(std::uint8_t question, std::uint8_t* answer, std::size_t& size)> gBreakCoordination;
std::vector<std::uint8_t> gQuestions;

std::size_t ruleCoordination(const void* request, std::size_t length, void* answer, std::size_t capacity) {
  EXPECT_EQ(length, kViewCoordinationRequestBytes);
  EXPECT_EQ(capacity, kViewCoordinationAnswerBytes);
  const Tables t(static_cast<const std::uint8_t*>(request));
  const std::uint8_t q = t.byte(2);
  gQuestions.push_back(q);
  std::uint8_t out[kViewCoordinationAnswerBytes] = {};
  // These ten words are the first 40 bytes of the answer: version, question, decision, listed
  // count, four for the frame, then selection kind and index. Starting from zeros leaves unused
  // fields valid.
  std::uint32_t words[10] = {1, q, 0, 0, 0, 0, 0, 0, 0, 0};
  auto setFrame = [&](Rect r) { std::memcpy(words + 4, &r, 16); };
  switch (q) {
    case 0: {
      const std::vector<Listed> all = listing(t);
      // For a listing the argument is the caller's capacity, so "cut" in the trace is decided
      // here.
      const std::size_t n = std::min<std::size_t>(all.size(), t.u32(16));
      words[3] = static_cast<std::uint32_t>(n);
      for (std::size_t i = 0; i < n; ++i) {
        std::memcpy(out + 64 + 8 * i, &all[i].kind, 4);
        std::memcpy(out + 68 + 8 * i, &all[i].index, 4);
      }
      break;
    }
    case 1:
    case 2: {
      if (!t.window(true)) {
        // The same 1 has two meanings: WindowNotFound when asking for the adjacent view, and
        // "clear the focus" for a repair.
        words[2] = 1;
        break;
      }
      std::vector<Listed> c;
      std::optional<std::size_t> focused;
      for (const Listed& l : listing(t))
        if (l.candidate) {
          // Taken before the push, so it is the position this entry is about to get among the
          // candidates, not in the full listing.
          if (l.focused) focused = c.size();
          c.push_back(l);
        }
      if (c.empty()) {
        // With no candidate a repair clears the focus, while the adjacent view answers proceed
        // with an empty selection.
        words[2] = q == 2 ? 1 : 0;
        break;
      }
      std::size_t pick = 0;
      if (q == 2) {
        // Leaves both the decision and the selection at 0, which means nothing to do.
        if (focused) break;  // nothing to repair
        words[2] = 2;
      } else if (t.u32(16) == 0) {
        // Wraps around: with 3 candidates and the last one focused, (2 + 1) % 3 = 0. Backwards,
        // the first candidate or no focus at all leads to the last one.
        pick = focused ? (*focused + 1) % c.size() : 0;
      } else {
        pick = (!focused || *focused == 0) ? c.size() - 1 : *focused - 1;
      }
      words[8] = c[pick].kind, words[9] = c[pick].index;
      break;
    }
    case 3: {
      // Without a second label there is no parent to examine and the creation proceeds.
      if (!t.byte(56)) break;
      const std::string_view parent = t.text(128, 36);
      // A view naming itself as parent is refused before the lookup, which would otherwise report
      // it as not found.
      if (parent == t.label()) {
        words[2] = 3;
        break;
      }
      bool exists = parent == "main" && t.window(false);
      for (std::size_t i = 0; i < t.natives(); ++i) exists = exists || (t.u64(t.nat(i)) == t.windowId() && t.natLabel(i) == parent);
      for (std::size_t i = 0; i < t.webs(); ++i)
        exists = exists || (t.u64(t.web(i)) == t.windowId() && t.byte(t.web(i) + 162) && t.webLabel(i) == parent);
      words[2] = exists ? 0 : 2;
      break;
    }
    case 4:
    case 5: {
      std::uint32_t status = 0;
      // For question 4 the label is the view itself and the argument its starting depth; for
      // question 5 the label is the parent and the count starts at 0.
      auto origin = absolute(t, t.label(), q == 4 ? t.u32(16) : 0, status);
      if (!origin) {
        words[2] = status;
        break;
      }
      const Rect f = t.frame(40);
      setFrame(q == 4 ? *origin : Rect{f.x + origin->x, f.y + origin->y, f.width, f.height});
      break;
    }
    case 6: {
      const Rect f = t.frame(40);
      // The answer for a web view without a parent is the requested frame itself; the loop
      // replaces it when a parent is found.
      setFrame(f);
      for (std::size_t i = 0; i < t.webs(); ++i) {
        if (t.u64(t.web(i)) != t.windowId() || t.webLabel(i) != t.label() || !t.byte(t.web(i) + 161)) continue;
        std::uint32_t status = 0;
        auto origin = absolute(t, t.text(t.web(i) + 168, t.web(i) + 164), 0, status);
        if (!origin) {
          words[2] = status;
          setFrame({});
          break;
        }
        // The reverse of a placement: the parent's origin is subtracted. With the parent at 115,26
        // a view moved to 200,210 gets the offset 85,184.
        setFrame({f.x - origin->x, f.y - origin->y, f.width, f.height});
      }
      break;
    }
    case 7: {
      const std::uint32_t index = t.u32(4);
      // Target kind 2 selects the native view table, anything else the web views. The comparison
      // gives 1 for a direct child of the label and 0 otherwise.
      if (t.byte(3) == 2)
        words[2] = t.u64(t.nat(index)) == t.windowId() && t.byte(t.nat(index) + 104) &&
                   t.text(t.nat(index) + 112, t.nat(index) + 108) == t.label();
      else
        words[2] = t.u64(t.web(index)) == t.windowId() && t.byte(t.web(index) + 161) &&
                   t.text(t.web(index) + 168, t.web(index) + 164) == t.label();
      break;
    }
    case 8: words[2] = holdsFocus(t, t.label(), t.u32(16)) ? 1 : 0; break;
    case 9: {
      const std::uint8_t kind = t.byte(3);
      const std::uint32_t index = t.u32(4);
      const std::string_view label = t.label();
      if (kind == 1) {
        words[2] = 1 | (label == "main" ? 2 : 0);
      } else if (kind == 2 && t.u64(t.nat(index)) == t.windowId()) {
        const bool now = t.natLabel(index) == label;
        // Bit 0 applies the change, bit 1 is the new focus and bit 2 marks a loss. A view that
        // gains the focus gets 3, one that loses it 5, one that stays unfocused 1, and a view of
        // another window keeps 0.
        words[2] = 1 | (now ? 2 : 0) | (t.byte(t.nat(index) + 17) && !now ? 4 : 0);
      } else if (kind == 3 && t.u64(t.web(index)) == t.windowId()) {
        words[2] = 1 | (t.webLabel(index) == label ? 2 : 0);
      }
      break;
    }
    case 10: words[2] = t.window(true) ? 0 : 1; break;
    default: ADD_FAILURE() << "question " << int(q);
  }
  std::memcpy(out, words, sizeof words);
  std::size_t size = sizeof out;
  // Runs on a complete, valid answer, so an edit breaks one thing at a time. Changing size alters
  // the reported length without touching the bytes.
  if (gBreakCoordination) gBreakCoordination(q, out, size);
  std::memcpy(answer, out, sizeof out);
  return size;
}

class ViewCoordinationHookTest : public ViewCoordinationTest {
 protected:
  void SetUp() override {
    ViewCoordinationTest::SetUp();
    // In this style the child process runs the test binary again from the start instead of
    // continuing from a fork, so the scene is rebuilt there.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    gQuestions.clear();
    gBreakCoordination = nullptr;
  }
  // Two windows with native views, nested parents and child web views.
  void buildScene() {
    startWindows();
    // The order of these calls fixes the rows the trace uses: panel is native view 0, docs is web
    // view 0 and side is web view 1.
    addNativeView({1, "panel", {}, {10, 20, 300, 200}});
    addNativeView({1, "inner", "panel", {5, 6, 50, 40}});
    addNativeView({1, "hidden", {}, {0, 0, 10, 10}, false});
    addNativeView({2, "t1", {}, {1, 1, 10, 10}});
    createWebView("docs", R"({"x":400,"width":50,"height":50})");
    createWebView("side", R"({"x":40,"y":50,"width":20,"height":20})");
    // inner lies at 10 + 5, 20 + 6, that is 15,26, so side at 40,50 has the offset 25,24.
    setWebViewParent("side", "inner", {25, 24, 20, 20});
  }
  // Everything the coordination decides, written out as one text.
  std::string trace() {
    std::string out;
    // Writes the focus of window 1's main web view and of all native and child web views, so a
    // mark left behind in window 2 would show up too.
    auto focusState = [&] {
      out += " [";
      out += shell().windows[0].mainViewFocused ? "main " : "";
      for (std::size_t v = 0; v < runtime_->viewCount; ++v)
        if (runtime_->views[v].focused) out += std::string(runtime_->views[v].labelText()) + " ";
      for (std::size_t i = 0; i < shell().webViewCount; ++i)
        if (shell().webViews[i].focused) out += std::string(shell().webViews[i].labelText()) + " ";
      out += "]\n";
    };
    auto error = [&](PlatformError e) { out += std::string(platformErrorName(e)); };
    auto frame = [&](std::expected<Rect, PlatformError> f) {
      if (!f) return error(f.error());
      out += std::to_string(f->x) + "," + std::to_string(f->y) + "," + std::to_string(f->width) + "," +
             std::to_string(f->height);
    };
    for (std::uint64_t w : {1u, 2u, 9u}) {
      ViewStateSnapshot entries[kWindowViewListCapacity];
      const std::size_t n = listWindowViews(shell(), *runtime_, w, entries, kWindowViewListCapacity);
      out += "list " + std::to_string(w) + ":";
      for (std::size_t i = 0; i < n; ++i) out += " " + std::string(entries[i].label) + "/" + std::string(entries[i].kindName);
      out += "\n";
    }
    ViewStateSnapshot two[2];
    out += "cut " + std::to_string(listWindowViews(shell(), *runtime_, 1, two, 2)) + "\n";
    // Window 1 has five views able to take the focus: main, panel, inner, docs and side. Five
    // steps forward visit them all, and two steps back test the other direction.
    for (int direction : {0, 0, 0, 0, 0, 1, 1}) {
      auto got = focusAdjacentView(shell(), *runtime_, 1, static_cast<std::uint8_t>(direction));
      out += "adjacent " + std::to_string(direction) + " ";
      if (got) out += std::string(got->label);
      else error(got.error());
      focusState();
    }
    // Reads the error without testing for a value, which relies on window 9 not existing.
    out += "adjacent 9 " + std::string(platformErrorName(focusAdjacentView(shell(), *runtime_, 9, 0).error())) + "\n";
    // "nope" exists nowhere and "t1" is in window 2, so both test labels that window 1 does not
    // have.
    for (std::string_view label : {"inner", "nope", "main", "t1", "side"}) {
      out += "focus " + std::string(label) + " ";
      error(focusViewByLabel(shell(), *runtime_, 1, label));
      focusState();
    }
    out += "focus 9 ";
    error(focusViewByLabel(shell(), *runtime_, 9, "main"));
    out += "\n";
    for (std::string_view label : {"inner", "side", "main", "docs", "nope", "t1"}) {
      out += "frame " + std::string(label) + " ";
      frame(resolveAbsoluteFrame(shell(), *runtime_, 1, label, 0));
      out += "\n";
    }
    out += "frame 9 ";
    frame(resolveAbsoluteFrame(shell(), *runtime_, 9, "main", 0));
    out += "\nplace ";
    frame(placeWebViewFrame(shell(), *runtime_, 1, std::string_view("inner"), {1, 2, 3, 4}));
    out += " ";
    frame(placeWebViewFrame(shell(), *runtime_, 1, std::string_view("nope"), {1, 2, 3, 4}));
    out += " ";
    frame(placeWebViewFrame(shell(), *runtime_, 1, std::nullopt, {1, 2, 3, 4}));
    // The panel moves: the web view below it follows; then the web view is moved itself.
    runtime_->views[0].frame.x = 110;
    out += "\nreposition ";
    error(repositionDescendants(shell(), *runtime_, 1, "panel", 0));
    out += " ";
    frame(resolveAbsoluteFrame(shell(), *runtime_, 1, "side", 0));
    out += "\n" + webview("setFrame", R"({"label":"side","frame":{"x":200,"y":210,"width":20,"height":20}})");
    out += " relative " + std::to_string(shell().webViews[1].relativeFrame.x) + "," +
           std::to_string(shell().webViews[1].relativeFrame.y);
    // The order matters: clearing gives the first repair something to do, and the second then
    // finds a focused view.
    out += "\nclear ";
    error(clearWindowFocus(shell(), *runtime_, 1));
    focusState();
    out += "repair ";
    error(repairWindowFocus(shell(), *runtime_, 1));
    focusState();
    out += "repair again ";
    error(repairWindowFocus(shell(), *runtime_, 1));
    focusState();
    out += "layers";
    // Adds the layer calls of the whole run, so a hook that reached the same state through
    // different refreshes would still differ.
    for (const std::string& c : layer_.calls) out += " " + c;
    return out;
  }
};

TEST_F(ViewCoordinationHookTest, AHookAnsweringTheBuiltInRulesLeavesTheSameTrace) {
  buildScene();
  const std::string builtIn = trace();
  // No hook is set in this run, so the first trace comes from the built-in rules alone.
  EXPECT_TRUE(gQuestions.empty());
  // Restarting the fixture inside the test gives the second run a fresh scene with the same rows
  // and ids.
  TearDown();
  SetUp();
  // SetUp does not reset layer_, and the calls of the first run would otherwise end up in the
  // second trace.
  layer_ = LayerCalls{};
  buildScene();
  runtime_->hooks.viewCoordination = ruleCoordination;
  EXPECT_EQ(trace(), builtIn);
  // Every question the shell's own coordination asks was asked.
  for (std::uint8_t q : {std::uint8_t{0}, std::uint8_t{1}, std::uint8_t{2}, std::uint8_t{4}, std::uint8_t{5},
                         std::uint8_t{6}, std::uint8_t{7}, std::uint8_t{9}, std::uint8_t{10}})
    EXPECT_NE(std::find(gQuestions.begin(), gQuestions.end(), q), gQuestions.end()) << int(q);
  // The trace is not trivial: the focus moved, frames resolved through parents, errors came.
  EXPECT_NE(builtIn.find("adjacent 0 inner [inner ]"), std::string::npos) << builtIn;
  EXPECT_NE(builtIn.find("frame side 40.000000,50.000000"), std::string::npos) << builtIn;
  EXPECT_NE(builtIn.find("frame inner 15.000000,26.000000"), std::string::npos) << builtIn;
  EXPECT_NE(builtIn.find("focus nope ViewNotFound"), std::string::npos) << builtIn;
  EXPECT_NE(builtIn.find("list 9:\n"), std::string::npos) << builtIn;
  // The panel moved from x 10 to 110, so side is at 110 + 5 + 25 = 140, while y stays 20 + 6 + 24
  // = 50.
  EXPECT_NE(builtIn.find("reposition Success 140.000000,50.000000"), std::string::npos) << builtIn;
  EXPECT_NE(builtIn.find("relative 85.000000,184.000000"), std::string::npos) << builtIn;
}

TEST_F(ViewCoordinationHookTest, TheHooksChoicesAreObeyed) {
  buildScene();
  runtime_->hooks.viewCoordination = ruleCoordination;
  // The listing is the hook's: here only the second web view.
  gBreakCoordination = [](std::uint8_t q, std::uint8_t* out, std::size_t&) {
    if (q != 0) return;
    // Kind 2 and index 1 name the second web view, side.
    const std::uint32_t entry[2] = {2, 1};
    // Entries beyond the listed count must be zero, or the answer would be refused for its shape.
    std::memset(out + 64, 0, 8 * 49);
    std::memcpy(out + 64, entry, 8);
    const std::uint32_t one = 1;
    std::memcpy(out + 12, &one, 4);
  };
  ViewStateSnapshot entries[kWindowViewListCapacity];
  // Window 9 does not exist and the rules list nothing for it, so the single entry can only come
  // from the hook.
  ASSERT_EQ(listWindowViews(shell(), *runtime_, 9, entries, kWindowViewListCapacity), 1u);
  EXPECT_EQ(entries[0].label, "side");
  // A refused window lookup, and a frame the hook places.
  gBreakCoordination = [](std::uint8_t q, std::uint8_t* out, std::size_t&) {
    const std::uint32_t status = q == 10 ? 4 : 0;
    if (q == 10) std::memcpy(out + 8, &status, 4);
    if (q == 4) {
      const Rect r{7, 8, 9, 10};
      std::memcpy(out + 16, &r, 16);
      // The rules find no view called "anything" and answer status 2. Writing 0 over it makes the
      // frame count.
      std::memcpy(out + 8, &status, 4);
    }
  };
  EXPECT_EQ(focusViewByLabel(shell(), *runtime_, 1, "inner"), PlatformError::UnsupportedViewFocus);
  auto f = resolveAbsoluteFrame(shell(), *runtime_, 1, "anything", 0);
  ASSERT_TRUE(f.has_value());
  EXPECT_EQ(f->x, 7);
  EXPECT_EQ(f->height, 10);
}

TEST_F(ViewCoordinationHookTest, ABrokenAnswerEndsTheProcess) {
  buildScene();
  runtime_->hooks.viewCoordination = ruleCoordination;
  using Edit = std::function<void(std::uint8_t*, std::size_t&)>;
  // Builds an edit that overwrites one 32-bit word of the answer. The offset and value are
  // captured by copy because the edit is kept and runs later.
  auto word = [](std::size_t at, std::uint32_t v) -> Edit {
    return [at, v](std::uint8_t* out, std::size_t&) { std::memcpy(out + at, &v, 4); };
  };
  struct Case {
    const char* text;
    std::uint8_t question;
    Edit edit;
    std::function<void()> call;
  };
  auto list = [&] {
    ViewStateSnapshot entries[kWindowViewListCapacity];
    (void)listWindowViews(shell(), *runtime_, 1, entries, kWindowViewListCapacity);
  };
  auto next = [&] { (void)focusAdjacentView(shell(), *runtime_, 1, 0); };
  auto focus = [&] { (void)focusViewByLabel(shell(), *runtime_, 1, "inner"); };
  // The focus is cleared first because a repair with a focused view answers 0, and a missing
  // selection is an error just for decision 2.
  auto repair = [&] {
    (void)clearWindowFocus(shell(), *runtime_, 1);
    (void)repairWindowFocus(shell(), *runtime_, 1);
  };
  auto frame = [&] { (void)resolveAbsoluteFrame(shell(), *runtime_, 1, "inner", 0); };
  const Case cases[] = {
      {"invalid compiled view coordination header", 0, word(0, 2), list},
      {"invalid compiled view coordination header", 1, word(4, 0), next},
      {"invalid compiled view coordination header", 10, [](std::uint8_t*, std::size_t& s) { s = 455; }, focus},
      {"invalid compiled view coordination admission", 10, word(8, 5), focus},
      {"invalid compiled view coordination decision", 1, word(8, 5), next},
      {"invalid compiled view coordination decision", 0, word(8, 1), list},
      {"invalid compiled view coordination shape", 0, word(12, 50), list},
      {"invalid compiled view coordination shape", 10, word(16, 1), focus},
      {"invalid compiled view coordination shape", 4, word(40, 1), frame},
      {"invalid compiled view coordination list member", 0, word(64, 4), list},
      {"invalid compiled view coordination list member", 0, word(68, 99), list},
      {"invalid compiled view selection kind", 1, word(32, 5), next},
      {"missing compiled view selection", 2, word(32, 0), repair},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const std::uint8_t question = c.question;
    const Edit edit = c.edit;
    // Touches the answer of one question. A call may put several questions to the hook, and the
    // others have to pass for the intended check to be reached.
    gBreakCoordination = [question, edit](std::uint8_t q, std::uint8_t* out, std::size_t& size) {
      if (q == question) edit(out, size);
    };
    // The call runs in a child process, so the scene here survives for the next case. The leading
    // ^ requires the message to be the first thing written to the error output.
    EXPECT_DEATH(c.call(), std::string("^") + c.text + "\n");
  }
  gBreakCoordination = nullptr;
  // 65 characters are one more than a label field holds. The edit is removed first, so the message
  // cannot stem from a broken answer.
  EXPECT_DEATH((void)resolveAbsoluteFrame(shell(), *runtime_, 1, std::string(65, 'l'), 0),
               "^view coordination label capacity\n");
}

}  // namespace
}  // namespace ui::bridge
