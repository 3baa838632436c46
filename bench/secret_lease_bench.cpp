// Taking and dropping a lease's current secret (lock word, one reference, unlock, drop) against
// the bare atomic increment and decrement of one shared counter, on one thread and on eight
// threads sharing the lease.
#include <benchmark/benchmark.h>

#include <atomic>

#include "app/mcp/secret_lease.h"

namespace {

using namespace app::mcp;

McpSecretLease* sharedLease() {
  static McpSecretLease* lease = createSecretLease(app::posixStoreIo(), "mcp-bench", "access-token-0123456789", 1, 1);
  return lease;
}

void BM_TakeAndDropSecret(benchmark::State& state) {
  McpSecretLease* lease = sharedLease();
  for (auto _ : state) {
    McpSharedSecret* s = takeCurrentSecret(*lease);
    benchmark::DoNotOptimize(s->bytes.view().data());
    dropSharedSecret(s);
  }
}
BENCHMARK(BM_TakeAndDropSecret)->Threads(1)->Threads(8);

std::atomic<std::uint64_t> gCounter{1};

void BM_AtomicIncrementDecrement(benchmark::State& state) {
  for (auto _ : state) {
    gCounter.fetch_add(1, std::memory_order_relaxed);
    benchmark::DoNotOptimize(gCounter.fetch_sub(1, std::memory_order_acq_rel));
  }
}
BENCHMARK(BM_AtomicIncrementDecrement)->Threads(1)->Threads(8);

}  // namespace

BENCHMARK_MAIN();
