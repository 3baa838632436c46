#include "app/tasks/runtime/completion_wake.h"

#include "app/tasks/runtime/session_slot.h"

namespace app {

void invokeCompletionWake(ApplicationCompletion* completion) noexcept {
  if (completion != nullptr && completion->operationsCopied && completion->platform.slots.requestFrameFromThread != nullptr &&
      completion->platform.slots.requestFrameFromThread(completion->platform.context) == ui::PlatformError::Success) {
    return;
  }
  failTaskRuntime("Application completion lost its required main-loop wake");
}

bool invokeHostSlot(void* context) noexcept {
  auto* completion = static_cast<ApplicationCompletion*>(context);
  if (completion == nullptr || !completion->operationsCopied) return false;
  if (completion->platform.slots.requestFrameFromThread == nullptr) return false;
  return completion->platform.slots.requestFrameFromThread(completion->platform.context) == ui::PlatformError::Success;
}

MillisReading clockMillis(void* context) noexcept {
  const auto* io = static_cast<const IoInterface*>(context);
  std::uint64_t ns = 0;
  if (io == nullptr || io->operations == nullptr || io->operations->monotonicNs(io->context, &ns) != PlatformError::Success) {
    return {};
  }
  return {ns / 1'000'000, 1, {}};
}

EmptyProviderAnswer emptyProvider(void*) noexcept { return {}; }

}  // namespace app
