/*
 * Starts and ends the test of one custom model and answers why it last failed. Starting and
 * finishing both edit a clone of the models document and hand it to commitModelsStore, so an early
 * refusal drops the clone with its edits. The two are joined by the stored "testing" status: a
 * start sets it, and a finish is accepted only while it is there. The last failure lives in the
 * coordinator state, outside the document, so the lookup checks it against the document before
 * returning it.
 */
#include "app/models/model_tests.h"

#include <new>

#include "app/models/models_open.h"

namespace app::models {
namespace {

// The pointer leads into the given store's own vector, so it lasts only as long as that vector is
// left alone. Null when no provider has the id.
CustomProviderRecord* findMutable(ModelsStore& store, std::string_view id) noexcept {
  for (CustomProviderRecord& p : store.providers) {
    if (p.id == id) return &p;
  }
  return nullptr;
}

// Disabled wins over everything, then a key that is not ready; after that one ready model is
// enough. With the provider at source generation 4, models ready at 4 and 0 give ready; at
// generation 5 the same models give configuring.
void recomputeState(CustomProviderRecord& p) noexcept {
  bool anyReady = false;
  for (const CustomModelRecord& m : p.models) {
    // Zero is ruled out by itself, or a model with no passed test would count as ready for a
    // provider at generation 0.
    anyReady = anyReady || (m.readySourceGeneration != 0 && m.readySourceGeneration == p.sourceGeneration);
  }
  if (!p.enabled) {
    p.state = ProviderState::disabled;
  } else if (p.credentialStatus != CredentialStatus::ready) {
    p.state = ProviderState::configuring;
  } else {
    p.state = anyReady ? ProviderState::ready : ProviderState::configuring;
  }
}

void persistScheduled(ModelsCoordinatorState& state) noexcept {
  if (state.store.hooks.persistScheduledTasksWithMasking != nullptr) {
    state.store.hooks.persistScheduledTasksWithMasking(state.store.hooks.context);
  }
}

}  // namespace

ModelTestStart startModelTest(ModelsCoordinatorState& state, const ModelTestReference& r) noexcept {
  ModelTestStart start;
  // The refusal that the bare returns below rely on; other refusals overwrite the code.
  start.outcome = ModelsOutcome{false, kModelsTestUnavailable};
  ModelsStoreState& store = state.store;
  auto attempt = drawChangeToken(store.file.io, state.lastTestAttemptId);
  if (!attempt) {
    start.outcome.code = kModelsResourceExhausted;
    return start;
  }
  const CustomProviderRecord* p = findCustomProvider(store.document, r.providerId);
  if (p == nullptr || p->providerRevision != r.providerRevision || p->sourceGeneration != r.sourceGeneration ||
      p->catalogGeneration != r.catalogGeneration || p->credentialStatus != CredentialStatus::ready || !p->enabled ||
      p->models.empty()) {
    return start;
  }
  // Counted rather than found, so that an id listed twice (matches == 2) is refused like a missing
  // one.
  std::size_t matches = 0;
  for (const CustomModelRecord& m : p->models) matches += m.id == r.modelId ? 1 : 0;
  if (matches != 1) return start;
  auto endpoint = resolveCustomProviderEndpoint(
      store, ResolvedCustomSelection{p->id, r.modelId, p->normalizedBaseUrl, p->providerRevision, p->sourceGeneration,
                                     p->protocol});
  if (!endpoint) return start;
  if (!store.usable) {
    start.outcome.code = kModelsPersistenceUnavailable;
    return start;
  }
  auto copy = cloneModelsDocument(store.document);
  if (!copy) {
    start.outcome.code = modelsErrorCodeOf(copy.error());
    return start;
  }
  // Looked up again in the clone: p points into the live document, and a change made there would
  // bypass the commit.
  CustomProviderRecord* target = findMutable(*copy, r.providerId);
  CustomModelRecord* model = nullptr;
  for (CustomModelRecord& m : target->models) {
    if (m.id == r.modelId) model = &m;
  }
  // A reference carries no attempt id, so finishModelTest could not tell the outcomes of two
  // running tests of one model apart.
  if (model->testStatus == ModelTestStatus::testing) {
    start.outcome.code = kModelsCustomProviderInvalid;
    return start;
  }
  // Only the status changes. readySourceGeneration and the provider's state stay, so a ready
  // provider remains ready during a retest.
  model->testStatus = ModelTestStatus::testing;
  // The request is made whole before the commit: once the model is stored "testing", only the
  // test's outcome ends that, so nothing after the commit may fail.
  ModelTestRequest request;
  // The reference holds views, so the request takes its own copies. An exception leaving this
  // noexcept function would end the process.
  try {
    request.providerId.assign(r.providerId);
    request.modelId.assign(r.modelId);
  } catch (const std::bad_alloc&) {
    start.outcome.code = kModelsResourceExhausted;
    return start;
  }
  request.attemptId = *attempt;
  request.providerRevision = r.providerRevision;
  request.sourceGeneration = r.sourceGeneration;
  request.catalogGeneration = r.catalogGeneration;
  request.endpoint = std::move(*endpoint);
  const CommitOutcome done = commitModelsStore(store, *copy, false);
  if (!done.committed) {
    start.outcome.code = done.reason;
    return start;
  }
  (void)customProviderView(store.document);
  persistScheduled(state);
  // Recorded only after the commit, so a refused start leaves the previous id in place.
  state.lastTestAttemptId = *attempt;
  start.request.emplace(std::move(request));
  start.outcome = ModelsOutcome{true, 0};
  return start;
}

// The result points into state.lastTestFailure and is good only until that is reset or replaced.
// One failure is kept for the whole state, not one per model.
const ModelTestFailure* modelTestFailure(const ModelsCoordinatorState& state, std::string_view providerId,
                                         std::string_view modelId) noexcept {
  if (!state.lastTestFailure) return nullptr;
  const ModelTestFailure& f = *state.lastTestFailure;
  if (f.providerId != providerId || f.modelId != modelId) return nullptr;
  const CustomProviderRecord* p = findCustomProvider(state.store.document, providerId);
  // A failure kept under source generation 4 is no longer shown once the provider is at 5.
  if (p == nullptr || p->sourceGeneration != f.sourceGeneration) return nullptr;
  for (const CustomModelRecord& m : p->models) {
    if (m.id == modelId) return m.testStatus == ModelTestStatus::failed ? &f : nullptr;
  }
  return nullptr;
}

ModelsOutcome finishModelTest(ModelsCoordinatorState& state, const ModelTestReference& r, bool succeeded,
                              const ModelTestFailure* failure) noexcept {
  ModelsStoreState& store = state.store;
  if (!store.usable) return ModelsOutcome{false, kModelsPersistenceUnavailable};
  auto copy = cloneModelsDocument(store.document);
  if (!copy) return ModelsOutcome{false, modelsErrorCodeOf(copy.error())};
  CustomProviderRecord* p = findMutable(*copy, r.providerId);
  if (p == nullptr) return ModelsOutcome{false, kModelsCustomProviderNotFound};
  if (p->providerRevision != r.providerRevision || p->sourceGeneration != r.sourceGeneration ||
      p->catalogGeneration != r.catalogGeneration) {
    return ModelsOutcome{false, kModelsGenerationMismatch};
  }
  CustomModelRecord* model = nullptr;
  for (CustomModelRecord& m : p->models) {
    if (m.id == r.modelId) model = &m;
  }
  if (model == nullptr) return ModelsOutcome{false, kModelsNoModels};
  // An outcome delivered again after it was committed stops here, since the model is no longer
  // "testing".
  if (model->testStatus != ModelTestStatus::testing) return ModelsOutcome{false, kModelsCustomProviderInvalid};
  if (succeeded) {
    model->testStatus = ModelTestStatus::connected;
    model->readySourceGeneration = p->sourceGeneration;
  } else {
    // readySourceGeneration is kept: a model that passed at generation 4 and then fails at 4 still
    // counts as ready in recomputeState.
    model->testStatus = ModelTestStatus::failed;
  }
  // The reason goes with the outcome; a failure that cannot be kept leaves none.
  const bool sameModel = state.lastTestFailure && state.lastTestFailure->providerId == r.providerId &&
                         state.lastTestFailure->modelId == r.modelId;
  if (succeeded || failure != nullptr || sameModel) state.lastTestFailure.reset();
  if (!succeeded && failure != nullptr) {
    try {
      state.lastTestFailure = *failure;
      // The ids and generation come from the reference, whatever the caller put in the failure,
      // because modelTestFailure matches on them.
      state.lastTestFailure->providerId = r.providerId;
      state.lastTestFailure->modelId = r.modelId;
      state.lastTestFailure->sourceGeneration = r.sourceGeneration;
    } catch (const std::bad_alloc&) {
      state.lastTestFailure.reset();
    }
  }
  // Has to follow the change to readySourceGeneration, which it reads, and precede the commit, so
  // that model and provider state are stored together.
  recomputeState(*p);
  const CommitOutcome done = commitModelsStore(store, *copy, true);
  if (!done.committed) return ModelsOutcome{false, done.reason};
  (void)customProviderView(store.document);
  // A passing test can make the default resolve again (a kept default after a key was replaced).
  if (succeeded && state.execution.workbench != nullptr && state.execution.slot != nullptr) {
    publishExecutionConfig(state.execution, false, false);
  }
  persistScheduled(state);
  return ModelsOutcome{true, 0};
}

}  // namespace app::models
