// The projection pass and the result budgets of a turn.
//
// After a batch of tool calls has run and its captures have been committed (result_commit.h),
// the turn loop hands every result of the batch to projectToolResult before the results enter
// the transcript. The pass keeps what the batch adds to the next request within the turn
// budget T, with no single result above the per-result limit P:
//   - tool-made artifact projections get a larger preview, or their full text back, when the
//     budget allows it;
//   - image results are spilled (with an empty preview) while the images of the batch exceed
//     what is left of the run's image budget;
//   - every other result that does not fit the cap the budget allows is spilled into the
//     artifact store and replaced by its projection (projection.h).
// Errors, ReadArtifact results, image results and texts that already are projections are never
// spilled by the cap. The pass changes texts in place and never drops a result; a storage
// failure becomes a fallback projection that says why. Only running out of memory ends it
// early (results already replaced stay replaced).
//
// Threads: runs on the turn loop's thread once the batch's workers have finished; it takes the
// store lock only inside publications and for the usage snapshot. transcriptImageBytes takes
// the transcript's lock.
//
//   ProjectionLimits limits{.storeRoot = root,
//                           .perResultLimit = perResultBudget(window),
//                           .turnBudget = turnResultBudget(window),
//                           .imageBudgetRemaining = imageBudgetRemaining(transcriptImageBytes(t))};
//   auto stats = projectToolResult(refs, limits);
//   if (!stats) return std::unexpected(stats.error());
//   if (projectionStatsNotable(*stats)) logProjectionStats(*stats, requestId);
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "engine/support/errors.h"
#include "engine/tools/artifacts/projection.h"

namespace engine::providers {
struct Transcript;
}

namespace engine::tools {

// The bytes a projection is assumed to add to its preview.
inline constexpr std::uint64_t kProjectionOverheadBytes = 640;
// The assumed cost of an image result that stays inline, whatever its size.
inline constexpr std::uint64_t kInlineImageCostBytes = 6400;
// Artifact reads of the pass take at most this many bytes each.
inline constexpr std::uint64_t kProjectionReadChunk = 32768;
// The image bytes a run may keep in its transcript.
inline constexpr std::uint64_t kRunImageBudgetBytes = 16777216;

// What the turn loop passes for one batch.
struct ProjectionLimits {
  // The artifact store's root; empty when the run has none (spills then end as fallbacks).
  std::string_view storeRoot;
  // P: no result above it stays whole.
  std::uint64_t perResultLimit = 0;
  // T: what all results of the batch may add to the next request.
  std::uint64_t turnBudget = 0;
  // Replaces the preview budget B = max(0, P - 640) when hasPreviewBudgetOverride is set.
  std::uint64_t previewBudgetOverride = 0;
  bool hasPreviewBudgetOverride = false;
  // The image bytes the transcript may still take.
  std::uint64_t imageBudgetRemaining = 0;
};

// One result of the batch, in batch order. The pass may replace *text.
struct BatchResultRef {
  std::string_view toolName;
  std::string* text = nullptr;
  bool isError = false;
};

// P from the model's context window W in tokens: floor(W/8) clamped to 8,192..65,536.
[[nodiscard]] std::uint64_t perResultBudget(std::uint64_t contextWindowTokens) noexcept;
// T from W: floor(6W/5) clamped to 16,384..204,800.
[[nodiscard]] std::uint64_t turnResultBudget(std::uint64_t contextWindowTokens) noexcept;
// The run's image budget less what the transcript holds, at least 0.
[[nodiscard]] std::uint64_t imageBudgetRemaining(std::uint64_t transcriptImages) noexcept;

// The image bytes of the messages kept since the last compaction (from the transcript's start
// index), under its lock: each image block's data length, and the data length of each
// tool_result whose content is an image result (those are sent to the model as images too).
// Saturating.
[[nodiscard]] std::uint64_t transcriptImageBytes(const providers::Transcript& transcript);

// The largest cap c in [0, P] at which the batch costs at most the budget: base plus, for each
// non-exempt result of size s, s when s <= c, else min(s, previewFor(c) + 640), where
// previewFor(c) = min(B, max(0, c - 640)) below P and B at P. P when the batch fits at P; 0
// when P is 0 or nothing fits. `sizes` and `exempt` have one entry per result.
[[nodiscard]] std::uint64_t searchResultCap(std::span<const std::uint64_t> sizes, std::span<const bool> exempt,
                                            std::uint64_t base, std::uint64_t budget, std::uint64_t perResultLimit,
                                            std::uint64_t previewBudget) noexcept;

// The pass over one batch. OutOfMemory only.
[[nodiscard]] std::expected<ProjectionStats, Error> projectToolResult(std::span<const BatchResultRef> results,
                                                                      const ProjectionLimits& limits);

// Whether the statistics deserve their log line: something was spilled, fell back or was
// regrown, or the batch is still over budget.
[[nodiscard]] bool projectionStatsNotable(const ProjectionStats& stats) noexcept;

// "tool-result projection: raw=... budget_exhausted=true|false", module "agent", level info;
// request-scoped when a request id is given.
void logProjectionStats(const ProjectionStats& stats, std::string_view requestId = {}) noexcept;

// The projection counters of every batch of the runs that share them (a host's runs), each
// changed with an atomic addition; sessionArtifactBytes keeps the largest value seen and
// exhaustedBatches counts the batches that ran out of budget.
struct ProjectionTotals {
  std::atomic<std::uint64_t> raw{0};
  std::atomic<std::uint64_t> projected{0};
  std::atomic<std::uint64_t> artifactBytes{0};
  std::atomic<std::uint64_t> spills{0};
  std::atomic<std::uint64_t> fallback{0};
  std::atomic<std::uint64_t> jsonResults{0};
  std::atomic<std::uint64_t> jsonFallbacks{0};
  std::atomic<std::uint64_t> turnSpills{0};
  std::atomic<std::uint64_t> imageSpills{0};
  std::atomic<std::uint64_t> imageExempt{0};
  std::atomic<std::uint64_t> regrown{0};
  std::atomic<std::uint64_t> reinlined{0};
  std::atomic<std::uint64_t> maxSessionArtifactBytes{0};
  std::atomic<std::uint64_t> exhaustedBatches{0};
};

// Adds one batch's counters; safe from any thread.
void addProjectionTotals(ProjectionTotals& totals, const ProjectionStats& stats) noexcept;

}  // namespace engine::tools
