// Durable jobs over the real Executor and the real history store in a temp folder: history
// writes with their outcomes folded into the store's health, the eight slots, leases, and the
// checkpoint job body.
#include "app/tasks/runtime/durable_jobs.h"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "app/stores/budget.h"
#include "app/stores/history_file_store.h"
#include "app/stores/persist.h"
#include "app/tasks/runtime/road_fixture_test.h"

namespace app::road_test {
namespace {

// A one-worker queue whose worker is held by a job of its own until released.
class HeldQueue {
 public:
  explicit HeldQueue(IoInterface io) {
    auto q = createJobQueue(io, systemStateAllocator(), 1, 16);
    if (!q) return;
    queue_ = *q;
    (void)enqueueWorkItem(queue_, {1, this,
                                   [](void* c) {
                                     auto* self = static_cast<HeldQueue*>(c);
                                     self->running_.store(true);
                                     while (!self->release_.load()) std::this_thread::yield();
                                   },
                                   [](void*) {}});
    while (!running_.load()) std::this_thread::yield();
  }
  ~HeldQueue() {
    release();
    if (queue_ != nullptr) destroyJobQueue(queue_);
  }
  void release() { release_.store(true); }
  JobQueue* queue() const { return queue_; }

 private:
  JobQueue* queue_ = nullptr;
  std::atomic<bool> release_{false}, running_{false};
};

class DurableRoad : public RoadFixture {
 protected:
  void SetUp() override {
    RoadFixture::SetUp();
    std::filesystem::create_directories(temp_.path() + "/workbench");
    const IoInterface posix = posixStoreIo();
    ASSERT_EQ(posix.operations->openDirectoryAt(posix.context, kIoCurrentDirectory, Text(temp_.path() + "/workbench"),
                                                &folder_),
              PlatformError::Success);
    store_.io = faulting_.io();
    store_.folder = folder_;
    wb_->historyFile = historyFileAccessFor(&store_);
    wb_->historyHealth = 1;
    wb_->workspaces[0].displayName = byteText("ws");
    wb_->workspaces[0].recentOrder = 1;
    wb_->nextWorkspaceId = 2;
    ASSERT_TRUE(createKnownSecretRecord(*wb_).has_value());
    ASSERT_NE(createTask(), nullptr);
  }
  void TearDown() override {
    waitAndCollect();
    if (wb_->pendingHistoryBytes != nullptr) {
      wb_->allocator->free(const_cast<char*>(wb_->pendingHistoryBytes), wb_->pendingHistoryLength, 1);
      wb_->pendingHistoryBytes = nullptr;
    }
    releaseKnownSecretRecord(*wb_);
    ::close(folder_);
    RoadFixture::TearDown();
  }

