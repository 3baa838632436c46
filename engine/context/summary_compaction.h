// Summary compaction: the older part of a transcript replaced by a model-written summary.
//
// summarizeForCompaction works on a private deep copy of the transcript (a snapshot), so the
// live transcript stays usable while the model writes. It asks the model for a summary of every
// message before the split point (falling back to the user's own requests, verbatim, when the
// model gives nothing), and commits with a compare-and-swap: the live transcript must still be
// exactly what the snapshot saw (same generation, same kept tail), else the commit is refused
// with ConcurrentMutation and the work is discarded. Messages are never deleted: a commit moves
// the active start to the split point and sets the summary text.
//
// Templates: QUARNIKS_COMPACT_PROMPT_FILE and QUARNIKS_COMPACT_SUMMARY_PREFIX_FILE name files
// that replace the embedded summary prompt and summary prefix; a file that cannot be read (or
// is larger than 128 KiB) is logged (module "compact") and the embedded text is used.
//
// Threads: runs on the caller's thread. The live transcript's lock is held only while the
// snapshot is taken and while the commit is checked and applied, never during the summary
// request; the abort flag may be raised from any thread and is read before the request, after
// every stream event and before the commit. An abort never changes the live transcript.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/context/compaction_driver.h"
#include "engine/context/token_estimate.h"
#include "engine/providers/provider_client.h"
#include "engine/providers/stream_event.h"
#include "engine/providers/transcript.h"
#include "engine/support/abort_flag.h"
#include "engine/support/errors.h"

