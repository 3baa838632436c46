// Turning the models store's default selection into a concrete endpoint candidate: source id,
// model id, request URL, protocol and credential.
//
// A custom provider is served at its own normalized base URL with the key the credential store
// holds under the provider id. When that key has vanished, buildExecutionConfig corrects the
// store on the spot (provider "configuring"/"missing", its models untested and not ready, the
// default selection cleared under a new selection revision, "models.json" committed) and answers
// "none"; a failure to correct it makes the store unusable rather than leave memory and file
// disagreeing. The maker service's built-in source is served from its catalog (ready, fetched
// for the Sorvik source's principal, listing its model with its protocol) at the service origin.
//
// Credential bytes are held only in ProviderEndpoint::credential and in the read buffer, both
// overwritten with zeros before they are freed. UI thread only.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "app/base/errors.h"
#include "app/models/models_document.h"
#include "app/models/models_file.h"

namespace app::models {

inline constexpr std::size_t kMaxCredentialBytes = 4096;

// The credential is zeroed when the endpoint is released or destroyed; it cannot be copied.
struct ProviderEndpoint {
  std::string sourceId;  // "sorvik", or "custom_provider:" + the provider id
  std::string modelId;
  std::string endpointUrl;
  std::uint64_t sourceGeneration = 0;
  std::string credential;
  ProviderProtocol protocol = ProviderProtocol::openai_responses;
  bool custom = false;

