// The operation worker's shutdown with an operation running on a worker thread.
#include "app/attachments/attachment_operations.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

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

// A staging store over a temporary folder, with its operation worker started; the table's file
// operations are the given ones.
struct StagingStore {
  testing_support::TempDir tmp;
  int dir = -1;
  AttachmentStore store;

  ::testing::AssertionResult start(IoInterface tableIo, void (*wake)(void* context) = nullptr) {
    dir = ::open(tmp.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) return ::testing::AssertionFailure() << "the staging folder did not open";
    store.table.io = tableIo;
    store.table.directory = dir;
    if (!startAttachmentWorker(store, posixStoreIo(), systemStateAllocator(), nullptr, wake).has_value())
      return ::testing::AssertionFailure() << "the worker did not start";
    return ::testing::AssertionSuccess();
  }
  ~StagingStore() {
    if (dir >= 0) ::close(dir);
  }
};

// The stop asks the running operation to stop: it creates no further file, and once the
// threads are joined the operation is freed, its place and slot given back, and its batch's
// staged files released.
TEST(AttachmentOperationsShutdown, ARunningOperationIsAskedToStop) {
  gCreations = 0;
  gFirstCreationEntered = false;
  gLetGo = false;
  StagingStore staging;
  ASSERT_TRUE(staging.start({nullptr, firstCreationHeld()}));
  AttachmentStore& store = staging.store;
  testing_support::TempDir& tmp = staging.tmp;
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
}

// A worker that no longer takes jobs refuses the operation: it is freed, and no active slot
// keeps naming it, so a later stop has nothing freed to cancel.
TEST(AttachmentOperationsShutdown, AnOperationTheWorkerRefusesHoldsNoSlot) {
  StagingStore staging;
  ASSERT_TRUE(staging.start(posixStoreIo()));
  AttachmentStore& store = staging.store;
  stopAcceptingFileJobs(store.worker);
  const auto key = reserveBatchKey(store.table, {});
  ASSERT_TRUE(key.has_value());
  const OfferedFile files[] = {{"a.txt", 1}};
  EXPECT_FALSE(startCreateStagedFiles(store, 1, *key, files).has_value());
  for (auto* op : store.active) EXPECT_EQ(op, nullptr);
  EXPECT_EQ(store.worker.activeCount, 0u);
  shutdownAttachmentOperations(store);
  EXPECT_TRUE(store.shutdownDone);
}

// A finished operation that no active slot names still gives its place back when it is
// finished, and is freed (a leak fails the test); the other slots keep their operations.
TEST(AttachmentOperationsShutdown, AFinishedOperationInNoSlotStillGivesItsPlaceBack) {
  StagingStore staging;
  ASSERT_TRUE(staging.start(posixStoreIo()));
  AttachmentStore& store = staging.store;
  ASSERT_TRUE(admitFileWorkerJob(store.worker));
  auto* stray = new AttachmentOperation();
  stray->store = &store;
  stray->io = store.table.io;
  pushFileWorkerCompletion(store.worker, stray);
  ASSERT_EQ(store.worker.activeCount, 1u);
  shutdownAttachmentOperations(store);
  EXPECT_EQ(store.worker.activeCount, 0u);
  EXPECT_EQ(store.worker.count, 0u);
  EXPECT_TRUE(store.shutdownDone);
}

std::atomic<int> gWakes{0};
void countWake(void*) {
  ++gWakes;
  gWakes.notify_all();
}
void awaitWakes(int n) {
  for (int seen = gWakes.load(); seen < n; seen = gWakes.load()) gWakes.wait(seen);
}

