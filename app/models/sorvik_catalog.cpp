/*
 * Tracks one catalog fetch at a time: beginning it records an attempt id, a principal and a
 * requested generation in the shared catalog state, and a result that is present is used only if
 * it matches that record. A delivery first does whatever can be refused (drawing tokens, copying,
 * committing the store) and only then installs the prepared pieces and republishes the execution
 * configuration. A refusal therefore changes the state and reason words but not the installed
 * catalog. Delivery, failure and clearing all finish by running the scheduled tasks hook.
 */
#include "app/models/sorvik_catalog.h"

#include <algorithm>
#include <new>

#include "app/models/models_open.h"
#include "platform/json/utf8.h"

namespace app::models {
namespace {

// The whole buffer: a text moved out of a short string leaves its bytes in the inline buffer.
void wipe(std::string& s) noexcept {
  // Writing through a volatile pointer keeps the compiler from dropping the zeroing as dead stores
  // before the clear.
  volatile char* p = s.data();
  for (std::size_t i = 0; i < s.capacity(); ++i) p[i] = 0;
  s.clear();
}

// Forgets the fetch but not the installed catalog. Any result that still arrives for it then fails
// the in-flight check.
void clearFetch(SorvikCatalogState& c) noexcept {
  c.fetchInFlight = false;
  c.fetchAttemptId = 0;
  c.fetchPrincipal.clear();
  c.fetchRequestedGeneration = 0;
}

// Ends a delivery that owned the fetch. The result is released here, so views into its models or
// principal must not be used afterwards.
std::uint8_t refuse(ModelsCoordinatorState& state, ModelCatalogResult& result, std::uint8_t catalogState,
                    std::uint8_t reason) noexcept {
  state.catalog.sourceState = catalogState;
  state.catalog.reason = reason;
  releaseModelCatalogResult(result);
  return reason;
}

void persistScheduled(ModelsCoordinatorState& state) noexcept {
  if (state.store.hooks.persistScheduledTasksWithMasking != nullptr) {
    state.store.hooks.persistScheduledTasksWithMasking(state.store.hooks.context);
  }
}

std::uint8_t deliver(ModelsCoordinatorState& state, std::uint64_t attemptId, std::uint64_t requestedGeneration,
                     ModelCatalogResult& result) noexcept {
  SorvikCatalogState& c = state.catalog;
  // Checked before the ids, so a holder without a result ends whichever fetch is in flight.
  if (!result.present) {
    clearFetch(c);
    return refuse(state, result, 4, 4);
  }
  // A late delivery bypasses refuse() because the state and reason may already describe a newer
  // fetch.
  if (!c.fetchInFlight || attemptId != c.fetchAttemptId || requestedGeneration != c.fetchRequestedGeneration) {
    releaseModelCatalogResult(result);
    return 4;
  }
  // Compared before clearFetch(), which empties the recorded principal.
  const bool samePrincipal = result.principal == c.fetchPrincipal;
  clearFetch(c);
  if (!samePrincipal) return refuse(state, result, 0, 1);
  if (state.index == nullptr) return refuse(state, result, 5, 2);
  auto generation = drawChangeToken(state.store.file.io, c.catalogGeneration);
  if (!generation) return refuse(state, result, 4, 8);

  const ModelsStore& d = state.store.document;
  // Borrows from the store document or from the result, so it holds only while both stay
  // unmodified; the commit path below makes its own copy. The same principal keeps its selected
  // model, anyone else gets the first one listed.
  std::string_view candidate;
  if (d.hasSorvikSource() && d.sorvik.principalRef == result.principal) {
    candidate = d.sorvik.modelId;
  } else if (!result.models.empty()) {
    candidate = result.models.front().id;
  }
  // Stays empty when the catalog is empty or no longer lists the candidate. With duplicate ids the
  // first entry decides.
  std::optional<ProviderProtocol> protocol;
  for (const CatalogModel& m : result.models) {
    if (!candidate.empty() && m.id == candidate) {
      protocol = m.protocol;
      break;
    }
  }
  // Without a protocol there is nothing valid to write, so the source is left alone: with s-one
  // selected and only s-two and s-three delivered, the store is not committed. A source generation
  // of 0 forces a rewrite even when principal and protocol match.
  const bool unchanged = !protocol || (d.sorvik.principalRef == result.principal && d.sorvik.protocol &&
                                       *d.sorvik.protocol == *protocol && d.sorvik.sourceGeneration != 0);
  // What the install copies is copied first, so that a shortage leaves the store and the
  // previous catalog as they were; the credential gets only its room here.
  std::vector<SorvikCatalogModel> models;
  std::vector<CatalogIndexEntry> entries;
  std::string credential;
  try {
    // Entries past the index limit are dropped, though the candidate search above covered the full
    // list.
    const std::size_t count = std::min(result.models.size(), kCatalogIndexEntries);
    models.reserve(count);
    entries.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
      const CatalogModel& m = result.models[i];
      models.push_back(SorvikCatalogModel{m.id, m.protocol});
      entries.push_back(CatalogIndexEntry{m.id, m.displayName, m.metadata});
    }
    // Reserving now lets the later assign run without allocating, which matters because an
    // exception there would terminate this noexcept function. No secret bytes are in this local
    // while a refusal can still return.
    credential.reserve(result.credential.size());
  } catch (const std::bad_alloc&) {
    return refuse(state, result, 4, 8);
  }
  if (!unchanged) {
    auto copy = cloneModelsDocument(d);
    if (!copy) return refuse(state, result, 4, 8);
    std::string model;
    try {
      model.assign(candidate);
    } catch (const std::bad_alloc&) {
      return refuse(state, result, 4, 8);
    }
    auto sourceGeneration = drawChangeToken(state.store.file.io, copy->sorvik.sourceGeneration);
    if (!sourceGeneration) return refuse(state, result, 4, 8);
    std::uint64_t sorvikRevision = copy->sorvik.selectionRevision;
    // A change of protocol alone keeps the selection revision: s-one moving from
    // anthropic_messages to openai_responses gets a new source generation only.
    if (copy->sorvik.principalRef != result.principal || copy->sorvik.modelId != model || sorvikRevision == 0) {
      auto drawn = drawChangeToken(state.store.file.io, copy->sorvik.selectionRevision);
      if (!drawn) return refuse(state, result, 4, 8);
      sorvikRevision = *drawn;
    }
    std::optional<std::uint64_t> selectionRevision;
    // Asked while the copy still holds the old source, before applySorvikSelection() changes it.
    if (defaultFollowsSorvikSelection(*copy, model)) {
      auto drawn = drawChangeToken(state.store.file.io, copy->selectionRevision);
      if (!drawn) return refuse(state, result, 4, 8);
      selectionRevision = *drawn;
    }
    SorvikSelection selection{result.principal, model, protocol, *sourceGeneration, sorvikRevision, selectionRevision};
    if (!applySorvikSelection(*copy, selection)) return refuse(state, result, 4, 4);
    // The last step that can refuse. The store is committed before the catalog is touched, so a
    // failed commit leaves the two in step.
    if (!commitModelsStore(state.store, *copy, true).committed) return refuse(state, result, 4, 2);
    (void)customProviderView(state.store.document);
  }
  // Install: the previous catalog's credential is wiped, the index rebuilt in its own storage
  // (room for the largest catalog was made at opening, so the moves allocate nothing).
  credential.assign(result.credential);
  wipe(c.serviceCredential);
  c.serviceCredential = std::move(credential);
  wipe(credential);
  c.models.swap(models);
  CatalogIndex& index = *state.index;
  if (index.entries.capacity() < entries.size()) {
    index.entries.swap(entries);
  } else {
    index.entries.clear();
    for (CatalogIndexEntry& e : entries) index.entries.push_back(std::move(e));
  }
  index.count = index.entries.size();
  c.credentialPresent = !c.serviceCredential.empty();
  // Must come before the release below, which clears the result's principal.
  c.principal = std::move(result.principal);
  c.loaded = 1;
  c.hasData = 1;
  c.catalogGeneration = *generation;
  c.sourceState = kCatalogReady;
  // An empty catalog still installs as ready and returns 0; only the reason tells that it has no
  // models.
  c.reason = index.count == 0 ? 6 : 0;
  c.failureMessage.clear();
  releaseModelCatalogResult(result);
  publishExecutionConfig(state.execution, true, false);
  return 0;
}

}  // namespace

