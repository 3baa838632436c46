// The skill catalogs of the composed application: appMain over the null platform with a temp
// HOME and state root, the real engine, the page's calls through the real router.
#include "app/shell/skill_composition.h"

#include <fcntl.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include <unistd.h>

#include <gtest/gtest.h>

#include "app/shell/driven_primary_test.h"
#include "app/shell/skill_road_test.h"
#include "app/commands/worker_pool_shutdown.h"
#include "app/skill_leases/skill_catalog_leases.h"
#include "app/stores/compose.h"
#include "app/stores/job_queue.h"
#include "app/tasks/runtime/session_release.h"
#include "app/tasks/runtime/task_session.h"

namespace app::shell::testing {
namespace {

namespace fs = std::filesystem;

using namespace skill_road;

// The value of a top-level member of the snapshot, as written.
std::string member(Driven& d, std::string_view key) {
  static std::string buffer(1 << 22, '\0');
  auto text = snapshot::buildWorkbenchSnapshot(d.app().snapshot, buffer.data(), buffer.size());
  EXPECT_TRUE(text.has_value());
  if (!text) return "";
  const std::string doc(*text);
  const std::string opener = "\"" + std::string(key) + "\":";
  const auto at = doc.find(opener);
  if (at == std::string::npos) return "";
  // The value runs to the matching close of its first brace.
  std::size_t depth = 0, i = at + opener.size();
  const std::size_t start = i;
  bool inString = false;
  for (; i < doc.size(); ++i) {
    const char c = doc[i];
    if (inString) {
      if (c == '\\') ++i;
      else if (c == '"') inString = false;
      continue;
    }
    if (c == '"') inString = true;
    else if (c == '{' || c == '[') ++depth;
    else if ((c == '}' || c == ']') && --depth == 0) return doc.substr(start, i + 1 - start);
    else if (depth == 0 && c == ',') return doc.substr(start, i - start);
  }
  return doc.substr(start);
}

TEST(SkillComposition, ThePersonalCatalogIsLoadedShownChangedAndGivenBack) {
  TestHome home;
  writeFile(home.dir.file(".agents/skills/foo/SKILL.md"), "Foo.\n");
  const std::string enablement = home.stateRoot() + "/workbench/skill-enablement.json";
  const std::string result = runDriven(home, [&](Driven& d) {
    ASSERT_EQ(d.start(), ui::PlatformError::Success);
    ASSERT_TRUE(d.app().skills.composed);
    ASSERT_NE(d.call("orvane.events.connect", kConnect).find("\"generation\":\"1\""), std::string::npos);
    ASSERT_TRUE(awaitPersonalCatalog(d));
    const skills::SkillCatalogSlot& slot = d.app().skills.state->catalogs.personal.slot;
    const std::string revision(slot.catalog.revision);
    const std::string skillId(slot.catalog.skills[0].skillId);
    EXPECT_EQ(member(d, "skillCatalog"),
              "{\"availability\":\"ready\",\"redacted\":false,\"revision\":\"" + revision +
                  "\",\"selectionRevision\":\"1\",\"skills\":[{\"skillId\":\"" + skillId +
                  "\",\"invocationName\":\"foo\",\"displayName\":\"foo\",\"description\":\"\",\"argumentNames\":[],"
                  "\"maxValues\":64,\"enabled\":true}],\"issues\":[]}");
    const std::string management = member(d, "skillManagement");
    EXPECT_NE(management.find("\"assets\":[{\"installId\":null,\"sourceKind\":\"external\",\"scope\":{\"kind\":"
                              "\"personal\",\"workspaceId\":null},\"origin\":{\"ecosystem\":\"agents\",\"scope\":"
                              "\"personal\"},\"managementState\":\"externally_managed\""),
              std::string::npos)
        << management;
    EXPECT_NE(management.find("{\"sourceId\":\"compat.zoziri.user\",\"state\":\"disabled\",\"reason\":null}"),
              std::string::npos);
    EXPECT_EQ(skills::outstandingCatalogLeases(*d.app().host), 1u);

    // A refresh replaces the catalog; the lease count stays one.
    EXPECT_EQ(d.call("orvane.skills.refreshCatalog", "{}"), Driven::ok(R"({"accepted":true,"reason":null})"));
    EXPECT_EQ(d.call("orvane.skills.refreshCatalog", R"({"x":1})"), Driven::failed("InvalidBridgePayload"));
    ASSERT_TRUE(awaitPersonalCatalog(d));
    EXPECT_EQ(skills::outstandingCatalogLeases(*d.app().host), 1u);
    // Another window is refused by the entry guards.
    EXPECT_EQ(d.call("orvane.skills.refreshCatalog", "{}", 2), Driven::failed("EventWindowMismatch"));

    const std::string rev(d.app().skills.state->catalogs.personal.slot.catalog.revision);
    EXPECT_EQ(d.call("orvane.skills.setEnabled",
                     R"({"skillPolicyKey":"foo","scope":"personal","state":"disabled","workspaceId":null,)"
                     R"("expectedWorkspaceEpoch":null,"expectedCatalogRevision":")" +
                         rev + R"(","expectedSelectionRevision":"1"})"),
              Driven::ok(R"({"applied":true,"selectionRevision":"2","reason":null})"));
    std::ifstream in(enablement);
    const std::string file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_NE(file.find("\"foo\""), std::string::npos) << file;
    EXPECT_NE(member(d, "skillCatalog").find("\"enabled\":false"), std::string::npos);

    // Turning the zoziri sources on reaches the next load.
    writeFile(home.dir.file(".zoziri/skills/bar/SKILL.md"), "Bar.\n");
    const std::string sourcesReply =
        d.call("orvane.skills.setSourceEnabled", R"({"sourceId":"zoziri","enabled":true,"expectedRevision":"1"})");
    EXPECT_EQ(sourcesReply, Driven::ok(R"({"applied":true,"revision":"2","reason":null})"));
    // The change's own pump asks for the emptied catalog at once, before any wake.
    {
      const skills::SkillCatalogScope& personal = d.app().skills.state->catalogs.personal;
      EXPECT_FALSE(personal.refreshDue);
      EXPECT_NE(personal.job, nullptr);
      EXPECT_EQ(personal.availability, skills::CatalogAvailability::loading);
    }
    ASSERT_TRUE(awaitPersonalCatalog(d));
    EXPECT_NE(member(d, "skillCatalog").find("\"invocationName\":\"bar\""), std::string::npos);
    EXPECT_NE(member(d, "skillManagement").find("{\"sourceId\":\"compat.zoziri.user\",\"state\":\"checked\""),
              std::string::npos);
    EXPECT_EQ(skills::outstandingCatalogLeases(*d.app().host), 1u);

    // The shutdown gives every lease back before the engine is drained.
    EXPECT_EQ(d.stop(), ui::PlatformError::Success);
    EXPECT_TRUE(d.app().stopped);
  });
  EXPECT_EQ(result, "");
}

