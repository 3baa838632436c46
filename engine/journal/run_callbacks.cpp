#include "engine/journal/run_callbacks.h"

#include <new>

#include "engine/journal/observation_codec.h"
#include "engine/support/logger.h"

namespace engine::journal {

namespace {

bool appendUnderLock(ToolObservationJournal& journal, const JournalEvent& event) {
  auto appended = appendJournalRecord(journal, event);
  if (appended) return true;
  // A record the reader would refuse was not written: the journal stays usable.
  if (appended.error() != Error::InvalidRecord) journal.markFailed();
  return false;
}

}  // namespace

bool journalToolObservation(ToolObservationJournal& journal, std::string_view body) {
  auto guard = journal.lockJournal();
  if (journal.failed() || journal.finished()) return false;
  return appendUnderLock(journal, JournalEvent{JournalRecordKind::ToolObservation, std::string(body)});
}

bool journalProviderAttempt(ToolObservationJournal& journal, const ProviderAttemptNotice& notice) {
  if (notice.notJournalled) return true;
  JournalEvent event{JournalRecordKind::ProviderAttempt, {}};
  writeProviderAttemptEvent(event.body, notice.record);
  auto guard = journal.lockJournal();
  if (journal.failed() || journal.finished()) return false;
  if (!providerAttemptPassesIdentityRule(notice.record)) return false;
  return appendUnderLock(journal, event);
}

bool JournalDispatchObserver::accept(const tools::ObservationRecord& record) {
  try {
    if (journalToolObservation(journal_, toolObservationBody(toolObservationOf(record)))) return true;
  } catch (const std::bad_alloc&) {
    return false;
  }
  // A line the journal's reader would refuse (a provider that gives two calls of one Run the
  // same id) is left out and the call goes on; only a journal that takes no more lines withdraws
  // the call.
  auto guard = journal_.lockJournal();
  const bool usable = !journal_.failed() && !journal_.finished();
  if (usable) {
    support::logCallSite("journal", support::LogLevel::Warn, "dispatch record left out of the journal: id={}",
                         record.kind == tools::ObservationKind::DispatchStarted ? record.started.id : record.finished.id);
  }
  return usable;
}

}  // namespace engine::journal
