#include "app/commands/approval_mode_command.h"

#include <optional>

#include "app/tasks/runtime/approval_mode.h"
#include "app/commands/approval_review_scan.h"
#include "app/commands/cancel_command.h"
#include "app/stores/persist.h"
#include "app/tasks/runtime/approval_change.h"
#include "app/tasks/runtime/checkpoint_coverage.h"
#include "app/tasks/runtime/durable_jobs.h"
#include "app/tasks/runtime/task_admission.h"
#include "app/tasks/runtime/task_state_step.h"

namespace app::commands {
namespace {

constexpr std::uint8_t kQueueReasonApprovalModeChanged = 1;

// "manual", "auto_review", "full_access", or the number 0 to 2 bare or as text.
std::optional<ApprovalMode> readTargetMode(const platform::json::Node& node) noexcept {
  if (node.isString()) return approvalModeFromWord(*node.asString());
  const std::optional<std::string_view> number = node.numberText();
  if (!number) return std::nullopt;
  return approvalModeFromWord(*number);
}

// Every running or finished review of the task goes stale; a request left pending when the
// change goes to "manual" counts as reviewed, so switching back never sends it.
void resetReview(TaskSlot& task, ApprovalMode target) noexcept {
  TaskReviewBinding& r = task.review;
  advanceReviewGeneration(r);
  storeReviewIdentity(r, ReviewIdentity{});
  r.active = 0;
  r.state = 0;
  r.lastReviewedRequest = 0;
  if (target == ApprovalMode::Manual && task.pendingRequestId != 0) {
    r.state = 2;
    r.lastReviewedRequest = task.pendingRequestId;
  }
}

}  // namespace

BridgeMethodReply setTaskApprovalMode(TaskCommandContext& c, const BridgeMethodRequest& request, char* buffer,
                                      std::size_t capacity) {
  if (const std::uint16_t e = admitBridgeMethod(c.method, request, kTaskMethodPayloadLimit); e != 0) return fail(e);
  InUseGuard guard{c.method};
  static constexpr MemberSpec kMembers[] = {{"taskId"},
                                            {"targetMode", MemberType::StringOrNumber},
                                            {"expectedBindingEpoch"},
                                            {"expectedApprovalRevision"}};
  auto payload = parseStrictObject(request.payload, kTaskMethodPayloadLimit);
  if (!payload) return fail(payload.error());
  auto m = readMembers(payload->root, kMembers);
  if (!m) return fail(m.error());
  const std::optional<ApprovalMode> target = readTargetMode(*(*m)[1]);
  if (!target) return fail(Error::InvalidBridgePayload);
  std::uint64_t ids[3] = {};
  const std::size_t members[3] = {0, 2, 3};
  for (std::size_t i = 0; i < 3; ++i) {
    auto value = parseCanonicalDecimalId(stringOf((*m)[members[i]]));
    if (!value) return fail(value.error());
    if (*value == 0) return fail(Error::InvalidBridgeId);
    ids[i] = *value;
  }
  const std::uint64_t taskId = ids[0];
  if (c.method.runtime == nullptr || c.method.runtime->workbench == nullptr) return fail(Error::RuntimeUnavailable);
  TaskRuntime& runtime = *c.method.runtime;
  Workbench& wb = *runtime.workbench;
  auto reply = [&](std::expected<std::uint64_t, Error> result) -> BridgeMethodReply {
    const std::string_view word = result ? std::string_view() : approvalRefusalWord(result.error());
    if (!result && word.empty()) return fail(result.error());
    auto written = writeApprovalModeReply(buffer, capacity, result.has_value(), taskId,
                                          result ? std::optional<std::uint64_t>(*result) : std::nullopt, word);
    if (!written) return fail(written.error());
    return {*written, 0};
  };
  if (wb.shuttingDown != 0 || runtime.stopping) return reply(std::unexpected(Error::ExecutorShuttingDown));
  // Every way out from here looks at the MCP authority again when the step asked for it.
  McpRefreshOnExit refresh{runtime, applyTaskStateMutation(runtime)};
  TaskSlot* task = findTask(wb, taskId);
  if (task == nullptr) return reply(std::unexpected(Error::UnknownTask));

  const TaskServices services = commandServices(c);
  TaskAdmissionFacts admission;
  if (services.readAdmissionFacts != nullptr) admission = services.readAdmissionFacts(services.context, taskFactsRequest(*task));
  const ApprovalModeFacts facts = approvalModeFacts(runtime, *task, admission);
  const ApprovalMode current = currentApprovalMode(*task);
  const auto decided = approvalModeState(*task, ids[1], ids[2], *target, facts);
  if (!decided) return reply(decided);
  if (*decided == task->approvalRevision) {
    // Nothing changes, but the task-state step above may have folded work in for the page.
    scheduleWorkbenchUiWake(c.method.wake);
    return reply(decided);
  }

  if (task->queuedInput.present != 0 && task->queuedInput.held == 0) {
    task->queuedInput.held = 1;
    task->queuedInput.heldReason = kQueueReasonApprovalModeChanged;
    task->queuedInput.heldReasonPresent = 1;
  }
  resetReview(*task, *target);
  recordApprovalChange(*task, *decided, static_cast<std::uint8_t>(*target));

  const bool fullAccessInvolved = *target == ApprovalMode::FullAccess || current == ApprovalMode::FullAccess;
  bool stopFailed = false;
  if (fullAccessInvolved && task->activeOperationKind == 1) {
    // The Run was admitted under the old profile: it ends, and the change waits for the task to
    // be idle.
    stopFailed = stopTaskRun(runtime, taskId, task->activeOperationId).error != 0;
    // The stopped Run changes what the history holds: it is written again (and a recovery
    // of the history store writes it whole).
    if (!stopFailed) wb.historyPersistDeferred = 1;
  }
  if (stopFailed) {
    endApprovalChange(runtime, taskId, 0, false);
    raiseWorkbenchRevision(wb);
  } else {
    (void)startApprovalReview(runtime);
    raiseWorkbenchRevision(wb);
    (void)collectDurableJobs(runtime);
  }
  scheduleWorkbenchUiWake(c.method.wake);
  return reply(decided);
}

}  // namespace app::commands
