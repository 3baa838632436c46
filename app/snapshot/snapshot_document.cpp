#include "app/snapshot/snapshot_document.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <span>

#include "app/models/execution_config.h"
#include "app/snapshot/mcp_member.h"
#include "app/snapshot/models_member.h"
#include "app/snapshot/scheduled_member.h"
#include "app/snapshot/skill_listing.h"
#include "app/snapshot/skill_members.h"
#include "app/snapshot/task_member.h"
#include "app/snapshot/workspace_member.h"
#include "app/stores/budget.h"
#include "app/stores/compose.h"
#include "app/stores/history_file_store.h"
#include "app/stores/run_completion.h"
#include "app/tasks/runtime/scheduler_callbacks.h"
#include "app/tasks/runtime/task_bridge_methods.h"

namespace app::snapshot {

namespace {

// The task-history store's health words (3 bits).
constexpr std::array<std::string_view, 8> kHistoryHealthWords = {
    "unavailable", "ready", "degraded", "read_failed", "corrupt", "write_failed", "outcome_unknown", "outcome_unknown"};
// Every other store's.
constexpr std::array<std::string_view, 8> kStoreHealthWords = {
    "unavailable", "ready", "read_failed", "corrupt", "write_failed", "outcome_unknown", "outcome_unknown",
    "outcome_unknown"};
constexpr std::array<std::string_view, 4> kApprovalModeWords = {"manual", "auto_review", "full_access", "full_access"};

const ComposedStores* composed(const SnapshotState& s) noexcept {
  return s.workbench != nullptr ? s.workbench->stores : nullptr;
}

std::uint8_t managementHealth(const SnapshotState& s) noexcept {
  const ComposedStores* c = composed(s);
  return c == nullptr ? 0 : static_cast<std::uint8_t>(c->skills.stores.managementHealth) & 7;
}
std::uint8_t enablementHealth(const SnapshotState& s) noexcept {
  const ComposedStores* c = composed(s);
  return c == nullptr ? 0 : static_cast<std::uint8_t>(c->skills.stores.enablementHealth) & 7;
}

// Usable while both skill stores are unavailable, ready or write_failed.
bool skillStoresUsable(const SnapshotState& s) noexcept {
  auto usable = [](std::uint8_t h) { return h == 0 || h == 1 || h == 4; };
  return usable(managementHealth(s)) && usable(enablementHealth(s));
}

std::uint8_t scheduledHealth(const SnapshotState& s) noexcept {
  const ComposedStores* c = composed(s);
  return c == nullptr ? 0 : c->scheduledTasks.health & 7;
}

bool mcpUp(const SnapshotState& s) noexcept {
  return s.mcp != nullptr && s.mcp->composed && s.mcp->managementEnabled && s.mcp->registryLoaded;
}

// What the start-up read of the history dropped and where the file's bytes were kept, or null:
// {"state":"kept"|"copy_failed","file":<the backup's path under the state root, or null>,
//  "tasks":[{"id":<decimal>,"title":<text or null>}...],"moreTasks":<decimal>,
//  "unreadableStretches":<bool>}.
void writeHistorySetAside(const SnapshotState& s, SnapshotText& t) noexcept {
  if (s.workbench == nullptr || s.workbench->historyDamage.lost == 0 || s.workbench->historyDamage.setAside == 0) {
    t.raw("null");
    return;
  }
  const HistoryDamageRecord& d = s.workbench->historyDamage;
  t.raw("{\"state\":");
  t.word(d.setAside == 1 ? "kept" : "copy_failed");
  t.raw(",\"file\":");
  if (d.setAside == 1 && d.keptNameLength != 0) {
    char path[80];
    constexpr std::string_view kFolder = "workbench/";
    kFolder.copy(path, kFolder.size());
    std::memcpy(path + kFolder.size(), d.keptName, d.keptNameLength);
    t.text(std::string_view(path, kFolder.size() + d.keptNameLength));
  } else {
    t.raw("null");
  }
  t.raw(",\"tasks\":[");
  for (std::uint8_t i = 0; i < d.taskCount && i < kHistoryDamageNotes; ++i) {
    const HistoryDamageNote& n = d.tasks[i];
    t.raw(i == 0 ? "{\"id\":" : ",{\"id\":");
    t.quoted(n.taskId);
    t.raw(",\"title\":");
    if (n.hasTitle != 0) t.text(std::string_view(n.title, n.titleLength));
    else t.raw("null");
    t.raw("}");
  }
  t.raw("],\"moreTasks\":");
  t.quoted(d.moreTasks);
  t.raw(",\"unreadableStretches\":");
  t.boolean(d.truncated != 0);
  t.raw("}");
}

std::expected<void, Error> writeRevision(const SnapshotState& s, SnapshotText& t) noexcept {
  t.quoted(s.workbench != nullptr ? s.workbench->revision : 0);
  return t.result();
}

std::expected<void, Error> writeAccount(const SnapshotState& s, SnapshotText& t) noexcept {
  static const AccountSnapshotRecord kSignedOut{};
  t.pass(writeAccountSnapshot(s.workbench, t.sink, s.account != nullptr ? *s.account : kSignedOut));
  return t.result();
}

// "models": the models coordinator's view (models_member.h).
std::expected<void, Error> writeModels(const SnapshotState& s, SnapshotText& t) noexcept {
  return writeModelsSnapshot(s.models, t);
}

std::expected<void, Error> writeAutomaticWorkspaceRoot(const SnapshotState& s, SnapshotText& t) noexcept {
  const ComposedStores* stores = composed(s);
  const bool shuttingDown = s.workbench != nullptr && s.workbench->shuttingDown != 0;
  return writeAutomaticWorkspaceRootSnapshot(stores != nullptr ? &stores->automaticRoot : nullptr, shuttingDown, t);
}

SkillSnapshotInputs skillInputs(const SnapshotState& s) noexcept;

std::expected<void, Error> writeWorkspaces(const SnapshotState& s, SnapshotText& t) noexcept {
  if (s.workbench == nullptr) {
    t.raw("[]");
    return t.result();
  }
  const SkillSnapshotInputs skills = skillInputs(s);
  WorkspaceSnapshotContext bare;
  bare.skillListing = s.skillListing;
  return writeWorkspacesSnapshot(t, *s.workbench, skills.skills != nullptr ? skillWorkspaceContext(skills) : bare);
}

SkillSnapshotInputs skillInputs(const SnapshotState& s) noexcept {
  const ComposedStores* c = composed(s);
  return SkillSnapshotInputs{c != nullptr ? &c->skills : nullptr, s.workbench, s.skillListing};
}

std::expected<void, Error> writeSkillCatalog(const SnapshotState& s, SnapshotText& t) noexcept {
  return writePersonalSkillCatalog(skillInputs(s), t);
}

std::expected<void, Error> writeSkillManagement(const SnapshotState& s, SnapshotText& t) noexcept {
  return writeSkillManagementSnapshot(skillInputs(s), t);
}

std::expected<void, Error> writeMcp(const SnapshotState& s, SnapshotText& t) noexcept {
  McpMemberInputs in;
  if (s.mcp != nullptr && s.mcp->composed) {
    in.management = s.mcp->management;
    in.managementEnabled = s.mcp->managementEnabled;
    in.secretCapture = s.mcp->secretCapture;
    in.oauth = s.mcp->oauth;
  }
  if (!writeMcpSnapshot(in, t)) t.fail(Error::SnapshotTooLarge);
  return t.result();
}

// "scheduledTasks": the composed scheduled-task list (scheduled_member.h).
std::expected<void, Error> writeScheduledTasks(const SnapshotState& s, SnapshotText& t) noexcept {
  const ComposedStores* c = composed(s);
  return writeScheduledTasksSnapshot(t, c == nullptr ? nullptr : &c->scheduledTasks.list);
}

std::expected<void, Error> writeTasks(const SnapshotState& s, SnapshotText& t) noexcept {
  t.raw("[");
  if (s.workbench != nullptr) {
    TaskSnapshotContext context;
    context.runtime = s.tasks;
    context.skillListing = s.skillListing;
    if (s.mcp != nullptr) context.mcp = s.mcp->management;
    if (s.clock != nullptr) {
      const ClockReading r = s.clock(s.clockContext);
      context.clockMs = r.value;
      context.clockValid = r.valid;
    }
    t.pass(writeTaskSnapshot(*s.workbench, t, context));
  }
  t.raw("]");
  return t.result();
}

}  // namespace

const std::array<SnapshotMember, kSnapshotMemberCount> kSnapshotMembers = {{
    {"revision", writeRevision},
    {"capabilities", writeCapabilities},
    {"permissions", writePermissions},
    {"account", writeAccount},
    {"models", writeModels},
    {"newTaskAdmission", writeNewTaskAdmissionSnapshot},
    {"automaticWorkspaceRoot", writeAutomaticWorkspaceRoot},
    {"skillCatalog", writeSkillCatalog},
    {"skillManagement", writeSkillManagement},
    {"mcp", writeMcp},
    {"workspaces", writeWorkspaces},
    {"scheduledTasks", writeScheduledTasks},
    {"tasks", writeTasks},
}};

std::expected<void, Error> writeCapabilities(const SnapshotState& s, SnapshotText& t) noexcept {
  // Every value is gathered before the first byte is written.
  const std::uint8_t history = s.workbench != nullptr ? s.workbench->historyHealth & 7 : 0;
  const bool recovery = s.workbench != nullptr && recoverHistoryAllowed(*s.workbench);
  // The task history kept for tasks no longer in the Workbench: the task frames the last read
  // could not restore, which every save writes back unchanged.
  std::uint64_t retained = 0;
  if (s.workbench != nullptr) {
    for (const KeptHistoryFrame& k : s.workbench->keptFrames) retained += k.isWorkspace == 0 ? 1 : 0;
  }
  const ComposedStores* stores = composed(s);
  const bool automaticRootLoaded = stores != nullptr && stores->automaticRoot.recordPresent != 0;
  const std::uint8_t scheduled = scheduledHealth(s);
  // The scheduled-task store's own flags: its tick timer's operations, its background wake, and
  // whether it can write a recovered document at all (the test its recovery method makes).
  const ScheduledTaskStore* schedule = stores != nullptr ? &stores->scheduledTasks : nullptr;
  const bool scheduleTimer = schedule != nullptr && schedule->timerOps.present != 0;
  const bool scheduleWake = schedule != nullptr && schedule->backgroundWake != 0;
  const bool scheduleRecoverable =
      schedule != nullptr && schedule->file.available != 0 && schedule->file.commitRecovered != nullptr;
  const std::uint8_t skills = managementHealth(s);
  const bool mcp = mcpUp(s);
  const AttachmentSnapshotInputs noAttachments{};
  const AttachmentSnapshotInputs& att = s.attachments != nullptr ? *s.attachments : noAttachments;

  t.raw("{\"taskHistoryPersistence\":");
  t.boolean(history == 1 || history == 2);
  t.raw(",\"taskHistoryPersistenceHealth\":");
  t.word(kHistoryHealthWords[history]);
  t.raw(",\"taskHistoryRecoveryAvailable\":");
  t.boolean(recovery);
  t.raw(",\"retainedTaskHistoryCount\":");
  t.quoted(retained);
  t.raw(",\"taskHistorySetAside\":");
  writeHistorySetAside(s, t);
  t.raw(",\"taskHistoryRecoveryRefusal\":");
  const HistoryFileStore* historyStore = s.workbench != nullptr ? s.workbench->historyFile.store : nullptr;
  if (historyStore != nullptr && historyStore->refusalLength != 0) {
    t.text(std::string_view(historyStore->refusal, historyStore->refusalLength));
  } else {
    t.raw("null");
  }
  // The state's byte budget no longer holds a whole answer: long answers are cut to what fits.
  t.raw(",\"taskHistoryFull\":");
  t.boolean(s.workbench != nullptr && taskHistoryFull(*s.workbench));
  // How many tasks the state holds at most (archived ones keep their place), for the task list's
  // count of places used.
  t.raw(",\"taskCapacity\":");
  const WorkbenchLimits limits = s.workbench != nullptr ? s.workbench->limits : WorkbenchLimits{};
  t.quoted(limits.taskCapacity);
  // How many Runs one task holds (a task at it takes no further turn), and the state's byte
  // budget with what it holds now, for the page's counts before each wall.
  t.raw(",\"runsPerTask\":");
  t.quoted(limits.runsPerTask);
  t.raw(",\"taskHistoryBytesUsed\":");
  t.quoted(s.workbench != nullptr ? std::min(s.workbench->budgetUsed, limits.budgetLimit) : 0);
  t.raw(",\"taskHistoryBytesLimit\":");
  t.quoted(limits.budgetLimit);
  t.raw(
      ",\"conversationRecovery\":true,\"executionRebind\":false,\"structuredPlan\":false,\"typedOutputs\":false,"
      "\"typedFileChanges\":true,\"persistentWorkspacePermissions\":false,\"permissionProfiles\":true,"
      "\"automaticWorkspaces\":");
  t.boolean(automaticRootLoaded && skillStoresUsable(s));
  t.raw(",\"scheduledTasks\":");
  t.boolean(scheduled == 1 && scheduleTimer && scheduleWake);
  t.raw(",\"scheduledTaskPersistence\":");
  t.boolean(scheduled == 1);
  t.raw(",\"scheduledTaskPersistenceHealth\":");
  t.word(kStoreHealthWords[scheduled]);
  t.raw(",\"scheduledTaskRecoveryAvailable\":");
  t.boolean(scheduled >= 2 && scheduled <= 5 && scheduleRecoverable);
  t.raw(",\"scheduledTaskRecoveryRefusal\":");
  const ScheduledTasksFileStore* scheduledStore = stores != nullptr ? stores->scheduledTasks.file.store : nullptr;
  if (scheduledStore != nullptr && scheduledStore->refusalLength != 0) {
    t.text(std::string_view(scheduledStore->refusal, scheduledStore->refusalLength));
  } else {
    t.raw("null");
  }
  t.raw(",\"backgroundScheduleWake\":");
  t.boolean(scheduleWake);
  t.raw(",\"localSkillManagement\":");
  t.boolean(skills == 1);
  t.raw(",\"skillManagementHealth\":");
  t.word(kStoreHealthWords[skills]);
  t.raw(",\"customProviderManagement\":");
  t.boolean(s.customProviderManagement);
  t.raw(",\"customProviderSecretCapture\":");
  t.boolean(s.customProviderSecretCapture);
  t.raw(",\"customModelTest\":");
  t.boolean(s.customModelTest);
  t.raw(",\"mcpManagement\":");
  t.boolean(mcp);
  t.raw(",\"mcpConnectionApproval\":");
  t.boolean(mcp && s.mcp->connectionApproval);
  t.raw(",\"mcpSecretCapture\":");
  t.boolean(mcp && s.mcp->secretCapture);
  t.raw(",\"mcpSecretMaxBytes\":");
  t.bareNumber(mcp ? s.mcp->secretMaxBytes : 0);
  t.raw(",\"mcpOAuth\":");
  t.boolean(mcp && s.mcp->oauth);
  t.raw(",\"attachments\":{\"enabled\":");
  t.boolean(att.stagingReady);
  t.raw(att.stagingReady ? ",\"imageFormats\":[\"png\",\"jpeg\",\"webp\"]" : ",\"imageFormats\":[]");
  t.raw(",\"maxFiles\":");
  t.quoted(att.maxFiles);
  t.raw(",\"maxFileBytes\":");
  t.quoted(att.maxFileBytes);
  t.raw(",\"maxStagedBytes\":");
  t.quoted(att.maxStagedBytes);
  t.raw("}}");
  return t.result();
}

std::expected<void, Error> writePermissions(const SnapshotState& s, SnapshotText& t) noexcept {
  const std::uint8_t mode = s.workbench != nullptr ? s.workbench->defaultApprovalMode & 3 : 0;
  t.raw("{\"availableProfiles\":[\"approval_required\",\"full_access\"],\"defaultProfile\":");
  t.word(mode == 2 ? "full_access" : "approval_required");
  t.raw(",\"availableModes\":[\"manual\",\"auto_review\",\"full_access\"],\"defaultMode\":");
  t.word(kApprovalModeWords[mode]);
  t.raw("}");
  return t.result();
}

bool newTaskAdmissible(const SnapshotState& s) noexcept {
  const ExecutionConfigSlot none{};
  const ExecutionConfigSlot& e = s.execution != nullptr ? *s.execution : none;
  const bool complete = e.installed && !e.providerId.empty() && !e.credential.empty() && !e.modelId.empty();
  const bool shuttingDown = s.workbench != nullptr && s.workbench->shuttingDown != 0;
  // A publication that recorded a reason (a failed replacement, the scheduled-task store not
  // taking the new credential) admits no new task until a later one clears it.
  return !shuttingDown && e.installed && e.id != 0 && complete && !e.changing && e.revision != 0 &&
         (e.admissionReason & 7) == 0 && skillStoresUsable(s);
}

std::expected<void, Error> writeNewTaskAdmissionSnapshot(const SnapshotState& s, SnapshotText& t) noexcept {
  const ExecutionConfigSlot none{};
  const ExecutionConfigSlot& e = s.execution != nullptr ? *s.execution : none;
  // The published configuration: its id is the active generation, its revision the selection
  // revision, and the reason the last publication recorded (a scheduled-task store that is not
  // ready, say).
  const std::uint64_t generation = e.installed ? e.id : 0;
  const std::uint64_t selection = e.installed ? e.revision : 0;
  const bool complete = e.installed && !e.providerId.empty() && !e.credential.empty() && !e.modelId.empty();
  const bool replacing = e.changing;
  const std::uint8_t reason = e.admissionReason & 7;
  const bool available = newTaskAdmissible(s);
  t.raw("{\"available\":");
  t.boolean(available);
  t.raw(",\"reason\":");
  t.word(admissionReasonWord(reason));
  t.raw(",\"activeModelRef\":");
  if (generation != 0 && complete) {
    t.raw("{\"sourceId\":");
    t.text(e.providerId);
    t.raw(",\"modelId\":");
    t.text(e.modelId);
    t.raw("}");
  } else {
    t.raw("null");
  }
  t.raw(",\"activeGeneration\":");
  t.quoted(generation);
  t.raw(",\"activeSelectionRevision\":");
  t.quoted(selection);
  t.raw(",\"state\":");
  t.word(replacing ? "replacing" : (generation != 0 && complete) ? "ready" : "unavailable");
  t.raw("}");
  return t.result();
}

namespace {

// The document's members into buffer, the long texts through `reuse` when given. False in
// `reuseHeld` when the masking set changed while the texts were taken from the store.
std::expected<std::string_view, Error> writeDocument(const SnapshotState& state, char* buffer, std::size_t capacity,
                                                     SnapshotTextReuse* reuse, bool& reuseHeld) noexcept {
  OutputSink sink{buffer, capacity, 0, nullptr, nullptr};
  SnapshotText t{state.workbench, sink};
  // The set's own secrets are gathered once for the build; the store empties when the set is
  // not the last build's, so every text is masked again under the new one.
  (void)t.plain();
  const std::span<const std::string_view> secrets(t.state.secrets.data(), t.state.count);
  if (reuse != nullptr) {
    t.reuse = reuse;
    reuse->begin(secrets);
  }
  t.raw("{");
  for (std::size_t i = 0; i < kSnapshotMembers.size(); ++i) {
    t.raw(i == 0 ? "\"" : ",\"");
    t.raw(kSnapshotMembers[i].key);
    t.raw("\":");
    if (t.failed) break;
    auto written = kSnapshotMembers[i].write(state, t);
    if (!written) t.fail(written.error());
    if (t.failed) break;
  }
  t.raw("}");
  reuseHeld = reuse == nullptr || reuse->end(!t.failed, secrets);
  if (t.failed) return std::unexpected(t.error);
  return std::string_view(buffer, sink.length);
}

}  // namespace

std::expected<std::string_view, Error> buildWorkbenchSnapshot(SnapshotState& state, char* buffer,
                                                              std::size_t capacity) noexcept {
  if (state.workbench != nullptr && state.workbench->applicationPump.fn != nullptr)
    state.workbench->applicationPump.fn(state.workbench->applicationPump.context, *state.workbench);
  bool reuseHeld = true;
  auto written = writeDocument(state, buffer, capacity, &state.textReuse, reuseHeld);
  // A secret captured, changed or forgotten while the document was written: a text copied from
  // the store after it was not searched for it, so the whole is written again, every text
  // searched (and masked a window at a time, as a secret captured meanwhile is).
  if (!reuseHeld) written = writeDocument(state, buffer, capacity, nullptr, reuseHeld);
  return written;
}

std::expected<std::string_view, Error> buildSnapshotForTransfer(void* application, char* buffer,
                                                                std::size_t capacity) noexcept {
  return buildWorkbenchSnapshot(*static_cast<SnapshotState*>(application), buffer, capacity);
}

WorkspaceTaskSignals workspaceTaskSignals(const Workbench& w, std::uint64_t workspaceId) noexcept {
  WorkspaceTaskSignals s;
  auto bump = [](std::uint32_t& n) {
    if (n != std::numeric_limits<std::uint32_t>::max()) ++n;
  };
  for (const TaskSlot& task : w.tasks) {
    if (task.present == 0 || task.workspaceId != workspaceId || task.archived != 0) continue;
    const RunSlot* current = findCurrentRun(task);
    if (current != nullptr) {
      const RunStatusView status = readRunCompletion(*current);
      const std::uint8_t phase = status.phase & 15;
      if (phase <= 3) {
        // A Run waiting for the user is attention, unless the automatic reviewer is working on
        // exactly the request it waits for.
        if (phase == 2 && !reviewerHoldsPendingRequest(task, *current))
          bump(s.attention);
        else
          bump(s.running);
        continue;
      }
    }
    if (task.activeOperationKind == 2) {
      bump(s.running);
      continue;
    }
    const LatestRunOutcome latest = latestRunOutcome(task.runs);
    const std::uint8_t outcome = latest.outcome & 7;
    if (latest.present != 0 && outcome >= 3 && outcome <= 5) bump(s.failedOrInterrupted);
  }
  return s;
}

}  // namespace app::snapshot
