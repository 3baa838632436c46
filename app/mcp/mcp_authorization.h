// The MCP authorization runtime: the UI-thread owner of the MCP management work that must not
// block the UI thread. At most one job runs at a time: a runtime rebind (the MCP Runtime
// rebuilt for the registry generation now current), the connection test of one server, or the
// OAuth authorization attempt of one streamable HTTP server.
//
// A job is started on the UI thread, a thread of its own does the blocking work, and the step
// function runMcpAuthorizationFlow collects it on the UI thread: the thread writes its result,
// sets its done byte (release) and wakes the main loop; the step reads the byte (acquire) and
// joins the thread before it reads the result. The runtime touches the registry only through
// its table McpAuthorizationCallbacks (the head of the runtime record), which the start-up
// composition fills with the functions of mcp_authorization_callbacks.h; they run on the UI
// thread.
//
// The commands are what the bridge methods call, through their table McpAuthorizationCommands:
// each refuses while any job exists ("busy"), except the cancel of the running attempt.
//
// UI thread only, except the job threads, which touch nothing but their own record.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <memory_resource>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/base/errors.h"
#include "app/base/inline_text.h"
#include "app/base/io.h"
#include "app/base/state_allocator.h"
#include "app/base/state_memory_resource.h"
#include "app/mcp/mcp_authority.h"
#include "app/mcp/mcp_oauth_transitions.h"
#include "app/mcp/mcp_registry_mutation.h"
#include "app/mcp/mcp_registry_state.h"
#include "app/mcp/mcp_runtime.h"
#include "app/mcp/mcp_runtime_config.h"
#include "app/oauth/oauth_exchange.h"
#include "platform/http/client.h"
#include "platform/thread/record_thread.h"

namespace app::oauth {
struct McpCallbackListener;
}

namespace app::mcp {

// ---- host words ---------------------------------------------------------------------------

struct McpClockReading {
  std::uint64_t ms = 0;
  bool valid = false;
};

// Where the answer of a confirmation prompt shown without waiting goes: 0 confirmed, 1 declined,
// 2 not available; on the UI thread, once.
struct McpPromptAnswer {
  void* context = nullptr;
  void (*answered)(void* context, std::uint8_t answer) noexcept = nullptr;
};

// The host callbacks, all on hostContext. The shell fills them (app/shell/mcp_host_callbacks.h).
struct McpHostCallbacks {
  void* hostContext = nullptr;
  // 0 confirmed, 1 declined, 2 not available.
  std::uint8_t (*showConfirmationPrompt)(void* host, std::string_view title, std::string_view message,
                                         std::string_view confirmLabel) noexcept = nullptr;
  bool (*openUrl)(void* host, std::string_view url) noexcept = nullptr;
  McpClockReading (*readClock)(void* host) noexcept = nullptr;
  // Callable from any thread; a wake that fails ends the process.
  void (*wakeMainLoop)(void* host) noexcept = nullptr;
  // The confirmation prompt without holding the UI thread: true when it is up (its answer comes later
  // through `answer`, possibly before the call returns); false when it could not be shown, which
  // is the answer 2 and `answer` is not called. At most one is up at a time.
  bool (*beginConfirmationPrompt)(void* host, std::string_view title, std::string_view message,
                                  std::string_view confirmLabel, McpPromptAnswer answer) noexcept = nullptr;
  // Takes the prompt that is up down unanswered; nothing when none is up.
  void (*endConfirmationPrompt)(void* host) noexcept = nullptr;
};

struct McpCapabilityBytes {
  bool dialogs = false;        // the platform has its message dialog
  bool secretCapture = true;   // always
  bool browser = false;        // the platform opens external URLs
};

// A dedicated engine runtime for one connection test, opened on the UI thread and closed
// (drained, then destroyed) on the test's thread.
struct McpTestRuntimeHost {
  McpRuntimeState* state = nullptr;
  void* handle = nullptr;
};
struct McpTestRuntimeOpener {
  void* context = nullptr;
  std::expected<McpTestRuntimeHost, Error> (*open)(void* context) noexcept = nullptr;
  // False when the host failed while draining.
  bool (*close)(void* context, McpTestRuntimeHost host) noexcept = nullptr;
};

// What a rebind job applies to: the MCP Runtime of the application's session host, and what
// the runtime configuration builder needs.
struct McpRuntimeConfigWords {
  IoInterface io;
  McpInheritedEnvironment inherited;
  McpRuntimeState* runtime = nullptr;  // none: no rebind can run
  McpTestRuntimeOpener testRuntime;    // none: no connection test can run
};

// The authority's catalog operations over the MCP Runtime of the application's session host:
// the fetch of its catalog and the selection of the allowed tools.
[[nodiscard]] McpCatalogOperations mcpCatalogOperationsFor(McpRuntimeState* runtime) noexcept;

// ---- the callback table -------------------------------------------------------------------

// kind 0 "stdio_environment", 1 "http_header", 2 "oauth_client_secret" (no name).
struct McpSecretTarget {
  std::uint8_t kind = 0;
  std::string_view name;
};

// Defined with their functions in mcp_authorization_callbacks.h.
struct McpRegistryStatus;
struct McpInstalledBinding;
struct McpAttemptBegin;
struct McpAttemptView;

// The state and persistence callbacks of the runtime, then the two that close a registry
// operation, then the runtime's context words and host words. Every callback is called with
// context, on the UI thread; none is null once the table is filled
// (fillMcpAuthorizationCallbacks puts in the application's functions). The refresh scheduler's
// table holds the same two operation-closing functions.
struct McpAuthorizationCallbacks {
  // The allocator every record of the runtime comes from (an attempt with its discovery and
  // worker, a connection test, a rebind job) with their texts, and the byte buffers (the
  // registry text, the connection summary); and the I/O interface whose monotonic clock the
  // runtime's deadlines are read on.
  const StateAllocator* allocator = &systemStateAllocator();
  IoInterface io = posixStoreIo();
  McpManagementState* context = nullptr;

