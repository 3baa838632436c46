// The two Run callbacks through which the turn loop and the tool executor write into the Run's
// open journal, from any thread of the Run. Each takes the journal lock around its check and
// its append, so lines stay whole and sequences dense.
//
// A callback never reports an error value: it answers false. A record the reader would refuse
// (InvalidRecord, for example a provider attempt whose id does not match its derivation) is
// refused without failing the journal; any other append error fails it, and every later
// callback answers false.
#pragma once

#include <string_view>

#include "engine/journal/journal_file.h"
#include "engine/journal/run_events.h"
#include "engine/tools/core/tool_context.h"

namespace engine::journal {

struct ProviderAttemptNotice {
  ProviderAttemptRecord record;
  // Set for attempts the journal does not keep; the callback answers true at once.
  bool notJournalled = false;
};

// body: the tool_observation body as compact JSON (the tool observation record's writer).
[[nodiscard]] bool journalToolObservation(ToolObservationJournal& journal, std::string_view body);
[[nodiscard]] bool journalProviderAttempt(ToolObservationJournal& journal, const ProviderAttemptNotice& notice);

// The executor's dispatch records written into the Run's open journal: dispatch_started before
// a call runs and dispatch_finished once it ended, so that after a crash the journal shows the
// call that was in flight. When the journal takes no more lines (it failed or finished) the
// record is refused, which withdraws the call; a line the reader would refuse (an id used twice
// in one Run) is left out and the call goes on.
class JournalDispatchObserver final : public tools::DispatchObserver {
 public:
  explicit JournalDispatchObserver(ToolObservationJournal& journal) noexcept : journal_(journal) {}
  [[nodiscard]] bool accept(const tools::ObservationRecord& record) override;

 private:
  ToolObservationJournal& journal_;
};

// The callback entries handed to the turn loop: present only with an open journal.
struct JournalCallbacks {
  ToolObservationJournal* journal = nullptr;
  [[nodiscard]] bool present() const noexcept { return journal != nullptr; }
};

}  // namespace engine::journal
