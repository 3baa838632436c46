// The skill asset commands in the composed application: appMain over the null platform with a
// temp HOME and state root, the real engine through its entry table, the page's calls through the
// real router, the open dialog answered by the null platform's script.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "app/shell/driven_primary_test.h"
#include "app/shell/skill_road_test.h"
#include "app/skills/skill_commands.h"
#include "app/skills/skill_management_store.h"
#include "app/skills/skill_recovery.h"
#include "app/skills/skill_scan.h"
#include "tests/support/zip_builder.h"

namespace app::shell::testing {
namespace {

namespace fs = std::filesystem;
using ui::null_platform::DialogAnswer;
using ui::null_platform::queueDialogAnswer;

// Payload of the connect call that startAndConnect makes, and that the forked child of the cut
// reimport makes by itself.
constexpr std::string_view kConnect = R"({"contractId":"orvane.renderer-bridge","contractRevision":1})";
// The front matter's name is what the previews answer as invocationName and displayName, and it
// also names the installed folder. The length of the whole text counts too: this is 63 bytes and
// kScript is 19, so a preview or detail of the two files answers totalBytes 82.
const std::string kDefinition = "---\nname: pdf-tools\ndescription: Read PDFs\n---\nRead PDF files.\n";
const std::string kScript = "#!/bin/sh\necho pdf\n";

// Makes the missing parent folders, then replaces whatever the file held. The stream is a
// temporary, so it is closed at the end of its statement and the bytes are in the file before the
// next line runs; the edit of "data.txt" between a preview and its install depends on that.
void writeFile(const fs::path& p, std::string_view bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << bytes;
}
// A file that cannot be opened reads as empty text. installCut uses this to tell a store that has
// no document yet, and a check that some text is absent also holds for a file that is not there.
std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}
// Counts direct entries, names with a leading dot included, so a leftover ".skill-backup-" folder
// raises the count. The iterator throws when the folder does not exist, so a count of 0 means a
// folder that is there and empty.
std::size_t entryCount(const fs::path& p) {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(p)) ++n;
  return n;
}

using skill_road::cancel;
using skill_road::paths;
using skill_road::previewedAsFirst;
using skill_road::settle;

// Starts the application and connects the page as the first events generation.
::testing::AssertionResult startAndConnect(Driven& d) {
  // The two failures carry their own text, and as the function returns an AssertionResult the
  // caller's ASSERT_TRUE prints it and ends the test body there.
  if (const ui::PlatformError e = d.start(); e != ui::PlatformError::Success)
    return ::testing::AssertionFailure() << "start failed: " << static_cast<int>(e);
  const std::string reply = d.call("orvane.events.connect", kConnect);
  // Generation 1 is the first connection of a started application. Each restart in these tests is
  // a new application, so the count begins at 1 again.
  if (reply.find("\"generation\":\"1\"") == std::string::npos)
    return ::testing::AssertionFailure() << "connect answered " << reply;
  return ::testing::AssertionSuccess();
}


// Reads the id out of an answer whose id the test cannot know beforehand. The key includes the
// opening quote of the value, so a refusal with "installId":null does not match and gives "". The
// 32 characters are 16 bytes in hex, which is why callers check the size before they use the id.
std::string installIdOf(const std::string& reply) {
  const std::string key = "\"installId\":\"";
  const auto at = reply.find(key);
  return at == std::string::npos ? "" : reply.substr(at + key.size(), 32);
}

// Builds the page's snapshot from the live state into one 4 MiB buffer (1 << 22 bytes) that is
// kept between calls. The text is copied out, so an earlier result stays valid after the next
// call; a build that gives no text returns "".
std::string snapshotText(Driven& d) {
  static std::string buffer(1 << 22, '\0');
  auto text = snapshot::buildWorkbenchSnapshot(d.app().snapshot, buffer.data(), buffer.size());
  return text ? std::string(*text) : "";
}

// The search goes on one character after each match, so overlapping matches count as well: "aa"
// occurs twice in "aaa". The needle must not be empty.
std::size_t occurrences(const std::string& text, const std::string& needle) {
  std::size_t n = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

// Both entries lie under one top folder, "pdf-tools/". That folder is not part of the skill's own
// paths: the export of the installed skill lists "SKILL.md" and "scripts/run.sh" without it.
std::string package(const std::string& definition, const std::string& script) {
  testing_support::ZipBuilder zip;
  zip.file("pdf-tools/SKILL.md", definition, 8).file("pdf-tools/scripts/run.sh", script);
  return zip.build();
}

// The same text as installPersonal(1), for tests in which the wanted preview is the first of the
// run.
const std::string kInstallPersonal =
    R"({"previewId":"1","scope":"personal","workspaceId":null,"expectedWorkspaceEpoch":null,"allowReplace":false})";

// The id travels as a quoted decimal without leading zeros. The personal scope goes with a null
// workspace and a null epoch; a workspace id beside it is answered with invalid_scope.
std::string installPersonal(std::uint64_t previewId) {
  return R"({"previewId":")" + std::to_string(previewId) +
         R"(","scope":"personal","workspaceId":null,"expectedWorkspaceEpoch":null,"allowReplace":false})";
}