  // Registry status, runtime rebind, connection test.
  McpRegistryStatus (*readRegistryStatus)(McpManagementState& m) noexcept = nullptr;
  std::expected<std::string_view, Error> (*encodeRegistryAtGeneration)(McpManagementState& m, std::uint64_t expected,
                                                                       std::span<char> buffer) noexcept = nullptr;
  std::optional<Error> (*beginConnectionTest)(McpManagementState& m, std::string_view serverId) noexcept = nullptr;
  void (*finishConnectionTest)(McpManagementState& m, std::string_view serverId, bool failed, std::uint32_t toolCount,
                               std::uint32_t issueCount, McpServerFailureView failure) noexcept = nullptr;
  std::optional<Error> (*beginRuntimeRebind)(McpManagementState& m, std::uint64_t generation) noexcept = nullptr;
  bool (*installRuntimeBinding)(McpManagementState& m, McpInstalledBinding& binding) noexcept = nullptr;
  void (*finishRuntimeRebind)(McpManagementState& m, std::uint64_t generation) noexcept = nullptr;

  // The active authorization.
  McpAttemptView (*readAuthorizationAttempt)(McpManagementState& m) noexcept = nullptr;
  // The description is made in the memory given (the attempt's).
  McpAttemptBegin (*beginAuthorizationAttempt)(McpManagementState& m, std::uint64_t expected, std::string_view serverId,
                                               std::pmr::memory_resource* memory) noexcept = nullptr;
  bool (*advanceAttemptPhase)(McpManagementState& m, std::string_view operationId,
                              McpAuthorizationPhase phase) noexcept = nullptr;
  bool (*abandonAuthorizationAttempt)(McpManagementState& m, std::string_view operationId) noexcept = nullptr;

  // Approval, secret capture, the connection summary.
  std::expected<std::string_view, Error> (*describeConnection)(McpManagementState& m, std::uint64_t expected,
                                                               std::string_view serverId,
                                                               std::span<char> buffer) noexcept = nullptr;
  std::expected<McpMutationOutcome, Error> (*commitConnectionApproval)(McpManagementState& m, std::uint64_t expected,
                                                                       std::string_view serverId) noexcept = nullptr;
  std::optional<Error> (*checkSecretTarget)(McpManagementState& m, std::uint64_t expected, std::string_view serverId,
                                            const McpSecretTarget& target) noexcept = nullptr;
  std::expected<McpMutationOutcome, Error> (*captureConnectionSecret)(McpManagementState& m, std::uint64_t expected,
                                                                      std::string_view serverId,
                                                                      std::string_view targetName,
                                                                      std::span<char> secret) noexcept = nullptr;
  std::expected<McpMutationOutcome, Error> (*captureClientSecret)(McpManagementState& m, std::uint64_t expected,
                                                                  std::string_view serverId,
                                                                  std::span<char> secret) noexcept = nullptr;

