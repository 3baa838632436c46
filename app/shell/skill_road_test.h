// Tests only: the started application with the skill catalogs in, for the skill tests that drive
// it through the page's calls: the personal catalog holding "foo" and workspace 1, chosen through
// the folder dialog, holding "lint".
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "app/shell/driven_primary_test.h"
#include "app/shell/skill_composition.h"
#include "app/tasks/runtime/task_session.h"

namespace app::shell::testing::skill_road {

inline constexpr std::string_view kConnect = R"({"contractId":"orvane.renderer-bridge","contractRevision":1})";

inline void writeFile(const std::filesystem::path& p, std::string_view bytes) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p) << bytes;
}

// Wakes the application until the personal catalog's job has been taken in.
inline bool awaitPersonalCatalog(Driven& d) {
  const skills::SkillCatalogScope& p = d.app().skills.state->catalogs.personal;
  for (int i = 0; i < 50'000; ++i) {
    (void)d.wake();
    if (p.job == nullptr && p.slot.ready()) return true;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return false;
}

// Wakes the application until workspace `id`'s catalog has been taken in.
inline bool awaitWorkspaceCatalog(Driven& d, std::uint64_t id) {
  for (int i = 0; i < 50'000; ++i) {
    (void)d.wake();
    const skills::SkillCatalogWorkspace* w = skills::findSkillCatalogWorkspace(*d.app().skills.state, id);
    if (w != nullptr && w->scope.job == nullptr && w->scope.slot.ready()) return true;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return false;
}

// Runs body in a started application connected to the page, whose personal catalog holds "foo"
// and whose workspace 1, chosen through the folder dialog, holds "lint", once both catalogs are
// in. Answers runDriven's result.
inline std::string runWithChosenWorkspace(TestHome& home, const std::function<void(Driven&)>& body,
                                          bool withProvider = false) {
  constexpr std::string_view kProvider = "custom-provider-0123456789abcdef0123456789abcdef";
  if (withProvider) {
    // A ready provider and its key, so that tasks can be made (nothing is ever sent to it).
    EXPECT_TRUE(createDirectories(home.stateRoot()));
    home.dir.write("data/Orvane/models.json",
                   oneCustomProviderModels(kProvider, "zoziri-sonnet-4-5", "http://127.0.0.1:9/v1/messages"));
  }
  writeFile(home.dir.file(".agents/skills/foo/SKILL.md"), "Foo.\n");
  const std::string workspace = home.dir.file("w");
  writeFile(workspace + "/.agents/skills/lint/SKILL.md", "Lint.\n");
  return runDriven(
      home,
      [&](Driven& d) {
        ASSERT_EQ(d.start(), ui::PlatformError::Success);
        ASSERT_NE(d.call("orvane.events.connect", kConnect).find("\"generation\":\"1\""), std::string::npos);
        ASSERT_TRUE(awaitPersonalCatalog(d));
        EXPECT_EQ(d.call("orvane.workspaces.choose", "{}"), Driven::ok(R"({"selected":true,"workspaceId":"1"})"));
        ASSERT_TRUE(awaitWorkspaceCatalog(d, 1));
        body(d);
      },
      [&](ui::null_platform::NullPlatformState& p) {
        if (withProvider) storeCustomProviderKey(p, kProvider, "not-a-real-key");
        ui::null_platform::queueDialogAnswer(p, {ui::null_platform::DialogAnswer::Kind::paths, {workspace}, {}});
      });
}

// The folder dialog's answers a test queues: the chosen paths, or the person cancelling.
inline ui::null_platform::DialogAnswer paths(std::vector<std::string> p) {
  return {ui::null_platform::DialogAnswer::Kind::paths, std::move(p), {}};
}
inline ui::null_platform::DialogAnswer cancel() { return {ui::null_platform::DialogAnswer::Kind::cancel, {}, {}}; }

// Wakes the application until the personal catalog has no job and nothing awaits verification.
inline bool settle(Driven& d) {
  const skills::SkillManagementState& s = *d.app().skills.state;
  for (int i = 0; i < 50'000; ++i) {
    (void)d.wake();
    if (s.catalogs.personal.job == nullptr && s.catalogs.personal.slot.ready() &&
        !s.catalogs.pendingVerification.present) {
      return true;
    }
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return false;
}

// The package the queued dialog answer names, chosen for import and previewed as the first preview.
inline bool previewedAsFirst(Driven& d) {
  return d.call("orvane.skills.chooseImport", R"({"kind":"package"})").find("\"previewId\":\"1\"") != std::string::npos;
}

// A task of the first workspace, bound to the application's execution configuration; null (with
// the failure noted) when it cannot be made.
inline TaskSlot* createWorkspaceTask(Driven& d) {
  ComposedApplication& app = d.app();
  const WorkspaceRow& row = app.workbench->workspaces[0];
  CreateTaskRequest request;
  request.workspaceId = row.id;
  request.workspaceEpoch = row.epoch;
  request.executionId = app.execution.id;
  request.executionRevision = app.execution.revision;
  auto created = createTaskSession(app.tasks, request);
  EXPECT_TRUE(created.has_value()) << errorName(created.error());
  return created.has_value() ? created->task : nullptr;
}

}  // namespace app::shell::testing::skill_road