// One skill through its whole life in one application. The steps build on each other: the preview
// id feeds the install, the install id feeds all later calls, and each dialog takes the next
// queued answer, so an added or removed choice shifts the answers of those after it.
TEST(SkillCommands, PreviewInstallVerifyDetailExportAndUninstall) {
  TestHome home;
  const std::string pkg = home.dir.file("in/pdf-tools.zip");
  writeFile(pkg, package(kDefinition, kScript));
  const std::string out = home.dir.file("out");
  fs::create_directories(out);
  const std::string staging = home.stateRoot() + "/workbench/skill-staging";
  const std::string management = home.stateRoot() + "/workbench/skill-management.json";
  const std::string skills = home.dir.file(".agents/skills");
  // 63 + 19 = 82 bytes. The preview counts the package's files and the detail the installed ones,
  // and both have to come to this sum.
  const std::size_t total = kDefinition.size() + kScript.size();
  const std::string result = runDriven(
      home,
      [&](Driven& d) {
        ASSERT_TRUE(startAndConnect(d));
        ASSERT_TRUE(settle(d));

        // The preview: read, then the staging folder is empty again.
        EXPECT_EQ(d.call("orvane.skills.chooseImport", R"({"kind":"package"})"),
                  Driven::ok(R"({"selected":true,"previewId":"1","sourceKind":"local_package",)"
                             R"("invocationName":"pdf-tools","displayName":"pdf-tools","description":"Read PDFs",)"
                             R"("fileCount":2,"totalBytes":)" + std::to_string(total) + "}"));
        EXPECT_EQ(entryCount(staging), 0u);
        // A scope that does not add up keeps the preview for the corrected call.
        EXPECT_EQ(d.call("orvane.skills.install",
                         R"({"previewId":"1","scope":"personal","workspaceId":"1","expectedWorkspaceEpoch":null,"allowReplace":false})"),
                  Driven::ok(R"({"accepted":false,"installId":null,"verificationPending":false,"reason":"invalid_scope"})"));
        // A leading zero is refused as a malformed id, so the call itself fails instead of
        // answering accepted:false. The preview is not used up by it: the next install still takes
        // preview 1.
        EXPECT_EQ(d.call("orvane.skills.install", R"({"previewId":"01","scope":"personal","workspaceId":null,)"
                                                  R"("expectedWorkspaceEpoch":null,"allowReplace":false})"),
                  Driven::failed("InvalidBridgeId"));

        const std::string installed = d.call("orvane.skills.install", kInstallPersonal);
        const std::string id = installIdOf(installed);
        ASSERT_EQ(id.size(), 32u) << installed;
        // The id is put back into the expected text, so the whole answer is compared although the
        // id differs from run to run.
        EXPECT_EQ(installed, Driven::ok(R"({"accepted":true,"installId":")" + id +
                                        R"(","verificationPending":true,"reason":null})"));
        EXPECT_EQ(readFile(skills + "/pdf-tools/SKILL.md"), kDefinition);
        EXPECT_EQ(readFile(skills + "/pdf-tools/scripts/run.sh"), kScript);
        EXPECT_EQ(entryCount(staging), 0u);
        // Read before the next settle, because this state lasts just until the catalog has been
        // loaded and has confirmed the skill. The files are already in place while the record
        // still says pending_verification.
        std::string file = readFile(management);
        EXPECT_NE(file.find(R"("state":"pending_verification","recovery":{"operation":"install","phase":"reconciliation_pending")"),
                  std::string::npos)
            << file;
        // The preview was taken; a second install is refused while the first awaits its catalog.
        EXPECT_EQ(d.call("orvane.skills.install", kInstallPersonal),
                  Driven::ok(R"({"accepted":false,"installId":null,"verificationPending":false,"reason":"invalid_preview"})"));

        // Drives the application until the verification is through; the record then changes from
        // pending_verification to ready and its recovery entry becomes null.
        ASSERT_TRUE(settle(d));
        file = readFile(management);
        EXPECT_NE(file.find(R"("state":"ready","recovery":null)"), std::string::npos) << file;
        const std::string doc = snapshotText(d);
        // Once in the catalog, once among the managed assets, with the catalog's skill id.
        const std::string assets = doc.substr(doc.find("\"skillManagement\":"));
        // Two in the whole document and one in the part from "skillManagement" on: the other one
        // must stand before that key, in the catalog. Two entries on the same side would meet the
        // first count but not the second.
        EXPECT_EQ(occurrences(doc, R"("invocationName":"pdf-tools")"), 2u) << doc;
        EXPECT_EQ(occurrences(assets, R"("invocationName":"pdf-tools")"), 1u) << assets;
        // The id is taken from the loaded catalog and looked for in the managed asset's entry,
        // which shows that the two lists are joined by it. The home started without skills, so
        // this one is at index 0.
        const std::string skillId(d.app().skills.state->catalogs.personal.slot.catalog.skills[0].skillId);
        EXPECT_NE(assets.find(R"("managementState":"ready","skillId":")" + skillId + "\""), std::string::npos) << assets;

        // Detail: the definition with its counts; a short id is unavailable.
        EXPECT_EQ(d.call("orvane.skills.detail", R"({"installId":")" + id + R"("})"),
                  Driven::ok(R"({"available":true,"definition":"---\nname: pdf-tools\ndescription: Read PDFs\n---\nRead PDF files.\n",)"
                             R"("fileCount":2,"totalBytes":)" + std::to_string(total) + R"(,"reason":null})"));
        // Dropping the first character leaves 31. An id of the wrong length is still a string, so
        // the call succeeds and says asset_unavailable, whereas the number in the next call does
        // not fit the payload and fails it.
        EXPECT_EQ(d.call("orvane.skills.detail", R"({"installId":")" + id.substr(1) + R"("})"),
                  Driven::ok(R"({"available":false,"definition":null,"fileCount":0,"totalBytes":0,"reason":"asset_unavailable"})"));
        EXPECT_EQ(d.call("orvane.skills.detail", R"({"installId":1})"), Driven::failed("InvalidBridgePayload"));

        // Export twice into one folder, then a cancelled choice.
        EXPECT_EQ(d.call("orvane.skills.export", R"({"installId":")" + id + R"("})"),
                  Driven::ok(R"({"exported":true,"fileName":"pdf-tools.skill","reason":null})"));
        const std::string exported = out + "/pdf-tools.skill";
        // Kept to show below that the refused second export did not touch the file.
        const std::string first = readFile(exported);
        struct stat st{};
        ASSERT_EQ(::stat(exported.c_str(), &st), 0);
        // The mask drops the file type bits, so just the permissions are compared: the owner may
        // write, all others may read.
        EXPECT_EQ(st.st_mode & 0777, 0644u);
        // The file is read by an independent tool, so the test needs "unzip" on the path. With -t
        // it unpacks each entry in memory and compares its checksum, and any damage gives an exit
        // status other than 0.
        EXPECT_EQ(std::system(("unzip -tq '" + exported + "' > /dev/null 2>&1").c_str()), 0);
        // -Z1 prints one entry name per line. The list goes into the export folder under another
        // name, so it does not stand in the way of the next export.
        ASSERT_EQ(std::system(("unzip -Z1 '" + exported + "' > '" + out + "/names'").c_str()), 0);
        EXPECT_EQ(readFile(out + "/names"), "SKILL.md\nscripts/run.sh\n");
        // The second dialog answers the same folder, where the file now exists. The export refuses
        // and does not overwrite it or choose another name.
        EXPECT_EQ(d.call("orvane.skills.export", R"({"installId":")" + id + R"("})"),
                  Driven::ok(R"({"exported":false,"fileName":null,"reason":"target_exists"})"));
        EXPECT_EQ(readFile(exported), first);
        EXPECT_EQ(d.call("orvane.skills.export", R"({"installId":")" + id + R"("})"),
                  Driven::ok(R"({"exported":false,"fileName":null,"reason":"cancelled"})"));

        // While any asset operation awaits its verification, the others are refused.
        skills::PendingSkillVerification& pending = d.app().skills.state->catalogs.pendingVerification;
        // Written through a reference into the running application's state. The pending entry is
        // made for "other", not for this skill, so the busy answer shows that one pending
        // operation holds up the assets it does not concern too.
        pending = skills::makePendingSkillVerification({}, "other", {}, skills::SkillOperationKind::install);
        EXPECT_EQ(d.call("orvane.skills.uninstall", R"({"installId":")" + id + R"("})"),
                  Driven::ok(R"({"accepted":false,"installId":null,"verificationPending":false,"reason":"busy"})"));
        // Must be cleared before the next calls, or they would be answered with busy and not with
        // their own reasons.
        pending = skills::PendingSkillVerification{};

        // Retry has nothing to resolve; uninstall of a folder deleted by hand changes nothing.
        EXPECT_EQ(d.call("orvane.skills.retry", R"({"installId":")" + id + R"("})"),
                  Driven::ok(R"({"accepted":false,"installId":null,"verificationPending":false,"reason":"source_changed"})"));
        // The record stays while its folder is gone. The uninstall has nothing to move aside, so
        // it fails and leaves the record ready; the folder is then put back for the real uninstall
        // below.
        fs::rename(skills + "/pdf-tools", home.dir.file("aside"));
        EXPECT_EQ(d.call("orvane.skills.uninstall", R"({"installId":")" + id + R"("})"),
                  Driven::ok(R"({"accepted":false,"installId":null,"verificationPending":false,"reason":"local_storage_failed"})"));
        EXPECT_NE(readFile(management).find(R"("state":"ready","recovery":null)"), std::string::npos);
        fs::rename(home.dir.file("aside"), skills + "/pdf-tools");

        // Uninstall: the folder moves aside until the catalog no longer lists the skill.
        const std::string backup = skills + "/.skill-backup-" + id;
        // An empty folder already stands at the backup's name. A plain POSIX rename would silently
        // replace an empty directory, so the refusal shows that the move aside does not replace
        // what is there.
        fs::create_directories(backup);
        EXPECT_EQ(d.call("orvane.skills.uninstall", R"({"installId":")" + id + R"("})"),
                  Driven::ok(R"({"accepted":false,"installId":null,"verificationPending":false,"reason":"local_storage_failed"})"));
        EXPECT_TRUE(fs::exists(skills + "/pdf-tools/SKILL.md"));
        // remove() deletes a directory only when it is empty and throws otherwise, so this also
        // shows that the refused uninstall left nothing in it.
        fs::remove(backup);
        EXPECT_EQ(d.call("orvane.skills.uninstall", R"({"installId":")" + id + R"("})"),
                  Driven::ok(R"({"accepted":true,"installId":")" + id + R"(","verificationPending":true,"reason":null})"));
        EXPECT_FALSE(fs::exists(skills + "/pdf-tools"));
        // Between the answer and the settle the skill can still be brought back: its files exist
        // under the backup name and the record carries the uninstall phase. The settle removes
        // both.
        EXPECT_TRUE(fs::exists(backup + "/SKILL.md"));
        EXPECT_NE(readFile(management).find(R"("recovery":{"operation":"uninstall","phase":"reconciliation_pending")"),
                  std::string::npos);
        ASSERT_TRUE(settle(d));
        EXPECT_FALSE(fs::exists(backup));
        EXPECT_EQ(readFile(management).find(id), std::string::npos);
        EXPECT_EQ(snapshotText(d).find(R"("invocationName":"pdf-tools")"), std::string::npos);
      },
      [&](ui::null_platform::NullPlatformState& p) {
        // One answer per dialog in the order of the calls: the import, the two exports into the
        // same folder, then the cancelled export.
        queueDialogAnswer(p, paths({pkg}));
        queueDialogAnswer(p, paths({out}));
        queueDialogAnswer(p, paths({out}));
        queueDialogAnswer(p, cancel());
      });
  EXPECT_EQ(result, "");
}

