/*
 * Compiles canvas frames twice, once by the built-in rules and once through a test program that
 * answers the hooks by those same rules, and expects equal plans, caches, damage, reports and
 * pixels. A fixture's run method installs a step's commands, compiles, copies the result out,
 * draws it and commits it, so each frame builds on the one committed before. Shared globals steer
 * the program: they pick a fault or a packet mode and record the operations asked, so tests reset
 * them between phases. Further tests cover the per-thread hook buffers, single exchanges with
 * small hand-written programs, and the pinned wire offsets. Broken answers are tried in death
 * tests, where a child process must end with the expected text.
 */
#include "ui/frame/frame_hooks.h"
#include "tests/support/ui_frame/frame_program.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <thread>
#include <vector>

#include "ui/frame/canvas_frame.h"
#include "tests/support/ui_frame/canvas_runtime.h"
#include "ui/frame/cache_hooks.h"
#include "ui/frame/frame_render.h"
#include "ui/frame/internal/hook_buffer.h"
#include "ui/frame/motion_hooks.h"
#include "ui/frame/packet_hooks.h"
#include "ui/frame/render_hooks.h"
#include "ui/frame/resource_plan_hooks.h"
#include "ui/text/text_hooks.h"
#include "ui/text/text_run_hooks.h"
#include "ui/frame/text_cache_hooks.h"
#include "ui/frame/vector_plan_hooks.h"
#include "ui/frame/packets/draw_packets.h"
#include "ui/frame/scene/scene_damage.h"
#include "ui/text/command_extent.h"
#include "ui/runtime/packet_fields.h"

namespace ui::frame {
namespace {

namespace c = coordination;
namespace so = scene_observation;
namespace dw = damage_wire;
namespace gw = gpu_wire;
namespace pw = packet_wire;
namespace rw = render_wire;
namespace mw = motion_wire;
namespace tw = text_cache_wire;
namespace vw = vector_wire;
namespace rsw = resource_wire;

using namespace frame_testing;

// ---- The moving-rectangle frames, compiled with and without the program ----

struct FrameStep {
  std::vector<RenderCommand> commands;  // empty: the list stays as it is
  float scale;
  std::vector<CanvasMotion> motions = {};
  std::vector<RenderOverride> overrides = {};
  std::vector<DepartingElement> departing = {};
};

// Deep copies of what one frame produced. The plan storage is reused by the next frame and the
// state is freed between the two sequences of a comparison, so pointers into either could not be
// kept for a later expectSame.
struct Seen {
  CanvasFrameStatistics report;
  std::vector<RenderPlanEntry> plan;
  std::vector<RenderBatch> batches;
  std::vector<SceneChange> changes;
  std::vector<DrawPacket> packets;
  CommandExtent damage;
  std::vector<RenderRect> rects;
  bool full;
  std::vector<RetainedEntry<PipelineKey>> pipelines;
  std::vector<RetainedGlyph> glyphs;
  std::vector<std::uint64_t> cacheCounts;  // per family: retained, then upload, retain, evict
  std::vector<std::uint64_t> layouts;      // retained text layouts: identity, lines, last used; then actions
  std::vector<std::uint64_t> vectors;      // path meshes and visual effects: their counts and keys
  std::uint64_t sceneCount;
  std::vector<std::uint8_t> pixels;
};

// Owns one runtime state with a canvas view and an image. A test that needs a second, untouched
// sequence frees state_ and calls SetUp again by hand; TearDown then frees whichever state is
// current.
class FrameHooks : public ::testing::Test {
 protected:
  void SetUp() override {
    // The threadsafe style runs the test binary anew for each death test instead of going on from
    // a plain fork, so the child does not inherit what earlier tests left in memory.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The fault, packet mode and record of asked operations are globals shared by the whole test
    // process, so a value left by another test would change the frames compiled here.
    gFault = Fault::None;
    gPackets = Packets::BuiltIn;
    gAsked.clear();
    gImageBytes.clear();  // an earlier suite's program may have read image bytes
    state_ = allocateRuntimeState();
    ASSERT_NE(state_, nullptr);
    declareCanvasView(*state_);  // view 0: the canvas view 41, kind 17, 320 x 240
    plan_.resize(kRenderPlanCapacity);
    // gPlan keeps the address of the vector's storage, so plan_ must not be resized after this
    // line.
    gPlan = plan_.data();
    // A registered 200 x 100 image without a content hash: its key hashes 80,000 pixel bytes,
    // which a program reads in two chunks.
    static std::vector<std::uint8_t> pixels = [] {
      // The buffer is static because the registration below is handed a pointer to it and SetUp
      // may run several times. The bytes repeat with period 256: byte 37 is 37 x 7 = 259, stored
      // as 3.
      std::vector<std::uint8_t> p(200 * 100 * 4);
      for (std::size_t k = 0; k < p.size(); ++k) p[k] = static_cast<std::uint8_t>(k * 7);
      return p;
    }();
    ASSERT_EQ(addImageSourceForTesting(*state_, {0x77, 200, 100, pixels.data(), pixels.size(), 0, 0}),
              PlatformError::Success);
    // Four bytes per pixel, 307,200 in all. Frames are drawn over one another in this buffer, so
    // the pixels of a partial repaint include what earlier frames left; clearing it here gives
    // both sequences of a comparison the same start.
    pixels_.assign(320 * 240 * 4, 0);
  }
  // A null state_ after a failed allocation also reaches this call, since TearDown runs after a
  // fatal failure in SetUp.
  void TearDown() override { freeRuntimeState(state_); }

