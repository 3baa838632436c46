// A workspace skill refresh of an automatic workspace in the composed application: appMain over
// the null platform with a temp HOME and state root, the page's calls through the real router.
// The owning task is judged by the task runtime's own facts, not by the task record alone.
#include <string>

#include <gtest/gtest.h>

#include "app/shell/skill_road_test.h"

namespace app::shell::testing {
namespace {

using namespace skill_road;

// The task runtime stopping lets no task go on, so the automatic workspace its task owns is not
// refreshed, though the Workbench itself is not yet shutting down.
TEST(AutomaticWorkspaceRefresh, AnOwnerWhoseTaskRuntimeIsStoppingIsRefused) {
  TestHome home;
  const std::string result = runWithChosenWorkspace(
      home,
      [&](Driven& d) {
        ComposedApplication& app = d.app();
        WorkspaceRow& row = app.workbench->workspaces[0];
        TaskSlot* created = createWorkspaceTask(d);
        ASSERT_NE(created, nullptr);
        TaskSlot& task = *created;
        ASSERT_TRUE(awaitWorkspaceCatalog(d, 1));
        row.automatic = 1;
        row.owningTask = task.id;
        ASSERT_TRUE(awaitWorkspaceCatalog(d, 1));
        const std::string refresh =
            R"({"workspaceId":"1","expectedWorkspaceEpoch":")" + std::to_string(row.epoch) + R"("})";
        const std::uint64_t generation = skills::findSkillCatalogWorkspace(*app.skills.state, 1)->scope.generation;
        ASSERT_EQ(app.workbench->shuttingDown, 0);
        app.tasks.stopping = true;
        EXPECT_EQ(d.call("orvane.workspaces.refreshSkillCatalog", refresh),
                  Driven::ok(R"({"accepted":false,"workspaceId":"1","reason":"workspace_unavailable"})"));
        EXPECT_EQ(skills::findSkillCatalogWorkspace(*app.skills.state, 1)->scope.generation, generation)
            << "no catalog was asked for";
        app.tasks.stopping = false;
        EXPECT_EQ(d.call("orvane.workspaces.refreshSkillCatalog", refresh),
                  Driven::ok(R"({"accepted":true,"workspaceId":"1","reason":null})"));
        ASSERT_TRUE(awaitWorkspaceCatalog(d, 1));
        row.automatic = 0;
      },
      true);
  EXPECT_EQ(result, "");
}

}  // namespace
}  // namespace app::shell::testing