// The two source methods pass the entry guards in their order, the first failing one deciding;
// a refused call leaves the guard's count as it was and reaches neither the settings nor the
// page's revision.
TEST(SkillComposition, TheSourceMethodsPassTheEntryGuardsInTheirOrder) {
  TestHome home;
  const std::string sources = home.stateRoot() + "/workbench/skill-sources.json";
  const auto read = [&] {
    std::ifstream in(sources);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  };
  const std::string result = runDriven(home, [&](Driven& d) {
    ASSERT_EQ(d.start(), ui::PlatformError::Success);
    ASSERT_TRUE(d.app().skills.composed);
    snapshot::SnapshotBridgeContext& bridge = *d.app().skills.bridge;
    ASSERT_NE(bridge.inFlight, nullptr);
    std::uint64_t& inFlight = *bridge.inFlight;  // the page connection's count
    const std::string file = read();
    ASSERT_FALSE(file.empty());
    const struct {
      std::string_view method, payload;
    } calls[] = {
        {"orvane.skills.setSourceEnabled", R"({"sourceId":"zoziri","enabled":true,"expectedRevision":"1"})"},
        {"orvane.skills.recoverSourceSettings", R"({"expectedRecoveryToken":"1","action":"reread"})"},
    };
    for (const auto& call : calls) {
      SCOPED_TRACE(call.method);
      const std::uint64_t revision = d.app().workbench->revision;
      // Stopping, at the count's largest value and not connected: the first guard decides.
      bridge.bridgeState = 0;
      inFlight = UINT64_MAX;
      EXPECT_EQ(d.call(call.method, call.payload, 2), Driven::failed("BridgeStopping"));
      bridge.bridgeState = 1;
      EXPECT_EQ(d.call(call.method, call.payload, 2), Driven::failed("BridgeCallbackCapacity"));
      EXPECT_EQ(inFlight, UINT64_MAX);
      inFlight = 0;
      EXPECT_EQ(d.call(call.method, call.payload, 2), Driven::failed("NoConnection"));
      EXPECT_EQ(inFlight, 0u);
      ASSERT_NE(d.call("orvane.events.connect", kConnect).find("\"accepted\":true"), std::string::npos);
      const std::uint64_t generation = bridge.connection.generation;
      bridge.connection.generation = 0;
      EXPECT_EQ(d.call(call.method, call.payload, 2), Driven::failed("StaleConnection"));
      bridge.connection.generation = generation;
      for (const std::uint64_t window : {std::uint64_t{0}, std::uint64_t{2}}) {
        EXPECT_EQ(d.call(call.method, call.payload, window), Driven::failed("EventWindowMismatch"));
      }
      // Past the guards, a bad payload is refused before anything is read.
      EXPECT_EQ(d.call(call.method, "{}"), Driven::failed("InvalidBridgePayload"));
      EXPECT_EQ(inFlight, 0u);
      EXPECT_EQ(read(), file);
      EXPECT_EQ(d.app().workbench->revision, revision);
      ASSERT_NE(d.call("orvane.events.disconnect", R"({"generation":")" + std::to_string(generation) + R"("})")
                    .find("\"ok\":true"),
                std::string::npos);
    }
    // Through every guard the command runs.
    ASSERT_NE(d.call("orvane.events.connect", kConnect).find("\"accepted\":true"), std::string::npos);
    EXPECT_EQ(d.call(calls[0].method, calls[0].payload), Driven::ok(R"({"applied":true,"revision":"2","reason":null})"));
    EXPECT_NE(read().find("\"revision\":2,"), std::string::npos);
    EXPECT_EQ(inFlight, 0u);
    EXPECT_EQ(d.stop(), ui::PlatformError::Success);
  });
  EXPECT_EQ(result, "");
}

