/*
 * Checks KgRecall on two levels: whole calls through the handler against the fake side tool, and
 * the excerpt and hit writers called directly on hand-built hits. A handler test creates the scope
 * node first, because memories are placed under its id, then adds nodes or scripts the search
 * answer, calls recall and inspects the reply, the error detail, the logged command lines and the
 * ledger. The ledger lives as long as one test, so consecutive recalls in a test build on each
 * other's seen state and probe counts. The last tests read the tool's published schema and the log
 * line, the latter from a child process.
 */
#include "engine/kg/kg_recall.h"

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "engine/kg/kg_recall_fixture_test.h"
#include "engine/support/json_escape.h"
#include "engine/support/log_capture_test.h"
#include "engine/support/text.h"
#include "engine/tools/core/tool_contract.h"
#include "platform/json/parse.h"
#include "platform/json/write.h"
#include "tests/support/matchers.h"

namespace engine::tools {
namespace {

using testing::EndsWith;
using testing::HasSubstr;
using testing::Not;
using testing::StartsWith;
using testing_support::ErrorIs;
using testing_support::IsOk;

// A scripted search reply of one hit.
std::string searchReply(std::string_view node, std::string_view score) {
  // Both arguments are pasted in as raw JSON, so a caller controls the exact digits of the score
  // ("2" as well as "3.14159") and which members the node has. The doubled braces are fmt's
  // escapes for single ones.
  return fmt::format(R"({{"hits":[{{"node":{},"score":{}}}]}})", node, score);
}

// Adds the search log to the shared fixture. Each logged line is one run of the side tool, so the
// number of lines is the number of searches a test caused.
class KgRecallTest : public KgRecallFixture {
 protected:
  std::vector<std::string> searchLines() { return linesOf("search"); }
};

// The window starts at min(600, 512) = 512 bytes, but the separator's two newlines escape to two
// bytes each, giving 514. Shrinking in proportion gives 512 * 512 / 514 = 510, whose escaped form
// is exactly 512 and fits.
TEST_F(KgRecallTest, ASixHundredLetterSnippetGivesAHeadAndTailExcerptOf510Bytes) {
  const std::uint64_t project = scope(false);
  const std::string text = "pnpm" + std::string(596, 'a');
  const std::uint64_t id = node(project, "decision", text, "decision");

  auto reply = recall(R"({"query":"pnpm"})");
  ASSERT_THAT(reply, IsOk()) << detail_;
  const auto value = parsed(*reply);
  const auto& hit = (*value.find("hits")->asArray())[0];
  EXPECT_EQ(hit.find("node_id")->asUint64(), id);
  EXPECT_EQ(hit.find("type")->asString(), "decision");
  EXPECT_EQ(hit.find("scope")->asString(), "project");
  const std::string excerpt(*hit.find("text")->asString());
  ASSERT_EQ(excerpt.size(), 510u);
  // The five separator bytes leave 510 - 5 = 505 for text: the tail gets a quarter rounded down,
  // 126, and the head the other 379.
  EXPECT_EQ(excerpt, text.substr(0, 379) + "\n...\n" + text.substr(600 - 126));
  // The returned size counts raw excerpt bytes, not the 512 escaped ones, while the total is the
  // length of the stored text.
  EXPECT_EQ(hit.find("text_returned_bytes")->asUint64(), 510u);
  EXPECT_EQ(hit.find("text_total_bytes")->asUint64(), 600u);
  EXPECT_EQ(hit.find("text_truncated")->asBool(), true);
  EXPECT_EQ(hit.find("text_excerpt_policy")->asString(), "utf8_head_tail_v1");
  // This call carries no plan, so neither the seen mark nor a plan receipt may appear; a reader
  // can take their presence as a sign of a governed call.
  EXPECT_EQ(hit.find("seen_before"), nullptr);
  EXPECT_EQ(value.find("lexical_query_plan"), nullptr);
  EXPECT_EQ(value.find("count")->asUint64(), 1u);
}

TEST_F(KgRecallTest, ScoresAreWrittenWithTwoDecimals) {
  scope(false);
  struct Case {
    std::string_view score, want;
  };
  // One score has to be rounded and the other padded: 3.14159 becomes 3.14 and the bare integer 2
  // becomes 2.00. The trailing comma in the expected text rules out further digits.
  for (const Case& c : {Case{"3.14159", "\"score\":3.14,"}, Case{"2", "\"score\":2.00,"}}) {
    SCOPED_TRACE(c.score);
    scriptSearch(searchReply(R"({"id":5,"kind":"decision","text":"use pnpm"})", c.score));
    auto reply = recall(R"({"query":"pnpm"})");
    ASSERT_THAT(reply, IsOk()) << detail_;
    EXPECT_THAT(*reply, HasSubstr(c.want));
  }
}

// Compares the whole reply byte for byte, using a query that matches nothing so that only fixed
// members remain. Any change to member order, spelling or the guidance text shows up here, and the
// size assertion pins the guidance to the length stated beside its declaration.
TEST_F(KgRecallTest, TheReplyEndsWithItsFixedMembersAndTheGuidance) {
  scope(false);
  auto reply = recall(R"({"query":"nothing here"})");
  ASSERT_THAT(reply, IsOk()) << detail_;
  std::string guidance;
  support::appendJsonString(guidance, kRecallGuidance);
  EXPECT_EQ(kRecallGuidance.size(), 1134u);
  EXPECT_EQ(*reply,
            "{\"hits\":[],\"count\":0,\"types_in_results\":{},"
            "\"recall_envelope\":{\"schema_version\":\"quarniks-bounded-recall-v1\","
            "\"complete_json\":true,\"max_result_bytes\":24576,"
            "\"text_excerpt_policy\":\"utf8_head_tail_v1\"},"
            "\"retrieval_mode\":\"lexical_bm25_no_embeddings\","
            "\"knowledge_status\":\"unverified_candidates\",\"lexical_guidance\":" +
                guidance + "}");
}

// The nodes are added as observation, decision, bug, decision, and the repeated word gives them
// different relevance, yet the counts come out as decision, bug, observation. The order is
// therefore that of the type list, not of insertion or rank, and types with a zero count are left
// out.
TEST_F(KgRecallTest, TypesInResultsCountSchemaTypesInTheirFixedOrder) {
  const std::uint64_t project = scope(false);
  node(project, "observation", "pnpm seen", "observation");
  node(project, "decision", "pnpm pnpm chosen", "decision");
  node(project, "bug", "pnpm pnpm pnpm broke", "bug");
  node(project, "decision", "pnpm again", "decision");
  auto reply = recall(R"({"query":"pnpm"})");
  ASSERT_THAT(reply, IsOk()) << detail_;
  EXPECT_THAT(*reply, HasSubstr(R"("count":4,"types_in_results":{"decision":2,"bug":1,"observation":1})"));

  // A hit without a schema type shows its kind as its type but is not counted.
  scriptSearch(searchReply(R"({"id":5,"kind":"decision","text":"use pnpm"})", "1"));
  // The displayed type falls back to the kind, but the tally looks at the schema type alone, so
  // count is 1 while types_in_results stays empty. The two numbers need not add up.
  reply = recall(R"({"query":"pnpm"})");
  ASSERT_THAT(reply, IsOk()) << detail_;
  EXPECT_THAT(*reply, HasSubstr(R"("type":"decision")"));
  EXPECT_THAT(*reply, HasSubstr(R"("count":1,"types_in_results":{})"));
}

// The filter is given as " Decision " and reaches the command line as "decision", so it is trimmed
// and lowercased before use. The "--" before the query keeps query text from being read as an
// option.
TEST_F(KgRecallTest, ATypeFilterIsResolvedAndPassedToTheSearch) {
  const std::uint64_t project = scope(false);
  node(project, "decision", "pnpm chosen", "decision");
  node(project, "bug", "pnpm broke", "bug");
  auto reply = recall(R"({"query":"pnpm","type":" Decision "})");
  ASSERT_THAT(reply, IsOk()) << detail_;
  EXPECT_THAT(*reply, HasSubstr(R"("count":1,"types_in_results":{"decision":1})"));
  const auto lines = searchLines();
  // Only the project scope node exists in this test, so one search runs; with a global scope node
  // as well there would be two.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0], EndsWith(R"("--schema-type","decision","--","pnpm"])"));
}

// Each refusal has its own error and its own exact detail text, and the absence of search lines at
// the end shows that a bad call costs no run of the search.
TEST_F(KgRecallTest, ArgumentsAreCheckedBeforeAnySearch) {
  scope(false);
  const std::string q400(400, 'q');
  struct Case {
    std::string name, input;
    Error want;
    std::string detail;
  };
  const std::vector<Case> cases = {
      {"not json", "{", Error::InvalidArguments, "KgRecall 参数必须是合法 JSON object"},
      {"array root", "[]", Error::InvalidArguments, "KgRecall 参数必须是合法 JSON object"},
      {"no query", "{}", Error::MissingQuery, "KgRecall 缺少必填字段 query"},
      {"query a number", R"({"query":3})", Error::InvalidQuery, "KgRecall query 必须是字符串"},
      {"blank query", R"({"query":"  \t "})", Error::InvalidQuery,
       "KgRecall query 必须是 1..400 字节的 UTF-8 紧凑查询"},
      {"401 bytes", R"({"query":")" + q400 + "q\"}", Error::InvalidQuery,
       "KgRecall query 必须是 1..400 字节的 UTF-8 紧凑查询"},
      {"tab inside", R"({"query":"a\tb"})", Error::InvalidQuery,
       "KgRecall query 必须是 1..400 字节的 UTF-8 紧凑查询"},
      {"DEL inside", "{\"query\":\"a\x7f" "b\"}", Error::InvalidQuery,
       "KgRecall query 必须是 1..400 字节的 UTF-8 紧凑查询"},
      {"type a number", R"({"query":"pnpm","type":3})", Error::InvalidType,
       "KgRecall type 必须是字符串"},
      {"unknown type", R"({"query":"pnpm","type":"concept"})", Error::InvalidType,
       "type 必须是 decision|user_preference|module|bug|observation 之一"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The fixture's recall clears the detail before each call, so the text compared next belongs
    // to this case and cannot be left over from the one before.
    EXPECT_THAT(recall(c.input), ErrorIs(c.want));
    EXPECT_EQ(detail_, c.detail);
  }
  EXPECT_TRUE(searchLines().empty());

  // The accepted neighbours of the refused cases: exactly 400 bytes passes where 401 fails, and a
  // tab at the end passes where a tab between letters fails, because the ends are trimmed before
  // the control characters are checked.
  for (const std::string& good : {R"({"query":")" + q400 + "\"}", std::string(R"({"query":"pnpm\t"})")}) {
    EXPECT_THAT(recall(good), IsOk()) << detail_;
  }
}

// With both scope nodes present each scope gets one search. Each asks for 2 * 8 + 4 = 20
// candidates, more than the 8 hits a reply keeps.
TEST_F(KgRecallTest, OneRecallRunsAtMostTwoSearchesForTwiceTheLimitPlusFour) {
  const std::uint64_t project = scope(false);
  const std::uint64_t global = scope(true);
  node(project, "decision", "pnpm chosen", "decision");
  node(global, "user_preference", "pnpm liked", "user_preference");
  auto reply = recall(R"({"query":"pnpm"})");
  ASSERT_THAT(reply, IsOk()) << detail_;
  EXPECT_THAT(*reply, HasSubstr(R"("scope":"global")"));
  const auto lines = searchLines();
  ASSERT_EQ(lines.size(), 2u);
  for (const std::string& line : lines) EXPECT_THAT(line, HasSubstr(R"("--limit","20")"));
}

// A missing transport is not an error to the caller: the call succeeds and its text is the report.
// Code that handles replies must look for the kg_unavailable member and not rely on the expected
// value alone.
TEST_F(KgRecallTest, WithoutATransportTheUnavailabilityReportIsTheAnswer) {
  context_.kgTransport = nullptr;
  auto reply = recall(R"({"query":"pnpm"})");
  ASSERT_THAT(reply, IsOk());
  EXPECT_THAT(*reply, StartsWith(R"({"kg_unavailable":true,)"));
}

// The excerpt budget limits the text of a hit but not its type. Eight types of 3,000 bytes make
// 24,000, and the guidance alone adds 1,134, which passes 24,576; the reply is refused as a whole,
// never cut.
TEST_F(KgRecallTest, AReplyOverTheContractFailsWithRecallEnvelopeTooLarge) {
  scope(false);
  scriptOversizedHits(8);
  EXPECT_THAT(recall(R"({"query":"pnpm"})"), ErrorIs(Error::RecallEnvelopeTooLarge));
  EXPECT_EQ(detail_, "KgRecall bounded envelope exceeded its 24576-byte contract");
}

// A search answer that does not parse becomes a data error whose detail starts with the tool's
// name and still carries the search layer's own message.
TEST_F(KgRecallTest, ASearchFailureIsTheToolsDataError) {
  scope(false);
  scriptSearch("not json");
  EXPECT_THAT(recall(R"({"query":"pnpm"})"), ErrorIs(Error::KgDataError));
  EXPECT_THAT(detail_, StartsWith("KgRecall"));
  EXPECT_THAT(detail_, HasSubstr("search JSON 解析失败"));
}

// ---- Plans on the single path ----

constexpr std::string_view kV2Seed =
    R"({"query":"pnpm","lexical_plan":{"schema_version":"lexical-query-plan-v2","intent":"fact_lookup","stage":"seed","variants":[{"kind":"exact","text":"pnpm"}],"variant_index":0}})";
// Unlike the v2 plan above, a v1 plan lists the nodes its caller has already seen. The list is
// empty here because this is the first call of a run.
constexpr std::string_view kV1Seed =
    R"({"query":"pnpm","lexical_plan":{"schema_version":"lexical-query-plan-v1","intent":"fact_lookup","stage":"seed","variants":[{"kind":"exact","text":"pnpm"}],"variant_index":0,"seen_node_ids":[]}})";

// The first call returns the body and the second only a pointer to it, since the ledger remembers
// that this run has already received node id.
TEST_F(KgRecallTest, AV2RepeatOfASeenNodeIsABackReference) {
  const std::uint64_t project = scope(false);
  const std::uint64_t id = node(project, "decision", "use pnpm", "decision");

  auto first = recall(kV2Seed);
  ASSERT_THAT(first, IsOk()) << detail_;
  EXPECT_THAT(*first, HasSubstr(R"("text":"use pnpm")"));
  EXPECT_THAT(*first, HasSubstr(R"("seen_before":false}],"count":1)"));
  // seen_node_count is the state before this call, so it is 0 even though the call itself adds one
  // new hit. The second reply reports 1.
  EXPECT_THAT(*first, HasSubstr(R"(,"seen_node_count":0,"seen_state_verified":true,"ledger_scope":"agent_run_explicit","new_hit_count":1,"repeated_hit_count":0})"));

  auto second = recall(kV2Seed);
  ASSERT_THAT(second, IsOk()) << detail_;
  EXPECT_THAT(*second,
              StartsWith(fmt::format(
                  R"({{"hits":[{{"node_id":{},"seen_before":true,"content_ref":"exposed_elsewhere_in_run"}}],"count":1,"types_in_results":{{"decision":1}},"lexical_query_plan":{{"schema_version":"lexical-query-plan-v2","plan_sha256":")",
                  id)));
  EXPECT_THAT(*second, HasSubstr(R"("intent":"fact_lookup","stage":"seed","variant_index":0,"variant_count":1,"variant_kind":"exact","seen_node_count":1,)"));
  EXPECT_THAT(*second, HasSubstr(R"("new_hit_count":0,"repeated_hit_count":1})"));
  // Two calls were governed but they showed the same node, so the seen count stays at 1: repeats
  // are counted per reply, not added to the run's set again.
  EXPECT_EQ(ledger_.runSeenCount, 1u);
  EXPECT_EQ(ledger_.governedCalls, 2u);
}

