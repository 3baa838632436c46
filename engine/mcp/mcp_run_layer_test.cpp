/*
 * Exercises the MCP tool layer against server processes reached through a test connector, plus the
 * error writer on its own. CatalogRun refreshes a catalog through the connector and flattens it
 * into the view that a layer borrows, so it has to outlive every layer built from it. Calls enter
 * either straight through invokeTool or through the executor, and names the layer does not bind
 * fall to ParentLayer, whose answers are recognisable. The connector's log is the evidence of what
 * was sent or closed; it accumulates over a test, so checks that nothing was sent come before the
 * first successful call.
 */
#include "engine/mcp/mcp_run_layer.h"

#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "engine/mcp/mcp_catalog.h"
#include "engine/mcp/mcp_client_fixture_test.h"
#include "engine/tools/core/executor.h"
#include "platform/json/parse.h"
#include "tests/support/matchers.h"
#include "tests/support/mcp_connector.h"
#include "tests/support/temp_dir.h"

namespace engine::mcp {
namespace {

using testing::HasSubstr;
using testing_client::npmServerScript;
using testing_support::TempDir;
using tests::McpTestConnector;

// The facade lends its own check; these tests lend the same rules (a limits scan, a strict
// parse, an object).
McpArgumentsVerdict checkArguments(std::string_view arguments, std::uint64_t byteLimit, const JsonLimits& limits) {
  // The limit is inclusive: arguments of exactly byteLimit bytes go on. Empty input shares the
  // OverLimit verdict, which is why the layer answers "" with the ResourceLimit error and not with
  // the rejected-arguments text.
  if (arguments.empty() || arguments.size() > byteLimit) return McpArgumentsVerdict::OverLimit;
  // The scan comes before the parse so that input over the JSON limits is turned away before a
  // value tree is built for it. Only Ok leaves the switch.
  switch (checkJsonLimits(arguments, limits)) {
    case JsonLimitsResult::Ok: break;
    case JsonLimitsResult::Malformed: return McpArgumentsVerdict::NotJson;
    case JsonLimitsResult::LimitReached: return McpArgumentsVerdict::OverLimit;
    case JsonLimitsResult::OutOfMemory: return McpArgumentsVerdict::OutOfMemory;
  }
  // Text that passed the scan can still fail the strict parse. "[]" parses and becomes NotObject,
  // "{" becomes NotJson; the layer gives both the same rejection text.
  auto parsed = platform::json::parse(arguments);
  if (!parsed) return McpArgumentsVerdict::NotJson;
  return parsed->isObject() ? McpArgumentsVerdict::Object : McpArgumentsVerdict::NotObject;
}

// A pattern is "mcp__" + namespace, optionally "__" + the tool's name or "*".
bool matchPatterns(std::span<const std::string> patterns, std::string_view nameSpace, std::string_view toolName) {
  // Patterns are compared whole, not as prefixes: "mcp__ev" names all tools of server "ev" but
  // none of a server "ev2". The tool part is the server's own tool name, not the hexadecimal
  // model-facing one. An empty list matches nothing, so the caller must itself treat an empty
  // include list as "everything passes".
  for (const std::string& p : patterns) {
    const std::string server = "mcp__" + std::string(nameSpace);
    if (p == server || p == server + "__*" || p == server + "__" + std::string(toolName)) return true;
  }
  return false;
}

// A parent layer with two names of its own that answers every call it gets with its name.
class ParentLayer final : public tools::ToolSource {
 public:
  std::expected<tools::ToolOutcome, Error> invokeTool(tools::ToolContext&, std::string_view name,
                                                      std::string_view) override {
    tools::ToolOutcome outcome;
    // Echoing the name, even one this layer does not list, lets a test prove that a call fell
    // through to the parent and that its name arrived unchanged.
    outcome.outputText = "parent " + std::string(name);
    return outcome;
  }
  tools::ToolDescription describeTool(std::string_view name) override {
    // Unknown names get the same fields with found false, so only found tells them apart. ReadOnly
    // differs from the Other that a bound tool reports, which shows which layer answered.
    return tools::ToolDescription{.provenance = 0, .effect = 0, .observation = tools::ObservationClass::ReadOnly,
                                  .flag = false, .found = name == "Read" || name == "Grep"};
  }
  // The nullopt after index 1 ends the parent's list. The layer counts these two names when it is
  // built, so its own tools start at index 2.
  std::optional<std::string> toolNameAt(std::size_t index) override {
    if (index == 0) return "Read";
    if (index == 1) return "Grep";
    return std::nullopt;
  }
};

// The entry holds pointers and lengths, not copies: the characters behind nameSpace must stay
// alive for as long as the entry is read. The client texts are string literals, so they outlive
// it. The id byte fills both 32-byte digests, so entries with different ids have different
// identities.
McpServerEntryV1 entryOf(const McpConnectorV1& table, std::string_view nameSpace, std::uint8_t id) {
  McpServerEntryV1 e{};
  e.struct_size = MCP_SERVER_ENTRY_V1_SIZE;
  e.transport = 1;
  e.negotiation = 1;
  std::memset(e.binding_identity, id, 32);
  std::memset(e.connection_fingerprint, id, 32);
  e.name_space = AbiText{reinterpret_cast<const std::uint8_t*>(nameSpace.data()), nameSpace.size()};
  static constexpr std::string_view kClient = "orvane-test";
  e.client_name = AbiText{reinterpret_cast<const std::uint8_t*>(kClient.data()), kClient.size()};
  e.client_version = AbiText{reinterpret_cast<const std::uint8_t*>("1.0"), 3};
  e.request_timeout_ms = 30000;
  e.connector = table;
  return e;
}

// One server's catalog, refreshed through its connector, and the Run's view of every tool.
class CatalogRun {
 public:
  // The steps depend on each other: the declarations make the manager, the refresh fills its
  // catalog, and only then is a snapshot read and turned into bound tools.
  CatalogRun(McpTestConnector& connector, std::string_view nameSpace) {
    const McpServerEntryV1 entry = entryOf(connector.table(), nameSpace, 3);
    std::uint64_t total = 0;
    auto defs = parseMcpServerDeclarations(&entry, 1, 64, total);
    EXPECT_TRUE(defs.has_value());
    auto made = createMcpManager(*defs, McpManagerLimits{});
    EXPECT_TRUE(made.has_value());
    manager = std::move(*made);
    EXPECT_TRUE(refreshMcpCatalogNow(*manager).has_value());
    auto reading = readMcpCatalog(*manager);
    EXPECT_TRUE(reading.has_value());
    // The snapshot taken here is held until the destructor releases it.
    snapshot = reading->catalog;
    const McpCatalogDetails* details = mcpCatalogDetails(*snapshot);
    view.clock = snapshot->clock;
    // This points into the manager, so the view is usable only while the manager exists.
    view.registry = &manager->published;
    view.checkArguments = &checkArguments;
    view.matchPatterns = &matchPatterns;
    for (std::size_t i = 0; i < snapshot->servers.size(); ++i) {
      const McpServerEntry& server = snapshot->servers[i];
      // Servers and records are parallel arrays: index i must address the same server in both,
      // because each bound tool mixes fields from the two.
      const McpCatalogServerRecord& record = details->records[i];
      for (const McpToolDescriptor& tool : server.tools) {
        // The expiry is the server's, so all tools of one server start with the same deadline. The
        // session is a shared pointer, and each bound tool keeps its own reference to it.
        view.tools.push_back(McpBoundTool{.nameSpace = server.serverName,
                                          .connectorId = record.connectorId,
                                          .catalogExpiry = server.freshnessDeadline,
                                          .maxArgumentBytes = record.limits.maxResponseBytes,
                                          .argumentLimits = server.jsonLimits,
                                          .era = static_cast<std::uint8_t>(server.protocol),
                                          .toolName = tool.toolName,
                                          .serverDigest = record.serverFingerprint,
                                          .outputSchemaDeclared = tool.hasOutputSchema,
                                          .modelFacingName = tool.modelFacingName,
                                          .session = record.session});
      }
    }
  }
  // A destructor's body runs before the members are destroyed, so the snapshot is released while
  // the manager is still there.
  ~CatalogRun() { releaseMcpCatalogSnapshot(snapshot); }

