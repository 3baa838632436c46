/*
 * Turns a widget tree into a flat array of nodes with final frames, parents before their
 * descendants. layoutWidget appends a widget's node, finds its content box, picks a layout program
 * by kind and runs it; the program works out child frames and hands them to Placement::place,
 * which calls layoutWidget again. Overlay children and then anchored children follow once the
 * program is done. The shared state is the node array with its count, and node 0's frame serves as
 * the view surface. Where the context carries a hook, the matching step packs its inputs into a
 * byte packet and takes frames or sizes from the checked answer instead of the built-in
 * arithmetic. The first status other than Success ends the walk and is passed up to the caller.
 */
#include "ui/layout/layout_program.h"

#include <algorithm>
#include <cstring>
#include <bit>
#include <cmath>

#include "ui/layout/intrinsic.h"
#include "ui/layout/layout_hooks.h"
#include "ui/layout/layout_program_hook.h"
#include "ui/layout/measurement_hooks.h"
#include "ui/layout/internal/packet_buffer.h"
#include "ui/runtime/compiled_hook.h"
#include "ui/runtime/packet_fields.h"
#include "ui/layout/paragraph.h"
#include "ui/layout/virtual_window.h"
#include "ui/layout/widget_metrics.h"

// Divisions: shared helpers; the stack family (stack, expander, titled panel); the split; the
// plain grid; the axis family (row, column, panel row, fill row); the dispatcher.

namespace ui::layout {
namespace {

// Keeps the low six bits of the kind, so higher bits never reach the comparisons and switches
// below: 0x6A gives 0x2A, which is 42.
std::uint8_t kindOf(const WidgetNode& w) noexcept { return static_cast<std::uint8_t>(w.kind & 0x3Fu); }
// The order of the arguments matters for a NaN: the comparison is false and the second argument
// comes back. So maxf(x, 0.0f) turns a NaN x into 0, while maxf(0.0f, x) would pass it on.
float maxf(float a, float b) noexcept { return a > b ? a : b; }
float minf(float a, float b) noexcept { return a < b ? a : b; }

// limit: held to the maximum when set, then raised to the minimum.
float limit(float v, float minimum, float maximum) noexcept {
  // A maximum of 0, a negative one or a NaN counts as not set.
  const float held = maximum > 0.0f ? minf(v, maximum) : v;
  // The minimum is applied last and so wins over a smaller maximum: limit(100, 80, 60) first gives
  // 60 and then 80.
  return maxf(minimum, held);
}
// limit with the minimum first raised to 0.
float limit0(float v, float minimum, float maximum) noexcept { return limit(v, maxf(minimum, 0.0f), maximum); }

// avoidCaptionFrame's own first test, made here so that a widget that does not ask (nearly all)
// costs no call.
bool asksCaptionAvoidance(const WidgetNode& w, const LayoutContext& c) noexcept {
  return (w.captionAvoidance & 1u) != 0 && c.captionPresent != 0;
}

// Both theme switches have to be on. Stretching of kind-12 children, in stacks, grids and axes
// alike, depends on this answer.
bool fills(const LayoutContext& c) noexcept { return (c.panelTheme & 1u) != 0 && (c.fillTheme & 1u) != 0; }
// Tests bits 1 and 2 of the sizing mode and ignores bit 0, so the modes 0 and 1 both count as
// stretching.
bool isStretchKind12(const WidgetNode& child) noexcept { return kindOf(child) == 12 && (child.sizingMode & 6u) == 0; }
// Such a child has neither a width nor a maximum of its own. cappedMain in rows and axisCrossSize
// in columns then hold it to 80 percent of the room, or to its minimum width if that is larger.
bool isCappedKind15(const WidgetNode& child) noexcept {
  return kindOf(child) == 15 && (child.sizingMode & 7u) != 4 && !(child.frame.width > 0.0f) && !(child.maxWidth > 0.0f);
}

// What a program needs to place children: the node array, the context and the position of the
// widget being laid out. It holds the context by reference and reaches the node count through a
// pointer, so nodes appended by a nested call are seen by the copies further up.
struct Placement {
  NodeArray nodes;
  const LayoutContext& context;
  // Index of the widget whose children are being placed. The list and grid programs also use it to
  // write the list count and row extent back into that widget's own node.
  std::uint64_t parentIndex;
  std::uint64_t depth;

  // Appends the child and its whole subtree before it returns, so the order of the place calls is
  // the order of the nodes. The child's index is dropped; the programs act on the status alone.
  PlatformError place(const WidgetNode& child, WidgetRect frame) const noexcept {
    return layoutWidget(child, frame, ParentLink{parentIndex, 1}, depth + 1, nodes, context).status;
  }
};

// --- Programs of the layout-program hook ---

ExtensionHook programHook(const LayoutContext& c) noexcept {
  // A null result tells the callers to use the built-in rules.
  return c.layoutProgramHook != nullptr ? layoutHookFunction(c.layoutProgramHook) : nullptr;
}

// While a program runs the count is at least 1, because layoutWidget appends the widget's node
// before it calls the program. The empty rectangle covers the case of an empty array.
WidgetRect surfaceOf(const Placement& at) noexcept {
  return *at.nodes.count > 0 ? at.nodes.nodes[0].layoutFrame : WidgetRect{0, 0, 0, 0};
}

// Lays the placed children out in placement order: mode bit 0 gives the child the placement's
// value, mode 4 anchors an anchored child to the placement rectangle inside the bounds.
PlatformError applyLayoutPlacements(const LayoutProgram& program, const WidgetNode* children, WidgetRect bounds,
                                    const Placement& at) noexcept {
  const std::uint32_t n = program.placementCount();
  for (std::uint32_t k = 0; k < n; ++k) {
    const LayoutPlacement p = program.placement(k);
    // The input children are const, so a changed value goes into a copy, and layoutWidget stores
    // that copy in the node array.
    WidgetNode copy = children[p.child];
    // The placement carries the float as its raw 32 bits. A numeric conversion here would change
    // the value.
    if ((p.mode & 1u) != 0) copy.value = std::bit_cast<float>(p.value);
    WidgetRect frame = p.rect;
    // This compares the whole mode, not a bit of it. For an anchor placement the rectangle is the
    // target to hang on to, and the child's frame has still to be computed from it.
    if (p.mode == layout_program::kModeAnchor) {
      requireCompiled(copy.anchored != 0, "missing planned anchor");
      frame = computeAnchorFrame(copy, p.rect, bounds, at.context);
    }
    if (const PlatformError e = at.place(copy, frame); e != PlatformError::Success) return e;
  }
  return PlatformError::Success;
}

// Programs without continuations.
class NoServices final : public LayoutProgramServices {
 public:
  Bounds spanBounds(std::uint32_t) noexcept override { return {}; }
  float splitFraction(float, float, float, float) noexcept override { return 0.0f; }
};

// Runs the program to its end before the first child is placed. The program object has to stay
// alive through applyLayoutPlacements, which reads the placements from it. The bounds matter to
// anchor placements alone.
PlatformError runPlacementProgram(const LayoutProgramInputs& in, WidgetRect bounds, const Placement& at) noexcept {
  LayoutProgram program(programHook(at.context), in);
  NoServices none;
  program.run(none);
  return applyLayoutPlacements(program, in.children, bounds, at);
}

// --- Stack family ---

PlatformError layoutStack(const WidgetNode& w, WidgetRect content, const Placement& at) noexcept {
  // With a hook the whole stack is one program run; without it each child gets its frame from
  // placeStackChild, and the children overlap because they all start from the same content box.
  if (programHook(at.context) != nullptr) {
    LayoutProgramInputs in{LayoutProgramKind::stack, content};
    in.children = w.children;
    in.childCount = w.childCount;
    in.fills = fills(at.context);
    return runPlacementProgram(in, surfaceOf(at), at);
  }
  for (std::uint64_t i = 0; i < w.childCount; ++i) {
    const WidgetNode& child = w.children[i];
    // Children outside the flow are passed over here; layoutWidget places overlay and anchored
    // children itself after the program has returned.
    if (!isInFlow(child)) continue;
    if (const PlatformError e = at.place(child, placeStackChild(content, child, at.context)); e != PlatformError::Success) {
      return e;
    }
  }
  return PlatformError::Success;
}

// Stacks the children in the room below the header, whose height is the widget's measured minimum.
// With content.y 10, height 100, spacing 8 and a header of 32, the top is 50 and 60 remain for the
// children.
PlatformError layoutExpander(const WidgetNode& w, WidgetRect content, const Placement& at) noexcept {
  const float top = content.y + maxf(w.spacing, 0.0f) + measureWidgetMinimum(w, at.context).height;
  float height = content.y + content.height - top;
  // Written as a negated comparison so that a NaN height takes this branch as well.
  if (!(height > 0.0f)) {
    // The header fills the box: the content keeps its natural height below it.
    height = 0.0f;
    for (std::uint64_t i = 0; i < w.childCount; ++i) {
      const WidgetNode& child = w.children[i];
      if (!isInFlow(child)) continue;
      const float width = child.frame.width > 0.0f ? child.frame.width : content.width;
      // The children of a stack share one box, so the tallest child decides the height and nothing
      // is summed. Without children in flow the height stays 0.
      height = maxf(height, measureHeightForWidth(child, at.context, at.depth + 1, width));
    }
  }
  return layoutStack(w, WidgetRect{content.x, top, content.width, height}, at);
}

// A stack moved down by one text line plus a gap and moved in by an indent. Without a label there
// is no title to make room for, and the children get the full content box.
PlatformError layoutTitledPanel(const WidgetNode& w, WidgetRect content, const Placement& at) noexcept {
  if (w.labelLength == 0) return layoutStack(w, content, at);
  const LayoutContext& c = at.context;
  const float font = widgetFontSize(w, c);
  const float line = lineHeightFor(font, c);
  const float indent = themeScaled(16, w, c) + classPadding(c.spaceMd, w, c);
  const float gap = densityScaled(c.spaceXs, c);
  const float bottom = content.y + content.height;
  // The indent is held to the content width and, on the next line, the top to the content's
  // bottom, so that a box that is too small shrinks to 0 rather than turning negative. With a
  // width of 20 and an indent of 28 the lead is 20 and the width left is 0.
  const float lead = minf(content.width, indent);
  const float top = minf(bottom, content.y + line + gap);
  return layoutStack(w, WidgetRect{content.x + lead, top, maxf(content.width - lead, 0.0f), maxf(bottom - top, 0.0f)}, at);
}

// --- Split ---

class SplitServices final : public LayoutProgramServices {
 public:
  // Keeps a reference to the split widget, which therefore has to outlive the program run.
  explicit SplitServices(const WidgetNode& w) noexcept : w_(w) {}
  Bounds spanBounds(std::uint32_t) noexcept override { return {}; }
  float splitFraction(float stored, float extent, float firstMinimum, float secondMinimum) noexcept override {
    // Passes flags 0, the same as layoutSplit does on its built-in path, so a stored ratio of 0
    // means the default of one half on both paths.
    return evaluateSplitPolicy(w_.splitPolicy, kindOf(w_), 0, stored, extent, firstMinimum, secondMinimum);
  }

