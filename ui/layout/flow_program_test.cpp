/*
 * Runs a flow hook that reads a request packet and writes frames back, and compares it with the
 * layout that runs without the hook. flowProgram works from the request bytes: it either places
 * the children or asks for one missing measurement, after which it is called again with a fuller
 * request and starts over. lay turns a layout into text, so that two runs can be compared as
 * strings. The fixture resets the shared switch and counters before a test, and gBreak makes the
 * hook spoil one part of its answer so that the death tests can match the text the process ends
 * with.
 */
#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ui/layout/layout_hooks.h"
#include "ui/layout/layout_program.h"
#include "ui/layout/measurement_hooks.h"
#include "ui/layout/virtual_window.h"
#include "tests/support/ui_layout/widget_trees.h"

namespace ui::layout {
namespace {

using namespace for_testing;

namespace fp = flow_program;

struct Laid {
  PlatformError status;
  std::string frames;
};

// Writes one line of text per node in the order the layout returned them. A list position is
// printed as present:value, so a row without a position (0:0) can be told from the first row of a
// list (1:0).
Laid lay(const WidgetNode& root, WidgetRect available, std::uint64_t capacity, const LayoutContext& c) {
  const LaidNodes laid = layOut(root, available, capacity, c);
  std::string out;
  for (const WidgetNode& n : laid.nodes) {
    out += std::to_string(n.depth) + " " + std::to_string(n.parentIndex) + " " + shortest(n.layoutFrame.x) + " " +
           shortest(n.layoutFrame.y) + " " + shortest(n.layoutFrame.width) + " " + shortest(n.layoutFrame.height) + " " +
           std::to_string(n.listIndexPresent) + ":" + std::to_string(n.listIndex) + " " +
           std::to_string(n.listCountPresent) + ":" + std::to_string(n.listCount) + " " + shortest(n.rowExtent) + "\n";
  }
  return {laid.status, out};
}

// How the test program breaks its answer.
enum class Break {
  // None leaves the answer whole and the other values spoil one thing. Whether that is an error
  // can depend on the mode: a list flag has no place in a scroll flow but belongs in the answer
  // for virtual rows.
  None,
  VersionTwo,
  AskWithFrames,
  ListFieldsInScrollFlow,
  ListPositionInScrollFlow,
  FrameOfAnchoredChild,
  FrameTwice,
  AskAboutAnchoredChild,
  ExtentTwice,
  MeasureTwice,
  OneByteShort,
  ExtentWithoutFlag,
};
// The switch and the counters are globals because the hook is a plain function whose arguments are
// just the request and answer buffers, with no room for a test's own state.
Break gBreak = Break::None;
int gCalls = 0, gExtentAsks = 0, gMeasureAsks = 0;

std::uint64_t rd64(const std::uint8_t* q, std::size_t at) {
  std::uint64_t v;
  std::memcpy(&v, q + at, 8);
  return v;
}
// A maximum of zero or less means no maximum, and the minimum is applied last, so it wins a
// conflict: limitTo(300, 500, 0) is 500 and limitTo(60, 50, 40) is 50.
float limitTo(float v, float minimum, float maximum) { return std::max(minimum, maximum > 0 ? std::min(v, maximum) : v); }
// Item numbers are 64-bit in the request but 32-bit in the answer. A larger value is held at
// UINT32_MAX instead of wrapping round to a small, plausible index.
std::uint32_t saturated(std::uint64_t v) { return v > UINT32_MAX ? UINT32_MAX : static_cast<std::uint32_t>(v); }

// Test stand-in for an application's compiled flow-measurement hook: it lays the scroll flow and
// the virtual rows out by the built-in rules from the request alone, asking for a child's row
// extent or intrinsic size the first time the rule needs it.
std::size_t flowProgram(const void* request, std::size_t, void* answer, std::size_t capacity) {
  ++gCalls;
  const auto* q = static_cast<const std::uint8_t*>(request);
  auto* a = static_cast<std::uint8_t*>(answer);
  // Clearing the whole answer first makes each field that is not written later read as zero, which
  // is what the checks on absent fields look for.
  std::memset(a, 0, capacity);
  wru(a, fp::kVersionAt, gBreak == Break::VersionTwo ? 2 : 1);
  const std::uint32_t count = rdu(q, fp::kCountAt), n = rdu(q, fp::kPlainAt);
  // The state records follow the last child entry. With three children they start at 144 + 3 * 64
  // = 336, and the record of child 1 is at 344.
  const std::size_t states = fp::kHeader + std::size_t{count} * fp::kEntry;
  auto e = [&](std::uint32_t i) { return q + fp::kHeader + std::size_t{i} * fp::kEntry; };
  auto answered = [&](std::uint32_t i) { return rdu(q + states + std::size_t{i} * fp::kStateRecord, 0); };
  auto plain = [&](std::uint32_t i) { return rdu(e(i), fp::kPlainFlagAt) == 1; };
  // Ends as the last child that is not plain, or as count when there is none. The breaks that name
  // a wrong child use it.
  std::uint32_t anchoredChild = count;
  for (std::uint32_t i = 0; i < count; ++i)
    if (!plain(i)) anchoredChild = i;
  // Asks for a measurement of child i (once, unless the answer is to break), or says it is known.
  auto ask = [&](std::uint32_t step, std::uint32_t i) {
    // The state record of a child holds one bit per kind of measurement, so an extent that was
    // answered does not hide a missing intrinsic size.
    const std::uint32_t bit = step == fp::kAskExtent ? fp::kExtentAnswered : fp::kMeasureAnswered;
    const bool again = (step == fp::kAskExtent && gBreak == Break::ExtentTwice) ||
                       (step == fp::kAskMeasure && gBreak == Break::MeasureTwice);
    // A known measurement returns false and the caller goes on to read it from the entry. The two
    // breaks skip this test, which is how they come to ask a second time.
    if ((answered(i) & bit) != 0 && !again) return false;
    (step == fp::kAskExtent ? gExtentAsks : gMeasureAsks) += 1;
    // An ask must not carry frames or list fields. These 16 bytes run from the frame count at 12
    // to the end of the list row extent at 28; the frames themselves are cleared on the next line.
    std::memset(a + fp::kFramesAt, 0, 16);
    std::memset(a + fp::kResultHeader, 0, capacity - fp::kResultHeader);  // frames already written
    wru(a, fp::kStepAt, step);
    wru(a, fp::kChildAt, gBreak == Break::AskAboutAnchoredChild ? anchoredChild : i);
    if (gBreak == Break::AskWithFrames) wru(a, fp::kFramesAt, 1);
    // True tells the caller to return at once. Nothing is kept between calls, so the next call
    // repeats the placing from the first child with one more value known.
    return true;
  };
  const float cx = rdf(q, fp::kContentAt), cy = rdf(q, fp::kContentAt + 4), cw = rdf(q, fp::kContentAt + 8),
              ch = rdf(q, fp::kContentAt + 12);
  auto offX = [&](std::uint32_t i) { return rdf(e(i), fp::kChildOffsetAt); };
  auto offY = [&](std::uint32_t i) { return rdf(e(i), fp::kChildOffsetAt + 4); };
  auto explicitW = [&](std::uint32_t i) { return rdf(e(i), fp::kExplicitAt); };
  auto explicitH = [&](std::uint32_t i) { return rdf(e(i), fp::kExplicitAt + 4); };
  auto minW = [&](std::uint32_t i) { return rdf(e(i), fp::kLimitsAt); };
  auto maxW = [&](std::uint32_t i) { return rdf(e(i), fp::kLimitsAt + 4); };
  auto minH = [&](std::uint32_t i) { return rdf(e(i), fp::kLimitsAt + 8); };
  auto maxH = [&](std::uint32_t i) { return rdf(e(i), fp::kLimitsAt + 12); };
  std::uint32_t placed = 0;
  auto frame = [&](std::uint32_t i, WidgetRect r, bool list, std::uint64_t index, std::uint64_t total) {
    // placed is raised here, before the child index is chosen, so the FrameTwice test for placed
    // == 2 is true on the second frame, which then repeats the child index of the first.
    std::uint8_t* f = a + fp::kResultHeader + std::size_t{placed++} * fp::kFrame;
    wru(f, fp::kFrameChildAt, gBreak == Break::FrameOfAnchoredChild ? anchoredChild
                              : gBreak == Break::FrameTwice && placed == 2 ? rdu(a + fp::kResultHeader, 0)
                                                                           : i);
    // The flag says that the index and count fields below are filled. ListPositionInScrollFlow
    // sets it for a frame that leaves both of them zero.
    const bool flag = list || gBreak == Break::ListPositionInScrollFlow;
    wru(f, fp::kFrameFlagsAt, flag ? 1 : 0);
    const float rect[4] = {r.x, r.y, r.width, r.height};
    std::memcpy(f + fp::kFrameRectAt, rect, 16);
    if (list) {
      wru(f, fp::kFrameIndexAt, saturated(index));
      wru(f, fp::kFrameCountAt, saturated(total));
    }
  };
  auto finish = [&]() {
    // The frame count is written last, once the children have been walked, because skipped
    // children and rows outside the window make it smaller than the child count.
    wru(a, fp::kFramesAt, placed);
    if (gBreak == Break::ListFieldsInScrollFlow) wru(a, fp::kListFlagsAt, 1);
    if (gBreak == Break::ExtentWithoutFlag) wrf(a, fp::kListRowExtentAt, 7);
    // The answer has one fixed length, whether it asks or places and however many frames it holds.
    // OneByteShort breaks just that length.
    return gBreak == Break::OneByteShort ? capacity - 1 : capacity;
  };

  if (q[fp::kModeAt] == fp::kScrollFlow) {
    const unsigned axes = q[fp::kAxesAt] & 3u;
    // Axes 0 scrolls vertically, 1 horizontally and 2 both ways. The offset of an axis that does
    // not scroll is dropped, so with axes 0 a scrollX of 17 moves nothing.
    const float offsetY = axes == 1 ? 0.0f : rdf(q, fp::kValueAt);
    const float offsetX = axes == 0 ? 0.0f : rdf(q, fp::kScrollXAt);
    const float ox = cx - offsetX, oy = cy - offsetY;
    for (std::uint32_t i = 0; i < count; ++i) {
      if (!plain(i)) continue;
      const float x = ox + offX(i), y = oy + offY(i);
      const float height = limitTo(explicitH(i) > 0 ? explicitH(i) : ch, minH(i), maxH(i));
      float width = limitTo(explicitW(i) > 0 ? explicitW(i) : cw, minW(i), maxW(i));
      // Widens the child to the right edge of the scrolled content. As x is ox plus the child's
      // own offset, the room left is cw less that offset: 300 - 30 = 270 for a child at 30, even
      // if its explicit width is 50.
      if (rdu(e(i), fp::kStretchAt) == 2) width = limitTo(std::max(width, std::max(ox + cw - x, 0.0f)), minW(i), maxW(i));
      // When the flow scrolls sideways, a child without an explicit width may be wider than the
      // viewport, so its intrinsic width is needed. It is compared after the limits were applied
      // and can therefore exceed maxW.
      if (axes != 0 && !(explicitW(i) > 0)) {
        if (ask(fp::kAskMeasure, i)) return capacity;
        width = std::max(width, rdf(e(i), fp::kIntrinsicAt));
      }
      frame(i, {x, y, width, height}, false, 0, 0);
    }
    return finish();
  }

  // With no plain child the answer carries neither list flags nor a count. Leaving here also lets
  // the search for the first plain child below end.
  if (n == 0) return finish();
  const std::uint64_t items = rd64(q, fp::kItemCountAt), leading = rd64(q, fp::kLeadingAt);
  // A declared item count is raised when the rows at hand reach beyond it. With 40 items, 6
  // leading and 12 plain rows the total is max(40, 18) = 40; without a declared count it is the
  // number of plain rows.
  const std::uint64_t total = items != 0 ? std::max(items, leading + n) : n;
  // Bit 1 marks the item count as present and bit 2 the row extent. Rows of a declared content
  // extent have no common height, so that branch leaves this at 1 and the fixed mode raises it to
  // 3.
  wru(a, fp::kListFlagsAt, 1);
  wru(a, fp::kListCountAt, saturated(total));
  const float gap = std::max(rdf(q, fp::kSpacingAt), 0.0f);
  const float value = rdf(q, fp::kValueAt);
  auto width = [&](std::uint32_t i) { return limitTo(explicitW(i) > 0 ? explicitW(i) : cw, minW(i), maxW(i)); };
  std::uint32_t first = 0;
  while (!plain(first)) ++first;
  if (rdf(q, fp::kContentExtentAt) > 0 && items != 0) {
    const std::uint64_t anchorItem = rd64(q, fp::kAnchorItemAt);
    // Turns the anchor's item number into a position among the plain rows present. With 10 leading
    // items, anchor 12 is position 2, anchor 2 lies before the rows and becomes 0, and a number
    // past the end becomes n - 1.
    const std::uint64_t anchorOrdinal = anchorItem > leading ? std::min<std::uint64_t>(anchorItem - leading, n - 1) : 0;
    float offset = std::isfinite(value) ? value : 0.0f;
    // Allows overscroll by one viewport above the start and none beyond the declared extent. With
    // ch 200 an offset of -900 is held at -200.
    offset = std::min(std::max(offset, -ch), std::max(ch, rdf(q, fp::kContentExtentAt)));
    // Every height the rows need, first: the extents still unknown are asked one at a time.
    for (std::uint32_t i = 0; i < count; ++i) {
      if (plain(i) && !(explicitH(i) > 0) && ask(fp::kAskExtent, i)) return capacity;
    }
    auto height = [&](std::uint32_t i) {
      return limitTo(explicitH(i) > 0 ? explicitH(i) : rdf(e(i), fp::kExtentAt), minH(i), maxH(i));
    };
    // This is the top of the anchor row. The loop below walks back from it to the first row: with
    // the anchor at 12, gap 2 and two earlier rows of 20 and 30, y becomes 12 - 22 - 32 = -42.
    float y = cy + std::max(rdf(q, fp::kAnchorOffsetAt), 0.0f) - offset;
    std::uint64_t k = 0;
    for (std::uint32_t i = 0; i < count && k < anchorOrdinal; ++i) {
      if (!plain(i)) continue;
      y -= gap + height(i);
      ++k;
    }
    k = 0;
    for (std::uint32_t i = 0; i < count; ++i) {
      if (!plain(i)) continue;
      const float h = height(i);
      // The child's own offset shifts its frame but not the running y, so a row that is moved does
      // not push the rows after it.
      frame(i, {cx + offX(i), y + offY(i), width(i), h}, true, leading + k, total);
      y += gap + h;
      ++k;
    }
    return finish();
  }
  float extent = rdf(q, fp::kRowExtentAt);
  // Without a declared row extent the first plain row sets the pitch for the whole list: its
  // explicit height if there is one, else its intrinsic height, which costs one ask.
  if (!(extent > 0)) {
    float h = explicitH(first);
    if (!(h > 0)) {
      if (ask(fp::kAskMeasure, first)) return capacity;
      h = rdf(e(first), fp::kIntrinsicAt + 4);
    }
    extent = limitTo(h, std::max(minH(first), 0.0f), maxH(first));
  }
  const VirtualWindow window =
      computeVirtualWindow({total, rd64(q, fp::kOverscanAt), extent, gap, ch, value});
  wru(a, fp::kListFlagsAt, 3);
  // Reports the extent the window settled on, and the rows below are placed by that same value, so
  // the list's answer and its frames agree.
  wrf(a, fp::kListRowExtentAt, window.itemExtent);
  std::uint64_t k = 0;
  for (std::uint32_t i = 0; i < count; ++i) {
    if (!plain(i)) continue;
    const std::uint64_t index = leading + k++;
    // k has already moved on when a row is skipped, so the rows inside the window keep their true
    // index.
    if (index < window.startIndex || index >= window.endIndex) continue;
    const float y = cy + offY(i) + (window.itemExtent + window.spacing) * static_cast<float>(index) - window.elasticOffset;
    // A row's own height or limits change its frame but not the pitch. In a list of extent 20 a
    // row with a maximum of 9 is 9 high and the next one still starts 20 further down.
    const float h = limitTo(explicitH(i) > 0 ? explicitH(i) : window.itemExtent, minH(i), maxH(i));
    frame(i, {cx + offX(i), y, width(i), h}, true, index, total);
  }
  return finish();
}

class FlowProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    // In this style the death test's child process starts the program again and runs the test from
    // its beginning up to the dying statement, so gBreak is set there by the same loop.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    gBreak = Break::None;
    gCalls = gExtentAsks = gMeasureAsks = 0;
    hooked_ = defaultLayoutContext();
    hooked_.flowHook = reinterpret_cast<const void*>(flowProgram);
  }
  LayoutContext hooked_{};
};

