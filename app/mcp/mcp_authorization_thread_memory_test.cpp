// Starting a job's thread takes no block of the default memory on the UI thread: the thread's
// body is handed the job's own record, which the runtime's allocator made. The same for a token
// refresh's worker and for the guard thread each OAuth exchange starts on its worker's thread. The blocks are seen
// through the address sanitizer's allocation hooks (the tests' build), counted on this thread
// only; the runtime's allocator here hands out blocks of a fixed area of its own, so every
// block the count sees came from somewhere else.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cstddef>
#include <thread>

#include "app/mcp/mcp_authorization.h"
#include "app/mcp/mcp_oauth_worker.h"
#include "app/mcp/mcp_refresh_worker.h"
#include "app/oauth/exchange_guard.h"

#if defined(__SANITIZE_ADDRESS__)
// The sanitizer's runtime has it; its header does not come with the compiler.
extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*malloc_hook)(const volatile void*, std::size_t),
                                                        void (*free_hook)(const volatile void*));
#define ORVANE_ALLOCATION_HOOKS 1
#endif

namespace app::mcp {
namespace {

thread_local bool tCounting = false;
thread_local long tBlocks = 0;

#if defined(ORVANE_ALLOCATION_HOOKS)
void countBlock(const volatile void*, std::size_t) {
  if (tCounting) ++tBlocks;
}
void ignoreFree(const volatile void*) {}

bool installHooks() {
  static const bool installed = __sanitizer_install_malloc_and_free_hooks(countBlock, ignoreFree) != 0;
  return installed;
}
#endif

// Blocks from a fixed area, never given back (the area outlives the test).
class AreaAllocator {
 public:
  AreaAllocator() {
    allocator_.context = this;
    allocator_.allocateFn = [](void* self, std::size_t size, std::size_t alignment) -> void* {
      return static_cast<AreaAllocator*>(self)->take(size, alignment);
    };
    allocator_.remapFn = [](void*, void*, std::size_t, std::size_t, std::size_t) -> void* { return nullptr; };
    allocator_.freeFn = [](void*, void*, std::size_t, std::size_t) {};
  }
  [[nodiscard]] const StateAllocator& allocator() const noexcept { return allocator_; }

 private:
  void* take(std::size_t size, std::size_t alignment) noexcept {
    const std::size_t align = alignment < alignof(std::max_align_t) ? alignof(std::max_align_t) : alignment;
    std::size_t at = used_.load();
    std::size_t start = 0;
    do {
      start = (at + align - 1) / align * align;
      if (start + size > area_.size()) return nullptr;
    } while (!used_.compare_exchange_weak(at, start + size));
    return area_.data() + start;
  }

  StateAllocator allocator_;
  alignas(std::max_align_t) std::array<std::byte, 1 << 20> area_{};
  std::atomic<std::size_t> used_{0};
};

// A callback order without a listener: the worker fails at once, touching nothing else.
void startAndCollect(McpAuthorizationRuntime& runtime, McpAuthorizationAttempt& attempt, long* blocks) {
  McpOAuthWorkerOrder order(&attempt.memory);
  order.kind = McpOAuthOrderKind::callback;
  tBlocks = 0;
  tCounting = true;
  const auto started = startMcpOAuthWorker(runtime, attempt, std::move(order));
  tCounting = false;
  if (blocks != nullptr) *blocks = tBlocks;
  ASSERT_TRUE(started.has_value());
  ASSERT_NE(attempt.worker, nullptr);
  McpOAuthWorker& w = *attempt.worker;
  ASSERT_TRUE(w.attached);
  w.thread.join();
  w.attached = false;
  EXPECT_EQ(w.finished.load(), 1);
  EXPECT_EQ(w.result.kind, McpOAuthResultKind::failed);
  EXPECT_EQ(w.result.failure, McpOAuthFailureClass::refusedBeforeSending);
  attempt.worker.reset();
}

TEST(McpAuthorizationThreadMemory, StartingAWorkerTakesNoBlockOfTheDefaultMemory) {
#if !defined(ORVANE_ALLOCATION_HOOKS)
  GTEST_SKIP() << "the allocation hooks come with the address sanitizer";
#else
  ASSERT_TRUE(installHooks());
  static AreaAllocator area;  // outlives every record made in it
  McpAuthorizationRuntime runtime;
  runtime.allocator = &area.allocator();
  McpAuthorizationAttempt attempt(area.allocator());
  // A first thread, not counted: the system's first start of a thread allocates its thread
  // data; a joined thread's stack (with that data) is kept for the next one.
  std::thread([] {}).join();
  startAndCollect(runtime, attempt, nullptr);
  ASSERT_FALSE(HasFatalFailure());
  long blocks = -1;
  startAndCollect(runtime, attempt, &blocks);
  ASSERT_FALSE(HasFatalFailure());
  EXPECT_EQ(blocks, 0);
#endif
}

// Counted on this thread: a refresh worker's start, over a worker whose cancel word is already up
// (the refresh ends before anything is sent), and an exchange guard's start.
TEST(McpAuthorizationThreadMemory, ARefreshWorkerAndAnExchangesGuardStartWithoutABlockOfTheDefaultMemory) {
#if !defined(ORVANE_ALLOCATION_HOOKS)
  GTEST_SKIP() << "the allocation hooks come with the address sanitizer";
#else
  ASSERT_TRUE(installHooks());
  std::thread([] {}).join();  // the first start's thread data, as above

  McpRefreshWorker worker;
  worker.deadlineNs = oauth::monotonicNowNs() + 5'000'000'000u;
  worker.cancelWord.store(1);
  tBlocks = 0;
  tCounting = true;
  const auto started = startMcpRefreshWorker(worker);
  tCounting = false;
  ASSERT_TRUE(started.has_value());
  EXPECT_EQ(tBlocks, 0) << "the refresh worker's start";
  stopMcpRefreshWorker(worker);
  EXPECT_FALSE(worker.thread.joinable());
  EXPECT_EQ(worker.finished.load(), 1);
  EXPECT_EQ(worker.result.kind, McpRefreshResultKind::retryLater);

  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    tBlocks = 0;
    tCounting = true;
    oauth::ExchangeGuard guard(nullptr, oauth::monotonicNowNs() + 5'000'000'000u);
    tCounting = false;
    EXPECT_EQ(tBlocks, 0) << "the exchange guard's start";
    EXPECT_EQ(guard.finish(), oauth::GuardEvent::Finished);
  }
#endif
}

}  // namespace
}  // namespace app::mcp