// The second v1 call passes the id it was given by the first. The hit is recognised as a repeat
// and counted as one, but v1 keeps the full body and only sets seen_before to true, where v2 would
// send a back-reference.
TEST_F(KgRecallTest, AV1RepeatComesBackInFullMarkedSeen) {
  const std::uint64_t project = scope(false);
  const std::uint64_t id = node(project, "decision", "use pnpm", "decision");
  ASSERT_THAT(recall(kV1Seed), IsOk()) << detail_;
  const std::string again = fmt::format(
      R"({{"query":"pnpm","lexical_plan":{{"schema_version":"lexical-query-plan-v1","intent":"fact_lookup","stage":"seed","variants":[{{"kind":"exact","text":"pnpm"}}],"variant_index":0,"seen_node_ids":[{}]}}}})",
      id);
  auto reply = recall(again);
  ASSERT_THAT(reply, IsOk()) << detail_;
  EXPECT_THAT(*reply, HasSubstr(R"("text":"use pnpm")"));
  EXPECT_THAT(*reply, HasSubstr(R"("seen_before":true}])"));
  EXPECT_THAT(*reply, HasSubstr(R"("ledger_scope":"agent_run_plan","new_hit_count":0,"repeated_hit_count":1})"));
}

// The limit counts executed probes, not distinct ones: the same text sent four times uses up the
// allowance. The fifth is stopped at admission, so the log still holds four searches, one per
// accepted call in the single existing scope.
TEST_F(KgRecallTest, TheFifthV2ProbeOfARunIsRefused) {
  scope(false);
  const std::string probe =
      R"({"query":"pnpm","lexical_plan":{"schema_version":"lexical-query-plan-v2","intent":"fact_lookup","stage":"semantic_expansion","variants":[{"kind":"synonym","text":"pnpm"}],"variant_index":0}})";
  for (int i = 0; i < 4; ++i) ASSERT_THAT(recall(probe), IsOk()) << detail_;
  EXPECT_THAT(recall(probe), ErrorIs(Error::InvalidLexicalPlanState));
  EXPECT_EQ(detail_,
            "KgRecall lexical_plan host ledger rejected the call: the agent run would exceed the "
            "four host-executed semantic-expansion probes; stop retrieval");
  EXPECT_EQ(linesOf("search").size(), 4u);
}