 private:
  const WidgetNode& w_;
};

// Places two panes with a divider between them. With a content width of 409, a divider of 9 and a
// ratio of 0.25, the extent to share is 400: the first pane is 100 wide, the divider covers 100 to
// 109, and the second pane gets the remaining 300.
PlatformError layoutSplit(const WidgetNode& w, WidgetRect content, const Placement& at) noexcept {
  if (programHook(at.context) != nullptr) {
    LayoutProgramInputs in{LayoutProgramKind::split, content};
    in.value = w.value;
    in.secondValue = w.spacing;
    in.children = w.children;
    in.childCount = w.childCount;
    LayoutProgram program(programHook(at.context), in);
    SplitServices services(w);
    program.run(services);
    return applyLayoutPlacements(program, w.children, surfaceOf(at), at);
  }
  const WidgetNode* first = nullptr;
  const WidgetNode* divider = nullptr;
  const WidgetNode* second = nullptr;
  // The child count doubles as the mark for no extra child; the loop for extras at the end then
  // does not run at all.
  std::uint64_t firstExtra = w.childCount;
  for (std::uint64_t i = 0; i < w.childCount; ++i) {
    const WidgetNode& child = w.children[i];
    if (!isInFlow(child)) continue;
    // Kind 58 is a divider wherever it stands among the children. The other children fill the
    // roles of first and second pane in their own order.
    if (kindOf(child) == 58) {
      if (divider == nullptr) divider = &child;
    } else if (first == nullptr) {
      first = &child;
    } else if (second == nullptr) {
      second = &child;
    } else if (firstExtra == w.childCount) {
      firstExtra = i;
    }
  }
  // Without a divider child no room is set aside, even if the widget has a spacing. With one, the
  // spacing is its thickness and 9 stands in when the spacing is not above 0.
  const float d = divider == nullptr ? 0.0f : w.spacing > 0.0f ? w.spacing : 9.0f;
  const float extent = maxf(content.width - d, 0.0f);
  const float t = evaluateSplitPolicy(w.splitPolicy, kindOf(w), 0, w.value, extent,
                                      first != nullptr ? maxf(first->minWidth, 0.0f) : 0.0f,
                                      second != nullptr ? maxf(second->minWidth, 0.0f) : 0.0f);
  float firstWidth = 0.0f;
  // A single pane takes the whole extent and ignores the ratio; a divider, if there is one, then
  // sits at the right edge.
  if (first != nullptr) firstWidth = second != nullptr ? extent * t : extent;
  const float dividerRight = content.x + firstWidth + d;
  if (first != nullptr) {
    if (const PlatformError e = at.place(*first, {content.x, content.y, firstWidth, content.height});
        e != PlatformError::Success) {
      return e;
    }
  }
  if (divider != nullptr) {
    WidgetNode copy = *divider;
    // The divider's node receives the ratio really used, after minimums and policy, which can
    // differ from the value stored in the split widget.
    copy.value = t;
    if (const PlatformError e = at.place(copy, {content.x + firstWidth, content.y, d, content.height});
        e != PlatformError::Success) {
      return e;
    }
  }
  if (second != nullptr) {
    // The width is taken from the content's right edge instead of from extent times the other
    // share, so rounding in the first width leaves no gap at the right. maxf keeps it from going
    // negative.
    const WidgetRect frame{dividerRight, content.y, maxf(content.x + content.width - dividerRight, 0.0f), content.height};
    if (const PlatformError e = at.place(*second, frame); e != PlatformError::Success) return e;
  }
  // Extra children get an empty frame at the split's right edge; further dividers are never placed.
  for (std::uint64_t i = firstExtra; i < w.childCount; ++i) {
    // Starts at the first child beyond the two panes. These children still get a node each, so the
    // node array also holds children that have no visible room.
    const WidgetNode& child = w.children[i];
    if (!isInFlow(child) || kindOf(child) == 58) continue;
    if (const PlatformError e = at.place(child, {content.x + content.width, content.y, 0.0f, 0.0f});
        e != PlatformError::Success) {
      return e;
    }
  }
  return PlatformError::Success;
}

// --- Plain grid ---

PlatformError layoutCompiledGrid(const WidgetNode& w, WidgetRect content, const Placement& at, bool virtualGrid,
                                 std::uint64_t n, float rowExtent) noexcept;
PlatformError layoutMeasuredGrid(const WidgetNode& w, WidgetRect content, const Placement& at, bool virtualGrid) noexcept;

// Divides the content into equal cells and fills them row by row with the children in flow. A flow
// hook comes before a grid hook, and both come before the built-in cells.
PlatformError layoutGrid(const WidgetNode& w, WidgetRect content, const Placement& at) noexcept {
  if (at.context.flowHook != nullptr) return layoutMeasuredGrid(w, content, at, false);
  std::uint64_t n = 0;
  for (std::uint64_t i = 0; i < w.childCount; ++i) n += isInFlow(w.children[i]) ? 1 : 0;
  if (n == 0) return PlatformError::Success;
  // A column count of 0 puts all the children into a single row. The early return for n equal to 0
  // above keeps cols from becoming 0, which the divisions below depend on.
  const std::uint64_t cols = w.columns != 0 ? w.columns : n;
  const float g = maxf(w.spacing, 0.0f);
  // The gaps are taken off before the width is shared: 320 wide with 3 columns and a gap of 10
  // gives (320 - 20) / 3, which is 100 for each cell. Gaps wider than the content give cells of
  // width 0.
  const float cw = maxf(content.width - g * static_cast<float>(cols - 1), 0.0f) / static_cast<float>(cols);
  // Rounds up without adding to n: 7 children in 3 columns give 6 / 3 + 1, which is 3 rows. It
  // needs n to be at least 1, because n - 1 is unsigned.
  const std::uint64_t rows = (n - 1) / cols + 1;
  const float rh = maxf(content.height - g * static_cast<float>(rows - 1), 0.0f) / static_cast<float>(rows);
  if (at.context.gridHook != nullptr) return layoutCompiledGrid(w, content, at, false, n, 0.0f);
  // Counts the children in flow only, so a child that is skipped leaves no empty cell.
  std::uint64_t k = 0;
  for (std::uint64_t i = 0; i < w.childCount; ++i) {
    const WidgetNode& child = w.children[i];
    if (!isInFlow(child)) continue;
    float width = child.frame.width > 0.0f ? child.frame.width : cw;
    // Stretches to the cell's right edge from wherever the child's own offset puts it: in a cell
    // 100 wide, an offset of 10 gives at least 90. A larger declared width stays.
    if (isStretchKind12(child) && fills(at.context)) width = maxf(width, maxf(cw - child.frame.x, 0.0f));
    width = limit(width, child.minWidth, child.maxWidth);
    const float height = limit(child.frame.height > 0.0f ? child.frame.height : rh, child.minHeight, child.maxHeight);
    // The child's frame.x and frame.y act as an offset inside its cell. With 3 columns, k equal to
    // 4 lands in column 1 and row 1. The step from cell to cell uses the cell size and not the
    // child's limited size, so one child's limits do not move its neighbours.
    const WidgetRect frame{content.x + child.frame.x + (cw + g) * static_cast<float>(k % cols),
                           content.y + child.frame.y + (rh + g) * static_cast<float>(k / cols), width, height};
    if (const PlatformError e = at.place(child, frame); e != PlatformError::Success) return e;
    ++k;
  }
  return PlatformError::Success;
}

// --- Scroll flow and virtual lists ---

std::uint32_t saturated32(std::uint64_t v) noexcept { return v > UINT32_MAX ? UINT32_MAX : static_cast<std::uint32_t>(v); }

// Writes a position counted from 0 together with the total. Each value has its own flag because a
// 0 alone could not be told from a value that was not set. Numbers beyond 32 bits are held at the
// largest 32-bit value.
void markListPosition(WidgetNode& copy, std::uint64_t index, std::uint64_t total) noexcept {
  copy.listIndex = saturated32(index);
  copy.listIndexPresent = 1;
  copy.listCount = saturated32(total);
  copy.listCountPresent = 1;
}

PlatformError layoutMeasuredFlow(const WidgetNode& w, WidgetRect content, const Placement& at,
                                 std::uint8_t mode) noexcept;
PlatformError layoutPlannedFlow(const WidgetNode& w, WidgetRect content, const Placement& at,
                                std::uint8_t purpose) noexcept;

// Places the children like a stack whose box has been moved by the scroll offset. Both hooks take
// the whole job over, and the flow hook is asked before the measurement hook.
PlatformError layoutScrollFlow(const WidgetNode& w, WidgetRect content, const Placement& at) noexcept {
  if (at.context.flowHook != nullptr) return layoutMeasuredFlow(w, content, at, flow_program::kScrollFlow);
  if (at.context.measurementHook != nullptr) return layoutPlannedFlow(w, content, at, flow_plan::kScrollFlow);
  // Of the two axis bits, 0 means vertical scrolling and 1 horizontal; 2 and 3 use both offsets.
  const unsigned axes = w.scrollAxes & 3u;
  const float offsetY = axes == 1 ? 0.0f : w.value;
  const float offsetX = axes == 0 ? 0.0f : w.scrollX;
  // Moving the box once moves the children with it: a value of 40 puts them 40 higher. The size
  // stays that of the viewport, which children without a size of their own still take.
  const WidgetRect shifted{content.x - offsetX, content.y - offsetY, content.width, content.height};
  for (std::uint64_t i = 0; i < w.childCount; ++i) {
    const WidgetNode& child = w.children[i];
    if (!isInFlow(child)) continue;
    WidgetRect frame = placeStackChild(shifted, child, at.context);
    // Sideways content keeps its natural width so that it can overflow.
    if (axes != 0 && !(child.frame.width > 0.0f)) {
      // This can only widen the frame. A child whose natural width is smaller than the viewport
      // keeps the width that placeStackChild gave it.
      frame.width = maxf(frame.width, measureIntrinsicSize(child, at.context, 0).width);
    }
    if (const PlatformError e = at.place(child, frame); e != PlatformError::Success) return e;
  }
  return PlatformError::Success;
}

float rowHeightLimit(const WidgetNode& child, float v) noexcept { return limit(v, child.minHeight, child.maxHeight); }

// The height one row takes in a virtual list for a given list width. The result goes through the
// row's own limits whichever way it was found.
float measureRowExtentOf(const WidgetNode& row, const LayoutContext& c, std::uint64_t depth, float width) noexcept {
  float h = 0.0f;
  // A kind-42 row measures its cells itself, unless a measurement hook answers its height.
  if (kindOf(row) != 42 || c.wrappedMeasurementHook != nullptr || c.measurementHook != nullptr) {
    h = measureHeightForWidth(row, c, depth, width);
  } else if (row.frame.height > 0.0f) {
    h = row.frame.height;
  } else if (depth >= kLayoutDepthLimit) {
    // At the depth limit the descent into the cells stops and the natural height stands in for it.
    h = measureIntrinsicSize(row, c, 0).height;
  } else {
    // The cells share the width left inside the row's padding. The row is as tall as its tallest
    // cell plus the padding above and below: 4 and 4 around a tallest cell of 30 give 38.
    const float cellWidth = maxf(width - row.padding.right - row.padding.left, 0.0f);
    float tallest = 0.0f;
    for (std::uint64_t j = 0; j < row.childCount; ++j) {
      if (!isInFlow(row.children[j])) continue;
      tallest = maxf(tallest, measureHeightForWidth(row.children[j], c, depth + 1, rowChildWidth(row, j, c, cellWidth)));
    }
    h = row.padding.top + row.padding.bottom + tallest;
  }
  return limit0(h, row.minHeight, row.maxHeight);
}

// Places the rows of a list of which perhaps only a slice is present as children. With a declared
// content extent and item count, the rows may differ in height and are stacked around an anchor
// row; otherwise they share one step from row to row, and only those inside the computed window
// are placed.
PlatformError layoutVirtualRows(const WidgetNode& w, WidgetRect content, const Placement& at) noexcept {
  if (at.context.flowHook != nullptr) return layoutMeasuredFlow(w, content, at, flow_program::kVirtualRows);
  if (at.context.measurementHook != nullptr) return layoutPlannedFlow(w, content, at, flow_plan::kVirtualRows);
  std::uint64_t n = 0;
  const WidgetNode* first = nullptr;
  for (std::uint64_t i = 0; i < w.childCount; ++i) {
    if (!isInFlow(w.children[i])) continue;
    if (first == nullptr) first = &w.children[i];
    ++n;
  }
  if (n == 0) return PlatformError::Success;
  // The children in flow are the items that follow leadingItemCount. The total is never smaller
  // than what is present: 100 leading items and 20 children with an itemCount of 110 give 120.
  // With an itemCount of 0 the total is just the 20 children.
  const std::uint64_t present = w.leadingItemCount + n;
  const std::uint64_t total = w.itemCount != 0 ? (w.itemCount > present ? w.itemCount : present) : n;
  // Refers to the list's own node, which layoutWidget has already appended. Writing to w would not
  // do, since w is the const input and the node is a copy of it.
  WidgetNode& own = at.nodes.nodes[at.parentIndex];
  own.listCount = saturated32(total);
  own.listCountPresent = 1;
  const float gap = maxf(w.spacing, 0.0f);
  auto childWidth = [&](const WidgetNode& child) {
    return limit(child.frame.width > 0.0f ? child.frame.width : content.width, child.minWidth, child.maxWidth);
  };

  if (w.contentExtent > 0.0f && w.itemCount != 0) {
    // Declared extent: the present rows stack around the anchor item, which keeps its place.
    const std::uint64_t anchorOrdinal =
        w.anchorItemIndex > w.leadingItemCount ? std::min(w.anchorItemIndex - w.leadingItemCount, n - 1) : 0;
    // A scroll value that is not finite would spoil the position of each row, so it becomes 0. The
    // next line lets the offset run one viewport before the start and up to the content's extent:
    // with a height of 500 and an extent of 4000 it stays between -500 and 4000.
    float offset = std::isfinite(w.value) ? w.value : 0.0f;
    offset = minf(maxf(offset, -content.height), maxf(content.height, w.contentExtent));
    // Used for the walk back from the anchor and again for the placement. Both have to get the
    // same height for a row, or the anchor would not end up where it was meant to be.
    auto rowHeight = [&](const WidgetNode& child) {
      const float h = child.frame.height > 0.0f ? child.frame.height
                                                : measureRowExtentOf(child, at.context, at.depth + 1, content.width);
      return rowHeightLimit(child, h);
    };
    // Starts as the top of the anchor row, and the loop walks it back to the first present row.
    // With content.y 0, an anchorOffset of 1000 and an offset of 950 the anchor sits at 50; two
    // rows of 40 before it with a gap of 10 start the stack at -50, and the placement then reaches
    // 50 again at the anchor.
    float y = content.y + maxf(w.anchorOffset, 0.0f) - offset;
    std::uint64_t k = 0;
    for (std::uint64_t i = 0; i < w.childCount && k < anchorOrdinal; ++i) {
      if (!isInFlow(w.children[i])) continue;
      y -= gap + rowHeight(w.children[i]);
      ++k;
    }
    k = 0;
    for (std::uint64_t i = 0; i < w.childCount; ++i) {
      const WidgetNode& child = w.children[i];
      if (!isInFlow(child)) continue;
      const float height = rowHeight(child);
      WidgetNode copy = child;
      // The position is that in the whole list, so the leading items that have no child are
      // counted in.
      markListPosition(copy, w.leadingItemCount + k, total);
      if (const PlatformError e = at.place(copy, {content.x + child.frame.x, y + child.frame.y, childWidth(child), height});
          e != PlatformError::Success) {
        return e;
      }
      // Moves on by the row's height and the gap. The child's own frame.y shifts that row alone
      // and is not carried to the rows below.
      y += gap + height;
      ++k;
    }
    return PlatformError::Success;
  }

  float extent = w.rowExtent;
  // Without a set row extent the first row in flow is measured and stands for the others, so the
  // remaining rows need no measurement here.
  if (!(extent > 0.0f)) {
    const float h = first->frame.height > 0.0f ? first->frame.height : measureIntrinsicSize(*first, at.context, 0).height;
    extent = limit0(h, first->minHeight, first->maxHeight);
  }
  const VirtualWindow window = computeVirtualWindow({total, w.overscan, extent, gap, content.height, w.value});
  // Stores the extent that the window settled on in the list's node, before the rows are placed.
  own.rowExtent = window.itemExtent;
  std::uint64_t k = 0;
  for (std::uint64_t i = 0; i < w.childCount; ++i) {
    const WidgetNode& child = w.children[i];
    if (!isInFlow(child)) continue;
    // The counter moves on before the window test, so rows outside the window still count and
    // those inside keep their true list index.
    const std::uint64_t index = w.leadingItemCount + k++;
    // The window is half open: startIndex is placed and endIndex is not.
    if (index < window.startIndex || index >= window.endIndex) continue;
    WidgetNode copy = child;
    markListPosition(copy, index, total);
    // The position comes from the index and not from a running sum, so rows that were skipped need
    // no size. With an item extent of 40 and a spacing of 4, row 10 starts 440 below the content's
    // top, less the window's elastic offset.
    const float y = content.y + child.frame.y + (window.itemExtent + window.spacing) * static_cast<float>(index) -
                    window.elasticOffset;
    // A row with a height of its own keeps it, but the step from row to row does not change with
    // it.
    const float height = rowHeightLimit(child, child.frame.height > 0.0f ? child.frame.height : window.itemExtent);
    if (const PlatformError e = at.place(copy, {content.x + child.frame.x, y, childWidth(child), height});
        e != PlatformError::Success) {
      return e;
    }
  }
  return PlatformError::Success;
}

// The scroll flow and virtual rows through the flow-measurement hook's flow program: the hook
// places the plain children it chooses, after asking (once per child each) for row extents and
// intrinsic sizes.
PlatformError layoutMeasuredFlow(const WidgetNode& w, WidgetRect content, const Placement& at,
                                 std::uint8_t mode) noexcept {
  namespace fp = flow_program;
  const LayoutContext& c = at.context;
  // The count and the child indexes travel as 32-bit fields, so a larger count has to stop here
  // before it is cut short.
  if (w.childCount > UINT32_MAX) frameworkPanic("flow measurement count exceeds wire range");
  const std::uint64_t count = w.childCount;
  std::uint64_t plain = 0;
  for (std::uint64_t i = 0; i < count; ++i) plain += isInFlow(w.children[i]) ? 1 : 0;
  // The request is a header, one entry per child and then one state record per child. The answer
  // has room for a frame for each child, which is the most it can need.
  const std::size_t states = fp::kHeader + count * fp::kEntry;
  const std::size_t size = states + count * fp::kStateRecord;
  const std::size_t resultSize = fp::kResultHeader + count * fp::kFrame;
  internal::PacketBuffer<fp::kLocalPacket> request(size, "flow measurement allocation failed");
  internal::PacketBuffer<fp::kLocalPacket> result(resultSize, "flow measurement allocation failed");
  std::uint8_t* q = request.data();
  std::uint8_t* a = result.data();
  // Clears the whole packet first, so fields that are not filled below, the state records among
  // them, reach the hook as 0.
  std::memset(q, 0, size);
  put16(q, fp::kOperation);
  q[fp::kModeAt] = mode;
  q[fp::kFloatFlagsAt] = layoutProgramFloatFlags();
  put32(q + fp::kCountAt, static_cast<std::uint32_t>(count));
  put32(q + fp::kPlainAt, static_cast<std::uint32_t>(plain));
  q[fp::kAxesAt] = static_cast<std::uint8_t>(w.scrollAxes & 3u);
  const float rect[4] = {content.x, content.y, content.width, content.height};
  std::memcpy(q + fp::kContentAt, rect, sizeof rect);
  putF(q + fp::kValueAt, w.value);
  putF(q + fp::kScrollXAt, w.scrollX);
  put64(q + fp::kOverscanAt, w.overscan);
  put64(q + fp::kItemCountAt, w.itemCount);
  put64(q + fp::kLeadingAt, w.leadingItemCount);
  put64(q + fp::kAnchorItemAt, w.anchorItemIndex);
  putF(q + fp::kSpacingAt, w.spacing);
  putF(q + fp::kRowExtentAt, w.rowExtent);
  putF(q + fp::kAnchorOffsetAt, w.anchorOffset);
  putF(q + fp::kContentExtentAt, w.contentExtent);
  // Children outside the flow get an entry as well, with the plain flag at 0. An entry's position
  // is therefore the child's index, and the hook names children by that index.
  for (std::uint64_t i = 0; i < count; ++i) {
    const WidgetNode& child = w.children[i];
    std::uint8_t* e = q + fp::kHeader + i * fp::kEntry;
    put32(e + fp::kPlainFlagAt, isInFlow(child) ? 1u : 0u);
    put32(e + fp::kKindAt, kindOf(child));
    put32(e + fp::kStretchAt, isStretchKind12(child) && fills(c) ? 2u : 0u);
    // The order here is both widths and then both heights. layoutPlannedFlow packs minWidth,
    // minHeight, maxWidth, maxHeight instead, so the two arrays cannot be swapped for each other.
    const float box[8] = {child.frame.x,  child.frame.y,  child.frame.width, child.frame.height,
                          child.minWidth, child.maxWidth, child.minHeight,   child.maxHeight};
    std::memcpy(e + fp::kChildOffsetAt, box, sizeof box);
  }
  // The first word of a child's state record holds bits for the questions already answered. It is
  // part of the request, so the hook sees these bits on the next call.
  auto state = [&](std::uint64_t i) { return q + states + i * fp::kStateRecord; };
  constexpr std::uint32_t kPlaced = 4;  // marked while the frames are checked
  const bool scrollFlow = mode == fp::kScrollFlow;
  const ExtensionHook hook = layoutHookFunction(c.flowHook);
  // Each round sends the packet, and the answer is either one question about one child or the
  // final frames. A question is answered into the packet, which is then sent again. As a repeated
  // question is refused, there can be at most two question rounds for each child in flow.
  for (;;) {
    callCompiledHook(
        hook, q, size, std::span<std::uint8_t>(a, resultSize), exactAnswer("invalid flow allocation length or mode"),
        [&](CompiledAnswerView v) -> std::string_view {
          // The check returns an empty text for a good answer and a message for a bad one.
          // Reserved fields have to be 0, so that stray data is not passed over in silence.
          const std::uint32_t step = v.u32(fp::kStepAt);
          if (v.u32(fp::kVersionAt) != 1 || step > fp::kAskMeasure || v.u32(fp::kListFlagsAt) > 3 ||
              !v.zero(28, fp::kResultHeader)) {
            return "invalid flow measurement result";
          }
          if (step != fp::kFrames) {
            if (!v.zero(fp::kFramesAt, 28) || !v.zero(fp::kResultHeader, v.size)) {
              return "invalid absent flow measurement fields";
            }
            const std::uint32_t child = v.u32(fp::kChildAt);
            // The index is tested before the child's state is read on the next line; the other way
            // round, a bad index would read outside the packet.
            if (child >= count || !isInFlow(w.children[child])) return "invalid flow child continuation";
            const std::uint32_t answered = get32(state(child));
            if (step == fp::kAskExtent && (answered & fp::kExtentAnswered) != 0) return "invalid repeated flow extent query";
            if (step == fp::kAskMeasure && (answered & fp::kMeasureAnswered) != 0) return "invalid repeated flow measurement";
            return "";
          }
          const std::uint32_t listFlags = v.u32(fp::kListFlagsAt);
          if (v.u32(fp::kChildAt) != 0 || ((listFlags & 1u) == 0 && v.u32(fp::kListCountAt) != 0) ||
              ((listFlags & 2u) == 0 && v.u32(fp::kListRowExtentAt) != 0)) {
            return "invalid absent flow measurement fields";
          }
          const std::uint32_t frames = v.u32(fp::kFramesAt);
          // Holding the frames to the number of plain children also keeps the reads below inside
          // the answer buffer, which has room for one frame per child. A scroll flow has no list
          // facts to report.
          if ((scrollFlow && listFlags != 0) || frames > plain) return "invalid flow allocation length or mode";
          for (std::uint32_t k = 0; k < frames; ++k) {
            const std::size_t f = fp::kResultHeader + std::size_t{k} * fp::kFrame;
            const std::uint32_t child = v.u32(f + fp::kFrameChildAt);
            // The placed bit, set just below, refuses a second frame for the same child, which
            // would otherwise give it two nodes.
            if (child >= count || !isInFlow(w.children[child]) || (get32(state(child)) & kPlaced) != 0) {
              return "invalid flow frame admission";
            }
            put32(state(child), get32(state(child)) | kPlaced);
            const std::uint32_t flags = v.u32(f + fp::kFrameFlagsAt);
            // Flag 1 says that the frame carries a list index and count. That has a meaning for
            // virtual rows alone, and without the flag the rest of the record has to be 0.
            if (flags > 1 || (flags == 1 && scrollFlow)) return "invalid flow frame flags";
            if (flags == 0 && !v.zero(f + fp::kFrameIndexAt, f + fp::kFrame)) {
              return "invalid absent flow measurement fields";
            }
          }
          const std::size_t end = fp::kResultHeader + std::size_t{frames} * fp::kFrame;
          return v.zero(end, v.size) ? "" : "invalid absent flow measurement fields";
        });
    const std::uint32_t step = get32(a + fp::kStepAt);
    if (step == fp::kFrames) break;
    const std::uint32_t i = get32(a + fp::kChildAt);
    const WidgetNode& child = w.children[i];
    std::uint8_t* e = q + fp::kHeader + std::size_t{i} * fp::kEntry;
    if (step == fp::kAskExtent) {
      // Measures on demand: only the children the hook asks about cost a measurement. The answered
      // bit is set along with the value, so that a 0 in the entry can be told from an extent not
      // yet measured.
      putF(e + fp::kExtentAt, measureRowExtentOf(child, c, at.depth + 1, content.width));
      put32(state(i), get32(state(i)) | fp::kExtentAnswered);
    } else {
      const Size s = measureIntrinsicSize(child, c, 0);
      putF(e + fp::kIntrinsicAt, s.width);
      putF(e + fp::kIntrinsicAt + 4, s.height);
      put32(state(i), get32(state(i)) | fp::kMeasureAnswered);
    }
  }
  const std::uint32_t listFlags = get32(a + fp::kListFlagsAt);
  // Bit 0 of the list flags brings a list count and bit 1 a row extent. Each is written to the
  // list's own node only if its bit is set; otherwise the node keeps what it copied from the
  // widget.
  if (listFlags != 0) {
    WidgetNode& own = at.nodes.nodes[at.parentIndex];
    if ((listFlags & 1u) != 0) {
      own.listCount = get32(a + fp::kListCountAt);
      own.listCountPresent = 1;
    }
    if ((listFlags & 2u) != 0) own.rowExtent = getF(a + fp::kListRowExtentAt);
  }
  const std::uint32_t frames = get32(a + fp::kFramesAt);
  // The frames are placed in the order of the answer, so the hook also decides the order of the
  // nodes. Children it leaves out get no node.
  for (std::uint32_t k = 0; k < frames; ++k) {
    const std::uint8_t* f = a + fp::kResultHeader + std::size_t{k} * fp::kFrame;
    WidgetNode copy = w.children[get32(f + fp::kFrameChildAt)];
    if (get32(f + fp::kFrameFlagsAt) == 1) {
      copy.listIndex = get32(f + fp::kFrameIndexAt);
      copy.listIndexPresent = 1;
      copy.listCount = get32(f + fp::kFrameCountAt);
      copy.listCountPresent = 1;
    }
    const WidgetRect frame{getF(f + fp::kFrameRectAt), getF(f + fp::kFrameRectAt + 4), getF(f + fp::kFrameRectAt + 8),
                           getF(f + fp::kFrameRectAt + 12)};
    if (const PlatformError e = at.place(copy, frame); e != PlatformError::Success) return e;
  }
  return PlatformError::Success;
}

// The scroll flow and virtual rows planned by the measurement hook: what the built-in rules
// measure is measured first and handed over in the children's entries; the hook answers each
// child's frame (or that it is not placed) in one call.
PlatformError layoutPlannedFlow(const WidgetNode& w, WidgetRect content, const Placement& at,
                                std::uint8_t purpose) noexcept {
  namespace pf = flow_plan;
  const LayoutContext& c = at.context;
  // Child counts are sent as 32-bit values, so a larger one stops here.
  if (w.childCount > UINT32_MAX) frameworkPanic("virtual flow child count exceeds wire range");
  const std::uint64_t count = w.childCount;
  const bool scrollFlow = purpose == pf::kScrollFlow;
  const std::string_view failure = scrollFlow ? "scroll flow allocation failed" : "virtual row allocation failed";
  const std::size_t size = pf::kHeader + count * pf::kEntry;
  const std::size_t resultSize = pf::kResultHeader + count * pf::kRecord;
  internal::PacketBuffer<pf::kLocalPacket> request(size, failure);
  internal::PacketBuffer<pf::kLocalPacket> result(resultSize, failure);
  std::uint8_t* q = request.data();
  std::uint8_t* a = result.data();
  std::memset(q, 0, size);
  std::uint32_t plain = 0;
  for (std::uint64_t i = 0; i < count; ++i) plain += isInFlow(w.children[i]) ? 1u : 0u;
  // The same condition that makes layoutVirtualRows stack around an anchor. In that case the row
  // heights are needed; otherwise the hook can work with one common extent.
  const bool declaredExtent = !scrollFlow && w.contentExtent > 0.0f && w.itemCount != 0;
  q[0] = pf::kProgram;
  q[pf::kPurposeAt] = purpose;
  // Bit 1 says that an item count is set and bit 2 that a content extent is set. The hook gets
  // these tests already made, beside the raw values.
  q[pf::kOptionsAt] = static_cast<std::uint8_t>((w.itemCount != 0 ? 2u : 0u) | (w.contentExtent > 0.0f ? 4u : 0u));
  put32(q + pf::kCountAt, static_cast<std::uint32_t>(count));
  const float rect[4] = {content.x, content.y, content.width, content.height};
  std::memcpy(q + pf::kContentAt, rect, sizeof rect);
  putF(q + pf::kSpacingAt, w.spacing);
  putF(q + pf::kRowExtentAt, w.rowExtent);
  putF(q + pf::kViewportAt, content.height);
  putF(q + pf::kValueAt, w.value);
  put64(q + pf::kItemCountAt, w.itemCount);
  put64(q + pf::kLeadingAt, w.leadingItemCount);
  putF(q + pf::kContentExtentAt, w.contentExtent);
  put32(q + pf::kInFlowAt, plain);
  put64(q + pf::kAnchorItemAt, w.anchorItemIndex);
  putF(q + pf::kAnchorOffsetAt, w.anchorOffset);
  putF(q + pf::kScrollXAt, w.scrollX);
  put64(q + pf::kOverscanAt, w.overscan);
  q[pf::kAxesAt] = static_cast<std::uint8_t>(w.scrollAxes & 3u);
  bool first = true;
  for (std::uint64_t i = 0; i < count; ++i) {
    const WidgetNode& child = w.children[i];
    // A child outside the flow leaves its entry all 0 but keeps its slot, so entries and answer
    // records stay lined up with the child indexes.
    if (!isInFlow(child)) continue;
    std::uint8_t* e = q + pf::kHeader + i * pf::kEntry;
    put32(e + pf::kEntryFlowAt, 1);
    put32(e + pf::kEntryKindAt, kindOf(child));
    const float box[8] = {child.frame.x,  child.frame.y,     child.frame.width, child.frame.height,
                          child.minWidth, child.minHeight,   child.maxWidth,    child.maxHeight};
    std::memcpy(e + pf::kEntryFrameAt, box, sizeof box);
    put32(e + pf::kEntryStretchAt, isStretchKind12(child) && fills(c) ? 2u : 0u);
    std::uint32_t measured = 0;
    // Measures only what the built-in rules would: in a scroll flow the children without a
    // declared width, when sideways scrolling is possible; in a list with equal steps just the
    // first row in flow, and that only when neither the list nor the row gives an extent.
    const bool intrinsic = scrollFlow ? (w.scrollAxes & 3u) != 0 && !(child.frame.width > 0.0f)
                                      : !declaredExtent && first && !(w.rowExtent > 0.0f) && !(child.frame.height > 0.0f);
    if (intrinsic) {
      const Size s = measureIntrinsicSize(child, c, 0);
      putF(e + pf::kEntryIntrinsicAt, s.width);
      putF(e + pf::kEntryIntrinsicAt + 4, s.height);
      measured |= pf::kIntrinsicMeasured;
    }
    if (declaredExtent && !(child.frame.height > 0.0f)) {
      putF(e + pf::kEntryRowExtentAt, measureRowExtentOf(child, c, at.depth + 1, content.width));
      measured |= pf::kRowExtentMeasured;
    }
    // Tells the hook which of the measured fields hold a real value, since a measured size of 0
    // looks the same as an empty field.
    put32(e + pf::kEntryMeasuredAt, measured);
    first = false;
  }
  callCompiledHook(
      layoutHookFunction(c.measurementHook), q, size, std::span<std::uint8_t>(a, resultSize),
      exactAnswer("invalid compiled virtual flow plan"), [&](CompiledAnswerView v) -> std::string_view {
        constexpr std::string_view broken = "invalid compiled virtual flow plan";
        const std::uint32_t listFlags = v.u32(pf::kListFlagsAt);
        // The answer has to repeat the child count. A value whose list flag is not set has to be
        // 0, and a scroll flow may not set list flags at all.
        if (v.u32(0) != count || listFlags > 3 || (scrollFlow && listFlags != 0) || !v.zero(16, pf::kResultHeader) ||
            ((listFlags & 1u) == 0 && v.u32(pf::kListCountAt) != 0) ||
            ((listFlags & 2u) == 0 && v.u32(pf::kListRowExtentAt) != 0)) {
          return broken;
        }
        for (std::uint64_t i = 0; i < count; ++i) {
          const std::size_t r = pf::kResultHeader + i * pf::kRecord;
          const std::uint32_t flags = v.u32(r + pf::kRecordFlagsAt);
          // Flags of 0 mean that the child is not placed, and then the whole record has to be
          // empty.
          if (flags == 0) {
            if (!v.zero(r, r + pf::kRecord)) return broken;
            continue;
          }
          // A placed record needs the placed flag and a child in flow. An index and count are
          // accepted only with the list-position flag, and that flag only for virtual rows.
          if (flags > 3 || (flags & pf::kPlaced) == 0 || !isInFlow(w.children[i]) ||
              ((flags & pf::kListPosition) != 0 && scrollFlow) || !v.zero(r + 28, r + pf::kRecord) ||
              ((flags & pf::kListPosition) == 0 && (v.u32(r + pf::kRecordIndexAt) != 0 || v.u32(r + pf::kRecordCountAt) != 0))) {
            return broken;
          }
        }
        return "";
      });
  const std::uint32_t listFlags = get32(a + pf::kListFlagsAt);
  if (listFlags != 0) {
    WidgetNode& own = at.nodes.nodes[at.parentIndex];
    if ((listFlags & 1u) != 0) {
      own.listCount = get32(a + pf::kListCountAt);
      own.listCountPresent = 1;
    }
    if ((listFlags & 2u) != 0) own.rowExtent = getF(a + pf::kListRowExtentAt);
  }
  // The records are read by child index, so the nodes follow the order of the children. The flow
  // program differs here: its frames come in an order the hook picks.
  for (std::uint64_t i = 0; i < count; ++i) {
    const std::uint8_t* r = a + pf::kResultHeader + i * pf::kRecord;
    const std::uint32_t flags = get32(r + pf::kRecordFlagsAt);
    if (flags == 0) continue;
    WidgetNode copy = w.children[i];
    if ((flags & pf::kListPosition) != 0) {
      copy.listIndex = get32(r + pf::kRecordIndexAt);
      copy.listIndexPresent = 1;
      copy.listCount = get32(r + pf::kRecordCountAt);
      copy.listCountPresent = 1;
    }
    const WidgetRect frame{getF(r + pf::kRecordRectAt), getF(r + pf::kRecordRectAt + 4), getF(r + pf::kRecordRectAt + 8),
                           getF(r + pf::kRecordRectAt + 12)};
    if (const PlatformError e = at.place(copy, frame); e != PlatformError::Success) return e;
  }
  return PlatformError::Success;
}

// Both grids through the grid-frame hook: its plan, then each placed child's cell.
PlatformError layoutCompiledGrid(const WidgetNode& w, WidgetRect content, const Placement& at, bool virtualGrid,
                                 std::uint64_t n, float rowExtent) noexcept {
  const ExtensionHook hook = layoutHookFunction(at.context.gridHook);
  const float g = maxf(w.spacing, 0.0f);
  const std::uint8_t mode = virtualGrid ? 1 : 0;
  // One call fixes the columns, the cell size and the range of rows to place; the loop below then
  // asks the hook once more for the frame of each child in that range.
  const GridPlan plan = queryGridPlan(hook, GridPlanRequest{mode, n, w.columns, w.overscan, content, g, rowExtent, w.value});
  if (virtualGrid) {
    WidgetNode& own = at.nodes.nodes[at.parentIndex];
    own.rowExtent = plan.cellHeight;
    // The grid's own node counts rows, while the children's nodes are marked with their ordinal
    // among all n children.
    own.listCount = plan.rows;
    own.listCountPresent = 1;
  }
  std::uint64_t k = 0;
  for (std::uint64_t i = 0; i < w.childCount; ++i) {
    const WidgetNode& child = w.children[i];
    if (!isInFlow(child)) continue;
    // Taken before the range test, so children in rows that are not placed still take up their
    // cells.
    const std::uint64_t ordinal = k++;
    const std::uint64_t row = ordinal / plan.columns;
    if (row < plan.start || row >= plan.end) continue;
    // Passes both the cell size and the step to the next cell. The step is the size plus the gap
    // across and plus the plan's row spacing down.
    const GridCellRequest cell{mode,
                               isStretchKind12(child) && fills(at.context),
                               saturated32(ordinal),
                               static_cast<std::uint32_t>(ordinal % plan.columns),
                               saturated32(row),
                               content,
                               plan.cellWidth,
                               plan.cellHeight,
                               plan.cellWidth + g,
                               plan.cellHeight + plan.rowSpacing,
                               plan.elasticOffset};
    WidgetNode copy = child;
    if (virtualGrid) markListPosition(copy, ordinal, n);
    if (const PlatformError e = at.place(copy, compiledGridCell(hook, cell, child)); e != PlatformError::Success) {
      return e;
    }
  }
  return PlatformError::Success;
}

// Both grids through the flow-measurement hook's grid program.
PlatformError layoutMeasuredGrid(const WidgetNode& w, WidgetRect content, const Placement& at, bool virtualGrid) noexcept {
  namespace gm = grid_program;
  const LayoutContext& c = at.context;
  // The child count is a 32-bit field in the packet, so a larger one cannot be sent.
  if (w.childCount > UINT32_MAX) frameworkPanic("grid measurement count exceeds wire range");
  const std::uint64_t count = w.childCount;
  std::uint64_t plain = 0;
  for (std::uint64_t i = 0; i < count; ++i) plain += isInFlow(w.children[i]) ? 1 : 0;
  const std::size_t size = gm::kHeader + count * gm::kEntry;
  const std::size_t resultSize = gm::kResultHeader + count * gm::kFrame;
  internal::PacketBuffer<gm::kLocalPacket> request(size, "grid measurement allocation failed");
  internal::PacketBuffer<gm::kLocalPacket> result(resultSize, "grid measurement allocation failed");
  std::uint8_t* q = request.data();
  std::uint8_t* a = result.data();
  std::memset(q, 0, size);
  put16(q, gm::kOperation);
  q[gm::kFloatFlagsAt] = layoutProgramFloatFlags();
  q[gm::kModeAt] = virtualGrid ? 1 : 0;
  put32(q + gm::kCountAt, static_cast<std::uint32_t>(count));
  put16(q + gm::kFourAt, 4);
  q[gm::kFlagsAt] = static_cast<std::uint8_t>((virtualGrid ? 1u : 0u) | ((layoutProgramFloatFlags() & 12u) != 0 ? 2u : 0u));
  put32(q + gm::kPlainAt, static_cast<std::uint32_t>(plain));
  put64(q + gm::kColumnsAt, w.columns);
  putF(q + gm::kGapAt, w.spacing);
  putF(q + gm::kOffsetAt, w.value);
  const float rect[4] = {content.x, content.y, content.width, content.height};
  std::memcpy(q + gm::kContentAt, rect, sizeof rect);
  putF(q + gm::kRowExtentAt, w.rowExtent);
  // The overscan field is 32 bits wide here, so a larger value is held at the maximum instead of
  // being cut off.
  put32(q + gm::kOverscanAt, saturated32(w.overscan));
  for (std::uint64_t i = 0; i < count; ++i) {
    const WidgetNode& child = w.children[i];
    std::uint8_t* e = q + gm::kHeader + i * gm::kEntry;
    put32(e + gm::kPlainFlagAt, isInFlow(child) ? 1u : 0u);
    put32(e + gm::kStretchAt, isStretchKind12(child) && fills(c) ? 2u : 0u);
    const float box[8] = {child.frame.x,  child.frame.y,  child.frame.width, child.frame.height,
                          child.minWidth, child.maxWidth, child.minHeight,   child.maxHeight};
    std::memcpy(e + gm::kChildOffsetAt, box, sizeof box);
  }
  const ExtensionHook hook = layoutHookFunction(c.flowHook);
  // Step 1 asks for the natural height of one child and step 0 delivers the frames. Each child can
  // be asked about once, so the loop has at most one question round per child in flow.
  for (;;) {
    callCompiledHook(hook, q, size, std::span<std::uint8_t>(a, resultSize),
                     exactAnswer("invalid grid frame length or admission"), [&](CompiledAnswerView v) -> std::string_view {
                       const std::uint32_t step = v.u32(gm::kStepAt);
                       if (v.u32(gm::kVersionAt) != 1 || step > 1 || !v.zero(24, gm::kResultHeader)) {
                         return "invalid grid measurement result";
                       }
                       if (step == 1) {
                         const std::uint32_t child = v.u32(gm::kChildAt);
                         if (!v.zero(12, gm::kResultHeader) || !v.zero(gm::kResultHeader, v.size)) {
                           return "invalid absent flow measurement fields";
                         }
                         // The range test stands first, because the entry read after it is found
                         // through the child's index.
                         if (child >= count || !isInFlow(w.children[child]) ||
                             get32(q + gm::kHeader + std::size_t{child} * gm::kEntry + gm::kAnsweredAt) != 0) {
                           return "invalid grid measurement continuation";
                         }
                         return "";
                       }
                       const std::uint32_t frames = v.u32(gm::kFramesAt);
                       if (v.u32(gm::kChildAt) != 0 || (!virtualGrid && !v.zero(16, 24))) {
                         return "invalid absent flow measurement fields";
                       }
                       if (frames > plain) return "invalid grid frame length or admission";
                       for (std::uint32_t k = 0; k < frames; ++k) {
                         const std::size_t f = gm::kResultHeader + std::size_t{k} * gm::kFrame;
                         const std::uint32_t child = v.u32(f + gm::kFrameChildAt);
                         if (child >= count || !isInFlow(w.children[child])) return "invalid grid frame identity";
                         // Compares each frame with the ones before it to refuse a child named
                         // twice. The inner read takes the first word of a record, so it depends
                         // on the child index being stored there. The cost grows with the square
                         // of the frame count.
                         for (std::uint32_t j = 0; j < k; ++j) {
                           if (v.u32(gm::kResultHeader + std::size_t{j} * gm::kFrame) == child) {
                             return "invalid grid frame identity";
                           }
                         }
                         const std::uint32_t flags = v.u32(f + gm::kFrameFlagsAt);
                         if (flags > 1 || (flags == 1 && !virtualGrid) || !v.zero(f + 24, f + gm::kFrame)) {
                           return "invalid grid frame flags";
                         }
                       }
                       const std::size_t end = gm::kResultHeader + std::size_t{frames} * gm::kFrame;
                       return v.zero(end, v.size) ? "" : "invalid absent flow measurement fields";
                     });
    if (get32(a + gm::kStepAt) == 0) break;
    const std::uint32_t i = get32(a + gm::kChildAt);
    std::uint8_t* e = q + gm::kHeader + std::size_t{i} * gm::kEntry;
    // Only the height is handed over. The answered word is set with it, which makes a second
    // question about this child invalid.
    putF(e + gm::kIntrinsicAt, measureIntrinsicSize(w.children[i], c, 0).height);
    put32(e + gm::kAnsweredAt, 1);
  }
  if (virtualGrid) {
    WidgetNode& own = at.nodes.nodes[at.parentIndex];
    own.rowExtent = getF(a + gm::kGridRowExtentAt);
    own.listCount = get32(a + gm::kGridRowsAt);
    own.listCountPresent = 1;
  }
  const std::uint32_t frames = get32(a + gm::kFramesAt);
  for (std::uint32_t k = 0; k < frames; ++k) {
    const std::uint8_t* f = a + gm::kResultHeader + std::size_t{k} * gm::kFrame;
    const std::uint32_t i = get32(f + gm::kFrameChildAt);
    WidgetNode copy = w.children[i];
    if (get32(f + gm::kFrameFlagsAt) == 1) {
      // The child's ordinal among the plain children and their count.
      std::uint64_t ordinal = 0;
      // Recounted for each frame, because the frames may come in an order other than that of the
      // children and a running counter would then be wrong.
      for (std::uint64_t j = 0; j < i; ++j) ordinal += isInFlow(w.children[j]) ? 1 : 0;
      markListPosition(copy, ordinal, plain);
    }
    const WidgetRect frame{getF(f + gm::kFrameRectAt), getF(f + gm::kFrameRectAt + 4), getF(f + gm::kFrameRectAt + 8),
                           getF(f + gm::kFrameRectAt + 12)};
    if (const PlatformError e = at.place(copy, frame); e != PlatformError::Success) return e;
  }
  return PlatformError::Success;
}

// Lays out like the plain grid but with a row height that does not depend on the content height,
// and places only the children whose row lies in the computed window.
PlatformError layoutVirtualGrid(const WidgetNode& w, WidgetRect content, const Placement& at) noexcept {
  if (at.context.flowHook != nullptr) return layoutMeasuredGrid(w, content, at, true);
  std::uint64_t n = 0;
  for (std::uint64_t i = 0; i < w.childCount; ++i) n += isInFlow(w.children[i]) ? 1 : 0;
  if (n == 0) return PlatformError::Success;
  const std::uint64_t cols = w.columns != 0 ? w.columns : n;
  const std::uint64_t rows = (n - 1) / cols + 1;
  const float g = maxf(w.spacing, 0.0f);
  const float cw = maxf(content.width - g * static_cast<float>(cols - 1), 0.0f) / static_cast<float>(cols);
  float extent = w.rowExtent;
  if (!(extent > 0.0f)) {
    extent = 0.0f;
    std::uint64_t seen = 0;
    // Looks at the children of the first row only and takes the tallest: with 3 columns and
    // heights of 20, 35 and 28 the row extent is 35. Later rows are not measured and get the same
    // step.
    for (std::uint64_t i = 0; i < w.childCount && seen < cols; ++i) {
      const WidgetNode& child = w.children[i];
      if (!isInFlow(child)) continue;
      ++seen;
      const float h = child.frame.height > 0.0f ? child.frame.height : measureIntrinsicSize(child, at.context, 0).height;
      extent = maxf(extent, limit0(h, child.minHeight, child.maxHeight));
    }
  }
  // The grid hook gets the measured extent. It cannot be asked earlier, because the plan request
  // carries this value.
  if (at.context.gridHook != nullptr) return layoutCompiledGrid(w, content, at, true, n, extent);
  // The window counts rows, not children, so the item total passed here is the number of rows.
  const VirtualWindow window = computeVirtualWindow({rows, w.overscan, extent, g, content.height, w.value});
  WidgetNode& own = at.nodes.nodes[at.parentIndex];
  own.rowExtent = window.itemExtent;
  own.listCount = saturated32(rows);
  own.listCountPresent = 1;
  std::uint64_t k = 0;
  for (std::uint64_t i = 0; i < w.childCount; ++i) {
    const WidgetNode& child = w.children[i];
    if (!isInFlow(child)) continue;
    // Counted before the window test so that column and row stay right for the children that are
    // placed.
    const std::uint64_t ordinal = k++;
    const std::uint64_t row = ordinal / cols;
    if (row < window.startIndex || row >= window.endIndex) continue;
    float width = child.frame.width > 0.0f ? child.frame.width : cw;
    if (isStretchKind12(child) && fills(at.context)) width = maxf(width, maxf(cw - child.frame.x, 0.0f));
    width = limit(width, child.minWidth, child.maxWidth);
    const float height = limit(child.frame.height > 0.0f ? child.frame.height : window.itemExtent, child.minHeight,
                               child.maxHeight);
    WidgetNode copy = child;
    // A child is marked with its place among all the children in flow, whereas the grid's node
    // above holds the number of rows.
    markListPosition(copy, ordinal, n);
    const WidgetRect frame{content.x + child.frame.x + (cw + g) * static_cast<float>(ordinal % cols),
                           content.y + child.frame.y + (window.itemExtent + window.spacing) * static_cast<float>(row) -
                               window.elasticOffset,
                           width, height};
    if (const PlatformError e = at.place(copy, frame); e != PlatformError::Success) return e;
  }
  return PlatformError::Success;
}

// --- Anchored children and spans ---

PlatformError layoutAnchoredChildren(const WidgetNode& w, WidgetRect target, WidgetRect bounds, const Placement& at) noexcept {
  // Target is the box the children hang on and bounds the box they have to stay in. The hook path
  // hands over both and receives placements in anchor mode.
  if (programHook(at.context) != nullptr) {
    LayoutProgramInputs in{LayoutProgramKind::anchor, target};
    in.secondRect = bounds;
    in.children = w.children;
    in.childCount = w.childCount;
    return runPlacementProgram(in, bounds, at);
  }
  for (std::uint64_t i = 0; i < w.childCount; ++i) {
    const WidgetNode& child = w.children[i];
    // An overlay child may be anchored too, but layoutWidget has already placed it on the surface;
    // without this test it would get a second node.
    if (child.anchored == 0 || isOverlayKind(child.kind)) continue;
    const WidgetRect frame = computeAnchorFrame(child, target, bounds, at.context);
    if (const PlatformError e = at.place(child, frame); e != PlatformError::Success) return e;
  }
  return PlatformError::Success;
}

// With a widget metric owner in the context the size comes from widgetFontSize; otherwise it is
// picked from the three theme sizes by kind and size class.
float spanFontSize(const WidgetNode& w, const LayoutContext& c) noexcept {
  if (c.widgetMetricOwner != nullptr) return widgetFontSize(w, c);
  return textSizeForClass(c.fontSize, c.headingFontSize, c.displayFontSize, w.kind, w.sizeClass);
}

// Gathers the font, hook and wrapping settings for measuring a paragraph at a given width. The
// widget's bit is a no-wrap switch while the parameter asks for wrapping, so it is turned round
// here.
TextLayoutParams spanLayoutParams(const WidgetNode& w, const LayoutContext& c, float fontSize, float width) noexcept {
  TextLayoutParams p;
  p.textFamily = c.textFamily;
  p.monoFamily = c.monoFamily;
  p.familyOverride = c.familyOverride;
  p.familyOverridePresent = c.familyOverridePresent;
  p.measurer = c.hostTextMeasurer;
  p.scalarTextHook = c.scalarTextHook;
  p.measuredTextHook = c.measuredTextHook;
  p.fontSize = fontSize;
  p.maxWidth = width;
  p.wrap = (w.noWrap & 1u) != 0 ? 0 : 1;
  p.align = static_cast<std::uint8_t>(w.textAlignment & 3u);
  return p;
}

// The frame of a run's embedded child: the bounding box of the run's line pieces; a run without
// pieces (or with a second piece when there is no line height) gives an empty box at the origin.
LayoutProgramServices::Bounds runBox(const LineItem* items, const ParagraphLayout& para, std::uint64_t r,
                                     WidgetRect text) noexcept {
  const float lh = para.lineHeight;
  WidgetRect box{text.x, text.y, 0.0f, 0.0f};
  bool any = false;
  // Goes through all the pieces because a run that wraps has several, on different lines. A
  // piece's top is its line number times the line height.
  for (std::uint64_t k = 0; k < para.itemCount; ++k) {
    const LineItem& item = items[k];
    if (item.run != r) continue;
    const WidgetRect piece{text.x + item.x, text.y + static_cast<float>(item.line) * lh, item.width, lh};
    if (!any) {
      box = piece;
      any = true;
    } else if (!(lh > 0.0f)) {
      box = {text.x, text.y, 0.0f, 0.0f};
    } else if (!(box.width > 0.0f) || !(box.height > 0.0f)) {
      // A box that is still empty is replaced by the next piece and not merged with it; a merge
      // would pull in the position of a piece that has no width.
      box = piece.width > 0.0f ? piece : WidgetRect{text.x, text.y, 0.0f, 0.0f};
    } else if (piece.width > 0.0f) {
      const float left = minf(box.x, piece.x);
      const float top = minf(box.y, piece.y);
      const float right = maxf(box.x + box.width, piece.x + piece.width);
      const float bottom = maxf(box.y + box.height, piece.y + piece.height);
      box = {left, top, right - left, bottom - top};
    }
  }
  return {box, any};
}

class SpanServices final : public LayoutProgramServices {
 public:
  // Holds a pointer to the items and a reference to the paragraph, both owned by the caller, so
  // they have to stay alive until the program has finished asking.
  SpanServices(const LineItem* items, const ParagraphLayout& para, WidgetRect text, LayoutHook boundsHook) noexcept
      : items_(items), para_(para), text_(text), boundsHook_(boundsHook) {}
  Bounds spanBounds(std::uint32_t run) noexcept override {
    if (boundsHook_ != nullptr) {
      const WidgetRect r =
          compiledSpanBounds(layoutHookFunction(boundsHook_), items_, para_.itemCount, para_.lineHeight, run, text_);
      // The hook returns just a rectangle, so a run counts as present when its box has a width or
      // a height.
      return {r, r.width != 0.0f || r.height != 0.0f};
    }
    return runBox(items_, para_, run, text_);
  }
  float splitFraction(float, float, float, float) noexcept override { return 0.0f; }

