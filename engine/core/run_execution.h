// Run execution: runWithAssembledPrompt carries a Run that the driver admitted into the Session
// core, and whose first user message is in the transcript, through the turn loop.
//
// In order: the Run's tool names, its system prompt and manifest (run_prompt.h), the Session's
// tool-observation journal opened with run_started (when the Session keeps one), the manifest
// published to the host unless it equals the one published last, the turn loop over the
// Session's transcript, then the journal closed with run_finished and the core taken out of its
// Run state on every path: idle after a clean end, failed (7) after any error or a host callback
// that failed during the Run. An abort the host asked for turns the outcome's stop reason into
// aborted; the journal keeps the loop's own.
//
// Runs on the startRun caller's thread. abortRun reaches the Run from other threads through the
// core's abort flag, which the loop reads at its turn boundaries and streams poll.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string_view>

#include "engine/core/session.h"
#include "engine/loop/run_options.h"
#include "engine/providers/provider_client.h"
#include "engine/providers/tool_schema.h"
#include "engine/run/run_outcome.h"
#include "engine/support/errors.h"
#include "engine/tools/core/tool_context.h"

namespace engine::core {

struct RunIdentity {
  std::uint64_t runId = 0;
  std::string_view sessionId{};
};

// What the driver layers over the Session's own: the outermost tool source (null: the built-in
// layer over the Session's tools) and the provider (null: the Session core's provider).
struct RunLayers {
  tools::ToolSource* toolSource = nullptr;
  const providers::ProviderRecord* provider = nullptr;
  // Tools a layer adds after the Session's (the Skill tool), offered and named in the prompt.
  std::span<const providers::ToolDefinition> extraTools{};
  // The Run's tool gate (null: every tool and call allowed).
  tools::ExecutionPolicy* executionPolicy = nullptr;
  // The Run's event sink (null: none), handed to the turn loop with its context.
  const loop::EventSinkOps* eventSinkOps = nullptr;
  void* eventSinkContext = nullptr;
};

// The outcome, or: OutOfMemory (prompt assembly), the journal's errors, RunJournalFailed (the
// journal could not be closed after a clean end), CallbackFailed (a host callback failed, or a
// host tool failed fatally), the loop's errors. Every error leaves the core failed (7).
[[nodiscard]] std::expected<run::RunOutcome, Error> runWithAssembledPrompt(::Session& session,
                                                                           const RunIdentity& identity,
                                                                           std::uint32_t maxTurns,
                                                                           const RunLayers& layers = {});

// A new client of the Session's provider, model and credential (the provider source of the
// Run's child runs): makeProvider's result unchanged.
[[nodiscard]] std::expected<providers::ProviderHandle, Error> makeSessionProvider(SessionCore& core);

// What ending a Run's core state found.
struct SessionRunEnd {
  bool abortRequested = false;  // the core was in state 2
  bool hostCallbackFailed = false;
};

// Under the core lock: the active run id and the first-message mark are cleared and the core
// becomes failed (7) when a host callback failed during the Run, else idle.
SessionRunEnd endSessionRun(SessionCore& core) noexcept;
// Under the core lock: the active run id and the first-message mark are cleared and the core
// becomes failed (7). Returns whether a host callback failed during the Run.
bool markSessionRunFailed(SessionCore& core) noexcept;

// The loop's abort signal over the core's abort flag and code, two adjacent bytes; null when the
// layout does not place them so.
const run::AbortSignal* coreAbortSignal(SessionCore& core) noexcept;
// A run tag holding the Session id's bytes (24 of them at most).
run::RunTag runTagOf(std::string_view sessionId) noexcept;

}  // namespace engine::core
