/*
 * Walks a frame's render plan or command list and fills fixed-capacity lists of meshes, images,
 * layers, drawn resources and effects, each entry with a content key and bounds. Every stage first
 * sets its list's count to 0, then appends in input order, so a stage that stops on a full list
 * leaves the entries it had already written. Entries that can be shared, such as repeated images
 * and adjacent layer members, are folded into an existing entry before the capacity check. The key
 * functions at the end turn a finished entry into the fields a cache compares, adding its position
 * where nothing else identifies it.
 */
#include "ui/frame/resources/plan_stages.h"

#include <cmath>

#include "ui/frame/commands/content_hash.h"
#include "ui/frame/commands/render_command_list.h"
#include "ui/text/command_extent.h"

namespace ui::frame {

namespace {

// The larger operand; a NaN operand yields the other one.
float maxNum(float a, float b) noexcept {
  // Both operands need a test because a comparison with NaN is false, and the plain expression
  // would then return b even when b is the NaN. Callers use maxNum(x, 0) to turn a negative or NaN
  // size into 0.
  if (std::isnan(a)) return b;
  if (std::isnan(b)) return a;
  return a > b ? a : b;
}
float minNum(float a, float b) noexcept {
  if (std::isnan(a)) return b;
  if (std::isnan(b)) return a;
  return a < b ? a : b;
}

// Moves the origin to the left and top edge when a size is negative, so {30, 0, -20, 10} becomes
// {10, 0, 20, 10}. A NaN size fails the test and passes through unchanged.
RenderRect normalised(RenderRect r) noexcept {
  if (r.width < 0) {
    r.x += r.width;
    r.width = -r.width;
  }
  if (r.height < 0) {
    r.y += r.height;
    r.height = -r.height;
  }
  return r;
}

// Written as a negated comparison so that a NaN size also counts as empty.
bool isEmpty(const RenderRect& r) noexcept { return !(r.width > 0) || !(r.height > 0); }

RenderRect boundsOf(const CommandExtent& e) noexcept { return {e.x, e.y, e.width, e.height}; }

// Moves each edge outwards by the same amount, hence twice the amount on the sizes. Both callers
// clamp it to 0 or more first, so the result never shrinks.
RenderRect grown(const RenderRect& r, float by) noexcept { return {r.x - by, r.y - by, r.width + 2 * by, r.height + 2 * by}; }

// Exact comparison: a transform holding a NaN does not even equal itself, so such entries never
// share a layer.
bool sameTransform(const RenderTransform& a, const RenderTransform& b) noexcept {
  return a.a == b.a && a.b == b.b && a.c == b.c && a.d == b.d && a.e == b.e && a.f == b.f;
}

// Answers null both for kinds without a paint and for a paint whose low tag bit is clear, so a
// caller can treat null as "no gradient to list".
const Paint* gradientPaint(const RenderCommand& c) noexcept {
  const Paint* p = nullptr;
  switch (static_cast<RenderCommandKind>(c.kind & 15)) {
    case RenderCommandKind::FillRect: p = &c.fillRect.paint; break;
    case RenderCommandKind::StrokeRect: p = &c.strokeRect.paint; break;
    case RenderCommandKind::FillRoundedRect: p = &c.fillRoundedRect.paint; break;
    case RenderCommandKind::DrawLine: p = &c.line.paint; break;
    case RenderCommandKind::FillPath: p = &c.fillPath.paint; break;
    case RenderCommandKind::StrokePath: p = &c.strokePath.paint; break;
    default: return nullptr;
  }
  return (p->tag & 1) != 0 ? p : nullptr;
}

// Offsets the normalised rectangle, then grows it by the blur plus the magnitude of the spread, so
// a negative spread widens the area too. For {0, 0, 10, 10} without offset, blur -5 counts as 0
// and spread 3 gives {-3, -3, 16, 16}.
RenderRect shadowExtent(const ShadowCommand& s) noexcept {
  RenderRect r = normalised(s.rect);
  r.x += s.dx;
  r.y += s.dy;
  return grown(r, maxNum(s.blur, 0) + maxNum(std::fabs(s.spread), 0));
}

RenderRect blurExtent(const BlurCommand& b) noexcept { return grown(normalised(b.rect), maxNum(b.radius, 0)); }

}  // namespace

// Normalising comes before the empty test; otherwise a rectangle given with negative sizes would
// be taken for empty and dropped from the union.
RenderRect unionPlanBounds(const RenderRect& a0, const RenderRect& b0) noexcept {
  const RenderRect a = normalised(a0), b = normalised(b0);
  const bool ea = isEmpty(a), eb = isEmpty(b);
  if (ea && eb) return {0, 0, 0, 0};
  if (ea) return b;
  if (eb) return a;
  const float x0 = minNum(a.x, b.x), y0 = minNum(a.y, b.y);
  const float x1 = maxNum(a.x + a.width, b.x + b.width), y1 = maxNum(a.y + a.height, b.y + b.height);
  return {x0, y0, x1 - x0, y1 - y0};
}

// Counts first and writes last: one pass over the verbs gives the sizes for a stroke and a fill
// alike, and the flag then picks which of them the entry reports.
PlatformError appendPathGeometry(PlanList<PathGeometryEntry>& list, bool stroke, const RenderPlanEntry& entry,
                                 std::uint64_t planIndex, const PathElement* elements, std::uint64_t count,
                                 float strokeWidth) noexcept {
  std::uint64_t subpaths = 0, lines = 0, quads = 0, cubics = 0, segments = 0, fillVertices = 0;
  bool current = false;
  for (std::uint64_t i = 0; i < count; ++i) {
    // The low three bits select the verb: 0 moves, 1 draws a line, 2 and 3 are curves, and 4 to 7
    // all take the closing branch.
    const unsigned verb = elements[i].verb & 7u;
    // A line with no current point acts as a move: it opens a subpath and adds a vertex but no
    // segment.
    if (verb == 0 || (verb == 1 && !current)) {
      ++subpaths;
      ++fillVertices;
      current = true;
    } else if (verb == 1) {
      ++lines;
      ++segments;
      ++fillVertices;
    } else if (verb == 2 || verb == 3) {
      // Leaves current unset, so a line that follows the dropped curve still opens the subpath.
      if (!current) continue;  // a curve without a start point is dropped
      (verb == 2 ? quads : cubics) += 1;
      segments += 12;
      fillVertices += 12;
    } else if (current) {
      // Closing adds an edge but no fill vertex, because the start point is already counted: move,
      // line, line, close gives 3 segments and 3 fill vertices. The flag current stays set, so a
      // line after a close counts as a segment and opens no new subpath.
      ++lines;
      ++segments;
    }
  }
  // A stroke takes 4 vertices and 6 indices for each segment, that is, two triangles.
  const std::uint64_t vertices = stroke ? 4 * segments : fillVertices;
  // A fill of n vertices takes n - 2 triangles, counted over all subpaths together. The test for
  // more than 2 keeps the unsigned subtraction from wrapping.
  const std::uint64_t indices = stroke ? 6 * segments : (fillVertices > 2 ? 3 * fillVertices - 6 : 0);
  // Must precede the capacity check, so that a path without a mesh succeeds even when the list is
  // full.
  if (vertices == 0 || indices == 0) return PlatformError::Success;
  if (list.count >= list.capacity) return PlatformError::PathGeometryListFull;
  // Fill and stroke start from different seeds, so the same path drawn both ways gets two keys.
  // The transform is hashed as well, so moving a path changes its key although its elements stay
  // the same.
  std::uint64_t key = fnvOptionalU64(stroke ? kPathStrokeKeySeed : kPathFillKeySeed, entry.hasElementId != 0, entry.elementId);
  key = hashTransform(key, entry.transform);
  key = hashPathElements(key, elements, count);
  key = fnvF32(key, strokeWidth);
  list.entries[list.count++] = PathGeometryEntry{planIndex, entry.hasElementId != 0 ? entry.elementId : 0,
                                                 static_cast<std::uint8_t>(entry.hasElementId != 0 ? 1 : 0),
                                                 count, subpaths, lines, quads, cubics, segments, vertices, indices,
                                                 key, boundsOf(entry.deviceBounds), strokeWidth,
                                                 static_cast<std::uint8_t>(stroke ? 1 : 0)};
  return PlatformError::Success;
}

PlatformError planPathGeometry(const RenderPlanEntry* plan, std::uint64_t planCount,
                               PlanList<PathGeometryEntry>& list) noexcept {
  list.count = 0;
  // Capacity 0 switches the stage off and is not reported as a full list.
  if (list.capacity == 0) return PlatformError::Success;
  for (std::uint64_t i = 0; i < planCount; ++i) {
    const RenderPlanEntry& e = plan[i];
    PlatformError status = PlatformError::Success;
    const auto kind = static_cast<RenderCommandKind>(e.command.kind & 15);
    if (kind == RenderCommandKind::FillPath) {
      status = appendPathGeometry(list, false, e, i, e.command.fillPath.path.elements, e.command.fillPath.path.count, 0.0f);
    } else if (kind == RenderCommandKind::StrokePath) {
      const RenderTransform& t = e.transform;
      // The scale is the longer of the two transformed unit axes, so under a non-uniform transform
      // the width follows the larger stretch: width 2 with a = 3 and d = 1 gives 6.
      float scale = maxNum(std::sqrt(t.a * t.a + t.b * t.b), std::sqrt(t.c * t.c + t.d * t.d));
      // The floor keeps a collapsed or NaN scale positive, so only the command's own width can
      // make a stroke vanish.
      scale = maxNum(scale, 0.0001f);
      const float width = maxNum(e.command.strokePath.strokeWidth, 0.0f) * scale;
      if (!(width > 0.0f)) continue;
      status = appendPathGeometry(list, true, e, i, e.command.strokePath.path.elements, e.command.strokePath.path.count, width);
    }
    if (status != PlatformError::Success) return status;
  }
  return PlatformError::Success;
}

// The hash narrows from cheap to costly facts. A nonzero content hash stands in for the pixels,
// which are then not read, so whoever sets it must change it together with the pixels or the key
// stays the same.
std::uint64_t imageContentKey(std::uint64_t imageId, const ImageTableEntry* record) noexcept {
  std::uint64_t h = fnvU64(kImagePlanKeySeed, imageId);
  if (record == nullptr) return h;
  h = fnvU64(fnvU64(h, record->width), record->height);
  if (record->contentHash != 0) return fnvU64(h, record->contentHash);
  return record->pixels != nullptr ? fnvBytes(h, record->pixels, record->byteLength) : h;
}

PlatformError planImages(const RenderPlanEntry* plan, std::uint64_t planCount, const ImageTableEntry* table,
                         std::uint64_t tableCount, PlanList<ImagePlanEntry>& list) noexcept {
  list.count = 0;
  if (list.capacity == 0) return PlatformError::Success;
  const ImageTableEntry* keyedRecord = nullptr;
  std::uint64_t keyedKey = 0;
  for (std::uint64_t i = 0; i < planCount; ++i) {
    const RenderPlanEntry& e = plan[i];
    if ((e.command.kind & 15) != static_cast<std::uint8_t>(RenderCommandKind::DrawImage)) continue;
    const std::uint64_t id = e.command.image.imageId;
    // The search stops at the first match, so of two table records with the same id the earlier
    // one is used.
    const ImageTableEntry* record = nullptr;
    for (std::uint64_t t = 0; t < tableCount && record == nullptr; ++t)
      if (table[t].id == id) record = &table[t];
    // Draws of one image in a row hash its pixels once (a record is found by its id, so the same
    // record means the same id; a missing image's key is its id alone).
    if (record == nullptr || record != keyedRecord) keyedKey = imageContentKey(id, record);
    keyedRecord = record;
    const std::uint64_t key = keyedKey;
    ImagePlanEntry* found = nullptr;
    for (std::uint64_t k = 0; k < list.count && found == nullptr; ++k)
      if (list.entries[k].imageId == id && list.entries[k].key == key) found = &list.entries[k];
    if (found != nullptr) {
      ++found->useCount;
      // The merged entry keeps an element id only while every draw carries that same id. Once
      // cleared it stays cleared: a later draw without an id matches the cleared state, and one
      // with an id does not.
      const bool same = (found->hasElementId == 0 && e.hasElementId == 0) ||
                        (found->hasElementId != 0 && e.hasElementId != 0 && found->elementId == e.elementId);
      if (!same) found->hasElementId = 0, found->elementId = 0;
      found->bounds = unionPlanBounds(found->bounds, boundsOf(e.deviceBounds));
      continue;
    }
    // Reached only for an image not yet listed, so repeated draws are still counted when the list
    // is full.
    if (list.count >= list.capacity) return PlatformError::ImageListFull;
    // The plan index is that of the first draw. The pixel pointer is the table's own, so the entry
    // must not be read after those pixels are gone.
    list.entries[list.count++] = ImagePlanEntry{id,
                                                i,
                                                e.hasElementId != 0 ? e.elementId : 0,
                                                static_cast<std::uint8_t>(e.hasElementId != 0 ? 1 : 0),
                                                1,
                                                record != nullptr ? record->width : 0,
                                                record != nullptr ? record->height : 0,
                                                record != nullptr ? record->pixels : nullptr,
                                                record != nullptr && record->pixels != nullptr ? record->byteLength : 0,
                                                key,
                                                boundsOf(e.deviceBounds)};
  }
  return PlatformError::Success;
}

PlatformError planLayers(const RenderPlanEntry* plan, std::uint64_t planCount, PlanList<LayerEntry>& list) noexcept {
  list.count = 0;
  if (list.capacity == 0) return PlatformError::Success;
  for (std::uint64_t i = 0; i < planCount; ++i) {
    const RenderPlanEntry& e = plan[i];
    // An entry with opacity 1, no clip and the identity transform needs no layer. It is skipped
    // without a trace in the list, which the run test below relies on.
    if (e.opacity == 1.0f && e.clip.present == 0 && sameTransform(e.transform, RenderTransform{1, 0, 0, 1, 0, 0})) continue;
    if (list.count != 0) {
      LayerEntry& last = list.entries[list.count - 1];
      const bool sameClip = last.clip.present == e.clip.present &&
                            (e.clip.present == 0 || (last.clip.x == e.clip.x && last.clip.y == e.clip.y &&
                                                     last.clip.width == e.clip.width && last.clip.height == e.clip.height));
      // The index test makes a skipped plain entry end the run. With entries 0, 1 and 3 at opacity
      // 0.5 and entry 2 plain, the layer starting at 0 has 2 entries, and 0 + 2 is not 3, so entry
      // 3 opens a new layer.
      if (i == last.firstPlanIndex + last.entryCount && last.opacity == e.opacity && sameClip &&
          sameTransform(last.transform, e.transform)) {
        ++last.entryCount;
        const bool same = (last.hasElementId == 0 && e.hasElementId == 0) ||
                          (last.hasElementId != 0 && e.hasElementId != 0 && last.elementId == e.elementId);
        if (!same) last.hasElementId = 0, last.elementId = 0;
        last.bounds = unionPlanBounds(last.bounds, boundsOf(e.deviceBounds));
        // Chains each member onto the key in plan order, so a change to any member changes the
        // whole layer's key.
        last.key = hashRenderPlanEntry(last.key, e);
        continue;
      }
    }
    if (list.count >= list.capacity) return PlatformError::LayerListFull;
    // The shared state goes in first and the first member after it; later members extend this same
    // chain.
    std::uint64_t key = hashTransform(hashOptionalRect(fnvF32(kLayerKeySeed, e.opacity), e.clip), e.transform);
    key = hashRenderPlanEntry(key, e);
    list.entries[list.count++] = LayerEntry{i,
                                            1,
                                            e.hasElementId != 0 ? e.elementId : 0,
                                            static_cast<std::uint8_t>(e.hasElementId != 0 ? 1 : 0),
                                            key,
                                            boundsOf(e.deviceBounds),
                                            e.opacity,
                                            e.clip,
                                            e.transform};
  }
  return PlatformError::Success;
}

// Lists one entry per command and merges nothing, so two draws of one image give two entries.
// There is no early exit for capacity 0: the first resource then reports a full list.
PlatformError planRenderResources(const RenderCommand* commands, std::uint64_t count,
                                  PlanList<RenderResourceEntry>& list) noexcept {
  list.count = 0;
  for (std::uint64_t i = 0; i < count; ++i) {
    const RenderCommand& c = commands[i];
    RenderResourceEntry r{};
    r.commandIndex = i;
    r.elementId = renderCommandElementId(c);
    // An element id of 0 means the command has none.
    r.hasElementId = r.elementId != 0 ? 1 : 0;
    switch (static_cast<RenderCommandKind>(c.kind & 15)) {
      case RenderCommandKind::DrawImage: {
        const RenderRect d = normalised(c.image.destination);
        r.tag = 1;
        r.firstDetail = c.image.imageId;
        r.key = hashImagePart(c.image);
        r.extent = {d.x, d.y, d.width, d.height, 1};
        break;
      }
      case RenderCommandKind::DrawText:
        r.tag = 2;
        r.secondDetail = c.text.source.face;
        r.glyphCount = c.text.source.glyphCount;
        r.textLength = c.text.source.textLength;
        r.key = hashTextRun(c.text.source);
        r.extent = measureTextBounds(c.text.source);
        break;
      case RenderCommandKind::Shadow: {
        const RenderRect e = shadowExtent(c.shadow);
        r.tag = 3;
        r.key = hashShadow(c.shadow);
        r.extent = {e.x, e.y, e.width, e.height, 1};
        break;
      }
      case RenderCommandKind::Blur: {
        const RenderRect e = blurExtent(c.blur);
        r.tag = 4;
        r.key = hashBlurPart(c.blur);
        r.extent = {e.x, e.y, e.width, e.height, 1};
        break;
      }
      default: {
        const Paint* gradient = gradientPaint(c);
        // Leaves the loop step before the capacity check, so a command without a resource neither
        // takes a slot nor fails on a full list.
        if (gradient == nullptr) continue;
        r.tag = 0;
        r.stopCount = gradient->gradient.stopCount;
        r.key = hashLinearGradient(*gradient);
        r.extent = renderCommandExtent(c);
        break;
      }
    }
    if (list.count >= list.capacity) return PlatformError::RenderResourceListFull;
    list.entries[list.count++] = r;
  }
  return PlatformError::Success;
}

// Uses the same extents and hashes as the resource stage for shadows and blurs, but also records
// the parameters of the effect.
PlatformError planVisualEffects(const RenderCommand* commands, std::uint64_t count,
                                PlanList<VisualEffectEntry>& list) noexcept {
  list.count = 0;
  if (list.capacity == 0) return PlatformError::Success;
  for (std::uint64_t i = 0; i < count; ++i) {
    const RenderCommand& c = commands[i];
    const auto kind = static_cast<RenderCommandKind>(c.kind & 15);
    if (kind != RenderCommandKind::Shadow && kind != RenderCommandKind::Blur) continue;
    if (list.count >= list.capacity) return PlatformError::VisualEffectListFull;
    VisualEffectEntry v{};
    v.commandIndex = i;
    v.elementId = renderCommandElementId(c);
    v.hasElementId = v.elementId != 0 ? 1 : 0;
    if (kind == RenderCommandKind::Shadow) {
      const RenderRect e = shadowExtent(c.shadow);
      v.key = hashShadow(c.shadow);
      v.extent = {e.x, e.y, e.width, e.height, 1};
      v.radii = c.shadow.radii;
      v.offsetX = c.shadow.dx;
      v.offsetY = c.shadow.dy;
      v.blur = maxNum(c.shadow.blur, 0);
      // Kept with its sign, unlike in the extent, which grew by the magnitude.
      v.spread = c.shadow.spread;
    } else {
      const RenderRect e = blurExtent(c.blur);
      v.key = hashBlurPart(c.blur);
      v.extent = {e.x, e.y, e.width, e.height, 1};
      // A blur's radius shares the field that holds a shadow's blur; blurFlag tells the two apart.
      v.blur = maxNum(c.blur.radius, 0);
      v.blurFlag = 1;
    }
    list.entries[list.count++] = v;
  }
  return PlatformError::Success;
}

// With an element id the position is left out, so the key survives a move within the plan. Without
// one, an entry inserted earlier shifts the position and the key no longer matches.
PathGeometryKey pathGeometryKey(const PathGeometryEntry& e) noexcept {
  return {e.elementId, e.hasElementId, e.hasElementId != 0 ? 0 : e.planIndex, e.key, e.stroke};
}
// Needs no position, since planImages already folds equal id and key pairs into one entry.
ImageKey imageKey(const ImagePlanEntry& e) noexcept { return {e.imageId, e.key}; }
LayerKey layerKey(const LayerEntry& e) noexcept {
  return {e.elementId, e.hasElementId, e.hasElementId != 0 ? 0 : e.firstPlanIndex, e.key};
}
RenderResourceKey renderResourceKey(const RenderResourceEntry& e) noexcept {
  // Images (tag 1) get no anchor even without an element id, so equal draws of one image at
  // different command positions share a key.
  const std::uint64_t anchor = e.hasElementId != 0 || e.tag == 1 ? 0 : e.commandIndex;
  return {e.elementId, e.hasElementId, anchor, e.firstDetail, e.secondDetail, e.key, e.tag};
}
VisualEffectKey visualEffectKey(const VisualEffectEntry& e) noexcept {
  return {e.elementId, e.hasElementId, e.hasElementId != 0 ? 0 : e.commandIndex, e.key, e.blurFlag};
}

}  // namespace ui::frame
