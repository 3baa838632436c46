/*
 * Answers the walk's plan request with a test program that recomputes the built-in painting orders
 * from the request bytes, then checks what the walk paints from that answer. decode reads the
 * request; writeLane, chain and byLayer fill the result that builtinPlanProgram returns through
 * the hook slot. Two tests compare the command lists with those of a walk without a hook. The rest
 * paint through editedPlan, which keeps the request in gRequest and lets gEdit alter the finished
 * answer before the walk sees it, so a test must set gEdit before it paints.
 */
#include "ui/paint/paint_walk_plan.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/ui_canvas.h"
#include "ui/frame/canvas_frame.h"
#include "ui/paint/display_list_diff.h"
#include "tests/support/ui_paint/control_gallery.h"
#include "ui/paint/paint_walk.h"
#include "ui/paint/widget_wrappers.h"
#include "ui/runtime/packet_fields.h"

namespace ui::paint {
namespace {

namespace w = paint_walk_wire;

// --- A plan owner answering by the built-in orders (test code) --------------------------------

struct Decoded {
  // The accessors read from these bytes at each call, so a Decoded must not outlive the request
  // buffer.
  const std::uint8_t* request;
  std::uint32_t count, motions, reveals, flags;
  std::int32_t layers[4];  // base, tooltip, surface, overlay
  std::uint64_t ids[5];    // focused, focus-visible, hovered, pressed, dragged
  // Records follow the header without gaps: node 2 starts at 80 + 96 * 2 = 272.
  const std::uint8_t* node(std::uint32_t i) const { return request + w::kHeader + w::kNodeRecord * i; }
  std::uint8_t kind(std::uint32_t i) const { return node(i)[w::kKindCodeAt]; }
  std::uint8_t flagsOf(std::uint32_t i) const { return node(i)[w::kNodeFlagsAt]; }
  // kNone for a root. Being larger than any node index, it also ends the loops that climb while
  // the parent is below count.
  std::uint32_t parent(std::uint32_t i) const { return get32(node(i) + w::kParentAt); }
  std::uint64_t id(std::uint32_t i) const {
    std::uint64_t v;
    std::memcpy(&v, node(i) + w::kIdAt, 8);
    return v;
  }
  // The wire holds an i32; the cast brings back negative layers such as the -3 in Scene.
  std::int32_t layer(std::uint32_t i) const { return static_cast<std::int32_t>(get32(node(i) + w::kLayerAt)); }
  bool has(std::uint32_t bit) const { return (flags & bit) != 0; }
  // Motion records start where the last node record ends: with two nodes, record 1 lies at 80 +
  // 192 + 24 = 296.
  const std::uint8_t* motion(std::uint32_t i) const {
    return request + w::kHeader + w::kNodeRecord * count + w::kMotionRecord * i;
  }
  // The first motion entry of the widget, or null.
  const std::uint8_t* motionOf(std::uint64_t widget) const {
    for (std::uint32_t i = 0; i < motions; ++i) {
      std::uint64_t v;
      std::memcpy(&v, motion(i), 8);
      if (v == widget) return motion(i);
    }
    return nullptr;
  }
  // Kinds 19 to 21 count as surfaces even without the own-layer flag. Surfaces are painted from
  // the surface chain, not as children of their parent.
  bool surface(std::uint32_t i) const { return (flagsOf(i) & w::kOwnLayer) != 0 || (kind(i) >= 19 && kind(i) <= 21); }
  // Bit 0 of the record's flags word, at byte 16. Id 0 is excluded because anonymous nodes share
  // it, and a replica request has no node hidden in place.
  bool hiddenInPlace(std::uint32_t i) const {
    const std::uint8_t* m = id(i) != 0 && !has(w::kReplica) ? motionOf(id(i)) : nullptr;
    return m != nullptr && (get32(m + 16) & 1) != 0;
  }
};

// The array indices follow the wire order, which later code relies on: layers[3] is the overlay
// layer, ids[2] the hovered widget and ids[4] the dragged one.
Decoded decode(const std::uint8_t* r) {
  Decoded d{};
  d.request = r;
  d.count = get32(r + w::kNodeCountAt);
  d.motions = get32(r + w::kMotionCountAt);
  d.reveals = get32(r + w::kRevealCountAt);
  d.flags = get32(r + w::kFlagsAt);
  for (int i = 0; i < 4; ++i) d.layers[i] = static_cast<std::int32_t>(get32(r + w::kLayersAt + 4 * i));
  for (int i = 0; i < 5; ++i) std::memcpy(&d.ids[i], r + w::kIdsAt + 8 * i, 8);
  return d;
}

// Sort key among siblings. An explicit layer wins outright, even when it is below the kind's
// default. The own-layer flag plays no part here, unlike in effectiveLayerOf.
std::int32_t siblingLayerOf(const Decoded& d, std::uint32_t i) {
  if ((d.flagsOf(i) & w::kHasLayer) != 0) return d.layer(i);
  const std::uint8_t k = d.kind(i);
  if (k >= 19 && k <= 21) return d.layers[3];
  if (k >= 23 && k <= 25) return d.layers[2];
  if (k == 40) return d.layers[1];
  return d.layers[0];
}

// Sort key for the surface chain, where nodes from different parents meet. An explicit layer is
// returned as it is; a default one is raised to the highest layer among the surfaces that enclose
// the node, so a nested surface does not sort below its host.
std::int32_t effectiveLayerOf(const Decoded& d, std::uint32_t i) {
  if ((d.flagsOf(i) & w::kHasLayer) != 0) return d.layer(i);
  const std::uint8_t k = d.kind(i);
  const bool overlay = k >= 19 && k <= 21;
  std::int32_t layer = d.layers[0];
  if (overlay) layer = d.layers[3];
  else if ((d.flagsOf(i) & w::kOwnLayer) != 0 || (k >= 23 && k <= 25)) layer = d.layers[2];
  else if (k == 40) layer = d.layers[1];
  for (std::uint32_t a = d.parent(i); a < d.count; a = d.parent(a)) {
    if (!d.surface(a)) continue;
    const bool o = d.kind(a) >= 19 && d.kind(a) <= 21;
    // max only raises: a node defaulting to layer 10 inside a surface with explicit layer 50 ends
    // at 50, while an enclosing surface at 5 leaves it at 10.
    layer = std::max(layer, (d.flagsOf(a) & w::kHasLayer) != 0 ? d.layer(a) : o ? d.layers[3] : d.layers[2]);
  }
  return layer;
}

// The signed 64-bit parameter holds every u32 index and still leaves -1 free to mean no link.
// Index 0 is a real node, so zero cannot stand for the end of a chain.
void putLink(std::uint8_t* at, std::int64_t v) { put32(at, v < 0 ? w::kNone : static_cast<std::uint32_t>(v)); }

// Links nodes (already in painting order) through the slot field at.
void chain(std::uint8_t* a, const std::vector<std::uint32_t>& order, std::size_t headAt, std::size_t nextAt) {
  // headAt counts from the start of the result, nextAt from the start of a slot. For the order 4,
  // 1, 6 the head holds 4, slot 4 links to 1, slot 1 to 6, and slot 6 holds kNone.
  putLink(a + headAt, order.empty() ? -1 : order.front());
  for (std::size_t k = 0; k < order.size(); ++k)
    putLink(a + w::kResultHeader + w::kSlot * order[k] + nextAt, k + 1 < order.size() ? order[k + 1] : -1);
}

// The sort must be stable: callers pass nodes in index order, and nodes on the same layer have to
// keep it. The vector is taken by value, so the caller's list stays unsorted.
std::vector<std::uint32_t> byLayer(const Decoded& d, std::vector<std::uint32_t> nodes,
                                   std::int32_t (*layerOf)(const Decoded&, std::uint32_t)) {
  std::stable_sort(nodes.begin(), nodes.end(),
                   [&](std::uint32_t x, std::uint32_t y) { return layerOf(d, x) < layerOf(d, y); });
  return nodes;
}

// Fills one 44-byte lane record. With replica set, motion offsets, the hiding of the dragged
// widget and the live interaction ids are left out, and the node's own flags stand.
void writeLane(std::uint8_t* l, const Decoded& d, std::uint32_t i, bool replica) {
  const std::uint8_t* n = d.node(i);
  const std::uint8_t more = n[w::kNodeMoreAt];
  const std::uint64_t id = d.id(i);
  std::uint32_t flags = 0;
  const std::uint8_t kind = d.kind(i);
  const bool dragged = d.has(w::kDraggedPresent) && id == d.ids[4];
  // The dragged widget disappears from the ordinary lane because its replica is painted from lane
  // B. Kinds 16 and 58 stay visible in place while dragged.
  if ((d.flagsOf(i) & w::kHidden) != 0 || (!replica && dragged && kind != 16 && kind != 58)) flags |= w::kLaneHidden;
  float alpha = (more & 1) != 0 ? getF(n + w::kOpacityAt) : 1.0f;
  // NaN is handled before clamp, whose comparisons would not bring it into range. A value of 1.5
  // becomes 1 and so sets no opacity flag below.
  alpha = std::isnan(alpha) ? 1.0f : std::clamp(alpha, 0.0f, 1.0f);
  if (alpha < 1) flags |= w::kLaneOpacity;
  float ox = 0, oy = 0;
  if (!replica && id != 0)
    if (const std::uint8_t* m = d.motionOf(id)) ox = getF(m + 8), oy = getF(m + 12);
  // An entry whose offset is zero opens no motion wrapper. In Scene, widget 7 gets (-5, 6) in lane
  // A and no motion in lane B.
  if (ox != 0 || oy != 0) flags |= w::kLaneMotion;
  const std::uint8_t* t = n + w::kTransformAt;
  const RenderTransform local{getF(t), getF(t + 4), getF(t + 8), getF(t + 12), getF(t + 16), getF(t + 20)};
  // An untransformed node still carries a valid inverse, the identity, with tag 1 but without
  // kLaneTransform.
  std::optional<RenderTransform> inverse = RenderTransform{1, 0, 0, 1, 0, 0};
  if (!isIdentityTransform(local)) {
    flags |= w::kLaneTransform;
    // Empty when the transform cannot be inverted. Scene's widget 6 scales by 2 and moves by (10,
    // 5), so its inverse scales by 0.5 and moves by (-5, -2.5).
    inverse = invertAffineTransform(local);
  }
  // Live states as dispatch resolves them; the replica has none and keeps the node's own.
  const std::uint8_t own = d.flagsOf(i);
  bool hovered = (own & w::kHovered) != 0, pressed = (own & w::kPressed) != 0, focused = (own & w::kFocused) != 0;
  if (!replica) {
    // A present id replaces the node's own flag, setting or clearing it; an absent id leaves the
    // own flag alone.
    if (d.has(w::kHoveredPresent)) hovered = id != 0 && id == d.ids[2];
    if (d.has(w::kPressedPresent)) pressed = id != 0 && id == d.ids[3];
    // Either id being present is enough to override the node's own focus flag. Kind 41 then
    // follows the focused id and the other kinds the focus-visible one, so with only a focused id
    // present, a node of another kind loses its focus.
    if (d.has(w::kFocusedPresent) || d.has(w::kFocusVisiblePresent)) {
      const bool byFocus = kind == 41;
      const bool present = byFocus ? d.has(w::kFocusedPresent) : d.has(w::kFocusVisiblePresent);
      focused = present && id != 0 && id == d.ids[byFocus ? 0 : 1];
    }
  }
  if (focused) flags |= w::kLaneFocused;
  if (hovered) flags |= w::kLaneHovered;
  if (pressed) flags |= w::kLanePressed;
  // Such a node is reached through the surface or motion chain; painting it as a child as well
  // would draw it twice. The replica lane keeps nodes hidden in place as children.
  if (d.surface(i) || (!replica && d.hiddenInPlace(i))) flags |= w::kLaneNotChild;
  // 2 << 10 is 2048, and the ten flag bits below add at most 1023, so the word stays under
  // kLaneFlagLimit, 3072.
  flags |= 2u << w::kLanePolicyShift;  // the fixtures hold no closed disclosure
  put32(l + w::kLaneFlagsAt, flags);
  putF(l + w::kLaneOpacityAt, alpha);
  putF(l + w::kLaneOffsetAt, ox);
  putF(l + w::kLaneOffsetAt + 4, oy);
  // Tag 0 goes with an inverse left at the zeros of the cleared answer; the broken-plan cases
  // below show that a tag of 0 beside a nonzero inverse is refused.
  put32(l + w::kLaneTagAt, inverse ? 1 : 0);
  if (inverse) {
    const float v[6] = {inverse->a, inverse->b, inverse->c, inverse->d, inverse->e, inverse->f};
    for (int k = 0; k < 6; ++k) putF(l + w::kLaneInverseAt + 4 * k, v[k]);
  }
}

// Hook entry: reads the request from question, writes the whole plan to answer and returns the
// number of bytes that make up the result.
std::size_t builtinPlanProgram(const void* question, std::size_t, void* answer, std::size_t capacity) {
  const Decoded d = decode(static_cast<const std::uint8_t*>(question));
  auto* a = static_cast<std::uint8_t*>(answer);
  // Fields not written later, such as the group position of an ungrouped node, must read as zero.
  std::memset(a, 0, capacity);
  put32(a + w::kResultVersionAt, 1);
  put32(a + w::kResultCountAt, d.count);
  for (std::uint32_t i = 0; i < d.count; ++i) {
    std::uint8_t* s = a + w::kResultHeader + w::kSlot * i;
    // The links need an explicit kNone, since the zeros from the memset would point at node 0.
    putLink(s + w::kFirstChildAt, -1);
    putLink(s + w::kNextSiblingAt, -1);
    putLink(s + w::kNextSurfaceAt, -1);
    putLink(s + w::kNextMotionAt, -1);
    // Lane A follows the request, so in a replica request both lanes are written alike; lane B is
    // a replica lane regardless.
    writeLane(s + w::kLaneAAt, d, i, d.has(w::kReplica));
    writeLane(s + w::kLaneBAt, d, i, true);
  }
  // Roots and each node's children, by sibling layer then index.
  std::vector<std::uint32_t> roots;
  for (std::uint32_t i = 0; i < d.count; ++i)
    if ((d.flagsOf(i) & w::kHasParent) == 0) roots.push_back(i);
  chain(a, byLayer(d, roots, siblingLayerOf), w::kFirstRootAt, w::kNextSiblingAt);
  for (std::uint32_t p = 0; p < d.count; ++p) {
    std::vector<std::uint32_t> kids, visible;
    for (std::uint32_t i = 0; i < d.count; ++i)
      if ((d.flagsOf(i) & w::kHasParent) != 0 && d.parent(i) == p) {
        // kids includes hidden children, so they count towards the child count and stay in the
        // sibling chain. visible leaves them out and serves only the group positions.
        kids.push_back(i);
        if ((d.flagsOf(i) & w::kHidden) == 0) visible.push_back(i);
      }
    std::uint8_t* s = a + w::kResultHeader + w::kSlot * p;
    put32(s + w::kChildCountAt, static_cast<std::uint32_t>(kids.size()));
    kids = byLayer(d, kids, siblingLayerOf);
    putLink(s + w::kFirstChildAt, kids.empty() ? -1 : kids.front());
    for (std::size_t k = 0; k < kids.size(); ++k)
      putLink(a + w::kResultHeader + w::kSlot * kids[k] + w::kNextSiblingAt, k + 1 < kids.size() ? kids[k + 1] : -1);
    // Written as a negated comparison so that a NaN spacing also counts as attached. Scene's row,
    // with spacing 0, is grouped without the header flag.
    const bool grouped = d.kind(p) == 9 && (d.has(w::kAttachedGroups) || !(getF(d.node(p) + w::kJoinSpacingAt) > 0));
    if (!grouped || visible.size() < 2) continue;
    for (std::uint32_t k : kids) {
      // Rank follows tree order, not the layer order kids was just sorted into. Scene's three
      // buttons have ranks 0, 1 and 2 and get positions 1, 2 and 3. The >= below also covers a
      // hidden child that comes after the last visible one.
      const auto rank = static_cast<std::size_t>(std::count_if(visible.begin(), visible.end(),
                                                               [k](std::uint32_t v) { return v < k; }));
      const std::uint32_t group = rank == 0 ? 1 : rank + 1 >= visible.size() ? 3 : 2;
      put32(a + w::kResultHeader + w::kSlot * k + w::kGroupAt, group);
    }
  }
  std::vector<std::uint32_t> surfaces, moving;
  for (std::uint32_t i = 0; i < d.count; ++i) {
    // A surface that is also hidden in place joins the surface chain only, so it is not painted by
    // both passes.
    if (d.surface(i)) surfaces.push_back(i);
    else if (d.hiddenInPlace(i)) moving.push_back(i);
  }
  chain(a, byLayer(d, surfaces, effectiveLayerOf), w::kFirstSurfaceAt, w::kNextSurfaceAt);
  // The motion chain stays in index order; layers do not reorder it.
  chain(a, moving, w::kFirstMotionAt, w::kNextMotionAt);
  std::int64_t dragged = -1;
  // The first node with the dragged id wins. Without a dragged id the loop does not run and the
  // link becomes kNone.
  for (std::uint32_t i = 0; i < d.count && d.has(w::kDraggedPresent); ++i)
    if (d.id(i) == d.ids[4]) {
      dragged = i;
      break;
    }
  putLink(a + w::kDraggedAt, dragged);
  // A plan for 15 nodes takes 24 + 120 * 15 = 1824 bytes.
  return w::kResultHeader + w::kSlot * std::size_t(d.count);
}

// --- Fixtures -----------------------------------------------------------------------------------

WidgetNode panel(std::uint64_t id, float x, float y, float w, float h) {
  WidgetNode n{};
  n.id = id;
  n.kind = 12;
  n.frame = {x, y, w, h};
  // Red varies with the last digit of the id, so two panels painted in the wrong order differ in
  // colour as well. Fill and border make two commands per panel.
  n.overrideColors[kFillOverride] = {0.1f * float(id % 10), 0.4f, 0.6f, 1, 1};
  n.overrideColors[kBorderOverride] = {0, 0, 0, 1, 1};
  return n;
}

// A scene with every order the plan decides: explicit layers, an own-layer surface, a hidden
// widget, a faded and a transformed panel, an attached group, and (set by the test) motion
// entries and a dragged widget.
struct Scene {
  // The nodes point into these vectors, so a Scene must outlive the tree set from it, and the
  // vectors must not grow once their data pointers are taken.
  std::vector<WidgetNode> group, inner, kids;
  WidgetNode root{};
  Scene() {
    for (int i = 0; i < 3; ++i) {
      WidgetNode b{};
      b.id = 40 + std::uint64_t(i);
      b.kind = 31;
      b.frame = {float(i) * 60, 0, 56, 32};
      b.label = "Go";
      b.labelLength = 2;
      group.push_back(b);
    }
    inner = {panel(30, 4, 4, 20, 20), panel(31, 30, 4, 20, 20)};
    // Widget id k sits at index k - 1. The empty entry at index 7 is filled in below as row 8.
    kids = {panel(1, 0, 0, 40, 40), panel(2, 50, 0, 40, 40), panel(3, 100, 0, 40, 40), panel(4, 150, 0, 40, 40),
            panel(5, 200, 0, 60, 60), panel(6, 0, 100, 40, 40), panel(7, 50, 100, 40, 40), WidgetNode{}, panel(9, 270, 0, 20, 20)};
    kids[0].hasLayer = 1, kids[0].layer = 5;
    kids[1].hasLayer = 1, kids[1].layer = -3;
    // Anchored makes this panel a surface: it leaves the children's pass and is ordered by its
    // layer 7 in the surface chain.
    kids[2].anchored = 1, kids[2].hasLayer = 1, kids[2].layer = 7;
    kids[3].hidden = 1;
    kids[4].hasOpacity = 1, kids[4].opacity = 0.5f;
    kids[4].children = inner.data(), kids[4].childCount = inner.size();
    kids[5].hasTransform = 1;
    const float scaled[6] = {2, 0, 0, 2, 10, 5};
    std::memcpy(kids[5].transform, scaled, sizeof scaled);
    WidgetNode& row = kids[7];
    row.id = 8;
    row.kind = 9;
    row.frame = {0, 160, 200, 32};
    row.spacing = 0;
    row.children = group.data(), row.childCount = group.size();
    root.id = 100;
    root.frame = {0, 0, 320, 240};
    root.children = kids.data(), root.childCount = kids.size();
  }
};

struct Canvas {
  testing_support::UiCanvas canvas;
  Canvas(float width, float height) : canvas(width, height) {}
  const CanvasRenderState& render() { return *frame::canvasRenderState(canvas.state(), 0, false); }
};

void expectSameLists(const CanvasRenderState& a, const CanvasRenderState& b) {
  // Stops the comparison before the loop could index past the end of a shorter list b.
  ASSERT_EQ(a.commandCount, b.commandCount);
  for (std::uint64_t i = 0; i < a.commandCount; ++i) EXPECT_TRUE(commandsEqual(a.commands[i], b.commands[i])) << i;
}

InteractionInputs sceneInputs() {
  InteractionInputs in{};
  in.windowFocused = 1;
  // 41 is the middle button of the attached row and 42 the last. The dragged widget 6 is the
  // transformed panel, so the replica lane is exercised together with a transform.
  in.hoveredWidgetId = 41;
  in.draggedWidgetId = 6;
  in.dragActive = 1;
  in.dragOffsetX = 12, in.dragOffsetY = 8;
  in.focusedWidgetId = 42, in.hasFocusedWidget = 1, in.focusVisibleWidgetId = 42;
  return in;
}

// Paints the scene once with the given hook; null gives the walk without a plan. Motions and hook
// are set after the tree and before the walk, which has to find both in place.
void paintScene(Canvas& c, Scene& scene, ExtensionHook plan) {
  ASSERT_EQ(c.canvas.setTree(&scene.root), PlatformError::Success);
  CanvasPaintState& p = c.canvas.view().paint;
  p.motions[0] = {2, 3, 4, 1};  // hidden in place: the motion pass draws it, moved
  p.motions[1] = {7, -5, 6, 0};  // moved where it stands
  p.motionCount = 2;
  c.canvas.view().paintSettings.paintWalkPlanHook = paintHookSlot(plan);
  PaintWalkResult r{};
  paintWalkWithInputs(r, c.canvas.state(), 0, sceneInputs());
  ASSERT_EQ(r.error, PlatformError::Success);
}

TEST(PaintWalkPlan, ABuiltInOrderPlanPaintsTheSceneAsWithout) {
  Scene a, b;
  Canvas plain(320, 240), planned(320, 240);
  paintScene(plain, a, nullptr);
  paintScene(planned, b, builtinPlanProgram);
  // Guards against two empty lists passing as equal.
  ASSERT_GT(plain.render().commandCount, 20u);
  expectSameLists(plain.render(), planned.render());
}

TEST(PaintWalkPlan, ABuiltInOrderPlanPaintsTheControlGalleryAsWithout) {
  std::vector<std::unique_ptr<Canvas>> canvases;
  gallery::Gallery galleries[2] = {gallery::controls(), gallery::controls()};
  for (int k = 0; k < 2; ++k) {
    canvases.push_back(std::make_unique<Canvas>(gallery::kWidth, galleries[k].height()));
    testing_support::UiCanvas& c = canvases.back()->canvas;
    ASSERT_EQ(c.setTree(&galleries[k].root()), PlatformError::Success);
    // Only the second canvas gets the hook; everything else is the same for both.
    if (k == 1) c.view().paintSettings.paintWalkPlanHook = paintHookSlot(builtinPlanProgram);
    InteractionInputs inputs{};
    inputs.windowFocused = 1;
    PaintWalkResult r{};
    paintWalkWithInputs(r, c.state(), 0, inputs);
    ASSERT_EQ(r.error, PlatformError::Success);
  }
  expectSameLists(canvases[0]->render(), canvases[1]->render());
}

// --- The request at its offsets, and what the plan decides -------------------------------------

std::vector<std::uint8_t> gRequest;
std::function<void(std::uint8_t* answer)> gEdit;

std::size_t editedPlan(const void* question, std::size_t length, void* answer, std::size_t capacity) {
  const auto* q = static_cast<const std::uint8_t*>(question);
  // Copied because the request buffer is released with the plan, before the test looks at it.
  gRequest.assign(q, q + length);
  const std::size_t n = builtinPlanProgram(question, length, answer, capacity);
  // Runs on the finished answer, before the walk checks it, so an edit can break a plan or
  // redirect it.
  if (gEdit) gEdit(static_cast<std::uint8_t*>(answer));
  return n;
}

TEST(PaintWalkPlan, TheRequestCarriesTheTreeAndItsInteractionState) {
  gEdit = nullptr;
  Scene s;
  Canvas c(320, 240);
  paintScene(c, s, editedPlan);
  const ViewRecord& view = c.canvas.view();
  const std::uint64_t n = view.retained.count;
  // Two motion records and no reveal ids: 80 + 96 * n + 48 bytes.
  ASSERT_EQ(gRequest.size(), w::kHeader + w::kNodeRecord * n + w::kMotionRecord * 2);
  const std::uint8_t* r = gRequest.data();
  // Low byte first: 284 is 28 + 1 * 256. The numeric offsets here make the test fail if a wire
  // constant moves.
  EXPECT_EQ(r[0] | (r[1] << 8), 284);
  EXPECT_EQ(r[2], 3);
  EXPECT_EQ(r[3], 3);
  EXPECT_EQ(get32(r + 4), n);
  EXPECT_EQ(get32(r + 8), 2u);
  EXPECT_EQ(get32(r + 12), 0u);
  // No pressed id is set in sceneInputs, so its bit must be missing.
  EXPECT_EQ(get32(r + 16), w::kWindowFocused | w::kFocusedPresent | w::kFocusVisiblePresent | w::kHoveredPresent |
                               w::kDraggedPresent);
  EXPECT_EQ(static_cast<std::int32_t>(get32(r + 20 + 12)), view.paintSettings.overlayLayer);
  std::uint64_t v;
  std::memcpy(&v, r + 40 + 16, 8);
  EXPECT_EQ(v, 41u);  // hovered
  std::memcpy(&v, r + 40 + 32, 8);
  EXPECT_EQ(v, 6u);  // dragged
  // The node records.
  for (std::uint64_t i = 0; i < n; ++i) {
    SCOPED_TRACE(i);
    const WidgetNode& node = view.retained.nodes[i];
    const std::uint8_t* rec = r + w::kHeader + w::kNodeRecord * i;
    EXPECT_EQ(rec[2], node.kind & 63u);
    std::memcpy(&v, rec + 8, 8);
    EXPECT_EQ(v, node.id);
    EXPECT_EQ(get32(rec + 4), node.hasParent != 0 ? node.parentIndex : w::kNone);
    EXPECT_EQ(get32(rec + 24), node.depth);
    // The record carries the frame from layout, not the one the widget asked for.
    EXPECT_EQ(getF(rec + 32 + 8), node.layoutFrame.width);
    EXPECT_EQ((rec[1] & w::kOwnLayer) != 0, node.anchored != 0);
    EXPECT_EQ((rec[1] & w::kHidden) != 0, (node.hidden & 1) != 0);
    if (node.id == 5) {
      EXPECT_EQ(getF(rec + 72), 0.5f);
    }
    if (node.id == 6) {
      // The fifth of the six transform floats, the x translation.
      EXPECT_EQ(getF(rec + 48 + 16), 10.0f);
    }
    if (node.id == 1) {
      EXPECT_EQ(static_cast<std::int32_t>(get32(rec + 28)), 5);
    }
  }
  const std::uint8_t* m = r + w::kHeader + w::kNodeRecord * n;
  std::memcpy(&v, m, 8);
  EXPECT_EQ(v, 2u);
  EXPECT_EQ(getF(m + 8), 3.0f);
  EXPECT_EQ(get32(m + 16), 1u);
  // The second record's y offset: 24 bytes to the record, 12 to the field.
  EXPECT_EQ(getF(m + 24 + 12), 6.0f);
}

TEST(PaintWalkPlan, ThePlansOrderAndLanesAreWhatIsPainted) {
  // No root: nothing of the tree is painted (the surface lane still is).
  gEdit = [](std::uint8_t* a) {
    // All four heads must be cleared, since each chain is painted on its own; one left in place
    // would still draw its nodes.
    put32(a + w::kFirstRootAt, w::kNone);
    put32(a + w::kFirstSurfaceAt, w::kNone);
    put32(a + w::kFirstMotionAt, w::kNone);
    put32(a + w::kDraggedAt, w::kNone);
  };
  Scene s;
  Canvas c(320, 240);
  paintScene(c, s, editedPlan);
  EXPECT_EQ(c.render().commandCount, 0u);
  // A child skipped in its lane leaves its next sibling painted: drop every root-level panel but
  // the last by marking them not painted as children.
  Scene t;
  Canvas d(320, 240), e(320, 240);
  gEdit = nullptr;
  paintScene(d, t, editedPlan);
  const std::uint64_t full = d.render().commandCount;
  gEdit = [](std::uint8_t* a) {
    // Node 1 is the first root-level panel (node 0 is the root).
    std::uint8_t* lane = a + w::kResultHeader + w::kSlot * 1 + w::kLaneAAt;
    put32(lane, get32(lane) | w::kLaneNotChild);
  };
  Scene u;
  paintScene(e, u, editedPlan);
  EXPECT_EQ(e.render().commandCount, full - 2);  // its fill and border
}

// --- Broken plans ---------------------------------------------------------------------------

TEST(PaintWalkPlanDeathTest, BrokenPlansEndTheProcessWithTheirText) {
  // The threadsafe style runs the test binary again for each death check, so the child reaches the
  // case with its own gEdit set by the loop.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    const char* text;
    std::function<void(std::uint8_t*)> edit;
  };
  auto slot = [](std::uint8_t* a, std::uint32_t i) { return a + w::kResultHeader + w::kSlot * i; };
  // Several cases sit right at a limit: a first root equal to the node count is one past the last
  // index, 4 is one past the last group position, and 3072 is the flag limit itself.
  const Case cases[] = {
      {"^invalid compiled paint walk result\n", [](std::uint8_t* a) { put32(a, 2); }},
      {"^invalid compiled paint walk result\n", [](std::uint8_t* a) { put32(a + 4, get32(a + 4) + 1); }},
      {"^invalid compiled paint walk slot\n", [](std::uint8_t* a) { put32(a + w::kFirstRootAt, get32(a + 4)); }},
      {"^invalid compiled paint walk slot\n", [=](std::uint8_t* a) { put32(slot(a, 2) + w::kNextSiblingAt, 9999); }},
      {"^invalid compiled paint walk count\n", [=](std::uint8_t* a) { put32(slot(a, 0) + w::kChildCountAt, 9999); }},
      {"^invalid compiled paint walk count\n", [=](std::uint8_t* a) { put32(slot(a, 3) + w::kGroupAt, 4); }},
      {"^invalid compiled paint walk lane\n", [=](std::uint8_t* a) { put32(slot(a, 1) + w::kLaneAAt, 3072); }},
      {"^invalid compiled paint walk lane\n",
       [=](std::uint8_t* a) { put32(slot(a, 1) + w::kLaneBAt + w::kLaneTagAt, 2); }},
      {"^invalid compiled paint walk lane\n", [=](std::uint8_t* a) {
         put32(slot(a, 1) + w::kLaneAAt + w::kLaneTagAt, 0);
         putF(slot(a, 1) + w::kLaneAAt + w::kLaneInverseAt, 1);
       }},
      // A root whose sibling link leads back to itself would paint without end.
      {"^invalid compiled paint walk slot\n", [=](std::uint8_t* a) {
         // Both links are in range, so checking indices alone would not catch this cycle.
         put32(a + w::kFirstRootAt, 0);
         put32(slot(a, 0) + w::kNextSiblingAt, 0);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    gEdit = c.edit;
    EXPECT_DEATH(
        {
          Scene s;
          Canvas canvas(320, 240);
          paintScene(canvas, s, editedPlan);
        },
        c.text);
  }
  gEdit = nullptr;
}

TEST(PaintWalkPlanDeathTest, ReadingAPlanOutsideItsWalkEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  WidgetNode nodes[2]{};
  PaintTree tree{};
  tree.nodes = nodes;
  tree.count = 2;
  tree.paintWalkPlanHook = paintHookSlot(builtinPlanProgram);
  EXPECT_DEATH((void)lookupCompiledPaintWalkPlan(tree), "^missing compiled paint walk plan\n");
  // The node array matches and only the count differs, 1 against 2, which is enough for a
  // mismatch. The null result is not reached, because the lookup ends the process first.
  const CompiledPaintWalkPlan other{nullptr, nodes, 1};
  const CompiledPaintWalkPlan* previous = publishCompiledPaintWalkPlan(&other);
  EXPECT_DEATH((void)lookupCompiledPaintWalkPlan(tree), "^mismatched compiled paint walk layout\n");
  // other is a local, so it must not stay published after the test returns.
  publishCompiledPaintWalkPlan(previous);
  tree.paintWalkPlanHook = nullptr;
  // Without the hook the lookup answers null instead of ending the process, though no plan made
  // for this tree is published.
  EXPECT_EQ(lookupCompiledPaintWalkPlan(tree), nullptr);
}

}  // namespace
}  // namespace ui::paint
