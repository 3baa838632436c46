#include "ui/layout/measurement_hooks.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ui/layout/layout_hooks.h"
#include "ui/layout/layout_program.h"
#include "ui/layout/scroll_content.h"
#include "ui/layout/virtual_window.h"
#include "ui/runtime/packet_fields.h"

namespace ui::layout {
namespace {

namespace sc = span_content;
namespace vf = virtual_flow;

enum class Plan { BuiltIn, VersionTwo, ChildPastTheEnd, SameChildTwice, FinalWithChild, WrongFirstWord, ShortPlan };
Plan gPlan = Plan::BuiltIn;
int gSpanCalls = 0, gFlowCalls = 0;

// The span question by the built-in rule: no at the depth limit, yes for text with runs, else
// each child in turn until one says yes.
std::size_t spanProgram(const void* request, std::size_t, void* answer, std::size_t capacity) {
  ++gSpanCalls;
  const auto* q = static_cast<const std::uint8_t*>(request);
  auto* a = static_cast<std::uint8_t*>(answer);
  std::memset(a, 0, capacity);
  put32(a + sc::kVersionAt, gPlan == Plan::VersionTwo ? 2 : 1);
  const std::uint32_t n = get32(q + sc::kCountAt);
  auto final = [&](bool yes) {
    put32(a + sc::kAnswerAt, yes ? 1 : 0);
    if (gPlan == Plan::FinalWithChild) put32(a + sc::kChildAt, 1);
    return capacity;
  };
  if (get32(q + sc::kDepthAt) >= get32(q + sc::kLimitAt)) return final(false);
  if ((q[sc::kKindAt] == 26 || q[sc::kKindAt] == 44) && q[sc::kRunsAt] != 0) return final(true);
  for (std::uint32_t i = 0; i < n; ++i) {
    const std::uint32_t state = get32(q + sc::kAnswersAt + 4 * i);
    if (state == 2) return final(true);
    if (state == 0 || gPlan == Plan::SameChildTwice) {
      put32(a + sc::kAskAt, 1);
      put32(a + sc::kChildAt, gPlan == Plan::ChildPastTheEnd ? n : i);
      return capacity;
    }
  }
  return final(false);
}

// The flow plan by the built-in rule, with the grid plan's columns and rows.
std::size_t flowProgram(const void* request, std::size_t size, void* answer, std::size_t capacity) {
  const auto* q = static_cast<const std::uint8_t*>(request);
  auto* a = static_cast<std::uint8_t*>(answer);
  std::memset(a, 0, capacity);
  std::uint16_t op;
  std::memcpy(&op, q, 2);
  if (op == grid_plan::kOperation) {
    namespace gp = grid_plan;
    const std::uint32_t n = get32(q + gp::kCountAt);
    const std::uint32_t cols = get32(q + gp::kColumnsAt) != 0 ? get32(q + gp::kColumnsAt) : n;
    put32(a + gp::kVersionAt, 1);
    put32(a + gp::kPlanColumnsAt, cols);
    put32(a + gp::kRowsAt, (n - 1) / cols + 1);
    return gPlan == Plan::ShortPlan ? capacity - 4 : capacity;
  }
  (void)size;
  ++gFlowCalls;
  std::memcpy(a, q, 4);
  if (gPlan == Plan::WrongFirstWord) a[1] = 1;
  const std::uint32_t n = get32(q + vf::kInFlowAt);
  std::uint64_t items, leading;
  std::memcpy(&items, q + vf::kItemCountAt, 8);
  std::memcpy(&leading, q + vf::kLeadingAt, 8);
  const float declaredExtent = getF(q + vf::kContentExtentAt), rowExtent = getF(q + vf::kRowExtentAt);
  const bool known = declaredExtent > 0 && items != 0;
  put32(a + vf::kNeedAt, known || rowExtent > 0 ? 2 : 1);
  float extent = 0;
  if (known) {
    extent = declaredExtent;
  } else {
    std::uint64_t rows = items != 0 ? std::max<std::uint64_t>(items, n + leading)
                         : (q[vf::kOptionsAt] & 1u) != 0 ? get32(q + vf::kPlanRowsAt)
                                                          : n;
    const float row = rowExtent > 0 ? rowExtent : getF(q + vf::kMeasuredAt);
    if (rows != 0 && (rowExtent > 0 || n > 0)) {
      extent = computeVirtualWindow({rows, 0, row, getF(q + vf::kSpacingAt), getF(q + vf::kViewportAt),
                                     getF(q + vf::kOffsetAt)})
                   .contentExtent;
    }
  }
  putF(a + vf::kExtentAt, extent);
  return capacity;
}

WidgetNode widget(std::uint8_t kind) {
  WidgetNode w{};
  w.kind = kind;
  return w;
}
WidgetNode parent(std::uint8_t kind, const std::vector<WidgetNode>& children) {
  WidgetNode w = widget(kind);
  w.children = children.data();
  w.childCount = children.size();
  return w;
}

class MeasurementHooks : public ::testing::Test {
 protected:
  void SetUp() override {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    gPlan = Plan::BuiltIn;
    gSpanCalls = gFlowCalls = 0;
  }
};

TEST_F(MeasurementHooks, TheLayoutsArePinned) {
  static_assert(sc::kOperation == 292 && sc::kHeader == 16 && sc::kKindAt == 2 && sc::kRunsAt == 3 &&
                sc::kDepthAt == 4 && sc::kLimitAt == 8 && sc::kCountAt == 12 && sc::kAnswersAt == 16 &&
                sc::kResult == 16 && sc::kVersionAt == 0 && sc::kAskAt == 4 && sc::kChildAt == 8 &&
                sc::kAnswerAt == 12);
  static_assert(vf::kProgram == 8 && vf::kHeader == 128 && vf::kOptionsAt == 3 && vf::kCountAt == 4 &&
                vf::kFrameAt == 8 && vf::kSpacingAt == 24 && vf::kRowExtentAt == 28 && vf::kViewportAt == 32 &&
                vf::kOffsetAt == 36 && vf::kItemCountAt == 40 && vf::kLeadingAt == 48 && vf::kColumnsAt == 56 &&
                vf::kContentExtentAt == 64 && vf::kInFlowAt == 68 && vf::kPlanColumnsAt == 72 &&
                vf::kPlanRowsAt == 76 && vf::kMeasuredAt == 100 && vf::kEntry == 64 && vf::kEntryFlowAt == 0 &&
                vf::kEntryKindAt == 4 && vf::kEntryFrameAt == 8 && vf::kEntryLimitsAt == 24 &&
                vf::kResultHeader == 48 && vf::kNeedAt == 4 && vf::kExtentAt == 16 && vf::kLocalPacket == 4096);
}

TEST_F(MeasurementHooks, ABuiltInRuleSpanProgramAnswersAndLaysOutAsTheBuiltInRule) {
  static const char kText[] = "Some words to wrap inside a narrow column of the test";
  TextRun run{};
  run.text = kText;
  run.length = sizeof kText - 1;
  run.scale = 1.0f;
  WidgetNode rich = widget(26);
  rich.spans = &run;
  rich.spanCount = 1;
  const std::vector<WidgetNode> inner = {widget(28), rich};
  const std::vector<WidgetNode> middle = {widget(28), parent(0, inner), widget(30)};
  std::vector<WidgetNode> chain(36, widget(0));
  for (std::size_t i = 0; i + 1 < chain.size(); ++i) {
    chain[i].children = &chain[i + 1];
    chain[i].childCount = 1;
  }
  chain.back() = rich;
  const std::vector<WidgetNode> top = {parent(1, middle), widget(28), parent(0, middle), chain[0], rich};
  const WidgetNode column = parent(2, top);
  LayoutContext plain = defaultLayoutContext();
  LayoutContext hooked = plain;
  hooked.wrappedMeasurementHook = reinterpret_cast<const void*>(spanProgram);
  const std::vector<const WidgetNode*> asked = {&column, &top[0], &top[1], &top[3], &chain[2], &rich};
  for (const WidgetNode* w : asked) {
    for (const std::uint64_t depth : {0ull, 5ull, 31ull, 32ull}) {
      EXPECT_EQ(containsSpanContent(*w, depth, hooked), containsSpanContent(*w, depth, plain));
    }
  }
  auto frames = [&](const LayoutContext& c) {
    std::vector<WidgetNode> nodes(128);
    std::uint64_t count = 0;
    (void)layoutWidget(column, {0, 0, 90, 2000}, ParentLink{0, 0}, 0, NodeArray{nodes.data(), 128, &count}, c);
    std::string out;
    for (std::uint64_t i = 0; i < count; ++i) {
      out += std::to_string(nodes[i].layoutFrame.y) + " " + std::to_string(nodes[i].layoutFrame.height) + "\n";
    }
    return out;
  };
  EXPECT_EQ(frames(hooked), frames(plain));
  EXPECT_GT(gSpanCalls, 50);
}

TEST_F(MeasurementHooks, ABuiltInRuleFlowProgramPlansTheSameContentExtent) {
  std::vector<WidgetNode> rows(7, widget(28));
  for (std::size_t i = 0; i < rows.size(); ++i) rows[i].frame.height = static_cast<float>(18 + i);
  rows[1].anchored = 1;
  struct Case {
    const char* name;
    WidgetNode list;
  };
  std::vector<Case> cases;
  WidgetNode list = parent(4, rows);
  list.virtualized = 1;
  list.spacing = 2;
  cases.push_back({"a list measuring its first row", list});
  list.rowExtent = 24;
  list.itemCount = 40;
  list.leadingItemCount = 3;
  cases.push_back({"a list of declared rows", list});
  list.contentExtent = 900;
  cases.push_back({"a declared extent", list});
  WidgetNode grid = parent(3, rows);
  grid.virtualized = 1;
  grid.columns = 3;
  grid.spacing = 4;
  cases.push_back({"a grid measuring its first row", grid});
  grid.columns = 0;
  cases.push_back({"a grid in one row", grid});
  cases.push_back({"an empty list", widget(4)});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LayoutContext plain = defaultLayoutContext();
    LayoutContext hooked = plain;
    hooked.measurementHook = reinterpret_cast<const void*>(flowProgram);
    EXPECT_EQ(planVirtualFlow(c.list, hooked, 120), planVirtualFlow(c.list, plain, 120));
  }
  EXPECT_EQ(gFlowCalls, 2 * static_cast<int>(cases.size()));
}

TEST_F(MeasurementHooks, BrokenAnswersEndTheProcess) {
  const std::vector<WidgetNode> kids = {widget(28), widget(30)};
  const WidgetNode row = parent(1, kids);
  LayoutContext c = defaultLayoutContext();
  c.wrappedMeasurementHook = reinterpret_cast<const void*>(spanProgram);
  c.measurementHook = reinterpret_cast<const void*>(flowProgram);
  struct Case {
    Plan plan;
    const char* text;
  };
  const Case spanCases[] = {{Plan::VersionTwo, "^invalid span subtree result\n"},
                            {Plan::ChildPastTheEnd, "^invalid span child continuation\n"},
                            {Plan::SameChildTwice, "^invalid span child continuation\n"},
                            {Plan::FinalWithChild, "^invalid absent measurement fields\n"}};
  for (const Case& k : spanCases) {
    gPlan = k.plan;
    EXPECT_DEATH((void)containsSpanContent(row, 0, c), k.text);
  }
  WidgetNode grid = parent(3, kids);
  grid.virtualized = 1;
  gPlan = Plan::WrongFirstWord;
  EXPECT_DEATH((void)planVirtualFlow(grid, c, 100), "^invalid compiled virtual flow plan\n");
  gPlan = Plan::ShortPlan;
  EXPECT_DEATH((void)planVirtualFlow(grid, c, 100), "^invalid compiled grid plan length\n");
}

}  // namespace
}  // namespace ui::layout
