// The import preview, install and reimport handlers over real folders, with the shell's hooks
// played by the test: the dialog's answers, the page connection, both clocks and the workspace
// word. What each reply says, what the preview slot holds afterwards, and what a refusal leaves
// of the store's health and the skills folder.
#include <cctype>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/base/io.h"
#include "app/skills/skill_commands.h"
#include "app/skills/skill_management_store.h"
#include "app/skills/skill_recovery.h"
#include "app/skills/skill_state.h"
#include "app/skills/skill_test_support.h"
#include "tests/support/zip_builder.h"
#include "ui/runtime/open_dialog_paths.h"

namespace app::skills {
namespace {

using testing::SkillTree;

constexpr std::string_view kDefinition = "---\nname: pdf-tools\ndescription: Read PDFs\n---\nRead PDF files.\n";
constexpr std::uint64_t kWindow = 3;
constexpr std::uint64_t kConnection = 9;

struct Hooks {
  std::vector<std::optional<std::vector<std::string>>> answers;  // nullopt: cancelled
  std::size_t nextAnswer = 0;
  std::optional<std::uint64_t> wall = 1'800'000'000;
  std::uint64_t monotonic = 1'000;
  std::uint64_t revision = 0;
  std::size_t wakes = 0;
  // What the last dialog was asked: title, default path, folders, several, then each filter as
  // "name: pattern pattern".
  std::vector<std::string> asked;
};
Hooks* hooks = nullptr;

ui::PlatformError answerDialog(void*, const ui::OpenDialogOptions* options, char* buffer, std::size_t capacity,
                               std::size_t* count, std::size_t* bytes) {
  hooks->asked = {std::string(options->title.view()), std::string(options->defaultPath.view()),
                  options->allowDirectories ? "folders" : "files", options->allowMultiple ? "several" : "one"};
  for (std::size_t i = 0; i < options->filterCount; ++i) {
    std::string f = std::string(options->filters[i].name.view()) + ":";
    for (std::size_t k = 0; k < options->filters[i].patternCount; ++k)
      f += " " + std::string(options->filters[i].patterns[k].view());
    hooks->asked.push_back(f);
  }
  // Past the queued answers the dialog itself fails.
  if (hooks->nextAnswer >= hooks->answers.size()) return ui::PlatformError::IoFailed;
  const auto& answer = hooks->answers[hooks->nextAnswer++];
  *count = 0;
  *bytes = 0;
  if (!answer) return ui::PlatformError::Success;
  std::vector<std::string_view> views(answer->begin(), answer->end());
  const std::string text = ui::openDialogAnswer(views);
  if (text.size() > capacity) return ui::PlatformError::NoSpaceLeft;
  text.copy(buffer, text.size());
  *count = answer->size();
  *bytes = text.size();
  return ui::PlatformError::Success;
}
std::optional<std::uint64_t> wallClock(void*) { return hooks->wall; }
std::uint64_t monotonic(void*) { return hooks->monotonic; }
std::uint16_t resolveTarget(void*, const SkillScopeKey&) { return 0; }
bool connection(void*, std::uint64_t* identity) {
  *identity = kConnection;
  return true;
}
void wake(void*) { ++hooks->wakes; }

class ImportCommands : public ::testing::Test {
 protected:
  SkillTree tree_;
  Hooks hooks_;
  SkillManagementState state_;
  FaultingIo faulting_{posixStoreIo()};
  int storeFd_ = -1;

  void SetUp() override {
    hooks = &hooks_;
    tree_.mkdir("store");
    tree_.mkdir("staging");
    tree_.mkdir("home/.agents/skills");
    storeFd_ = tree_.open("store");
    state_.io = faulting_.io();
    state_.stores.management.io = state_.io;
    state_.stores.management.directory = storeFd_;
    state_.stores.management.loaded = true;
    state_.stores.managementHealth = SkillStoreHealth::ready;
    state_.stagingRoot = tree_.file("staging");
    state_.catalogs.home = tree_.file("home");
    state_.catalogs.catalogAvailable = true;
    state_.commands.showOpenDialog = &answerDialog;
    state_.commands.wallClock = &wallClock;
    state_.commands.monotonicNanos = &monotonic;
    state_.commands.resolveTarget = &resolveTarget;
    state_.commands.connection = &connection;
    state_.commands.scheduleWake = &wake;
    state_.commands.workbenchRevision = &hooks_.revision;
  }

  void TearDown() override {
    freeSkillAssetRecords(state_.stores.management);
    ::close(storeFd_);
    hooks = nullptr;
  }

  void answer(std::vector<std::string> paths) { hooks_.answers.emplace_back(std::move(paths)); }

