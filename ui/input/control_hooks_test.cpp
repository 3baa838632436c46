/*
 * Checks that a widget's policy hook and the built-in key rules can stand in for each other, and
 * that the bytes passed between them keep their layout. Requests go through decideKeyboardControl
 * or the ask functions, once by the rules and once by a program in policyHook, and the results are
 * compared. Capturing hooks record the question bytes, and fixed hooks send malformed answers that
 * must end the process. The fixture tests run the same exchange through whole key and pointer
 * sequences. Hooks here keep their data in statics, because a plain function pointer carries no
 * context.
 */
#include "ui/input/control_hooks.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "ui/input/pointer_policies.h"
#include "ui/input/policy_test_support.h"
#include "ui/input/policy_program_test_support.h"
#include "ui/runtime/packet_fields.h"

namespace ui::input {
namespace {


// Phase stays 0 and control, option and command stay off from the value initialisation;
// decideKeyboardControl turns down a request that differs in one of these before it looks at the
// widget.
KeyControlRequest keyDown(std::string_view key, bool shift = false) {
  KeyControlRequest r{};
  r.key = key;
  r.shift = shift;
  r.present = 1;
  return r;
}

WidgetNode widget(std::uint8_t kind, float value = 0, WidgetRect frame = {0, 0, 100, 40}) {
  WidgetNode n{};
  n.id = 5;
  n.kind = kind;
  n.value = value;
  // Both rectangles get the same value, so rules that read the frame and rules that read the
  // layout frame see one geometry.
  n.frame = n.layoutFrame = frame;
  return n;
}

// Floats are compared exactly, so a value or delta computed by a program has to come back bit for
// bit equal in effect, with no rounding allowance.
void expectSame(const KeyboardControlResult& a, const KeyboardControlResult& b) {
  EXPECT_EQ(a.handled, b.handled);
  EXPECT_EQ(a.action, b.action);
  EXPECT_EQ(a.value, b.value);
  EXPECT_EQ(a.valuePresent, b.valuePresent);
  EXPECT_EQ(a.deltaX, b.deltaX);
  EXPECT_EQ(a.deltaY, b.deltaY);
  EXPECT_EQ(a.activates, b.activates);
  EXPECT_EQ(a.toggles, b.toggles);
  EXPECT_EQ(a.selects, b.selects);
  EXPECT_EQ(a.increases, b.increases);
  EXPECT_EQ(a.decreases, b.decreases);
}

TEST(ControlHooks, ABuiltInRuleProgramDecidesEveryKeyAsTheBuiltInRules) {
  // The sliders sit near the ends on purpose: from 0.95 a shifted right arrow asks for 1.05 and
  // must give 1, and from 0 a left arrow must give 0 while still reporting a decrease.
  std::vector<WidgetNode> nodes = {widget(31), widget(33), widget(34), widget(38), widget(14), widget(47),
                                   widget(49), widget(50), widget(32), widget(48), widget(42), widget(41),
                                   widget(44), widget(46), widget(51, 0.95f), widget(51, 0.0f), widget(58, 0.3f),
                                   widget(3),  widget(6),  widget(7),  widget(4),  widget(5),  widget(0)};
  // push_back stores a copy, so the same variable can supply first the collapsed and then the
  // expanded tree item.
  WidgetNode tree = widget(42);
  tree.semanticRole = static_cast<std::uint8_t>(SemanticRole::treeitem);
  tree.expandedPresent = 1;
  nodes.push_back(tree);
  tree.expandedValue = 1;
  nodes.push_back(tree);
  // An expanded popup must leave the up and down arrows unhandled, where the collapsed widget(34)
  // above takes them.
  WidgetNode expandedPopup = widget(34);
  expandedPopup.expandedPresent = expandedPopup.expandedValue = 1;
  nodes.push_back(expandedPopup);
  WidgetNode virtualList = widget(3);
  virtualList.virtualized = 1;
  nodes.push_back(virtualList);
  // The plain widget(6) covers axes 0; these add sideways (1) and both directions (2). The padding
  // leaves 392 by 34, so an arrow step is 137.2 across, but down it is the 24 floor, since 0.35 *
  // 34 is just 11.9.
  for (int axes = 1; axes <= 2; ++axes) {
    WidgetNode scroller = widget(6, 0, {0, 0, 400, 40});
    scroller.scrollAxes = static_cast<std::uint8_t>(axes);
    scroller.padding = {2, 3, 4, 5};
    nodes.push_back(scroller);
  }
  // Kind 0 has no case of its own and reaches the default rule, which wants press and focus
  // together.
  WidgetNode pressable = widget(0);
  pressable.actions = kActionPress | kActionFocus;
  nodes.push_back(pressable);
  WidgetNode withCommand = widget(42);
  withCommand.command = "app.open";
  withCommand.commandLength = 8;
  nodes.push_back(withCommand);
  // The mixed case exercises the case folding in keyNameIs, and the last two names match no rule,
  // so unhandled results are compared too.
  const char* keys[] = {"enter", "Space", "ArrowUp", "arrowdown", "arrowleft", "ARROWRIGHT",
                        "home",  "end",   "pageup",  "PageDown",  "a",         "tab"};
  int handled = 0;
  for (std::size_t i = 0; i < nodes.size(); ++i)
    for (const char* key : keys)
      for (bool shift : {false, true})
        for (std::uint8_t extra = 0; extra < 4; ++extra) {
          SCOPED_TRACE(testing::Message() << "node " << i << " kind " << int(nodes[i].kind) << " key " << key
                                          << " shift " << shift << " extra " << int(extra));
          KeyControlRequest q = keyDown(key, shift);
          // The two low bits of extra run through the four combinations of these switches.
          q.followsFocus = extra & 1u;
          q.arrowsSelect = (extra >> 1) & 1u;
          const KeyboardControlResult plain = decideKeyboardControl(nodes[i], q);
          WidgetNode hooked = nodes[i];
          hooked.policyHook = reinterpret_cast<const void*>(&BuiltInPolicy::program);
          expectSame(decideKeyboardControl(hooked, q), plain);
          handled += plain.handled;
        }
  // Without this count the test could pass with both sides answering "unhandled" for everything.
  EXPECT_GT(handled, 200) << "the table reaches the rules";
}

TEST(ControlHooks, TheQuestionsArePinned) {
  static std::vector<std::uint8_t> seen;
  static std::uint8_t reply[16];
  static std::size_t replySize;
  // The lambda captures nothing, which is what lets it convert to a hook pointer. Set reply and
  // replySize before each call; seen holds just the latest question.
  const ExtensionHook capture = [](const void* q, std::size_t length, void* a, std::size_t) -> std::size_t {
    seen.assign(static_cast<const std::uint8_t*>(q), static_cast<const std::uint8_t*>(q) + length);
    std::memcpy(a, reply, replySize);
    return replySize;
  };
  WidgetNode list = widget(42);
  list.policyHook = reinterpret_cast<const void*>(capture);
  list.semanticRole = static_cast<std::uint8_t>(SemanticRole::treeitem);
  list.command = "x";
  list.commandLength = 1;
  list.focusable = 1;
  list.actions = kActionPress;
  list.virtualized = 1;
  list.expandedPresent = list.expandedValue = 1;
  KeyControlRequest q = keyDown("end");
  q.followsFocus = q.arrowsSelect = 1;
  // Answer code 3 is read back as select, and flags 5 (4 + 1) as selects together with activates.
  reply[0] = 3, reply[1] = 5, replySize = 2;
  const KeyboardControlResult selected = decideKeyboardControl(list, q);
  ASSERT_EQ(seen.size(), 5u);
  EXPECT_EQ(seen[kc::kOperationAt], 15);
  EXPECT_EQ(seen[kc::kClassAt], 11);
  EXPECT_EQ(seen[kc::kKeyAt], 8);
  // The seven low bits are all on (127). The expansion state travels in a byte of its own, where
  // present and expanded reads 2.
  EXPECT_EQ(seen[kc::kFlagsAt], 127);
  EXPECT_EQ(seen[kc::kExpansionAt], 2);
  EXPECT_EQ(selected.action, ControlAction::select);
  EXPECT_EQ(selected.selects, 1);
  EXPECT_EQ(selected.activates, 1);

  WidgetNode scroller = widget(6, 0.25f, {10, 10, 200, 100});
  scroller.padding = {1, 2, 3, 4};
  scroller.scrollAxes = 2;
  scroller.policyHook = reinterpret_cast<const void*>(capture);
  // Clears what the two-byte answer left behind, since all 16 bytes are now sent and checked.
  std::memset(reply, 0, sizeof reply);
  reply[sc::kActionAt] = 2;
  reply[sc::kDirectionAt] = 1;
  putF(reply + sc::kDeltaYAt, 33);
  replySize = 16;
  const KeyboardControlResult scrolled = askStepControl(scroller, 3, keyDown("pagedown", true));
  ASSERT_EQ(seen.size(), 17u);
  EXPECT_EQ(seen[sc::kOperationAt], 18);
  EXPECT_EQ(seen[sc::kClassAt], 18);
  EXPECT_EQ(seen[sc::kModeAt], 3);
  EXPECT_EQ(seen[sc::kKeyAt], 10);
  EXPECT_EQ(seen[sc::kFlagsAt], 1 | 8);
  EXPECT_EQ(getF(seen.data() + sc::kValueAt), 0.0f) << "only sliders and separators send their value";
  // Padding is given as top, right, bottom, left, so the extents are 200 - 4 - 2 = 194 and 100 - 1
  // - 3 = 96.
  EXPECT_EQ(getF(seen.data() + sc::kExtentXAt), 200.0f - 4 - 2);
  EXPECT_EQ(getF(seen.data() + sc::kExtentYAt), 100.0f - 1 - 3);
  EXPECT_EQ(scrolled.action, ControlAction::scrollBy);
  EXPECT_EQ(scrolled.deltaY, 33.0f);
  EXPECT_EQ(scrolled.increases, 1);
  (void)askStepControl(scroller, 3, keyDown("home"));
  EXPECT_EQ(getF(seen.data() + sc::kExtentXAt), 0.0f) << "Home and End send no extents";
  // The scroll answer from above is still loaded; the results are thrown away and just the
  // question is examined.
  WidgetNode slider = widget(51, 0.25f);
  slider.policyHook = reinterpret_cast<const void*>(capture);
  (void)askStepControl(slider, 0, keyDown("arrowleft"));
  EXPECT_EQ(seen[sc::kClassAt], 15);
  EXPECT_EQ(getF(seen.data() + sc::kValueAt), 0.25f);
  EXPECT_EQ(getF(seen.data() + sc::kExtentXAt), 0.0f);
}

// Programs with a fixed answer, for the broken ones.
template <std::size_t N>
struct Fixed {
  // Each N has its own array, so filling Fixed<16> leaves the bytes of Fixed<15> at zero.
  static inline std::uint8_t bytes[16];
  static std::size_t program(const void*, std::size_t length, void* a, std::size_t) {
    if (length == kc::kRequest) {  // the keyboard question hands over to the step question
      static_cast<std::uint8_t*>(a)[0] = kc::kCodeStep;
      static_cast<std::uint8_t*>(a)[1] = 0;
      return 2;
    }
    std::memcpy(a, bytes, N);
    return N;
  }
};

TEST(ControlHooksDeathTest, BrokenAnswersEndTheProcess) {
  // In this style the child process runs the test again from its start up to the death statement,
  // so the statics set on the way are rebuilt there.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct KeyCase {
    std::uint8_t code, flags;
    std::size_t size;
  };
  static KeyCase current;
  const ExtensionHook keyboard = [](const void*, std::size_t, void* a, std::size_t) -> std::size_t {
    static_cast<std::uint8_t*>(a)[0] = current.code;
    static_cast<std::uint8_t*>(a)[1] = current.flags;
    return current.size;
  };
  WidgetNode button = widget(31);
  button.policyHook = reinterpret_cast<const void*>(keyboard);
  // In order: an answer one byte short, a code out of range, activate without its flag, select
  // plus activate on a button that has no command, and a flag on the "nothing" code.
  for (const KeyCase c : {KeyCase{1, 1, 1}, KeyCase{5, 0, 2}, KeyCase{1, 0, 2}, KeyCase{3, 5, 2}, KeyCase{0, 1, 2}}) {
    current = c;
    EXPECT_DEATH((void)decideKeyboardControl(button, keyDown("enter")), "invalid compiled keyboard control result")
        << int(c.code) << " " << int(c.flags) << " " << c.size;
  }
  current = {2, 2, 2};
  EXPECT_EQ(decideKeyboardControl(button, keyDown("enter")).toggles, 1) << "a sound answer passes";