void releaseModelCatalogResult(ModelCatalogResult& result) noexcept {
  wipe(result.credential);
  std::vector<CatalogModel>().swap(result.models);  // freed, not only emptied
  result.principal.clear();
  result.status = 0;
  result.present = false;
}

CatalogFetchStart beginCatalogFetch(ModelsCoordinatorState& state, std::string_view principal,
                                    std::uint64_t requestedGeneration) noexcept {
  SorvikCatalogState& c = state.catalog;
  if (!state.store.usable) return {false, 0, 2};
  if (c.fetchInFlight) return {false, 0, 7};
  if (principal.empty() || principal.size() > 256 || !platform::json::isValidUtf8(principal) ||
      requestedGeneration == 0) {
    return {false, 0, 1};
  }
  // The only step that can fail runs before the other fetch fields change, so a shortage leaves no
  // half-recorded fetch.
  try {
    c.fetchPrincipal.assign(principal);
  } catch (const std::bad_alloc&) {
    return {false, 0, 8};
  }
  const std::uint64_t id = c.nextAttemptId;
  // Wraps from UINT64_MAX to 1, skipping 0, the value a cleared fetch record holds.
  c.nextAttemptId = id == UINT64_MAX ? 1 : id + 1;
  c.fetchAttemptId = id;
  c.fetchRequestedGeneration = requestedGeneration;
  c.fetchInFlight = true;
  c.sourceState = 1;
  c.reason = 0;
  c.failureMessage.clear();
  return {true, id, 0};
}

