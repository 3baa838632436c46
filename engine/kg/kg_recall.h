// KgRecall: the model's lexical recall of durable memories, and the pieces of its reply that the
// governed batch (kg_batch.h) writes too.
//
// runKgRecall checks the arguments, makes sure the graph is reachable, admits a lexical plan
// into the run's host seen ledger when the call carries one, searches the project and global
// scopes (8 hits) and answers with one compact JSON object: the hits as bounded head/tail
// excerpts (or back-references to bodies the run has already seen), their counts, the plan's
// receipt, the size contract and a fixed guidance text. A reply never exceeds 24,576 bytes: a
// longer one fails with RecallEnvelopeTooLarge and leaves the ledger as it was, so repeating
// the call sees the same seen state. From admission to commit or rollback the call holds the
// ledger's lock, so governed calls of one run never overlap.
//
// The writers append to a growable text and throw std::bad_alloc only; the handler turns that
// into OutOfMemory.
//
//   auto reply = runKgRecall(context, R"({"query":"pnpm"})");
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "engine/kg/kg_plan.h"
#include "engine/kg/kg_search.h"
#include "engine/support/errors.h"
#include "engine/tools/core/tool_context.h"

namespace engine::tools {

// The size contract of every KgRecall reply.
inline constexpr std::size_t kRecallMaxResultBytes = 24576;
// Hits one search asks for, and the most one reply can account for in the ledger.
inline constexpr std::uint64_t kRecallSearchLimit = 8;
inline constexpr std::size_t kRecallMaxHits = 32;
// Escaped-byte budgets of a full hit's text on the single path, and of its source label.
inline constexpr std::size_t kRecallTextBudget = 512;
inline constexpr std::size_t kRecallSourceBudget = 256;

// The value of "lexical_guidance" in every successful reply (1,134 bytes).
extern const std::string_view kRecallGuidance;
// The text of a hit withdrawn because it names a symbol of the task's best attempt (344 bytes).
extern const std::string_view kRecallWithdrawalNotice;

// The hit's type: its schema type, else its kind.
[[nodiscard]] std::string_view recallHitType(const SearchHit& hit) noexcept;

// The head/tail excerpt of `text` whose JSON-escaped form (without quotes) is at most `budget`
// bytes, shrunk proportionally from min(length, budget) until it fits; never cuts a UTF-8
// character.
[[nodiscard]] std::string fitExcerptToBudget(std::string_view text, std::size_t budget);

// One full hit object. `seen` is written as "seen_before" only when `withPlan`; a hit whose
// type is not "task_outcome" and whose snippet names one of `names` is withdrawn (its body
// replaced by the withdrawal notice).
void writeRecallHit(std::string& out, const SearchHit& hit, bool seen, bool withPlan,
                    std::size_t textBudget, std::span<const std::string> names);

// {"node_id":N,"seen_before":true,"content_ref":"exposed_elsewhere_in_run"}
void writeRecallBackReference(std::string& out, std::uint64_t nodeId);

// ,"recall_envelope":{...} with its leading comma.
void writeRecallEnvelope(std::string& out);

// Index of a type among "decision", "module", "bug", "user_preference", "observation" (the
// order of "types_in_results"), or -1.
[[nodiscard]] int recallTypeIndex(std::string_view type) noexcept;

// ,"types_in_results":{...} from the five counts, with its leading comma.
void writeTypesInResults(std::string& out, std::span<const std::uint64_t, 5> counts);

// ,"retrieval_mode":...,"knowledge_status":...,"lexical_guidance":... (no closing brace).
void writeRecallTrailer(std::string& out);

// ,"query_anchor_rewritten":B,"query_anchor_input_sha256":H,"query_anchor_effective_sha256":H
// of a v3 plan.
void writeQueryAnchorMembers(std::string& out, const LexicalPlan& plan);

// One element of "variant_receipts": the variant's index and kind, its distinct node ids and
// its new and repeated counts.
void writeVariantReceipt(std::string& out, std::size_t index, VariantKind kind,
                         std::span<const std::uint64_t> nodeIds, std::uint64_t fresh,
                         std::uint64_t repeated);

// The KgRecall tool handler.
[[nodiscard]] std::expected<std::string, Error> runKgRecall(ToolContext& context,
                                                            std::string_view input);

}  // namespace engine::tools
