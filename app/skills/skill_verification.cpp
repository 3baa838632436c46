/*
 * Turns a finished catalog job into a commit or rollback of the asset operation that was waiting
 * for it. The entry function at the bottom matches the job to the single pending record in the
 * state, finds the scope's base folder, clears the record and passes a copy of it to decide. That
 * step reads the catalog and the folder on disk, then calls the transaction functions on the
 * management store. A verdict that cannot be given leaves the asset in its recovery phase,
 * although the pending record is already consumed.
 */
#include "app/skills/skill_verification.h"

#include <optional>
#include <string>

#include "app/skills/skill_recovery.h"
#include "app/skills/skill_scan.h"
#include "app/skills/skill_sources.h"
#include "app/skills/skill_state.h"
#include "app/skills/skill_transactions.h"

namespace app::skills {

namespace {

// Ids and epochs count only for workspaces: two personal scopes are equal whatever their id fields
// hold.
bool sameScope(const PendingSkillVerification& a, const SkillScopeKey& b) noexcept {
  if (a.isWorkspace != b.isWorkspace) return false;
  return !a.isWorkspace || (a.workspaceId == b.workspaceId && a.workspaceEpoch == b.workspaceEpoch);
}

bool requestMatches(const PendingSkillVerification& pending, const PendingSkillVerification& request,
                    std::uint64_t jobGeneration) noexcept {
  // A side without a generation matches no job, even if its number happens to be equal. The target
  // name is not compared here; decide checks it against the asset.
  if (!request.present || !pending.present || !pending.generationPresent || !request.generationPresent) return false;
  if (pending.generation != jobGeneration || request.generation != jobGeneration) return false;
  if (request.installId != pending.installId) return false;
  if (pending.isWorkspace != request.isWorkspace) return false;
  if (pending.isWorkspace &&
      (pending.workspaceId != request.workspaceId || pending.workspaceEpoch != request.workspaceEpoch)) {
    return false;
  }
  return pending.operation == request.operation;
}

// True when the verdict moved a folder of the scope (see verifyPendingSkillOperation).
bool decide(SkillManagementState& state, const SkillScopeKey& jobKey, const PendingSkillVerification& p,
            const std::string& base, const SkillCatalogSlot& catalog, SkillCatalogTime clock) {
  const bool workspaceCatalog = jobKey.isWorkspace;
  const std::string_view target = p.target();
  bool listed = false;
  for (const SkillEntry& e : catalog.catalog.skillSpan()) {
    const SkillEntrySource source{e.invocationName, e.providerId, e.contributionId, e.sourceInstanceId,
                                  e.sourceScope == SkillSourceScope::workspace};
    // Here 0 means a match, while the issue matcher below returns true for one.
    if (matchSkillEntryTarget(workspaceCatalog, target, source) == 0) listed = true;
  }
  bool flagged = false;
  for (const SkillIssue& i : catalog.catalog.issueSpan()) {
    // An issue names its contribution by its policy key.
    const SkillEntrySource source{"", i.providerId, i.skillPolicyKey, i.sourceInstanceId,
                                  i.sourceScope == SkillSourceScope::workspace};
    if (matchSkillIssueTarget(workspaceCatalog, target, source)) flagged = true;
  }
  auto root = openSkillsDirectory(state.io, base, jobKey);
  if (!root) return false;
  SkillManagementStore& store = state.stores.management;
  if (!store.loaded) {
    closeSkillRoot(*root);
    return false;
  }
  // This points into the store, and a commit or rollback can erase the record or clear its
  // recovery, so everything needed from it is read before those calls.
  const SkillAssetRecord* a = findSkillAsset(store, p.installId);
  // The asset may have changed since the job was asked for, so it must still be in the phase,
  // operation and target the record names. A project asset is compared by workspace id alone; the
  // epoch was matched earlier.
  const bool eligible = a != nullptr && a->recovery && state.stores.managementHealth == SkillStoreHealth::ready &&
                        a->recovery->phase == SkillRecoveryPhase::reconciliationPending &&
                        a->isProject == jobKey.isWorkspace && (!a->isProject || a->workspaceId == jobKey.workspaceId) &&
                        a->recovery->operation == p.operation && a->targetEntry == target;
  if (!eligible) {
    closeSkillRoot(*root);
    return false;
  }
  // A plain install leaves nothing beside its target once published; an uninstall or a replace
  // leaves the old folder under its backup name until the commit removes it.
  const bool stagedBeside = p.operation != SkillOperationKind::install || a->recovery->backupEntry.has_value();
  const std::optional<std::uint64_t> now =
      clock.valid ? std::optional<std::uint64_t>(clock.unixSeconds) : std::nullopt;
  // Checked before the call because a commit can refuse time 0 after it has already persisted the
  // reconciled phase, and the asset would then no longer be waiting.
  const bool timed = now.has_value() && *now != 0;
  std::expected<void, Error> result;
  bool acted = false;
  bool rolledBack = false;
  if (p.operation == SkillOperationKind::uninstall) {
    EntryKind kind = EntryKind::other;
    std::uint64_t size = 0;
    const PlatformError e =
        root->io.operations->statAt(root->io.context, root->directory, Text(a->targetEntry), &kind, &size);
    // Only FileNotFound proves the folder gone; any other stat error keeps the backup and waits.
    if (!listed && e == PlatformError::FileNotFound && timed) {
      result = commitSkillAssetTransaction(store, *root, p.installId, std::nullopt, *now);
      acted = true;
    }
  } else if (a->recovery->candidateHash) {
    const ContentHash candidate = *a->recovery->candidateHash;
    int folder = -1;
    std::optional<ContentHash> hash;
    if (!ui::failed(root->io.operations->openDirectoryNoFollowAt(root->io.context, root->directory,
                                                                 Text(a->targetEntry), &folder))) {
      auto scan = scanSkillDirectory(root->io, folder);
      if (scan) {
        hash = scan->contentHash;
        releaseSkillFileList(scan->files);
      }
      (void)root->io.operations->close(root->io.context, folder);
    }
    // If the open or the scan failed, hash is empty and nothing is decided. A folder edited since
    // publishing differs too, so a flagged catalog does not delete those edits.
    if (hash && *hash == candidate) {
      // Tested before listed, so a skill both listed and flagged is rolled back.
      if (flagged) {
        result = rollbackSkillAssetTransaction(store, *root, p.installId);
        acted = true;
        rolledBack = true;
      } else if (listed && timed) {
        result = commitSkillAssetTransaction(store, *root, p.installId, std::nullopt, *now);
        acted = true;
      }
    }
  }
  // A default result counts as success, so acted tells a verdict carried out from none given.
  if (acted && !result) noteSkillStoreWriteError(state, result.error());
  closeSkillRoot(*root);
  // A plain install that commits gives false, since no folder moved; the same install rolled back
  // gives true.
  return acted && result.has_value() && (stagedBeside || rolledBack);
}

}  // namespace

bool verifyPendingSkillOperation(SkillManagementState& state, const SkillScopeKey& jobKey, std::uint64_t jobGeneration,
                                 const PendingSkillVerification& request, const SkillCatalogSlot* catalog,
                                 SkillCatalogTime now) noexcept {
  SkillCatalogCoordinator& c = state.catalogs;
  PendingSkillVerification& pending = c.pendingVerification;
  if (!requestMatches(pending, request, jobGeneration)) return false;
  std::optional<std::string> base;
  // The function is noexcept, so a string copy that runs out of memory must be caught here; it is
  // then treated as a scope without a base.
  try {
    if (jobKey.isWorkspace) {
      const SkillCatalogWorkspace* w = findSkillCatalogWorkspace(state, jobKey.workspaceId);
      if (w != nullptr && w->epoch == jobKey.workspaceEpoch) base = w->root;
    } else if (c.home) {
      base = *c.home;
    }
  } catch (const std::bad_alloc&) {
    base.reset();
  }
  if (!base) {
    pending = PendingSkillVerification{};
    return false;
  }
  // Comes after the base check: with a personal record pending, a job for a known workspace leaves
  // it, while one with an outdated epoch has already dropped it.
  if (!sameScope(pending, jobKey)) return false;
  // Copied and cleared before judging, so one record gets at most one verdict.
  const PendingSkillVerification consumed = pending;
  pending = PendingSkillVerification{};
  if (catalog == nullptr) return false;
  try {
    return decide(state, jobKey, consumed, *base, *catalog, now);
  } catch (const std::bad_alloc&) {
    return false;
  }
}

}  // namespace app::skills
