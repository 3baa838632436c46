/*
 * Opens, drains and destroys a session host, the record that ties a core runtime reached through a
 * function table to its session slots, event intake and MCP state. Opening checks the table and
 * the limits, takes a process-wide ordinal, then builds the parts in order and undoes them if a
 * later step fails. Work is bracketed by enterHostWork and leaveHostWork, whose counts a drain
 * waits on after it closes the host. A drain that returns 0 leaves no core runtime behind, so it
 * belongs before destroySessionHost, which frees the rest.
 */
#include "app/tasks/runtime/session_host.h"

#include <limits>
#include <new>

#include "app/mcp/mcp_runtime.h"
#include "app/tasks/runtime/run_event_intake.h"
#include "app/tasks/runtime/session_slot.h"

namespace app {
namespace {

// Holds the last ordinal handed out; 0 means none yet, so the first host gets 1.
std::atomic<std::uint64_t> gRuntimeOrdinal{0};

// Expects a group to start with two 32-bit words, its exact size and a zero, with the function
// pointers from byte 8 on. A single null among the first `entries` pointers rejects the whole
// group, so later calls through it need no null check.
bool groupOk(const void* group, std::uint32_t size, int entries) noexcept {
  if (group == nullptr) return false;
  const auto* words = static_cast<const std::uint32_t*>(group);
  if (words[0] != size || words[1] != 0) return false;
  const auto* fns = reinterpret_cast<const void* const*>(static_cast<const char*>(group) + 8);
  for (int i = 0; i < entries; ++i) {
    if (fns[i] == nullptr) return false;
  }
  return true;
}

// Borrows the characters without copying, so the source must outlive the AbiText.
AbiText abiText(std::string_view s) noexcept { return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()}; }

// The intake, the byte table, the slot array, then the record.
void freeHostTables(const StateAllocator& allocator, SessionHost* host) noexcept {
  if (host->intake != nullptr) releaseRunEventIntake(host->intake);
  host->intake = nullptr;
  // Sizes passed to free repeat those used at allocation, so slotCount must not change during the
  // host's life. Null tables are skipped, which lets a partly built host come through here.
  if (host->reserved != nullptr) allocator.free(host->reserved, host->slotCount);
  if (host->slots != nullptr) allocator.free(host->slots, sizeof(TaskSessionSlot*) * host->slotCount, alignof(void*));
  host->~SessionHost();
  allocator.free(host, sizeof(SessionHost), alignof(SessionHost));
}

}  // namespace

bool duvadAvazAbiAcceptable(const DuvadAvazAbi* abi) noexcept {
  // Alignment is tested before any field is read through the pointer.
  if (abi == nullptr || reinterpret_cast<std::uintptr_t>(abi) % 8 != 0) return false;
  if (abi->size != DUVADAVAZ_ABI_SIZE || abi->version != DUVADAVAZ_ABI_VERSION ||
      abi->revision != DUVADAVAZ_ABI_REVISION || abi->freeAbiBuffer == nullptr) {
    return false;
  }
  return groupOk(abi->runtime, DUVADAVAZ_RUNTIME_GROUP_SIZE, 2) && groupOk(abi->session, DUVADAVAZ_SESSION_GROUP_SIZE, 4) &&
         groupOk(abi->settings, DUVADAVAZ_SETTINGS_GROUP_SIZE, 9) && groupOk(abi->skill, DUVADAVAZ_SKILL_GROUP_SIZE, 3) &&
         groupOk(abi->mcp, DUVADAVAZ_MCP_GROUP_SIZE, 4);
}