// An install onto a folder of the user's own: refused as target_exists unless replacing is
// allowed; a replace keeps the old folder as its backup until the catalog confirms the new one,
// and that verdict removes the backup.
TEST(SkillCommands, AReplacingInstallKeepsTheOldFolderUntilItsCatalogConfirms) {
  TestHome home;
  const std::string pkg = home.dir.file("in/pdf-tools.zip");
  writeFile(pkg, package(kDefinition, kScript));
  const std::string skills = home.dir.file(".agents/skills");
  const std::string old = "---\nname: pdf-tools\ndescription: Mine\n---\nMy own.\n";
  // Put there before the application starts, so it is a skill the user made: it is in the skills
  // folder but has no managed asset record.
  writeFile(skills + "/pdf-tools/SKILL.md", old);
  const std::string management = home.stateRoot() + "/workbench/skill-management.json";
  const std::string result = runDriven(
      home,
      [&](Driven& d) {
        ASSERT_TRUE(startAndConnect(d));
        ASSERT_TRUE(settle(d));
        ASSERT_TRUE(previewedAsFirst(d));
        // With allowReplace false the existing folder wins, and the check of its bytes below shows
        // that it was not touched.
        EXPECT_EQ(d.call("orvane.skills.install", installPersonal(1)),
                  Driven::ok(R"({"accepted":false,"installId":null,"verificationPending":false,"reason":"target_exists"})"));
        EXPECT_EQ(readFile(skills + "/pdf-tools/SKILL.md"), old);

        // The second choice of the run gets the next preview id, 2, which the replacing install
        // has to name.
        ASSERT_NE(d.call("orvane.skills.chooseImport", R"({"kind":"package"})").find("\"previewId\":\"2\""),
                  std::string::npos);
        const std::string reply =
            d.call("orvane.skills.install", R"({"previewId":"2","scope":"personal","workspaceId":null,)"
                                            R"("expectedWorkspaceEpoch":null,"allowReplace":true})");
        const std::string id = installIdOf(reply);
        ASSERT_EQ(id.size(), 32u) << reply;
        // The backup lies beside the skill, under a name made from the new asset's install id.
        // Being in the same folder, it can be moved there and back by renaming.
        const std::string backup = skills + "/.skill-backup-" + id;
        EXPECT_EQ(readFile(skills + "/pdf-tools/SKILL.md"), kDefinition);
        EXPECT_EQ(readFile(backup + "/SKILL.md"), old);
        // The recorded operation is "replace" and not "install", though the same command made
        // both. It says that an old folder waits in the backup.
        EXPECT_NE(readFile(management).find(R"("recovery":{"operation":"replace","phase":"reconciliation_pending")"),
                  std::string::npos)
            << readFile(management);

        ASSERT_TRUE(settle(d));
        EXPECT_NE(readFile(management).find(R"("state":"ready","recovery":null)"), std::string::npos)
            << readFile(management);
        EXPECT_FALSE(fs::exists(backup));
        EXPECT_EQ(readFile(skills + "/pdf-tools/scripts/run.sh"), kScript);
      },
      [&](ui::null_platform::NullPlatformState& p) {
        queueDialogAnswer(p, paths({pkg}));
        queueDialogAnswer(p, paths({pkg}));
      });
  EXPECT_EQ(result, "");
}

