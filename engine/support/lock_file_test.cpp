/*
 * Drives the lock functions against real files in a temporary directory, checking results,
 * directory contents, file modes and log lines. Staleness is simulated by setting modification
 * times back instead of waiting, and claim files are planted under names computed the way a
 * contender computes them, so each lock file must have its final size and time before a claim name
 * is derived from it. Contention between processes is tested with forked children started together
 * through a pipe. Log output is checked in pairs: a LockFileLogTest case prepares the directory
 * and runs a DISABLED_LockFileLogChild case in a child, then examines its standard error.
 */
#include "engine/support/lock_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "engine/support/file_io.h"
#include "engine/support/fnv1a.h"
#include "engine/support/log_capture_test.h"
#include "tests/support/matchers.h"
#include "tests/support/temp_dir.h"

namespace engine::support {
namespace {

using std::chrono::milliseconds;
using testing::HasSubstr;
using testing::MatchesRegex;
using testing_logs::ChildRun;
using testing_logs::countOccurrences;
using testing_logs::runLoggerScenario;
using testing_support::TempDir;

// Options that give up after a few short waits, for cases that end in LockBusy.
constexpr LockOptions kQuickOptions{10000, 1, 2, 3};

// Wall-clock time, because it is compared with holder stamps and turned into file modification
// times, both counted from 1970; a steady clock has no such origin.
std::int64_t wallMs() {
  return std::chrono::duration_cast<milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Makes the file look as if it was last written `ageMs` ago.
void ageFile(const std::string& path, std::int64_t ageMs) {
  // Splits milliseconds into whole seconds and nanoseconds: 1700000012345 becomes 1700000012 s and
  // 345 * 1'000'000 = 345000000 ns.
  const std::int64_t at = wallMs() - ageMs;
  const timespec t{static_cast<time_t>(at / 1000), static_cast<long>(at % 1000) * 1'000'000};
  const timespec times[2] = {t, t};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

// The claim file a contender would create for the lock file as it is now.
std::string claimPathFor(const std::string& lockPath, unsigned generation) {
  // The name depends on the lock file's current modification time and size, so call this after the
  // last write or ageFile on the lock; a later change would make the planted claim one that no
  // contender looks for.
  auto st = statPath(lockPath);
  EXPECT_THAT(st, IsOk());
  if (!st) return {};
  // For a lock holding the 11-byte stamp "999999 1000" the key is its modification time in
  // nanoseconds followed by "|11|". The hash is padded to 16 hex digits, so claim names of one
  // lock differ in length only through the generation.
  const std::string key = fmt::format("{}|{}|", st->mtimeNs, st->size);
  return fmt::format("{}.claim.{:016x}.{}", lockPath, fnv1a64(key), generation);
}

// Sorted, because a directory is read in no particular order and callers compare the result with
// ElementsAre.
std::vector<std::string> namesIn(const std::string& dir) {
  std::vector<std::string> names;
  DirIterator it = openDirIterator(dir.c_str());
  while (auto e = nextDirEntry(it)) {
    if (e->name != "." && e->name != "..") names.emplace_back(e->name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

class LockFileTest : public testing::Test {
 protected:
  // The guarded file itself is never created by these tests, so directory listings show just the
  // lock, its claims and whatever a test adds.
  std::string guarded() const { return dir_.file("mailbox.json"); }
  std::string lock() const { return guarded() + ".lock"; }
  // A lock left behind by a holder that died long ago.
  void leaveStaleLock(std::string_view stamp = "999999 1000") const {
    // Write first, age second: writing sets the modification time to now. 11 s is just past the
    // default staleAfterMs of 10 s, which kQuickOptions shares.
    dir_.write("mailbox.json.lock", stamp);
    ageFile(lock(), 11'000);
  }
  TempDir dir_;
};

TEST(Fnv1a64, MatchesTheReferenceValues) {
  static_assert(fnv1a64("") == 0xcbf29ce484222325ULL);
  EXPECT_EQ(fnv1a64("a"), 0xaf63dc4c8601ec8cULL);
  EXPECT_EQ(fnv1a64("foobar"), 0x85944171f73967e8ULL);
  // Hashing in pieces must equal hashing the whole, so a key may be fed in parts.
  EXPECT_EQ(fnv1a64Update(fnv1a64("foo"), "bar"), fnv1a64("foobar"));
  // A byte above 0x7f must be widened as unsigned. Where char is signed, a sign-extended 0xff
  // would flip all 64 bits of the basis instead of its low eight.
  EXPECT_EQ(fnv1a64("\xff"), (kFnv1a64OffsetBasis ^ 0xffULL) * kFnv1a64Prime);
}

TEST_F(LockFileTest, AFreeLockIsTakenAtOnceAndHoldsTheStamp) {
  // The two clock readings bracket the acquire, so the time in the stamp can be checked without
  // knowing it exactly.
  const std::int64_t before = wallMs();
  auto handle = fileLockAcquire(guarded());
  const std::int64_t after = wallMs();
  ASSERT_THAT(handle, IsOk());
  EXPECT_TRUE(handle->held());
  EXPECT_EQ(handle->lockPath(), lock());

  const std::string stamp = TempDir::read(lock());
  const std::size_t space = stamp.find(' ');
  ASSERT_NE(space, std::string::npos) << stamp;
  EXPECT_EQ(stamp.substr(0, space), std::to_string(::getpid()));
  const std::int64_t ms = std::stoll(stamp.substr(space + 1));
  EXPECT_GE(ms, before);
  EXPECT_LE(ms, after);
  EXPECT_EQ(stamp.find('\n'), std::string::npos);
  struct stat st{};
  ASSERT_EQ(::stat(lock().c_str(), &st), 0);
  // The umask can be read only by setting it, so it is set to 0 and put back at once. It matters
  // for the expected mode: 022 leaves 0644, while 077 leaves 0600.
  const mode_t umask = ::umask(0);
  ::umask(umask);
  EXPECT_EQ(st.st_mode & 0777, 0644u & ~umask);

  fileLockRelease(*handle);
  EXPECT_FALSE(handle->held());
  EXPECT_FALSE(pathExists(lock().c_str()));
  // A second release does nothing, even when someone else holds the lock by now.
  auto other = fileLockAcquire(guarded());
  ASSERT_THAT(other, IsOk());
  fileLockRelease(*handle);
  EXPECT_TRUE(pathExists(lock().c_str()));
}

TEST_F(LockFileTest, AHandleReleasesWhenItGoesOutOfScope) {
  {
    auto handle = fileLockAcquire(guarded());
    ASSERT_THAT(handle, IsOk());
    LockHandle moved = std::move(*handle);
    // The moved-from handle must be empty; if both still named the lock file, the second
    // destructor could delete a lock that someone else had taken since.
    EXPECT_FALSE(handle->held());
    EXPECT_TRUE(moved.held());
    EXPECT_TRUE(pathExists(lock().c_str()));
  }
  EXPECT_FALSE(pathExists(lock().c_str()));
}

TEST_F(LockFileTest, RefusedPathsFailAtOnce) {
  struct Case {
    std::string name;
    std::string path;
    Error want;
  };
  // A regular file used as a path component, for the case where the parent exists but is not a
  // directory.
  const std::string file = dir_.write("file", "x");
  // The long path has 32735 characters; ".lock" adds 5 and ".claim.", 16 hex digits, a dot and one
  // digit add 25 more, giving 32765. The NUL case passes its length explicitly, since a
  // std::string built from the bare literal would end at the NUL.
  const Case kCases[] = {
      {"missing directory", dir_.file("missing/mailbox.json"), Error::NoParentDir},
      {"a file as the directory", file + "/mailbox.json", Error::NoParentDir},
      {"too long for the claim", std::string(32767 - 32, 'a'), Error::PathTooLong},
      {"not UTF-8", dir_.file("\xff"), Error::InvalidUtf8},
      {"NUL inside", dir_.file(std::string("a\0b", 3)), Error::InvalidCharacter},
  };
  // "At once": with no wait allowed, a path that were tried again would end as LockBusy.
  const LockOptions noWait{.maxAttempts = 0};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_THAT(fileLockAcquire(c.path, noWait), ErrorIs(c.want));
    EXPECT_THAT(fileLockAcquire(c.path), ErrorIs(c.want));
  }
  // A refused path must leave nothing behind: no lock, no claim and no created directory.
  EXPECT_THAT(namesIn(dir_.path()), testing::ElementsAre("file"));
}

TEST_F(LockFileTest, AFreshLockIsBusy) {
  auto holder = fileLockAcquire(guarded());
  ASSERT_THAT(holder, IsOk());
  // The waits are 1, 2 and 2 ms, about 5 ms in all, so the holder's lock stays far younger than
  // the 10 s limit and cannot be taken over here.
  EXPECT_THAT(fileLockAcquire(guarded(), kQuickOptions), ErrorIs(Error::LockBusy));
  EXPECT_TRUE(holder->held());
  EXPECT_TRUE(pathExists(lock().c_str()));
}

TEST_F(LockFileTest, AStaleLockIsTakenOverAndItsClaimRemoved) {
  leaveStaleLock();
  // Taken over at the first attempt, without a wait.
  auto handle = fileLockAcquire(guarded(), LockOptions{.maxAttempts = 0});
  ASSERT_THAT(handle, IsOk());
  // The stale stamp began with 999999; finding this process's pid shows that the lock was created
  // anew rather than adopted as it was.
  EXPECT_THAT(TempDir::read(lock()), testing::StartsWith(std::to_string(::getpid()) + " "));
  EXPECT_THAT(namesIn(dir_.path()), testing::ElementsAre("mailbox.json.lock"));
}

// A stale claim means its contender died during the takeover, so the next generation is tried; a
// fresh one means a takeover may be in progress, so the contender waits. Generations run from 0 to
// 7, and with all eight stale the lock stays busy.
TEST_F(LockFileTest, AStaleClaimSendsTheContenderToTheNextGeneration) {
  struct Case {
    std::string name;
    std::vector<std::pair<unsigned, std::int64_t>> claims;  // generation, age in ms
    bool acquired;
  };
  const Case kCases[] = {
      {"stale generation 0", {{0, 11'000}}, true},
      {"stale generation 0, fresh generation 1", {{0, 11'000}, {1, 0}}, false},
      {"fresh generation 0", {{0, 0}}, false},
      {"stale generations 0 to 6", {{0, 11'000}, {1, 11'000}, {2, 11'000}, {3, 11'000}, {4, 11'000}, {5, 11'000}, {6, 11'000}}, true},
      {"all eight generations stale", {{0, 11'000}, {1, 11'000}, {2, 11'000}, {3, 11'000}, {4, 11'000}, {5, 11'000}, {6, 11'000}, {7, 11'000}}, false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string guardedPath = dir.file("tasks.json");
    const std::string lockPath = guardedPath + ".lock";
    dir.write("tasks.json.lock", "999999 1000");
    // Must come before the claimPathFor calls below, since the age is part of the claim name.
    ageFile(lockPath, 11'000);
    std::vector<std::string> claims;
    for (const auto& [generation, age] : c.claims) {
      claims.push_back(claimPathFor(lockPath, generation));
      ASSERT_TRUE(writeLockStamp(claims.back().c_str()));
      ageFile(claims.back(), age);
    }
    // The claim lists run from 0 without gaps, so their size is the next generation: seven stale
    // claims, 0 to 6, lead to generation 7. Checked only when the lock is acquired.
    const std::string nextClaim = claimPathFor(lockPath, static_cast<unsigned>(claims.size()));
    auto handle = fileLockAcquire(guardedPath, kQuickOptions);
    if (c.acquired) {
      EXPECT_THAT(handle, IsOk());
      // The claim of the generation used is gone; the stale ones passed over stay.
      EXPECT_FALSE(pathExists(nextClaim.c_str()));
    } else {
      EXPECT_THAT(handle, ErrorIs(Error::LockBusy));
      EXPECT_EQ(TempDir::read(lockPath), "999999 1000");
    }
    for (const std::string& claim : claims) EXPECT_TRUE(pathExists(claim.c_str())) << claim;
    // The planted claims plus one lock file, which is either the untouched stale one or the new
    // one still held by the handle.
    EXPECT_EQ(namesIn(dir.path()).size(), claims.size() + 1);
  }
}

// Two processes find the same stale lock at the same moment. Each records when it holds the lock;
// the records must not interleave, and no claim file may be left.
TEST_F(LockFileTest, TwoProcessesTakeOverAStaleLockOneAfterTheOther) {
  const std::string events = dir_.file("events");
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    leaveStaleLock();
    int go[2];
    // The pipe is a starting gate. Nothing is written to it; read returns at end of file once
    // every copy of the write end is closed, which is why each child closes its own copy before
    // reading.
    ASSERT_EQ(::pipe(go), 0);
    std::vector<pid_t> children;
    for (int i = 0; i < 2; ++i) {
      const pid_t pid = ::fork();
      ASSERT_GE(pid, 0);
      if (pid == 0) {
        ::close(go[1]);
        char byte;
        (void)!::read(go[0], &byte, 1);  // returns when the parent closes its end
        auto handle = fileLockAcquire(guarded());
        // _exit ends the child without running destructors or the rest of the test program, which
        // belong to the parent.
        if (!handle) ::_exit(2);
        // O_APPEND puts each write at the current end of the file, so the order of the lines is
        // the order of the writes even though each child has its own descriptor.
        const int fd = ::open(events.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
        const std::string in = fmt::format("A {}\n", ::getpid());
        (void)!::write(fd, in.data(), in.size());
        // Holding the lock for a while gives a faulty second holder time to write its "A" line
        // before this "R". It is still far below both the 10 s stale limit and the other child's
        // wait budget of about 9.7 s.
        std::this_thread::sleep_for(milliseconds(150));
        const std::string out = fmt::format("R {}\n", ::getpid());
        (void)!::write(fd, out.data(), out.size());
        ::close(fd);
        fileLockRelease(*handle);
        ::_exit(0);
      }
      children.push_back(pid);
    }
    ::close(go[0]);
    ::close(go[1]);
    for (const pid_t pid : children) {
      int status = 0;
      ASSERT_EQ(::waitpid(pid, &status, 0), pid);
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }
    const std::string log = TempDir::read(events);
    const std::string a = std::to_string(children[0]);
    const std::string b = std::to_string(children[1]);
    // Either child may win, but each "A" must be followed by the same pid's "R"; overlapping
    // holders would give A, A, R, R.
    EXPECT_TRUE(log == "A " + a + "\nR " + a + "\nA " + b + "\nR " + b + "\n" ||
                log == "A " + b + "\nR " + b + "\nA " + a + "\nR " + a + "\n")
        << log;
    EXPECT_THAT(namesIn(dir_.path()), testing::ElementsAre("events"));
    // Children append, so without this the next round's log would start with this round's lines.
    ASSERT_EQ(::unlink(events.c_str()), 0);
  }
}

TEST_F(LockFileTest, WriteLockStampCreatesExclusively) {
  const std::string path = dir_.file("stamp");
  ASSERT_TRUE(writeLockStamp(path.c_str()));
  EXPECT_THAT(TempDir::read(path), MatchesRegex("[0-9]+ [0-9]+"));
  // Cleared first, so that the value checked below comes from this call.
  errno = 0;
  EXPECT_FALSE(writeLockStamp(path.c_str()));
  EXPECT_EQ(errno, EEXIST);
  errno = 0;
  EXPECT_FALSE(writeLockStamp(dir_.file("missing/stamp").c_str()));
  EXPECT_EQ(errno, ENOENT);
}

// ---------------------------------------------------------------------------------------------
// Log lines, checked in a child process that runs with QUARNIKS_LOG=warn.

std::string childDir() { return std::getenv("ORVANE_TEST_DIR"); }

TEST(DISABLED_LockFileLogChild, BusyLock) {
  // The parent test holds the first lock and has planted a garbled stamp in the second; both are
  // younger than 10 s, so neither is taken over.
  EXPECT_THAT(fileLockAcquire(childDir() + "/held.json", kQuickOptions), ErrorIs(Error::LockBusy));
  EXPECT_THAT(fileLockAcquire(childDir() + "/garbled.json", kQuickOptions), ErrorIs(Error::LockBusy));
}

TEST(DISABLED_LockFileLogChild, UndeletableLock) {
  const std::string guardedPath = childDir() + "/list.json";
  auto handle = fileLockAcquire(guardedPath);
  ASSERT_THAT(handle, IsOk());
  // Linux removes a file whatever else holds it open; a non-empty directory under the lock's
  // name is what cannot be unlinked.
  ASSERT_EQ(::unlink(handle->lockPath().c_str()), 0);
  // Takes the place of the lock file just removed, so the handle still names a path that exists
  // but that unlink refuses.
  ASSERT_EQ(::mkdir(handle->lockPath().c_str(), 0700), 0);
  ASSERT_GE(::open((handle->lockPath() + "/inner").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600), 0);
  const auto start = std::chrono::steady_clock::now();
  fileLockRelease(*handle);
  // 21 attempts with 20 waits of 2 ms between them.
  EXPECT_GE(std::chrono::steady_clock::now() - start, milliseconds(40));
  EXPECT_FALSE(handle->held());
  // The handle is already cleared, so this must neither retry nor log; the parent expects exactly
  // one warning.
  fileLockRelease(*handle);
}

TEST(DISABLED_LockFileLogChild, ClaimProblems) {
  // All eight generations of the claim are stale.
  const std::string lockPath = childDir() + "/graph.json.lock";
  ASSERT_TRUE(writeLockStamp(lockPath.c_str()));
  ageFile(lockPath, 11'000);
  for (unsigned g = 0; g < 8; ++g) {
    const std::string claim = claimPathFor(lockPath, g);
    ASSERT_TRUE(writeLockStamp(claim.c_str()));
    ageFile(claim, 11'000);
  }
  // With no waits allowed there is one round, so the warning about the claims is written once, as
  // the parent expects.
  EXPECT_THAT(fileLockAcquire(childDir() + "/graph.json", LockOptions{10000, 1, 1, 0}), ErrorIs(Error::LockBusy));

  // A lock name the file system accepts, but whose claim name is too long for it.
  const std::string longName = childDir() + "/" + std::string(240, 'n');
  // The lock name has 240 + 5 = 245 bytes, within the usual 255-byte limit for a file name; the
  // claim suffix adds 25, and 270 is too long.
  ASSERT_TRUE(writeLockStamp((longName + ".lock").c_str()));
  ageFile(longName + ".lock", 11'000);
  EXPECT_THAT(fileLockAcquire(longName, LockOptions{10000, 1, 1, 0}), ErrorIs(Error::LockBusy));
}

class LockFileLogTest : public LockFileTest {
 protected:
  // The test name also serves as the scenario name. The directory travels through the environment
  // because the child is a fresh process that shares no memory with this fixture.
  ChildRun runChild(const std::string& test) {
    return runLoggerScenario("DISABLED_LockFileLogChild." + test, test,
                             {"QUARNIKS_LOG=warn", "ORVANE_TEST_DIR=" + dir_.path()});
  }
};

TEST_F(LockFileLogTest, BusyLockNamesTheHolderAndTheLockAge) {
  // Must stay alive until the child has finished: the child has to find the lock held and report
  // this process's pid.
  auto holder = fileLockAcquire(dir_.file("held.json"));
  ASSERT_THAT(holder, IsOk());
  dir_.write("garbled.json.lock", "not a stamp");
  // Half the stale limit: old enough to be recognised in the log, young enough to stay busy. The
  // pattern below accepts 5000 to 5999 ms, leaving the child about a second to start and give up.
  ageFile(dir_.file("garbled.json.lock"), 5'000);

  auto run = runChild("BusyLock");
  ASSERT_EQ(run.exitCode, 0) << run.err;
  EXPECT_EQ(countOccurrences(run.err, "[WARN file_lock]"), 2) << run.err;
  // MatchesRegex must match the whole text, hence the ".*" at both ends.
  EXPECT_THAT(run.err, MatchesRegex(".* acquire 预算耗尽: path=" + dir_.file("held.json.lock") +
                                           " holder_pid=" + std::to_string(::getpid()) +
                                           " lock_age_ms=[0-9]+\n.*"));
  // A stamp that holds no pid is reported as holder -1; the age comes from the file's modification
  // time, so it is still known.
  EXPECT_THAT(run.err, MatchesRegex(".* acquire 预算耗尽: path=" + dir_.file("garbled.json.lock") +
                                           " holder_pid=-1 lock_age_ms=5[0-9][0-9][0-9]\n.*"));
}

TEST_F(LockFileLogTest, AnUndeletableLockIsLoggedOnceAndTheHandleCleared) {
  auto run = runChild("UndeletableLock");
  ASSERT_EQ(run.exitCode, 0) << run.err;
  EXPECT_EQ(countOccurrences(run.err, "[WARN file_lock]"), 1) << run.err;
  EXPECT_THAT(run.err, HasSubstr(" release unlink 反复失败,锁文件泄漏: " + dir_.file("list.json.lock") + "\n"));
}

TEST_F(LockFileLogTest, ClaimProblemsAreLogged) {
  auto run = runChild("ClaimProblems");
  ASSERT_EQ(run.exitCode, 0) << run.err;
  EXPECT_EQ(countOccurrences(run.err, " 陈旧锁的 8 代认领全部陈旧,放弃接管: " + dir_.file("graph.json.lock") + "\n"), 1)
      << run.err;
  // The expected text stops after ".claim." because the hash that follows depends on the lock's
  // modification time. 36 is ENAMETOOLONG on Linux.
  EXPECT_EQ(countOccurrences(run.err, " 认领文件建不出 errno=NAMETOOLONG(36),本轮不接管: " +
                                                 dir_.file(std::string(240, 'n')) + ".lock.claim."),
            1)
      << run.err;
}

}  // namespace
}  // namespace engine::support
