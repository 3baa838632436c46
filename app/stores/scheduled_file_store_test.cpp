#include "app/stores/scheduled_file_store.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/base/scripted_random_test.h"
#include "app/stores/store_folder_test.h"
#include "tests/support/temp_dir.h"

namespace app {
namespace {

using testing_support::TempDir;

constexpr std::string_view kRecovery = ".scheduled-tasks.recovery.";

class ScheduledFileStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(openStoreFolder(tmp_, faulting_, folder_, store_));
  }
  void TearDown() override { ::close(folder_); }

  std::vector<std::string> names() const {
    std::vector<std::string> out;
    const IoInterface posix = posixStoreIo();
    (void)posix.operations->listAt(
        posix.context, folder_,
        [](void* user, Text name, EntryKind) { static_cast<std::vector<std::string>*>(user)->emplace_back(name.view()); },
        &out);
    std::sort(out.begin(), out.end());
    return out;
  }
  std::vector<std::string> namesEnding(std::string_view suffix) const {
    std::vector<std::string> out;
    for (const std::string& n : names())
      if (n.ends_with(suffix)) out.push_back(n);
    return out;
  }
  std::string file() const { return TempDir::read(tmp_.file(std::string(kScheduledTasksFileName))); }
  StoreWriteOutcome write(std::string_view b) { return writeScheduledTasksFile(&store_, b.data(), b.size()); }
  StoreWriteOutcome commit(std::string_view b) { return commitRecoveredScheduledTasks(&store_, b.data(), b.size()); }

  TempDir tmp_;
  int folder_ = -1;
  FaultingIo faulting_{posixStoreIo()};
  ScheduledTasksFileStore store_;
};

TEST_F(ScheduledFileStoreTest, PlainWriteTakesUpTo256KiBAndTouchesNothingBeyond) {
  const std::string limit(kScheduledTasksFileLimit, 'a');
  ASSERT_EQ(write(limit), kStoreWritten);
  EXPECT_EQ(file(), limit);
  EXPECT_EQ(names(), std::vector<std::string>{"scheduled-tasks.json"});

  faulting_.resetCounts();
  const std::string over(kScheduledTasksFileLimit + 1, 'b');
  EXPECT_EQ(write(over), kStoreWriteFailed);
  EXPECT_EQ(write(""), kStoreWriteFailed);
  EXPECT_EQ(faulting_.totalCount(), 0u);
  EXPECT_EQ(file(), limit);
  EXPECT_EQ(writeScheduledTasksFile(nullptr, "x", 1), kStoreWriteFailed);
}

