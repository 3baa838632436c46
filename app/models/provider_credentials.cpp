/*
 * Normalizes provider endpoints, and removes a custom provider or replaces its key through copies
 * of the store document that are committed whole. Removal is one commit that drops the record and
 * lists its id for key deletion. Replacement takes two commits with the key write between them:
 * the first marks the credential missing, the second marks it ready under new numbers. The
 * outcomes of a replacement, and a successful removal, pass through finish, which brings the
 * execution config and the scheduled tasks up to date.
 */
#include "app/models/provider_credentials.h"

#include <new>

#include "app/models/endpoint_url.h"
#include "app/models/models_open.h"
#include "app/models/provider_endpoint.h"
#include "platform/json/utf8.h"

namespace app::models {
namespace {

// ASCII letters only, independent of the locale; bytes of multi-byte characters pass unchanged.
char lower(char c) noexcept { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Passes the outcome through untouched after its side effects, so it can end any path. Each effect
// is skipped when its target is not set.
ModelsOutcome finish(ModelsCoordinatorState& state, ModelsOutcome outcome) noexcept {
  if (state.execution.workbench != nullptr && state.execution.slot != nullptr) {
    publishExecutionConfig(state.execution, false, false);
  }
  if (state.store.hooks.persistScheduledTasksWithMasking != nullptr) {
    state.store.hooks.persistScheduledTasksWithMasking(state.store.hooks.context);
  }
  return outcome;
}

// Refusals go through finish too, because a replacement can be refused after its first commit has
// already changed the store. removeCustomProvider returns its refusals directly, since its single
// commit has not gone through at those points.
ModelsOutcome refused(ModelsCoordinatorState& state, std::uint8_t code) noexcept {
  return finish(state, ModelsOutcome{false, code});
}

}  // namespace

// Lower-cases the scheme and authority and keeps the rest byte for byte, as paths may depend on
// case. Providers are compared by this exact text, so two spellings of one host must end up equal.
std::expected<std::string, Error> normalizeProviderEndpoint(ProviderProtocol protocol, std::string_view url) noexcept {
  if (!endpointUrlMatchesProtocol(protocol, url)) return std::unexpected(Error::InvalidBaseUrl);
  const std::size_t scheme = url.find("://");
  if (scheme == std::string_view::npos) return std::unexpected(Error::InvalidBaseUrl);
  const std::size_t authorityStart = scheme + 3;
  const std::size_t authorityEnd = std::min(url.find('/', authorityStart), url.size());
  const std::string_view authority = url.substr(authorityStart, authorityEnd - authorityStart);
  if (authority.empty() || authority.find('%') != std::string_view::npos) return std::unexpected(Error::InvalidBaseUrl);
  std::string_view rest = url.substr(authorityEnd);
  // For this protocol a lone slash means the same as no path, so both forms become one text and
  // count as duplicates.
  if (protocol == ProviderProtocol::gemini_native && rest == "/") rest = {};
  try {
    std::string out;
    out.reserve(authorityEnd + rest.size());
    for (std::size_t i = 0; i < authorityEnd; ++i) out.push_back(lower(url[i]));
    out.append(rest);
    return out;
  } catch (const std::bad_alloc&) {
    return std::unexpected(Error::OutOfMemory);
  }
}

// An id of another form, or a missing callback, gives WriteFailed without reaching the credential
// store. The key's length is not looked at, so callers check it first.
std::expected<void, Error> writeProviderKey(const ProviderCredentialCallbacks& keys, std::string_view providerId,
                                            std::string_view apiKey) noexcept {
  if (!isApplicationProviderId(providerId) || keys.writeSecret == nullptr) return std::unexpected(Error::WriteFailed);
  return keys.writeSecret(keys.context, providerId, apiKey);
}

// The result is a copy of the view, but its models span still points into the store's tables and
// follows their lifetime.
std::optional<ProviderView> findProviderView(std::span<const ProviderView> views, std::string_view providerId) noexcept {
  for (const ProviderView& view : views) {
    if (view.id == providerId) return view;
  }
  return std::nullopt;
}

// Every check comes before the first assignment, so a refusal leaves the record as it was.
std::expected<void, Error> applyCapturedCredential(ModelsStore& copy, std::string_view providerId,
                                                   std::uint64_t expectedProviderRevision,
                                                   std::uint64_t newProviderRevision,
                                                   std::uint64_t newSourceGeneration) noexcept {
  CustomProviderRecord* p = nullptr;
  for (CustomProviderRecord& r : copy.providers) {
    if (r.id == providerId) {
      p = &r;
      break;
    }
  }
  if (p == nullptr) return std::unexpected(Error::ProviderNotFound);
  // A replacement passes the caller's revision here a second time, so it can finish only if
  // marking the credential missing left providerRevision unchanged.
  if (p->providerRevision != expectedProviderRevision) return std::unexpected(Error::GenerationMismatch);
  // Only a record already marked missing can take a new key, and both numbers must really change:
  // a record at revision 7 refuses 0 and 7 but takes 9.
  if (p->credentialStatus != CredentialStatus::missing || newProviderRevision == 0 ||
      newProviderRevision == p->providerRevision || newSourceGeneration == 0 ||
      newSourceGeneration == p->sourceGeneration) {
    return std::unexpected(Error::InvalidProvider);
  }
  p->providerRevision = newProviderRevision;
  // Models tested under the old number stop counting as ready, since readiness holds only for the
  // current source generation.
  p->sourceGeneration = newSourceGeneration;
  p->state = ProviderState::configuring;
  p->credentialStatus = CredentialStatus::ready;
  return {};
}

// The key itself is not deleted here. Its id joins the pending list in the commit that drops the
// record, so the store never loses track of a key without an owner.
ModelsOutcome removeCustomProvider(ModelsCoordinatorState& state, std::string_view providerId,
                                   std::uint64_t expectedProviderRevision) noexcept {
  ModelsStoreState& store = state.store;
  if (!platform::json::isValidUtf8(providerId)) return ModelsOutcome{false, kModelsCustomProviderInvalid};
  if (!store.usable) return ModelsOutcome{false, kModelsPersistenceUnavailable};
  auto copy = cloneModelsDocument(store.document);
  if (!copy) return ModelsOutcome{false, modelsErrorCodeOf(copy.error())};
  auto it = copy->providers.begin();
  while (it != copy->providers.end() && it->id != providerId) ++it;
  if (it == copy->providers.end()) return ModelsOutcome{false, kModelsCustomProviderNotFound};
  if (it->providerRevision != expectedProviderRevision) return ModelsOutcome{false, kModelsGenerationMismatch};
  // With 31 ids listed there is room for this one; with 32 the removal is refused, even if the id
  // is among them.
  if (copy->pendingCredentialDeletions.size() >= kMaxPendingCredentialDeletions) {
    return ModelsOutcome{false, kModelsLimitReached};
  }
  try {
    if (copy->defaultSourceId == providerId) {
      // Drawn before the selection is cleared, and stored after, so the new revision is what
      // remains whatever clearing does to that field.
      auto drawn = drawChangeToken(store.file.io, copy->selectionRevision);
      if (!drawn) return ModelsOutcome{false, kModelsResourceExhausted};
      clearDefaultSelection(*copy);
      copy->selectionRevision = *drawn;
    }
    bool listed = false;
    // Listed by hand, because addPendingCredentialDeletion refuses the id of a present provider
    // and the record is still in the copy. An id already listed is not added twice.
    for (const std::string& id : copy->pendingCredentialDeletions) listed = listed || id == providerId;
    if (!listed) copy->pendingCredentialDeletions.emplace_back(providerId);
    copy->providers.erase(it);
  } catch (const std::bad_alloc&) {
    return ModelsOutcome{false, kModelsResourceExhausted};
  }
  const CommitOutcome done = commitModelsStore(store, *copy, true);
  if (!done.committed) return ModelsOutcome{false, done.reason};
  (void)customProviderView(store.document);
  return finish(state, ModelsOutcome{true, 0});
}

// While the key is being written, the committed record says that the credential is missing. A stop
// at that point therefore never leaves a record that claims to be ready with an uncertain key.
ModelsOutcome replaceCustomProviderCredential(ModelsCoordinatorState& state, std::string_view apiKey,
                                              std::string_view providerId,
                                              std::uint64_t expectedProviderRevision) noexcept {
  ModelsStoreState& store = state.store;
  if (!store.usable) return refused(state, kModelsPersistenceUnavailable);
  if (apiKey.empty() || apiKey.size() > kMaxCredentialBytes) return refused(state, kModelsCustomProviderInvalid);
  if (!store.credentials.present || store.credentials.writeSecret == nullptr) {
    return refused(state, kModelsCaptureUnavailable);
  }
  const IoInterface io = store.file.io;
  {
    auto copy = cloneModelsDocument(store.document);
    if (!copy) return refused(state, kModelsResourceExhausted);
    // Stays empty unless the default names this provider, so replacing another provider's key
    // leaves the selection revision alone.
    std::optional<std::uint64_t> newSelection;
    if (copy->defaultSourceId == providerId) {
      auto drawn = drawChangeToken(io, store.document.selectionRevision);
      if (!drawn) return refused(state, kModelsResourceExhausted);
      newSelection = *drawn;
    }
    // The provider keeps its models and the default keeps naming its model: both serve again
    // once a test passes with the new key.
    if (auto ok = markCustomCredentialMissing(*copy, providerId, expectedProviderRevision, newSelection, true); !ok) {
      return refused(state, modelsErrorCodeOf(ok.error()));
    }
    const CommitOutcome detached = commitModelsStore(store, *copy, false);
    if (!detached.committed) return refused(state, detached.reason);
  }
  (void)customProviderView(store.document);
  // A failed write does not restore the old status: the provider stays committed with its
  // credential missing, and a new replacement has to supply a key.
  if (!writeProviderKey(store.credentials, providerId, apiKey)) return refused(state, kModelsCredentialStoreWriteFailed);
  // The views of the store as committed: a rebuild short of memory leaves none, which says
  // nothing about the provider.
  if (!customProviderView(store.document)) return refused(state, kModelsResourceExhausted);
  const std::optional<ProviderView> view = findProviderView(store.document.providerViews, providerId);
  if (!view) return refused(state, kModelsCustomProviderNotFound);
  // Copied anew, so that the missing status from the first commit is in it;
  // applyCapturedCredential refuses a record without it.
  auto copy = cloneModelsDocument(store.document);
  if (!copy) return refused(state, kModelsResourceExhausted);
  // Both draws start from the numbers now committed, which the new ones must differ from. A failed
  // first draw carries its error into `generation`, so one test covers both and `*revision` may be
  // read below.
  auto revision = drawChangeToken(io, view->providerRevision);
  auto generation = revision ? drawChangeToken(io, view->sourceGeneration) : revision;
  if (!generation) return refused(state, kModelsResourceExhausted);
  if (auto ok = applyCapturedCredential(*copy, providerId, expectedProviderRevision, *revision, *generation); !ok) {
    return refused(state, modelsErrorCodeOf(ok.error()));
  }
  const CommitOutcome done = commitModelsStore(store, *copy, true);
  // If this commit fails, the new key is already stored but the record still reads missing.
  if (!done.committed) return refused(state, done.reason);
  (void)customProviderView(store.document);
  return finish(state, ModelsOutcome{true, 0});
}

}  // namespace app::models
