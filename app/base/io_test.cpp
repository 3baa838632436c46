/*
 * Runs the store's I/O table against a real temporary folder and compares what it reports with
 * what the file system holds. Most tests share a fixture that opens the folder through the table
 * itself, so each name they pass resolves against one open descriptor. Links, a FIFO and
 * timestamps are made by direct system calls, which keeps the expected state independent of the
 * code under test. Two further tests put the fault-injecting wrapper over the same real table, and
 * a separate group without a folder covers threads, futexes and the clock.
 */
#include "app/base/io.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <new>
#include <csignal>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/open_descriptors.h"
#include "tests/support/temp_dir.h"

namespace app {
namespace {

using Listing = std::vector<std::pair<std::string, EntryKind>>;

// Collects a folder's entries as a sorted vector, because the system returns directory entries in
// no fixed order and the tests compare whole listings. A failure is recorded with EXPECT, since
// ASSERT returns without a value and cannot be used in a function that returns one.
Listing list(IoInterface io, int dir) {
  Listing out;
  // The callback is a plain function pointer, so the lambda captures nothing and reaches `out`
  // through the user pointer. Each name is copied into its own string, so the result does not lean
  // on the callback's Text afterwards.
  const PlatformError e = io.operations->listAt(
      io.context, dir,
      [](void* user, Text name, EntryKind kind) { static_cast<Listing*>(user)->emplace_back(std::string(name.view()), kind); },
      &out);
  EXPECT_EQ(e, PlatformError::Success);
  std::sort(out.begin(), out.end());
  return out;
}

// Holds the temporary folder and an open descriptor on it. The descriptor is closed in TearDown,
// before the members are destroyed. GoogleTest calls TearDown even when SetUp fails fatally;
// `dir_` may then still be -1, and the result of that close is ignored.
class StoreIoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(io_.operations->openDirectoryAt(io_.context, kIoCurrentDirectory, Text(tmp_.path()), &dir_),
              PlatformError::Success);
  }
  void TearDown() override { (void)io_.operations->close(io_.context, dir_); }

  testing_support::TempDir tmp_;
  IoInterface io_ = posixStoreIo();
  int dir_ = -1;
};

// An exception thrown by the callback passes out through listAt, which has to release what it
// opened while unwinding.
TEST_F(StoreIoTest, AListingLeftByACallbacksExceptionClosesItsFolder) {
  for (const char* name : {"a", "b"}) {
    int fd = -1;
    ASSERT_EQ(io_.operations->openAt(io_.context, dir_, Text(name), ui::kIoWrite | ui::kIoCreate, &fd),
              PlatformError::Success);
    ASSERT_EQ(io_.operations->close(io_.context, fd), PlatformError::Success);
  }
  // The baseline is taken after both files are closed, with `dir_` open, so only a descriptor kept
  // by the listing could change the later count.
  const std::size_t before = testing_support::openDescriptorCount();
  int calls = 0;
  EXPECT_THROW((void)io_.operations->listAt(
                   io_.context, dir_, [](void* user, Text, EntryKind) {
                     ++*static_cast<int*>(user);
                     throw std::bad_alloc();
                   },
                   &calls),
               std::bad_alloc);
  // The folder has two entries, so a single call shows that the exception ended the listing at the
  // first one.
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(testing_support::openDescriptorCount(), before);
  // The same descriptor is used again: a listing that resumed where the broken one stopped would
  // give fewer than 2 entries.
  EXPECT_EQ(list(io_, dir_).size(), 2u);  // and the folder lists as before
}

