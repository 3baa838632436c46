/*
 * Lays the same widget trees out twice, once by the built-in rules and once through hook functions
 * that apply those rules to the wire packets, and expects identical listings. The hook functions
 * decode a request at the header's offsets, compute the answer (partly by rebuilding widgets and
 * calling the built-in helpers) and encode it again. They take no user data, so they share
 * globals: gPlan picks one detail of an answer to spoil, and counters record that a hook really
 * ran. The fixture resets both and fills a layout context with the function pointers before a test
 * starts. Death tests set gPlan first and then match the fixed text with which the process ends.
 */
#include "ui/layout/layout_hooks.h"

#include <algorithm>
#include <bit>
#include <charconv>
#include <map>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ui/layout/intrinsic.h"
#include "ui/layout/layout_program.h"
#include "ui/layout/layout_program_hook.h"
#include "ui/layout/virtual_window.h"
#include "tests/support/ui_layout/row_plan.h"
#include "tests/support/ui_layout/widget_trees.h"

namespace ui::layout {
namespace {

using namespace for_testing;

namespace la = layout_admission;

// A whole layout flattened to text, so that two runs compare with one EXPECT_EQ and a mismatch
// prints the differing nodes.
struct Laid {
  PlatformError status;
  std::string frames;
};

// Writes one line per node in output order. Besides the rectangle it lists value, listIndex,
// listCount and rowExtent, so a hook that gets the frames right but a list position or a split
// fraction wrong still fails the comparison. Depth and parentIndex pin the order and nesting of
// the nodes.
Laid lay(const WidgetNode& root, WidgetRect available, std::uint64_t capacity, const LayoutContext& c) {
  const LaidNodes laid = layOut(root, available, capacity, c);
  std::string out;
  for (const WidgetNode& n : laid.nodes) {
    out += std::to_string(n.depth) + " " + std::to_string(n.parentIndex) + " " + shortest(n.layoutFrame.x) + " " +
           shortest(n.layoutFrame.y) + " " + shortest(n.layoutFrame.width) + " " + shortest(n.layoutFrame.height) + " " +
           shortest(n.value) + " " + std::to_string(n.listIndex) + " " + std::to_string(n.listCount) + " " +
           shortest(n.rowExtent) + "\n";
  }
  return {laid.status, out};
}

// Names the single detail a hook spoils; BuiltIn spoils nothing. A value is read only inside the
// function whose answer it changes, so it has no effect unless the laid-out tree actually reaches
// that function.
enum class Plan {
  BuiltIn,
  AdmitAll,
  DecisionThree,
  CapabilityWithRefusal,
  CaptionStatusZero,
  CaptionStatusTwo,
  AnchorStatusZero,
  StackVersionTwo,
  AnchorUnanchored,
  SplitAsksSpan,
  SpanAsksSplit,
  StackAsksSpan,
  DuplicatePlacement,
  ModeFive,
  TrailingBytes,
  ShortPlacements,
  GridNoColumns,
  GridPlanShort,
  GridCellStatusZero,
  RowPlanWrongCount,
  SpanBoundsTwo,
  SplitAsksForever,
  AxisPlanShort,
  GridMeasureTwice,
  GridFrameOutside,
  GridFrameListFlag,
  ProgramVersionTwo,
  ProgramKindNine,
  ProgramShort,
  GridVersionTwo,
  GridStepTwo,
  GridReservedWord
};
// Global because a hook receives just the request, its length, the answer and its capacity. A
// death test has to set it before EXPECT_DEATH, since the child process must reach the statement
// with the same plan.
Plan gPlan = Plan::BuiltIn;
// Call counts per rule. Equal frames alone would also result if the hooks were skipped, so the
// tests check these as well.
int gAdmissions = 0;
int gCaptions = 0, gOverlays = 0, gAnchors = 0, gStackPlans = 0, gPrograms = 0, gGrids = 0, gRowPlans = 0;
int gSpanBoundsCalls = 0, gAxisPlans = 0, gGridPrograms = 0;
// The run whose bounds the span program asked for last. The next call files the answer under this
// number, because the program does not read a run index back from the request.
std::uint32_t gAskedRun = 0;

// Test stand-ins for an application's compiled layout hooks, answering the built-in rules: a
// widget at depth 32 or beyond is refused, so is one that finds the node array full, and every
// other one gets its kind's program; the caption rule keeps the frame clear of the caption.

std::map<std::uint32_t, WidgetRect> gSpanBounds;

// The layout programs by the built-in rules: stacked children at their offsets, overlays on the
// surface, anchored children against the target, the split's panes at the policy's fraction, and
// embedded children over their runs' bounds.
std::size_t programRule(const std::uint8_t* q, std::size_t, std::uint8_t* a, std::size_t capacity) {
  // One function answers for stack, modal, anchor and split, and its last branch handles children
  // embedded in text runs. It either returns the full capacity with placements or, through ask, a
  // bare header with a question; after a question the caller calls again with the answer in the
  // request.
  ++gPrograms;
  namespace lp = layout_program;
  // Records left unused must stay zero: the TrailingBytes plan sets a single byte at the end, and
  // the caller then stops with its absent-fields text.
  std::memset(a, 0, capacity);
  wru(a, lp::kVersionAt, 1);
  const auto kind = static_cast<LayoutProgramKind>(q[lp::kKindAt]);
  const std::uint32_t n = rdu(q, lp::kChildCountAt);
  const WidgetRect rect{rdf(q, lp::kRectAt), rdf(q, lp::kRectAt + 4), rdf(q, lp::kRectAt + 8), rdf(q, lp::kRectAt + 12)};
  // The children are rebuilt from the entries as plain WidgetNode values so that the built-in
  // placement can take them. Bit 0 of the flags is the anchored mark; bit 1 is kept aside for the
  // stretch decision in the stack branch.
  std::vector<WidgetNode> kids(n);
  std::vector<std::uint32_t> flags(n);
  for (std::uint32_t i = 0; i < n; ++i) {
    const std::uint8_t* e = q + lp::kHeader + i * lp::kChildEntry;
    kids[i].kind = static_cast<std::uint8_t>(rdu(e, lp::kChildKindAt));
    flags[i] = rdu(e, lp::kChildFlagsAt);
    kids[i].anchored = flags[i] & 1u;
    std::memcpy(&kids[i].frame, e + lp::kChildFrameAt, 16);
    kids[i].minWidth = rdf(e, lp::kChildLimitsAt);
    kids[i].minHeight = rdf(e, lp::kChildLimitsAt + 4);
    kids[i].maxWidth = rdf(e, lp::kChildLimitsAt + 8);
    kids[i].maxHeight = rdf(e, lp::kChildLimitsAt + 12);
  }
  // Kinds 19 to 21 belong to the modal branch and anchored children to the anchor branch. The
  // other branches skip both groups, so with the BuiltIn plan no child is placed by two programs.
  auto overlay = [&](std::uint32_t i) { return kids[i].kind >= 19 && kids[i].kind <= 21; };
  std::uint32_t placed = 0;
  // Appends the next record; placed is both the write position and the count stored at the end.
  // The branches below use mode 2 for an ordinary frame, 4 for an anchored child and 1 for the
  // split divider, whose value word is also used.
  auto place = [&](std::uint32_t child, std::uint32_t mode, std::uint32_t value, WidgetRect r) {
    std::uint8_t* e = a + lp::kResultHeader + placed++ * lp::kPlacement;
    wru(e, lp::kPlacedChildAt, child);
    wru(e, lp::kModeAt, mode);
    wru(e, lp::kPlacedValueAt, value);
    std::memcpy(e + lp::kPlacedRectAt, &r, 16);
  };
  // Turns the answer into a question. It carries no placements, so the length returned is the
  // 32-byte header and not the capacity.
  auto ask = [&](std::uint32_t what) {
    wru(a, lp::kResultKindAt, what);
    return lp::kResultHeader;
  };
  // Names the question this request answers; 0 means the first call, when nothing has been asked
  // yet.
  const std::uint32_t answered = rdu(q, lp::kAnsweredAt);
  if (kind == LayoutProgramKind::stack) {
    for (std::uint32_t i = 0; i < n; ++i) {
      if (kids[i].anchored != 0 || overlay(i)) continue;
      // A fresh context per child keeps the stretch switches of one child from leaking to the
      // next. Both switches are turned on only for an entry with flag bit 1, so the built-in
      // placement stretches exactly the children the request marks.
      LayoutContext c = defaultLayoutContext();
      WidgetNode child = kids[i];
      if ((flags[i] & 2u) != 0) c.panelTheme = c.fillTheme = 1;
      place(i, 2, 0, placeStackChild(rect, child, c));
    }
  } else if (kind == LayoutProgramKind::modal) {
    for (std::uint32_t i = 0; i < n; ++i)
      if (overlay(i)) place(i, 2, 0, rect);
  } else if (kind == LayoutProgramKind::anchor) {
    for (std::uint32_t i = 0; i < n; ++i)
      if (kids[i].anchored != 0 && !overlay(i)) place(i, 4, 0, rect);
    // Adds the last child although it may have no anchor. In the tree used for this plan the last
    // of the three children is unanchored, and the caller ends with "missing planned anchor".
    if (gPlan == Plan::AnchorUnanchored && n > 0) place(n - 1, 4, 0, rect);
  } else if (kind == LayoutProgramKind::split) {
    // Finds the roles by position, with -1 for none: the first kind-58 child is the divider, the
    // first two other children are the panes, and the next one starts the extras. For the kinds
    // 28, 58, 28, 28, 58 this gives first 0, divider 1, second 2 and extra 3; the second kind-58
    // child gets no role.
    std::int64_t first = -1, divider = -1, second = -1, extra = -1;
    for (std::uint32_t i = 0; i < n; ++i) {
      if (kids[i].anchored != 0 || overlay(i)) continue;
      if (kids[i].kind == 58) {
        if (divider < 0) divider = i;
      } else if (first < 0) {
        first = i;
      } else if (second < 0) {
        second = i;
      } else if (extra < 0) {
        extra = i;
      }
    }
    const float spacing = rdf(q, lp::kSecondValueAt);
    // Without a divider no width is reserved; with one, a positive spacing is its width and
    // anything else means 9. A rectangle 300 wide then leaves 291 for the panes, and the clamp
    // holds the extent at 0 when the divider is wider than the rectangle.
    const float d = divider < 0 ? 0.0f : spacing > 0 ? spacing : 9.0f;
    const float extent = std::max(rect.width - d, 0.0f);
    // The fraction is not decided here. The first call asks for it and returns, and the panes are
    // placed when the request comes back marked as a split answer. SplitAsksForever ignores that
    // mark and keeps asking.
    if (answered != lp::kSplitFraction || gPlan == Plan::SplitAsksSpan || gPlan == Plan::SplitAsksForever) {
      if (gPlan == Plan::SplitAsksSpan) return ask(lp::kSpanBounds);
      wru(a, lp::kResultKindAt, lp::kSplitFraction);
      // The question hands over the stored fraction, the width to share and the minimum width of
      // each pane. A missing pane or a negative minimum counts as 0.
      wrf(a, lp::kStoredAt, rdf(q, lp::kValueAt));
      wrf(a, lp::kStoredAt + 4, extent);
      wrf(a, lp::kStoredAt + 8, first >= 0 ? std::max(kids[first].minWidth, 0.0f) : 0.0f);
      wrf(a, lp::kStoredAt + 12, second >= 0 ? std::max(kids[second].minWidth, 0.0f) : 0.0f);
      return lp::kResultHeader;
    }
    // The answered fraction arrives as the first float of the second rectangle. With an extent of
    // 291, a divider of 9 and a fraction of 0.5, the first pane gets 145.5 and the second starts
    // at 154.5 and gets the remaining 145.5. A lone pane takes the whole extent and ignores the
    // fraction.
    const float t = rdf(q, lp::kSecondRectAt);
    const float firstWidth = first < 0 ? 0.0f : second >= 0 ? extent * t : extent;
    const float right = rect.x + firstWidth + d;
    if (first >= 0) place(static_cast<std::uint32_t>(first), 2, 0, {rect.x, rect.y, firstWidth, rect.height});
    if (divider >= 0) {
      // The fraction travels in the integer value word as its exact bits, so nothing is rounded on
      // the way.
      place(static_cast<std::uint32_t>(divider), 1, std::bit_cast<std::uint32_t>(t),
            {rect.x + firstWidth, rect.y, d, rect.height});
    }
    if (second >= 0) {
      // The width is taken from the right edge and not from the extent, and it is clamped so that
      // a divider wider than the rectangle cannot make it negative.
      place(static_cast<std::uint32_t>(second), 2, 0, {right, rect.y, std::max(rect.x + rect.width - right, 0.0f), rect.height});
    }
    // Extra panes collapse to zero size at the right edge, so they still get a placement. With
    // extra at -1 the loop does not run, and further kind-58 children are passed over.
    for (std::int64_t i = extra; i >= 0 && i < n; ++i) {
      if (kids[i].anchored != 0 || overlay(static_cast<std::uint32_t>(i)) || kids[i].kind == 58) continue;
      place(static_cast<std::uint32_t>(i), 2, 0, {rect.x + rect.width, rect.y, 0, 0});
    }
  } else {
    // A request that answers nothing starts a new tree, so bounds collected for the previous one
    // are dropped. Within a tree the map must survive from call to call, because the program
    // starts over each time and asks for one run per call.
    if (answered == 0) gSpanBounds.clear();
    if (answered == lp::kSpanBounds) {
      // The run asked last is the first embedding run without bounds.
      WidgetRect r;
      std::memcpy(&r, q + lp::kSecondRectAt, 16);
      gSpanBounds[gAskedRun] = r;
    }
    const std::uint32_t m = rdu(q, lp::kSpanCountAt);
    const std::uint8_t* spans = q + lp::kHeader + n * lp::kChildEntry;
    // Runs and children are paired by order: the first run with a non-zero reference takes child
    // 0, the next such run child 1. With references on runs 1 and 3 of four, children 0 and 1 are
    // paired.
    std::uint32_t next = 0;
    for (std::uint32_t r = 0; r < m && next < n; ++r) {
      std::uint64_t ref;
      std::memcpy(&ref, spans + r * lp::kSpanEntry + lp::kSpanChildAt, 8);
      if (ref == 0) continue;
      // The child is consumed before the anchored and overlay test. An anchored child thus still
      // uses up its run, and the pairing of later children does not shift.
      const std::uint32_t child = next++;
      if (kids[child].anchored != 0 || overlay(child)) continue;
      const auto found = gSpanBounds.find(r);
      if (found == gSpanBounds.end() || gPlan == Plan::SpanAsksSplit) {
        // Children with known bounds may already have written placements in this call. A question
        // must not carry them, so they are wiped before the answer becomes one.
        std::memset(a + lp::kResultHeader, 0, capacity - lp::kResultHeader);
        gAskedRun = r;
        if (gPlan == Plan::SpanAsksSplit) return ask(lp::kSplitFraction);
        // This word sits at byte 8, where a finished answer holds its placement count. Returning
        // right here matters, as the count written at the end of the function would overwrite the
        // run.
        wru(a, lp::kRunAt, r);
        return ask(lp::kSpanBounds);
      }
      place(child, 2, 0, found->second);
    }
    // Children left over when the runs are used up still need a placement and get an empty
    // rectangle at the origin. With three children and two embedding runs, that is child 2.
    for (std::uint32_t i = next; i < n; ++i)
      if (kids[i].anchored == 0 && !overlay(i)) place(i, 2, 0, {rect.x, rect.y, 0, 0});
  }
  if (gPlan == Plan::StackAsksSpan && kind == LayoutProgramKind::stack) return ask(lp::kSpanBounds);
  // Repeats the child number of the first record in a further record, so two placements name the
  // same child.
  if (gPlan == Plan::DuplicatePlacement && placed > 0) place(rdu(a, lp::kResultHeader), 2, 0, rect);
  if (gPlan == Plan::ModeFive && placed > 0) wru(a, lp::kResultHeader + lp::kModeAt, 5);
  // The byte is set only if fewer children were placed than exist, so it does not alter a
  // placement the caller would accept.
  if (gPlan == Plan::TrailingBytes && placed < n) a[capacity - 1] = 1;
  wru(a, lp::kPlacementCountAt, placed);
  if (gPlan == Plan::ShortPlacements) return capacity - 1;
  return capacity;
}


// A maximum of 0 or less means no maximum, and the minimum is applied last and therefore wins:
// limitTo(50, 60, 40) first cuts to 40 and then returns 60.
float limitTo(float v, float minimum, float maximum) { return std::max(minimum, maximum > 0 ? std::min(v, maximum) : v); }

// The grid rules: the plan of columns, rows and cells (the virtual window for a virtual grid),
// and a child's frame in its cell.
std::size_t gridProgram(const void* request, std::size_t, void* answer, std::size_t capacity) {
  ++gGrids;
  const auto* q = static_cast<const std::uint8_t*>(request);
  auto* a = static_cast<std::uint8_t*>(answer);
  std::memset(a, 0, capacity);
  // The same hook answers two questions, told apart by the operation in the first two bytes: the
  // plan for the whole grid, then the frame of one cell. The plan branch returns early, and
  // everything after it is the cell rule.
  std::uint16_t op;
  std::memcpy(&op, q, 2);
  if (op == grid_plan::kOperation) {
    namespace gp = grid_plan;
    const std::uint32_t n = rdu(q, gp::kCountAt);
    // No declared columns means one row holding all children. The row count is rounded up: 23
    // children in 5 columns give 22 / 5 + 1 = 5 rows. The formula needs at least one child, as the
    // subtraction is unsigned.
    const std::uint32_t cols = rdu(q, gp::kColumnsAt) != 0 ? rdu(q, gp::kColumnsAt) : n;
    const std::uint32_t rows = (n - 1) / cols + 1;
    const float g = rdf(q, gp::kGapAt), cwidth = rdf(q, gp::kContentAt + 8), cheight = rdf(q, gp::kContentAt + 12);
    // The gaps come off before the width is divided: 300 wide with 5 columns and a gap of 2.5
    // gives (300 - 10) / 5 = 58. Gaps wider than the content give a cell width of 0 and not a
    // negative one.
    const float cw = std::max(cwidth - g * static_cast<float>(cols - 1), 0.0f) / static_cast<float>(cols);
    wru(a, gp::kVersionAt, 1);
    wru(a, gp::kPlanColumnsAt, gPlan == Plan::GridNoColumns ? 0 : cols);
    wru(a, gp::kRowsAt, rows);
    wrf(a, gp::kCellWidthAt, cw);
    // A plain grid places all its rows and shares the content height among them. The start row,
    // the elastic offset and the content extent keep the zeros of the memset.
    if (q[gp::kModeAt] == 0) {
      wru(a, gp::kEndAt, rows);
      wrf(a, gp::kCellHeightAt, std::max(cheight - g * static_cast<float>(rows - 1), 0.0f) / static_cast<float>(rows));
      wrf(a, gp::kRowSpacingAt, g);
    } else {
      // For a virtual grid the window counts rows, not cells. Start and end bound the rows to
      // place, and the cell height is the row extent the window returns and not a share of the
      // content height.
      const VirtualWindow v =
          computeVirtualWindow({rows, rdu(q, gp::kOverscanAt), rdf(q, gp::kRowExtentAt), g, cheight, rdf(q, gp::kOffsetAt)});
      wru(a, gp::kStartAt, static_cast<std::uint32_t>(v.startIndex));
      wru(a, gp::kEndAt, static_cast<std::uint32_t>(v.endIndex));
      wrf(a, gp::kCellHeightAt, v.itemExtent);
      wrf(a, gp::kRowSpacingAt, v.spacing);
      wrf(a, gp::kElasticAt, v.elasticOffset);
      wrf(a, gp::kContentExtentAt, v.contentExtent);
    }
    return gPlan == Plan::GridPlanShort ? capacity - 1 : capacity;
  }
  namespace gc = grid_cell;
  const float cellW = rdf(q, gc::kCellAt), cellH = rdf(q, gc::kCellAt + 4);
  const float offX = rdf(q, gc::kOffsetAt), offY = rdf(q, gc::kOffsetAt + 4);
  // The declared width wins if positive, else the child fills its cell. Stretching then raises a
  // smaller width to what the cell leaves after the child's offset: a cell of 58, an offset of 7
  // and a declared width of 30 give 51. The limits come last and can override both.
  float width = rdf(q, gc::kExplicitAt) > 0 ? rdf(q, gc::kExplicitAt) : cellW;
  if (q[gc::kStretchAt] != 0) width = std::max(width, std::max(cellW - offX, 0.0f));
  width = limitTo(width, rdf(q, gc::kLimitsAt), rdf(q, gc::kLimitsAt + 4));
  const float height = limitTo(rdf(q, gc::kExplicitAt + 4) > 0 ? rdf(q, gc::kExplicitAt + 4) : cellH,
                               rdf(q, gc::kLimitsAt + 8), rdf(q, gc::kLimitsAt + 12));
  // The child's own offset shifts it within the cell; the column and row steps move whole cells.
  // The elastic offset is subtracted from y alone.
  const float out[4] = {rdf(q, gc::kOriginAt) + offX + rdf(q, gc::kStepAt) * static_cast<float>(rdu(q, gc::kColumnAt)),
                        rdf(q, gc::kOriginAt + 4) + offY +
                            rdf(q, gc::kStepAt + 4) * static_cast<float>(rdu(q, gc::kRowAt)) - rdf(q, gc::kElasticAt),
                        width, height};
  // The rectangle starts at byte 1 of the answer, where a float is not aligned, so it has to be
  // copied bytewise.
  a[0] = gPlan == Plan::GridCellStatusZero ? 0 : 1;
  std::memcpy(a + 1, out, 16);
  return capacity;
}

// The grid rules over the cell inputs: column width, rows (the virtual window for a virtual grid,
// whose row extent may need the first row's intrinsic heights) and each placed child's frame.
std::size_t gridMeasureProgram(const void* request, std::size_t, void* answer, std::size_t capacity) {
  // Answers for a whole grid at once: either it asks for the intrinsic height of one child, or it
  // returns the frames of all children in the placed rows. It keeps no state between calls,
  // because answers already given come back inside the entries.
  ++gGridPrograms;
  namespace gm = grid_program;
  const auto* q = static_cast<const std::uint8_t*>(request);
  auto* a = static_cast<std::uint8_t*>(answer);
  std::memset(a, 0, capacity);
  wru(a, gm::kVersionAt, gPlan == Plan::GridVersionTwo ? 2 : 1);
  if (gPlan == Plan::GridStepTwo) wru(a, gm::kStepAt, 2);
  // Byte 24 lies in the eight reserved bytes of the result header, which the caller expects to be
  // zero.
  if (gPlan == Plan::GridReservedWord) wru(a, 24, 1);
  const std::uint32_t count = rdu(q, gm::kCountAt), n = rdu(q, gm::kPlainAt);
  // A grid without plain children is a valid answer with zero frames. Leaving here also protects
  // the row arithmetic below, which would divide by zero columns.
  if (n == 0) return capacity;
  const bool virtualGrid = q[gm::kModeAt] == 1;
  std::uint64_t columns;
  std::memcpy(&columns, q + gm::kColumnsAt, 8);
  const std::uint32_t cols = columns != 0 ? static_cast<std::uint32_t>(columns) : n;
  const float g = std::max(rdf(q, gm::kGapAt), 0.0f);
  const float cx = rdf(q, gm::kContentAt), cy = rdf(q, gm::kContentAt + 4), cwidth = rdf(q, gm::kContentAt + 8),
              cheight = rdf(q, gm::kContentAt + 12);
  const float cw = std::max(cwidth - g * static_cast<float>(cols - 1), 0.0f) / static_cast<float>(cols);
  const std::uint32_t rows = (n - 1) / cols + 1;
  auto e = [&](std::uint32_t i) { return q + gm::kHeader + i * gm::kEntry; };
  auto plain = [&](std::uint32_t i) { return rdu(e(i), gm::kPlainFlagAt) == 1; };
  float cellHeight = std::max(cheight - g * static_cast<float>(rows - 1), 0.0f) / static_cast<float>(rows);
  float step = cellHeight + g, elastic = 0;
  std::uint64_t start = 0, end = rows;
  if (virtualGrid) {
    float extent = rdf(q, gm::kRowExtentAt);
    // Written as a negation so that a NaN extent is treated like an undeclared one. The extent is
    // then measured from the first row, that is from the first cols plain children.
    if (!(extent > 0)) {
      extent = 0;
      std::uint32_t seen = 0;
      for (std::uint32_t i = 0; i < count && seen < cols; ++i) {
        if (!plain(i)) continue;
        ++seen;
        float h = rdf(e(i), gm::kExplicitAt + 4);
        // A declared height needs no question. Otherwise the program asks about this child and
        // returns, and the next call gets past it because the entry is marked answered. With 4
        // columns and heights 20, none, 22 and 20, only child 1 is asked about. GridMeasureTwice
        // ignores the mark and repeats the question.
        if (!(h > 0)) {
          if (rdu(e(i), gm::kAnsweredAt) == 0 || gPlan == Plan::GridMeasureTwice) {
            wru(a, gm::kStepAt, 1);
            wru(a, gm::kChildAt, i);
            return capacity;
          }
          h = rdf(e(i), gm::kIntrinsicAt);
        }
        // The row is as tall as its tallest child after the child's own limits, so a minimum
        // height can raise the whole row and a maximum can keep a tall child from doing so.
        extent = std::max(extent, limitTo(h, std::max(rdf(e(i), gm::kLimitsAt + 8), 0.0f), rdf(e(i), gm::kLimitsAt + 12)));
      }
    }
    std::uint32_t overscan = rdu(q, gm::kOverscanAt);
    const VirtualWindow v = computeVirtualWindow({rows, overscan, extent, g, cheight, rdf(q, gm::kOffsetAt)});
    cellHeight = v.itemExtent;
    step = v.itemExtent + v.spacing;
    elastic = v.elasticOffset;
    start = v.startIndex;
    end = v.endIndex;
    // Only a virtual grid reports its row extent and row count; for a plain grid both words stay
    // zero.
    wrf(a, gm::kGridRowExtentAt, v.itemExtent);
    wru(a, gm::kGridRowsAt, rows);
  }
  // Two counters run here: i walks all children, k just the plain ones. The cell follows from the
  // plain ordinal while the frame names i, so an anchored child leaves no hole. If child 6 is
  // anchored, child 7 has ordinal 6 and lands in row 1, column 2 of four columns.
  std::uint32_t placed = 0, k = 0;
  for (std::uint32_t i = 0; i < count; ++i) {
    if (!plain(i)) continue;
    const std::uint32_t ordinal = k++;
    const std::uint32_t row = ordinal / cols;
    // Children of rows outside the window get no frame at all. The ordinal was already taken, so
    // the rows that follow keep their places.
    if (row < start || row >= end) continue;
    const float offX = rdf(e(i), gm::kChildOffsetAt), offY = rdf(e(i), gm::kChildOffsetAt + 4);
    float width = rdf(e(i), gm::kExplicitAt) > 0 ? rdf(e(i), gm::kExplicitAt) : cw;
    if (rdu(e(i), gm::kStretchAt) == 2) width = std::max(width, std::max(cw - offX, 0.0f));
    width = limitTo(width, rdf(e(i), gm::kLimitsAt), rdf(e(i), gm::kLimitsAt + 4));
    const float height = limitTo(rdf(e(i), gm::kExplicitAt + 4) > 0 ? rdf(e(i), gm::kExplicitAt + 4) : cellHeight,
                                 rdf(e(i), gm::kLimitsAt + 8), rdf(e(i), gm::kLimitsAt + 12));
    std::uint8_t* f = a + gm::kResultHeader + placed++ * gm::kFrame;
    // GridFrameOutside names the child count itself, which is one past the last valid index.
    wru(f, gm::kFrameChildAt, gPlan == Plan::GridFrameOutside ? count : i);
    // Bit 0 marks a list position and belongs to a virtual grid's frames. Setting it for a plain
    // grid is what GridFrameListFlag spoils.
    wru(f, gm::kFrameFlagsAt, virtualGrid || gPlan == Plan::GridFrameListFlag ? 1 : 0);
    const float r[4] = {cx + offX + (cw + g) * static_cast<float>(ordinal % cols),
                        virtualGrid ? cy + offY + step * static_cast<float>(row) - elastic
                                    : cy + offY + step * static_cast<float>(row),
                        width, height};
    std::memcpy(f + gm::kFrameRectAt, r, 16);
  }
  wru(a, gm::kFramesAt, placed);
  return capacity;
}

// The merge rule: the bounding box of the run's pieces, an empty box at the origin where a piece
// cannot be merged.
std::size_t spanBoundsProgram(const void* request, std::size_t, void* answer, std::size_t capacity) {
  ++gSpanBoundsCalls;
  namespace gm = grid_program;
  static_assert(gm::kOperation == 294 && gm::kHeader == 128 && gm::kFloatFlagsAt == 2 && gm::kModeAt == 3 &&
                gm::kCountAt == 4 && gm::kFourAt == 8 && gm::kFlagsAt == 10 && gm::kPlainAt == 12 &&
                gm::kColumnsAt == 16 && gm::kGapAt == 24 && gm::kOffsetAt == 28 && gm::kContentAt == 32 &&
                gm::kRowExtentAt == 48 && gm::kOverscanAt == 52 && gm::kEntry == 64 && gm::kPlainFlagAt == 0 &&
                gm::kStretchAt == 4 && gm::kChildOffsetAt == 8 && gm::kExplicitAt == 16 && gm::kLimitsAt == 24 &&
                gm::kIntrinsicAt == 40 && gm::kAnsweredAt == 44 && gm::kResultHeader == 32 && gm::kVersionAt == 0 &&
                gm::kStepAt == 4 && gm::kChildAt == 8 && gm::kFramesAt == 12 && gm::kGridRowExtentAt == 16 &&
                gm::kGridRowsAt == 20 && gm::kFrame == 32 && gm::kFrameChildAt == 0 && gm::kFrameFlagsAt == 4 &&
                gm::kFrameRectAt == 8);
  namespace pl = axis_plan;
  static_assert(pl::kPlanAt == 2 && pl::kMainAlignAt == 3 && pl::kCrossAlignAt == 4 && pl::kPhaseAt == 5 &&
                pl::kCountAt == 8 && pl::kContentAt == 12 && pl::kGapAt == 28 && pl::kHeader == 32 && pl::kEntry == 48 &&
                pl::kFlagsAt == 0 && pl::kWeightAt == 4 && pl::kMainAt == 8 && pl::kCrossAt == 12 && pl::kFillAt == 16 &&
                pl::kOffsetAt == 20 && pl::kLimitsAt == 24 && pl::kPlannedAt == 40 && pl::kAnswerHeader == 12 &&
                pl::kSizeRecord == 4 && pl::kFrameRecord == 16 && pl::kRow == 2 && pl::kColumn == 3);
  namespace sb = span_bounds;
  const auto* q = static_cast<const std::uint8_t*>(request);
  auto* a = static_cast<std::uint8_t*>(answer);
  std::memset(a, 0, capacity);
  const std::uint32_t n = rdu(q, sb::kCountAt);
  const float lh = rdf(q, sb::kLineHeightAt);
  WidgetRect box{};
  for (std::uint32_t k = 0; k < n; ++k) {
    const std::uint8_t* e = q + sb::kHeader + k * sb::kPiece;
    std::uint64_t line;
    std::memcpy(&line, e + sb::kLineAt, 8);
    const float tx = rdf(e, sb::kOriginAt), ty = rdf(e, sb::kOriginAt + 4);
    const WidgetRect piece{tx + rdf(e, sb::kLeftAt), ty + static_cast<float>(line) * lh, rdf(e, sb::kWidthAt), lh};
    // The first piece is taken as it is, even if it is empty. From the second on, an unusable line
    // height collapses the box to the origin, an empty box is replaced by the new piece, and an
    // empty piece leaves a good box alone.
    if (k == 0) {
      box = piece;
    } else if (!(lh > 0)) {
      box = {tx, ty, 0, 0};
    } else if (!(box.width > 0) || !(box.height > 0)) {
      box = piece.width > 0 ? piece : WidgetRect{tx, ty, 0, 0};
    } else if (piece.width > 0) {
      const float l = std::min(box.x, piece.x), t = std::min(box.y, piece.y);
      const float r = std::max(box.x + box.width, piece.x + piece.width);
      const float b = std::max(box.y + box.height, piece.y + piece.height);
      box = {l, t, r - l, b - t};
    }
  }
  // Status 0 means a run without pieces, and the rectangle then stays zero.
  wru(a, 0, gPlan == Plan::SpanBoundsTwo ? 2 : n > 0 ? 1 : 0);
  if (n > 0) std::memcpy(a + 4, &box, 16);
  return capacity;
}

// Both requests of the layout-program hook arrive here. The operation separates a program request,
// passed on to programRule, from an admission, which is answered below and decides whether a
// widget is laid out and by which program.
std::size_t admissionProgram(const void* request, std::size_t length, void* answer, std::size_t capacity) {
  const auto* q = static_cast<const std::uint8_t*>(request);
  auto* a = static_cast<std::uint8_t*>(answer);
  std::uint16_t op;
  std::memcpy(&op, q, 2);
  if (op == layout_program::kOperation) {
    const std::size_t written = programRule(q, length, a, capacity);
    if (gPlan == Plan::ProgramVersionTwo) wru(a, layout_program::kVersionAt, 2);
    if (gPlan == Plan::ProgramKindNine) wru(a, layout_program::kResultKindAt, 9);
    // ProgramShort cuts the answer one byte below its header, so the caller cannot even read the
    // result kind.
    return gPlan == Plan::ProgramShort ? layout_program::kResultHeader - 1 : written;
  }
  ++gAdmissions;
  std::uint64_t depth, count, cap;
  std::memcpy(&depth, q + la::kDepthAt, 8);
  std::memcpy(&count, q + la::kCountAt, 8);
  std::memcpy(&cap, q + la::kCapacityAt, 8);
  std::memset(a, 0, capacity);
  // The first three cases ignore the request: an unknown decision, a refusal that also names a
  // capability, and an admission of any widget as a row.
  if (gPlan == Plan::DecisionThree) {
    a[0] = 3;
  } else if (gPlan == Plan::CapabilityWithRefusal) {
    a[0] = la::kRefuseFull;
    a[1] = 4;
  } else if (gPlan == Plan::AdmitAll) {
    // The decision byte stays 0, which means admit, even at full depth or with a full node array.
    a[1] = static_cast<std::uint8_t>(LayoutCapability::row);
  } else if (depth >= 32) {
    // Depth is tested before the count, so a widget that is too deep while the array is also full
    // is reported as too deep.
    a[0] = la::kRefuseDepth;
  } else if (count >= cap) {
    a[0] = la::kRefuseFull;
  } else {
    // The request holds just the kind, the virtualized mark and whether there are spans, so the
    // widget is rebuilt from those. A span count of 1 is enough here, since the request does not
    // give the real number.
    WidgetNode w{};
    w.kind = q[la::kKindAt];
    w.virtualized = q[la::kFlagsAt] & 1u;
    w.spanCount = (q[la::kFlagsAt] & 2u) != 0 ? 1 : 0;
    a[1] = static_cast<std::uint8_t>(layoutCapabilityOf(w));
  }
  return capacity;
}

// Unlike std::max and std::min, these return the second operand when both are equal or one is NaN.
// maxf(-0, +0) is +0, and maxf(NaN, 5) is 5 while maxf(5, NaN) is NaN, so the order of the
// arguments matters.
float maxf(float a, float b) { return a > b ? a : b; }
float minf(float a, float b) { return a < b ? a : b; }
float rd(const std::uint8_t* q, std::size_t at) {
  float v;
  std::memcpy(&v, q + at, 4);
  return v;
}

// The overlay rule: the preferred size (explicit, else intrinsic, held to the limits, else the
// kind's default), centred with a margin, along the bottom or along the trailing edge.
std::size_t overlayRule(const std::uint8_t* q, std::uint8_t* a) {
  namespace of = overlay_frame;
  const float sx = rd(q, of::kSurfaceAt), sy = rd(q, of::kSurfaceAt + 4), sw = rd(q, of::kSurfaceAt + 8),
              sh = rd(q, of::kSurfaceAt + 12);
  // The answer is cleared before the surface test, so an empty surface returns status 0, which
  // tells the caller to keep the rectangle it offered.
  std::memset(a, 0, of::kResult);
  if (!(sw > 0) || !(sh > 0)) return of::kResult;
  const std::uint8_t placement = q[of::kPlacementAt];
  // Axis 0 is the width and 1 the height. The offsets follow SurfaceSizes: explicit at 0,
  // intrinsic at 8, minimum at 16 and maximum at 24. The maximum is applied before the minimum, so
  // the minimum wins, and a result that is not positive and finite gives way to the default.
  auto preferred = [&](int axis, float fallback) {
    float v = rd(q, of::kSizesAt + 4 * axis) > 0 ? rd(q, of::kSizesAt + 4 * axis) : rd(q, of::kSizesAt + 8 + 4 * axis);
    if (rd(q, of::kSizesAt + 24 + 4 * axis) > 0) v = minf(v, rd(q, of::kSizesAt + 24 + 4 * axis));
    v = maxf(v, rd(q, of::kSizesAt + 16 + 4 * axis));
    return v > 0 && std::isfinite(v) ? v : fallback;
  };
  const float pw = preferred(0, placement == 0 ? 420 : placement == 1 ? 360 : 320);
  const float ph = preferred(1, placement == 0 ? 220 : placement == 1 ? 280 : 420);
  float out[4];
  if (placement == 0) {
    // The margin is at most half the shorter side, so a tiny surface is not turned inside out. On
    // a 300 by 200 surface with a margin of 24, a preferred size of 420 by 220 is cut to 252 by
    // 152 and centred at (24, 24).
    const float margin = minf(minf(sw, sh) * 0.5f, rd(q, of::kMarginAt));
    out[2] = minf(pw, maxf(sw - 2 * margin, 1));
    out[3] = minf(ph, maxf(sh - 2 * margin, 1));
    out[0] = sx + (sw - out[2]) * 0.5f;
    out[1] = sy + (sh - out[3]) * 0.5f;
  } else if (placement == 1) {
    // Along the bottom the overlay takes the full width and only its height is negotiable; the
    // trailing placement below swaps the two roles.
    out[3] = minf(maxf(ph, 0), maxf(sh, 1));
    out[0] = sx;
    out[1] = sy + sh - out[3];
    out[2] = maxf(sw, 1);
  } else {
    out[2] = minf(maxf(pw, 0), maxf(sw, 1));
    out[0] = sx + sw - out[2];
    out[1] = sy;
    out[3] = maxf(sh, 1);
  }
  a[0] = 1;
  std::memcpy(a + 1, out, 16);
  return of::kResult;
}

// The anchor rule: below or above the target (or the point), flipped when the other side has more
// room and the preferred one is too small, cut to its side and kept inside the bounds.
std::size_t anchorRule(const std::uint8_t* q, std::uint8_t* a) {
  namespace af = anchor_frame;
  const float L = rd(q, af::kBoundsAt), T = rd(q, af::kBoundsAt + 4), BW = rd(q, af::kBoundsAt + 8);
  const float R = L + BW, B = T + rd(q, af::kBoundsAt + 12);
  const bool point = (q[af::kFlagsAt] & 4u) != 0;
  const unsigned align = q[af::kFlagsAt] & 3u;
  // A point replaces the target by a rectangle of zero size and is first pulled into the bounds:
  // with bounds of 300 by 200 at the origin, (500, -20) becomes (300, 0).
  const float rx = point ? maxf(L, minf(rd(q, af::kPointAt), R)) : rd(q, af::kTargetAt);
  const float ry = point ? maxf(T, minf(rd(q, af::kPointAt + 4), B)) : rd(q, af::kTargetAt + 4);
  const float tw = point ? 0 : rd(q, af::kTargetAt + 8), th = point ? 0 : rd(q, af::kTargetAt + 12);
  auto size = [&](int axis) {
    return rd(q, af::kSizesAt + 4 * axis) > 0 ? rd(q, af::kSizesAt + 4 * axis) : rd(q, af::kSizesAt + 8 + 4 * axis);
  };
  // Alignment 2 makes the child at least as wide as its target. The maximum, the minimum and
  // finally the bounds follow in this order, so even a minimum of 400 ends at 300 in bounds that
  // wide.
  float w = size(0);
  if (align == 2) w = maxf(w, tw);
  if (rd(q, af::kSizesAt + 24) > 0) w = minf(w, rd(q, af::kSizesAt + 24));
  w = minf(maxf(w, rd(q, af::kSizesAt + 16)), BW);
  // Alignment 1 lines up the right edges. The clamp after it pushes the child back inside the
  // bounds: a child 80 wide at a point on the right edge of 300 starts at 220.
  float x = align == 1 ? rx + tw - w : rx;
  x = maxf(L, minf(x, maxf(L, R - w)));
  float h = size(1);
  if (rd(q, af::kSizesAt + 28) > 0) h = minf(h, rd(q, af::kSizesAt + 28));
  h = maxf(h, rd(q, af::kSizesAt + 20));
  const float g = maxf(rd(q, af::kGapAt), 0);
  // The room on each side after the gap. The child changes sides only if it does not fit on the
  // preferred one and the other has more room. In bounds 200 high, a target from 120 to 150 with a
  // gap of 4 leaves 46 below and 116 above: a height of 300 flips up and is cut to 116, while a
  // height of 40 stays below.
  const float below = B - (ry + th) - g, above = ry - T - g;
  const bool preferAbove = q[af::kAboveAt] != 0;
  const float pref = preferAbove ? above : below, other = preferAbove ? below : above;
  const bool up = other > pref && h > pref ? !preferAbove : preferAbove;
  // The height is cut to the chosen side before y is computed, because above the target y depends
  // on the final height.
  h = minf(h, maxf(up ? above : below, 0));
  float y = up ? ry - g - h : ry + th + g;
  y = maxf(T, minf(y, maxf(T, B - h)));
  const float out[4] = {x, y, w, h};
  a[0] = gPlan == Plan::AnchorStatusZero ? 0 : 1;
  std::memcpy(a + 1, out, 16);
  return af::kResult;
}

// The row allocation is the built-in one; one plan overstates the count of its records.
std::size_t rowPlanRule(const std::uint8_t* q, std::uint8_t* a, std::size_t capacity) {
  ++gRowPlans;
  const std::size_t size = for_testing::builtInRowPlan(q, a, capacity);
  // Only the count in the header is wrong; the records themselves stay as the built-in plan wrote
  // them.
  if (gPlan == Plan::RowPlanWrongCount) wru(a, 0, rdu(q, row_plan::kCountAt) + 1);
  return size;
}

// The axis rules over the measured children: main sizes (fixed, fill shares, weighted shares),
// then frames (the leading offset by the main alignment, cross offsets by the cross alignment).
std::size_t axisPlanRule(const std::uint8_t* q, std::uint8_t* a, std::size_t capacity) {
  ++gAxisPlans;
  namespace gm = grid_program;
  static_assert(gm::kOperation == 294 && gm::kHeader == 128 && gm::kFloatFlagsAt == 2 && gm::kModeAt == 3 &&
                gm::kCountAt == 4 && gm::kFourAt == 8 && gm::kFlagsAt == 10 && gm::kPlainAt == 12 &&
                gm::kColumnsAt == 16 && gm::kGapAt == 24 && gm::kOffsetAt == 28 && gm::kContentAt == 32 &&
                gm::kRowExtentAt == 48 && gm::kOverscanAt == 52 && gm::kEntry == 64 && gm::kPlainFlagAt == 0 &&
                gm::kStretchAt == 4 && gm::kChildOffsetAt == 8 && gm::kExplicitAt == 16 && gm::kLimitsAt == 24 &&
                gm::kIntrinsicAt == 40 && gm::kAnsweredAt == 44 && gm::kResultHeader == 32 && gm::kVersionAt == 0 &&
                gm::kStepAt == 4 && gm::kChildAt == 8 && gm::kFramesAt == 12 && gm::kGridRowExtentAt == 16 &&
                gm::kGridRowsAt == 20 && gm::kFrame == 32 && gm::kFrameChildAt == 0 && gm::kFrameFlagsAt == 4 &&
                gm::kFrameRectAt == 8);
  namespace pl = axis_plan;
  std::memset(a, 0, capacity);
  const std::uint32_t count = rdu(q, pl::kCountAt);
  wru(a, 0, count);
  const bool column = q[pl::kPlanAt] == pl::kColumn;
  const std::uint8_t crossAlign = q[pl::kCrossAlignAt];
  const float cx = rdf(q, pl::kContentAt), cy = rdf(q, pl::kContentAt + 4);
  // From here on the code speaks of a main and a cross axis. A column runs along the content
  // height and a row along the width, so one set of rules serves both.
  const float mainExtent = column ? rdf(q, pl::kContentAt + 12) : rdf(q, pl::kContentAt + 8);
  const float crossExtent = column ? rdf(q, pl::kContentAt + 8) : rdf(q, pl::kContentAt + 12);
  auto e = [&](std::uint32_t i) { return q + pl::kHeader + i * pl::kEntry; };
  auto flow = [&](std::uint32_t i) { return (rdu(e(i), pl::kFlagsAt) & 1u) != 0; };
  auto isFill = [&](std::uint32_t i) { return (rdu(e(i), pl::kFlagsAt) & 2u) != 0; };
  auto weightOf = [&](std::uint32_t i) { return rdf(e(i), pl::kWeightAt); };
  auto lim = [&](std::uint32_t i, int k) { return rdf(e(i), pl::kLimitsAt + 4 * k); };
  float gap = std::max(rdf(q, pl::kGapAt), 0.0f);
  std::uint32_t n = 0, fillCount = 0;
  float weights = 0, fixed = 0;
  // Sorts the in-flow children into three groups, tested in this order: fill children, weighted
  // ones and fixed ones. A fill child's weight is therefore not added to the sum of weights.
  // Children out of flow count neither for space nor for gaps.
  for (std::uint32_t i = 0; i < count; ++i) {
    if (!flow(i)) continue;
    ++n;
    const float weight = std::max(weightOf(i), 0.0f);
    if (isFill(i)) ++fillCount;
    else if (weight > 0) weights += weight;
    else fixed += rdf(e(i), pl::kMainAt);
  }
  // Without in-flow children there is nothing to share. Leaving here also keeps the unsigned n - 1
  // below from wrapping.
  if (n == 0) return capacity;
  const float gaps = gap * static_cast<float>(n - 1);
  const float free = std::max(mainExtent - fixed - gaps, 0.0f);
  // A fill child gets an equal share of the free space but not less than its natural width; its
  // width limits are applied after that.
  auto fillSize = [&](std::uint32_t i) {
    return limitTo(std::max(rdf(e(i), pl::kFillAt), free / static_cast<float>(fillCount)), std::max(lim(i, 0), 0.0f),
                   lim(i, 2));
  };
  float fillTotal = 0;
  for (std::uint32_t i = 0; i < count && fillCount > 0; ++i)
    if (flow(i) && isFill(i)) fillTotal += fillSize(i);
  const bool fillRow = fillCount > 0;
  // Weighted children share just what the fill children leave over.
  const float weightedFree = fillRow ? std::max(free - fillTotal, 0.0f) : free;
  auto weightedSize = [&](std::uint32_t i) {
    // Shares are cut to the limits without giving the rest to others. In a row with 200 free,
    // weights 3 and 1 give 150 and 50; if the second may be at most 30 wide, the missing 20 stays
    // unused and goes to the main alignment.
    const float share = weightedFree * std::max(weightOf(i), 0.0f) / weights;
    return column ? limitTo(share, std::max(lim(i, 1), 0.0f), lim(i, 3)) : limitTo(share, std::max(lim(i, 0), 0.0f), lim(i, 2));
  };
  float weightedTotal = 0;
  for (std::uint32_t i = 0; i < count && weights > 0; ++i)
    if (flow(i) && weightOf(i) > 0) weightedTotal += weightedSize(i);
  // Phase 0 answers main sizes only. The caller sends them back as planned sizes in phase 1,
  // together with the cross sizes. Records are addressed by child index, so a child out of flow
  // keeps a zero record.
  if (q[pl::kPhaseAt] == 0) {
    for (std::uint32_t i = 0; i < count; ++i) {
      if (!flow(i)) continue;
      const float main = isFill(i) ? fillSize(i) : weights > 0 && weightOf(i) > 0 ? weightedSize(i) : rdf(e(i), pl::kMainAt);
      wrf(a, pl::kAnswerHeader + i * pl::kSizeRecord, main);
    }
    return gPlan == Plan::AxisPlanShort ? capacity - 4 : capacity;
  }
  // What remains on the main axis is rebuilt from the entries, as nothing is remembered from phase
  // 0. It is held at 0 when the children overflow.
  float lead = std::max(mainExtent - (fixed + gaps + fillTotal + weightedTotal), 0.0f);
  // Main alignment 3 spreads the rest over the gaps: three children, a gap of 4 and 30 left over
  // give gaps of 19. A single child has no gap to widen and starts at the beginning. Alignment 2
  // puts the rest in front, 1 half of it, and 0 none.
  switch (q[pl::kMainAlignAt] & 3u) {
    case 3:
      if (n > 1) gap += lead / static_cast<float>(n - 1);
      lead = 0;
      break;
    case 2: break;
    case 1: lead *= 0.5f; break;
    default: lead = 0; break;
  }
  float cursor = (column ? cy : cx) + lead;
  for (std::uint32_t i = 0; i < count; ++i) {
    if (!flow(i)) continue;
    const float main = rdf(e(i), pl::kPlannedAt), s = rdf(e(i), pl::kCrossAt);
    float crossOffset = 0;
    // The cross codes differ from the main ones: here 3 is the end and 2 the centre. A child of
    // 120 in 100 stays at 0 for the end but moves to -10 for the centre, because only the end
    // offset is clamped.
    if ((crossAlign & 3u) == 3) crossOffset = std::max(crossExtent - s, 0.0f);
    else if ((crossAlign & 3u) == 2) crossOffset = (crossExtent - s) * 0.5f;
    const float crossPos = ((column ? cx : cy) + rdf(e(i), pl::kOffsetAt)) + crossOffset;
    const float frame[4] = {column ? crossPos : cursor, column ? cursor : crossPos, column ? s : main, column ? main : s};
    std::memcpy(a + pl::kAnswerHeader + i * pl::kFrameRecord, frame, 16);
    cursor += gap + main;
  }
  return capacity;
}

// The stack rule through the built-in placement of a child rebuilt from the request.
std::size_t stackProgram(const void* request, std::size_t, void* answer, std::size_t capacity) {
  const auto* q = static_cast<const std::uint8_t*>(request);
  auto* a = static_cast<std::uint8_t*>(answer);
  // Three plans share this hook. A second byte of 3 marks the stack plan. Otherwise byte 2
  // decides: 2 or more is a row or column plan, while 0 and 1 are the modes of the row-width plan.
  // The stack test has to come first.
  if (q[1] != 3) return q[axis_plan::kPlanAt] >= axis_plan::kRow ? axisPlanRule(q, a, capacity) : rowPlanRule(q, a, capacity);
  ++gStackPlans;
  namespace sp = stack_plan;
  LayoutContext c = defaultLayoutContext();
  WidgetNode child{};
  std::uint32_t flags;
  std::memcpy(&flags, q + sp::kFlagsAt, 4);
  // The value 3 marks a stretching child. The built-in placement then needs the child's kind 12
  // and both theme switches; in other cases the default context and kind apply.
  if (flags == 3) {
    c.panelTheme = c.fillTheme = 1;
    child.kind = 12;
  }
  child.frame = {rd(q, sp::kOffsetAt), rd(q, sp::kOffsetAt + 4), rd(q, sp::kExplicitAt), rd(q, sp::kExplicitAt + 4)};
  // The packet gives minimum and maximum per axis, first for the width and then for the height.
  child.minWidth = rd(q, sp::kWidthLimitsAt);
  child.maxWidth = rd(q, sp::kWidthLimitsAt + 4);
  child.minHeight = rd(q, sp::kHeightLimitsAt);
  child.maxHeight = rd(q, sp::kHeightLimitsAt + 4);
  const WidgetRect content{rd(q, sp::kContentAt), rd(q, sp::kContentAt + 4), rd(q, sp::kContentAt + 8),
                           rd(q, sp::kContentAt + 12)};
  const WidgetRect f = placeStackChild(content, child, c);
  std::memset(a, 0, capacity);
  a[0] = gPlan == Plan::StackVersionTwo ? 2 : 1;
  std::memcpy(a + sp::kFrameAt, &f, 16);
  return capacity;
}

std::size_t captionProgram(const void* request, std::size_t length, void* answer, std::size_t capacity) {
  // The surface hook serves three requests that are told apart by length: 56 bytes for an overlay,
  // 80 for an anchor, and the rest are captions of 36.
  if (length == overlay_frame::kRequest) {
    ++gOverlays;
    return overlayRule(static_cast<const std::uint8_t*>(request), static_cast<std::uint8_t*>(answer));
  }
  if (length == anchor_frame::kRequest) {
    ++gAnchors;
    return anchorRule(static_cast<const std::uint8_t*>(request), static_cast<std::uint8_t*>(answer));
  }
  ++gCaptions;
  const auto* q = static_cast<const std::uint8_t*>(request);
  auto* a = static_cast<std::uint8_t*>(answer);
  float f[4], cap[4];
  std::memcpy(f, q + caption_frame::kFrameAt, 16);
  std::memcpy(cap, q + caption_frame::kCaptionAt, 16);
  float out[4] = {f[0], f[1], f[2], f[3]};
  // The comparisons are strict, so rectangles that merely touch do not overlap, and an empty frame
  // or caption has no effect.
  const bool overlaps = cap[2] > 0 && cap[3] > 0 && f[2] > 0 && f[3] > 0 && cap[0] < f[0] + f[2] &&
                        f[0] < cap[0] + cap[2] && cap[1] < f[1] + f[3] && f[1] < cap[1] + cap[3];
  if (overlaps) {
    // The side with the caption's centre is given up. A caption of 80 by 30 at the origin over a
    // frame 300 wide has its centre at 40, left of 150, so the frame starts at 80 and keeps 220.
    // The height and y are not changed.
    if (cap[0] + cap[2] * 0.5f >= f[0] + f[2] * 0.5f) {
      out[2] = std::min(cap[0] - f[0], f[2]);
    } else {
      const float left = std::min(cap[0] + cap[2], f[0] + f[2]);
      out[0] = left;
      out[2] = f[2] - (left - f[0]);
    }
    // A caption that covers the whole width would leave a negative width, which is held at 0.
    out[2] = std::max(out[2], 0.0f);
  }
  a[0] = gPlan == Plan::CaptionStatusZero ? 0 : gPlan == Plan::CaptionStatusTwo ? 2 : 1;
  std::memcpy(a + 1, out, 16);
  return capacity;
}

// Resets the shared globals and prepares a context with five hooks. The flow hook is left out on
// purpose of the tests here: with it set, grids would no longer go through gridHook, so the grid
// program test sets it itself.
class LayoutHooks : public ::testing::Test {
 protected:
  void SetUp() override {
    // The threadsafe style runs the test binary again for a death test and walks through the test
    // up to that statement, so anything the statement needs must be set up inside the test or in
    // SetUp.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    gPlan = Plan::BuiltIn;
    gAdmissions = 0;
    gCaptions = gOverlays = gAnchors = gStackPlans = gPrograms = gGrids = gRowPlans = gSpanBoundsCalls = gAxisPlans = gGridPrograms = 0;
    hooked_ = defaultLayoutContext();
    hooked_.layoutProgramHook = reinterpret_cast<const void*>(admissionProgram);
    hooked_.surfaceFrameHook = reinterpret_cast<const void*>(captionProgram);
    hooked_.containerPlanHook = reinterpret_cast<const void*>(stackProgram);
    hooked_.gridHook = reinterpret_cast<const void*>(gridProgram);
    hooked_.spanBoundsHook = reinterpret_cast<const void*>(spanBoundsProgram);
  }
  LayoutContext hooked_{};
};

TEST_F(LayoutHooks, TheLayoutsArePinned) {
  // The offsets are repeated as literal numbers because the hooks here use the same constants as
  // the code under test. If one moved, both sides would move together and the frame comparisons
  // would still pass.
  static_assert(la::kOperation == 296 && la::kRequest == 32 && la::kKindAt == 2 && la::kFlagsAt == 3 &&
                la::kDepthAt == 8 && la::kCountAt == 16 && la::kCapacityAt == 24 && la::kResult == 4);
  static_assert(caption_frame::kRequest == 36 && caption_frame::kFrameAt == 4 && caption_frame::kCaptionAt == 20 &&
                caption_frame::kResult == 17);
  static_assert(overlay_frame::kOperation == 3 && overlay_frame::kRequest == 56 && overlay_frame::kPlacementAt == 2 &&
                overlay_frame::kOneAt == 3 && overlay_frame::kSurfaceAt == 4 && overlay_frame::kSizesAt == 20 &&
                overlay_frame::kMarginAt == 52 && overlay_frame::kResult == 17);
  static_assert(anchor_frame::kOperation == 259 && anchor_frame::kRequest == 80 && anchor_frame::kAboveAt == 2 &&
                anchor_frame::kFlagsAt == 3 && anchor_frame::kBoundsAt == 4 && anchor_frame::kTargetAt == 20 &&
                anchor_frame::kSizesAt == 36 && anchor_frame::kGapAt == 68 && anchor_frame::kPointAt == 72 &&
                anchor_frame::kResult == 17);
  static_assert(stack_plan::kRequest == 84 && stack_plan::kCountAt == 8 && stack_plan::kContentAt == 12 &&
                stack_plan::kFlagsAt == 36 && stack_plan::kExplicitAt == 44 && stack_plan::kOffsetAt == 52 &&
                stack_plan::kWidthLimitsAt == 60 && stack_plan::kHeightLimitsAt == 68 && stack_plan::kResult == 28 &&
                stack_plan::kFrameAt == 12);
  // The requests place the next field directly behind this struct: 20 + 32 = 52 for the overlay
  // margin and 36 + 32 = 68 for the anchor gap.
  static_assert(sizeof(SurfaceSizes) == 32);
  static_assert(row_plan::kKind == 5 && row_plan::kModeAt == 2 && row_plan::kCountAt == 8 &&
                row_plan::kAvailableAt == 12 && row_plan::kAskedAt == 16 && row_plan::kGapAt == 28 &&
                row_plan::kHeader == 32 && row_plan::kEntry == 48 && row_plan::kFlagsAt == 0 && row_plan::kKindAt == 4 &&
                row_plan::kNaturalAt == 8 && row_plan::kWeightAt == 12 && row_plan::kMinWidthAt == 16 &&
                row_plan::kMaxWidthAt == 20 && row_plan::kResultHeader == 16 && row_plan::kRecord == 16 &&
                row_plan::kWidthAt == 8);
  namespace lp = layout_program;
  static_assert(lp::kOperation == 297 && lp::kLocalPacket == 4096 && lp::kHeader == 64 && lp::kKindAt == 2 &&
                lp::kFloatFlagsAt == 3 && lp::kChildCountAt == 4 && lp::kSpanCountAt == 8 && lp::kRectAt == 16 &&
                lp::kValueAt == 32 && lp::kSecondValueAt == 36 && lp::kSecondRectAt == 40 && lp::kAnsweredAt == 56 &&
                lp::kPresentAt == 60);
  static_assert(lp::kChildEntry == 64 && lp::kChildKindAt == 0 && lp::kChildFlagsAt == 4 && lp::kChildFrameAt == 8 &&
                lp::kChildLimitsAt == 24 && lp::kSpanEntry == 24 && lp::kSpanChildAt == 0 && lp::kSpanLengthAt == 8 &&
                lp::kSpanItemsAt == 16 && lp::kSpanScaleAt == 20);
  static_assert(lp::kResultHeader == 32 && lp::kVersionAt == 0 && lp::kResultKindAt == 4 &&
                lp::kPlacementCountAt == 8 && lp::kRunAt == 8 && lp::kStoredAt == 8 && lp::kPlacement == 32 &&
                lp::kPlacedChildAt == 0 && lp::kModeAt == 4 && lp::kPlacedValueAt == 8 && lp::kPlacedReservedAt == 12 &&
                lp::kPlacedRectAt == 16);
  namespace gp = grid_plan;
  namespace gc = grid_cell;
  static_assert(gp::kOperation == 261 && gp::kRequest == 76 && gp::kModeAt == 2 && gp::kCountAt == 4 &&
                gp::kColumnsAt == 8 && gp::kOverscanAt == 12 && gp::kContentAt == 16 && gp::kGapAt == 32 &&
                gp::kRowExtentAt == 36 && gp::kOffsetAt == 40 && gp::kResult == 52 && gp::kVersionAt == 0 &&
                gp::kPlanColumnsAt == 4 && gp::kRowsAt == 8 && gp::kStartAt == 12 && gp::kEndAt == 16 &&
                gp::kCellWidthAt == 20 && gp::kCellHeightAt == 24 && gp::kRowSpacingAt == 28 && gp::kElasticAt == 32 &&
                gp::kContentExtentAt == 36);
  static_assert(gc::kOperation == 260 && gc::kRequest == 76 && gc::kModeAt == 2 && gc::kStretchAt == 3 &&
                gc::kOrdinalAt == 4 && gc::kOriginAt == 8 && gc::kCellAt == 16 && gc::kOffsetAt == 24 &&
                gc::kExplicitAt == 32 && gc::kLimitsAt == 40 && gc::kColumnAt == 56 && gc::kRowAt == 60 &&
                gc::kStepAt == 64 && gc::kElasticAt == 72 && gc::kResult == 17);
  namespace gm = grid_program;
  static_assert(gm::kOperation == 294 && gm::kHeader == 128 && gm::kFloatFlagsAt == 2 && gm::kModeAt == 3 &&
                gm::kCountAt == 4 && gm::kFourAt == 8 && gm::kFlagsAt == 10 && gm::kPlainAt == 12 &&
                gm::kColumnsAt == 16 && gm::kGapAt == 24 && gm::kOffsetAt == 28 && gm::kContentAt == 32 &&
                gm::kRowExtentAt == 48 && gm::kOverscanAt == 52 && gm::kEntry == 64 && gm::kPlainFlagAt == 0 &&
                gm::kStretchAt == 4 && gm::kChildOffsetAt == 8 && gm::kExplicitAt == 16 && gm::kLimitsAt == 24 &&
                gm::kIntrinsicAt == 40 && gm::kAnsweredAt == 44 && gm::kResultHeader == 32 && gm::kVersionAt == 0 &&
                gm::kStepAt == 4 && gm::kChildAt == 8 && gm::kFramesAt == 12 && gm::kGridRowExtentAt == 16 &&
                gm::kGridRowsAt == 20 && gm::kFrame == 32 && gm::kFrameChildAt == 0 && gm::kFrameFlagsAt == 4 &&
                gm::kFrameRectAt == 8);
  namespace pl = axis_plan;
  static_assert(pl::kPlanAt == 2 && pl::kMainAlignAt == 3 && pl::kCrossAlignAt == 4 && pl::kPhaseAt == 5 &&
                pl::kCountAt == 8 && pl::kContentAt == 12 && pl::kGapAt == 28 && pl::kHeader == 32 && pl::kEntry == 48 &&
                pl::kFlagsAt == 0 && pl::kWeightAt == 4 && pl::kMainAt == 8 && pl::kCrossAt == 12 && pl::kFillAt == 16 &&
                pl::kOffsetAt == 20 && pl::kLimitsAt == 24 && pl::kPlannedAt == 40 && pl::kAnswerHeader == 12 &&
                pl::kSizeRecord == 4 && pl::kFrameRecord == 16 && pl::kRow == 2 && pl::kColumn == 3);
  namespace sb = span_bounds;
  static_assert(sb::kOperation == 313 && sb::kHeader == 24 && sb::kCountAt == 4 && sb::kRunAt == 8 &&
                sb::kLineHeightAt == 16 && sb::kPiece == 24 && sb::kLineAt == 0 && sb::kLeftAt == 8 &&
                sb::kWidthAt == 12 && sb::kOriginAt == 16 && sb::kResult == 20);
  // x86-64's minsd/maxsd give the second operand for equal zeros; glibc's fmin and fmax order them.
  EXPECT_EQ(layoutProgramFloatFlags() & ~15u, 0u);
}

TEST_F(LayoutHooks, BuiltInRuleProgramsLayTheFixtureTreesOutToTheSameFrames) {
  const std::vector<WidgetNode> rowKids = {sized(40, 20), sized(60, 20), widget(28)};
  const std::vector<WidgetNode> splitKids = {widget(28), widget(28)};
  const std::vector<WidgetNode> gridKids(5, sized(30, 30));
  // Thirty-three nested widgets are one more than the 32 depths, 0 to 31, that the admission rule
  // accepts.
  std::vector<WidgetNode> chain(33, widget(0));
  for (std::size_t i = 0; i + 1 < chain.size(); ++i) {
    // Links point into the vector itself. It has its full size from the start and must not grow
    // afterwards, or the child pointers would dangle.
    chain[i].children = &chain[i + 1];
    chain[i].childCount = 1;
  }
  const std::vector<WidgetNode> body = {widget(28)};
  WidgetNode panel = parent(17, body);
  static const char kTitle[] = "Title";
  panel.label = kTitle;
  panel.labelLength = 5;
  panel.captionAvoidance = 1;
  // A stack with offset children, overlays of the three placements and anchored children.
  WidgetNode offset = sized(50, 0);
  offset.frame.x = 10;
  offset.frame.y = 5;
  offset.maxHeight = 40;
  WidgetNode stretching = widget(12);
  stretching.frame.x = 30;
  stretching.frame.width = 50;
  // The three anchored children take different paths: one is 300 high and must be cut to its side,
  // one hangs from a point outside the bounds, and one has a minimum width of 400, beyond the 300
  // of the root rectangle.
  WidgetNode below = sized(120, 300);
  below.anchored = 1;
  below.anchor.gap = 4;
  WidgetNode atPoint = sized(80, 40);
  atPoint.anchored = 1;
  atPoint.anchor.hasPoint = 1;
  atPoint.anchor.pointX = 500;
  atPoint.anchor.pointY = -20;
  atPoint.anchor.xAlignment = 1;
  atPoint.anchor.placement = 1;
  WidgetNode wide = widget(28);
  wide.anchored = 1;
  wide.anchor.xAlignment = 2;
  wide.minWidth = 400;
  const std::vector<WidgetNode> stackKids = {offset,     stretching, widget(19), sized(100, 50, 20), widget(21),
                                             below,      atPoint,    wide,       sized(20, 20)};
  const WidgetNode stack = parent(0, stackKids);
  // Rich text embedding children in its runs, and a split with a divider and an extra pane.
  static const char kWords[] = "Text with an embedded control that wraps";
  std::vector<TextRun> runs(4);
  for (TextRun& r : runs) r.scale = 1.0f;
  runs[0].text = kWords;
  runs[0].length = 10;
  runs[1].text = kWords + 10;
  runs[1].length = 20;
  runs[1].childReference = 1;
  runs[2].text = kWords + 30;
  runs[2].length = 10;
  // A run without text can still embed a child. The third embedded child has no run at all and
  // tests the leftover rule.
  runs[3].text = "";
  runs[3].childReference = 2;
  const std::vector<WidgetNode> embedded = {sized(10, 10), sized(12, 12), sized(14, 14)};
  WidgetNode rich = parent(26, embedded);
  rich.spans = runs.data();
  rich.spanCount = runs.size();
  WidgetNode pane = widget(28);
  pane.minWidth = 200;
  const std::vector<WidgetNode> threePanes = {pane, widget(58), widget(28), widget(28), widget(58)};
  WidgetNode split = parent(57, threePanes);
  split.value = 0.3f;
  // A virtual grid scrolled into its second row, with an overscan; a grid with a stretching child.
  std::vector<WidgetNode> cells(23, sized(0, 0));
  // Heights cycle through 20, 21 and 22, so the extent of a row has to be a maximum and cannot be
  // read from any one child. The first row of four gives 22; with the spacing of 3 the step is 25,
  // and an offset of 31 falls into the second row.
  for (std::size_t i = 0; i < cells.size(); ++i) cells[i].frame.height = static_cast<float>(20 + i % 3);
  cells[4] = widget(12);
  cells[4].frame.x = 7;
  cells[4].maxWidth = 300;
  WidgetNode virtualGrid = parent(3, cells);
  virtualGrid.virtualized = 1;
  virtualGrid.columns = 4;
  virtualGrid.spacing = 3;
  virtualGrid.value = 31;
  virtualGrid.overscan = 1;
  virtualGrid.frame.height = 60;
  WidgetNode plainGrid = parent(3, cells);
  plainGrid.columns = 5;
  plainGrid.spacing = 2.5f;
  // Rows and columns with weights, a fill child and every alignment.
  WidgetNode heavy = widget(28), light = widget(30), filler = widget(12), tall = sized(20, 0, 29);
  heavy.weight = 3;
  light.weight = 1;
  light.maxWidth = 30;
  tall.frame.y = 2;
  const std::vector<WidgetNode> axisKids = {heavy, sized(25, 18), light, filler, tall};
  std::vector<WidgetNode> aligned;
  // Four containers alternate between row and column and pair each main alignment with the next
  // cross alignment: 0 with 1, 1 with 2, 2 with 3 and 3 with 0.
  for (std::uint8_t align = 0; align < 4; ++align) {
    WidgetNode r = parent(align % 2 == 0 ? 1 : 2, axisKids);
    r.mainAlignment = align;
    r.crossAlignment = static_cast<std::uint8_t>((align + 1) % 4);
    r.spacing = 4;
    aligned.push_back(r);
  }
  const std::vector<WidgetNode> columnKids = {parent(1, rowKids), parent(9, splitKids), parent(3, gridKids), panel,
                                              stack,              rich,                 split,
                                              virtualGrid,        plainGrid,            parent(2, aligned),
                                              parent(12, axisKids)};
  struct Case {
    WidgetNode root;
    std::uint64_t capacity;
  };
  // Capacities of 6 and 0 run out of room, so the status and the nodes written up to the refusal
  // are compared as well.
  const Case cases[] = {{parent(1, rowKids), 64},   {parent(9, splitKids), 64}, {parent(3, gridKids), 64},
                        {panel, 64},                {chain[0], 64},             {parent(2, columnKids), 64},
                        {parent(2, columnKids), 6}, {widget(28), 0},            {stack, 64},
                        {parent(6, stackKids), 64}, {rich, 64}, {split, 64}, {parent(14, stackKids), 64},
                        {parent(17, stackKids), 64}, {virtualGrid, 64}, {plainGrid, 64}};
  // The second pass turns on the caption and both theme switches together, in both contexts alike,
  // so that caption avoidance and stretching kind-12 children are covered.
  for (bool caption : {false, true}) {
    LayoutContext plain = defaultLayoutContext();
    LayoutContext hooked = hooked_;
    plain.panelTheme = plain.fillTheme = hooked.panelTheme = hooked.fillTheme = caption ? 1 : 0;
    plain.captionPresent = hooked.captionPresent = caption ? 1 : 0;
    plain.captionRect = hooked.captionRect = {0, 0, 80, 30};
    for (const Case& c : cases) {
      const Laid builtIn = lay(c.root, {0, 0, 300, 200}, c.capacity, plain);
      const Laid viaHooks = lay(c.root, {0, 0, 300, 200}, c.capacity, hooked);
      EXPECT_EQ(viaHooks.status, builtIn.status);
      EXPECT_EQ(viaHooks.frames, builtIn.frames);
    }
  }
  // Lower bounds and not exact counts: they show that the equal frames came from the hooks,
  // without fixing how often the engine asks.
  EXPECT_GT(gAdmissions, 40);
  EXPECT_GT(gCaptions, 0);
  EXPECT_GT(gOverlays, 0);
  EXPECT_GT(gAnchors, 0);
  EXPECT_GT(gStackPlans, 0);
  EXPECT_GT(gPrograms, 20);
  EXPECT_GT(gGrids, 20);
  EXPECT_GT(gSpanBoundsCalls, 1);
  EXPECT_GT(gAxisPlans, 10);
}

TEST_F(LayoutHooks, AnAdmittedWidgetIsNeverWrittenPastTheCapacity) {
  // The program admits everything: the dispatcher still refuses a full array.
  gPlan = Plan::AdmitAll;
  // The root and three children are four nodes for two places, while the hook admits all of them.
  const std::vector<WidgetNode> three(3, widget(28));
  const Laid l = lay(parent(1, three), {0, 0, 10, 10}, 2, hooked_);
  EXPECT_EQ(l.status, PlatformError::WidgetLayoutListFull);
}

TEST_F(LayoutHooks, BrokenAnswersEndTheProcess) {
  struct Case {
    Plan plan;
    const char* text;
  };
  const Case cases[] = {{Plan::DecisionThree, "^invalid layout admission result\n"},
                        {Plan::CapabilityWithRefusal, "^invalid absent layout fields\n"},
                        {Plan::CaptionStatusZero, "^invalid compiled caption frame\n"},
                        {Plan::CaptionStatusTwo, "^invalid compiled surface frame\n"},
                        {Plan::AnchorStatusZero, "^invalid compiled anchor frame\n"},
                        {Plan::StackVersionTwo, "^invalid compiled container plan\n"},
                        {Plan::AnchorUnanchored, "^missing planned anchor\n"},
                        {Plan::StackAsksSpan, "^unexpected child layout capability\n"},
                        {Plan::DuplicatePlacement, "^duplicate layout child identity\n"},
                        {Plan::ModeFive, "^invalid layout child program\n"},
                        {Plan::TrailingBytes, "^invalid absent layout fields\n"},
                        {Plan::ShortPlacements, "^invalid layout child program length\n"},
                        {Plan::GridNoColumns, "^invalid compiled grid indices\n"},
                        {Plan::GridPlanShort, "^invalid compiled grid plan length\n"},
                        {Plan::GridCellStatusZero, "^invalid compiled grid frame\n"},
                        {Plan::AxisPlanShort, "^invalid compiled container plan\n"},
                        {Plan::ProgramVersionTwo, "^invalid layout child result\n"},
                        {Plan::ProgramKindNine, "^invalid layout child result\n"},
                        {Plan::ProgramShort, "^invalid layout child result\n"}};
  LayoutContext c = hooked_;
  c.captionPresent = 1;
  c.captionRect = {0, 0, 80, 30};
  // The order of the children matters. The anchored one leaves the stack program with one unused
  // record, which TrailingBytes needs, and the last one is plain, which AnchorUnanchored needs.
  WidgetNode anchoredChild = sized(10, 10);
  anchoredChild.anchored = 1;
  const std::vector<WidgetNode> kids = {anchoredChild, sized(5, 5), sized(6, 6)};
  WidgetNode w = parent(0, kids);
  w.captionAvoidance = 1;
  const WidgetNode grid = parent(3, kids);
  for (const Case& k : cases) {
    gPlan = k.plan;
    // The container plan places stack children only where no layout program does.
    LayoutContext used = c;
    // With a layout program present the stack child's frame would come from programRule, and the
    // spoiled container plan would not be asked.
    if (k.plan == Plan::StackVersionTwo) used.layoutProgramHook = nullptr;
    const bool rowCase = k.plan == Plan::AxisPlanShort;
    const bool gridCase = k.plan == Plan::GridNoColumns || k.plan == Plan::GridPlanShort ||
                          k.plan == Plan::GridCellStatusZero;
    // The tree has to reach the spoiled function: a row for the axis plan, a grid for the grid
    // answers, and otherwise the captioned stack. The capacity of 4 just holds the root and its
    // three children, so no refusal gets in the way.
    EXPECT_DEATH((void)lay(rowCase ? parent(1, kids) : gridCase ? grid : w, {0, 0, 100, 100}, 4, used), k.text);
  }
}

TEST_F(LayoutHooks, ABuiltInRuleRowPlanGivesEveryChildTheBuiltInWidth) {
  WidgetNode natural = sized(50, 10);
  WidgetNode one = widget(28), three = widget(28), capped = widget(28), stretching = widget(12), wide = widget(15);
  one.weight = 1;
  three.weight = 3;
  capped.weight = 2;
  capped.maxWidth = 40;
  stretching.minWidth = 30;
  WidgetNode anchoredChild = sized(20, 20);
  anchoredChild.anchored = 1;
  anchoredChild.weight = 1;
  // Mixes natural, weighted, capped and stretching children. The anchored child also carries a
  // weight, which must not take a share from the others.
  const std::vector<WidgetNode> kids = {natural, one, three, capped, stretching, wide, anchoredChild, widget(53)};
  WidgetNode row = parent(1, kids);
  row.spacing = 10;
  const WidgetNode empty = parent(1, {});
  for (const bool fill : {false, true}) {
    LayoutContext plain = defaultLayoutContext();
    plain.panelTheme = plain.fillTheme = fill ? 1 : 0;
    LayoutContext hooked = plain;
    hooked.containerPlanHook = reinterpret_cast<const void*>(stackProgram);
    for (const float available : {0.0f, 120.0f, 300.0f, 900.0f}) {
      // Runs one index past the last child on purpose, so that both sides must also agree on a
      // child that does not exist.
      for (std::uint64_t i = 0; i <= kids.size(); ++i) {
        EXPECT_EQ(rowChildWidth(row, i, hooked, available), rowChildWidth(row, i, plain, available));
      }
      EXPECT_EQ(rowChildWidth(empty, 0, hooked, available), rowChildWidth(empty, 0, plain, available));
      EXPECT_EQ(measureHeightForWidth(row, hooked, 0, available), measureHeightForWidth(row, plain, 0, available));
    }
  }
  // Two theme settings, four widths and eight children are 64 queries already, without the index
  // past the end.
  EXPECT_GT(gRowPlans, 60);
  // Set after the comparisons, which need the correct plan. The row and its children are reused
  // for the death test.
  gPlan = Plan::RowPlanWrongCount;
  LayoutContext hooked = defaultLayoutContext();
  hooked.containerPlanHook = reinterpret_cast<const void*>(stackProgram);
  EXPECT_DEATH((void)rowChildWidth(row, 1, hooked, 300), "^invalid compiled container plan\n");
}

TEST_F(LayoutHooks, ABuiltInRuleGridProgramLaysGridsOutAsTheBuiltInRule) {
  std::vector<WidgetNode> cells(23, sized(0, 0));
  // Each fourth child, starting with child 1, declares no height. In four columns one of them is
  // in the first row, so the program has to ask before it can size the rows.
  for (std::size_t i = 0; i < cells.size(); ++i) cells[i].frame.height = i % 4 == 1 ? 0.0f : static_cast<float>(20 + i % 3);
  cells[1].kind = 31;
  cells[1].label = "A much longer labelled control";
  cells[1].labelLength = 30;
  cells[4] = widget(12);
  cells[4].frame.x = 7;
  cells[4].maxWidth = 300;
  // An anchored child in the middle checks that cells are numbered by plain children and not by
  // child index.
  cells[6].anchored = 1;
  cells[9].minHeight = 26;
  WidgetNode virtualGrid = parent(3, cells);
  virtualGrid.virtualized = 1;
  virtualGrid.columns = 4;
  virtualGrid.spacing = 3;
  virtualGrid.value = 31;
  virtualGrid.overscan = 1;
  virtualGrid.frame.height = 70;
  WidgetNode plainGrid = parent(3, cells);
  plainGrid.columns = 5;
  plainGrid.spacing = 2.5f;
  plainGrid.frame.height = 150;
  WidgetNode declared = virtualGrid;
  // A declared extent takes the path without any question, while the grid it was copied from has
  // to measure.
  declared.rowExtent = 22;
  const std::vector<WidgetNode> grids = {virtualGrid, plainGrid, declared, parent(3, {})};
  const WidgetNode root = parent(2, grids);
  for (const bool fill : {false, true}) {
    LayoutContext plain = defaultLayoutContext();
    plain.panelTheme = plain.fillTheme = fill ? 1 : 0;
    LayoutContext hooked = plain;
    hooked.flowHook = reinterpret_cast<const void*>(gridMeasureProgram);
    hooked.gridHook = reinterpret_cast<const void*>(gridProgram);  // the grid program comes first
    EXPECT_EQ(lay(root, {0, 0, 300, 500}, 128, hooked).frames, lay(root, {0, 0, 300, 500}, 128, plain).frames);
  }
  // In each pass the measured grid needs two calls, the question and the frames, and the plain and
  // the declared grid one each. That makes at least eight over both passes. The zero for gGrids
  // shows that gridHook was not consulted although it was set.
  EXPECT_GT(gGridPrograms, 6);
  EXPECT_EQ(gGrids, 0);
  struct Case {
    Plan plan;
    const char* text;
  };
  const Case cases[] = {{Plan::GridMeasureTwice, "^invalid grid measurement continuation\n"},
                        {Plan::GridFrameOutside, "^invalid grid frame identity\n"},
                        {Plan::GridFrameListFlag, "^invalid grid frame flags\n"},
                        {Plan::GridVersionTwo, "^invalid grid measurement result\n"},
                        {Plan::GridStepTwo, "^invalid grid measurement result\n"},
                        {Plan::GridReservedWord, "^invalid grid measurement result\n"}};
  LayoutContext hooked = defaultLayoutContext();
  hooked.flowHook = reinterpret_cast<const void*>(gridMeasureProgram);
  for (const Case& k : cases) {
    gPlan = k.plan;
    // The list flag is only wrong on a plain grid, as a virtual grid's frames carry it anyway. The
    // measuring plan in turn needs the virtual grid, because a plain one asks nothing.
    EXPECT_DEATH((void)lay(k.plan == Plan::GridFrameListFlag ? plainGrid : virtualGrid, {0, 0, 300, 500}, 64, hooked),
                 k.text);
  }
}

TEST_F(LayoutHooks, ContinuationsAProgramDoesNotTakeEndTheProcess) {
  static const char kText[] = "ab";
  TextRun run{};
  run.text = kText;
  run.length = 2;
  run.scale = 1.0f;
  run.childReference = 1;
  // Two children serve both trees: they are the two panes of the split, and in the rich text the
  // single run embeds the first while the second is left over.
  const std::vector<WidgetNode> one = {sized(5, 5), sized(5, 5)};
  WidgetNode rich = parent(26, one);
  rich.spans = &run;
  rich.spanCount = 1;
  const WidgetNode split = parent(57, one);
  gPlan = Plan::SplitAsksSpan;
  EXPECT_DEATH((void)lay(split, {0, 0, 100, 100}, 8, hooked_), "^unexpected split layout capability\n");
  gPlan = Plan::SpanAsksSplit;
  EXPECT_DEATH((void)lay(rich, {0, 0, 100, 100}, 8, hooked_), "^unexpected span child capability\n");
  // Each question by itself is well formed here; it is the repetition after an answer that the
  // caller cuts off.
  gPlan = Plan::SplitAsksForever;
  EXPECT_DEATH((void)lay(split, {0, 0, 100, 100}, 8, hooked_), "^layout program continuation did not finish\n");
  // The span program asks correctly in this case, and the spoiled status comes from the
  // span-bounds hook that the caller consults to answer it.
  gPlan = Plan::SpanBoundsTwo;
  EXPECT_DEATH((void)lay(rich, {0, 0, 100, 100}, 8, hooked_), "^invalid span bounds result\n");
}

}  // namespace
}  // namespace ui::layout