TEST_F(FlowProgram, TheLayoutIsPinned) {
  // These are compile-time checks: moving a field stops the build rather than letting a hook built
  // for the old offsets read the wrong bytes.
  static_assert(fp::kOperation == 295 && fp::kHeader == 144 && fp::kModeAt == 2 && fp::kFloatFlagsAt == 3 &&
                fp::kCountAt == 4 && fp::kPlainAt == 8 && fp::kAxesAt == 12 && fp::kContentAt == 16 &&
                fp::kValueAt == 32 && fp::kScrollXAt == 36 && fp::kOverscanAt == 40 && fp::kItemCountAt == 48 &&
                fp::kLeadingAt == 56 && fp::kAnchorItemAt == 64 && fp::kSpacingAt == 72 && fp::kRowExtentAt == 76 &&
                fp::kAnchorOffsetAt == 80 && fp::kContentExtentAt == 84);
  static_assert(fp::kEntry == 64 && fp::kPlainFlagAt == 0 && fp::kKindAt == 4 && fp::kChildOffsetAt == 8 &&
                fp::kExplicitAt == 16 && fp::kLimitsAt == 24 && fp::kExtentAt == 40 && fp::kIntrinsicAt == 44 &&
                fp::kStretchAt == 52 && fp::kStateRecord == 8 && fp::kExtentAnswered == 1 && fp::kMeasureAnswered == 2);
  static_assert(fp::kResultHeader == 80 && fp::kVersionAt == 0 && fp::kStepAt == 4 && fp::kChildAt == 8 &&
                fp::kFramesAt == 12 && fp::kListFlagsAt == 16 && fp::kListCountAt == 20 && fp::kListRowExtentAt == 24 &&
                fp::kFrames == 0 && fp::kAskExtent == 1 && fp::kAskMeasure == 2 && fp::kFrame == 32 &&
                fp::kFrameChildAt == 0 && fp::kFrameFlagsAt == 4 && fp::kFrameRectAt == 8 && fp::kFrameIndexAt == 24 &&
                fp::kFrameCountAt == 28 && fp::kVirtualRows == 0 && fp::kScrollFlow == 2);
  // The request is 144 + 72 bytes per child, the result 80 + 32 per child.
  static_assert(fp::kEntry + fp::kStateRecord == 72 && fp::kStretchAt + 4 <= fp::kEntry);
}

