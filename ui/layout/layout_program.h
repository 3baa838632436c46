// Placing a declared widget tree into a view's node array. layoutWidget places one widget and,
// through the container program its kind selects, every widget below it: each placed widget is
// appended as one WidgetNode (the declared record copied, its frame set to the computed one, with
// depth, parent link and layoutFrame), so the array holds a widget, then what its program places,
// then its overlay children, each followed by its own descendants.
//
// Programs built here: rows and columns (weights, main and cross alignment, the panel and fill
// variants), stacks (with the expander header and the titled panel's indent), splits, plain and
// virtual grids, scroll flows and virtual rows (only the rows inside the visible window, plus the
// overscan, are placed; they carry their list index and count). Overlays (kinds 19 to 21) are
// placed on the view surface (node 0's frame); anchored children against their parent's frame
// within that surface; children embedded in rich text over the line pieces of their runs.
//
// Limits: depth 32 gives WidgetDepthExceeded, a full array WidgetLayoutListFull; nodes written
// before a failure stay and count keeps their number. No allocation on the built-in path. With
// the context's layout hooks set, the decisions they cover go to them (layout_hooks.h).
#pragma once

#include <cstddef>
#include <cstdint>

#include "ui/runtime/platform_error.h"
#include "ui/runtime/widget_records.h"

namespace ui::layout {

inline constexpr std::uint64_t kLayoutDepthLimit = 32;

enum class LayoutCapability : std::uint8_t {
  none = 0,
  row = 1,
  themedRow = 2,
  panelRow = 3,
  column = 4,
  grid = 5,
  virtualGrid = 6,
  virtualRows = 7,
  scrollFlow = 8,
  split = 9,
  expander = 10,
  titledPanel = 11,
  stack = 12,
  span = 13,
};

[[nodiscard]] LayoutCapability layoutCapabilityOf(const WidgetNode& widget) noexcept;

struct ParentLink {
  std::uint64_t index;
  std::uint8_t hasParent;
};

// Where layout writes: the view's node array, its capacity and the count written so far.
struct NodeArray {
  WidgetNode* nodes;
  std::uint64_t capacity;
  std::uint64_t* count;
};

struct LayoutResult {
  PlatformError status;
  std::uint64_t index;  // the widget's node, on success
};

[[nodiscard]] LayoutResult layoutWidget(const WidgetNode& widget, WidgetRect available, ParentLink parent,
                                        std::uint64_t depth, NodeArray nodes, const LayoutContext& context) noexcept;

// Keeps a frame clear of the context's caption area when the widget asks for it.
[[nodiscard]] WidgetRect avoidCaptionFrame(WidgetRect frame, std::uint8_t captionAvoidance,
                                           const LayoutContext& context) noexcept;

// A child's frame in a stack's content rectangle: its offset, its explicit size or the whole
// rectangle, held to its limits.
[[nodiscard]] WidgetRect placeStackChild(WidgetRect content, const WidgetNode& child, const LayoutContext& context) noexcept;

// The split policy question to a split container's (kind 57) or divider's (58) compiled policy,
// little-endian; the answer is the ratio, finite and in [0, 1].
namespace split_policy {
inline constexpr std::size_t kRequest = 26;
inline constexpr std::size_t kRequestedAt = 0;      // u8 1 for a requested ratio, 0 for a stored one
inline constexpr std::size_t kFlagsAt = 1;          // u8 0
inline constexpr std::size_t kRatioAt = 2;          // f32 the ratio as given
inline constexpr std::size_t kAvailableAt = 6;      // f32 the available width
inline constexpr std::size_t kFirstMinimumAt = 10;  // f32 the first pane's minimum width
inline constexpr std::size_t kSecondMinimumAt = 14;  // f32 the second pane's
// 18 to 25: zero.
inline constexpr std::size_t kResult = 4;  // f32
}  // namespace split_policy

// The fraction of a split's available extent its first pane takes: the stored position (0.5 when
// unset) held to what both panes' minimum extents allow; flags bit 0 marks a requested position
// (kept above 0). For kinds 57 and 58 a non-null policy answers instead (split_policy above), and
// an answer that breaks its contract ends the process.
[[nodiscard]] float evaluateSplitPolicy(SplitPolicy policy, std::uint8_t kind, std::uint8_t flags, float storedPosition,
                                        float availableExtent, float firstMinimum, float secondMinimum) noexcept;

// Where an anchored child goes against its target (or its own point) inside the bounds: below or
// above by its placement bit, flipped when the other side has more room and the preferred one is
// too small, cut to the room of the side it takes, and kept inside the bounds.
[[nodiscard]] WidgetRect computeAnchorFrame(const WidgetNode& child, WidgetRect target, WidgetRect bounds,
                                            const LayoutContext& context) noexcept;

// The rectangle a kind-44 widget's text starts in: its paragraph centred in the height. Other
// widgets get the rectangle back.
[[nodiscard]] WidgetRect centeredTextRect(const WidgetNode& widget, WidgetRect rect, const LayoutContext& context) noexcept;

// Along an axis container's main axis and across it.
[[nodiscard]] float axisMainSize(const WidgetNode& child, bool column, std::uint8_t crossAlignment,
                                 const LayoutContext& context, float crossExtent) noexcept;
[[nodiscard]] float axisCrossSize(const WidgetNode& child, bool column, std::uint8_t crossAlignment,
                                  const LayoutContext& context, float crossExtent) noexcept;
// The widget or a descendant is text with styled runs (kinds 26 and 44).
[[nodiscard]] bool containsSpanContent(const WidgetNode& widget, std::uint64_t depth, const LayoutContext& context) noexcept;

}  // namespace ui::layout