// Rejects zero or contradictory limits before anything is allocated. Reserves must be strictly
// smaller than their pool: with intakeEvents 8, a reserveEvents of 7 passes and 8 fails.
bool runtimeOpenConfigValid(const RuntimeOpenConfig& c) noexcept {
  const SessionHostDurations& d = c.durations;
  if (d.enqueueWaitNs <= 0 || d.wakeRetryStepNs <= 0 || d.wakeRetryBudgetNs <= 0) return false;
  if (d.wakeRetryBudgetNs < d.wakeRetryStepNs) return false;
  if (c.slotCount == 0 || c.io.operations == nullptr) return false;
  const SessionHostLimits& l = c.limits;
  const std::uint64_t all[] = {l.runInputCeiling,     l.runInputBudget,        l.intakeEvents,
                               l.intakeBytes,         l.sessionEvents,         l.sessionBytes,
                               l.reserveEvents,       l.reserveBytes,          l.sessionReserveEvents,
                               l.sessionReserveBytes, l.runEventDocumentBytes, l.hostRequestDocumentBytes,
                               l.answerCapacity,      l.diagnosticCapacity};
  for (const std::uint64_t v : all) {
    if (v == 0) return false;
  }
  // Each reserve below what it reserves from; one session's share within the whole.
  if (l.reserveEvents >= l.intakeEvents || l.reserveBytes >= l.intakeBytes) return false;
  if (l.sessionReserveEvents >= l.sessionEvents || l.sessionReserveBytes >= l.sessionBytes) return false;
  if (l.intakeEvents < l.sessionEvents || l.intakeBytes < l.sessionBytes) return false;
  // Keeps intakeEvents * runEventDocumentBytes within 64 bits. The zero check above must come
  // first, since this divides by runEventDocumentBytes.
  if (l.intakeEvents > std::numeric_limits<std::uint64_t>::max() / l.runEventDocumentBytes) return false;
  return true;
}

std::uint64_t currentRuntimeOrdinalForTesting() noexcept { return gRuntimeOrdinal.load(); }
void setRuntimeOrdinalForTesting(std::uint64_t value) noexcept { gRuntimeOrdinal.store(value); }