struct Trees {
  std::vector<std::vector<WidgetNode>> kids;
  std::vector<WidgetNode> roots;
  // The returned reference points at an element of kids. It stays valid until kids has to grow,
  // and the nodes' child lists live as long as the Trees object.
  const std::vector<WidgetNode>& keep(std::vector<WidgetNode> v) {
    kids.push_back(std::move(v));
    return kids.back();
  }
};

// Scroll flows along each axis set, virtual rows in fixed and declared-extent modes, nested.
Trees fixtureTrees() {
  Trees t;
  // Reserved up front because hundred is still used after later calls of keep; a reallocation
  // would leave that reference dangling. Add room here if the trees ever need more than 32 lists.
  t.kids.reserve(32);
  WidgetNode anchoredChild = sized(30, 30);
  anchoredChild.anchored = 1;
  WidgetNode offset = sized(50, 0);
  offset.frame.x = 10;
  offset.frame.y = 5;
  offset.maxHeight = 40;
  WidgetNode stretching = widget(12);
  stretching.frame.x = 30;
  stretching.frame.width = 50;
  WidgetNode limited = widget(28);
  limited.minWidth = 500;
  limited.maxHeight = 12;
  const std::vector<WidgetNode>& flowKids =
      t.keep({offset, labelled(15, "A text that is far wider than the content of the flow it sits in"), stretching,
              anchoredChild, widget(20), limited, labelled(31, "Press")});
  for (std::uint8_t axes = 0; axes < 3; ++axes) {
    WidgetNode flow = parent(6, flowKids);
    flow.scrollAxes = axes;
    flow.value = 50;
    flow.scrollX = 17;
    t.roots.push_back(flow);
  }
  // Fixed mode: 100 rows of extent 20, overscan 2, at offsets 0, 31 and past the end.
  std::vector<WidgetNode> rows(100, widget(28));
  rows[3].frame.x = 4;
  rows[3].frame.y = 2;
  rows[5].maxHeight = 9;
  // Row 7 is left out of the list, so the rows after it have an index one lower than their place
  // among the children: rows[8] is item 7.
  rows[7].anchored = 1;
  const std::vector<WidgetNode>& hundred = t.keep(rows);
  for (const float value : {0.0f, 31.0f, 5000.0f}) {
    WidgetNode list = parent(6, hundred);
    list.virtualized = 1;
    list.rowExtent = 20;
    list.overscan = 2;
    list.value = value;
    t.roots.push_back(list);
  }
  // The row extent from the first row: its explicit height, or its intrinsic height.
  std::vector<WidgetNode> explicitFirst(12, widget(28));
  explicitFirst[0] = sized(0, 32);
  std::vector<WidgetNode> measuredFirst(12, widget(28));
  // An anchored child comes first, so the row that sets the extent is child 1. A rule that took
  // child 0 without looking would give another pitch.
  measuredFirst[0] = anchoredChild;
  measuredFirst[1] = labelled(31, "Measured");
  measuredFirst[1].minHeight = 3;
  for (const auto* set : {&explicitFirst, &measuredFirst}) {
    WidgetNode list = parent(4, t.keep(*set));
    list.virtualized = 1;
    list.spacing = 3;
    list.itemCount = 40;
    list.leadingItemCount = 6;
    list.value = 70;
    t.roots.push_back(list);
  }
  // An empty window, and a list with no plain rows.
  WidgetNode flat = parent(5, hundred);
  flat.virtualized = 1;
  flat.frame.height = 0.001f;
  flat.rowExtent = 20;
  t.roots.push_back(parent(2, t.keep({flat})));
  WidgetNode none = parent(7, t.keep({anchoredChild}));
  none.virtualized = 1;
  t.roots.push_back(none);
  // Declared extent: the anchor below the leading items, inside them, rows of kind 42 with cells,
  // and an offset that is not finite.
  const std::vector<WidgetNode>& cells = t.keep({labelled(31, "Cell"), labelled(15, "A longer cell text"), sized(20, 44)});
  WidgetNode cellRow = parent(42, cells);
  cellRow.padding = {2, 3, 4, 5};
  WidgetNode tallRow = sized(0, 70);
  tallRow.minHeight = 80;
  // A row of wrapping rich text, whose height follows the content width.
  static const char kWords[] = "Rich text that wraps over several lines at the width of the list it sits in";
  // Static because the node keeps a pointer to the run and the trees are used after this function
  // has returned.
  static TextRun run{};
  run.text = kWords;
  run.length = sizeof kWords - 1;
  run.scale = 1.0f;
  WidgetNode rich = widget(26);
  rich.spans = &run;
  rich.spanCount = 1;
  const std::vector<WidgetNode>& declaredKids = t.keep(
      {labelled(31, "First"), cellRow, tallRow, anchoredChild, rich, labelled(28, "Plain"), cellRow, sized(0, 15, 42)});
  // With 10 leading items these anchors fall before the rows given, on the third plain row and on
  // the fifth.
  for (const std::uint64_t anchor : {std::uint64_t{2}, std::uint64_t{12}, std::uint64_t{14}}) {
    for (const float value : {0.0f, 25.0f, NAN, -900.0f}) {
      WidgetNode list = parent(6, declaredKids);
      list.virtualized = 1;
      list.itemCount = 500;
      list.leadingItemCount = 10;
      list.anchorItemIndex = anchor;
      list.anchorOffset = 12;
      list.contentExtent = 4000;
      // The negative spacing checks that the gap is floored at zero in both layouts.
      list.spacing = anchor == 12 ? 2.0f : -1.0f;
      list.value = value;
      t.roots.push_back(list);
    }
  }
  // A virtual list inside a scroll flow inside a column.
  WidgetNode inner = parent(6, hundred);
  inner.virtualized = 1;
  inner.rowExtent = 0;
  inner.value = 45;
  inner.frame.height = 90;
  WidgetNode outer = parent(6, t.keep({inner, labelled(31, "After")}));
  outer.scrollAxes = 2;
  outer.value = 10;
  t.roots.push_back(parent(2, t.keep({outer, sized(0, 20)})));
  return t;
}

