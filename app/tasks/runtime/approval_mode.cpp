/*
 * Decides whether a task may switch its approval mode and words the answer. approvalModeFacts
 * gathers what lies outside the task row; approvalModeState runs its checks over the row and those
 * facts, and the first check that fails names the refusal. approvalRefusalWord turns that error
 * into the word writeApprovalModeReply puts into the JSON reply. Nothing here changes a task: a
 * permitted switch yields only the revision it would give.
 */
#include "app/tasks/runtime/approval_mode.h"

#include <charconv>
#include <cstring>
#include <limits>

#include "app/tasks/runtime/approval_change.h"
#include "app/tasks/runtime/session_release.h"

namespace app {

namespace {

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
// Counts the change being asked for: with 7 pending elsewhere it is the eighth and passes, with 8
// it is refused.
constexpr std::size_t kMaxPendingChanges = 8;

}  // namespace

std::optional<ApprovalMode> approvalModeFromWord(std::string_view word) noexcept {
  if (word == "manual" || word == "0") return ApprovalMode::Manual;
  if (word == "auto_review" || word == "1") return ApprovalMode::AutoReview;
  if (word == "full_access" || word == "2") return ApprovalMode::FullAccess;
  return std::nullopt;
}

std::string_view approvalModeWord(ApprovalMode mode) noexcept {
  switch (mode) {
    case ApprovalMode::Manual: return "manual";
    case ApprovalMode::AutoReview: return "auto_review";
    case ApprovalMode::FullAccess: return "full_access";
  }
  return "manual";
}

// Full access wins over the delegated byte: profile 1 with the byte at 1 is still FullAccess.
ApprovalMode currentApprovalMode(const TaskSlot& task) noexcept {
  if (task.permissionProfile == 1) return ApprovalMode::FullAccess;
  return task.permissionReviewDelegated != 0 ? ApprovalMode::AutoReview : ApprovalMode::Manual;
}

ApprovalModeFacts approvalModeFacts(const TaskRuntime& runtime, const TaskSlot& task,
                                    const TaskAdmissionFacts& admission) noexcept {
  ApprovalModeFacts facts;
  facts.admission = admission;
  facts.pendingChange = task.approvalChange.present != 0;
  if (runtime.workbench != nullptr) {
    // The count takes in this task's own change, so 3 pending with this one among them give 2.
    // That holds for a task that is a present row of this workbench.
    facts.pendingChangesElsewhere = pendingApprovalChangeCount(*runtime.workbench) - (facts.pendingChange ? 1 : 0);
  }
  facts.workerPoolStopped = runtime.workerPoolStopped;
  return facts;
}

std::expected<std::uint64_t, Error> approvalModeState(const TaskSlot& task, std::uint64_t expectedBindingEpoch,
                                                      std::uint64_t expectedApprovalRevision, ApprovalMode target,
                                                      const ApprovalModeFacts& facts) noexcept {
  // 0 is refused even when both sides hold it, so a row that was never bound cannot match.
  if (expectedBindingEpoch == 0 || expectedBindingEpoch != task.bindingEpoch)
    return std::unexpected(Error::BindingEpochMismatch);
  if (expectedApprovalRevision == 0 || expectedApprovalRevision != task.approvalRevision)
    return std::unexpected(Error::ApprovalRevisionMismatch);
  if (facts.pendingChange) return std::unexpected(Error::TaskBusy);
  // Interactive (0) and noninteractive (1) are the interactions the profile knows.
  if (task.permissionInteraction > 1) return std::unexpected(Error::UnsupportedPermissionProfile);
  const std::uint8_t session = taskSessionState(task);
  if (task.deletionState != 0 || task.closeRequested != 0 || session == 2 || task.archived != 0)
    return std::unexpected(Error::TaskClosing);
  const ApprovalMode current = currentApprovalMode(task);
  // Stands before the availability checks, so the current mode is still answered when the pool has
  // stopped or the revision is at kMax.
  if (target == current) return task.approvalRevision;
  if (facts.workerPoolStopped || task.activeOperationKind == 2 || task.activeOperationKind == 3)
    return std::unexpected(Error::TaskBusy);
  const std::uint8_t* f = facts.admission.facts;
  if (f[kFactShuttingDown] != 0 || f[kFactTaskStoreWritable] == 0 || f[kFactWorkspaceMatches] == 0 ||
      f[kFactWorkspaceEpochCurrent] == 0 || f[kFactWorkspaceKnown] == 0)
    return std::unexpected(Error::ApprovalUnavailable);
  // An open session (1) skips this check; without one, any of the low three bits of the
  // availability value refuses.
  if (session != 1 && (f[kFactConfigurationMismatch] != 0 || (f[kFactWorkerAvailability] & 7) != 0))
    return std::unexpected(Error::ApprovalUnavailable);
  // Leaving full access counts as much as entering it; between the other two modes an open session
  // passes without the run host.
  const bool fullAccessInvolved = target == ApprovalMode::FullAccess || current == ApprovalMode::FullAccess;
  if ((fullAccessInvolved || session != 1) && f[kFactRunHostOpen] == 0)
    return std::unexpected(Error::ApprovalUnavailable);
  if (facts.pendingChangesElsewhere + 1 > kMaxPendingChanges) return std::unexpected(Error::TaskBusy);
  if (target == ApprovalMode::AutoReview && (task.review.generationExhausted != 0 || task.review.generation == kMax))
    return std::unexpected(Error::ReviewGenerationExhausted);
  // Without this, adding 1 would wrap to 0, a revision the second check refuses from then on.
  if (task.approvalRevision == kMax) return std::unexpected(Error::ApprovalRevisionExhausted);
  return task.approvalRevision + 1;
}

std::string_view approvalRefusalWord(Error error) noexcept {
  switch (error) {
    case Error::ExecutorShuttingDown: return "shutting_down";
    case Error::UnknownTask: return "task_not_found";
    case Error::BindingEpochMismatch: return "stale_binding";
    case Error::TaskClosing: return "task_closed";
    case Error::TaskBusy: return "busy";
    case Error::ApprovalRevisionMismatch: return "stale_revision";
    case Error::ApprovalRevisionExhausted: return "revision_exhausted";
    case Error::ReviewGenerationExhausted: return "review_exhausted";
    case Error::UnsupportedPermissionProfile: return "unsupported_interaction";
    case Error::ApprovalUnavailable: return "unavailable";
    // An empty word cannot go into a refusal: writeApprovalModeReply answers it with
    // InvalidTaskApprovalModeResult.
    default: return {};
  }
}

std::expected<std::size_t, Error> writeApprovalModeReply(char* out, std::size_t capacity, bool accepted,
                                                         std::uint64_t taskId, std::optional<std::uint64_t> revision,
                                                         std::string_view reason) noexcept {
  if (accepted ? (!revision.has_value() || !reason.empty()) : reason.empty())
    return std::unexpected(Error::InvalidTaskApprovalModeResult);
  std::size_t length = 0;
  // Stays false after the first piece that does not fit, so no later, shorter piece lands behind a
  // gap.
  bool ok = true;
  auto put = [&](std::string_view s) {
    if (!ok || capacity - length < s.size()) {
      ok = false;
      return;
    }
    std::memcpy(out + length, s.data(), s.size());
    length += s.size();
  };
  auto quoted = [&](std::uint64_t v) {
    // The largest 64-bit value has 20 digits, so to_chars cannot run out of room.
    char digits[24];
    const auto r = std::to_chars(digits, digits + sizeof digits, v);
    put("\"");
    put(std::string_view(digits, static_cast<std::size_t>(r.ptr - digits)));
    put("\"");
  };
  put(accepted ? "{\"accepted\":true,\"taskId\":" : "{\"accepted\":false,\"taskId\":");
  quoted(taskId);
  put(",\"approvalRevision\":");
  if (accepted) {
    quoted(*revision);
  } else {
    put("null");
  }
  put(",\"reason\":");
  if (accepted) {
    put("null");
  } else {
    put("\"");
    put(reason);
    put("\"");
  }
  put("}");
  // out may already hold the first pieces of the reply here; only a returned length makes its
  // bytes a reply. No terminating zero is written.
  if (!ok) return std::unexpected(Error::NoSpaceLeft);
  return length;
}

}  // namespace app
