/*
 * Turns a provider's refusal of an oversized prompt into a smaller next request, or reports that
 * none can be made. The refusal's figures and a local estimate yield a cap; the cap goes into the
 * shared store, the budget is computed from that store, and the refused size is written to the
 * transcript as its anchor. Only then is the history shrunk, by compaction first and by trimming
 * second. The trim and anchor helpers take the transcript's lock themselves and must be called
 * without it, while learnContextCap relies on its caller for the caps lock.
 */
#include "engine/context/context_recovery.h"

#include <algorithm>
#include <limits>
#include <mutex>
#include <shared_mutex>
#include <string>

#include "engine/context/context_budget.h"
#include "engine/context/token_estimate.h"
#include "engine/run/run_status.h"
#include "engine/support/logger.h"

namespace engine::context {
namespace {

using support::LogLevel;
using support::logCallSite;

constexpr std::string_view kModule = "agent";

// Clamps where a plain cast would wrap: 2^40 becomes 4294967295, not 0.
std::uint32_t saturateU32(std::uint64_t v) noexcept {
  return v > std::numeric_limits<std::uint32_t>::max() ? std::numeric_limits<std::uint32_t>::max()
                                                       : static_cast<std::uint32_t>(v);
}

// The operands are unsigned, so a bare subtraction would wrap to a huge limit; 1000 less 4000
// gives 0 here.
std::uint64_t lessFloor(std::uint64_t a, std::uint64_t b) noexcept { return a > b ? a - b : 0; }

// A value for the log line: the number, or "null".
std::string orNull(std::optional<std::uint64_t> v) {
  return v ? fmt::format("{}", *v) : std::string("null");
}

// The anchor when it is usable: present and covering no more messages than there are.
std::optional<std::uint64_t> usableAnchor(const providers::Transcript& transcript) {
  std::shared_lock lock(transcript.lock);
  const providers::UsageAnchor& a = transcript.usageAnchor;
  // An anchor that counts more messages than exist describes another state of the transcript.
  // Equal counts are usable, such as 14 of 14.
  if (!a.present || a.messageCount > transcript.messages.size()) return std::nullopt;
  return a.tokens;
}

void clearAnchor(providers::Transcript& transcript) {
  std::unique_lock lock(transcript.lock);
  transcript.usageAnchor = providers::UsageAnchor{};
}

// An empty model stands for the provider's own.
std::optional<std::string_view> modelArg(const std::string& model) {
  if (model.empty()) return std::nullopt;
  return std::string_view(model);
}

// Dereferences both pointers, so recoverContextWindow must have done its null check first.
std::uint64_t estimate(const CompactionInputs& c, const std::string& model) {
  return estimateRequestTokens(*c.provider, *c.transcript, c.request, modelArg(model));
}

// When `trimmed` is false, only `activeBefore` has been filled in.
struct TrimResult {
  bool trimmed = false;
  std::uint64_t activeBefore = 0;
  std::uint64_t activeAfter = 0;
  std::uint64_t dropped = 0;
};

// Moves the active start past the oldest active message, and past every tool-result message
// that would then lead the conversation without its tool use (while two messages remain).
TrimResult trimOldest(providers::Transcript& transcript) {
  std::unique_lock lock(transcript.lock);
  TrimResult r;
  const std::uint64_t count = transcript.messages.size();
  // A start index past the end is pulled back to the end; otherwise `count - start` would wrap.
  const std::uint64_t start = std::min(transcript.startIndex, count);
  r.activeBefore = count - start;
  // Dropping the only active message would leave nothing to send. This return comes before the
  // start, generation or anchor is touched.
  if (r.activeBefore < 2) return r;
  std::uint64_t next = start + 1;
  // The bound keeps at least one message active. With [tool use, tool result, text, text], `next`
  // begins at 1, passes the result and stops at 2, so two messages are dropped.
  while (count - next >= 2) {
    const providers::TranscriptMessage& first = transcript.messages[next];
    // Only the first block decides, and the empty check has to come before `front()`.
    if (first.assistant || first.blocks.empty() ||
        first.blocks.front().kind != providers::BlockKind::ToolResult) {
      break;
    }
    ++next;
  }
  transcript.startIndex = next;
  // Start, generation and anchor change under one lock, so no reader holding it sees the new start
  // with an anchor that still counts the dropped messages.
  ++transcript.generation;
  transcript.usageAnchor = providers::UsageAnchor{};
  r.trimmed = true;
  r.dropped = next - start;
  r.activeAfter = count - next;
  return r;
}

}  // namespace

std::uint32_t recoveryContextGeneration(const RecoveryAttempts& attempts) noexcept {
  return saturateU32(attempts.count);
}

ServerContextNumbers serverContextNumbers(const providers::ContextWindowDetails& details) noexcept {
  return ServerContextNumbers{.statedInputLimit = details.statedLimit,
                              .statedTotalLimit = details.contextLength,
                              .statedInputTokens = details.inputTokens,
                              .statedTotalTokens = details.requestedTokens,
                              .requestedOutputTokens = details.completionTokens};
}

RecoveryCapChoice chooseRecoveryCap(const ServerContextNumbers& numbers,
                                    std::uint64_t outputAllowance,
                                    std::uint64_t observedSize) noexcept {
  RecoveryCapChoice c;
  // The same output part is taken from both totals, which keeps limit and actual comparable: with
  // an allowance of 8192, 200000 becomes 191808 and 230000 becomes 221808.
  const std::uint64_t outputPart = numbers.requestedOutputTokens.value_or(outputAllowance);
  if (numbers.statedInputLimit) {
    c.serverLimit = numbers.statedInputLimit;
  } else if (numbers.statedTotalLimit) {
    c.serverLimit = lessFloor(*numbers.statedTotalLimit, outputPart);
  }
  if (numbers.statedInputTokens) {
    c.serverActual = numbers.statedInputTokens;
  } else if (numbers.statedTotalTokens) {
    c.serverActual = lessFloor(*numbers.statedTotalTokens, outputPart);
  }
  // Tests whether a limit is present, not whether it is positive. A total of 1000 less 4000 gives
  // a limit of 0, which stays a server answer with cap 0 and does not fall back to the observed
  // size.
  if (c.serverLimit) {
    c.cap = *c.serverLimit;
    c.source = ContextCapSource::ServerMessage;
  } else {
    c.cap = observedSize;
    c.source = ContextCapSource::Observed;
  }
  return c;
}

std::string_view capLearnOutcomeWord(CapLearnOutcome outcome) noexcept {
  switch (outcome) {
    case CapLearnOutcome::Inserted:
      return "inserted";
    case CapLearnOutcome::Tightened:
      return "tightened";
    case CapLearnOutcome::Replaced:
      return "replaced";
    case CapLearnOutcome::Unchanged:
      return "unchanged";
    case CapLearnOutcome::RejectedKey:
      return "rejected_key";
  }
  return "unchanged";
}

CapLearnOutcome learnContextCap(ContextCapTable& table, std::string_view endpoint,
                                std::string_view model, std::uint64_t cap, ContextCapSource source,
                                std::int64_t nowMs) {
  if (cap == 0) return CapLearnOutcome::Unchanged;
  // The entry is changed in place through this pointer, so the caller's lock has to cover the
  // whole call.
  ContextCapEntry* entry = lookupContextCap(table, endpoint, model);
  CapLearnOutcome outcome = CapLearnOutcome::Unchanged;
  if (entry == nullptr) {
    entry = insertContextCap(table, endpoint, model);
    if (entry == nullptr) return CapLearnOutcome::RejectedKey;
    outcome = CapLearnOutcome::Inserted;
  } else if (source == ContextCapSource::Observed) {
    // A refused size only shows that the window is smaller than that, so an observation may lower
    // a cap but not raise it: after 150000, 140000 tightens and 160000 is ignored. This holds for
    // server-stated entries too.
    if (cap >= entry->inputCap) return CapLearnOutcome::Unchanged;
    outcome = CapLearnOutcome::Tightened;
  } else {
    // A stated limit replaces the entry in either direction. The source is compared as well, so an
    // observed 140000 followed by a stated 140000 still counts as replaced.
    if (entry->inputCap == cap && entry->source == ContextCapSource::ServerMessage) {
      return CapLearnOutcome::Unchanged;
    }
    outcome = CapLearnOutcome::Replaced;
  }
  // Every unchanged case has returned by now, so the file is written only after a real change. The
  // save's result is not used; the outcome describes the table.
  entry->inputCap = cap;
  entry->source = source;
  entry->learnedAtMs = nowMs;
  (void)saveContextCaps(table);
  return outcome;
}

bool recoverContextWindow(const RecoveryInputs& inputs) {
  const CompactionInputs& c = inputs.compaction;
  RecoveryAttempts& attempts = *inputs.attempts;
  // 1. Count the attempt at once, so an early return still uses it up.
  attempts.count += 1;
  // The count already includes this attempt: with a maximum of 1, the first passes and the second
  // stops here, before anything is learned.
  if (attempts.count > attempts.max) {
    logCallSite(kModule, LogLevel::Error, "context-window recovery exhausted turn={} attempts={}",
                inputs.turn, attempts.count);
    return false;
  }
  if (c.transcript == nullptr || c.provider == nullptr) return false;
  providers::Transcript& transcript = *c.transcript;
  const providers::ProviderRecord& provider = *c.provider;
  ContextCapStore& caps = inputs.caps != nullptr ? *inputs.caps : processContextCaps();

  // 2. The key and the output allowance.
  std::string model;
  // A model given by the caller wins over the provider's, even when it is empty.
  if (c.model) {
    model.assign(*c.model);
  } else if (provider.modelName != nullptr) {
    model.assign(provider.modelName(provider.client));
  }
  const std::string endpoint(providerEndpoint(provider));
  std::uint64_t outputAllowance = 0;
  // With neither callback the allowance stays 0, and a stated total limit is then used whole.
  if (provider.maxOutputTokensFor != nullptr && !model.empty()) {
    outputAllowance = provider.maxOutputTokensFor(provider.client, model);
  } else if (provider.maxOutputTokens != nullptr) {
    outputAllowance = provider.maxOutputTokens(provider.client);
  }

  // 3.-6. What the refusal says about the size that does not fit.
  const std::optional<std::uint64_t> anchor = usableAnchor(transcript);
  const std::uint64_t localEstimate = estimate(c, model);
  const RecoveryCapChoice choice =
      chooseRecoveryCap(inputs.server, outputAllowance, anchor.value_or(localEstimate));

  // 7. Learn, under the caps lock only.
  CapLearnOutcome learned = CapLearnOutcome::Unchanged;
  if (choice.cap != 0) {
    // The guard ends with this block, before the budget call receives the same store.
    std::lock_guard guard(caps.lock);
    loadContextCaps(caps.table);
    learned = learnContextCap(caps.table, endpoint, model, choice.cap, choice.source,
                              contextCapNowMs());
  }

  // 8.-9. The budget with the new cap, and the line that explains the recovery.
  const ContextBudget budget =
      computeContextBudget(provider, modelArg(model), std::nullopt, localEstimate, caps).budget;
  // Tests match these fields in order, so a change here needs one there.
  logCallSite(kModule, LogLevel::Warn,
              "context window exceeded turn={} attempt={} model={} server_limit={} "
              "server_actual={} input_cap={} cap_source={} learn={} anchor={} local_estimate={} "
              "catalog_effective={} effective={} auto_threshold={}",
              inputs.turn, attempts.count, model, orNull(choice.serverLimit),
              orNull(choice.serverActual), choice.cap, contextCapSourceWord(choice.source),
              capLearnOutcomeWord(learned), orNull(anchor), localEstimate,
              budget.catalog_effective, budget.effective_window, budget.auto_compact_threshold);

  // 10. The next estimate starts at least at the size that was refused.
  {
    // The 1 keeps the asserted size above zero when the cap is 0 and no actual size was stated.
    // With cap 200000 and actual 210345, the anchor is 210345.
    std::unique_lock lock(transcript.lock);
    transcript.usageAnchor = providers::UsageAnchor{
        .tokens = std::max<std::uint64_t>({choice.cap, choice.serverActual.value_or(0), 1}),
        .messageCount = transcript.messages.size(),
        .present = true};
  }

  // 11. One forced compaction per turn.
  if (!attempts.compactionTried) {
    // Set before the call, so a compaction that changes nothing is not repeated by the next
    // recovery of the turn.
    attempts.compactionTried = true;
    CompactionInputs forced = c;
    forced.cause = kRecoveryCompactionCause;
    forced.force = true;
    switch (compactContext(forced)) {
      case CompactionOutcome::Compacted:
        return true;
      // No trim follows an abort or failure, and the anchor asserted above stays in place.
      case CompactionOutcome::Aborted:
      case CompactionOutcome::Failed:
        return false;
      case CompactionOutcome::NotNeeded:
      case CompactionOutcome::NoChange:
        break;
    }
  }

  // 12. Drop the oldest active messages.
  clearAnchor(transcript);
  // Both token figures are taken with no anchor present, here and after the trim, so they are
  // measured alike.
  const std::uint64_t beforeTokens = estimate(c, model);
  const TrimResult trim = trimOldest(transcript);
  if (!trim.trimmed) {
    logCallSite(kModule, LogLevel::Error, "context-window recovery impossible turn={} active_msgs={}",
                inputs.turn, trim.activeBefore);
    return false;
  }
  const std::uint64_t afterTokens = estimate(c, model);
  logCallSite(kModule, LogLevel::Warn,
              "context-window recovery trim: dropped={} active_msgs={}->{} before_tokens={} "
              "after_tokens={} attempt={}",
              trim.dropped, trim.activeBefore, trim.activeAfter, beforeTokens, afterTokens,
              attempts.count);
  c.statusReporter.report(
      c.runTag, run::RunStatusNotice::make(
                    run::NoticeKind::CompactionReport,
                    run::CompactionPayload{.loopField0 = beforeTokens,
                                            .loopField1 = afterTokens,
                                            .cause = kRecoveryTrimCause,
                                            .dropped = saturateU32(trim.dropped),
                                            .kept = saturateU32(trim.activeAfter)}));
  return true;
}

}  // namespace engine::context
