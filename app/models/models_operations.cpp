/*
 * Applies one requested change to the models store by editing a clone of its document and
 * committing that clone, so a refusal at any step before the commit leaves the live document as it
 * was. The request's texts are checked first, then the store's usability, then the provider and
 * its counters inside the clone. Each change draws the random counters it needs before it edits
 * anything, so a failed draw cannot leave a half-made edit. Removing a provider is handed to
 * removeCustomProvider and takes none of the clone and commit steps here.
 */
#include "app/models/models_operations.h"

#include <new>
#include <optional>
#include <string>

#include "app/models/endpoint_url.h"
#include "app/models/models_open.h"
#include "app/models/provider_credentials.h"
#include "app/models/provider_methods.h"
#include "platform/json/utf8.h"

namespace app::models {
namespace {

ModelsOutcome refused(std::uint8_t code) noexcept { return ModelsOutcome{false, code}; }

// Both bounds are inclusive and count bytes, not characters. The size test comes first, so an
// oversized text is refused without a UTF-8 scan.
bool utf8Within(std::string_view text, std::size_t min, std::size_t max) noexcept {
  return text.size() >= min && text.size() <= max && platform::json::isValidUtf8(text);
}

// The pointer leads into the store's own vector, so it holds only until providers is resized. Null
// means that no id matched.
CustomProviderRecord* findMutable(ModelsStore& store, std::string_view id) noexcept {
  for (CustomProviderRecord& p : store.providers) {
    if (p.id == id) return &p;
  }
  return nullptr;
}

// Gives end() when no model has the id. A later push_back or erase on models can invalidate the
// iterator.
std::vector<CustomModelRecord>::iterator findModel(CustomProviderRecord& p, std::string_view id) noexcept {
  auto it = p.models.begin();
  while (it != p.models.end() && it->id != id) ++it;
  return it;
}

// Step 1 of every operation: the request's texts, before the store is looked at.
bool payloadIsWellFormed(const ModelsOperation& op) noexcept {
  // Both ids are checked for every kind that gets here, also one the kind does not read. An empty
  // id passes: "add" leaves modelId empty, and an unknown provider is found out later by the
  // lookup.
  if (!platform::json::isValidUtf8(op.providerId) || !platform::json::isValidUtf8(op.modelId)) return false;
  switch (op.kind) {
    case ModelsOperationKind::updateProvider:
      return utf8Within(op.displayName, 1, 256) && utf8Within(op.endpoint, 1, 2048) &&
             endpointUrlMatchesProtocol(op.protocol, op.endpoint);
    case ModelsOperationKind::addModel:
    case ModelsOperationKind::replaceModel:
      return validateModelFields(op.definition).has_value();
    default:
      return true;
  }
}

// The counters a model change draws: a provider revision and a catalog generation, each new.
struct ModelChangeTokens {
  std::uint64_t providerRevision = 0;
  std::uint64_t catalogGeneration = 0;
};

// The counters are returned and not stored, so the caller can assign both after its last step that
// can fail. A failed draw is reported as OutOfMemory.
std::expected<ModelChangeTokens, Error> drawModelChangeTokens(IoInterface io, const CustomProviderRecord& p) noexcept {
  auto revision = drawChangeToken(io, p.providerRevision);
  if (!revision) return std::unexpected(Error::OutOfMemory);
  auto catalog = drawChangeToken(io, p.catalogGeneration);
  if (!catalog) return std::unexpected(Error::OutOfMemory);
  return ModelChangeTokens{*revision, *catalog};
}

// Copying the borrowed texts into owned strings may allocate. The catch turns a failure into an
// error, since an exception leaving a noexcept function would end the process.
std::expected<CustomModelRecord, Error> declaredModel(const ModelDefinition& d) noexcept {
  try {
    CustomModelRecord m;
    m.id.assign(d.id);
    m.displayName.assign(d.displayName);
    m.metadata = d.metadata;
    m.provenance = MetadataProvenance::user_declared;
    m.testStatus = ModelTestStatus::untested;
    m.readySourceGeneration = 0;
    return m;
  } catch (const std::bad_alloc&) {
    return std::unexpected(Error::OutOfMemory);
  }
}

// The provider exists at the expected revision and catalog generation.
std::expected<CustomProviderRecord*, Error> providerAtCounters(ModelsStore& copy, const ModelsOperation& op) noexcept {
  CustomProviderRecord* p = findMutable(copy, op.providerId);
  if (p == nullptr) return std::unexpected(Error::ProviderNotFound);
  // Guards against a request built on an outdated view: with the provider at revision 5 and
  // catalog generation 2, a request that expects 5 and 1 is a mismatch. The source generation is
  // not compared here.
  if (p->providerRevision != op.expectedProviderRevision || p->catalogGeneration != op.expectedCatalogGeneration) {
    return std::unexpected(Error::GenerationMismatch);
  }
  return p;
}

std::expected<void, Error> addModel(ModelsStore& copy, const ModelsOperation& op, IoInterface io) noexcept {
  auto p = providerAtCounters(copy, op);
  if (!p) return std::unexpected(p.error());
  CustomProviderRecord& provider = **p;
  // Tested before the id, so a full provider answers Capacity even when the new id is a duplicate.
  if (provider.models.size() >= kMaxModelsPerProvider) return std::unexpected(Error::Capacity);
  if (!validateModelFields(op.definition) || findModel(provider, op.definition.id) != provider.models.end()) {
    return std::unexpected(Error::InvalidProvider);
  }
  auto tokens = drawModelChangeTokens(io, provider);
  if (!tokens) return std::unexpected(tokens.error());
  auto model = declaredModel(op.definition);
  if (!model) return std::unexpected(model.error());
  try {
    provider.models.push_back(std::move(*model));
  } catch (const std::bad_alloc&) {
    return std::unexpected(Error::OutOfMemory);
  }
  provider.providerRevision = tokens->providerRevision;
  provider.catalogGeneration = tokens->catalogGeneration;
  refreshProviderState(provider);
  return {};
}

// Replace (with a definition) or remove (without) the model the operation names. A default
// selection on a model whose id goes away is cleared under a new selection revision.
std::expected<void, Error> changeModel(ModelsStore& copy, const ModelsOperation& op, IoInterface io,
                                       bool replace) noexcept {
  auto p = providerAtCounters(copy, op);
  if (!p) return std::unexpected(p.error());
  CustomProviderRecord& provider = **p;
  if (replace && !validateModelFields(op.definition)) return std::unexpected(Error::InvalidProvider);
  auto target = findModel(provider, op.modelId);
  if (target == provider.models.end()) return std::unexpected(Error::ModelNotFound);
  if (replace) {
    // The target itself is skipped, so a model may keep its own id. With Model-One and Model-Two
    // held, replacing Model-One under the id Model-Two is refused.
    for (auto it = provider.models.begin(); it != provider.models.end(); ++it) {
      if (it != target && it->id == op.definition.id) return std::unexpected(Error::InvalidProvider);
    }
  }
  const bool idGoes = !replace || target->id != op.definition.id;
  // Worked out before the edit, because the replacement overwrites target->id and the erase
  // invalidates target.
  const bool defaultOnIt = idGoes && copy.defaultSourceId == provider.id && copy.defaultModelId == target->id;
  auto tokens = drawModelChangeTokens(io, provider);
  if (!tokens) return std::unexpected(tokens.error());
  // Stays empty unless the default goes, in which case this is the third draw after the two model
  // change tokens. It too must succeed before the model list is touched.
  std::optional<std::uint64_t> selection;
  if (defaultOnIt) {
    auto drawn = drawChangeToken(io, copy.selectionRevision);
    if (!drawn) return std::unexpected(Error::OutOfMemory);
    selection = *drawn;
  }
  if (replace) {
    auto model = declaredModel(op.definition);
    if (!model) return std::unexpected(model.error());
    // declaredModel starts each record as untested with ready generation 0. Under an unchanged id
    // the earlier test result and readiness are carried over; under a new id they are dropped.
    if (!idGoes) {
      model->readySourceGeneration = target->readySourceGeneration;
      model->testStatus = target->testStatus;
    }
    *target = std::move(*model);
  } else {
    provider.models.erase(target);
  }
  if (selection) {
    clearDefaultSelection(copy);
    copy.selectionRevision = *selection;
  }
  provider.providerRevision = tokens->providerRevision;
  provider.catalogGeneration = tokens->catalogGeneration;
  refreshProviderState(provider);
  return {};
}

// Gathers the new counters and leaves the edit to applyProviderUpdate. The expected revision is
// not compared here but passed along in the ProviderUpdate.
std::expected<void, Error> updateProvider(ModelsStore& copy, const ModelsOperation& op, IoInterface io) noexcept {
  const CustomProviderRecord* p = findCustomProvider(copy, op.providerId);
  if (p == nullptr) return std::unexpected(Error::ProviderNotFound);
  if (p->builtinProviderId) return std::unexpected(Error::InvalidProvider);
  auto revision = drawChangeToken(io, op.expectedProviderRevision);
  if (!revision) return std::unexpected(Error::OutOfMemory);
  std::optional<std::uint64_t> source;
  std::optional<std::uint64_t> selection;
  // Only a new protocol or endpoint draws a source generation; a change of display name alone
  // draws just the provider revision. Moving the default provider from port 4000 to 4002 takes
  // three draws: revision, source, selection.
  if (p->protocol != op.protocol || p->normalizedBaseUrl != op.endpoint) {
    auto drawn = drawChangeToken(io, p->sourceGeneration);
    if (!drawn) return std::unexpected(Error::OutOfMemory);
    source = *drawn;
    if (!copy.defaultSourceId.empty() && copy.defaultSourceId == p->id) {
      auto next = drawChangeToken(io, copy.selectionRevision);
      if (!next) return std::unexpected(Error::OutOfMemory);
      selection = *next;
    }
  }
  const ProviderUpdate update{op.providerId, op.expectedProviderRevision, op.displayName, op.endpoint, op.protocol};
  return applyProviderUpdate(copy, update, *revision, source, selection);
}

}  // namespace

// The checks run in a fixed order and the first broken rule is the one returned. An empty display
// name is valid, an empty id is not.
std::expected<void, Error> validateModelFields(const ModelDefinition& m) noexcept {
  if (m.id.empty()) return std::unexpected(Error::FieldEmpty);
  if (m.id.size() > 256) return std::unexpected(Error::FieldTooLarge);
  if (!platform::json::isValidUtf8(m.id)) return std::unexpected(Error::InvalidEncoding);
  if (m.displayName.size() > 256) return std::unexpected(Error::FieldTooLarge);
  if (!platform::json::isValidUtf8(m.displayName)) return std::unexpected(Error::InvalidEncoding);
  // The limits are optional, and an absent one does not equal 0, so only a limit explicitly set to
  // 0 is refused.
  if (m.metadata.maxInputTokens == 0u || m.metadata.maxOutputTokens == 0u) {
    return std::unexpected(Error::InvalidMetadata);
  }
  return {};
}

ModelsOutcome applyModelsOperation(ModelsCoordinatorState& state, const ModelsOperation& op) noexcept {
  // Comes before the text check, so even a malformed test request gets this code.
  if (op.kind == ModelsOperationKind::testModel) return refused(kModelsTestUnavailable);
  if (!payloadIsWellFormed(op)) return refused(kModelsCustomProviderInvalid);
  if (op.kind == ModelsOperationKind::removeProvider) {
    return removeCustomProvider(state, op.providerId, op.expectedProviderRevision);
  }
  ModelsStoreState& store = state.store;
  if (!store.usable) return refused(kModelsPersistenceUnavailable);
  auto copy = cloneModelsDocument(store.document);
  if (!copy) return refused(modelsErrorCodeOf(copy.error()));
  const IoInterface io = store.file.io;
  // Default construction means success, so a switch branch that assigned nothing would go on to
  // commit an unchanged clone. This is why the default branch returns.
  std::expected<void, Error> changed;
  switch (op.kind) {
    case ModelsOperationKind::updateProvider:
      changed = updateProvider(*copy, op, io);
      break;
    case ModelsOperationKind::addModel:
      changed = addModel(*copy, op, io);
      break;
    case ModelsOperationKind::replaceModel:
      changed = changeModel(*copy, op, io, true);
      break;
    case ModelsOperationKind::removeModel:
      changed = changeModel(*copy, op, io, false);
      break;
    default:
      return refused(kModelsCustomProviderInvalid);
  }
  if (!changed) return refused(modelsErrorCodeOf(changed.error()));
  const CommitOutcome done = commitModelsStore(store, *copy, false);
  if (!done.committed) return refused(done.reason);
  (void)customProviderView(store.document);
  // Reached only after an accepted commit, so a refused operation runs no hooks from here.
  runModelsStoreHooks(store);
  return ModelsOutcome{true, 0};
}

}  // namespace app::models
