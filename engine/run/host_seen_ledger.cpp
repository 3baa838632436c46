/*
 * Takes a snapshot of a run's ledger counters that stays usable after the lock is released.
 */
#include "engine/run/host_seen_ledger.h"

namespace engine::run {

HostSeenLedgerCounters readHostSeenLedgerCounters(HostSeenLedger& ledger) {
  std::lock_guard guard(ledger.lock);
  // The copy is complete before the guard unlocks, so the values belong to one moment.
  return HostSeenLedgerCounters{.governedCalls = ledger.governedCalls,
                                .enumerationCalls = ledger.enumerationCalls,
                                .enumerationBatchCommitted = ledger.enumerationBatchCommitted,
                                .runSeenCount = ledger.runSeenCount,
                                .autoContextUsed = ledger.autoContextUsed};
}

}  // namespace engine::run
