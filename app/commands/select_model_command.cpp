/*
 * Changes the model of one task on a bridge request and answers with a small JSON object. The
 * request passes through a strict parse, then checks against the live task, the installed
 * execution configuration and the built-in catalog, and only then is the model applied. A task
 * with an operation under way gets the model as pending; otherwise the live session and the stored
 * name are changed together. Failures travel as error numbers: some become a refusal word in a
 * normal reply, the rest go back as bridge errors. TaskClosing additionally starts the close of
 * the task.
 */
#include "app/commands/select_model_command.h"

#include "app/commands/strict_payload.h"
#include "app/models/models_coordinator.h"
#include "app/stores/budget.h"
#include "app/stores/history_vocabulary.h"
#include "app/stores/persist.h"
#include "app/tasks/json/json_writers.h"
#include "app/tasks/runtime/run_prepare.h"
#include "app/tasks/runtime/session_release.h"
#include "app/tasks/runtime/session_slot.h"

namespace app::commands {
namespace {

constexpr std::uint16_t n(Error e) noexcept { return errorNumber(e); }
// Equals the 256-byte bound that selectTaskModel puts on the requested model id; the two have to
// change together.
constexpr std::uint64_t kModelNameBytes = 256;

// Length counts bytes, not characters: with a max of 256, 256 bytes pass and 257 fail. Empty text
// fails too.
bool textWithin(std::string_view text, std::size_t max) noexcept {
  return !text.empty() && text.size() <= max && isValidUtf8(text);
}

}  // namespace

BridgeMethodReply writeTaskModelSelectionReply(char* buffer, std::size_t capacity, bool accepted,
                                               std::uint64_t taskId, std::optional<std::string_view> model,
                                               std::string_view reason) noexcept {
  // The two checks keep the reply's shapes apart: an accepted one carries a non-empty model and a
  // null reason, a refused one a null model and a non-empty reason. A mixed call fails before
  // anything is written to the buffer.
  if (accepted && (!model || model->empty() || !reason.empty())) return fail(Error::InvalidTaskModelSelectionResult);
  if (!accepted && (model || reason.empty())) return fail(Error::InvalidTaskModelSelectionResult);
  OutputSink sink{buffer, capacity, 0};
  // The writer appends to the same sink as the direct writes, so the pieces land in call order and
  // sink.length is the whole reply's size.
  JsonWriter writer{sink, {}};
  bool ok = sink.write(accepted ? "{\"accepted\":true,\"taskId\":" : "{\"accepted\":false,\"taskId\":").has_value() &&
            writeDecimalU64(sink, taskId).has_value() && sink.write(",\"model\":").has_value();
  if (ok) ok = model ? writeJsonStringValue(writer, *model).has_value() : sink.write("null").has_value();
  if (ok) ok = sink.write(",\"reason\":").has_value();
  if (ok) ok = accepted ? sink.write("null").has_value() : writeJsonStringValue(writer, reason).has_value();
  if (ok) ok = sink.write("}").has_value();
  if (!ok) return fail(Error::NoSpaceLeft);
  return {sink.length, 0};
}

// An error without a word here yields nullopt, and selectTaskModel then fails the call with the
// number itself instead of answering accepted:false.
std::optional<std::string_view> modelSelectionReason(std::uint16_t error) noexcept {
  switch (static_cast<Error>(error)) {
    case Error::OutOfMemory:
    case Error::ProjectionCapacity: return "capacity_reached";
    case Error::ExecutorShuttingDown: return "shutting_down";
    case Error::SessionNotIdle:
    case Error::TaskBusy: return "task_busy";
    case Error::UnknownTask:
    case Error::TaskClosing: return "task_unavailable";
    case Error::StaleCatalog: return "stale_catalog";
    case Error::TaskModelMismatch: return "model_changed";
    default: return std::nullopt;
  }
}

bool sorvikModelMatches(const TaskRuntime& runtime, const ModelRef& model, std::uint64_t sourceGeneration,
                        std::uint64_t catalogGeneration, std::uint8_t protocol) noexcept {
  if (runtime.models == nullptr) return false;
  return models::sorvikModelMatches(*runtime.models, model.sourceId, model.modelId, sourceGeneration,
                                    catalogGeneration, static_cast<models::ProviderProtocol>(protocol));
}

// True only if the request's generations equal those of an installed, ready and settled
// configuration and the catalog still has the model. A request carrying source generation 3 while
// the configuration holds 4 gives false, which selectTaskModel reports as stale_catalog.
bool modelRefSelectable(const TaskRuntime& runtime, std::uint64_t expectedExecutionGeneration, std::uint8_t protocol,
                        const ModelRef& model, std::uint64_t sourceGeneration,
                        std::uint64_t catalogGeneration) noexcept {
  const ExecutionConfigSlot* exec = runtime.execution;
  if (exec == nullptr || exec->changing || exec->replacing != 0) return false;
  if (!exec->installed || !exec->ready || exec->revision == 0) return false;
  if (expectedExecutionGeneration != exec->revision) return false;
  if (protocol != static_cast<std::uint8_t>(exec->protocol)) return false;
  // The built-in catalog is there and carries no error.
  if (runtime.models == nullptr || runtime.models->catalog.reason != 0) return false;
  // The configuration runs the built-in provider: a task whose session speaks to a custom
  // provider's endpoint would send it a model id of another provider's catalog, even where the
  // two sources' generations happen to be equal.
  if (exec->selectionSourceId != models::kSorvikSourceId) return false;
  if (sourceGeneration != exec->selectionSourceGeneration) return false;
  return sorvikModelMatches(runtime, model, sourceGeneration, catalogGeneration, protocol);
}

std::uint16_t applyTaskModelSelection(TaskRuntime& runtime, std::uint64_t taskId, std::string_view expectedModel,
                                      std::string_view modelId) noexcept {
  Workbench& wb = *runtime.workbench;
  TaskSlot* task = findTask(wb, taskId);
  if (task == nullptr) return n(Error::UnknownTask);
  // No state of this application makes a task read-only: an archived task keeps its session and
  // takes a model like any other (closing it here would cost the task its session for nothing).
  // An approval-mode change still under way writes the task's checkpoint with its model: the
  // model waits until that change has ended.
  if (task->approvalChange.present != 0) return n(Error::TaskBusy);
  // The comparison is with the current model, never the pending one, so during an operation a
  // second selection with the same expectedModel passes and replaces the first.
  if (task->model.view() != expectedModel) return n(Error::TaskModelMismatch);
  if (taskOperationActive(*task)) {
    // The new name is copied before the old pending one is freed, so a failed copy leaves the
    // earlier choice in place.
    auto copy = copyTextWithinBudget(wb, modelId, kModelNameBytes, {});
    if (!copy) return n(copy.error());
    if (task->pendingModel.data != nullptr) {
      freeBudgeted(wb, const_cast<char*>(task->pendingModel.data), task->pendingModel.size);
    }
    task->pendingModel = ByteText{copy->pointer, copy->length};
    return 0;
  }
  // A non-zero lease count blocks the change only while checkpointHealth is not 1; at 1 the count
  // is not consulted.
  if (wb.checkpointHealth.load(std::memory_order_acquire) != 1 &&
      std::atomic_ref<std::uint64_t>(task->leaseCounter).load(std::memory_order_acquire) != 0) {
    return n(Error::TaskBusy);
  }
  if (taskSessionState(*task) != 1) return n(Error::TaskClosing);
  // From here the slot is retained, and every way out below has to release it once.
  auto retained = retainTaskSessionSlot(task->session);
  if (!retained) return n(Error::TaskClosing);
  TaskSessionSlot& slot = **retained;
  // The session takes the model before the task's record does; if it refuses, task->model is still
  // untouched and nothing needs undoing.
  if (const std::uint16_t e = setTaskSessionModel(slot, modelId); e != 0) {
    releaseTaskSessionSlot(slot);
    return e;
  }
  // The old name's size is handed to this copy, and the old bytes later go through freeStateBytes,
  // not freeBudgeted as the pending name's do. Keep each copy with its own way of freeing.
  auto copy = copyTextWithinBudgetRefunding(wb, modelId, kModelNameBytes, {}, task->model.size);
  if (!copy) {
    std::uint16_t result = n(copy.error());
    // The name could not be stored, so the session is put back to the old model. If that fails
    // too, session and record disagree: the session is marked for restart and TaskClosing makes
    // selectTaskModel close the task.
    if (setTaskSessionModel(slot, task->model.view()) != 0) {
      if (taskSessionState(*task) == 1) task->restartSession = 1;
      result = n(Error::TaskClosing);
    }
    releaseTaskSessionSlot(slot);
    return result;
  }
  if (task->model.data != nullptr) freeStateBytes(wb, const_cast<char*>(task->model.data), task->model.size);
  task->model = ByteText{copy->pointer, copy->length};
  releaseTaskSessionSlot(slot);
  return 0;
}

BridgeMethodReply selectTaskModel(TaskCommandContext& c, const BridgeMethodRequest& request, char* buffer,
                                  std::size_t capacity) {
  if (const std::uint16_t e = admitBridgeMethod(c.method, request, kTaskMethodPayloadLimit); e != 0) return fail(e);
  InUseGuard guard{c.method};
  static constexpr MemberSpec kMembers[] = {{"taskId"},
                                            {"expectedModel"},
                                            {"targetModelRef", MemberType::Object},
                                            {"expectedExecutionGeneration"},
                                            {"expectedSourceGeneration"},
                                            {"expectedCatalogGeneration"}};
  static constexpr MemberSpec kModelRef[] = {{"sourceId"}, {"modelId"}};
  auto payload = parseStrictObject(request.payload, kTaskMethodPayloadLimit);
  if (!payload) return fail(payload.error());
  auto m = readMembers(payload->root, kMembers);
  if (!m) return fail(m.error());
  auto ref = readMembers(*(*m)[2], kModelRef);
  if (!ref) return fail(ref.error());
  const std::string_view expectedModel = stringOf((*m)[1]);
  const ModelRef target{stringOf((*ref)[0]), stringOf((*ref)[1])};
  if (!textWithin(expectedModel, 256) || !textWithin(target.sourceId, 144) || !textWithin(target.modelId, 256)) {
    return fail(Error::InvalidBridgePayload);
  }
  std::uint64_t ids[4] = {};
  for (std::size_t i = 0; i < 4; ++i) {
    // Skips members 1 and 2, which are not decimal ids: i = 0 reads member 0 (taskId), and i = 1,
    // 2, 3 read members 3, 4, 5, the execution, source and catalog generations.
    auto value = parseCanonicalDecimalId(stringOf((*m)[i == 0 ? 0 : i + 2]));
    if (!value) return fail(value.error());
    ids[i] = *value;
  }
  if (ids[1] == 0 || ids[2] == 0 || ids[3] == 0) return fail(Error::InvalidBridgePayload);
  const std::uint64_t taskId = ids[0];
  if (!taskRuntimeReady(c.method)) return fail(Error::RuntimeUnavailable);
  TaskRuntime& runtime = *c.method.runtime;
  Workbench& wb = *runtime.workbench;
  auto refuse = [&](std::string_view word) {
    return writeTaskModelSelectionReply(buffer, capacity, false, taskId, std::nullopt, word);
  };
  if (wb.shuttingDown != 0 || runtime.stopping) return refuse("shutting_down");
  runApplicationPump(runtime, c.pump);
  // Looked up after the pump has run, so the checks below judge the state it leaves.
  const TaskSlot* task = findTask(wb, taskId);
  std::uint16_t result = 0;
  if (task == nullptr) {
    result = n(Error::UnknownTask);
  } else if (task->model.view() != expectedModel || task->executionGeneration != ids[1]) {
    result = n(Error::TaskModelMismatch);
  } else if (!modelRefSelectable(runtime, ids[1], task->protocol, target, ids[2], ids[3])) {
    result = n(Error::StaleCatalog);
  } else {
    result = applyTaskModelSelection(runtime, taskId, expectedModel, target.modelId);
  }
  // Handled ahead of modelSelectionReason, which has the same word for this error but would not
  // start the close. An unknown task gets that word with no close.
  if (result == n(Error::TaskClosing)) {
    (void)beginTaskClose(runtime, taskId, initRunLimits(runtime));
    return refuse("task_unavailable");
  }
  // Zero also covers a model that was only made pending, so an accepted reply can name a model the
  // session does not use yet.
  if (result == 0) {
    flushWorkbenchHistory(wb);
    raiseWorkbenchRevision(wb);
    scheduleWorkbenchUiWake(c.method.wake);
    return writeTaskModelSelectionReply(buffer, capacity, true, taskId, target.modelId, {});
  }
  const std::optional<std::string_view> word = modelSelectionReason(result);
  if (!word) return fail(result);
  return refuse(*word);
}

}  // namespace app::commands
