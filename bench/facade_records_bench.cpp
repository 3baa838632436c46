// The facade's record paths: a Runtime hold taken and given back (what every entry pays before
// its work) against one uncontended std::mutex lock and unlock.
#include <cstdlib>
#include <mutex>
#include <string>

#include <benchmark/benchmark.h>

#include "engine/core/abi_status.h"
#include "engine/core/admission.h"
#include "engine/core/runtime.h"

namespace {

// A hold on a real Runtime: the admission lock, the closing check, the count up and, when the
// hold goes out of scope, the lock again and the count down.
void BM_RuntimeHold(benchmark::State& state) {
  const std::string name = "Read";
  const AbiText names[] = {{reinterpret_cast<const std::uint8_t*>(name.data()), name.size()}};
  RuntimeConfigV1 config{};
  config.struct_size = RUNTIME_CONFIG_V1_SIZE;
  config.builtin_tools = names;
  config.builtin_tool_count = 1;
  Runtime* runtime = nullptr;
  if (engine::core::createRuntime(&config, nullptr, &runtime, nullptr) != 0) {
    state.SkipWithError("createRuntime failed");
    return;
  }
  engine::core::RuntimeAdmission& admission = engine::core::runtimeCatalogRegistry(*runtime).admission;
  for (auto _ : state) {
    auto hold = engine::core::acquireRuntimeHold(admission);
    benchmark::DoNotOptimize(hold);
  }
  (void)engine::core::destroyRuntime(runtime, nullptr);
}
BENCHMARK(BM_RuntimeHold);

void BM_MutexLockUnlock(benchmark::State& state) {
  std::mutex mutex;
  for (auto _ : state) {
    mutex.lock();
    benchmark::ClobberMemory();
    mutex.unlock();
  }
}
BENCHMARK(BM_MutexLockUnlock);

}  // namespace

BENCHMARK_MAIN();
