/*
 * Fills a temporary folder with files, a folder and a link under matching and nearly matching
 * names, sweeps it once with one store's pattern, and then checks entry by entry what is left. A
 * second test covers a folder that was never opened.
 */
#include "app/stores/store_temp_sweep.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "tests/support/temp_dir.h"

namespace app {
namespace {

using testing_support::TempDir;

enum class Make { file, folder, link };

// The removed field is the expected outcome, used after the sweep to decide whether the entry must
// be gone.
struct SweepCase {
  const char* name;
  Make make;
  bool removed;
};

// The pattern of one store, against names of other stores, near misses and entries that are
// not regular files.
constexpr SweepCase kCases[] = {
    {".workbench-history.0123456789abcdef.tmp", Make::file, true},
    {".workbench-history.fedcba9876543210.tmp", Make::file, true},
    {".workbench-history.0123456789ABCDEF.tmp", Make::file, false},  // upper-case digits
    {".workbench-history.0123456789abcde.tmp", Make::file, false},   // 15 digits
    {".workbench-history.0123456789abcdef0.tmp", Make::file, false}, // 17 digits
    {".workbench-history.recovery.0123456789abcdef.tmp", Make::file, false},
    {".workbench-history.recovery.0123456789abcdef.bak", Make::file, false},
    {".workbench-history.0123456789abcdef.bak", Make::file, false},
    {".models.0123456789abcdef.tmp", Make::file, false},
    {"workbench-history.store", Make::file, false},
    {".workbench-history.1111111111111111.tmp", Make::folder, false},
    {".workbench-history.2222222222222222.tmp", Make::link, false},
};

TEST(StoreTempSweep, RemovesOnlyRegularFilesOfItsOwnPattern) {
  TempDir tmp;
  TempDir outside;
  // The link's target lies in another folder, so its bytes can be checked apart from the swept
  // entries.
  const std::string target = outside.write("kept", "bytes a link points at");
  for (const SweepCase& c : kCases) {
    const std::string path = tmp.file(c.name);
    switch (c.make) {
      case Make::file: tmp.write(c.name, "temporary bytes"); break;
      case Make::folder: ASSERT_EQ(::mkdir(path.c_str(), 0700), 0); break;
      case Make::link: ASSERT_EQ(::symlink(target.c_str(), path.c_str()), 0); break;
    }
  }
  const IoInterface io = posixStoreIo();
  int folder = -1;
  ASSERT_EQ(io.operations->openDirectoryAt(io.context, kIoCurrentDirectory, Text(tmp.path()), &folder),
            PlatformError::Success);
  // Only the first two rows are regular files with the full pattern, hence 2.
  EXPECT_EQ(sweepStoreTemporaries(io, folder, ".workbench-history.", ".tmp"), 2u);
  ::close(folder);
  for (const SweepCase& c : kCases) {
    struct stat st {};
    // lstat looks at the link itself; stat would follow it and report on the target instead.
    const bool present = ::lstat(tmp.file(c.name).c_str(), &st) == 0;
    EXPECT_EQ(present, !c.removed) << c.name;
  }
  EXPECT_EQ(TempDir::read(target), "bytes a link points at");
}

TEST(StoreTempSweep, AFolderThatCannotBeListedRemovesNothing) {
  // A negative descriptor returns 0 before the io is called.
  EXPECT_EQ(sweepStoreTemporaries(posixStoreIo(), -1, ".models.", ".tmp"), 0u);
}

}  // namespace
}  // namespace app