// Walks through the choices that give no preview, then sources that change or that the engine
// refuses, and ends with a project install. The preview ids show which choices succeeded: 1 for
// the package, 2 for "edited", 3 for "zsh-tool" and 4 for the last package; cancelled and refused
// choices use up no number.
TEST(SkillCommands, ChoiceFaultsFolderSourcesAndEngineVerdicts) {
  TestHome home;
  const std::string pkg = home.dir.file("in/pdf-tools.zip");
  writeFile(pkg, package(kDefinition, kScript));
  const std::string folder = home.dir.file("in/zsh-tool");
  writeFile(folder + "/SKILL.md", "---\nname: zsh-tool\ndescription: Z\nshell: zsh\n---\nBody.\n");
  const std::string workspace = home.dir.file("w");
  fs::create_directories(workspace);
  const std::string edited = home.dir.file("in/edited");
  writeFile(edited + "/SKILL.md", "---\nname: edited\n---\nBody.\n");
  // Three bytes that are later replaced by three others, so the change cannot be seen from the
  // file's size or the total.
  writeFile(edited + "/data.txt", "abc");
  const std::string skills = home.dir.file(".agents/skills");
  const std::string management = home.stateRoot() + "/workbench/skill-management.json";
  const std::string result = runDriven(
      home,
      [&](Driven& d) {
        ASSERT_TRUE(startAndConnect(d));
        ASSERT_TRUE(settle(d));
        // Cancelled: nothing selected and the earlier preview is gone.
        EXPECT_EQ(d.call("orvane.skills.chooseImport", R"({"kind":"package"})"), Driven::ok(R"({"selected":true,"previewId":"1","sourceKind":"local_package","invocationName":"pdf-tools","displayName":"pdf-tools","description":"Read PDFs","fileCount":2,"totalBytes":)" + std::to_string(kDefinition.size() + kScript.size()) + "}"));
        EXPECT_EQ(d.call("orvane.skills.chooseImport", R"({"kind":"package"})"), Driven::ok(R"({"selected":false})"));
        EXPECT_EQ(d.call("orvane.skills.install", kInstallPersonal),
                  Driven::ok(R"({"accepted":false,"installId":null,"verificationPending":false,"reason":"invalid_preview"})"));
        // This dialog answers two paths at once, and the choice takes a single one.
        EXPECT_EQ(d.call("orvane.skills.chooseImport", R"({"kind":"package"})"), Driven::failed("InvalidBridgePayload"));
        // An unknown kind is refused before a dialog opens and so takes no queued answer. Nine
        // answers serve the nine choices around it; if this call took one, each later choice would
        // get the path meant for the one after it.
        EXPECT_EQ(d.call("orvane.skills.chooseImport", R"({"kind":"archive"})"), Driven::failed("InvalidBridgePayload"));
        // A file that is not a package by name, and a FIFO, are refused without blocking.
        EXPECT_EQ(d.call("orvane.skills.chooseImport", R"({"kind":"package"})"), Driven::failed("InvalidAsset"));
        EXPECT_EQ(d.call("orvane.skills.chooseImport", R"({"kind":"package"})"), Driven::failed("InvalidAsset"));

        // A folder changed by one byte after its preview is refused.
        EXPECT_NE(d.call("orvane.skills.chooseImport", R"({"kind":"directory"})").find("\"previewId\":\"2\""),
                  std::string::npos);
        // "abc" becomes "abd". The file count and total bytes of the preview still match, so the
        // refusal has to come from comparing the content itself.
        writeFile(edited + "/data.txt", "abd");
        EXPECT_EQ(d.call("orvane.skills.install", installPersonal(2)),
                  Driven::ok(R"({"accepted":false,"installId":null,"verificationPending":false,"reason":"source_changed"})"));
        EXPECT_FALSE(fs::exists(skills + "/edited"));

        // The engine refuses what our reader ignores: the install is rolled back at the harvest.
        EXPECT_NE(d.call("orvane.skills.chooseImport", R"({"kind":"directory"})").find("\"invocationName\":\"zsh-tool\""),
                  std::string::npos);
        // The install is accepted, because at this point the files have been checked by the
        // application's own reader alone. The engine's verdict comes with the catalog load that
        // the settle below waits for.
        const std::string reply = d.call("orvane.skills.install", installPersonal(3));
        ASSERT_EQ(installIdOf(reply).size(), 32u) << reply;
        EXPECT_TRUE(fs::exists(skills + "/zsh-tool/SKILL.md"));
        ASSERT_TRUE(settle(d));
        // The rollback takes back both halves, the folder and the record. A record left behind
        // would name a skill that does not exist, and a folder left behind would be unmanaged.
        EXPECT_FALSE(fs::exists(skills + "/zsh-tool"));
        EXPECT_EQ(readFile(management).find(installIdOf(reply)), std::string::npos) << readFile(management);
        // Retry of an asset that is gone.
        EXPECT_EQ(d.call("orvane.skills.retry", R"({"installId":")" + installIdOf(reply) + R"("})"),
                  Driven::ok(R"({"accepted":false,"installId":null,"verificationPending":false,"reason":"asset_unavailable"})"));

        // A project install lands in the chosen workspace's own skills folder.
        EXPECT_EQ(d.call("orvane.workspaces.choose", "{}"), Driven::ok(R"({"selected":true,"workspaceId":"1"})"));
        // Read after the choice that adds the workspace, since a project install has to name the
        // epoch its workspace has now.
        const std::string epoch = std::to_string(d.app().workbench->workspaces[0].epoch);
        // Waits for the workspace's own catalog: its entry exists, no load runs and its slot is
        // ready. 50,000 turns with a sleep of 200 microseconds make at least 10 seconds before it
        // gives up, and the checks after it then fail.
        for (int i = 0; i < 50'000; ++i) {
          (void)d.wake();
          const skills::SkillCatalogWorkspace* w = skills::findSkillCatalogWorkspace(*d.app().skills.state, 1);
          if (w != nullptr && w->scope.job == nullptr && w->scope.slot.ready()) break;
          std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        ASSERT_NE(d.call("orvane.skills.chooseImport", R"({"kind":"package"})").find("\"previewId\":\"4\""),
                  std::string::npos);
        // A project install needs both the workspace id and its epoch, each as a decimal string,
        // where the personal one needs null for both.
        const std::string project = d.call("orvane.skills.install", R"({"previewId":"4","scope":"project","workspaceId":"1",)"
                                                                    R"("expectedWorkspaceEpoch":")" + epoch +
                                                                    R"(","allowReplace":false})");
        const std::string projectId = installIdOf(project);
        ASSERT_EQ(projectId.size(), 32u) << project;
        EXPECT_EQ(readFile(workspace + "/.agents/skills/pdf-tools/SKILL.md"), kDefinition);
        // The same package was previewed at the start of this test but not installed, so a folder
        // here could only come from the project install going to the wrong scope.
        EXPECT_FALSE(fs::exists(skills + "/pdf-tools"));
        const skills::SkillManagementState& s = *d.app().skills.state;
        // Turns the application until the verification is no longer pending, which the workspace
        // catalog's load brings about, with the same limit as the wait above.
        for (int i = 0; i < 50'000 && s.catalogs.pendingVerification.present; ++i) {
          (void)d.wake();
          std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        // In the store the workspace id is a number, while the page sends and receives it as a
        // string.
        EXPECT_NE(readFile(management).find(R"("scope":{"kind":"project","workspace_id":1},"target_entry":"pdf-tools")"),
                  std::string::npos);
        // The store holds one asset by now, as "edited" was refused and "zsh-tool" rolled back, so
        // a ready state found anywhere in the document belongs to the project install.
        EXPECT_NE(readFile(management).find(R"("state":"ready","recovery":null)"), std::string::npos)
            << readFile(management);
      },
      [&](ui::null_platform::NullPlatformState& p) {
        // The answers in the order of the calls: a package, a cancelled choice, two paths at once,
        // a name that is no package, the FIFO, the folder to be edited, the zsh folder, the
        // workspace and the package once more. The workspace choice takes its answer from the same
        // queue as the imports.
        queueDialogAnswer(p, paths({pkg}));
        queueDialogAnswer(p, cancel());
        queueDialogAnswer(p, paths({pkg, pkg}));
        queueDialogAnswer(p, paths({home.dir.file("in/pdf-tools.zip.txt")}));
        ::mkfifo(home.dir.file("in/fifo.zip").c_str(), 0600);
        // Nobody opens this FIFO for writing. A plain blocking open for reading would wait for a
        // writer forever, so a reader that did not guard against it would hang the test instead of
        // failing it.
        queueDialogAnswer(p, paths({home.dir.file("in/fifo.zip")}));
        queueDialogAnswer(p, paths({edited}));
        queueDialogAnswer(p, paths({folder}));
        queueDialogAnswer(p, paths({workspace}));
        queueDialogAnswer(p, paths({pkg}));
      });
  EXPECT_EQ(result, "");
}

