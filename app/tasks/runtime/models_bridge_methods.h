// The "orvane.models." selection methods as bridge handlers: "orvane.models.selectDefault" and
// "orvane.models.configureSorvikSelection".
//
// Admission, before the payload is read, in this order: the dispatcher composed and not stopping
// (BridgeStopping), the in-use counter raised (BridgeCallbackCapacity; lowered on every exit), a
// UI connection open (NoConnection) and current (StaleConnection), the request's window that of
// the connection (EventWindowMismatch), the payload at most 4096 bytes (InvalidBridgePayload).
// The payload is one object of exactly the method's string members, each once
// (InvalidBridgePayload); "sourceId" is 1 to 144 bytes and "modelId" 1 to 256
// (InvalidBridgePayload); without a models coordinator the call fails with
// DispatcherUnavailable; the expected counters are canonical decimal texts (InvalidBridgeId).
// Then the operation runs and its outcome is the models reply.
//
// UI thread only.
#pragma once

#include <array>
#include <cstddef>

#include "app/models/models_coordinator.h"
#include "app/tasks/runtime/task_bridge_methods.h"
#include "ui/bridge/bridge_router.h"

namespace app {

struct ModelsBridgeContext {
  BridgeMethodContext* bridge = nullptr;  // the dispatcher's running state and connection
  models::ModelsCoordinatorState* coordinator = nullptr;  // null: no models coordinator
};

inline constexpr std::size_t kModelsMethodPayloadLimit = 4096;

BridgeMethodReply selectDefaultMethod(ModelsBridgeContext& context, const BridgeMethodRequest& request, char* buffer,
                                      std::size_t capacity) noexcept;
BridgeMethodReply configureSorvikSelectionMethod(ModelsBridgeContext& context, const BridgeMethodRequest& request,
                                                 char* buffer, std::size_t capacity) noexcept;

inline constexpr std::string_view kSelectDefaultMethod = "orvane.models.selectDefault";
inline constexpr std::string_view kConfigureSorvikSelectionMethod = "orvane.models.configureSorvikSelection";

// The two methods as dispatcher entries over the context (an error becomes its name).
[[nodiscard]] std::array<ui::bridge::BridgeHandlerEntry, 2> modelsSelectionBridgeEntries(
    ModelsBridgeContext& context) noexcept;

}  // namespace app
