/*
 * Compares routing through a program with the built-in rules and pins the bytes that pass between
 * them. Two kinds of program are used: BuiltInRouting::program, whose results must equal those of
 * a run without a program, and small hooks that record the request, alter the reply or return
 * fixed bytes. The hooks are passed as plain function pointers and cannot capture, so what they
 * share with a test sits in static or namespace-level variables, which outlive the test and have
 * to be reset. A program is put in the routingProgram slot of view 0 or passed straight to
 * findFocusNeighbour. Broken replies are checked by death tests that match the panic text.
 */
#include "ui/input/routing_program.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <optional>
#include <vector>

#include "ui/input/focus_moves.h"
#include "ui/input/input_dispatch.h"
#include "ui/input/input_hook_programs_test_support.h"
#include "ui/input/point_routing.h"
#include "ui/input/policy_test_support.h"
#include "ui/paint/paint_walk.h"
#include "ui/runtime/packet_fields.h"

namespace ui::input {
namespace {

namespace rq = routing_request;
namespace rr = routing_result;

// Raw kind codes as node() takes them; TheRequestIsPinned reads the 31 back from the request.
constexpr std::uint8_t kGroup = 0, kScroll = 6, kPane = 16, kOverlay = 19, kText = 26, kButton = 31;
// Adds to the policy fixture a switch for the program slot, a ready-made grid of buttons and a
// shortcut for asking where a file drop lands.
class RoutingProgramTest : public PolicyFixture {
 protected:
  void install(bool on) {
    // A null slot means the built-in rules. The function pointer is stored as a plain address and
    // askRoutingProgram casts it back before the call.
    state_->views[0].paintSettings.routingProgram = on ? reinterpret_cast<const void*>(&BuiltInRouting::program) : nullptr;
  }
  void TearDown() override {
    // The slot is emptied first, so nothing the base class does while tearing down can reach a
    // hook that a test left installed.
    install(false);
    PolicyFixture::TearDown();
  }
  // Builds root 1 with nine buttons of 50 x 30 in three rows, 60 apart across and 40 apart down.
  // The button in row r and column c has id 10 + 3r + c and node index one above 3r + c, because
  // the root takes index 0.
  void grid() {
    nodes_.clear();
    const int root = static_cast<int>(node(-1, kGroup, 1));
    std::uint64_t id = 10;
    for (int r = 0; r < 3; ++r)
      for (int c = 0; c < 3; ++c)
        node(root, kButton, id++, {static_cast<float>(c) * 60, static_cast<float>(r) * 40, 50, 30});
    // Index 5 is id 14, the centre button, and index 7 is id 16, the first of the bottom row.
    // Focus moves through the grid therefore meet a disabled and a hidden node.
    at(5).disabled = 1;
    at(7).hidden = 1;
    // Index 2 is id 11, the button that the focus test presses Enter on.
    const std::size_t b = 2;
    at(b).command = "app.go";
    at(b).commandLength = 6;
  }
  PointRoute drop(float x, float y) {
    // The payload holds only a pointer to the path text, so the text is static and outlives the
    // call.
    static const Text path("/tmp/x");
    FilesDroppedPayload p{};
    p.windowId = 1;
    p.viewLabel = Text("canvas");
    p.paths = &path;
    p.pathCount = 1;
    p.x = x, p.y = y;
    p.pointPresent = true;
    // Asks for the route directly, without dispatching an input event. The entries lie in the
    // shared route buffer, so a caller that needs them after another drop must copy them first.
    return routeViewPoint(*state_, p);
  }
};

TEST_F(RoutingProgramTest, ABuiltInRuleProgramLeavesFocusMovesAndKeyEventsUnchanged) {
  // Each run rebuilds the tree and clears the events, so the two traces can differ only through
  // the installed program.
  const auto run = [&](bool hooked) {
    grid();
    events_.clear();
    install(hooked);
    std::vector<std::uint64_t> seen;
    focusOn(0);
    // Tab and the arrows are mixed, with Shift+Tab going back at the end, so that moves in order
    // and moves by direction both pass the disabled and the hidden button.
    const struct {
      const char* key;
      bool shift;
    } keys[] = {{"Tab", false},        {"Tab", false},     {"Tab", false},      {"Tab", true},
                {"ArrowRight", false}, {"ArrowDown", false}, {"ArrowDown", false}, {"ArrowLeft", false},
                {"ArrowUp", false},    {"Tab", true},      {"Tab", true},       {"Tab", true}};
    for (const auto& k : keys) {
      EXPECT_EQ(key(k.key, {.shift = k.shift}), PlatformError::Success);
      seen.push_back(focus());
    }
    focusOn(11);  // the button with the command
    EXPECT_EQ(key("enter"), PlatformError::Success);
    // Event kinds are shifted by 1000 to keep them apart from the widget ids in the same trace,
    // which go no higher than 18.
    for (const RecordedEvent& e : events_) seen.push_back(1000 + static_cast<std::uint64_t>(e.kind));
    return seen;
  };
  // The counter shows which path ran. It must stay 0 without a program and pass 10 with one;
  // otherwise two equal traces could simply mean that the hook was never asked.
  BuiltInRouting::calls = 0;
  const std::vector<std::uint64_t> plain = run(false);
  EXPECT_EQ(BuiltInRouting::calls, 0);
  EXPECT_EQ(run(true), plain);
  EXPECT_GT(BuiltInRouting::calls, 10);
  // Guards the comparison itself: if Enter did nothing in either run, the traces would still be
  // equal.
  EXPECT_NE(std::find(plain.begin(), plain.end(), 1000 + static_cast<std::uint64_t>(RuntimeEventKind::command)),
            plain.end())
      << "the Enter reached the focused button's command";
}

TEST_F(RoutingProgramTest, ABuiltInRuleProgramRoutesDropsAsTheBuiltInHitTest) {
  nodes_.clear();
  const int root = static_cast<int>(node(-1, kGroup, 1));
  // The scroller ends at y 100 while button 3 covers y 80 to 140, so only its upper 20 units can
  // be hit.
  const int scroller = static_cast<int>(node(root, kScroll, 2, {0, 0, 100, 100}));
  at(node(scroller, kButton, 3, {0, 80, 100, 60})).hitTestable = 1;  // partly clipped away
  at(node(root, kButton, 4, {50, 50, 100, 100})).hitTestable = 1;     // overlaps, later in order
  const int overlay = static_cast<int>(node(root, kOverlay, 5, {150, 0, 80, 80}));
  at(node(overlay, kButton, 6, {160, 10, 40, 40})).hitTestable = 1;
  const std::size_t off = node(root, kButton, 7, {0, 160, 40, 40});
  at(off).hitTestable = 1;
  at(off).disabled = 1;
  const int inert = static_cast<int>(node(root, kGroup, 8, {50, 160, 60, 60}));
  at(static_cast<std::size_t>(inert)).inert = 1;
  at(node(inert, kButton, 9, {50, 160, 40, 40})).hitTestable = 1;
  // In order: the visible part of button 3, its clipped part, button 4 over the scroller, the
  // button in the overlay, the disabled button, the button in the inert group, a point far outside
  // the listed frames, and the scroller's corner.
  const float points[][2] = {{10, 90}, {10, 120}, {60, 60}, {170, 20}, {10, 170}, {55, 165}, {300, 300}, {0, 0}};
  for (const auto& p : points) {
    SCOPED_TRACE(testing::Message() << p[0] << ", " << p[1]);
    install(false);
    const PointRoute plain = drop(p[0], p[1]);
    // The built-in route is copied out because the second drop writes into the same buffer.
    const std::vector<RouteEntry> plainRoute(state_->inputPools->routeBuffer,
                                             state_->inputPools->routeBuffer + plain.routeLength);
    install(true);
    const PointRoute hooked = drop(p[0], p[1]);
    // Comparing the whole record covers fields that are not named here, such as the error and the
    // found mark.
    EXPECT_EQ(std::memcmp(&hooked, &plain, sizeof plain), 0);
    // The lengths must agree before the loop, which indexes both routes by the built-in one's
    // length.
    ASSERT_EQ(hooked.routeLength, plain.routeLength);
    for (std::uint64_t i = 0; i < plain.routeLength; ++i) {
      EXPECT_EQ(state_->inputPools->routeBuffer[i].nodeIndex, plainRoute[i].nodeIndex);
      EXPECT_EQ(state_->inputPools->routeBuffer[i].phase, plainRoute[i].phase);
    }
  }
  // Agreement alone would not show that either side is right, so three of the points are also
  // pinned to fixed results under the built-in rules.
  install(false);
  EXPECT_EQ(drop(10, 90).widgetId, 3u);
  EXPECT_EQ(drop(60, 60).widgetId, 4u);
  EXPECT_EQ(drop(55, 165).found, 0) << "nothing inside an inert subtree takes a drop";
}

TEST_F(RoutingProgramTest, ABuiltInRuleProgramLeavesPointerRoutesDragsAndWindowDragsUnchanged) {
  // Window 1 is created on the test platform first; the platform's dragCount is what later tells
  // how many window drags were started.
  PlatformInterface& p = state_->options.platform;
  WindowOptions w{};
  w.windowId = 1;
  w.label = Text("main");
  w.title = Text("");
  w.frame = Rect{0, 0, 320, 240};
  WindowRecord out{};
  ASSERT_EQ(p.slots.createWindow(p.slots.servicesContext, &w, &out), PlatformError::Success);
  // Rebuilds the tree, plays all steps and returns one flat trace, so a single comparison covers
  // state, window drags and events.
  const auto run = [&](bool hooked) {
    nodes_.clear();
    events_.clear();
    install(hooked);
    const int root = static_cast<int>(node(-1, kGroup, 1));
    // The bar covers the top 40 units and drags the window, but a button and a noDrag text lie on
    // it. A press at x 100 meets the bar itself, at x 300 the button and at x 220 the text.
    const std::size_t bar = node(root, kGroup, 2, {0, 0, 320, 40});
    at(bar).windowDragRegion = 1;
    at(bar).hitTestable = 1;
    node(static_cast<int>(bar), kButton, 3, {280, 0, 40, 40});
    const std::size_t quiet = node(static_cast<int>(bar), kText, 4, {200, 0, 40, 40});
    at(quiet).noDrag = 1;
    at(quiet).hitTestable = 1;
    // The scroller ends at y 140 and button 7 starts at y 120, so the press at (10, 130) meets its
    // visible part and the one at (10, 150) its clipped part.
    const int scroller = static_cast<int>(node(root, kScroll, 5, {0, 40, 160, 100}));
    node(scroller, kButton, 6, {0, 40, 160, 30});
    node(scroller, kButton, 7, {0, 120, 160, 60});  // partly clipped away
    // The press at (180, 60) lands on the text inside the pane, so the drag source has to be found
    // above the node that was hit.
    const std::size_t pane = node(root, kPane, 8, {160, 40, 160, 160});
    node(static_cast<int>(pane), kText, 9, {170, 50, 40, 20});
    at(node(root, kButton, 10, {0, 200, 60, 30})).disabled = 1;
    at(node(root, kButton, 11, {60, 200, 60, 30})).hidden = 1;
    // dragCount is part of the trace and belongs to the platform, which both runs share, so it
    // starts from 0 each time.
    platform_->dragCount = 0;
    std::vector<std::uint64_t> seen;
    // In these steps 0 presses, 1 releases, 4 drags and 2 cancels. The pane is dragged from (180,
    // 60) out past the window to (400, 400) and released there, then dragged again from (300, 150)
    // and cancelled.
    const struct {
      std::uint8_t kind;
      float x, y;
    } steps[] = {{0, 100, 10}, {1, 100, 10}, {0, 300, 10}, {1, 300, 10}, {0, 220, 10}, {1, 220, 10},
                 {3, 10, 50},  {0, 10, 50},  {1, 10, 50},  {0, 10, 130}, {1, 10, 130}, {0, 10, 150},
                 {1, 10, 150}, {0, 180, 60}, {4, 200, 60}, {4, 250, 120}, {4, 400, 400}, {1, 400, 400},
                 {0, 300, 150}, {4, 290, 150}, {2, 290, 150}, {0, 20, 210}, {1, 20, 210}, {0, 80, 210},
                 {3, 90, 215}, {1, 80, 210}};
    for (const auto& s : steps) {
      EXPECT_EQ(send(s.kind, s.x, s.y), PlatformError::Success);
      const InputViewState& in = input();
      // The state is recorded after every step, so a difference shows at the step that caused it
      // even if later steps hide it again.
      seen.insert(seen.end(), {in.hoveredWidgetId, in.pressedWidgetId, in.pointerTargetId, in.focusedWidgetId,
                               in.drag.armedWidget, in.drag.active, platform_->dragCount});
    }
    for (const RecordedEvent& e : events_)
      seen.insert(seen.end(), {1000 + static_cast<std::uint64_t>(e.kind), e.widget.widgetId, e.widget.serial,
                               e.widget.phase, e.widget.drop});
    return seen;
  };
  BuiltInRouting::calls = 0;
  const std::vector<std::uint64_t> plain = run(false);
  EXPECT_EQ(BuiltInRouting::calls, 0);
  EXPECT_EQ(run(true), plain);
  // There are 26 steps, so the program must have been asked more than once per step on average.
  EXPECT_GT(BuiltInRouting::calls, 26);
  install(false);
  // The first drag gives 4 events and the cancelled one 2. Fixing the number keeps the comparison
  // from passing on two runs that dragged nothing.
  EXPECT_EQ(std::count(plain.begin(), plain.end(), 1000 + static_cast<std::uint64_t>(RuntimeEventKind::canvas_widget_drag)),
            6)
      << "the pane was dragged twice: start, two moves and the end; start and the cancel's end";
  // run resets dragCount, so the built-in run is repeated last and the count read here is its own.
  run(false);
  EXPECT_EQ(platform_->dragCount, 1u) << "only the press on the bar itself drags the window";
}

TEST_F(RoutingProgramTest, TheRequestIsPinned) {
  // Static because a lambda converts to a function pointer only when it captures nothing.
  static std::vector<std::uint8_t> seen;
  const ExtensionHook capture = [](const void* q, std::size_t length, void* a, std::size_t capacity) -> std::size_t {
    EXPECT_EQ(capacity, 528u);
    // The request must be copied, since its pages are unmapped once askRoutingProgram returns. The
    // call then goes on to the built-in program, so the caller still gets a sound answer.
    seen.assign(static_cast<const std::uint8_t*>(q), static_cast<const std::uint8_t*>(q) + length);
    return BuiltInRouting::program(q, length, a, capacity);
  };
  nodes_.clear();
  const int root = static_cast<int>(node(-1, kGroup, 1));
  // The id needs more than 32 bits, so a request that cut it to a u32 would be noticed.
  const std::size_t b = node(root, kButton, 0x1122334455ULL, {1, 2, 3, 4});
  WidgetNode& n = at(b);
  n.semanticRole = 25;
  // The flags left out here matter too: the flag words are compared whole below, so a bit that
  // appears without being set fails the test.
  n.inert = n.disabled = n.expanded = n.anchored = n.clipsContent = n.hidden = n.focusable = 1;
  n.pointerListener = n.virtualized = n.hitTestable = n.scrollLock = n.required = 1;
  n.hasLayer = 1;
  // A negative layer checks that the sign survives the unsigned word.
  n.layer = -7;
  n.value = 0.25f;
  n.itemCount = 5, n.leadingItemCount = 6, n.anchorItemIndex = 7;
  const std::size_t odd = node(root, 63, 9);
  (void)odd;
  // The focus move passes id 9 as present and direction 3. They come back below as the widget
  // word, the id mark and the mode, while the start stays kNone because kind 10 is asked by id
  // here.
  state_->views[0].paintSettings.routingProgram = reinterpret_cast<const void*>(capture);
  (void)findFocusNeighbour(tree(), builtInScrollRequest(tree(), state_->views[0].layoutContext), 9, true, 3,
                           state_->views[0].paintSettings.routingProgram);
  // The checks below index the bytes directly, so the size of 64 + 3 * 96 = 352 has to hold first.
  ASSERT_EQ(seen.size(), 64u + 3 * 96);
  const auto u32 = [&](std::size_t at) { return get32(seen.data() + at); };
  // The low byte comes first: 24 | 1 << 8 gives 280.
  EXPECT_EQ(seen[rq::kOperationAt] | seen[rq::kOperationAt + 1] << 8, 280);
  EXPECT_EQ(seen[rq::kKindAt], 10);
  EXPECT_EQ(seen[rq::kModeAt], 3);
  EXPECT_EQ(u32(rq::kCountAt), 3u);
  EXPECT_EQ(u32(rq::kStartAt), rq::kNone);
  EXPECT_EQ(u32(rq::kCapacityAt), 0u) << "a focus move carries no path";
  EXPECT_EQ(u32(rq::kWidgetAt), 9u);
  EXPECT_EQ(u32(rq::kParamsAt), 0u);
  EXPECT_EQ(u32(rq::kParamsAt + 4), 200u);
  EXPECT_EQ(u32(rq::kParamsAt + 8), 300u);
  EXPECT_EQ(u32(rq::kParamsAt + 12), 100u);
  EXPECT_EQ(u32(rq::kIdPresentAt), 1u);
  for (std::size_t i = 52; i < 64; ++i) EXPECT_EQ(seen[i], 0) << i;
  // The root takes the first entry after the head, so the button's begins at 64 + 96 = 160.
  const std::size_t e = rq::kHead + rq::kEntry;  // the button
  EXPECT_EQ(u32(e + rq::kEntryKindAt), 31u);
  EXPECT_EQ(u32(e + rq::kRoleAt), 25u);
  EXPECT_EQ(u32(e + rq::kParentAt), 0u);
  EXPECT_EQ(u32(e + rq::kDepthAt), 1u);
  std::uint64_t id;
  std::memcpy(&id, seen.data() + e + rq::kIdAt, 8);
  EXPECT_EQ(id, 0x1122334455ULL);
  // The exact comparison also shows that kAObserved and kAObservedScroll are clear for this node.
  EXPECT_EQ(u32(e + rq::kFlagsAAt), rq::kAInert | rq::kADisabled | rq::kAExpanded | rq::kAAnchored | rq::kAClips |
                                        rq::kAHidden | rq::kAFocusable | rq::kAPointerListener | rq::kAHasLayer |
                                        rq::kAVirtualized);
  EXPECT_EQ(u32(e + rq::kFlagsBAt), rq::kBFocusable | rq::kBPointerListener | rq::kBRequired | rq::kBHitTestable |
                                        rq::kBScrollLock);
  EXPECT_EQ(getF(seen.data() + e + rq::kValueAt), 0.25f);
  EXPECT_EQ(static_cast<std::int32_t>(u32(e + rq::kLayerAt)), -7);
  EXPECT_EQ(getF(seen.data() + e + rq::kFrameAt), 1.0f);
  EXPECT_EQ(getF(seen.data() + e + rq::kFrameAt + 12), 4.0f);
  EXPECT_EQ(u32(e + rq::kWordsAt), 5u);
  EXPECT_EQ(u32(e + rq::kWordsAt + 8), 6u);
  EXPECT_EQ(u32(e + rq::kWordsAt + 16), 7u);
  for (std::size_t i = 80; i < 96; ++i) EXPECT_EQ(seen[e + i], 0) << i;
  EXPECT_EQ(u32(rq::kHead + rq::kParentAt), rq::kNone) << "the root";
  EXPECT_EQ(u32(rq::kHead + 2 * rq::kEntry + rq::kEntryKindAt), 0u) << "kind 63 goes as 0";
  // A drop: kind 8, mode 1, the point, room for a path.
  (void)drop(2, 3);
  EXPECT_EQ(seen[rq::kKindAt], 8);
  EXPECT_EQ(seen[rq::kModeAt], 1);
  EXPECT_EQ(u32(rq::kCapacityAt), 64u);
  EXPECT_EQ(getF(seen.data() + rq::kPointAt), 2.0f);
  EXPECT_EQ(getF(seen.data() + rq::kPointAt + 4), 3.0f);
  EXPECT_EQ(u32(rq::kIdPresentAt), 0u);
}

TEST_F(RoutingProgramTest, ThePointerRequestsArePinnedAndTheirStatusesAreRouteErrors) {
  // In this style the death-test child starts the test binary again and runs this test up to the
  // dying statement, so it rebuilds the tree, the statics and the hook for itself.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  PlatformInterface& p = state_->options.platform;
  WindowOptions w{};
  w.windowId = 1;
  w.label = Text("main");
  w.title = Text("");
  w.frame = Rect{0, 0, 320, 240};
  WindowRecord out{};
  ASSERT_EQ(p.slots.createWindow(p.slots.servicesContext, &w, &out), PlatformError::Success);
  // Collects every request in order, because one input event can ask several kinds of question.
  static std::vector<std::vector<std::uint8_t>> seen;
  // Switches for altering the reply of one kind. 0 is not a request kind, so with spoilKind 0
  // nothing is altered.
  static std::uint8_t spoilKind = 0, spoilStatus = 0;
  static bool spoilObserve = false, spoilPath = false;
  const ExtensionHook capture = [](const void* q, std::size_t length, void* a, std::size_t capacity) -> std::size_t {
    seen.emplace_back(static_cast<const std::uint8_t*>(q), static_cast<const std::uint8_t*>(q) + length);
    std::size_t n = BuiltInRouting::program(q, length, a, capacity);
    auto* r = static_cast<std::uint8_t*>(a);
    // Replies of other kinds pass unchanged, so the dispatch can get as far as the question under
    // test.
    if (r[rr::kKindAt] != spoilKind) return n;
    if (spoilStatus != 0) r[rr::kStatusAt] = spoilStatus;
    // Builds a well-formed observation with a valid node, no second index and a bare head. It can
    // then be refused only because the kind does not allow observations.
    if (spoilObserve) {
      r[rr::kStatusAt] = rr::kObserve;
      put32(r + rr::kFirstAt, 0);
      put32(r + rr::kSecondAt, rq::kNone);
      put32(r + rr::kPathLengthAt, 0);
      n = rr::kHead;
    }
    // One entry with node 0 and phase 1 in 32 bytes has the right shape for a kind with a path, so
    // what fails for kind 5 is having a path at all.
    if (spoilPath) {
      put32(r + rr::kPathAt, 0);
      put32(r + rr::kPathAt + 4, 1);
      put32(r + rr::kPathLengthAt, 1);
      n = rr::kHead + rr::kPathEntry;
    }
    return n;
  };
  nodes_.clear();
  const int root = static_cast<int>(node(-1, kGroup, 1));
  const std::size_t bar = node(root, kGroup, 2, {0, 0, 320, 40});
  at(bar).windowDragRegion = 1;
  at(bar).hitTestable = 1;
  node(root, kPane, 3, {0, 40, 320, 200});
  PaintContext& settings = state_->views[0].paintSettings;
  // Four different values, assigned in another order than the request's, so that two swapped
  // parameter words would show.
  settings.baseLayer = 11, settings.tooltipLayer = 12, settings.surfaceLayer = 13, settings.overlayLayer = 14;
  settings.routingProgram = reinterpret_cast<const void*>(capture);
  // Returns the first request of the kind since the last clear. The pointer reaches into seen, so
  // it must not be used once another event has been sent or seen has been cleared.
  const auto of = [](std::uint8_t kind) -> const std::vector<std::uint8_t>* {
    for (const auto& q : seen)
      if (q[rq::kKindAt] == kind) return &q;
    return nullptr;
  };
  ASSERT_EQ(press(10, 10), PlatformError::Success);
  EXPECT_EQ(platform_->dragCount, 1u);
  const std::vector<std::uint8_t>* route = of(6);
  ASSERT_NE(route, nullptr);
  const auto u32 = [](const std::vector<std::uint8_t>* q, std::size_t at) { return get32(q->data() + at); };
  EXPECT_EQ((*route)[rq::kModeAt], 1) << "the press phase";
  EXPECT_EQ(u32(route, rq::kCapacityAt), 64u);
  EXPECT_EQ(u32(route, rq::kStartAt), rq::kNone);
  EXPECT_EQ(getF(route->data() + rq::kPointAt), 10.0f);
  EXPECT_EQ(getF(route->data() + rq::kPointAt + 4), 10.0f);
  EXPECT_EQ(u32(route, rq::kIdPresentAt), 0u) << "nothing captured the pointer";
  const std::uint32_t layers[4] = {11, 13, 14, 12};  // base, surface, overlay, tooltip
  for (int i = 0; i < 4; ++i) EXPECT_EQ(u32(route, rq::kParamsAt + 4 * i), layers[i]) << i;
  const std::vector<std::uint8_t>* region = of(5);
  ASSERT_NE(region, nullptr);
  // The bar is node 1, directly after the root.
  EXPECT_EQ(u32(region, rq::kStartAt), 1u) << "the hit node";
  EXPECT_EQ(u32(region, rq::kCapacityAt), 0u);
  EXPECT_EQ(u32(region, rq::kParamsAt + 4), 200u) << "only the pointer route sends the view's layers";
  ASSERT_EQ(release(10, 10), PlatformError::Success);
  // Cleared so that of() finds the requests of this gesture and not those of the press on the bar.
  seen.clear();
  ASSERT_EQ(press(10, 100), PlatformError::Success);
  // The move from x 10 to x 40 is enough to start the drag.
  ASSERT_EQ(send(4, 40, 100), PlatformError::Success);
  EXPECT_EQ(input().drag.active, 1);
  const std::vector<std::uint8_t>* source = of(9);
  ASSERT_NE(source, nullptr);
  std::uint64_t id;
  std::memcpy(&id, source->data() + rq::kWidgetAt, 8);
  EXPECT_EQ(id, 3u);
  EXPECT_EQ(u32(source, rq::kIdPresentAt), 1u);
  EXPECT_EQ(u32(source, rq::kCapacityAt), 64u);
  seen.clear();
  // A second move while the drag is active: the pointer route is now asked with the pane's id,
  // unlike the first press, which carried none.
  ASSERT_EQ(send(4, 60, 100), PlatformError::Success);
  route = of(6);
  ASSERT_NE(route, nullptr);
  EXPECT_EQ((*route)[rq::kModeAt], 2) << "the drag phase";
  std::memcpy(&id, route->data() + rq::kWidgetAt, 8);
  EXPECT_EQ(id, 3u) << "the captured pane";
  EXPECT_EQ(u32(route, rq::kIdPresentAt), 1u);
  ASSERT_EQ(release(60, 100), PlatformError::Success);
  // Route statuses end the dispatch with their errors; broken answers end the process.
  const auto pressAt = [&](float x, float y) {
    // Builds the press by hand and returns dispatchInput's own error for comparison.
    GpuSurfaceInputPayload e{};
    e.windowId = 1;
    e.label = Text("canvas");
    e.kind = 0;
    e.x = x, e.y = y;
    return dispatchInput(*state_, descriptor_, e);
  };
  // The same press succeeds while nothing is altered, so the errors that follow come from the
  // changed status.
  EXPECT_EQ(pressAt(10, 100), PlatformError::Success);
  ASSERT_EQ(release(10, 100), PlatformError::Success);
  spoilKind = 6, spoilStatus = 2;
  EXPECT_EQ(pressAt(10, 100), PlatformError::WidgetEventRouteListFull);
  spoilStatus = 1;
  EXPECT_EQ(pressAt(10, 100), PlatformError::WidgetDepthExceeded);
  // spoilStatus is still 1 and now applies to the drag source, while the pointer route before it
  // is answered normally again.
  spoilKind = 9;
  EXPECT_EQ(pressAt(10, 100), PlatformError::WidgetDepthExceeded) << "the drag source's route";
  spoilStatus = 0;
  spoilKind = 6, spoilObserve = true;
  EXPECT_DEATH((void)press(10, 100), "unexpected compiled routing observation");
  spoilKind = 9;
  EXPECT_DEATH((void)press(10, 100), "unexpected compiled routing observation");
  // The press moves to (10, 10) because the bar is where a window-drag question was seen above.
  spoilKind = 5;
  EXPECT_DEATH((void)press(10, 10), "unexpected compiled routing observation");
  spoilObserve = false, spoilPath = true;
  EXPECT_DEATH((void)press(10, 10), "invalid compiled routing path") << "a window-drag answer has no path";
  // The statics outlive this test, so the altering is switched off and the requests dropped.
  spoilKind = 0, spoilPath = false;
  seen.clear();
}

// A program that first asks for the observations in gObserve (one answer each), then routes.
std::vector<std::uint32_t> gObserve;
// Flag word A of each node from the latest request only, as observer clears the list on every
// call.
std::vector<std::uint32_t> gObservedFlags;
// The second index that observer puts into an observation. Anything but kNone makes that
// observation invalid.
std::uint32_t gSecond = rq::kNone;
// Answers one entry of gObserve per call and hands over to the built-in program once the list is
// used up.
std::size_t observer(const void* question, std::size_t length, void* answer, std::size_t capacity) {
  const auto* q = static_cast<const std::uint8_t*>(question);
  const std::uint32_t count = get32(q + rq::kCountAt);
  gObservedFlags.clear();
  for (std::uint32_t i = 0; i < count; ++i) gObservedFlags.push_back(get32(q + rq::kHead + rq::kEntry * i + rq::kFlagsAAt));
  // Carries the position in the list from one call to the next and returns to 0 after routing. A
  // list that ends in a panic leaves it part-way only in the death-test child.
  static std::size_t asked = 0;
  if (asked < gObserve.size()) {
    auto* out = static_cast<std::uint8_t*>(answer);
    std::memset(out, 0, rr::kHead);
    out[rr::kVersionAt] = 1;
    out[rr::kKindAt] = q[rq::kKindAt];
    out[rr::kStatusAt] = rr::kObserve;
    put32(out + rr::kFirstAt, gObserve[asked++]);
    put32(out + rr::kSecondAt, gSecond);
    return rr::kHead;
  }
  asked = 0;
  return BuiltInRouting::program(question, length, answer, capacity);
}

TEST_F(RoutingProgramTest, ObservationsMarkTheNodeAndAreAskedAgain) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  nodes_.clear();
  const int root = static_cast<int>(node(-1, kGroup, 1));
  const std::size_t s = node(root, kScroll, 2, {0, 0, 100, 50});
  at(s).scrollAxes = 2;
  // The content is 200 high in a scroller of 50, so there is something to scroll.
  node(static_cast<int>(s), kButton, 3, {0, 0, 100, 200});
  node(root, kButton, 4, {0, 60, 100, 20});
  const paint::ScrollObservationRequest plain = builtInScrollRequest(tree(), state_->views[0].layoutContext);
  // This takes three calls: the first asks for node 1, the second for node 3 and the third routes.
  // The flags checked below are those of the third request, which carries both marks.
  gObserve = {1, 3};
  const FocusTarget t = findFocusNeighbour(tree(), plain, 3, true, 0, reinterpret_cast<const void*>(&observer));
  EXPECT_EQ(t.widgetId, 4u);
  ASSERT_EQ(gObservedFlags.size(), 4u);
  EXPECT_EQ(gObservedFlags[1] & (rq::kAObserved | rq::kAObservedScroll), rq::kAObserved | rq::kAObservedScroll)
      << "the scroll container reports scroll semantics";
  EXPECT_EQ(gObservedFlags[3] & (rq::kAObserved | rq::kAObservedScroll), rq::kAObserved) << "a button has none";
  // A node the program did not ask about stays unmarked.
  EXPECT_EQ(gObservedFlags[0] & rq::kAObserved, 0u);
  // Node 1 is already marked when it is asked for the second time.
  gObserve = {1, 1};
  EXPECT_DEATH((void)findFocusNeighbour(tree(), plain, 3, true, 0, reinterpret_cast<const void*>(&observer)),
               "repeated compiled routing observation");
  // Node 0 is asked twice as well, but the fifth observation exceeds the 4 nodes first, so the
  // text is the one for an invalid observation and not for a repeated one.
  gObserve = {0, 1, 2, 3, 0};
  EXPECT_DEATH((void)findFocusNeighbour(tree(), plain, 3, true, 0, reinterpret_cast<const void*>(&observer)),
               "invalid compiled routing observation")
      << "no more observations than nodes";
  // The nodes are 0 to 3, so 4 is the first index out of range.
  gObserve = {4};
  EXPECT_DEATH((void)findFocusNeighbour(tree(), plain, 3, true, 0, reinterpret_cast<const void*>(&observer)),
               "invalid compiled routing observation");
  // The node is valid this time; only the second index, which must be kNone, is wrong.
  gObserve = {1};
  gSecond = 0;
  EXPECT_DEATH((void)findFocusNeighbour(tree(), plain, 3, true, 0, reinterpret_cast<const void*>(&observer)),
               "invalid compiled routing observation");
  // With gSecond restored the observation of node 1 is well formed, so the drop fails only because
  // of its kind.
  gSecond = rq::kNone;
  state_->views[0].paintSettings.routingProgram = reinterpret_cast<const void*>(&observer);
  EXPECT_DEATH((void)drop(10, 10), "unexpected compiled routing observation") << "a point route refuses them";
  // An entry left in the list would make observer ask again the next time it is used.
  gObserve.clear();
}

// A press on a label inside a button inside a group: the paint walk's pressed widget is the
// program's interaction target for the label's node.
TEST_F(RoutingProgramTest, ThePaintWalkAsksTheProgramForThePressedWidget) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  nodes_.clear();
  const int root = static_cast<int>(node(-1, kGroup, 1, {0, 0, 200, 100}));
  const int button = static_cast<int>(node(root, kButton, 2, {10, 10, 80, 30}));
  const std::size_t label = node(button, kText, 3, {12, 12, 40, 20});
  node(root, kButton, 4, {100, 10, 80, 30});
  static std::vector<std::uint8_t> seen, reply;
  const ExtensionHook fixed = [](const void* q, std::size_t length, void* a, std::size_t capacity) -> std::size_t {
    seen.assign(static_cast<const std::uint8_t*>(q), static_cast<const std::uint8_t*>(q) + length);
    std::memcpy(a, reply.data(), std::min(reply.size(), capacity));
    return reply.size();
  };
  // Builds a sound kind 2 reply of 24 bytes with status 0 and no path. first is a node index, not
  // a widget id.
  const auto answer = [](std::uint32_t first) {
    std::vector<std::uint8_t> r(rr::kHead, 0);
    r[rr::kVersionAt] = 1;
    r[rr::kKindAt] = 2;
    put32(r.data() + rr::kFirstAt, first);
    put32(r.data() + rr::kSecondAt, rq::kNone);
    return r;
  };
  // Runs one paint walk with raw as the pressed widget and reads back what was presented. Bit 3 of
  // presence says whether there is a pressed widget at all, which keeps none apart from an id of
  // 0.
  const auto pressedAfterWalk = [&](std::uint64_t raw) {
    paint::InteractionInputs inputs{};
    inputs.pressedWidgetId = raw;
    inputs.windowFocused = 1;
    paint::PaintWalkResult r{};
    paint::paintWalkWithInputs(r, *state_, 0, inputs);
    // The null platform never created the view, so a walk that changed the list fails only at
    // the closing invalidation, after the targets were recorded.
    EXPECT_TRUE(r.error == PlatformError::Success || r.error == PlatformError::ViewNotFound);
    const PresentedInteraction& p = state_->views[0].paint.presented;
    return (p.presence & (1u << 3)) != 0 ? std::optional<std::uint64_t>(p.pressed) : std::nullopt;
  };
  EXPECT_EQ(pressedAfterWalk(3), 2u) << "without a program the nearest interactive widget";
  state_->views[0].paintSettings.routingProgram = reinterpret_cast<const void*>(fixed);
  // Node index 3 is the widget with id 4.
  reply = answer(3);  // the other button, which the built-in rule would never choose
  EXPECT_EQ(pressedAfterWalk(3), 4u);
  ASSERT_EQ(seen.size(), 64u + 4 * 96);
  const auto u32 = [&](std::size_t at) { return get32(seen.data() + at); };
  EXPECT_EQ(seen[rq::kOperationAt] | seen[rq::kOperationAt + 1] << 8, 280);
  EXPECT_EQ(seen[rq::kKindAt], rq::kInteractionTarget);
  EXPECT_EQ(seen[rq::kModeAt], 0);
  EXPECT_EQ(u32(rq::kCountAt), 4u);
  // The question names the node, index 2, and not its id 3; the widget word stays 0 for this kind.
  EXPECT_EQ(u32(rq::kStartAt), label) << "the pressed node";
  EXPECT_EQ(u32(rq::kCapacityAt), 0u) << "no path";
  EXPECT_EQ(u32(rq::kWidgetAt), 0u);
  EXPECT_EQ(u32(rq::kWidgetAt + 4), 0u);
  EXPECT_EQ(getF(seen.data() + rq::kPointAt), 0.0f);
  // No layer settings are passed for this kind, so the default parameter words go out.
  const std::uint32_t params[] = {0, 200, 300, 100};
  for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(u32(rq::kParamsAt + 4 * i), params[i]) << i;
  EXPECT_EQ(u32(rq::kIdPresentAt), 0u);
  EXPECT_EQ(u32(rq::kHead + rq::kEntry * label + rq::kParentAt), 1u);
  reply = answer(rq::kNone);
  EXPECT_EQ(pressedAfterWalk(3), 3u) << "no answer keeps the raw id";
  // Emptied so that a request made for the unknown id would be seen.
  seen.clear();
  EXPECT_EQ(pressedAfterWalk(99), 99u) << "an id no node carries is not asked";
  EXPECT_TRUE(seen.empty());
  EXPECT_EQ(pressedAfterWalk(0), std::nullopt);

