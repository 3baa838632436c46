/*
 * Builds a new provider in steps that each work on a copy of the store document and take effect
 * only when that copy is committed. The small functions check fields or edit a copy;
 * insertProviderRecord runs them in order, with the key written between its two commits. From the
 * first commit on, the new id is in the pending list, and that entry is what lets a failed
 * creation be cleaned up.
 */
#include "app/models/provider_creation.h"

#include <new>
#include <string>

#include "app/models/endpoint_url.h"
#include "app/models/models_open.h"
#include "app/models/provider_credentials.h"
#include "platform/json/utf8.h"

namespace app::models {
namespace {

// FieldEmpty, FieldTooLarge, InvalidEncoding: the first rule the text breaks.
std::expected<void, Error> checkText(std::string_view text, std::size_t max) noexcept {
  if (text.empty()) return std::unexpected(Error::FieldEmpty);
  // Sizes are bytes, not characters: 256 bytes hold only 128 two-byte letters.
  if (text.size() > max) return std::unexpected(Error::FieldTooLarge);
  if (!platform::json::isValidUtf8(text)) return std::unexpected(Error::InvalidEncoding);
  return {};
}

ModelsOutcome refused(std::uint8_t code) noexcept { return ModelsOutcome{false, code}; }

// Takes no id, since the pending list in the store names what to delete. It is therefore of use
// only after the commit that lists the new id.
void sweep(ModelsCoordinatorState& state) noexcept { drainPendingCredentialDeletions(state.store); }

}  // namespace

std::expected<void, Error> validateProviderFields(const ProviderDescription& d) noexcept {
  if (auto name = checkText(d.displayName, 256); !name) return name;
  if (auto url = checkText(d.endpoint, 2048); !url) return url;
  if (!endpointUrlMatchesProtocol(d.protocol, d.endpoint)) return std::unexpected(Error::InvalidBaseUrl);
  return {};
}

std::expected<void, Error> addPendingCredentialDeletion(ModelsStore& copy, std::string_view id) noexcept {
  // The id of a present provider is refused because listing it would mark a key still in use for
  // deletion. A full list gives InvalidProvider too, which insertProviderRecord reports as code 2,
  // not 6.
  if (id.empty() || id.size() > 128 || findCustomProvider(copy, id) != nullptr ||
      copy.pendingCredentialDeletions.size() >= kMaxPendingCredentialDeletions) {
    return std::unexpected(Error::InvalidProvider);
  }
  for (const std::string& listed : copy.pendingCredentialDeletions) {
    if (listed == id) return std::unexpected(Error::InvalidProvider);
  }
  try {
    copy.pendingCredentialDeletions.emplace_back(id);
  } catch (const std::bad_alloc&) {
    return std::unexpected(Error::OutOfMemory);
  }
  return {};
}

std::expected<void, Error> appendProviderRecord(ModelsStore& copy, std::string_view id, const ProviderDescription& d,
                                                std::uint64_t providerRevision, std::uint64_t sourceGeneration,
                                                std::uint64_t catalogGeneration) noexcept {
  // Checked before the fields, so a ninth provider gets Capacity even when its description is
  // invalid as well.
  if (copy.providers.size() >= kMaxCustomProviders) return std::unexpected(Error::Capacity);
  if (!validateProviderFields(d) || providerRevision == 0 || sourceGeneration == 0 || catalogGeneration == 0) {
    return std::unexpected(Error::InvalidProvider);
  }
  for (const CustomProviderRecord& p : copy.providers) {
    // Both must match: one endpoint may be used under two protocols. The texts are compared byte
    // for byte, so the endpoint has to arrive normalized.
    if (p.protocol == d.protocol && p.normalizedBaseUrl == d.endpoint) return std::unexpected(Error::InvalidProvider);
    // The first test matters because two empty optionals compare equal; without it a second
    // provider of no built-in kind would be refused.
    if (d.builtinKind && p.builtinProviderId == d.builtinKind) return std::unexpected(Error::InvalidProvider);
  }
  if (id.empty() || id.size() > 128 || findCustomProvider(copy, id) != nullptr) {
    return std::unexpected(Error::InvalidProvider);
  }
  try {
    // Filled apart from the list, so running out of memory while copying a text leaves no
    // half-filled record in it.
    CustomProviderRecord r;
    r.id.assign(id);
    r.displayName.assign(d.displayName);
    r.normalizedBaseUrl.assign(d.endpoint);
    r.providerRevision = providerRevision;
    r.sourceGeneration = sourceGeneration;
    r.catalogGeneration = catalogGeneration;
    r.builtinProviderId = d.builtinKind;
    r.protocol = d.protocol;
    r.state = ProviderState::configuring;
    r.credentialStatus = CredentialStatus::ready;
    r.enabled = true;
    copy.providers.push_back(std::move(r));
  } catch (const std::bad_alloc&) {
    return std::unexpected(Error::OutOfMemory);
  }
  return {};
}

ModelsOutcome insertProviderRecord(ModelsCoordinatorState& state, std::string_view apiKey,
                                   const ProviderDescription& d, std::string* createdId) noexcept {
  ModelsStoreState& store = state.store;
  if (!store.usable) return refused(kModelsPersistenceUnavailable);
  if (!validateProviderFields(d) || apiKey.empty() || apiKey.size() > kMaxCredentialBytes) {
    return refused(kModelsCustomProviderInvalid);
  }
  const ProviderCredentialCallbacks& keys = store.credentials;
  // deleteSecret is required although it is not called here: a creation that fails after the key
  // is written needs a way to delete it.
  if (!keys.present || keys.newProviderId == nullptr || keys.writeSecret == nullptr || keys.deleteSecret == nullptr) {
    return refused(kModelsCaptureUnavailable);
  }
  auto id = keys.newProviderId(keys.context);
  if (!id || !isApplicationProviderId(*id)) return refused(kModelsCredentialStoreWriteFailed);

  // 1. The id is listed for deletion before any key exists under it.
  {
    auto copy = cloneModelsDocument(store.document);
    if (!copy) return refused(modelsErrorCodeOf(copy.error()));
    if (auto ok = addPendingCredentialDeletion(*copy, *id); !ok) return refused(modelsErrorCodeOf(ok.error()));
    const CommitOutcome listed = commitModelsStore(store, *copy, false);
    // No sweep, as no key has been written yet.
    if (!listed.committed) return refused(listed.reason);
  }
  // 2. The key.
  if (!writeProviderKey(keys, *id, apiKey)) {
    sweep(state);
    return refused(kModelsCredentialStoreWriteFailed);
  }
  // 3. The record, and the pending entry gone, in one commit.
  auto copy = cloneModelsDocument(store.document);
  // A fresh copy, because the pending entry made by the first commit has to be in it for the
  // removal below.
  if (!copy) {
    sweep(state);
    return refused(modelsErrorCodeOf(copy.error()));
  }
  const IoInterface io = store.file.io;
  // Each draw is handed the value before it. A failed draw passes its error down the chain, so
  // testing the last one covers all three.
  auto revision = drawChangeToken(io, 0);
  auto source = revision ? drawChangeToken(io, *revision) : revision;
  auto catalog = source ? drawChangeToken(io, *source) : source;
  if (!catalog) {
    sweep(state);
    return refused(kModelsResourceExhausted);
  }
  if (auto ok = appendProviderRecord(*copy, *id, d, *revision, *source, *catalog); !ok) {
    sweep(state);
    return refused(modelsErrorCodeOf(ok.error()));
  }
  // The entry must leave in the same commit that adds the record; otherwise the store would list
  // the key of a present provider for deletion.
  if (!removePendingCredentialDeletion(*copy, *id)) {
    sweep(state);
    return refused(kModelsCustomProviderInvalid);
  }
  const CommitOutcome done = commitModelsStore(store, *copy, true);
  if (!done.committed) {
    // Read again, because the commit gets the whole store state and the earlier check of `usable`
    // may no longer hold.
    if (store.usable) sweep(state);
    return refused(done.reason);
  }
  (void)customProviderView(store.document);
  // The provider is committed by now, so the outcome stays accepted whatever happens to the
  // reported id.
  if (createdId != nullptr) {
    try {
      *createdId = std::move(*id);
    } catch (...) {
    }
  }
  return ModelsOutcome{true, 0};
}

}  // namespace app::models
