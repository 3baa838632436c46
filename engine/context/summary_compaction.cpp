// Summary compaction. Divisions: texts and helpers; snapshot and commit; the preserved-requests
// section and the prefix rendering; the summary request; summarizeForCompaction.
#include "engine/context/summary_compaction.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <limits>
#include <mutex>
#include <new>
#include <shared_mutex>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "engine/context/estimate_render.h"
#include "engine/context/tool_result_clearing.h"
#include "engine/support/clock.h"
#include "engine/support/file_io.h"
#include "engine/support/logger.h"
#include "engine/support/text.h"

namespace engine::context {

using providers::BlockKind;
using providers::ContentBlock;
using providers::Transcript;
using providers::TranscriptMessage;

const std::string_view kEmbeddedSummaryPrompt =
    "You are performing a CONTEXT CHECKPOINT COMPACTION. Create a handoff summary for another "
    "LLM that will resume the task.\n\nInclude, in this order:\n1. **Original request & intent** "
    "\xE2\x80\x94 the user's original task and every explicit requirement/constraint, stated as "
    "literally as possible. PRESERVE THIS VERBATIM: on a long task this summary may itself be "
    "compacted again and again, so never paraphrase the goal away or let it drift \xE2\x80\x94 "
    "the resuming LLM must know EXACTLY what the user originally asked for.\n2. Current progress "
    "and key decisions made\n3. Important context, constraints, or user preferences\n4. What "
    "remains to be done (clear next steps)\n5. Any critical data, examples, or references needed "
    "to continue\n\nBe concise and structured. The #1 priority is that a long, "
    "repeatedly-compacted task does not lose its original goal through summary-of-summary "
    "drift.\n";

const std::string_view kEmbeddedSummaryPrefix =
    "Another language model started to solve this problem and produced a summary of its thinking "
    "process. You also have access to the state of the tools that were used by that language "
    "model. Use this to build on the work that has already been done and avoid duplicating work. "
    "Here is the summary produced by the other language model, use the information in this "
    "summary to assist with your own analysis:\n";

namespace {

constexpr std::string_view kLogModule = "compact";

std::uint64_t saturatingAdd(std::uint64_t a, std::uint64_t b) noexcept {
  return b > std::numeric_limits<std::uint64_t>::max() - a ? std::numeric_limits<std::uint64_t>::max()
                                                           : a + b;
}

std::uint64_t estimateWith(const CompactionSettings& settings, const Transcript& transcript) {
  if (settings.estimate.use && settings.estimate.function != nullptr) {
    return settings.estimate.function(settings.estimate.context, transcript);
  }
  return estimateTranscriptTokens(transcript);
}

// The live transcript is estimated under its shared lock: other threads may append while the
// run's thread estimates.
std::uint64_t estimateLive(const CompactionSettings& settings, const Transcript& live) {
  std::shared_lock lock(live.lock);
  return estimateWith(settings, live);
}

std::uint64_t liveActiveMessages(const Transcript& live) {
  std::shared_lock lock(live.lock);
  const std::uint64_t count = live.messages.size();
  return live.startIndex >= count ? 0 : count - live.startIndex;
}

bool startsWithRequestMarker(std::string_view text) noexcept {
  const std::size_t first = text.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return false;
  const std::string_view rest = text.substr(first);
  for (std::string_view marker : {"<system-reminder>", "<task-notification>", "<teammate-", "<kg-",
                                  "<context-"}) {
    if (rest.starts_with(marker)) return true;
  }
  return false;
}

bool blocksEqual(const ContentBlock& a, const ContentBlock& b) noexcept {
  if (a.kind != b.kind) return false;
  switch (a.kind) {
    case BlockKind::Text:
    case BlockKind::Thinking:
      return a.first == b.first;
    case BlockKind::ToolUse:
      return a.first == b.first && a.second == b.second && a.third == b.third;
    case BlockKind::ToolResult:
      return a.first == b.first && a.second == b.second && a.isError == b.isError;
    case BlockKind::Image:
    case BlockKind::ReasoningItem:
      return a.first == b.first && a.second == b.second;
  }
  return false;
}

// The fields of a report that every early return shares.
CompactionReport unchangedReport(std::uint64_t before, const Transcript& live, SummaryOutcome outcome) {
  CompactionReport report;
  report.beforeTokens = before;
  report.afterTokens = before;
  report.activeMessages = liveActiveMessages(live);
  report.outcome = outcome;
  return report;
}

}  // namespace

// ---- Helpers ----

bool savingsSufficient(std::uint64_t before, std::uint64_t after, std::uint64_t percent) noexcept {
  if (percent == 0) return true;
  if (after >= before) return false;
  // ceil(before x percent / 100) without overflowing: split before into hundreds and the rest.
  const std::uint64_t rest = before % 100;
  const std::uint64_t needed = saturatingAdd(
      (before / 100) > std::numeric_limits<std::uint64_t>::max() / percent
          ? std::numeric_limits<std::uint64_t>::max()
          : (before / 100) * percent,
      (rest * percent + 99) / 100);
  return before - after >= needed;
}

std::string loadTemplateFile(std::string_view variable, std::string_view embedded) {
  const std::string name(variable);
  const char* path = std::getenv(name.c_str());
  if (path == nullptr || *path == '\0') return std::string(embedded);
  Error failure = Error::FileNotFound;
  support::UniqueFd fd(support::openPosix(path, support::OpenFlags{}));
  if (fd.valid()) {
    std::string bytes;
    char piece[4096];
    for (;;) {
      const ssize_t got = ::read(fd.get(), piece, sizeof piece);
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) {
        failure = Error::ReadFailed;
        break;
      }
      if (got == 0) return bytes;
      if (bytes.size() + static_cast<std::size_t>(got) > kTemplateFileMaxBytes) {
        failure = Error::FileTooLarge;
        break;
      }
      bytes.append(piece, static_cast<std::size_t>(got));
    }
  }
  support::logCallSite(kLogModule, support::LogLevel::Warn,
                       "failed to read {}={}: {}; using embedded template", variable, path,
                       errorName(failure));
  return std::string(embedded);
}