  struct Case {
    const char* what;
    std::function<void(std::vector<std::uint8_t>&)> spoil;
    const char* text;
  };
  // Each case breaks one rule of a sound reply. Status 1 is a known status but needs a kind with a
  // path, so it fails with the path text; index 4 is one past the four nodes.
  const Case cases[] = {
      {"observation", [](auto& r) { r[rr::kStatusAt] = 3; }, "unexpected compiled routing observation"},
      {"kind", [](auto& r) { r[rr::kKindAt] = 7; }, "invalid compiled routing result"},
      {"short", [](auto& r) { r.resize(23); }, "invalid compiled routing result"},
      {"status", [](auto& r) { r[rr::kStatusAt] = 1; }, "invalid compiled routing path"},
      {"a path", [](auto& r) { put32(r.data() + rr::kPathLengthAt, 1), r.resize(rr::kHead + 8); },
       "invalid compiled routing path"},
      {"one byte more", [](auto& r) { r.push_back(0); }, "invalid compiled routing path"},
      {"first index", [](auto& r) { put32(r.data() + rr::kFirstAt, 4); }, "invalid compiled routing index"},
      {"second index", [](auto& r) { put32(r.data() + rr::kSecondAt, 4); }, "invalid compiled routing index"},
  };
  for (const Case& c : cases) {
    reply = answer(1);
    c.spoil(reply);
    EXPECT_DEATH((void)pressedAfterWalk(3), c.text) << c.what;
  }
}

