/*
 * Checks layoutWidget and its helpers by laying out small hand-built trees and comparing node
 * frames with worked numbers. Tree tests go through lay, which returns the status and the nodes
 * written; node 0 is the root, so nodes[i + 1] is child i only while the children before it have
 * no descendants. Some tests also turn the whole array into text with dump and compare it with a
 * golden file. The split policy, anchor side and caption tests call their function directly. Trees
 * hold pointers into local vectors, which must outlive the lay call.
 */
#include "ui/layout/layout_program.h"
#include "tests/support/ui_layout/widget_trees.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "tests/support/source_tree.h"

namespace ui::layout {
namespace {

using namespace for_testing;

using Laid = LaidNodes;

Laid lay(const WidgetNode& root, WidgetRect available, std::uint64_t capacity = 64,
         const LayoutContext& context = defaultLayoutContext()) {
  return layOut(root, available, capacity, context);
}

// One line per node: index depth parent kind x y width height.
std::string dump(const std::vector<WidgetNode>& nodes) {
  std::string out;
  // The parent column refers to the index printed first on a line, and a root prints - there.
  // Since the index is the place in the array, a golden also pins the order in which nodes are
  // appended.
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    const WidgetNode& n = nodes[i];
    out += std::to_string(i) + " " + std::to_string(n.depth) + " " +
           (n.hasParent != 0 ? std::to_string(n.parentIndex) : std::string("-")) + " " + std::to_string(n.kind & 0x3F) +
           " " + shortest(n.layoutFrame.x) + " " + shortest(n.layoutFrame.y) + " " + shortest(n.layoutFrame.width) + " " +
           shortest(n.layoutFrame.height) + "\n";
  }
  return out;
}

// Compares a dump with its golden file byte for byte; ORVANE_UPDATE_GOLDENS=1 rewrites the file,
// and a mismatch leaves the actual dump as <name>.actual in the folder the test runs in (the
// build folder), so a failing run never writes into the source tree.
void expectGolden(const std::string& name, const std::string& actual) {
  const std::filesystem::path golden = testing_support::sourcePath("tests/fixtures/ui/layout/" + name + ".txt");
  const char* update = std::getenv("ORVANE_UPDATE_GOLDENS");
  // Update mode returns before comparing, so a run with it set proves nothing about the goldens.
  if (update != nullptr && std::string_view(update) == "1") {
    std::ofstream(golden, std::ios::binary) << actual;
    return;
  }
  // A golden that is missing reads as an empty string, so it fails as a mismatch and leaves the
  // .actual file to start from.
  std::ifstream in(golden, std::ios::binary);
  std::stringstream expected;
  expected << in.rdbuf();
  if (expected.str() != actual) {
    std::ofstream(std::filesystem::current_path() / (name + ".actual"), std::ios::binary) << actual;
  }
  EXPECT_EQ(expected.str(), actual) << "golden " << golden;
}

std::vector<float> childXs(const Laid& l) {
  std::vector<float> xs;
  for (std::size_t i = 1; i < l.nodes.size(); ++i) xs.push_back(l.nodes[i].layoutFrame.x);
  return xs;
}

TEST(LayoutWidget, ARowAlignsItsFixedChildren) {
  const std::vector<WidgetNode> kids(3, sized(50, 20));
  struct Case {
    std::uint8_t alignment;
    std::vector<float> xs;
    std::string golden;
  };
  // Three children of 50 and two gaps of 10 take 170 of 300, leaving 130 free. Centring leads with
  // 65, end alignment with 130; the last case spreads 130 over the two gaps, so the step is 50 +
  // 10 + 65 = 125.
  const Case cases[] = {{0, {0, 60, 120}, "row_start"},
                        {1, {65, 125, 185}, "row_centre"},
                        {2, {130, 190, 250}, "row_end"},
                        {3, {0, 125, 250}, "row_between"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.golden);
    WidgetNode row = parent(1, kids);
    row.spacing = 10;
    row.mainAlignment = c.alignment;
    const Laid l = lay(row, {0, 0, 300, 40});
    ASSERT_EQ(l.status, PlatformError::Success);
    EXPECT_EQ(childXs(l), c.xs);
    expectGolden(c.golden, dump(l.nodes));
  }
}

// A row and a column of 100 buttons (more children than the axis program keeps measured sizes
// for), labels and size classes differing, under every main alignment: each child takes its own
// measured main size, one after the other from the lead its alignment gives.
TEST(LayoutWidget, ALongAxisPlacesEachChildAtItsOwnSize) {
  const char* const labels[] = {"A", "Open", "Save as", "Preferences of the view", "OK", "Close all windows", "x"};
  std::vector<WidgetNode> kids;
  for (std::size_t i = 0; i < 100; ++i) {
    WidgetNode button = labelled(31, labels[i % 7]);
    button.sizeClass = static_cast<std::uint8_t>(i % 3);  // regular, small, large
    kids.push_back(button);
  }
  const LayoutContext c = defaultLayoutContext();
  for (const bool column : {false, true}) {
    const WidgetRect available = column ? WidgetRect{0, 0, 300, 6000} : WidgetRect{0, 0, 30000, 60};
    const float extent = column ? available.height : available.width;
    std::vector<float> mains;
    float fixed = 0.0f;
    for (const WidgetNode& k : kids) {
      mains.push_back(axisMainSize(k, column, 0, c, column ? available.width : available.height));
      fixed += mains.back();
    }
    // Guards the test data: child 0 is a regular "A" and child 64 a small "Open", so a size taken
    // from 64 places earlier would show up as a wrong frame.
    ASSERT_NE(mains[0], mains[64]);
    const float free = std::max(extent - (fixed + 3.0f * 99), 0.0f);
    ASSERT_GT(free, 0.0f);
    for (std::uint8_t alignment = 0; alignment < 4; ++alignment) {
      SCOPED_TRACE(std::string(column ? "column" : "row") + " alignment " + std::to_string(alignment));
      WidgetNode axis = parent(column ? 2 : 1, kids);
      axis.spacing = 3;
      axis.mainAlignment = alignment;
      const Laid l = lay(axis, available, 128, c);
      ASSERT_EQ(l.status, PlatformError::Success);
      ASSERT_EQ(l.nodes.size(), kids.size() + 1);
      float gap = 3.0f;
      // Start alignment leads with 0, centre with half the free space, end with all of it;
      // alignment 3 leads with 0 and widens the gap instead. The frames are compared exactly, so
      // the order of the float additions to the cursor matters.
      float cursor = alignment == 1 ? free * 0.5f : alignment == 2 ? free : 0.0f;
      if (alignment == 3) gap += free / 99.0f;
      for (std::size_t i = 0; i < kids.size(); ++i) {
        const WidgetRect f = l.nodes[i + 1].layoutFrame;
        EXPECT_EQ(column ? f.y : f.x, cursor) << i;
        EXPECT_EQ(column ? f.height : f.width, mains[i]) << i;
        cursor += gap + mains[i];
      }
    }
  }
}

TEST(LayoutWidget, WeightsShareTheFreeSpaceOfARow) {
  std::vector<WidgetNode> kids = {sized(100, 20), sized(0, 20), sized(0, 20)};
  // After the fixed 100 there are 200 left; weights 1 and 3 split them 50 to 150, and the last
  // child starts at 100 + 50.
  kids[1].weight = 1;
  kids[2].weight = 3;
  const Laid l = lay(parent(1, kids), {0, 0, 300, 40});
  ASSERT_EQ(l.nodes.size(), 4u);
  EXPECT_EQ(l.nodes[2].layoutFrame.width, 50.0f);
  EXPECT_EQ(l.nodes[3].layoutFrame.width, 150.0f);
  EXPECT_EQ(l.nodes[3].layoutFrame.x, 150.0f);
  expectGolden("row_weights", dump(l.nodes));
  kids[2].maxWidth = 20;
  const Laid capped = lay(parent(1, kids), {0, 0, 300, 40});
  EXPECT_EQ(capped.nodes[3].layoutFrame.width, 20.0f);
  EXPECT_EQ(capped.nodes[2].layoutFrame.width, 50.0f);  // the space it leaves goes to nobody
}

TEST(LayoutWidget, CrossAlignmentOfARow) {
  const std::vector<WidgetNode> kids = {sized(20, 0, 33)};  // kind 33: intrinsic 32 x 32
  WidgetNode row = parent(1, kids);
  // Alignment 2 keeps the child's own 32 and centres it, so it overhangs the 20-high row evenly:
  // (20 - 32) / 2 = -6. With 1 and 0 the height is held to the row's 20.
  row.crossAlignment = 2;
  Laid l = lay(row, {0, 0, 100, 20});
  EXPECT_EQ(l.nodes[1].layoutFrame.height, 32.0f);
  EXPECT_EQ(l.nodes[1].layoutFrame.y, -6.0f);
  row.crossAlignment = 1;
  l = lay(row, {0, 0, 100, 20});
  EXPECT_EQ(l.nodes[1].layoutFrame.height, 20.0f);
  row.crossAlignment = 0;
  l = lay(row, {0, 0, 100, 20});
  EXPECT_EQ(l.nodes[1].layoutFrame.height, 20.0f);
}

TEST(LayoutWidget, ASplitSharesItsWidthAroundTheDivider) {
  // Child order gives the roles: first pane, divider, second pane. The divider takes 9 of 400, and
  // half of the remaining 391 is 195.5 for each pane, so the second pane starts at 195.5 + 9 =
  // 204.5.
  const std::vector<WidgetNode> kids = {widget(0), widget(58), widget(0)};
  const Laid l = lay(parent(57, kids), {0, 0, 400, 100});
  ASSERT_EQ(l.status, PlatformError::Success);
  ASSERT_EQ(l.nodes.size(), 4u);
  EXPECT_EQ(l.nodes[1].layoutFrame.width, 195.5f);
  EXPECT_EQ(l.nodes[2].layoutFrame.x, 195.5f);
  EXPECT_EQ(l.nodes[2].layoutFrame.width, 9.0f);
  EXPECT_EQ(l.nodes[2].value, 0.5f);
  EXPECT_EQ(l.nodes[3].layoutFrame.x, 204.5f);
  EXPECT_EQ(l.nodes[3].layoutFrame.width, 195.5f);
  expectGolden("split", dump(l.nodes));

  std::vector<WidgetNode> wide = kids;
  // 409 less the divider's 9 leaves 400 to share, so the first pane's minimum of 300 lifts the
  // ratio from 0.5 to 0.75.
  wide[0].minWidth = 300;
  const Laid raised = lay(parent(57, wide), {0, 0, 409, 100});
  EXPECT_EQ(raised.nodes[2].value, 0.75f);  // 300 of 400
  EXPECT_EQ(raised.nodes[1].layoutFrame.width, 300.0f);

  // A child past the third is still placed, with no width, at the right edge, so node indexes keep
  // matching the declared children.
  std::vector<WidgetNode> extra = {widget(0), widget(58), widget(0), widget(0)};
  const Laid third = lay(parent(57, extra), {0, 0, 400, 100});
  ASSERT_EQ(third.nodes.size(), 5u);
  EXPECT_EQ(third.nodes[4].layoutFrame.x, 400.0f);
  EXPECT_EQ(third.nodes[4].layoutFrame.width, 0.0f);
}

TEST(LayoutWidget, SplitPolicyBounds) {
  // A stored 0 counts as unset and gives 0.5. A first minimum of 300 in 400 sets a lower bound of
  // 0.75, a second minimum of 100 an upper bound of 1 - 100 / 400 = 0.75, and 7 is cut to 1.
  EXPECT_EQ(evaluateSplitPolicy(nullptr, 57, 0, 0, 400, 0, 0), 0.5f);
  EXPECT_EQ(evaluateSplitPolicy(nullptr, 57, 0, 0.2f, 400, 0, 0), 0.2f);
  EXPECT_EQ(evaluateSplitPolicy(nullptr, 57, 0, 0.2f, 400, 300, 0), 0.75f);
  EXPECT_EQ(evaluateSplitPolicy(nullptr, 57, 0, 0.9f, 400, 0, 100), 0.75f);
  EXPECT_EQ(evaluateSplitPolicy(nullptr, 57, 0, 7, 400, 0, 0), 1.0f);
  // Flag bit 0 marks a requested position, so 0 is not read as unset here but held at 0.0001. A
  // plain 0, once stored, would read as unset and put the divider back in the middle.
  EXPECT_EQ(evaluateSplitPolicy(nullptr, 57, 1, 0, 400, 0, 0), 0.0001f);
  // Minimums that cannot both be met share the extent in proportion to their sizes, here equally.
  EXPECT_FLOAT_EQ(evaluateSplitPolicy(nullptr, 57, 0, 0.5f, 400, 300, 300), 0.75f / (0.75f + 0.75f));
  EXPECT_EQ(evaluateSplitPolicy(nullptr, 57, 0, std::numeric_limits<float>::quiet_NaN(), 0, 50, 50), 0.5f);
}

TEST(LayoutWidget, AGridFillsItsCellsRowByRow) {
  const std::vector<WidgetNode> kids(5, widget(28));
  WidgetNode grid = parent(3, kids);
  // Two columns put five children in three rows. Cells are (210 - 10) / 2 = 100 wide and (320 - 2
  // * 10) / 3 = 100 high; the fifth starts the third row at 2 * 110 = 220.
  grid.columns = 2;
  grid.spacing = 10;
  const Laid l = lay(grid, {0, 0, 210, 320});
  ASSERT_EQ(l.nodes.size(), 6u);
  EXPECT_EQ(l.nodes[1].layoutFrame.width, 100.0f);
  EXPECT_EQ(l.nodes[1].layoutFrame.height, 100.0f);
  EXPECT_EQ(l.nodes[5].layoutFrame.x, 0.0f);
  EXPECT_EQ(l.nodes[5].layoutFrame.y, 220.0f);
  expectGolden("grid", dump(l.nodes));
}

TEST(LayoutWidget, OverlaysArePlacedOnTheViewSurface) {
  const std::vector<WidgetNode> dialog = {widget(19)};
  // The dialog's 420 x 220 is centred on the surface: (1000 - 420) / 2 = 290 across and (800 -
  // 220) / 2 = 290 down.
  Laid l = lay(parent(0, dialog), {0, 0, 1000, 800});
  ASSERT_EQ(l.nodes.size(), 2u);
  const WidgetRect big = l.nodes[1].layoutFrame;
  EXPECT_EQ(big.x, 290.0f);
  EXPECT_EQ(big.y, 290.0f);
  EXPECT_EQ(big.width, 420.0f);
  EXPECT_EQ(big.height, 220.0f);
  expectGolden("dialog", dump(l.nodes));
  // On a surface too small for its full size the dialog gets what a margin of 24 on each side
  // leaves: 300 - 48 = 252 and 100 - 48 = 52.
  l = lay(parent(0, dialog), {0, 0, 300, 100});
  EXPECT_EQ(l.nodes[1].layoutFrame.width, 252.0f);
  EXPECT_EQ(l.nodes[1].layoutFrame.height, 52.0f);
  l = lay(parent(0, dialog), {0, 0, 44, 200});  // the margin is half the narrow side: 22
  EXPECT_EQ(l.nodes[1].layoutFrame.height, 156.0f);
  // 44 less two margins of 22 leaves nothing across, and the width stops at 1.
  EXPECT_EQ(l.nodes[1].layoutFrame.width, 1.0f);

  const std::vector<WidgetNode> sheets = {widget(20), widget(21)};
  l = lay(parent(0, sheets), {0, 0, 1000, 800});
  EXPECT_EQ(l.nodes[1].layoutFrame.y, 800.0f - 280.0f);
  EXPECT_EQ(l.nodes[1].layoutFrame.width, 1000.0f);
  EXPECT_EQ(l.nodes[2].layoutFrame.x, 1000.0f - 320.0f);
  EXPECT_EQ(l.nodes[2].layoutFrame.height, 800.0f);

  // A surface without width keeps the rectangle the parent offered.
  l = lay(widget(19), {5, 6, 0, 50});
  EXPECT_EQ(l.nodes[0].layoutFrame.x, 5.0f);
  EXPECT_EQ(l.nodes[0].layoutFrame.width, 0.0f);
}

TEST(LayoutWidget, StacksExpandersAndTitledPanels) {
  std::vector<WidgetNode> offset = {widget(28)};
  offset[0].frame.x = 10;
  offset[0].frame.y = 5;
  Laid l = lay(parent(0, offset), {0, 0, 200, 100});
  EXPECT_EQ(l.nodes[1].layoutFrame.x, 10.0f);
  EXPECT_EQ(l.nodes[1].layoutFrame.width, 200.0f);  // not shrunk by its offset
  EXPECT_EQ(l.nodes[1].layoutFrame.height, 100.0f);

  LayoutContext fill = defaultLayoutContext();
  // Under the fill theme the kind-12 child drops its declared 50 and stretches from its offset to
  // the right edge: 200 - 30 = 170. The kind-28 child above kept the full width and ran past the
  // edge.
  fill.panelTheme = 1;
  fill.fillTheme = 1;
  std::vector<WidgetNode> stretch = {sized(50, 10, 12)};
  stretch[0].frame.x = 30;
  l = lay(parent(0, stretch), {0, 0, 200, 100}, 64, fill);
  EXPECT_EQ(l.nodes[1].layoutFrame.width, 170.0f);

  const std::vector<WidgetNode> body = {widget(28)};
  WidgetNode panel = parent(17, body);
  static const char kTitle[] = "Title";
  panel.label = kTitle;
  panel.labelLength = 5;
  l = lay(panel, {0, 0, 300, 200});
  EXPECT_EQ(l.nodes[1].layoutFrame.x, 28.0f);
  EXPECT_EQ(l.nodes[1].layoutFrame.y, 21.5f);
  EXPECT_EQ(l.nodes[1].layoutFrame.width, 272.0f);
  expectGolden("titled_panel", dump(l.nodes));

  // An expander whose header fills the box lays its children out at their natural height below it.
  const std::vector<WidgetNode> content = {sized(0, 40)};
  l = lay(parent(14, content), {0, 0, 100, 30});
  // The child starts at 49.5, already below the 30-high box, and still gets its declared 40
  // instead of a zero or negative height.
  EXPECT_EQ(l.nodes[1].layoutFrame.y, 49.5f);
  EXPECT_EQ(l.nodes[1].layoutFrame.height, 40.0f);
}

TEST(LayoutWidget, DepthAndCapacityLimits) {
  // A chain of 33 nested stacks: the 33rd sits at depth 32.
  std::vector<WidgetNode> chain(33, widget(0));
  for (std::size_t i = 0; i + 1 < chain.size(); ++i) {
    // The links point into the vector's own storage, so it must not reallocate after this loop.
    chain[i].children = &chain[i + 1];
    chain[i].childCount = 1;
  }
  Laid l = lay(chain[0], {0, 0, 10, 10});
  EXPECT_EQ(l.status, PlatformError::WidgetDepthExceeded);
  EXPECT_EQ(l.nodes.size(), 32u);  // what was placed stays
  chain[31].childCount = 0;
  l = lay(chain[0], {0, 0, 10, 10});
  EXPECT_EQ(l.status, PlatformError::Success);

  // Capacity 3 holds the row and two of its children; the third child fails. With capacity 0 the
  // root itself does not fit.
  const std::vector<WidgetNode> three(3, widget(28));
  l = lay(parent(1, three), {0, 0, 10, 10}, 3);
  EXPECT_EQ(l.status, PlatformError::WidgetLayoutListFull);
  EXPECT_EQ(l.nodes.size(), 3u);
  l = lay(widget(28), {0, 0, 10, 10}, 0);
  EXPECT_EQ(l.status, PlatformError::WidgetLayoutListFull);
  EXPECT_TRUE(l.nodes.empty());
}

TEST(LayoutWidget, CapabilitiesByKind) {
  struct Case {
    std::uint8_t kind;
    bool virtualized;
    std::uint64_t spans;
    LayoutCapability want;
  };
  // Kind alone does not decide: 3 changes with virtualized, and 44 is a row until it has spans. A
  // kind without a program, such as 31 or 63, gives none.
  const Case cases[] = {{0, false, 0, LayoutCapability::stack},      {1, false, 0, LayoutCapability::row},
                        {2, false, 0, LayoutCapability::column},     {3, false, 0, LayoutCapability::grid},
                        {3, true, 0, LayoutCapability::virtualGrid}, {4, true, 0, LayoutCapability::virtualRows},
                        {6, false, 0, LayoutCapability::scrollFlow}, {9, false, 0, LayoutCapability::themedRow},
                        {12, false, 0, LayoutCapability::panelRow},  {14, false, 0, LayoutCapability::expander},
                        {17, false, 0, LayoutCapability::titledPanel}, {26, false, 0, LayoutCapability::span},
                        {44, false, 0, LayoutCapability::row},       {44, false, 2, LayoutCapability::span},
                        {57, false, 0, LayoutCapability::split},     {31, false, 0, LayoutCapability::none},
                        {63, false, 0, LayoutCapability::none}};
  for (const Case& c : cases) {
    WidgetNode w = widget(c.kind);
    w.virtualized = c.virtualized ? 1 : 0;
    w.spanCount = c.spans;
    EXPECT_EQ(layoutCapabilityOf(w), c.want) << int(c.kind);
  }
  // A leaf kind places no declared children through a program, but its overlays still go up.
  const std::vector<WidgetNode> kids = {widget(28), widget(19)};
  const Laid l = lay(parent(31, kids), {0, 0, 400, 300});
  ASSERT_EQ(l.nodes.size(), 2u);
  EXPECT_EQ(l.nodes[1].kind, 19);
}

TEST(LayoutWidget, VirtualRowsPlaceOnlyTheWindow) {
  const std::vector<WidgetNode> rows(100, widget(28));
  // An itemCount of 0 falls back to the 100 declared children. A million items change the reported
  // count but not the placed rows: 100 / 20 = 5 visible plus 2 of overscan, and the list's own
  // node makes 8.
  for (std::uint64_t items : {std::uint64_t{0}, std::uint64_t{1000000}}) {
    SCOPED_TRACE(items);
    WidgetNode list = parent(4, rows);
    list.virtualized = 1;
    list.rowExtent = 20;
    list.overscan = 2;
    list.itemCount = items;
    const Laid l = lay(list, {0, 0, 300, 100}, 128);
    ASSERT_EQ(l.status, PlatformError::Success);
    ASSERT_EQ(l.nodes.size(), 8u);  // rows 0 to 6: five visible, two of overscan
    for (std::size_t i = 1; i < l.nodes.size(); ++i) {
      EXPECT_EQ(l.nodes[i].layoutFrame.y, 20.0f * float(i - 1));
      EXPECT_EQ(l.nodes[i].layoutFrame.height, 20.0f);
      EXPECT_EQ(l.nodes[i].listIndex, i - 1);
      EXPECT_EQ(l.nodes[i].listCount, items == 0 ? 100u : items);
    }
    EXPECT_EQ(l.nodes[0].listCount, items == 0 ? 100u : items);
    EXPECT_EQ(l.nodes[0].rowExtent, 20.0f);
    if (items == 0) expectGolden("virtual_rows", dump(l.nodes));
  }
  // Without a row extent the first row's height is every row's; past the end the last rows sit
  // above the content top, at most one viewport away.
  std::vector<WidgetNode> tall(10, widget(28));
  tall[0].frame.height = 32;
  WidgetNode list = parent(4, tall);
  list.virtualized = 1;
  // Ten rows of 32 make 320, so the content can scroll by 320 - 100 = 220. The stored 1000 is held
  // to one viewport past that, 320, which puts row 9 at 288 - 320 = -32.
  list.value = 1000;
  const Laid late = lay(list, {0, 0, 300, 100}, 32);
  ASSERT_GT(late.nodes.size(), 1u);
  EXPECT_EQ(late.nodes[0].rowExtent, 32.0f);
  EXPECT_EQ(late.nodes.back().listIndex, 9u);
  EXPECT_EQ(late.nodes.back().layoutFrame.y, 32.0f * 9 - (320.0f - 100.0f + 100.0f));
  // An empty viewport places nothing.
  const Laid none = lay(list, {0, 0, 300, 0}, 32);
  EXPECT_EQ(none.nodes.size(), 1u);
  EXPECT_EQ(none.nodes[0].rowExtent, 0.0f);
}

TEST(LayoutWidget, DeclaredExtentRowsStackAroundTheAnchor) {
  std::vector<WidgetNode> rows = {sized(0, 10), sized(0, 20), sized(0, 30)};
  WidgetNode list = parent(4, rows);
  list.virtualized = 1;
  list.itemCount = 50;
  // The three rows present are items 10 to 12 of 50, so the anchor, item 11, is the middle one. It
  // stays at 100; the row before starts at 100 - 2 - 10 = 88 and the one after at 100 + 20 + 2 =
  // 122.
  list.leadingItemCount = 10;
  list.anchorItemIndex = 11;
  list.anchorOffset = 100;
  list.contentExtent = 5000;
  list.spacing = 2;
  const Laid l = lay(list, {0, 0, 300, 200});
  ASSERT_EQ(l.nodes.size(), 4u);
  EXPECT_EQ(l.nodes[2].layoutFrame.y, 100.0f);  // the anchor keeps its place
  EXPECT_EQ(l.nodes[1].layoutFrame.y, 88.0f);
  EXPECT_EQ(l.nodes[3].layoutFrame.y, 122.0f);
  EXPECT_EQ(l.nodes[1].listIndex, 10u);
  EXPECT_EQ(l.nodes[3].listCount, 50u);
  list.anchorItemIndex = 3;  // below the present rows: the first is the anchor
  const Laid first = lay(list, {0, 0, 300, 200});
  EXPECT_EQ(first.nodes[1].layoutFrame.y, 100.0f);
}

TEST(LayoutWidget, ScrollFlowsAndVirtualGrids) {
  std::vector<WidgetNode> kids = {widget(28), sized(0, 40)};
  WidgetNode flow = parent(6, kids);
  // Scrolling by 50 moves the content up by 50. A child without a declared height gets the
  // viewport's 100, one with a height keeps it.
  flow.value = 50;
  Laid l = lay(flow, {0, 0, 200, 100});
  EXPECT_EQ(l.nodes[1].layoutFrame.y, -50.0f);
  EXPECT_EQ(l.nodes[1].layoutFrame.height, 100.0f);
  EXPECT_EQ(l.nodes[2].layoutFrame.height, 40.0f);
  static const char kLong[] = "a rather long line of text";
  std::vector<WidgetNode> text = {widget(26)};
  text[0].label = kLong;
  text[0].labelLength = sizeof kLong - 1;
  WidgetNode sideways = parent(6, text);
  sideways.scrollAxes = 1;
  l = lay(sideways, {0, 0, 50, 100});
  EXPECT_GT(l.nodes[1].layoutFrame.width, 50.0f);

  const std::vector<WidgetNode> cells(30, widget(28));
  WidgetNode grid = parent(3, cells);
  grid.virtualized = 1;
  grid.columns = 3;
  grid.rowExtent = 50;
  // Thirty cells in three columns are ten rows, and a viewport of 100 shows two of 50: six cells
  // and the grid. The grid's listCount is in rows, a cell's in cells. The last one placed is row
  // 1, column 2, at 2 * 100 across.
  l = lay(grid, {0, 0, 300, 100}, 64);
  ASSERT_EQ(l.nodes.size(), 7u);  // rows 0 and 1
  EXPECT_EQ(l.nodes[0].listCount, 10u);
  EXPECT_EQ(l.nodes[6].listCount, 30u);
  EXPECT_EQ(l.nodes[6].layoutFrame.y, 50.0f);
  EXPECT_EQ(l.nodes[6].layoutFrame.x, 200.0f);
}

TEST(AnchoredLayout, APopoverFlipsToTheSideWithRoom) {
  const LayoutContext c = defaultLayoutContext();
  WidgetNode popover = sized(120, 300);
  popover.anchored = 1;
  struct Case {
    float targetY;  // the target is 20 high in bounds 0..620
    float wantY, wantHeight;
  };
  // 100 below and 500 above: above, whole; 250 above: above, cut; 80 above: below, cut to 100.
  const Case cases[] = {{500, 200, 300}, {250, 0, 250}, {80, 100, 100}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.targetY);
    const float bottom = k.targetY + 20 + 100;
    const WidgetRect f = computeAnchorFrame(popover, {10, k.targetY, 50, 20}, {0, 0, 800, bottom}, c);
    EXPECT_EQ(f.y, k.wantY);
    EXPECT_EQ(f.height, k.wantHeight);
    EXPECT_EQ(f.x, 10.0f);
  }
  // A point outside the bounds anchors to the nearest edge point.
  WidgetNode pointed = sized(50, 20);
  // The point (-40, 1000) is pulled in to (0, 200). There is no room below the bottom edge, so the
  // child goes above: 200 - 20 = 180.
  pointed.anchor.hasPoint = 1;
  pointed.anchor.pointX = -40;
  pointed.anchor.pointY = 1000;
  WidgetRect f = computeAnchorFrame(pointed, {0, 0, 0, 0}, {0, 0, 300, 200}, c);
  EXPECT_EQ(f.x, 0.0f);
  EXPECT_EQ(f.y, 180.0f);  // flipped above the bottom edge
  // End alignment at the right edge stays inside; wider than the bounds is cut to them.
  WidgetNode end = sized(100, 20);
  end.anchor.xAlignment = 1;
  f = computeAnchorFrame(end, {250, 0, 50, 20}, {0, 0, 300, 200}, c);
  EXPECT_EQ(f.x, 200.0f);
  WidgetNode wide = sized(500, 20);
  // Cut to 300 wide, the child would run past the right edge from x 100, so it moves back to 0.
  f = computeAnchorFrame(wide, {100, 0, 50, 20}, {0, 0, 300, 200}, c);
  EXPECT_EQ(f.width, 300.0f);
  EXPECT_EQ(f.x, 0.0f);
  WidgetNode atLeast = sized(0, 20, 53);
  atLeast.anchor.xAlignment = 2;
  f = computeAnchorFrame(atLeast, {0, 0, 200, 20}, {0, 0, 300, 200}, c);
  EXPECT_EQ(f.width, 200.0f);
}

