#include "app/shell/store_leases.h"

#include <gtest/gtest.h>

#include "app/shell/app_composition.h"
#include "app/shell/shell_test_support.h"

namespace app::shell {
namespace {

using testing::InProcessPrimary;
using testing::TestHome;

const char* const kLockFiles[] = {
    ".orvane-instance.lock",
    "mcp/.registry.lock",
    "workbench/.workbench-history.lock",
    "workbench/checkpoints/.checkpoint-store.lock",
    "workbench/attachments/.attachment-store.lock",
    "workbench/file-change-blobs/.file-change-store.lock",
};

TEST(StoreLeases, ThePrimaryHoldsEveryLockWhileItRunsAndReleasesThemWhenAppMainReturns) {
  TestHome home;
  // A leftover staging tree of an earlier run, with a link that must not be followed.
  const std::string root = home.stateRoot();
  ASSERT_TRUE(createDirectories(root + "/workbench/attachments/0/deep"));
  home.dir.write("outside", "keep me");
  home.dir.write("data/Orvane/workbench/attachments/0/deep/f", "x");
  ASSERT_EQ(symlink(home.dir.file("outside").c_str(), (root + "/workbench/attachments/0/link").c_str()), 0);
  home.env.set("DUREZI_ZAD_FRONTEND_URL", "http://127.0.0.1:5173");
  StartupContext context;
  context.environment = home.env;
  InProcessPrimary primary(context);
  ASSERT_TRUE(primary.waitComposed()) << primary.stop();
  for (const char* lock : kLockFiles) EXPECT_EQ(testing::flockProbe(root + "/" + lock), 1) << lock;
  EXPECT_TRUE(primary.shell().stores.attachments.acquired);
  struct stat st {};
  EXPECT_NE(lstat((root + "/workbench/attachments/0").c_str(), &st), 0);
  EXPECT_EQ(testing_support::TempDir::read(home.dir.file("outside")), "keep me");
  EXPECT_EQ(primary.stop(), "");
  for (const char* lock : kLockFiles) EXPECT_EQ(testing::flockProbe(root + "/" + lock), 0) << lock;
}

TEST(StoreLeases, AStoreLockedByAnotherProcessIsWriterAlreadyActiveAndTheRestStillOpen) {
  testing_support::TempDir dir;
  auto folders = buildStoreFolders(dir.path()).value();
  ASSERT_TRUE(createDirectories(folders.checkpoints));
  StoreStartup first;
  takeStoreLeases(folders, first);
  ASSERT_TRUE(first.history.acquired);
  // A second set of leases, as another process would take them: flock locks belong to the open
  // file, so a second open in this process contends like another process would.
  StoreStartup second;
  takeStoreLeases(folders, second);
  for (const StoreLease* lease : {&second.mcp, &second.history, &second.checkpoints, &second.attachments,
                                  &second.fileChanges}) {
    EXPECT_FALSE(lease->acquired);
    EXPECT_EQ(lease->failure, Error::WriterAlreadyActive);
  }
  EXPECT_TRUE(second.historyUnavailable);
  releaseStoreLocks(first);
  releaseStoreLocks(first);  // a second release finds nothing
  StoreStartup third;
  takeStoreLeases(folders, third);
  EXPECT_TRUE(third.history.acquired && third.mcp.acquired && third.fileChanges.acquired);
  releaseStoreLocks(third);
  releaseStoreLocks(second);
}

TEST(StoreLeases, TheStartUpFilesAreReadWithinTheirSizesAndAPendingRecoveryMarksTheScheduledStore) {
  struct Case {
    const char* what;
    std::size_t scheduledBytes;  // 0 with create false: no file
    bool create;
    const char* leftover;
    bool present, unavailable;
  };
  const Case cases[] = {
      {"no file: an empty store", 0, false, nullptr, false, false},
      {"262,144 bytes are read", 262'144, true, nullptr, true, false},
      {"262,145 bytes are refused", 262'145, true, nullptr, false, true},
      {"an empty file is refused", 0, true, nullptr, false, true},
      {"a pending recovery wins", 10, true, ".scheduled-tasks.recovery.0123456789ABCdef.pending", false, true},
      {"a leftover of another shape is ignored", 10, true, ".scheduled-tasks.recovery.0123.pending", true, false},
  };
  for (const Case& c : cases) {
    testing_support::TempDir dir;
    auto folders = buildStoreFolders(dir.path()).value();
    ASSERT_TRUE(createDirectories(folders.workbench));
    if (c.create) dir.write("workbench/scheduled-tasks.json", std::string(c.scheduledBytes, '['));
    if (c.leftover != nullptr) dir.write(std::string("workbench/") + c.leftover, "{}");
    dir.write("workbench/skill-management.json", std::string(524'288, ' '));
    dir.write("workbench/skill-enablement.json", std::string(524'289, ' '));
    StoreStartup s;
    takeStoreLeases(folders, s);
    EXPECT_EQ(s.scheduledTasks.present, c.present) << c.what;
    EXPECT_EQ(s.scheduledTasks.unavailable, c.unavailable) << c.what;
    if (c.present) {
      EXPECT_EQ(s.scheduledTasks.bytes.size(), c.scheduledBytes) << c.what;
    }
    EXPECT_TRUE(s.skillManagement.present) << c.what;
    EXPECT_TRUE(s.skillEnablement.unavailable) << c.what;
    EXPECT_TRUE(s.history.acquired) << c.what;  // one store's failure leaves the others alone
    releaseStoreLocks(s);
  }
}

// A write cut between creating its temporary and renaming it over the store file leaves the
// temporary behind; taking the leases deletes each store's own temporaries and nothing else.
TEST(StoreLeases, TakingTheLeasesSweepsEachStoresCutTemporariesAndKeepsOtherNames) {
  struct Case {
    const char* name;  // under the state root
    bool swept;
  };
  const Case cases[] = {
      {"workbench/.scheduled-tasks.0123456789abcdef.tmp", true},
      {"workbench/.workbench-history.fedcba9876543210.tmp", true},
      {"mcp/.registry.00112233445566ff.tmp", true},
      {"mcp/.transaction.a1b2c3d4e5f60718.tmp", true},
      // The scheduled-task store's recovery files are its recovery's to handle.
      {"workbench/.scheduled-tasks.recovery.0123456789abcdef.tmp", false},
      {"workbench/.scheduled-task.0123456789abcdef.tmp", false},
      {"workbench/.scheduled-tasks.0123456789ABCDEF.tmp", false},
      {"workbench/.scheduled-tasks.0123456789abcde.tmp", false},
      {"workbench/.scheduled-tasks.0123456789abcdef.bak", false},
      {"workbench/.models.0123456789abcdef.tmp", false},
      {"mcp/.workbench-history.0123456789abcdef.tmp", false},
  };
  testing_support::TempDir dir;
  auto folders = buildStoreFolders(dir.path()).value();
  ASSERT_TRUE(createDirectories(folders.workbench));
  ASSERT_TRUE(createDirectories(folders.mcp));
  ASSERT_EQ(folders.workbench, dir.file("workbench"));
  ASSERT_EQ(folders.mcp, dir.file("mcp"));
  for (const Case& c : cases) dir.write(c.name, "cut write");
  dir.write("workbench/scheduled-tasks.json", R"({"items":[]})");
  StoreStartup s;
  takeStoreLeases(folders, s);
  ASSERT_TRUE(s.history.acquired && s.mcp.acquired);
  for (const Case& c : cases) {
    struct stat st {};
    EXPECT_EQ(lstat(dir.file(c.name).c_str(), &st) != 0, c.swept) << c.name;
  }
  EXPECT_EQ(testing_support::TempDir::read(dir.file("workbench/scheduled-tasks.json")), R"({"items":[]})");
  EXPECT_TRUE(s.scheduledTasks.present);
  releaseStoreLocks(s);
}

// A store whose folder cannot be made (a file stands in its place) is DirectoryUnavailable and
// the others are taken; a folder named like the scheduled store's pending recovery is no
// leftover, and a staging "0" that is a file goes as a tree would.
TEST(StoreLeases, AFolderThatCannotBeMadeIsDirectoryUnavailableAndOnlyARegularLeftoverCounts) {
  testing_support::TempDir dir;
  auto folders = buildStoreFolders(dir.path()).value();
  ASSERT_TRUE(createDirectories(folders.attachments));
  dir.write("mcp", "not a folder");
  dir.write("workbench/checkpoints", "not a folder");
  ASSERT_TRUE(createDirectories(folders.workbench + "/.scheduled-tasks.recovery.0123456789abcdef.pending"));
  dir.write("workbench/scheduled-tasks.json", "[]");
  dir.write("workbench/attachments/0", "staged");
  StoreStartup s;
  takeStoreLeases(folders, s);
  EXPECT_FALSE(s.mcp.acquired);
  EXPECT_EQ(s.mcp.failure, Error::DirectoryUnavailable);
  EXPECT_FALSE(s.checkpoints.acquired);
  EXPECT_EQ(s.checkpoints.failure, Error::DirectoryUnavailable);
  EXPECT_TRUE(s.history.acquired && s.attachments.acquired && s.fileChanges.acquired);
  EXPECT_FALSE(s.historyUnavailable);
  EXPECT_EQ(s.attachmentsPath, folders.attachments);
  struct stat st {};
  EXPECT_NE(lstat(dir.file("workbench/attachments/0").c_str(), &st), 0);
  EXPECT_TRUE(s.scheduledTasks.present);
  EXPECT_FALSE(s.scheduledTasks.unavailable);
  EXPECT_EQ(s.scheduledTasks.bytes, "[]");
  releaseStoreLocks(s);
}

// A staging tree "0" that is a link to a folder elsewhere goes as a link: the folder it points at
// and what it holds are the user's and stay, and the attachment lease is taken.
TEST(StoreLeases, AStagingTreeThatIsALinkGoesAsALinkAndTheFolderItNamesStays) {
  testing_support::TempDir dir;
  auto folders = buildStoreFolders(dir.path()).value();
  ASSERT_TRUE(createDirectories(folders.attachments));
  ASSERT_TRUE(createDirectories(dir.file("elsewhere")));
  dir.write("elsewhere/kept", "the user's file");
  ASSERT_EQ(symlink(dir.file("elsewhere").c_str(), dir.file("workbench/attachments/0").c_str()), 0);
  StoreStartup s;
  takeStoreLeases(folders, s);
  EXPECT_TRUE(s.attachments.acquired);
  struct stat st {};
  EXPECT_NE(lstat(dir.file("workbench/attachments/0").c_str(), &st), 0);
  EXPECT_EQ(testing_support::TempDir::read(dir.file("elsewhere/kept")), "the user's file");
  releaseStoreLocks(s);
}

// The scheduled-task file is opened as the store's own load opens it: a link in its place is
// followed to the user's file (the next commit replaces the link by the file), while a link in
// place of a pending marker is no marker.
TEST(StoreLeases, AScheduledTaskFileBehindALinkIsReadAndALinkedMarkerIsNoLeftover) {
  testing_support::TempDir dir;
  auto folders = buildStoreFolders(dir.path()).value();
  ASSERT_TRUE(createDirectories(folders.workbench));
  dir.write("kept-elsewhere.json", R"({"items":[]})");
  ASSERT_EQ(symlink(dir.file("kept-elsewhere.json").c_str(), dir.file("workbench/scheduled-tasks.json").c_str()), 0);
  dir.write("marker-elsewhere", "");
  ASSERT_EQ(symlink(dir.file("marker-elsewhere").c_str(),
                    dir.file("workbench/.scheduled-tasks.recovery.0123456789abcdef.pending").c_str()),
            0);
  StoreStartup s;
  takeStoreLeases(folders, s);
  EXPECT_TRUE(s.scheduledTasks.present);
  EXPECT_FALSE(s.scheduledTasks.unavailable);
  EXPECT_EQ(s.scheduledTasks.bytes, R"({"items":[]})");
  releaseStoreLocks(s);
}

// A history file held with its lease but not readable (a folder in its place, or past the
// 16 MiB a history may hold) is a read that failed: the history then starts "read_failed"
// instead of "ready", and the file is left as it is.
TEST(StoreLeases, AHistoryFileThatCannotBeReadIsAFailedReadWithTheLeaseStillHeld) {
  struct Case {
    const char* what;
    bool folder, file;
    std::size_t bytes;
    bool unavailable;
  };
  const Case cases[] = {
      {"no file: an empty history", false, false, 0, false},
      {"16 MiB are read", false, true, 16'777'216, false},
      {"a folder in its place", true, false, 0, true},
      {"an empty file", false, true, 0, true},
      {"16 MiB and one byte", false, true, 16'777'217, true},
  };
  for (const Case& c : cases) {
    testing_support::TempDir dir;
    auto folders = buildStoreFolders(dir.path()).value();
    ASSERT_TRUE(createDirectories(folders.workbench));
    const std::string file = folders.workbench + "/workbench-history.store";
    if (c.folder) {
      ASSERT_TRUE(createDirectories(file));
    }
    if (c.file) dir.write("workbench/workbench-history.store", std::string(c.bytes, 'h'));
    StoreStartup s;
    takeStoreLeases(folders, s);
    EXPECT_TRUE(s.history.acquired) << c.what;
    EXPECT_EQ(s.historyUnavailable, c.unavailable) << c.what;
    if (!c.unavailable) {
      EXPECT_EQ(s.historyBytes.size(), c.bytes) << c.what;
    }
    struct stat st {};
    ASSERT_EQ(lstat(file.c_str(), &st) == 0, c.folder || c.file) << c.what;
    if (c.file) {
      EXPECT_EQ(static_cast<std::size_t>(st.st_size), c.bytes) << c.what;
    }
    releaseStoreLocks(s);
  }
}

// Store folders that cannot be made (a file in place of "mcp" and of "checkpoints") leave their
// leases DirectoryUnavailable and the start goes on: the stores are composed without an MCP
// registry, so there is no MCP record and no authority over it.
TEST(StoreLeases, StoreFoldersThatCannotBeMadeDoNotStopTheStartAndLeaveNoMcpRecord) {
  TestHome home;
  ASSERT_TRUE(createDirectories(home.stateRoot() + "/workbench"));
  home.dir.write("data/Orvane/mcp", "not a folder");
  home.dir.write("data/Orvane/workbench/checkpoints", "not a folder");
  struct Seen {
    bool composed = false, mcpRecord = true;
    Error mcpFailure = Error::Unexpected, checkpointFailure = Error::Unexpected;
  } seen;
  StartupContext context;
  context.environment = home.env;
  context.executablePath = home.executable();
  context.onFinished = [&seen](AppShellState& shell) {
    seen.mcpFailure = shell.stores.mcp.failure;
    seen.checkpointFailure = shell.stores.checkpoints.failure;
    seen.composed = shell.app != nullptr && shell.app->started && shell.app->workbench != nullptr;
    seen.mcpRecord = shell.app != nullptr && shell.app->mcp != nullptr;
  };
  InProcessPrimary primary(context);
  ASSERT_TRUE(primary.waitComposed()) << primary.stop();
  EXPECT_EQ(primary.stop(), "");
  EXPECT_TRUE(seen.composed);
  EXPECT_FALSE(seen.mcpRecord);
  EXPECT_EQ(seen.mcpFailure, Error::DirectoryUnavailable);
  EXPECT_EQ(seen.checkpointFailure, Error::DirectoryUnavailable);
}

TEST(StoreLeases, AScheduledFileOutOfRangeDoesNotStopTheStart) {
  TestHome home;
  ASSERT_TRUE(createDirectories(home.stateRoot() + "/workbench"));
  home.dir.write("data/Orvane/workbench/scheduled-tasks.json", std::string(262'145, ' '));
  StartupContext context;
  context.environment = home.env;
  context.executablePath = home.executable();
  InProcessPrimary primary(context);
  ASSERT_TRUE(primary.waitComposed()) << primary.stop();
  EXPECT_TRUE(primary.shell().stores.scheduledTasks.unavailable);
  EXPECT_EQ(primary.stop(), "");
}

}  // namespace
}  // namespace app::shell