std::expected<SessionHost*, Error> openDuvadAvazRuntime(const RuntimeOpenConfig& config) noexcept {
  const DuvadAvazAbi* abi = config.getAbi == nullptr ? nullptr : config.getAbi(DUVADAVAZ_ABI_VERSION);
  if (!duvadAvazAbiAcceptable(abi)) return std::unexpected(Error::UnsupportedAbi);
  if (!runtimeOpenConfigValid(config)) return std::unexpected(Error::InvalidLimits);

  // A failed exchange reloads `ordinal`, so the limit is tested again on each try and the counter
  // can't wrap to 0. An open that fails later does not give its ordinal back, so gaps are normal.
  std::uint64_t ordinal = gRuntimeOrdinal.load();
  do {
    if (ordinal == std::numeric_limits<std::uint64_t>::max()) return std::unexpected(Error::McpRuntimeIdentityExhausted);
  } while (!gRuntimeOrdinal.compare_exchange_weak(ordinal, ordinal + 1));

  const StateAllocator& allocator = config.allocator;
  void* block = allocator.allocate(sizeof(SessionHost), alignof(SessionHost));
  if (block == nullptr) return std::unexpected(Error::OutOfMemory);
  auto* host = new (block) SessionHost();
  host->durations = config.durations;
  host->limits = config.limits;
  host->io = config.io;
  host->allocator = allocator;
  host->abi = abi;
  host->runtimeOrdinal = ordinal + 1;
  host->localTime = config.localTime;
  host->ownerWake = config.ownerWake;
  host->ownerWakeEnabled = config.ownerWakeEnabled;
  // The context is the host itself, so nothing may post through wakeFn once the host is freed.
  host->wakeFn = &postOwnerWake;
  host->wakeContext = host;
  host->slotCount = config.slotCount;
  // String assignment can throw, and an exception leaving this noexcept function would end the
  // process.
  try {
    host->userHome.assign(config.userHome);
  } catch (const std::bad_alloc&) {
    freeHostTables(allocator, host);
    return std::unexpected(Error::OutOfMemory);
  }
  // Guards the byte count of the slot array against wrapping to a small allocation.
  if (config.slotCount > std::numeric_limits<std::uint64_t>::max() / sizeof(TaskSessionSlot*)) {
    freeHostTables(allocator, host);
    return std::unexpected(Error::InvalidLimits);
  }
  host->slots = static_cast<TaskSessionSlot**>(allocator.allocate(sizeof(TaskSessionSlot*) * config.slotCount, alignof(void*)));
  host->reserved = static_cast<std::uint8_t*>(allocator.allocate(config.slotCount));
  if (host->slots == nullptr || host->reserved == nullptr) {
    freeHostTables(allocator, host);
    return std::unexpected(Error::OutOfMemory);
  }
  // Drain and destroy walk the whole array and take null to mean an empty slot, so each entry has
  // to be cleared.
  for (std::uint64_t i = 0; i < config.slotCount; ++i) {
    host->slots[i] = nullptr;
    host->reserved[i] = 0;
  }
  auto intake = createRunEventIntake(config.limits, config.io, allocator, config.slotCount);
  if (!intake) {
    freeHostTables(allocator, host);
    return std::unexpected(intake.error());
  }
  host->intake = *intake;

  // The runtime offers the ten built-in tools; no host tools, no MCP servers, default limits.
  AbiText tools[std::size(kBuiltinToolNames)];
  for (std::size_t i = 0; i < std::size(kBuiltinToolNames); ++i) tools[i] = abiText(kBuiltinToolNames[i]);
  RuntimeConfigV1 runtimeConfig{};
  runtimeConfig.struct_size = RUNTIME_CONFIG_V1_SIZE;
  runtimeConfig.builtin_tools = tools;
  runtimeConfig.builtin_tool_count = std::size(tools);
  Runtime* runtime = nullptr;
  AbiBuffer error{};
  const AbiStatus status = abi->runtime->createRuntime(&runtimeConfig, nullptr, &runtime, &error);
  // The error buffer belongs to the core's allocator and is returned on success as well as
  // failure.
  if (error.bytes != nullptr || error.length != 0) abi->freeAbiBuffer(&error);
  if (status != DUVADAVAZ_OK || runtime == nullptr) {
    freeHostTables(allocator, host);
    return std::unexpected(Error::CoreCallFailed);
  }
  host->runtime = runtime;
  auto mcpRuntime = mcp::openMcpRuntimeState(abi, runtime, host->runtimeOrdinal, allocator);
  if (!mcpRuntime) {
    // freeHostTables does not touch the core runtime, so it is destroyed here first.
    AbiBuffer destroyError{};
    (void)abi->runtime->destroyRuntime(runtime, &destroyError);
    if (destroyError.bytes != nullptr || destroyError.length != 0) abi->freeAbiBuffer(&destroyError);
    freeHostTables(allocator, host);
    return std::unexpected(mcpRuntime.error());
  }
  host->mcpRuntime = *mcpRuntime;
  return host;
}

// Returns 0 when the wake was delivered, 1 when one is already pending, and 2 when it could not be
// delivered. The exchange folds a burst of posts into one call until clearOwnerWakePending runs.
std::uint8_t postOwnerWake(void* context) noexcept {
  if (context == nullptr) return 2;
  auto* host = static_cast<SessionHost*>(context);
  if (host->wakePending.exchange(1, std::memory_order_acq_rel) != 0) return 1;
  if (host->ownerWakeEnabled && host->ownerWake.wake != nullptr && host->ownerWake.wake(host->ownerWake.context)) return 0;
  // Without this reset, a failed wake would make later posts return 1 and never reach the owner.
  host->wakePending.store(0, std::memory_order_release);
  return 2;
}

void clearOwnerWakePending(SessionHost& host) noexcept { host.wakePending.store(0, std::memory_order_release); }

// The closing test and the increment share the lock under which a drain sets `closing`, so work is
// either counted before the drain waits or refused. `counter` must be 0, 1 or 2. Call
// leaveHostWork only after a true result, with the same index.
bool enterHostWork(SessionHost& host, int counter) noexcept {
  FutexGuard guard(host.io, host.lock);
  if (host.closing.load(std::memory_order_acquire) != 0) return false;
  ++host.inFlight[counter];
  return true;
}

