// A batch's results on their way back to the model: the sealed captures published, the task
// obligations' Bash runs judged, one tool_result block per call with its PostToolUse hooks,
// the environment-fault count, the projection of large results, the texts after the results,
// the commit of the one tool-result message, then the two limits that may stop the run
// (environment faults, the stall gate), the compaction check and the end of the turn. A batch
// whose call waits for the host suspends the run instead.
#include "engine/loop/tool_results.h"

#include <limits>
#include <mutex>
#include <optional>

#include "engine/loop/internal/run_state.h"
#include "engine/providers/image_result.h"
#include "engine/run/run_filters.h"
#include "engine/support/digest.h"
#include "engine/support/json_escape.h"
#include "engine/support/json_scan.h"
#include "engine/support/logger.h"
#include "engine/tools/core/error_envelope.h"
#include "engine/tools/core/projection_pass.h"
#include "engine/tools/core/result_commit.h"
#include "engine/tools/hooks/tool_hooks.h"
#include "platform/json/document.h"

namespace engine::loop {

// Any doubt counts as failure: text that does not parse, a missing or different schema_version, or
// an exit_code that is absent or not a number all give false. Only exit_code 0 under the expected
// schema gives true, so free text that merely mentions a zero exit code cannot meet an obligation.
bool bashResultSucceeded(std::string_view output) {
  // The result carries the command's whole output; two members are read and nothing is kept.
  platform::json::Document document;
  auto root = document.parse(output);
  if (!root) return false;
  const std::optional<platform::json::Node> schema = root->find("schema_version");
  if (!schema || schema->asString() != std::optional<std::string_view>("quarniks.bash-result.v2")) {
    return false;
  }
  const std::optional<platform::json::Node> exitCode = root->find("exit_code");
  if (!exitCode || !exitCode->isNumber()) return false;
  // Compared as an optional, so an empty value is unequal to 0 and counts as failure.
  return exitCode->asInt64() == std::optional<std::int64_t>(0);
}

namespace internal {
namespace {

using support::LogLevel;

// Modes 1 and 2 always report. Mode 0 follows announceQueuedCalls and stays silent in a child run.
// Any other value turns the events off.
bool toolEventsReported(const RunState& st) noexcept {
  const std::uint8_t mode = st.options.toolNoticeMode;
  return mode == 1 || mode == 2 || (mode == 0 && st.options.announceQueuedCalls && !st.options.childRun);
}

// Differs from toolEventsReported in one case: a child run in mode 0 with announceQueuedCalls
// still reports its results, though it does not clear the status line.
bool resultNoticesWanted(const RunState& st) noexcept {
  const std::uint8_t mode = st.options.toolNoticeMode;
  return mode == 1 || mode == 2 || (mode == 0 && st.options.announceQueuedCalls);
}

// Two separate fields: status must still be Pending, and the pending flag, which marks a call
// waiting for the host, must be unset. PostToolUse hooks and test-edit records rely on this to
// leave out calls that were settled some other way.
bool ran(const tools::QueuedToolCall& call) noexcept {
  return call.status == tools::QueuedCallStatus::Pending && !call.pending;
}

// The Stop hooks of a run that ends as tool_loop or stalled; their answer cannot change it.
class AdvisoryStopHooks final : public run::StopHookHost {
 public:
  // Borrows both arguments. The object is meant to be a short-lived local whose hooks and
  // directory belong to the run.
  AdvisoryStopHooks(const tools::HookConfig* hooks, std::string_view workingDirectory)
      : hooks_(hooks), workingDirectory_(workingDirectory) {}

  // Also the null check for runLifecycleHooks, which follows hooks_ without testing it, so ask
  // this first.
  [[nodiscard]] bool hasHooks() const override { return hooks_ != nullptr && !hooks_->stop.empty(); }

  [[nodiscard]] std::expected<std::string, Error> stopHookPayload(
      std::span<const providers::TranscriptMessage> messages, std::string_view stopReason) override {
    std::string_view lastMessage;
    // Walks back from the newest message until some assistant text is found. Within one message
    // the last text block wins: with "a", a tool call and "b", the payload gets "b". A message
    // without text, such as a pure tool call, lets the search go on to an older one.
    for (auto m = messages.rbegin(); m != messages.rend() && lastMessage.empty(); ++m) {
      if (!m->assistant) continue;
      for (const providers::ContentBlock& block : m->blocks) {
        if (block.kind == providers::BlockKind::Text) lastMessage = block.first;
      }
    }
    // Building the payload allocates; running out of memory becomes an error value here instead of
    // an exception passing through the host interface.
    try {
      return tools::stopPayload(stopReason, lastMessage, messages.size(), false);
    } catch (const std::bad_alloc&) {
      return std::unexpected(Error::OutOfMemory);
    }
  }

