/*
 * Turns motions into render overrides for one frame time and applies a list of overrides to a
 * render plan. Sampling runs each motion through progress, easing and interpolation; merging then
 * lays explicit overrides over the sampled ones, and the result can serve as the current list for
 * the plan. Applying works in a fixed order: damage is measured on the untouched plan, then
 * entries are changed in place, then the scene bounds are gathered from the changed entries. The
 * functions keep no state between calls, so the caller supplies the previous frame's overrides and
 * the output arrays, which need room for kMaxRenderOverrides entries.
 */
#include "ui/frame/render_overrides.h"

#include <algorithm>
#include <cmath>

namespace ui::frame {

namespace {

// Scans from the front, so the first override wins when an element is listed twice, as it can be
// when two motions share an element. Returns null when there is none.
const RenderOverride* findOverride(const RenderOverride* list, std::uint64_t count, std::uint64_t id) noexcept {
  for (std::uint64_t i = 0; i < count; ++i)
    if (list[i].elementId == id) return &list[i];
  return nullptr;
}

// Compares a value only when both sides have that channel, so leftovers in an unused opacity or
// transform do not count as a change. A NaN in a used channel is unequal even to itself and
// therefore counts as one.
bool sameOverride(const RenderOverride& a, const RenderOverride& b) noexcept {
  if (a.hasOpacity != b.hasOpacity || a.hasTransform != b.hasTransform) return false;
  if (a.hasOpacity != 0 && !(a.opacity == b.opacity)) return false;
  if (a.hasTransform == 0) return true;
  const RenderTransform &s = a.transform, &t = b.transform;
  return s.a == t.a && s.b == t.b && s.c == t.c && s.d == t.d && s.e == t.e && s.f == t.f;
}

// Unites with the rule of optional rectangles: an empty one adds nothing, the result stays absent
// until a non-empty one arrives.
void addToUnion(CommandExtent& acc, const CommandExtent& r) noexcept {
  if (r.present == 0) return;
  CommandExtent n = r;
  // Turns a negative size into the same box with a positive one: x 10 and width -4 become x 6 and
  // width 4.
  if (n.width < 0) n.x += n.width, n.width = -n.width;
  if (n.height < 0) n.y += n.height, n.height = -n.height;
  // Written as a negated comparison so that a NaN size is dropped as well.
  if (!(n.width > 0) || !(n.height > 0)) return;
  if (acc.present == 0) {
    acc = n;
    return;
  }
  acc = unionOptionalRects(acc, n);
}

// The minimum with 1 first, then the maximum with 0, where a value that is not a number loses
// the minimum and counts as 1, as in render planning: a NaN must not reach the entry's opacity.
float overrideOpacity(float v) noexcept { return !(v < 1.0f) ? 1.0f : v > 0.0f ? v : 0.0f; }

float lerp(double from, double to, double v) noexcept { return static_cast<float>(from + (to - from) * v); }

}  // namespace

float motionProgress(const CanvasMotion& m, std::uint64_t frameTimeNs) noexcept {
  // Widened before multiplying: 5000 ms are 5,000,000,000 ns, more than 32 bits hold.
  const std::uint64_t d = static_cast<std::uint64_t>(m.durationMs) * 1'000'000u;
  // Keeps the remainders and divisions below from dividing by zero. It stands before the start
  // check, so a motion without duration is at its end even before its start time.
  if (d == 0) return 1;
  // Also keeps the unsigned subtraction below from wrapping.
  if (frameTimeNs <= m.startTimeNs) return 0;
  const std::uint64_t elapsed = frameTimeNs - m.startTimeNs;
  float p;
  switch (m.repeat & 3) {
    case 0: p = elapsed < d ? static_cast<float>(elapsed) / static_cast<float>(d) : 1.0f; break;
    // Runs forwards and back with a period of 2 * d. With d at 100 ms and 150 ms elapsed, q is 50
    // ms into the way back and p is 1 - 0.5 = 0.5.
    case 1: {
      const std::uint64_t q = elapsed % (2 * d);
      p = q < d ? static_cast<float>(q) / static_cast<float>(d) : 1.0f - static_cast<float>(q - d) / static_cast<float>(d);
      break;
    }
    // Modes 2 and 3 start again at every multiple of d, so an elapsed time of exactly d gives 0
    // and not 1.
    default: p = static_cast<float>(elapsed % d) / static_cast<float>(d);
  }
  return std::max(std::min(p, 1.0f), 0.0f);
}

float easeMotion(const CanvasMotion& m, float t) noexcept {
  const double x = t;
  switch (m.easing & 3) {
    case 0: return t;
    case 1: return static_cast<float>(x * x * (3 - 2 * x));
    case 2: return static_cast<float>(1 - std::pow(1 - x, 3.0));
    default: {
      // The ends are fixed because the oscillation below need not have settled at 1, and the
      // motion would then stop short of its target.
      if (t <= 0) return 0;
      if (t >= 1) return 1;
      // The lower limits keep a zero or negative mass, stiffness or damping from causing a
      // division by zero or a root of a negative number.
      const double mass = std::max(static_cast<double>(m.springMass), 0.001);
      const double k = std::max(static_cast<double>(m.springStiffness), 1.0);
      const double c = std::max(static_cast<double>(m.springDamping), 0.001);
      const double v = 1 - std::exp(x * c / (mass * -24.0)) * std::cos(x * std::sqrt(k / mass));
      // The clamp cuts off the spring's overshoot, so interpolated values stay between from and
      // to.
      return static_cast<float>(std::clamp(v, 0.0, 1.0));
    }
  }
}

// The last two numbers shift the rotated plane so that the pivot maps to itself. For 90 degrees
// about (10, 0) they are 10 and -10: the pivot first turns to (0, 10) and is then moved back to
// (10, 0).
RenderTransform rotationAbout(float degrees, RenderPoint pivot) noexcept {
  const double theta = static_cast<double>(degrees) * 0.017453292;
  const double cs = std::cos(theta), sn = std::sin(theta), px = pivot.x, py = pivot.y;
  return {static_cast<float>(cs), static_cast<float>(sn), static_cast<float>(-sn), static_cast<float>(cs),
          static_cast<float>(px - cs * px + sn * py), static_cast<float>(py - sn * px - cs * py)};
}

PlatformError sampleCanvasMotions(const CanvasMotion* motions, std::uint64_t count, std::uint64_t frameTimeNs,
                                  RenderOverride* out, std::uint64_t& outCount) noexcept {
  outCount = 0;
  for (std::uint64_t i = 0; i < count; ++i) {
    const CanvasMotion& m = motions[i];
    if (m.elementId == 0) continue;
    const double v = easeMotion(m, motionProgress(m, frameTimeNs));
    RenderOverride o{m.elementId, 0, 0, {0, 0, 0, 0, 0, 0}, 0};
    // A channel takes part only when both its from and its to value are set.
    if (m.hasOpacityFrom != 0 && m.hasOpacityTo != 0) o.opacity = lerp(m.opacityFrom, m.opacityTo, v), o.hasOpacity = 1;
    const bool matrix = m.hasMatrixFrom != 0 && m.hasMatrixTo != 0;
    const bool rotation = m.hasRotationFrom != 0 && m.hasRotationTo != 0;
    RenderTransform mt{}, rt{};
    if (matrix) {
      const RenderTransform &f = m.matrixFrom, &t = m.matrixTo;
      mt = {lerp(f.a, t.a, v), lerp(f.b, t.b, v), lerp(f.c, t.c, v), lerp(f.d, t.d, v), lerp(f.e, t.e, v), lerp(f.f, t.f, v)};
    }
    if (rotation) rt = rotationAbout(lerp(m.rotationFromDegrees, m.rotationToDegrees, v), m.pivot);
    if (matrix && rotation) o.transform = composeTransforms(mt, rt), o.hasTransform = 1;
    else if (matrix) o.transform = mt, o.hasTransform = 1;
    else if (rotation) o.transform = rt, o.hasTransform = 1;
    if (o.hasOpacity == 0 && o.hasTransform == 0) continue;
    // Checked only when another override is really to be stored, so skipped motions do not count
    // and exactly kMaxRenderOverrides still succeed.
    if (outCount == kMaxRenderOverrides) return PlatformError::RenderOverrideListFull;
    out[outCount++] = o;
  }
  return PlatformError::Success;
}

PlatformError mergeRenderOverrides(const RenderOverride* sampled, std::uint64_t sampledCount,
                                   const RenderOverride* explicitOverrides, std::uint64_t explicitCount,
                                   RenderOverride* out, std::uint64_t& outCount) noexcept {
  outCount = 0;
  for (std::uint64_t i = 0; i < sampledCount && i < kMaxRenderOverrides; ++i) out[outCount++] = sampled[i];
  for (std::uint64_t i = 0; i < explicitCount; ++i) {
    const RenderOverride& e = explicitOverrides[i];
    RenderOverride* listed = nullptr;
    // The search covers explicit overrides appended earlier too, so the last explicit one for an
    // element wins.
    for (std::uint64_t j = 0; j < outCount; ++j)
      if (out[j].elementId == e.elementId) {
        listed = &out[j];
        break;
      }
    if (listed != nullptr) {
      // Both channels are replaced together with their flags: an explicit override without an
      // opacity also removes the sampled opacity.
      listed->opacity = e.opacity, listed->hasOpacity = e.hasOpacity;
      listed->transform = e.transform, listed->hasTransform = e.hasTransform;
      continue;
    }
    if (outCount == kMaxRenderOverrides) return PlatformError::RenderOverrideListFull;
    out[outCount++] = e;
  }
  return PlatformError::Success;
}

CommandExtent planEntryBounds(const RenderPlanEntry& entry, const RenderOverride* o) noexcept {
  const RenderTransform t =
      o != nullptr && o->hasTransform != 0 ? composeTransforms(entry.transform, o->transform) : entry.transform;
  CommandExtent box = mapRectBox(t, entry.extent.x, entry.extent.y, entry.extent.width, entry.extent.height);
  box = intersectWithClip(box, entry.clip);
  if (!(box.width > 0) || !(box.height > 0)) return {0, 0, 0, 0, 0};
  return box;
}

OverrideOutcome applyRenderOverrides(RenderPlanEntry* plan, std::uint64_t planCount, const RenderOverride* current,
                                     std::uint64_t currentCount, const RenderOverride* previous,
                                     std::uint64_t previousCount, const DepartingElement* departing,
                                     std::uint64_t departingCount) noexcept {
  OverrideOutcome out{};
  // This pass must run before the plan is changed, since planEntryBounds starts from the entry's
  // own transform. Each changed element adds the box it had under the previous override and the
  // box it has now; a missing override stands for the plain box.
  if (currentCount != 0 || previousCount != 0) {
    for (std::uint64_t i = 0; i < planCount; ++i) {
      const RenderPlanEntry& e = plan[i];
      if (e.hasElementId == 0) continue;
      const RenderOverride* before = findOverride(previous, previousCount, e.elementId);
      const RenderOverride* now = findOverride(current, currentCount, e.elementId);
      if (before == nullptr && now == nullptr) continue;
      if (before != nullptr && now != nullptr && sameOverride(*before, *now)) continue;
      addToUnion(out.changeDamage, planEntryBounds(e, before));
      addToUnion(out.changeDamage, planEntryBounds(e, now));
    }
  }
  for (std::uint64_t i = 0; i < departingCount; ++i) {
    const DepartingElement& d = departing[i];
    // A departing element adds damage here only if an override is listed for it now or was listed
    // before.
    if (findOverride(previous, previousCount, d.elementId) == nullptr &&
        findOverride(current, currentCount, d.elementId) == nullptr)
      continue;
    addToUnion(out.departingDamage, {d.rect.x, d.rect.y, d.rect.width, d.rect.height, d.present});
  }
  for (std::uint64_t i = 0; i < planCount; ++i) {
    RenderPlanEntry& e = plan[i];
    if (e.hasElementId == 0) continue;
    const RenderOverride* o = findOverride(current, currentCount, e.elementId);
    if (o == nullptr) continue;
    if (o->hasOpacity != 0) e.opacity *= overrideOpacity(o->opacity);
    if (o->hasTransform != 0) {
      e.transform = composeTransforms(e.transform, o->transform);
      // Null is passed because the override is already part of e.transform; passing o would apply
      // it a second time.
      e.deviceBounds = planEntryBounds(e, nullptr);
    }
  }
  for (std::uint64_t i = 0; i < planCount; ++i) {
    const CommandExtent& b = plan[i].deviceBounds;
    CommandExtent& acc = out.sceneBounds;
    // The first entry sets the bounds and marks them present even when its own box is empty; an
    // empty plan leaves them absent.
    if (i == 0) {
      acc = b, acc.present = 1;
    } else if (acc.width > 0 && acc.height > 0 && b.present != 0 && b.width > 0 && b.height > 0) {
      // Two non-empty boxes, the common case: the union rule's own arithmetic, inline.
      const float x0 = std::min(acc.x, b.x), y0 = std::min(acc.y, b.y);
      const float x1 = std::max(acc.x + acc.width, b.x + b.width), y1 = std::max(acc.y + acc.height, b.y + b.height);
      acc = {x0, y0, x1 - x0, y1 - y0, 1};
    } else {
      acc = unionOptionalRects(acc, b);
    }
  }
  return out;
}

}  // namespace ui::frame
