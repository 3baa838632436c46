// The fourteen "orvane.models." methods as bridge handlers.
//
// Admission, before the payload is read, in this order: the dispatcher composed and not stopping
// (BridgeStopping), the in-use counter raised (BridgeCallbackCapacity; lowered on every exit), a
// UI connection open (NoConnection) and current (StaleConnection), the request's window that of
// the connection (EventWindowMismatch), the call on the bridge thread (InvalidBridgeThread), the
// payload at most 4096 bytes (InvalidBridgePayload).
// The payload is one object of exactly the method's string members, each once
// (InvalidBridgePayload); "sourceId" is 1 to 144 bytes and "modelId" 1 to 256
// (InvalidBridgePayload); without a models coordinator the call fails with
// DispatcherUnavailable (the selection methods) or RuntimeUnavailable (the provider methods);
// the expected counters are canonical decimal texts (InvalidBridgeId), read in the method's
// order after the whole payload was checked. Then the operation runs and its outcome is the
// models reply. The parsed payload is released before the operation runs; an API key goes from
// the payload to the credential store and is wiped from every copy the method made.
//
// The reset, the catalog refresh and the model test are the application shell's (its models
// front: the test and the catalog fetch run on threads the shell owns); the other operations
// are the coordinator's.
//
// UI thread only.
#pragma once

#include <array>
#include <cstddef>

#include "app/models/models_coordinator.h"
#include "app/models/models_operations.h"
#include "app/tasks/runtime/task_bridge_methods.h"
#include "ui/bridge/bridge_router.h"

namespace app {

// The shell's models front. reset and refreshCatalog answer "orvane.models.resetStore" and
// "orvane.models.refreshCatalog"; runOperation takes every custom provider and custom model
// operation (a test starts its worker there).
struct ModelsFront {
  void* context = nullptr;
  models::ModelsOutcome (*reset)(void* context, std::uint64_t expectedRevision) noexcept = nullptr;
  models::ModelsOutcome (*refreshCatalog)(void* context) noexcept = nullptr;
  models::ModelsOutcome (*runOperation)(void* context, const models::ModelsOperation& operation) noexcept = nullptr;
};

struct ModelsBridgeContext {
  BridgeMethodContext* bridge = nullptr;  // the dispatcher's running state and connection
  models::ModelsCoordinatorState* coordinator = nullptr;  // null: no models coordinator
  const ModelsFront* front = nullptr;  // null: the models front is not installed
  // The thread check: false when the call does not run on the bridge thread (null: not checked).
  bool (*onBridgeThread)(const void* context) noexcept = nullptr;
  const void* threadContext = nullptr;
};

inline constexpr std::size_t kModelsMethodPayloadLimit = 4096;

BridgeMethodReply selectDefaultMethod(ModelsBridgeContext& context, const BridgeMethodRequest& request, char* buffer,
                                      std::size_t capacity) noexcept;
BridgeMethodReply configureSorvikSelectionMethod(ModelsBridgeContext& context, const BridgeMethodRequest& request,
                                                 char* buffer, std::size_t capacity) noexcept;

inline constexpr std::string_view kSelectDefaultMethod = "orvane.models.selectDefault";
inline constexpr std::string_view kConfigureSorvikSelectionMethod = "orvane.models.configureSorvikSelection";

inline constexpr std::size_t kModelsMethodCount = 14;

// Every models method as a dispatcher entry over the context (an error becomes its name), in
// the order of the application's method table.
[[nodiscard]] std::array<ui::bridge::BridgeHandlerEntry, kModelsMethodCount> modelsBridgeEntries(
    ModelsBridgeContext& context) noexcept;

}  // namespace app