// Admission touches the ledger before the size of the reply is known, so a failure at the size
// check has to undo it. One successful call first gives the ledger a non-empty state that the
// rollback must restore exactly.
TEST_F(KgRecallTest, AnOversizedPlanReplyCommitsNothingSoTheRepeatSeesTheSameState) {
  const std::uint64_t project = scope(false);
  node(project, "decision", "use pnpm", "decision");
  ASSERT_THAT(recall(kV2Seed), IsOk()) << detail_;
  ASSERT_EQ(ledger_.runSeenCount, 1u);
  const std::uint64_t plans = ledger_.planCount;

  scriptOversizedHits(8);
  const std::string other =
      R"({"query":"yarn","lexical_plan":{"schema_version":"lexical-query-plan-v2","intent":"fact_lookup","stage":"seed","variants":[{"kind":"exact","text":"yarn"}],"variant_index":0}})";
  // The second attempt shows that the first left nothing behind: had a failed call been kept,
  // governedCalls would read 2 instead of 1, or the eight scripted nodes would have raised the
  // seen count above 1.
  for (int attempt = 0; attempt < 2; ++attempt) {
    SCOPED_TRACE(attempt);
    EXPECT_THAT(recall(other), ErrorIs(Error::RecallEnvelopeTooLarge));
    EXPECT_EQ(detail_, "KgRecall bounded envelope exceeded its 24576-byte contract");
    EXPECT_EQ(ledger_.runSeenCount, 1u);
    EXPECT_EQ(ledger_.planCount, plans);
    EXPECT_EQ(ledger_.governedCalls, 1u);
  }
  // Removes the scripted search answer, so the same plan can now succeed. It still reports one
  // seen node, the one from the opening call, and none of the scripted ones.
  script("{}");
  auto reply = recall(other);
  ASSERT_THAT(reply, IsOk()) << detail_;
  EXPECT_THAT(*reply, HasSubstr(R"("seen_node_count":1,)"));
}