  // "ok <reply>" or "error <name>".
  std::string call(SkillHandlerResult (*handler)(void*, const ui::bridge::BridgeCall&, char*, std::size_t),
                   std::string_view payload, std::uint64_t window = kWindow) {
    ui::bridge::BridgeCall c{};
    c.payload = payload;
    c.windowId = window;
    std::string buffer(65'536, '\0');
    auto r = handler(&state_, c, buffer.data(), buffer.size());
    return r ? "ok " + std::string(*r) : "error " + std::string(r.error());
  }
  std::string choose(std::string_view kind = "directory") {
    return call(&handleChooseSkillImport, "{\"kind\":\"" + std::string(kind) + "\"}");
  }
  std::string install(std::uint64_t preview, std::string_view scope = R"("personal","workspaceId":null,"expectedWorkspaceEpoch":null)",
                      std::uint64_t window = kWindow) {
    return call(&handleInstallSkill,
                R"({"previewId":")" + std::to_string(preview) + R"(","scope":)" + std::string(scope) +
                    R"(,"allowReplace":false})",
                window);
  }
  std::string source(std::string_view name = "src", std::string_view definition = kDefinition) {
    tree_.write(std::string(name) + "/SKILL.md", definition);
    tree_.write(std::string(name) + "/scripts/run.sh", "#!/bin/sh\n");
    return tree_.file(name);
  }
  static std::string refused(std::string_view reason) {
    return R"(ok {"accepted":false,"installId":null,"verificationPending":false,"reason":")" + std::string(reason) +
           "\"}";
  }
  static std::string installIdOf(const std::string& reply) {
    const auto at = reply.find("\"installId\":\"");
    return at == std::string::npos ? "" : reply.substr(at + 13, 32);
  }
};

// Install refuses a scope that does not add up before it takes the preview, so the corrected
// call still finds it.
TEST_F(ImportCommands, EachScopeThatDoesNotAddUpIsInvalidScopeAndKeepsThePreview) {
  answer({source()});
  ASSERT_NE(choose().find(R"("previewId":"1")"), std::string::npos);
  const char* scopes[] = {
      R"("personal","workspaceId":"1","expectedWorkspaceEpoch":null)",
      R"("personal","workspaceId":null,"expectedWorkspaceEpoch":"1")",
      R"("project","workspaceId":"1","expectedWorkspaceEpoch":null)",
      R"("project","workspaceId":null,"expectedWorkspaceEpoch":"1")",
      R"("project","workspaceId":"01","expectedWorkspaceEpoch":"1")",
      R"("project","workspaceId":"1","expectedWorkspaceEpoch":"18446744073709551616")",
      R"("shared","workspaceId":null,"expectedWorkspaceEpoch":null)",
  };
  for (const char* scope : scopes) EXPECT_EQ(install(1, scope), refused("invalid_scope")) << scope;
  EXPECT_TRUE(state_.preview.present);
  EXPECT_EQ(install(1, R"("personal","workspaceId":1,"expectedWorkspaceEpoch":null)"), "error InvalidBridgePayload");
  // A preview id that is not canonical decimal is the call's error, and takes no preview either.
  EXPECT_EQ(call(&handleInstallSkill, R"({"previewId":"01","scope":"personal","workspaceId":null,)"
                                      R"("expectedWorkspaceEpoch":null,"allowReplace":false})"),
            "error InvalidBridgeId");
  EXPECT_TRUE(state_.preview.present);
  // Without a page connection there is no one to take the preview for.
  state_.commands.connection = [](void*, std::uint64_t*) { return false; };
  EXPECT_EQ(install(1), "error NoConnection");
  EXPECT_TRUE(state_.preview.present);
}

// A project install is checked against the coordinator's record of its workspace (registered,
// same epoch, catalogs allowed, no catalog running or due) and lands in that workspace's skills
// folder.
TEST_F(ImportCommands, AProjectInstallIsCheckedAgainstItsWorkspaceAndLandsInIt) {
  tree_.mkdir("w");
  SkillCatalogWorkspace w;
  w.id = 7;
  w.epoch = 3;
  w.root = tree_.file("w");
  w.catalogReady = 1;
  w.present = true;
  state_.catalogs.workspaces.push_back(w);
  SkillCatalogWorkspace& row = state_.catalogs.workspaces.back();
  const std::string folder = source();
  auto project = [](std::string_view id, std::string_view epoch) {
    return R"("project","workspaceId":")" + std::string(id) + R"(","expectedWorkspaceEpoch":")" + std::string(epoch) +
           "\"";
  };
  const struct {
    const char* name;
    std::string scope;
    void (*change)(SkillCatalogWorkspace&);
    std::string reply;
  } cases[] = {
      {"not registered", project("8", "3"), nullptr, refused("workspace_unavailable")},
      {"another epoch", project("7", "4"), nullptr, refused("workspace_changed")},
      {"catalogs not allowed", project("7", "3"), [](SkillCatalogWorkspace& x) { x.catalogReady = 0; },
       "error CatalogUnavailable"},
      {"its catalog due", project("7", "3"), [](SkillCatalogWorkspace& x) { x.scope.refreshDue = true; },
       refused("catalog_loading")},
  };
  std::uint64_t preview = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SkillCatalogWorkspace kept = row;
    if (c.change != nullptr) c.change(row);
    answer({folder});
    ASSERT_NE(choose().find("\"previewId\":\"" + std::to_string(++preview) + "\""), std::string::npos);
    EXPECT_EQ(install(preview, c.scope), c.reply);
    row = kept;
  }
  EXPECT_FALSE(tree_.exists("w/.agents"));
  answer({folder});
  ASSERT_NE(choose().find("\"previewId\":\"" + std::to_string(++preview) + "\""), std::string::npos);
  const std::string reply = install(preview, project("7", "3"));
  EXPECT_EQ(installIdOf(reply).size(), 32u) << reply;
  EXPECT_EQ(tree_.read("w/.agents/skills/pdf-tools/SKILL.md"), kDefinition);
  EXPECT_FALSE(tree_.exists("home/.agents/skills/pdf-tools"));
  EXPECT_NE(tree_.read("store/skill-management.json").find(R"("scope":{"kind":"project","workspace_id":7})"),
            std::string::npos);
}

