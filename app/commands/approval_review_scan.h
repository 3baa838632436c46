// The reviewer's scan on the UI thread: startApprovalReview collects finished and stale
// reviews from the eight slots, then starts a review for every task in "auto_review" whose
// running Run waits on a permission request that was never reviewed.
//
// A request is reviewed at most once: every way a review ends (a verdict, "needs_user", any
// failure, a deadline, no free slot, a host or MCP tool, no model target) records it as the
// task's last reviewed request, so a later scan never sends it again and the user answers it.
// A verdict of "allow_once" or "deny" answers the request once (allow once, deny once) through
// the user's answer path (prepareUiAnswer, persist, sendUiAnswer), the history row marked as
// answered by the reviewer with its reason, known secrets masked and the row marked redacted.
//
// UI thread only; the application pump and the approval-mode command call it.
#pragma once

#include "app/commands/approval_reviewer.h"
#include "app/modelcall/http_model_transport.h"
#include "app/tasks/runtime/task_runtime.h"

namespace app {

// The collect phase, then (unless shutting down) the start phase. Each review it retires, starts
// or finishes advances the Workbench revision by one (saturating); true when it changed the
// Workbench in any way, a request marked reviewed included.
bool startApprovalReview(TaskRuntime& runtime) noexcept;

// startApprovalReview as the application pump's review slot (app/commands/application_pump.h).
bool approvalReviewPumpPass(void* context, TaskRuntime& runtime) noexcept;

// Whether the review of `identity` is still the task's current one (see the .cpp).
[[nodiscard]] bool approvalReviewCurrent(TaskRuntime& runtime, const ReviewIdentity& identity) noexcept;

// Where a composed application's reviews reach the task's model: the installed execution
// configuration's endpoint and credential, sent through `transport`. Both outlive every review
// (the worker-pool shutdown stops the reviews first).
struct ExecutionReviewTargets {
  const ExecutionConfigSlot* execution = nullptr;
  HttpModelTransport* transport = nullptr;
};

// The builder to install in TaskRuntime::buildModelCallTarget: a call target for the model at
// the configuration's endpoint with its credential while the configuration is installed, ready,
// not being replaced and of the source asked for; ExecutionUnavailable otherwise.
[[nodiscard]] ModelCallTargetBuilder executionReviewTargetBuilder(ExecutionReviewTargets& targets) noexcept;

}  // namespace app
