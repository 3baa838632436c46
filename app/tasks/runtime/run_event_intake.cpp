/*
 * Queues run events in a fixed table of entries that all sessions share, with one row per session
 * chaining its entries and holding its counts. Producers come in through enqueueRunEvent, which
 * leaves every admission decision to appendRunEvent and sleeps on the producers condition while
 * the refusal is one of capacity. takeRunEvent unlinks entries, lowers the same counts and wakes
 * the sleepers. One lock guards entries, rows and counts, so the totals and the row counts must
 * change together under it.
 */
#include "app/tasks/runtime/run_event_intake.h"
#include "platform/thread/thread_name.h"

#include <string.h>

#include <cstdint>
#include <new>
#include <utility>

namespace app {
namespace {

std::uint16_t err(Error e) noexcept { return errorNumber(e); }

// Picks out the refusals that a later take can cure. Other errors, such as InvalidIdentity or
// EventTooLarge, stay the same however long a producer waits, so enqueueRunEvent returns them at
// once.
bool capacityError(std::uint16_t e) noexcept {
  return e == err(Error::SessionCapacity) || e == err(Error::GlobalCapacity) || e == err(Error::SessionSlotCapacity);
}

// The enqueue timer: sleeps the whole wait first, then marks it expired and wakes the producers.
struct EnqueueTimer {
  RunEventIntake* intake;
  // Written and read under the intake lock once the timer thread runs.
  bool expired = false;
  std::int64_t waitNs;
};

void expireEnqueueWait(void* arg) {
  platform::nameThisThread("orv-enqueue-wait");
  auto* timer = static_cast<EnqueueTimer*>(arg);
  RunEventIntake& intake = *timer->intake;
  if (intake.io.operations->sleepNs(intake.io.context, static_cast<std::uint64_t>(timer->waitNs)) != PlatformError::Success) {
    return;
  }
  // Setting the flag under the lock keeps it from falling between a producer's check of expired
  // and its wait, where the wakeup would be missed. The condition is shared, so other producers
  // wake too, and each looks at its own timer.
  FutexGuard guard(intake.io, intake.lock);
  timer->expired = true;
  notifyAllWaiters(intake.io, intake.producers);
}

// Resetting the whole row also clears slotSerial, which makes it free for another session, and
// sets head and tail back to kNoIntakeEntry.
void freeRowIfEmpty(RunEventIntakeRow& row) noexcept {
  if (row.events == 0) row = RunEventIntakeRow{};
}

}  // namespace

std::expected<RunEventIntake*, Error> createRunEventIntake(const SessionHostLimits& limits, IoInterface io,
                                                           const StateAllocator& allocator,
                                                           std::uint64_t rowCount) noexcept {
  // A count whose table would not fit a machine word is a limit the host cannot hold, not a
  // shortage: allocated at its wrapped-around size, the table would be filled past its end.
  if (limits.intakeEvents > SIZE_MAX / sizeof(RunEventIntakeEntry) || rowCount > SIZE_MAX / sizeof(RunEventIntakeRow)) {
    return std::unexpected(Error::InvalidLimits);
  }
  void* block = allocator.allocate(sizeof(RunEventIntake), alignof(RunEventIntake));
  if (block == nullptr) return std::unexpected(Error::OutOfMemory);
  auto* intake = new (block) RunEventIntake();
  intake->limits = limits;
  intake->io = io;
  // Kept in the intake so that releaseRunEventIntake can return the blocks to the allocator they
  // came from.
  intake->allocator = allocator;
  void* entries = allocator.allocate(sizeof(RunEventIntakeEntry) * limits.intakeEvents, alignof(RunEventIntakeEntry));
  void* rows = allocator.allocate(sizeof(RunEventIntakeRow) * rowCount, alignof(RunEventIntakeRow));
  // Both tables are requested before either is checked, so one may exist without the other;
  // whichever does is freed before the intake block.
  if (entries == nullptr || rows == nullptr) {
    if (entries != nullptr) allocator.free(entries, sizeof(RunEventIntakeEntry) * limits.intakeEvents, alignof(RunEventIntakeEntry));
    if (rows != nullptr) allocator.free(rows, sizeof(RunEventIntakeRow) * rowCount, alignof(RunEventIntakeRow));
    intake->~RunEventIntake();
    allocator.free(block, sizeof(RunEventIntake), alignof(RunEventIntake));
    return std::unexpected(Error::OutOfMemory);
  }
  intake->entries = static_cast<RunEventIntakeEntry*>(entries);
  // Entries must be live objects with occupied false before use: appendRunEvent searches by that
  // flag and move-assigns into item.
  for (std::uint64_t i = 0; i < limits.intakeEvents; ++i) new (intake->entries + i) RunEventIntakeEntry();
  intake->entryCount = limits.intakeEvents;
  intake->rows = static_cast<RunEventIntakeRow*>(rows);
  for (std::uint64_t i = 0; i < rowCount; ++i) new (intake->rows + i) RunEventIntakeRow();
  intake->rowCount = rowCount;
  return intake;
}

// documentLength must be the size the document was allocated with, since it is passed to free.
// Pointer and length are cleared afterwards, so a second call does not free the document again.
void releaseRunEventStorage(RunEventQueueItem& item) noexcept {
  // The engine's document may hold the user's text or the model's reply: zeroed before it goes.
  if (item.document != nullptr && item.allocator != nullptr) {
    explicit_bzero(item.document, item.documentLength);
    item.allocator->free(item.document, item.documentLength);
  }
  item.document = nullptr;
  item.documentLength = 0;
  item.event.arena.release();
}

// Takes no lock, so no producer or consumer may still be using the intake.
void releaseRunEventIntake(RunEventIntake* intake) noexcept {
  if (intake == nullptr) return;
  // Copied out because the intake holding it is destroyed before its own block is freed.
  const StateAllocator allocator = intake->allocator;
  for (std::uint64_t i = 0; i < intake->entryCount; ++i) {
    if (intake->entries[i].occupied) releaseRunEventStorage(intake->entries[i].item);
    intake->entries[i].~RunEventIntakeEntry();
  }
  allocator.free(intake->entries, sizeof(RunEventIntakeEntry) * intake->entryCount, alignof(RunEventIntakeEntry));
  allocator.free(intake->rows, sizeof(RunEventIntakeRow) * intake->rowCount, alignof(RunEventIntakeRow));
  intake->~RunEventIntake();
  allocator.free(intake, sizeof(RunEventIntake), alignof(RunEventIntake));
}

bool isEssentialRunEvent(RunEventKind kind) noexcept {
  switch (kind) {
    case RunEventKind::TextChunk:
    case RunEventKind::ThinkingChunk:
    case RunEventKind::ToolProgress:
    case RunEventKind::FileChanges:
    case RunEventKind::Usage:
    case RunEventKind::PromptManifest:
      return false;
    // A kind not listed above counts as essential and may use the reserves.
    default:
      return true;
  }
}

// Finds or claims the session's row, checks the limits, then takes an entry and links it. Nothing
// is moved until all checks have passed, so after a refusal the caller still owns the item and
// must release it.
std::uint16_t appendRunEvent(RunEventIntake& intake, RunEventQueueItem& item) noexcept {
  const SessionHostLimits& l = intake.limits;
  if (item.slotSerial == 0 || item.runId == 0) return err(Error::InvalidIdentity);
  // An event cut before it was queued keeps no document copy; its size is what it is counted as.
  const bool cutRecord = item.document == nullptr && item.documentLength == 0;
  // A cut record skips the length match but not the size limit: with no document and size 64 it is
  // accepted and counted as 64 bytes.
  if ((!cutRecord && item.size != item.documentLength) || item.size > l.runEventDocumentBytes)
    return err(Error::EventTooLarge);

  RunEventIntakeRow* row = nullptr;
  RunEventIntakeRow* freeRow = nullptr;
  for (std::uint64_t i = 0; i < intake.rowCount; ++i) {
    RunEventIntakeRow& r = intake.rows[i];
    if (r.slotSerial == item.slotSerial) {
      row = &r;
      break;
    }
    // The search goes on past a free row because the session's own row may come later; stopping
    // here could give one session two rows.
    if (r.slotSerial == 0 && freeRow == nullptr) freeRow = &r;
  }
  if (row == nullptr) {
    if (freeRow == nullptr) return err(Error::SessionSlotCapacity);
    row = freeRow;
    row->slotSerial = item.slotSerial;
  }

  const std::uint64_t size = item.size;
  const bool essential = isEssentialRunEvent(item.event.kind);
  std::uint16_t refusal = 0;
  // Comparing with the limit minus size avoids overflow in a sum, and testing size against the
  // limit first keeps that subtraction from wrapping. With 8388608 bytes allowed and all used, a
  // 1-byte event compares 8388608 > 8388607 and is refused. The shared limits come first, so
  // GlobalCapacity is reported when both are reached.
  if (intake.events >= l.intakeEvents || size > l.intakeBytes || intake.bytes > l.intakeBytes - size) {
    refusal = err(Error::GlobalCapacity);
  } else if (row->events >= l.sessionEvents || size > l.sessionBytes || row->bytes > l.sessionBytes - size) {
    refusal = err(Error::SessionCapacity);
  } else if (!essential) {
    const std::uint64_t optionalBytes = l.intakeBytes - l.reserveBytes;
    const std::uint64_t rowOptionalBytes = l.sessionBytes - l.sessionReserveBytes;
    // With 512 events and 64 reserved, the 449th optional event is refused here while an essential
    // one still passes.
    if (intake.optionalEvents >= l.intakeEvents - l.reserveEvents || size > optionalBytes ||
        intake.optionalBytes > optionalBytes - size) {
      refusal = err(Error::GlobalCapacity);
    } else if (row->optionalEvents >= l.sessionEvents - l.sessionReserveEvents || size > rowOptionalBytes ||
               row->optionalBytes > rowOptionalBytes - size) {
      refusal = err(Error::SessionCapacity);
    }
  }
  if (refusal == 0 && intake.lastSequence == UINT64_MAX) refusal = err(Error::SequenceExhausted);
  RunEventIntakeEntry* entry = nullptr;
  std::uint64_t entryIndex = kNoIntakeEntry;
  if (refusal == 0) {
    // Entries are taken in turn, so the one after the last taken is nearly always free.
    for (std::uint64_t step = 0; step < intake.entryCount; ++step) {
      // Wraps round the table: with 512 entries and a hint of 511, the search tries 511, then 0,
      // then 1.
      const std::uint64_t i = (intake.freeHint + step) % intake.entryCount;
      if (!intake.entries[i].occupied) {
        entry = &intake.entries[i];
        entryIndex = i;
        intake.freeHint = (i + 1) % intake.entryCount;
        break;
      }
    }
    if (entry == nullptr) refusal = err(Error::GlobalCapacity);
  }
  if (refusal != 0) {
    // The row may have been claimed just above for this event; left in place, it would hold a slot
    // for a session with nothing queued.
    freeRowIfEmpty(*row);
    return refusal;
  }
  entry->sequence = ++intake.lastSequence;
  entry->item = std::move(item);
  // The entry now owns the document, so a release of the caller's item must not free it.
  item.document = nullptr;
  item.documentLength = 0;
  entry->essential = essential;
  entry->occupied = true;
  entry->next = kNoIntakeEntry;
  if (row->tail != kNoIntakeEntry) {
    intake.entries[row->tail].next = entryIndex;
  } else {
    row->head = entryIndex;
  }
  row->tail = entryIndex;
  ++intake.events;
  intake.bytes += size;
  ++row->events;
  row->bytes += size;
  if (!essential) {
    ++intake.optionalEvents;
    intake.optionalBytes += size;
    ++row->optionalEvents;
    row->optionalBytes += size;
  }
  return 0;
}

// A wait of zero or less is refused before the queue is looked at, even if there is room. The
// timer thread is started only when the first append finds none.
std::uint16_t enqueueRunEvent(RunEventIntake& intake, RunEventQueueItem& item, std::int64_t waitNs) noexcept {
  if (waitNs <= 0) return err(Error::DeadlineExceeded);
  FutexGuard guard(intake.io, intake.lock);
  std::uint16_t e = appendRunEvent(intake, item);
  if (!capacityError(e)) return e;
  // Released while the thread starts, so the consumer can take events meanwhile. The append is
  // tried again after relocking, so room made in between is not missed.
  guard.unlock();

  EnqueueTimer timer{&intake, false, waitNs};
  std::uint64_t thread = 0;
  const bool timerStarted =
      intake.io.operations->threadStart(intake.io.context, &expireEnqueueWait, &timer, &thread) == PlatformError::Success;
  guard.lock();
  for (;;) {
    e = appendRunEvent(intake, item);
    // The append comes before the expiry check, so room found on the last wakeup is still used.
    if (!capacityError(e)) break;
    // Without a timer nothing would end the wait: give up at once.
    if (timer.expired || !timerStarted) {
      e = err(Error::DeadlineExceeded);
      break;
    }
    guard.wait(intake.producers);
  }
  guard.unlock();
  // The timer thread uses the timer on this stack, so it must end before the return. The lock is
  // released first because that thread takes it to mark the expiry; joining with it held would
  // deadlock.
  if (timerStarted) (void)intake.io.operations->threadJoin(intake.io.context, thread);
  return e;
}

// Overwrites out without freeing what it held, so the caller must release the previous item first.
bool takeRunEvent(RunEventIntake& intake, RunEventQueueItem& out) noexcept {
  FutexGuard guard(intake.io, intake.lock);
  if (intake.events == 0) return false;
  for (std::uint64_t step = 0; step < intake.rowCount; ++step) {
    const std::uint64_t r = (intake.cursor + step) % intake.rowCount;
    RunEventIntakeRow& row = intake.rows[r];
    if (row.slotSerial == 0 || row.events == 0 || row.head == kNoIntakeEntry) continue;
    RunEventIntakeEntry* oldest = &intake.entries[row.head];
    row.head = oldest->next;
    if (row.head == kNoIntakeEntry) row.tail = kNoIntakeEntry;
    oldest->next = kNoIntakeEntry;
    const std::uint64_t size = oldest->item.size;
    out = std::move(oldest->item);
    oldest->item.document = nullptr;
    oldest->occupied = false;
    --intake.events;
    intake.bytes -= size;
    --row.events;
    row.bytes -= size;
    if (!oldest->essential) {
      --intake.optionalEvents;
      intake.optionalBytes -= size;
      --row.optionalEvents;
      row.optionalBytes -= size;
    }
    freeRowIfEmpty(row);
    // The next search starts after the row just served. If row 0 holds two events and row 1 one,
    // the order is row 0, row 1, row 0.
    intake.cursor = (r + 1) % intake.rowCount;
    // All are woken, since the room freed may not suit a given producer: one whose own session is
    // still full must wait on while another can go ahead.
    notifyAllWaiters(intake.io, intake.producers);
    return true;
  }
  return false;
}

RunEventIntakeCounts runEventIntakeCounts(RunEventIntake& intake) noexcept {
  // Held so that the four counts belong to the same moment.
  FutexGuard guard(intake.io, intake.lock);
  return {intake.events, intake.bytes, intake.optionalEvents, intake.optionalBytes};
}

}  // namespace app
