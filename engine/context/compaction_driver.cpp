// The compaction driver. Divisions: small helpers and the overrides; the task anchor; the
// notices; compactContext in its phases (estimate and warn, microcompact, summary compaction,
// blocking check).
#include "engine/context/compaction_driver.h"

#include <algorithm>
#include <cstdlib>
#include <limits>
#include <mutex>
#include <new>
#include <shared_mutex>
#include <string>

#include <fmt/format.h>

#include "engine/context/context_budget.h"
#include "engine/context/context_trim.h"
#include "engine/context/summary_compaction.h"
#include "engine/context/tool_result_clearing.h"
#include "engine/support/clock.h"
#include "engine/support/logger.h"
#include "engine/support/text.h"
#include "engine/tools/hooks/tool_hooks.h"

namespace engine::context {

using providers::Transcript;

namespace {

// Brings a transcript back under its token limits in escalating steps and tells the caller how
// that ended. Driver::run estimates the request size, may warn, then clears and trims old tool
// results, then asks for a summary, and last checks the blocking limit, where a final clearing is
// tried. The steps share tokens_, budget_ and outcome_, so a step that shrinks the transcript must
// refresh the first two before the next one compares them. Transcript locks are held only for
// short reads and writes here, not across hooks or the summary call. The free functions supply the
// overrides, the thresholds and the task text carried into the compaction.
constexpr std::string_view kLogModule = "agent";
constexpr std::string_view kMicrocompactName = "stale_tool_result_microcompact";
constexpr std::uint64_t kMinTrimLimit = 8192;
constexpr std::uint64_t kMaxTrimLimit = 65536;

// Caps instead of wrapping, so 5,000,000,000 becomes 4,294,967,295 in a notice and not a small,
// misleading number.
std::uint32_t saturateU32(std::uint64_t value) noexcept {
  return value > std::numeric_limits<std::uint32_t>::max() ? std::numeric_limits<std::uint32_t>::max()
                                                           : static_cast<std::uint32_t>(value);
}

}  // namespace

std::string_view compactionOutcomeName(CompactionOutcome outcome) noexcept {
  switch (outcome) {
    case CompactionOutcome::NotNeeded:
      return "not_needed";
    case CompactionOutcome::Compacted:
      return "compacted";
    case CompactionOutcome::NoChange:
      return "no_change";
    case CompactionOutcome::Aborted:
      return "aborted";
    case CompactionOutcome::Failed:
      return "failed";
  }
  // Reached only by a value outside the enumerators, since each of them returns above.
  return "unknown";
}

// Reads a positive number from the environment; unset, malformed and zero all give nullopt, so
// callers fall back to their default. "+1_000" loses its sign and separator and gives 1000, while
// "1__0", "_5" and a lone "+" are refused.
std::optional<std::uint64_t> readCompactOverride(std::string_view variable) {
  const std::string name(variable);
  const char* raw = std::getenv(name.c_str());
  if (raw == nullptr) return std::nullopt;
  std::string_view text(raw);
  if (text.starts_with('+')) text.remove_prefix(1);
  // "_" is accepted between digits only, as a digit-group separator.
  if (text.empty() || text.front() == '_' || text.back() == '_') return std::nullopt;
  std::string digits;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '_') {
      // i is at least 1 here, because a leading "_" was refused above, so text[i - 1] stays in
      // range.
      if (text[i - 1] == '_') return std::nullopt;
      continue;
    }
    digits += text[i];
  }
  auto value = support::parseUnsignedDecimal(digits);
  if (!value || *value == 0) return std::nullopt;
  return *value;
}