// A reimport keeps the install id and swaps the files beneath it: the old ones wait in a backup
// named after that id until the catalog confirms the new ones. The second half sends a package of
// another skill and a malformed id, and both leave the files as they were.
TEST(SkillCommands, ReimportReplacesTheFilesUntilTheCatalogConfirms) {
  TestHome home;
  const std::string v1 = home.dir.file("in/v1.zip");
  const std::string v2 = home.dir.file("in/v2.skill");
  const std::string other = home.dir.file("in/other.zip");
  writeFile(v1, package(kDefinition, kScript));
  // The definition is the same in both packages and the script is one line longer, so the changed
  // content hash has to come from a file other than SKILL.md. The ".skill" name is accepted as a
  // package like ".zip".
  writeFile(v2, package(kDefinition, kScript + "echo two\n"));
  {
    testing_support::ZipBuilder zip;
    zip.file("SKILL.md", "---\nname: other\n---\n");
    writeFile(other, zip.build());
  }
  const std::string skills = home.dir.file(".agents/skills");
  const std::string management = home.stateRoot() + "/workbench/skill-management.json";
  const std::string result = runDriven(
      home,
      [&](Driven& d) {
        ASSERT_TRUE(startAndConnect(d));
        ASSERT_TRUE(settle(d));
        ASSERT_TRUE(previewedAsFirst(d));
        const std::string id = installIdOf(d.call("orvane.skills.install", kInstallPersonal));
        ASSERT_EQ(id.size(), 32u);
        ASSERT_TRUE(settle(d));
        // Taken after the first install has settled, so the two documents compared below are both
        // in their ready state.
        const std::string before = readFile(management);

        ASSERT_NE(d.call("orvane.skills.chooseImport", R"({"kind":"package"})").find("\"previewId\":\"2\""),
                  std::string::npos);
        EXPECT_EQ(d.call("orvane.skills.reimport", R"({"installId":")" + id + R"(","previewId":"2"})"),
                  Driven::ok(R"({"accepted":true,"installId":")" + id + R"(","verificationPending":true,"reason":null})"));
        // Both versions exist at this moment, the old script in the backup and the new one in
        // place. After the settle the backup is gone.
        EXPECT_EQ(readFile(skills + "/.skill-backup-" + id + "/scripts/run.sh"), kScript);
        EXPECT_EQ(readFile(skills + "/pdf-tools/scripts/run.sh"), kScript + "echo two\n");
        ASSERT_TRUE(settle(d));
        const std::string after = readFile(management);
        EXPECT_FALSE(fs::exists(skills + "/.skill-backup-" + id));
        EXPECT_NE(after.find(R"("state":"ready","recovery":null)"), std::string::npos) << after;
        // Neither document holds a null reimport time, so this field does not tell the first
        // install from the reimport. The content hash below does.
        EXPECT_EQ(before.find(R"("reimported_at_unix_seconds":null)"), std::string::npos);
        EXPECT_EQ(after.find(R"("reimported_at_unix_seconds":null)"), std::string::npos);
        // Cuts 80 characters from the first hash in the document: 16 for the key with its quotes
        // and colon, then 64 of the value. The store holds a single asset here, so the first one
        // is the right one.
        const auto hashOf = [](const std::string& doc) {
          const auto at = doc.find("\"content_hash\":\"");
          return doc.substr(at, 80);
        };
        EXPECT_NE(hashOf(before), hashOf(after));

        // A package of another skill, and an upper-case id of a non-hex character.
        ASSERT_NE(d.call("orvane.skills.chooseImport", R"({"kind":"package"})").find("\"previewId\":\"3\""),
                  std::string::npos);
        std::string upper = id;
        // toupper is undefined for a negative char, hence the step through unsigned char.
        for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        // The answer is source_changed and not asset_unavailable, so the upper-case id did find
        // its asset, and the call was refused for the package of another skill.
        EXPECT_EQ(d.call("orvane.skills.reimport", R"({"installId":")" + upper + R"(","previewId":"3"})"),
                  Driven::ok(R"({"accepted":false,"installId":null,"verificationPending":false,"reason":"source_changed"})"));
        // 31 characters of the real id and a "g": the length is right but the last character is
        // not a hex digit, so it names no asset.
        EXPECT_EQ(d.call("orvane.skills.reimport", R"({"installId":")" + id.substr(0, 31) + R"(g","previewId":"3"})"),
                  Driven::ok(R"({"accepted":false,"installId":null,"verificationPending":false,"reason":"asset_unavailable"})"));
        EXPECT_EQ(readFile(skills + "/pdf-tools/scripts/run.sh"), kScript + "echo two\n");
      },
      [&](ui::null_platform::NullPlatformState& p) {
        queueDialogAnswer(p, paths({v1}));
        queueDialogAnswer(p, paths({v2}));
        queueDialogAnswer(p, paths({other}));
      });
  EXPECT_EQ(result, "");
}

// A fixed id in place of a random one, so that the parent process can find the record the killed
// child left. kCutIdHex is the same sixteen bytes in lower case, two digits each: 10 is "0a" and
// 16 is "10". The two must be changed together.
const skills::InstallId kCutId = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
constexpr std::string_view kCutIdHex = "0102030405060708090a0b0c0d0e0f10";

