// The maker service's catalog as the coordinator takes it in: a fetch begins (state "loading"),
// its result is delivered or its failure reported, or the catalog is cleared (signed out). A
// delivery keeps the store's Sorvik source in step: a catalog for a new principal, or one in
// which the selected model changed protocol, rewrites and commits the Sorvik selection (the
// default moves with it when it followed the source), then republishes the execution
// configuration. A late or foreign delivery (another attempt id or requested generation) is
// released and changes nothing. Every catalog credential is wiped when it is dropped.
//
// Reasons: 0 none, 1 authorization_unavailable, 2 persistence_unavailable, 3 catalog_unavailable,
// 4 catalog_invalid, 5 catalog_too_large, 6 no_models, 7 operation_in_progress, 8
// local_resource_exhausted. UI thread only.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "app/models/models_coordinator.h"

namespace app::models {

struct CatalogModel {
  std::string id;
  std::string displayName;
  ModelMetadata metadata;
  ProviderProtocol protocol = ProviderProtocol::anthropic_messages;
};

// What a fetch produced: the models, the principal it was fetched for, a copy of the access
// credential (wiped when the result is released) and the HTTP status of the answer (200).
struct ModelCatalogResult {
  std::vector<CatalogModel> models;
  std::string principal;
  std::string credential;
  std::uint16_t status = 0;
  bool present = false;
};
void releaseModelCatalogResult(ModelCatalogResult& result) noexcept;

struct CatalogFetchStart {
  bool accepted = false;
  std::uint64_t attemptId = 0;
  std::uint8_t reason = 0;
};

// Refused with 2 when the store is not loaded, 7 while a fetch is in flight, 1 for a principal
// not of 1 to 256 bytes of UTF-8 or a requested generation of 0.
[[nodiscard]] CatalogFetchStart beginCatalogFetch(ModelsCoordinatorState& state, std::string_view principal,
                                                  std::uint64_t requestedGeneration) noexcept;
// Takes the result (always released); 0 when installed, else the reason.
std::uint8_t deliverModelCatalog(ModelsCoordinatorState& state, std::uint64_t attemptId,
                                 std::uint64_t requestedGeneration, ModelCatalogResult& result) noexcept;
void failCatalogFetch(ModelsCoordinatorState& state, std::uint64_t attemptId, std::uint64_t requestedGeneration,
                      std::uint8_t outcome, std::string_view message) noexcept;
// Drops the catalog and its credential (state needs_authentication, reason 1) and withdraws an
// installed built-in configuration. The store's Sorvik source stays.
void clearSorvikCatalog(ModelsCoordinatorState& state) noexcept;

[[nodiscard]] std::string_view catalogStateWord(std::uint8_t state) noexcept;
[[nodiscard]] std::string_view catalogReasonWord(std::uint8_t reason) noexcept;

}  // namespace app::models
