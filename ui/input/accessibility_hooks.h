// The three questions a canvas view's accessibility program answers (the view's paint settings
// carry it; null: the built-in rules): whether a flush publishes the view, the published records
// of its semantic entries, and what a publication attempt does with the new fingerprint. Every
// call goes through callCompiledHook; an answer that breaks its contract ends the process with a
// fixed text. The byte layouts are fixed here (little-endian); accessibility_hooks_test pins
// every offset. UI thread only.
#pragma once

#include <cstddef>
#include <cstdint>

#include "ui/runtime/platform_error.h"
#include "ui/runtime/runtime_state.h"

namespace ui::input {

namespace accessibility_flush {
inline constexpr std::uint16_t kOperation = 580;
inline constexpr std::size_t kRequest = 4;
inline constexpr std::size_t kOperationAt = 0;  // u16
inline constexpr std::size_t kDirtyAt = 2;      // u8 the accessibility-dirty flag
inline constexpr std::size_t kPaintedAt = 3;    // u8 bit 0 painted, bit 1 asked by the frame flush
inline constexpr std::uint8_t kPainted = 1, kFrameFlush = 2;
inline constexpr std::size_t kResult = 4;  // u8 0 or 1 (publish), three zero bytes
}  // namespace accessibility_flush

namespace accessibility_nodes {
inline constexpr std::uint8_t kOperation = 68;
inline constexpr std::size_t kMaxEntries = 1024;
inline constexpr std::size_t kHeader = 40;
inline constexpr std::size_t kOperationAt = 0;       // u8
inline constexpr std::size_t kWindowFocusedAt = 1;   // u8 0 or 1
inline constexpr std::size_t kHasFocusedAt = 2;      // u8 0 or 1: the view has a focused widget
inline constexpr std::size_t kEntryCountAt = 4;      // u32 the semantic entries that follow
inline constexpr std::size_t kCapacityAt = 8;        // u32 64, the records the answer may hold
inline constexpr std::size_t kFocusedIdAt = 16;      // u64
inline constexpr std::size_t kHoveredIdAt = 24;      // u64
inline constexpr std::size_t kPointerTargetAt = 32;  // u64
// One 32-byte record per semantic entry, in tree order.
inline constexpr std::size_t kEntry = 32;
inline constexpr std::size_t kIdAt = 0;         // u64
inline constexpr std::size_t kParentAt = 8;     // i32 the parent entry's index, -1 for none
inline constexpr std::size_t kRoleAt = 12;      // u8 the semantic role's ordinal
inline constexpr std::size_t kStatesAt = 16;    // u32, the kState bits
inline constexpr std::size_t kPositionAt = 20;  // u32, the kPosition bits
inline constexpr std::size_t kValueAt = 24;     // f32 (0 when absent)
inline constexpr std::size_t kActionsAt = 28;   // u16, 11 action bits in record order
inline constexpr std::uint32_t kStateDisabled = 1u << 0, kStateFocused = 1u << 1, kStateHovered = 1u << 2,
                               kStatePressed = 1u << 3, kStateSelected = 1u << 4, kStateExpanded = 1u << 5,
                               kStateExpandedPresent = 1u << 6, kStateRequired = 1u << 7,
                               kStateReadOnly = 1u << 8, kStateInvalid = 1u << 9, kStateCanUndo = 1u << 10,
                               kStateCanRedo = 1u << 11, kStateFocusable = 1u << 12;
inline constexpr std::uint32_t kPositionValue = 1u << 0, kPositionList = 1u << 1, kPositionScroll = 1u << 2,
                               kPositionSelection = 1u << 3, kPositionComposition = 1u << 4;
// The answer: an 8-byte header (u32 count = min(entry count, 64), u32 0) and one 28-byte record
// per published entry, in entry order. Texts, frame, grid, selection, composition, value and
// scroll fields are the entry's own.
inline constexpr std::size_t kAnswerHeader = 8;
inline constexpr std::size_t kAnswerCountAt = 0;  // u32
inline constexpr std::size_t kAnswerZeroAt = 4;   // u32 0
inline constexpr std::size_t kRecord = 28;
inline constexpr std::size_t kRecordIdAt = 0;       // u64 the published id
inline constexpr std::size_t kRecordParentAt = 8;   // u32 0 or 1: the parent entry's id is published
inline constexpr std::size_t kRecordRoleAt = 12;    // u32 the published role code, 0 to 21
inline constexpr std::size_t kRecordStatesAt = 16;  // u32 11 bits: enabled, focused, hovered, pressed,
                                                    // selected, expanded, required, read_only, invalid,
                                                    // can undo, can redo
inline constexpr std::size_t kRecordFieldsAt = 20;  // u32 2 bits: expanded present, focusable
inline constexpr std::size_t kRecordActionsAt = 24;  // u32 11 action bits
inline constexpr std::size_t kAnswerCapacity = kAnswerHeader + 64 * kRecord;
}  // namespace accessibility_nodes

namespace accessibility_publication {
inline constexpr std::uint16_t kOperation = 324;
inline constexpr std::size_t kRequest = 20;
inline constexpr std::size_t kOperationAt = 0;    // u16
inline constexpr std::size_t kPublishedAt = 2;    // u8 the view was published before
inline constexpr std::size_t kFlagsAt = 3;        // u8 bit 0 may defer, bit 1 deferral depth non-zero
inline constexpr std::size_t kNewAt = 4;          // u64 the new fingerprint
inline constexpr std::size_t kStoredAt = 12;      // u64 the stored fingerprint
inline constexpr std::uint8_t kMayDefer = 1, kDeferring = 2;
inline constexpr std::size_t kResult = 4;  // u8 kKeep, kMarkDirty or kPublish; three zero bytes
inline constexpr std::uint8_t kKeep = 0, kMarkDirty = 1, kPublish = 2;
}  // namespace accessibility_publication

// The view's accessibility program, null without one.
[[nodiscard]] ExtensionHook accessibilityHookOf(const ViewRecord& view) noexcept;

// Whether a flush publishes the view (frameFlush: asked by the frame-time flush).
[[nodiscard]] bool askAccessibilityFlush(ExtensionHook hook, bool dirty, bool painted, bool frameFlush) noexcept;

// Replaces the states, roles, ids, parents and actions of the built-in records (count of them,
// built from the view's first entries) with the program's answer. More than 1,024 entries give
// InvalidViewOptions, a failed allocation OutOfMemory; the records are then left as they were.
[[nodiscard]] PlatformError askAccessibilityNodes(ExtensionHook hook, RuntimeState& state, std::size_t viewIndex,
                                                  AccessibilityNodeRecord* records, std::size_t count) noexcept;

// kKeep, kMarkDirty or kPublish for a publication attempt.
[[nodiscard]] std::uint8_t askAccessibilityPublication(ExtensionHook hook, bool published, bool mayDefer,
                                                       bool deferring, std::uint64_t fingerprint,
                                                       std::uint64_t stored) noexcept;

}  // namespace ui::input
