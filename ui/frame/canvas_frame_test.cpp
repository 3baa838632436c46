/*
 * Compiles hand-built command lists for a single view and checks the status, plan, damage and
 * cached state that come back. The fixture owns a runtime state whose one view has a 640 by 480
 * frame, plus a plan buffer. A test installs commands into view 0, may adjust the view's render
 * state or the frame input, and then compiles, usually through compile(). Tests that edit the
 * render state make it exist first, because a lookup that does not create it gives null until
 * then. Later blocks reopen the namespace and reuse the same fixture.
 */
#include "ui/frame/canvas_frame.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "ui/runtime/canvas_render_state.h"

namespace ui::frame {
namespace {

// gtest builds a new fixture object for each test, so edits to the view, its motions or its
// revision do not carry over into the next test.
class CanvasFrameTest : public ::testing::Test {
 protected:
  void SetUp() override {
    state_ = allocateRuntimeState();
    ASSERT_NE(state_, nullptr);
    state_->viewCount = 1;
    state_->views[0].id = 41;
    state_->views[0].kind = 17;
    state_->views[0].frame = {0, 0, 640, 480};
    // Sized once here and not resized by the tests, so plan_.data() stays put while a returned
    // plan may still refer to it.
    plan_.resize(kRenderPlanCapacity);
  }
  void TearDown() override { freeRuntimeState(state_); }

  // Compiles view 0 with the workspace's default capacities. Each call hands over the same plan_
  // storage, so look at one result's entries before compiling again.
  CanvasFrameOutput compile(const CanvasFrameInput& input = {}) {
    CanvasFrameOutput out{};
    compileCanvasFrame(out, *state_, 0, input, {plan_.data(), plan_.size()});
    return out;
  }
  // A failed ASSERT leaves just the function it stands in: the failure is recorded, but the
  // calling test goes on with whatever was installed before.
  void install(const std::vector<RenderCommand>& list) {
    ASSERT_EQ(installRenderCommandsForTesting(*state_, 0, list.data(), list.size()), PlatformError::Success);
  }

