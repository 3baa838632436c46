// The store-side steps of an asset's folder transaction: moving its recorded phase along the
// allowed transitions, committing a reconciled operation (the backup deleted, the recovery
// cleared or, for an uninstall, the record removed) and rolling one back (the candidate deleted,
// the backup put back over the target).
//
// Commit and rollback each first persist their terminal phase (reconciled, rollback_pending)
// and only then move folders, and each folder step accepts what a finished earlier run of the
// same step left (a tree already deleted, a backup already renamed back), so after a crash or a
// failed step the same call simply runs again. Refusals (AssetNotFound, TransactionMissing,
// InvalidTransaction, RootUnavailable) change nothing; FileTransactionFailed leaves the
// persisted terminal phase for the next call. UI thread only.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>

#include "app/base/errors.h"
#include "app/skills/skill_management_store.h"
#include "app/skills/skill_paths.h"

namespace app::skills {

// In memory only (the caller persists): AssetNotFound, TransactionMissing, InvalidTransaction.
[[nodiscard]] std::expected<void, Error> advanceSkillAssetPhase(SkillManagementStore& store, const InstallId& id,
                                                                SkillRecoveryPhase phase) noexcept;

[[nodiscard]] std::expected<void, Error> commitSkillAssetTransaction(SkillManagementStore& store,
                                                                     const SkillRoot& root, const InstallId& id,
                                                                     const std::optional<ContentHash>& newHash,
                                                                     std::uint64_t now) noexcept;

[[nodiscard]] std::expected<void, Error> rollbackSkillAssetTransaction(SkillManagementStore& store,
                                                                       const SkillRoot& root,
                                                                       const InstallId& id) noexcept;

}  // namespace app::skills
