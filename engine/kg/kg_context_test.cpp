/*
 * Checks paging on its own through kgContextPage, and the whole tool through its handler against a
 * fake command-line tool. Most handler tests script the node and neighbourhood replies, call the
 * handler, then compare the error class, the detail message or the parsed answer; one pages
 * through nodes added to a store instead. The recorded command lines show which reads took place.
 * The ledger tests depend on the order of their calls, because the ledger keeps its state between
 * them. The last test looks up the tool's built-in record.
 */
#include "engine/kg/kg_context.h"

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "engine/kg/kg_fake_cli_test.h"
#include "engine/kg/kg_plan_ledger.h"
#include "engine/tools/core/tool_contract.h"
#include "engine/run/host_seen_ledger.h"
#include "platform/json/parse.h"
#include "platform/json/write.h"
#include "tests/support/matchers.h"

namespace engine::tools {
namespace {

namespace json = platform::json;
using testing::HasSubstr;
using testing::StartsWith;
using testing_support::ErrorIs;
using testing_support::IsOk;

// Each row gives a text, an offset and a limit, with the expected bounds in bytes of the unescaped
// text.
TEST(KgContextPageTest, PagesNeverSplitACharacterAndAlwaysAdvance) {
  struct Case {
    std::string_view name;
    std::string text;
    std::uint64_t offset;
    std::uint64_t limit;
    std::size_t start;
    std::size_t end;
  };
  // Some literals are split, as in "\xAC" "cd", because a hex escape takes every hex digit that
  // follows and would swallow the c and d. In the second row the offset 3 lies inside the
  // character that starts at 2, so the page begins at 2. From offset 3, ten quotes are first cut
  // at 7, escape to 8 bytes and shrink to 3 + 4 * 4 / 8 = 5.
  const Case cases[] = {
      {"whole text", "abc", 0, 6000, 0, 3},
      {"offset inside a three-byte character", "ab\xE2\x82\xAC" "cd", 3, 6000, 2, 7},
      {"offset at the end", "abc", 3, 6000, 3, 3},
      {"offset past the end", "abc", 99, 6000, 3, 3},
      {"quotes escape to two bytes each", std::string(10, '"'), 0, 4, 0, 2},
      {"quotes from an odd offset", std::string(10, '"'), 3, 4, 3, 5},
      {"limit cut moves back to a character start", "a\xE2\x82\xAC" "b", 0, 2, 0, 1},
      // A control byte alone escapes to six bytes: nothing smaller fits, so the one character.
      {"one escaped control byte", "\x01" "abc", 0, 4, 0, 1},
      // "€" then control bytes: the shrunk end falls back onto the start; the page takes the
      // whole first character instead of coming back empty.
      {"long first character before long escapes", "\xE2\x82\xAC\x01\x01\x01", 0, 4, 0, 3},
  };
  for (const Case& c : cases) {
    // Names the row in a failure message, since all rows share the same two expectations.
    SCOPED_TRACE(c.name);
    const KgTextPage page = kgContextPage(c.text, c.offset, c.limit);
    EXPECT_EQ(page.start, c.start);
    EXPECT_EQ(page.end, c.end);
  }
}

// Calls go through kgContextToolHandler, so the ledger step is exercised together with the reads.
// Tests that need a ledger attach their own.
class KgContextTest : public FakeVexlinCliTest {
 protected:
  // The context holds plain pointers to detail_ and transport_, both of which live as long as the
  // fixture.
  KgContextTest() {
    context_.errorDetail = &detail_;
    context_.kgTransport = &transport_;
  }
  std::expected<std::string, Error> call(std::string_view input) {
    // Clearing first keeps the message of an earlier call from satisfying a later comparison.
    detail_.clear();
    return kgContextToolHandler(context_, input);
  }
  // Scripts the node and neighbourhood replies.
  void scriptReplies(std::string_view node, std::string_view neighbours) {
    // The script is keyed by command name, and each entry gives the exit code and standard output.
    // The added newline means every scripted reply arrives with trailing whitespace, as the tool
    // must accept.
    json::Value s = json::Value::object();
    s.set("get", json::Value::object().set("exit", 0).set("stdout", std::string(node) + "\n"));
    s.set("neighbors", json::Value::object().set("exit", 0).set("stdout", std::string(neighbours) + "\n"));
    script(json::write(s));
  }
  // deprecatedBy is JSON text, so a test can pass "12" for a number. The flags are not reconciled:
  // current together with a deprecating id is allowed here, to build a reply that contradicts
  // itself.
  static std::string nodeReply(std::uint64_t id, std::string_view text, bool current,
                               std::string_view deprecatedBy = "null") {
    json::Value status = json::Value::object();
    status.set("current_generation", current);
    status.set("deprecated_by", deprecatedBy == "null" ? json::Value() : *json::parse(deprecatedBy));
    json::Value node = json::Value::object();
    node.set("id", id).set("kind", "decision").set("text", std::string(text)).set("status", std::move(status));
    json::Value root = json::Value::object();
    root.set("schema_version", "vexlin-agent-retrieval-v1").set("mode", "node").set("found", true);
    root.set("node", std::move(node));
    return json::write(root);
  }
  // A neighbourhood of a current node: node_count 1, the root, and the given edges.
  static std::string neighbours(std::uint64_t id, std::string_view edges, bool truncated = false,
                                std::string_view backrefs = "[]") {
    // Joined as text, so edges and backrefs are inserted unchecked and a test can leave out rel.
    // The node count stays 1 whatever edges are given; the tool does not compare the two.
    return R"({"schema_version":"vexlin-agent-retrieval-v1","mode":"neighbors","query":{"root_id":)" +
           std::to_string(id) + R"(},"summary":{"truncated":)" + (truncated ? "true" : "false") +
           R"(,"node_count":1},"root":{"id":)" + std::to_string(id) + R"(},"edges":)" + std::string(edges) +
           R"(,"backrefs":)" + std::string(backrefs) + "}";
  }
  static json::Value parsed(const std::string& text) {
    auto value = json::parse(text);
    // A function that returns a value cannot use the ASSERT macros, so a parse failure is recorded
    // here and an empty value is returned.
    EXPECT_TRUE(value.has_value()) << text;
    return value ? std::move(*value) : json::Value();
  }
  // Gives the member as JSON text, so strings compare with their quotes, and an absent member
  // reads differently from one that is null.
  static std::string governance(const json::Value& reply, std::string_view key) {
    const json::Value* g = reply.find("knowledge_governance");
    const json::Value* v = g == nullptr ? nullptr : g->find(key);
    return v == nullptr ? "<absent>" : json::write(*v);
  }