// Follows one file through exclusive create, write, sync, rename, reads and delete, with each step
// relying on the state left by the one before.
TEST_F(StoreIoTest, FolderRelativeFileLifecycle) {
  const auto* ops = io_.operations;
  int fd = -1;
  ASSERT_EQ(ops->openAt(io_.context, dir_, Text("a.tmp"), ui::kIoWrite | ui::kIoCreate | ui::kIoExclusive, &fd),
            PlatformError::Success);
  ASSERT_EQ(writeAllAt(io_, fd, Text("hello"), 0), PlatformError::Success);
  EXPECT_EQ(ops->fsync(io_.context, fd), PlatformError::Success);
  EXPECT_EQ(ops->close(io_.context, fd), PlatformError::Success);

  // An exclusive create of an existing name is refused.
  EXPECT_EQ(ops->openAt(io_.context, dir_, Text("a.tmp"), ui::kIoWrite | ui::kIoCreate | ui::kIoExclusive, &fd),
            PlatformError::AlreadyExists);

  // Rename replaces an existing file.
  tmp_.write("b", "old");
  // "b" holds "old" at this point. Reading "hello" from it afterwards shows that the content came
  // from "a.tmp", and the later stat shows that the old name is gone.
  ASSERT_EQ(ops->renameAt(io_.context, dir_, Text("a.tmp"), Text("b")), PlatformError::Success);
  EXPECT_EQ(testing_support::TempDir::read(tmp_.file("b")), "hello");

  EntryKind kind = EntryKind::other;
  std::uint64_t size = 0;
  ASSERT_EQ(ops->statAt(io_.context, dir_, Text("b"), &kind, &size), PlatformError::Success);
  EXPECT_EQ(kind, EntryKind::file);
  EXPECT_EQ(size, 5u);
  EXPECT_EQ(ops->statAt(io_.context, dir_, Text("a.tmp"), &kind, &size), PlatformError::FileNotFound);

  ASSERT_EQ(ops->openAt(io_.context, dir_, Text("b"), ui::kIoRead, &fd), PlatformError::Success);
  char buf[8] = {};
  std::size_t got = 0;
  // A plain pread may return less than it was asked for: from offset 1 of the 5-byte file, 8 bytes
  // are requested and 4 arrive, still with Success.
  ASSERT_EQ(ops->pread(io_.context, fd, buf, sizeof buf, 1, &got), PlatformError::Success);
  EXPECT_EQ(std::string(buf, got), "ello");
  // readAllAt takes exactly what it is asked for, and a file that ends first is a failure.
  char whole[4] = {};
  ASSERT_EQ(readAllAt(io_, fd, whole, 4, 1), PlatformError::Success);
  EXPECT_EQ(std::string(whole, 4), "ello");
  // From offset 2 only 3 of the 5 bytes are left, so a request for exactly 4 cannot be met.
  EXPECT_EQ(readAllAt(io_, fd, whole, 4, 2), PlatformError::IoFailed);
  (void)ops->close(io_.context, fd);

  EXPECT_EQ(ops->deleteAt(io_.context, dir_, Text("b")), PlatformError::Success);
  // Deleting a missing name is an error here, unlike deleteTreeAt, which counts it as deleted.
  EXPECT_EQ(ops->deleteAt(io_.context, dir_, Text("b")), PlatformError::FileNotFound);
}

// A name with a zero byte inside is refused before any system call, so no call reaches the file
// that the name's first bytes name.
TEST_F(StoreIoTest, NamesHoldingAZeroByteAreRefused) {
  tmp_.write("victim", "kept");
  const auto* ops = io_.operations;
  // The length is given explicitly because a view built from the bare literal would end at the
  // zero byte. It is 6 bytes of "victim", 1 zero and 4 of ".tmp", 11 in all.
  const Text cut(std::string_view("victim\0.tmp", 11));
  int fd = -1;
  EntryKind kind = EntryKind::other;
  std::uint64_t size = 0;
  // Cut at the zero byte, this name would open "victim" and empty it. The last check of the test,
  // that the file still reads "kept", would notice that.
  EXPECT_EQ(ops->openAt(io_.context, dir_, cut, ui::kIoWrite | ui::kIoTruncate, &fd), PlatformError::InvalidName);
  EXPECT_EQ(ops->deleteAt(io_.context, dir_, cut), PlatformError::InvalidName);
  EXPECT_EQ(ops->renameAt(io_.context, dir_, cut, Text("moved")), PlatformError::InvalidName);
  // The bad name is now the target. "moved" does not exist, so InvalidName rather than
  // FileNotFound shows that the second name is checked before the rename is tried.
  EXPECT_EQ(ops->renameAt(io_.context, dir_, Text("moved"), cut), PlatformError::InvalidName);
  EXPECT_EQ(ops->renameNoReplaceAt(io_.context, dir_, cut, Text("moved")), PlatformError::InvalidName);
  EXPECT_EQ(ops->statAt(io_.context, dir_, cut, &kind, &size), PlatformError::InvalidName);
  // Here the bytes before the zero are ".", which would open the folder itself. The length is 1 +
  // 1 + 6 = 8.
  EXPECT_EQ(ops->openDirectoryAt(io_.context, dir_, Text(std::string_view(".\0victim", 8)), &fd),
            PlatformError::InvalidName);
  EXPECT_EQ(ops->deleteTreeAt(io_.context, dir_, cut), PlatformError::InvalidName);
  EXPECT_EQ(testing_support::TempDir::read(tmp_.file("victim")), "kept");
}

