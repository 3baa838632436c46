// The run entry: runAgent starts one agent run on a given provider outside the facade's own run
// driver (a foreground child run, a background agent job, a TaskBatch item, a skill run in a
// forked context) and returns its final text, cost, task count and stop reason.
//
// What one call does, in order:
// - applies the request's reasoning-effort and sampling overrides to the provider's client and
//   puts the previous settings back before it returns, on every path (the overrides change
//   the client for the whole run, so two runs must never share one provider record at once);
// - continues the request's transcript, or starts a new one holding the prompt;
// - copies the caller's permission context (the request's mode override and owner key go into
//   the copy), makes the run's in-session task list, takes the run id (the request's or a new
//   time-ordered one), fills RunOptions (agentRunOptions) and calls runTurnLoop once;
// - joins the text blocks of every assistant message of the final transcript into the answer.
//
// The caller's permission context, provider record and abort signal are never changed;
// everything the run made (transcript, task list, tool definitions, its knowledge-graph
// transport) is released when it returns. A request naming a parent knowledge-graph transport
// gives the run its own: resolveKgTransport from the parent under the loop settings' state
// directory (an error ends the start), then ensureKgStoreReady, and the tools get it whatever
// the outcome. Runs on the caller's thread; the abort signal may be raised from any thread.
//
//   AgentRunRequest request{.ownerKey = parentOwner, .loopSettings = settings};
//   auto result = runAgent(provider.record(), tools, permissions, &abort, "fix the test",
//                          std::move(request), queue);
//   if (!result) ... the error; else result->finalText, result->stopReason ...
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/loop/run_options.h"
#include "engine/providers/chat_body.h"
#include "engine/providers/dialect.h"
#include "engine/providers/provider_client.h"
#include "engine/providers/tool_schema.h"
#include "engine/providers/transcript.h"
#include "engine/run/run_outcome.h"
#include "engine/run/run_status.h"
#include "engine/support/errors.h"
#include "engine/tools/core/task_list.h"
#include "engine/tools/permissions/permission_decision.h"
#include "engine/tools/search/subagent_tools.h"

namespace engine::loop {

// What a run is started with. Moved into runAgent, which keeps it for the whole run: the texts
// the sampling overrides point at must stay valid until runAgent returns.
struct AgentRunRequest {
  // A transcript to continue unchanged (the prompt is then not appended); runAgent takes it
  // over and releases it with the run. Null: a new transcript holding the prompt.
  std::unique_ptr<providers::Transcript> transcript{};
  // The tools the run offers; none: the caller's default list.
  std::optional<std::span<const tools::RunToolEntry>> tools{};
  // Installed for the run with the provider's setReasoningEffort (masked to 3 bits); a
  // provider without that operation refuses the run with AgentEffortUnsupportedProvider.
  std::optional<providers::ReasoningEffort> reasoningEffort{};
  // Setting by setting, each one whose own present flag is set (the prompt-cache key: when it
  // has a value) replaces the provider's; the rest keep the provider's values. Skipped without
  // error on a provider that cannot set sampling options (the messages API).
  std::optional<providers::SamplingOptions> sampling{};
  // The run's 24-character id; none: a new time-ordered id.
  std::optional<run::RunTag> runId{};
  // Replaces the caller's permission mode in the run's copy of the permission context.
  std::optional<tools::PermissionMode> permissionMode{};
  // Names the run's owner: the run's actor identity, the owner of the shell jobs it starts
  // (their notices and the end-of-turn wait match it) and the permission context's identity.
  run::RunTag ownerKey{};
  // Every other setting of the run, handed to the loop unchanged (the turn limit included)
  // except where agentRunOptions fixes a value. Its stateDirectory is the state root a
  // knowledge-graph transport is resolved under.
  RunOptions loopSettings{};
  // The transport the run's own is derived from (the Session's, or for a child the parent
  // run's); read only. Null: the run has no knowledge graph.
  const tools::KgTransport* parentKgTransport = nullptr;
};

struct AgentRunResult {
  // The text blocks of every assistant message of the final transcript, joined without a
  // separator (a continued transcript's earlier answers included).
  std::string finalText;
  double costUsd = 0;
  // Entries of the run's in-session task list when the run ended.
  std::uint32_t taskCount = 0;
  run::StopReason stopReason = run::StopReason::EndTurn;
};

// The run's own values of the options that runAgent fills.
struct AgentRunSlots {
  const run::AbortSignal* abortSignal = nullptr;
  tools::SessionTaskList* taskList = nullptr;
  run::RunTag runId{};
  run::RunTag ownerKey{};
};

// RunOptions for a run entered through runAgent: the loop settings, with
//   no event sink, the caller's abort signal, no move-to-background signal, no cost budget,
//   no knowledge-graph client, the run's task list, the run id as the run tag, the owner key
//   as the actor identity and the jobs' owner key;
//   job waits without a time limit, polled every 200 ms, at most 20 wake-ups; the image wire
//   cap of 16,777,216 bytes; 10 messages kept out of a compaction summary;
//   the progress-update nudge at 10,000 ms and 3 silent rounds and the delivery cadence at 40
//   and 80 calls, both switched off; the stall thresholds 4, 4 and 8;
//   the host check off and every other gate switch off, except the settings'
//   verificationFinalGateObserve and requirementLedgerEnforce.
[[nodiscard]] RunOptions agentRunOptions(const RunOptions& loopSettings, const AgentRunSlots& slots);

// The sampling record a run installs: each of `wanted`'s seven settings whose own flag is set
// (tool choice, response format, a prompt-cache key with a value, temperature, top-p, effort,
// parallel tool calls), else `held`'s.
[[nodiscard]] providers::SamplingOptions mergeSamplingOverrides(const providers::SamplingOptions& held,
                                                                const providers::SamplingOptions& wanted);

// A run's tool list as the loop offers it. Each definition borrows from its entry (built-in
// rows their static schema) and from `requiredNames`, so the entries must outlive it.
struct RunToolDefinitions {
  std::vector<providers::ToolDefinition> definitions;
  std::vector<std::vector<std::string_view>> requiredNames;
};

// One definition per entry, in order: name, description and schema, the required-first
// activation as the route (requiredFirst, its key and value, activationSatisfied as the route
// flag) and the deferred flag. OutOfMemory when the lists cannot be built.
[[nodiscard]] std::expected<RunToolDefinitions, Error> runToolDefinitions(
    std::span<const tools::RunToolEntry> entries);

// Runs one agent run on the caller's thread (see the top of this file). The provider's effort
// and sampling settings equal their earlier values when it returns, whatever the outcome.
// AgentEffortUnsupportedProvider before anything was set up; OutOfMemory; or the loop's error.
[[nodiscard]] std::expected<AgentRunResult, Error> runAgent(
    const providers::ProviderRecord& provider, std::span<const tools::RunToolEntry> defaultTools,
    const tools::PermissionContext& permissions, const run::AbortSignal* abortSignal,
    std::string_view prompt, AgentRunRequest request, const run::UserMessageQueue& queue);

}  // namespace engine::loop
