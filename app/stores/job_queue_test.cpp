#include "app/stores/job_queue.h"

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/thread/thread_name.h"
#include "tests/support/matchers.h"

namespace app {
namespace {

using testing_support::ErrorIs;
using testing_support::IsOk;

// Threads of this process, as /proc/self/task lists them.
std::size_t processThreads() {
  std::size_t n = 0;
  DIR* d = ::opendir("/proc/self/task");
  if (d == nullptr) return 0;
  while (dirent* e = ::readdir(d))
    if (e->d_name[0] != '.') ++n;
  ::closedir(d);
  return n;
}

// A joined thread leaves /proc/self/task once the kernel has reaped it, which may trail the join
// by a moment: wait for the count to come back (bounded, so a leak fails instead of hanging).
bool threadsReturnTo(std::size_t baseline) {
  for (int i = 0; i < 2000; ++i) {
    if (processThreads() == baseline) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

// What the jobs of one test did, in the order they did it, with a gate that holds running jobs.
struct Journal {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::string> events;
  int running = 0;
  bool open = false;

  void add(std::string e) {
    std::lock_guard lock(mutex);
    events.push_back(std::move(e));
    changed.notify_all();
  }
  void release() {
    std::lock_guard lock(mutex);
    open = true;
    changed.notify_all();
  }
  bool waitRunning(int n) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, std::chrono::seconds(60), [&] { return running >= n; });
  }
  bool waitEvents(std::size_t n) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, std::chrono::seconds(60), [&] { return events.size() >= n; });
  }
};

struct Job {
  Journal* journal;
  std::string name;
  bool holds = false;  // waits at the gate while running
};

void runJob(void* ctx) {
  auto* job = static_cast<Job*>(ctx);
  Journal& j = *job->journal;
  {
    std::unique_lock lock(j.mutex);
    j.running += 1;
    j.changed.notify_all();
    if (job->holds) j.changed.wait(lock, [&] { return j.open; });
  }
  j.add("run " + job->name);
}

void cancelJob(void* ctx) {
  auto* job = static_cast<Job*>(ctx);
  job->journal->add("cancel " + job->name);
}

WorkItem item(Job& job, std::uint64_t key = 0) { return {key, &job, runJob, cancelJob}; }

class JobQueueTest : public ::testing::Test {
 protected:
  IoInterface io_ = posixStoreIo();
  TestStateAllocator allocator_;
  std::size_t baseline_ = processThreads();

  void TearDown() override {
    EXPECT_TRUE(threadsReturnTo(baseline_)) << "a worker thread outlived its queue";
    EXPECT_EQ(allocator_.liveBlocks(), 0u);
  }
};

// The thread ids of this process other than its main thread.
std::vector<pid_t> otherThreads() {
  std::vector<pid_t> ids;
  DIR* d = ::opendir("/proc/self/task");
  if (d == nullptr) return ids;
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] == '.') continue;
    const pid_t id = static_cast<pid_t>(std::stol(e->d_name));
    if (id != ::getpid()) ids.push_back(id);
  }
  ::closedir(d);
  return ids;
}

TEST_F(JobQueueTest, EveryWorkerCarriesAName) {
  const std::vector<pid_t> before = otherThreads();
  auto q = createJobQueue(io_, allocator_.allocator(), 4, 8);
  ASSERT_THAT(q, IsOk());
  // Once four jobs run at once, each worker has passed its first line, where it names itself.
  Journal journal;
  std::vector<Job> jobs(4);
  for (int i = 0; i < 4; ++i) {
    jobs[i] = {&journal, "held" + std::to_string(i), true};
    ASSERT_THAT(enqueueWorkItem(*q, item(jobs[i])), IsOk());
  }
  ASSERT_TRUE(journal.waitRunning(4));
  const std::string program = platform::threadNameOf(::getpid());
  int workers = 0;
  for (const pid_t id : otherThreads()) {
    if (std::find(before.begin(), before.end(), id) != before.end()) continue;
    const std::string name = platform::threadNameOf(id);
    EXPECT_NE(name, program) << "thread " << id << " carries the program's name";
    EXPECT_EQ(name.rfind("orv-jobq-", 0), 0u) << name;
    ++workers;
  }
  EXPECT_EQ(workers, 4);
  journal.release();
  ASSERT_TRUE(journal.waitEvents(4));
  destroyJobQueue(*q);
}

