/*
 * Pins exact results of measurement, height for width and row allocation on small trees built
 * inside each test. context() installs a host text measurer that counts ten units per byte, so
 * expected widths can be worked out by hand from label lengths. Nodes point to their labels, spans
 * and children, so whatever they point to has to stay alive until the last measurement that reads
 * it.
 */
#include "ui/layout/intrinsic.h"
#include "tests/support/ui_layout/widget_trees.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace ui::layout {
namespace {

using namespace for_testing;

// Every byte is 10 wide, so label widths are easy to read.
float tenPerByte(void*, std::uint64_t, const char*, std::uint64_t n, float) { return 10.0f * static_cast<float>(n); }
// Needs static storage, because context() hands out its address in each context it returns. The
// measurer ignores its font size argument, so a label is as wide in a large size class as in a
// small one.
const TextMeasurer kTen{nullptr, tenPerByte, nullptr, nullptr};

LayoutContext context() {
  LayoutContext c = defaultLayoutContext();
  c.hostTextMeasurer = &kTen;
  return c;
}

// Keeps the label's pointer and length without copying. The string literals passed here live long
// enough; a temporary std::string would not.
WidgetNode widget(std::uint8_t kind, std::string_view label = "") {
  WidgetNode w{};
  w.kind = kind;
  w.label = label.data();
  w.labelLength = label.size();
  return w;
}

void expectSize(Size got, float width, float height) {
  EXPECT_FLOAT_EQ(got.width, width);
  EXPECT_FLOAT_EQ(got.height, height);
}

TEST(Intrinsic, ControlsTakeTheirThemeSizes) {
  const LayoutContext c = context();
  expectSize(measureIntrinsicSize(widget(31, "abcd"), c, 0), 60, 32);  // max(44, 40 + 2 x 10)
  WidgetNode small = widget(31, "abcd");
  small.sizeClass = 1;
  expectSize(measureIntrinsicSize(small, c, 0), 60, 28);
  WidgetNode square = widget(31, "abcd");
  // Size class 3 leaves the label out: its 40 of text would give 60, yet the result is the same 32
  // x 32 as for the icon without a label.
  square.sizeClass = 3;
  expectSize(measureIntrinsicSize(square, c, 0), 32, 32);
  WidgetNode iconOnly = widget(31);
  iconOnly.icon = 1;
  expectSize(measureIntrinsicSize(iconOnly, c, 0), 32, 32);
  expectSize(measureIntrinsicSize(widget(41 + 1, "ab"), c, 0), 24 + 20, 28);  // a chip without icon
  expectSize(measureIntrinsicSize(widget(58), c, 0), 9, 0);
  WidgetNode divider = widget(58);
  divider.spacing = 3;
  expectSize(measureIntrinsicSize(divider, c, 0), 3, 0);
  expectSize(measureIntrinsicSize(widget(26, "abc"), c, 0), 30, 17.5f);
  expectSize(measureIntrinsicSize(widget(53), c, 0), 160, 1);
  expectSize(measureIntrinsicSize(widget(37), c, 0), 200, 32);
  expectSize(measureIntrinsicSize(widget(39), c, 0), 200, 80);
  WidgetNode heading = widget(26, "ab");
  // Class 4 doubles the 17.5 line height to 35, while the width stays 2 x 10.
  heading.sizeClass = 4;
  expectSize(measureIntrinsicSize(heading, c, 0), 20, 35);

  LayoutContext compact = c;
  // Density 0 gives 7/8 of the default sizes: height 32 becomes 28, and the minimum width 44
  // becomes 38.5, which is checked only as a lower bound.
  compact.density = 0;
  const Size button = measureIntrinsicSize(widget(31), compact, 0);
  EXPECT_FLOAT_EQ(button.height, 28);
  EXPECT_GE(button.width, 38.5f);
  LayoutContext none = c;
  none.density = 3;
  expectSize(measureIntrinsicSize(widget(29), none, 0), 0, 0);
}

TEST(Intrinsic, ContainersStackTheirInFlowChildren) {
  const LayoutContext c = context();
  std::vector<WidgetNode> kids = {sized(10, 5), sized(20, 15), sized(30, 10)};
  WidgetNode row = parent(1, kids);
  row.spacing = 4;
  // Width is 10 + 20 + 30 plus two gaps of 4, height is the tallest child. The column below swaps
  // the axes: 5 + 15 + 10 + 8 = 38.
  expectSize(measureIntrinsicSize(row, c, 0), 68, 15);
  WidgetNode column = parent(2, kids);
  column.spacing = 4;
  expectSize(measureIntrinsicSize(column, c, 0), 30, 38);
  WidgetNode layered = parent(0, kids);
  // Insets run top, right, bottom, left: the width gains 2 + 4 over the widest child's 30, the
  // height 1 + 3 over the tallest child's 15.
  layered.padding = {1, 2, 3, 4};
  expectSize(measureIntrinsicSize(layered, c, 0), 36, 19);

  // Anchored children and overlays are out of the flow.
  std::vector<WidgetNode> mixed = kids;
  mixed.push_back(sized(500, 500));
  mixed.back().anchored = 1;
  mixed.push_back(sized(500, 500, 19));
  WidgetNode flow = parent(1, mixed);
  // Skipped children must not add gaps either: five children with two out of flow still give two
  // gaps, hence the same 68.
  flow.spacing = 4;
  expectSize(measureIntrinsicSize(flow, c, 0), 68, 15);

  std::vector<WidgetNode> five(5, sized(10, 10));
  WidgetNode grid = parent(3, five);
  grid.columns = 3;
  grid.spacing = 2;
  // Three columns take 3 x 10 + 2 x 2 = 34. Five children need two rows, 2 x 10 + 2 = 22; six fill
  // those rows exactly and must not open a third.
  expectSize(measureIntrinsicSize(grid, c, 0), 34, 22);
  std::vector<WidgetNode> six(6, sized(10, 10));
  WidgetNode fullRows = parent(3, six);
  fullRows.columns = 3;
  fullRows.spacing = 2;
  expectSize(measureIntrinsicSize(fullRows, c, 0), 34, 22);

  WidgetNode empty = parent(0, kids);
  empty.measuresEmpty = 1;
  expectSize(measureIntrinsicSize(empty, c, 0), 0, 0);
  WidgetNode deep = parent(1, kids);
  deep.minWidth = 7;
  expectSize(measureIntrinsicSize(deep, c, 32), 7, 0);  // at depth 32 the children are not looked at
  WidgetNode virtualColumn = parent(4, kids);
  virtualColumn.virtualized = 1;
  expectSize(measureIntrinsicSize(virtualColumn, c, 0), 0, 0);

  // A separator in a row adds only its thickness.
  std::vector<WidgetNode> withSeparator = {sized(10, 20), widget(53), sized(10, 20)};
  expectSize(measureIntrinsicSize(parent(1, withSeparator), c, 0), 21, 20);
}

TEST(Intrinsic, OverlaysExpandersAndScrollViews) {
  const LayoutContext c = context();
  expectSize(measureIntrinsicSize(widget(19), c, 0), 420, 220);
  std::vector<WidgetNode> one = {sized(100, 50)};
  // The 220 height applies only without content: a child 50 tall brings it down to 50, while the
  // width stays 420.
  expectSize(measureIntrinsicSize(parent(19, one), c, 0), 420, 50);
  expectSize(measureIntrinsicSize(widget(20), c, 0), 360, 280);
  expectSize(measureIntrinsicSize(widget(21), c, 0), 320, 420);

  WidgetNode closed = parent(14, one);
  const float header = measureWidgetMinimum(closed, c).height;
  EXPECT_FLOAT_EQ(header, 49.5f);  // max(32, 2 x 16 + 17.5)
  expectSize(measureIntrinsicSize(closed, c, 0), 0, header);
  WidgetNode open = closed;
  // A value of 0.5 already counts as open, so the child's width and height join the header, with
  // one gap between: 49.5 + 4 + 50.
  open.value = 0.5f;
  open.spacing = 4;
  expectSize(measureIntrinsicSize(open, c, 0), 100, header + 4 + 50);

  WidgetNode horizontal = parent(6, one);
  horizontal.scrollAxes = 1;
  // A scroll view asks for nothing along the axis it scrolls. The horizontal one still reports its
  // child's height of 50; the vertical one reports zero on both axes.
  expectSize(measureIntrinsicSize(horizontal, c, 0), 0, 50);
  expectSize(measureIntrinsicSize(parent(6, one), c, 0), 0, 0);  // vertical
}

TEST(Intrinsic, OuterSizeAndAxisExtentApplyTheLimits) {
  const LayoutContext c = context();
  WidgetNode w = widget(31, "abc");  // intrinsic 50 x 32
  w.frame.width = 30;
  w.maxWidth = 40;
  w.minHeight = 40;
  // The outer width is the intrinsic 50 cut to the maximum 40, whereas measureAxisExtent starts
  // from the declared 30, which is within the limit. Both raise the height from 32 to 40.
  expectSize(measureOuterSize(w, c, 0), 40, 40);
  EXPECT_FLOAT_EQ(measureAxisExtent(w, 0, c), 30);
  EXPECT_FLOAT_EQ(measureAxisExtent(w, 1, c), 40);
  expectSize(addIntrinsicPadding({10, 10}, {1, 2, 3, 4}, {0, 20}), 16, 20);
}

TEST(HeightForWidth, DeclaredColumnsExpandersAndDepth) {
  const LayoutContext c = context();
  WidgetNode fixed = sized(0, 40);
  fixed.maxHeight = 30;
  EXPECT_FLOAT_EQ(measureHeightForWidth(fixed, c, 0, 123), 30);

  std::vector<WidgetNode> kids = {sized(0, 20), sized(0, 30)};
  WidgetNode column = parent(2, kids);
  column.spacing = 8;
  column.padding = {4, 4, 4, 4};
  EXPECT_FLOAT_EQ(measureHeightForWidth(column, c, 0, 200), 66);

  std::vector<WidgetNode> one = {sized(0, 50)};
  WidgetNode closed = parent(14, one);
  closed.padding = {2, 0, 3, 0};
  EXPECT_FLOAT_EQ(measureHeightForWidth(closed, c, 0, 100), 2 + 49.5f + 3);

  EXPECT_FLOAT_EQ(measureHeightForWidth(widget(26, "abc"), c, 0, 1), 17.5f);  // text without spans
  WidgetNode deep = parent(2, kids);
  // At the depth limit this falls back to the intrinsic height measured from depth 0, not to the
  // bare minimum that measureIntrinsicSize answers at depth 32.
  EXPECT_FLOAT_EQ(measureHeightForWidth(deep, c, 32, 10), measureIntrinsicSize(deep, c, 0).height);
}

TEST(HeightForWidth, RichTextWrapsAtTheWidth) {
  const LayoutContext c = context();
  TextRun run{};
  const std::string_view text = "aaaa bbbb cccc";
  run.text = text.data();
  run.length = text.size();
  run.scale = 1;
  WidgetNode w = widget(26);
  w.spans = &run;
  w.spanCount = 1;
  EXPECT_FLOAT_EQ(measureHeightForWidth(w, c, 0, 1000), 17.5f);
  // Each word is 40 wide and fits in 45, but two words with their space need 90, so there are
  // three lines. With noWrap the width no longer matters.
  EXPECT_FLOAT_EQ(measureHeightForWidth(w, c, 0, 45), 3 * 17.5f);
  w.noWrap = 1;
  EXPECT_FLOAT_EQ(measureHeightForWidth(w, c, 0, 45), 17.5f);
}

TEST(HeightForWidth, AWideKind15ChildOfAColumnIsHeldTo80Percent) {
  LayoutContext c = context();
  // A kind-15 layered child whose content is 600 wide, holding a 26 whose height is its width / 10.
  std::vector<WidgetNode> inner = {sized(600, 10)};
  WidgetNode wide = parent(15, inner);
  // 80 % of 500 is 400, below the natural 600. Sizing mode 4 lifts that cap, and so does a
  // declared width: 450 stays 450.
  EXPECT_FLOAT_EQ(naturalRowChildWidth(wide, c, 500), 400);
  wide.sizingMode = 4;
  EXPECT_FLOAT_EQ(naturalRowChildWidth(wide, c, 500), 600);
  wide.sizingMode = 0;
  wide.frame.width = 450;
  EXPECT_FLOAT_EQ(naturalRowChildWidth(wide, c, 500), 450);

  // In a column the kind-15 child is measured at 400 of 500: its 1,000-wide text takes 3 lines.
  const std::string text(100, 'x');
  TextRun run{};
  run.text = text.data();
  run.length = text.size();
  run.scale = 1;
  WidgetNode paragraph = widget(26);
  paragraph.spans = &run;
  paragraph.spanCount = 1;
  std::vector<WidgetNode> holder = {paragraph};
  std::vector<WidgetNode> columnKids = {parent(15, holder)};
  EXPECT_FLOAT_EQ(measureHeightForWidth(parent(2, columnKids), c, 0, 500), 3 * 17.5f);
  columnKids[0].sizingMode = 4;
  // Without the cap the text gets all 500, so 1,000 takes two lines. It has no spaces, so lines
  // break inside the word.
  EXPECT_FLOAT_EQ(measureHeightForWidth(parent(2, columnKids), c, 0, 500), 2 * 17.5f);
}

TEST(RowAllocation, WeightsShareWhatTheNaturalChildrenLeave) {
  LayoutContext c = context();
  std::vector<WidgetNode> kids = {sized(50, 10), sized(0, 10), sized(0, 10)};
  kids[1].weight = 1;
  kids[2].weight = 3;
  WidgetNode row = parent(1, kids);
  row.spacing = 10;
  EXPECT_FLOAT_EQ(rowChildWidth(row, 0, c, 300), 50);
  // The weighted children share 300 - 50 - 2 x 10 = 230 by weight: 1/4 is 57.5 and 3/4 is 172.5.
  EXPECT_FLOAT_EQ(rowChildWidth(row, 1, c, 300), 57.5f);
  EXPECT_FLOAT_EQ(rowChildWidth(row, 2, c, 300), 172.5f);
  // Changing the vector after parent() still affects the row, because the row refers to these
  // elements.
  kids[2].maxWidth = 100;
  EXPECT_FLOAT_EQ(rowChildWidth(row, 2, c, 300), 100);
  EXPECT_FLOAT_EQ(rowChildWidth(row, 1, c, 300), 57.5f);  // the share the capped child leaves is not passed on

  std::vector<WidgetNode> stretch = {sized(100, 10), parent(12, {}), parent(12, {})};
  WidgetNode fill = parent(1, stretch);
  c.panelTheme = 1;
  c.fillTheme = 1;
  // No weight is set here; under both theme flags the kind 12 children split what the first child
  // leaves, (400 - 100) / 2 = 150 each.
  EXPECT_GE(rowChildWidth(fill, 1, c, 400), 150);
  EXPECT_GE(rowChildWidth(fill, 2, c, 400), 150);
  EXPECT_FLOAT_EQ(rowChildWidth(fill, 0, c, 400), 100);
  // An index into a row without children answers the whole available width.
  EXPECT_FLOAT_EQ(rowChildWidth(parent(1, {}), 0, c, 400), 400);
}

}  // namespace
}  // namespace ui::layout
