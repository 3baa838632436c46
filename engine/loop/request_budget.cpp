// Keeping each request inside the model's context window and the run's limits: once per turn
// the two compaction chances, the turn-start line and the turn's tool context with its byte
// budgets; before every attempt the image wire cap, the repaired message list and, for paid
// requests, the estimate and the run host's admission; after the stream opened the delivered
// marks; and the recovery after a refusal for size.
#include <algorithm>
#include <limits>
#include <mutex>
#include <unordered_set>

#include <fmt/format.h>

#include "engine/context/compaction_driver.h"
#include "engine/context/estimate_render.h"
#include "engine/context/repair.h"
#include "engine/context/token_estimate.h"
#include "engine/context/tool_result_clearing.h"
#include "engine/loop/internal/run_state.h"
#include "engine/loop/request_images.h"
#include "engine/providers/image_result.h"
#include "engine/support/logger.h"
#include "engine/tools/core/projection_pass.h"
#include "engine/tools/hooks/hook_runner.h"

namespace engine::loop::internal {
namespace {

using support::LogLevel;

// Compares against the room left above a, because a + b itself could wrap. With a ten below the
// maximum, b = 10 still adds exactly and b = 11 is clamped.
std::uint64_t addSaturating(std::uint64_t a, std::uint64_t b) noexcept {
  return b > std::numeric_limits<std::uint64_t>::max() - a ? std::numeric_limits<std::uint64_t>::max()
                                                            : a + b;
}

// Turns empty text into "absent". The view still points at the caller's text, which has to outlive
// it.
std::optional<std::string_view> nonEmpty(std::string_view text) {
  if (text.empty()) return std::nullopt;
  return text;
}

// Asks the host before a summary request is paid for. Unlike repairAndAdmit it prefers the
// callback without an estimate, and passes a default estimate if only the other exists. With
// neither callback the summary is refused.
bool admitSummaryRequest(void* context) {
  const auto& st = *static_cast<const RunState*>(context);
  if (st.options.admitRequest) return st.options.admitRequest();
  if (st.options.admitRequestWithEstimate) {
    return st.options.admitRequestWithEstimate(AdmissionEstimate{});
  }
  return false;
}

// A compaction the abort flag interrupted, or one that could not bring the request under the
// blocking limit, ends the run.
Flow compactionStop(RunState& st, context::CompactionOutcome outcome, std::uint32_t turns) {
  if (outcome == context::CompactionOutcome::Aborted) return stopRun(st, abortStopReason(st), turns);
  if (outcome == context::CompactionOutcome::Failed) {
    return stopRun(st, run::StopReason::ApiError, turns);
  }
  return Flow::Go;
}

}  // namespace

// A model override is used only if the provider can answer per model; otherwise the provider's
// general figure stands in. The result is 0 when there is no callback to ask.
std::uint32_t contextWindowTokens(const RunState& st) {
  const providers::ProviderRecord& p = st.provider;
  if (!st.options.modelOverride.empty() && p.contextWindowFor != nullptr) {
    return p.contextWindowFor(p.client, st.options.modelOverride);
  }
  return p.contextWindow != nullptr ? p.contextWindow(p.client) : 0;
}

// Chooses its source like contextWindowTokens; a 0 from here goes into the admission estimate
// unchanged.
std::uint32_t maxOutputTokens(const RunState& st) {
  const providers::ProviderRecord& p = st.provider;
  if (!st.options.modelOverride.empty() && p.maxOutputTokensFor != nullptr) {
    return p.maxOutputTokensFor(p.client, st.options.modelOverride);
  }
  return p.maxOutputTokens != nullptr ? p.maxOutputTokens(p.client) : 0;
}

// With an override and a per-model callback, that answer is final, even if the general one would
// differ. No callback counts as no image support.
bool imageInputCapability(const RunState& st) {
  const providers::ProviderRecord& p = st.provider;
  if (!st.options.modelOverride.empty() && p.supportsCapabilityFor != nullptr) {
    return p.supportsCapabilityFor(p.client, providers::kCapabilityImageInput,
                                   st.options.modelOverride);
  }
  return p.supportsCapability != nullptr &&
         p.supportsCapability(p.client, providers::kCapabilityImageInput);
}

// The result is full of pointers and views into st, so it must be used while st stays in place;
// the callers pass it straight to the compaction or recovery call.
context::CompactionInputs compactionInputs(RunState& st, std::string_view cause) {
  context::CompactionInputs in;
  in.transcript = &st.transcript;
  in.provider = &st.provider;
  in.request.system = st.turnSystemPrompt ? nonEmpty(*st.turnSystemPrompt) : std::nullopt;
  in.request.leading = nonEmpty(st.options.leadingUserText);
  // The pending input counts only on the first turn. repairAndAdmit applies the same condition, so
  // both look at the same request.
  if (st.turn <= 1) in.request.trailing = nonEmpty(st.options.pendingInputText);
  if (!st.turnTools.empty()) in.request.tools = st.turnTools;
  in.model = nonEmpty(st.options.modelOverride);
  in.autoThresholdBound = st.options.autoCompactBound;
  in.defaultKeep = st.options.compactionKeep;
  in.cause = cause;
  in.statusReporter = st.queue;
  in.runTag = st.options.runTag;
  in.notice = context::NoticeContext{.runIdentity = st.requestTag,
                                     .turn = static_cast<std::int32_t>(st.turn),
                                     .optionByte = st.childFlag()};
  in.warned = &st.contextWarned;
  if (const tools::HookConfig* hooks = st.permissions.hooks; hooks != nullptr) {
    in.preCompactHooks = hooks->preCompact;
    in.postCompactHooks = hooks->postCompact;
  }
  in.workingDirectory = st.options.workingDirectory;
  in.summaryReserve = &st.summaryReserve;
  if (tools::SessionTaskList* list = st.options.toolContext.taskList; list != nullptr) {
    // The source is created once and kept in st because the inputs hold only a pointer to it; a
    // local object would be gone when the compaction reads it.
    if (!st.taskSource) st.taskSource.emplace(*list);
    in.taskSource = &*st.taskSource;
  }
  // Only paid runs set an approval. Its context is this RunState, which admitSummaryRequest casts
  // back.
  if (st.options.paidRequest) {
    in.approval = context::ApprovalCallback{.context = &st, .function = admitSummaryRequest,
                                            .present = true};
  }
  in.abortFlag = st.abortFlag();
  return in;
}

// Starts from a copy of the host's context and overlays what belongs to this run and turn. The
// window is asked for again on each call, so the byte budgets follow the model in use.
tools::ToolContext makeToolContext(RunState& st) {
  tools::ToolContext context = st.options.toolContext;
  if (!st.options.workingDirectory.empty()) context.workingDirectory = st.options.workingDirectory;
  const std::uint32_t window = contextWindowTokens(st);
  context.resultBudgetBytes = static_cast<std::size_t>(tools::perResultBudget(window));
  context.turnBudgetBytes = static_cast<std::size_t>(tools::turnResultBudget(window));
  context.providerToolResultImages = imageInputCapability(st);
  context.runProvider = &st.provider;
  context.abortFlag = st.abortFlag();
  // A pointer, not a copy, so a tool that looks after an abort sees the reason as it stands then.
  context.abortCause = st.options.abortSignal != nullptr ? &st.options.abortSignal->reason : nullptr;
  context.hostSeenLedger = st.hostSeenLedger.get();
  if (context.activeModelName.empty()) context.activeModelName = std::string(st.modelText());

  // The provider source of child runs: the host's own, else (for a run that is not itself a
  // child) clients made from the parent's configuration.
  if (st.options.hasChildProviderSource && st.options.childProviderSource) {
    context.childRunProviderFactory = st.options.childProviderSource;
  } else if (!st.options.childRun && st.options.parentProviderConfig != nullptr) {
    providers::ChildProviderConfig* config = st.options.parentProviderConfig;
    // Captures only the pointer, so the parent's configuration must outlive every use of the
    // factory.
    context.childRunProviderFactory = [config] { return providers::providerForChildRun(*config); };
  }

  // Progress reporters run on whatever thread runs the tool; the queue synchronises itself.
  const run::UserMessageQueue queue = st.queue;
  const run::RunTag tag = st.options.runTag;
  const bool childRun = st.options.childRun;
  const std::uint8_t mode = st.options.toolNoticeMode;
  // A run that is not a child always reports its searches; a child does so only in mode 1 or 2.
  // Otherwise the callback from the host's context stays as it was.
  if (mode == 1 || mode == 2 || !childRun) {
    context.reportSearchProgress = [queue, tag](std::uint64_t first, std::uint64_t second,
                                                bool found, std::string_view query,
                                                std::uint64_t count) {
      // A status line of at most 192 bytes; a query too long for one is shown alone.
      constexpr std::size_t kSearchStatusBytes = 192;
      std::string status = found ? fmt::format("Found {} results for \"{}\"", count, query)
                                 : fmt::format("Searching: {}", query);
      // The limit is in bytes and includes the prefix: a 185-byte query makes "Searching: " plus
      // query 196 bytes, over 192, so the query is sent without its prefix.
      if (status.size() > kSearchStatusBytes) status = std::string(query);
      queue.report(tag, run::RunStatusNotice::make(
                            run::NoticeKind::SearchProgress,
                            run::SearchProgressPayload{.word0 = first, .word1 = second,
                                                       .status = status}));
    };
  }
  // For child runs, both forwarders keep what the host's context already held.
  if (!childRun) {
    context.forwardAgentEventA = [queue, tag](std::string_view event) {
      queue.report(tag, run::RunStatusNotice::make(run::NoticeKind::AgentEventA,
                                                   run::AgentEventPayload{.event = event, .reporterIdentity = {}}));
    };
    context.forwardAgentEventB = [queue, tag](std::string_view event) {
      queue.report(tag, run::RunStatusNotice::make(run::NoticeKind::AgentEventB,
                                                   run::AgentEventPayload{.event = event, .reporterIdentity = {}}));
    };
  }
  return context;
}

Flow prepareTurnContext(RunState& st) {
  // Turns count from 1 and this one has sent nothing yet, so a stop here reports one turn fewer. A
  // turn of 0 would wrap.
  const std::uint32_t completed = st.turn - 1;
  context::CompactionOutcome first = context::CompactionOutcome::NotNeeded;
  // A new name is not enough: going from a 200000-token window to 100000 counts, while an equal or
  // larger window does not.
  const bool switchedToSmallerWindow =
      st.options.compactOnModelSwitch && st.provider.modelName != nullptr &&
      st.provider.modelName(st.provider.client) != st.options.previousModelName &&
      st.options.previousContextWindow > st.options.currentContextWindow;
  if (st.turn == 1 && switchedToSmallerWindow) {
    first = context::compactContext(
        compactionInputs(st, "pre_sampling_previous_model_smaller_window"));
    if (Flow stop = compactionStop(st, first, completed); stop != Flow::Go) return stop;
  }
  // Skipped only when the first compaction ran and changed nothing, since a second look would meet
  // the same transcript. The initial value NotNeeded lets ordinary turns through.
  if (first != context::CompactionOutcome::NoChange) {
    const context::CompactionOutcome second =
        context::compactContext(compactionInputs(st, "pre_sampling_pending_turn_threshold"));
    if (Flow stop = compactionStop(st, second, completed); stop != Flow::Go) return stop;
  }

  std::size_t messageCount = 0;
  {
    // The count is taken under the shared lock and the log line is written after its release.
    std::shared_lock guard(st.transcript.lock);
    messageCount = st.transcript.messages.size();
  }
  support::logCallSite("agent", LogLevel::Info, "turn {}/{} starting (msgs={})", st.turn,
                       turnLimit(st.options.maxTurns, st.extraTurns), messageCount);
  // Recovery may shrink the transcript as often as it had messages when the turn began.
  st.recovery.max = std::max<std::uint64_t>(1, messageCount);
  st.turnContext = makeToolContext(st);
  return Flow::Go;
}

// The loop:: qualifier reaches the transcript-level function of the enclosing namespace, which
// this wrapper's name would otherwise hide. Its result is not used.
void applyImageWireCap(RunState& st) {
  (void)loop::applyImageWireCap(st.transcript, st.options.imageWireCapBytes);
}

// Runs before every attempt, so a retry after recovery gets a list built from the shortened
// transcript and is admitted anew.
Flow repairAndAdmit(RunState& st) {
  const std::uint32_t completed = st.turn - 1;
  auto list = context::repairTranscript(
      st.transcript, nonEmpty(st.options.leadingUserText),
      st.turn <= 1 ? nonEmpty(st.options.pendingInputText) : std::nullopt);
  if (!list) return failRun(st, list.error());
  // Stored before the unpaid exit, because unpaid requests need the repaired list too.
  st.requestMessages = std::move(*list);
  if (!st.options.paidRequest) return Flow::Go;

  // Starts at the maximum so that a request that can't be rendered is shown to the host as the
  // most expensive one, not as a cheap one.
  std::uint64_t estimate = std::numeric_limits<std::uint64_t>::max();
  auto body = context::renderRequestForTokenEstimate(
      st.provider, st.requestMessages->messages,
      st.turnSystemPrompt ? nonEmpty(*st.turnSystemPrompt) : std::nullopt,
      st.turnTools.empty() ? std::nullopt
                           : std::optional<std::span<const providers::ToolDefinition>>(st.turnTools),
      nonEmpty(st.options.modelOverride));
  if (body) {
    const std::uint64_t text = addSaturating(context::estimateTextTokens(body->body), body->imageAllowance);
    // The check against half the maximum comes first, since doubling a larger value would wrap.
    const std::uint64_t doubled = text > std::numeric_limits<std::uint64_t>::max() / 2
                                      ? std::numeric_limits<std::uint64_t>::max()
                                      : 2 * text;
    // Half the body's bytes, rounded up. With an estimate of 3000 tokens and a 20001-byte body,
    // doubling gives 6000 and this gives 10001; the larger plus 4096 makes 14097.
    const std::uint64_t halfBytes = body->body.size() / 2 + body->body.size() % 2;
    estimate = addSaturating(std::max(doubled, halfBytes), 4096);
  }
  bool admitted = false;
  // The callback that takes the estimate has priority; the plain one is asked only when it is
  // absent, so the host is never asked twice for one attempt.
  if (st.options.admitRequestWithEstimate) {
    admitted = st.options.admitRequestWithEstimate(
        AdmissionEstimate{.estimatedInputTokens = estimate, .maxOutputTokens = maxOutputTokens(st)});
  } else if (st.options.admitRequest) {
    admitted = st.options.admitRequest();
  }
  // A paid request that nobody can admit is refused: spending without a check is what the
  // paid flag exists to prevent.
  if (!admitted) return stopRun(st, run::StopReason::Budget, completed);
  return Flow::Go;
}

void markDeliveredImages(RunState& st, std::span<const std::string> omitted) {
  loop::markDeliveredImages(st.transcript, omitted);
}

// Uses the same inputs as the regular compactions, including the paid approval, and adds the
// numbers the server gave. The result tells the caller whether recovery succeeded.
bool recoverFromContextRefusal(RunState& st, const providers::ContextWindowDetails& details) {
  context::RecoveryInputs in;
  in.compaction = compactionInputs(st, context::kRecoveryCompactionCause);
  in.server = context::serverContextNumbers(details);
  // Points at the counter kept in st, so attempts add up across calls; prepareTurnContext must
  // have set its maximum for this turn first.
  in.attempts = &st.recovery;
  in.turn = st.turn;
  return context::recoverContextWindow(in);
}

}  // namespace engine::loop::internal
