/*
 * Carries a prepared Run from its request onto the Executor's queue and closes it down when its
 * worker never runs. startLeasedRun queues the Run with two callbacks: one runs the worker, the
 * other settles a dropped Run through onRunWorkerDone. A dropped Run and a refused one both get
 * their input withdrawn, an outcome, their times and a released lease, though in different orders.
 * The title binding's buffers are copied here too and go with the lease that owns them.
 */
#include "app/tasks/runtime/executor.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <string.h>

#include "app/tasks/runtime/redaction.h"
#include "app/tasks/runtime/run_prepare.h"
#include "app/tasks/runtime/run_worker.h"

namespace app {
namespace {

void runJob(void* context) { runWorker(static_cast<WorkerLease*>(context)); }
void dropJob(void* context) { onRunWorkerDone(static_cast<WorkerLease*>(context)); }

// A null pointer marks a reference already given up, so a second drop stops the process instead of
// lowering the counter again. The counter is a plain integer, hence the atomic_ref.
void dropReference(std::uint64_t*& reference) noexcept {
  if (reference == nullptr) failTaskRuntime("WorkerLease released more than once");
  std::atomic_ref<std::uint64_t>(*reference).fetch_sub(1, std::memory_order_acq_rel);
  reference = nullptr;
}

}  // namespace

bool postLeaseWake(void* host) noexcept { return postOwnerWake(host) != 2; }

bool publishRunOutcome(RunSlot& run, const RunOutcome& o, std::string_view diagnostic, std::string_view secret,
                       bool cut) noexcept {
  // The latch goes from 0 (free) to 1 (being written) to 2 (published). A loser waits out state 1,
  // so when it returns false the winner's completion is already whole.
  std::uint8_t expected = 0;
  if (!run.completionLatch.compare_exchange_strong(expected, 1, std::memory_order_acq_rel)) {
    while (run.completionLatch.load(std::memory_order_acquire) == 1) {
    }
    return false;
  }
  RedactedCopy copy;
  if (run.worker.diagnostic != nullptr) {
    copy = redactSecretInText(run.worker.diagnostic, run.worker.diagnosticCapacity, diagnostic, secret);
  } else {
    copy.truncated = !diagnostic.empty();
  }
  run.completionCompanion = copy.written;
  // The masks bound phase to 0..15, outcome to 0..7, cause to 0..31 and session class to 0..3. All
  // of it must be stored before the latch's release store of 2, which makes it visible to
  // acquiring readers.
  run.completion = RunCompletion{1,
                                 static_cast<std::uint8_t>(o.phase & 0x0F),
                                 static_cast<std::uint8_t>(o.outcome & 0x07),
                                 static_cast<std::uint8_t>(o.cause & 0x1F),
                                 static_cast<std::uint8_t>(o.causePresent ? 1 : 0),
                                 0,
                                 static_cast<std::uint8_t>(copy.truncated || cut ? 1 : 0),
                                 static_cast<std::uint8_t>(copy.redacted ? 1 : 0),
                                 static_cast<std::uint8_t>(o.sessionClass & 0x03)};
  run.completionLatch.store(2, std::memory_order_release);
  return true;
}

void settleRunTimes(RunSlot& run, const RunClocks& clocks) noexcept {
  run.worker.ended = 1;
  // An elapsed time already present is kept. An end before the start leaves it absent, which also
  // keeps the unsigned subtraction from wrapping.
  if (run.elapsedMs.present == 0) {
    const ClockReading end = clocks.monotonicMs(clocks.context);
    const OptionalU64 start = run.worker.startedMonotonicMs;
    if (start.present != 0 && end.valid && end.value >= start.value) {
      run.elapsedMs = OptionalU64{end.value - start.value, 1};
    } else {
      run.elapsedMs = OptionalU64{0, 0};
    }
  }
  const ClockReading wall = clocks.wallMs(clocks.context);
  run.finishedAtUnixMs = wall.valid && wall.value >= 1 && wall.value <= 8'640'000'000'000'000
                             ? OptionalU64{wall.value, 1}
                             : OptionalU64{0, 0};
  run.worker.finished = 1;
}

void settlePreparedRunWithdrawal(SessionHost& host) noexcept {
  const SessionHost::SettleProbe& p = host.settleProbe;
  if (p.probe == nullptr) return;
  std::uint64_t left = p.allowanceMs;
  while (p.probe(p.context) == 2 && left != 0) {
    // The last pause shrinks to what is left: an allowance of 25 with steps of 10 sleeps 10, 10
    // and 5 ms.
    const std::uint64_t pause = p.stepMs < left ? p.stepMs : left;
    if (host.io.operations->sleepNs(host.io.context, pause * 1'000'000) != PlatformError::Success) return;
    left -= pause;
  }
}

void cancelPreparedRun(TaskSessionSlot& slot, std::uint64_t runId) noexcept {
  lockTaskSessionSlot(slot);
  if (runId != 0 && runId == slot.currentRunId && slot.state == 1) {
    clearPreparedRun(slot);
    // Unlocked first, because the settle wait may sleep.
    unlockTaskSessionSlot(slot);
    settlePreparedRunWithdrawal(*slot.host);
    return;
  }
  unlockTaskSessionSlot(slot);
  char message[160];
  const int n = std::snprintf(message, sizeof(message),
                              "Executor removed queued Run %llu, but Agent rejected prepared cancellation: NoSuchRun",
                              static_cast<unsigned long long>(runId));
  failTaskRuntime(std::string_view(message, n < 0 ? 0 : static_cast<std::size_t>(n)));
}

void releaseWorkerLeaseReferences(WorkerLease& lease) noexcept {
  // Each flag is cleared as its part goes, so a second call skips the slot and the follow-up
  // reference and meets the null runReference, which is fatal.
  if (lease.sessionSlotHeld) {
    TaskSessionSlot* slot = lease.sessionSlot;
    lease.sessionSlot = nullptr;
    lease.sessionSlotHeld = false;
    releaseTaskSessionSlot(*slot);
  }
  if (lease.ownsTitleModelBinding) freeTitleModelBinding(lease.titleModelBinding);
  lease.titleModelBinding = TitleModelBinding{};
  lease.ownsTitleModelBinding = false;
  if (lease.followUpHeld) {
    dropReference(lease.followUpReference);
    lease.followUpHeld = false;
  }
  dropReference(lease.runReference);
}

void releaseWorkerLease(WorkerLease* lease) noexcept {
  releaseWorkerLeaseReferences(*lease);
  // The allocator lives inside the record, so it is copied out before the destructor runs.
  const StateAllocator allocator = lease->allocator;
  lease->~WorkerLease();
  allocator.free(lease, sizeof(WorkerLease), alignof(WorkerLease));
}

void onRunWorkerDone(WorkerLease* lease) noexcept {
  RunSlot& run = *lease->runSlot;
  std::uint8_t none = 0;
  run.worker.abortReason.compare_exchange_strong(none, 4, std::memory_order_acq_rel);
  const std::uint8_t reason = run.worker.abortReason.load(std::memory_order_acquire);
  RunOutcome outcome;
  // The cause is the reason less one: reason 2 gives phase 6 with cause 1, reason 3 gives phase 7
  // with cause 2. The exchange above has already turned 0 into 4, so nothing wraps.
  if (reason == 1 || reason == 2) {
    outcome = {6, 2, static_cast<std::uint8_t>(reason - 1), true, 0};
  } else {
    outcome = {7, 3, static_cast<std::uint8_t>(reason - 1), true, 2};
  }
  cancelPreparedRun(*lease->sessionSlot, lease->runId);
  (void)publishRunOutcome(run, outcome, {}, lease->secret);
  settleRunTimes(run, lease->clocks);
  std::uint8_t wanted = 1;
  run.worker.titleState.compare_exchange_strong(wanted, 3, std::memory_order_acq_rel);
  // Copied because the lease is gone by the second wake. The first wake may fail without effect;
  // the second follows the release and must succeed.
  const MainLoopWake wake = lease->wake;
  if (wake.wake != nullptr) (void)wake.wake(wake.context);
  releaseWorkerLease(lease);
  if (wake.wake == nullptr || !wake.wake(wake.context)) failTaskRuntime("required Run cleanup wake failed");
}

std::expected<std::uint64_t, Error> startLeasedRun(TaskRuntime& runtime, RunRequest& request) noexcept {
  RunSlot& run = request.taskSlot->runs[request.runIndex];
  // The start time is written before queueing, since a worker may take the Run as soon as it is
  // accepted.
  const ClockReading started = request.limits.clocks.monotonicMs(request.limits.clocks.context);
  run.worker.startedMonotonicMs = started.valid ? OptionalU64{started.value, 1} : OptionalU64{0, 0};
  WorkerLease* lease = request.lease;
  const WorkItem item{reinterpret_cast<std::uint64_t>(&run), lease, &runJob, &dropJob};
  auto queued = runtime.executor == nullptr ? std::expected<void, Error>(std::unexpected(Error::ExecutorShuttingDown))
                                            : enqueueWorkItem(runtime.executor, item);
  if (queued) {
    request.valid = false;
    return request.runId;
  }
  std::uint8_t wanted = 1;
  run.worker.titleState.compare_exchange_strong(wanted, 3, std::memory_order_acq_rel);
  // The slot is reached through the lease, so the withdrawal must precede the release. The times
  // below use the request's clocks for the same reason.
  cancelPreparedRun(*lease->sessionSlot, request.runId);
  releaseWorkerLease(lease);
  request.lease = nullptr;
  run.worker.completionState = 2;
  (void)publishRunOutcome(run, RunOutcome{7, 3, 5, true, 0}, {}, {});
  settleRunTimes(run, request.limits.clocks);
  request.taskSlot->activeOperationId = 0;
  request.taskSlot->activeOperationKind = 0;
  request.valid = false;
  return std::unexpected(queued.error());
}

}  // namespace app

