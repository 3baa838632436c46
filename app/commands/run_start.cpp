#include "app/commands/run_start.h"

#include <limits>
#include <new>

#include "app/mcp/mcp_registry_state.h"
#include "app/models/models_coordinator.h"
#include "app/stores/persist.h"
#include "app/tasks/runtime/executor.h"
#include "app/tasks/runtime/run_input.h"
#include "app/tasks/runtime/run_prepare.h"
#include "app/tasks/runtime/run_projection.h"
#include "app/tasks/runtime/session_rebind.h"
#include "app/tasks/runtime/setup_checks.h"
#include "app/tasks/runtime/task_deletion.h"
#include "app/tasks/runtime/task_session.h"

namespace app::commands {
namespace {


constexpr std::uint16_t n(Error e) noexcept { return errorNumber(e); }

TaskSlot* findTask(Workbench& wb, std::uint64_t id) noexcept {
  if (id == 0) return nullptr;
  for (TaskSlot& t : wb.tasks)
    if (t.present != 0 && t.id == id) return &t;
  return nullptr;
}

RunStart failed(std::uint16_t e) noexcept { return {0, e}; }
RunStart failed(Error e) noexcept { return {0, n(e)}; }

// The wrapped size of a text attachment block, or 0 when it has no content.
std::uint64_t wrappedSize(std::string_view name, std::string_view content) noexcept {
  if (content.empty()) return 0;
  auto size = measureTextAttachment(name, content);
  return size ? *size : std::numeric_limits<std::uint64_t>::max();
}

}  // namespace

models::TriState taskModelTakesImages(const TaskRuntime& runtime, const TaskSlot& task) noexcept {
  return modelTakesImages(runtime, task.pendingModel.size != 0 ? task.pendingModel.view() : task.model.view());
}

std::expected<std::vector<LoadedRunItem>, Error> loadRunItems(std::span<const RunAttachmentItem> claimed,
                                                              std::string_view instruction,
                                                              std::uint64_t textCeiling) noexcept {
  std::vector<LoadedRunItem> items;
  try {
    items.reserve(claimed.size());
  } catch (const std::bad_alloc&) {
    return std::unexpected(Error::OutOfMemory);
  }
  // What the input holds whatever happens: the instruction and every note.
  std::uint64_t used = instruction.size();
  const auto add = [&used](std::uint64_t n) {
    used = n > std::numeric_limits<std::uint64_t>::max() - used ? std::numeric_limits<std::uint64_t>::max() : used + n;
  };
  for (const RunAttachmentItem& a : claimed) add(wrappedSize(a.name, a.image ? a.note : a.primary));
  for (const RunAttachmentItem& a : claimed) {
    LoadedRunItem item;
    item.name = a.name;
    item.textAttachment = !a.image;
    item.hasImageData = a.image;
    item.imageType = a.imageFormat;
    item.size = a.size;
    if (a.image) {
      item.data = a.primary;
      item.companion = a.note;
    } else {
      // A text file goes inline, its note beside it, while the input's text has room for it, in
      // the order the files came; the rest go as their notes alone.
      const std::uint64_t inlineSize = wrappedSize(a.name, a.content);
      const bool fits = inlineSize != 0 && used <= textCeiling && inlineSize <= textCeiling - used;
      if (fits) {
        add(inlineSize);
        item.data = a.content;
        item.companion = a.primary;
      } else {
        item.data = a.primary;
      }
    }
    items.push_back(item);
  }
  return items;
}


std::uint8_t runErrorReason(std::uint16_t error) noexcept {
  switch (static_cast<Error>(error)) {
    case Error::OutOfMemory:
    case Error::QueueFull:
    case Error::RunGenerationExhausted:
    case Error::ProjectionCapacity:
    case Error::RunCapacity: return kReasonCapacityReached;
    case Error::ExecutorShuttingDown: return kReasonShuttingDown;
    case Error::TaskIdle: return kReasonTaskIdle;
    case Error::RunChanged: return kReasonRunChanged;
    case Error::RunStopping: return kReasonRunStopping;
    case Error::QueueOccupied: return kReasonQueueOccupied;
    case Error::UnsupportedInput: return kReasonUnsupportedInput;
    case Error::BindingEpochMismatch: return kReasonBindingChanged;
    case Error::ExecutionUnavailable:
    case Error::ExecutionGenerationMismatch: return kReasonBindingUnavailable;
    case Error::UnknownTask:
    case Error::TaskClosing: return kReasonTaskUnavailable;
    case Error::TaskBusy: return kReasonTaskBusy;
    case Error::UnknownWorkspace:
    case Error::WorkspaceIdentityUntrusted:
    case Error::WorkspaceUnavailable: return kReasonWorkspaceUnavailable;
    case Error::WorkspaceEpochMismatch: return kReasonWorkspaceChanged;
    case Error::WorkspaceRemovalInProgress: return kReasonWorkspaceRemoving;
    case Error::CatalogLoading: return kReasonCatalogLoading;
    case Error::CatalogUnavailable: return kReasonCatalogUnavailable;
    case Error::StaleCatalog: return kReasonStaleCatalog;
    case Error::SkillNotFound: return kReasonSkillNotFound;
    case Error::SkillUnavailable: return kReasonSkillUnavailable;
    case Error::InvalidSkillArguments: return kReasonInvalidSkillArguments;
    case Error::MissingInstruction: return kReasonMissingInstruction;
    default: return kReasonAdmissionFailed;
  }
}

std::uint16_t checkRunWorkspace(const Workbench& wb, const TaskSlot& task) noexcept {
  const WorkspaceRow* row = nullptr;
  if (task.workspaceId != 0)
    for (const WorkspaceRow& r : wb.workspaces)
      if (r.present != 0 && r.id == task.workspaceId) row = &r;
  // A manual workspace is usable while its availability reads 0 (available).
  if (row == nullptr || (row->automatic == 0 && row->availability != 0)) return n(Error::WorkspaceUnavailable);
  if (row->removalState == 1) return n(Error::WorkspaceRemovalInProgress);
  if (row->removalState != 0) return n(Error::WorkspaceUnavailable);
  if (row->epoch != task.workspaceEpoch) return n(Error::WorkspaceEpochMismatch);
  return 0;
}

bool taskMcpAuthorityLoading(const TaskSlot& task, const mcp::McpManagementState* mcp) noexcept {
  // An active binding that recorded its MCP selection (with tools or without) is ready.
  if ((task.bindingState == 1 || task.bindingState == 2) && task.mcpMode != 2) return false;
  // Otherwise the task takes the authority new sessions get: loading while its first catalog is
  // fetched (no selection held yet, a refresh under way).
  if (mcp == nullptr || !mcp->present || !mcp->authority.managementAvailable || mcp->authority.shuttingDown) return false;
  const mcp::McpAuthoritySelection& held = mcp->authority.selection;
  return held.tag == 1 && held.authorityClass == mcp::McpAuthorityClass::refreshing;
}

std::uint16_t persistBeforeRunStart(Workbench& wb) noexcept {
  const bool dirty = (wb.historyHealth & 7) != 0 || wb.historyPersistDeferred != 0 || wb.pendingHistoryBytes != nullptr;
  if (!dirty) return 0;
  // Durable before the Run (or the operation) starts and its start is answered: a kill in the
  // middle of it leaves it in the history, to be settled as interrupted.
  const auto saved = persistWorkbenchDurably(wb);
  if (saved) return 0;
  switch (saved.error()) {
    case Error::TaskBusy:
    case Error::TaskPersistenceFailed:
    case Error::TaskPersistenceOutcomeUnknown:
    case Error::TaskPersistenceUnavailable: return 0;
    default: return n(saved.error());
  }
}

RunStart startQueuedRun(TaskRuntime& runtime, std::uint64_t taskId, std::uint64_t expectedBindingEpoch,
                        const RequestedRunInput& input, std::uint64_t queuedRevision, bool fromQueue,
                        const TaskServices& services) noexcept {
  Workbench& wb = *runtime.workbench;
  if (wb.shuttingDown != 0 || runtime.stopping) return failed(Error::ExecutorShuttingDown);
  TaskSlot* task = findTask(wb, taskId);
  if (!fromQueue && task != nullptr && task->queuedInput.present != 0) return failed(Error::QueuedInputPresent);
  if (task == nullptr) return failed(Error::UnknownTask);
  if (expectedBindingEpoch == 0 || expectedBindingEpoch != task->bindingEpoch) {
    return failed(Error::BindingEpochMismatch);
  }
  if (!taskCanCompact(wb, taskId, services)) return failed(Error::TaskClosing);
  if (const std::uint16_t e = checkRunWorkspace(wb, *task); e != 0) return failed(e);
  if (taskMcpAuthorityLoading(*task, runtime.mcp)) return failed(Error::CatalogLoading);
  rebindChangedSkillCatalog(runtime, taskId);
  task = findTask(wb, taskId);
  if (task == nullptr) return failed(Error::UnknownTask);
  // A multimodal input's attachments are claimed for the task; the claim ends on every way out,
  // consumed once the Run holds its own copy of the input, else staged again.
  std::vector<RunAttachmentItem> claimed;
  std::vector<LoadedRunItem> items;
  struct ClaimGuard {
    const RunAttachmentSource* source = nullptr;
    bool consumed = false;
    ~ClaimGuard() {
      if (source != nullptr) source->finish(source->context, consumed);
    }
  } claim;
  if (!fromQueue && input.kind == 2) {
    if (input.attachmentTokens.empty() || input.attachmentTokens.size() > kRunAttachmentLimit) {
      return failed(Error::TooManyFiles);
    }
    const RunAttachmentSource* source = input.attachments;
    if (source == nullptr || source->claim == nullptr || source->finish == nullptr) {
      return failed(Error::UnknownAttachment);
    }
    if (const std::uint16_t e = source->claim(source->context, input.attachmentTokens, input.connectionId,
                                              input.windowId, taskId, claimed);
        e != 0) {
      return failed(e);
    }
    claim.source = source;
    // Images to a model that says it takes none are refused here, before anything is kept or
    // sent: the claim goes back, so the attachments stay with the page's draft, and the task's
    // session never sees the input.
    bool images = false;
    for (const RunAttachmentItem& a : claimed) images = images || a.image;
    if (images && taskModelTakesImages(runtime, *task) == models::TriState::no) {
      return failed(Error::ImageInputUnsupported);
    }
    const std::uint64_t ceiling = runtime.host != nullptr ? runtime.host->limits.runInputCeiling : 0;
    auto loadedItems = loadRunItems(claimed, input.text, ceiling);
    if (!loadedItems) return failed(loadedItems.error());
    items = std::move(*loadedItems);
  }

  const WorkspaceRow* row = nullptr;
  for (const WorkspaceRow& r : wb.workspaces)
    if (r.present != 0 && r.id == task->workspaceId) row = &r;
  WorkspaceOrderReservation reservation;
  if (row != nullptr && row->automatic == 0) {
    auto reserved = reserveWorkspaceOrder(wb, task->workspaceId);
    if (!reserved) return failed(reserved.error());
    reservation = *reserved;
  }

  const RunLimits limits = initRunLimits(runtime);
  LoadedRunInput loaded;
  std::vector<std::string_view> arguments;
  RunQueueSource source;
  std::uint64_t epoch = expectedBindingEpoch;
  if (fromQueue) {
    // The queued input's texts, and the binding epoch it was queued under.
    const QueuedInput& queued = task->queuedInput;
    if (queued.present == 0 || queued.revision != queuedRevision || queued.held != 0) {
      undoWorkspaceOrderReservation(wb, reservation);
      return failed(Error::RunChanged);
    }
    loaded.kind = queued.kind;
    if (queued.kind == 0) {
      loaded.text = queued.text.view();
    } else {
      loaded.skillId = queued.text.view();
      loaded.catalogRevision = queued.catalogRevision.view();
      loaded.selectionRevision = queued.selectionRevision;
      try {
        arguments.reserve(queued.argumentCount);
      } catch (const std::bad_alloc&) {
        undoWorkspaceOrderReservation(wb, reservation);
        return failed(Error::OutOfMemory);
      }
      for (std::uint64_t i = 0; i < queued.argumentCount; ++i) arguments.push_back(queued.arguments[i].view());
      loaded.arguments = arguments;
    }
    epoch = queued.bindingEpoch;
    source = RunQueueSource{true, queued.revision};
  } else {
    loaded.kind = input.kind;
    if (input.kind == 0) {
      loaded.text = input.text;
    } else if (input.kind == 2) {
      loaded.instruction = input.text;
      loaded.items = items;
    } else {
      loaded.skillId = input.text;
      loaded.catalogRevision = input.catalogRevision;
      loaded.selectionRevision = input.selectionRevision;
      loaded.arguments = input.argumentValues;
    }
  }
  RunRequest request = prepareRunRequest(runtime, taskId, epoch, loaded, RunOrigin{}, limits, source);
  if (request.error != 0 || !request.valid) {
    undoWorkspaceOrderReservation(wb, reservation);
    return failed(request.error != 0 ? request.error : n(Error::Unexpected));
  }
  if (reservation.reserved) setWorkspaceRecentOrder(wb, reservation, reservation.previousCounter);
  if (const std::uint16_t e = persistBeforeRunStart(wb); e != 0) {
    abandonPreparedRun(request);
    undoWorkspaceOrderReservation(wb, reservation);
    return failed(e);
  }
  const std::uint64_t preparedRunId = request.runId;
  auto started = startLeasedRun(runtime, request);
  raiseWorkbenchRevision(wb);
  // The Run holds its own copy of the queued input and of the attachments now, whatever became
  // of the start.
  if (fromQueue) discardQueuedInput(wb, *task);
  claim.consumed = true;
  if (started) return {*started, 0};
  // The refused Run is ended already: it is taken in before the save, which then writes it so.
  takeInRefusedRunStart(wb, *task, preparedRunId);
  flushWorkbenchHistory(wb);
  if (fromQueue || claim.source != nullptr) return {preparedRunId, 0};
  return failed(started.error());
}

}  // namespace app::commands
