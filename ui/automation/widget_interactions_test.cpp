// Widget commands on a canvas view with a laid-out tree and the real input layer: the events
// they synthesize, where they land and what the widgets do with them.
#include "ui/automation/widget_interactions.h"

#include <gtest/gtest.h>

#include "ui/input/accessibility_actions.h"
#include "ui/input/input_test_support.h"
#include "ui/input/secondary_menus.h"
#include "ui/input/semantic_tree.h"
#include "ui/runtime/automation_interaction.h"
#include "ui/dispatch/platform_dispatch.h"
#include "ui/runtime/packet_fields.h"
#include "ui/session_journal/event_record.h"
#include "ui/session_journal/session_recorder.h"

namespace ui::automation {
namespace {

// Nodes are addressed in two ways: node() returns an index, used with at() and as a parent, while
// the command texts name the widget id passed as its third argument. The two service tables are
// installed here because the action and context-menu commands are tested on top of them.
class WidgetInteractionsTest : public input::InputFixture {
 protected:
  void SetUp() override {
    InputFixture::SetUp();
    input::installAccessibilityActionServices(state_->layerServices);
    input::installContextMenuServices(state_->layerServices);
    root_ = node(-1, 1, 1, {0, 0, 320, 240});
  }
  // The gpu_surface_input events the application heard, by kind.
  std::vector<GpuSurfaceInputPayload> inputs(std::uint8_t kind) const {
    // Copies the payloads, so a test can clear events_ for the next command and still read the
    // earlier result.
    std::vector<GpuSurfaceInputPayload> out;
    for (const input::RecordedEvent& e : events_)
      if (e.kind == RuntimeEventKind::gpu_surface_input && e.input.kind == kind) out.push_back(e.input);
    return out;
  }
  std::size_t root_ = 0;
};

// The frame is 300 wide, so its middle would be x 160; the press must land at x 21 instead, 11 in
// from the left edge, and at y 30 + 40 / 2 = 50. The value goes from 0 to 1 through the widget's
// own handling of the click.
TEST_F(WidgetInteractionsTest, AClickOnACheckboxPressesItsIndicatorAndTogglesIt) {
  state_->views[0].paintSettings.density = 2;
  const std::size_t box = node(static_cast<int>(root_), 47, 5, {10, 30, 300, 40});
  const auto point = resolveWidgetClickPoint(*state_, 0, 5);
  ASSERT_TRUE(point.has_value());
  EXPECT_FLOAT_EQ(point->x, 10 + 11);
  EXPECT_FLOAT_EQ(point->y, 30 + 20);
  EXPECT_FLOAT_EQ(at(box).value, 0);
  EXPECT_EQ(performWidgetClick(*state_, descriptor_, "canvas 5"), PlatformError::Success);
  EXPECT_FLOAT_EQ(at(box).value, 1);
  const auto presses = inputs(0);
  ASSERT_EQ(presses.size(), 1u);
  EXPECT_FLOAT_EQ(presses[0].x, 21);
  EXPECT_FLOAT_EQ(presses[0].y, 50);
  // Another kind is clicked at its centre.
  node(static_cast<int>(root_), 6, 6, {100, 100, 40, 20});
  EXPECT_FLOAT_EQ(resolveWidgetClickPoint(*state_, 0, 6)->x, 120);
}

// Widget 3 sits under an inert panel, widget 4 has a height of 0 and 99 does not exist. The wheel
// has a separate error for each of these, while the click answers InvalidCommand for both 3 and 4.
TEST_F(WidgetInteractionsTest, ExcludedHiddenAndEmptyTargetsAreRefusedByEachCommand) {
  const std::size_t panel = node(static_cast<int>(root_), 1, 2, {0, 0, 320, 240});
  node(static_cast<int>(panel), 6, 3, {10, 10, 50, 20});
  node(static_cast<int>(root_), 6, 4, {10, 100, 50, 0});
  // The flag is set on the parent alone, so widget 3 is refused because the check walks up the
  // parent chain.
  at(panel).inert = 1;
  EXPECT_FALSE(isWidgetInteractable(*state_, 0, 3));
  EXPECT_EQ(performWidgetClick(*state_, descriptor_, "canvas 3"), PlatformError::InvalidCommand);
  EXPECT_EQ(performWidgetWheel(*state_, descriptor_, "canvas 3 -120"), PlatformError::WheelTargetNotInteractive);
  EXPECT_EQ(performWidgetWheel(*state_, descriptor_, "canvas 99 -120"), PlatformError::WheelTargetUnknown);
  EXPECT_EQ(performWidgetWheel(*state_, descriptor_, "canvas 4 -120"), PlatformError::WheelTargetHasEmptyBounds);
  EXPECT_EQ(performWidgetClick(*state_, descriptor_, "canvas 4"), PlatformError::InvalidCommand);
  at(panel).inert = 0;
  EXPECT_TRUE(isWidgetInteractable(*state_, 0, 3));
  // A kind never interactive (13) is no target; the same kind with its hit flag is.
  const std::size_t label = node(static_cast<int>(root_), 13, 7, {0, 200, 50, 20});
  EXPECT_FALSE(isWidgetInteractable(*state_, 0, 7));
  at(label).hitTestable = 1;
  EXPECT_TRUE(isWidgetInteractable(*state_, 0, 7));
  // Widget 3 is a valid target again by now, so this error comes from the label alone.
  EXPECT_EQ(performWidgetClick(*state_, descriptor_, "nowhere 3"), PlatformError::ViewNotFound);
  EXPECT_TRUE(events_.empty());
}

// The drag arguments are fractions of the frame's width: 0 and 1 give x 20 + 0 * 200 = 20 and 20 +
// 1 * 200 = 220, both at the middle height 40 + 30 / 2 = 55. The single move therefore carries a
// deltaX of 200.
TEST_F(WidgetInteractionsTest, DragWheelAndPinchSendTheirEvents) {
  node(static_cast<int>(root_), 21, 5, {20, 40, 200, 30});
  ASSERT_EQ(performWidgetDrag(*state_, descriptor_, "canvas 5 0 1"), PlatformError::Success);
  const auto presses = inputs(0), moves = inputs(4), releases = inputs(1);
  ASSERT_EQ(presses.size(), 1u);
  ASSERT_EQ(moves.size(), 1u);
  ASSERT_EQ(releases.size(), 1u);
  EXPECT_EQ(presses[0].x, 20.0f);
  EXPECT_EQ(presses[0].y, 55.0f);
  EXPECT_EQ(moves[0].deltaX, 200.0f);
  EXPECT_EQ(releases[0].x, 220.0f);
  EXPECT_GT(presses[0].timestampNs, 0u);
  EXPECT_EQ(presses[0].timestampNs, releases[0].timestampNs);

  events_.clear();
  // The number is passed on as deltaY with its sign, and the event lands at x 20 + 200 / 2 = 120.
  ASSERT_EQ(performWidgetWheel(*state_, descriptor_, "canvas 5 -120"), PlatformError::Success);
  const auto wheels = inputs(5);
  ASSERT_EQ(wheels.size(), 1u);
  EXPECT_EQ(wheels[0].deltaY, -120.0f);
  EXPECT_EQ(wheels[0].deltaX, 0.0f);
  EXPECT_EQ(wheels[0].x, 120.0f);

  events_.clear();
  // The number after the label is a scale here, not a widget id: the pinch aims at the view, at x
  // 320 / 2 = 160. It is sent as a begin, one change and an end, and the factor 2 arrives as 1.0,
  // the growth over the starting size.
  ASSERT_EQ(performWidgetPinch(*state_, descriptor_, "canvas 2"), PlatformError::Success);
  const auto changes = inputs(13);
  ASSERT_EQ(changes.size(), 1u);
  EXPECT_EQ(changes[0].scale, 1.0f);
  EXPECT_EQ(changes[0].x, 160.0f);
  EXPECT_EQ(inputs(12).size(), 1u);
  EXPECT_EQ(inputs(14).size(), 1u);
  events_.clear();
  // The scale is checked before the begin event goes out, so a refusal leaves no gesture open.
  EXPECT_EQ(performWidgetPinch(*state_, descriptor_, "canvas 1e-9"), PlatformError::PinchScaleBelowWireMinimum);
  EXPECT_TRUE(events_.empty());
}

// Press and release both arrive, and the timer used by automation must be inactive afterwards; one
// left active could still fire after the release.
TEST_F(WidgetInteractionsTest, AHoldLeavesNoPressHoldTimerAndAContextPressUsesTheSecondButton) {
  node(static_cast<int>(root_), 6, 5, {20, 40, 100, 30});
  ASSERT_EQ(performWidgetHold(*state_, descriptor_, "canvas 5"), PlatformError::Success);
  EXPECT_EQ(inputs(0).size(), 1u);
  EXPECT_EQ(inputs(1).size(), 1u);
  bool pending = false;
  for (std::size_t t = 0; t < platform_->timerCount; ++t)
    pending |= platform_->timers[t].id == input::kAutomationTimerId && platform_->timers[t].active;
  EXPECT_FALSE(pending);
  events_.clear();
  ASSERT_EQ(performWidgetContextPress(*state_, descriptor_, "canvas 5"), PlatformError::Success);
  for (const GpuSurfaceInputPayload& p : inputs(0)) EXPECT_EQ(p.button, 1u);
}

TEST_F(WidgetInteractionsTest, ContextMenuItemsAreCheckedBeforeAnythingIsDispatched) {
  const std::size_t w = node(static_cast<int>(root_), 6, 5, {20, 40, 100, 30});
  // An item is two texts with their lengths, then flags; flag 4 makes the second one a separator.
  // The node refers to this array, so it has to live as long as commands are run on the widget.
  const WidgetMenuItem items[] = {{"Copy", 4, "copy", 4, 0}, {"", 0, "", 0, 4}};
  at(w).menuItems = items;
  at(w).menuItemCount = 2;
  EXPECT_EQ(performWidgetContextMenu(*state_, descriptor_, "canvas 5 1"), PlatformError::ContextMenuItemSeparator);
  // 4294967296 is 2 to the power 32. Cut to 32 bits it would become 0 and choose the valid first
  // item, so the index has to be compared with the count at full width.
  EXPECT_EQ(performWidgetContextMenu(*state_, descriptor_, "canvas 5 4294967296"),
            PlatformError::ContextMenuItemOutOfRange);
  EXPECT_TRUE(events_.empty());
}

// An extra word after the action is refused. For the well-formed command the result is left open
// except that the view must be found, because this test does not build a semantic tree itself.
TEST_F(WidgetInteractionsTest, WidgetActionsGoThroughTheAccessibilityActions) {
  node(static_cast<int>(root_), 6, 9, {20, 40, 100, 30});
  // The semantic entry decides what is offered; a widget without one refuses.
  EXPECT_EQ(performWidgetAction(*state_, descriptor_, "canvas 9 press x"), PlatformError::InvalidCommand);
  const PlatformError pressed = performWidgetAction(*state_, descriptor_, "canvas 9 PRESS");
  EXPECT_NE(pressed, PlatformError::ViewNotFound);
}

// The recorder's sink, with the string to fill as context. Appending joins the writes into one
// continuous stream of frames.
PlatformError keepJournal(void* context, const std::uint8_t* bytes, std::size_t length) {
  static_cast<std::string*>(context)->append(reinterpret_cast<const char*>(bytes), length);
  return PlatformError::Success;
}

// The event records among the recorded frames (kind byte, little-endian u32 length, payload).
std::vector<PlatformEvent> journalEvents(const std::string& recorded) {
  std::vector<PlatformEvent> out;
  // A whole 5-byte header must be present before it is read. The position moves by 5 + length
  // whatever the kind, so frames other than events are stepped over: a length of 300 is stored as
  // 2C 01 00 00 and moves it by 305.
  for (std::size_t at = 0; at + 5 <= recorded.size();) {
    const auto* p = reinterpret_cast<const std::uint8_t*>(recorded.data()) + at;
    const std::uint32_t length = p[1] | p[2] << 8 | p[3] << 16 | static_cast<std::uint32_t>(p[4]) << 24;
    if (p[0] == static_cast<std::uint8_t>(SessionRecordKind::event)) {
      Text paths[kMaxDroppedPaths]{};
      const DecodedJournalEvent decoded = decodeJournalEvent(p + 5, length, paths);
      EXPECT_EQ(decoded.error, PlatformError::Success);
      out.push_back(decoded.event);
    }
    at += 5 + length;
  }
  return out;
}

TEST_F(WidgetInteractionsTest, ARecordedWidgetActionLeavesOneJournalEventForTheActionAlone) {
  const std::size_t button = node(static_cast<int>(root_), 31, 9, {20, 40, 100, 30});
  at(button).command = "app.save";
  at(button).commandLength = 8;
  // The actions on offer come from the semantic entry, so the tree is rebuilt after the button has
  // its command and before the first action.
  ASSERT_EQ(input::rebuildSemanticTree(*state_, 0), PlatformError::Success);
  fillJournalLayerServices(state_->layerServices);
  std::string recorded;
  SessionRecorderPtr recorder = makeSessionRecorderForTesting(&recorded, keepJournal);
  state_->journalRecorder = recorder.get();
  const PlatformError pressed = performWidgetAction(*state_, descriptor_, "canvas 9 PRESS");
  // A button takes no increment: the refused action leaves nothing in the journal.
  const PlatformError incremented = performWidgetAction(*state_, descriptor_, "canvas 9 INCREMENT");
  // The state holds a bare pointer to the recorder. It is cleared before the checks below, since a
  // failing ASSERT leaves the function and destroys the recorder while the state still exists.
  state_->journalRecorder = nullptr;
  ASSERT_EQ(pressed, PlatformError::Success);
  EXPECT_NE(incremented, PlatformError::Success);
  // The press ran: its key went to the widget and the button's command was raised.
  EXPECT_EQ(inputs(6).size(), 1u);
  std::size_t commands = 0;
  for (const input::RecordedEvent& e : events_) commands += e.kind == RuntimeEventKind::command ? 1 : 0;
  EXPECT_EQ(commands, 1u);
  // The journal holds the action, not the key it synthesized, so a replay runs it once.
  const std::vector<PlatformEvent> journal = journalEvents(recorded);
  ASSERT_EQ(journal.size(), 1u);
  EXPECT_EQ(journal[0].eventKind(), PlatformEventKind::widget_accessibility_action);
  const WidgetAccessibilityActionPayload& a = journal[0].payload.widgetAccessibilityAction;
  EXPECT_EQ(a.windowId, 1u);
  EXPECT_EQ(a.label.view(), "canvas");
  EXPECT_EQ(a.widgetId, 9u);
  EXPECT_EQ(accessibilityActionKind(a.action), 1u);  // press
}

// A test extension of the interaction questions: it answers the outcome it is set to and, when
// admitting, a press, a move by (5, 0) and a release at the widget's looked-up centre.
struct InteractionHook {
  // The hook is a plain function, so its settings and records are static and outlive a single
  // test. A new question overwrites request, while asked keeps growing until a test clears it.
  static inline std::uint32_t outcome = 0, version = 1, events = 3;
  static inline std::vector<std::uint8_t> request;
  static inline std::vector<std::pair<std::uint32_t, std::uint32_t>> asked;  // kind and flags of each
  static std::size_t hook(const void* q, std::size_t length, void* answer, std::size_t capacity) {
    const auto* r = static_cast<const std::uint8_t*>(q);
    request.assign(r, r + length);
    asked.emplace_back(r[kInteractionKindAt], get32(r + kInteractionFlagsAt));
    auto* out = static_cast<std::uint8_t*>(answer);
    // Outcome 0 is the one that admits, so a refusal is a bare head without events.
    const std::uint32_t n = outcome == 0 ? events : 0;
    const std::size_t size = kInteractionHeadBytes + kInteractionEventBytes * n;
    // A buffer that is too small is left untouched, and the returned size tells the caller how
    // much is needed.
    if (size > capacity) return size;
    std::memset(out, 0, size);
    put32(out, version);
    put32(out + 4, r[kInteractionKindAt]);
    put32(out + kInteractionAnswerOutcomeAt, outcome);
    put32(out + kInteractionAnswerCountAt, n);
    // The frame is x, y, width and height as floats at offsets 0, 4, 8 and 12. For {20, 40, 200,
    // 30} the centre is 20 + 100 = 120 and 40 + 15 = 55.
    const float x = getF(r + kInteractionFrameAt) + getF(r + kInteractionFrameAt + 8) / 2;
    const float y = getF(r + kInteractionFrameAt + 4) + getF(r + kInteractionFrameAt + 12) / 2;
    // Press, move and release as numbered in the answer. The application hears other numbers: type
    // 2 arrives as input kind 4.
    const std::uint32_t types[3] = {0, 2, 1};
    for (std::uint32_t i = 0; i < n; ++i) {
      std::uint8_t* e = out + kInteractionHeadBytes + kInteractionEventBytes * i;
      put32(e, types[i]);
      putF(e + 16, x + (i == 0 ? 0.0f : 5.0f));
      putF(e + 20, y);
      putF(e + 24, i == 1 ? 5.0f : 0.0f);
    }
    return size;
  }
};

class InteractionHookTest : public WidgetInteractionsTest {
 protected:
  void SetUp() override {
    WidgetInteractionsTest::SetUp();
    InteractionHook::outcome = 0;
    InteractionHook::version = 1;
    InteractionHook::events = 3;
    state_->hooks.automationInteraction = InteractionHook::hook;
    // The threadsafe style starts the test binary anew for a death check and runs the test up to
    // that statement, rather than going on in a plain fork.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
  }
};

TEST_F(InteractionHookTest, TheOutcomeDecidesAndAdmittedEventsAreDispatched) {
  node(static_cast<int>(root_), 21, 5, {20, 40, 200, 30});
  // Outcome 2 refuses a wheel on a widget the built-in rules would scroll.
  InteractionHook::outcome = 2;
  EXPECT_EQ(performWidgetWheel(*state_, descriptor_, "canvas 5 -120"), PlatformError::WheelTargetUnknown);
  EXPECT_TRUE(events_.empty());
  const auto& q = InteractionHook::request;
  ASSERT_EQ(q.size(), kInteractionRequestBytes);
  EXPECT_EQ(q[0] | q[1] << 8, 347);
  EXPECT_EQ(q[kInteractionKindAt], 3);
  EXPECT_EQ(get32(q.data() + kInteractionLookupStatusAt), kLookupFound);
  EXPECT_EQ(get32(q.data() + kInteractionLookupFlagsAt), 1u);
  EXPECT_EQ(getF(q.data() + kInteractionFrameAt + 8), 200.0f);
  EXPECT_EQ(getF(q.data() + kInteractionNumbersAt), -120.0f);
  // A failed lookup does not end the command early: the hook is still asked and is told that
  // nothing was found.
  EXPECT_EQ(performWidgetWheel(*state_, descriptor_, "canvas 99 -120"), PlatformError::WheelTargetUnknown);
  EXPECT_EQ(get32(InteractionHook::request.data() + kInteractionLookupStatusAt), kLookupNotFound);

  // Admitted: the answer's three events, not the built-in click's two.
  InteractionHook::outcome = 0;
  ASSERT_EQ(performWidgetClick(*state_, descriptor_, "canvas 5"), PlatformError::Success);
  const auto presses = inputs(0), moves = inputs(4), releases = inputs(1);
  ASSERT_EQ(presses.size(), 1u);
  ASSERT_EQ(moves.size(), 1u);
  ASSERT_EQ(releases.size(), 1u);
  EXPECT_EQ(presses[0].x, 120.0f);
  EXPECT_EQ(moves[0].deltaX, 5.0f);
  EXPECT_EQ(releases[0].x, 125.0f);
  EXPECT_EQ(releases[0].y, 55.0f);

  struct Case {
    std::uint32_t outcome;
    PlatformError want;
  };
  // The pinch is used for all of these, even the context-menu outcomes, so the translation of
  // these numbers to errors does not depend on which command asked.
  const Case cases[] = {{1, PlatformError::InvalidCommand}, {5, PlatformError::PinchScaleBelowWireMinimum},
                        {7, PlatformError::ViewNotFound},   {8, PlatformError::WindowNotFound},
                        {9, PlatformError::ContextMenuUndeclared}, {14, PlatformError::ContextMenuViewClosed}};
  for (const Case& c : cases) {
    InteractionHook::outcome = c.outcome;
    EXPECT_EQ(performWidgetPinch(*state_, descriptor_, "canvas 2"), c.want) << c.outcome;
  }
}

TEST_F(InteractionHookTest, TheContextMenuChoiceAndActionAreTheHooksDecisions) {
  const std::size_t w = node(static_cast<int>(root_), 6, 5, {20, 40, 100, 30});
  const WidgetMenuItem items[] = {{"Copy", 4, "copy", 4, 0}, {"", 0, "", 0, 4}};
  at(w).menuItems = items;
  at(w).menuItemCount = 2;
  InteractionHook::asked.clear();
  // A valid, enabled item refused as a separator: nothing is dispatched.
  InteractionHook::outcome = 11;
  EXPECT_EQ(performWidgetContextMenu(*state_, descriptor_, "canvas 5 0"), PlatformError::ContextMenuItemSeparator);
  EXPECT_TRUE(events_.empty());
  // Widget found 1, view found 32, items 64, in range 128, enabled 512, window open 2048.
  ASSERT_EQ(InteractionHook::asked.size(), 1u);
  // The first number is the kind of question, 11 for a menu choice, and has nothing to do with the
  // outcome 11 set above. The flags are compared as a whole, 2785 in sum, so an extra bit fails
  // too.
  EXPECT_EQ(InteractionHook::asked[0], (std::pair<std::uint32_t, std::uint32_t>{11, 1 | 32 | 64 | 128 | 512 | 2048}));
  // Admitted: the action runs and asks again whether its pending menu stands (view open 32,
  // a menu pending 1024).
  InteractionHook::asked.clear();
  // Item 1 is the separator that the built-in check refuses, so getting past the choice shows that
  // the hook's outcome overrides it.
  InteractionHook::outcome = 0;
  (void)performWidgetContextMenu(*state_, descriptor_, "canvas 5 1");
  ASSERT_GE(InteractionHook::asked.size(), 3u);
  EXPECT_EQ(InteractionHook::asked[0].second & 256u, 256u);  // the separator
  bool actionAsked = false;
  // The assignment lets the last question of kind 12 decide, and its flags have to be exactly 32 +
  // 1024 = 1056.
  for (const auto& [kind, flags] : InteractionHook::asked)
    if (kind == 12) actionAsked = flags == (32u | 1024u);
  EXPECT_TRUE(actionAsked);
}

// The death statements run in child processes, but the fields are changed in the parent. They must
// be put back before the next case, or the earlier fault would be reported instead of the one
// meant.
TEST_F(InteractionHookTest, BrokenAnswersEndTheProcess) {
  node(static_cast<int>(root_), 21, 5, {20, 40, 200, 30});
  InteractionHook::version = 2;
  EXPECT_DEATH((void)performWidgetWheel(*state_, descriptor_, "canvas 5 -120"),
               "invalid compiled automation interaction header");
  InteractionHook::version = 1;
  InteractionHook::events = 4;
  EXPECT_DEATH((void)performWidgetWheel(*state_, descriptor_, "canvas 5 -120"),
               "invalid compiled automation interaction extent");
  InteractionHook::events = 3;
  InteractionHook::outcome = 6;
  EXPECT_DEATH((void)performWidgetWheel(*state_, descriptor_, "canvas 5 -120"),
               "invalid compiled automation interaction result");
}

}  // namespace
}  // namespace ui::automation
