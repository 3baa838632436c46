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

constexpr std::uint8_t kGroup = 0, kButton = 31, kPopupButton = 34;

// The test's stand-in for an application's view program: the built-in activation rule read back
// from the request, or a fixed answer; it keeps every request.
struct ActivationProgram {
  int fixed = -1;
  std::vector<std::vector<std::uint8_t>> requests;
};
ActivationProgram& program() {
  static ActivationProgram p;
  return p;
}

std::uint8_t builtInRule(const std::uint8_t* q) {
  std::uint16_t kind;
  std::memcpy(&kind, q + ar::kKindAt, 2);
  const std::uint8_t phase = q[ar::kPhaseAt], flags = q[ar::kFlagsAt], key = q[ar::kKeyAt];
  const bool opensOnPress = kind == 34 || kind == 38;
  if (q[ar::kOperationAt] == ar::kPointer) {
    const bool inside = (flags & (ar::kInPress | ar::kInHit)) != 0;
    if (phase == 1) return opensOnPress && inside ? 1 : 0;
    if (phase == 3) return !opensOnPress && inside && (flags & ar::kSamePressed) != 0 ? 1 : 0;
    return 0;
  }
  if (phase != 0 || (flags & ar::kBlocked) != 0) return 0;
  if (opensOnPress && (key == 3 || key == 4)) return (flags & (ar::kExpanded | ar::kConsumed)) == 0 ? 1 : 0;
  return key == 1 || key == 2 ? 1 : 0;
}

std::size_t activationProgram(const void* question, std::size_t length, void* answer, std::size_t) {
  const auto* q = static_cast<const std::uint8_t*>(question);
  // The view program's other questions are answered by the built-in rules.
  if (length != ar::kSize || q[0] != ar::kFamily) return builtInViewProgram(question, length, answer, 1);
  program().requests.emplace_back(q, q + length);
  *static_cast<std::uint8_t*>(answer) =
      program().fixed >= 0 ? static_cast<std::uint8_t>(program().fixed) : builtInRule(q);
  return 1;
}

class ActivationProgramTest : public PolicyFixture {
 protected:
  void SetUp() override {
    PolicyFixture::SetUp();
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    program() = ActivationProgram{};
    descriptor_.eventHandler = &ActivationProgramTest::recordCommand;
    root_ = static_cast<int>(node(-1, kGroup, 1));
  }
  static PlatformError recordCommand(void* context, RuntimeState* state, const RuntimeEvent* event) noexcept {
    auto* self = static_cast<ActivationProgramTest*>(context);
    if (event->eventKind() == RuntimeEventKind::command) self->commands_.emplace_back(event->payload.command.commandId.view());
    return InputFixture::record(context, state, event);
  }
  std::size_t commanded(std::uint8_t kind, std::uint64_t id, WidgetRect f, std::string_view command) {
    const std::size_t i = node(root_, kind, id, f);
    at(i).command = command.data();
    at(i).commandLength = command.size();
    return i;
  }
  void install() { state_->views[0].viewProgram = reinterpret_cast<const void*>(&activationProgram); }

  // Presses, releases and keys over a button and a popup button; the commands they ran.
  std::vector<std::string> script() {
    commands_.clear();
    EXPECT_EQ(press(20, 15), PlatformError::Success);
    EXPECT_EQ(release(25, 15), PlatformError::Success);
    EXPECT_EQ(press(20, 15), PlatformError::Success);
    EXPECT_EQ(release(200, 200), PlatformError::Success);
    EXPECT_EQ(press(120, 15), PlatformError::Success);
    EXPECT_EQ(release(120, 15), PlatformError::Success);
    focusOn(2);
    EXPECT_EQ(key("Enter", {.shift = true}), PlatformError::Success);
    EXPECT_EQ(key("Enter", {.control = true}), PlatformError::Success);
    EXPECT_EQ(keyUp("space"), PlatformError::Success);
    focusOn(3);
    EXPECT_EQ(key("arrowdown"), PlatformError::Success);
    return commands_;
  }

  int root_ = 0;
  std::vector<std::string> commands_;
};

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
  program().fixed = 0;
  ASSERT_EQ(press(20, 15), PlatformError::Success);
  ASSERT_EQ(release(25, 15), PlatformError::Success);
  EXPECT_TRUE(commands_.empty()) << "a release inside runs nothing when the program says no";
  program().fixed = 1;
  program().requests.clear();
  focusOn(2);
  ASSERT_EQ(key("x", {.control = true}), PlatformError::Success);
  EXPECT_EQ(commands_.size(), 1u) << "any key the program activates";
  ASSERT_FALSE(program().requests.empty());
  const std::vector<std::uint8_t>& q = program().requests.back();
  ASSERT_EQ(q.size(), ar::kSize);
  EXPECT_EQ(q[ar::kFamilyAt], 30);
  EXPECT_EQ(q[ar::kOperationAt], ar::kKeyboard);
  EXPECT_EQ(q[ar::kPhaseAt], 0);
  EXPECT_EQ(q[ar::kFlagsAt] & ar::kBlocked, ar::kBlocked);
  EXPECT_EQ(q[ar::kKindAt], kButton);
}

TEST_F(ActivationProgramTest, AnAnswerAboveOneEndsTheProcess) {
  commanded(kButton, 2, {10, 10, 50, 20}, "app.save");
  install();
  program().fixed = 2;
  focusOn(2);
  EXPECT_DEATH((void)key("space"), "^invalid compiled command activation result\n");
}

TEST(ActivationRequestLayout, EveryOffsetIsPinned) {
  static_assert(ar::kSize == 7 && ar::kFamilyAt == 0 && ar::kOperationAt == 1 && ar::kPhaseAt == 2 &&
                ar::kKeyAt == 3 && ar::kFlagsAt == 4 && ar::kKindAt == 5);
  static_assert(ar::kSamePressed == 1 && ar::kNotFocused == 2 && ar::kInPress == 4 && ar::kInHit == 8 &&
                ar::kBlocked == 1 && ar::kExpanded == 2 && ar::kConsumed == 4);
  SUCCEED();
}

}  // namespace
}  // namespace ui::input
