/*
 * Applies decoded rule_filter and formal_decision records to the shared ReplayState. A rule filter
 * passes the checks on its own fields first, then the comparison with what the state already holds
 * for its dispatch, and only after that is the state changed, so its refusals leave everything as
 * it was. A formal decision is copied into a FormalDecisionEvent, which replayFormalDecision then
 * judges against the state.
 */
#include "engine/journal/replay_gates.h"

#include "engine/journal/formal_decision_replay.h"

namespace engine::journal {

std::expected<void, Error> replayRuleFilter(ReplayState& s, const RuleFilterRecord& r) {
  const auto bad = std::unexpected(Error::InvalidRecord);
  if (r.schemaVersion != "quarniks-project-rule-filter-v1") return bad;
  if (r.dispatchId.empty() || r.dispatchId.size() > 256) return bad;
  if (r.proof != kRuleFilterProof) return bad;
  if (r.bundleRevision == 0 || r.activeRuleCount == 0) return bad;
  // The left test must come first: it keeps the subtraction on the right from going below zero.
  // With 5 active and 2 checker rules the pruned count has to be exactly 3.
  if (r.checkerRuleCount > r.activeRuleCount || r.staticallyPrunedRuleCount != r.activeRuleCount - r.checkerRuleCount)
    return bad;
  if (!isDigestHex(r.projectSha256) || !isDigestHex(r.bundleSha256) || !isDigestHex(r.kernelSha256)) return bad;
  const auto operation = static_cast<RuleFilterOperation>(r.operation);
  if (operation == RuleFilterOperation::ExactEditRecovery && r.checkerRuleCount == 0) return bad;

  StoredRuleBinding binding{r.bundleRevision, r.activeRuleCount, r.projectSha256, r.bundleSha256, r.kernelSha256};
  const JournalKey d = digestText(r.dispatchId);
  auto known = s.ruleFilterRecords.find(d);
  if (known != s.ruleFilterRecords.end() && !sameRuleBinding(known->second.view(), binding.view())) return bad;
  const auto phase = static_cast<std::uint8_t>(r.phase);
  if (phase > 1) return bad;  // not reached: the decoder reads only pre and post
  auto& filters = s.pendingRuleFilters[phase];
  if (filters.contains(d)) return bad;
  // The first filter of a dispatch, in either phase, fixes the binding that later ones must match.
  // The binding is copied here because the pending entry below still has to move from it.
  if (known == s.ruleFilterRecords.end()) {
    s.save(s.ruleFilterRecords, d);
    s.ruleFilterRecords.emplace(d, binding);
  }
  s.save(filters, d);
  filters.emplace(d, PendingRuleFilter{std::move(binding), r.checkerRuleCount, phase, operation});
  return {};
}

std::expected<void, Error> replayFormalDecisionRecord(ReplayState& s, const FormalDecisionRecord& r) {
  const auto bad = std::unexpected(Error::InvalidRecord);
  const bool shadow = r.actuation == Actuation::Shadow;
  // Version 1 is accepted only for decisions that are not shadow ones; version 2 is accepted for
  // both.
  if (r.schemaVersion != "quarniks-project-formal-decision-v2" &&
      !(r.schemaVersion == "quarniks-project-formal-decision-v1" && !shadow))
    return bad;
  FormalDecisionEvent ev;
  ev.dispatchId = r.dispatchId;
  ev.phase = static_cast<std::uint8_t>(r.phase);
  ev.operation = ev.phase;  // pre_decision for phase pre, post_decision for phase post
  ev.shadow = shadow;
  ev.result = static_cast<std::uint8_t>(r.result);
  ev.bundleRevision = r.bundleRevision;
  ev.checkerBatchSize = r.checkerBatchSize;
  ev.checkerBytes = r.checkerBytes;
  // An absent optional leaves the event's field at its default, here and for the three optional
  // digests below.
  if (r.checkerFailure) ev.checkerFailure = *r.checkerFailure;
  ev.candidateId = r.candidateId;
  ev.projectSha256 = r.projectSha256;
  ev.bundleSha256 = r.bundleSha256;
  ev.kernelSha256 = r.kernelSha256;
  ev.requestSha256 = r.requestSha256;
  if (r.checkerCallSha256) ev.checkerCallSha256 = *r.checkerCallSha256;
  if (r.checkerVerdictSha256) ev.checkerVerdictSha256 = *r.checkerVerdictSha256;
  if (r.verdictSha256) ev.verdictSha256 = *r.verdictSha256;
  return replayFormalDecision(s, ev);
}

}  // namespace engine::journal