void leaveHostWork(SessionHost& host, int counter) noexcept {
  FutexGuard guard(host.io, host.lock);
  --host.inFlight[counter];
  notifyAllWaiters(host.io, host.drainCondition);
}

// Takes the lock itself, so the caller must have released it. `closing` stays set on failure: new
// work is still refused, but another drain may be tried.
std::uint16_t finishSessionHostDrain(SessionHost& host, std::uint16_t result) noexcept {
  FutexGuard guard(host.io, host.lock);
  host.draining = false;
  host.drainResult = result;
  if (result == 0) host.drained = true;
  notifyAllWaiters(host.io, host.drainCondition);
  return result;
}

std::uint16_t drainSessionHost(SessionHost& host) noexcept {
  FutexGuard guard(host.io, host.lock);
  // A concurrent caller waits for the running drain and shares its result instead of starting a
  // second one.
  if (host.draining) {
    while (host.draining) guard.wait(host.drainCondition);
    return host.drained ? 0 : host.drainResult;
  }
  if (host.drained) return 0;
  host.drainResult = 0;
  host.draining = true;
  host.closing.store(1, std::memory_order_release);
  while (host.inFlight[0] != 0 || host.inFlight[1] != 0 || host.inFlight[2] != 0) guard.wait(host.drainCondition);
  guard.unlock();
  // No MCP apply or catalog fetch runs past this point.
  if (host.mcpRuntime != nullptr) mcp::drainMcpRuntime(*host.mcpRuntime);

  std::uint16_t first = 0;
  // Every slot is drained even after one fails, and the first error is kept: results 0, 7, 9 give
  // 7. Any error leaves the core runtime alive for a retry.
  for (std::uint64_t i = 0; i < host.slotCount; ++i) {
    TaskSessionSlot* slot = host.slots[i];
    if (slot == nullptr) continue;
    const std::uint16_t e = drainTaskSessionSlot(*slot, 3);
    if (e != 0 && first == 0) first = e;
  }
  if (first != 0) return finishSessionHostDrain(host, first);

  guard.lock();
  const std::uint64_t leases = host.catalogLeases;
  guard.unlock();
  std::uint16_t result = 0;
  // Outstanding catalog leases keep the runtime from being destroyed; a later drain can succeed
  // once they are gone.
  if (leases != 0) {
    result = errorNumber(Error::CatalogLeasesOutstanding);
  } else if (host.runtime != nullptr) {
    AbiBuffer error{};
    const AbiStatus status = host.abi->runtime->destroyRuntime(host.runtime, &error);
    if (error.bytes != nullptr || error.length != 0) host.abi->freeAbiBuffer(&error);
    if (status == DUVADAVAZ_OK) {
      // Cleared only on success, so a retry after a failed destroy calls it again, and a finished
      // one is not repeated.
      host.runtime = nullptr;
      if (host.mcpRuntime != nullptr) mcp::detachMcpRuntimeEngine(*host.mcpRuntime);
    } else {
      result = errorNumber(Error::RuntimeDestroyFailed);
    }
  }
  return finishSessionHostDrain(host, result);
}

void destroySessionHost(SessionHost* host) noexcept {
  if (host == nullptr) return;
  for (std::uint64_t i = 0; i < host->slotCount; ++i) {
    TaskSessionSlot* slot = host->slots[i];
    if (slot == nullptr) continue;
    (void)closeSessionSlot(*slot, 3);
    host->slots[i] = nullptr;
    freeSessionSlotRecord(*host, slot);
  }
  // The intake before the MCP adapters, then the tables and the record.
  releaseRunEventIntake(host->intake);
  // Nulled so that freeHostTables does not release the intake a second time.
  host->intake = nullptr;
  mcp::destroyMcpRuntimeState(host->mcpRuntime);
  host->mcpRuntime = nullptr;
  // Copied out because the host's own allocator member ends with its destructor, before the
  // record's memory is freed.
  const StateAllocator allocator = host->allocator;
  freeHostTables(allocator, host);
}

}  // namespace app