std::string prefixSummary(std::string_view summary) {
  std::string prefix = loadTemplateFile(kCompactSummaryPrefixFileVariable, kEmbeddedSummaryPrefix);
  const std::size_t end = prefix.find_last_not_of(" \t\r\n");
  prefix.resize(end == std::string::npos ? 0 : end + 1);
  prefix += '\n';
  prefix += summary;
  return prefix;
}

std::string summaryRequestText(std::string_view rendering) {
  std::string text(kSummaryRequestHead);
  text += rendering;
  return text;
}

bool messagesEqual(const TranscriptMessage& a, const TranscriptMessage& b) noexcept {
  if (a.assistant != b.assistant || a.blocks.size() != b.blocks.size()) return false;
  for (std::size_t i = 0; i < a.blocks.size(); ++i) {
    if (!blocksEqual(a.blocks[i], b.blocks[i])) return false;
  }
  return true;
}

// ---- Snapshot and commit ----

std::optional<std::size_t> compactionSplitPoint(std::span<const TranscriptMessage> messages,
                                                std::uint64_t keep) noexcept {
  const std::size_t count = messages.size();
  if (count <= keep) return std::nullopt;
  if (keep == 0) return count - 1;
  std::size_t split = count - static_cast<std::size_t>(keep);
  // A kept part must not open with tool results whose calls were summarised away.
  while (split < count) {
    const TranscriptMessage& message = messages[split];
    if (message.assistant || message.blocks.empty() ||
        message.blocks.front().kind != BlockKind::ToolResult) {
      break;
    }
    ++split;
  }
  if (split == count) split = count - 1;
  return split;
}

std::expected<std::unique_ptr<CompactionSnapshot>, Error> snapshotTranscript(const Transcript& live,
                                                                              std::uint64_t keep) {
  try {
    auto snapshot = std::make_unique<CompactionSnapshot>();
    std::shared_lock lock(live.lock);
    snapshot->copy.messages = live.messages;
    snapshot->recordedGeneration = live.generation;
    snapshot->split = compactionSplitPoint(live.messages, keep);
    if (snapshot->split) {
      snapshot->tail.assign(live.messages.begin() + static_cast<std::ptrdiff_t>(*snapshot->split),
                            live.messages.end());
    }
    return snapshot;
  } catch (const std::bad_alloc&) {
    return std::unexpected(Error::OutOfMemory);
  }
}

