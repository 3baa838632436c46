// The semantic tree question a view's compiled semantic program answers (request kind 9): given
// one record per widget, which widgets get an entry of the accessibility tree, with their parent
// entry, role, states, actions, value, list and grid positions and scroll observation. With a
// program the view's tree is its answer instead of the built-in build; texts, frames, selections
// and compositions are still taken from the widgets. Status 1 and 2 of an answer stand for
// WidgetDepthExceeded and WidgetSemanticsListFull (the view then keeps its previous tree).
//
// Request and answer live in anonymous pages taken for the call (16 + 128 bytes per widget,
// 16 + 144 bytes per entry of room) and released on every way out. The call goes through
// callCompiledHook; an answer that breaks its contract ends the process with a fixed text. The
// byte layouts are fixed here (little-endian); semantic_program_test pins every offset. UI thread
// only.
#pragma once

#include <cstddef>
#include <cstdint>

#include "ui/input/semantic_tree.h"

namespace ui::input {

namespace semantic_request {
inline constexpr std::uint8_t kKind = 9;
inline constexpr std::size_t kHead = 16;
inline constexpr std::size_t kKindAt = 0;      // u8 9
inline constexpr std::size_t kSingleAt = 1;    // u8 1 for one widget's question
inline constexpr std::size_t kAxisAt = 2;      // u8 one widget's scroll question: 0 vertical, 1 horizontal
inline constexpr std::size_t kVersionAt = 3;   // u8 1
inline constexpr std::size_t kCountAt = 4;     // u32 widgets
inline constexpr std::size_t kTargetAt = 8;    // u32 the widget asked about, kNone for the whole tree
inline constexpr std::size_t kCapacityAt = 12;  // u32 1,024 for the whole tree, 1 for one widget
inline constexpr std::size_t kRecord = 128;     // per widget, from kHead on
inline constexpr std::size_t kRecordKindAt = 0;     // u32 kind code
inline constexpr std::size_t kRoleAt = 4;           // u32 role ordinal (the kind's default when none is set)
inline constexpr std::size_t kStatesAt = 8;         // u32, the answer's state bits as the widget holds them
inline constexpr std::size_t kActionsAt = 12;       // u32 explicit action flags
inline constexpr std::size_t kStructureAt = 16;     // u32, the kStructure bits
inline constexpr std::size_t kParentAt = 20;        // u32, kNone for a root
inline constexpr std::size_t kDepthAt = 24;         // u32
inline constexpr std::size_t kValueAt = 28;         // f32 the primary value
inline constexpr std::size_t kIdAt = 32;            // u64
inline constexpr std::size_t kPositionAt = 40;      // u32 explicit position
inline constexpr std::size_t kExplicitCountAt = 44;  // u32 explicit count
inline constexpr std::size_t kColumnsAt = 48;       // u32 declared columns
inline constexpr std::size_t kItemsAt = 56;         // u64 item count
inline constexpr std::size_t kFrameAt = 64;         // four f32
inline constexpr std::size_t kScrollXAt = 80;       // f32
inline constexpr std::size_t kPaddingAt = 84;       // four f32: top, right, bottom, left
inline constexpr std::size_t kBoxAt = 100;          // four f32, the content box of a one-widget question
inline constexpr std::uint32_t kStructureParent = 1u << 0, kStructureHidden = 1u << 1,
                               kStructureVirtualized = 1u << 2, kStructureAnchored = 1u << 3,
                               kStructureClips = 1u << 4, kStructureFocusable = 1u << 5,
                               kStructurePosition = 1u << 6, kStructureCount = 1u << 7,
                               kStructureExplicitValue = 1u << 8, kStructureBox = 1u << 9;
inline constexpr std::uint32_t kNone = 0xFFFFFFFF;
}  // namespace semantic_request

namespace semantic_answer {
inline constexpr std::size_t kHead = 16;
inline constexpr std::size_t kCountAt = 0;   // u32 entries
inline constexpr std::size_t kStatusAt = 4;  // u32 0, 1 (depth exceeded), 2 (list full)
// 8 to 15: zero.
inline constexpr std::size_t kEntry = 144;
inline constexpr std::size_t kWidgetAt = 0;      // u32 widget index
inline constexpr std::size_t kParentAt = 4;      // i32 parent entry, -1 none
inline constexpr std::size_t kRoleAt = 8;        // u32 below 27
inline constexpr std::size_t kFieldsAt = 12;     // u32 bit 0 name, 1 value text, 2 secondary text, 3 focusable, 4 value
inline constexpr std::size_t kStatesAt = 16;     // u32 hovered, pressed, focused, disabled, selected, required,
                                                 // read-only, invalid, expanded present, expanded
inline constexpr std::size_t kActionBitsAt = 20;  // u32 the eleven actions in order
inline constexpr std::size_t kValueAt = 24;      // f32
inline constexpr std::size_t kListAt = 28;       // u32 presence, u32 index, u32 count
inline constexpr std::size_t kGridBitsAt = 40;   // u32 row index, column index, row count, column count
inline constexpr std::size_t kGridAt = 44;       // four u64 in that order
inline constexpr std::size_t kScrollAt = 76;     // u32 presence, offset, viewport, content, fraction, u32 scrollable
inline constexpr std::size_t kVerticalAt = 100;  // u32 presence, offset, viewport, content
inline constexpr std::size_t kHorizontalAt = 116;  // u32 presence, offset, viewport, content
// 132 to 143: reserved.
inline constexpr std::uint32_t kCapacity = 1024;
}  // namespace semantic_answer

// The request head and one record per widget into q (16 + 128 bytes per widget): a question about
// the widget at target (capacity 1), or about the whole tree (target kNone). More widgets than a
// u32 counts end the process with "semantic tree exceeds wire count".
void encodeSemanticRequest(std::uint8_t* q, NodeSpan tree, std::uint32_t target, std::uint32_t capacity) noexcept;

// The view's tree as the program answers it, into entries (room for kMaxSemanticNodes).
[[nodiscard]] SemanticBuild buildSemanticTreeWithProgram(const void* program, NodeSpan tree,
                                                         SemanticNode* entries) noexcept;

// A one-widget question for a scroll observation of the widget at index (its content box sent
// along): the content and viewport extents of the axis (vertical or horizontal) as the program
// answers them, present when it reports the observation.
struct SemanticScrollExtents {
  float viewport, content;
  bool present;
};
[[nodiscard]] SemanticScrollExtents askSemanticScrollObservation(const void* program, NodeSpan tree,
                                                                 std::uint64_t index, WidgetRect contentBox,
                                                                 bool horizontal) noexcept;

// The state bits of a widget as the records carry them.
[[nodiscard]] std::uint32_t semanticStateBits(const WidgetNode& node) noexcept;

}  // namespace ui::input
