/*
 * Drives the frame step with gpu_surface_frame events on the in-memory platform and checks the
 * reports, the retained render state, input latency and the profile rings. The fixture starts a
 * runtime with a canvas view; a test installs a command list, sends frames by index and reads the
 * newest report collected by the event handler. Each compile is compared with what the last
 * successful one committed, so the order of the frame calls is part of what a test checks. Where
 * the step's own error code matters, it is called directly instead of through the dispatcher.
 */
#include "ui/frame_step/frame_step.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "ui/bridge/views/view_json.h"
#include "ui/frame/canvas_frame.h"
#include "ui/frame/frame_render.h"
#include "ui/frame/packets/draw_packets.h"
#include "ui/frame/resources/retained_cache.h"
#include "ui/frame/scene/scene_damage.h"
#include "ui/text/text_measure.h"
#include "tests/support/ui_frame/canvas_runtime.h"
#include "ui/null_platform/null_platform.h"
#include "ui/runtime/canvas_render_state.h"
#include "ui/dispatch/platform_dispatch.h"
#include "ui/runtime/runtime_delivery.h"
#include "ui/runtime/view_lookup.h"

namespace ui::frame {
namespace {

using namespace frame_testing;

constexpr std::uint64_t kFrameNs = 16'666'667;

// Serves as the descriptor's context. Events of other kinds are accepted and ignored, so the size
// of frames counts frame reports only.
struct Reports {
  std::vector<GpuSurfaceFrameReport> frames;
  static PlatformError handle(void* c, RuntimeState*, const RuntimeEvent* e) noexcept {
    if (e->eventKind() == RuntimeEventKind::gpu_surface_frame)
      static_cast<Reports*>(c)->frames.push_back(e->payload.gpuSurfaceFrame);
    return PlatformError::Success;
  }
};

class FrameStepTest : public ::testing::Test {
 protected:
  void SetUp() override {
    platform_ = null_platform::createNullPlatform();
    ASSERT_NE(platform_, nullptr);
    state_ = startRuntime(nullPlatformOptions(*platform_));
    ASSERT_NE(state_, nullptr);
    installFrameStepServices(state_->layerServices);
    declareCanvasView(*state_);
    descriptor_.context = &reports_;
    descriptor_.eventHandler = Reports::handle;
  }
  void TearDown() override {
    stopRuntime(state_, platform_);
  }
  void install(const std::vector<RenderCommand>& list) {
    ASSERT_EQ(installRenderCommandsForTesting(*state_, 0, list.data(), list.size()), PlatformError::Success);
  }
  // The index sets both the frame number and the timestamp: frame(3) is stamped 50'000'001 ns.
  // Zero decode or draw time stands for a host that did not measure it. Scale and occlusion come
  // from the fixture, so a test that changes them changes all later frames.
  PlatformError frame(std::uint64_t index, std::uint64_t decodeNs = 0, std::uint64_t drawNs = 0) {
    PlatformEvent e = makePlatformEvent(PlatformEventKind::gpu_surface_frame);
    GpuSurfaceFramePayload& f = e.payload.gpuSurfaceFrame;
    f.windowId = 1;
    f.label = Text("canvas");
    f.width = 320;
    f.height = 240;
    f.scaleFactor = scale_;
    f.frameIndex = index;
    f.timestampNs = index * kFrameNs;
    f.packetDecodeNs = decodeNs;
    f.packetDrawNs = drawNs;
    f.occluded = occluded_;
    return dispatchPlatformEvent(*state_, descriptor_, e);
  }
  // The reference points into the frames vector, which the next report may reallocate, so tests
  // let go of it before sending another frame. At least one report must exist.
  const CanvasFrameStatistics& last() const { return reports_.frames.back().canvas; }
  CanvasRenderState& render() { return *canvasRenderState(*state_, 0, false); }

