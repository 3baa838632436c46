/*
 * Admits governed lexical plans against the counters and seen lists of one run, then records or
 * undoes each admitted call. Opening takes the ledger's lock, checks the probe budget, finds or
 * adds the plan's slot by digest, and hands the lock over to the returned handle. The seen queries
 * and the commit read through that handle, and commit or rollback gives the lock back. Seen ids go
 * to the plan's own slot for v1 and to one list shared by the run for v2 and v3, so most helpers
 * branch on the handle's schema version.
 */
#include "engine/kg/kg_plan_ledger.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace engine::tools {
namespace {

using run::HostSeenLedger;
using run::LedgerPlanEntry;

bool contains(std::span<const std::uint64_t> ids, std::uint64_t id) noexcept {
  return std::find(ids.begin(), ids.end(), id) != ids.end();
}

bool digestEquals(const LedgerPlanEntry& entry, std::string_view digest) noexcept {
  // The size test comes first because memcmp reads digest.size() bytes from both sides.
  return digest.size() == entry.planDigest.size() &&
         std::memcmp(entry.planDigest.data(), digest.data(), digest.size()) == 0;
}

// The probes a call of this plan costs: none for v1 and for seeds (a recovered seed included),
// one for an explicit v2 probe, the variant count for a v3 declared batch.
std::uint64_t probeCharge(const LexicalPlan& plan) noexcept {
  // The stage is tested before the tag, so an explicit v2 seed costs nothing although its tag
  // alone would cost one.
  if (plan.schemaVersion == PlanSchemaVersion::v1 || plan.effectiveStage == RecallStage::seed) {
    return 0;
  }
  switch (plan.anchor.tag) {
    case AnchorTag::explicit_index: return 1;
    case AnchorTag::declared_batch: return plan.variants.size();
    case AnchorTag::recovered_seed: return 0;
  }
  return 0;
}

// The seen list a handle reads and extends: its entry's for v1, the run's for v2 and v3.
struct SeenList {
  std::uint64_t* ids;
  std::uint64_t* count;
  std::uint64_t capacity;

  [[nodiscard]] std::span<const std::uint64_t> used() const noexcept {
    return {ids, static_cast<std::size_t>(*count)};
  }
};

// The result points into the ledger rather than copying it, so it may be used only while the
// handle holds the lock. Raising the count through it is visible at once to the next used().
SeenList seenList(const LedgerHandle& handle) noexcept {
  HostSeenLedger& ledger = *handle.ledger;
  if (handle.schemaVersion == PlanSchemaVersion::v1) {
    LedgerPlanEntry& entry = ledger.planEntries[handle.entryIndex];
    return {entry.seenIds.data(), &entry.seenCount, run::kLedgerIdsPerPlan};
  }
  return {ledger.runSeenIds.data(), &ledger.runSeenCount, run::kLedgerRunSeenIds};
}

}  // namespace

// Held moves by exchange, so exactly one of the two handles owes the unlock and the source's
// destructor does nothing.
LedgerHandle::LedgerHandle(LedgerHandle&& other) noexcept
    : ledger(other.ledger),
      entryIndex(other.entryIndex),
      probesToCharge(other.probesToCharge),
      schemaVersion(other.schemaVersion),
      newEntry(other.newEntry),
      enumeration(other.enumeration),
      enumerationBatch(other.enumerationBatch),
      held(std::exchange(other.held, false)) {}

LedgerHandle& LedgerHandle::operator=(LedgerHandle&& other) noexcept {
  if (this != &other) {
    // Closes the target's own open call first; overwriting its fields would lose the only record
    // that its lock must be released.
    rollbackPlanLedgerEntry(*this);
    ledger = other.ledger;
    entryIndex = other.entryIndex;
    probesToCharge = other.probesToCharge;
    schemaVersion = other.schemaVersion;
    newEntry = other.newEntry;
    enumeration = other.enumeration;
    enumerationBatch = other.enumerationBatch;
    held = std::exchange(other.held, false);
  }
  return *this;
}

LedgerHandle::~LedgerHandle() { rollbackPlanLedgerEntry(*this); }