TEST_F(StoreIoTest, ListingGivesKindsWithoutFollowingLinks) {
  tmp_.write("file", "x");
  ASSERT_EQ(io_.operations->createDirectoryAt(io_.context, dir_, Text("sub")), PlatformError::Success);
  EXPECT_EQ(io_.operations->createDirectoryAt(io_.context, dir_, Text("sub")), PlatformError::AlreadyExists);
  ASSERT_EQ(::symlinkat("file", dir_, "link"), 0);
  // Written in the order `list` sorts by, name first. The link points to a regular file and is
  // still `other`, so its kind comes from the link and not from its target.
  const Listing want = {{"file", EntryKind::file}, {"link", EntryKind::other}, {"sub", EntryKind::directory}};
  EXPECT_EQ(list(io_, dir_), want);
  EXPECT_EQ(io_.operations->removeDirectoryAt(io_.context, dir_, Text("sub")), PlatformError::Success);
  EXPECT_EQ(list(io_, dir_).size(), 2u);
}

// A folder opened through a link reports the path of the folder itself, not the name used to open
// it: "alias" leads to a path ending in "/real".
TEST_F(StoreIoTest, RealPathOfAnOpenFolder) {
  ASSERT_EQ(io_.operations->createDirectoryAt(io_.context, dir_, Text("real")), PlatformError::Success);
  ASSERT_EQ(::symlinkat("real", dir_, "alias"), 0);
  int sub = -1;
  ASSERT_EQ(io_.operations->openDirectoryAt(io_.context, dir_, Text("alias"), &sub), PlatformError::Success);
  char path[4096];
  std::size_t n = 0;
  ASSERT_EQ(io_.operations->realPath(io_.context, sub, path, sizeof path, &n), PlatformError::Success);
  char base[4096];
  std::size_t baseLength = 0;
  // The expected prefix is also read through realPath, because the temporary folder's own path may
  // pass through links and then differ from the resolved one.
  ASSERT_EQ(io_.operations->realPath(io_.context, dir_, base, sizeof base, &baseLength), PlatformError::Success);
  EXPECT_EQ(std::string(path, n), std::string(base, baseLength) + "/real");
  // A buffer that the path fills exactly may hold a cut path: refused.
  EXPECT_EQ(io_.operations->realPath(io_.context, sub, path, n, &n), PlatformError::NoSpaceLeft);
  (void)io_.operations->close(io_.context, sub);
}

