// The timing and poses of a canvas view's widget motions, reveal transition and settling offsets
// decided by the view's compiled motion hook. Each motion asks three questions every frame: the
// clock (its adjusted start time), its eased progress (the motion transport with one slot,
// runMotionSampling) and its pose (whether it is done, and its two posed values). Broken answers
// end the process: "invalid compiled widget motion result length", "invalid compiled motion pose",
// and the motion transport's texts.
#pragma once

#include <cstddef>
#include <cstdint>

#include "ui/frame_step/motion_physics.h"
#include "ui/runtime/host_descriptor.h"

namespace ui::frame {

namespace motion_hook {
// Clock: 24 bytes {0x12, 0x05, six zero bytes, u64 start, u64 now}; answer 8 bytes, the start.
inline constexpr std::uint8_t kClock[2] = {0x12, 0x05};
inline constexpr std::size_t kClockSize = 24, kClockAnswer = 8;
// Pose: 32 bytes {0x12, 0x04, 0x00, kind, f32 progress, two from values at 8, two to values at 16,
// zeros}; kind 1 widget motions and reveal entries, 3 settling offsets. Answer 12 bytes {u8 done
// (0 or 1), three zero bytes, two posed f32}.
inline constexpr std::uint8_t kPoseMotion = 1, kPoseSettling = 3;
inline constexpr std::size_t kPoseSize = 32, kPoseAnswer = 12;
}  // namespace motion_hook

// The eased progress of timing at now through the hook; the adjusted start is stored back.
[[nodiscard]] float compiledMotionProgress(ExtensionHook hook, MotionTiming& timing, std::uint64_t now) noexcept;

struct MotionPose {
  bool done;
  float first, second;
};

[[nodiscard]] MotionPose compiledMotionPose(ExtensionHook hook, std::uint8_t kind, float progress, float fromFirst,
                                            float fromSecond, float toFirst, float toSecond) noexcept;

}  // namespace ui::frame
