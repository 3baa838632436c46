// The retained pass's strata through the context's retained-layout hook (operation 298): the
// hook chooses, round by round, which anchored surfaces the pass lays out next, in place of the
// built-in order (every anchored widget after the anchored widgets above it). The request lists
// every widget of the tree (its anchored flag, whether it is placed already, kind, depth and
// parent); the first answer opens the exchange, every later one names the widgets of one round.
//
// Every call goes through callCompiledHook; a broken answer ends the process with its fixed
// text. The byte layouts are fixed here; retained_layout_test pins every offset. The request
// comes from the page allocator above 4,096 bytes and is released on every path.
#pragma once

#include <cstddef>
#include <cstdint>

#include "ui/runtime/host_descriptor.h"
#include "ui/runtime/platform_error.h"
#include "ui/runtime/widget_records.h"

namespace ui::layout {

namespace retained_strata {
inline constexpr std::uint16_t kOperation = 298;
inline constexpr std::size_t kLocalPacket = 4096;
// Request header (32 bytes).
inline constexpr std::size_t kHeader = 32;
inline constexpr std::size_t kCountAt = 4;      // u32 widgets
inline constexpr std::size_t kPhaseAt = 8;      // u32 0 opening, 1 a round
inline constexpr std::size_t kRoundAt = 12;     // u32 rounds answered so far
inline constexpr std::size_t kRemainingAt = 16;  // u32 anchored surfaces not laid out yet
// Widget entry (24 bytes each).
inline constexpr std::size_t kEntry = 24;
inline constexpr std::size_t kAnchoredAt = 0;  // u32 bit 0 anchored, bit 1 laid out already, bit 2 an overlay kind
inline constexpr std::size_t kKindAt = 4;      // u32
inline constexpr std::size_t kDepthAt = 8;     // u64
inline constexpr std::size_t kParentAt = 16;   // u64, all ones without a parent
// Answers: version 1, status 0, selection count, 0; then a round's u32 widget indices.
inline constexpr std::size_t kAnswerHeader = 16;
inline constexpr std::size_t kVersionAt = 0, kStatusAt = 4, kSelectedAt = 8, kReservedAt = 12;
inline constexpr std::uint32_t kOpening = 0, kRound = 1;
}  // namespace retained_strata

// Lays out the anchored surfaces (kinds 19 to 21 excepted) in the hook's order; place lays out
// one of them and its status ends the walk when it is not Success.
using PlaceAnchoredSurface = PlatformError (*)(void* context, std::uint64_t index) noexcept;
[[nodiscard]] PlatformError layoutCompiledStrata(ExtensionHook hook, const WidgetNode* nodes, std::uint64_t count,
                                                 PlaceAnchoredSurface place, void* context) noexcept;

}  // namespace ui::layout
