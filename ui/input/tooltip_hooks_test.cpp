/*
 * Runs the compiled tooltip program questions against small widget trees and checks three things:
 * the bytes of each request, that the answer decides what happens, and that an invalid answer ends
 * the process with its fixed text. One group of tests plays the same input with no program and
 * with builtInTooltips as the program and expects equal snapshots. The others install a hook that
 * records requests, may replace a chosen answer, and passes the rest to builtInTooltips. The
 * fixtures build on each other: a shared tree and frame helper first, then tree replacement, then
 * key, dismissal and rebinding runs. Hooks are plain functions, so they share static variables
 * with the tests.
 */
#include "ui/input/tooltip_hooks.h"

#include <cstring>
#include <vector>

#include "ui/frame/canvas_frame.h"
#include "ui/frame_step/frame_step.h"
#include "ui/input/input_test_support.h"
#include "ui/input/input_hook_programs_test_support.h"
#include "ui/input/surfaces.h"
#include "ui/input/tooltips.h"
#include "ui/layout/retained_layout.h"
#include "ui/runtime/packet_fields.h"

namespace ui::input {
namespace {

namespace tb = tooltip_binding;
namespace tv = tooltip_visibility;
namespace tp = tooltip_pruning;

// The value 40 has to stay the kind that bit 0 of the visibility request stands for, because the
// expected flag bytes are built from nodes of this kind.
constexpr std::uint8_t kGroup = 0, kButton = 31, kTooltip = 40;
// Event timestamps are nanoseconds, so 600 * kMs is 600 ms.
constexpr std::uint64_t kMs = 1'000'000;

// The common fixture. It registers a view, builds a tree of seven nodes and sends frames; a test
// switches between the built-in rules and a program by setting tooltipProgram of view 0.
class TooltipHooksTest : public InputFixture {
 protected:
  // The base SetUp comes first because the lines after it write through state_. The frame step and
  // input services go in before the view is registered.
  void SetUp() override {
    InputFixture::SetUp();
    frame::installFrameStepServices(state_->layerServices);
    installInputServices(state_->layerServices);
    registerPlatformView();
  }
  // The program is cleared before the base teardown runs, so a test's own hook is not left
  // installed while the view is taken down.
  void TearDown() override {
    state_->views[0].tooltipProgram = nullptr;
    InputFixture::TearDown();
  }
  // Leaves index and id different for each node, and the tests use both: index 0 is the root (id
  // 1), 1 and 2 are button 2 with tooltip 3, 3 and 4 are button 4 with tooltip 5, 5 is tooltip 7
  // under the root, 6 is button 8. Program requests, at() and the dismiss calls take indexes;
  // events and the stored tooltip state hold ids. Adding a node in the middle shifts the expected
  // bytes of several tests.
  void build() {
    nodes_.clear();
    const int root = static_cast<int>(node(-1, kGroup, 1));
    for (std::uint64_t id : {2, 4}) {
      // Id 2 gives x = 0 and id 4 gives x = 100, so the 50 wide buttons leave a gap from 50 to 100
      // where the pointer is on neither.
      const std::size_t b = node(root, kButton, id, {static_cast<float>(id - 2) * 50, 0, 50, 20});
      const std::size_t t = node(static_cast<int>(b), kTooltip, id + 1, {0, 60, 50, 20});
      // Both flags matter: anchored gives the tooltip its own layer, without which it does not
      // count as a bound tooltip, and hidden is the state a tooltip has until it is shown.
      at(t).anchored = at(t).hidden = 1;
    }
    const std::size_t shared = node(root, kTooltip, 7, {0, 100, 50, 20});  // the root's own tooltip
    at(shared).anchored = at(shared).hidden = 1;
    // This button has no tooltip child, so the lookup goes on to its parent, the root, and finds
    // tooltip 7 at index 5.
    node(root, kButton, 8, {200, 0, 50, 20});  // bound through its parent
  }
  // Sends one surface frame with time t. A pending tooltip becomes the shown one in a frame, not
  // in the pointer move that started the wait, so tests that need a shown tooltip call this at
  // least 600 ms after the move.
  PlatformError frameAt(std::uint64_t t) {
    PlatformEvent e = makePlatformEvent(PlatformEventKind::gpu_surface_frame);
    GpuSurfaceFramePayload& f = e.payload.gpuSurfaceFrame;
    f.windowId = 1;
    f.label = Text("canvas");
    f.width = 320;
    f.height = 240;
    f.scaleFactor = 1;
    // Counted up before use, so the first frame has index 1 and no two frames of a fixture share
    // an index.
    f.frameIndex = ++frames_;
    f.timestampNs = t;
    return dispatchPlatformEvent(*state_, descriptor_, e);
  }
  // Belongs to the fixture object and is not reset in SetUp, so a test that calls TearDown and
  // SetUp itself goes on with rising frame indexes.
  std::uint64_t frames_ = 0;
};

// Plays one script twice on the same state and compares the snapshots, so a difference in any
// shown id or hidden flag between the built-in rules and the program fails the test.
TEST_F(TooltipHooksTest, ABuiltInRuleProgramShowsAndHidesAsTheBuiltInRules) {
  const auto run = [&](bool hooked) {
    const std::uint64_t start = (hooked ? 100'000 : 1'000) * kMs;  // time only moves on
    build();
    // Each run starts from no tooltip state.
    frame::canvasRenderState(*state_, 0, true)->tooltip = CanvasTooltipState{};
    input().tooltipAnchorId = input().pendingAnchorId = input().pendingTooltipId = 0;
    input().hoveredWidgetId = 0;
    // The view holds the program as an untyped address. The cast switches off the compiler's
    // signature check, so a function installed this way must have exactly the parameters and
    // result of ExtensionHook.
    state_->views[0].tooltipProgram = hooked ? reinterpret_cast<const void*>(&builtInTooltips) : nullptr;
    std::vector<std::uint64_t> seen;
    // One snapshot is the shown id followed by the hidden bit of each of the seven nodes, eight
    // values, so the four snapshots give 32 values and plain[0] is the id shown after the first
    // frame.
    const auto note = [&] {
      seen.push_back(frame::canvasRenderState(*state_, 0, true)->tooltip.shown);
      for (const WidgetNode& n : nodes_) seen.push_back(n.hidden & 1u);
    };
    EXPECT_EQ(move(10, 10, start), PlatformError::Success);
    EXPECT_EQ(frameAt(start + 600 * kMs), PlatformError::Success);
    note();
    // x = 60 is in the gap between the buttons, just past the right edge of button 2 at 50, so
    // this records what becomes of tooltip 3 once the pointer is off its anchor.
    EXPECT_EQ(move(60, 10, start + 700 * kMs), PlatformError::Success);
    note();
    // x = 210 is on button 8, whose tooltip is found through the root. The frame follows 800 ms
    // later, longer than the 600 ms delay.
    EXPECT_EQ(move(210, 10, start + 800 * kMs), PlatformError::Success);
    EXPECT_EQ(frameAt(start + 1600 * kMs), PlatformError::Success);
    note();
    // Kind 6 is the focus reveal, here for the widget with id 2, so the last snapshot covers focus
    // arriving after pointer activity.
    EXPECT_EQ(reconcileTooltips(*state_, 0, TooltipEvent{6, 2, 0, 0, 0}), PlatformError::Success);
    note();
    return seen;
  };
  const std::vector<std::uint64_t> plain = run(false);
  // Makes sure tooltip 3 did appear. Two runs in which nothing was ever shown would also be equal.
  EXPECT_EQ(plain[0], 3u);
  EXPECT_EQ(run(true), plain);
}

// Calls the two ask functions directly on the tree, without going through events, so each expected
// byte can be worked out from the node order in build().
TEST_F(TooltipHooksTest, TheRequestsArePinnedAndBrokenAnswersEndTheProcess) {
  // In this style the child process starts the test again from the top and runs up to the death
  // statement. Whatever the statement changes stays in the child, and the parent goes on with its
  // state untouched.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  build();
  // Static because a lambda converts to the plain function pointer an ExtensionHook is only when
  // it captures nothing; the hook reaches static variables without a capture.
  static std::vector<std::uint8_t> seen;
  const ExtensionHook capture = [](const void* q, std::size_t length, void* a, std::size_t capacity) -> std::size_t {
    seen.assign(static_cast<const std::uint8_t*>(q), static_cast<const std::uint8_t*>(q) + length);
    return builtInTooltips(q, length, a, capacity);
  };
  const NodeSpan tree{nodes_.data(), nodes_.size()};
  // Asks for index 6 (button 8) and expects index 5 (tooltip 7), which shows that the answer is an
  // index and that the parent's tooltip is used when the widget has none of its own.
  EXPECT_EQ(askTooltipBinding(reinterpret_cast<const void*>(capture), tree, 6), std::optional<std::uint64_t>(5));
  // 9 head bytes and 3 bytes for each of 7 nodes make 30.
  ASSERT_EQ(seen.size(), tb::kHead + tb::kEntry * 7);
  EXPECT_EQ(seen[tb::kFamilyAt], 23);
  EXPECT_EQ(seen[tb::kQuestionAt], 0);
  EXPECT_EQ(seen[tb::kCountAt], 7);
  EXPECT_EQ(seen[tb::kWidgetAt], 6);
  // The low byte comes first, so the two bytes are put together as low | high << 8. For the small
  // values around it, checking the low byte is enough.
  EXPECT_EQ(seen[tb::kCandidateAt] | seen[tb::kCandidateAt + 1] << 8, 0xFFFF);
  EXPECT_EQ(seen[tb::kStateAt], 0);
  // The entry of node 2 starts at 9 + 3 * 2 = 15: byte 15 is the tooltip flag and byte 16 the low
  // byte of its parent index, which is 1.
  EXPECT_EQ(seen[tb::kHead + tb::kEntry * 2], 1) << "a tooltip widget";
  EXPECT_EQ(seen[tb::kHead + tb::kEntry * 2 + 1], 1) << "its parent";
  EXPECT_EQ(seen[tb::kHead + tb::kEntry * 1], 0);
  EXPECT_EQ(seen[tb::kHead + 1] | seen[tb::kHead + 2] << 8, 0xFFFF) << "the root";
  // The last argument is an id, not an index: 3 is the tooltip at index 2. This call also writes
  // the hidden flags, which the two checks at the end of this block read.
  askTooltipVisibility(reinterpret_cast<const void*>(capture), nodes_.data(), nodes_.size(), 3);
  ASSERT_EQ(seen.size(), tv::kHead + 7);
  EXPECT_EQ(seen[0], 27);
  EXPECT_EQ(seen[1], 0);
  EXPECT_EQ(seen[tv::kCountAt], 7);
  // Node 2 has all four bits, 1 + 2 + 4 + 8 = 15. Node 4 is the same kind of node but not the
  // shown one, so it lacks 8, and a button has just the id bit.
  EXPECT_EQ(seen[tv::kHead + 2], tv::kTooltipKind | tv::kOwnLayer | tv::kHasId | tv::kShown);
  EXPECT_EQ(seen[tv::kHead + 4], tv::kTooltipKind | tv::kOwnLayer | tv::kHasId);
  EXPECT_EQ(seen[tv::kHead + 1], tv::kHasId);
  EXPECT_EQ(at(2).hidden & 1, 0);
  EXPECT_EQ(at(4).hidden & 1, 1);

  static std::vector<std::uint8_t> reply;
  // Copies no more than the caller's buffer holds but returns the full size of reply, so an answer
  // of the wrong length is reported as such without writing past the buffer.
  const ExtensionHook fixed = [](const void*, std::size_t, void* a, std::size_t capacity) -> std::size_t {
    std::memcpy(a, reply.data(), std::min(reply.size(), capacity));
    return reply.size();
  };
  const void* program = reinterpret_cast<const void*>(fixed);
  // Little-endian 7, one past the last index of the seven nodes.
  reply = {7, 0};
  EXPECT_DEATH((void)askTooltipBinding(program, tree, 1), "invalid compiled tooltip binding index");
  // Index 1 is in range but is a button, so it passes the range check and is refused by the check
  // of the node's kind.
  reply = {1, 0};
  EXPECT_DEATH((void)askTooltipBinding(program, tree, 1), "ineligible compiled tooltip binding target");
  // One byte where the answer must have two; the length is refused before the value can matter.
  reply = {2};
  EXPECT_DEATH((void)askTooltipBinding(program, tree, 1), "invalid compiled tooltip policy result");
  // 0xFFFF is kNone, a valid answer meaning that no tooltip is bound, and so it must not be taken
  // for an index out of range.
  reply = {0xFF, 0xFF};
  EXPECT_EQ(askTooltipBinding(program, tree, 1), std::nullopt);
  // The length is right, one byte for each node, but the action 3 for node 3 is above the highest
  // one, 2.
  reply.assign(7, 0);
  reply[3] = 3;
  EXPECT_DEATH(askTooltipVisibility(program, nodes_.data(), nodes_.size(), 3), "invalid compiled tooltip visibility action");
  // Six bytes for seven nodes: each action is valid, the length is not.
  reply.assign(6, 0);
  EXPECT_DEATH(askTooltipVisibility(program, nodes_.data(), nodes_.size(), 3), "invalid compiled tooltip presentation result");
}

// Drives the pointer questions through real moves, frames and events, so it pins which step asks
// which question as well as the bytes.
TEST_F(TooltipHooksTest, ThePointerQuestionsArePinnedAndBrokenAnswersEndTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  namespace tq = tooltip_pointer;
  build();
  state_->applicationActive = 1;
  state_->views[0].windowFocused = true;
  static std::vector<std::vector<std::uint8_t>> seen;
  // An int, so that -1 can mean no question: the question byte is 0 to 255 and never equals it.
  static int spoil = -1;        // the answer to give the first question of this number
  static std::uint8_t spoiled = 0;
  // Records and may replace family 25 requests alone. The other families go on to builtInTooltips,
  // so binding and visibility keep working around a replaced pointer answer.
  const ExtensionHook capture = [](const void* q, std::size_t length, void* a, std::size_t capacity) -> std::size_t {
    const auto* b = static_cast<const std::uint8_t*>(q);
    if (b[0] == tq::kFamily) {
      seen.emplace_back(b, b + length);
      EXPECT_EQ(capacity, tq::kResult);
      if (b[tq::kQuestionAt] == spoil) {
        static_cast<std::uint8_t*>(a)[0] = spoiled;
        return 1;
      }
    }
    return builtInTooltips(q, length, a, capacity);
  };
  state_->views[0].tooltipProgram = reinterpret_cast<const void*>(capture);
  // Returns the first recorded request with this question, or null. The pointer goes into seen, so
  // it is good only until the next hook call adds an entry or the test clears the list; use it
  // before sending another event.
  const auto asked = [](std::uint8_t question) -> const std::vector<std::uint8_t>* {
    for (const auto& q : seen)
      if (q[tq::kQuestionAt] == question) return &q;
    return nullptr;
  };
  ASSERT_EQ(move(10, 10, 1000 * kMs), PlatformError::Success);
  const std::vector<std::uint8_t>* reveal = asked(tq::kReveal);
  ASSERT_NE(reveal, nullptr);
  ASSERT_EQ(reveal->size(), tq::kRequest);
  EXPECT_EQ((*reveal)[tq::kFamilyAt], 25);
  EXPECT_EQ((*reveal)[tq::kStateAt], tq::kBound) << "nothing shown or pending; the button binds a tooltip";
  // kCanReveal | kCooldownSet is 1 + 8 = 9. kNoDelay is not set because of the delay, so the
  // built-in answer makes the tooltip pending and does not show it at once.
  EXPECT_EQ((*reveal)[tq::kSettingsAt], tq::kCanReveal | tq::kCooldownSet) << "a 600 ms delay, no cooldown running";
  EXPECT_EQ(input().pendingTooltipId, 3u);
  ASSERT_EQ(frameAt(1600 * kMs), PlatformError::Success);
  ASSERT_EQ(frame::canvasRenderState(*state_, 0, true)->tooltip.shown, 3u);
  seen.clear();
  ASSERT_EQ(move(20, 12, 1700 * kMs), PlatformError::Success);  // still over the anchor
  const std::vector<std::uint8_t>* track = asked(tq::kTrack);
  ASSERT_NE(track, nullptr);
  EXPECT_EQ((*track)[tq::kStateAt], tq::kShown | tq::kAtAnchor | tq::kCorridor) << "the anchor is in the corridor";
  EXPECT_EQ((*track)[tq::kSettingsAt], 0);
  // The pointer event of a frame's re-evaluation (kind 3) asks question 4.
  seen.clear();
  // The point (20, 65) is below button 2, which ends at y = 20, so the state has kInside and not
  // kAtAnchor: 1 + 8 + 16 = 25.
  ASSERT_EQ(reconcileTooltips(*state_, 0, TooltipEvent{3, 0, 20, 65, 0}), PlatformError::Success);
  const std::vector<std::uint8_t>* event = asked(tq::kPointerEvent);
  ASSERT_NE(event, nullptr);
  EXPECT_EQ((*event)[tq::kStateAt], tq::kShown | tq::kInside | tq::kCorridor) << "the point is on the tooltip";
  struct Case {
    int question;
    std::uint8_t answer;
    const char* text;
  };
  // 16 is the first value outside the four answer bits. kStartGrace is a valid answer bit for
  // tracking but not for question 4, which allows bits 0, 1 and 3, so the same byte can be right
  // for one question and refused for another.
  const Case cases[] = {
      {tq::kTrack, 16, "invalid compiled tooltip pointer result"},
      {tq::kPointerEvent, tq::kStartGrace, "invalid compiled tooltip pointer result"},
      {tq::kReveal, 16, "invalid compiled tooltip pointer result"},
  };
  for (const Case& c : cases) {
    spoil = c.question;
    spoiled = c.answer;
    // The three steps between them ask each replaced question: the kind 3 event asks question 4,
    // and the moves off the anchor and onto the second button ask for tracking and the reveal.
    EXPECT_DEATH(
        {
          (void)reconcileTooltips(*state_, 0, TooltipEvent{3, 0, 20, 65, 0});
          (void)move(60, 10, 1800 * kMs);
          (void)move(120, 10, 1900 * kMs);
        },
        c.text)
        << c.question;
  }
  // A reveal answered where nothing binds, or while the window is not focused, is refused.
  spoil = -1;
  // Puts the hover on button 4 with normal answers first, so that the next move changes the hover
  // and the reveal question is asked again.
  ASSERT_EQ(move(110, 10, 1950 * kMs), PlatformError::Success);  // over the second button
  spoil = tq::kReveal;
  spoiled = tq::kShowNow;
  EXPECT_DEATH((void)move(300, 200, 2000 * kMs), "ineligible compiled tooltip pointer reveal") << "nothing binds";
  spoiled = tq::kMakePending;
  // The focus flag is cleared inside the statement, so it changes in the child process alone and
  // the parent's window stays focused for the steps below. Without focus the view may not reveal,
  // which refuses kMakePending although button 2 binds a tooltip.
  EXPECT_DEATH(
      {
        state_->views[0].windowFocused = false;
        (void)move(10, 10, 2000 * kMs);
      },
      "ineligible compiled tooltip pointer reveal")
      << "the window is not focused";
  spoil = -1;
  ASSERT_EQ(move(10, 10, 2050 * kMs), PlatformError::Success);
  // 650 ms after the move, past the 600 ms delay. It shows that the same session still works with
  // normal answers after the refused ones.
  ASSERT_EQ(frameAt(2700 * kMs), PlatformError::Success);
  ASSERT_EQ(frame::canvasRenderState(*state_, 0, true)->tooltip.shown, 3u);
  spoil = -1;
  // The statics outlive the test, so they are put back for a repeated run in the same process.
  seen.clear();
}

// Sends one event for each intent and checks the state byte that was built from what is shown at
// that moment.
TEST_F(TooltipHooksTest, TheIntentQuestionsArePinnedAndBrokenAnswersEndTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  namespace ti = tooltip_intent;
  build();
  state_->applicationActive = 1;
  state_->views[0].windowFocused = true;
  static std::vector<std::vector<std::uint8_t>> seen;
  static int spoil = -1;
  static std::uint8_t spoiled = 0;
  const ExtensionHook capture = [](const void* q, std::size_t length, void* a, std::size_t capacity) -> std::size_t {
    const auto* b = static_cast<const std::uint8_t*>(q);
    if (b[0] == ti::kFamily) {
      seen.emplace_back(b, b + length);
      EXPECT_EQ(capacity, ti::kResult);
      if (b[ti::kIntentAt] == spoil) {
        static_cast<std::uint8_t*>(a)[0] = spoiled;
        return 1;
      }
    }
    return builtInTooltips(q, length, a, capacity);
  };
  state_->views[0].tooltipProgram = reinterpret_cast<const void*>(capture);
  // A reference into the live state, so each later check of tip reads what the last event left
  // there.
  const CanvasTooltipState& tip = frame::canvasRenderState(*state_, 0, true)->tooltip;
  // Set by hand because the event does not come from a real focus change; it is what puts
  // kFocusVisibleWidget into the state byte.
  input().focusVisibleWidgetId = 2;
  ASSERT_EQ(reconcileTooltips(*state_, 0, TooltipEvent{6, 2, 0, 0, 0}), PlatformError::Success);
  ASSERT_EQ(seen.size(), 1u);
  ASSERT_EQ(seen[0].size(), ti::kRequest);
  EXPECT_EQ(seen[0][ti::kFamilyAt], 24);
  EXPECT_EQ(seen[0][ti::kIntentAt], ti::kFocusReveal);
  // 4 + 32 + 64 = 100: the button has a tooltip, which is neither shown nor pending, and the view
  // may reveal.
  EXPECT_EQ(seen[0][ti::kStateAt], ti::kGiven | ti::kFocusVisibleWidget | ti::kCanReveal);
  EXPECT_EQ(tip.shown, 3u);
  EXPECT_EQ(tip.pinned, 1);
  EXPECT_EQ(at(2).hidden & 1, 0) << "placed";
  const struct {
    std::uint8_t kind, intent, state;
  } steps[] = {{7, ti::kFocusLost, ti::kShown | ti::kByFocus}, {2, ti::kPointerGone, 0}, {9, ti::kReset, 0}};
  for (const auto& step : steps) {
    seen.clear();
    ASSERT_EQ(reconcileTooltips(*state_, 0, TooltipEvent{step.kind, 0, 0, 0, 0}), PlatformError::Success);
    ASSERT_EQ(seen.size(), 1u) << int(step.kind);
    EXPECT_EQ(seen[0][ti::kIntentAt], step.intent);
    EXPECT_EQ(seen[0][ti::kStateAt], step.state) << int(step.kind);
  }
  EXPECT_EQ(tip.shown, 0u) << "focus lost hid the focus tooltip";
  EXPECT_EQ(at(2).hidden & 1, 1);
  // A press (pointer phase 1) hides every tooltip: the hide-all intent.
  seen.clear();
  ASSERT_EQ(press(10, 10), PlatformError::Success);
  bool hideAll = false;
  // Looks through all recorded intents, because the press may ask more than one.
  for (const auto& q : seen) hideAll |= q[ti::kIntentAt] == ti::kHideAll;
  EXPECT_TRUE(hideAll);
  // The answer decides: a focus reveal answered with nothing leaves the tooltip hidden.
  spoil = ti::kFocusReveal, spoiled = 0;
  ASSERT_EQ(reconcileTooltips(*state_, 0, TooltipEvent{6, 2, 0, 0, 0}), PlatformError::Success);
  EXPECT_EQ(tip.shown, 0u);
  // The lowest value outside the seven answer bits.
  spoiled = 128;
  EXPECT_DEATH((void)reconcileTooltips(*state_, 0, TooltipEvent{6, 2, 0, 0, 0}), "invalid compiled tooltip intent result");
  spoiled = ti::kShowByFocus;
  // No node has id 99, so there is no tooltip to give and a show answer has nothing to act on.
  EXPECT_DEATH((void)reconcileTooltips(*state_, 0, TooltipEvent{6, 99, 0, 0, 0}), "ineligible compiled tooltip focus reveal")
      << "no widget, no tooltip";
  EXPECT_DEATH(
      {
        state_->views[0].windowFocused = false;
        (void)reconcileTooltips(*state_, 0, TooltipEvent{6, 2, 0, 0, 0});
      },
      "ineligible compiled tooltip focus reveal");
  // spoiled is still kShowByFocus. That answer belongs to the focus reveal alone, so it is refused
  // here whatever the view may reveal.
  spoil = ti::kFocusLost;
  EXPECT_DEATH((void)reconcileTooltips(*state_, 0, TooltipEvent{7, 0, 0, 0, 0}), "ineligible compiled tooltip focus reveal");
  spoil = -1;
  // Needed for a repeated run: the test begins by expecting exactly one recorded request.
  seen.clear();
}

// Follows one pointer session and reads the argument byte of each question it raises, then
// replaces answers to show which choices are the program's.
TEST_F(TooltipHooksTest, TheReconciliationQuestionsArePinnedAndBrokenAnswersEndTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  namespace tr = tooltip_reconciliation;
  build();
  state_->applicationActive = 1;
  state_->views[0].windowFocused = true;
  static std::vector<std::vector<std::uint8_t>> seen;
  static int spoil = -1;
  static std::uint8_t spoiled = 0;
  const ExtensionHook capture = [](const void* q, std::size_t length, void* a, std::size_t capacity) -> std::size_t {
    const auto* b = static_cast<const std::uint8_t*>(q);
    if (b[0] == tr::kFamily) {
      seen.emplace_back(b, b + length);
      EXPECT_EQ(capacity, tr::kResult);
      if (b[tr::kQuestionAt] == spoil) {
        static_cast<std::uint8_t*>(a)[0] = spoiled;
        return 1;
      }
    }
    return builtInTooltips(q, length, a, capacity);
  };
  state_->views[0].tooltipProgram = reinterpret_cast<const void*>(capture);
  // Gives the argument of the first request with this question since the last clear, or -1 if it
  // was not asked, so a question that is missing fails the comparison.
  const auto argument = [](std::uint8_t question) -> int {
    for (const auto& q : seen)
      if (q[tr::kQuestionAt] == question) return q[tr::kArgumentAt];
    return -1;
  };
  ASSERT_EQ(move(10, 10, 1000 * kMs), PlatformError::Success);
  for (const auto& q : seen) ASSERT_EQ(q.size(), tr::kRequest);
  EXPECT_EQ(argument(tr::kHoverChanged), 1) << "the pointer came onto the button";
  EXPECT_EQ(argument(tr::kTrackPhase), 0) << "a move";
  EXPECT_EQ(argument(tr::kRevealAgain), 4) << "nothing shown before or now; a widget";
  EXPECT_EQ(argument(tr::kKeepFrames), 1) << "the tooltip is pending";
  EXPECT_EQ(input().pendingTooltipId, 3u);
  seen.clear();
  // A kind 4 event brings no point of its own, so the pointer position kept from the earlier move
  // is used: a stored point alone is bit 1, argument 2.
  ASSERT_EQ(reconcileTooltips(*state_, 0, TooltipEvent{4, 0, 0, 0, 0}), PlatformError::Success);
  EXPECT_EQ(argument(tr::kPointChoice), 2) << "no live point, a stored one";
  EXPECT_EQ(argument(tr::kRevealHovered), 4) << "the hover stayed on the button";
  EXPECT_EQ(argument(tr::kCorridorPoint), 1 | 2) << "over the pending tooltip's widget";
  seen.clear();
  ASSERT_EQ(reconcileTooltips(*state_, 0, TooltipEvent{3, 0, 110, 10, 0}), PlatformError::Success);
  // 1 for the changed hover and 4 for a widget under the point give 5; the event before it,
  // without a change, gave 4.
  EXPECT_EQ(argument(tr::kRevealHovered), 1 | 4) << "the live point is over the second button";
  EXPECT_EQ(input().hoveredWidgetId, 4u);
  EXPECT_EQ(input().pendingTooltipId, 5u) << "the new hover's tooltip waits";
  seen.clear();
  ASSERT_EQ(reconcileTooltips(*state_, 0, TooltipEvent{1, 0, 10, 10, 1}), PlatformError::Success);
  EXPECT_EQ(argument(tr::kHideAll), 1) << "the hide flag";
  EXPECT_EQ(input().pendingTooltipId, 0u);
  // The answer decides: a hover change answered 0 reveals nothing.
  spoil = tr::kHoverChanged, spoiled = 0;
  ASSERT_EQ(move(110, 10, 1200 * kMs), PlatformError::Success);
  EXPECT_EQ(input().hoveredWidgetId, 4u);
  EXPECT_EQ(input().pendingTooltipId, 0u);
  spoil = -1;
  ASSERT_EQ(move(10, 10, 1250 * kMs), PlatformError::Success);
  EXPECT_EQ(input().pendingTooltipId, 3u);
  // The pointer, reported over another widget it already hovered, leaves the shown tooltip's
  // anchor, corridor and frame: tracking hides it, and the reveal asked again shows the other
  // widget's tooltip at once in the cooldown.
  ASSERT_EQ(frameAt(1900 * kMs), PlatformError::Success);
  ASSERT_EQ(frame::canvasRenderState(*state_, 0, true)->tooltip.shown, 3u);
  seen.clear();
  // Names widget 8 as both the new and the already hovered widget, with the point far from tooltip
  // 3, so no hover change is reported and the reveal can come only from asking again after
  // tracking hid the tooltip.
  ASSERT_EQ(reconcileTooltips(*state_, 0, TooltipEvent{0, 8, 300, 200, 0, 8, true}), PlatformError::Success);
  EXPECT_EQ(argument(tr::kRevealAgain), 1 | 4) << "shown by pointer before, not now; a widget";
  EXPECT_EQ(frame::canvasRenderState(*state_, 0, true)->tooltip.shown, 7u);
  // The highest valid answer is 1 for most questions and 2 for the point choice, so 2 is refused
  // for the first two and 3 for the third. The last case is in range but chooses a live point that
  // a kind 4 event does not have.
  const struct {
    std::uint8_t question, answer;
    const char* text;
  } cases[] = {{tr::kHoverChanged, 2, "invalid compiled tooltip reconciliation action"},
               {tr::kKeepFrames, 2, "invalid compiled tooltip reconciliation action"},
               {tr::kPointChoice, 3, "invalid compiled tooltip reconciliation action"},
               {tr::kPointChoice, 1, "missing compiled tooltip live point"}};
  for (const auto& c : cases) {
    spoil = c.question, spoiled = c.answer;
    // The move asks the hover and the keep-frames questions, the kind 4 event the point choice, so
    // the two steps reach each replaced answer.
    EXPECT_DEATH(
        {
          (void)move(10, 10, 1300 * kMs);
          (void)reconcileTooltips(*state_, 0, TooltipEvent{4, 0, 0, 0, 0});
        },
        c.text)
        << int(c.question);
  }
  // Answer 2 chooses the stored point. The kind 2 event, the pointer leaving, drops that point
  // first, so the choice has nothing to refer to.
  spoil = tr::kPointChoice, spoiled = 2;
  EXPECT_DEATH(
      {
        (void)reconcileTooltips(*state_, 0, TooltipEvent{2, 0, 0, 0, 0});
        (void)reconcileTooltips(*state_, 0, TooltipEvent{4, 0, 0, 0, 0});
      },
      "missing compiled tooltip stored point");
  spoil = -1;
  seen.clear();
}

// The layout pass replacing the view's tree keeps the shown and the pending tooltip only while
// they stay bound; a view's tooltip program decides that through its pruning questions.
class TooltipPruningTest : public TooltipHooksTest {
 protected:
  // The retained tree is released while state_ and its view still exist; the base teardown comes
  // after it.
  void TearDown() override {
    releaseRetainedLayout(state_->views[0].retained);
    TooltipHooksTest::TearDown();
  }
  // Runs a layout pass that takes a copy of nodes_ as the newly declared tree. The copy ends with
  // this call while pruneAfter reads the retained nodes later, so the retained tree has to own its
  // nodes.
  PlatformError replaceTree() {
    std::vector<WidgetNode> declared = nodes_;
    layout::RetainedPassRequest request{declared.data(), declared.size(), {0, 0, 320, 240}};
    // The state and the view index let the pass find the view's tooltip state and program; the
    // pruning depends on both.
    request.state = state_;
    request.viewIndex = 0;
    return layout::runRetainedLayoutPass(state_->views[0].retained, request, state_->views[0].layoutContext);
  }
  // Shows tooltip 3 (of button 2) and makes tooltip 7 pending for button 8 (bound through the
  // root), then replaces the tree with build() changed by `change`.
  template <typename Change>
  std::vector<std::uint64_t> pruneAfter(Change change) {
    // Each run starts from no retained tree and no tooltip state.
    releaseRetainedLayout(state_->views[0].retained);
    CanvasTooltipState& t = frame::canvasRenderState(*state_, 0, true)->tooltip;
    t = CanvasTooltipState{};
    input().tooltipAnchorId = input().pendingAnchorId = input().pendingTooltipId = 0;
    build();
    // The first pass sets up the tree that the second one replaces. It runs before the tooltip
    // state is filled in, so it has nothing to prune.
    EXPECT_EQ(replaceTree(), PlatformError::Success);
    // Written directly instead of through moves and frames, so the result depends on the tree
    // change alone. The shown and the pending tooltip have different anchors, which lets a change
    // drop one and keep the other.
    t.shown = 3;
    t.pending = 7;
    input().tooltipAnchorId = 2;
    input().pendingTooltipId = 7;
    input().pendingAnchorId = 8;
    change();
    EXPECT_EQ(replaceTree(), PlatformError::Success);
    // The result is the four ids followed by one hidden flag for each retained node: 11 values for
    // the seven nodes, 12 or 10 where a case adds or removes one. Its first two entries are the
    // shown and the pending id.
    std::vector<std::uint64_t> seen{t.shown, t.pending, input().tooltipAnchorId, input().pendingAnchorId};
    const RetainedLayout& r = state_->views[0].retained;
    for (std::uint64_t i = 0; i < r.count; ++i) seen.push_back(r.nodes[i].hidden & 1u);
    return seen;
  }
};

// Checks the built-in rule against the listed ids first and then the program against the complete
// result, so both sides cannot be wrong in the same way unnoticed.
TEST_F(TooltipPruningTest, ABuiltInRuleProgramPrunesAsTheBuiltInRule) {
  struct Case {
    const char* name;
    void (*change)(std::vector<WidgetNode>&);
    std::uint64_t shown, pending;  // what the built-in rule keeps
  };
  const Case cases[] = {
      {"the same tree keeps both", [](std::vector<WidgetNode>&) {}, 3, 7},
      {"a disabled widget loses its tooltip", [](std::vector<WidgetNode>& n) { n[1].disabled = 1; }, 0, 7},
      {"a hidden widget loses its tooltip", [](std::vector<WidgetNode>& n) { n[6].hidden = 1; }, 3, 0},
      {"a tooltip that is no longer its own layer is unbound", [](std::vector<WidgetNode>& n) { n[2].anchored = 0; }, 0, 7},
      {"a button turned into a plain group loses its tooltip", [](std::vector<WidgetNode>& n) { n[1].kind = kGroup; },
       0, 7},
      {"a plain group that presses keeps its tooltip",
       [](std::vector<WidgetNode>& n) {
         // Compare with the case above: a plain group cannot be hovered, but the press action
         // makes it qualify again, so the tooltip stays.
         n[1].kind = kGroup;
         n[1].actions = kActionPress;
       },
       3, 7},
      {"a widget made inert loses its tooltip", [](std::vector<WidgetNode>& n) { n[6].inert = 1; }, 3, 0},
      {"widgets under an inert root lose their tooltips", [](std::vector<WidgetNode>& n) { n[0].inert = 1; }, 0, 0},
      {"a widget's own tooltip replaces its parent's",
       [](std::vector<WidgetNode>& n) {
         // A copy of tooltip 5 with a new id, placed under button 8. The lookup now stops at the
         // button's own child, so tooltip 7 of the root is no longer the one bound to button 8 and
         // the pending state is cleared.
         WidgetNode own = n[4];
         own.id = 9;
         own.parentIndex = 6;
         n.push_back(own);
       },
       3, 0},
      {"a tooltip that is gone",
       [](std::vector<WidgetNode>& n) {
         // Removes tooltip 7 at index 5, which moves button 8 from index 6 to 5. The remaining
         // parent indexes are 0, 1 and 3, all below the removed one, so they still point at the
         // right nodes.
         n.erase(n.begin() + 5);
         n[5].parentIndex = 0;
       },
       3, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    state_->views[0].tooltipProgram = nullptr;
    // pruneAfter calls build() before the change, so each run alters a fresh tree and the changes
    // of earlier cases do not add up.
    const std::vector<std::uint64_t> plain = pruneAfter([&] { c.change(nodes_); });
    EXPECT_EQ(plain[0], c.shown);
    EXPECT_EQ(plain[1], c.pending);
    state_->views[0].tooltipProgram = reinterpret_cast<const void*>(&builtInTooltips);
    EXPECT_EQ(pruneAfter([&] { c.change(nodes_); }), plain);
  }
}

// Pruning shares the binding request, so the layout is the same 30 bytes; the question, the
// candidate and the state byte are what differ.
TEST_F(TooltipPruningTest, ThePruningRequestIsPinnedAndBrokenAnswersEndTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  build();
  const NodeSpan tree{nodes_.data(), nodes_.size()};
  static std::vector<std::uint8_t> seen;
  const ExtensionHook capture = [](const void* q, std::size_t length, void* a, std::size_t capacity) -> std::size_t {
    seen.assign(static_cast<const std::uint8_t*>(q), static_cast<const std::uint8_t*>(q) + length);
    return builtInTooltips(q, length, a, capacity);
  };
  EXPECT_TRUE(askTooltipPruning(reinterpret_cast<const void*>(capture), tree, 1, 2, tp::kShown, tp::kTargetQualifies));
  ASSERT_EQ(seen.size(), tb::kHead + tb::kEntry * 7);
  EXPECT_EQ(seen[tb::kQuestionAt], 1);
  EXPECT_EQ(seen[tb::kWidgetAt], 1);
  EXPECT_EQ(seen[tb::kCandidateAt] | seen[tb::kCandidateAt + 1] << 8, 2);
  EXPECT_EQ(seen[tb::kStateAt], tp::kTargetQualifies);
  EXPECT_EQ(seen[tb::kHead + tb::kEntry * 2], 1);
  // The same pair that was just kept is dropped once the state says that the widget can no longer
  // be hovered: being bound is not enough for the built-in rule.
  EXPECT_FALSE(askTooltipPruning(reinterpret_cast<const void*>(capture), tree, 1, 2, tp::kPending, 0));
  EXPECT_EQ(seen[tb::kQuestionAt], 2);
  EXPECT_EQ(seen[tb::kStateAt], 0);
  // With the candidate gone, the request's candidate and the answer for cleared are both kNone.
  // That match must still count as not kept.
  EXPECT_FALSE(askTooltipPruning(reinterpret_cast<const void*>(capture), tree, std::nullopt, std::nullopt, tp::kShown,
                                 tp::kTargetQualifies));
  EXPECT_EQ(seen[tb::kWidgetAt] | seen[tb::kWidgetAt + 1] << 8, 0xFFFF) << "a widget that is gone";
  EXPECT_EQ(seen[tb::kCandidateAt] | seen[tb::kCandidateAt + 1] << 8, 0xFFFF) << "a tooltip that is gone";

  static std::vector<std::uint8_t> reply;
  const ExtensionHook fixed = [](const void*, std::size_t, void* a, std::size_t capacity) -> std::size_t {
    std::memcpy(a, reply.data(), std::min(reply.size(), capacity));
    return reply.size();
  };
  const void* program = reinterpret_cast<const void*>(fixed);
  // Index 4 is a real tooltip, so the binding question could accept it. A pruning answer may name
  // the candidate, here 2, or kNone and nothing else.
  reply = {4, 0};
  EXPECT_DEATH((void)askTooltipPruning(program, tree, 1, 2, tp::kShown, 1), "invalid compiled tooltip pruning result")
      << "another tooltip than the candidate";
  reply = {2};
  EXPECT_DEATH((void)askTooltipPruning(program, tree, 1, 2, tp::kShown, 1), "invalid compiled tooltip pruning result");
  reply = {2, 0};
  EXPECT_TRUE(askTooltipPruning(program, tree, 1, 2, tp::kShown, 0)) << "the program may keep what the rule drops";
}

// A key, a surface dismissal and a tree change that rebinds tooltips, with and without a tooltip
// program: Enter on a widget with a tooltip, its focus tooltip dismissed as a surface, then
// tooltips whose ids changed under the hovered and the focused widget (kind 5, with a stored
// point and without one).
class TooltipRebindingTest : public TooltipHooksTest {
 protected:
  // Shared by the static hook and the tests, because the hook has no fixture object to reach.
  // SetUp resets the list and the choice of what to replace.
  static inline std::vector<std::vector<std::uint8_t>> seen;  // intents and reconciliation questions
  static inline int spoilFamily = -1, spoilQuestion = -1;
  static inline std::uint8_t spoiled = 0;
  // Records intents and reconciliation questions and replaces the answer when both family and
  // question match; everything else is answered by builtInTooltips.
  static std::size_t program(const void* q, std::size_t length, void* a, std::size_t capacity) {
    const auto* b = static_cast<const std::uint8_t*>(q);
    if (b[0] == tooltip_intent::kFamily || b[0] == tooltip_reconciliation::kFamily) {
      seen.emplace_back(b, b + length);
      // The comma operator stores the answer byte first and then returns 1, the length of the
      // answer, not the byte that was stored.
      if (b[0] == spoilFamily && b[1] == spoilQuestion) return static_cast<std::uint8_t*>(a)[0] = spoiled, 1;
    }
    return builtInTooltips(q, length, a, capacity);
  }
  void SetUp() override {
    TooltipHooksTest::SetUp();
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    seen.clear();
    spoilFamily = spoilQuestion = -1;
  }
  // Puts back the tree, the tooltip state and the hover but leaves the focus fields alone, so a
  // second run that must begin without focus needs a new SetUp as well.
  void start(bool hooked) {
    build();
    frame::canvasRenderState(*state_, 0, true)->tooltip = CanvasTooltipState{};
    input().tooltipAnchorId = input().pendingAnchorId = input().pendingTooltipId = 0;
    input().hoveredWidgetId = 0;
    state_->applicationActive = 1;
    state_->views[0].windowFocused = true;
    state_->views[0].tooltipProgram = hooked ? reinterpret_cast<const void*>(&program) : nullptr;
  }
  // Sets the three focus fields before the event, because the reveal and the later kind 5
  // questions read them. The id is the widget's, not its index.
  void focusByKeyboard(std::uint64_t id) {
    input().focusedWidgetId = input().focusVisibleWidgetId = id;
    input().focusVisible = 1;
    ASSERT_EQ(reconcileTooltips(*state_, 0, TooltipEvent{6, id, 0, 0, 0}), PlatformError::Success);
  }
  // Five state values and then seven hidden flags. The tests read the entries by position: 0 is
  // the shown id and 1 tells whether it is pinned, that is, shown by focus.
  std::vector<std::uint64_t> state() {
    const CanvasTooltipState& t = frame::canvasRenderState(*state_, 0, true)->tooltip;
    std::vector<std::uint64_t> out = {t.shown, t.pinned, t.pending, input().tooltipAnchorId, input().focusVisible};
    for (const WidgetNode& n : nodes_) out.push_back(n.hidden & 1u);
    return out;
  }
  // Returns nine snapshots, one after each step or pair of steps. The expected values are looked
  // up by that position, so a step added in the middle moves all that follow.
  std::vector<std::vector<std::uint64_t>> run(bool hooked) {
    const std::uint64_t t0 = (hooked ? 100'000 : 1'000) * kMs;
    start(hooked);
    std::vector<std::vector<std::uint64_t>> out;
    focusByKeyboard(2);
    out.push_back(state());
    // The 1 is the index of button 2, and the 2 given to dismissSurface below is the index of
    // tooltip 3; the ids differ.
    EXPECT_EQ(dismissTooltipByKey(*state_, 0, 1), PlatformError::Success);  // Enter on button 2
    out.push_back(state());
    EXPECT_EQ(dismissSurface(*state_, 0, 2).present, 1);  // its focus tooltip closed as a surface
    out.push_back(state());
    // The pointer shows button 2's tooltip; then the tree gives button 2 a tooltip of a new id.
    at(2).hidden = 1;
    EXPECT_EQ(move(10, 10, t0), PlatformError::Success);
    EXPECT_EQ(frameAt(t0 + 600 * kMs), PlatformError::Success);
    out.push_back(state());
    // Changing the id in place stands for a new tree in which button 2 has another tooltip. The
    // event then names the old id 3, and since the bound one is now 13 the reveal goes ahead.
    at(2).id = 13;
    EXPECT_EQ(reconcileTooltips(*state_, 0, TooltipEvent{.kind = 5, .widgetId = 2, .previousTooltip = 3}),
              PlatformError::Success);
    out.push_back(state());
    // Focus on button 4 shows its tooltip; the tree renames it: the focus side reveals it anew,
    // with a stored point and, after the pointer left, without one.
    focusByKeyboard(4);
    at(4).id = 15;
    EXPECT_EQ(reconcileTooltips(*state_, 0, TooltipEvent{.kind = 5, .focusWidget = 4, .focusPreviousTooltip = 5}),
              PlatformError::Success);
    out.push_back(state());
    // The pointer leaving removes the stored point, so the next rebinding can go through the focus
    // side alone.
    EXPECT_EQ(reconcileTooltips(*state_, 0, TooltipEvent{2, 0, 0, 0, 0}), PlatformError::Success);
    at(4).id = 25;
    EXPECT_EQ(reconcileTooltips(*state_, 0, TooltipEvent{.kind = 5, .focusWidget = 4, .focusPreviousTooltip = 15}),
              PlatformError::Success);
    out.push_back(state());
    // Nothing rebinds when the tooltip kept its id, or the widget is not the visible focus.
    EXPECT_EQ(reconcileTooltips(*state_, 0, TooltipEvent{7, 0, 0, 0, 0}), PlatformError::Success);
    EXPECT_EQ(reconcileTooltips(*state_, 0, TooltipEvent{.kind = 5, .focusWidget = 4, .focusPreviousTooltip = 25}),
              PlatformError::Success);
    out.push_back(state());
    input().focusVisible = 0;
    // The id changes here as well, so it is the missing visible focus, and not an unchanged
    // tooltip, that prevents the reveal.
    at(4).id = 35;
    EXPECT_EQ(reconcileTooltips(*state_, 0, TooltipEvent{.kind = 5, .focusWidget = 4, .focusPreviousTooltip = 25}),
              PlatformError::Success);
    out.push_back(state());
    return out;
  }
};

TEST_F(TooltipRebindingTest, ABuiltInRuleProgramAnswersTheKeyTheDismissalAndTheRebindingAsTheBuiltInRules) {
  const std::vector<std::vector<std::uint64_t>> plain = run(false);
  ASSERT_EQ(plain.size(), 9u);
  EXPECT_EQ(plain[0][0], 3u) << "focus shows button 2's tooltip";
  EXPECT_EQ(plain[1][0], 3u) << "Enter leaves it shown and places the tooltips";
  EXPECT_EQ((std::vector<std::uint64_t>(plain[2].begin(), plain[2].begin() + 5)), (std::vector<std::uint64_t>{0, 0, 0, 0, 0}))
      << "the dismissed tooltip is forgotten and focus is no longer shown";
  EXPECT_EQ(plain[3][0], 3u) << "the pointer shows it again";
  EXPECT_EQ(plain[4][0], 13u) << "the renamed tooltip under the pointer is revealed";
  EXPECT_EQ((std::vector<std::uint64_t>(plain[5].begin(), plain[5].begin() + 2)), (std::vector<std::uint64_t>{15, 1}));
  EXPECT_EQ((std::vector<std::uint64_t>(plain[6].begin(), plain[6].begin() + 2)), (std::vector<std::uint64_t>{25, 1}))
      << "without a point too";
  EXPECT_EQ(plain[7][0], 0u) << "focus lost hid it; the same tooltip is not revealed again";
  EXPECT_EQ(plain[8][0], 0u) << "focus not shown: no reveal";
  // Starts the second run from a new state, since start() does not undo the focus left by the
  // first. The clock also starts later, and the list of questions is empty again.
  TearDown();
  SetUp();
  EXPECT_EQ(run(true), plain);
  const auto asked = [&](std::uint8_t family, std::uint8_t question) {
    int n = 0;
    for (const auto& q : seen) n += q[0] == family && q[1] == question ? 1 : 0;
    return n;
  };
  namespace ti = tooltip_intent;
  namespace tr = tooltip_reconciliation;
  EXPECT_EQ(asked(ti::kFamily, ti::kKeyDismiss), 1);
  EXPECT_EQ(asked(ti::kFamily, ti::kSurfaceDismissed), 1);
  EXPECT_EQ(asked(tr::kFamily, tr::kPointerRebind), 2) << "the two with a stored point";
  // One for each of the five kind 5 events, with or without a stored point.
  EXPECT_EQ(asked(tr::kFamily, tr::kFocusRefresh), 5);
  // One from the pointer side in the first event and one from the focus side in each of the next
  // three, the last of them answered 0 because the id is unchanged. In the fifth event focus is
  // not visible, so the question is not reached.
  EXPECT_EQ(asked(tr::kFamily, tr::kRebindReveal), 4) << "where the pointer or the visible focus is the widget";
}

TEST_F(TooltipRebindingTest, TheQuestionsArePinnedAndTheAnswersDecide) {
  namespace ti = tooltip_intent;
  namespace tr = tooltip_reconciliation;
  start(true);
  // Searches from the end, so it gives the newest matching request, or an empty list when there is
  // none. It returns a copy, which stays valid when more requests are recorded.
  const auto last = [&](std::uint8_t family, std::uint8_t question) -> std::vector<std::uint8_t> {
    for (auto it = seen.rbegin(); it != seen.rend(); ++it)
      if ((*it)[0] == family && (*it)[1] == question) return *it;
    return {};
  };
  const CanvasTooltipState& tip = frame::canvasRenderState(*state_, 0, true)->tooltip;
  focusByKeyboard(2);
  ASSERT_EQ(dismissTooltipByKey(*state_, 0, 1), PlatformError::Success);
  // 1 + 2 + 4 + 8 + 32 = 47: the tooltip is shown, by focus, and is the one bound to the widget
  // with the visible focus.
  EXPECT_EQ(last(ti::kFamily, ti::kKeyDismiss),
            (std::vector<std::uint8_t>{24, 2, ti::kShown | ti::kByFocus | ti::kGiven | ti::kGivenShown | ti::kFocusVisibleWidget}));
  ASSERT_EQ(dismissTooltipByKey(*state_, 0, 0), PlatformError::Success);
  EXPECT_EQ(last(ti::kFamily, ti::kKeyDismiss).size(), 3u) << "the root binds its own tooltip";
  seen.clear();
  EXPECT_EQ(dismissTooltipByKey(*state_, 0, 4), PlatformError::Success);  // button 8 binds through the root
  EXPECT_EQ(last(ti::kFamily, ti::kKeyDismiss)[2], ti::kShown | ti::kByFocus | ti::kGiven);
  // The answer has the clear bit and not kPlace, yet tooltip 3 must end up hidden in the tree too,
  // not just forgotten in the state.
  spoilFamily = ti::kFamily, spoilQuestion = ti::kKeyDismiss, spoiled = ti::kClearShown;
  ASSERT_EQ(dismissTooltipByKey(*state_, 0, 1), PlatformError::Success);
  EXPECT_EQ(tip.shown, 0u) << "the program hides the tooltip the key dismisses";
  EXPECT_EQ(at(2).hidden & 1u, 1u) << "and the tooltips are placed";
  focusByKeyboard(2);
  // An answer of 0 asks for no action, so the surface is reported as dismissed while the tooltip
  // state stays as it was.
  spoilFamily = ti::kFamily, spoilQuestion = ti::kSurfaceDismissed, spoiled = 0;
  EXPECT_EQ(dismissSurface(*state_, 0, 2).present, 1);
  EXPECT_EQ(last(ti::kFamily, ti::kSurfaceDismissed),
            (std::vector<std::uint8_t>{24, 6, ti::kShown | ti::kByFocus | ti::kGiven | ti::kGivenShown | ti::kFocusVisibleWidget}));
  EXPECT_EQ(tip.shown, 3u) << "the program keeps the dismissed tooltip's state";
  // Family and question must both match, so resetting one of them is enough to turn the
  // replacement off.
  spoilFamily = -1;
  // Kind 5: the questions' arguments, and answers of 0 that reveal nothing.
  at(2).hidden = 0;
  ASSERT_EQ(move(10, 10, 1000 * kMs), PlatformError::Success);
  at(2).id = 13;
  seen.clear();
  // Stops the pointer side, so the one kRebindReveal request and the reveal that follows can come
  // only from the focus side; pinned being 1 confirms it.
  spoilFamily = tr::kFamily, spoilQuestion = tr::kPointerRebind, spoiled = 0;
  // Names button 2 for both the pointer and the focus side, with the old id 3 for each, so one
  // event exercises both paths.
  const TooltipEvent rebind{.kind = 5, .widgetId = 2, .previousTooltip = 3, .focusWidget = 2, .focusPreviousTooltip = 3};
  ASSERT_EQ(reconcileTooltips(*state_, 0, rebind), PlatformError::Success);
  EXPECT_EQ(last(tr::kFamily, tr::kPointerRebind), (std::vector<std::uint8_t>{26, 7, 1 | 2}));
  EXPECT_EQ(last(tr::kFamily, tr::kFocusRefresh), (std::vector<std::uint8_t>{26, 9, 1 | 2 | 4 | 8}));
  EXPECT_EQ(last(tr::kFamily, tr::kRebindReveal), (std::vector<std::uint8_t>{26, 8, 1 | 2}));
  EXPECT_EQ(tip.shown, 13u) << "the focus side revealed it";
  EXPECT_EQ(tip.pinned, 1);
  at(2).id = 23;
  // spoiled is still 0, so now the focus side is stopped before it asks whether the tooltip
  // changed, although 23 differs from the previous id.
  spoilQuestion = tr::kFocusRefresh;
  ASSERT_EQ(reconcileTooltips(*state_, 0, rebind), PlatformError::Success);
  EXPECT_EQ(tip.shown, 13u) << "neither side reveals";
  spoiled = 2;
  EXPECT_DEATH((void)reconcileTooltips(*state_, 0, rebind), "invalid compiled tooltip reconciliation action");
  spoilQuestion = tr::kRebindReveal;
  EXPECT_DEATH((void)reconcileTooltips(*state_, 0, rebind), "invalid compiled tooltip reconciliation action");
  // A valid answer bit, but a key dismissal may not show a tooltip; that is kept for the focus
  // reveal.
  spoilFamily = ti::kFamily, spoilQuestion = ti::kKeyDismiss, spoiled = ti::kShowByFocus;
  EXPECT_DEATH((void)dismissTooltipByKey(*state_, 0, 1), "ineligible compiled tooltip focus reveal");
  spoilQuestion = ti::kSurfaceDismissed, spoiled = 128;
  EXPECT_DEATH((void)dismissSurface(*state_, 0, 2), "invalid compiled tooltip intent result");
}

// The pointer reveal's hide answer alone hides a tooltip shown by pointer when a release lands on
// no widget (no tracking runs for a release).
TEST_F(TooltipRebindingTest, APointerRevealsHideAnswerHidesTheShownTooltip) {
  for (const bool hooked : {false, true}) {
    SCOPED_TRACE(hooked);
    start(hooked);
    const std::uint64_t t0 = (hooked ? 100'000 : 1'000) * kMs;
    ASSERT_EQ(move(10, 10, t0), PlatformError::Success);
    ASSERT_EQ(frameAt(t0 + 600 * kMs), PlatformError::Success);
    ASSERT_EQ(frame::canvasRenderState(*state_, 0, true)->tooltip.shown, 3u);
    // Kind 0 with widget 0, a point away from everything and phase 3, the release. It is sent
    // directly so that no move comes first and hides the tooltip through tracking.
    ASSERT_EQ(reconcileTooltips(*state_, 0, TooltipEvent{0, 0, 300, 200, 3}), PlatformError::Success);
    EXPECT_EQ(frame::canvasRenderState(*state_, 0, true)->tooltip.shown, 0u);
    // The hidden flag is checked besides the shown id, because clearing the state alone would
    // leave the tooltip visible in the tree.
    EXPECT_EQ(at(2).hidden & 1u, 1u);
  }
}

}  // namespace
}  // namespace ui::input
