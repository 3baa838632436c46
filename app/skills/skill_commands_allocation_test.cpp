// The install transaction under refused allocations: a program of its own, since it replaces
// the global operator new. Each allocation the transaction makes is refused in turn; every
// refusal is answered as an error (OutOfMemory, or the failure of the step that needed the
// block) with no record left and no candidate folder beside the target, never by the end of
// the process.
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <unistd.h>

#include <gtest/gtest.h>
#include <openssl/crypto.h>

#include "app/skills/skill_catalog.h"
#include "app/skills/skill_catalog_coordinator.h"
#include "app/skills/skill_commands.h"
#include "app/skills/skill_enablement.h"
#include "app/skills/skill_management_store.h"
#include "app/skills/skill_scan.h"
#include "app/skills/skill_source_settings.h"
#include "app/skills/skill_sources.h"
#include "app/skills/skill_state.h"
#include "app/skills/skill_test_support.h"
#include "platform/crypto/sha256.h"
#include "platform/json/parse.h"
#include "tests/support/open_descriptors.h"
#include "tests/support/replaced_operator_new.h"
#include "tests/support/zip_builder.h"
#include "ui/runtime/open_dialog_paths.h"

namespace {
thread_local long tCountdown = 0;  // 0: allocate; n: refuse the nth allocation from now
thread_local long tSeen = 0;
}  // namespace

void* refusingAllocate(std::size_t size) noexcept {
  if (tCountdown > 0) {
    ++tSeen;
    if (--tCountdown == 0) return nullptr;
  }
  return std::malloc(size == 0 ? 1 : size);
}
void* refusingAllocateAligned(std::size_t size, std::align_val_t alignment) noexcept {
  if (tCountdown > 0) {
    ++tSeen;
    if (--tCountdown == 0) return nullptr;
  }
  return alignedTestBlock(size, alignment);
}

// OpenSSL's own blocks, refused while tRefuseCrypto is set. The hooks go in before the program's
// first OpenSSL call, which is the only time OpenSSL takes them.
namespace {
thread_local bool tRefuseCrypto = false;
void* cryptoMalloc(std::size_t size, const char*, int) { return tRefuseCrypto ? nullptr : std::malloc(size); }
void* cryptoRealloc(void* p, std::size_t size, const char*, int) {
  return tRefuseCrypto ? nullptr : std::realloc(p, size);
}
void cryptoFree(void* p, const char*, int) { std::free(p); }
const bool gCryptoHooked = CRYPTO_set_mem_functions(cryptoMalloc, cryptoRealloc, cryptoFree) == 1;
}  // namespace

