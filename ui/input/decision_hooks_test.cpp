/*
 * Checks that decisions taken through a view program match the built-in tables, that the request
 * bytes stay at fixed positions, and that a disallowed answer ends the process. The test programs
 * are plain functions reached through a pointer, so they talk to the tests through static members:
 * the tests set what to answer, and the programs record the bytes they were sent. The first tests
 * call the decision functions directly. The fixture tests build a small widget tree, switch
 * viewProgram between null and a test program, and compare the outcomes of whole routes and key
 * presses.
 */
#include "ui/input/decision_hooks.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "ui/input/accessibility_actions.h"
#include "ui/input/activation_program.h"
#include "ui/input/input_dispatch.h"
#include "ui/input/input_test_support.h"
#include "ui/input/surface_hooks.h"
#include "ui/input/view_program_test_support.h"
#include "ui/runtime/packet_fields.h"

namespace ui::input {
namespace {

namespace kf = keyboard_focus;
namespace dd = drag_decision;

// A test program standing in for an application's view program: it reads each decision question
// back from its bytes alone and answers it by the built-in tables, counting the questions.
struct BuiltInDecisions {
  static inline int calls = 0;
  static std::size_t program(const void* question, std::size_t length, void* answer, std::size_t) {
    // Counts program calls alone; a decision with a null program never gets here, which is what
    // lets the sweep below check its total.
    ++calls;
    return builtInDecisions(static_cast<const std::uint8_t*>(question), length, static_cast<std::uint8_t*>(answer));
  }
};
const void* const kProgram = reinterpret_cast<const void*>(&BuiltInDecisions::program);

TEST(DecisionHooksTest, ABuiltInRuleProgramAnswersEveryQuestionAsTheTables) {
  // The last entry, 63, matters most: it is the kind whose wire value differs from its own code.
  const std::uint8_t kinds[] = {0, 7, 8, 11, 12, 13, 24, 31, 32, 33, 41, 42, 44, 46, 48, 59, 63};
  int asked = 0;
  for (std::uint8_t family = 0; family <= 8; ++family)
    for (std::uint8_t phase = 0; phase <= 5; ++phase)
      for (std::uint8_t op = 0; op <= 18; op += 3)
        for (std::uint8_t m : {std::uint8_t{0}, std::uint8_t{1}, std::uint8_t{2}, std::uint8_t{5}})
          for (std::uint16_t flags : {std::uint16_t{0}, std::uint16_t{1}, std::uint16_t{2}, std::uint16_t{3}, std::uint16_t{0x41}})
            for (std::size_t k = 0; k < std::size(kinds); k += 2) {
              FocusQuestion f{};
              f.family = family, f.phase = phase, f.op = op, f.modifiers = m, f.flags = flags;
              // k steps by 2, so k1 is present at 0, 4, 8, 12 and 16 and absent in between. At k =
              // 16 it is a present 63, sent as 0, and the answer must still equal the table's for
              // 63.
              f.k1 = kinds[k], f.k1Present = k % 4 == 0 ? 1 : 0;
              f.k2 = static_cast<std::uint16_t>(0x100 + kinds[(k + 5) % std::size(kinds)]);
              // k3 is absent at k = 0, 6 and 12, so absent and present third kinds are both sent.
              f.k3 = k % 3 == 0 ? 0 : static_cast<std::uint16_t>(0x100 + kinds[(k + 9) % std::size(kinds)]);
              // The table's direct answer is the reference for both routes: through the bytes and
              // back, and through the null fallback.
              const std::uint8_t want = decideKeyboardFocus(f);
              ASSERT_EQ(decideKeyboardFocusFor(kProgram, f), want);
              ASSERT_EQ(decideKeyboardFocusFor(nullptr, f), want);
              ++asked;
            }
  for (std::uint8_t family = 0; family <= 8; ++family)
    for (std::uint8_t phase = 0; phase <= 4; ++phase)
      for (std::uint8_t flags = 0; flags < 16; ++flags)
        for (std::uint8_t extra : {std::uint8_t{0}, std::uint8_t{1}})
          for (float d : {0.0f, 3.0f, -6.0f, 6.0f, 20.0f}) {
            // dy is half of dx, so the two distances differ whenever d is not 0 and a swap of
            // their offsets can show up.
            const std::uint8_t want = decideDrag(family, phase, flags, extra, d, d / 2);
            ASSERT_EQ(decideDragFor(kProgram, family, phase, flags, extra, d, d / 2), want);
            ASSERT_EQ(decideDragFor(nullptr, family, phase, flags, extra, d, d / 2), want);
          }
  // The product is the size of the drag sweep: 9 families, 5 phases, 16 flag values, 2 extras and
  // 5 distances, 7200 in all. Equality means the program was asked exactly once per question.
  EXPECT_EQ(BuiltInDecisions::calls, asked + 9 * 5 * 16 * 2 * 5);
}

TEST(DecisionHooksTest, TheQuestionsArePinned) {
  // Static, because the lambda below must capture nothing to convert to a function pointer, yet
  // still has to write here.
  static std::vector<std::uint8_t> seen;
  const ExtensionHook capture = [](const void* q, std::size_t length, void* a, std::size_t) -> std::size_t {
    seen.assign(static_cast<const std::uint8_t*>(q), static_cast<const std::uint8_t*>(q) + length);
    // 1 is allowed for both questions sent here, keyboard family 2 and drag family 2, so the call
    // returns and the bytes can be inspected.
    static_cast<std::uint8_t*>(a)[0] = 1;
    return 1;
  };
  FocusQuestion f{};
  // Each field has its own value so that a swapped offset shows. k1 is a present 63 and arrives as
  // 0, k2 arrives as 12, and the absent k3 arrives as 63.
  f.family = 2, f.phase = 3, f.op = 4, f.modifiers = 5, f.k1 = 63, f.k1Present = 1, f.k2 = 0x100 + 12, f.k3 = 0;
  f.flags = 0x0203;
  EXPECT_EQ(decideKeyboardFocusFor(reinterpret_cast<const void*>(capture), f), 1);
  // The last two bytes are the flags 0x0203 with the low byte first: 3, then 2.
  EXPECT_EQ(seen, (std::vector<std::uint8_t>{34, 2, 3, 4, 5, 0, 12, 63, 3, 2}));
  f.k1Present = 0;
  (void)decideKeyboardFocusFor(reinterpret_cast<const void*>(capture), f);
  EXPECT_EQ(seen[kf::kKind1At], 63) << "an absent first kind";
  EXPECT_EQ(decideDragFor(reinterpret_cast<const void*>(capture), 2, 1, 9, 1, 1.5f, -2.0f), 1);
  // Stops the test on a wrong length, since the lines below index up to byte 15.
  ASSERT_EQ(seen.size(), 16u);
  EXPECT_EQ(std::vector<std::uint8_t>(seen.begin(), seen.begin() + 8), (std::vector<std::uint8_t>{35, 2, 1, 9, 1, 0, 0, 0}));
  EXPECT_EQ(getF(&seen[8]), 1.5f);
  EXPECT_EQ(getF(&seen[12]), -2.0f);
}

// Writes one byte whatever `size` says, so a test can report a wrong answer length without writing
// past the one-byte buffer.
struct Fixed {
  static inline std::uint8_t value = 0;
  static inline std::size_t size = 1;
  static std::size_t program(const void*, std::size_t, void* a, std::size_t) {
    static_cast<std::uint8_t*>(a)[0] = value;
    return size;
  }
};

TEST(DecisionHooksTest, AnswersOutsideTheFamilysSetEndTheProcess) {
  // In this style the death test runs in a freshly started process that repeats the test up to the
  // dying statement, so the static answer is set again there.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const void* p = reinterpret_cast<const void*>(&Fixed::program);
  struct Case {
    std::uint8_t family, value;
    bool valid;
  };
  // Most pairs sit on a family's limit and one past it, such as 8 and 9 for family 0. Family 6
  // tries 2, which lies in the gap between 1 and 7; families 7 and 9 reach the default.
  const Case keyboard[] = {{0, 8, true}, {0, 9, false}, {1, 2, true}, {2, 3, false}, {3, 1, true}, {4, 2, false},
                           {5, 18, true}, {5, 19, false}, {6, 7, true}, {6, 2, false}, {7, 1, true}, {9, 2, false}};
  for (const Case& c : keyboard) {
    SCOPED_TRACE(testing::Message() << "keyboard family " << int(c.family) << " answer " << int(c.value));
    Fixed::value = c.value, Fixed::size = 1;
    FocusQuestion f{};
    f.family = c.family;
    if (c.valid) EXPECT_EQ(decideKeyboardFocusFor(p, f), c.value);
    else EXPECT_DEATH((void)decideKeyboardFocusFor(p, f), "invalid compiled keyboard focus result");
  }
  // The value 0 is allowed for family 0, so the length of 2 alone causes the failure.
  Fixed::value = 0, Fixed::size = 2;
  EXPECT_DEATH((void)decideKeyboardFocusFor(p, FocusQuestion{}), "invalid compiled keyboard focus result");
  // Rejected values inside a gap, such as 5 for family 1 or 1 for family 3, would pass a plain
  // upper-bound check.
  const Case drag[] = {{0, 19, true}, {0, 4, false}, {1, 71, true}, {1, 5, false}, {2, 1, true}, {2, 2, false},
                       {3, 3, true}, {3, 1, false}, {5, 2, true}, {5, 3, false}, {6, 32, true}, {6, 1, false},
                       {7, 5, true}, {7, 2, false}, {8, 1, true}, {8, 2, false}};
  for (const Case& c : drag) {
    SCOPED_TRACE(testing::Message() << "drag family " << int(c.family) << " answer " << int(c.value));
    Fixed::value = c.value, Fixed::size = 1;
    if (c.valid) EXPECT_EQ(decideDragFor(p, c.family, 0, 0, 0, 0, 0), c.value);
    else EXPECT_DEATH((void)decideDragFor(p, c.family, 0, 0, 0, 0, 0), "invalid compiled drag decision");
  }
  // Again an allowed value with a wrong length, this time 0; the expected text is the one for
  // size, not the one for the decision.
  Fixed::value = 0, Fixed::size = 0;
  EXPECT_DEATH((void)decideDragFor(p, 0, 0, 0, 0, 0, 0), "invalid compiled drag result size");
}

// A release over a text widget inside a button: the press target survives unless the text holds
// a selection spanning a byte; a view program answering by that rule routes the same.
class SelectionPressTest : public InputFixture {
 protected:
  // Resolves the route for a point without running any action, so a test can repeat it at the same
  // spot with and without a program.
  InputRoute release(float x, float y) {
    GpuSurfaceInputPayload p{};
    p.windowId = 1;
    p.label = Text(std::string_view("canvas"));
    p.kind = 1;
    p.x = x, p.y = y;
    return resolveInputRoute(*state_, p);
  }
  static inline std::vector<std::uint8_t> seen;
  // Below 0 the program applies the rule from the flags; from 0 up the number itself is the
  // answer, allowed or not.
  static inline int fixed = -1;
  static std::size_t program(const void* question, std::size_t length, void* answer, std::size_t) {
    const auto* q = static_cast<const std::uint8_t*>(question);
    seen.assign(q, q + length);
    auto* a = static_cast<std::uint8_t*>(answer);
    a[0] = fixed >= 0 ? static_cast<std::uint8_t>(fixed)
                      : (q[selection_press::kFlagsAt] & selection_press::kSpans) != 0 ? 0 : 1;
    return 1;
  }
};

TEST_F(SelectionPressTest, TheProgramDecidesWhetherAReleaseKeepsItsPressTarget) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const int root = static_cast<int>(node(-1, 0, 1));
  const int button = static_cast<int>(node(root, 31, 28, {0, 0, 100, 40}));
  // The text fills the whole button, so a release at (10, 10) hits the text, 126, while the press
  // target is the button around it, 28.
  const std::size_t text = node(button, 26, 126, {0, 0, 100, 40});
  struct Case {
    bool present;
    std::uint64_t anchor, focus;
  };
  // No selection, a caret at 2, and a selection from 1 to 4. Only the last drops the press target.
  for (const Case& c : {Case{false, 0, 0}, Case{true, 2, 2}, Case{true, 1, 4}}) {
    SCOPED_TRACE(testing::Message() << c.present << " " << c.anchor << "-" << c.focus);
    at(text).selection.present = c.present ? 1 : 0;
    at(text).selection.anchor = c.anchor, at(text).selection.focus = c.focus;
    // The route without a program comes first and serves as the expected result for the one with
    // it.
    state_->views[0].viewProgram = nullptr;
    const InputRoute plain = release(10, 10);
    ASSERT_EQ(plain.hit.widgetId, 126u);
    state_->views[0].viewProgram = reinterpret_cast<const void*>(&program);
    fixed = -1;
    const InputRoute asked = release(10, 10);
    EXPECT_EQ(asked.pressTarget.present, plain.pressTarget.present);
    EXPECT_EQ(plain.pressTarget.present, c.anchor == c.focus ? 1 : 0);
    ASSERT_EQ(seen.size(), 5u);
    EXPECT_EQ(seen[0], 32);
    EXPECT_EQ(seen[1], 3) << "the release phase";
    // Expected flags worked out apart from the code under test: 3 with no selection, 15 for the
    // caret and 63 for the span.
    const std::uint8_t owner = c.present ? 4 | 8 : 0, spans = c.anchor != c.focus ? 16 | 32 : 0;
    EXPECT_EQ(seen[2], 1 | 2 | owner | spans);
    EXPECT_EQ(seen[3] | seen[4] << 8, 26);
  }
  // The text still holds the 1 to 4 selection, for which the rule answers 0, so keeping the button
  // can come only from the program's 1.
  fixed = 1;
  EXPECT_EQ(release(10, 10).pressTarget.widgetId, 28u) << "the program keeps the button";
  fixed = 2;
  EXPECT_DEATH((void)release(10, 10), "invalid compiled selection press result");
}

class KeyboardParticipationTest : public InputFixture {
 protected:
  static inline std::vector<std::uint8_t> seen;
  static inline int fixed = -1;
  // The built-in rule from the request bytes, or a fixed answer.
  static std::size_t program(const void* question, std::size_t length, void* answer, std::size_t) {
    namespace kp = keyboard_participation;
    const auto* q = static_cast<const std::uint8_t*>(question);
    seen.assign(q, q + length);
    const std::uint8_t f = q[kp::kFlagsAt];
    // Rebuilds the built-in rule from the request alone; it can match only if the flags and the
    // two kind bytes carry everything that rule needs.
    const bool rule = (f & kp::kWidget) != 0 && (f & kp::kAlreadyTarget) == 0 && (f & kp::kExists) != 0 &&
                      (f & kp::kTreeItem) == 0 && (q[kp::kKindAt] | q[kp::kKindAt + 1] << 8) == 42;
    static_cast<std::uint8_t*>(answer)[0] = fixed >= 0 ? static_cast<std::uint8_t>(fixed) : rule ? 1 : 0;
    return 1;
  }
};

TEST_F(KeyboardParticipationTest, AListItemPressedByKeyBecomesTheKeyboardTarget) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const int root = static_cast<int>(node(-1, 0, 1));
  const int list = static_cast<int>(node(root, 7, 2, {0, 0, 100, 100}));
  node(list, 42, 5, {0, 0, 100, 20});
  const std::size_t tree = node(list, 42, 6, {0, 20, 100, 20});
  // Same kind as item 5, so the role is the one thing that keeps 6 from taking part.
  at(tree).semanticRole = static_cast<std::uint8_t>(SemanticRole::treeitem);
  node(root, 31, 7, {0, 50, 40, 20});
  // Covers no widget, a plain item, a tree item, a button and an id that is not in the tree.
  const std::uint64_t ids[] = {0, 5, 6, 7, 999};
  for (int round = 0; round < 2; ++round) {
    // In the second round item 5 already is the target, so even it must answer false.
    input().focusedTextInputId = round == 0 ? 0 : 5;
    for (std::uint64_t id : ids) {
      SCOPED_TRACE(testing::Message() << "round " << round << " id " << id);
      state_->views[0].viewProgram = nullptr;
      const bool plain = keyboardParticipates(*state_, 0, id, true);
      EXPECT_EQ(plain, id == 5 && round == 0);
      state_->views[0].viewProgram = reinterpret_cast<const void*>(&program);
      fixed = -1;
      EXPECT_EQ(keyboardParticipates(*state_, 0, id, true), plain);
    }
  }
  (void)keyboardParticipates(*state_, 0, 6, false);
  // Widget, exists and tree item add up to 13. Item 6 is not the target, which is still 5, and
  // byte 1 is 0 because `pressing` is false.
  EXPECT_EQ(seen, (std::vector<std::uint8_t>{33, 0, 1 | 4 | 8, 42, 0}));
  input().focusedTextInputId = 6;
  (void)keyboardParticipates(*state_, 0, 6, true);
  EXPECT_EQ(seen, (std::vector<std::uint8_t>{33, 1, 1 | 2 | 4 | 8, 42, 0}));
  (void)keyboardParticipates(*state_, 0, 0, true);
  // With id 0 the program is still asked, and the flags and kind are all 0 although a target is
  // set.
  EXPECT_EQ(seen, (std::vector<std::uint8_t>{33, 1, 0, 0, 0}));
  fixed = 1;
  // Widget 7 is a button, which the built-in rule refuses, so a true result has to come from the
  // program.
  EXPECT_TRUE(keyboardParticipates(*state_, 0, 7, true)) << "the program's answer stands";
  fixed = 2;
  EXPECT_DEATH((void)keyboardParticipates(*state_, 0, 7, true), "invalid compiled keyboard participation result");