// Two refusals that both come before any search: a plan of the wrong JSON type, and a valid plan
// with no ledger to admit it. The second does not fall back to an ungoverned search, as its new
// and repeated counts could not be vouched for.
TEST_F(KgRecallTest, PlansAreRefusedWhenInvalidOrWithoutALedger) {
  scope(false);
  EXPECT_THAT(recall(R"({"query":"pnpm","lexical_plan":"pnpm"})"),
              ErrorIs(Error::InvalidLexicalPlan));
  EXPECT_EQ(detail_, "KgRecall lexical_plan 非法: lexical_plan must be an object");
  context_.hostSeenLedger = nullptr;
  EXPECT_THAT(recall(kV2Seed), ErrorIs(Error::LexicalPlanLedgerUnavailable));
  EXPECT_EQ(detail_,
            "KgRecall lexical_plan requires the session host ledger; governed information-gain "
            "metrics fail closed when it is unavailable");
  EXPECT_TRUE(linesOf("search").empty());
}

// A seed stage may run only its leading exact variants. The plan declares a synonym as well, so
// the host runs the exact prefix, leaves the synonym out and records the change in the receipt
// instead of refusing the call.
TEST_F(KgRecallTest, AV3ExactPrefixInASeedRunsOnlyItsAnchorWithARewriteReceipt) {
  const std::uint64_t project = scope(false);
  const std::uint64_t id = node(project, "decision", "use pnpm", "decision");
  // A node that only the synonym would find. If "yarn" were searched too, merged_hit_count would
  // be 2 and a second command line would appear in the log.
  node(project, "decision", "yarn was dropped", "decision");
  auto reply = recall(
      R"({"query":"pnpm","lexical_plan":{"schema_version":"lexical-query-plan-v3","intent":"fact_lookup","stage":"seed","variants":[{"kind":"exact","text":"pnpm"},{"kind":"synonym","text":"yarn"}]}})");
  ASSERT_THAT(reply, IsOk()) << detail_;
  const auto value = parsed(*reply);
  const auto* receipt = value.find("lexical_query_plan");
  ASSERT_NE(receipt, nullptr);
  EXPECT_EQ(receipt->find("execution")->asString(), "host_seed_shape_rewrite");
  EXPECT_EQ(receipt->find("stage")->asString(), "seed");
  // The declared and the executed counts are kept apart, 2 against 1, so the caller can tell that
  // one variant still has not been tried.
  EXPECT_EQ(receipt->find("variant_count")->asUint64(), 2u);
  EXPECT_EQ(receipt->find("executed_variant_count")->asUint64(), 1u);
  EXPECT_EQ(receipt->find("all_variants_executed")->asBool(), false);
  EXPECT_EQ(receipt->find("ledger_scope")->asString(), "agent_run_batch");
  EXPECT_EQ(receipt->find("merged_hit_count")->asUint64(), 1u);
  EXPECT_EQ(receipt->find("query_anchor_rewritten")->asBool(), false);
  EXPECT_EQ(platform::json::write(*receipt->find("variant_receipts")),
            fmt::format(R"([{{"variant_index":0,"variant_kind":"exact","node_ids":[{}],"new_hit_count":1,"repeated_hit_count":0}}])",
                        id));
  const auto* rewrite = receipt->find("rewrite");
  EXPECT_EQ(rewrite->find("reason")->asString(), "semantic_variants_declared_in_seed");
  EXPECT_EQ(rewrite->find("effective_stage")->asString(), "seed");
  EXPECT_EQ(rewrite->find("unexecuted_semantic_variant_count")->asUint64(), 1u);
  // The receipt's main hash identifies the plan that ran, and the rewrite block keeps the hash of
  // the plan as sent. They must differ here because dropping the synonym changed the plan.
  EXPECT_EQ(rewrite->find("effective_plan_sha256")->asString(),
            receipt->find("plan_sha256")->asString());
  EXPECT_NE(rewrite->find("input_plan_sha256")->asString(),
            receipt->find("plan_sha256")->asString());
  const auto lines = linesOf("search");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0], EndsWith(R"(,"--","pnpm"])"));
}