namespace app::skills {
namespace {

using testing::SkillTree;

TEST(SkillInstallAllocation, EachRefusedBlockIsAnErrorThatLeavesNothingBehind) {
  SkillTree tree;
  tree.mkdir("store");
  tree.write("source/SKILL.md", "---\nname: pdf-tools\n---\nNew.\n");
  tree.write("source/scripts/run.sh", "new\n");
  tree.write("home/.agents/skills/pdf-tools/SKILL.md", "---\nname: pdf-tools\n---\nOld.\n");
  const int storeFd = tree.open("store");
  const int sourceFd = tree.open("source");
  bool completed = false;
  for (long nth = 1; nth < 5000 && !completed; ++nth) {
    SCOPED_TRACE(nth);
    std::filesystem::remove_all(tree.file("home/.agents/skills"));
    tree.write("home/.agents/skills/pdf-tools/SKILL.md", "---\nname: pdf-tools\n---\nOld.\n");
    std::filesystem::remove(tree.file("store/skill-management.json"));
    SkillManagementState state;
    state.io = posixStoreIo();
    state.stores.management.io = state.io;
    state.stores.management.directory = storeFd;
    state.stores.management.loaded = true;
    state.stores.managementHealth = SkillStoreHealth::ready;
    auto scan = scanSkillDirectory(state.io, sourceFd);
    ASSERT_TRUE(scan.has_value());
    auto root = openSkillsDirectory(state.io, tree.file("home"), SkillScopeKey{});
    ASSERT_TRUE(root.has_value());
    SkillAssetRecord r;
    r.targetEntry = "pdf-tools";
    r.installedAt = 1'800'000'000;
    r.installId = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    r.contentHash = scan->contentHash;
    state.stores.management.assets.reserve(1);
    tSeen = 0;
    tCountdown = nth;
    auto done = commitSkillInstall(state, *root, sourceFd, *scan, r, true);
    const bool refused = tCountdown == 0;
    tCountdown = 0;
    closeSkillRoot(*root);
    if (!refused) {
      ASSERT_TRUE(done.has_value());
      completed = true;
      break;
    }
    if (done) continue;  // a block the transaction could do without
    if (state.stores.management.assets.empty()) {
      EXPECT_FALSE(tree.exists("home/.agents/skills/.skill-candidate-0102030405060708090a0b0c0d0e0f10"));
      EXPECT_EQ(tree.read("home/.agents/skills/pdf-tools/SKILL.md"), "---\nname: pdf-tools\n---\nOld.\n");
    }
  }
  EXPECT_TRUE(completed);
  ::close(storeFd);
  ::close(sourceFd);
}

// Uninstall under refused allocations: each refusal is answered (a reply or a failed call),
// and the skills folder the command opened is closed again on that road too.
TEST(SkillUninstallAllocation, EachRefusedBlockLeavesNoFolderOpen) {
  SkillTree tree;
  tree.mkdir("store");
  const int storeFd = tree.open("store");
  const InstallId id = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  const std::string payload = R"({"installId":"0102030405060708090a0b0c0d0e0f10"})";
  bool completed = false;
  for (long nth = 1; nth < 5000 && !completed; ++nth) {
    SCOPED_TRACE(nth);
    std::filesystem::remove_all(tree.file("home"));
    tree.write("home/.agents/skills/pdf/SKILL.md", "---\nname: pdf\n---\nPdf.\n");
    SkillManagementState state;
    state.io = posixStoreIo();
    state.stores.management.io = state.io;
    state.stores.management.directory = storeFd;
    state.stores.management.loaded = true;
    state.stores.managementHealth = SkillStoreHealth::ready;
    state.catalogs.home = tree.file("home");
    state.catalogs.catalogAvailable = true;
    state.commands.resolveTarget = [](void*, const SkillScopeKey&) noexcept -> std::uint16_t { return 0; };
    SkillAssetRecord a;
    a.installId = id;
    a.targetEntry = "pdf";
    a.installedAt = 1'700'000'000;
    state.stores.management.assets.push_back(a);
    char buffer[1024];
    ui::bridge::BridgeCall call{"1", kUninstallSkillMethod, payload, "orbel://app", 1, "main"};
    const std::size_t before = testing_support::openDescriptorCount();
    tSeen = 0;
    tCountdown = nth;
    auto r = handleUninstallSkill(&state, call, buffer, sizeof buffer);
    const bool refused = tCountdown == 0;
    tCountdown = 0;
    EXPECT_EQ(testing_support::openDescriptorCount(), before);
    if (!refused) {
      EXPECT_TRUE(r.has_value());
      completed = true;
    }
  }
  EXPECT_TRUE(completed);
  ::close(storeFd);
}

// Reimport under refused allocations: each refusal is answered, and neither the skills folder
// nor the chosen source is left open on that road. A package is unpacked into the staging
// folder first, with its skill at the top or in a folder of its own: that copy is deleted on
// every road too.
std::string gChosenFolder;
ui::PlatformError answerWithChosenFolder(void*, const ui::OpenDialogOptions*, char* buffer, std::size_t capacity,
                                         std::size_t* count, std::size_t* bytes) {
  const std::string_view views[] = {gChosenFolder};
  const std::string text = ui::openDialogAnswer(views);
  if (text.size() > capacity) return ui::PlatformError::NoSpaceLeft;
  text.copy(buffer, text.size());
  *count = 1;
  *bytes = text.size();
  return ui::PlatformError::Success;
}

struct ReimportSource {
  const char* name;
  const char* kind;     // the choose's "kind"
  const char* prefix;   // a package's folder around its files ("" for none)
};

class SkillReimportAllocation : public ::testing::TestWithParam<ReimportSource> {};

TEST_P(SkillReimportAllocation, EachRefusedBlockLeavesNoFolderOpen) {
  const ReimportSource source = GetParam();
  SkillTree tree;
  tree.mkdir("store");
  tree.mkdir("staging");
  const bool package = std::string_view(source.kind) == "package";
  if (package) {
    const std::string in = source.prefix;
    testing_support::ZipBuilder zip;
    zip.file(in + "SKILL.md", "---\nname: pdf-tools\n---\nNew.\n");
    zip.file(in + "scripts/run.sh", "new\n");
    tree.write("v2.skill", zip.build());
    gChosenFolder = tree.file("v2.skill");
  } else {
    tree.write("v2/SKILL.md", "---\nname: pdf-tools\n---\nNew.\n");
    tree.write("v2/scripts/run.sh", "new\n");
    gChosenFolder = tree.file("v2");
  }
  const std::string chooseKind = std::string(R"({"kind":")") + source.kind + "\"}";
  const int storeFd = tree.open("store");
  const InstallId id = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  const std::string payload = R"({"installId":"0102030405060708090a0b0c0d0e0f10","previewId":"1"})";
  bool completed = false;
  for (long nth = 1; nth < 5000 && !completed; ++nth) {
    SCOPED_TRACE(nth);
    std::filesystem::remove_all(tree.file("home"));
    std::filesystem::remove(tree.file("store/skill-management.json"));
    tree.write("home/.agents/skills/pdf-tools/SKILL.md", "---\nname: pdf-tools\n---\nOld.\n");
    SkillManagementState state;
    state.io = posixStoreIo();
    state.stores.management.io = state.io;
    state.stores.management.directory = storeFd;
    state.stores.management.loaded = true;
    state.stores.managementHealth = SkillStoreHealth::ready;
    state.stagingRoot = tree.file("staging");
    state.catalogs.home = tree.file("home");
    state.catalogs.catalogAvailable = true;
    state.commands.showOpenDialog = &answerWithChosenFolder;
    state.commands.wallClock = [](void*) -> std::optional<std::uint64_t> { return 1'800'000'000; };
    state.commands.monotonicNanos = [](void*) -> std::uint64_t { return 1'000; };
    state.commands.resolveTarget = [](void*, const SkillScopeKey&) noexcept -> std::uint16_t { return 0; };
    state.commands.connection = [](void*, std::uint64_t* identity) {
      *identity = 9;
      return true;
    };
    SkillAssetRecord a;
    a.installId = id;
    a.targetEntry = "pdf-tools";
    a.installedAt = 1'700'000'000;
    state.stores.management.assets.push_back(a);
    char buffer[4096];
    ui::bridge::BridgeCall choose{"1", kChooseSkillImportMethod, chooseKind, "orbel://app", 1, "main"};
    auto chosen = handleChooseSkillImport(&state, choose, buffer, sizeof buffer);
    ASSERT_TRUE(chosen.has_value());
    ASSERT_NE(std::string_view(*chosen).find(R"("previewId":"1")"), std::string_view::npos) << *chosen;
    ui::bridge::BridgeCall call{"2", kReimportSkillMethod, payload, "orbel://app", 1, "main"};
    const std::size_t before = testing_support::openDescriptorCount();
    tSeen = 0;
    tCountdown = nth;
    auto r = handleReimportSkill(&state, call, buffer, sizeof buffer);
    const bool refused = tCountdown == 0;
    tCountdown = 0;
    EXPECT_EQ(testing_support::openDescriptorCount(), before);
    EXPECT_TRUE(std::filesystem::is_empty(tree.file("staging"))) << "the unpacked copy is left behind";
    if (!refused) {
      ASSERT_TRUE(r.has_value());
      EXPECT_NE(std::string_view(*r).find(R"("accepted":true)"), std::string_view::npos) << *r;
      EXPECT_EQ(tree.read("home/.agents/skills/pdf-tools/scripts/run.sh"), "new\n");
      completed = true;
    }
    freeSkillAssetRecords(state.stores.management);
  }
  EXPECT_TRUE(completed);
  ::close(storeFd);
}

INSTANTIATE_TEST_SUITE_P(Sources, SkillReimportAllocation,
                         ::testing::Values(ReimportSource{"Folder", "directory", ""},
                                           ReimportSource{"Package", "package", ""},
                                           ReimportSource{"PackageWithItsOwnFolder", "package", "pdf-tools/"}),
                         [](const ::testing::TestParamInfo<ReimportSource>& param) { return std::string(param.param.name); });

// The start-up load with every block it takes refused in turn: OutOfMemory or a completed load
// (a refused warning line is dropped), never the end of the process, and no folder left open.
TEST(SkillStoreLoadAllocation, EachRefusedBlockIsOutOfMemoryWithNoFolderLeftOpen) {
  SkillTree tree;
  const std::string asset =
      R"({"install_id":"000102030405060708090a0b0c0d0e0f","source_kind":"external",)"
      R"("scope":{"kind":"project","workspace_id":4},"target_entry":"tool","content_hash":")" +
      std::string(64, '0') +
      R"(","installed_at_unix_seconds":5,"reimported_at_unix_seconds":null,"state":"externally_managed","recovery":null})";
  tree.mkdir("store");
  const int dir = tree.open("store");
  SkillStoreLoadInput in;
  in.managementDirectory = dir;
  in.storeDirectoryPath = tree.file("store");
  in.managementBytes = R"({"schema_version":1,"assets":[)" + asset + "]}";
  in.enablementDirectory = dir;
  in.enablementBytes =
      R"({"schema":1,"last_revision":2,"user":{"policy_revision":2,"disabled_skill_policy_keys":["b","a"]},)"
      R"("workspaces":[{"workspace_id":3,"policy_revision":1,"enabled_override_skill_policy_keys":["a"],)"
      R"("disabled_override_skill_policy_keys":["c"]}]})";
  bool completed = false;
  for (long nth = 1; nth < 5000 && !completed; ++nth) {
    SCOPED_TRACE(nth);
    const std::size_t before = testing_support::openDescriptorCount();
    {
      tSeen = 0;
      tCountdown = nth;
      auto r = loadSkillStores(in, posixStoreIo(), {});
      const bool refused = tCountdown == 0;
      tCountdown = 0;
      if (!r) {
        EXPECT_TRUE(refused);
        EXPECT_EQ(r.error(), Error::OutOfMemory);
      } else {
        // A load that went on without a block lost nothing of the valid files it was given.
        EXPECT_EQ(r->management.assets.size(), 1u);
        EXPECT_EQ(r->enablement.userDisabledKeys.size(), 2u);
        EXPECT_EQ(r->storeDirectoryRealPath, tree.file("store"));
        completed = !refused;
      }
    }
    EXPECT_EQ(testing_support::openDescriptorCount(), before);
    // A shortage while decoding abandons neither file: nothing is written into the folder.
    for (const char* name : {"store/skill-management.json", "store/skill-enablement.json"}) {
      EXPECT_NE(::access(tree.file(name).c_str(), F_OK), 0) << name;
    }
  }
  EXPECT_TRUE(completed);
  ::close(dir);
}

// The persist's one document buffer refused: PersistenceFailed, and the file on disk stays.
TEST(SkillManagementPersistAllocation, ARefusedBufferFailsThePersistAndKeepsTheFile) {
  SkillTree tree;
  const int dir = tree.open();
  SkillManagementStore store;
  store.io = posixStoreIo();
  store.directory = dir;
  ASSERT_FALSE(!persistSkillManagementStore(store));
  SkillAssetRecord r;
  r.installId[0] = 1;
  r.installedAt = 1;
  r.targetEntry = "x";
  store.assets.push_back(r);
  tCountdown = 1;
  auto persisted = persistSkillManagementStore(store);
  tCountdown = 0;
  ASSERT_FALSE(persisted.has_value());
  EXPECT_EQ(persisted.error(), app::Error::PersistenceFailed);
  EXPECT_EQ(tree.read("skill-management.json"), R"({"schema_version":1,"assets":[]})");
  ::close(dir);
}

// The working copy and both edits under refused allocations: each refusal is OutOfMemory, never
// the end of the process, and the live document is as it was; with every block given, the
// edits apply.
TEST(SkillEnablementEditAllocation, EachRefusedBlockIsOutOfMemoryAndTheLiveDocumentStays) {
  SkillEnablementDocument live = defaultSkillEnablementDocument({});
  live.lastRevision = 3;
  live.userPolicyRevision = 3;
  live.userDisabledKeys = {"a", "c"};
  live.workspaces.push_back({4, 3, {"b"}, {"d"}});
  bool completed = false;
  for (long nth = 1; nth < 1000 && !completed; ++nth) {
    SCOPED_TRACE(nth);
    tSeen = 0;
    tCountdown = nth;
    const std::optional<Error> error = [&]() -> std::optional<Error> {
      auto copy = editSkillEnablement(live);
      if (!copy) return copy.error();
      if (auto r = applyUserSkillEnablement(*copy, {"b", 3, false}); !r) return r.error();
      if (auto r = applyWorkspaceSkillOverride(*copy, {4, 1, "a", 4, SkillOverride::enabled}); !r) return r.error();
      if (auto r = applyWorkspaceSkillOverride(*copy, {9, 1, "e", 4, SkillOverride::disabled}); !r) return r.error();
      EXPECT_EQ(copy->workspaces.size(), 2u);
      EXPECT_EQ(copy->lastRevision, 6u);
      return std::nullopt;
    }();
    const bool refused = tCountdown == 0;
    tCountdown = 0;
    if (error) {
      EXPECT_TRUE(refused);
      EXPECT_EQ(*error, Error::OutOfMemory);
    } else {
      completed = !refused;
    }
    EXPECT_EQ(live.userDisabledKeys, (std::vector<std::string>{"a", "c"}));
    EXPECT_EQ(live.workspaces.size(), 1u);
    EXPECT_EQ(live.lastRevision, 3u);
  }
  EXPECT_TRUE(completed);
}

// The document is refused as corrupt, the store left empty, and the decode takes no block beyond
// the parser's and the list of raw assets. The parser keeps its buffers between calls: the second
// parse counts what every later one takes.
namespace {

void expectRefusedWithinTheParsersBlocks(const std::string& text) {
  const auto count = [](auto&& work) {
    tSeen = 0;
    tCountdown = std::numeric_limits<long>::max();
    work();
    tCountdown = 0;
    return tSeen;
  };
  const auto parse = [&] { ASSERT_TRUE(platform::json::parse(text, {kSkillStoreDocumentBytes, 8}).has_value()); };
  (void)count(parse);
  const long parsing = count(parse);
  SkillManagementStore store;
  std::optional<Error> error;
  const long decoding = count([&] {
    auto r = decodeSkillManagementDocument(store, text);
    if (!r) error = r.error();
  });
  EXPECT_EQ(error, std::optional<Error>(Error::StoreCorrupt));
  EXPECT_TRUE(store.assets.empty());
  EXPECT_LE(decoding, parsing + 1);
}

}  // namespace

// The whole assets array is read against the grammar before any asset is checked or copied into
// the store: a document whose last asset breaks the grammar takes no block beyond the parser's
// and the list of raw assets, however many valid assets come before it.
TEST(SkillManagementDecodeAllocation, AGrammarFaultIsFoundBeforeAnyAssetIsCopied) {
  std::string text = R"({"schema_version":1,"assets":[)";
  for (int i = 1; i <= 8; ++i) {
    char id[33];
    std::snprintf(id, sizeof id, "%032x", i);
    const std::string n = std::to_string(i);
    text += std::string(R"({"install_id":")") + id +
            R"(","source_kind":"local_package","scope":{"kind":"personal","workspace_id":null},)"
            R"("target_entry":"a-skill-with-a-long-name-)" +
            n + R"(","content_hash":")" + std::string(64, 'a') +
            R"(","installed_at_unix_seconds":5,"reimported_at_unix_seconds":null,"state":"ready",)"
            R"("recovery":{"operation":"install","phase":"prepared","remove_asset_on_rollback":true,)"
            R"("candidate_hash":null,"candidate_entry":".skill-candidate-with-a-long-name-)" +
            n + R"(","backup_entry":null}},)";
  }
  text += R"({"install_id":"000000000000000000000000000000ff","x":1}]})";
  expectRefusedWithinTheParsersBlocks(text);
}

