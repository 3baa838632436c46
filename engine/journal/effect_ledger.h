// The run effect ledger: the pairing of a Run's effect intents with their results.
//
// A journal must never hold a provider attempt that finished without having started, a
// dispatch that ended without having started, a Run opened inside a Run, or a Run that
// finished while effects it started were still open. The writer applies every record to its
// ledger before writing it, and the read-back applies every record it reads to a ledger of its
// own; a refused input leaves the ledger exactly as it was, and its error comes back as a value.
//
// Not thread-safe: a ledger belongs to one open journal (guarded by the journal lock) or to
// one read-back.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string_view>
#include <unordered_map>

#include "engine/journal/journal_keys.h"
#include "engine/journal/journal_readback.h"
#include "engine/support/errors.h"

namespace engine::journal {

inline constexpr std::uint32_t kLedgerPendingLimit = 8192;

enum class PendingIntent : std::uint8_t { ProviderAttempt = 0, Dispatch = 1 };

enum class LedgerInputTag : std::uint8_t {
  RunStarted = 0,
  ProviderAttemptIntent = 1,
  ProviderAttemptResult = 2,
  DispatchIntent = 3,
  DispatchResult = 4,
  RunClosing = 5,
  RunClosed = 6,
};

struct LedgerInput {
  LedgerInputTag tag = LedgerInputTag::RunStarted;
  JournalKey key{};  // tags 0 to 4
};

struct RunEffectLedger {
  bool active = false;
  JournalKey runKey{};
  bool closing = false;
  std::unordered_map<JournalKey, PendingIntent, Key32Hash> pending;
  std::uint32_t pendingCount = 0;
  std::uint32_t pendingLimit = kLedgerPendingLimit;
};

// The only way the ledger changes. Errors: RunAlreadyActive, NoActiveRun, DuplicateIntent,
// ResultWithoutIntent, RunHasPendingEffects, RunNotClosing, TooManyPendingEffects, OutOfMemory.
[[nodiscard]] std::expected<void, Error> applyLedgerEvent(RunEffectLedger& ledger, const LedgerInput& input);
[[nodiscard]] std::expected<void, Error> recordIntent(RunEffectLedger& ledger, PendingIntent kind,
                                                      const JournalKey& key);
[[nodiscard]] std::expected<void, Error> resolveIntent(RunEffectLedger& ledger, PendingIntent kind,
                                                       const JournalKey& key);

// The ledger inputs of one journal line (0, 1 or 2 of them: run_finished gives closing and
// closed). Other tool observation kinds give none. InvalidEffectKey for a provider attempt
// whose attempt_id is not 64 lower-case hex characters; InvalidRecord for a body without the
// key the input needs.
struct LedgerInputs {
  LedgerInput inputs[2];
  std::uint8_t count = 0;
};
[[nodiscard]] std::expected<LedgerInputs, Error> ledgerInputsOf(const JournalLine& line);

// Applies a line to the ledger: all its inputs or none. The errors of ledgerInputsOf and of
// applyLedgerEvent.
[[nodiscard]] std::expected<void, Error> applyRunEffect(RunEffectLedger& ledger, const JournalLine& line);
// What applyRunEffect would answer, without changing the ledger: a writer checks the ledger,
// then its other rules, and applies the ledger last, knowing it will succeed.
[[nodiscard]] std::expected<void, Error> checkRunEffect(const RunEffectLedger& ledger, const JournalLine& line);

// checkRunEffect and applyRunEffect on inputs already taken from the line, for a caller that
// checks and then applies the same line.
[[nodiscard]] std::expected<void, Error> checkLedgerInputs(const RunEffectLedger& ledger, const LedgerInputs& inputs);
[[nodiscard]] std::expected<void, Error> applyLedgerInputs(RunEffectLedger& ledger, const LedgerInputs& inputs);

// The ledger as journal line rules (JournalReadState::rules), for a writer or read-back that
// checks nothing else; idle() is the ledger's idle state. A refused line gives InvalidRecord
// (OutOfMemory passes through), so that the writer refuses it without failing the journal.
[[nodiscard]] std::unique_ptr<JournalLineRules> makeEffectLedgerRules();

}  // namespace engine::journal
