/*
 * Carries a finished Run's result from the thread that publishes it into a RunSlot, then lets
 * readers view it or fold it into its TaskSlot. The latch only moves forward here: 0 empty, 1
 * being written, 2 readable. Peek, status and fold also need completionAbsorbed at 1, which the
 * caller sets. Peek and status share one decoder, so they agree on bit masks and forced
 * completions; the fold reads the stored binding outcome directly.
 */
#include "app/stores/run_completion.h"

#include <limits>
#include <thread>

namespace app {
namespace {

inline void cpuRelax() noexcept {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#else
  std::this_thread::yield();
#endif
}

// Only bit 0 of each report flag counts, so with a zero companion, flags of 2 and 2 give 0.
std::uint8_t completionFlagOf(const RunSlot& run) noexcept {
  if (run.completionCompanion != 0) return 1;
  if ((run.completion.reportFlagA & 1) != 0) return 1;
  return run.completion.reportFlagB & 1;
}

// Fills the completion fields of a published Run (the caller has read latch 2).
RunCompletionPeek publishedCompletion(const RunSlot& run) noexcept {
  RunCompletionPeek p;
  p.completionFlag = completionFlagOf(run);
  // The override replaces phase, outcome and cause only; the flag and the binding outcome still
  // come from the published record.
  if (run.forcedCompletion.present != 0) {
    p.phase = 8;
    const bool dependency = (run.forcedCompletion.value & 1) != 0;
    p.outcome = dependency ? 5 : 4;
    p.cause = dependency ? 18 : 4;
    p.causePresent = 1;
  } else {
    p.phase = run.completion.phase & 0x0F;
    p.outcome = run.completion.outcome & 0x07;
    p.cause = run.completion.cause & 0x1F;
    p.causePresent = run.completion.causePresent != 0 ? 1 : 0;
  }
  p.bindingOutcome = run.completion.bindingOutcome & 0x03;
  p.valid = 1;
  return p;
}

}  // namespace

bool publishRunCompletion(RunSlot& run, std::uint64_t companion, const RunCompletion& completion) noexcept {
  std::uint8_t expected = 0;
  // The strong form matters because there is no retry: a spurious failure would drop the
  // completion.
  if (!run.completionLatch.compare_exchange_strong(expected, 1, std::memory_order_acquire,
                                                   std::memory_order_relaxed))
    return false;
  run.completionCompanion = companion;
  run.completion = completion;
  run.completionLatch.store(2, std::memory_order_release);
  return true;
}

// There is no timeout, so the thread that holds the latch at 1 must not call this before storing
// 2.
std::uint8_t waitOutCompletionLatch(const RunSlot& run) noexcept {
  for (;;) {
    const std::uint8_t latch = run.completionLatch.load(std::memory_order_acquire);
    if (latch != 1) return latch;
    cpuRelax();
  }
}

bool absorbRunCompletion(TaskSlot& task) noexcept {
  if (task.activeOperationId == 0) return false;
  RunSlot* run = nullptr;
  for (RunSlot& r : task.runs)
    if (r.present != 0 && r.id == task.activeOperationId) {
      run = &r;
      break;
    }
  if (run == nullptr || run->completionAbsorbed != 1) return false;
  // Every false return up to here leaves the task untouched.
  if (waitOutCompletionLatch(*run) == 0) return false;

  task.runSettling = 0;
  bool cleared = false;
  if ((task.activeOperationKind & 0x3) == 1 && task.activeOperationId == run->id) {
    task.activeOperationId = 0;
    task.activeOperationKind = 0;
    cleared = true;
  }
  // Tested after the clearing above, so a Run folded earlier still releases its task.
  if (run->completionFolded != 0) return cleared;

  if (task.bindingState == 1) {
    switch (run->completion.bindingOutcome & 0x3) {
      case 2:
        task.bindingState = 2;
        // Both copies must precede the reset of pendingBinding, which wipes their source.
        task.boundBinding = task.pendingBinding;
        task.boundSessionKey = task.pendingBinding.sessionKey;
        task.pendingBinding = TaskBindingRecord{};
        task.pendingBinding.tag = 4;
        // An epoch of 41 becomes 42; at the maximum it stays put instead of wrapping to 0.
        if (task.bindingEpoch == std::numeric_limits<std::uint64_t>::max()) task.bindingEpochSaturated = 1;
        else ++task.bindingEpoch;
        task.bindingEpochSpare = 0;
        task.bindingChange = BindingChangeRecord{};
        break;
      case 1: task.bindingRefused = 1; break;
      case 0: task.bindingRefused = 0; break;
      default: break;
    }
  }
  // Set even when no binding was pending, so a later call cannot apply this outcome.
  run->completionFolded = 1;
  return true;
}

RunCompletionPeek peekRunCompletion(const RunSlot& run) noexcept {
  // Testing the absorbed mark first spares an unabsorbed Run the wait.
  if (run.completionAbsorbed == 1 && waitOutCompletionLatch(run) == 2) return publishedCompletion(run);
  return RunCompletionPeek{};
}

RunStatusView readRunCompletion(const RunSlot& run) noexcept {
  RunStatusView view;
  const std::uint8_t latch = waitOutCompletionLatch(run);
  if (run.completionAbsorbed == 1 && latch == 2) {
    const RunCompletionPeek p = publishedCompletion(run);
    view.phase = p.phase;
    view.completionPhase = p.phase;
    view.outcome = p.outcome;
    view.cause = p.cause;
    view.causePresent = p.causePresent;
    view.completionFlag = p.completionFlag;
    view.bindingOutcome = p.bindingOutcome;
    view.published = 1;
    return view;
  }
  view.activityPresent = 1;
  if (latch == 2) {
    view.phase = 1;
    view.activity.kindWord = kActivityFinalizing;
    return view;
  }
  // Phase 1 falls to the default case and copies the Run's own activity.
  view.phase = run.phase & 0x3;
  switch (view.phase) {
    case 0: view.activity.kindWord = kActivityQueued; break;
    case 2: view.activity.kindWord = kActivityWaitingUser; break;
    case 3: view.activity.kindWord = kActivityStopping; break;
    default: view.activity = run.activity; break;
  }
  return view;
}

}  // namespace app
