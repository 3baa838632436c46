// Motions and render overrides decided by a frame's render-override hook: the motion transport
// (operation 329) samples every motion slot of the view, the override merge (operation 14) picks
// the frame's overrides from the sampled and explicit ones, and override application (operation
// 270) rewrites the plan entries and answers the change, departing and scene rectangles.
//
// runMotionSampling is the one road of the motion transport, for the compiler and for the motion
// hooks of the frame step: the program may answer that it needs values of exp, cos, sin or sqrt,
// which the caller computes into the request before asking again (at most four calls). Broken
// answers end the process: "invalid motion sampling decision", "motion sampling continuation did
// not finish", "truncated compiled override merge", "invalid compiled override merge", "invalid
// compiled override source", "invalid compiled override command results", "invalid compiled
// override bounds".
#pragma once

#include <cstddef>
#include <cstdint>

#include "ui/frame/render_hooks.h"
#include "ui/frame/render_overrides.h"
#include "ui/runtime/host_descriptor.h"

namespace ui::frame {

namespace motion_wire {
inline constexpr std::uint16_t kOperation = 329;  // the bytes 'I', 1
// Request: u16 329, u8 mode (0 the frame's motions, 1 one progress), u8 descriptor, u32 slots at
// 4, u32 capacity at 8, u64 frame time at 16; then 144 bytes per slot.
inline constexpr std::size_t kHeader = 32, kSlotSize = 144, kMode = 2, kSlots = 4, kCapacity = 8, kNow = 16;
// Slot: u64 element id, u64 start, u32 duration at 16, u32 easing at 20, u32 repeat at 24, u32
// presence bits at 28 (opacity from, to, matrix from, to, rotation from, to), f32 mass, stiffness,
// damping at 32, opacity from and to at 44 and 48, matrix from at 52, matrix to at 76, rotation
// from and to at 100 and 104, pivot at 108; the mask of computed values at 116 and the five
// values from 120.
inline constexpr std::size_t kDuration = 16, kEasing = 20, kRepeat = 24, kPresence = 28, kSpring = 32,
                             kOpacityFrom = 44, kOpacityTo = 48, kMatrixFrom = 52, kMatrixTo = 76,
                             kRotationFrom = 100, kRotationTo = 104, kPivot = 108, kValueMask = 116, kValues = 120;
// Answer: u32 version 1, u32 decision (0 done, 1 values needed, 2 list full), u32 count at 8,
// zeros to 32. Values needed: 16-byte items {u32 slot, u32 function slot (0 to 4), u32 function
// tag, f32 argument}; tags 0 exp, 1 cos, 2 sin, 3 sqrt, and function slot k takes tag
// kFunctionTags[k]. Done or full: 48-byte items {u32 slot, u32 0, u64 element id, u32 presence
// (bit 0 opacity, bit 1 transform), f32 opacity, six f32 transform}.
inline constexpr std::size_t kNeedSize = 16, kItemSize = 48;
inline constexpr std::uint32_t kDone = 0, kNeedValues = 1, kFull = 2;
inline constexpr std::uint32_t kFunctionTags[5] = {3, 0, 1, 1, 2};

// Override merge: 32-byte header {u16 14, u8 descriptor, u32 motion overrides at 4, u32 explicit
// at 8, zeros at 12 and 16, u32 2048 at 20}, 40-byte overrides; answer {u32 count, u32 outcome
// (0 done, 1 full), u32 0, u32 0} and one u32 source per merged override.
inline constexpr std::uint8_t kMergeOperation = 14;
inline constexpr std::size_t kOverrideSize = 40, kMergeAnswerHeader = 16;
// Override record: u64 element id, u32 presence (bit 0 opacity, bit 1 transform), f32 opacity,
// four f32 a b c d (identity when absent), two f32 e f.

// Override application: 32-byte header {u16 270, u8 descriptor, u32 previous overrides at 4, u32
// current at 8, u32 plan entries at 12, u32 departing records at 16, u32 0 at 20}; previous then
// current overrides (40 bytes); plan entries (92 bytes: u64 id, u32 presence, f32 opacity, six f32
// transform, four f32 extent, four f32 device bounds, u32 clip presence, four f32 clip); departing
// records (28 bytes: u64 id, u32 presence, four f32). Answer: u32 entry count, three optional
// rectangles (u32 presence, four f32) at 4, 24 and 44, then 44 bytes per entry (f32 opacity, six
// f32 transform, four f32 device bounds).
inline constexpr std::uint16_t kApplyOperation = 270;
inline constexpr std::size_t kEntrySize = 92, kDepartingSize = 28, kApplyAnswerHeader = 64, kApplyEntrySize = 44;
}  // namespace motion_wire

// Runs the exchange and answers the bytes written; request is written to with the values the
// program asks for.
std::size_t runMotionSampling(ExtensionHook hook, std::uint8_t* request, std::size_t length, std::uint8_t* answer,
                              std::size_t capacity) noexcept;

// One slot of the motion transport, written over a zeroed 144-byte slot.
void encodeMotionSlot(std::uint8_t* at, const CanvasMotion& motion) noexcept;

// The view's motions sampled through the hook into out (2048 at most).
[[nodiscard]] PlatformError sampleCanvasMotionsThroughHook(ExtensionHook hook, const CanvasMotion* motions,
                                                           std::uint64_t count, std::uint64_t frameTimeNs,
                                                           RenderOverride* out, std::uint64_t& outCount) noexcept;

// The merged overrides through the hook (there is at least one sampled or explicit override).
[[nodiscard]] PlatformError mergeRenderOverridesThroughHook(ExtensionHook hook, CompileWorkspace& workspace,
                                                            const RenderOverride* sampled, std::uint64_t sampledCount,
                                                            const RenderOverride* explicitOverrides,
                                                            std::uint64_t explicitCount, RenderOverride* out,
                                                            std::uint64_t& outCount) noexcept;

// Override application through the hook.
[[nodiscard]] OverrideOutcome applyRenderOverridesThroughHook(ExtensionHook hook, CompileWorkspace& workspace,
                                                              RenderPlanEntry* plan, std::uint64_t planCount,
                                                              const RenderOverride* current, std::uint64_t currentCount,
                                                              const RenderOverride* previous,
                                                              std::uint64_t previousCount,
                                                              const DepartingElement* departing,
                                                              std::uint64_t departingCount) noexcept;

// The eased progress of one motion through the hook (mode 1, one slot).
[[nodiscard]] float sampleMotionProgress(std::uint8_t easing, float mass, float stiffness, float damping,
                                         std::uint64_t startNs, std::uint32_t durationMs, std::uint64_t nowNs,
                                         ExtensionHook hook) noexcept;

// The workspace sizes of the override exchanges.
[[nodiscard]] std::size_t overrideRequestSize(std::uint64_t planEntries, std::uint64_t departing,
                                              std::uint64_t overrides) noexcept;
[[nodiscard]] std::size_t overrideResultSize(std::uint64_t planEntries, std::uint64_t overrides) noexcept;

}  // namespace ui::frame