CompactionThresholds compactionThresholds(std::uint64_t autoCompactThreshold,
                                          std::uint64_t warningThreshold,
                                          std::optional<std::uint64_t> forcedAt) noexcept {
  // A forced value sets both thresholds alike. That leaves no token count above one and not above
  // the other, so Driver::microcompact never acts under an override.
  if (forcedAt && *forcedAt != 0) return CompactionThresholds{*forcedAt, *forcedAt};
  // The floor goes on the auto threshold first; the second one is then capped by it, so
  // microcompact can't exceed autoCompact. With a floor below them all, 100,000 and 80,000 stay as
  // they are, while a warning of 120,000 is cut to 100,000.
  const std::uint64_t a = std::max(autoCompactThreshold, kCompactionThresholdFloor);
  const std::uint64_t m = std::max(kCompactionThresholdFloor, std::min(warningThreshold, a));
  return CompactionThresholds{a, m};
}

std::uint64_t elapsedMsSince(Int128 startNanos) noexcept {
  const Int128 now = support::monotonicNanos();
  // A clock reading of 0, or a start later than now, counts as no time passed, so the difference
  // below can't be negative.
  if (now == 0 || startNanos > now) return 0;
  const Int128 ms = (now - startNanos) / 1000000;
  return ms > static_cast<Int128>(std::numeric_limits<std::uint64_t>::max())
             ? std::numeric_limits<std::uint64_t>::max()
             : static_cast<std::uint64_t>(ms);
}

std::string postCompactHookPayload(std::string_view cause, std::string_view summary) {
  return tools::postCompactPayload(cause, summary);
}

// Adds text to the summary under the exclusive lock, after a blank line if a summary exists. The
// caller must not hold the transcript lock.
void appendSummaryNote(Transcript& transcript, std::string_view text) {
  if (text.empty()) return;
  std::unique_lock lock(transcript.lock);
  try {
    // Built aside first, so a failed allocation leaves the old summary in place.
    std::string joined;
    if (!transcript.summary.empty()) {
      joined.reserve(transcript.summary.size() + 2 + text.size());
      joined += transcript.summary;
      joined += "\n\n";
    }
    joined += text;
    transcript.summary = std::move(joined);
    // Comes after the move, so a failed allocation changes neither the summary nor the generation.
    ++transcript.generation;
  } catch (const std::bad_alloc&) {
  }
}

// ---- Task anchor ----

void writeTaskIdList(std::string& out, std::span<const InProgressTask> entries, std::size_t first,
                     std::size_t last) {
  // Lists the ids of entries [first, last) from the end backwards, at most 10, and then counts the
  // rest. For first = 3 and last = 16 it writes entries 15 down to 6 and says that 3 newer ones
  // are left out. That wording relies on entries being ordered newest first.
  last = std::min(last, entries.size());
  if (first >= last) return;
  const std::size_t count = last - first;
  const std::size_t listed = std::min<std::size_t>(count, 10);
  for (std::size_t n = 0; n < listed; ++n) {
    if (n != 0) out += "、";
    out += entries[last - 1 - n].id;
  }
  if (count > 10) fmt::format_to(std::back_inserter(out), "(另有 {} 个较新的未列出)", count - 10);
}

// Builds the task reminder from up to three groups, and gives an empty string for no tasks. With 6
// entries of which only the last is claimed elsewhere, entries 0 to 2 appear with subjects, 4 and
// 3 as ids of earlier tasks, and 5 under the tasks of others.
std::string taskAnchorText(std::span<const InProgressTask> entries) {
  if (entries.empty()) return {};
  // own is the index of the first task claimed elsewhere, or the size if there is none. Everything
  // from that index on is treated as claimed elsewhere, so the caller has to put its own tasks
  // first.
  std::size_t own = entries.size();
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (entries[i].claimedElsewhere) {
      own = i;
      break;
    }
  }
  std::string text;
  text.reserve(182);
  text += "\n\n## Active tasks(compact 任务锚)";
  if (own > 0) {
    text += "\n";
    for (std::size_t i = 0; i < std::min<std::size_t>(own, 3); ++i) {
      fmt::format_to(std::back_inserter(text), "- {} {}\n", entries[i].id, entries[i].subject);
    }
    text += "继续推进以上进行中的任务;完成后用 TaskUpdate(status=completed)闭合,不要遗忘。";
  }
  // The first three own tasks are already written in full, so this group needs a fourth.
  if (own >= 4) {
    text += "\n更早置为进行中、仍未闭合的任务:";
    writeTaskIdList(text, entries, 3, own);
    text += "。已被后续工作完成的用 TaskUpdate 标 completed;被取代或放弃的标 deleted(kg-* 任务标 "
            "failed 并写明原因);仍需继续的保留。";
  }
  if (own < entries.size()) {
    text += "\n其它会话或队友认领、已过租约期的任务:";
    writeTaskIdList(text, entries, own, entries.size());
    text += "。这些任务由其它会话或队友认领,已超过租约期(2 小时)未再认领,可能已无人在做。确认后先用 "
            "TaskUpdate(status=in_progress)重新认领,再按需处理;不要直接关闭或删除。";
  }
  return text;
}

