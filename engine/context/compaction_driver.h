// The compaction driver: what a run does before each request to keep it inside the model's
// context window.
//
// compactContext estimates the next request, raises the context warning once per run, clears
// and trims stale tool results past the microcompact threshold, runs a summary compaction
// (summary_compaction.h) past the automatic-compaction threshold or when forced, runs the
// PreCompact and PostCompact lifecycle hooks around it, re-injects the session's in-progress
// tasks as a task anchor, and finally checks the blocking limit. Every step reports through
// the run's status notices (engine/run/run_status.h); the result is a CompactionOutcome, never
// an error value.
//
// Messages are never removed: a summary compaction moves the transcript's active start and
// replaces its summary; a microcompact rewrites tool-result contents in place.
//
// Environment, read on every call: QUARNIKS_FORCE_COMPACT_AT (replaces both thresholds, no
// 32,000 floor) and QUARNIKS_FORCE_COMPACT_KEEP (replaces the keep count); values that do not
// parse, overflow or are 0 are ignored.
//
// Threads: runs on the run's thread and blocks for the length of a summary request when one is
// made. The transcript's lock is taken only inside the operations that change it, never across
// the summary request. The driver keeps no state between calls; the warned flag and the summary
// reserve that carry over live with the caller.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/context/token_estimate.h"
#include "engine/run/run_status.h"
#include "engine/providers/provider_client.h"
#include "engine/providers/transcript.h"
#include "engine/support/abort_flag.h"
#include "engine/support/errors.h"
#include "engine/support/int128.h"
#include "engine/tools/hooks/hook_runner.h"