TEST_F(FlowProgram, ABuiltInRuleProgramLaysTheFixtureTreesOutToTheSameFrames) {
  const Trees trees = fixtureTrees();
  for (const bool fill : {false, true}) {
    LayoutContext plain = defaultLayoutContext();
    plain.panelTheme = plain.fillTheme = fill ? 1 : 0;
    LayoutContext hooked = hooked_;
    // Both contexts need the same theme flags, as the comparison would otherwise show the themes'
    // differences and not the hook's.
    hooked.panelTheme = hooked.fillTheme = plain.panelTheme;
    for (const WidgetNode& root : trees.roots) {
      // The small capacity compares the two paths when there is little room for nodes; the status
      // is checked for that as well as the frames.
      for (const std::uint64_t capacity : {std::uint64_t{256}, std::uint64_t{4}}) {
        const Laid builtIn = lay(root, {0, 0, 300, 200}, capacity, plain);
        const Laid viaHook = lay(root, {0, 0, 300, 200}, capacity, hooked);
        EXPECT_EQ(viaHook.status, builtIn.status);
        EXPECT_EQ(viaHook.frames, builtIn.frames);
      }
    }
  }
  // The trees would also match if the hook were not reached. These lower bounds show that it ran
  // and that both kinds of ask took place.
  EXPECT_GT(gCalls, 60);
  EXPECT_GT(gExtentAsks, 20);
  EXPECT_GT(gMeasureAsks, 10);
}

