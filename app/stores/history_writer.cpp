#include "app/stores/history_writer.h"

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <new>
#include <thread>

#include "app/base/app_log.h"
#include "app/stores/history_file_store.h"
#include "platform/thread/thread_name.h"

namespace app {

namespace {

constexpr std::size_t kKeptOutcomes = 32;

// Set for the life of a writer's thread (onHistoryWriterThread).
thread_local bool tWriterThread = false;

// Handed-over bytes: a copy in a block of the writer's allocator, or a caller's block taken
// over whole (its size and allocator kept to free it).
struct Bytes {
  char* data = nullptr;
  std::size_t length = 0;
  std::uint64_t seq = 0;
  std::size_t blockSize = 0;
  const StateAllocator* owner = nullptr;
};

}  // namespace

struct HistoryWriter {
  HistoryWriterOptions options;
  std::mutex lock;
  std::condition_variable changed;
  std::thread thread;
  Bytes waiting;             // the next write (data null: none)
  // A caller's block written or replaced, kept for the next save to encode into
  // (takeHistorySpareBlock): its pages are in memory already.
  Bytes spare;
  // When the oldest change the waiting bytes carry was handed over, and whether a caller waits
  // for them (they are written at once then).
  std::chrono::steady_clock::time_point waitingSince;
  bool urgent = false;
  // A wake the UI thread asked for at a time (remindHistoryWriter), for a save it owes.
  bool reminding = false;
  std::chrono::steady_clock::time_point remindAt;
  bool writing = false;      // the thread is inside a write
  // The thread is closing the file its last write replaced (history_file_store.h), after that
  // write's outcome: the store's other operations wait for it as for a write.
  bool releasing = false;
  bool stopping = false;
  std::uint64_t nextSeq = 1;
  HistoryWriteOutcome kept[kKeptOutcomes];
  std::uint64_t keptFirst = 0;  // number of the oldest entry not yet taken
  std::uint64_t keptEnd = 0;    // number of the next entry
  // The last finished write (for waiters, who may come after the list moved on); its seq is the
  // newest submission a finished write carried (0 before the first).
  HistoryWriteOutcome last;
  HistoryWriterCounts counts;
};

namespace {

void freeBytes(const HistoryWriter& w, Bytes& b) noexcept {
  if (b.data != nullptr) {
    if (b.owner != nullptr) {
      b.owner->free(b.data, b.blockSize, 1);
    } else {
      w.options.allocator->free(b.data, b.length, 1);
    }
  }
  b = Bytes{};
}

// Done with handed-over bytes (under the lock): a caller's block is kept as the spare when none
// is kept, anything else is freed (outside the lock, by the caller of this, through `out`).
void retire(HistoryWriter& w, Bytes& b, Bytes& out) noexcept {
  if (b.data != nullptr && b.owner != nullptr && w.spare.data == nullptr) {
    w.spare = b;
  } else {
    out = b;
  }
  b = Bytes{};
}

void recordOutcome(HistoryWriter& w, std::uint64_t seq, StoreWriteOutcome outcome) noexcept {
  const HistoryWriteOutcome o{seq, static_cast<std::uint8_t>(outcome & 3)};
  w.kept[w.keptEnd % kKeptOutcomes] = o;
  ++w.keptEnd;
  if (w.keptEnd - w.keptFirst > kKeptOutcomes) w.keptFirst = w.keptEnd - kKeptOutcomes;
  w.last = o;
  ++w.counts.writes;
}

void runWriter(HistoryWriter& w) noexcept {
  tWriterThread = true;
  std::unique_lock hold(w.lock);
  for (;;) {
    while (w.waiting.data == nullptr && !w.stopping) {
      if (!w.reminding) {
        w.changed.wait(hold);
        continue;
      }
      const auto at = w.remindAt;
      if (w.changed.wait_until(hold, at) == std::cv_status::timeout && w.reminding && w.remindAt <= at) {
        w.reminding = false;
        if (w.options.wake != nullptr) {
          hold.unlock();
          w.options.wake(w.options.wakeContext);
          hold.lock();
        }
      }
    }
    if (w.waiting.data == nullptr) return;  // stopping, and nothing left to write
    // Saves nobody waits for gather for a while, so the saves of one turn make one write.
    const auto due = w.waitingSince + std::chrono::nanoseconds(w.options.coalesceNs);
    w.changed.wait_until(hold, due, [&] { return w.urgent || w.stopping; });
    w.urgent = false;
    Bytes current = w.waiting;
    w.waiting = Bytes{};
    w.writing = true;
    hold.unlock();
    const StoreWriteOutcome outcome = w.options.write != nullptr
                                          ? w.options.write(w.options.store, current.data, current.length)
                                          : kStoreWriteFailed;
    hold.lock();
    const std::uint64_t seq = current.seq;
    Bytes done;
    retire(w, current, done);
    if (done.data != nullptr) {
      // Freed outside the lock but before the write counts as finished: once the writer is
      // settled, every block it does not keep as the spare is back with its owner.
      hold.unlock();
      freeBytes(w, done);
      hold.lock();
    }
    w.writing = false;
    recordOutcome(w, seq, outcome);
    // The outcome is out (a caller waiting for it goes on): the file the write replaced is
    // closed after it, its blocks given back, before the writer counts as settled.
    w.releasing = w.options.store != nullptr && w.options.store->replacedFile >= 0;
    w.changed.notify_all();
    if (w.releasing) {
      hold.unlock();
      releaseReplacedHistoryFile(*w.options.store);
      hold.lock();
      w.releasing = false;
      w.changed.notify_all();
    }
    if (w.options.wake != nullptr) {
      hold.unlock();
      w.options.wake(w.options.wakeContext);
      hold.lock();
    }
  }
}

}  // namespace

bool onHistoryWriterThread() noexcept { return tWriterThread; }

std::expected<HistoryWriter*, Error> startHistoryWriter(const HistoryWriterOptions& options) noexcept {
  void* block = options.allocator->allocate(sizeof(HistoryWriter), alignof(HistoryWriter));
  if (block == nullptr) return std::unexpected(Error::OutOfMemory);
  auto* w = new (block) HistoryWriter{};
  w->options = options;
  try {
    w->thread = std::thread([w] { runWriter(*w); });
    platform::nameThread(w->thread.native_handle(), "orv-history");
  } catch (...) {
    appLog(LogLevel::Error, "the history writer's thread could not be started");
    const StateAllocator* allocator = options.allocator;
    w->~HistoryWriter();
    allocator->free(block, sizeof(HistoryWriter), alignof(HistoryWriter));
    return std::unexpected(Error::ThreadSpawnFailed);
  }
  return w;
}

namespace {

// Makes `bytes` the next write, replacing the waiting ones; on ExecutorShuttingDown nothing is
// taken and the bytes stay the caller's.
std::expected<std::uint64_t, Error> handOver(HistoryWriter& w, const Bytes& bytes, bool urgent) noexcept {
  Bytes replaced;
  std::uint64_t seq = 0;
  {
    std::lock_guard hold(w.lock);
    if (w.stopping) return std::unexpected(Error::ExecutorShuttingDown);
    seq = w.nextSeq++;
    if (w.waiting.data != nullptr) {
      retire(w, w.waiting, replaced);
      ++w.counts.replaced;
    } else {
      w.waitingSince = std::chrono::steady_clock::now();
    }
    w.waiting = bytes;
    w.waiting.seq = seq;
    if (urgent) w.urgent = true;
  }
  w.changed.notify_all();
  freeBytes(w, replaced);
  return seq;
}

}  // namespace

std::expected<std::uint64_t, Error> submitHistoryBytes(HistoryWriter& w, const char* bytes, std::size_t length,
                                                       bool urgent) noexcept {
  if (length == 0) return std::unexpected(Error::InvalidArgument);
  // The copy is made outside the lock: the thread may be finishing a write meanwhile.
  char* copy = static_cast<char*>(w.options.allocator->allocate(length, 1));
  if (copy == nullptr) return std::unexpected(Error::OutOfMemory);
  std::memcpy(copy, bytes, length);
  Bytes b;
  b.data = copy;
  b.length = length;
  auto seq = handOver(w, b, urgent);
  if (!seq) w.options.allocator->free(copy, length, 1);
  return seq;
}

std::expected<std::uint64_t, Error> submitHistoryBlock(HistoryWriter& w, char* block, std::size_t blockSize,
                                                       std::size_t length, const StateAllocator& owner,
                                                       bool urgent) noexcept {
  if (block == nullptr || length == 0 || length > blockSize) return std::unexpected(Error::InvalidArgument);
  Bytes b;
  b.data = block;
  b.length = length;
  b.blockSize = blockSize;
  b.owner = &owner;
  return handOver(w, b, urgent);
}

StoreWriteOutcome waitForHistoryWrite(HistoryWriter& w, std::uint64_t seq) noexcept {
  const auto start = std::chrono::steady_clock::now();
  std::unique_lock hold(w.lock);
  if (w.last.seq < seq && w.waiting.data != nullptr) {
    w.urgent = true;
    w.changed.notify_all();
  }
  w.changed.wait(hold, [&] { return w.last.seq >= seq; });
  // The first finished write at or after seq carried it; the list holds it unless 32 writes
  // finished since, and then the newest outcome stands for it.
  StoreWriteOutcome outcome = static_cast<StoreWriteOutcome>(w.last.outcome);
  const std::uint64_t first = w.keptEnd > kKeptOutcomes ? w.keptEnd - kKeptOutcomes : 0;
  for (std::uint64_t i = first; i < w.keptEnd; ++i) {
    const HistoryWriteOutcome& o = w.kept[i % kKeptOutcomes];
    if (o.seq >= seq) {
      outcome = static_cast<StoreWriteOutcome>(o.outcome);
      break;
    }
  }
  w.counts.waitedNs += static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start).count());
  return outcome;
}

