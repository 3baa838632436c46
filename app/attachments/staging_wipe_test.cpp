// Display names are wiped before their memory is given back: a program of its own, since it
// replaces the global operator new and delete, and every block given back is searched for a name
// that was admitted.
#include <fcntl.h>
#include <malloc.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>

#include <gtest/gtest.h>

#include "app/attachments/staging.h"
#include "tests/support/temp_dir.h"

namespace {

// Short enough to live inside the string object itself, not in a block of its own. The search
// skips its first byte, which a string moved from overwrites with its terminator.
constexpr char kName[] = "Qz7memo.txt";
std::atomic<bool> gSearching{false};
std::atomic<int> gFreedWithName{0};

void release(void* p) noexcept {
  if (p == nullptr) return;
  if (gSearching.load(std::memory_order_relaxed) &&
      memmem(p, malloc_usable_size(p), kName + 1, sizeof kName - 2) != nullptr)
    gFreedWithName.fetch_add(1, std::memory_order_relaxed);
  std::free(p);
}

void* take(std::size_t size) {
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}

}  // namespace

void* operator new(std::size_t size) { return take(size); }
void* operator new[](std::size_t size) { return take(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return std::malloc(size == 0 ? 1 : size); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return std::malloc(size == 0 ? 1 : size); }
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void operator delete(void* p) noexcept { release(p); }
void operator delete[](void* p) noexcept { release(p); }
void operator delete(void* p, std::size_t) noexcept { release(p); }
void operator delete[](void* p, std::size_t) noexcept { release(p); }
#pragma GCC diagnostic pop

namespace app::attachments {
namespace {

TEST(StagingWipe, AnAdmittedNameLeavesNoCopyInMemoryGivenBack) {
  testing_support::TempDir tmp;
  const int dir = ::open(tmp.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(dir, 0);
  StagingTable table;
  table.io = posixStoreIo();
  table.directory = dir;
  const OfferedFile files[] = {{kName, 4}, {"other.bin", 2}};
  gSearching = true;
  const auto key = admitTransferBatch(table, files, true, std::nullopt);
  const int afterAdmission = gFreedWithName.load();
  const auto released = key ? releaseStagedBatch(table, *key) : std::expected<bool, Error>(false);
  gSearching = false;
  ASSERT_TRUE(key.has_value());
  EXPECT_TRUE(released.value_or(false));
  EXPECT_EQ(afterAdmission, 0) << "the admission gave back memory that still held the name";
  EXPECT_EQ(gFreedWithName.load(), 0) << "the release gave back memory that still held the name";
  ::close(dir);
}

}  // namespace
}  // namespace app::attachments
