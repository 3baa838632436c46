// The stall gate's round update: after each batch of tool calls the turn loop feeds the batch
// into the run's StallGateState (engine/run/stall_gate.h), which then decides whether the
// model is going in circles.
//
// Every executed call is condensed into two 64-bit Wyhash signatures (seed 0, the variant of
// platform/hash/wyhash.h): one of the call itself ("C" + tool name + NUL + input) and one of
// what it achieved: its input when it changed files ("A" + name + NUL + input), else its output
// with volatile wait counters blanked ("O" + name + NUL + masked output). A round that brings
// no outcome signature not seen before is stale; one that does is a progress round and empties
// the ring of recent calls, so repeats are only counted within a stretch of stale rounds.
//
// Memory stays fixed: 512 outcome entries (the oldest by sequence is replaced) and 32 ring
// entries. Signatures never leave the process. No locks: the state belongs to the loop.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "engine/run/stall_gate.h"
#include "engine/tools/core/queued_call.h"

namespace engine::tools {

// Feeds one batch, after it ran. Calls that are not Pending (resolved or deferred by the
// loop), calls waiting on a host request, and calls without output and without a side effect
// are skipped; a batch made only of those changes nothing.
void recordStallGateRound(run::StallGateState& state, std::span<const QueuedToolCall> calls) noexcept;

// The two signatures of one call (exposed for tests and the loop's diagnostics).
[[nodiscard]] std::uint64_t stallCallSignature(std::string_view toolName,
                                               std::string_view input) noexcept;
// "A" + name + NUL + input.
[[nodiscard]] std::uint64_t stallEffectSignature(std::string_view toolName,
                                                 std::string_view input) noexcept;
// "O" + name + NUL + the output with the digits after "waited_ms":, "low_yield_polls": and
// "min_wait_ms": removed.
[[nodiscard]] std::uint64_t stallOutputSignature(std::string_view toolName,
                                                 std::string_view output) noexcept;

// Whether the executor's re-observation saw the target file change: a target was recorded, it
// changed, and both its pre- and post-state could be read.
[[nodiscard]] bool targetObservationReportsChange(const TargetObservation& target) noexcept;

// Whether the call changed files: its marker is set and its target observation reports a change,
// its change set overflowed or lost changes, or one of its changes has status applied or partial.
[[nodiscard]] bool stallCallHasSideEffect(const QueuedToolCall& call) noexcept;

}  // namespace engine::tools