// Covers the whole path to a withdrawal: the environment hint names task t1, the outcome node of
// t1 holds a best attempt that defines parse_row, and a separate decision mentions that symbol.
TEST_F(KgRecallTest, HitsNamingTheBestAttemptsSymbolsAreWithdrawn) {
  const std::uint64_t project = scope(false);
  node(project, "observation",
       "task-outcome-v1 t1 task=t1 tests=3/3 prov=host_run reward=1.0 best-attempt artifact "
       "def parse_row(line): return line.split(',')",
       "task_outcome");
  const std::uint64_t memory = node(project, "decision", "parse_row splits on tabs", "decision");
  // Must be set before the recall, as the hint selects the task whose attempt supplies the symbol
  // names; the guard limits it to this test.
  testing_support::ScopedEnv hint("QUARNIKS_TASK_HINT", "t1");
  // The word "splits" occurs in the decision but not in the outcome node, which has only "split",
  // so the first hit is the memory that should be withdrawn.
  auto reply = recall(R"({"query":"splits"})");
  ASSERT_THAT(reply, IsOk()) << detail_;
  const auto value = parsed(*reply);
  const auto& hit = (*value.find("hits")->asArray())[0];
  EXPECT_EQ(hit.find("node_id")->asUint64(), memory);
  EXPECT_EQ(hit.find("text")->asString(), kRecallWithdrawalNotice);
  EXPECT_EQ(hit.find("body_withheld")->asBool(), true);
}

