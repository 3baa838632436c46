#include "ui/layout/retained_strata_hook.h"

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ui/layout/retained_layout.h"
#include "ui/runtime/packet_fields.h"

namespace ui::layout {
namespace {

namespace rs = retained_strata;

// Apart from BuiltIn, each plan spoils one thing: two spoil the opening answer, the other four
// spoil the selection of a round.
enum class Plan { BuiltIn, OpeningStatusTwo, OpeningStatusOne, IndexPastTheTree, RepeatedIndex, EmptyRound, Overlay };
Plan gPlan = Plan::BuiltIn;
int gRounds = 0;

// The strata by the built-in rule: each round lays out the anchored surfaces with the fewest
// anchored widgets above them among those not laid out yet, in tree order.
std::size_t strataProgram(const void* request, std::size_t, void* answer, std::size_t capacity) {
  const auto* q = static_cast<const std::uint8_t*>(request);
  auto* a = static_cast<std::uint8_t*>(answer);
  // Clearing the whole capacity leaves status, count and reserved word at zero, which is what a
  // proper opening answer needs besides version 1.
  std::memset(a, 0, capacity);
  put32(a + rs::kVersionAt, 1);
  if (get32(q + rs::kPhaseAt) == rs::kOpening) {
    if (gPlan == Plan::OpeningStatusTwo) put32(a + rs::kStatusAt, 2);
    if (gPlan == Plan::OpeningStatusOne) put32(a + rs::kStatusAt, 1);
    return rs::kAnswerHeader;
  }
  // Counted after the opening has returned, so gRounds holds rounds only.
  ++gRounds;
  const std::uint32_t n = get32(q + rs::kCountAt);
  auto entry = [&](std::uint64_t i) { return q + rs::kHeader + i * rs::kEntry; };
  // Climbs the parent indices and counts the anchored widgets passed, not counting the widget
  // itself. Popover 5 sits in popover 4, so it gets 1; popover 4 hangs from a plain button and
  // gets 0.
  auto stratum = [&](std::uint64_t i) {
    std::uint64_t above = 0, parent;
    for (std::uint64_t at = i;;) {
      std::memcpy(&parent, entry(at) + rs::kParentAt, 8);
      if (parent == UINT64_MAX || parent >= n) return above;
      at = parent;
      above += get32(entry(at) + rs::kAnchoredAt) & 1u;
    }
  };
  std::vector<std::uint32_t> chosen;
  std::uint64_t least = UINT64_MAX;
  for (std::uint32_t i = 0; i < n; ++i) {
    const std::uint32_t flags = get32(entry(i) + rs::kAnchoredAt);
    // Bits 1 and 2 make up the 6: widgets already laid out and overlay kinds are passed over, as
    // is anything not anchored.
    if ((flags & 1u) == 0 || (flags & 6u) != 0) continue;
    const std::uint64_t k = stratum(i);
    // A smaller stratum throws away what was gathered so far, so one pass in tree order finds both
    // the minimum and its members.
    if (k < least) {
      least = k;
      chosen.clear();
    }
    if (k == least) chosen.push_back(i);
  }
  // The index n is one past the last widget. It is added to an otherwise good selection, so only
  // the index check can refuse it.
  if (gPlan == Plan::IndexPastTheTree) chosen.push_back(n);
  if (gPlan == Plan::RepeatedIndex) chosen.push_back(chosen.front());
  if (gPlan == Plan::EmptyRound) chosen.clear();
  // Adds widget 9, which is anchored but of kind 19, so the caller must refuse it although its
  // anchored bit is set.
  if (gPlan == Plan::Overlay) {
    for (std::uint32_t i = 0; i < n; ++i)
      if ((get32(entry(i) + rs::kAnchoredAt) & 4u) != 0) chosen.push_back(i);
  }
  put32(a + rs::kSelectedAt, static_cast<std::uint32_t>(chosen.size()));
  for (std::size_t k = 0; k < chosen.size(); ++k) put32(a + rs::kAnswerHeader + 4 * k, chosen[k]);
  return rs::kAnswerHeader + 4 * chosen.size();
}

WidgetNode widget(std::uint8_t kind, std::uint64_t id) {
  WidgetNode w{};
  w.kind = kind;
  w.id = id;
  return w;
}

// Kind 23 lies outside 19 to 21, so these anchored nodes count as surfaces for the hook.
WidgetNode popover(std::uint64_t id, float width, float height, float gap, bool above = false) {
  WidgetNode w = widget(23, id);
  w.anchored = 1;
  w.frame = {0, 0, width, height};
  w.anchor.gap = gap;
  w.anchor.placement = above ? 1 : 0;
  return w;
}

// Built from the innermost level outwards, because a node is copied into its parent's vector and
// must have its child pointer set by then. The pointers lead into the member vectors, so these
// must not be resized afterwards, and a copied Tree would still point into the first one.
struct Tree {
  std::vector<WidgetNode> inner, outer, second, buttons;
  WidgetNode root;
  Tree() {
    inner = {popover(5, 80, 40, 4), popover(6, 60, 30, 2, true)};
    WidgetNode outerPopover = popover(4, 200, 100, 6);
    outerPopover.children = inner.data();
    outerPopover.childCount = inner.size();
    outer = {outerPopover};
    second = {popover(8, 90, 500, 3, true)};
    WidgetNode overlay = widget(19, 9);
    overlay.anchored = 1;
    WidgetNode b1 = widget(28, 2), b2 = widget(28, 7);
    b1.frame = {100, 100, 80, 20};
    b1.children = outer.data();
    b1.childCount = outer.size();
    b2.frame = {400, 300, 60, 20};
    b2.children = second.data();
    b2.childCount = second.size();
    buttons = {b1, b2, overlay};
    root = widget(0, 1);
    root.children = buttons.data();
    root.childCount = buttons.size();
  }
};

// Returns the status and each node's id and frame as text, so one string comparison covers the
// whole result. The frames are read before releaseRetainedLayout, and the tree lives until the
// function returns.
std::string laidOut(LayoutHook hook) {
  Tree t;
  auto record = std::make_unique<ViewRecord>();
  record->layoutContext = defaultLayoutContext();
  record->layoutContext.retainedLayoutHook = hook;
  setDeclaredTreeForTesting(*record, &t.root);
  const PlatformError e = applyViewWidgetTree(*record, {0, 0, 800, 600});
  std::string out = std::to_string(static_cast<int>(e)) + "\n";
  for (std::uint64_t i = 0; i < record->retained.count; ++i) {
    const WidgetRect f = record->retained.nodes[i].layoutFrame;
    out += std::to_string(record->retained.nodes[i].id) + " " + std::to_string(f.x) + " " + std::to_string(f.y) + " " +
           std::to_string(f.width) + " " + std::to_string(f.height) + "\n";
  }
  releaseRetainedLayout(record->retained);
  return out;
}

class RetainedStrataHook : public ::testing::Test {
 protected:
  void SetUp() override {
    // In the threadsafe style the child process runs the test again from its start, so the loop in
    // BrokenAnswersEndTheProcess sets gPlan there too.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    gPlan = Plan::BuiltIn;
    gRounds = 0;
  }
};

TEST_F(RetainedStrataHook, TheLayoutIsPinned) {
  // Checked at compile time: a moved offset stops the build before any test runs.
  static_assert(rs::kOperation == 298 && rs::kLocalPacket == 4096 && rs::kHeader == 32 && rs::kCountAt == 4 &&
                rs::kPhaseAt == 8 && rs::kRoundAt == 12 && rs::kRemainingAt == 16);
  static_assert(rs::kEntry == 24 && rs::kAnchoredAt == 0 && rs::kKindAt == 4 && rs::kDepthAt == 8 &&
                rs::kParentAt == 16);
  static_assert(rs::kAnswerHeader == 16 && rs::kVersionAt == 0 && rs::kStatusAt == 4 && rs::kSelectedAt == 8 &&
                rs::kReservedAt == 12 && rs::kOpening == 0 && rs::kRound == 1);
}

TEST_F(RetainedStrataHook, ABuiltInRuleProgramPlacesTheSurfacesWhereTheBuiltInOrderDoes) {
  const std::string builtIn = laidOut(nullptr);
  EXPECT_EQ(laidOut(reinterpret_cast<LayoutHook>(strataProgram)), builtIn);
  // Popovers 4 and 8 have no anchored widget above them and go first; 5 and 6 follow.
  EXPECT_EQ(gRounds, 2) << "the popovers inside the first popover form the second round";
}

TEST_F(RetainedStrataHook, BrokenAnswersEndTheProcess) {
  struct Case {
    Plan plan;
    const char* text;
  };
  const Case cases[] = {{Plan::OpeningStatusTwo, "^invalid retained layout result\n"},
                        {Plan::OpeningStatusOne, "^invalid absent layout fields\n"},
                        {Plan::IndexPastTheTree, "^invalid retained layout selection\n"},
                        {Plan::RepeatedIndex, "^invalid retained layout selection\n"},
                        {Plan::Overlay, "^invalid retained layout selection\n"},
                        {Plan::EmptyRound, "^retained layout made no progress\n"}};
  // The ^ and the line feed in each pattern require the fixed text to stand alone on a line that
  // opens the error output.
  for (const Case& c : cases) {
    gPlan = c.plan;
    EXPECT_DEATH((void)laidOut(reinterpret_cast<LayoutHook>(strataProgram)), c.text);
  }
}

}  // namespace
}  // namespace ui::layout