  // Compiles one step as frame `number`, snapshots the result, draws it and commits it. Calls must
  // follow the order of the sequence, because the commit decides what the next call is compared
  // with. With hooked false the input's hook slots stay empty, which leaves room for hooks set on
  // the runtime state itself.
  Seen run(const FrameStep& step, std::uint64_t number, bool hooked) {
    // A step without commands skips the installation altogether. Installing the same list again
    // would be a new installation, not the unchanged frame that the second step stands for.
    if (!step.commands.empty()) {
      EXPECT_EQ(installRenderCommandsForTesting(*state_, 0, step.commands.data(), step.commands.size()),
                PlatformError::Success);
    }
    CanvasFrameInput in;
    in.frameNumber = number;
    // A sixtieth of a second per frame number, so time depends on the number alone and both
    // sequences sample their motions at the same instants. Frame 4, the step with the motions, is
    // compiled at 66,666,668 ns.
    in.frameTimeNs = number * 16'666'667;
    in.deviceScale = step.scale;
    if (hooked) in.sceneObservationHook = in.damageHook = in.renderPlanningHook = in.renderOverrideHook = in.textCacheHook = frameProgram;
    CanvasRenderState* r = canvasRenderState(*state_, 0, true);
    // Taken after the installation above, so the test program sees the list this frame is compiled
    // from.
    gCommands = r->commands;
    // The counts are written in each run, also as 0, so the motions and the departing element of
    // one step do not stay active in the next.
    r->motionCount = step.motions.size();
    for (std::size_t k = 0; k < step.motions.size(); ++k) r->motions[k] = step.motions[k];
    r->departingCount = step.departing.size();
    for (std::size_t k = 0; k < step.departing.size(); ++k) r->departing[k] = step.departing[k];
    // The input holds a pointer into the step, so the step has to outlive the compile call.
    in.explicitOverrides = step.overrides.data();
    in.explicitOverrideCount = step.overrides.size();
    CanvasFrameOutput out{};
    compileCanvasFrame(out, *state_, 0, in, {plan_.data(), plan_.size()});
    EXPECT_EQ(out.status, PlatformError::Success);
    const CanvasFramePlan& p = out.plan;
    Seen s{};
    s.report = state_->views[0].canvas;
    s.plan.assign(p.plan, p.plan + p.planCount);
    s.batches.assign(p.batches.items, p.batches.items + p.batches.count);
    s.changes.assign(p.changes.items, p.changes.items + p.changes.count);
    // A frame may have no packet list at all, which is a null pointer, or a list of length 0. Both
    // end as an empty vector here, so a test that must tell them apart has to look elsewhere.
    if (p.packets != nullptr) s.packets.assign(p.packets, p.packets + p.packetCount);
    s.damage = p.damage;
    s.rects.assign(p.damageRects, p.damageRects + p.damageRectCount);
    s.full = p.fullRepaint != 0;
    s.pipelines.assign(p.pipelines.retained.items, p.pipelines.retained.items + p.pipelines.retained.count);
    s.glyphs.assign(p.retainedGlyphs.items, p.retainedGlyphs.items + p.retainedGlyphs.count);
    // Appends one cache family to a flat list: its retained count, then a word per action. Action
    // 1 with current index 2 and previous index 3 becomes 0x1000002000003. The words are compared
    // for equality and never unpacked.
    auto family = [&](const auto& cache) {
      s.cacheCounts.push_back(cache.retained.count);
      for (std::uint64_t k = 0; k < cache.actions.count; ++k) {
        // Inside this loop the name hides the namespace alias for coordination.
        const auto& c = cache.actions.items[k];
        s.cacheCounts.push_back(static_cast<std::uint64_t>(c.action) << 48 | c.currentIndex << 24 | c.previousIndex);
      }
    };
    for (std::uint64_t k = 0; k < p.retainedTextLayouts.count; ++k) {
      const RetainedTextLayout& t = p.retainedTextLayouts.items[k];
      s.layouts.insert(s.layouts.end(), {t.key.identity, t.lineCount, t.lastUsed});
    }
    // Actions follow the layouts in the same vector without a separator. Both runs append in the
    // same order, so a missing or extra entry shows up as a difference in length or in the words
    // after it.
    for (std::uint64_t k = 0; k < p.textLayoutActions.count; ++k)
      s.layouts.push_back(static_cast<std::uint64_t>(p.textLayoutActions.items[k].action) << 32 |
                          p.textLayoutActions.items[k].previousIndex);
    for (std::uint64_t k = 0; k < p.glyphActions.count; ++k)
      s.layouts.push_back(static_cast<std::uint64_t>(p.glyphActions.items[k].action) << 48 |
                          p.glyphActions.items[k].currentIndex << 24 | p.glyphActions.items[k].previousIndex);
    for (std::uint64_t k = 0; k < p.paths.count; ++k) {
      const PathGeometryEntry& g = p.paths.items[k];
      s.vectors.insert(s.vectors.end(), {g.planIndex, g.vertexCount, g.indexCount, g.segmentCount, g.key});
    }
    for (std::uint64_t k = 0; k < p.images.count; ++k) {
      const ImagePlanEntry& m = p.images.items[k];
      s.vectors.insert(s.vectors.end(), {m.imageId, m.planIndex, m.key, m.useCount, m.width});
    }
    for (std::uint64_t k = 0; k < p.layers.count; ++k) {
      const LayerEntry& l = p.layers.items[k];
      s.vectors.insert(s.vectors.end(), {l.firstPlanIndex, l.entryCount, l.key, l.hasElementId});
    }
    for (std::uint64_t k = 0; k < p.resources.count; ++k) {
      const RenderResourceEntry& x = p.resources.items[k];
      std::uint32_t bits;
      // The float goes into an integer vector by its bits, not by conversion: a width of 20.25
      // would otherwise compare equal to 20, and the sign of a zero would be lost.
      std::memcpy(&bits, &x.extent.width, 4);
      s.vectors.insert(s.vectors.end(), {x.commandIndex, x.tag, x.key, bits, x.extent.present});
    }
    for (std::uint64_t k = 0; k < p.effects.count; ++k) {
      const VisualEffectEntry& v = p.effects.items[k];
      std::uint32_t bits;
      std::memcpy(&bits, &v.extent.width, 4);
      s.vectors.insert(s.vectors.end(), {v.commandIndex, v.key, bits, v.hasElementId});
    }
    // The order of the families is part of the flat list; keep it the same for both sides of a
    // comparison.
    family(p.pipelines), family(p.pathCache), family(p.imageCache), family(p.layerCache), family(p.resourceCache),
        family(p.effectCache);
    // Drawing uses scale 1 even for the steps compiled at 1.25, so each frame fits the fixed pixel
    // buffer of the fixture.
    const FramePixelSize size = computePixelSize(320, 240, 1);
    // The draw takes a writable pointer to entries. It gets a copy of its own, so the snapshot
    // keeps the entries as they were compiled.
    std::vector<RenderPlanEntry> entries = s.plan;
    std::vector<std::uint8_t> scratch(1 << 16);
    EXPECT_EQ(drawCompiledFrame(*state_, 0, p, entries.data(), 1, size, pixels_.data(), scratch.data(), scratch.size(),
                                false),
              PlatformError::Success);
    s.pixels = pixels_;
    // The commit comes last: the snapshot and the drawing above work from the plan as compiled,
    // and the next run starts from what is committed here.
    commitCanvasFrame(*state_, 0, p);
    // Unlike the fields above, this count is read after the commit and shows what the commit left
    // in the state.
    s.sceneCount = canvasRenderState(*state_, 0, false)->sceneCount;
    return s;
  }