// An assets array one past the limit is counted once the array is read, before any asset is
// checked or copied into the store: however valid the 257 assets are, the decode takes no block
// beyond the parser's and the list of raw assets.
TEST(SkillManagementDecodeAllocation, AnArrayPastTheLimitIsRefusedBeforeAnyAssetIsCopied) {
  std::string text = R"({"schema_version":1,"assets":[)";
  for (int i = 1; i <= 257; ++i) {
    char id[33];
    std::snprintf(id, sizeof id, "%032x", i);
    text += std::string(i > 1 ? "," : "") + R"({"install_id":")" + id +
            R"(","source_kind":"local_package","scope":{"kind":"personal","workspace_id":null},)"
            R"("target_entry":"a-skill-with-a-long-name-)" +
            std::to_string(i) + R"(","content_hash":")" + std::string(64, 'a') +
            R"(","installed_at_unix_seconds":5,"reimported_at_unix_seconds":null,"state":"ready","recovery":null})";
  }
  text += "]}";
  expectRefusedWithinTheParsersBlocks(text);
}

// A recovery record under refused allocations: a block refused while the recovery is read,
// copied or attached to its asset is OutOfMemory, which ends the start-up load, never
// StoreCorrupt, which would abandon the file and its record of the interrupted operation.
TEST(SkillManagementDecodeAllocation, EachRefusedBlockOfARecoveryIsOutOfMemoryNeverCorrupt) {
  const std::string text =
      R"({"schema_version":1,"assets":[{"install_id":"000102030405060708090a0b0c0d0e0f",)"
      R"("source_kind":"local_package","scope":{"kind":"project","workspace_id":4},)"
      R"("target_entry":"a-skill-with-a-long-name","content_hash":")" +
      std::string(64, '0') +
      R"(","installed_at_unix_seconds":5,"reimported_at_unix_seconds":null,"state":"pending_verification",)"
      R"("recovery":{"operation":"replace","phase":"reconciled","remove_asset_on_rollback":false,)"
      R"("candidate_hash":")" +
      std::string(64, 'b') +
      R"(","candidate_entry":".skill-candidate-with-a-long-name","backup_entry":".skill-backup-with-a-long-name"}}]})";
  bool completed = false;
  long refusals = 0;
  for (long nth = 1; nth < 5000 && !completed; ++nth) {
    SCOPED_TRACE(nth);
    SkillManagementStore store;
    tSeen = 0;
    tCountdown = nth;
    auto r = decodeSkillManagementDocument(store, text);
    const bool refused = tCountdown == 0;
    tCountdown = 0;
    if (!r) {
      ++refusals;
      EXPECT_TRUE(refused);
      EXPECT_EQ(r.error(), Error::OutOfMemory);
      EXPECT_TRUE(store.assets.empty());
      continue;
    }
    ASSERT_EQ(store.assets.size(), 1u);
    const SkillAssetRecord& a = store.assets[0];
    EXPECT_EQ(a.state, SkillAssetState::pendingVerification);
    ASSERT_TRUE(a.recovery.has_value());
    EXPECT_EQ(a.recovery->candidateEntry, std::optional<std::string>(".skill-candidate-with-a-long-name"));
    EXPECT_EQ(a.recovery->backupEntry, std::optional<std::string>(".skill-backup-with-a-long-name"));
    completed = !refused;
  }
  EXPECT_TRUE(completed);
  EXPECT_GT(refusals, 3);
}

