// The state of one run of the turn loop, shared by the phases of a turn (one .cpp file each).
//
// Everything here belongs to the run's thread. The only values other threads touch are the
// early-started tool calls (their workers write only their own slots until they are joined)
// and what the options point at (abort and background bytes, the queue, shared records with
// their own locks).
//
// A phase returns a Flow: Go (the turn goes on), NextTurn (the turn is over, loop back) or Stop
// (the run ends; `exit` holds how). Every stop goes through finishRun, which runs the clean-up
// sequence and produces the run's result.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/context/compaction_driver.h"
#include "engine/context/context_recovery.h"
#include "engine/context/host_check.h"
#include "engine/context/task_snapshot.h"
#include "engine/context/test_commands.h"
#include "engine/context/tool_call_jobs.h"
#include "engine/journal/attempt_ids.h"
#include "engine/loop/finishing_gates.h"
#include "engine/loop/reply_commit.h"
#include "engine/loop/request_dispatch.h"
#include "engine/loop/run_end_records.h"
#include "engine/loop/run_nudges.h"
#include "engine/loop/run_options.h"
#include "engine/loop/stream_end.h"
#include "engine/loop/turn_loop.h"
#include "engine/loop/turn_tools.h"
#include "engine/providers/provider_client.h"
#include "engine/providers/request_view.h"
#include "engine/providers/stream_event.h"
#include "engine/providers/transcript.h"
#include "engine/run/host_seen_ledger.h"
#include "engine/run/output_segments.h"
#include "engine/run/run_outcome.h"
#include "engine/run/stall_gate.h"
#include "engine/run/test_integrity.h"
#include "engine/run/transcript_records.h"
#include "engine/support/int128.h"
#include "engine/support/kg_state.h"
#include "engine/tools/core/queued_call.h"
#include "engine/tools/core/tool_context.h"
#include "engine/tools/permissions/permission_decision.h"

namespace engine::loop::internal {

enum class Flow : std::uint8_t { Go, NextTurn, Stop };

// One tool call of the streamed reply, whole, with its settled input.
using PendingToolUse = ReplyToolUse;

// What the stream delivered for the reply (reset when a stream opens).
struct ResponseAccumulator {
  std::string text;
  std::string thinking;
  std::vector<std::string> reasoningItems;
  std::vector<PendingToolUse> toolUses;
  // Bytes of text chunks that are neither space nor 9..13.
  std::uint64_t visibleTextBytes = 0;
  // Each count the largest any usage event of the stream reported.
  providers::TokenUsage usage{};
  bool usageSeen = false;
  bool nonzeroUsageSeen = false;
};

// How stream consumption ended.
enum class StreamExit : std::uint8_t { Natural, SinkStop, Aborted, Failed, ContextWindow };


// One admitted call's extra facts beside its QueuedToolCall.
struct CallFacts {
  std::string canonicalName;
};

// How the run ends, prepared by the step that stops it.
struct RunExit {
  // Set: the run ends with this error instead of a stop reason.
  std::optional<Error> error;
  run::RunOutcome outcome;
};

struct RunState {
  RunState(providers::Transcript& transcriptIn, const providers::ProviderRecord& providerIn,
           std::span<const providers::ToolDefinition> toolsIn,
           const tools::PermissionContext& permissionsIn, const RunOptions& optionsIn,
           const run::UserMessageQueue& queueIn)
      : transcript(transcriptIn),
        provider(providerIn),
        tools(toolsIn),
        permissions(permissionsIn),
        options(optionsIn),
        queue(queueIn) {}

  // ---- What the run was given (the options and the provider record are copies) ----
  providers::Transcript& transcript;
  providers::ProviderRecord provider;
  std::span<const providers::ToolDefinition> tools;
  const tools::PermissionContext& permissions;
  RunOptions options;
  run::UserMessageQueue queue;

  // ---- Run-wide ----
  std::string requestTag;  // 12 characters, carried by the status notices
  std::uint32_t turn = 0;
  std::uint32_t extraTurns = 0;
  std::uint32_t toolCallCount = 0;
  double costDollars = 0;
  PriceTable prices{};
  bool skipQueuedInputOnce = false;
  bool turnOpen = false;
  Int128 runStartNs = 0;
  bool enumerationQuery = false;
  std::unique_ptr<run::StallGateState> stall;
  run::OutputSegment segment;
  std::uint32_t nextSegmentIndex = 0;
  std::uint32_t continuations = 0;
  std::uint32_t requiredFirstReminders = 0;
  std::uint8_t nudgeCount = 0;
  std::uint32_t sameTurnRetries = 0;
  PromptCacheBaseline cacheBaseline;
  std::uint32_t environmentFaults = 0;
  bool ledgerInstructionGiven = false;
  bool lexicalCoverageObliged = false;
  bool lexicalEvidenceObliged = false;
  bool enumerationAsked = false;
  bool enumerationAnswer = false;
  bool contextWarned = false;
  std::uint64_t summaryReserve = 0;
  // The run's in-session task list as the compaction driver's task source (made on the first
  // compaction of a run whose tools have a list).
  std::optional<context::SessionTaskSource> taskSource;
  // The run's required-first activation (none until the per-turn tool set provides one).
  std::optional<RequiredFirstSpec> requiredFirst;
  bool requiredFirstPending = false;
  std::optional<RunExit> exit;
  // The last provider failure in words; an ApiError stop hands it on in the outcome.
  std::string providerError;

