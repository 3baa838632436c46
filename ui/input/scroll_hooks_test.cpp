/*
 * Checks the policy question from both ends: through real reveals and scrolls on a tree of two
 * nested scrollers, and by calling evaluateScrollPolicy on loose nodes. The programs under test
 * append the raw request bytes to gRequests, which outlives a single test, so tests that count
 * requests clear it first. One program follows the built-in rule, one answers far out of range,
 * and one returns whatever a case sets.
 */
#include "ui/input/scroll_hooks.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "ui/input/input_test_support.h"
#include "ui/input/policy_program_test_support.h"
#include "ui/input/scrolling.h"
#include "ui/runtime/packet_fields.h"

namespace ui::input {
namespace {

namespace sp = scroll_policy;

constexpr std::uint8_t kGroup = 0, kScroll = 6, kButton = 31;

// Keeps every scroll request the built-in-rule program answers.
std::vector<std::vector<std::uint8_t>> gRequests;
// Copies the request because the caller's buffer lives only for the call. The length and kind
// filter keeps other questions sent to the same hook out of the count.
std::size_t builtInPolicy(const void* question, std::size_t length, void* answer, std::size_t capacity) {
  const auto* q = static_cast<const std::uint8_t*>(question);
  if (length == sp::kRequest && q[0] == sp::kKind) gRequests.emplace_back(q, q + length);
  return BuiltInPolicy::program(question, length, answer, capacity);
}

class ScrollHooksTest : public InputFixture {
 protected:
  // Two nested scrollers; the reveal of row 15 scrolls both.
  void build(bool hooked) {
    // Starting from an empty list lets one test build the same tree twice, with and without hooks.
    nodes_.clear();
    const int root = static_cast<int>(node(-1, kGroup, 1));
    outer_ = node(root, kScroll, 2, {0, 0, 200, 100});
    inner_ = node(static_cast<int>(outer_), kScroll, 3, {0, 50, 200, 100});
    for (std::size_t s : {outer_, inner_}) {
      at(s).scrollAxes = 2;
      if (hooked) {
        at(s).scrollPolicy = 1;
        at(s).policyHook = reinterpret_cast<const void*>(&builtInPolicy);
      }
    }
    for (std::uint64_t i = 0; i < 10; ++i)
      node(static_cast<int>(inner_), kButton, 10 + i, {0, 50 + static_cast<float>(i) * 40, 200, 40});
    // Reaches y 250 in an outer box 100 high, so the outer container has room to scroll as well.
    node(static_cast<int>(outer_), kButton, 30, {0, 150, 200, 100});
  }
  std::size_t outer_ = 0, inner_ = 0;
};

TEST_F(ScrollHooksTest, ABuiltInRulePolicyRevealsAsTheBuiltInClamp) {
  const auto run = [&](bool hooked) {
    build(hooked);
    // Id 15 is the row with i = 5, at y 250 to 290. Once the inner box shows its bottom edge at
    // 150, the outer box, ending at 100, still has 50 to go, which is the 50 expected below.
    const RevealAnswer r = revealFocusedWidget(*state_, 0, 15);
    EXPECT_EQ(r.status, PlatformError::Success);
    std::vector<float> seen = {at(outer_).value, at(inner_).value, r.repaint.y, r.repaint.height};
    // Adding every frame's y means the comparison also catches descendants that moved differently
    // while the offsets agree.
    for (const WidgetNode& n : nodes_) seen.push_back(n.layoutFrame.y);
    return seen;
  };
  gRequests.clear();
  const std::vector<float> plain = run(false);
  EXPECT_TRUE(gRequests.empty());
  EXPECT_EQ(plain[0], 50.0f);
  // Exact equality is meant: the hooked run must give the same floats, not just close ones.
  EXPECT_EQ(run(true), plain);
  EXPECT_GE(gRequests.size(), 2u) << "both the reachability and the scroll asked";
}

TEST_F(ScrollHooksTest, TheRequestIsPinnedAndTheAnswerTakenUnclamped) {
  build(true);
  // The outer node keeps its hook; clearing the flag alone is enough to stop it asking.
  at(outer_).scrollPolicy = 0;  // only the inner container asks
  const ExtensionHook far = [](const void* q, std::size_t length, void* a, std::size_t capacity) -> std::size_t {
    if (length != sp::kRequest) return BuiltInPolicy::program(q, length, a, capacity);  // the semantic question
    gRequests.emplace_back(static_cast<const std::uint8_t*>(q), static_cast<const std::uint8_t*>(q) + length);
    putF(static_cast<std::uint8_t*>(a), 1000);  // past the end
    putF(static_cast<std::uint8_t*>(a) + 4, 7);
    return 8;
  };
  // Replaces the hook that build installed. The lambda captures nothing, which is what lets it
  // convert to a plain function pointer.
  at(inner_).policyHook = reinterpret_cast<const void*>(far);
  at(inner_).value = 20;
  gRequests.clear();
  const ScrollAnswer s = scrollContainerVertically(*state_, 0, inner_, 0, false, 30);
  EXPECT_EQ(s.present, 1);
  EXPECT_EQ(at(inner_).value, 1000.0f) << "the program's offset stands as answered";
  ASSERT_EQ(gRequests.size(), 1u);
  const std::vector<std::uint8_t>& q = gRequests[0];
  ASSERT_EQ(q.size(), 26u);
  EXPECT_EQ(q[sp::kKindAt], 0x81);
  EXPECT_EQ(q[sp::kFlagsAt], 1);
  EXPECT_EQ(getF(q.data() + sp::kOffsetAt), 20.0f);
  EXPECT_EQ(getF(q.data() + sp::kViewportAt), 100.0f);
  // The rows end at 50 + 10 * 40 = 450, which is 400 below the inner top at 50. The offset was set
  // to 20 without moving any row, so the content extent is 20 + 400 = 420.
  EXPECT_EQ(getF(q.data() + sp::kContentAt), 420.0f) << "the rows reach 400 below the moved offset";
  EXPECT_EQ(getF(q.data() + sp::kChangeAt), 30.0f);
  EXPECT_TRUE(std::all_of(q.begin() + sp::kFirstOptionAt, q.end(), [](std::uint8_t b) { return b == 0; }));
  // Input steps keep the built-in integration; the program is asked for reveals only.
  gRequests.clear();
  (void)scrollContainerVertically(*state_, 0, inner_, 1, false, -30);
  EXPECT_TRUE(gRequests.empty());
  WidgetNode other{};
  other.kind = kButton;
  other.scrollPolicy = 1;
  other.policyHook = reinterpret_cast<const void*>(far);
  // Flag and hook are both in place here, so the kind alone must cause the refusal; the next check
  // does the same for the flag.
  EXPECT_FALSE(evaluateScrollPolicy(other, 0, 1, 2, 3).present) << "only scroll containers ask";
  other.kind = kScroll;
  other.scrollPolicy = 0;
  EXPECT_FALSE(evaluateScrollPolicy(other, 0, 1, 2, 3).present) << "only with the scroll-policy flag";
}

TEST_F(ScrollHooksTest, BrokenAnswersEndTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Static so that the lambda can read them without a capture; each case must set them before its
  // call.
  static float first, second;
  static std::size_t size;
  const ExtensionHook fixed = [](const void*, std::size_t, void* a, std::size_t) -> std::size_t {
    putF(static_cast<std::uint8_t*>(a), first);
    putF(static_cast<std::uint8_t*>(a) + 4, second);
    return size;
  };
  WidgetNode n{};
  n.kind = kScroll;
  n.scrollPolicy = 1;
  n.policyHook = reinterpret_cast<const void*>(fixed);
  struct Case {
    float first, second;
    std::size_t size;
    const char* text;
  };
  // The first case has finite values but 4 bytes instead of 8, so the size check must catch it.
  // The others have the right size and reach the value check, once through each float.
  for (const Case& c : {Case{1, 0, 4, "invalid compiled scroll policy result"},
                        Case{NAN, 0, 8, "invalid compiled scroll policy value"},
                        Case{1, INFINITY, 8, "invalid compiled scroll policy value"}}) {
    first = c.first, second = c.second, size = c.size;
    EXPECT_DEATH((void)evaluateScrollPolicy(n, 0, 100, 400, 10), c.text);
  }
  // A negative but finite offset is a valid answer and comes back unchanged.
  first = -5, second = 0, size = 8;
  EXPECT_EQ(evaluateScrollPolicy(n, 0, 100, 400, 10).offset, -5.0f);
}

}  // namespace
}  // namespace ui::input
