/*
 * Runs the file helpers against the real file system, with errno and on-disk results checked after
 * the calls. Log output is checked from outside: tests in the DISABLED_ suite are scenarios that
 * runLogChild starts in a child process, and the parent test then searches the child's captured
 * stderr. Directory levels that fail on demand come through MkdirOptions::makeDirForTesting. That
 * seam is a plain function pointer, so its replacements keep their state in statics or an
 * environment variable.
 */
#include "engine/support/file_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "engine/support/log_capture_test.h"
#include "tests/support/matchers.h"
#include "tests/support/temp_dir.h"

namespace engine::support {
namespace {

using testing::HasSubstr;
using testing_logs::ChildRun;
using testing_logs::countOccurrences;
using testing_logs::runLoggerScenario;
using testing_support::TempDir;

// GoogleTest builds a new fixture object for each test, so names such as "file" or "link" can be
// reused without clashing. The tests that count or list entries rely on dir_ being empty at the
// start.
class FileIoTest : public testing::Test {
 protected:
  TempDir dir_;
};

// Narrowing loses nothing for the time used here: 1,700,000,000,123,456,789 is below the 64-bit
// limit of about 9.22e18.
std::int64_t toInt64(Int128 v) { return static_cast<std::int64_t>(v); }

// Sets access and modification time to the same instant; given a link, it would stamp the link and
// not its target.
void setMtime(const std::string& path, std::time_t sec, long nsec) {
  const timespec times[2] = {{sec, nsec}, {sec, nsec}};
  // A failing ASSERT leaves only this helper, not the calling test, which then goes on with the
  // old time.
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

// ---------------------------------------------------------------------------------------------
// errnoName and the path rule

TEST(ErrnoName, NamesLinuxValuesWithoutTheLeadingE) {
  struct Case {
    int value;
    std::string_view want;
  };
  // EAGAIN and EWOULDBLOCK are one number on Linux, so both give "AGAIN". The last three values
  // have no name in the C library and take the null branch of errnoName.
  const Case kCases[] = {
      {0, "SUCCESS"},          {EPERM, "PERM"},   {ENOENT, "NOENT"},   {EIO, "IO"},
      {EAGAIN, "AGAIN"},       {EWOULDBLOCK, "AGAIN"}, {EACCES, "ACCES"}, {EBUSY, "BUSY"},
      {EEXIST, "EXIST"},       {EINVAL, "INVAL"}, {ENAMETOOLONG, "NAMETOOLONG"},
      {ELOOP, "LOOP"},         {ETXTBSY, "TXTBSY"}, {EDQUOT, "DQUOT"}, {EISDIR, "ISDIR"},
      {-1, "unnamed"},         {4095, "unnamed"}, {100000, "unnamed"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(errnoName(c.value), c.want);
  }
}

TEST_F(FileIoTest, PathRuleRefusesLongAndNonUtf8PathsBeforeAnySystemCall) {
  struct Case {
    std::string name;
    std::string path;
    int wantErrno;
  };
  // The length limit is 32767 bytes, so 32768 is the first length refused. The last three are
  // ordinary bytes to a typical Linux file system; EINVAL for them comes from the UTF-8 check.
  const Case kCases[] = {
      {"32768 bytes", std::string(32768, 'a'), ENAMETOOLONG},
      {"100000 bytes", std::string(100000, 'a'), ENAMETOOLONG},
      {"lone continuation byte", dir_.file("\x80"), EINVAL},
      {"over-long slash", dir_.file("\xc0\xaf"), EINVAL},
      {"surrogate code point", dir_.file("\xed\xa0\x80"), EINVAL},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // Successful calls do not reset errno, so it is cleared before each call; otherwise a value
    // left by the previous helper could satisfy the check.
    errno = 0;
    EXPECT_EQ(openPosix(c.path.c_str(), OpenFlags{.access = OpenAccess::WriteOnly, .create = true}), -1);
    EXPECT_EQ(errno, c.wantErrno);
    errno = 0;
    EXPECT_EQ(openForRead(c.path.c_str()), -1);
    EXPECT_EQ(errno, c.wantErrno);
    errno = 0;
    EXPECT_EQ(makeDir(c.path.c_str()), -1);
    EXPECT_EQ(errno, c.wantErrno);
    EXPECT_FALSE(pathExists(c.path.c_str()));
    // A refused path is UnlinkFailed and not NotFound, because the helper never asked whether
    // anything is there.
    EXPECT_THAT(deleteFile(c.path.c_str()), ErrorIs(Error::UnlinkFailed));
  }
  // Nothing was created under a name the rule refused.
  int entries = 0;
  for (DirIterator it = openDirIterator(dir_.path().c_str()); nextDirEntry(it);) ++entries;
  // The two entries are "." and "..", which nextDirEntry reports like any other.
  EXPECT_EQ(entries, 2);
}

// The kernel's own, much shorter path limit also answers ENAMETOOLONG, so errno alone cannot show
// who refused a long path. Whether the seam was called can.
TEST_F(FileIoTest, PathOf32767BytesReachesTheSystemAndOf32768DoesNot) {
  // The seam sees exactly the paths that passed the rule.
  static std::vector<std::size_t> seen;
  // The vector is static because only a lambda without captures converts to the function pointer.
  // It therefore outlives the test body and must be emptied in case the test is repeated in one
  // process.
  seen.clear();
  MkdirOptions options;
  options.makeDirForTesting = [](const char* path, mode_t) {
    seen.push_back(std::string_view(path).size());
    return 0;
  };
  // The path has no "/", so the walk has no intermediate level and calls the seam once, for the
  // path itself. The seam returns 0 without creating anything.
  EXPECT_THAT(mkdirParents(std::string(32767, 'a'), options), IsOk());
  EXPECT_THAT(seen, testing::ElementsAre(32767u));
  seen.clear();
  // 32768 is far below the 98302 bytes at which mkdirParents answers PathTooLong, so the path gets
  // as far as makeLevel. CPath refuses it there, before the seam is called.
  EXPECT_THAT(mkdirParents(std::string(32768, 'a'), options), ErrorIs(Error::MkdirFailed));
  EXPECT_TRUE(seen.empty());
}

// ---------------------------------------------------------------------------------------------
// Opening

TEST_F(FileIoTest, OpenPosixMapsItsFlags) {
  const std::string path = dir_.file("f");
  const OpenFlags createExclusive{.access = OpenAccess::WriteOnly, .create = true, .exclusive = true};
  // 0600 differs from the default 0644, so the permission check below shows that the mode argument
  // arrived.
  UniqueFd fd(openPosix(path.c_str(), createExclusive, 0600));
  ASSERT_TRUE(fd.valid());
  EXPECT_EQ(::fcntl(fd.get(), F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
  ASSERT_EQ(::write(fd.get(), "hello", 5), 5);
  fd.reset();
  struct stat st{};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  errno = 0;
  // The file exists by now, so O_CREAT with O_EXCL must refuse it.
  EXPECT_EQ(openPosix(path.c_str(), createExclusive), -1);
  EXPECT_EQ(errno, EEXIST);

  // Without O_APPEND the write would start at offset 0 and leave "!ello".
  fd.reset(openPosix(path.c_str(), OpenFlags{.access = OpenAccess::WriteOnly, .append = true}));
  ASSERT_TRUE(fd.valid());
  ASSERT_EQ(::write(fd.get(), "!", 1), 1);
  fd.reset();
  EXPECT_EQ(TempDir::read(path), "hello!");

  // Nothing is written through this descriptor: the open itself must have emptied the file.
  fd.reset(openPosix(path.c_str(), OpenFlags{.access = OpenAccess::ReadWrite, .truncate = true}));
  ASSERT_TRUE(fd.valid());
  fd.reset();
  EXPECT_EQ(TempDir::read(path), "");
}

TEST_F(FileIoTest, OpenPosixNoFollowRefusesAnExistingLink) {
  const std::string target = dir_.write("target", "x");
  const std::string link = dir_.file("link");
  ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
  const OpenFlags noFollow{.access = OpenAccess::ReadOnly, .noFollow = true};

  errno = 0;
  EXPECT_EQ(openPosix(link.c_str(), noFollow), -1);
  EXPECT_EQ(errno, ELOOP);
  // The same flags on the target succeed, so the ELOOP above is due to the link and not to the
  // flags as such.
  UniqueFd plain(openPosix(target.c_str(), noFollow));
  EXPECT_TRUE(plain.valid());
  UniqueFd followed(openPosix(link.c_str(), OpenFlags{}));
  EXPECT_TRUE(followed.valid());
}

TEST_F(FileIoTest, OpenForReadReducesErrnoToThreeValues) {
  const std::string file = dir_.write("file", "x");
  const std::string loop = dir_.file("loop");
  // A link that names itself can never be resolved; the open fails with ELOOP, which openForRead
  // has no case for and so turns into EIO.
  ASSERT_EQ(::symlink(loop.c_str(), loop.c_str()), 0);
  struct Case {
    std::string name;
    std::string path;
    int wantErrno;
  };
  // The third path fails with ENOTDIR in the system, since a regular file stands where a directory
  // is needed; openForRead folds that into ENOENT.
  const Case kCases[] = {
      {"missing file", dir_.file("missing"), ENOENT},
      {"missing directory", dir_.file("missing/x"), ENOENT},
      {"a file as a directory", file + "/x", ENOENT},
      {"link loop", loop, EIO},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    errno = 0;
    EXPECT_EQ(openForRead(c.path.c_str()), -1);
    EXPECT_EQ(errno, c.wantErrno);
  }
  UniqueFd fd(openForRead(file.c_str()));
  EXPECT_TRUE(fd.valid());
}

// ---------------------------------------------------------------------------------------------
// Single calls

TEST_F(FileIoTest, StatPathReportsNanosecondTimeAndSize) {
  const std::string path = dir_.write("f", "12345");
  setMtime(path, 1'700'000'000, 123'456'789);
  auto st = statPath(path);
  ASSERT_THAT(st, IsOk());
  // The seconds are scaled by 1,000,000,000 before the nanoseconds are added: 1,700,000,000 s and
  // 123,456,789 ns give this number.
  EXPECT_EQ(toInt64(st->mtimeNs), 1'700'000'000'123'456'789LL);
  EXPECT_EQ(st->size, 5u);

  // A link is followed: the target's time and size.
  const std::string link = dir_.file("link");
  ASSERT_EQ(::symlink(path.c_str(), link.c_str()), 0);
  auto viaLink = statPath(link);
  ASSERT_THAT(viaLink, IsOk());
  // The link was made after setMtime, so its own time is the present; equal times can only come
  // from the target.
  EXPECT_EQ(toInt64(viaLink->mtimeNs), toInt64(st->mtimeNs));
}

TEST_F(FileIoTest, StatPathFailures) {
  struct Case {
    std::string name;
    std::string path;
    Error want;
  };
  // Two limits apply in turn. 40000 and 98302 bytes pass the first check and are refused by CPath
  // (StatFailed); 98303 exceeds the first limit (PathTooLong). The explicit length 2 keeps the NUL
  // byte in the last path; cut at that byte, the path would name the existing directory and
  // succeed.
  const Case kCases[] = {
      {"missing", dir_.file("missing"), Error::StatFailed},
      {"40000 bytes", std::string(40000, 'a'), Error::StatFailed},
      {"98302 bytes", std::string(98302, 'a'), Error::StatFailed},
      {"98303 bytes", std::string(98303, 'a'), Error::PathTooLong},
      {"invalid UTF-8", dir_.file("\xff"), Error::StatFailed},
      {"NUL inside", dir_.path() + std::string("\0x", 2), Error::StatFailed},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_THAT(statPath(c.path), ErrorIs(c.want));
  }
}

TEST_F(FileIoTest, PathExistsSeesFilesDirectoriesAndLinks) {
  const std::string dangling = dir_.file("dangling");
  ASSERT_EQ(::symlink(dir_.file("nowhere").c_str(), dangling.c_str()), 0);
  EXPECT_TRUE(pathExists(dir_.write("f", "").c_str()));
  EXPECT_TRUE(pathExists(dir_.path().c_str()));
  // lstat looks at the link itself; stat would follow it and report ENOENT.
  EXPECT_TRUE(pathExists(dangling.c_str()));
  EXPECT_FALSE(pathExists(dir_.file("missing").c_str()));
}

TEST_F(FileIoTest, DeleteFileTellsMissingFromUndeletable) {
  const std::string file = dir_.write("f", "x");
  EXPECT_THAT(deleteFile(file.c_str()), IsOk());
  EXPECT_FALSE(pathExists(file.c_str()));
  EXPECT_THAT(deleteFile(file.c_str()), ErrorIs(Error::NotFound));
  EXPECT_THAT(deleteFile(dir_.file("missing/f").c_str()), ErrorIs(Error::NotFound));
  // A non-empty directory where a file is expected cannot be unlinked (EISDIR), even as root.
  const std::string held = dir_.file("held");
  ASSERT_EQ(makeDir(held.c_str()), 0);
  dir_.write("held/inner", "x");
  EXPECT_THAT(deleteFile(held.c_str()), ErrorIs(Error::UnlinkFailed));
}

TEST_F(FileIoTest, MakeDirCreatesOneLevel) {
  const std::string path = dir_.file("d");
  EXPECT_EQ(makeDir(path.c_str()), 0);
  errno = 0;
  EXPECT_EQ(makeDir(path.c_str()), -1);
  EXPECT_EQ(errno, EEXIST);
  errno = 0;
  // The missing parent "x" is not created: that is the work of mkdirParents.
  EXPECT_EQ(makeDir(dir_.file("x/y").c_str()), -1);
  EXPECT_EQ(errno, ENOENT);
}

TEST_F(FileIoTest, AtomicReplaceFileReplacesWhileTheOldFileIsOpen) {
  const std::string source = dir_.write("new", "new content");
  const std::string dest = dir_.write("dest", "old content");
  // Opened before the replacement, so the descriptor stays bound to the old file even after its
  // name points to the new one.
  UniqueFd reader(openForRead(dest.c_str()));
  ASSERT_TRUE(reader.valid());

  ASSERT_EQ(atomicReplaceFile(source.c_str(), dest.c_str()), 0);
  EXPECT_EQ(TempDir::read(dest), "new content");
  EXPECT_FALSE(pathExists(source.c_str()));
  char buffer[32] = {};
  // "old content" is 11 bytes. The buffer is zeroed beforehand, so the text is NUL-terminated for
  // the string comparison.
  EXPECT_EQ(::read(reader.get(), buffer, sizeof buffer), 11);
  EXPECT_STREQ(buffer, "old content");
}

TEST_F(FileIoTest, AtomicReplaceFileMovesALinkItselfAndDirectories) {
  const std::string target = dir_.write("target", "t");
  const std::string link = dir_.file("link");
  ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
  const std::string moved = dir_.file("moved");
  ASSERT_EQ(atomicReplaceFile(link.c_str(), moved.c_str()), 0);
  // Had the rename followed the link, "moved" would be the regular file and the target's name
  // would be gone.
  EXPECT_TRUE(isSymlinkOrJunction(moved.c_str()));
  EXPECT_EQ(TempDir::read(target), "t");

  const std::string sub = dir_.file("sub");
  ASSERT_EQ(makeDir(sub.c_str()), 0);
  ASSERT_EQ(atomicReplaceFile(sub.c_str(), dir_.file("sub2").c_str()), 0);
  EXPECT_FALSE(pathExists(sub.c_str()));

  errno = 0;
  // The rename fails first and returns at once, so the errno seen is its own and not one from the
  // directory sync.
  EXPECT_EQ(atomicReplaceFile(dir_.file("missing").c_str(), dir_.file("x").c_str()), -1);
  EXPECT_EQ(errno, ENOENT);
}

TEST_F(FileIoTest, IsSymlinkOrJunctionIsTrueOnlyForLinks) {
  const std::string sub = dir_.file("sub");
  ASSERT_EQ(makeDir(sub.c_str()), 0);
  const std::string link = dir_.file("link");
  ASSERT_EQ(::symlink(sub.c_str(), link.c_str()), 0);
  const std::string dangling = dir_.file("dangling");
  ASSERT_EQ(::symlink(dir_.file("nowhere").c_str(), dangling.c_str()), 0);

  EXPECT_FALSE(isSymlinkOrJunction(sub.c_str()));
  EXPECT_FALSE(isSymlinkOrJunction(dir_.write("f", "").c_str()));
  // This link points to a directory and still counts as a link, which is what keeps tree walkers
  // from descending into it.
  EXPECT_TRUE(isSymlinkOrJunction(link.c_str()));
  EXPECT_TRUE(isSymlinkOrJunction(dangling.c_str()));
  EXPECT_FALSE(isSymlinkOrJunction(dir_.file("missing").c_str()));
}

// ---------------------------------------------------------------------------------------------
// readFileAlloc

TEST_F(FileIoTest, ReadFileAllocReadsWholeFiles) {
  // 12305 bytes: three full chunks of readAll and a remainder of 17, so the joins between chunks
  // and a short last piece are both covered.
  std::string big(3 * 4096 + 17, '\0');
  // The pattern contains a zero byte at every 256th position, so the content has to be carried by
  // length and not as a C string.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7);
  EXPECT_EQ(readFileAlloc(dir_.write("big", big)), big);
  // An empty file gives an optional that holds an empty string, which differs from the nullopt of
  // a failure.
  EXPECT_EQ(readFileAlloc(dir_.write("empty", "")), std::string());
}


TEST_F(FileIoTest, ReadFileAllocOfAMissingFileRetriesFourTimes) {
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(readFileAlloc(dir_.file("never")), std::nullopt);
  // Four sleeps of 5 ms make at least 20 ms. There is no upper bound, because a sleep may last
  // longer than asked.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(20));
}

TEST_F(FileIoTest, ReadFileAllocWaitsForAFileThatIsBeingPutInPlace) {
  // The name exists (a link) but cannot be opened until its target appears: the long budget of
  // 32 retries applies, and the read succeeds once the target is there.
  const std::string target = dir_.file("target");
  const std::string link = dir_.file("link");
  ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
  std::thread writer([&] {
    // 25 ms lies between the two budgets: longer than the 4 x 5 ms of sleep for an absent path,
    // well below the 32 x 5 ms for a present one. With the short budget the reader would normally
    // give up too early.
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
    // Written under another name and then renamed, so the reader cannot open the target while it
    // is still empty or half written.
    dir_.write("target.tmp", "arrived");
    ::rename(dir_.file("target.tmp").c_str(), target.c_str());
  });
  EXPECT_EQ(readFileAlloc(link), "arrived");
  writer.join();
}

// The logging half of the cases above, run in a child with QUARNIKS_LOG=warn.
TEST(DISABLED_FileIoLogChild, ReadMissingFile) {
  // The variable is set by runLogChild. Without it getenv returns null, from which no std::string
  // may be built, so this suite must be started through that helper.
  EXPECT_EQ(readFileAlloc(std::string(std::getenv("ORVANE_TEST_DIR")) + "/never"), std::nullopt);
}

TEST(DISABLED_FileIoLogChild, ReadArrivingFile) {
  const std::string dir = std::getenv("ORVANE_TEST_DIR");
  ASSERT_EQ(::symlink((dir + "/target").c_str(), (dir + "/link").c_str()), 0);
  std::thread writer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
    // A symbolic link appears in one step, so no temporary name is needed. Reading /dev/null ends
    // at once, hence the empty string expected below.
    ASSERT_EQ(::symlink("/dev/null", (dir + "/target").c_str()), 0);
  });
  EXPECT_EQ(readFileAlloc(dir + "/link"), std::string());
  writer.join();
}

// A directory (the read fails), a path past the limit and a path with a NUL byte.
TEST(DISABLED_FileIoLogChild, ReadHardFailures) {
  // A directory can be opened read-only, so no retry starts; the read that follows fails and gives
  // nothing.
  const std::string dir = std::getenv("ORVANE_TEST_DIR");
  EXPECT_EQ(readFileAlloc(dir), std::nullopt);
  // One byte past the 98301 that readFileAlloc accepts; it returns before any open.
  EXPECT_EQ(readFileAlloc(std::string(98302, 'a')), std::nullopt);
  EXPECT_EQ(readFileAlloc(dir + std::string("\0x", 2)), std::nullopt);
}

// GoogleTest skips DISABLED_ suites in a normal run, so these scenarios run only when asked for by
// full name. The name built here must match the suite and test exactly. The child works in the
// caller's directory, which lets the parent compose the paths it expects in the log.
ChildRun runLogChild(const std::string& test, const TempDir& dir) {
  return runLoggerScenario("DISABLED_FileIoLogChild." + test, test,
                           {"QUARNIKS_LOG=warn", "ORVANE_TEST_DIR=" + dir.path()});
}

TEST_F(FileIoTest, ReadFileAllocGivesNothingWithoutRetryForHardFailures) {
  // Every retry is logged: none of these was retried.
  auto hard = runLogChild("ReadHardFailures", dir_);
  // Expectations that fail inside the child show up here only as a non-zero exit code, so its
  // stderr is printed along with it.
  EXPECT_EQ(hard.exitCode, 0) << hard.err;
  EXPECT_EQ(countOccurrences(hard.err, "readFileAlloc retried"), 0) << hard.err;
}

TEST_F(FileIoTest, ReadFileAllocLogsItsRetriesOnce) {
  auto missing = runLogChild("ReadMissingFile", dir_);
  EXPECT_EQ(missing.exitCode, 0) << missing.err;
  EXPECT_EQ(countOccurrences(missing.err, "readFileAlloc retried"), 1) << missing.err;
  EXPECT_THAT(missing.err, HasSubstr("[WARN swarm]"));
  // The number counts retries and not opens: four attempts after the first failed open, five opens
  // in total.
  EXPECT_THAT(missing.err,
              HasSubstr(" readFileAlloc retried Linux open for " + dir_.file("never") + " (4 attempts)\n"));

  auto arriving = runLogChild("ReadArrivingFile", dir_);
  EXPECT_EQ(arriving.exitCode, 0) << arriving.err;
  // The number of attempts depends on timing, so the text searched for stops at the opening
  // parenthesis. The next check only excludes a used-up budget.
  EXPECT_EQ(countOccurrences(arriving.err, "readFileAlloc retried Linux open for " + dir_.file("link") + " ("), 1)
      << arriving.err;
  EXPECT_EQ(countOccurrences(arriving.err, "(32 attempts)"), 0) << arriving.err;
}

// ---------------------------------------------------------------------------------------------
// mkdirParents

TEST_F(FileIoTest, MkdirParentsCreatesMissingLevels) {
  struct Case {
    std::string name;
    std::string path;
  };
  // With "t/u/" the last "/" makes "t/u" a level of its own, so the final mkdir gets EEXIST, which
  // counts as success because a directory is there and no level failed. In "p//q" the prefix "p/"
  // gets EEXIST in the same way. The first three paths return before the walk.
  const Case kCases[] = {
      {"empty", ""},
      {"root", "/"},
      {"existing", dir_.path()},
      {"one level", dir_.file("one")},
      {"nested", dir_.file("a/b/c")},
      {"trailing slash", dir_.file("t/u/")},
      {"doubled slash", dir_.file("p//q")},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_THAT(mkdirParents(c.path), IsOk());
    // stat on an empty path fails with ENOENT, and nothing was to be created for it.
    if (!c.path.empty()) {
      struct stat st{};
      ASSERT_EQ(::stat(c.path.c_str(), &st), 0);
      EXPECT_TRUE(S_ISDIR(st.st_mode));
    }
  }
}

TEST_F(FileIoTest, MkdirParentsAppliesTheMode) {
  const std::string path = dir_.file("m/n");
  // The umask belongs to the whole process, so it is put back below. The check in between is an
  // EXPECT, because an ASSERT would return early and leave the umask at 0.
  const mode_t old = ::umask(0);
  EXPECT_THAT(mkdirParents(path, MkdirOptions{.mode = 0700}), IsOk());
  ::umask(old);
  struct stat st{};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(FileIoTest, MkdirParentsFailures) {
  const std::string file = dir_.write("file", "x");
  // mkdir reports EEXIST here, and the isDirectory check then tells the file from a directory.
  EXPECT_THAT(mkdirParents(file), ErrorIs(Error::MkdirFailed));  // a file is not a directory
  // The prefix "file" gets EEXIST and passes as present, so only the final level fails, with
  // ENOTDIR. With "/sub/leaf" the intermediate level fails as well.
  EXPECT_THAT(mkdirParents(file + "/sub"), ErrorIs(Error::MkdirFailed));
  EXPECT_THAT(mkdirParents(file + "/sub/leaf"), ErrorIs(Error::MkdirFailed));
  EXPECT_THAT(mkdirParents(std::string(98303, 'a')), ErrorIs(Error::PathTooLong));
  // The length is checked before bestEffort is looked at, so this failure is reported even then.
  EXPECT_THAT(mkdirParents(std::string(98303, 'a'), MkdirOptions{.bestEffort = true}), ErrorIs(Error::PathTooLong));
  // Best effort gives up quietly at the first level that cannot be made.
  EXPECT_THAT(mkdirParents(file + "/sub/leaf", MkdirOptions{.bestEffort = true}), IsOk());
  // Here the final level fails and not one inside the loop, which is the other place where
  // bestEffort turns a failure into success.
  EXPECT_THAT(mkdirParents(file + "/sub", MkdirOptions{.bestEffort = true}), IsOk());
}

// A level refused with EACCES while a concurrent creator makes the whole tree: the final EEXIST
// cannot be trusted.
int refuseLevelWhileAnotherCreatesTheTree(const char* path, mode_t mode) {
  const std::string_view p(path);
  const char* target = std::getenv("ORVANE_MKDIR_TARGET");
  // Matches the intermediate level only: the target ends in "/racy/leaf", so the final level goes
  // to the real mkdir and finds the directory already made.
  if (p.ends_with("/racy")) {
    std::filesystem::create_directories(target);
    // Set after create_directories, whose own system calls may change errno; makeLevel reads it as
    // soon as -1 is returned.
    errno = EACCES;
    return -1;
  }
  return ::mkdir(path, mode);
}

TEST_F(FileIoTest, MkdirParentsDoesNotTrustAFinalEexistAfterAMidFailure) {
  const std::string target = dir_.file("racy/leaf");
  ::setenv("ORVANE_MKDIR_TARGET", target.c_str(), 1);
  MkdirOptions options;
  options.makeDirForTesting = refuseLevelWhileAnotherCreatesTheTree;
  // The directory does exist at this point. The EACCES remembered from "racy" is what turns the
  // final EEXIST into a failure.
  EXPECT_THAT(mkdirParents(target, options), ErrorIs(Error::MkdirFailed));
  ::unsetenv("ORVANE_MKDIR_TARGET");
}

TEST_F(FileIoTest, MkdirParentsOfAPathWhoseParentExistsMakesOneLevel) {
  static std::vector<std::string> made;
  made.clear();
  MkdirOptions options;
  options.makeDirForTesting = [](const char* path, mode_t mode) {
    const int rc = ::mkdir(path, mode);
    // The walk calls the seam for the existing parents too, and these fail with EEXIST. Recording
    // only successes leaves the directories really made.
    if (rc == 0) made.emplace_back(path);
    return rc;
  };
  EXPECT_THAT(mkdirParents(dir_.file("last"), options), IsOk());
  EXPECT_THAT(made, testing::ElementsAre(dir_.file("last")));
}

TEST(DISABLED_FileIoLogChild, MkdirCases) {
  const std::string dir = std::getenv("ORVANE_TEST_DIR");
  const int fd = ::open((dir + "/file").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  ::close(fd);
  // "quiet" here and "best" below are markers: the parent test checks that neither word occurs in
  // the log, so the directory's own path must not contain them.
  EXPECT_THAT(mkdirParents(dir + "/quiet"), IsOk());
  EXPECT_THAT(mkdirParents(dir + "/file/sub/leaf"), ErrorIs(Error::MkdirFailed));
  EXPECT_THAT(mkdirParents(dir + "/file/best/leaf", MkdirOptions{.bestEffort = true}), IsOk());
  EXPECT_THAT(mkdirParents(std::string(98303, 'a')), ErrorIs(Error::PathTooLong));
  const std::string racy = dir + "/racy/leaf";
  ::setenv("ORVANE_MKDIR_TARGET", racy.c_str(), 1);
  MkdirOptions options;
  options.makeDirForTesting = refuseLevelWhileAnotherCreatesTheTree;
  EXPECT_THAT(mkdirParents(racy, options), ErrorIs(Error::MkdirFailed));
}

TEST_F(FileIoTest, MkdirParentsLogLines) {
  auto run = runLogChild("MkdirCases", dir_);
  ASSERT_EQ(run.exitCode, 0) << run.err;
  const std::string& err = run.err;
  const std::string file = dir_.file("file");
  EXPECT_THAT(err, HasSubstr("[WARN fs]"));
  EXPECT_THAT(err, testing::Not(HasSubstr("quiet")));
  EXPECT_THAT(err, testing::Not(HasSubstr("best")));
  // The prefix "file" itself logs nothing, since its EEXIST counts as present; the first failure
  // is one level further down.
  EXPECT_THAT(err, HasSubstr(" mkdirParents: intermediate mkdir failed errno=NOTDIR(20) at prefix=" + file +
                             "/sub\n"));
  EXPECT_THAT(err, HasSubstr("mkdirParents: final mkdir failed errno=NOTDIR(20) path=" + file +
                             "/sub/leaf (mid_failed=true)\n"));
  // The too-long line cannot fit a log line with its path, so the logger replaces it whole.
  EXPECT_EQ(countOccurrences(err, "[WARN fs]\x1b[0m [msg truncated]\n"), 1) << err;
  EXPECT_THAT(err, HasSubstr("mkdirParents: intermediate mkdir failed errno=ACCES(13) at prefix=" + dir_.file("racy") + "\n"));
  EXPECT_THAT(err, HasSubstr("mkdirParents: final EEXIST but mid failed errno=ACCES(13); not trusted: " +
                             dir_.file("racy/leaf") + "\n"));
  // Two lines come from "file/sub/leaf" and two from "racy/leaf". The success and the best-effort
  // call log nothing, and the replaced line has lost its prefix.
  EXPECT_EQ(countOccurrences(err, "mkdirParents:"), 4) << err;
}

// ---------------------------------------------------------------------------------------------
// Path texts

TEST(JoinPath, JoinsPartsWithoutDoublingTheSeparator) {
  struct Case {
    std::vector<std::string_view> parts;
    std::string_view want;
  };
  // In {"/", "b"} the first part is stripped to nothing and the seam puts the "/" back. In {"a",
  // "/"} the second part has nothing but separators, so only the seam's "/" is added. Separators
  // inside a part, as in "x//y", are left alone.
  const Case kCases[] = {
      {{"a", "b"}, "a/b"},
      {{"a/", "b"}, "a/b"},
      {{"a", "/b"}, "a/b"},
      {{"a//", "//b"}, "a/b"},
      {{"/", "b"}, "/b"},
      {{"/root", "x", "y", "z"}, "/root/x/y/z"},
      {{"a", "", "c"}, "a/c"},
      {{"", "b"}, "b"},
      {{"a", "b/"}, "a/b/"},
      {{"a", "/"}, "a/"},
      {{"a\\", "b"}, "a\\/b"},
      {{"x//y", "z"}, "x//y/z"},
      {{"", ""}, ""},
  };
  for (const Case& c : kCases) {
    // Views not filled by the copy stay empty, and joinPathParts skips empty parts; a case may
    // therefore have two to four parts, but no more than four.
    std::string_view p[4] = {};
    std::copy(c.parts.begin(), c.parts.end(), p);
    SCOPED_TRACE(std::string(c.want));
    EXPECT_EQ(joinPathParts(p[0], p[1], p[2], p[3]), c.want);
  }
  EXPECT_EQ(joinPathZ("dir/", "name"), "dir//name");
  EXPECT_EQ(joinPathZ("dir", "name"), "dir/name");
  // An empty directory still gets its separator, so the result is an absolute path; joinPathParts
  // would give just "n".
  EXPECT_STREQ(joinPathZ("", "n").c_str(), "/n");
}

// ---------------------------------------------------------------------------------------------
// Directory listing

std::map<std::string, bool> listAll(const std::string& path) {
  // Names are copied into the map, because an entry's view is valid only until the next
  // nextDirEntry call. The map also makes comparisons independent of the order the system lists
  // in.
  std::map<std::string, bool> entries;
  DirIterator it = openDirIterator(path.c_str());
  EXPECT_TRUE(it.valid()) << path;
  while (auto entry = nextDirEntry(it)) entries.emplace(std::string(entry->name), entry->isDirectory);
  return entries;
}

TEST_F(FileIoTest, DirIteratorListsEntriesWithTheirKind) {
  dir_.write("file", "x");
  ASSERT_EQ(makeDir(dir_.file("sub").c_str()), 0);
  ASSERT_EQ(::symlink(dir_.file("sub").c_str(), dir_.file("link").c_str()), 0);
  // This file is really created, but its name is not valid UTF-8, so it is absent from the
  // expected entries; the accented name after it is valid and is listed.
  dir_.write("bad\xff", "x");
  dir_.write("caf\xc3\xa9", "x");
  const std::map<std::string, bool> want = {
      {".", true}, {"..", true}, {"file", false}, {"sub", true}, {"link", false}, {"caf\xc3\xa9", false}};
  EXPECT_EQ(listAll(dir_.path()), want);
  EXPECT_EQ(listAll(dir_.path() + "///"), want);
}

TEST_F(FileIoTest, DirIteratorOfTheRootAndOfUnlistablePaths) {
  const auto root = listAll("/");
  EXPECT_EQ(listAll(""), root);
  EXPECT_EQ(listAll("///"), root);
  // Shows that the real root was listed; three equal but empty maps would satisfy the comparisons
  // above.
  EXPECT_TRUE(root.contains("tmp"));

  for (const std::string& path : {dir_.file("missing"), dir_.write("file", "x"), std::string("\xff")}) {
    DirIterator it = openDirIterator(path.c_str());
    EXPECT_FALSE(it.valid()) << path;
    // An iterator without a directory may still be asked for entries: it answers with none.
    EXPECT_EQ(nextDirEntry(it), std::nullopt);
  }
}

TEST_F(FileIoTest, DirIteratorMovesItsListing) {
  DirIterator first = openDirIterator(dir_.path().c_str());
  DirIterator second = std::move(first);
  // Reading the moved-from iterator is intended: the move sets its pointer to null, so the
  // directory is closed once, by the second iterator.
  EXPECT_FALSE(first.valid());
  ASSERT_TRUE(second.valid());
  int n = 0;
  while (nextDirEntry(second)) ++n;
  EXPECT_EQ(n, 2);
}

}  // namespace
}  // namespace engine::support