// An install of `source` into `base`'s ".agents/skills" (a project asset of workspace 1 when
// `project`, else a personal one; `replace` lets it move an existing folder aside), run in a
// child over FaultingIo on the state root's skill store and killed at the nth flush, as a crash
// would leave it. True when the child was killed.
bool installCut(const std::string& store, const std::string& base, const std::string& source, bool project,
                bool replace, std::uint64_t epoch, std::uint32_t nthFlush) {
  // The child leaves through _exit on each of its paths. A return would carry a second copy of the
  // test run on in the child, with its checks and its cleanup of the shared temp home.
  const pid_t pid = ::fork();
  if (pid == 0) {
    FaultingIo faulting(posixStoreIo());
    faulting.armKill(IoOp::fsync, nthFlush);
    skills::SkillManagementState state;
    // The state and its management store hold separate copies of the io table. Both get the
    // faulting one, so flushes of the skill's files and of the store's record count in one
    // sequence.
    state.io = faulting.io();
    state.stores.management.io = state.io;
    state.stores.management.directory = ::open(store.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // No load runs in this child, so the store is declared ready and loaded by hand around the
    // decoding. Each failure on the way has its own exit code, from 3 to 7, which the parent
    // prints.
    state.stores.managementHealth = skills::SkillStoreHealth::ready;
    // An empty text means that the store has no document yet. It is not decoded, and the install
    // then starts from an empty store.
    const std::string text = readFile(store + "/skill-management.json");
    if (!text.empty() && !skills::decodeSkillManagementDocument(state.stores.management, text)) ::_exit(3);
    state.stores.management.loaded = true;
    // A project scope names workspace 1 with the epoch the caller read from the application; the
    // default key stands for the personal scope.
    const skills::SkillScopeKey scope = project ? skills::SkillScopeKey{1, epoch, true} : skills::SkillScopeKey{};
    auto root = skills::openSkillsDirectory(state.io, base, scope);
    if (!root) ::_exit(4);
    const int from = ::open(source.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    auto scan = skills::scanSkillDirectory(state.io, from);
    if (!scan) ::_exit(5);
    // The record is filled in by hand, as no install command runs here. The target entry must be
    // the "pdf-tools" folder the tests look for, and the content hash comes from the scan of the
    // same files that are committed.
    skills::SkillAssetRecord r;
    r.workspaceId = project ? 1 : 0;
    r.isProject = project;
    r.targetEntry = "pdf-tools";
    r.installedAt = 1'800'000'000;
    r.installId = kCutId;
    r.contentHash = scan->contentHash;
    if (replace) r.reimportedAt = 1'800'000'100;
    if (!skills::commitSkillInstall(state, *root, from, *scan, r, replace)) ::_exit(6);
    // If this step finishes too, the nth flush was not reached: the child exits with 0 and the
    // parent reports that it was not killed.
    if (!skills::markSkillReconciliationPending(state.stores.management, kCutId)) ::_exit(7);
    ::_exit(0);
  }
  int status = 0;
  EXPECT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFSIGNALED(status)) << "child exit " << WEXITSTATUS(status);
  // SIGKILL is what the armed flush ends in. It cannot be caught and no destructor runs, so the
  // disk is left as it was at that moment. A child that died of another signal does not count as
  // cut.
  return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
}

// The recorded phase of the cut asset in the store file: "removed", "settled" or the phase word.
std::string cutPhase(const std::string& management) {
  // Works on the text alone and needs the install id to stand before the "recovery" member of the
  // same asset, as it does in this store.
  const std::string doc = readFile(management);
  const auto at = doc.find(kCutIdHex);
  if (at == std::string::npos) return "removed";
  // The slice runs from the id to the first closing brace after "recovery". For
  // {"operation":"install","phase":"prepared"} that is the end of the recovery entry; for a null
  // one it is the next brace behind it, which still leaves "recovery":null inside the slice.
  const auto end = doc.find('}', doc.find("\"recovery\":", at));
  const std::string asset = doc.substr(at, end - at);
  if (asset.find("\"recovery\":null") != std::string::npos) return "settled";
  const auto phase = asset.find("\"phase\":\"");
  // 9 is the length of "phase":" with its quotes and colon, so the word between there and the next
  // quote is returned. A recovery entry without a phase gives "?", which equals no expected word
  // and so fails the comparison.
  return phase == std::string::npos ? "?" : asset.substr(phase + 9, asset.find('"', phase + 9) - phase - 9);
}

// A project install cut after a recorded phase is left alone by the next start (only the
// personal scope resumes there) and resolved by its phase when its workspace is chosen again:
// undone before the candidate was published; after it, kept and waiting for verification,
// which a retry asks for and the workspace catalog's harvest confirms.
TEST(SkillCommands, AProjectInstallCutMidwayResolvesWhenItsWorkspaceIsChosenAfterARestart) {
  // The flush at which the install is killed, the phase the store must then show, what choosing
  // the workspace makes of it, and whether the skill's folder is there afterwards.
  struct Case {
    std::uint32_t flush;
    std::string recorded;
    std::string resolved;
    bool folderKept;
  };
  // The counts follow from how many flushes the commit makes: the third leaves "prepared" on disk
  // and the sixth "candidate_published". If the order or number of flushes changes, the check
  // after the cut fails, and the counts have to be found again.
  const Case cases[] = {{3, "prepared", "removed", false},
                        {6, "candidate_published", "reconciliation_pending", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.recorded);
    TestHome home;
    const std::string workspace = home.dir.file("w");
    // The skills folder exists from the start, because the entry count at the end throws when it
    // is missing, also in the case where the install is undone.
    fs::create_directories(workspace + "/.agents/skills");
    const std::string source = home.dir.file("in/pdf-tools");
    writeFile(source + "/SKILL.md", kDefinition);
    writeFile(source + "/scripts/run.sh", kScript);
    const std::string store = home.stateRoot() + "/workbench";
    const std::string management = store + "/skill-management.json";
    // Lives outside the first run, which fills it in, as the child needs it for its scope key once
    // that application has ended.
    std::uint64_t epoch = 0;
    auto choose = [&](ui::null_platform::NullPlatformState& p) { queueDialogAnswer(p, paths({workspace})); };
    // The first run just makes workspace 1 known to the state root. It is over before the cut, so
    // the child and the parent's application do not write the same store at once.
    ASSERT_EQ(runDriven(
                  home,
                  [&](Driven& d) {
                    ASSERT_TRUE(startAndConnect(d));
                    ASSERT_EQ(d.call("orvane.workspaces.choose", "{}"),
                              Driven::ok(R"({"selected":true,"workspaceId":"1"})"));
                    epoch = d.app().workbench->workspaces[0].epoch;
                  },
                  choose),
              "");
    ASSERT_TRUE(installCut(store, workspace, source, true, false, epoch, c.flush));
    // Makes sure that the kill hit the intended phase; otherwise the restart below would be
    // testing another case than the one it names.
    ASSERT_EQ(cutPhase(management), c.recorded);

    ASSERT_EQ(runDriven(
                  home,
                  [&](Driven& d) {
                    ASSERT_TRUE(startAndConnect(d));
                    ASSERT_TRUE(settle(d));
                    // The listed workspace's catalog loads from the start; while it loads the scope
                    // is not resumed, so the choice comes once it is in.
                    skills::SkillManagementState& s = *d.app().skills.state;
                    // Stricter than the waits above: a refresh that is due would start another
                    // load, and the choice made during it would not resume the scope.
                    const auto loaded = [&] {
                      const skills::SkillCatalogWorkspace* w = skills::findSkillCatalogWorkspace(s, 1);
                      return w != nullptr && w->scope.job == nullptr && !w->scope.refreshDue && w->scope.slot.ready();
                    };
                    for (int i = 0; i < 50'000 && !loaded(); ++i) {
                      (void)d.wake();
                      std::this_thread::sleep_for(std::chrono::microseconds(200));
                    }
                    // A wait that ran out has to stop here, since the choice below counts on the
                    // loaded catalog.
                    ASSERT_TRUE(loaded());
                    EXPECT_EQ(cutPhase(management), c.recorded) << "the start resumed a project asset";
                    // Choosing the same folder again gives the same workspace id 1. It adds no
                    // second workspace, but it is what sets off the recovery of this scope.
                    ASSERT_EQ(d.call("orvane.workspaces.choose", "{}"),
                              Driven::ok(R"({"selected":true,"workspaceId":"1"})"));
                    // Waits until the resume has come to rest: no verification is pending and the
                    // workspace's catalog is loaded. For the kept case this ends with the record
                    // still at reconciliation_pending, because that phase stays in the store until
                    // a verification is asked for.
                    for (int i = 0; i < 50'000; ++i) {
                      (void)d.wake();
                      const skills::SkillCatalogWorkspace* w = skills::findSkillCatalogWorkspace(s, 1);
                      if (!s.catalogs.pendingVerification.present && w != nullptr && w->scope.job == nullptr &&
                          w->scope.slot.ready()) {
                        break;
                      }
                      std::this_thread::sleep_for(std::chrono::microseconds(200));
                    }
                    EXPECT_EQ(cutPhase(management), c.resolved) << readFile(management);
                    EXPECT_EQ(fs::exists(workspace + "/.agents/skills/pdf-tools/SKILL.md"), c.folderKept);
                    // 1 is the "pdf-tools" folder alone, so no candidate or backup folder is left
                    // beside it. After the undo the skills folder itself remains, with nothing in
                    // it.
                    EXPECT_EQ(entryCount(workspace + "/.agents/skills"), c.folderKept ? 1u : 0u);
                    // The undone install has no record any more, so there is nothing to retry.
                    if (!c.folderKept) return;
                    // The retry starts the verification that the resume left open. It keeps the
                    // install id, and the wait below lets the workspace catalog confirm it.
                    EXPECT_EQ(d.call("orvane.skills.retry", R"({"installId":")" + std::string(kCutIdHex) + R"("})"),
                              Driven::ok(R"({"accepted":true,"installId":")" + std::string(kCutIdHex) +
                                         R"(","verificationPending":true,"reason":null})"));
                    for (int i = 0; i < 50'000 && s.catalogs.pendingVerification.present; ++i) {
                      (void)d.wake();
                      std::this_thread::sleep_for(std::chrono::microseconds(200));
                    }
                    EXPECT_EQ(cutPhase(management), "settled");
                    EXPECT_NE(readFile(management).find(R"("state":"ready","recovery":null)"), std::string::npos);
                  },
                  choose),
              "");
  }
}

