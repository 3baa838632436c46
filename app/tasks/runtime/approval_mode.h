// A task's approval mode ("manual", "auto_review", "full_access") and whether a switch is
// possible now: approvalModeState decides, in a fixed order, the approval revision a switch
// results in or the refusal, for "orvane.tasks.setApprovalMode" and for the snapshot's
// "availableApprovalModes" (both read the facts through approvalModeFacts, so the page is
// offered exactly the switches the command accepts). writeApprovalModeReply writes the
// command's reply. UI thread only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>

#include "app/base/errors.h"
#include "app/stores/workbench.h"
#include "app/tasks/runtime/task_admission.h"

namespace app {

enum class ApprovalMode : std::uint8_t { Manual = 0, AutoReview = 1, FullAccess = 2 };

// "manual", "auto_review", "full_access"; also the numbers 0 to 2 as text.
[[nodiscard]] std::optional<ApprovalMode> approvalModeFromWord(std::string_view word) noexcept;
[[nodiscard]] std::string_view approvalModeWord(ApprovalMode mode) noexcept;

// 2 when the permission profile is full access, else the review-delegated byte.
[[nodiscard]] ApprovalMode currentApprovalMode(const TaskSlot& task) noexcept;

// What the decision needs besides the task row.
struct ApprovalModeFacts {
  bool pendingChange = false;            // this task has a pending approval change
  std::size_t pendingChangesElsewhere = 0;  // present tasks of the list with one, this one aside
  bool workerPoolStopped = false;
  TaskAdmissionFacts admission;
};

// The facts of `task` as the runtime holds them, with its admission facts: whether this task
// and how many others have a change pending, and whether the worker pool stopped.
[[nodiscard]] ApprovalModeFacts approvalModeFacts(const TaskRuntime& runtime, const TaskSlot& task,
                                                  const TaskAdmissionFacts& admission) noexcept;

// The resulting approval revision (the current one when the target is the current mode), or
// BindingEpochMismatch, ApprovalRevisionMismatch, TaskBusy, UnsupportedPermissionProfile,
// TaskClosing, ApprovalUnavailable, ReviewGenerationExhausted, ApprovalRevisionExhausted.
[[nodiscard]] std::expected<std::uint64_t, Error> approvalModeState(const TaskSlot& task,
                                                                    std::uint64_t expectedBindingEpoch,
                                                                    std::uint64_t expectedApprovalRevision,
                                                                    ApprovalMode target,
                                                                    const ApprovalModeFacts& facts) noexcept;

// The reply's reason word of a refusal ("stale_revision", ...); empty for an error that is no
// refusal.
[[nodiscard]] std::string_view approvalRefusalWord(Error error) noexcept;

// {"accepted":…,"taskId":"N","approvalRevision":"N"|null,"reason":null|"word"}: the length,
// InvalidTaskApprovalModeResult for an inconsistent result (accepted without a revision or
// with a reason, refused without a reason), NoSpaceLeft when it does not fit.
[[nodiscard]] std::expected<std::size_t, Error> writeApprovalModeReply(char* out, std::size_t capacity, bool accepted,
                                                                       std::uint64_t taskId,
                                                                       std::optional<std::uint64_t> revision,
                                                                       std::string_view reason) noexcept;

}  // namespace app