TEST_F(JobQueueTest, AnOnDemandQueueStartsAWorkerPerBusyJobUpToItsLimit) {
  auto q = createOnDemandJobQueue(io_, allocator_.allocator(), 3, 8);
  ASSERT_THAT(q, IsOk());
  EXPECT_EQ(processThreads(), baseline_ + 1) << "an idle queue holds one worker";
  Journal journal;
  std::vector<Job> jobs(5);
  for (int i = 0; i < 3; ++i) {
    jobs[i] = {&journal, "held" + std::to_string(i), true};
    ASSERT_THAT(enqueueWorkItem(*q, item(jobs[i])), IsOk());
    ASSERT_TRUE(journal.waitRunning(i + 1)) << "job " << i << " found no worker";
    // Each held job has a worker of its own (a worker not yet asleep when a job came may have
    // made the queue start one more early), never more than the limit.
    EXPECT_GE(processThreads(), baseline_ + static_cast<std::size_t>(i) + 1);
    EXPECT_LE(processThreads(), baseline_ + 3);
  }
  // At the limit further jobs wait for a worker; none is started beyond it.
  for (int i = 3; i < 5; ++i) {
    jobs[i] = {&journal, "later" + std::to_string(i), false};
    ASSERT_THAT(enqueueWorkItem(*q, item(jobs[i])), IsOk());
  }
  EXPECT_EQ(processThreads(), baseline_ + 3);
  journal.release();
  ASSERT_TRUE(journal.waitEvents(5));
  destroyJobQueue(*q);
}

TEST_F(JobQueueTest, FullRingRefusesAtOnceWhileEveryWorkerIsBusy) {
  auto q = createJobQueue(io_, allocator_.allocator(), 16, 8);
  ASSERT_THAT(q, IsOk());
  EXPECT_EQ(processThreads(), baseline_ + 16);
  Journal journal;
  std::vector<Job> jobs(26);
  for (int i = 0; i < 16; ++i) {
    // One at a time: the ring holds only 8 until a worker takes each.
    jobs[i] = {&journal, "busy" + std::to_string(i), true};
    ASSERT_THAT(enqueueWorkItem(*q, item(jobs[i])), IsOk());
    ASSERT_TRUE(journal.waitRunning(i + 1));
  }
  for (int i = 16; i < 24; ++i) {
    jobs[i] = {&journal, "waiting" + std::to_string(i), false};
    ASSERT_THAT(enqueueWorkItem(*q, item(jobs[i])), IsOk());
  }
  jobs[24] = {&journal, "ninth", false};
  EXPECT_THAT(enqueueWorkItem(*q, item(jobs[24])), ErrorIs(Error::QueueFull));
  const WorkItem ninth = item(jobs[24]);
  EXPECT_EQ(submitStoreJob(*q, &ninth), errorNumber(Error::QueueFull));
  {
    std::lock_guard lock(journal.mutex);
    EXPECT_TRUE(journal.events.empty()) << "a refused job was run or cancelled";
  }
  journal.release();
  ASSERT_TRUE(journal.waitEvents(24));
  // Room again: the refused job goes in now, through the store callback.
  EXPECT_EQ(submitStoreJob(*q, &ninth), 0u);
  ASSERT_TRUE(journal.waitEvents(25));
  destroyJobQueue(*q);
  EXPECT_EQ(journal.events.size(), 25u);
}

