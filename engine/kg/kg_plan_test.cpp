/*
 * Checks the lexical plan parser, the plan digest, the fixed error texts and the memory type
 * resolver through their public functions. The plan tests build JSON text with the small helpers
 * below, hand it to parseLexicalPlan together with the query and an optional type filter, and look
 * at the result. The refusal table expects one particular error per input, so it also fixes which
 * check wins when an input breaks several rules. The tests of accepted plans look at the anchor,
 * the digests and the recovery record, which the recall code later uses to choose its path and
 * write its receipt.
 */
#include "engine/kg/kg_plan.h"

#include <optional>
#include <string>
#include <string_view>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "engine/support/digest.h"
#include "platform/json/parse.h"
#include "tests/support/matchers.h"

namespace engine::tools {
namespace {

namespace json = platform::json;
using testing_support::ErrorIs;
using testing_support::IsOk;

// Bad JSON in a test is recorded as a failure that shows the text, and a default Value is returned
// so that the test can go on without dereferencing an empty result.
json::Value args(std::string_view text) {
  auto parsed = json::parse(text);
  EXPECT_TRUE(parsed.has_value()) << text;
  return parsed ? std::move(*parsed) : json::Value();
}

// The plan is spliced in as raw text, so it must be a complete JSON value; that is what lets a
// case pass null or a bare string as the plan. The "query" member in the JSON is fixed to "q" and
// is not what the anchor is compared with: the separate query argument is, as the accepted v1 and
// v2 plans show.
std::expected<LexicalPlan, Error> parse(std::string_view plan, std::string_view query,
                                        std::optional<std::string_view> type = std::nullopt) {
  return parseLexicalPlan(args(std::string(R"({"query":"q","lexical_plan":)") + std::string(plan) + "}"),
                          query, type);
}

// Neither argument is escaped, so the text must already be valid inside a JSON string. The "tab
// inside" case relies on this: it passes a backslash and a t, which the JSON parser turns into a
// real tab.
std::string v(std::string_view kind, std::string_view text) {
  return std::string(R"({"kind":")") + std::string(kind) + R"(","text":")" + std::string(text) + R"("})";
}

TEST(LexicalPlanTest, WithoutAPlanTheCallIsQueryOnly) {
  // A missing lexical_plan member is not an error. The result has present set to false, which
  // runKgRecall tests before it touches the ledger.
  auto plan = parseLexicalPlan(args(R"({"query":"pnpm"})"), "pnpm", std::nullopt);
  ASSERT_THAT(plan, IsOk());
  EXPECT_FALSE(plan->present);
  EXPECT_TRUE(plan->variants.empty());
  EXPECT_TRUE(plan->planDigest.empty());
}

// The plan and query own their text because many plans are put together by concatenation; the name
// and type only view string literals.
struct BadPlan {
  std::string_view name;
  std::string plan;
  std::string query;
  std::optional<std::string_view> type;
  Error want;
};

// Many rows break more than one rule, so the expected error depends on the order of the checks.
// The "extra field" row also lacks an intent and a stage, yet UnexpectedPlanField is wanted, so
// unknown members are found before the intent is read. Reordering the checks in the parser can
// fail rows here even if the same plans are still refused.
TEST(LexicalPlanTest, EachCheckNamesItsError) {
  // 400 bytes is the longest variant text that is accepted, as the next test shows; the "401
  // bytes" row adds one letter to go just past it.
  const std::string x = std::string(400, 'x');
  // Some rows mark the edge between similar rules. The five variants are bare numbers and would be
  // invalid one by one, but their count is reported first. "ab" and " ab " collide although their
  // kinds differ, so duplicates are judged on the trimmed text alone. An exact variant followed by
  // a synonym in a seed is normally recovered, but a type filter still makes it fail.
  const BadPlan cases[] = {
      {"null", "null", "a", {}, Error::InvalidPlanObject},
      {"string", R"("plan")", "a", {}, Error::InvalidPlanObject},
      {"no version", R"({"intent":"other"})", "a", {}, Error::InvalidSchemaVersion},
      {"unknown version", R"({"schema_version":"lexical-query-plan-v4"})", "a", {}, Error::InvalidSchemaVersion},
      {"extra field", R"({"schema_version":"lexical-query-plan-v3","x":1})", "a", {}, Error::UnexpectedPlanField},
      {"intent case", R"({"schema_version":"lexical-query-plan-v3","intent":"Other"})", "a", {}, Error::InvalidIntent},
      {"stage", R"({"schema_version":"lexical-query-plan-v3","intent":"other","stage":"x"})", "a", {}, Error::InvalidStage},
      {"no variants", R"({"schema_version":"lexical-query-plan-v3","intent":"other","stage":"seed","variants":[]})", "a", {}, Error::InvalidVariants},
      {"five variants, the bad element not reached",
       R"({"schema_version":"lexical-query-plan-v3","intent":"other","stage":"seed","variants":[1,2,3,4,5]})",
       "a", {}, Error::TooManyVariants},
      {"variant extra member",
       R"({"schema_version":"lexical-query-plan-v3","intent":"other","stage":"seed","variants":[{"kind":"exact","text":"a","x":1}]})",
       "a", {}, Error::InvalidVariant},
      {"synonym in v1",
       R"({"schema_version":"lexical-query-plan-v1","intent":"other","stage":"focused_refinement","variant_index":0,"seen_node_ids":[],"variants":[)" + v("synonym", "a") + "]}",
       "a", {}, Error::InvalidVariant},
      {"401 bytes",
       R"({"schema_version":"lexical-query-plan-v3","intent":"other","stage":"focused_refinement","variants":[)" + v("exact", x + "y") + "]}",
       "a", {}, Error::InvalidVariant},
      {"tab inside",
       R"({"schema_version":"lexical-query-plan-v3","intent":"other","stage":"focused_refinement","variants":[)" + v("exact", "a\\tb") + "]}",
       "a", {}, Error::InvalidVariant},
      {"duplicate after trimming",
       R"({"schema_version":"lexical-query-plan-v3","intent":"other","stage":"semantic_expansion","variants":[)" + v("synonym", "ab") + "," + v("paraphrase", " ab ") + "]}",
       "ab", {}, Error::DuplicateVariant},
      {"exact prefix with a type",
       R"({"schema_version":"lexical-query-plan-v3","intent":"other","stage":"seed","variants":[)" + v("exact", "X") + "," + v("synonym", "Y") + "]}",
       "X", "decision", Error::SeedTypeFilterForbidden},
      {"v3 variant_index",
       R"({"schema_version":"lexical-query-plan-v3","intent":"other","stage":"focused_refinement","variant_index":0,"variants":[)" + v("exact", "a") + "]}",
       "a", {}, Error::UnexpectedVariantIndex},
      {"v2 index 1.0",
       R"({"schema_version":"lexical-query-plan-v2","intent":"other","stage":"semantic_expansion","variant_index":1.0,"variants":[)" + v("synonym", "a") + "," + v("paraphrase", "b") + "]}",
       "b", {}, Error::InvalidVariantIndex},
      {"v2 index -1",
       R"({"schema_version":"lexical-query-plan-v2","intent":"other","stage":"semantic_expansion","variant_index":-1,"variants":[)" + v("synonym", "a") + "]}",
       "a", {}, Error::InvalidVariantIndex},
      {"v2 index missing",
       R"({"schema_version":"lexical-query-plan-v2","intent":"other","stage":"semantic_expansion","variants":[)" + v("synonym", "a") + "]}",
       "a", {}, Error::InvalidVariantIndex},
      {"v2 query not the anchor",
       R"({"schema_version":"lexical-query-plan-v2","intent":"other","stage":"semantic_expansion","variant_index":0,"variants":[)" + v("synonym", "a") + "]}",
       "b", {}, Error::QueryVariantMismatch},
      {"v3 blank query",
       R"({"schema_version":"lexical-query-plan-v3","intent":"other","stage":"focused_refinement","variants":[)" + v("exact", "a") + "]}",
       "  ", {}, Error::QueryVariantMismatch},
      {"v3 semantic with two exact",
       R"({"schema_version":"lexical-query-plan-v3","intent":"other","stage":"semantic_expansion","variants":[)" + v("exact", "a") + "," + v("exact", "b") + "," + v("paraphrase", "c") + "]}",
       "a", {}, Error::InvalidStageShape},
      {"v3 semantic of one",
       R"({"schema_version":"lexical-query-plan-v3","intent":"other","stage":"semantic_expansion","variants":[)" + v("synonym", "a") + "]}",
       "a", {}, Error::InvalidStageShape},
      {"v3 focused of two",
       R"({"schema_version":"lexical-query-plan-v3","intent":"other","stage":"focused_refinement","variants":[)" + v("synonym", "a") + "," + v("synonym", "b") + "]}",
       "a", {}, Error::InvalidStageShape},
      {"seed of a synonym",
       R"({"schema_version":"lexical-query-plan-v2","intent":"other","stage":"seed","variant_index":0,"variants":[)" + v("synonym", "a") + "]}",
       "a", {}, Error::InvalidStageShape},
      {"seed with a type",
       R"({"schema_version":"lexical-query-plan-v2","intent":"other","stage":"seed","variant_index":0,"variants":[)" + v("alias", "a") + "]}",
       "a", "bug", Error::SeedTypeFilterForbidden},
      {"v1 without seen ids",
       R"({"schema_version":"lexical-query-plan-v1","intent":"other","stage":"seed","variant_index":0,"variants":[)" + v("exact", "a") + "]}",
       "a", {}, Error::InvalidSeenNodeIds},
      {"v1 seen id 0",
       R"({"schema_version":"lexical-query-plan-v1","intent":"other","stage":"seed","variant_index":0,"seen_node_ids":[0],"variants":[)" + v("exact", "a") + "]}",
       "a", {}, Error::InvalidSeenNodeIds},
      {"v1 seen id repeated",
       R"({"schema_version":"lexical-query-plan-v1","intent":"other","stage":"seed","variant_index":0,"seen_node_ids":[4,4],"variants":[)" + v("exact", "a") + "]}",
       "a", {}, Error::DuplicateSeenNodeId},
      {"v1 33 seen ids",
       R"({"schema_version":"lexical-query-plan-v1","intent":"other","stage":"seed","variant_index":0,"seen_node_ids":[1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19,20,21,22,23,24,25,26,27,28,29,30,31,32,33],"variants":[)" + v("exact", "a") + "]}",
       "a", {}, Error::TooManySeenNodeIds},
      {"v2 seen ids",
       R"({"schema_version":"lexical-query-plan-v2","intent":"other","stage":"seed","variant_index":0,"seen_node_ids":[],"variants":[)" + v("exact", "a") + "]}",
       "a", {}, Error::UnexpectedSeenNodeIds},
  };
  for (const BadPlan& c : cases) {
    // All rows share one assertion, so this trace is what tells which row failed.
    SCOPED_TRACE(c.name);
    EXPECT_THAT(parse(c.plan, c.query, c.type), ErrorIs(c.want));
  }
}

TEST(LexicalPlanTest, TextsAtTheLimitAndCaseDifferencesPass) {
  const std::string x(400, 'x');
  // The text has 402 bytes as written and 400 once its two outer blanks are trimmed, so the limit
  // applies to the trimmed text. The query "q" is not the anchor text: v3 accepts that and only
  // sets queryDiffersFromAnchor, whereas v2 answers with QueryVariantMismatch.
  auto exact400 = parse(R"({"schema_version":"lexical-query-plan-v3","intent":"other","stage":"focused_refinement","variants":[)" +
                            v("exact", " " + x + " ") + "]}",
                        "q");
  ASSERT_THAT(exact400, IsOk());
  EXPECT_EQ(exact400->variants[0].text, x);
  EXPECT_TRUE(exact400->queryDiffersFromAnchor);

  // "Pnpm" and "pnpm" both stay, so the duplicate check respects case. Index 1 makes the second
  // one the anchor, and the query equals it only after its blank and newline are trimmed.
  auto cases = parse(R"({"schema_version":"lexical-query-plan-v2","intent":"other","stage":"semantic_expansion","variant_index":1,"variants":[)" +
                         v("synonym", "Pnpm") + "," + v("paraphrase", "pnpm") + "]}",
                     " pnpm\n");
  ASSERT_THAT(cases, IsOk());
  EXPECT_EQ(cases->anchor.anchorIndex(), 1u);
  // Both digests are taken over trimmed text, hence they agree here although the query was passed
  // with blanks around it.
  EXPECT_EQ(cases->anchorDigest, support::sha256Hex("pnpm"));
  EXPECT_EQ(cases->queryDigest, support::sha256Hex("pnpm"));

  // The same plan as v1 refuses "synonym"; v2 takes it (above).
  EXPECT_THAT(parse(R"({"schema_version":"lexical-query-plan-v1","intent":"other","stage":"semantic_expansion","variant_index":1,"seen_node_ids":[],"variants":[)" +
                        v("synonym", "Pnpm") + "," + v("paraphrase", "pnpm") + "]}",
                    "pnpm"),
              ErrorIs(Error::InvalidVariant));
}

// Every field is hashed as its byte length, a colon and its bytes, with nothing between the
// frames. The lengths keep neighbours apart: "ab" and "c" give 2:ab1:c, while "a" and "bc" give
// 1:a2:bc.
TEST(LexicalPlanTest, DigestIsShaOfLengthPrefixedFrames) {
  // The kind is hashed before the text, whatever the order of the initializers here.
  const PlanVariant variants[] = {{.text = "use pnpm", .kind = VariantKind::exact}};
  // An absent type filter still adds the frame "0:", so it keeps its place between the stage and
  // the first variant.
  EXPECT_EQ(lexicalPlanDigest(PlanSchemaVersion::v3, RecallIntent::fact_lookup, RecallStage::seed, variants,
                              std::nullopt),
            support::sha256Hex("21:lexical-query-plan-v3" "11:fact_lookup" "4:seed" "0:" "5:exact" "8:use pnpm"));
  // The filter now fills that place as "3:bug". The parser refuses a seed with a type, but the
  // digest function hashes what it is given and does not apply that rule.
  EXPECT_EQ(lexicalPlanDigest(PlanSchemaVersion::v1, RecallIntent::other, RecallStage::seed, variants,
                              std::string_view("bug")),
            support::sha256Hex("21:lexical-query-plan-v1" "5:other" "4:seed" "3:bug" "5:exact" "8:use pnpm"));
}

TEST(LexicalPlanTest, AnExactPrefixInASeedIsRecoveredAsTheSeedOfItsFirstVariant) {
  // Two variants are declared, X runs and Y is dropped, so the recovery counts are 2 and 1. A seed
  // that starts with a synonym gets no such recovery and is refused in the table above.
  auto plan = parse(R"({"schema_version":"lexical-query-plan-v3","intent":"enumeration","stage":"seed","variants":[)" +
                        v("exact", "X") + "," + v("synonym", "Y") + "]}",
                    "X");
  ASSERT_THAT(plan, IsOk());
  EXPECT_EQ(plan->anchor.tag, AnchorTag::recovered_seed);
  EXPECT_EQ(plan->effectiveStage, RecallStage::seed);
  ASSERT_TRUE(plan->recovery.has_value());
  EXPECT_EQ(plan->recovery->reason, "semantic_variants_declared_in_seed");
  EXPECT_EQ(plan->recovery->declaredVariantCount, 2u);
  EXPECT_EQ(plan->recovery->droppedVariantCount, 1u);
  EXPECT_EQ(plan->recovery->firstVariantDigest, support::sha256Hex("X"));
  // planDigest belongs to the seed that will run; the digest of the plan as declared is kept apart
  // in the recovery record.
  EXPECT_NE(plan->recovery->declaredPlanDigest, plan->planDigest);

  auto seed = parse(R"({"schema_version":"lexical-query-plan-v3","intent":"enumeration","stage":"seed","variants":[)" +
                        v("exact", "X") + "]}",
                    "X");
  ASSERT_THAT(seed, IsOk());
  // A plain v3 seed counts as a declared batch, so runKgRecall sends it to runGovernedBatch, while
  // the recovered one takes the single path. Their planDigest is the same, so only the tag and the
  // recovery record tell them apart.
  EXPECT_EQ(seed->anchor.tag, AnchorTag::declared_batch);
  EXPECT_FALSE(seed->recovery.has_value());
  EXPECT_EQ(plan->planDigest, seed->planDigest);

  // One exact variant followed by other kinds is recovered in this stage too: X is kept, Y and Z
  // are dropped. Two exact variants before a paraphrase are refused with InvalidStageShape
  // instead.
  auto expansion = parse(R"({"schema_version":"lexical-query-plan-v3","intent":"other","stage":"semantic_expansion","variants":[)" +
                             v("exact", "X") + "," + v("synonym", "Y") + "," + v("symptom", "Z") + "]}",
                         "other words");
  ASSERT_THAT(expansion, IsOk());
  EXPECT_EQ(expansion->recovery->reason, "exact_prefix_in_semantic_expansion");
  EXPECT_EQ(expansion->recovery->declaredStage, RecallStage::semantic_expansion);
  EXPECT_EQ(expansion->recovery->droppedVariantCount, 2u);
  EXPECT_TRUE(expansion->queryDiffersFromAnchor);
}

TEST(LexicalPlanTest, V1CarriesItsSeenIdsInOrder) {
  auto plan = parse(R"({"schema_version":"lexical-query-plan-v1","intent":"fact_lookup","stage":"seed","variant_index":0,"seen_node_ids":[9,3],"variants":[)" +
                        v("exact", "a") + "]}",
                    "a");
  ASSERT_THAT(plan, IsOk());
  // The ids were given as 9 then 3, so a parser that sorted them would fail here.
  EXPECT_THAT(plan->seenNodeIds, testing::ElementsAre(9u, 3u));
  // runKgRecall passes this name on as the ledger_scope of the receipt.
  EXPECT_EQ(ledgerModeName(plan->schemaVersion), "agent_run_plan");
  EXPECT_EQ(lexicalPlanVersionName(PlanSchemaVersion::v3), "lexical-query-plan-v3");
}

TEST(LexicalPlanTest, ErrorTextsAndDetailMessages) {
  EXPECT_EQ(lexicalPlanErrorText(Error::UnexpectedSeenNodeIds),
            "lexical-query-plan-v2/v3 host-manages seen state; omit seen_node_ids");
  EXPECT_EQ(lexicalPlanErrorText(Error::OutOfMemory), "lexical_plan allocation failed");
  // The context keeps a pointer to this string, so the string is declared first and outlives it.
  // Each format call replaces the earlier message, as the second comparison shows.
  std::string detail;
  ToolContext context;
  context.errorDetail = &detail;
  formatPlanInvalid(context, lexicalPlanErrorText(Error::InvalidPlanObject));
  EXPECT_EQ(detail, "KgRecall lexical_plan 非法: lexical_plan must be an object");
  formatLedgerUnavailable(context);
  EXPECT_EQ(detail,
            "KgRecall lexical_plan requires the session host ledger; governed information-gain "
            "metrics fail closed when it is unavailable");
}

TEST(MemoryTypeTest, BaseTypesCustomNamesAndRefusals) {
  struct Case {
    std::string_view text;
    bool valid;
    std::string_view name;
    std::uint8_t typeClass;
  };
  // The longest custom name has 64 bytes. Both strings must outlive the table, whose rows only
  // view them.
  const std::string name64(64, 'a');
  const std::string name65(65, 'a');
  // A base name matches without regard to case or outer blanks and comes back in lower case, while
  // a custom name keeps its spelling and gets the observation class. That is why schema_scope is
  // refused but Schema_Scope passes as a custom name. Dots, colons, hyphens and digits are allowed
  // inside a name; a slash or an inner blank is not.
  const Case cases[] = {
      {"  Decision\t", true, "decision", kMemoryClassDecision},
      {"USER_PREFERENCE", true, "user_preference", kMemoryClassUserPreference},
      {"Bug", true, "bug", kMemoryClassObservation},
      {"CONCEPT", false, "", 0},
      {"schema_scope", false, "", 0},
      {"Schema_Scope", true, "Schema_Scope", kMemoryClassObservation},
      {"project", false, "", 0},
      {name64, true, name64, kMemoryClassObservation},
      {name65, false, "", 0},
      {"a/b", false, "", 0},
      {"a b", false, "", 0},
      {"rust.crate:v-1", true, "rust.crate:v-1", kMemoryClassObservation},
      {"", false, "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const MemoryTypeRef ref = resolveMemoryType(c.text);
    EXPECT_EQ(ref.valid, c.valid);
    // For refused rows the name and class in the table are fillers and are not compared.
    if (c.valid) {
      EXPECT_EQ(ref.name, c.name);
      EXPECT_EQ(ref.typeClass, c.typeClass);
    }
  }
}

}  // namespace
}  // namespace engine::tools
