// Routing takes its scroll observations through the view's semantic program: focus eligibility,
// focus moves, the pointer's focus pruning and the routing program's observations see a widget
// scroll exactly when the program says it does.
#include <algorithm>
#include <cstring>
#include <map>
#include <vector>

#include "ui/input/focus_moves.h"
#include "ui/input/hit_testing.h"
#include "ui/input/input_hook_programs_test_support.h"
#include "ui/input/policy_test_support.h"
#include "ui/input/routing.h"
#include "ui/input/routing_program.h"
#include "ui/input/scroll_answer_test_support.h"
#include "ui/input/scroll_semantics_hooks.h"
#include "ui/runtime/packet_fields.h"

namespace ui::input {
namespace {

namespace sq = semantic_request;
namespace sa = semantic_answer;
namespace ss = semantic_scroll;
namespace rq = routing_request;
namespace rr = routing_result;

constexpr std::uint8_t kGroup = 0, kList = 3, kScroll = 6, kButton = 31;

// A semantic program (test code) answering one widget's scroll questions by the built-in rules
// over the test's tree, except for the widgets of gExtent: their content extent is the mapped
// one along the vertical axis (so they scroll when it exceeds their content box's height). The
// whole tree is the built-in build's.
NodeSpan gTree{};
std::map<std::uint32_t, float> gExtent;
int gAsked = 0;

std::size_t extentProgram(const void* question, std::size_t length, void* answer, std::size_t capacity) {
  const auto* q = static_cast<const std::uint8_t*>(question);
  if (q[sq::kSingleAt] == 0) {
    gSemanticProgramTree = gTree;
    return builtInSemantics(question, length, answer, capacity);
  }
  ++gAsked;
  const std::uint32_t target = get32(q + sq::kTargetAt);
  const WidgetRect box = scroll_answer_testing::askedBox(q, target, gTree.nodes[target]);
  const LayoutContext context = defaultLayoutContext();
  const paint::ScrollObservationRequest plain = builtInScrollRequest(gTree, context);
  ScrollSemantics chosen = paint::collectScrollSemantics(plain, target);
  ScrollObservation vertical = paint::collectVerticalScrollObservation(plain, target, box);
  if (const auto e = gExtent.find(target); e != gExtent.end()) {
    vertical = {0, box.height, e->second, 1};
    chosen = {vertical, 0, 0, static_cast<std::uint8_t>(e->second > box.height ? 1 : 0)};
    chosen.hasFraction = chosen.scrollable;
  }
  return scroll_answer_testing::putScrollAnswer(answer, capacity, target, chosen, vertical,
                                                paint::collectHorizontalScrollObservation(plain, target, box),
                                                paint::horizontalContentExtent(plain, target, box));
}

// A routing program (test code) that, on a focus move, first observes every node in turn and
// keeps the flag words the focus move's last request carried, then answers by the built-in rules.
std::vector<std::uint32_t> gFlags;
std::size_t observingRouting(const void* question, std::size_t length, void* answer, std::size_t capacity) {
  const auto* q = static_cast<const std::uint8_t*>(question);
  if (q[rq::kKindAt] != 10) return BuiltInRouting::program(question, length, answer, capacity);
  const std::uint32_t count = get32(q + rq::kCountAt);
  gFlags.clear();
  std::uint32_t next = 0;
  for (std::uint32_t i = 0; i < count; ++i) {
    const std::uint32_t word = get32(q + rq::kHead + rq::kEntry * i + rq::kFlagsAAt);
    gFlags.push_back(word);
    if (next == i && (word & rq::kAObserved) != 0) ++next;
  }
  if (next < count) {
    auto* out = static_cast<std::uint8_t*>(answer);
    std::memset(out, 0, rr::kHead);
    out[rr::kVersionAt] = 1;
    out[rr::kKindAt] = q[rq::kKindAt];
    out[rr::kStatusAt] = rr::kObserve;
    put32(out + rr::kFirstAt, next);
    put32(out + rr::kSecondAt, rq::kNone);
    return rr::kHead;
  }
  return BuiltInRouting::program(question, length, answer, capacity);
}

class RoutingScrollSemanticsTest : public PolicyFixture {
 protected:
  void SetUp() override {
    PolicyFixture::SetUp();
    gExtent.clear();
    gAsked = 0;
  }
  void TearDown() override {
    view().semanticProgram = nullptr;
    view().paintSettings.routingProgram = nullptr;
    view().tabFocusHook = nullptr;
    PolicyFixture::TearDown();
  }
  ViewRecord& view() { return state_->views[0]; }

