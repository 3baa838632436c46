// The refusals of the skill detail and export commands in the composed application, on one
// installed personal skill: the asset's state and recovery record, the chosen folder, a package
// write that fails, and the folder choice that comes before any look-up.
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "app/base/io.h"
#include "app/shell/driven_primary_test.h"
#include "app/shell/skill_road_test.h"
#include "app/skills/skill_commands.h"
#include "app/skills/skill_commands_internal.h"
#include "app/skills/skill_management_store.h"
#include "tests/support/zip_builder.h"

namespace app::shell::testing {
namespace {

namespace fs = std::filesystem;
using ui::null_platform::DialogAnswer;
using ui::null_platform::queueDialogAnswer;

constexpr std::string_view kConnect = R"({"contractId":"orvane.renderer-bridge","contractRevision":1})";
const std::string kDefinition = "---\nname: pdf-tools\ndescription: Read PDFs\n---\nRead PDF files.\n";
const std::string kInstall =
    R"({"previewId":"1","scope":"personal","workspaceId":null,"expectedWorkspaceEpoch":null,"allowReplace":false})";

using skill_road::cancel;
using skill_road::paths;
using skill_road::settle;


std::string unavailable(std::string_view reason) {
  return Driven::ok(R"({"available":false,"definition":null,"fileCount":0,"totalBytes":0,"reason":")" +
                    std::string(reason) + "\"}");
}
std::string notExported(std::string_view reason) {
  return Driven::ok(R"({"exported":false,"fileName":null,"reason":")" + std::string(reason) + "\"}");
}

