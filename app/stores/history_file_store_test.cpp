#include "app/stores/history_file_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/base/app_log.h"
#include "app/base/state_allocator.h"
#include "app/stores/history_frames.h"
#include "app/stores/store_temp_sweep.h"
#include "app/stores/store_folder_test.h"
#include "tests/support/temp_dir.h"

namespace app {
namespace {

using testing_support::TempDir;

class HistoryFileStoreTest : public ::testing::Test {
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
  std::string storeFile() const { return TempDir::read(tmp_.file(std::string(kHistoryStoreFileName))); }
  std::vector<std::string> backups() const {
    std::vector<std::string> out;
    for (const std::string& n : names())
      if (n.starts_with(".workbench-history.recovery.") && n.ends_with(".bak")) out.push_back(n);
    return out;
  }
  StoreWriteOutcome write(std::string_view b) { return writeWorkbenchHistory(&store_, b.data(), b.size()); }
  StoreWriteOutcome tracked(std::string_view b) { return writeWorkbenchHistoryTracked(&store_, b.data(), b.size()); }
  StoreWriteOutcome resolve(std::string_view b) { return resolveWorkbenchHistoryOutcome(&store_, b.data(), b.size()); }
  StoreWriteOutcome commit(std::string_view b) { return commitRecoveredWorkbenchHistory(&store_, b.data(), b.size()); }
  std::expected<HistoryBytes, Error> read() { return readWorkbenchHistoryBytes(store_); }

