/*
 * Applies dispatch_started and formal_decision_batch records to the shared ReplayState, refusing
 * those that don't fit what earlier records left there. A rule filter waits in pendingRuleFilters
 * until a batch or the start of the dispatch takes it; decisions then build up in formalDecisions,
 * and the start copies their count into the dispatch's entry. Neither function undoes its own
 * changes on a refusal. Instead each map entry is passed to s.save() before it changes, and that
 * order must be kept.
 */
#include "engine/journal/replay_dispatch.h"

#include "engine/journal/formal_decision_replay.h"
#include "engine/journal/replay_observations.h"

namespace engine::journal {

namespace {

constexpr std::string_view kBatchSchemaPrefix = "quarniks-project-formal-decision-batch-v";

// The batch's version (1, 2, 3, 4 or 6), or 0 for any other schema text.
int batchVersion(std::string_view schema) {
  // The size check allows exactly one character after the prefix, so a bare "v" or a two-digit
  // version gives 0, and back() is sure to be the version itself. "6" gives 6 and "5" gives 0.
  if (!schema.starts_with(kBatchSchemaPrefix) || schema.size() != kBatchSchemaPrefix.size() + 1) return 0;
  const char c = schema.back();
  return (c >= '1' && c <= '4') || c == '6' ? c - '0' : 0;
}

}  // namespace

std::expected<void, Error> replayDispatchStarted(ReplayState& s, const tools::DispatchStarted& record,
                                                 const JournalKey* dispatchKey) {
  const auto bad = std::unexpected(Error::InvalidRecord);
  if (record.schemaVersion != kToolObservationSchemaV2 && record.schemaVersion != kToolObservationSchemaV1) return bad;
  if (!replayClassIsValid(record.replay)) return bad;

  const JournalKey d = dispatchKey != nullptr ? *dispatchKey : digestText(record.id);
  if (s.startedDispatchIds.contains(d)) return bad;

  auto& preFilters = s.pendingRuleFilters[0];
  if (auto f = preFilters.find(d); f != preFilters.end()) {
    // A filter still pending means that no version 6 batch took it. That is fine only if it left
    // nothing for the checker: with a count of 2, two decisions are still owed and the start is
    // refused.
    if (f->second.phase != 0 || f->second.checkerRuleCount != 0) return bad;
    s.save(preFilters, d);
    preFilters.erase(f);
  } else if (s.ruleFilterRecords.contains(d) && !s.formalDecisions.contains(d)) {
    // Reached when a filter was recorded for this dispatch but is no longer pending, and no formal
    // decision stands for it either.
    return bad;
  }

  DispatchEntry entry;
  entry.identity = dispatchIdentityOf(record);
  if (auto f = s.formalDecisions.find(d); f != s.formalDecisions.end()) {
    const FormalDecisionEntry& fe = f->second;
    // fe refers to the same entry that is marked as dispatched below, so these conditions must be
    // read first. A second start, a batch half done or a recovery cycle under way all end here.
    if (fe.closed || fe.preDecisions == 0 || fe.dispatched || fe.batchOpen || fe.recoveryCycle) return bad;
    s.save(s.formalDecisions, d);
    f->second.dispatched = true;
    entry.preDecisions = fe.preDecisions;
    entry.formalPreDecision = true;
  }
  // By now the filter may be erased and the decisions marked, so a refusal here depends on the
  // entries saved above.
  if (s.dispatches.contains(d)) return bad;
  s.save(s.startedDispatchIds, d);
  s.startedDispatchIds.insert(d);
  s.save(s.dispatches, d);
  s.dispatches.emplace(d, entry);
  return {};
}

std::expected<void, Error> replayFormalDecisionBatch(ReplayState& s, const FormalDecisionBatchRecord& record) {
  const auto bad = std::unexpected(Error::InvalidRecord);
  const int version = batchVersion(record.schemaVersion);
  if (version == 0) return bad;
  const bool shadow = record.actuation == Actuation::Shadow;
  if (version == 1 && shadow) return bad;

  const auto& decisions = record.decisions;
  const std::uint32_t batchSize = record.checkerBatchSize;
  if (decisions.empty() || batchSize > 1024 || decisions.size() > batchSize) return bad;
  // The checker may stop early, but not on an admit: 3 decisions out of 4 are accepted if the last
  // one blocks and refused if it admits.
  if (decisions.size() < batchSize && decisions.back().result == DecisionResult::Admit) return bad;

  const auto phase = static_cast<std::uint8_t>(record.phase);
  auto operationOf = [&](const FormalBatchDecision& item) -> std::uint8_t {
    // Versions 1 to 3 take the operation from the phase and ignore the one in the decision, so
    // their operation and phase can't disagree in the loop below.
    if (version == 4 || version == 6) return static_cast<std::uint8_t>(item.operation);
    return phase;  // pre_decision 0 for phase pre, post_decision 1 for phase post
  };

  if (version == 6) {
    if (phase > 1) return bad;  // not reached: the decoder reads only pre and post
    auto& filters = s.pendingRuleFilters[phase];
    const JournalKey d = digestText(record.dispatchId);
    auto f = filters.find(d);
    if (f == filters.end()) return bad;
    const PendingRuleFilter& p = f->second;
    bool anyRecovery = false;
    for (const auto& item : decisions) anyRecovery = anyRecovery || (operationOf(item) & kRecoveryBit) != 0;
    if (p.phase != phase || p.checkerRuleCount != batchSize || p.binding.projectSha256 != record.projectSha256 ||
        p.binding.bundleSha256 != record.bundleSha256 || p.binding.kernelSha256 != record.kernelSha256 ||
        p.binding.bundleRevision != record.bundleRevision ||
        (p.operation == RuleFilterOperation::ExactEditRecovery) != anyRecovery)
      return bad;
    // The filter is taken before the decisions are replayed, so a refusal further down needs this
    // saved copy to put it back.
    s.save(filters, d);
    filters.erase(f);
  }

  const bool regularTarget = record.fileTargetState == tools::FileTargetState::RegularExisting;
  for (std::size_t i = 0; i < decisions.size(); ++i) {
    const FormalBatchDecision& item = decisions[i];
    const std::uint8_t op = operationOf(item);
    if ((op & kPostBit) != phase) return bad;
    const bool recoveryAction = item.recoveryAction == RecoveryAction::EditExistingFileExact;
    // A recovery action is valid only from version 3 on, before the call has run, on a block, and
    // for a target that is an existing regular file.
    if (recoveryAction && (version < 3 || (op & kPostBit) != 0 || item.result != DecisionResult::Block || !regularTarget))
      return bad;
    FormalDecisionEvent ev;
    ev.dispatchId = record.dispatchId;
    ev.phase = phase;
    ev.operation = op;
    ev.shadow = shadow;
    ev.result = static_cast<std::uint8_t>(item.result);
    ev.recoveryAction = recoveryAction;
    ev.bundleRevision = record.bundleRevision;
    ev.checkerBatchSize = batchSize;
    ev.checkerBytes = record.checkerBytes;
    if (item.checkerFailure) ev.checkerFailure = *item.checkerFailure;
    ev.candidateId = item.candidateId;
    ev.projectSha256 = record.projectSha256;
    ev.bundleSha256 = record.bundleSha256;
    ev.kernelSha256 = record.kernelSha256;
    ev.requestSha256 = item.requestSha256;
    ev.checkerCallSha256 = record.checkerCallSha256;
    if (record.checkerVerdictSha256) ev.checkerVerdictSha256 = *record.checkerVerdictSha256;
    if (item.verdictSha256) ev.verdictSha256 = *item.verdictSha256;
    ev.batch = true;
    ev.first = i == 0;
    // Counts the decisions present, not batchSize, so a batch that stopped early still gets its
    // closing event. A batch of one is first and last at once.
    ev.last = i + 1 == decisions.size();
    auto done = replayFormalDecision(s, ev);
    // Stops at the first refused decision, when the ones before it have already been applied to
    // the state.
    if (!done) return done;
  }
  return {};
}

}  // namespace engine::journal