namespace app {

bool copyTitleModelBinding(TitleModelBinding& out, const StateAllocator& allocator, std::string_view modelId,
                           std::string_view endpoint, std::string_view credential, std::uint8_t protocol) noexcept {
  // Overwrites the binding without freeing it, so a caller must free earlier buffers first.
  out = TitleModelBinding{};
  out.allocator = allocator;
  auto copy = [&](std::string_view text, char*& to, std::size_t& length) {
    // Empty text still gets one byte, so null can only mean a failed allocation.
    // freeTitleModelBinding passes the same size of 1 for length 0.
    to = static_cast<char*>(allocator.allocate(text.empty() ? 1 : text.size()));
    if (to == nullptr) return false;
    if (!text.empty()) std::memcpy(to, text.data(), text.size());
    length = text.size();
    return true;
  };
  if (!copy(modelId, out.modelId, out.modelIdLength) || !copy(endpoint, out.endpoint, out.endpointLength) ||
      !copy(credential, out.credential, out.credentialLength)) {
    freeTitleModelBinding(out);
    return false;
  }
  out.protocol = protocol;
  out.present = true;
  return true;
}

void freeTitleModelBinding(TitleModelBinding& binding) noexcept {
  const StateAllocator a = binding.allocator;
  auto release = [&](char* text, std::size_t length, bool zero) {
    if (text == nullptr) return;
    // A plain memset just before a free may be optimised away; explicit_bzero is not.
    if (zero && length != 0) explicit_bzero(text, length);
    a.free(text, length == 0 ? 1 : length);
  };
  release(binding.credential, binding.credentialLength, true);
  release(binding.modelId, binding.modelIdLength, false);
  release(binding.endpoint, binding.endpointLength, false);
  binding = TitleModelBinding{};
}

}  // namespace app
