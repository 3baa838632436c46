/*
 * Changes the default model, or the selected Sorvik model, by editing a clone of the models
 * document and committing it once the checks have passed. Each operation reads the live document
 * and the catalog, refuses a busy state or a stale counter, draws new change tokens, edits the
 * clone and hands it to commit. A refusal before the commit only drops the clone, so the live
 * document keeps its values. Changed and unchanged selections both end in accept, which brings the
 * execution configuration and the scheduled tasks in line.
 */
#include "app/models/selection_methods.h"

#include "app/models/models_open.h"

#include <new>
#include <string>

namespace app::models {
namespace {

ModelsOutcome refused(std::uint8_t code) noexcept { return ModelsOutcome{false, code}; }

// Workbench and slot may both be null, and a null one does not count as busy. Both operations ask
// this before they look at the document.
bool busy(const ModelsCoordinatorState& state) noexcept {
  const Workbench* wb = state.execution.workbench;
  const ExecutionConfigSlot* slot = state.execution.slot;
  return (wb != nullptr && wb->shuttingDown != 0) || state.operationInProgress ||
         (slot != nullptr && slot->replacing != 0);
}

// Also reached when nothing was written, so a configuration withdrawn earlier can come back when
// the same default is selected again. Publishing needs both workbench and slot, and the hook is
// optional; without them the call is still accepted.
ModelsOutcome accept(ModelsCoordinatorState& state) noexcept {
  if (state.execution.workbench != nullptr && state.execution.slot != nullptr) {
    publishExecutionConfig(state.execution, false, false);
  }
  if (state.store.hooks.persistScheduledTasksWithMasking != nullptr) {
    state.store.hooks.persistScheduledTasksWithMasking(state.store.hooks.context);
  }
  return ModelsOutcome{true, 0};
}

// Commits the edited copy; the old document it then holds is dropped with it.
ModelsOutcome commit(ModelsCoordinatorState& state, ModelsStore& copy) noexcept {
  const CommitOutcome done = commitModelsStore(state.store, copy, true);
  // A failed commit returns before accept, so nothing is published for a document that was not
  // committed.
  if (!done.committed) return refused(done.reason);
  (void)customProviderView(state.store.document);
  return accept(state);
}

}  // namespace

std::expected<void, Error> selectCustomDefault(ModelsStore& copy, std::string_view providerId,
                                               std::uint64_t expectedProviderRevision, std::string_view modelId,
                                               std::uint64_t newSelectionRevision) noexcept {
  // Requests are compared with this revision to detect a change, so it must move with each new
  // default: with the copy at 77, both 0 and 77 are refused and 78 passes.
  if (newSelectionRevision == 0 || newSelectionRevision == copy.selectionRevision) {
    return std::unexpected(Error::InvalidProvider);
  }
  const CustomProviderRecord* p = findCustomProvider(copy, providerId);
  if (p == nullptr) return std::unexpected(Error::ProviderNotFound);
  if (p->providerRevision != expectedProviderRevision) return std::unexpected(Error::GenerationMismatch);
  if (p->state != ProviderState::ready || p->credentialStatus != CredentialStatus::ready || !p->enabled) {
    return std::unexpected(Error::InvalidProvider);
  }
  const CustomModelRecord* model = nullptr;
  for (const CustomModelRecord& m : p->models) {
    // Ids match byte for byte: "model-one" does not find "Model-One".
    if (m.id == modelId) {
      model = &m;
      break;
    }
  }
  if (model == nullptr) return std::unexpected(Error::ModelNotFound);
  // A model made ready at source generation 3 is refused once the source is at 4. Zero is refused
  // by itself, so it cannot match a source generation that is also 0.
  if (model->readySourceGeneration == 0 || model->readySourceGeneration != p->sourceGeneration) {
    return std::unexpected(Error::InvalidProvider);
  }
  // Both strings are built before either field changes, and moving them in does not allocate.
  // Running out of memory therefore leaves the old pair whole, and the catch keeps the exception
  // inside this noexcept function.
  try {
    std::string source(providerId);
    std::string id(modelId);
    copy.defaultSourceId = std::move(source);
    copy.defaultModelId = std::move(id);
  } catch (const std::bad_alloc&) {
    return std::unexpected(Error::OutOfMemory);
  }
  copy.selectionRevision = newSelectionRevision;
  return {};
}

std::expected<void, Error> selectSorvikDefault(ModelsStore& copy, std::uint64_t newSelectionRevision) noexcept {
  if (!copy.hasSorvikSource() || newSelectionRevision == 0 || newSelectionRevision == copy.selectionRevision) {
    return std::unexpected(Error::InvalidData);
  }
  try {
    // The model comes from the copy's own Sorvik selection, so the default cannot name a different
    // one. It is built first and moved in last, so a failed allocation changes neither default
    // field.
    std::string model(copy.sorvik.modelId);
    copy.defaultSourceId.assign(kSorvikSourceId);
    copy.defaultModelId = std::move(model);
  } catch (const std::bad_alloc&) {
    return std::unexpected(Error::OutOfMemory);
  }
  copy.selectionRevision = newSelectionRevision;
  return {};
}

ModelsOutcome selectDefaultModel(ModelsCoordinatorState& state, const SelectDefaultRequest& r) noexcept {
  if (busy(state)) return refused(kModelsOperationInProgress);
  // Tested before the store's usability, so a zero generation gets this code even when the store
  // is not usable.
  if (r.expectedSourceGeneration == 0 || r.expectedCatalogGeneration == 0) return refused(kModelsCustomProviderInvalid);
  if (!state.store.usable) return refused(kModelsPersistenceUnavailable);
  const ModelsStore& d = state.store.document;
  const IoInterface io = state.store.file.io;
  if (r.sourceId == kSorvikSourceId) {
    const SorvikCatalogState& c = state.catalog;
    // Only the Sorvik road depends on the catalog being fetched; a custom provider default goes
    // ahead meanwhile.
    if (c.fetchInFlight) return refused(kModelsOperationInProgress);
    if (!d.hasSorvikSource()) return refused(kModelsCustomProviderInvalid);
    // The model must already be the Sorvik selection. With "s-one" selected, a request for "s-two"
    // is refused here even if the catalog lists it; configureSorvikSelection has to select it
    // first.
    if (r.expectedSelectionRevision != d.selectionRevision || r.expectedSourceGeneration != d.sorvik.sourceGeneration ||
        r.expectedCatalogGeneration != c.catalogGeneration || c.sourceState != kCatalogReady ||
        r.modelId != d.sorvik.modelId || !modelRefMatches(c, d.sorvik.principalRef, d.sorvik.modelId)) {
      return refused(kModelsGenerationMismatch);
    }
    // Nothing is drawn on this road, so the selection revision stays valid for other holders.
    if (d.defaultSourceId == kSorvikSourceId && d.defaultModelId == r.modelId) return accept(state);
    auto copy = cloneModelsDocument(d);
    if (!copy) return refused(modelsErrorCodeOf(copy.error()));
    auto revision = drawChangeToken(io, d.selectionRevision);
    if (!revision) return refused(kModelsResourceExhausted);
    if (auto ok = selectSorvikDefault(*copy, *revision); !ok) return refused(modelsErrorCodeOf(ok.error()));
    return commit(state, *copy);
  }
  if (r.expectedSelectionRevision != d.selectionRevision) return refused(kModelsGenerationMismatch);
  const CustomProviderRecord* p = findCustomProvider(d, r.sourceId);
  if (p == nullptr) return refused(kModelsCustomProviderInvalid);
  if (p->sourceGeneration != r.expectedSourceGeneration || p->catalogGeneration != r.expectedCatalogGeneration) {
    return refused(kModelsGenerationMismatch);
  }
  // Provider and model readiness is checked in selectCustomDefault, thus only when the default
  // changes.
  if (d.defaultSourceId == r.sourceId && d.defaultModelId == r.modelId) return accept(state);
  // The request carries no provider revision, so the one belonging to the generations just checked
  // is passed on.
  const std::uint64_t providerRevision = p->providerRevision;
  auto copy = cloneModelsDocument(d);
  if (!copy) return refused(modelsErrorCodeOf(copy.error()));
  auto revision = drawChangeToken(io, d.selectionRevision);
  if (!revision) return refused(kModelsResourceExhausted);
  if (auto ok = selectCustomDefault(*copy, r.sourceId, providerRevision, r.modelId, *revision); !ok) {
    return refused(modelsErrorCodeOf(ok.error()));
  }
  return commit(state, *copy);
}

ModelsOutcome configureSorvikSelection(ModelsCoordinatorState& state, const SorvikSelectionRequest& r) noexcept {
  if (busy(state)) return refused(kModelsOperationInProgress);
  if (!state.store.usable) return refused(kModelsPersistenceUnavailable);
  const SorvikCatalogState& c = state.catalog;
  if (c.fetchInFlight) return refused(kModelsOperationInProgress);
  if (c.sourceState != kCatalogReady || c.catalogGeneration == 0 || c.catalogGeneration != r.expectedCatalogGeneration) {
    return refused(kModelsGenerationMismatch);
  }
  const ModelsStore& d = state.store.document;
  // Without a Sorvik source the caller must expect revision 0.
  const std::uint64_t currentSorvikRevision = d.hasSorvikSource() ? d.sorvik.selectionRevision : 0;
  if (r.expectedSorvikSelectionRevision != currentSorvikRevision) return refused(kModelsGenerationMismatch);
  const SorvikCatalogModel* model = nullptr;
  for (const SorvikCatalogModel& m : c.models) {
    if (m.id == r.modelId) {
      model = &m;
      break;
    }
  }
  if (!c.credentialPresent || c.serviceCredential.empty() || model == nullptr || r.sourceId != kSorvikSourceId) {
    return refused(kModelsNoModels);
  }
  if (c.principal.empty()) return refused(kModelsCustomProviderInvalid);
  if (d.sorvik.principalRef == c.principal && d.sorvik.modelId == r.modelId && d.sorvik.protocol == model->protocol &&
      d.sorvik.sourceGeneration != 0) {
    return accept(state);
  }
  const IoInterface io = state.store.file.io;
  auto copy = cloneModelsDocument(d);
  if (!copy) return refused(modelsErrorCodeOf(copy.error()));
  std::uint64_t sourceGeneration = copy->sorvik.sourceGeneration;
  // The source generation stands for principal and protocol, not for the model: another model on
  // the same protocol keeps it, while a new principal, a new protocol or a generation of 0 draws
  // another.
  if (copy->sorvik.principalRef != c.principal || copy->sorvik.protocol != model->protocol || sourceGeneration == 0) {
    auto drawn = drawChangeToken(io, sourceGeneration);
    if (!drawn) return refused(kModelsResourceExhausted);
    sourceGeneration = *drawn;
  }
  auto sorvikRevision = drawChangeToken(io, r.expectedSorvikSelectionRevision);
  if (!sorvikRevision) return refused(kModelsResourceExhausted);
  std::optional<std::uint64_t> selectionRevision;
  // The default's revision is drawn only if the default moves along; otherwise it stays empty and
  // requests holding the current one remain valid.
  if (defaultFollowsSorvikSelection(*copy, r.modelId)) {
    auto drawn = drawChangeToken(io, copy->selectionRevision);
    if (!drawn) return refused(kModelsResourceExhausted);
    selectionRevision = *drawn;
  }
  const SorvikSelection selection{c.principal, r.modelId, model->protocol, sourceGeneration, *sorvikRevision,
                                  selectionRevision};
  if (auto ok = applySorvikSelection(*copy, selection); !ok) return refused(modelsErrorCodeOf(ok.error()));
  return commit(state, *copy);
}

}  // namespace app::models
