/*
 * Carries an interrupted install, replace or uninstall to a settled state from the phase stored in
 * the asset's recovery record. resumeScopeSkillOperations collects the ids of one scope's
 * unfinished assets and passes each to commitSkillAssetChange, which picks the action by phase and
 * turns store write errors into store health. Files are moved before the record is changed and
 * written, so a step that fails leaves the record there to be tried again. The catalog functions
 * prepare and send the request that later verifies an operation, tying the two together by
 * generation number.
 */
#include "app/skills/skill_recovery.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <vector>

#include "app/skills/skill_transactions.h"

namespace app::skills {

namespace {

using Phase = SkillRecoveryPhase;
using Op = SkillOperationKind;

// The workspace epoch is not compared, because the record is matched by workspace id alone: an
// asset of workspace 3 matches a scope with id 3 and epoch 9. For a personal asset the id is
// ignored.
bool sameScope(const SkillAssetRecord& a, const SkillScopeKey& scope) noexcept {
  return a.isProject == scope.isWorkspace && (!a.isProject || a.workspaceId == scope.workspaceId);
}

// Phase prepared: no file move has been recorded yet, so the operation is undone where it stands.
std::expected<void, Error> undoInPlace(SkillManagementStore& store, const SkillRoot& root, SkillAssetRecord& a) {
  // Copies, because the record that a refers to is removed or loses its recovery further down.
  const SkillAssetRecovery recovery = *a.recovery;
  const std::string target = a.targetEntry;
  const InstallId id = a.installId;
  if (recovery.backupEntry) {
    auto targetProbe = probeSkillTargetEntry(root, target);
    auto backupProbe = probeSkillTargetEntry(root, *recovery.backupEntry);
    if (!targetProbe || !backupProbe) return std::unexpected(Error::FileTransactionFailed);
    // Exactly one of the two must exist. With both, the rename would meet an existing target; with
    // neither, there is nothing to restore. Both cases stop before any file is touched.
    if (targetProbe->exists == backupProbe->exists) return std::unexpected(Error::FileTransactionFailed);
    // Only the backup exists, so the rename happened but was never recorded. When only the target
    // exists there is nothing to move back, which also lets a second attempt pass after a later
    // step failed.
    if (backupProbe->exists &&
        ui::failed(root.io.operations->renameAt(root.io.context, root.directory, Text(*recovery.backupEntry),
                                                Text(target)))) {
      return std::unexpected(Error::FileTransactionFailed);
    }
  }
  // The candidate goes only after the target is back in place. If the deletion fails, the recovery
  // record stays and the undo can be repeated.
  if (recovery.candidateEntry) {
    if (auto d = deleteSkillEntryIfPresent(root, *recovery.candidateEntry); !d) return d;
  }
  // Undoing an install leaves no asset to keep a record for. A replace or uninstall keeps its
  // record, unless removal on rollback was asked for.
  auto cleared = recovery.operation == Op::install || recovery.removeAssetOnRollback ? removeSkillAsset(store, id)
                                                                                      : clearSkillAssetRecovery(store, id);
  if (!cleared) return cleared;
  store.dirty = true;
  return persistSkillManagementStore(store);
}

std::expected<void, Error> resolveByPhase(SkillManagementState& state, const SkillRoot& root, const InstallId& id,
                                          std::optional<std::uint64_t> now) {
  SkillManagementStore& store = state.stores.management;
  if (state.stores.managementHealth != SkillStoreHealth::ready || !store.loaded) {
    return std::unexpected(Error::PersistenceFailed);
  }
  SkillAssetRecord* a = findSkillAsset(store, id);
  // An asset that is gone or has no recovery counts as success, so repeating the call is harmless.
  if (a == nullptr || !a->recovery) return {};
  // A clock value of 0 is treated the same as no time at all.
  const bool timed = now.has_value() && *now != 0;
  const Phase phase = a->recovery->phase;
  const Op op = a->recovery->operation;
  if (!timed && phase == Phase::reconciled && op != Op::uninstall) return std::unexpected(Error::RecoveryUnavailable);
  if (!sameScope(*a, root.scope)) return std::unexpected(Error::RootUnavailable);
  switch (phase) {
    case Phase::prepared: return undoInPlace(store, root, *a);
    case Phase::backupRenamed:
      // Renaming the target away is the whole file step of an uninstall, so it can go on to
      // verification. An install or replace still lacks its published candidate here and has to go
      // back.
      if (op == Op::uninstall) return markSkillReconciliationPending(store, id);
      return rollbackSkillAssetTransaction(store, root, id);
    case Phase::candidatePublished: return markSkillReconciliationPending(store, id);
    case Phase::reconciliationPending: return {};
    case Phase::reconciled:
      // Only an uninstall can get here without a time, since the check above refused the others;
      // it passes 0.
      return commitSkillAssetTransaction(store, root, id, a->recovery->candidateHash, timed ? *now : 0);
    case Phase::rollbackPending: return rollbackSkillAssetTransaction(store, root, id);
  }
  // Reached only by a phase value that none of the cases name.
  return std::unexpected(Error::InvalidTransaction);
}

}  // namespace

// Errors other than these two leave the health alone, so a failed file step does not block later
// store writes.
void noteSkillStoreWriteError(SkillManagementState& state, Error error) noexcept {
  if (error == Error::PersistenceFailed) state.stores.managementHealth = SkillStoreHealth::writeFailed;
  if (error == Error::PersistenceOutcomeUnknown) state.stores.managementHealth = SkillStoreHealth::outcomeUnknown;
}

std::expected<void, Error> commitSkillAssetChange(SkillManagementState& state, const SkillRoot& root,
                                                  const InstallId& id, std::optional<std::uint64_t> now) noexcept {
  // A refused store (step 1) leaves the health as it is.
  if (state.stores.managementHealth != SkillStoreHealth::ready || !state.stores.management.loaded) {
    return std::unexpected(Error::PersistenceFailed);
  }
  std::expected<void, Error> r;
  try {
    r = resolveByPhase(state, root, id, now);
  } catch (const std::bad_alloc&) {
    r = std::unexpected(Error::OutOfMemory);
  }
  // Once the health has left ready, the check at the top refuses further calls.
  if (!r) noteSkillStoreWriteError(state, r.error());
  return r;
}

std::expected<void, Error> markSkillReconciliationPending(SkillManagementStore& store, const InstallId& id) noexcept {
  SkillAssetRecord* a = findSkillAsset(store, id);
  if (a == nullptr) return std::unexpected(Error::AssetNotFound);
  if (!a->recovery) return std::unexpected(Error::TransactionMissing);
  const Phase p = a->recovery->phase;
  const bool accepted = p == Phase::candidatePublished || p == Phase::reconciliationPending ||
                        (p == Phase::backupRenamed && a->recovery->operation == Op::uninstall);
  if (!accepted) return std::unexpected(Error::InvalidTransaction);
  // A record in the right phase but with another state still counts as changed, so both are
  // compared before they are overwritten.
  const bool already = p == Phase::reconciliationPending && a->state == SkillAssetState::pendingVerification;
  a->recovery->phase = Phase::reconciliationPending;
  a->state = SkillAssetState::pendingVerification;
  if (!already) store.dirty = true;
  // Written even when nothing changed, so that success means the record has reached the store
  // file.
  return persistSkillManagementStore(store);
}

std::expected<void, Error> deleteSkillEntryIfPresent(const SkillRoot& root, std::string_view name) noexcept {
  auto probe = probeSkillTargetEntry(root, name);
  if (!probe) return std::unexpected(Error::FileTransactionFailed);
  if (!probe->exists) return {};
  if (ui::failed(root.io.operations->deleteTreeAt(root.io.context, root.directory, Text(name)))) {
    return std::unexpected(Error::FileTransactionFailed);
  }
  return {};
}

Error requestSkillCatalogRefresh(SkillManagementState& state, const SkillScopeKey& scope) noexcept {
  SkillCatalogCoordinator& c = state.catalogs;
  PendingSkillVerification& pending = c.pendingVerification;
  // Without a pending verification this function does the admission checks itself. With one,
  // closing, availability, epoch and running jobs are not checked here, only the workspace's
  // existence and the generation limit.
  if (!pending.present) {
    if (c.closing) return Error::ExecutorShuttingDown;
    if (!c.catalogAvailable) return Error::CatalogUnavailable;
    if (!scope.isWorkspace) {
      if (skillCatalogJobRunning(c.personal)) return Error::CatalogLoading;
      // Adding one to the largest value would wrap to 0, and generations would no longer rise.
      if (c.personal.generation == UINT64_MAX) return Error::CatalogRequestGenerationExhausted;
      return requestPersonalSkillCatalog(state, c.personal.generation + 1);
    }
    SkillCatalogWorkspace* w = findSkillCatalogWorkspace(state, scope.workspaceId);
    if (w == nullptr) return Error::UnknownWorkspace;
    if (w->epoch != scope.workspaceEpoch) return Error::WorkspaceEpochMismatch;
    if (w->catalogReady != 1) return Error::CatalogUnavailable;
    if (skillCatalogJobRunning(w->scope)) return Error::CatalogLoading;
    if (w->scope.generation == UINT64_MAX) return Error::CatalogRequestGenerationExhausted;
    return requestWorkspaceSkillCatalog(state, *w, w->scope.generation + 1);
  }
  SkillCatalogWorkspace* w = nullptr;
  std::uint64_t generation = 0;
  if (!scope.isWorkspace) {
    if (c.personal.generation == UINT64_MAX) return Error::CatalogRequestGenerationExhausted;
    generation = c.personal.generation + 1;
  } else {
    w = findSkillCatalogWorkspace(state, scope.workspaceId);
    if (w == nullptr) return Error::UnknownWorkspace;
    if (w->scope.generation == UINT64_MAX) return Error::CatalogRequestGenerationExhausted;
    generation = w->scope.generation + 1;
  }
  // The request carries a copy, so the stored verification changes only after the request has been
  // accepted.
  PendingSkillVerification request = pending;
  request.generation = generation;
  request.generationPresent = true;
  const Error e = w == nullptr ? requestPersonalSkillCatalog(state, generation, &request)
                               : requestWorkspaceSkillCatalog(state, *w, generation, &request);
  if (e != static_cast<Error>(0)) return e;
  pending.generation = generation;
  pending.generationPresent = true;
  return e;
}

PendingSkillVerification makePendingSkillVerification(const SkillScopeKey& scope, std::string_view target,
                                                      const InstallId& id, SkillOperationKind operation) noexcept {
  PendingSkillVerification p;
  if (scope.isWorkspace) {
    p.workspaceId = scope.workspaceId;
    p.workspaceEpoch = scope.workspaceEpoch;
    p.isWorkspace = true;
  }
  // A target longer than the fixed array is cut to its size, so the copy cannot run past the end.
  const std::size_t n = std::min(target.size(), p.targetEntry.size());
  std::memcpy(p.targetEntry.data(), target.data(), n);
  p.targetLength = n;
  p.installId = id;
  p.operation = operation;
  p.present = true;
  return p;
}

void advanceWorkbenchRevision(SkillManagementState& state) noexcept {
  std::uint64_t* r = state.commands.workbenchRevision;
  // Does nothing when no counter is attached, and stays at the largest value instead of wrapping
  // to 0.
  if (r != nullptr && *r != UINT64_MAX) ++*r;
}

void resumeScopeSkillOperations(SkillManagementState& state, const SkillScopeKey& scope) noexcept {
  if (state.commands.resolveTarget == nullptr ||
      state.commands.resolveTarget(state.commands.context, scope) != 0) {
    return;
  }
  // Kept from before the work, to tell at the end whether any step changed it.
  const SkillStoreHealth health = state.stores.managementHealth;
  std::optional<std::uint64_t> now;
  if (state.commands.wallClock != nullptr) now = state.commands.wallClock(state.commands.context);
  SkillManagementStore& store = state.stores.management;
  SkillCatalogCoordinator& c = state.catalogs;
  const bool usable = health == SkillStoreHealth::ready && store.loaded && !c.closing && !state.skillStateClosing &&
                      !state.skillOperationBusy;
  std::optional<std::string> base;
  if (usable) {
    try {
      if (!scope.isWorkspace) {
        if (!skillCatalogJobRunning(c.personal) && !c.personal.refreshDue && c.home) base = *c.home;
      } else if (const SkillCatalogWorkspace* w = findSkillCatalogWorkspace(state, scope.workspaceId);
                 w != nullptr && w->epoch == scope.workspaceEpoch && w->catalogReady == 1 &&
                 !skillCatalogJobRunning(w->scope) && !w->scope.refreshDue) {
        base = w->root;
      }
    } catch (const std::bad_alloc&) {
      base.reset();
    }
  }
  if (base) {
    // The ids are collected first because resolving an asset can remove its record from the very
    // list being walked.
    std::vector<InstallId> pending;
    try {
      for (const SkillAssetRecord& a : store.assets)
        if (a.recovery && sameScope(a, scope)) pending.push_back(a.installId);
    } catch (const std::bad_alloc&) {
      pending.clear();
    }
    if (!pending.empty()) {
      auto root = openSkillsDirectory(state.io, *base, scope);
      if (root) {
        for (const InstallId& id : pending)
          if (!commitSkillAssetChange(state, *root, id, now)) break;
        closeSkillRoot(*root);
      }
    }
  }
  // This runs even when nothing could be resumed, so a change flagged earlier still raises the
  // revision. Clearing the flag keeps the same change from being counted twice.
  const bool changed = store.dirty || state.stores.managementHealth != health;
  store.dirty = false;
  if (changed) advanceWorkbenchRevision(state);
}

}  // namespace app::skills