TEST_F(FlowProgram, TheHookPlacesWhatItAnswers) {
  // The fixed-mode window of 100 rows of extent 20 in a 100-high viewport with overscan 2: the
  // hook's answer is what is written, list positions and the list's own count and extent included.
  std::vector<WidgetNode> rows(100, widget(28));
  WidgetNode list = parent(6, rows);
  list.virtualized = 1;
  list.rowExtent = 20;
  list.overscan = 2;
  const Laid l = lay(list, {0, 0, 300, 100}, 256, hooked_);
  EXPECT_EQ(l.status, PlatformError::Success);
  std::string expected = "0 0 0 0 300 100 0:0 1:100 20\n";
  // Five rows of 20 fill the 100-high viewport and the overscan adds two below, so rows 0 to 6 are
  // expected, the last at y 120.
  for (int i = 0; i < 7; ++i) {
    expected += "1 0 0 " + std::to_string(20 * i) + " 300 20 1:" + std::to_string(i) + " 1:100 0\n";
  }
  EXPECT_EQ(l.frames, expected);
  // One call is enough because the row extent is declared and nothing has to be asked.
  EXPECT_EQ(gCalls, 1);
}

// A wrapped-measurement hook that gives every widget asked about the height 33 at any width,
// and places no children of a row.
int gHeights = 0;
std::size_t heightProgram(const void* request, std::size_t, void* answer, std::size_t capacity) {
  const auto* q = static_cast<const std::uint8_t*>(request);
  auto* a = static_cast<std::uint8_t*>(answer);
  std::memset(a, 0, capacity);
  wru(a, 0, 1);
  std::uint16_t op;
  std::memcpy(&op, q, 2);
  // Any other operation gets version 1 and zeros, so a row's children are answered with zero
  // frames and gHeights counts just the height questions.
  if (op == wrapped_height::kOperation) {
    ++gHeights;
    wrf(a, wrapped_height::kValueAt, 33.0f);
  }
  return capacity;
}

