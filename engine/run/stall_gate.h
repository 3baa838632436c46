// The stall gate: watches a run's tool rounds for a model that keeps calling tools without
// getting anywhere, plus the end-of-run summaries and the two request classifiers the loop asks
// at the start of a run.
//
// - StallGateState holds, per run, the pending tool-call table (outcome signatures with the
//   result block each was last seen in), the ring of the 32 most recent call signatures, and
//   the stale/progress counters. The round update that fills it after each batch is
//   recordStallGateRound (engine/tools/core/stall_round.h); this header holds the check and the
//   decision that read it.
// - checkStallGate answers a cause ("repeating" or "stale") once a run of stale rounds passes
//   the configured thresholds; decideStallGate records the one decision of a run.
// - matchPendingToolResults finds each pending entry's result block in the newest message.
// - isCountingQuestion spots counting and enumeration questions in the user's request.
//
// Memory is bounded whatever the run's length: both tables are fixed arrays. The state is a
// plain value owned by the loop; nothing here locks or allocates, except the log lines.
//
//   if (auto cause = checkStallGate(state, config)) {
//     StallGateDecision d = decideStallGate(state, *cause);
//     logStallGateDecision(mode, d);
//   }
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "engine/providers/transcript.h"

namespace engine::run {

inline constexpr std::size_t kStallPendingCapacity = 512;
inline constexpr std::size_t kStallRingCapacity = 32;
inline constexpr std::size_t kStallToolNameBytes = 64;

// One outcome signature the gate has seen, and where its latest result block was found.
struct PendingToolCall {
  std::uint64_t outcomeSignature = 0;
  // The outcome sequence number of its latest recording.
  std::uint64_t outcomeSequence = 0;
  // The index of its result block in the result message (the call's index in its batch).
  std::uint64_t resultIndex = 0;
  bool pending = false;
  // Filled by matchPendingToolResults.
  std::uint64_t messageIndex = 0;
  std::uint64_t blockIndex = 0;
  // Borrowed from the transcript; valid while the matched message is unchanged.
  std::string_view content;
  bool matched = false;
};

// One recent call: its signature and the first 64 bytes of its tool name, held inline.
struct RecentToolCall {
  std::uint64_t signature = 0;
  std::array<char, kStallToolNameBytes> name{};
  std::uint8_t nameLength = 0;

  [[nodiscard]] std::string_view toolName() const noexcept {
    return std::string_view(name.data(), nameLength);
  }
  // Keeps at most the first 64 bytes.
  void setToolName(std::string_view toolName) noexcept;
};

enum class StallCause : std::uint8_t { Repeating = 0, Stale = 1 };

// "repeating", "stale".
[[nodiscard]] std::string_view stallCauseWord(StallCause cause) noexcept;

enum class StallGateMode : std::uint8_t { Enforce = 0, Observe = 1 };

// "enforce", "observe".
[[nodiscard]] std::string_view stallGateModeWord(StallGateMode mode) noexcept;

struct StallGateDecision {
  std::uint32_t staleRounds = 0;
  std::uint32_t repeats = 0;
  std::uint32_t round = 0;
  StallCause cause = StallCause::Repeating;
  RecentToolCall entry;
};

struct StallGateState {
  std::array<PendingToolCall, kStallPendingCapacity> pending{};
  std::uint64_t pendingCount = 0;
  // The last sequence number given to a pending entry.
  std::uint64_t outcomeSequence = 0;

  std::array<RecentToolCall, kStallRingCapacity> ring{};
  std::uint64_t ringCount = 0;
  // Where the next ring entry is written (0 to 31).
  std::uint64_t ringPosition = 0;

  std::uint32_t staleRounds = 0;
  std::uint32_t round = 0;
  std::uint32_t progressRounds = 0;
  // The highest stale-round and repeat counts observed so far (not limits).
  std::uint32_t maxStaleRounds = 0;
  std::uint32_t maxRepeats = 0;
  // Saturates at 4,294,967,295.
  std::uint32_t droppedPending = 0;

  StallGateDecision decision;
  bool decisionPresent = false;
  // Saturates at 255.
  std::uint8_t decisionCount = 0;
};

// The thresholds; runAgent sets 4, 4 and 8.
struct StallGateConfig {
  std::uint32_t maxStaleRounds = 4;
  std::uint32_t maxRepeats = 4;
  std::uint32_t staleLimit = 8;
};

// The ring entry whose signature is shared by the most ring entries, and that count. On a tie
// the first such entry in ring order wins. Count 0 and index 0 for an empty ring.
struct RingRepeat {
  std::uint32_t count = 0;
  std::size_t index = 0;
};
[[nodiscard]] RingRepeat mostRepeatedRecentCall(const StallGateState& state) noexcept;

// None once a decision was made or while no round is stale; "repeating" once the stale rounds
// reach the maximum and one signature fills at least max-repeats ring entries; "stale" once
// the stale rounds reach the stale limit.
[[nodiscard]] std::optional<StallCause> checkStallGate(const StallGateState& state,
                                                       const StallGateConfig& config) noexcept;

// Records the decision (counts it, saturating at 255) and returns it.
StallGateDecision decideStallGate(StallGateState& state, StallCause cause) noexcept;

// Marks the pending entries against the newest message (messages.back(), the result message):
// an entry whose result block is missing or is not a tool_result is removed and counted as
// dropped. The content views borrow from `messages`.
void matchPendingToolResults(StallGateState& state,
                             std::span<const providers::TranscriptMessage> messages) noexcept;

// The progress-update nudge's totals, kept by the loop.
struct ProgressUpdateSummary {
  std::uint32_t decisions = 0;
  std::uint32_t nudges = 0;
  std::uint32_t maxSilentRounds = 0;
};

// The log texts (module "agent"):
//   "stall gate <mode>: cause=<word> stale_rounds=<n> repeats=<n> tool=<name> round=<n>"
//   "stall gate decisions=<n> rounds=<n> max_stale_rounds=<n> max_repeats=<n>"
//   "progress update decisions=<n> nudges=<n> max_silent_rounds=<n>"
[[nodiscard]] std::string stallGateDecisionLine(StallGateMode mode,
                                                const StallGateDecision& decision);
[[nodiscard]] std::string stallGateSummaryLine(const StallGateState& state);
[[nodiscard]] std::string progressUpdateSummaryLine(const ProgressUpdateSummary& summary);

// Warn.
void logStallGateDecision(StallGateMode mode, const StallGateDecision& decision);
// Info, only when the state's decision count is not 0.
void logStallGateSummary(const StallGateState& state);
// Info, only when the summary's decision count is not 0.
void logProgressUpdateSummary(const ProgressUpdateSummary& summary);

// The user's latest request: newest first, assistant messages skipped, the first non-empty text
// block of a user message that is not one of the loop's own nudges ("[progress update]",
// "[delivery cadence]", "[test integrity]"). Empty when there is none. Borrowed.
[[nodiscard]] std::string_view findLatestUserRequest(
    std::span<const providers::TranscriptMessage> messages);

// True for a counting or enumeration question: one of "how many", "number of", "count of",
// "count the", "list all", "list every", "all matching", "every matching" (ASCII case
// ignored) not touched by a letter, digit or underscore on either side; or one of the Chinese
// phrases "多少", "几次", "几个", "几条", "几项", "列出所有", "列出全部", "全部列出" anywhere.
[[nodiscard]] bool isCountingQuestion(std::string_view text) noexcept;

}  // namespace engine::run
