// The skill management store: one record per skill asset the application installed or
// imported, in list order, persisted as "skill-management.json" (compact JSON, members in a
// fixed order, at most 524,288 bytes). While an install, replace or uninstall is under way the
// asset carries a recovery record saying how far its folder moves went; that record is the
// journal of the operation, so a crash or a failed check can finish or undo it later.
//
// In-memory edits (insert, remove, clear, begin a recovery) set the dirty flag and never touch
// the disk; persistSkillManagementStore writes the whole list. UI thread only.
//
//   auto text = writeSkillManagementDocument(buffer, capacity, store.assets);
//   auto e = persistSkillManagementStore(store);   // PersistenceFailed / PersistenceOutcomeUnknown
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/base/errors.h"
#include "app/base/io.h"
#include "app/skills/skill_paths.h"

namespace app::skills {

inline constexpr std::size_t kSkillStoreDocumentBytes = 524'288;
inline constexpr std::string_view kSkillManagementFileName = "skill-management.json";

enum class SkillSourceKind : std::uint8_t { localPackage = 0, localDirectory = 1, external = 2 };
enum class SkillAssetState : std::uint8_t { ready = 0, pendingVerification = 1, externallyManaged = 2 };
enum class SkillOperationKind : std::uint8_t { install = 0, replace = 1, uninstall = 2 };
enum class SkillRecoveryPhase : std::uint8_t {
  prepared = 0,
  backupRenamed = 1,
  candidatePublished = 2,
  reconciliationPending = 3,
  reconciled = 4,
  rollbackPending = 5,
};

// The words of the file; a value outside a table takes its last word.
[[nodiscard]] std::string_view skillSourceKindWord(SkillSourceKind v) noexcept;
[[nodiscard]] std::string_view skillAssetStateWord(SkillAssetState v) noexcept;
[[nodiscard]] std::string_view skillOperationWord(SkillOperationKind v) noexcept;
[[nodiscard]] std::string_view skillRecoveryPhaseWord(SkillRecoveryPhase v) noexcept;

struct SkillAssetRecovery {
  std::optional<std::string> candidateEntry;
  std::optional<std::string> backupEntry;
  SkillOperationKind operation = SkillOperationKind::install;
  SkillRecoveryPhase phase = SkillRecoveryPhase::prepared;
  bool removeAssetOnRollback = false;
  std::optional<ContentHash> candidateHash;
};

struct SkillAssetRecord {
  std::uint64_t workspaceId = 0;  // 0 for a personal asset
  bool isProject = false;
  std::string targetEntry;
  std::uint64_t installedAt = 0;  // Unix seconds
  std::optional<std::uint64_t> reimportedAt;
  std::optional<SkillAssetRecovery> recovery;
  InstallId installId{};
  SkillSourceKind sourceKind = SkillSourceKind::localPackage;
  ContentHash contentHash{};
  SkillAssetState state = SkillAssetState::ready;
};

struct SkillManagementStore {
  std::vector<SkillAssetRecord> assets;
  std::size_t maxAssets = 256;
  bool dirty = false;
  bool loaded = false;
  // The file target; no directory (-1) in the unbound form.
  IoInterface io;
  int directory = -1;
};

// The document into the caller's buffer: StoreEncodeFailed when it does not fit (or the buffer
// is empty), StoreTooLarge when the text would pass 524,288 bytes. Allocates nothing.
[[nodiscard]] std::expected<std::string_view, Error> writeSkillManagementDocument(
    char* buffer, std::size_t capacity, const std::vector<SkillAssetRecord>& records) noexcept;

// The durable write of the bytes: WriteFailed or PersistenceOutcomeUnknown.
[[nodiscard]] std::expected<void, Error> writeSkillManagementFile(IoInterface io, int directory,
                                                                  std::string_view bytes) noexcept;

// Encodes and writes the whole store: PersistenceFailed (nothing replaced) or
// PersistenceOutcomeUnknown.
[[nodiscard]] std::expected<void, Error> persistSkillManagementStore(SkillManagementStore& store) noexcept;

// The first record with the id, or nullptr.
[[nodiscard]] SkillAssetRecord* findSkillAsset(SkillManagementStore& store, const InstallId& id) noexcept;

// Removes the record (order of the others kept); AssetNotFound.
[[nodiscard]] std::expected<void, Error> removeSkillAsset(SkillManagementStore& store, const InstallId& id) noexcept;
// Drops the record's recovery and turns pending_verification into ready; AssetNotFound,
// TransactionMissing.
[[nodiscard]] std::expected<void, Error> clearSkillAssetRecovery(SkillManagementStore& store,
                                                                 const InstallId& id) noexcept;

// Whether a new record may join a store: a non-zero id and install time, a reimport not before
// the install, not pending_verification, externally_managed only from an external source, and
// a plain entry name of 1 to 128 bytes.
[[nodiscard]] bool checkNewSkillAssetRecord(const SkillAssetRecord& record) noexcept;

// Appends a copy without recovery: InvalidAsset (store full, or the check above fails),
// DuplicateInstallId, DuplicateTarget (same scope, same entry name with ASCII letters compared
// without case), OutOfMemory.
[[nodiscard]] std::expected<SkillAssetRecord*, Error> insertSkillAssetRecord(SkillManagementStore& store,
                                                                             const SkillAssetRecord& record) noexcept;

// Attaches a recovery to a record that has none: AssetNotFound, TransactionAlreadyActive,
// InvalidTransaction (externally managed, a bad or equal staging name, a combination the
// operation does not allow), OutOfMemory.
[[nodiscard]] std::expected<void, Error> beginSkillAssetRecovery(SkillManagementStore& store, const InstallId& id,
                                                                 const SkillAssetRecovery& recovery) noexcept;

// Releases every record (texts and recoveries) and the list itself.
void freeSkillAssetRecords(SkillManagementStore& store) noexcept;

// Decodes a "skill-management.json" text into an empty store through insertSkillAssetRecord and
// beginSkillAssetRecovery, so a loaded store obeys the rules of one built by commands. Any
// defect is StoreCorrupt (the store is left empty); OutOfMemory ends the load.
[[nodiscard]] std::expected<void, Error> decodeSkillManagementDocument(SkillManagementStore& store,
                                                                       std::string_view text) noexcept;

}  // namespace app::skills
