// The skill commands' target check as the composed application answers it: the command layer asks
// through the composition, which must hand the scope on whole (workspace or personal, id and
// epoch) to the workspace registry and the task slots.
#include <gtest/gtest.h>

#include "app/base/errors.h"
#include "app/shell/driven_primary_test.h"
#include "app/skills/skill_state.h"

namespace app::shell {
namespace {

using testing::Driven;
using testing::runDriven;
using testing::TestHome;

TEST(SkillTargetComposition, AWorkspaceScopeIsJudgedAsThatWorkspaceAndThePersonalScopeAsPersonal) {
  TestHome home;
  const std::string result = runDriven(home, [&](Driven& d) {
    ASSERT_EQ(d.start(), ui::PlatformError::Success);
    ASSERT_NE(d.app().skills.state, nullptr);
    skills::SkillManagementState& s = *d.app().skills.state;
    ASSERT_NE(s.commands.resolveTarget, nullptr);
    const auto resolve = [&](skills::SkillScopeKey scope) { return s.commands.resolveTarget(s.commands.context, scope); };
    Workbench& w = *d.app().workbench;
    WorkspaceRow* row = nullptr;
    for (WorkspaceRow& r : w.workspaces)
      if (r.present == 0 && row == nullptr) row = &r;
    TaskSlot* task = nullptr;
    for (TaskSlot& t : w.tasks)
      if (t.present == 0 && task == nullptr) task = &t;
    ASSERT_NE(row, nullptr);
    ASSERT_NE(task, nullptr);

    EXPECT_EQ(resolve({}), 0);
    EXPECT_EQ(resolve({77, 3, true}), errorNumber(Error::UnknownWorkspace));
    // A usable manual workspace 77 at epoch 3.
    row->present = 1;
    row->id = 77;
    row->epoch = 3;
    row->visible = 1;
    EXPECT_EQ(resolve({77, 3, true}), 0);
    EXPECT_EQ(resolve({77, 2, true}), errorNumber(Error::WorkspaceEpochMismatch));
    row->visible = 0;
    EXPECT_EQ(resolve({77, 3, true}), errorNumber(Error::WorkspaceUnavailable));
    row->visible = 1;
    // A task of another workspace in the middle of a compaction (its row there, its result not
    // yet published) holds the personal scope only.
    CompactionRow compaction;
    compaction.present = 1;
    compaction.id = 5;
    task->present = 1;
    task->id = 9001;
    task->workspaceId = 78;
    task->compacts = List<CompactionRow>{&compaction, 1};
    task->activeOperationKind = 2;
    task->activeOperationId = 5;
    EXPECT_EQ(resolve({77, 3, true}), 0);
    EXPECT_EQ(resolve({}), errorNumber(Error::TaskBusy));
    task->workspaceId = 77;
    EXPECT_EQ(resolve({77, 3, true}), errorNumber(Error::TaskBusy));

    *task = TaskSlot{};
    *row = WorkspaceRow{};
  });
  EXPECT_EQ(result, "");
}

}  // namespace
}  // namespace app::shell
