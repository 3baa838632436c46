/*
 * Checks the planning arithmetic on small hand-built inputs without a hook: pipeline binds, damage
 * overlap, idle frames, risk thresholds and budget limits. Inputs start zeroed, so each test sets
 * just the fields its expected numbers depend on.
 */
#include "ui/frame/gpu_planning.h"

#include <gtest/gtest.h>

#include <vector>

namespace ui::frame {
namespace {

// A filled rectangle under the identity transform, so its device bounds equal the rectangle and
// can be compared directly with the damage.
RenderPlanEntry rectAt(RenderRect r) {
  RenderPlanEntry e{};
  e.command.kind = static_cast<std::uint8_t>(RenderCommandKind::FillRect);
  e.command.fillRect.rect = r;
  e.command.fillRect.paint.tag = 0;
  e.opacity = 1;
  e.transform = {1, 0, 0, 1, 0, 0};
  e.deviceBounds = e.extent = {r.x, r.y, r.width, r.height, 1};
  return e;
}

TEST(GpuPlanning, EncoderAndPacketPlans) {
  const RenderBatch batches[] = {{0, 1, 1, {}, {}, 1}, {1, 1, 1, {}, {}, 1}, {2, 1, 1, {}, {}, 2}};
  GpuPlanningInput in{};
  in.batches = batches;
  in.batchCount = 3;
  in.fullRepaint = 1;
  in.damage = {0, 0, 100, 100, 1};  // a full repaint's damage is the viewport
  in.viewportWidth = in.viewportHeight = 100;
  const GpuEncoderPlan e = planGpuEncoder(in);
  EXPECT_EQ(e.bindPipelineCount, 2u);
  EXPECT_EQ(e.drawBatchCount, 3u);
  // 2 fixed commands, 1 for the damage, 0 cache actions, 2 binds and 3 draws.
  EXPECT_EQ(e.commandCount, 8u);

  // The first entry begins exactly at the damage's right edge, x 10; the second overlaps it from 5
  // to 10 on both axes.
  const RenderPlanEntry plan[] = {rectAt({10, 0, 5, 5}), rectAt({5, 5, 10, 10})};
  GpuPlanningInput d{};
  d.plan = plan;
  d.planCount = 2;
  d.damage = {0, 0, 10, 10, 1};
  const GpuPacketPlan p = planGpuPackets(d);
  EXPECT_EQ(p.mode, 1);
  EXPECT_EQ(p.commandCount, 1u) << "an entry touching the damage's edge does not count";

  GpuPlanningInput idle{};
  idle.plan = plan;
  idle.planCount = 2;
  // Pending cache actions do not make a frame active, so these three must not show up in either
  // plan.
  idle.actionCounts[1] = 3;
  EXPECT_EQ(planGpuPackets(idle).commandCount, 0u);
  EXPECT_EQ(planGpuEncoder(idle).commandCount, 0u);
  const CanvasFrameProfile quiet = profileCanvasFrame(idle, planGpuEncoder(idle));
  EXPECT_EQ(quiet.workUnits, 0u);
  EXPECT_EQ(quiet.risk, 0);
}

TEST(GpuPlanning, ProfileThresholds) {
  // A quarter of the surface dirty with 70 work units before the bonus: 80, risk 2.
  GpuPlanningInput in{};
  in.viewportWidth = in.viewportHeight = 100;
  in.damage = {0, 0, 50, 50, 1};
  std::vector<RenderPlanEntry> plan(67, rectAt({0, 0, 1, 1}));
  in.plan = plan.data();
  in.planCount = plan.size();  // 2 begin/end + 1 scissor + 67 entries = 70
  const GpuEncoderPlan e = planGpuEncoder(in);
  CanvasFrameProfile p = profileCanvasFrame(in, e);
  EXPECT_FLOAT_EQ(p.dirtyRatio, 0.25f);
  EXPECT_EQ(p.workUnits, 80u);
  EXPECT_EQ(p.risk, 2);

  GpuPlanningInput uploads{};
  uploads.viewportWidth = uploads.viewportHeight = 100;
  uploads.damage = {0, 0, 1, 1, 1};
  // The damage is a ten-thousandth of the surface, so the risk of 3 comes from the uploads and not
  // from the dirty ratio.
  uploads.familyCounts[1].upload = 17;
  EXPECT_EQ(profileCanvasFrame(uploads, planGpuEncoder(uploads)).risk, 3);

  // The viewport is left at zero, which exercises the branch without a surface to divide by.
  GpuPlanningInput flat{};
  flat.damage = {0, 0, 2, 2, 1};
  EXPECT_FLOAT_EQ(profileCanvasFrame(flat, planGpuEncoder(flat)).dirtyRatio, 1);
}

TEST(GpuPlanning, BudgetsFlagOnlySetWordsBelowTheirCount) {
  GpuPlanningInput in{};
  in.textLayoutCount = 6;
  // Index 18 is the text layout count's place in the budget order.
  in.budgets[18] = 5;
  in.budgets[0] = 0;  // no limit
  in.planCount = 1000;
  const CanvasBudgetFlags f = checkCanvasFrameBudgets(in, {});
  EXPECT_EQ(f.count, 1u);
  EXPECT_EQ(f.exceeded[18], 1);
  // A budget equal to the count is not exceeded.
  in.budgets[18] = 6;
  EXPECT_EQ(checkCanvasFrameBudgets(in, {}).count, 0u);
}

}  // namespace
}  // namespace ui::frame
