/*
 * Computes scroll and timed motion one frame at a time and keeps no state of its own. Scroll steps
 * take an axis and return the new one, while timed motions write their adjusted start back for the
 * caller to hold until the next frame. The reveal step takes progress from the hook or the
 * built-in timing, poses its nodes and gathers the area to redraw. Dropping a stored start would
 * begin the motion again on the next call.
 */
#include "ui/frame_step/motion_physics.h"

#include "ui/frame_step/motion_hook.h"

#include <algorithm>
#include <cmath>

namespace ui::frame {

namespace {

float clamp01(float v) noexcept { return std::min(std::max(v, 0.0f), 1.0f); }

// Content of 1200 in a viewport of 500 gives 700; content shorter than the viewport gives 0.
float largestOffset(const ScrollAxis& a) noexcept {
  return std::max(std::max(a.content, 0.0f) - std::max(a.viewport, 0.0f), 0.0f);
}

// A viewport of 500 with fraction 0.2 allows 100, cut to 60 by a maximum of 60. A maximum of 0 or
// less means no cap.
float allowedOverscroll(const ScrollAxis& a, const ScrollPhysics& p) noexcept {
  float allowed = a.viewport * std::max(p.overscrollFraction, 0.0f);
  if (p.overscrollMaximum > 0) allowed = std::min(allowed, p.overscrollMaximum);
  return allowed;
}

ScrollAxis bound(ScrollAxis a, const ScrollPhysics& p, float max) noexcept {
  const bool overscroll = (p.overscroll & 1) != 0;
  const float allowed = allowedOverscroll(a, p);
  if (!overscroll || !(a.viewport > 0) || !(allowed > 0)) {
    const float c = std::min(std::max(a.offset, 0.0f), max);
    if (c != a.offset) a.velocity = 0;
    a.offset = c;
    return a;
  }
  // Unlike the hard clamp above, this keeps the velocity, which the spring-back branch then decays
  // over later steps.
  a.offset = std::min(std::max(a.offset, -allowed), max + allowed);
  return a;
}

WidgetRect normalised(WidgetRect r) noexcept {
  // x moves before the sign flips: x 10 with width -4 becomes x 6 with width 4.
  if (r.width < 0) r.x += r.width, r.width = -r.width;
  if (r.height < 0) r.y += r.height, r.height = -r.height;
  return r;
}

void unite(WidgetRect& into, bool& any, const WidgetRect& r0) noexcept {
  const WidgetRect r = normalised(r0);
  if (!(r.width > 0) || !(r.height > 0)) return;
  // Without the flag, the first rectangle would be joined to the zero rectangle at the origin.
  if (!any) {
    into = r;
    any = true;
    return;
  }
  const float x0 = std::min(into.x, r.x), y0 = std::min(into.y, r.y);
  const float x1 = std::max(into.x + into.width, r.x + r.width), y1 = std::max(into.y + into.height, r.y + r.height);
  into = {x0, y0, x1 - x0, y1 - y0};
}

}  // namespace

ScrollAxis stepScrollPhysics(const ScrollAxis& in, const ScrollPhysics& p, float elapsedMs) noexcept {
  const float dt = std::max(elapsedMs, 0.0f) / 1000.0f;
  const float max = largestOffset(in);
  const float minimum = std::max(p.minimumVelocity, 0.0f);
  ScrollAxis a = in;
  if ((p.overscroll & 1) == 0) {
    const float c = std::min(std::max(a.offset, 0.0f), max);
    if (c != a.offset) a.velocity = 0;
    a.offset = c;
  }
  const float home = std::min(std::max(a.offset, 0.0f), max);
  if (std::fabs(a.offset - home) > 0.01f) {
    // From -40 with rate 10 and a 16 ms step, the offset covers 0.16 of the way home, to -33.6.
    // The clamp stops a long frame from overshooting home.
    a.offset += (home - a.offset) * clamp01(dt * p.springBackRate);
    // Retention is per second; raising it to dt makes two half-second steps decay as much as one
    // full second.
    a.velocity *= std::pow(clamp01(p.springBackVelocityRetention), dt);
    if (std::fabs(home - a.offset) <= std::max(p.settleDistance, 0.0f) && std::fabs(a.velocity) <= 4 * minimum) {
      a.offset = home;
      a.velocity = 0;
    }
    return bound(a, p, max);
  }
  if (std::fabs(a.velocity) <= minimum) {
    a.velocity = 0;
    return a;
  }
  a.offset += dt * a.velocity;
  a.velocity *= std::pow(clamp01(p.velocityRetention), dt);
  if (std::fabs(a.velocity) <= minimum) a.velocity = 0;
  return bound(a, p, max);
}

bool scrollAxisNeedsMotion(const ScrollAxis& a, const ScrollPhysics& p) noexcept {
  const float max = largestOffset(a);
  const float out = a.offset < 0 ? -a.offset : (a.offset > max ? a.offset - max : 0.0f);
  return std::fabs(a.velocity) > std::max(p.minimumVelocity, 0.0f) || out > std::max(p.settleDistance, 0.01f);
}

float easeProgress(std::uint8_t easing, float t, float mass, float stiffness, float damping) noexcept {
  // Only the low two bits choose the curve, so 5 acts as 1 and the default case is 3.
  switch (easing & 3) {
    case 0: return t;
    case 1: return t * t * (3 - 2 * t);
    case 2: return 1 - std::pow(1 - t, 3.0f);
    default: {
      // The spring formula need not land on 0 or 1 at the ends, and callers test for progress
      // reaching 1, so both ends are fixed here.
      if (t <= 0) return 0;
      if (t >= 1) return 1;
      const double m = std::max(mass, 0.001f), k = std::max(stiffness, 1.0f), c = std::max(damping, 0.001f);
      // With mass 1, stiffness 220, damping 28 and t 0.5 this is about 1 - 0.424 * 0.558 = 0.763.
      const double v = 1 - std::cos(std::sqrt(k / m) * t) * std::exp(t * c / (m * -24));
      return clamp01(static_cast<float>(v));
    }
  }
}

float timedMotionProgress(MotionTiming& timing, std::uint64_t now) noexcept {
  if (timing.startNs == 0 || timing.startNs > now) timing.startNs = now;
  float t = 1;
  if (timing.durationMs != 0) {
    // Widened before multiplying, as 5000 ms is already 5'000'000'000 ns, too large for 32 bits.
    const std::uint64_t span = static_cast<std::uint64_t>(timing.durationMs) * 1'000'000u;
    const std::uint64_t elapsed = now - timing.startNs;
    t = now <= timing.startNs ? 0.0f : elapsed < span ? static_cast<float>(static_cast<double>(elapsed) / static_cast<double>(span)) : 1.0f;
  }
  return easeProgress(timing.easing, clamp01(t), timing.mass, timing.stiffness, timing.damping);
}

RevealStep advanceRevealTransition(RevealTransition& tr, WidgetNode* nodes, std::uint64_t nodeCount,
                                   WidgetNodeFrameState* states, std::uint64_t now, ExtensionHook hook) noexcept {
  RevealStep step{false, false, {0, 0, 0, 0}};
  if (tr.active == 0) return step;
  MotionTiming timing{tr.startNs, tr.durationMs, tr.easing, tr.mass, tr.stiffness, tr.damping};
  const float p = hook != nullptr ? compiledMotionProgress(hook, timing, now) : timedMotionProgress(timing, now);
  // timing is a copy, so the adjusted start must be written back or the next frame would start
  // over.
  tr.startNs = timing.startNs;
  tr.progress = p;
  step.done = p >= 1;
  bool any = false;
  for (std::uint64_t i = 0; i < tr.entryCount && i < kMaxRevealEntries; ++i) {
    const RevealEntry& e = tr.entries[i];
    if (e.nodeIndex >= nodeCount) continue;
    float y = e.fromY + p * (e.toY - e.fromY);
    float h = step.done ? e.toHeight : e.fromHeight + p * (e.toHeight - e.fromHeight);
    if (hook != nullptr) {
      const MotionPose pose = compiledMotionPose(hook, motion_hook::kPoseMotion, p, e.fromY, e.fromHeight, e.toY, e.toHeight);
      // The hook's pose replaces both values, but step.done still follows p.
      y = pose.first, h = pose.second;
    }
    WidgetRect& f = nodes[e.nodeIndex].layoutFrame;
    if (f.y == y && f.height == h) continue;
    // The old frame is added before it is overwritten and the new one after: y 40 height 20 moving
    // to y 60 height 25 marks 40 to 85.
    unite(step.dirty, any, f);
    f.y = y;
    f.height = h;
    unite(step.dirty, any, f);
    if (states != nullptr) states[e.nodeIndex].presented = f;
  }
  step.moved = any;
  // Reset comes last because the loop still reads the entries from tr.
  if (step.done) tr.reset();
  return step;
}

}  // namespace ui::frame
