// The requirement ledger: the items a task graph holds for the run's host, shared with the runs
// that serve it. The host (the task graph) fills and closes items; a run registers itself as the
// ledger's identity at set-up and reads the counts at its finishing gates. Every access takes
// the ledger's own lock, since the host's threads change it while runs read it.
#pragma once

#include <cstdint>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

namespace engine::run {

struct RequirementLedgerItem {
  // Bit 1 marks the item closed.
  std::uint8_t flags = 0;
};

inline constexpr std::uint8_t kRequirementItemClosed = 0x02;

struct RequirementLedger {
  mutable std::shared_mutex lock;
  // The identity of the run the ledger serves; empty when none is registered.
  std::string identity;
  std::vector<RequirementLedgerItem> items;
  // Items the ledger no longer holds, still counted in the total.
  std::uint64_t droppedItems = 0;
};

struct RequirementLedgerSummary {
  std::uint64_t open = 0;   // held items whose closed bit is clear
  std::uint64_t total = 0;  // held items plus those no longer held
};

// Under the ledger's lock; zeros without a ledger.
[[nodiscard]] RequirementLedgerSummary summarizeRequirementLedger(const RequirementLedger* ledger);

// Registers `identity` as the run the ledger serves, replacing a different one. When the copy
// cannot be made the identity becomes empty and the run goes on.
void registerRequirementLedgerRun(RequirementLedger& ledger, std::string_view identity) noexcept;

}  // namespace engine::run
