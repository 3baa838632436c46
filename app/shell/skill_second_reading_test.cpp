// A workspace skill refresh of an automatic workspace in the composed application: appMain over
// the null platform with a temp HOME and state root, the page's calls through the real router.
// The owning task is judged by the task runtime's own facts, not by the task record alone.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "app/shell/driven_primary_test.h"
#include "app/shell/skill_composition.h"
#include "app/tasks/runtime/task_session.h"

namespace app::shell::testing {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kConnect = R"({"contractId":"orvane.renderer-bridge","contractRevision":1})";
constexpr std::string_view kProvider = "custom-provider-0123456789abcdef0123456789abcdef";

void writeFile(const fs::path& p, std::string_view bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << bytes;
}

// Wakes the application until the catalog of workspace id (0: the personal one) has been taken in.
bool awaitCatalog(Driven& d, std::uint64_t id) {
  for (int i = 0; i < 50'000; ++i) {
    (void)d.wake();
    const skills::SkillCatalogScope* scope = &d.app().skills.state->catalogs.personal;
    if (id != 0) {
      const skills::SkillCatalogWorkspace* w = skills::findSkillCatalogWorkspace(*d.app().skills.state, id);
      scope = w != nullptr ? &w->scope : nullptr;
    }
    if (scope != nullptr && scope->job == nullptr && scope->slot.ready()) return true;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return false;
}

// The task runtime stopping lets no task go on, so the automatic workspace its task owns is not
// refreshed, though the Workbench itself is not yet shutting down.
TEST(AutomaticWorkspaceRefresh, AnOwnerWhoseTaskRuntimeIsStoppingIsRefused) {
  TestHome home;
  ASSERT_TRUE(createDirectories(home.stateRoot()));
  home.dir.write("data/Orvane/models.json",
                 oneCustomProviderModels(kProvider, "zoziri-sonnet-4-5", "http://127.0.0.1:9/v1/messages"));
  writeFile(home.dir.file(".agents/skills/foo/SKILL.md"), "Foo.\n");
  const std::string workspace = home.dir.file("w");
  writeFile(workspace + "/.agents/skills/lint/SKILL.md", "Lint.\n");
  const std::string result = runDriven(
      home,
      [&](Driven& d) {
        ASSERT_EQ(d.start(), ui::PlatformError::Success);
        ASSERT_NE(d.call("orvane.events.connect", kConnect).find("\"generation\":\"1\""), std::string::npos);
        ASSERT_TRUE(awaitCatalog(d, 0));
        ASSERT_EQ(d.call("orvane.workspaces.choose", "{}"), Driven::ok(R"({"selected":true,"workspaceId":"1"})"));
        ASSERT_TRUE(awaitCatalog(d, 1));
        ComposedApplication& app = d.app();
        WorkspaceRow& row = app.workbench->workspaces[0];
        CreateTaskRequest request;
        request.workspaceId = row.id;
        request.workspaceEpoch = row.epoch;
        request.executionId = app.execution.id;
        request.executionRevision = app.execution.revision;
        auto created = createTaskSession(app.tasks, request);
        ASSERT_TRUE(created.has_value()) << errorName(created.error());
        TaskSlot& task = *created->task;
        ASSERT_TRUE(awaitCatalog(d, 1));
        row.automatic = 1;
        row.owningTask = task.id;
        ASSERT_TRUE(awaitCatalog(d, 1));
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
        ASSERT_TRUE(awaitCatalog(d, 1));
        row.automatic = 0;
      },
      [&](ui::null_platform::NullPlatformState& p) {
        storeCustomProviderKey(p, kProvider, "not-a-real-key");
        ui::null_platform::queueDialogAnswer(p, {ui::null_platform::DialogAnswer::Kind::paths, {workspace}, {}});
      });
  EXPECT_EQ(result, "");
}

}  // namespace
}  // namespace app::shell::testing