  TempDir tmp_;
  int folder_ = -1;
  FaultingIo faulting_{posixStoreIo()};
  HistoryFileStore store_;
};

// The kept copies a start-up reads to name the tasks a damaged history lost: every regular recovery
// backup, nothing else (not the store file, a temporary or a link).
TEST_F(HistoryFileStoreTest, TheKeptBackupsAreHandedOverOneByOne) {
  ASSERT_EQ(write("current"), kStoreWritten);
  char name[64];
  std::uint8_t length = 0;
  ASSERT_EQ(keepWorkbenchHistoryAside(&store_, "older", 5, name, &length) & 3, kStoreWritten);
  ASSERT_EQ(commit("recovered"),
            kStoreWritten);  // "current" moves to a backup of its own
  tmp_.write(".workbench-history.recovery.0000000000000000.tmp", "temporary");
  ASSERT_EQ(::symlink(tmp_.file(std::string(kHistoryStoreFileName)).c_str(),
                      tmp_.file(".workbench-history.recovery.1111111111111111.bak").c_str()),
            0);
  std::vector<std::string> seen;
  const std::size_t handed =
      readWorkbenchHistoryBackups(&store_, &seen, [](void* c, const char* b, std::size_t n) noexcept {
        static_cast<std::vector<std::string>*>(c)->emplace_back(b, n);
      });
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(handed, 2u);
  EXPECT_EQ(seen, (std::vector<std::string>{"current", "older"}));
  EXPECT_EQ(readWorkbenchHistoryBackups(nullptr, &seen, nullptr), 0u);
}

TEST_F(HistoryFileStoreTest, PlainWriteReplacesTheFileAndLeavesNothingElse) {
  ASSERT_EQ(write("first"), kStoreWritten);
  ASSERT_EQ(write("second"), kStoreWritten);
  EXPECT_EQ(storeFile(), "second");
  EXPECT_EQ(names(), std::vector<std::string>{std::string(kHistoryStoreFileName)});
  auto got = read();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->view(), "second");
  // Two flushes of the file (temporary, final name) and one of the folder per write.
  faulting_.resetCounts();
  ASSERT_EQ(write("third"), kStoreWritten);
  EXPECT_EQ(faulting_.count(IoOp::fsync), 3u);
  EXPECT_EQ(faulting_.count(IoOp::renameAt), 1u);
}

TEST_F(HistoryFileStoreTest, WriteFaultsLeaveTheOldOrTheNewFileWhole) {
  struct Case {
    const char* name;
    IoOp op;
    std::uint32_t nth;
    StoreWriteOutcome want;
    const char* content;
  };
  const Case kCases[] = {
      {"create", IoOp::openAt, 1, kStoreWriteFailed, "old"},
      {"write", IoOp::pwrite, 1, kStoreWriteFailed, "old"},
      {"temporary flush", IoOp::fsync, 1, kStoreWriteFailed, "old"},
      {"rename", IoOp::renameAt, 1, kStoreWriteFailed, "old"},
      {"random source", IoOp::randomBytes, 1, kStoreWriteFailed, "old"},
      {"final flush", IoOp::fsync, 2, kStoreWriteUnknown, "new"},
      {"folder flush", IoOp::fsync, 3, kStoreWriteUnknown, "new"},
      {"reopen under the final name", IoOp::openAt, 2, kStoreWriteUnknown, "new"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    faulting_.disarm();
    ASSERT_EQ(write("old"), kStoreWritten);
    faulting_.arm(c.op, c.nth, PlatformError::IoFailed);
    EXPECT_EQ(write("new"), c.want);
    EXPECT_EQ(storeFile(), c.content);
    EXPECT_EQ(names(), std::vector<std::string>{std::string(kHistoryStoreFileName)});
  }
}

TEST_F(HistoryFileStoreTest, ASaveOfTheBytesLastConfirmedOnDiskWritesNothing) {
  ASSERT_EQ(write("same"), kStoreWritten);
  faulting_.resetCounts();
  EXPECT_EQ(write("same"), kStoreWritten);
  for (IoOp op : {IoOp::openAt, IoOp::pwrite, IoOp::fsync, IoOp::renameAt, IoOp::randomBytes}) {
    EXPECT_EQ(faulting_.count(op), 0u) << static_cast<int>(op);
  }
  EXPECT_EQ(storeFile(), "same");
  EXPECT_EQ(names(), std::vector<std::string>{std::string(kHistoryStoreFileName)});
  // Other bytes are written, flushed and folder-flushed as ever.
  EXPECT_EQ(write("next"), kStoreWritten);
  EXPECT_EQ(faulting_.count(IoOp::fsync), 3u);
  EXPECT_EQ(storeFile(), "next");
}

// After anything that may have left other bytes, or bytes not known durable, under the store
// name, the bytes of the last confirmed save are written again, with every flush.
TEST_F(HistoryFileStoreTest, AfterAnyDoubtTheConfirmedBytesAreWrittenAgain) {
  struct Case {
    const char* name;
    std::function<void()> doubt;
  };
  const Case kCases[] = {
      {"a save of other bytes whose final flush failed",
       [this] {
         faulting_.arm(IoOp::fsync, 2, PlatformError::IoFailed);
         EXPECT_EQ(write("b"), kStoreWriteUnknown);
       }},
      {"a save of other bytes whose folder flush failed",
       [this] {
         faulting_.arm(IoOp::fsync, 3, PlatformError::IoFailed);
         EXPECT_EQ(write("b"), kStoreWriteUnknown);
       }},
      {"a save that failed before its rename",
       [this] {
         faulting_.arm(IoOp::fsync, 1, PlatformError::IoFailed);
         EXPECT_EQ(write("b"), kStoreWriteFailed);
       }},
      {"a recovery commit of other bytes", [this] { EXPECT_EQ(commit("b"), kStoreWritten); }},
      {"a tracked write of other bytes whose final flush failed, then resolved",
       [this] {
         // fsync 2, the final flush, and 3, the immediate resolve's, fail.
         faulting_.arm(IoOp::fsync, 2, PlatformError::IoFailed, 2);
         EXPECT_EQ(tracked("b"), kStoreWriteUnknown);
         faulting_.disarm();
         EXPECT_EQ(resolve("b"), kStoreWritten);
       }},
      {"the store file removed",
       [this] { ASSERT_EQ(::unlinkat(folder_, std::string(kHistoryStoreFileName).c_str(), 0), 0); }},
      {"the store file replaced by one of another size",
       [this] { tmp_.write(std::string(kHistoryStoreFileName), "other"); }},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    faulting_.disarm();
    ASSERT_EQ(write("a"), kStoreWritten);
    c.doubt();
    faulting_.disarm();
    faulting_.resetCounts();
    EXPECT_EQ(write("a"), kStoreWritten);
    EXPECT_EQ(faulting_.count(IoOp::renameAt), 1u);
    EXPECT_EQ(faulting_.count(IoOp::fsync), 3u);
    EXPECT_EQ(storeFile(), "a");
  }
}

TEST_F(HistoryFileStoreTest, LengthLimits) {
  ASSERT_EQ(write("old"), kStoreWritten);
  faulting_.resetCounts();
  EXPECT_EQ(write(""), kStoreWriteFailed);
  const std::string over(kHistoryFileLimit + 1, 'x');
  EXPECT_EQ(write(over), kStoreWriteFailed);
  EXPECT_EQ(faulting_.totalCount(), 0u);
  EXPECT_EQ(storeFile(), "old");
  const std::string limit(kHistoryFileLimit, 'y');
  EXPECT_EQ(write(limit), kStoreWritten);
  EXPECT_EQ(storeFile().size(), kHistoryFileLimit);
  EXPECT_EQ(writeWorkbenchHistory(nullptr, "x", 1), kStoreWriteFailed);
}

TEST_F(HistoryFileStoreTest, StartupReadCases) {
  // No file and no leftovers: no history yet.
  auto none = read();
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ(none->data(), nullptr);
  // A directory with a leftover's name does not count.
  ASSERT_EQ(::mkdirat(folder_, ".workbench-history.recovery.0123456789abcdef.bak", 0700), 0);
  EXPECT_TRUE(read().has_value());
  // The plain write's temporaries do not count either.
  tmp_.write(".workbench-history.0123456789abcdef.tmp", "x");
  EXPECT_TRUE(read().has_value());
  // A lone backup beside no store file: the history is lost, not new.
  tmp_.write(".workbench-history.recovery.fedcba9876543210.bak", "old");
  EXPECT_EQ(read().error(), Error::ReadFailed);
  // An unlistable folder reads the same way.
  faulting_.arm(IoOp::listAt, 1);
  EXPECT_TRUE(historyLeftoversPresent(store_));
  ::unlinkat(folder_, ".workbench-history.recovery.fedcba9876543210.bak", 0);
  EXPECT_FALSE(historyLeftoversPresent(store_));
  // 0 bytes and over 16 MiB.
  tmp_.write(std::string(kHistoryStoreFileName), "");
  EXPECT_EQ(read().error(), Error::ReadFailed);
  tmp_.write(std::string(kHistoryStoreFileName), std::string(kHistoryFileLimit + 1, 'z'));
  EXPECT_EQ(read().error(), Error::ReadFailed);
  // 16 MiB itself is a history.
  tmp_.write(std::string(kHistoryStoreFileName), std::string(kHistoryFileLimit, 'z'));
  auto whole = read();
  ASSERT_TRUE(whole.has_value());
  EXPECT_EQ(whole->size(), kHistoryFileLimit);
  // Open, size and read failures.
  tmp_.write(std::string(kHistoryStoreFileName), "abc");
  for (IoOp op : {IoOp::openAt, IoOp::size, IoOp::pread}) {
    faulting_.arm(op, 1);
    EXPECT_EQ(read().error(), Error::ReadFailed);
  }
  auto good = read();
  ASSERT_TRUE(good.has_value());
  EXPECT_EQ(good->view(), "abc");
  // The buffer refused: OutOfMemory, not a damaged or missing history, and nothing held.
  TestStateAllocator alloc;
  store_.allocator = &alloc.allocator();
  alloc.refuseRequest(1);
  EXPECT_EQ(read().error(), Error::OutOfMemory);
  EXPECT_EQ(alloc.liveBlocks(), 0u);
  alloc.refuseRequest(0);
  auto again = read();
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->view(), "abc");
  again->reset();
  store_.allocator = &systemStateAllocator();
}

TEST_F(HistoryFileStoreTest, TrackedWriteAndResolve) {
  ASSERT_EQ(write("previous"), kStoreWritten);
  // fsync 1 flushes the temporary; 2, the final flush, and 3, the immediate resolve's, fail.
  faulting_.arm(IoOp::fsync, 2, PlatformError::IoFailed, 2);
  EXPECT_EQ(tracked("new"), kStoreWriteUnknown);
  EXPECT_EQ(store_.pendingOutcome, 1);
  EXPECT_EQ(storeFile(), "new");

  // While pending: the plain write and the recovery commit touch no file, a second tracked
  // write is refused, and resolve with other bytes decides nothing.
  faulting_.resetCounts();
  EXPECT_EQ(write("other"), kStoreWriteUnknown);
  EXPECT_EQ(commit("other"), kStoreWriteUnknown);
  EXPECT_EQ(tracked("other"), kStoreWriteFailed);
  EXPECT_EQ(faulting_.totalCount(), 0u);
  EXPECT_EQ(resolve("other"), kStoreWriteUnknown);
  EXPECT_EQ(store_.pendingOutcome, 1);

  // Content that is neither, or no file although one stood before: still unknown.
  tmp_.write(std::string(kHistoryStoreFileName), "garbage");
  EXPECT_EQ(resolve("new"), kStoreWriteUnknown);
  ::unlinkat(folder_, std::string(kHistoryStoreFileName).c_str(), 0);
  EXPECT_EQ(resolve("new"), kStoreWriteUnknown);

  // The previous bytes back in place: the write did not happen (1), and writes run again.
  tmp_.write(std::string(kHistoryStoreFileName), "previous");
  EXPECT_EQ(resolve("new"), kStoreWriteFailed);
  EXPECT_EQ(store_.pendingOutcome, 0);
  EXPECT_EQ(write("again"), kStoreWritten);

  // The new bytes on disk: written (0).
  faulting_.arm(IoOp::fsync, 2, PlatformError::IoFailed, 2);
  EXPECT_EQ(tracked("newer"), kStoreWriteUnknown);
  EXPECT_EQ(resolve("newer"), kStoreWritten);
  EXPECT_EQ(store_.pendingOutcome, 0);
  EXPECT_EQ(write("last"), kStoreWritten);
  EXPECT_EQ(storeFile(), "last");

  // A final flush failure whose immediate resolve succeeds settles at once.
  faulting_.arm(IoOp::fsync, 2);
  EXPECT_EQ(tracked("settled"), kStoreWritten);
  EXPECT_EQ(store_.pendingOutcome, 0);
  EXPECT_EQ(resolve("settled"), kStoreWriteUnknown);  // nothing pending
  EXPECT_EQ(resolveWorkbenchHistoryOutcome(nullptr, "x", 1), kStoreWriteUnknown);
}

// The tracked write reads the file it replaces first (for the resolve's digest): a file that
// cannot be read is not written over, and nothing is left pending.
TEST_F(HistoryFileStoreTest, TrackedWriteOverAnUnreadableFileWritesNothing) {
  tmp_.write(std::string(kHistoryStoreFileName), "");
  EXPECT_EQ(tracked("new"), kStoreWriteFailed);
  EXPECT_EQ(storeFile(), "");
  EXPECT_EQ(store_.pendingOutcome, 0);
  EXPECT_EQ(names(), std::vector<std::string>{std::string(kHistoryStoreFileName)});
}

TEST_F(HistoryFileStoreTest, TrackedWriteWithNoPreviousFile) {
  faulting_.arm(IoOp::fsync, 2, PlatformError::IoFailed, 2);
  EXPECT_EQ(tracked("new"), kStoreWriteUnknown);
  EXPECT_EQ(store_.pendingPreviousExists, 0);
  ::unlinkat(folder_, std::string(kHistoryStoreFileName).c_str(), 0);
  // Absent file and nothing stood before: the write did not happen, but the flush of the
  // observed state cannot be made without a file, so the outcome stays unknown.
  EXPECT_EQ(resolve("new"), kStoreWriteUnknown);
  tmp_.write(std::string(kHistoryStoreFileName), "new");
  EXPECT_EQ(resolve("new"), kStoreWritten);
}

TEST_F(HistoryFileStoreTest, RecoveryCommit) {
  // No store file: written, no backup.
  ASSERT_EQ(commit("one"), kStoreWritten);
  EXPECT_EQ(storeFile(), "one");
  EXPECT_TRUE(backups().empty());
  EXPECT_EQ(names().size(), 1u);
  // Over a store file: exactly one backup holding the old bytes.
  ASSERT_EQ(commit("two"), kStoreWritten);
  EXPECT_EQ(storeFile(), "two");
  ASSERT_EQ(backups().size(), 1u);
  EXPECT_EQ(TempDir::read(tmp_.file(backups()[0])), "one");
  EXPECT_EQ(names().size(), 2u);
  // The final rename fails: the old file is put back, no temporary is left.
  ::unlinkat(folder_, backups()[0].c_str(), 0);
  faulting_.arm(IoOp::renameAt, 2);
  EXPECT_EQ(commit("three"), kStoreWriteFailed);
  EXPECT_EQ(storeFile(), "two");
  EXPECT_EQ(names(), std::vector<std::string>{std::string(kHistoryStoreFileName)});
  // A fault before the old file moves: nothing changes.
  for (IoOp op : {IoOp::openAt, IoOp::pwrite, IoOp::fsync, IoOp::renameAt, IoOp::randomBytes}) {
    SCOPED_TRACE(static_cast<int>(op));
    faulting_.arm(op, 1);
    EXPECT_EQ(commit("four"), kStoreWriteFailed);
    EXPECT_EQ(storeFile(), "two");
    EXPECT_EQ(names().size(), 1u);
  }
  faulting_.disarm();
  EXPECT_EQ(commitRecoveredWorkbenchHistory(nullptr, "x", 1), kStoreWriteFailed);
  EXPECT_EQ(commit(""), kStoreWriteFailed);
  EXPECT_EQ(commit(std::string(kHistoryFileLimit + 1, 'x')), kStoreWriteFailed);
  EXPECT_EQ(storeFile(), "two");
  EXPECT_EQ(names().size(), 1u);
  // No store file and the rename into place fails: still no history, and no temporary left.
  ::unlinkat(folder_, std::string(kHistoryStoreFileName).c_str(), 0);
  faulting_.arm(IoOp::renameAt, 2);
  EXPECT_EQ(commit("five"), kStoreWriteFailed);
  EXPECT_TRUE(names().empty());
  auto none = read();
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ(none->data(), nullptr);
}

// Flush faults of a recovery commit over a store file. Its flushes, in order: 1 the temporary
// as written, 2 and 3 the temporary by name and the folder, 4 and 5 the backup by name and the
// folder, then the file put under the store name (6 and 7, or after a put-back 5 and 6).
TEST_F(HistoryFileStoreTest, RecoveryCommitFlushFaults) {
  struct Case {
    const char* name;
    std::uint32_t nth, times;
    StoreWriteOutcome want;
    const char* content;
    bool backupLeft;
  };
  const Case kCases[] = {
      {"the temporary by name", 2, 1, kStoreWriteFailed, "old", false},
      {"the backup: the old file is put back", 4, 1, kStoreWriteFailed, "old", false},
      {"the backup, and the put-back's flush", 4, 2, kStoreWriteUnknown, "old", false},
      {"the new file under the store name", 6, 1, kStoreWriteUnknown, "new", true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    faulting_.disarm();
    for (const std::string& n : names()) ::unlinkat(folder_, n.c_str(), 0);
    ASSERT_EQ(write("old"), kStoreWritten);
    faulting_.arm(IoOp::fsync, c.nth, PlatformError::IoFailed, c.times);
    EXPECT_EQ(commit("new"), c.want);
    faulting_.disarm();
    EXPECT_EQ(storeFile(), c.content);
    const std::vector<std::string> kept = backups();
    ASSERT_EQ(kept.size(), c.backupLeft ? 1u : 0u);
    if (c.backupLeft) {
      EXPECT_EQ(TempDir::read(tmp_.file(kept[0])), "old");
    }
    EXPECT_EQ(names().size(), c.backupLeft ? 2u : 1u) << "no temporary is left";
  }
}

TEST_F(HistoryFileStoreTest, AnInterruptedRecoveryCommitIsRolledForwardAtStartup) {
  ASSERT_EQ(write("old history"), kStoreWritten);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The second rename moves the temporary into place: die just before it.
    faulting_.armKill(IoOp::renameAt, 2);
    (void)commit("committed history");
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status));
  ASSERT_EQ(WTERMSIG(status), SIGKILL);
  const auto left = names();
  ASSERT_EQ(left.size(), 2u);
  EXPECT_TRUE(left[0].ends_with(".bak"));
  EXPECT_TRUE(left[1].ends_with(".tmp"));

