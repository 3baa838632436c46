#include "app/models/redact_everywhere.h"

#include <algorithm>
#include <atomic>

#include "app/skills/skill_catalog_coordinator.h"
#include "app/stores/budget.h"
#include "app/stores/compose.h"
#include "app/stores/mask_in_place.h"
#include "app/stores/scheduled_tasks.h"
#include "app/stores/workspace_registry.h"

namespace app {
namespace {

bool mask(const ByteText& text, std::string_view secret) noexcept {
  // The state owns every text it holds; the view is const only for its readers.
  return maskSecretSameLength(const_cast<char*>(text.data), text.size, secret);
}

bool mask(StateBuffer& buffer, std::string_view secret) noexcept {
  return maskSecretSameLength(buffer.data, buffer.length, secret);
}

// Waits while the latch reads 1 (being written); true once it reads 2 (published).
bool published(const std::atomic<std::uint8_t>& latch) noexcept {
  for (;;) {
    const std::uint8_t v = latch.load(std::memory_order_acquire);
    if (v != 1) return v == 2;
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
  }
}

void maskInputTexts(RunInput& input, std::string_view secret) noexcept {
  bool changed = false;
  switch (input.kind) {
    case 0: changed = mask(input.text, secret); break;
    case 1:
      for (const ByteText* t : {&input.skillId, &input.catalogRevision, &input.invocationName, &input.displayName}) {
        changed = mask(*t, secret) || changed;
      }
      for (const ByteText& v : input.argumentValues) changed = mask(v, secret) || changed;
      break;
    default:
      if (input.text.present()) changed = mask(input.text, secret);
      for (RunAttachment& a : input.attachments) {
        if (mask(a.displayName, secret)) a.redacted = 1;
        changed = changed || a.redacted != 0;
      }
  }
  if (changed) input.redacted = 1;
}

// A masked copy of a text the catalog's storage owns (the entries hold views of it).
bool maskView(std::string_view text, std::string_view secret) noexcept {
  return maskSecretSameLength(const_cast<char*>(text.data()), text.size(), secret);
}

// Whether the secret occurs in the catalog's revision or in a text that identifies an entry:
// those cannot be masked without the catalog losing its identity, so such a catalog is dropped.
bool skillCatalogKeysMentionSecret(const skills::SkillCatalogCopy& catalog, std::string_view secret) noexcept {
  auto holds = [&](std::string_view text) { return text.find(secret) != std::string_view::npos; };
  if (holds(catalog.revision)) return true;
  for (const skills::SkillEntry& e : catalog.skillSpan()) {
    for (const std::string_view key : {e.skillId, e.skillPolicyKey, e.invocationName, e.providerId, e.sourceInstanceId,
                                       e.contributionId, e.contentRevision}) {
      if (holds(key)) return true;
    }
  }
  return false;
}

// The display texts of every entry (name, description, argument names), then the name an
// issue shows; "redacted" is set when anything changed.
void maskSkillCatalogTexts(skills::SkillCatalogCopy& catalog, std::string_view secret) noexcept {
  bool changed = false;
  for (const skills::SkillEntry& e : catalog.skillSpan()) {
    changed = maskView(e.displayName, secret) || changed;
    changed = maskView(e.description, secret) || changed;
    for (const std::string_view name : e.argumentNames) changed = maskView(name, secret) || changed;
  }
  for (const skills::SkillIssue& i : catalog.issueSpan()) {
    if (i.hasSkillPolicyKey) changed = maskView(i.skillPolicyKey, secret) || changed;
  }
  if (changed) catalog.redacted = true;
}

// A personal or workspace catalog: dropped (its lease given back, its bytes refunded, the slot
// left dropped) when a key holds the secret, else its display texts masked.
void redactCatalogSlot(skills::SkillCatalogCoordinator& coordinator, skills::SkillCatalogSlot& slot,
                       std::string_view secret, bool& dropped) noexcept {
  dropped = false;
  if (!slot.ready()) return;
  if (!skillCatalogKeysMentionSecret(slot.catalog, secret)) {
    maskSkillCatalogTexts(slot.catalog, secret);
    return;
  }
  skills::discardSkillCatalog(coordinator, slot);
  dropped = true;
}

// The registry slot of a workspace whose catalog was dropped stops showing it at once: the
// engine catalog it pointed at went with the lease.
void forgetPublishedCatalog(Workbench& workbench, std::uint64_t workspaceId) noexcept {
  for (WorkspaceSkillSlot& row : workbench.workspaceCompanions) {
    if (row.present == 0 || row.id != workspaceId) continue;
    if (row.catalogState == 2) row.catalogState = 1;
    row.skillCatalog = nullptr;
    row.skillCatalogRuntime = nullptr;
    for (std::string_view& text : row.skillCatalogBinding) text = {};
    row.skillCatalogCopy = nullptr;
    row.skillSelectionRevision = 0;
    row.refreshDue = 0;
  }
}

void redactSkillCatalogs(Workbench& workbench, std::string_view secret) noexcept {
  if (workbench.stores == nullptr) return;
  skills::SkillCatalogCoordinator& c = workbench.stores->skills.catalogs;
  bool dropped = false;
  redactCatalogSlot(c, c.personal.slot, secret, dropped);
  for (skills::SkillCatalogWorkspace& w : c.workspaces) {
    if (!w.present) continue;
    redactCatalogSlot(c, w.scope.slot, secret, dropped);
    if (dropped) {
      w.scope.refreshDue = false;
      forgetPublishedCatalog(workbench, w.id);
    }
  }
}

// The catalog copy a task's session was bound with, while the binding is pending or bound.
void redactTaskCatalog(Workbench& workbench, TaskSlot& task, std::string_view secret) noexcept {
  if ((task.bindingState != 1 && task.bindingState != 2) || task.skillSelection == nullptr) return;
  if (!skillCatalogKeysMentionSecret(*task.skillSelection, secret)) {
    maskSkillCatalogTexts(*task.skillSelection, secret);
    return;
  }
  skills::freeSkillCatalogCopy(*task.skillSelection);
  delete task.skillSelection;
  task.skillSelection = nullptr;
  refundStateBudget(workbench, task.skillSelectionCharge);
  task.skillSelectionCharge = 0;
  task.skillSelectionRevision = 0;
}

// A queued input's texts by kind: the text, or the skill's id, catalog revision, names and
// argument values; the input's flag when anything changed.
void maskInputTexts(QueuedInput& input, std::string_view secret) noexcept {
  bool changed = mask(input.text, secret);
  if (input.kind == 1) {
    for (const ByteText* t : {&input.catalogRevision, &input.invocationName, &input.displayName}) {
      changed = mask(*t, secret) || changed;
    }
    for (std::uint64_t i = 0; i < input.argumentCount && input.arguments != nullptr; ++i) {
      changed = mask(input.arguments[i], secret) || changed;
    }
  }
  if (changed) input.redacted = 1;
}

void maskPermission(PermissionProvenanceRecord& p, std::string_view secret) noexcept {
  for (int i = 0; i < 4; ++i) {
    (void)maskSecretSameLength(p.texts[i], std::min<std::uint64_t>(p.lengths[i], sizeof p.texts[i]), secret);
  }
}

void maskRun(RunSlot& run, std::string_view secret) noexcept {
  maskInputTexts(run.input, secret);
  if (mask(run.assistant, secret)) run.assistantRedacted = 1;
  RunProjectionState& projection = run.projection;
  if (mask(projection.segmentText.buffer, secret)) projection.segmentRedacted = 1;
  if (mask(projection.carryText.buffer, secret)) projection.carryRedacted = 1;
  for (ToolRow& tool : run.tools) {
    if (tool.present == 0) continue;
    bool changed = false;
    for (const ByteText* t : {&tool.id, &tool.name, &tool.input, &tool.progress, &tool.content}) {
      changed = mask(*t, secret) || changed;
    }
    for (const FileRef& ref : tool.fileRefs) {
      for (const ByteText* t : {&ref.id, &ref.title, &ref.displayPath, &ref.kind, &ref.locator}) {
        changed = mask(*t, secret) || changed;
      }
    }
    if (changed) tool.redacted = 1;
  }
  if (projection.hasProvenance != 0) maskPermission(projection.provenance, secret);
  for (FileChange& change : run.fileChanges) {
    if (change.present == 0) continue;
    bool changed = mask(change.id, secret);
    changed = mask(change.displayPath, secret) || changed;
    if (change.fromDisplayPath.present()) changed = mask(change.fromDisplayPath, secret) || changed;
    if (changed) change.redacted = 1;
  }
  if (published(run.completionLatch) && mask(run.diagnostic, secret)) run.diagnosticRedacted = 1;
  RunWorkerFields& worker = run.worker;
  if (worker.titleState.load(std::memory_order_acquire) == 3 && worker.titlePresent.load(std::memory_order_acquire) != 0 &&
      worker.title != nullptr && maskSecretSameLength(worker.title, worker.titleLength, secret)) {
    worker.titleRedacted = 1;
  }
}

void maskHistoryEntry(UiHistoryEntry& entry, std::string_view secret) noexcept {
  bool changed = false;
  for (const ByteText* t : {&entry.detail, &entry.agentRequestId, &entry.reviewReason}) {
    changed = mask(*t, secret) || changed;
  }
  if (entry.hasPermission != 0) {
    const PermissionBlock& p = entry.permission;
    for (const ByteText* t : {&p.requestId, &p.matchedRuleId, &p.toolName, &p.toolBinding}) {
      changed = mask(*t, secret) || changed;
    }
  }
  if (changed) entry.redacted = 1;
}

void maskTask(Workbench& workbench, TaskSlot& task, std::string_view secret) noexcept {
  redactTaskCatalog(workbench, task, secret);
  if (task.queuedInput.present != 0) maskInputTexts(task.queuedInput, secret);
  QueuedInputResult& result = task.queuedInputResult;
  if (result.present != 0) {
    (void)maskSecretSameLength(result.operationId, std::min<std::uint64_t>(result.operationIdLength, sizeof result.operationId),
                               secret);
    if (result.hasWithdrawnInput != 0) maskInputTexts(result.withdrawnInput, secret);
  }
  if (mask(task.title, secret)) task.titleRedacted = 1;
  (void)mask(task.workspaceRoot, secret);
  (void)mask(task.model, secret);
  for (RunSlot& run : task.runs) {
    if (run.present != 0) maskRun(run, secret);
  }
  for (CompactionRow& compact : task.compacts) {
    if (compact.present != 0 && published(compact.resultLatch) && mask(compact.diagnostic, secret)) {
      compact.diagnosticRedacted = 1;
    }
  }
  UiHistoryRing& ring = task.uiHistory;
  for (std::uint8_t i = 0; i < ring.count && i < kUiHistoryRing; ++i) maskHistoryEntry(ring.entries[i], secret);
}

}  // namespace

void redactSecretEverywhere(Workbench& workbench, std::string_view secret) noexcept {
  if (secret.empty()) return;
  // The rows' shown texts shrink within their own blocks; the root each row is found by stays.
  for (WorkspaceRow& row : workbench.workspaces) {
    if (row.present != 0) (void)maskWorkspaceRowShrinking(row, secret);
  }
  redactSkillCatalogs(workbench, secret);
  if (workbench.stores != nullptr) {
    ScheduledTaskList& list = workbench.stores->scheduledTasks.list;
    for (std::uint64_t i = 0; i < list.capacity && list.records != nullptr; ++i) {
      if (list.records[i].present != 0) (void)scheduledTaskMentionsSecret(workbench, list.records[i], secret);
    }
  }
  for (TaskSlot& task : workbench.tasks) {
    if (task.present != 0) maskTask(workbench, task, secret);
  }
}

void installRedactSecretEverywhere(Workbench& workbench) noexcept {
  workbench.redactSecretEverywhere.context = &workbench;
  workbench.redactSecretEverywhere.fn = [](void* context, std::string_view secret) {
    redactSecretEverywhere(*static_cast<Workbench*>(context), secret);
  };
}

}  // namespace app
