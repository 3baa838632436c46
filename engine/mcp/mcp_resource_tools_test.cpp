/*
 * Runs the resource listing and reading handlers against Node server processes and one scripted
 * peer, and compares the texts and errors they return. The fixture completes the MCP handshake
 * with three servers and lists their sessions in a ToolContext, whose vector order is the order
 * the expected texts follow. A test may then change that context, for example its byte budget,
 * before it calls a handler; each test gets a fixture of its own, so no change leaks. The last
 * cases need no server and pass literal texts straight to the parsing and cutting helpers.
 */
#include "engine/mcp/mcp_resource_tools.h"

#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "engine/mcp/mcp_client_fixture_test.h"
#include "engine/mcp/mcp_executor.h"
#include "engine/support/text.h"
#include "platform/json/parse.h"
#include "tests/support/matchers.h"
#include "tests/support/temp_dir.h"

namespace engine::mcp {
namespace {

using testing::HasSubstr;
using testing_client::npmServerScript;
using testing_client::ServerProcess;
using testing_support::TempDir;

// Starts the session's server talking: initialize, then notifications/initialized.
std::unique_ptr<McpSession> initialised(ServerProcess& server, const std::string& root) {
  auto session = server.session({.firstRequestId = 1, .requestMetadata = false, .timeoutMs = 60000,
                                 .elicitation = {}, .extraRoutingHeaders = {}});
  auto init = runMcpRequest(*session, "initialize",
                            R"({"protocolVersion":"2025-11-25","capabilities":{},)"
                            R"("clientInfo":{"name":"orvane-test","version":"1"}})",
                            root, 1 << 20, nullptr);
  // EXPECT rather than ASSERT, because a fatal assertion returns void and this function returns a
  // session. The && keeps outputText from being read when the request failed.
  EXPECT_TRUE(init.has_value() && init->outputText.find("serverInfo") != std::string::npos);
  // Held for the notification only; the request above runs before the guard exists. The unique_ptr
  // is moved out while the guard is alive, but the session object itself stays where it is, so the
  // unlock still finds it.
  std::lock_guard hold(session->lock);
  EXPECT_TRUE(sendMcpMessage(*session, R"({"jsonrpc":"2.0","method":"notifications/initialized"})", {}).has_value());
  return session;
}

const platform::json::Value* member(const platform::json::Value& v, std::string_view key) { return v.find(key); }

std::string str(const platform::json::Value& v, std::string_view key) {
  const platform::json::Value* m = v.find(key);
  // An absent member and a member of another type give different marker texts, so a failed
  // comparison shows which of the two happened.
  return m == nullptr ? std::string("(absent)") : std::string(m->asString().value_or("(not a string)"));
}

// The engine's own stdio sessions to everything ("ev"), memory ("mem") and filesystem ("fs").
class McpResourceToolsTest : public testing::Test {
 protected:
  McpResourceToolsTest()
      : everything({"node", npmServerScript("server-everything"), "stdio"}),
        memory({"node", npmServerScript("server-memory")}, {"MEMORY_FILE_PATH=" + dir.file("memory.jsonl")}),
        filesystem({"node", npmServerScript("server-filesystem"), dir.path()}) {
    store = dir.path() + "/store";
    std::filesystem::create_directory(store);
    ev = initialised(everything, store);
    mem = initialised(memory, store);
    fs = initialised(filesystem, store);
    // The entries borrow the sessions owned by ev, mem and fs. Their order is the order expected
    // of listings and of the "Connected servers: ev, mem, fs" message.
    sessions = {{"ev", ev.get()}, {"mem", mem.get()}, {"fs", fs.get()}};
    context.mcpSessions = &sessions;
    context.artifactStoreRoot = store;
    context.resultBudgetBytes = 1 << 20;
    context.errorDetail = &detail;
  }