std::expected<LedgerHandle, Error> openPlanLedgerEntry(HostSeenLedger& ledger,
                                                       const LexicalPlan& plan) {
  // The lock stays held on success; every error path below releases it first.
  ledger.lock.lock();

  // The charge is settled before the slot lookup, so repeating a known plan needs budget like a
  // new one.
  const std::uint64_t charge = probeCharge(plan);
  // Clamping at zero keeps the unsigned subtraction from wrapping. With a limit of four and one
  // probe used, three are left: a batch of four is refused and a batch of three passes.
  const std::uint64_t left = ledger.semanticProbesUsed >= run::kLedgerSemanticProbes
                                 ? 0
                                 : run::kLedgerSemanticProbes - ledger.semanticProbesUsed;
  if (charge > left) {
    ledger.lock.unlock();
    return std::unexpected(Error::SemanticExpansionBudgetExceeded);
  }

  const bool v1 = plan.schemaVersion == PlanSchemaVersion::v1;
  std::optional<std::uint64_t> slot;
  for (std::uint64_t i = 0; i < ledger.planCount; ++i) {
    if (digestEquals(ledger.planEntries[i], plan.planDigest)) {
      slot = i;
      break;
    }
  }

  LedgerHandle handle;
  if (slot) {
    // A v1 plan carries the seen state itself: it must be exactly the entry's, in any order.
    if (v1) {
      // Equal counts plus every stored id being in the plan mean equal sets, because both lists
      // hold distinct ids. A stored {4, 5} matches [5, 4], while [4] fails on the count.
      const LedgerPlanEntry& entry = ledger.planEntries[*slot];
      bool matches = entry.seenCount == plan.seenNodeIds.size();
      for (std::uint64_t i = 0; matches && i < entry.seenCount; ++i) {
        matches = contains(plan.seenNodeIds, entry.seenIds[i]);
      }
      if (!matches) {
        ledger.lock.unlock();
        return std::unexpected(Error::SeenStateMismatch);
      }
    }
    handle.entryIndex = *slot;
    handle.newEntry = false;
  } else {
    // A plan without a slot has shown nothing yet, so a v1 call may only claim an empty list.
    if (v1 && !plan.seenNodeIds.empty()) {
      ledger.lock.unlock();
      return std::unexpected(Error::SeenStateMismatch);
    }
    // Only a new digest needs a slot; a plan already stored can still be opened when the table is
    // full.
    if (ledger.planCount >= run::kLedgerPlanSlots) {
      ledger.lock.unlock();
      return std::unexpected(Error::PlanCapacityExceeded);
    }
    LedgerPlanEntry& entry = ledger.planEntries[ledger.planCount];
    // The slot starts from zero, so no seen ids or count from an earlier use can leak into the new
    // plan.
    entry = LedgerPlanEntry{};
    std::memcpy(entry.planDigest.data(), plan.planDigest.data(),
                std::min(plan.planDigest.size(), entry.planDigest.size()));
    handle.entryIndex = ledger.planCount;
    handle.newEntry = true;
    // The slot counts as used before the commit; rollback relies on newEntry to take it back.
    ++ledger.planCount;
  }

  handle.ledger = &ledger;
  handle.probesToCharge = charge;
  handle.schemaVersion = plan.schemaVersion;
  handle.enumeration = plan.intent == RecallIntent::enumeration;
  handle.enumerationBatch = handle.enumeration &&
                            plan.effectiveStage == RecallStage::semantic_expansion &&
                            plan.schemaVersion == PlanSchemaVersion::v3 && plan.variants.size() > 1;
  handle.held = true;
  // The return moves the handle into the result, which clears held on the local one, so its
  // destructor does not release the lock.
  return handle;
}

std::uint64_t ledgerSeenCount(const LedgerHandle& handle) noexcept {
  // Without the lock the lists must not be read, and a default handle has no ledger to read from.
  if (!handle.held) return 0;
  return *seenList(handle).count;
}

bool ledgerWasSeen(const LedgerHandle& handle, std::uint64_t nodeId) noexcept {
  if (!handle.held) return false;
  return contains(seenList(handle).used(), nodeId);
}