  ProviderEndpoint() = default;
  ProviderEndpoint(const ProviderEndpoint&) = delete;
  ProviderEndpoint& operator=(const ProviderEndpoint&) = delete;
  ProviderEndpoint(ProviderEndpoint&&) noexcept = default;
  ProviderEndpoint& operator=(ProviderEndpoint&&) noexcept = default;
  ~ProviderEndpoint();
};

// Zeroes the credential and frees every text.
void releaseProviderEndpoint(ProviderEndpoint& endpoint) noexcept;

// The limits every execution configuration meets: source id 1 to 144 bytes, model id 1 to 256,
// endpoint URL 1 to 2,048 (each valid UTF-8; FieldEmpty, FieldTooLarge, InvalidEncoding),
// credential 1 to 4,096 bytes (not inspected), generation not 0 (InvalidGeneration).
[[nodiscard]] std::expected<void, Error> validateExecutionConfig(std::string_view sourceId, std::string_view modelId,
                                                                 std::string_view endpointUrl, std::string_view credential,
                                                                 std::uint64_t generation) noexcept;

// The custom selection the default names, when it resolves: exactly one model of that id in the
// provider, and that model ready.
struct ResolvedCustomSelection {
  std::string_view providerId;
  std::string_view modelId;
  std::string_view endpointUrl;
  std::uint64_t providerRevision = 0;
  std::uint64_t sourceGeneration = 0;
  ProviderProtocol protocol = ProviderProtocol::openai_responses;
};
[[nodiscard]] std::optional<ResolvedCustomSelection> resolveDefaultSelection(const ModelsStore& store) noexcept;

// Marks the provider's credential as missing: state configuring, status missing, every model
// untested and not ready; a default selection on it takes `newSelectionRevision` (required then,
// non-zero and new; refused otherwise: InvalidProvider) and is cleared, unless `keepDefault`
// (a key being replaced: the default names the same model again once it passed a test with the
// new key). ProviderNotFound, GenerationMismatch when the provider revision differs.
[[nodiscard]] std::expected<void, Error> markCustomCredentialMissing(ModelsStore& store, std::string_view providerId,
                                                                     std::uint64_t expectedProviderRevision,
                                                                     std::optional<std::uint64_t> newSelectionRevision,
                                                                     bool keepDefault = false) noexcept;

// A candidate from its parts; InvalidSourceCandidate when the provider id (custom: 1 to 128 bytes
// of UTF-8; built-in: none) or the limits above are not met.
[[nodiscard]] std::expected<ProviderEndpoint, Error> buildProviderEndpoint(bool custom, ProviderProtocol protocol,
                                                                           std::string_view modelId,
                                                                           std::string_view endpointUrl,
                                                                           std::uint64_t sourceGeneration,
                                                                           std::string_view credential,
                                                                           std::string_view providerId) noexcept;

// Reads the provider's key and builds its candidate. CredentialStoreUnavailable, InvalidData for
// an id not of the application's form, CredentialNotFound when no key is stored, the read's own
// error, OutOfMemory.
[[nodiscard]] std::expected<ProviderEndpoint, Error> resolveCustomProviderEndpoint(const ModelsStoreState& state,
                                                                                   const ResolvedCustomSelection& selection) noexcept;

// The built-in source's candidate as it must be: the limits above, the source id "sorvik"
// (InconsistentState), a protocol the service serves (UnsupportedProtocol for gemini_native),
// and exactly the service URL of that protocol under `serviceOrigin` (InvalidBaseUrl).
[[nodiscard]] std::expected<void, Error> validateServiceEndpoint(std::string_view sourceId, std::string_view modelId,
                                                                 std::string_view endpointUrl, ProviderProtocol protocol,
                                                                 std::string_view credential, std::uint64_t generation,
                                                                 std::string_view serviceOrigin) noexcept;

struct SorvikCatalogState;

// The built-in source's candidate for a catalog model: the service origin with the protocol's
// path ("/v1/responses", "/v1/messages", "/v1/chat/completions"; gemini_native has none) and
// the catalog's service credential. ModelNotFound; SourceCandidateInvalid without a credential,
// origin or service path; OutOfMemory.
[[nodiscard]] std::expected<ProviderEndpoint, Error> resolveServiceEndpoint(const SorvikCatalogState& catalog,
                                                                            std::string_view serviceOrigin,
                                                                            std::string_view modelId,
                                                                            std::uint64_t sourceGeneration) noexcept;

// Whether a task may run this model now, whatever the default selection is: a custom provider's
// model on an enabled, ready provider with its key stored, found usable at the provider's
// current source generation (which must be `sourceGeneration`); or a model the built-in source's
// loaded catalog lists for the source at that generation.
[[nodiscard]] bool modelRunsNow(const ModelsStoreState& state, std::string_view sourceId, std::string_view modelId,
                                std::uint64_t sourceGeneration) noexcept;

// The candidate of a model that runs now (modelRunsNow); nullopt when it does not, else the
// key read's or the candidate's error.
[[nodiscard]] std::expected<std::optional<ProviderEndpoint>, Error> resolveModelEndpoint(
    const ModelsStoreState& state, std::string_view sourceId, std::string_view modelId,
    std::uint64_t sourceGeneration) noexcept;

// The one source that runs a model of this id and protocol now (modelRunsNow), among every
// enabled provider and the built-in source: what a task knows of its binding after a restart is
// its model id and protocol. None when no source runs it, or when more than one does (which of
// them the task ran on is not known then, and its conversation must not go to another).
struct TaskModelSource {
  std::string_view sourceId;
  std::uint64_t sourceGeneration = 0;
};
[[nodiscard]] std::optional<TaskModelSource> findTaskModelSource(const ModelsStoreState& state, std::string_view modelId,
                                                                 ProviderProtocol protocol) noexcept;

// The candidate (endpoint, protocol, key) of findTaskModelSource's source; nullopt when there is
// none, else the key read's or the candidate's error.
[[nodiscard]] std::expected<std::optional<ProviderEndpoint>, Error> resolveTaskModelEndpoint(
    const ModelsStoreState& state, std::string_view modelId, ProviderProtocol protocol) noexcept;

// The candidate of the default selection; nullopt for "none".
[[nodiscard]] std::expected<std::optional<ProviderEndpoint>, Error> buildExecutionConfig(ModelsStoreState& state) noexcept;

}  // namespace app::models