// ---- compactContext ----

namespace {

// One call's fixed inputs and running state.
class Driver {
 public:
  // Dereferences both pointers and keeps a reference to the inputs, so compactContext checks for
  // null first and the inputs must outlive the driver.
  explicit Driver(const CompactionInputs& in)
      : in_(in), transcript_(*in.transcript), provider_(*in.provider) {}

  CompactionOutcome run();

 private:
  // Takes the shared lock itself, so it must be called with the transcript lock released.
  std::uint64_t estimate() const {
    std::shared_lock lock(transcript_.lock);
    return estimateRequestTokens(provider_, transcript_, in_.request, in_.model);
  }
  ContextBudget budgetFor(std::uint64_t tokens) const {
    return computeContextBudget(provider_, in_.model, in_.autoThresholdBound, tokens).budget;
  }
  // Counts messages from startIndex on: 40 messages with a start of 30 give 10. The comparison
  // keeps the unsigned subtraction from wrapping when the start is at or past the end.
  std::uint64_t activeMessages() const {
    std::shared_lock lock(transcript_.lock);
    const std::uint64_t count = transcript_.messages.size();
    return transcript_.startIndex >= count ? 0 : count - transcript_.startIndex;
  }
  // The per-result byte cap of the trimming: an eighth of the window, within 8 KiB and 64 KiB.
  std::uint64_t trimLimit() const {
    // Stays 0 when the provider offers neither lookup, and the clamp then yields the 8 KiB
    // minimum. A window of 200,000 gives 25,000, and one of 1,000,000 gives 125,000, capped to
    // 65,536.
    std::uint64_t window = 0;
    if (in_.model && provider_.contextWindowFor != nullptr) {
      window = provider_.contextWindowFor(provider_.client, *in_.model);
    } else if (provider_.contextWindow != nullptr) {
      window = provider_.contextWindow(provider_.client);
    }
    return std::clamp<std::uint64_t>(window / 8, kMinTrimLimit, kMaxTrimLimit);
  }
  // keep applies only to the clearing; the trimming that follows uses trimLimit whatever keep is.
  // The sum of both tells callers whether anything changed.
  TrimStats clearAndTrim(std::size_t keep) {
    TrimStats stats = clearOldToolResults(transcript_, keep);
    stats += trimContextForTurn(transcript_, trimLimit());
    return stats;
  }