  RuntimeState* state_ = nullptr;
  std::vector<RenderPlanEntry> plan_;
};

RenderCommand fill(float x, float y, float w, float h, std::uint64_t id) {
  RenderCommand c{};
  // The kind picks the payload that is read, so 5 has to go together with the fillRect member. The
  // paint stays zeroed, which reads as a plain colour.
  c.kind = 5;
  c.fillRect.elementId = id;
  c.fillRect.rect = {x, y, w, h};
  return c;
}

// Without commands there is nothing to bound, so sceneBounds is absent, yet the damage still
// covers the entire viewport.
TEST_F(CanvasFrameTest, AnEmptyViewCompilesToAnEmptyFullRepaint) {
  const CanvasFrameOutput out = compile();
  ASSERT_EQ(out.status, PlatformError::Success);
  EXPECT_EQ(out.plan.planCount, 0u);
  EXPECT_EQ(out.plan.sceneBounds.present, 0);
  EXPECT_EQ(out.plan.fullRepaint, 1);
  // No surface size stored: the view's frame size is the viewport.
  EXPECT_FLOAT_EQ(out.plan.damage.width, 640);
  EXPECT_FLOAT_EQ(out.plan.damage.height, 480);
  EXPECT_FLOAT_EQ(out.plan.rasterScale, 1);
}

TEST_F(CanvasFrameTest, ViewportComesFromTheInputThenTheSurfaceThenTheFrame) {
  state_->views[0].gpu.width = 800;
  state_->views[0].gpu.height = 600;
  CanvasFrameInput in;
  // Width and height count as a pair: with a width of 0 the input is passed over despite its
  // height of 300, and the surface's 800 by 600 is used.
  in.viewportWidth = 0, in.viewportHeight = 300;
  EXPECT_FLOAT_EQ(compile(in).plan.viewportWidth, 800);
  // The same holds for the surface. Its width is still 800, but with no height the view's frame
  // wins and the viewport is 640 wide.
  state_->views[0].gpu.height = 0;
  EXPECT_FLOAT_EQ(compile(in).plan.viewportWidth, 640);
  in.viewportWidth = 320, in.viewportHeight = 240;
  EXPECT_FLOAT_EQ(compile(in).plan.viewportHeight, 240);
}

TEST_F(CanvasFrameTest, ExplicitOverridesReplaceSampledMotions) {
  install({fill(0, 0, 10, 10, 0x35)});
  CanvasRenderState* r = canvasRenderState(*state_, 0, false);
  ASSERT_NE(r, nullptr);
  CanvasMotion& m = r->motions[0];
  m.elementId = 0x35;
  m.durationMs = 100;
  // The motion runs from opacity 0 to 1 over 100 ms. The frame time below is 50'000'000 ns, or 50
  // ms, so the sampled opacity is halfway, at 0.5.
  m.opacityFrom = 0, m.hasOpacityFrom = 1, m.opacityTo = 1, m.hasOpacityTo = 1;
  r->motionCount = 1;
  CanvasFrameInput in;
  in.frameTimeNs = 50'000'000;
  CanvasFrameOutput out = compile(in);
  ASSERT_EQ(out.status, PlatformError::Success);
  ASSERT_EQ(out.plan.planCount, 1u);
  EXPECT_FLOAT_EQ(out.plan.plan[0].opacity, 0.5f);
  // Opacity 0.25 and a move of 30 to the right, for the element that is also in motion. The
  // expected result is 0.25, not 0.5 * 0.25 = 0.125, so the override takes the place of the sample
  // and does not multiply it.
  const RenderOverride moved{0x35, 0.25f, 1, {1, 0, 0, 1, 30, 0}, 1};
  in.explicitOverrides = &moved;
  in.explicitOverrideCount = 1;
  out = compile(in);
  EXPECT_FLOAT_EQ(out.plan.plan[0].opacity, 0.25f);
  EXPECT_FLOAT_EQ(out.plan.plan[0].deviceBounds.x, 30);
  EXPECT_FLOAT_EQ(out.plan.sceneBounds.x, 30);
  // The batch stage hands on the scene bounds of planning, from before the overrides.
  ASSERT_EQ(out.plan.batchSceneBounds.present, 1);
  EXPECT_FLOAT_EQ(out.plan.batchSceneBounds.x, 0);
  EXPECT_FLOAT_EQ(out.plan.batchSceneBounds.width, 10);
}

TEST_F(CanvasFrameTest, AnUnchangedViewTakesTheShortcutUnlessSomethingDiffers) {
  install({fill(0, 0, 10, 10, 1)});
  CanvasRenderState* r = canvasRenderState(*state_, 0, false);
  // Records by hand what the shortcut compares: the revision, size and scale of the last compiled
  // frame, and a retained scene that is still valid. Each check further down upsets one condition.
  r->compiledRevision = r->revision;
  r->compiledWidth = 640, r->compiledHeight = 480, r->compiledScale = 1;
  r->retainedSceneValid = 1;
  CanvasFrameOutput out = compile();
  ASSERT_EQ(out.status, PlatformError::Success);
  EXPECT_EQ(out.plan.unchanged, 1);
  EXPECT_EQ(out.plan.planCount, 0u);
  EXPECT_EQ(out.plan.damage.present, 0);

  // Forcing beats a match on all the recorded values, and the one command shows up in the plan
  // again.
  CanvasFrameInput forced;
  forced.forceFullCompile = 1;
  EXPECT_EQ(compile(forced).plan.planCount, 1u);
  CanvasFrameInput scaled;
  scaled.deviceScale = 1.25f;
  EXPECT_EQ(compile(scaled).plan.unchanged, 0);
  // The previous frame had an override and this one has none, so the view may look different
  // although its commands did not change. One leftover entry is enough to rule out the shortcut.
  r->previousOverrides[0] = {1, 1, 1, {}, 0};
  r->previousOverrideCount = 1;
  EXPECT_EQ(compile().plan.unchanged, 0);
  // The overrides are cleared again so that the invalid retained scene is the sole reason for the
  // next result.
  r->previousOverrideCount = 0;
  r->retainedSceneValid = 0;
  EXPECT_EQ(compile().plan.unchanged, 0);
}

TEST_F(CanvasFrameTest, AFailedCompileLeavesThePlan) {
  std::vector<RenderCommand> list(33, RenderCommand{});  // 33 nested push_clip
  install(list);
  CanvasFrameOutput out{};
  // A marker value: finding 77 again after the failure shows that the plan was not reset or partly
  // written; just the status was set.
  out.plan.planCount = 77;
  compileCanvasFrame(out, *state_, 0, {}, {plan_.data(), plan_.size()});
  EXPECT_EQ(out.status, PlatformError::RenderStackOverflow);
  EXPECT_EQ(out.plan.planCount, 77u);
}

// Serves as a non-null address to store in the hook fields; the test compares those fields and
// does not depend on the hook being called.
std::size_t anyHook(const void*, std::size_t, void*, std::size_t) { return 0; }

TEST_F(CanvasFrameTest, AReusedRenderSlotForgetsTheHooksOfItsLastView) {
  CanvasRenderState* first = canvasRenderState(*state_, 0, true);
  ASSERT_NE(first, nullptr);
  first->motionHook = anyHook;
  first->tooltip.timingHook = anyHook;
  // No view has id 41 any more, which makes its render state free to be taken over. A hook left in
  // place would then act for view 42, which never registered it.
  state_->views[0].id = 42;  // the first view is gone; another takes its place
  CanvasRenderState* next = canvasRenderState(*state_, 0, true);
  ASSERT_EQ(next, first) << "the free slot is reused";
  EXPECT_EQ(next->motionHook, nullptr);
  EXPECT_EQ(next->tooltip.timingHook, nullptr);
}

TEST_F(CanvasFrameTest, InstalledListsAreCheckedAndRevisioned) {
  // One command over the limit of 2048. The refused install must not leave a render state behind,
  // hence the null lookup that follows.
  std::vector<RenderCommand> list(2049, fill(0, 0, 1, 1, 0));
  EXPECT_EQ(installRenderCommandsForTesting(*state_, 0, list.data(), list.size()),
            PlatformError::CanvasCommandLimitReached);
  EXPECT_EQ(canvasRenderState(*state_, 0, false), nullptr);
  list.pop_back();
  install(list);
  // Installing the same list again still raises the revision, to 2, so the count follows installs
  // and not changes in content.
  install(list);
  EXPECT_EQ(canvasRenderState(*state_, 0, false)->revision, 2u);
  EXPECT_EQ(compile().plan.planCount, 2048u);
  // The state follows the view's id, not its place in the table.
  state_->views[0].id = 42;
  EXPECT_EQ(canvasRenderState(*state_, 0, false), nullptr);
}

}  // namespace
}  // namespace ui::frame

