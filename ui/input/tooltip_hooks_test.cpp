#include "ui/input/tooltip_hooks.h"

#include <cstring>
#include <vector>

#include "ui/frame/canvas_frame.h"
#include "ui/frame/step/frame_step.h"
#include "ui/input/input_test_support.h"
#include "ui/input/input_hook_programs_test_support.h"
#include "ui/input/tooltips.h"
#include "ui/runtime/packet_fields.h"

namespace ui::input {
namespace {

namespace tb = tooltip_binding;
namespace tv = tooltip_visibility;

constexpr std::uint8_t kGroup = 0, kButton = 31, kTooltip = 40;
constexpr std::uint64_t kMs = 1'000'000;

class TooltipHooksTest : public InputFixture {
 protected:
  void SetUp() override {
    InputFixture::SetUp();
    frame::installFrameStepServices(state_->layerServices);
    installInputServices(state_->layerServices);
    registerPlatformView();
  }
  void TearDown() override {
    state_->views[0].tooltipProgram = nullptr;
    InputFixture::TearDown();
  }
  void build() {
    nodes_.clear();
    const int root = static_cast<int>(node(-1, kGroup, 1));
    for (std::uint64_t id : {2, 4}) {
      const std::size_t b = node(root, kButton, id, {static_cast<float>(id - 2) * 50, 0, 50, 20});
      const std::size_t t = node(static_cast<int>(b), kTooltip, id + 1, {0, 60, 50, 20});
      at(t).anchored = at(t).hidden = 1;
    }
    const std::size_t shared = node(root, kTooltip, 7, {0, 100, 50, 20});  // the root's own tooltip
    at(shared).anchored = at(shared).hidden = 1;
    node(root, kButton, 8, {200, 0, 50, 20});  // bound through its parent
  }
  PlatformError frameAt(std::uint64_t t) {
    PlatformEvent e = makePlatformEvent(PlatformEventKind::gpu_surface_frame);
    GpuSurfaceFramePayload& f = e.payload.gpuSurfaceFrame;
    f.windowId = 1;
    f.label = Text("canvas");
    f.width = 320;
    f.height = 240;
    f.scaleFactor = 1;
    f.frameIndex = ++frames_;
    f.timestampNs = t;
    return dispatchPlatformEvent(*state_, descriptor_, e);
  }
  std::uint64_t frames_ = 0;
};

TEST_F(TooltipHooksTest, ABuiltInRuleProgramShowsAndHidesAsTheBuiltInRules) {
  const auto run = [&](bool hooked) {
    const std::uint64_t start = (hooked ? 100'000 : 1'000) * kMs;  // time only moves on
    build();
    // Each run starts from no tooltip state.
    frame::canvasRenderState(*state_, 0, true)->tooltip = CanvasTooltipState{};
    input().tooltipAnchorId = input().pendingAnchorId = input().pendingTooltipId = 0;
    input().hoveredWidgetId = 0;
    state_->views[0].tooltipProgram = hooked ? reinterpret_cast<const void*>(&builtInTooltips) : nullptr;
    std::vector<std::uint64_t> seen;
    const auto note = [&] {
      seen.push_back(frame::canvasRenderState(*state_, 0, true)->tooltip.shown);
      for (const WidgetNode& n : nodes_) seen.push_back(n.hidden & 1u);
    };
    EXPECT_EQ(move(10, 10, start), PlatformError::Success);
    EXPECT_EQ(frameAt(start + 600 * kMs), PlatformError::Success);
    note();
    EXPECT_EQ(move(60, 10, start + 700 * kMs), PlatformError::Success);
    note();
    EXPECT_EQ(move(210, 10, start + 800 * kMs), PlatformError::Success);
    EXPECT_EQ(frameAt(start + 1600 * kMs), PlatformError::Success);
    note();
    EXPECT_EQ(reconcileTooltips(*state_, 0, TooltipEvent{6, 2, 0, 0, 0}), PlatformError::Success);
    note();
    return seen;
  };
  const std::vector<std::uint64_t> plain = run(false);
  EXPECT_EQ(plain[0], 3u);
  EXPECT_EQ(run(true), plain);
}

TEST_F(TooltipHooksTest, TheRequestsArePinnedAndBrokenAnswersEndTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  build();
  static std::vector<std::uint8_t> seen;
  const ExtensionHook capture = [](const void* q, std::size_t length, void* a, std::size_t capacity) -> std::size_t {
    seen.assign(static_cast<const std::uint8_t*>(q), static_cast<const std::uint8_t*>(q) + length);
    return builtInTooltips(q, length, a, capacity);
  };
  const NodeSpan tree{nodes_.data(), nodes_.size()};
  EXPECT_EQ(askTooltipBinding(reinterpret_cast<const void*>(capture), tree, 6), std::optional<std::uint64_t>(5));
  ASSERT_EQ(seen.size(), tb::kHead + tb::kEntry * 7);
  EXPECT_EQ(seen[tb::kFamilyAt], 23);
  EXPECT_EQ(seen[tb::kQuestionAt], 0);
  EXPECT_EQ(seen[tb::kCountAt], 7);
  EXPECT_EQ(seen[tb::kWidgetAt], 6);
  EXPECT_EQ(seen[tb::kCandidateAt] | seen[tb::kCandidateAt + 1] << 8, 0xFFFF);
  EXPECT_EQ(seen[tb::kStateAt], 0);
  EXPECT_EQ(seen[tb::kHead + tb::kEntry * 2], 1) << "a tooltip widget";
  EXPECT_EQ(seen[tb::kHead + tb::kEntry * 2 + 1], 1) << "its parent";
  EXPECT_EQ(seen[tb::kHead + tb::kEntry * 1], 0);
  EXPECT_EQ(seen[tb::kHead + 1] | seen[tb::kHead + 2] << 8, 0xFFFF) << "the root";
  askTooltipVisibility(reinterpret_cast<const void*>(capture), nodes_.data(), nodes_.size(), 3);
  ASSERT_EQ(seen.size(), tv::kHead + 7);
  EXPECT_EQ(seen[0], 27);
  EXPECT_EQ(seen[1], 0);
  EXPECT_EQ(seen[tv::kCountAt], 7);
  EXPECT_EQ(seen[tv::kHead + 2], tv::kTooltipKind | tv::kOwnLayer | tv::kHasId | tv::kShown);
  EXPECT_EQ(seen[tv::kHead + 4], tv::kTooltipKind | tv::kOwnLayer | tv::kHasId);
  EXPECT_EQ(seen[tv::kHead + 1], tv::kHasId);
  EXPECT_EQ(at(2).hidden & 1, 0);
  EXPECT_EQ(at(4).hidden & 1, 1);

  static std::vector<std::uint8_t> reply;
  const ExtensionHook fixed = [](const void*, std::size_t, void* a, std::size_t capacity) -> std::size_t {
    std::memcpy(a, reply.data(), std::min(reply.size(), capacity));
    return reply.size();
  };
  const void* program = reinterpret_cast<const void*>(fixed);
  reply = {7, 0};
  EXPECT_DEATH((void)askTooltipBinding(program, tree, 1), "invalid compiled tooltip binding index");
  reply = {1, 0};
  EXPECT_DEATH((void)askTooltipBinding(program, tree, 1), "ineligible compiled tooltip binding target");
  reply = {2};
  EXPECT_DEATH((void)askTooltipBinding(program, tree, 1), "invalid compiled tooltip policy result");
  reply = {0xFF, 0xFF};
  EXPECT_EQ(askTooltipBinding(program, tree, 1), std::nullopt);
  reply.assign(7, 0);
  reply[3] = 3;
  EXPECT_DEATH(askTooltipVisibility(program, nodes_.data(), nodes_.size(), 3), "invalid compiled tooltip visibility action");
  reply.assign(6, 0);
  EXPECT_DEATH(askTooltipVisibility(program, nodes_.data(), nodes_.size(), 3), "invalid compiled tooltip presentation result");
}

}  // namespace
}  // namespace ui::input
