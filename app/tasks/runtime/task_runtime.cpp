#include "app/tasks/runtime/task_runtime.h"

#include <time.h>

namespace app {

ClockReading ioClockMillis(void* context) noexcept {
  const auto* io = static_cast<const IoInterface*>(context);
  std::uint64_t ns = 0;
  if (io == nullptr || io->operations == nullptr || io->operations->monotonicNs(io->context, &ns) != PlatformError::Success) {
    return {};
  }
  return {ns / 1'000'000, true};
}

ClockReading wallClockMillis(void*) noexcept {
  timespec now{};
  if (::clock_gettime(CLOCK_REALTIME, &now) != 0) return {};
  const std::int64_t ms = static_cast<std::int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1'000'000;
  if (ms < 1 || ms > 8'640'000'000'000'000) return {};
  return {static_cast<std::uint64_t>(ms), true};
}

std::expected<JobQueue*, Error> createExecutor(IoInterface io, const StateAllocator& allocator) noexcept {
  return createJobQueue(io, allocator, kExecutorWorkers, kExecutorSlots);
}

std::string_view resolveRunModel(const TaskRuntime& runtime) noexcept {
  if (runtime.execution == nullptr || !runtime.execution->installed) return {};
  return runtime.execution->modelId;
}

}  // namespace app