// The source settings file likewise: a block refused while its text is parsed makes the file
// unreadable for now (absent with OutOfMemory), never malformed, which a reset could overwrite.
TEST(SkillSourcesLoadAllocation, EachRefusedBlockIsAnUnreadableFileNeverAMalformedOne) {
  SkillTree tree;
  tree.write("skill-sources.json",
             R"({"schema":1,"revision":4,"sources":{"compat.zoziri.user":true,"compat.zoziri.workspace":false,)"
             R"("compat.codex.user":false,"compat.codex.workspace":true}})"
             "\n");
  const int dir = tree.open();
  bool completed = false;
  long refusals = 0;
  for (long nth = 1; nth < 5000 && !completed; ++nth) {
    SCOPED_TRACE(nth);
    const std::size_t before = testing_support::openDescriptorCount();
    tSeen = 0;
    tCountdown = nth;
    const SkillSourcesReadResult r = loadSkillSourcesFile(posixStoreIo(), dir);
    const bool refused = tCountdown == 0;
    tCountdown = 0;
    if (r.outcome == SkillSourcesReadOutcome::loaded) {
      // A read that went on without the block (one the parser can do without) lost nothing.
      EXPECT_EQ(r.settings, (SkillSourceSettings{4, {1, 0, 0, 1}}));
      completed = !refused;
    } else {
      ++refusals;
      EXPECT_TRUE(refused);
      EXPECT_EQ(r.outcome, SkillSourcesReadOutcome::absent);
      EXPECT_EQ(r.error, std::optional<Error>(Error::OutOfMemory));
    }
    EXPECT_EQ(testing_support::openDescriptorCount(), before);
  }
  EXPECT_TRUE(completed);
  EXPECT_GT(refusals, 0);
  ::close(dir);
}

