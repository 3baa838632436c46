// What a run of the turn loop is given besides its transcript, provider, tools and permissions:
// the RunOptions record, the host's EventSink with its turn protocol, and the gate operations
// that the finishing gates install (RunGateServices).
//
// The loop copies RunOptions at entry and never writes it. Pointers are borrowed and must
// outlive the run; null (or an empty std::function) means the service is absent. The tool
// context inside it holds every field the loop passes unchanged into the context of the run's
// tool calls; the loop copies it for every turn and adds the turn's byte budgets, the provider's
// answer for the tool-result-images capability, the progress reporters and the provider source
// of child runs.
//
// EventSink operations are called on the run's thread only, each with the sink's context and
// the turn record. Every turn for which turnStarted was called is ended by exactly one
// turnEnded, on every path, also when the run stops inside the turn.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/context/host_check.h"
#include "engine/journal/observation_codec.h"
#include "engine/journal/run_events.h"
#include "engine/providers/provider_client.h"
#include "engine/providers/transcript.h"
#include "engine/run/output_segments.h"
#include "engine/run/run_filters.h"
#include "engine/run/run_outcome.h"
#include "engine/run/run_status.h"
#include "engine/run/stall_gate.h"
#include "engine/run/requirement_ledger.h"
#include "engine/run/task_obligations.h"
#include "engine/run/test_integrity.h"
#include "engine/support/errors.h"
#include "engine/tools/core/batch_file_changes.h"
#include "engine/tools/core/projection_pass.h"
#include "engine/tools/core/queued_call.h"
#include "engine/tools/core/tool_context.h"

namespace engine::context {
struct SystemOneJudge;
}  // namespace engine::context