TEST_F(RoutingProgramTest, BrokenResultsEndTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  nodes_.clear();
  const int root = static_cast<int>(node(-1, kGroup, 1));
  at(node(root, kButton, 2, {0, 0, 50, 50})).hitTestable = 1;
  // Static so that the captureless hook below can return it and the cases can alter it between
  // calls.
  static std::vector<std::uint8_t> reply;
  // Reports the reply's size, writing no more than the buffer holds.
  const ExtensionHook fixed = [](const void*, std::size_t, void* a, std::size_t capacity) -> std::size_t {
    std::memcpy(a, reply.data(), std::min(reply.size(), capacity));
    return reply.size();
  };
  // A sound point route: version 1, kind 8, target 1, path root (capture), button (target), root (bubble).
  const auto sound = [] {
    // Three entries make 24 + 3 * 8 = 48 bytes, the exact size checkResult expects for this
    // length.
    std::vector<std::uint8_t> r(rr::kHead + 3 * rr::kPathEntry, 0);
    r[rr::kVersionAt] = 1;
    r[rr::kKindAt] = 8;
    put32(r.data() + rr::kFirstAt, 1);
    put32(r.data() + rr::kSecondAt, rq::kNone);
    put32(r.data() + rr::kPathLengthAt, 3);
    const std::uint32_t path[3][2] = {{0, 0}, {1, 1}, {0, 2}};
    for (int i = 0; i < 3; ++i) {
      put32(r.data() + rr::kPathAt + 8 * i, path[i][0]);
      put32(r.data() + rr::kPathAt + 8 * i + 4, path[i][1]);
    }
    return r;
  };
  state_->views[0].paintSettings.routingProgram = reinterpret_cast<const void*>(fixed);
  reply = sound();
  // The unaltered reply has to be accepted first; otherwise the cases below could fail for some
  // other reason.
  const PointRoute ok = drop(10, 10);
  EXPECT_EQ(ok.widgetId, 2u);
  EXPECT_EQ(ok.routeLength, 3u);
  EXPECT_EQ(state_->inputPools->routeBuffer[2].phase, 2);
  struct Case {
    const char* what;
    std::function<void(std::vector<std::uint8_t>&)> spoil;
    const char* text;
  };
  // The second path entry starts at kPathAt + 8 and its phase at kPathAt + 12. 64 entries would
  // need 536 bytes, so that case fills the 528-byte buffer and is refused for its length, while
  // 529 bytes already break the size bounds. The tree has two nodes, so index 2 is out of range.
  const Case cases[] = {
      {"too short", [](auto& r) { r.resize(23); }, "invalid compiled routing result"},
      {"version", [](auto& r) { r[rr::kVersionAt] = 2; }, "invalid compiled routing result"},
      {"kind", [](auto& r) { r[rr::kKindAt] = 7; }, "invalid compiled routing result"},
      {"status", [](auto& r) { r[rr::kStatusAt] = 4; }, "invalid compiled routing result"},
      {"fourth byte", [](auto& r) { r[rr::kZeroAt] = 1; }, "invalid compiled routing result"},
      {"reserved", [](auto& r) { r[rr::kReservedAt + 4] = 1; }, "invalid compiled routing result"},
      {"one byte more", [](auto& r) { r.push_back(0); }, "invalid compiled routing path"},
      {"64 entries", [](auto& r) { put32(r.data() + rr::kPathLengthAt, 64); r.resize(rr::kCapacity); },
       "invalid compiled routing path"},
      {"past the buffer", [](auto& r) { r.resize(rr::kCapacity + 1); }, "invalid compiled routing result"},
      {"first index", [](auto& r) { put32(r.data() + rr::kFirstAt, 2); }, "invalid compiled routing index"},
      {"second index", [](auto& r) { put32(r.data() + rr::kSecondAt, 5); }, "invalid compiled routing index"},
      {"missing entry", [](auto& r) { put32(r.data() + rr::kPathAt + 8, rq::kNone); }, "missing compiled route entry"},
      {"entry index", [](auto& r) { put32(r.data() + rr::kPathAt + 8, 2); }, "invalid compiled routing index"},
      {"phase", [](auto& r) { put32(r.data() + rr::kPathAt + 12, 3); }, "invalid compiled route phase"},
  };
  for (const Case& c : cases) {
    // A fresh sound reply for each case keeps the broken rules from adding up.
    reply = sound();
    c.spoil(reply);
    EXPECT_DEATH((void)drop(10, 10), c.text) << c.what;
  }
  // A focus move has no path: a path, a longer answer or a status fails.
  const auto focusReply = [] {
    // Both indices are kNone, which is a sound way of saying that there is nowhere to move.
    std::vector<std::uint8_t> r(rr::kHead, 0);
    r[rr::kVersionAt] = 1;
    r[rr::kKindAt] = 10;
    put32(r.data() + rr::kFirstAt, rq::kNone);
    put32(r.data() + rr::kSecondAt, rq::kNone);
    return r;
  };
  const void* program = reinterpret_cast<const void*>(fixed);
  const paint::ScrollObservationRequest plain = builtInScrollRequest(tree(), state_->views[0].layoutContext);
  reply = focusReply();
  EXPECT_EQ(findFocusNeighbour(tree(), plain, 0, false, 0, program).present, 0);
  reply.push_back(0);
  EXPECT_DEATH((void)findFocusNeighbour(tree(), plain, 0, false, 0, program), "invalid compiled routing path");
  reply = focusReply();
  // Status 1 passes the general range check but is refused for kind 10, which has no route that
  // could be too deep.
  reply[rr::kStatusAt] = 1;
  EXPECT_DEATH((void)findFocusNeighbour(tree(), plain, 0, false, 0, program), "invalid compiled routing path");
  // Statuses 1 and 2 of a point route are route errors, not stops.
  reply = sound();
  // Only the status changes here; the path stays sound, and the status alone decides the error.
  reply[rr::kStatusAt] = 1;
  EXPECT_EQ(drop(10, 10).error, static_cast<std::uint16_t>(PlatformError::WidgetDepthExceeded));
  reply[rr::kStatusAt] = 2;
  EXPECT_EQ(drop(10, 10).error, static_cast<std::uint16_t>(PlatformError::WidgetEventRouteListFull));
}

}  // namespace
}  // namespace ui::input
