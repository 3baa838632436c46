// The operations the asset commands share around an asset's recovery record: resolving a
// recorded transaction by its phase (commitSkillAssetChange), moving a finished file step on to
// reconciliation_pending (markSkillReconciliationPending), deleting a leftover staging entry,
// asking for the catalog that verifies an operation, and the resumption of the unfinished
// operations of one scope (at start-up for the personal scope, when a workspace becomes usable).
//
// commitSkillAssetChange by phase:
//   prepared               undone in place (backup renamed back, candidate deleted, record
//                          removed or its recovery cleared), store written
//   backup_renamed         uninstall: reconciliation_pending; install or replace: rolled back
//   candidate_published    reconciliation_pending
//   reconciliation_pending nothing
//   reconciled             committed (needs a time unless it is an uninstall)
//   rollback_pending       rolled back
// PersistenceFailed sets the store health to write_failed, PersistenceOutcomeUnknown to
// outcome_unknown. UI thread only.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>

#include "app/base/errors.h"
#include "app/skills/skill_paths.h"
#include "app/skills/skill_state.h"

namespace app::skills {

[[nodiscard]] std::expected<void, Error> commitSkillAssetChange(SkillManagementState& state, const SkillRoot& root,
                                                                const InstallId& id,
                                                                std::optional<std::uint64_t> now) noexcept;

// AssetNotFound, TransactionMissing, InvalidTransaction, PersistenceFailed,
// PersistenceOutcomeUnknown.
[[nodiscard]] std::expected<void, Error> markSkillReconciliationPending(SkillManagementStore& store,
                                                                        const InstallId& id) noexcept;

// FileTransactionFailed when the entry cannot be probed, is not a folder, or cannot be deleted.
[[nodiscard]] std::expected<void, Error> deleteSkillEntryIfPresent(const SkillRoot& root,
                                                                   std::string_view name) noexcept;

// Asks for the scope's next catalog; with a pending verification present, the request carries
// it and the pending record takes the request's generation. 0 or the error (the pending record
// is left as it was on failure; callers clear it).
[[nodiscard]] Error requestSkillCatalogRefresh(SkillManagementState& state, const SkillScopeKey& scope) noexcept;

// Settles the store health after a store write's error.
void noteSkillStoreWriteError(SkillManagementState& state, Error error) noexcept;

// The application's skill state is composed (the store folder bound, the coordinator given its
// home) and can resume: finishes or undoes, by phase, every recorded transaction of the scope's
// assets, stopping at the first failure. Does nothing while the store is not ready or loaded,
// a skill operation runs, the coordinator closes, or the scope's catalog job runs or is due.
void resumeScopeSkillOperations(SkillManagementState& state, const SkillScopeKey& scope) noexcept;

// The pending verification of an asset operation, before its catalog request fills in the
// generation.
[[nodiscard]] PendingSkillVerification makePendingSkillVerification(const SkillScopeKey& scope,
                                                                    std::string_view target, const InstallId& id,
                                                                    SkillOperationKind operation) noexcept;

// The Workbench revision raised by one, saturating.
void advanceWorkbenchRevision(SkillManagementState& state) noexcept;

}  // namespace app::skills