  RuntimeState* state_ = nullptr;
  std::vector<RenderPlanEntry> plan_;
  std::vector<std::uint8_t> pixels_;
};

// Exact comparison, without tolerance, because both sides should come from the same arithmetic.
// Coordinates count even when both rectangles are absent, and a NaN coordinate never compares
// equal.
bool sameRect(const CommandExtent& a, const CommandExtent& b) {
  return a.present == b.present && a.x == b.x && a.y == b.y && a.width == b.width && a.height == b.height;
}

// The two arrays must name the same fields in the same order, since a failure reports just the
// position: field 3 is fullRepaint. A new field has to be added to both.
void expectSameReport(const CanvasFrameStatistics& a, const CanvasFrameStatistics& b) {
  const std::uint64_t left[] = {a.revision, a.commandCount, a.requiresRender, a.fullRepaint, a.batchCount,
                                a.encoderCommandCount, a.encoderCacheActionCount, a.encoderBindPipelineCount,
                                a.encoderDrawBatchCount, a.pipelineCount, a.pipelines.upload, a.pipelines.retain,
                                a.pipelines.evict, a.pathGeometryCount, a.imageCount, a.layerCount, a.resourceCount,
                                a.visualEffectCount, a.glyphAtlasEntryCount, a.textLayoutCount,
                                a.gpuPacketCommandCount, a.gpuPacketCacheActionCount,
                                a.gpuPacketCachedResourceCommandCount, a.gpuPacketUnsupportedCommandCount,
                                a.gpuPacketRepresentable, a.changeCount, a.budgetExceededCount, a.budgetOk,
                                a.dirtyBoundsPresent, a.profileWorkUnits, a.profileRisk};
  const std::uint64_t right[] = {b.revision, b.commandCount, b.requiresRender, b.fullRepaint, b.batchCount,
                                 b.encoderCommandCount, b.encoderCacheActionCount, b.encoderBindPipelineCount,
                                 b.encoderDrawBatchCount, b.pipelineCount, b.pipelines.upload, b.pipelines.retain,
                                 b.pipelines.evict, b.pathGeometryCount, b.imageCount, b.layerCount, b.resourceCount,
                                 b.visualEffectCount, b.glyphAtlasEntryCount, b.textLayoutCount,
                                 b.gpuPacketCommandCount, b.gpuPacketCacheActionCount,
                                 b.gpuPacketCachedResourceCommandCount, b.gpuPacketUnsupportedCommandCount,
                                 b.gpuPacketRepresentable, b.changeCount, b.budgetExceededCount, b.budgetOk,
                                 b.dirtyBoundsPresent, b.profileWorkUnits, b.profileRisk};
  for (std::size_t k = 0; k < std::size(left); ++k) EXPECT_EQ(left[k], right[k]) << "report field " << k;
  // The floating-point fields are compared one by one, because a float may not be narrowed to an
  // integer inside the braces of the arrays above.
  EXPECT_EQ(a.dirtyBounds.x, b.dirtyBounds.x);
  EXPECT_EQ(a.dirtyBounds.y, b.dirtyBounds.y);
  EXPECT_EQ(a.dirtyBounds.width, b.dirtyBounds.width);
  EXPECT_EQ(a.dirtyBounds.height, b.dirtyBounds.height);
  EXPECT_EQ(a.profileDirtyRatio, b.profileDirtyRatio);
}

// Compares two snapshots, list by list. Each size is asserted before the loop that indexes both
// lists, so a shorter list ends the comparison instead of being read past its end. Such an
// assertion returns from this function only; the calling test goes on. Some records are sampled:
// batch bounds by width, transforms by e, damage rectangles by their number.
void expectSame(const Seen& a, const Seen& b) {
  expectSameReport(a.report, b.report);
  ASSERT_EQ(a.plan.size(), b.plan.size());
  for (std::size_t k = 0; k < a.plan.size(); ++k) EXPECT_TRUE(sameRect(a.plan[k].deviceBounds, b.plan[k].deviceBounds));
  for (std::size_t k = 0; k < a.plan.size(); ++k) {
    EXPECT_EQ(a.plan[k].opacity, b.plan[k].opacity);
    EXPECT_TRUE(sameRect(a.plan[k].clip, b.plan[k].clip));
    EXPECT_EQ(a.plan[k].transform.e, b.plan[k].transform.e);
    EXPECT_TRUE(sameRect(a.plan[k].extent, b.plan[k].extent));
  }
  ASSERT_EQ(a.batches.size(), b.batches.size());
  for (std::size_t k = 0; k < a.batches.size(); ++k) {
    EXPECT_EQ(a.batches[k].first, b.batches[k].first);
    EXPECT_EQ(a.batches[k].count, b.batches[k].count);
    EXPECT_EQ(a.batches[k].kind, b.batches[k].kind);
    EXPECT_EQ(a.batches[k].opacity, b.batches[k].opacity);
    EXPECT_TRUE(sameRect(a.batches[k].clip, b.batches[k].clip));
    EXPECT_EQ(a.batches[k].bounds.width, b.batches[k].bounds.width);
  }
  ASSERT_EQ(a.changes.size(), b.changes.size());
  for (std::size_t k = 0; k < a.changes.size(); ++k) {
    EXPECT_EQ(a.changes[k].objectId, b.changes[k].objectId);
    EXPECT_EQ(a.changes[k].kind, b.changes[k].kind);
    EXPECT_EQ(a.changes[k].previousIndex, b.changes[k].previousIndex);
    EXPECT_EQ(a.changes[k].currentIndex, b.changes[k].currentIndex);
    EXPECT_TRUE(sameRect(a.changes[k].bounds, b.changes[k].bounds));
  }
  ASSERT_EQ(a.packets.size(), b.packets.size());
  for (std::size_t k = 0; k < a.packets.size(); ++k) {
    EXPECT_EQ(a.packets[k].objectId, b.packets[k].objectId);
    EXPECT_EQ(a.packets[k].contentIdentity, b.packets[k].contentIdentity);
    EXPECT_EQ(a.packets[k].planIndex, b.packets[k].planIndex);
  }
  EXPECT_TRUE(sameRect(a.damage, b.damage));
  ASSERT_EQ(a.rects.size(), b.rects.size());
  EXPECT_EQ(a.full, b.full);
  ASSERT_EQ(a.pipelines.size(), b.pipelines.size());
  for (std::size_t k = 0; k < a.pipelines.size(); ++k) EXPECT_EQ(a.pipelines[k].key.kind, b.pipelines[k].key.kind);
  EXPECT_EQ(a.cacheCounts, b.cacheCounts);
  ASSERT_EQ(a.glyphs.size(), b.glyphs.size());
  for (std::size_t k = 0; k < a.glyphs.size(); ++k) {
    EXPECT_TRUE(a.glyphs[k].key == b.glyphs[k].key);
    // Last use is a frame-dependent value, so the two sequences match here only when they use the
    // same frame numbers.
    EXPECT_EQ(a.glyphs[k].lastUsed, b.glyphs[k].lastUsed);
  }
  EXPECT_EQ(a.layouts, b.layouts);
  EXPECT_EQ(a.vectors, b.vectors);
  EXPECT_EQ(a.sceneCount, b.sceneCount);
  EXPECT_EQ(a.pixels, b.pixels);
}

// The nine steps, built once and shared. Tests pick steps by index (0, 2, 3 and 4 above all), so a
// step inserted in the middle would change what they test. Each step relies on the list, the scene
// and the caches left by the steps before it.
const std::vector<FrameStep>& movingFrames() {
  static const std::vector<FrameStep> frames = [] {
    std::vector<FrameStep> f;
    f.push_back({fortyRects({10, 10, 20, 20}), 1});  // first frame: full repaint
    f.push_back({{}, 1});                             // unchanged: the shortcut
    f.push_back({fortyRects({40, 10, 20, 20}), 1});  // one rectangle moved: packet damage
    // The same list again, with a fading element, a translated one and a departing one.
    const CanvasMotion fade = fadeOfTheThirdRect();
    CanvasMotion turn{};
    // The turn, the override and the departing element use ids 49, 65 and 33, so each of the three
    // acts on an element of its own.
    turn.elementId = 16 * 3 + 1;
    turn.durationMs = 200;
    // Presence is told by the flags, not by the values: a start of 0 degrees is a given start only
    // because hasRotationFrom is set.
    turn.rotationFromDegrees = 0, turn.hasRotationFrom = 1, turn.rotationToDegrees = 90, turn.hasRotationTo = 1;
    turn.pivot = {145, 105};
    turn.easing = 3, turn.springMass = 1, turn.springStiffness = 220, turn.springDamping = 28;
    const RenderOverride shift{16 * 4 + 1, 0.5f, 1, {1, 0, 0, 1, 7, 3}, 1};
    const DepartingElement leaving{16 * 2 + 1, {100, 100, 10, 10}, 1};
    f.push_back({{}, 1, {fade, turn}, {shift}, {leaving}});
    std::vector<RenderCommand> fewer = fortyRects({40, 60, 20, 20});
    fewer.pop_back();  // one removed, and the first moved again
    // A clipped half-opaque rectangle, then a translated one.
    const RenderCommand clip = pushClip(0x501, {150, 20, 60, -30});
    RenderCommand half{};
    half.kind = static_cast<std::uint8_t>(RenderCommandKind::PushOpacity);
    half.opacity.opacity = 0.5f;
    RenderCommand popOpacity{}, popClip{}, move{};
    popOpacity.kind = static_cast<std::uint8_t>(RenderCommandKind::PopOpacity);
    popClip.kind = static_cast<std::uint8_t>(RenderCommandKind::PopClip);
    move.kind = static_cast<std::uint8_t>(RenderCommandKind::Transform);
    move.transform = {1, 0, 0, 1, 3, 4};
    // The path command stores a pointer and a count, and the commands are copied into vectors that
    // live as long as the program. The elements therefore need static storage.
    static const PathElement kTriangle[] = {{{{200, 150}, {}, {}}, 0}, {{{240, 150}, {}, {}}, 1},
                                            {{{220, 190}, {}, {}}, 1}, {{{}, {}, {}}, 4}};
    RenderCommand path{};
    path.kind = static_cast<std::uint8_t>(RenderCommandKind::FillPath);
    path.fillPath.elementId = 0x551;
    path.fillPath.path = {kTriangle, 4};
    path.fillPath.paint.color = {1, 0, 0, 1};
    RenderCommand shadow{};
    shadow.kind = static_cast<std::uint8_t>(RenderCommandKind::Shadow);
    shadow.shadow.elementId = 0x541;
    shadow.shadow.rect = {20, 180, 40, 20};
    shadow.shadow.blur = 4;
    shadow.shadow.color = {0, 0, 0, 0.5f};
    RenderCommand label{};
    label.kind = static_cast<std::uint8_t>(RenderCommandKind::DrawText);
    label.text.source.id = 0x561;
    label.text.source.text = "Hi there";
    // The length is given apart from the pointer and must follow the literal: 8 bytes here, 22 for
    // the wrapped text below.
    label.text.source.textLength = 8;
    label.text.source.size = 12;
    // Fractional origins let the rounding of text positions take part in the comparison, which
    // whole numbers would hide.
    label.text.source.originX = 20.3f, label.text.source.originY = 225.6f;
    label.text.color = {0, 0, 0, 1};
    // Starts as a copy, so the size, the colour and the fractional x origin come from the label;
    // the lines below replace the rest.
    RenderCommand block = label;
    block.text.source.id = 0x571;
    block.text.source.text = "A wrapped line of text";
    block.text.source.textLength = 22;
    block.text.source.originY = 60;
    block.text.source.hasLayout = 1;
    block.text.source.layout.maxWidth = 60;
    block.text.source.layout.wrap = 1;
    const RenderCommand picture = drawPicture();
    // Scopes close inner first: opacity, then clip. The label, the block and the picture must stay
    // the last three in this order, because a later step removes the two texts by counting from
    // the end.
    for (const RenderCommand& k : {clip, half, fill(0x521, {140, 0, 40, 40}), popOpacity, popClip, move,
                                   fill(0x531, {250, 10, 20, 20}), path, shadow, label, block, picture})
      fewer.push_back(k);
    f.push_back({fewer, 1});
    std::vector<RenderCommand> swapped = fewer;
    std::swap(swapped[3], swapped[4]);  // two unchanged packets swap: the scene changes decide
    f.push_back({swapped, 1});
    RenderCommand anonymous = fill(0, {5, 5, 4, 4});
    std::vector<RenderCommand> withAnonymous = swapped;
    withAnonymous.push_back(anonymous);  // a visible command nothing names: full repaint
    f.push_back({withAnonymous, 1});
    f.push_back({withAnonymous, 1.25f});  // a scale change: full repaint
    std::vector<RenderCommand> withoutText = withAnonymous;
    // The last four commands are label, block, picture and the anonymous fill. Erasing from the
    // fourth last up to, but not including, the second last takes out label and block and leaves
    // the picture and the fill.
    withoutText.erase(withoutText.end() - 4, withoutText.end() - 2);  // the two texts go, the glyphs stay
    f.push_back({withoutText, 1.25f});
    return f;
  }();
  return frames;
}

// Runs the whole sequence by the built-in rules, checks that those frames meet the cases they are
// meant for, then repeats it through the program on a fresh state and compares step by step. The
// checks in between matter: two sequences that both took the same trivial road would also compare
// equal.
TEST_F(FrameHooks, BuiltInRuleProgramsGiveTheSameFrames) {
  std::vector<Seen> builtIn;
  std::uint64_t number = 1;
  for (const FrameStep& step : movingFrames()) builtIn.push_back(run(step, number++, false));
  // The built-in frames cover each road of the damage stage.
  ASSERT_EQ(builtIn.size(), 9u);
  EXPECT_FALSE(builtIn[8].glyphs.empty()) << "the idle glyphs stay inside their window";
  // One entry of each kind adds 5 words for a path, 5 for an image, 4 for a layer, 5 for a
  // resource and 4 for an effect, 23 together. The check is on the total.
  EXPECT_GE(builtIn[4].vectors.size(), 5u + 5u + 4u + 4u + 5u) << "paths, images, layers, resources and effects";
  EXPECT_EQ(gImageBytes.size(), 0u) << "the built-in frames ask no program";
  EXPECT_TRUE(builtIn[0].full);
  EXPECT_EQ(builtIn[1].report.requiresRender, false);
  EXPECT_FALSE(builtIn[2].full);
  // The rectangle moved from x 10 to x 40, so the union of both places begins at 10; the damage
  // begins one pixel further left.
  EXPECT_EQ(builtIn[2].damage.x, 9);
  EXPECT_FALSE(builtIn[3].full);
  EXPECT_TRUE(builtIn[3].damage.present) << "the overrides damage the frame without new commands";
  EXPECT_TRUE(builtIn[6].full);

  // The second sequence needs an empty scene, empty caches and cleared pixels, or its first frame
  // would be compared with the last one of the first sequence. The numbers start at 1 again
  // because last-used values are compared.
  freeRuntimeState(state_);
  SetUp();
  number = 1;
  for (std::size_t k = 0; k < movingFrames().size(); ++k) {
    SCOPED_TRACE(k);
    // Cleared for each step, so the check after the comparison shows that this very frame asked
    // the program, the unchanged one included.
    gAsked.clear();
    const Seen hooked = run(movingFrames()[k], number++, true);
    expectSame(builtIn[k], hooked);
    EXPECT_FALSE(gAsked.empty());
    // Step 4 is the first with the picture in its list. Its 80,000 bytes do not fit one read of
    // 65,536, which leaves 14,464 for the second.
    if (k == 4) {
      EXPECT_EQ(gImageBytes[0].size(), 80'000u) << "the image's bytes were read, chunk by chunk";
      EXPECT_EQ(gChunks, (std::vector<std::uint32_t>{65'536, 14'464}));
    }
  }
}

// A program that must not be asked: the call ends the child with its own code.
std::size_t neverAsked(const void*, std::size_t, void*, std::size_t) { std::_Exit(6); }

// With no address space left for the thread's scene observation buffer and compiled packet
// scratch, the scene questions answer without asking the program (the probe not done, the
// changes OutOfMemory, which fails the frame) and the packets through the program are no list,
// so the frame's damage comes from the scene changes. Run in a child.
void hookBlocksWithoutAddressSpace() {
  // The vectors are allocated before the limit is lowered, since an allocation afterwards could
  // fail by itself. The exit code names the step that went wrong: 2 for the preparation, 3 for the
  // buffer or the probe, 4 for the changes, 5 for the packets, 6 when the program was asked.
  std::vector<RenderCommand> commands(3);
  std::vector<RetainedSceneObject> retained(3);
  std::vector<SceneChange> changes(8);
  std::vector<RenderPlanEntry> plan(2);
  // The library's thread storage is allocated on first touch: touch it while pages can be had.
  if (renderScratchMappedForTesting()) std::_Exit(2);
  rlimit limit{};
  if (getrlimit(RLIMIT_AS, &limit) != 0) std::_Exit(2);
  // A limit of 0 keeps existing mappings and refuses new ones. It holds for the whole process,
  // which is why this runs in a child.
  limit.rlim_cur = 0;
  if (setrlimit(RLIMIT_AS, &limit) != 0) std::_Exit(2);
  if (sceneObservationBuffer() != nullptr) std::_Exit(3);
  if (probeSceneBounds(neverAsked, commands.data(), commands.size())) std::_Exit(3);
  // Starts at a value that cannot be right, so the check below proves that the failing call sets
  // the count to 0 rather than leaving it alone.
  std::uint64_t count = 9;
  if (observeSceneChanges(neverAsked, commands.data(), commands.size(), retained.data(), retained.size(), 2, 1,
                          changes.data(), changes.size(), count) != PlatformError::OutOfMemory ||
      count != 0)
    std::_Exit(4);
  const DrawPacketList packets = gatherCompiledDrawPackets(neverAsked, plan.data(), plan.size(), 320, 240, {});
  std::_Exit(packets.packets == nullptr && packets.count == 0 ? 0 : 5);
}

// The child has to start without buffers mapped by earlier tests, which would still be usable
// under the limit. The threadsafe style gives it a new process for that.
TEST(FrameHookBlocks, WithoutTheirPagesTheSceneQuestionsAndPacketsAnswerWithoutTheProgram) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(hookBlocksWithoutAddressSpace(), testing::ExitedWithCode(0), "");
}

TEST_F(FrameHooks, FramesAfterTheFirstTakeTheirHookBuffersFromTheThreadsRegion) {
  // A fresh thread: its request region is mapped by the first hooked frame and serves every
  // buffer of every frame after it; nothing comes from the page allocator.
  std::thread worker([&] {
    EXPECT_FALSE(threadHookRegionsMappedForTesting());
    std::uint64_t number = 1;
    for (const FrameStep& step : movingFrames()) {
      SCOPED_TRACE(number);
      (void)run(step, number++, true);
      EXPECT_TRUE(threadHookRegionsMappedForTesting());
      EXPECT_EQ(hookBufferPagesMappedForTesting(), 0u);
    }
    // Every slice went back: the next buffer starts where the first did.
    HookBuffer probe(64, "probe");
    EXPECT_TRUE(probe.inRegion());
    EXPECT_EQ(threadHookRequestRegion(), probe.data() + 64);
  });
  // The worker writes the record of asked operations, so the test reads it only after the join.
  worker.join();
  EXPECT_FALSE(gAsked.empty());
}

// Slices are taken in steps of 64 bytes: 100 bytes occupy 128 and 1,000 occupy 1,024, the numbers
// the expected addresses are built from. A new thread is used so that the region starts out empty.
TEST(HookBuffers, SlicesStackInTheRegionAndLargeOnesComeFromPages) {
  std::thread worker([] {
    {
      HookBuffer a(100, "a");
      ASSERT_TRUE(a.inRegion());
      std::uint8_t* const start = a.data();
      EXPECT_EQ(threadHookRequestRegion(), start + 128) << "the free start lies above the held slice";
      std::memset(a.data(), 0x5A, a.size());
      {
        HookBuffer b(1000, "b");
        ASSERT_TRUE(b.inRegion());
        EXPECT_EQ(b.data(), start + 128);
        // The bytes are made non-zero so that the later check of a zeroed slice means something:
        // the buffer called again lands on this same place.
        std::memset(b.data(), 0x77, b.size());
        // What a slice may hold leaves the direct room free above it.
        HookBuffer most(kHookRequestRegionBytes - kDirectRequestRoom - 128 - 1024, "most");
        EXPECT_TRUE(most.inRegion());
        // The slices above take exactly 128 + 1,024 + the rest of the usable room, so even one
        // byte no longer fits.
        HookBuffer over(1, "over");
        EXPECT_FALSE(over.inRegion()) << "a full region sends the next buffer to the page allocator";
        EXPECT_EQ(hookBufferPagesMappedForTesting(), 1u);
      }
      HookBuffer again(1000, "again");
      EXPECT_EQ(again.data(), start + 128) << "released slices are taken again";
      EXPECT_EQ(std::count(again.data(), again.data() + again.size(), 0), 1000) << "a slice starts zeroed";
    }
    // As large as the whole region, and so too large even for an empty one, since part of the
    // region is kept free for direct requests.
    HookBuffer whole(kHookRequestRegionBytes, "whole");
    EXPECT_FALSE(whole.inRegion()) << "a buffer above the region's room is mapped";
    // The first mapped buffer has been released by now and still counts: the number is of mappings
    // made, not of those alive.
    EXPECT_EQ(hookBufferPagesMappedForTesting(), 2u);
    // The inner slices are gone and the mapped buffer takes no room in the region, so this slice
    // has nothing below it. Its 16 bytes occupy one step of 64.
    HookBuffer first(16, "first");
    EXPECT_TRUE(first.inRegion());
    EXPECT_EQ(threadHookRequestRegion(), first.data() + 64);
  });
  worker.join();
}

// Releasing a slice below a live one must not lower the free start. If it did, a following buffer
// larger than the 64 bytes freed would run into the upper slice.
TEST(HookBuffers, ASliceReleasedOutOfOrderIsNotHandedOutWhileOneAboveItLives) {
  std::thread worker([] {
    // The optional lets the lower slice end first; plain locals would be released in reverse
    // order, upper before lower.
    std::optional<HookBuffer> lower(std::in_place, 64, "lower");
    HookBuffer upper(64, "upper");
    std::uint8_t* const lowerBytes = lower->data();
    lower.reset();
    HookBuffer next(64, "next");
    EXPECT_TRUE(next.inRegion());
    EXPECT_NE(next.data(), lowerBytes);
    EXPECT_NE(next.data(), upper.data());
    EXPECT_EQ(next.data(), upper.data() + 64);
  });
  worker.join();
}

// Both pairs of runs pass hooked as false, so the program can be reached only through the slots of
// the runtime state. The frames must match the built-in ones, and the record shows that the
// program was really asked.
TEST_F(FrameHooks, TheRuntimesSlotsServeAFrameInputThatLeavesItsOwnEmpty) {
  const Seen first = run(movingFrames()[0], 1, false);
  const Seen second = run(movingFrames()[2], 2, false);
  freeRuntimeState(state_);
  SetUp();
  // Set after SetUp, which allocates a new state and would drop slots filled earlier.
  CompiledHookTable& t = state_->hooks;
  t.textCache = t.sceneObservation = t.renderPlanning = t.renderOverride = t.damage = frameProgram;
  expectSame(first, run(movingFrames()[0], 1, false));
  gAsked.clear();
  expectSame(second, run(movingFrames()[2], 2, false));
  std::size_t damages = 0, plans = 0;
  for (std::uint16_t op : gAsked) damages += op == dw::kOperation, plans += op == rw::kPlanOperation;
  // One question compares the packets and one asks for the damage. The plan is asked once, as no
  // text of these steps needs a bounds question of its own.
  EXPECT_EQ(damages, 2u);
  EXPECT_EQ(plans, 1u);
}

// Renders the richest list to pixels at two scales, first by the built-in rules, then with the
// program in the state's slot, and expects identical bytes.
TEST_F(FrameHooks, SoftwareFramesOfTheProgramMatchTheBuiltInOnes) {
  // The software path finds the canvas by window id and label, so the view is tied to an open
  // window 7 and named here.
  state_->windowCount = 1;
  state_->windows[0].windowId = 7;
  state_->windows[0].open = true;
  ViewRecord& v = state_->views[0];
  v.windowId = 7;
  std::memcpy(v.label, "canvas", 6);
  v.labelLength = 6;
  ASSERT_EQ(installRenderCommandsForTesting(*state_, 0, movingFrames()[4].commands.data(),
                                            movingFrames()[4].commands.size()),
            PlatformError::Success);
  gCommands = canvasRenderState(*state_, 0, true)->commands;  // the program plans resources over them
  auto shoot = [&](float scale) {
    // The measured size comes first because both buffers are allocated from it; the rendered frame
    // must then report the same width.
    const FramePixelSize size = measureFramePixels(*state_, 7, "canvas", {scale, true});
    EXPECT_EQ(size.error, PlatformError::Success);
    std::vector<std::uint8_t> pixels(size.bytes), scratch(size.bytes);
    const RenderedFrame f =
        renderFrameToPixels(*state_, 7, "canvas", {scale, true}, pixels.data(), pixels.size(), scratch.data(), scratch.size());
    EXPECT_EQ(f.error, PlatformError::Success);
    EXPECT_EQ(f.width, size.width);
    return pixels;
  };
  const std::vector<std::uint8_t> plain = shoot(1), doubled = shoot(2);
  // One slot is enough: coordination questions go to the scene-observation hook as well. The plain
  // images had to be rendered before this line.
  state_->hooks.sceneObservation = frameProgram;
  gAsked.clear();
  EXPECT_EQ(shoot(1), plain);
  EXPECT_EQ(shoot(2), doubled);
  // Two images, each measured and then rendered, make four calls, each with at least one
  // coordination question.
  EXPECT_GE(std::count(gAsked.begin(), gAsked.end(), c::kOperation), 4) << "sizes and scales asked";
  // A size the program refuses is no frame.
  v.gpu.width = 40000, v.gpu.height = 10;
  EXPECT_EQ(measureFramePixels(*state_, 7, "canvas", {}).error, PlatformError::InvalidGpuSurfacePixels);
}

// A text hook that answers a bounds query with a fixed box after one line, and lays the text
// out in no lines.
std::size_t boundsTextProgram(const void* request, std::size_t, void* answer, std::size_t capacity) {
  namespace tq = text_query;
  const auto* q = static_cast<const std::uint8_t*>(request);
  auto* a = static_cast<std::uint8_t*>(answer);
  // The answer starts as a copy of the 1,024-byte request, so the fields not written below go back
  // unchanged, among them a line count of 0 for requests other than bounds queries.
  std::memcpy(a, q, 1024);
  a[tq::kStateAt] = 1;
  put32(a + tq::kServedAt, 0);
  // A bounds query takes two calls. The first arrives with no lines and gets one line of 2 bytes,
  // the length of "ab", with state 1. The next call then carries a line count of 1, skips this
  // branch and receives the box with state 2.
  if (q[tq::kKindAt] == 1 && get32(q + tq::kLineCountAt) == 0) {
    put32(a + tq::kServiceAt, 3);
    put32(a + tq::kIndexAt, 0);
    put32(a + tq::kLineCountAt, 1);
    std::memset(a + tq::kLineAt, 0, 56);
    put32(a + tq::kLineAt + text_run::kLByteLength, 2);
    return capacity;
  }
  a[tq::kStateAt] = 2;
  put32(a + tq::kServiceAt, 0);
  put32(a + tq::kIndexAt, 0);
  const float box[4] = {41.5f, 22.0f, 30.0f, 12.5f};
  std::memcpy(a + tq::kBoundsAt, box, 16);
  a[tq::kBoundsPresentAt] = 1;
  return capacity;
}

TEST_F(FrameHooks, APlannerAsksForTheBoundsOfTextsOnlyTheirHookKnows) {
  RenderCommand text = drawText(0x91, "ab", 10);
  text.text.source.hook = textHookSlot(boundsTextProgram);
  const std::vector<RenderCommand> list = {fill(0x81, {1, 1, 5, 5}), text, text, fill(0x82, {60, 60, 5, 5})};
  ASSERT_EQ(installRenderCommandsForTesting(*state_, 0, list.data(), list.size()), PlatformError::Success);
  // Only the planning hook is set. Nothing is committed, so the second compile starts from the
  // same state as the first and differs just in the planner.
  auto compile = [&](ExtensionHook planner) {
    CanvasFrameInput in;
    in.renderPlanningHook = planner;
    CanvasFrameOutput out{};
    compileCanvasFrame(out, *state_, 0, in, {plan_.data(), plan_.size()});
    EXPECT_EQ(out.status, PlatformError::Success);
    // Copied out because the next compile writes into the same plan storage.
    return std::vector<RenderPlanEntry>(out.plan.plan, out.plan.plan + out.plan.planCount);
  };
  const std::vector<RenderPlanEntry> plain = compile(nullptr);
  gAsked.clear();
  const std::vector<RenderPlanEntry> asked = compile(frameProgram);
  ASSERT_EQ(plain.size(), 4u);
  ASSERT_EQ(asked.size(), 4u);
  for (std::size_t k = 0; k < 4; ++k) {
    EXPECT_TRUE(sameRect(plain[k].extent, asked[k].extent)) << k;
    EXPECT_TRUE(sameRect(plain[k].deviceBounds, asked[k].deviceBounds)) << k;
  }
  EXPECT_FLOAT_EQ(asked[1].extent.x, 41.5f) << "the text hook's box";
  EXPECT_EQ(std::count(gAsked.begin(), gAsked.end(), rw::kPlanOperation), 3) << "two texts asked, then the plan";
  // The fault is set after the successful compiles; the next SetUp clears it again.
  gFault = Fault::NativeIndex;
  EXPECT_DEATH((void)compile(frameProgram), "invalid compiled native bounds request");
}

TEST_F(FrameHooks, TheProgramIsAskedInStageOrder) {
  run(movingFrames()[0], 1, true);
  gAsked.clear();
  run(movingFrames()[2], 2, true);
  // Raster scale; frame inputs; motion transport; change test; planning; override application;
  // batches; the six caches; the glyph atlas; the glyph and text layout caches; probe; scene decision;
  // admission, observation and the changed objects' bounds; the gather's viewport; planned
  // packets; preparation; packet comparison and damage; packet and encoder statistics.
  std::vector<std::uint16_t> runs;
  // Repeated operations in a row are folded into one: 331, 331, 332 becomes 331, 332. The expected
  // list thus fixes the order of the stages without fixing how often each one asks.
  for (std::uint16_t op : gAsked)
    if (runs.empty() || runs.back() != op) runs.push_back(op);
  const std::vector<std::uint16_t> want = {
      so::kOperation,    c::kOperation,     mw::kOperation,     c::kOperation,
      rw::kPlanOperation, mw::kApplyOperation, rw::kBatchOperation, cacheFamilyTag(0), vw::kOperation,
      cacheFamilyTag(1), rsw::kOperation, cacheFamilyTag(2), rsw::kOperation, cacheFamilyTag(3), rsw::kOperation,
      cacheFamilyTag(4),
      vw::kOperation, cacheFamilyTag(5),
      tw::kAtlasOperation, tw::kCacheOperation,
      so::kOperation,    c::kOperation,     so::kOperation,     c::kOperation,       gw::kOperation,
      pw::kOperation,    dw::kOperation,    gw::kOperation};
  EXPECT_EQ(runs, want);
  // Counted on the unfolded record, since the two damage questions follow each other and appear as
  // one above.
  std::size_t damages = 0;
  for (std::uint16_t op : gAsked) damages += op == dw::kOperation ? 1 : 0;
  EXPECT_EQ(damages, 2u) << "a packet comparison, then the damage question";
}

TEST_F(FrameHooks, ACanvasHookPlansAndNamesThePackets) {
  run(movingFrames()[0], 1, true);
  // Switched after the first frame, so the comparison of this frame goes from the built-in packets
  // to the two named by the program.
  gPackets = Packets::TwoOwn;
  const Seen two = run(movingFrames()[2], 2, true);
  ASSERT_EQ(two.packets.size(), 2u);
  for (std::size_t k = 0; k < 2; ++k) {
    EXPECT_EQ(two.packets[k].objectId, kOwnId + k);
    EXPECT_EQ(two.packets[k].contentIdentity, kOwnContent + k);
    EXPECT_EQ(two.packets[k].planIndex, k);
  }
  // The next frame compares with the packets the hook named.
  const CanvasRenderState* r = canvasRenderState(*state_, 0, false);
  ASSERT_EQ(r->packetCount, 2u);
  EXPECT_EQ(r->packets[1].objectId, kOwnId + 1);
}

TEST_F(FrameHooks, ARefusedPreparationLeavesNoListAndDamageComesFromTheChanges) {
  run(movingFrames()[0], 1, true);
  gPackets = Packets::Refuse;
  const Seen refused = run(movingFrames()[2], 2, true);
  EXPECT_TRUE(refused.packets.empty());
  EXPECT_EQ(canvasRenderState(*state_, 0, false)->previousPackets, 0);
  ASSERT_FALSE(refused.full);
  // One rectangle moved, yet the listing reports all forty as changed. That is what makes damage
  // taken from the changes wider than damage taken from packets.
  ASSERT_EQ(refused.changes.size(), 40u);
  // Rebuilds the expected damage from the snapshot: the union of the changes' bounds, starting
  // from an absent rectangle, then snapped to pixels at scale 1 inside the view.
  CommandExtent u{};
  for (const SceneChange& c : refused.changes) u = unionOptionalRects(u, c.bounds);
  const CommandExtent want = snapDamageToPixels(u, 1, 320, 240);
  EXPECT_TRUE(sameRect(refused.damage, want));
  EXPECT_EQ(refused.damage.width, 282) << "the changes span every rectangle, not the moved one only";
}

TEST(PacketPreparation, ATextOfThreeBytesShiftsTheLaterFactsAndHighBitsAreMasked) {
  RenderPlanEntry e{};
  e.command.kind = static_cast<std::uint8_t>(RenderCommandKind::DrawText);
  static const char kText[] = "abc";
  e.command.text.source.id = 0x51;
  e.command.text.source.text = kText;
  e.command.text.source.textLength = 3;
  e.command.text.source.size = 12;
  e.command.text.color = {1, 1, 1, 1};
  e.elementId = 0x51, e.hasElementId = 1;
  e.deviceBounds = {0, 0, 20, 12, 1};
  e.opacity = 1;
  e.transform = {1, 0, 0, 1, 0, 0};
  GpuPayload payloads[2];
  buildGpuPayload(payloads[0], e, 0);
  RenderPlanEntry line{};
  line.command.kind = static_cast<std::uint8_t>(RenderCommandKind::StrokePath);
  line.command.strokePath.roundCap = 0xFF;
  buildGpuPayload(payloads[1], line, 1);
  // Written on the payload as well, so the masking is tested whatever buildGpuPayload made of the
  // command's value.
  payloads[1].roundCap = 0xFF;  // sent as bit 0 only
  // Static, so that the lambda can use it without a capture; a capturing lambda would not convert
  // to the plain function pointer a hook is.
  static std::vector<std::uint8_t> seen;
  auto program = [](const void* request, std::size_t length, void* answer, std::size_t capacity) -> std::size_t {
    const auto* q = static_cast<const std::uint8_t*>(request);
    seen.assign(q, q + length);
    auto* a = static_cast<std::uint8_t*>(answer);
    std::memset(a, 0, capacity);
    put32(a, 1), put32(a + 4, 2);
    return capacity;
  };
  PacketIdentity ids[2];
  EXPECT_TRUE(prepareDrawPackets(payloads, 2, ids, 2, program));
  // Record 0: 4-byte length, then kind, round cap, plan index (8), id presence and id (8), bounds
  // (16), opacity, stroke width, clip presence, transform (24), geometry kind, paint kind and
  // colour (16), image presence, text presence, face (8), size, origin (8), colour (16), length 3,
  // the three bytes, glyph count, layout presence, effect kind.
  const std::size_t record0 = get32(seen.data() + 32);
  // The sum is 167, not a multiple of 4: three text bytes are sent without padding, and what
  // follows them is unaligned. The second record therefore begins at byte 32 + 4 + 167 = 203.
  EXPECT_EQ(record0, 4u * 2 + 8 + 4 + 8 + 16 + 8 + 4 + 24 + 4 + 4 + 16 + 4 + 4 + 8 + 12 + 16 + 4 + 3 + 4 + 4 + 4);
  // Found from the end of the record: three 4-byte fields follow the text, so it starts at 32 + 4
  // + 167 - 12 - 3 = 188.
  const std::size_t textAt = 32 + 4 + record0 - 4 - 4 - 4 - 3;
  EXPECT_EQ(std::memcmp(seen.data() + textAt, "abc", 3), 0);
  const std::size_t record1At = 32 + 4 + record0;
  // The first 4 skips the record's length, the second its kind.
  EXPECT_EQ(get32(seen.data() + record1At + 4 + 4), 1u) << "the round-cap flag is masked to bit 0";
  // The second record must end exactly at the end of the request, with no bytes left over.
  EXPECT_EQ(record1At + 4 + get32(seen.data() + record1At), seen.size());
}

TEST(PacketPreparation, BrokenAnswersEndTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  RenderPlanEntry e{};
  e.command = fill(0x31, {1, 1, 4, 4});
  e.deviceBounds = {1, 1, 4, 4, 1};
  GpuPayload payload;
  buildGpuPayload(payload, e, 0);
  PacketIdentity id[1];
  auto oneShort = [](const void*, std::size_t, void* answer, std::size_t capacity) -> std::size_t {
    auto* a = static_cast<std::uint8_t*>(answer);
    std::memset(a, 0, capacity);
    put32(a, 1), put32(a + 4, 1);
    // The contents are well formed; the size, one byte short, is the only thing broken.
    return capacity - 1;
  };
  auto reservedLeft = [](const void*, std::size_t, void* answer, std::size_t capacity) -> std::size_t {
    auto* a = static_cast<std::uint8_t*>(answer);
    put32(a, 1), put32(a + 4, 1), put32(a + 8, 0);  // bytes 12 to 31 keep the fill
    return capacity;
  };
  EXPECT_DEATH((void)prepareDrawPackets(&payload, 1, id, 1, oneShort), "invalid compiled packet preparation result");
  EXPECT_DEATH((void)prepareDrawPackets(&payload, 1, id, 1, reservedLeft), "invalid compiled packet preparation result");
  // Two identities for one payload. The text differs from the one this program's short answer
  // gives above, so the storage is checked before that answer is.
  EXPECT_DEATH((void)prepareDrawPackets(&payload, 1, id, 2, oneShort), "packet identity storage mismatch");

  // A planned packet of payload kind 14 (none) that names a push_clip entry.
  RenderPlanEntry plan[2] = {e, e};
  plan[1].command = RenderCommand{};  // push_clip
  auto planClip = [](const void* request, std::size_t, void* answer, std::size_t) -> std::size_t {
    const auto* q = static_cast<const std::uint8_t*>(request);
    auto* a = static_cast<std::uint8_t*>(answer);
    std::memset(a, 0, 64);
    put32(a, 1);
    // The first word of a coordination request holds the operation in its low half and the kind in
    // byte 2: 331 with kind 3 is 0x3014B. The gather asks for its viewport before it plans, so the
    // program has to answer this correctly to get as far as the packet.
    if (get32(q) == (coordination::kOperation | 3u << 16)) {
      put32(a + c::kAnswerFlags, c::kRectValid);
      putRect(a + c::kAnswerRect, {0, 0, 100, 100, 1});
      return c::kResultSize;
    }
    // Header words: one planned packet, preparation mode 1. The packet then names plan entry 1
    // with payload kind 14.
    put32(a + 4, 1), put32(a + 12, 1);
    put32(a + 32, 1), put32(a + 36, 14), put32(a + 40, 0xFFFFFFFFu);
    return gw::kResultHeader + gw::kPlannedSize;
  };
  EXPECT_DEATH((void)gatherCompiledDrawPackets(planClip, plan, 2, 100, 100, {}), "invalid GPU payload source");
  // ... or a plan entry of kind 15, which no drawing command has.
  plan[1].command.kind = 15;
  EXPECT_DEATH((void)gatherCompiledDrawPackets(planClip, plan, 2, 100, 100, {}), "invalid GPU payload source");
  // The planned packets are checked before the answer's verdict: a failed planning naming such an
  // entry is broken too.
  auto failedClip = [](const void* request, std::size_t length, void* answer, std::size_t capacity) -> std::size_t {
    const auto* q = static_cast<const std::uint8_t*>(request);
    auto* a = static_cast<std::uint8_t*>(answer);
    std::memset(a, 0, 64);
    put32(a, 1);
    if (get32(q) == (coordination::kOperation | 3u << 16)) {
      put32(a + c::kAnswerFlags, c::kRectValid);
      putRect(a + c::kAnswerRect, {0, 0, 100, 100, 1});
      return c::kResultSize;
    }
    (void)length, (void)capacity;
    // As in the program above, except that the word at 8 marks the planning as failed.
    put32(a + 4, 1), put32(a + 8, 1), put32(a + 12, 1);
    put32(a + 32, 1), put32(a + 36, 14), put32(a + 40, 0xFFFFFFFFu);
    return gw::kResultHeader + gw::kPlannedSize;
  };
  EXPECT_DEATH((void)gatherCompiledDrawPackets(failedClip, plan, 2, 100, 100, {}), "invalid GPU payload source");
}

// With preparation mode 0 nothing is prepared, whatever the planning's last word says: the
// program's answer to an empty preparation decides between an empty list and none.
bool gRefuseEmpty = false;
int gPreparations = 0;
std::size_t nothingToPrepare(const void* request, std::size_t, void* answer, std::size_t capacity) {
  const auto* q = static_cast<const std::uint8_t*>(request);
  auto* a = static_cast<std::uint8_t*>(answer);
  std::memset(a, 0, capacity);
  put32(a, 1);
  if (get32(q) == (coordination::kOperation | 3u << 16)) {
    put32(a + c::kAnswerFlags, c::kRectValid);
    putRect(a + c::kAnswerRect, {0, 0, 100, 100, 1});
    return c::kResultSize;
  }
  if (get32(q) == pw::kOperation) {
    ++gPreparations;
    // Zero is expected although the planning answer below lists one packet, because that answer
    // also sets mode 0.
    EXPECT_EQ(get32(q + pw::kCount), 0u);
    put32(a + pw::kRefused, gRefuseEmpty ? 1 : 0);
    return pw::kAnswerHeader;
  }
  // One planned packet on the fill, mode 0, and a non-zero word 4.
  put32(a + 4, 1), put32(a + 12, 0), put32(a + 16, 1);
  // The packet itself is well formed and points at the only plan entry, so that the mode alone
  // decides that nothing is prepared.
  put32(a + 32, 0), put32(a + 36, 0), put32(a + 40, 0);
  return gw::kResultHeader + gw::kPlannedSize;
}

TEST(PacketPreparation, ModeZeroAsksAboutAnEmptyListWhateverTheLastWord) {
  RenderPlanEntry e{};
  e.command = fill(0x31, {1, 1, 4, 4});
  e.deviceBounds = {1, 1, 4, 4, 1};
  for (const bool refuse : {false, true}) {
    gRefuseEmpty = refuse;
    gPreparations = 0;
    const DrawPacketList l = gatherCompiledDrawPackets(nothingToPrepare, &e, 1, 100, 100, {});
    EXPECT_EQ(gPreparations, 1) << refuse;
    // A refusal gives a null list, an accepted empty preparation a list that exists and has length
    // 0. The difference matters to the damage stage, which falls back to the scene changes when
    // there is no list.
    EXPECT_EQ(l.packets == nullptr, refuse);
    EXPECT_EQ(l.count, 0u);
  }
  gRefuseEmpty = false;
}

// A progress program that needs a square root first, and answers it as the progress.
std::size_t rootProgram(const void* request, std::size_t, void* answer, std::size_t) {
  const auto* q = static_cast<const std::uint8_t*>(request);
  auto* a = static_cast<std::uint8_t*>(answer);
  std::memset(a, 0, mw::kHeader + mw::kItemSize);
  put32(a, 1);
  const std::uint8_t* slot = q + mw::kHeader;
  // Bit 0 of the mask tells whether the value for function slot 0 has been supplied. It is clear
  // on the first call, so the program asks for the value; the caller computes it and calls again
  // with the bit set.
  if ((u32(slot, mw::kValueMask) & 1u) == 0) {
    put32(a + 4, mw::kNeedValues);
    put32(a + 8, 1);
    put32(a + mw::kHeader + 8, mw::kFunctionTags[0]);  // slot 0, function slot 0: the square root
    putF(a + mw::kHeader + 12, 16);
    return mw::kHeader + mw::kNeedSize;
  }
  put32(a + 8, 1);
  // The supplied root travels back as the second field of the override record, which is where the
  // caller reads the progress.
  const RenderOverride o{1, f32(slot, mw::kValues), 1, {}, 0};
  putOverrideItem(a + mw::kHeader, 0, o);
  return mw::kHeader + mw::kItemSize;
}

std::size_t neverDone(const void*, std::size_t, void* answer, std::size_t) {
  auto* a = static_cast<std::uint8_t*>(answer);
  std::memset(a, 0, mw::kHeader + mw::kNeedSize);
  put32(a, 1), put32(a + 4, mw::kNeedValues), put32(a + 8, 1);
  // The function asked for moves on with each call and wraps after five, so no two calls in a row
  // request the same value. The caller has to stop by a limit on its rounds.
  static std::uint32_t fn = 0;
  put32(a + mw::kHeader + 4, fn), put32(a + mw::kHeader + 8, mw::kFunctionTags[fn]);
  fn = (fn + 1) % 5;
  return mw::kHeader + mw::kNeedSize;
}

std::size_t decisionThree(const void*, std::size_t, void* answer, std::size_t) {
  auto* a = static_cast<std::uint8_t*>(answer);
  std::memset(a, 0, mw::kHeader);
  put32(a, 1), put32(a + 4, 3);
  return mw::kHeader;
}

TEST(MotionSampling, AProgramAsksForValuesAndIsAskedAgain) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The program ignores the motion's numbers, so 4 can come only from the request for the root of
  // 16.
  EXPECT_FLOAT_EQ(sampleMotionProgress(0, 1, 220, 28, 0, 100, 50, rootProgram), 4.0f)
      << "the square root of 16 the caller computed";
  EXPECT_DEATH((void)sampleMotionProgress(0, 1, 220, 28, 0, 100, 50, neverDone),
               "motion sampling continuation did not finish");
  EXPECT_DEATH((void)sampleMotionProgress(0, 1, 220, 28, 0, 100, 50, decisionThree), "invalid motion sampling decision");
}

// The numbers are written out a second time on purpose. A constant changed by accident then fails
// here, instead of shifting the layout for programs built against it.
TEST(FrameHookLayouts, OffsetsArePinned) {
  EXPECT_EQ(c::kOperation, 331);
  EXPECT_EQ(c::kRequestSize, 320u);
  EXPECT_EQ(c::kResultSize, 64u);
  EXPECT_EQ(c::kFlags, 4u);
  EXPECT_EQ(c::kValues, 8u);
  EXPECT_EQ(c::kValues + 4 * 6, 32u);  // the scale an optional scalar replaces
  EXPECT_EQ(c::kWords, 64u);
  EXPECT_EQ(c::kRect, 112u);
  EXPECT_EQ(c::kGroup, 128u);
  // Ties the group to the budget count: 23 words of 8 bytes from 128 end at 312, where the zero
  // tail begins. A changed count breaks this line.
  EXPECT_EQ(c::kGroup + 8 * kCanvasBudgetCount, c::kTail);
  EXPECT_EQ(c::kTail, 312u);
  EXPECT_EQ(c::kAnswerSize, 8u);
  EXPECT_EQ(c::kAnswerScale, 16u);
  EXPECT_EQ(c::kAnswerRect, 20u);
  EXPECT_EQ(c::kAnswerValues, 36u);
  EXPECT_EQ(c::kAnswerZero, 48u);
  const std::uint32_t allowed[7] = {0x7, 0xF8, 0x180, 0x200, 0, 0x400, 0};
  // Bit 7 occurs in two masks, 0xF8 for kind 1 and 0x180 for kind 2, so a flag has to be read
  // together with the kind it answers.
  for (int k = 0; k < 7; ++k) EXPECT_EQ(c::kAllowed[k], allowed[k]);
  EXPECT_EQ(c::kRectValid, 1u << 9);

  EXPECT_EQ(so::kOperation, 332);
  EXPECT_EQ(so::kProbeCount, 8u);
  EXPECT_EQ(so::kProbeProgress, 12u);
  EXPECT_EQ(so::kProbeExtent, 40u);
  EXPECT_EQ(so::kRevision, 16u);
  EXPECT_EQ(so::kCompiledRevision, 24u);
  EXPECT_EQ(so::kAdmissionMarker, 40u);
  EXPECT_EQ(so::kChangeCapacity, 32u);
  EXPECT_EQ(so::kItemSize, 32u);
  EXPECT_EQ(so::kItemId, 8u);
  EXPECT_EQ(so::kPreviousPresent, 64u);
  EXPECT_EQ(so::kPreviousRect, 68u);
  EXPECT_EQ(so::kCurrentPresent, 96u);
  EXPECT_EQ(so::kCurrentRect, 100u);
  EXPECT_EQ(so::kMacos, 64u);
  EXPECT_EQ(so::kBufferSize, 196'736u);
  // The answer room is a 64-byte header and 4,096 actions of 16 bytes. The rest of the buffer,
  // 131,136 bytes, is a header and 4,096 items of 32.
  EXPECT_EQ(so::kDiffAnswerCapacity, 65'600u);

  EXPECT_EQ(dw::kHeader, 128u);
  EXPECT_EQ(dw::kViewport, 4u);
  EXPECT_EQ(dw::kScale, 12u);
  EXPECT_EQ(dw::kSceneBounds, 16u);
  EXPECT_EQ(dw::kChangeDamage, 36u);
  EXPECT_EQ(dw::kDepartingDamage, 56u);
  EXPECT_EQ(dw::kRegionUnion, 76u);
  EXPECT_EQ(dw::kRasterScale, 96u);
  EXPECT_EQ(dw::kChanges, 104u);
  EXPECT_EQ(dw::kRegionRects, 108u);
  EXPECT_EQ(dw::kBlurs, 112u);
  EXPECT_EQ(dw::kPrevious, 116u);
  EXPECT_EQ(dw::kCurrent, 120u);
  EXPECT_EQ(dw::kRectLimit, 124u);
  EXPECT_EQ(dw::kBlurSize, 68u);

  EXPECT_EQ(gw::kOperation, 321);
  EXPECT_EQ(gw::kHeader, 96u);
  EXPECT_EQ(gw::kEntries, 4u);
  EXPECT_EQ(gw::kCapacity, 8u);
  EXPECT_EQ(gw::kMode, 12u);
  EXPECT_EQ(gw::kGlyphs, 16u);
  EXPECT_EQ(gw::kBatches, 20u);
  EXPECT_EQ(gw::kActions, 24u);
  EXPECT_EQ(gw::kDamage, 56u);
  EXPECT_EQ(gw::kEntrySize, 64u);
  EXPECT_EQ(gw::kEntryGeometry, 32u);
  EXPECT_EQ(gw::kEntryBounds, 48u);

  EXPECT_EQ(mw::kOperation, 329);
  EXPECT_EQ(mw::kSlotSize, 144u);
  EXPECT_EQ(mw::kNow, 16u);
  EXPECT_EQ(mw::kPresence, 28u);
  EXPECT_EQ(mw::kSpring, 32u);
  EXPECT_EQ(mw::kMatrixFrom, 52u);
  EXPECT_EQ(mw::kMatrixTo, 76u);
  EXPECT_EQ(mw::kRotationFrom, 100u);
  EXPECT_EQ(mw::kPivot, 108u);
  EXPECT_EQ(mw::kValueMask, 116u);
  // Five floats from byte 120 end at 140, which leaves four bytes in a slot of 144.
  EXPECT_EQ(mw::kValues + 4 * 5, mw::kSlotSize - 4);
  EXPECT_EQ(mw::kItemSize, 48u);
  EXPECT_EQ(mw::kOverrideSize, 40u);
  EXPECT_EQ(mw::kEntrySize, 92u);
  EXPECT_EQ(mw::kDepartingSize, 28u);
  EXPECT_EQ(mw::kApplyEntrySize, 44u);

  EXPECT_EQ(pw::kOperation, 327);
  EXPECT_EQ(pw::kHeader, 32u);
  EXPECT_EQ(pw::kCount, 4u);
  EXPECT_EQ(pw::kMayRefuse, 12u);
  EXPECT_EQ(pw::kIdentitySize, 16u);
  EXPECT_EQ(pw::kPlannedRect, 16u);
}

// The broken answers end the process, each with its family's text.
TEST_F(FrameHooks, BrokenAnswersEndTheProcess) {
  // Pairs a fault with the text its check prints. Several faults share a family text, so the text
  // alone does not tell which one was met. The frame must be one that reaches the broken stage:
  // step 3 has the overrides, step 4 the texts, path, image and layers.
  struct Case {
    Fault fault;
    const char* text;
    std::size_t frame = 2;  // the frame after the first whose compile meets the fault
  };
  const Case cases[] = {
      {Fault::CoordinationFlag, "invalid compiled canvas frame coordination result"},
      {Fault::CoordinationShort, "invalid compiled canvas frame coordination result"},
      {Fault::DamageCount, "invalid compiled damage result"},
      {Fault::DamageReserved, "invalid compiled damage reserved field"},
      {Fault::GpuVersion, "invalid compiled GPU planning result"},
      {Fault::SceneAction, "invalid compiled scene observation result"},
      {Fault::PreparationShort, "invalid compiled packet preparation result"},
      {Fault::PreparationReserved, "invalid compiled packet preparation result"},
      {Fault::PlanSource, "invalid compiled render command source"},
      {Fault::BatchRange, "invalid compiled render batch range"},
      {Fault::BatchIncomplete, "incomplete compiled render batches"},
      {Fault::CacheAction, "invalid compiled render cache action"},
      {Fault::CacheSource, "invalid compiled render cache entry source"},
      {Fault::MergeSource, "invalid compiled override source", 3},
      {Fault::ApplyPresence, "invalid compiled override bounds"},
      {Fault::AtlasGlyph, "invalid compiled glyph atlas glyph", 4},
      {Fault::TextCacheAction, "invalid compiled text cache action", 4},
      {Fault::PathCount, "invalid compiled vector geometry result", 4},
      {Fault::EffectKey, "invalid compiled vector effect result", 4},
      {Fault::LayerOpacity, "invalid compiled layer plan", 4},
      {Fault::ResourceId, "invalid compiled resource plan", 4},
      {Fault::ImageReadBack, "image storage read did not advance", 4},
      {Fault::ProbeBack, "scene bounds probe made no progress", 4},
      {Fault::RenderStateShort, "truncated compiled render state"},
      {Fault::AtlasBin, "invalid compiled glyph atlas result", 4},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.text);
    // The block runs in a child, so the fault set inside it never reaches the next case. The first
    // frame is compiled without the fault to give the second a committed scene and caches to work
    // from. The text is matched against the child's error output.
    EXPECT_DEATH(
        {
          run(movingFrames()[0], 1, true);
          gFault = k.fault;
          run(movingFrames()[k.frame], 2, true);
        },
        k.text);
  }
}

}  // namespace
}  // namespace ui::frame
