// The automatic approval reviewer's jobs: one review of one pending permission request, run on
// a worker thread of its own and guarded by a watchdog thread, in one of the eight review
// slots of the task runtime.
//
//   auto job = createApprovalReviewJob({...texts, target, deadline, io, wake...});  // UI thread
//   startApprovalReviewJob(*job);          // the worker calls the reviewer model once
//   ... job->done reads 1 (acquire): job->outcome holds the verdict or failed = 1 ...
//   stopApprovalReviewer(job);             // cancels if still running, joins, frees
//
// Guarantees:
// - The worker ends without a verdict (failed = 1) when the job is cancelled, the deadline
//   passes (before, during or after the call: a verdict that arrives late is discarded), the
//   texts or the document do not pass their checks, the call fails, the model stopped for any
//   reason but completion, or the reply is not a valid verdict.
// - The watchdog reads the injected clock every 10 ms and, at the deadline, cancels the call
//   once (the cancelled flag is exchanged; only the one that changed it calls the transport's
//   cancel). Time comes only from the I/O interface, so tests move it.
// - The worker writes the outcome, then done = 1 with release ordering, then calls the wake
//   once. Every buffer holding review text or the reply is zeroed before it is freed.
// - stopApprovalReviewer waits for the worker without a time-out; workerPoolShutdown cancels
//   every occupied slot first and only then joins them, so no review waits on another.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <thread>

#include "app/base/errors.h"
#include "app/base/io.h"
#include "app/base/state_allocator.h"
#include "app/commands/approval_review_request.h"
#include "app/modelcall/model_call.h"
#include "app/tasks/runtime/session_host.h"
#include "app/tasks/runtime/task_runtime.h"

namespace app {

inline constexpr std::uint64_t kReviewDeadlineNs = 30'000'000'000ULL;
inline constexpr std::uint64_t kReviewWatchdogStepNs = 10'000'000ULL;

// The ten identity values a review is bound to, in the binding's order.
struct ReviewIdentity {
  std::uint64_t taskId = 0;
  std::uint64_t runId = 0;
  std::uint64_t runGeneration = 0;
  std::uint64_t executionGeneration = 0;
  std::uint64_t bindingEpoch = 0;
  std::uint64_t workspaceEpoch = 0;
  std::uint64_t sessionId = 0;
  std::uint64_t requestSequence = 0;
  std::uint64_t policyGeneration = 0;
  std::uint64_t reviewGeneration = 0;
  friend bool operator==(const ReviewIdentity&, const ReviewIdentity&) = default;
};

struct ReviewOutcome {
  std::size_t reasonLength = 0;
  char reason[kReviewReasonBytes] = {};
  ReviewDecision decision = ReviewDecision::NeedsUser;
  std::uint8_t failed = 1;
};

// What a job is made from. The texts are copied into the job; the target passes to it (the
// job releases it with releaseModelCallTarget).
struct ApprovalReviewJobRequest {
  ReviewIdentity identity;
  ReviewTexts texts;  // constraints and authorization are the fixed texts
  ModelCallTarget* target = nullptr;
  std::uint64_t deadlineNs = 0;  // monotonic
  IoInterface io;
  StateAllocator allocator;
  MainLoopWake wake;
};

struct ApprovalReviewJob {
  ReviewIdentity identity;
  std::uint64_t deadlineNs = 0;
  IoInterface io;
  StateAllocator allocator;
  MainLoopWake wake;
  // The review input: one 32 KiB buffer holding the five texts, sliced by `texts`.
  char* input = nullptr;
  ReviewTexts texts;
  ModelCallTarget* target = nullptr;
  ModelCallCancel cancel;
  std::thread worker;
  bool threadStarted = false;
  std::atomic<std::uint8_t> watchdogFired{0};
  ReviewOutcome outcome;
  std::atomic<std::uint8_t> done{0};
};

// Allocates and fills a job (not started). ReviewInputLimit when the texts pass 32 KiB,
// OutOfMemory. On failure the target is still the caller's.
[[nodiscard]] std::expected<ApprovalReviewJob*, Error> createApprovalReviewJob(const ApprovalReviewJobRequest& reviewRequest) noexcept;
// Starts the worker thread; false when it cannot be started (the job is then unchanged).
[[nodiscard]] bool startApprovalReviewJob(ApprovalReviewJob& job) noexcept;
// Sets the cancelled flag (calling the transport's cancel when this changed it), joins the
// worker, releases the target and every buffer (zeroed), and frees the job.
void stopApprovalReviewer(ApprovalReviewJob* job) noexcept;
// Sets the cancelled flag of a job by exchange, calling the transport's cancel once.
void cancelApprovalReview(ApprovalReviewJob& job) noexcept;

// The worker body and the watchdog body (exposed for tests; the worker starts the watchdog).
void runApprovalReview(ApprovalReviewJob& job) noexcept;
void approvalReviewWatchdog(ApprovalReviewJob& job, std::atomic<std::uint8_t>& done) noexcept;

// The monotonic clock of the interface, or nullopt when it cannot be read.
[[nodiscard]] std::optional<std::uint64_t> reviewClockNs(const IoInterface& io) noexcept;

// Retires the binding of the identity's task when it is still that review's: the review
// generation advanced (or the exhausted flag set at its largest value), the binding cleared,
// state finished and the request recorded as the last reviewed one. Otherwise nothing.
void finishApprovalReview(Workbench& wb, const ReviewIdentity& identity) noexcept;

// Moves the review generation on, so a review still bound to the old one is stale; at the
// largest value the exhausted flag is set instead.
void advanceReviewGeneration(TaskReviewBinding& binding) noexcept;

// The task's automatic review ends without a verdict (the Run is stopped, the task archived):
// the generation moves on as advanceReviewGeneration does, so a review still bound is stale from
// here; the binding and its active flag are cleared and the state is idle (0).
void closeAutomaticReview(TaskReviewBinding& binding) noexcept;

// The request has been decided (by the user or the reviewer): as closeAutomaticReview, with the
// request recorded as the last reviewed one and the state finished (2), so it is never reviewed.
void settleAutomaticReview(TaskReviewBinding& binding, std::uint64_t requestSequence) noexcept;

// The binding's identity values as the record of a task holds them, and back.
[[nodiscard]] ReviewIdentity reviewIdentityOf(const TaskReviewBinding& binding) noexcept;
void storeReviewIdentity(TaskReviewBinding& binding, const ReviewIdentity& identity) noexcept;

}  // namespace app
