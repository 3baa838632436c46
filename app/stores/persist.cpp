#include "app/stores/persist.h"

#include <chrono>

#include "app/stores/budget.h"
#include "app/stores/history_file_store.h"
#include "app/stores/history_frames.h"
#include "app/stores/history_invariants.h"
#include "app/stores/history_writer.h"

namespace app {
namespace {


void setHealth(Workbench& wb, std::uint8_t health) noexcept {
  if (wb.historyHealth == health) return;
  wb.historyHealth = health;
  raiseWorkbenchRevision(wb);
}

bool removalInProgress(const Workbench& wb) noexcept {
  for (const TaskSlot& t : wb.tasks)
    if (t.present != 0 && t.removal != 0) return true;
  return false;
}

bool saveAllowed(std::uint8_t health) noexcept {
  const std::uint8_t h = health & 7;
  return h == 1 || h == 2 || h == 5 || h == 6;
}

// The one 16 MiB buffer of a save, freed on every path unless the writer took it over: the
// writer's spare when it keeps one (a block an earlier save handed over), else a fresh one.
class SaveBuffer {
 public:
  SaveBuffer(const StateAllocator& allocator, HistoryWriter* writer) noexcept
      : allocator_(allocator),
        data_(writer != nullptr ? takeHistorySpareBlock(*writer, kHistorySaveBufferBytes, allocator) : nullptr) {
    if (data_ == nullptr) data_ = static_cast<char*>(allocator.allocate(kHistorySaveBufferBytes, 1));
  }
  ~SaveBuffer() {
    if (data_ != nullptr) allocator_.free(data_, kHistorySaveBufferBytes, 1);
  }
  SaveBuffer(const SaveBuffer&) = delete;
  SaveBuffer& operator=(const SaveBuffer&) = delete;
  [[nodiscard]] char* data() const noexcept { return data_; }
  [[nodiscard]] const StateAllocator& allocator() const noexcept { return allocator_; }
  // The writer owns the block from here.
  void release() noexcept { data_ = nullptr; }

