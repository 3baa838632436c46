/*
 * Runs the tool handler against a fake command-line graph store and checks three things: the
 * reply, the error detail and the exact commands that were logged. The log grows through a whole
 * test, so tests that call the handler repeatedly compare counts or look at the last entry.
 * Failures are produced by scripting the fake's answer for one verb. The judge tests add a local
 * HTTP server with queued answers, while the similarity and tool-row tests need no store at all.
 */
#include "engine/kg/kg_remember.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "engine/context/side_judge.h"
#include "engine/kg/kg_fake_cli_test.h"
#include "engine/kg/kg_node_read.h"
#include "engine/tools/core/task_list.h"
#include "engine/tools/core/tool_contract.h"
#include "tests/support/http_server.h"
#include "tests/support/matchers.h"

namespace engine::tools {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// These 24 bytes are copied to the front of the owner key without a terminator. The tests expect
// exactly this text back, so whatever follows in the key must not add to it.
constexpr std::string_view kSession = "0123456789abcdef01234567";

// Wires the handler's context to the fake store's transport and to a local string that receives
// error details. The context keeps plain pointers, so tests change its setup by replacing a
// pointer or editing what it points to.
class KgRememberTest : public FakeVexlinCliTest {
 protected:
  KgRememberTest() {
    context_.kgTransport = &transport_;
    context_.errorDetail = &detail_;
    std::memcpy(context_.ownerKey.data(), kSession.data(), kSession.size());
  }
  std::expected<std::string, Error> remember(std::string_view input) {
    // Cleared for each call, so a detail that a test compares cannot be left from an earlier one.
    detail_.clear();
    return runKgRemember(context_, input);
  }
  // The logged command lines whose verb is `verb`.
  std::vector<std::string> linesOf(std::string_view verb) {
    std::vector<std::string> out;
    // The quote and comma after the verb belong to the prefix, so a longer verb that merely begins
    // with the same letters does not match.
    const std::string prefix = fmt::format(R"(["{}",)", verb);
    for (const std::string& line : argvLines())
      if (line.starts_with(prefix)) out.push_back(line);
    return out;
  }
  std::string store() { return *transport_.storePath; }
  bool nodeExists(std::uint64_t id) { return kgGetNode(transport_, id).has_value(); }

