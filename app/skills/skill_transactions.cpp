/*
 * Moves an asset's recovery record and its folders together to one of two ends, commit or
 * rollback. advanceSkillAssetPhase takes single steps that allowedTransition permits, while
 * commitSteps and rollbackSteps set their own terminal phase directly. Both look the record up
 * through findForRoot, record that phase in the store, then delete or rename folders under the
 * root, and last clear or remove the record and persist again. The record goes last because it
 * holds the folder names a repeated call needs.
 */
#include "app/skills/skill_transactions.h"

#include <algorithm>
#include <new>
#include <string>

namespace app::skills {
namespace {

using Phase = SkillRecoveryPhase;
using Op = SkillOperationKind;

// Phases only move forward, and naming the current phase again is refused. A replace, for example,
// runs prepared, backupRenamed, candidatePublished, then reconciled, with reconciliationPending as
// an optional stop before the end. No operation reaches rollbackPending this way; rollbackSteps
// sets it itself.
bool allowedTransition(Op op, Phase from, Phase to) noexcept {
  switch (op) {
    case Op::install:
      return (from == Phase::prepared && to == Phase::candidatePublished) ||
             (from == Phase::candidatePublished && (to == Phase::reconciliationPending || to == Phase::reconciled)) ||
             (from == Phase::reconciliationPending && to == Phase::reconciled);
    case Op::replace:
      return (from == Phase::prepared && to == Phase::backupRenamed) ||
             (from == Phase::backupRenamed && to == Phase::candidatePublished) ||
             (from == Phase::candidatePublished && (to == Phase::reconciliationPending || to == Phase::reconciled)) ||
             (from == Phase::reconciliationPending && to == Phase::reconciled);
    case Op::uninstall:
      // An uninstall has no candidate to publish, so backupRenamed leads straight to
      // reconciliation.
      return (from == Phase::prepared && to == Phase::backupRenamed) ||
             (from == Phase::backupRenamed && (to == Phase::reconciliationPending || to == Phase::reconciled)) ||
             (from == Phase::reconciliationPending && to == Phase::reconciled);
  }
  return false;
}

// The record, checked against the root's scope, with a recovery.
std::expected<SkillAssetRecord*, Error> findForRoot(SkillManagementStore& store, const SkillRoot& root,
                                                    const InstallId& id) noexcept {
  SkillAssetRecord* a = findSkillAsset(store, id);
  if (a == nullptr) return std::unexpected(Error::AssetNotFound);
  // A project record must match the root's workspace id as well; for other records only the kind
  // of scope is compared.
  if (a->isProject != root.scope.isWorkspace || (a->isProject && a->workspaceId != root.scope.workspaceId)) {
    return std::unexpected(Error::RootUnavailable);
  }
  if (!a->recovery) return std::unexpected(Error::TransactionMissing);
  return a;
}

std::expected<void, Error> deleteTree(const SkillRoot& root, const std::string& name) noexcept {
  if (ui::failed(root.io.operations->deleteTreeAt(root.io.context, root.directory, Text(name)))) {
    return std::unexpected(Error::FileTransactionFailed);
  }
  return {};
}

std::expected<void, Error> renameEntry(const SkillRoot& root, const std::string& from, const std::string& to) noexcept {
  if (ui::failed(root.io.operations->renameAt(root.io.context, root.directory, Text(from), Text(to)))) {
    return std::unexpected(Error::FileTransactionFailed);
  }
  return {};
}

// Keeps a failed probe apart from an absent entry, since rollbackSteps reads absence as a sign of
// how far an earlier run got.
std::expected<bool, Error> exists(const SkillRoot& root, const std::string& name) noexcept {
  auto probe = probeSkillTargetEntry(root, name);
  if (!probe) return std::unexpected(Error::FileTransactionFailed);
  return probe->exists;
}

// Finishes an operation whose folders are already in their final place. A record already at
// reconciled skips the phase change and resumes at the folder step.
std::expected<void, Error> commitSteps(SkillManagementStore& store, const SkillRoot& root, const InstallId& id,
                                       const std::optional<ContentHash>& givenHash, std::uint64_t now) {
  auto found = findForRoot(store, root, id);
  if (!found) return std::unexpected(found.error());
  SkillAssetRecord* a = *found;
  // Copied out of the record, because the persist and the delete run before these values are used
  // and the record is looked up afresh afterwards.
  const std::optional<std::string> backup = a->recovery->backupEntry;
  const Op op = a->recovery->operation;
  const std::optional<ContentHash> candidateHash = a->recovery->candidateHash;

  if (a->recovery->phase != Phase::reconciled) {
    const Phase p = a->recovery->phase;
    // The operation's last folder move must be recorded first. A replace still at backupRenamed is
    // refused, because its new folder is not yet recorded under the target name and deleting the
    // backup could lose the only copy.
    const bool ready = op == Op::uninstall ? (p == Phase::backupRenamed || p == Phase::reconciliationPending)
                                           : (p == Phase::candidatePublished || p == Phase::reconciliationPending);
    if (!ready) return std::unexpected(Error::InvalidTransaction);
    a->recovery->phase = Phase::reconciled;
    store.dirty = true;
    auto persisted = persistSkillManagementStore(store);
    if (!persisted) return persisted;
  }

  if (op == Op::uninstall) {
    if (!backup) return std::unexpected(Error::InvalidTransaction);
    // Deleted before the record is removed: if this fails, the record still names the backup and
    // the next call can try again.
    auto deleted = deleteTree(root, *backup);
    if (!deleted) return deleted;
    a = findSkillAsset(store, id);
    if (a == nullptr) return std::unexpected(Error::AssetNotFound);
    if (!a->recovery) return std::unexpected(Error::TransactionMissing);
    if (a->recovery->operation != Op::uninstall || a->recovery->phase != Phase::reconciled) {
      return std::unexpected(Error::InvalidTransaction);
    }
    auto removed = removeSkillAsset(store, id);
    if (!removed) return removed;
    return persistSkillManagementStore(store);
  }

  // The backup entry is optional here; without one there is no old folder to delete.
  if (backup) {
    auto deleted = deleteTree(root, *backup);
    if (!deleted) return deleted;
  }
  // The caller's hash wins over the one recorded for the candidate. With neither, contentHash and
  // reimportedAt keep their old values.
  const std::optional<ContentHash> newHash = givenHash ? givenHash : candidateHash;
  a = findSkillAsset(store, id);
  if (a == nullptr) return std::unexpected(Error::AssetNotFound);
  if (!a->recovery) return std::unexpected(Error::TransactionMissing);
  if (now == 0 || a->recovery->phase != Phase::reconciled || a->recovery->operation == Op::uninstall) {
    return std::unexpected(Error::InvalidTransaction);
  }
  if (newHash) {
    a->contentHash = *newHash;
    // A clock set back since the install must not date the reimport before it: the store's
    // loader refuses such a record, and with it the whole file, at the next start.
    a->reimportedAt = std::max(now, a->installedAt);
  }
  // Clearing the recovery ends the transaction, so another commit or rollback of this asset
  // returns TransactionMissing.
  a->recovery.reset();
  a->state = SkillAssetState::ready;
  store.dirty = true;
  return persistSkillManagementStore(store);
}

// Undoes an operation from whichever phase it reached, by looking at which folders exist rather
// than at the phase, which rollbackPending has overwritten.
std::expected<void, Error> rollbackSteps(SkillManagementStore& store, const SkillRoot& root, const InstallId& id) {
  auto found = findForRoot(store, root, id);
  if (!found) return std::unexpected(found.error());
  SkillAssetRecord* a = *found;
  const std::optional<std::string> candidate = a->recovery->candidateEntry;
  const std::optional<std::string> backup = a->recovery->backupEntry;
  const std::string target = a->targetEntry;
  const Op op = a->recovery->operation;
  const bool removeOnRollback = a->recovery->removeAssetOnRollback;

  if (a->recovery->phase != Phase::rollbackPending) {
    // After reconciled, a commit may already have deleted the backup, so there may be nothing left
    // to restore.
    if (a->recovery->phase == Phase::prepared || a->recovery->phase == Phase::reconciled) {
      return std::unexpected(Error::InvalidTransaction);
    }
    a->recovery->phase = Phase::rollbackPending;
    if (a->state == SkillAssetState::pendingVerification) a->state = SkillAssetState::ready;
    store.dirty = true;
    auto persisted = persistSkillManagementStore(store);
    if (!persisted) return persisted;
  }

  if (candidate) {
    auto deleted = deleteTree(root, *candidate);
    if (!deleted) return deleted;
  }
  // An install had no earlier folder to bring back, so the target itself goes, and then the
  // record.
  if (op == Op::install) {
    auto deleted = deleteTree(root, target);
    if (!deleted) return deleted;
    auto removed = removeSkillAsset(store, id);
    if (!removed) return removed;
    return persistSkillManagementStore(store);
  }
  if (!backup) return std::unexpected(Error::InvalidTransaction);
  // Both entries are probed before either is touched, so the choice below rests on the state this
  // call found.
  auto backupExists = exists(root, *backup);
  if (!backupExists) return std::unexpected(backupExists.error());
  auto targetExists = exists(root, target);
  if (!targetExists) return std::unexpected(targetExists.error());
  // With both present, the target is the new folder and makes way for the backup; with only the
  // backup, it is just renamed. Only the target means an earlier run already renamed the backup
  // back. With neither, no folder is left to restore and the record stays.
  if (op == Op::replace) {
    if (*backupExists) {
      if (*targetExists) {
        auto deleted = deleteTree(root, target);
        if (!deleted) return deleted;
      }
      auto renamed = renameEntry(root, *backup, target);
      if (!renamed) return renamed;
    } else if (!*targetExists) {
      return std::unexpected(Error::FileTransactionFailed);
    }
    // removeAssetOnRollback drops the record although the folder has been restored; otherwise only
    // the recovery is cleared and the asset stays listed. The uninstall path below does not look
    // at this flag.
    auto cleared = removeOnRollback ? removeSkillAsset(store, id) : clearSkillAssetRecovery(store, id);
    if (!cleared) return cleared;
    return persistSkillManagementStore(store);
  }
  // Uninstall: the backup goes back under the target's name; a backup already renamed back
  // leaves the target in place.
  if (*backupExists) {
    // An uninstall puts nothing under the target name, so a folder found there beside the backup
    // is not one its steps made. Unlike in a replace, it is kept and the rollback stops.
    if (*targetExists) return std::unexpected(Error::FileTransactionFailed);
    auto renamed = renameEntry(root, *backup, target);
    if (!renamed) return renamed;
  } else if (!*targetExists) {
    return std::unexpected(Error::FileTransactionFailed);
  }
  auto cleared = clearSkillAssetRecovery(store, id);
  if (!cleared) return cleared;
  return persistSkillManagementStore(store);
}

}  // namespace

std::expected<void, Error> advanceSkillAssetPhase(SkillManagementStore& store, const InstallId& id,
                                                  SkillRecoveryPhase phase) noexcept {
  SkillAssetRecord* a = findSkillAsset(store, id);
  if (a == nullptr) return std::unexpected(Error::AssetNotFound);
  if (!a->recovery) return std::unexpected(Error::TransactionMissing);
  // The check comes before any change, so a refused step leaves phase and dirty flag as they were:
  // an uninstall at prepared asked for candidatePublished stays at prepared.
  if (!allowedTransition(a->recovery->operation, a->recovery->phase, phase)) {
    return std::unexpected(Error::InvalidTransaction);
  }
  a->recovery->phase = phase;
  store.dirty = true;
  return {};
}

std::expected<void, Error> commitSkillAssetTransaction(SkillManagementStore& store, const SkillRoot& root,
                                                       const InstallId& id, const std::optional<ContentHash>& newHash,
                                                       std::uint64_t now) noexcept {
  // The steps copy strings, which can throw; an exception leaving this noexcept function would end
  // the program, so running out of memory becomes an error value.
  try {
    return commitSteps(store, root, id, newHash, now);
  } catch (const std::bad_alloc&) {
    return std::unexpected(Error::OutOfMemory);
  }
}

std::expected<void, Error> rollbackSkillAssetTransaction(SkillManagementStore& store, const SkillRoot& root,
                                                         const InstallId& id) noexcept {
  try {
    return rollbackSteps(store, root, id);
  } catch (const std::bad_alloc&) {
    return std::unexpected(Error::OutOfMemory);
  }
}

}  // namespace app::skills
