// The tooltip questions a view's compiled tooltip program answers: which tooltip widget is bound
// to a widget (family 23, question 0), whether a tree change keeps the shown or the pending
// tooltip bound (family 23, questions 1 and 2, asked when the layout pass replaces the tree),
// what focus, a key, a dismissal, a reset and the pointer leaving do to them (family 24), what
// the pointer does to
// the shown and the pending tooltip (family 25) and, for every node,
// whether a tooltip widget is shown or hidden (family 27). With a program these answers replace findBoundTooltip's and
// decideTooltipVisibility's built-in rules for the view. Every call goes through
// callCompiledHook; an answer that breaks its contract ends the process with a fixed text. The
// byte layouts are fixed here (little-endian); tooltip_hooks_test pins every offset. Requests
// live on the caller's stack (at most 1,024 nodes). UI thread only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "ui/input/widget_queries.h"

namespace ui::input {

namespace tooltip_binding {
inline constexpr std::uint8_t kFamily = 23;
inline constexpr std::size_t kHead = 9;
inline constexpr std::size_t kFamilyAt = 0;     // u8 23
inline constexpr std::size_t kQuestionAt = 1;   // u8 0 from findBoundTooltip
inline constexpr std::size_t kCountAt = 2;      // u16 nodes
inline constexpr std::size_t kWidgetAt = 4;     // u16 the widget's index
inline constexpr std::size_t kCandidateAt = 6;  // u16 candidate tooltip index, kNone without one
inline constexpr std::size_t kStateAt = 8;      // u8 the asker's state byte, 0 here
inline constexpr std::size_t kEntry = 3;        // per node: u8 1 for a tooltip widget, u16 parent (kNone)
inline constexpr std::uint16_t kNone = 0xFFFF;
inline constexpr std::size_t kMaxNodes = 1024;
inline constexpr std::size_t kResult = 2;  // u16 the bound tooltip's index, kNone for none
}  // namespace tooltip_binding

// After a tree change: the binding request with question 1 (the shown tooltip) or 2 (the pending
// one), the widget the tooltip explains (kNone when it is gone), the tooltip's node as the candidate
// (kNone when it is gone) and a state byte. The answer is the candidate (kept) or kNone (cleared).
namespace tooltip_pruning {
inline constexpr std::uint8_t kShown = 1, kPending = 2;
inline constexpr std::uint8_t kTargetQualifies = 1;  // state bit 0: the widget can still be hovered
}  // namespace tooltip_pruning

namespace tooltip_visibility {
inline constexpr std::uint8_t kFamily = 27;
inline constexpr std::size_t kHead = 4;   // u8 27, u8 0, u16 nodes
inline constexpr std::size_t kCountAt = 2;
// Then one byte per node: bit 0 kind 40, bit 1 own layer, bit 2 id non-zero, bit 3 id is the shown one.
inline constexpr std::uint8_t kTooltipKind = 1, kOwnLayer = 2, kHasId = 4, kShown = 8;
// The answer: one byte per node, 0 leave, 1 clear hidden, 2 set hidden.
inline constexpr std::size_t kMaxNodes = 1024;
}  // namespace tooltip_visibility

// The pointer questions (family 25): a 4-byte request (25, the question, two flag bytes) and a
// one-byte answer below 16 of actions the caller performs.
namespace tooltip_pointer {
inline constexpr std::uint8_t kFamily = 25;
inline constexpr std::size_t kRequest = 4;
inline constexpr std::size_t kFamilyAt = 0, kQuestionAt = 1, kStateAt = 2, kSettingsAt = 3;
// Question 0, the pointer reveal for the hovered widget and its bound tooltip H.
inline constexpr std::uint8_t kReveal = 0;
inline constexpr std::uint8_t kShown = 1, kByFocus = 2, kBound = 4, kBoundShown = 8, kPending = 16,
                              kBoundPending = 32, kInsideShown = 64, kInCorridor = 128;  // state byte
inline constexpr std::uint8_t kCanReveal = 1, kNoDelay = 2, kInCooldown = 4, kCooldownSet = 8;  // settings byte
inline constexpr std::uint8_t kCancelPending = 1, kHide = 2, kShowNow = 4, kMakePending = 8;    // answer bits
// Questions 1 (tracking while shown) and 4 (a pointer event after the hover refresh); the
// settings byte is 0.
inline constexpr std::uint8_t kTrack = 1, kPointerEvent = 4;
inline constexpr std::uint8_t kAtAnchor = 4, kInside = 8, kCorridor = 16;  // with kShown and kByFocus
inline constexpr std::uint8_t kClearGrace = 1, kMoveCorridor = 2, kStartGrace = 4, kHideNow = 8;  // answer bits
inline constexpr std::size_t kResult = 1;
}  // namespace tooltip_pointer

// The intent questions (family 24): a 3-byte request (24, the intent, a state byte) and a
// one-byte answer below 128 of actions the caller performs. T is the tooltip and W the widget the
// intent names (only the focus reveal names them: the focused widget and its bound tooltip).
namespace tooltip_intent {
inline constexpr std::uint8_t kFamily = 24;
inline constexpr std::size_t kRequest = 3;
inline constexpr std::size_t kFamilyAt = 0, kIntentAt = 1, kStateAt = 2;
inline constexpr std::uint8_t kFocusReveal = 0, kHideAll = 1, kKeyDismiss = 2, kFocusLost = 3, kReset = 4,
                              kPointerGone = 5, kSurfaceDismissed = 6;
// kKeyDismiss names the focused widget and its bound tooltip; kSurfaceDismissed the dismissed
// tooltip and, while it is shown, its anchor.
inline constexpr std::uint8_t kShown = 1, kByFocus = 2, kGiven = 4, kGivenShown = 8, kGivenPending = 16,
                              kFocusVisibleWidget = 32, kCanReveal = 64;  // state byte
inline constexpr std::uint8_t kCancelPending = 1, kClearShown = 2, kShowByFocus = 4, kClearCooldown = 8,
                              kClearGrace = 16, kClearFocusVisible = 32, kPlace = 64;  // answer bits
inline constexpr std::size_t kResult = 1;
}  // namespace tooltip_intent

// The program's answer to an intent, checked: below 128; kShowByFocus only for the focus reveal
// with T given and a view that may reveal.
[[nodiscard]] std::uint8_t askTooltipIntent(const void* program, std::uint8_t intent, std::uint8_t state) noexcept;

// The reconciliation questions (family 26): a 3-byte request (26, the question, an argument) and
// a one-byte answer, 0 or 1 (question 4 also 2).
namespace tooltip_reconciliation {
inline constexpr std::uint8_t kFamily = 26;
inline constexpr std::size_t kRequest = 3;
inline constexpr std::size_t kFamilyAt = 0, kQuestionAt = 1, kArgumentAt = 2;
inline constexpr std::uint8_t kHoverChanged = 0;  // argument 1: the widget is not the hovered one; 1 reveal
inline constexpr std::uint8_t kTrackPhase = 1;    // argument the pointer phase (6, 7 sent as 0); 1 track
inline constexpr std::uint8_t kRevealAgain = 2;   // bit 0 shown by pointer before, 1 shown now, 2 a widget
inline constexpr std::uint8_t kHideAll = 3;       // the phase (kind 0), or 1 / 3 for a hide flag set / clear
inline constexpr std::uint8_t kPointChoice = 4;   // bit 0 a live point, 1 a stored one; 0 none, 1 live, 2 stored
inline constexpr std::uint8_t kRevealPoint = 5;    // argument 1 for kind 5; 1 the reveal gets the point
inline constexpr std::uint8_t kRevealHovered = 6;  // bit 0 the hover changed, 1 this event hid one, 2 a widget
inline constexpr std::uint8_t kPointerRebind = 7;  // kind 5: bit 0 a pointer widget, 1 it is the hovered one;
                                                   // 1 go on with kRebindReveal
inline constexpr std::uint8_t kRebindReveal = 8;   // bit 0 a tooltip is bound, 1 it differs from the previous one;
                                                   // 1 the pointer reveal (kind 5) or the focus reveal
inline constexpr std::uint8_t kFocusRefresh = 9;   // bit 0 a widget, 1 the view has a focus, 2 focus visible,
                                                   // 3 the widget is the focus-visible one; 1 go on with kRebindReveal
inline constexpr std::uint8_t kCorridorPoint = 10;  // bit 0 a widget, 1 the pending anchor, 2 the anchor,
                                                    // 3 shown by focus; 1 the corridor point follows
inline constexpr std::uint8_t kKeepFrames = 11;   // bit 0 a tooltip pending, 1 a grace deadline; 1 dirty the view
inline constexpr std::size_t kResult = 1;
}  // namespace tooltip_reconciliation

// The program's answer to a reconciliation question, checked.
[[nodiscard]] std::uint8_t askTooltipReconciliation(const void* program, std::uint8_t question,
                                                    std::uint8_t argument) noexcept;

// The program's answer to a pointer question, checked: below 16, for question 4 only the bits
// 0, 1 and 3; a reveal (kShowNow, kMakePending) needs H and a view that may reveal.
[[nodiscard]] std::uint8_t askTooltipPointer(const void* program, std::uint8_t question, std::uint8_t state,
                                             std::uint8_t settings) noexcept;

// The tooltip the program binds to the widget at index.
[[nodiscard]] std::optional<std::uint64_t> askTooltipBinding(const void* program, NodeSpan tree,
                                                             std::uint64_t index) noexcept;
// Whether the program keeps the tooltip at candidate bound to the widget at index after a tree
// change (question: tooltip_pruning::kShown or kPending); an answer that is not 2 bytes, or names
// neither the candidate nor kNone, ends the process with "invalid compiled tooltip pruning result".
[[nodiscard]] bool askTooltipPruning(const void* program, NodeSpan tree, std::optional<std::uint64_t> index,
                                     std::optional<std::uint64_t> candidate, std::uint8_t question,
                                     std::uint8_t state) noexcept;
// Applies the program's visibility answer to the nodes' hidden flags.
void askTooltipVisibility(const void* program, WidgetNode* nodes, std::uint64_t count, std::uint64_t shownId) noexcept;

}  // namespace ui::input
