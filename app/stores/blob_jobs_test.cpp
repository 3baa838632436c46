/*
 * Runs the blob job cycle against a real temporary folder and a job queue with one worker. Each
 * test submits writes or builds read jobs by hand, waits for wakes where a worker is involved,
 * then pops and releases the finished jobs. A gate item can hold the worker so that later jobs
 * stay queued while slots, closing and cancelling are checked. The teardown then expects no used
 * slot and no live allocation, so a job or buffer lost on any tested route fails the test.
 */
#include "app/stores/blob_jobs.h"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "platform/crypto/sha256.h"
#include "tests/support/matchers.h"
#include "tests/support/temp_dir.h"

namespace app {
namespace {

using testing_support::ErrorIs;

// Holds the store's one worker until released, so submitted jobs stay pending.
struct Gate {
  std::mutex mutex;
  std::condition_variable changed;
  // Both flags are guarded by mutex: running is set by the worker once it is held, open by the
  // test to let it go.
  bool running = false, open = false;
};

void holdWorker(void* ctx) {
  auto* g = static_cast<Gate*>(ctx);
  std::unique_lock lock(g->mutex);
  g->running = true;
  g->changed.notify_all();
  g->changed.wait(lock, [&] { return g->open; });
}

class BlobJobsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_ = ::open(tmp_.path().c_str(), O_DIRECTORY | O_RDONLY | O_CLOEXEC);
    ASSERT_GE(folder_, 0);
    auto q = createJobQueue(posixStoreIo(), systemStateAllocator(), 1, 16);
    ASSERT_TRUE(q.has_value());
    queue_ = *q;
    store_.io = posixStoreIo();
    store_.allocator = allocator_.allocator();
    store_.folder = folder_;
    store_.wakeContext = &wakes_;
    store_.wake = [](void* ctx) { static_cast<std::atomic<int>*>(ctx)->fetch_add(1); };
    store_.submitContext = queue_;
    store_.open = true;
  }
  void TearDown() override {
    // The queue goes first so that no worker adds to the ring while it is drained. Jobs left there
    // still hold slots and buffers, which the two expectations below would count.
    destroyJobQueue(queue_);
    while (FileChangeBlobJob* job = popFinishedBlobJob(&store_)) releaseFileChangeBlobJob(job);
    ::close(folder_);
    EXPECT_EQ(store_.usedSlots, 0u);
    EXPECT_EQ(allocator_.liveBlocks(), 0u);
  }
  std::expected<void, Error> write(std::uint64_t task, std::uint64_t order, std::string_view text) {
    auto* copy = static_cast<std::uint8_t*>(allocator_.allocator().allocate(text.size()));
    std::memcpy(copy, text.data(), text.size());
    // Run generation 7 and a limit of 262144 bytes are fixed for these writes; tests vary the
    // task, change order and text.
    auto submitted = submitFileChangeBlobWrite(&store_, {task, 7, order, copy, text.size(), 262'144, false});
    // A refused submission does not take the buffer, so the copy is freed here; after a success
    // the job's release frees it.
    if (!submitted) allocator_.allocator().free(copy, text.size());
    return submitted;
  }
  bool waitWakes(int n) {
    // Polls for at least 20 seconds. The count covers the whole test and is not reset, so a later
    // call must ask for the running total. A wake follows the ring insert, so n wakes mean n jobs
    // have landed.
    for (int i = 0; i < 20000 && wakes_.load() < n; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return wakes_.load() >= n;
  }

  testing_support::TempDir tmp_;
  int folder_ = -1;
  TestStateAllocator allocator_;
  JobQueue* queue_ = nullptr;
  FileChangeBlobStore store_;
  std::atomic<int> wakes_{0};
};

TEST_F(BlobJobsTest, SixteenPendingJobsFillTheSlotsAndADrainMakesRoom) {
  Gate gate;
  ASSERT_TRUE(enqueueWorkItem(queue_, {0, &gate, holdWorker, nullptr}).has_value());
  {
    std::unique_lock lock(gate.mutex);
    // Once running is seen, the only worker is stuck in the gate and none of the writes below can
    // start.
    ASSERT_TRUE(gate.changed.wait_for(lock, std::chrono::seconds(60), [&] { return gate.running; }));
  }
  for (std::uint64_t i = 1; i <= 16; ++i) ASSERT_TRUE(write(42, i, "diff " + std::to_string(i)).has_value()) << i;
  // Refused at the slot reservation, before a job is made or the queue is asked. The gate item
  // went straight to the queue and uses no slot.
  EXPECT_THAT(write(42, 17, "one too many"), ErrorIs(Error::Capacity));
  {
    std::lock_guard lock(gate.mutex);
    gate.open = true;
    gate.changed.notify_all();
  }
  ASSERT_TRUE(waitWakes(16));
  FileChangeBlobJob* first = popFinishedBlobJob(&store_);
  ASSERT_NE(first, nullptr);
  EXPECT_TRUE(first->writeResult.stored);
  EXPECT_EQ(first->writeResult.identity.changeOrder, 1u) << "jobs finish in submission order";
  EXPECT_THAT(write(42, 17, "one too many"), ErrorIs(Error::Capacity)) << "the slot is held until the drain";
  releaseFileChangeBlobJob(first);
  EXPECT_TRUE(write(42, 17, "now it goes").has_value());
  // 16 earlier wakes plus the one for the new write.
  ASSERT_TRUE(waitWakes(17));
  int stored = 0;
  while (FileChangeBlobJob* job = popFinishedBlobJob(&store_)) {
    stored += job->writeResult.stored ? 1 : 0;
    releaseFileChangeBlobJob(job);
  }
  // The first job was released before counting, so this is the 15 left from the first batch plus
  // the late write.
  EXPECT_EQ(stored, 16);
}

TEST_F(BlobJobsTest, ClosingLandsQueuedJobsNotStoredAndRefusesLaterWrites) {
  Gate gate;
  ASSERT_TRUE(enqueueWorkItem(queue_, {0, &gate, holdWorker, nullptr}).has_value());
  {
    std::unique_lock lock(gate.mutex);
    ASSERT_TRUE(gate.changed.wait_for(lock, std::chrono::seconds(60), [&] { return gate.running; }));
  }
  ASSERT_TRUE(write(42, 1, "queued").has_value());
  // Closes only the store's intake. The queue is still open, so the next refusal comes from the
  // flag.
  closeRunnerIntake(&store_);
  EXPECT_THAT(write(42, 2, "late"), ErrorIs(Error::ShuttingDown));
  // Closing runs on its own thread so this one can watch for the cancel and open the gate
  // afterwards. The wake arrives while the worker is still held, which shows that the write was
  // cancelled and not run.
  std::thread closer([&] { closeJobQueue(queue_); });
  ASSERT_TRUE(waitWakes(1));  // the cancel put the queued write in the ring
  {
    std::lock_guard lock(gate.mutex);
    gate.open = true;
    gate.changed.notify_all();
  }
  closer.join();
  FileChangeBlobJob* job = popFinishedBlobJob(&store_);
  ASSERT_NE(job, nullptr);
  EXPECT_FALSE(job->writeResult.stored);
  releaseFileChangeBlobJob(job);
  EXPECT_EQ(popFinishedBlobJob(&store_), nullptr);

  // A queue that refuses maps to the store's own outcome.
  store_.open = true;
  // With the flag set again the reservation succeeds, so this refusal comes from the closed queue.
  // The slot taken for it must be given back, which the teardown checks.
  EXPECT_THAT(write(42, 3, "after close"), ErrorIs(Error::ShuttingDown));
}

TEST_F(BlobJobsTest, ReadJobsReportTheirState) {
  const std::string text = "stored diff";
  ASSERT_TRUE(write(42, 1, text).has_value());
  ASSERT_TRUE(waitWakes(1));
  FileChangeBlobJob* written = popFinishedBlobJob(&store_);
  ASSERT_NE(written, nullptr);
  ASSERT_TRUE(written->writeResult.stored);
  const FileChangeBlobIdentity id = written->writeResult.identity;
  releaseFileChangeBlobJob(written);

  // Runs a read on the test thread without the queue. The job is allocated with the size and
  // alignment that releaseFileChangeBlobJob frees, and it needs a real slot because that release
  // returns one.
  auto readOnce = [&](const FileChangeBlobIdentity& identity) {
    const auto slot = reserveBlobJobSlot(&store_, identity.taskId);
    EXPECT_TRUE(slot.has_value());
    auto* job = new (allocator_.allocator().allocate(sizeof(FileChangeBlobJob), alignof(FileChangeBlobJob)))
        FileChangeBlobJob{};
    job->store = &store_;
    job->slot = *slot;
    job->mode = BlobJobMode::read;
    job->readIdentity = identity;
    job->limit = 262'144;
    runFileChangeBlobJob(job);
    FileChangeBlobJob* done = popFinishedBlobJob(&store_);
    EXPECT_EQ(done, job);
    // Copied because the release below frees the job.
    const BlobReadState state = done->readState;
    if (state == BlobReadState::read) {
      EXPECT_EQ(std::string(reinterpret_cast<char*>(done->text.bytes), done->text.length), text);
    }
    releaseFileChangeBlobJob(done);
    return state;
  };
  EXPECT_EQ(readOnce(id), BlobReadState::read);
  char name[kBlobNameCapacity];
  const std::string path = tmp_.file("42/" + std::string(name, *fileChangeBlobName(id, name, sizeof name)));
  // The identity still says 11 bytes, so the size check rejects the 3-byte file before it is
  // hashed.
  ASSERT_EQ(::truncate(path.c_str(), 3), 0);
  EXPECT_EQ(readOnce(id), BlobReadState::corrupt);
  ASSERT_EQ(::unlink(path.c_str()), 0);
  EXPECT_EQ(readOnce(id), BlobReadState::missing);

  // The other ways a read ends: a broken identity and stored text that is not UTF-8 read as
  // corrupt; a task folder that cannot be opened is a plain failure.
  const std::string notUtf8 = "a\xff" "b";
  // Size and digest are made to match the bad bytes, so the earlier checks pass and the UTF-8
  // check is the one that fails.
  FileChangeBlobIdentity badText = id;
  badText.changeOrder = 9;
  badText.byteSize = notUtf8.size();
  const auto digest = platform::crypto::sha256(notUtf8);
  std::memcpy(badText.digest.data(), digest.data(), 32);
  tmp_.write("42/" + std::string(name, *fileChangeBlobName(badText, name, sizeof name)), notUtf8);
  // The blob of id is deleted by now, so corrupt rather than missing for the first two shows that
  // the identity is checked before the disk.
  FileChangeBlobIdentity zeroOrder = id, overLimit = id, blocked = id;
  zeroOrder.changeOrder = 0;
  overLimit.byteSize = 262'145;
  blocked.taskId = 43;
  tmp_.write("43", "a file where the task folder belongs");
  struct Case {
    const char* name;
    FileChangeBlobIdentity identity;
    BlobReadState state;
  };
  const Case cases[] = {{"change order 0", zeroOrder, BlobReadState::corrupt},
                        {"size above the limit", overLimit, BlobReadState::corrupt},
                        {"not UTF-8", badText, BlobReadState::corrupt},
                        {"task folder unavailable", blocked, BlobReadState::failed}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(readOnce(c.identity), c.state);
  }
}

// Slots are taken lowest index first, carry their key while used, and are given back one by one.
TEST_F(BlobJobsTest, TheLowestFreeSlotIsTakenAndItsKeyClearedOnRelease) {
  // 99 lies outside the slot range, so an error can't pass for an index. Slots 0, 1 and 2 get keys
  // 40, 41 and 42.
  for (std::uint32_t i = 0; i < 3; ++i) EXPECT_EQ(reserveBlobJobSlot(&store_, 40 + i).value_or(99), i);
  EXPECT_TRUE(blobJobNamesTask(&store_, 41));
  releaseBlobJobSlot(&store_, 1);
  EXPECT_FALSE(blobJobNamesTask(&store_, 41));
  EXPECT_EQ(store_.usedSlots, 2u);
  // The gap at 1 is filled before the untouched slots; with 0 to 2 used again, the next one is 3.
  EXPECT_EQ(reserveBlobJobSlot(&store_, 50).value_or(99), 1u);
  EXPECT_EQ(reserveBlobJobSlot(&store_, 51).value_or(99), 3u);
  // No jobs were made here, so the slots are given back by hand for the teardown's count.
  for (std::uint32_t i = 0; i < 4; ++i) releaseBlobJobSlot(&store_, i);
}

}  // namespace
}  // namespace app