// A state root whose "workbench" folder cannot be opened (a file stands in its place) still
// starts: the skill stores are composed with both store files unread and the source settings
// unavailable, and the source commands say so.
TEST(SkillComposition, WithoutItsStoreFolderTheSkillStoresAreUnreadAndTheSourcesUnavailable) {
  TestHome home;
  fs::create_directories(home.stateRoot());
  std::ofstream(home.stateRoot() + "/workbench") << "not a folder";
  const std::string result = runDriven(home, [&](Driven& d) {
    ASSERT_EQ(d.start(), ui::PlatformError::Success);
    ASSERT_TRUE(d.app().skills.composed);
    const std::string management = member(d, "skillManagement");
    EXPECT_EQ(management.rfind(R"({"availability":"read_failed","enablementAvailability":"read_failed",)"
                               R"("sourceSettings":{"revision":null,"health":"unavailable",)",
                               0),
              0u)
        << management;
    ASSERT_NE(d.call("orvane.events.connect", kConnect).find("\"accepted\":true"), std::string::npos);
    EXPECT_EQ(d.call("orvane.skills.setSourceEnabled", R"({"sourceId":"codex","enabled":true,"expectedRevision":"1"})"),
              Driven::ok(R"({"applied":false,"revision":null,"reason":"source_settings_unavailable"})"));
    EXPECT_EQ(d.call("orvane.skills.recoverSourceSettings", R"({"expectedRecoveryToken":"1","action":"reread"})"),
              Driven::ok(R"({"applied":false,"revision":null,"reason":"recovery_not_allowed"})"));
    EXPECT_EQ(d.stop(), ui::PlatformError::Success);
  });
  EXPECT_EQ(result, "");
}

// HOME as users have it, with a trailing slash or through a link to the real folder, names the
// same home: its personal skills are loaded from the home folder's real path.
TEST(SkillComposition, AHomeGivenWithATrailingSlashOrThroughALinkStillHasItsPersonalSkills) {
  for (const bool throughLink : {false, true}) {
    SCOPED_TRACE(throughLink ? "through a link" : "with a trailing slash");
    TestHome home;
    writeFile(home.dir.file(".agents/skills/foo/SKILL.md"), "Foo.\n");
    if (throughLink) {
      const std::string link = home.dir.file("run/home-link");
      ASSERT_EQ(::symlink(home.dir.path().c_str(), link.c_str()), 0);
      home.env.set("HOME", link);
    } else {
      home.env.set("HOME", home.dir.path() + "/");
    }
    const std::string result = runDriven(home, [&](Driven& d) {
      ASSERT_EQ(d.start(), ui::PlatformError::Success);
      ASSERT_TRUE(d.app().skills.composed);
      ASSERT_NE(d.call("orvane.events.connect", kConnect).find("\"generation\":\"1\""), std::string::npos);
      ASSERT_TRUE(awaitPersonalCatalog(d));
      EXPECT_NE(member(d, "skillCatalog").find("\"invocationName\":\"foo\""), std::string::npos)
          << member(d, "skillCatalog");
      EXPECT_EQ(d.stop(), ui::PlatformError::Success);
    });
    EXPECT_EQ(result, "");
  }
}