  // The OAuth state transitions.
  McpOperationAnswer (*beginDynamicRegistration)(McpManagementState& m,
                                                 const McpConsentRequest& request) noexcept = nullptr;
  std::expected<McpMutationOutcome, Error> (*applyDynamicRegistration)(McpManagementState& m,
                                                                       const McpRegisteredClient& client) noexcept =
      nullptr;
  McpCodeExchangeBegin (*beginCodeExchange)(McpManagementState& m, std::string_view serverId) noexcept = nullptr;
  std::expected<McpMutationOutcome, Error> (*finishCodeExchange)(McpManagementState& m,
                                                                 const McpIssuedTokens& tokens) noexcept = nullptr;
  McpAwaitingTokensAnswer (*enterAwaitingTokens)(McpManagementState& m,
                                                 const McpAwaitingTokensRequest& request) noexcept = nullptr;

  // The operation writes that close the registry's "oauth-" operation of that id.
  std::expected<McpMutationOutcome, Error> (*clearOAuthOperation)(McpManagementState& m,
                                                                  std::string_view operationId) noexcept = nullptr;
  std::expected<McpMutationOutcome, Error> (*markOperationReauthRequired)(McpManagementState& m,
                                                                          std::string_view operationId) noexcept =
      nullptr;

  // The MCP credential store the runtime reads secrets through: the connections' secrets of a
  // rebind, the client secret before a code exchange.
  const McpCredentialStore* credentialStore = nullptr;
  // The secret leases of the binding the MCP Runtime runs (one reference each). The list is
  // the binding's, moved in when the binding is installed, with its memory: an McpListMemory
  // the configuration builder made over allocator (the runtime's).
  McpSecretLeaseList leases;
  // The host words, then what the host offers.
  McpHostCallbacks host;
  McpCapabilityBytes capabilities;
  // What the runtime hands to the MCP runtime configuration builder.
  McpRuntimeConfigWords config;
};

// Puts the coordinator and the application's callbacks (mcp_authorization_callbacks.h,
// mcp_oauth_transitions.h) into the table; the host, capability and configuration words are
// the composition's.
void fillMcpAuthorizationCallbacks(McpAuthorizationCallbacks& table, McpManagementState& coordinator) noexcept;

// Now on the monotonic clock of io, in nanoseconds; none when the clock cannot be read.
[[nodiscard]] std::optional<std::uint64_t> mcpMonotonicNowNs(const IoInterface& io) noexcept;

// ---- the runtime record -------------------------------------------------------------------

// The connection test of one server on its own thread: the engine runtime it opened, and what
// the thread reports.
struct McpConnectionTest;

// What a connection test reads off the catalog its own runtime fetched: it passed when the catalog
// names exactly one server and that server is not unavailable; then the server's tool count and
// the catalog's issue count, each at most the largest 32-bit value.
struct McpConnectionTestReading {
  bool passed = false;
  std::uint32_t toolCount = 0;
  std::uint32_t issueCount = 0;
};
[[nodiscard]] McpConnectionTestReading readMcpConnectionTestCatalog(const McpCatalogResult& result) noexcept;

struct McpOAuthWorker;
struct McpDiscoveryResult;

// One authorization attempt: its description, what discovery found, the loopback listener from
// the consent on, and at most one worker at a time. While the consent prompt is up no worker
// runs: the attempt waits in its consent, and the UI thread goes on serving the page. The record,
// its texts, its discovery result and its worker come from the runtime's allocator.
struct McpAuthorizationAttempt {
  StateMemoryResource memory;    // first: the texts below live in it
  std::uint64_t deadlineNs = 0;  // on the I/O clock; now + 300 s at creation
  std::pmr::string operationId{&memory};  // "mcp-auth-" + 16 hex
  std::pmr::string serverId{&memory};
  std::pmr::string serverUrl{&memory};
  std::pmr::string registrationMode{&memory};  // "pre_registered" or "dynamic_registration"
  std::optional<std::pmr::string> clientId;
  std::optional<std::pmr::string> tokenEndpointAuthMethod;
  std::pmr::vector<std::pmr::string> configuredScopes{&memory};
  std::optional<std::pmr::string> registryOperationId;  // the registry's "oauth-" operation while open
  std::uint8_t closingMode = 0;  // 0 close with clearOAuthOperation, 1 with markOperationReauthRequired
  bool cancelRequested = false;
  // The consent, between discovery and the registration or the browser: the prompt is up
  // (asked), then its answer waits for the next step (answered, with consentAnswer).
  enum class Consent : std::uint8_t { none, asked, answered } consent = Consent::none;
  std::uint8_t consentAnswer = 2;
  StateRecord<McpDiscoveryResult> discovery;  // the challenge scopes are the merged requested scopes
  StateRecord<oauth::McpCallbackListener> listener;  // from the runtime's allocator
  StateRecord<McpOAuthWorker> worker;