  AppLogCapture log;
  auto got = read();
  ASSERT_TRUE(got.has_value()) << errorName(got.error());
  EXPECT_EQ(got->view(), "committed history");
  ASSERT_EQ(log.lines().size(), 1u);
  EXPECT_TRUE(log.lines()[0].starts_with("warn: Workbench history: finished an interrupted recovery commit from "));
  ASSERT_EQ(backups().size(), 1u);
  EXPECT_EQ(TempDir::read(tmp_.file(backups()[0])), "old history");
  EXPECT_EQ(names().size(), 2u);
}

TEST_F(HistoryFileStoreTest, LeftoversThatAreNotOnePairAreNotRolledForward) {
  tmp_.write(".workbench-history.recovery.0000000000000001.tmp", "a");
  tmp_.write(".workbench-history.recovery.0000000000000002.bak", "b");
  EXPECT_EQ(read().error(), Error::ReadFailed);
  EXPECT_EQ(names().size(), 2u);
}

TEST_F(HistoryFileStoreTest, TheRecoveryCommitNeverReplacesAFileItCannotRead) {
  struct Case {
    const char* name;
    bool folder;  // a folder in place of the file; else the file's open is refused
    PlatformError openFault;
    const char* reason;
  };
  const Case kCases[] = {
      {"permission denied", false, PlatformError::AccessDenied, "the history file cannot be read: permission denied"},
      {"another open failure", false, PlatformError::IoFailed, "the history file cannot be read: IoFailed"},
      {"a folder in place", true, PlatformError::Success, "the history file is a folder"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    for (const std::string& n : names()) {
      if (::unlinkat(folder_, n.c_str(), 0) != 0) ::unlinkat(folder_, n.c_str(), AT_REMOVEDIR);
    }
    faulting_.disarm();
    if (c.folder) {
      ASSERT_EQ(::mkdirat(folder_, std::string(kHistoryStoreFileName).c_str(), 0700), 0);
    } else {
      ASSERT_EQ(write("every earlier task"), kStoreWritten);
      faulting_.arm(IoOp::openAt, 1, c.openFault);
    }
    AppLogCapture log;
    EXPECT_EQ(commit("an empty history"), kStoreWriteFailed);
    faulting_.disarm();
    EXPECT_EQ(std::string(store_.refusal, store_.refusalLength), c.reason);
    EXPECT_EQ(names(), std::vector<std::string>{std::string(kHistoryStoreFileName)});
    if (!c.folder) {
      EXPECT_EQ(storeFile(), "every earlier task");
    }
    ASSERT_EQ(log.lines().size(), 1u);
    EXPECT_TRUE(log.lines()[0].starts_with("warn: Workbench history: recovery refused, ")) << log.lines()[0];
  }
  ::unlinkat(folder_, std::string(kHistoryStoreFileName).c_str(), AT_REMOVEDIR);
  // A readable file is replaced again, and the refusal is gone.
  ASSERT_EQ(write("damaged"), kStoreWritten);
  EXPECT_EQ(commit("recovered"), kStoreWritten);
  EXPECT_EQ(store_.refusalLength, 0u);
  ASSERT_EQ(backups().size(), 1u);
  EXPECT_EQ(TempDir::read(tmp_.file(backups()[0])), "damaged");
}

TEST_F(HistoryFileStoreTest, ADamagedFileIsKeptAsideOnceUnderTheRecoveryName) {
  ASSERT_EQ(write("a history with a damaged frame"), kStoreWritten);
  char name[64] = {};
  std::uint8_t length = 0;
  const std::string bytes = "a history with a damaged frame";
  ASSERT_EQ(keepWorkbenchHistoryAside(&store_, bytes.data(), bytes.size(), name, &length), kStoreWritten);
  const std::string kept(name, length);
  EXPECT_TRUE(kept.starts_with(".workbench-history.recovery.") && kept.ends_with(".bak")) << kept;
  EXPECT_EQ(kept.size(), 48u);
  EXPECT_EQ(TempDir::read(tmp_.file(kept)), bytes);
  EXPECT_EQ(backups(), std::vector<std::string>{kept});
  EXPECT_EQ(names().size(), 2u);
  // The same damage at the next start finds its copy: no second file.
  faulting_.resetCounts();
  ASSERT_EQ(keepWorkbenchHistoryAside(&store_, bytes.data(), bytes.size(), name, &length), kStoreWritten);
  EXPECT_EQ(std::string(name, length), kept);
  EXPECT_EQ(faulting_.count(IoOp::openAt), 0u);
  EXPECT_EQ(names().size(), 2u);
  // A copy that cannot be written leaves nothing of itself.
  const std::string other = "another damaged history";
  faulting_.arm(IoOp::pwrite, 1);
  EXPECT_EQ(keepWorkbenchHistoryAside(&store_, other.data(), other.size(), name, &length), kStoreWriteFailed);
  EXPECT_EQ(names().size(), 2u);
  // A kept backup beside a missing store file still reads as lost, not as new.
  ASSERT_EQ(::unlinkat(folder_, std::string(kHistoryStoreFileName).c_str(), 0), 0);
  EXPECT_EQ(read().error(), Error::ReadFailed);
}

TEST_F(HistoryFileStoreTest, AnInterruptedCommitIsRolledForwardBesideEarlierBackups) {
  tmp_.write(".workbench-history.recovery.00000000000000aa.bak", "an earlier backup");
  tmp_.write(".workbench-history.recovery.00000000000000bb.bak", "the old history");
  tmp_.write(".workbench-history.recovery.00000000000000bb.tmp", "the committed history");
  auto got = read();
  ASSERT_TRUE(got.has_value()) << errorName(got.error());
  EXPECT_EQ(got->view(), "the committed history");
  EXPECT_EQ(backups().size(), 2u);
}

TEST_F(HistoryFileStoreTest, AWriteKilledBeforeItsRenameLeavesATemporaryTheStartupSweepRemoves) {
  ASSERT_EQ(write("old history"), kStoreWritten);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    faulting_.armKill(IoOp::renameAt, 1);
    (void)write("new history");
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status));
  ASSERT_EQ(names().size(), 2u);
  EXPECT_EQ(sweepStoreTemporaries(posixStoreIo(), folder_, ".workbench-history.", ".tmp"), 1u);
  EXPECT_EQ(names(), std::vector<std::string>{std::string(kHistoryStoreFileName)});
  EXPECT_EQ(storeFile(), "old history");
}

}  // namespace
}  // namespace app
