/*
 * Drives pointer and key events through input dispatch and checks what comes out: the events the
 * host handler records, the view's input state, the widget nodes and the error trace. A test
 * builds a small widget tree with node(), sends events with press(), release() or send(), and
 * reads the results back from state_. Dispatch reports a failed stage in the trace while the call
 * itself still returns Success, so the tests look at both. Hooks, programs and stage entries are
 * plain function pointers, so those that need test data find it in globals, statics or a context
 * pointer. Within a test the state carries over from one event to the next, and the order of the
 * sends matters.
 */
#include "ui/input/input_dispatch.h"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <functional>
#include <string>

#include "ui/bridge/bridge_router.h"
#include "ui/bridge/window_shell.h"
#include "ui/input/accessibility_actions.h"
#include "ui/input/accessibility_publication.h"
#include "ui/input/input_hook_programs_test_support.h"
#include "ui/input/input_test_support.h"
#include "ui/input/policy_program_test_support.h"
#include "ui/input/secondary_menus.h"
#include "ui/runtime/packet_fields.h"
#include "ui/runtime/runtime_delivery.h"
#include "ui/text_editing/composition_program.h"
#include "ui/text_editing/text_stage.h"

namespace ui::input {
namespace {

constexpr std::uint8_t kGroup = 0, kButton = 31, kPopup = 23, kText = 26, kPane = 16;
// Event times are in nanoseconds, so this is one millisecond.
constexpr std::uint64_t kMs = 1'000'000;

// Adds trace readers to the fixture. A caller compares traceCount() before and after an event to
// tell a new error from one that an earlier event left behind.
class InputDispatchTest : public InputFixture {
 protected:
  // The dispatcher traces a failed input dispatch and goes on; the trace holds the error.
  PlatformError lastTracedError() const {
    std::size_t n = 0;
    const TraceRecord* t = traceRecords(*state_, &n);
    // The test for n == 0 comes first because n - 1 would wrap round on an empty trace.
    return n == 0 ? PlatformError::Success : t[n - 1].error;
  }
  std::size_t traceCount() const {
    std::size_t n = 0;
    (void)traceRecords(*state_, &n);
    return n;
  }
  // The error the dispatch of a press traced, Success when it traced none.
  PlatformError pressTrace(float x, float y) {
    // Taken before the press, because records of earlier presses are still in the trace and
    // lastTracedError() alone would report them as this press's.
    const std::size_t before = traceCount();
    // An error returned by the call itself wins over whatever the trace holds.
    if (PlatformError e = press(x, y); failed(e)) return e;
    return traceCount() > before ? lastTracedError() : PlatformError::Success;
  }
};

TEST_F(InputDispatchTest, EveryEventReachesTheHandlerOnceAsGpuSurfaceInput) {
  const int root = static_cast<int>(node(-1, kGroup, 1));
  // The button covers x 10 to 110 and y 10 to 50, so the events at (20, 20) land on it.
  node(root, kButton, 2, {10, 10, 100, 40});
  struct Case {
    std::uint8_t kind;
    std::uint32_t button;
    std::string label;
    std::size_t forwarded = 1;
  };
  // A label past 64 bytes names no view: like a missing view, the event is still forwarded.
  const Case cases[] = {{0, 0, "canvas"},  {3, 0, "canvas"},  {1, 0, "canvas"},
                        {6, 0, "canvas"},  {0, 1, "canvas"},  {0, 2, "canvas"},
                        {3, 0, "nowhere"}, {0, 0, std::string(65, 'x')}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label + " kind " + std::to_string(c.kind) + " button " + std::to_string(c.button));
    // Emptied for each case, so that the count below is of this one send.
    events_.clear();
    ASSERT_EQ(send(c.kind, 20, 20, 0, c.button, c.label), PlatformError::Success);
    ASSERT_EQ(count(RuntimeEventKind::gpu_surface_input), c.forwarded);
    // The scope depth must be back at 0 after each dispatch, also when the label names no view;
    // otherwise a case would start from the depth the one before it left.
    EXPECT_EQ(state_->inputPools->scopeDepth, 0u);
    if (c.forwarded == 0) {
      EXPECT_EQ(lastTracedError(), PlatformError::ViewLabelTooLarge);
      continue;
    }
    EXPECT_EQ(last(RuntimeEventKind::gpu_surface_input)->label, c.label);
    EXPECT_EQ(last(RuntimeEventKind::gpu_surface_input)->input.kind, c.kind);
  }
}

// The shell-admission hook a test installs: it admits the first admitFirst labels it is asked
// about and refuses every later one with outcome 1 (InvalidName, which no built-in rule gives).
std::size_t gAdmissionAsked = 0, gAdmitFirst = 0;
std::string gAdmissionLabel;
// Reads the label's length from byte 16 of the request and its bytes from byte 40, and answers
// with four 32-bit words, the third being the outcome. The counter is compared before it is
// raised: with gAdmitFirst 1 the first question gets 0 (admitted) and the second gets 1.
std::size_t refusingAdmission(const void* request, std::size_t, void* answer, std::size_t) {
  const auto* q = static_cast<const std::uint8_t*>(request);
  std::uint64_t length = 0;
  // Copied out instead of read through a cast pointer, since a byte buffer need not be aligned for
  // a 64-bit read.
  std::memcpy(&length, q + 16, 8);
  // Keeps at most four bytes, so "canvas" is remembered as "canv", which is what the test compares
  // with.
  gAdmissionLabel.assign(reinterpret_cast<const char*>(q + 40), std::min<std::uint64_t>(length, 4));
  const std::uint32_t words[4] = {1, 10, gAdmissionAsked++ < gAdmitFirst ? 0u : 1u, 0};
  std::memcpy(answer, words, sizeof words);
  return sizeof words;
}

// Each entry runs twice: once with the refusing hook, where it must end in InvalidName, and once
// without it, where any other result will do.
TEST_F(InputDispatchTest, EveryEntryNamingAViewByLabelAsksTheShellAdmission) {
  const int root = static_cast<int>(node(-1, kGroup, 1));
  node(root, kButton, 2, {10, 10, 100, 40});
  // The drag action is there for the case that is refused at the drag stage, where a single press
  // has to ask about the label twice.
  at(1).actions = kActionPress | kActionDrag;
  struct Case {
    const char* entry;
    std::size_t admitFirst;  // labels the hook admits before it refuses
    std::function<PlatformError()> run;
  };
  const Case cases[] = {
      {"the input route", 0,
       [&] {
         GpuSurfaceInputPayload e{};
         e.windowId = 1;
         e.label = Text("canvas");
         e.x = e.y = 20;
         return resolveInputRoute(*state_, e).error;
       }},
      {"the dispatch, at the route", 0,
       [&] {
         // This entry is run with and without the hook, so events of an earlier run must not reach
         // the count below.
         events_.clear();
         const PlatformError e = pressTrace(20, 20);
         // Checked only on a refusal; without the hook the same press may be forwarded.
         if (e == PlatformError::InvalidName) {
           EXPECT_EQ(count(RuntimeEventKind::gpu_surface_input), 0u) << "the refused event goes no further";
         }
         return e;
       }},
      {"the dispatch, at the drag stage", 1, [&] { return pressTrace(20, 20); }},
      {"an accessibility action", 0,
       [&] {
         AccessibilityActionRequest r{};
         r.widgetId = 2;
         r.actionKind = 1;
         return performWidgetAccessibilityAction(*state_, descriptor_, 1, Text("canvas"), r);
       }},
      {"a context-menu choice", 0, [&] { return checkContextMenuChoice(*state_, 1, Text("canvas"), 2, 0).error; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.entry);
    state_->hooks.shellAdmission = refusingAdmission;
    // The hook's state is global and outlives a case, so the count, the limit and the label are
    // all set anew before each run.
    gAdmissionAsked = 0;
    gAdmitFirst = c.admitFirst;
    gAdmissionLabel.clear();
    EXPECT_EQ(c.run(), PlatformError::InvalidName);
    // The refusing question has to be the last one: with admitFirst 0 the hook is asked once, with
    // 1 it is asked twice, and after a refusal nothing asks again.
    EXPECT_EQ(gAdmissionAsked, c.admitFirst + 1);
    EXPECT_EQ(gAdmissionLabel, "canv") << "the hook is asked about the view's label";
    // Without the hook the built-in rule admits the label and nothing is refused.
    state_->hooks.shellAdmission = nullptr;
    // Not compared with Success, since an entry may still fail here for a reason of its own.
    EXPECT_NE(c.run(), PlatformError::InvalidName);
  }
}

TEST_F(InputDispatchTest, APressFocusesAFocusableButtonAndEmptySpaceClearsFocus) {
  const int root = static_cast<int>(node(-1, kGroup, 1));
  node(root, kButton, 2, {10, 10, 100, 40});
  // Set beforehand, so that the 0 expected after the press shows that the press cleared it.
  input().focusVisible = 1;
  ASSERT_EQ(press(20, 20), PlatformError::Success);
  EXPECT_EQ(input().focusedWidgetId, 2u);
  EXPECT_EQ(input().focusVisible, 0);
  EXPECT_EQ(input().inputActive, 1);
  EXPECT_EQ(at(1).focusedState, 1);
  ASSERT_EQ(release(20, 20), PlatformError::Success);
  // (200, 200) lies outside the button's frame, so this press meets no focusable widget and focus
  // goes back to id 0.
  ASSERT_EQ(press(200, 200), PlatformError::Success);
  EXPECT_EQ(input().focusedWidgetId, 0u);
  EXPECT_EQ(at(1).focusedState, 0);
}

TEST_F(InputDispatchTest, RouteErrorsActAsNoHitAndDeepHitsFail) {
  int parent = -1;
  // Each node becomes the parent of the next. The node at index 39 therefore has id 40 and 39
  // ancestors, too many for one route.
  for (std::uint64_t i = 0; i < 40; ++i) parent = static_cast<int>(node(parent, kGroup, 1 + i));
  at(39).kind = kButton;
  at(39).layoutFrame = {0, 0, 10, 10};
  // The call succeeds although the route fails; the error shows only in the trace, and the event
  // is not forwarded.
  ASSERT_EQ(press(5, 5), PlatformError::Success);
  EXPECT_EQ(lastTracedError(), PlatformError::WidgetDepthExceeded);
  EXPECT_EQ(count(RuntimeEventKind::gpu_surface_input), 0u);
  EXPECT_EQ(state_->inputPools->scopeDepth, 0u);
  events_.clear();
  state_->views[0].kind = 3;  // no canvas: the route answers InvalidViewOptions, the event goes on
  EXPECT_EQ(press(5, 5), PlatformError::Success);
  EXPECT_EQ(count(RuntimeEventKind::gpu_surface_input), 1u);
}

// A key to a focused widget whose route cannot be built ends the dispatch with the route's error,
// as a press on it does; so does a routing program's route status.
TEST_F(InputDispatchTest, AKeyToAFocusedWidgetThatCannotBeRoutedFails) {
  int parent = -1;
  for (std::uint64_t i = 0; i < 40; ++i) parent = static_cast<int>(node(parent, kGroup, 1 + i));
  at(39).kind = kButton;
  // Id 40 is the deep button at index 39. Focus is set directly, because a press on this widget
  // would fail in the same way.
  input().focusedWidgetId = 40;
  ASSERT_EQ(send(6, 0, 0), PlatformError::Success);
  EXPECT_EQ(lastTracedError(), PlatformError::WidgetDepthExceeded);
  EXPECT_EQ(count(RuntimeEventKind::gpu_surface_input), 0u) << "the key went no further";
  // Starts a new tree, so indexes count from 0 again and the group added next is the parent that
  // the button names as 0.
  nodes_.clear();
  node(-1, kGroup, 1);
  node(0, kButton, 2, {10, 10, 50, 20});
  input().focusedWidgetId = 2;
  // Runs the built-in routing and then overwrites the status of widget routes (kind 7) alone, so
  // the other questions of the dispatch are still answered as usual. The lambda captures nothing,
  // which is what lets it become a plain function pointer.
  const ExtensionHook program = [](const void* q, std::size_t length, void* a, std::size_t capacity) -> std::size_t {
    const std::size_t n = hook_test_programs::BuiltInRouting::program(q, length, a, capacity);
    if (static_cast<const std::uint8_t*>(q)[routing_request::kKindAt] == 7)
      static_cast<std::uint8_t*>(a)[routing_result::kStatusAt] = 2;
    return n;
  };
  state_->views[0].paintSettings.routingProgram = reinterpret_cast<const void*>(program);
  ASSERT_EQ(send(6, 0, 0), PlatformError::Success);
  EXPECT_EQ(lastTracedError(), PlatformError::WidgetEventRouteListFull);
  // With the program removed the same key to the same widget goes through, which pins the failure
  // above on the status the program gave.
  state_->views[0].paintSettings.routingProgram = nullptr;
  events_.clear();
  ASSERT_EQ(send(6, 0, 0), PlatformError::Success);
  EXPECT_EQ(count(RuntimeEventKind::gpu_surface_input), 1u) << "routed, the key reaches the application";
}

// A press continues a click sequence when it comes at most 500 ms after the last one and at most 4
// units from it. The count stops at 3, and a press with button 2 sets it to 0.
TEST_F(InputDispatchTest, ClickSequences) {
  const int root = static_cast<int>(node(-1, kGroup, 1));
  node(root, kButton, 2, {0, 0, 200, 200});
  struct Step {
    std::uint64_t t;
    float x;
    std::uint32_t button;
    // The click count expected right after this press.
    std::uint8_t count;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  // The limits are inclusive. From time 1000, a press at 500001000 still counts as the second
  // click, while 500001001 starts again at 1. Likewise x 14 after x 10 continues the sequence and
  // 14.01 does not. A time before the last press starts again too.
  const Case cases[] = {
      {"500 ms apart", {{1000, 10, 0, 1}, {1000 + 500 * kMs, 10, 0, 2}}},
      {"1 ns more", {{1000, 10, 0, 1}, {1000 + 500 * kMs + 1, 10, 0, 1}}},
      {"four quick presses", {{1000, 10, 0, 1}, {2000, 10, 0, 2}, {3000, 10, 0, 3}, {4000, 10, 0, 3}}},
      {"4.0 chains", {{1000, 10, 0, 1}, {2000, 14, 0, 2}}},
      {"4.01 does not", {{1000, 10, 0, 1}, {2000, 14.01f, 0, 1}}},
      {"middle button resets", {{1000, 10, 0, 1}, {2000, 10, 2, 0}, {3000, 10, 0, 1}}},
      {"earlier time", {{5000, 10, 0, 1}, {4000, 10, 0, 1}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts with no earlier click; otherwise its first press could be counted as
    // following the last press of the case before.
    input().clicks = {};
    for (const Step& s : c.steps) {
      ASSERT_EQ(press(s.x, 10, s.t, s.button), PlatformError::Success);
      EXPECT_EQ(input().clicks.count, s.count);
      // Every press is released one nanosecond later, so the next step is a new press and not a
      // second one on a held button.
      ASSERT_EQ(send(1, s.x, 10, s.t + 1, s.button), PlatformError::Success);
    }
  }
}

TEST_F(InputDispatchTest, APressOutsideAnOpenMenuDismissesItButNotOneOnItsAnchor) {
  const int root = static_cast<int>(node(-1, kGroup, 1));
  const int anchor = static_cast<int>(node(root, kButton, 2, {0, 0, 50, 20}));
  // The menu hangs below its anchor in the tree as well as on screen: the anchor covers y 0 to 20
  // and the menu y 20 to 120.
  const std::size_t menu = node(anchor, kPopup, 3, {0, 20, 100, 100});
  at(menu).anchored = 1;
  node(static_cast<int>(menu), 41, 4, {0, 20, 100, 20});
  node(root, kButton, 5, {200, 200, 50, 20});
  // (10, 10) is on the anchor and outside the menu's own frame, so only the rule for anchors keeps
  // the menu open here.
  ASSERT_EQ(press(10, 10), PlatformError::Success);
  EXPECT_EQ(at(menu).hidden & 1, 0) << "a press on the anchor keeps the menu";
  EXPECT_EQ(count(RuntimeEventKind::canvas_widget_dismiss), 0u);
  ASSERT_EQ(press(10, 30), PlatformError::Success);
  EXPECT_EQ(at(menu).hidden & 1, 0) << "a press inside keeps it";
  // Drops the regions that the two earlier presses marked, so that region 0 below comes from the
  // dismissal.
  state_->dirtyRegionCount = 0;
  // Lands on the button at (200, 200), outside both menu and anchor.
  ASSERT_EQ(press(210, 210), PlatformError::Success);
  EXPECT_EQ(at(menu).hidden & 1, 1);
  ASSERT_EQ(count(RuntimeEventKind::canvas_widget_dismiss), 1u);
  EXPECT_EQ(last(RuntimeEventKind::canvas_widget_dismiss)->widget.widgetId, 3u);
  EXPECT_EQ(last(RuntimeEventKind::canvas_widget_dismiss)->label, "canvas");
  ASSERT_GE(state_->dirtyRegionCount, 1u);
  // The menu's frame is {0, 20, 100, 100}; the area it covered has to be painted again once it is
  // hidden.
  EXPECT_EQ(state_->dirtyRegions[0].y, 20.0f) << "the menu's frame is dirty";
  EXPECT_EQ(state_->dirtyRegions[0].height, 100.0f);
}

TEST_F(InputDispatchTest, WindowDragRegions) {
  PlatformInterface& p = state_->options.platform;
  WindowOptions w{};
  w.windowId = 1;
  w.label = Text("main");
  w.title = Text("");
  w.frame = Rect{0, 0, 320, 240};
  WindowRecord out{};
  // The window is made straight through the platform slots, with id 1, the window that holds the
  // canvas view.
  ASSERT_EQ(p.slots.createWindow(p.slots.servicesContext, &w, &out), PlatformError::Success);
  const int root = static_cast<int>(node(-1, kGroup, 1));
  const std::size_t bar = node(root, kGroup, 2, {0, 0, 320, 40});
  at(bar).windowDragRegion = 1;
  // A group is made hit testable here so that a press can land on the bar itself.
  at(bar).hitTestable = 1;
  node(static_cast<int>(bar), kButton, 3, {280, 0, 40, 40});
  // On the bar and left of the button, which starts at x 280. The platform takes over the drag, so
  // the pointer position and target in the view state stay at 0.
  ASSERT_EQ(press(100, 10), PlatformError::Success);
  EXPECT_EQ(platform_->dragCount, 1u);
  EXPECT_EQ(input().pointerTargetId, 0u) << "the pointer stage was skipped";
  EXPECT_EQ(input().pointerX, 0.0f);
  ASSERT_EQ(release(100, 10), PlatformError::Success);
  // This press is on the button, which lies inside the drag region; the button wins and becomes
  // the pointer target.
  ASSERT_EQ(press(300, 10), PlatformError::Success);
  EXPECT_EQ(platform_->dragCount, 1u) << "a press on a button inside the region does not drag";
  EXPECT_EQ(input().pointerTargetId, 3u);
  ASSERT_EQ(release(300, 10), PlatformError::Success);
  // Replaces the slot with one that refuses the service. The press then has to be handled as an
  // ordinary one, which the stored pointer position shows.
  p.slots.beginWindowDrag = [](void*, std::uint64_t) noexcept { return PlatformError::UnsupportedService; };
  ASSERT_EQ(press(100, 10), PlatformError::Success);
  EXPECT_EQ(input().pointerX, 100.0f) << "341 goes on to the pointer stage";
}

TEST_F(InputDispatchTest, APressArmsADragAndAShortReleaseEndsItWithoutADrop) {
  const int root = static_cast<int>(node(-1, kGroup, 1));
  node(root, kPane, 2, {0, 0, 100, 100});
  // The press only arms the drag: the widget is remembered, while active stays 0 until the pointer
  // has moved far enough.
  ASSERT_EQ(press(10, 10), PlatformError::Success);
  EXPECT_EQ(input().drag.armedWidget, 2u);
  EXPECT_EQ(input().drag.active, 0);
  // 3 units right and 2 down from the press, which is too little to start a drag.
  ASSERT_EQ(send(4, 13, 12), PlatformError::Success);
  EXPECT_EQ(input().drag.active, 0) << "under the 6-unit threshold";
  // The release disarms the widget, so that a later move cannot start a drag from this old press.
  ASSERT_EQ(release(14, 10), PlatformError::Success);
  EXPECT_EQ(input().drag.armedWidget, 0u);
  EXPECT_EQ(count(RuntimeEventKind::canvas_widget_drag), 0u) << "no drag, no drop";
  ASSERT_EQ(press(10, 10), PlatformError::Success);
  // 7 units from the press, past the threshold of 6.
  ASSERT_EQ(send(4, 17, 10), PlatformError::Success);
  EXPECT_EQ(input().drag.active, 1);
  // Far outside the pane. The drag stays active without a hovered widget, and the release there
  // ends it with drop 0.
  ASSERT_EQ(send(4, 150, 150), PlatformError::Success);
  EXPECT_EQ(input().hoveredWidgetId, 0u);
  ASSERT_EQ(release(150, 150), PlatformError::Success);
  // Three in all, for the two moves past the threshold and the release. The shorter first gesture
  // added none.
  ASSERT_EQ(count(RuntimeEventKind::canvas_widget_drag), 3u);
  EXPECT_EQ(last(RuntimeEventKind::canvas_widget_drag)->widget.phase, 2);
  EXPECT_EQ(last(RuntimeEventKind::canvas_widget_drag)->widget.drop, 0);
}

// Calls decideDrag directly, with no view or tree, so each row fixes the whole answer byte for one
// set of inputs.
TEST_F(InputDispatchTest, DragDecisionTable) {
  struct Case {
    std::uint8_t family, phase, flags;
    float dx, dy;
    std::uint8_t want;
  };
  const Case cases[] = {{1, 1, 0, 5.9f, 0, 4}, {1, 1, 2, 6, 0, 71}, {1, 3, 2, 6, 0, 8},  {4, 4, 0, -6, 0, 1},
                        {0, 0, 1, 0, 0, 0},    {0, 0, 0, 0, 0, 1},   {1, 1, 3, 0, 0, 7},  {1, 2, 5, 0, 0, 37},
                        {1, 2, 1, 0, 0, 36},   {0, 2, 3, 0, 0, 19},  {0, 2, 2, 0, 0, 2},  {5, 1, 1, 3, 6, 1}};
  for (const Case& c : cases) {
    // The values are cast to int because a std::uint8_t would be streamed as a character.
    SCOPED_TRACE(testing::Message() << int(c.family) << "/" << int(c.phase) << "/" << int(c.flags));
    EXPECT_EQ(decideDrag(c.family, c.phase, c.flags, 0, c.dx, c.dy), c.want);
  }
}

TEST_F(InputDispatchTest, AReleaseOverSelectedStaticTextDropsThePressTarget) {
  const int root = static_cast<int>(node(-1, kGroup, 1));
  const int button = static_cast<int>(node(root, kButton, 2, {0, 0, 200, 100}));
  // The text is a child of the button and covers part of it. A pointer event on the text hits the
  // text, while its press target is the button above it.
  const std::size_t text = node(button, kText, 3, {0, 0, 100, 20});
  GpuSurfaceInputPayload e{};
  e.windowId = 1;
  e.label = Text("canvas");
  e.kind = 1;
  e.x = e.y = 5;
  // Without a selection the release keeps the button as its press target, although the text is
  // what was hit.
  EXPECT_EQ(resolveInputRoute(*state_, e).pressTarget.widgetId, 2u);
  at(text).selection = {1, 0, 3, 0, 0};
  const InputRoute r = resolveInputRoute(*state_, e);
  EXPECT_EQ(r.hit.widgetId, 3u);
  // The text is still the hit, so the route itself works; only the press target is gone, and the
  // release then presses nothing.
  EXPECT_EQ(r.pressTarget.present, 0);
  e.kind = 0;
  EXPECT_EQ(resolveInputRoute(*state_, e).pressTarget.widgetId, 2u) << "only a release keeps the selection";
}

// A composition program that reads every pointer event as a fixed pointer code and modifier bits,
// and keeps the steps it was asked.
struct PointerReading {
  std::uint32_t code = 0, modifiers = 0;
  std::vector<std::uint8_t> steps;
};
// readPointer gets no context pointer, so the reading it should give and the steps it was asked
// are kept in this one static object.
PointerReading& pointerReading() {
  static PointerReading r;
  return r;
}
// Builds the answer in a zeroed local buffer, so every field that is not set below reads as 0.
std::size_t readPointer(const void* question, std::size_t, void* answer, std::size_t capacity) {
  namespace cs = widgets::composition_step;
  const auto* q = static_cast<const std::uint8_t*>(question);
  pointerReading().steps.push_back(q[cs::kStepAt]);
  std::uint8_t a[cs::kAnswer] = {};
  put32(a + cs::kVersionAt, 1);
  put32(a + cs::kCodesAt, pointerReading().code);
  put32(a + cs::kCodesAt + 12, pointerReading().modifiers);
  // Copies no more than the caller's buffer holds, while the return value gives the full size of
  // the answer.
  std::memcpy(answer, a, std::min(capacity, sizeof a));
  return cs::kAnswer;
}

TEST_F(InputDispatchTest, TheCompositionProgramReadsThePointerPhaseAndModifiers) {
  const int root = static_cast<int>(node(-1, kGroup, 1));
  node(root, kButton, 2, {0, 0, 200, 100});
  widgets::installTextServices(state_->layerServices);
  GpuSurfaceInputPayload e{};
  e.windowId = 1;
  e.label = Text("canvas");
  e.x = e.y = 5;
  e.kind = 3;  // a move
  e.modifiers.shift = e.modifiers.command = true;
  InputRoute r = resolveInputRoute(*state_, e);
  EXPECT_EQ(r.phase, 0);
  EXPECT_EQ(std::vector<int>({r.shift, r.control, r.option, r.primaryOrCommand}), std::vector<int>({1, 0, 0, 1}))
      << "without a program the event's modifiers";
  state_->views[0].compositionHook = reinterpret_cast<const void*>(&readPointer);
  struct Case {
    std::uint8_t eventKind;
    std::uint32_t code, modifiers;
    std::uint8_t pointer, phase;
    std::vector<int> mods;  // shift, control, option, primary or command
  };
  // Codes 1 to 6 become phases 1, 3, 4, 0, 2 and 5. Code 0 gives phase 0 as well, as a move does,
  // so the pointer field is what tells the two apart. Modifier bits 1, 2, 4 and 8 are shift,
  // control, option, and primary or command; 15 sets all four. The event keeps its own shift and
  // command throughout, so the rows with 0 show that the program's reading replaces them.
  const Case cases[] = {{3, 1, 0, 1, 1, {0, 0, 0, 0}},   // a move read as a press
                        {0, 2, 2, 1, 3, {0, 1, 0, 0}},   // a press read as a release, with control
                        {0, 3, 4, 1, 4, {0, 0, 1, 0}},   // cancel, option
                        {0, 4, 8, 1, 0, {0, 0, 0, 1}},   // move, primary or command
                        {0, 5, 15, 1, 2, {1, 1, 1, 1}},  // drag
                        {0, 6, 0, 1, 5, {0, 0, 0, 0}},   // scroll
                        {6, 1, 1, 1, 1, {1, 0, 0, 0}},   // a key read as a press
                        {0, 0, 0, 0, 0, {0, 0, 0, 0}}};  // a press read as no pointer at all
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << int(c.eventKind) << " read as " << c.code);
    // Also empties the recorded steps, so the comparison below proves exactly one question for
    // this route.
    pointerReading() = PointerReading{c.code, c.modifiers, {}};
    e.kind = c.eventKind;
    r = resolveInputRoute(*state_, e);
    EXPECT_EQ(pointerReading().steps, std::vector<std::uint8_t>{0}) << "asked once, with step 0";
    EXPECT_EQ(r.pointer, c.pointer);
    EXPECT_EQ(r.phase, c.phase);
    EXPECT_EQ(std::vector<int>({r.shift, r.control, r.option, r.primaryOrCommand}), c.mods);
    // An event read as no pointer is not hit tested, even though it lies over the button.
    EXPECT_EQ(r.hit.widgetId, c.pointer != 0 ? 2u : 0u);
  }
  // The reading would be a press, but the label matches no view, so there is no hook to ask.
  pointerReading() = PointerReading{1, 0, {}};
  e.label = Text("elsewhere");
  e.kind = 0;
  EXPECT_EQ(resolveInputRoute(*state_, e).error, PlatformError::ViewNotFound);
  EXPECT_TRUE(pointerReading().steps.empty()) << "no view, no question";
  state_->views[0].compositionHook = nullptr;
}

TEST_F(InputDispatchTest, APressInTheMainWebViewDeactivatesEveryCanvasView) {
  addView("second", 42);
  ASSERT_EQ(press(1, 1), PlatformError::Success);
  EXPECT_EQ(input().inputActive, 1);
  // Index 1 is the view added above. One press makes only the view it addresses active.
  EXPECT_EQ(inputViewState(*state_, 1, true)->inputActive, 0);
  ASSERT_EQ(activateInputView(*state_, 1, Text("mainx")), PlatformError::Success);
  EXPECT_EQ(state_->inputPools->windows[0].mainViewActive, 0) << "a 5-byte label beginning with main is no main";
  // Makes the canvas view active again, so that the flags checked after "main" really had
  // something to clear.
  ASSERT_EQ(activateInputView(*state_, 1, Text("canvas")), PlatformError::Success);
  ASSERT_EQ(activateInputView(*state_, 1, Text("main")), PlatformError::Success);
  EXPECT_EQ(state_->inputPools->windows[0].mainViewActive, 1);
  EXPECT_EQ(input().inputActive, 0);
  EXPECT_EQ(inputViewState(*state_, 1, true)->inputActive, 0);
}

TEST_F(InputDispatchTest, APressMakesOnlyTheAddressedWebViewOfItsWindowInputActive) {
  std::unique_ptr<bridge::BridgeRouter> router = bridge::createBridgeRouter(*state_, descriptor_, {});
  ASSERT_NE(router, nullptr);
  attachBridgeRouter(*state_, *router);
  // Declared after the router, so it is destroyed first: the state lets go of the bridge before
  // the router it points to is freed, also when an ASSERT leaves the test early.
  struct Detach {
    RuntimeState* state;
    ~Detach() { state->bridge = nullptr; }
  } detach{state_};
  bridge::WindowShell& shell = *router->shell;
  // Writes the records straight into the shell. The label is stored as bytes and a length, with no
  // terminator added here.
  const auto addWeb = [&](std::uint64_t windowId, std::string_view label) {
    bridge::WebViewRecord& w = shell.webViews[shell.webViewCount++];
    w = bridge::WebViewRecord{};
    w.windowId = windowId;
    std::memcpy(w.label, label.data(), label.size());
    w.labelLength = label.size();
    w.open = true;
  };
  addWeb(1, "side");
  addWeb(1, "panel");
  addWeb(2, "side");
  // Gives one digit for each web view in the order they were added, then one for the canvas view:
  // "0011" means that window 2's side view and the canvas view are active.
  const auto flags = [&] {
    std::string f;
    for (std::size_t i = 0; i < shell.webViewCount; ++i) f += char('0' + shell.webViews[i].inputActive);
    return f + char('0' + input().inputActive);
  };
  struct Case {
    std::uint64_t windowId;
    std::string label;
    std::string want;  // side, panel, side of window 2, then the canvas view
  };
  // The cases share one state, so each result builds on the one before. Activating side in window
  // 2 leaves window 1's panel active ("0110"); activating the canvas then clears the panel but not
  // window 2 ("0011"). "sid" matches no label in full, so it clears window 1 and activates nothing
  // there ("0010").
  const Case cases[] = {{1, "side", "1000"},  {1, "panel", "0100"}, {2, "side", "0110"},
                        {1, "canvas", "0011"}, {1, "sid", "0010"},  {1, "side", "1010"},
                        {1, "main", "0010"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.windowId) + " " + c.label);
    ASSERT_EQ(activateInputView(*state_, c.windowId, Text(c.label)), PlatformError::Success);
    EXPECT_EQ(flags(), c.want);
  }
  // The dispatch of a key press in the canvas view moves the role there too.
  ASSERT_EQ(activateInputView(*state_, 1, Text("side")), PlatformError::Success);
  ASSERT_EQ(send(6, 10, 10), PlatformError::Success);
  EXPECT_EQ(flags(), "0011");
}

TEST_F(InputDispatchTest, APointerDragOnAWidgetCarryingAPolicyProgramAsksItsQuestions) {
  // Plays the same gesture with and without the policy program and returns what can be compared:
  // the slider's value first, then the kind of each recorded event in order. Equal vectors mean
  // the same value and the same sequence of events.
  const auto run = [&](bool hooked) {
    nodes_.clear();
    events_.clear();
    const int root = static_cast<int>(node(-1, kGroup, 1));
    const std::size_t s = node(root, 51, 2, {0, 0, 100, 20});
    if (hooked) at(s).policyHook = reinterpret_cast<const void*>(&BuiltInPolicy::program);
    EXPECT_EQ(press(10, 10), PlatformError::Success);
    // The slider is 100 wide, so x 250 lies past its end and the value has to stop at 1.
    EXPECT_EQ(send(4, 250, 10), PlatformError::Success);
    EXPECT_EQ(release(250, 10), PlatformError::Success);
    EXPECT_EQ(state_->inputPools->scopeDepth, 0u);
    std::vector<float> seen = {at(s).value};
    for (const RecordedEvent& e : events_) seen.push_back(static_cast<float>(e.kind));
    return seen;
  };
  const std::vector<float> plain = run(false);
  EXPECT_EQ(plain[0], 1.0f) << "dragged past the end";
  // Reset after the plain run, so that the count checked at the end comes from the hooked run
  // alone.
  BuiltInPolicy::calls = 0;
  EXPECT_EQ(run(true), plain);
  EXPECT_GT(BuiltInPolicy::calls, 0) << "the slider's value went through its program";
}

}  // namespace
}  // namespace ui::input