TEST_F(JobQueueTest, CancelByKeyRemovesOnlyThatWaitingJob) {
  auto q = createJobQueue(io_, allocator_.allocator(), 1, 8);
  ASSERT_THAT(q, IsOk());
  Journal journal;
  Job hold{&journal, "hold", true}, a{&journal, "a"}, b{&journal, "b"}, c{&journal, "c"};
  ASSERT_THAT(enqueueWorkItem(*q, item(hold, 9)), IsOk());
  ASSERT_TRUE(journal.waitRunning(1));
  ASSERT_THAT(enqueueWorkItem(*q, item(a, 1)), IsOk());
  ASSERT_THAT(enqueueWorkItem(*q, item(b, 2)), IsOk());
  ASSERT_THAT(enqueueWorkItem(*q, item(c, 3)), IsOk());
  EXPECT_FALSE(cancelQueuedWorkItem(*q, 9)) << "a running job is not waiting";
  EXPECT_TRUE(cancelQueuedWorkItem(*q, 2));
  EXPECT_FALSE(cancelQueuedWorkItem(*q, 2));
  EXPECT_FALSE(cancelQueuedJobCallback(*q, 7));
  // The freed slot is usable: the ring holds the two left and takes a fourth.
  Job d{&journal, "d"};
  ASSERT_THAT(enqueueWorkItem(*q, item(d, 4)), IsOk());
  journal.release();
  ASSERT_TRUE(journal.waitEvents(5));
  destroyJobQueue(*q);
  EXPECT_THAT(journal.events, ::testing::ElementsAre("cancel b", "run hold", "run a", "run c", "run d"));
}

// A cancelled job's callback runs with the queue's lock free, so it may use the queue: here it
// puts the job the full ring refused into the place its own job left.
struct RequeueOnCancel {
  JobQueue* queue = nullptr;
  Journal* journal = nullptr;
  Job* refused = nullptr;
  bool lockFree = false;
  bool requeued = false;
};

void requeueOnCancel(void* ctx) {
  auto* r = static_cast<RequeueOnCancel*>(ctx);
  r->lockFree = r->queue->lock.load() == 0;
  // With the lock held an enqueue would wait for it forever: only a free lock is used.
  if (r->lockFree) r->requeued = enqueueWorkItem(r->queue, item(*r->refused)).has_value();
  r->journal->add("cancel a");
}

TEST_F(JobQueueTest, ACancelCallbackRunsWithTheLockFreeAndTheFreedPlaceTakesTheRefusedJob) {
  auto q = createJobQueue(io_, allocator_.allocator(), 1, 2);
  ASSERT_THAT(q, IsOk());
  Journal journal;
  Job hold{&journal, "hold", true}, b{&journal, "b"}, c{&journal, "c"};
  ASSERT_THAT(enqueueWorkItem(*q, item(hold, 9)), IsOk());
  ASSERT_TRUE(journal.waitRunning(1));
  RequeueOnCancel a{*q, &journal, &c};
  ASSERT_THAT(enqueueWorkItem(*q, WorkItem{1, &a, runJob, requeueOnCancel}), IsOk());
  ASSERT_THAT(enqueueWorkItem(*q, item(b, 2)), IsOk());
  EXPECT_THAT(enqueueWorkItem(*q, item(c, 3)), ErrorIs(Error::QueueFull));
  EXPECT_TRUE(cancelQueuedWorkItem(*q, 1));
  EXPECT_TRUE(a.lockFree);
  EXPECT_TRUE(a.requeued);
  journal.release();
  ASSERT_TRUE(journal.waitEvents(4));
  destroyJobQueue(*q);
  EXPECT_THAT(journal.events, ::testing::ElementsAre("cancel a", "run hold", "run b", "run c"));
}

// Two waiting jobs under one key: a cancel takes the one nearer the head, and the next cancel
// the other.
TEST_F(JobQueueTest, CancelTakesTheFirstWaitingJobOfItsKey) {
  auto q = createJobQueue(io_, allocator_.allocator(), 1, 8);
  ASSERT_THAT(q, IsOk());
  Journal journal;
  Job hold{&journal, "hold", true}, a{&journal, "a"}, b{&journal, "b"}, c{&journal, "c"};
  ASSERT_THAT(enqueueWorkItem(*q, item(hold, 9)), IsOk());
  ASSERT_TRUE(journal.waitRunning(1));
  ASSERT_THAT(enqueueWorkItem(*q, item(a, 5)), IsOk());
  ASSERT_THAT(enqueueWorkItem(*q, item(b, 6)), IsOk());
  ASSERT_THAT(enqueueWorkItem(*q, item(c, 5)), IsOk());
  EXPECT_TRUE(cancelQueuedWorkItem(*q, 5));
  journal.release();
  ASSERT_TRUE(journal.waitEvents(4));
  destroyJobQueue(*q);
  EXPECT_THAT(journal.events, ::testing::ElementsAre("cancel a", "run hold", "run b", "run c"));
}

