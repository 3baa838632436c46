/*
 * Sends accessibility actions to canvas widgets in a fixture view and checks the ordinary key,
 * text and command events that come back through the dispatch. Most tests follow one path: add
 * nodes under the root, rebuild the semantic tree, call act(), then read the recorded inputs and
 * the widget records. The tree has to be rebuilt after the nodes are set up, since an action is
 * judged by the widget's semantic entry. A few tests go below act(): one calls the performer
 * directly for its view snapshot, one replays raw synthetic steps, and the last checks the text
 * decoders without any runtime state.
 */
#include "ui/input/accessibility_actions.h"

#include <cstring>
#include <vector>

#include "ui/input/automation_decoders.h"
#include "ui/input/policy_test_support.h"
#include "ui/input/semantic_tree.h"
#include "ui/runtime/automation_interaction.h"
#include "ui/runtime/packet_fields.h"
#include "ui/text_editing/text_stage.h"

namespace ui::input {
namespace {

// Widget kinds by number, as node() takes them. kScroll (6) and kList (7) lie in the container
// range 3 to 7, which is why an increment on them can become a page key rather than an arrow key.
constexpr std::uint8_t kGroup = 0, kList = 7, kScroll = 6, kButton = 31, kCheckbox = 47, kRadioGroup = 11,
                       kRadio = 48, kSlider = 51, kTextInput = 35, kPane = 16;

// Each test starts with one root group of id 1, so the first widget a test adds is at(1), and
// tests usually give it id 2. Node indexes and widget ids are therefore different numbers: at()
// takes the index, act() the id.
class AccessibilityActionsTest : public PolicyFixture {
 protected:
  void SetUp() override {
    PolicyFixture::SetUp();
    descriptor_.eventHandler = &AccessibilityActionsTest::recordAll;
    state_->stopOnDispatchError = true;  // refusals come back from the dispatch
    // Parent -1 makes this the root. node() answers an unsigned index but takes its parent as an
    // int, hence the casts here and wherever a test nests nodes.
    root_ = static_cast<int>(node(-1, kGroup, 1));
  }
  // Notes surface inputs and commands, then passes the event on, so the base fixture's own
  // recording and its result still apply. Key and text are copied into strings of their own, which
  // keeps the lists readable after the event is over. The context must be the fixture object
  // itself, as nothing checks the cast.
  static PlatformError recordAll(void* context, RuntimeState* state, const RuntimeEvent* event) noexcept {
    auto* self = static_cast<AccessibilityActionsTest*>(context);
    const RuntimeEventKind k = event->eventKind();
    if (k == RuntimeEventKind::gpu_surface_input) {
      const GpuSurfaceInputPayload& p = event->payload.gpuSurfaceInput;
      self->inputs_.push_back({p.kind, std::string(p.key.view()), std::string(p.text.view()), p.modifiers.primary});
    } else if (k == RuntimeEventKind::command) {
      self->commands_.emplace_back(event->payload.command.commandId.view());
    }
    return InputFixture::record(context, state, event);
  }
  // Sends the action as a platform event, so the whole route from payload to performer is
  // exercised. The kind is the request's numbering; the payload has another, and the table
  // translates: kinds 0 to 6 keep their number, while select (10) travels as 7, drag (11) as 8 and
  // drop_files (12) as 9.
  PlatformError act(std::uint8_t kind, std::uint64_t widget, std::string_view text = {}, bool range = false) {
    PlatformEvent e = makePlatformEvent(PlatformEventKind::widget_accessibility_action);
    WidgetAccessibilityActionPayload& p = e.payload.widgetAccessibilityAction;
    static constexpr std::uint8_t kNumbers[15] = {0, 1, 2, 3, 4, 5, 6, 11, 12, 13, 7, 8, 9, 10, 14};
    p.windowId = 1;
    p.label = Text("canvas");
    p.action = kNumbers[kind];
    textStore_ = std::string(text);
    p.text = Text(textStore_);
    // An empty text travels as no text given, so act(5, 2, "") and act(5, 2) send the same
    // request.
    p.textPresent = !text.empty();
    p.selectionPresent = range;
    p.widgetId = widget;
    return dispatchPlatformEvent(*state_, descriptor_, e);
  }
  // Call this after the last change to the nodes and before act(). The assertion leaves only this
  // helper when it fails, so the test itself would carry on.
  void semantics() { ASSERT_EQ(rebuildSemanticTree(*state_, 0), PlatformError::Success); }
  struct Input {
    std::uint8_t kind;
    std::string key, text;
    bool primary;
  };
  // Kind 6 is a key down and kind 8 a text input. Kind 7 is kept as well, so an unexpected one
  // would raise the counts the tests assert; pointer and other inputs are left out.
  std::vector<Input> keyInputs() const {
    std::vector<Input> out;
    for (const Input& i : inputs_)
      if (i.kind == 6 || i.kind == 7 || i.kind == 8) out.push_back(i);
    return out;
  }
  int root_ = 0;
  std::vector<Input> inputs_;
  std::vector<std::string> commands_;
};

// The command is never called by the action itself: the press focuses the button and feeds it
// "enter", and the button's usual key handling issues the command.
TEST_F(AccessibilityActionsTest, PressSynthesisesOneEnterAndRunsTheCommand) {
  const std::size_t b = node(root_, kButton, 2, {0, 0, 50, 20});
  at(b).command = "app.save";
  // The record keeps pointer and length apart, so both must be set together; "app.save" has 8
  // characters.
  at(b).commandLength = 8;
  semantics();
  ASSERT_EQ(act(1, 2), PlatformError::Success);
  const std::vector<Input> keys = keyInputs();
  ASSERT_EQ(keys.size(), 1u) << "one key down, no key up";
  EXPECT_EQ(keys[0].kind, 6);
  EXPECT_EQ(keys[0].key, "enter");
  EXPECT_EQ(commands_, std::vector<std::string>{"app.save"});
  EXPECT_EQ(input().focusedWidgetId, 2u);
}

// Calls the performer directly, because the snapshot is handed back through its last parameter and
// act() has no way to return it.
TEST_F(AccessibilityActionsTest, AnActionAnswersTheViewsStateAfterIt) {
  const std::size_t b = node(root_, kButton, 2, {0, 0, 50, 20});
  at(b).command = "app.save";
  at(b).commandLength = 8;
  semantics();
  AccessibilityActionRequest press{};
  press.widgetId = 2;
  press.actionKind = 1;
  // Refusals leave the caller's state as it was: all zero.
  struct Refusal {
    std::uint64_t window;
    const char* label;
    std::uint64_t widget;
    PlatformError error;
  };
  // Each row spoils one part of an otherwise good request: an unknown window, an empty label, a
  // label no view has, and a widget id that is not in the view.
  const Refusal refusals[] = {{9, "canvas", 2, PlatformError::WindowNotFound},
                              {1, "", 2, PlatformError::InvalidViewOptions},
                              {1, "elsewhere", 2, PlatformError::ViewNotFound},
                              {1, "canvas", 77, PlatformError::InvalidCommand}};
  for (const Refusal& r : refusals) {
    SCOPED_TRACE(r.label);
    ViewStateSnapshot snapshot{};
    AccessibilityActionRequest q = press;
    q.widgetId = r.widget;
    EXPECT_EQ(performWidgetAccessibilityAction(*state_, descriptor_, r.window, Text(r.label), q, &snapshot), r.error);
    EXPECT_FALSE(snapshot.present);
    EXPECT_EQ(snapshot.id, 0u);
  }
  ViewStateSnapshot snapshot{};
  ASSERT_EQ(performWidgetAccessibilityAction(*state_, descriptor_, 1, Text("canvas"), press, &snapshot),
            PlatformError::Success);
  // Taken after the action for comparison, so the snapshot must describe the view as the press
  // left it and not as it was before.
  const ViewStateSnapshot now = snapshotViewState(state_->views[0]);
  EXPECT_TRUE(snapshot.present);
  EXPECT_EQ(snapshot.id, now.id);
  EXPECT_EQ(snapshot.label, "canvas");
  EXPECT_EQ(snapshot.windowId, 1u);
  EXPECT_EQ(snapshot.widgetSemanticsCount, now.widgetSemanticsCount);
  // The list has been filling since the test began, so a single entry also proves that none of the
  // four refused requests ran the command.
  EXPECT_EQ(commands_, std::vector<std::string>{"app.save"});
}

// A plain group offers no press. The refusal must come before anything is dispatched, which the
// empty input list shows; widget id 0 is refused the same way.
TEST_F(AccessibilityActionsTest, ActionsTheWidgetDoesNotOfferAreRefused) {
  node(root_, kGroup, 2, {0, 0, 50, 20});
  semantics();
  EXPECT_EQ(act(1, 2), PlatformError::InvalidCommand);
  EXPECT_TRUE(inputs_.empty());
  EXPECT_EQ(act(1, 0), PlatformError::InvalidCommand);
  // Built by hand because act() always addresses window 1, and this case needs a window that does
  // not exist.
  PlatformEvent e = makePlatformEvent(PlatformEventKind::widget_accessibility_action);
  e.payload.widgetAccessibilityAction.windowId = 9;
  e.payload.widgetAccessibilityAction.label = Text("canvas");
  e.payload.widgetAccessibilityAction.widgetId = 2;
  EXPECT_EQ(dispatchPlatformEvent(*state_, descriptor_, e), PlatformError::WindowNotFound);
}

TEST_F(AccessibilityActionsTest, StepAndToggleKeysByKind) {
  node(root_, kCheckbox, 2, {0, 0, 20, 20});
  node(root_, kSlider, 3, {0, 30, 200, 20});
  const std::size_t list = node(root_, kList, 4, {0, 60, 200, 100});
  // The list is made focusable and given the increment action explicitly, so that its semantic
  // entry offers what the test asks for.
  at(list).focusable = 1;
  at(list).actions = kActionFocus | kActionIncrement;
  // The child is 400 high in a list 100 high, so there is something to page through vertically.
  node(static_cast<int>(list), kGroup, 40, {0, 60, 200, 400});
  const std::size_t wide = node(root_, kScroll, 5, {0, 170, 100, 50});
  // Axis code 2 with content 400 wide in a viewport of 100, and only 30 high in one of 50: wider
  // but not taller, so this container scrolls sideways only and its step key becomes an arrow.
  at(wide).scrollAxes = 2;
  at(wide).focusable = 1;
  at(wide).actions = kActionFocus | kActionIncrement;
  node(static_cast<int>(wide), kGroup, 50, {0, 170, 400, 30});
  const int group = static_cast<int>(node(root_, kRadioGroup, 6, {0, 230, 100, 20}));
  node(group, kRadio, 7, {0, 230, 20, 20});
  semantics();
  struct Case {
    std::uint8_t kind;
    std::uint64_t widget;
    const char* key;
  };
  // Kinds 2, 3, 4 and 10 are toggle, increment, decrement and select. Widgets 4 and 5 are both
  // containers given the same increment, and differ only in which way they scroll.
  const Case cases[] = {{2, 2, "space"}, {3, 3, "arrowright"}, {4, 3, "arrowleft"}, {3, 4, "pagedown"},
                        {3, 5, "arrowright"}, {10, 7, "space"}};
  for (const Case& c : cases) {
    // Emptied for each case, so the count of one below covers this action alone.
    inputs_.clear();
    ASSERT_EQ(act(c.kind, c.widget), PlatformError::Success) << int(c.kind) << " on " << c.widget;
    const std::vector<Input> keys = keyInputs();
    ASSERT_EQ(keys.size(), 1u);
    EXPECT_EQ(keys[0].key, c.key) << int(c.kind) << " on " << c.widget;
  }
  EXPECT_FLOAT_EQ(at(1).value, 1.0f) << "the toggle reached the checkbox";
}

// Replacing text is always a select-all followed by one more input. With an empty text that is
// "backspace", otherwise a text event, so the old contents go in either case.
TEST_F(AccessibilityActionsTest, SetTextSelectsAllThenDeletesOrTypes) {
  node(root_, kTextInput, 2, {0, 0, 200, 30});
  semantics();
  ASSERT_EQ(act(5, 2, ""), PlatformError::Success);
  std::vector<Input> keys = keyInputs();
  ASSERT_EQ(keys.size(), 2u);
  EXPECT_EQ(keys[0].key, "a");
  EXPECT_TRUE(keys[0].primary);
  EXPECT_EQ(keys[1].key, "backspace");
  inputs_.clear();
  ASSERT_EQ(act(5, 2, "hello"), PlatformError::Success);
  keys = keyInputs();
  ASSERT_EQ(keys.size(), 2u);
  EXPECT_EQ(keys[1].kind, 8);
  EXPECT_EQ(keys[1].text, "hello");
  EXPECT_EQ(act(6, 2), PlatformError::InvalidCommand) << "set_selection without a range";
}

TEST_F(AccessibilityActionsTest, FocusRevealsTheCaretOfALongField) {
  // With the text services, focusing a long single-line field from outside scrolls it to show the
  // caret placed at the end of its text; the field is drawn again and its semantics follow.
  widgets::installTextServices(state_->layerServices);
  // Two hundred wide letters cannot fit in a field 120 wide, so a caret at the end lies outside it
  // until the text scrolls.
  const std::string text(200, 'w');
  node(root_, kTextInput, 2, {0, 0, 120, 30});
  // The label points into the local string, which must stay alive and unchanged while the node is
  // in use.
  at(1).label = text.data();
  at(1).labelLength = text.size();
  node(root_, kTextInput, 3, {0, 40, 120, 30});
  semantics();
  const std::uint64_t generation = input().semanticsGeneration;
  ASSERT_EQ(act(0, 2), PlatformError::Success);
  EXPECT_EQ(input().focusedWidgetId, 2u);
  EXPECT_EQ(at(1).selection.focus, text.size());
  EXPECT_GT(at(1).textScrollX, 0) << "the caret at the end is scrolled into the field";
  EXPECT_GT(input().semanticsGeneration, generation);
  // Focus again, the caret in view: nothing more scrolls, nothing is published.
  const float scrolled = at(1).textScrollX;
  // Read just before the second focus, so an equal value afterwards means that no further input
  // was counted.
  const std::uint64_t counter = input().inputCounter;
  ASSERT_EQ(act(0, 2), PlatformError::Success);
  EXPECT_EQ(at(1).textScrollX, scrolled);
  EXPECT_EQ(input().inputCounter, counter);
  // A short field keeps its text where it is.
  ASSERT_EQ(act(0, 3), PlatformError::Success);
  EXPECT_EQ(at(2).textScrollX, 0);
}

TEST_F(AccessibilityActionsTest, FocusReachesAButtonScrolledOutOfSight) {
  // A button below the visible part of a scroll view is no visible focus target, but it is a
  // focus target of its node: focusing it from outside focuses it and scrolls it into sight.
  const int scroll = static_cast<int>(node(root_, kScroll, 5, {0, 0, 100, 50}));
  const int content = static_cast<int>(node(scroll, kGroup, 0, {0, 0, 100, 400}));
  // The button spans y 200 to 220 while the scroll view shows only 0 to 50.
  node(content, kButton, 9, {0, 200, 80, 20});
  node(root_, kButton, 10, {0, 60, 80, 20});
  semantics();
  ASSERT_EQ(act(0, 9), PlatformError::Success);
  EXPECT_EQ(input().focusedWidgetId, 9u);
  // A widget that can take no focus at all is still refused.
  EXPECT_EQ(act(0, 5000), PlatformError::InvalidCommand);
  // A refused focus must not disturb the focus already held.
  EXPECT_EQ(input().focusedWidgetId, 9u);
}

TEST_F(AccessibilityActionsTest, ACaretPlacedWithFocusUnchangedRedrawsTheField) {
  node(root_, kTextInput, 2, {10, 40, 120, 30});
  at(1).label = "abc";
  at(1).labelLength = 3;
  semantics();
  // Both ids are set by hand, so the action finds the focus already in place and the missing
  // selection is the only thing left to change.
  input().focusedWidgetId = input().focusedTextInputId = 2;  // focus came without a caret
  // Cleared so that the regions found below come from the action alone.
  state_->dirtyRegionCount = 0;
  ASSERT_EQ(act(0, 2), PlatformError::Success);
  EXPECT_EQ(at(1).selection.present, 1);
  bool fieldDirty = false;
  for (std::size_t i = 0; i < state_->dirtyRegionCount; ++i) {
    const Rect& r = state_->dirtyRegions[i];
    // Looks for the field's exact frame among the regions, since the action may mark others too.
    fieldDirty = fieldDirty || (r.x == 10 && r.y == 40 && r.width == 120 && r.height == 30);
  }
  EXPECT_TRUE(fieldDirty) << state_->dirtyRegionCount;
}

// An interaction extension that notes the flags of each question and answers a set outcome.
struct OutcomeHook {
  // Static because the hook is a plain function with no context argument. The values outlive a
  // test, so whoever uses them must set the outcome and clear the flags first.
  static inline std::uint32_t outcome = 0;
  static inline std::vector<std::uint32_t> flags;
  static std::size_t hook(const void* q, std::size_t, void* answer, std::size_t) {
    const auto* r = static_cast<const std::uint8_t*>(q);
    flags.push_back(get32(r + kInteractionFlagsAt));
    auto* out = static_cast<std::uint8_t*>(answer);
    std::memset(out, 0, kInteractionHeadBytes);
    put32(out, 1);
    // The question's kind is echoed in the answer's head, and the outcome the test chose follows
    // at its own offset.
    put32(out + 4, r[kInteractionKindAt]);
    put32(out + kInteractionAnswerOutcomeAt, outcome);
    return kInteractionHeadBytes;
  }
};

// Outcome 1 refuses the action before any key is sent; outcome 0 lets it through to the usual
// select-all and "backspace".
TEST_F(AccessibilityActionsTest, WithTheInteractionHookSetTextIsItsDecision) {
  node(root_, kTextInput, 2, {0, 0, 200, 30});
  semantics();
  state_->hooks.automationInteraction = OutcomeHook::hook;
  OutcomeHook::flags.clear();
  OutcomeHook::outcome = 1;
  EXPECT_EQ(act(5, 2, "hello"), PlatformError::InvalidCommand);
  EXPECT_TRUE(keyInputs().empty());
  // An enabled text input (4) with a text given (16).
  EXPECT_EQ(OutcomeHook::flags, std::vector<std::uint32_t>{4 | 16});
  OutcomeHook::outcome = 0;
  ASSERT_EQ(act(5, 2, ""), PlatformError::Success);
  // An empty text counts as not given, so bit 16 is missing and only 4 remains.
  EXPECT_EQ(OutcomeHook::flags.back(), 4u);
  const std::vector<Input> keys = keyInputs();
  ASSERT_EQ(keys.size(), 2u);
  EXPECT_EQ(keys[1].key, "backspace");
  state_->hooks.automationInteraction = nullptr;
}

TEST_F(AccessibilityActionsTest, DropsAndDrags) {
  const std::size_t pane = node(root_, kPane, 2, {0, 0, 100, 100});
  at(pane).actions = kActionDrag | kActionDropFiles;
  const std::size_t flat = node(root_, kButton, 3, {0, 120, 0, 20});
  at(flat).actions = kActionDrag | kActionDropFiles;
  semantics();
  EXPECT_EQ(act(12, 2, " \t\n "), PlatformError::InvalidCommand) << "only whitespace";
  std::string many;
  // Each "p " adds one path, so the text holds 4,098 separate paths.
  for (int i = 0; i < 4098; ++i) many += "p ";
  EXPECT_EQ(act(12, 2, many), PlatformError::InvalidCommand) << "4,098 paths";
  // An empty text is not the reason here: decodeAutomationFloatPair reads it as the default pair
  // 16, 0. The widget's width of 0 is.
  EXPECT_EQ(act(11, 3, ""), PlatformError::InvalidCommand) << "zero width";
  EXPECT_EQ(act(11, 2, "5"), PlatformError::InvalidCommand) << "one number";
  // A delta of -30 sideways takes the pane from a width of 100 to 70.
  ASSERT_EQ(act(11, 2, "-30 0"), PlatformError::Success);
  EXPECT_FLOAT_EQ(at(pane).layoutFrame.width, 70) << "the drag moved the pane's edge";
  EXPECT_EQ(input().pointerTargetId, 0u) << "a drag leaves no pointer target";
}

// Which kinds a drop may land on without declaring a press, toggle or drag of their own.
TEST_F(AccessibilityActionsTest, ADropLandsOnlyOnWidgetsOfAnInteractiveKind) {
  struct Case {
    std::uint8_t kind;
    bool accepted;
  };
  // Most rows are neighbours between which the answer changes: 13 and 14, 26 and 27, 30 and 31, 39
  // and 40, 43 and 44, 52 and 53. A range shifted by one kind therefore fails here.
  static constexpr Case kCases[] = {{13, false}, {14, true}, {24, true}, {25, true}, {26, true}, {27, false},
                                    {30, false}, {31, true}, {39, true}, {40, false}, {43, false}, {44, true},
                                    {52, true},  {53, false}, {58, true}, {62, true}};
  std::uint64_t id = 10;
  for (const Case& c : kCases) {
    const std::size_t w = node(root_, c.kind, id, {0, 0, 40, 20});
    // Only the drop is offered and the role is forced to group, so the widget's kind is what tells
    // the rows apart.
    at(w).actions = kActionDropFiles;
    at(w).semanticRole = static_cast<std::uint8_t>(SemanticRole::group);
    ++id;
  }
  semantics();
  // Starts again at the first id, so each row meets the widget that was made from it.
  id = 10;
  for (const Case& c : kCases) {
    EXPECT_EQ(act(12, id, "/tmp/a /tmp/b"), c.accepted ? PlatformError::Success : PlatformError::InvalidCommand)
        << "kind " << int(c.kind);
    ++id;
  }
}

TEST_F(AccessibilityActionsTest, ASyntheticSequenceClosesItsScopeAfterAFailingStep) {
  node(root_, kButton, 2, {0, 0, 50, 20});
  // A key down, a step of the unknown type 99, and a second key down that must not be reached. Key
  // source 0 takes the key from the interaction, here "x". Steps address the view and not a
  // widget, so no semantic tree is needed.
  const SyntheticStep steps[] = {{4, 0, 0, 0, 0, 0, 0, 1, 0}, {99, 0, 0, 0, 0, 0, 0, 1, 0}, {4, 0, 0, 0, 0, 0, 0, 1, 0}};
  SyntheticInteraction s{};
  s.steps = steps;
  s.stepCount = 3;
  s.flags = kSyntheticScope | kSyntheticTimestamps;
  s.key = "x";
  EXPECT_EQ(dispatchSyntheticEvent(*state_, descriptor_, 0, s), PlatformError::InvalidCommand);
  // The scope opened by kSyntheticScope must be closed on the error path too, or later input would
  // still count as being inside it.
  EXPECT_EQ(state_->inputPools->scopeDepth, 0u);
  EXPECT_EQ(keyInputs().size(), 1u) << "the steps after the failing one do not run";
}

// Spaces, tabs and line ends separate entries, and extra ones at either end add none. A list with
// no entry is refused, while a blank pair means the default 16, 0; one number, three numbers, an
// infinity or a word is refused.
TEST(AutomationDecoders, StringsAndFloatPairs) {
  Text out[kMaxAutomationStrings];
  const AutomationStrings two = decodeAutomationStrings("  a.txt\tb.txt\n", out, kMaxAutomationStrings);
  ASSERT_EQ(two.status, PlatformError::Success);
  ASSERT_EQ(two.count, 2u);
  EXPECT_EQ(out[0].view(), "a.txt");
  EXPECT_EQ(out[1].view(), "b.txt");
  EXPECT_EQ(decodeAutomationStrings(" \r\n", out, kMaxAutomationStrings).status, PlatformError::InvalidCommand);
  struct Case {
    const char* text;
    float x, y;
    PlatformError status;
  };
  const Case cases[] = {{"", 16, 0, PlatformError::Success},           {"  ", 16, 0, PlatformError::Success},
                        {"5 -3", 5, -3, PlatformError::Success},       {" 1.5\t2e1 ", 1.5f, 20, PlatformError::Success},
                        {"5", 0, 0, PlatformError::InvalidCommand},    {"1 2 3", 0, 0, PlatformError::InvalidCommand},
                        {"inf 1", 0, 0, PlatformError::InvalidCommand}, {"1 x", 0, 0, PlatformError::InvalidCommand}};
  for (const Case& c : cases) {
    const AutomationFloatPair p = decodeAutomationFloatPair(c.text);
    EXPECT_EQ(p.status, c.status) << "'" << c.text << "'";
    // The x and y of refused rows are only fillers, so they are not compared.
    if (c.status == PlatformError::Success) {
      EXPECT_FLOAT_EQ(p.x, c.x);
      EXPECT_FLOAT_EQ(p.y, c.y);
    }
  }
}

}  // namespace
}  // namespace ui::input
