/*
 * Builds the two nudge texts and decides at a turn start whether one is due. Each step checks its
 * gate first, from the switches through to the thresholds, and returns success with no state
 * changed when a check fails. A due step records the decision in its own state; when enforcing it
 * also appends the text to the transcript and raises the nudge count both steps share.
 * noteCommittedRound feeds the progress gate between turns, so it has to see the committed replies
 * for the silence to be measured. The cadence step only reads its exploration counter.
 */
#include "engine/loop/run_nudges.h"

#include <limits>

#include <fmt/format.h>

#include "engine/loop/loop_messages.h"
#include "engine/loop/reply_commit.h"
#include "engine/support/logger.h"

namespace engine::loop {
namespace {

using support::LogLevel;

constexpr std::string_view kCadenceFirstHead = "You have made ";
// The tails begin with a space because the number is written directly before them.
constexpr std::string_view kCadenceFirstTail =
    " tool calls in this run without creating or changing any file. If this task expects a "
    "written result (a file, a patch, a report), write its first version now from the evidence "
    "you already have, then keep improving it in place: a partial result on disk is worth more "
    "than a complete one that is never written. If the task expects only an answer, write your "
    "current best answer and its evidence into a notes file or your task ledger before "
    "continuing.";
constexpr std::string_view kCadenceSecondTail =
    " tool calls in this run and still no file created or changed. Stop widening the search. "
    "Commit to your strongest candidate: write the deliverable now with the evidence you have, "
    "mark what remains unverified, and only then continue investigating if anything is left.";
constexpr std::string_view kProgressTail =
    " tool rounds in a row have gone by without a word to the user. In this same reply, first "
    "give one or two sentences of progress \xE2\x80\x94 the stage you are at, what you found, what "
    "you will do next (task facts, not private reasoning, no tool output) \xE2\x80\x94 then go on "
    "with the task without stopping: the next tool call, or the final answer if nothing is left "
    "to do.";

}  // namespace

// Level 2 has no head, so its number follows the marker at once: 123 calls give "[delivery
// cadence]\n123 tool calls in this run".
std::string deliveryCadenceText(std::uint8_t level, std::uint32_t explorationCalls) {
  std::string text(kDeliveryCadenceMarker);
  if (level <= 1) {
    text += kCadenceFirstHead;
    text += fmt::format("{}", explorationCalls);
    text += kCadenceFirstTail;
  } else {
    text += fmt::format("{}", explorationCalls);
    text += kCadenceSecondTail;
  }
  return text;
}

std::string progressUpdateText(std::uint32_t silentRounds) {
  std::string text(kProgressUpdateMarker);
  text += fmt::format("{}", silentRounds);
  text += kProgressTail;
  return text;
}

void noteCommittedRound(ProgressUpdateState& state, bool askedForTools,
                        std::uint64_t visibleTextBytes, Int128 now) noexcept {
  // Visible text wins over tool use: a reply with 4 bytes of text and a tool call still resets the
  // silence.
  if (visibleTextBytes != 0) {
    state.silentRounds = 0;
    state.lastVisibleTextNs = now;
    return;
  }
  if (!askedForTools) return;
  if (state.silentRounds < std::numeric_limits<std::uint32_t>::max()) ++state.silentRounds;
  // The peak is raised here and not lowered by a reset, so it outlives the silence it measured.
  if (state.silentRounds > state.maxSilentRounds) state.maxSilentRounds = state.silentRounds;
}

bool progressUpdatesApply(std::uint8_t toolNoticeMode, bool childRun) noexcept {
  if (toolNoticeMode == 2) return false;
  // Mode 0 is the one mode that depends on childRun; any value other than 0 and 2 applies
  // everywhere.
  return toolNoticeMode != 0 || !childRun;
}

std::expected<void, Error> runDeliveryCadenceStep(DeliveryCadenceState& state,
                                                  const RunOptions& options,
                                                  std::uint8_t& nudgeCount,
                                                  providers::Transcript& transcript) {
  const bool enforce = options.deliveryCadenceEnforce;
  if (!enforce && !options.deliveryCadenceObserve) return {};
  if (enforce && nudgeCount >= kNudgeBudget) return {};
  if (state.counter.producing) return {};
  const std::uint32_t calls = state.counter.explorations;
  // One level per turn start at most: calls past both thresholds give level 1 now and level 2
  // at the next turn start.
  bool due = false;
  // At level 2 neither branch matches, so due stays false for the rest of the run, however high
  // the count climbs.
  if (state.levelsReached == 0) {
    due = calls >= options.deliveryCadenceFirstThreshold;
  } else if (state.levelsReached == 1) {
    due = calls >= options.deliveryCadenceSecondThreshold;
  }
  if (!due) return {};
  // Raised before the enforce check, so an observing gate also moves through its levels and logs
  // each one once.
  ++state.levelsReached;

  if (!enforce) {
    support::logCallSite("agent", LogLevel::Info, "delivery cadence observe level={} exploration_calls={}",
                         state.levelsReached, calls);
    return {};
  }
  ++state.nudges;
  // Both counts go up before the append, so a failed append still uses up a nudge of the shared
  // budget.
  ++nudgeCount;
  try {
    const std::string text = deliveryCadenceText(state.levelsReached, calls);
    if (auto appended = appendUserMessage(transcript, text); !appended) {
      return std::unexpected(appended.error());
    }
  } catch (const std::bad_alloc&) {
    return std::unexpected(Error::OutOfMemory);
  }
  support::logCallSite("agent", LogLevel::Info, "delivery cadence nudge {}/{} exploration_calls={}",
                       state.nudges, kDeliveryCadenceMaxNudges, calls);
  return {};
}

std::expected<void, Error> runProgressUpdateStep(ProgressUpdateState& state,
                                                 const RunOptions& options,
                                                 std::uint8_t& nudgeCount, Int128 now,
                                                 providers::Transcript& transcript) {
  const bool enforce = options.progressUpdatesEnforce;
  if (!enforce && !options.progressUpdatesObserve) return {};
  if (!progressUpdatesApply(options.toolNoticeMode, options.childRun)) return {};
  if (state.decisions >= kProgressUpdateMaxNudges) return {};
  const std::uint32_t silent = state.silentRounds;
  if (silent < options.progressSilentRoundsThreshold) return {};
  // A clock that reads earlier than the last visible text counts as no silence instead of a
  // negative one.
  const Int128 silentNs = now > state.lastVisibleTextNs ? now - state.lastVisibleTextNs : 0;
  // The division drops the part below a millisecond: 9,999,999,999 ns is 9,999 ms and stays under
  // a threshold of 10,000.
  if (silentNs / 1'000'000 < static_cast<Int128>(options.progressMinSilentMs)) return {};

  if (enforce) {
    // Out of the budget: nothing changes, the silence included.
    if (nudgeCount >= kNudgeBudget) return {};
    try {
      const std::string text = progressUpdateText(silent);
      if (state.nudges < std::numeric_limits<std::uint8_t>::max()) ++state.nudges;
      // Counted before the append, so a failed append still uses one of the run's decisions.
      ++state.decisions;
      if (auto appended = appendUserMessage(transcript, text); !appended) {
        return std::unexpected(appended.error());
      }
    } catch (const std::bad_alloc&) {
      return std::unexpected(Error::OutOfMemory);
    }
    support::logCallSite("agent", LogLevel::Info, "progress update nudge {}/{}", state.nudges,
                         kProgressUpdateMaxNudges);
    // Reached only after a successful append; a failure above leaves the shared count as it was.
    ++nudgeCount;
  } else {
    // Observing uses up decisions too, but touches neither nudges nor nudgeCount.
    ++state.decisions;
    support::logCallSite("agent", LogLevel::Info,
                         "progress update observe decision {}/{} silent_rounds={}", state.decisions,
                         kProgressUpdateMaxNudges, silent);
  }
  // The next decision needs a new stretch of silent rounds and silent time.
  state.silentRounds = 0;
  state.lastVisibleTextNs = now;
  return {};
}

}  // namespace engine::loop
