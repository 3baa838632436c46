/*
 * Routes each decoded tool observation to the replay step for its kind and carries out the step
 * for finished dispatches. A finish closes what earlier records opened in the shared ReplayState:
 * it needs the dispatch entry made by the start, uses up the post filter, and compares the
 * decision counts gathered in between. All of these are found by the digest of the dispatch id.
 */
#include "engine/journal/replay_observations.h"

#include "engine/journal/replay_dispatch.h"
#include "engine/journal/replay_gates.h"

namespace engine::journal {

std::expected<DecodedBody, Error> decodeToolObservationBody(const platform::json::Value& body) {
  auto record = decodeToolObservationRecord(body);
  if (!record) return std::unexpected(record.error());
  // The tag is read before the record is moved from on the next line.
  const auto tag = record->kind();
  return DecodedBody{tag, std::move(*record)};
}

std::expected<void, Error> replayObservation(ReplayState& s, const ToolObservationRecord& record,
                                             const JournalKey* dispatchKey) {
  if (const auto* r = std::get_if<RuleFilterRecord>(&record.record)) return replayRuleFilter(s, *r);
  if (const auto* r = std::get_if<FormalDecisionRecord>(&record.record)) return replayFormalDecisionRecord(s, *r);
  if (const auto* r = std::get_if<FormalDecisionBatchRecord>(&record.record)) return replayFormalDecisionBatch(s, *r);
  if (const auto* r = std::get_if<tools::DispatchStarted>(&record.record)) return replayDispatchStarted(s, *r, dispatchKey);
  if (const auto* r = std::get_if<tools::DispatchFinished>(&record.record)) return replayDispatchFinished(s, *r, dispatchKey);
  return {};  // the other gate and judge records are accepted as read
}

std::expected<void, Error> replayDispatchFinished(ReplayState& s, const tools::DispatchFinished& record,
                                                  const JournalKey* dispatchKey) {
  const auto bad = std::unexpected(Error::InvalidRecord);
  if (record.schemaVersion != kToolObservationSchemaV2 && record.schemaVersion != kToolObservationSchemaV1) return bad;

  // The caller's digest saves hashing the id again; it must belong to this same record, as it is
  // not compared with record.id.
  const JournalKey d = dispatchKey != nullptr ? *dispatchKey : digestText(record.id);
  auto entry = s.dispatches.find(d);
  if (entry == s.dispatches.end()) return bad;  // never started, or finished already

  auto& postFilters = s.pendingRuleFilters[1];
  if (auto f = postFilters.find(d); f != postFilters.end()) {
    // Rules that still needed the checker must have been decided by a batch first.
    if (f->second.phase != 1 || f->second.checkerRuleCount != 0) return bad;
    // The save comes before the erase, as the checks below can still refuse the record.
    s.save(postFilters, d);
    postFilters.erase(f);
  } else if (s.ruleFilterRecords.contains(d) && !s.formalDecisions.contains(d)) {
    return bad;
  }

  const DispatchEntry& e = entry->second;
  if (!(dispatchIdentityOf(record) == e.identity)) return bad;
  if (e.postBatchOpen) return bad;
  // Without a formal pre-decision the counts are not compared. With one, 3 pre-decisions need 3
  // post-decisions, but a refused dispatch may finish with any number from 1 up.
  if (e.formalPreDecision) {
    if (e.postDecisions == 0) return bad;
    if (!e.refused && e.postDecisions != e.preDecisions) return bad;
  }
  s.save(s.dispatches, d);
  // Erasing the entry is what makes a second finish fail at the lookup above. It also ends the
  // life of e, so nothing may read e after this.
  s.dispatches.erase(d);
  return {};
}

}  // namespace engine::journal
