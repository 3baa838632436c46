// The MCP Runtime of a session host: the adapter whose connectors DuvadAvaz holds, the adapters
// it replaced (kept until DuvadAvaz lets go of them), the configuration and catalog generations,
// and the one-operation-at-a-time gate of applies and catalog fetches.
//
// The worker (startMcpRuntimeWorker) applies a job's configuration on a thread of its own,
// installs the new adapter, retires the previous one, fetches and binds the catalog, builds the
// job's selection, writes the outcome, sets done (release) and wakes the owner. The state's lock
// is held only for bookkeeping, never across a call into DuvadAvaz or an adapter release.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <memory_resource>
#include <mutex>
#include <string>
#include <vector>

#include "app/base/errors.h"
#include "app/base/state_memory_resource.h"
#include "app/mcp/mcp_adapter.h"
#include "app/mcp/mcp_classification.h"
#include "app/mcp/mcp_registry_document.h"
#include "app/mcp/mcp_runtime_config.h"
#include "engine/core/duvadavaz_abi.h"
#include "platform/thread/record_thread.h"

namespace app::mcp {

struct McpCatalogResult;
struct McpSelection;

inline constexpr std::size_t kMcpMaxRetiredAdapters = 128;

struct McpRuntimeState {
  explicit McpRuntimeState(const StateAllocator& sessionAllocator = systemStateAllocator()) noexcept
      : allocator(sessionAllocator), listMemory(allocator), retiredAdapters(&listMemory) {}

  std::mutex lock;
  std::condition_variable waiters;
  bool shuttingDown = false;
  bool operationBusy = false;
  std::uint64_t pendingOperations = 0;
  const DuvadAvazAbi* abi = nullptr;
  Runtime* runtime = nullptr;  // none: no MCP work can be done
  // The session host's allocator: a fetch's catalog result, with its bound catalog and default
  // selection, a selection of selectMcpTools, and every list either makes on the way are its
  // blocks. Its context must outlive the state and every result and selection made over it.
  StateAllocator allocator;
  // The retired list's blocks, from that allocator.
  StateMemoryResource listMemory;
  std::uint64_t runtimeIdentity = 0;
  std::uint64_t appliedRegistryGeneration = 0;
  bool adapterInstalled = false;
  McpAdapter* activeAdapter = nullptr;
  std::uint64_t configurationGeneration = 0;
  std::uint64_t publishedCatalogGeneration = 0;
  bool catalogPublished = false;
  std::pmr::vector<McpAdapter*> retiredAdapters;  // at most kMcpMaxRetiredAdapters
  bool engineDetached = false;
};

// A state with an adapter of no servers, over the session host's allocator; OutOfMemory.
[[nodiscard]] std::expected<McpRuntimeState*, Error> openMcpRuntimeState(
    const DuvadAvazAbi* abi, Runtime* runtime, std::uint64_t runtimeIdentity, const StateAllocator& allocator) noexcept;
// Clears operation busy, counts the operation out and wakes the waiters.
void endMcpRuntimeOperation(McpRuntimeState& state) noexcept;
// Marks the state shutting down and waits until no MCP operation is pending.
void drainMcpRuntime(McpRuntimeState& state) noexcept;
// DuvadAvaz's runtime is gone: no connector of any adapter is held any more.
void detachMcpRuntimeEngine(McpRuntimeState& state) noexcept;
// Frees the state. The active and retired adapters are released when DuvadAvaz's runtime was
// detached; while it may still hold their connectors they are left alone rather than freed under it.
void destroyMcpRuntimeState(McpRuntimeState* state) noexcept;

// A server the catalog's selection is asked for, with the tools offered of it. The requests of a
// refresh selection (buildMcpRefreshSelection) keep their ids and tool lists in the memory of
// their list, over the allocator they were built with; a request made by hand uses the default
// memory. A move keeps the texts where they are; a copy would make them in the default memory,
// so lists of requests are moved, not copied.
struct McpServerRequest {
  std::pmr::string serverId;
  std::pmr::vector<std::pmr::string> allowedTools;
};
using McpServerRequestList = McpList<McpServerRequest>;

enum class McpRuntimeOutcomeKind : std::uint8_t { none = 0, refreshed = 1, kept = 2, notRun = 3 };

struct McpRuntimeOutcome {
  McpCatalogResult* catalogResult = nullptr;
  McpSelection* selection = nullptr;
  bool failed = false;
  McpRuntimeOutcomeKind kind = McpRuntimeOutcomeKind::none;
};

// The owner's wake, called once by the worker after done is set.
struct McpCompletionWake {
  void* context = nullptr;
  void (*wake)(void* context) noexcept = nullptr;
};

struct McpRuntimeJob {
  McpCompletionWake completion;
  McpRuntimeState* runtime = nullptr;
  McpConnectionSummary summary;  // not read by the worker
  McpProofSet proofs;            // not read by the worker
  McpRuntimeBinding binding;
  McpServerRequestList serverRequests;
  McpRuntimeOutcome outcome;
  // The apply goes on without the servers that have not answered when the others are done
  // (McpContactRound); a connection test waits for its server's answer.
  bool giveUpPendingContacts = false;
  platform::RecordThread thread;  // started over the job itself: no start block
  bool threadStarted = false;
  std::atomic<std::uint8_t> done{0};
};

// Starts the job's worker thread; Unexpected when the thread cannot be started (the job is
// untouched then).
[[nodiscard]] std::expected<void, Error> startMcpRuntimeWorker(McpRuntimeJob& job) noexcept;
// The worker's body (for tests that run it on their own thread).
void runMcpRuntimeWorker(McpRuntimeJob& job) noexcept;

// Joins the job's thread and releases everything the job still owns: the outcome's catalog
// result and selection, the binding, the proofs and the summary with its secrets (unless the
// configuration was handed over) and the server requests.
void teardownMcpService(McpRuntimeJob& job) noexcept;

}  // namespace app::mcp
