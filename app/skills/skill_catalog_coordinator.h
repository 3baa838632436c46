// The skill catalog coordinator: one catalog for the personal scope and one per workspace, each
// asked of the engine as a job on a worker queue and taken in on the UI thread.
//
// A request (requestPersonalSkillCatalog, requestWorkspaceSkillCatalog) creates a job under the
// scope's request generation and submits it; the job discovers the compatibility roots, adds the
// built-in root, and acquires a lease through the provider, then wakes the UI thread. The pump
// (pumpSkillCatalogs) harvests finished jobs: a job of the scope's current generation whose
// source flags still match is installed as a copy marked enabled or disabled from the
// enablement document, charged against the budget the pump is handed and held to the limits it
// is handed; anything else is discarded, its lease released and its storage freed. A failed
// result never replaces a ready catalog. The pump then starts the requests that are due, round
// robin, stopping at the first full queue.
//
// Threads: everything here runs on the UI thread except runSkillCatalogJob, which touches only
// its job. The job's state byte is the only shared word: queued 0, running 1, done 2 (stored
// with release ordering before the wake), cancelled 3; the pump takes a job only once it is done
// or cancelled.
//
// Shutdown: closeSkillCatalogs sets closing, clears the personal refresh and runs the pump once
// with no valid time (every finished job is discarded, nothing starts); after the job queue was closed (every
// remaining job then done or cancelled) finishSkillCatalogs discards the rest and releases every
// installed lease.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/base/errors.h"
#include "app/base/io.h"
#include "app/base/state_allocator.h"
#include "app/skills/skill_catalog.h"
#include "app/skills/skill_catalog_lease.h"
#include "app/skills/skill_management_store.h"
#include "app/skills/skill_paths.h"
#include "app/skills/skill_sources.h"

namespace app::skills {

struct SkillManagementState;

// What one installed catalog may hold; the application holds its values and hands them to the
// pump.
struct SkillCatalogLimits {
  std::uint64_t maxSkills = 1024;
  std::uint64_t maxIssues = 4096;
  std::uint64_t maxArgumentNames = 64;
  std::uint64_t maxBytes = 4'194'304;
};

// The worker queue: submit returns 0, or the queue's error number (74 QueueFull when full).
struct SkillCatalogJobQueue {
  void* context = nullptr;
  std::uint16_t (*submit)(void* context, void* job, void (*run)(void*), void (*cancel)(void*)) noexcept = nullptr;
};

// Asks the UI thread to run the pump soon; called on a worker.
struct SkillCatalogWake {
  void* context = nullptr;
  void (*wake)(void* context) noexcept = nullptr;
};

// The Workbench byte budget: what is left when `oldCharge` is given back, and the move of a
// charge from old to new.
struct SkillCatalogBudget {
  void* context = nullptr;
  std::uint64_t (*remaining)(void* context, std::uint64_t oldCharge) noexcept = nullptr;
  void (*adjust)(void* context, std::uint64_t oldCharge, std::uint64_t newCharge) noexcept = nullptr;
};

// The wall clock as the pump is handed it: Unix seconds, and whether the reading is good. A
// harvest without a good reading (or at 0) commits no pending asset operation.
struct SkillCatalogTime {
  std::uint64_t unixSeconds = 0;
  bool valid = false;
};

// The root discovery the jobs call (discoverCompatSkillRoots unless another is installed).
struct SkillRootDiscovery {
  void* context = nullptr;
  std::expected<CompatSkillRoots, Error> (*discover)(void* context, IoInterface io, std::string_view home,
                                                     std::optional<std::string_view> workspaceRoot,
                                                     CompatSourceFlags flags) noexcept = nullptr;
};

// Stored availability of a scope: 0 before any request, 1 due but not started, 2 ready,
// 3 degraded, 4 left without a catalog.
enum class CatalogAvailability : std::uint8_t { none = 0, loading = 1, ready = 2, degraded = 3, unavailable = 4 };

struct SkillCatalogJob;

// One installed catalog: the engine's lease and the application's marked copy.
struct SkillCatalogSlot {
  SkillCatalogLease* lease = nullptr;
  SkillCatalogCopy catalog;
  std::uint64_t charge = 0;
  std::uint64_t selectionRevision = 0;  // the policy revision the marks were computed under
  SkillSourceStatuses statuses{};
  bool statusesPresent = false;
  // 1 empty (nothing installed yet, or emptied by a refused or failed request), 2 ready, 3 dropped
  // (an installed catalog thrown away while its scope stays: a fresh one is the ordinary course).
  std::uint8_t state = 1;

  [[nodiscard]] bool ready() const noexcept { return state == 2; }
};

struct SkillCatalogScope {
  SkillCatalogSlot slot;
  std::uint64_t generation = 0;
  SkillCatalogJob* job = nullptr;
  bool refreshDue = false;
  CatalogAvailability availability = CatalogAvailability::none;
};

struct SkillCatalogWorkspace {
  std::uint64_t id = 0;
  std::uint64_t epoch = 0;
  std::string root;
  SkillCatalogScope scope;
  std::uint8_t catalogReady = 0;  // 1: catalogs may be requested (a manual, visible workspace)
  bool personalOnly = false;      // uses personal sources only (an automatic workspace)
  bool present = false;
};

// An asset operation waiting for the catalog that confirms it: one per coordinator, and a copy
// on the job of the request that must deliver the verdict. The harvest of that job hands it to
// verifyPendingSkillOperation; a failed or discarded request of the same generation drops it.
struct PendingSkillVerification {
  std::uint64_t workspaceId = 0;  // 0 for personal
  std::uint64_t workspaceEpoch = 0;
  bool isWorkspace = false;
  std::uint64_t targetLength = 0;
  std::uint64_t generation = 0;
  bool generationPresent = false;
  InstallId installId{};
  std::array<char, kMaxSkillEntryBytes> targetEntry{};
  SkillOperationKind operation = SkillOperationKind::install;
  bool present = false;