  std::string detail_;
  ToolContext context_;
};

// Six quotes with a budget of 4 escaped bytes give two quotes a page, so three pages cover the
// text. The replies come from nodes and an edge added beforehand, not from a script.
TEST_F(KgContextTest, QuoteTextPagesTwoBytesAtATimeFromTheStore) {
  const std::uint64_t id = addNode("decision", std::string(6, '"'));
  const std::uint64_t other = addNode("evidence", "checked");
  // The paged node is the source of the edge. Every page reads the neighbourhood again, so the
  // verification count is 1 on each of them.
  ASSERT_TRUE(run({"add-edge", *transport_.storePath, std::to_string(id), "verified_by", std::to_string(other)})
                  .has_value());
  std::uint64_t offset = 0;
  std::vector<std::uint64_t> offsets;
  for (int page = 0; page < 3; ++page) {
    auto out = call(R"({"node_id":)" + std::to_string(id) + R"(,"text_limit":4,"text_offset":)" +
                    std::to_string(offset) + "}");
    ASSERT_THAT(out, IsOk()) << detail_;
    const json::Value reply = parsed(*out);
    // The parsed value has its escapes removed: two quotes, although they took four bytes in the
    // answer.
    EXPECT_EQ(reply.find("text")->asString(), std::string(2, '"'));
    EXPECT_EQ(reply.find("text_returned_bytes")->asUint64(), 2u);
    EXPECT_EQ(reply.find("text_total_bytes")->asUint64(), 6u);
    // The third page ends at 6, the full length, so it alone reports that nothing is left.
    EXPECT_EQ(reply.find("text_truncated")->asBool(), page < 2);
    // The returned offset feeds the next call unchanged, just as a caller would page.
    offset = *reply.find("next_text_offset")->asUint64();
    offsets.push_back(offset);
    EXPECT_EQ(governance(reply, "trust_state"), R"("evidence_connected_candidate")");
    EXPECT_EQ(governance(reply, "verification_edge_count"), "1");
  }
  EXPECT_THAT(offsets, testing::ElementsAre(2u, 4u, 6u));
  // The commands: the node read, then its neighbourhood with the default limit.
  const std::string store = *transport_.storePath;
  const std::vector<std::string> lines = argvLines();
  // Guards the index arithmetic below, which would wrap on a shorter list.
  ASSERT_GE(lines.size(), 2u);
  // Pins the exact arguments: the id follows "--", and the limit of 12 in the neighbourhood
  // command is the default, as the calls named none.
  EXPECT_EQ(lines[lines.size() - 2],
            R"(["get",")" + store + R"(","--format","json","--meta","--include-text","--",")" + std::to_string(id) +
                R"("])");
  EXPECT_EQ(lines.back(), R"(["neighbors",")" + store + R"(","--limit","12","--format","json","--",")" +
                              std::to_string(id) + R"("])");
}

