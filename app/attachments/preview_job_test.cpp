/*
 * Runs preview jobs through a real queue and worker, first to completion and then through a stop.
 * The first test lets two threads read and checks that each submission is matched by one
 * completion and one released place. The second holds the only thread with a blocking job, so that
 * the preview behind it is still queued when the stop begins and has to come back through its
 * canceller.
 */
#include "app/attachments/preview_job.h"

#include <atomic>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "app/base/state_allocator.h"
#include "tests/support/temp_dir.h"

namespace app::attachments {
namespace {

TEST(PreviewJobs, ReadOnTheWorkerAndComeBackOnceEvenWhenStopped) {
  testing_support::TempDir tmp;
  std::filesystem::create_directories(tmp.file("work"));
  tmp.write("work/a.txt", "alpha\n");
  auto q = createJobQueue(posixStoreIo(), systemStateAllocator(), 2, 8);
  ASSERT_TRUE(q.has_value());
  FileWorker worker;
  worker.io = posixStoreIo();
  worker.queue = *q;
  worker.activeLimit = 8;
  worker.ringSize = 8;

  auto make = [&](std::uint64_t slot, std::string relative) {
    auto job = std::make_unique<PreviewJob>();
    job->requestSlotId = slot;
    job->root = tmp.file("work");
    job->relative = std::move(relative);
    return job;
  };
  auto ok = make(1, "a.txt");
  ASSERT_TRUE(submitPreviewJob(worker, ok).has_value());
  EXPECT_EQ(ok, nullptr);
  // The path leaves the root, so the expected answer is "restricted", although no such file exists
  // there either.
  auto out = make(2, "../a.txt");
  ASSERT_TRUE(submitPreviewJob(worker, out).has_value());
  std::unique_ptr<PreviewJob> done[2];
  for (auto& d : done)
    while (!(d = takeFinishedPreviewJob(worker))) std::this_thread::yield();
  // Two threads may finish in either order, so the results are sorted by slot id before they are
  // checked.
  if (done[0]->requestSlotId != 1) std::swap(done[0], done[1]);
  EXPECT_EQ(done[0]->read.state, FilePreviewState::ready);
  EXPECT_EQ(done[0]->read.content, "alpha\n");
  EXPECT_EQ(done[1]->read.state, FilePreviewState::restricted);
  // One release for each of the two accepted jobs; the count of 0 checked below depends on both.
  releaseFileWorkerPlace(worker);
  releaseFileWorkerPlace(worker);

  // After the stop a new preview is refused and stays the caller's.
  stopFileWorker(worker);
  auto late = make(3, "a.txt");
  EXPECT_EQ(submitPreviewJob(worker, late).error(), Error::ShuttingDown);
  ASSERT_NE(late, nullptr);
  EXPECT_EQ(worker.activeCount, 0u);
  destroyJobQueue(*q);
}

// A job that holds the worker's only thread until it is let go.
struct Blocker {
  FileWorker* worker = nullptr;
  std::atomic<bool> started{false};
  std::atomic<bool> release{false};
  static void run(void* c) {
    auto* b = static_cast<Blocker*>(c);
    b->started = true;
    b->started.notify_all();
    // Returns at once when release is already true, so a release set before this wait is not
    // missed.
    b->release.wait(false);
    pushFileWorkerCompletion(*b->worker, b);
  }
  static void cancel(void* c) { pushFileWorkerCompletion(*static_cast<Blocker*>(c)->worker, c); }
};

TEST(PreviewJobs, AQueuedPreviewCancelledAtTheStopAnswersError) {
  testing_support::TempDir tmp;
  std::filesystem::create_directories(tmp.file("work"));
  tmp.write("work/a.txt", "alpha\n");
  auto q = createJobQueue(posixStoreIo(), systemStateAllocator(), 1, 8);
  ASSERT_TRUE(q.has_value());
  FileWorker worker;
  worker.io = posixStoreIo();
  worker.queue = *q;
  worker.activeLimit = 8;
  worker.ringSize = 8;
  Blocker blocker;
  blocker.worker = &worker;
  ASSERT_TRUE(submitFileWorkerJob(worker, {1, &blocker, Blocker::run, Blocker::cancel}).has_value());
  // Without this wait the preview could be submitted before the thread is occupied.
  blocker.started.wait(false);
  auto job = std::make_unique<PreviewJob>();
  job->requestSlotId = 7;
  job->root = tmp.file("work");
  job->relative = "a.txt";
  ASSERT_TRUE(submitPreviewJob(worker, job).has_value());
  // The stop needs its own thread: the blocker is let go only after the cancelled preview was
  // seen, so a stop that waits for the running job would never return here.
  std::thread stopper([&] { stopFileWorker(worker); });
  // The blocker cannot be in the ring before its release, so this typed take cannot mistake it for
  // a PreviewJob.
  std::unique_ptr<PreviewJob> cancelled;
  while (!(cancelled = takeFinishedPreviewJob(worker))) std::this_thread::yield();
  EXPECT_EQ(cancelled->requestSlotId, 7u);
  EXPECT_EQ(cancelled->read.state, FilePreviewState::error);
  EXPECT_TRUE(cancelled->read.content.empty());
  blocker.release = true;
  blocker.release.notify_all();
  stopper.join();
  // Taken as a plain pointer, since takeFinishedPreviewJob would wrap the blocker, an object on
  // the stack, in a unique_ptr and delete it.
  EXPECT_EQ(takeFileWorkerCompletion(worker), &blocker);
  destroyJobQueue(*q);
}

}  // namespace
}  // namespace app::attachments
