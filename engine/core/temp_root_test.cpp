/*
 * Runs the temp root functions against real directories: creation, release, the sweep of abandoned
 * roots, and the candidate list and random names they build on. The tests that touch the disk each
 * work inside their own TempDir, so a count of its entries shows exactly what was left behind. A
 * created root is handed back by moving it into releaseRuntimeTempRoot, so a test that needs its
 * path afterwards copies the path first. Links to outside files are planted in the doomed folders
 * to show that removal does not follow them.
 */
#include "engine/core/temp_root.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support/matchers.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"

namespace engine::core {
namespace {

namespace fs = std::filesystem;
using testing_support::ErrorIs;
using testing_support::IsOk;
using testing_support::ScopedEnv;
using testing_support::TempDir;

// The prefix has 17 characters, so a root name has exactly 49; uppercase hex digits are refused.
bool isRootName(std::string_view name) {
  constexpr std::string_view kPrefix = "sorvik-duvadavaz-";
  if (name.size() != kPrefix.size() + 32 || !name.starts_with(kPrefix)) return false;
  for (char c : name.substr(kPrefix.size())) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// Counts direct children only, so a whole root counts as one.
std::size_t entriesIn(const std::string& path) {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(path)) ++n;
  return n;
}

TEST(TempRootTest, MakesAPrivateRandomlyNamedDirectoryAndRemovesItWhole) {
  TempDir base;
  const std::vector<std::string> candidates{base.path()};
  auto root = createRuntimeTempRoot(candidates);
  ASSERT_THAT(root, IsOk());
  const std::string path = (*root)->path;
  EXPECT_EQ(path, base.path() + "/" + (*root)->name);
  EXPECT_TRUE(isRootName((*root)->name)) << (*root)->name;
  // lstat does not follow links, so a link to a directory would fail the S_ISDIR check.
  struct stat st {};
  ASSERT_EQ(::lstat(path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  // The 07777 mask also covers the setuid, setgid and sticky bits, so none of them may be set.
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  EXPECT_EQ(st.st_uid, ::geteuid());

  const std::string target = base.write("target.txt", "kept");
  fs::create_directories(path + "/staged/deeper");
  fs::create_symlink(target, path + "/staged/link");
  // This link points back at the root's own parent; a removal that followed it would delete
  // target.txt too.
  fs::create_symlink(base.path(), path + "/base-link");
  releaseRuntimeTempRoot(std::move(*root));
  // symlink_status looks at the entry itself, so even a dangling link left at this path would
  // count as existing.
  EXPECT_FALSE(fs::exists(fs::symlink_status(path)));
  EXPECT_EQ(TempDir::read(target), "kept");
  // The one entry left is target.txt.
  EXPECT_EQ(entriesIn(base.path()), 1u);
}

// Sets a folder's modification time `seconds` into the past.
void ageBy(const std::string& path, int seconds) {
  struct timespec now {};
  ::clock_gettime(CLOCK_REALTIME, &now);
  // The first element is the access time, the second the modification time; only the second goes
  // back.
  const struct timespec times[2] = {now, {now.tv_sec - seconds, now.tv_nsec}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

TEST(TempRootTest, TheSweepRemovesOnlyRootsThatNoLiveRuntimeHolds) {
  TempDir base;
  const std::vector<std::string> candidates{base.path()};
  auto live = createRuntimeTempRoot(candidates);
  ASSERT_THAT(live, IsOk());
  // With the live root as old as the abandoned ones, its age cannot be what spares it.
  ageBy((*live)->path, 120);
  // Left by a process that died: no lock on it. One with content, one empty, one young.
  const std::string abandoned = base.file("sorvik-duvadavaz-0123456789abcdef0123456789abcdef");
  fs::create_directories(abandoned + "/activation-x");
  const std::string outside = base.write("outside.txt", "kept");
  fs::create_symlink(outside, abandoned + "/activation-x/link");
  // Ageing comes after the link is made, because adding an entry renews a folder's modification
  // time.
  ageBy(abandoned + "/activation-x", 120);
  ageBy(abandoned, 120);
  const std::string empty = base.file("sorvik-duvadavaz-ffffffffffffffffffffffffffffffff");
  fs::create_directory(empty);
  ageBy(empty, 120);
  const std::string young = base.file("sorvik-duvadavaz-eeeeeeeeeeeeeeeeeeeeeeeeeeeeeeee");
  fs::create_directory(young);
  // Old and unlocked like the others, so only its name, with no 32 hex digits, keeps it from the
  // sweep.
  const std::string unlike = base.file("sorvik-duvadavaz-notours");
  fs::create_directory(unlike);
  ageBy(unlike, 120);

  sweepAbandonedTempRoots(candidates);
  EXPECT_FALSE(fs::exists(fs::symlink_status(abandoned)));
  EXPECT_FALSE(fs::exists(fs::symlink_status(empty)));
  EXPECT_EQ(TempDir::read(outside), "kept");
  EXPECT_TRUE(fs::exists((*live)->path)) << "a live Runtime's root was swept";
  EXPECT_TRUE(fs::exists(young)) << "a root between its mkdir and its lock was swept";
  EXPECT_TRUE(fs::exists(unlike));
  releaseRuntimeTempRoot(std::move(*live));
}

TEST(TempRootTest, TwoRootsAreTwoDirectories) {
  TempDir base;
  // The trailing slash must not turn into a double slash in the root's path.
  const std::vector<std::string> candidates{base.path() + "/"};
  auto first = createRuntimeTempRoot(candidates);
  auto second = createRuntimeTempRoot(candidates);
  ASSERT_THAT(first, IsOk());
  ASSERT_THAT(second, IsOk());
  EXPECT_NE((*first)->name, (*second)->name);
  EXPECT_EQ((*first)->path, base.path() + "/" + (*first)->name);
  EXPECT_EQ(entriesIn(base.path()), 2u);
  releaseRuntimeTempRoot(std::move(*first));
  releaseRuntimeTempRoot(std::move(*second));
  EXPECT_EQ(entriesIn(base.path()), 0u);
}

TEST(TempRootTest, UnavailableCandidatesAreSkippedAndTheLastErrorStands) {
  TempDir base;
  const std::string file = base.write("a-file", "x");
  // The three unusable entries stand before the good one, so success proves that each was passed
  // over.
  const std::vector<std::string> candidates{base.file("missing"), "relative/dir", file, base.path()};
  auto root = createRuntimeTempRoot(candidates);
  ASSERT_THAT(root, IsOk());
  EXPECT_EQ(fs::path((*root)->path).parent_path(), fs::path(base.path()));
  releaseRuntimeTempRoot(std::move(*root));

  const std::vector<std::string> none{base.file("missing"), file};
  EXPECT_THAT(createRuntimeTempRoot(none), ErrorIs(Error::CandidateUnavailable));
  EXPECT_THAT(createRuntimeTempRoot({}), ErrorIs(Error::CandidateUnavailable));
  // Only a-file remains: the failed attempts left nothing behind.
  EXPECT_EQ(entriesIn(base.path()), 1u);
}

TEST(TempRootTest, ADirectoryThatIsNotPrivateIsRemovedAndRefused) {
  TempDir base;
  const std::vector<std::string> candidates{base.path()};
  // A umask that takes the owner's write bit leaves mode 0500: not the 0700 the root needs.
  const mode_t old = ::umask(0277);
  // The umask belongs to the whole process, so it is changed for this one call and put back at
  // once.
  auto root = createRuntimeTempRoot(candidates);
  ::umask(old);
  EXPECT_THAT(root, ErrorIs(Error::CoreError));
  EXPECT_EQ(entriesIn(base.path()), 0u);
}

TEST(TempRootTest, CandidatesAreTmpdirThenTmpWithoutRepeats) {
  struct Case {
    const char* tmpdir;
    std::vector<std::string> want;
  };
  // Repeats are judged by text: "/tmp/" and "/tmp" both stay. An empty TMPDIR counts as unset.
  const Case cases[] = {
      {"/var/scratch", {"/var/scratch", "/tmp"}},
      {"/tmp", {"/tmp"}},
      {"/tmp/", {"/tmp/", "/tmp"}},
      {"", {"/tmp"}},
      {nullptr, {"/tmp"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tmpdir == nullptr ? "unset" : c.tmpdir);
    ScopedEnv env("TMPDIR", c.tmpdir);
    EXPECT_EQ(runtimeTempRootCandidates(), c.want);
  }
}

TEST(TempRootTest, RandomNamesAreThePrefixAnd32HexDigits) {
  auto a = makeRandomHexName("sorvik-duvadavaz-");
  auto b = makeRandomHexName("sorvik-duvadavaz-");
  ASSERT_THAT(a, IsOk());
  ASSERT_THAT(b, IsOk());
  EXPECT_TRUE(isRootName(*a)) << *a;
  EXPECT_NE(*a, *b);
  // An empty prefix is allowed and leaves just the 32 digits.
  EXPECT_THAT(makeRandomHexName(""), testing_support::IsOkAndHolds(testing::SizeIs(32)));
}

}  // namespace
}  // namespace engine::core
