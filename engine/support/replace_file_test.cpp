#include "engine/support/replace_file.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "engine/support/file_io.h"
#include "tests/support/matchers.h"
#include "tests/support/temp_dir.h"

namespace engine::support {
namespace {

using testing_support::TempDir;

struct stat statOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st;
}

struct stat lstatOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st;
}

// Names in the folder that look like our temp siblings.
std::vector<std::string> tempLeftovers(const std::string& folder) {
  std::vector<std::string> found;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    const std::string name = entry.path().filename().string();
    if (name.find(".quarniks-tmp-") != std::string::npos) found.push_back(name);
  }
  return found;
}

class ReplaceFileTest : public ::testing::Test {
 protected:
  void SetUp() override { oldMask_ = ::umask(022); }
  void TearDown() override { ::umask(oldMask_); }
  TempDir dir_;
  mode_t oldMask_ = 0;
};

TEST_F(ReplaceFileTest, CreatesAMissingFileWithTheCallersMode) {
  const std::string path = dir_.file("new.json");
  for (const mode_t mode : {mode_t{0644}, mode_t{0600}}) {
    SCOPED_TRACE(mode);
    std::filesystem::remove(path);
    ReplaceOptions options;
    options.createMode = mode;
    auto written = replaceUserFile(path, "{}\n", options);
    ASSERT_THAT(written, IsOk());
    EXPECT_EQ(written->method, ReplaceMethod::Created);
    EXPECT_EQ(TempDir::read(path), "{}\n");
    EXPECT_EQ(statOf(path).st_mode & 07777, mode);
  }
  EXPECT_THAT(tempLeftovers(dir_.path()), ::testing::IsEmpty());
}

// The two ways to the temp sibling: an unnamed file linked under its name, and, where the
// file system refuses unnamed files, the name created at once.
struct TempWay {
  const char* name;
  bool refuseAnonymous;
};
constexpr TempWay kTempWays[] = {{"unnamed temp", false}, {"named temp", true}};

TEST_F(ReplaceFileTest, ReplacesARegularFileThroughATempSibling) {
  for (const TempWay& way : kTempWays) {
    SCOPED_TRACE(way.name);
    const std::string path = dir_.write("settings.json", "old content that is longer");
    const ino_t oldInode = statOf(path).st_ino;
    std::string tempSeen;
    ReplaceOptions options;
    options.refuseAnonymousTempForTesting = way.refuseAnonymous;
    options.beforeRenameForTesting = [&](std::string_view temp) {
      tempSeen = temp;
      EXPECT_EQ(TempDir::read(std::string(temp)), "new");
      EXPECT_EQ(statOf(std::string(temp)).st_nlink, 1u);
      return true;
    };
    auto written = replaceUserFile(path, "new", options);
    ASSERT_THAT(written, IsOk());
    EXPECT_EQ(written->method, ReplaceMethod::Renamed);
    EXPECT_EQ(TempDir::read(path), "new");
    const struct stat after = statOf(path);
    EXPECT_NE(after.st_ino, oldInode);
    EXPECT_EQ(after.st_mode & 07777, 0644u);
    // The returned identity is the final file's.
    EXPECT_EQ(written->inode, after.st_ino);
    EXPECT_EQ(written->device, after.st_dev);
    EXPECT_EQ(written->size, 3u);
    EXPECT_EQ(written->mtimeNs,
              static_cast<Int128>(after.st_mtim.tv_sec) * 1000000000 + after.st_mtim.tv_nsec);
    // "." + base name + ".quarniks-tmp-" + 12 lower-case hex digits, beside the target.
    EXPECT_THAT(tempSeen, ::testing::MatchesRegex(dir_.path() +
                                                  "/\\.settings\\.json\\.quarniks-tmp-[0-9a-f]{12}"));
    EXPECT_THAT(tempLeftovers(dir_.path()), ::testing::IsEmpty());
  }
}

TEST_F(ReplaceFileTest, KeepsModeOwnerAndGroup) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving a file away needs root";
  const std::string path = dir_.write("owned.txt", "old");
  ASSERT_EQ(::chown(path.c_str(), 4242, 4343), 0);
  ASSERT_EQ(::chmod(path.c_str(), 0640), 0);
  auto written = replaceUserFile(path, "new");
  ASSERT_THAT(written, IsOk());
  EXPECT_EQ(written->method, ReplaceMethod::Renamed);
  const struct stat after = statOf(path);
  EXPECT_EQ(after.st_mode & 07777, 0640u);
  EXPECT_EQ(after.st_uid, 4242u);
  EXPECT_EQ(after.st_gid, 4343u);
}

