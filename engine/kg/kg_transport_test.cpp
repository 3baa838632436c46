#include "engine/kg/kg_transport.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "engine/support/log_capture_test.h"
#include "tests/support/matchers.h"
#include "tests/support/temp_dir.h"

namespace engine::tools {
namespace {

using testing_support::ErrorIs;
using testing_support::IsOk;
using testing_support::TempDir;

// A command-line Session transport: the store path as given, the executable as given.
void makeCliParent(KgTransport& parent, std::string store, std::optional<std::string> bin) {
  parent.kind = KgTransportKind::exclusive_cli;
  parent.storePath = std::move(store);
  parent.executablePath = std::move(bin);
  parent.domain = "project-x";
}

TEST(ResolveKgTransport, StorePathOfARunFromItsParent) {
  TempDir dir;
  const std::string bin = dir.write("vexlin", "");
  struct Case {
    std::string parentStore, stateRoot, want;
  };
  const Case cases[] = {
      {"", dir.path(), dir.path() + "/kg/store.kg"},
      {"/elsewhere/g.kg", dir.path(), "/elsewhere/g.kg"},
      {"sub/g.kg", dir.path(), dir.path() + "/sub/g.kg"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.parentStore);
    KgTransport parent;
    makeCliParent(parent, c.parentStore, bin);
    auto run = resolveKgTransport(parent, c.stateRoot);
    ASSERT_THAT(run, IsOk());
    const KgTransport& t = **run;
    EXPECT_EQ(t.kind, KgTransportKind::exclusive_cli);
    EXPECT_EQ(t.storePath, c.want);
    EXPECT_FALSE(t.storeDaemonOwned);
    EXPECT_EQ(t.executablePath, bin);
    EXPECT_EQ(t.domain, "project-x");
    EXPECT_FALSE(t.storeReady);
    EXPECT_EQ(t.unavailableReason, 0);
  }
}

TEST(ResolveKgTransport, RelativeStateRootIsRefused) {
  KgTransport parent;
  makeCliParent(parent, "", std::nullopt);
  EXPECT_THAT(resolveKgTransport(parent, "state"), ErrorIs(Error::RelativeStorePath));
  // An empty state root would put the default store at "/kg/store.kg".
  EXPECT_THAT(resolveKgTransport(parent, ""), ErrorIs(Error::RelativeStorePath));
  makeCliParent(parent, "g.kg", std::nullopt);
  EXPECT_THAT(resolveKgTransport(parent, "state"), ErrorIs(Error::RelativeStorePath));
}

TEST(ResolveKgTransport, AConfiguredExecutableThatIsGoneLeavesNone) {
  TempDir dir;
  KgTransport parent;
  makeCliParent(parent, "", dir.file("missing-vexlin"));
  auto run = resolveKgTransport(parent, dir.path());
  ASSERT_THAT(run, IsOk());
  EXPECT_FALSE((*run)->executablePath.has_value());
}

TEST(ResolveKgTransport, NoStoreGivesAnUnconfiguredRunWithTheParentsReason) {
  KgTransport parent;
  parent.kind = KgTransportKind::unconfigured;
  parent.domain = "d";
  parent.unconfiguredReason = 2;
  auto run = resolveKgTransport(parent, "/state");
  ASSERT_THAT(run, IsOk());
  EXPECT_EQ((*run)->kind, KgTransportKind::unconfigured);
  EXPECT_TRUE((*run)->storeDaemonOwned);
  EXPECT_FALSE((*run)->storePath.has_value());
  EXPECT_EQ((*run)->unconfiguredReason, 2);
  EXPECT_EQ((*run)->domain, "d");
  EXPECT_EQ(kgStoreDesignation(**run), "daemon-owned");
}

TEST(RecordKgUnavailable, WritesTheWholeWordAndClearsReadiness) {
  KgTransport t;
  t.storeReady = true;
  recordKgUnavailable(t, KgUnavailableReason::cli_bin_missing, "no bin");
  EXPECT_FALSE(t.storeReady);
  EXPECT_EQ(t.unavailableReason, 0x108);
  EXPECT_EQ(t.unavailableMessage, "no bin");
  recordKgUnavailable(t, KgUnavailableReason::unconfigured, "none");
  EXPECT_EQ(t.unavailableReason, 0x100);
  EXPECT_EQ(kgUnavailableWord(KgUnavailableReason::cli_store_failed), "cli_store_failed");
  EXPECT_EQ(kgUnavailableWord(KgUnavailableReason::store_contract_mismatch),
            "store_contract_mismatch");
}


// ---- The relative store path's WARN line, in a child process ----

TEST(KgTransportLogChild, DISABLED_Run) {
  ASSERT_NE(support::testing_logs::loggerScenario(), nullptr);
  KgTransport parent;
  makeCliParent(parent, "sub/g.kg", std::nullopt);
  EXPECT_THAT(resolveKgTransport(parent, "/state/root"), IsOk());
}

TEST(KgTransportLog, ARelativeStorePathIsLoggedWithWhatItBecame) {
  const auto run = support::testing_logs::runLoggerScenario("KgTransportLogChild.DISABLED_Run",
                                                            "relative", {"QUARNIKS_LOG=kg:warn"});
  EXPECT_THAT(run.err, testing::HasSubstr(
                           support::testing_logs::linePrefix(support::LogLevel::Warn, "kg") +
                           "relative store path sub/g.kg resolved against the state root: "
                           "/state/root/sub/g.kg\n"));
}

}  // namespace
}  // namespace engine::tools

