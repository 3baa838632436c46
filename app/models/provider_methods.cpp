/*
 * Turns a provider's base URL into a request endpoint and applies provider changes to the models
 * store. A base URL change clones the document, checks the revision on the clone, builds the
 * endpoint for the preset's protocol and, if it differs, draws new counters, edits the clone and
 * commits it. The edit draws nothing itself: its caller passes the new revisions, and it refuses
 * those a change needs but lacks as well as those it must not have. Creation first looks for a
 * record of the same preset, then hands the built endpoint on for insertion.
 */
#include "app/models/provider_methods.h"

#include <new>

#include "app/models/endpoint_url.h"
#include "app/models/models_open.h"
#include "app/models/provider_creation.h"
#include "app/models/provider_credentials.h"

namespace app::models {
namespace {

constexpr std::size_t kMaxEndpointBytes = 2048;

ModelsOutcome refused(std::uint8_t code) noexcept { return ModelsOutcome{false, code}; }

// An empty defaultSourceId stands for no default selection. Without the emptiness check an empty
// providerId would equal it and pass for the default's source.
bool isDefaultSelectionSource(const ModelsStore& store, std::string_view providerId) noexcept {
  return !store.defaultSourceId.empty() && store.defaultSourceId == providerId;
}

// The pointer leads into store.providers, so it holds only while that vector is not resized or
// replaced.
CustomProviderRecord* findMutable(ModelsStore& store, std::string_view id) noexcept {
  for (CustomProviderRecord& p : store.providers) {
    if (p.id == id) return &p;
  }
  return nullptr;
}

std::string_view pathOfProtocol(ProviderProtocol protocol) noexcept {
  switch (protocol) {
    case ProviderProtocol::openai_responses:
      return "/responses";
    case ProviderProtocol::anthropic_messages:
      return "/v1/messages";
    case ProviderProtocol::openai_chat_completions:
      return "/chat/completions";
    case ProviderProtocol::gemini_native:
      // The empty path leaves the base URL itself, less its trailing slashes, as the endpoint.
      return {};
  }
  return {};
}

}  // namespace

// The providers' public addresses. No test contacts them: tests give loopback base URLs.
const std::array<BuiltinProviderDescriptor, 4> kBuiltinProviders = {{
    {"deepseek", "DeepSeek", "https://api.deepseek.com", "https://platform.deepseek.com/api_keys",
     "https://api-docs.deepseek.com/", BuiltinProviderId::deepseek, ProviderProtocol::openai_chat_completions},
    {"kimi", "Kimi", "https://api.moonshot.cn/v1", "https://platform.moonshot.cn/console/api-keys",
     "https://platform.moonshot.cn/docs", BuiltinProviderId::kimi, ProviderProtocol::openai_chat_completions},
    {"minimax", "MiniMax", "https://api.minimaxi.com/anthropic",
     "https://platform.minimaxi.com/user-center/basic-information/interface-key",
     "https://platform.minimaxi.com/document/introduction", BuiltinProviderId::minimax,
     ProviderProtocol::anthropic_messages},
    {"glm", "智谱 GLM", "https://open.bigmodel.cn/api/paas/v4", "https://open.bigmodel.cn/usercenter/apikeys",
     "https://docs.bigmodel.cn/", BuiltinProviderId::glm, ProviderProtocol::openai_chat_completions},
}};

const BuiltinProviderDescriptor* findBuiltinProvider(std::string_view id) noexcept {
  for (const BuiltinProviderDescriptor& d : kBuiltinProviders) {
    if (d.id == id) return &d;
  }
  return nullptr;
}

const BuiltinProviderDescriptor& builtinProvider(BuiltinProviderId kind) noexcept {
  // Indexing relies on each kind's value being its row's position. The mask keeps the index within
  // the four rows: a value of 5 would read row 1, not memory past the array.
  return kBuiltinProviders[static_cast<std::size_t>(kind) & 3];
}

std::expected<std::string, Error> buildProviderEndpoint(ProviderProtocol protocol, std::string_view baseUrl) noexcept {
  // The base URL is checked as given, so one that is too long merely through its trailing slashes
  // is refused, although the stripped form would fit.
  if (!validateProviderBaseUrl(baseUrl)) return std::unexpected(Error::InvalidBaseUrl);
  while (!baseUrl.empty() && baseUrl.back() == '/') baseUrl.remove_suffix(1);
  const std::string_view path = pathOfProtocol(protocol);
  // The limit covers the joined URL. "/chat/completions" takes 17 bytes, which leaves at most
  // 2,031 for the stripped base URL.
  if (baseUrl.size() + path.size() > kMaxEndpointBytes) return std::unexpected(Error::InvalidBaseUrl);
  // The function is noexcept, so a bad_alloc that got out of the string work would end the
  // process; here it becomes an error value.
  try {
    std::string joined;
    joined.reserve(baseUrl.size() + path.size());
    joined.append(baseUrl).append(path);
    return normalizeProviderEndpoint(protocol, joined);
  } catch (const std::bad_alloc&) {
    return std::unexpected(Error::OutOfMemory);
  }
}

void refreshProviderState(CustomProviderRecord& p) noexcept {
  bool anyReady = false;
  for (CustomModelRecord& m : p.models) {
    if (m.testStatus == ModelTestStatus::testing) m.testStatus = ModelTestStatus::failed;
    // Generation 0 means not ready. Without the first test a provider at source generation 0 would
    // match an untested model, 0 == 0, and count as ready. The loop has no early exit because
    // later models may still need their "testing" status settled.
    anyReady = anyReady || (m.readySourceGeneration != 0 && m.readySourceGeneration == p.sourceGeneration);
  }
  if (!p.enabled) {
    p.state = ProviderState::disabled;
  } else if (p.credentialStatus == CredentialStatus::ready) {
    p.state = anyReady ? ProviderState::ready : ProviderState::configuring;
  } else {
    p.state = ProviderState::configuring;
  }
}

std::expected<void, Error> applyProviderUpdate(ModelsStore& copy, const ProviderUpdate& u,
                                               std::uint64_t newProviderRevision,
                                               std::optional<std::uint64_t> newSourceGeneration,
                                               std::optional<std::uint64_t> newSelectionRevision) noexcept {
  const ProviderDescription fields{u.displayName, u.endpoint, std::nullopt, u.protocol};
  if (!validateProviderFields(fields)) return std::unexpected(Error::InvalidProvider);
  CustomProviderRecord* p = findMutable(copy, u.providerId);
  if (p == nullptr) return std::unexpected(Error::ProviderNotFound);
  if (p->providerRevision != u.expectedProviderRevision) return std::unexpected(Error::GenerationMismatch);
  // A new protocol counts as an endpoint change even if the URL text stays the same, so the model
  // tests are forgotten then too.
  const bool endpointChanges = p->protocol != u.protocol || p->normalizedBaseUrl != u.endpoint;
  for (const CustomProviderRecord& other : copy.providers) {
    // The record itself is skipped; otherwise a mere rename would collide with its own endpoint.
    if (&other != p && other.protocol == u.protocol && other.normalizedBaseUrl == u.endpoint) {
      return std::unexpected(Error::InvalidProvider);
    }
  }
  if (newProviderRevision == 0 || newProviderRevision == u.expectedProviderRevision) {
    return std::unexpected(Error::InvalidProvider);
  }
  // From here to the end of the checks the counters must fit the change: a moved endpoint needs a
  // new source generation, plus a new selection revision if the default names this provider; a
  // rename takes neither. Nothing has been written yet, so a refusal leaves the copy intact.
  if (endpointChanges) {
    if (!newSourceGeneration || *newSourceGeneration == 0 || *newSourceGeneration == p->sourceGeneration) {
      return std::unexpected(Error::InvalidProvider);
    }
    if (isDefaultSelectionSource(copy, p->id)) {
      if (!newSelectionRevision || *newSelectionRevision == 0 || *newSelectionRevision == copy.selectionRevision) {
        return std::unexpected(Error::InvalidProvider);
      }
    } else if (newSelectionRevision) {
      return std::unexpected(Error::InvalidProvider);
    }
  } else if (newSourceGeneration || newSelectionRevision) {
    return std::unexpected(Error::InvalidProvider);
  }
  try {
    // Both strings are allocated before either is swapped in. Swapping does not allocate, so
    // running out of memory on the second one still leaves the old name and the old URL together.
    std::string name(u.displayName);
    std::string endpoint(u.endpoint);
    p->displayName.swap(name);
    p->normalizedBaseUrl.swap(endpoint);
  } catch (const std::bad_alloc&) {
    return std::unexpected(Error::OutOfMemory);
  }
  p->protocol = u.protocol;
  p->providerRevision = newProviderRevision;
  if (endpointChanges) {
    p->state = ProviderState::configuring;
    for (CustomModelRecord& m : p->models) {
      m.testStatus = ModelTestStatus::untested;
      m.readySourceGeneration = 0;
    }
    p->sourceGeneration = *newSourceGeneration;
    if (newSelectionRevision) {
      clearDefaultSelection(copy);
      copy.selectionRevision = *newSelectionRevision;
    }
  } else {
    refreshProviderState(*p);
  }
  return {};
}

ModelsOutcome createBuiltinProvider(ModelsCoordinatorState& state, std::string_view apiKey, BuiltinProviderId kind,
                                    std::string_view baseUrl) noexcept {
  // The duplicate check comes before the key is passed on, so a second record of a preset is
  // refused without its key being stored.
  for (const CustomProviderRecord& p : state.store.document.providers) {
    if (p.builtinProviderId == kind) return refused(kModelsCustomProviderInvalid);
  }
  const BuiltinProviderDescriptor& row = builtinProvider(kind);
  auto endpoint = buildProviderEndpoint(row.protocol, baseUrl);
  if (!endpoint) return refused(kModelsCustomProviderInvalid);
  const ProviderDescription description{row.displayName, *endpoint, kind, row.protocol};
  const ModelsOutcome outcome = insertProviderRecord(state, apiKey, description);
  // A new provider has no tested model yet, so nothing that runs changes.
  if (outcome.accepted) persistScheduledTasksAfterModelsChange(state.store);
  return outcome;
}

ModelsOutcome updateBuiltinProviderBaseUrl(ModelsCoordinatorState& state, std::string_view providerId,
                                           std::uint64_t expectedProviderRevision, std::string_view baseUrl) noexcept {
  ModelsStoreState& store = state.store;
  if (!store.usable) return refused(kModelsPersistenceUnavailable);
  auto copy = cloneModelsDocument(store.document);
  if (!copy) return refused(modelsErrorCodeOf(copy.error()));
  const CustomProviderRecord* p = findCustomProvider(*copy, providerId);
  if (p == nullptr) return refused(kModelsCustomProviderNotFound);
  if (p->providerRevision != expectedProviderRevision) return refused(kModelsGenerationMismatch);
  if (!p->builtinProviderId) return refused(kModelsCustomProviderInvalid);
  const BuiltinProviderDescriptor& row = builtinProvider(*p->builtinProviderId);
  auto endpoint = buildProviderEndpoint(row.protocol, baseUrl);
  if (!endpoint) return refused(kModelsCustomProviderInvalid);
  // Compared after normalisation, so other letter case in the host or extra slashes make no
  // change: no counter is drawn and no commit made, but the hooks below still run.
  if (*endpoint != p->normalizedBaseUrl) {
    const IoInterface io = store.file.io;
    auto revision = drawChangeToken(io, expectedProviderRevision);
    // If the first draw failed, its error is carried into `source`, so the single check below
    // covers both draws.
    auto source = revision ? drawChangeToken(io, p->sourceGeneration) : revision;
    if (!source) return refused(kModelsResourceExhausted);
    std::optional<std::uint64_t> selection;
    // Drawn just for the default's source, because applyProviderUpdate refuses a selection
    // revision given for another provider.
    if (isDefaultSelectionSource(*copy, providerId)) {
      auto drawn = drawChangeToken(io, copy->selectionRevision);
      if (!drawn) return refused(kModelsResourceExhausted);
      selection = *drawn;
    }
    // The update holds views, so `endpoint` has to stay alive until applyProviderUpdate has copied
    // it.
    const ProviderUpdate update{providerId, expectedProviderRevision, row.displayName, *endpoint, row.protocol};
    if (auto ok = applyProviderUpdate(*copy, update, *revision, *source, selection); !ok) {
      return refused(modelsErrorCodeOf(ok.error()));
    }
    const CommitOutcome done = commitModelsStore(store, *copy, true);
    if (!done.committed) return refused(done.reason);
    (void)customProviderView(store.document);
  }
  runModelsStoreHooks(store);
  return ModelsOutcome{true, 0};
}

}  // namespace app::models
