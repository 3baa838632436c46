// The spine of the turn loop: run set-up and initialisation, the order of a turn's phases, the
// loop-back with the turn limit, prices and cost. The phases live in their own files:
//   turn_boundary.cpp      abort, cost budget, background, queued user messages
//   request_budget.cpp     compaction, the turn's tool context, wire cap, repair, admission
//   model_request.cpp      request dispatch, attempt identities, the failed open
//   stream_consumer.cpp    stream events, tool-use assembly and early starts, the stream end
//   reply_commit.cpp       the commit and the roads after it
//   tool_admission.cpp     admission and permission of each call
//   batch_dispatch.cpp     dispatch of the batch
//   tool_results.cpp       results and post-tool checks
//   run_finalization.cpp   every exit and the clean-up
#include "engine/loop/turn_loop.h"

#include <limits>
#include <new>

#include "engine/context/exploration.h"
#include "engine/context/test_integrity_check.h"
#include "engine/loop/internal/run_state.h"
#include "engine/providers/transport.h"
#include "engine/run/stall_gate.h"
#include "engine/support/clock.h"
#include "engine/tools/web/web_fetch.h"

namespace engine::loop {
namespace {

using internal::Flow;
using internal::RunState;

bool containsIgnoringCase(std::string_view text, std::string_view word) noexcept {
  if (word.size() > text.size()) return false;
  const auto fold = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; };
  for (std::size_t i = 0; i + word.size() <= text.size(); ++i) {
    std::size_t k = 0;
    while (k < word.size() && fold(text[i + k]) == word[k]) ++k;
    if (k == word.size()) return true;
  }
  return false;
}

// The test-integrity and check gates compare the tests with the repository as the run found
// it. A child run works in its parent's tree and takes no baseline: no git runs at all.
Flow takeRepositoryBaseline(RunState& st) {
  if (!(st.options.testIntegrityEnabled || st.options.hostCheck.present) || st.options.childRun) {
    return Flow::Go;
  }
  // An aborted or failed git leaves the baseline unusable and the run going; only running out
  // of memory ends it.
  if (auto started = context::startTestIntegrity(st.testIntegrity, st.options.workingDirectory,
                                                 st.abortFlag());
      !started) {
    return internal::failRun(st, started.error());
  }
  return Flow::Go;
}

Flow setUp(RunState& st) {
  st.requestTag = providers::newRequestId();
  st.runStartNs = support::monotonicNanos();
  st.progress.lastVisibleTextNs = st.runStartNs;
  // The run-end records are made first, so every later exit can report its gates without
  // allocating.
  if (auto prepared = prepareRunEndGateRecords(st.endRecords); !prepared) {
    return internal::failRun(st, prepared.error());
  }
  st.setUpStage = 1;
  st.segment.recorder = st.options.outputSegments;
  // The segment's end reaches the host as notice 22: its index, turn and group, how it closed
  // and how many text bytes it showed.
  st.segment.observer = [&st](const run::SegmentEndEvent& event) {
    st.report(run::RunStatusNotice::make(
        run::NoticeKind::SegmentEnd,
        run::SegmentEndPayload{.index = event.values[0],
                               .turn = event.values[1],
                               .group = event.values[2],
                               .disposition = static_cast<std::uint8_t>(event.kind),
                               .textBytes = event.segmentValue}));
  };
  if (st.options.stallGateEnabled) st.stall = std::make_unique<run::StallGateState>();
  st.setUpStage = 2;
  internal::installGateServices(st);
  if (st.options.gateServices == &st.gates) {
    st.gates.countExplorationCalls = [&st](std::span<const tools::QueuedToolCall> calls) {
      context::countExplorationCalls(st.cadence.counter, calls);
      return st.cadence.counter.explorations;
    };
  }
  if (st.options.requirementLedger != nullptr) {
    run::registerRequirementLedgerRun(*st.options.requirementLedger,
                                      st.options.requirementLedgerIdentity.empty()
                                          ? st.actorIdentity()
                                          : std::string_view(st.options.requirementLedgerIdentity));
  }
  if (takeRepositoryBaseline(st) == Flow::Stop) return Flow::Stop;
  st.setUpStage = 3;
  return Flow::Go;
}

Flow initialise(RunState& st) {
  st.prices = choosePriceTable(st.provider.modelName != nullptr
                                   ? st.provider.modelName(st.provider.client)
                                   : std::string_view{});
  {
    std::shared_lock guard(st.transcript.lock);
    st.enumerationQuery = run::isCountingQuestion(providers::latestUserText(st.transcript.messages));
  }
  if (!st.enumerationQuery) st.enumerationQuery = run::isCountingQuestion(st.options.pendingInputText);
  if (st.options.maxTurns == 0) return internal::stopRun(st, run::StopReason::MaxTurns, 0);
  return Flow::Go;
}

void startTurnState(RunState& st) {
  ++st.turn;
  st.turnRecord = TurnRecord{.turn = st.turn, .streamsOpened = 0};
  st.recovery = context::RecoveryAttempts{};
  st.attempts = journal::ProviderAttemptTracker{};
  st.localRequestId.clear();
  st.reply = internal::ResponseAccumulator{};
  st.stopReason = providers::ModelStopReason::None;
  st.queued.clear();
  st.facts.clear();
  st.replacementInputs.clear();
  st.activationAdmitted = false;
}

Flow runTurn(RunState& st) {
  Flow flow = internal::runTurnBoundary(st);
  if (flow != Flow::Go) return flow;

  startTurnState(st);
  st.report(run::RunStatusNotice::make(
      run::NoticeKind::Progress,
      run::ProgressPayload{.turn = st.turn, .toolCalls = st.toolCallCount}));
  st.report(run::RunStatusNotice::make(
      run::NoticeKind::TurnContext,
      run::TurnContextPayload{.turn = st.turn, .runIdentity = st.requestTag,
                              .optionByte = st.childFlag()}));
  internal::prepareTurnToolsAndPrompt(st);

  flow = internal::prepareTurnContext(st);
  if (flow != Flow::Go) return flow;

  for (;;) {
    flow = internal::openModelStream(st);
    if (flow != Flow::Go) return flow;
    const internal::StreamOutcome outcome = internal::consumeModelStream(st);
    if (outcome == internal::StreamOutcome::Stop) return Flow::Stop;
    if (outcome == internal::StreamOutcome::Reply) break;
  }

  flow = internal::commitReply(st);
  if (flow != Flow::Go) return flow;
  return internal::runToolPhase(st);
}

}  // namespace