 private:
  const LineItem* items_;
  const ParagraphLayout& para_;
  WidgetRect text_;
  LayoutHook boundsHook_;
};

// Places the children embedded in a text by measuring the paragraph and giving each child the box
// of its run. Without spans there is no paragraph, and the children get no node here.
PlatformError layoutSpanChildren(const WidgetNode& w, WidgetRect content, const Placement& at) noexcept {
  if (w.childCount == 0 || w.spanCount == 0) return PlatformError::Success;
  const LayoutContext& c = at.context;
  WidgetRect text = content;
  // Kind 26 sets aside a column at the left for its numbers, never more than the width there is,
  // so the text box does not turn negative.
  if (kindOf(w) == 26) {
    const float column = minf(text.width, measureNumberColumnWidth(w, c));
    text.x += column;
    text.width -= column;
  }
  // Has an effect on kind 44 only, so it never combines with the column above. It has to come
  // before the boxes are computed, since they are measured from this rectangle's top.
  text = centeredTextRect(w, text, c);
  LineItem items[kParagraphItemCapacity];
  const ParagraphLayout para =
      measureParagraph(w.spans, w.spanCount, spanLayoutParams(w, c, spanFontSize(w, c), text.width), items);
  // A paragraph that cannot be measured stops the layout with its status, because the items would
  // not describe the text.
  if (para.status != PlatformError::Success) return para.status;
  if (programHook(c) != nullptr) {
    LayoutProgramInputs in{LayoutProgramKind::span, text};
    in.value = para.lineHeight;
    in.children = w.children;
    in.childCount = w.childCount;
    in.spans = w.spans;
    in.spanCount = w.spanCount;
    in.items = items;
    in.itemCount = para.itemCount;
    LayoutProgram program(programHook(c), in);
    SpanServices services(items, para, text, c.spanBoundsHook);
    program.run(services);
    return applyLayoutPlacements(program, w.children, surfaceOf(at), at);
  }
  // Children are matched to spans by order: the first span with a child reference belongs to child
  // 0, the next one to child 1. The value of the reference is only tested against 0 and is not
  // used as an index.
  std::uint64_t nextChild = 0;
  for (std::uint64_t r = 0; r < w.spanCount && nextChild < w.childCount; ++r) {
    if (w.spans[r].childReference == 0) continue;
    // The counter moves on before the flow test, so a child outside the flow uses up its span and
    // the later pairs stay matched.
    const WidgetNode& child = w.children[nextChild++];
    if (!isInFlow(child)) continue;
    const WidgetRect box = runBox(items, para, r, text).rect;
    if (const PlatformError e = at.place(child, box); e != PlatformError::Success) return e;
  }
  // Children left over when the spans run out still get a node, with an empty frame at the start
  // of the text.
  for (std::uint64_t i = nextChild; i < w.childCount; ++i) {
    const WidgetNode& child = w.children[i];
    if (!isInFlow(child)) continue;
    if (const PlatformError e = at.place(child, {text.x, text.y, 0.0f, 0.0f}); e != PlatformError::Success) return e;
  }
  return PlatformError::Success;
}

// --- Axis family ---

enum class AxisVariant { plain, panelRow, fillRow, fillPanelRow };

struct AxisSizes {
  float main;
  bool weighted;
  bool fill;
};

// A kind-46 child in a panel row takes the full row height within its limits, whatever height or
// alignment it has. The other cases follow axisCrossSize.
float crossSizeFor(const WidgetNode& child, bool column, std::uint8_t cross, const LayoutContext& c, float e,
                   AxisVariant variant) noexcept {
  if (!column && kindOf(child) == 46 && (variant == AxisVariant::panelRow || variant == AxisVariant::fillPanelRow)) {
    return limit(e, child.minHeight, child.maxHeight);
  }
  return axisCrossSize(child, column, cross, c, e);
}

// Holds a capped child in a row to 80 percent of the content width: of 500 that is 400, so a main
// size of 480 becomes 400. A minimum width of 450 raises the cap to 450.
float cappedMain(const WidgetNode& child, bool column, float main, float contentWidth) noexcept {
  if (!column && isCappedKind15(child) && contentWidth > 0.0f) {
    return minf(main, maxf(0.8f * contentWidth, maxf(child.minWidth, 0.0f)));
  }
  return main;
}

// The axis program of the wrapped-measurement hook: the children's frames are the hook's, from the
// measurements it asks for (each once per child).
PlatformError layoutCompiledAxis(const WidgetNode& w, WidgetRect content, bool column, float gapIn,
                                 std::uint8_t crossAlign, AxisVariant variant, const Placement& at) noexcept {
  namespace ap = axis_program;
  const LayoutContext& c = at.context;
  if (w.childCount > UINT32_MAX) frameworkPanic("axis child count exceeds wire range");
  const std::uint64_t n = w.childCount;
  const std::size_t size = ap::kHeader + n * ap::kEntry;
  const std::size_t resultSize = ap::kResultHeader + n * ap::kFrame;
  internal::PacketBuffer<ap::kLocalPacket> request(size, "axis measurement allocation failed");
  internal::PacketBuffer<ap::kLocalPacket> result(resultSize, "axis measurement allocation failed");
  std::uint8_t* q = request.data();
  std::uint8_t* a = result.data();
  std::memset(q, 0, size);
  // These two variants are chosen for rows only, which is why the fill size further down can use
  // widths without a test for columns.
  const bool fillRow = variant == AxisVariant::fillRow || variant == AxisVariant::fillPanelRow;
  put16(q, ap::kOperation);
  q[ap::kFloatFlagsAt] = layoutProgramFloatFlags();
  put32(q + ap::kCountAt, static_cast<std::uint32_t>(n));
  put16(q + ap::kProgramAt, 5);
  q[ap::kColumnAt] = column ? 1 : 0;
  q[ap::kMainAlignAt] = static_cast<std::uint8_t>(w.mainAlignment & 3u);
  q[ap::kCrossAlignAt] = static_cast<std::uint8_t>(crossAlign & 3u);
  put32(q + ap::kCountAgainAt, static_cast<std::uint32_t>(n));
  const float rect[4] = {content.x, content.y, content.width, content.height};
  std::memcpy(q + ap::kContentAt, rect, sizeof rect);
  putF(q + ap::kGapAt, gapIn);
  q[ap::kVariantAt] = static_cast<std::uint8_t>(variant);
  for (std::uint64_t i = 0; i < n; ++i) {
    const WidgetNode& child = w.children[i];
    std::uint8_t* e = q + ap::kHeader + i * ap::kEntry;
    // A weight above 0 comes first: a child that could stretch but has a weight takes part in the
    // weighted share instead.
    const bool fill = fillRow && isStretchKind12(child) && !(child.weight > 0.0f);
    put32(e + ap::kFlagsAt, (isInFlow(child) ? 1u : 0u) | (fill ? 2u : 0u) | (isCappedKind15(child) ? 4u : 0u));
    put32(e + ap::kKindAt, kindOf(child));
    // The order is minimums and then maximums, with the weight last. The grid and flow packets
    // order their limits differently.
    const float box[9] = {child.frame.x,   child.frame.y,  child.frame.width, child.frame.height, child.minWidth,
                          child.minHeight, child.maxWidth, child.maxHeight,   child.weight};
    std::memcpy(e + ap::kFrameAt, box, sizeof box);
  }
  const float crossExtent = column ? content.width : content.height;
  const ExtensionHook hook = layoutHookFunction(c.wrappedMeasurementHook);
  // The hook may ask three things about a child: its sizes, whether it holds span content, and its
  // height for a width. Each may be asked once per child, and the loop ends when the answer holds
  // the frames.
  for (;;) {
    callCompiledHook(hook, q, size, std::span<std::uint8_t>(a, resultSize), exactAnswer("invalid axis allocation length"),
                     [&](CompiledAnswerView v) -> std::string_view {
                       const std::uint32_t step = v.u32(ap::kStepAt), child = v.u32(ap::kChildAt);
                       if (v.u32(ap::kVersionAt) != 1 || step > ap::kHeight || !v.zero(16, ap::kResultHeader)) {
                         return "invalid axis coordination result";
                       }
                       if (step == ap::kFrames) {
                         if (child != 0 || v.u32(ap::kArgumentAt) != 0) return "invalid absent measurement fields";
                         // The answer has one frame per child, found by index. The frames of
                         // children outside the flow have to be 0, since they are not read below.
                         for (std::uint64_t i = 0; i < n; ++i) {
                           const std::size_t off = ap::kResultHeader + i * ap::kFrame;
                           if (!isInFlow(w.children[i]) && !v.zero(off, off + ap::kFrame)) {
                             return "invalid absent measurement fields";
                           }
                         }
                         return "";
                       }
                       if (child >= n || !isInFlow(w.children[child])) return "invalid axis child continuation";
                       if (!v.zero(ap::kResultHeader, v.size)) return "invalid absent measurement fields";
                       const std::uint32_t answered =
                           get32(q + ap::kHeader + std::size_t{child} * ap::kEntry + ap::kAnsweredAt);
                       // Bits 1, 2 and 8 mark the three questions as answered. Bit 4 is left out
                       // because it is the result of the span question and not a mark that it was
                       // asked.
                       const std::uint32_t bit = step == ap::kMeasure ? 1u : step == ap::kSpanContent ? 2u : 8u;
                       return (answered & bit) != 0 ? "repeated axis coordination query" : "";
                     });
    const std::uint32_t step = get32(a + ap::kStepAt);
    if (step == ap::kFrames) break;
    const std::uint32_t i = get32(a + ap::kChildAt);
    const WidgetNode& child = w.children[i];
    std::uint8_t* e = q + ap::kHeader + std::size_t{i} * ap::kEntry;
    std::uint32_t answered = get32(e + ap::kAnsweredAt);
    // One question brings the main size, the cross size and the natural width for filling, so that
    // the hook can choose between them without asking again.
    if (step == ap::kMeasure) {
      putF(e + ap::kMainAt, cappedMain(child, column, axisMainSize(child, column, crossAlign, c, crossExtent), content.width));
      putF(e + ap::kCrossAt, crossSizeFor(child, column, crossAlign, c, crossExtent, variant));
      putF(e + ap::kFillAt, limit0(child.frame.width > 0.0f ? child.frame.width : measureIntrinsicSize(child, c, 0).width,
                                   child.minWidth, child.maxWidth));
      answered |= 1u;
    } else if (step == ap::kSpanContent) {
      // Sets the answered mark and, in bit 4, the result itself, so that no can be told from not
      // asked.
      answered |= 2u | (containsSpanContent(child, 0, c) ? 4u : 0u);
    } else {
      // The width comes from the answer, so the hook can settle a column's width first and then
      // ask how tall the child becomes at that width.
      putF(e + ap::kHeightAt, measureHeightForWidth(child, c, 0, getF(a + ap::kArgumentAt)));
      answered |= 8u;
    }
    put32(e + ap::kAnsweredAt, answered);
  }
  for (std::uint64_t i = 0; i < n; ++i) {
    const WidgetNode& child = w.children[i];
    if (!isInFlow(child)) continue;
    const std::uint8_t* f = a + ap::kResultHeader + i * ap::kFrame;
    const WidgetRect frame{getF(f), getF(f + 4), getF(f + 8), getF(f + 12)};
    if (const PlatformError e = at.place(child, frame); e != PlatformError::Success) return e;
  }
  return PlatformError::Success;
}

// A row's or column's plan through the container-plan hook: the children's measurements go in,
// the hook gives the main sizes and then the frames.
PlatformError layoutPlannedAxis(const WidgetNode& w, WidgetRect content, bool column, float gapIn,
                                std::uint8_t crossAlign, AxisVariant variant, const Placement& at) noexcept {
  namespace pl = axis_plan;
  const LayoutContext& c = at.context;
  if (w.childCount > UINT32_MAX) frameworkPanic("container child count exceeds wire range");
  const std::uint64_t n = w.childCount;
  const std::size_t size = pl::kHeader + n * pl::kEntry;
  const std::size_t sizesSize = pl::kAnswerHeader + n * pl::kSizeRecord;
  const std::size_t framesSize = pl::kAnswerHeader + n * pl::kFrameRecord;
  internal::PacketBuffer<4096> request(size, "container layout allocation failed");
  internal::PacketBuffer<4096> result(framesSize, "container layout allocation failed");
  std::uint8_t* q = request.data();
  std::uint8_t* a = result.data();
  std::memset(q, 0, size);
  // Fill treatment belongs to the two fill variants alone; in the others a kind-12 child is
  // measured like any fixed one.
  const bool fillRow = variant == AxisVariant::fillRow || variant == AxisVariant::fillPanelRow;
  const float crossExtent = column ? content.width : content.height;
  put16(q, 5);
  q[pl::kPlanAt] = column ? pl::kColumn : pl::kRow;
  q[pl::kMainAlignAt] = static_cast<std::uint8_t>(w.mainAlignment & 3u);
  q[pl::kCrossAlignAt] = static_cast<std::uint8_t>(crossAlign & 3u);
  put32(q + pl::kCountAt, static_cast<std::uint32_t>(n));
  const float rect[4] = {content.x, content.y, content.width, content.height};
  std::memcpy(q + pl::kContentAt, rect, sizeof rect);
  putF(q + pl::kGapAt, gapIn);
  for (std::uint64_t i = 0; i < n; ++i) {
    const WidgetNode& child = w.children[i];
    if (!isInFlow(child)) continue;
    std::uint8_t* e = q + pl::kHeader + i * pl::kEntry;
    const bool fill = fillRow && isStretchKind12(child) && !(child.weight > 0.0f);
    put32(e + pl::kFlagsAt, 1u | (fill ? 2u : 0u));
    putF(e + pl::kWeightAt, child.weight);
    // Each kind of child sends the size its share starts from: a fill child its natural width, a
    // fixed child its main size. A weighted child sends neither, because its size comes from the
    // free room alone.
    if (fill) {
      putF(e + pl::kFillAt, limit0(child.frame.width > 0.0f ? child.frame.width : measureIntrinsicSize(child, c, 0).width,
                                   child.minWidth, child.maxWidth));
    } else if (!(child.weight > 0.0f)) {
      putF(e + pl::kMainAt,
           cappedMain(child, column, axisMainSize(child, column, crossAlign, c, crossExtent), content.width));
    }
    putF(e + pl::kCrossAt, crossSizeFor(child, column, crossAlign, c, crossExtent, variant));
    // The child's own offset matters only across the axis: x in a column and y in a row. Along the
    // axis the position comes from the children before it.
    putF(e + pl::kOffsetAt, column ? child.frame.x : child.frame.y);
    const float limits[4] = {child.minWidth, child.minHeight, child.maxWidth, child.maxHeight};
    std::memcpy(e + pl::kLimitsAt, limits, sizeof limits);
  }
  const ExtensionHook hook = layoutHookFunction(c.containerPlanHook);
  // Both phases write to the same answer buffer, which is sized for the frames; a size record must
  // therefore not be larger than a frame record. The answer has to repeat the child count.
  auto ask = [&](std::size_t answerSize) {
    callCompiledHook(hook, q, size, std::span<std::uint8_t>(a, answerSize), exactAnswer("invalid compiled container plan"),
                     [&](CompiledAnswerView v) -> std::string_view {
                       return v.u32(0) == n && v.zero(4, pl::kAnswerHeader) ? "" : "invalid compiled container plan";
                     });
  };
  // First phase: the hook gives the main sizes. They are copied into the request before the second
  // call, because that call overwrites the answer buffer. The phase byte then asks for frames
  // based on these sizes.
  ask(sizesSize);
  for (std::uint64_t i = 0; i < n; ++i) {
    putF(q + pl::kHeader + i * pl::kEntry + pl::kPlannedAt, getF(a + pl::kAnswerHeader + i * pl::kSizeRecord));
  }
  q[pl::kPhaseAt] = 1;
  ask(framesSize);
  for (std::uint64_t i = 0; i < n; ++i) {
    const WidgetNode& child = w.children[i];
    if (!isInFlow(child)) continue;
    const std::uint8_t* f = a + pl::kAnswerHeader + i * pl::kFrameRecord;
    if (const PlatformError e = at.place(child, WidgetRect{getF(f), getF(f + 4), getF(f + 8), getF(f + 12)});
        e != PlatformError::Success) {
      return e;
    }
  }
  return PlatformError::Success;
}

// Lays the children in flow along a row or column: it measures the fixed ones, shares the free
// room among fill and weighted children, uses what is left for the main alignment, and then places
// them one after another. The wrapped-measurement hook is asked before the container-plan hook.
PlatformError layoutAxis(const WidgetNode& w, WidgetRect content, bool column, float gapIn, std::uint8_t crossAlign,
                         AxisVariant variant, const Placement& at) noexcept {
  const LayoutContext& c = at.context;
  if (c.wrappedMeasurementHook != nullptr) return layoutCompiledAxis(w, content, column, gapIn, crossAlign, variant, at);
  if (c.containerPlanHook != nullptr) return layoutPlannedAxis(w, content, column, gapIn, crossAlign, variant, at);
  const float mainExtent = column ? content.height : content.width;
  const float crossExtent = column ? content.width : content.height;
  const bool fillRow = variant == AxisVariant::fillRow || variant == AxisVariant::fillPanelRow;
  float gap = maxf(gapIn, 0.0f);
  std::uint64_t n = 0;
  std::uint64_t fillCount = 0;
  float weights = 0.0f;
  // Pass 1: weights and fill children.
  auto isFill = [&](const WidgetNode& child) { return fillRow && isStretchKind12(child) && !(child.weight > 0.0f); };
  for (std::uint64_t i = 0; i < w.childCount; ++i) {
    const WidgetNode& child = w.children[i];
    if (!isInFlow(child)) continue;
    ++n;
    // A child is fill, weighted or fixed and never two of these, so no size is counted twice in
    // the sums below.
    if (isFill(child)) ++fillCount;
    else if (child.weight > 0.0f) weights += child.weight;
  }
  if (n == 0) return PlatformError::Success;
  const unsigned mainAlignment = w.mainAlignment & 3u;
  // The fixed children's total matters only to fill and weighted shares and to a lead that is not
  // 0: fixed children placed from the start are measured once, as they are placed. Otherwise each
  // fixed child is measured here, and the first kMeasuredMains keep their size for the placement.
  const bool needsFixed = fillCount > 0 || weights > 0.0f || mainAlignment == 1 || mainAlignment == 2 ||
                          (mainAlignment == 3 && n > 1);
  auto fixedMain = [&](const WidgetNode& child) {
    return cappedMain(child, column, axisMainSize(child, column, crossAlign, c, crossExtent), content.width);
  };
  constexpr std::uint64_t kMeasuredMains = 64;
  // Indexed by the child's position among all the children, so slots of children that are not
  // fixed stay unset. The placement loop reads a slot only for a fixed child, which is where it
  // was written.
  float measuredMains[kMeasuredMains];
  float fixed = 0.0f;
  if (needsFixed) {
    for (std::uint64_t i = 0; i < w.childCount; ++i) {
      const WidgetNode& child = w.children[i];
      if (!isInFlow(child) || isFill(child) || child.weight > 0.0f) continue;
      const float main = fixedMain(child);
      // Fixed children from index 64 on are added to the total but not kept, and are measured a
      // second time when they are placed.
      if (i < kMeasuredMains) measuredMains[i] = main;
      fixed += main;
    }
  }
  const float gaps = gap * static_cast<float>(n - 1);
  // A row 500 wide with a gap of 10, one fixed child of 100 and two weighted ones has gaps of 20
  // and so 380 free. Overfull rows have 0 free, never less.
  const float free = maxf(mainExtent - fixed - gaps, 0.0f);
  // Fill children take an equal share (at least their natural width); weights share the rest.
  float fillTotal = 0.0f;
  // Divides by fillCount, so it may only be called when there is a fill child. The natural width
  // is a floor for the share, which means that fill children can add up to more than the free
  // room.
  auto fillSize = [&](const WidgetNode& child) {
    const float natural = limit0(child.frame.width > 0.0f ? child.frame.width : measureIntrinsicSize(child, c, 0).width,
                                 child.minWidth, child.maxWidth);
    return limit0(maxf(natural, free / static_cast<float>(fillCount)), child.minWidth, child.maxWidth);
  };
  if (fillCount > 0) {
    for (std::uint64_t i = 0; i < w.childCount; ++i) {
      const WidgetNode& child = w.children[i];
      if (isInFlow(child) && isStretchKind12(child) && !(child.weight > 0.0f)) fillTotal += fillSize(child);
    }
  }
  // Fill children are served before weighted ones. With 300 free and two fill children held to a
  // maximum of 100 each, 100 is left for the weights; without such maximums the fill children take
  // it all.
  const float weightedFree = fillRow ? maxf(free - fillTotal, 0.0f) : free;
  // With 380 free and weights of 1 and 3 the shares are 95 and 285. A share cut by a maximum is
  // not handed on to the other children; it stays as unused room for the main alignment. The
  // callers make sure that weights is above 0.
  auto weightedSize = [&](const WidgetNode& child) {
    const float share = weightedFree * maxf(child.weight, 0.0f) / weights;
    return column ? limit0(share, child.minHeight, child.maxHeight) : limit0(share, child.minWidth, child.maxWidth);
  };
  float weightedTotal = 0.0f;
  if (weights > 0.0f) {
    for (std::uint64_t i = 0; i < w.childCount; ++i) {
      const WidgetNode& child = w.children[i];
      if (!isInFlow(child) || !(child.weight > 0.0f)) continue;
      if (fillRow && isStretchKind12(child) && !(child.weight > 0.0f)) continue;
      weightedTotal += weightedSize(child);
    }
  }
  const float used = fixed + gaps + fillTotal + weightedTotal;
  // What remains after all sizes and gaps. If the children need more than there is, it is 0 and
  // they run over the end.
  float lead = maxf(mainExtent - used, 0.0f);
  switch (w.mainAlignment & 3u) {
    case 3:
      // Spreads the unused room between the children by widening the gap, so 80 left over with 3
      // children adds 40 to each gap. A single child has no gap to widen and stays at the start.
      if (n > 1) gap += lead / static_cast<float>(n - 1);
      lead = 0.0f;
      break;
    case 2: break;
    case 1: lead *= 0.5f; break;
    default: lead = 0.0f; break;
  }
  // Alignment 1 arrives here with half of the unused room, 2 with all of it, and the others with
  // 0.
  float cursor = (column ? content.y : content.x) + lead;
  for (std::uint64_t i = 0; i < w.childCount; ++i) {
    const WidgetNode& child = w.children[i];
    if (!isInFlow(child)) continue;
    float main = 0.0f;
    if (isFill(child)) main = fillSize(child);
    else if (weights > 0.0f && child.weight > 0.0f) main = weightedSize(child);
    else main = needsFixed && i < kMeasuredMains ? measuredMains[i] : fixedMain(child);
    const float s = crossSizeFor(child, column, crossAlign, c, crossExtent, variant);
    float crossOffset = 0.0f;
    // Alignment 3 moves the child to the far edge, but never before the near one. Alignment 2 is
    // not held in that way: a child 60 tall in a row of 40 gets an offset of -10 and runs over
    // evenly on both sides.
    if ((crossAlign & 3u) == 3) crossOffset = maxf(crossExtent - s, 0.0f);
    else if ((crossAlign & 3u) == 2) crossOffset = (crossExtent - s) * 0.5f;
    const float crossPos = (column ? content.x + child.frame.x : content.y + child.frame.y) + crossOffset;
    const WidgetRect frame = column ? WidgetRect{crossPos, cursor, s, main} : WidgetRect{cursor, crossPos, main, s};
    if (const PlatformError e = at.place(child, frame); e != PlatformError::Success) return e;
    cursor += gap + main;
  }
  return PlatformError::Success;
}

// The row programs of capabilities 1 to 3, by the theme switches.
PlatformError layoutRowFamily(const WidgetNode& w, WidgetRect content, LayoutCapability cap, const Placement& at) noexcept {
  const LayoutContext& c = at.context;
  const bool panel = (c.panelTheme & 1u) != 0;
  float gap = w.spacing;
  // The theme's gap is a default: a spacing above 0 on the widget itself wins over it.
  if (cap == LayoutCapability::themedRow && (c.stackGapTheme & 1u) != 0 && !(w.spacing > 0.0f)) gap = maxf(c.stackGap, 0.0f);
  if (cap == LayoutCapability::panelRow && panel) {
    if (!(w.spacing > 0.0f)) gap = maxf(c.panelGap, 0.0f);
    // Passes cross alignment 0 instead of the widget's own, so the children of a panel row take
    // the row's full height unless they declare one.
    return layoutAxis(w, content, false, gap, 0, fills(c) ? AxisVariant::fillPanelRow : AxisVariant::panelRow, at);
  }
  return layoutAxis(w, content, false, gap, w.crossAlignment, fills(c) ? AxisVariant::fillRow : AxisVariant::plain, at);
}

// --- Dispatcher ---

WidgetRect normalised(WidgetRect r) noexcept {
  // A negative size means that the rectangle was given from its far corner: x 100 with width -30
  // becomes x 70 with width 30 and covers the same area.
  if (r.width < 0.0f) {
    r.x += r.width;
    r.width = -r.width;
  }
  if (r.height < 0.0f) {
    r.y += r.height;
    r.height = -r.height;
  }
  return r;
}

// Takes the declared size or else the natural one and applies the limits, the minimum last. The
// fallback is used when the result is 0, negative or not finite, and the limits are not applied to
// it.
float preferredOverlayExtent(float declared, float intrinsic, float minimum, float maximum, float fallback) noexcept {
  float v = declared > 0.0f ? declared : intrinsic;
  if (maximum > 0.0f) v = minf(v, maximum);
  v = maxf(v, minimum);
  return v > 0.0f && std::isfinite(v) ? v : fallback;
}

// Gives an overlay its frame on the surface by kind: 19 is centred, 20 lies along the bottom at
// full width, and the rest stand at the right edge at full height.
WidgetRect overlayFrame(const WidgetNode& w, WidgetRect surfaceIn, WidgetRect available, const LayoutContext& c) noexcept {
  const WidgetRect s = normalised(surfaceIn);
  // Without a surface there is nothing to sit on, so the offered frame is kept. With a hook this
  // case is left for the hook to settle.
  if (c.surfaceFrameHook == nullptr && (!(s.width > 0.0f) || !(s.height > 0.0f))) return available;
  const std::uint8_t kind = kindOf(w);
  const float defaultWidth = kind == 19 ? 420.0f : kind == 20 ? 360.0f : 320.0f;
  const float defaultHeight = kind == 19 ? 220.0f : kind == 20 ? 280.0f : 420.0f;
  // One missing dimension is enough to need the measurement, which is left out when both are
  // declared.
  const bool needIntrinsic = !(w.frame.width > 0.0f) || !(w.frame.height > 0.0f);
  const Size intrinsic = needIntrinsic ? measureIntrinsicSize(w, c, 0) : Size{0.0f, 0.0f};
  if (c.surfaceFrameHook != nullptr) {
    const SurfaceSizes sizes{w.frame.width, w.frame.height, intrinsic.width, intrinsic.height,
                             w.minWidth,    w.minHeight,    w.maxWidth,      w.maxHeight};
    // The hook counts the overlay kinds from 0, so kind 19 is sent as 0 and kind 20 as 1.
    return compiledOverlayFrame(layoutHookFunction(c.surfaceFrameHook), static_cast<std::uint8_t>(kind - 19), s, sizes,
                                available);
  }
  const float pw = preferredOverlayExtent(w.frame.width, intrinsic.width, w.minWidth, w.maxWidth, defaultWidth);
  const float ph = preferredOverlayExtent(w.frame.height, intrinsic.height, w.minHeight, w.maxHeight, defaultHeight);
  if (kind == 19) {
    // The margin is 24, or half the shorter side on a small surface. At 800 by 600 a preferred
    // size of 420 by 220 fits and lands at 190, 190. The lower bound of 1 below keeps the frame
    // from vanishing.
    const float margin = minf(minf(s.width, s.height) * 0.5f, 24.0f);
    const float width = minf(pw, maxf(s.width - 2 * margin, 1.0f));
    const float height = minf(ph, maxf(s.height - 2 * margin, 1.0f));
    return {s.x + (s.width - width) * 0.5f, s.y + (s.height - height) * 0.5f, width, height};
  }
  if (kind == 20) {
    // Held to the surface height, so the top of the overlay does not rise above the surface.
    const float height = minf(maxf(ph, 0.0f), maxf(s.height, 1.0f));
    return {s.x, s.y + s.height - height, maxf(s.width, 1.0f), height};
  }
  const float width = minf(maxf(pw, 0.0f), maxf(s.width, 1.0f));
  return {s.x + s.width - width, s.y, width, maxf(s.height, 1.0f)};
}

PlatformError runProgram(const WidgetNode& w, LayoutCapability cap, WidgetRect content, const Placement& at) noexcept {
  switch (cap) {
    case LayoutCapability::none: return PlatformError::Success;
    case LayoutCapability::row:
    case LayoutCapability::themedRow:
    case LayoutCapability::panelRow: return layoutRowFamily(w, content, cap, at);
    case LayoutCapability::column:
      // Columns have one variant: the panel and fill variants apply to rows, and a stretching
      // child in a column is handled by axisCrossSize.
      return layoutAxis(w, content, true, w.spacing, w.crossAlignment, AxisVariant::plain, at);
    case LayoutCapability::grid: return layoutGrid(w, content, at);
    case LayoutCapability::split: return layoutSplit(w, content, at);
    case LayoutCapability::expander: return layoutExpander(w, content, at);
    case LayoutCapability::titledPanel: return layoutTitledPanel(w, content, at);
    case LayoutCapability::stack: return layoutStack(w, content, at);
    case LayoutCapability::virtualGrid: return layoutVirtualGrid(w, content, at);
    case LayoutCapability::virtualRows: return layoutVirtualRows(w, content, at);
    case LayoutCapability::scrollFlow: return layoutScrollFlow(w, content, at);
    case LayoutCapability::span: return layoutSpanChildren(w, content, at);
  }
  return PlatformError::Success;
}

}  // namespace

// Maps a kind to its layout program when no layout-program hook names one. The virtualized bit
// changes the choice for the kinds 3 to 7 only and is ignored elsewhere.
LayoutCapability layoutCapabilityOf(const WidgetNode& w) noexcept {
  const bool virtualized = (w.virtualized & 1u) != 0;
  switch (kindOf(w)) {
    case 0: case 15: case 16: case 18: case 19: case 20: case 21: case 22: case 23: return LayoutCapability::stack;
    case 1: case 8: case 10: case 11: case 13: case 42: case 43: return LayoutCapability::row;
    case 2: case 24: case 25: case 59: case 60: return LayoutCapability::column;
    case 3: return virtualized ? LayoutCapability::virtualGrid : LayoutCapability::grid;
    case 4: case 5: case 7: return virtualized ? LayoutCapability::virtualRows : LayoutCapability::column;
    case 6: return virtualized ? LayoutCapability::virtualRows : LayoutCapability::scrollFlow;
    case 9: return LayoutCapability::themedRow;
    case 12: return LayoutCapability::panelRow;
    case 14: return LayoutCapability::expander;
    case 17: return LayoutCapability::titledPanel;
    case 26: return LayoutCapability::span;
    // The same kind is a text with embedded children when it has spans and an ordinary row when it
    // has none.
    case 44: return w.spanCount != 0 ? LayoutCapability::span : LayoutCapability::row;
    case 57: return LayoutCapability::split;
    // With no program the children in flow get no nodes, but layoutWidget still places overlay and
    // anchored ones.
    default: return LayoutCapability::none;
  }
}

// Trims a frame sideways so that it does not run under the caption rectangle. Its top and height
// are left alone, even if the caption covers only a part of the height.
WidgetRect avoidCaptionFrame(WidgetRect frame, std::uint8_t captionAvoidance, const LayoutContext& c) noexcept {
  if ((captionAvoidance & 1u) == 0 || c.captionPresent == 0) return frame;
  const WidgetRect cap = normalised(c.captionRect);
  if (c.surfaceFrameHook != nullptr) return compiledCaptionFrame(layoutHookFunction(c.surfaceFrameHook), frame, cap);
  if (!(cap.width > 0.0f) || !(cap.height > 0.0f) || !(frame.width > 0.0f) || !(frame.height > 0.0f)) return frame;
  // The comparisons are strict, so a frame that only touches the caption's edge is not trimmed.
  const bool overlaps = cap.x < frame.x + frame.width && frame.x < cap.x + cap.width && cap.y < frame.y + frame.height &&
                        frame.y < cap.y + cap.height;
  if (!overlaps) return frame;
  const float frameCentre = frame.x + frame.width * 0.5f;
  const float capCentre = cap.x + cap.width * 0.5f;
  WidgetRect out = frame;
  // The caption's centre decides which side gives way. A frame from 0 to 800 with a caption 140
  // wide at 660 ends at 660; with a caption 70 wide at 0 it starts at 70 and is 730 wide.
  if (capCentre >= frameCentre) {
    out.width = minf(cap.x - frame.x, frame.width);
  } else {
    const float right = frame.x + frame.width;
    const float left = minf(cap.x + cap.width, right);
    out.x = left;
    out.width = frame.width - (left - frame.x);
  }
  // A caption that covers the frame's whole width leaves a width of 0, where the subtraction alone
  // could give a negative one.
  out.width = maxf(out.width, 0.0f);
  return out;
}

WidgetRect placeStackChild(WidgetRect content, const WidgetNode& child, const LayoutContext& c) noexcept {
  if (c.containerPlanHook != nullptr) {
    return compiledStackChildFrame(layoutHookFunction(c.containerPlanHook), content, child,
                                   isStretchKind12(child) && fills(c));
  }
  const float x = content.x + child.frame.x;
  const float y = content.y + child.frame.y;
  const float height = limit(child.frame.height > 0.0f ? child.frame.height : content.height, child.minHeight, child.maxHeight);
  float width = limit(child.frame.width > 0.0f ? child.frame.width : content.width, child.minWidth, child.maxWidth);
  if (isStretchKind12(child) && fills(c)) {
    // Widens the child to the content's right edge: in a content width of 300, a declared width of
    // 120 at offset 20 becomes 280. The limits are applied again because the stretch may have gone
    // past the maximum.
    width = limit(maxf(width, maxf(content.x + content.width - x, 0.0f)), child.minWidth, child.maxWidth);
  }
  return {x, y, width, height};
}

namespace {

// A split's ratio through its compiled policy: the answer, checked, replaces the built-in rule.
float askSplitPolicy(SplitPolicy policy, std::uint8_t flags, float stored, float extent, float firstMin,
                     float secondMin) noexcept {
  namespace sp = split_policy;
  // Starts out as zeros, so any byte that is not written below is sent as 0.
  std::uint8_t request[sp::kRequest]{};
  request[sp::kRequestedAt] = (flags & 1u) != 0 ? 1 : 0;
  putF(request + sp::kRatioAt, stored);
  putF(request + sp::kAvailableAt, extent);
  putF(request + sp::kFirstMinimumAt, firstMin);
  putF(request + sp::kSecondMinimumAt, secondMin);
  std::uint8_t answer[sp::kResult];
  callCompiledHook(reinterpret_cast<ExtensionHook>(const_cast<void*>(policy)), request, sizeof request, answer,
                   exactAnswer("invalid compiled split policy result"), [](CompiledAnswerView a) -> std::string_view {
                     const float v = a.f32(0);
                     // The ratio is multiplied with an extent by the caller, so a value outside 0
                     // to 1 or one that is not finite is refused here.
                     return std::isfinite(v) && v >= 0.0f && v <= 1.0f ? "" : "invalid compiled split policy value";
                   });
  return CompiledAnswerView{answer, sizeof answer}.f32(0);
}

}  // namespace

// Settles which part of the extent the first pane gets. The policy is asked for the kinds 57 and
// 58 only; for other kinds it is ignored even if it is set.
float evaluateSplitPolicy(SplitPolicy policy, std::uint8_t kind, std::uint8_t flags, float stored, float extent,
                          float firstMin, float secondMin) noexcept {
  if (policy != nullptr && (kind == 57 || kind == 58))
    return askSplitPolicy(policy, flags, stored, extent, firstMin, secondMin);
  // Bit 0 of the flags asks for the stored ratio to be taken as it is, even at 0. Raising it to
  // 0.0001 keeps it from being read as not set further down, where it would become one half.
  if ((flags & 1u) != 0) stored = maxf(stored, 0.0001f);
  float lo = 0.0f;
  float hi = 1.0f;
  if (extent > 0.0f) {
    // Turns the two minimum widths into a lowest and a highest ratio. With an extent of 400 and
    // minimums of 100 and 120 these are 0.25 and 0.7, so a stored 0.9 comes out as 0.7.
    lo = minf(maxf(maxf(firstMin, 0.0f) / extent, 0.0f), 1.0f);
    hi = minf(maxf(1.0f - maxf(secondMin, 0.0f) / extent, 0.0f), 1.0f);
    // The minimums do not both fit. The panes then share the extent in proportion to them:
    // minimums of 200 and 250 in 300 give 200 / 450, about 0.444. Setting hi to lo makes this the
    // result whatever ratio was stored.
    if (lo > hi) {
      lo = lo / maxf(lo + (1.0f - hi), 0.0001f);
      hi = lo;
    }
  }
  // A ratio of 0, a negative one or one that is not finite counts as not set and becomes one half.
  const float p = stored > 0.0f && std::isfinite(stored) ? minf(stored, 1.0f) : 0.5f;
  return maxf(lo, minf(p, hi));
}

// Hangs a child on a target rectangle, below it or above it, and keeps it inside the bounds. Both
// rectangles are normalised first, because the edges worked out from them have to be in order.
WidgetRect computeAnchorFrame(const WidgetNode& child, WidgetRect targetIn, WidgetRect boundsIn,
                              const LayoutContext& c) noexcept {
  const WidgetRect bounds = normalised(boundsIn);
  const WidgetRect target = normalised(targetIn);
  const float left = bounds.x, top = bounds.y, right = bounds.x + bounds.width, bottom = bounds.y + bounds.height;
  const WidgetAnchor& a = child.anchor;
  float refX = target.x, refY = target.y, tw = target.width, th = target.height;
  if (a.hasPoint != 0) {
    // A point replaces the target by a box without size. It is pulled into the bounds first, so a
    // point outside them still gives a usable place.
    refX = maxf(left, minf(a.pointX, right));
    refY = maxf(top, minf(a.pointY, bottom));
    tw = 0.0f;
    th = 0.0f;
  }
  const bool needIntrinsic = !(child.frame.width > 0.0f) || !(child.frame.height > 0.0f);
  const Size intrinsic = needIntrinsic ? measureIntrinsicSize(child, c, 0) : Size{0.0f, 0.0f};
  if (c.surfaceFrameHook != nullptr) {
    const SurfaceSizes sizes{child.frame.width, child.frame.height, intrinsic.width, intrinsic.height,
                             child.minWidth,    child.minHeight,    child.maxWidth,  child.maxHeight};
    return compiledAnchorFrame(layoutHookFunction(c.surfaceFrameHook), a, bounds, target, sizes);
  }
  const unsigned align = a.xAlignment & 3u;
  float width = child.frame.width > 0.0f ? child.frame.width : intrinsic.width;
  // Alignment 2 makes the child at least as wide as the target. The limits come after this and can
  // make it narrower again, and the bounds have the last word.
  if (align == 2) width = maxf(width, tw);
  if (child.maxWidth > 0.0f) width = minf(width, child.maxWidth);
  width = maxf(width, child.minWidth);
  width = minf(width, bounds.width);
  // Alignment 1 lines up the right edges; the others start at the target's left edge. The next
  // line moves the child back inside the bounds.
  float x = align == 1 ? refX + tw - width : refX;
  x = maxf(left, minf(x, maxf(left, right - width)));
  float height = child.frame.height > 0.0f ? child.frame.height : intrinsic.height;
  if (child.maxHeight > 0.0f) height = minf(height, child.maxHeight);
  height = maxf(height, child.minHeight);
  // Flip to the other side only when it has more room and the preferred side is too small.
  const float gap = maxf(a.gap, 0.0f);
  // The room on each side after the gap, which is negative when the target lies at or beyond that
  // edge. The height is later cut to this room, so such a side gives a height of 0.
  const float below = bottom - (refY + th) - gap;
  const float above = refY - top - gap;
  const bool preferAbove = (a.placement & 1u) != 0;
  const float preferred = preferAbove ? above : below;
  const float other = preferAbove ? below : above;
  // With bounds from 0 to 600, a target at 500 that is 40 tall, a gap of 4 and a child of 200,
  // there are 56 below and 496 above. The child does not fit below and above has more, so it
  // flips.
  const bool placeAbove = (other > preferred && height > preferred) ? !preferAbove : preferAbove;
  // Has to come before y is computed, because a child placed above takes its top from its height:
  // 500 - 4 - 200 gives 296 in that example.
  height = minf(height, maxf(placeAbove ? above : below, 0.0f));
  float y = placeAbove ? refY - gap - height : refY + th + gap;
  y = maxf(top, minf(y, maxf(top, bottom - height)));
  return {x, y, width, height};
}

// Moves a kind-44 text down so that its lines sit in the middle of the box: 20 of text in a height
// of 60 moves by 20. Text taller than the box stays at the top. Only y changes; the height remains
// that of the box.
WidgetRect centeredTextRect(const WidgetNode& w, WidgetRect rect, const LayoutContext& c) noexcept {
  if (kindOf(w) != 44 || w.spanCount == 0 || !(rect.height > 0.0f)) return rect;
  LineItem items[kParagraphItemCapacity];
  const float size = widgetFontSize(w, c);
  const ParagraphLayout para = measureParagraph(w.spans, w.spanCount, spanLayoutParams(w, c, size, rect.width), items);
  rect.y += maxf((rect.height - para.totalHeight) * 0.5f, 0.0f);
  return rect;
}

// Searches the widget and its descendants for a kind 26 or 44 that has spans. axisMainSize uses
// the answer to decide whether a height has to be measured for a given width. With the hook set,
// the whole question goes to it.
bool containsSpanContent(const WidgetNode& w, std::uint64_t depth, const LayoutContext& c) noexcept {
  if (c.wrappedMeasurementHook != nullptr) {
    return compiledSpanContent(layoutHookFunction(c.wrappedMeasurementHook), w, depth, c);
  }
  // Nothing beyond the depth limit is searched, and the answer there is no.
  if (depth >= kLayoutDepthLimit) return false;
  const std::uint8_t kind = kindOf(w);
  if ((kind == 26 || kind == 44) && w.spanCount != 0) return true;
  for (std::uint64_t i = 0; i < w.childCount; ++i) {
    if (containsSpanContent(w.children[i], depth + 1, c)) return true;
  }
  return false;
}

namespace {

// containsSpanContent at depth 0, answered in place for a widget without children when no hook
// decides: only its own spans count.
bool holdsSpanContent(const WidgetNode& w, const LayoutContext& c) noexcept {
  if (w.childCount != 0 || c.wrappedMeasurementHook != nullptr) return containsSpanContent(w, 0, c);
  const std::uint8_t kind = kindOf(w);
  return (kind == 26 || kind == 44) && w.spanCount != 0;
}

}  // namespace

// A child's size along the axis, where e is the extent across it. The result is within the child's
// limits and, because of limit0, is not negative.
float axisMainSize(const WidgetNode& child, bool column, std::uint8_t cross, const LayoutContext& c, float e) noexcept {
  // The height of wrapped text depends on its width, so the cross size is settled first and the
  // height measured for it. A declared height makes this needless.
  if (column && !(child.frame.height > 0.0f) && holdsSpanContent(child, c)) {
    const float width = axisCrossSize(child, column, cross, c, e);
    return limit0(measureHeightForWidth(child, c, 0, width), child.minHeight, child.maxHeight);
  }
  const float declared = column ? child.frame.height : child.frame.width;
  float v = declared;
  if (!(declared > 0.0f)) {
    const Size s = measureIntrinsicSize(child, c, 0);
    // In a row, a kind-53 child takes its natural height as its width. axisCrossSize makes the
    // matching swap, so the two have to be changed together.
    v = column ? s.height : kindOf(child) == 53 ? s.height : s.width;
  }
  return column ? limit0(v, child.minHeight, child.maxHeight) : limit0(v, child.minWidth, child.maxWidth);
}

// A child's size across the axis. The first case that applies wins: in a column stretching, then a
// declared width, then the 80 percent cap; in a row a declared height. After that the cross
// alignment decides.
float axisCrossSize(const WidgetNode& child, bool column, std::uint8_t cross, const LayoutContext& c, float e) noexcept {
  if (column) {
    if (isStretchKind12(child) && fills(c)) {
      return limit(maxf(child.frame.width, maxf(e - child.frame.x, 0.0f)), child.minWidth, child.maxWidth);
    }
    if (child.frame.width > 0.0f) return limit(child.frame.width, child.minWidth, child.maxWidth);
    if (isCappedKind15(child) && e > 0.0f) {
      const float intrinsic = measureIntrinsicSize(child, c, 0).width;
      // For an extent of 500 and a natural width of 450 the cap of 400 applies; a natural width of
      // 300 stays as it is. The minimum width raises both the cap and the result.
      return maxf(child.minWidth, minf(minf(e, intrinsic), maxf(0.8f * e, maxf(child.minWidth, 0.0f))));
    }
  } else if (child.frame.height > 0.0f) {
    return limit(child.frame.height, child.minHeight, child.maxHeight);
  }
  // Cross alignment 0 stretches the child over the whole extent, so no measurement is needed.
  if ((cross & 3u) == 0) return column ? limit(e, child.minWidth, child.maxWidth) : limit(e, child.minHeight, child.maxHeight);
  const Size s = measureIntrinsicSize(child, c, 0);
  float v = column ? s.width : kindOf(child) == 53 ? s.width : s.height;
  // A centred child in a row may stay taller than the row; layoutAxis then lets it run over on
  // both sides. In the other cases the natural size is held to the extent, though a minimum can
  // still raise it.
  if (column || (cross & 3u) != 2) v = minf(v, e);
  return column ? limit(v, child.minWidth, child.maxWidth) : limit(v, child.minHeight, child.maxHeight);
}

// Appends one widget and its subtree and returns the widget's index in the node array. An error in
// a child comes back with this widget's own index, while a widget that is not admitted returns
// index 0, which then names no node of its own.
LayoutResult layoutWidget(const WidgetNode& w, WidgetRect available, ParentLink parent, std::uint64_t depth,
                          NodeArray nodes, const LayoutContext& c) noexcept {
  LayoutCapability cap;
  if (c.layoutProgramHook != nullptr) {
    // The hook admits the widget and names its program; the built-in limits are its to check.
    const LayoutAdmission admitted =
        admitCompiledLayout(layoutHookFunction(c.layoutProgramHook), w, depth, *nodes.count, nodes.capacity);
    if (admitted.status != PlatformError::Success) return {admitted.status, 0};
    cap = admitted.capability;
  } else {
    // Depth and capacity are checked before the count is raised, so a refused widget leaves the
    // node array unchanged.
    if (depth >= kLayoutDepthLimit) return {PlatformError::WidgetDepthExceeded, 0};
    if (*nodes.count >= nodes.capacity) return {PlatformError::WidgetLayoutListFull, 0};
    cap = layoutCapabilityOf(w);
  }
  // Read before this widget is appended: the first widget has no node 0 yet and takes its own
  // offer as the surface.
  const WidgetRect surface = *nodes.count > 0 ? nodes.nodes[0].layoutFrame : available;
  const WidgetRect frame = isOverlayKind(w.kind) ? overlayFrame(w, surface, available, c) : available;

  // The slot is claimed before any child is laid out. That puts a parent ahead of its descendants
  // and gives the children an index to point back to.
  const std::uint64_t index = (*nodes.count)++;
  WidgetNode& node = nodes.nodes[index];
  // Copies the widget first and then overwrites the fields that the layout decides. In the other
  // order the copy would wipe them out.
  node = w;
  node.frame = frame;
  node.depth = depth;
  node.parentIndex = parent.index;
  node.hasParent = parent.hasParent;
  node.layoutFrame = frame;

  const Placement at{nodes, c, index, depth};
  // A widget without a program (a control) has no use for its content rectangle.
  if (cap != LayoutCapability::none || asksCaptionAvoidance(w, c)) {
    const WidgetInsets p = effectivePadding(w, c);
    // The left and top padding are held to the frame's size, so the content corner does not leave
    // a small frame, and the content size stops at 0 when the padding takes more than there is.
    WidgetRect content{frame.x + minf(p.left, frame.width), frame.y + minf(p.top, frame.height),
                       maxf(frame.width - p.left - p.right, 0.0f), maxf(frame.height - p.top - p.bottom, 0.0f)};
    // Comes after the padding, so it is the padded box that is trimmed and the padding does not
    // add to the room already kept from the caption.
    if (asksCaptionAvoidance(w, c)) content = avoidCaptionFrame(content, w.captionAvoidance, c);
    if (const PlatformError e = runProgram(w, cap, content, at); e != PlatformError::Success) return {e, index};
  }

  // Overlay children sit on the view surface: node 0's frame, or this widget's offer when it is node 0.
  const WidgetRect overlaySurface = index == 0 ? available : nodes.nodes[0].layoutFrame;
  // The modal program takes the place of the overlay loop below, whose condition keeps it from
  // running as well when the hook is set.
  if (c.layoutProgramHook != nullptr) {
    LayoutProgramInputs in{LayoutProgramKind::modal, overlaySurface};
    in.children = w.children;
    in.childCount = w.childCount;
    if (const PlatformError e = runPlacementProgram(in, surface, at); e != PlatformError::Success) return {e, index};
  }
  for (std::uint64_t i = 0; c.layoutProgramHook == nullptr && i < w.childCount; ++i) {
    const WidgetNode& child = w.children[i];
    // Overlays are laid out after the program's children and so come later in the node array. Each
    // is offered the whole surface and finds its own frame in layoutWidget.
    if (!isOverlayKind(child.kind)) continue;
    if (const PlatformError e = at.place(child, overlaySurface); e != PlatformError::Success) return {e, index};
  }
  // Without children and without a program hook there is nothing anchored to place.
  if (w.childCount == 0 && c.layoutProgramHook == nullptr) return {PlatformError::Success, index};
  // Anchored children hang on the widget's full frame and not on its padded content, but on the
  // part clear of the caption if the widget asks for that. The bounds they must stay within are
  // the surface.
  const WidgetRect target = asksCaptionAvoidance(w, c) ? avoidCaptionFrame(frame, w.captionAvoidance, c) : frame;
  if (const PlatformError e = layoutAnchoredChildren(w, target, surface, at); e != PlatformError::Success) {
    return {e, index};
  }
  return {PlatformError::Success, index};
}

}  // namespace ui::layout