// The catalog the application's pump takes in is held to the Workbench budget and charged to
// it: one that does not fit leaves the catalog as it was, and one that fits moves the budget's
// use by exactly the difference between the two catalogs.
TEST(SkillComposition, AHarvestedCatalogIsChargedToTheWorkbenchBudget) {
  TestHome home;
  writeFile(home.dir.file(".agents/skills/foo/SKILL.md"), "Foo.\n");
  const std::string result = runDriven(home, [&](Driven& d) {
    ASSERT_EQ(d.start(), ui::PlatformError::Success);
    ASSERT_TRUE(d.app().skills.composed);
    ASSERT_NE(d.call("orvane.events.connect", kConnect).find("\"generation\":\"1\""), std::string::npos);
    ASSERT_TRUE(awaitPersonalCatalog(d));
    Workbench& wb = *d.app().workbench;
    const skills::SkillCatalogSlot& slot = d.app().skills.state->catalogs.personal.slot;
    const std::uint64_t first = slot.charge;
    ASSERT_GT(first, 0u);
    ASSERT_EQ(slot.catalog.skillCount, 1u);

    // A second skill makes the next catalog larger than the room the budget has left.
    writeFile(home.dir.file(".agents/skills/bar/SKILL.md"), "Bar, a skill with a longer description.\n");
    const std::uint64_t limit = wb.limits.budgetLimit;
    wb.limits.budgetLimit = wb.budgetUsed;
    EXPECT_EQ(d.call("orvane.skills.refreshCatalog", "{}"), Driven::ok(R"({"accepted":true,"reason":null})"));
    ASSERT_TRUE(awaitPersonalCatalog(d));
    EXPECT_EQ(slot.catalog.skillCount, 1u);
    EXPECT_EQ(slot.charge, first);

    // With room again it is taken in and charged in place of the first.
    wb.limits.budgetLimit = limit;
    const std::uint64_t used = wb.budgetUsed;
    EXPECT_EQ(d.call("orvane.skills.refreshCatalog", "{}"), Driven::ok(R"({"accepted":true,"reason":null})"));
    ASSERT_TRUE(awaitPersonalCatalog(d));
    ASSERT_EQ(slot.catalog.skillCount, 2u);
    EXPECT_GT(slot.charge, first);
    EXPECT_EQ(wb.budgetUsed, used - first + slot.charge);
    EXPECT_EQ(d.stop(), ui::PlatformError::Success);
  });
  EXPECT_EQ(result, "");
}