TEST(SkillExport, RefusalsLeaveNoPackageBehind) {
  TestHome home;
  const std::string pkg = home.dir.file("in/pdf-tools.zip");
  fs::create_directories(fs::path(pkg).parent_path());
  {
    testing_support::ZipBuilder zip;
    zip.file("pdf-tools/SKILL.md", kDefinition).file("pdf-tools/notes.txt", "n");
    std::ofstream(pkg, std::ios::binary) << zip.build();
  }
  const std::string out = home.dir.file("out");
  fs::create_directories(out);
  const std::string exported = out + "/pdf-tools.skill";
  const std::string result = runDriven(
      home,
      [&](Driven& d) {
        ASSERT_EQ(d.start(), ui::PlatformError::Success);
        ASSERT_NE(d.call("orvane.events.connect", kConnect).find("\"generation\":\"1\""), std::string::npos);
        ASSERT_TRUE(settle(d));
        ASSERT_NE(d.call("orvane.skills.chooseImport", R"({"kind":"package"})").find("\"selected\":true"),
                  std::string::npos);
        const std::string installed = d.call("orvane.skills.install", kInstall);
        const auto at = installed.find("\"installId\":\"");
        ASSERT_NE(at, std::string::npos) << installed;
        const std::string id = installed.substr(at + 13, 32);
        ASSERT_TRUE(settle(d));
        const std::string arg = R"({"installId":")" + id + R"("})";
        skills::SkillManagementState& state = *d.app().skills.state;
        skills::SkillAssetRecord* asset =
            skills::findSkillAsset(state.stores.management, *skills::commands_internal::parseInstallIdText(id));
        ASSERT_NE(asset, nullptr);
        const std::string available = d.call("orvane.skills.detail", arg);
        ASSERT_NE(available.find("\"available\":true"), std::string::npos) << available;

        // The folder is chosen before the asset is looked up: an unknown id still asks.
        EXPECT_EQ(d.call("orvane.skills.export", R"({"installId":")" + std::string(32, '0') + R"("})"),
                  notExported("cancelled"));

        // An asset still waiting for its catalog is not exported; its detail is still answered.
        asset->state = skills::SkillAssetState::pendingVerification;
        EXPECT_EQ(d.call("orvane.skills.export", arg), notExported("source_changed"));
        EXPECT_EQ(d.call("orvane.skills.detail", arg), available);
        asset->state = skills::SkillAssetState::ready;

        // An operation in progress hides the asset from both.
        asset->recovery.emplace();
        EXPECT_EQ(d.call("orvane.skills.detail", arg), unavailable("source_changed"));
        EXPECT_EQ(d.call("orvane.skills.export", arg), notExported("source_changed"));
        asset->recovery.reset();

        // A relative folder is refused.
        EXPECT_EQ(d.call("orvane.skills.export", arg), notExported("source_changed"));

        // A package that cannot reach stable storage is deleted, whatever the failure was.
        FaultingIo faulting(state.io);
        faulting.arm(IoOp::fsync, 1, PlatformError::NoSpaceLeft);
        const IoInterface kept = state.io;
        state.io = faulting.io();
        EXPECT_EQ(d.call("orvane.skills.export", arg), notExported("local_storage_failed"));
        state.io = kept;
        EXPECT_EQ(faulting.count(IoOp::fsync), 1u);
        EXPECT_FALSE(fs::exists(exported));

        EXPECT_EQ(d.call("orvane.skills.export", arg),
                  Driven::ok(R"({"exported":true,"fileName":"pdf-tools.skill","reason":null})"));
        ASSERT_TRUE(fs::exists(exported));
        const auto firstSize = fs::file_size(exported);

        // The chosen folder: one path of 1 to 16,384 bytes, else the call fails; a folder that
        // cannot be opened (missing, or a name too long for the file system at the limit) has no
        // word of its own.
        const struct {
          const char* name;
          std::string reply;
        } choices[] = {
            {"a folder that is not there", notExported("export_failed")},
            {"16,384 bytes", notExported("export_failed")},
            {"16,385 bytes", Driven::failed("InvalidBridgePayload")},
            {"an empty path", Driven::failed("InvalidBridgePayload")},
            {"two folders", Driven::failed("InvalidBridgePayload")},
        };
        for (const auto& c : choices) {
          SCOPED_TRACE(c.name);
          EXPECT_EQ(d.call("orvane.skills.export", arg), c.reply);
        }
        EXPECT_EQ(fs::file_size(exported), firstSize);

        // A folder dialog that fails fails the call with the dialog's own error.
        EXPECT_EQ(d.call("orvane.skills.export", arg), Driven::failed("PermissionDenied"));
      },
      [&](ui::null_platform::NullPlatformState& p) {
        queueDialogAnswer(p, paths({pkg}));
        queueDialogAnswer(p, cancel());
        queueDialogAnswer(p, paths({out}));
        queueDialogAnswer(p, paths({out}));
        queueDialogAnswer(p, paths({"out"}));
        queueDialogAnswer(p, paths({out}));
        queueDialogAnswer(p, paths({out}));
        queueDialogAnswer(p, paths({home.dir.file("missing")}));
        queueDialogAnswer(p, paths({"/" + std::string(16'383, 'a')}));
        queueDialogAnswer(p, paths({"/" + std::string(16'384, 'a')}));
        queueDialogAnswer(p, paths({""}));
        queueDialogAnswer(p, paths({out, out}));
        queueDialogAnswer(p, {DialogAnswer::Kind::error, {}, ui::PlatformError::PermissionDenied});
      });
  EXPECT_EQ(result, "");
}

// A project asset in workspace 1: detail and export read its folder in the workspace, and the
// export asks for a folder with its own title and options. The registry's word comes in the
// order listed, same epoch, usable: a workspace that moved to another epoch while it also
// became unusable answers "workspace_changed".
TEST(SkillExport, AProjectAssetIsReadFromItsWorkspaceWhileItKeepsItsEpoch) {
  TestHome home;
  const std::string out = home.dir.file("out");
  fs::create_directories(out);
  const std::string result = skill_road::runWithChosenWorkspace(home, [&](Driven& d) {
    skill_road::writeFile(home.dir.file("w/.agents/skills/pdf-tools/SKILL.md"), kDefinition);
    skills::SkillManagementState& state = *d.app().skills.state;
    skills::SkillAssetRecord a;
    a.installId = {0xab, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
    a.isProject = true;
    a.workspaceId = 1;
    a.targetEntry = "pdf-tools";
    a.installedAt = 1'800'000'000;
    state.stores.management.assets.push_back(a);
    const std::string arg = R"({"installId":"AB0102030405060708090A0B0C0D0E0F"})";
    EXPECT_EQ(d.call("orvane.skills.detail", arg),
              Driven::ok(R"({"available":true,"definition":"---\nname: pdf-tools\ndescription: Read PDFs\n---\nRead PDF files.\n",)"
                         R"("fileCount":1,"totalBytes":)" + std::to_string(kDefinition.size()) + R"(,"reason":null})"));

    queueDialogAnswer(d.platform, paths({out}));
    EXPECT_EQ(d.call("orvane.skills.export", arg),
              Driven::ok(R"({"exported":true,"fileName":"pdf-tools.skill","reason":null})"));
    EXPECT_TRUE(fs::exists(out + "/pdf-tools.skill"));
    const ui::null_platform::DialogRecord& asked = d.platform.lastDialog;
    EXPECT_EQ(asked.title, "Export Skill package");
    EXPECT_EQ(asked.defaultPath, "");
    EXPECT_TRUE(asked.patterns.empty());
    EXPECT_TRUE(asked.allowDirectories);
    EXPECT_FALSE(asked.allowMultiple);

    WorkspaceRow& row = d.app().workbench->workspaces[0];
    ASSERT_EQ(row.id, 1u);
    row.availability = 2;
    EXPECT_EQ(d.call("orvane.skills.detail", arg), unavailable("workspace_unavailable"));
    ++row.epoch;
    EXPECT_EQ(d.call("orvane.skills.detail", arg), unavailable("workspace_changed"));
    // That call's pump took the new epoch in: the next call sees the workspace as it is now.
    EXPECT_EQ(d.call("orvane.skills.detail", arg), unavailable("workspace_unavailable"));
    ++row.epoch;
    queueDialogAnswer(d.platform, paths({home.dir.file("elsewhere")}));
    EXPECT_EQ(d.call("orvane.skills.export", arg), notExported("workspace_changed"));
  });
  EXPECT_EQ(result, "");
}

}  // namespace
}  // namespace app::shell::testing