// The take clears the slot whatever it answers: a wrong id, another window or connection, or a
// late clock leave no preview for the right call after it; the last instant still takes it.
TEST_F(ImportCommands, APreviewIsTakenOnceAndOnlyByItsIdWindowConnectionAndLifetime) {
  const std::string folder = source();
  struct Case {
    const char* what;
    std::uint64_t id, window, connection, clockStep;
  } cases[] = {
      {"another id", 2, kWindow, kConnection, 0},
      {"another window", 1, kWindow + 1, kConnection, 0},
      {"another connection", 1, kWindow, kConnection + 1, 0},
      {"past its lifetime", 1, kWindow, kConnection, kSkillPreviewLifetimeNs + 1},
  };
  for (const Case& c : cases) {
    state_.nextPreviewId = 1;
    hooks_.monotonic = 1'000;
    answer({folder});
    ASSERT_NE(choose().find(R"("previewId":"1")"), std::string::npos) << c.what;
    EXPECT_FALSE(takeSkillImportPreview(state_, c.id, c.window, c.connection, 1'000 + c.clockStep)) << c.what;
    EXPECT_FALSE(state_.preview.present) << c.what;
    EXPECT_FALSE(takeSkillImportPreview(state_, 1, kWindow, kConnection, 1'000)) << c.what;
  }
  state_.nextPreviewId = 1;
  answer({folder});
  ASSERT_NE(choose().find(R"("previewId":"1")"), std::string::npos);
  auto taken = takeSkillImportPreview(state_, 1, kWindow, kConnection, 1'000 + kSkillPreviewLifetimeNs);
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken->name, "pdf-tools");
  EXPECT_EQ(taken->window, kWindow);
  EXPECT_EQ(taken->connection, kConnection);

  // Through the command: another window's call is invalid_preview, and so is the retry.
  state_.nextPreviewId = 1;
  answer({folder});
  ASSERT_NE(choose().find(R"("previewId":"1")"), std::string::npos);
  EXPECT_EQ(install(1, R"("personal","workspaceId":null,"expectedWorkspaceEpoch":null)", kWindow + 1),
            refused("invalid_preview"));
  EXPECT_EQ(install(1), refused("invalid_preview"));
  EXPECT_FALSE(tree_.exists("home/.agents/skills/pdf-tools"));
}

// The preview reply in full, its description escaped; a reply that does not fit is NoSpaceLeft
// and the preview stays stored.
TEST_F(ImportCommands, ThePreviewReplyAndOneThatDoesNotFit) {
  const std::string folder = source("src", "---\nname: pdf-tools\ndescription: \"Read\" PDFs\n---\nBody.\n");
  answer({folder});
  const std::string total = std::to_string(tree_.read("src/SKILL.md").size() + std::string_view("#!/bin/sh\n").size());
  EXPECT_EQ(choose(), R"(ok {"selected":true,"previewId":"1","sourceKind":"local_directory","invocationName":"pdf-tools",)"
                      R"("displayName":"pdf-tools","description":"\"Read\" PDFs","fileCount":2,"totalBytes":)" +
                          total + "}");
  EXPECT_EQ(state_.preview.expiresAt, 1'000 + 300'000'000'000u);  // 300 seconds after the reading
  answer({folder});
  ui::bridge::BridgeCall c{};
  c.payload = R"({"kind":"directory"})";
  c.windowId = kWindow;
  char small[64];
  auto r = handleChooseSkillImport(&state_, c, small, sizeof small);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "NoSpaceLeft");
  EXPECT_TRUE(state_.preview.present);
  EXPECT_EQ(state_.preview.id, 2u);
}

// A skill whose files add up to more than the catalog reads of one skill is refused at its
// preview (the catalog would flag it and undo its install); one of exactly that size is previewed.
TEST_F(ImportCommands, ASkillLargerThanTheCatalogReadsIsRefusedAtItsPreview) {
  for (const std::uint64_t extra : {0u, 1u}) {
    SCOPED_TRACE(extra);
    const std::string folder = source("large-" + std::to_string(extra));
    const std::uint64_t small = tree_.read("large-" + std::to_string(extra) + "/SKILL.md").size() + 10;  // and run.sh
    tree_.write("large-" + std::to_string(extra) + "/data/a.bin", "");
    tree_.write("large-" + std::to_string(extra) + "/data/b.bin", "");
    std::filesystem::resize_file(folder + "/data/a.bin", kMaxSkillFileBytes);
    std::filesystem::resize_file(folder + "/data/b.bin", kMaxCatalogSkillBytes - kMaxSkillFileBytes - small + extra);
    answer({folder});
    const std::string reply = choose();
    if (extra == 0) {
      EXPECT_NE(reply.find(R"("totalBytes":33554432})"), std::string::npos) << reply;
      EXPECT_TRUE(state_.preview.present);
    } else {
      EXPECT_EQ(reply, "error TotalSizeExceeded");
      EXPECT_FALSE(state_.preview.present);
    }
  }
}

// The engine's catalog walks a skill's folders at most 64 deep and reads at most 4,096 entries of
// one skill, its folders counted with its files: a skill past either would be installed and then
// silently undone by the catalog that was to confirm it, so its preview refuses it in words. Its
// folders are those its files lie in, as an install makes them. Each case as a package and as a
// folder.
TEST_F(ImportCommands, ASkillNestedOrBranchedPastWhatTheCatalogWalksIsRefusedAtItsPreview) {
  auto deep = [](std::size_t folders) {
    std::string path;
    for (std::size_t i = 0; i < folders; ++i) path += "d/";
    return std::vector<std::string>{path + "leaf.txt"};
  };
  // SKILL.md and 195 files at the ends of chains of 20 folders each: 1 + 195 * 21 = 4,096
  // entries, from fewer than 512 files.
  std::vector<std::string> branched;
  for (int i = 0; i < 195; ++i) {
    std::string path = "b" + std::to_string(i);
    for (int k = 1; k < 20; ++k) path += "/" + std::to_string(k);
    branched.push_back(path + "/f.txt");
  }
  std::vector<std::string> overBranched = branched;
  overBranched.push_back("more.txt");
  // Folders that files share are made once: 500 files in one chain of 8 folders are 509 entries.
  std::vector<std::string> shared;
  for (int i = 0; i < 500; ++i) shared.push_back("c/1/2/3/4/5/6/7/f" + std::to_string(i) + ".txt");
  // The deepest file need not be the last one read.
  std::vector<std::string> deepFirst = deep(65);
  deepFirst.push_back("z.txt");
  struct Case {
    const char* name;
    std::vector<std::string> files;  // beside SKILL.md
    const char* refusal;             // nullptr: previewed
  };
  const Case cases[] = {
      {"64 folders deep", deep(64), nullptr},
      {"65 folders deep", deep(65), "InvalidPath"},
      {"4,096 entries", branched, nullptr},
      {"4,097 entries", overBranched, "FileLimitExceeded"},
      {"500 files sharing 8 folders", shared, nullptr},
      {"65 folders deep before a shallower file", deepFirst, "InvalidPath"},
  };
  tree_.mkdir("in");
  int n = 0;
  for (const Case& c : cases) {
    for (const bool package : {true, false}) {
      SCOPED_TRACE(std::string(c.name) + (package ? " as a package" : " as a folder"));
      const std::string name = "s" + std::to_string(n++);
      if (package) {
        testing_support::ZipBuilder zip;
        zip.file("SKILL.md", std::string(kDefinition));
        for (const std::string& f : c.files) zip.file(f, "x");
        zip.writeTo(tree_.file("in/" + name + ".zip"));
        answer({tree_.file("in/" + name + ".zip")});
      } else {
        tree_.write(name + "/SKILL.md", kDefinition);
        for (const std::string& f : c.files) tree_.write(name + "/" + f, "x");
        answer({tree_.file(name)});
      }
      const std::string reply = choose(package ? "package" : "directory");
      if (c.refusal == nullptr) {
        EXPECT_NE(reply.find("\"fileCount\":" + std::to_string(c.files.size() + 1) + ","), std::string::npos) << reply;
        EXPECT_TRUE(state_.preview.present);
      } else {
        EXPECT_EQ(reply, std::string("error ") + c.refusal);
        EXPECT_FALSE(state_.preview.present);
      }
      EXPECT_TRUE(std::filesystem::is_empty(tree_.file("staging")));
    }
  }
}

// Each choose-import first empties the slot: a cancelled dialog, a store that is not ready and a
// refused path all leave no preview behind.
TEST_F(ImportCommands, EveryChoiceEmptiesTheSlotFirst) {
  const std::string folder = source();
  answer({folder});
  ASSERT_NE(choose().find(R"("previewId":"1")"), std::string::npos);
  hooks_.answers.emplace_back(std::nullopt);
  EXPECT_EQ(choose(), R"(ok {"selected":false})");
  EXPECT_FALSE(state_.preview.present);

  answer({folder});
  ASSERT_NE(choose().find(R"("previewId":"2")"), std::string::npos);
  state_.stores.managementHealth = SkillStoreHealth::writeFailed;
  answer({folder});
  EXPECT_EQ(choose(), "error PersistenceFailed");
  EXPECT_FALSE(state_.preview.present);
  state_.stores.managementHealth = SkillStoreHealth::ready;
  state_.catalogs.closing = true;
  answer({folder});
  EXPECT_EQ(choose(), "error PersistenceFailed");
  EXPECT_FALSE(state_.preview.present);
  state_.catalogs.closing = false;

  answer({folder});
  ASSERT_NE(choose().find(R"("previewId":"3")"), std::string::npos);
  answer({"relative/src"});
  EXPECT_EQ(choose(), "error InvalidAsset");
  EXPECT_FALSE(state_.preview.present);
  EXPECT_EQ(install(3), refused("invalid_preview"));
}

// Each kind asks its own dialog. A dialog that fails fails the call with the dialog's own error,
// and the earlier preview is gone all the same.
TEST_F(ImportCommands, EachKindAsksItsDialogAndADialogErrorIsTheCallsError) {
  answer({source()});
  ASSERT_NE(choose("directory").find(R"("previewId":"1")"), std::string::npos);
  EXPECT_EQ(hooks_.asked, (std::vector<std::string>{"Choose a Skill folder", "", "folders", "one"}));
  hooks_.answers.emplace_back(std::nullopt);
  EXPECT_EQ(choose("package"), R"(ok {"selected":false})");
  EXPECT_EQ(hooks_.asked,
            (std::vector<std::string>{"Choose a Skill package", "", "files", "one", "Skill packages: skill zip"}));

  answer({source()});
  ASSERT_NE(choose("directory").find(R"("previewId":"2")"), std::string::npos);
  EXPECT_EQ(choose("directory"), "error IoFailed");  // no answer queued: the dialog fails
  EXPECT_FALSE(state_.preview.present);
  EXPECT_EQ(install(2), refused("invalid_preview"));
}

// Preview ids count up by one and skip 0 when the counter wraps.
TEST_F(ImportCommands, PreviewIdsCountUpAndWrapToOne) {
  const std::string folder = source();
  state_.nextPreviewId = UINT64_MAX - 1;
  for (const char* expected : {"18446744073709551614", "18446744073709551615", "1", "2"}) {
    answer({folder});
    EXPECT_NE(choose().find(std::string(R"("previewId":")") + expected + "\""), std::string::npos) << expected;
  }
  state_.nextPreviewId = 0;
  answer({folder});
  EXPECT_NE(choose().find(R"("previewId":"0")"), std::string::npos);
  EXPECT_EQ(state_.nextPreviewId, 1u);
}

// A missing wall clock or a refused random draw refuses the install as a storage failure, but the
// store was never written: its health stays ready and the next install goes through.
TEST_F(ImportCommands, NoClockOrNoRandomBytesRefusesTheInstallWithoutMarkingTheStore) {
  const std::string folder = source();
  hooks_.wall = std::nullopt;
  answer({folder});
  ASSERT_NE(choose().find(R"("previewId":"1")"), std::string::npos);
  EXPECT_EQ(install(1), refused("local_storage_failed"));
  EXPECT_EQ(state_.stores.managementHealth, SkillStoreHealth::ready);
  EXPECT_EQ(hooks_.wakes, 1u);
  hooks_.wall = 0;  // a clock that reads 0 is no clock
  answer({folder});
  ASSERT_NE(choose().find(R"("previewId":"2")"), std::string::npos);
  EXPECT_EQ(install(2), refused("local_storage_failed"));
  EXPECT_FALSE(tree_.exists("home/.agents/skills/pdf-tools"));

  hooks_.wall = 1'800'000'000;
  answer({folder});
  ASSERT_NE(choose().find(R"("previewId":"3")"), std::string::npos);
  faulting_.arm(IoOp::randomBytes, 1);
  EXPECT_EQ(install(3), refused("local_storage_failed"));
  EXPECT_EQ(state_.stores.managementHealth, SkillStoreHealth::ready);
  EXPECT_FALSE(tree_.exists("store/skill-management.json"));
  EXPECT_FALSE(tree_.exists("home/.agents/skills/pdf-tools"));

  answer({folder});
  ASSERT_NE(choose().find(R"("previewId":"4")"), std::string::npos);
  const std::string reply = install(4);
  EXPECT_EQ(installIdOf(reply).size(), 32u) << reply;
  EXPECT_EQ(tree_.read("home/.agents/skills/pdf-tools/SKILL.md"), kDefinition);
}

// A store write that fails during the install marks the store's health by what is known of it:
// a write that did not land is write_failed, one whose landing is uncertain outcome_unknown. The
// refusal is local_storage_failed, wakes the workbench and reports the health change.
TEST_F(ImportCommands, AStoreWriteFailingDuringAnInstallMarksTheStoresHealth) {
  // Each write of the store syncs its temporary, then the file and its folder once renamed.
  const struct {
    const char* name;
    std::uint32_t fsync;
    SkillStoreHealth health;
  } cases[] = {
      {"the write before the first rename", 1, SkillStoreHealth::writeFailed},
      {"the write after the publish", 4, SkillStoreHealth::outcomeUnknown},
      {"the write of the pending verification", 7, SkillStoreHealth::writeFailed},
  };
  std::uint64_t preview = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    state_.stores.managementHealth = SkillStoreHealth::ready;
    answer({source()});
    ASSERT_NE(choose().find("\"previewId\":\"" + std::to_string(++preview) + "\""), std::string::npos);
    const std::uint64_t revision = hooks_.revision;
    const std::size_t wakes = hooks_.wakes;
    faulting_.arm(IoOp::fsync, c.fsync);
    EXPECT_EQ(install(preview), refused("local_storage_failed"));
    faulting_.disarm();
    EXPECT_EQ(state_.stores.managementHealth, c.health);
    EXPECT_EQ(hooks_.revision, revision + 1);
    EXPECT_EQ(hooks_.wakes, wakes + 1);
    EXPECT_FALSE(state_.catalogs.pendingVerification.present);
    // What the transaction left is recovery's to settle; here only the first leaves nothing.
    if (c.fsync == 1) {
      EXPECT_TRUE(std::filesystem::is_empty(tree_.file("home/.agents/skills")));
    }
    freeSkillAssetRecords(state_.stores.management);
    std::filesystem::remove_all(tree_.file("home/.agents/skills"));
    tree_.mkdir("home/.agents/skills");
  }
}

// A package is read only under the extension of one, in either letter case: a valid archive
// under another name, or one whose only dot is its first character, is InvalidAsset.
TEST_F(ImportCommands, APackageIsReadOnlyUnderAPackagesExtension) {
  testing_support::ZipBuilder zip;
  zip.file("SKILL.md", std::string(kDefinition));
  tree_.mkdir("in");
  const struct {
    const char* name;
    bool read;
  } cases[] = {{"Skill.ZIP", true}, {"x.SKILL", true}, {".zip", false}, {"x.zip.txt", false}, {"x", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    zip.writeTo(tree_.file(std::string("in/") + c.name));
    answer({tree_.file(std::string("in/") + c.name)});
    const std::string reply = choose("package");
    if (c.read) {
      EXPECT_NE(reply.find(R"("sourceKind":"local_package")"), std::string::npos) << reply;
    } else {
      EXPECT_EQ(reply, "error InvalidAsset");
    }
    EXPECT_TRUE(std::filesystem::is_empty(tree_.file("staging")));
  }
}

// A folder changed after its preview, by one byte of a file or by the skill's name, is
// source_changed and installs nothing.
TEST_F(ImportCommands, AFolderChangedSinceItsPreviewIsSourceChanged) {
  struct Case {
    const char* file;
    const char* bytes;
  } cases[] = {
      {"scripts/run.sh", "#!/bin/sh \n"},
      {"SKILL.md", "---\nname: pdf-tool\ndescription: Read PDFs\n---\nRead PDF files.\n"},
  };
  std::uint64_t preview = 1;
  for (const Case& c : cases) {
    const std::string folder = source();
    answer({folder});
    ASSERT_NE(choose().find("\"previewId\":\"" + std::to_string(preview) + "\""), std::string::npos) << c.file;
    tree_.write(std::string("src/") + c.file, c.bytes);
    EXPECT_EQ(install(preview++), refused("source_changed")) << c.file;
    EXPECT_TRUE(std::filesystem::is_empty(tree_.file("home/.agents/skills"))) << c.file;
    EXPECT_FALSE(tree_.exists("store/skill-management.json")) << c.file;
  }
}

// An install whose catalog request cannot be made drops the verification it stored (the asset
// waits in reconciliation_pending for a repair), so the next operation is not held as busy. The
// install reports its own change of the store once, so the next pump has none left to report.
TEST_F(ImportCommands, AnInstallWhoseCatalogRequestFailsDropsItsPendingVerification) {
  answer({source()});
  ASSERT_NE(choose().find(R"("previewId":"1")"), std::string::npos);
  const std::string reply = install(1);
  ASSERT_EQ(installIdOf(reply).size(), 32u) << reply;
  EXPECT_FALSE(state_.catalogs.pendingVerification.present);
  EXPECT_NE(tree_.read("store/skill-management.json").find(R"("state":"pending_verification")"), std::string::npos);
  EXPECT_EQ(hooks_.revision, 1u);
  EXPECT_FALSE(state_.stores.management.dirty);
  // The record carries the wall clock's reading as its install time, and no reimport yet.
  const std::string stored = tree_.read("store/skill-management.json");
  EXPECT_NE(stored.find(R"("source_kind":"local_directory")"), std::string::npos) << stored;
  EXPECT_NE(stored.find(R"("installed_at_unix_seconds":1800000000,"reimported_at_unix_seconds":null)"),
            std::string::npos)
      << stored;
  EXPECT_EQ(hooks_.wakes, 1u);
}

// A package goes through a ".skill-import-" folder of the staging root that is gone afterwards,
// and its root folder's contents land under the skill's name.
TEST_F(ImportCommands, APackageInstallUnpacksIntoAStagingFolderThatIsGoneAfterwards) {
  testing_support::ZipBuilder zip;
  zip.file("archive-name/SKILL.md", std::string(kDefinition), 8).file("archive-name/scripts/run.sh", "#!/bin/sh\n");
  tree_.mkdir("in");
  zip.writeTo(tree_.file("in/pdf.skill"));
  answer({tree_.file("in/pdf.skill")});
  ASSERT_NE(choose("package").find(R"("fileCount":2)"), std::string::npos);
  EXPECT_TRUE(std::filesystem::is_empty(tree_.file("staging")));
  const std::string reply = install(1);
  EXPECT_EQ(installIdOf(reply).size(), 32u) << reply;
  EXPECT_EQ(tree_.read("home/.agents/skills/pdf-tools/scripts/run.sh"), "#!/bin/sh\n");
  EXPECT_FALSE(tree_.exists("home/.agents/skills/archive-name"));
  EXPECT_TRUE(std::filesystem::is_empty(tree_.file("staging")));
}

// A clock so late that the preview's 300 seconds would pass the largest u64 value makes no
// preview; the last reading that still fits makes one that expires at that value.
TEST_F(ImportCommands, AClockTooLateForThePreviewsLifetimeIsInvalidPreview) {
  const std::string folder = source();
  hooks_.monotonic = UINT64_MAX - kSkillPreviewLifetimeNs;
  answer({folder});
  ASSERT_NE(choose().find(R"("previewId":"1")"), std::string::npos);
  EXPECT_EQ(state_.preview.expiresAt, UINT64_MAX);
  hooks_.monotonic += 1;
  answer({folder});
  EXPECT_EQ(choose(), "error InvalidPreview");
  EXPECT_FALSE(state_.preview.present);
}

// The coordinator's checks refuse an install without touching the skills folder: one awaiting
// its verification is busy, a personal catalog due or running is catalog_loading. A change of
// the store still to be reported when the refusal comes is reported by it.
TEST_F(ImportCommands, AnInstallWaitsForThePendingVerificationAndThePersonalCatalog) {
  const std::string folder = source();
  std::uint64_t preview = 1;
  auto chooseNext = [&] {
    answer({folder});
    return choose().find("\"previewId\":\"" + std::to_string(preview) + "\"") != std::string::npos;
  };
  ASSERT_TRUE(chooseNext());
  state_.catalogs.pendingVerification = makePendingSkillVerification({}, "other", {}, SkillOperationKind::install);
  EXPECT_EQ(install(preview++), refused("busy"));
  state_.catalogs.pendingVerification = PendingSkillVerification{};

  ASSERT_TRUE(chooseNext());
  state_.catalogs.personal.refreshDue = true;
  state_.stores.management.dirty = true;
  EXPECT_EQ(install(preview++), refused("catalog_loading"));
  EXPECT_FALSE(state_.stores.management.dirty);
  EXPECT_EQ(hooks_.revision, 1u);
  EXPECT_TRUE(std::filesystem::is_empty(tree_.file("home/.agents/skills")));
  EXPECT_FALSE(tree_.exists("store/skill-management.json"));
}

// A first install into a home without a skills folder makes ".agents/skills" for it.
TEST_F(ImportCommands, AFirstInstallMakesTheSkillsFolder) {
  std::filesystem::remove_all(tree_.file("home/.agents"));
  answer({source()});
  ASSERT_NE(choose().find(R"("previewId":"1")"), std::string::npos);
  const std::string reply = install(1);
  EXPECT_EQ(installIdOf(reply).size(), 32u) << reply;
  EXPECT_EQ(tree_.read("home/.agents/skills/pdf-tools/SKILL.md"), kDefinition);
}

// When the candidate cannot be renamed onto its name, the install is undone at once: no
// record in memory or on disk and no candidate folder beside the target.
TEST_F(ImportCommands, AnInstallWhosePublishFailsIsRolledBackAtOnce) {
  answer({source()});
  ASSERT_NE(choose().find(R"("previewId":"1")"), std::string::npos);
  faulting_.arm(IoOp::renameNoReplaceAt, 1);
  EXPECT_EQ(install(1), refused("local_storage_failed"));
  EXPECT_TRUE(state_.stores.management.assets.empty());
  EXPECT_EQ(tree_.read("store/skill-management.json").find("pdf-tools"), std::string::npos);
  EXPECT_TRUE(std::filesystem::is_empty(tree_.file("home/.agents/skills")));
  EXPECT_EQ(state_.stores.managementHealth, SkillStoreHealth::ready);
}

class ReimportCommands : public ImportCommands {
 protected:
  std::string id_;

  void SetUp() override {
    ImportCommands::SetUp();
    answer({source("v1")});
    ASSERT_NE(choose().find(R"("previewId":"1")"), std::string::npos);
    const std::string reply = install(1);
    id_ = installIdOf(reply);
    ASSERT_EQ(id_.size(), 32u) << reply;
    // What the catalog's verification would leave: the asset ready, its transaction settled.
    InstallId id{};
    ASSERT_TRUE(readHex(id_, id.data(), id.size()));
    SkillAssetRecord* a = findSkillAsset(state_.stores.management, id);
    ASSERT_NE(a, nullptr);
    a->state = SkillAssetState::ready;
    a->recovery.reset();
    ASSERT_TRUE(persistSkillManagementStore(state_.stores.management));
    std::filesystem::remove_all(tree_.file("home/.agents/skills/.skill-backup-" + id_));
  }

  SkillAssetRecord* asset() {
    InstallId id{};
    (void)readHex(id_, id.data(), id.size());
    return findSkillAsset(state_.stores.management, id);
  }
  std::string reimport(std::uint64_t preview) {
    return call(&handleReimportSkill, R"({"installId":")" + id_ + R"(","previewId":")" + std::to_string(preview) + "\"}");
  }
  std::string chooseV2() {
    tree_.write("v2/SKILL.md", kDefinition);
    tree_.write("v2/scripts/run.sh", "#!/bin/sh\necho two\n");
    answer({tree_.file("v2")});
    return choose();
  }
};

TEST_F(ReimportCommands, AReimportReplacesTheFilesAndKeepsTheOldOnesAsTheBackup) {
  ASSERT_NE(chooseV2().find(R"("previewId":"2")"), std::string::npos);
  EXPECT_EQ(reimport(2), R"(ok {"accepted":true,"installId":")" + id_ + R"(","verificationPending":true,"reason":null})");
  EXPECT_EQ(tree_.read("home/.agents/skills/pdf-tools/scripts/run.sh"), "#!/bin/sh\necho two\n");
  EXPECT_EQ(tree_.read("home/.agents/skills/.skill-backup-" + id_ + "/scripts/run.sh"), "#!/bin/sh\n");
  ASSERT_NE(asset(), nullptr);
  EXPECT_EQ(asset()->state, SkillAssetState::pendingVerification);
  ASSERT_TRUE(asset()->recovery);
  EXPECT_EQ(asset()->recovery->operation, SkillOperationKind::replace);
  EXPECT_FALSE(asset()->recovery->removeAssetOnRollback);
}

// The install id is read in either letter case. Another length or a character that is not
// hexadecimal is asset_unavailable before the preview is taken; an id that no asset has is
// asset_unavailable after it.
TEST_F(ReimportCommands, InstallIdsInEitherCaseAndOnesNoAssetHas) {
  auto reimportAs = [&](const std::string& id, std::string_view preview) {
    return call(&handleReimportSkill, R"({"installId":")" + id + R"(","previewId":")" + std::string(preview) + "\"}");
  };
  ASSERT_NE(chooseV2().find(R"("previewId":"2")"), std::string::npos);
  std::string nonHex = id_;
  nonHex[7] = 'g';
  for (const std::string& bad : {id_.substr(0, 31), id_ + "0", nonHex}) {
    EXPECT_EQ(reimportAs(bad, "2"), refused("asset_unavailable")) << bad;
    EXPECT_TRUE(state_.preview.present) << bad;
  }
  EXPECT_EQ(reimportAs(id_, "02"), "error InvalidBridgeId");
  EXPECT_TRUE(state_.preview.present);
  EXPECT_EQ(reimportAs(std::string(31, '0') + "1", "2"), refused("asset_unavailable"));
  EXPECT_FALSE(state_.preview.present);

  ASSERT_NE(chooseV2().find(R"("previewId":"3")"), std::string::npos);
  std::string upper = id_;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  ASSERT_NE(upper, id_);
  EXPECT_EQ(reimportAs(upper, "3"),
            R"(ok {"accepted":true,"installId":")" + id_ + R"(","verificationPending":true,"reason":null})");
}