TEST(SkillComposition, AChosenWorkspaceGetsItsOwnCatalogAndRefresh) {
  TestHome home;
  const std::string result = runWithChosenWorkspace(
      home,
      [&](Driven& d) {
        const WorkspaceRow& row = d.app().workbench->workspaces[0];
        const std::string workspaces = member(d, "workspaces");
        EXPECT_NE(workspaces.find("\"invocationName\":\"foo\""), std::string::npos) << workspaces;
        EXPECT_NE(workspaces.find("\"invocationName\":\"lint\""), std::string::npos) << workspaces;
        EXPECT_NE(workspaces.find("\"skillSourceDiscovery\":[{\"sourceId\":\"agents.user.default\",\"state\":"
                                  "\"checked\",\"reason\":null},{\"sourceId\":\"agents.workspace.default\",\"state\":"
                                  "\"checked\",\"reason\":null},{\"sourceId\":\"compat.zoziri.user\",\"state\":"
                                  "\"disabled\",\"reason\":null},{\"sourceId\":\"compat.zoziri.workspace\",\"state\":"
                                  "\"disabled\",\"reason\":null},{\"sourceId\":\"compat.codex.user\",\"state\":"
                                  "\"disabled\",\"reason\":null},{\"sourceId\":\"compat.codex.workspace\",\"state\":"
                                  "\"disabled\",\"reason\":null}]"),
                  std::string::npos)
            << workspaces;
        // lint is the workspace's own: a project element with the project origin.
        const std::string management = member(d, "skillManagement");
        EXPECT_NE(management.find("\"scope\":{\"kind\":\"project\",\"workspaceId\":\"1\"},\"origin\":{\"ecosystem\":"
                                  "\"agents\",\"scope\":\"project\"},\"managementState\":\"externally_managed\""),
                  std::string::npos)
            << management;
        EXPECT_EQ(skills::outstandingCatalogLeases(*d.app().host), 2u);
        // The registry slot carries the engine catalog for the task sessions to bind.
        const WorkspaceSkillSlot& slot = d.app().workbench->workspaceCompanions[0];
        EXPECT_EQ(slot.catalogState, 2);
        EXPECT_EQ(slot.skillCatalog, skills::findSkillCatalogWorkspace(*d.app().skills.state, 1)->scope.slot.lease->catalog);
        EXPECT_EQ(slot.skillCatalogRuntime, static_cast<void*>(d.app().host->runtime));
        // And the application's marked copy a task's skill policy and listing are taken from.
        const skills::SkillCatalogSlot& held = skills::findSkillCatalogWorkspace(*d.app().skills.state, 1)->scope.slot;
        EXPECT_EQ(slot.skillCatalogCopy, &held.catalog);
        EXPECT_EQ(slot.skillSelectionRevision, held.selectionRevision);
        EXPECT_EQ(slot.skillSelectionRevision, 1u);

        const std::string epoch = std::to_string(row.epoch);
        EXPECT_EQ(d.call("orvane.workspaces.refreshSkillCatalog",
                         R"({"workspaceId":"1","expectedWorkspaceEpoch":")" + epoch + R"("})"),
                  Driven::ok(R"({"accepted":true,"workspaceId":"1","reason":null})"));
        ASSERT_TRUE(awaitWorkspaceCatalog(d, 1));
        EXPECT_EQ(d.call("orvane.workspaces.refreshSkillCatalog",
                         R"({"workspaceId":"1","expectedWorkspaceEpoch":")" + std::to_string(row.epoch + 1) + R"("})"),
                  Driven::ok(R"({"accepted":false,"workspaceId":"1","reason":"workspace_changed"})"));
        EXPECT_EQ(d.call("orvane.workspaces.refreshSkillCatalog", R"({"workspaceId":"01","expectedWorkspaceEpoch":"1"})"),
                  Driven::failed("InvalidBridgeId"));
        EXPECT_EQ(skills::outstandingCatalogLeases(*d.app().host), 2u);
      });
  EXPECT_EQ(result, "");
}