// ---- The writers ----

TEST(KgRecallExcerpt, EscapingTextIsShrunkUntilItsEscapedFormFits) {
  // Each control byte escapes to six bytes.
  const std::string controls(600, '\x01');
  const std::string excerpt = fitExcerptToBudget(controls, 512);
  std::string escaped;
  support::appendJsonEscaped(escaped, excerpt);
  // 512 bytes escape to 3,049; the window shrinks in proportion to 85 bytes, which fit.
  EXPECT_EQ(escaped.size(), 487u);
  // Of the 85 bytes the separator takes 5, and the remaining 80 divide into 60 and 20. Escaped,
  // that is 80 * 6 = 480 plus 7 for the separator, the 487 checked above.
  EXPECT_EQ(excerpt, std::string(60, '\x01') + "\n...\n" + std::string(20, '\x01'));

  EXPECT_EQ(fitExcerptToBudget("short", 512), "short");
  // Never a cut inside a character: 300 two-byte letters in a budget of 101.
  std::string letters;
  // Each letter takes two bytes and the budget is odd, so a cut placed purely by byte count could
  // land inside a letter; the result must still be valid UTF-8.
  for (int i = 0; i < 300; ++i) letters += "\xC3\xA9";
  const std::string cut = fitExcerptToBudget(letters, 101);
  EXPECT_LE(cut.size(), 101u);
  EXPECT_TRUE(support::isValidUtf8(cut));
}

// The excerpt rule as stated: shrink the makeSnippet window until the escaped form fits.
std::string referenceExcerpt(std::string_view text, std::size_t budget) {
  // A deliberately plain version that rebuilds and escapes the excerpt in every round. It serves
  // as the yardstick, so a faster implementation may differ in method but not in a single byte of
  // output.
  std::size_t n = std::min(text.size(), budget);
  for (;;) {
    const std::string excerpt = makeSnippet(text, n);
    std::string escaped;
    support::appendJsonEscaped(escaped, excerpt);
    if (escaped.size() <= budget) return excerpt;
    // Zero is the smallest window. Without this exit the unsigned n - 1 below would wrap to a huge
    // value and the loop would start over with the full text.
    if (n == 0) return {};
    // The escaped size is above the budget at this point, so the quotient is strictly smaller than
    // n and the loop must end. With n = 512, budget 512 and 3,049 escaped bytes it gives 85.
    const std::size_t proportional = n * budget / escaped.size();
    n = proportional < n ? proportional : n - 1;
  }
}

