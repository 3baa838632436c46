// Replacing a custom provider's key, and the endpoint normalisation of the provider methods.
//
// replaceCustomProviderCredential commits twice: first the provider without its old key
// ("configuring"/"missing", its models untested, a default selection on it kept under a new
// selection revision), then, once the new key is written, the provider with it
// ("configuring"/"ready", a new provider revision and source generation), so its models must be
// tested again before it can serve runs; the first passing test makes the kept default resolve
// again. A failed key write leaves the first commit standing.
// The execution configuration is republished on every path.
//
// UI thread only.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "app/models/models_coordinator.h"
#include "app/models/models_reply.h"

namespace app::models {

// The URL as the store keeps it: a complete request URL of the protocol (else InvalidBaseUrl),
// scheme and authority lower-cased, a gemini_native URL's lone "/" after the authority dropped;
// an authority with "%" is refused. OutOfMemory.
[[nodiscard]] std::expected<std::string, Error> normalizeProviderEndpoint(ProviderProtocol protocol,
                                                                          std::string_view url) noexcept;

// Writes the key under an id of the application's form (else WriteFailed, the store untouched).
[[nodiscard]] std::expected<void, Error> writeProviderKey(const ProviderCredentialCallbacks& keys,
                                                          std::string_view providerId, std::string_view apiKey) noexcept;

// A copy of the view of the provider with that id among `views`, or none. The copy points into
// the store the views were built from, so it lasts only while that store is unchanged.
[[nodiscard]] std::optional<ProviderView> findProviderView(std::span<const ProviderView> views,
                                                           std::string_view providerId) noexcept;

// The provider takes its new key: it must exist (ProviderNotFound) at the expected revision
// (GenerationMismatch) with its key missing, and both new counters must be non-zero and new
// (InvalidProvider); it becomes "configuring"/"ready".
[[nodiscard]] std::expected<void, Error> applyCapturedCredential(ModelsStore& copy, std::string_view providerId,
                                                                 std::uint64_t expectedProviderRevision,
                                                                 std::uint64_t newProviderRevision,
                                                                 std::uint64_t newSourceGeneration) noexcept;

// Removes a provider at its expected revision (custom_provider_not_found, generation_mismatch;
// local_resource_exhausted with 32 deletions pending): its id is listed for deletion, a default
// on it cleared under a new selection revision, the store committed, and the sweep then deletes
// its key. The execution configuration is republished when accepted.
[[nodiscard]] ModelsOutcome removeCustomProvider(ModelsCoordinatorState& state, std::string_view providerId,
                                                 std::uint64_t expectedProviderRevision) noexcept;

[[nodiscard]] ModelsOutcome replaceCustomProviderCredential(ModelsCoordinatorState& state, std::string_view apiKey,
                                                            std::string_view providerId,
                                                            std::uint64_t expectedProviderRevision) noexcept;

}  // namespace app::models