  // ---- The turn-start nudges and the run-end gate records ----
  // The delivery cadence (counted after each batch) and the progress update (counted at each
  // commit); both act at the turn boundary.
  DeliveryCadenceState cadence;
  ProgressUpdateState progress;
  // Made at set-up, filled and offered at the end (run_end_records.h).
  RunEndGateRecords endRecords;
  // How far set-up got: 1 the records are made, 2 the stall gate's block too, 3 the repository
  // baseline too (every gate is set up). An exit during set-up reports only the gates set up.
  std::uint8_t setUpStage = 0;

  // ---- Gate states ----
  // The finishing gates' evidence and counters for the whole run: the verification tracker,
  // the host check's and the test-integrity check's states, the knowledge-graph enumeration
  // state and the gates' own counters. `gates` holds the operations set-up binds to them;
  // options.gateServices points at it unless the host gave its own.
  context::VerificationTracker verification;
  context::HostCheckRunState hostCheck;
  run::TestIntegrityState testIntegrity;
  support::KgEnumerationState kgEnumeration;
  // The run's own host seen ledger, zero-filled at the start of the run and handed to every
  // tool call of this run (never to another run); the enumeration state is read from it.
  std::unique_ptr<run::HostSeenLedger> hostSeenLedger = std::make_unique<run::HostSeenLedger>();
  FinishingGateState finishing;
  RunGateServices gates;

  // ---- The turn's tool set and system prompt, derived again at the start of every turn ----
  // The run's own list and prompt while no step of the derivation changed them; otherwise
  // views of the turn-owned copies below. Absent prompt: the request carries none.
  std::span<const providers::ToolDefinition> turnTools = tools;
  std::optional<std::string_view> turnSystemPrompt =
      options.systemPrompt.empty() ? std::nullopt
                                   : std::optional<std::string_view>(options.systemPrompt);
  TurnToolStorage turnToolStorage;
  std::string turnSystemPromptOwned;

  // ---- The current turn ----
  TurnRecord turnRecord{};
  tools::ToolContext turnContext;  // what early-started calls read
  context::RecoveryAttempts recovery{};
  journal::ProviderAttemptTracker attempts;
  std::string localRequestId;
  Int128 requestSetupNs = 0;
  RequestFingerprints fingerprints{};
  std::optional<providers::RequestMessageList> requestMessages;
  providers::ModelStream stream;
  // The open stream's ledger line was written (or the stream belongs to no ledger).
  bool streamLedgerDone = true;
  // The ledger word of the open stream's end, for a line the clean-up writes.
  std::string_view streamOutcome = "failed";
  ResponseAccumulator reply;
  providers::ModelStopReason stopReason = providers::ModelStopReason::None;
  context::ToolCallJobList early;
  run::RunWorkerSet earlyWorkers;
  std::vector<tools::QueuedToolCall> queued;
  std::vector<CallFacts> facts;
  bool activationAdmitted = false;
  std::vector<std::string> replacementInputs;

