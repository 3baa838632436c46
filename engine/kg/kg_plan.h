// Lexical query plans: the "lexical_plan" argument of KgRecall, its parser and checker, the
// digest that identifies a plan, the texts of its errors, and the resolution of memory type
// names shared by KgRecall's "type" and KgRemember's "kind".
//
// Nothing here talks to the side tool: it is validation and hashing only. The checks run in a
// fixed order and the first failing one names the error (parseLexicalPlan). A plan is
// identified by its effective digest, a SHA-256 over length-prefixed frames of its schema
// version, intent, stage, type filter and variants; the ledger (kg_plan_ledger.h) keys its
// entries on it.
//
//   auto plan = parseLexicalPlan(arguments, query, typeFilter);
//   if (!plan) { formatPlanInvalid(context, lexicalPlanErrorText(plan.error())); ... }
//   if (plan->present) { auto handle = openPlanLedgerEntry(*context.hostSeenLedger, *plan); ... }
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/support/errors.h"
#include "engine/tools/core/tool_context.h"
#include "platform/json/value.h"

namespace engine::tools {

enum class PlanSchemaVersion : std::uint8_t { v1 = 0, v2 = 1, v3 = 2 };

enum class RecallIntent : std::uint8_t {
  fact_lookup = 0,
  procedure_reuse = 1,
  task_recovery = 2,
  enumeration = 3,
  temporal = 4,
  causal = 5,
  entity = 6,
  other = 7,
};

enum class RecallStage : std::uint8_t { seed = 0, semantic_expansion = 1, focused_refinement = 2 };

enum class VariantKind : std::uint8_t {
  exact = 0,
  alias = 1,
  synonym = 2,
  paraphrase = 3,
  mechanism = 4,
  symptom = 5,
  outcome = 6,
  broader = 7,
  narrower = 8,
  relation = 9,
  type = 10,
  time = 11,
};

inline constexpr std::size_t kMaxPlanVariants = 4;
inline constexpr std::size_t kMaxVariantTextBytes = 400;
inline constexpr std::size_t kMaxPlanSeenNodeIds = 32;

struct PlanVariant {
  // Trimmed of spaces, tabs, CR and LF; 1 to 400 bytes of valid UTF-8 without control bytes.
  std::string text;
  VariantKind kind = VariantKind::exact;
};

enum class AnchorTag : std::uint8_t {
  // v1/v2: "variant_index" names the anchor.
  explicit_index = 0,
  // v3: the anchor is variants[0] and the governed batch executes every variant.
  declared_batch = 1,
  // v3 exact prefix: the anchor is variants[0] and only it is executed, as a seed.
  recovered_seed = 2,
};

struct AnchorSelection {
  AnchorTag tag = AnchorTag::explicit_index;
  std::uint64_t index = 0;  // read only for tag explicit_index

  [[nodiscard]] std::uint64_t anchorIndex() const noexcept {
    return tag == AnchorTag::explicit_index ? index : 0;
  }
};

// What a v3 exact-prefix plan was declared as, before it was recovered as a seed.
struct PlanRecovery {
  // "semantic_variants_declared_in_seed" or "exact_prefix_in_semantic_expansion".
  std::string_view reason;
  std::uint64_t declaredVariantCount = 0;
  std::uint64_t droppedVariantCount = 0;  // declared count - 1
  RecallStage declaredStage = RecallStage::seed;
  std::string declaredPlanDigest;   // 64 lowercase hex
  std::string firstVariantDigest;   // SHA-256 of variants[0].text, 64 lowercase hex
};

struct LexicalPlan {
  std::vector<PlanVariant> variants;
  AnchorSelection anchor;
  // v1 only: 0 to 32 distinct ids, each at least 1.
  std::vector<std::uint64_t> seenNodeIds;
  // Present only for anchor tag recovered_seed.
  std::optional<PlanRecovery> recovery;
  PlanSchemaVersion schemaVersion = PlanSchemaVersion::v1;
  RecallIntent intent = RecallIntent::fact_lookup;
  // The declared stage, or seed for a recovered plan.
  RecallStage effectiveStage = RecallStage::seed;
  // v3 only: the trimmed query is not byte-equal to the anchor text.
  bool queryDiffersFromAnchor = false;
  std::string queryDigest;   // SHA-256 of the trimmed query
  std::string anchorDigest;  // SHA-256 of the anchor variant's text
  std::string planDigest;    // the effective plan digest
  // False: the call carried no "lexical_plan"; every other field is empty.
  bool present = false;

