// The run-event intake: one bounded queue through which every Run worker hands parsed run events
// to the UI thread, shared by all Task Sessions of a host.
//
// Limits (the host's): 512 events and 8 MiB in all, of which 64 events and 2 MiB are kept for
// essential events; per Task Session 128 events and 2 MiB, of which 16 events and 512 KiB are
// kept for essential events. Non-essential events (text, thinking, tool progress, file changes,
// usage, prompt manifests) may fill the queue only up to the totals minus the reserves, so an
// essential event (segment boundaries, tool starts and results, run states, stream end) still
// finds room when streamed text has filled the rest.
//
// The table is allocated once and appending never allocates. A producer that finds no room
// waits (enqueueRunEvent) and gives up with DeadlineExceeded after the host's enqueue wait,
// returning no sooner than that wait after it began, even when room appears earlier. The
// consumer (the UI thread) takes events one at a time: sessions in turn, each session's events
// in the order they were queued.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>

#include "app/base/errors.h"
#include "app/base/io.h"
#include "app/base/state_allocator.h"
#include "app/tasks/documents/run_events.h"
#include "app/tasks/runtime/futex_sync.h"
#include "app/tasks/runtime/session_host.h"

namespace app {

// One queued event: it owns its document copy (freed through `allocator`) and its parsed event.
struct RunEventQueueItem {
  std::uint64_t slotSerial = 0;
  std::uint64_t runId = 0;
  std::uint64_t size = 0;  // equal to the document length
  char* document = nullptr;
  std::uint64_t documentLength = 0;
  ParsedRunEvent event;
  const StateAllocator* allocator = nullptr;
};

inline constexpr std::uint64_t kNoIntakeEntry = UINT64_MAX;

struct RunEventIntakeEntry {
  RunEventQueueItem item;
  std::uint64_t sequence = 0;
  std::uint64_t next = kNoIntakeEntry;  // the session's next queued entry
  bool essential = false;
  bool occupied = false;
};

// One Task Session's share; its entries are chained oldest first, so the consumer takes the
// session's next event without a search.
struct RunEventIntakeRow {
  std::uint64_t slotSerial = 0;  // 0: a free row
  std::uint64_t events = 0, bytes = 0, optionalEvents = 0, optionalBytes = 0;
  std::uint64_t head = kNoIntakeEntry, tail = kNoIntakeEntry;
};

struct RunEventIntake {
  SessionHostLimits limits;
  IoInterface io;
  StateAllocator allocator;
  RunEventIntakeEntry* entries = nullptr;
  std::uint64_t entryCount = 0;
  RunEventIntakeRow* rows = nullptr;
  std::uint64_t rowCount = 0;
  std::uint64_t cursor = 0;
  std::uint64_t freeHint = 0;  // where the search for a free entry starts
  std::uint64_t events = 0, bytes = 0, optionalEvents = 0, optionalBytes = 0;
  std::uint64_t lastSequence = 0;
  std::atomic<std::uint32_t> lock{0};
  FutexCondition producers;
};

// The table of `rowCount` session rows under the host's limits; InvalidLimits when a table's
// byte size would not fit a machine word, OutOfMemory.
[[nodiscard]] std::expected<RunEventIntake*, Error> createRunEventIntake(const SessionHostLimits& limits, IoInterface io,
                                                                        const StateAllocator& allocator,
                                                                        std::uint64_t rowCount) noexcept;
// Frees every queued item and the table.
void releaseRunEventIntake(RunEventIntake* intake) noexcept;

[[nodiscard]] bool isEssentialRunEvent(RunEventKind kind) noexcept;

// Intake locked: queues the item (moved in on success) or refuses with InvalidIdentity,
// EventTooLarge, SessionSlotCapacity, GlobalCapacity, SessionCapacity or SequenceExhausted.
[[nodiscard]] std::uint16_t appendRunEvent(RunEventIntake& intake, RunEventQueueItem& item) noexcept;
// Takes the intake lock, appends, and waits for room as described above: 0 or an append error,
// or DeadlineExceeded. The item is moved in only on 0.
[[nodiscard]] std::uint16_t enqueueRunEvent(RunEventIntake& intake, RunEventQueueItem& item,
                                            std::int64_t waitNs) noexcept;

// The consumer's step: moves the next event out into `out` (true), or false when none is
// queued; wakes the waiting producers.
bool takeRunEvent(RunEventIntake& intake, RunEventQueueItem& out) noexcept;
// Frees an item's document copy and event.
void releaseRunEventStorage(RunEventQueueItem& item) noexcept;

// Counts of the queue, for tests and the snapshot.
struct RunEventIntakeCounts {
  std::uint64_t events = 0, bytes = 0, optionalEvents = 0, optionalBytes = 0;
};
[[nodiscard]] RunEventIntakeCounts runEventIntakeCounts(RunEventIntake& intake) noexcept;

}  // namespace app
