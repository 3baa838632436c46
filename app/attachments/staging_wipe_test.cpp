// Display names are wiped before their memory is given back: every heap block the admission and
// the release give back is searched for a name that was admitted (the sanitizer's free hook sees
// each block whole before it goes).
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "app/attachments/staging.h"
#include "tests/support/freed_heap_blocks.h"
#include "tests/support/temp_dir.h"

#if defined(__SANITIZE_ADDRESS__)
namespace app::attachments {
namespace {

using testing_support::heapBlocksLeftHolding;

// Short enough to live inside the string object itself, not in a block of its own. The search
// skips its first byte, which a string moved from overwrites with its terminator.
constexpr char kName[] = "Qz7memo.txt";
constexpr std::string_view kSought(kName + 1, sizeof kName - 2);

TEST(StagingWipe, AnAdmittedNameLeavesNoCopyInMemoryGivenBack) {
  testing_support::TempDir tmp;
  const int dir = ::open(tmp.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(dir, 0);
  StagingTable table;
  table.io = posixStoreIo();
  table.directory = dir;
  const OfferedFile files[] = {{kName, 4}, {"other.bin", 2}};
  std::expected<std::uint64_t, Error> key = std::unexpected(Error::OutOfMemory);
  EXPECT_EQ(heapBlocksLeftHolding(kSought, [&] { key = admitTransferBatch(table, files, true, std::nullopt); }), 0)
      << "the admission gave back memory that still held the name";
  ASSERT_TRUE(key.has_value());
  std::expected<bool, Error> released(false);
  EXPECT_EQ(heapBlocksLeftHolding(kSought, [&] { released = releaseStagedBatch(table, *key); }), 0)
      << "the release gave back memory that still held the name";
  EXPECT_TRUE(released.value_or(false));
  ::close(dir);
}

}  // namespace
}  // namespace app::attachments
#endif