  // Needs hasHooks() to have been true, since hooks_ is used without a check.
  std::optional<std::string> runLifecycleHooks(std::string_view event,
                                               std::string_view payload) override {
    return tools::runLifecycleHooks(hooks_->stop, event, payload, workingDirectory_);
  }

 private:
  const tools::HookConfig* hooks_;
  std::string_view workingDirectory_;
};

void runStopHooksOnLoopEnd(RunState& st, std::string_view stopReason) {
  AdvisoryStopHooks host(st.permissions.hooks, st.options.workingDirectory);
  // The shared lock is held while the hooks run, because they are given the live message list. A
  // caller must not already hold the transcript lock.
  std::shared_lock guard(st.transcript.lock);
  run::runAdvisoryStopHooks(&host, st.transcript.messages, stopReason, st.options.childRun);
}

// An obligation's Bash call is judged by its result: met only by a successful run.
void judgeTaskObligations(RunState& st) {
  // Reads outputText, so it has to run before resultBlocks moves the texts out of the calls.
  run::TaskObligationTable* table = st.options.taskObligations;
  if (table == nullptr) return;
  for (const tools::QueuedToolCall& call : st.queued) {
    // A call still waiting for the host has no output yet and is skipped, which leaves its
    // obligation open for the resumed batch.
    if (call.status != tools::QueuedCallStatus::Pending || call.outputText.empty()) continue;
    if (call.toolUseId.size() > run::kMaxObligationCallIdBytes) continue;
    // The error flag is tested first, so the output of a failed call is not parsed at all.
    const bool succeeded = !call.isError && bashResultSucceeded(call.outputText);
    for (run::TaskObligation& obligation : table->obligations) {
      // A satisfied obligation is final; a later failing call cannot undo it.
      if (obligation.satisfied || obligation.pendingCallId != call.toolUseId) continue;
      if (succeeded) {
        obligation.satisfied = true;
      } else {
        // Clearing the id unties the obligation from the failed call, leaving it unsatisfied and
        // free to be tied to another.
        obligation.pendingCallId.clear();
      }
    }
  }
}

// The run waits for the host: the pending list, the notice, the outcome.
Flow suspendRun(RunState& st, tools::QueuedToolCall& waiting) {
  run::RunOutcome outcome;
  for (const tools::QueuedToolCall& call : st.queued) {
    // Resolved calls are left out of the list; the others go in call order, the waiting one among
    // them.
    if (call.status == tools::QueuedCallStatus::Resolved) continue;
    run::PendingCallEntry entry;
    entry.toolUseId = call.toolUseId;
    if (&call == &waiting) {
      // An empty payload becomes "{}", so the host gets an object to parse instead of an empty
      // text.
      entry.text = call.pendingPayload.empty() ? std::string("{}") : call.pendingPayload;
      entry.flag = 1;
    } else {
      entry.text = call.outputText.empty() ? std::string("{}") : call.outputText;
      entry.flag = call.isError ? 1 : 0;
    }
    // Copied out first because the entry is moved in the same initialiser and should not be read
    // after that.
    const std::uint8_t flag = entry.flag;
    outcome.pendingCalls.push_back(
        run::PendingCallRecord{.toolName = call.toolName, .entry = std::move(entry), .flag = flag});
  }
  const std::string json = waiting.pendingPayload.empty() ? std::string("{}") : waiting.pendingPayload;
  st.report(run::RunStatusNotice::make(
      run::NoticeKind::PendingCall,
      run::PendingCallPayload{.toolUseId = waiting.toolUseId, .json = json}));
  outcome.pendingCallId = waiting.toolUseId;
  outcome.pendingText = waiting.pendingKind;
  outcome.pendingJson = json;
  outcome.hasPendingCall = true;
  // Nothing has been added to the transcript at this point; the finished results travel only in
  // pendingCalls, so the host needs that list to complete the batch.
  return stopRunWith(st, std::move(outcome), run::StopReason::Suspended, st.turn);
}

// An error result whose envelope says a non-recoverable system error: the environment, not the
// model, is at fault.
void countEnvironmentFault(RunState& st, const tools::QueuedToolCall& call, std::string_view output) {
  // The prefix is exactly 9 bytes long and is compared as text, so an envelope with a space before
  // its first key does not count.
  if (!call.isError || output.size() < 9 || !output.starts_with("{\"error\":")) return;
  const auto category = support::jsonStringField(output, "category");
  if (!category || *category != "system_error") return;
  const std::optional<bool> recoverable = tools::findJsonBoolField(output, "recoverable");
  // A missing recoverable field is not counted; only an explicit false blames the environment.
  if (!recoverable || *recoverable) return;
  // Stops at the maximum instead of wrapping to 0, which would put the count back below the limit.
  if (st.environmentFaults < std::numeric_limits<std::uint32_t>::max()) ++st.environmentFaults;
  st.report(run::RunStatusNotice::make(
      run::NoticeKind::EnvironmentFault,
      run::EnvironmentFaultPayload{
          .firstLabel = call.toolName,
          .secondLabel = support::jsonStringField(output, "code").value_or(""),
          .detail = support::jsonStringField(output, "detail").value_or(""),
          .count = st.environmentFaults,
          .limit = kEnvironmentFaultLimit}));
}

// A Write, Edit or NotebookEdit of a test file may weaken the tests: the gate records are told.
void noteTestWeakeningCandidates(RunState& st, bool lastVerificationFailed) {
  const RunGateServices* gates = st.options.gateServices;
  // All three are needed: a sink to tell, the gate services, and their test for file names.
  // Without any one of them the batch passes unrecorded.
  if (!st.options.toolObservationSink || gates == nullptr || !gates->isTestFileName) return;
  for (const tools::QueuedToolCall& call : st.queued) {
    if (!ran(call) || call.isError) continue;
    if (call.toolName != "Edit" && call.toolName != "Write" && call.toolName != "NotebookEdit") continue;
    // A successful call is not enough; at least one of its file changes must have been applied.
    const bool changedFile = std::any_of(call.fileChanges.begin(), call.fileChanges.end(),
                                         [](const tools::FileChange& c) { return c.status == tools::FileChangeStatus::Applied; });
    if (!changedFile) continue;
    // file_path is tried first, then notebook_path, so one lookup serves all three tools.
    auto raw = support::jsonStringField(call.input, "file_path");
    if (!raw) raw = support::jsonStringField(call.input, "notebook_path");
    if (!raw) continue;
    // The extracted value is still JSON-escaped. It has to be decoded before the name test and the
    // hash, or a path with an escaped character would match neither. An invalid escape drops the
    // record.
    auto path = support::unescapeJsonStringStrict(*raw);
    if (!path || !gates->isTestFileName(*path)) continue;
    journal::TestWeakeningCandidateRecord record;
    record.dispatchId = call.toolUseId;
    record.tool = call.toolName;
    // The record identifies the file by the hash of its decoded path, not by the path itself.
    record.pathSha256 = support::sha256Hex(*path);
    // Scans the raw input as a whole, so an assertion word in any field sets the flag.
    record.assertTokensTouched = tools::containsAssertionWord(call.input);
    record.lastVerificationFailed = lastVerificationFailed;
    (void)st.options.toolObservationSink(journal::ToolObservationRecord{record});
  }
}

// The result blocks, in call order, with the PostToolUse context and the fault count.
std::vector<providers::ContentBlock> resultBlocks(RunState& st, std::string& hookContext) {
  std::vector<providers::ContentBlock> blocks;
  // The four spare places are for the texts that may follow: hook context, checkpoint, ledger
  // instruction and one lexical obligation.
  blocks.reserve(st.queued.size() + 4);
  const tools::HookConfig* hooks = st.permissions.hooks;
  const bool postHooks = hooks != nullptr && !hooks->postToolUse.empty();
  for (tools::QueuedToolCall& call : st.queued) {
    // Takes the text out of the call, so anything that reads outputText must run earlier and the
    // batch cannot be turned into blocks twice.
    std::string output = std::move(call.outputText);
    call.outputText.clear();
    // Each call must be answered with some content, so an empty output is replaced by an error
    // text. The call's own isError flag is passed on unchanged.
    if (output.empty()) {
      output = tools::toolErrorFromDetail("InternalError", "tool " + call.toolName + " produced no result");
    }
    blocks.push_back(providers::ContentBlock::toolResult(call.toolUseId, output, call.isError));
    // A view into the block just added, used only within this iteration. Hooks, notices and the
    // fault count thus see the full result, since large results are projected later.
    const std::string_view content = blocks.back().second;
    if (postHooks && ran(call)) {
      if (auto context = tools::runPostToolUseHooks(hooks->postToolUse, call.toolName, call.input,
                                                    content, st.abortFlag(),
                                                    st.options.workingDirectory);
          context && !context->empty()) {
        // Contexts from several calls are joined by a line break and later sent as one text block:
        // "a" and "b" become two lines.
        if (!hookContext.empty()) hookContext.push_back('\n');
        hookContext.append(*context);
      }
    }
    if (resultNoticesWanted(st)) {
      st.report(run::RunStatusNotice::make(
          run::NoticeKind::ToolResult,
          run::ToolResultPayload{.toolUseId = call.toolUseId,
                                 .toolName = call.toolName,
                                 .input = call.input,
                                 .output = content,
                                 .durationMs = call.durationMs,
                                 .fileChanges = static_cast<std::uint32_t>(call.fileChanges.size()),
                                 .marker = call.marker,
                                 .isError = call.isError,
                                 .fileReferences = call.fileReferences}));
    }
    countEnvironmentFault(st, call, content);
  }
  return blocks;
}

// Relies on block i belonging to call i, so it must run before any text block is appended. The
// references point into the blocks' own strings, and the vector must not grow while they are in
// use.
std::expected<void, Error> projectResults(RunState& st, std::vector<providers::ContentBlock>& blocks) {
  std::vector<tools::BatchResultRef> refs;
  refs.reserve(blocks.size());
  for (std::size_t i = 0; i < blocks.size() && i < st.queued.size(); ++i) {
    refs.push_back(tools::BatchResultRef{st.queued[i].toolName, &blocks[i].second, blocks[i].isError});
  }
  const std::uint32_t window = contextWindowTokens(st);
  const std::uint64_t images = tools::transcriptImageBytes(st.transcript);
  tools::ProjectionLimits limits;
  limits.storeRoot = st.turnContext.artifactStoreRoot;
  limits.perResultLimit = tools::perResultBudget(window);
  limits.turnBudget = tools::turnResultBudget(window);
  // Both values are unsigned, so the comparison keeps an overdrawn budget at 0. With a cap of 10
  // and 12 bytes used, a plain subtraction would wrap to a huge allowance.
  limits.imageBudgetRemaining =
      st.options.imageWireCapBytes > images ? st.options.imageWireCapBytes - images : 0;
  auto stats = tools::projectToolResult(refs, limits);
  if (!stats) return std::unexpected(stats.error());
  if (st.options.projectionTotals != nullptr) tools::addProjectionTotals(*st.options.projectionTotals, *stats);
  if (tools::projectionStatsNotable(*stats)) tools::logProjectionStats(*stats);
  return {};
}

// The texts after the results, each under its condition.
void appendBatchTexts(RunState& st, std::vector<providers::ContentBlock>& blocks,
                      const std::string& hookContext, bool checkpointDue) {
  if (!hookContext.empty()) blocks.push_back(providers::ContentBlock::text(tools::postToolUseContextText(hookContext)));
  if (checkpointDue) blocks.push_back(providers::ContentBlock::text(std::string(kVerificationCheckpointText)));
  // Only the value 1 adds the text; other non-zero values still turn on verification tracking in
  // processToolResults. The flag is set along with the text, so later batches do not repeat it.
  if (st.options.requirementLedgerEnforce == 1 && !st.ledgerInstructionGiven) {
    st.ledgerInstructionGiven = true;
    blocks.push_back(providers::ContentBlock::text(std::string(kRequirementLedgerInstructionText)));
  }
}

// The lexical obligations of a run whose query asks for an enumeration.
std::expected<void, Error> appendLexicalObligations(RunState& st,
                                                    std::vector<providers::ContentBlock>& blocks) {
  const RunGateServices* gates = st.options.gateServices;
  if (gates == nullptr || !gates->kgEnumerationGate) return {};
  // The question is asked only when its answer can matter: the gate gives 0 for false and 1 for
  // true. If both gave the same state, asking would change nothing.
  if (gates->askEnumerationIntent && !st.enumerationQuery && !st.enumerationAsked &&
      gates->kgEnumerationGate(false) == 0 && gates->kgEnumerationGate(true) == 1) {
    std::string query;
    {
      // The lock covers just the copying of the query. The question itself is asked after its
      // release, so a slow answer does not block writers of the transcript.
      std::shared_lock guard(st.transcript.lock);
      query = std::string(providers::latestUserText(st.transcript.messages));
    }
    auto answer = gates->askEnumerationIntent(query);
    if (!answer) return std::unexpected(answer.error());
    st.enumerationAnswer = *answer;
    // Set only after a successful answer, so the question is put at most once per run.
    st.enumerationAsked = true;
  }
  const std::uint8_t state = gates->kgEnumerationGate(st.enumerationQuery || st.enumerationAnswer);
  // Each obligation is given once per run, and at most one of them per batch. If the gate returns
  // 1 now and 2 after a later batch, the coverage text comes first and the evidence text with that
  // later batch.
  if (state == 1 && !st.lexicalCoverageObliged) {
    st.lexicalCoverageObliged = true;
    blocks.push_back(providers::ContentBlock::text(std::string(kLexicalCoverageObligationText)));
  } else if (state == 2 && !st.lexicalEvidenceObliged) {
    st.lexicalEvidenceObliged = true;
    blocks.push_back(providers::ContentBlock::text(std::string(kLexicalEvidenceObligationText)));
  }
  return {};
}

Flow stallGate(RunState& st) {
  // A run without stall tracking has nothing to check.
  if (!st.stall) return Flow::Go;
  const run::StallGateConfig config{.maxStaleRounds = st.options.stallRepeatRoundsThreshold,
                                    .maxRepeats = st.options.stallRepeatCallsThreshold,
                                    .staleLimit = st.options.stallStaleRoundsThreshold};
  const std::optional<run::StallCause> cause = run::checkStallGate(*st.stall, config);
  if (!cause) return Flow::Go;
  const run::StallGateDecision decision = run::decideStallGate(*st.stall, *cause);
  const run::StallGateMode mode =
      st.options.stallGateObserveOnly ? run::StallGateMode::Observe : run::StallGateMode::Enforce;
  // Logged in both modes, so observing shows what enforcing would have done. Observe then returns
  // before any notice, hook or outcome is touched.
  run::logStallGateDecision(mode, decision);
  if (mode == run::StallGateMode::Observe) return Flow::Go;
  // The stop leaves before the ordinary end of the turn, so this path has to report the turn's
  // progress itself.
  reportTurnProgress(st);
  runStopHooksOnLoopEnd(st, "stalled");
  run::RunOutcome outcome;
  outcome.stalledFlag = 1;
  return stopRunWith(st, std::move(outcome), run::StopReason::Stalled, st.turn);
}

}  // namespace

// Runs after a batch's calls have been executed. Until the message is appended to the transcript,
// a return leaves the batch uncommitted; after that point the results stay in the transcript
// however the run ends. The helpers take the transcript lock themselves, so call this without
// holding it.
Flow processToolResults(RunState& st, Int128 batchStart) {
  const std::uint32_t current = st.turn;
  // Comes first, before any step reads the calls' outputs; a failure here ends the run with
  // nothing judged or reported.
  if (auto published = tools::publishSealedResult(st.queued, st.localRequestId); !published) {
    return failRun(st, published.error());
  }
  judgeTaskObligations(st);

  // Sent before the search for a waiting call, so a batch that suspends the run also reports its
  // end.
  st.report(run::RunStatusNotice::make(
      run::NoticeKind::BatchFinished,
      run::BatchFinishedPayload{.elapsedMs = context::elapsedMsSince(batchStart),
                                .turn = current,
                                .calls = static_cast<std::uint32_t>(st.queued.size()),
                                .runIdentity = st.requestTag,
                                .optionByte = st.childFlag()}));
  if (toolEventsReported(st)) st.report(run::RunStatusNotice::make(run::NoticeKind::StatusLineCleared));

  // The first waiting call in call order becomes the one the host is asked about. This must happen
  // before resultBlocks, since suspendRun still needs the output texts in the calls.
  for (tools::QueuedToolCall& call : st.queued) {
    if (call.pending) return suspendRun(st, call);
  }

  // The verification tracker belongs to the finishing gates; without it no checkpoint is due.
  bool checkpointDue = false;
  const RunGateServices* gates = st.options.gateServices;
  // The enforcing options count as well as the observing ones, because each of them needs the
  // tracker kept up to date.
  const bool tracking = st.options.verificationCheckpoint || st.options.verificationFinalGateEnforce ||
                        st.options.verificationFinalGateObserve == 1 ||
                        st.options.requirementLedgerEnforce != 0 || st.options.requirementLedgerObserve;
  // A test edit is judged against the verification that came before it, so the verdict is
  // read before this batch's own runs update it.
  const bool lastVerificationFailed =
      tracking && gates != nullptr && gates->lastVerificationFailed && gates->lastVerificationFailed();
  if (tracking && gates != nullptr && gates->scanVerificationBatch) {
    // The scan stands on the left of the && so that it runs even when checkpoints are off.
    // Swapping the two would leave the tracker stale for the other gates.
    checkpointDue = gates->scanVerificationBatch(st.queued) && st.options.verificationCheckpoint;
  }
  if (tracking) noteTestWeakeningCandidates(st, lastVerificationFailed);

  std::string hookContext;
  std::vector<providers::ContentBlock> blocks = resultBlocks(st, hookContext);
  // There is one block per call, so this happens only when the batch held no calls.
  if (blocks.empty()) return stopRun(st, run::StopReason::ToolError, current);
  // Projection goes before the appended texts, which keeps them out of the result budgets and
  // keeps blocks and calls aligned.
  if (auto projected = projectResults(st, blocks); !projected) return failRun(st, projected.error());
  appendBatchTexts(st, blocks, hookContext, checkpointDue);
  if (auto lexical = appendLexicalObligations(st, blocks); !lexical) return failRun(st, lexical.error());

  {
    providers::TranscriptMessage message;
    message.blocks = std::move(blocks);
    // The message and the new generation number are published under one exclusive lock, so a
    // reader never sees one without the other. The scope ends before the shared lock below,
    // because one thread must not take both.
    std::unique_lock guard(st.transcript.lock);
    st.transcript.messages.push_back(std::move(message));
    ++st.transcript.generation;
  }
  // Matching reads the results from the transcript, so it can only follow the commit, and the gate
  // below depends on it.
  if (st.stall) {
    std::shared_lock guard(st.transcript.lock);
    run::matchPendingToolResults(*st.stall, st.transcript.messages);
  }

  // Checked before the stall gate, so a batch that reaches both limits ends as ToolLoop. The
  // results are already committed, so the Stop hooks see them.
  if (st.environmentFaults >= kEnvironmentFaultLimit) {
    st.report(run::RunStatusNotice::make(
        run::NoticeKind::ToolLoop,
        run::ToolLoopPayload{.faultCount = st.environmentFaults, .runIdentity = st.requestTag,
                             .optionByte = st.childFlag()}));
    reportTurnProgress(st);
    runStopHooksOnLoopEnd(st, "tool_loop");
    return stopRun(st, run::StopReason::ToolLoop, current);
  }
  if (Flow flow = stallGate(st); flow != Flow::Go) return flow;

  // Runs after the commit so that the new results count towards the context size. An abort during
  // compaction stops the run with the abort's own reason, while a failure ends it as ApiError.
  const context::CompactionOutcome compaction =
      context::compactContext(compactionInputs(st, "post_tool_follow_up_threshold"));
  if (compaction == context::CompactionOutcome::Aborted) return stopRun(st, abortStopReason(st), current);
  if (compaction == context::CompactionOutcome::Failed) return stopRun(st, run::StopReason::ApiError, current);

  // Reached only when no limit, abort or failure has stopped the run; the turn is then released
  // and closed as committed before the next one begins.
  reportTurnProgress(st);
  releaseTurn(st);
  endTurn(st, kTurnCommitted);
  return Flow::NextTurn;
}

}  // namespace internal
}  // namespace engine::loop