namespace {

// Refuses each block of `call` in turn until one run takes every block it asks for: a refused run
// answers OutOfMemory, a run that did without the block passes `check`, and none leaves a file or
// folder open.
template <class Call, class Check>
void expectEachRefusalIsOutOfMemory(const Call& call, const Check& check) {
  bool completed = false;
  for (long nth = 1; nth < 5000 && !completed; ++nth) {
    SCOPED_TRACE(nth);
    const std::size_t before = testing_support::openDescriptorCount();
    {
      tSeen = 0;
      tCountdown = nth;
      auto r = call();
      const bool refused = tCountdown == 0;
      tCountdown = 0;
      if (!r) {
        EXPECT_TRUE(refused);
        EXPECT_EQ(r.error(), Error::OutOfMemory);
      } else {
        check(*r);
        completed = !refused;
      }
    }
    EXPECT_EQ(testing_support::openDescriptorCount(), before);
  }
  EXPECT_TRUE(completed);
}

}  // namespace

// The folder scan likewise: OutOfMemory, or a scan that went on without the block (the sort's
// scratch and the final trim are optional), and no file or folder left open.
TEST(SkillScanAllocation, EachRefusedBlockIsOutOfMemoryWithNoFileLeftOpen) {
  SkillTree tree;
  tree.write("s/SKILL.md", "abc");
  tree.write("s/d/e/x", "y");
  tree.write("s/b", "z");
  const int dir = tree.open("s");
  expectEachRefusalIsOutOfMemory([&] { return scanSkillDirectory(posixStoreIo(), dir); },
                                 [](const auto& scan) { EXPECT_EQ(scan.files.size(), 3u); });
  ::close(dir);
}

