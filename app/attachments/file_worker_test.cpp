#include "app/attachments/file_worker.h"

#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "app/attachments/attachment_operations.h"
#include "app/attachments/preview_job.h"
#include "app/attachments/preview_methods.h"
#include "app/base/state_allocator.h"

namespace app::attachments {
namespace {

struct HeldJob {
  FileWorker* worker = nullptr;
  std::atomic<bool> started{false};
  std::atomic<bool> release{false};
  std::atomic<bool> ran{false};
  std::atomic<bool> cancelled{false};

  static void run(void* context) {
    auto* job = static_cast<HeldJob*>(context);
    job->started = true;
    job->started.notify_all();
    job->release.wait(false);
    job->ran = true;
    pushFileWorkerCompletion(*job->worker, job);
  }
  static void cancel(void* context) {
    auto* job = static_cast<HeldJob*>(context);
    job->cancelled = true;
    job->cancelled.notify_all();
    pushFileWorkerCompletion(*job->worker, job);
  }
  WorkItem item() { return {reinterpret_cast<std::uint64_t>(this), this, run, cancel}; }
};

class FileWorkerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto q = createJobQueue(posixStoreIo(), systemStateAllocator(), 2, 4);
    ASSERT_TRUE(q.has_value());
    worker_.io = posixStoreIo();
    worker_.queue = *q;
    worker_.activeLimit = 4;
    worker_.ringSize = 4;
    worker_.wakeContext = &wakes_;
    worker_.wake = [](void* c) { static_cast<std::atomic<int>*>(c)->fetch_add(1); };
  }
  void TearDown() override { destroyJobQueue(worker_.queue); }

  FileWorker worker_;
  std::atomic<int> wakes_{0};
};

TEST_F(FileWorkerTest, AFifthJobWaitsForAPlaceAndCompletionsComeBackInOrder) {
  std::vector<HeldJob> jobs(5);
  for (int i = 0; i < 4; ++i) {
    jobs[i].worker = &worker_;
    ASSERT_TRUE(submitFileWorkerJob(worker_, jobs[i].item()).has_value());
  }
  jobs[4].worker = &worker_;
  EXPECT_EQ(submitFileWorkerJob(worker_, jobs[4].item()).error(), Error::Capacity);
  EXPECT_EQ(worker_.activeCount, 4u);
  jobs[0].started.wait(false);
  jobs[0].release = true;
  jobs[0].release.notify_all();
  void* done = nullptr;
  while ((done = takeFileWorkerCompletion(worker_)) == nullptr) std::this_thread::yield();
  EXPECT_EQ(done, &jobs[0]);
  EXPECT_EQ(takeFileWorkerCompletion(worker_), nullptr);
  // The place comes back only when the UI thread gives it back after delivery.
  EXPECT_EQ(submitFileWorkerJob(worker_, jobs[4].item()).error(), Error::Capacity);
  releaseFileWorkerPlace(worker_);
  ASSERT_TRUE(submitFileWorkerJob(worker_, jobs[4].item()).has_value());
  for (int i = 1; i < 5; ++i) {
    jobs[i].release = true;
    jobs[i].release.notify_all();
  }
  int taken = 0;
  while (taken < 4)
    if (takeFileWorkerCompletion(worker_) != nullptr) ++taken;
  // Each push is followed by its wake, which may come just after the job was taken.
  while (wakes_.load() < 5) std::this_thread::yield();
  EXPECT_EQ(wakes_.load(), 5);
}

// A job the queue refuses gives its active place back at once: a full queue is Capacity, a
// closed one ShuttingDown, though the worker itself still accepts.
TEST_F(FileWorkerTest, AJobTheQueueRefusesHoldsNoPlace) {
  destroyJobQueue(worker_.queue);
  auto q = createJobQueue(posixStoreIo(), systemStateAllocator(), 1, 1);
  ASSERT_TRUE(q.has_value());
  worker_.queue = *q;
  std::vector<HeldJob> jobs(3);
  for (auto& j : jobs) j.worker = &worker_;
  ASSERT_TRUE(submitFileWorkerJob(worker_, jobs[0].item()).has_value());
  jobs[0].started.wait(false);  // the one thread is held; the next job fills the queue
  ASSERT_TRUE(submitFileWorkerJob(worker_, jobs[1].item()).has_value());
  EXPECT_EQ(submitFileWorkerJob(worker_, jobs[2].item()).error(), Error::Capacity);
  EXPECT_EQ(worker_.activeCount, 2u);
  for (auto& j : jobs) {
    j.release = true;
    j.release.notify_all();
  }
  closeJobQueue(worker_.queue);
  EXPECT_TRUE(worker_.accepting);
  EXPECT_EQ(submitFileWorkerJob(worker_, jobs[2].item()).error(), Error::ShuttingDown);
  EXPECT_EQ(worker_.activeCount, 2u);
  EXPECT_FALSE(jobs[2].ran || jobs[2].cancelled);
  int taken = 0;
  while (takeFileWorkerCompletion(worker_) != nullptr) ++taken;
  EXPECT_EQ(taken, 2);
}