  bool slotsBusy() const {
    for (const DurableWriteSlot& s : wb_->durableWrites)
      if (s.job != nullptr) return true;
    return false;
  }
  // Collects until every slot is free (a collected pass may start the next write).
  void waitAndCollect() {
    for (int i = 0; i < 10000; ++i) {
      (void)collectDurableJobs(runtime_);
      if (!slotsBusy()) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ADD_FAILURE() << "a durable job never finished";
  }
  std::string storeFile() const {
    return testing_support::TempDir::read(temp_.path() + "/workbench/" + std::string(kHistoryStoreFileName));
  }

  int folder_ = -1;
  FaultingIo faulting_{posixStoreIo()};
  HistoryFileStore store_;
};

TEST_F(DurableRoad, ADirtyHistoryIsWrittenByAJobOnTheExecutor) {
  wb_->historyPersistDeferred = 1;
  const std::uint64_t revision = wb_->revision;
  EXPECT_TRUE(collectDurableJobs(runtime_));  // starts the write
  EXPECT_TRUE(slotsBusy());
  EXPECT_EQ(wb_->historyPersistDeferred, 0);
  EXPECT_TRUE(hasDurableWriteInFlight(*wb_));
  EXPECT_EQ(startHistoryWriteJob(runtime_, false), errorNumber(Error::TaskBusy));
  EXPECT_EQ(wb_->executorLeaseCounter, 1u);
  waitAndCollect();
  EXPECT_EQ(wb_->historyHealth, 1);
  EXPECT_EQ(wb_->executorLeaseCounter, 0u);
  EXPECT_GT(wb_->revision, revision);
  auto encoded = encodeHistoryWriteImage(*wb_);
  ASSERT_TRUE(encoded.has_value());
  EXPECT_EQ(storeFile(), std::string(encoded->bytes, encoded->length));
  wb_->allocator->free(encoded->bytes, encoded->length, 1);
  // Nothing is due any more.
  EXPECT_FALSE(collectDurableJobs(runtime_));
}

TEST_F(DurableRoad, WithEightSlotsInUseANinthStartIsRefusedAndALaterPassWritesIt) {
  HeldQueue held(io_);
  ASSERT_NE(held.queue(), nullptr);
  runtime_.executor = held.queue();
  for (int i = 0; i < 8; ++i) startCheckpointDeleteJob(runtime_, folder_, "gone-" + std::to_string(i) + ".ckpt");
  EXPECT_EQ(wb_->executorLeaseCounter, 8u);
  EXPECT_EQ(findFreeDurableSlot(*wb_).error(), Error::QueueFull);
  EXPECT_EQ(startHistoryWriteJob(runtime_, false), errorNumber(Error::QueueFull));
  EXPECT_EQ(wb_->executorLeaseCounter, 8u);
  wb_->historyPersistDeferred = 1;
  EXPECT_FALSE(collectDurableJobs(runtime_));  // nothing finished, no room
  EXPECT_EQ(wb_->historyPersistDeferred, 1);
  EXPECT_EQ(wb_->historyHealth, 1);
  held.release();
  waitAndCollect();
  runtime_.executor = executor_;
  EXPECT_EQ(wb_->historyPersistDeferred, 0);
  EXPECT_EQ(wb_->historyHealth, 1);
  EXPECT_FALSE(storeFile().empty());
  EXPECT_EQ(wb_->executorLeaseCounter, 0u);
}

TEST_F(DurableRoad, AFailedRenameMarksTheStoreWriteFailed) {
  faulting_.arm(IoOp::renameAt, 1);
  const std::uint64_t revision = wb_->revision;
  ASSERT_EQ(startHistoryWriteJob(runtime_, false), 0);
  waitAndCollect();
  EXPECT_EQ(wb_->historyHealth, 5);
  EXPECT_EQ(wb_->historyPersistDeferred, 1);
  EXPECT_EQ(wb_->pendingHistoryBytes, nullptr);
  EXPECT_EQ(wb_->revision, revision + 2);  // the health change, then the collected job
  EXPECT_FALSE(std::filesystem::exists(temp_.path() + "/workbench/" + std::string(kHistoryStoreFileName)));
}

TEST_F(DurableRoad, AnUnconfirmedFlushKeepsTheImageUntilARetryResolvesIt) {
  // The store's fsyncs: the temporary, then the store file under its final name, which keeps
  // failing through the write's own check of what it left.
  faulting_.arm(IoOp::fsync, 2, PlatformError::IoFailed, 100);
  ASSERT_EQ(startHistoryWriteJob(runtime_, false), 0);
  waitAndCollect();
  faulting_.disarm();
  EXPECT_EQ(wb_->historyHealth, 6);
  ASSERT_NE(wb_->pendingHistoryBytes, nullptr);
  const std::string kept(wb_->pendingHistoryBytes, wb_->pendingHistoryLength);
  // While the image is kept, no fresh write starts and no save runs.
  EXPECT_EQ(startHistoryWriteJob(runtime_, true), 0);
  waitAndCollect();
  EXPECT_EQ(wb_->historyHealth, 1);
  EXPECT_EQ(wb_->pendingHistoryBytes, nullptr);
  EXPECT_EQ(storeFile(), kept);
  EXPECT_EQ(startHistoryWriteJob(runtime_, true), errorNumber(Error::TaskBusy));  // nothing kept
}

TEST_F(DurableRoad, ARefusedSpawnOrAClosedLeaseLeavesCountersAndSlotsAsTheyWere) {
  closeJobQueue(executor_);
  EXPECT_EQ(startHistoryWriteJob(runtime_, false), errorNumber(Error::ExecutorShuttingDown));
  EXPECT_EQ(wb_->executorLeaseCounter, 0u);
  EXPECT_FALSE(slotsBusy());
  wb_->executorLeaseCounter = UINT64_MAX;
  EXPECT_EQ(startHistoryWriteJob(runtime_, false), errorNumber(Error::WorkerLeaseOverflow));
  startCheckpointDeleteJob(runtime_, folder_, "x.ckpt");
  EXPECT_FALSE(slotsBusy());
  EXPECT_EQ(wb_->executorLeaseCounter, UINT64_MAX);
  wb_->executorLeaseCounter = 0;
  DurableJobStart start;
  start.taskKey = 999;
  EXPECT_EQ(startDurableJob(runtime_, start), errorNumber(Error::UnknownTask));
}

TEST_F(DurableRoad, TheCheckpointJobBody) {
  // A delete job removes its file.
  const std::string file = temp_.write("workbench/3-old.ckpt", "checkpoint");
  startCheckpointDeleteJob(runtime_, folder_, "3-old.ckpt");
  EXPECT_TRUE(slotsBusy());
  waitAndCollect();
  EXPECT_FALSE(std::filesystem::exists(file));

  struct Counted {
    int calls = 0;
    static void fn(void* c) noexcept { ++static_cast<Counted*>(c)->calls; }
  };
  // A job dropped before it runs fails with reason 0 and still completes, once.
  Counted dropped;
  DurableJob job;
  job.kind = kJobCheckpointExport;
  job.completion = {&dropped, &Counted::fn};
  abandonDurableJob(&job);
  runDurableJob(&job);
  EXPECT_EQ(job.cancel.load(), 1);
  EXPECT_EQ(job.tag, kJobFailed);
  EXPECT_EQ(job.reason, 0);
  EXPECT_EQ(job.runLatch.load(), 2);
  EXPECT_EQ(dropped.calls, 1);

  // An export cannot run yet: it fails with reason 4.
  Counted ran;
  DurableJob exportJob;
  exportJob.kind = kJobCheckpointExport;
  exportJob.completion = {&ran, &Counted::fn};
  runDurableJob(&exportJob);
  EXPECT_EQ(exportJob.tag, kJobFailed);
  EXPECT_EQ(exportJob.reason, 4);
  EXPECT_EQ(ran.calls, 1);
}

TEST(DurableLease, ALeaseIsRefusedOnAClosedCounterAndReleasedOnce) {
  std::uint64_t counter = 0;
  EXPECT_TRUE(takeWorkerLease(counter));
  EXPECT_EQ(counter, 1u);
  counter = UINT64_MAX;
  EXPECT_FALSE(takeWorkerLease(counter));
  EXPECT_EQ(counter, UINT64_MAX);
  counter = 1;
  DurableJob job;
  job.lease = &counter;
  releaseJobLease(job);
  EXPECT_EQ(counter, 0u);
  EXPECT_EQ(job.lease, nullptr);
  EXPECT_DEATH(releaseJobLease(job), "WorkerLease released more than once");
}

}  // namespace
}  // namespace app::road_test