namespace engine::loop {

// ---- The host's event sink ----

// Handed to every sink operation: the turn's number and how many model streams of this turn
// were opened before the current one (a request sent again after a mid-stream failure or a
// context-window refusal of an opened stream counts the earlier stream; one after a failed open
// does not).
struct TurnRecord {
  std::uint32_t turn = 0;
  std::uint32_t streamsOpened = 0;
};

// How a turn ended, as turnEnded receives it.
struct TurnEndCode {
  std::uint8_t present = 0;
  std::uint8_t code = 0;
  friend bool operator==(const TurnEndCode&, const TurnEndCode&) = default;
};
// The reply was committed to the transcript: the ordinary end of a turn.
inline constexpr TurnEndCode kTurnCommitted{0, 0};
// The stream ended because the run was aborted.
inline constexpr TurnEndCode kTurnAborted{1, 0};
// The model stream failed.
inline constexpr TurnEndCode kTurnStreamFailed{1, 1};
// turnCheckpoint refused the reply, or the host's policy rejected it.
inline constexpr TurnEndCode kTurnRefused{1, 2};
// The reply had no content block.
inline constexpr TurnEndCode kTurnEmptyReply{1, 3};
// Any other end: the run stopped while the turn was open.
inline constexpr TurnEndCode kTurnOtherEnd{1, 4};

enum class SinkEventKind : std::uint8_t { TextChunk = 0, ThinkingChunk = 1, ReasoningItem = 2, ToolUse = 3 };

// A piece of the streamed reply. Texts point into the loop's memory and are valid during the
// call only. Tool uses carry id, name and input; the other kinds their text in `first`.
struct StreamSinkEvent {
  SinkEventKind kind = SinkEventKind::TextChunk;
  std::string_view first;
  std::string_view second;
  std::string_view third;
};

struct EventSinkOps {
  // Once per turn, right after the turn's model stream was opened.
  void (*turnStarted)(void* context, const TurnRecord& turn) = nullptr;
  // True asks the loop to stop reading the stream.
  bool (*emitStreamEvent)(void* context, const TurnRecord& turn, const StreamSinkEvent& event) =
      nullptr;
  // Asked before a reply with at least one block is committed; true refuses it (the run ends
  // with budget).
  bool (*turnCheckpoint)(void* context, const TurnRecord& turn) = nullptr;
  void (*turnEnded)(void* context, const TurnRecord& turn, const TurnEndCode& code) = nullptr;
};

// ---- Request admission ----

// What a paid request's admission is told: the request's estimated input tokens and the
// model's output limit.
struct AdmissionEstimate {
  std::uint64_t estimatedInputTokens = 0;
  std::uint32_t maxOutputTokens = 0;
};

// ---- The finishing gates' operations ----

// The operations of the finishing gates that the loop calls after a tool batch. Each is
// optional: an absent operation skips its step. The run host installs them.
struct RunGateServices {
  // Exploration calls of a batch, for the delivery-cadence gate.
  std::function<std::uint32_t(std::span<const tools::QueuedToolCall> calls)> countExplorationCalls;
  // The host check's note of test edits and shell runs.
  std::function<void(std::span<const tools::QueuedToolCall> calls)> recordHostCheckMutations;
  // The test-integrity gate's note of changed files.
  std::function<void(std::span<const tools::QueuedToolCall> calls)> recordTestIntegrityTouches;
  // Drops the stall observations whose results the transcript no longer holds.
  std::function<void(run::StallGateState& state, const providers::Transcript& transcript)>
      pruneStallObservations;
  // The verification tracker's update: true the first time a batch verified after changes.
  std::function<bool(std::span<const tools::QueuedToolCall> calls)> scanVerificationBatch;
  // Whether the tracker's last verification failed, as it stands before a batch's update.
  std::function<bool()> lastVerificationFailed;
  // Whether a path names a test file.
  std::function<bool(std::string_view path)> isTestFileName;
  // The knowledge-graph enumeration gate (0 nothing pending, 1 coverage, 2 evidence).
  std::function<std::uint8_t(bool intent)> kgEnumerationGate;
  // The side judge's answer whether the user's query asks for an enumeration.
  std::function<std::expected<bool, Error>(std::string_view query)> askEnumerationIntent;
};

// ---- The options ----

struct RunOptions {
  // 1. The run's working directory (also the tool context's).
  std::string workingDirectory;
  // The fields passed unchanged into every tool call's context: execution policy, tool source,
  // dynamic tools, job table, artifact store, services, permission and session members.
  tools::ToolContext toolContext;
  // 3. The execution-effect callback: receives every provider attempt's started and finished
  // record while `executionEffectsEnabled` is set (which also switches the request digest on);
  // false ends the run with api_error.
  std::function<bool(const journal::ProviderAttemptRecord& record)> executionEffect;
  bool executionEffectsEnabled = false;
  // 4. The event sink.
  void* eventSinkContext = nullptr;
  const EventSinkOps* eventSinkOps = nullptr;
  bool hasEventSink = false;
  // 5. The base text of the system prompt.
  std::string systemPrompt;
  // The per-turn tool set and prompt: the first layer of the run's tool policy (null: none),
  // the team the run works in (empty: none; the prompt then carries the team text) and the
  // deferred tools whose schemas were fetched (null: not kept, every deferred tool is offered).
  const run::ToolRuleLayer* toolPolicy = nullptr;
  std::string teamName;
  const std::vector<std::string>* loadedDeferredTools = nullptr;
  // 6. Context placed before the conversation in every request.
  std::string leadingUserText;
  // 7. Context placed after the conversation, in the first turn's requests only.
  std::string pendingInputText;
  // 8. The abort signal (flag and reason) and the move-to-background byte (bit 0); written by
  // other threads, read with acquire loads.
  const run::AbortSignal* abortSignal = nullptr;
  const std::atomic<std::uint8_t>* backgroundSignal = nullptr;
  // 10. Compaction: newest messages kept out of a summary, and an upper bound of the automatic
  // compaction threshold.
  std::uint64_t compactionKeep = 10;
  std::optional<std::uint64_t> autoCompactBound{};
  // 11. The most image bytes the requests may carry.
  std::uint64_t imageWireCapBytes = tools::kRunImageBudgetBytes;
  // 15. The parent's provider configuration; child runs of this run get clients made from it
  // unless `childProviderSource` is set or this run is a child run itself.
  providers::ChildProviderConfig* parentProviderConfig = nullptr;
  // 18, 19. A provider source for child runs supplied by the host.
  std::function<std::expected<providers::ProviderHandle, Error>()> childProviderSource;
  bool hasChildProviderSource = false;
  // 20. The run's spending limit in US dollars.
  double costBudgetDollars = 0;
  bool hasCostBudget = false;
  // 26. Admission of paid requests: with `paidRequest` set every request is estimated and
  // admitted by admitRequestWithEstimate, or by admitRequest when that one is absent.
  std::function<bool()> admitRequest;
  std::function<bool(const AdmissionEstimate& estimate)> admitRequestWithEstimate;
  bool paidRequest = false;
  // 30. The request ledger: the protocol name that switches its lines on, and the state
  // directory it is kept under when QUARNIKS_LEDGER_DIR is unset.
  std::string ledgerProtocol;
  std::string stateDirectory;
  // 32. Receives the texts of the run's output segments.
  run::AnswerRecorder* outputSegments = nullptr;
  // 34. The model the run uses instead of the provider's; empty: the provider's.
  std::string modelOverride;
  // 35, 36. The model a session switched from, its window and the current model's, and whether
  // such a switch to a smaller window compacts before the first request.
  std::string previousModelName;
  std::uint32_t previousContextWindow = 0;
  std::uint32_t currentContextWindow = 0;
  bool compactOnModelSwitch = false;
  // 38. Receives the run's gate records; empty: none are sent.
  std::function<bool(const journal::ToolObservationRecord& record)> toolObservationSink;
  // 41. The stall gate's thresholds.
  std::uint32_t stallRepeatRoundsThreshold = 4;
  std::uint32_t stallRepeatCallsThreshold = 4;
  std::uint32_t stallStaleRoundsThreshold = 8;
  // 42. The turn limit; 0 ends the run before its first turn.
  std::uint32_t maxTurns = 0;
  // 43. Switches.
  bool verificationCheckpoint = false;
  bool verificationFinalGateEnforce = false;
  std::uint8_t verificationFinalGateObserve = 0;
  std::uint8_t requirementLedgerEnforce = 0;
  bool requirementLedgerObserve = false;
  bool deliveryCadenceEnforce = false;
  bool deliveryCadenceObserve = false;
  bool progressUpdatesEnforce = false;
  bool progressUpdatesObserve = false;
  // The delivery cadence's two levels: exploration calls without a changed file.
  std::uint32_t deliveryCadenceFirstThreshold = 40;
  std::uint32_t deliveryCadenceSecondThreshold = 80;
  // The progress update waits for this many silent tool rounds in a row and this much time
  // since the model last wrote visible text.
  std::uint64_t progressMinSilentMs = 10000;
  std::uint32_t progressSilentRoundsThreshold = 3;
  // Mid-stream failures retried within their turn, over the whole run.
  std::uint8_t sameTurnRetryLimit = 0;
  bool stallGateObserveOnly = false;
  bool stallGateEnabled = false;
  // The run works for another agent.
  bool childRun = false;
  // 44. The actor identity is `alternateIdentity` when `useAlternateIdentity` is set, else
  // `runTag`. Identities are 24 lower-case hex characters.
  run::RunTag alternateIdentity{};
  bool useAlternateIdentity = false;
  // 45. Handed to every queue operation.
  run::RunTag runTag{};
  // 46. Whether queued calls and tool results are announced (mode 0 with this flag, or mode 1
  // or 2).
  bool announceQueuedCalls = false;
  std::uint8_t toolNoticeMode = 0;