std::expected<void, Error> commitPlanLedgerEntry(LedgerHandle& handle,
                                                 std::span<const std::uint64_t> hitIds,
                                                 std::uint64_t autoContextTarget,
                                                 bool autoContextRequested) {
  if (!handle.held) return std::unexpected(Error::InvalidLexicalPlanState);
  HostSeenLedger& ledger = *handle.ledger;
  const SeenList list = seenList(handle);

  // The target may be an id already in the run's list or one of this call's hits. The test runs
  // before any write, so a refusal leaves only the rollback to do.
  if (autoContextRequested &&
      (!handle.enumerationBatch || autoContextTarget == 0 ||
       (!contains(list.used(), autoContextTarget) && !contains(hitIds, autoContextTarget)))) {
    return std::unexpected(Error::ContextNodeNotRecalled);
  }

  // Count first, so that a list that would overflow is left exactly as it was.
  std::uint64_t fresh = 0;
  for (std::size_t i = 0; i < hitIds.size(); ++i) {
    const std::uint64_t id = hitIds[i];
    // Looking back at the earlier hits counts a repeated new id once. With 30 ids stored, hits {1,
    // 0, 31, 32, 31} give two fresh ids if 1 is already stored.
    if (id == 0 || contains(list.used(), id) || contains(hitIds.first(i), id)) continue;
    ++fresh;
  }
  if (*list.count + fresh > list.capacity) return std::unexpected(Error::HitCapacityExceeded);
  for (const std::uint64_t id : hitIds) {
    // No look back is needed here: each append grows used(), so a repeat is found there.
    if (id == 0 || contains(list.used(), id)) continue;
    list.ids[(*list.count)++] = id;
  }

  // The budget was checked at opening under this same lock, so the sum cannot pass the limit.
  ledger.semanticProbesUsed += handle.probesToCharge;
  ++ledger.governedCalls;
  if (handle.enumeration) ++ledger.enumerationCalls;
  if (handle.enumerationBatch) {
    ledger.enumerationBatchCommitted = 1;
    // Every batch commit overwrites the flag, including one set earlier by markLedgerContextNode.
    ledger.autoContextUsed = autoContextRequested ? 1 : 0;
  }
  // Cleared before the unlock, so a later rollback or the destructor does not unlock a second
  // time.
  handle.held = false;
  ledger.lock.unlock();
  return {};
}

void rollbackPlanLedgerEntry(LedgerHandle& handle) noexcept {
  // Makes a second rollback, or one after a commit, do nothing.
  if (!handle.held) return;
  HostSeenLedger& ledger = *handle.ledger;
  // Entries are opened and closed one at a time under the lock, so a new entry is always the
  // last slot in use.
  if (handle.newEntry && ledger.planCount == handle.entryIndex + 1) {
    --ledger.planCount;
    ledger.planEntries[handle.entryIndex] = run::LedgerPlanEntry{};
  }
  handle.held = false;
  ledger.lock.unlock();
}

std::string_view ledgerErrorText(Error error) noexcept {
  switch (error) {
    case Error::SeenStateMismatch:
      return "lexical_plan.seen_node_ids does not exactly match the host ledger for this plan";
    case Error::PlanCapacityExceeded:
      return "the agent run exceeded 32 distinct governed lexical plans";
    case Error::HitCapacityExceeded: return "the bounded host seen ledger is full; stop retrieval";
    case Error::SemanticExpansionBudgetExceeded:
      return "the agent run would exceed the four host-executed semantic-expansion probes; stop "
             "retrieval";
    case Error::ContextNodeNotRecalled:
      return "auto_context must target a node returned by the same governed enumeration batch";
    default: return {};
  }
}

bool markLedgerContextNode(HostSeenLedger& ledger, std::uint64_t nodeId) noexcept {
  // Takes the lock itself, so a thread that still holds an open handle on this ledger must not
  // call it.
  std::lock_guard guard(ledger.lock);
  if (ledger.enumerationBatchCommitted == 0 || nodeId == 0) return false;
  // Only the run's list counts: an id shown by a v1 plan is not found here, while one from any
  // earlier v2 or v3 call is.
  const std::span<const std::uint64_t> seen(ledger.runSeenIds.data(),
                                            static_cast<std::size_t>(ledger.runSeenCount));
  if (!contains(seen, nodeId)) return false;
  ledger.autoContextUsed = 1;
  return true;
}

}  // namespace engine::tools
