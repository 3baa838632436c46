/*
 * Counts a ledger's items for its readers and records which run it serves, each under the ledger's
 * own lock.
 */
#include "engine/run/requirement_ledger.h"

#include <mutex>
#include <new>

namespace engine::run {

RequirementLedgerSummary summarizeRequirementLedger(const RequirementLedger* ledger) {
  if (ledger == nullptr) return {};
  // Shared, so several runs can count at once while a registration waits.
  std::shared_lock guard(ledger->lock);
  RequirementLedgerSummary summary;
  for (const RequirementLedgerItem& item : ledger->items) {
    if ((item.flags & kRequirementItemClosed) == 0) ++summary.open;
  }
  summary.total = ledger->items.size() + ledger->droppedItems;
  return summary;
}

void registerRequirementLedgerRun(RequirementLedger& ledger, std::string_view identity) noexcept {
  std::unique_lock guard(ledger.lock);
  if (ledger.identity == identity) return;
  try {
    ledger.identity.assign(identity);
  } catch (const std::bad_alloc&) {
    // Left alone, the old identity would go on naming a different run.
    ledger.identity.clear();
  }
}

}  // namespace engine::run