bool commitCompaction(Transcript& live, CompactionSnapshot& snapshot) {
  std::unique_lock lock(live.lock);
  if (live.generation != snapshot.recordedGeneration || !snapshot.split) return false;
  const std::size_t split = *snapshot.split;
  if (live.messages.size() < split || live.messages.size() - split != snapshot.tail.size()) {
    return false;
  }
  for (std::size_t i = 0; i < snapshot.tail.size(); ++i) {
    if (!messagesEqual(live.messages[split + i], snapshot.tail[i])) return false;
  }
  // The flags belong to the live messages (the turn loop and the trimming keep them); they carry
  // over wherever the snapshot's message is still the same message.
  std::vector<TranscriptMessage>& next = snapshot.copy.messages;
  const bool sameCount = next.size() == live.messages.size();
  for (std::size_t i = 0; i < next.size(); ++i) {
    TranscriptMessage& message = next[i];
    const bool same = sameCount && messagesEqual(message, live.messages[i]);
    message.flag = same && live.messages[i].flag;
    for (std::size_t b = 0; b < message.blocks.size(); ++b) {
      ContentBlock& block = message.blocks[b];
      if (block.kind != BlockKind::ToolResult) continue;
      block.textOnly = same && live.messages[i].blocks[b].textOnly;
    }
  }
  live.messages = std::move(next);
  next.clear();
  live.summary = std::move(snapshot.copy.summary);
  snapshot.copy.summary.clear();
  live.startIndex = snapshot.copy.startIndex;
  live.usageAnchor = providers::UsageAnchor{};
  ++live.generation;
  ++live.compactionCount;
  return true;
}

// ---- Preserved requests and the prefix rendering ----

namespace {

struct Candidate {
  std::string_view text;
  std::size_t index = 0;
  bool truncated = false;
};

void appendItem(std::string& out, const Candidate& candidate) {
  fmt::format_to(std::back_inserter(out), "\n[{}] ", candidate.index + 1);
  out += candidate.text;
  if (candidate.truncated) out += kPreservedTruncatedMark;
  out += '\n';
}

Candidate cutTo(Candidate candidate, std::uint64_t tokens) {
  const std::uint64_t bytes = tokens > std::numeric_limits<std::uint64_t>::max() / 3
                                  ? std::numeric_limits<std::uint64_t>::max()
                                  : tokens * 3;
  candidate.text = support::truncateUtf8(
      candidate.text, static_cast<std::size_t>(std::min<std::uint64_t>(bytes, candidate.text.size())));
  candidate.truncated = true;
  return candidate;
}

}  // namespace

std::string preservedRequestsSection(std::span<const TranscriptMessage> prefix, std::uint64_t budget) {
  std::uint64_t total = 0;
  for (const TranscriptMessage& message : prefix) {
    for (const ContentBlock& block : message.blocks) {
      if (block.kind == BlockKind::Text) total = saturatingAdd(total, estimateTextTokens(block.first));
      if (block.kind == BlockKind::ToolUse) total = saturatingAdd(total, estimateTextTokens(block.third));
      if (block.kind == BlockKind::ToolResult) {
        total = saturatingAdd(total, estimateTextTokens(block.second));
      }
    }
  }
  budget = std::min(budget, total / 4);
  if (budget <= 63) return {};

  std::vector<Candidate> candidates;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    if (prefix[i].assistant) continue;
    for (const ContentBlock& block : prefix[i].blocks) {
      if (block.kind != BlockKind::Text) continue;
      if (!block.first.empty() && !startsWithRequestMarker(block.first)) {
        candidates.push_back(Candidate{block.first, i, false});
      }
      break;
    }
  }
  if (candidates.empty()) return {};

  // The first request is the task itself: always kept, cut only when it alone is very large.
  Candidate first = candidates.front();
  const std::uint64_t firstCap = std::min<std::uint64_t>(budget, 4000);
  if (estimateTextTokens(first.text) > firstCap) first = cutTo(first, firstCap);
  const std::uint64_t firstTokens = estimateTextTokens(first.text);

  // Then the newest requests, walking back towards the second, while the budget lasts.
  std::vector<Candidate> recent;
  if (candidates.size() > 1 && firstTokens < budget) {
    std::uint64_t remaining = budget - firstTokens;
    for (std::size_t i = candidates.size() - 1; i >= 1; --i) {
      const std::uint64_t tokens = estimateTextTokens(candidates[i].text);
      if (tokens <= remaining) {
        recent.push_back(candidates[i]);
        remaining -= tokens;
        if (remaining == 0) break;
      } else {
        if (remaining >= 200) recent.push_back(cutTo(candidates[i], remaining));
        break;
      }
      if (i == 1) break;
    }
  }

  std::string section(kPreservedRequestsHead);
  appendItem(section, first);
  for (auto it = recent.rbegin(); it != recent.rend(); ++it) appendItem(section, *it);
  return section;
}