TEST(AnchoredLayout, APopoverInsideAPopoverIsPlacedAgainstItsParent) {
  std::vector<WidgetNode> inner = {sized(80, 40)};
  inner[0].anchored = 1;
  std::vector<WidgetNode> outer = {sized(120, 60)};
  outer[0].anchored = 1;
  // Each level points at the vector of the one below, so the vectors are filled from the inside
  // out and all stay alive until lay returns.
  outer[0].children = inner.data();
  outer[0].childCount = 1;
  WidgetNode button = sized(50, 20, 31);
  button.frame.x = 100;
  button.frame.y = 100;
  std::vector<WidgetNode> row = {button};
  row[0].children = outer.data();
  row[0].childCount = 1;
  // Nodes come out as stack, button, outer popover, inner popover. The button ends at 100 + 20 =
  // 120, where the outer popover starts; that one is 60 high, so the inner starts at 180.
  const Laid l = lay(parent(0, row), {0, 0, 800, 600});
  ASSERT_EQ(l.status, PlatformError::Success);
  ASSERT_EQ(l.nodes.size(), 4u);
  EXPECT_EQ(l.nodes[2].layoutFrame.y, 120.0f);  // below the button
  EXPECT_EQ(l.nodes[3].layoutFrame.y, 180.0f);  // below the first popover
  EXPECT_EQ(l.nodes[3].parentIndex, 2u);
}