// One call has to empty and remove nested folders with files at two depths, "tree/top" and
// "tree/a/b/file", before the top folder itself can go.
TEST_F(StoreIoTest, TreeDeleteNeverFollowsALinkAndCountsMissingAsDeleted) {
  const auto* ops = io_.operations;
  for (const char* d : {"outside", "tree/a/b"}) std::filesystem::create_directories(tmp_.file(d));
  tmp_.write("outside/keep", "kept");
  tmp_.write("tree/a/b/file", "x");
  tmp_.write("tree/top", "y");
  ASSERT_EQ(::symlinkat("../outside", dir_, "tree/a/link"), 0);
  ASSERT_EQ(ops->deleteTreeAt(io_.context, dir_, Text("tree")), PlatformError::Success);
  EntryKind kind = EntryKind::other;
  std::uint64_t size = 0;
  EXPECT_EQ(ops->statAt(io_.context, dir_, Text("tree"), &kind, &size), PlatformError::FileNotFound);
  EXPECT_EQ(testing_support::TempDir::read(tmp_.file("outside/keep")), "kept");
  // Already gone: deleted.
  EXPECT_EQ(ops->deleteTreeAt(io_.context, dir_, Text("tree")), PlatformError::Success);
  // A link given as the name is removed itself; its target stays.
  ASSERT_EQ(::symlinkat("outside", dir_, "alias"), 0);
  EXPECT_EQ(ops->deleteTreeAt(io_.context, dir_, Text("alias")), PlatformError::Success);
  EXPECT_EQ(testing_support::TempDir::read(tmp_.file("outside/keep")), "kept");
}

TEST_F(StoreIoTest, NoFollowOpensRefuseLinksAndHandleMetadataTellsVersions) {
  const auto* ops = io_.operations;
  std::filesystem::create_directories(tmp_.file("dir"));
  tmp_.write("dir/file", "abc");
  ASSERT_EQ(::symlinkat("dir", dir_, "dirlink"), 0);
  ASSERT_EQ(::symlinkat("dir/file", dir_, "filelink"), 0);
  int fd = -1;
  // These two checks ask only that the open does not succeed; which error reports the refusal is
  // left open.
  EXPECT_NE(ops->openDirectoryNoFollowAt(io_.context, dir_, Text("dirlink"), &fd), PlatformError::Success);
  EXPECT_NE(ops->openAt(io_.context, dir_, Text("filelink"), ui::kIoRead | kIoNoFollow, &fd), PlatformError::Success);
  ASSERT_EQ(::mkfifoat(dir_, "fifo", 0600), 0);
  // A FIFO opens at once with O_NONBLOCK instead of waiting for a writer.
  ASSERT_EQ(ops->openAt(io_.context, dir_, Text("fifo"), ui::kIoRead | kIoNoFollow | kIoNonBlock, &fd),
            PlatformError::Success);
  EntryMetadata m;
  ASSERT_EQ(ops->statHandle(io_.context, fd, &m), PlatformError::Success);
  // A FIFO is neither a regular file nor a folder, so a caller can open a name without blocking
  // and then turn it down by its kind.
  EXPECT_EQ(m.kind, EntryKind::other);
  (void)ops->close(io_.context, fd);

  ASSERT_EQ(ops->openAt(io_.context, dir_, Text("dir/file"), ui::kIoRead | kIoNoFollow, &fd), PlatformError::Success);
  EntryMetadata first;
  ASSERT_EQ(ops->statHandle(io_.context, fd, &first), PlatformError::Success);
  EXPECT_EQ(first.kind, EntryKind::file);
  EXPECT_EQ(first.size, 3u);
  (void)ops->close(io_.context, fd);
  // The replacement has the same 3 bytes as the original, so size cannot tell the two apart. It is
  // written while "dir/file" still exists, which guarantees different inodes; after a delete and a
  // new create, the file system could hand out the same inode number again.
  tmp_.write("dir/other", "abc");
  ASSERT_EQ(ops->renameAt(io_.context, dir_, Text("dir/other"), Text("dir/file")), PlatformError::Success);
  ASSERT_EQ(ops->openAt(io_.context, dir_, Text("dir/file"), ui::kIoRead, &fd), PlatformError::Success);
  EntryMetadata second;
  ASSERT_EQ(ops->statHandle(io_.context, fd, &second), PlatformError::Success);
  EXPECT_NE(second.inode, first.inode);
  (void)ops->close(io_.context, fd);
}

