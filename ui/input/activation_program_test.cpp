// Command activation through a canvas view's decision program: its answer decides for pointer
// events and keys, a program answering the built-in rule activates exactly as no program does,
// and an answer above 1 ends the process. The request layout is pinned here.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "ui/input/activation_program.h"
#include "ui/input/control_keys.h"
#include "ui/input/decision_hooks.h"
#include "ui/input/policy_test_support.h"
#include "ui/input/view_program_test_support.h"

namespace ui::input {
namespace {

namespace ar = activation_request;

// builtInRule activates 31 on pointer phase 3 and 34 on phase 1, so these two cover both pointer
// branches, while 0 runs no command by itself.
constexpr std::uint8_t kGroup = 0, kButton = 31, kPopupButton = 34;

// The test's stand-in for an application's view program: the built-in activation rule read back
// from the request, or a fixed answer; it keeps every request.
struct ActivationProgram {
  // Negative follows builtInRule; zero or more is sent as the answer byte, so 2 produces an answer
  // the caller refuses.
  int fixed = -1;
  std::vector<std::vector<std::uint8_t>> requests;
};
// The hook is a plain function with no context argument, so its settings and log live in a static
// that SetUp resets before each test.
ActivationProgram& program() {
  static ActivationProgram p;
  return p;
}

// Recomputes the decision from the request bytes alone, so matching results also show that the
// request carries enough to decide.
std::uint8_t builtInRule(const std::uint8_t* q) {
  std::uint16_t kind;
  // The kind starts at odd offset 5, so it is copied out instead of read through a cast pointer.
  std::memcpy(&kind, q + ar::kKindAt, 2);
  const std::uint8_t phase = q[ar::kPhaseAt], flags = q[ar::kFlagsAt], key = q[ar::kKeyAt];
  const bool opensOnPress = kind == 34 || kind == 38;
  // This question carries only the kind; phase, key and flags are zero and are not consulted.
  if (q[ar::kOperationAt] == ar::kCommand) {
    for (int k : {14, 31, 32, 33, 34, 38, 41, 42, 44, 46, 47, 48, 49, 50})
      if (kind == k) return 1;
    return 0;
  }
  if (q[ar::kOperationAt] == ar::kPointer) {
    const bool inside = (flags & (ar::kInPress | ar::kInHit)) != 0;
    // Kinds 34 and 38 act on phase 1, the others on phase 3, and those also need the press to have
    // begun on the same widget. For kind 31 in phase 3, flags 5 (same pressed, in press) give 1,
    // but flags 4 give 0.
    if (phase == 1) return opensOnPress && inside ? 1 : 0;
    if (phase == 3) return !opensOnPress && inside && (flags & ar::kSamePressed) != 0 ? 1 : 0;
    return 0;
  }
  if (phase != 0 || (flags & ar::kBlocked) != 0) return 0;
  // Arrows open a popup kind only while it is neither expanded nor already served by an earlier
  // consumer. Kind 34 with key 4 gives 1 for flags 0 and 0 for flags 2. Space and enter ignore
  // both bits.
  if (opensOnPress && (key == 3 || key == 4)) return (flags & (ar::kExpanded | ar::kConsumed)) == 0 ? 1 : 0;
  return key == 1 || key == 2 ? 1 : 0;
}

// One hook receives the view's whole range of questions, so length and family byte together pick
// out activation requests and the rest are passed on.
std::size_t activationProgram(const void* question, std::size_t length, void* answer, std::size_t) {
  const auto* q = static_cast<const std::uint8_t*>(question);
  // The view program's other questions are answered by the built-in rules.
  if (length != ar::kSize || q[0] != ar::kFamily) return builtInViewProgram(question, length, answer, 1);
  // The bytes are copied because the request is a local array of askCommandActivation and is gone
  // once that call returns.
  program().requests.emplace_back(q, q + length);
  *static_cast<std::uint8_t*>(answer) =
      program().fixed >= 0 ? static_cast<std::uint8_t>(program().fixed) : builtInRule(q);
  // The returned length has to be the one byte that the caller's exactAnswer check expects.
  return 1;
}

// Puts a root group in view 0, records the command ids that reach the event handler, and lets a
// test switch the program on midway with install.
class ActivationProgramTest : public PolicyFixture {
 protected:
  void SetUp() override {
    // The base set-up runs first, since the lines below override its event handler and add a node
    // to its tree.
    PolicyFixture::SetUp();
    // This style re-executes the test binary for a death test instead of continuing in a plain
    // fork.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    program() = ActivationProgram{};
    descriptor_.eventHandler = &ActivationProgramTest::recordCommand;
    root_ = static_cast<int>(node(-1, kGroup, 1));
  }
  // Command ids are copied into strings, then the event goes on to InputFixture::record, so the
  // base fixture's own recording keeps working.
  static PlatformError recordCommand(void* context, RuntimeState* state, const RuntimeEvent* event) noexcept {
    auto* self = static_cast<ActivationProgramTest*>(context);
    if (event->eventKind() == RuntimeEventKind::command) self->commands_.emplace_back(event->payload.command.commandId.view());
    return InputFixture::record(context, state, event);
  }
  // The widget is given a pointer and a length, so the command text must outlive it; the tests
  // pass literals.
  std::size_t commanded(std::uint8_t kind, std::uint64_t id, WidgetRect f, std::string_view command) {
    const std::size_t i = node(root_, kind, id, f);
    at(i).command = command.data();
    at(i).commandLength = command.size();
    return i;
  }
  // Stored as an untyped pointer, which askCommandActivation casts back to ExtensionHook before
  // the call.
  void install() { state_->views[0].viewProgram = reinterpret_cast<const void*>(&activationProgram); }