 private:
  const StateAllocator& allocator_;
  char* data_;
};

struct ImageGuard {
  WorkbenchImage& image;
  ~ImageGuard() { freeWorkbenchImage(image); }
};

}  // namespace

bool hasDurableWriteInFlight(const Workbench& wb) noexcept {
  for (const DurableWriteSlot& slot : wb.durableWrites)
    if (slot.job != nullptr && (slot.job->state & 3) == 1) return true;
  for (const TaskSlot& t : wb.tasks) {
    if (t.present == 0) continue;
    if (t.removal != 0 && (t.removalStage & 7) == 6) return true;
    if (t.durableJob != nullptr && (t.durableJob->state & 7) != 0) return true;
  }
  return false;
}

namespace {

// What one finished write does to the health and the revision, as the save that made it would.
void applyWriteOutcome(Workbench& wb, std::uint8_t outcome, bool clearsDeferred) noexcept {
  if (outcome == kStoreWriteUnknown) {
    wb.historyHealth = kHistoryHealthOutcomeUnknown;
    raiseWorkbenchRevision(wb);
    return;
  }
  if (outcome == kStoreWriteFailed) {
    setHealth(wb, kHistoryHealthWriteFailed);
    return;
  }
  if (clearsDeferred) wb.historyPersistDeferred = 0;
  setHealth(wb, kHistoryHealthReady);
}

std::expected<void, Error> writeOutcomeResult(std::uint8_t outcome) noexcept {
  if (outcome == kStoreWriteUnknown) return std::unexpected(Error::TaskPersistenceOutcomeUnknown);
  if (outcome == kStoreWriteFailed) return std::unexpected(Error::TaskPersistenceFailed);
  return {};
}

std::expected<void, Error> saveWorkbench(Workbench& wb, const CheckpointOverride& checkpointOverride,
                                         bool durable) noexcept {
  absorbHistoryWriteOutcomes(wb);
  if (removalInProgress(wb) || wb.pendingHistoryBytes != nullptr || hasDurableWriteInFlight(wb)) {
    wb.historyPersistDeferred = 1;
    wb.historyRefusedAt = wb.historySubmitted;
    return std::unexpected(Error::TaskBusy);
  }
  if (!saveAllowed(wb.historyHealth)) return std::unexpected(Error::TaskPersistenceUnavailable);
  // Frames the start-up read dropped could not be copied aside: a save would lose them.
  if (wb.historyDamage.setAside == 2) return std::unexpected(Error::TaskPersistenceUnavailable);
  // This save writes the whole Workbench: a save owed so far is in it, whatever its outcome.
  wb.historySaveOwed = 0;

  auto built = buildTaskHistoryImage(wb, checkpointOverride);
  if (!built) {
    setHealth(wb, kHistoryHealthWriteFailed);
    return std::unexpected(built.error());
  }
  WorkbenchImage image = *built;
  ImageGuard freeImage{image};
  // The encode checks the image's invariants first (a refusal is TaskStoreEncodeFailed).
  const HistoryLimits limits = buildHistoryLimits(wb);
  SaveBuffer buffer(*wb.allocator, wb.historyWriter);
  if (buffer.data() == nullptr) {
    setHealth(wb, kHistoryHealthWriteFailed);
    // An image the invariants refuse is refused as such whatever the memory; the check runs
    // here only because the encode, which otherwise makes it, cannot run.
    const InvariantResult check = validateWorkbenchImage(image, limits);
    if (check.rejected != 0) {
      logInvariantRejection(check);
      return std::unexpected(Error::TaskStoreEncodeFailed);
    }
    return std::unexpected(Error::OutOfMemory);
  }
  // The store is a HistoryFileStore (and holds the cache) only when its callbacks are this
  // library's; a caller's own store is opaque and encodes in full.
  HistoryFrameCache* cache = wb.historyFile.store != nullptr && wb.historyFile.write == &writeWorkbenchHistory
                                 ? &wb.historyFile.store->frameCache
                                 : nullptr;
  auto encoded = encodeWorkbenchHistory(image, buffer.data(), kHistorySaveBufferBytes, limits, cache);
  if (!encoded) {
    setHealth(wb, kHistoryHealthWriteFailed);
    return std::unexpected(encoded.error());
  }
  // The history never reaches the disk while it holds a known secret.
  if (historyContainsSecret(wb, std::string_view(encoded->bytes, encoded->length))) {
    setHealth(wb, kHistoryHealthWriteFailed);
    return std::unexpected(Error::TaskStoreEncodeFailed);
  }
  if (wb.historyWriter != nullptr && wb.historyFile.available != 0) {
    // The encoded bytes go to the writer in their buffer, not copied: the UI thread never touches
    // them again and only waits, for a durable save, for the write's acknowledgement.
    auto seq = submitHistoryBlock(*wb.historyWriter, buffer.data(), kHistorySaveBufferBytes, encoded->length,
                                  buffer.allocator(), durable);
    if (seq) {
      buffer.release();
      ++wb.historySaves;
      wb.historySubmitted = *seq;
      if (!durable) return {};
      const std::uint8_t outcome = waitForHistoryWrite(*wb.historyWriter, *seq) & 3;
      absorbHistoryWriteOutcomes(wb);
      return writeOutcomeResult(outcome);
    }
    if (seq.error() == Error::OutOfMemory) {
      setHealth(wb, kHistoryHealthWriteFailed);
      return std::unexpected(Error::OutOfMemory);
    }
    // A writer that has stopped takes nothing more: the save writes here, as without one.
  }
  std::uint8_t outcome = kStoreWriteFailed;
  if (wb.historyFile.available != 0 && wb.historyFile.write != nullptr) {
    // Written here, not by the writer thread, the replace holds no file for anyone to close after.
    outcome = wb.historyFile.write(wb.historyFile.store, encoded->bytes, encoded->length) & 3;
  }
  applyWriteOutcome(wb, outcome, true);
  if (outcome == kStoreWritten || outcome == 3) ++wb.historySaves;
  return writeOutcomeResult(outcome == 3 ? static_cast<std::uint8_t>(kStoreWritten) : outcome);
}

}  // namespace

void absorbHistoryWriteOutcomes(Workbench& wb) noexcept {
  if (wb.historyWriter == nullptr) return;
  HistoryWriteOutcome outcomes[8];
  for (;;) {
    const std::size_t n = takeHistoryWriteOutcomes(*wb.historyWriter, outcomes, std::size(outcomes));
    for (std::size_t i = 0; i < n; ++i) {
      // A store that left the states a save runs in (a recovery under way) keeps its health.
      if (!saveAllowed(wb.historyHealth)) continue;
      applyWriteOutcome(wb, outcomes[i].outcome, outcomes[i].seq > wb.historyRefusedAt);
    }
    if (n < std::size(outcomes)) return;
  }
}

bool historySaveOutstanding(const Workbench& wb) noexcept {
  return wb.historySaveOwed != 0 || (wb.historyWriter != nullptr && historyWriterBusy(*wb.historyWriter));
}

std::expected<void, Error> persistWorkbench(Workbench& wb, const CheckpointOverride& checkpointOverride) noexcept {
  // A save with an override writes a checkpoint capture before it is committed to its task,
  // and its caller commits or drops the capture by the outcome: it always waits for it.
  return saveWorkbench(wb, checkpointOverride, checkpointOverride.present != 0);
}

std::expected<void, Error> persistWorkbenchDurably(Workbench& wb, const CheckpointOverride& checkpointOverride) noexcept {
  return saveWorkbench(wb, checkpointOverride, true);
}

namespace {

// The save flushWorkbenchHistory and requestWorkbenchSave ask for, made now.
void flushNow(Workbench& wb, bool durable) noexcept {
  auto r = durable ? persistWorkbenchDurably(wb) : persistWorkbench(wb);
  if (r) return;
  const Error e = r.error();
  if (e == Error::TaskBusy || e == Error::TaskPersistenceFailed || e == Error::TaskPersistenceOutcomeUnknown ||
      e == Error::TaskPersistenceUnavailable) {
    return;
  }
  const std::uint8_t h = wb.historyHealth & 7;
  if (h == 1 || h == 2) {
    wb.historyHealth = kHistoryHealthWriteFailed;
    raiseWorkbenchRevision(wb);
  }
}

std::uint64_t steadyNs() noexcept {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch()).count());
}

