/*
 * Exports a session into the checkpoint store and reports the result through a follow-up record.
 * markCheckpointDue puts the record in state 1 early; takeWorkerLease then takes over the lease,
 * streams into a temporary file, copies the texts, commits the file and ends the record in state 2
 * (failed) or 3 (exported). Exports share the store's outcome byte, and once it is non-zero both
 * functions turn away. The state is stored after the fields it announces, so a reader that
 * acquires it sees them complete.
 */
#include "app/tasks/runtime/run_checkpoint.h"

#include <cstring>

#include "app/stores/checkpoint_store.h"

namespace app {
namespace {

// A missing or failing clock gives 0 and does not fail the export, since the time is used only for
// the recorded duration.
std::uint64_t monotonicNow(IoInterface io) noexcept {
  std::uint64_t ns = 0;
  if (io.operations == nullptr || io.operations->monotonicNs(io.context, &ns) != PlatformError::Success) return 0;
  return ns;
}

// Null means either an empty text or a failed allocation; takeWorkerLease treats both as a
// failure. The copy has no terminating zero, so its length must be kept with it.
char* copyText(const StateAllocator& allocator, const char* text, std::size_t length) noexcept {
  if (length == 0) return nullptr;
  char* copy = static_cast<char*>(allocator.allocate(length, 1));
  if (copy != nullptr) std::memcpy(copy, text, length);
  return copy;
}

// The length must still be the allocated one, as it is handed to free. Both fields are cleared, so
// a failed record keeps no stale pointer.
void freeText(const StateAllocator& allocator, char*& text, std::uint64_t& length) noexcept {
  if (text != nullptr) allocator.free(text, length, 1);
  text = nullptr;
  length = 0;
}

// Leaves the lease in the record: giving it back is up to whoever folds the record.
void finishFailed(RunFollowUp& record, std::uint8_t word) noexcept {
  record.resultTag = 1;
  record.failure = word;
  record.state.store(2, std::memory_order_release);
}

}  // namespace

std::uint8_t exportFailureWord(const SessionCheckpointExport& exported) noexcept {
  // A failed description hides the class except for class 2: class 7 gives 2 here, but 5 when the
  // export itself failed.
  if (exported.describeFailed) return exported.failureClass == 2 ? 4 : 2;
  switch (exported.failureClass) {
    case 2: return 4;
    case 6: return 3;
    case 7: return 5;
    case 9: return 7;
    default: return 1;
  }
}

std::uint64_t lastCompletedCompactId(const TaskSlot& task) noexcept {
  // Rows need not be in id order: with ids 3, 7 (not run) and 5 the result is 5.
  std::uint64_t highest = 0;
  for (const CompactionRow& row : task.compacts) {
    if (row.present == 0 || row.id <= highest) continue;
    // Latch 1 is a result still being published, so the loop below waits for it to change. notRun
    // is read only after the acquire load has seen 2.
    std::uint8_t latch = row.resultLatch.load(std::memory_order_acquire);
    while (latch == 1) latch = row.resultLatch.load(std::memory_order_acquire);
    // A compaction stopped before the engine was called left the session's last one as it was.
    if (latch == 2 && row.notRun == 0) highest = row.id;
  }
  return highest;
}

namespace {
bool storeUsable(const CheckpointParameters& parameters) noexcept {
  return parameters.root >= 0 && parameters.outcome != nullptr && parameters.io.operations != nullptr &&
         parameters.outcome->load(std::memory_order_acquire) == 0;
}
}  // namespace

bool markCheckpointDue(const CheckpointParameters& parameters, RunFollowUp& record) noexcept {
  if (!storeUsable(parameters)) return false;
  record.state.store(1, std::memory_order_release);
  return true;
}

void takeWorkerLease(const CheckpointParameters& parameters, TaskSessionSlot& slot, RunFollowUp& record,
                     const CheckpointFacts& facts, FollowUpReference followUp, const StateAllocator& allocator) noexcept {
  // The store can become unusable between the marking and this call, when another export sets the
  // outcome byte. A record left in state 1 would look as if its export were still running.
  if (!storeUsable(parameters)) {
    if (record.state.load(std::memory_order_acquire) == 1) finishFailed(record, 1);
    return;
  }
  if (followUp.held == nullptr || !*followUp.held || *followUp.counter == nullptr) {
    failTaskRuntime("WorkerLease taken after release");
  }
  // From here the task stays leased until the central step folds the record.
  record.lease = *followUp.counter;
  record.leaseHeld = 1;
  *followUp.counter = nullptr;
  *followUp.held = false;
  // Only the allocator's address is kept, so the allocator must outlive the record's texts.
  record.allocator = &allocator;
  record.state.store(1, std::memory_order_release);
  if (record.cancelled.load(std::memory_order_acquire) != 0) {
    finishFailed(record, 3);
    return;
  }
  auto opened = openCheckpointTempFile(parameters.io, parameters.root, parameters.key, parameters.limits.totalBytes);
  if (!opened) {
    finishFailed(record, 5);
    return;
  }
  CheckpointTempFile temp = *opened;
  // Gives the stream the record's own flag, so a cancel that comes during the export can end it.
  // The guard below releases the temporary file on every return from here on.
  temp.cancel = &record.cancelled;
  struct TempGuard {
    CheckpointTempFile& file;
    ~TempGuard() { releaseCheckpointTemp(file); }
  } guard{temp};

  const std::uint64_t started = monotonicNow(parameters.io);
  const SessionCheckpointExport exported =
      exportSessionCheckpoint(slot, parameters.limits, temp, facts.lastRunId, facts.lastCompactId, facts.model);
  const std::uint64_t ended = monotonicNow(parameters.io);
  if (exported.error != 0) {
    finishFailed(record, 1);
    return;
  }
  if (exported.failed) {
    finishFailed(record, exportFailureWord(exported));
    return;
  }
  // The texts are copied before the commit, so running out of memory cannot leave a committed file
  // that no record names.
  CheckpointRecord& c = record.checkpoint;
  c.sessionId = copyText(allocator, exported.sessionId, exported.sessionIdLength);
  c.sessionIdLength = c.sessionId == nullptr ? 0 : exported.sessionIdLength;
  c.modelName = copyText(allocator, exported.model, exported.modelLength);
  c.modelNameLength = c.modelName == nullptr ? 0 : exported.modelLength;
  // One copy may have succeeded where the other failed, so both are freed.
  if (c.sessionId == nullptr || c.modelName == nullptr) {
    freeText(allocator, c.sessionId, c.sessionIdLength);
    freeText(allocator, c.modelName, c.modelNameLength);
    finishFailed(record, 5);
    return;
  }
  const std::uint16_t committed = commitCheckpointFile(temp, exported.generation, exported.digest, exported.bytes);
  if (committed != 0) {
    freeText(allocator, c.sessionId, c.sessionIdLength);
    freeText(allocator, c.modelName, c.modelNameLength);
    if (committed == errorNumber(Error::PersistenceOutcomeUnknown)) {
      // The file may or may not survive a crash: nothing is exported into this store again.
      parameters.outcome->store(2, std::memory_order_release);
      finishFailed(record, 6);
    } else {
      finishFailed(record, 5);
    }
    return;
  }
  c.taskId = parameters.key;
  c.generation = exported.generation;
  c.byteSize = exported.bytes;
  std::memcpy(c.digest, exported.digest.data(), sizeof c.digest);
  c.lastRunId = facts.lastRunId;
  c.lastCompactId = facts.lastCompactId;
  c.anchor = facts.anchor;
  c.anchorKind = facts.anchorKind;
  c.bindingEpoch = facts.bindingEpoch;
  // A second clock reading that failed is 0 and lies before the first; the duration is then 0
  // instead of wrapping round to a huge number.
  record.exportNanoseconds = ended >= started ? ended - started : 0;
  record.parts = exported.parts;
  record.resultTag = 2;
  record.failure = 0;
  record.state.store(3, std::memory_order_release);
}

void deleteCheckpointFile(IoInterface io, int root, const CheckpointRecord& reference) noexcept {
  // Task id 0 marks a reference that names no file.
  if (reference.taskId == 0 || root < 0 || io.operations == nullptr) return;
  char folderName[24];
  const auto folderLength = formatDecimalU64(folderName, sizeof folderName, reference.taskId);
  if (!folderLength) return;
  int folder = -1;
  if (io.operations->openDirectoryNoFollowAt(io.context, root, Text(folderName, *folderLength), &folder) !=
      PlatformError::Success) {
    return;
  }
  // The name is rebuilt from the generation and the digest. The folder is closed even when no name
  // could be formed.
  char name[kCheckpointNameCapacity];
  const auto nameLength = checkpointFileName(reference.generation, reference.digest, name, sizeof name);
  if (nameLength) (void)io.operations->deleteAt(io.context, folder, Text(name, *nameLength));
  (void)io.operations->close(io.context, folder);
}

}  // namespace app