  [[nodiscard]] std::string_view target() const noexcept {
    return {targetEntry.data(), static_cast<std::size_t>(targetLength)};
  }
  [[nodiscard]] SkillScopeKey scope() const noexcept { return {workspaceId, workspaceEpoch, isWorkspace}; }
};

struct SkillCatalogCoordinator {
  IoInterface io;
  StateAllocator allocator = systemStateAllocator();
  SkillCatalogJobQueue queue;
  SkillCatalogLeaseProvider leases;
  SkillCatalogWake wake;
  // Where the slots emptied outside the pump (a refused request, a source change, an unload, a
  // workspace gone) give their charge back: the same Workbench budget the pump is handed.
  SkillCatalogBudget budget;
  SkillRootDiscovery discovery;
  std::optional<std::string> builtinRoot;
  std::optional<std::string> home;
  bool catalogAvailable = false;  // a lease provider and a queue are installed
  SkillCatalogScope personal;
  std::vector<SkillCatalogWorkspace> workspaces;
  std::uint64_t cursor = 0;
  bool closing = false;
  bool changed = false;  // something the page sees changed outside the pump
  std::vector<SkillCatalogJob*> orphans;  // superseded jobs, freed once they end
  PendingSkillVerification pendingVerification;
};

// --- Requests ---

// 0 (as an Error), CatalogUnavailable (no home: the slot is emptied), OutOfMemory, or the queue's
// refusal (QueueFull, ExecutorShuttingDown). A given verification rides on the job.
[[nodiscard]] Error requestPersonalSkillCatalog(SkillManagementState& state, std::uint64_t generation,
                                                const PendingSkillVerification* verification = nullptr) noexcept;
[[nodiscard]] Error requestWorkspaceSkillCatalog(SkillManagementState& state, SkillCatalogWorkspace& workspace,
                                                 std::uint64_t generation,
                                                 const PendingSkillVerification* verification = nullptr) noexcept;
// The automatic personal request: the generation + 1, a full queue marks it due instead. Nothing
// while the personal job has not been taken in, a refresh is due, or the catalogs are closing.
void requestPersonalSkillCatalogNow(SkillManagementState& state) noexcept;

// --- The pump ---

// True when anything the page sees changed. The harvest charges `budget`, holds each catalog to
// `limits` and hands `now` to the verification of a pending asset operation; a slot the pump
// empties gives its charge back to `budget`.
bool pumpSkillCatalogs(SkillManagementState& state, const SkillCatalogBudget& budget,
                       const SkillCatalogLimits& limits, SkillCatalogTime now) noexcept;

// --- Slots ---

// The slot's catalog freed, its lease released and its charge given back; state empty.
void emptySkillCatalogSlot(SkillCatalogCoordinator& c, SkillCatalogSlot& slot) noexcept;
// The same, leaving the slot dropped rather than empty: the page is told a catalog is coming
// (unless nothing was ever asked for the scope) instead of the availability stored before.
void discardSkillCatalog(SkillCatalogCoordinator& c, SkillCatalogSlot& slot) noexcept;
// Every scope emptied with its generation raised and its refresh due (the workspace scopes only
// when userScopeChanged is false; personal-only workspaces are then skipped).
void emptySkillCatalogsForSourceChange(SkillManagementState& state, bool userScopeChanged) noexcept;
// Every scope emptied, its generation raised, nothing due.
void withdrawSkillCatalogs(SkillManagementState& state) noexcept;
// Every installed catalog emptied; generations unchanged, refresh due.
void unloadSkillCatalogs(SkillManagementState& state) noexcept;
// Installs the coordinator's operations as the state's catalog hooks.
void installSkillCatalogHooks(SkillManagementState& state) noexcept;

// Registers or updates the workspace's record: a new epoch or root empties it and raises its
// generation; catalogReady 1 with no catalog marks its refresh due. OutOfMemory.
[[nodiscard]] std::expected<SkillCatalogWorkspace*, Error> syncSkillCatalogWorkspace(
    SkillManagementState& state, std::uint64_t id, std::uint64_t epoch, std::string_view root, bool catalogReady,
    bool personalOnly) noexcept;
// Empties and frees the workspace's record (a running job is discarded when it ends).
void removeSkillCatalogWorkspace(SkillManagementState& state, std::uint64_t id) noexcept;
[[nodiscard]] SkillCatalogWorkspace* findSkillCatalogWorkspace(SkillManagementState& state, std::uint64_t id) noexcept;

// --- Shutdown ---

void closeSkillCatalogs(SkillManagementState& state) noexcept;
void finishSkillCatalogs(SkillManagementState& state) noexcept;

// --- For tests and the job queue ---

void runSkillCatalogJob(void* job) noexcept;
void cancelSkillCatalogJob(void* job) noexcept;
// Whether the scope's job is still queued or running.
[[nodiscard]] bool skillCatalogJobRunning(const SkillCatalogScope& scope) noexcept;

}  // namespace app::skills
