// The selection operations behind "orvane.models.selectDefault" and
// "orvane.models.configureSorvikSelection", after their arguments were read: the checks in
// their fixed order, the store copy edited and committed (with the pending-deletion sweep), and
// on acceptance the execution configuration republished. A call that finds the selection as
// asked is accepted without a write. Refusals answer a ModelsErrorCode (models_reply.h).
//
// UI thread only.
#pragma once

#include <cstdint>
#include <string_view>

#include "app/models/models_coordinator.h"
#include "app/models/models_reply.h"

namespace app::models {

// The mutations on a store copy. selectCustomDefault: InvalidProvider (a selection revision of 0
// or the store's own, a provider not ready, a model not ready), ProviderNotFound,
// GenerationMismatch (another provider revision), ModelNotFound, OutOfMemory.
[[nodiscard]] std::expected<void, Error> selectCustomDefault(ModelsStore& copy, std::string_view providerId,
                                                             std::uint64_t expectedProviderRevision,
                                                             std::string_view modelId,
                                                             std::uint64_t newSelectionRevision) noexcept;
// InvalidData without a Sorvik selection or with a selection revision of 0 or the store's own.
[[nodiscard]] std::expected<void, Error> selectSorvikDefault(ModelsStore& copy, std::uint64_t newSelectionRevision) noexcept;

struct SelectDefaultRequest {
  std::string_view sourceId;
  std::string_view modelId;
  std::uint64_t expectedSourceGeneration = 0;
  std::uint64_t expectedSelectionRevision = 0;
  std::uint64_t expectedCatalogGeneration = 0;
};
[[nodiscard]] ModelsOutcome selectDefaultModel(ModelsCoordinatorState& state, const SelectDefaultRequest& request) noexcept;

struct SorvikSelectionRequest {
  std::string_view sourceId;
  std::string_view modelId;
  std::uint64_t expectedSorvikSelectionRevision = 0;
  std::uint64_t expectedCatalogGeneration = 0;
};
[[nodiscard]] ModelsOutcome configureSorvikSelection(ModelsCoordinatorState& state,
                                                     const SorvikSelectionRequest& request) noexcept;

}  // namespace app::models
