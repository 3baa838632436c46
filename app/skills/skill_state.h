// The application's skill record before any catalog exists: the three skill store files in
// memory with their healths, the source settings with their revision floor and recovery token,
// and the hooks through which the catalog side (not built yet) and the application shell take
// part.
//
// Start-up: appMain reads "skill-sources.json" (loadSkillSourcesFile) and the two store files
// (readSkillStoreBytes) from the state root's "workbench" folder; composeSkillStores then runs
// loadSkillStores and turns the sources result into settings, writing a fresh revision-1 file
// when there is none. Everything runs before the first bridge command, on the UI thread.
//
// Catalog hooks: where a source or enablement change must empty, unload or rebuild catalogs,
// the state calls SkillCatalogHooks; a hook left null does nothing (and a counter check
// passes), which is right while no catalog slot exists.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "app/base/errors.h"
#include "app/base/io.h"
#include "app/skills/skill_catalog_coordinator.h"
#include "app/skills/skill_enablement.h"
#include "app/skills/skill_management_store.h"
#include "app/skills/skill_source_settings.h"
#include "ui/runtime/platform_interface.h"

namespace app::skills {

// The health byte of the management store and of the enablement document.
enum class SkillStoreHealth : std::uint8_t {
  unavailable = 0,
  ready = 1,
  readFailed = 2,
  corrupt = 3,
  writeFailed = 4,
  outcomeUnknown = 5,
};
[[nodiscard]] std::string_view skillStoreHealthWord(SkillStoreHealth h) noexcept;

enum class SourceSettingsHealth : std::uint8_t {
  unavailable = 0,
  ready = 1,
  readFailed = 2,
  corrupt = 3,
  missing = 4,
  unsupportedSchema = 5,
  tooLarge = 6,
  writeFailed = 7,
  outcomeUnknown = 8,
};
[[nodiscard]] std::string_view sourceSettingsHealthWord(SourceSettingsHealth h) noexcept;

struct SkillCatalogHooks {
  void* context = nullptr;
  // After an applied source change: userScopeChanged false empties the present, active workspace
  // slots that are not personal-only; true also empties the personal slot. Emptied slots may
  // load again.
  void (*emptyForSourceChange)(void* context, bool userScopeChanged) = nullptr;
  // The settings became unavailable: every slot emptied, none allowed to load.
  void (*withdrawCatalogs)(void* context) = nullptr;
  // False when a request counter the change would raise is at its largest value.
  bool (*canAdvanceRevisions)(void* context, bool userScopeChanged) = nullptr;
  // True when the personal slot's or a present, active workspace slot's counter is at its largest.
  bool (*requestCountersExhausted)(void* context) = nullptr;
  // Takes finished catalog loads in and starts the due ones.
  void (*rebuild)(void* context) = nullptr;
  // An enablement write of unknown outcome: every loaded catalog freed, slots back to needs-load.
  void (*unloadCatalogs)(void* context) = nullptr;
};

// What the shell gives the skill commands: the post-command pump, the UI wake after a change,
// and the Workbench revision counter they advance.
struct SkillCommandHooks {
  void* context = nullptr;
  void (*runPump)(void* context) = nullptr;
  void (*scheduleWake)(void* context) = nullptr;
  std::uint64_t* workbenchRevision = nullptr;
  // The workspace registry's word on a workspace a skill command names: 0, UnknownWorkspace,
  // WorkspaceEpochMismatch or WorkspaceUnavailable. Null: every workspace is unknown.
  std::uint16_t (*checkWorkspace)(void* context, std::uint64_t id, std::uint64_t epoch) = nullptr;
  // True once the application shuts down. Null: never.
  bool (*shuttingDown)(void* context) = nullptr;
  // The wall clock in Unix seconds; nullopt when the application has none. Null: none.
  std::optional<std::uint64_t> (*wallClock)(void* context) = nullptr;
  // The monotonic clock in nanoseconds (0 when unreadable). Null: 0.
  std::uint64_t (*monotonicNanos)(void* context) = nullptr;
  // Whether a skill operation may act on the scope now (resolveTargetWorkspace): 0, or the error
  // number (ExecutorShuttingDown, UnknownWorkspace, WorkspaceEpochMismatch, WorkspaceUnavailable,
  // TaskBusy). Null: RuntimeUnavailable.
  std::uint16_t (*resolveTarget)(void* context, const SkillScopeKey& scope) = nullptr;
  // The registry's word on the workspace of an asset that detail or export reads, checked in
  // this order: 0, UnknownWorkspace (not listed), WorkspaceEpochMismatch (listed at another
  // epoch), WorkspaceUnavailable (not usable as a target). Null: every workspace is unknown.
  std::uint16_t (*checkAssetWorkspace)(void* context, std::uint64_t id, std::uint64_t epoch) = nullptr;
  // The platform's open dialog; null: no runtime serves dialogs (RuntimeUnavailable).
  void* dialogContext = nullptr;
  ui::PlatformError (*showOpenDialog)(void* context, const ui::OpenDialogOptions* options, char* buffer,
                                      std::size_t capacity, std::size_t* pathCount, std::size_t* byteCount) = nullptr;
  // The page connection: true when one is open, with its identity. Null: none.
  bool (*connection)(void* context, std::uint64_t* identity) = nullptr;
};

// The one import preview of the application: what chooseImport read, until install or reimport
// takes it, the next chooseImport clears it, or the process ends.
struct SkillImportPreview {
  std::uint64_t id = 0;
  std::uint64_t connection = 0;
  std::uint64_t window = 0;
  std::uint64_t expiresAt = 0;  // monotonic nanoseconds
  std::uint64_t fileCount = 0;
  std::uint64_t totalBytes = 0;
  SkillSourceKind sourceKind = SkillSourceKind::localPackage;
  std::string path;
  std::string name;
  std::string description;
  ContentHash contentHash{};
  bool present = false;
};

struct SkillStoreLimits {
  std::uint64_t maxAssets = 256;
  std::uint64_t maxWorkspaces = 16;
  std::uint64_t maxKeysPerList = 128;
  std::uint64_t maxKeyBytes = 262'144;
};

// What start-up hands the loader; absent directories are -1, absent bytes nullopt.
struct SkillStoreLoadInput {
  int managementDirectory = -1;
  std::optional<std::string> storeDirectoryPath;
  std::optional<std::string> managementBytes;
  bool managementReadFailed = false;
  int enablementDirectory = -1;
  std::optional<std::string> enablementBytes;
  bool enablementReadFailed = false;
  int sourcesDirectory = -1;
};

// The store part of the skill record as the loader fills it.
struct SkillStores {
  SkillManagementStore management;
  bool managementBound = false;
  SkillEnablementDocument enablement;
  int enablementDirectory = -1;
  int sourcesDirectory = -1;
  SkillSourceSettings sourceSettings;
  bool sourceSettingsLoaded = false;
  std::uint64_t sourceRevisionFloor = 0;
  std::uint64_t sourceRecoveryToken = 1;
  std::string storeDirectoryRealPath;
  SkillStoreHealth managementHealth = SkillStoreHealth::unavailable;
  SkillStoreHealth enablementHealth = SkillStoreHealth::unavailable;
  SourceSettingsHealth sourceSettingsHealth = SourceSettingsHealth::unavailable;
};

// The application's skill record (the part this library owns).
struct SkillManagementState {
  IoInterface io;
  SkillStores stores;
  bool skillOperationBusy = false;
  bool skillStateClosing = false;
  SkillCatalogHooks catalog;
  SkillCommandHooks commands;
  SkillCatalogCoordinator catalogs;
  SkillImportPreview preview;
  std::uint64_t nextPreviewId = 1;
  // The state root's "workbench/skill-staging", where packages are unpacked.
  std::optional<std::string> stagingRoot;
};

// Reads one store file as start-up does: only a size of 1 to 524,288 bytes is read; a missing
// file is absent bytes without a read failure; anything else (no folder, another size, an open
// or read error, a short read) sets readFailed.
struct SkillStoreBytes {
  std::optional<std::string> bytes;
  bool readFailed = false;
};
[[nodiscard]] SkillStoreBytes readSkillStoreBytes(IoInterface io, int directory, std::string_view name) noexcept;

// What start-up reads of the skill files in the store folder (the state root's "workbench"):
// the folder opened once (its descriptor serves all three files and stays open for the life of
// the stores; the caller closes it), "skill-sources.json" through loadSkillSourcesFile (an I/O
// error becomes the fixed failure result: absent with ReadFailed) and the two store files
// through readSkillStoreBytes. Without a usable folder path everything is absent: the sources
// unavailable, both store files read-failed.
struct SkillStartupFiles {
  int storeDirectory = -1;
  SkillSourcesReadResult sources;
  SkillStoreLoadInput load;
};
[[nodiscard]] SkillStartupFiles readSkillStartupFiles(IoInterface io,
                                                      std::optional<std::string_view> storeDirectoryPath) noexcept;

// Builds the stores from the start-up input: OutOfMemory, InvalidLimits, or an encoding error
// of a replacement document; every problem with the files ends in a health value. A file that
// cannot be decoded is abandoned (warning line), its bytes copied aside under its recovery name,
// and replaced by an empty document; without the copy it is left as it is (health corrupt).
[[nodiscard]] std::expected<SkillStores, Error> loadSkillStores(const SkillStoreLoadInput& input, IoInterface io,
                                                                const SkillStoreLimits& limits) noexcept;

// The composition's skill step: loadSkillStores with the limits 256, 16, 128, 262144, then the
// source settings from the read result (an absent file is written fresh at revision 1 with every
// source off). On failure nothing of the state is kept.
[[nodiscard]] std::expected<void, Error> composeSkillStores(SkillManagementState& state,
                                                            const SkillSourcesReadResult& sources,
                                                            const SkillStoreLoadInput& input, IoInterface io) noexcept;

// --- Source settings (the two source commands and their state changes) ---

enum class SourceSettingsReason : std::uint8_t {
  staleRevision = 0,
  busy = 1,
  sourceSettingsUnavailable = 2,
  writeFailed = 3,
  persistenceOutcomeUnknown = 4,
  staleRecoveryToken = 5,
  recoveryNotAllowed = 6,
  readFailed = 7,
  revisionExhausted = 8,
  shuttingDown = 9,
};
[[nodiscard]] std::string_view sourceSettingsReasonWord(SourceSettingsReason r) noexcept;

struct SourceSettingsOutcome {
  std::uint64_t revision = 0;
  bool applied = false;
  std::optional<SourceSettingsReason> reason;
  bool changed = false;
};

// Writes the new settings durably, then takes them in (health ready, floor raised, token + 1,
// catalogs emptied); a failed write keeps the old settings (write_failed); an unknown outcome
// withdraws them.
[[nodiscard]] SourceSettingsOutcome applySourceSettings(SkillManagementState& state,
                                                        const SkillSourceSettings& next) noexcept;
void markSourceSettingsUnavailable(SkillManagementState& state, SourceSettingsHealth health) noexcept;
[[nodiscard]] bool canAdvanceSkillCatalogRevisions(const SkillManagementState& state, bool userScopeChanged) noexcept;
// {"applied":..,"revision":..,"reason":..}; NoSpaceLeft when it does not fit.
[[nodiscard]] std::expected<std::string_view, Error> writeSourceSettingsReply(char* buffer, std::size_t capacity,
                                                                              const SourceSettingsOutcome& o) noexcept;

// --- Enablement saves ---

// Writes the new document; on success it becomes the live one and the health ready. No
// enablement folder: WriteFailed. The text buffer comes from the state's allocator (the
// coordinator's): OutOfMemory when it refuses, with nothing written or changed.
[[nodiscard]] std::expected<void, Error> saveSkillEnablement(SkillManagementState& state,
                                                             SkillEnablementDocument&& next) noexcept;
// WriteFailed: health write_failed. PersistenceOutcomeUnknown: health outcome_unknown and every
// catalog unloaded. Anything else changes nothing.
void applySkillEnablementSaveFailure(SkillManagementState& state, Error error) noexcept;

}  // namespace app::skills