TEST(SpanLayout, EmbeddedChildrenSitOverTheirRuns) {
  // At 14 with the estimate: "ab " then the embedding run "cd", then a run that embeds the
  // second child, then text.
  static const char kA[] = "ab ";
  static const char kB[] = "cd";
  static const char kC[] = "ef";
  std::vector<TextRun> runs(3);
  runs[0] = TextRun{kA, 3, 0, 0, 1, 0, 0, 0, {}};
  runs[1] = TextRun{kB, 2, 0, 1, 1, 0, 0, 0, {}};
  runs[2] = TextRun{kC, 2, 0, 1, 1, 0, 0, 0, {}};
  const std::vector<WidgetNode> kids = {widget(28), widget(28), widget(28)};
  WidgetNode text = parent(26, kids);
  text.spans = runs.data();
  text.spanCount = runs.size();
  Laid l = lay(text, {10, 20, 400, 100});
  ASSERT_EQ(l.status, PlatformError::Success);
  ASSERT_EQ(l.nodes.size(), 4u);
  EXPECT_GT(l.nodes[1].layoutFrame.x, 10.0f);
  EXPECT_EQ(l.nodes[1].layoutFrame.y, 20.0f);
  EXPECT_EQ(l.nodes[1].layoutFrame.height, 17.5f);
  EXPECT_GT(l.nodes[1].layoutFrame.width, 0.0f);
  EXPECT_EQ(l.nodes[2].layoutFrame.x, l.nodes[1].layoutFrame.x + l.nodes[1].layoutFrame.width);
  // The third child, embedded by no run, sits at the text origin with no size.
  EXPECT_EQ(l.nodes[3].layoutFrame.x, 10.0f);
  EXPECT_EQ(l.nodes[3].layoutFrame.width, 0.0f);

  // A run that wraps over two lines gives its child the box around both pieces.
  static const char kLong[] = "wrapping words here";
  std::vector<TextRun> wrapped = {TextRun{kLong, sizeof kLong - 1, 0, 1, 1, 0, 0, 0, {}}};
  WidgetNode narrow = parent(26, kids);
  narrow.spans = wrapped.data();
  narrow.spanCount = 1;
  l = lay(narrow, {0, 0, 80, 100});
  // The box starts on the first line and covers at least two, 2 * 17.5 = 35.
  EXPECT_EQ(l.nodes[1].layoutFrame.y, 0.0f);
  EXPECT_GE(l.nodes[1].layoutFrame.height, 35.0f);

  // Text runs without children, or children without runs, place nothing.
  WidgetNode bare = parent(26, kids);
  l = lay(bare, {0, 0, 80, 100});
  EXPECT_EQ(l.nodes.size(), 1u);
}