  // Presses, releases and keys over a button and a popup button; the commands they ran.
  std::vector<std::string> script() {
    // Starting from an empty list lets the same script run twice in one test and have its results
    // compared.
    commands_.clear();
    EXPECT_EQ(press(20, 15), PlatformError::Success);
    EXPECT_EQ(release(25, 15), PlatformError::Success);
    EXPECT_EQ(press(20, 15), PlatformError::Success);
    // This point lies outside both widgets, so the release must not run the button's command even
    // though the press began on it.
    EXPECT_EQ(release(200, 200), PlatformError::Success);
    EXPECT_EQ(press(120, 15), PlatformError::Success);
    EXPECT_EQ(release(120, 15), PlatformError::Success);
    focusOn(2);
    EXPECT_EQ(key("Enter", {.shift = true}), PlatformError::Success);
    // Control sets the blocked flag, which makes builtInRule refuse a key it would otherwise
    // accept.
    EXPECT_EQ(key("Enter", {.control = true}), PlatformError::Success);
    // A key up arrives with phase 2, and builtInRule activates on phase 0 only.
    EXPECT_EQ(keyUp("space"), PlatformError::Success);
    focusOn(3);
    EXPECT_EQ(key("arrowdown"), PlatformError::Success);
    return commands_;
  }