  void report(const run::RunStatusNotice& notice) const { in_.statusReporter.report(in_.runTag, notice); }
  // Adds cleared and trimmed results without overflow: the second term is limited to the room the
  // first leaves below the 32-bit maximum. The message count is read when the notice is built, so
  // after the trimming.
  void reportMicrocompact(const TrimStats& stats) const {
    report(run::RunStatusNotice::make(
        run::NoticeKind::Microcompact,
        run::MicrocompactPayload{.name = kMicrocompactName,
                                  .bytesBefore = stats.bytesBefore,
                                  .bytesAfter = stats.bytesAfter,
                                  .cause = in_.cause,
                                  .resultsChanged = saturateU32(stats.resultsCleared) +
                                                    std::min(saturateU32(stats.resultsTrimmed),
                                                             std::numeric_limits<std::uint32_t>::max() -
                                                                 saturateU32(stats.resultsCleared)),
                                  .activeMessages = saturateU32(activeMessages())}));
  }
  // Measures from started_, so it may be called only after summaryCompaction has set it. Each
  // return after the CompactionStarted notice calls this first, which pairs the two notices.
  void reportFinished(std::string_view result) const {
    report(run::RunStatusNotice::make(
        run::NoticeKind::CompactionFinished,
        run::CompactionFinishedPayload{.elapsedMs = elapsedMsSince(started_),
                                        .result = result,
                                        .cause = in_.cause,
                                        .turn = in_.notice.turn,
                                        .runIdentity = in_.notice.runIdentity,
                                        .optionByte = in_.notice.optionByte}));
  }

  void warnOnce();
  void microcompact();
  // Empty: go on to the blocking check; otherwise return this outcome.
  std::optional<CompactionOutcome> summaryCompaction();
  CompactionOutcome blockingCheck();
  void runPreCompactHooks();
  std::string anchorText();

