// Folder listings on the real file system: every way through a listing gives back the stream and
// descriptor it opened, so a process that lists folders all its life holds no more of them.
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "app/base/io.h"
#include "tests/support/open_descriptors.h"
#include "tests/support/temp_dir.h"

namespace app {
namespace {

TEST(FolderListing, EveryListingGivesItsDescriptorBack) {
  testing_support::TempDir tmp;
  std::filesystem::create_directories(tmp.path() + "/full/sub");
  std::ofstream(tmp.path() + "/full/a") << "a";
  std::filesystem::create_directories(tmp.path() + "/empty");
  const IoInterface io = posixStoreIo();
  const struct {
    const char* folder;
    int entries;
  } cases[] = {{"full", 2}, {"empty", 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.folder);
    int dir = -1;
    ASSERT_EQ(io.operations->openDirectoryAt(io.context, kIoCurrentDirectory, Text(tmp.path() + "/" + c.folder), &dir),
              PlatformError::Success);
    const std::size_t before = testing_support::openDescriptorCount();
    for (int round = 0; round < 3; ++round) {
      int seen = 0;
      EXPECT_EQ(io.operations->listAt(io.context, dir, [](void* user, Text, EntryKind) { ++*static_cast<int*>(user); },
                                      &seen),
                PlatformError::Success);
      EXPECT_EQ(seen, c.entries);
    }
    EXPECT_EQ(testing_support::openDescriptorCount(), before);
    EXPECT_EQ(io.operations->close(io.context, dir), PlatformError::Success);
  }
}

}  // namespace
}  // namespace app