// The ring wraps: cancelling a job whose later neighbours sit across the end keeps their order.
TEST_F(JobQueueTest, CancelAcrossTheRingsEnd) {
  auto q = createJobQueue(io_, allocator_.allocator(), 1, 3);
  ASSERT_THAT(q, IsOk());
  Journal journal;
  Job hold{&journal, "hold", true}, x{&journal, "x"}, y{&journal, "y"};
  Job a{&journal, "a"}, b{&journal, "b"}, c{&journal, "c"};
  // Move head to slot 2 first: two jobs run and leave.
  ASSERT_THAT(enqueueWorkItem(*q, item(x)), IsOk());
  ASSERT_THAT(enqueueWorkItem(*q, item(y)), IsOk());
  ASSERT_TRUE(journal.waitEvents(2));
  ASSERT_THAT(enqueueWorkItem(*q, item(hold, 9)), IsOk());
  ASSERT_TRUE(journal.waitRunning(3));
  ASSERT_THAT(enqueueWorkItem(*q, item(a, 1)), IsOk());
  ASSERT_THAT(enqueueWorkItem(*q, item(b, 2)), IsOk());
  ASSERT_THAT(enqueueWorkItem(*q, item(c, 3)), IsOk());
  EXPECT_TRUE(cancelQueuedWorkItem(*q, 1));
  journal.release();
  ASSERT_TRUE(journal.waitEvents(6));
  destroyJobQueue(*q);
  EXPECT_THAT(journal.events, ::testing::ElementsAre("run x", "run y", "cancel a", "run hold", "run b", "run c"));
}

// A slot a job leaves, taken by a worker or vacated by a cancel's shift, holds nothing of it;
// the jobs left keep their slots in order from head.
TEST_F(JobQueueTest, ASlotAJobLeavesIsEmptied) {
  auto q = createJobQueue(io_, allocator_.allocator(), 1, 4);
  ASSERT_THAT(q, IsOk());
  Journal journal;
  Job hold{&journal, "hold", true}, a{&journal, "a"}, b{&journal, "b"}, c{&journal, "c"};
  ASSERT_THAT(enqueueWorkItem(*q, item(hold, 9)), IsOk());
  ASSERT_TRUE(journal.waitRunning(1));
  ASSERT_THAT(enqueueWorkItem(*q, item(a, 1)), IsOk());
  ASSERT_THAT(enqueueWorkItem(*q, item(b, 2)), IsOk());
  ASSERT_THAT(enqueueWorkItem(*q, item(c, 3)), IsOk());
  EXPECT_TRUE(cancelQueuedWorkItem(*q, 2));
  // The worker is held inside the first job, so nothing else touches the ring now.
  const QueuedJob* ring = (*q)->ring;
  struct Expected {
    std::uint8_t occupied;
    std::uint64_t key;
    void* context;
  };
  const Expected want[4] = {{0, 0, nullptr}, {1, 1, &a}, {1, 3, &c}, {0, 0, nullptr}};
  for (int i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(ring[i].occupied, want[i].occupied);
    EXPECT_EQ(ring[i].job.key, want[i].key);
    EXPECT_EQ(ring[i].job.context, want[i].context);
    EXPECT_EQ(ring[i].job.run != nullptr, want[i].occupied != 0);
    EXPECT_EQ(ring[i].job.cancel != nullptr, want[i].occupied != 0);
  }
  journal.release();
  ASSERT_TRUE(journal.waitEvents(4));
  destroyJobQueue(*q);
  EXPECT_THAT(journal.events, ::testing::ElementsAre("cancel b", "run hold", "run a", "run c"));
}