char* takeHistorySpareBlock(HistoryWriter& w, std::size_t blockSize, const StateAllocator& owner) noexcept {
  std::lock_guard hold(w.lock);
  if (w.spare.data == nullptr || w.spare.blockSize != blockSize || w.spare.owner != &owner) return nullptr;
  char* block = w.spare.data;
  w.spare = Bytes{};
  return block;
}

void settleHistoryWriter(HistoryWriter* w) noexcept {
  if (w == nullptr) return;
  std::unique_lock hold(w->lock);
  if (w->waiting.data != nullptr) {
    w->urgent = true;
    w->changed.notify_all();
  }
  w->changed.wait(hold, [&] { return w->waiting.data == nullptr && !w->writing && !w->releasing; });
}

void remindHistoryWriter(HistoryWriter& w, std::uint64_t delayNs) noexcept {
  {
    std::lock_guard hold(w.lock);
    const auto at = std::chrono::steady_clock::now() + std::chrono::nanoseconds(delayNs);
    if (w.reminding && w.remindAt <= at) return;
    w.reminding = true;
    w.remindAt = at;
  }
  w.changed.notify_all();
}

std::uint64_t historyWriterCoalesceNs(const HistoryWriter& w) noexcept { return w.options.coalesceNs; }

bool historyWriterBusy(HistoryWriter& w) noexcept {
  std::lock_guard hold(w.lock);
  return w.waiting.data != nullptr || w.writing;
}

std::size_t takeHistoryWriteOutcomes(HistoryWriter& w, HistoryWriteOutcome* out, std::size_t capacity) noexcept {
  std::lock_guard hold(w.lock);
  std::size_t n = 0;
  while (w.keptFirst < w.keptEnd && n < capacity) out[n++] = w.kept[w.keptFirst++ % kKeptOutcomes];
  return n;
}

HistoryWriterCounts historyWriterCounts(HistoryWriter& w) noexcept {
  std::lock_guard hold(w.lock);
  return w.counts;
}

void stopHistoryWriter(HistoryWriter* w) noexcept {
  if (w == nullptr) return;
  {
    std::lock_guard hold(w->lock);
    w->stopping = true;
  }
  w->changed.notify_all();
  if (w->thread.joinable()) w->thread.join();
  freeBytes(*w, w->waiting);
  freeBytes(*w, w->spare);
  const StateAllocator* allocator = w->options.allocator;
  w->~HistoryWriter();
  allocator->free(w, sizeof(HistoryWriter), alignof(HistoryWriter));
}

}  // namespace app
