/*
 * Reads the counters and the call ring that the round update leaves in StallGateState, and turns
 * them into at most one cause per run. checkStallGate only reads; decideStallGate raises the
 * decision count, and that count is what makes later checks answer nothing. Both rest on the same
 * ring scan, so the reported call is the one that was counted. Matching pending results is
 * separate: it compacts the pending table in place against the newest message. The rest formats
 * and logs the outcome and classifies the user's request by phrase search.
 */
#include "engine/run/stall_gate.h"

#include <algorithm>
#include <cassert>
#include <cstring>
#include <limits>

#include <fmt/format.h>

#include "engine/support/logger.h"

namespace engine::run {
namespace {

constexpr std::string_view kModule = "agent";

// Bytes of 0x80 and above are not word bytes, so a Chinese character directly beside an English
// phrase counts as a clear boundary.
bool isWordByte(unsigned char c) noexcept {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

unsigned char lowerAscii(unsigned char c) noexcept {
  return (c >= 'A' && c <= 'Z') ? static_cast<unsigned char>(c - 'A' + 'a') : c;
}

// Compares a.size() bytes and never looks at b's length, so b must be at least as long as a. The
// caller passes a slice of exactly the phrase's size.
bool equalsIgnoringAsciiCase(std::string_view a, std::string_view b) noexcept {
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lowerAscii(static_cast<unsigned char>(a[i])) != lowerAscii(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

// Whether the phrase occurs with no letter, digit or underscore right before or after it.
bool hasStandalonePhrase(std::string_view text, std::string_view phrase) noexcept {
  if (text.size() < phrase.size()) return false;
  for (std::size_t at = 0; at + phrase.size() <= text.size(); ++at) {
    if (!equalsIgnoringAsciiCase(phrase, text.substr(at, phrase.size()))) continue;
    const bool clearBefore = at == 0 || !isWordByte(static_cast<unsigned char>(text[at - 1]));
    const std::size_t end = at + phrase.size();
    const bool clearAfter = end == text.size() || !isWordByte(static_cast<unsigned char>(text[end]));
    // A hit with a touching word byte does not end the search: in "somehow many, how many" the
    // first hit is refused and the second accepted.
    if (clearBefore && clearAfter) return true;
  }
  return false;
}

}  // namespace

void RecentToolCall::setToolName(std::string_view toolName) noexcept {
  const std::size_t n = std::min(toolName.size(), kStallToolNameBytes);
  // No terminator is written and bytes of an earlier, longer name may remain after the new one, so
  // the name must be read through nameLength.
  std::memcpy(name.data(), toolName.data(), n);
  nameLength = static_cast<std::uint8_t>(n);
}

std::string_view stallCauseWord(StallCause cause) noexcept {
  return cause == StallCause::Repeating ? "repeating" : "stale";
}

std::string_view stallGateModeWord(StallGateMode mode) noexcept {
  return mode == StallGateMode::Enforce ? "enforce" : "observe";
}

RingRepeat mostRepeatedRecentCall(const StallGateState& state) noexcept {
  assert(state.ringCount <= kStallRingCapacity);
  // The assert vanishes in release builds; this clamp still keeps the scan inside the array.
  const std::size_t count = std::min<std::uint64_t>(state.ringCount, kStallRingCapacity);
  RingRepeat best;
  // Each entry is compared with all entries, itself included, so a non-empty ring gives a count of
  // at least 1. The cost is at most 32 × 32 comparisons.
  for (std::size_t i = 0; i < count; ++i) {
    std::uint32_t same = 0;
    for (std::size_t j = 0; j < count; ++j) {
      if (state.ring[j].signature == state.ring[i].signature) ++same;
    }
    // Strictly greater, so a later signature with an equal count does not replace the earlier one.
    if (same > best.count) best = RingRepeat{same, i};
  }
  return best;
}

std::optional<StallCause> checkStallGate(const StallGateState& state,
                                         const StallGateConfig& config) noexcept {
  if (state.decisionCount != 0) return std::nullopt;
  // Needed for a threshold configured as 0, which the comparisons below would otherwise meet with
  // no stale round at all.
  if (state.staleRounds == 0) return std::nullopt;
  // The cheap comparison comes first, so the ring is scanned only after enough stale rounds. This
  // test precedes the stale one: with limits 4, 4 and 8, eight stale rounds and four equal calls
  // give Repeating, not Stale.
  if (state.staleRounds >= config.maxStaleRounds &&
      mostRepeatedRecentCall(state).count >= config.maxRepeats) {
    return StallCause::Repeating;
  }
  if (state.staleRounds >= config.staleLimit) return StallCause::Stale;
  return std::nullopt;
}

StallGateDecision decideStallGate(StallGateState& state, StallCause cause) noexcept {
  // Wrapping to 0 would make checkStallGate answer again. An earlier decision is not refused here;
  // a further call overwrites the stored one.
  if (state.decisionCount < std::numeric_limits<std::uint8_t>::max()) ++state.decisionCount;
  const RingRepeat top = mostRepeatedRecentCall(state);
  StallGateDecision d;
  d.staleRounds = state.staleRounds;
  d.repeats = top.count;
  d.round = state.round;
  d.cause = cause;
  // With an empty ring the entry keeps its defaults, and the log line shows an empty tool name.
  if (top.count != 0) d.entry = state.ring[top.index];
  state.decision = d;
  state.decisionPresent = true;
  return d;
}

void matchPendingToolResults(StallGateState& state,
                             std::span<const providers::TranscriptMessage> messages) noexcept {
  const std::size_t m = messages.size();
  const providers::TranscriptMessage* result = m == 0 ? nullptr : &messages[m - 1];
  std::uint64_t dropped = 0;
  std::size_t i = 0;
  while (i < state.pendingCount) {
    PendingToolCall& entry = state.pending[i];
    entry.pending = false;
    const std::uint64_t block = entry.resultIndex;
    // The null test must come first, since without messages there is no block list to measure.
    const bool found = result != nullptr && block < result->blocks.size() &&
                       result->blocks[block].kind == providers::BlockKind::ToolResult;
    if (!found) {
      // Swap-remove, then look at the entry that moved into this slot.
      state.pending[i] = state.pending[state.pendingCount - 1];
      // Resets the vacated slot, so no old content view stays past pendingCount. This also covers
      // removing the last entry, where the copy above was onto itself.
      state.pending[state.pendingCount - 1] = PendingToolCall{};
      --state.pendingCount;
      ++dropped;
      continue;
    }
    entry.messageIndex = m - 1;
    entry.blockIndex = block;
    entry.content = result->blocks[block].second;
    entry.matched = true;
    ++i;
  }
  // Added in 64 bits so the sum cannot wrap before it is clamped: 4294967295 + 2 stays 4294967295.
  const std::uint64_t total = state.droppedPending + dropped;
  state.droppedPending = static_cast<std::uint32_t>(
      std::min<std::uint64_t>(total, std::numeric_limits<std::uint32_t>::max()));
}

std::string stallGateDecisionLine(StallGateMode mode, const StallGateDecision& decision) {
  return fmt::format("stall gate {}: cause={} stale_rounds={} repeats={} tool={} round={}",
                     stallGateModeWord(mode), stallCauseWord(decision.cause), decision.staleRounds,
                     decision.repeats, decision.entry.toolName(), decision.round);
}

std::string stallGateSummaryLine(const StallGateState& state) {
  return fmt::format("stall gate decisions={} rounds={} max_stale_rounds={} max_repeats={}",
                     state.decisionCount, state.round, state.maxStaleRounds, state.maxRepeats);
}

std::string progressUpdateSummaryLine(const ProgressUpdateSummary& summary) {
  return fmt::format("progress update decisions={} nudges={} max_silent_rounds={}",
                     summary.decisions, summary.nudges, summary.maxSilentRounds);
}

void logStallGateDecision(StallGateMode mode, const StallGateDecision& decision) {
  // The finished line is passed as an argument, not as the format, so braces in a tool name are
  // not read as placeholders.
  support::logCallSite(kModule, support::LogLevel::Warn, "{}", stallGateDecisionLine(mode, decision));
}

void logStallGateSummary(const StallGateState& state) {
  if (state.decisionCount == 0) return;
  support::logCallSite(kModule, support::LogLevel::Info, "{}", stallGateSummaryLine(state));
}

void logProgressUpdateSummary(const ProgressUpdateSummary& summary) {
  if (summary.decisions == 0) return;
  support::logCallSite(kModule, support::LogLevel::Info, "{}", progressUpdateSummaryLine(summary));
}

std::string_view findLatestUserRequest(std::span<const providers::TranscriptMessage> messages) {
  return providers::latestUserText(messages);
}

bool isCountingQuestion(std::string_view text) noexcept {
  static constexpr std::string_view kPhrases[] = {
      "how many", "number of",  "count of",     "count the",
      "list all", "list every", "all matching", "every matching"};
  for (std::string_view phrase : kPhrases) {
    if (hasStandalonePhrase(text, phrase)) return true;
  }
  static constexpr std::string_view kChinese[] = {"多少", "几次",     "几个",     "几条",
                                                  "几项", "列出所有", "列出全部", "全部列出"};
  // Searched without a boundary check, because Chinese puts no spaces between words. The match is
  // on exact bytes, so the text must use the same encoding as these literals.
  for (std::string_view phrase : kChinese) {
    if (text.find(phrase) != std::string_view::npos) return true;
  }
  return false;
}

}  // namespace engine::run
