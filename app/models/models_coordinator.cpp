/*
 * Ties a models store, the fetched catalog and the execution configuration to one shared state,
 * and decides whether a stored binding is still what would run. makeModelsCoordinator wires the
 * pointers and hooks first, and opening the store comes after it. A reset passes through
 * resetSteps, which either refuses or ends in install, and only an accepted one fires the hooks
 * that publish the new configuration. The checks at the end read that same store document and
 * catalog, so clearing the catalog also stops built-in bindings from matching.
 */
#include "app/models/models_coordinator.h"

#include <new>

#include "app/base/app_log.h"
#include "app/base/store_aside.h"
#include "app/models/models_open.h"
#include "app/models/models_reply.h"
#include "app/models/provider_creation.h"
#include "app/models/provider_endpoint.h"
#include "app/stores/compose.h"
#include "app/stores/persist.h"

namespace app::models {
namespace {

constexpr std::uint8_t kCodeGenerationMismatch = kModelsGenerationMismatch;
constexpr std::uint8_t kCodePersistenceUnavailable = kModelsPersistenceUnavailable;
constexpr std::uint8_t kCodeInProgress = kModelsOperationInProgress;
constexpr std::uint8_t kCodeExhausted = kModelsResourceExhausted;
constexpr std::uint8_t kCatalogReasonAuthorizationUnavailable = 1;  // the catalog reason words' second

// The context is the state whose address makeModelsCoordinator put into the store's hooks. Without
// both a workbench and a slot there is nothing to publish into, and the call does nothing.
void publishHook(void* context) noexcept {
  auto& state = *static_cast<ModelsCoordinatorState*>(context);
  if (state.execution.workbench != nullptr && state.execution.slot != nullptr) {
    publishExecutionConfig(state.execution, false, false);
  }
}

void scheduledHook(void* context) noexcept {
  auto& state = *static_cast<ModelsCoordinatorState*>(context);
  if (state.scheduledRecheck.run != nullptr) state.scheduledRecheck.run(state.scheduledRecheck.context);
}

// Every change of the models store is a change of what the snapshot shows.
void changedHook(void* context) noexcept {
  auto& state = *static_cast<ModelsCoordinatorState*>(context);
  if (state.execution.workbench != nullptr) raiseWorkbenchRevision(*state.execution.workbench);
}

void wipe(std::string& s) noexcept {
  // Writing through a volatile pointer keeps the compiler from dropping the zeroing as dead
  // stores. It has to come before clear(), which sets the size to 0 without erasing the characters
  // and would leave the loop nothing to do.
  volatile char* p = s.data();
  for (std::size_t i = 0; i < s.size(); ++i) p[i] = 0;
  s.clear();
}

// Leaves the fetch fields alone: closing resets them itself, and a reset is refused while a fetch
// is in flight. With loaded and catalogGeneration at 0, neither modelRefMatches nor
// sorvikModelMatches can succeed until the catalog is filled again.
void clearCatalog(SorvikCatalogState& c, std::uint8_t reason) noexcept {
  wipe(c.serviceCredential);
  c.credentialPresent = false;
  c.models.clear();
  c.principal.clear();
  c.loaded = 0;
  c.hasData = 0;
  c.sourceState = 0;
  c.reason = reason;
  c.catalogGeneration = 0;
  c.failureMessage.clear();
}

// Encodes the whole document before the file is touched, so a document that cannot be encoded
// leaves the file as it was. `code` is set only on failure, and any write result other than
// `written` counts as one.
bool writeWhole(ModelsStoreState& store, const ModelsStore& document, std::uint8_t& code) noexcept {
  auto bytes = encodeModelsDocument(document);
  if (!bytes) {
    code = modelsErrorCodeOf(bytes.error());
    return false;
  }
  if (writeModelsStoreFile(store.file, *bytes) != ModelsFileWrite::written) {
    code = kCodePersistenceUnavailable;
    return false;
  }
  return true;
}

// Replaces the document in memory and marks the store usable, so callers must first have written
// the document, or have read it from the file and needed no change.
void install(ModelsCoordinatorState& state, ModelsStore&& document) noexcept {
  state.store.usable = true;
  state.store.document = std::move(document);
  (void)customProviderView(state.store.document);
  clearCatalog(state.catalog, 0);
  // The fresh store starts with no catalog: the previous catalog's models leave the index too.
  if (state.index != nullptr) {
    // clear() keeps the capacity reserved when the store was opened, so refilling up to that size
    // allocates no new vector storage.
    state.index->entries.clear();
    state.index->views.clear();
    state.index->count = 0;
  }
  drainPendingCredentialDeletions(state.store);
}

// A fresh store that still lists every key the current one knew of for deletion: the keys
// already listed, then every provider's own that is not listed yet. The list takes them the way
// every other addition does, so a 33rd entry is refused like a full list anywhere.
ResetOutcome replaceWithFresh(ModelsCoordinatorState& state) noexcept {
  ModelsStore fresh;
  auto add = [&](const std::string& id) { return addPendingCredentialDeletion(fresh, id); };
  // Example: with a and b already listed and providers b and c, the fresh list becomes a, b, c. A
  // failed addition returns before anything is written or installed.
  for (const std::string& id : state.store.document.pendingCredentialDeletions) {
    if (auto ok = add(id); !ok) return {false, modelsErrorCodeOf(ok.error())};
  }
  for (const CustomProviderRecord& p : state.store.document.providers) {
    bool listed = false;
    for (const std::string& id : fresh.pendingCredentialDeletions) listed = listed || id == p.id;
    if (listed) continue;
    if (auto ok = add(p.id); !ok) return {false, modelsErrorCodeOf(ok.error())};
  }
  std::uint8_t code = 0;
  // File first, memory second: if the write fails, the store in memory still knows the old
  // providers and their keys, and the reset can be tried again.
  if (!writeWhole(state.store, fresh, code)) return {false, code};
  install(state, std::move(fresh));
  return {true, 0};
}

// The order of the checks decides which code the caller sees when several apply. At revision 12
// with a replacement under way, a reset expecting 11 gets the generation mismatch and one
// expecting 12 gets "in progress"; shutting down comes before both. Without a workbench the
// revision is not compared.
ResetOutcome resetSteps(ModelsCoordinatorState& state, std::uint64_t expectedRevision) noexcept {
  const Workbench* wb = state.execution.workbench;
  if (wb != nullptr && wb->shuttingDown != 0) return {false, kCodeInProgress};
  if (wb != nullptr && expectedRevision != wb->revision) return {false, kCodeGenerationMismatch};
  const ExecutionConfigSlot* slot = state.execution.slot;
  if (state.operationInProgress || (slot != nullptr && slot->replacing != 0)) return {false, kCodeInProgress};
  // Only a store waiting for recovery may be reset; a healthy one is refused, so its providers
  // cannot be replaced this way.
  if (modelsStoreHealth(state.store) != ModelsStoreHealth::recovery_required) return {false, kCodePersistenceUnavailable};
  if (state.catalog.fetchInFlight) return {false, kCodeInProgress};
  // The file is read again because it may have been mended since the failed load. A read error
  // refuses, no file leads to a fresh store, and a file that parses is kept.
  auto bytes = readModelsStoreFile(state.store.file);
  if (!bytes) return {false, kCodePersistenceUnavailable};
  if (!bytes->has_value()) return replaceWithFresh(state);
  auto loaded = readModelsStoreDocument(**bytes);
  if (!loaded) {
    // Running out of memory says nothing about the file's content, so it must not lead into the
    // branch that replaces a damaged file.
    if (loaded.error() == Error::OutOfMemory) return {false, kCodeExhausted};
    // The damaged document may still hold every provider but for a few bytes: it is kept aside
    // before the fresh one replaces it, and without that copy nothing is replaced.
    auto kept = keepStoreFileAside(state.store.file.io, state.store.file.folder, "models", **bytes);
    if (!kept) {
      appLog(LogLevel::Error, "Models store: reset refused, the damaged models.json could not be copied aside");
      return {false, kCodePersistenceUnavailable};
    }
    appLog(LogLevel::Warn, "Models store: reset keeps the damaged models.json as " + *kept);
    return replaceWithFresh(state);
  }
  std::uint8_t code = 0;
  // The write is attempted only when settling changed something, such as a model left "testing"
  // that becomes "failed". If that write fails, nothing is installed and the store stays to be
  // recovered.
  if (settleModelsStore(*loaded) && !writeWhole(state.store, *loaded, code)) return {false, code};
  install(state, std::move(*loaded));
  return {true, 0};
}

// A skill store whose content cannot be trusted holds every Run back: the enablement store read
// failed, corrupt or of unknown outcome, or the management store read failed, corrupt or of
// unknown outcome (a failed write of either keeps what is in memory).
bool skillStoresHoldRunsBack(const Workbench& wb) noexcept {
  if (wb.stores == nullptr) return false;
  using skills::SkillStoreHealth;
  const skills::SkillStores& s = wb.stores->skills.stores;
  const SkillStoreHealth e = s.enablementHealth;
  const SkillStoreHealth m = s.managementHealth;
  // The two tests are built in opposite ways: enablement lists the states that let Runs go on,
  // management the ones that stop them. A health value added later would therefore hold Runs back
  // through enablement but not through management.
  const bool enablementBad = e != SkillStoreHealth::unavailable && e != SkillStoreHealth::ready &&
                             e != SkillStoreHealth::writeFailed;
  const bool managementBad =
      m == SkillStoreHealth::readFailed || m == SkillStoreHealth::corrupt || m == SkillStoreHealth::outcomeUnknown;
  return enablementBad || managementBad;
}

}  // namespace

// The hooks and the store keep pointers into `state`, so it must stay at the same address and
// outlive their use.
ModelsCoordinator makeModelsCoordinator(ModelsCoordinatorState& state) noexcept {
  state.execution.models = &state.store;
  state.store.catalog = &state.catalog;
  state.store.serviceOrigin = state.serviceOrigin;
  state.store.hooks.context = &state;
  state.store.hooks.publishExecutionConfig = &publishHook;
  state.store.hooks.persistScheduledTasksWithMasking = &scheduledHook;
  state.store.hooks.documentChanged = &changedHook;
  ModelsCoordinator c;
  c.context = &state;
  c.open = &openModelsCoordinator;
  c.skipOpen = &skipModelsOpen;
  c.close = &closeModelsCoordinator;
  c.reset = &resetModelsStore;
  return c;
}

std::expected<void, Error> openModelsCoordinator(ModelsCoordinatorState& state, IoInterface io,
                                                 std::string_view stateRoot,
                                                 ProviderCredentialCallbacks credentials) noexcept {
  // The root must be an absolute path; this is checked before the state is changed.
  if (stateRoot.empty() || stateRoot.front() != '/') return std::unexpected(Error::CustomProvidersDirectoryUnavailable);
  try {
    // Built in a local and moved into the state only after both reservations succeed, so a failed
    // allocation leaves the state's index as it was. The exception has to be caught here, since
    // leaving a noexcept function would end the program.
    auto index = std::make_unique<CatalogIndex>();
    index->entries.reserve(kCatalogIndexEntries);
    index->views.reserve(kCatalogIndexEntries);
    state.index = std::move(index);
  } catch (const std::bad_alloc&) {
    return std::unexpected(Error::ModelsStateUnavailable);
  }
  state.execution.models = &state.store;
  state.store.catalog = &state.catalog;
  // Assigned again so that an origin set after makeModelsCoordinator still reaches the store.
  state.store.serviceOrigin = state.serviceOrigin;
  // An io already set in the execution context is kept; the one passed in only fills a gap.
  if (state.execution.io.operations == nullptr) state.execution.io = io;
  return openModelsStore(state.store, io, stateRoot, credentials);
}

// Leaves the state untouched, so no index is made here; install checks for a null index.
void skipModelsOpen(ModelsCoordinatorState&) noexcept {}

void closeModelsCoordinator(ModelsCoordinatorState& state) noexcept {
  closeModelsStore(state.store);
  // Closed, the catalog can no longer be authorised: "authorization_unavailable".
  clearCatalog(state.catalog, kCatalogReasonAuthorizationUnavailable);
  // clearCatalog does not touch the fetch fields, so they are dropped here. nextAttemptId is not
  // set back, so the numbering of attempts is not restarted by closing.
  state.catalog.fetchInFlight = false;
  state.catalog.fetchAttemptId = 0;
  state.catalog.fetchPrincipal.clear();
  state.catalog.fetchRequestedGeneration = 0;
  state.index.reset();
}

ResetOutcome resetModelsStore(ModelsCoordinatorState& state, std::uint64_t expectedRevision) noexcept {
  const ResetOutcome outcome = resetSteps(state, expectedRevision);
  // Runs take the new provider set, and the stored scheduled tasks are checked against it.
  if (outcome.accepted) runModelsStoreHooks(state.store);
  return outcome;
}

// Ids and principals compare byte for byte: "alicE" does not match "alice". An empty principal
// equals that of a cleared catalog, but the loaded and hasData tests still refuse it.
bool modelRefMatches(const SorvikCatalogState& catalog, std::string_view principal, std::string_view modelId) noexcept {
  if (catalog.principal != principal) return false;
  bool found = false;
  for (const SorvikCatalogModel& m : catalog.models) found = found || m.id == modelId;
  return found && catalog.loaded == 1 && catalog.hasData != 0;
}

// An empty result covers a catalog not loaded, one without data and a model not listed; callers
// cannot tell these apart.
std::optional<ProviderProtocol> catalogModelProtocol(const SorvikCatalogState& catalog,
                                                     std::string_view modelId) noexcept {
  if (catalog.loaded != 1 || catalog.hasData == 0) return std::nullopt;
  for (const SorvikCatalogModel& m : catalog.models) {
    if (m.id == modelId) return m.protocol;
  }
  return std::nullopt;
}

bool sorvikModelMatches(const ModelsCoordinatorState& state, std::string_view sourceId, std::string_view modelId,
                        std::uint64_t sourceGeneration, std::uint64_t catalogGeneration,
                        ProviderProtocol protocol) noexcept {
  const SorvikSource& source = state.store.document.sorvik;
  // 0 stands for no source, so it is refused on its own: a caller passing 0 would otherwise equal
  // a stored 0.
  if (source.principalRef.empty() || source.sourceGeneration == 0 || source.sourceGeneration != sourceGeneration) {
    return false;
  }
  if (sourceId != kSorvikSourceId || state.catalog.sourceState != kCatalogReady) return false;
  const auto found = catalogModelProtocol(state.catalog, modelId);
  if (!found || *found != protocol) return false;
  return catalogGeneration != 0 && catalogGeneration == state.catalog.catalogGeneration;
}

// Works from cheap checks to a real build. ExecutionUnavailable means nothing could run now,
// whichever binding is asked about; ExecutionGenerationMismatch means the binding, the installed
// configuration or the chosen source has moved on.
std::expected<void, Error> resolveRunModel(ModelsCoordinatorState& state, const StoredBinding& binding) noexcept {
  const ExecutionContext& ex = state.execution;
  const ExecutionConfigSlot* slot = ex.slot;
  if (ex.workbench != nullptr && ex.workbench->shuttingDown != 0) return std::unexpected(Error::ExecutionUnavailable);
  if (slot == nullptr || !executionSlotComplete(*slot) || slot->replacing != 0 || slot->boundSelectionRevision == 0 ||
      slot->retireStatus != kAdmissionNone) {
    return std::unexpected(Error::ExecutionUnavailable);
  }
  if (ex.workbench != nullptr && skillStoresHoldRunsBack(*ex.workbench)) return std::unexpected(Error::ExecutionUnavailable);
  if (binding.sourceGeneration == 0 || binding.selectionRevision == 0) return std::unexpected(Error::ExecutionUnavailable);
  const ModelsStore& d = state.store.document;
  if (!d.hasDefaultSelection()) return std::unexpected(Error::ExecutionUnavailable);
  const auto current = deriveExecutionBindingKey(d);
  if (!current) return std::unexpected(Error::ExecutionUnavailable);
  // Every field has to agree, even if the model is the same: a binding stored at selection
  // revision 90 is refused once the document stands at 91.
  if (binding.sourceId != current->sourceId || binding.modelId != current->modelId ||
      binding.sourceGeneration != current->sourceGeneration || binding.selectionRevision != current->selectionRevision ||
      binding.protocol != current->protocol) {
    return std::unexpected(Error::ExecutionGenerationMismatch);
  }
  // The document may already have changed while the slot still holds the earlier configuration, so
  // the slot is compared as well.
  if (!matchExecutionBinding(*slot, *current) || !state.store.usable) {
    return std::unexpected(Error::ExecutionGenerationMismatch);
  }
  if (current->custom) {
    const CustomProviderRecord* p = findCustomProvider(d, current->sourceId);
    if (!state.store.credentials.present || p == nullptr || p->state != ProviderState::ready ||
        p->credentialStatus != CredentialStatus::ready || !p->enabled) {
      return std::unexpected(Error::ExecutionGenerationMismatch);
    }
  } else {
    if (!d.hasSorvikSource() || state.catalog.sourceState != kCatalogReady ||
        !modelRefMatches(state.catalog, d.sorvik.principalRef, d.sorvik.modelId)) {
      return std::unexpected(Error::ExecutionGenerationMismatch);
    }
    const auto catalogProtocol = catalogModelProtocol(state.catalog, d.sorvik.modelId);
    // Comparing presence first makes both dereferences valid. A catalog listing the model as
    // openai_responses against a selection of anthropic_messages is a mismatch.
    if (catalogProtocol.has_value() != d.sorvik.protocol.has_value() ||
        (catalogProtocol && *catalogProtocol != *d.sorvik.protocol)) {
      return std::unexpected(Error::ExecutionGenerationMismatch);
    }
  }
  // Copies: building may commit a corrected document, which replaces the one `current` views.
  const bool custom = current->custom;
  std::string expectedSource;
  try {
    // The built endpoint names a custom source with a prefix: a binding to p1 is expected as
    // "custom_provider:p1", while the built-in source keeps its bare id.
    expectedSource = custom ? "custom_provider:" + std::string(binding.sourceId) : std::string(binding.sourceId);
  } catch (const std::bad_alloc&) {
    return std::unexpected(Error::OutOfMemory);
  }
  // Only building shows that an endpoint can really be made: a catalog without its service
  // credential passes the checks above, yet yields no endpoint here.
  auto built = buildExecutionConfig(state.store);
  if (!built) {
    if (built.error() == Error::OutOfMemory) return std::unexpected(Error::OutOfMemory);
    return std::unexpected(Error::ExecutionUnavailable);
  }
  if (!built->has_value()) return std::unexpected(Error::ExecutionUnavailable);
  ProviderEndpoint& e = **built;
  const bool same = e.sourceId == expectedSource && e.modelId == binding.modelId && e.protocol == binding.protocol &&
                    e.sourceGeneration == binding.sourceGeneration;
  // The endpoint was built only for this check, so it is released whether or not it matched, and
  // only after its fields have been compared.
  releaseProviderEndpoint(e);
  if (!same) return std::unexpected(Error::ExecutionGenerationMismatch);
  return {};
}

}  // namespace app::models
