// Context-window recovery: what the turn loop does when a provider refuses a request because
// the prompt does not fit the model's context window.
//
// recoverContextWindow counts the attempt against the turn's limit, learns an input cap for the
// endpoint and model (context_caps.h: the limit the server stated, else the size of the refused
// request), asserts the refused size as the transcript's usage anchor, compacts once per turn
// with the force flag (compaction_driver.h) and, when compaction cannot help, drops the oldest
// active messages. True: the loop sends the same turn's request again. False: the rejection
// stands (attempts exhausted, nothing left to drop, or compaction aborted or failed).
//
// Messages are never removed: the trim only moves the transcript's active start.
//
// Threads: runs on the run's thread between requests. The caps lock (learning) and the
// transcript lock (anchor, active start, generation) are taken separately, never together, and
// each is released before anything is logged or called.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "engine/context/compaction_driver.h"
#include "engine/context/context_caps.h"
#include "engine/providers/api_error.h"

namespace engine::context {

// One per turn; the turn loop resets it at the start of every turn.
struct RecoveryAttempts {
  std::uint64_t count = 0;  // recoveries started in this turn
  std::uint64_t max = 1;    // allowed recoveries per turn: the run's setting, at least 1
  bool compactionTried = false;
};

// The context generation of the provider attempt identifier: the turn's recovery count,
// limited to the largest u32.
[[nodiscard]] std::uint32_t recoveryContextGeneration(const RecoveryAttempts& attempts) noexcept;

// The numbers the server's refusal stated, each optional.
struct ServerContextNumbers {
  std::optional<std::uint64_t> statedInputLimit{};     // the prompt-token limit
  std::optional<std::uint64_t> statedTotalLimit{};     // prompt and output together
  std::optional<std::uint64_t> statedInputTokens{};    // prompt tokens of the refused request
  std::optional<std::uint64_t> statedTotalTokens{};    // prompt and output of the refused request
  std::optional<std::uint64_t> requestedOutputTokens{};  // output the refused request asked for
};

// The numbers as the provider client read them from the refusal: the stated limit, the context
// length, the prompt tokens, the requested total and the completion tokens, in that order.
[[nodiscard]] ServerContextNumbers serverContextNumbers(
    const providers::ContextWindowDetails& details) noexcept;

// What a refusal teaches (steps that need no state).
struct RecoveryCapChoice {
  std::optional<std::uint64_t> serverLimit{};
  std::optional<std::uint64_t> serverActual{};
  std::uint64_t cap = 0;  // the cap to learn; 0 learns nothing
  ContextCapSource source = ContextCapSource::Observed;
};

// serverLimit = the stated input limit, else the stated total limit less the output part (the
// requested output tokens, else `outputAllowance`), never below 0; serverActual likewise from
// the stated input or total tokens. The cap is the server limit (server_message), else
// `observedSize` (observed).
[[nodiscard]] RecoveryCapChoice chooseRecoveryCap(const ServerContextNumbers& numbers,
                                                  std::uint64_t outputAllowance,
                                                  std::uint64_t observedSize) noexcept;

// How learning changed the table: "inserted", "tightened", "replaced", "unchanged",
// "rejected_key".
enum class CapLearnOutcome : std::uint8_t { Inserted, Tightened, Replaced, Unchanged, RejectedKey };
[[nodiscard]] std::string_view capLearnOutcomeWord(CapLearnOutcome outcome) noexcept;

// Learns `cap` from `source` for the key in a loaded table (the caller holds the store's lock):
// inserts, tightens an observed cap, replaces with a server-stated limit, or leaves the entry;
// saves when something changed. A cap of 0 changes nothing ("unchanged").
[[nodiscard]] CapLearnOutcome learnContextCap(ContextCapTable& table, std::string_view endpoint,
                                              std::string_view model, std::uint64_t cap,
                                              ContextCapSource source, std::int64_t nowMs);

struct RecoveryInputs {
  // Everything a compaction run needs, passed through unchanged: the transcript, the provider,
  // the prompt texts and tools (RequestParts), the model (absent: the provider's), the status
  // reporter and run tag, the notice fields, hooks and abort flag. Recovery sets only the cause
  // ("context_window_exceeded_recovery") and the force flag.
  CompactionInputs compaction{};
  ServerContextNumbers server{};
  // The turn's attempts; must be set.
  RecoveryAttempts* attempts = nullptr;
  std::uint32_t turn = 0;
  // Where caps are learned; null: the process-wide store.
  ContextCapStore* caps = nullptr;
};

// True: send the same turn's request again. See the top of this file.
[[nodiscard]] bool recoverContextWindow(const RecoveryInputs& inputs);

inline constexpr std::string_view kRecoveryCompactionCause = "context_window_exceeded_recovery";
inline constexpr std::string_view kRecoveryTrimCause = "context_window_exceeded_trim";

}  // namespace engine::context
