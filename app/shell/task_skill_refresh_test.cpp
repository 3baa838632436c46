// "orvane.tasks.refreshSkillCatalog" in the started application: a task of a workspace whose
// catalog is loaded is bound to it again, the reply says so and the page is woken to see it.
#include <string>

#include <gtest/gtest.h>

#include "app/commands/skill_catalog_command.h"
#include "app/shell/skill_road_test.h"

namespace app::shell::testing {
namespace {

using namespace skill_road;

TEST(TaskSkillRefresh, AnAcceptedRebindRepliesAndWakesThePage) {
  TestHome home;
  const std::string result = runWithChosenWorkspace(
      home,
      [&](Driven& d) {
        TaskSlot* created = createWorkspaceTask(d);
        ASSERT_NE(created, nullptr);
        TaskSlot& task = *created;
        ASSERT_TRUE(awaitWorkspaceCatalog(d, 1));
        const std::string id = std::to_string(task.id);
        const std::string payload =
            R"({"taskId":")" + id + R"(","expectedBindingEpoch":")" + std::to_string(task.bindingEpoch) + R"("})";
        const std::uint64_t wakes = d.platform.wakeRequests.load();
        EXPECT_EQ(d.call(std::string(commands::kRefreshSkillCatalogMethod), payload),
                  Driven::ok(R"({"accepted":true,"taskId":")" + id + R"(","reason":null})"));
        EXPECT_GT(d.platform.wakeRequests.load(), wakes);
        // A refusal wakes nothing.
        const std::uint64_t after = d.platform.wakeRequests.load();
        const std::string stale =
            R"({"taskId":")" + id + R"(","expectedBindingEpoch":")" + std::to_string(task.bindingEpoch + 1) + R"("})";
        EXPECT_EQ(d.call(std::string(commands::kRefreshSkillCatalogMethod), stale),
                  Driven::ok(R"({"accepted":false,"taskId":")" + id + R"(","reason":"binding_changed"})"));
        EXPECT_EQ(d.platform.wakeRequests.load(), after);
      },
      true);
  EXPECT_EQ(result, "");
}

}  // namespace
}  // namespace app::shell::testing