  [[nodiscard]] std::string_view runTagText() const noexcept {
    return {reinterpret_cast<const char*>(options.runTag.data()), options.runTag.size()};
  }
  [[nodiscard]] std::string_view actorIdentity() const noexcept {
    const run::RunTag& tag = options.useAlternateIdentity ? options.alternateIdentity : options.runTag;
    return {reinterpret_cast<const char*>(tag.data()), tag.size()};
  }
  [[nodiscard]] std::uint8_t childFlag() const noexcept { return options.childRun ? 1 : 0; }
  [[nodiscard]] const support::AbortFlag* abortFlag() const noexcept {
    return options.abortSignal != nullptr ? &options.abortSignal->flag : nullptr;
  }
  // The model the run talks to: the override, else the provider's.
  [[nodiscard]] std::string_view modelText() const;
  [[nodiscard]] bool hasSink() const noexcept {
    return options.hasEventSink && options.eventSinkOps != nullptr;
  }
  void report(const run::RunStatusNotice& notice) const { queue.report(options.runTag, notice); }
};

// ---- Exits (run_finalization.cpp) ----

// Prepares a stop with a reason: the outcome (turns, tool calls, cost), then the run-finished
// notice. Returns Stop.
Flow stopRun(RunState& st, run::StopReason reason, std::uint32_t turns);
// The same for an outcome that carries more (a pending call, the stall flag).
Flow stopRunWith(RunState& st, run::RunOutcome outcome, run::StopReason reason, std::uint32_t turns);
// The stop reason of an abort: the signal's reason (budget for evaluation_budget), aborted
// without a signal.
[[nodiscard]] run::StopReason abortStopReason(const RunState& st);
// Prepares an error exit. Returns Stop.
Flow failRun(RunState& st, Error error);
// The budget stop after a response: segment discarded, early work joined, the turn ended with
// {1, 2}, turn-progress and run-finished notices.
Flow finishRunOnBudget(RunState& st);
// Ends an open turn with the code (clears turnOpen first).
void endTurn(RunState& st, const TurnEndCode& code);
// Releases the turn's lists, early work, stream and request.
void releaseTurn(RunState& st) noexcept;
// The clean-up sequence and the result.
[[nodiscard]] std::expected<run::RunOutcome, Error> finishRun(RunState& st);
// The run-end gate records with the closing steps of their gates (the final test-integrity
// scan and report, the release of its state and of the stall gate's block, the summary lines);
// once, from finishRun (run_end_records.cpp).
void emitRunEndGateRecords(RunState& st) noexcept;

// ---- Notices shared by the phases ----

void reportTurnProgress(const RunState& st);
void reportToolDecision(const RunState& st, std::string_view toolUseId, std::string_view toolName,
                        std::string_view decision, std::string_view source, bool allowed);
// The run's announcer of delivered job notices: each notice of a job a call started becomes
// that call's tool progress (the block as its text), so the host sees why the model hears of
// the job. A child run's notices stay with it, as its other tool progress does.
[[nodiscard]] JobNoticeAnnouncer jobNoticeAnnouncer(const RunState& st);

// ---- Phases ----

// At the start of each turn: the turn's tool set, its required-first state and its system
// prompt (turn_tools.cpp).
void prepareTurnToolsAndPrompt(RunState& st);
// Releases the turn's own tool list and prompt text; the views fall back to the run's own.
void releaseTurnToolsAndPrompt(RunState& st) noexcept;

// Abort, cost budget, background and queued user messages before a turn.
Flow runTurnBoundary(RunState& st);
// Once per turn: compaction, the turn-start line, the turn's tool context.
Flow prepareTurnContext(RunState& st);
// Request attempts until a stream is open (Go) or the run stops; recoveries after a failed open
// loop inside.
Flow openModelStream(RunState& st);
// Reads the open stream to its end: the reply to commit, a retry in the same turn, or a stop.
enum class StreamOutcome : std::uint8_t { Reply, Retry, Stop };
StreamOutcome consumeModelStream(RunState& st);
// One whole tool call of the stream; true when the sink asked to stop.
bool queueToolUse(RunState& st, providers::ToolUseStart&& call);
// The commit and the road the turn takes. Go: the reply has tool calls to admit.
Flow commitReply(RunState& st);
// Admission, permission and dispatch of the reply's calls.
Flow runToolPhase(RunState& st);
Flow dispatchBatch(RunState& st, Int128 batchStart);
// The results, the post-tool checks and the end of the turn.
Flow processToolResults(RunState& st, Int128 batchStartNs);
// The finishing of a turn without tool calls.
Flow finishTurnWithoutTools(RunState& st);

// ---- The finishing gates (finishing_gates.cpp) ----

// Binds the gate operations to the run's gate states and points options.gateServices at them
// when the host installed none.
void installGateServices(RunState& st);

// Opens the turn's output segment (after closing one a loop exit left open).
void openOutputSegment(RunState& st);
// Closes the open segment with a disposition.
void closeSegment(RunState& st, run::SegmentClose kind, std::string_view text);

// ---- Context budget (request_budget.cpp) ----

[[nodiscard]] std::uint32_t contextWindowTokens(const RunState& st);
[[nodiscard]] std::uint32_t maxOutputTokens(const RunState& st);
[[nodiscard]] context::CompactionInputs compactionInputs(RunState& st, std::string_view cause);
// The tool context of the turn's calls: the options' fields and the turn's additions.
[[nodiscard]] tools::ToolContext makeToolContext(RunState& st);
void applyImageWireCap(RunState& st);
// The repaired request list, then the estimate and admission of a paid request.
Flow repairAndAdmit(RunState& st);
// After the stream opened: which tool results the request delivered.
void markDeliveredImages(RunState& st, std::span<const std::string> omittedImageToolIds);
// The context-window recovery; true: send the turn's request again.
bool recoverFromContextRefusal(RunState& st, const providers::ContextWindowDetails& details);

// ---- Requests (model_request.cpp) ----

// Ends the in-flight attempt and, with effects on, hands its finished record to the callback;
// the callback's answer (true with effects off).
bool announceAttemptFinished(RunState& st, journal::ProviderAttemptOutcome outcome,
                             std::optional<journal::ProviderMetering> metering);
// The open stream's ledger line, once, when the run names a protocol.
void appendStreamLedgerLine(RunState& st, std::string_view outcome,
                            const providers::TokenUsage& usage);

}  // namespace engine::loop::internal
