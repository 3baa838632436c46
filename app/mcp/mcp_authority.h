// The MCP authority: which MCP servers and tools a Task Session created now may use.
//
// It holds a selection (the catalog fetched from the MCP Runtime, narrowed to the ready servers
// and the tools the user allowed) or a class saying why there is none. A refresh is a request on
// the UI thread, a job on the application's work queue (fetch the catalog, derive the selection)
// and the collection of the finished job on the UI thread; every request supersedes the ones
// before it through a generation, and a superseded job is thrown away when collected. Between
// refreshes the pump arms the "QZMCPCAT" timer ahead of the held catalog's earliest cache expiry
// (short-lived servers included) and starts a refresh once it has passed, so DuvadAvaz's catalog
// stays fresh for the Runs of every session; while such a renewal runs, the selection it renews
// is still handed out.
//
// Whether the selection still fits the registry is decided without any connection, from the
// proofs of the configuration the MCP Runtime runs (classifyMcpSelection).
//
// UI thread only, except runMcpAuthorityRefresh and abandonMcpAuthorityRefresh, which share the
// job with the UI thread only through its state byte.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory_resource>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/base/errors.h"
#include "app/mcp/mcp_catalog.h"
#include "app/mcp/mcp_classification.h"
#include "app/mcp/mcp_registry_document.h"

