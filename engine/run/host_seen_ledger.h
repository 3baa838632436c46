// The host seen ledger: one per agent run, the record of the governed lexical plans the run has
// executed, the node ids each plan (or the run as a whole) has already been shown, and the
// budgets and counters that refuse runaway retrieval and drive the end-of-run nudge.
//
// The block is fixed in size and allocates nothing; it starts zero-filled and lives only as long
// as its run (main, subagent and teammate runs each have their own; nothing is persisted). Every
// read and write takes `lock`. The operations that open, commit and roll back an entry belong to
// the knowledge-graph client (engine/kg/kg_plan_ledger.h), which keeps the lock held from
// admission to commit; context management only reads the counters (readHostSeenLedgerCounters).
//
// This header sits below both engine/context and engine/kg so that either can name the ledger
// without depending on the other.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <mutex>

namespace engine::run {

inline constexpr std::size_t kLedgerPlanSlots = 32;
inline constexpr std::size_t kLedgerIdsPerPlan = 32;
inline constexpr std::size_t kLedgerRunSeenIds = 1024;
inline constexpr std::uint64_t kLedgerSemanticProbes = 4;
inline constexpr std::size_t kLedgerDigestChars = 64;

struct LedgerPlanEntry {
  std::array<std::uint64_t, kLedgerIdsPerPlan> seenIds{};
  std::uint64_t seenCount = 0;  // at most 32
  std::array<char, kLedgerDigestChars> planDigest{};
};

struct HostSeenLedger {
  // Held by a plan-carrying KgRecall call from admission to commit or rollback; briefly by the
  // KgContext mark and the end-of-run reading.
  std::mutex lock;
  std::array<LedgerPlanEntry, kLedgerPlanSlots> planEntries{};
  // Slots 0 to planCount - 1 are in use, in order of first use.
  std::uint64_t planCount = 0;
  // The host-managed seen state of v2 and v3 plans.
  std::array<std::uint64_t, kLedgerRunSeenIds> runSeenIds{};
  std::uint64_t runSeenCount = 0;
  std::uint64_t semanticProbesUsed = 0;  // at most 4
  // Committed entries: every successful plan-carrying KgRecall call or batch.
  std::uint64_t governedCalls = 0;
  // Committed calls whose intent was enumeration.
  std::uint64_t enumerationCalls = 0;
  std::uint8_t enumerationBatchCommitted = 0;
  std::uint8_t autoContextUsed = 0;
};

// The five fields the end-of-run coverage check reads.
struct HostSeenLedgerCounters {
  std::uint64_t governedCalls = 0;
  std::uint64_t enumerationCalls = 0;
  std::uint8_t enumerationBatchCommitted = 0;
  std::uint64_t runSeenCount = 0;
  std::uint8_t autoContextUsed = 0;
};

// Copies the five counters under the ledger's lock.
[[nodiscard]] HostSeenLedgerCounters readHostSeenLedgerCounters(HostSeenLedger& ledger);

}  // namespace engine::run
