// The two nudges of a turn start: the delivery cadence (the run keeps exploring without having
// created or changed a file) and the progress update (the model has gone several tool rounds
// and some time without a visible word to the user).
//
// Each gate has an enforce switch (decide, append the nudge as a user message, log) and an
// observe switch (decide and log only); with both off it does nothing. An enforcing gate acts
// only while the run's shared nudge count is below kNudgeBudget and adds one per nudge it
// appends; observing never reads that count. Both steps run at the start of a turn, after the
// turn boundary's other checks and before the turn number advances: the cadence first, so that
// when both fire its message comes first. The counting happens elsewhere: the run's
// ExplorationCounter after each tool batch, and noteCommittedRound when a round's reply is
// committed.
//
// A step either completes or fails with the error of the text it built or of appendUserMessage
// (OutOfMemory); the counters it raised before the failure keep their values, and nothing of the
// text stays in the transcript. Everything runs on the run's thread.
//
//   if (auto done = runDeliveryCadenceStep(cadence, options, nudgeCount, transcript); !done) ...
//   if (auto done = runProgressUpdateStep(progress, options, nudgeCount, now, transcript); !done) ...
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "engine/context/exploration.h"
#include "engine/loop/run_options.h"
#include "engine/providers/transcript.h"
#include "engine/support/errors.h"
#include "engine/support/int128.h"

namespace engine::loop {

inline constexpr std::uint8_t kDeliveryCadenceMaxNudges = 2;
inline constexpr std::uint8_t kProgressUpdateMaxNudges = 2;

inline constexpr std::string_view kDeliveryCadenceMarker = "[delivery cadence]\n";
inline constexpr std::string_view kProgressUpdateMarker = "[progress update]\n";

// The delivery cadence of a run, zero at its start.
struct DeliveryCadenceState {
  // The exploration calls and whether a call has produced something (which closes the gate).
  context::ExplorationCounter counter;
  // Levels passed so far, 0 to 2.
  std::uint8_t levelsReached = 0;
  // Nudges appended.
  std::uint8_t nudges = 0;
};

// The progress-update gate of a run.
struct ProgressUpdateState {
  // Tool rounds in a row without visible text (saturating).
  std::uint32_t silentRounds = 0;
  // The monotonic time of the model's last visible text or of the gate's last decision; the
  // run's start until then.
  Int128 lastVisibleTextNs = 0;
  // The largest silentRounds reached.
  std::uint32_t maxSilentRounds = 0;
  // Decisions taken, at most 2.
  std::uint8_t decisions = 0;
  // Nudges appended (saturating at 255).
  std::uint8_t nudges = 0;
};

// The level-1 and level-2 texts with N exploration calls.
[[nodiscard]] std::string deliveryCadenceText(std::uint8_t level, std::uint32_t explorationCalls);
// The text with S silent rounds.
[[nodiscard]] std::string progressUpdateText(std::uint32_t silentRounds);

// The committed reply of a round: visible text restarts the silence; a tool round without it
// adds a silent round. A reply without tools and without visible text changes nothing.
void noteCommittedRound(ProgressUpdateState& state, bool askedForTools,
                        std::uint64_t visibleTextBytes, Int128 now) noexcept;

// Whether the progress update works in a run: tool-notice mode 1 always, mode 0 outside child
// runs, mode 2 never.
[[nodiscard]] bool progressUpdatesApply(std::uint8_t toolNoticeMode, bool childRun) noexcept;

// At most one level per turn start; see the header comment for the switches and the budget.
// Logs "delivery cadence nudge <n>/2 exploration_calls=<N>" or "delivery cadence observe
// level=<l> exploration_calls=<N>" (info, module "agent").
[[nodiscard]] std::expected<void, Error> runDeliveryCadenceStep(DeliveryCadenceState& state,
                                                                const RunOptions& options,
                                                                std::uint8_t& nudgeCount,
                                                                providers::Transcript& transcript);

// At most two decisions per run, each restarting the silence at `now` (0 when the clock cannot
// be read). Logs "progress update nudge <n>/2" or "progress update observe decision <d>/2
// silent_rounds=<S>" (info, module "agent").
[[nodiscard]] std::expected<void, Error> runProgressUpdateStep(ProgressUpdateState& state,
                                                               const RunOptions& options,
                                                               std::uint8_t& nudgeCount, Int128 now,
                                                               providers::Transcript& transcript);

}  // namespace engine::loop
