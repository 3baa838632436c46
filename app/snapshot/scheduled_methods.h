// The scheduled-task bridge methods: "orvane.scheduledTasks.create", ".update", ".setEnabled",
// ".runNow", ".delete" and ".recoverStore".
//
// Admission, in order: the bridge running (BridgeStopping), the in-flight counter raised
// (BridgeCallbackCapacity; lowered on every exit), the page connected (NoConnection) with a
// generation (StaleConnection) from the request's window (EventWindowMismatch). The payload is
// one JSON object of at most 4,096 bytes with exactly the method's members, each once, nested
// objects likewise (InvalidBridgePayload); every decimal string is canonical (InvalidBridgeId).
// Then: no application state (RuntimeUnavailable); create, update, setEnabled and runNow refuse
// while shutting down (ExecutorShuttingDown; recoverStore answers "shutting_down"); the
// application pump runs once before the change.
//
// Every change goes through the store's mutation protocol and re-arms the "QZSCHDTK" timer. After
// the change (and after most refusals) the store's changed flag is published as one revision
// step, then the UI wake is asked for and the reply written. UI thread only.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "app/models/execution_config.h"
#include "app/snapshot/scheduled_timing.h"
#include "app/snapshot/snapshot_transfer.h"
#include "app/stores/workbench.h"
#include "app/tasks/runtime/task_bridge_methods.h"
#include "ui/bridge/bridge_router.h"

namespace app::snapshot {

struct ScheduledTaskMethodsContext {
  SnapshotBridgeContext* bridge = nullptr;  // the bridge state and the page connection
  Workbench* workbench = nullptr;           // null: the application runtime is not available
  const ExecutionConfigSlot* execution = nullptr;
  // The models coordinator whose run-model gates a binding must pass; null: the execution
  // configuration's own check.
  models::ModelsCoordinatorState* models = nullptr;
  ScheduledRunCallbacks run;  // how runNow starts a task (taskRuntimeRunCallbacks)
  WorkbenchUiWake wake;
  // Publishes the execution configuration again after the store was recovered (the models').
  void* republishContext = nullptr;
  void (*republishExecutionConfig)(void* context) noexcept = nullptr;
};

inline constexpr std::size_t kScheduledPayloadLimit = 4096;

BridgeMethodReply createScheduledTask(ScheduledTaskMethodsContext& context, const BridgeMethodRequest& request,
                                      char* buffer, std::size_t capacity);
BridgeMethodReply updateScheduledTask(ScheduledTaskMethodsContext& context, const BridgeMethodRequest& request,
                                      char* buffer, std::size_t capacity);
BridgeMethodReply setScheduledTaskEnabled(ScheduledTaskMethodsContext& context, const BridgeMethodRequest& request,
                                          char* buffer, std::size_t capacity);
BridgeMethodReply runScheduledTaskNow(ScheduledTaskMethodsContext& context, const BridgeMethodRequest& request,
                                      char* buffer, std::size_t capacity);
BridgeMethodReply deleteScheduledTask(ScheduledTaskMethodsContext& context, const BridgeMethodRequest& request,
                                      char* buffer, std::size_t capacity);
BridgeMethodReply recoverScheduledTaskStore(ScheduledTaskMethodsContext& context, const BridgeMethodRequest& request,
                                            char* buffer, std::size_t capacity);

// The six methods as dispatcher entries over the context (an error becomes its name).
[[nodiscard]] std::array<ui::bridge::BridgeHandlerEntry, 6> scheduledTaskBridgeEntries(
    ScheduledTaskMethodsContext& context) noexcept;

}  // namespace app::snapshot
