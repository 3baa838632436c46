// The session host: the application's one owner of the engine runtime and of everything an
// engine session calls back into (the Task Session slots, the run-event intake, the wake).
//
// openDuvadAvazRuntime asks the engine for its entry table, refuses a table it was not built
// against (UnsupportedAbi, before anything is allocated), checks the host's limits
// (InvalidLimits), and creates the engine runtime with the ten built-in tools the application
// offers (CoreCallFailed when the engine refuses). drainSessionHost stops new engine work, waits
// for the work in flight, closes every slot and destroys the engine runtime; destroySessionHost
// then frees the host. Several threads may drain at once: the first does the work, the others
// take its result.
//
// Threads: the host lock guards the slot table, the counters and the drain flags; `closing` is
// also read without it. Lock order: the host lock before a slot's lock; no engine call is made
// with either held, except createSession, which runs under the host lock so that two creations
// cannot take one index.
#pragma once

#include <atomic>
#include <string>
#include <cstdint>
#include <expected>

#include "app/base/errors.h"
#include "app/base/io.h"
#include "app/base/state_allocator.h"
#include "app/tasks/runtime/futex_sync.h"
#include "app/tasks/runtime/time_context.h"
#include "engine/core/duvadavaz_abi.h"

namespace app::mcp {
struct McpRuntimeState;
}  // namespace app::mcp

namespace app {

struct TaskSessionSlot;
struct RunEventIntake;

// The host's seven limit pairs.
struct SessionHostLimits {
  std::uint64_t runInputCeiling = 1'048'576;  // text bytes of one run input
  std::uint64_t runInputBudget = 67'108'864;  // prepared run input across all slots
  std::uint64_t intakeEvents = 512;
  std::uint64_t intakeBytes = 8'388'608;
  std::uint64_t sessionEvents = 128;
  std::uint64_t sessionBytes = 2'097'152;
  std::uint64_t reserveEvents = 64;  // of the intake, kept for essential events
  std::uint64_t reserveBytes = 2'097'152;
  std::uint64_t sessionReserveEvents = 16;  // of one session's share
  std::uint64_t sessionReserveBytes = 524'288;
  std::uint64_t runEventDocumentBytes = 524'288;
  std::uint64_t hostRequestDocumentBytes = 262'144;
  std::uint64_t answerCapacity = 262'144;
  std::uint64_t diagnosticCapacity = 512;
};

// Signed nanosecond durations.
struct SessionHostDurations {
  std::int64_t enqueueWaitNs = 100'000'000;
  std::int64_t wakeRetryStepNs = 5'000'000;
  std::int64_t wakeRetryBudgetNs = 50'000'000;
};

// The platform's main-loop wake (true when a wake was requested).
struct MainLoopWake {
  void* context = nullptr;
  bool (*wake)(void* context) noexcept = nullptr;
};

struct RuntimeOpenConfig {
  SessionHostDurations durations;
  std::uint64_t slotCount = 50;
  LocalTimeProvider localTime{nullptr, &localTimeContext};
  bool enabled = true;
  SessionHostLimits limits;
  MainLoopWake ownerWake;
  bool ownerWakeEnabled = true;
  IoInterface io;
  StateAllocator allocator = systemStateAllocator();
  // The engine's table for a version; tests pass a scripted table.
  const DuvadAvazAbi* (*getAbi)(std::uint32_t version) = &getDuvadAvazAbi;
  // The user's home folder, copied into the host (SessionHost::userHome); empty: none.
  std::string_view userHome;
};

// The ten built-in tools every runtime and session of the application offers, in order.
inline constexpr std::string_view kBuiltinToolNames[10] = {"Read", "Write",      "Edit",      "Glob",      "Grep",
                                                           "Bash", "BashOutput", "KillShell", "WebSearch", "WebFetch"};

struct SessionHost {
  SessionHostDurations durations;
  SessionHostLimits limits;
  IoInterface io;
  StateAllocator allocator;
  const DuvadAvazAbi* abi = nullptr;
  Runtime* runtime = nullptr;
  std::uint64_t runtimeOrdinal = 0;
  LocalTimeProvider localTime;