std::string renderCompactionPrefix(std::span<const TranscriptMessage> prefix) {
  std::string out;
  for (const TranscriptMessage& message : prefix) {
    out += message.assistant ? "Assistant: " : "User: ";
    for (const ContentBlock& block : message.blocks) {
      switch (block.kind) {
        case BlockKind::Text:
          out += block.first;
          break;
        case BlockKind::ToolUse:
          out += "[tool ";
          out += block.second;
          out += ']';
          break;
        case BlockKind::ToolResult: {
          out += "[result: ";
          out += support::truncateUtf8(support::sanitizeUtf8(block.second), kRenderedResultMaxBytes);
          out += ']';
          break;
        }
        case BlockKind::Image:
          out += "[image ";
          out += block.first;
          out += ']';
          break;
        case BlockKind::Thinking:
        case BlockKind::ReasoningItem:
          break;
      }
    }
    out += '\n';
  }
  return out;
}

std::uint64_t estimateSnapshotRequest(void* context, const Transcript& transcript) {
  const auto* captured = static_cast<const SnapshotEstimateContext*>(context);
  return estimateRequestTokens(*captured->provider, transcript, captured->parts, captured->model);
}

// ---- The summary request ----

namespace {

enum class PhaseEnd : std::uint8_t { Text, Fallback, Aborted };

struct SummaryPhase {
  PhaseEnd end = PhaseEnd::Fallback;
  std::string text;
  providers::TokenUsage usage{};
};

void addUsage(providers::TokenUsage& sum, const providers::TokenUsage& add) noexcept {
  sum.inputTokens = saturatingAdd(sum.inputTokens, add.inputTokens);
  sum.outputTokens = saturatingAdd(sum.outputTokens, add.outputTokens);
  sum.cacheReadTokens = saturatingAdd(sum.cacheReadTokens, add.cacheReadTokens);
  sum.cacheCreationTokens = saturatingAdd(sum.cacheCreationTokens, add.cacheCreationTokens);
}

bool abortedBy(Error error, const support::AbortFlag* abortFlag) noexcept {
  return error == Error::Aborted || support::abortRequested(abortFlag);
}

// Streams the summary of the rendered prefix. No lock of the live transcript is held here.
SummaryPhase requestSummary(const providers::ProviderRecord& provider,
                            const support::AbortFlag* abortFlag, std::string_view model,
                            std::string_view rendering) {
  SummaryPhase phase;
  if (support::abortRequested(abortFlag)) {
    phase.end = PhaseEnd::Aborted;
    return phase;
  }
  std::vector<TranscriptMessage> request(1);
  request[0].blocks.push_back(ContentBlock::text(summaryRequestText(rendering)));
  const std::string system = loadTemplateFile(kCompactPromptFileVariable, kEmbeddedSummaryPrompt);

  providers::StreamRequestArgs args;
  args.messages = request;
  args.system = system;
  args.abortFlag = abortFlag;
  args.modelOverride = model;
  if (provider.streamRequest == nullptr) {
    support::logCallSite(kLogModule, support::LogLevel::Warn,
                         "summary stream failed: {} (falling back to keep-recent)",
                         errorName(Error::NotImplemented));
    return phase;
  }
  providers::ModelStreamResult opened = provider.streamRequest(provider.client, args);
  if (!opened) {
    if (abortedBy(opened.error(), abortFlag)) {
      phase.end = PhaseEnd::Aborted;
    } else {
      support::logCallSite(kLogModule, support::LogLevel::Warn,
                           "summary stream failed: {} (falling back to keep-recent)",
                           errorName(opened.error()));
    }
    return phase;
  }
  providers::ModelStream& stream = *opened;
  for (;;) {
    providers::StreamEventResult next = stream.nextEvent();
    if (!next) {
      if (abortedBy(next.error(), abortFlag)) {
        phase.end = PhaseEnd::Aborted;
      } else {
        support::logCallSite(kLogModule, support::LogLevel::Warn,
                             "summary stream read failed: {} (falling back to keep-recent)",
                             errorName(next.error()));
        phase.end = PhaseEnd::Fallback;
      }
      phase.text.clear();
      stream.close();
      return phase;
    }
    if (!next->has_value()) break;
    const providers::StreamEvent& event = **next;
    if (const auto* piece = std::get_if<providers::TextPiece>(&event.payload)) {
      phase.text += piece->text;
    } else if (const auto* usage = std::get_if<providers::TokenUsage>(&event.payload)) {
      addUsage(phase.usage, *usage);
    }
    if (support::abortRequested(abortFlag)) {
      phase.end = PhaseEnd::Aborted;
      phase.text.clear();
      stream.close();
      return phase;
    }
  }
  // A body that ended before its family's end of answer carries only part of a summary, which
  // would stand in for the dropped messages as if it were whole: fall back instead.
  if (stream.cutShort()) {
    support::logCallSite(kLogModule, support::LogLevel::Warn,
                         "summary stream was cut off before its end (falling back to keep-recent)");
    phase.text.clear();
    phase.end = PhaseEnd::Fallback;
    stream.close();
    return phase;
  }
  stream.close();
  // An empty model text falls back silently.
  phase.end = phase.text.empty() ? PhaseEnd::Fallback : PhaseEnd::Text;
  return phase;
}

}  // namespace