  explicit McpAuthorizationAttempt(const StateAllocator& allocator);
  McpAuthorizationAttempt(const McpAuthorizationAttempt&) = delete;
  McpAuthorizationAttempt& operator=(const McpAuthorizationAttempt&) = delete;
  ~McpAuthorizationAttempt();  // the listener is stopped and given back zeroed
};

// The runtime record: its callback table at its head, then the runtime state.
struct McpAuthorizationRuntime : McpAuthorizationCallbacks {
  // Leases no binding runs any more (a rebind that failed, or a binding replaced) that still
  // carry a connection's reauthorization demand: kept (one reference each) until the refresh
  // scheduler has reviewed the demand, so a token the server rejected while connecting still
  // turns its server "reauth_required". The record is made before the composition sets
  // allocator, so the list starts without memory; the first job started gives it an
  // McpListMemory over allocator (counted by the list, given back with it), and every job
  // started reserves in it room for each lease it may give up, so that collecting the job
  // takes no block: a refused reservation is the command's OutOfMemory.
  McpSecretLeaseList demandLeases;

  // The runtime state, empty after composition; each record from the table's allocator.
  StateRecord<McpAuthorizationAttempt> currentAttempt;
  StateRecord<McpConnectionTest> connectionTest;
  StateRecord<McpRuntimeJob> rebindJob;
  std::uint64_t rebindGeneration = 0;
  std::optional<std::uint8_t> cancelReply;  // an McpAuthorizationResult
  bool stopping = false;
  // An attempt's time limit (a seam for tests of the deadline).
  std::uint64_t attemptTimeoutNs = 300'000'000'000;
  // The application's HTTP client settings for every OAuth exchange (none: the defaults).
  const platform::http::ClientConfig* oauthClientConfig = nullptr;
  // When present, every authorization worker runs its HTTP exchanges through it instead of the
  // guarded exchange; the composition leaves it absent.
  std::optional<oauth::OAuthExchanger> exchangeOverride;

