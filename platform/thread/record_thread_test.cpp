// A record thread runs its body over the starter's record and is joined once; starting it takes
// no block of the default memory, where std::thread's start takes one (the count is seen through
// the address sanitizer's allocation hooks, the tests' build, on this thread only).
#include "platform/thread/record_thread.h"

#include <gtest/gtest.h>

#include "tests/support/default_thread_stack.h"

#include <atomic>
#include <cstddef>
#include <thread>

#if defined(__SANITIZE_ADDRESS__)
extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*malloc_hook)(const volatile void*, std::size_t),
                                                        void (*free_hook)(const volatile void*));
#define ORVANE_ALLOCATION_HOOKS 1
#endif

namespace platform {
namespace {

thread_local bool tCounting = false;
thread_local long tBlocks = 0;

struct Job {
  std::atomic<int> runs{0};
  pthread_t ranOn{};
};

void* runJob(void* record) {
  auto* job = static_cast<Job*>(record);
  job->ranOn = pthread_self();
  job->runs.fetch_add(1);
  return nullptr;
}

TEST(RecordThread, RunsItsBodyOverTheRecordAndIsJoinedOnce) {
  Job job;
  RecordThread thread;
  EXPECT_FALSE(thread.joinable());
  ASSERT_TRUE(thread.start(&runJob, &job));
  EXPECT_TRUE(thread.joinable());
  EXPECT_FALSE(thread.start(&runJob, &job));  // one at a time
  const pthread_t handle = thread.native_handle();
  thread.join();
  EXPECT_FALSE(thread.joinable());
  thread.join();  // a second join does nothing
  EXPECT_EQ(job.runs.load(), 1);
  EXPECT_TRUE(pthread_equal(job.ranOn, handle));
  {
    RecordThread again;
    ASSERT_TRUE(again.start(&runJob, &job));
  }  // joined as it goes
  EXPECT_EQ(job.runs.load(), 2);
}

struct StackSeen {
  std::size_t bytes = 0;
};

void* seeStack(void* record) {
  pthread_attr_t attr;
  if (::pthread_getattr_np(pthread_self(), &attr) == 0) {
    (void)::pthread_attr_getstacksize(&attr, &static_cast<StackSeen*>(record)->bytes);
    (void)::pthread_attr_destroy(&attr);
  }
  return nullptr;
}


std::size_t stackOfARecordThread() {
  StackSeen seen;
  RecordThread thread;
  if (!thread.start(&seeStack, &seen)) return 0;
  thread.join();
  return seen.bytes;
}

TEST(RecordThread, ItsStackIsNeverBelowTheFloorWhateverTheDefault) {
  {
    // A user whose stack limit is 128 KiB: a plain thread gets that, a record thread the floor.
    testing_support::DefaultThreadStack small(std::size_t{128} << 10);
    ASSERT_TRUE(small.ok());
    StackSeen plain;
    pthread_t handle;
    ASSERT_EQ(::pthread_create(&handle, nullptr, &seeStack, &plain), 0);
    ASSERT_EQ(::pthread_join(handle, nullptr), 0);
    EXPECT_LT(plain.bytes, kRecordThreadMinStackBytes) << "the small default took (the test works)";
    EXPECT_GE(stackOfARecordThread(), kRecordThreadMinStackBytes);
  }
  {
    // A default above the floor is kept as it is.
    testing_support::DefaultThreadStack large(std::size_t{4} << 20);
    ASSERT_TRUE(large.ok());
    EXPECT_GE(stackOfARecordThread(), std::size_t{4} << 20);
  }
}

#if defined(ORVANE_ALLOCATION_HOOKS)
void countBlock(const volatile void*, std::size_t) {
  if (tCounting) ++tBlocks;
}
void ignoreFree(const volatile void*) {}
#endif

TEST(RecordThread, StartingOneTakesNoBlockOfTheDefaultMemory) {
#if !defined(ORVANE_ALLOCATION_HOOKS)
  GTEST_SKIP() << "the allocation hooks come with the address sanitizer";
#else
  static const bool installed = __sanitizer_install_malloc_and_free_hooks(countBlock, ignoreFree) != 0;
  ASSERT_TRUE(installed);
  std::thread([] {}).join();  // the first start's thread data; a joined thread's stack is kept
  Job job;
  tBlocks = 0;
  tCounting = true;
  std::thread plain([&job] { runJob(&job); });
  tCounting = false;
  plain.join();
  EXPECT_EQ(tBlocks, 1) << "std::thread's start block (the count works)";
  RecordThread thread;
  tBlocks = 0;
  tCounting = true;
  ASSERT_TRUE(thread.start(&runJob, &job));
  tCounting = false;
  thread.join();
  EXPECT_EQ(tBlocks, 0);
  EXPECT_EQ(job.runs.load(), 2);
#endif
}

}  // namespace
}  // namespace platform
