// The one save path of the task history. Every caller that commits a change to the task state
// calls persistWorkbench afterwards; it builds the history image, checks its invariants, encodes
// it into one 16 MiB buffer of the state allocator (taking the records of tasks that write the
// same tokens as at the last save from the store's frame cache, history_frames.h), refuses bytes
// that hold a known secret, and
// hands them to the history store's write callback (history_file_store.h), keeping the store's
// health and the Workbench revision in step with the outcome.
//
// The in-memory Workbench is never rolled back: a failed save leaves the state as committed and
// the next save writes it whole. UI thread only; no lock is held across the write.
//
// With the store's writer thread installed (Workbench::historyWriter, history_writer.h) the
// bytes go to it and the fsyncs run there. persistWorkbench then returns once the bytes are
// handed over, and the write's outcome reaches the health when the UI thread takes it
// (absorbHistoryWriteOutcomes, at every save and every wake); saves handed over while a write
// runs are merged into the one next write. persistWorkbenchDurably waits for the write that
// carries its bytes and returns its outcome: the road of a caller that acts on the outcome or
// reports the change as done; a persistWorkbench with a checkpoint override takes it too (its
// caller commits the capture only once it is on disk). Without a writer both write on the
// calling thread.
//
// Health (Workbench::historyHealth): 1 ready, 2 degraded, 5 write_failed, 6 outcome_unknown are
// the states a save may run in; 0, 3 and 4 refuse every save. Each change of the health raises
// `revision` once (saturating), so the snapshot shows it; an unknown outcome raises it every time.
#pragma once

#include <cstdint>
#include <expected>
#include <string_view>

#include "app/base/errors.h"
#include "app/stores/history_image.h"
#include "app/stores/workbench.h"

namespace app {

// The history store's health values (Workbench::historyHealth) that saves and durable writes set.
inline constexpr std::uint8_t kHistoryHealthReady = 1;
inline constexpr std::uint8_t kHistoryHealthDegraded = 2;
inline constexpr std::uint8_t kHistoryHealthWriteFailed = 5;
inline constexpr std::uint8_t kHistoryHealthOutcomeUnknown = 6;

// Raises the Workbench revision by one, stopping at its largest value.
inline void raiseWorkbenchRevision(Workbench& workbench) noexcept {
  if (workbench.revision != UINT64_MAX) ++workbench.revision;
}

// 0 on success. TaskBusy (and historyPersistDeferred set) while a task is being removed, a
// tracked write is unresolved or a durable write runs; TaskPersistenceUnavailable in health 0, 3
// or 4, changing nothing; the image builder's error, TaskStoreEncodeFailed (invariants, secret),
// OutOfMemory, TaskStoreTooLarge, TaskPersistenceFailed (no store, or the write failed) and
// TaskPersistenceOutcomeUnknown, each with health 5 (6 for the last).
[[nodiscard]] std::expected<void, Error> persistWorkbench(Workbench& workbench,
                                                          const CheckpointOverride& checkpointOverride = {}) noexcept;
// The same save, returning only once its bytes are durable (0), or with the write's failure.
[[nodiscard]] std::expected<void, Error> persistWorkbenchDurably(Workbench& workbench,
                                                                 const CheckpointOverride& checkpointOverride = {}) noexcept;

// Applies the outcomes of the writer's finished writes to the health and the revision, oldest
// first, as a save that wrote on this thread would; nothing without a writer.
void absorbHistoryWriteOutcomes(Workbench& workbench) noexcept;

// A save where one is wanted only when a history store exists; an unexpected failure while the
// store was healthy marks it write_failed. Durable when it returns (with the writer, it waits
// for its write): its callers answer the page right after it.
void flushWorkbenchHistory(Workbench& workbench) noexcept;

// The same save for a step nobody is answered on (the projection of run events, absorbed
// completions, finished blob jobs). With the writer it is owed, not made: the next save of any
// caller carries it, or writeOwedHistorySave makes it once the writer's coalescing time has
// passed (the writer wakes the UI thread then), so the step's saves share one encode and one
// write. Without the writer it is flushWorkbenchHistory.
void requestWorkbenchSave(Workbench& workbench) noexcept;

// The owed save, made when the coalescing time since it was owed has passed, or at once with
// `now` (the shutdown, before the writer stops). Nothing when none is owed.
void writeOwedHistorySave(Workbench& workbench, bool now = false) noexcept;

// True while a durable-write job runs in one of the eight slots, a task is in the durable phase
// of its removal, or a task's own durable job is not idle.
[[nodiscard]] bool hasDurableWriteInFlight(const Workbench& workbench) noexcept;

// True while a save of the history is owed or its bytes are not yet durable.
[[nodiscard]] bool historySaveOutstanding(const Workbench& workbench) noexcept;

inline constexpr std::size_t kHistorySaveBufferBytes = 16'777'216;

}  // namespace app
