/*
 * Turns the store's default selection, or a model a task names, into an endpoint that owns its own
 * copy of the credential. Both routes, the built-in source through resolveServiceEndpoint and
 * custom providers through resolveCustomProviderEndpoint, end in buildProviderEndpoint, which
 * checks the limits before it copies anything. Callers get three kinds of answer: an endpoint, an
 * empty optional when nothing can run now, and an error when a runnable source could not be
 * resolved. modelRunsNow and resolveModelEndpoint only read the state, while buildExecutionConfig
 * may commit a corrected document or clear `usable`. Many intermediate results are views into the
 * document or the catalog, so they must be used before either changes.
 */
#include "app/models/provider_endpoint.h"

#include "app/models/models_coordinator.h"

#include <array>
#include <cstring>
#include <new>

#include "app/models/models_open.h"
#include "platform/json/utf8.h"

namespace app::models {
namespace {

// A volatile store the compiler cannot drop as dead before the free.
void zeroBytes(char* data, std::size_t size) noexcept {
  volatile char* p = data;
  for (std::size_t i = 0; i < size; ++i) p[i] = 0;
}

// Wipes the whole capacity, not just the current size, so bytes left behind by a longer earlier
// value or by a move out of a short string are overwritten too. The wipe has to come before
// shrink_to_fit, which may give the buffer back.
void zeroString(std::string& s) noexcept {
  zeroBytes(s.data(), s.capacity());
  s.clear();
  s.shrink_to_fit();
}

// The limit counts bytes, not characters, and is tested before the UTF-8 scan, so an oversized
// text is refused as FieldTooLarge without being read through.
std::expected<void, Error> checkText(std::string_view s, std::size_t max) noexcept {
  if (s.empty()) return std::unexpected(Error::FieldEmpty);
  if (s.size() > max) return std::unexpected(Error::FieldTooLarge);
  if (!platform::json::isValidUtf8(s)) return std::unexpected(Error::InvalidEncoding);
  return {};
}

// The read buffer of the credential store, zeroed on every path out.
struct CredentialBuffer {
  // As large as the longest credential validateExecutionConfig accepts, so any key within the
  // limit fits.
  std::array<char, kMaxCredentialBytes> bytes{};
  ~CredentialBuffer() { zeroBytes(bytes.data(), bytes.size()); }
};

}  // namespace

ProviderEndpoint::~ProviderEndpoint() { releaseProviderEndpoint(*this); }

// May run twice on one endpoint, as when resolveServiceEndpoint releases a refused candidate and
// the destructor follows: the second pass finds empty strings. The generation drops to 0, which
// validateExecutionConfig refuses, so a released endpoint cannot pass as a usable one.
void releaseProviderEndpoint(ProviderEndpoint& e) noexcept {
  zeroString(e.credential);
  // Swapping with a temporary hands the old buffer to that temporary, which frees it at once;
  // clear() alone would keep the allocation.
  std::string().swap(e.sourceId);
  std::string().swap(e.modelId);
  std::string().swap(e.endpointUrl);
  e.sourceGeneration = 0;
}

std::expected<void, Error> validateExecutionConfig(std::string_view sourceId, std::string_view modelId,
                                                   std::string_view endpointUrl, std::string_view credential,
                                                   std::uint64_t generation) noexcept {
  // 144 is the 16 bytes of "custom_provider:" plus the 128 bytes buildProviderEndpoint allows a
  // provider id, so the longest permitted id just fits.
  if (auto r = checkText(sourceId, 144); !r) return r;
  if (auto r = checkText(modelId, 256); !r) return r;
  if (auto r = checkText(endpointUrl, 2048); !r) return r;
  // checkText is not used here because it would refuse a key that is not valid UTF-8.
  if (credential.empty()) return std::unexpected(Error::FieldEmpty);
  if (credential.size() > kMaxCredentialBytes) return std::unexpected(Error::FieldTooLarge);
  if (generation == 0) return std::unexpected(Error::InvalidGeneration);
  return {};
}

// The result holds views into `store` and is good only while that store is unchanged. It says
// nothing about whether the provider is enabled or has its key; buildExecutionConfig checks that
// separately.
std::optional<ResolvedCustomSelection> resolveDefaultSelection(const ModelsStore& store) noexcept {
  if (store.defaultSourceId.empty() || store.defaultModelId.empty() || store.selectionRevision == 0) return std::nullopt;
  // The default names a custom provider by its bare id; the "custom_provider:" prefix exists only
  // in a built endpoint's sourceId.
  const CustomProviderRecord* p = findCustomProvider(store, store.defaultSourceId);
  if (p == nullptr) return std::nullopt;
  const CustomModelRecord* match = nullptr;
  std::size_t matches = 0;
  for (const CustomModelRecord& m : p->models) {
    if (m.id == store.defaultModelId) {
      match = &m;
      ++matches;
    }
  }
  // The count is tested first, which also keeps `match` from being read while null. Readiness
  // belongs to one source generation: a model that became ready at generation 6 does not resolve
  // once the provider is at 7. Zero means not ready, even if the provider's own generation were 0.
  if (matches != 1 || match->readySourceGeneration == 0 || match->readySourceGeneration != p->sourceGeneration) {
    return std::nullopt;
  }
  return ResolvedCustomSelection{p->id, match->id, p->normalizedBaseUrl, p->providerRevision, p->sourceGeneration,
                                 p->protocol};
}

// Every check comes before the first write, so a refused call leaves the store as it was. The
// provider revision and source generation are not advanced here.
std::expected<void, Error> markCustomCredentialMissing(ModelsStore& store, std::string_view providerId,
                                                       std::uint64_t expectedProviderRevision,
                                                       std::optional<std::uint64_t> newSelectionRevision,
                                                       bool keepDefault) noexcept {
  CustomProviderRecord* p = nullptr;
  for (CustomProviderRecord& candidate : store.providers) {
    if (candidate.id == providerId) {
      p = &candidate;
      break;
    }
  }
  if (p == nullptr) return std::unexpected(Error::ProviderNotFound);
  if (p->providerRevision != expectedProviderRevision) return std::unexpected(Error::GenerationMismatch);
  if (store.defaultSourceId == providerId) {
    if (!newSelectionRevision || *newSelectionRevision == 0 || *newSelectionRevision == store.selectionRevision) {
      return std::unexpected(Error::InvalidProvider);
    }
    if (!keepDefault) {
      clearDefaultSelection(store);
    }
    // Set after clearDefaultSelection, so the new revision stands whatever the clearing does to
    // that field.
    store.selectionRevision = *newSelectionRevision;
  } else if (newSelectionRevision) {
    // A new selection revision is refused when the default lies elsewhere, since the selection
    // would not change.
    return std::unexpected(Error::InvalidProvider);
  }
  p->state = ProviderState::configuring;
  p->credentialStatus = CredentialStatus::missing;
  for (CustomModelRecord& m : p->models) {
    m.testStatus = ModelTestStatus::untested;
    // The provider keeps its source generation, so a model ready at generation 5 on a provider at
    // 5 would still count as ready without this reset. With `keepDefault` it is also what stops
    // the kept default from resolving.
    m.readySourceGeneration = 0;
  }
  return {};
}

// Except for running out of memory, failures come back as InvalidSourceCandidate; the precise
// reason from validateExecutionConfig is dropped. Allocation failures are caught inside because an
// exception leaving a noexcept function would end the process.
std::expected<ProviderEndpoint, Error> buildProviderEndpoint(bool custom, ProviderProtocol protocol,
                                                             std::string_view modelId, std::string_view endpointUrl,
                                                             std::uint64_t sourceGeneration, std::string_view credential,
                                                             std::string_view providerId) noexcept {
  try {
    ProviderEndpoint e;
    if (custom) {
      if (providerId.empty() || providerId.size() > 128 || !platform::json::isValidUtf8(providerId)) {
        return std::unexpected(Error::InvalidSourceCandidate);
      }
      e.sourceId.reserve(16 + providerId.size());
      e.sourceId.append("custom_provider:").append(providerId);
    } else {
      // The built-in source has one fixed id, so a provider id passed with it means the caller
      // mixed up the two kinds.
      if (!providerId.empty()) return std::unexpected(Error::InvalidSourceCandidate);
      e.sourceId.assign(kSorvikSourceId);
    }
    // Runs before the credential is copied, so a refused candidate has never held the key.
    if (!validateExecutionConfig(e.sourceId, modelId, endpointUrl, credential, sourceGeneration)) {
      return std::unexpected(Error::InvalidSourceCandidate);
    }
    e.modelId.assign(modelId);
    e.endpointUrl.assign(endpointUrl);
    // Reserved first so that the bytes are written once, into the buffer that will be zeroed.
    e.credential.reserve(credential.size());
    e.credential.assign(credential);
    e.sourceGeneration = sourceGeneration;
    e.protocol = protocol;
    e.custom = custom;
    return e;
  } catch (const std::bad_alloc&) {
    return std::unexpected(Error::OutOfMemory);
  }
}

namespace {

// The service's request path for a protocol; empty for one it does not serve.
std::string_view servicePath(ProviderProtocol protocol) noexcept {
  // There is no default label, so a compiler can warn when a protocol is added without a decision
  // here. Callers take the empty result as "not served" and must test it before joining it to the
  // origin.
  switch (protocol) {
    case ProviderProtocol::openai_responses: return "/v1/responses";
    case ProviderProtocol::anthropic_messages: return "/v1/messages";
    case ProviderProtocol::openai_chat_completions: return "/v1/chat/completions";
    case ProviderProtocol::gemini_native: break;
  }
  return {};
}

// The service's endpoint is called with the catalog's credential: a catalog without one runs
// nothing, however well it matches the selection.
bool catalogHoldsCredential(const SorvikCatalogState& catalog) noexcept {
  return catalog.credentialPresent && !catalog.serviceCredential.empty();
}

}  // namespace

std::expected<void, Error> validateServiceEndpoint(std::string_view sourceId, std::string_view modelId,
                                                   std::string_view endpointUrl, ProviderProtocol protocol,
                                                   std::string_view credential, std::uint64_t generation,
                                                   std::string_view serviceOrigin) noexcept {
  if (auto r = validateExecutionConfig(sourceId, modelId, endpointUrl, credential, generation); !r) return r;
  if (sourceId != kSorvikSourceId) return std::unexpected(Error::InconsistentState);
  // Equal length together with the prefix and suffix tests proves an exact match. For
  // anthropic_messages the path is 12 bytes, so with a 20-byte origin the URL must have 32;
  // without the length test, extra text between origin and path would pass.
  const std::string_view path = servicePath(protocol);
  if (path.empty()) return std::unexpected(Error::UnsupportedProtocol);
  // The origin followed by the path, compared without building the text.
  if (serviceOrigin.empty() || endpointUrl.size() != serviceOrigin.size() + path.size() ||
      !endpointUrl.starts_with(serviceOrigin) || !endpointUrl.ends_with(path)) {
    return std::unexpected(Error::InvalidBaseUrl);
  }
  return {};
}

// An unlisted model is ModelNotFound, which a caller can tell apart from a source that lists the
// model but cannot serve it. The sourceGeneration is taken as given apart from being non-zero;
// matching it to the document is up to the caller.
std::expected<ProviderEndpoint, Error> resolveServiceEndpoint(const SorvikCatalogState& catalog,
                                                              std::string_view serviceOrigin, std::string_view modelId,
                                                              std::uint64_t sourceGeneration) noexcept {
  const SorvikCatalogModel* model = nullptr;
  for (const SorvikCatalogModel& m : catalog.models) {
    if (m.id == modelId) {
      model = &m;
      break;
    }
  }
  if (model == nullptr) return std::unexpected(Error::ModelNotFound);
  if (!catalog.credentialPresent || catalog.serviceCredential.empty()) {
    return std::unexpected(Error::SourceCandidateInvalid);
  }
  const std::string_view path = servicePath(model->protocol);
  if (path.empty() || serviceOrigin.empty()) return std::unexpected(Error::SourceCandidateInvalid);
  try {
    std::string url;
    url.reserve(serviceOrigin.size() + path.size());
    url.append(serviceOrigin).append(path);
    auto e = buildProviderEndpoint(false, model->protocol, modelId, url, sourceGeneration, catalog.serviceCredential, {});
    if (!e) return std::unexpected(e.error() == Error::OutOfMemory ? Error::OutOfMemory : Error::SourceCandidateInvalid);
    // Checks the finished endpoint against the same rules validateServiceEndpoint applies to any
    // built-in candidate, so the two cannot drift apart unnoticed.
    if (!validateServiceEndpoint(e->sourceId, e->modelId, e->endpointUrl, e->protocol, e->credential,
                                 e->sourceGeneration, serviceOrigin)) {
      releaseProviderEndpoint(*e);
      return std::unexpected(Error::SourceCandidateInvalid);
    }
    return e;
  } catch (const std::bad_alloc&) {
    return std::unexpected(Error::OutOfMemory);
  }
}

std::expected<ProviderEndpoint, Error> resolveCustomProviderEndpoint(const ModelsStoreState& state,
                                                                     const ResolvedCustomSelection& s) noexcept {
  if (!state.credentials.present || state.credentials.readSecret == nullptr) {
    return std::unexpected(Error::CredentialStoreUnavailable);
  }
  // Checked before the callback, so an id of another form is never used to look up a secret.
  if (!isApplicationProviderId(s.providerId)) return std::unexpected(Error::InvalidData);
  CredentialBuffer buffer;
  auto read = state.credentials.readSecret(state.credentials.context, s.providerId, buffer.bytes);
  if (!read) return std::unexpected(read.error());
  if (!read->has_value()) return std::unexpected(Error::CredentialNotFound);
  // The endpoint takes its own copy of the key before the return destroys `buffer` and zeroes it.
  return buildProviderEndpoint(true, s.protocol, s.modelId, s.endpointUrl, s.sourceGeneration, **read, s.providerId);
}

// Decides from the document and the catalog alone and does not read the credential store. A custom
// key that has vanished therefore still yields true here and shows up only when
// resolveModelEndpoint reads it.
bool modelRunsNow(const ModelsStoreState& state, std::string_view sourceId, std::string_view modelId,
                  std::uint64_t sourceGeneration) noexcept {
  const ModelsStore& d = state.document;
  if (!state.usable || sourceGeneration == 0 || modelId.empty()) return false;
  if (sourceId == kSorvikSourceId) {
    // The order matters: the null test on the catalog must precede the calls that dereference it.
    return d.hasSorvikSource() && d.sorvik.sourceGeneration == sourceGeneration && state.catalog != nullptr &&
           state.catalog->sourceState == kCatalogReady && catalogHoldsCredential(*state.catalog) &&
           modelRefMatches(*state.catalog, d.sorvik.principalRef, modelId) &&
           catalogModelProtocol(*state.catalog, modelId).has_value();
  }
  const CustomProviderRecord* p = findCustomProvider(d, sourceId);
  if (p == nullptr || !p->enabled || p->state != ProviderState::ready || p->credentialStatus != CredentialStatus::ready ||
      p->sourceGeneration != sourceGeneration) {
    return false;
  }
  std::size_t matches = 0;
  for (const CustomModelRecord& m : p->models) {
    if (m.id != modelId) continue;
    // One entry of this id that is not ready rejects the model even if another is ready, and two
    // ready entries fail the count below, so a duplicated id never runs.
    if (m.readySourceGeneration == 0 || m.readySourceGeneration != p->sourceGeneration) return false;
    ++matches;
  }
  return matches == 1;
}

std::expected<std::optional<ProviderEndpoint>, Error> resolveModelEndpoint(const ModelsStoreState& state,
                                                                         std::string_view sourceId,
                                                                         std::string_view modelId,
                                                                         std::uint64_t sourceGeneration) noexcept {
  if (!modelRunsNow(state, sourceId, modelId, sourceGeneration)) return std::optional<ProviderEndpoint>{};
  if (sourceId == kSorvikSourceId) {
    auto endpoint = resolveServiceEndpoint(*state.catalog, state.serviceOrigin, modelId, sourceGeneration);
    if (!endpoint) return std::unexpected(endpoint.error());
    return std::optional<ProviderEndpoint>(std::move(*endpoint));
  }
  // Not null here: modelRunsNow has just found this provider in the same unchanged document.
  const CustomProviderRecord* p = findCustomProvider(state.document, sourceId);
  auto endpoint = resolveCustomProviderEndpoint(
      state, ResolvedCustomSelection{p->id, modelId, p->normalizedBaseUrl, p->providerRevision, p->sourceGeneration, p->protocol});
  // A vanished key is passed on as CredentialNotFound; unlike buildExecutionConfig, this path does
  // not correct the store.
  if (!endpoint) return std::unexpected(endpoint.error());
  return std::optional<ProviderEndpoint>(std::move(*endpoint));
}

// Counts the sources that run the model and keeps the first. Two enabled providers that both run
// it give a count of 2 and so no answer, rather than whichever is listed first. The returned
// sourceId may point into the document.
std::optional<TaskModelSource> findTaskModelSource(const ModelsStoreState& state, std::string_view modelId,
                                                   ProviderProtocol protocol) noexcept {
  const ModelsStore& d = state.document;
  std::optional<TaskModelSource> found;
  std::size_t sources = 0;
  for (const CustomProviderRecord& p : d.providers) {
    // Passing the provider's own generation makes that comparison hold trivially, leaving the
    // non-zero test and the readiness checks to decide.
    if (p.protocol != protocol || !modelRunsNow(state, p.id, modelId, p.sourceGeneration)) continue;
    if (++sources == 1) found = TaskModelSource{p.id, p.sourceGeneration};
  }
  // modelRunsNow must come first: its true result means the catalog is not null when its protocol
  // is read.
  if (d.hasSorvikSource() && modelRunsNow(state, kSorvikSourceId, modelId, d.sorvik.sourceGeneration) &&
      catalogModelProtocol(*state.catalog, modelId) == protocol) {
    if (++sources == 1) found = TaskModelSource{kSorvikSourceId, d.sorvik.sourceGeneration};
  }
  if (sources != 1) return std::nullopt;
  return found;
}

std::expected<std::optional<ProviderEndpoint>, Error> resolveTaskModelEndpoint(const ModelsStoreState& state,
                                                                             std::string_view modelId,
                                                                             ProviderProtocol protocol) noexcept {
  const std::optional<TaskModelSource> source = findTaskModelSource(state, modelId, protocol);
  if (!source) return std::optional<ProviderEndpoint>{};
  // Goes through modelRunsNow again with the generation just found, so the endpoint is built under
  // the same conditions as for any other caller.
  return resolveModelEndpoint(state, source->sourceId, modelId, source->sourceGeneration);
}

std::expected<std::optional<ProviderEndpoint>, Error> buildExecutionConfig(ModelsStoreState& state) noexcept {
  const ModelsStore& d = state.document;
  if (d.defaultSourceId.empty()) return std::optional<ProviderEndpoint>{};
  if (d.hasSorvikSource() && d.defaultSourceId == kSorvikSourceId) {
    // The default and the built-in source's own record must name the same model. A mismatch, or a
    // catalog that is not ready, means "none" rather than an error.
    if (state.catalog == nullptr || d.defaultModelId != d.sorvik.modelId || !d.sorvik.protocol ||
        d.sorvik.sourceGeneration == 0 || state.catalog->sourceState != kCatalogReady ||
        !catalogHoldsCredential(*state.catalog) ||
        !modelRefMatches(*state.catalog, d.sorvik.principalRef, d.sorvik.modelId)) {
      return std::optional<ProviderEndpoint>{};
    }
    const auto protocol = catalogModelProtocol(*state.catalog, d.sorvik.modelId);
    // The catalog may now list the model under another protocol than the one recorded with the
    // selection; the selection then does not run.
    if (!protocol || *protocol != *d.sorvik.protocol) return std::optional<ProviderEndpoint>{};
    auto endpoint = resolveServiceEndpoint(*state.catalog, state.serviceOrigin, d.sorvik.modelId,
                                           d.sorvik.sourceGeneration);
    // The service's own endpoint failing its checks is the source's fault, not the caller's.
    if (!endpoint) {
      return std::unexpected(endpoint.error() == Error::OutOfMemory ? Error::OutOfMemory : Error::InvalidProvider);
    }
    return std::optional<ProviderEndpoint>(std::move(*endpoint));
  }
  auto selection = resolveDefaultSelection(d);
  if (!selection) return std::optional<ProviderEndpoint>{};
  const CustomProviderRecord* p = findCustomProvider(d, selection->providerId);
  // resolveDefaultSelection looked only at the model's readiness, so the provider's state, key
  // status and enabled flag are tested here, before the credential store is read.
  if (p == nullptr || p->state != ProviderState::ready || p->credentialStatus != CredentialStatus::ready || !p->enabled) {
    return std::optional<ProviderEndpoint>{};
  }
  auto endpoint = resolveCustomProviderEndpoint(state, *selection);
  if (endpoint) return std::optional<ProviderEndpoint>(std::move(*endpoint));
  // Only a definite "no such key" leads to the correction below. Any other failure, such as an
  // unavailable store, does not prove the key is gone, so the document stays unchanged.
  if (endpoint.error() != Error::CredentialNotFound) return std::unexpected(endpoint.error());

  // The key vanished from the credential store: record that, so the views and the next start
  // agree with the credential store.
  // After the commit this names the old document, which the clone then holds until the end.
  const std::string_view providerId = p->id;
  const std::uint64_t providerRevision = p->providerRevision;
  // The change is made on a clone, so a refused mark does not leave the live document half
  // changed.
  auto clone = cloneModelsDocument(d);
  if (!clone) {
    // From here on modelRunsNow answers false for every model of this state.
    state.usable = false;
    return std::optional<ProviderEndpoint>{};
  }
  auto revision = drawChangeToken(state.file.io, d.selectionRevision);
  // Each step runs only if the one before it succeeded, so the token is read only when one was
  // drawn and nothing unmarked is committed. The default is on this provider, which is why
  // markCustomCredentialMissing needs the new selection revision.
  if (!revision || !markCustomCredentialMissing(*clone, providerId, providerRevision, *revision) ||
      !commitModelsStore(state, *clone, false).committed) {
    state.usable = false;
  }
  // The answer is "none" whether or not the correction was committed; a failure shows only in
  // `state.usable`.
  return std::optional<ProviderEndpoint>{};
}

}  // namespace app::models