bool historySaveWanted(const Workbench& wb) noexcept {
  return wb.historyHealth != 0 || wb.historyFile.available != 0 || wb.historyFile.startupReadFailed != 0;
}

}  // namespace

void flushWorkbenchHistory(Workbench& wb) noexcept {
  if (!historySaveWanted(wb)) return;
  // Its callers answer the page right after it: the change is on disk first.
  flushNow(wb, true);
}

void requestWorkbenchSave(Workbench& wb) noexcept {
  if (!historySaveWanted(wb)) return;
  // With the writer, the save is owed rather than made: nobody is answered on it, and the bytes
  // would wait for the writer's coalescing anyway. The next save of any caller carries it;
  // otherwise the writer's reminder wakes the UI thread when the coalescing time is up and the
  // owed save is made then (writeOwedHistorySave), so one encode serves the step's saves.
  if (wb.historyWriter != nullptr && wb.historyFile.available != 0) {
    if (wb.historySaveOwed == 0) {
      wb.historySaveOwed = 1;
      wb.historyOwedSinceNs = steadyNs();
      remindHistoryWriter(*wb.historyWriter, historyWriterCoalesceNs(*wb.historyWriter));
    }
    return;
  }
  flushNow(wb, false);
}

void writeOwedHistorySave(Workbench& wb, bool now) noexcept {
  if (wb.historySaveOwed == 0) return;
  if (!now && wb.historyWriter != nullptr &&
      steadyNs() - wb.historyOwedSinceNs < historyWriterCoalesceNs(*wb.historyWriter)) {
    return;
  }
  wb.historySaveOwed = 0;
  flushNow(wb, false);
}

}  // namespace app
