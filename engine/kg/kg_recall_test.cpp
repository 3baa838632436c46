#include "engine/kg/kg_recall.h"

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "engine/kg/kg_fake_cli_test.h"
#include "engine/kg/kg_scope.h"
#include "engine/support/json_escape.h"
#include "engine/support/log_capture_test.h"
#include "engine/support/text.h"
#include "platform/json/parse.h"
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
  return fmt::format(R"({{"hits":[{{"node":{},"score":{}}}]}})", node, score);
}

class KgRecallTest : public FakeVexlinCliTest {
 protected:
  KgRecallTest() {
    context_.kgTransport = &transport_;
    context_.errorDetail = &detail_;
  }
  std::uint64_t scope(bool global) {
    auto made = kgEnsureScopeNode(transport_, global, true);
    EXPECT_TRUE(made.has_value() && made->has_value());
    return made && *made ? **made : 0;
  }
  // A node of the kind and schema type under the scope node.
  std::uint64_t node(std::uint64_t under, std::string kind, std::string text, std::string type) {
    auto added = run({"add-node", *transport_.storePath, kind, text, "--schema-type", type});
    const auto id = added ? parseNodeIdLine(added->standardOutput) : std::nullopt;
    EXPECT_TRUE(id.has_value());
    EXPECT_TRUE(run({"govern-node", *transport_.storePath, std::to_string(id.value_or(0)),
                     "--parent", std::to_string(under), "--schema-type", type})
                    .has_value());
    return id.value_or(0);
  }
  // Answers every "search" with `stdout`.
  void scriptSearch(const std::string& stdout) {
    std::string body;
    support::appendJsonString(body, stdout);
    script(fmt::format(R"({{"search":{{"exit":0,"stdout":{}}}}})", body));
  }
  std::expected<std::string, Error> recall(std::string_view input) {
    detail_.clear();
    return runKgRecall(context_, input);
  }
  // The reply parsed, with its "hits".
  static platform::json::Value parsed(const std::string& reply) {
    auto value = platform::json::parse(reply);
    EXPECT_TRUE(value.has_value()) << reply;
    return value ? std::move(*value) : platform::json::Value();
  }
  std::vector<std::string> searchLines() {
    std::vector<std::string> out;
    for (const std::string& line : argvLines())
      if (line.starts_with("[\"search\"")) out.push_back(line);
    return out;
  }

  ToolContext context_;
  std::string detail_;
};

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
  EXPECT_EQ(excerpt, text.substr(0, 379) + "\n...\n" + text.substr(600 - 126));
  EXPECT_EQ(hit.find("text_returned_bytes")->asUint64(), 510u);
  EXPECT_EQ(hit.find("text_total_bytes")->asUint64(), 600u);
  EXPECT_EQ(hit.find("text_truncated")->asBool(), true);
  EXPECT_EQ(hit.find("text_excerpt_policy")->asString(), "utf8_head_tail_v1");
  EXPECT_EQ(hit.find("seen_before"), nullptr);
  EXPECT_EQ(value.find("lexical_query_plan"), nullptr);
  EXPECT_EQ(value.find("count")->asUint64(), 1u);
}

TEST_F(KgRecallTest, ScoresAreWrittenWithTwoDecimals) {
  scope(false);
  struct Case {
    std::string_view score, want;
  };
  for (const Case& c : {Case{"3.14159", "\"score\":3.14,"}, Case{"2", "\"score\":2.00,"}}) {
    SCOPED_TRACE(c.score);
    scriptSearch(searchReply(R"({"id":5,"kind":"decision","text":"use pnpm"})", c.score));
    auto reply = recall(R"({"query":"pnpm"})");
    ASSERT_THAT(reply, IsOk()) << detail_;
    EXPECT_THAT(*reply, HasSubstr(c.want));
  }
}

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
  reply = recall(R"({"query":"pnpm"})");
  ASSERT_THAT(reply, IsOk()) << detail_;
  EXPECT_THAT(*reply, HasSubstr(R"("type":"decision")"));
  EXPECT_THAT(*reply, HasSubstr(R"("count":1,"types_in_results":{})"));
}

TEST_F(KgRecallTest, ATypeFilterIsResolvedAndPassedToTheSearch) {
  const std::uint64_t project = scope(false);
  node(project, "decision", "pnpm chosen", "decision");
  node(project, "bug", "pnpm broke", "bug");
  auto reply = recall(R"({"query":"pnpm","type":" Decision "})");
  ASSERT_THAT(reply, IsOk()) << detail_;
  EXPECT_THAT(*reply, HasSubstr(R"("count":1,"types_in_results":{"decision":1})"));
  const auto lines = searchLines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0], EndsWith(R"("--schema-type","decision"])"));
}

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
    EXPECT_THAT(recall(c.input), ErrorIs(c.want));
    EXPECT_EQ(detail_, c.detail);
  }
  EXPECT_TRUE(searchLines().empty());

  for (const std::string& good : {R"({"query":")" + q400 + "\"}", std::string(R"({"query":"pnpm\t"})")}) {
    EXPECT_THAT(recall(good), IsOk()) << detail_;
  }
}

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