  const CompactionInputs& in_;
  Transcript& transcript_;
  const providers::ProviderRecord& provider_;
  // The current estimate. budget_ is derived from it, so the two are always updated together;
  // blockingCheck reads the count from budget_.
  std::uint64_t tokens_ = 0;
  ContextBudget budget_{};
  // Set once in run and not recomputed when budget_ changes later.
  CompactionThresholds thresholds_{};
  // The result so far: it becomes Compacted once a step has changed the transcript, and is what
  // run returns if the context then fits.
  CompactionOutcome outcome_ = CompactionOutcome::NotNeeded;
  Int128 started_ = 0;
};

// Warns when the estimate has reached the warning threshold but neither of the higher limits. With
// 80,000, 100,000 and 120,000 as limits, 85,000 warns and 100,000 doesn't. The flag belongs to the
// caller and so lasts across calls; a null flag turns the warning off. The limits come from
// budget_, so a forced threshold has no effect here.
void Driver::warnOnce() {
  if (in_.warned == nullptr || *in_.warned) return;
  if (tokens_ >= budget_.blocking_limit || tokens_ >= budget_.auto_compact_threshold ||
      tokens_ < budget_.warning_threshold) {
    return;
  }
  *in_.warned = true;
  report(run::RunStatusNotice::make(
      run::NoticeKind::ContextWarning,
      run::ContextWarningPayload{.usedTokens = tokens_,
                                  .contextWindow = budget_.warning_threshold,
                                  .autoCompactThreshold = budget_.auto_compact_threshold,
                                  .blockingThreshold = budget_.blocking_limit,
                                  .level = "medium"}));
}

void Driver::microcompact() {
  // Acts above the microcompact threshold up to and including the auto threshold. At exactly the
  // auto threshold it therefore runs first and may save the summary, since run compares the new
  // estimate afterwards. A forced call goes straight to the summary.
  if (in_.force || tokens_ <= thresholds_.microcompact || tokens_ > thresholds_.autoCompact) return;
  const TrimStats stats = clearAndTrim(kMicrocompactKeepResults);
  // With nothing cleared or trimmed, the estimate still holds and outcome_ stays NotNeeded.
  if (stats.resultsCleared == 0 && stats.resultsTrimmed == 0) return;
  outcome_ = CompactionOutcome::Compacted;
  support::logCallSite(kLogModule, support::LogLevel::Info,
                       "microcompact: cleared={} truncated={} old tool_results bytes={}->{} "
                       "keep_recent_results={} threshold={} cause={}",
                       stats.resultsCleared, stats.resultsTrimmed, stats.bytesBefore,
                       stats.bytesAfter, kMicrocompactKeepResults, thresholds_.microcompact,
                       in_.cause);
  reportMicrocompact(stats);
  tokens_ = estimate();
  budget_ = budgetFor(tokens_);
}

// Running out of memory while the payload is built or the hooks run is swallowed, so it doesn't
// stop the compaction.
void Driver::runPreCompactHooks() {
  if (in_.preCompactHooks.empty()) return;
  try {
    const std::string payload = tools::preCompactPayload(in_.cause, activeMessages(), tokens_);
    // PreCompact is advisory: what the hooks return is not used.
    (void)tools::runLifecycleHooks(in_.preCompactHooks, "PreCompact", payload,
                                   in_.workingDirectory);
  } catch (const std::bad_alloc&) {
  }
}

std::string Driver::anchorText() {
  // No source, a failed listing and an empty list all mean no anchor; none of them is an error for
  // the compaction.
  if (in_.taskSource == nullptr) return {};
  auto tasks = in_.taskSource->listInProgressTasks();
  if (!tasks || tasks->empty()) return {};
  try {
    return taskAnchorText(*tasks);
  } catch (const std::bad_alloc&) {
    return {};  // the compaction goes on without an anchor
  }
}

std::string_view summaryStatusWord(SummaryStatus status) noexcept {
  switch (status) {
    case SummaryStatus::Success:
      return "success";
    case SummaryStatus::Degraded:
      return "degraded";
    case SummaryStatus::Aborted:
      return "aborted";
  }
  return "success";
}

// Replaces old messages by a summary. A filled result ends run at once, without the blocking
// check; nullopt follows only a successful or degraded compaction.
std::optional<CompactionOutcome> Driver::summaryCompaction() {
  // Runs before the tests below, so the hooks are called even when there turns out to be nothing
  // to drop.
  runPreCompactHooks();
  // The environment override wins over defaultKeep. It can't ask for 0, because
  // readCompactOverride treats zero as unset.
  const std::uint64_t keep = readCompactOverride(kForceCompactKeepVariable).value_or(in_.defaultKeep);
  {
    // This block ends the shared lock before the anchor is fetched and the summary is requested.
    std::shared_lock lock(transcript_.lock);
    // With 8 messages and keep = 10 there is nothing to drop. outcome_ is returned as a filled
    // optional, so run stops here, and no started notice has been sent.
    if (transcript_.messages.size() <= keep) return outcome_;
    const auto split = compactionSplitPoint(transcript_.messages, keep);
    // A split at or before startIndex would drop only messages that are already outside the active
    // range.
    if (!split || *split <= transcript_.startIndex) return outcome_;
  }
  const std::string anchor = anchorText();

  // The clock starts after the hooks and the task listing, so the reported time leaves them out.
  started_ = support::monotonicNanos();
  report(run::RunStatusNotice::make(
      run::NoticeKind::CompactionStarted,
      run::CompactionStartedPayload{.cause = in_.cause,
                                     .turn = in_.notice.turn,
                                     .runIdentity = in_.notice.runIdentity,
                                     .optionByte = in_.notice.optionByte}));

  // settings.estimate keeps a pointer to this local, so it has to live until
  // summarizeForCompaction returns.
  SnapshotEstimateContext estimateContext{.provider = &provider_, .parts = in_.request, .model = in_.model};
  CompactionSettings settings;
  settings.keepCount = keep;
  // The summary model comes first, then the request's model, then an empty name.
  settings.model = in_.summaryModel ? *in_.summaryModel : in_.model.value_or(std::string_view{});
  if (!anchor.empty()) settings.anchorText = anchor;
  settings.estimate = EstimateCallback{.context = &estimateContext, .function = estimateSnapshotRequest, .use = true};
  settings.minimumSavingsPercent = kMinimumSavingsPercent;
  // The reserve is used and updated only when no separate summary model is set and the caller
  // supplies a counter; otherwise 0 is passed on and the counter is left alone.
  const bool trackReserve = !in_.summaryModel && in_.summaryReserve != nullptr;
  settings.summaryReserve = trackReserve ? *in_.summaryReserve : 0;
  settings.approval = in_.approval;
  settings.pressureCheck = true;
  settings.pressureThreshold = thresholds_.autoCompact;
  settings.preservedRequestsBudget = kPreservedRequestsBudgetTokens;

  const CompactionReport result = summarizeForCompaction(transcript_, provider_, in_.abortFlag, settings);

  if (result.error) {
    support::logCallSite(kLogModule, support::LogLevel::Warn, "auto-compact kernel failed: {}",
                         errorName(*result.error));
    reportFinished("api_error");
    return CompactionOutcome::Failed;
  }
  const providers::TokenUsage& usage = result.usage;
  // Sent before the outcome is looked at, so tokens spent on a summary that is then aborted or
  // discarded are still reported.
  if (usage.inputTokens != 0 || usage.outputTokens != 0 || usage.cacheReadTokens != 0 ||
      usage.cacheCreationTokens != 0) {
    report(run::RunStatusNotice::make(
        run::NoticeKind::Usage,
        run::UsagePayload{{usage.inputTokens, usage.outputTokens, usage.cacheReadTokens,
                            usage.cacheCreationTokens}}));
  }
  if (result.attempted) {
    report(run::RunStatusNotice::make(
        run::NoticeKind::SummaryRequestFinished,
        run::SummaryRequestFinishedPayload{.elapsedMs = result.elapsedMs,
                                            .status = summaryStatusWord(result.summaryStatus),
                                            .cause = in_.cause,
                                            .turn = in_.notice.turn,
                                            .runIdentity = in_.notice.runIdentity,
                                            .optionByte = in_.notice.optionByte}));
  }

  switch (result.outcome) {
    case SummaryOutcome::Aborted:
      reportFinished("aborted");
      return CompactionOutcome::Aborted;
    case SummaryOutcome::NoChange: {
      std::uint64_t reserve = in_.summaryReserve != nullptr ? *in_.summaryReserve : 0;
      if (trackReserve && result.attempted) {
        // Keeps the largest summary size seen: a reserve of 1,000 and a summary of 1,800 give
        // 1,800, and a later one of 1,200 leaves it there. The next call passes the value to the
        // summary step as summaryReserve.
        reserve = std::max(reserve, result.summaryTokens);
        *in_.summaryReserve = reserve;
      }
      support::logCallSite(kLogModule, support::LogLevel::Warn,
                           "auto-compact skipped: summary savings below {}% before_tokens={} "
                           "after_tokens={} summary_reserve_tokens={} paid_request={} cause={}",
                           kMinimumSavingsPercent, result.beforeTokens, result.afterTokens, reserve,
                           result.attempted, in_.cause);
      reportFinished("no_change");
      return CompactionOutcome::NoChange;
    }
    // A degraded summary also shortened the transcript, so it takes the same path and differs only
    // in the words logged and reported.
    case SummaryOutcome::Compacted:
    case SummaryOutcome::Degraded:
      break;
  }

  // A compaction that went through ends the series of rejected summaries, so the reserve starts
  // again from 0.
  if (trackReserve) *in_.summaryReserve = 0;
  if (!in_.postCompactHooks.empty()) {
    try {
      std::string summary;
      {
        // The summary is copied in this inner block so that the shared lock is gone before the
        // hooks run and before appendSummaryNote takes the exclusive one; holding it there would
        // deadlock.
        std::shared_lock lock(transcript_.lock);
        summary = transcript_.summary;
      }
      const std::string payload = postCompactHookPayload(in_.cause, summary);
      const auto added = tools::runLifecycleHooks(in_.postCompactHooks, "PostCompact", payload,
                                                  in_.workingDirectory);
      if (added && !added->empty()) appendSummaryNote(transcript_, *added);
    } catch (const std::bad_alloc&) {
    }
  }
  // Pressure outranks a degraded result. The word goes to the log only; the notices carry
  // in_.cause.
  const std::string_view causeWord = result.pressure ? std::string_view("tool_result_pressure")
                                     : result.outcome == SummaryOutcome::Degraded
                                         ? std::string_view("summary_fallback")
                                         : in_.cause;
  support::logCallSite(kLogModule, support::LogLevel::Info,
                       "auto-compact: dropped {} old messages kept={} threshold={} "
                       "before_tokens={} after_tokens={} cause={}",
                       result.dropped, result.activeMessages, thresholds_.autoCompact,
                       result.beforeTokens, result.afterTokens, causeWord);
  report(run::RunStatusNotice::make(
      run::NoticeKind::CompactionReport,
      run::CompactionPayload{.loopField0 = result.beforeTokens,
                              .loopField1 = result.afterTokens,
                              .cause = in_.cause,
                              .dropped = saturateU32(result.dropped),
                              .kept = saturateU32(result.activeMessages)}));
  // Takes over the size measured by the summary step, so blockingCheck judges the compacted
  // transcript.
  tokens_ = result.afterTokens;
  budget_ = budgetFor(tokens_);
  reportFinished(result.outcome == SummaryOutcome::Degraded ? "degraded" : "compacted");
  outcome_ = CompactionOutcome::Compacted;
  return std::nullopt;
}

// The last gate before the caller goes on. Take a blocking limit of 180,000 and an estimate of
// 190,000: if clearing brings it to 170,000 the result is Compacted, at 185,000 it is Failed,
// unless the call was forced.
CompactionOutcome Driver::blockingCheck() {
  if (budget_.current_tokens < budget_.blocking_limit) return outcome_;
  // Zero means that no recent results are held back, unlike in microcompact, because the request
  // is already at the limit.
  const TrimStats stats = clearAndTrim(0);
  if (stats.resultsCleared != 0 || stats.resultsTrimmed != 0) {
    outcome_ = CompactionOutcome::Compacted;
    const std::uint64_t before = tokens_;
    tokens_ = estimate();
    budget_ = budgetFor(tokens_);
    support::logCallSite(kLogModule, support::LogLevel::Warn,
                         "blocking-limit recovery microcompact: bytes={}->{} before_tokens={} "
                         "after_tokens={} cause={}",
                         stats.bytesBefore, stats.bytesAfter, before, tokens_, in_.cause);
    reportMicrocompact(stats);
    if (budget_.current_tokens < budget_.blocking_limit) return CompactionOutcome::Compacted;
  }
  // A forced call that has shortened the transcript in any step counts as done, even if the
  // estimate is still at or over the limit.
  if (in_.force && outcome_ == CompactionOutcome::Compacted) return CompactionOutcome::Compacted;
  support::logCallSite(kLogModule, support::LogLevel::Error,
                       "context blocking limit reached: tokens={} blocking_limit={} raw_window={} "
                       "effective_window={} cause={}",
                       tokens_, budget_.blocking_limit, budget_.raw_window,
                       budget_.effective_window, in_.cause);
  return CompactionOutcome::Failed;
}

// The order matters: the budget feeds the warning and the thresholds, and microcompact needs both
// and may lower tokens_ before the comparison that decides on the summary.
CompactionOutcome Driver::run() {
  tokens_ = estimate();
  budget_ = budgetFor(tokens_);
  warnOnce();
  thresholds_ = compactionThresholds(budget_.auto_compact_threshold, budget_.warning_threshold,
                                     readCompactOverride(kForceCompactAtVariable));
  microcompact();
  if (in_.force || tokens_ >= thresholds_.autoCompact) {
    if (auto finished = summaryCompaction()) return *finished;
  }
  return blockingCheck();
}

}  // namespace

CompactionOutcome compactContext(const CompactionInputs& inputs) {
  // Checked before a Driver exists, because its constructor dereferences both; this failure sends
  // no notice.
  if (inputs.transcript == nullptr || inputs.provider == nullptr) return CompactionOutcome::Failed;
  Driver driver(inputs);
  return driver.run();
}

}  // namespace engine::context