TEST_F(ScheduledFileStoreTest, PlainWriteFaultsGiveFailedOrUnknown) {
  struct Case {
    const char* name;
    IoOp op;
    std::uint32_t nth;
    StoreWriteOutcome want;
    const char* content;
  };
  const Case kCases[] = {
      {"random source", IoOp::randomBytes, 1, kStoreWriteFailed, "old"},
      {"create", IoOp::openAt, 1, kStoreWriteFailed, "old"},
      {"write", IoOp::pwrite, 1, kStoreWriteFailed, "old"},
      {"flush", IoOp::fsync, 1, kStoreWriteFailed, "old"},
      {"rename", IoOp::renameAt, 1, kStoreWriteFailed, "old"},
      {"reopen under the final name", IoOp::openAt, 2, kStoreWriteUnknown, "new"},
      {"final flush", IoOp::fsync, 2, kStoreWriteUnknown, "new"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    faulting_.disarm();
    ASSERT_EQ(write("old"), kStoreWritten);
    faulting_.arm(c.op, c.nth);
    EXPECT_EQ(write("new"), c.want);
    EXPECT_EQ(file(), c.content);
    EXPECT_EQ(names(), std::vector<std::string>{"scheduled-tasks.json"});
  }
}

TEST_F(ScheduledFileStoreTest, StartupLoad) {
  // No file: no bytes and no failure.
  auto none = loadScheduledTasksFile(store_);
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ(none->data(), nullptr);

  tmp_.write("scheduled-tasks.json", "");
  EXPECT_FALSE(loadScheduledTasksFile(store_).has_value());

  tmp_.write("scheduled-tasks.json", R"({"items":[]})");
  // Look-alike markers are ignored: 15 or 17 digits, or a directory of a marker's name.
  tmp_.write(std::string(kRecovery) + "0123456789abcde.pending", "");
  tmp_.write(std::string(kRecovery) + "0123456789abcdef0.pending", "");
  ASSERT_EQ(::mkdir(tmp_.file(std::string(kRecovery) + "0123456789abcdef.pending").c_str(), 0700), 0);
  auto loaded = loadScheduledTasksFile(store_);
  ASSERT_TRUE(loaded.has_value());
  EXPECT_EQ(loaded->view(), R"({"items":[]})");

  // A real marker, upper-case digits, fails the load without opening the file.
  tmp_.write(std::string(kRecovery) + "0123456789ABCDEF.pending", "");
  faulting_.resetCounts();
  EXPECT_FALSE(loadScheduledTasksFile(store_).has_value());
  EXPECT_EQ(faulting_.count(IoOp::openAt), 0u);
}

TEST_F(ScheduledFileStoreTest, StartupLoadSizeAndIoFailures) {
  tmp_.write("scheduled-tasks.json", std::string(kScheduledTasksFileLimit, 'x'));
  auto full = loadScheduledTasksFile(store_);
  ASSERT_TRUE(full.has_value());
  EXPECT_EQ(full->size(), kScheduledTasksFileLimit);

  tmp_.write("scheduled-tasks.json", std::string(kScheduledTasksFileLimit + 1, 'x'));
  EXPECT_FALSE(loadScheduledTasksFile(store_).has_value());

  tmp_.write("scheduled-tasks.json", "{}");
  for (const IoOp op : {IoOp::listAt, IoOp::openAt, IoOp::size, IoOp::pread}) {
    SCOPED_TRACE(static_cast<int>(op));
    faulting_.arm(op, 1);
    EXPECT_FALSE(loadScheduledTasksFile(store_).has_value());
    faulting_.disarm();
  }
  EXPECT_TRUE(loadScheduledTasksFile(store_).has_value());
}

TEST_F(ScheduledFileStoreTest, RecoveryCommitOverAFileQuarantinesTheOldBytes) {
  ASSERT_EQ(write("old bytes"), kStoreWritten);
  ASSERT_EQ(commit("new bytes"), kStoreWritten);
  EXPECT_EQ(file(), "new bytes");
  const auto quarantined = namesEnding(".quarantine");
  ASSERT_EQ(quarantined.size(), 1u);
  EXPECT_TRUE(quarantined[0].starts_with(kRecovery));
  EXPECT_EQ(TempDir::read(tmp_.file(quarantined[0])), "old bytes");
  EXPECT_EQ(names().size(), 2u);  // no ".bak", ".tmp" or ".pending" of that id
}

TEST_F(ScheduledFileStoreTest, RecoveryCommitWithoutAFileCreatesAndDeletesTheMarker) {
  faulting_.resetCounts();
  ASSERT_EQ(commit("fresh"), kStoreWritten);
  EXPECT_EQ(file(), "fresh");
  EXPECT_EQ(names(), std::vector<std::string>{"scheduled-tasks.json"});
  // The temporary and the marker were created; the marker was deleted.
  EXPECT_EQ(faulting_.count(IoOp::deleteAt), 1u);
}

TEST_F(ScheduledFileStoreTest, RecoveryCommitCleansUpEarlierLeftovers) {
  ASSERT_EQ(write("current"), kStoreWritten);
  const std::string bak = std::string(kRecovery) + "00aaBBccDDeeFF11.bak";
  tmp_.write(bak, "cut commit's old bytes");
  tmp_.write(std::string(kRecovery) + "1111111111111111.tmp", "t");
  tmp_.write(std::string(kRecovery) + "2222222222222222.pending", "");
  const std::string plainTmp = ".scheduled-tasks.3333333333333333.tmp";
  tmp_.write(plainTmp, "plain");

  ASSERT_EQ(commit("next"), kStoreWritten);
  EXPECT_EQ(file(), "next");
  EXPECT_EQ(TempDir::read(tmp_.file(std::string(kRecovery) + "00aaBBccDDeeFF11.quarantine")),
            "cut commit's old bytes");
  EXPECT_EQ(namesEnding(".quarantine").size(), 2u);
  EXPECT_TRUE(namesEnding(".bak").empty());
  EXPECT_TRUE(namesEnding(".pending").empty());
  EXPECT_EQ(namesEnding(".tmp"), std::vector<std::string>{plainTmp});
}

TEST_F(ScheduledFileStoreTest, MoreThan1024LeftoversGiveUnknownAfterHandling1024) {
  ASSERT_EQ(write("current"), kStoreWritten);
  char id[17];
  for (unsigned i = 0; i < kScheduledTasksLeftoverLimit + 1; ++i) {
    std::snprintf(id, sizeof id, "%016x", i);
    tmp_.write(std::string(kRecovery) + id + ".tmp", "");
  }
  EXPECT_EQ(commit("next"), kStoreWriteUnknown);
  EXPECT_EQ(namesEnding(".tmp").size(), 1u);
  EXPECT_EQ(file(), "current");
}

TEST_F(ScheduledFileStoreTest, RecoveryCommitFaultsKeepTheOldContent) {
  // The calls of one commit over an existing file with no leftovers, in order: statAt, openAt
  // and read of the old file (it must be readable), listAt x3 (clean-up), randomBytes, openAt T,
  // pwrite, fsync T, openAt T (sync), fsync, fsync folder, openAt P, fsync P, openAt P (sync),
  // fsync, fsync folder, renameAt file->B, openAt B, fsync, fsync folder, renameAt T->file,
  // openAt file, fsync, fsync folder, renameAt B->Q, openAt Q, fsync, fsync folder, deleteAt P.
  struct Case {
    const char* name;
    IoOp op;
    std::uint32_t nth;
    StoreWriteOutcome want;
    const char* content;
    bool markerLeft;
  };
  const Case kCases[] = {
      {"open the old file", IoOp::openAt, 1, kStoreWriteFailed, "old", false},
      {"clean-up listing", IoOp::listAt, 1, kStoreWriteFailed, "old", false},
      {"random source", IoOp::randomBytes, 1, kStoreWriteFailed, "old", false},
      {"create T", IoOp::openAt, 2, kStoreWriteFailed, "old", false},
      {"write T", IoOp::pwrite, 1, kStoreWriteFailed, "old", false},
      {"flush T", IoOp::fsync, 1, kStoreWriteFailed, "old", false},
      {"sync T", IoOp::openAt, 3, kStoreWriteFailed, "old", false},
      {"create P", IoOp::openAt, 4, kStoreWriteFailed, "old", false},
      {"flush P", IoOp::fsync, 4, kStoreWriteFailed, "old", false},
      {"sync P", IoOp::openAt, 5, kStoreWriteFailed, "old", false},
      {"move the old file aside", IoOp::renameAt, 1, kStoreWriteFailed, "old", false},
      {"sync B, put back", IoOp::openAt, 6, kStoreWriteFailed, "old", false},
      {"final rename, put back", IoOp::renameAt, 2, kStoreWriteFailed, "old", false},
      {"sync the new file", IoOp::openAt, 7, kStoreWriteUnknown, "new", true},
      {"quarantine rename", IoOp::renameAt, 3, kStoreWriteUnknown, "new", true},
      {"sync Q", IoOp::openAt, 8, kStoreWriteUnknown, "new", true},
      {"marker delete", IoOp::deleteAt, 1, kStoreWriteUnknown, "new", true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // Start each case from one file and nothing else.
    for (const std::string& n : names()) ::unlink(tmp_.file(n).c_str());
    faulting_.disarm();
    ASSERT_EQ(write("old"), kStoreWritten);
    faulting_.arm(c.op, c.nth);
    EXPECT_EQ(commit("new"), c.want);
    faulting_.disarm();
    EXPECT_EQ(file(), c.content);
    EXPECT_EQ(namesEnding(".pending").size(), c.markerLeft ? 1u : 0u);
    // The old bytes are never lost: in the file, a backup or a quarantine.
    bool oldKept = file() == "old";
    for (const std::string& n : names())
      if (n.starts_with(kRecovery) && TempDir::read(tmp_.file(n)) == "old") oldKept = true;
    EXPECT_TRUE(oldKept);
    if (!c.markerLeft) {
      EXPECT_EQ(names().size(), 1u);
    } else {
      // The next start-up refuses the file until a recovery commit has run.
      EXPECT_FALSE(loadScheduledTasksFile(store_).has_value());
      ASSERT_EQ(commit("again"), kStoreWritten);
      EXPECT_EQ(file(), "again");
      EXPECT_TRUE(namesEnding(".pending").empty());
      EXPECT_TRUE(loadScheduledTasksFile(store_).has_value());
    }
  }
}

// The roads the main fault table cannot reach with one fault: a clean-up step that fails, a
// backup that can be neither flushed nor put back, a final rename with no old file to put back.
TEST_F(ScheduledFileStoreTest, RecoveryCommitCleanupAndPutBackFailures) {
  const std::string bak = std::string(kRecovery) + "aaaaaaaaaaaaaaaa.bak";
  const std::string tmp = std::string(kRecovery) + "bbbbbbbbbbbbbbbb.tmp";
  struct Case {
    const char* name;
    bool oldFile;
    const char* leftover;
    IoOp op;
    std::uint32_t nth;
    std::uint32_t times;
    StoreWriteOutcome want;
    std::vector<std::string> after;  // the recovery names left, suffixes only
  };
  const Case kCases[] = {
      {"quarantining a leftover backup", true, ".bak", IoOp::renameAt, 1, 1, kStoreWriteUnknown, {".bak"}},
      {"flushing the quarantined backup", true, ".bak", IoOp::fsync, 1, 1, kStoreWriteUnknown, {".quarantine"}},
      {"deleting a leftover temporary", true, ".tmp", IoOp::deleteAt, 1, 1, kStoreWriteUnknown, {".tmp"}},
      // Every flush from the backup's on fails: it is renamed back but not flushed there.
      {"backup neither flushed nor put back", true, nullptr, IoOp::fsync, 7, 100, kStoreWriteUnknown, {}},
      // The final rename and the rename back both fail: the backup stays.
      {"final rename, not put back", true, nullptr, IoOp::renameAt, 2, 2, kStoreWriteUnknown, {".bak"}},
      {"final rename, no old file", false, nullptr, IoOp::renameAt, 2, 1, kStoreWriteFailed, {}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    for (const std::string& n : names()) ::unlink(tmp_.file(n).c_str());
    faulting_.disarm();
    if (c.oldFile) {
      ASSERT_EQ(write("old"), kStoreWritten);
    }
    if (c.leftover != nullptr) tmp_.write(std::string_view(c.leftover) == ".bak" ? bak : tmp, "left");
    faulting_.arm(c.op, c.nth, PlatformError::IoFailed, c.times);
    EXPECT_EQ(commit("new"), c.want);
    faulting_.disarm();
    std::vector<std::string> left;
    for (const std::string& n : names())
      if (n.starts_with(kRecovery)) left.push_back(n.substr(n.rfind('.')));
    EXPECT_EQ(left, c.after);
    if (c.oldFile && c.leftover == nullptr) {
      // The old bytes are in the file or in the backup; the new ones went nowhere.
      bool oldKept = false;
      for (const std::string& n : names())
        if (TempDir::read(tmp_.file(n)) == "old") oldKept = true;
      EXPECT_TRUE(oldKept);
    } else if (c.leftover != nullptr) {
      EXPECT_EQ(file(), "old");
    } else {
      EXPECT_TRUE(names().empty());
    }
  }
}

// The names carry the drawn id as 16 lowercase digits, two a byte in the order drawn, high digit
// first. A plain write whose temporary's name is taken (here by a folder) fails and leaves the file;
// a recovery commit cut at its marker's delete leaves its marker and quarantine under one id.
TEST_F(ScheduledFileStoreTest, TheNamesCarryTheDrawnIdInLowercase) {
  // Each of the three calls below draws the same value.
  constexpr std::uint64_t kDrawn = 0x0123456789ABCDEFull;
  ScriptedRandom random{{kDrawn, kDrawn, kDrawn}};
  FaultingIo faulting{random.io()};
  store_.io = faulting.io();
  ASSERT_EQ(write("old"), kStoreWritten);
  ASSERT_EQ(::mkdir(tmp_.file(".scheduled-tasks.0123456789abcdef.tmp").c_str(), 0700), 0);
  EXPECT_EQ(write("new"), kStoreWriteFailed);
  EXPECT_EQ(file(), "old");
  ASSERT_EQ(::rmdir(tmp_.file(".scheduled-tasks.0123456789abcdef.tmp").c_str()), 0);

  faulting.arm(IoOp::deleteAt, 1);
  EXPECT_EQ(commit("new"), kStoreWriteUnknown);
  faulting.disarm();
  EXPECT_EQ(file(), "new");
  const std::string id = std::string(kRecovery) + "0123456789abcdef";
  EXPECT_EQ(names(), (std::vector<std::string>{id + ".pending", id + ".quarantine", "scheduled-tasks.json"}));
  EXPECT_EQ(TempDir::read(tmp_.file(id + ".quarantine")), "old");
}

TEST_F(ScheduledFileStoreTest, RecoveryNamesAndTheAccessBlock) {
  EXPECT_TRUE(parseScheduledTasksRecoveryName(".scheduled-tasks.recovery.0123456789abcDEF.bak", ".bak"));
  EXPECT_FALSE(parseScheduledTasksRecoveryName(".scheduled-tasks.recovery.0123456789abcdeg.bak", ".bak"));
  EXPECT_FALSE(parseScheduledTasksRecoveryName(".scheduled-tasks.recovery.0123456789abcdef.bak", ".tmp"));
  EXPECT_FALSE(parseScheduledTasksRecoveryName(".scheduled-tasks.0123456789abcdef.tmp", ".tmp"));
  char out[kScheduledTasksNameCapacity];
  const auto n = formatScheduledTasksPendingName(out, sizeof out, "0123456789abcdef");
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(std::string_view(out, *n), ".scheduled-tasks.recovery.0123456789abcdef.pending");
  EXPECT_EQ(formatScheduledTasksPendingName(out, 49, "0123456789abcdef").error(), Error::NoSpaceLeft);

  const ScheduledTasksFileAccess none = scheduledTasksFileAccessFor(nullptr, nullptr, false);
  EXPECT_EQ(none.available, 0);
  EXPECT_EQ(none.startupReadFailed, 1);
  const ScheduledTasksFileAccess failedLoad = scheduledTasksFileAccessFor(&store_, nullptr, true);
  EXPECT_EQ(failedLoad.available, 1);
  EXPECT_EQ(failedLoad.startupReadFailed, 1);
  EXPECT_EQ(failedLoad.write, &writeScheduledTasksFile);
}

}  // namespace
}  // namespace app