  // Buttons around scroll containers of every sort: a plain group with an id (never focusable by
  // the built-in rules), a virtualised list (focusable only because it scrolls), a container that
  // scrolls, one whose content fits, a sideways-only one that scrolls sideways, and one whose
  // padding leaves no content box.
  void build() {
    nodes_.clear();
    const int root = static_cast<int>(node(-1, kGroup, 1));
    node(root, kButton, 2, {0, 0, 50, 20});
    group_ = node(root, kGroup, 8, {60, 0, 100, 20});
    node(static_cast<int>(group_), kGroup, 0, {60, 0, 100, 15});
    list_ = node(root, kList, 7, {180, 30, 100, 100});
    at(list_).virtualized = 1;
    at(list_).itemCount = 50;
    at(list_).contentExtent = 1000;
    scrolls_ = node(root, kScroll, 3, {0, 30, 100, 50});
    at(scrolls_).scrollAxes = 2;
    at(scrolls_).value = 10;
    node(static_cast<int>(scrolls_), kGroup, 0, {0, 30, 100, 200});
    fits_ = node(root, kScroll, 4, {0, 90, 100, 50});
    node(static_cast<int>(fits_), kGroup, 0, {0, 90, 100, 40});
    const std::size_t sideways = node(root, kScroll, 5, {110, 30, 60, 40});
    at(sideways).scrollAxes = 1;
    node(static_cast<int>(sideways), kGroup, 0, {110, 30, 300, 40});
    const std::size_t padded = node(root, kScroll, 6, {110, 80, 60, 20});
    at(padded).padding = {12, 0, 12, 0};
    node(static_cast<int>(padded), kGroup, 0, {110, 80, 60, 400});
    node(root, kButton, 9, {0, 200, 50, 20});
    gTree = tree();
  }

  void semantic(bool on) { view().semanticProgram = on ? reinterpret_cast<const void*>(&extentProgram) : nullptr; }

  // What routing makes of the fixture: each node's focus eligibility and visible focus target,
  // whether each widget may take focus, the focus after each of a Tab walk there and back and
  // arrow steps, and the focus after a pointer move.
  std::vector<std::uint64_t> routed() {
    std::vector<std::uint64_t> seen;
    const paint::ScrollObservationRequest scroll = scrollRequestOf(view());
    for (std::uint64_t i = 0; i < nodes_.size(); ++i) {
      const FocusTarget e = queryFocusEligibility(tree(), i, scroll), v = queryVisibleFocusTarget(tree(), i, scroll);
      seen.insert(seen.end(), {e.present, e.widgetId, v.present, v.widgetId});
    }
    for (const WidgetNode& n : nodes_)
      if (n.id != 0) seen.push_back(canWidgetTakeFocus(*state_, 0, n.id) ? 1 : 0);
    focusOn(2);
    const struct {
      const char* key;
      bool shift;
    } keys[] = {{"Tab", false},        {"Tab", false},       {"Tab", false},       {"Tab", false},
                {"Tab", false},        {"Tab", false},       {"Tab", true},        {"Tab", true},
                {"ArrowDown", false},  {"ArrowRight", false}, {"ArrowUp", false},  {"Tab", true}};
    for (const auto& k : keys) {
      EXPECT_EQ(key(k.key, {.shift = k.shift}), PlatformError::Success);
      seen.push_back(focus());
    }
    focusOn(7);
    EXPECT_EQ(move(5, 5), PlatformError::Success);
    seen.push_back(focus());
    return seen;
  }