// A name's metadata, looked up without following a link, names the same file as the metadata of
// that name opened: kind, size, inode and device, which together say which file it is.
TEST_F(StoreIoTest, EntryMetadataByNameMatchesTheOpenedEntry) {
  const auto* ops = io_.operations;
  std::filesystem::create_directories(tmp_.file("dir"));
  tmp_.write("dir/file", "abcd");
  ASSERT_EQ(::symlinkat("dir", dir_, "dirlink"), 0);
  struct stat real {};
  // Asks the system directly, to have inode and device values that do not come from the table's
  // own code.
  ASSERT_EQ(::fstatat(dir_, "dir", &real, 0), 0);
  EntryMetadata named;
  ASSERT_EQ(ops->statEntryAt(io_.context, dir_, Text("dir"), &named), PlatformError::Success);
  EXPECT_EQ(named.kind, EntryKind::directory);
  EXPECT_EQ(named.inode, static_cast<std::uint64_t>(real.st_ino));
  EXPECT_EQ(named.device, static_cast<std::uint64_t>(real.st_dev));
  int fd = -1;
  ASSERT_EQ(ops->openDirectoryNoFollowAt(io_.context, dir_, Text("dir"), &fd), PlatformError::Success);
  EntryMetadata opened;
  ASSERT_EQ(ops->statHandle(io_.context, fd, &opened), PlatformError::Success);
  (void)ops->close(io_.context, fd);
  EXPECT_EQ(opened.inode, named.inode);
  EXPECT_EQ(opened.device, named.device);
  ASSERT_EQ(ops->statEntryAt(io_.context, dir_, Text("dir/file"), &named), PlatformError::Success);
  EXPECT_EQ(named.kind, EntryKind::file);
  EXPECT_EQ(named.size, 4u);
  // The link's target is a folder, yet the answer is `other`, so a caller can tell a link from a
  // real folder before opening it.
  ASSERT_EQ(ops->statEntryAt(io_.context, dir_, Text("dirlink"), &named), PlatformError::Success);
  EXPECT_EQ(named.kind, EntryKind::other);
  EXPECT_EQ(ops->statEntryAt(io_.context, dir_, Text("missing"), &named), PlatformError::FileNotFound);
}

