/*
 * Gathers first and writes afterwards: the searches run in plan order, and mergeHits folds their
 * hits into one BatchState that holds both the counters and the finished JSON of the hit objects.
 * Only when the last variant has succeeded does runGovernedBatch assemble the reply from that
 * state, add the optional KgContext answer and check the size. The ledger commit is the last step
 * that can refuse the call, so an earlier error return leaves the ledger as the admission found
 * it.
 */
#include "engine/kg/kg_batch.h"

#include <algorithm>
#include <array>
#include <iterator>
#include <new>
#include <vector>

#include <fmt/format.h>

#include "engine/kg/kg_context.h"
#include "engine/kg/kg_recall.h"
#include "engine/kg/kg_search.h"
#include "engine/kg/kg_tool_gate.h"
#include "engine/support/json_escape.h"

namespace engine::tools {
namespace {

constexpr std::uint64_t kAutoContextLimit = 6;
constexpr std::uint64_t kAutoContextTextLimit = 2000;

// What one variant found, in hit order and without duplicates. After a successful merge, fresh +
// repeated equals nodeIds.size().
struct VariantRecord {
  std::vector<std::uint64_t> nodeIds;
  std::uint64_t fresh = 0;
  std::uint64_t repeated = 0;
};

// Totals over the variants merged so far. The merged counters count entries, so mergedNew +
// mergedSeen equals merged.size(); the probe counters count finds, so a node that two variants
// return adds two there. firstNew and firstNewEvidence use 0 for "none yet". hits holds the
// comma-separated objects in the order of merged.
struct BatchState {
  std::vector<VariantRecord> variants;
  std::vector<std::uint64_t> merged;
  std::uint64_t mergedNew = 0;
  std::uint64_t mergedSeen = 0;
  std::uint64_t probeNew = 0;
  std::uint64_t probeRepeated = 0;
  std::array<std::uint64_t, 5> typeCounts{};
  std::uint64_t firstNew = 0;
  std::uint64_t firstNewEvidence = 0;
  std::string hits;
};

bool contains(const std::vector<std::uint64_t>& ids, std::uint64_t id) noexcept {
  return std::find(ids.begin(), ids.end(), id) != ids.end();
}

// Back-references take up places too, since the argument is the size of merged: the fifth entry
// has 4 before it and gets 384 bytes even if the first four carried no text.
std::size_t budgetFor(std::size_t mergedBefore) noexcept {
  if (mergedBefore < 4) return kBatchEarlyTextBudget;
  if (mergedBefore < 8) return kBatchMiddleTextBudget;
  return kBatchLateTextBudget;
}

// Step 2 for one variant's hits: the variant's record, the merge and the hit objects.
std::expected<void, Error> mergeHits(ToolContext& context, const GovernedBatchInput& input,
                                     const std::vector<SearchHit>& hits, VariantRecord& variant,
                                     BatchState& state) {
  for (const SearchHit& hit : hits) {
    // A repeat within one variant is dropped before anything is counted, so the limit of eight
    // applies to distinct nodes.
    if (contains(variant.nodeIds, hit.nodeId)) continue;
    if (variant.nodeIds.size() >= kBatchMaxVariantHits) {
      return failKgTool(context, Error::InvalidLexicalPlanState,
                  "KgRecall batch variant returned more than eight distinct hits");
    }
    variant.nodeIds.push_back(hit.nodeId);
    // The ledger learns of this batch only at the commit, so a node first found by an earlier
    // variant is not "seen" here. The lookup in merged below has to catch it.
    const bool seen = ledgerWasSeen(input.admission, hit.nodeId);
    // Tested before the seen branch so that a node is written once. A previously seen node
    // returned by two variants adds 2 to probeRepeated but only 1 to mergedSeen.
    if (contains(state.merged, hit.nodeId)) {
      ++variant.repeated;
      ++state.probeRepeated;
      continue;
    }
    if (seen) {
      ++variant.repeated;
      ++state.probeRepeated;
    } else {
      ++variant.fresh;
      ++state.probeNew;
    }
    // Four variants of eight distinct nodes fill the bound exactly: the 32nd entry finds 31 merged
    // and passes, a 33rd would fail the call.
    if (state.merged.size() >= kBatchMaxMergedEntries) {
      return failKgTool(context, Error::InvalidLexicalPlanState,
                  "KgRecall batch exceeded the governed 32-node merged-result bound");
    }
    // The comma and the budget position both depend on the size before this entry, so they are
    // taken ahead of the push_back.
    if (!state.merged.empty()) state.hits += ',';
    const std::size_t before = state.merged.size();
    state.merged.push_back(hit.nodeId);
    const std::string_view type = recallHitType(hit);
    if (seen) {
      writeRecallBackReference(state.hits, hit.nodeId);
      ++state.mergedSeen;
    } else {
      ++state.mergedNew;
      if (state.firstNew == 0) state.firstNew = hit.nodeId;
      if (state.firstNewEvidence == 0 && type == "evidence") state.firstNewEvidence = hit.nodeId;
      writeRecallHit(state.hits, hit, false, true, budgetFor(before), input.names);
    }
    // Back-references count towards their type as well. A type without an index is left out, so
    // the type counts can add up to less than "count".
    if (const int index = recallTypeIndex(type); index >= 0) ++state.typeCounts[index];
  }
  return {};
}

// Appends members to an object that is already open, hence the leading comma. Both variant counts
// may come from the plan because a failed search returns before a receipt is written.
void writeBatchReceipt(std::string& out, const GovernedBatchInput& input, const BatchState& state) {
  const LexicalPlan& plan = input.plan;
  auto sink = std::back_inserter(out);
  fmt::format_to(sink,
                 ",\"lexical_query_plan\":{{\"schema_version\":\"lexical-query-plan-v3\","
                 "\"plan_sha256\":\"{}\",\"intent\":\"{}\",\"stage\":\"{}\",\"variant_count\":{},"
                 "\"executed_variant_count\":{},\"all_variants_executed\":true,"
                 "\"seen_node_count\":{},\"seen_state_verified\":true,\"ledger_scope\":",
                 plan.planDigest, recallIntentName(plan.intent), recallStageName(plan.effectiveStage),
                 plan.variants.size(), plan.variants.size(), input.seenCount);
  support::appendJsonString(out, input.scopeName);
  fmt::format_to(sink,
                 ",\"merged_hit_count\":{},\"merged_new_hit_count\":{},"
                 "\"merged_previously_seen_count\":{},\"probe_new_hit_count\":{},"
                 "\"probe_repeated_hit_count\":{}",
                 state.merged.size(), state.mergedNew, state.mergedSeen, state.probeNew,
                 state.probeRepeated);
  writeQueryAnchorMembers(out, plan);
  out += ",\"variant_receipts\":[";
  for (std::size_t i = 0; i < state.variants.size(); ++i) {
    if (i > 0) out += ',';
    // The records and the plan's variants share one index; runGovernedBatch sizes the records to
    // match before the first search.
    const VariantRecord& v = state.variants[i];
    writeVariantReceipt(out, i, plan.variants[i].kind, v.nodeIds, v.fresh, v.repeated);
  }
  out += "],\"execution\":\"host_batch_all\"}";
}

// The node auto_context reads: the first new evidence node, else the first new node, else the
// first merged one.
std::uint64_t autoContextTarget(const BatchState& state) noexcept {
  // Needs at least one merged entry, because front() on an empty vector is undefined; the caller
  // tests for that first.
  if (state.firstNewEvidence != 0) return state.firstNewEvidence;
  if (state.firstNew != 0) return state.firstNew;
  return state.merged.front();
}

}  // namespace

std::expected<std::string, Error> runGovernedBatch(ToolContext& context, KgTransport& transport,
                                                   const GovernedBatchInput& input) {
  try {
    const LexicalPlan& plan = input.plan;
    BatchState state;
    state.variants.resize(plan.variants.size());
    for (std::size_t i = 0; i < plan.variants.size(); ++i) {
      auto hits = kgSearch(transport, plan.variants[i].text, kRecallSearchLimit, false,
                           input.typeFilter, std::nullopt);
      if (!hits) return mapKgToolError(context, transport, hits.error(), "KgRecall");
      auto merged = mergeHits(context, input, *hits, state.variants[i], state);
      if (!merged) return std::unexpected(merged.error());
    }

    std::string out;
    out.reserve(kRecallMaxResultBytes);
    out += "{\"hits\":[";
    out += state.hits;
    fmt::format_to(std::back_inserter(out), "],\"count\":{}", state.merged.size());
    writeTypesInResults(out, state.typeCounts);
    writeBatchReceipt(out, input, state);
    writeRecallEnvelope(out);
    writeRecallTrailer(out);

    std::uint64_t contextNode = 0;
    bool contextRead = false;
    // A seed-stage enumeration or a batch without hits skips the read, and the commit then gets
    // node 0 and false.
    if (plan.intent == RecallIntent::enumeration &&
        plan.effectiveStage == RecallStage::semantic_expansion && !state.merged.empty()) {
      const std::string request =
          fmt::format(R"({{"node_id":{},"limit":{},"text_limit":{}}})", autoContextTarget(state),
                      kAutoContextLimit, kAutoContextTextLimit);
      // A failed read fails the whole call, although the searches succeeded; the reply is never
      // returned without its promised context.
      auto read = runKgContext(context, request);
      if (!read) return std::unexpected(read.error());
      out += ",\"auto_context\":{\"schema_version\":\"quarniks-auto-context-v1\","
             "\"selection_policy\":\"first_new_evidence_then_new_then_merged_v1\",\"context\":";
      out += read->output;
      out += '}';
      // The id is signed here and unsigned in the ledger call, so zero and negative values become
      // 0 instead of wrapping to a huge id.
      contextNode = read->nodeId > 0 ? static_cast<std::uint64_t>(read->nodeId) : 0;
      contextRead = read->inspected;
    }
    out += '}';
    // Measured after auto_context and the closing brace, so it covers the complete reply, and
    // before the commit, so an oversized reply marks no node as seen. Exactly 24,576 bytes still
    // pass.
    if (out.size() > kRecallMaxResultBytes) {
      const fmt::format_int bytes(kRecallMaxResultBytes);
      return failKgTool(context, Error::RecallEnvelopeTooLarge,
                        {"KgRecall bounded envelope exceeded its ",
                         std::string_view(bytes.data(), bytes.size()), "-byte contract"});
    }

    // Passes back-referenced ids along with the new ones.
    auto committed = commitPlanLedgerEntry(input.admission, state.merged, contextNode, contextRead);
    if (!committed) {
      return failKgTool(context, Error::InvalidLexicalPlanState,
                        {"KgRecall lexical_plan host ledger could not commit the observed batch: ",
                         ledgerErrorText(committed.error())});
    }
    return out;
  } catch (const std::bad_alloc&) {
    return std::unexpected(Error::OutOfMemory);
  }
}

}  // namespace engine::tools
