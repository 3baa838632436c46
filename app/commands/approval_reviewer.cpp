/*
 * Puts one pending permission request before a reviewer model on a worker thread, and keeps each
 * task's record of the review it is bound to. A job is created with its own copy of the texts,
 * started, and later stopped; in between, the worker checks the texts, writes the document, starts
 * a watchdog, makes the call and publishes one outcome. Worker, watchdog and owner meet in the
 * job: the cancel flag ends work early, and done hands the outcome over. The binding functions at
 * the end touch no job; they compare identity and generation to tell a current review from a stale
 * one.
 */
#include "app/commands/approval_reviewer.h"

#include <cstring>
#include <limits>
#include <new>
#include <string.h>

#include "platform/json/parse.h"
#include "platform/thread/thread_name.h"

namespace app {

namespace json = platform::json;

namespace {

// An unreadable clock counts as late, so no review goes on without a limit. Reaching the deadline
// exactly is late too: with a deadline of 31,000,000,000 the last reading that passes is
// 30,999,999,999.
bool deadlinePassed(const ApprovalReviewJob& job) noexcept {
  const auto now = reviewClockNs(job.io);
  return !now || *now >= job.deadlineNs;
}

bool cancelled(const ApprovalReviewJob& job) noexcept {
  return job.cancel.cancelled.load(std::memory_order_acquire) != 0;
}

// The outcome is written, then done (release), then the wake: in this order, once.
void publish(ApprovalReviewJob& job, const ReviewVerdict* verdict) noexcept {
  if (verdict != nullptr) {
    std::memcpy(job.outcome.reason, verdict->reason, verdict->reasonLength);
    job.outcome.reasonLength = verdict->reasonLength;
    job.outcome.decision = verdict->decision;
    job.outcome.failed = 0;
  } else {
    // Reason and decision keep their defaults here, so read failed first: NeedsUser alone does not
    // tell a failed review from a model's answer.
    job.outcome.failed = 1;
  }
  // The worker still reads job.wake after this store, so done = 1 does not yet mean the job may be
  // freed; the owner has to join first.
  job.done.store(1, std::memory_order_release);
  if (job.wake.wake != nullptr) (void)job.wake.wake(job.wake.context);
}

void zeroFree(const StateAllocator& a, char* block, std::size_t size) noexcept {
  if (block == nullptr) return;
  // A plain memset before a free may be removed by the compiler; explicit_bzero is not.
  explicit_bzero(block, size);
  a.free(block, size);
}

}  // namespace

std::optional<std::uint64_t> reviewClockNs(const IoInterface& io) noexcept {
  std::uint64_t now = 0;
  if (io.operations == nullptr || io.operations->monotonicNs == nullptr ||
      io.operations->monotonicNs(io.context, &now) != PlatformError::Success)
    return std::nullopt;
  return now;
}

ReviewIdentity reviewIdentityOf(const TaskReviewBinding& b) noexcept {
  return {b.identity[0], b.identity[1], b.identity[2], b.identity[3], b.identity[4],
          b.identity[5], b.identity[6], b.identity[7], b.identity[8], b.identity[9]};
}

void storeReviewIdentity(TaskReviewBinding& b, const ReviewIdentity& i) noexcept {
  // The order must match reviewIdentityOf: slot 0 is taskId, slot 7 requestSequence, slot 9
  // reviewGeneration.
  const std::uint64_t values[10] = {i.taskId,        i.runId,     i.runGeneration,   i.executionGeneration,
                                    i.bindingEpoch,  i.workspaceEpoch, i.sessionId, i.requestSequence,
                                    i.policyGeneration, i.reviewGeneration};
  std::memcpy(b.identity, values, sizeof values);
}

std::expected<ApprovalReviewJob*, Error> createApprovalReviewJob(const ApprovalReviewJobRequest& reviewRequest) noexcept {
  const ReviewTexts& t = reviewRequest.texts;
  const std::string_view parts[] = {t.userIntent, t.toolName, t.arguments, t.workingDirectory, t.context};
  std::size_t total = 0;
  for (std::string_view p : parts) total += p.size();
  if (total > kReviewTextsBytes) return std::unexpected(Error::ReviewInputLimit);
  void* block = reviewRequest.allocator.allocate(sizeof(ApprovalReviewJob), alignof(ApprovalReviewJob));
  if (block == nullptr) return std::unexpected(Error::OutOfMemory);
  // The allocator returns raw memory, so the job is constructed in place and its destructor is
  // called by hand before the block is freed.
  auto* job = new (block) ApprovalReviewJob();
  // Allocated at full capacity whatever total is, so the later wipe and free can use the same
  // constant.
  job->input = static_cast<char*>(reviewRequest.allocator.allocate(kReviewTextsBytes));
  if (job->input == nullptr) {
    job->~ApprovalReviewJob();
    reviewRequest.allocator.free(block, sizeof(ApprovalReviewJob), alignof(ApprovalReviewJob));
    return std::unexpected(Error::OutOfMemory);
  }
  job->identity = reviewRequest.identity;
  job->deadlineNs = reviewRequest.deadlineNs;
  job->io = reviewRequest.io;
  job->allocator = reviewRequest.allocator;
  job->wake = reviewRequest.wake;
  job->target = reviewRequest.target;
  std::size_t at = 0;
  std::string_view* slices[] = {&job->texts.userIntent, &job->texts.toolName, &job->texts.arguments,
                                &job->texts.workingDirectory, &job->texts.context};
  // parts and slices list the fields in the same order. Texts of 22, 4, 21 and 8 bytes plus a
  // context start at 0, 22, 26, 47 and 55.
  for (std::size_t i = 0; i < 5; ++i) {
    // An empty view may carry a null pointer, which memcpy must not be given even for zero bytes.
    if (!parts[i].empty()) std::memcpy(job->input + at, parts[i].data(), parts[i].size());
    *slices[i] = {job->input + at, parts[i].size()};
    at += parts[i].size();
  }
  initModelCallCancel(job->cancel, *reviewRequest.target);
  return job;
}

bool startApprovalReviewJob(ApprovalReviewJob& job) noexcept {
  try {
    job.worker = std::thread([&job] { runApprovalReview(job); });
    platform::nameThread(job.worker.native_handle(), "orv-review");
    job.threadStarted = true;
    return true;
  } catch (...) {
    return false;
  }
}

void cancelApprovalReview(ApprovalReviewJob& job) noexcept { (void)fireModelCallCancel(job.cancel); }

void stopApprovalReviewer(ApprovalReviewJob* job) noexcept {
  if (job == nullptr) return;
  // Cancelling first lets a worker waiting in the model call return; the join must then precede
  // the releases below, because the worker uses both target and input.
  cancelApprovalReview(*job);
  if (job->threadStarted && job->worker.joinable()) job->worker.join();
  job->threadStarted = false;
  releaseModelCallTarget(job->target);
  job->target = nullptr;
  // Copied out because the job that holds the allocator is destroyed before its block is freed.
  const StateAllocator a = job->allocator;
  zeroFree(a, job->input, kReviewTextsBytes);
  explicit_bzero(&job->outcome, sizeof job->outcome);
  job->~ApprovalReviewJob();
  a.free(job, sizeof(ApprovalReviewJob), alignof(ApprovalReviewJob));
}

void approvalReviewWatchdog(ApprovalReviewJob& job, std::atomic<std::uint8_t>& done) noexcept {
  while (done.load(std::memory_order_acquire) == 0 && !cancelled(job)) {
    const auto now = reviewClockNs(job.io);
    if (now && *now < job.deadlineNs) {
      if (job.io.operations->sleepNs(job.io.context, kReviewWatchdogStepNs) == PlatformError::Success) continue;
    }
    // At the deadline, or the clock or the sleep failed: cancel the call once.
    job.watchdogFired.store(1, std::memory_order_release);
    cancelApprovalReview(job);
    return;
  }
}

void runApprovalReview(ApprovalReviewJob& job) noexcept {
  // 1-2: cancelled or late already; texts that do not pass.
  if (cancelled(job) || deadlinePassed(job) || !reviewTextsUsable(job.texts)) return publish(job, nullptr);

  // 3-4: the arguments parsed again and the document written.
  char* document = static_cast<char*>(job.allocator.allocate(kReviewDocumentBytes));
  if (document == nullptr) return publish(job, nullptr);
  std::size_t documentLength = 0;
  bool written = false;
  // An exception leaving this noexcept function would terminate the process, so one thrown while
  // parsing or writing counts as a document not written.
  try {
    auto arguments = json::parse(job.texts.arguments, {.maxBytes = kReviewArgumentsBytes, .maxDepth = kReviewArgumentsDepth});
    if (arguments && arguments->isObject()) {
      OutputSink sink{.data = document, .capacity = kReviewDocumentBytes};
      written = writeReviewRequest(job.texts, *arguments, sink).has_value();
      documentLength = sink.length;
    }
  } catch (...) {
    written = false;
  }
  // 5-6: cancelled or late by now; the watchdog.
  if (!written || cancelled(job) || deadlinePassed(job)) {
    zeroFree(job.allocator, document, kReviewDocumentBytes);
    return publish(job, nullptr);
  }
  std::atomic<std::uint8_t> watchdogDone{0};
  std::thread watchdog;
  try {
    watchdog = std::thread([&job, &watchdogDone] { approvalReviewWatchdog(job, watchdogDone); });
    platform::nameThread(watchdog.native_handle(), "orv-review-wd");
  } catch (...) {
    zeroFree(job.allocator, document, kReviewDocumentBytes);
    return publish(job, nullptr);
  }

  // 7: the call.
  ModelCallMessage message;
  const ModelCallRequest request = reviewModelRequest({document, documentLength}, message);
  ModelCallResult result = callModelOnce(*job.target, request, job.cancel);

  // 8: the watchdog stopped and joined; a late or cancelled review has no verdict.
  watchdogDone.store(1, std::memory_order_release);
  // Joined before the checks below, so watchdogFired can no longer change, and before
  // watchdogDone, a local the watchdog refers to, goes out of scope.
  watchdog.join();
  zeroFree(job.allocator, document, kReviewDocumentBytes);
  std::expected<ReviewVerdict, Error> verdict = std::unexpected(Error::InvalidOutput);
  const bool usable = job.watchdogFired.load(std::memory_order_acquire) == 0 && !cancelled(job) &&
                      !deadlinePassed(job) && result.failed == 0 && result.reply.stop == ModelStopClass::Complete;
  // 9-10: the reply read as a verdict.
  if (usable) verdict = readReviewVerdict(result.reply.view());
  freeModelReply(result);
  // 11: a verdict that arrives after the deadline is discarded.
  if (!verdict || deadlinePassed(job)) return publish(job, nullptr);
  publish(job, &*verdict);
  explicit_bzero(&*verdict, sizeof *verdict);
}

void advanceReviewGeneration(TaskReviewBinding& binding) noexcept {
  if (binding.generation == std::numeric_limits<std::uint64_t>::max()) {
    // The counter stays put instead of wrapping to 0, where numbers already used would come round
    // again.
    binding.generationExhausted = 1;
  } else {
    ++binding.generation;
  }
}

void closeAutomaticReview(TaskReviewBinding& binding) noexcept {
  advanceReviewGeneration(binding);
  storeReviewIdentity(binding, ReviewIdentity{});
  binding.active = 0;
  binding.state = 0;
}

void settleAutomaticReview(TaskReviewBinding& binding, std::uint64_t requestSequence) noexcept {
  closeAutomaticReview(binding);
  // Must follow closeAutomaticReview, which leaves the state at 0.
  binding.state = 2;
  binding.lastReviewedRequest = requestSequence;
}

void finishApprovalReview(Workbench& wb, const ReviewIdentity& identity) noexcept {
  for (TaskSlot& task : wb.tasks) {
    if (task.present == 0 || task.id != identity.taskId) continue;
    TaskReviewBinding& r = task.review;
    if (r.active == 0 || r.state != 1 || r.generationExhausted != 0) return;
    // The generation is compared on its own as well, since it can have moved on while the stored
    // identity still holds the old number.
    if (!(reviewIdentityOf(r) == identity) || r.generation != identity.reviewGeneration) return;
    advanceReviewGeneration(r);
    r.active = 0;
    r.state = 2;
    r.lastReviewedRequest = identity.requestSequence;
    storeReviewIdentity(r, ReviewIdentity{});
    return;
  }
}

}  // namespace app