namespace engine::context {

// The result of one compactContext call; the numbers are what the turn loop stores.
enum class CompactionOutcome : std::uint8_t {
  NotNeeded = 0,  // nothing crossed a threshold, or nothing could be compacted
  Compacted = 1,  // a microcompact changed tool results, or a summary compaction committed
  NoChange = 2,   // a summary was made but saved too little to keep
  Aborted = 3,    // the abort flag or the approval callback stopped the compaction
  Failed = 4,     // the summary compaction failed, or the request is still past the blocking limit
};

// "not_needed", "compacted", "no_change", "aborted", "failed".
[[nodiscard]] std::string_view compactionOutcomeName(CompactionOutcome outcome) noexcept;

// Asked once before a paid summary request; false abandons the compaction.
struct ApprovalCallback {
  void* context = nullptr;
  bool (*function)(void* context) = nullptr;
  bool present = false;
};

// ---- Task anchor ----

// One in-progress task of the session's task graph.
struct InProgressTask {
  std::string id;
  std::string subject;
  std::uint8_t status = 0;
  // Claimed by another session or teammate whose claim is older than the lease (2 hours).
  bool claimedElsewhere = false;
};

// The session's task store as the anchor reads it. The task graph implements it; until it
// exists no run has one, and the driver runs without an anchor.
class TaskSource {
 public:
  virtual ~TaskSource() = default;
  // Under the store's lock: the in-progress tasks, own (unowned or owned by this session)
  // before foreign ones past their lease (ids starting "kg-" left out). OutOfMemory on failure.
  [[nodiscard]] virtual std::expected<std::vector<InProgressTask>, Error> listInProgressTasks() = 0;
};

// Appends the ids of entries [first, last) to `out`: at most ten, from the last backwards,
// joined by "、", then "(另有 N 个较新的未列出)" when the range holds more than ten.
void writeTaskIdList(std::string& out, std::span<const InProgressTask> entries, std::size_t first,
                     std::size_t last);

// The anchor text appended to a summary for the listed tasks; empty for an empty list.
[[nodiscard]] std::string taskAnchorText(std::span<const InProgressTask> entries);

// ---- The driver ----

// Copied into the compaction notices (kinds 29, 30, 31).
struct NoticeContext {
  std::string_view runIdentity;  // 12 bytes
  std::int32_t turn = 0;
  std::uint8_t optionByte = 0;
};

struct CompactionInputs {
  providers::Transcript* transcript = nullptr;
  // The run's provider; its context-window and output-limit operations are used.
  const providers::ProviderRecord* provider = nullptr;
  // Passed unchanged to estimateRequestTokens.
  RequestParts request{};
  // Model for the window lookup and the estimate; none: the provider's model.
  std::optional<std::string_view> model{};
  // Model of the summary request; none: `model`.
  std::optional<std::string_view> summaryModel{};
  // Upper bound of the automatic-compaction threshold, for computeContextBudget.
  std::optional<std::uint64_t> autoThresholdBound{};
  // Newest messages kept out of a summary (the run options carry 10).
  std::uint64_t defaultKeep = 10;
  // Why the caller compacts: logs, hook payloads and notices.
  std::string_view cause;
  // Compact even below the thresholds (context-window recovery).
  bool force = false;
  // Receives the status notices, with the run tag.
  run::UserMessageQueue statusReporter{};
  run::RunTag runTag{};
  NoticeContext notice{};
  // The context warning is raised while this is false, and sets it. Null: never raised.
  bool* warned = nullptr;
  // The session's tasks for the anchor; null: no anchor.
  TaskSource* taskSource = nullptr;
  // The run's lifecycle hooks; empty lists run nothing.
  std::span<const tools::HookGroup> preCompactHooks{};
  std::span<const tools::HookGroup> postCompactHooks{};
  // The Session's working directory, where those hooks run; empty: the engine's own.
  std::string_view workingDirectory{};
  // The remembered size of a summary between calls of one run; null: not tracked.
  std::uint64_t* summaryReserve = nullptr;
  ApprovalCallback approval{};
  // The run's abort flag; null reads as never set.
  const support::AbortFlag* abortFlag = nullptr;
};

[[nodiscard]] CompactionOutcome compactContext(const CompactionInputs& inputs);

// {"hook_event_name":"PostCompact","trigger":<cause>,"summary":<summary>}, both escaped.
[[nodiscard]] std::string postCompactHookPayload(std::string_view cause, std::string_view summary);

// Under the transcript's lock: appends "\n\n" + text to the summary (or makes text the summary
// when there is none) and advances the generation. An empty text changes nothing.
void appendSummaryNote(providers::Transcript& transcript, std::string_view text);

// Whole milliseconds from a monotonic start instant (support::monotonicNanos) to now; 0 when
// the clock cannot be read or the start lies in the future.
[[nodiscard]] std::uint64_t elapsedMsSince(Int128 startNanos) noexcept;

// The thresholds the driver derives from a budget, before and after the environment override.
struct CompactionThresholds {
  std::uint64_t autoCompact = 0;  // A
  std::uint64_t microcompact = 0;  // M
};
// A = max(auto threshold, 32,000); M = max(32,000, min(warning threshold, A)); a forced value
// (QUARNIKS_FORCE_COMPACT_AT that parses and is not 0) replaces both.
[[nodiscard]] CompactionThresholds compactionThresholds(std::uint64_t autoCompactThreshold,
                                                        std::uint64_t warningThreshold,
                                                        std::optional<std::uint64_t> forcedAt) noexcept;
// The value of an override variable: an unsigned decimal (optional "+", "_" between digits)
// that fits 64 bits and is not 0; none otherwise, and when unset.
[[nodiscard]] std::optional<std::uint64_t> readCompactOverride(std::string_view variable);

inline constexpr std::string_view kForceCompactAtVariable = "QUARNIKS_FORCE_COMPACT_AT";
inline constexpr std::string_view kForceCompactKeepVariable = "QUARNIKS_FORCE_COMPACT_KEEP";
inline constexpr std::uint64_t kCompactionThresholdFloor = 32000;
inline constexpr std::uint64_t kMicrocompactKeepResults = 2;
inline constexpr std::uint64_t kPreservedRequestsBudgetTokens = 20000;
inline constexpr std::uint64_t kMinimumSavingsPercent = 5;

}  // namespace engine::context
