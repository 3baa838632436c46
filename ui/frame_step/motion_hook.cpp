/*
 * Turns motion questions into fixed-size byte packets for a compiled hook and reads back the
 * fixed-size answers. Progress takes two exchanges, a clock packet that settles the start time and
 * then a sampling call that uses it. A pose is one packet that carries a progress value, so
 * progress has to be asked for first.
 */
#include "ui/frame_step/motion_hook.h"

#include <cstring>

#include "ui/frame/motion_hooks.h"
#include "ui/runtime/compiled_hook.h"
#include "ui/runtime/packet_fields.h"

namespace ui::frame {

namespace mh = motion_hook;

float compiledMotionProgress(ExtensionHook hook, MotionTiming& timing, std::uint64_t now) noexcept {
  std::uint8_t request[mh::kClockSize] = {mh::kClock[0], mh::kClock[1]};
  put64(request + 8, timing.startNs);
  put64(request + 16, now);
  std::uint8_t answer[mh::kClockAnswer];
  callCompiledHook(hook, request, sizeof request, answer, exactAnswer("invalid compiled widget motion result length"));
  // Stored before sampling, because the next call reads the start from timing.
  std::memcpy(&timing.startNs, answer, 8);
  return sampleMotionProgress(timing.easing, timing.mass, timing.stiffness, timing.damping, timing.startNs,
                              timing.durationMs, now, hook);
}

MotionPose compiledMotionPose(ExtensionHook hook, std::uint8_t kind, float progress, float fromFirst, float fromSecond,
                              float toFirst, float toSecond) noexcept {
  std::uint8_t request[mh::kPoseSize] = {0x12, 0x04, 0x00, kind};
  putF(request + 4, progress);
  putF(request + 8, fromFirst), putF(request + 12, fromSecond);
  putF(request + 16, toFirst), putF(request + 20, toSecond);
  std::uint8_t answer[mh::kPoseAnswer];
  callCompiledHook(hook, request, sizeof request, answer, exactAnswer("invalid compiled widget motion result length"),
                   [](CompiledAnswerView a) -> std::string_view {
                     // Rejecting flags above 1 matters because the return below would read a 2 as
                     // not done.
                     return a.u8(0) <= 1 && a.zero(1, 4) ? "" : "invalid compiled motion pose";
                   });
  return {answer[0] == 1, getF(answer + 4), getF(answer + 8)};
}

}  // namespace ui::frame