  McpAuthorizationRuntime();
  McpAuthorizationRuntime(const McpAuthorizationRuntime&) = delete;
  McpAuthorizationRuntime& operator=(const McpAuthorizationRuntime&) = delete;
  ~McpAuthorizationRuntime();  // stops the runtime when the owner did not
};

// ---- result codes -------------------------------------------------------------------------

// 0 "saved", 1 "saved_recovery_required", 2 "stale_generation", 3 "rejected", 4 "indeterminate",
// 5 "cancelled", 6 "capability_unavailable".
using McpAuthorizationResult = std::uint8_t;
[[nodiscard]] std::string_view mcpAuthorizationResultWord(McpAuthorizationResult result) noexcept;
[[nodiscard]] McpAuthorizationResult toAuthorizationResult(McpMutationOutcome outcome) noexcept;

// The status of a command: an error, or the command's code.
struct McpCommandStatus {
  std::optional<Error> error;
  std::uint8_t code = 0;
};

// startMcpAuthorizationService: 0 started, 1 busy, 2 no usable registry generation, 3 unavailable.
[[nodiscard]] McpCommandStatus startMcpAuthorizationService(McpAuthorizationRuntime& runtime) noexcept;
// One step: true when it collected a finished job or worker, or the consent's answer.
bool runMcpAuthorizationFlow(McpAuthorizationRuntime& runtime) noexcept;
// Shutdown; only the first call acts. Joins every thread the runtime started.
void stopMcpAuthorizationRuntime(McpAuthorizationRuntime& runtime) noexcept;

// Starts the attempt's worker on an order (its first, discovery, by authorizeMcpServer; the
// next ones by the step). OutOfMemory, Unexpected (no thread).
struct McpOAuthWorkerOrder;
[[nodiscard]] std::expected<void, Error> startMcpOAuthWorker(McpAuthorizationRuntime& runtime,
                                                             McpAuthorizationAttempt& attempt,
                                                             McpOAuthWorkerOrder&& order) noexcept;
// After the consent: records the waiting state, writes the authorization URL into the listener,
// opens it in the browser, moves the attempt to awaiting_callback and starts the callback
// worker. InvalidState, InvalidAuthorizationRequest, StatePersistenceFailed, StateRejected,
// StateOutcomeUnknown, BrowserUnavailable, or the worker's start error.
[[nodiscard]] std::expected<void, Error> openMcpAuthorizationPage(McpAuthorizationRuntime& runtime,
                                                                  McpAuthorizationAttempt& attempt) noexcept;
// Ends an attempt on any path: its worker cancelled and joined, its registry operation closed by
// closingMode, the active authorization abandoned, the record released.
void cancelMcpAuthorizationAttempt(McpAuthorizationRuntime& runtime) noexcept;

// ---- the commands -------------------------------------------------------------------------

// McpConnectionTestCode: 0 started, 1 busy, 2 stale generation, 3 needs authentication,
// 4 rejected, 5 unavailable.
[[nodiscard]] McpCommandStatus testMcpConnection(McpAuthorizationRuntime& runtime, std::uint64_t expected,
                                                 std::string_view serverId) noexcept;
[[nodiscard]] McpCommandStatus approveMcpConnection(McpAuthorizationRuntime& runtime, std::uint64_t expected,
                                                    std::string_view serverId) noexcept;

// The secret is copied into a scratch area that is wiped on every path.
[[nodiscard]] McpCommandStatus captureMcpSecret(McpAuthorizationRuntime& runtime, std::uint64_t expected,
                                                std::string_view serverId, const McpSecretTarget& target,
                                                std::string_view secret) noexcept;

// An operation id held in its own bytes ("mcp-auth-" and 16 hexadecimal digits fit many times
// over), so the answer that carries it takes no memory of its own: it lives wherever the caller
// keeps the answer. Read as a string_view.
using McpOperationIdText = InlineText<64>;

// McpAuthorizeCode: 0 started (with the operation id), 1 busy, 2 stale generation, 3 not available.
// A begun attempt whose operation id does not fit the answer is abandoned: InvalidState.
struct McpAuthorizeAnswer {
  std::optional<Error> error;
  std::uint8_t code = 0;
  McpOperationIdText operationId;
};
[[nodiscard]] McpAuthorizeAnswer authorizeMcpServer(McpAuthorizationRuntime& runtime, std::uint64_t expected,
                                                    std::string_view serverId) noexcept;
[[nodiscard]] McpAuthorizationResult cancelMcpAuthorization(McpAuthorizationRuntime& runtime,
                                                            std::string_view operationId) noexcept;
[[nodiscard]] McpCommandStatus rebindMcpAuthorization(McpAuthorizationRuntime& runtime) noexcept;

// The commands' table, which the bridge methods call through: each member is called with
// runtime. present: the table is filled.
struct McpAuthorizationCommands {
  McpAuthorizationRuntime* runtime = nullptr;
  McpCommandStatus (*testMcpConnection)(McpAuthorizationRuntime& runtime, std::uint64_t expected,
                                        std::string_view serverId) noexcept = nullptr;
  McpCommandStatus (*approveMcpConnection)(McpAuthorizationRuntime& runtime, std::uint64_t expected,
                                           std::string_view serverId) noexcept = nullptr;
  McpCommandStatus (*captureMcpSecret)(McpAuthorizationRuntime& runtime, std::uint64_t expected,
                                       std::string_view serverId, const McpSecretTarget& target,
                                       std::string_view secret) noexcept = nullptr;
  McpAuthorizeAnswer (*authorizeMcpServer)(McpAuthorizationRuntime& runtime, std::uint64_t expected,
                                           std::string_view serverId) noexcept = nullptr;
  McpAuthorizationResult (*cancelMcpAuthorization)(McpAuthorizationRuntime& runtime,
                                                   std::string_view operationId) noexcept = nullptr;
  McpCommandStatus (*rebindMcpAuthorization)(McpAuthorizationRuntime& runtime) noexcept = nullptr;
  bool present = false;
};
// The table of the six commands above over the runtime.
[[nodiscard]] McpAuthorizationCommands mcpAuthorizationCommandsFor(McpAuthorizationRuntime& runtime) noexcept;

// The secret of one capture: 1 to 16,384 bytes (a server may issue tokens that long), the
// bound every MCP secret store and the page's "mcpSecretMaxBytes" share.
inline constexpr std::size_t kMcpCapturedSecretMaxBytes = 16'384;

}  // namespace app::mcp
