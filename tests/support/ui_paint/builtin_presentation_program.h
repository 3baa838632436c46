// A presentation hook (operation 27) that answers by the built-in rules from the request alone:
// it rebuilds the widget tree and the motion and drag state the request describes and asks the
// built-in lookups for the root bounds, the dragged widget's translation, each node's
// presentation transform and its visible text rectangles outside and inside the replica pass.
// Test code only, standing in for an application's compiled extension.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <vector>

#include "ui/paint/presentation.h"
#include "ui/paint/render_dispatch.h"
#include "ui/paint/text_rects.h"
#include "ui/runtime/packet_fields.h"

namespace ui::paint::testing_programs {

namespace pw = presentation_wire;

// The tree and state a presentation request describes, as the built-in lookups read them.
struct PresentationQuestion {
  std::vector<WidgetNode> nodes;
  std::vector<PaintMotionEntry> motions;
  InteractionTargets targets{};
  PaintTree tree{};
  PaintContext context{};  // the snapping flag and device scale
  bool perNode = false;
};

inline std::uint64_t presentationU64(const std::uint8_t* at) {
  std::uint64_t v;
  std::memcpy(&v, at, 8);
  return v;
}

inline void decodePresentationQuestion(const std::uint8_t* q, PresentationQuestion& d) {
  const std::uint32_t n = get32(q + pw::kNodeCountAt), m = get32(q + pw::kMotionCountAt);
  const std::uint32_t flags = get32(q + pw::kFlagsAt);
  d.perNode = q[pw::kPerNodeAt] == 1;
  d.nodes.assign(n, WidgetNode{});
  for (std::uint32_t i = 0; i < n; ++i) {
    const std::uint8_t* e = q + pw::kHeader + pw::kNodeEntry * i;
    WidgetNode& node = d.nodes[i];
    node.kind = static_cast<std::uint8_t>(get32(e + pw::kKindAt));
    const std::uint32_t f = get32(e + pw::kNodeFlagsAt);
    node.hasParent = (f & pw::kHasParent) != 0 ? 1 : 0;
    if (node.hasParent != 0) node.parentIndex = presentationU64(e + pw::kParentAt);
    node.anchored = (f & pw::kOwnLayer) != 0 ? 1 : 0;
    node.clipsContent = (f & pw::kClips) != 0 ? 1 : 0;
    node.id = presentationU64(e + pw::kIdAt);
    node.layoutFrame = {getF(e + pw::kFrameAt), getF(e + pw::kFrameAt + 4), getF(e + pw::kFrameAt + 8),
                        getF(e + pw::kFrameAt + 12)};
    node.hasTransform = 1;
    for (int k = 0; k < 4; ++k) node.transform[k] = getF(e + pw::kLinearAt + 4 * k);
    node.transform[4] = getF(e + pw::kTranslationAt);
    node.transform[5] = getF(e + pw::kTranslationAt + 4);
  }
  d.motions.assign(m, PaintMotionEntry{});
  for (std::uint32_t i = 0; i < m; ++i) {
    const std::uint8_t* e = q + pw::kHeader + pw::kNodeEntry * std::size_t(n) + pw::kMotionEntry * i;
    d.motions[i].widgetId = presentationU64(e + pw::kMotionIdAt);
    d.motions[i].offsetX = getF(e + pw::kMotionOffsetAt);
    d.motions[i].offsetY = getF(e + pw::kMotionOffsetAt + 4);
    d.motions[i].flags = static_cast<std::uint8_t>(get32(e + pw::kMotionFlagsAt) & 1u);
  }
  InteractionTargets& t = d.targets;
  t.motions = d.motions.data();
  t.motionCount = m;
  if ((flags & pw::kDraggedPresent) != 0) t.dragged = {presentationU64(q + pw::kDraggedAt), 1};
  if ((flags & pw::kDragPointPresent) != 0)
    t.dragPoint = {getF(q + pw::kDragPointAt), getF(q + pw::kDragPointAt + 4), 1};
  t.dragOffsetX = getF(q + pw::kDragOffsetAt);
  t.dragOffsetY = getF(q + pw::kDragOffsetAt + 4);
  t.replica = (flags & pw::kReplica) != 0 ? 1 : 0;
  d.tree = PaintTree{};
  d.tree.nodes = d.nodes.data();
  d.tree.count = n;
  if ((flags & pw::kBoundsPresent) != 0) {
    d.tree.hasExplicitBounds = true;
    d.tree.explicitBounds = {getF(q + pw::kBoundsAt), getF(q + pw::kBoundsAt + 4), getF(q + pw::kBoundsAt + 8),
                             getF(q + pw::kBoundsAt + 12)};
  }
  d.context.snapGeometry = (flags & pw::kSnapping) != 0 ? 1 : 0;
  d.context.scale = getF(q + pw::kScaleAt);
}

inline void putPresentationRect(std::uint8_t* at, const std::optional<RenderRect>& r) {
  if (!r) return;
  put32(at, 1);
  const float v[4] = {r->x, r->y, r->width, r->height};
  for (int k = 0; k < 4; ++k) putF(at + 4 + 4 * k, v[k]);
}

inline void putPresentationTransform(std::uint8_t* at, const std::optional<RenderTransform>& t) {
  if (!t) return;
  put32(at, 1);
  const float v[6] = {t->a, t->b, t->c, t->d, t->e, t->f};
  for (int k = 0; k < 6; ++k) putF(at + 4 + 4 * k, v[k]);
}

// The built-in answer to question q, written to a (which holds capacity bytes); answers the
// size written.
inline std::size_t builtinPresentationAnswer(const std::uint8_t* q, std::uint8_t* a, std::size_t capacity) {
  PresentationQuestion d;
  decodePresentationQuestion(q, d);
  const std::uint64_t k = d.perNode ? d.tree.count : 0;
  const std::size_t size = pw::kResultHeader + pw::kResultNode * k;
  if (capacity < size) return 0;
  std::memset(a, 0, size);
  put32(a + pw::kResultWordAt, d.perNode ? 257 : 1);
  put32(a + pw::kResultCountAt, static_cast<std::uint32_t>(k));
  putPresentationRect(a + pw::kRootBoundsAt, presentationRootBounds(d.tree));
  // The dragged widget's translation over its presentation transform, as the replica pass and
  // the replica's text rectangles take it.
  const InteractionTargets& t = d.targets;
  if (t.dragged.present != 0)
    for (std::uint64_t i = 0; i < d.tree.count; ++i) {
      if (d.nodes[i].id != t.dragged.value) continue;
      if (const std::optional<RenderTransform> presented = lookupPresentationTransform(d.tree, i)) {
        std::optional<RenderPoint> point;
        if (t.dragPoint.present != 0) point = RenderPoint{t.dragPoint.x, t.dragPoint.y};
        putPresentationTransform(a + pw::kDragTranslationAt,
                                 lookupDragTranslation(d.tree, i, point, {t.dragOffsetX, t.dragOffsetY}, *presented));
      }
      break;
    }
  InteractionTargets replica{};
  replica.dragged = t.dragged;
  replica.dragPoint = t.dragPoint;
  replica.dragOffsetX = t.dragOffsetX;
  replica.dragOffsetY = t.dragOffsetY;
  replica.replica = 1;
  for (std::uint64_t i = 0; i < k; ++i) {
    std::uint8_t* slot = a + pw::kResultHeader + pw::kResultNode * i;
    putPresentationTransform(slot + pw::kNodeTransformsAt + pw::kOptionalTransform * pw::kPresentationTransformSlot,
                             lookupPresentationTransform(d.tree, i));
    const RenderRect frame = paintFrame(d.nodes[i].layoutFrame, d.context);
    putPresentationRect(slot + pw::kNodeRectsAt, computeVisibleTextRect(d.tree, i, frame, t));
    putPresentationRect(slot + pw::kNodeRectsAt + pw::kOptionalRect, computeVisibleTextRect(d.tree, i, frame, replica));
  }
  return size;
}

inline std::size_t builtinPresentationProgram(const void* question, std::size_t, void* answer, std::size_t capacity) {
  return builtinPresentationAnswer(static_cast<const std::uint8_t*>(question), static_cast<std::uint8_t*>(answer),
                                   capacity);
}

}  // namespace ui::paint::testing_programs