TEST(LayoutWidget, AColumnGivesSpanTextWithoutChildrenItsWrappedHeight) {
  // Text widgets and rows of spans (kinds 26 and 44) without children of their own: a run that
  // wraps over two lines in the column's width makes the child two lines high.
  static const char kLong[] = "wrapping words here";
  std::vector<TextRun> wrapped = {TextRun{kLong, sizeof kLong - 1, 0, 1, 1, 0, 0, 0, {}}};
  for (const std::uint8_t kind : {std::uint8_t{26}, std::uint8_t{44}}) {
    SCOPED_TRACE(int(kind));
    WidgetNode text = widget(kind);
    text.spans = wrapped.data();
    text.spanCount = 1;
    // The braced child list is a temporary, so building the tree and laying it out belong in one
    // expression.
    const Laid l = lay(parent(2, {text}), {0, 0, 80, 300});
    ASSERT_EQ(l.status, PlatformError::Success);
    ASSERT_EQ(l.nodes.size(), 2u);
    EXPECT_GE(l.nodes[1].layoutFrame.height, 35.0f);
  }
}

TEST(LayoutWidget, CaptionAvoidance) {
  LayoutContext c = defaultLayoutContext();
  c.captionPresent = 1;
  c.captionRect = {0, 0, 100, 30};
  // The caption covers 0 to 100 and the frame starts under it at 50: the left edge moves to 100
  // and the right edge stays at 250, leaving 150.
  WidgetRect f = avoidCaptionFrame({50, 10, 200, 40}, 1, c);
  EXPECT_EQ(f.x, 100.0f);
  EXPECT_EQ(f.width, 150.0f);
  f = avoidCaptionFrame({0, 50, 200, 40}, 1, c);  // no overlap
  EXPECT_EQ(f.x, 0.0f);
  EXPECT_EQ(f.width, 200.0f);
  // Here the caption lies at the frame's right end, so the frame keeps its left edge and is cut
  // where the caption starts, at 150.
  c.captionRect = {150, 0, 100, 30};  // on the right half
  f = avoidCaptionFrame({0, 0, 200, 40}, 1, c);
  EXPECT_EQ(f.x, 0.0f);
  EXPECT_EQ(f.width, 150.0f);
  f = avoidCaptionFrame({0, 0, 200, 40}, 0, c);
  EXPECT_EQ(f.width, 200.0f);
}

}  // namespace
}  // namespace ui::layout
