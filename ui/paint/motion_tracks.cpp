/*
 * Keeps a canvas's looping animations in step with its widgets: the blinking caret of the focused
 * text widget and the endless motions of skeletons and indicators. One step handles the caret
 * first, then walks the nodes and writes tracks for the loop widgets, and last removes the loop
 * tracks that are to be retired. Tracks and their screen regions live in the render state, while
 * the paint state remembers which keys this code wrote, so the next step can remove them. An
 * installed widget motion hook makes the decisions in place of the built-in plans, and its answers
 * are checked before use.
 */
#include "ui/paint/motion_tracks.h"

#include <algorithm>
#include <cmath>

#include "ui/paint/appearance_hooks.h"
#include "ui/paint/indicator_plans.h"
#include "ui/paint/render_dispatch.h"
#include "ui/paint/widget_layers.h"
#include "ui/runtime/compiled_hook.h"
#include "ui/runtime/packet_fields.h"

namespace ui::paint {

namespace {

// Keys are unique as long as tracks are added through upsertTrack, so the first match is the only
// one. The pointer goes stale in meaning once removeKey has compacted the list.
CanvasMotion* findTrack(CanvasRenderState& r, std::uint64_t key) noexcept {
  for (std::uint64_t i = 0; i < r.motionCount; ++i)
    if (r.motions[i].elementId == key) return &r.motions[i];
  return nullptr;
}

// Overwrites the track with the same key, or appends; false when the list is full.
bool upsertTrack(CanvasRenderState& r, const CanvasMotion& m) noexcept {
  // Overwriting comes before the capacity test, so a track that already exists can be updated even
  // when the list is full.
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
  // A region that finds no room is dropped silently; the track with the same key still exists
  // then.
  if (r.departingCount < kMaxDepartingElements) r.departing[r.departingCount++] = d;
}

// Compacts both lists in place and keeps the order of what remains. A key found in neither list
// changes nothing.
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

// Tests the node itself first, then each ancestor. A parent index outside the array ends the walk
// as not hidden; the parent links must not form a cycle, or the walk would not end.
bool hiddenOnChain(const WidgetNode* nodes, std::uint64_t count, std::uint64_t index) noexcept {
  for (std::uint64_t at = index; at < count;) {
    if ((nodes[at].hidden & 1) != 0) return true;
    if (nodes[at].hasParent == 0) return false;
    at = nodes[at].parentIndex;
  }
  return false;
}

// Only the indicator's segment plan and its centre are asked with this item, so the interaction
// state is left clear.
PaintItem itemOf(const WidgetNode& n) noexcept {
  return makePaintItem(n, {n.layoutFrame.x, n.layoutFrame.y, n.layoutFrame.width, n.layoutFrame.height}, false, false,
                       false, 0);
}

// The track starts zeroed, so opacity and rotation count as absent until their flags are set.
// Easing and repeat are left to the caller.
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

// Reusing the start of an existing track lets a step rewrite it without restarting the animation.
std::uint64_t keptStart(CanvasRenderState& r, std::uint64_t key, std::uint64_t otherwise) noexcept {
  const CanvasMotion* m = findTrack(r, key);
  return m != nullptr ? m->startTimeNs : otherwise;
}

// The caret key of the candidate, or 0 when there is none.
std::uint64_t caretKeyOf(const InteractionInputs& in, const WidgetNode* nodes, std::uint64_t count,
                         std::uint64_t& index) noexcept {
  // The focused widget must also be the one whose focus is visible; otherwise there is no caret to
  // blink.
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
  // Only kinds 35 to 39 qualify, and only when enabled and holding a selection.
  if (kind < 35 || kind > 39 || (n.disabled & 1) != 0 || n.selection.present == 0) return 0;
  // Brings an offset to a character boundary of the UTF-8 label: it is clamped to the length, then
  // moved back over continuation bytes. In a label of the two bytes C3 A9, offset 1 settles at 0.
  // An offset equal to the length is left alone, so no byte past the end is read.
  auto settle = [&n](std::uint64_t at) noexcept {
    at = std::min(at, n.labelLength);
    while (at > 0 && at < n.labelLength && (static_cast<unsigned char>(n.label[at]) & 0xC0) == 0x80) --at;
    return at;
  };
  // A selection that spans text has no caret. Comparing settled offsets means two offsets inside
  // the same character count as collapsed.
  if (settle(n.selection.anchor) != settle(n.selection.focus)) return 0;
  // Widget 7 gets key 7 x 16 + 11 = 123 for kinds 37 and 38, and 118 for the other three kinds.
  return n.id * 16 + (kind == 37 || kind == 38 ? 11 : 6);
}

namespace mw = widget_motion_wire;

// What the caret step does: write the candidate's track (key 0: none) and whether the held key
// goes first.
struct CaretPlan {
  bool write, remove;
  std::uint64_t start;
  std::uint32_t period;
  std::uint8_t easing, repeat;
};

// Every step with a candidate sets a new start, so the blink begins again kCaretDelayNs after that
// step. With 118 held, candidate 118 is just rewritten, candidate 123 also removes 118, and no
// candidate only removes it.
CaretPlan builtinCaretPlan(std::uint64_t held, std::uint64_t key, std::uint64_t now) noexcept {
  return {key != 0, held != 0 && held != key, now + kCaretDelayNs, 500, 1, 1};
}

CaretPlan askCaretPlan(ExtensionHook hook, const InteractionInputs& in, std::uint64_t held, std::uint64_t key,
                       std::uint8_t form, std::uint64_t now) noexcept {
  std::uint8_t q[mw::kCaretRequest] = {};
  put16(q + mw::kKindAt, mw::kCaretKind);
  q[mw::kVersionAt] = mw::kVersion;
  // The flags tell the hook which keys below are meaningful; form is the candidate key's low four
  // bits.
  q[mw::kCaretFlagsAt] = static_cast<std::uint8_t>((key != 0 ? mw::kCaretCandidate : 0) |
                                                   (form == 11 ? mw::kCaretInputForm : 0) |
                                                   (held != 0 ? mw::kCaretHeld : 0));
  put64(q + mw::kFocusedAt, in.hasFocusedWidget == 1 ? in.focusedWidgetId : 0);
  put64(q + mw::kCandidateKeyAt, key);
  put64(q + mw::kHeldKeyAt, held);
  put64(q + mw::kCaretNowAt, now);
  std::uint8_t a[mw::kCaretAnswer];
  callCompiledHook(hook, q, sizeof q, a, exactAnswer("invalid compiled widget motion result length"),
                   [key](CompiledAnswerView v) -> std::string_view {
                     const bool ok = v.u8(mw::kWriteAt) < 2 && v.u8(mw::kRemoveAt) < 2 && v.zero(2, 8) &&
                                     (v.u8(mw::kWriteAt) == 0 || key != 0);
                     return ok ? "" : "invalid compiled caret plan";
                   });
  const CompiledAnswerView v{a, sizeof a};
  return {v.u8(mw::kWriteAt) == 1, v.u8(mw::kRemoveAt) == 1, v.u64(mw::kCaretStartAt), v.u32(mw::kCaretPeriodAt),
          static_cast<std::uint8_t>(v.u8(mw::kCaretEasingAt) & 3u), static_cast<std::uint8_t>(v.u8(mw::kCaretRepeatAt) & 3u)};
}

void stepCaret(CanvasRenderState& r, CanvasPaintState& p, const InteractionInputs& in, const WidgetNode* nodes,
               std::uint64_t count, const PaintContext& c, std::uint64_t now) noexcept {
  std::uint64_t index = count;
  const std::uint64_t key = caretKeyOf(in, nodes, count, index);
  const std::uint64_t held = p.caretMotionKey;
  const ExtensionHook hook = paintHookFunction(c.widgetMotionHook);
  const CaretPlan plan = hook != nullptr ? askCaretPlan(hook, in, held, key, key != 0 ? key % 16 : 0, now)
                                         : builtinCaretPlan(held, key, now);
  // Removal comes first: it frees a slot that the new track may need, and it clears the remembered
  // key in case nothing is written afterwards.
  if (plan.remove && held != 0) {
    removeKey(r, held);
    p.caretMotionKey = 0;
  }
  if (!plan.write) return;
  CanvasMotion m = baseTrack(key, plan.start, plan.period);
  levels(m, 1.0f, 0.0f);
  m.easing = plan.easing;
  m.repeat = plan.repeat;
  // When the list is full, neither the region nor the remembered key is set, so the state does not
  // claim a track that was not stored.
  if (!upsertTrack(r, m)) return;
  // Both plans write only for a nonzero key, and caretKeyOf returns one only after setting index
  // to the matching node.
  upsertRegion(r, key, nodes[index].layoutFrame);
  p.caretMotionKey = key;
}

// Collects the keys written during this walk. Adding does not check the capacity, so callers make
// sure of the room first.
struct Collected {
  std::uint64_t keys[kMaxLoopKeys];
  std::uint64_t count = 0;
  bool has(std::uint64_t key) const noexcept {
    for (std::uint64_t i = 0; i < count; ++i)
      if (keys[i] == key) return true;
    return false;
  }
};

// How a loop widget moves: a pulse (skeletons), segments or a spin (indicators), or not at all.
struct LoopPlan {
  // The segment count is zero except in segment mode.
  std::uint8_t mode, easing, repeat;
  std::uint32_t segments;
  std::uint64_t start;  // segments: the base
  std::uint32_t period;
};

// The built-in count is held between 3 and 15. Fifteen is also the most that fits the keys: parts
// 1 to 15 stay below the next widget's id x 16.
std::uint32_t builtinSegments(const WidgetNode& n, const PaintContext& c) noexcept {
  if (c.controlExtensionHook != nullptr)
    return static_cast<std::uint32_t>(queryIndicatorPlan(itemOf(n), c).anchorCount);
  return static_cast<std::uint32_t>(std::clamp<std::uint64_t>(c.indicatorSegments, 3, 15));
}

LoopPlan builtinLoopPlan(CanvasRenderState& r, const WidgetNode& n, const PaintContext& c,
                         std::uint64_t now) noexcept {
  const std::uint64_t id = n.id;
  // At least 1 ms, so a setting of zero does not give a loop without length.
  const std::uint32_t period = std::max<std::uint32_t>(c.indicatorPeriodMs, 1);
  if ((n.kind & 63u) == 54)
    return {mw::kPulse, static_cast<std::uint8_t>(c.motionMode & 3u), 1, 0, keptStart(r, id * 16 + 1, now), 1000};
  if ((c.segmentedIndicator & 1) != 0) {
    // A new indicator starts one period in the past, so the staggered starts of its segments have
    // all been reached. With 800 ms and 8 segments, segment 2 starts at now - 800 + 200, which is
    // 600 ms ago. Early on the clock, the start is held at 0 instead of wrapping below it.
    const std::uint64_t periodNs = std::uint64_t(period) * 1'000'000;
    return {mw::kSegments, 0, 2, builtinSegments(n, c), keptStart(r, id * 16 + 1, now > periodNs ? now - periodNs : 0),
            period};
  }
  // The spin has its own part number, 2, so its kept start is looked up under another key than the
  // pulse's or the segments' base.
  return {mw::kSpin, 0, 2, 0, keptStart(r, id * 16 + 2, now), period};
}

LoopPlan askLoopPlan(ExtensionHook hook, CanvasRenderState& r, const WidgetNode& n, const PaintContext& c,
                     std::uint64_t now) noexcept {
  const std::uint64_t id = n.id;
  std::uint8_t q[mw::kLoopRequest] = {};
  put16(q + mw::kKindAt, mw::kLoopKind);
  q[mw::kVersionAt] = mw::kVersion;
  q[mw::kWidgetKindAt] = static_cast<std::uint8_t>(n.kind & 63u);
  const CanvasMotion* pulse = findTrack(r, id * 16 + 1);
  const CanvasMotion* spin = findTrack(r, id * 16 + 2);
  // The kept flags let the hook tell a track that started at time 0 from no track at all, since
  // both send a start of 0.
  put32(q + mw::kLoopFlagsAt, ((c.segmentedIndicator & 1) != 0 ? mw::kSegmentedSetting : 0) |
                                  (pulse != nullptr ? mw::kPulseKept : 0) | (spin != nullptr ? mw::kSpinKept : 0) |
                                  ((c.motionMode & 3u) << mw::kMotionModeShift));
  put64(q + mw::kWidgetAt, id);
  put64(q + mw::kLoopNowAt, now);
  put64(q + mw::kPulseStartAt, pulse != nullptr ? pulse->startTimeNs : 0);
  put64(q + mw::kSpinStartAt, spin != nullptr ? spin->startTimeNs : 0);
  put32(q + mw::kIndicatorPeriodAt, std::max<std::uint32_t>(c.indicatorPeriodMs, 1));
  // The count is worked out only for a segmented indicator; for anything else the hook sees 0.
  put32(q + mw::kSegmentsAt, (n.kind & 63u) == 55 && (c.segmentedIndicator & 1) != 0 ? builtinSegments(n, c) : 0);
  std::uint8_t a[mw::kLoopAnswer];
  callCompiledHook(hook, q, sizeof q, a, exactAnswer("invalid compiled widget motion result length"),
                   [](CompiledAnswerView v) -> std::string_view {
                     const std::uint8_t mode = v.u8(mw::kModeAt);
                     const std::uint32_t count = v.u32(mw::kCountAt);
                     // Segment mode needs 3 to 15 segments, and the other modes must answer 0. The
                     // limit keeps the hook's keys within the widget's own sixteen, as the
                     // built-in clamp does.
                     const bool counted = mode == mw::kSegments ? count >= 3 && count <= 15 : count == 0;
                     const bool ok = mode <= mw::kSpin && v.u8(mw::kEasingAt) < 4 && v.u8(mw::kRepeatAt) < 3 &&
                                     v.u8(mw::kLoopZeroAt) == 0 && counted &&
                                     v.zero(mw::kLoopReservedAt, mw::kLoopAnswer);
                     return ok ? "" : "invalid compiled loop plan";
                   });
  const CompiledAnswerView v{a, sizeof a};
  return {v.u8(mw::kModeAt), v.u8(mw::kEasingAt), v.u8(mw::kRepeatAt), v.u32(mw::kCountAt), v.u64(mw::kStartAt),
          v.u32(mw::kPeriodAt)};
}

// False ends the loop step.
bool stepLoopWidget(CanvasRenderState& r, const WidgetNode& n, const PaintContext& c, std::uint64_t now,
                    Collected& out) noexcept {
  const std::uint64_t id = n.id;
  const ExtensionHook hook = paintHookFunction(c.widgetMotionHook);
  const LoopPlan plan = hook != nullptr ? askLoopPlan(hook, r, n, c, now) : builtinLoopPlan(r, n, c, now);
  // A key is collected only after its track has been stored. When the motion list is full, add
  // returns false, and that ends the walk over all widgets.
  const auto add = [&](CanvasMotion& m) {
    m.easing = plan.easing;
    m.repeat = plan.repeat;
    if (!upsertTrack(r, m)) return false;
    upsertRegion(r, m.elementId, n.layoutFrame);
    out.keys[out.count++] = m.elementId;
    return true;
  };
  switch (plan.mode) {
    case mw::kPulse: {
      CanvasMotion m = baseTrack(id * 16 + 1, plan.start, plan.period);
      levels(m, 1.0f, 0.5f);
      return add(m);
    }
    case mw::kSegments: {
      // Checked for all segments at once, so a lack of key space cannot leave an indicator with
      // part of its segments. It also guarantees the room that add relies on.
      if (out.count + plan.segments > kMaxLoopKeys) return false;
      const std::uint64_t periodNs = std::uint64_t(plan.period) * 1'000'000;
      // Clamping would let NaN through, so it is replaced by 0 first.
      const float low = std::isnan(c.indicatorLow) ? 0.0f : std::clamp(c.indicatorLow, 0.0f, 1.0f);
      for (std::uint64_t s = 0; s < plan.segments; ++s) {
        // Multiplying before dividing loses less to rounding: with 1000 ms and 7 segments, the
        // last offset is 857142857 ns rather than 6 x 142857142 = 857142852.
        CanvasMotion m = baseTrack(id * 16 + 1 + s, plan.start + s * periodNs / plan.segments, plan.period);
        levels(m, 1.0f, low);
        if (!add(m)) return false;
      }
      return true;
    }
    case mw::kSpin: {
      CanvasMotion m = baseTrack(id * 16 + 2, plan.start, plan.period);
      m.rotationFromDegrees = 0;
      m.hasRotationFrom = 1;
      m.rotationToDegrees = 360;
      m.hasRotationTo = 1;
      // The turn is around the frame's centre, snapped as the paint context asks.
      m.pivot = indicatorCenter(itemOf(n), c);
      return add(m);
    }
    // A widget that does not move adds no key but lets the walk go on. By the built-in rule its
    // earlier tracks are retired afterwards.
    default: return true;
  }
}

// The previous walk's keys to retire: those not collected now, or the hook's choice. Returns
// how many indices into the previous keys were written.
std::uint64_t keysToRetire(const CanvasPaintState& p, const Collected& kept, const PaintContext& c,
                           std::uint32_t* out) noexcept {
  const std::uint64_t previous = std::min<std::uint64_t>(p.loopKeyCount, kMaxLoopKeys);
  const ExtensionHook hook = paintHookFunction(c.widgetMotionHook);
  if (hook == nullptr) {
    std::uint64_t n = 0;
    // Indices into the previous keys are returned, not keys, in the same form as the hook's
    // answer.
    for (std::uint64_t i = 0; i < previous; ++i)
      if (!kept.has(p.loopKeys[i])) out[n++] = static_cast<std::uint32_t>(i);
    return n;
  }
  std::uint8_t q[mw::kRetireRequestMost] = {};
  put16(q + mw::kKindAt, mw::kRetireKind);
  q[mw::kVersionAt] = mw::kVersion;
  put32(q + mw::kPreviousCountAt, static_cast<std::uint32_t>(previous));
  put32(q + mw::kCurrentCountAt, static_cast<std::uint32_t>(kept.count));
  // The request lists the previous keys first and the current ones directly after them, 8 bytes
  // each, with both counts in the header.
  for (std::uint64_t i = 0; i < previous; ++i) put64(q + mw::kRetireHeader + 8 * i, p.loopKeys[i]);
  for (std::uint64_t i = 0; i < kept.count; ++i) put64(q + mw::kRetireHeader + 8 * (previous + i), kept.keys[i]);
  std::uint8_t a[4 + 4 * kMaxLoopKeys];
  const std::size_t length = mw::kRetireHeader + 8 * (previous + kept.count);
  // The answer's length depends on the previous count alone, not on how many indices are used:
  // three previous keys need 4 + 4 x 3 = 16 bytes.
  callCompiledHook(hook, q, length, {a, 4 + 4 * previous}, exactAnswer("invalid compiled widget motion result length"),
                   [previous](CompiledAnswerView v) -> std::string_view {
                     const std::uint32_t n = v.u32(0);
                     // The count is bounded before the indices are read, so the loop below stays
                     // within the answer. Each index must name a previous key, because the caller
                     // uses it directly on that list.
                     if (n > kMaxLoopKeys || n > previous) return "invalid compiled loop retirement count";
                     for (std::uint32_t i = 0; i < n; ++i)
                       if (v.u32(4 + 4 * std::size_t(i)) >= previous) return "invalid compiled loop retirement index";
                     return "";
                   });
  const CompiledAnswerView v{a, 4 + 4 * previous};
  const std::uint32_t n = v.u32(0);
  for (std::uint32_t i = 0; i < n; ++i) out[i] = v.u32(4 + 4 * std::size_t(i));
  return n;
}

}  // namespace

// The read-only lookup for callers outside; null when no track has the key.
const CanvasMotion* findMotionTrack(const CanvasRenderState& r, std::uint64_t key) noexcept {
  for (std::uint64_t i = 0; i < r.motionCount; ++i)
    if (r.motions[i].elementId == key) return &r.motions[i];
  return nullptr;
}

// The order matters: new loop tracks are written while the old ones are still present, so that
// their start times can be carried over, and retirement follows.
void stepCaretAndLoops(CanvasRenderState& r, CanvasPaintState& p, const InteractionInputs& in,
                       const WidgetNode* nodes, std::uint64_t count, const PaintContext& c,
                       std::uint64_t now) noexcept {
  stepCaret(r, p, in, nodes, count, c, now);
  Collected kept;
  // With a long motion duration of 0, or without nodes, no loop key is collected, and the built-in
  // rule then retires all the previous ones.
  if (c.longMotionDurationMs != 0 && count > 0) {
    for (std::uint64_t i = 0; i < count; ++i) {
      const WidgetNode& n = nodes[i];
      const unsigned kind = n.kind & 63u;
      if (n.id == 0 || (kind != 54 && kind != 55) || hiddenOnChain(nodes, count, i)) continue;
      // Only the node's own opacity counts here, not that of its ancestors.
      const float opacity = (n.hasOpacity & 1) != 0 ? n.opacity : 1.0f;
      if (opacity <= 0 || n.layoutFrame.width == 0 || n.layoutFrame.height == 0) continue;
      // Running out of room ends the walk, so later widgets get no loop in this step, and the
      // built-in rule retires any they had.
      if (kept.count >= kMaxLoopKeys || !stepLoopWidget(r, n, c, now, kept)) break;
    }
  }
  std::uint32_t retired[kMaxLoopKeys];
  const std::uint64_t n = keysToRetire(p, kept, c, retired);
  // The retired indices refer to the previous keys, so the tracks have to be removed before the
  // next line overwrites that list.
  for (std::uint64_t i = 0; i < n; ++i) removeKey(r, p.loopKeys[retired[i]]);
  for (std::uint64_t i = 0; i < kept.count; ++i) p.loopKeys[i] = kept.keys[i];
  p.loopKeyCount = kept.count;
}

}  // namespace ui::paint
