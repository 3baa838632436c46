// Click sequences through a canvas view's view program: a program answering the built-in rule
// counts every press, drag and release as no program does, its answers decide what is stored and
// what the event counts, broken answers end the process, and the request layout is pinned here.
#include "ui/input/click_sequence_hooks.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "ui/input/input_dispatch.h"
#include "ui/input/input_test_support.h"
#include "ui/input/view_program_test_support.h"
#include "ui/text_editing/text_stage.h"

namespace ui::input {
namespace {

namespace cs = click_sequence;

constexpr std::uint8_t kGroup = 0, kButton = 31;
constexpr std::uint64_t kMs = 1'000'000;

// A test program standing in for an application's view program: the click-sequence question by
// the built-in rule or by a fixed answer, every other question by the built-in rules. It keeps
// every click-sequence request.
struct ClickProgram {
  static inline int action = -1, count = 0;
  static inline std::size_t size = cs::kResult;
  static inline std::vector<std::vector<std::uint8_t>> asked;
  static std::size_t program(const void* question, std::size_t length, void* answer, std::size_t) {
    const auto* q = static_cast<const std::uint8_t*>(question);
    auto* a = static_cast<std::uint8_t*>(answer);
    if (length != cs::kRequest || q[cs::kFamilyAt] != cs::kFamily) return builtInViewProgram(question, length, answer, 1);
    asked.emplace_back(q, q + length);
    if (action >= 0) return a[0] = static_cast<std::uint8_t>(action), a[1] = static_cast<std::uint8_t>(count), size;
    return builtInClickSequence(q, length, a) != 0 ? size : 0;
  }
};

class ClickSequenceHooksTest : public InputFixture {
 protected:
  void SetUp() override {
    InputFixture::SetUp();
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    widgets::installTextServices(state_->layerServices);  // canvas_widget_pointer carries the count
    ClickProgram::action = -1, ClickProgram::count = 0, ClickProgram::size = cs::kResult;
    ClickProgram::asked.clear();
    const int root = static_cast<int>(node(-1, kGroup, 1));
    node(root, kButton, 2, {0, 0, 200, 200});
    node(root, kButton, 3, {220, 0, 50, 50});
  }
  void install(bool program) {
    state_->views[0].viewProgram = program ? reinterpret_cast<const void*>(&ClickProgram::program) : nullptr;
  }
  // The count the last pointer event reached the application with.
  int lastCount() const {
    const RecordedEvent* e = last(RuntimeEventKind::canvas_widget_pointer);
    return e != nullptr ? static_cast<int>(e->widget.first) : -1;
  }
};

struct Step {
  std::uint8_t kind;  // 0 press, 1 release, 3 move, 4 drag
  std::uint64_t t;
  float x;
  std::uint32_t button;
  int count;  // the event's count
};

TEST_F(ClickSequenceHooksTest, ABuiltInRuleProgramCountsAsNoProgram) {
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  const Case cases[] = {
      {"500 ms apart", {{0, 1000, 10, 0, 1}, {1, 1100, 10, 0, 1}, {0, 1000 + 500 * kMs, 10, 0, 2}}},
      {"1 ns more", {{0, 1000, 10, 0, 1}, {0, 1000 + 500 * kMs + 1, 10, 0, 1}}},
      {"four quick presses", {{0, 1000, 10, 0, 1}, {0, 2000, 10, 0, 2}, {0, 3000, 10, 0, 3}, {0, 4000, 10, 0, 3}}},
      {"4.0 chains", {{0, 1000, 10, 0, 1}, {0, 2000, 14, 0, 2}}},
      {"4.01 does not", {{0, 1000, 10, 0, 1}, {0, 2000, 14.01f, 0, 1}}},
      {"another target", {{0, 1000, 199, 0, 1}, {0, 2000, 221, 0, 1}}},
      {"middle button resets", {{0, 1000, 10, 0, 1}, {0, 2000, 10, 2, 0}, {0, 3000, 10, 0, 1}}},
      {"earlier time", {{0, 5000, 10, 0, 1}, {0, 4000, 10, 0, 1}}},
      {"drags and releases use the count", {{0, 1000, 10, 0, 1}, {0, 2000, 10, 0, 2}, {4, 2100, 30, 0, 2},
                                            {1, 2200, 30, 0, 2}, {3, 2300, 40, 0, 2}}},
      {"a drag after a reset counts 1", {{0, 1000, 10, 2, 0}, {4, 1100, 20, 0, 1}, {1, 1200, 20, 0, 1}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<int> results[2];
    for (int hooked = 0; hooked < 2; ++hooked) {
      install(hooked != 0);
      input().clicks = {};
      ClickProgram::asked.clear();
      for (const Step& s : c.steps) {
        events_.clear();
        ASSERT_EQ(send(s.kind, s.x, 10, s.t, s.button), PlatformError::Success);
        results[hooked].push_back(input().clicks.count);
        if (s.button != 2) {  // a middle press is no pointer activation
          results[hooked].push_back(lastCount());
          EXPECT_EQ(lastCount(), s.count) << "at " << s.t;
        }
      }
      if (hooked != 0) {
        EXPECT_EQ(ClickProgram::asked.size(), c.steps.size()) << "every pointer event asks";
      }
    }
    EXPECT_EQ(results[1], results[0]);
  }
}

TEST_F(ClickSequenceHooksTest, TheAnswersDecideWhatIsStoredAndCounted) {
  install(true);
  struct Case {
    int action, count;
    int stored, counted;  // after a press chained on a stored single click
  };
  const Case cases[] = {
      {cs::kKeep, 0, 1, 1},   // the stored click stays and is the event's count
      {cs::kReset, 0, 0, 0},  // cleared
      {cs::kStore, 3, 3, 3},  // stored as a triple click
      {cs::kUse, 2, 1, 2},    // counted 2, the store untouched
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.action);
    input().clicks = {1, 1000, 0, 2, 10, 10};
    ClickProgram::action = c.action, ClickProgram::count = c.count;
    events_.clear();
    ASSERT_EQ(press(10, 10, 2000), PlatformError::Success);
    EXPECT_EQ(input().clicks.count, c.stored);
    EXPECT_EQ(lastCount(), c.counted);
    if (c.action == cs::kStore) {
      EXPECT_EQ(input().clicks.timeNs, 2000u);
      EXPECT_EQ(input().clicks.target, 2u);
    }
    if (c.action == cs::kUse || c.action == cs::kKeep) {
      EXPECT_EQ(input().clicks.timeNs, 1000u) << "nothing stored";
    }
  }
}

TEST_F(ClickSequenceHooksTest, TheRequestIsPinned) {
  static_assert(cs::kRequest == 4 && cs::kFamilyAt == 0 && cs::kPhaseAt == 1 && cs::kCountAt == 2 &&
                cs::kFlagsAt == 3 && cs::kResult == 2 && cs::kActionAt == 0 && cs::kAnswerCountAt == 1);
  install(true);
  ASSERT_EQ(press(10, 10, 1000), PlatformError::Success);  // nothing stored: every test but the press fails
  ASSERT_EQ(send(4, 12, 10, 1100), PlatformError::Success);
  ASSERT_EQ(press(10, 10, 2000), PlatformError::Success);  // chains
  ASSERT_EQ(press(15, 10, 2000 + 501 * kMs), PlatformError::Success);  // too late and too far on x
  ASSERT_EQ(press(15, 10, 2000 + 600 * kMs, 2), PlatformError::Success);  // the middle button
  ASSERT_EQ(send(2, 15, 10, 0), PlatformError::Success);  // a cancel
  const std::vector<std::vector<std::uint8_t>> want = {
      // The empty store: no press, target 0 at time 0 and at 0, 0.
      {31, 1, 0, cs::kPrimary | cs::kSameKey | cs::kNotEarlier | cs::kWithinTime},
      {31, 2, 1, 0xFF},
      {31, 1, 1, 0xFF},
      {31, 1, 2, 0xFF & ~(cs::kWithinTime | cs::kWithinX)},
      {31, 1, 1, 0xFF & ~cs::kPrimary},
  };
  ASSERT_GE(ClickProgram::asked.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) EXPECT_EQ(ClickProgram::asked[i], want[i]) << "request " << i;
}

TEST_F(ClickSequenceHooksTest, BrokenAnswersEndTheProcess) {
  install(true);
  const struct {
    int action, count;
    std::size_t size;
  } broken[] = {{cs::kStore, 1, 1}, {cs::kStore, 1, 0}, {4, 0, 2}, {cs::kKeep, 1, 2},
                {cs::kReset, 2, 2}, {cs::kStore, 0, 2}, {cs::kUse, 4, 2}};
  for (const auto& b : broken) {
    SCOPED_TRACE(testing::Message() << b.action << " " << b.count << " " << b.size);
    ClickProgram::action = b.action, ClickProgram::count = b.count, ClickProgram::size = b.size;
    EXPECT_DEATH((void)press(10, 10, 1000), "invalid compiled click sequence result");
  }
}

}  // namespace
}  // namespace ui::input