namespace internal {

std::string_view RunState::modelText() const {
  if (!options.modelOverride.empty()) return options.modelOverride;
  if (provider.modelName != nullptr) return provider.modelName(provider.client);
  return {};
}

}  // namespace internal

PriceTable choosePriceTable(std::string_view modelName) noexcept {
  if (containsIgnoringCase(modelName, "opus")) return {15, 75, 18.75, 1.5};
  if (containsIgnoringCase(modelName, "haiku")) return {1, 5, 1.25, 0.1};
  return {3, 15, 3.75, 0.3};
}

double usageCost(const PriceTable& prices, const providers::TokenUsage& usage) noexcept {
  const double input = static_cast<double>(usage.inputTokens) / 1000000.0 * prices.input;
  const double output = static_cast<double>(usage.outputTokens) / 1000000.0 * prices.output;
  const double cacheRead = static_cast<double>(usage.cacheReadTokens) / 1000000.0 * prices.cacheRead;
  const double cacheWrite =
      static_cast<double>(usage.cacheCreationTokens) / 1000000.0 * prices.cacheWrite;
  return input + output + cacheRead + cacheWrite;
}

std::uint32_t turnLimit(std::uint32_t maxTurns, std::uint32_t extraTurns) noexcept {
  const std::uint32_t room = std::numeric_limits<std::uint32_t>::max() - maxTurns;
  return extraTurns > room ? std::numeric_limits<std::uint32_t>::max() : maxTurns + extraTurns;
}

std::expected<run::RunOutcome, Error> runTurnLoop(
    providers::Transcript& transcript, const providers::ProviderRecord& provider,
    std::span<const providers::ToolDefinition> tools, const tools::PermissionContext& permissions,
    const RunOptions& options, const run::UserMessageQueue& queue) {
  std::unique_ptr<RunState> state;
  try {
    state = std::make_unique<RunState>(transcript, provider, tools, permissions, options, queue);
  } catch (const std::bad_alloc&) {
    return std::unexpected(Error::OutOfMemory);
  }
  RunState& st = *state;
  // Each run gets its own tries at the network before WebFetch's offline breaker opens.
  tools::resetWebFetchBreaker();
  try {
    Flow flow = setUp(st);
    if (flow != Flow::Stop) flow = initialise(st);
    while (flow != Flow::Stop) {
      flow = runTurn(st);
      if (flow == Flow::Stop) break;
      // The loop-back: a turn still open is ended here, its lists released, and the limit
      // decides whether another turn begins.
      internal::endTurn(st, kTurnOtherEnd);
      internal::releaseTurn(st);
      if (st.turn >= turnLimit(st.options.maxTurns, st.extraTurns)) {
        flow = internal::stopRun(st, run::StopReason::MaxTurns, st.turn);
      }
    }
  } catch (const std::bad_alloc&) {
    internal::failRun(st, Error::OutOfMemory);
  }
  return internal::finishRun(st);
}

std::expected<std::optional<run::StopReason>, Error> runToolTurnForTesting(
    providers::Transcript& transcript, const providers::ProviderRecord& provider,
    std::span<const providers::ToolDefinition> tools, const tools::PermissionContext& permissions,
    const RunOptions& options, const run::UserMessageQueue& queue) {
  try {
    auto state = std::make_unique<RunState>(transcript, provider, tools, permissions, options, queue);
    RunState& st = *state;
    if (setUp(st) == Flow::Stop) return std::unexpected(st.exit->error.value_or(Error::OutOfMemory));
    startTurnState(st);
    st.localRequestId = st.requestTag;
    st.turnContext = internal::makeToolContext(st);
    const Flow flow = internal::runToolPhase(st);
    std::optional<run::StopReason> stopped;
    if (flow == Flow::Stop) {
      if (st.exit && st.exit->error) {
        internal::releaseTurn(st);
        return std::unexpected(*st.exit->error);
      }
      if (st.exit) stopped = st.exit->outcome.stopReason;
    }
    internal::releaseTurn(st);
    return stopped;
  } catch (const std::bad_alloc&) {
    return std::unexpected(Error::OutOfMemory);
  }
}

}  // namespace engine::loop
