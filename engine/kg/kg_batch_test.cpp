/*
 * Drives the batch through the fixture's recall call with JSON plans and checks three things: the
 * reply, the ledger counters and the command lines the searches and reads produced. Nodes are
 * stored first, with words chosen so that it is known which variant finds which node. Where a node
 * must already be seen, a seed call runs before the batch and commits it to the same ledger. The
 * last two tests script the search answers to make the call fail and check that the ledger stays
 * at zero.
 */
#include "engine/kg/kg_batch.h"

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "engine/kg/kg_recall_fixture_test.h"
#include "platform/json/write.h"
#include "tests/support/matchers.h"

namespace engine::tools {
namespace {

namespace json = platform::json;
using testing::HasSubstr;
using testing_support::ErrorIs;
using testing_support::IsOk;

// A KgRecall call with a v3 plan of the intent, stage and (kind, text) variants.
std::string v3Call(std::string_view intent, std::string_view stage,
                   std::vector<std::pair<std::string_view, std::string_view>> variants) {
  // The texts go into the JSON unescaped, so they must hold no quotes or backslashes. At least one
  // variant is needed, because the call's query is the first variant's text.
  std::string list;
  for (const auto& [kind, text] : variants) {
    list += fmt::format(R"({}{{"kind":"{}","text":"{}"}})", list.empty() ? "" : ",", kind, text);
  }
  return fmt::format(
      R"({{"query":"{}","lexical_plan":{{"schema_version":"lexical-query-plan-v3","intent":"{}","stage":"{}","variants":[{}]}}}})",
      variants.front().second, intent, stage, list);
}

class KgBatchTest : public KgRecallFixture {
 protected:
  std::uint64_t project_ = 0;
  void SetUp() override { project_ = scope(false); }
  std::uint64_t memory(std::string text, std::string type = "decision") {
    return node(project_, type, std::move(text), std::move(type));
  }
  // Joins the variants' id arrays in receipt order: three variants that found nodes 1, 2 and 3
  // give "[1][2][3]", and a variant without hits gives "[]". The receipt must have its members,
  // since the lookups are dereferenced unchecked.
  static std::string ids(const json::Value& receipt) {
    std::string out;
    for (const json::Value& v : *receipt.find("variant_receipts")->asArray()) {
      out += json::write(*v.find("node_ids"));
    }
    return out;
  }
};

// Each text contains the word of just one variant, so every receipt lists one node and nothing is
// repeated.
TEST_F(KgBatchTest, AnEnumerationBatchOfThreeVariantsRunsThemAllWithReceiptsAndAutoContext) {
  const std::uint64_t a = memory("pnpm chosen for the monorepo");
  const std::uint64_t b = memory("workspace hoisting disabled");
  const std::uint64_t c = memory("lockfile regenerated weekly", "observation");

  auto reply = recall(v3Call("enumeration", "semantic_expansion",
                             {{"synonym", "pnpm"}, {"paraphrase", "hoisting"}, {"outcome", "lockfile"}}));
  ASSERT_THAT(reply, IsOk()) << detail_;
  const auto value = parsed(*reply);
  EXPECT_EQ(value.find("count")->asUint64(), 3u);
  const auto* receipt = value.find("lexical_query_plan");
  EXPECT_EQ(receipt->find("execution")->asString(), "host_batch_all");
  EXPECT_EQ(receipt->find("variant_count")->asUint64(), 3u);
  EXPECT_EQ(receipt->find("executed_variant_count")->asUint64(), 3u);
  EXPECT_EQ(receipt->find("all_variants_executed")->asBool(), true);
  EXPECT_EQ(receipt->find("ledger_scope")->asString(), "agent_run_batch");
  EXPECT_EQ(receipt->find("variant_receipts")->size(), 3u);
  EXPECT_EQ(ids(*receipt), fmt::format("[{}][{}][{}]", a, b, c));
  EXPECT_THAT(json::write(*value.find("types_in_results")), R"({"decision":2,"observation":1})");

  const auto* context = value.find("auto_context");
  ASSERT_NE(context, nullptr);
  EXPECT_EQ(context->find("schema_version")->asString(), "quarniks-auto-context-v1");
  EXPECT_EQ(context->find("selection_policy")->asString(),
            "first_new_evidence_then_new_then_merged_v1");
  // No evidence node: the first new one is read.
  EXPECT_EQ(context->find("context")->find("node_id")->asUint64(), a);
  // The member comes last, after the guidance.
  EXPECT_THAT(*reply, HasSubstr("\"lexical_guidance\":"));
  EXPECT_LT(reply->find("\"lexical_guidance\":"), reply->find("\"auto_context\":"));

  // At most four searches (two commands each) and one KgContext read.
  EXPECT_LE(linesOf("search").size(), 8u);
  // Each search asks for 20 rows, more than the eight distinct nodes a variant may keep.
  for (const std::string& line : linesOf("search")) EXPECT_THAT(line, HasSubstr(R"("--limit","20")"));
  // The single KgContext read shows up as one "get" and one "neighbors" command.
  EXPECT_EQ(linesOf("get").size(), 1u);
  EXPECT_EQ(linesOf("neighbors").size(), 1u);

  EXPECT_EQ(ledger_.runSeenCount, 3u);
  // One semantic probe is charged per variant, three here, while the batch and its context read
  // count once each.
  EXPECT_EQ(ledger_.semanticProbesUsed, 3u);
  EXPECT_EQ(ledger_.enumerationBatchCommitted, 1u);
  EXPECT_EQ(ledger_.autoContextUsed, 1u);
}

// The only node holds both words. The first variant counts it as new, the second finds it in the
// merged list and counts it as repeated: one merged entry from two finds.
TEST_F(KgBatchTest, ANodeTwoVariantsFindIsWrittenOnceAndCountedRepeatedByTheSecond) {
  const std::uint64_t seven = memory("pnpm hoisting");
  auto reply = recall(v3Call("fact_lookup", "semantic_expansion",
                             {{"synonym", "pnpm"}, {"paraphrase", "hoisting"}}));
  ASSERT_THAT(reply, IsOk()) << detail_;
  const auto value = parsed(*reply);
  EXPECT_EQ(value.find("hits")->size(), 1u);
  const auto* receipt = value.find("lexical_query_plan");
  EXPECT_EQ(receipt->find("merged_hit_count")->asUint64(), 1u);
  EXPECT_EQ(receipt->find("probe_new_hit_count")->asUint64(), 1u);
  EXPECT_EQ(receipt->find("probe_repeated_hit_count")->asUint64(), 1u);
  // Compared as text, so this also pins the member order of a variant receipt.
  EXPECT_EQ(json::write(*receipt->find("variant_receipts")),
            fmt::format(R"([{{"variant_index":0,"variant_kind":"synonym","node_ids":[{0}],"new_hit_count":1,"repeated_hit_count":0}},{{"variant_index":1,"variant_kind":"paraphrase","node_ids":[{0}],"new_hit_count":0,"repeated_hit_count":1}}])",
                        seven));
  // Not an enumeration batch: no auto_context and no KgContext read.
  EXPECT_EQ(value.find("auto_context"), nullptr);
  // An empty "get" list shows that the read was skipped, not merely left out of the reply.
  EXPECT_TRUE(linesOf("get").empty());
}

// The two counts of seen nodes differ in origin: seen_node_count is taken at admission,
// merged_previously_seen_count grows when a seen node is merged. Both are 1 here, as the seed call
// exposed one node and the batch finds it again.
TEST_F(KgBatchTest, ASeenNodeIsABackReferenceAndStillCountsItsType) {
  const std::uint64_t seen = memory("pnpm chosen");
  memory("hoisting disabled", "bug");
  // This call has to succeed, because its commit is what makes the node seen for the next one.
  ASSERT_THAT(recall(v3Call("fact_lookup", "seed", {{"exact", "pnpm"}})), IsOk()) << detail_;

  auto reply = recall(v3Call("fact_lookup", "semantic_expansion",
                             {{"synonym", "pnpm"}, {"paraphrase", "hoisting"}}));
  ASSERT_THAT(reply, IsOk()) << detail_;
  // The back-reference comes first because the "pnpm" variant runs first, and it carries no text.
  EXPECT_THAT(*reply, HasSubstr(fmt::format(
                          R"({{"hits":[{{"node_id":{},"seen_before":true,"content_ref":"exposed_elsewhere_in_run"}},)",
                          seen)));
  const auto value = parsed(*reply);
  const auto* receipt = value.find("lexical_query_plan");
  EXPECT_EQ(receipt->find("seen_node_count")->asUint64(), 1u);
  EXPECT_EQ(receipt->find("merged_previously_seen_count")->asUint64(), 1u);
  EXPECT_EQ(receipt->find("merged_new_hit_count")->asUint64(), 1u);
  // The "decision" is the back-referenced node, the "bug" the new one.
  EXPECT_EQ(json::write(*value.find("types_in_results")), R"({"decision":1,"bug":1})");
}

// A seed also takes the batch path, as "host_batch_all" shows. The intent is enumeration, yet no
// context is attached, because that needs the semantic_expansion stage too, and no semantic probe
// is charged.
TEST_F(KgBatchTest, AV3SeedOfOneExactVariantIsABatchOfOne) {
  memory("pnpm chosen");
  auto reply = recall(v3Call("enumeration", "seed", {{"exact", "pnpm"}}));
  ASSERT_THAT(reply, IsOk()) << detail_;
  const auto value = parsed(*reply);
  const auto* receipt = value.find("lexical_query_plan");
  EXPECT_EQ(receipt->find("execution")->asString(), "host_batch_all");
  EXPECT_EQ(receipt->find("variant_count")->asUint64(), 1u);
  EXPECT_EQ(receipt->find("executed_variant_count")->asUint64(), 1u);
  EXPECT_EQ(receipt->find("variant_receipts")->size(), 1u);
  EXPECT_EQ(value.find("auto_context"), nullptr);
  EXPECT_EQ(ledger_.semanticProbesUsed, 0u);
}

// All three nodes are new and match "pnpm", so the evidence node is chosen for its type, wherever
// the search ranks it. The second variant finds it again, which does not change the choice.
TEST_F(KgBatchTest, AutoContextReadsTheFirstNewEvidenceNode) {
  memory("pnpm observed", "observation");
  memory("pnpm pnpm decided");
  const std::uint64_t evidence = memory("pnpm benchmark numbers", "evidence");
  auto reply = recall(v3Call("enumeration", "semantic_expansion",
                             {{"synonym", "pnpm"}, {"paraphrase", "benchmark"}}));
  ASSERT_THAT(reply, IsOk()) << detail_;
  const auto value = parsed(*reply);
  EXPECT_EQ(value.find("auto_context")->find("context")->find("node_id")->asUint64(), evidence);
  const auto gets = linesOf("get");
  ASSERT_EQ(gets.size(), 1u);
  // The id is the command's last argument, after the "--" that ends the options.
  EXPECT_THAT(gets[0], HasSubstr(fmt::format(R"(,"--","{}"])", evidence)));
}

// Both nodes contain "pnpm", so the seed call exposes both. The batch then has no new node of any
// type, and the choice falls through to the front of the merged list.
TEST_F(KgBatchTest, WhenEveryEntryWasSeenAutoContextReadsTheFirstMergedNode) {
  const std::uint64_t first = memory("pnpm chosen");
  memory("hoisting pnpm");
  ASSERT_THAT(recall(v3Call("fact_lookup", "seed", {{"exact", "pnpm"}})), IsOk()) << detail_;
  auto reply = recall(v3Call("enumeration", "semantic_expansion",
                             {{"synonym", "pnpm"}, {"paraphrase", "chosen"}}));
  ASSERT_THAT(reply, IsOk()) << detail_;
  const auto value = parsed(*reply);
  EXPECT_EQ(value.find("lexical_query_plan")->find("merged_new_hit_count")->asUint64(), 0u);
  // Taken from the reply, so the context node is compared with the entry actually written first.
  const std::uint64_t firstMerged = *(*value.find("hits")->asArray())[0].find("node_id")->asUint64();
  EXPECT_EQ(firstMerged, first);
  EXPECT_EQ(value.find("auto_context")->find("context")->find("node_id")->asUint64(), first);
}

// Finding nothing is a success: the batch is still committed and counts as the enumeration batch,
// though no node becomes seen. The empty merged list must be caught before a context node is
// chosen.
TEST_F(KgBatchTest, AnEnumerationBatchWithoutHitsHasNoAutoContext) {
  auto reply = recall(v3Call("enumeration", "semantic_expansion",
                             {{"synonym", "nothing"}, {"paraphrase", "absent"}}));
  ASSERT_THAT(reply, IsOk()) << detail_;
  EXPECT_THAT(*reply, HasSubstr(R"({"hits":[],"count":0,"types_in_results":{},)"));
  EXPECT_EQ(parsed(*reply).find("auto_context"), nullptr);
  EXPECT_EQ(ledger_.runSeenCount, 0u);
  EXPECT_EQ(ledger_.enumerationBatchCommitted, 1u);
}

// Eight nodes match "alpha", the most one variant may return, so the ninth entry has to come from
// a second variant. The budget position therefore has to carry over from one variant to the next.
TEST_F(KgBatchTest, TextBudgetsFallAsEntriesAccumulate) {
  // Nine nodes, each a long text: the fifth merged entry gets 384 escaped bytes, the ninth 160.
  std::vector<std::uint64_t> nodes;
  for (int i = 0; i < 9; ++i) {
    const std::string word = i < 8 ? "alpha" : "beta";
    // At over 1,000 characters each text exceeds even the largest budget, so every hit is cut; the
    // differing fill letters keep the texts distinct.
    nodes.push_back(memory(word + std::string(1000, static_cast<char>('a' + i))));
  }
  auto reply = recall(v3Call("fact_lookup", "semantic_expansion",
                             {{"synonym", "alpha"}, {"paraphrase", "beta"}}));
  ASSERT_THAT(reply, IsOk()) << detail_;
  const auto value = parsed(*reply);
  const auto& hits = *value.find("hits")->asArray();
  ASSERT_EQ(hits.size(), 9u);
  // Each excerpt escapes its marker's two line feeds to two bytes each.
  EXPECT_EQ(hits[0].find("text_returned_bytes")->asUint64(), 638u);
  EXPECT_EQ(hits[3].find("text_returned_bytes")->asUint64(), 638u);
  EXPECT_EQ(hits[4].find("text_returned_bytes")->asUint64(), 382u);
  EXPECT_EQ(hits[7].find("text_returned_bytes")->asUint64(), 382u);
  EXPECT_EQ(hits[8].find("text_returned_bytes")->asUint64(), 158u);
}

// The searches succeed and the finished reply is refused for its size, so this covers the stretch
// between the merge and the commit. The second attempt must fail in the same way: had the first
// marked its nodes as seen, the repeat would get short back-references and could fit.
TEST_F(KgBatchTest, AnOversizedBatchCommitsNothingSoTheRepeatSeesTheSameState) {
  scriptOversizedHits(8);
  const std::string call = v3Call("fact_lookup", "semantic_expansion",
                                  {{"synonym", "pnpm"}, {"paraphrase", "yarn"}});
  for (int attempt = 0; attempt < 2; ++attempt) {
    SCOPED_TRACE(attempt);
    EXPECT_THAT(recall(call), ErrorIs(Error::RecallEnvelopeTooLarge));
    EXPECT_EQ(detail_, "KgRecall bounded envelope exceeded its 24576-byte contract");
    EXPECT_EQ(ledger_.runSeenCount, 0u);
    EXPECT_EQ(ledger_.planCount, 0u);
    EXPECT_EQ(ledger_.semanticProbesUsed, 0u);
    // The refused call itself is not counted either.
    EXPECT_EQ(ledger_.governedCalls, 0u);
  }
}

// The unreadable answer makes the first variant's search fail, which ends the loop before the
// second variant runs. The error reaches the caller as KgDataError, and neither the plan nor the
// call is recorded.
TEST_F(KgBatchTest, ASearchFailureEndsTheBatchWithoutACommit) {
  scriptSearch("not json");
  EXPECT_THAT(recall(v3Call("fact_lookup", "semantic_expansion",
                            {{"synonym", "pnpm"}, {"paraphrase", "yarn"}})),
              ErrorIs(Error::KgDataError));
  EXPECT_EQ(ledger_.planCount, 0u);
  EXPECT_EQ(ledger_.governedCalls, 0u);
}

}  // namespace
}  // namespace engine::tools