  // The wake: the callbacks call wakeFn(wakeContext) (postOwnerWake over this host unless a
  // caller installs another); postOwnerWake coalesces through wakePending.
  MainLoopWake ownerWake;
  bool ownerWakeEnabled = false;
  std::atomic<std::uint8_t> wakePending{0};
  std::uint8_t (*wakeFn)(void* context) noexcept = nullptr;
  void* wakeContext = nullptr;

  // The slot table: a null pointer with a clear reserved byte is a free index.
  TaskSessionSlot** slots = nullptr;
  std::uint8_t* reserved = nullptr;
  std::uint64_t slotCount = 0;
  std::uint64_t nextSessionId = 0;
  std::uint64_t nextSlotSerial = 0;
  RunEventIntake* intake = nullptr;
  std::atomic<std::uint64_t> runInputInUse{0};

  // Asked after a prepared Run is withdrawn, until it stops answering 2 (pending), with sleeps of
  // the smaller of the step and what is left of the allowance between the calls. Empty: none.
  struct SettleProbe {
    void* context = nullptr;
    std::uint8_t (*probe)(void* context) noexcept = nullptr;
    std::uint64_t stepMs = 0;
    std::uint64_t allowanceMs = 0;
  } settleProbe;

  std::atomic<std::uint32_t> lock{0};
  FutexCondition drainCondition;
  std::uint64_t inFlight[3] = {};
  std::uint64_t catalogLeases = 0;
  std::uint16_t drainResult = 0;
  std::atomic<std::uint8_t> closing{0};
  bool draining = false;
  bool drained = false;

  // The MCP Runtime: the adapters of connectors DuvadAvaz holds (none configured at the open),
  // the runtime identity (runtimeOrdinal) and the one-operation gate of applies and fetches.
  mcp::McpRuntimeState* mcpRuntime = nullptr;

  // The user's home folder (canonical; empty: none), whose agent settings file every Task
  // Session reads with its workspace's. Set once at composition, before any task opens.
  std::string userHome;
};

// The host with its engine runtime, or UnsupportedAbi, InvalidLimits, McpRuntimeIdentityExhausted,
// OutOfMemory, CoreCallFailed; a failure leaves nothing allocated and no engine runtime.
[[nodiscard]] std::expected<SessionHost*, Error> openDuvadAvazRuntime(const RuntimeOpenConfig& config) noexcept;

// The configuration checks of openDuvadAvazRuntime alone.
[[nodiscard]] bool runtimeOpenConfigValid(const RuntimeOpenConfig& config) noexcept;
// The descriptor checks alone.
[[nodiscard]] bool duvadAvazAbiAcceptable(const DuvadAvazAbi* abi) noexcept;

// The process-wide runtime ordinal, for tests: the last value taken.
[[nodiscard]] std::uint64_t currentRuntimeOrdinalForTesting() noexcept;
void setRuntimeOrdinalForTesting(std::uint64_t value) noexcept;

// 0 the wake was posted, 1 a wake is already pending, 2 no wake is available. `context` is the
// SessionHost (null: 2).
std::uint8_t postOwnerWake(void* context) noexcept;
// The main loop took the wake: the next postOwnerWake posts again.
void clearOwnerWakePending(SessionHost& host) noexcept;

// 0, the first error of a slot drain, CatalogLeasesOutstanding or RuntimeDestroyFailed.
std::uint16_t drainSessionHost(SessionHost& host) noexcept;
// Ends a drain: clears draining, records the result, sets drained on 0, wakes the waiters.
std::uint16_t finishSessionHostDrain(SessionHost& host, std::uint16_t result) noexcept;
// Closes and frees every slot still listed, the intake and the host.
void destroySessionHost(SessionHost* host) noexcept;

// Counts one unit of engine work in flight in counter 0..2 (false when the host is closing),
// and counts it out again, waking a drain.
[[nodiscard]] bool enterHostWork(SessionHost& host, int counter) noexcept;
void leaveHostWork(SessionHost& host, int counter) noexcept;

}  // namespace app
