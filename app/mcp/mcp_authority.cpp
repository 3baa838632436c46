/*
 * Decides which MCP selection a new Task Session gets and keeps it current through background
 * refreshes. A request raises the request generation and, when nothing blocks it, submits one job;
 * the worker fills in that job, and collection on the UI thread applies the result only if the
 * generation still matches. Collection then pumps, which starts a request that waited or arms the
 * timer for the next renewal. Composition must come first, since requests are refused until the
 * authority is initialized. Stopping blocks new work, and the final release frees what is still
 * held.
 */
#include "app/mcp/mcp_authority.h"

#include <algorithm>
#include <limits>
#include <new>

#include "app/mcp/mcp_commands.h"
#include "app/mcp/mcp_registry_check.h"
#include "app/mcp/mcp_registry_state.h"

namespace app::mcp {
namespace {

// The latest a catalog with a server still connecting is renewed: a quarter (5 s) before a
// default 30 s lifetime ends.
constexpr std::uint64_t kConnectingRenewalMillis = 25000;

// The wait before a refresh that could not be started is tried again.
constexpr std::uint64_t kRetryMillis = 1000;
// Upper limit of the lead taken off a lifetime: a quarter of 30 s would be 7.5 s, so 5 s is used
// instead.
constexpr std::uint64_t kRefreshLeadMillis = 5000;
// The shortest time between two renewals, whatever lifetime a server names.
constexpr std::uint64_t kMinimumRenewalMillis = 5000;

// Clamps to the maximum instead of wrapping, because a wrapped time would lie in the past and
// count as due at once. The test subtracts before anything is added, so it cannot overflow itself.
std::uint64_t saturatingAdd(std::uint64_t a, std::uint64_t b) noexcept {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

// Null until the registry is loaded. The pointer leads into the management record, so it must not
// outlive it.
const McpSettingsDocument* registryOf(const McpManagementState& m) noexcept {
  return m.registry.loaded ? &m.registry.document : nullptr;
}

// 0 means the running configuration still fits the registry, 1 that it differs, 2 that there are
// no proofs to judge by. The registry passed on may be null.
std::uint8_t freshnessOf(const McpManagementState& m) noexcept {
  if (!m.proofs.present) return 2;
  return classifyMcpSelection(m.proofs, registryOf(m), m.registry.limits) ? 1 : 0;
}

void postWake(const McpAuthority& a) noexcept {
  if (a.wake.installed && a.wake.postMcpCatalogWake != nullptr) a.wake.postMcpCatalogWake(a.wake.context);
}

// Empty without an installed clock. Callers then arm no timer, so retries and timed renewals
// simply do not happen.
std::optional<std::uint64_t> now(const McpAuthority& a) noexcept {
  if (!a.wake.installed || a.wake.monotonicMillis == nullptr) return std::nullopt;
  return a.wake.monotonicMillis(a.wake.context);
}

// Takes an absolute time on the clock that now() reads, not a delay.
void arm(const McpAuthority& a, std::uint64_t at) noexcept {
  if (a.wake.installed && a.wake.armMcpCatalogTimer != nullptr) a.wake.armMcpCatalogTimer(a.wake.context, at);
}

// When the catalog is renewed, counted from `from` (the end of the refresh that fetched it). A
// server the apply went on without (still connecting) is contacted again by the renewal, with its
// whole time-out: the renewal comes at the latest as it would for a server of the default
// lifetime, sooner if a fresh server's lifetime says so, so a long lifetime named by the others
// does not leave it out of new tasks that long.
std::optional<std::uint64_t> dueTimeOf(const McpCatalogResult& result, std::optional<std::uint64_t> from) noexcept {
  if (!from || !result.catalog) return std::nullopt;
  // With from at 100000 and a shortest lifetime of 600000, this gives 695000, and a connecting
  // server pulls it forward to 125000. A lifetime of 10000 gives 107500, which is earlier and
  // stays.
  std::optional<std::uint64_t> due = mcpCatalogRenewalDue(*result.catalog, *from);
  for (const McpServerCatalogSummary& summary : result.summaries) {
    if (summary.failure.reason != "connecting") continue;
    const std::uint64_t connecting = saturatingAdd(*from, kConnectingRenewalMillis);
    if (!due || connecting < *due) due = connecting;
    // Each connecting server would give the same time, so the first one settles it.
    break;
  }
  return due;
}

// A refresh of a selection that still fits the registry renews it: the held selection stays what
// new Task Sessions take until the renewed one replaces it, so no task made meanwhile goes
// without its MCP tools.
bool renewsHeldSelection(const McpManagementState& m) noexcept {
  // Both parts matter: a class has no selection to keep, and a selection that no longer fits must
  // not be handed out during the refresh.
  return m.authority.selection.tag == 0 && freshnessOf(m) == 0;
}

// The debt is cleared only when the notifier reports success, so a refused notification is tried
// again at the next collection or pumpMcpAuthorityNow.
void deliverOwedCompletion(McpManagementState& m) noexcept {
  McpAuthority& a = m.authority;
  if (!a.completionOwed || a.shuttingDown || a.notifier.notify == nullptr) return;
  if (a.notifier.notify(a.notifier.context)) a.completionOwed = false;
}

// Frees the job's block only. The result and selection are raw pointers that the destructor does
// not release, so a caller must release or hand them over first.
void freeJob(McpRefreshJob* job) noexcept {
  // Copied out because the allocator lives inside the job and is gone after the destructor, yet is
  // needed to free the block.
  const StateAllocator allocator = job->allocator;
  job->~McpRefreshJob();
  allocator.free(job, sizeof(McpRefreshJob), alignof(McpRefreshJob));
}

}  // namespace

// Every fresh server counts, the short-lived ones too (a server that names no lifetime lives 30 s
// in DuvadAvaz's catalog): past its expiry DuvadAvaz's catalog no longer resolves the server's
// tools, so the Runs of existing sessions would go without them and new sessions could not be
// made with them.
std::optional<std::uint64_t> mcpCatalogRenewalDue(const McpBoundCatalog& catalog, std::uint64_t startedAt) noexcept {
  std::optional<std::uint64_t> shortest;
  for (const McpBoundServer& server : catalog.serversCopy) {
    // Servers that are not fresh have no entry worth renewing, so their lifetime must not shorten
    // the wait.
    if (!server.fresh) continue;
    if (!shortest || server.ttlMs < *shortest) shortest = server.ttlMs;
  }
  if (!shortest) return std::nullopt;
  // A lifetime of 30000 waits 25000 (lead capped at 5000), one of 12000 waits 9000 (lead 3000),
  // and one of 4000 would wait 3000 but is raised to 5000. The minimum keeps very short or zero
  // lifetimes from causing refreshes back to back.
  const std::uint64_t wait = std::max(*shortest - std::min(*shortest / 4, kRefreshLeadMillis), kMinimumRenewalMillis);
  if (startedAt > std::numeric_limits<std::uint64_t>::max() - wait) return std::nullopt;
  return startedAt + wait;
}

void freeMcpSelection(McpSelection* selection, std::uint8_t tag) noexcept {
  // Only tag 0 carries a selection to release; for the other tags the pointer is ignored.
  if (tag != 0 || selection == nullptr) return;
  releaseMcpSelection(selection);
}

// Gives up the held selection, so new Task Sessions get none until another is set. Resetting the
// whole record also clears the old catalog generation.
void setMcpAuthorityClass(McpManagementState& m, McpAuthorityClass authorityClass) noexcept {
  McpAuthoritySelection& held = m.authority.selection;
  freeMcpSelection(held.selection, held.tag);
  held = McpAuthoritySelection{};
  held.tag = 1;
  held.authorityClass = authorityClass;
}

// Takes over value.selection, which the caller must not release afterwards.
void setMcpAuthoritySelection(McpManagementState& m, McpAuthoritySelection value) noexcept {
  McpAuthoritySelection& held = m.authority.selection;
  // Setting the selection already held must not release it first, or the record would keep a
  // pointer it had just given up.
  if (held.selection != value.selection) freeMcpSelection(held.selection, held.tag);
  held = value;
}

McpAuthorityView mcpAuthorityView(const McpManagementState& m) noexcept {
  McpAuthorityView view;
  if (const McpSettingsDocument* registry = registryOf(m)) {
    view.generation = registry->generation;
    view.serverCount = registry->servers.size();
  }
  view.persistenceState = m.registry.recovery;
  view.freshness = freshnessOf(m);
  return view;
}

// Ends in a class on every path, so calling it drops a held selection even when that still fits.
// The persistence state outranks freshness: a registry whose last write is in doubt is reported as
// such even if the proofs match.
void refreshTaskMcpAuthority(McpManagementState& m) noexcept {
  if (!m.authority.initialized) return setMcpAuthorityClass(m, McpAuthorityClass::unavailable);
  const std::uint8_t freshness = freshnessOf(m);
  const std::uint8_t persistence = m.registry.recovery;
  if (persistence == 2) return setMcpAuthorityClass(m, McpAuthorityClass::writeOutcomeUnknown);
  if (persistence != 0) return setMcpAuthorityClass(m, McpAuthorityClass::recoveryRequired);
  setMcpAuthorityClass(m, freshness == 0   ? McpAuthorityClass::currentWithoutSelection
                          : freshness == 1 ? McpAuthorityClass::stale
                                           : McpAuthorityClass::unavailable);
}

std::span<const std::string_view> mcpServerOfferedTools(const McpSettingsDocument& document,
                                                        const McpServerRecord& server) {
  // While an OAuth operation runs for this server, its tools are held back whatever its record
  // says.
  if (document.oauth_operation && document.oauth_operation->server_id == server.id) return {};
  if (!server.enabled || !server.connection_approval) return {};
  if (server.auth.kind == "oauth") {
    const auto& oauth = server.auth.oauth;
    // An OAuth server needs both the ready status and a stored grant; either one alone offers
    // nothing.
    if (!oauth || oauth->status != kOAuthReady || !oauth->grant) return {};
  }
  return server.tools;
}

// Works in two passes, counting the ready servers and then filling a list reserved to that size.
// Servers and states are matched by index, so both loops stop at the shorter of the two.
std::expected<McpServerRequestList, Error> buildMcpRefreshSelection(const McpConnectionSummary& running,
                                                                    const McpSettingsDocument* registry,
                                                                    const StateAllocator& allocator) noexcept {
  try {
    if (!running.documentPresent) return McpServerRequestList();
    const auto& servers = running.document.servers;
    std::size_t ready = 0;
    for (std::size_t i = 0; i < servers.size() && i < running.states.size(); ++i) {
      if (running.states[i].state == static_cast<std::uint8_t>(McpConnectionStateKind::Ready)) ++ready;
    }
    if (ready == 0) return McpServerRequestList();  // nothing offered: no memory to make
    McpListMemory* memory = McpListMemory::make(allocator);
    McpServerRequestList offered(memory);
    memory->release();  // the list holds it now
    std::pmr::memory_resource* resource = memory->resource();
    offered.reserve(ready);
    for (std::size_t i = 0; i < servers.size() && i < running.states.size(); ++i) {
      if (running.states[i].state != static_cast<std::uint8_t>(McpConnectionStateKind::Ready)) continue;
      McpServerRequest request{std::pmr::string(servers[i].id, resource), std::pmr::vector<std::pmr::string>(resource)};
      // A ready server without a registry record is still listed, but with no allowed tools.
      if (registry != nullptr) {
        if (const McpServerRecord* record = findMcpServerById(registry->servers, servers[i].id)) {
          const std::span<const std::string_view> tools = mcpServerOfferedTools(*registry, *record);
          request.allowedTools.reserve(tools.size());
          for (std::string_view tool : tools) request.allowedTools.emplace_back(tool);
        }
      }
      offered.push_back(std::move(request));
    }
    return offered;
  } catch (const std::bad_alloc&) {
    // The function is noexcept, so a refused allocation has to become an error value here; an
    // exception that got out would end the process.
    return std::unexpected(Error::OutOfMemory);
  }
}

// Tries to start the request already noted, without raising the generation. An empty answer means
// nothing was started and nothing failed: there is no request, or it has to wait. On an error or a
// wait the request stays set for a later try.
McpRefreshRequest refreshMcpAuthorityForTasks(McpManagementState& m) noexcept {
  McpAuthority& a = m.authority;
  if (a.shuttingDown) return {Error::ExecutorShuttingDown, false};
  // One job at a time: a request made while one is pending waits until collection clears
  // pendingJob and pumps.
  if (!a.refreshRequested || a.pendingJob != nullptr || a.configurationApplyState == 1) return {};
  if (!a.initialized) return {Error::CatalogUnavailable, false};
  const std::uint8_t freshness = freshnessOf(m);
  const McpSettingsDocument* registry = registryOf(m);
  if (m.registry.recovery != 0 || registry == nullptr) return {Error::McpManagementUnavailable, false};
  // Waiting for an OAuth operation is no error, so the callers arm no retry timer for it.
  if (registry->oauth_operation) return {};
  const StateAllocator& allocator = m.registry.allocator;
  auto offered = buildMcpRefreshSelection(m.summary, registry, allocator);
  if (!offered) return {Error::OutOfMemory, false};
  void* block = allocator.allocate(sizeof(McpRefreshJob), alignof(McpRefreshJob));
  if (block == nullptr) return {Error::OutOfMemory, false};
  auto* job = ::new (block) McpRefreshJob;
  job->allocator = allocator;
  // The job gets its own copies of the operations and the notifier, so the worker never has to
  // read the authority, which belongs to the UI thread.
  job->catalog = a.catalog;
  job->notifier = a.notifier;
  job->generation = a.requestGeneration;
  job->startedAt = now(a);
  job->offered = std::move(*offered);
  // Fixed at submission: it decides whether the worker derives a selection and whether collection
  // installs one.
  job->selectionWasCurrent = freshness == 0;
  const McpWorkItem item{job, job, &runMcpAuthorityRefresh, &abandonMcpAuthorityRefresh};
  auto submitted = a.workQueue.submit != nullptr ? a.workQueue.submit(a.workQueue.context, item)
                                                 : std::expected<void, Error>(std::unexpected(Error::ExecutorShuttingDown));
  if (!submitted) {
    // The queue did not take the item, so the job is still owned here. It has no result or
    // selection yet, and freeing the block is enough.
    freeJob(job);
    return {submitted.error(), false};
  }
  // Changed only after the queue took the job, so a refused submission leaves the current
  // selection or class as it was.
  if (!renewsHeldSelection(m)) setMcpAuthorityClass(m, McpAuthorityClass::refreshing);
  a.refreshRequested = false;
  a.pendingJob = job;
  return {std::nullopt, true};
}

// Notes a new request and tries to start it at once. If a job is already pending, the raised
// generation makes its result obsolete, and the new request starts after that job is collected.
McpRefreshRequest refreshMcpAuthorityState(McpManagementState& m, bool markRefreshing) noexcept {
  McpAuthority& a = m.authority;
  if (a.shuttingDown) return {Error::ExecutorShuttingDown, false};
  if (!a.managementAvailable || m.summary.status.tag == 2 || !a.initialized) return {Error::CatalogUnavailable, false};
  if (m.registry.recovery != 0 || registryOf(m) == nullptr) return {Error::McpManagementUnavailable, false};
  // A wrapped generation could match that of an old job, so requests are refused once the counter
  // is at its maximum.
  if (a.requestGeneration == std::numeric_limits<std::uint64_t>::max()) {
    return {Error::CatalogRequestGenerationExhausted, false};
  }
  postWake(a);
  ++a.requestGeneration;
  a.refreshRequested = true;
  if (markRefreshing && !renewsHeldSelection(m)) setMcpAuthorityClass(m, McpAuthorityClass::refreshing);
  McpRefreshRequest started = refreshMcpAuthorityForTasks(m);
  // The request is still noted at this point, so the timer's wake finds it and tries again.
  if (started.error) armMcpAuthorityRetry(m);
  return started;
}

void runMcpAuthorityRefreshStep(McpManagementState& m) noexcept {
  McpAuthority& a = m.authority;
  if (a.shuttingDown || !a.managementAvailable) return;
  const McpRefreshRequest request = refreshMcpAuthorityState(m, true);
  // Applies when the request was refused before it was noted. No job will set the outcome then, so
  // the class is worked out from the present state.
  if (request.error && a.pendingJob == nullptr && !a.refreshRequested) refreshTaskMcpAuthority(m);
}

// Without a clock no retry is armed, and the request waits for the next pump or wake.
void armMcpAuthorityRetry(McpManagementState& m) noexcept {
  const McpAuthority& a = m.authority;
  if (a.shuttingDown) return;
  if (auto t = now(a)) arm(a, saturatingAdd(*t, kRetryMillis));
}

// Runs on a worker and writes only to the job. A missing fetch operation counts as a failed fetch.
void runMcpAuthorityRefresh(void* jobPointer) noexcept {
  auto& job = *static_cast<McpRefreshJob*>(jobPointer);
  std::uint8_t queued = 0;
  (void)job.state.compare_exchange_strong(queued, 1);
  auto fetched = job.catalog.fetch != nullptr ? job.catalog.fetch(job.catalog.context)
                                              : std::expected<McpFetchAnswer, Error>(std::unexpected(Error::Unexpected));
  if (!fetched || fetched->kind == McpFetchAnswer::Kind::failure) {
    job.resultKind = 2;
  } else if (fetched->kind == McpFetchAnswer::Kind::noServers) {
    job.resultKind = 0;
  } else {
    McpCatalogResult* result = fetched->result;
    // The authority uses only a selection derived from the offered servers and tools, so the
    // fetched default is dropped. Clearing the pointer keeps it from being released again with the
    // result.
    releaseMcpSelection(result->defaultSelection);
    result->defaultSelection = nullptr;
    if (job.selectionWasCurrent) {
      auto derived = job.catalog.derive(job.catalog.context, *result, job.offered);
      if (!derived) {
        // Without a derived selection the catalog is not used either. It is released here and
        // job.result stays null, so collection has nothing left to free.
        releaseMcpCatalogResult(result);
        job.resultKind = 2;
      } else {
        job.result = result;
        job.selection = *derived;
        job.resultKind = 1;
      }
    } else {
      // The selection did not fit the registry at submission, so the catalog is kept without one
      // and collection sets a class instead.
      job.result = result;
      job.resultKind = 1;
    }
  }
  // Pairs with the acquire load in collectMcpAuthorityRefresh: result, selection and resultKind
  // must be written before this store, or the UI thread could read them half set.
  job.state.store(2, std::memory_order_release);
  if (job.notifier.notify != nullptr) (void)job.notifier.notify(job.notifier.context);
}

// The queue's drop callback, for a job that will not run. State 3 lets collection free it without
// applying anything.
void abandonMcpAuthorityRefresh(void* jobPointer) noexcept {
  auto& job = *static_cast<McpRefreshJob*>(jobPointer);
  std::uint8_t queued = 0;
  (void)job.state.compare_exchange_strong(queued, 3);
  if (job.notifier.notify != nullptr) (void)job.notifier.notify(job.notifier.context);
}

// Returns false while there is no job or it is still queued or running, so it can be called
// repeatedly. True means a job was freed, not that its result was applied.
bool collectMcpAuthorityRefresh(McpManagementState& m) noexcept {
  McpAuthority& a = m.authority;
  McpRefreshJob* job = a.pendingJob;
  if (job == nullptr) return false;
  const std::uint8_t state = job->state.load(std::memory_order_acquire);
  if (state == 0 || state == 1) return false;
  // Cleared before the pump below, which could not start a waiting request while a job counts as
  // pending.
  a.pendingJob = nullptr;
  // Example: a job submitted under generation 4 is discarded if another request has raised the
  // counter to 5.
  const bool applies = !a.shuttingDown && job->generation == a.requestGeneration;
  if (state == 2 && applies) {
    // The old catalog goes whatever the outcome, a failed refresh included.
    releaseMcpCatalogResult(a.heldCatalog);
    a.heldCatalog = nullptr;
    if (job->resultKind == 2) {
      // Keeps the pump from planning renewals until a later refresh succeeds; an explicit request
      // still goes through.
      a.refreshFailed = true;
      a.refreshDue.reset();
      setMcpAuthorityClass(m, McpAuthorityClass::currentWithoutSelection);
    } else if (job->resultKind == 0) {
      a.refreshFailed = false;
      a.refreshDue.reset();
      if (job->selectionWasCurrent) {
        McpAuthoritySelection empty;
        // The default tag is 1, a class. Tag 0 with a null selection says that the answer is known
        // and empty, which new Task Sessions see as status 1.
        empty.tag = 0;
        setMcpAuthoritySelection(m, empty);
      } else {
        refreshTaskMcpAuthority(m);
      }
    } else {
      a.heldCatalog = job->result;
      // Ownership passes to the authority, so the pointer is cleared before the cleanup below
      // releases what the job still holds.
      job->result = nullptr;
      a.refreshFailed = false;
      // The renewal counts from the end of this refresh, not its start: a refresh that waited a
      // server's whole time-out (30 s by default, as long as a default lifetime) would be due
      // again before it ended, and renewals would follow each other without a pause, the MCP
      // Runtime never free to open a new task's session.
      a.refreshDue = dueTimeOf(*a.heldCatalog, job->startedAt ? now(a) : std::nullopt);
      if (job->selectionWasCurrent) {
        McpAuthoritySelection value;
        value.tag = 0;
        value.selection = job->selection;
        value.catalogGeneration = a.heldCatalog->catalog->catalogGeneration;
        job->selection = nullptr;
        setMcpAuthoritySelection(m, value);
      } else {
        refreshTaskMcpAuthority(m);
      }
    }
  }
  // What the authority took over was nulled above, so this covers a result that was not applied,
  // such as one from a superseded job.
  releaseMcpSelection(job->selection);
  releaseMcpCatalogResult(job->result);
  freeJob(job);
  // Starts a request that came in while this job ran, or plans the next renewal.
  pumpMcpAuthority(m);
  deliverOwedCompletion(m);
  return true;
}

// Serves a waiting request first and looks at the timed renewal only when there is none.
void pumpMcpAuthority(McpManagementState& m) noexcept {
  McpAuthority& a = m.authority;
  postWake(a);
  if (a.shuttingDown) return;
  if (a.refreshRequested) {
    const McpRefreshRequest started = refreshMcpAuthorityForTasks(m);
    if (started.error) {
      if (!a.shuttingDown) {
        if (auto t = now(a)) arm(a, saturatingAdd(*t, kRetryMillis));
      }
      return;
    }
    // A request that still waits blocks the renewal too, since its refresh will set a new due
    // time.
    if (started.started || a.refreshRequested) return;
  }
  if (!a.wake.installed || !a.managementAvailable || a.pendingJob != nullptr || a.configurationApplyState == 1 ||
      a.refreshFailed || !a.initialized) {
    return;
  }
  const McpAuthorityView view = mcpAuthorityView(m);
  // A timed renewal is only for a selection that still fits a registry in order.
  if (view.persistenceState != 0 || view.freshness != 0) return;
  const McpSettingsDocument* registry = registryOf(m);
  if (registry == nullptr || registry->oauth_operation) return;
  if (!a.refreshDue) return;
  const auto t = now(a);
  if (!t) return;
  // A due time still ahead arms the timer; one equal to or before the present starts the refresh
  // right away.
  if (*a.refreshDue > *t) {
    arm(a, *a.refreshDue);
  } else {
    (void)refreshMcpAuthorityState(m, true);
  }
}

void scheduleMcpCatalogRenewal(McpManagementState& m) noexcept {
  McpAuthority& a = m.authority;
  // Cleared first, so that a missing catalog does not leave the due time of an earlier one behind.
  a.refreshDue.reset();
  if (a.heldCatalog == nullptr || !a.heldCatalog->catalog) return;
  a.refreshDue = dueTimeOf(*a.heldCatalog, now(a));
}

void pumpMcpAuthorityNow(McpManagementState& m) noexcept {
  pumpMcpAuthority(m);
  deliverOwedCompletion(m);
}

// Hands out the authority's own pointer and takes no hold on it for the caller.
McpTaskSessionSelection mcpTaskSessionSelection(const McpManagementState* m) noexcept {
  if (m == nullptr || !m->present || !m->authority.managementAvailable) return {};
  const McpAuthoritySelection& held = m->authority.selection;
  if (held.tag != 0) return {};
  // Null and a selection without entries mean the same to a new session: status 1, no MCP tools,
  // but not unavailable.
  if (held.selection == nullptr || held.selection->entries.empty()) return {nullptr, 1};
  return {held.selection, 0};
}

void releaseMcpAuthority(McpAuthority& authority) noexcept {
  freeMcpSelection(authority.selection.selection, authority.selection.tag);
  authority.selection = McpAuthoritySelection{};
  releaseMcpCatalogResult(authority.heldCatalog);
  authority.heldCatalog = nullptr;
  // The entries, then the list's memory with the list.
  authority.pendingReauthorizations = McpList<McpReauthorizationEntry>();
  if (authority.pendingJob != nullptr) {
    // Only a job that is done or abandoned is freed. One still queued or running stays in
    // pendingJob, because a worker may yet use its memory.
    const std::uint8_t state = authority.pendingJob->state.load(std::memory_order_acquire);
    if (state == 2 || state == 3) {
      releaseMcpSelection(authority.pendingJob->selection);
      releaseMcpCatalogResult(authority.pendingJob->result);
      freeJob(authority.pendingJob);
      authority.pendingJob = nullptr;
    }
  }
}

void composeMcpAuthority(McpManagementState& m, const McpAuthorityWiring& wiring) noexcept {
  McpAuthority& a = m.authority;
  // A second call changes nothing, so the operations stay those of the first composition.
  if (!m.present || a.initialized) return;
  a.workQueue = wiring.workQueue;
  a.catalog = wiring.catalog;
  a.wake = wiring.wake;
  a.notifier = wiring.notifier;
  // Must be set before refreshTaskMcpAuthority, which would otherwise report unavailable without
  // looking at the registry.
  a.initialized = true;
  a.managementAvailable = true;
  m.runtimeReady = a.catalog.fetch != nullptr;
  refreshTaskMcpAuthority(m);
  pumpMcpAuthority(m);
}

void handleMcpCatalogWake(McpManagementState& m) noexcept {
  McpAuthority& a = m.authority;
  if (!m.present || m.shuttingDown || a.shuttingDown || !a.managementAvailable) return;
  // A request already noted is started under its own generation; going through the refresh step
  // would count a new one.
  if (a.refreshRequested) {
    if (refreshMcpAuthorityForTasks(m).error) armMcpAuthorityRetry(m);
  } else {
    runMcpAuthorityRefreshStep(m);
  }
  raiseMcpWorkbenchRevision(m);
}

void stopMcpAuthority(McpManagementState& m) noexcept {
  McpAuthority& a = m.authority;
  if (a.shuttingDown) return;
  // From here a finished job no longer applies, and collection only frees it. The held catalog
  // stays until releaseMcpAuthority.
  a.shuttingDown = true;
  a.refreshRequested = false;
  a.refreshDue.reset();
  // Also releases the held selection, so a Task Session made during shutdown gets none.
  setMcpAuthorityClass(m, McpAuthorityClass::stale);
}

}  // namespace app::mcp