// "orvane.skills.reimport" in a composed application whose store writes are killed at the nth
// flush (a child process, as a crash would leave it), then a real restart: its personal resume
// resolves the cut reimport by its recorded phase: rolled back to the old files before the new
// ones were published, else kept until a retry's verification confirms them; an uninstall of
// such an asset rolls the reimport back and then removes the old files.
TEST(SkillCommands, AReimportCutMidwayIsResolvedByTheNextStart) {
  // The flush at which the reimport is killed and the phase the store must show then; the last
  // member makes the restarted application uninstall the asset instead of confirming it.
  struct Case {
    std::uint32_t flush;
    std::string recorded;
    std::string script;  // what "scripts/run.sh" holds after the restart
    bool uninstall = false;
  };
  // A reimport has an old folder to move aside, so "backup_renamed" lies between the two phases of
  // the project case, and "candidate_published" comes at flush 9 and not at 6. The first two cases
  // must end with the old script and the third with the new one; the fourth makes the same cut and
  // then uninstalls.
  const Case cases[] = {{3, "prepared", kScript},
                        {6, "backup_renamed", kScript},
                        {9, "candidate_published", kScript + "echo two\n"},
                        {9, "candidate_published", kScript + "echo two\n", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.recorded);
    TestHome home;
    const std::string v1 = home.dir.file("in/v1.zip");
    const std::string v2 = home.dir.file("in/v2.zip");
    writeFile(v1, package(kDefinition, kScript));
    writeFile(v2, package(kDefinition, kScript + "echo two\n"));
    const std::string skills = home.dir.file(".agents/skills");
    const std::string management = home.stateRoot() + "/workbench/skill-management.json";
    std::string id;
    ASSERT_EQ(runDriven(
                  home,
                  [&](Driven& d) {
                    ASSERT_TRUE(startAndConnect(d));
                    ASSERT_TRUE(settle(d));
                    ASSERT_TRUE(previewedAsFirst(d));
                    id = installIdOf(d.call("orvane.skills.install", kInstallPersonal));
                    // The first install has to be confirmed before the cut. Otherwise the store
                    // would still hold the install's own recovery entry when the reimport begins.
                    ASSERT_TRUE(settle(d));
                  },
                  [&](ui::null_platform::NullPlatformState& p) { queueDialogAnswer(p, paths({v1})); }),
              "");
    ASSERT_EQ(id.size(), 32u);

    // The first application has ended by now, so the child starts its own on the same home. Its
    // exit codes tell how far it came: 3 for the start, 4 for the settle, 5 for the preview, 6
    // when the reimport returned without being killed, 7 when the run itself returned.
    const pid_t pid = ::fork();
    if (pid == 0) {
      // The child is killed mid-write, so its engine runtime never removes its private temporary
      // folder: make that folder inside the test's home, which the test removes.
      ::setenv("TMPDIR", home.dir.path().c_str(), 1);
      (void)runDriven(
          home,
          [&](Driven& d) {
            if (d.start() != ui::PlatformError::Success) ::_exit(3);
            (void)d.call("orvane.events.connect", kConnect);
            if (!settle(d)) ::_exit(4);
            if (!previewedAsFirst(d)) ::_exit(5);
            skills::SkillManagementState& s = *d.app().skills.state;
            // Wraps the table the application has used so far, so it has to be built before s.io
            // is overwritten below. Being made after the settle and the preview, it counts none of
            // the flushes of the start, and flush 3 is the third of the reimport. It is static so
            // that it outlives this scope for as long as the state uses its table.
            static FaultingIo faulting(s.io);
            faulting.armKill(IoOp::fsync, c.flush);
            s.io = faulting.io();
            // The store keeps a table of its own. Without this line its record writes would go
            // past the counter, and the kill would come at a later step.
            s.stores.management.io = faulting.io();
            (void)d.call("orvane.skills.reimport", R"({"installId":")" + id + R"(","previewId":"1"})");
            ::_exit(6);
          },
          [&](ui::null_platform::NullPlatformState& p) { queueDialogAnswer(p, paths({v2})); });
      ::_exit(7);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "child exit " << WEXITSTATUS(status);
    const std::string cut = readFile(management);
    // The phase found on disk decides what the restart does, so a cut at another step is reported
    // here and not as a wrong recovery.
    EXPECT_NE(cut.find("\"phase\":\"" + c.recorded + "\""), std::string::npos) << cut;

    ASSERT_EQ(runDriven(home,
                        [&](Driven& d) {
                          ASSERT_TRUE(startAndConnect(d));
                          ASSERT_TRUE(settle(d));
                          // The start has already resolved the cut. The script's text shows which
                          // version won: one echo line for a rollback, two when the new files had
                          // been published.
                          EXPECT_EQ(readFile(skills + "/pdf-tools/scripts/run.sh"), c.script);
                          if (c.uninstall) {
                            // The unconfirmed reimport is rolled back first, then the asset goes.
                            EXPECT_EQ(d.call("orvane.skills.uninstall", R"({"installId":")" + id + R"("})"),
                                      Driven::ok(R"({"accepted":true,"installId":")" + id +
                                                 R"(","verificationPending":true,"reason":null})"));
                            // The uninstall moves the skill to the same backup name the reimport
                            // had used. Finding the one-line script there shows that the old files
                            // were put back first and that these, not the new ones, were moved
                            // aside.
                            EXPECT_EQ(readFile(skills + "/.skill-backup-" + id + "/scripts/run.sh"), kScript);
                            ASSERT_TRUE(settle(d));
                            // Hidden entries count as well, so 0 means that the skill, its backup
                            // and the candidate are all gone.
                            EXPECT_EQ(entryCount(skills), 0u);
                            EXPECT_EQ(readFile(management).find(id), std::string::npos) << readFile(management);
                            return;
                          }
                          // The two earlier phases were rolled back to a confirmed version and are
                          // ready without further calls. A published candidate stays unconfirmed
                          // over the restart until the retry has it verified.
                          if (c.recorded == "candidate_published") {
                            // The old files wait in the backup until the verification.
                            EXPECT_NE(readFile(management).find("\"phase\":\"reconciliation_pending\""),
                                      std::string::npos);
                            EXPECT_EQ(d.call("orvane.skills.retry", R"({"installId":")" + id + R"("})"),
                                      Driven::ok(R"({"accepted":true,"installId":")" + id +
                                                 R"(","verificationPending":true,"reason":null})"));
                            ASSERT_TRUE(settle(d));
                          }
                          // Just "pdf-tools" remains, whichever way the cut was resolved.
                          EXPECT_EQ(entryCount(skills), 1u) << "a candidate or backup was left";
                          const std::string after = readFile(management);
                          EXPECT_NE(after.find(R"("state":"ready","recovery":null)"), std::string::npos) << after;
                          // The record is still there under its first install id, so neither the
                          // rollback nor the confirmation replaced the asset by a new one.
                          EXPECT_NE(after.find(id), std::string::npos);
                        }),
              "");
  }
}

