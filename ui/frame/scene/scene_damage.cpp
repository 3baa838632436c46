/*
 * Groups a render plan into batches and works out which part of a scene has to be drawn again,
 * writing into arrays and structs the caller owns. The scene change list and the packet comparison
 * share one scratch block per thread; each refills what it reads there, so nothing in it carries
 * over between calls. Packet comparison feeds old and new bounds through addDamageRect, which
 * keeps both a short rectangle list and their union. That union can then be snapped to whole
 * pixels through pixelSpanToLogical. The rectangle helpers do not treat empty boxes specially, so
 * callers test for emptiness first.
 */
#include "ui/frame/scene/scene_damage.h"

#include <sys/mman.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "ui/frame/commands/content_hash.h"
#include "ui/frame/commands/render_command_list.h"
#include "ui/text/command_extent.h"

namespace ui::frame {

namespace {

// Turns negative sizes into positive ones over the same area: x 10 with width -4 becomes x 6 with
// width 4. The origin must move before the width changes sign.
RenderRect normalised(RenderRect r) noexcept {
  if (r.width < 0) r.x += r.width, r.width = -r.width;
  if (r.height < 0) r.y += r.height, r.height = -r.height;
  return r;
}

// The negated comparisons make a NaN width or height count as empty too.
bool empty(const RenderRect& r) noexcept { return !(r.width > 0) || !(r.height > 0); }

// Smallest box holding both. An empty rectangle would still pull the result towards its origin,
// hence the emptiness checks before the calls.
RenderRect unite(const RenderRect& a, const RenderRect& b) noexcept {
  const float x0 = std::min(a.x, b.x), y0 = std::min(a.y, b.y);
  const float x1 = std::max(a.x + a.width, b.x + b.width), y1 = std::max(a.y + a.height, b.y + b.height);
  return {x0, y0, x1 - x0, y1 - y0};
}

// Strict comparisons: rectangles that merely share an edge do not overlap and so are not merged
// for it.
bool overlaps(const RenderRect& a, const RenderRect& b) noexcept {
  const float w = std::min(a.x + a.width, b.x + b.width) - std::max(a.x, b.x);
  const float h = std::min(a.y + a.height, b.y + b.height) - std::max(a.y, b.y);
  return w > 0 && h > 0;
}

// Multiplied in double, since the product of two large floats could overflow a float.
double area(const RenderRect& r) noexcept { return static_cast<double>(r.width) * static_cast<double>(r.height); }

// Id 0 means the command has no identity; id is written in either case.
bool identified(const RenderCommand& c, std::uint64_t& id) noexcept {
  id = renderCommandElementId(c);
  return id != 0;
}

// Working memory for listSceneChanges and diffPacketDamage. The two index tables are
// open-addressed with 4096 slots, a power of two so that a mask wraps the probe; a slot holds a
// list position plus one, leaving 0 to mean free.
struct SceneScratch {
  std::uint32_t commandIndex[4096];
  std::uint32_t retainedIndex[4096];
  struct IdAt {
    std::uint64_t id;
    std::uint32_t index;
  } previousOrder[kMaxDrawPackets];  // the previous packets' ids with their positions, sorted by id
  std::uint8_t seen[kMaxDrawPackets];
  std::uint8_t unchanged[kMaxDrawPackets];
  std::uint8_t changed[kMaxDrawPackets];
};

// Stays null until a call on this thread first needs the scratch; later calls reuse the mapping.
thread_local SceneScratch* tSceneScratch = nullptr;

// This thread's scratch, or null when its pages cannot be had; the next call tries again.
SceneScratch* sceneScratch() noexcept {
  SceneScratch*& scratch = tSceneScratch;
  if (scratch == nullptr) {
    // The failure result of mmap is MAP_FAILED, not null, so it is tested before the pointer is
    // stored; tSceneScratch then stays null and a later call can retry.
    void* p = ::mmap(nullptr, sizeof(SceneScratch), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) return nullptr;
    scratch = static_cast<SceneScratch*>(p);
  }
  return scratch;
}

// Moves n representable floats towards infinity, the smallest possible change at any magnitude.
float stepUp(float v, int n = 1) noexcept {
  for (int i = 0; i < n; ++i) v = std::nextafter(v, std::numeric_limits<float>::infinity());
  return v;
}
float stepDown(float v, int n = 1) noexcept {
  for (int i = 0; i < n; ++i) v = std::nextafter(v, -std::numeric_limits<float>::infinity());
  return v;
}
float clampFinite(float v) noexcept {
  return std::clamp(v, std::numeric_limits<float>::lowest(), std::numeric_limits<float>::max());
}

// Maps all four corners and takes their bounding box, because a rotation or skew can make any
// corner the extreme one. With a=0, b=1, c=-1, d=0 the box {0, 0, 45, 20} becomes {-20, 0, 20,
// 45}.
RenderRect mapBox(const RenderTransform& t, const RenderRect& r) noexcept {
  const float xs[4] = {r.x, r.x + r.width, r.x, r.x + r.width};
  const float ys[4] = {r.y, r.y, r.y + r.height, r.y + r.height};
  float x0 = std::numeric_limits<float>::infinity(), y0 = x0, x1 = -x0, y1 = -x0;
  for (int i = 0; i < 4; ++i) {
    const float x = t.a * xs[i] + t.c * ys[i] + t.e, y = t.b * xs[i] + t.d * ys[i] + t.f;
    x0 = std::min(x0, x), x1 = std::max(x1, x), y0 = std::min(y0, y), y1 = std::max(y1, y);
  }
  return {x0, y0, x1 - x0, y1 - y0};
}

}  // namespace

// Only the low four bits of kind select the command, and the low bit of the paint tag splits
// fills, strokes and lines into kinds 0 and 1. Commands without a case of their own fall to 0 and
// can therefore join a run of tag-0 rectangles.
std::uint8_t renderBatchKind(const RenderCommand& c) noexcept {
  switch (static_cast<RenderCommandKind>(c.kind & 15)) {
    case RenderCommandKind::FillRect: return c.fillRect.paint.tag & 1;
    case RenderCommandKind::StrokeRect: return c.strokeRect.paint.tag & 1;
    case RenderCommandKind::FillRoundedRect: return c.fillRoundedRect.paint.tag & 1;
    case RenderCommandKind::DrawLine: return c.line.paint.tag & 1;
    case RenderCommandKind::DrawImage: return 2;
    case RenderCommandKind::DrawText: return 3;
    case RenderCommandKind::FillPath:
    case RenderCommandKind::StrokePath: return 4;
    case RenderCommandKind::Shadow: return 5;
    case RenderCommandKind::Blur: return 6;
    default: return 0;
  }
}

// Compares each entry with the last batch alone, so drawing order is kept: A, B, A gives three
// batches, not two. On a full list the batches already written stay in place and count equals the
// capacity.
PlatformError planRenderBatches(const RenderPlanEntry* plan, std::uint64_t count, BatchList& batches) noexcept {
  batches.count = 0;
  for (std::uint64_t i = 0; i < count; ++i) {
    const RenderPlanEntry& e = plan[i];
    const std::uint8_t kind = renderBatchKind(e.command);
    const RenderRect bounds{e.deviceBounds.x, e.deviceBounds.y, e.deviceBounds.width, e.deviceBounds.height};
    if (batches.count != 0) {
      RenderBatch& last = batches.entries[batches.count - 1];
      // Two absent clips match whatever their rectangles hold; two present ones must agree exactly
      // in all four values.
      const bool sameClip = (last.clip.present == 0 && e.clip.present == 0) ||
                            (last.clip.present != 0 && e.clip.present != 0 && last.clip.x == e.clip.x &&
                             last.clip.y == e.clip.y && last.clip.width == e.clip.width && last.clip.height == e.clip.height);
      if (last.kind == kind && i == last.first + last.count && last.opacity == e.opacity && sameClip) {
        ++last.count;
        const RenderRect n = normalised(bounds);
        // An empty entry joins the run without touching its bounds, and a run that began empty
        // takes the first real box instead of uniting with it.
        if (!empty(n)) last.bounds = empty(normalised(last.bounds)) ? n : unite(normalised(last.bounds), n);
        continue;
      }
    }
    if (batches.count >= batches.capacity) return PlatformError::RenderBatchListFull;
    batches.entries[batches.count++] = {i, 1, e.opacity, e.clip, bounds, kind};
  }
  return PlatformError::Success;
}

bool hasAnonymousVisibleCommand(const RenderCommand* commands, std::uint64_t count) noexcept {
  for (std::uint64_t i = 0; i < count; ++i) {
    std::uint64_t id;
    if (!identified(commands[i], id) && renderCommandExtent(commands[i]).present != 0) return true;
  }
  return false;
}

SceneRepaintDecision decideSceneRepaint(const SceneRepaintInput& in, const RenderCommand* commands,
                                        std::uint64_t count) noexcept {
  // A forced repaint is settled without walking the command list.
  if (in.force) return {true, false};
  bool full = in.geometryChanged || !in.retainedSceneValid;
  // An unchanged list skips both the view's own request and the search for anonymous commands,
  // since neither matters when no command differs.
  if (!full && in.commandsChanged) full = in.viewFullRepaint || hasAnonymousVisibleCommand(commands, count);
  // Packet damage needs a partial repaint, packets to compare with, and the same viewport, as
  // bounds taken at another size or scale would not line up.
  const bool packets = in.commandsChanged && !full && in.previousPackets && in.viewportMatchesPackets;
  return {full, packets};
}

// Matches the two lists by id in two passes. Changed means the id is in both lists; the contents
// are not compared here. When the list fills up, the entries written so far remain and
// DiffListFull is returned.
PlatformError listSceneChanges(const RenderCommand* commands, std::uint64_t count, const RetainedSceneObject* retained,
                               std::uint64_t retainedCount, SceneChangeList& changes, SceneChangeOptions options) noexcept {
  changes.count = 0;
  // The index only saves work: without the scratch's pages the lists are scanned.
  SceneScratch* s = options.forceIndex || (!options.forceScan && (count >= 64 || retainedCount >= 64) &&
                                           count <= 2048 && retainedCount <= 2048)
                        ? sceneScratch()
                        : nullptr;
  const bool indexed = s != nullptr;
  constexpr std::uint64_t mask = 4095;
  if (indexed) {
    // The tables still hold positions from the previous call, which would point into other lists.
    std::memset(s->commandIndex, 0, sizeof(s->commandIndex));
    std::memset(s->retainedIndex, 0, sizeof(s->retainedIndex));
    for (std::uint64_t i = 0; i < count; ++i) {
      std::uint64_t id;
      if (!identified(commands[i], id)) continue;
      for (std::uint64_t slot = splitMix64(id) & mask;; slot = (slot + 1) & mask) {
        std::uint32_t& v = s->commandIndex[slot];
        if (v == 0) { v = static_cast<std::uint32_t>(i + 1); break; }
        // A repeated id keeps its first position, the same one a front-to-back scan finds.
        if (renderCommandElementId(commands[v - 1]) == id) break;
      }
    }
    for (std::uint64_t j = 0; j < retainedCount; ++j) {
      if (retained[j].present == 0) continue;
      for (std::uint64_t slot = splitMix64(retained[j].objectId) & mask;; slot = (slot + 1) & mask) {
        std::uint32_t& v = s->retainedIndex[slot];
        if (v == 0) { v = static_cast<std::uint32_t>(j + 1); break; }
        if (retained[v - 1].objectId == retained[j].objectId) break;
      }
    }
  }
  // In the index, a free slot ends the probe: the id would have been stored there at the latest.
  auto commandHas = [&](std::uint64_t id) {
    if (indexed) {
      for (std::uint64_t slot = splitMix64(id) & mask;; slot = (slot + 1) & mask) {
        const std::uint32_t v = s->commandIndex[slot];
        if (v == 0) return false;
        if (renderCommandElementId(commands[v - 1]) == id) return true;
      }
    }
    for (std::uint64_t i = 0; i < count; ++i)
      if (renderCommandElementId(commands[i]) == id) return true;
    return false;
  };
  // Answers retainedCount for an id that is not retained, a value no real position can have.
  auto retainedAt = [&](std::uint64_t id) -> std::uint64_t {
    if (indexed) {
      for (std::uint64_t slot = splitMix64(id) & mask;; slot = (slot + 1) & mask) {
        const std::uint32_t v = s->retainedIndex[slot];
        if (v == 0) return retainedCount;
        if (retained[v - 1].objectId == id) return v - 1;
      }
    }
    for (std::uint64_t j = 0; j < retainedCount; ++j)
      if (retained[j].present != 0 && retained[j].objectId == id) return j;
    return retainedCount;
  };
  for (std::uint64_t j = 0; j < retainedCount; ++j) {
    if (retained[j].present == 0 || commandHas(retained[j].objectId)) continue;
    if (changes.count >= changes.capacity) return PlatformError::DiffListFull;
    changes.entries[changes.count++] = {retained[j].objectId, 0, 0, 0, 0, retained[j].bounds, SceneChangeKind::Removed};
  }
  for (std::uint64_t i = 0; i < count; ++i) {
    std::uint64_t id;
    if (!identified(commands[i], id)) continue;
    const CommandExtent bounds = renderCommandExtent(commands[i]);
    if (changes.count >= changes.capacity) return PlatformError::DiffListFull;
    const std::uint64_t j = retainedAt(id);
    if (j != retainedCount) {
      // The bounds unite the old and new areas, so that both where the object was and where it is
      // now get repainted.
      changes.entries[changes.count++] = {id, j, 1, i, 1, unionOptionalRects(retained[j].bounds, bounds),
                                          SceneChangeKind::Changed};
    } else {
      changes.entries[changes.count++] = {id, 0, 0, i, 1, bounds, SceneChangeKind::Added};
    }
  }
  return PlatformError::Success;
}

// Adds one box to the damage. It merges into the first rectangle it overlaps, takes a free place
// otherwise, and in a full list merges where that adds the least area. Merging is not repeated, so
// a grown rectangle may overlap another one in the list.
void addDamageRect(DamageRegion& region, const RenderRect& rect) noexcept {
  const RenderRect r = normalised(rect);
  if (empty(r)) return;
  // The union is updated before any merge, so it covers the added boxes themselves and not the
  // extra area merging brings in.
  region.unionRect = unionOptionalRects(region.unionRect, CommandExtent{r.x, r.y, r.width, r.height, 1});
  for (std::uint64_t k = 0; k < region.count; ++k) {
    if (overlaps(region.rects[k], r)) {
      region.rects[k] = empty(region.rects[k]) ? r : unite(region.rects[k], r);
      return;
    }
  }
  if (region.count >= kMaxDamageRects) {
    std::uint64_t best = 0;
    double bestGrowth = std::numeric_limits<double>::infinity();
    for (std::uint64_t k = 0; k < region.count; ++k) {
      const RenderRect& s = region.rects[k];
      const double growth = empty(s) ? area(r) - area(s) : area(unite(s, r)) - area(s);
      if (growth < bestGrowth) bestGrowth = growth, best = k;
    }
    region.rects[best] = empty(region.rects[best]) ? r : unite(region.rects[best], r);
    return;
  }
  region.rects[region.count++] = r;
}

void diffPacketDamage(DamageRegion& region, const DrawPacket* previous, std::uint64_t previousCount,
                      const DrawPacket* current, std::uint64_t count) noexcept {
  region = DamageRegion{};
  // Without the scratch's pages the region stays invalid: the caller falls back to the scene
  // changes, as when the kept packets changed order.
  SceneScratch* scratch = sceneScratch();
  if (scratch == nullptr) return;
  SceneScratch& s = *scratch;
  const std::uint64_t pc = std::min<std::uint64_t>(previousCount, kMaxDrawPackets);
  const std::uint64_t cc = std::min<std::uint64_t>(count, kMaxDrawPackets);
  for (std::uint32_t k = 0; k < pc; ++k) s.previousOrder[k] = {previous[k].objectId, k};
  using IdAt = SceneScratch::IdAt;
  // Sorting by id lets each current packet find its predecessor by binary search; index remembers
  // the original position, which the order check below needs.
  std::sort(s.previousOrder, s.previousOrder + pc, [](const IdAt& a, const IdAt& b) { return a.id < b.id; });
  std::memset(s.seen, 0, pc);
  std::memset(s.unchanged, 0, pc);
  for (std::uint64_t i = 0; i < cc; ++i) {
    s.changed[i] = 1;
    const IdAt* at = std::lower_bound(s.previousOrder, s.previousOrder + pc, current[i].objectId,
                                      [](const IdAt& a, std::uint64_t id) { return a.id < id; });
    if (at != s.previousOrder + pc && at->id == current[i].objectId) {
      const std::uint32_t p = at->index;
      s.seen[p] = 1;
      if (previous[p].contentIdentity == current[i].contentIdentity) {
        s.unchanged[p] = 1;
        s.changed[i] = 0;
        continue;
      }
      // Same id but new content: the old bounds are damaged here and the new ones just after,
      // while an unmatched packet adds its new bounds alone.
      addDamageRect(region, previous[p].bounds);
    }
    addDamageRect(region, current[i].bounds);
  }
  for (std::uint64_t p = 0; p < pc; ++p)
    if (s.seen[p] == 0) addDamageRect(region, previous[p].bounds);
  // Walks the unchanged packets of both lists in step. Previous 1, 2 against current 2, 1 fails at
  // once, since 1 is expected and 2 is met: overlapping packets could then look different although
  // none changed content. Changed packets are skipped, their areas being damaged already.
  std::uint64_t next = 0;
  for (std::uint64_t i = 0; i < cc; ++i) {
    if (s.changed[i] != 0) continue;
    while (next < pc && s.unchanged[next] == 0) ++next;
    if (next >= pc || previous[next].objectId != current[i].objectId) {
      region = DamageRegion{};
      return;
    }
    ++next;
  }
  region.valid = 1;
}

bool sceneScratchMappedForTesting() noexcept { return tSceneScratch != nullptr; }

// Converts a device pixel span to logical floats. In the exact range the result is rounded
// inwards, so scaling it back does not leave the span; beyond it the result is widened instead.
// The scale must be finite and above zero.
LogicalSpan pixelSpanToLogical(double a, double b, float scale) noexcept {
  const double s = scale;
  // Up to 2^24 a float holds every integer, and the product of two floats is exact in double, so
  // the comparisons below carry no rounding error.
  constexpr double kExact = 16777216.0;
  if (std::fabs(a) <= kExact && std::fabs(b) <= kExact) {
    // Finds the smallest float whose scaled value reaches a. For pixels 1 to 4 at scale 3, 1/3
    // rounds up and is kept, while 4/3 also rounds up and the end has to step down once.
    float origin = static_cast<float>(a / s);
    while (s * origin < a) origin = stepUp(origin);
    while (s * stepDown(origin) >= a) origin = stepDown(origin);
    float end = static_cast<float>(b / s);
    while (s * end > b) end = stepDown(end);
    while (s * stepUp(end) <= b) end = stepUp(end);
    float width = 0;
    if (origin < end) {
      // The subtraction may round up, so the width shrinks until origin plus width no longer
      // passes the end.
      width = end - origin;
      while (width > 0 && origin + width > end) width = stepDown(width);
      if (width < 0) width = 0;
    }
    // Replaces a negative zero with a positive one; the two compare equal but differ in their
    // bits.
    if (origin == 0) origin = 0.0f;
    return {origin, width};
  }
  // Steps outward by two floats on each side to cover the rounding of the division, then clamps to
  // keep infinities out.
  const float origin = clampFinite(stepDown(static_cast<float>(a / s), 2));
  const float end = clampFinite(stepUp(static_cast<float>(b / s), 2));
  float width = stepUp(end - origin, 2);
  while (std::isinf(origin + width) && width > 0) width = stepDown(width);
  return {origin, std::max(width, 0.0f)};
}

// Grows the damage to whole pixels plus one more on each side. At scale 1, x 10 with width 50
// gives pixels 9 to 61, a width of 52. An unusable scale counts as 1, and the result is absent if
// either axis ends up empty.
CommandExtent snapDamageToPixels(const CommandExtent& rect, float scale, float surfaceWidth, float surfaceHeight) noexcept {
  if (rect.present == 0) return {};
  const float s = std::isfinite(scale) && scale > 0 ? scale : 1.0f;
  const RenderRect r = normalised({rect.x, rect.y, rect.width, rect.height});
  auto span = [s](float origin, float length, float limit, LogicalSpan& out) {
    double start = std::floor(static_cast<double>(s) * origin) - 1;
    double end = std::ceil(static_cast<double>(s) * (static_cast<double>(origin) + length)) + 1;
    const double far = std::ceil(static_cast<double>(s) * limit);
    // A surface size that is zero, negative or not finite means no limit, so the span may then
    // start below 0.
    if (std::isfinite(limit) && limit > 0 && std::isfinite(far)) {
      start = std::clamp(start, 0.0, far);
      end = std::clamp(end, 0.0, far);
      if (end <= start) return false;
    }
    out = pixelSpanToLogical(start, end, s);
    return out.width > 0;
  };
  LogicalSpan h{}, v{};
  if (!span(r.x, r.width, surfaceWidth, h) || !span(r.y, r.height, surfaceHeight, v)) return {};
  return {h.origin, v.origin, h.width, v.width, 1};
}

bool blurSamplesDamage(const RenderPlanEntry* plan, std::uint64_t count, const CommandExtent& damage,
                       float rasterScale) noexcept {
  if (damage.present == 0) return false;
  const float v = !std::isfinite(rasterScale) ? 1.0f : std::max(rasterScale, 1.0f);
  const RenderRect d{damage.x, damage.y, damage.width, damage.height};
  for (std::uint64_t i = 0; i < count; ++i) {
    const RenderPlanEntry& e = plan[i];
    if ((e.command.kind & 15) != static_cast<std::uint8_t>(RenderCommandKind::Blur)) continue;
    const float radius = e.command.blur.radius;
    // Invisible or zero-radius blurs are skipped; the negated tests skip NaN values as well.
    if (!(radius > 0) || !(e.opacity > 0)) continue;
    // The clipped box decides whether the blur shows at all. At scale 1 the sampled area is built
    // again from the unclipped rectangle, as a blur reads pixels outside its clip.
    RenderRect box = mapBox(e.transform, e.command.blur.rect);
    if (e.clip.present != 0) {
      const float x0 = std::max(box.x, e.clip.x), y0 = std::max(box.y, e.clip.y);
      const float x1 = std::min(box.x + box.width, e.clip.x + e.clip.width);
      const float y1 = std::min(box.y + box.height, e.clip.y + e.clip.height);
      box = {x0, y0, x1 - x0, y1 - y0};
    }
    if (!(box.width > 0) || !(box.height > 0)) continue;
    RenderRect sampled;
    if (v == 1.0f) {
      const RenderRect& r = e.command.blur.rect;
      sampled = mapBox(e.transform, {r.x - radius, r.y - radius, r.width + 2 * radius, r.height + 2 * radius});
    } else {
      const RenderTransform& t = e.transform;
      // The longer of the transform's two column vectors is its largest axis stretch, which turns
      // the radius into a device distance. With no stretch, radius 8 and raster scale 3, the box
      // grows by 24 on each side.
      const float column = std::max(std::max(std::sqrt(t.a * t.a + t.b * t.b), std::sqrt(t.c * t.c + t.d * t.d)), 0.0001f);
      const float grow = v * radius * column;
      sampled = {box.x - grow, box.y - grow, box.width + 2 * grow, box.height + 2 * grow};
    }
    if (overlaps(sampled, d)) return true;
  }
  return false;
}

}  // namespace ui::frame
