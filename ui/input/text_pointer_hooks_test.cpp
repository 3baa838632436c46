// Text selection by pointer through a text widget's policy program: a program answering the
// built-in rule selects as no program does, its range is stored in the built-in range's
// direction, broken answers and oversized texts end the process, and the request layout is
// pinned here.
#include "ui/input/text_pointer_hooks.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "ui/frame_step/frame_step.h"
#include "ui/input/input_dispatch.h"
#include "ui/input/policy_program_test_support.h"
#include "ui/input/policy_test_support.h"
#include "ui/text_editing/text_stage.h"

namespace ui::input {
namespace {

namespace tp = text_pointer;

constexpr std::uint8_t kGroup = 0, kText = 26;

// A test program standing in for an application's widget policy program: the text-pointer
// question by the built-in rule or by a fixed answer, every other question by the built-in
// rules. It keeps every text-pointer request.
struct RangeProgram {
  // Static because the hook is a plain function pointer and carries no object. The values outlive
  // a test, so SetUp clears them.
  static inline std::vector<std::uint8_t> fixed;  // empty: the built-in rule
  static inline std::vector<std::vector<std::uint8_t>> asked;
  static std::size_t program(const void* question, std::size_t length, void* answer, std::size_t capacity) {
    const auto* q = static_cast<const std::uint8_t*>(question);
    // The length is tested first, so the operation byte is not read from a request too short to
    // hold a header.
    if (length < tp::kHeader || q[tp::kOperationAt] != tp::kOperation)
      return BuiltInPolicy::program(question, length, answer, capacity);
    // Copied, because the request's bytes are given back as soon as the call is over.
    asked.emplace_back(q, q + length);
    if (fixed.empty()) return BuiltInPolicy::program(question, length, answer, capacity);
    // Copies no more than the caller's buffer can take but returns the full size, so an answer of
    // 17 bytes is reported as 17 without writing past 16.
    std::memcpy(answer, fixed.data(), std::min(fixed.size(), capacity));
    return fixed.size();
  }
  static void answer(std::uint64_t start, std::uint64_t end, std::size_t size = tp::kResult) {
    // Room for both offsets is made first and the size asked for is applied last: 15 cuts the
    // final byte off the end offset, and 17 adds a zero byte.
    fixed.assign(std::max<std::size_t>(size, 16), 0);
    std::memcpy(fixed.data(), &start, 8);
    std::memcpy(fixed.data() + 8, &end, 8);
    fixed.resize(size);
  }
};

class TextPointerHooksTest : public PolicyFixture {
 protected:
  void SetUp() override {
    PolicyFixture::SetUp();
    // The threadsafe style runs a death test by starting the test program anew instead of going on
    // in a forked copy.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    frame::installFrameStepServices(state_->layerServices);
    installInputServices(state_->layerServices);
    widgets::installTextServices(state_->layerServices);
    RangeProgram::fixed.clear();
    RangeProgram::asked.clear();
    const int root = static_cast<int>(node(-1, kGroup, 1));
    text_ = node(root, kText, 2, {10, 10, 300, 20});
    // The text is 16 bytes long but has 15 characters. "hello" is 0 to 5, the second word 6 to 12
    // with its two-byte letter at 7 and 8, and "foo" 13 to 16.
    setText("hello w\xC3\xB6rld foo");
  }
  void setText(std::string text) {
    textStore_ = std::move(text);
    // The node points into textStore_ and does not own the text, so pointer and length are set
    // again whenever the string is replaced.
    at(text_).label = textStore_.data();
    at(text_).labelLength = textStore_.size();
  }
  void install(bool program) {
    // With a null hook the built-in rules decide alone.
    at(text_).policyHook = program ? reinterpret_cast<const void*>(&RangeProgram::program) : nullptr;
  }
  std::vector<std::uint64_t> selection() {
    const TextSelection& s = at(text_).selection;
    // The order the expected lists below follow: present, anchor, focus, backward.
    return {s.present, s.anchor, s.focus, s.backward};
  }
  std::size_t text_ = 0;
  std::string textStore_;
};

struct Step {
  std::uint8_t kind;  // 0 press, 1 release, 4 drag
  float x;
  std::uint64_t t;
};

TEST_F(TextPointerHooksTest, ABuiltInRuleProgramSelectsAsNoProgram) {
  // Event times are in nanoseconds. Presses 2 ms apart at the same x count up as double and triple
  // clicks, while the gaps of nearly a second between the groups start a new count.
  const std::uint64_t ms = 1'000'000;
  const Step steps[] = {{0, 14, 1 * ms},    {4, 19, 2 * ms},    {4, 40, 3 * ms},   {1, 40, 4 * ms},
                        {0, 23, 100 * ms},  {4, 12, 101 * ms},  {1, 12, 102 * ms},  // a backward drag
                        {0, 18, 1000 * ms}, {1, 18, 1001 * ms}, {0, 18, 1002 * ms}, {4, 24, 1003 * ms},
                        {1, 24, 1004 * ms},  // a double click, dragged by words
                        {0, 18, 2000 * ms}, {1, 18, 2001 * ms}, {0, 18, 2002 * ms}, {1, 18, 2003 * ms},
                        {0, 18, 2004 * ms}};  // a triple click
  std::vector<std::vector<std::uint64_t>> results[2];
  for (int hooked = 0; hooked < 2; ++hooked) {
    install(hooked != 0);
    // Selection and click count are reset so that both runs start alike. Otherwise the triple
    // click ending the first run could carry over into the second.
    at(text_).selection = {};
    input().clicks = {};
    for (const Step& s : steps) {
      ASSERT_EQ(send(s.kind, s.x, 20, s.t), PlatformError::Success);
      results[hooked].push_back(selection());
    }
  }
  for (std::size_t i = 0; i < std::size(steps); ++i) EXPECT_EQ(results[1][i], results[0][i]) << "step " << i;
  // Step 5 is the drag from x 23 back to 12, and entry 3 of its result is the backward flag.
  EXPECT_EQ(results[0][5][3], 1u) << "the backward drag";
  EXPECT_EQ(results[0].back(), (std::vector<std::uint64_t>{1, 0, textStore_.size(), 0})) << "the triple click";
  // Step 10 drags from the second word, 6 to 12, into "foo", 13 to 16, and the result covers both:
  // 6 to 16.
  EXPECT_EQ(results[0][10], (std::vector<std::uint64_t>{1, 6, 16, 0})) << "the word drag takes whole words";
  // The steps hold 7 presses and 4 drags. Releases do not ask, and the run without a program adds
  // nothing.
  EXPECT_EQ(RangeProgram::asked.size(), 11u) << "every press and drag asks";
}

TEST_F(TextPointerHooksTest, TheProgramsRangeIsStoredInTheBuiltInDirection) {
  install(true);
  RangeProgram::answer(0, 5);
  // The point lies far to the right, but the fixed answer decides: 0 to 5 is stored as a forward
  // selection.
  ASSERT_EQ(press(200, 20, 1), PlatformError::Success);
  EXPECT_EQ(selection(), (std::vector<std::uint64_t>{1, 0, 5, 0}));
  ASSERT_EQ(release(200, 20, 2), PlatformError::Success);
  // A drag backwards from the end: the answer's end becomes the anchor.
  RangeProgram::fixed.clear();
  // With the fixed answer gone the built-in rule applies again, and the press puts the anchor near
  // the end of the text, so that the drag to x 12 runs backwards.
  ASSERT_EQ(press(300, 20, 1'000'000'000), PlatformError::Success);
  RangeProgram::answer(6, 9);
  ASSERT_EQ(send(4, 12, 20, 1'000'000'001), PlatformError::Success);
  // The program's 6 to 9 has no direction of its own. The built-in range ran backwards, so 9
  // becomes the anchor and 6 the focus.
  EXPECT_EQ(selection(), (std::vector<std::uint64_t>{1, 9, 6, 1}));
  ASSERT_EQ(release(12, 20, 1'000'000'002), PlatformError::Success);
  // An offset inside the two-byte scalar moves back to its start.
  RangeProgram::answer(8, 8);
  ASSERT_EQ(press(12, 20, 2'000'000'000), PlatformError::Success);
  EXPECT_EQ(selection(), (std::vector<std::uint64_t>{1, 7, 7, 0}));
}

TEST_F(TextPointerHooksTest, TheRequestIsPinned) {
  static_assert(tp::kHeader == 64 && tp::kOperationAt == 0 && tp::kPhaseAt == 1 && tp::kClicksAt == 2 &&
                tp::kFlagsAt == 3 && tp::kKindAt == 4 && tp::kCurrentStartAt == 8 && tp::kCurrentEndAt == 16 &&
                tp::kProposedStartAt == 24 && tp::kProposedEndAt == 32 && tp::kTextLengthAt == 40 && tp::kTextAt == 64);
  static_assert(tp::kResult == 16 && tp::kStartAt == 0 && tp::kEndAt == 8 && tp::kMaxText == 524'288);
  install(true);
  at(text_).selection.present = 1;
  // Stored backwards on purpose: the request has to carry it ordered, as 3 to 7.
  at(text_).selection.anchor = 7, at(text_).selection.focus = 3, at(text_).selection.backward = 1;
  ASSERT_EQ(press(14, 20, 1), PlatformError::Success);  // the caret after "hell"
  ASSERT_EQ(send(4, 300, 20, 2), PlatformError::Success);
  ASSERT_EQ(RangeProgram::asked.size(), 2u);
  const std::uint64_t n = textStore_.size();
  // Reads through memcpy, as the bytes need not be aligned for a 64-bit load.
  auto u64 = [](const std::vector<std::uint8_t>& q, std::size_t at) {
    std::uint64_t v;
    std::memcpy(&v, q.data() + at, 8);
    return v;
  };
  for (std::size_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    const std::vector<std::uint8_t>& q = RangeProgram::asked[i];
    ASSERT_EQ(q.size(), tp::kHeader + n);
    EXPECT_EQ(q[tp::kOperationAt], 3);
    EXPECT_EQ(q[tp::kPhaseAt], i == 0 ? 1 : 2);
    EXPECT_EQ(q[tp::kClicksAt], 1);
    // No other flag is set. The stored selection runs backwards at the press, yet kBackward stays
    // clear because it describes the built-in range, and a caret or a forward drag is not
    // backward.
    EXPECT_EQ(q[tp::kFlagsAt], tp::kSelectionPresent);
    EXPECT_EQ(q[tp::kKindAt] | q[tp::kKindAt + 1] << 8, kText);
    EXPECT_EQ(u64(q, tp::kTextLengthAt), n);
    EXPECT_EQ(std::string_view(reinterpret_cast<const char*>(q.data() + tp::kTextAt), n), textStore_);
    EXPECT_TRUE(std::all_of(q.begin() + 48, q.begin() + 64, [](std::uint8_t b) { return b == 0; }));
  }
  const std::vector<std::uint8_t>& press = RangeProgram::asked[0];
  EXPECT_EQ(u64(press, tp::kCurrentStartAt), 3u) << "the stored selection, ordered";
  EXPECT_EQ(u64(press, tp::kCurrentEndAt), 7u);
  EXPECT_EQ(u64(press, tp::kProposedStartAt), 4u) << "the caret under the point";
  EXPECT_EQ(u64(press, tp::kProposedEndAt), 4u);
  const std::vector<std::uint8_t>& drag = RangeProgram::asked[1];
  // The program's answer to the press, 4 to 4, had been stored by the time the drag asked, so it
  // is now the current selection.
  EXPECT_EQ(u64(drag, tp::kCurrentStartAt), 4u) << "the press's caret";
  EXPECT_EQ(u64(drag, tp::kCurrentEndAt), 4u);
  EXPECT_EQ(u64(drag, tp::kProposedStartAt), 4u);
  EXPECT_EQ(u64(drag, tp::kProposedEndAt), n) << "from the anchor to past the end";
}

TEST_F(TextPointerHooksTest, BrokenAnswersAndOversizedTextsEndTheProcess) {
  install(true);
  const std::uint64_t n = textStore_.size();
  // One byte short, one byte long, reversed, and one past the end of the text: the nearest wrong
  // answer on each side of both checks.
  const struct {
    std::uint64_t start, end;
    std::size_t size;
    const char* text;
  } broken[] = {{0, 1, 15, "invalid compiled text pointer result"},
                {0, 1, 17, "invalid compiled text pointer result"},
                {3, 2, 16, "invalid compiled text pointer range"},
                {0, n + 1, 16, "invalid compiled text pointer range"}};
  for (const auto& b : broken) {
    SCOPED_TRACE(testing::Message() << b.start << " " << b.end << " " << b.size);
    RangeProgram::answer(b.start, b.end, b.size);
    // The press runs in a child process, so this process keeps its selection, click count and
    // recorded requests.
    EXPECT_DEATH((void)press(12, 20, 1), b.text);
  }
  RangeProgram::answer(n, n);
  EXPECT_EQ(press(12, 20, 1), PlatformError::Success) << "a range ending at the text's end is inside it";
  EXPECT_EQ(selection(), (std::vector<std::uint64_t>{1, n, n, 0}));

  RangeProgram::fixed.clear();
  setText(std::string(tp::kMaxText, 'a'));
  // The successful press above was recorded here too, so the list is emptied before requests are
  // counted.
  RangeProgram::asked.clear();
  // The time is a second later than the previous press at the same point, so this is not taken as
  // a double click.
  ASSERT_EQ(press(12, 20, 1'000'000'000), PlatformError::Success);
  ASSERT_EQ(RangeProgram::asked.size(), 1u);
  EXPECT_EQ(RangeProgram::asked[0].size(), tp::kHeader + tp::kMaxText) << "the largest text is handed whole";
  // One byte over the limit. The budget is checked before the request is built, so the program is
  // never asked.
  setText(std::string(tp::kMaxText + 1, 'a'));
  EXPECT_DEATH((void)press(12, 20, 2'000'000'000), "compiled text pointer request exceeds text budget");
}

}  // namespace
}  // namespace ui::input