TEST_F(ReplaceFileTest, AnInterruptedReplacementLeavesTheOldFileWhole) {
  for (const TempWay& way : kTempWays) {
    SCOPED_TRACE(way.name);
    const std::string path = dir_.write("keep.json", "{\"a\":1}\n");
    const ino_t oldInode = statOf(path).st_ino;
    bool tempWasComplete = false;
    ReplaceOptions options;
    options.refuseAnonymousTempForTesting = way.refuseAnonymous;
    options.beforeRenameForTesting = [&](std::string_view temp) {
      tempWasComplete = TempDir::read(std::string(temp)) == "{\"a\":2}\n";
      return false;  // the process dies here
    };
    EXPECT_THAT(replaceUserFile(path, "{\"a\":2}\n", options), ErrorIs(Error::WriteFailed));
    EXPECT_TRUE(tempWasComplete);
    EXPECT_EQ(TempDir::read(path), "{\"a\":1}\n");
    EXPECT_EQ(statOf(path).st_ino, oldInode);
    EXPECT_THAT(tempLeftovers(dir_.path()), ::testing::IsEmpty());
  }
}

// Version k of a file: its number, 16 KiB of one letter, and its number again.
std::string versionText(unsigned k) {
  return "version " + std::to_string(k) + "\n" + std::string(16384, static_cast<char>('a' + k % 26)) + "\nend " +
         std::to_string(k) + "\n";
}

bool isWholeVersion(const std::string& text) {
  unsigned k = 0;
  if (std::sscanf(text.c_str(), "version %u\n", &k) != 1) return false;
  return text == versionText(k);
}

// Stops the process and tells whether it may be between the link of its temp sibling and the
// rename: stopped right after linkat, or in user code, where it may be just past it. A stop
// takes effect when a system call returns, so /proc/<pid>/syscall names the call just made
// ("-1" in user code). Between the two the writer notes the name on the heap, which may grow or
// shrink it (brk, mmap and the like), and a stop inside the rename, waiting on a busy disk,
// comes before the rename is made.
bool stoppedWhereANameMayBeLeft(pid_t pid) {
  if (::kill(pid, SIGSTOP) != 0) return true;
  int status = 0;
  if (::waitpid(pid, &status, WUNTRACED) != pid || !WIFSTOPPED(status)) return true;
  const std::string call = TempDir::read("/proc/" + std::to_string(pid) + "/syscall");
  const std::string number = call.substr(0, call.find(' '));
  if (number.empty() || number == "-1" || number == "running") return true;
  for (const long between : {SYS_linkat, SYS_rename, SYS_renameat, SYS_renameat2, SYS_brk, SYS_mmap, SYS_munmap,
                             SYS_mremap, SYS_madvise})
    if (number == std::to_string(between)) return true;
  return false;
}