// Reading a folder's "SKILL.md" likewise, with a name and a description too long to sit inside
// their strings, so that taking them from the text needs blocks of their own: each refusal is
// OutOfMemory (or a read that did without the block), and no file or folder is left open.
TEST(SkillFrontMatterAllocation, EachRefusedBlockIsOutOfMemoryWithNoFileLeftOpen) {
  SkillTree tree;
  const std::string name(40, 'n');
  const std::string description(300, 'd');
  tree.write("s/SKILL.md", "---\nname: " + name + "\ndescription: " + description + "\n---\nBody.\n");
  tree.write("s/d/e/x", "y");
  const int dir = tree.open("s");
  expectEachRefusalIsOutOfMemory([&] { return readSkillFrontMatter(posixStoreIo(), dir); },
                                 [&](const auto& front) {
                                   EXPECT_EQ(front.invocationName, name);
                                   EXPECT_EQ(front.displayName, name);
                                   EXPECT_EQ(front.description, description);
                                 });
  ::close(dir);
}

// The content hash needs no block of the crypto library: with every one refused the scan still
// hashes, rather than ending the program for want of a digest context.
TEST(SkillScanAllocation, TheHashTakesNoCryptoLibraryBlock) {
  ASSERT_TRUE(gCryptoHooked);
  SkillTree tree;
  tree.write("s/SKILL.md", "abc");
  const int dir = tree.open("s");
  const auto want = platform::crypto::sha256(std::string_view("\x08\0\0\0\0\0\0\0SKILL.mdabc", 19));
  tRefuseCrypto = true;
  auto r = scanSkillDirectory(posixStoreIo(), dir);
  tRefuseCrypto = false;
  ASSERT_TRUE(r.has_value()) << errorName(r.error());
  EXPECT_EQ(r->contentHash, want);
  ::close(dir);
}

