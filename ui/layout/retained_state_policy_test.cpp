/*
 * Runs the retained pass over small declared trees and checks what becomes of live state when the
 * tree is declared again with a policy attached. One test compares a program that repeats the
 * built-in rules with no program at all, one pins the request bytes and shows the answer winning,
 * and one expects bad answers to end the process. fixedPolicy talks to the tests through two
 * globals: gReply must be set before the pass that asks, and gRequest is read after it.
 */
#include "ui/layout/retained_state_policy.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "ui/layout/layout_program.h"
#include "ui/layout/retained_layout.h"
#include "ui/runtime/packet_fields.h"

namespace ui::layout {
namespace {

namespace cs = carried_size;
namespace cl = carried_slider;
namespace ct = carried_toggle;

WidgetNode widget(std::uint8_t kind, std::uint64_t id) {
  WidgetNode w{};
  // Value-initialised, so a widget starts with no policy, no children and zero state.
  w.kind = kind;
  w.id = id;
  return w;
}

// A view with the built-in context; its tree is released at the end.
struct View {
  std::unique_ptr<ViewRecord> record = std::make_unique<ViewRecord>();
  View() { record->layoutContext = defaultLayoutContext(); }
  // The destructor body runs before the members go, so the record is still alive while its tree is
  // released.
  ~View() { releaseRetainedLayout(record->retained); }
  PlatformError apply(const WidgetNode& root) {
    // Takes the address of root, whose children pointer leads to the caller's vector. Editing that
    // vector's elements between passes is therefore enough to declare something new, but it must
    // not reallocate.
    setDeclaredTreeForTesting(*record, &root);
    return applyViewWidgetTree(*record, {0, 0, 800, 600});
  }
  // Returns a pointer into the retained nodes, or null for an unknown id. The tests look a node up
  // again after each pass instead of holding the pointer.
  WidgetNode* byId(std::uint64_t id) {
    for (std::uint64_t i = 0; i < record->retained.count; ++i)
      if (record->retained.nodes[i].id == id) return &record->retained.nodes[i];
    return nullptr;
  }
};

// The last request a test policy was asked, and the fixed answer it gives.
std::vector<std::uint8_t> gRequest;
std::vector<std::uint8_t> gReply;

std::size_t fixedPolicy(const void* request, std::size_t length, void* answer, std::size_t capacity) {
  gRequest.assign(static_cast<const std::uint8_t*>(request), static_cast<const std::uint8_t*>(request) + length);
  std::memcpy(answer, gReply.data(), std::min(gReply.size(), capacity));
  // Reports the full reply size even when the copy was cut to capacity, so a 5-byte reply to a
  // 4-byte question still shows up as 5 and can be rejected for its length.
  return gReply.size();
}

void replyF(float v) {
  gReply.assign(4, 0);
  putF(gReply.data(), v);
}

// A test program standing in for an application's policy program: a size's and a slider's
// carried-over value by the built-in rules, from the request alone.
std::size_t builtInCarryOver(const void* request, std::size_t length, void* answer, std::size_t) {
  const auto* q = static_cast<const std::uint8_t*>(request);
  auto* a = static_cast<std::uint8_t*>(answer);
  if (q[0] != kCarryOverPhase) return 0;
  if (length == cs::kRequest) {
    // With 30 declared and 200 live this gives 200; with 260 declared and 200 live it gives 260.
    putF(a, std::max({cs::kMinimum, getF(q + cs::kDeclaredAt), getF(q + cs::kLiveAt)}));
    return cs::kResult;
  }
  // Sizes and sliders share the phase byte, so only the length, 16 or 20, tells them apart.
  if (length == cl::kRequest) {
    const float declared = getF(q + cl::kDeclaredAt);
    // The live value stays while the slider is pressed, or while the declaration equals the one
    // last seen. The seen flag matters because the seen field is 0 without a value, which would
    // make a first declaration of 0 look unchanged.
    const bool keep = (q[cl::kFlagsAt] & cl::kFlagActive) != 0 ||
                      ((q[cl::kFlagsAt] & cl::kFlagSeen) != 0 && getF(q + cl::kSeenAt) == declared);
    const float v = keep ? getF(q + cl::kLiveAt) : declared;
    // A slider answer must be finite, so a NaN is turned into 0 here.
    putF(a, std::isnan(v) ? 0.0f : v);
    return cl::kResult;
  }
  return 0;
}

// Declares a slider (id 2) and a size (id 3) again and again while the user drags and resizes
// them; returns the values after each pass.
std::vector<float> dragAndRedeclare(const void* program) {
  View view;
  std::vector<WidgetNode> children{widget(51, 2), widget(16, 3)};
  children[0].value = 0.25f;
  children[1].frame.height = 30;
  const WidgetNode root = [&] {
    WidgetNode r = widget(0, 1);
    r.children = children.data();
    r.childCount = children.size();
    return r;
  }();
  std::vector<float> seen;
  const auto step = [&] {
    EXPECT_EQ(view.apply(root), PlatformError::Success);
    seen.push_back(view.byId(2)->value);
    seen.push_back(view.byId(3)->value);
    // Attached only after the pass, so the first step runs without a program in both runs.
    children[0].policyHook = children[1].policyHook = program;
  };
  step();
  view.byId(2)->value = 0.75f;  // dragged
  // The user's extent goes in through frame.height, and the next pass reports it in value.
  view.byId(3)->frame.height = 200;  // resized by the user
  step();
  // 0.1 differs from the 0.25 seen before, so the dragged 0.75 is dropped.
  children[0].value = 0.1f;  // a new declaration wins
  children[1].frame.height = 260;
  step();
  view.byId(2)->value = 0.6f;
  // Without the press, 0.2 would win over the 0.1 seen before; with it the live 0.6 stays.
  view.record->retained.activeWidget = 2;  // held while the application declares another value
  children[0].value = 0.2f;
  step();
  view.record->retained.activeWidget = 0;
  // The declaration is still 0.2, as last seen, so the live 7 is kept and then clamped to 1.
  view.byId(2)->value = 7.0f;  // out of range: clamped
  step();
  return seen;
}

TEST(RetainedStatePolicy, ABuiltInRuleProgramCarriesSizesAndSlidersAsNoProgram) {
  const std::vector<float> plain = dragAndRedeclare(nullptr);
  // Slider and size alternate, one pair for each step. The size reads 0 after the first pass, and
  // 260 from the third step on, as nothing larger is declared or set live.
  EXPECT_EQ(plain, (std::vector<float>{0.25f, 0, 0.75f, 200, 0.1f, 260, 0.6f, 260, 1, 260}));
  EXPECT_EQ(dragAndRedeclare(reinterpret_cast<const void*>(&builtInCarryOver)), plain);
}

TEST(RetainedStatePolicy, TheRequestsArePinnedAndTheAnswerDecides) {
  View view;
  std::vector<WidgetNode> children{widget(51, 2), widget(16, 3), widget(49, 4)};
  children[0].value = 0.25f;
  children[1].frame.height = 30;
  WidgetNode root = widget(0, 1);
  root.children = children.data();
  root.childCount = children.size();
  ASSERT_EQ(view.apply(root), PlatformError::Success);
  view.byId(2)->value = 0.75f;
  view.byId(3)->frame.height = 100;
  view.byId(4)->expanded = 1;
  // Stays set for the rest of the test, so the slider below counts as pressed in each pass.
  view.record->retained.activeWidget = 2;
  const void* program = reinterpret_cast<const void*>(&fixedPolicy);

  children[1].policyHook = program;
  replyF(120);
  ASSERT_EQ(view.apply(root), PlatformError::Success);
  // The built-in result would be 100, so 120 can only have come from the answer.
  EXPECT_EQ(view.byId(3)->value, 120.0f);
  ASSERT_EQ(gRequest.size(), cs::kRequest);
  EXPECT_EQ(gRequest[cs::kPhaseAt], 10);
  EXPECT_EQ(gRequest[1] | gRequest[2] | gRequest[3], 0);
  EXPECT_EQ(getF(gRequest.data() + cs::kDeclaredAt), 30.0f);
  EXPECT_EQ(getF(gRequest.data() + cs::kLiveAt), 100.0f);
  EXPECT_EQ(getF(gRequest.data() + cs::kProposedAt), 100.0f);
  // Each policy is detached before the next is attached, so gRequest holds the request of the
  // widget under test.
  children[1].policyHook = nullptr;

  children[0].policyHook = program;
  children[0].value = 0.5f;
  struct Case {
    float answer, want;
  };
  // The three passes build on each other, and gRequest keeps only the last request. Its live value
  // is 1, because the case before answered 1.5 and was clamped; its seen value is 0.5, declared by
  // the earlier cases.
  for (const Case c : {Case{0.3f, 0.3f}, Case{1.5f, 1.0f}, Case{-0.2f, 0.0f}}) {
    replyF(c.answer);
    ASSERT_EQ(view.apply(root), PlatformError::Success);
    EXPECT_EQ(view.byId(2)->value, c.want);
  }
  ASSERT_EQ(gRequest.size(), cl::kRequest);
  EXPECT_EQ(gRequest[cl::kPhaseAt], 10);
  EXPECT_EQ(gRequest[cl::kFlagsAt], cl::kFlagActive | cl::kFlagSeen);
  EXPECT_EQ(gRequest[2] | gRequest[3], 0);
  EXPECT_EQ(getF(gRequest.data() + cl::kDeclaredAt), 0.5f);
  EXPECT_EQ(getF(gRequest.data() + cl::kLiveAt), 1.0f) << "the value the previous pass left";
  EXPECT_EQ(getF(gRequest.data() + cl::kSeenAt), 0.5f);
  EXPECT_EQ(getF(gRequest.data() + cl::kProposedAt), 1.0f) << "held while pressed";
  children[0].policyHook = nullptr;

  children[2].policyHook = program;
  // A toggle's answer is a single byte, so replyF, which always makes four, does not fit here.
  gReply = {1};
  ASSERT_EQ(view.apply(root), PlatformError::Success);
  EXPECT_EQ(view.byId(4)->expanded & 1u, 1u);
  ASSERT_EQ(gRequest.size(), ct::kRequest);
  EXPECT_EQ(gRequest[ct::kPhaseAt], 10);
  // The toggle is declared off and was switched on live, so just the value 4 is set; the seen bits
  // belong to expanders.
  EXPECT_EQ(gRequest[ct::kBitsAt], ct::kLiveOn);
}

TEST(RetainedStatePolicy, BrokenAnswersEndTheProcess) {
  // This style runs the test binary afresh for each death check, so the child comes to its case
  // through the same loop.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    std::string name;
    std::uint8_t kind;
    std::vector<std::uint8_t> reply;
    const char* text;
  };
  const auto f = [](float v) {
    std::vector<std::uint8_t> b(4);
    putF(b.data(), v);
    return b;
  };
  // The patterns repeat the failure texts of the policy code and must change with them; the caret
  // and the newline pin the start and end of the line. 47.5 sits just under the limit of 48.
  const std::vector<Case> cases = {
      {"a size of 3 bytes", 16, {0, 0, 0}, "^invalid size state policy result\n"},
      {"a size below 48", 16, f(47.5f), "^invalid size state policy result\n"},
      {"a NaN size", 16, f(std::numeric_limits<float>::quiet_NaN()), "^invalid size state policy result\n"},
      {"a slider value of 5 bytes", 51, {0, 0, 0, 0, 0}, "^invalid slider state policy result\n"},
      {"an infinite slider value", 51, f(std::numeric_limits<float>::infinity()),
       "^invalid slider state policy result\n"},
      {"a NaN slider value", 51, f(std::numeric_limits<float>::quiet_NaN()), "^invalid slider state policy result\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The whole setup is inside the statement, so it happens in the child process and the parent's
    // gReply is left alone. The first pass has no policy and builds the tree; the second has state
    // to carry over and asks.
    EXPECT_DEATH(
        {
          View view;
          std::vector<WidgetNode> children{widget(c.kind, 9)};
          WidgetNode root = widget(0, 1);
          root.children = children.data();
          root.childCount = children.size();
          (void)view.apply(root);
          children[0].policyHook = reinterpret_cast<const void*>(&fixedPolicy);
          gReply = c.reply;
          (void)view.apply(root);
        },
        c.text);
  }
}

}  // namespace
}  // namespace ui::layout
