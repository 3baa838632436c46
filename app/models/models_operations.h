// The models operations of the custom provider and custom model methods, as the coordinator
// applies them: update or remove a provider, add, replace or remove a model. Each checks its
// request against the current store, edits a copy, draws the new counters, commits, and on
// acceptance republishes the execution configuration and recommits the scheduled tasks. A test
// (kind 3) is not applied here: it starts through startModelTest (model_tests.h).
//
// UI thread only.
#pragma once

#include <cstdint>
#include <expected>
#include <string_view>

#include "app/models/models_coordinator.h"
#include "app/models/models_reply.h"

namespace app::models {

// A model as "add" and "replace" declare it.
struct ModelDefinition {
  std::string_view id;
  std::string_view displayName;
  ModelMetadata metadata;
};

// Id 1 to 256 bytes (FieldEmpty, FieldTooLarge), display name at most 256 (FieldTooLarge), both
// strict UTF-8 (InvalidEncoding), no token limit of 0 (InvalidMetadata).
[[nodiscard]] std::expected<void, Error> validateModelFields(const ModelDefinition& model) noexcept;

enum class ModelsOperationKind : std::uint8_t {
  updateProvider = 1,
  removeProvider = 2,
  testModel = 3,
  addModel = 4,
  replaceModel = 5,
  removeModel = 6,
};

// The tagged request; the texts are borrowed for the call. Which fields a kind reads:
// 1 provider, revision, displayName, endpoint, protocol; 2 provider, revision; 3 provider, model
// id, the three counters; 4 provider, revision, catalog generation, definition; 5 and 6 provider,
// model id (the model named), revision, catalog generation, and for 5 the definition.
struct ModelsOperation {
  ModelsOperationKind kind = ModelsOperationKind::updateProvider;
  std::string_view providerId;
  std::string_view modelId;
  std::uint64_t expectedProviderRevision = 0;
  std::uint64_t expectedSourceGeneration = 0;
  std::uint64_t expectedCatalogGeneration = 0;
  std::string_view displayName;
  std::string_view endpoint;
  ProviderProtocol protocol = ProviderProtocol::openai_responses;
  ModelDefinition definition;
};

// The outcome of one operation; a test answers custom_model_test_unavailable.
[[nodiscard]] ModelsOutcome applyModelsOperation(ModelsCoordinatorState& state, const ModelsOperation& operation) noexcept;

}  // namespace app::models
