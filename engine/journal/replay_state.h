// The replay state of a journal read-back, and the one check that both the read-back and the
// writer run on every line: validateRecord.
//
// ReplayState holds what the lines of the Run open in the journal have established: the started
// dispatches and their identities, the pending and recorded project-rule filters, and the formal
// decisions of each dispatch (their cycles, pairs and marks). validateRecord decodes the line's
// body strictly, replays it against the state and applies it only when the whole line passes:
// a refused line leaves the state exactly as it was, so a writer can refuse a record and keep
// appending. At run_finished the per-Run stores must be closed and are then emptied.
//
// Not thread-safe: a state belongs to one read-back or to one open journal, whose lock guards it.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <tuple>
#include <type_traits>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "engine/journal/journal_keys.h"
#include "engine/journal/journal_readback.h"
#include "engine/journal/key_table.h"
#include "engine/support/errors.h"

namespace engine::journal {

// A formal or rule binding as the state keeps it (owning its digests).
struct StoredRuleBinding {
  std::uint64_t bundleRevision = 0;
  std::uint32_t activeRuleCount = 0;
  std::string projectSha256, bundleSha256, kernelSha256;
  [[nodiscard]] RuleBinding view() const noexcept {
    return {bundleRevision, activeRuleCount, projectSha256, bundleSha256, kernelSha256};
  }
};
struct StoredFormalBinding {
  std::uint64_t bundleRevision = 0;
  std::string projectSha256, bundleSha256, kernelSha256;
  bool shadow = false;
  [[nodiscard]] FormalBinding view() const noexcept {
    return {bundleRevision, projectSha256, bundleSha256, kernelSha256, shadow};
  }
  [[nodiscard]] static StoredFormalBinding of(const FormalBinding& b) {
    return {b.bundleRevision, std::string(b.projectSha256), std::string(b.bundleSha256),
            std::string(b.kernelSha256), b.shadow};
  }
};

struct DispatchIdentity {
  JournalKey requestedName{};
  JournalKey dispatchedName{};
  std::uint8_t origin = 0;
  std::uint8_t agentDepth = 0;
  friend bool operator==(const DispatchIdentity&, const DispatchIdentity&) = default;
};

// A started dispatch, from its dispatch_started line to its dispatch_finished line.
struct DispatchEntry {
  std::uint32_t preDecisions = 0;
  std::uint32_t postDecisions = 0;
  DispatchIdentity identity;
  bool formalPreDecision = false;
  bool refused = false;
  bool postBatchOpen = false;
  bool postBatchSeen = false;
};

enum class RuleFilterOperation : std::uint8_t { Ordinary = 0, ExactEditRecovery = 1 };

// A rule_filter waiting for the record of its dispatch and phase that consumes it.
struct PendingRuleFilter {
  StoredRuleBinding binding;
  std::uint32_t checkerRuleCount = 0;
  std::uint8_t phase = 0;  // 0 pre, 1 post
  RuleFilterOperation operation = RuleFilterOperation::Ordinary;
};

// The formal decisions of one dispatch.
struct FormalDecisionEntry {
  StoredFormalBinding binding;
  std::uint32_t preDecisions = 0;
  std::uint32_t cycle = 0;
  bool closed = false;
  bool dispatched = false;
  bool pendingPresent = false;
  std::string pendingCandidate;
  bool recoveryCycle = false;
  bool recoveryDecided = false;
  bool batchOpen = false;
};

// The pre decision a later post decision of the same candidate must match.
struct FormalPair {
  StoredFormalBinding binding;
  std::uint32_t cycle = 0;
  std::uint8_t result = 0;  // admit 0, block 1, fault 2
  bool consumed = false;
};

using KeySet = std::unordered_set<JournalKey, Key32Hash>;
template <class T>
using KeyMap = std::unordered_map<JournalKey, T, Key32Hash>;

class ReplayState {
 public:
  bool runOpen = false;
  // Probed by every dispatch line: flat tables.
  KeyTableSet startedDispatchIds;
  KeyTable<DispatchEntry> dispatches;
  // By phase (0 pre, 1 post), then by the digest of the dispatch id.
  KeyMap<PendingRuleFilter> pendingRuleFilters[2];
  KeyMap<StoredRuleBinding> ruleFilterRecords;
  KeyMap<FormalDecisionEntry> formalDecisions;
  KeySet formalEventKeys;
  KeyMap<FormalPair> formalPairs;

  // Change tracking: a replay step calls save() for a slot before it changes it; a refused
  // line is rolled back to the first save of the line, an accepted one committed.
  template <class Map>
  void save(Map& map, const JournalKey& key);
  void commit() noexcept;
  void rollback() noexcept;

 private:
  // What a save() found: for a set whether it held the key, for a map the entry (none when
  // absent). One log per kind of store, so that a save allocates nothing once the logs have
  // grown; stores are independent, so undoing each log backwards restores the line's start.
  template <class Set>
  struct SavedKey {
    Set* set;
    JournalKey key;
    bool had;
  };
  template <class Map>
  struct SavedEntry {
    Map* map;
    JournalKey key;
    std::optional<std::remove_cvref_t<decltype(std::declval<Map&>().find(JournalKey{})->second)>> old;
  };
  template <class Map>
  using UndoLog = std::vector<std::conditional_t<std::is_same_v<Map, KeySet> || std::is_same_v<Map, KeyTableSet>,
                                                 SavedKey<Map>, SavedEntry<Map>>>;
  std::tuple<UndoLog<KeyTableSet>, UndoLog<KeySet>, UndoLog<KeyTable<DispatchEntry>>,
             UndoLog<KeyMap<PendingRuleFilter>>, UndoLog<KeyMap<StoredRuleBinding>>,
             UndoLog<KeyMap<FormalDecisionEntry>>, UndoLog<KeyMap<FormalPair>>>
      undo_;
};

// Checks one line (without "\n") against the replay rules and applies it when it passes.
// The line's envelope and run-level rules are the caller's (checkJournalLine); this decodes the
// body and replays it. InvalidRecord for any refusal; OutOfMemory passed through. A refusal
// leaves the state unchanged.
[[nodiscard]] std::expected<void, Error> validateRecord(ReplayState& state, const JournalLine& line);

// The replay as journal line rules (JournalReadState::rules).
[[nodiscard]] std::unique_ptr<JournalLineRules> makeReplayRules();
// The full rules of a journal line: the run effect ledger is checked first, then the replay
// runs, and the ledger is applied last, so a refusal by either leaves both unchanged. A refused
// line gives InvalidRecord (OutOfMemory passes through). For the writer and the read-back.
[[nodiscard]] std::unique_ptr<JournalLineRules> makeJournalRules();

template <class Map>
void ReplayState::save(Map& map, const JournalKey& key) {
  auto& log = std::get<UndoLog<Map>>(undo_);
  if constexpr (std::is_same_v<Map, KeySet> || std::is_same_v<Map, KeyTableSet>) {
    log.push_back({&map, key, map.contains(key)});
  } else {
    auto it = map.find(key);
    log.emplace_back(&map, key, std::nullopt);
    if (it != map.end()) log.back().old = it->second;
  }
}

}  // namespace engine::journal