TEST_F(FileWorkerTest, StoppingCancelsQueuedJobsAndEveryJobReachesTheRing) {
  std::vector<HeldJob> jobs(4);
  for (auto& j : jobs) {
    j.worker = &worker_;
    ASSERT_TRUE(submitFileWorkerJob(worker_, j.item()).has_value());
  }
  // Two run (two threads) and are held; two wait in the queue.
  int started = 0;
  while (started < 2) {
    started = 0;
    for (auto& j : jobs) started += j.started ? 1 : 0;
    std::this_thread::yield();
  }
  std::thread stopper([&] { stopFileWorker(worker_); });
  for (auto& j : jobs)
    if (!j.started) j.cancelled.wait(false);
  HeldJob late;
  late.worker = &worker_;
  EXPECT_EQ(submitFileWorkerJob(worker_, late.item()).error(), Error::ShuttingDown);
  for (auto& j : jobs) {
    j.release = true;
    j.release.notify_all();
  }
  stopper.join();
  EXPECT_TRUE(worker_.shutDown);
  int ran = 0, cancelled = 0, taken = 0;
  while (auto* done = static_cast<HeldJob*>(takeFileWorkerCompletion(worker_))) {
    ++taken;
    ran += done->ran ? 1 : 0;
    cancelled += done->cancelled ? 1 : 0;
  }
  EXPECT_EQ(taken, 4);
  EXPECT_EQ(ran, 2);
  EXPECT_EQ(cancelled, 2);
}

// The workers as they are started: the preview worker takes eight jobs and the attachment
// operation worker four; one more is refused until a place is given back, and the ring holds
// every admitted job, handing them back in the order they finished.
TEST(FileWorkerShapes, EachStartedWorkerTakesItsOwnNumberOfJobs) {
  FilePreviewServices previews;
  ASSERT_TRUE(startFilePreviewWorker(previews, posixStoreIo(), systemStateAllocator(), nullptr, nullptr, nullptr));
  AttachmentStore store;
  ASSERT_TRUE(startAttachmentWorker(store, posixStoreIo(), systemStateAllocator(), nullptr, nullptr));
  struct Case {
    const char* what;
    FileWorker& worker;
    int jobs;
  };
  const Case cases[] = {{"file previews", previews.worker, 8}, {"attachment operations", store.worker, 4}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    for (int i = 0; i < c.jobs; ++i) ASSERT_TRUE(admitFileWorkerJob(c.worker)) << i;
    EXPECT_FALSE(admitFileWorkerJob(c.worker));
    releaseFileWorkerPlace(c.worker);
    EXPECT_TRUE(admitFileWorkerJob(c.worker));
    int finished[8] = {};
    for (int i = 0; i < c.jobs; ++i) pushFileWorkerCompletion(c.worker, &finished[i]);
    for (int i = 0; i < c.jobs; ++i) EXPECT_EQ(takeFileWorkerCompletion(c.worker), &finished[i]) << i;
    EXPECT_EQ(takeFileWorkerCompletion(c.worker), nullptr);
    for (int i = 0; i < c.jobs; ++i) releaseFileWorkerPlace(c.worker);
  }
  shutdownFilePreviews(previews);
  shutdownAttachmentOperations(store);
}

// The preview worker over a queue it shares (the stores' queue): its stop closes that queue, so
// a preview still waiting for a thread gets its cancel, comes back through the ring and is
// drained before the stop returns; its place is given back and nothing more is taken.
TEST(FileWorkerShapes, StoppingThePreviewWorkerCancelsAPreviewQueuedOnASharedQueue) {
  static std::atomic<int> wakes{0};
  wakes = 0;
  auto q = createJobQueue(posixStoreIo(), systemStateAllocator(), 1, 8);
  ASSERT_TRUE(q.has_value());
  FilePreviewServices previews;
  ASSERT_TRUE(startFilePreviewWorker(previews, posixStoreIo(), systemStateAllocator(), *q, nullptr, [](void*) {
    ++wakes;
    wakes.notify_all();
  }));
  struct Hold {
    std::atomic<bool> entered{false};
    std::atomic<bool> letGo{false};
  } hold;
  const WorkItem holder{0, &hold,
                        [](void* c) {
                          auto& h = *static_cast<Hold*>(c);
                          h.entered = true;
                          h.entered.notify_all();
                          h.letGo.wait(false);
                        },
                        [](void*) {}};
  ASSERT_TRUE(enqueueWorkItem(*q, holder).has_value());
  hold.entered.wait(false);
  auto job = std::make_unique<PreviewJob>();
  job->requestSlotId = 1;
  job->relative = "a.txt";
  ASSERT_TRUE(submitPreviewJob(previews.worker, job).has_value());
  ASSERT_EQ(previews.worker.activeCount, 1u);

  std::thread stopper([&] { shutdownFilePreviews(previews); });
  // The queued preview is cancelled while the held thread keeps the close waiting.
  wakes.wait(0);
  hold.letGo = true;
  hold.letGo.notify_all();
  stopper.join();

  EXPECT_TRUE(previews.worker.shutDown);
  EXPECT_EQ(previews.worker.activeCount, 0u);
  EXPECT_EQ(takeFileWorkerCompletion(previews.worker), nullptr);
  EXPECT_FALSE(admitFileWorkerJob(previews.worker));
  destroyJobQueue(*q);
}

}  // namespace
}  // namespace app::attachments