// Install and reimport refused after their checks: a change of the store made before the call
// and not yet reported is reported by the refusal, once; a health change made by the pump the
// call runs first is the pump's to report, so the refusal adds nothing for it.
TEST_F(ReimportCommands, ARefusalReportsTheStoreChangeLeftBeforeItButNotThePumps) {
  const struct {
    const char* name;
    bool reimporting;
  } kCommands[] = {{"install", false}, {"reimport", true}};
  std::uint64_t preview = 1;
  for (const auto& command : kCommands) {
    SCOPED_TRACE(command.name);
    const auto refusedOnce = [&] {
      answer({source("again")});
      EXPECT_NE(choose().find("\"previewId\":\"" + std::to_string(++preview) + "\""), std::string::npos);
      return command.reimporting ? reimport(preview) : install(preview);
    };
    state_.commands.runPump = nullptr;
    state_.stores.managementHealth = SkillStoreHealth::ready;
    state_.catalogs.personal.refreshDue = true;
    state_.stores.management.dirty = true;
    std::uint64_t at = hooks_.revision;
    EXPECT_EQ(refusedOnce(), refused("catalog_loading"));
    EXPECT_FALSE(state_.stores.management.dirty);
    EXPECT_EQ(hooks_.revision, at + 1);
    state_.catalogs.personal.refreshDue = false;

    // The pump marks the store's write failed and raises the revision for it itself.
    state_.commands.context = &state_;
    state_.commands.runPump = [](void* s) {
      auto& state = *static_cast<SkillManagementState*>(s);
      state.stores.managementHealth = SkillStoreHealth::writeFailed;
      ++*state.commands.workbenchRevision;
    };
    at = hooks_.revision;
    EXPECT_EQ(refusedOnce(), refused("local_storage_failed"));
    EXPECT_EQ(hooks_.revision, at + 1);
  }
  state_.commands.runPump = nullptr;
  EXPECT_EQ(tree_.read("home/.agents/skills/pdf-tools/scripts/run.sh"), "#!/bin/sh\n");
}