namespace ui::frame {
namespace {

// A text command without a layout of its own is laid out with the frame's default options; one
// that carries its own layout keeps it.
TEST_F(CanvasFrameTest, TextWithoutItsOwnLayoutTakesTheFramesDefaultOptions) {
  // The string has 27 characters. It fits on one line when no width is given, and breaks into more
  // than two lines at size 12 within a width of 40. The exact count depends on glyph widths, so
  // the test sets a lower bound only.
  RenderCommand text{};
  text.kind = static_cast<std::uint8_t>(RenderCommandKind::DrawText);
  text.text.source.text = "one two three four five six";
  text.text.source.textLength = 27;
  text.text.source.size = 12;
  text.text.color = {0, 0, 0, 1};
  install({text});
  CanvasFrameInput in;
  in.forceFullCompile = 1;
  EXPECT_EQ(compile(in).plan.textLayoutLineCount, 1u);
  in.textOptions.maxWidth = 40;
  in.textOptions.wrap = 1;
  const std::uint64_t wrapped = compile(in).plan.textLayoutLineCount;
  EXPECT_GT(wrapped, 2u);
  text.text.source.hasLayout = 1;  // its own layout: no width limit, no wrap
  // The edit above changed a local copy, so the command has to be installed again before the
  // compiler can see it.
  install({text});
  EXPECT_EQ(compile(in).plan.textLayoutLineCount, 1u);
}

}  // namespace
}  // namespace ui::frame

