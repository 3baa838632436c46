#include "app/mcp/mcp_runtime.h"

#include <array>
#include <limits>
#include <new>

#include "app/mcp/mcp_catalog.h"
#include "platform/thread/thread_name.h"

namespace app::mcp {
namespace {

McpRuntimeOutcome outcomeOf(McpRuntimeOutcomeKind kind, bool failed = false) noexcept {
  McpRuntimeOutcome outcome;
  outcome.kind = kind;
  outcome.failed = failed;
  return outcome;
}

// Applies the adapter's entries as generation; the outcome word (1 to 3), or 0 when the call or
// its report failed. With 1, catalogGeneration is the generation of the catalog DuvadAvaz now has.
std::uint32_t applyConfiguration(const McpRuntimeState& state, McpAdapter& adapter, std::uint64_t generation,
                                 bool giveUpPendingContacts, std::uint64_t& catalogGeneration) noexcept {
  McpConfigurationV1 configuration{};
  configuration.struct_size = MCP_CONFIGURATION_V1_SIZE;
  configuration.desired_revision = generation;
  configuration.servers = adapter.serverEntries.empty() ? nullptr : adapter.serverEntries.data();
  configuration.server_count = adapter.serverEntries.size();
  McpApplyReportV1 report{};
  report.struct_size = MCP_APPLY_REPORT_V1_SIZE;
  AbiBuffer error{};
  if (giveUpPendingContacts) setMcpFirstContact(adapter, true);
  const AbiStatus status = state.abi->mcp->applyMcpConfiguration(state.runtime, &configuration, &report, &error);
  setMcpFirstContact(adapter, false);
  if (error.length != 0) state.abi->freeAbiBuffer(&error);
  if (status != DUVADAVAZ_OK) return 0;
  if (report.outcome < 1 || report.outcome > 3 || report.struct_size != MCP_APPLY_REPORT_V1_SIZE ||
      report.desired_revision != generation) {
    return 0;
  }
  for (const std::uint64_t word : report.reserved) {
    if (word != 0) return 0;
  }
  if (report.outcome == MCP_APPLY_APPLIED && report.active_revision != generation) return 0;
  catalogGeneration = report.catalog_generation;
  return report.outcome;
}

}  // namespace

std::expected<McpRuntimeState*, Error> openMcpRuntimeState(const DuvadAvazAbi* abi, Runtime* runtime,
                                                           std::uint64_t runtimeIdentity,
                                                           const StateAllocator& allocator) noexcept {
  // The session host's first adapter has no servers; it is made in the process allocator, as the
  // session host is, since the runtime's allocator is not known yet when the engine is opened.
  auto empty = buildMcpAdapter({}, systemStateAllocator());
  if (!empty) return std::unexpected(empty.error());
  auto* state = new (std::nothrow) McpRuntimeState(allocator);
  if (state == nullptr) {
    releaseMcpAdapter(*empty);
    return std::unexpected(Error::OutOfMemory);
  }
  state->abi = abi;
  state->runtime = runtime;
  state->runtimeIdentity = runtimeIdentity;
  state->activeAdapter = *empty;
  return state;
}

void endMcpRuntimeOperation(McpRuntimeState& state) noexcept {
  std::lock_guard guard(state.lock);
  state.operationBusy = false;
  if (state.pendingOperations > 0) --state.pendingOperations;
  state.waiters.notify_all();
}

void drainMcpRuntime(McpRuntimeState& state) noexcept {
  std::unique_lock guard(state.lock);
  state.shuttingDown = true;
  state.waiters.notify_all();  // an apply waiting for a refresh gives up
  state.waiters.wait(guard, [&] { return state.pendingOperations == 0; });
}

void detachMcpRuntimeEngine(McpRuntimeState& state) noexcept {
  std::lock_guard guard(state.lock);
  state.runtime = nullptr;
  state.engineDetached = true;
}

void destroyMcpRuntimeState(McpRuntimeState* state) noexcept {
  if (state == nullptr) return;
  if (state->engineDetached || state->runtime == nullptr) {
    for (McpAdapter* adapter : state->retiredAdapters) releaseMcpAdapter(adapter);
    releaseMcpAdapter(state->activeAdapter);
  }
  delete state;
}

void runMcpRuntimeWorker(McpRuntimeJob& job) noexcept {
  McpRuntimeOutcome outcome = outcomeOf(McpRuntimeOutcomeKind::notRun);
  McpRuntimeState& state = *job.runtime;
  [&] {
    if (!job.binding.adapterOwned) return;
    // The retired list never holds more than kMcpMaxRetiredAdapters, so the idle ones fit here.
    std::array<McpAdapter*, kMcpMaxRetiredAdapters> idle{};
    std::size_t idleCount = 0;
    {
      std::unique_lock guard(state.lock);
      if (state.shuttingDown) return;
      if (state.operationBusy) {
        if (!job.giveUpPendingContacts) return;
        // A catalog refresh is under way: the apply waits for it, and the refresh stops waiting
        // for the servers that have not answered it, so neither waits for a hanging server.
        // It counts as pending meanwhile, so a drain waits for it to give up.
        ++state.pendingOperations;
        McpAdapter* active = state.activeAdapter;
        if (active != nullptr) setMcpFirstContact(*active, true, 0);
        state.waiters.wait(guard, [&] { return state.shuttingDown || !state.operationBusy; });
        if (active != nullptr) setMcpFirstContact(*active, false);
        --state.pendingOperations;
        if (state.shuttingDown) {
          state.waiters.notify_all();
          return;
        }
      }
      state.operationBusy = true;
      ++state.pendingOperations;
      // Retired adapters DuvadAvaz let go of are freed first, after the lock.
      for (std::size_t i = 0; i < state.retiredAdapters.size() && idleCount < idle.size();) {
        if (mcpAdapterIdle(*state.retiredAdapters[i])) {
          idle[idleCount++] = state.retiredAdapters[i];
          state.retiredAdapters[i] = state.retiredAdapters.back();
          state.retiredAdapters.pop_back();
        } else {
          ++i;
        }
      }
    }
    for (std::size_t i = 0; i < idleCount; ++i) releaseMcpAdapter(idle[i]);

    std::uint64_t registryGeneration = 0;
    std::uint64_t generation = 0;
    {
      std::unique_lock guard(state.lock);
      const bool refused = state.shuttingDown || state.runtime == nullptr ||
                           state.retiredAdapters.size() >= kMcpMaxRetiredAdapters ||
                           state.configurationGeneration == std::numeric_limits<std::uint64_t>::max();
      bool room = !refused;
      if (room) {
        try {
          state.retiredAdapters.reserve(state.retiredAdapters.size() + 1);
        } catch (const std::bad_alloc&) {
          room = false;
        }
      }
      if (!room) {
        guard.unlock();
        endMcpRuntimeOperation(state);
        return;
      }
      registryGeneration = job.binding.generation;
      generation = state.configurationGeneration + 1;
      state.publishedCatalogGeneration = 0;
      state.catalogPublished = false;
    }
    if (!job.binding.adapterBuilt) {
      endMcpRuntimeOperation(state);
      return;
    }
    McpAdapter* adapter = job.binding.adapter;
    job.binding.adapterBuilt = false;
    job.binding.adapter = nullptr;

    std::uint64_t catalogGeneration = 0;
    const std::uint32_t applied =
        applyConfiguration(state, *adapter, generation, job.giveUpPendingContacts, catalogGeneration);
    if (applied == 0) {
      endMcpRuntimeOperation(state);
      releaseMcpAdapter(adapter);
      return;
    }
    bool shuttingDown = false;
    {
      std::lock_guard guard(state.lock);
      if (applied == MCP_APPLY_APPLIED) {
        state.retiredAdapters.push_back(state.activeAdapter);  // room was made above
        state.activeAdapter = adapter;
        state.adapterInstalled = true;
        state.appliedRegistryGeneration = registryGeneration;
        state.configurationGeneration = generation;
      }
      state.operationBusy = false;
      --state.pendingOperations;
      shuttingDown = state.shuttingDown;
      state.waiters.notify_all();
    }
    if (applied != MCP_APPLY_APPLIED) {
      releaseMcpAdapter(adapter);
      if (!shuttingDown) outcome = outcomeOf(McpRuntimeOutcomeKind::kept);
      return;
    }
    if (shuttingDown) return;  // the installed adapter now belongs to the runtime

    // The apply has just built the catalog of this configuration: it is read, not built again.
    auto fetched = fetchMcpCatalog(state, catalogGeneration != 0 ? std::optional(catalogGeneration) : std::nullopt);
    if (!fetched || fetched->kind == McpFetchAnswer::Kind::failure) {
      outcome = outcomeOf(McpRuntimeOutcomeKind::refreshed, true);
      return;
    }
    if (fetched->kind == McpFetchAnswer::Kind::noServers) {
      outcome = outcomeOf(McpRuntimeOutcomeKind::refreshed);
      return;
    }
    McpCatalogResult* result = fetched->result;
    releaseMcpSelection(result->defaultSelection);
    result->defaultSelection = nullptr;
    auto selection = selectMcpTools(state, *result, job.serverRequests);
    if (!selection) {
      releaseMcpCatalogResult(result);
      outcome = outcomeOf(McpRuntimeOutcomeKind::refreshed, true);
      return;
    }
    outcome = outcomeOf(McpRuntimeOutcomeKind::refreshed);
    outcome.catalogResult = result;
    outcome.selection = *selection;
  }();
  job.outcome = outcome;
  const McpCompletionWake completion = job.completion;
  job.done.store(1, std::memory_order_release);
  if (completion.wake != nullptr) completion.wake(completion.context);
}

std::expected<void, Error> startMcpRuntimeWorker(McpRuntimeJob& job) noexcept {
  if (!job.thread.startOver<&runMcpRuntimeWorker>(job)) return std::unexpected(Error::Unexpected);
  platform::nameThread(job.thread.native_handle(), "orv-mcp-job");
  job.threadStarted = true;
  return {};
}

void teardownMcpService(McpRuntimeJob& job) noexcept {
  if (job.threadStarted && job.thread.joinable()) job.thread.join();
  job.threadStarted = false;
  releaseMcpSelection(job.outcome.selection);
  releaseMcpCatalogResult(job.outcome.catalogResult);
  job.outcome = {};
  releaseMcpRuntimeBinding(job.binding);
  // The proofs and the summary go here, the summary's resolved secrets wiped as they are freed; a
  // collector that took them over moved them out and left nothing to free.
  releaseMcpServerEntries(job.proofs);
  releaseMcpConnectionSummary(job.summary);
  job.serverRequests = McpServerRequestList();  // the list and its memory
}

}  // namespace app::mcp