  ToolContext context_;
  std::string detail_;
};

// Leaves the outer object open on purpose: callers append either the final brace or a note
// followed by it. Doubled braces are fmt's escape for a single one.
std::string reply(std::uint64_t node, std::string_view type, std::string_view scope = "project") {
  return fmt::format(R"({{"remembered":{{"node_id":{},"type":"{}","scope":"{}"}})", node, type, scope);
}

TEST_F(KgRememberTest, ADecisionIsAddedAttachedAndTaggedWithTheSession) {
  auto out = remember(R"({"text":"Use pnpm","kind":"Decision"})");
  ASSERT_THAT(out, IsOk());
  const auto added = linesOf("add-node");
  ASSERT_EQ(added.size(), 1u);
  // The handler lists --schema-type last, but the logged command has the options before "--" and
  // the kind word and text after it, so the text cannot be read as an option.
  EXPECT_EQ(added[0], fmt::format(R"(["add-node","{}","--schema-type","decision","--","decision","Use pnpm"])", store()));
  // The new node is the one the reply names, and it carries the session id.
  const auto tagged = linesOf("set-property");
  ASSERT_EQ(tagged.size(), 1u);
  // The reply starts with a fixed prefix, so the digits begin right after it and stoull stops at
  // the following comma.
  const std::uint64_t id = std::stoull(out->substr(std::strlen(R"({"remembered":{"node_id":)")));
  // The input said "Decision"; the reply carries the resolved lower-case name.
  EXPECT_EQ(*out, reply(id, "decision") + "}");
  EXPECT_EQ(tagged[0], fmt::format(R"(["set-property","{}","--","{}","session_id","{}"])", store(), id, kSession));
  EXPECT_EQ(linesOf("govern-node").size(), 1u);
  EXPECT_TRUE(nodeExists(id));
}

TEST_F(KgRememberTest, TheSameTextAgainGetsTheSimilarMemoryNote) {
  auto first = remember(R"({"text":"Use pnpm","kind":"Decision"})");
  ASSERT_THAT(first, IsOk());
  const std::uint64_t id = std::stoull(first->substr(std::strlen(R"({"remembered":{"node_id":)")));
  // The blanks around the text are ignored by the similarity check, so this still equals the first
  // memory. The \n is a JSON escape that the handler decodes into a line break.
  auto second = remember(R"({"text":"  Use pnpm\n","kind":"decision"})");
  ASSERT_THAT(second, IsOk());
  const std::uint64_t again = std::stoull(second->substr(std::strlen(R"({"remembered":{"node_id":)")));
  EXPECT_NE(again, id);  // stored all the same
  EXPECT_EQ(*second, reply(again, "decision") +
                         fmt::format(R"(,"note":"已有高度相似记忆 node {},若为同一事实请考虑更新而非新增"}})", id));
  // Two similar memories now: only the first found is named.
  auto third = remember(R"({"text":"Use pnpm","kind":"decision"})");
  ASSERT_THAT(third, IsOk());
  // The comma after the number keeps one id from matching the start of a longer one, such as 1
  // within 12.
  EXPECT_THAT(*third, HasSubstr(fmt::format("node {},", id)));
  EXPECT_THAT(*third, Not(HasSubstr(fmt::format("node {},", again))));
}

TEST_F(KgRememberTest, AnUnsetSessionIdentityIsAnEmptyText) {
  // With a zero in the first byte the session text is empty, yet the property is still written,
  // with an empty value.
  context_.ownerKey.fill(0);
  ASSERT_THAT(remember(R"({"text":"Use pnpm"})"), IsOk());
  const auto tagged = linesOf("set-property");
  ASSERT_EQ(tagged.size(), 1u);
  EXPECT_TRUE(tagged[0].ends_with(R"(,"session_id",""])")) << tagged[0];
}

TEST_F(KgRememberTest, KindAndScopeResolveAsWritten) {
  struct Case {
    const char* input;
    const char* kindWord;
    const char* type;
    const char* scope;
  };
  // The bug and api_contract rows show the kind word falling back to observation while the type
  // name is kept. "GLOBAL" matches in any letter case, "globals" is not the word and means
  // project, and the number 7 is ignored as if scope were absent.
  const Case cases[] = {
      {R"({"text":"t1"})", "observation", "observation", "project"},
      {R"({"text":"t2","kind":"user_preference"})", "user_preference", "user_preference", "project"},
      {R"({"text":"t3","kind":"bug","scope":"GLOBAL"})", "observation", "bug", "global"},
      {R"({"text":"t4","kind":"api_contract","scope":"globals"})", "observation", "api_contract", "project"},
      {R"({"text":"t5","scope":7})", "observation", "observation", "project"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    // Earlier cases have already logged their own add-node lines, so each case checks that exactly
    // one was added and reads the last.
    const std::size_t before = linesOf("add-node").size();
    auto out = remember(c.input);
    ASSERT_THAT(out, IsOk());
    const auto added = linesOf("add-node");
    ASSERT_EQ(added.size(), before + 1);
    EXPECT_THAT(added.back(), HasSubstr(fmt::format(R"(,"--","{}",)", c.kindWord)));
    EXPECT_THAT(added.back(), HasSubstr(fmt::format(R"("--schema-type","{}","--",)", c.type)));
    EXPECT_THAT(*out, HasSubstr(fmt::format(R"("type":"{}","scope":"{}"}})", c.type, c.scope)));
  }
}

TEST_F(KgRememberTest, BadArgumentsStoreNothing) {
  struct Case {
    const char* input;
    Error error;
    std::string_view detail;
  };
  // Written out again instead of shared with the handler, so a change to the message has to be
  // made in both places.
  const std::string_view kKind =
      "kind 非法:基类型 decision|user_preference|module|bug|observation,或自定义类型(字母数字/_-:.、≤64字符);"
      "不接受 concept 或空/特殊字符";
  const Case cases[] = {
      {R"({"kind":"decision"})", Error::MissingText, "KgRemember 缺少必填字段 text"},
      {R"({"text":42})", Error::MissingText, "KgRemember 缺少必填字段 text"},
      {R"({"text":" \t\r\n "})", Error::MissingText, "KgRemember text 为空"},
      {R"({"text":"x","kind":"concept"})", Error::InvalidKind, kKind},
      {R"({"text":"x","kind":"Decisio\u006e"})", Error::InvalidKind, kKind},
      {R"({"text":"x","kind":"a b"})", Error::InvalidKind, kKind},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_THAT(remember(c.input), ErrorIs(c.error));
    EXPECT_EQ(detail_, c.detail);
  }
  // Checked once after the loop: no case may have reached even the search, which is the first
  // graph command the handler issues.
  EXPECT_TRUE(linesOf("add-node").empty());
  EXPECT_TRUE(linesOf("search").empty());
}

TEST_F(KgRememberTest, WithoutATransportTheUnavailabilityReportIsTheAnswer) {
  context_.kgTransport = nullptr;
  auto out = remember(R"({"text":"Use pnpm"})");
  ASSERT_THAT(out, IsOk());
  EXPECT_THAT(*out, ::testing::StartsWith(R"({"kg_unavailable":true,)"));
  EXPECT_TRUE(argvLines().size() == 1u);  // only the fixture's init
}

TEST_F(KgRememberTest, AMemoryWrittenUnderTheClaimedTaskIsDerivedFromIt) {
  SessionTaskList list;
  list.claimer = "me";
  // Builds an in-progress row; the case that needs another status changes it afterwards.
  const auto row = [](std::string id, std::int64_t seq, std::optional<std::string> by) {
    SessionTask t;
    t.id = std::move(id);
    t.status = SessionTaskStatus::in_progress;
    t.claimSeq = seq;
    t.claimedBy = std::move(by);
    return t;
  };
  // Only this row is eligible, although it has the lowest sequence. The others, all at 9, would
  // win if the sequence were compared before the claimer, the id form and the status were checked.
  list.rows.push_back(row("kg-17", 2, "me"));
  list.rows.push_back(row("kg-30", 9, "someone-else"));  // another claimer's
  list.rows.push_back(row("4", 9, std::nullopt));         // not a graph task
  list.rows.push_back(row("kg-0", 9, std::nullopt));      // no node
  SessionTask done = row("kg-40", 9, "me");
  done.status = SessionTaskStatus::completed;
  list.rows.push_back(done);
  context_.taskList = &list;

  auto out = remember(R"({"text":"Build with ninja"})");
  ASSERT_THAT(out, IsOk());
  const std::uint64_t id = std::stoull(out->substr(std::strlen(R"({"remembered":{"node_id":)")));
  const auto edges = linesOf("add-edge");
  ASSERT_EQ(edges.size(), 1u);
  // The edge runs from the new memory to the task's node, and the target is the bare number 17
  // without the "kg-" prefix.
  EXPECT_EQ(edges[0], fmt::format(R"(["add-edge","{}","--","{}","derived_from","17"])", store(), id));

  // Of two eligible tasks the one claimed last wins; a tie goes to the later row.
  list.rows.push_back(row("kg-18", 5, std::nullopt));
  list.rows.push_back(row("kg-19", 5, "me"));
  ASSERT_THAT(remember(R"({"text":"Test with ctest"})"), IsOk());
  ASSERT_EQ(linesOf("add-edge").size(), 2u);
  // Rows 18 and 19 both have sequence 5 and beat 17 with its 2. Row 18 is unclaimed and therefore
  // eligible too, so it loses only because 19 stands later in the list.
  EXPECT_THAT(linesOf("add-edge")[1], HasSubstr(R"("derived_from","19"])"));
}

TEST_F(KgRememberTest, ATypeOfAnotherProjectDeletesTheNewNode) {
  // The fake now fails every govern-node command, after add-node has already succeeded. The
  // handler finds the violation's name within the error text, so the surrounding words do not
  // matter.
  script(R"({"govern-node":{"exit":1,"stderr":"vexlin: error: SchemaProjectScopeViolation\n"}})");
  EXPECT_THAT(remember(R"({"text":"Orders use v2","kind":"api_contract"})"), ErrorIs(Error::KgDataError));
  const auto added = linesOf("add-node");
  ASSERT_EQ(added.size(), 1u);
  const auto deleted = linesOf("delete-node");
  ASSERT_EQ(deleted.size(), 1u);
  // The line ends like ,"12"] and rfind finds the last comma. Skipping 2 passes the comma and the
  // opening quote; the length subtracts 4 for those two plus the closing quote and bracket, so the
  // 6 characters leave "12".
  const std::string id = deleted[0].substr(deleted[0].rfind(',') + 2, deleted[0].size() - deleted[0].rfind(',') - 4);
  EXPECT_EQ(deleted[0], fmt::format(R"(["delete-node","{}","--","{}"])", store(), id));
  // Goes beyond the logged command and asks the store itself whether the node is gone.
  EXPECT_FALSE(nodeExists(std::stoull(id)));
  EXPECT_EQ(detail_, "KgRemember 数据错误: 类型 'api_contract' 是别的 project 的专属本体,本 project 不可用"
                     "(严格精确隔离,无继承)。已自动清理未挂接节点 " +
                         id + "。改用内置类型(observation/decision/…)或换一个本 project 的类型名");
  EXPECT_TRUE(linesOf("set-property").empty());
}

TEST_F(KgRememberTest, AnyOtherAttachmentFailureKeepsTheNode) {
  // The same exit code as a foreign type but another name in the text, which alone decides between
  // deleting the node and keeping it.
  script(R"({"govern-node":{"exit":1,"stderr":"vexlin: error: CycleDetected\n"}})");
  EXPECT_THAT(remember(R"({"text":"Orders use v2"})"), ErrorIs(Error::KgDataError));
  EXPECT_TRUE(linesOf("delete-node").empty());
  // "Data" is the name of the error the attachment returned, followed by the command's own
  // message; the advice not to repeat the call comes after both.
  EXPECT_THAT(detail_, HasSubstr("已建但挂接项目失败(Data: vexlin: error: CycleDetected)。请勿整体重试(会重复建节点)"));
  EXPECT_THAT(detail_, ::testing::StartsWith("KgRemember 数据错误: 记忆节点 "));
}

TEST_F(KgRememberTest, AnUnreadableAddNodeOutputIsADataError) {
  // The command reports success but prints no id. The detail below shows the output with its outer
  // blanks removed, and it is short enough not to be cut.
  script(R"({"add-node":{"exit":0,"stdout":"  created ok\n"}})");
  EXPECT_THAT(remember(R"({"text":"Orders use v2"})"), ErrorIs(Error::KgDataError));
  EXPECT_EQ(detail_, "KgRemember 数据错误: add-node 输出不可解析: created ok");
  // Without an id there is nothing to attach, so the next command must not appear.
  EXPECT_TRUE(linesOf("govern-node").empty());
}

TEST(KgRememberSimilarityTest, TheShorterMustBeAPrefixOfNinetyPercent) {
  const std::string base(95, 'a');
  struct Case {
    std::string existing;
    bool similar;
  };
  // The rows cover both sides of the 90 percent limit and the two other ways to fail. The changed
  // first letter keeps the length at 95, so only the prefix rule rejects it; the blank text is
  // rejected before any lengths are compared.
  const Case cases[] = {
      {base, true},
      {"  " + base + "\n", true},
      {base + std::string(5, 'b'), true},   // 95 x 10 >= 100 x 9
      {base + std::string(11, 'b'), false},  // 950 < 954
      {"b" + base.substr(1), false},
      {"   ", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.existing);
    EXPECT_EQ(isSimilarMemory(base, c.existing), c.similar);
  }
}

// KgRemember with a System-One handle: the judge's verdict reaches the reply in advisory mode.
class KgRememberJudgeTest : public KgRememberTest {
 protected:
  // Sets the memory-relation switch but leaves the mode flags to each test, since asking the judge
  // and showing its verdict are controlled separately.
  void SetUp() override {
    auto made = context::SystemOneClient::create(
        executor_, {.endpoint = server_.url("/v1/judge"), .answerDeadlineMs = 60'000});
    ASSERT_TRUE(made.has_value());
    client_ = std::move(*made);
    handle_.client = client_.get();
    handle_.decisionFlags = kSystemOneMemoryRelation;
    context_.systemOne = &handle_;
  }
  // Queues a single reply, so a test calls this once before each request it expects. Each question
  // gets the given probability for true and the remainder for false.
  void answer(double same, double contradicts) {
    server_.enqueue({.status = 200,
                     .body = fmt::format(R"({{"answers":{{"same0":{{"probabilities":{{"true":{},"false":{}}}}},)"
                                         R"("contradicts0":{{"probabilities":{{"true":{},"false":{}}}}}}},)"
                                         R"("model":"judge-1","usage":{{"tariff":"none"}}}})",
                                         same, 1 - same, contradicts, 1 - contradicts)});
  }
  // Members are destroyed in reverse order, so the client goes before the executor it was created
  // with and before the server it talks to. Keep this order when adding members.
  testing_support::HttpServer server_;
  context::IoExecutor executor_;
  std::unique_ptr<context::SystemOneClient> client_;
  SystemOneHandle handle_;
};

TEST_F(KgRememberJudgeTest, AdvisoryRelationsAreAddedToTheReply) {
  ASSERT_THAT(remember(R"({"text":"Deploy on Fridays"})"), IsOk());  // no hits: no judge
  // The store was empty when the search ran, and this memory was added only afterwards, so there
  // was nothing to judge.
  EXPECT_TRUE(server_.requests().empty());

  handle_.modeFlags = kSystemOneAdvisory;
  // Only the contradiction is likely: 0.9 appears below as percent 90, while 0.1 for the same fact
  // leaves that list empty.
  answer(0.1, 0.9);
  auto out = remember(R"({"text":"Never deploy on Fridays"})");
  ASSERT_THAT(out, IsOk());
  ASSERT_EQ(server_.requests().size(), 1u);
  // No note stands before the relations: the stored text is not a prefix of the new one, so the
  // judge's finding is the only advice.
  EXPECT_THAT(*out, HasSubstr(R"(,"relations":{"judge":"system_one","same_fact":[],"contradicts":[{"node_id":)"));
  EXPECT_THAT(*out, HasSubstr(R"(,"percent":90}],"guidance":"Probabilistic advisory judgment, not a verified )"
                              R"(fact. For a same_fact node, prefer updating it over keeping two copies. For a )"
                              R"(contradicts node, check which account is current (KgContext) and retire or )"
                              R"(correct the stale one; the new memory was stored either way."}})"));

  // Shadow mode asks and records, but the reply stays as without a judge.
  handle_.modeFlags = 0;
  answer(0.1, 0.9);
  auto shadow = remember(R"({"text":"Deploy on Mondays"})");
  ASSERT_THAT(shadow, IsOk());
  // The count going from 1 to 2 proves the judge was asked, so the missing relations come from the
  // mode and not from a skipped request.
  EXPECT_EQ(server_.requests().size(), 2u);
  EXPECT_THAT(*shadow, Not(HasSubstr("relations")));

  // The switch off: no judge.
  handle_.decisionFlags = 0;
  ASSERT_THAT(remember(R"({"text":"Deploy on Tuesdays"})"), IsOk());
  // The count stays at 2, although earlier memories are in the store. No answer was queued for
  // this call either.
  EXPECT_EQ(server_.requests().size(), 2u);
}

// Checks the tool's entry in the built-in table, not the handler. The names, types and
// descriptions are compared as literal text, so rewording one means changing this test as well.
TEST(KgRememberRowTest, TheRowCarriesTheToolsTextsAndSchema) {
  const ToolRecord* row = findBuiltinTool("KgRemember");
  // ASSERT and not EXPECT, because the lines below dereference the row; the later ASSERTs guard
  // the optional and the indexing in the same way.
  ASSERT_NE(row, nullptr);
  EXPECT_THAT(row->shortDescription,
              ::testing::StartsWith("Persist a durable memory into the knowledge graph (survives across "
                                    "sessions). Use for SHORT ATOMIC facts:"));
  EXPECT_THAT(row->shortDescription,
              ::testing::EndsWith("prefer recording sharper type-specific facts over piling generic "
                                  "observations."));
  ASSERT_TRUE(row->schema.staticProperties.has_value());
  const std::span<const providers::ToolProperty> props = *row->schema.staticProperties;
  ASSERT_EQ(props.size(), 3u);
  const std::string_view names[] = {"text", "kind", "scope"};
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(props[i].name, names[i]);
    EXPECT_EQ(props[i].type, "string");
  }
  EXPECT_EQ(props[0].description,
            "The fact to remember. Short, self-contained; include Why when it is a correction or decision.");
  EXPECT_EQ(props[2].description,
            "project (default) | global — global only for cross-project user preferences");
  // Only text is required, which agrees with the handler: a missing kind means observation and a
  // missing scope means project.
  ASSERT_EQ(row->required.size(), 1u);
  EXPECT_EQ(row->required[0], "text");
  // Ties this tool to KgRecall, so storing and recalling have the same requirement; the next line
  // fixes the shared value to true.
  EXPECT_EQ(findBuiltinTool("KgRecall")->flags.needsKnowledgeGraph, row->flags.needsKnowledgeGraph);
  EXPECT_TRUE(row->flags.needsKnowledgeGraph);
}

}  // namespace
}  // namespace engine::tools