// A folder edited after its preview is not reimported, and the installed files stay.
TEST_F(ReimportCommands, ASourceChangedSinceItsPreviewIsSourceChanged) {
  ASSERT_NE(chooseV2().find(R"("previewId":"2")"), std::string::npos);
  tree_.write("v2/scripts/run.sh", "#!/bin/sh\necho six\n");
  EXPECT_EQ(reimport(2), refused("source_changed"));
  EXPECT_EQ(tree_.read("home/.agents/skills/pdf-tools/scripts/run.sh"), "#!/bin/sh\n");
  EXPECT_FALSE(asset()->recovery);
}

// An asset still waiting for its verification is not reimported.
TEST_F(ReimportCommands, AnAssetAwaitingVerificationIsSourceChanged) {
  asset()->state = SkillAssetState::pendingVerification;
  ASSERT_NE(chooseV2().find(R"("previewId":"2")"), std::string::npos);
  EXPECT_EQ(reimport(2), refused("source_changed"));
  EXPECT_EQ(tree_.read("home/.agents/skills/pdf-tools/scripts/run.sh"), "#!/bin/sh\n");
}

// A source naming another skill than the asset's is refused even when it matches its preview.
TEST_F(ReimportCommands, ASourceOfAnotherSkillIsSourceChanged) {
  answer({source("other", "---\nname: other\n---\nBody.\n")});
  ASSERT_NE(choose().find(R"("previewId":"2")"), std::string::npos);
  EXPECT_EQ(reimport(2), refused("source_changed"));
  EXPECT_EQ(tree_.read("home/.agents/skills/pdf-tools/scripts/run.sh"), "#!/bin/sh\n");
  EXPECT_FALSE(asset()->recovery);
}

