// The history store's writer thread: the UI thread hands it the encoded bytes of a save and goes
// on; the thread replaces "workbench-history.store" with them (temporary, fsync, rename, fsync of
// the file and of its folder), so no fsync of a save runs on the UI thread.
//
// Order: writes are made one at a time, in the order the bytes were handed over. Handed-over
// bytes wait as the one next write; newer bytes replace waiting ones, which are then never
// written: every save holds the whole Workbench, so the newer bytes carry every change of the
// ones they replace, and the file only ever moves forward through the states handed over.
//
// Coalescing: bytes nobody waits for are written once `coalesceNs` has passed since the oldest
// change they carry was handed over, so saves that come close together make one write; bytes
// handed over as urgent, bytes a caller waits for (waitForHistoryWrite, settleHistoryWriter) and
// the bytes left at the stop are written at once.
//
// Durability: a submission is settled when a write that carries it has finished; its outcome is
// that write's (0 written and durable, 1 failed with the file as before, 2 outcome unknown). A
// caller that reports a change as done waits with waitForHistoryWrite and reports what it says;
// a failed write is never reported as written. stopHistoryWriter writes what is still waiting
// before the thread ends, so an orderly shutdown loses nothing.
//
// Every finished write is also kept in a short list for the UI thread, which takes it with
// takeHistoryWriteOutcomes and keeps the store's health in step (persist.h); the wake given at
// the start asks the UI thread to do so after each write. The writer never touches the
// Workbench.
//
//   auto writer = startHistoryWriter({&store, &writeWorkbenchHistory, app, &wake});
//   auto seq = submitHistoryBytes(*writer, bytes, length);   // copies the bytes
//   (or submitHistoryBlock(*writer, block, size, length, allocator): takes the block over)
//   StoreWriteOutcome done = waitForHistoryWrite(*writer, *seq);
//   stopHistoryWriter(*writer);
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>

#include "app/base/errors.h"
#include "app/base/state_allocator.h"
#include "app/stores/workbench.h"

namespace app {

struct HistoryWriter;

// A quarter of a second: the saves of one step and of the steps of a Run's end gather in it.
inline constexpr std::uint64_t kHistoryCoalesceNs = 250'000'000;

struct HistoryWriterOptions {
  HistoryFileStore* store = nullptr;
  // The replace the thread calls (writeWorkbenchHistory); tests pass one of their own.
  StoreWriteOutcome (*write)(HistoryFileStore*, const char*, std::size_t) = nullptr;
  // Called on the writer thread after each finished write, without the writer's lock.
  void* wakeContext = nullptr;
  void (*wake)(void* context) = nullptr;
  // Owns the writer and the copies of the bytes handed over.
  const StateAllocator* allocator = &systemStateAllocator();
  // How long bytes nobody waits for gather newer saves before they are written.
  std::uint64_t coalesceNs = kHistoryCoalesceNs;
};

// One finished write: the newest submission it carried and its outcome.
struct HistoryWriteOutcome {
  std::uint64_t seq = 0;
  std::uint8_t outcome = kStoreWriteFailed;
};

// A running writer, or OutOfMemory, or ThreadSpawnFailed when the thread cannot be started.
[[nodiscard]] std::expected<HistoryWriter*, Error> startHistoryWriter(const HistoryWriterOptions& options) noexcept;

// Copies the bytes (1 byte or more) as the next write, replacing bytes still waiting; the
// submission's number (1, 2, ...). Urgent bytes are written without waiting for newer ones.
// InvalidArgument for no bytes, OutOfMemory, or ExecutorShuttingDown once the writer stops;
// then nothing is handed over.
[[nodiscard]] std::expected<std::uint64_t, Error> submitHistoryBytes(HistoryWriter& writer, const char* bytes,
                                                                     std::size_t length, bool urgent = false) noexcept;

// The same for bytes the caller encoded into a block of `owner`'s of `blockSize` bytes
// (`length` of them used): the writer takes the block over instead of copying it and, once
// written or replaced, frees it through `owner` or keeps it as the spare (below). InvalidArgument for no bytes, or ExecutorShuttingDown
// once the writer stops; then the block stays the caller's.
[[nodiscard]] std::expected<std::uint64_t, Error> submitHistoryBlock(HistoryWriter& writer, char* block,
                                                                     std::size_t blockSize, std::size_t length,
                                                                     const StateAllocator& owner,
                                                                     bool urgent = false) noexcept;

// A block handed over with submitHistoryBlock whose bytes were written or replaced is kept
// (one at most) instead of freed: the next save takes it back here to encode into, its pages
// already in memory, rather than a fresh block each save. The block if one of `blockSize` bytes
// of `owner` is kept (the caller's from then on), else null. The stop frees a kept one.
[[nodiscard]] char* takeHistorySpareBlock(HistoryWriter& writer, std::size_t blockSize,
                                          const StateAllocator& owner) noexcept;

// Writes the bytes that wait at once, and waits until a write that carries submission `seq`
// has finished; its outcome.
[[nodiscard]] StoreWriteOutcome waitForHistoryWrite(HistoryWriter& writer, std::uint64_t seq) noexcept;

// Writes the bytes that wait at once, and waits until no bytes wait and no write runs. Any
// thread but the writer's.
void settleHistoryWriter(HistoryWriter* writer) noexcept;

// Calls the wake once `delayNs` from now (an earlier reminder stands), unless the writer stops
// first: the UI thread's reminder of a save it owes (persist.h).
void remindHistoryWriter(HistoryWriter& writer, std::uint64_t delayNs) noexcept;

// The writer's coalescing time (HistoryWriterOptions::coalesceNs).
[[nodiscard]] std::uint64_t historyWriterCoalesceNs(const HistoryWriter& writer) noexcept;

// True while bytes wait or a write runs.
[[nodiscard]] bool historyWriterBusy(HistoryWriter& writer) noexcept;

// The writes finished since the last call, oldest first, at most `capacity`; the number given.
// The list keeps the last 32: older ones are dropped, the newer ones decide the health anyway.
[[nodiscard]] std::size_t takeHistoryWriteOutcomes(HistoryWriter& writer, HistoryWriteOutcome* out,
                                                   std::size_t capacity) noexcept;

// Writes made, and the nanoseconds callers spent in waitForHistoryWrite, since the start.
struct HistoryWriterCounts {
  std::uint64_t writes = 0;
  std::uint64_t replaced = 0;  // submissions replaced by newer bytes before their write
  std::uint64_t waitedNs = 0;
};
[[nodiscard]] HistoryWriterCounts historyWriterCounts(HistoryWriter& writer) noexcept;

// True on a writer's own thread. A replace made there holds the file it replaces open across the
// rename, and the thread closes it once the write's outcome is reported (history_file_store.h);
// a replace on any other thread holds nothing, as nobody would close it after.
[[nodiscard]] bool onHistoryWriterThread() noexcept;

// Writes what still waits, ends and joins the thread, frees the writer. Null is ignored.
void stopHistoryWriter(HistoryWriter* writer) noexcept;

}  // namespace app
