/*
 * Reads two system clocks as milliseconds, creates the Executor's queue and decides whether a
 * model binding may run now. Failures travel in the return value: a clock hands back a reading
 * with valid false, the binding check an error number, with 0 for success. That check has two
 * routes: a composed models coordinator settles a present binding alone, otherwise the installed
 * configuration is tested first and the binding against it second.
 */
#include "app/tasks/runtime/task_runtime.h"

#include <time.h>

#include "app/models/models_coordinator.h"
#include "platform/json/utf8.h"

namespace app {

ClockReading ioClockMillis(void* context) noexcept {
  const auto* io = static_cast<const IoInterface*>(context);
  std::uint64_t ns = 0;
  if (io == nullptr || io->operations == nullptr || io->operations->monotonicNs(io->context, &ns) != PlatformError::Success) {
    return {};
  }
  // Whole milliseconds, rounded down: 1,999,999 ns reads as 1.
  return {ns / 1'000'000, true};
}

ClockReading wallClockMillis(void*) noexcept {
  timespec now{};
  if (::clock_gettime(CLOCK_REALTIME, &now) != 0) return {};
  const std::int64_t ms = static_cast<std::int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1'000'000;
  // The lower bound also keeps a time before 1970 from wrapping to a huge value in the unsigned
  // cast below.
  if (ms < 1 || ms > 8'640'000'000'000'000) return {};
  return {static_cast<std::uint64_t>(ms), true};
}

std::expected<JobQueue*, Error> createExecutor(IoInterface io, const StateAllocator& allocator) noexcept {
  return createOnDemandJobQueue(io, allocator, kExecutorWorkers, kExecutorSlots);
}

std::string_view resolveRunModel(const TaskRuntime& runtime) noexcept {
  if (runtime.execution == nullptr || !runtime.execution->installed) return {};
  return runtime.execution->modelId;
}

// The selection revision only has to be non-zero; staleness shows in the source id, the generation
// or the catalog's answer. Without an accepts callback no binding counts as current.
bool explicitBindingIsCurrent(const ExecutionConfigSlot& execution, const ExplicitModelBinding& binding) noexcept {
  const auto fits = [](std::string_view text, std::size_t most) {
    return !text.empty() && text.size() <= most && platform::json::isValidUtf8(text);
  };
  if (!fits(binding.sourceId, 144) || !fits(binding.modelId, 256)) return false;
  if (binding.sourceGeneration == 0 || binding.selectionRevision == 0) return false;
  if (binding.sourceId != execution.selectionSourceId || binding.sourceGeneration != execution.selectionSourceGeneration) {
    return false;
  }
  return execution.catalog.accepts != nullptr &&
         execution.catalog.accepts(execution.catalog.context, binding.sourceId, binding.modelId, binding.sourceGeneration);
}

std::uint16_t resolveRunModel(const TaskRuntime& runtime, const ExplicitModelBinding& binding) noexcept {
  if (runtime.models != nullptr && binding.present()) {
    const models::StoredBinding stored{binding.sourceId, binding.modelId, binding.sourceGeneration,
                                       binding.selectionRevision,
                                       static_cast<models::ProviderProtocol>(static_cast<std::uint8_t>(binding.protocol))};
    const auto resolved = models::resolveRunModel(*runtime.models, stored);
    return resolved ? 0 : errorNumber(resolved.error());
  }
  const ExecutionConfigSlot* exec = runtime.execution;
  if (exec == nullptr || !exec->installed || !exec->ready || exec->providerId.empty() || exec->credential.empty() ||
      exec->modelId.empty()) {
    return errorNumber(Error::ExecutionUnavailable);
  }
  // Reached only with a complete configuration, so an empty binding still fails when nothing can
  // run. One filled field makes a binding present: with a model id alone it goes on, and its empty
  // source id ends in ExecutionGenerationMismatch.
  if (!binding.present()) return 0;
  if (binding.protocol != exec->protocol || !explicitBindingIsCurrent(*exec, binding)) {
    return errorNumber(Error::ExecutionGenerationMismatch);
  }
  return 0;
}

}  // namespace app
