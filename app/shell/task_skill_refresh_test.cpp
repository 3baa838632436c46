// "orvane.tasks.refreshSkillCatalog" in the started application: a task of a workspace whose
// catalog is loaded is bound to it again, the reply says so and the page is woken to see it.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "app/commands/skill_catalog_command.h"
#include "app/shell/driven_primary_test.h"
#include "app/shell/skill_composition.h"
#include "app/tasks/runtime/task_session.h"

namespace app::shell::testing {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kConnect = R"({"contractId":"orvane.renderer-bridge","contractRevision":1})";

void writeFile(const fs::path& p, std::string_view bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << bytes;
}

// Wakes the application until `ready` holds.
bool awaitCatalog(Driven& d, const std::function<bool()>& ready) {
  for (int i = 0; i < 50'000; ++i) {
    (void)d.wake();
    if (ready()) return true;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return false;
}

bool personalReady(Driven& d) {
  const skills::SkillCatalogScope& p = d.app().skills.state->catalogs.personal;
  return p.job == nullptr && p.slot.ready();
}

bool workspaceReady(Driven& d) {
  const skills::SkillCatalogWorkspace* w = skills::findSkillCatalogWorkspace(*d.app().skills.state, 1);
  return w != nullptr && w->scope.job == nullptr && w->scope.slot.ready();
}

TEST(TaskSkillRefresh, AnAcceptedRebindRepliesAndWakesThePage) {
  TestHome home;
  constexpr std::string_view kProvider = "custom-provider-0123456789abcdef0123456789abcdef";
  // A ready provider and its key, so that a task can be made (nothing is ever sent to it).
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
        ASSERT_TRUE(awaitCatalog(d, [&] { return personalReady(d); }));
        EXPECT_EQ(d.call("orvane.workspaces.choose", "{}"), Driven::ok(R"({"selected":true,"workspaceId":"1"})"));
        ASSERT_TRUE(awaitCatalog(d, [&] { return workspaceReady(d); }));
        ComposedApplication& app = d.app();
        const WorkspaceRow& row = app.workbench->workspaces[0];
        CreateTaskRequest request;
        request.workspaceId = row.id;
        request.workspaceEpoch = row.epoch;
        request.executionId = app.execution.id;
        request.executionRevision = app.execution.revision;
        auto created = createTaskSession(app.tasks, request);
        ASSERT_TRUE(created.has_value()) << errorName(created.error());
        TaskSlot& task = *created->task;
        ASSERT_TRUE(awaitCatalog(d, [&] { return workspaceReady(d); }));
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
      [&](ui::null_platform::NullPlatformState& p) {
        storeCustomProviderKey(p, kProvider, "not-a-real-key");
        ui::null_platform::queueDialogAnswer(p, {ui::null_platform::DialogAnswer::Kind::paths, {workspace}, {}});
      });
  EXPECT_EQ(result, "");
}

}  // namespace
}  // namespace app::shell::testing