TEST_F(JobQueueTest, CloseCancelsWaitingJobsInOrderAndLetsTheRunningOneFinish) {
  auto q = createJobQueue(io_, allocator_.allocator(), 1, 8);
  ASSERT_THAT(q, IsOk());
  Journal journal;
  Job hold{&journal, "hold", true}, a{&journal, "a"}, b{&journal, "b"}, c{&journal, "c"};
  ASSERT_THAT(enqueueWorkItem(*q, item(hold)), IsOk());
  ASSERT_TRUE(journal.waitRunning(1));
  for (Job* j : {&a, &b, &c}) ASSERT_THAT(enqueueWorkItem(*q, item(*j)), IsOk());
  std::thread closer([&] {
    closeJobQueue(*q);
    journal.add("closed");
  });
  ASSERT_TRUE(journal.waitEvents(3));
  journal.release();
  closer.join();
  EXPECT_THAT(journal.events, ::testing::ElementsAre("cancel a", "cancel b", "cancel c", "run hold", "closed"));
  EXPECT_TRUE((*q)->closed);

  Job late{&journal, "late"};
  EXPECT_THAT(enqueueWorkItem(*q, item(late)), ErrorIs(Error::ExecutorShuttingDown));
  const WorkItem lateItem = item(late);
  EXPECT_EQ(submitStoreJob(*q, &lateItem), errorNumber(Error::ExecutorShuttingDown));
  EXPECT_FALSE(cancelQueuedWorkItem(*q, 0));
  closeJobQueue(*q);  // a closed queue is left alone
  destroyJobQueue(*q);
  EXPECT_EQ(journal.events.size(), 5u);
}

// The I/O interface of the test with a thread start that notes in the journal when a worker's
// routine has returned.
struct NotingThreads {
  IoInterface inner;
  Journal* journal;
  IoOperations operations;
  struct Start {
    void (*fn)(void*);
    void* arg;
    Journal* journal;
  };
  NotingThreads(IoInterface io, Journal* j) : inner(io), journal(j), operations(*io.operations) {
    operations.threadStart = [](void* ctx, void (*fn)(void*), void* arg, std::uint64_t* thread) {
      auto* self = static_cast<NotingThreads*>(ctx);
      auto* start = new Start{fn, arg, self->journal};
      const PlatformError e = self->inner.operations->threadStart(
          self->inner.context,
          [](void* a) {
            auto* st = static_cast<Start*>(a);
            st->fn(st->arg);
            st->journal->add("worker ended");
            delete st;
          },
          start, thread);
      if (ui::failed(e)) delete start;
      return e;
    };
  }
  IoInterface io() { return {this, &operations}; }
};

// A worker that finishes its job while the closer is still cancelling leaves at once: the jobs
// still queued are cancelled, never run.
TEST_F(JobQueueTest, AWorkerFreedDuringACloseLeavesTheRestToBeCancelled) {
  Journal journal;
  NotingThreads threads(io_, &journal);
  auto q = createJobQueue(threads.io(), allocator_.allocator(), 1, 8);
  ASSERT_THAT(q, IsOk());
  Job hold{&journal, "hold", true}, a{&journal, "a"}, b{&journal, "b"};
  ASSERT_THAT(enqueueWorkItem(*q, item(hold)), IsOk());
  ASSERT_TRUE(journal.waitRunning(1));
  // The first cancel frees the running job and waits until the worker has either left or taken
  // the next job.
  const WorkItem first{0, &a, runJob, [](void* ctx) {
                         Journal& j = *static_cast<Job*>(ctx)->journal;
                         j.add("cancel a");
                         j.release();
                         std::unique_lock lock(j.mutex);
                         (void)j.changed.wait_for(lock, std::chrono::seconds(60), [&] {
                           return std::find_if(j.events.begin(), j.events.end(), [](const std::string& e) {
                                    return e == "worker ended" || e == "run b";
                                  }) != j.events.end();
                         });
                       }};
  ASSERT_THAT(enqueueWorkItem(*q, first), IsOk());
  ASSERT_THAT(enqueueWorkItem(*q, item(b)), IsOk());
  closeJobQueue(*q);
  journal.add("closed");
  EXPECT_THAT(journal.events, ::testing::ElementsAre("cancel a", "run hold", "worker ended", "cancel b", "closed"));
  destroyJobQueue(*q);
}

// The I/O interface of the test with a futex wait that, once armed for a word, holds the next
// waiter of that word after it has read the word's value and before it sleeps: the moment a
// signal given meanwhile must not be lost. It also counts the wakes of that word while it holds.
struct HeldSleep {
  IoInterface inner;
  IoOperations operations;
  std::mutex mutex;
  std::condition_variable changed;
  const std::atomic<std::uint32_t>* watched = nullptr;
  bool armed = false, held = false, released = false, slept = false;
  int wakes = 0;