// A look at an open file and one by name report the content's modification time to the
// nanosecond, as the file system holds it, and a new one once the time is set again.
TEST_F(StoreIoTest, MetadataReportsTheModificationTime) {
  const auto* ops = io_.operations;
  tmp_.write("file", "abc");
  struct Case {
    std::int64_t seconds, nanoseconds;
  };
  // The second time lies before the first, so the reported value has to follow the file and not
  // merely grow. Its 7 nanoseconds would be lost by rounding to microseconds.
  for (const Case c : {Case{1'700'000'000, 123'456'789}, Case{1'600'000'001, 7}}) {
    SCOPED_TRACE(c.seconds);
    // utimensat takes the access time first and the modification time second. The access time of
    // 1,000 seconds differs from both cases, so mixing up the two fields would fail the checks.
    const struct timespec times[2] = {{1'000, 0}, {static_cast<time_t>(c.seconds), static_cast<long>(c.nanoseconds)}};
    ASSERT_EQ(::utimensat(dir_, "file", times, 0), 0);
    int fd = -1;
    ASSERT_EQ(ops->openAt(io_.context, dir_, Text("file"), ui::kIoRead | kIoNoFollow, &fd), PlatformError::Success);
    EntryMetadata opened;
    ASSERT_EQ(ops->statHandle(io_.context, fd, &opened), PlatformError::Success);
    (void)ops->close(io_.context, fd);
    EntryMetadata named;
    ASSERT_EQ(ops->statEntryAt(io_.context, dir_, Text("file"), &named), PlatformError::Success);
    for (const EntryMetadata* m : {&opened, &named}) {
      EXPECT_EQ(m->modifySeconds, c.seconds);
      EXPECT_EQ(m->modifyNanoseconds, c.nanoseconds);
    }
  }
}

TEST_F(StoreIoTest, FaultingIoFailsTheNthUseAndCountsEveryCall) {
  FaultingIo faulting(io_);
  const IoInterface io = faulting.io();
  tmp_.write("f", "abc");
  EntryKind kind{};
  std::uint64_t size = 0;
  auto stat = [&] { return io.operations->statAt(io.context, dir_, Text("f"), &kind, &size); };
  // With the default of one failing use, the first stat passes, the second fails and the third
  // passes without a disarm.
  faulting.arm(IoOp::statAt, 2, PlatformError::NoSpaceLeft);
  EXPECT_EQ(stat(), PlatformError::Success);
  EXPECT_EQ(stat(), PlatformError::NoSpaceLeft);
  EXPECT_EQ(stat(), PlatformError::Success);
  // The refused use counts too: 3 uses, of which 2 succeeded.
  EXPECT_EQ(faulting.count(IoOp::statAt), 3u);
  EXPECT_EQ(faulting.count(IoOp::openAt), 0u);

  // A window of uses: the 2nd and the 3rd fail, the 4th passes again.
  faulting.arm(IoOp::statAt, 2, PlatformError::AccessDenied, 2);
  // The nth use is counted from the latest arm(), so the three stats made earlier do not bring the
  // failure forward.
  EXPECT_EQ(stat(), PlatformError::Success);
  EXPECT_EQ(stat(), PlatformError::AccessDenied);
  EXPECT_EQ(stat(), PlatformError::AccessDenied);
  EXPECT_EQ(stat(), PlatformError::Success);

  // The inherited calls go through the same layer, also through the plain ui view.
  faulting.resetCounts();
  faulting.arm(IoOp::fsync, 1, PlatformError::IoFailed);
  int fd = -1;
  ASSERT_EQ(io.operations->openAt(io.context, dir_, Text("f"), ui::kIoRead, &fd), PlatformError::Success);
  // The plain view carries the same context and table, so calls made through it still meet the
  // armed fault and still add to the counts.
  const ui::IoInterface plain = io.ui();
  EXPECT_EQ(plain.operations->fsync(plain.context, fd), PlatformError::IoFailed);
  EXPECT_EQ(plain.operations->fsync(plain.context, fd), PlatformError::Success);
  (void)plain.operations->close(plain.context, fd);
  // One openAt, two fsyncs (one of them failed) and one close make 4.
  EXPECT_EQ(faulting.totalCount(), 4u);
  faulting.resetCounts();
  EXPECT_EQ(faulting.totalCount(), 0u);
}

// The kill would end the test program itself, so it happens in a forked child. Parent and child
// share the real folder, and the parent reads the result there.
TEST_F(StoreIoTest, FaultingIoKillsBeforeTheCall) {
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The child either dies inside renameAt or leaves through `_exit`, which runs no destructors
    // or exit handlers. It must not return from the test body, or a second process would go on
    // running the test program.
    FaultingIo faulting(io_);
    const IoInterface io = faulting.io();
    faulting.armKill(IoOp::renameAt, 1);
    tmp_.write("from", "x");
    (void)io.operations->renameAt(io.context, dir_, Text("from"), Text("to"));
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // If the kill did not fire, the child would end by `_exit(0)` and this check would fail. The
  // files are looked at only after waitpid, when the child can no longer change them.
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGKILL);
  // The rename was never made.
  EXPECT_EQ(testing_support::TempDir::read(tmp_.file("from")), "x");
  EXPECT_EQ(::faccessat(dir_, "to", F_OK, 0), -1);
}

// What the two threads share, in one object because a thread function takes a single pointer.
// `word` is the futex word, 0 until the main thread lets the other go on. `stage` is 1 once the
// thread runs and 2 once it has left its wait. It lives on the test's stack, so the thread has to
// be joined before the test returns.
struct WaitShared {
  IoInterface io;
  std::atomic<std::uint32_t> word{0};
  std::atomic<int> stage{0};
};

TEST(StoreIoThreads, FutexWaitAndWakeAcrossAStartedThread) {
  WaitShared shared{posixStoreIo()};
  const IoInterface io = shared.io;
  std::uint64_t thread = 0;
  ASSERT_EQ(io.operations->threadStart(
                io.context,
                [](void* raw) {
                  auto* s = static_cast<WaitShared*>(raw);
                  s->stage.store(1);
                  // Wait until the word leaves 0; spurious returns loop.
                  while (s->word.load() == 0) {
                    std::uint8_t timedOut = 0;
                    (void)s->io.operations->futexWait(s->io.context, &s->word, 0, -1, &timedOut);
                  }
                  s->stage.store(2);
                },
                &shared, &thread),
            PlatformError::Success);
  // Stage 1 means only that the thread has started; it may be asleep in the futex or still on its
  // way there. Both cases have to end well below.
  while (shared.stage.load() == 0) {
    std::uint8_t unused = 0;
    (void)io.operations->futexWait(io.context, &shared.word, 1, 1'000'000, &unused);  // word is 0: returns at once
  }
  // The store must come before the wake. A thread not yet asleep then finds that the word is no
  // longer 0 and does not sleep, and a sleeping one is woken and sees 1. With the order reversed,
  // the thread could wake, read 0 and sleep again without a time limit.
  shared.word.store(1);
  ASSERT_EQ(io.operations->futexWake(io.context, &shared.word, 1), PlatformError::Success);
  ASSERT_EQ(io.operations->threadJoin(io.context, thread), PlatformError::Success);
  EXPECT_EQ(shared.stage.load(), 2);
}

TEST(StoreIoThreads, TimedWaitReportsItsTimeoutAndAChangedWordReturnsAtOnce) {
  const IoInterface io = posixStoreIo();
  std::atomic<std::uint32_t> word{5};
  std::uint8_t timedOut = 0;
  // The word does hold 5 and nobody wakes it, so the wait runs out after 1,000,000 ns, which is 1
  // ms.
  ASSERT_EQ(io.operations->futexWait(io.context, &word, 5, 1'000'000, &timedOut), PlatformError::Success);
  EXPECT_EQ(timedOut, 1);
  // The word holds 5, not 4, so the call must return although it has no time limit; a wrong
  // comparison would hang here. `timedOut` is still 1 from the previous wait, so reading 0 shows
  // that the call writes it in this case too.
  ASSERT_EQ(io.operations->futexWait(io.context, &word, 4, -1, &timedOut), PlatformError::Success);
  EXPECT_EQ(timedOut, 0);
  std::uint64_t a = 0, b = 0;
  ASSERT_EQ(io.operations->monotonicNs(io.context, &a), PlatformError::Success);
  ASSERT_EQ(io.operations->monotonicNs(io.context, &b), PlatformError::Success);
  // Two readings in a row may be equal, so the clock is only required not to go back.
  EXPECT_LE(a, b);
  EXPECT_GT(a, 0u);
}

// A refused start must not run the function, and it leaves no thread to join. Only the second
// start runs, so `ran` is 1 while the count of uses is 2.
TEST(StoreIoThreads, FaultingIoRefusesAThreadStart) {
  FaultingIo faulting(posixStoreIo());
  const IoInterface io = faulting.io();
  faulting.arm(IoOp::threadStart, 1, PlatformError::OutOfMemory);
  std::uint64_t thread = 0;
  int ran = 0;
  EXPECT_EQ(io.operations->threadStart(io.context, [](void* r) { ++*static_cast<int*>(r); }, &ran, &thread),
            PlatformError::OutOfMemory);
  ASSERT_EQ(io.operations->threadStart(io.context, [](void* r) { ++*static_cast<int*>(r); }, &ran, &thread),
            PlatformError::Success);
  ASSERT_EQ(io.operations->threadJoin(io.context, thread), PlatformError::Success);
  // Read only after the join, since `ran` is a plain int that the other thread writes.
  EXPECT_EQ(ran, 1);
  EXPECT_EQ(faulting.count(IoOp::threadStart), 2u);
}

}  // namespace
}  // namespace app