// A leftover backup or candidate folder of the asset's install id is refused before anything is
// made or written, and is left as it was.
TEST_F(ReimportCommands, ALeftoverStagingFolderIsRefusedBeforeAnythingChanges) {
  const struct {
    const char* leftover;
    const char* other;
  } kCases[] = {{".skill-backup-", ".skill-candidate-"}, {".skill-candidate-", ".skill-backup-"}};
  std::uint64_t preview = 1;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.leftover);
    const std::string leftover = "home/.agents/skills/" + std::string(c.leftover) + id_;
    tree_.write(leftover + "/kept.txt", "kept");
    ASSERT_NE(chooseV2().find("\"previewId\":\"" + std::to_string(++preview) + "\""), std::string::npos);
    const std::string before = tree_.read("store/skill-management.json");
    faulting_.resetCounts();
    EXPECT_EQ(reimport(preview), refused("local_storage_failed"));
    EXPECT_EQ(faulting_.count(IoOp::createDirectoryAt), 0u);
    EXPECT_EQ(faulting_.count(IoOp::fsync), 0u);
    EXPECT_EQ(tree_.read("store/skill-management.json"), before);
    EXPECT_EQ(tree_.read(leftover + "/kept.txt"), "kept");
    EXPECT_FALSE(tree_.exists("home/.agents/skills/" + std::string(c.other) + id_));
    EXPECT_EQ(tree_.read("home/.agents/skills/pdf-tools/scripts/run.sh"), "#!/bin/sh\n");
    EXPECT_FALSE(asset()->recovery);
    std::filesystem::remove_all(tree_.file(leftover));
  }
}

