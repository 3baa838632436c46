// The four host callbacks of the MCP authorization runtime, thin wrappers over the shell's host
// services and completion wake:
//
//   showConfirmationPrompt  the application's paged text through the platform's message dialog
//                           (pages of at most 4,096 bytes, "Next" and "Cancel", the confirm label
//                           on the last page): 0 confirmed, 1 declined, 2 not available;
//   beginConfirmationPrompt the same pages through the message dialog that does not hold the
//                           loop, one page up at a time; the answer (a dialog closed without a
//                           button declines) comes from the platform's loop. A platform whose
//                           message dialog only waits shows the pages the waiting way.
//   endConfirmationPrompt   takes the page that is up down unanswered;
//   openUrl                 the platform's external-URL operation; false without a host;
//   readClock               CLOCK_REALTIME in Unix milliseconds (grants keep Unix times);
//   wakeMainLoop            the completion wake, from any thread; a lost wake ends the process.
//
// mcpCapabilitiesOf says what the platform offers: dialogs with its message dialog, the browser
// with its open-URL operation (both off without a platform), secret capture always.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "app/mcp/mcp_authorization.h"
#include "app/mcp/mcp_refresh_scheduler.h"
#include "app/mcp/mcp_commands.h"
#include "app/mcp/mcp_refresh_callbacks.h"
#include "app/mcp/mcp_registry_state.h"
#include "app/shell/host_services.h"
#include "app/stores/job_queue.h"
#include "app/tasks/runtime/completion_wake.h"
#include "app/tasks/runtime/session_host.h"

namespace app::shell {

// The confirmation prompt up without waiting: its texts, the page shown and where the answer goes.
struct McpPagedPrompt {
  std::string title, text, confirmLabel;
  std::size_t offset = 0;  // the page shown: [offset, end) of the text
  std::size_t end = 0;
  std::uint64_t dialogId = 0;
  bool up = false;
  mcp::McpPromptAnswer answer;
};

// The host context of the callbacks; lives in the shell record.
struct McpShellHost {
  AppHostServices* services = nullptr;
  ApplicationCompletion* completion = nullptr;
  McpPagedPrompt prompt;
};

[[nodiscard]] mcp::McpHostCallbacks mcpHostCallbacksFor(McpShellHost& host) noexcept;
[[nodiscard]] mcp::McpCapabilityBytes mcpCapabilitiesOf(const ui::PlatformInterface* platform) noexcept;

// What the on-start composition makes of MCP beside the management record: the authorization
// runtime and the command context of the fifteen methods. Lives in the shell record, never moves.
struct McpComposition {
  McpShellHost host;
  RuntimeOpenConfig testRuntime;  // what a connection test opens its engine runtime with
  mcp::McpAuthorizationRuntime runtime;
  mcp::McpRefreshScheduler refresh;  // the token refresh over the runtime's lease list
  mcp::McpCommandContext commands;
  bool composed = false;
};

struct McpCompositionInputs {
  mcp::McpRuntimeState* runtime = nullptr;  // the session host's MCP Runtime
  JobQueue* workQueue = nullptr;            // the Executor: the authority's refresh jobs run there
  std::uint64_t* workbenchRevision = nullptr;
  std::optional<std::string> path;          // PATH as the process started
  mcp::McpBridgeAdmission admission;        // the shell's entry guard
  // The engine's table the connection tests open their own runtime with; none: no test runs.
  const DuvadAvazAbi* (*getAbi)(std::uint32_t version) = nullptr;
};

// Once, on the UI thread, after the host services and the completion are bound and the management
// record was opened: the runtime given the host callbacks, the capabilities and the configuration
// words (with the opener of the connection tests' engine runtimes), the authority composed over
// the work queue, the "QZMCPCAT" timer and the effects wake, the command table filled, and the
// first rebind started. No memory for the first rebind answers OutOfMemory: the start fails.
std::expected<void, Error> composeMcpOnStart(McpComposition& mcp, mcp::McpManagementState& management,
                                             AppHostServices& services, ApplicationCompletion& completion,
                                             const McpCompositionInputs& inputs) noexcept;

// The shell's entry guard over the page connection's record: the bridge running, the in-flight
// counter, a current connection from its window.
struct McpConnectionGate {
  const std::uint8_t* enabled = nullptr;
  std::uint64_t* inFlight = nullptr;
  const bool* open = nullptr;
  const std::uint64_t* generation = nullptr;
  const std::uint64_t* window = nullptr;
};
[[nodiscard]] mcp::McpBridgeAdmission mcpAdmissionOver(McpConnectionGate& gate) noexcept;
// The step after each event: the token refresh collected (its timer re-armed), then the
// authorization runtime stepped; true when a job was collected (the caller re-arms its timers).
bool stepMcpAfterEvent(McpComposition& mcp) noexcept;
// The "QZMCPOAU" wake: the due token refresh started.
void handleMcpRefreshWake(McpComposition& mcp) noexcept;
// At shutdown and on the failure path of start-up: the runtime stopped, its threads joined, the
// authority stopped and its timer cancelled.
void shutdownMcp(McpComposition& mcp) noexcept;

// The authority's wiring over the shell: refresh jobs on the queue (enqueueWorkItem), the
// catalog operations over the MCP Runtime, the "QZMCPCAT" timer on the monotonic clock, and the
// effects wake as both its posted wake and the job's completion notice.
[[nodiscard]] mcp::McpAuthorityWiring mcpAuthorityWiringFor(AppHostServices& services, JobQueue* queue,
                                                           mcp::McpRuntimeState* runtime) noexcept;

// The token refresh's "QZMCPOAU" timer: armed for a due time in Unix milliseconds (1 ms when it
// has passed, the delay in nanoseconds saturating), false without a host; cancelled likewise.
[[nodiscard]] mcp::McpRefreshWake mcpRefreshWakeFor(McpShellHost& host) noexcept;

// Each connection test gets an engine runtime of its own: a session host with one slot, the
// default limits and no owner wake, drained and destroyed when the test ends.
[[nodiscard]] mcp::McpTestRuntimeOpener mcpTestRuntimeOpenerFor(McpComposition& mcp) noexcept;

}  // namespace app::shell