TEST_F(KgContextTest, AnswerLayoutEmbedsTheNeighbourhoodAsReceived) {
  const std::string graph = neighbours(7, "[]");
  // The added spaces and newline must vanish, while the reply itself must appear in the answer
  // byte for byte.
  scriptReplies(nodeReply(7, "use pnpm", true), "  " + graph + "\n");
  auto out = call(R"({"node_id":7})");
  ASSERT_THAT(out, IsOk()) << detail_;
  // Compared as text rather than parsed, so the order of the members is pinned as well as their
  // values.
  EXPECT_THAT(*out, StartsWith(R"({"node_id":7,"text":"use pnpm","text_offset":0,"text_returned_bytes":8,)"
                               R"("text_total_bytes":8,"text_truncated":false,"next_text_offset":8,)"
                               R"("graph_node_count":1,"graph":)" + graph +
                               R"(,"knowledge_governance":{"schema_version":"quarniks-knowledge-governance-v1",)"
                               R"("trust_state":"unverified_candidate","current_generation":true,"deprecated_by":null,)"
                               R"("verification_edge_count":0,"evidence_edge_count":0,"provenance_edge_count":0,)"
                               R"("resolution_edge_count":0,"contradiction_edge_count":0,"graph_truncated":false,)"
                               R"("freshness_state":"unknown_requires_current_state_check","usage":"candidate_only",)"
                               R"("required_action":"inspect evidence, supersession and conflict signals; do not )"
                               R"(use memory as a current fact until any required current-state check passes"},)"
                               R"("verification_guidance":"For the bounded enumeration evidence obligation, one )"));
  // The closing quote and brace show that the guidance is the last member of the answer.
  EXPECT_THAT(*out, HasSubstr("A graph edge alone does not prove the neighboring text is applicable.\"}"));
}

TEST_F(KgContextTest, ASupersededNodeNeedsTheHistoryNeighbourhood) {
  // The shape required for a node that is no longer current: truncated with the reason "history",
  // a count of 0 and a null root.
  const std::string history =
      R"({"schema_version":"vexlin-agent-retrieval-v1","mode":"neighbors","query":{"root_id":9},)"
      R"("summary":{"truncated":true,"truncate_reason":"history","node_count":0},"root":null,)"
      R"("edges":[],"backrefs":[]})";
  scriptReplies(nodeReply(9, "old fact", false, "12"), history);
  auto out = call(R"({"node_id":9})");
  ASSERT_THAT(out, IsOk()) << detail_;
  const json::Value reply = parsed(*out);
  // The history form is truncated, yet the state is not "incomplete_graph", because supersession
  // is tested first.
  EXPECT_EQ(governance(reply, "trust_state"), R"("superseded")");
  EXPECT_EQ(governance(reply, "deprecated_by"), "12");
  EXPECT_EQ(governance(reply, "current_generation"), "false");
  EXPECT_EQ(reply.find("graph_node_count")->asUint64(), 0u);

  // The same superseded node with an ordinary neighbourhood: the count of 1 and the real root
  // contradict the node reply, so the call fails.
  scriptReplies(nodeReply(9, "old fact", false, "12"), neighbours(9, "[]"));
  EXPECT_THAT(call(R"({"node_id":9})"), ErrorIs(Error::InvalidGraphProtocol));
  EXPECT_EQ(detail_, "KgContext 不支持当前 neighbors 协议版本");
}

