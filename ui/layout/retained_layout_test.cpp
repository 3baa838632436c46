/*
 * Exercises the retained layout pass by feeding it declared widgets and checking the tree the view
 * keeps. Nested declarations go through View, which applies them by way of applyViewWidgetTree and
 * releases its tree itself; flat ones come from flatRoot and go through pass, and those tests
 * release the tree by hand. The live-state tests share one rhythm: apply, write to a retained node
 * as the user would, perhaps edit the declaration, apply again and look the widget up by id.
 * Declarations hold plain pointers, so the vectors and strings behind them must outlive the passes
 * that read them. Neither route hands over a runtime, so the steps that need one are left out.
 */
#include "ui/layout/retained_layout.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <cstdlib>

#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "ui/layout/layout_program.h"
#include "ui/layout/paragraph.h"
#include "ui/text/text_measure.h"

namespace ui::layout {
namespace {

// Value-initialised, so a field that a test does not set is zero or null. Widgets made without an
// id share id 0 and cannot be told apart by View::byId.
WidgetNode widget(std::uint8_t kind, std::uint64_t id = 0) {
  WidgetNode w{};
  w.kind = kind;
  w.id = id;
  return w;
}

// Links to the vector's own storage instead of copying it. The vector must outlive the node and
// must not grow afterwards; in return, a test can edit children[0] between two passes and the same
// root declares the change.
WidgetNode withChildren(WidgetNode w, const std::vector<WidgetNode>& children) {
  w.children = children.data();
  w.childCount = children.size();
  return w;
}

// Keeps a pointer and a length only, so the characters must stay alive and in place for as long as
// the node is read.
void setText(WidgetNode& w, std::string_view text) {
  w.label = text.data();
  w.labelLength = text.size();
}

std::string_view textOf(const WidgetNode& w) { return {w.label, w.labelLength}; }

// A view with the built-in context and no retained tree yet; its tree is released at the end.
struct View {
  std::unique_ptr<ViewRecord> record = std::make_unique<ViewRecord>();
  // applyViewWidgetTree takes no context argument, so the context has to be on the record before
  // the first apply.
  View() { record->layoutContext = defaultLayoutContext(); }
  ~View() { releaseRetainedLayout(record->retained); }
  // The root is stored by address and must live through the call. The returned error is the pass's
  // own, so a test can tell a failed pass from a wrong tree.
  PlatformError apply(const WidgetNode& root, WidgetRect surface = {0, 0, 800, 600}) {
    setDeclaredTreeForTesting(*record, &root);
    return applyViewWidgetTree(*record, surface);
  }
  RetainedLayout& tree() { return record->retained; }
  // Returns the first match in tree order, or null, as before the first pass when the tree is
  // empty. The pointer leads into the retained array, which a pass may rebuild, so look the widget
  // up again after each apply.
  WidgetNode* byId(std::uint64_t id) {
    for (std::uint64_t i = 0; i < tree().count; ++i)
      if (tree().nodes[i].id == id) return &tree().nodes[i];
    return nullptr;
  }
};

// A flat request: a root and n children one level below it.
std::vector<WidgetNode> flatRoot(std::size_t children, const WidgetNode& child = widget(28)) {
  // The root comes on top of the requested children: flatRoot(1023) yields 1,024 widgets. All
  // slots start as copies of the child and the first is then overwritten.
  std::vector<WidgetNode> nodes(children + 1, child);
  nodes[0] = widget(0);
  // A flat request skips layoutWidget, so the root's frames have to be filled in here.
  nodes[0].frame = nodes[0].layoutFrame = {0, 0, 800, 600};
  for (std::size_t i = 1; i < nodes.size(); ++i) {
    // Depth and parent link are what tie a flat list together; the children pointers stay null.
    // That is why callers may pass a temporary vector: no retained node keeps a pointer into it.
    nodes[i].depth = 1;
    nodes[i].hasParent = 1;
    nodes[i].parentIndex = 0;
  }
  return nodes;
}

PlatformError pass(RetainedLayout& tree, const std::vector<WidgetNode>& nodes) {
  return runRetainedLayoutPass(tree, RetainedPassRequest{nodes.data(), nodes.size(), {0, 0, 800, 600}},
                               defaultLayoutContext());
}

TEST(RetainedLayoutBudgets, EachBudgetRefusesOnePastItsLimitAndLeavesTheViewUnchanged) {
  std::vector<float> points(16'385, 1.0f);
  // One run more than the limit of 1,024. The texts here are a single byte each, which keeps the
  // content budget out of the way.
  std::vector<TextRun> runs(1025, TextRun{"r", 1, 0, 0, 1, 0, 0, 0, {}});
  std::vector<WidgetMenuItem> menu(513, WidgetMenuItem{"m", 1, "open", 4, 0});
  // 65 series with 1 + 1 points each make 130 points, far below 16,384, so it can only be the
  // series budget that refuses.
  std::vector<ChartSeries> series(65, ChartSeries{"s", 1, points.data(), 1, points.data(), 1, 0, 0, 0});

  std::vector<ChartLabel> labels(513, ChartLabel{"l", 1});
  const std::string big(524'289, 'x');
  // The nodes are copied into the case, but they still point at the arrays above, which must stay
  // unchanged until the loop has run.
  struct Case {
    std::string name;
    std::vector<WidgetNode> nodes;
    PlatformError want;
  };
  std::vector<Case> cases;
  cases.push_back({"1,024 widgets", flatRoot(1023), PlatformError::Success});
  cases.push_back({"1,025 widgets", flatRoot(1024), PlatformError::WidgetNodeLimitReached});
  // The root is not anchored, so flatRoot(16, anchored) holds 17 widgets of which exactly 16 count
  // against the anchored budget.
  WidgetNode anchored = widget(23);
  anchored.anchored = 1;
  cases.push_back({"16 anchored", flatRoot(16, anchored), PlatformError::Success});
  cases.push_back({"17 anchored", flatRoot(17, anchored), PlatformError::WidgetAnchoredSurfaceLimitReached});
  // Both value lists of every series count.
  std::vector<ChartSeries> exact{ChartSeries{"s", 1, points.data(), 8192, points.data(), 8192, 0, 0, 0}};
  // 8,192 + 8,193 = 16,385, one past the limit. Both lists read the same array, so the budget goes
  // by list lengths and not by distinct floats.
  std::vector<ChartSeries> over{ChartSeries{"s", 1, points.data(), 8192, points.data(), 8193, 0, 0, 0}};
  WidgetNode exactChart = widget(28);
  exactChart.chartSeries = exact.data();
  exactChart.chartSeriesCount = 1;
  WidgetNode overChart = exactChart;
  overChart.chartSeries = over.data();
  cases.push_back({"16,384 points", flatRoot(1, exactChart), PlatformError::Success});
  cases.push_back({"16,385 points", flatRoot(1, overChart), PlatformError::WidgetChartPointsLimitReached});
  WidgetNode manySeries = widget(28);
  manySeries.chartSeries = series.data();
  manySeries.chartSeriesCount = 65;
  cases.push_back({"65 series", flatRoot(1, manySeries), PlatformError::WidgetChartSeriesLimitReached});
  WidgetNode manyLabels = widget(28);
  manyLabels.chartLabels = labels.data();
  manyLabels.chartLabelCount = 513;
  cases.push_back({"513 chart labels", flatRoot(1, manyLabels), PlatformError::WidgetChartLabelsLimitReached});
  WidgetNode manyItems = widget(28);
  manyItems.menuItems = menu.data();
  manyItems.menuItemCount = 513;
  cases.push_back({"513 menu items", flatRoot(1, manyItems), PlatformError::WidgetContextMenuLimitReached});
  // Breaks two budgets at once, 1,025 runs and 513 menu items. The expected span error fixes the
  // order in which the budgets are checked.
  WidgetNode manyRuns = widget(28);
  manyRuns.spans = runs.data();
  manyRuns.spanCount = 1025;
  manyRuns.menuItems = menu.data();
  manyRuns.menuItemCount = 513;
  cases.push_back({"spans win over menu items", flatRoot(1, manyRuns), PlatformError::WidgetSpanLimitReached});
  WidgetNode bigText = widget(28);
  setText(bigText, big);
  cases.push_back({"524,289 text bytes", flatRoot(1, bigText), PlatformError::WidgetTextTooLarge});
  // Dropping the first byte of the 524,289 gives a text of exactly the limit without a second
  // buffer. The case above is unaffected, because flatRoot copied the node with its old pointer
  // and length.
  setText(bigText, std::string_view(big).substr(1));
  cases.push_back({"524,288 text bytes", flatRoot(1, bigText), PlatformError::Success});

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RetainedLayout tree{};
    // Each case starts from a committed tree of three widgets (the root and two children), so a
    // refusal that emptied or replaced the tree would show in the count or the revision.
    const std::vector<WidgetNode> first = flatRoot(2);
    ASSERT_EQ(pass(tree, first), PlatformError::Success);
    const std::uint64_t revision = tree.revision;
    EXPECT_EQ(pass(tree, c.nodes), c.want);
    if (c.want != PlatformError::Success) {
      EXPECT_EQ(tree.count, 3u);
      EXPECT_EQ(tree.revision, revision);
    } else {
      EXPECT_EQ(tree.count, c.nodes.size());
    }
    releaseRetainedLayout(tree);
  }
}

TEST(RetainedLayoutContent, TextsRunsMenusAndChartsAreCopiedIntoTheViewsOwnStore) {
  std::string label = "hello world";
  std::string outside = "elsewhere";
  // The first run starts 6 bytes into the label and covers "world"; the second lies in a different
  // string. The two take different paths into the store, as the byte count at the end shows.
  std::vector<TextRun> runs{TextRun{label.data() + 6, 5, 0, 0, 1, 0, 0, 0, {}},
                            TextRun{outside.data(), outside.size(), 0, 0, 1, 0, 0, 0, {}}};
  std::string item = "Copy", command = "edit.copy";
  std::vector<WidgetMenuItem> menu{WidgetMenuItem{item.data(), item.size(), command.data(), command.size(), 0}};
  std::vector<float> xs{1, 2, 3}, ys{4, 5, 6};
  std::vector<ChartSeries> series{ChartSeries{"load", 4, xs.data(), 3, ys.data(), 3, 0, 0, 0}};
  WidgetNode w = widget(44, 7);
  setText(w, label);
  w.spans = runs.data();
  w.spanCount = runs.size();
  w.menuItems = menu.data();
  w.menuItemCount = 1;
  w.chartSeries = series.data();
  w.chartSeriesCount = 1;
  std::vector<WidgetNode> nodes = flatRoot(1, w);
  RetainedLayout tree{};
  ASSERT_EQ(pass(tree, nodes), PlatformError::Success);
  // The declaration's memory may go away after the pass.
  label.assign(label.size(), '#');
  // Assigning the same number of characters reuses the buffer, so a retained pointer that still
  // led into the declaration would now read '#' characters instead of freed memory.
  outside.assign(outside.size(), '#');
  item.assign(item.size(), '#');
  xs.assign(3, 0.0f);
  const WidgetNode& kept = tree.nodes[1];
  EXPECT_EQ(textOf(kept), "hello world");
  EXPECT_EQ(std::string_view(kept.spans[0].text, kept.spans[0].length), "world");
  EXPECT_EQ(kept.spans[0].text, kept.label + 6);  // a run inside the text points into the copied text
  EXPECT_EQ(std::string_view(kept.spans[1].text, kept.spans[1].length), "elsewhere");
  EXPECT_EQ(std::string_view(kept.menuItems[0].label, kept.menuItems[0].labelLength), "Copy");
  // The declared list was set to zeros above, so reading 3 proves that the points were copied too.
  EXPECT_EQ(kept.chartSeries[0].values[2], 3.0f);
  // Label 11, outside run 9, "Copy" 4, "edit.copy" 9 and "load" 4 make 37 bytes. The run "world"
  // adds nothing because it shares the label's bytes, and chart points are not counted here.
  EXPECT_EQ(tree.content.byteCount, 11u + 9u + 4u + 9u + 4u);
  releaseRetainedLayout(tree);
}

TEST(RetainedLayoutContent, AMenuItemWithAnInvalidCommandIdFailsTheCommit) {
  // The id ".." is within every budget, so admission lets it through and the failure comes while
  // widgets are being committed.
  std::vector<WidgetMenuItem> menu{WidgetMenuItem{"Up", 2, "..", 2, 0}};
  WidgetNode w = widget(28, 3);
  w.menuItems = menu.data();
  w.menuItemCount = 1;
  RetainedLayout tree{};
  EXPECT_EQ(pass(tree, flatRoot(2, w)), PlatformError::InvalidCommand);
  EXPECT_EQ(tree.count, 1u);  // the root was committed before the refused widget
  releaseRetainedLayout(tree);
}

TEST(RetainedLayoutPass, TheViewsOwnTreeAgainOnlyStoresTheSurface) {
  RetainedLayout tree{};
  ASSERT_EQ(pass(tree, flatRoot(3)), PlatformError::Success);
  const std::uint64_t generation = tree.generation, layoutGeneration = tree.layoutGeneration;
  const std::uint64_t revision = tree.revision;
  // Passing tree.nodes back as the request is what selects the short path. The revision must stay
  // the same because the tree's contents do not change, while both generations move by one.
  ASSERT_EQ(runRetainedLayoutPass(tree, RetainedPassRequest{tree.nodes, tree.count, {0, 0, 1024, 768}, 9, 5},
                                  defaultLayoutContext()),
            PlatformError::Success);
  EXPECT_EQ(tree.count, 4u);
  EXPECT_EQ(tree.surface.width, 1024.0f);
  EXPECT_EQ(tree.surfaceValue, 9u);
  EXPECT_EQ(tree.contextValue, 5u);
  EXPECT_EQ(tree.generation, generation + 1);
  EXPECT_EQ(tree.layoutGeneration, layoutGeneration + 1);
  EXPECT_EQ(tree.revision, revision);
  // A context value of 0 keeps the stored one.
  ASSERT_EQ(runRetainedLayoutPass(tree, RetainedPassRequest{tree.nodes, tree.count, {0, 0, 10, 10}, 0, 0},
                                  defaultLayoutContext()),
            PlatformError::Success);
  EXPECT_EQ(tree.contextValue, 5u);
  releaseRetainedLayout(tree);
}

// With no address space left for this thread's scratch, the pass answers OutOfMemory and the
// view keeps no half-built tree; the process goes on.
void passWithoutAddressSpace() {
  RetainedLayout tree{};
  // Built before the limit is lowered, since the vector needs memory of its own.
  const std::vector<WidgetNode> nodes = flatRoot(3);
  // This library's thread storage is allocated on first touch: touch it while pages can be had.
  if (paragraphStoreCountsForTesting().misses != 0) std::_Exit(2);
  rlimit none{0, 0};
  if (getrlimit(RLIMIT_AS, &none) != 0) std::_Exit(2);
  // Only the soft limit drops to 0. Existing mappings stay usable, but new ones fail, which hits
  // the scratch region on its first use.
  none.rlim_cur = 0;
  if (setrlimit(RLIMIT_AS, &none) != 0) std::_Exit(2);
  const PlatformError e = pass(tree, nodes);
  // Exit code 0 means the expected refusal, 1 a wrong result and 2 that the setup failed. _Exit
  // skips destructors and exit handlers, which might want memory that can no longer be had.
  std::_Exit(e == PlatformError::OutOfMemory && tree.count == 0 && tree.storage == nullptr ? 0 : 1);
}

TEST(RetainedLayoutPass, AScratchThatCannotBeAllocatedAnswersOutOfMemory) {
  // The threadsafe style starts the test program afresh for the child, so earlier tests cannot
  // have mapped the scratch region already. The lowered limit ends with that child.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(passWithoutAddressSpace(), testing::ExitedWithCode(0), "");
}

TEST(RetainedLiveState, AnExpanderTheUserOpenedStaysOpenUntilItsDeclarationChanges) {
  View view;
  std::vector<WidgetNode> children{widget(14, 5)};
  const WidgetNode root = withChildren(widget(0, 1), children);
  ASSERT_EQ(view.apply(root), PlatformError::Success);
  ASSERT_EQ(view.byId(5)->expanded & 1u, 0u);
  view.byId(5)->expanded = 1;  // the user opens it
  ASSERT_EQ(view.apply(root), PlatformError::Success);
  EXPECT_EQ(view.byId(5)->expanded & 1u, 1u) << "declared closed in both passes: the live state stays";
  EXPECT_EQ(view.byId(5)->value, 1.0f);
  // This pass is needed for the next step: it makes "open" the last seen declaration. Without it,
  // declaring 0 again would count as unchanged and the live open state would stay.
  children[0].expanded = 1;  // declared open
  ASSERT_EQ(view.apply(root), PlatformError::Success);
  EXPECT_EQ(view.byId(5)->expanded & 1u, 1u);
  children[0].expanded = 0;  // the declaration changes to closed: it wins
  ASSERT_EQ(view.apply(root), PlatformError::Success);
  EXPECT_EQ(view.byId(5)->expanded & 1u, 0u);
  EXPECT_EQ(view.byId(5)->value, 0.0f);
}

TEST(RetainedLiveState, CarryOverRulesByKind) {
  struct Step {
    bool declaredOn;
    bool userSets;  // the user switches the live state on before the pass
    bool want;
    bool forgetSeen = false;  // the last pass's declared-state table holds nothing
  };
  struct Case {
    std::string name;
    std::uint8_t kind;
    std::vector<Step> steps;
  };
  // For kind 32 a live "on" survives only from one off declaration to the next: off, off with the
  // user's on gives on, but on, then off with the user's on gives off. Kind 47 keeps its live
  // state even though its declaration goes from on to off.
  std::vector<Case> cases = {
      {"kind 32 declared on follows its declaration", 32, {{true, false, true}, {false, false, false}}},
      {"kind 32 survives while declared off twice", 32, {{false, false, false}, {false, true, true}}},
      {"kind 32 declared on after a live on", 32,
       {{false, false, false}, {false, true, true}, {true, false, true}, {false, true, false}}},
      {"kind 41 live state stays while the declaration is unchanged", 41, {{false, false, false}, {false, true, true}}},
      {"kind 47 keeps the live state without a policy", 47, {{true, false, true}, {false, false, true}}},
  };
  // Without an entry in the declared-state table there is no declaration that changed: the live
  // state stays for the kinds that follow a changed declaration.
  for (const std::uint8_t kind : {std::uint8_t{14}, std::uint8_t{41}, std::uint8_t{42}, std::uint8_t{44}, std::uint8_t{46}, std::uint8_t{48}})
    cases.push_back({"kind " + std::to_string(kind) + " keeps its live state when the last pass saw no declaration",
                     kind, {{false, false, false}, {false, true, true, true}}});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new view per case, so that the first step runs without a previous tree; byId finds nothing
    // then, hence the null check below.
    View view;
    std::vector<WidgetNode> children{widget(c.kind, 9)};
    const WidgetNode root = withChildren(widget(0, 1), children);
    for (const Step& step : c.steps) {
      children[0].expanded = step.declaredOn ? 1 : 0;
      if (step.userSets && view.byId(9) != nullptr) view.byId(9)->expanded = 1;
      // Empties the table of declared states but leaves the retained nodes alone, so the live
      // state is still there to be carried over.
      if (step.forgetSeen) view.record->retained.declaredStateCount = 0;
      ASSERT_EQ(view.apply(root), PlatformError::Success);
      EXPECT_EQ((view.byId(9)->expanded & 1u) != 0, step.want);
    }
  }
}

TEST(RetainedLiveState, ATextInputKeepsWhereItWasLastPaintedAcrossPasses) {
  View view;
  std::vector<WidgetNode> children{widget(35, 9)};
  setText(children[0], "abc");
  const WidgetNode root = withChildren(widget(0, 1), children);
  ASSERT_EQ(view.apply(root), PlatformError::Success);
  ASSERT_NE(view.byId(9), nullptr);
  EXPECT_EQ(view.byId(9)->paintedFramePresent, 0);
  // Written to the retained node only. The declaration still says that nothing was painted, so the
  // values can reach the next tree only by carry-over, here across a change of surface size.
  view.byId(9)->paintedFrame = {5, 6, 70, 8};
  view.byId(9)->paintedFramePresent = 1;
  ASSERT_EQ(view.apply(root, {0, 0, 400, 300}), PlatformError::Success);
  ASSERT_NE(view.byId(9), nullptr);
  EXPECT_EQ(view.byId(9)->paintedFramePresent, 1);
  EXPECT_EQ(view.byId(9)->paintedFrame.x, 5.0f);
  EXPECT_EQ(view.byId(9)->paintedFrame.width, 70.0f);
}

TEST(RetainedLiveState, AOneLineFieldWithoutACaretScrollsNoFurtherThanItsText) {
  View view;
  std::vector<WidgetNode> children{widget(35, 9), widget(36, 10), widget(39, 11)};
  for (WidgetNode& c : children) {
    setText(c, "abc");
    // Declared far past the width of three letters, so a clamped offset and an untouched one
    // cannot be confused.
    c.textScrollX = 1000;
  }
  children[1].selection.present = 1;  // a caret: the text editor's measure decides, not this pass
  const WidgetNode root = withChildren(widget(0, 1), children);
  ASSERT_EQ(view.apply(root), PlatformError::Success);
  const float textWidth = frame::measureTextWidth(nullptr, nullptr, 1, "abc", 3, 14);
  // A width of 0 would make a clamp to the text look the same as a reset to 0.
  ASSERT_GT(textWidth, 0.0f);
  EXPECT_EQ(view.byId(9)->textScrollX, textWidth);
  EXPECT_EQ(view.byId(10)->textScrollX, 1000.0f);
  EXPECT_EQ(view.byId(11)->textScrollX, 1000.0f);  // a text area without a text editor keeps its offset
}

// A widget's compiled state policy standing in for an application's: a fixed answer, and the
// request it was last asked.
std::uint8_t gPolicyAnswer = 0;
// The number of answer bytes the policy claims to have written; the broken-answer test sets it to
// 0.
std::size_t gPolicySize = 1;
std::uint8_t gPolicyRequest[2] = {};
// The hook is a bare function pointer with no room for state, so the answer and the recorded
// request go through globals. Each test must set the answer and the size before the pass that
// asks.
std::size_t statePolicy(const void* request, std::size_t, void* answer, std::size_t) {
  std::memcpy(gPolicyRequest, request, 2);
  static_cast<std::uint8_t*>(answer)[0] = gPolicyAnswer;
  return gPolicySize;
}

TEST(RetainedLiveState, ACompiledStatePolicyDecidesTheCarriedOverState) {
  struct Case {
    std::string name;
    std::uint8_t kind;
    bool declaredOn;
    bool liveOn;
    float liveValue;
    std::uint8_t answer;
    bool want;
    // Bit 1 is set in the two rows declared on. Bit 4 is set where the live flag is on or the live
    // value is 0.75, so the toggle button, declared on with 0.75, gets 1 + 4 = 5. The expander row
    // has 8 for the last declaration.
    std::uint8_t bits;  // the request's state byte
  };
  // An answer of 0 does not settle kinds 49 and 50: the live value then decides, with 0.2 giving
  // off and 0.75 giving on. For kind 32 the 0 stands, although the widget is declared on.
  const std::vector<Case> cases = {
      {"a checkbox the policy switches on", 47, false, false, 0.0f, 1, true, 0},
      {"a switch whose policy says off falls back to its value", 49, false, true, 0.2f, 0, false, 4},
      {"a toggle button kept on by its value", 50, true, false, 0.75f, 0, true, 5},
      {"kind 32 off against its declaration", 32, true, false, 0.0f, 0, false, 1},
      {"an expander opened by its policy, seeing the last declaration", 14, false, false, 0.0f, 1, true, 8},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    View view;
    std::vector<WidgetNode> children{widget(c.kind, 9)};
    const WidgetNode root = withChildren(widget(0, 1), children);
    ASSERT_EQ(view.apply(root), PlatformError::Success);
    view.byId(9)->expanded = c.liveOn ? 1 : 0;
    view.byId(9)->value = c.liveValue;
    children[0].expanded = c.declaredOn ? 1 : 0;
    // Set after the first pass, so the policy is asked only once a previous tree with live state
    // exists.
    children[0].policyHook = reinterpret_cast<const void*>(statePolicy);
    gPolicyAnswer = c.answer;
    gPolicySize = 1;
    ASSERT_EQ(view.apply(root), PlatformError::Success);
    EXPECT_EQ((view.byId(9)->expanded & 1u) != 0, c.want);
    // The value is rewritten to match the outcome: 0.75 becomes 1 and 0.2 becomes 0.
    EXPECT_EQ(view.byId(9)->value, c.want ? 1.0f : 0.0f);
    EXPECT_EQ(gPolicyRequest[0], 10);
    EXPECT_EQ(gPolicyRequest[1], c.bits);
  }
}

TEST(RetainedLiveState, BrokenStatePolicyAnswersEndTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    std::uint8_t kind;
    std::uint8_t answer;
    std::size_t size;
    // A pattern for the child's error output; the leading ^ ties it to the start.
    const char* text;
  };
  // The first and third rows give one byte with a value other than 0 or 1. The second gives a
  // valid 0 but reports a size of 0, so the size is checked as well as the value.
  const Case cases[] = {{47, 2, 1, "^invalid toggle state policy result\n"},
                        {32, 0, 0, "^invalid toggle state policy result\n"},
                        {14, 3, 1, "^invalid accordion state policy result\n"}};
  for (const Case& c : cases) {
    EXPECT_DEATH(
        {
          View view;
          std::vector<WidgetNode> children{widget(c.kind, 9)};
          const WidgetNode root = withChildren(widget(0, 1), children);
          (void)view.apply(root);
          children[0].policyHook = reinterpret_cast<const void*>(statePolicy);
          gPolicyAnswer = c.answer;
          gPolicySize = c.size;
          (void)view.apply(root);
        },
        c.text);
  }
}

TEST(RetainedLiveState, SlidersAndSizesCarryTheirValues) {
  View view;
  // Ids 2 and 4 are sliders, the second of them disabled; id 3 is the size widget between them.
  std::vector<WidgetNode> children{widget(51, 2), widget(16, 3), widget(51, 4)};
  children[0].value = 0.25f;
  children[2].value = 0.5f;
  children[2].disabled = 1;
  children[1].frame.height = 30;
  const WidgetNode root = withChildren(widget(0, 1), children);
  ASSERT_EQ(view.apply(root), PlatformError::Success);
  view.byId(2)->value = 0.75f;  // dragged
  view.byId(4)->value = 0.9f;
  ASSERT_EQ(view.apply(root), PlatformError::Success);
  EXPECT_EQ(view.byId(2)->value, 0.75f) << "declared value unchanged: the live one stays";
  EXPECT_EQ(view.byId(4)->value, 0.5f) << "a disabled widget shows its declaration";
  EXPECT_EQ(view.byId(3)->value, 48.0f);
  children[0].value = 0.1f;
  ASSERT_EQ(view.apply(root), PlatformError::Success);
  EXPECT_EQ(view.byId(2)->value, 0.1f);
  // The declaration is about to change from 0.1 to 0.2, which would normally win as 0.1 just did.
  // Because widget 2 is the active one, its live 0.6 has to stay.
  view.byId(2)->value = 0.6f;
  view.tree().activeWidget = 2;  // held while the application re-declares another value
  children[0].value = 0.2f;
  ASSERT_EQ(view.apply(root), PlatformError::Success);
  EXPECT_EQ(view.byId(2)->value, 0.6f);
}

TEST(RetainedLiveState, TypedTextAndCaretSurviveARedeclarationOfTheOldText) {
  View view;
  std::vector<WidgetNode> children{widget(35, 8)};
  const WidgetNode root = withChildren(widget(0, 1), children);
  ASSERT_EQ(view.apply(root), PlatformError::Success);
  // The user types "abc"; the caret sits after it.
  std::string typed = "abc";
  WidgetNode* field = view.byId(8);
  // The retained node now points at this local string instead of the store, so the pass must copy
  // the text for it to survive the overwrite below.
  setText(*field, typed);
  field->selection.present = 1;
  field->selection.anchor = field->selection.focus = 3;
  ASSERT_EQ(view.apply(root), PlatformError::Success);
  typed = "###";  // the live text now lives in the view's store
  EXPECT_EQ(textOf(*view.byId(8)), "abc");
  EXPECT_EQ(view.byId(8)->selection.focus, 3u);
  // The application re-declares the very text the user typed: the selection is kept.
  setText(children[0], "abc");
  // Anchor 1 and focus 3 select "bc". Such a range, unlike a caret at the end, shows whether the
  // old selection was kept or merely set anew behind the text.
  view.byId(8)->selection.anchor = 1;
  ASSERT_EQ(view.apply(root), PlatformError::Success);
  EXPECT_EQ(textOf(*view.byId(8)), "abc");
  EXPECT_EQ(view.byId(8)->selection.anchor, 1u);
  // A new declared text wins with its own caret state.
  setText(children[0], "x");
  ASSERT_EQ(view.apply(root), PlatformError::Success);
  EXPECT_EQ(textOf(*view.byId(8)), "x");
  EXPECT_EQ(view.byId(8)->selection.present, 0u);
}

TEST(RetainedLiveState, AnInertSubtreeShowsItsDeclaration) {
  View view;
  std::vector<WidgetNode> fields{widget(35, 8)};
  std::vector<WidgetNode> children{withChildren(widget(0, 2), fields)};
  // The flag sits on the container, not on the field one level below, so the test also covers how
  // it reaches descendants.
  children[0].inert = 1;
  const WidgetNode root = withChildren(widget(0, 1), children);
  ASSERT_EQ(view.apply(root), PlatformError::Success);
  std::string typed = "abc";
  setText(*view.byId(8), typed);
  ASSERT_EQ(view.apply(root), PlatformError::Success);
  EXPECT_EQ(textOf(*view.byId(8)), "");
}

TEST(RetainedAnchored, APopoverInsideAPopoverIsPlacedInStratumOneAgainstItsPlacedContainer) {
  View view;
  WidgetNode inner = widget(23, 4);
  inner.anchored = 1;
  inner.frame = {0, 0, 80, 40};
  inner.anchor.gap = 4;
  // The list copies the node, so the tree is built from the inside out: a widget must be complete
  // before it goes into its parent's list.
  std::vector<WidgetNode> innerList{inner};
  WidgetNode outer = withChildren(widget(23, 3), innerList);
  outer.anchored = 1;
  outer.frame = {0, 0, 200, 100};
  outer.anchor.gap = 6;
  std::vector<WidgetNode> outerList{outer};
  WidgetNode button = withChildren(widget(28, 2), outerList);
  button.frame = {100, 100, 80, 20};
  std::vector<WidgetNode> children{button};
  const WidgetNode root = withChildren(widget(0, 1), children);
  ASSERT_EQ(view.apply(root), PlatformError::Success);
  RetainedLayout& tree = view.tree();
  ASSERT_EQ(tree.count, 4u);
  EXPECT_EQ(anchoredStratum(tree.nodes, tree.count, 2), 0u);
  // In tree order the nodes are root 0, button 1, outer 2, inner 3. Above node 3 lies one anchored
  // widget, the outer popover; above node 2 lie only the button and the root.
  EXPECT_EQ(anchoredStratum(tree.nodes, tree.count, 3), 1u);
  const WidgetRect b = view.byId(2)->layoutFrame, o = view.byId(3)->layoutFrame, i = view.byId(4)->layoutFrame;
  // Compared with the button's laid-out frame and not its declared one, so the check does not
  // depend on where the root places it.
  EXPECT_EQ(o.y, b.y + b.height + 6) << "below its target";
  EXPECT_EQ(i.y, o.y + o.height + 4) << "below the container's placed frame";
  EXPECT_EQ(i.width, 80.0f);
}

TEST(RetainedScroll, AnOffsetPastTheContentIsClampedAndTheContentMovesBack) {
  View view;
  WidgetNode item = widget(28, 6);
  item.frame = {0, 0, 100, 300};
  std::vector<WidgetNode> items{item};
  WidgetNode scroller = withChildren(widget(6, 5), items);
  scroller.frame = {0, 0, 200, 100};
  scroller.value = 500;  // further than 300 − 100
  std::vector<WidgetNode> children{scroller};
  const WidgetNode root = withChildren(widget(0, 1), children);
  ASSERT_EQ(view.apply(root), PlatformError::Success);
  EXPECT_EQ(view.byId(5)->value, 200.0f);
  // The content must follow the clamped offset: it sits 200 above the scroller's top, not 500.
  EXPECT_EQ(view.byId(6)->layoutFrame.y, view.byId(5)->layoutFrame.y - 200.0f);
  // The lower bound. A result of 0 also shows that the newly declared offset was used and not the
  // 200 left by the pass before.
  children[0].value = -20;
  ASSERT_EQ(view.apply(root), PlatformError::Success);
  EXPECT_EQ(view.byId(5)->value, 0.0f);
  EXPECT_EQ(view.byId(6)->layoutFrame.y, view.byId(5)->layoutFrame.y);
}

TEST(RetainedLookup, ManyWidgetsFindTheirStateThroughTheIndex) {
  View view;
  std::vector<WidgetNode> children;
  // Ids 100 to 399 make 300 widgets, 301 with the root, well inside the budget. The root takes the
  // vector's address only after the last push_back, which may move the storage.
  for (std::uint64_t id = 100; id < 400; ++id) children.push_back(widget(14, id));
  const WidgetNode root = withChildren(widget(0, 1), children);
  ASSERT_EQ(view.apply(root), PlatformError::Success);
  // Opens ids 100, 107 and so on up to 394, 43 in all. The loop below checks the closed neighbours
  // too, so state that landed on the wrong widget would be noticed.
  for (std::uint64_t id = 100; id < 400; id += 7) view.byId(id)->expanded = 1;
  ASSERT_EQ(view.apply(root), PlatformError::Success);
  for (std::uint64_t id = 100; id < 400; ++id) {
    SCOPED_TRACE(id);
    EXPECT_EQ(view.byId(id)->expanded & 1u, (id - 100) % 7 == 0 ? 1u : 0u);
  }
}

}  // namespace
}  // namespace ui::layout