  [[nodiscard]] const PlanVariant& anchorVariant() const noexcept {
    return variants[anchor.anchorIndex()];
  }
};

// The plan of a KgRecall argument object. `query` is the "query" text as given; `typeFilter` is
// the resolved "type" (resolveMemoryType's name) or none. No "lexical_plan" member gives a plan
// with present false. Errors: InvalidPlanObject ... UnexpectedSeenNodeIds, in the order the
// checks run.
[[nodiscard]] std::expected<LexicalPlan, Error> parseLexicalPlan(
    const platform::json::Value& arguments, std::string_view query,
    std::optional<std::string_view> typeFilter);

// The fixed text of a parser error (OutOfMemory included); empty for any other value.
[[nodiscard]] std::string_view lexicalPlanErrorText(Error error) noexcept;

// SHA-256, as 64 lowercase hex characters, over the frames "<len>:<bytes>" of the version
// literal, the intent literal, the stage literal, the type filter ("0:" when none), then each
// variant's kind literal and text.
[[nodiscard]] std::string lexicalPlanDigest(PlanSchemaVersion version, RecallIntent intent,
                                            RecallStage stage, std::span<const PlanVariant> variants,
                                            std::optional<std::string_view> typeFilter);

// "lexical-query-plan-v1", "-v2", "-v3".
[[nodiscard]] std::string_view lexicalPlanVersionName(PlanSchemaVersion version) noexcept;
// "agent_run_plan" (v1), "agent_run_explicit" (v2), "agent_run_batch" (v3).
[[nodiscard]] std::string_view ledgerModeName(PlanSchemaVersion version) noexcept;
[[nodiscard]] std::string_view recallIntentName(RecallIntent intent) noexcept;
[[nodiscard]] std::string_view recallStageName(RecallStage stage) noexcept;
[[nodiscard]] std::string_view variantKindName(VariantKind kind) noexcept;

// The detail messages KgRecall leaves in the context's detail slot (when it has one):
// "KgRecall lexical_plan 非法: " + reason; the ledger-unavailable text; "KgRecall lexical_plan
// host ledger rejected the call: " + reason.
// A message that cannot be allocated leaves the slot empty.
void formatPlanInvalid(ToolContext& context, std::string_view reason) noexcept;
void formatLedgerUnavailable(ToolContext& context) noexcept;
void formatLedgerRejected(ToolContext& context, std::string_view reason) noexcept;

// One info line, module "kg": "kg_recall type_filter=<type> lexical_plan=<plan>".
void logKgRecallCall(std::string_view typeLabel, std::string_view planLabel) noexcept;

// ---- Memory types ----

inline constexpr std::uint8_t kMemoryClassObservation = 0;
inline constexpr std::uint8_t kMemoryClassDecision = 1;
inline constexpr std::uint8_t kMemoryClassUserPreference = 2;

struct MemoryTypeRef {
  bool valid = false;
  // The canonical base-type literal, or the custom name after trimming.
  std::string name;
  std::uint8_t typeClass = kMemoryClassObservation;
};

// Trims spaces, tabs, CR and LF; the base types "observation", "decision", "user_preference",
// "module" and "bug" match in any ASCII letter case; "concept" in any case is invalid; any other
// text is a custom type exactly when isCustomTypeName holds.
[[nodiscard]] MemoryTypeRef resolveMemoryType(std::string_view text);
// 1 to 64 bytes of ASCII letters, digits, "-", ".", ":" and "_", and not "schema_scope" or
// "project".
[[nodiscard]] bool isCustomTypeName(std::string_view text) noexcept;

}  // namespace engine::tools