TEST_F(FlowProgram, DeclaredExtentRowsOfKind42AreMeasuredByTheWrappedMeasurementHook) {
  const std::vector<WidgetNode> cells = {sized(20, 44), sized(30, 10)};
  const std::vector<WidgetNode> rows(3, parent(42, cells));
  WidgetNode list = parent(6, rows);
  list.virtualized = 1;
  list.itemCount = 3;
  // The item count together with a content extent selects the mode in which rows have their own
  // heights, and so the one that measures them.
  list.contentExtent = 300;
  LayoutContext c = defaultLayoutContext();
  const Laid builtIn = lay(list, {0, 0, 100, 200}, 16, c);
  // Without the hook a row is as high as its tallest cell, 44, which puts the second row at y 44.
  // This shows that the 33 below comes from the hook.
  EXPECT_NE(builtIn.frames.find("1 0 0 44 100 44 1:1"), std::string::npos) << builtIn.frames;
  c.wrappedMeasurementHook = reinterpret_cast<const void*>(heightProgram);
  const Laid hooked = lay(list, {0, 0, 100, 200}, 16, c);
  // The rows are 33 high (their cells are the hook's, placed at zero frames by its axis answer).
  for (const char* row : {"\n1 0 0 0 100 33 1:0 1:3 0\n", "\n1 0 0 33 100 33 1:1 1:3 0\n", "\n1 0 0 66 100 33 1:2 1:3 0\n"}) {
    EXPECT_NE(hooked.frames.find(row), std::string::npos) << hooked.frames;
  }
  EXPECT_EQ(gHeights, 3);
}

