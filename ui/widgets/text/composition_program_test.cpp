// A canvas view's composition program: the composing widget and the pending composition text
// follow its answers, without one nothing changes, and a broken answer ends the process. The
// request and answer layouts are pinned here.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <string>
#include <cstring>
#include <vector>

#include "ui/runtime/packet_fields.h"
#include "ui/widgets/text/composition_program.h"
#include "ui/widgets/text/text_composition.h"
#include "ui/widgets/text/text_editing_fixture.h"

namespace ui::widgets {
namespace {

namespace cs = composition_step;

// The test's stand-in for an application's composition program: it answers every step with the
// widget id and flags the test set for that step, and keeps the last request of each step.
struct CompositionProgram {
  // Indexed by the step number. The hook masks the step with 15, so 16 slots cover any index it
  // computes.
  std::array<std::uint64_t, 16> widget{};
  std::array<std::uint32_t, 16> flags{};
  // The length the hook reports for its answer, kept apart from what it copies, so a test can
  // claim a short answer without touching the bytes.
  std::size_t size = cs::kAnswer;
  std::array<std::vector<std::uint8_t>, 16> requests;
};
// The hook is a bare function pointer with no context argument, so the tests and the hook meet in
// this one static instance.
CompositionProgram& program() {
  static CompositionProgram p;
  return p;
}

// Records the question, then builds a zeroed answer holding version 1 and the widget and flags
// chosen for the step. The copy stops at capacity, while the returned length comes from the
// program's size.
std::size_t compositionProgram(const void* question, std::size_t length, void* answer, std::size_t capacity) {
  const auto* q = static_cast<const std::uint8_t*>(question);
  CompositionProgram& p = program();
  const std::uint8_t step = q[cs::kStepAt] & 15u;
  p.requests[step].assign(q, q + length);
  std::uint8_t a[cs::kAnswer] = {};
  put32(a + cs::kVersionAt, 1);
  put64(a + cs::kWidgetAt, p.widget[step]);
  put32(a + cs::kFlagsAt, p.flags[step]);
  std::memcpy(answer, a, std::min(capacity, sizeof a));
  return p.size;
}

class CompositionSteps : public TextEditingFixture {
 protected:
  // The program is static and would carry answers and requests from one test into the next, so it
  // is reset here. The threadsafe style re-executes the test binary for a death test, so the child
  // builds its state again by running the test up to that statement.
  void SetUp() override {
    TextEditingFixture::SetUp();
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    program() = CompositionProgram{};
  }
  // The hook is stored as an untyped pointer, so the compiler cannot check that its signature
  // matches the one it is called with.
  void install() { state_->views[0].compositionHook = reinterpret_cast<const void*>(&compositionProgram); }
};

TEST_F(CompositionSteps, AnAnswerSetsTheComposingWidget) {
  const std::size_t f = field(37, 7, "ab");
  focus(f);
  install();
  // The focused field has id 7, so a composing id of 42 can only come from the answer to step 3.
  program().widget[3] = 42;
  ASSERT_EQ(compose("n"), PlatformError::Success);
  EXPECT_EQ(text().composition.composingWidgetId, 42u) << "not the focused field the built-in rule names";
  const std::vector<std::uint8_t>& q = program().requests[3];
  ASSERT_EQ(q.size(), cs::kRequest);
  std::uint16_t operation;
  // memcpy reads the two bytes without treating a byte buffer as a uint16_t object, which the
  // aliasing and alignment rules do not allow.
  std::memcpy(&operation, q.data() + cs::kOperationAt, 2);
  EXPECT_EQ(operation, 334);
  EXPECT_EQ(q[cs::kEventKindAt], 9);
  EXPECT_EQ(q[cs::kConstantAt], 1);
  EXPECT_EQ(q[cs::kFocusedKindAt], 37);
  EXPECT_EQ(q[cs::kComposingKindAt], 63) << "nobody composes yet";
  EXPECT_EQ(q[cs::kContextFlagsAt] & 1u, 1u) << "a canvas view";
  EXPECT_EQ(get32(q.data() + cs::kTextLengthAt), 1u);
  EXPECT_EQ(q[cs::kTextAt], 'n');
  EXPECT_EQ(get32(q.data() + cs::kLabelLengthAt), 6u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(q.data() + cs::kLabelAt), 6), "canvas");
  std::uint64_t focused;
  std::memcpy(&focused, q.data() + cs::kFocusedIdAt, 8);
  EXPECT_EQ(focused, 7u);
  // Offsets 229 to 255 must be zero: the flag bytes start at 224 and the first five are left out.
  // A nonzero byte stops the loop and prints its offset.
  for (std::size_t i = cs::kFlagBytesAt + 5; i < cs::kRequest; ++i) ASSERT_EQ(q[i], 0) << i;
}

TEST_F(CompositionSteps, WithoutAProgramTheFocusedFieldComposes) {
  const std::size_t f = field(37, 7, "ab");
  focus(f);
  ASSERT_EQ(compose("n"), PlatformError::Success);
  EXPECT_EQ(text().composition.composingWidgetId, 7u);
  EXPECT_EQ(state_->inputPools->textOwner.pendingLength, 1u);
}

TEST_F(CompositionSteps, FlagBitNineDiscardsTheOwnersPendingText) {
  const std::size_t f = field(37, 7, "ab");
  focus(f);
  ASSERT_EQ(compose("ni"), PlatformError::Success);
  ASSERT_EQ(state_->inputPools->textOwner.pendingLength, 2u);
  // Installed after composing, so the two pending bytes come from the built-in rule and the
  // program only decides what the later inputs do to them.
  install();
  ASSERT_EQ(input(7, "x", ""), PlatformError::Success);
  EXPECT_EQ(state_->inputPools->textOwner.pendingLength, 2u) << "an answer without the bit keeps it";
  // Step 5 is asked during an input. The same input is sent again, so this flag is what separates
  // the two outcomes.
  program().flags[5] = 1u << 9;
  ASSERT_EQ(input(7, "x", ""), PlatformError::Success);
  EXPECT_EQ(state_->inputPools->textOwner.pendingLength, 0u);
}

TEST_F(CompositionSteps, ABrokenAnswerEndsTheProcess) {
  const std::size_t f = field(37, 7, "ab");
  focus(f);
  install();
  // One byte short of the 64 byte answer, with the contents unchanged, so the length alone has to
  // end the process.
  program().size = 63;
  EXPECT_DEATH((void)compose("n"), "^invalid compiled input composition result\n");
  // Restoring the size leaves flag bit 15 as the broken part of the second answer. EXPECT_DEATH
  // runs its statement in a child process, so this one goes on after the first death.
  program().size = cs::kAnswer;
  program().flags[3] = 1u << 15;
  EXPECT_DEATH((void)compose("n"), "^invalid compiled input composition result\n");
}

// A composition program answering the built-in rules from its request: the composing widget of
// the dispatch's step (the focused text input while an update composes, none after text or a
// commit), the pending text's flags, and the sync's release of this view's owner.
std::size_t builtInComposition(const void* question, std::size_t, void* answer, std::size_t capacity) {
  const auto* q = static_cast<const std::uint8_t*>(question);
  std::uint8_t a[cs::kAnswer] = {};
  put32(a + cs::kVersionAt, 1);
  const std::uint8_t step = q[cs::kStepAt], kind = q[cs::kEventKindAt];
  std::uint64_t composing, focused;
  std::memcpy(&composing, q + cs::kComposingIdAt, 8);
  std::memcpy(&focused, q + cs::kFocusedIdAt, 8);
  // Starts as the present composing widget, so steps and event kinds without a rule below leave it
  // in place.
  std::uint64_t widget = composing;
  std::uint8_t states[2] = {static_cast<std::uint8_t>(q[cs::kStateCodesAt] & 3u),
                            static_cast<std::uint8_t>(q[cs::kStateCodesAt + 1] & 3u)};
  std::uint32_t flags = 0;
  const bool focusedInput = q[cs::kFocusedKindAt] >= 35 && q[cs::kFocusedKindAt] <= 39;
  // Kind 9 makes the focused widget compose if its kind is 35 to 39, otherwise nobody; 8 and 10
  // clear it. Kind 11 keeps the widget and sets the first state to 1 when one is composing.
  if (step == 3) {
    if (kind == 8 || kind == 10) widget = 0;
    if (kind == 9) widget = focusedInput ? focused : 0;
    if (kind == 11 && composing != 0) states[0] = 1;
  } else if (step == 5) {
    if (kind == 9) flags = 1u << 10;
    if (kind == 10 || kind == 8 || kind == 6) flags = 1u << 9;
    // Shifts bind tighter than the or, so this is 512 + 16384 = 16896, bits 9 and 14 together.
    if (kind == 11) flags = 1u << 9 | 1u << 14;
  } else if (step == 7) {
    widget = 0;
    states[0] = states[1] = 0;
    flags = 1u << 9 | 1u << 11;
  }
  put64(a + cs::kWidgetAt, widget);
  put32(a + cs::kFlagsAt, flags);
  a[cs::kAnswerStatesAt] = states[0];
  a[cs::kAnswerStatesAt + 1] = states[1];
  std::memcpy(answer, a, std::min(capacity, sizeof a));
  return cs::kAnswer;
}

TEST_F(CompositionSteps, ABuiltInRuleProgramComposesLikeNoProgram) {
  struct Trace {
    std::vector<std::string> texts;
    std::vector<std::uint64_t> composing;
  };
  auto run = [&](bool program) {
    // Both runs start from an emptied node list and a new field with the same id and text, so
    // their traces can be compared entry by entry.
    nodes_.clear();
    texts_.clear();
    const std::size_t f = field(37, 7, "ab");
    focus(f);
    state_->views[0].compositionHook = program ? reinterpret_cast<const void*>(&builtInComposition) : nullptr;
    Trace t;
    auto note = [&] {
      t.texts.push_back(textOf(f));
      t.composing.push_back(text().composition.composingWidgetId);
    };
    EXPECT_EQ(compose("n"), PlatformError::Success);
    note();
    EXPECT_EQ(compose("ni"), PlatformError::Success);
    note();
    EXPECT_EQ(endComposition(), PlatformError::Success);
    note();
    // Three UTF-8 bytes that form one character, U+4F60.
    EXPECT_EQ(commit("\xE4\xBD\xA0"), PlatformError::Success);
    note();
    EXPECT_EQ(type("x"), PlatformError::Success);
    note();
    EXPECT_EQ(compose("k"), PlatformError::Success);
    note();
    EXPECT_EQ(key("escape"), PlatformError::Success);
    note();
    EXPECT_EQ(key("z", ctrl()), PlatformError::Success);
    note();
    return t;
  };
  const Trace plain = run(false);
  const Trace hooked = run(true);
  EXPECT_EQ(hooked.texts, plain.texts);
  EXPECT_EQ(hooked.composing, plain.composing);
  // Without a change of text along the way, two runs that did nothing would also compare equal.
  EXPECT_NE(plain.texts.front(), plain.texts.back());
}

TEST(CompositionStepLayout, EveryOffsetIsPinned) {
  // Checked at compile time, so a moved field stops the build instead of shifting what a hook
  // program reads. The label area, for example, runs from 48 to 111, which is 64 bytes.
  static_assert(cs::kRequest == 256 && cs::kStepAt == 2 && cs::kEventKindAt == 3 && cs::kModifiersAt == 4 &&
                cs::kConstantAt == 5 && cs::kStateCodesAt == 6 && cs::kContextFlagsAt == 8 &&
                cs::kComposingKindAt == 9 && cs::kFocusedKindAt == 10 && cs::kWindowAt == 16 && cs::kKeyAt == 24 &&
                cs::kKeyLengthAt == 32 && cs::kTextAt == 36 && cs::kTextLengthAt == 40 && cs::kLabelLengthAt == 44 &&
                cs::kLabelAt == 48 && cs::kComposingIdAt == 112 && cs::kFocusedIdAt == 120 && cs::kOwnerIdAt == 128 &&
                cs::kOwnerWindowAt == 136 && cs::kOwnerLabelLengthAt == 144 && cs::kOwnerLabelAt == 148 &&
                cs::kWordAt == 216 && cs::kFlagBytesAt == 224);
  // The two states take bytes 48 and 49 and the tail 50 to 63. Both programs above leave the tail
  // zero by zeroing the answer first.
  static_assert(cs::kAnswer == 64 && cs::kVersionAt == 0 && cs::kReservedAt == 4 && cs::kWidgetAt == 8 &&
                cs::kValueAt == 16 && cs::kCodesAt == 24 && cs::kFlagsAt == 40 && cs::kCodeAt == 44 &&
                cs::kAnswerStatesAt == 48 && cs::kTailAt == 50);
  SUCCEED();
}

}  // namespace
}  // namespace ui::widgets