  // Declaration order matters. The directory must exist before the servers take paths from it, and
  // since members are destroyed in reverse, the sessions go before their processes and the
  // directory goes last.
  TempDir dir;
  std::string store;
  ServerProcess everything;
  ServerProcess memory;
  ServerProcess filesystem;
  std::unique_ptr<McpSession> ev, mem, fs;
  std::vector<tools::McpSessionEntry> sessions;
  tools::ToolContext context;
  std::string detail;
};

TEST_F(McpResourceToolsTest, ListsEveryServersResourcesWithTheServerFirst) {
  auto listed = listMcpResourcesTool(context, "{}");
  ASSERT_TRUE(listed.has_value());
  ASSERT_EQ(listed->kind, tools::OutcomeKind::PlainText);
  EXPECT_THAT(listed->outputText, testing::StartsWith(
      R"({"resources":[{"server":"ev","uri":"demo://resource/static/document/architecture.md","name":"architecture.md",)"));
  auto parsed = platform::json::parse(listed->outputText);
  ASSERT_TRUE(parsed.has_value());
  const auto* items = member(*parsed, "resources")->asArray();
  ASSERT_NE(items, nullptr);
  bool memGraph = false;
  std::string lastServer = "ev";
  for (const platform::json::Value& item : *items) {
    const auto* members = item.asObject();
    ASSERT_NE(members, nullptr);
    // Looking the key up would not prove its position, so the first member is read directly.
    EXPECT_EQ(members->front().key, "server");
    const std::string server = str(item, "server");
    EXPECT_NE(server, "fs");  // filesystem has no resources, and says so without a listing
    if (server == "mem") memGraph = memGraph || str(item, "uri") == "memory://knowledge-graph";
    // Catches interleaving as well as a wrong first server: the run ev, mem, ev fails at its third
    // item, because lastServer is "mem" by then.
    if (server != lastServer) {
      EXPECT_EQ(lastServer, "ev");  // the first server's items come first
      lastServer = server;
    }
  }
  EXPECT_TRUE(memGraph);
}

TEST_F(McpResourceToolsTest, ReadsAListedResourceAndReportsOneNoServerHas) {
  auto read = readMcpResourceTool(context, R"({"uri":"demo://resource/static/document/architecture.md"})");
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(read->kind, tools::OutcomeKind::PlainText);
  EXPECT_THAT(read->outputText, HasSubstr(R"("uri":"demo://resource/static/document/architecture.md")"));
  EXPECT_THAT(read->outputText, HasSubstr(R"("contents":)"));

  auto missing = readMcpResourceTool(context, R"({"uri":"demo://nope"})");
  ASSERT_TRUE(missing.has_value());
  auto parsed = platform::json::parse(missing->outputText);
  ASSERT_TRUE(parsed.has_value()) << missing->outputText;
  const auto* members = parsed->asObject();
  ASSERT_NE(members, nullptr);
  std::vector<std::string_view> keys;
  for (const auto& m : *members) keys.push_back(m.key);
  // ElementsAre pins the order of the members as well as their names.
  EXPECT_THAT(keys, testing::ElementsAre("error", "uri", "last_err", "last_error_detail"));
  EXPECT_EQ(str(*parsed, "error"), "resource_not_found");
  EXPECT_EQ(str(*parsed, "uri"), "demo://nope");
  EXPECT_EQ(str(*parsed, "last_err"), "remote_error");
  // The wording of the detail is left open; it only has to be present, at most 512 bytes long, and
  // not cut inside a UTF-8 character.
  const std::string lastDetail = str(*parsed, "last_error_detail");
  EXPECT_FALSE(lastDetail.empty());
  EXPECT_LE(lastDetail.size(), 512u);
  EXPECT_TRUE(support::isValidUtf8(lastDetail));

  // With "server", only that server is asked.
  auto named = readMcpResourceTool(context, R"({"uri":"demo://nope","server":"nope"})");
  ASSERT_TRUE(named.has_value());
  EXPECT_EQ(named->outputText, R"({"error":"server_not_found","server":"nope"})");
}

TEST_F(McpResourceToolsTest, NamesTheConnectedServersForAServerThatIsNot) {
  auto listed = listMcpResourcesTool(context, R"({"server":"x"})");
  ASSERT_TRUE(listed.has_value());
  // An unknown server is a readable text and not an Error, so the model can correct the name
  // itself.
  EXPECT_EQ(listed->outputText,
            "MCP server \"x\" is not connected in this session. Connected servers: ev, mem, fs. Omit \"server\" to "
            "list resources across all of them.");
  auto one = listMcpResourcesTool(context, R"({"server":"mem"})");
  ASSERT_TRUE(one.has_value());
  EXPECT_THAT(one->outputText, testing::StartsWith(R"({"resources":[{"server":"mem",)"));
  EXPECT_THAT(one->outputText, testing::Not(HasSubstr(R"("server":"ev")")));
}

TEST_F(McpResourceToolsTest, StoresListingsAboveTheInlineLimit) {
  // 64 bytes is less than one server's listing. The same budget applies to each server's reply and
  // to the combined text, so both are stored instead of being returned inline.
  context.resultBudgetBytes = 64;
  auto listed = listMcpResourcesTool(context, "{}");
  ASSERT_TRUE(listed.has_value());
  ASSERT_EQ(listed->kind, tools::OutcomeKind::SealedCapture);
  const tools::CaptureSlot& slot = listed->captures.slots[0];
  EXPECT_EQ(slot.mediaKind, tools::CaptureMediaKind::Json);
  const std::string text = TempDir::read(slot.spool.tempPath);
  // Each server's own listing was above the limit too: it is named by its artifact.
  EXPECT_THAT(text, testing::StartsWith(R"({"resources":[{"server":"ev","resource_list_artifact":)"));
  EXPECT_THAT(text, HasSubstr("sha256:"));
  EXPECT_TRUE(platform::json::parse(text).has_value());
}

TEST_F(McpResourceToolsTest, RefusesAMissingOrEmptyUri) {
  EXPECT_THAT(readMcpResourceTool(context, R"({"server":"ev"})"), ErrorIs(Error::MissingUri));
  EXPECT_THAT(readMcpResourceTool(context, R"({"uri":""})"), ErrorIs(Error::EmptyUri));
  // \q is not a JSON escape, so the member is found but cannot be decoded, which is a different
  // error from a missing one.
  EXPECT_THAT(readMcpResourceTool(context, R"({"uri":"a\qb"})"), ErrorIs(Error::InvalidEscape));
}

TEST(McpResourceTools, WithoutSessionsAnswerNoMcpSessions) {
  tools::ToolContext context;
  std::string detail;
  context.errorDetail = &detail;
  EXPECT_THAT(listMcpResourcesTool(context, "{}"), ErrorIs(Error::NoMcpSessions));
  EXPECT_EQ(detail, noServersMessage());
  EXPECT_EQ(detail.size(), 300u);
  EXPECT_THAT(detail, testing::StartsWith("No MCP servers are connected in this session."));
  const std::vector<tools::McpSessionEntry> none;
  // An empty list must answer just as a null pointer does.
  context.mcpSessions = &none;
  EXPECT_THAT(listMcpResourcesTool(context, "{}"), ErrorIs(Error::NoMcpSessions));
  context.mcpSessions = nullptr;
  // The uri is given so that a missing one cannot be the reason for the error.
  EXPECT_THAT(readMcpResourceTool(context, R"({"uri":"x"})"), ErrorIs(Error::NoMcpSessions));
}

TEST(McpResourceTools, KeepsEachResourceObjectAsReceivedWithTheServerPutFirst) {
  TempDir dir;
  // The reply is hostile to a naive brace counter: the name holds "}{" and an escaped quote, there
  // is blank space between members, and the second object is empty.
  const auto peer = testing_client::writePeer(
      dir.path(), "docs",
      R"({"resources/list":[{"raw":"{\"jsonrpc\":\"2.0\",\"id\":$ID,\"result\":{\"resources\":[ {\"uri\":\"a:b\", \"name\":\"}{\\\"\"} , { } ],\"nextCursor\":\"x\"}}"}]})");
  ServerProcess server(peer.argv());
  auto session = server.session({.firstRequestId = 1, .requestMetadata = false, .timeoutMs = 60000,
                                 .elicitation = {}, .extraRoutingHeaders = {}});
  const std::vector<tools::McpSessionEntry> sessions{{"docs", session.get()}};
  tools::ToolContext context;
  context.mcpSessions = &sessions;
  // Without a store root the in-memory runner serves the listing.
  auto listed = listMcpResourcesTool(context, "{}");
  ASSERT_TRUE(listed.has_value());
  // The space before "name" survives, because members are copied and not written anew. The empty
  // object becomes {"server":"docs"} with no trailing comma, and nextCursor is not carried over.
  EXPECT_EQ(listed->outputText, R"({"resources":[{"server":"docs","uri":"a:b", "name":"}{\""},{"server":"docs"}]})");
}

TEST(FindResourcesArray, FindsTheArrayAfterTheFirstResourcesKey) {
  struct Case {
    std::string_view text;
    std::optional<std::string_view> want;
  };
  // The first two cases put a "]" inside a string, the second after an escaped quote, so only a
  // scan that tracks strings finds the real end.
  const Case cases[] = {
      {R"({"resources": [1,[2],"]"],"x":1})", R"([1,[2],"]"])"},
      {R"({"resources":["a\"]"]})", R"(["a\"]"])"},
      {R"({"resources":{}})", std::nullopt},
      {R"({"resources":[1)", std::nullopt},
      {R"({"other":[]})", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(findResourcesArray(c.text), c.want);
  }
}

TEST(CutToWholeCharacters, NeverSplitsACharacter) {
  // The text is 514 bytes: 510 letters, three for the euro sign, one more letter. A cut at 512
  // would keep two of the three bytes, so it falls back to 510; at 513 the character just fits.
  const std::string text = std::string(510, 'a') + "\xE2\x82\xAC" + "b";  // a euro sign over the cut
  EXPECT_EQ(cutToWholeCharacters(text, 512), std::string(510, 'a'));
  EXPECT_EQ(cutToWholeCharacters(text, 513), std::string(510, 'a') + "\xE2\x82\xAC");
  EXPECT_EQ(cutToWholeCharacters("abc", 512), "abc");
  EXPECT_EQ(writeUriParams("a\"b"), R"({"uri":"a\"b"})");
}

}  // namespace
}  // namespace engine::mcp
