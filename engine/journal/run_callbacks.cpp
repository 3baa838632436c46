#include "engine/journal/run_callbacks.h"

#include <new>

#include "engine/journal/observation_codec.h"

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
    return journalToolObservation(journal_, toolObservationBody(toolObservationOf(record)));
  } catch (const std::bad_alloc&) {
    return false;
  }
}

}  // namespace engine::journal