TEST_F(FlowProgram, BrokenAnswersEndTheProcess) {
  struct Case {
    Break how;
    bool scrollFlow;
    const char* text;
  };
  // The second member picks the tree in which the break can show: ExtentTwice needs rows whose
  // extents are asked, MeasureTwice a flow that scrolls sideways and asks for widths.
  const Case cases[] = {{Break::VersionTwo, true, "^invalid flow measurement result\n"},
                        {Break::AskWithFrames, true, "^invalid absent flow measurement fields\n"},
                        {Break::ExtentWithoutFlag, false, "^invalid absent flow measurement fields\n"},
                        {Break::ListFieldsInScrollFlow, true, "^invalid flow allocation length or mode\n"},
                        {Break::OneByteShort, false, "^invalid flow allocation length or mode\n"},
                        {Break::ListPositionInScrollFlow, true, "^invalid flow frame flags\n"},
                        {Break::FrameOfAnchoredChild, false, "^invalid flow frame admission\n"},
                        {Break::FrameTwice, true, "^invalid flow frame admission\n"},
                        {Break::AskAboutAnchoredChild, true, "^invalid flow child continuation\n"},
                        {Break::ExtentTwice, false, "^invalid repeated flow extent query\n"},
                        {Break::MeasureTwice, true, "^invalid repeated flow measurement\n"}};
  WidgetNode anchoredChild = sized(10, 10);
  anchoredChild.anchored = 1;
  // The anchored child gives two of the breaks a wrong index to name, and two plain children are
  // needed for FrameTwice to reach a second frame.
  const std::vector<WidgetNode> kids = {labelled(31, "One"), anchoredChild, labelled(28, "Two")};
  WidgetNode flow = parent(6, kids);
  flow.scrollAxes = 2;
  WidgetNode declared = parent(6, kids);
  declared.virtualized = 1;
  declared.itemCount = 9;
  declared.contentExtent = 300;
  for (const Case& k : cases) {
    gBreak = k.how;
    EXPECT_DEATH((void)lay(k.scrollFlow ? flow : declared, {0, 0, 100, 100}, 8, hooked_), k.text) << static_cast<int>(k.how);
  }
}