// The time in nanoseconds that the preview test sets by hand. The application takes its clock as a
// plain function pointer, which cannot carry captured state, so the value lives here; a test that
// installs this clock has to set it first.
std::uint64_t previewClock = 0;
std::uint64_t readPreviewClock(void*) noexcept { return previewClock; }

// A preview is taken only by the window it was made for and only within its lifetime: another
// window is refused before it is touched, and one past its expiry is gone.
TEST(SkillCommands, APreviewServesItsOwnWindowWithinItsLifetime) {
  TestHome home;
  const std::string pkg = home.dir.file("in/pdf-tools.zip");
  writeFile(pkg, package(kDefinition, kScript));
  const std::string skills = home.dir.file(".agents/skills");
  const std::string result = runDriven(
      home,
      [&](Driven& d) {
        ASSERT_TRUE(startAndConnect(d));
        ASSERT_TRUE(settle(d));
        // The clock is swapped before the first preview is made. A preview's start and its later
        // check have to be read from the same clock, or its age would mean nothing.
        d.app().skills.state->commands.monotonicNanos = &readPreviewClock;
        previewClock = 1'000;
        ASSERT_TRUE(previewedAsFirst(d));
        // With L for the lifetime, the preview was made at 1,000 and the clock now stands at 1,001
        // + L. Its age is L + 1, one nanosecond too old.
        previewClock += skills::kSkillPreviewLifetimeNs + 1;
        EXPECT_EQ(d.call("orvane.skills.install", installPersonal(1)),
                  Driven::ok(R"({"accepted":false,"installId":null,"verificationPending":false,"reason":"invalid_preview"})"));
        EXPECT_FALSE(fs::exists(skills + "/pdf-tools"));

        ASSERT_NE(d.call("orvane.skills.chooseImport", R"({"kind":"package"})").find("\"previewId\":\"2\""),
                  std::string::npos);
        // The last argument names another window than the one the other calls come from. The call
        // fails as such, without an accepted:false answer, and the preview stays usable, as the
        // next install shows.
        EXPECT_EQ(d.call("orvane.skills.install", installPersonal(2), 2), Driven::failed("EventWindowMismatch"));
        // At the last instant of its lifetime, and from its own window, it installs.
        previewClock += skills::kSkillPreviewLifetimeNs;
        // The second preview was made at 1,001 + L and the clock has moved on by exactly L. An age
        // equal to the lifetime is still accepted, so the limit itself is included.
        EXPECT_EQ(installIdOf(d.call("orvane.skills.install", installPersonal(2))).size(), 32u);
        EXPECT_TRUE(fs::exists(skills + "/pdf-tools/SKILL.md"));
        ASSERT_TRUE(settle(d));
      },
      [&](ui::null_platform::NullPlatformState& p) {
        queueDialogAnswer(p, paths({pkg}));
        queueDialogAnswer(p, paths({pkg}));
      });
  EXPECT_EQ(result, "");
}

}  // namespace
}  // namespace app::shell::testing