namespace engine::tools {
namespace {

// A program beside ours is taken only when no other user could have put it there.
TEST(SafelyOwnedProgram, EveryFolderUpToTheAnchorMustBeClosedToOthers) {
  // The test's own folder is the anchor: the folders above it are wherever the clone lives.
  TempDir dir;
  const std::string anchor = dir.path();
  const std::string base = anchor + "/tree";
  ASSERT_TRUE(std::filesystem::create_directories(base + "/vendor/vexlin"));
  ASSERT_TRUE(std::filesystem::create_directories(anchor + "/elsewhere"));
  const std::string tool = base + "/vendor/vexlin/vexlin";
  { std::ofstream(tool) << "#!/bin/sh\n"; }
  for (const std::string& p : {tool, anchor, base, base + "/vendor", base + "/vendor/vexlin"})
    ASSERT_EQ(::chmod(p.c_str(), 0755), 0);
  EXPECT_TRUE(isSafelyOwnedProgram(tool, anchor));
  ASSERT_EQ(::symlink(tool.c_str(), (base + "/link").c_str()), 0);
  EXPECT_TRUE(isSafelyOwnedProgram(base + "/link", anchor));

  struct Case {
    std::string name, path;
    mode_t mode;
  };
  const Case cases[] = {
      {"the program writable by its group", tool, 0775},
      {"the program writable by others", tool, 0757},
      {"its folder writable by others", base + "/vendor/vexlin", 0757},
      {"a folder above writable by its group", base, 0775},
      {"the anchor writable by others", anchor, 0757},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    struct stat before {};
    ASSERT_EQ(::stat(c.path.c_str(), &before), 0);
    ASSERT_EQ(::chmod(c.path.c_str(), c.mode), 0);
    EXPECT_FALSE(isSafelyOwnedProgram(tool, anchor));
    ASSERT_EQ(::chmod(c.path.c_str(), before.st_mode & 07777), 0);
    EXPECT_TRUE(isSafelyOwnedProgram(tool, anchor));
  }
  // Another user's program (only root can hand a file to someone else).
  if (::geteuid() == 0) {
    ASSERT_EQ(::chown(tool.c_str(), 4242, 4242), 0);
    EXPECT_FALSE(isSafelyOwnedProgram(tool, anchor));
    ASSERT_EQ(::chown(tool.c_str(), 0, 0), 0);
  }
  // A program outside the anchor is refused; the folders above the anchor are not looked at,
  // and those below it are.
  EXPECT_FALSE(isSafelyOwnedProgram(tool, anchor + "/elsewhere"));
  ASSERT_EQ(::chmod(base.c_str(), 0775), 0);
  EXPECT_TRUE(isSafelyOwnedProgram(tool, base + "/vendor"));
  EXPECT_FALSE(isSafelyOwnedProgram(tool, anchor));
  ASSERT_EQ(::chmod(base.c_str(), 0755), 0);
  // Under a folder everyone may write to, sticky or not, with the default anchor (the root):
  // the open folder is the test's own, so the answer does not depend on where the clone lives.
  EXPECT_EQ(programTrustAnchor(), "/");
  ASSERT_TRUE(std::filesystem::create_directories(anchor + "/open"));
  const std::string inOpen = dir.write("open/vexlin", "#!/bin/sh\n");
  ASSERT_EQ(::chmod(inOpen.c_str(), 0755), 0);
  for (const mode_t mode : {mode_t{01777}, mode_t{0777}}) {
    ASSERT_EQ(::chmod((anchor + "/open").c_str(), mode), 0);
    EXPECT_FALSE(isSafelyOwnedProgram(inOpen));
    EXPECT_FALSE(isSafelyOwnedProgram(inOpen, anchor));
  }
  EXPECT_FALSE(isSafelyOwnedProgram(base + "/missing", anchor));
}

}  // namespace
}  // namespace engine::tools
