// What the central step must read of a task at the least to know whether anything is due: the
// task's lease counter and release result, and each Run's worker state and completion latch.
// Shared by the benches that set an idle step or pump against reading its inputs.
#pragma once

#include <atomic>
#include <cstdint>

#include "app/stores/workbench.h"

namespace bench_support {

inline std::uint64_t readTaskStepInputs(app::TaskSlot& task) {
  std::uint64_t sum = std::atomic_ref<std::uint64_t>(task.leaseCounter).load(std::memory_order_acquire);
  sum += std::atomic_ref<std::uint8_t>(task.releaseResult).load(std::memory_order_acquire);
  for (app::RunSlot& run : task.runs) {
    sum += run.worker.workerState.load(std::memory_order_acquire);
    sum += run.completionLatch.load(std::memory_order_acquire);
  }
  return sum;
}

}  // namespace bench_support