// A failed move of the installed folder is rolled back at once: the asset stays, with its old
// files, and nothing is left beside it.
TEST_F(ReimportCommands, AFailedRenameRollsBackAndKeepsTheAsset) {
  ASSERT_NE(chooseV2().find(R"("previewId":"2")"), std::string::npos);
  faulting_.arm(IoOp::renameNoReplaceAt, 1);
  EXPECT_EQ(reimport(2), refused("local_storage_failed"));
  ASSERT_NE(asset(), nullptr);
  EXPECT_FALSE(asset()->recovery);
  EXPECT_NE(tree_.read("store/skill-management.json").find(id_), std::string::npos);
  EXPECT_EQ(tree_.read("home/.agents/skills/pdf-tools/scripts/run.sh"), "#!/bin/sh\n");
  EXPECT_FALSE(tree_.exists("home/.agents/skills/.skill-candidate-" + id_));
  EXPECT_FALSE(tree_.exists("home/.agents/skills/.skill-backup-" + id_));
}

// The installed folder gone from under its asset: nothing is made beside it, the store is not
// written and the asset carries no transaction.
TEST_F(ReimportCommands, AMissingTargetFolderIsRefusedBeforeAnythingChanges) {
  std::filesystem::remove_all(tree_.file("home/.agents/skills/pdf-tools"));
  ASSERT_NE(chooseV2().find(R"("previewId":"2")"), std::string::npos);
  const std::string before = tree_.read("store/skill-management.json");
  faulting_.resetCounts();
  EXPECT_EQ(reimport(2), refused("local_storage_failed"));
  EXPECT_EQ(faulting_.count(IoOp::createDirectoryAt), 0u);
  EXPECT_EQ(tree_.read("store/skill-management.json"), before);
  EXPECT_TRUE(std::filesystem::is_empty(tree_.file("home/.agents/skills")));
  EXPECT_FALSE(asset()->recovery);
  EXPECT_EQ(state_.stores.managementHealth, SkillStoreHealth::ready);
}

// A payload other than an object of exactly "installId" and "previewId", both strings, fails the
// call before the preview is taken.
TEST_F(ReimportCommands, APayloadOfOtherShapeIsInvalid) {
  ASSERT_NE(chooseV2().find(R"("previewId":"2")"), std::string::npos);
  const std::string id = "\"" + id_ + "\"";
  for (const std::string& payload : {
           std::string("[]"),
           R"({"installId":)" + id + "}",
           std::string(R"({"previewId":"2"})"),
           R"({"installId":)" + id + R"(,"previewId":"2","scope":"personal"})",
           R"({"installId":)" + id + R"(,"previewId":2})",
           std::string(R"({"installId":null,"previewId":"2"})"),
           R"({"installId":)" + id + R"(,"previewId":"2","previewId":"2"})",
       }) {
    EXPECT_EQ(call(&handleReimportSkill, payload), "error InvalidBridgePayload") << payload;
    EXPECT_TRUE(state_.preview.present) << payload;
  }
  EXPECT_EQ(tree_.read("home/.agents/skills/pdf-tools/scripts/run.sh"), "#!/bin/sh\n");
}

// A project asset is reimported in its workspace's skills folder, checked against that
// workspace's current epoch.
TEST_F(ReimportCommands, AProjectAssetIsReimportedInItsWorkspace) {
  SkillCatalogWorkspace w;
  w.id = 7;
  w.epoch = 3;
  w.root = tree_.file("w");
  w.catalogReady = 1;
  w.present = true;
  state_.catalogs.workspaces.push_back(w);
  tree_.mkdir("w/.agents");
  std::filesystem::rename(tree_.file("home/.agents/skills"), tree_.file("w/.agents/skills"));
  tree_.mkdir("home/.agents/skills");
  asset()->isProject = true;
  asset()->workspaceId = 7;
  ASSERT_NE(chooseV2().find(R"("previewId":"2")"), std::string::npos);
  EXPECT_EQ(reimport(2), R"(ok {"accepted":true,"installId":")" + id_ + R"(","verificationPending":true,"reason":null})");
  EXPECT_EQ(tree_.read("w/.agents/skills/pdf-tools/scripts/run.sh"), "#!/bin/sh\necho two\n");
  EXPECT_EQ(tree_.read("w/.agents/skills/.skill-backup-" + id_ + "/scripts/run.sh"), "#!/bin/sh\n");
  EXPECT_TRUE(std::filesystem::is_empty(tree_.file("home/.agents/skills")));
}

// A project asset whose workspace the coordinator does not know is refused in those words, and
// the preview is spent.
TEST_F(ReimportCommands, AProjectAssetOfAnUnknownWorkspaceIsWorkspaceUnavailable) {
  asset()->isProject = true;
  asset()->workspaceId = 77;
  ASSERT_NE(chooseV2().find(R"("previewId":"2")"), std::string::npos);
  EXPECT_EQ(reimport(2), refused("workspace_unavailable"));
  EXPECT_FALSE(state_.preview.present);
  EXPECT_EQ(tree_.read("home/.agents/skills/pdf-tools/scripts/run.sh"), "#!/bin/sh\n");
}

// A reimport refused before its source is read: without a preview of that id, or when the
// asset's scope does not resolve to a target (the resolver's word is the reason, and the preview
// is spent). The installed files stay.
TEST_F(ReimportCommands, NoPreviewOrAnUnresolvedTargetIsRefusedInItsWords) {
  EXPECT_EQ(reimport(2), refused("invalid_preview"));
  ASSERT_NE(chooseV2().find(R"("previewId":"2")"), std::string::npos);
  state_.commands.resolveTarget = [](void*, const SkillScopeKey&) {
    return static_cast<std::uint16_t>(Error::WorkspaceUnavailable);
  };
  EXPECT_EQ(reimport(2), refused("workspace_unavailable"));
  EXPECT_FALSE(state_.preview.present);
  EXPECT_EQ(reimport(2), refused("invalid_preview"));
  EXPECT_EQ(tree_.read("home/.agents/skills/pdf-tools/scripts/run.sh"), "#!/bin/sh\n");
  EXPECT_FALSE(asset()->recovery);
}