  explicit HeldSleep(IoInterface io) : inner(io), operations(*io.operations) {
    operations.futexWait = [](void* ctx, const std::atomic<std::uint32_t>* word, std::uint32_t expected,
                              std::int64_t timeoutNs, std::uint8_t* timedOut) {
      auto* self = static_cast<HeldSleep*>(ctx);
      bool hold = false;
      {
        std::unique_lock lock(self->mutex);
        if (self->armed && word == self->watched) {
          self->armed = false;
          self->held = hold = true;
          self->wakes = 0;
          self->changed.notify_all();
          self->changed.wait(lock, [&] { return self->released; });
        }
      }
      const PlatformError e = self->inner.operations->futexWait(self->inner.context, word, expected, timeoutNs, timedOut);
      if (hold) {
        std::lock_guard lock(self->mutex);
        self->slept = true;
        self->changed.notify_all();
      }
      return e;
    };
    operations.futexWake = [](void* ctx, const std::atomic<std::uint32_t>* word, std::uint32_t count) {
      auto* self = static_cast<HeldSleep*>(ctx);
      {
        std::lock_guard lock(self->mutex);
        if (word == self->watched) ++self->wakes;
        self->changed.notify_all();
      }
      return self->inner.operations->futexWake(self->inner.context, word, count);
    };
  }
  IoInterface io() { return {this, &operations}; }
  // Forgets the last hold; the next arm() holds the next waiter of the word.
  void prepare(const std::atomic<std::uint32_t>* word) {
    std::lock_guard lock(mutex);
    watched = word;
    armed = held = released = slept = false;
  }
  void arm() {
    std::lock_guard lock(mutex);
    armed = true;
  }
  bool waitHeld() {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, std::chrono::seconds(60), [&] { return held; });
  }
  // Whether the word was woken while the waiter was held.
  bool waitWoken() {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, std::chrono::seconds(60), [&] { return wakes > 0; });
  }
  // Lets the held waiter go to sleep; whether its sleep ended (it saw the word change) in time.
  bool releaseAndWaitSlept() {
    std::unique_lock lock(mutex);
    released = true;
    changed.notify_all();
    return changed.wait_for(lock, std::chrono::seconds(60), [&] { return slept; });
  }
};

struct ArmingJob {
  Job job;
  HeldSleep* held;
};

// Runs the job, then arms the hold: the worker's next wait is the one after this job.
void runArmingJob(void* ctx) {
  auto* a = static_cast<ArmingJob*>(ctx);
  runJob(&a->job);
  a->held->arm();
}

// A job queued, or a close begun, while the only worker is on its way to sleep reaches that
// worker: the signal changes the word it sleeps on, so it does not sleep through it.
TEST_F(JobQueueTest, ASignalGivenWhileTheWorkerGoesToSleepIsNotLost) {
  HeldSleep held(io_);
  auto q = createJobQueue(held.io(), allocator_.allocator(), 1, 4);
  ASSERT_THAT(q, IsOk());
  Journal journal;
  ArmingJob first{{&journal, "first"}, &held}, second{{&journal, "second"}, &held};
  Job next{&journal, "next"};
  const auto unstick = [&](bool woken) {
    EXPECT_TRUE(woken) << "the worker slept through the signal";
    // A worker that did sleep through it is woken by hand, so that the test ends.
    if (!woken) (void)io_.operations->futexWake(io_.context, &(*q)->epoch, 1);
  };

  // A job queued while the worker goes to sleep is run.
  held.prepare(&(*q)->epoch);
  ASSERT_THAT(enqueueWorkItem(*q, {0, &first, runArmingJob, nullptr}), IsOk());
  ASSERT_TRUE(held.waitHeld());
  ASSERT_THAT(enqueueWorkItem(*q, item(next)), IsOk());
  unstick(held.releaseAndWaitSlept());
  ASSERT_TRUE(journal.waitEvents(2));

  // A close begun while the worker goes to sleep ends the worker, so the close returns.
  held.prepare(&(*q)->epoch);
  ASSERT_THAT(enqueueWorkItem(*q, {0, &second, runArmingJob, nullptr}), IsOk());
  ASSERT_TRUE(held.waitHeld());
  std::thread closer([&] { closeJobQueue(*q); });
  ASSERT_TRUE(held.waitWoken()) << "the close signalled the workers";
  unstick(held.releaseAndWaitSlept());
  closer.join();
  destroyJobQueue(*q);
  EXPECT_THAT(journal.events, ::testing::ElementsAre("run first", "run next", "run second"));
}