TEST_F(ReplaceFileTest, AWriterKilledAtRandomMomentsLeavesOneWholeVersionAndNoTemp) {
  // Killed anywhere but between the link and the rename of its temp sibling (a name that
  // exists for one system call), a writer leaves no name behind.
  const std::string path = dir_.write("state.json", versionText(0));
  std::mt19937 rng(std::random_device{}());
  for (int round = 0; round < 40; ++round) {
    SCOPED_TRACE(round);
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t child = ::fork();
    if (child == 0) {
      ::close(ready[0]);
      for (unsigned k = 1;; ++k) {
        if (!replaceUserFile(path, versionText(k))) ::_exit(3);
        if (k == 1) (void)!::write(ready[1], "x", 1);
      }
    }
    ::close(ready[1]);
    char c = 0;
    ASSERT_EQ(::read(ready[0], &c, 1), 1) << "the writer did not finish its first replacement";
    ::close(ready[0]);
    // A random moment in the following replacements; another one while the writer may be
    // past its link.
    ::usleep(static_cast<useconds_t>(rng() % 3000));
    while (stoppedWhereANameMayBeLeft(child)) {
      ASSERT_EQ(::kill(child, SIGCONT), 0);
      ::usleep(static_cast<useconds_t>(rng() % 500));
    }
    ASSERT_EQ(::kill(child, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "the writer ended by itself: " << status;
    EXPECT_TRUE(isWholeVersion(TempDir::read(path)));
    EXPECT_THAT(tempLeftovers(dir_.path()), ::testing::IsEmpty());
  }
}

// Sets a file's modification time `seconds` into the past, as if that much time had gone by.
void ageBy(const std::string& path, int seconds) {
  struct timespec now {};
  ::clock_gettime(CLOCK_REALTIME, &now);
  const struct timespec times[2] = {now, {now.tv_sec - seconds, now.tv_nsec}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

TEST_F(ReplaceFileTest, StaleTempSiblingsOfKilledWritersAreRemovedByTheNextReplacement) {
  // Killed at truly random moments, a writer sometimes dies between the link and the rename;
  // once its temp sibling is a minute old, the next replacement of the file removes it.
  const std::string path = dir_.write("state.json", versionText(0));
  // A sibling that is certainly stale, whether or not a kill below leaves one.
  const std::string planted = dir_.write(".state.json.quarniks-tmp-0123456789ab", "torn");
  std::mt19937 rng(std::random_device{}());
  for (int round = 0; round < 40; ++round) {
    SCOPED_TRACE(round);
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t child = ::fork();
    if (child == 0) {
      ::close(ready[0]);
      for (unsigned k = 1;; ++k) {
        if (!replaceUserFile(path, versionText(k))) ::_exit(3);
        if (k == 1) (void)!::write(ready[1], "x", 1);
      }
    }
    ::close(ready[1]);
    char c = 0;
    ASSERT_EQ(::read(ready[0], &c, 1), 1) << "the writer did not finish its first replacement";
    ::close(ready[0]);
    ::usleep(static_cast<useconds_t>(rng() % 3000));
    ASSERT_EQ(::kill(child, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "the writer ended by itself: " << status;
    for (const std::string& name : tempLeftovers(dir_.path())) ageBy(dir_.file(name), 120);
  }
  // What the next writer must leave alone: a young sibling (a replacement in flight elsewhere),
  // another file's sibling, and names outside the pattern.
  dir_.write(".state.json.quarniks-tmp-aaaaaaaaaaaa", "in flight");
  const std::string other = dir_.write(".other.json.quarniks-tmp-bbbbbbbbbbbb", "other");
  const std::string unlike = dir_.write(".state.json.quarniks-tmp-NOTHEXNOTHEX", "x");
  for (const std::string& kept : {other, unlike}) ageBy(kept, 120);

  ASSERT_TRUE(replaceUserFile(path, versionText(99)).has_value());
  EXPECT_EQ(TempDir::read(path), versionText(99));
  EXPECT_NE(::access(planted.c_str(), F_OK), 0);
  EXPECT_THAT(tempLeftovers(dir_.path()),
              ::testing::UnorderedElementsAre(".state.json.quarniks-tmp-aaaaaaaaaaaa",
                                              ".other.json.quarniks-tmp-bbbbbbbbbbbb",
                                              ".state.json.quarniks-tmp-NOTHEXNOTHEX"));
}

TEST_F(ReplaceFileTest, ALinkStaysALinkAndTheWorkHappensBesideItsTarget) {
  std::filesystem::create_directory(dir_.file("real"));
  const std::string target = dir_.write("real/settings.json", "old");
  const std::string link = dir_.file("link.json");
  ASSERT_EQ(::symlink("real/settings.json", link.c_str()), 0);

  std::string tempSeen;
  ReplaceOptions options;
  options.beforeRenameForTesting = [&](std::string_view temp) {
    tempSeen = temp;
    return true;
  };
  auto written = replaceUserFile(link, "new", options);
  ASSERT_THAT(written, IsOk());
  EXPECT_EQ(written->method, ReplaceMethod::Renamed);
  EXPECT_TRUE(S_ISLNK(lstatOf(link).st_mode));
  EXPECT_EQ(TempDir::read(target), "new");
  EXPECT_EQ(written->targetPath, std::filesystem::canonical(target).string());
  EXPECT_EQ(std::filesystem::path(tempSeen).parent_path(), std::filesystem::canonical(dir_.file("real")));
}

TEST_F(ReplaceFileTest, ALinkToNothingCreatesItsTarget) {
  const std::string link = dir_.file("dangling.json");
  ASSERT_EQ(::symlink("made.json", link.c_str()), 0);
  auto written = replaceUserFile(link, "x");
  ASSERT_THAT(written, IsOk());
  EXPECT_EQ(written->method, ReplaceMethod::Created);
  EXPECT_TRUE(S_ISLNK(lstatOf(link).st_mode));
  EXPECT_EQ(TempDir::read(dir_.file("made.json")), "x");
}

TEST_F(ReplaceFileTest, AHardLinkedFileIsWrittenInPlace) {
  const std::string path = dir_.write("a.txt", "a much longer old content");
  const std::string other = dir_.file("b.txt");
  ASSERT_EQ(::link(path.c_str(), other.c_str()), 0);
  const ino_t inode = statOf(path).st_ino;
  bool seamCalled = false;
  ReplaceOptions options;
  options.beforeRenameForTesting = [&](std::string_view) { return seamCalled = true; };
  auto written = replaceUserFile(path, "short", options);
  ASSERT_THAT(written, IsOk());
  EXPECT_EQ(written->method, ReplaceMethod::InPlace);
  EXPECT_FALSE(seamCalled);
  EXPECT_EQ(statOf(path).st_ino, inode);
  EXPECT_EQ(TempDir::read(path), "short");
  EXPECT_EQ(TempDir::read(other), "short");
}

TEST_F(ReplaceFileTest, AFileWithExtendedAttributesIsWrittenInPlaceAndKeepsThem) {
  const std::string path = dir_.write("attr.txt", "old");
  if (::setxattr(path.c_str(), "user.orvane", "1", 1, 0) != 0) {
    GTEST_SKIP() << "this file system refuses user attributes";
  }
  auto written = replaceUserFile(path, "new");
  ASSERT_THAT(written, IsOk());
  EXPECT_EQ(written->method, ReplaceMethod::InPlace);
  EXPECT_EQ(TempDir::read(path), "new");
  char value[4] = {};
  EXPECT_EQ(::getxattr(path.c_str(), "user.orvane", value, sizeof value), 1);
}

TEST_F(ReplaceFileTest, ExclusiveCreationRefusesAnExistingFile) {
  const std::string path = dir_.write("there.txt", "old");
  ReplaceOptions exclusive;
  exclusive.exclusive = true;
  EXPECT_THAT(replaceUserFile(path, "new", exclusive), ErrorIs(Error::WriteFailed));
  EXPECT_EQ(TempDir::read(path), "old");
  const std::string fresh = dir_.file("fresh.txt");
  EXPECT_THAT(replaceUserFile(fresh, "new", exclusive), IsOk());
  EXPECT_EQ(TempDir::read(fresh), "new");
}

TEST_F(ReplaceFileTest, RefusesWhatCannotHoldTheBytes) {
  std::filesystem::create_directory(dir_.file("folder"));
  EXPECT_THAT(replaceUserFile(dir_.file("folder"), "x"), ErrorIs(Error::WriteFailed));
  EXPECT_THAT(replaceUserFile(dir_.file("missing/parent.txt"), "x"), ErrorIs(Error::WriteFailed));
  EXPECT_THAT(replaceUserFile(std::string(kMaxPathBytes, 'a'), "x"), ErrorIs(Error::PathTooLong));
  EXPECT_THAT(replaceUserFile("", "x"), ErrorIs(Error::WriteFailed));
}

TEST(ReplaceByRenameAllowedTest, TakesTheRenameOnlyWhenNothingIsLost) {
  struct Case {
    const char* name;
    ReplaceTargetFacts facts;
    bool want;
  };
  const ReplaceTargetFacts mine{.mode = S_IFREG | 0644, .links = 1, .owner = 1000,
                                .hasExtendedAttributes = false, .folderWritable = true,
                                .effectiveUser = 1000};
  auto with = [&](auto change) {
    ReplaceTargetFacts f = mine;
    change(f);
    return f;
  };
  const Case cases[] = {
      {"own regular file", mine, true},
      {"root replaces anyone's", with([](auto& f) { f.owner = 7; f.effectiveUser = 0; }), true},
      {"someone else's file", with([](auto& f) { f.owner = 7; }), false},
      {"two links", with([](auto& f) { f.links = 2; }), false},
      {"extended attributes", with([](auto& f) { f.hasExtendedAttributes = true; }), false},
      {"read-only folder", with([](auto& f) { f.folderWritable = false; }), false},
      {"a device", with([](auto& f) { f.mode = S_IFCHR | 0666; }), false},
      {"a pipe", with([](auto& f) { f.mode = S_IFIFO | 0644; }), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(replaceByRenameAllowed(c.facts), c.want);
  }
}

}  // namespace
}  // namespace engine::support
