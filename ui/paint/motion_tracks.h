// What moves on a canvas view while its tree stays still: the caret of the visibly focused text
// input blinks, skeletons pulse, busy indicators spin or pulse segment by segment. After each
// commit the paint walk writes these as motion tracks of the view's render state (keyed by the
// identity of the command they animate) with a loop region each, keeps the start times of the
// loops that stay, and retires the tracks of the widgets that left.
//
// With the paint settings' widget motion hook, its caret plan (request kind 1554), one loop plan
// per loop widget (1810) and the retirement plan (2066) decide instead; broken answers end the
// process with their fixed texts. The requests live on the stack. The byte layouts are fixed
// here; motion_tracks_test pins every offset.
#pragma once

#include <cstddef>
#include <cstdint>

#include "ui/paint/interaction_targets.h"
#include "ui/runtime/canvas_paint_state.h"
#include "ui/runtime/canvas_render_state.h"
#include "ui/runtime/paint_context.h"
#include "ui/runtime/widget_records.h"

namespace ui::paint {

inline constexpr std::uint64_t kCaretDelayNs = 500'000'000;

namespace widget_motion_wire {
inline constexpr std::uint16_t kCaretKind = 1554, kLoopKind = 1810, kRetireKind = 2066;
inline constexpr std::uint8_t kVersion = 1;
inline constexpr std::size_t kKindAt = 0, kVersionAt = 2;  // u16 kind, u8 version, in every request
// Caret plan: a 40-byte request, a 24-byte answer.
inline constexpr std::size_t kCaretRequest = 40, kCaretAnswer = 24;
inline constexpr std::size_t kCaretFlagsAt = 3;  // u8: the kCaret bits
inline constexpr std::size_t kFocusedAt = 8, kCandidateKeyAt = 16, kHeldKeyAt = 24, kCaretNowAt = 32;  // u64 each
inline constexpr std::uint8_t kCaretCandidate = 1, kCaretInputForm = 2, kCaretHeld = 4;  // form: key + 11
// Answer: u8 write (the candidate's track and region), u8 remove (the held key's), six zero
// bytes, u64 start time, u32 period in ms, u8 easing, u8 repeat mode, two free bytes.
inline constexpr std::size_t kWriteAt = 0, kRemoveAt = 1, kCaretStartAt = 8, kCaretPeriodAt = 16,
                             kCaretEasingAt = 20, kCaretRepeatAt = 21;
// Loop plan: a 48-byte request, a 32-byte answer.
inline constexpr std::size_t kLoopRequest = 48, kLoopAnswer = 32;
inline constexpr std::size_t kWidgetKindAt = 3;  // u8 54 or 55
inline constexpr std::size_t kLoopFlagsAt = 4;   // u32: the kLoop bits
inline constexpr std::size_t kWidgetAt = 8, kLoopNowAt = 16, kPulseStartAt = 24, kSpinStartAt = 32;  // u64 each
inline constexpr std::size_t kIndicatorPeriodAt = 40, kSegmentsAt = 44;  // u32 P, u32 the built-in segment count
inline constexpr std::uint32_t kSegmentedSetting = 1, kPulseKept = 2, kSpinKept = 4;  // kept: key + 1, key + 2
inline constexpr std::uint32_t kMotionModeShift = 8;  // the paint settings' motion mode, 2 bits
// Answer: u8 mode (0 none, 1 pulse, 2 segments, 3 spin), u8 easing (below 4), u8 repeat (below
// 3), u8 0, u32 segment count (3 to 15 in mode 2, else 0), u64 start (mode 2 the base), u32
// period in ms, three u32 0.
inline constexpr std::size_t kModeAt = 0, kEasingAt = 1, kRepeatAt = 2, kLoopZeroAt = 3, kCountAt = 4,
                             kStartAt = 8, kPeriodAt = 16, kLoopReservedAt = 20;
inline constexpr std::uint8_t kNoLoop = 0, kPulse = 1, kSegments = 2, kSpin = 3;
// Retirement: u16 kind, u8 version, u8 0, u32 previous count, u32 current count, u32 0, then the
// previous keys and the current keys (u64 each). Answer 4 + 4 x previous count bytes: u32 count,
// then that many indices of previous keys to retire.
inline constexpr std::size_t kRetireHeader = 16, kPreviousCountAt = 4, kCurrentCountAt = 8;
inline constexpr std::size_t kRetireRequestMost = kRetireHeader + 8 * 2 * 64;
}  // namespace widget_motion_wire

// One step over the tree at time nowNs (the later of the view's two clocks). Full lists end the
// step quietly.
void stepCaretAndLoops(CanvasRenderState& render, CanvasPaintState& paint, const InteractionInputs& inputs,
                       const WidgetNode* nodes, std::uint64_t count, const PaintContext& context,
                       std::uint64_t nowNs) noexcept;

// The track with the key, or null.
[[nodiscard]] const CanvasMotion* findMotionTrack(const CanvasRenderState& render, std::uint64_t key) noexcept;

}  // namespace ui::paint
