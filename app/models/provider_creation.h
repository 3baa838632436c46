// Creating a provider together with its API key, so that no failure and no crash leaves a key
// in the credential store that no record owns: the new id is first committed to "models.json"
// as a pending credential deletion, then the key is written under it, then the record is
// appended and the pending entry removed in one commit. A failure after the first commit runs
// the sweep, which deletes the key (if any) and only then the pending entry.
//
// UI thread only.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>

#include "app/models/models_coordinator.h"
#include "app/models/models_reply.h"

namespace app::models {

struct ProviderDescription {
  std::string_view displayName;
  std::string_view endpoint;  // the normalized base URL of the protocol
  std::optional<BuiltinProviderId> builtinKind;
  ProviderProtocol protocol = ProviderProtocol::openai_responses;
};

// Display name 1 to 256 bytes and endpoint 1 to 2,048 bytes of UTF-8, the endpoint a complete
// request URL of the protocol. The first rule broken, name first: FieldEmpty, FieldTooLarge,
// InvalidEncoding, then InvalidBaseUrl.
[[nodiscard]] std::expected<void, Error> validateProviderFields(const ProviderDescription& description) noexcept;

// Lists `id` for deletion: 1 to 128 bytes, not a provider's id, not listed yet, fewer than 32
// listed (InvalidProvider); OutOfMemory.
[[nodiscard]] std::expected<void, Error> addPendingCredentialDeletion(ModelsStore& copy, std::string_view id) noexcept;

// Appends the new record (state configuring, credential ready, enabled, no models). Capacity
// past 8 providers; InvalidProvider for invalid fields, a zero counter, an id in use, or a
// provider of the same protocol and endpoint (or a second built-in of one kind); OutOfMemory.
[[nodiscard]] std::expected<void, Error> appendProviderRecord(ModelsStore& copy, std::string_view id,
                                                              const ProviderDescription& description,
                                                              std::uint64_t providerRevision,
                                                              std::uint64_t sourceGeneration,
                                                              std::uint64_t catalogGeneration) noexcept;

// The whole creation; the created id is reported through `createdId` when given.
[[nodiscard]] ModelsOutcome insertProviderRecord(ModelsCoordinatorState& state, std::string_view apiKey,
                                                 const ProviderDescription& description,
                                                 std::string* createdId = nullptr) noexcept;

}  // namespace app::models
