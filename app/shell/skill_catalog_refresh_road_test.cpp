// "orvane.workspaces.refreshSkillCatalog" in the started application: appMain over the null
// platform with a temp HOME and state root, the page's calls through the real router. The
// registry's checks come before the skill state's and each refusal answers its word with the
// requested id; a refused id or payload, or a refresh while the application shuts down, moves
// neither the Workbench revision nor the catalog.
#include <cstdint>
#include <string>

#include <gtest/gtest.h>

#include "app/shell/skill_road_test.h"

namespace app::shell::testing {
namespace {

using namespace skill_road;

std::string refusedWith(std::string_view id, std::string_view word) {
  return Driven::ok(R"({"accepted":false,"workspaceId":")" + std::string(id) + R"(","reason":")" + std::string(word) +
                    R"("})");
}

TEST(WorkspaceSkillRefresh, EachCheckRefusesWithItsWordAndLeavesEverythingAsItWas) {
  TestHome home;
  const std::string result = runWithChosenWorkspace(home, [&](Driven& d) {
    ComposedApplication& app = d.app();
    WorkspaceRow& row = app.workbench->workspaces[0];
    skills::SkillManagementState& skills = *app.skills.state;
    const std::string epoch = std::to_string(row.epoch);
    const std::string refresh = R"({"workspaceId":"1","expectedWorkspaceEpoch":")" + epoch + R"("})";
    std::uint64_t generation = skills::findSkillCatalogWorkspace(skills, 1)->scope.generation;
    std::uint64_t revision = app.workbench->revision;
    // The pump of the next call takes a change of the registry row in (the slot is made anew and
    // loads again): once that load is in, the counts start from there.
    const auto settle = [&] {
      (void)d.call("orvane.workbench.snapshot", "null");
      ASSERT_TRUE(awaitWorkspaceCatalog(d, 1));
      generation = skills::findSkillCatalogWorkspace(skills, 1)->scope.generation;
      revision = app.workbench->revision;
    };
    const auto unchanged = [&](const char* name) {
      EXPECT_EQ(skills::findSkillCatalogWorkspace(skills, 1)->scope.generation, generation) << name;
      EXPECT_EQ(skills::findSkillCatalogWorkspace(skills, 1)->scope.job, nullptr) << name;
      EXPECT_EQ(app.workbench->revision, revision) << name;
    };

    EXPECT_EQ(d.call("orvane.workspaces.refreshSkillCatalog", R"({"workspaceId":"0","expectedWorkspaceEpoch":")" +
                                                                  epoch + R"("})"),
              Driven::failed("InvalidCatalogRefreshResult"));  // refused, but a reply carries no id 0
    unchanged("workspace id 0");
    EXPECT_EQ(d.call("orvane.workspaces.refreshSkillCatalog", R"({"workspaceId":"9","expectedWorkspaceEpoch":")" +
                                                                  epoch + R"("})"),
              refusedWith("9", "workspace_unavailable"));
    unchanged("no such workspace");

    row.availability = 2;  // its folder not confirmed
    EXPECT_EQ(d.call("orvane.workspaces.refreshSkillCatalog", refresh), refusedWith("1", "workspace_unavailable"));
    // The epoch is compared before the availability.
    EXPECT_EQ(d.call("orvane.workspaces.refreshSkillCatalog",
                     R"({"workspaceId":"1","expectedWorkspaceEpoch":")" + std::to_string(row.epoch + 1) + R"("})"),
              refusedWith("1", "workspace_changed"));
    row.availability = 0;
    settle();

    row.visible = 0;  // a manual workspace no longer listed
    EXPECT_EQ(d.call("orvane.workspaces.refreshSkillCatalog", refresh), refusedWith("1", "workspace_unavailable"));
    row.visible = 1;
    settle();

    // Then the skill state's own checks.
    skills.stores.sourceSettingsLoaded = false;
    EXPECT_EQ(d.call("orvane.workspaces.refreshSkillCatalog", refresh), refusedWith("1", "catalog_unavailable"));
    skills.stores.sourceSettingsLoaded = true;
    settle();

    // The payload: both members, both decimal strings, nothing else.
    for (const std::string& payload :
         {std::string(R"({"workspaceId":"1"})"), R"({"workspaceId":1,"expectedWorkspaceEpoch":")" + epoch + R"("})",
          R"({"workspaceId":"1","expectedWorkspaceEpoch":")" + epoch + R"(","extra":true})", std::string("[]")}) {
      EXPECT_EQ(d.call("orvane.workspaces.refreshSkillCatalog", payload), Driven::failed("InvalidBridgePayload"))
          << payload;
    }
    EXPECT_EQ(d.call("orvane.workspaces.refreshSkillCatalog", R"({"workspaceId":"1","expectedWorkspaceEpoch":"+1"})"),
              Driven::failed("InvalidBridgeId"));
    unchanged("refused payloads");

    // Once the application shuts down the refresh is refused before anything else is looked at.
    app.workbench->shuttingDown = 1;
    EXPECT_EQ(d.call("orvane.workspaces.refreshSkillCatalog", refresh), refusedWith("1", "shutting_down"));
    app.workbench->shuttingDown = 0;
    unchanged("shutting down");

    EXPECT_EQ(d.call("orvane.workspaces.refreshSkillCatalog", refresh),
              Driven::ok(R"({"accepted":true,"workspaceId":"1","reason":null})"));
    EXPECT_EQ(skills::findSkillCatalogWorkspace(skills, 1)->scope.generation, generation + 1);
    EXPECT_GT(app.workbench->revision, revision);
    ASSERT_TRUE(awaitWorkspaceCatalog(d, 1));
  });
  EXPECT_EQ(result, "");
}

}  // namespace
}  // namespace app::shell::testing
