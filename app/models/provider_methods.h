// The provider operations behind "orvane.models.builtinProviders.create",
// "orvane.models.builtinProviders.updateBaseUrl" and "orvane.models.customProviders.update": the
// four built-in provider presets, the base URL rule and the endpoint built from it, and the
// provider update on a store copy.
//
// Every mutation works on a copy of the store and commits it; a refusal leaves the store, the
// file and the execution configuration as they were. An endpoint change sends the provider back
// to "configuring", forgets every model test and clears a default selection that named it
// (under a new selection revision). Two providers never end with one protocol and endpoint.
//
// UI thread only.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "app/models/models_coordinator.h"
#include "app/models/models_reply.h"

namespace app::models {

// One built-in provider: its id word, the name shown, the protocol it speaks, its public API
// base URL and the two pages the settings link to. Kept in preset order (the kind's value).
struct BuiltinProviderDescriptor {
  std::string_view id;
  std::string_view displayName;
  std::string_view defaultBaseUrl;
  std::string_view apiKeyUrl;
  std::string_view documentationUrl;
  BuiltinProviderId kind;
  ProviderProtocol protocol;
};
extern const std::array<BuiltinProviderDescriptor, 4> kBuiltinProviders;

// The preset of an id word, compared byte for byte ("DeepSeek" is none).
[[nodiscard]] const BuiltinProviderDescriptor* findBuiltinProvider(std::string_view id) noexcept;
[[nodiscard]] const BuiltinProviderDescriptor& builtinProvider(BuiltinProviderId kind) noexcept;

// The protocol's request URL under a base URL: every trailing "/" dropped, the protocol's path
// appended ("/responses", "/v1/messages", "/chat/completions", nothing for gemini_native), the
// result at most 2,048 bytes and normalised (scheme and authority lower-cased). InvalidBaseUrl,
// OutOfMemory. (The overload of provider_endpoint.h builds a whole endpoint candidate instead.)
[[nodiscard]] std::expected<std::string, Error> buildProviderEndpoint(ProviderProtocol protocol,
                                                                      std::string_view baseUrl) noexcept;

// "testing" models become "failed"; the state follows the enabled flag, the key and whether a
// model is ready for the current source generation.
void refreshProviderState(CustomProviderRecord& provider) noexcept;

struct ProviderUpdate {
  std::string_view providerId;
  std::uint64_t expectedProviderRevision = 0;
  std::string_view displayName;
  std::string_view endpoint;
  ProviderProtocol protocol = ProviderProtocol::openai_responses;
};

// The update on a copy. InvalidProvider (fields refused, another provider with that protocol and
// endpoint, a new revision of 0 or the expected one, new counters given where they must not be
// or missing where they must), ProviderNotFound, GenerationMismatch, OutOfMemory.
[[nodiscard]] std::expected<void, Error> applyProviderUpdate(ModelsStore& copy, const ProviderUpdate& update,
                                                             std::uint64_t newProviderRevision,
                                                             std::optional<std::uint64_t> newSourceGeneration,
                                                             std::optional<std::uint64_t> newSelectionRevision) noexcept;

// One record per preset (a second is custom_provider_invalid), its endpoint from the base URL,
// then the creation with the key; the scheduled tasks are recommitted when accepted.
[[nodiscard]] ModelsOutcome createBuiltinProvider(ModelsCoordinatorState& state, std::string_view apiKey,
                                                  BuiltinProviderId kind, std::string_view baseUrl) noexcept;

// A built-in provider's new base URL (custom_provider_not_found, generation_mismatch, then
// custom_provider_invalid for a custom provider or an endpoint that cannot be built); an
// unchanged endpoint is accepted without a write. Accepted calls republish.
[[nodiscard]] ModelsOutcome updateBuiltinProviderBaseUrl(ModelsCoordinatorState& state, std::string_view providerId,
                                                         std::uint64_t expectedProviderRevision,
                                                         std::string_view baseUrl) noexcept;

}  // namespace app::models