// A project change of a skill names a workspace the registry holds as a manual one, listed and
// available, at its epoch: any other is refused with its word before the enablement document or
// the catalog is looked at, and the one that passes writes its override and marks the catalog.
TEST(SkillComposition, AProjectChangeOfASkillNeedsAManualListedAvailableWorkspaceAtItsEpoch) {
  TestHome home;
  const std::string enablement = home.stateRoot() + "/workbench/skill-enablement.json";
  const std::string result = runWithChosenWorkspace(home, [&](Driven& d) {
    ComposedApplication& app = d.app();
    WorkspaceRow& row = app.workbench->workspaces[0];
    const auto slot = [&]() -> const skills::SkillCatalogSlot& {
      return skills::findSkillCatalogWorkspace(*app.skills.state, 1)->scope.slot;
    };
    const auto lint = [&]() -> const skills::SkillEntry* {
      for (const skills::SkillEntry& e : slot().catalog.skillSpan())
        if (e.invocationName == "lint") return &e;
      return nullptr;
    };
    ASSERT_NE(lint(), nullptr);
    const std::string key(lint()->skillPolicyKey);
    const auto fileText = [&] {
      std::ifstream in(enablement);  // absent: empty
      return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    };
    const auto change = [&](std::string_view id, std::uint64_t epoch) {
      return d.call("orvane.skills.setEnabled",
                    R"({"skillPolicyKey":")" + key + R"(","scope":"project","state":"disabled","workspaceId":")" +
                        std::string(id) + R"(","expectedWorkspaceEpoch":")" + std::to_string(epoch) +
                        R"(","expectedCatalogRevision":")" + std::string(slot().catalog.revision) +
                        R"(","expectedSelectionRevision":")" + std::to_string(slot().selectionRevision) + R"("})");
    };
    const std::string unavailable =
        Driven::ok(R"({"applied":false,"selectionRevision":null,"reason":"workspace_unavailable"})");
    struct Case {
      const char* name;
      std::uint8_t WorkspaceRow::*field;
      std::uint8_t value;
    };
    for (const Case& c : {Case{"an automatic workspace", &WorkspaceRow::automatic, 1},
                          Case{"a workspace no longer listed", &WorkspaceRow::visible, 0},
                          Case{"a folder not confirmed", &WorkspaceRow::availability, 2}}) {
      SCOPED_TRACE(c.name);
      const std::uint8_t kept = row.*c.field;
      row.*c.field = c.value;
      EXPECT_EQ(change("1", row.epoch), unavailable);
      row.*c.field = kept;
      (void)d.call("orvane.workbench.snapshot", "null");
      ASSERT_TRUE(awaitWorkspaceCatalog(d, 1));
    }
    EXPECT_EQ(change("9", row.epoch), unavailable);
    EXPECT_EQ(change("1", row.epoch + 1),
              Driven::ok(R"({"applied":false,"selectionRevision":null,"reason":"workspace_changed"})"));
    EXPECT_EQ(fileText().find(key), std::string::npos) << "a refusal writes nothing";
    ASSERT_TRUE(lint()->enabled);

    const std::uint64_t before = slot().selectionRevision;
    EXPECT_EQ(change("1", row.epoch), Driven::ok(R"({"applied":true,"selectionRevision":")" +
                                                 std::to_string(before + 1) + R"(","reason":null})"));
    const std::string file = fileText();
    EXPECT_NE(file.find("\"workspace_id\":1,"), std::string::npos) << file;
    EXPECT_NE(file.find(key), std::string::npos) << file;
    EXPECT_FALSE(lint()->enabled);
  });
  EXPECT_EQ(result, "");
}

// An automatic workspace's catalog is refreshed only while the task that owns it may go on:
// an owner whose session is open is accepted; one about to close, one without a session, and
// an owner that is gone are "workspace_unavailable", and nothing is asked of the catalog.
TEST(SkillComposition, AnAutomaticWorkspaceIsRefreshedOnlyWhileItsOwningTaskMayGoOn) {
  TestHome home;
  const std::string result = runWithChosenWorkspace(home, [&](Driven& d) {
    ComposedApplication& app = d.app();
    WorkspaceRow& row = app.workbench->workspaces[0];
    TaskSlot* created = createWorkspaceTask(d);
    ASSERT_NE(created, nullptr);
    TaskSlot& task = *created;
    ASSERT_EQ(taskSessionState(task), 1) << "an open session";
    ASSERT_TRUE(awaitWorkspaceCatalog(d, 1)) << "the catalog the new task asked for";
    row.automatic = 1;
    row.owningTask = task.id;
    ASSERT_TRUE(awaitWorkspaceCatalog(d, 1)) << "the catalog of the workspace as its owner's";
    const std::string refresh = R"({"workspaceId":"1","expectedWorkspaceEpoch":")" + std::to_string(row.epoch) + R"("})";
    const std::string refused = Driven::ok(R"({"accepted":false,"workspaceId":"1","reason":"workspace_unavailable"})");
    EXPECT_EQ(d.call("orvane.workspaces.refreshSkillCatalog", refresh),
              Driven::ok(R"({"accepted":true,"workspaceId":"1","reason":null})"));
    ASSERT_TRUE(awaitWorkspaceCatalog(d, 1));
    const std::uint64_t generation = skills::findSkillCatalogWorkspace(*app.skills.state, 1)->scope.generation;
    task.closeRequested = 1;
    EXPECT_EQ(d.call("orvane.workspaces.refreshSkillCatalog", refresh), refused);
    task.closeRequested = 0;
    const auto session = task.session.present;
    task.session.present = 0;  // as a task whose session is still to be restored
    EXPECT_EQ(d.call("orvane.workspaces.refreshSkillCatalog", refresh), refused);
    task.session.present = session;
    row.owningTask = task.id + 100;
    EXPECT_EQ(d.call("orvane.workspaces.refreshSkillCatalog", refresh), refused);
    EXPECT_EQ(skills::findSkillCatalogWorkspace(*app.skills.state, 1)->scope.generation, generation);
    row.owningTask = task.id;
    row.automatic = 0;
  }, true);
  EXPECT_EQ(result, "");
}