namespace ui::input {
namespace {

// What the stage entries see, kept outside the dispatch so that it can be checked after the
// dispatch has returned.
struct StageLog {
  std::vector<std::string> calls;
  FocusedControl focused{};
  std::string key;
};

TEST_F(InputDispatchTest, StageEntriesRunInOrderWithTheFocusedControl) {
  const int root = static_cast<int>(node(-1, kGroup, 1));
  node(root, kButton, 2, {10, 10, 100, 40});
  StageLog log;
  InputStageTable& t = state_->inputPools->stages;
  t.context = &log;
  // The entries capture nothing and get the log through the table's context pointer. Each returns
  // 0.
  t.keyboardFocus = [](void* c, RuntimeState*, const HostDescriptor*, InputStageContext* s) noexcept -> std::uint16_t {
    auto* l = static_cast<StageLog*>(c);
    l->calls.push_back("keyboard");
    l->focused = s->focused;
    // The key in the context is only a view of bytes owned elsewhere, so its text is copied while
    // the stage runs.
    l->key = std::string(s->focused.key.view());
    return 0;
  };
  t.textEditorKey = [](void* c, RuntimeState*, const HostDescriptor*, InputStageContext*) noexcept -> std::uint16_t {
    static_cast<StageLog*>(c)->calls.push_back("editor");
    return 0;
  };
  t.controlPointer = [](void* c, RuntimeState*, const HostDescriptor*, InputStageContext*) noexcept -> std::uint16_t {
    static_cast<StageLog*>(c)->calls.push_back("pointer");
    return 0;
  };
  t.secondaryButton = [](void* c, RuntimeState*, const HostDescriptor*, InputStageContext*) noexcept -> std::uint16_t {
    static_cast<StageLog*>(c)->calls.push_back("secondary");
    return 0;
  };
  // This press also focuses the button, which is why the key sent next finds widget 2 as the
  // focused control.
  ASSERT_EQ(press(20, 20), PlatformError::Success);
  // Built by hand because this event needs a key text, which the send() calls here do not carry.
  PlatformEvent e = makePlatformEvent(PlatformEventKind::gpu_surface_input);
  e.payload.gpuSurfaceInput.windowId = 1;
  e.payload.gpuSurfaceInput.label = Text("canvas");
  e.payload.gpuSurfaceInput.kind = 6;
  e.payload.gpuSurfaceInput.key = Text("enter");
  ASSERT_EQ(dispatchPlatformEvent(*state_, descriptor_, e), PlatformError::Success);
  ASSERT_EQ(press(20, 20, 0, 1), PlatformError::Success);
  // The list covers all three events. "pointer" is there once, for the primary press; the press
  // with button 1 goes to the secondary entry instead.
  const std::vector<std::string> want = {"pointer", "editor", "keyboard", "editor", "secondary"};
  EXPECT_EQ(log.calls, want);
  EXPECT_EQ(log.focused.present, 1);
  EXPECT_EQ(log.focused.widgetId, 2u);
  // The route to the button is the root on the way down, the button itself and the root on the way
  // up: three steps.
  EXPECT_EQ(log.focused.routeLength, 3u);
  EXPECT_EQ(log.key, "enter");
}


// The event handed on to the host is zero past its payload, and every field of the stage context
// the dispatch did not set is zero when the first keyboard stage sees it, whatever earlier events
// left where they are built.
TEST_F(InputDispatchTest, TheForwardedEventAndTheStageContextStartCleared) {
  const int root = static_cast<int>(node(-1, kGroup, 1));
  node(root, kButton, 2, {10, 10, 100, 40});
  // The flags start true and are only ever combined with &&, so one bad event or stage leaves them
  // false to the end.
  struct Seen {
    int events = 0, stages = 0;
    bool tailClear = true, contextClear = true;
  } seen;
  InputStageTable& t = state_->inputPools->stages;
  t.context = &seen;
  t.queryTextInput = [](void* c, RuntimeState*, const HostDescriptor*, InputStageContext* s) noexcept -> std::uint16_t {
    auto* v = static_cast<Seen*>(c);
    ++v->stages;
    // Looks at raw bytes, so it covers every member of a field as well as any padding in it.
    const auto zero = [](const auto& field) {
      const auto* b = reinterpret_cast<const unsigned char*>(&field);
      return std::all_of(b, b + sizeof field, [](unsigned char x) { return x == 0; });
    };
    // For pointer events the pointer fields may rightly be set, so those two are checked only when
    // the event is a key.
    const bool key = (s->event->kind & 0x0F) >= 6;
    v->contextClear = v->contextClear && s->dismissedSurface == 0 && s->keyConsumed == 0 && s->keyWithheld == 0 &&
                      s->editorIntentPresent == 0 && s->pasteTruncated == 0 && s->keyboardPresent == 0 &&
                      zero(s->editorIntent) && zero(s->keyboard) &&
                      (!key || (s->pointerStageRan == 0 && s->pressedBefore == 0));
    return 0;
  };
  // Context and handler are set together, since the handler casts the context it is given back to
  // Seen.
  descriptor_.context = &seen;
  descriptor_.eventHandler = [](void* c, RuntimeState*, const RuntimeEvent* e) noexcept -> PlatformError {
    auto* v = static_cast<Seen*>(c);
    // A dispatch can send other events, such as widget events; only the forwarded input is counted
    // and checked.
    if (e->eventKind() != RuntimeEventKind::gpu_surface_input) return PlatformError::Success;
    ++v->events;
    const auto* b = reinterpret_cast<const unsigned char*>(e);
    // The kind lies past the payload and is never meant to be zero-checked, so the tail is tested
    // in two parts, before that byte and after it.
    const std::size_t kindAt = offsetof(RuntimeEvent, kind);
    v->tailClear = v->tailClear && std::all_of(b + sizeof(GpuSurfaceInputPayload), b + kindAt, [](unsigned char x) {
                     return x == 0;
                   }) && std::all_of(b + kindAt + 1, b + sizeof *e, [](unsigned char x) { return x == 0; });
    return PlatformError::Success;
  };
  PlatformEvent e = makePlatformEvent(PlatformEventKind::gpu_surface_input);
  e.payload.gpuSurfaceInput.windowId = 1;
  e.payload.gpuSurfaceInput.label = Text("canvas");
  e.payload.gpuSurfaceInput.kind = 6;
  e.payload.gpuSurfaceInput.key = Text("Tab");
  // A release says which widget was pressed before it (pressedBefore); the key after it is no
  // pointer event and says none.
  ASSERT_EQ(press(20, 20), PlatformError::Success);
  // The same key follows a press, a release and a move, so it is tested against what each kind of
  // pointer event may leave behind.
  ASSERT_EQ(dispatchPlatformEvent(*state_, descriptor_, e), PlatformError::Success);
  ASSERT_EQ(release(20, 20), PlatformError::Success);
  ASSERT_EQ(dispatchPlatformEvent(*state_, descriptor_, e), PlatformError::Success);
  ASSERT_EQ(move(30, 30), PlatformError::Success);
  ASSERT_EQ(dispatchPlatformEvent(*state_, descriptor_, e), PlatformError::Success);
  // Three pointer events and three keys, each forwarded once and each reaching queryTextInput
  // once.
  EXPECT_EQ(seen.events, 6);
  EXPECT_EQ(seen.stages, 6);
  EXPECT_TRUE(seen.tailClear);
  EXPECT_TRUE(seen.contextClear);
}

}  // namespace
}  // namespace ui::input