// Wraps deliver() so that its many early returns, late deliveries included, all reach the hook.
std::uint8_t deliverModelCatalog(ModelsCoordinatorState& state, std::uint64_t attemptId,
                                 std::uint64_t requestedGeneration, ModelCatalogResult& result) noexcept {
  const std::uint8_t reason = deliver(state, attemptId, requestedGeneration, result);
  persistScheduled(state);
  return reason;
}

void failCatalogFetch(ModelsCoordinatorState& state, std::uint64_t attemptId, std::uint64_t requestedGeneration,
                      std::uint8_t outcome, std::string_view message) noexcept {
  SorvikCatalogState& c = state.catalog;
  if (c.fetchInFlight && attemptId == c.fetchAttemptId && requestedGeneration == c.fetchRequestedGeneration) {
    clearFetch(c);
    // Outcome 1 returns to needs_authentication with reason 1; the others mean failed. Outcome 0
    // is reported as reason 4, so a failure never reads as "none", while 3 stays 3.
    c.sourceState = outcome == 1 ? 0 : 4;
    c.reason = outcome == 0 ? 4 : outcome;
    c.failureMessage.clear();
    if (message.size() <= 512 && platform::json::isValidUtf8(message)) {
      try {
        // If memory runs out the failure is still recorded, just without its message.
        c.failureMessage.assign(message);
      } catch (const std::bad_alloc&) {
      }
    }
  }
  persistScheduled(state);
}

void clearSorvikCatalog(ModelsCoordinatorState& state) noexcept {
  SorvikCatalogState& c = state.catalog;
  // Dropping the record makes the result of a fetch still running count as late.
  clearFetch(c);
  wipe(c.serviceCredential);
  c.credentialPresent = false;
  c.models.clear();
  c.principal.clear();
  c.loaded = 0;
  c.hasData = 0;
  if (state.index != nullptr) {
    // Clearing keeps the vector's capacity, which the next install reuses.
    state.index->entries.clear();
    state.index->views.clear();
    state.index->count = 0;
  }
  c.sourceState = 0;
  c.reason = 1;
  c.catalogGeneration = 0;
  c.failureMessage.clear();
  if (state.execution.workbench != nullptr && state.execution.slot != nullptr) {
    publishExecutionConfig(state.execution, false, true);
  }
  persistScheduled(state);
}

std::string_view catalogStateWord(std::uint8_t s) noexcept {
  static constexpr std::string_view kWords[] = {"needs_authentication", "loading", "choosing", "ready", "failed",
                                                "unavailable"};
  // Out-of-range values share the last word, so 5 and 255 both give "unavailable".
  return kWords[s < 5 ? s : 5];
}

std::string_view catalogReasonWord(std::uint8_t r) noexcept {
  static constexpr std::string_view kWords[] = {"none",           "authorization_unavailable", "persistence_unavailable",
                                                "catalog_unavailable", "catalog_invalid",    "catalog_too_large",
                                                "no_models",      "operation_in_progress",    "local_resource_exhausted"};
  return kWords[r < 8 ? r : 8];
}

}  // namespace app::models
