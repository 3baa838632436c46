/*
 * Exercises task groups, task contexts and the executor beneath them, mostly with real threads. A
 * test spawns bodies, takes their completions with next(), and calls await() or
 * cancelPendingTask() where a task must be over before the next step. The executor is built before
 * the group that uses it, so the group is destroyed first. Order is forced with latches and waits,
 * not with timing.
 */
#include "engine/context/io_executor.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <latch>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support/matchers.h"

namespace engine::context {
namespace {

using namespace std::chrono_literals;

// In milliseconds. It is long enough that a test using it ends promptly only if cancelling cuts
// the wait short.
constexpr std::int64_t kHour = 3'600'000;

// A task that sleeps on the executor until it is cancelled.
IoTaskGroup::Body sleeper(IoExecutor& executor) {
  // The body keeps a reference to the executor, which must therefore outlive the group running it.
  // A sleep that returns false is reported as Error::Aborted.
  return [&executor](IoTaskContext& task) {
    const bool slept = executor.sleep(task, kHour);
    return IoCompletion{.error = slept ? std::nullopt : std::optional(Error::Aborted)};
  };
}

TEST(IoTaskGroupTest, TheFirstCompletionWinsAndCancellingEndsASleepingTask) {
  IoExecutor executor;
  {
    IoTaskGroup group(executor);
    auto slow = group.spawn(sleeper(executor));
    auto quick = group.spawn([](IoTaskContext&) { return IoCompletion{.status = 200, .body = "done"}; });
    ASSERT_THAT(slow, IsOk());
    ASSERT_THAT(quick, IsOk());
    const IoCompletion first = group.next();
    // The body never sets the task field, so the id compared here was filled in by the group.
    EXPECT_EQ(first.task, *quick);
    EXPECT_EQ(first.status, 200);
    EXPECT_EQ(first.body, "done");
    // Waiting for the quick task first leaves only the sleeper in the count below.
    group.await(*quick);
    EXPECT_EQ(executor.liveTasks(), 1u);
    group.cancelPendingTask(*slow);  // returns only once the sleeper's thread has ended
    EXPECT_EQ(executor.liveTasks(), 0u);
  }
  EXPECT_EQ(executor.liveTasks(), 0u);
}

TEST(IoTaskGroupTest, CompletionsArriveInTheOrderTasksFinish) {
  IoExecutor executor;
  IoTaskGroup group(executor);
  std::latch releaseA(1), releaseB(1);
  auto a = group.spawn([&](IoTaskContext&) {
    releaseA.wait();
    return IoCompletion{.status = 1};
  });
  auto b = group.spawn([&](IoTaskContext&) {
    releaseB.wait();
    return IoCompletion{.status = 2};
  });
  ASSERT_THAT(a, IsOk());
  ASSERT_THAT(b, IsOk());
  // b is spawned second but released first, and a stays blocked until b's completion has been
  // taken, so the two cannot race.
  releaseB.count_down();
  EXPECT_EQ(group.next().task, *b);
  releaseA.count_down();
  EXPECT_EQ(group.next().task, *a);
}

TEST(IoTaskGroupTest, CancelPendingTaskDropsACompletionNotYetTaken) {
  IoExecutor executor;
  IoTaskGroup group(executor);
  auto early = group.spawn([](IoTaskContext&) { return IoCompletion{.body = "late body"}; });
  ASSERT_THAT(early, IsOk());
  group.await(*early);  // finished and queued
  group.cancelPendingTask(*early);
  auto later = group.spawn([](IoTaskContext&) { return IoCompletion{.status = 7}; });
  ASSERT_THAT(later, IsOk());
  // Had the dropped completion stayed queued, it would come out here first, since it was there
  // before the later task was spawned.
  EXPECT_EQ(group.next().task, *later);
}

TEST(IoTaskGroupTest, ABodyThatThrowsStillReports) {
  IoExecutor executor;
  IoTaskGroup group(executor);
  // The return type must be spelled out: a lambda that only throws would otherwise be deduced as
  // returning void.
  auto task = group.spawn([](IoTaskContext&) -> IoCompletion { throw std::bad_alloc(); });
  ASSERT_THAT(task, IsOk());
  const IoCompletion c = group.next();
  EXPECT_EQ(c.task, *task);
  EXPECT_EQ(c.error, Error::OutOfMemory);
}

TEST(IoTaskGroupTest, TheDestructorCancelsAndJoinsEveryTask) {
  IoExecutor executor;
  {
    IoTaskGroup group(executor);
    ASSERT_THAT(group.spawn(sleeper(executor)), IsOk());
    ASSERT_THAT(group.spawn(sleeper(executor)), IsOk());
    EXPECT_EQ(executor.liveTasks(), 2u);
  }
  EXPECT_EQ(executor.liveTasks(), 0u);
}

TEST(IoTaskGroupTest, ATaskWithoutAThreadIsRefusedAndNeverRuns) {
  int starts = 0;
  IoExecutor executor({.startThread = [&starts](std::function<void()> body) -> std::optional<std::thread> {
    // The first spawn gets a real thread and the second gets none, which spawn() must turn into
    // SpawnFailed.
    if (++starts == 2) return std::nullopt;
    return std::thread(std::move(body));
  }});
  IoTaskGroup group(executor);
  std::atomic<bool> ran{false};
  auto first = group.spawn([](IoTaskContext&) { return IoCompletion{.status = 1}; });
  auto second = group.spawn([&ran](IoTaskContext&) {
    ran = true;
    return IoCompletion{};
  });
  ASSERT_THAT(first, IsOk());
  EXPECT_THAT(second, ErrorIs(Error::SpawnFailed));
  EXPECT_EQ(group.next().task, *first);
  group.await(*first);
  EXPECT_FALSE(ran.load());
  EXPECT_EQ(executor.liveTasks(), 0u);
}

TEST(IoTaskContextTest, CancelRunsTheHookOnceAndAGuardRemovesIt) {
  IoTaskContext context;
  // Each hook adds a different amount, so the total shows which ones ran: 10 means the removed
  // hook added nothing and the second cancel() did not repeat the live one; the late hook makes it
  // 110.
  int runs = 0;
  {
    auto removed = context.onCancel([&runs] { ++runs; });
  }
  {
    auto hook = context.onCancel([&runs] { runs += 10; });
    context.cancel();
    context.cancel();
    EXPECT_EQ(runs, 10);
  }
  EXPECT_TRUE(context.cancelled());
  // A hook registered after the cancel runs at once.
  auto late = context.onCancel([&runs] { runs += 100; });
  EXPECT_EQ(runs, 110);
  EXPECT_FALSE(context.waitUnlessCancelled(kHour));
}

TEST(IoExecutorTest, TheClockAndTheSleepAreTheInjectedOnes) {
  // The fake sleep moves the fake clock, so 5000 becomes 5250 without real waiting.
  std::int64_t now = 5000;
  std::vector<std::int64_t> sleeps;
  IoExecutor executor({.now = [&now] { return now; },
                       .sleep = [&](IoTaskContext& task, std::int64_t ms) {
                         sleeps.push_back(ms);
                         now += ms;
                         return !task.cancelled();
                       }});
  IoTaskContext task;
  EXPECT_EQ(executor.now(), 5000);
  EXPECT_TRUE(executor.sleep(task, 250));
  EXPECT_TRUE(executor.sleep(task, 0));  // nothing to sleep: not handed to the seam
  EXPECT_EQ(executor.now(), 5250);
  EXPECT_THAT(sleeps, ::testing::ElementsAre(250));
  task.cancel();
  // Even a zero-length sleep reports the cancel.
  EXPECT_FALSE(executor.sleep(task, 0));
}

}  // namespace
}  // namespace engine::context