  // From here the built-in rule works inside a real key press, starting with no target.
  state_->views[0].viewProgram = nullptr;
  input().focusedTextInputId = 0;
  ASSERT_EQ(pressWidgetKey(*state_, descriptor_, 0, 5, "x"), PlatformError::Success);
  EXPECT_EQ(input().focusedWidgetId, 5u);
  EXPECT_EQ(input().focusedTextInputId, 5u) << "the keys typed next go to the list item";
  ASSERT_EQ(pressWidgetKey(*state_, descriptor_, 0, 7, "x"), PlatformError::Success);
  // Pressing the key on the button also clears the target that item 5 had just gained.
  EXPECT_EQ(input().focusedTextInputId, 0u) << "a button does not take typed keys";
}

// An arrow down on a button goes into the menu the view program's menu table anchors to it.
class AnchoredMenuTest : public InputFixture {
 protected:
  static inline std::uint16_t menuOfButton = kNoSurfaceIndex;
  static inline std::size_t button = 0;
  static std::size_t program(const void* question, std::size_t length, void* answer, std::size_t capacity) {
    const auto* q = static_cast<const std::uint8_t*>(question);
    auto* a = static_cast<std::uint8_t*>(answer);
    // The length is tested before the bytes are read. Every answer byte starts as 0xFF; then the
    // button's entry, at 2 + 6 * its node index, is filled in. For index 1 that is byte 8.
    if (length >= surface_scope::kHead && (q[0] | q[1] << 8) == surface_scope::kMenus) {
      std::memset(a, 0xFF, capacity);
      put16(a + 2 + 6 * button, menuOfButton);
      return capacity;
    }
    // A button activates with Enter and Space only; an arrow activates nothing.
    if (length == activation_request::kSize && q[0] == activation_request::kFamily)
      return a[0] = q[activation_request::kKeyAt] == 1 || q[activation_request::kKeyAt] == 2 ? 1 : 0, 1;
    // Everything else gets the built-in answer, so the menu table is what the test varies.
    return BuiltInDecisions::program(question, length, answer, capacity);
  }
};