  int root_ = 0;
  std::vector<std::string> commands_;
};

// The first run has no program and serves as the reference. The non-empty checks keep two empty
// lists, or a program that was never asked, from passing as agreement.
TEST_F(ActivationProgramTest, ABuiltInRuleProgramActivatesLikeNoProgram) {
  commanded(kButton, 2, {10, 10, 50, 20}, "app.save");
  commanded(kPopupButton, 3, {100, 10, 50, 20}, "app.open");
  const std::vector<std::string> plain = script();
  ASSERT_FALSE(plain.empty());
  install();
  EXPECT_EQ(script(), plain);
  EXPECT_FALSE(program().requests.empty());
}

TEST_F(ActivationProgramTest, TheProgramsAnswerDecides) {
  commanded(kButton, 2, {10, 10, 50, 20}, "app.save");
  install();
  // The press and release below would run app.save under builtInRule, so an empty list can only
  // come from the program's 0.
  program().fixed = 0;
  ASSERT_EQ(press(20, 15), PlatformError::Success);
  ASSERT_EQ(release(25, 15), PlatformError::Success);
  EXPECT_TRUE(commands_.empty()) << "a release inside runs nothing when the program says no";
  program().fixed = 1;
  program().requests.clear();
  focusOn(2);
  // builtInRule would refuse this twice over, for the blocking modifier and for a key that is
  // neither space nor enter, so the command shows that the answer alone decides.
  ASSERT_EQ(key("x", {.control = true}), PlatformError::Success);
  EXPECT_EQ(commands_.size(), 1u) << "any key the program activates";
  // The key's question, then the widget's own.
  ASSERT_EQ(program().requests.size(), 2u);
  const std::vector<std::uint8_t>& q = program().requests.front();
  ASSERT_EQ(q.size(), ar::kSize);
  EXPECT_EQ(q[ar::kFamilyAt], 30);
  EXPECT_EQ(q[ar::kOperationAt], ar::kKeyboard);
  EXPECT_EQ(q[ar::kPhaseAt], 0);
  // Only the blocked bit is compared, so the other keyboard flags may vary without failing the
  // test.
  EXPECT_EQ(q[ar::kFlagsAt] & ar::kBlocked, ar::kBlocked);
  EXPECT_EQ(q[ar::kKindAt], kButton);
}

TEST_F(ActivationProgramTest, TheProgramSaysWhichKindsRunTheirCommand) {
  // A plain group with a command runs none without a program; a program that lets every kind run
  // its command runs it, and one that lets none run keeps a button's command from running.
  constexpr std::uint8_t kLastKind = 63;
  commanded(kGroup, 2, {10, 10, 50, 20}, "app.group");
  commanded(kButton, 3, {100, 10, 50, 20}, "app.save");
  commanded(kLastKind, 4, {200, 10, 50, 20}, "app.last");
  EXPECT_EQ(activateWidgetCommand(*state_, descriptor_, 0, 2), PlatformError::Success);
  EXPECT_EQ(activateWidgetCommand(*state_, descriptor_, 0, 4), PlatformError::Success);
  EXPECT_TRUE(commands_.empty()) << "neither kind runs a command by itself";
  install();
  struct Case {
    int answer;
    std::uint64_t widget;
    std::uint16_t wireKind;
    std::vector<std::string> ran;
  };
  // The answers oppose the built-in outcome where possible: 1 for two kinds that run nothing and 0
  // for a button. The last row shows the button still runs once allowed.
  const Case cases[] = {{1, 2, kGroup, {"app.group"}},
                        {1, 4, 0, {"app.last"}},  // the last kind goes out as 0
                        {0, 3, kButton, {}},
                        {1, 3, kButton, {"app.save"}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.widget);
    commands_.clear();
    program().requests.clear();
    program().fixed = c.answer;
    EXPECT_EQ(activateWidgetCommand(*state_, descriptor_, 0, c.widget), PlatformError::Success);
    EXPECT_EQ(commands_, c.ran);
    ASSERT_EQ(program().requests.size(), 1u);
    // The kind is expected low byte first, so the button's request is 30, 0, 0, 0, 0, 31, 0.
    const std::vector<std::uint8_t> expected = {ar::kFamily, 0, 0, 0, 0, static_cast<std::uint8_t>(c.wireKind & 0xFF),
                                                static_cast<std::uint8_t>(c.wireKind >> 8)};
    EXPECT_EQ(program().requests[0], expected);
  }
  program().requests.clear();
  // The program is still installed and answering 1, so the empty log comes from the widget lookup
  // failing before the question is asked.
  EXPECT_EQ(activateWidgetCommand(*state_, descriptor_, 0, 99), PlatformError::Success);
  EXPECT_TRUE(program().requests.empty()) << "a missing widget asks nothing";
}

TEST_F(ActivationProgramTest, AKindAnswerAboveOneEndsTheProcess) {
  commanded(kButton, 2, {10, 10, 50, 20}, "app.save");
  install();
  program().fixed = 2;
  // The anchor and the newline pin the message as a whole line at the start of the error output.
  EXPECT_DEATH((void)activateWidgetCommand(*state_, descriptor_, 0, 2), "^invalid compiled command activation result\n");
}

TEST_F(ActivationProgramTest, AnAnswerAboveOneEndsTheProcess) {
  commanded(kButton, 2, {10, 10, 50, 20}, "app.save");
  install();
  program().fixed = 2;
  // Focus comes first because the key is judged against the focused widget. This reaches the same
  // check through the keyboard question instead of the kind question.
  focusOn(2);
  EXPECT_DEATH((void)key("space"), "^invalid compiled command activation result\n");
}

TEST(ActivationRequestLayout, EveryOffsetIsPinned) {
  // The layout is checked at compile time, so a changed offset or flag stops the build; the test
  // body only reports success.
  static_assert(ar::kCommand == 0 && ar::kSize == 7 && ar::kFamilyAt == 0 && ar::kOperationAt == 1 && ar::kPhaseAt == 2 &&
                ar::kKeyAt == 3 && ar::kFlagsAt == 4 && ar::kKindAt == 5);
  static_assert(ar::kSamePressed == 1 && ar::kNotFocused == 2 && ar::kInPress == 4 && ar::kInHit == 8 &&
                ar::kBlocked == 1 && ar::kExpanded == 2 && ar::kConsumed == 4);
  SUCCEED();
}

}  // namespace
}  // namespace ui::input