  null_platform::NullPlatformState* platform_ = nullptr;
  RuntimeState* state_ = nullptr;
  HostDescriptor descriptor_{};
  Reports reports_;
  float scale_ = 1;
  std::uint8_t occluded_ = 0;
};


TEST_F(FrameStepTest, LiveFramesRepaintInFullThenTakeTheShortcutThenRedrawTheDamage) {
  install(fortyRects({10, 10, 20, 20}));
  ASSERT_EQ(frame(1), PlatformError::Success);
  ASSERT_EQ(reports_.frames.size(), 1u);
  {
    const CanvasFrameStatistics& c = last();
    EXPECT_TRUE(c.requiresRender);
    EXPECT_TRUE(c.fullRepaint);
    EXPECT_EQ(c.commandCount, 40u);
    EXPECT_EQ(c.batchCount, 1u);
    EXPECT_EQ(c.pipelines.upload, 1u);
    EXPECT_EQ(c.pipelines.evict + c.pathGeometries.evict + c.images.evict + c.layers.evict + c.resources.evict +
                  c.visualEffects.evict + c.glyphAtlas.evict + c.textLayouts.evict,
              0u);
    EXPECT_EQ(c.gpuPacketCommandCount, 40u);
    EXPECT_EQ(reports_.frames.back().frame.frameIntervalNs, kFrameNs);
  }

  ASSERT_EQ(frame(2), PlatformError::Success);
  {
    const CanvasFrameStatistics& c = last();
    EXPECT_FALSE(c.requiresRender);
    EXPECT_EQ(c.gpuPacketCommandCount + c.gpuPacketCacheActionCount + c.encoderCommandCount + c.encoderCacheActionCount +
                  c.encoderBindPipelineCount + c.encoderDrawBatchCount,
              0u);
    EXPECT_EQ(c.profileWorkUnits, 0u);
    EXPECT_EQ(c.profileRisk, 0);
  }

  install(fortyRects({40, 10, 20, 20}));
  ASSERT_EQ(frame(3), PlatformError::Success);
  {
    const CanvasFrameStatistics& c = last();
    EXPECT_TRUE(c.requiresRender);
    EXPECT_FALSE(c.fullRepaint);
    EXPECT_EQ(c.changeCount, 40u);
    ASSERT_TRUE(c.dirtyBoundsPresent);
    // The rectangle moved from x 10 to x 40, so old and new together cover x 10 to 60 and y 10 to
    // 30. The damage is one unit wider on each side: origin 9, 9 and size 50 + 2 by 20 + 2.
    EXPECT_EQ(c.dirtyBounds.x, 9);
    EXPECT_EQ(c.dirtyBounds.y, 9);
    EXPECT_EQ(c.dirtyBounds.width, 52);
    EXPECT_EQ(c.dirtyBounds.height, 22);
    EXPECT_EQ(c.gpuPacketCommandCount, 1u) << "only the moved rectangle meets the damage";
    // The view holds the report, as the view listing shows it.
    char buffer[16384];
    bridge::BridgeWriter out{buffer, sizeof buffer};
    ASSERT_EQ(bridge::writeViewJson(snapshotViewState(state_->views[0]), out), PlatformError::Success);
    EXPECT_NE(std::string(out.text()).find(R"("canvasFrameDirtyBounds":{"x":9,"y":9,"width":52,"height":22})"),
              std::string::npos);
  }
}

TEST_F(FrameStepTest, AScaleChangeRepaintsInFull) {
  install(fortyRects({10, 10, 20, 20}));
  ASSERT_EQ(frame(1), PlatformError::Success);
  // At an unchanged scale this same move gives a partial redraw, as the test above shows. The new
  // scale alone forces the full repaint, and no changes are counted for it.
  install(fortyRects({40, 10, 20, 20}));
  scale_ = 1.25f;
  ASSERT_EQ(frame(2), PlatformError::Success);
  EXPECT_TRUE(last().fullRepaint);
  EXPECT_EQ(last().changeCount, 0u);
}

TEST_F(FrameStepTest, AnAnonymousClipInAChangedListRepaintsInFull) {
  std::vector<RenderCommand> list = fortyRects({10, 10, 20, 20});
  RenderCommand clip{};
  clip.kind = static_cast<std::uint8_t>(RenderCommandKind::PushClip);
  clip.clip.rect = {0, 0, 320, 240};
  RenderCommand pop{};
  pop.kind = static_cast<std::uint8_t>(RenderCommandKind::PopClip);
  list.insert(list.begin(), clip);
  list.push_back(pop);
  install(list);
  ASSERT_EQ(frame(1), PlatformError::Success);
  list[1] = fill(17, {40, 10, 20, 20});
  install(list);
  ASSERT_EQ(frame(2), PlatformError::Success);
  EXPECT_TRUE(last().fullRepaint);
}

TEST_F(FrameStepTest, ALineBudgetFailureLeavesTheViewAsItWas) {
  install(fortyRects({10, 10, 20, 20}));
  ASSERT_EQ(frame(1), PlatformError::Success);
  const std::uint64_t retainedPipelines = render().resources.pipelineCount;
  const std::uint64_t compiled = render().compiledRevision;
  // 8192 feeds make 8193 lines when the empty one after the last feed counts, one more than the
  // budget. The string outlives both steps below, since the command holds only a pointer to it.
  std::string feeds(8192, '\n');
  RenderCommand text{};
  text.kind = static_cast<std::uint8_t>(RenderCommandKind::DrawText);
  text.text.source.text = feeds.data();
  text.text.source.textLength = feeds.size();
  text.text.source.size = 12;
  text.text.source.hasLayout = 1;
  text.text.color = {0, 0, 0, 1};
  std::vector<RenderCommand> list = fortyRects({10, 10, 20, 20});
  list.push_back(text);
  install(list);
  ::testing::internal::CaptureStderr();
  (void)frame(2);  // the dispatcher traces the step's failure
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "warning(orbel_canvas_frame): text layout line capacity exceeded: the per-frame budget is 8192 wrapped "
            "lines across all text runs (canvas_limits.max_canvas_text_layout_lines_per_view) - clip or window long "
            "wrapped text; snapshots report headroom as text_layout_lines=N/8192\n");
  std::size_t traces = 0;
  const TraceRecord* trace = traceRecords(*state_, &traces);
  ASSERT_GE(traces, 1u);
  EXPECT_EQ(std::string(trace[traces - 1].name, trace[traces - 1].nameLength), "gpu_surface_frame");
  EXPECT_EQ(trace[traces - 1].error, PlatformError::TextLayoutLineListFull);
  EXPECT_EQ(render().resources.pipelineCount, retainedPipelines);
  EXPECT_EQ(render().compiledRevision, compiled) << "a failed compile commits nothing";
  // The dispatcher kept the error in its trace, so the same view is stepped directly to see the
  // returned code. Failing again with that code also shows that the first failure committed
  // nothing that would let the list pass as unchanged.
  GpuSurfaceFramePayload direct{};
  direct.windowId = 1;
  direct.label = Text("canvas");
  direct.width = 320;
  direct.height = 240;
  direct.scaleFactor = 1;
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(runFrameStep(*state_, descriptor_, direct), PlatformError::TextLayoutLineListFull);
  (void)::testing::internal::GetCapturedStderr();
}

// With no address space left for the thread's live render plan, the frame step answers
// OutOfMemory before it compiles, leaving the view's compiled frame as it was; with pages again
// the next step compiles. Run in a child.
void stepWithoutAddressSpace(RuntimeState& state, const HostDescriptor& descriptor, CanvasRenderState& render) {
  GpuSurfaceFramePayload direct{};
  direct.windowId = 1;
  direct.label = Text("canvas");
  direct.width = 320;
  direct.height = 240;
  direct.scaleFactor = 1;
  direct.frameIndex = 1;
  const std::uint64_t compiled = render.compiledRevision;
  // Every library's thread storage is allocated on first touch: touch it while pages can be had.
  if (sceneScratchMappedForTesting() || drawPacketScratchMappedForTesting() || retainedIndexRegionMappedForTesting() ||
      renderScratchMappedForTesting() || glyphAdvanceCacheCountsForTesting().misses != 0)
    std::_Exit(2);
  rlimit limit{};
  if (getrlimit(RLIMIT_AS, &limit) != 0) std::_Exit(2);
  const rlimit open = limit;
  // Only the soft limit is lowered, because a process may raise that again up to its hard limit;
  // the saved copy puts it back for the second step. Pages already mapped stay usable under a
  // limit of 0, but no new mapping succeeds.
  limit.rlim_cur = 0;
  if (setrlimit(RLIMIT_AS, &limit) != 0) std::_Exit(2);
  const PlatformError without = runFrameStep(state, descriptor, direct);
  const bool unchanged = render.compiledRevision == compiled;
  if (setrlimit(RLIMIT_AS, &open) != 0) std::_Exit(2);
  direct.frameIndex = 2;
  const PlatformError with = runFrameStep(state, descriptor, direct);
  // Exit code 2 means the set-up failed, 3 that a step gave the wrong outcome, 0 that all four
  // conditions held. _Exit skips destructors and exit handlers, so the child ends without tearing
  // down the runtime.
  std::_Exit(without == PlatformError::OutOfMemory && unchanged && with == PlatformError::Success &&
                     render.compiledRevision != compiled
                 ? 0
                 : 3);
}

TEST_F(FrameStepTest, AStepWhoseThreadCannotGetItsRenderPlanAnswersOutOfMemory) {
  // The threadsafe style runs the test again from its start in a new process, so the child has a
  // fixture of its own. No frame may be sent before the check: it would already give the thread
  // its render plan, and the first step would not run out of memory.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  install(fortyRects({10, 10, 20, 20}));
  EXPECT_EXIT(stepWithoutAddressSpace(*state_, descriptor_, render()), testing::ExitedWithCode(0), "");
}

TEST_F(FrameStepTest, ABudgetWordFlagsTheFrame) {
  std::vector<RenderCommand> list;
  for (int i = 0; i < 6; ++i) {
    RenderCommand t{};
    t.kind = static_cast<std::uint8_t>(RenderCommandKind::DrawText);
    t.text.source.text = "ab";
    t.text.source.textLength = 2;
    t.text.source.size = 12;
    t.text.source.originY = 20.0f * static_cast<float>(i + 1);
    list.push_back(t);
  }
  install(list);
  // Six texts against a limit of 5 put just this word over, so exactly one of the 23 flags must be
  // set.
  render().gpuBudgets[18] = 5;  // text layouts
  ASSERT_EQ(frame(1), PlatformError::Success);
  EXPECT_EQ(last().textLayoutCount, 6u);
  EXPECT_EQ(last().budgetExceededCount, 1u);
  EXPECT_FALSE(last().budgetOk);
  // The report names the budget, and the view keeps it for a snapshot or a frame that does not
  // compile.
  for (std::size_t b = 0; b < 23; ++b) {
    EXPECT_EQ(last().budgetExceeded[b], b == 18 ? 1 : 0) << b;
    EXPECT_EQ(state_->views[0].canvas.budgetExceeded[b], b == 18 ? 1 : 0) << b;
  }
  EXPECT_EQ(state_->views[0].canvas.textLayoutCount, 6u);
}

TEST_F(FrameStepTest, GlyphsOfAHiddenTextStayForTheRetentionWindow) {
  RenderCommand text = drawText(99, "a", 12);
  text.text.source.originY = 200;
  for (std::uint64_t f = 1; f <= 131; ++f) {
    // The x position differs from that of the frame before, so the list changes each time and the
    // frame compiles instead of taking the shortcut for an unchanged list.
    std::vector<RenderCommand> list = {fill(17, {static_cast<float>(f % 50), 10, 20, 20})};
    if (f <= 10) list.push_back(text);
    install(list);
    ASSERT_EQ(frame(f), PlatformError::Success);
    const CanvasFrameStatistics& c = last();
    if (f == 1) {
      EXPECT_EQ(c.glyphAtlas.upload, 1u);
    }
    if (f > 1 && f <= 130) {
      EXPECT_EQ(c.glyphAtlas.retain, 1u) << f;
      EXPECT_EQ(c.glyphAtlas.evict, 0u) << f;
    }
    // Last drawn in frame 10, the glyph is still held in frame 130, 120 frames later, and goes in
    // frame 131, at a distance of 121.
    if (f == 131) {
      EXPECT_EQ(c.glyphAtlas.evict, 1u);
    }
  }
}

// Input waits for the first unoccluded frame at or after its arrival; an occluded frame drops it.
TEST_F(FrameStepTest, PendingInputIsShownByTheFirstVisibleFrameAfterIt) {
  GpuSurfaceState& g = state_->views[0].gpu;
  // Later than frame 1 and equal to frame 5's timestamp, so both sides of the comparison are met:
  // an input at the same instant as the frame already counts as arrived.
  g.pendingInputTimestampNs = 5 * kFrameNs;
  ASSERT_EQ(frame(1), PlatformError::Success);
  EXPECT_EQ(g.pendingInputTimestampNs, 5 * kFrameNs) << "input later than the frame survives it";
  occluded_ = 1;
  ASSERT_EQ(frame(5), PlatformError::Success);
  EXPECT_EQ(g.pendingInputTimestampNs, 0u) << "an occluded frame discards it";
  EXPECT_EQ(g.inputLatencyNs, 0u);
  occluded_ = 0;
  g.pendingInputTimestampNs = 6 * kFrameNs;
  ASSERT_EQ(frame(7), PlatformError::Success);
  EXPECT_EQ(g.pendingInputTimestampNs, 0u);
  EXPECT_EQ(g.inputTimestampNs, 6 * kFrameNs);
  EXPECT_EQ(g.inputLatencyNs, kFrameNs);
  // Latency is worked out after the report has gone out, so frame 7's figure, 7 - 6 = 1 interval,
  // first appears in the report of frame 8.
  ASSERT_EQ(frame(8), PlatformError::Success);
  EXPECT_EQ(reports_.frames.back().frame.inputLatencyNs, kFrameNs) << "the next report carries it";
}

TEST_F(FrameStepTest, AFrameForNoViewStillReports) {
  PlatformEvent e = makePlatformEvent(PlatformEventKind::gpu_surface_frame);
  // No view has this window and label, so there is no stored timing to fill in, and the report
  // still goes to the application.
  e.payload.gpuSurfaceFrame.windowId = 7;
  e.payload.gpuSurfaceFrame.label = Text("elsewhere");
  e.payload.gpuSurfaceFrame.frameIndex = 3;
  ASSERT_EQ(dispatchPlatformEvent(*state_, descriptor_, e), PlatformError::Success);
  ASSERT_EQ(reports_.frames.size(), 1u);
  EXPECT_EQ(reports_.frames[0].frame.frameIndex, 3u);
  EXPECT_EQ(reports_.frames[0].frame.frameIntervalNs, 0u) << "the record unchanged";
}

}  // namespace
}  // namespace ui::frame

