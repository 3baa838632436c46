// The models coordinator: the models store of the running application, the maker service's
// Sorvik catalog state, and the operations the application main hands to the start-up
// composition and the bridge methods (open, skip-open, close, reset).
//
// The Sorvik catalog is declared here and stays empty (state needs_authentication, no entries)
// until the catalog fetch fills it; while it is empty no "sorvik" binding matches and the
// built-in branch of the execution configuration answers "none".
//
// UI thread only.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/base/errors.h"
#include "app/base/io.h"
#include "app/models/execution_config.h"
#include "app/models/models_file.h"

namespace app::models {

inline constexpr std::size_t kCatalogIndexEntries = 512;

// Catalog states: 0 needs_authentication, 1 loading, 2 choosing, 3 ready, 4 failed, 5 and above
// unavailable.
inline constexpr std::uint8_t kCatalogReady = 3;

struct SorvikCatalogModel {
  std::string id;
  ProviderProtocol protocol = ProviderProtocol::anthropic_messages;
};

// The fetched catalog: its models, the service credential (zeroed when dropped), the principal
// it was fetched for, whether it is loaded (1) and holds data, the source state, reason and
// generation, and whether a fetch is in flight.
struct SorvikCatalogState {
  std::vector<SorvikCatalogModel> models;
  std::string serviceCredential;
  bool credentialPresent = false;
  std::string principal;
  std::uint8_t loaded = 0;
  std::uint8_t hasData = 0;
  std::uint8_t sourceState = 0;
  std::uint8_t reason = 0;
  std::uint64_t catalogGeneration = 0;
  bool fetchInFlight = false;
  // The fetch in flight: its attempt id, the principal and generation it was started for.
  std::uint64_t fetchAttemptId = 0;
  std::string fetchPrincipal;
  std::uint64_t fetchRequestedGeneration = 0;
  std::uint64_t nextAttemptId = 1;
  std::string failureMessage;  // at most 512 bytes of UTF-8
};

struct CatalogIndexEntry {
  std::string id;
  std::string displayName;
  ModelMetadata metadata;
};
// Made once when the store opens, with room for the largest catalog, and reused.
struct CatalogIndex {
  std::vector<CatalogIndexEntry> entries;
  std::vector<ModelView> views;
  std::size_t count = 0;
};

// The Sorvik source as the views show it (builtinProviderView refreshes it).
struct SorvikProviderView {
  std::string_view sourceId;      // "sorvik"
  std::string_view displayName;   // "Sorvik"
  std::string_view principalRef;  // empty without a Sorvik source
  std::span<const ModelView> models;
  std::uint64_t catalogGeneration = 0;
  std::uint64_t sourceGeneration = 0;  // 0 without a Sorvik source
  std::uint8_t present = 1;
  std::uint8_t catalogState = 0;
  std::uint8_t catalogReason = 0;
};

// The coordinator's state: the store, the catalog, and what a publish of the execution
// configuration works on.
// Why the last failed model test failed, shown beside that model while it stays failed under the
// same source generation. Not stored: a restart forgets it.
struct ModelTestFailure {
  std::string providerId;
  std::string modelId;
  std::uint64_t sourceGeneration = 0;
  std::string_view reason;      // "http_status", "unreachable" or "test_failed"
  std::uint16_t httpStatus = 0;  // with "http_status"
};

struct ModelsCoordinatorState {
  ModelsStoreState store;
  SorvikCatalogState catalog;
  std::unique_ptr<CatalogIndex> index;
  SorvikProviderView sorvikView;
  ExecutionContext execution;  // its `models` points at `store`
  bool operationInProgress = false;
  std::string serviceOrigin;  // the maker service's HTTPS origin, for the built-in endpoint
  std::uint64_t lastTestAttemptId = 0;
  std::optional<ModelTestFailure> lastTestFailure;
  // The scheduled tasks' re-check after a change of the store or the catalog (the composition's:
  // it persists them under the masking rules and wakes the UI thread, since the revision it
  // raises may come outside a wake, e.g. while a snapshot pull folds the models' jobs). Unset:
  // there are no scheduled tasks to re-check.
  struct ScheduledRecheck {
    void* context = nullptr;
    void (*run)(void* context) noexcept = nullptr;
  } scheduledRecheck;
};

// The record the application main fills: the state and its operations.
struct ModelsCoordinator {
  ModelsCoordinatorState* context = nullptr;
  std::expected<void, Error> (*open)(ModelsCoordinatorState& state, IoInterface io, std::string_view stateRoot,
                                     ProviderCredentialCallbacks credentials) noexcept = nullptr;
  void (*skipOpen)(ModelsCoordinatorState& state) noexcept = nullptr;
  void (*close)(ModelsCoordinatorState& state) noexcept = nullptr;
  struct ResetOutcome (*reset)(ModelsCoordinatorState& state, std::uint64_t expectedRevision) noexcept = nullptr;
};

// The reply of the reset: accepted, or the refusal's code (2 custom_provider_invalid,
// 4 generation_mismatch, 6 local_resource_exhausted, 7 custom_provider_persistence_unavailable,
// 10 operation_in_progress, 13 local_resource_exhausted).
struct ResetOutcome {
  bool accepted = false;
  std::uint8_t code = 0;
};

// A coordinator over `state`, whose execution context must be set (workbench, slot, scheduled
// tasks, io); the store's hooks publish the execution configuration after every change and run
// the scheduled tasks' re-check.
[[nodiscard]] ModelsCoordinator makeModelsCoordinator(ModelsCoordinatorState& state) noexcept;

// Allocates the catalog index (ModelsStateUnavailable when it cannot), then openModelsStore.
[[nodiscard]] std::expected<void, Error> openModelsCoordinator(ModelsCoordinatorState& state, IoInterface io,
                                                               std::string_view stateRoot,
                                                               ProviderCredentialCallbacks credentials) noexcept;
void skipModelsOpen(ModelsCoordinatorState& state) noexcept;
// Closes the store, drops the catalog (its credential zeroed) and the index.
void closeModelsCoordinator(ModelsCoordinatorState& state) noexcept;

// The recovery of a store that could not be loaded: a readable file is kept (settled), an
// unreadable or invalid one replaced by a fresh store that lists every former provider's key
// for deletion; the catalog is cleared, and the execution configuration republished.
[[nodiscard]] ResetOutcome resetModelsStore(ModelsCoordinatorState& state, std::uint64_t expectedRevision) noexcept;

// The catalog was fetched for exactly `principal`, lists `modelId`, is loaded and holds data.
// Whether it also carries the service credential is the endpoint's question, not this one's.
[[nodiscard]] bool modelRefMatches(const SorvikCatalogState& catalog, std::string_view principal,
                                   std::string_view modelId) noexcept;
// The protocol of the catalog's model, when the catalog is loaded, holds data and lists it.
[[nodiscard]] std::optional<ProviderProtocol> catalogModelProtocol(const SorvikCatalogState& catalog,
                                                                   std::string_view modelId) noexcept;
// The Sorvik half of a session's binding check: a Sorvik source of that non-zero generation,
// the source id "sorvik", the source ready, the loaded catalog listing the model with that
// protocol, and the catalog generation non-zero and current. Model ids compare byte for byte.
[[nodiscard]] bool sorvikModelMatches(const ModelsCoordinatorState& state, std::string_view sourceId,
                                      std::string_view modelId, std::uint64_t sourceGeneration,
                                      std::uint64_t catalogGeneration, ProviderProtocol protocol) noexcept;

// A binding stored earlier (a scheduled task's): checked against what would run now.
struct StoredBinding {
  std::string_view sourceId;
  std::string_view modelId;
  std::uint64_t sourceGeneration = 0;
  std::uint64_t selectionRevision = 0;
  ProviderProtocol protocol = ProviderProtocol::openai_responses;
};
// 0; ExecutionUnavailable when nothing can run now (shutting down, no complete configuration,
// a stored counter of 0, no default selection or one that does not resolve);
// ExecutionGenerationMismatch when the binding is not what would run now; OutOfMemory.
[[nodiscard]] std::expected<void, Error> resolveRunModel(ModelsCoordinatorState& state,
                                                         const StoredBinding& binding) noexcept;

}  // namespace app::models
