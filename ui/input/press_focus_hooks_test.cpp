// Press focus through a canvas view's view program: a program answering the built-in rule moves
// focus exactly as no program does, its answers decide the focus, the text-input focus, the
// focus-visible flag and whether the change is stored, broken answers end the process, and the
// request layouts are pinned here.
#include "ui/input/press_focus_hooks.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "ui/input/decision_hooks.h"
#include "ui/input/input_dispatch.h"
#include "ui/input/input_test_support.h"
#include "ui/input/view_program_test_support.h"

namespace ui::input {
namespace {

namespace pf = press_focus;

// Wire kinds of the fixture's widgets. The field's and button's numbers also appear as the kind
// byte in the pinned requests.
constexpr std::uint8_t kGroup = 0, kText = 26, kButton = 31, kField = 35;

// A test program standing in for an application's view program: the press-focus questions by
// the built-in rule read back from the request, or fixed answers; the other questions by the
// built-in rules. It keeps every press-focus request.
struct PressFocusProgram {
  // A value of -1 means the built-in rule answers; 0 or more is sent as that exact byte. They are
  // static because the program is installed as a plain function pointer, with no object to carry
  // settings.
  static inline int target = -1, commit = -1;
  // The length the program reports, whatever it actually wrote, so 2 imitates an answer of the
  // wrong size.
  static inline std::size_t size = 1;
  static inline std::vector<std::vector<std::uint8_t>> asked;
  static std::size_t program(const void* question, std::size_t length, void* answer, std::size_t) {
    const auto* q = static_cast<const std::uint8_t*>(question);
    auto* a = static_cast<std::uint8_t*>(answer);
    // Any other question goes to the built-in program and is not recorded, so the size of asked
    // counts press-focus questions alone.
    if (length != pf::kRequest || q[pf::kFamilyAt] != pf::kFamily ||
        (q[pf::kOperationAt] != pf::kTarget && q[pf::kOperationAt] != pf::kCommit))
      return builtInViewProgram(question, length, answer, 1);
    asked.emplace_back(q, q + length);
    const int fixed = q[pf::kOperationAt] == pf::kCommit ? commit : target;
    // The comma expression stores the fixed byte first and then returns size.
    if (fixed >= 0) return a[0] = static_cast<std::uint8_t>(fixed), size;
    return builtInPressFocus(q, length, a) != 0 ? size : 0;
  }
};

class PressFocusHooksTest : public InputFixture {
 protected:
  void SetUp() override {
    InputFixture::SetUp();
    // The threadsafe style runs the death test in a freshly started copy of the test binary
    // instead of only forking the current process.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Static settings outlive a test, so each one starts by resetting them.
    PressFocusProgram::target = PressFocusProgram::commit = -1;
    PressFocusProgram::size = 1;
    PressFocusProgram::asked.clear();
    // Nodes are added in order below this root: the button gets index 1 and the field index 2,
    // which at(1) and at(2) rely on. Their ids are 2 and 3.
    const int root = static_cast<int>(node(-1, kGroup, 1));
    node(root, kButton, 2, {0, 0, 50, 20});
    node(root, kField, 3, {60, 0, 80, 20});
    at(node(root, kButton, 4, {150, 0, 50, 20})).disabled = 1;
    node(root, kText, 5, {0, 40, 80, 20});
  }
  void install(bool program) {
    // A null program puts the first view back on the built-in rule.
    state_->views[0].viewProgram = program ? reinterpret_cast<const void*>(&PressFocusProgram::program) : nullptr;
  }
  // Focus on the button, shown by keyboard.
  void focusButton() {
    input().focusedWidgetId = 2;
    input().focusedTextInputId = 0;
    input().focusVisible = 1;
    input().focusVisibleWidgetId = 2;
  }
  std::vector<std::uint64_t> focusState() {
    return {input().focusedWidgetId, input().focusedTextInputId, input().focusVisible, input().focusVisibleWidgetId};
  }
};

TEST_F(PressFocusHooksTest, ABuiltInRuleProgramMovesFocusAsNoProgram) {
  // In order: the button, the field, the disabled button, the text, and a point outside all four
  // widgets.
  const float points[][2] = {{10, 10}, {70, 10}, {160, 10}, {10, 50}, {300, 200}};
  for (const auto& p : points)
    for (int from = 0; from < 2; ++from) {
      SCOPED_TRACE(testing::Message() << p[0] << "," << p[1] << " from " << from);
      std::vector<std::uint64_t> results[2];
      for (int hooked = 0; hooked < 2; ++hooked) {
        install(hooked != 0);
        // Focus is set afresh before each press, so the runs with and without a program begin
        // alike. The second start has the field holding both foci with the visible flag off.
        if (from == 0) focusButton();
        else input().focusedWidgetId = input().focusedTextInputId = 3, input().focusVisible = 0;
        ASSERT_EQ(press(p[0], p[1]), PlatformError::Success);
        ASSERT_EQ(release(p[0], p[1]), PlatformError::Success);
        results[hooked] = focusState();
        // The focused flags of the button and field nodes are compared too, so the tree must agree
        // as well as the input state.
        results[hooked].push_back(at(1).focusedState);
        results[hooked].push_back(at(2).focusedState);
      }
      EXPECT_EQ(results[1], results[0]);
    }
  install(false);
  focusButton();
  ASSERT_EQ(press(70, 10), PlatformError::Success);
  EXPECT_EQ(focusState(), (std::vector<std::uint64_t>{3, 3, 0, 0})) << "a text input takes both foci";
  // Five points from two starts make ten presses with the program, and two questions each give at
  // least 20 requests. Presses without a program record nothing.
  ASSERT_GE(PressFocusProgram::asked.size(), 2u * std::size(points) * 2);
  EXPECT_EQ(PressFocusProgram::asked.size() % 2, 0u) << "each press asks both questions, a release neither";
}

TEST_F(PressFocusHooksTest, TheProgramsAnswersDecideTheFocus) {
  install(true);
  struct Case {
    int target, commit;
    std::vector<std::uint64_t> want;  // focus, text-input focus, focus visible, focus-visible widget
  };
  // Every case presses the field, id 3, while the button, id 2, has visible focus. In the first, 8
  // + 1 moves only the focus, and the focus-visible widget drops to 0 though the flag stays 1. In
  // the fourth, commit 0 keeps focus on 2, yet the visible flag still clears: the commit answer
  // governs the foci, not that flag.
  const Case cases[] = {
      {pf::kDecides | pf::kFocus, -1, {3, 0, 1, 0}},                        // focus only, still shown
      {pf::kDecides | pf::kTextFocus | pf::kClearVisible, -1, {0, 3, 0, 0}},  // typed keys only
      {pf::kFocus | pf::kTextFocus | pf::kClearVisible, -1, {2, 0, 1, 2}},   // without kDecides: nothing
      {pf::kDecides | pf::kFocus | pf::kTextFocus | pf::kClearVisible, 0, {2, 0, 0, 2}},  // not stored
      {pf::kDecides, 1, {0, 0, 1, 0}},                                      // focus cleared
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.target << " " << c.commit);
    focusButton();
    PressFocusProgram::target = c.target, PressFocusProgram::commit = c.commit;
    PressFocusProgram::asked.clear();
    ASSERT_EQ(press(70, 10), PlatformError::Success);
    EXPECT_EQ(focusState(), c.want);
    // Both questions are asked even when the target answer lacks kDecides, as in the third case.
    ASSERT_EQ(PressFocusProgram::asked.size(), 2u);
    EXPECT_EQ(PressFocusProgram::asked[1][pf::kOperationAt], pf::kCommit);
  }
}

TEST_F(PressFocusHooksTest, TheRequestsArePinned) {
  install(true);
  const struct {
    float x, y;
    std::uint8_t state, kind;
  } presses[] = {{70, 10, pf::kTargetFocusable, kField}, {10, 10, pf::kTargetFocusable, kButton}, {300, 200, 0, 0}};
  for (const auto& p : presses) {
    SCOPED_TRACE(testing::Message() << p.x);
    focusButton();
    PressFocusProgram::asked.clear();
    ASSERT_EQ(press(p.x, p.y), PlatformError::Success);
    ASSERT_EQ(PressFocusProgram::asked.size(), 2u);
    EXPECT_EQ(PressFocusProgram::asked[0], (std::vector<std::uint8_t>{29, 0, 1, p.state, p.kind, 0}));
    // Focus starts on the button, so pressing it again changes nothing and sends 0. The field
    // changes both foci and sends 1 + 2 = 3. The empty point clears only the focus, since there
    // was no text-input focus, and sends 1.
    const bool moves = p.kind != kButton;
    const std::uint8_t changes = static_cast<std::uint8_t>((moves ? 1 : 0) | (p.kind == kField ? 2 : 0));
    EXPECT_EQ(PressFocusProgram::asked[1], (std::vector<std::uint8_t>{29, 5, changes, 0, 0, 0}));
    ASSERT_EQ(release(p.x, p.y), PlatformError::Success);
  }
  static_assert(pf::kRequest == 6 && pf::kKindAt == 4 && pf::kChangesAt == 2 && pf::kResult == 1);
}

TEST_F(PressFocusHooksTest, BrokenAnswersEndTheProcess) {
  install(true);
  // Two bytes reported where one is due breaks the length rule, which has its own text.
  PressFocusProgram::size = 2;
  EXPECT_DEATH((void)press(70, 10), "invalid compiled pointer intent result");
  PressFocusProgram::size = 1;
  // 16 is the first value past the target question's limit of 15.
  PressFocusProgram::target = 16;
  EXPECT_DEATH((void)press(70, 10), "invalid compiled pointer intent action");
  // 15 is the largest valid target answer, so the press gets as far as the commit question, where
  // 2 exceeds the limit of 1.
  PressFocusProgram::target = 15;
  PressFocusProgram::commit = 2;
  EXPECT_DEATH((void)press(70, 10), "invalid compiled pointer intent action");
}

}  // namespace
}  // namespace ui::input
