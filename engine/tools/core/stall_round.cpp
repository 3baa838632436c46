/*
 * Reduces a finished batch of tool calls to hash signatures and folds them into a StallGateState
 * as one round. recordStallGateRound picks an effect or output signature for a call and looks it
 * up in the outcome table, while the call's own signature goes into the ring. Only after the last
 * call does it settle whether the round was progress or stale, because one new outcome is enough
 * for progress.
 */
#include "engine/tools/core/stall_round.h"

#include <algorithm>
#include <array>
#include <limits>

#include "engine/tools/core/observation_record.h"
#include "platform/hash/wyhash.h"

namespace engine::tools {
namespace {

using run::kStallPendingCapacity;
using run::kStallRingCapacity;
using run::PendingToolCall;
using run::StallGateState;

// The length is given because a string_view built from the bare literal would stop at the NUL and
// be empty.
constexpr std::string_view kNul{"\0", 1};

// Wait counters that differ between otherwise equal polls of a background job.
constexpr std::array<std::string_view, 3> kVolatileKeys = {
    "\"waited_ms\":", "\"low_yield_polls\":", "\"min_wait_ms\":"};

std::uint64_t taggedSignature(std::string_view tag, std::string_view toolName,
                              std::string_view body) noexcept {
  platform::hash::WyhashState h;
  platform::hash::wyhashUpdate(h, tag);
  platform::hash::wyhashUpdate(h, toolName);
  // The NUL marks where the name ends; without it, name "ab" with body "c" would hash the same
  // bytes as name "a" with body "bc".
  platform::hash::wyhashUpdate(h, kNul);
  platform::hash::wyhashUpdate(h, body);
  return platform::hash::wyhashFinal(h);
}

// Hashes the text in pieces, leaving out the digits that directly follow a volatile key. For
// "waited_ms":1200,"x":1 it feeds the key with its colon, skips 1200, then goes on from the comma.
// Each pass removes at least the key, so the loop ends.
void feedMaskedOutput(platform::hash::WyhashState& h, std::string_view rest) noexcept {
  for (;;) {
    std::size_t best = std::string_view::npos;
    std::size_t keyLength = 0;
    for (std::string_view key : kVolatileKeys) {
      const std::size_t at = rest.find(key);
      // npos is the largest size_t, so a key that is not found never wins, and the earliest match
      // among the keys is taken.
      if (at < best) {
        best = at;
        keyLength = key.size();
      }
    }
    if (best == std::string_view::npos) {
      platform::hash::wyhashUpdate(h, rest);
      return;
    }
    const std::size_t keyEnd = best + keyLength;
    platform::hash::wyhashUpdate(h, rest.substr(0, keyEnd));
    std::size_t after = keyEnd;
    while (after < rest.size() && rest[after] >= '0' && rest[after] <= '9') ++after;
    rest.remove_prefix(after);
  }
}

std::uint32_t saturatingIncrement(std::uint32_t v) noexcept {
  return v == std::numeric_limits<std::uint32_t>::max() ? v : v + 1;
}

// Records one outcome signature; true when it was not in the table before.
bool recordOutcome(StallGateState& state, std::uint64_t signature, std::uint64_t callIndex) noexcept {
  // Advances for known signatures too, so sequence numbers are unique and order the entries by
  // when they were last seen.
  const std::uint64_t sequence = ++state.outcomeSequence;
  for (std::size_t i = 0; i < state.pendingCount; ++i) {
    PendingToolCall& entry = state.pending[i];
    if (entry.outcomeSignature != signature) continue;
    // Refreshing the sequence protects a recurring outcome from eviction: the entry replaced is
    // the one not seen for longest, not the one first added.
    entry.outcomeSequence = sequence;
    entry.resultIndex = callIndex;
    entry.pending = true;
    return false;
  }
  std::size_t slot = state.pendingCount;
  if (state.pendingCount >= kStallPendingCapacity) {
    // The table is full, so a linear search finds the lowest sequence; pendingCount stays at
    // capacity.
    slot = 0;
    for (std::size_t i = 1; i < kStallPendingCapacity; ++i) {
      if (state.pending[i].outcomeSequence < state.pending[slot].outcomeSequence) slot = i;
    }
  } else {
    ++state.pendingCount;
  }
  PendingToolCall fresh;
  fresh.outcomeSignature = signature;
  fresh.outcomeSequence = sequence;
  fresh.resultIndex = callIndex;
  fresh.pending = true;
  state.pending[slot] = fresh;
  return true;
}

void pushRecentCall(StallGateState& state, std::uint64_t signature, std::string_view name) noexcept {
  run::RecentToolCall& entry = state.ring[state.ringPosition % kStallRingCapacity];
  entry.signature = signature;
  entry.setToolName(name);
  state.ringPosition = (state.ringPosition + 1) % kStallRingCapacity;
  if (state.ringCount < kStallRingCapacity) ++state.ringCount;
}

}  // namespace

std::uint64_t stallCallSignature(std::string_view toolName, std::string_view input) noexcept {
  return taggedSignature("C", toolName, input);
}

std::uint64_t stallEffectSignature(std::string_view toolName, std::string_view input) noexcept {
  return taggedSignature("A", toolName, input);
}

// The input is not hashed, so two different inputs that produce the same output count as one
// outcome.
std::uint64_t stallOutputSignature(std::string_view toolName, std::string_view output) noexcept {
  platform::hash::WyhashState h;
  platform::hash::wyhashUpdate(h, "O");
  platform::hash::wyhashUpdate(h, toolName);
  platform::hash::wyhashUpdate(h, kNul);
  feedMaskedOutput(h, output);
  return platform::hash::wyhashFinal(h);
}

bool targetObservationReportsChange(const TargetObservation& target) noexcept {
  // Both states must have been read: an unreadable file (all-zero digest while it exists) only
  // looks different, it did not necessarily change.
  const auto readable = [](const TargetFileState& state) {
    // A file that does not exist counts as readable even with kZeroDigest, so creating or removing
    // a file can be reported as a change.
    return state.observed && (!state.exists || state.digest != kZeroDigest);
  };
  return !target.path.empty() && target.changed && readable(target.pre) && readable(target.post);
}

// The native file tools report what they changed in their change set; a host tool that writes a
// file reports nothing there, so the executor's re-observation of the target is asked first.
bool stallCallHasSideEffect(const QueuedToolCall& call) noexcept {
  if (call.marker && targetObservationReportsChange(call.targetObservation)) return true;
  // With an incomplete change set the applied changes may be the ones not listed, so the call is
  // taken to have changed something.
  if (call.changesOverflowed || call.changesLost) return true;
  return std::any_of(call.fileChanges.begin(), call.fileChanges.end(), [](const FileChange& c) {
    return c.status == FileChangeStatus::Applied || c.status == FileChangeStatus::Partial;
  });
}

void recordStallGateRound(StallGateState& state, std::span<const QueuedToolCall> calls) noexcept {
  bool entered = false;
  bool fresh = false;
  for (std::size_t index = 0; index < calls.size(); ++index) {
    const QueuedToolCall& call = calls[index];
    if (call.status != QueuedCallStatus::Pending || call.pending) continue;

    const bool sideEffect = stallCallHasSideEffect(call);
    std::optional<std::uint64_t> outcome;
    // Side effects are asked first, so a call that changed files gets an outcome even if it failed
    // or printed nothing.
    if (sideEffect) {
      outcome = stallEffectSignature(call.toolName, call.input);
    } else if (call.outputText.empty()) {
      continue;
    } else if (!call.isError) {
      outcome = stallOutputSignature(call.toolName, call.outputText);
    }

    // A failed call without a side effect reaches this point with no outcome: it enters the ring
    // and makes the round count, but cannot make it fresh.
    pushRecentCall(state, stallCallSignature(call.toolName, call.input), call.toolName);
    entered = true;
    if (outcome && recordOutcome(state, *outcome, index)) fresh = true;
  }
  if (!entered) return;

  state.round = saturatingIncrement(state.round);
  if (!fresh) {
    state.staleRounds = saturatingIncrement(state.staleRounds);
    state.maxStaleRounds = std::max(state.maxStaleRounds, state.staleRounds);
    // Must follow the pushes above, so that this round's own calls are included in the repeat
    // count.
    state.maxRepeats = std::max(state.maxRepeats, run::mostRepeatedRecentCall(state).count);
  } else {
    state.progressRounds = saturatingIncrement(state.progressRounds);
    state.staleRounds = 0;
    // Only the count and position are reset; the old slots stay and are overwritten from slot 0
    // on. The maxima are kept.
    state.ringCount = 0;
    state.ringPosition = 0;
  }
}

}  // namespace engine::tools
