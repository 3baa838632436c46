#include "app/models/models_coordinator.h"
#include "app/tasks/runtime/task_session.h"

#include "app/stores/secret_masking.h"

#include "app/skills/skill_catalog.h"

#include <cstring>
#include <limits>
#include <mutex>
#include <new>
#include <thread>

#include "app/mcp/mcp_authority.h"
#include "app/tasks/runtime/agent_settings.h"
#include "app/tasks/runtime/approval_change.h"
#include "app/mcp/mcp_catalog.h"
#include "app/mcp/mcp_registry_state.h"
#include "app/mcp/mcp_runtime.h"
#include "app/stores/budget.h"
#include "app/stores/history_vocabulary.h"
#include "app/stores/persist.h"
#include "app/stores/task_thread.h"
#include "app/tasks/runtime/checkpoint_coverage.h"
#include "app/tasks/runtime/session_permission_mode.h"
#include "app/tasks/runtime/session_restore.h"
#include "app/tasks/runtime/run_prepare.h"
#include "app/tasks/runtime/run_projection.h"
#include "app/tasks/runtime/session_rebind.h"
#include "app/tasks/runtime/session_release.h"
#include "app/tasks/runtime/task_deletion.h"
#include "app/tasks/runtime/session_callbacks.h"

namespace app {
namespace {

// The catalog generation the workbench snapshot shows for a model source now: the built-in
// service catalog's for "sorvik", else that custom provider's; 0 for a source that is not there.
std::uint64_t sourceCatalogGeneration(const models::ModelsCoordinatorState& m, std::string_view sourceId) noexcept {
  if (sourceId == models::kSorvikSourceId) return m.catalog.catalogGeneration;
  for (const models::CustomProviderRecord& p : m.store.document.providers) {
    if (p.id == sourceId) return p.catalogGeneration;
  }
  return 0;
}

AbiText abiText(std::string_view s) noexcept {
  return {s.empty() ? nullptr : reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

constexpr std::string_view kIdentityText =
    "你是 Orvane 内的 AI 助手。Orvane 是 Sorvik 的产品，你帮助用户完成当前工作空间中的任务。介绍自己时简洁地使用 "
    "Orvane AI 助手这一产品身份，不主动介绍底层执行内核、模型名称或模型厂商。仅在用户明确询问相关技术信息时，依据当前运"
    "行环境提供的事实回答；可用能力也以当前运行环境提供的事实为准。";
constexpr std::string_view kSubagentText =
    "你是 Orvane 内执行当前委派任务的子代理。完成分配的任务，返回清晰的结果与必要证据。你的产品归属是 Orvane，不主动介绍"
    "底层执行内核、模型名称或模型厂商。仅在用户明确询问相关技术信息时，依据当前运行环境提供的事实回答；可用能力也以当前运"
    "行环境提供的事实为准。";

PromptProfileEntryV1 replaceSection(std::string_view id, std::string_view text) noexcept {
  PromptProfileEntryV1 e{};
  e.struct_size = 72;
  e.op = PROMPT_PROFILE_OP_REPLACE;
  e.id = abiText(id);
  e.text = abiText(text);
  return e;
}

std::uint32_t providerFor(ExecutionProtocol p) noexcept {
  switch (p) {
    case ExecutionProtocol::messages: return 1;
    case ExecutionProtocol::gemini: return 3;
    default: return 2;
  }
}

bool textWithin(std::string_view t, std::size_t min, std::size_t max) noexcept {
  return t.size() >= min && t.size() <= max && isValidUtf8(t);
}

void freeBytes(const StateAllocator& a, char*& p, std::size_t n) noexcept {
  if (p == nullptr) return;
  std::memset(p, 0, n);
  a.free(p, n);
  p = nullptr;
}

}  // namespace

TaskSessionSlot* allocateTaskSessionSlot(SessionHost& host) noexcept {
  const StateAllocator& a = host.allocator;
  void* s = a.allocate(sizeof(TaskSessionSlot), alignof(TaskSessionSlot));
  void* g = a.allocate(sizeof(SessionCallbackGate), alignof(SessionCallbackGate));
  if (s == nullptr || g == nullptr) {
    if (s != nullptr) a.free(s, sizeof(TaskSessionSlot), alignof(TaskSessionSlot));
    if (g != nullptr) a.free(g, sizeof(SessionCallbackGate), alignof(SessionCallbackGate));
    return nullptr;
  }
  auto* slot = new (s) TaskSessionSlot();
  slot->gate = new (g) SessionCallbackGate();
  slot->gate->slot = slot;
  slot->host = &host;
  return slot;
}

void fillTaskSessionHostConfig(SessionHostConfig& hostConfig, const SessionRequest& r, AbiText apiKey,
                               const AbiText* tools, std::size_t toolCount) noexcept {
  hostConfig = SessionHostConfig{};
  hostConfig.struct_size = SESSION_HOST_CONFIG_SIZE;
  hostConfig.provider = providerFor(r.protocol);
  // The session's mode is the one the task's permission profile gives, the one its checkpoint
  // exports expect to find.
  hostConfig.permission_mode =
      enginePermissionMode(sessionModeOfProfile(approvalModeFlags(r.approvalMode).permissionProfile));
  hostConfig.shell_policy = 3;
  hostConfig.api_key = apiKey;
  hostConfig.endpoint = abiText(r.baseUrl);
  hostConfig.workspace_root = abiText(r.workspaceRoot);
  hostConfig.workspace_home = abiText(r.stateDirectory);
  hostConfig.tool_names = tools;
  hostConfig.tool_name_count = toolCount;
  hostConfig.mcp_selection = r.mcpSelection;
  hostConfig.run_journal_mode = 0;
  hostConfig.protocol = r.protocol == ExecutionProtocol::responses ? 1 : 0;
  hostConfig.image_input = r.imageInput;
}

models::TriState modelTakesImages(const TaskRuntime& runtime, std::string_view model) noexcept {
  if (runtime.models == nullptr || model.empty()) return models::TriState::unknown;
  bool yes = false, no = false;
  const auto weigh = [&](const models::ModelMetadata& m) {
    const models::TriState t = m.get(models::Capability::image_input);
    yes = yes || t == models::TriState::yes;
    no = no || t == models::TriState::no;
  };
  for (const models::CustomProviderRecord& p : runtime.models->store.document.providers)
    for (const models::CustomModelRecord& m : p.models)
      if (m.id == model) weigh(m.metadata);
  if (runtime.models->index != nullptr)
    for (std::size_t i = 0; i < runtime.models->index->count && i < runtime.models->index->entries.size(); ++i)
      if (runtime.models->index->entries[i].id == model) weigh(runtime.models->index->entries[i].metadata);
  if (yes) return models::TriState::yes;
  return no ? models::TriState::no : models::TriState::unknown;
}

std::uint8_t imageInputWord(models::TriState takes) noexcept {
  return takes == models::TriState::yes ? 1 : takes == models::TriState::no ? 2 : 0;
}

const PromptProfileV1& taskSessionPromptProfile() noexcept {
  static const PromptProfileEntryV1 kSections[2] = {replaceSection("quarniks:identity", kIdentityText),
                                                    replaceSection("quarniks:subagent", kSubagentText)};
  static const PromptProfileV1 kProfile = [] {
    PromptProfileV1 p{};
    p.struct_size = 56;
    p.entries = kSections;
    p.count = 2;
    return p;
  }();
  return kProfile;
}

std::expected<void, Error> checkMcpSelectionFits(SessionHost& host, const SessionRequest& r) noexcept {
  if (r.mcpSelection == nullptr) return {};
  // The selection must be one the host's MCP Runtime can still resolve: made by it, from the
  // catalog it has published, and not while a refresh replaces that catalog.
  if (host.mcpRuntime == nullptr) return std::unexpected(Error::McpCatalogBindingMismatch);
  mcp::McpRuntimeState& m = *host.mcpRuntime;
  std::lock_guard mcpGuard(m.lock);
  if (m.operationBusy) return std::unexpected(Error::McpRefreshInProgress);
  if (r.mcpRuntimeIdentity != m.runtimeIdentity) return std::unexpected(Error::McpCatalogBindingMismatch);
  if (!m.catalogPublished || m.publishedCatalogGeneration != r.mcpCatalogGeneration)
    return std::unexpected(Error::StaleMcpSelection);
  return {};
}

std::expected<OpenedSession, Error> openSessionSlot(SessionHost& host, const SessionRequest& r) noexcept {
  if (!textWithin(r.workspaceRoot, 1, 1'048'576)) return std::unexpected(Error::CoreCallFailed);
  if (!textWithin(r.modelId, 1, 256) || r.credential.empty() || r.credential.size() > 4096 ||
      resolveProviderEndpoint({r.providerId, r.baseUrl, r.modelId, r.credential.size()}, true) != 0) {
    return std::unexpected(Error::CoreCallFailed);
  }
  if (!r.stateDirectory.empty() && checkDirectoryPath(host.io, host.allocator, r.stateDirectory) != 0) {
    return std::unexpected(Error::InvalidCatalogQuery);
  }
  // The user's settings files, read before the host is locked: the lock covers only the
  // engine call.
  const std::unique_ptr<LoadedAgentSettings> settings = loadAgentSettingsForSession(r.workspaceRoot, host.userHome);
  if (settings == nullptr) return std::unexpected(Error::OutOfMemory);
  const StateAllocator& a = host.allocator;
  FutexGuard hostGuard(host.io, host.lock);
  if (host.closing.load(std::memory_order_acquire) != 0) return std::unexpected(Error::RuntimeShuttingDown);
  if (auto fits = checkMcpSelectionFits(host, r); !fits) return std::unexpected(fits.error());
  std::uint64_t index = host.slotCount;
  for (std::uint64_t i = 0; i < host.slotCount; ++i) {
    if (host.slots[i] == nullptr && host.reserved[i] == 0) {
      index = i;
      break;
    }
  }
  if (index == host.slotCount) return std::unexpected(Error::SessionCapacity);
  if (host.nextSessionId == std::numeric_limits<std::uint64_t>::max()) return std::unexpected(Error::SessionIdExhausted);

  TaskSessionSlot* slot = allocateTaskSessionSlot(host);
  if (slot == nullptr) return std::unexpected(Error::OutOfMemory);
  slot->workspaceRoot = static_cast<char*>(a.allocate(r.workspaceRoot.size() + 1));
  char* key = static_cast<char*>(a.allocate(r.credential.size()));
  if (slot->workspaceRoot == nullptr || key == nullptr) {
    freeBytes(a, key, r.credential.size());
    freeSessionSlotRecord(host, slot);
    return std::unexpected(Error::OutOfMemory);
  }
  std::memcpy(slot->workspaceRoot, r.workspaceRoot.data(), r.workspaceRoot.size());
  slot->workspaceRoot[r.workspaceRoot.size()] = '\0';
  slot->workspaceRootLength = r.workspaceRoot.size();
  std::memcpy(key, r.credential.data(), r.credential.size());
  slot->protocol = static_cast<std::uint8_t>(r.protocol);
  slot->noAsk = r.noAsk;
  slot->sessionId = host.nextSessionId + 1;
  slot->serial = ++host.nextSlotSerial;
  slot->slotIndex = index;

  AbiText tools[std::size(kBuiltinToolNames)];
  for (std::size_t i = 0; i < std::size(kBuiltinToolNames); ++i) tools[i] = abiText(kBuiltinToolNames[i]);
  SessionHostConfig hostConfig{};
  fillTaskSessionHostConfig(hostConfig, r, AbiText{reinterpret_cast<const std::uint8_t*>(key), r.credential.size()},
                            tools, std::size(tools));
  applyAgentSettings(hostConfig, settings.get());
  SessionConfig config{};
  config.struct_size = SESSION_CONFIG_SIZE;
  config.host = &hostConfig;
  config.model = abiText(r.modelId);
  config.prompt_profile = &taskSessionPromptProfile();
  const SessionCallbacks callbacks = sessionCallbacksFor(*slot);
  Session* session = nullptr;
  AbiBuffer error{};
  const AbiStatus status = host.abi->session->createSession(host.runtime, &config, &callbacks, &session, &error);
  if (error.bytes != nullptr || error.length != 0) host.abi->freeAbiBuffer(&error);
  freeBytes(a, key, r.credential.size());
  if (status != DUVADAVAZ_OK || session == nullptr) {
    // A failure that still hands out a session: the session is destroyed before its callbacks'
    // slot goes, and the answer is a failed call (the MCP code is for a failure without one).
    const bool orphan = session != nullptr;
    if (orphan) {
      AbiBuffer destroyError{};
      (void)host.abi->session->destroySession(session, &destroyError);
      if (destroyError.bytes != nullptr || destroyError.length != 0) host.abi->freeAbiBuffer(&destroyError);
    }
    freeSessionSlotRecord(host, slot);
    return std::unexpected(status == DUVADAVAZ_MCP_CATALOG_NOT_REFRESHED && !orphan ? Error::McpNotRefreshed
                                                                                     : Error::CoreCallFailed);
  }
  slot->sessionHandle = session;
  host.nextSessionId = slot->sessionId;
  host.slots[index] = slot;
  return OpenedSession{slot, slot->sessionId};
}

void renewMcpAuthority(TaskRuntime& runtime) noexcept {
  if (runtime.stopping || runtime.workbench == nullptr || runtime.workbench->shuttingDown != 0) return;
  if (runtime.mcp != nullptr && runtime.mcp->present) mcp::runMcpAuthorityRefreshStep(*runtime.mcp);
  raiseWorkbenchRevision(*runtime.workbench);
}


// Undoes the session opened for a task whose creation failed after its slot was set up. An open
// session is closed and its slot released; a host already shutting down keeps the slot for its
// own drain, and the attachment lets go of it. Any other failure would leave an engine session
// no task owns: the process ends.
void discardFreshTaskSession(TaskSessionAttachment& attachment) noexcept {
  if (attachment.slot == nullptr) return;
  if (attachment.kind == 0) {
    if (closeSlotForRelease(attachment).failed) failTaskRuntime("fresh Task Session close failed during create rollback");
    const std::uint16_t e = releaseClosedSessionSlot(attachment);
    if (e == errorNumber(Error::RuntimeShuttingDown)) {
      attachment.kind = 2;
      attachment.slot = nullptr;
    } else if (e != 0) {
      failTaskRuntime("fresh Task Session release failed during create rollback");
    }
  } else if (attachment.kind == 1) {
    if (releaseClosedSessionSlot(attachment) != 0) {
      attachment.kind = 2;
      attachment.slot = nullptr;
    }
  }
}
std::expected<CreatedTask, Error> createTaskSession(TaskRuntime& runtime, const CreateTaskRequest& request) noexcept {
  // The Workbench's mark is set at the shutdown's first step, before the runtime's.
  if (runtime.stopping || runtime.workbench->shuttingDown != 0) return std::unexpected(Error::ExecutorShuttingDown);
  const ExecutionConfigSlot* exec = runtime.execution;
  if (exec != nullptr && exec->changing) return std::unexpected(Error::ExecutionInUse);
  if (exec == nullptr || !exec->installed || !exec->ready || exec->id == 0 || exec->revision == 0 ||
      exec->providerId.empty() || exec->credential.empty() || exec->modelId.empty()) {
    return std::unexpected(Error::ExecutionUnavailable);
  }
  if (request.executionRevision == 0 || request.executionRevision != exec->revision || request.executionId != exec->id) {
    return std::unexpected(Error::ExecutionGenerationMismatch);
  }
  // A model of the default selection's provider runs against the installed configuration; a
  // ready model of another provider, or another model of the account catalog (which may speak
  // another protocol at another path), runs against its own endpoint and key, which the model
  // catalog resolves now.
  models::ProviderEndpoint elsewhere;
  bool runsElsewhere = false;
  const bool installedServes =
      request.model.present() && explicitBindingIsCurrent(*exec, request.model) &&
      (request.model.sourceId != models::kSorvikSourceId || request.model.modelId == exec->modelId ||
       exec->catalog.endpoint == nullptr);
  if (request.model.present() && request.expectedModelCatalogGeneration.has_value() && runtime.models != nullptr &&
      sourceCatalogGeneration(*runtime.models, request.model.sourceId) != *request.expectedModelCatalogGeneration) {
    return std::unexpected(Error::ModelSelectionChanged);
  }
  if (request.model.present() && !installedServes) {
    const ExplicitModelBinding& b = request.model;
    const bool fits = textWithin(b.sourceId, 1, 144) && textWithin(b.modelId, 1, 256) && b.sourceGeneration != 0 &&
                      b.selectionRevision != 0;
    if (!fits || exec->catalog.endpoint == nullptr) return std::unexpected(Error::ModelSelectionChanged);
    auto resolved = exec->catalog.endpoint(exec->catalog.context, b.sourceId, b.modelId, b.sourceGeneration);
    if (!resolved && resolved.error() == Error::OutOfMemory) return std::unexpected(Error::OutOfMemory);
    if (!resolved || !resolved->has_value()) return std::unexpected(Error::ModelSelectionChanged);
    elsewhere = std::move(**resolved);
    runsElsewhere = true;
  }
  const std::string_view providerId = runsElsewhere ? std::string_view(elsewhere.sourceId) : exec->providerId;
  const std::string_view baseUrl = runsElsewhere ? std::string_view(elsewhere.endpointUrl) : exec->baseUrl;
  const std::string_view credential = runsElsewhere ? std::string_view(elsewhere.credential) : exec->credential;
  const ExecutionProtocol protocol =
      runsElsewhere ? static_cast<ExecutionProtocol>(static_cast<std::uint8_t>(elsewhere.protocol)) : exec->protocol;
  Workbench& wb = *runtime.workbench;
  WorkspaceRow* workspace = nullptr;
  for (WorkspaceRow& row : wb.workspaces) {
    if (row.present != 0 && row.id == request.workspaceId) workspace = &row;
  }
  if (request.workspaceId == 0 || workspace == nullptr) return std::unexpected(Error::UnknownWorkspace);
  if (request.workspaceEpoch == 0 || request.workspaceEpoch != workspace->epoch) {
    return std::unexpected(Error::WorkspaceEpochMismatch);
  }
  // A workspace on its way out takes no new task; one that is gone or not confirmed cannot hold it.
  if (workspace->removalState == 1 || workspace->pendingRemoval != 0) {
    return std::unexpected(Error::WorkspaceRemovalInProgress);
  }
  if (workspace->removalState != 0 || workspace->availability != 0) return std::unexpected(Error::WorkspaceUnavailable);
  // Skills named against the workspace's catalog: it must be loaded, and still be the one seen.
  if (request.namesSkills) {
    const WorkspaceSkillSlot* catalog = nullptr;
    for (const WorkspaceSkillSlot& c : wb.workspaceCompanions)
      if (c.present != 0 && c.id == workspace->id && c.epoch == workspace->epoch) catalog = &c;
    if (catalog == nullptr || catalog->catalogState != 2 || catalog->skillCatalogCopy == nullptr) {
      const bool loading = catalog != nullptr && (catalog->jobInFlight != 0 || catalog->refreshDue != 0);
      return std::unexpected(loading ? Error::CatalogLoading : Error::CatalogUnavailable);
    }
    if (request.expectedCatalogRevision != catalog->skillCatalogCopy->revision ||
        request.expectedSelectionRevision != catalog->skillSelectionRevision) {
      return std::unexpected(Error::StaleCatalog);
    }
  }

  // As at a Run's start, only a manual workspace reserves its next recent order; an automatic
  // one belongs to its task.
  WorkspaceOrderReservation order;
  if (workspace->automatic == 0) {
    auto reserved = reserveWorkspaceOrder(wb, request.workspaceId);
    if (!reserved) return std::unexpected(reserved.error());
    order = *reserved;
  }
  auto undo = [&](Error e) {
    undoWorkspaceOrderReservation(wb, order);
    return std::unexpected(e);
  };

  const std::string_view model = request.model.present() ? request.model.modelId : resolveRunModel(runtime);
  const std::string_view root = workspace->canonicalRoot.view();
  const std::string_view secret = credential;
  auto modelCopy = copyTextWithinBudget(wb, model, 256, secret);
  if (!modelCopy) return undo(modelCopy.error());
  auto rootCopy = copyTextWithinBudget(wb, root, wb.limits.pathBytes, secret);
  auto secretCopy = dupeBudgetedString(wb, secret, 4096);
  auto releaseCopies = [&] {
    freeBudgeted(wb, modelCopy->pointer, modelCopy->length);
    if (rootCopy) freeBudgeted(wb, rootCopy->pointer, rootCopy->length);
    if (secretCopy) {
      std::memset(secretCopy->pointer, 0, secretCopy->length);
      freeBudgeted(wb, secretCopy->pointer, secretCopy->length);
    }
  };
  if (!rootCopy || !secretCopy) {
    const Error e = !rootCopy ? rootCopy.error() : secretCopy.error();
    releaseCopies();
    return undo(e);
  }

  // The authority's selection in the engine's records; they point into the held selection,
  // which stays put while the session is made on this thread.
  const mcp::McpTaskSessionSelection mcpHeld = mcp::mcpTaskSessionSelection(runtime.mcp);
  std::uint8_t mcpMode = mcpHeld.status;
  mcp::McpSelectionRecords mcpRecords;
  if (mcpHeld.status == 0) {
    try {
      mcpRecords = mcp::mcpSelectionRecords(*mcpHeld.selection);
    } catch (const std::bad_alloc&) {
      releaseCopies();
      return undo(Error::OutOfMemory);
    }
  }
  SessionRequest sessionRequest{providerId, baseUrl, credential, protocol, model, root,
                                runtime.stateDirectory, request.approvalMode, request.noAsk,
                                mcpHeld.status == 0 ? &mcpRecords.selection : nullptr};
  sessionRequest.imageInput = imageInputWord(modelTakesImages(runtime, model));
  if (mcpHeld.status == 0) {
    sessionRequest.mcpRuntimeIdentity = mcpHeld.selection->runtimeIdentity;
    sessionRequest.mcpCatalogGeneration = mcpHeld.selection->catalogGeneration;
  }
  auto opened = openSessionSlot(*runtime.host, sessionRequest);
  if (!opened && opened.error() == Error::McpNotRefreshed && sessionRequest.mcpSelection != nullptr) {
    // The engine has no catalog the selection can resolve against (it was dropped or replaced
    // since the authority took it): the session starts without MCP tools.
    sessionRequest.mcpSelection = nullptr;
    mcpMode = 2;
    renewMcpAuthority(runtime);
    opened = openSessionSlot(*runtime.host, sessionRequest);
  }
  if (!opened) {
    releaseCopies();
    return undo(opened.error() == Error::SessionCapacity ? Error::TaskCapacity : opened.error());
  }
  TaskSessionAttachment attachment{runtime.host, opened->slot, opened->sessionId, 0, 1};
  auto rollbackSession = [&](Error e) {
    discardFreshTaskSession(attachment);
    releaseCopies();
    return undo(e);
  };

  TaskSlot* task = nullptr;
  for (TaskSlot& t : wb.tasks) {
    if (t.present == 0) {
      task = &t;
      break;
    }
  }
  if (task == nullptr) return rollbackSession(Error::TaskCapacity);
  if (wb.nextTaskId == 0 || wb.nextTaskId == std::numeric_limits<std::uint64_t>::max()) {
    return rollbackSession(Error::TaskIdentityExhausted);
  }
  const std::uint64_t runCount = wb.limits.runsPerTask;
  const std::uint64_t compactCount = wb.limits.compactsPerTask;
  // The tables are fixed records, not texts: they take nothing of the byte budget, so every task
  // row can hold a task and leave the budget to what the tasks' Runs keep.
  auto runs = allocStateBytes(wb, runCount * sizeof(RunSlot));
  if (!runs) return rollbackSession(runs.error());
  auto compacts = allocStateBytes(wb, compactCount * sizeof(CompactionRow));
  if (!compacts) {
    freeStateBytes(wb, runs->pointer, runs->length);
    return rollbackSession(compacts.error());
  }
  auto* runTable = reinterpret_cast<RunSlot*>(runs->pointer);
  for (std::uint64_t i = 0; i < runCount; ++i) new (runTable + i) RunSlot();
  auto* compactTable = reinterpret_cast<CompactionRow*>(compacts->pointer);
  for (std::uint64_t i = 0; i < compactCount; ++i) new (compactTable + i) CompactionRow();

  *task = TaskSlot{};
  task->id = wb.nextTaskId++;
  task->recentOrder = runtime.workbench->nextTaskRecentOrder;
  if (runtime.workbench->nextTaskRecentOrder != std::numeric_limits<std::uint64_t>::max()) ++runtime.workbench->nextTaskRecentOrder;
  task->workspaceId = workspace->id;
  task->workspaceEpoch = workspace->epoch;
  task->workspaceRoot = ByteText{rootCopy->pointer, rootCopy->length};
  task->model = ByteText{modelCopy->pointer, modelCopy->length};
  task->permissionProfile = request.approvalMode == 2 ? 1 : 0;
  task->permissionInteraction = request.noAsk ? 1 : 0;
  // "auto_review" delegates the answer of a pending request to the reviewer (asking tasks only).
  task->permissionReviewDelegated = request.approvalMode == 1 && !request.noAsk ? 1 : 0;
  task->bindingEpoch = 1;
  task->executionGeneration = exec->revision;
  task->protocol = static_cast<std::uint8_t>(protocol);
  task->bindingState = 2;
  task->mcpMode = mcpMode;
  task->boundBinding = TaskBindingRecord{2, opened->sessionId, exec->revision, static_cast<std::uint8_t>(protocol)};
  task->boundSessionKey = opened->slot->serial;
  task->bindingSecret = ByteText{secretCopy->pointer, secretCopy->length};
  rememberTaskCredential(*task);
  task->runs = List<RunSlot>{runTable, runCount};
  task->compacts = List<CompactionRow>{compactTable, compactCount};
  task->session = attachment;
  task->present = 1;
  CreatedTask created{task, order};
  // A workspace whose skill catalog is loaded: the new session gets it at once, with the skills
  // its selection enables; a task whose workspace has none loaded starts without one. A bind that
  // is refused fails the creation and gives everything back, so that a task never reports itself
  // made with the workspace's skills while its session has none of them.
  for (const WorkspaceSkillSlot& c : wb.workspaceCompanions) {
    if (c.present != 0 && c.id == task->workspaceId && c.catalogState == 2 && c.skillCatalogCopy != nullptr) {
      if (const std::uint16_t e = rebindTaskSession(runtime, task->id, task->bindingEpoch); e != 0) {
        discardCreatedTask(runtime, created);
        return std::unexpected(static_cast<Error>(e));
      }
      break;
    }
  }
  return created;
}

void destroyTaskSlot(TaskRuntime& runtime, TaskSlot& task) noexcept {
  Workbench& wb = *runtime.workbench;
  joinTaskAuxiliaryThread(task);
  joinSessionReleaseThread(runtime, task);
  if (RestoreJob* job = task.restoreJob; job != nullptr) {
    // A restore still waiting for its adoption: cancelled, waited out, and its session closed.
    job->cancel.store(1, std::memory_order_release);
    while (job->latch.load(std::memory_order_acquire) < 2) std::this_thread::yield();
    if (job->slot != nullptr) {
      releaseTaskSessionSlot(*job->slot);
      TaskSessionAttachment restored{job->host, job->slot, job->slot->sessionId, 0, 1};
      releaseTaskSessionAttachment(restored);
      job->slot = nullptr;
    }
    task.restoreJob = nullptr;
    releaseRestoreJob(job);
  }
  TaskSessionAttachment attachment = task.session;
  task.session = TaskSessionAttachment{};
  if (attachment.present != 0) releaseTaskSessionAttachment(attachment);
  releaseTaskSkillSelection(wb, task);
  const StateAllocator& hostAllocator = runtime.host->allocator;
  if (task.runs.data != nullptr) {
    for (RunSlot& run : task.runs) {
      releaseProjectedRun(wb, run);
      if (run.worker.diagnostic != nullptr) hostAllocator.free(run.worker.diagnostic, run.worker.diagnosticCapacity);
      if (run.worker.title != nullptr) hostAllocator.free(run.worker.title, 512);
      releaseRunInput(wb, run.input);
      if (run.executionModel.data != nullptr) {
        freeBudgeted(wb, const_cast<char*>(run.executionModel.data), run.executionModel.size);
      }
      if (run.followUp.allocator != nullptr) freeCheckpointTexts(*run.followUp.allocator, run.followUp.checkpoint);
      run.~RunSlot();
    }
    freeStateBytes(wb, task.runs.data, task.runs.count * sizeof(RunSlot));
  }
  discardQueuedInput(wb, task);
  releaseQueuedInput(wb, task.queuedInputResult.withdrawnInput);
  if (task.compacts.data != nullptr) {
    for (CompactionRow& row : task.compacts) {
      if (row.followUp.allocator != nullptr) freeCheckpointTexts(*row.followUp.allocator, row.followUp.checkpoint);
      if (row.diagnostic.data != nullptr) freeBudgeted(wb, const_cast<char*>(row.diagnostic.data), wb.limits.diagnosticBytes);
      row.~CompactionRow();
    }
    freeStateBytes(wb, task.compacts.data, task.compacts.count * sizeof(CompactionRow));
  }
  auto freeText = [&](ByteText& t) {
    if (t.data != nullptr) freeBudgeted(wb, const_cast<char*>(t.data), t.size);
    t = ByteText{};
  };
  // The UI-history rows own their texts: answered requests, their permission blocks and the
  // reviewer's reasons.
  for (UiHistoryEntry& e : task.uiHistory.entries) {
    freeText(e.detail);
    freeText(e.agentRequestId);
    freeText(e.reviewReason);
    freeText(e.permission.requestId);
    freeText(e.permission.matchedRuleId);
    freeText(e.permission.toolName);
    freeText(e.permission.toolBinding);
    freeText(e.permission.canonicalArgumentsDigest);
  }
  if (task.bindingSecret.data != nullptr) forgetTaskCredential(task);
  if (task.bindingSecret.data != nullptr) std::memset(const_cast<char*>(task.bindingSecret.data), 0, task.bindingSecret.size);
  freeText(task.bindingSecret);
  freeText(task.checkpoint.logicalSessionId);
  freeText(task.checkpoint.model);
  endApprovalChangeRecord(wb, task.id, 0, false);
  freeText(task.model);
  freeText(task.pendingModel);
  freeText(task.workspaceRoot);
  freeText(task.title);
  task = TaskSlot{};
}

void discardCreatedTask(TaskRuntime& runtime, CreatedTask& created) noexcept {
  if (created.task == nullptr) return;
  Workbench& wb = *runtime.workbench;
  const std::uint64_t id = created.task->id;
  const std::uint64_t order = created.task->recentOrder;
  destroyTaskSlot(runtime, *created.task);
  if (wb.nextTaskId == id + 1) wb.nextTaskId = id;
  // The creation took the order counter's value and advanced it (unless it stood at its largest).
  if (wb.nextTaskRecentOrder == order + 1) wb.nextTaskRecentOrder = order;
  undoWorkspaceOrderReservation(wb, created.savedOrder);
  created = CreatedTask{};
}

}  // namespace app