namespace ui::frame {
namespace {

// While profiling is on each frame records the gap since the previous profiled frame as an
// interval sample and the host's decode and draw times when it measured them.
TEST_F(FrameStepTest, ProfiledFramesRecordTheirIntervalAndTheHostTimes) {
  install(fortyRects({10, 10, 20, 20}));
  FrameProfileStore& p = state_->frameProfile;
  ASSERT_EQ(frame(1, 5'000, 7'000), PlatformError::Success);
  EXPECT_EQ(state_->views[0].gpu.lastProfiledTimestampNs, 0u) << "profiling off keeps no timestamp";
  for (std::uint32_t phase = 0; phase < kFrameProfilePhaseCount; ++phase) EXPECT_EQ(p.totals[phase], 0u);

  setFrameProfiling(p, true);
  ASSERT_EQ(frame(2, 0, 0), PlatformError::Success);
  EXPECT_EQ(p.totals[kProfileInterval], 0u) << "the first profiled frame has no predecessor";
  EXPECT_EQ(p.totals[kProfileHostDecode], 0u) << "an unmeasured decode records nothing";
  // Index 4 after 2 makes the gap two intervals. Samples are whole microseconds, rounded down:
  // 33'333'334 ns becomes 33'333, a decode of 3'000'999 ns becomes 3'000 and a draw of 250'000 ns
  // becomes 250.
  ASSERT_EQ(frame(4, 3'000'999, 250'000), PlatformError::Success);
  EXPECT_EQ(p.totals[kProfileInterval], 1u);
  EXPECT_EQ(p.rings[kProfileInterval][0], 2 * kFrameNs / 1000);
  EXPECT_EQ(p.totals[kProfileHostDecode], 1u);
  EXPECT_EQ(p.rings[kProfileHostDecode][0], 3'000u);
  EXPECT_EQ(p.totals[kProfileHostDraw], 1u);
  EXPECT_EQ(p.rings[kProfileHostDraw][0], 250u);

  setFrameProfiling(p, false);
  ASSERT_EQ(frame(5, 1'000, 1'000), PlatformError::Success);
  EXPECT_EQ(p.totals[kProfileHostDecode], 1u) << "nothing recorded while off";
  // Zero means no previous profiled frame, so after profiling is switched on again the first frame
  // records no interval across the pause.
  EXPECT_EQ(state_->views[0].gpu.lastProfiledTimestampNs, 0u);
}

}  // namespace
}  // namespace ui::frame
