// The governed lexical batch: a KgRecall call whose plan is a lexical-query-plan-v3 batch runs
// every declared variant as one search, merges the hits by node id so each node body is shown
// once (a node the run has already seen becomes a back-reference), writes one replayable
// receipt per variant and, for an enumeration batch of the semantic_expansion stage with hits,
// attaches the KgContext answer for one chosen node as "auto_context".
//
// The reply has KgRecall's shape and its 24,576-byte contract. Text budgets fall as entries
// accumulate: 640 escaped bytes for the first four merged entries, 384 up to the eighth, 160
// after. A batch runs at most four searches and one KgContext read, all under the ledger lock
// that the caller's admission took; it commits the merged node ids (with the auto_context
// target) once at the end. On any failure nothing is committed and the caller rolls back.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "engine/kg/kg_plan.h"
#include "engine/kg/kg_plan_ledger.h"
#include "engine/kg/kg_transport.h"
#include "engine/support/errors.h"
#include "engine/tools/core/tool_context.h"

namespace engine::tools {

// Escaped-byte text budgets of a batch's full hits, by the number of entries merged before.
inline constexpr std::size_t kBatchEarlyTextBudget = 640;  // fewer than 4
inline constexpr std::size_t kBatchMiddleTextBudget = 384;  // fewer than 8
inline constexpr std::size_t kBatchLateTextBudget = 160;
inline constexpr std::size_t kBatchMaxMergedEntries = 32;
inline constexpr std::size_t kBatchMaxVariantHits = 8;

// What runKgRecall hands over with the plan: the canonical type filter, the held admission,
// the ledger scope name, the seen count taken at admission and the best attempt's names.
struct GovernedBatchInput {
  const LexicalPlan& plan;
  std::optional<std::string_view> typeFilter;
  LedgerHandle& admission;
  std::string_view scopeName;
  std::uint64_t seenCount = 0;
  std::span<const std::string> names;
};

// Runs the batch and commits it. Only for a plan whose anchor is the declared batch. On
// failure the admission may still be held; the caller rolls it back.
[[nodiscard]] std::expected<std::string, Error> runGovernedBatch(ToolContext& context,
                                                                 KgTransport& transport,
                                                                 const GovernedBatchInput& input);

}  // namespace engine::tools
