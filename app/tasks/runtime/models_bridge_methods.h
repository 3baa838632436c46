// The fourteen "orvane.models." methods as bridge handlers, one entry each in the order of the
// application's method table (modelsBridgeEntries); the two selection methods can also be called
// on their own.
//
// Admission, before the payload is read, in this order: the dispatcher composed and not stopping
// (BridgeStopping), the in-use counter raised (BridgeCallbackCapacity; lowered on every exit), a
// UI connection open (NoConnection) and current (StaleConnection), the request's window that of
// the connection (EventWindowMismatch), the call on the bridge thread (InvalidBridgeThread), the
// payload at most 4096 bytes (InvalidBridgePayload).
//
// The payload: the empty object for the catalog refresh; for every other method one object of
// exactly the method's members, each once (InvalidBridgePayload). The members are strings but
// for the model methods' model reference (exactly "sourceId" and "modelId") and model definition
// (an id, a display name and strictly read metadata). The selection methods bound "sourceId" to
// 1 to 144 bytes and "modelId" to 1 to 256 (InvalidBridgePayload); a custom provider's address
// that is not its protocol's whole request address is InvalidBaseUrl. Without a models
// coordinator the call fails with DispatcherUnavailable (the selection methods) or
// RuntimeUnavailable (the provider and model methods). The expected counters are canonical
// decimal texts (InvalidBridgeId), read in the method's order once the members' shapes were
// checked. A reader that runs out of memory says nothing about the request: the method
// answers the resource-exhausted outcome, as for every other shortage. Otherwise the operation
// runs and its outcome is the models reply.
//
// Where an operation goes: the reset and the catalog refresh to the shell's models front
// (without one they answer persistence_unavailable and catalog_unavailable); the custom
// provider's update and removal and the four custom model operations to the front's
// runOperation, which starts a test's worker on a thread the shell owns and hands the rest to
// the coordinator (without a front the coordinator takes them and offers no test); the
// selections, the two provider creations, the built-in address update and the key replacement
// to the coordinator directly. The texts an operation borrows are copied out of the payload
// before it runs, except the model methods', whose parsed payload stays until the reply.
//
// A payload that carries an API key (the two creations, the key replacement) is parsed into a
// document wiped when it goes; the key goes on to the credential store from a copy wiped too.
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