// A catalog descriptor read with a scratch allocator keeps every value of the reading in it, the
// checks for repeated ids and policy keys among them: once the thread's JSON index is made (by a
// first read), a read of three skills asks the default memory for no block, and reads with the
// first such block refused.
TEST(SkillCatalogDescriptorAllocation, AReadGivenAScratchAllocatorTakesNoOtherBlock) {
  auto skill = [](char id, const std::string& key) {
    return "{\"skill_id\":\"" + std::string(64, id) + "\",\"skill_policy_key\":\"" + key +
           "\",\"invocation_name\":\"" + key +
           "\",\"source\":{\"provider_id\":\"agents.directory\",\"source_scope\":\"user\","
           "\"source_instance_id\":\"agents.user.default\",\"contribution_id\":\"" +
           std::string(64, 'c') + "\"},\"content_revision\":\"" + std::string(64, 'd') +
           "\",\"display_name\":\"Foo\",\"description\":\"does foo\",\"argument_schema\":{\"schema\":"
           "\"sorvik.skill-arguments/v1\",\"max_values\":64,\"names\":[\"path\"]}}";
  };
  const std::string text = "{\"schema\":\"sorvik.skill-catalog/v1\",\"catalog_scope_id\":\"" + std::string(64, 'a') +
                           "\",\"catalog_revision\":\"" + std::string(64, 'b') + "\",\"health\":\"healthy\","
                           "\"skills\":[" + skill('1', "one") + "," + skill('2', "two") + "," + skill('3', "three") +
                           "],\"issues\":[]}";
  auto first = readSkillCatalogDescriptor(text, systemStateAllocator(), {}, &systemStateAllocator());
  ASSERT_TRUE(first.has_value()) << errorName(first.error());
  freeSkillCatalogCopy(*first);
  tSeen = 0;
  tCountdown = 1;
  auto c = readSkillCatalogDescriptor(text, systemStateAllocator(), {}, &systemStateAllocator());
  const long seen = tSeen;
  tCountdown = 0;
  ASSERT_TRUE(c.has_value()) << errorName(c.error());
  EXPECT_EQ(seen, 0);
  EXPECT_EQ(c->skillCount, 3u);
  freeSkillCatalogCopy(*c);
}

// Opening a scope's skills folder with each block it takes refused in turn: OutOfMemory (the
// joined path, the final-path buffer, the owned copy) or an open root, never RootUnavailable for
// a folder that is there, and no folder left open on the refused roads.
TEST(SkillsDirectoryAllocation, EachRefusedBlockIsOutOfMemoryWithNoFolderLeftOpen) {
  SkillTree tree;
  tree.mkdir("home/.agents/skills");
  const std::string home = tree.file("home");
  std::size_t refusals = 0;
  bool completed = false;
  for (long nth = 1; nth < 100 && !completed; ++nth) {
    SCOPED_TRACE(nth);
    const std::size_t before = testing_support::openDescriptorCount();
    tSeen = 0;
    tCountdown = nth;
    auto root = openSkillsDirectory(posixStoreIo(), home, SkillScopeKey{7, 2, true});
    const bool refused = tCountdown == 0;
    tCountdown = 0;
    if (refused) {
      ++refusals;
      ASSERT_FALSE(root.has_value());
      EXPECT_EQ(root.error(), Error::OutOfMemory);
      EXPECT_EQ(testing_support::openDescriptorCount(), before);
      continue;
    }
    ASSERT_TRUE(root.has_value());
    EXPECT_EQ(root->canonicalPath, tree.file("home/.agents/skills"));
    EXPECT_EQ(root->scope, (SkillScopeKey{7, 2, true}));
    closeSkillRoot(*root);
    EXPECT_EQ(testing_support::openDescriptorCount(), before);
    completed = true;
  }
  EXPECT_TRUE(completed);
  EXPECT_GE(refusals, 3u);  // the joined path, the final-path buffer and the copy were each refused
}