namespace app::mcp {

struct McpManagementState;

// One item for the application's work queue.
struct McpWorkItem {
  void* key = nullptr;
  void* context = nullptr;
  void (*run)(void* context) noexcept = nullptr;
  void (*drop)(void* context) noexcept = nullptr;
};

struct McpWorkQueue {
  void* context = nullptr;
  // ExecutorShuttingDown or QueueFull when the item was not taken.
  std::expected<void, Error> (*submit)(void* context, const McpWorkItem& item) noexcept = nullptr;
};

struct McpCatalogOperations {
  void* context = nullptr;
  std::expected<McpFetchAnswer, Error> (*fetch)(void* context) noexcept = nullptr;
  std::expected<McpSelection*, Error> (*derive)(void* context, const McpCatalogResult& result,
                                                std::span<const McpServerRequest> requests) noexcept = nullptr;
};

// The "QZMCPCAT" timer and wake of the application shell.
struct McpWakeSet {
  void* context = nullptr;
  std::optional<std::uint64_t> (*monotonicMillis)(void* context) noexcept = nullptr;
  void (*armMcpCatalogTimer)(void* context, std::uint64_t atMillis) noexcept = nullptr;
  void (*postMcpCatalogWake)(void* context) noexcept = nullptr;
  bool installed = false;
};

struct McpCompletionNotifier {
  void* context = nullptr;
  bool (*notify)(void* context) noexcept = nullptr;
};

enum class McpAuthorityClass : std::uint8_t {
  stale = 0,
  unavailable = 1,
  refreshing = 2,
  currentWithoutSelection = 3,
  writeOutcomeUnknown = 4,
  recoveryRequired = 5,
};

struct McpAuthoritySelection {
  std::uint8_t tag = 1;  // 0 a selection, 1 a class, 2 nothing assessed (only from a commit assessment)
  McpAuthorityClass authorityClass = McpAuthorityClass::unavailable;
  McpSelection* selection = nullptr;  // tag 0; none for an empty selection
  std::optional<std::uint64_t> catalogGeneration;  // tag 0; none when no server was configured
};

// Made in a block of the authority's allocator (the registry's), which it is given back to.
struct McpRefreshJob {
  StateAllocator allocator;
  McpCatalogOperations catalog;
  McpCompletionNotifier notifier;
  std::uint64_t generation = 0;
  std::optional<std::uint64_t> startedAt;
  McpServerRequestList offered;
  bool selectionWasCurrent = false;
  McpCatalogResult* result = nullptr;
  McpSelection* selection = nullptr;
  std::uint8_t resultKind = 2;  // 0 nothing, 1 catalog, 2 failed
  std::atomic<std::uint8_t> state{0};  // 0 queued, 1 running, 2 done, 3 abandoned
};

// A server waiting for its reauthorization under one consent epoch, with the scopes its
// servers asked for beyond the grant (sorted, no repeats). The authority's entries, their ids
// and scope lists are made in the memory of the authority's list, made over the registry's
// allocator with the first entry (an entry built elsewhere keeps the memory it was made in).
struct McpReauthorizationEntry {
  std::pmr::string serverId;
  std::uint64_t consentEpoch = 0;
  std::pmr::vector<std::pmr::string> scopes;
};
using McpReauthScopeEntry = McpReauthorizationEntry;

struct McpAuthority {
  McpWorkQueue workQueue;
  McpCatalogOperations catalog;
  McpWakeSet wake;
  McpCompletionNotifier notifier;
  McpCatalogResult* heldCatalog = nullptr;
  McpAuthoritySelection selection;
  std::uint64_t requestGeneration = 0;
  std::optional<std::uint64_t> refreshDue;
  bool refreshRequested = false;
  std::uint8_t configurationApplyState = 0;
  McpRefreshJob* pendingJob = nullptr;
  bool refreshFailed = false;
  bool completionOwed = false;
  McpList<McpReauthorizationEntry> pendingReauthorizations;  // memory: see McpReauthorizationEntry
  bool initialized = false;
  bool managementAvailable = false;
  bool shuttingDown = false;
};

struct McpRefreshRequest {
  std::optional<Error> error;
  bool started = false;
};

struct McpAuthorityView {
  std::optional<std::uint64_t> generation;
  std::size_t serverCount = 0;
  std::uint8_t persistenceState = 0;
  std::uint8_t freshness = 2;  // 0 current, 1 changed, 2 no proofs
};

[[nodiscard]] McpRefreshRequest refreshMcpAuthorityState(McpManagementState& m, bool markRefreshing) noexcept;
[[nodiscard]] McpRefreshRequest refreshMcpAuthorityForTasks(McpManagementState& m) noexcept;
// The refresh step of the pump, the task commands and the wake handler (the workbench revision is
// the caller's).
void runMcpAuthorityRefreshStep(McpManagementState& m) noexcept;
bool collectMcpAuthorityRefresh(McpManagementState& m) noexcept;
void pumpMcpAuthority(McpManagementState& m) noexcept;
// The renewal of a held catalog installed from elsewhere (a configuration applied to the MCP
// Runtime): due as mcpCatalogRenewalDue from now on the authority's monotonic clock, the clock
// the pump compares it with, and at the latest 25 s from now when one of its servers is still
// connecting (the apply went on without its answer; a collected refresh's catalog is renewed the
// same way); none without a held catalog or a clock, or without a fresh or connecting server.
void scheduleMcpCatalogRenewal(McpManagementState& m) noexcept;
void pumpMcpAuthorityNow(McpManagementState& m) noexcept;
void armMcpAuthorityRetry(McpManagementState& m) noexcept;
void refreshTaskMcpAuthority(McpManagementState& m) noexcept;
void setMcpAuthorityClass(McpManagementState& m, McpAuthorityClass authorityClass) noexcept;
void setMcpAuthoritySelection(McpManagementState& m, McpAuthoritySelection value) noexcept;
void freeMcpSelection(McpSelection* selection, std::uint8_t tag) noexcept;
[[nodiscard]] McpAuthorityView mcpAuthorityView(const McpManagementState& m) noexcept;

// When a catalog fetched at startedAt (monotonic milliseconds; the end of the refresh that fetched
// it, when its servers' entries begin to run) is to be renewed: a quarter of the shortest lifetime
// among its fresh servers, at most 5 s, before that server's entry ends, and no sooner than 5 s
// after startedAt; none without a fresh server or when the sum overflows.
[[nodiscard]] std::optional<std::uint64_t> mcpCatalogRenewalDue(const McpBoundCatalog& catalog,
                                                                std::uint64_t startedAt) noexcept;

// The servers and tools new Task Sessions may use: one entry per ready server of the running
// summary, with the tools its registry record offers. The list, its ids and tool lists are made
// in one memory over allocator, which the list keeps alive (see McpServerRequest); OutOfMemory
// when any block of it is refused, with nothing left.
[[nodiscard]] std::expected<McpServerRequestList, Error> buildMcpRefreshSelection(
    const McpConnectionSummary& running, const McpSettingsDocument* registry, const StateAllocator& allocator) noexcept;
// The tools of the server's record a new Task Session may use (a view of the record's list).
[[nodiscard]] std::span<const std::string_view> mcpServerOfferedTools(const McpSettingsDocument& document,
                                                                      const McpServerRecord& server);

void runMcpAuthorityRefresh(void* job) noexcept;
void abandonMcpAuthorityRefresh(void* job) noexcept;

// What a new Task Session takes: the held selection with status 0, none with status 1 (an empty
// selection), none with status 2 (a class, or MCP management not composed).
struct McpTaskSessionSelection {
  const McpSelection* selection = nullptr;
  std::uint8_t status = 2;
};
[[nodiscard]] McpTaskSessionSelection mcpTaskSessionSelection(const McpManagementState* m) noexcept;

// Frees what the authority holds (at shutdown, after the work queue has stopped).
void releaseMcpAuthority(McpAuthority& authority) noexcept;

// What the start-up composition gives the authority: the application's work queue, the catalog
// operations over the session host's MCP Runtime, the "QZMCPCAT" wake set and the notifier the
// refresh job calls when it has finished (from the worker thread).
struct McpAuthorityWiring {
  McpWorkQueue workQueue;
  McpCatalogOperations catalog;
  McpWakeSet wake;
  McpCompletionNotifier notifier;
};

// Once, on the UI thread, over a management record that is present: the operations installed,
// the authority initialized and available, its first class computed from the registry and the
// proofs, and one pump (which arms the timer when a held catalog is due).
void composeMcpAuthority(McpManagementState& m, const McpAuthorityWiring& wiring) noexcept;

// The "QZMCPCAT" timer, after the application pump: a requested refresh is started (on an
// error the timer is armed again a second later), otherwise the refresh step runs; either way
// the workbench revision advances. Nothing while MCP management is not composed or shuts down.
void handleMcpCatalogWake(McpManagementState& m) noexcept;

// The authority's part of the shutdown: no refresh starts or applies from here on. The job still
// queued or running is collected (and freed) once the work queue has stopped.
void stopMcpAuthority(McpManagementState& m) noexcept;

}  // namespace app::mcp