TEST(KgRecallExcerpt, EveryTextAndBudgetGivesTheExcerptOfTheShrinkingRule) {
  std::string prose;
  while (prose.size() < 800) prose += "say \"pnpm\"\tnot yarn\\npm\n caf\xC3\xA9 \xF0\x9F\x98\x80 ";
  std::string invalid = prose;
  // The byte 0xFF never occurs in valid UTF-8. Placing one every 37 bytes spoils ordinary letters
  // and may also break up the multi-byte characters, so cuts are tried next to malformed input.
  for (std::size_t i = 3; i < invalid.size(); i += 37) invalid[i] = '\xFF';
  const std::vector<std::pair<std::string_view, std::string>> texts = {
      {"letters", std::string(600, 'a')},
      {"prose with escapes and wide letters", prose},
      {"control bytes", std::string(300, '\x02')},
      {"invalid bytes", invalid},
      {"a lone lead byte at the cut", std::string(200, 'a') + "\xE2" + std::string(200, 'b')},
      {"empty", ""},
  };
  for (const auto& [name, text] : texts) {
    // The small budgets surround the separator, which is 5 bytes raw and 7 escaped, and the six
    // bytes of an escaped control character. The large ones reach past the length of some of the
    // texts, where nothing needs cutting.
    for (std::size_t budget : {0, 1, 5, 6, 7, 8, 20, 100, 160, 255, 384, 512, 640, 1000}) {
      SCOPED_TRACE(fmt::format("{} within {}", name, budget));
      const std::string want = referenceExcerpt(text, budget);
      EXPECT_EQ(fitExcerptToBudget(text, budget), want);
      SearchHit hit;
      hit.nodeId = 1;
      hit.kind = "decision";
      hit.snippet = text;
      std::string out;
      // The hit writer has to produce the same excerpt as the standalone function for the same
      // budget. Checking both keeps the two from drifting apart if the writer gets its text by
      // another route.
      writeRecallHit(out, hit, false, false, budget, {});
      std::string written = "\"text\":";
      support::appendJsonString(written, want);
      // The returned size is that of the unescaped excerpt, so it can be well below the length of
      // the JSON string written just before it.
      EXPECT_THAT(out, HasSubstr(written + fmt::format(",\"text_returned_bytes\":{},", want.size())));
    }
  }
}