TEST_F(KgContextTest, TrustStatesFromTheEdgesThatTouchTheNode) {
  struct Case {
    std::string_view name;
    std::string edges;
    bool truncated;
    std::string backrefs;
    std::string_view trust;
  };
  // The first two rows show that a contradiction outranks truncation. The third has its edge in
  // backrefs, with the node as the target. In the last, the edge from 6 to 8 has no rel but does
  // not touch node 5, so it is skipped, and provenance alone does not raise the state.
  const Case cases[] = {
      {"contradiction on a truncated graph", R"([{"src":5,"dst":6,"rel":"contradicts"}])", true, "[]",
       R"("contradicted")"},
      {"truncated only", R"([{"src":5,"dst":6,"rel":"derived_from"}])", true, "[]", R"("incomplete_graph")"},
      {"evidence in the backrefs", "[]", false, R"([{"src":6,"dst":5,"rel":"evidences"}])",
       R"("evidence_connected_candidate")"},
      {"provenance only, and an edge of two other nodes without rel",
       R"([{"src":5,"dst":6,"rel":"based_on"},{"src":6,"dst":8}])", false, "[]", R"("unverified_candidate")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    scriptReplies(nodeReply(5, "fact", true), neighbours(5, c.edges, c.truncated, c.backrefs));
    auto out = call(R"({"node_id":5})");
    ASSERT_THAT(out, IsOk()) << detail_;
    EXPECT_EQ(governance(parsed(*out), "trust_state"), c.trust);
  }
  // Provenance does not change the trust state, so its count is checked separately.
  scriptReplies(nodeReply(5, "fact", true), neighbours(5, R"([{"src":5,"dst":6,"rel":"based_on"}])"));
  auto out = call(R"({"node_id":5})");
  ASSERT_THAT(out, IsOk());
  EXPECT_EQ(governance(parsed(*out), "provenance_edge_count"), "1");

  // Here the edge without rel does touch the node, which turns the tolerated omission into a
  // protocol error.
  scriptReplies(nodeReply(5, "fact", true), neighbours(5, R"([{"src":6,"dst":5}])"));
  EXPECT_THAT(call(R"({"node_id":5})"), ErrorIs(Error::InvalidGraphProtocol));
  EXPECT_EQ(detail_, "KgContext 图协议缺少知识治理状态");
}

TEST_F(KgContextTest, ArgumentsAreCheckedKeyByKey) {
  struct Case {
    std::string_view input;
    Error want;
    std::string_view message;
  };
  // A string and 7.0 are refused just like a negative number, since only integer literals count.
  // The row with limit 21 and text_limit 1 breaks two rules of the same error class, so its
  // message shows that limit is checked first. The last two rows separate text that does not parse
  // from valid JSON that is not an object.
  const Case cases[] = {
      {R"({"node_id":0})", Error::InvalidNodeId, "KgContext node_id 必须大于 0"},
      {R"({"node_id":-1})", Error::InvalidArguments, "KgContext node_id 必须是非负整数"},
      {R"({"node_id":"7"})", Error::InvalidArguments, "KgContext node_id 必须是非负整数"},
      {R"({"node_id":7.0})", Error::InvalidArguments, "KgContext node_id 必须是非负整数"},
      {R"({})", Error::InvalidNodeId, "KgContext 缺少合法 node_id (>0)"},
      {R"({"node_id":7,"limit":21,"text_limit":1})", Error::InvalidLimit, "KgContext limit 必须在 1..20"},
      {R"({"node_id":7,"limit":0})", Error::InvalidLimit, "KgContext limit 必须在 1..20"},
      {R"({"node_id":7,"text_offset":-3})", Error::InvalidArguments, "KgContext text_offset 必须是非负整数"},
      {R"({"node_id":7,"text_limit":3})", Error::InvalidLimit,
       "KgContext text_limit 必须在 4..12000，确保 UTF-8 分页前进"},
      {R"({"node_id":7,"text_limit":12001})", Error::InvalidLimit,
       "KgContext text_limit 必须在 4..12000，确保 UTF-8 分页前进"},
      {R"({"node_id":7)", Error::InvalidArguments, "KgContext 参数必须是合法 JSON object"},
      {R"([7])", Error::InvalidArguments, "KgContext 参数必须是 JSON object"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_THAT(call(c.input), ErrorIs(c.want));
    // Several rows share an error class; the message tells which key and which rule was hit.
    EXPECT_EQ(detail_, c.message);
  }
  // No argument error ran a command.
  EXPECT_EQ(argvLines().size(), 1u);
}

TEST_F(KgContextTest, TheNeighbourhoodIsCappedAt64KiBAfterTrimming) {
  // The reply is padded through an extra member, which the tool ignores, so size is the one thing
  // that varies.
  const std::string head = neighbours(4, "[]");
  const auto padded = [&](std::size_t size) {
    // An extra member fills the reply to exactly `size` bytes.
    std::string text = head.substr(0, head.size() - 1) + R"(,"pad":")";
    // The 2 leaves room for the closing quote and brace added next, which brings the total to
    // exactly size.
    text += std::string(size - text.size() - 2, 'x');
    text += "\"}";
    return text;
  };
  // With the whitespace around it this reply exceeds the cap, and it passes because only the
  // trimmed text is measured.
  scriptReplies(nodeReply(4, "fact", true), " \n" + padded(kKgContextMaxNeighboursBytes) + "\r\n");
  EXPECT_THAT(call(R"({"node_id":4})"), IsOk());
  // One byte more than the cap is enough to fail.
  scriptReplies(nodeReply(4, "fact", true), padded(kKgContextMaxNeighboursBytes + 1));
  EXPECT_THAT(call(R"({"node_id":4})"), ErrorIs(Error::ContextTooLarge));
  EXPECT_EQ(detail_, "KgContext 图邻域超过 64KiB；请降低 limit 或选择更精确的节点");
}

TEST_F(KgContextTest, NodeRepliesThatBreakTheProtocol) {
  struct Case {
    std::string_view name;
    std::string node;
    std::string_view message;
  };
  // Each reply breaks a different check: parsing, the repeated id, the agreement between
  // current_generation and deprecated_by, and found. Only the first has its own message.
  const Case cases[] = {
      {"not JSON", "node 4", "KgContext 收到无效 node metadata JSON"},
      {"another node", nodeReply(5, "fact", true), "KgContext 不支持当前 node metadata 协议"},
      {"current yet deprecated", nodeReply(4, "fact", true, "3"), "KgContext 不支持当前 node metadata 协议"},
      {"not found", R"({"schema_version":"vexlin-agent-retrieval-v1","found":false})",
       "KgContext 不支持当前 node metadata 协议"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The neighbourhood is valid for node 4 throughout, so the failure must come from the node
    // reply.
    scriptReplies(c.node, neighbours(4, "[]"));
    EXPECT_THAT(call(R"({"node_id":4})"), ErrorIs(Error::InvalidGraphProtocol));
    EXPECT_EQ(detail_, c.message);
  }
}

TEST_F(KgContextTest, WithoutATransportTheReportIsTheAnswer) {
  context_.kgTransport = nullptr;
  // A node_id of 0 would be an error if the arguments were read; success shows that the missing
  // transport is noticed first. Calling runKgContext directly exposes nodeId and inspected, which
  // the handler does not return.
  auto result = runKgContext(context_, R"({"node_id":0})");
  ASSERT_THAT(result, IsOk());
  EXPECT_THAT(result->output, StartsWith(R"({"kg_unavailable":true,)"));
  EXPECT_EQ(result->nodeId, 0);
  EXPECT_FALSE(result->inspected);
}

TEST_F(KgContextTest, AFailedNodeReadIsTheToolsDataErrorWithTheSideToolsText) {
  auto ledger = std::make_unique<run::HostSeenLedger>();
  context_.hostSeenLedger = ledger.get();
  // Node 404 is made part of a committed batch, so an unchanged autoContextUsed shows that the
  // failed read prevented the mark, not that the node was unknown.
  ledger->enumerationBatchCommitted = 1;
  ledger->runSeenIds[0] = 404;
  ledger->runSeenCount = 1;
  // The side tool fails the read with a data kind, which is never retried.
  script(R"({"get":{"exit":1,"stdout":"","stderr":"vexlin: error: NotFound"}})");
  EXPECT_THAT(call(R"({"node_id":404})"), ErrorIs(Error::KgDataError));
  // The detail combines the tool's own prefix with the text the command wrote to standard error.
  EXPECT_THAT(detail_, StartsWith("KgContext 数据错误: "));
  EXPECT_THAT(detail_, HasSubstr("NotFound"));
  EXPECT_EQ(ledger->autoContextUsed, 0u);
  // One command: the failed read; no neighbourhood was asked for.
  EXPECT_EQ(argvLines().size(), 2u);
}

// Three calls share one ledger: a node outside the batch, a failed call for the batch node, then a
// complete one. Only the last may raise the counter, so the earlier checks for 0 must come before
// it.
TEST_F(KgContextTest, InspectingANodeOfTheEnumerationBatchMarksTheLedger) {
  auto ledger = std::make_unique<run::HostSeenLedger>();
  context_.hostSeenLedger = ledger.get();
  ledger->enumerationBatchCommitted = 1;
  // The batch holds node 21 alone; node 22 is read successfully below but is not in it.
  ledger->runSeenIds[0] = 21;
  ledger->runSeenCount = 1;

  scriptReplies(nodeReply(22, "fact", true), neighbours(22, "[]"));
  ASSERT_THAT(call(R"({"node_id":22})"), IsOk());
  EXPECT_EQ(ledger->autoContextUsed, 0u);
  // A failed call marks nothing either.
  scriptReplies(nodeReply(21, "fact", true), "{}");
  EXPECT_THAT(call(R"({"node_id":21})"), ErrorIs(Error::InvalidGraphProtocol));
  EXPECT_EQ(ledger->autoContextUsed, 0u);
  scriptReplies(nodeReply(21, "fact", true), neighbours(21, "[]"));
  ASSERT_THAT(call(R"({"node_id":21})"), IsOk());
  EXPECT_EQ(ledger->autoContextUsed, 1u);
}

TEST(KgContextRowTest, TheRowCarriesTheToolsTextsAndIntegerSchema) {
  const ToolRecord* row = findBuiltinTool("KgContext");
  // A missing record must stop the test here, since everything below reads through the pointer.
  ASSERT_NE(row, nullptr);
  EXPECT_THAT(row->shortDescription,
              StartsWith("Read one Vexlin candidate's authoritative node text, bounded local graph "
                         "neighborhood, and structured knowledge_governance signals."));
  EXPECT_THAT(row->shortDescription, testing::EndsWith("not semantic or vector search."));
  ASSERT_TRUE(row->schema.staticProperties.has_value());
  const std::span<const providers::ToolProperty> props = *row->schema.staticProperties;
  // The count is asserted before the loop indexes the span, and a fifth property would fail here
  // as well.
  ASSERT_EQ(props.size(), 4u);
  const std::string_view names[] = {"node_id", "limit", "text_offset", "text_limit"};
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(props[i].name, names[i]);
    EXPECT_EQ(props[i].type, "integer");
  }
  // This text repeats the bounds and the default that readArguments applies, so a change to those
  // constants has to reach the record and this test too.
  EXPECT_EQ(props[3].description,
            "Maximum authoritative text bytes for this page, 4-12000 (default 6000; minimum fits one "
            "UTF-8 codepoint).");
  // Only node_id is required; the other three have defaults in the tool.
  ASSERT_EQ(row->required.size(), 1u);
  EXPECT_EQ(row->required[0], "node_id");
  EXPECT_TRUE(row->flags.needsKnowledgeGraph);
  // Ties the two graph tools together, so that the flag cannot be changed for one of them alone.
  EXPECT_EQ(findBuiltinTool("KgRecall")->flags.needsKnowledgeGraph, row->flags.needsKnowledgeGraph);
}

}  // namespace
}  // namespace engine::tools
