// Durable jobs over the real Executor and the real history store in a temp folder: history
// writes with their outcomes folded into the store's health, the eight slots, leases, and the
// checkpoint job body.
#include "app/tasks/runtime/durable_jobs.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <vector>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "app/base/scripted_random_test.h"
#include "app/stores/budget.h"
#include "app/tasks/runtime/approval_change.h"
#include "app/stores/checkpoint_store.h"
#include "app/tasks/runtime/session_permission_mode.h"
#include "app/stores/history_file_store.h"
#include "app/stores/persist.h"
#include "app/tasks/runtime/road_fixture_test.h"
#include "app/tasks/runtime/session_release.h"

namespace app::road_test {
namespace {

class DurableRoad : public RoadFixture {
 protected:
  void SetUp() override {
    RoadFixture::SetUp();
    ASSERT_NO_FATAL_FAILURE(attachHistoryStore(store_, folder_, faulting_.io()));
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

// An image the encoder cannot fit in its 16 MiB scratch block (a title longer than the block,
// under limits raised to let it through the checks) fails as the encoder says, and the block,
// which already holds the history's bytes up to where the encoder stopped, goes back zeroed.
TEST_F(DurableRoad, AnImageTooLargeToEncodeGivesItsScratchBlockBackZeroed) {
  // The process allocator's blocks, each scratch block looked at as it goes back.
  struct Watch {
    int scratchBlocks = 0;
    int unwiped = 0;
    StateAllocator allocator;
  } watch;
  watch.allocator.context = &watch;
  watch.allocator.allocateFn = [](void*, std::size_t size, std::size_t alignment) {
    return systemStateAllocator().allocate(size, alignment);
  };
  watch.allocator.remapFn = [](void*, void* block, std::size_t oldSize, std::size_t alignment, std::size_t newSize) {
    return systemStateAllocator().remap(block, oldSize, alignment, newSize);
  };
  watch.allocator.freeFn = [](void* context, void* block, std::size_t size, std::size_t alignment) {
    auto& w = *static_cast<Watch*>(context);
    if (size == kHistorySaveBufferBytes) {
      ++w.scratchBlocks;
      const auto* bytes = static_cast<const unsigned char*>(block);
      if (std::any_of(bytes, bytes + size, [](unsigned char b) { return b != 0; })) ++w.unwiped;
    }
    systemStateAllocator().free(block, size, alignment);
  };

  TaskSlot& task = wb_->tasks[0];
  ASSERT_EQ(task.present, 1);
  const std::string title(kHistorySaveBufferBytes + 1024, 't');
  const ByteText kept = task.title;
  const std::uint64_t keptLimit = wb_->limits.titleBytes;
  wb_->limits.titleBytes = title.size();
  task.title = ByteText{title.data(), title.size()};
  const StateAllocator* own = wb_->allocator;
  wb_->allocator = &watch.allocator;
  auto encoded = encodeHistoryWriteImage(*wb_);
  wb_->allocator = own;
  task.title = kept;
  wb_->limits.titleBytes = keptLimit;
  ASSERT_FALSE(encoded.has_value());
  EXPECT_EQ(watch.scratchBlocks, 1);
  EXPECT_EQ(watch.unwiped, 0) << "the history's bytes went back to the heap unwiped";
}

// A collection that runs while another is under way (a nested call from a finishing job's owner
// wake) leaves everything to the outer one: the finished write stays in its slot, unfolded.
TEST_F(DurableRoad, ACollectionInsideACollectionFoldsNothing) {
  wb_->historyPersistDeferred = 1;
  ASSERT_TRUE(collectDurableJobs(runtime_));  // starts the write
  ASSERT_TRUE(slotsBusy());
  DurableJob* job = nullptr;
  for (DurableWriteSlot& s : wb_->durableWrites)
    if (s.job != nullptr) job = reinterpret_cast<DurableJob*>(s.job);
  ASSERT_NE(job, nullptr);
  for (int i = 0; i < 10000 && job->runLatch.load() < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_GE(job->runLatch.load(), 2);
  const std::uint64_t revision = wb_->revision;
  const std::uint8_t health = wb_->historyHealth;
  wb_->durableCollectorBusy = 1;  // the outer collection
  EXPECT_FALSE(collectDurableJobs(runtime_));
  EXPECT_TRUE(slotsBusy());
  EXPECT_EQ(wb_->executorLeaseCounter, 1u);
  EXPECT_EQ(wb_->historyHealth, health);
  EXPECT_EQ(wb_->revision, revision);
  EXPECT_EQ(wb_->durableCollectorBusy, 1);
  wb_->durableCollectorBusy = 0;
  EXPECT_TRUE(collectDurableJobs(runtime_));
  EXPECT_FALSE(slotsBusy());
  EXPECT_EQ(wb_->executorLeaseCounter, 0u);
  EXPECT_EQ(wb_->durableCollectorBusy, 0);
}

TEST_F(DurableRoad, WithEightSlotsInUseANinthStartIsRefusedAndALaterPassWritesIt) {
  HeldQueue held(io_, 16);
  ASSERT_NE(held.get(), nullptr);
  runtime_.executor = held.get();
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

// The Executor's queue full when the collector starts the next history write: the start is
// refused with QueueFull, which fails nothing; the write stays due and a later pass makes it.
TEST_F(DurableRoad, AHistoryWriteTheFullExecutorQueueRefusesIsMadeByALaterPass) {
  HeldQueue held(io_, 16);
  ASSERT_NE(held.get(), nullptr);
  runtime_.executor = held.get();
  static std::atomic<int> ran{0};
  ran = 0;
  int queued = 0;
  while (queued < 64 && enqueueWorkItem(held.get(), {100, nullptr, [](void*) { ++ran; }, [](void*) {}}).has_value())
    ++queued;
  ASSERT_LT(queued, 64) << "the queue never filled";
  wb_->historyPersistDeferred = 1;
  const std::uint64_t revision = wb_->revision;
  EXPECT_FALSE(collectDurableJobs(runtime_));
  EXPECT_FALSE(slotsBusy());
  EXPECT_EQ(wb_->historyPersistDeferred, 1);
  EXPECT_EQ(wb_->historyHealth, 1);
  EXPECT_EQ(wb_->revision, revision);
  EXPECT_EQ(wb_->executorLeaseCounter, 0u);
  held.release();
  for (int i = 0; i < 10000 && ran.load() < queued; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_EQ(ran.load(), queued);
  EXPECT_TRUE(collectDurableJobs(runtime_));  // the queue has room again: the write starts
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
  // A retry while the store cannot be written resolves nothing: the outcome stays unknown and
  // the image stays kept.
  wb_->historyFile.available = 0;
  EXPECT_EQ(startHistoryWriteJob(runtime_, true), 0);
  waitAndCollect();
  wb_->historyFile.available = 1;
  EXPECT_EQ(wb_->historyHealth, 6);
  ASSERT_NE(wb_->pendingHistoryBytes, nullptr);
  EXPECT_EQ(std::string(wb_->pendingHistoryBytes, wb_->pendingHistoryLength), kept);
  // While the image is kept, no fresh write starts and no save runs. The retry that resolves it
  // makes the history dirty, also when nothing else left it so: what the kept image may lack is
  // written by a fresh write, started by the same collection.
  wb_->historyPersistDeferred = 0;
  EXPECT_EQ(startHistoryWriteJob(runtime_, true), 0);
  DurableJob* retry = nullptr;
  for (DurableWriteSlot& s : wb_->durableWrites)
    if (s.job != nullptr) retry = reinterpret_cast<DurableJob*>(s.job);
  ASSERT_NE(retry, nullptr);
  for (int i = 0; i < 10000 && retry->runLatch.load() < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_GE(retry->runLatch.load(), 2);
  EXPECT_TRUE(collectDurableJobs(runtime_));
  EXPECT_TRUE(slotsBusy()) << "no fresh write after the resolving retry";
  waitAndCollect();
  EXPECT_EQ(wb_->historyHealth, 1);
  EXPECT_EQ(wb_->pendingHistoryBytes, nullptr);
  EXPECT_EQ(storeFile(), kept);
  EXPECT_EQ(startHistoryWriteJob(runtime_, true), errorNumber(Error::TaskBusy));  // nothing kept
}

// A retry that never wrote (its job cancelled before it ran) settles nothing: the kept image and
// the unknown outcome stay for the next retry, and no fresh write is made due.
TEST_F(DurableRoad, ARetryCancelledBeforeItRunsKeepsTheImageAndTheUnknownOutcome) {
  faulting_.arm(IoOp::fsync, 2, PlatformError::IoFailed, 100);
  ASSERT_EQ(startHistoryWriteJob(runtime_, false), 0);
  waitAndCollect();
  faulting_.disarm();
  ASSERT_EQ(wb_->historyHealth, 6);
  ASSERT_NE(wb_->pendingHistoryBytes, nullptr);
  const std::string kept(wb_->pendingHistoryBytes, wb_->pendingHistoryLength);
  wb_->historyPersistDeferred = 0;
  const std::uint64_t revision = wb_->revision;
  {
    HeldQueue held(io_, 16);
    ASSERT_NE(held.get(), nullptr);
    runtime_.executor = held.get();
    ASSERT_EQ(startHistoryWriteJob(runtime_, true), 0);
    DurableJob* job = nullptr;
    for (DurableWriteSlot& s : wb_->durableWrites)
      if (s.job != nullptr) job = reinterpret_cast<DurableJob*>(s.job);
    ASSERT_NE(job, nullptr);
    job->cancel.store(1);
    held.release();
    waitAndCollect();
    runtime_.executor = executor_;
  }
  EXPECT_EQ(wb_->historyHealth, 6);
  EXPECT_EQ(wb_->historyPersistDeferred, 0);
  EXPECT_EQ(wb_->revision, revision + 1);  // the collection itself, nothing more
  ASSERT_NE(wb_->pendingHistoryBytes, nullptr);
  EXPECT_EQ(std::string(wb_->pendingHistoryBytes, wb_->pendingHistoryLength), kept);
}

// An approval change whose commit outcome is unknown keeps its bytes; a retry writes them
// again and, once written, the change completes and the store is ready again.
TEST_F(DurableRoad, AnApprovalChangeOfUnknownOutcomeIsWrittenAgainFromItsKeptBytes) {
  TaskSlot& task = wb_->tasks[0];
  ASSERT_EQ(task.present, 1);
  EXPECT_EQ(retryApprovalChangeWrite(runtime_, task.id), errorNumber(Error::TaskBusy)) << "no change";
  EXPECT_EQ(retryApprovalChangeWrite(runtime_, task.id + 100), errorNumber(Error::UnknownTask));
  // "manual" to "auto_review" keeps the engine's mode: the change is written in the same pass.
  const std::uint64_t identity = task.approvalRevision + 1;
  recordApprovalChange(task, identity, 1);
  faulting_.arm(IoOp::fsync, 2, PlatformError::IoFailed, 100);
  (void)collectDurableJobs(runtime_);
  waitAndCollect();
  faulting_.disarm();
  ASSERT_EQ(task.approvalChange.present, 1);
  EXPECT_EQ(task.approvalChange.state, 6);
  ASSERT_EQ(task.approvalChange.hasWriteBytes, 1);
  EXPECT_EQ(task.approvalChange.writeModeFlag, 1);
  EXPECT_EQ(wb_->historyHealth, 6);
  EXPECT_NE(task.approvalRevision, identity) << "only a commit changes the task";
  const std::string kept(task.approvalChange.writeBytes, task.approvalChange.writeLength);
  // Nothing moves the change on by itself.
  EXPECT_FALSE(collectDurableJobs(runtime_));
  EXPECT_EQ(task.approvalChange.state, 6);

  // A retry whose outcome is again unknown keeps the bytes (and the change) for the next one.
  faulting_.arm(IoOp::fsync, 1, PlatformError::IoFailed, 100);
  ASSERT_EQ(retryApprovalChangeWrite(runtime_, task.id), 0);
  EXPECT_EQ(retryApprovalChangeWrite(runtime_, task.id), errorNumber(Error::TaskBusy)) << "one write at a time";
  waitAndCollect();
  faulting_.disarm();
  ASSERT_EQ(task.approvalChange.state, 6);
  ASSERT_EQ(task.approvalChange.hasWriteBytes, 1);
  EXPECT_EQ(std::string(task.approvalChange.writeBytes, task.approvalChange.writeLength), kept);
  EXPECT_EQ(task.approvalChange.writeModeFlag, 1) << "the kept write still carries the new mode";

  ASSERT_EQ(retryApprovalChangeWrite(runtime_, task.id), 0);
  waitAndCollect();
  EXPECT_EQ(storeFile(), kept);
  EXPECT_EQ(task.approvalChange.present, 0);
  EXPECT_EQ(task.approvalChange.resultPresent, 1);
  EXPECT_EQ(task.approvalChange.resultCode, 0);
  EXPECT_EQ(task.approvalRevision, identity);
  EXPECT_EQ(task.permissionReviewDelegated, 1);
  EXPECT_EQ(wb_->historyHealth, 1);
  EXPECT_EQ(task.leaseCounter, 0u);

  // A change in state 6 that kept no bytes cannot be retried; one in any other state waits for
  // no retry.
  recordApprovalChange(task, identity + 1, 0);
  task.approvalChange.state = 6;
  EXPECT_EQ(retryApprovalChangeWrite(runtime_, task.id), errorNumber(Error::ApprovalUnavailable));
  task.approvalChange.state = 4;
  EXPECT_EQ(retryApprovalChangeWrite(runtime_, task.id), errorNumber(Error::TaskBusy));
  task.approvalChange = ApprovalChangeRecord{};
}

// A finished export or change write that did not commit ends the task's approval change by its
// result, or sends it to recovering (state 5, the end code kept) when the engine may already run
// the new mode; a change whose write outcome is unknown keeps waiting for its retry.
TEST_F(DurableRoad, AnApprovalChangeJobThatDidNotCommitEndsOrRecoversTheChange) {
  TaskSlot& task = wb_->tasks[0];
  struct Case {
    const char* label;
    std::uint8_t kind, tag, code;
    std::uint16_t reason;
    std::uint8_t flag, state, hasPending;
    std::uint8_t wantState;  // 255: the change ended
    std::uint8_t wantCode;   // the end code, ended or kept
  };
  const Case cases[] = {
      {"export with no result, first phase", kJobCheckpointExport, 0, 0, 0, 0, 1, 0, 255, 8},
      {"export with no result, mode changing", kJobCheckpointExport, 0, 0, 0, 0, 3, 0, 5, 8},
      {"export answered deleted, mode changing", kJobCheckpointExport, kJobDeleted, 0, 0, 0, 3, 0, 5, 8},
      {"export failed, session busy", kJobCheckpointExport, kJobFailed, 0, 1, 0, 1, 0, 255, 1},
      {"export failed, session may have changed", kJobCheckpointExport, kJobFailed, 0, 4, 1, 3, 0, 5, 4},
      {"write failed, mode in place with a pending checkpoint", kJobDurableWrite, kJobCallbackResult, 1, 0, 0, 4, 1,
       5, 5},
      {"write failed, first phase with a pending checkpoint", kJobDurableWrite, kJobCallbackResult, 1, 0, 0, 2, 1,
       255, 5},
      {"write failed, mode in place without a checkpoint", kJobDurableWrite, kJobCallbackResult, 1, 0, 0, 4, 0, 255,
       5},
      {"write dropped unrun, mode in place with a pending checkpoint", kJobDurableWrite, kJobFailed, 0, 0, 0, 4, 1, 5,
       0},
      {"export failed while a write's outcome is unknown", kJobCheckpointExport, kJobFailed, 0, 4, 1, 6, 0, 6, 6},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    recordApprovalChange(task, task.approvalRevision + 1, 2);
    task.approvalChange.state = c.state;
    task.approvalChange.hasPending = c.hasPending;
    DurableJob job;
    job.allocator = wb_->allocator;
    job.kind = c.kind;
    job.taskKey = task.id;
    job.identity[0] = task.approvalChange.identity;
    job.tag = c.tag;
    job.code = c.code;
    job.reason = c.reason;
    job.flag = c.flag;
    bool committed = false;
    foldApprovalChangeJob(runtime_, job, committed);
    EXPECT_FALSE(committed);
    if (c.wantState == 255) {
      EXPECT_EQ(task.approvalChange.present, 0);
      EXPECT_EQ(task.endedApprovalChange.present, 1);
      EXPECT_EQ(task.endedApprovalChange.endCode, c.wantCode);
    } else {
      EXPECT_EQ(task.approvalChange.present, 1);
      EXPECT_EQ(task.approvalChange.state, c.wantState);
      EXPECT_EQ(task.approvalChange.hasEndCode, 1);
      EXPECT_EQ(task.approvalChange.endCode, c.wantCode);
    }
    task.approvalChange = ApprovalChangeRecord{};
    task.endedApprovalChange = EndedApprovalChange{};
  }
  EXPECT_FALSE(slotsBusy());
}

// The export an approval change needs cannot start while all eight slots are in use: the change
// ends with "checkpoint failed" (4).
TEST_F(DurableRoad, AnApprovalChangeWhoseExportCannotStartEndsWithCheckpointFailed) {
  TaskSlot& task = wb_->tasks[0];
  ASSERT_EQ(taskSessionState(task), 1);
  HeldQueue held(io_, 16);
  ASSERT_NE(held.get(), nullptr);
  runtime_.executor = held.get();
  const int checkpointFolder = wb_->checkpointFolder;
  wb_->checkpointFolder = folder_;
  for (int i = 0; i < 8; ++i) startCheckpointDeleteJob(runtime_, folder_, "gone-" + std::to_string(i) + ".ckpt");
  ASSERT_EQ(findFreeDurableSlot(*wb_).error(), Error::QueueFull);
  recordApprovalChange(task, task.approvalRevision + 1, 2);  // "full_access": an export first
  (void)collectDurableJobs(runtime_);
  EXPECT_EQ(task.approvalChange.present, 0);
  EXPECT_EQ(task.endedApprovalChange.present, 1);
  EXPECT_EQ(task.endedApprovalChange.endCode, 4);
  held.release();
  waitAndCollect();
  runtime_.executor = executor_;
  wb_->checkpointFolder = checkpointFolder;
  task.endedApprovalChange = EndedApprovalChange{};
}

// An approval change due for its write waits while the history keeps an image of unknown outcome:
// a later retry of that image would write over the change. Once a retry has resolved it, the
// change is written and committed.
TEST_F(DurableRoad, AnApprovalChangeWaitsWhileAHistoryImageOfUnknownOutcomeIsKept) {
  TaskSlot& task = wb_->tasks[0];
  faulting_.arm(IoOp::fsync, 2, PlatformError::IoFailed, 100);
  ASSERT_EQ(startHistoryWriteJob(runtime_, false), 0);
  waitAndCollect();
  faulting_.disarm();
  ASSERT_NE(wb_->pendingHistoryBytes, nullptr);
  ASSERT_EQ(wb_->historyHealth, 6);
  const std::uint64_t identity = task.approvalRevision + 1;
  recordApprovalChange(task, identity, 1);  // "auto_review": written as soon as it may be
  for (int i = 0; i < 3; ++i) (void)collectDurableJobs(runtime_);
  EXPECT_FALSE(slotsBusy());
  ASSERT_EQ(task.approvalChange.present, 1);
  EXPECT_EQ(task.approvalChange.state, 4);
  EXPECT_NE(task.approvalRevision, identity);

  ASSERT_EQ(startHistoryWriteJob(runtime_, true), 0);
  waitAndCollect();
  EXPECT_EQ(wb_->pendingHistoryBytes, nullptr);
  EXPECT_EQ(task.approvalChange.present, 0);
  EXPECT_EQ(task.approvalChange.resultPresent, 1);
  EXPECT_EQ(task.approvalChange.resultCode, 0);
  EXPECT_EQ(task.approvalRevision, identity);
  EXPECT_EQ(task.permissionReviewDelegated, 1);
  EXPECT_EQ(wb_->historyHealth, 1);
  EXPECT_EQ(task.leaseCounter, 0u);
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
  // Whatever the deletion meets, the job ends deleted: its errors are left alone.
  std::filesystem::create_directories(temp_.path() + "/workbench/4-kept.ckpt");  // no file deletion removes it
  temp_.write("workbench/4-kept.ckpt/inside", "x");
  temp_.write("workbench/5-old.ckpt", "checkpoint");
  const struct {
    const char* name;
    bool goneAfter;
  } deletions[] = {{"5-old.ckpt", true}, {"6-missing.ckpt", true}, {"4-kept.ckpt", false}};
  for (const auto& d : deletions) {
    SCOPED_TRACE(d.name);
    DurableJob deletion;
    deletion.kind = kJobCheckpointDelete;
    deletion.io = runtime_.io;
    deletion.folder = folder_;
    std::memcpy(deletion.fileName, d.name, std::strlen(d.name));
    runDurableJob(&deletion);
    EXPECT_EQ(deletion.tag, kJobDeleted);
    EXPECT_EQ(deletion.runLatch.load(), 2);
    EXPECT_EQ(std::filesystem::exists(temp_.path() + "/workbench/" + d.name), !d.goneAfter);
  }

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

  // An export with no session or store fails with reason 4, and completes.
  Counted ran;
  DurableJob exportJob;
  exportJob.kind = kJobCheckpointExport;
  exportJob.completion = {&ran, &Counted::fn};
  runDurableJob(&exportJob);
  EXPECT_EQ(exportJob.tag, kJobFailed);
  EXPECT_EQ(exportJob.reason, 4);
  EXPECT_EQ(ran.calls, 1);
}

// Checkpoint exports of a real engine session into a real store folder.
class CheckpointExportRoad : public DurableRoad {
 protected:
  void SetUp() override {
    DurableRoad::SetUp();
    std::filesystem::create_directories(temp_.path() + "/checkpoints");
    ASSERT_EQ(io_.operations->openDirectoryAt(io_.context, kIoCurrentDirectory, Text(temp_.path() + "/checkpoints"),
                                              &store_root_),
              PlatformError::Success);
  }
  void TearDown() override {
    ::close(store_root_);
    DurableRoad::TearDown();
  }
  // The job as a creator fills it, run on this thread.
  void exportTask(DurableJob& job, TaskSlot& task, std::uint8_t expected, std::uint8_t next, bool changeMode,
                  std::uint64_t lastRunId = 0) {
    job.allocator = wb_->allocator;
    job.kind = kJobCheckpointExport;
    job.taskKey = task.id;
    job.io = io_;
    job.folder = store_root_;
    job.exportInput.slot = task.session.slot;
    job.exportInput.storeOutcome = &outcome_;
    job.exportInput.bindingEpoch = task.bindingEpoch;
    job.exportInput.anchor = task.approvalRevision;
    job.exportInput.lastRunId = lastRunId;
    job.exportInput.modelName = const_cast<char*>(kModel.data());
    job.exportInput.modelNameLength = kModel.size();
    job.exportInput.expectedMode = expected;
    job.exportInput.newMode = next;
    job.exportInput.changeMode = changeMode ? 1 : 0;
    runDurableJob(&job);
    job.exportInput.modelName = nullptr;  // not the job's to free
    ASSERT_EQ(job.runLatch.load(), 2);
  }
  std::vector<std::string> taskFiles(const TaskSlot& task) const {
    std::vector<std::string> names;
    const std::string folder = temp_.path() + "/checkpoints/" + std::to_string(task.id);
    if (!std::filesystem::exists(folder)) return names;
    for (const auto& e : std::filesystem::directory_iterator(folder)) names.push_back(e.path().filename().string());
    return names;
  }
  static constexpr std::uint8_t kAcceptEdits = 1, kFullAccess = 4;
  int store_root_ = -1;
  std::atomic<std::uint8_t> outcome_{0};
};

TEST_F(CheckpointExportRoad, AnIdleSessionIsExportedIntoAVerifiedContentAddressedFile) {
  TaskSlot* created = createTask();
  ASSERT_NE(created, nullptr);
  TaskSlot& task = *created;
  ASSERT_NE(task.session.slot, nullptr);
  DurableJob job;
  exportTask(job, task, kAcceptEdits, kAcceptEdits, false);
  ASSERT_EQ(job.tag, kJobExported) << "reason " << job.reason;
  const CheckpointRecord& r = job.exported;
  EXPECT_EQ(r.taskId, task.id);
  EXPECT_GT(r.generation, 0u);
  EXPECT_EQ(r.anchorKind, 2);
  EXPECT_EQ(r.anchor, task.approvalRevision);
  EXPECT_EQ(std::string(r.modelName, r.modelNameLength), kModel);
  EXPECT_GT(r.sessionIdLength, 0u);
  // One file, named by generation and digest, whose bytes are what the record says.
  char name[kCheckpointNameCapacity];
  const auto n = checkpointFileName(r.generation, r.digest, name, sizeof name);
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(taskFiles(task), std::vector<std::string>{std::string(name, *n)});
  CheckpointIdentity identity{r.taskId, r.generation, r.byteSize, {}};
  std::memcpy(identity.digest.data(), r.digest, 32);
  auto verified = verifyCheckpointBlob(io_, store_root_, identity, nullptr);
  ASSERT_TRUE(verified.has_value()) << errorName(verified.error());
  ::close(*verified);
  EXPECT_EQ(sessionState(*task.session.slot), 0);

  // A second export is a new generation beside the first; the session stays usable.
  DurableJob again;
  exportTask(again, task, kAcceptEdits, kAcceptEdits, false);
  ASSERT_EQ(again.tag, kJobExported);
  EXPECT_EQ(again.exported.generation, r.generation + 1);
  EXPECT_EQ(taskFiles(task).size(), 2u);
  releaseCheckpointRecord(*wb_->allocator, job.exported);
  releaseCheckpointRecord(*wb_->allocator, again.exported);
}

// The job made for an approval change carries the session's last compaction: one stopped before
// it reached the engine is none of the session's, and the export goes through.
TEST_F(CheckpointExportRoad, AnExportJobLeavesOutACompactionThatNeverReachedTheEngine) {
  TaskSlot* created = createTask();
  ASSERT_NE(created, nullptr);
  TaskSlot& task = *created;
  CompactionRow& row = task.compacts[0];
  row.present = 1;
  row.id = 5;
  row.result.phase = 6;  // aborted
  row.notRun = 1;
  row.absorbed = 1;
  row.coverage = 2;
  row.workerState.store(3);
  row.resultLatch.store(2);
  wb_->checkpointFolder = store_root_;
  {
    HeldQueue held(io_, 16);
    ASSERT_NE(held.get(), nullptr);
    runtime_.executor = held.get();
    const CheckpointExportStart start{task.id, 0, task.approvalRevision, kAcceptEdits, kAcceptEdits, false};
    ASSERT_EQ(startCheckpointExportJob(runtime_, start), 0);
    DurableJob* job = nullptr;
    for (const DurableWriteSlot& s : wb_->durableWrites)
      if (s.job != nullptr) job = reinterpret_cast<DurableJob*>(s.job);
    ASSERT_NE(job, nullptr);
    EXPECT_EQ(job->exportInput.lastCompactId, 0u);
    held.release();
    while (job->runLatch.load() != 2) std::this_thread::yield();
    EXPECT_EQ(job->tag, kJobExported) << "reason " << job->reason;
    EXPECT_EQ(sessionState(*task.session.slot), 0);
    waitAndCollect();
  }
  runtime_.executor = executor_;
  wb_->checkpointFolder = -1;
}

TEST_F(CheckpointExportRoad, AModeChangeBeforeTheExportIsCarriedByTheCheckpoint) {
  TaskSlot* created = createTask();
  ASSERT_NE(created, nullptr);
  TaskSlot& task = *created;
  const std::uint64_t generationBefore = describeTaskSession(*task.session.slot).policyGeneration;
  DurableJob job;
  exportTask(job, task, kAcceptEdits, kFullAccess, true);
  ASSERT_EQ(job.tag, kJobExported) << "reason " << job.reason;
  const DescribedTaskSession after = describeTaskSession(*task.session.slot);
  EXPECT_EQ(after.permissionMode, kFullAccess);
  EXPECT_EQ(after.policyGeneration, generationBefore + 1);
  EXPECT_EQ(taskFiles(task).size(), 1u);
  releaseCheckpointRecord(*wb_->allocator, job.exported);
}

TEST_F(CheckpointExportRoad, FailedExportsLeaveNoFileAndSayWhy) {
  struct Case {
    const char* name;
    std::uint8_t expected, next;
    bool changeMode;
    std::uint64_t lastRunId;
    std::uint8_t outcome;  // the store's outcome byte before the job
    std::uint16_t reason;
    std::uint8_t flag;
    std::uint8_t stateAfter;
  };
  const Case kCases[] = {
      // The session is in accept_edits: a checkpoint asked for in full_access is not that.
      {"exported mode differs", kFullAccess, kFullAccess, false, 0, 0, 8, 1, 0},
      // The change expects a mode the session contradicts: retired, the flag set.
      {"mode change refused", kFullAccess, kAcceptEdits, true, 0, 0, 3, 1, 7},
      // The description does not carry the Run the export was asked for: poisoned.
      {"description mismatch", kAcceptEdits, kAcceptEdits, false, 5, 0, 4, 1, 7},
      // After an unknown outcome no export runs at all.
      {"store outcome unknown", kAcceptEdits, kAcceptEdits, false, 0, 2, 4, 0, 0},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    TaskSlot* task = createTask();
    ASSERT_NE(task, nullptr);
    outcome_.store(c.outcome);
    DurableJob job;
    exportTask(job, *task, c.expected, c.next, c.changeMode, c.lastRunId);
    EXPECT_EQ(job.tag, kJobFailed);
    EXPECT_EQ(job.reason, c.reason);
    EXPECT_EQ(job.flag, c.flag);
    EXPECT_EQ(sessionState(*task->session.slot), c.stateAfter);
    EXPECT_TRUE(taskFiles(*task).empty()) << taskFiles(*task).front();
    destroyTaskSlot(runtime_, *task);
  }
}

TEST_F(CheckpointExportRoad, ACancelledExportStopsAndTheSessionStaysUsable) {
  TaskSlot* created = createTask();
  ASSERT_NE(created, nullptr);
  TaskSlot& task = *created;
  DurableJob job;
  job.cancel.store(1);
  exportTask(job, task, kAcceptEdits, kAcceptEdits, false);
  EXPECT_EQ(job.tag, kJobFailed);
  EXPECT_EQ(job.reason, 0);
  EXPECT_TRUE(taskFiles(task).empty());
  DurableJob next;
  exportTask(next, task, kAcceptEdits, kAcceptEdits, false);
  EXPECT_EQ(next.tag, kJobExported);
  releaseCheckpointRecord(*wb_->allocator, next.exported);
}

// A job cancelled before it runs fails as cancelled before anything else: the store's outcome
// is not read and the session's permission mode is not touched.
TEST_F(CheckpointExportRoad, ACancelBeforeTheJobRunsTouchesNeitherTheStoreNorTheSessionsMode) {
  TaskSlot* created = createTask();
  ASSERT_NE(created, nullptr);
  TaskSlot& task = *created;
  const DescribedTaskSession before = describeTaskSession(*task.session.slot);
  ASSERT_EQ(before.error, 0);
  DurableJob change;
  change.cancel.store(1);
  exportTask(change, task, kAcceptEdits, kFullAccess, true);
  EXPECT_EQ(change.tag, kJobFailed);
  EXPECT_EQ(change.reason, 0);
  EXPECT_EQ(change.flag, 0);
  const DescribedTaskSession after = describeTaskSession(*task.session.slot);
  EXPECT_EQ(after.permissionMode, before.permissionMode);
  EXPECT_EQ(after.policyGeneration, before.policyGeneration);

  outcome_.store(2);
  DurableJob blocked;
  blocked.cancel.store(1);
  exportTask(blocked, task, kAcceptEdits, kAcceptEdits, false);
  EXPECT_EQ(blocked.tag, kJobFailed);
  EXPECT_EQ(blocked.reason, 0);
  EXPECT_TRUE(taskFiles(task).empty());
  outcome_.store(0);
}

TEST_F(CheckpointExportRoad, TheTemporaryFileKeepsToItsCapAndACommitNeverReplacesAFile) {
  auto temp = openCheckpointTempFile(io_, store_root_, 9, 8);
  ASSERT_TRUE(temp.has_value());
  const std::uint8_t bytes[9] = {1, 2, 3, 4, 5, 6, 7, 8, 9};
  EXPECT_EQ(appendCheckpointTempFile(&*temp, bytes, 5), 0);
  EXPECT_EQ(appendCheckpointTempFile(&*temp, bytes, 4), 3);  // 9 > 8
  EXPECT_EQ(appendCheckpointTempFile(&*temp, bytes, 3), 0);
  EXPECT_EQ(appendCheckpointTempFile(nullptr, bytes, 1), 3);
  std::array<std::uint8_t, 32> digest{};
  digest[0] = 0xab;
  char name[kCheckpointNameCapacity];
  const auto n = checkpointFileName(4, digest.data(), name, sizeof name);
  ASSERT_TRUE(n.has_value());
  const std::string existing = temp_.write("checkpoints/9/" + std::string(name, *n), "kept");
  EXPECT_EQ(commitCheckpointFile(*temp, 4, digest, 7), errorNumber(Error::InvalidIdentity));  // 8 written
  EXPECT_EQ(commitCheckpointFile(*temp, 4, digest, 8), errorNumber(Error::BlobAlreadyExists));
  {
    // The taken name is answered before the flush: a flush that would fail is never reached.
    FaultingIo faults(io_);
    temp->io = faults.io();
    faults.arm(IoOp::fsync, 1);
    EXPECT_EQ(commitCheckpointFile(*temp, 4, digest, 8), errorNumber(Error::BlobAlreadyExists));
    EXPECT_EQ(faults.count(IoOp::fsync), 0u);
    temp->io = io_;
  }
  releaseCheckpointTemp(*temp);
  EXPECT_EQ(testing_support::TempDir::read(existing), "kept");
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(temp_.path() + "/checkpoints/9"),
                          std::filesystem::directory_iterator{}),
            1);
  // A fresh name takes the bytes.
  auto fresh = openCheckpointTempFile(io_, store_root_, 9, 8);
  ASSERT_TRUE(fresh.has_value());
  EXPECT_EQ(appendCheckpointTempFile(&*fresh, bytes, 8), 0);
  EXPECT_EQ(commitCheckpointFile(*fresh, 5, digest, 8), 0);
  releaseCheckpointTemp(*fresh);
  const auto m = checkpointFileName(5, digest.data(), name, sizeof name);
  EXPECT_EQ(testing_support::TempDir::read(temp_.path() + "/checkpoints/9/" + std::string(name, *m)),
            std::string("\x01\x02\x03\x04\x05\x06\x07\x08", 8));
  EXPECT_EQ(openCheckpointTempFile(io_, store_root_, 0, 8).error(), Error::InvalidIdentity);
}

// The temporary's name spells the 8 random bytes in order, high nibble first; without random
// bytes no file is made.
TEST_F(CheckpointExportRoad, TheTemporaryIsNamedByItsRandomBytesHighNibbleFirst) {
  ScriptedRandom random{{0x0123456789abcdefull}};
  auto temp = openCheckpointTempFile(random.io(), store_root_, 9, 8);
  ASSERT_TRUE(temp.has_value());
  EXPECT_EQ(std::string_view(temp->name, sizeof temp->name), ".checkpoint.0123456789abcdef.tmp");
  EXPECT_TRUE(std::filesystem::exists(temp_.path() + "/checkpoints/9/.checkpoint.0123456789abcdef.tmp"));
  releaseCheckpointTemp(*temp);
  EXPECT_EQ(openCheckpointTempFile(random.io(), store_root_, 9, 8).error(), Error::WriteFailed);  // no more bytes
  EXPECT_TRUE(std::filesystem::is_empty(temp_.path() + "/checkpoints/9"));
}

// Each step of a commit that fails: a failed sync, close or rename leaves no file under the final
// name (the temporary goes with its release); a failed sync of the folder after the rename leaves
// the file in place with its outcome unknown.
TEST_F(CheckpointExportRoad, ACommitFailsAsWriteFailedUntilRenamedAndUnknownAfter) {
  const struct {
    IoOp op;
    std::uint32_t nth;
    Error error;
    bool named;
    const char* step;
  } cases[] = {{IoOp::statAt, 1, Error::WriteFailed, false, "look-up of the final name"},
               {IoOp::fsync, 1, Error::WriteFailed, false, "sync of the file"},
               {IoOp::close, 1, Error::WriteFailed, false, "close of the file"},
               {IoOp::renameNoReplaceAt, 1, Error::WriteFailed, false, "rename"},
               {IoOp::fsync, 2, Error::PersistenceOutcomeUnknown, true, "sync of the folder"}};
  const std::uint8_t bytes[4] = {1, 2, 3, 4};
  std::array<std::uint8_t, 32> digest{};
  digest[0] = 0xcd;
  char name[kCheckpointNameCapacity];
  const auto n = checkpointFileName(6, digest.data(), name, sizeof name);
  ASSERT_TRUE(n.has_value());
  const std::string finalPath = temp_.path() + "/checkpoints/9/" + std::string(name, *n);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.step);
    FaultingIo faults(io_);
    auto temp = openCheckpointTempFile(faults.io(), store_root_, 9, 8);
    ASSERT_TRUE(temp.has_value());
    ASSERT_EQ(appendCheckpointTempFile(&*temp, bytes, 4), 0);
    const int fd = temp->fd;
    faults.arm(c.op, c.nth);
    EXPECT_EQ(commitCheckpointFile(*temp, 6, digest, 4), errorNumber(c.error));
    faults.disarm();
    if (c.op == IoOp::close) ::close(fd);  // the refused close left the descriptor open
    releaseCheckpointTemp(*temp);
    EXPECT_EQ(std::filesystem::exists(finalPath), c.named);
    const auto entries = std::distance(std::filesystem::directory_iterator(temp_.path() + "/checkpoints/9"),
                                       std::filesystem::directory_iterator{});
    EXPECT_EQ(entries, c.named ? 1 : 0) << "no temporary stays";
    std::filesystem::remove(finalPath);
  }
}

// The store's calls, but a checkpoint's final name is already taken, by a link to the very bytes
// being committed, when the commit renames onto it; and a read-only open of a ".ckpt" file (the
// verification of that stored file) may first raise a cancel byte.
struct StoredTwiceIo {
  static inline IoInterface inner;
  static inline std::atomic<std::uint8_t>* cancelOnVerify = nullptr;
  static PlatformError renameNoReplaceAt(void*, int dir, Text from, Text to) {
    const std::string source(from.view()), target(to.view());
    if (::linkat(dir, source.c_str(), dir, target.c_str(), 0) != 0) return PlatformError::IoFailed;
    return inner.operations->renameNoReplaceAt(inner.context, dir, from, to);
  }
  static PlatformError openAt(void*, int dir, Text name, std::uint32_t flags, int* fd) {
    if (cancelOnVerify != nullptr && flags == ui::kIoRead && name.view().ends_with(".ckpt")) cancelOnVerify->store(1);
    return inner.operations->openAt(inner.context, dir, name, flags, fd);
  }
  IoOperations table;
  explicit StoredTwiceIo(IoInterface posix) : table(*posix.operations) {
    inner = posix;
    table.renameNoReplaceAt = &renameNoReplaceAt;
    table.openAt = &openAt;
  }
  IoInterface io() const { return {inner.context, &table}; }
};

// A commit that finds its name stored already keeps the stored file when it is the same image;
// a cancel that arrives while that file is being verified is seen, and the export fails.
TEST_F(CheckpointExportRoad, ACheckpointStoredAlreadyIsVerifiedUnderTheJobsCancel) {
  StoredTwiceIo stored(io_);
  const IoInterface plain = io_;
  io_ = stored.io();
  for (const bool cancelled : {false, true}) {
    SCOPED_TRACE(cancelled ? "cancelled during the verification" : "not cancelled");
    TaskSlot* task = createTask();
    ASSERT_NE(task, nullptr);
    DurableJob job;
    StoredTwiceIo::cancelOnVerify = cancelled ? &job.cancel : nullptr;
    exportTask(job, *task, kAcceptEdits, kAcceptEdits, false);
    StoredTwiceIo::cancelOnVerify = nullptr;
    EXPECT_EQ(job.cancel.load(), cancelled ? 1 : 0);
    if (cancelled) {
      EXPECT_EQ(job.tag, kJobFailed);
      EXPECT_EQ(job.reason, 4);
    } else {
      ASSERT_EQ(job.tag, kJobExported) << "reason " << job.reason;
      releaseCheckpointRecord(*wb_->allocator, job.exported);
    }
    // The stored file stays, alone: the temporary file is gone either way.
    const std::vector<std::string> files = taskFiles(*task);
    ASSERT_EQ(files.size(), 1u);
    EXPECT_TRUE(files[0].ends_with(".ckpt")) << files[0];
    destroyTaskSlot(runtime_, *task);
  }
  io_ = plain;
}

TEST(DurableLease, ALeaseIsRefusedOnAClosedCounterAndReleasedOnce) {
  std::uint64_t counter = 0;
  EXPECT_TRUE(takeWorkerLease(counter));
  EXPECT_EQ(counter, 1u);
  counter = UINT64_MAX;
  EXPECT_FALSE(takeWorkerLease(counter));
  EXPECT_EQ(counter, UINT64_MAX);
  // A lease that would make the counter read closed is refused as well.
  counter = UINT64_MAX - 1;
  EXPECT_FALSE(takeWorkerLease(counter));
  EXPECT_EQ(counter, UINT64_MAX - 1);
  counter = 1;
  DurableJob job;
  job.lease = &counter;
  releaseJobLease(job);
  EXPECT_EQ(counter, 0u);
  EXPECT_EQ(job.lease, nullptr);
  EXPECT_DEATH(releaseJobLease(job), "WorkerLease released more than once");
}

// A history write the Executor drops unrun is collected as failed: the history stays dirty, and
// the store is marked write_failed unless the application is shutting down.
TEST_F(DurableRoad, AHistoryWriteThatNeverRanFailsTheStoreUnlessTheApplicationIsShuttingDown) {
  for (const std::uint8_t shuttingDown : {std::uint8_t{0}, std::uint8_t{1}}) {
    HeldQueue held(io_, 16);
    ASSERT_NE(held.get(), nullptr);
    runtime_.executor = held.get();
    wb_->historyHealth = 1;
    ASSERT_EQ(startHistoryWriteJob(runtime_, false), 0);
    EXPECT_EQ(wb_->historyPersistDeferred, 0);
    std::uint64_t key = 0;
    for (const DurableWriteSlot& s : wb_->durableWrites)
      if (s.job != nullptr) key = reinterpret_cast<std::uintptr_t>(s.job);
    ASSERT_NE(key, 0u);
    ASSERT_TRUE(cancelQueuedWorkItem(held.get(), key));
    wb_->shuttingDown = shuttingDown;
    const std::uint64_t revision = wb_->revision;
    EXPECT_TRUE(collectDurableJobs(runtime_));
    EXPECT_EQ(wb_->historyHealth, shuttingDown != 0 ? 1 : 5) << int(shuttingDown);
    EXPECT_EQ(wb_->revision, revision + (shuttingDown != 0 ? 1 : 2)) << int(shuttingDown);
    EXPECT_EQ(wb_->historyPersistDeferred, 1);
    EXPECT_EQ(wb_->pendingHistoryBytes, nullptr);
    EXPECT_EQ(wb_->executorLeaseCounter, 0u);
    EXPECT_FALSE(slotsBusy());
    wb_->shuttingDown = 0;
    runtime_.executor = executor_;
  }
  wb_->historyHealth = 1;
}

}  // namespace
}  // namespace app::road_test
