/*
 * Replays journal lines against the state of the open Run and undoes whatever a refused line had
 * changed. validateRecord runs apply and then commits or rolls back the undo logs. Two rule sets
 * are built on it: one runs the replay alone, the other places it between checking and applying
 * the effect ledger. Steps that change a store must save the slot first, since rollback restores
 * only what was saved.
 */
#include "engine/journal/replay_state.h"

#include <new>

#include "engine/journal/effect_ledger.h"
#include "engine/journal/journal_file.h"
#include "engine/journal/replay_observations.h"

namespace engine::journal {

namespace {

// The per-Run stores must be closed when a Run finishes: no started dispatch left open, no rule
// filter left unconsumed, and every dispatch that received pre decisions either started or refused.
bool runIsClosed(const ReplayState& s) {
  // Index 0 holds the pre filters and index 1 the post filters; one left over in either keeps the
  // Run open.
  if (!s.dispatches.empty() || !s.pendingRuleFilters[0].empty() || !s.pendingRuleFilters[1].empty()) return false;
  for (const auto& [key, entry] : s.formalDecisions)
    if (!entry.dispatched && !entry.closed) return false;
  return true;
}

// The stores are emptied without save(), so rollback could not bring them back. Callers must have
// finished every check that can refuse the line before calling this.
void clearRun(ReplayState& s) {
  s.startedDispatchIds.clear();
  s.dispatches.clear();
  s.pendingRuleFilters[0].clear();
  s.pendingRuleFilters[1].clear();
  s.ruleFilterRecords.clear();
  s.formalDecisions.clear();
  s.formalEventKeys.clear();
  s.formalPairs.clear();
}

std::expected<void, Error> apply(ReplayState& s, const JournalLine& line) {
  const auto bad = std::unexpected(Error::InvalidRecord);
  switch (line.kind) {
    case JournalRecordKind::RunStarted:
      if (s.runOpen || !s.dispatches.empty() || !s.pendingRuleFilters[0].empty() || !s.pendingRuleFilters[1].empty())
        return bad;
      clearRun(s);
      s.runOpen = true;
      return {};
    case JournalRecordKind::RunFinished:
      if (!s.runOpen || !runIsClosed(s)) return bad;
      clearRun(s);
      s.runOpen = false;
      return {};
    // Accepted whether or not a Run is open, and without touching the state.
    case JournalRecordKind::ProviderAttempt:
      return {};
    case JournalRecordKind::ToolObservation: {
      if (!s.runOpen) return bad;
      // An observation that is already decoded is used as it is; otherwise the body is decoded
      // here and a decoding error is returned unchanged.
      if (line.observation != nullptr) return replayObservation(s, *line.observation, line.dispatchKey);
      auto record = visitJournalBody(line, [](const auto& body) { return decodeToolObservationRecord(body); });
      if (!record) return std::unexpected(record.error());
      return replayObservation(s, *record, line.dispatchKey);
    }
  }
  return bad;
}

class ReplayRules final : public JournalLineRules {
 public:
  std::expected<void, Error> checkAndApply(const JournalLine& line) override { return validateRecord(state_, line); }
  bool idle() const noexcept override { return !state_.runOpen; }

 private:
  ReplayState state_;
};

class JournalRules final : public JournalLineRules {
 public:
  std::expected<void, Error> checkAndApply(const JournalLine& line) override {
    // The line's ledger inputs are taken once, checked, and applied after the replay agreed.
    auto inputs = ledgerInputsOf(line);
    if (!inputs) return std::unexpected(refusal(inputs.error()));
    auto ledgerOk = checkLedgerInputs(ledger_, *inputs);
    if (!ledgerOk) return std::unexpected(refusal(ledgerOk.error()));
    // A dispatch line's ledger key is the digest of its id, which the replay needs as well.
    const LedgerInputTag tag = inputs->inputs[0].tag;
    // Only a tool observation with exactly one ledger input, tagged as intent or result, lends its
    // key to the replay. Other lines keep the dispatchKey they came with.
    const bool dispatchLine = inputs->count == 1 && line.kind == JournalRecordKind::ToolObservation &&
                              (tag == LedgerInputTag::DispatchIntent || tag == LedgerInputTag::DispatchResult);
    // The line is const, so the key is set on a copy. It points into inputs, which outlives the
    // validateRecord call but not this method.
    JournalLine keyed = line;
    if (dispatchLine) keyed.dispatchKey = &inputs->inputs[0].key;
    auto replayed = validateRecord(replay_, keyed);
    if (!replayed) return replayed;
    // The replay has already committed and can no longer be rolled back, so the ledger check on
    // these same inputs has to come before it.
    auto applied = applyLedgerInputs(ledger_, *inputs);
    if (!applied) return std::unexpected(refusal(applied.error()));  // not reached: checked above
    return {};
  }
  bool idle() const noexcept override { return !ledger_.active && !replay_.runOpen; }

 private:
  static Error refusal(Error e) noexcept { return e == Error::OutOfMemory ? e : Error::InvalidRecord; }

  RunEffectLedger ledger_;
  ReplayState replay_;
};

}  // namespace

void ReplayState::commit() noexcept {
  // Clearing a vector keeps its capacity, so the saves of later lines can reuse the space.
  std::apply([](auto&... log) { (log.clear(), ...); }, undo_);
}

void ReplayState::rollback() noexcept {
  auto undo = [](auto& log) {
    // Newest first, so that the earliest save of a slot has the last word. If a key was absent,
    // then added, saved again and changed, the second save puts the added entry back and the first
    // then erases it.
    for (auto it = log.rbegin(); it != log.rend(); ++it) {
      // Only the set logs have a had member, so this picks the branch at compile time; map logs go
      // on to test old.
      if constexpr (requires { it->had; }) {
        if (it->had) {
          it->set->insert(it->key);
        } else {
          it->set->erase(it->key);
        }
      } else if (it->old) {
        it->map->insert_or_assign(it->key, std::move(*it->old));
      } else {
        it->map->erase(it->key);
      }
    }
    log.clear();
  };
  std::apply([&](auto&... log) { (undo(log), ...); }, undo_);
}

std::expected<void, Error> validateRecord(ReplayState& state, const JournalLine& line) {
  try {
    auto done = apply(state, line);
    if (done) {
      state.commit();
    } else {
      state.rollback();
    }
    return done;
  } catch (const std::bad_alloc&) {
    // An allocation can fail halfway through apply, after some slots have changed, so this path
    // needs the same undo as a refusal.
    state.rollback();
    return std::unexpected(Error::OutOfMemory);
  }
}

std::unique_ptr<JournalLineRules> makeReplayRules() { return std::make_unique<ReplayRules>(); }
std::unique_ptr<JournalLineRules> makeJournalRules() { return std::make_unique<JournalRules>(); }

}  // namespace engine::journal
