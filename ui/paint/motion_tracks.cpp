#include "ui/paint/motion_tracks.h"

#include <algorithm>
#include <cmath>

#include "ui/paint/indicator_plans.h"
#include "ui/paint/render_dispatch.h"
#include "ui/paint/widget_layers.h"

namespace ui::paint {

namespace {

CanvasMotion* findTrack(CanvasRenderState& r, std::uint64_t key) noexcept {
  for (std::uint64_t i = 0; i < r.motionCount; ++i)
    if (r.motions[i].elementId == key) return &r.motions[i];
  return nullptr;
}

// Overwrites the track with the same key, or appends; false when the list is full.
bool upsertTrack(CanvasRenderState& r, const CanvasMotion& m) noexcept {
  if (CanvasMotion* at = findTrack(r, m.elementId)) {
    *at = m;
    return true;
  }
  if (r.motionCount >= kMaxCanvasMotions) return false;
  r.motions[r.motionCount++] = m;
  return true;
}

void upsertRegion(CanvasRenderState& r, std::uint64_t key, const WidgetRect& f) noexcept {
  const DepartingElement d{key, {f.x, f.y, f.width, f.height}, 1};
  for (std::uint64_t i = 0; i < r.departingCount; ++i)
    if (r.departing[i].elementId == key) {
      r.departing[i] = d;
      return;
    }
  if (r.departingCount < kMaxDepartingElements) r.departing[r.departingCount++] = d;
}

void removeKey(CanvasRenderState& r, std::uint64_t key) noexcept {
  std::uint64_t kept = 0;
  for (std::uint64_t i = 0; i < r.motionCount; ++i)
    if (r.motions[i].elementId != key) r.motions[kept++] = r.motions[i];
  r.motionCount = kept;
  kept = 0;
  for (std::uint64_t i = 0; i < r.departingCount; ++i)
    if (r.departing[i].elementId != key) r.departing[kept++] = r.departing[i];
  r.departingCount = kept;
}

bool hiddenOnChain(const WidgetNode* nodes, std::uint64_t count, std::uint64_t index) noexcept {
  for (std::uint64_t at = index; at < count;) {
    if ((nodes[at].hidden & 1) != 0) return true;
    if (nodes[at].hasParent == 0) return false;
    at = nodes[at].parentIndex;
  }
  return false;
}

CanvasMotion baseTrack(std::uint64_t key, std::uint64_t start, std::uint32_t period) noexcept {
  CanvasMotion m{};
  m.elementId = key;
  m.startTimeNs = start;
  m.durationMs = period;
  m.springMass = 1.0f;
  m.springStiffness = 220.0f;
  m.springDamping = 28.0f;
  return m;
}

void levels(CanvasMotion& m, float from, float to) noexcept {
  m.opacityFrom = from;
  m.hasOpacityFrom = 1;
  m.opacityTo = to;
  m.hasOpacityTo = 1;
}

std::uint64_t keptStart(CanvasRenderState& r, std::uint64_t key, std::uint64_t otherwise) noexcept {
  const CanvasMotion* m = findTrack(r, key);
  return m != nullptr ? m->startTimeNs : otherwise;
}

// The caret key of the candidate, or 0 when there is none.
std::uint64_t caretKeyOf(const InteractionInputs& in, const WidgetNode* nodes, std::uint64_t count,
                         std::uint64_t& index) noexcept {
  if (in.hasFocusedWidget != 1 || in.focusedWidgetId == 0 || in.focusedWidgetId != in.focusVisibleWidgetId) return 0;
  index = count;
  for (std::uint64_t i = 0; i < count; ++i)
    if (nodes[i].id == in.focusedWidgetId) {
      index = i;
      break;
    }
  if (index == count) return 0;
  const WidgetNode& n = nodes[index];
  const unsigned kind = n.kind & 63u;
  if (hiddenOnChain(nodes, count, index) || !isWidgetVisibleThroughClips(nodes, count, index)) return 0;
  if (kind < 35 || kind > 39 || (n.disabled & 1) != 0 || n.selection.present == 0) return 0;
  auto settle = [&n](std::uint64_t at) noexcept {
    at = std::min(at, n.labelLength);
    while (at > 0 && at < n.labelLength && (static_cast<unsigned char>(n.label[at]) & 0xC0) == 0x80) --at;
    return at;
  };
  if (settle(n.selection.anchor) != settle(n.selection.focus)) return 0;
  return n.id * 16 + (kind == 37 || kind == 38 ? 11 : 6);
}

void stepCaret(CanvasRenderState& r, CanvasPaintState& p, const InteractionInputs& in, const WidgetNode* nodes,
               std::uint64_t count, std::uint64_t now) noexcept {
  std::uint64_t index = count;
  const std::uint64_t key = caretKeyOf(in, nodes, count, index);
  if (p.caretMotionKey != 0 && p.caretMotionKey != key) {
    removeKey(r, p.caretMotionKey);
    p.caretMotionKey = 0;
  }
  if (key == 0) return;
  CanvasMotion m = baseTrack(key, now + kCaretDelayNs, 500);
  levels(m, 1.0f, 0.0f);
  m.easing = 1;
  m.repeat = 1;
  if (!upsertTrack(r, m)) return;
  upsertRegion(r, key, nodes[index].layoutFrame);
  p.caretMotionKey = key;
}

struct Collected {
  std::uint64_t keys[kMaxLoopKeys];
  std::uint64_t count = 0;
  bool has(std::uint64_t key) const noexcept {
    for (std::uint64_t i = 0; i < count; ++i)
      if (keys[i] == key) return true;
    return false;
  }
};

// False ends the loop step.
bool stepLoopWidget(CanvasRenderState& r, const WidgetNode& n, const PaintContext& c, std::uint64_t now,
                    Collected& out) noexcept {
  const std::uint64_t id = n.id;
  const std::uint32_t period = std::max<std::uint32_t>(c.indicatorPeriodMs, 1);
  if ((n.kind & 63u) == 54) {
    CanvasMotion m = baseTrack(id * 16 + 1, keptStart(r, id * 16 + 1, now), 1000);
    levels(m, 1.0f, 0.5f);
    m.easing = static_cast<std::uint8_t>(c.motionMode & 3u);
    m.repeat = 1;
    if (!upsertTrack(r, m)) return false;
    upsertRegion(r, m.elementId, n.layoutFrame);
    out.keys[out.count++] = m.elementId;
    return true;
  }
  if ((c.segmentedIndicator & 1) != 0) {
    const std::uint64_t segments = std::clamp<std::uint64_t>(c.indicatorSegments, 3, 15);
    if (out.count + segments > kMaxLoopKeys) return false;
    const std::uint64_t periodNs = std::uint64_t(period) * 1'000'000;
    const std::uint64_t base = keptStart(r, id * 16 + 1, now > periodNs ? now - periodNs : 0);
    const float low = std::isnan(c.indicatorLow) ? 0.0f : std::clamp(c.indicatorLow, 0.0f, 1.0f);
    for (std::uint64_t s = 0; s < segments; ++s) {
      CanvasMotion m = baseTrack(id * 16 + 1 + s, base + s * periodNs / segments, period);
      levels(m, 1.0f, low);
      m.easing = 0;
      m.repeat = 2;
      if (!upsertTrack(r, m)) return false;
      upsertRegion(r, m.elementId, n.layoutFrame);
      out.keys[out.count++] = m.elementId;
    }
    return true;
  }
  CanvasMotion m = baseTrack(id * 16 + 2, keptStart(r, id * 16 + 2, now), period);
  m.rotationFromDegrees = 0;
  m.hasRotationFrom = 1;
  m.rotationToDegrees = 360;
  m.hasRotationTo = 1;
  m.pivot = indicatorCenter(makePaintItem(n, {n.layoutFrame.x, n.layoutFrame.y, n.layoutFrame.width, n.layoutFrame.height},
                                          false, false, false, 0),
                            c);
  m.easing = 0;
  m.repeat = 2;
  if (!upsertTrack(r, m)) return false;
  upsertRegion(r, m.elementId, n.layoutFrame);
  out.keys[out.count++] = m.elementId;
  return true;
}

}  // namespace

const CanvasMotion* findMotionTrack(const CanvasRenderState& r, std::uint64_t key) noexcept {
  for (std::uint64_t i = 0; i < r.motionCount; ++i)
    if (r.motions[i].elementId == key) return &r.motions[i];
  return nullptr;
}

void stepCaretAndLoops(CanvasRenderState& r, CanvasPaintState& p, const InteractionInputs& in,
                       const WidgetNode* nodes, std::uint64_t count, const PaintContext& c,
                       std::uint64_t now) noexcept {
  stepCaret(r, p, in, nodes, count, now);
  Collected kept;
  if (c.longMotionDurationMs != 0 && count > 0) {
    for (std::uint64_t i = 0; i < count; ++i) {
      const WidgetNode& n = nodes[i];
      const unsigned kind = n.kind & 63u;
      if (n.id == 0 || (kind != 54 && kind != 55) || hiddenOnChain(nodes, count, i)) continue;
      const float opacity = (n.hasOpacity & 1) != 0 ? n.opacity : 1.0f;
      if (opacity <= 0 || n.layoutFrame.width == 0 || n.layoutFrame.height == 0) continue;
      if (kept.count >= kMaxLoopKeys || !stepLoopWidget(r, n, c, now, kept)) break;
    }
  }
  for (std::uint64_t i = 0; i < p.loopKeyCount && i < kMaxLoopKeys; ++i)
    if (!kept.has(p.loopKeys[i])) removeKey(r, p.loopKeys[i]);
  for (std::uint64_t i = 0; i < kept.count; ++i) p.loopKeys[i] = kept.keys[i];
  p.loopKeyCount = kept.count;
}

}  // namespace ui::paint
