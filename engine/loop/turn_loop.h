// The turn loop: runTurnLoop carries one run of an agent from its first model request to its
// end.
//
// A turn is one streamed model request and everything the loop does about its answer: the turn
// boundary (abort, cost budget, move to the background, queued user messages), the context
// budget (compaction, repair, admission of paid requests, the image wire cap), the request with
// its attempt identities and ledger line, the stream (text, thinking, tool calls, usage and
// cost; read-only tools start while it streams), the commit of the reply, and, when the reply
// asks for tools, their admission, permission, dispatch and results. A reply without tool calls
// ends the run with end_turn. Every way out passes through one finalization that reports the
// stop reason (status notice 37), ends an open turn toward the event sink and releases what the
// run built.
//
// Guarantees:
// - The run executes on the caller's thread; other threads reach it only through the abort and
//   background bytes, the queue and shared records with their own locks. Threads the loop
//   starts (early-started calls, parallel batches) are joined before their results are used and
//   before the run returns.
// - Provider and tool failures end a run with a stop reason, never with an error; an error
//   (above all OutOfMemory) means the run could not continue. Either way the clean-up runs.
// - The transcript only grows, except where compaction and recovery move its active start.
// - The loop never writes RunOptions and never frees what its caller owns.
//
//   auto outcome = runTurnLoop(transcript, provider.record(), tools, permissions, options, queue);
//   if (!outcome) ... the error; else outcome->stopReason, outcome->turns ...
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string_view>

#include "engine/loop/run_options.h"
#include "engine/providers/provider_client.h"
#include "engine/providers/stream_event.h"
#include "engine/providers/tool_schema.h"
#include "engine/providers/transcript.h"
#include "engine/run/run_outcome.h"
#include "engine/run/run_status.h"
#include "engine/support/errors.h"
#include "engine/tools/permissions/permission_decision.h"

namespace engine::loop {

// Prices in US dollars per million tokens.
struct PriceTable {
  double input = 0;
  double output = 0;
  double cacheWrite = 0;
  double cacheRead = 0;
  friend bool operator==(const PriceTable&, const PriceTable&) = default;
};

// By the model name, ignoring ASCII case: "opus" 15, 75, 18.75, 1.5; else "haiku" 1, 5, 1.25,
// 0.1; every other name 3, 15, 3.75, 0.3 (input, output, cache write, cache read).
[[nodiscard]] PriceTable choosePriceTable(std::string_view modelName) noexcept;

// What one usage report costs: each count / 10^6 times its price, added in the order input,
// output, cache read, cache write.
[[nodiscard]] double usageCost(const PriceTable& prices, const providers::TokenUsage& usage) noexcept;

// The turn limit: maxTurns + extraTurns, saturating at 2^32 - 1.
[[nodiscard]] std::uint32_t turnLimit(std::uint32_t maxTurns, std::uint32_t extraTurns) noexcept;

// Runs the whole run on the caller's thread. The provider record is copied at entry; the
// transcript, tools, permission context and queue must outlive the call.
[[nodiscard]] std::expected<run::RunOutcome, Error> runTurnLoop(
    providers::Transcript& transcript, const providers::ProviderRecord& provider,
    std::span<const providers::ToolDefinition> tools, const tools::PermissionContext& permissions,
    const RunOptions& options, const run::UserMessageQueue& queue);

// One tool turn as a run makes it, for benchmarks and tests: the tool calls of the transcript's
// last assistant message are admitted, permitted, dispatched and their results committed as the
// next user message, as in turn 1 of a run. The stop reason when the turn ended the run, none
// when a next turn would follow, or the error.
[[nodiscard]] std::expected<std::optional<run::StopReason>, Error> runToolTurnForTesting(
    providers::Transcript& transcript, const providers::ProviderRecord& provider,
    std::span<const providers::ToolDefinition> tools, const tools::PermissionContext& permissions,
    const RunOptions& options, const run::UserMessageQueue& queue);

}  // namespace engine::loop