// A discovery of the directory sources with each block it takes refused in turn: an error (the
// root check's final-path buffer refused is a failed root check, a refused path or list block is
// OutOfMemory) with no folder left open, or the whole result; never the end of the process.
TEST(SkillRootDiscoveryAllocation, EachRefusedBlockIsAnErrorWithNoFolderLeftOpen) {
  SkillTree tree;
  for (const char* d : {"home/.agents/skills", "home/.zoziri/skills", "home/.codex/skills", "ws/.zoziri/skills",
                        "ws/.codex/skills"}) {
    tree.mkdir(d);
  }
  const std::string home = tree.file("home");
  const std::string ws = tree.file("ws");
  std::size_t outOfMemory = 0;
  bool completed = false;
  for (long nth = 1; nth < 200 && !completed; ++nth) {
    SCOPED_TRACE(nth);
    const std::size_t before = testing_support::openDescriptorCount();
    tSeen = 0;
    tCountdown = nth;
    auto roots = discoverCompatSkillRoots(posixStoreIo(), home, std::string_view(ws), {1, 1, 1, 1});
    const bool refused = tCountdown == 0;
    tCountdown = 0;
    EXPECT_EQ(testing_support::openDescriptorCount(), before);
    if (refused) {
      ASSERT_FALSE(roots.has_value());
      if (roots.error() == Error::OutOfMemory) ++outOfMemory;
      else EXPECT_EQ(roots.error(), Error::InvalidBase);
      continue;
    }
    ASSERT_TRUE(roots.has_value());
    ASSERT_EQ(roots->sources.size(), 4u);
    EXPECT_EQ(roots->sources[3].rootPath, ws + "/.codex/skills");
    completed = true;
  }
  EXPECT_TRUE(completed);
  EXPECT_GE(outOfMemory, 4u);  // each of the four joined paths at least
}

// A queue that keeps the jobs it takes without running them; the test ends them through cancel.
struct KeptJobs {
  std::vector<std::pair<void*, void (*)(void*)>> jobs;
  static std::uint16_t submit(void* self, void* job, void (*)(void*), void (*cancel)(void*)) noexcept {
    static_cast<KeptJobs*>(self)->jobs.emplace_back(job, cancel);
    return 0;
  }
  void cancelAll() {
    for (auto& [job, cancel] : jobs) cancel(job);
    jobs.clear();
  }
};

// A workspace removed while its catalog job is still queued, with the block that would hold the
// job until it ends refused: the job is still taken in once it ends (the verification it was to
// deliver is dropped, so asset commands are not refused as busy for ever), and the position is
// not handed to another workspace while the job is on it.
TEST(SkillCatalogWorkspaceAllocation, ARefusedRemovalStillDiscardsTheJobOnceItEnds) {
  SkillTree tree;
  tree.mkdir("home");
  tree.mkdir("a");
  tree.mkdir("b");
  KeptJobs queue;
  queue.jobs.reserve(8);
  SkillManagementState state;
  state.io = posixStoreIo();
  state.stores.sourceSettingsLoaded = true;
  SkillCatalogCoordinator& c = state.catalogs;
  c.io = state.io;
  c.catalogAvailable = true;
  c.home = tree.file("home");
  c.queue = {&queue, &KeptJobs::submit};
  ASSERT_TRUE(syncSkillCatalogWorkspace(state, 7, 1, tree.file("a"), true, false).has_value());
  ASSERT_TRUE(syncSkillCatalogWorkspace(state, 8, 1, tree.file("b"), true, false).has_value());
  (void)pumpSkillCatalogs(state, c.budget, {}, {});
  ASSERT_EQ(queue.jobs.size(), 2u);
  SkillCatalogWorkspace* b = findSkillCatalogWorkspace(state, 8);
  ASSERT_NE(b, nullptr);
  ASSERT_NE(b->scope.job, nullptr);
  PendingSkillVerification& pending = c.pendingVerification;
  pending.workspaceId = 8;
  pending.workspaceEpoch = 1;
  pending.isWorkspace = true;
  pending.generation = b->scope.generation;
  pending.generationPresent = true;
  pending.present = true;
  removeSkillCatalogWorkspace(state, 7);
  ASSERT_EQ(c.orphans.size(), c.orphans.capacity()) << "the next removal must need a block";
  tSeen = 0;
  tCountdown = 1;
  removeSkillCatalogWorkspace(state, 8);
  const bool refused = tCountdown == 0;
  tCountdown = 0;
  ASSERT_TRUE(refused);
  EXPECT_EQ(findSkillCatalogWorkspace(state, 8), nullptr);
  // Two new workspaces: neither may take the position whose job has not ended.
  auto c9 = syncSkillCatalogWorkspace(state, 9, 1, tree.file("a"), false, false);
  auto c10 = syncSkillCatalogWorkspace(state, 10, 1, tree.file("b"), false, false);
  ASSERT_TRUE(c9.has_value());
  ASSERT_TRUE(c10.has_value());
  queue.cancelAll();
  EXPECT_TRUE(pumpSkillCatalogs(state, c.budget, {}, {}));
  EXPECT_FALSE(c.pendingVerification.present);
  EXPECT_TRUE(c.orphans.empty());
  for (const SkillCatalogWorkspace& w : c.workspaces) EXPECT_EQ(w.scope.job, nullptr) << w.id;
  finishSkillCatalogs(state);
}

}  // namespace
}  // namespace app::skills
