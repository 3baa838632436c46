// The time-driven motion of canvas views, one frame at a time: the per-axis scroll physics
// (momentum that decays, overscroll that springs back and snaps home) and the timing and easing
// shared by widget motions, reveal transitions and settling offsets.
#pragma once

#include <cstdint>

#include "ui/runtime/host_descriptor.h"

#include "ui/runtime/canvas_render_state.h"
#include "ui/runtime/widget_records.h"

namespace ui::frame {

struct ScrollAxis {
  float offset, velocity, viewport, content;
};

// One step of one axis over elapsedMs milliseconds (negative counts as 0).
[[nodiscard]] ScrollAxis stepScrollPhysics(const ScrollAxis& axis, const ScrollPhysics& physics, float elapsedMs) noexcept;

// Whether an axis moves this frame: faster than the minimum velocity, or out of its range by
// more than max(settle distance, 0.01).
[[nodiscard]] bool scrollAxisNeedsMotion(const ScrollAxis& axis, const ScrollPhysics& physics) noexcept;

// The timing of a motion. A start time of 0 or in the future is pulled to `now` and stored back.
struct MotionTiming {
  std::uint64_t startNs;
  std::uint32_t durationMs;  // 0 finishes at once
  std::uint8_t easing;       // 0 linear, 1 smoothstep, 2 ease-out cubic, 3 spring
  float mass, stiffness, damping;
};

// The eased progress 0..1 at `now`; done when it reaches 1.
[[nodiscard]] float timedMotionProgress(MotionTiming& timing, std::uint64_t now) noexcept;
[[nodiscard]] float easeProgress(std::uint8_t easing, float t, float mass, float stiffness, float damping) noexcept;

struct RevealStep {
  bool done;
  bool moved;
  WidgetRect dirty;  // the frames before and after every move, united
};

// Moves the entries' nodes (y and height) to the eased progress at `now`; copies each moved
// frame to the node's presented frame when `states` is given. A finished transition is reset.
// With a motion hook the hook gives the progress and each entry's posed y and height.
[[nodiscard]] RevealStep advanceRevealTransition(RevealTransition& transition, WidgetNode* nodes,
                                                 std::uint64_t nodeCount, WidgetNodeFrameState* states,
                                                 std::uint64_t now, ExtensionHook hook = nullptr) noexcept;

}  // namespace ui::frame