  struct StepCase {
    std::uint8_t action, direction, reserved;
    float value, dx;
    const char* text;
  };
  // The first three break the form of the answer (action, direction, reserved byte). The others
  // are well formed but contradict themselves, such as a value together with a delta, or action 0
  // with a direction.
  const StepCase steps[] = {
      {5, 0, 0, 0, 0, "invalid compiled step control result"},
      {1, 3, 0, 0, 0, "invalid compiled step control result"},
      {2, 1, 1, 0, 4, "invalid compiled step control result"},
      {1, 1, 0, NAN, 0, "invalid compiled step control arguments"},
      {1, 1, 0, 1.5f, 0, "invalid compiled step control arguments"},
      {1, 1, 0, 0.5f, 2, "invalid compiled step control arguments"},
      {2, 1, 0, 0.5f, 2, "invalid compiled step control arguments"},
      {3, 1, 0, 0, 0, "invalid compiled step control arguments"},
      {4, 0, 0, 0, 0, "invalid compiled step control arguments"},
      {0, 1, 0, 0, 0, "invalid compiled step control arguments"},
  };
  WidgetNode slider = widget(51);
  slider.policyHook = reinterpret_cast<const void*>(&Fixed<16>::program);
  for (const StepCase& s : steps) {
    // Bytes not written below, among them the vertical delta, must be zero so that each case has
    // just the one defect it lists.
    std::memset(Fixed<16>::bytes, 0, 16);
    Fixed<16>::bytes[0] = s.action;
    Fixed<16>::bytes[1] = s.direction;
    Fixed<16>::bytes[2] = s.reserved;
    putF(Fixed<16>::bytes + 4, s.value);
    putF(Fixed<16>::bytes + 8, s.dx);
    EXPECT_DEATH((void)decideKeyboardControl(slider, keyDown("arrowright")), s.text)
        << int(s.action) << " " << int(s.direction);
  }
  // The content is all zero here; the length, 15 where 16 is expected, is what gets rejected.
  slider.policyHook = reinterpret_cast<const void*>(&Fixed<15>::program);
  EXPECT_DEATH((void)decideKeyboardControl(slider, keyDown("arrowright")), "invalid compiled step control result");
}

class ControlHooksDispatchTest : public PolicyFixture {};

TEST_F(ControlHooksDispatchTest, TheBuiltInRuleProgramLeavesTheDispatchedSequenceUnchanged) {
  // Clearing first makes both runs build the same indexes and ids, so the returned vectors can be
  // compared element by element.
  const auto run = [&](bool hooked) {
    nodes_.clear();
    events_.clear();
    const int root = static_cast<int>(node(-1, 0, 1));
    const std::size_t s = node(root, 51, 2, {0, 0, 100, 20});
    at(s).value = 0.5f;
    const std::size_t box = node(root, 47, 3, {0, 30, 20, 20});
    const std::size_t accordion = node(root, 14, 4, {0, 60, 100, 20});
    const std::size_t pane = node(root, 16, 5, {0, 90, 100, 50});
    at(pane).minWidth = 30;
    for (std::size_t i : {s, box, accordion, pane})
      if (hooked) at(i).policyHook = reinterpret_cast<const void*>(&BuiltInPolicy::program);
    focusOn(2);
    EXPECT_EQ(key("arrowright", {.shift = true}), PlatformError::Success);
    EXPECT_EQ(key("home"), PlatformError::Success);
    EXPECT_EQ(key("end"), PlatformError::Success);
    focusOn(3);
    EXPECT_EQ(key("space"), PlatformError::Success);
    focusOn(4);
    EXPECT_EQ(key("enter"), PlatformError::Success);
    // The pointer road: a click on the checkbox clears it again, a press on the slider's track
    // sets it where it lands.
    EXPECT_EQ(press(10, 40), PlatformError::Success);
    EXPECT_EQ(release(10, 40), PlatformError::Success);
    const float clicked = at(box).value;
    EXPECT_EQ(press(25, 10), PlatformError::Success);
    EXPECT_EQ(release(25, 10), PlatformError::Success);
    const float pressed = at(s).value;
    // The pane is addressed by its id, 5, while applySliderValue below takes a node index. 100 -
    // 80 would leave 20, yet the width expected below is 48, which is also above minWidth.
    const ControlChange pulled = dragResizablePane(*state_, 0, 5, -80);
    EXPECT_EQ(pulled.error, PlatformError::Success);
    const ControlChange set = applySliderValue(*state_, 0, s, 1.7f);
    EXPECT_EQ(set.error, PlatformError::Success);
    // The order matters to the indexes checked below: slider, checkbox, accordion, pane width,
    // checkbox expansion bit, value after the click, slider after the press. Event kinds follow,
    // so a lost or reordered event also shows.
    std::vector<float> seen = {at(s).value, at(box).value, at(accordion).value, at(pane).layoutFrame.width,
                               static_cast<float>(at(box).expanded & 1u), clicked, pressed};
    for (const RecordedEvent& e : events_) seen.push_back(static_cast<float>(e.kind));
    return seen;
  };
  const std::vector<float> plain = run(false);
  EXPECT_EQ(plain[0], 1.0f);
  EXPECT_EQ(plain[1], 0.0f) << "space set the checkbox, the click cleared it";
  EXPECT_EQ(plain[2], 1.0f);
  EXPECT_EQ(plain[3], 48.0f);
  EXPECT_NE(plain[6], 1.0f) << "the press moved the slider off its end";
  // Reset right before the hooked run, so the count proves that the programs were asked and the
  // equal result is not trivial.
  BuiltInPolicy::calls = 0;
  EXPECT_EQ(run(true), plain);
  EXPECT_GT(BuiltInPolicy::calls, 8);
}

TEST_F(ControlHooksDispatchTest, AProgramsStateAnswerIsWhatTheToggleStores) {
  const ExtensionHook keepOff = [](const void* q, std::size_t length, void* a, std::size_t capacity) -> std::size_t {
    // The question's length identifies it. The state question gets one byte, 0, and the others go
    // to the built-in program, so the space key still leads to a toggle.
    if (length == state_policy::kRequest) return static_cast<std::uint8_t*>(a)[0] = 0, 1;
    return BuiltInPolicy::program(q, length, a, capacity);
  };
  const int root = static_cast<int>(node(-1, 0, 1));
  const std::size_t box = node(root, 47, 3, {0, 30, 20, 20});
  at(box).policyHook = reinterpret_cast<const void*>(keepOff);
  focusOn(3);
  ASSERT_EQ(key("space"), PlatformError::Success);
  EXPECT_EQ(at(box).value, 0.0f);
  EXPECT_EQ(at(box).expanded & 1u, 0u);
}

TEST(ControlHooksDeathTest, BrokenValueStateAndWidthAnswersEndTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  static std::uint8_t reply[4];
  static std::size_t size;
  const ExtensionHook fixed = [](const void*, std::size_t, void* a, std::size_t capacity) -> std::size_t {
    // The copy is bounded by the buffer, but the full size is reported, so a wrong length reaches
    // the check.
    std::memcpy(a, reply, std::min(size, capacity));
    return size;
  };
  WidgetNode n{};
  n.policyHook = reinterpret_cast<const void*>(fixed);
  const auto f32 = [](float v) { putF(reply, v), size = 4; };
  size = 3;
  EXPECT_DEATH((void)askSliderPolicy(n, 0.5f), "invalid compiled slider policy result");
  f32(1.5f);
  EXPECT_DEATH((void)askSliderPolicy(n, 0.5f), "invalid compiled slider policy value");
  f32(NAN);
  EXPECT_DEATH((void)askSliderPolicy(n, 0.5f), "invalid compiled slider policy value");
  f32(0.25f);
  // A value inside 0 to 1 is taken as it is, even though 0.9 was proposed.
  EXPECT_EQ(askSliderPolicy(n, 0.9f), 0.25f);
  // The kind picks the wording of the error: 47 reports a toggle, 14 an accordion.
  n.kind = 47;
  reply[0] = 2, size = 1;
  EXPECT_DEATH((void)askToggleState(n, false), "invalid toggle state policy result");
  n.kind = 14;
  EXPECT_DEATH((void)askToggleState(n, false), "invalid accordion state policy result");
  size = 2;
  EXPECT_DEATH((void)askToggleState(n, false), "invalid accordion state policy result");
  reply[0] = 0, size = 1;
  EXPECT_FALSE(askToggleState(n, false)) << "the program keeps it off";
  size = 2;
  EXPECT_DEATH((void)askResizablePaneWidth(n, 30, 100, -80), "invalid compiled resizable policy result");
  // 47.5 is over the minimum of 30 passed in and is still refused; the dispatch test above ends at
  // exactly 48.
  f32(47.5f);
  EXPECT_DEATH((void)askResizablePaneWidth(n, 30, 100, -80), "invalid compiled resizable policy width");
  f32(NAN);
  EXPECT_DEATH((void)askResizablePaneWidth(n, 30, 100, -80), "invalid compiled resizable policy width");
  // A width above the current 100 passes, although the drag is negative.
  f32(300);
  EXPECT_EQ(askResizablePaneWidth(n, 30, 100, -80), 300.0f);
}

TEST(ControlHooks, TheValueStateAndWidthQuestionsArePinned) {
  static std::vector<std::uint8_t> seen;
  // Forwarding to the built-in program gives each question a sound answer, so the checks on
  // answers do not end the test.
  const ExtensionHook capture = [](const void* q, std::size_t length, void* a, std::size_t capacity) -> std::size_t {
    seen.assign(static_cast<const std::uint8_t*>(q), static_cast<const std::uint8_t*>(q) + length);
    return BuiltInPolicy::program(q, length, a, capacity);
  };
  WidgetNode n{};
  n.policyHook = reinterpret_cast<const void*>(capture);
  (void)askSliderPolicy(n, 0.75f);
  ASSERT_EQ(seen.size(), 14u);
  EXPECT_EQ(seen[slider_policy::kPhaseAt], 0);
  EXPECT_EQ(seen[slider_policy::kFlagsAt], 0);
  EXPECT_EQ(getF(seen.data() + slider_policy::kValueAt), 0.75f);
  EXPECT_EQ(getF(seen.data() + slider_policy::kOptionalAt), 0.0f);
  EXPECT_EQ(getF(seen.data() + slider_policy::kProposedAt), 0.0f);
  n.kind = 49;
  EXPECT_FALSE(askToggleState(n, true));
  EXPECT_EQ(seen, (std::vector<std::uint8_t>{8, 1}));
  (void)askResizablePaneWidth(n, 30, 100, -8);
  // One zero byte and three four-byte floats make 13.
  ASSERT_EQ(seen.size(), 13u);
  EXPECT_EQ(seen[resizable_policy::kZeroAt], 0);
  EXPECT_EQ(getF(seen.data() + resizable_policy::kMinimumAt), 30.0f);
  EXPECT_EQ(getF(seen.data() + resizable_policy::kWidthAt), 100.0f);
  EXPECT_EQ(getF(seen.data() + resizable_policy::kDeltaAt), -8.0f);
}

}  // namespace
}  // namespace ui::input