// A reimport whose candidate copy goes wrong: its first file write fails, or its first write
// lands one byte changed, so the copy does not hash as the source did.
namespace copying {
enum class Fault { none, fail, flip };
const IoOperations* inner = nullptr;
Fault fault = Fault::none;
PlatformError pwrite(void* ctx, int fd, const void* data, std::size_t size, std::uint64_t offset, std::size_t* wrote) {
  const Fault f = size == 0 ? Fault::none : fault;
  if (f == Fault::none) return inner->pwrite(ctx, fd, data, size, offset, wrote);
  fault = Fault::none;
  if (f == Fault::fail) return PlatformError::IoFailed;
  std::string bytes(static_cast<const char*>(data), size);
  bytes[0] = static_cast<char>(bytes[0] ^ 0x20);
  return inner->pwrite(ctx, fd, bytes.data(), size, offset, wrote);
}
}  // namespace copying

class ReimportFaults : public ReimportCommands {
 protected:
  IoOperations faulty_{};

  // The candidate is deleted; the asset keeps its old files and the recorded transaction (phase
  // prepared, not yet on disk), which refuses a further reimport until it is resolved.
  void failTheCopy(copying::Fault fault) {
    const std::string before = tree_.read("store/skill-management.json");
    ASSERT_NE(chooseV2().find(R"("previewId":"2")"), std::string::npos);
    faulty_ = *faulting_.io().operations;
    faulty_.pwrite = &copying::pwrite;
    copying::inner = faulting_.io().operations;
    copying::fault = fault;
    state_.io = IoInterface{faulting_.io().context, &faulty_};
    EXPECT_EQ(reimport(2), refused("local_storage_failed"));
    copying::fault = copying::Fault::none;
    state_.io = faulting_.io();
    EXPECT_FALSE(tree_.exists("home/.agents/skills/.skill-candidate-" + id_));
    EXPECT_EQ(tree_.read("home/.agents/skills/pdf-tools/scripts/run.sh"), "#!/bin/sh\n");
    EXPECT_EQ(tree_.read("store/skill-management.json"), before);
    ASSERT_NE(asset(), nullptr);
    EXPECT_EQ(asset()->state, SkillAssetState::ready);
    ASSERT_TRUE(asset()->recovery);
    EXPECT_EQ(asset()->recovery->phase, SkillRecoveryPhase::prepared);
    EXPECT_EQ(state_.stores.managementHealth, SkillStoreHealth::ready);

    ASSERT_NE(chooseV2().find(R"("previewId":"3")"), std::string::npos);
    EXPECT_EQ(reimport(3), refused("source_changed"));
    EXPECT_EQ(tree_.read("home/.agents/skills/pdf-tools/scripts/run.sh"), "#!/bin/sh\n");
  }

  // The nth store write of the reimport fails at its first flush, of the temporary file, so
  // nothing is replaced (writes 1 to 4: prepared, backup_renamed, candidate_published,
  // reconciliation_pending; three flushes each: the temporary file, the file renamed into place
  // and its folder).
  void failStoreWrite(std::uint32_t write) {
    ASSERT_NE(chooseV2().find(R"("previewId":"2")"), std::string::npos);
    faulting_.resetCounts();
    faulting_.arm(IoOp::fsync, 3 * (write - 1) + 1);
    EXPECT_EQ(reimport(2), refused("local_storage_failed"));
    faulting_.disarm();
  }
  bool there(const std::string& entry) { return tree_.exists("home/.agents/skills/" + entry); }
};

TEST_F(ReimportFaults, ACopyThatFailsDropsTheCandidateAndKeepsTheTransaction) {
  failTheCopy(copying::Fault::fail);
}

TEST_F(ReimportFaults, ACopyThatHashesOtherwiseDropsTheCandidateAndKeepsTheTransaction) {
  failTheCopy(copying::Fault::flip);
}

// Before any folder moved, the write's failure deletes the candidate and marks the store
// write_failed; the old files stay where they were.
TEST_F(ReimportFaults, AFailedPreparedWriteDeletesTheCandidate) {
  failStoreWrite(1);
  EXPECT_EQ(state_.stores.managementHealth, SkillStoreHealth::writeFailed);
  EXPECT_EQ(tree_.read("home/.agents/skills/pdf-tools/scripts/run.sh"), "#!/bin/sh\n");
  EXPECT_FALSE(there(".skill-candidate-" + id_));
  EXPECT_FALSE(there(".skill-backup-" + id_));
}

// After a rename any failed write is an unknown outcome: the folders stay as the phase says.
TEST_F(ReimportFaults, AFailedWriteAfterARenameIsAnUnknownOutcome) {
  failStoreWrite(2);
  EXPECT_EQ(state_.stores.managementHealth, SkillStoreHealth::outcomeUnknown);
  EXPECT_FALSE(there("pdf-tools"));
  EXPECT_TRUE(there(".skill-candidate-" + id_));
  EXPECT_EQ(tree_.read("home/.agents/skills/.skill-backup-" + id_ + "/scripts/run.sh"), "#!/bin/sh\n");
}

TEST_F(ReimportFaults, AFailedWriteAfterThePublishIsAnUnknownOutcome) {
  failStoreWrite(3);
  EXPECT_EQ(state_.stores.managementHealth, SkillStoreHealth::outcomeUnknown);
  EXPECT_EQ(tree_.read("home/.agents/skills/pdf-tools/scripts/run.sh"), "#!/bin/sh\necho two\n");
  EXPECT_FALSE(there(".skill-candidate-" + id_));
  EXPECT_EQ(tree_.read("home/.agents/skills/.skill-backup-" + id_ + "/scripts/run.sh"), "#!/bin/sh\n");
}

// A package is unpacked into a ".skill-reimport-" folder of the staging root, which the start-up
// sweep knows by that name, and which is gone after the call.
namespace made {
const IoOperations* inner = nullptr;
std::vector<std::string>* names = nullptr;
PlatformError createDirectoryAt(void* ctx, int dir, Text name) {
  names->emplace_back(name.data, name.size);
  return inner->createDirectoryAt(ctx, dir, name);
}
}  // namespace made

TEST_F(ReimportCommands, APackageIsUnpackedIntoAReimportStagingFolderThatIsGoneAfterwards) {
  testing_support::ZipBuilder zip;
  zip.file("SKILL.md", std::string(kDefinition), 8).file("scripts/run.sh", "#!/bin/sh\necho two\n");
  tree_.mkdir("in");
  zip.writeTo(tree_.file("in/pdf.skill"));
  answer({tree_.file("in/pdf.skill")});
  ASSERT_NE(choose("package").find(R"("previewId":"2")"), std::string::npos);
  std::vector<std::string> names;
  IoOperations recording = *faulting_.io().operations;
  made::inner = faulting_.io().operations;
  made::names = &names;
  recording.createDirectoryAt = &made::createDirectoryAt;
  state_.io = IoInterface{faulting_.io().context, &recording};
  EXPECT_EQ(installIdOf(reimport(2)), id_);
  state_.io = faulting_.io();
  ASSERT_FALSE(names.empty());
  EXPECT_EQ(names[0].size(), 48u) << names[0];
  EXPECT_TRUE(names[0].starts_with(".skill-reimport-")) << names[0];
  EXPECT_EQ(names[0].find_first_not_of("0123456789abcdef", 16), std::string::npos) << names[0];
  EXPECT_TRUE(std::filesystem::is_empty(tree_.file("staging")));
  EXPECT_EQ(tree_.read("home/.agents/skills/pdf-tools/scripts/run.sh"), "#!/bin/sh\necho two\n");
}

}  // namespace
}  // namespace app::skills