TEST_F(FlowProgram, MoreChildrenThanTheWireCountsEndTheProcess) {
  // The count is checked before any child is read.
  const WidgetNode one = sized(10, 10);
  WidgetNode flow = widget(6);
  flow.children = &one;
  // The count claims far more children than the single one that exists, so the test relies on the
  // count being refused before the list is walked.
  flow.childCount = std::uint64_t{1} << 32;
  WidgetNode rows = flow;
  rows.virtualized = 1;
  EXPECT_DEATH((void)lay(flow, {0, 0, 100, 100}, 8, hooked_), "^flow measurement count exceeds wire range\n");
  EXPECT_DEATH((void)lay(rows, {0, 0, 100, 100}, 8, hooked_), "^flow measurement count exceeds wire range\n");
  LayoutContext planned = defaultLayoutContext();
  // The same hook address now sits in the measurement slot. The expected text differs, which shows
  // that this path makes its own check of the count.
  planned.measurementHook = reinterpret_cast<const void*>(flowProgram);
  EXPECT_DEATH((void)lay(flow, {0, 0, 100, 100}, 8, planned), "^virtual flow child count exceeds wire range\n");
  EXPECT_DEATH((void)lay(rows, {0, 0, 100, 100}, 8, planned), "^virtual flow child count exceeds wire range\n");
}

}  // namespace
}  // namespace ui::layout
