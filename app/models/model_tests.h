// The custom model test as the coordinator sees it: startModelTest marks the model "testing"
// and hands out the request (a new attempt id, the counters it was started under, and the
// provider endpoint with the provider's key, which whoever frees it zeroes); finishModelTest
// takes the outcome back on the UI thread: "connected" (ready for the provider's current source
// generation) or "failed", the provider state recomputed. An outcome whose counters no longer
// match is refused with generation_mismatch and the model stays "testing" until the store is
// next opened. The call to the provider itself runs elsewhere, on a worker thread.
//
// UI thread only.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "app/models/models_coordinator.h"
#include "app/models/models_reply.h"
#include "app/models/provider_endpoint.h"

namespace app::models {

struct ModelTestReference {
  std::string_view providerId;
  std::string_view modelId;
  std::uint64_t providerRevision = 0;
  std::uint64_t sourceGeneration = 0;
  std::uint64_t catalogGeneration = 0;
};

struct ModelTestRequest {
  std::uint64_t attemptId = 0;
  std::string providerId;
  std::string modelId;
  std::uint64_t providerRevision = 0;
  std::uint64_t sourceGeneration = 0;
  std::uint64_t catalogGeneration = 0;
  ProviderEndpoint endpoint;  // its credential zeroed on release
};

struct ModelTestStart {
  ModelsOutcome outcome;
  std::optional<ModelTestRequest> request;
};

// custom_model_test_unavailable (11) unless the provider exists under those counters with its
// key ready, enabled, with exactly one model of that id, and its key can be read; the common
// refusals (7 not loaded, a model already testing 2); local_resource_exhausted without random.
[[nodiscard]] ModelTestStart startModelTest(ModelsCoordinatorState& state, const ModelTestReference& reference) noexcept;

// A failed test keeps `failure` (when given) as the state's last test failure; a passing one
// forgets a failure kept for that model.
[[nodiscard]] ModelsOutcome finishModelTest(ModelsCoordinatorState& state, const ModelTestReference& reference,
                                            bool succeeded, const ModelTestFailure* failure = nullptr) noexcept;

// The kept failure of this model when it still applies: the model failed its test under the
// provider's current source generation.
[[nodiscard]] const ModelTestFailure* modelTestFailure(const ModelsCoordinatorState& state, std::string_view providerId,
                                                       std::string_view modelId) noexcept;

}  // namespace app::models
