// The operations of the host seen ledger (engine/run/host_seen_ledger.h) on behalf of governed
// lexical plans: open an entry for a plan, read the seen state while rendering hits, then
// commit the hits shown or roll the entry back; and KgContext's mark of an inspected node.
//
// openPlanLedgerEntry takes the ledger's lock and keeps it on success, so plan-carrying calls of
// one run are serialised from admission to commit and each sees the state the previous one
// left. A held handle ends in exactly one commit or one rollback; a handle destroyed while
// still held rolls back. Every opening error leaves the ledger unchanged with the lock
// released; a commit error leaves the ledger unchanged and the handle held, for the caller's
// rollback. Probes are charged only at commit, so a rolled-back call costs nothing.
// The lock is a plain mutex held across calls: open and its commit or rollback run on the
// same thread (a tool call's own).
//
//   auto handle = openPlanLedgerEntry(ledger, plan);
//   if (!handle) { formatLedgerRejected(context, ledgerErrorText(handle.error())); ... }
//   ... search, rendering hits with ledgerWasSeen(*handle, id) ...
//   if (auto done = commitPlanLedgerEntry(*handle, ids, 0, false); !done) {
//     rollbackPlanLedgerEntry(*handle); ...
//   }
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string_view>

#include "engine/kg/kg_plan.h"
#include "engine/run/host_seen_ledger.h"
#include "engine/support/errors.h"

namespace engine::tools {

class LedgerHandle {
 public:
  LedgerHandle() = default;
  LedgerHandle(const LedgerHandle&) = delete;
  LedgerHandle& operator=(const LedgerHandle&) = delete;
  LedgerHandle(LedgerHandle&& other) noexcept;
  LedgerHandle& operator=(LedgerHandle&& other) noexcept;
  // Rolls back a handle that is still held.
  ~LedgerHandle();

  run::HostSeenLedger* ledger = nullptr;
  std::uint64_t entryIndex = 0;
  std::uint64_t probesToCharge = 0;
  PlanSchemaVersion schemaVersion = PlanSchemaVersion::v1;
  bool newEntry = false;
  // The plan's intent is enumeration.
  bool enumeration = false;
  // Intent enumeration, effective stage semantic_expansion, schema v3 and more than one variant.
  bool enumerationBatch = false;
  // The ledger's lock is held on behalf of this handle.
  bool held = false;
};

// Opens (or finds) the plan's entry and keeps the lock. Errors: SemanticExpansionBudgetExceeded,
// SeenStateMismatch, PlanCapacityExceeded.
[[nodiscard]] std::expected<LedgerHandle, Error> openPlanLedgerEntry(run::HostSeenLedger& ledger,
                                                                     const LexicalPlan& plan);

// v1: the entry's seen count; v2/v3: the run seen count. Requires a held handle.
[[nodiscard]] std::uint64_t ledgerSeenCount(const LedgerHandle& handle) noexcept;
// Whether the id is in the handle's seen list (the entry's for v1, the run's for v2/v3).
[[nodiscard]] bool ledgerWasSeen(const LedgerHandle& handle, std::uint64_t nodeId) noexcept;

// Records the call (new non-zero hit ids, probes, counters) and releases the lock. Errors:
// ContextNodeNotRecalled, HitCapacityExceeded; the handle then stays held.
[[nodiscard]] std::expected<void, Error> commitPlanLedgerEntry(LedgerHandle& handle,
                                                               std::span<const std::uint64_t> hitIds,
                                                               std::uint64_t autoContextTarget,
                                                               bool autoContextRequested);

// Removes a new entry again and releases the lock; nothing for a handle that is not held.
void rollbackPlanLedgerEntry(LedgerHandle& handle) noexcept;

// The fixed texts of SeenStateMismatch ... ContextNodeNotRecalled; empty for other values.
[[nodiscard]] std::string_view ledgerErrorText(Error error) noexcept;

// KgContext's mark: under the lock, when an enumeration batch committed and the node is one of
// the run's seen ids, sets the auto_context flag. Returns whether it set it.
bool markLedgerContextNode(run::HostSeenLedger& ledger, std::uint64_t nodeId) noexcept;

}  // namespace engine::tools
