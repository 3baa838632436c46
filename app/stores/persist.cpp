#include "app/stores/persist.h"

#include "app/stores/budget.h"
#include "app/stores/history_frames.h"
#include "app/stores/history_invariants.h"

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

// The one 16 MiB buffer of a save, freed on every path.
class SaveBuffer {
 public:
  explicit SaveBuffer(const StateAllocator& allocator) noexcept
      : allocator_(allocator), data_(static_cast<char*>(allocator.allocate(kHistorySaveBufferBytes, 1))) {}
  ~SaveBuffer() { allocator_.free(data_, kHistorySaveBufferBytes, 1); }
  SaveBuffer(const SaveBuffer&) = delete;
  SaveBuffer& operator=(const SaveBuffer&) = delete;
  [[nodiscard]] char* data() const noexcept { return data_; }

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

std::expected<void, Error> persistWorkbench(Workbench& wb, const CheckpointOverride& checkpointOverride) noexcept {
  if (removalInProgress(wb) || wb.pendingHistoryBytes != nullptr || hasDurableWriteInFlight(wb)) {
    wb.historyPersistDeferred = 1;
    return std::unexpected(Error::TaskBusy);
  }
  if (!saveAllowed(wb.historyHealth)) return std::unexpected(Error::TaskPersistenceUnavailable);
  // Frames the start-up read dropped could not be copied aside: a save would lose them.
  if (wb.historyDamage.setAside == 2) return std::unexpected(Error::TaskPersistenceUnavailable);

  auto built = buildTaskHistoryImage(wb, checkpointOverride);
  if (!built) {
    setHealth(wb, kHistoryHealthWriteFailed);
    return std::unexpected(built.error());
  }
  WorkbenchImage image = *built;
  ImageGuard freeImage{image};
  const HistoryLimits limits = buildHistoryLimits(wb);
  const InvariantResult check = validateWorkbenchImage(image, limits);
  if (check.rejected != 0) {
    logInvariantRejection(check);
    setHealth(wb, kHistoryHealthWriteFailed);
    return std::unexpected(Error::TaskStoreEncodeFailed);
  }
  SaveBuffer buffer(*wb.allocator);
  if (buffer.data() == nullptr) {
    setHealth(wb, kHistoryHealthWriteFailed);
    return std::unexpected(Error::OutOfMemory);
  }
  auto encoded = encodeWorkbenchHistory(image, buffer.data(), kHistorySaveBufferBytes, limits);
  if (!encoded) {
    setHealth(wb, kHistoryHealthWriteFailed);
    return std::unexpected(encoded.error());
  }
  // The history never reaches the disk while it holds a known secret.
  if (historyContainsSecret(wb, std::string_view(encoded->bytes, encoded->length))) {
    setHealth(wb, kHistoryHealthWriteFailed);
    return std::unexpected(Error::TaskStoreEncodeFailed);
  }
  std::uint8_t outcome = kStoreWriteFailed;
  if (wb.historyFile.available != 0 && wb.historyFile.write != nullptr) {
    outcome = wb.historyFile.write(wb.historyFile.store, encoded->bytes, encoded->length) & 3;
  }
  if (outcome == kStoreWriteUnknown) {
    wb.historyHealth = kHistoryHealthOutcomeUnknown;
    raiseWorkbenchRevision(wb);
    return std::unexpected(Error::TaskPersistenceOutcomeUnknown);
  }
  if (outcome == kStoreWriteFailed) {
    setHealth(wb, kHistoryHealthWriteFailed);
    return std::unexpected(Error::TaskPersistenceFailed);
  }
  wb.historyPersistDeferred = 0;
  ++wb.historySaves;
  setHealth(wb, kHistoryHealthReady);
  return {};
}

void flushWorkbenchHistory(Workbench& wb) noexcept {
  if (wb.historyHealth == 0 && wb.historyFile.available == 0 && wb.historyFile.startupReadFailed == 0) return;
  auto r = persistWorkbench(wb);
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

}  // namespace app