// ---- summarizeForCompaction ----

namespace {

CompactionReport summarize(Transcript& live, const providers::ProviderRecord& provider,
                           const support::AbortFlag* abortFlag, const CompactionSettings& settings) {
  const std::uint64_t before = estimateLive(settings, live);
  if (support::abortRequested(abortFlag)) return unchangedReport(before, live, SummaryOutcome::Aborted);

  // Pre-check: would dropping the prefix save enough, with room for the summary itself?
  std::uint64_t precheck = before;
  if (settings.minimumSavingsPercent != 0) {
    auto probe = snapshotTranscript(live, settings.keepCount);
    if (!probe) {
      CompactionReport report = unchangedReport(before, live, SummaryOutcome::NoChange);
      report.error = probe.error();
      return report;
    }
    CompactionSnapshot& snap = **probe;
    if (!snap.split || *snap.split == 0) return unchangedReport(before, live, SummaryOutcome::NoChange);
    snap.copy.startIndex = *snap.split;
    snap.copy.usageAnchor = providers::UsageAnchor{};
    ++snap.copy.generation;
    precheck = estimateWith(settings, snap.copy);
    const std::uint64_t expected = saturatingAdd(precheck, settings.summaryReserve);
    if (settings.minimumSavingsPercent > 100 || before == 0 || expected >= before ||
        !savingsSufficient(before, expected, settings.minimumSavingsPercent)) {
      return unchangedReport(before, live, SummaryOutcome::NoChange);
    }
  }

  auto working = snapshotTranscript(live, settings.keepCount);
  if (!working) {
    CompactionReport report = unchangedReport(before, live, SummaryOutcome::NoChange);
    report.error = working.error();
    return report;
  }
  CompactionSnapshot& snapshot = **working;
  if (settings.approval.present && settings.approval.function != nullptr &&
      !settings.approval.function(settings.approval.context)) {
    return unchangedReport(before, live, SummaryOutcome::Aborted);
  }
  if (!snapshot.split || *snapshot.split == 0) {
    return unchangedReport(before, live, SummaryOutcome::NoChange);
  }
  const std::size_t split = *snapshot.split;
  const std::span<const TranscriptMessage> prefix(snapshot.copy.messages.data(), split);

  // The summary phase: the live transcript is not locked from here to the commit.
  const Int128 started = support::monotonicNanos();
  SummaryPhase phase = requestSummary(provider, abortFlag, settings.model, renderCompactionPrefix(prefix));
  const std::uint64_t elapsedMs = elapsedMsSince(started);

  CompactionReport report;
  report.beforeTokens = before;
  report.usage = phase.usage;
  report.elapsedMs = elapsedMs;
  report.attempted = true;

  std::string summary;
  bool haveSummary = false;
  if (phase.end == PhaseEnd::Aborted) {
    report.summaryStatus = SummaryStatus::Aborted;
  } else {
    const std::string section = settings.preservedRequestsBudget != 0
                                    ? preservedRequestsSection(prefix, settings.preservedRequestsBudget)
                                    : std::string();
    if (phase.end == PhaseEnd::Text) {
      summary = prefixSummary(phase.text);
      if (settings.anchorText) summary += *settings.anchorText;
      summary += section;
      haveSummary = true;
      report.summaryStatus = SummaryStatus::Success;
    } else {
      if (!section.empty()) {
        summary = std::string(kFallbackSummaryHead) + section;
        if (settings.anchorText) summary += *settings.anchorText;
        haveSummary = true;
      }
      report.summaryStatus = SummaryStatus::Degraded;
    }
  }

  // The commit as it would be: the prefix leaves the active part, the summary stands for it.
  snapshot.copy.startIndex = split;
  snapshot.copy.summary = std::move(summary);
  snapshot.copy.usageAnchor = providers::UsageAnchor{};
  ++snapshot.copy.generation;

  const auto abortedReport = [&] {
    CompactionReport aborted = report;
    aborted.afterTokens = before;
    aborted.dropped = 0;
    aborted.activeMessages = liveActiveMessages(live);
    aborted.summaryTokens = 0;
    aborted.outcome = SummaryOutcome::Aborted;
    return aborted;
  };
  if (phase.end == PhaseEnd::Aborted || support::abortRequested(abortFlag)) return abortedReport();

  std::uint64_t after = estimateWith(settings, snapshot.copy);
  report.summaryTokens = after > precheck ? after - precheck : 0;
  if (haveSummary && !savingsSufficient(before, after, settings.minimumSavingsPercent)) {
    report.afterTokens = before;
    report.activeMessages = liveActiveMessages(live);
    report.outcome = SummaryOutcome::NoChange;
    return report;
  }
  if (support::abortRequested(abortFlag)) return abortedReport();

  if (settings.pressureCheck && after > settings.pressureThreshold) {
    const TrimStats cleared = clearOldToolResults(snapshot.copy, 0);
    if (cleared.resultsCleared != 0) {
      after = estimateWith(settings, snapshot.copy);
      report.pressure = true;
    }
  }

  if (settings.commit.present && settings.commit.function != nullptr) {
    switch (settings.commit.function(settings.commit.context, live, snapshot, abortFlag)) {
      case CommitCallbackResult::Committed:
        break;
      case CommitCallbackResult::Aborted:
        return abortedReport();
      case CommitCallbackResult::Conflict:
        report.afterTokens = before;
        report.activeMessages = liveActiveMessages(live);
        report.error = Error::ConcurrentMutation;
        return report;
    }
  } else {
    if (support::abortRequested(abortFlag)) return abortedReport();
    if (!commitCompaction(live, snapshot)) {
      report.afterTokens = before;
      report.activeMessages = liveActiveMessages(live);
      report.error = Error::ConcurrentMutation;
      return report;
    }
  }

  report.afterTokens = after;
  report.dropped = split;
  report.activeMessages = liveActiveMessages(live);
  report.outcome = report.summaryStatus == SummaryStatus::Degraded ? SummaryOutcome::Degraded
                                                                   : SummaryOutcome::Compacted;
  return report;
}

}  // namespace

CompactionReport summarizeForCompaction(Transcript& transcript, const providers::ProviderRecord& provider,
                                        const support::AbortFlag* abortFlag,
                                        const CompactionSettings& settings) {
  try {
    return summarize(transcript, provider, abortFlag, settings);
  } catch (const std::bad_alloc&) {
    // Every change of the live transcript happens in the commit, after the last allocation that
    // can fail, so the transcript is as it was.
    CompactionReport report;
    report.error = Error::OutOfMemory;
    return report;
  }
}

}  // namespace engine::context
