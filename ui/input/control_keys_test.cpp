/*
 * Tests of the keyboard, pointer and command rules of focused controls. The first tests hand a
 * bare node and a key request to decideKeyboardControl, or two hits to pointInTargets, and read
 * the answer without any view state. The rest use a fixture that builds a widget tree in view 0,
 * sends presses, releases and keys through the input path, and then reads the nodes, the recorded
 * events and the input state. Commands are seen through an event handler that copies them into a
 * list. The last tests replace a policy or geometry program with a local function to show how its
 * answer is used.
 */
#include "ui/input/control_keys.h"

#include <cstring>

#include "ui/input/policy_program_test_support.h"
#include "ui/input/policy_test_support.h"
#include "ui/input/scroll_hooks.h"
#include "ui/paint/appearance_hooks.h"
#include "tests/support/ui_paint/builtin_control_query_program.h"
#include "ui/runtime/packet_fields.h"

namespace ui::input {
namespace {

// Kind bytes as the nodes store them. The policy branches on these numbers, so they must stay
// equal to the kinds the control rules test for.
constexpr std::uint8_t kGroup = 0, kScroll = 6, kList = 7, kButton = 31, kPopupButton = 34, kCheckbox = 47,
                       kSwitch = 49, kSlider = 51, kSeparator = 58, kOverlay = 19, kText = 26;

// Value initialisation leaves phase 0, which is a key down, and no text, composition or target.
// Only present has to be set for the request to count as one.
KeyControlRequest keyDown(std::string_view key, bool shift = false, bool control = false) {
  KeyControlRequest r{};
  r.key = key;
  r.shift = shift;
  r.control = control;
  r.present = 1;
  return r;
}

// Sets frame and layoutFrame alike, so a result does not depend on which of the two a rule
// measures. The node stays enabled, not focusable and without actions until a test says otherwise.
WidgetNode widget(std::uint8_t kind, float value = 0, WidgetRect frame = {0, 0, 100, 40}) {
  WidgetNode n{};
  n.id = 5;
  n.kind = kind;
  n.value = value;
  n.frame = n.layoutFrame = frame;
  return n;
}

TEST(ControlKeys, KeyNamesAndToggles) {
  EXPECT_TRUE(isVerticalArrowKey("ArrowUp"));
  EXPECT_TRUE(isVerticalArrowKey("ARROWUP"));
  EXPECT_FALSE(isVerticalArrowKey("arrowupx"));
  EXPECT_FALSE(isVerticalArrowKey("up"));
  const WidgetNode box = widget(kCheckbox);
  EXPECT_EQ(decideKeyboardControl(box, keyDown("space", false, true)).handled, 0) << "Ctrl+Space";
  // Shift does not block a toggle as Control does just above, and the capital S shows that key
  // names ignore case here too.
  const KeyboardControlResult shiftSpace = decideKeyboardControl(box, keyDown("Space", true));
  EXPECT_EQ(shiftSpace.handled, 1);
  EXPECT_EQ(shiftSpace.action, ControlAction::toggle);
  KeyControlRequest up = keyDown("space");
  // Only the phase differs from a request that would toggle, so one tap of Space flips the box
  // once, on the way down.
  up.phase = 1;
  EXPECT_EQ(decideKeyboardControl(box, up).handled, 0) << "a key up";
  WidgetNode disabled = box;
  disabled.disabled = 1;
  EXPECT_EQ(decideKeyboardControl(disabled, keyDown("space")).handled, 0);
}

TEST(ControlKeys, SliderAndSeparatorValues) {
  // Shift makes the step 0.1: 0.95 + 0.1 = 1.05, which is clamped to 1.0.
  const KeyboardControlResult a = decideKeyboardControl(widget(kSlider, 0.95f), keyDown("ArrowRight", true));
  EXPECT_EQ(a.action, ControlAction::setValue);
  EXPECT_FLOAT_EQ(a.value, 1.0f);
  EXPECT_EQ(a.increases, 1);
  // The plain step is 0.05, so the raw value is 1.05. The direction comes from comparing 1.05 with
  // 1.0 before the clamp, which is why a slider already at its end still reports an increase.
  const KeyboardControlResult b = decideKeyboardControl(widget(kSlider, 1.0f), keyDown("arrowright"));
  EXPECT_FLOAT_EQ(b.value, 1.0f);
  EXPECT_EQ(b.increases, 1) << "the raw value is above the current one";
  const KeyboardControlResult c = decideKeyboardControl(widget(kSlider, 0.5f), keyDown("arrowup"));
  EXPECT_FLOAT_EQ(c.value, 0.55f);
  EXPECT_FLOAT_EQ(decideKeyboardControl(widget(kSlider, 0.5f), keyDown("arrowup", true)).value, 0.6f) << "Shift: 0.1";
  EXPECT_FLOAT_EQ(decideKeyboardControl(widget(kSlider, 0.5f), keyDown("arrowdown")).value, 0.45f);
  // Home asks for 0, which is below 0.3, so the direction is a decrease.
  const KeyboardControlResult home = decideKeyboardControl(widget(kSeparator, 0.3f), keyDown("Home"));
  EXPECT_FLOAT_EQ(home.value, 0.0f);
  EXPECT_EQ(home.decreases, 1);
  // A separator leaves the vertical arrow unhandled, where a slider takes it as a step.
  EXPECT_EQ(decideKeyboardControl(widget(kSeparator, 0.3f), keyDown("ArrowUp")).handled, 0);
  // The raw value 0 equals the current 0, so neither comparison holds. This differs from an arrow
  // at the end of the range, whose raw value goes past it.
  const KeyboardControlResult atZero = decideKeyboardControl(widget(kSlider, 0.0f), keyDown("home"));
  EXPECT_EQ(atZero.increases + atZero.decreases, 0) << "Home at 0 reports neither direction";
}

TEST(ControlKeys, ContainerLineAndPageSteps) {
  struct Case {
    float height;
    const char* key;
    float delta;
  };
  // A page is 0.85 of the height: 34 of 40 and 340 of 400. A line is 0.35 of it, 140 of 400, but
  // 0.35 of 40 would be 14 and the answer is 24, so short containers get a minimum line step.
  // ArrowRight moves a vertical list down by a line.
  const Case cases[] = {{40, "ArrowDown", 24}, {40, "PageDown", 34}, {400, "arrowdown", 140}, {400, "pagedown", 340},
                        {400, "ArrowUp", -140}, {400, "pageup", -340}, {400, "ArrowRight", 140}};
  for (const Case& k : cases) {
    const KeyboardControlResult r = decideKeyboardControl(widget(kList, 0, {0, 0, 100, k.height}), keyDown(k.key));
    EXPECT_EQ(r.action, ControlAction::scrollBy) << k.key;
    EXPECT_FLOAT_EQ(r.deltaY, k.delta) << k.height << " " << k.key;
    EXPECT_FLOAT_EQ(r.deltaX, 0);
  }
  WidgetNode sideways = widget(kScroll, 0, {0, 0, 200, 100});
  // Axes value 1 scrolls horizontally only. The step is then taken from the width, 0.35 of 200 =
  // 70, not from the height, which would give 35.
  sideways.scrollAxes = 1;
  const KeyboardControlResult left = decideKeyboardControl(sideways, keyDown("ArrowUp"));
  EXPECT_FLOAT_EQ(left.deltaX, -70) << "ArrowUp on a horizontal-only container scrolls left";
  // The edge actions name a direction only. The offset is worked out later, when the action is
  // applied to a container whose content is known.
  EXPECT_EQ(decideKeyboardControl(widget(kList), keyDown("End")).action, ControlAction::scrollToEnd);
}

TEST(ControlKeys, TreeItemsAndPopupButtons) {
  WidgetNode item = widget(kText);
  // The role makes this node a tree item; its kind is plain text. With expandedPresent set and
  // expandedValue still 0 it is a closed item that can open.
  item.semanticRole = static_cast<std::uint8_t>(SemanticRole::treeitem);
  item.expandedPresent = 1;
  EXPECT_EQ(decideKeyboardControl(item, keyDown("ArrowRight")).action, ControlAction::toggle) << "expands";
  EXPECT_EQ(decideKeyboardControl(item, keyDown("ArrowLeft")).handled, 0);
  // Now open, the item swaps its keys: ArrowLeft closes it and ArrowRight has nothing left to do.
  item.expandedValue = 1;
  EXPECT_EQ(decideKeyboardControl(item, keyDown("ArrowLeft")).action, ControlAction::toggle);
  EXPECT_EQ(decideKeyboardControl(item, keyDown("ArrowRight")).handled, 0);
  // The item is still open, so a plain ArrowRight would go unhandled, as just checked. With
  // followsFocus set the same key selects instead.
  KeyControlRequest follows = keyDown("ArrowRight");
  follows.followsFocus = 1;
  EXPECT_EQ(decideKeyboardControl(item, follows).action, ControlAction::select);
  WidgetNode popup = widget(kPopupButton);
  // An open drop-down leaves the arrows alone; they activate it only while it is closed. Enter
  // works in both states.
  popup.expandedPresent = popup.expandedValue = 1;
  EXPECT_EQ(decideKeyboardControl(popup, keyDown("ArrowDown")).handled, 0);
  EXPECT_EQ(decideKeyboardControl(popup, keyDown("Enter")).action, ControlAction::activate);
  WidgetNode plain = widget(kGroup);
  plain.actions = kActionPress;
  EXPECT_EQ(decideKeyboardControl(plain, keyDown("enter")).handled, 0) << "pressable but not focusable";
  plain.focusable = 1;
  EXPECT_EQ(decideKeyboardControl(plain, keyDown("enter")).action, ControlAction::activate);
}

TEST(ControlKeys, PointInTargets) {
  WidgetHit press{};
  press.widgetId = 1;
  press.frame = {10, 10, 50, 20};
  WidgetHit hit = press;
  // The frame covers x from 10 up to, but not including, 60. The hit has the same widget id as the
  // press here, so it adds no second area.
  EXPECT_TRUE(pointInTargets(press, hit, 10, 10));
  EXPECT_FALSE(pointInTargets(press, hit, 60, 15)) << "the right edge is outside";
  // Both the id and the frame change: x 60 is outside the press frame but on the inside left edge
  // of the second one.
  hit.widgetId = 2;
  hit.frame = {60, 10, 10, 20};
  EXPECT_TRUE(pointInTargets(press, hit, 60, 15)) << "inside a second, different target";
  // From x 60 with width -50 the frame spans 10 to 60, the same area as before. The press is
  // passed as both arguments, so no other target can make the point match.
  press.frame = {60, 10, -50, 20};
  EXPECT_TRUE(pointInTargets(press, press, 10, 10)) << "a negative width is normalised";
}

// Owns copies of the strings, so a test can read them after the event that carried them is gone.
struct CommandRecord {
  std::string id, label;
  std::uint64_t windowId;
  CommandSource source;
};

class ControlKeysTest : public PolicyFixture {
 protected:
  // The base fixture has to run first, because it prepares the descriptor whose handler is
  // replaced here and the view that receives the root. The root takes node index 0, so a test's
  // first own node has index 1.
  void SetUp() override {
    PolicyFixture::SetUp();
    descriptor_.eventHandler = &ControlKeysTest::recordCommand;
    root_ = static_cast<int>(node(-1, kGroup, 1));
  }
  // Keeps command events in the list and still passes every event on to the base recorder, whose
  // result it returns. Lookups such as last() therefore keep working in these tests.
  static PlatformError recordCommand(void* context, RuntimeState* state, const RuntimeEvent* event) noexcept {
    auto* self = static_cast<ControlKeysTest*>(context);
    if (event->eventKind() == RuntimeEventKind::command) {
      const CommandInvocation& c = event->payload.command;
      self->commands_.push_back({std::string(c.commandId.view()), std::string(c.viewLabel.view()), c.windowId, c.source});
    }
    return InputFixture::record(context, state, event);
  }
  // The node gets the pointer and the length, not a copy, so the text must outlive the node. The
  // callers here pass string literals or use the default one.
  std::size_t commanded(std::uint8_t kind, std::uint64_t id, WidgetRect f, std::string_view command = "app.save") {
    const std::size_t i = node(root_, kind, id, f);
    at(i).command = command.data();
    at(i).commandLength = command.size();
    return i;
  }
  int root_ = 0;
  std::vector<CommandRecord> commands_;
};

TEST_F(ControlKeysTest, ToggledAccordionsAreListedOnceUpToEight) {
  // Accordion sections (kind 14) whose state a toggle wrote join the view's changed-accordion
  // list, once each and at most eight; other toggling kinds do not.
  for (std::uint64_t i = 0; i < 10; ++i) node(root_, 14, 100 + i, {0, 10.0f * static_cast<float>(i), 100, 10});
  // A checkbox also toggles but is no accordion, so it must leave the count where it was.
  node(root_, 47, 200, {0, 120, 20, 20});
  struct Step {
    std::uint64_t id;
    std::uint64_t count;
  };
  // The second toggle of 100 finds it already listed, and 200 is the checkbox. Sections 108 and
  // 109 come when the list is full: they are toggled without an error but not added, so the count
  // stays at 8.
  const Step steps[] = {{100, 1}, {100, 1}, {200, 1}, {101, 2}, {102, 3}, {103, 4}, {104, 5},
                        {105, 6}, {106, 7}, {107, 8}, {108, 8}, {109, 8}};
  for (const Step& s : steps) {
    SCOPED_TRACE(s.id);
    ASSERT_FALSE(failed(toggleWidgetState(*state_, 0, s.id).error));
    EXPECT_EQ(input().changedAccordionCount, s.count);
  }
  // The list keeps the order in which the sections were first toggled.
  for (std::uint64_t i = 0; i < 8; ++i) EXPECT_EQ(input().changedAccordions[i], 100 + i);
  // Index 1 is section 100, the first node after the root, and bit 0 of expanded is its open
  // state.
  EXPECT_EQ(at(1).expanded & 1, 0) << "toggled twice: closed again, and listed once";
}

TEST_F(ControlKeysTest, PressAndReleaseInsideRunTheCommand) {
  commanded(kButton, 2, {10, 10, 50, 20});
  ASSERT_EQ(press(20, 15), PlatformError::Success);
  EXPECT_TRUE(commands_.empty()) << "a button activates on release";
  ASSERT_EQ(release(25, 15), PlatformError::Success);
  ASSERT_EQ(commands_.size(), 1u);
  EXPECT_EQ(commands_[0].id, "app.save");
  EXPECT_EQ(commands_[0].source, CommandSource::native_view);
  // The window id and the label belong to the view; the widget supplies only the command id.
  EXPECT_EQ(commands_[0].windowId, 1u);
  EXPECT_EQ(commands_[0].label, "canvas");
  ASSERT_EQ(press(20, 15), PlatformError::Success);
  ASSERT_EQ(release(200, 200), PlatformError::Success);
  EXPECT_EQ(commands_.size(), 1u) << "a release outside runs nothing";
  ASSERT_EQ(press(20, 15), PlatformError::Success);
  // The button spans x 10 to 60, so 60 is the first position outside it.
  ASSERT_EQ(release(60, 15), PlatformError::Success);
  EXPECT_EQ(commands_.size(), 1u) << "the right edge is outside";
}

// A key reaches the focused widget only while it can still hold focus: a focused button that
// became disabled runs nothing on Enter.
TEST_F(ControlKeysTest, EnterOnAFocusedButtonThatBecameDisabledRunsNothing) {
  const std::size_t b = commanded(kButton, 2, {10, 10, 50, 20});
  focusOn(2);
  ASSERT_EQ(key("Enter"), PlatformError::Success);
  ASSERT_EQ(commands_.size(), 1u) << "Enter activates the focused button";
  // Written straight to the node, with no input in between that could move the focus, so the next
  // key still finds widget 2 recorded as focused.
  at(b).disabled = 1;
  ASSERT_EQ(key("Enter"), PlatformError::Success);
  EXPECT_EQ(commands_.size(), 1u) << "a disabled button runs nothing";
}

TEST_F(ControlKeysTest, PopupButtonsActivateOnPressAndOthersNeedACommandAndAKind) {
  commanded(kPopupButton, 2, {10, 10, 50, 20}, "app.open");
  node(root_, kButton, 3, {100, 10, 50, 20});           // no command
  const std::size_t plain = commanded(kGroup, 4, {200, 10, 50, 20}, "app.plain");
  // With a press action and a command, the group lacks only a kind that may run commands, so the
  // kind is what stops it.
  at(plain).actions = kActionPress;
  ASSERT_EQ(press(20, 15), PlatformError::Success);
  ASSERT_EQ(commands_.size(), 1u);
  EXPECT_EQ(commands_[0].id, "app.open");
  ASSERT_EQ(release(20, 15), PlatformError::Success);
  EXPECT_EQ(commands_.size(), 1u) << "kind 34 does not activate again on release";
  // At x 110 is the button without a command, at 210 the group with one. Full press and release
  // pairs are sent, so neither moment of activation is missed.
  for (float x : {110.0f, 210.0f}) {
    ASSERT_EQ(press(x, 15), PlatformError::Success);
    ASSERT_EQ(release(x, 15), PlatformError::Success);
  }
  EXPECT_EQ(commands_.size(), 1u);
  // No view exists at index 7. That is an error, whereas a widget without a command simply runs
  // nothing.
  EXPECT_EQ(activateWidgetCommand(*state_, descriptor_, 7, 2), PlatformError::ViewNotFound);
}

TEST_F(ControlKeysTest, KeysActivateWithoutBlockingModifiers) {
  commanded(kButton, 2, {10, 10, 50, 20});
  focusOn(2);
  ASSERT_EQ(key("Enter", {.shift = true}), PlatformError::Success);
  EXPECT_EQ(commands_.size(), 1u) << "Shift+Enter activates";
  ASSERT_EQ(key("Enter", {.control = true}), PlatformError::Success);
  EXPECT_EQ(commands_.size(), 1u) << "Ctrl+Enter does not";
  // Keys activate on the way down, so a key up adds nothing; the key down that follows does.
  ASSERT_EQ(keyUp("space"), PlatformError::Success);
  EXPECT_EQ(commands_.size(), 1u);
  ASSERT_EQ(key("space"), PlatformError::Success);
  EXPECT_EQ(commands_.size(), 2u);
}

TEST_F(ControlKeysTest, KeysChangeTheFocusedControl) {
  const std::size_t box = node(root_, kCheckbox, 2, {0, 0, 20, 20});
  // A value between off and on shows the threshold: the first toggle takes 0.7 as on and writes 0,
  // the next writes 1. Bit 0 of expanded follows the value each time.
  at(box).value = 0.7f;
  const std::size_t slider = node(root_, kSlider, 3, {0, 30, 200, 20});
  at(slider).value = 0.95f;
  focusOn(2);
  ASSERT_EQ(key("space"), PlatformError::Success);
  EXPECT_FLOAT_EQ(at(box).value, 0.0f) << "0.7 counts as on";
  EXPECT_EQ(at(box).expanded & 1, 0);
  ASSERT_EQ(key("space"), PlatformError::Success);
  EXPECT_FLOAT_EQ(at(box).value, 1.0f);
  EXPECT_EQ(at(box).expanded & 1, 1);
  at(box).disabled = 1;
  ASSERT_EQ(key("space"), PlatformError::Success);
  EXPECT_FLOAT_EQ(at(box).value, 1.0f) << "a disabled checkbox does not toggle";
  focusOn(3);
  ASSERT_EQ(key("ArrowRight", {.shift = true}), PlatformError::Success);
  EXPECT_FLOAT_EQ(at(slider).value, 1.0f);
  // The change event carries the stored value, 1.0 after the clamp, not the raw 1.05.
  const RecordedEvent* change = last(RuntimeEventKind::canvas_widget_change);
  ASSERT_NE(change, nullptr);
  EXPECT_EQ(change->widget.widgetId, 3u);
  EXPECT_FLOAT_EQ(change->widget.value, 1.0f);
}

TEST_F(ControlKeysTest, EndScrollsAContainerAndItsContentButNotOverlaysOrAnchoredChildren) {
  const int scroll = static_cast<int>(node(root_, kScroll, 2, {0, 0, 200, 300}));
  const std::size_t content = node(scroll, kGroup, 3, {0, 0, 200, 1000});
  const std::size_t inner = node(static_cast<int>(content), kButton, 4, {0, 900, 50, 20});
  const std::size_t overlay = node(scroll, kOverlay, 5, {10, 10, 50, 50});
  const std::size_t anchored = node(scroll, kGroup, 6, {20, 20, 50, 50});
  // Anchored children and overlays are placed apart from the scrolled content, so they must keep
  // their position while their siblings move.
  at(anchored).anchored = 1;
  // A scroll container does not take focus by its kind alone here, so the flag is set before the
  // focus is moved to it.
  at(scroll).focusable = 1;
  focusOn(2);
  ASSERT_EQ(key("End"), PlatformError::Success);
  // The furthest offset is the content height less the container height, 1000 - 300 = 700. The
  // content moves from 0 to -700, and the button nested in it by the same distance, from 900 to
  // 200.
  EXPECT_FLOAT_EQ(at(static_cast<std::size_t>(scroll)).value, 700);
  EXPECT_FLOAT_EQ(at(content).layoutFrame.y, -700);
  EXPECT_FLOAT_EQ(at(inner).layoutFrame.y, 200);
  EXPECT_FLOAT_EQ(at(overlay).layoutFrame.y, 10);
  EXPECT_FLOAT_EQ(at(anchored).layoutFrame.y, 20);
  ASSERT_EQ(key("Home"), PlatformError::Success);
  EXPECT_FLOAT_EQ(at(static_cast<std::size_t>(scroll)).value, 0);
}

// A scroll policy that keeps the kind byte of each request and answers a fixed offset.
std::vector<std::uint8_t> gJumpKinds;
// A program is a plain function without a context argument, so the answer and the record of its
// questions live in globals, which each case resets.
float gJumpAnswer = 0;
std::size_t jumpPolicy(const void* question, std::size_t length, void* answer, std::size_t capacity) {
  const std::uint8_t kind = static_cast<const std::uint8_t*>(question)[0];
  // Only requests of the expected size with one of three kinds are answered here. Accepting all
  // three means that a further question, of another kind or for the other axis, would show up as
  // an extra entry in the list.
  if (length != scroll_policy::kRequest || (kind != 0x81 && kind != 0x8C && kind != 0x8D))
    return BuiltInPolicy::program(question, length, answer, capacity);  // the key's own questions
  gJumpKinds.push_back(kind);
  // The first word is the offset the policy wants and the second stays zero. They are copied as
  // bytes because the answer buffer has no type.
  const float words[2] = {gJumpAnswer, 0};
  std::memcpy(answer, words, sizeof words);
  return sizeof words;
}

TEST_F(ControlKeysTest, HomeAndEndAskTheScrollPolicyForAJumpAndFinishOnce) {
  // A vertical-only container (axes 0; 2 would scroll both ways and ask for both axes).
  const int scroll = static_cast<int>(node(root_, kScroll, 2, {0, 0, 200, 300}));
  at(static_cast<std::size_t>(scroll)).scrollAxes = 0;
  node(scroll, kGroup, 3, {0, 0, 200, 1000});
  at(static_cast<std::size_t>(scroll)).focusable = 1;
  focusOn(2);
  struct Case {
    const char* key;
    bool policy;
    float answer, value;
    std::uint8_t kind;
  };
  // The cases run on one container, so each starts at the offset the last one left: 0, 700, 0,
  // 250, 120, 700, 0. Each one therefore really moves it. The policy's answer is still held to the
  // range 0 to 700, so 5000 ends at 700 and -40 at 0.
  const Case cases[] = {{"End", false, 0, 700, 0},    {"Home", false, 0, 0, 0},
                        {"End", true, 250, 250, 0x8D}, {"Home", true, 120, 120, 0x8C},
                        {"End", true, 5000, 700, 0x8D}, {"Home", true, -40, 0, 0x8C}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.key) + (c.policy ? " with a policy" : ""));
    WidgetNode& s = at(static_cast<std::size_t>(scroll));
    // The flag and the hook are set and cleared together, so a case without a policy falls back to
    // the built-in jump.
    s.scrollPolicy = c.policy ? 1 : 0;
    s.policyHook = c.policy ? reinterpret_cast<const void*>(&jumpPolicy) : nullptr;
    gJumpKinds.clear();
    gJumpAnswer = c.answer;
    // Read anew for every case, so each jump has to raise the generation itself.
    const std::uint64_t generation = input().semanticsGeneration;
    ASSERT_EQ(key(c.key), PlatformError::Success);
    EXPECT_FLOAT_EQ(at(static_cast<std::size_t>(scroll)).value, c.value);
    if (c.policy) {
      EXPECT_EQ(gJumpKinds, std::vector<std::uint8_t>{c.kind}) << "one jump request, for the vertical axis";
    } else {
      EXPECT_TRUE(gJumpKinds.empty());
    }
    EXPECT_GE(input().semanticsGeneration, generation + 1);
  }
}