TEST_F(AnchoredMenuTest, TheMenuTableNamesTheMenuAnArrowEnters) {
  const int root = static_cast<int>(node(-1, 0, 1));
  button = node(root, 31, 2, {0, 0, 60, 20});
  const std::size_t first = node(static_cast<int>(button), 24, 3, {0, 20, 80, 40});
  node(static_cast<int>(first), 41, 4, {0, 20, 80, 20});
  const std::size_t second = node(static_cast<int>(button), 24, 5, {0, 20, 80, 40});
  node(static_cast<int>(second), 41, 6, {0, 20, 80, 20});
  // Both menus share a parent and a rectangle, which leaves their order in the tree to decide when
  // no program is set.
  at(first).anchored = at(second).anchored = 1;
  ASSERT_EQ(pressWidgetKey(*state_, descriptor_, 0, 2, "arrowdown"), PlatformError::Success);
  EXPECT_EQ(input().focusedWidgetId, 6u) << "without a program: of two anchored menus on one layer, the later";
  state_->views[0].viewProgram = reinterpret_cast<const void*>(&program);
  // Names the first menu because the built-in choice is the second; focus on 4 then shows that the
  // table was used.
  menuOfButton = static_cast<std::uint16_t>(first);
  ASSERT_EQ(pressWidgetKey(*state_, descriptor_, 0, 2, "arrowdown"), PlatformError::Success);
  EXPECT_EQ(input().focusedWidgetId, 4u) << "the menu the program names";
}

}  // namespace
}  // namespace ui::input