TEST(KgRecallHitWriter, AHitNamingABestAttemptSymbolIsWithdrawnUnlessItIsAnOutcome) {
  SearchHit hit;
  hit.nodeId = 9;
  hit.kind = "observation";
  hit.scopeLabel = "global";
  hit.schemaType = "decision";
  hit.snippet = "parse_row splits on commas";
  hit.score = 1.5;
  hit.sourceLabel = "notes.md";
  // The matching name comes second, so the writer must try the whole list and not stop after the
  // first name fails.
  const std::vector<std::string> names = {"Row_x", "parse_row"};

  std::string out;
  writeRecallHit(out, hit, false, true, 512, names);
  std::string notice;
  support::appendJsonString(notice, kRecallWithdrawalNotice);
  EXPECT_EQ(kRecallWithdrawalNotice.size(), 344u);
  // The reported size is that of the 344-byte notice, not of the withheld body. The other members,
  // such as scope, score and source, are still written, so the caller can see which memory was
  // withdrawn.
  EXPECT_THAT(out, HasSubstr("\"text\":" + notice + ",\"text_returned_bytes\":344,"));
  EXPECT_THAT(out, HasSubstr(R"("source":"notes.md","seen_before":false,"provenance_caveat":"superseded_by_host_run_artifact: )"));
  EXPECT_THAT(out, EndsWith(R"(,"body_withheld":true})"));
  EXPECT_THAT(out, HasSubstr(R"("scope":"global","score":1.50,)"));

  // Only the schema type changes, and the same snippet now passes in full: an outcome record is
  // itself where attempts are kept, so naming their symbols does not withdraw it.
  hit.schemaType = "task_outcome";
  // The writers append to the text they are given, so without this the second hit would follow the
  // first and the negative check below would find the first one's body_withheld.
  out.clear();
  writeRecallHit(out, hit, true, true, 512, names);
  EXPECT_THAT(out, HasSubstr(R"("text":"parse_row splits on commas")"));
  EXPECT_THAT(out, Not(HasSubstr("body_withheld")));
  EXPECT_THAT(out, EndsWith(R"("seen_before":true})"));
}

// A source label of 300 bytes exceeds its own budget of 256, which is separate from the text's, so
// source_truncated is set while text_truncated stays false. Without a plan there is no
// seen_before, and the source flag closes the object.
TEST(KgRecallHitWriter, ALongSourceIsCutToItsBudget) {
  SearchHit hit;
  hit.nodeId = 3;
  hit.kind = "decision";
  hit.snippet = "x";
  hit.sourceLabel = std::string(300, 's');
  std::string out;
  writeRecallHit(out, hit, false, false, 512, {});
  EXPECT_THAT(out, HasSubstr(",\"source_truncated\":true}"));
  EXPECT_THAT(out, HasSubstr(R"("text_truncated":false,)"));
  EXPECT_EQ(out.find("seen_before"), std::string::npos);
}

TEST(KgRecallHitWriter, ABackReferenceHasExactlyThreeMembers) {
  std::string out;
  writeRecallBackReference(out, 41);
  EXPECT_EQ(out, R"({"node_id":41,"seen_before":true,"content_ref":"exposed_elsewhere_in_run"})");
}

// ---- The tool row ----

TEST(KgRecallRow, TheSchemaRequiresAPlanWhoseVariantsAreTypedProbes) {
  const ToolRecord* row = findBuiltinTool("KgRecall");
  ASSERT_NE(row, nullptr);
  EXPECT_THAT(row->shortDescription, StartsWith("Search the knowledge graph for durable memories"));
  EXPECT_THAT(row->shortDescription,
              EndsWith("update that file instead of KgRemembering a duplicate."));
  std::string schema;
  providers::writeToolSchema(row->schema, schema);
  auto value = platform::json::parse(schema);
  ASSERT_TRUE(value.has_value()) << schema;
  EXPECT_EQ(platform::json::write(*value->find("required")), R"(["query","lexical_plan"])");
  const auto* plan = value->find("properties")->find("lexical_plan");
  ASSERT_NE(plan, nullptr);
  EXPECT_EQ(plan->find("type")->asString(), "object");
  EXPECT_EQ(platform::json::write(*plan->find("required")),
            R"(["schema_version","intent","stage","variants"])");
  const auto* members = plan->find("properties");
  EXPECT_EQ(platform::json::write(*members->find("schema_version")->find("enum")),
            R"(["lexical-query-plan-v3"])");
  // These sizes are part of the published contract, so adding or removing an intent or a variant
  // kind means changing the number here as well.
  EXPECT_EQ(members->find("intent")->find("enum")->size(), 8u);
  const auto* items = members->find("variants")->find("items");
  EXPECT_EQ(platform::json::write(*items->find("required")), R"(["kind","text"])");
  EXPECT_EQ(items->find("properties")->find("kind")->find("enum")->size(), 12u);
  EXPECT_EQ(items->find("properties")->find("text")->find("description")->asString(),
            "One compact lexical probe, 1-400 UTF-8 bytes.");
  EXPECT_TRUE(row->flags.needsKnowledgeGraph);
}

// ---- The info line, seen in a child process ----

TEST(KgRecallLogChild, DISABLED_Run) {
  ASSERT_NE(support::testing_logs::loggerScenario(), nullptr);
  ToolContext context;
  KgTransport transport;
  // Marks the store as ready so that the call gets past the reachability step with paths that do
  // not exist, and reaches the log line.
  transport.storeReady = true;
  transport.storePath = "/nonexistent/store.kg";
  transport.executablePath = "/nonexistent/vexlin";
  transport.domain = "proj";
  context.kgTransport = &transport;
  std::string detail;
  context.errorDetail = &detail;
  // The search fails (no side tool), after the line is written.
  (void)runKgRecall(context, R"({"query":"pnpm"})");
  (void)runKgRecall(context, R"({"query":"pnpm","type":"BUG"})");
}

// The log filter is handed to the child as an environment setting, and the lines are read from its
// standard error. The type given as "BUG" is logged as "bug", which shows that the line is written
// after the filter is resolved, and a call without a plan is logged as query-only.
TEST(KgRecallLog, EachCallLogsItsFilterAndPlan) {
  const auto run = support::testing_logs::runLoggerScenario("KgRecallLogChild.DISABLED_Run",
                                                            "recall", {"QUARNIKS_LOG=kg:info"});
  const std::string prefix = support::testing_logs::linePrefix(support::LogLevel::Info, "kg");
  EXPECT_THAT(run.err, HasSubstr(prefix + "kg_recall type_filter=none lexical_plan=query-only\n"));
  EXPECT_THAT(run.err, HasSubstr(prefix + "kg_recall type_filter=bug lexical_plan=query-only\n"));
}

}  // namespace
}  // namespace engine::tools