// The worker pool's second half releases the loaded catalogs, the personal one and the
// workspace's: their copies freed, their bytes back in the state's budget, and the workspace's
// registry slot no longer naming an engine catalog or a copy.
TEST(SkillComposition, TheWorkerPoolShutdownReleasesThePersonalAndTheWorkspaceCatalogs) {
  TestHome home;
  const std::string result = runWithChosenWorkspace(
      home,
      [&](Driven& d) {
        ComposedApplication& app = d.app();
        const skills::SkillCatalogSlot& personal = app.skills.state->catalogs.personal.slot;
        const skills::SkillCatalogSlot& own = skills::findSkillCatalogWorkspace(*app.skills.state, 1)->scope.slot;
        const std::uint64_t charged = personal.charge + own.charge;
        ASSERT_NE(personal.charge, 0u);
        ASSERT_NE(own.charge, 0u);
        const std::uint64_t used = app.workbench->budgetUsed;
        const WorkspaceSkillSlot& slot = app.workbench->workspaceCompanions[0];
        ASSERT_EQ(slot.catalogState, 2);

        EXPECT_EQ(workerPoolShutdown(app.tasks), 0);
        EXPECT_FALSE(personal.ready());
        EXPECT_FALSE(own.ready());
        EXPECT_EQ(app.workbench->budgetUsed, used - charged);
        EXPECT_EQ(slot.catalogState, 1) << "released";
        EXPECT_EQ(slot.skillCatalog, nullptr);
        EXPECT_EQ(slot.skillCatalogRuntime, nullptr);
        EXPECT_EQ(slot.skillCatalogCopy, nullptr);
        EXPECT_EQ(skills::outstandingCatalogLeases(*app.host), 0u);
        EXPECT_EQ(d.stop(), ui::PlatformError::Success);
      });
  EXPECT_EQ(result, "");
}

// The worker pool's second half closes what no Run needs any more: the held automatic
// workspace root and the skill catalogs, whose leases all go back before the engine is drained.
TEST(SkillComposition, TheWorkerPoolShutdownGivesTheCatalogLeasesBackAndClosesTheAutomaticRoot) {
  TestHome home;
  writeFile(home.dir.file(".agents/skills/foo/SKILL.md"), "Foo.\n");
  const std::string result = runDriven(home, [&](Driven& d) {
    ASSERT_EQ(d.start(), ui::PlatformError::Success);
    ASSERT_TRUE(awaitPersonalCatalog(d));
    ComposedApplication& app = d.app();
    EXPECT_EQ(skills::outstandingCatalogLeases(*app.host), 1u);
    AutomaticRootState& root = app.workbench->stores->automaticRoot;
    ASSERT_EQ(root.hasHeld, 1);
    const int held = root.held.fd;
    ASSERT_GE(held, 0);
    EXPECT_EQ(workerPoolShutdown(app.tasks), 0);
    EXPECT_EQ(skills::outstandingCatalogLeases(*app.host), 0u);
    EXPECT_EQ(root.hasHeld, 0);
    EXPECT_EQ(::fcntl(held, F_GETFD), -1);
    EXPECT_EQ(d.stop(), ui::PlatformError::Success);
    EXPECT_TRUE(app.stopped);
  });
  EXPECT_EQ(result, "");
}

// A catalog job's lease, held on its worker until its queue begins to close, then taken from the
// session host: the job is in flight, with the host in reach, whenever the shutdown starts.
struct HeldLease {
  skills::SkillCatalogLeaseProvider real;
  JobQueue* queue = nullptr;
  std::atomic<bool> arrived{false};
  std::atomic<bool> acquired{false};
  std::atomic<bool> queueClosed{false};

