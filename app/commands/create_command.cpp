#include "app/commands/create_command.h"

#include "app/commands/run_start.h"
#include "app/commands/strict_payload.h"
#include "app/stores/persist.h"
#include "app/tasks/runtime/automatic_workspace.h"
#include "app/tasks/runtime/session_rebind.h"
#include "app/tasks/runtime/task_session.h"

namespace app::commands {
namespace {

constexpr std::uint16_t n(Error e) noexcept { return errorNumber(e); }

struct CreateArguments {
  bool automatic = false;
  std::uint64_t workspaceId = 0;
  std::uint64_t workspaceEpoch = 0;
  std::uint8_t approvalMode = 0;
  bool approvalModeKnown = false;  // the word was one of the three
  std::uint64_t selectionRevision = 0;
  std::uint64_t executionGeneration = 0;
  bool namesSkills = false;
  std::string catalogRevision;  // the payload's text, kept past its document
  std::uint64_t skillSelectionRevision = 0;
  // The named model's texts, kept past the payload's document; `model` points into them once the
  // arguments are where they stay (binding()).
  std::string modelSource, modelId;
  ExplicitModelBinding model;
  std::optional<std::uint64_t> modelCatalogGeneration;  // the source's catalog generation the page saw

  [[nodiscard]] ExplicitModelBinding binding() const noexcept {
    ExplicitModelBinding b = model;
    b.sourceId = modelSource;
    b.modelId = modelId;
    return b;
  }
};

std::optional<std::uint8_t> approvalModeValue(std::string_view word) noexcept {
  if (word == "manual") return 0;
  if (word == "auto_review") return 1;
  if (word == "full_access") return 2;
  return std::nullopt;
}

// Steps 3 to 7 and 9 of the command: every payload fault before any state is touched.
std::expected<CreateArguments, Error> readCreateArguments(std::string_view text) {
  static constexpr MemberSpec kMembers[] = {{"workspace", MemberType::Object},
                                            {"approvalMode"},
                                            {"modelSelection", MemberType::ObjectOrNull},
                                            {"expectedSelectionRevision"},
                                            {"expectedExecutionGeneration"},
                                            {"expectedSkillCatalogRevision", MemberType::StringOrNull},
                                            {"expectedSkillSelectionRevision", MemberType::StringOrNull}};
  static constexpr MemberSpec kWorkspace[] = {{"kind"},
                                              {"workspaceId", MemberType::StringOrNull, false},
                                              {"expectedWorkspaceEpoch", MemberType::StringOrNull, false}};
  static constexpr MemberSpec kSelection[] = {{"targetModelRef", MemberType::Object},
                                              {"expectedSourceGeneration"},
                                              {"expectedCatalogGeneration"}};
  static constexpr MemberSpec kModelRef[] = {{"sourceId"}, {"modelId"}};
  auto payload = parseStrictObject(text, kTaskMethodPayloadLimit);
  if (!payload) return std::unexpected(payload.error());
  auto m = readMembers(payload->root, kMembers);
  if (!m) return std::unexpected(m.error());
  auto w = readMembers(*(*m)[0], kWorkspace);
  if (!w) return std::unexpected(w.error());
  std::optional<MemberNodes> selection;
  std::optional<MemberNodes> modelRef;
  if ((*m)[2]->isObject()) {
    auto s = readMembers(*(*m)[2], kSelection);
    if (!s) return std::unexpected(s.error());
    auto r = readMembers(*(*s)[0], kModelRef);
    if (!r) return std::unexpected(r.error());
    selection = *s;
    modelRef = *r;
  }
  CreateArguments out;
  auto given = [](const std::optional<platform::json::Node>& node) { return node && node->isString(); };
  const std::string_view kind = stringOf((*w)[0]);
  if (kind == "manual") {
    if (!given((*w)[1]) || !given((*w)[2])) return std::unexpected(Error::InvalidBridgePayload);
    auto id = parseCanonicalDecimalId(stringOf((*w)[1]));
    if (!id) return std::unexpected(id.error());
    auto epoch = parseCanonicalDecimalId(stringOf((*w)[2]));
    if (!epoch) return std::unexpected(epoch.error());
    out.workspaceId = *id;
    out.workspaceEpoch = *epoch;
  } else if (kind == "automatic") {
    if (given((*w)[1]) || given((*w)[2])) return std::unexpected(Error::InvalidBridgePayload);
    out.automatic = true;
  } else {
    return std::unexpected(Error::InvalidBridgePayload);
  }
  auto generation = parseCanonicalDecimalId(stringOf((*m)[4]));
  if (!generation) return std::unexpected(generation.error());
  auto revision = parseCanonicalDecimalId(stringOf((*m)[3]));
  if (!revision) return std::unexpected(revision.error());
  out.executionGeneration = *generation;
  out.selectionRevision = *revision;
  if (selection) {
    auto source = parseCanonicalDecimalId(stringOf((*selection)[1]));
    if (!source) return std::unexpected(source.error());
    auto catalog = parseCanonicalDecimalId(stringOf((*selection)[2]));
    if (!catalog) return std::unexpected(catalog.error());
    out.modelSource = std::string(stringOf((*modelRef)[0]));
    out.modelId = std::string(stringOf((*modelRef)[1]));
    out.model.sourceGeneration = *source;
    out.model.selectionRevision = *revision;
    out.modelCatalogGeneration = *catalog;
  }
  const bool catalogGiven = given((*m)[5]);
  const bool skillSelectionGiven = given((*m)[6]);
  if ((catalogGiven && stringOf((*m)[5]).empty()) || catalogGiven != skillSelectionGiven) {
    return std::unexpected(Error::InvalidBridgePayload);
  }
  if (skillSelectionGiven) {
    auto skillRevision = parseCanonicalDecimalId(stringOf((*m)[6]));
    if (!skillRevision) return std::unexpected(skillRevision.error());
    out.namesSkills = true;
    out.catalogRevision = std::string(stringOf((*m)[5]));
    out.skillSelectionRevision = *skillRevision;
  }
  // The word is judged after the runtime's presence (createTask), as the request's last check.
  const std::optional<std::uint8_t> mode = approvalModeValue(stringOf((*m)[1]));
  out.approvalModeKnown = mode.has_value();
  out.approvalMode = mode.value_or(0);
  return out;
}

// Creates and persists the task; on a save error everything is undone.
std::expected<std::uint64_t, std::uint16_t> commitCreatedTask(TaskRuntime& runtime, const CreateArguments& a,
                                                              std::uint64_t workspaceId, std::uint64_t epoch) noexcept {
  Workbench& wb = *runtime.workbench;
  CreateTaskRequest request;
  request.workspaceId = workspaceId;
  request.workspaceEpoch = epoch;
  request.executionId = a.executionGeneration;
  request.executionRevision = a.selectionRevision;
  request.namesSkills = a.namesSkills;
  request.expectedCatalogRevision = a.catalogRevision;
  request.expectedSelectionRevision = a.skillSelectionRevision;
  request.approvalMode = a.approvalMode;
  request.model = a.binding();
  request.expectedModelCatalogGeneration = a.modelCatalogGeneration;
  auto created = createTaskSession(runtime, request);
  if (!created) return std::unexpected(n(created.error()));
  const std::uint8_t previousMode = wb.defaultApprovalMode;
  wb.defaultApprovalMode = a.approvalMode;
  if (const std::uint16_t e = persistBeforeRunStart(wb); e != 0) {
    wb.defaultApprovalMode = previousMode;
    discardCreatedTask(runtime, *created);
    return std::unexpected(e);
  }
  raiseWorkbenchRevision(wb);
  return created->task->id;
}

std::expected<std::uint64_t, std::uint16_t> createInAutomaticWorkspace(TaskRuntime& runtime,
                                                                       const CreateArguments& a) noexcept {
  Workbench& wb = *runtime.workbench;
  if (wb.shuttingDown != 0 || runtime.stopping) return std::unexpected(n(Error::ExecutorShuttingDown));
  const ExecutionConfigSlot* exec = runtime.execution;
  if (exec != nullptr && exec->changing) return std::unexpected(n(Error::ExecutionInUse));
  if (exec == nullptr || !exec->installed || !exec->ready || exec->id == 0 || exec->revision == 0) {
    return std::unexpected(n(Error::ExecutionUnavailable));
  }
  if (a.selectionRevision == 0 || a.executionGeneration != exec->id || a.selectionRevision != exec->revision) {
    return std::unexpected(n(Error::ExecutionGenerationMismatch));
  }
  if (a.namesSkills) return std::unexpected(n(Error::CatalogUnavailable));
  bool freeRow = false;
  for (const TaskSlot& t : wb.tasks) freeRow = freeRow || t.present == 0;
  if (!freeRow) return std::unexpected(n(Error::TaskCapacity));
  // Room in the registry (a free row, the automatic rows under their limit) is judged before
  // anything about the automatic root is asked.
  if (!hasAutomaticWorkspaceRoom(wb)) return std::unexpected(n(Error::WorkspaceCapacity));
  const AutomaticWorkspaceResult workspace = ensureAutomaticWorkspace(wb);
  if (workspace.error != 0) return std::unexpected(workspace.error);
  WorkspaceRow& row = wb.workspaces[workspace.rowIndex];
  auto created = commitCreatedTask(runtime, a, row.id, row.epoch);
  if (!created) {
    if (workspace.created != 0) rollbackCreatedWorkspace(wb, workspace.rowIndex);
    return created;
  }
  row.owningTask = *created;
  keepCreatedDirectory(wb.createdFolders[workspace.rowIndex]);
  (void)refreshTaskSlots(runtime);
  return created;
}

}  // namespace

BridgeMethodReply writeTaskCreateReply(char* buffer, std::size_t capacity, bool accepted,
                                       std::optional<std::uint64_t> taskId, std::optional<std::uint64_t> bindingEpoch,
                                       std::optional<std::uint8_t> mcpAuthority, std::string_view reason) noexcept {
  if (accepted) {
    if (!taskId || *taskId == 0 || !bindingEpoch || *bindingEpoch == 0 || !mcpAuthority || !reason.empty()) {
      return fail(Error::InvalidTaskCreateResult);
    }
  } else if (taskId || bindingEpoch || mcpAuthority || reason.empty()) {
    return fail(Error::InvalidTaskCreateResult);
  }
  ReplyWriter w{buffer, capacity};
  if (!accepted) {
    w.put("{\"accepted\":false,\"taskId\":null,\"bindingEpoch\":null,\"mcpAuthority\":null,\"reason\":");
    w.word(reason);
    w.put("}");
    return w.done();
  }
  w.put("{\"accepted\":true,\"taskId\":");
  w.quoted(*taskId);
  w.put(",\"bindingEpoch\":");
  w.quoted(*bindingEpoch);
  switch (*mcpAuthority & 3) {
    case 0: w.put(",\"mcpAuthority\":{\"kind\":\"ready\",\"selection\":\"selected\"}"); break;
    case 1: w.put(",\"mcpAuthority\":{\"kind\":\"ready\",\"selection\":\"none\"}"); break;
    default: w.put(",\"mcpAuthority\":{\"kind\":\"unavailable\",\"selection\":null}"); break;
  }
  w.put(",\"reason\":null}");
  return w.done();
}

std::optional<std::string_view> createRefusalWord(std::uint16_t error) noexcept {
  switch (static_cast<Error>(error)) {
    case Error::ExecutorShuttingDown: return "shutting_down";
    case Error::ProjectionCapacity:
    case Error::TaskCapacity: return "capacity_reached";
    case Error::ExecutionUnavailable:
    case Error::ExecutionInUse: return "execution_unavailable";
    case Error::ExecutionGenerationMismatch: return "execution_changed";
    case Error::CatalogUnavailable: return "catalog_unavailable";
    case Error::StaleCatalog: return "stale_catalog";
    case Error::CatalogLoading: return "catalog_loading";
    case Error::UnknownWorkspace:
    case Error::WorkspaceIdentityUntrusted:
    case Error::WorkspaceUnavailable: return "workspace_unavailable";
    case Error::WorkspaceEpochMismatch: return "workspace_changed";
    case Error::WorkspaceRemovalInProgress: return "workspace_removing";
    case Error::ModelSelectionChanged: return "model_selection_changed";
    default: return std::nullopt;
  }
}

BridgeMethodReply createTask(TaskCommandContext& c, const BridgeMethodRequest& request, char* buffer,
                             std::size_t capacity) {
  if (const std::uint16_t e = admitBridgeMethod(c.method, request, kTaskMethodPayloadLimit); e != 0) return fail(e);
  InUseGuard guard{c.method};
  auto arguments = readCreateArguments(request.payload);
  if (!arguments) return fail(arguments.error());
  if (!taskRuntimeReady(c.method)) return fail(Error::RuntimeUnavailable);
  if (!arguments->approvalModeKnown) return fail(Error::InvalidBridgePayload);
  TaskRuntime& runtime = *c.method.runtime;
  Workbench& wb = *runtime.workbench;
  auto refuse = [&](std::string_view word) {
    return writeTaskCreateReply(buffer, capacity, false, std::nullopt, std::nullopt, std::nullopt, word);
  };
  if (wb.shuttingDown != 0 || runtime.stopping) return refuse("shutting_down");
  runApplicationPump(runtime, c.pump);
  auto created = arguments->automatic ? createInAutomaticWorkspace(runtime, *arguments)
                                      : commitCreatedTask(runtime, *arguments, arguments->workspaceId,
                                                          arguments->workspaceEpoch);
  if (!created) {
    const std::optional<std::string_view> word = createRefusalWord(created.error());
    if (!word) return fail(created.error());
    return refuse(*word);
  }
  runApplicationPump(runtime, c.pump);
  const TaskSlot* task = findTask(wb, *created);
  if (task == nullptr) return fail(Error::UnknownTask);
  const std::uint64_t epoch = task->bindingEpoch;
  runApplicationPump(runtime, c.pump);
  task = findTask(wb, *created);
  if (task == nullptr) return fail(Error::UnknownTask);
  scheduleWorkbenchUiWake(c.method.wake);
  return writeTaskCreateReply(buffer, capacity, true, *created, epoch, task->mcpMode, {});
}

}  // namespace app::commands