TEST_F(KgRecallTest, WithoutATransportTheUnavailabilityReportIsTheAnswer) {
  context_.kgTransport = nullptr;
  auto reply = recall(R"({"query":"pnpm"})");
  ASSERT_THAT(reply, IsOk());
  EXPECT_THAT(*reply, StartsWith(R"({"kg_unavailable":true,)"));
}

TEST_F(KgRecallTest, AReplyOverTheContractFailsWithRecallEnvelopeTooLarge) {
  scope(false);
  // Eight hits whose schema types are long enough to take the reply past 24,576 bytes.
  std::string hits;
  for (int i = 1; i <= 8; ++i) {
    hits += fmt::format(R"({}{{"node":{{"id":{},"kind":"decision","text":"pnpm","schema":{{"schema_type":"{}"}}}},"score":1}})",
                        i > 1 ? "," : "", i, std::string(3000, 't'));
  }
  scriptSearch("{\"hits\":[" + hits + "]}");
  EXPECT_THAT(recall(R"({"query":"pnpm"})"), ErrorIs(Error::RecallEnvelopeTooLarge));
  EXPECT_EQ(detail_, "KgRecall bounded envelope exceeded its 24576-byte contract");
}

TEST_F(KgRecallTest, ASearchFailureIsTheToolsDataError) {
  scope(false);
  scriptSearch("not json");
  EXPECT_THAT(recall(R"({"query":"pnpm"})"), ErrorIs(Error::KgDataError));
  EXPECT_THAT(detail_, StartsWith("KgRecall"));
  EXPECT_THAT(detail_, HasSubstr("search JSON 解析失败"));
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
  EXPECT_EQ(excerpt, std::string(60, '\x01') + "\n...\n" + std::string(20, '\x01'));

  EXPECT_EQ(fitExcerptToBudget("short", 512), "short");
  // Never a cut inside a character: 300 two-byte letters in a budget of 101.
  std::string letters;
  for (int i = 0; i < 300; ++i) letters += "\xC3\xA9";
  const std::string cut = fitExcerptToBudget(letters, 101);
  EXPECT_LE(cut.size(), 101u);
  EXPECT_TRUE(support::isValidUtf8(cut));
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
  const std::vector<std::string> names = {"Row_x", "parse_row"};

  std::string out;
  writeRecallHit(out, hit, false, true, 512, names);
  std::string notice;
  support::appendJsonString(notice, kRecallWithdrawalNotice);
  EXPECT_EQ(kRecallWithdrawalNotice.size(), 344u);
  EXPECT_THAT(out, HasSubstr("\"text\":" + notice + ",\"text_returned_bytes\":344,"));
  EXPECT_THAT(out, HasSubstr(R"("source":"notes.md","seen_before":false,"provenance_caveat":"superseded_by_host_run_artifact: )"));
  EXPECT_THAT(out, EndsWith(R"(,"body_withheld":true})"));
  EXPECT_THAT(out, HasSubstr(R"("scope":"global","score":1.50,)"));

  hit.schemaType = "task_outcome";
  out.clear();
  writeRecallHit(out, hit, true, true, 512, names);
  EXPECT_THAT(out, HasSubstr(R"("text":"parse_row splits on commas")"));
  EXPECT_THAT(out, Not(HasSubstr("body_withheld")));
  EXPECT_THAT(out, EndsWith(R"("seen_before":true})"));
}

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

// ---- The info line, seen in a child process ----

TEST(KgRecallLogChild, DISABLED_Run) {
  ASSERT_NE(support::testing_logs::loggerScenario(), nullptr);
  ToolContext context;
  KgTransport transport;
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

TEST(KgRecallLog, EachCallLogsItsFilterAndPlan) {
  const auto run = support::testing_logs::runLoggerScenario("KgRecallLogChild.DISABLED_Run",
                                                            "recall", {"QUARNIKS_LOG=kg:info"});
  const std::string prefix = support::testing_logs::linePrefix(support::LogLevel::Info, "kg");
  EXPECT_THAT(run.err, HasSubstr(prefix + "kg_recall type_filter=none lexical_plan=query-only\n"));
  EXPECT_THAT(run.err, HasSubstr(prefix + "kg_recall type_filter=bug lexical_plan=query-only\n"));
}

}  // namespace
}  // namespace engine::tools