  static skills::SkillCatalogLeaseResult acquire(void* context, const skills::SkillCatalogRequest& request) noexcept {
    auto& h = *static_cast<HeldLease*>(context);
    h.arrived = true;
    for (int i = 0; i < 600'000 && jobQueueHasRoom(h.queue); ++i) std::this_thread::sleep_for(std::chrono::microseconds(100));
    h.queueClosed = !jobQueueHasRoom(h.queue);
    skills::SkillCatalogLeaseResult r = h.real.acquire(h.real.context, request);
    h.acquired = r.ok();
    return r;
  }
  static void release(void* context, skills::SkillCatalogLease* lease) noexcept {
    auto& h = *static_cast<HeldLease*>(context);
    h.real.release(h.real.context, lease);
  }
};

// The shutdown with a catalog job in flight at its lease: the job is let go and joined before the
// engine is drained and the session host freed, the lease it took goes back, and the shutdown
// ends without an error (no CatalogLeasesOutstanding, no use of a freed host).
TEST(SkillComposition, TheShutdownJoinsACatalogJobHeldAtItsLeaseBeforeTheSessionHostGoes) {
  TestHome home;
  writeFile(home.dir.file(".agents/skills/foo/SKILL.md"), "Foo.\n");
  HeldLease held;
  SessionHost* host = nullptr;
  const std::string result = runDriven(home, [&](Driven& d) {
    ASSERT_EQ(d.start(), ui::PlatformError::Success);
    ASSERT_TRUE(awaitPersonalCatalog(d));
    ComposedApplication& app = d.app();
    host = app.host;
    skills::SkillManagementState& state = *app.skills.state;
    held.real = state.catalogs.leases;
    held.queue = app.workbench->stores->queues[kQ1];
    state.catalogs.leases = {&held, &HeldLease::acquire, &HeldLease::release};
    skills::requestPersonalSkillCatalogNow(state);
    for (int i = 0; i < 50'000 && !held.arrived; ++i) std::this_thread::sleep_for(std::chrono::microseconds(200));
    ASSERT_TRUE(held.arrived) << "the catalog job never reached its lease";
    EXPECT_EQ(d.stop(), ui::PlatformError::Success);
    EXPECT_TRUE(held.queueClosed) << "the shutdown ended with the job still held";
    EXPECT_TRUE(held.acquired) << "the job's lease was refused though the engine was still up";
    EXPECT_EQ(skills::outstandingCatalogLeases(*host), 0u);
    EXPECT_TRUE(app.stopped);
  });
  EXPECT_EQ(result, "");
}

// What imports cut off by a kill left (an unpacked package in the staging folder, an install
// candidate in the personal skills folder) is gone once the application has started; the
// installed skill stays.
TEST(SkillComposition, TheStartSweepsWhatACutImportLeft) {
  TestHome home;
  const std::string hex = "0123456789abcdef0123456789abcdef";
  const fs::path preview = home.stateRoot() + "/workbench/skill-staging/.skill-preview-" + hex;
  const fs::path candidate = home.dir.file(".agents/skills/.skill-candidate-" + hex);
  writeFile(preview / "foo/SKILL.md", "Half.\n");
  writeFile(candidate / "SKILL.md", "Half.\n");
  writeFile(home.dir.file(".agents/skills/foo/SKILL.md"), "Foo.\n");
  const std::string result = runDriven(home, [&](Driven& d) {
    ASSERT_EQ(d.start(), ui::PlatformError::Success);
    EXPECT_FALSE(fs::exists(fs::symlink_status(preview)));
    EXPECT_FALSE(fs::exists(fs::symlink_status(candidate)));
    EXPECT_TRUE(fs::exists(home.dir.file(".agents/skills/foo/SKILL.md")));
  });
  EXPECT_EQ(result, "");
}

// While the management store cannot be read (here its file is a folder), the records that name
// install candidates are unknown: the start leaves a candidate in the personal skills folder
// where it is, and still clears the staging folder's unpacks.
TEST(SkillComposition, TheStartKeepsCandidatesWhileTheManagementStoreIsUnread) {
  TestHome home;
  const std::string hex = "0123456789abcdef0123456789abcdef";
  const fs::path preview = home.stateRoot() + "/workbench/skill-staging/.skill-preview-" + hex;
  const fs::path candidate = home.dir.file(".agents/skills/.skill-candidate-" + hex);
  writeFile(preview / "foo/SKILL.md", "Half.\n");
  writeFile(candidate / "SKILL.md", "Half.\n");
  fs::create_directories(home.stateRoot() + "/workbench/skill-management.json");
  const std::string result = runDriven(home, [&](Driven& d) {
    ASSERT_EQ(d.start(), ui::PlatformError::Success);
    EXPECT_NE(d.app().skills.state->stores.managementHealth, skills::SkillStoreHealth::ready);
    EXPECT_TRUE(fs::exists(candidate / "SKILL.md"));
    EXPECT_FALSE(fs::exists(fs::symlink_status(preview)));
  });
  EXPECT_EQ(result, "");
}

}  // namespace
}  // namespace app::shell::testing