// An attachment worker over a queue of one thread, with a batch of one offered file ("a.txt",
// 4 bytes) open in a temporary staging folder; `holdTheThread` keeps that thread busy until
// `letTheThreadGo`, so that an operation started meanwhile waits in the queue.
class AttachmentOperationsCancel : public ::testing::Test {
 protected:
  void SetUp() override {
    gWakes = 0;
    dir = ::open(tmp.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(dir, 0);
    auto made = createJobQueue(posixStoreIo(), systemStateAllocator(), 1, kAttachmentOperationSlots);
    ASSERT_TRUE(made.has_value());
    queue = *made;
    store.table.io = posixStoreIo();
    store.table.directory = dir;
    ASSERT_TRUE(startAttachmentWorker(store, posixStoreIo(), systemStateAllocator(), nullptr, countWake, queue));
    services.store = &store;
    auto reserved = reserveBatchKey(store.table, {});
    ASSERT_TRUE(reserved.has_value());
    key = *reserved;
    const OfferedFile files[] = {{"a.txt", 4}};
    ASSERT_TRUE(startCreateStagedFiles(store, 1, key, files).has_value());
    awaitWakes(1);
    drainAttachmentOperations(services);
  }
  void TearDown() override {
    letTheThreadGo();
    shutdownAttachmentOperations(store);
    if (queue != nullptr) destroyJobQueue(queue);
    if (dir >= 0) ::close(dir);
  }
  void holdTheThread() {
    const WorkItem holder{0, &hold,
                          [](void* c) {
                            auto& h = *static_cast<Hold*>(c);
                            h.entered = true;
                            h.entered.notify_all();
                            h.letGo.wait(false);
                          },
                          [](void*) {}};
    ASSERT_TRUE(enqueueWorkItem(queue, holder).has_value());
    hold.entered.wait(false);
  }
  void letTheThreadGo() {
    hold.letGo = true;
    hold.letGo.notify_all();
  }

  struct Hold {
    std::atomic<bool> entered{false};
    std::atomic<bool> letGo{false};
  };
  testing_support::TempDir tmp;
  int dir = -1;
  JobQueue* queue = nullptr;
  AttachmentStore store;
  AttachmentServices services;
  std::uint64_t key = 0;
  Hold hold;
};

// A chunk still waiting for a thread when the operations shut down gets its cancel callback on
// the closing thread, lands in the ring and is finished there: its active slot and place given
// back, the operation freed, its batch's staged files released, and the worker takes nothing
// more.
TEST_F(AttachmentOperationsCancel, AnOperationQueuedAtShutdownIsCancelledAndFinished) {
  ASSERT_TRUE(store.table.batch.open);
  holdTheThread();
  const std::uint8_t bytes[] = {'d', 'a', 't', 'a'};
  ASSERT_TRUE(startWriteChunk(store, 2, key, 0, 0, bytes).has_value());
  ASSERT_EQ(store.worker.activeCount, 1u);

  std::thread stopper([&] { shutdownAttachmentOperations(store); });
  // The cancel pushes the chunk and wakes while the held thread still keeps the close waiting.
  awaitWakes(2);
  letTheThreadGo();
  stopper.join();

  EXPECT_TRUE(store.shutdownDone);
  for (auto* op : store.active) EXPECT_EQ(op, nullptr);
  EXPECT_EQ(store.worker.activeCount, 0u);
  EXPECT_EQ(takeFileWorkerCompletion(store.worker), nullptr);
  EXPECT_FALSE(store.inFlight.busy);
  EXPECT_FALSE(store.table.batch.open);
  EXPECT_TRUE(!fs::exists(tmp.file("0")) || fs::is_empty(tmp.file("0")));
  EXPECT_FALSE(admitFileWorkerJob(store.worker));
  EXPECT_EQ(store.worker.activeCount, 0u);
}

// A chunk whose request is cancelled while it waits for a worker thread writes nothing: the
// worker looks at the cancel before it opens the staged file. Its completion then gives the
// batch up. A cancel for another request leaves it running.
TEST_F(AttachmentOperationsCancel, AChunkCancelledBeforeItRunsWritesNothing) {
  ASSERT_FALSE(store.inFlight.busy);
  ASSERT_TRUE(store.table.batch.open);

  // The queue's one thread is held, so the chunk waits behind it.
  holdTheThread();
  const std::uint8_t bytes[] = {'d', 'a', 't', 'a'};
  ASSERT_TRUE(startWriteChunk(store, 2, key, 0, 0, bytes).has_value());
  // Another request's cancel does not reach it.
  EXPECT_FALSE(cancelActiveAttachmentOperations(store, 3));
  EXPECT_FALSE(store.inFlight.cancelRequested);
  for (auto* op : store.active) {
    if (op != nullptr) {
      EXPECT_EQ(op->cancelled.load(), 0);
    }
  }
  EXPECT_TRUE(cancelActiveAttachmentOperations(store, 2));
  letTheThreadGo();
  awaitWakes(2);

  std::size_t staged = 0;
  for (const auto& e : fs::directory_iterator(tmp.file("0"))) {
    ++staged;
    EXPECT_EQ(fs::file_size(e.path()), 0u) << e.path();
  }
  EXPECT_EQ(staged, 1u);
  drainAttachmentOperations(services);
  EXPECT_FALSE(store.inFlight.busy);
  EXPECT_FALSE(store.table.batch.open);
  EXPECT_TRUE(fs::is_empty(tmp.file("0")));
}

// The page connection let go while a chunk of its open batch waits for a thread: the chunk is
// asked to stop, but the batch's staged files stay until the chunk's completion gives them up.
TEST_F(AttachmentOperationsCancel, AReleasedConnectionLeavesABusyBatchToItsOperation) {
  ASSERT_TRUE(store.table.batch.open);

  holdTheThread();
  const std::uint8_t bytes[] = {'d', 'a'};
  ASSERT_TRUE(startWriteChunk(store, 2, key, 0, 0, bytes).has_value());
  services.pending[0].inUse = true;
  services.pending[0].slotId = 2;
  services.add = AttachmentAddRecord{1, key, true, true, true};

  releaseConnectionAttachmentSlots(services);
  EXPECT_TRUE(store.inFlight.cancelRequested);
  for (auto* op : store.active) {
    if (op != nullptr) {
      EXPECT_NE(op->cancelled.load(), 0);
    }
  }
  EXPECT_FALSE(services.add.active);
  EXPECT_TRUE(store.table.batch.open);
  EXPECT_FALSE(fs::is_empty(tmp.file("0")));

  letTheThreadGo();
  awaitWakes(2);
  drainAttachmentOperations(services);
  EXPECT_FALSE(store.inFlight.busy);
  EXPECT_FALSE(store.table.batch.open);
  EXPECT_TRUE(fs::is_empty(tmp.file("0")));
}

// The descriptors of this process open on the file.
int descriptorsOn(const std::string& path) {
  int n = 0;
  for (const auto& fd : fs::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    if (fs::read_symlink(fd.path(), ec) == path) ++n;
  }
  return n;
}

// An operation that opened its sources and waits in the ring, not yet taken, when the operations
// shut down is finished by the shutdown: the files it still holds open are closed.
TEST(AttachmentOperationsShutdown, AFinishedOperationsOpenSourcesAreClosed) {
  gWakes = 0;
  StagingStore staging;
  ASSERT_TRUE(staging.start(posixStoreIo(), countWake));
  AttachmentStore& store = staging.store;
  const std::string source = staging.tmp.write("source.txt", "some words");
  const auto key = reserveBatchKey(store.table, {});
  ASSERT_TRUE(key.has_value());
  ASSERT_TRUE(startReadPaths(store, 1, *key, 1, source).has_value());
  awaitWakes(1);
  ASSERT_EQ(descriptorsOn(source), 1);

  shutdownAttachmentOperations(store);
  EXPECT_EQ(descriptorsOn(source), 0);
  EXPECT_EQ(store.worker.activeCount, 0u);
  EXPECT_FALSE(store.inFlight.busy);
  EXPECT_FALSE(store.table.reserved);
}

// The copy closes the sources it read on its worker thread, before its completion is taken on
// the UI thread: only a finished readPaths hands its open sources on.
TEST(AttachmentOperationsSources, TheCopyClosesItsSourcesBeforeItsCompletionIsTaken) {
  gWakes = 0;
  StagingStore staging;
  ASSERT_TRUE(staging.start(posixStoreIo(), countWake));
  AttachmentStore& store = staging.store;
  AttachmentServices services;
  services.store = &store;
  const std::string source = staging.tmp.write("source.txt", "some words");
  const auto key = reserveBatchKey(store.table, {});
  ASSERT_TRUE(key.has_value());
  ASSERT_TRUE(startReadPaths(store, 1, *key, 1, source).has_value());
  awaitWakes(1);
  ASSERT_EQ(descriptorsOn(source), 1);
  drainAttachmentOperations(services);  // admitted; the copy goes to the worker
  awaitWakes(2);
  EXPECT_EQ(descriptorsOn(source), 0);
  EXPECT_TRUE(store.inFlight.busy);
  drainAttachmentOperations(services);  // the verify goes to the worker
  awaitWakes(3);
  drainAttachmentOperations(services);
  EXPECT_FALSE(store.inFlight.busy);
  shutdownAttachmentOperations(store);
}

// More paths than the table's file limit are refused before any operation is made, and the
// reservation goes with the refusal.
TEST(AttachmentOperationsStart, ReadPathsRefusesMoreFilesThanTheLimit) {
  StagingStore staging;
  ASSERT_TRUE(staging.start(posixStoreIo()));
  AttachmentStore& store = staging.store;
  const auto key = reserveBatchKey(store.table, {});
  ASSERT_TRUE(key.has_value());
  std::string list = "/a";
  for (int i = 1; i < 9; ++i) list += "\n/a";
  const auto started = startReadPaths(store, 1, *key, 9, list);
  ASSERT_FALSE(started.has_value());
  EXPECT_EQ(started.error(), Error::TooManyFiles);
  EXPECT_FALSE(store.inFlight.busy);
  EXPECT_FALSE(store.table.reserved);
  for (auto* op : store.active) EXPECT_EQ(op, nullptr);
  shutdownAttachmentOperations(store);
}

// Every refusal of a path add's start gives the reserved key up, the store's own refusals
// (shutting down, an operation in flight) as much as those of the key and the list, so that no
// later add is kept out by a reservation nobody holds.
TEST(AttachmentOperationsStart, EveryRefusedReadPathsGivesItsReservationUp) {
  StagingStore staging;
  ASSERT_TRUE(staging.start(posixStoreIo()));
  AttachmentStore& store = staging.store;
  const std::string source = staging.tmp.write("source.txt", "some words");
  struct Case {
    const char* what;
    bool shuttingDown, inFlight, otherKey;
    std::uint64_t count;
    std::string list;
    Error error;
  };
  const Case cases[] = {
      {"shutting down", true, false, false, 1, source, Error::ExecutorShuttingDown},
      {"an operation in flight", false, true, false, 1, source, Error::InputBusy},
      {"a key that is not the reservation", false, false, true, 1, source, Error::StaleTransfer},
      {"an empty list", false, false, false, 1, "", Error::InvalidInput},
      {"no path", false, false, false, 0, source, Error::InvalidInput},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto key = reserveBatchKey(store.table, {});
    ASSERT_TRUE(key.has_value());
    store.shuttingDown = c.shuttingDown;
    store.inFlight.busy = c.inFlight;
    const auto started = startReadPaths(store, 1, c.otherKey ? *key + 1 : *key, c.count, c.list);
    store.shuttingDown = false;
    store.inFlight = AttachmentInFlight{};
    ASSERT_FALSE(started.has_value());
    EXPECT_EQ(started.error(), c.error);
    // A stale key leaves the reservation it does not name to its holder.
    EXPECT_EQ(store.table.reserved, c.otherKey);
    for (auto* op : store.active) EXPECT_EQ(op, nullptr);
    store.table.reserved = false;
  }
  shutdownAttachmentOperations(store);
}

// A chunk is started only where the batch expects it: the batch's key, the next file at its
// next offset, within the file's size and not empty; every refusal leaves the batch where it was
// and nothing in flight.
TEST_F(AttachmentOperationsCancel, AChunkStartsOnlyWhereTheBatchExpectsIt) {
  ASSERT_TRUE(store.table.batch.open);
  const std::vector<std::uint8_t> four{'d', 'a', 't', 'a'}, five{'d', 'a', 't', 'a', '!'}, none;
  struct Case {
    const char* what;
    std::uint64_t key, fileIndex, offset;
    const std::vector<std::uint8_t>& data;
    Error error;
  };
  const Case cases[] = {
      {"another batch's key", key + 1, 0, 0, four, Error::StaleTransfer},
      {"a file past the batch", key, 1, 0, four, Error::InvalidTransfer},
      {"one byte ahead", key, 0, 1, four, Error::InvalidTransfer},
      {"more bytes than the file has", key, 0, 0, five, Error::InvalidTransfer},
      {"no bytes", key, 0, 0, none, Error::InvalidInput},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto started = startWriteChunk(store, 2, c.key, c.fileIndex, c.offset, c.data);
    ASSERT_FALSE(started.has_value());
    EXPECT_EQ(started.error(), c.error);
    EXPECT_FALSE(store.inFlight.busy);
    EXPECT_EQ(store.worker.activeCount, 0u);
    EXPECT_EQ(store.table.batch.nextFileIndex, 0u);
    EXPECT_EQ(store.table.batch.nextOffset, 0u);
  }
  // The whole file in one chunk completes it.
  ASSERT_TRUE(startWriteChunk(store, 2, key, 0, 0, four).has_value());
  EXPECT_EQ(startWriteChunk(store, 3, key, 0, 0, four).error(), Error::InputBusy);
  awaitWakes(2);
  drainAttachmentOperations(services);
  EXPECT_FALSE(store.inFlight.busy);
  EXPECT_EQ(store.table.batch.nextFileIndex, 1u);
  EXPECT_EQ(store.table.batch.nextOffset, 0u);
}

}  // namespace
}  // namespace app::attachments
