// The operation worker's shutdown with an operation running on a worker thread.
#include "app/attachments/attachment_operations.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "app/attachments/attachment_service.h"
#include "app/attachments/file_worker.h"
#include "app/base/state_allocator.h"
#include "tests/support/temp_dir.h"

namespace app::attachments {
namespace {

namespace fs = std::filesystem;

// The real file operations, except that the first file creation waits until it is let go.
std::atomic<int> gCreations{0};
std::atomic<bool> gFirstCreationEntered{false};
std::atomic<bool> gLetGo{false};
const IoOperations* firstCreationHeld() {
  static const IoOperations table = [] {
    IoOperations t = *posixStoreIo().operations;
    t.openAt = [](void* ctx, int dir, Text name, std::uint32_t flags, int* fd) {
      if ((flags & ui::kIoCreate) != 0 && ++gCreations == 1) {
        gFirstCreationEntered = true;
        gFirstCreationEntered.notify_all();
        gLetGo.wait(false);
      }
      return posixStoreIo().operations->openAt(ctx, dir, name, flags, fd);
    };
    return t;
  }();
  return &table;
}

// The stop asks the running operation to stop: it creates no further file, and once the
// threads are joined the operation is freed, its place and slot given back, and its batch's
// staged files released.
TEST(AttachmentOperationsShutdown, ARunningOperationIsAskedToStop) {
  gCreations = 0;
  gFirstCreationEntered = false;
  gLetGo = false;
  testing_support::TempDir tmp;
  const int dir = ::open(tmp.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(dir, 0);
  AttachmentStore store;
  store.table.io = {nullptr, firstCreationHeld()};
  store.table.directory = dir;
  ASSERT_TRUE(startAttachmentWorker(store, posixStoreIo(), systemStateAllocator(), nullptr, nullptr).has_value());
  const auto key = reserveBatchKey(store.table, {});
  ASSERT_TRUE(key.has_value());
  const OfferedFile files[] = {{"a.txt", 1}, {"b.txt", 2}, {"c.txt", 3}};
  ASSERT_TRUE(startCreateStagedFiles(store, 1, *key, files).has_value());
  gFirstCreationEntered.wait(false);
  AttachmentOperation* running = nullptr;
  for (auto* op : store.active)
    if (op != nullptr) running = op;
  ASSERT_NE(running, nullptr);

  std::thread stopper([&] { shutdownAttachmentOperations(store); });
  // The operation cannot finish (nor be freed) before it is let go.
  while (running->cancelled.load(std::memory_order_acquire) == 0) std::this_thread::yield();
  gLetGo = true;
  gLetGo.notify_all();
  stopper.join();

  EXPECT_EQ(gCreations.load(), 1);
  EXPECT_TRUE(store.shutdownDone);
  for (auto* op : store.active) EXPECT_EQ(op, nullptr);
  EXPECT_EQ(store.worker.activeCount, 0u);
  EXPECT_EQ(store.worker.count, 0u);
  EXPECT_FALSE(store.inFlight.busy);
  EXPECT_FALSE(store.table.batch.open);
  for (const auto& e : store.table.entries) EXPECT_FALSE(e.inUse);
  EXPECT_TRUE(!fs::exists(tmp.file("0")) || fs::is_empty(tmp.file("0")));
  ::close(dir);
}

// A worker that no longer takes jobs refuses the operation: it is freed, and no active slot
// keeps naming it, so a later stop has nothing freed to cancel.
TEST(AttachmentOperationsShutdown, AnOperationTheWorkerRefusesHoldsNoSlot) {
  testing_support::TempDir tmp;
  const int dir = ::open(tmp.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(dir, 0);
  AttachmentStore store;
  store.table.io = posixStoreIo();
  store.table.directory = dir;
  ASSERT_TRUE(startAttachmentWorker(store, posixStoreIo(), systemStateAllocator(), nullptr, nullptr).has_value());
  stopAcceptingFileJobs(store.worker);
  const auto key = reserveBatchKey(store.table, {});
  ASSERT_TRUE(key.has_value());
  const OfferedFile files[] = {{"a.txt", 1}};
  EXPECT_FALSE(startCreateStagedFiles(store, 1, *key, files).has_value());
  for (auto* op : store.active) EXPECT_EQ(op, nullptr);
  EXPECT_EQ(store.worker.activeCount, 0u);
  shutdownAttachmentOperations(store);
  EXPECT_TRUE(store.shutdownDone);
  ::close(dir);
}

}  // namespace
}  // namespace app::attachments