namespace ui::frame {
namespace {

// The length is fixed at 2, so text must point to at least two bytes that outlive the compile.
RenderCommand textRun(std::uint64_t id, const char* text) {
  RenderCommand c{};
  c.kind = static_cast<std::uint8_t>(RenderCommandKind::DrawText);
  c.text.source.id = id;
  c.text.source.text = text;
  c.text.source.textLength = 2;
  c.text.source.size = 12;
  c.text.source.originY = 14;
  c.text.color = {0, 0, 0, 1};
  return c;
}

RenderCommand shadow(std::uint64_t id) {
  RenderCommand c{};
  c.kind = static_cast<std::uint8_t>(RenderCommandKind::Shadow);
  c.shadow.elementId = id;
  c.shadow.rect = {20, 20, 40, 40};
  c.shadow.blur = 4;
  c.shadow.color = {0, 0, 0, 0.5f};
  return c;
}

// The workspace's capacities bound the frame's lists: a capacity of 0 turns off the stages that
// can go without their list, and fails the others as soon as they have something to store.
TEST_F(CanvasFrameTest, TheWorkspaceCapacitiesBoundOrTurnOffTheFramesLists) {
  // Chosen so that the lists have something to store: one shadow gives one effect, and two text
  // runs give two layouts, so a text capacity of 1 overflows on the second run.
  install({fill(0, 0, 10, 10, 1), shadow(2), textRun(3, "ab"), textRun(4, "cd")});
  struct Case {
    const char* what;
    void (*set)(CanvasFrameCapacities&);
    PlatformError status;
    // Null where a failure is expected, since a failed compile delivers no plan to look into.
    bool (*holds)(const CanvasFramePlan&);
    const char* warning;  // the start of the warning line, or "" for none
  } cases[] = {
      {"the callers' capacities", [](CanvasFrameCapacities&) {}, PlatformError::Success,
       [](const CanvasFramePlan& p) {
         return p.pipelines.actions.count != 0 && p.effects.count == 1 && p.effectCache.actions.count == 1 &&
                p.textLayouts.count == 2 && p.retainedTextLayouts.count == 2;
       },
       ""},
      {"no pipeline cache", [](CanvasFrameCapacities& c) { c.retainedPipelines = c.pipelineActions = 0; },
       PlatformError::Success,
       [](const CanvasFramePlan& p) {
         return p.batches.count != 0 && p.pipelines.actions.count == 0 && p.pipelines.retained.count == 0;
       },
       ""},
      {"no pipeline retention", [](CanvasFrameCapacities& c) { c.retainedPipelines = 0; },
       PlatformError::RenderPipelineCacheListFull, nullptr, ""},
      {"no effect cache", [](CanvasFrameCapacities& c) { c.retainedEffects = c.effectActions = 0; },
       PlatformError::Success,
       [](const CanvasFramePlan& p) { return p.effects.count == 1 && p.effectCache.actions.count == 0; }, ""},
      {"no effect list", [](CanvasFrameCapacities& c) { c.effects = 0; }, PlatformError::Success,
       [](const CanvasFramePlan& p) { return p.effects.count == 0 && p.effectCache.actions.count == 0; }, ""},
      {"render resources always run", [](CanvasFrameCapacities& c) { c.retainedResources = c.resourceActions = 0; },
       PlatformError::RenderResourceCacheListFull, nullptr, ""},
      {"one batch", [](CanvasFrameCapacities& c) { c.batches = 1; }, PlatformError::RenderBatchListFull, nullptr, ""},
      {"no text layouts", [](CanvasFrameCapacities& c) { c.textLayoutPlans = c.textLayoutLines = 0; },
       PlatformError::Success, [](const CanvasFramePlan& p) { return p.textLayouts.count == 0 && p.textLayoutLineCount == 0; },
       ""},
      {"one text layout plan", [](CanvasFrameCapacities& c) { c.textLayoutPlans = 1; },
       PlatformError::TextLayoutPlanListFull, nullptr, "warning(orbel_canvas_frame): text layout plan capacity exceeded"},
      {"one text layout line", [](CanvasFrameCapacities& c) { c.textLayoutLines = 1; },
       PlatformError::TextLayoutLineListFull, nullptr, "warning(orbel_canvas_frame): text layout line capacity exceeded"},
      {"more than the storage", [](CanvasFrameCapacities& c) { c.batches = c.retainedPipelines = c.pipelineActions = ~0ull; },
       PlatformError::Success, [](const CanvasFramePlan& p) { return p.pipelines.actions.count != 0; }, ""},
  };
  for (const Case& c : cases) {
    // Built anew for each case, because set() edits the capacities and one case must not affect
    // the next.
    CanvasFrameWorkspace workspace{plan_.data(), plan_.size()};
    c.set(workspace.capacities);
    CanvasFrameInput in;
    in.forceFullCompile = 1;
    CanvasFrameOutput out{};
    ::testing::internal::CaptureStderr();
    // Runs between starting and reading the stderr capture, so err holds the output of this one
    // compile. gtest allows one such capture at a time.
    compileCanvasFrame(out, *state_, 0, in, workspace);
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(out.status, c.status) << c.what;
    if (c.holds != nullptr) {
      EXPECT_TRUE(c.holds(out.plan)) << c.what;
    }
    EXPECT_EQ(err.substr(0, std::string_view(c.warning).size()), c.warning) << c.what;
    // An empty prefix matches any output, so the comparison above proves nothing for these cases.
    // This check makes sure that nothing was printed.
    if (*c.warning == '\0') {
      EXPECT_EQ(err, "") << c.what;
    }
  }
}

}  // namespace
}  // namespace ui::frame