  std::size_t scrolls_ = 0, fits_ = 0, group_ = 0, list_ = 0;
};

TEST_F(RoutingScrollSemanticsTest, ABuiltInRuleSemanticProgramLeavesRoutingUnchanged) {
  for (const bool routing : {false, true}) {
    SCOPED_TRACE(routing ? "with the built-in-rule routing program" : "built-in routing");
    build();
    view().paintSettings.routingProgram = routing ? reinterpret_cast<const void*>(&BuiltInRouting::program) : nullptr;
    semantic(false);
    const std::vector<std::uint64_t> plain = routed();
    build();
    semantic(true);
    gAsked = 0;
    EXPECT_EQ(routed(), plain);
    EXPECT_GT(gAsked, 0) << "the semantic program answered routing's scroll questions";
    EXPECT_NE(std::find(plain.begin(), plain.end(), 7u), plain.end()) << "the virtualised list takes focus";
  }

  // The routing program's observations report scroll semantics as the program answers them.
  build();
  view().paintSettings.routingProgram = reinterpret_cast<const void*>(&observingRouting);
  focusOn(2);
  ASSERT_EQ(key("Tab"), PlatformError::Success);
  const std::vector<std::uint32_t> plain = gFlags;
  ASSERT_EQ(plain.size(), nodes_.size());
  EXPECT_NE(plain[scrolls_] & rq::kAObservedScroll, 0u);
  EXPECT_EQ(plain[group_] & (rq::kAObserved | rq::kAObservedScroll), rq::kAObserved);
  semantic(true);
  focusOn(2);
  ASSERT_EQ(key("Tab"), PlatformError::Success);
  EXPECT_EQ(gFlags, plain);
}

TEST_F(RoutingScrollSemanticsTest, AProgramAnsweringAnotherExtentChangesWhatIsRouted) {
  build();
  semantic(false);
  const paint::ScrollObservationRequest builtIn = builtInScrollRequest(tree(), view().layoutContext);
  ASSERT_EQ(queryFocusEligibility(tree(), list_, builtIn).present, 1);
  ASSERT_EQ(queryFocusEligibility(tree(), group_, builtIn).present, 0);
  const std::vector<std::uint64_t> plain = routed();
  focusOn(2);
  ASSERT_EQ(key("Tab"), PlatformError::Success);
  ASSERT_EQ(focus(), 7u) << "by the built-in rules Tab goes from the button to the list";

  // The list's content fits by the program's answer, and the group scrolls.
  build();
  semantic(true);
  gExtent = {{static_cast<std::uint32_t>(list_), 100.0f}, {static_cast<std::uint32_t>(group_), 90.0f}};
  const paint::ScrollObservationRequest asked = scrollRequestOf(view());
  EXPECT_EQ(queryFocusEligibility(tree(), list_, asked).present, 0) << "eligibility";
  EXPECT_EQ(queryFocusEligibility(tree(), group_, asked).widgetId, 8u);
  EXPECT_EQ(runRoutingObservation(tree(), 8, asked).present, 1);
  EXPECT_FALSE(canWidgetTakeFocus(*state_, 0, 7)) << "a widget taking focus";
  EXPECT_TRUE(canWidgetTakeFocus(*state_, 0, 8));
  // Tab stops at the group and passes over the list (to the scrolling container).
  focusOn(2);
  ASSERT_EQ(key("Tab"), PlatformError::Success);
  EXPECT_EQ(focus(), 8u) << "a Tab move";
  ASSERT_EQ(key("Tab"), PlatformError::Success);
  EXPECT_EQ(focus(), 3u);
  ASSERT_EQ(key("Tab", {.shift = true}), PlatformError::Success);
  EXPECT_EQ(focus(), 8u);
  // So does the Tab-focus hook's walk, from the stops and focus targets its request marks.
  view().tabFocusHook = reinterpret_cast<const void*>(&BuiltInTab::program);
  focusOn(2);
  ASSERT_EQ(key("Tab"), PlatformError::Success);
  EXPECT_EQ(focus(), 8u) << "the Tab-focus hook's request";
  ASSERT_EQ(key("Tab"), PlatformError::Success);
  EXPECT_EQ(focus(), 3u);
  view().tabFocusHook = nullptr;
  // A pointer move drops focus from a widget that no longer may hold it.
  focusOn(7);
  ASSERT_EQ(move(5, 5), PlatformError::Success);
  EXPECT_EQ(focus(), 0u) << "the pointer's focus pruning";
  focusOn(8);
  ASSERT_EQ(move(5, 5), PlatformError::Success);
  EXPECT_EQ(focus(), 8u);
  EXPECT_NE(routed(), plain);

  // The routing program's observation of each node.
  view().paintSettings.routingProgram = reinterpret_cast<const void*>(&observingRouting);
  focusOn(2);
  ASSERT_EQ(key("Tab"), PlatformError::Success);
  ASSERT_EQ(gFlags.size(), nodes_.size());
  EXPECT_EQ(gFlags[list_] & rq::kAObservedScroll, rq::kAObservedScroll)
      << "an observation reports the chosen observation's presence, not whether it scrolls";
  EXPECT_EQ(gFlags[group_] & rq::kAObservedScroll, rq::kAObservedScroll);
  EXPECT_EQ(gFlags[0] & (rq::kAObserved | rq::kAObservedScroll), rq::kAObserved) << "the root has none";
}

}  // namespace
}  // namespace ui::input
