// The path geometry plan (sub-kind 0) and the vector effect plan (sub-kind 1) decided by a frame's
// scene-observation hook (operation 319). One request lists the paths (72-byte items with their
// 28-byte elements behind them) or the shadows and blurs (80-byte items); the answer lists the
// entries. validateVectorPlanResult holds every rule an answer must keep; a broken answer ends
// the process with "invalid compiled vector geometry result" or "invalid compiled vector effect
// result".
#pragma once

#include <cstddef>
#include <cstdint>

#include "ui/frame/resources/plan_stages.h"
#include "ui/runtime/host_descriptor.h"

namespace ui::frame {

namespace vector_wire {
inline constexpr std::uint16_t kOperation = 319;
inline constexpr std::uint8_t kPaths = 0, kEffects = 1;
inline constexpr std::size_t kHeader = 16, kPathItem = 72, kElementSize = 28, kPathEntry = 88, kEffectItem = 80;
// Path item: u32 plan index, u32 stroke, u32 id presence, 4 zero bytes, u64 id, f32 bounds at 24,
// f32 a b c d e f at 40, f32 stroke width at 64, u32 element count at 68. Path entry (answer): the
// first 40 bytes as the item, u32 element, subpath, line, quadratic, cubic, segment, vertex and
// index counts from 40, u32 stroke width bits at 72, u32 0 at 76, u64 key at 80.
// Effect item: u32 command index, u32 blur flag, u64 first payload word, sixteen f32 from 16
// (rectangle, radii, offset, blur, spread, colour; a blur's radius stands where the blur does).
// Effect entry (answer): u32 command index, u32 blur flag, u64 id, f32 extent at 16, radii at 32,
// offset at 48, blur at 56, spread at 60, u64 key at 64, two zero words.
}  // namespace vector_wire

[[nodiscard]] bool validateVectorPlanResult(const std::uint8_t* request, std::size_t requestSize,
                                            const std::uint8_t* result, std::size_t resultSize,
                                            std::uint64_t capacity) noexcept;

[[nodiscard]] PlatformError planPathGeometryThroughHook(ExtensionHook hook, const RenderPlanEntry* plan,
                                                        std::uint64_t planCount,
                                                        PlanList<PathGeometryEntry>& list) noexcept;

[[nodiscard]] PlatformError planVisualEffectsThroughHook(ExtensionHook hook, const RenderCommand* commands,
                                                         std::uint64_t count,
                                                         PlanList<VisualEffectEntry>& list) noexcept;

}  // namespace ui::frame