  // Obligations from an earlier attempt of the task; the loop notes their Bash runs.
  run::TaskObligationTable* taskObligations = nullptr;
  // 17. The requirement ledger shared with the run's host; the run registers itself at set-up.
  run::RequirementLedger* requirementLedger = nullptr;
  // 21. The identity registered in the ledger; empty: the actor identity.
  std::string requirementLedgerIdentity;
  // Projection counters shared by the runs of a host.
  tools::ProjectionTotals* projectionTotals = nullptr;
  // The run's log of published file changes.
  tools::RunChangeLog* changeLog = nullptr;
  // The finishing gates' operations; null: every gate step is skipped.
  const RunGateServices* gateServices = nullptr;

  // ---- The finishing gates ----
  // 14. The end-of-turn wait for the run owner's background jobs of the tool context's job
  // table: the host's answer whether the user has input waiting (empty: never), the time limit
  // (when set), the pause between rounds (0: none) and the deliveries the run may wait for.
  std::function<bool()> jobWaitInputPending;
  std::uint64_t jobWaitTimeoutMs = 0;
  bool jobWaitTimeoutSet = false;
  std::uint64_t jobWaitPollMs = 200;
  std::uint32_t jobWaitMaxWakeups = 20;
  // 22. The directory the host check runs in; empty function or empty answer: workingDirectory.
  std::function<std::string()> checkDirectoryProvider;
  // 23. The test-integrity gate (also asks for the start-of-run git baseline); its report is
  // filled in the caller's record when the run ends.
  run::TestIntegrityReport* testIntegrityReport = nullptr;
  bool testIntegrityObserveOnly = false;
  bool testIntegrityEnabled = false;
  // 25. The side judge asked whether the user's query needs an enumeration; null: none.
  const context::SystemOneJudge* sideJudge = nullptr;
  // 27. The check gate: the pinned command, advisory (recordOnly), its continuations and the
  // check runner's settings; `present` is the gate's switch (it also asks for the baseline).
  context::HostCheckConfig hostCheck;
};

}  // namespace engine::loop