TEST_F(ControlKeysTest, ATypedSpaceIsTakenByAFocusedCheckbox) {
  node(root_, kCheckbox, 2, {0, 0, 20, 20});
  focusOn(2);
  GpuSurfaceInputPayload e{};
  // A text event has no key name, so the space has to be recognised from its text. A letter typed
  // at the same checkbox is not taken.
  e.kind = 8;
  e.text = Text(" ");
  EXPECT_TRUE(focusedControlTakesKey(*state_, 0, e));
  e.text = Text("a");
  EXPECT_FALSE(focusedControlTakesKey(*state_, 0, e));
}

TEST_F(ControlKeysTest, SwitchThumbTravelAndItsSlide) {
  state_->views[0].paintSettings = kDefaultPaintContext;  // density 1
  const std::size_t s = node(root_, kSwitch, 2, {0, 0, 60, 24});
  SwitchThumb t = switchThumbTravel(*state_, 0, 2);
  ASSERT_EQ(t.present, 1);
  EXPECT_FLOAT_EQ(t.travel, 20);
  // Only the height of the layout frame changes, from 24 to 30, and the travel grows from 20 to
  // 28.5 at the same width.
  at(s).layoutFrame = {0, 0, 60, 30};
  t = switchThumbTravel(*state_, 0, 2);
  EXPECT_FLOAT_EQ(t.travel, 28.5f);
  at(s).layoutFrame = {0, 0, 60, 24};
  // A duration above zero turns the slide on; the frame is first put back so that the travel is 20
  // again.
  state_->views[0].paintSettings.longMotionDurationMs = 200;
  // The last frame was compiled long ago; the slide starts at the later of the two clocks.
  frame::canvasRenderState(*state_, 0, true)->compiledTimestampNs = 1'000'000;
  state_->views[0].gpu.timestampNs = 5'000'000'000;
  state_->views[0].gpu.inputTimestampNs = 7'000'000'000;
  focusOn(2);
  ASSERT_EQ(key("space"), PlatformError::Success);
  const CanvasRenderState* render = frame::canvasRenderState(*state_, 0, true);
  ASSERT_EQ(render->motionCount, 1u);
  // The motion key is the widget id times 16 plus 3, here 35.
  EXPECT_EQ(render->motions[0].elementId, 2u * 16 + 3);
  // The switch is already in its new state when the slide starts, so the motion begins at minus
  // the travel and brings the thumb to its final place.
  EXPECT_FLOAT_EQ(render->motions[0].matrixFrom.e, -20) << "turned on: the thumb slides in from the off side";
  EXPECT_EQ(render->motions[0].startTimeNs, 7'000'000'000u) << "the input clock is the later";
  // The input clock still says 7 s, so the frame clock at 9 s now decides the start.
  state_->views[0].gpu.timestampNs = 9'000'000'000;
  ASSERT_EQ(key("space"), PlatformError::Success);
  EXPECT_EQ(render->motions[0].startTimeNs, 9'000'000'000u) << "the frame clock is the later";
  EXPECT_FLOAT_EQ(render->motions[0].matrixFrom.e, 20) << "turned off: from the on side";
  // With a zero duration a toggle removes the slide still stored for this thumb instead of leaving
  // it to run.
  state_->views[0].paintSettings.longMotionDurationMs = 0;
  ASSERT_EQ(key("space"), PlatformError::Success);
  EXPECT_EQ(frame::canvasRenderState(*state_, 0, true)->motionCount, 0u) << "motions off remove the slide";
  at(s).disabled = 1;
  EXPECT_EQ(switchThumbTravel(*state_, 0, 2).present, 0);
}


// Control query owners for a switch's geometry: the built-in rules with their thumbs moved to x 3
// (off) and 33 (on), or without thumbs.
std::size_t ownThumbs(const void* question, std::size_t length, void* answer, std::size_t capacity) {
  // The built-in program answers first and only the wanted fields are then overwritten, so the
  // rest of the answer stays valid. The x of the off thumb is at byte 24 and that of the on thumb
  // at 40, which makes the travel 33 - 3 = 30.
  const std::size_t n = paint::testing_programs::builtinControlQueryProgram(question, length, answer, capacity);
  auto* a = static_cast<std::uint8_t*>(answer);
  if (length == paint::control_geometry_wire::kRequestSize && static_cast<const std::uint8_t*>(question)[2] == 1)
    putF(a + 24, 3), putF(a + 40, 33);
  return n;
}
std::size_t noThumbs(const void* question, std::size_t length, void* answer, std::size_t capacity) {
  const std::size_t n = paint::testing_programs::builtinControlQueryProgram(question, length, answer, capacity);
  auto* a = static_cast<std::uint8_t*>(answer);
  // Other questions keep the built-in answer. For this one, the 32 bytes from 24, which hold both
  // thumb rectangles, are zeroed along with the change to the word at byte 4.
  if (length == paint::control_geometry_wire::kRequestSize && static_cast<const std::uint8_t*>(question)[2] == 1) {
    put32(a + 4, 1);
    std::memset(a + 24, 0, 32);
  }
  return n;
}

TEST_F(ControlKeysTest, TheControlQueryOwnersSwitchGeometryGivesTheThumbTravel) {
  // The fractional left edge and the odd width make rounding matter in the snapped pass, where the
  // owner's path and the built-in path must still agree.
  node(root_, kSwitch, 2, {0.3f, 0, 61, 30});
  PaintContext snapped = kDefaultPaintContext;
  snapped.snapGeometry = 1;
  snapped.scale = 1.5f;
  snapped.density = 2;
  for (const PaintContext& settings : {kDefaultPaintContext, snapped}) {
    SCOPED_TRACE(testing::Message() << "scale " << settings.scale);
    PaintContext& pc = state_->views[0].paintSettings;
    // Assigning the whole context also drops the hook the previous pass left behind, so the plain
    // travel is measured before any owner is installed.
    pc = settings;
    const SwitchThumb plain = switchThumbTravel(*state_, 0, 2);
    ASSERT_EQ(plain.present, 1);
    pc.controlQueryHook = paint::paintHookSlot(paint::testing_programs::builtinControlQueryProgram);
    const SwitchThumb owned = switchThumbTravel(*state_, 0, 2);
    ASSERT_EQ(owned.present, 1);
    EXPECT_FLOAT_EQ(owned.travel, plain.travel) << "the built-in rule's thumbs are the built-in travel apart";
    pc.controlQueryHook = paint::paintHookSlot(ownThumbs);
    // The result is 30 in both passes, so the owner's positions are used as given, without being
    // scaled again.
    EXPECT_FLOAT_EQ(switchThumbTravel(*state_, 0, 2).travel, 30);
    pc.controlQueryHook = paint::paintHookSlot(noThumbs);
    EXPECT_EQ(switchThumbTravel(*state_, 0, 2).present, 0) << "an answer without thumbs has no travel";
  }
}

}  // namespace
}  // namespace ui::input
