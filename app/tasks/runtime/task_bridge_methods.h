// The task history and deletion bridge methods, and what every "orvane." task method shares:
// the method context the dispatcher hands a handler, the common admission, the canonical
// decimal ids, the outcome reply and the Workbench UI wake.
//
// "orvane.tasks.recoverHistory" retries or reloads the task history after a failed or uncertain
// write, "orvane.tasks.delete" starts the deletion of an archived task, and
// "orvane.tasks.markCompletionSeen" records that the user has seen a task's completed Run. Each
// runs the central task-state step before it decides, and schedules the UI wake after a change.
//
// Admission, before the payload is read: the dispatcher composed and not stopping
// (BridgeStopping), the in-use counter raised (BridgeCallbackCapacity; lowered on every exit),
// a UI connection open (NoConnection) and current (StaleConnection), the request's window that of
// the connection (EventWindowMismatch), the payload within the method's limit
// (InvalidBridgePayload), the task runtime composed (RuntimeUnavailable). Payloads are read
// strictly: one object, each known member once, no other member (InvalidBridgePayload); ids are
// canonical decimal strings (InvalidBridgeId).
//
// UI thread only.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <string_view>

#include "app/base/errors.h"
#include "app/tasks/runtime/task_runtime.h"
#include "ui/bridge/bridge_router.h"

namespace app {

// The Workbench's post-wake: 0 when a UI wake was scheduled, else the error that kept it.
struct WorkbenchUiWake {
  void* context = nullptr;
  std::uint16_t (*fn)(void* context) noexcept = nullptr;
};

struct BridgeMethodContext {
  bool composed = false;
  bool stopping = false;
  std::uint64_t inUse = 0;  // all ones: exhausted
  bool connected = false;
  bool connectionCurrent = false;
  std::uint64_t connectionId = 0;
  std::uint64_t windowId = 0;  // of the connected window
  TaskRuntime* runtime = nullptr;  // null: the task runtime is not composed
  WorkbenchUiWake wake;
};

struct BridgeMethodRequest {
  std::string_view payload;
  std::uint64_t windowId = 0;
};

struct BridgeMethodReply {
  std::size_t length = 0;
  std::uint16_t error = 0;
};

inline constexpr std::size_t kTaskMethodPayloadLimit = 4096;

// The common admission; on success the in-use counter is raised and the caller lowers it.
[[nodiscard]] std::uint16_t admitBridgeMethod(BridgeMethodContext& context, const BridgeMethodRequest& request,
                                              std::size_t payloadLimit) noexcept;
// Whether the task runtime is composed: each method asks once it has read its payload, and
// answers RuntimeUnavailable when it is not.
[[nodiscard]] bool taskRuntimeReady(const BridgeMethodContext& context) noexcept;

// One or more ASCII digits, no leading zero unless the text is "0", within 64 bits; else
// InvalidBridgeId.
[[nodiscard]] std::expected<std::uint64_t, Error> parseCanonicalDecimalId(std::string_view text) noexcept;

// {"outcome":"<word>"} into the buffer: its length, or NoSpaceLeft.
[[nodiscard]] std::expected<std::size_t, Error> replyOutcome(char* buffer, std::size_t capacity,
                                                             std::string_view word) noexcept;

// Calls the post-wake after a committed change; a wake that cannot be scheduled only logs
// "committed Workbench mutation could not schedule a UI wake: " and the error's name.
void scheduleWorkbenchUiWake(const WorkbenchUiWake& wake) noexcept;

// What a task method does, on every way out, when the central task-state step it ran asked for
// the MCP authority to be looked at again (a restored session refused its MCP bindings): unless
// the application is shutting down or MCP management is absent, unavailable or stopping, the
// authority refresh step runs and the Workbench revision advances.
void refreshMcpAfterTaskStep(TaskRuntime& runtime) noexcept;

// Runs refreshMcpAfterTaskStep when the scope ends if the step asked for it.
struct McpRefreshOnExit {
  TaskRuntime& runtime;
  bool asked = false;
  McpRefreshOnExit(TaskRuntime& r, bool stepAsked) noexcept : runtime(r), asked(stepAsked) {}
  McpRefreshOnExit(const McpRefreshOnExit&) = delete;
  McpRefreshOnExit& operator=(const McpRefreshOnExit&) = delete;
  ~McpRefreshOnExit() {
    if (asked) refreshMcpAfterTaskStep(runtime);
  }
};

// The task-history store is open, no durable write holds a slot, and its health is read_failed,
// corrupt, write_failed or outcome_unknown.
[[nodiscard]] bool recoverHistoryAllowed(const Workbench& workbench) noexcept;

BridgeMethodReply recoverTaskHistory(BridgeMethodContext& context, const BridgeMethodRequest& request, char* buffer,
                                     std::size_t capacity);
BridgeMethodReply deleteTask(BridgeMethodContext& context, const BridgeMethodRequest& request, char* buffer,
                             std::size_t capacity);
BridgeMethodReply markTaskCompletionSeen(BridgeMethodContext& context, const BridgeMethodRequest& request,
                                         char* buffer, std::size_t capacity);

inline constexpr std::string_view kRecoverHistoryMethod = "orvane.tasks.recoverHistory";
inline constexpr std::string_view kDeleteTaskMethod = "orvane.tasks.delete";
inline constexpr std::string_view kMarkCompletionSeenMethod = "orvane.tasks.markCompletionSeen";

// The three methods as dispatcher entries over the context (an error becomes its name).
[[nodiscard]] std::array<ui::bridge::BridgeHandlerEntry, 3> taskHistoryBridgeEntries(BridgeMethodContext& context) noexcept;

}  // namespace app
