// The fifteen "orvane.mcp." bridge methods, as handlers of the application's BridgeDispatcher
// (context: an McpCommandContext).
//
// Every method runs one frame: the admission (the bridge running, the in-flight counter raised
// and lowered on every exit, a current UI connection, the request from its window), a strict
// payload (one object, each key once, no other key, the right types, within the method's byte
// limit: InvalidBridgePayload), a canonical "expectedDesiredGeneration" (digits only, no
// leading "0" unless it is "0", within 64 bits: InvalidBridgeId), then the busy rule (a server
// under a connection test, the active authorization or the registry's OAuth operation answers
// "busy"), the edit gate at the generation the caller saw, the commit, the fold of the change
// flag into the Workbench revision, and the reply:
//
//   edits, creation, removal, approval, secret capture: {"outcome":word,"desiredGeneration":"n"|null}
//   authorizeOAuth:    {"outcome":word,"operationId":"mcp-auth-…"|null}
//   the others:        {"outcome":word}
//
// Refusals the user must see are outcome words; only frame faults, OutOfMemory and staging
// errors fail the call (the error's name). UI thread only.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <string_view>

#include "app/base/errors.h"
#include "app/mcp/mcp_authorization.h"
#include "app/mcp/mcp_registry_mutation.h"
#include "ui/bridge/bridge_router.h"

namespace app::mcp {

// The shell's entry guard: 0 when the call is admitted (the in-flight counter raised), else the
// error (BridgeStopping, BridgeCallbackCapacity, NoConnection, StaleConnection,
// EventWindowMismatch). leave lowers the counter again.
struct McpBridgeAdmission {
  void* context = nullptr;
  std::optional<Error> (*enter)(void* context, std::uint64_t windowId) noexcept = nullptr;
  void (*leave)(void* context) noexcept = nullptr;
};

// A plain gate over its own fields, for compositions without a shell record (and the tests).
struct McpBridgeGate {
  bool running = true;
  std::uint64_t inFlight = 0;
  bool connected = false;
  std::uint64_t connectionId = 0;
  std::uint64_t windowId = 0;
};
[[nodiscard]] McpBridgeAdmission mcpBridgeGateAdmission(McpBridgeGate& gate) noexcept;

struct McpCommandContext {
  McpBridgeAdmission admission;
  McpManagementState* mcp = nullptr;  // the coordinator; none: RuntimeUnavailable
  // The authorization commands' table; not present until the runtime is composed.
  McpAuthorizationCommands commands;
  bool applicationPresent = true;  // false before start-up completes and after teardown
  // The application's shutting-down byte (the Workbench's), non-zero once its shutdown began;
  // none: not shutting down.
  const std::uint8_t* applicationShuttingDown = nullptr;
  // The Workbench's post-wake (after "saved", "saved_recovery_required", "rejected", "indeterminate").
  void* wakeContext = nullptr;
  void (*scheduleWorkbenchUiWake)(void* context) noexcept = nullptr;
  // The application pump that "orvane.mcp.refreshCatalog" runs before it asks for a refresh.
  void* pumpContext = nullptr;
  void (*runApplicationPump)(void* context) noexcept = nullptr;
};

inline constexpr std::size_t kMcpMethodCount = 15;
extern const std::array<std::string_view, kMcpMethodCount> kMcpMethodNames;

// The fifteen entries with the context as theirs, in kMcpMethodNames order.
[[nodiscard]] std::array<ui::bridge::BridgeHandlerEntry, kMcpMethodCount> mcpBridgeHandlerEntries(
    McpCommandContext& context) noexcept;

// ---- the shared rules -----------------------------------------------------------------------

[[nodiscard]] bool isCurrentMcpOperation(const McpManagementState& m, std::string_view serverId) noexcept;
[[nodiscard]] bool isMcpServerBusy(const McpManagementState* m, std::string_view serverId) noexcept;
// The registry the caller may edit at the generation it saw, or none (then mcpEditRefusal says
// which outcome that is).
[[nodiscard]] McpRegistryState* currentMcpSettingsForEdit(McpManagementState& m, std::uint64_t expected,
                                                         std::optional<std::string_view> serverId) noexcept;
[[nodiscard]] McpMutationOutcome mcpEditRefusal(const McpManagementState& m, std::uint64_t expected) noexcept;
// The registry generation a reply quotes, or none (null).
[[nodiscard]] std::optional<std::uint64_t> mcpReplyGeneration(const McpManagementState* m, bool indeterminate) noexcept;
// Clears the change flag into the Workbench revision (saturating).
void foldMcpChangeFlag(McpManagementState& m) noexcept;
void raiseMcpWorkbenchRevision(McpManagementState& m) noexcept;

[[nodiscard]] std::string_view mcpMutationOutcomeWord(McpMutationOutcome outcome) noexcept;

}  // namespace app::mcp