  // Model-facing names end in 32 hexadecimal digits, so tests look them up by the server's own
  // name. A miss is recorded as a failure and yields an empty name.
  [[nodiscard]] std::string nameOf(std::string_view toolName) const {
    for (const McpBoundTool& t : view.tools) {
      if (t.toolName == toolName) return t.modelFacingName;
    }
    ADD_FAILURE() << "no tool " << toolName;
    return {};
  }

  // Members are destroyed in reverse order, so the view drops its session references and registry
  // pointer before the manager goes. Keep the manager declared first.
  std::unique_ptr<McpCatalogManager> manager;
  McpCatalogSnapshot* snapshot = nullptr;
  McpSessionView view;
};

// Returns the request bodies in sending order. The 7 is the length of "stream "; other log lines,
// such as "close", are skipped.
std::vector<std::string> streamed(const McpTestConnector& connector) {
  std::vector<std::string> out;
  for (const std::string& line : connector.log()) {
    if (line.starts_with("stream ")) out.push_back(line.substr(7));
  }
  return out;
}

// GoogleTest builds a new fixture for each test, so every test starts with its own connector,
// empty log and temporary store.
class McpRunLayerTest : public testing::Test {
 protected:
  McpRunLayerTest() {
    // A call needs a store root: without one it is answered "resource_limit" before anything is
    // sent.
    context.artifactStoreRoot = dir.path();
    context.resultBudgetBytes = 65536;
  }
  TempDir dir;
  McpTestConnector everything{{.transport = 1, .argv = {"node", npmServerScript("server-everything"), "stdio"},
                               .env = {}, .url = {}}};
  ParentLayer parent;
  tools::ToolContext context;
};

TEST_F(McpRunLayerTest, CallsEverythingsEchoWithTheExactRequestAndReturnsItsResult) {
  CatalogRun run(everything, "ev");
  auto layer = copyRunToolBindings(run.view, parent, {});
  ASSERT_TRUE(layer.has_value());
  const std::string echo = run.nameOf("echo");
  ASSERT_THAT(echo, testing::MatchesRegex("mcp__ev__[0-9a-f]{32}"));

  // The odd spacing is deliberate: the request matched below carries {"message":"hi"}, which shows
  // that the arguments are written anew from the parsed value and not copied from the input.
  auto outcome = (*layer)->invokeTool(context, echo, R"({ "message" : "hi" })");
  ASSERT_TRUE(outcome.has_value());
  EXPECT_EQ(outcome->hostOutcome, tools::HostOutcome::Ok);
  EXPECT_EQ(outcome->kind, tools::OutcomeKind::PlainText);
  EXPECT_EQ(outcome->outputText, R"({"content":[{"type":"text","text":"Echo: hi"}]})");
  const std::vector<std::string> sent = streamed(everything);
  ASSERT_EQ(sent.size(), 1u);
  // MatchesRegex has to match the whole request, so an extra or reordered member fails. Only the
  // id is left open.
  EXPECT_THAT(sent[0], testing::MatchesRegex(R"(\{"jsonrpc":"2.0","id":[0-9]+,"method":"tools/call","params":\{"name":"echo","arguments":\{"message":"hi"\}\}\})"));

  // The next call takes the next id.
  ASSERT_TRUE((*layer)->invokeTool(context, echo, R"({"message":"again"})").has_value());
  const std::vector<std::string> both = streamed(everything);
  ASSERT_EQ(both.size(), 2u);
  auto first = platform::json::parse(both[0]);
  auto second = platform::json::parse(both[1]);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(*second->find("id")->asUint64(), *first->find("id")->asUint64() + 1);
}

TEST_F(McpRunLayerTest, RejectsArgumentsThatAreNotAnObjectAndPassesTheServersErrorsOn) {
  CatalogRun run(everything, "ev");
  auto layer = copyRunToolBindings(run.view, parent, {});
  ASSERT_TRUE(layer.has_value());
  McpToolLayer& l = **layer;
  const std::string echo = run.nameOf("echo");
  context.toolSource = &l;
  context.executionPolicy = &l.policy();

  // Through the executor, the layer's policy refuses "[]" before the tool runs.
  auto refused = tools::executeTool(context, echo, "[]", "toolu_1", "req_00000001");
  ASSERT_TRUE(refused.has_value());
  ASSERT_TRUE(std::holds_alternative<tools::CompletedCall>(*refused));
  EXPECT_TRUE(std::get<tools::CompletedCall>(*refused).isError);
  // Has to be checked before the "{}" call below, which does reach the server and adds to the log.
  EXPECT_TRUE(streamed(everything).empty());

  // The layer itself rejects it.
  for (std::string_view input : {"[]", R"("text")", "{", "not json"}) {
    SCOPED_TRACE(input);
    // The first two inputs are valid JSON but not objects, the last two are not JSON; all four
    // must end in the same answer, as an outcome and not as an error.
    auto rejected = l.invokeTool(context, echo, input);
    ASSERT_TRUE(rejected.has_value());
    EXPECT_EQ(rejected->hostOutcome, tools::HostOutcome::HostRejected);
    EXPECT_EQ(rejected->outputText, "MCP arguments must be a valid JSON object");
  }
  EXPECT_THAT(l.invokeTool(context, echo, ""), ErrorIs(Error::ResourceLimit));

  // {} is sent as an empty object; the server's isError result comes back as a structured error.
  auto invalid = tools::executeTool(context, echo, "{}", "toolu_2", "req_00000002");
  ASSERT_TRUE(invalid.has_value());
  const auto& call = std::get<tools::CompletedCall>(*invalid);
  EXPECT_TRUE(call.isError);
  // The executor wraps the failed result in an envelope of its own; the server's result survives
  // as text in "detail", so isError is searched for there.
  auto envelope = platform::json::parse(call.outputText);
  ASSERT_TRUE(envelope.has_value()) << call.outputText;
  const platform::json::Value* error = envelope->find("error");
  ASSERT_NE(error, nullptr);
  EXPECT_EQ(error->find("code")->asString().value_or(""), "other");
  EXPECT_EQ(error->find("category")->asString().value_or(""), "user_error");
  EXPECT_THAT(std::string(error->find("detail")->asString().value_or("")), HasSubstr(R"("isError":true)"));
  EXPECT_THAT(streamed(everything).back(), HasSubstr(R"("arguments":{}})"));

  // A tool with an output schema answers with structured content, which the projection requires.
  auto weather = l.invokeTool(context, run.nameOf("get-structured-content"), R"({"location":"Chicago"})");
  ASSERT_TRUE(weather.has_value());
  EXPECT_EQ(weather->hostOutcome, tools::HostOutcome::Ok);
  EXPECT_EQ(weather->kind, tools::OutcomeKind::PlainText);
  EXPECT_THAT(weather->outputText, HasSubstr(R"("structuredContent":)"));
}

TEST_F(McpRunLayerTest, AnswersConnectorStatusesWithTheirErrorObjects) {
  CatalogRun run(everything, "ev");
  auto layer = copyRunToolBindings(run.view, parent, {});
  ASSERT_TRUE(layer.has_value());
  const std::string echo = run.nameOf("echo");
  struct Case {
    std::uint32_t status;
    std::string want;
  };
  // Status 0 has to stay last. It retires the session, and any case after it would answer
  // "instance_unavailable" whatever its status.
  const Case cases[] = {
      {1, R"({"code":"timeout","phase":"transport","rpc_code":null})"},
      {3, R"({"code":"auth_error","phase":"transport","rpc_code":null})"},
      {4, R"({"code":"server_error","phase":"transport","rpc_code":null})"},
      {5, R"({"code":"child_exit","phase":"transport","rpc_code":null})"},
      {6, R"({"code":"cancelled","phase":"transport","rpc_code":null})"},
      {8, R"({"code":"indeterminate","phase":"transport","rpc_code":null})"},
      // The fatal status retired the session: the server is gone for this Run.
      {0, R"({"code":"instance_unavailable","phase":"transport","rpc_code":null})"},
  };
  // Marks the end of the log so far, so that only closes caused by the calls below are counted.
  const std::size_t before = everything.log().size();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    everything.setStreamStatus(c.status);
    auto outcome = (*layer)->invokeTool(context, echo, R"({"message":"hi"})");
    ASSERT_TRUE(outcome.has_value());
    EXPECT_EQ(outcome->hostOutcome, tools::HostOutcome::HostFailed);
    EXPECT_EQ(outcome->outputText, c.want);
  }
  // The fatal status closed the session's connection, once.
  const std::vector<std::string> log = everything.log();
  // Exactly one close over all seven calls also shows that the six other statuses left the
  // connection open.
  EXPECT_EQ(std::count(log.begin() + static_cast<std::ptrdiff_t>(before), log.end(), "close"), 1);
}

TEST_F(McpRunLayerTest, AnswersWithoutAStoreOrWithACancelledRunBeforeSending) {
  CatalogRun run(everything, "ev");
  auto layer = copyRunToolBindings(run.view, parent, {});
  ASSERT_TRUE(layer.has_value());
  const std::string echo = run.nameOf("echo");

  tools::ToolContext noStore = context;
  noStore.artifactStoreRoot.clear();
  auto outcome = (*layer)->invokeTool(noStore, echo, R"({"message":"hi"})");
  ASSERT_TRUE(outcome.has_value());
  EXPECT_EQ(outcome->outputText, R"({"code":"resource_limit","phase":"transport","rpc_code":null})");

  support::AbortFlag abort{support::kAbortBit};
  tools::ToolContext cancelled = context;
  // The context only points to the flag, so the flag must outlive the call. It is already set when
  // the call starts.
  cancelled.abortFlag = &abort;
  outcome = (*layer)->invokeTool(cancelled, echo, R"({"message":"hi"})");
  ASSERT_TRUE(outcome.has_value());
  EXPECT_EQ(outcome->outputText, R"({"code":"cancelled","phase":"transport","rpc_code":null})");
  EXPECT_TRUE(streamed(everything).empty());
}

TEST_F(McpRunLayerTest, ListsAndDescribesTheParentsNamesFirstAndLeavesExpiredToolsToIt) {
  CatalogRun run(everything, "ev");
  ASSERT_GE(run.view.tools.size(), 2u);
  // The first tool's catalog entry has expired: the Run does not bind it.
  run.view.tools[0].catalogExpiry = run.view.clock() - 1;
  auto layer = copyRunToolBindings(run.view, parent, {});
  ASSERT_TRUE(layer.has_value());
  McpToolLayer& l = **layer;
  EXPECT_EQ(l.toolNameAt(0), "Read");
  EXPECT_EQ(l.toolNameAt(1), "Grep");
  // Index 2 is the parent's two names plus bound position 0, which tools[1] holds because tools[0]
  // was left out.
  EXPECT_EQ(l.toolNameAt(2), run.view.tools[1].modelFacingName);
  // The first index past the end: with 5 tools in the view, 4 are bound at indices 2 to 5, and 2 +
  // 5 - 1 = 6 has no name.
  EXPECT_EQ(l.toolNameAt(2 + run.view.tools.size() - 1), std::nullopt);

  const tools::ToolDescription bound = l.describeTool(run.view.tools[1].modelFacingName);
  EXPECT_TRUE(bound.found);
  EXPECT_EQ(bound.provenance, 2);
  EXPECT_EQ(bound.effect, 2);
  EXPECT_EQ(l.describeTool("Read").observation, tools::ObservationClass::ReadOnly);

  const std::string expired = run.view.tools[0].modelFacingName;
  EXPECT_FALSE(l.describeTool(expired).found);
  auto outcome = l.invokeTool(context, expired, "{}");
  ASSERT_TRUE(outcome.has_value());
  EXPECT_EQ(outcome->outputText, "parent " + expired);
}

TEST_F(McpRunLayerTest, SelectionRulesHideAndRefuseTools) {
  CatalogRun run(everything, "ev");
  const std::string echo = run.nameOf("echo");
  const std::string weather = run.nameOf("get-structured-content");
  // The view still holds both tools; the rule acts through the policy.
  auto layer = copyRunToolBindings(run.view, parent, {McpSelectionRule{.include = {"mcp__ev__echo"}, .exclude = {}}});
  ASSERT_TRUE(layer.has_value());
  McpToolPolicy& policy = (*layer)->policy();
  EXPECT_TRUE(policy.allowsToolName(echo));
  EXPECT_FALSE(policy.allowsToolName(weather));
  // Selection rules concern bound tools only. "Read" belongs to the parent layer, and no parent
  // policy is set that could refuse it.
  EXPECT_TRUE(policy.allowsToolName("Read"));
  EXPECT_FALSE(policy.allowsToolCall(weather, R"({"location":"Chicago"})"));
  EXPECT_TRUE(policy.allowsToolCall(echo, R"({"message":"hi"})"));
  EXPECT_FALSE(policy.allowsToolCall(echo, "[]"));
  EXPECT_TRUE(policy.allowsToolCall(echo, ""));  // left for the call to report precisely

  // An empty include list lets everything pass, so the exclude pattern decides alone; naming just
  // the server covers all its tools.
  auto excluded = copyRunToolBindings(run.view, parent, {McpSelectionRule{.include = {}, .exclude = {"mcp__ev"}}});
  ASSERT_TRUE(excluded.has_value());
  EXPECT_FALSE((*excluded)->policy().allowsToolName(echo));
  EXPECT_TRUE((*excluded)->policy().allowsToolName("Grep"));
}

// The scripted peer as a server whose tools/call result is `result`.
std::string peerScriptWithResult(const std::string& result) {
  // $ID marks the place of the request id, which a fixed script cannot know in advance.
  const std::string init =
      R"({"jsonrpc":"2.0","id":$ID,"result":{"protocolVersion":"2025-11-25","capabilities":{"tools":{}},"serverInfo":{"name":"peer","version":"1"}}})";
  const std::string tools = R"({"jsonrpc":"2.0","id":$ID,"result":{"tools":[{"name":"big","inputSchema":{"type":"object"}}]}})";
  // Turns a response into a JSON string literal: {"a":1} becomes "{\"a\":1}". Only quotes and
  // backslashes are escaped, so the input must hold no control characters such as newlines.
  const auto quoted = [](const std::string& raw) {
    std::string out = "\"";
    for (char c : raw) {
      if (c == '"' || c == '\\') out += '\\';
      out += c;
    }
    return out + "\"";
  };
  // The result is spliced into the response first and the whole is quoted once; quoting the result
  // beforehand would escape it twice.
  return "{\"initialize\":[{\"raw\":" + quoted(init) + "}],\"tools/list\":[{\"raw\":" + quoted(tools) +
         "}],\"tools/call\":[{\"raw\":" + quoted(R"({"jsonrpc":"2.0","id":$ID,"result":)" + result + "}") + "}]}";
}

TEST_F(McpRunLayerTest, StoresA20MiBResultAsAnArtifact) {
  // 20 * 1024 * 1024 is 20971520 bytes, far over the fixture's result budget of 65536.
  const std::string text(20 * 1024 * 1024, 'z');
  const std::string result = R"({"content":[{"type":"text","text":")" + text + R"("}]})";
  const std::string script = dir.write("peer.json", peerScriptWithResult(result));
  McpTestConnector peer({.transport = 1,
                         .argv = {ORVANE_MCP_PEER_PROGRAM, "--script", script, "--log", dir.file("peer.log")},
                         .env = {},
                         .url = {}});
  CatalogRun run(peer, "big");
  auto layer = copyRunToolBindings(run.view, parent, {});
  ASSERT_TRUE(layer.has_value());
  context.toolSource = layer->get();
  auto call = tools::executeTool(context, run.nameOf("big"), "{}", "toolu_1", "req_00000001");
  ASSERT_TRUE(call.has_value());
  const auto& done = std::get<tools::CompletedCall>(*call);
  EXPECT_FALSE(done.isError);
  // The digest is taken over the result value alone, without the JSON-RPC envelope, so a match
  // means its bytes were kept exactly as the server wrote them.
  EXPECT_THAT(done.outputText, HasSubstr("sha256:" + platform::crypto::toHex(platform::crypto::sha256(result))));
  ASSERT_EQ(done.captures.count, 1);
  // The 39 bytes of JSON around the text count too: 20971520 + 39 = 20971559.
  EXPECT_EQ(done.captures.slots[0].spool.size, result.size());
}

TEST(WriteMcpCallErrorJson, WritesProtocolFailuresWithTheirRpcCode) {
  EXPECT_EQ(writeMcpCallErrorJson(McpCallFailure{.rpcCode = -32601,
                                                 .rpcCodePresent = true,
                                                 .issue = McpIssueCode::MethodNotFound,
                                                 .phase = McpIssuePhase::ToolsCall,
                                                 .kind = McpFailureKind::Protocol}),
            R"({"code":"method_not_found","phase":"tools_call","rpc_code":-32601})");
  // rpcCode is 0 here, but rpcCodePresent is false, so null is written and not 0.
  EXPECT_EQ(writeMcpCallErrorJson(McpCallFailure{.issue = McpIssueCode::InvalidField}),
            R"({"code":"invalid_field","phase":"tools_call","rpc_code":null})");
  // The issue and phase keep their defaults, InvalidField and ToolsCall, yet neither appears: they
  // count only for kind Protocol.
  EXPECT_EQ(writeMcpCallErrorJson(McpCallFailure{.kind = McpFailureKind::NetworkError}),
            R"({"code":"network_error","phase":"transport","rpc_code":null})");
}

}  // namespace
}  // namespace engine::mcp
