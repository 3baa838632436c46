#include "engine/context/kg_enumeration_ledger.h"

#include <mutex>

namespace engine::context {

void loadKgEnumerationState(run::HostSeenLedger& ledger, support::KgEnumerationState& state) {
  // The ledger's lock is released before the state's is taken: the two are never held together.
  const run::HostSeenLedgerCounters counters = run::readHostSeenLedgerCounters(ledger);
  std::lock_guard guard(state.lock);
  state.seed = counters.governedCalls != 0 ? 1 : 0;
  state.intent = counters.enumerationCalls != 0 ? 1 : 0;
  state.stage = counters.enumerationBatchCommitted != 0 ? 1 : 0;
  state.candidates = counters.runSeenCount != 0 ? 1 : 0;
  state.verified = counters.autoContextUsed != 0 ? 1 : 0;
}

}  // namespace engine::context