namespace engine::context {

// ---- Texts ----

// The system prompt of the summary request (862 bytes).
extern const std::string_view kEmbeddedSummaryPrompt;
// What stands before the model's summary in the stored summary text (400 bytes).
extern const std::string_view kEmbeddedSummaryPrefix;
inline constexpr std::string_view kSummaryRequestHead = "Summarize this conversation for compaction:\n\n";
inline constexpr std::string_view kFallbackSummaryHead =
    "Earlier conversation was compacted without a model summary. Only the user's own requests "
    "survive, verbatim:";
inline constexpr std::string_view kPreservedRequestsHead =
    "\n\n## User requests preserved verbatim through compaction\n";
inline constexpr std::string_view kPreservedTruncatedMark = " \xE2\x80\xA6[truncated]";
inline constexpr std::string_view kCompactPromptFileVariable = "QUARNIKS_COMPACT_PROMPT_FILE";
inline constexpr std::string_view kCompactSummaryPrefixFileVariable =
    "QUARNIKS_COMPACT_SUMMARY_PREFIX_FILE";
inline constexpr std::size_t kTemplateFileMaxBytes = 131072;
// A tool result is shown to the summarising model cut to this many bytes.
inline constexpr std::size_t kRenderedResultMaxBytes = 500;

// ---- Settings and report ----

// The estimate of a whole request for a given transcript. Not in use: estimateTranscriptTokens.
struct EstimateCallback {
  void* context = nullptr;
  std::uint64_t (*function)(void* context, const providers::Transcript& transcript) = nullptr;
  bool use = false;
};

struct CompactionSnapshot;

enum class CommitCallbackResult : std::uint8_t { Committed = 0, Aborted = 1, Conflict = 2 };

// Replaces the built-in commit (the facade's explicit compaction brings its own).
struct CommitCallback {
  void* context = nullptr;
  CommitCallbackResult (*function)(void* context, providers::Transcript& live,
                                   CompactionSnapshot& snapshot,
                                   const support::AbortFlag* abortFlag) = nullptr;
  bool present = false;
};

struct CompactionSettings {
  // Newest messages that stay active.
  std::uint64_t keepCount = 10;
  // Model of the summary request; empty: the provider's model.
  std::string_view model{};
  // Appended to the summary (the driver's task anchor).
  std::optional<std::string_view> anchorText{};
  EstimateCallback estimate{};
  // 0 disables the savings checks.
  std::uint64_t minimumSavingsPercent = 0;
  // Expected size of a summary in tokens, added to the pre-check estimate.
  std::uint64_t summaryReserve = 0;
  ApprovalCallback approval{};
  // With the check on: an estimate above the threshold after summarising clears old results.
  std::uint64_t pressureThreshold = 0;
  bool pressureCheck = false;
  CommitCallback commit{};
  // Token budget of the preserved-requests section; 0: no section.
  std::uint64_t preservedRequestsBudget = 0;
};

enum class SummaryStatus : std::uint8_t { Success = 0, Degraded = 1, Aborted = 2 };

enum class SummaryOutcome : std::uint8_t { Compacted = 0, NoChange = 1, Degraded = 2, Aborted = 3 };

struct CompactionReport {
  std::uint64_t beforeTokens = 0;
  // Equal to beforeTokens when nothing changed.
  std::uint64_t afterTokens = 0;
  // Messages before the new active start.
  std::uint64_t dropped = 0;
  // Message count minus active start of the live transcript after the call.
  std::uint64_t activeMessages = 0;
  // Summed over the summary stream's usage events.
  providers::TokenUsage usage{};
  // The estimate after the summary minus the pre-check estimate (0 when negative).
  std::uint64_t summaryTokens = 0;
  std::uint64_t elapsedMs = 0;
  SummaryStatus summaryStatus = SummaryStatus::Success;
  // The summary phase began.
  bool attempted = false;
  SummaryOutcome outcome = SummaryOutcome::NoChange;
  // Old tool results were cleared by the pressure step.
  bool pressure = false;
  // OutOfMemory, or ConcurrentMutation when the commit was refused.
  std::optional<Error> error{};
};

[[nodiscard]] CompactionReport summarizeForCompaction(providers::Transcript& transcript,
                                                      const providers::ProviderRecord& provider,
                                                      const support::AbortFlag* abortFlag,
                                                      const CompactionSettings& settings);

// ---- Snapshot and commit ----

// A private deep copy of a live transcript (active start 0, no summary, generation 0, no
// anchor), with what the commit checks against: the live generation at the copy, the split
// index and a copy of the kept tail (messages from the split on). Not movable (it holds a
// Transcript); handed out by pointer.
struct CompactionSnapshot {
  providers::Transcript copy;
  std::uint64_t recordedGeneration = 0;
  std::optional<std::size_t> split{};
  std::vector<providers::TranscriptMessage> tail;
};

// The first kept message for a keep count: none when count <= keep; keep 0: count - 1; else
// count - keep, moved past user messages that begin with a tool_result, never past the last.
[[nodiscard]] std::optional<std::size_t> compactionSplitPoint(
    std::span<const providers::TranscriptMessage> messages, std::uint64_t keep) noexcept;

// Under the live transcript's lock. OutOfMemory when the copy cannot be made.
[[nodiscard]] std::expected<std::unique_ptr<CompactionSnapshot>, Error> snapshotTranscript(
    const providers::Transcript& live, std::uint64_t keep);

// Under the live transcript's lock: when the live transcript still has the recorded generation
// and the kept tail unchanged, moves the snapshot's messages, summary and active start into it,
// clears the usage anchor and advances the generation and the compaction count. Message flags
// and text-only flags come over from live messages equal to the snapshot's at the same index.
// False (nothing changed) otherwise.
[[nodiscard]] bool commitCompaction(providers::Transcript& live, CompactionSnapshot& snapshot);

// Equal roles and blocks (kind and texts; is_error of tool results); flags are not compared.
[[nodiscard]] bool messagesEqual(const providers::TranscriptMessage& a,
                                 const providers::TranscriptMessage& b) noexcept;

// before - after is at least ceil(before x percent / 100), computed without overflow.
[[nodiscard]] bool savingsSufficient(std::uint64_t before, std::uint64_t after,
                                     std::uint64_t percent) noexcept;

// ---- Texts of the summary ----

// The file named by the variable, or (unset, empty, unreadable, larger than 128 KiB: logged)
// the embedded text.
[[nodiscard]] std::string loadTemplateFile(std::string_view variable, std::string_view embedded);

// The summary prefix (template) without trailing spaces, tabs, CR and LF, "\n", the summary.
[[nodiscard]] std::string prefixSummary(std::string_view summary);

// kSummaryRequestHead + rendering.
[[nodiscard]] std::string summaryRequestText(std::string_view rendering);

// One line per message: "User: " or "Assistant: ", then the blocks without separators (text
// as it is, "[tool <name>]", "[result: <content sanitised and cut to 500 bytes>]", "[image
// <media type>]", thinking and reasoning items nothing), then "\n".
[[nodiscard]] std::string renderCompactionPrefix(std::span<const providers::TranscriptMessage> prefix);

// The preserved-requests section of a summarised prefix: the first user request and as many of
// the newest as fit within min(budget, a quarter of the prefix's estimate); empty when there is
// no section.
[[nodiscard]] std::string preservedRequestsSection(
    std::span<const providers::TranscriptMessage> prefix, std::uint64_t budget);

// The driver's estimate callback: estimateRequestTokens of the captured request parts for the
// given transcript. The context is a SnapshotEstimateContext.
struct SnapshotEstimateContext {
  const providers::ProviderRecord* provider = nullptr;
  RequestParts parts{};
  std::optional<std::string_view> model{};
};
[[nodiscard]] std::uint64_t estimateSnapshotRequest(void* context,
                                                    const providers::Transcript& transcript);

}  // namespace engine::context
