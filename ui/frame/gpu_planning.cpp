/*
 * Turns one frame's planning input into cost figures: GPU packets, encoder commands, budget flags,
 * and an estimate of work and risk. summariseCanvasFrame joins them: it runs both planners, hands
 * the encoder plan to the budget check and the profile, which read its command count, and copies
 * the results and the input's own counters into one report. On a frame with neither a full repaint
 * nor damage, the planners' own arithmetic and the work estimate stay at zero. When the input
 * carries a hook, both planners return the exchanged plan instead of their own. No state is held
 * here between calls.
 */
#include "ui/frame/gpu_planning.h"

#include <algorithm>
#include <cmath>

#include "ui/frame/frame_hooks.h"
#include "ui/frame/packets/draw_packets.h"

namespace ui::frame {

namespace {

// The presence flag alone counts: damage that is present but has an empty rectangle still makes
// the frame active.
bool active(const GpuPlanningInput& in) noexcept { return in.fullRepaint != 0 || in.damage.present != 0; }

std::uint64_t totalActions(const GpuPlanningInput& in) noexcept {
  std::uint64_t n = 0;
  for (std::uint64_t c : in.actionCounts) n += c;
  return n;
}

// Moves the origin so that a negative size becomes positive over the same area: x 10 with width -4
// becomes x 6 with width 4. The overlap test below relies on x and y being the lower edges.
RenderRect normalised(RenderRect r) noexcept {
  if (r.width < 0) r.x += r.width, r.width = -r.width;
  if (r.height < 0) r.y += r.height, r.height = -r.height;
  return r;
}

}  // namespace

GpuPacketPlan planGpuPackets(const GpuPlanningInput& in) noexcept {
  // The hook is asked before the activity test, so idle frames go through it too.
  if (in.hook != nullptr) return exchangeGpuPacketPlan(in);
  GpuPacketPlan p{};
  if (!active(in)) return p;
  p.mode = in.fullRepaint != 0 ? 2 : 1;
  p.cacheActionCount = totalActions(in);
  RenderRect damage{};
  if (in.damage.present != 0) {
    damage = normalised({in.damage.x, in.damage.y, in.damage.width, in.damage.height});
    // Mode and cache actions are already set, so empty damage still reports them, with zero
    // commands. The negated comparisons treat a NaN size as empty.
    if (!(damage.width > 0) || !(damage.height > 0)) return p;
  }
  for (std::uint64_t i = 0; i < in.planCount; ++i) {
    const CommandExtent& db = in.plan[i].deviceBounds;
    // Damage filters the entries even on a full repaint. Without a damage rectangle each entry
    // counts, including one with empty bounds.
    if (in.damage.present != 0) {
      const RenderRect b = normalised({db.x, db.y, db.width, db.height});
      if (!(b.width > 0) || !(b.height > 0)) continue;
      // Strict comparison: with damage from 0 to 10, an entry starting at 10 gives 10 > 10 and is
      // left out.
      if (!(std::min(b.x + b.width, damage.x + damage.width) > std::max(b.x, damage.x)) ||
          !(std::min(b.y + b.height, damage.y + damage.height) > std::max(b.y, damage.y)))
        continue;
    }
    GpuPayload payload;
    buildGpuPayload(payload, in.plan[i], i);
    ++p.commandCount;
    // The flags are OR-ed, so an entry using both a path and an effect adds one, not two.
    if ((payload.usesPath | payload.usesImage | payload.usesSampling | payload.usesEffect | payload.usesText |
         payload.usesTextLayout) != 0)
      ++p.cachedResourceCommandCount;
    if (payload.kind == GpuPayloadKind::None) ++p.unsupportedCommandCount;
  }
  return p;
}

GpuEncoderPlan planGpuEncoder(const GpuPlanningInput& in) noexcept {
  if (in.hook != nullptr) return exchangeGpuEncoderPlan(in);
  GpuEncoderPlan e{};
  if (!active(in)) return e;
  // A bind is counted for the first batch and wherever the low three bits of kind change. Kinds 1,
  // 1, 2 need two binds, while 1, 2, 1 need three, so batch order matters.
  for (std::uint64_t b = 0; b < in.batchCount; ++b)
    if (b == 0 || (in.batches[b].kind & 7) != (in.batches[b - 1].kind & 7)) ++e.bindPipelineCount;
  e.drawBatchCount = in.batchCount;
  e.cacheActionCount = totalActions(in);
  e.commandCount = 2 + (in.damage.present != 0 ? 1 : 0) + e.cacheActionCount + e.bindPipelineCount + e.drawBatchCount;
  return e;
}

CanvasBudgetFlags checkCanvasFrameBudgets(const GpuPlanningInput& in, const GpuEncoderPlan& encoder) noexcept {
  // Position is the contract here: counts[i] is held against budgets[i], and the flag is reported
  // under the same index. Text layouts, for example, are entry 18.
  const std::uint64_t counts[kCanvasBudgetCount] = {
      in.planCount, in.batchCount, encoder.commandCount, in.retainedPipelineCount, in.familyCounts[0].upload,
      in.pathCount, in.familyCounts[1].upload, in.imageCount, in.familyCounts[2].upload, in.layerCount,
      in.familyCounts[3].upload, in.resourceCount, in.familyCounts[4].upload, in.effectCount,
      in.familyCounts[5].upload, in.glyphCount, in.familyCounts[6].upload, in.familyCounts[6].evict,
      in.textLayoutCount, in.textLayoutLineCount, in.familyCounts[7].upload, in.familyCounts[7].evict,
      in.changeCount};
  CanvasBudgetFlags f{};
  for (std::uint64_t i = 0; i < kCanvasBudgetCount; ++i) {
    // A zero budget means no limit, and a count equal to its budget is still within it.
    f.exceeded[i] = in.budgets[i] != 0 && in.budgets[i] < counts[i] ? 1 : 0;
    f.count += f.exceeded[i];
  }
  return f;
}

CanvasFrameProfile profileCanvasFrame(const GpuPlanningInput& in, const GpuEncoderPlan& encoder) noexcept {
  CanvasFrameProfile p{};
  std::uint64_t uploads = 0, retains = 0, evicts = 0;
  for (const CacheCounts& c : in.familyCounts) uploads += c.upload, retains += c.retain, evicts += c.evict;
  p.surfaceArea = std::max(in.viewportWidth, 0.0f) * std::max(in.viewportHeight, 0.0f);
  // The sizes are taken by magnitude, so reversed damage gives the same area as its normalised
  // form.
  p.dirtyArea = in.damage.present != 0
                    ? std::max(std::fabs(in.damage.width), 0.0f) * std::max(std::fabs(in.damage.height), 0.0f)
                    : 0.0f;
  // With no surface to divide by, any dirty area counts as fully dirty.
  if (p.surfaceArea > 0) p.dirtyRatio = std::min(std::max(p.dirtyArea / p.surfaceArea, 0.0f), 1.0f);
  else p.dirtyRatio = p.dirtyArea > 0 ? 1.0f : 0.0f;
  // The areas and ratio are filled in before this return, so an idle frame still reports its
  // surface, with work and risk 0.
  if (!active(in)) return p;
  // The divisions are on integers: 7 path vertices add nothing, 8 add one unit.
  std::uint64_t w = encoder.commandCount + in.planCount + in.pathVertices / 8 + in.pathIndices / 12 + 4 * in.imageCount +
                    20 * in.shadowCount + 24 * in.blurCount +
                    2 * (in.glyphCount + in.batchCount + in.textLayoutLineCount) + 12 * uploads + retains +
                    3 * (evicts + in.layerCount);
  if (in.fullRepaint != 0 || p.dirtyRatio >= 0.75f) {
    p.workUnits = w + 25;
    p.risk = 3;
    return p;
  }
  const bool quarter = p.dirtyRatio >= 0.25f;
  // The bonus is added before the thresholds are tested, so 70 units on a quarter-dirty surface
  // become 80 and pass the 79 limit.
  if (quarter) w += 10;
  p.workUnits = w;
  if (uploads > 16 || w > 159 || (in.blurCount > 0 && quarter)) p.risk = 3;
  else if (quarter || w > 79 || uploads > 4) p.risk = 2;
  else p.risk = in.effectCount > 0 ? 2 : 1;
  return p;
}

CanvasFrameStatistics summariseCanvasFrame(const GpuPlanningInput& in, std::uint64_t revision,
                                           std::uint64_t commandCount) noexcept {
  // The encoder plan must exist before the budget check and the profile, since both read its
  // command count.
  const GpuPacketPlan packets = planGpuPackets(in);
  const GpuEncoderPlan encoder = planGpuEncoder(in);
  const CanvasBudgetFlags budgets = checkCanvasFrameBudgets(in, encoder);
  const CanvasFrameProfile profile = profileCanvasFrame(in, encoder);
  CanvasFrameStatistics s{};
  s.revision = revision;
  s.commandCount = commandCount;
  s.requiresRender = active(in);
  s.fullRepaint = in.fullRepaint != 0;
  s.batchCount = in.batchCount;
  s.encoderCommandCount = encoder.commandCount;
  s.encoderCacheActionCount = encoder.cacheActionCount;
  s.encoderBindPipelineCount = encoder.bindPipelineCount;
  s.encoderDrawBatchCount = encoder.drawBatchCount;
  s.pipelineCount = in.retainedPipelineCount;
  s.pipelines = in.familyCounts[0];
  s.pathGeometryCount = in.pathCount;
  s.pathGeometryVertexCount = in.pathVertices;
  s.pathGeometryIndexCount = in.pathIndices;
  s.pathGeometries = in.familyCounts[1];
  s.imageCount = in.imageCount;
  s.images = in.familyCounts[2];
  s.layerCount = in.layerCount;
  s.layerOpacityCount = in.layerOpacityCount;
  s.layerClipCount = in.layerClipCount;
  s.layerTransformCount = in.layerTransformCount;
  s.layers = in.familyCounts[3];
  s.resourceCount = in.resourceCount;
  s.resources = in.familyCounts[4];
  s.visualEffectCount = in.effectCount;
  s.visualEffectShadowCount = in.shadowCount;
  s.visualEffectBlurCount = in.blurCount;
  s.visualEffects = in.familyCounts[5];
  s.glyphAtlasEntryCount = in.glyphCount;
  s.glyphAtlas = in.familyCounts[6];
  s.textLayoutCount = in.textLayoutCount;
  s.textLayoutLineCount = in.textLayoutLineCount;
  s.textLayouts = in.familyCounts[7];
  s.gpuPacketCommandCount = packets.commandCount;
  s.gpuPacketCacheActionCount = packets.cacheActionCount;
  s.gpuPacketCachedResourceCommandCount = packets.cachedResourceCommandCount;
  s.gpuPacketUnsupportedCommandCount = packets.unsupportedCommandCount;
  // Also true when no entry was counted, as on an idle frame.
  s.gpuPacketRepresentable = packets.unsupportedCommandCount == 0;
  s.changeCount = in.changeCount;
  s.budgetExceededCount = budgets.count;
  s.budgetOk = budgets.count == 0;
  for (std::uint64_t i = 0; i < kCanvasBudgetCount; ++i) s.budgetExceeded[i] = budgets.exceeded[i];
  s.dirtyBoundsPresent = in.damage.present != 0;
  // The bounds are reported as given, so a negative width or height stays negative here.
  s.dirtyBounds = {in.damage.x, in.damage.y, in.damage.width, in.damage.height};
  s.profileWorkUnits = profile.workUnits;
  s.profileRisk = profile.risk;
  s.profileSurfaceArea = profile.surfaceArea;
  s.profileDirtyArea = profile.dirtyArea;
  s.profileDirtyRatio = profile.dirtyRatio;
  return s;
}

}  // namespace ui::frame
