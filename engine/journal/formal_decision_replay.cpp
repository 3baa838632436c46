/*
 * Replays formal decisions one at a time against the Run's state and answers InvalidRecord for
 * those that do not fit it. replayFormalDecision checks the event alone, turns away a repeated
 * event key, then hands it to replayPre or replayPost. Pre decisions build the dispatch's entry
 * and a pair per candidate; post decisions use those pairs up once the dispatch has started. An
 * entry is passed to save before it changes, so that the caller can undo a line.
 */
#include "engine/journal/formal_decision_replay.h"

#include <limits>

namespace engine::journal {

namespace {

constexpr std::uint8_t kAdmit = 0;
constexpr std::uint8_t kBlock = 1;
constexpr std::uint8_t kFault = 2;
constexpr std::uint32_t kMaxBatch = 1024;

bool optionalDigestOk(const std::optional<std::string_view>& d) { return !d || isDigestHex(*d); }

bool formIsSound(const FormalDecisionEvent& e) {
  if (e.dispatchId.empty() || e.dispatchId.size() > 256) return false;
  // Ties the operation to the phase and leaves 0 and 1 as the possible phases: operation 3 has the
  // post bit set, so it needs phase 1.
  if ((e.operation & kPostBit) != e.phase) return false;
  if (e.bundleRevision == 0) return false;
  for (auto d : {e.candidateId, e.projectSha256, e.bundleSha256, e.kernelSha256, e.requestSha256})
    if (!isDigestHex(d)) return false;
  if (e.checkerBatchSize < 1 || e.checkerBatchSize > kMaxBatch) return false;
  if (!optionalDigestOk(e.checkerCallSha256) || !optionalDigestOk(e.checkerVerdictSha256)) return false;
  if (e.batch && !e.checkerCallSha256) return false;
  if (e.result == kFault) {
    if (!e.checkerFailure || !isCheckerFailureName(*e.checkerFailure)) return false;
    if (e.verdictSha256) return false;
    if (e.batch && e.checkerVerdictSha256) return false;
  } else if (e.result == kAdmit || e.result == kBlock) {
    if (!e.verdictSha256 || !isDigestHex(*e.verdictSha256)) return false;
    if (e.batch && !e.checkerVerdictSha256) return false;
    if (e.checkerFailure) return false;
    if (e.checkerBytes == 0) return false;
  } else {
    return false;
  }
  return true;
}

// Refuses at 4294967295 rather than wrap to 0, which would upset the comparisons of counts and
// cycles.
bool increment(std::uint32_t& counter) {
  if (counter == std::numeric_limits<std::uint32_t>::max()) return false;
  ++counter;
  return true;
}

std::expected<void, Error> replayPost(ReplayState& s, const FormalDecisionEvent& ev, const JournalKey& d) {
  const auto bad = std::unexpected(Error::InvalidRecord);
  auto eIt = s.dispatches.find(d);
  auto fIt = s.formalDecisions.find(d);
  if (eIt == s.dispatches.end() || fIt == s.formalDecisions.end()) return bad;
  const JournalKey pairKey = formalPairKey(ev.dispatchId, ev.candidateId, ev.operation);
  auto pIt = s.formalPairs.find(pairKey);

  // Check everything first, then change the dispatch and the pair.
  DispatchEntry e = eIt->second;
  // postBatchSeen outlives the batch, so after one post batch neither a second batch nor a single
  // post decision is accepted. A batch of one has both first and last set, and opens and closes
  // within this call.
  if (ev.batch && ev.first) {
    if (e.postBatchOpen || e.postBatchSeen || e.postDecisions != 0) return bad;
    e.postBatchOpen = true;
    e.postBatchSeen = true;
  } else if (ev.batch) {
    if (!e.postBatchOpen) return bad;
  } else if (e.postBatchOpen || e.postBatchSeen) {
    return bad;
  }
  if (pIt == s.formalPairs.end()) return bad;
  const FormalPair& p = pIt->second;
  const FormalDecisionEntry& f = fIt->second;
  if (!e.formalPreDecision || e.refused) return bad;
  // An enforced post decision needs an admitted pair; in shadow a blocked or faulted pair serves
  // too, since that result did not close the dispatch.
  if (!ev.shadow && p.result != kAdmit) return bad;
  // A pair left over from an earlier cycle does not count, and a pair is used up by one post
  // decision.
  if (p.cycle != f.cycle || p.consumed) return bad;
  if (!sameFormalBinding(p.binding.view(), ev.binding()) || !sameFormalBinding(f.binding.view(), ev.binding()))
    return bad;
  if (!increment(e.postDecisions) || e.postDecisions > e.preDecisions) return bad;
  // Set after the refused test above, so this decision is still recorded and the next post
  // decision is turned away.
  if (ev.result != kAdmit && !ev.shadow) e.refused = true;
  if (ev.batch && ev.last) {
    if (!e.postBatchOpen) return bad;
    e.postBatchOpen = false;
  }
  s.save(s.formalPairs, pairKey);
  pIt->second.consumed = true;
  s.save(s.dispatches, d);
  eIt->second = e;
  return {};
}

std::expected<void, Error> replayPre(ReplayState& s, const FormalDecisionEvent& ev, const JournalKey& d) {
  const auto bad = std::unexpected(Error::InvalidRecord);
  if (s.startedDispatchIds.contains(d) || s.dispatches.contains(d)) return bad;

  auto fIt = s.formalDecisions.find(d);
  FormalDecisionEntry f;
  if (fIt != s.formalDecisions.end()) {
    f = fIt->second;
    if (!sameFormalBinding(f.binding.view(), ev.binding()) || f.dispatched) return bad;
    if (ev.batch && ev.first) {
      // A new cycle: only a refused dispatch with a candidate to recover may be decided again.
      if (f.batchOpen || !f.closed || !f.pendingPresent) return bad;
      // The new cycle number lets a candidate be decided again, since the pair check below
      // compares cycles.
      if (!increment(f.cycle)) return bad;
      f.preDecisions = 0;
      f.closed = false;
      f.recoveryCycle = true;
      f.recoveryDecided = false;
      f.batchOpen = true;
    } else if (ev.batch) {
      // An enforced refusal sets closed, so it has to be the last decision of its batch.
      if (!f.batchOpen || f.closed) return bad;
    } else if (f.batchOpen || f.closed || f.recoveryCycle) {
      return bad;
    }
  } else {
    if (ev.batch && !ev.first) return bad;
    f.binding = StoredFormalBinding::of(ev.binding());
    f.batchOpen = ev.batch;
  }
  f.batchOpen = ev.batch;

  bool takeOver = false;
  if ((ev.operation & kRecoveryBit) != 0) {
    if (f.recoveryCycle) {
      if (!f.pendingPresent) return bad;
    } else {
      takeOver = true;  // applied below, once every other check of the event passed
      f.recoveryCycle = true;
      f.pendingPresent = true;
      f.pendingCandidate = std::string(ev.candidateId);
    }
    if (f.recoveryDecided || f.pendingCandidate != ev.candidateId) return bad;
    f.recoveryDecided = true;
    if (!increment(f.preDecisions)) return bad;
  } else {
    // The form check has already matched the post bit to phase 0, so this turns away other bits,
    // such as operation 4.
    if (ev.operation != 0) return bad;
    if (!increment(f.preDecisions)) return bad;
  }

  const JournalKey pairKey = formalPairKey(ev.dispatchId, ev.candidateId, ev.operation);
  if (auto pIt = s.formalPairs.find(pairKey); pIt != s.formalPairs.end() && pIt->second.cycle == f.cycle)
    return bad;  // a candidate is decided once per cycle

  if (ev.result != kAdmit && !ev.shadow) {
    f.closed = true;
    // A block with a recovery action keeps its candidate recoverable. Inside a recovery cycle this
    // holds for the recovery decision alone: an ordinary block there clears the pending candidate,
    // as a fault does, and without one the dispatch cannot be reopened.
    if (ev.result == kBlock && ev.recoveryAction && ((ev.operation & kRecoveryBit) != 0 || !f.recoveryCycle)) {
      f.pendingPresent = true;
      f.pendingCandidate = std::string(ev.candidateId);
    } else {
      f.pendingPresent = false;
      f.pendingCandidate.clear();
    }
  }
  if (ev.batch && ev.last) {
    if (!f.batchOpen) return bad;
    if (f.recoveryCycle && !f.recoveryDecided) return bad;
    f.batchOpen = false;
    f.recoveryCycle = false;
    if (!f.closed) {
      f.pendingPresent = false;
      f.pendingCandidate.clear();
    }
  }
  // The search changes another dispatch's entry, so a later refusal would leave that change
  // behind. It cannot hit this dispatch's own stored entry: had that been closed, the event was
  // either refused above or opened a recovery cycle, which rules out a takeover.
  if (takeOver && !clearPendingCandidate(s, ev.candidateId, ev.binding())) return bad;

  s.save(s.formalPairs, pairKey);
  s.formalPairs.insert_or_assign(pairKey, FormalPair{StoredFormalBinding::of(ev.binding()), f.cycle, ev.result, false});
  s.save(s.formalDecisions, d);
  s.formalDecisions.insert_or_assign(d, std::move(f));
  return {};
}

}  // namespace

bool clearPendingCandidate(ReplayState& s, std::string_view candidateId, const FormalBinding& binding) {
  for (auto& [key, entry] : s.formalDecisions) {
    if (!entry.closed || entry.dispatched || !entry.pendingPresent || entry.pendingCandidate != candidateId) continue;
    if (!sameFormalBinding(entry.binding.view(), binding)) continue;
    s.save(s.formalDecisions, key);
    entry.pendingPresent = false;
    entry.pendingCandidate.clear();
    return true;
  }
  return false;
}

std::expected<void, Error> replayFormalDecision(ReplayState& s, const FormalDecisionEvent& ev) {
  const auto bad = std::unexpected(Error::InvalidRecord);
  if (!formIsSound(ev)) return bad;
  // The request digest is part of the key, so the same candidate under another request passes here
  // and is left to the pair checks.
  const JournalKey eventKey = formalEventKey(ev.dispatchId, ev.candidateId, ev.operation, ev.requestSha256);
  if (s.formalEventKeys.contains(eventKey)) return bad;
  const JournalKey d = digestText(ev.dispatchId);
  auto done = ev.phase == 1 ? replayPost(s, ev, d) : replayPre(s, ev, d);
  if (!done) return done;
  // Recorded after the step succeeded, so a refused event does not count as seen.
  s.save(s.formalEventKeys, eventKey);
  s.formalEventKeys.insert(eventKey);
  return {};
}

}  // namespace engine::journal