namespace ui::frame {
namespace {

// The frame input's own image and font tables stand in for the runtime's when they hold entries:
// the image plan finds its images there, and the plan hands the fonts on to the renderer.
TEST_F(CanvasFrameTest, TheInputsImageAndFontTablesReplaceTheRuntimes) {
  RenderCommand picture{};
  picture.kind = static_cast<std::uint8_t>(RenderCommandKind::DrawImage);
  picture.image.imageId = 77;
  picture.image.destination = {0, 0, 30, 20};
  picture.image.opacity = 1;
  install({picture});
  CanvasFrameInput in;
  in.forceFullCompile = 1;
  CanvasFrameOutput out = compile(in);
  ASSERT_EQ(out.status, PlatformError::Success);
  EXPECT_EQ(out.plan.imageTable.count, 0u) << "the runtime has no images";
  EXPECT_EQ(out.plan.fontTable.count, 0u) << "nor fonts";
  ASSERT_EQ(out.plan.images.count, 1u);
  // An unknown image id is not an error: the compile succeeds and the image stays in the plan with
  // a width of 0.
  EXPECT_EQ(out.plan.images.items[0].width, 0u);

  const ImageTableEntry images[] = {{77, 9, 5, 0x1234, 180, 0, nullptr, 0}};
  const FontTableEntry fonts[] = {{3, nullptr}, {4, nullptr}};
  in.imageTable = images, in.imageTableCount = 1;
  in.fontTable = fonts, in.fontTableCount = 2;
  out = compile(in);
  ASSERT_EQ(out.status, PlatformError::Success);
  // The pointers themselves are compared: the plan refers to the caller's arrays, so these must
  // live as long as the plan is in use.
  EXPECT_EQ(out.plan.imageTable.items, images);
  EXPECT_EQ(out.plan.imageTable.count, 1u);
  EXPECT_EQ(out.plan.fontTable.items, fonts);
  EXPECT_EQ(out.plan.fontTable.count, 2u);
  ASSERT_EQ(out.plan.images.count, 1u);
  // The pixel size 9 by 5 comes from the table entry, not from the 30 by 20 destination of the
  // command.
  EXPECT_EQ(out.plan.images.items[0].width, 9u);
  EXPECT_EQ(out.plan.images.items[0].height, 5u);
}

}  // namespace
}  // namespace ui::frame