TEST_F(JobQueueTest, RacingClosesBothReturnOnlyOnceClosed) {
  FaultingIo faulting(io_);
  auto q = createJobQueue(faulting.io(), allocator_.allocator(), 1, 4);
  ASSERT_THAT(q, IsOk());
  Journal journal;
  Job hold{&journal, "hold", true};
  ASSERT_THAT(enqueueWorkItem(*q, item(hold)), IsOk());
  ASSERT_TRUE(journal.waitRunning(1));
  std::atomic<int> returned{0};
  std::thread first([&] {
    closeJobQueue(*q);
    returned.fetch_add(1);
  });
  // The first closer is joining the worker, which is held.
  while (faulting.count(IoOp::threadJoin) == 0) std::this_thread::yield();
  const std::uint64_t waitsBefore = faulting.count(IoOp::futexWait);
  std::thread second([&] {
    closeJobQueue(*q);
    EXPECT_TRUE((*q)->closed);
    returned.fetch_add(1);
  });
  // The second closer sleeps on the condition (nothing else waits now), or, when it wrongly
  // returns at once, says so; bounded, so that fault fails instead of hanging.
  for (int i = 0; i < 10000 && faulting.count(IoOp::futexWait) == waitsBefore && returned.load() == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_EQ(returned.load(), 0) << "a close returned while the first was still joining";
  journal.release();
  first.join();
  second.join();
  EXPECT_EQ(returned.load(), 2);
  EXPECT_TRUE((*q)->closed);
  Job late{&journal, "late"};
  EXPECT_THAT(enqueueWorkItem(*q, item(late)), ErrorIs(Error::ExecutorShuttingDown));
  destroyJobQueue(*q);
  EXPECT_THAT(journal.events, ::testing::ElementsAre("run hold"));
}

// A job still running while its queue closes may try to queue more work: it is refused, since
// the close has already cancelled what waited and nothing would ever run or cancel a job queued
// now.
struct EnqueueWhenReleased {
  Job job;
  JobQueue* queue = nullptr;
  Job* late = nullptr;
  bool refusedAsShuttingDown = false;
};

void runThenEnqueue(void* ctx) {
  auto* e = static_cast<EnqueueWhenReleased*>(ctx);
  runJob(&e->job);
  const auto queued = enqueueWorkItem(e->queue, item(*e->late));
  e->refusedAsShuttingDown = !queued && queued.error() == Error::ExecutorShuttingDown;
}

TEST_F(JobQueueTest, AJobRunningThroughACloseCannotQueueMore) {
  FaultingIo faulting(io_);
  auto q = createJobQueue(faulting.io(), allocator_.allocator(), 1, 4);
  ASSERT_THAT(q, IsOk());
  Journal journal;
  Job late{&journal, "late"};
  EnqueueWhenReleased running{{&journal, "hold", true}, *q, &late};
  ASSERT_THAT(enqueueWorkItem(*q, {0, &running, runThenEnqueue, cancelJob}), IsOk());
  ASSERT_TRUE(journal.waitRunning(1));
  std::thread closer([&] { closeJobQueue(*q); });
  // The closer has cancelled what waited and is joining the held worker.
  while (faulting.count(IoOp::threadJoin) == 0) std::this_thread::yield();
  journal.release();
  closer.join();
  EXPECT_TRUE(running.refusedAsShuttingDown);
  destroyJobQueue(*q);
  EXPECT_THAT(journal.events, ::testing::ElementsAre("run hold"));
}

TEST_F(JobQueueTest, WorkersWaitingOnAnEmptyRingEndOnClose) {
  FaultingIo faulting(io_);
  auto q = createJobQueue(faulting.io(), allocator_.allocator(), 2, 4);
  ASSERT_THAT(q, IsOk());
  while (faulting.count(IoOp::futexWait) < 2) std::this_thread::yield();
  destroyJobQueue(*q);
  EXPECT_EQ(faulting.count(IoOp::threadJoin), 2u);
}

TEST_F(JobQueueTest, ZeroLimitsAreRefusedBeforeAnything) {
  FaultingIo faulting(io_);
  EXPECT_THAT(createJobQueue(faulting.io(), allocator_.allocator(), 0, 8), ErrorIs(Error::InvalidLimits));
  EXPECT_THAT(createJobQueue(faulting.io(), allocator_.allocator(), 1, 0), ErrorIs(Error::InvalidLimits));
  EXPECT_EQ(faulting.totalCount(), 0u);
  EXPECT_EQ(allocator_.requests(), 0u);
}

TEST_F(JobQueueTest, RefusedThreadStartStopsAndJoinsTheStartedOnes) {
  FaultingIo faulting(io_);
  faulting.arm(IoOp::threadStart, 3, PlatformError::OutOfMemory);
  EXPECT_THAT(createJobQueue(faulting.io(), allocator_.allocator(), 4, 8), ErrorIs(Error::Unexpected));
  EXPECT_EQ(faulting.count(IoOp::threadStart), 3u);
  EXPECT_EQ(faulting.count(IoOp::threadJoin), 2u);
}

TEST_F(JobQueueTest, EachRefusedAllocationGivesOutOfMemoryAndFreesTheRest) {
  FaultingIo faulting(io_);
  for (std::uint64_t n = 1; n <= 3; ++n) {
    SCOPED_TRACE(n);
    allocator_.resetCounts();
    allocator_.refuseRequest(n);
    EXPECT_THAT(createJobQueue(faulting.io(), allocator_.allocator(), 2, 8), ErrorIs(Error::OutOfMemory));
    EXPECT_EQ(allocator_.liveBlocks(), 0u);
  }
  EXPECT_EQ(faulting.count(IoOp::threadStart), 0u);
  allocator_.refuseRequest(0);
  EXPECT_THAT(createJobQueue(faulting.io(), allocator_.allocator(), std::uint64_t{1} << 62, 8),
              ErrorIs(Error::OutOfMemory));
  EXPECT_THAT(createJobQueue(faulting.io(), allocator_.allocator(), 1, std::uint64_t{1} << 62),
              ErrorIs(Error::OutOfMemory));
}

// Hands out the blocks of the test allocator filled with a pattern, as reused heap memory is.
struct DirtyAllocator {
  const StateAllocator* inner;
  StateAllocator allocator{this, &allocate, &remap, &release};

  static void* allocate(void* self, std::size_t size, std::size_t alignment) {
    void* block = static_cast<DirtyAllocator*>(self)->inner->allocate(size, alignment);
    if (block != nullptr) std::memset(block, 0xA5, size);
    return block;
  }
  static void* remap(void* self, void* block, std::size_t oldSize, std::size_t alignment, std::size_t newSize) {
    return static_cast<DirtyAllocator*>(self)->inner->remap(block, oldSize, alignment, newSize);
  }
  static void release(void* self, void* block, std::size_t size, std::size_t alignment) {
    static_cast<DirtyAllocator*>(self)->inner->free(block, size, alignment);
  }
};

TEST_F(JobQueueTest, ANewRingHoldsNoJobWhateverMemoryItWasGiven) {
  DirtyAllocator dirty{&allocator_.allocator()};
  auto q = createJobQueue(io_, dirty.allocator, 1, 3);
  ASSERT_THAT(q, IsOk());
  for (std::uint64_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    const QueuedJob& slot = (*q)->ring[i];
    EXPECT_EQ(slot.occupied, 0u);
    EXPECT_EQ(slot.job.key, 0u);
    EXPECT_EQ(slot.job.context, nullptr);
    EXPECT_EQ(slot.job.run, nullptr);
    EXPECT_EQ(slot.job.cancel, nullptr);
  }
  destroyJobQueue(*q);
}

}  // namespace
}  // namespace app
