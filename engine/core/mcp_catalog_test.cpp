// The MCP group through the entry table, against real MCP servers from npm (stdio and
// streamable HTTP) reached through the test connector.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <optional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "engine/core/abi_table.h"
#include "engine/core/abi_text_test.h"
#include "engine/core/duvadavaz_abi.h"
#include "engine/core/mcp_entries.h"
#include "engine/core/policy_records.h"
#include "engine/core/session.h"
#include "engine/mcp/mcp_catalog.h"
#include "engine/mcp/mcp_client_fixture_test.h"
#include "platform/crypto/sha256.h"
#include "platform/json/parse.h"
#include "platform/json/write.h"
#include "tests/support/fake_provider.h"
#include "tests/support/http_server.h"
#include "tests/support/mcp_connector.h"
#include "tests/support/temp_dir.h"

// These tests drive an MCP catalog through the engine's function table: a Runtime is given server
// entries, contacts the servers through test connectors, and publishes a catalog that is read back
// as JSON. A test describes servers as specs, which become ABI records for an apply or for a new
// Runtime; a refresh or apply then builds the catalog, and describe returns it for parsing. Small
// helpers recompute the document's digests from its visible fields and shorten its issues to
// comparable strings. The later tests swap real servers for a scripted peer whose replies are
// assembled as text. The Runtime has to be destroyed before the connectors it refers to.
extern char** environ;

namespace engine::core {
namespace {

namespace json = platform::json;
using platform::crypto::Sha256;
using mcp::testing_client::EverythingHttp;
using mcp::testing_client::npmServerScript;
using tests::McpTestConnector;



const DuvadAvazAbi& abi() { return *getDuvadAvazAbi(DUVADAVAZ_ABI_VERSION); }

// Empties an ABI buffer into a string and hands its bytes back to the table's own free function; a
// null pointer reads as the empty string. Where it stands after << in an assertion it runs on
// failure alone, because GoogleTest evaluates the message only then.
std::string take(AbiBuffer& b) {
  std::string s = b.bytes == nullptr ? std::string{} : std::string(reinterpret_cast<const char*>(b.bytes), b.length);
  abi().freeAbiBuffer(&b);
  return s;
}

std::string hex(const mcp::Digest32& d) { return platform::crypto::toHex(d); }

// One server as a test writes it. The tests use transport 1 for stdio and 2 for streamable HTTP.
// Negotiation 1 probes with server/discover and may fall back to initialize, 2 insists on
// 2026-07-28, 3 asks for 2025-11-25 and 4 for 2025-06-18. The connector has to be set before the
// spec reaches Entries, which dereferences it.
struct ServerSpec {
  std::string nameSpace;
  // Repeated over 32 bytes to form the identity, so 0x20 shows in the document as "2020..." and
  // its first two hex digits are enough to tell servers apart.
  std::uint8_t id = 1;
  McpTestConnector* connector = nullptr;
  std::uint32_t transport = 1;
  std::uint32_t negotiation = 1;
  std::uint32_t timeoutMs = 30000;
};

// Entries over the specs, with their texts kept alive beside them.
struct Entries {
  std::vector<McpServerEntryV1> records;
  explicit Entries(const std::vector<ServerSpec>& specs) {
    for (const ServerSpec& s : specs) {
      McpServerEntryV1 e{};
      e.struct_size = MCP_SERVER_ENTRY_V1_SIZE;
      e.transport = s.transport;
      e.negotiation = s.negotiation;
      // Identity and connection fingerprint get the same bytes, so two specs that share an id also
      // share both of these fields and can differ only in the rest of the record.
      std::memset(e.binding_identity, s.id, 32);
      std::memset(e.connection_fingerprint, s.id, 32);
      e.name_space = text(keep(s.nameSpace));
      e.client_name = text("orvane-test");
      e.client_version = text("1.0");
      e.request_timeout_ms = s.timeoutMs;
      e.connector = s.connector->table();
      records.push_back(e);
    }
  }
  // Each text sits in its own heap string, so its characters stay in place when the vector grows.
  // With plain strings in the vector, a short text is stored inside the string object and would
  // move on reallocation, leaving earlier records pointing at freed memory.
  std::string_view keep(const std::string& s) { return texts_.emplace_back(std::make_unique<std::string>(s))->c_str(); }
  std::vector<std::unique_ptr<std::string>> texts_;
};

// The outcome of one apply call. The report starts zeroed, so a struct_size of 0 after a refusal
// shows that the call left it unwritten.
struct Applied {
  AbiStatus status = 0;
  std::string error;
  McpApplyReportV1 report{};
};

// Owns one Runtime per test, at first without servers. Tests that need initial servers or limits
// swap it with recreateRuntime; the others configure it with apply. The connectors are owned here
// too, which lets TearDown destroy the Runtime first and then count what references remain.
class McpCatalogTest : public ::testing::Test {
 protected:
  void SetUp() override { runtime_ = createRuntimeWith({}, nullptr); }
  void TearDown() override {
    // The pointer is null when creation failed, which was already reported as a failure in
    // createRuntimeWith, so there is nothing to destroy.
    if (runtime_ != nullptr) {
      AbiBuffer error{};
      EXPECT_EQ(abi().runtime->destroyRuntime(runtime_, &error), 0u) << take(error);
    }
    // Every retain of a connector's context was matched by a release.
    for (const auto& c : connectors_) EXPECT_EQ(c->references(), 0);
  }

  // Connectors live as long as the fixture, so the Runtime is gone before they are.
  McpTestConnector& connector(tests::McpTestConnectorOptions options) {
    // Held by pointer so that the reference returned here stays valid when later connectors make
    // the vector grow; tests keep several of these references at once.
    return *connectors_.emplace_back(std::make_unique<McpTestConnector>(std::move(options)));
  }
  // The scripted peer over stdio with this script (tests/support/mcp_peer.h).
  McpTestConnector& scriptedPeer(const std::string& script) {
    // The number is the count of connectors made so far, of whatever kind, taken before this one
    // is added. The first connector of a test, if scripted, is therefore peer0, with peer0.json
    // and peer0.log in the temporary directory, and one test relies on that log name.
    const std::string name = "peer" + std::to_string(connectors_.size());
    const std::string path = tmp_.write(name + ".json", script);
    return connector({.transport = 1,
                      .argv = {ORVANE_MCP_PEER_PROGRAM, "--script", path, "--log", tmp_.path() + "/" + name + ".log"},
                      .env = {},
                      .url = {}});
  }

  McpTestConnector& stdioPeer(std::string_view name, std::vector<std::string> args = {},
                              std::vector<std::pair<std::string, std::string>> env = {}) {
    // The server runs as a node script, so the arguments given follow the script path and reach
    // the server, not node.
    std::vector<std::string> argv{"node", npmServerScript(name)};
    argv.insert(argv.end(), args.begin(), args.end());
    return connector({.transport = 1, .argv = argv, .env = std::move(env), .url = {}});
  }

  Runtime* createRuntimeWith(const std::vector<ServerSpec>& servers, const RuntimeLimitsV1* limits) {
    // The records and their texts live until this function returns, while the Runtime made from
    // them lives on.
    Entries entries(servers);
    RuntimeConfigV1 config{};
    config.struct_size = RUNTIME_CONFIG_V1_SIZE;
    // No servers is passed as a null pointer with a count of zero, since data() of an empty vector
    // need not be null.
    config.mcp_servers = entries.records.empty() ? nullptr : entries.records.data();
    config.mcp_server_count = entries.records.size();
    config.limits = limits;
    Runtime* runtime = nullptr;
    AbiBuffer error{};
    // A non-fatal check, because GoogleTest's fatal assertions need a function that returns void.
    // A failed creation goes on and returns the null pointer set above.
    EXPECT_EQ(abi().runtime->createRuntime(&config, nullptr, &runtime, &error), 0u) << take(error);
    return runtime;
  }

  // The fixture's Runtime replaced by one made with these initial servers and limits.
  void recreateRuntime(const std::vector<ServerSpec>& servers, const RuntimeLimitsV1* limits) {
    // The old Runtime is destroyed before the new one is made, so the two do not overlap. The
    // connectors made so far stay and can be used by the new one.
    AbiBuffer error{};
    EXPECT_EQ(abi().runtime->destroyRuntime(runtime_, &error), 0u) << take(error);
    runtime_ = createRuntimeWith(servers, limits);
  }

  // Sends one complete configuration under a revision number and returns status, error text and
  // report without checking them, so refusals can be tested as well as successes. An empty list
  // asks for a configuration without servers.
  Applied apply(std::uint64_t revision, const std::vector<ServerSpec>& servers) {
    Entries entries(servers);
    McpConfigurationV1 config{};
    config.struct_size = MCP_CONFIGURATION_V1_SIZE;
    config.desired_revision = revision;
    config.servers = entries.records.empty() ? nullptr : entries.records.data();
    config.server_count = entries.records.size();
    Applied a;
    AbiBuffer error{};
    a.status = abi().mcp->applyMcpConfiguration(runtime_, &config, &a.report, &error);
    a.error = take(error);
    return a;
  }

  std::pair<AbiStatus, std::uint64_t> refresh(Runtime* runtime = nullptr) {
    // A start value that no test expects as a generation, so a call that fails to write its result
    // is noticed by the comparison.
    std::uint64_t generation = 99;
    AbiBuffer error{};
    const AbiStatus status = abi().mcp->refreshMcpCatalog(runtime != nullptr ? runtime : runtime_, &generation, &error);
    // Taken in all cases, unlike the messages after <<, so an error text that comes with a
    // successful status is caught too.
    EXPECT_EQ(take(error), "");
    return {status, generation};
  }

  std::string describe(Runtime* runtime = nullptr) {
    AbiBuffer doc{};
    AbiBuffer error{};
    const AbiStatus status = abi().mcp->describeMcpCatalog(runtime != nullptr ? runtime : runtime_, &doc, &error);
    EXPECT_EQ(status, 0u) << take(error);
    return take(doc);
  }

  static json::Value parse(const std::string& doc) {
    auto v = json::parse(doc);
    EXPECT_TRUE(v.has_value()) << doc;
    return v ? *v : json::Value();
  }

  // Declared first and so destroyed last: after TearDown the connectors go, then the HTTP server,
  // then the directory that holds the peers' scripts and logs.
  testing_support::TempDir tmp_;
  std::unique_ptr<EverythingHttp> http_;
  std::vector<std::unique_ptr<McpTestConnector>> connectors_;
  Runtime* runtime_ = nullptr;
};

// A missing member and one of another type both give a marker text that no expected value equals,
// so the comparison fails with a readable message and no null pointer is followed.
std::string str(const json::Value& v, std::string_view key) {
  const json::Value* m = v.find(key);
  return m != nullptr && m->asString() ? std::string(*m->asString()) : std::string("<absent>");
}
std::uint64_t num(const json::Value& v, std::string_view key) {
  const json::Value* m = v.find(key);
  return m != nullptr && m->asUint64() ? *m->asUint64() : 999999;
}

mcp::Digest32 fromHex(const std::string& h) {
  mcp::Digest32 d{};
  // Reads two hex digits per byte, so "30..." gives 0x30 first. It stops after 32 bytes, and a
  // shorter text leaves the remaining bytes zero.
  for (std::size_t i = 0; i < 32 && 2 * i + 1 < h.size(); ++i) d[i] = static_cast<std::uint8_t>(std::stoi(h.substr(2 * i, 2), nullptr, 16));
  return d;
}

// Feeds the eight bytes of the number as they lie in memory, so the digest input follows the
// host's byte order: on a little-endian machine 5 goes in as 05 followed by seven zero bytes.
void feedU64(Sha256& sha, std::uint64_t v) { sha.update(std::string_view(reinterpret_cast<const char*>(&v), 8)); }

std::string issueId(const std::string& server, const json::Value* tool, const std::string& kind,
                    const std::string& detail) {
  Sha256 sha;
  // The explicit length takes in the closing NUL: 30 characters and the NUL make 31. A string_view
  // made without a length would stop before the NUL and give another digest. The other labels
  // hashed in these tests are written the same way.
  sha.update(std::string_view("duvadavaz-r6-mcp-catalog-issue\0", 31));
  const mcp::Digest32 s = fromHex(server);
  sha.update(std::span<const std::uint8_t>(s.data(), 32));
  const std::string name = tool != nullptr && tool->asString() ? std::string(*tool->asString()) : std::string();
  // Each text of variable length is preceded by its size, so moving a character from one to the
  // next changes the digest: kind "ab" with detail "c" differs from "a" with "bc". A null tool
  // name counts as size 0. The server identity needs no size, being 32 bytes long.
  feedU64(sha, name.size());
  sha.update(name);
  feedU64(sha, kind.size());
  sha.update(kind);
  feedU64(sha, detail.size());
  sha.update(detail);
  return hex(sha.digest());
}

// Every identity of the document recomputed from what it shows.
void expectIdentitiesRecomputed(const json::Value& doc) {
  const auto& servers = *doc.find("servers")->asArray();
  const auto& tools = *doc.find("tools")->asArray();
  Sha256 catalog;
  catalog.update(std::string_view("duvadavaz-r6-mcp-runtime-catalog\0", 33));
  // Where the current server's tools begin in the one flat tools array. Servers with 12 and 9
  // tools begin at 0 and 12, and a third would begin at 21, so the slices must follow each other
  // without gap or overlap.
  std::uint64_t offset = 0;
  for (const json::Value& s : servers) {
    EXPECT_EQ(num(s, "tool_offset"), offset);
    std::vector<mcp::Digest32> digests;
    for (std::uint64_t i = 0; i < num(s, "tool_count"); ++i) {
      const json::Value& t = tools.at(offset + i);
      EXPECT_EQ(str(t, "server_binding_identity"), str(s, "server_binding_identity"));
      const std::string name = str(t, "canonical_name");
      const mcp::Digest32 schema = fromHex(str(t, "schema_fingerprint"));
      // The permission binding is derived from name, server identity and schema fingerprint
      // together, so a tool whose schema changes gets a new binding even when its name stays.
      EXPECT_EQ(str(t, "permission_binding"),
                hex(deriveMcpToolBindingId({name, fromHex(str(t, "server_binding_identity")), schema})));
      Sha256 one;
      feedU64(one, name.size());
      one.update(name);
      one.update(std::span<const std::uint8_t>(schema.data(), 32));
      digests.push_back(one.digest());
    }
    offset += num(s, "tool_count");
    // Sorted by digest, not in listing order, so a server that lists the same tools in another
    // order keeps its fingerprint.
    std::sort(digests.begin(), digests.end());
    Sha256 fp;
    fp.update(std::string_view("duvadavaz-r6-mcp-server-catalog\0", 32));
    const mcp::Digest32 id = fromHex(str(s, "server_binding_identity"));
    fp.update(std::span<const std::uint8_t>(id.data(), 32));
    // The negotiated version goes into the fingerprint, so the same tools served under another
    // protocol version count as a different server catalog.
    fp.update(str(s, "negotiated_protocol"));
    for (const auto& d : digests) fp.update(std::span<const std::uint8_t>(d.data(), 32));
    const mcp::Digest32 serverFingerprint = fp.digest();
    EXPECT_EQ(str(s, "server_fingerprint"), hex(serverFingerprint));
    // The servers enter the catalog digest in document order and are not sorted here, so a change
    // in the document's server order changes the catalog fingerprint.
    catalog.update(std::span<const std::uint8_t>(id.data(), 32));
    catalog.update(std::span<const std::uint8_t>(serverFingerprint.data(), 32));
  }
  // The running offset must end at the size of the array; otherwise some tools would belong to no
  // server and would have escaped the checks above.
  EXPECT_EQ(offset, tools.size());
  EXPECT_EQ(str(doc, "catalog_fingerprint"), hex(catalog.digest()));
  for (const json::Value& i : *doc.find("issues")->asArray()) {
    EXPECT_EQ(str(i, "issue_id"), issueId(str(i, "server_binding_identity"), i.find("tool_name"), str(i, "kind"),
                                          str(i, "detail")));
  }
}

// Shortens each issue to "id tool kind detail", where id is the first two hex digits of the server
// identity. A server-wide issue has the word null as its tool, and an empty detail leaves a
// trailing space, as in "50 null connection_child_exit ".
std::vector<std::string> issueTriples(const json::Value& doc) {
  std::vector<std::string> out;
  for (const json::Value& i : *doc.find("issues")->asArray()) {
    const json::Value* tool = i.find("tool_name");
    out.push_back(str(i, "server_binding_identity").substr(0, 2) + " " +
                  (tool->isNull() ? std::string("null") : str(i, "tool_name")) + " " + str(i, "kind") + " " +
                  str(i, "detail"));
  }
  return out;
}

TEST_F(McpCatalogTest, FourServersOverStdioAndHttpAreNegotiatedListedAndDescribed) {
  http_ = std::make_unique<EverythingHttp>();
  McpTestConnector& everything = stdioPeer("server-everything", {"stdio"});
  McpTestConnector& everythingHttp = connector({.transport = 2, .argv = {}, .env = {}, .url = http_->url()});
  McpTestConnector& memory = stdioPeer("server-memory", {}, {{"MEMORY_FILE_PATH", tmp_.path() + "/memory.jsonl"}});
  McpTestConnector& filesystem = stdioPeer("server-filesystem", {tmp_.path()});
  // Configuration order is not identity order.
  const Applied a = apply(1, {{"everything", 0x30, &everything, 1, 1},
                              {"everythingHttp", 0x10, &everythingHttp, 2, 1},
                              {"memory", 0x20, &memory, 1, 4},
                              {"filesystem", 0x40, &filesystem, 1, 3}});
  ASSERT_EQ(a.status, 0u) << a.error;
  EXPECT_EQ(a.report.struct_size, MCP_APPLY_REPORT_V1_SIZE);
  EXPECT_EQ(a.report.outcome, 1u);
  EXPECT_EQ(a.report.desired_revision, 1u);
  EXPECT_EQ(a.report.active_revision, 1u);
  EXPECT_EQ(a.report.catalog_generation, 1u);

  // The stdio probe meets -32601 and falls back; the HTTP probe's 400 with a null id too.
  const std::string discover =
      R"(request {"jsonrpc":"2.0","id":1,"method":"server/discover","params":{"_meta":{"io.modelcontextprotocol/protocolVersion":"2026-07-28","io.modelcontextprotocol/clientInfo":{"name":"orvane-test","version":"1.0"},"io.modelcontextprotocol/clientCapabilities":{}}}})";
  const std::string initialize =
      R"(request {"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-11-25","capabilities":{},"clientInfo":{"name":"orvane-test","version":"1.0"}}})";
  for (McpTestConnector* c : {&everything, &everythingHttp}) {
    // The probe has a connection of its own, closed before the session's connection is opened, and
    // the request ids begin again at 1 for initialize. The initialized notification carries no id,
    // so tools/list is number 2.
    const std::vector<std::string> log = c->log();
    ASSERT_GE(log.size(), 6u);
    EXPECT_EQ(log[0], "open 1 1");
    EXPECT_EQ(log[1], discover);
    EXPECT_EQ(log[2], "close");
    EXPECT_EQ(log[3], "open 2 2");
    EXPECT_EQ(log[4], initialize);
    EXPECT_EQ(log[5], R"(notify {"jsonrpc":"2.0","method":"notifications/initialized","params":{}})");
    EXPECT_EQ(log[6], R"(request {"jsonrpc":"2.0","id":2,"method":"tools/list","params":{}})");
  }

  const std::string doc = describe();
  EXPECT_THAT(doc, ::testing::StartsWith(
                       R"({"schema":"duvadavaz.mcp-catalog/v1","catalog_generation":1,"desired_revision":1,"active_revision":1,"convergence":"converged","catalog_fingerprint":")"));
  const json::Value v = parse(doc);
  const auto& servers = *v.find("servers")->asArray();
  ASSERT_EQ(servers.size(), 4u);
  // Expected by rising identity, 0x10, 0x20, 0x30, 0x40, although the configuration above gives
  // 0x30, 0x10, 0x20, 0x40.
  const std::vector<std::pair<std::string, std::string>> want = {{"everythingHttp", "2025-11-25"},
                                                                 {"memory", "2025-06-18"},
                                                                 {"everything", "2025-11-25"},
                                                                 {"filesystem", "2025-11-25"}};
  for (std::size_t i = 0; i < servers.size(); ++i) {
    EXPECT_EQ(str(servers[i], "namespace"), want[i].first);
    EXPECT_EQ(str(servers[i], "negotiated_protocol"), want[i].second);
    EXPECT_EQ(str(servers[i], "cache_scope"), "public");
    EXPECT_EQ(servers[i].find("fresh")->asBool(), std::optional<bool>(true));
    // The remaining time falls while the test runs, so a range is checked and not an exact value.
    EXPECT_GT(num(servers[i], "ttl_remaining_ms"), 0u);
    EXPECT_LE(num(servers[i], "ttl_remaining_ms"), 30000u);
  }
  EXPECT_EQ(num(servers[0], "tool_count"), 12u);
  EXPECT_EQ(num(servers[2], "tool_count"), 12u);
  const std::vector<std::string> issues = issueTriples(v);
  // A tool that requires task support is reported as an issue of its own, while its server stays
  // in the catalog with its other tools. The two entries come from the same program reached over
  // two transports.
  EXPECT_THAT(issues, ::testing::UnorderedElementsAre(
                          "10 simulate-research-query task_required_unsupported execution.taskSupport",
                          "30 simulate-research-query task_required_unsupported execution.taskSupport"));
  EXPECT_THAT(doc, ::testing::HasSubstr(
                       R"("tool_name":"simulate-research-query","kind":"task_required_unsupported","detail":"execution.taskSupport")"));
  expectIdentitiesRecomputed(v);

  // Model-facing names of the published snapshot: "mcp__", namespace, "__", 32 hex digits.
  mcp::McpCatalogManager* manager = runtimeMcpCatalogManager(*runtime_);
  ASSERT_NE(manager, nullptr);
  {
    // The published snapshot is read under its lock, and the inner block releases the lock before
    // the Session calls below.
    std::lock_guard lock(manager->published.lock);
    for (const mcp::McpServerEntry& s : manager->published.current->servers) {
      for (const mcp::McpToolDescriptor& t : s.tools) {
        Sha256 sha;
        sha.update(std::string_view("duvadavaz-r6-mcp-model-tool\0", 28));
        sha.update(std::span<const std::uint8_t>(s.serverBindingId.data(), 32));
        sha.update(t.toolName);
        const mcp::Digest32 d = sha.digest();
        // Half of the 32-byte digest is used, and 16 bytes give 32 hex digits. With the longest
        // namespace accepted in these tests, 24 bytes, the name is 5 + 24 + 2 + 32 = 63 characters
        // long.
        EXPECT_EQ(t.modelFacingName,
                  "mcp__" + s.serverName + "__" + platform::crypto::toHex(std::span<const std::uint8_t>(d.data(), 16)));
      }
    }
  }

  // A Session on this Runtime selects everything's echo; it goes before the Runtime does.
  testing_support::FakeProvider provider;
  const std::string workspace = tmp_.path() + "/ws";
  std::filesystem::create_directories(workspace);
  // Kept in a named string, since the configuration below refers to its characters until
  // createSession has returned.
  const std::string endpoint = provider.url("/");
  SessionHostConfig host{};
  host.struct_size = SESSION_HOST_CONFIG_SIZE;
  host.provider = 1;
  host.permission_mode = 1;
  host.shell_policy = 3;
  host.api_key = text("sk-mcp-catalog-test-credential");
  host.endpoint = text(endpoint);
  host.workspace_root = text(workspace);
  host.run_journal_mode = 1;
  SessionConfig config{};
  config.struct_size = SESSION_CONFIG_SIZE;
  config.host = &host;
  config.model = text("zoziri-sonnet-4-5");
  SessionCallbacks callbacks{};
  callbacks.struct_size = SESSION_CALLBACKS_SIZE;
  callbacks.on_event = [](void*, const RunEventHeaderV1*, const std::uint8_t*, std::uint64_t) -> std::uint8_t {
    return 1;
  };
  Session* session = nullptr;
  AbiBuffer error{};
  ASSERT_EQ(abi().session->createSession(runtime_, &config, &callbacks, &session, &error), 0u) << take(error);
  McpSelectionEntryV1 echo{};
  echo.struct_size = MCP_SELECTION_ENTRY_V1_SIZE;
  // Selects by server identity, not by namespace: 0x30 is the stdio server, so the tool found must
  // report "everything" and not "everythingHttp".
  std::memset(echo.server_binding_id, 0x30, 32);
  echo.tool_name = text("echo");
  McpSelectionV1 selection{};
  selection.struct_size = MCP_SELECTION_V1_SIZE;
  selection.entries = &echo;
  selection.entry_count = 1;
  EXPECT_EQ(abi().mcp->setMcpSelection(session, &selection, &error), 0u) << take(error);
  EXPECT_EQ(take(error), "");
  ASSERT_TRUE(session->mcpSelection.has_value());
  ASSERT_EQ(session->mcpSelection->tools.size(), 1u);
  const mcp::SessionMcpTool& tool = session->mcpSelection->tools[0];
  EXPECT_EQ(tool.toolName, "echo");
  EXPECT_EQ(tool.serverName, "everything");
  EXPECT_EQ(tool.protocol, mcp::McpProtocol::V20251125);
  Sha256 sha;
  sha.update(std::string_view("duvadavaz-r6-mcp-model-tool\0", 28));
  // The same 32 bytes as the binding identity, written as a string. The name is recomputed from
  // the selection alone, which shows that the Session uses the same rule as the catalog's
  // snapshot.
  sha.update(std::string(32, '\x30'));
  sha.update(std::string_view("echo"));
  const mcp::Digest32 d = sha.digest();
  EXPECT_EQ(tool.modelFacingName,
            "mcp__everything__" + platform::crypto::toHex(std::span<const std::uint8_t>(d.data(), 16)));
  // The selected tool comes last in the Session's visible names, after the names that were there
  // before.
  EXPECT_EQ(session->visibleToolNames.back(), tool.modelFacingName);
  EXPECT_EQ(session->mcpSelection->catalogGeneration, 1u);
  EXPECT_EQ(abi().session->destroySession(session, &error), 0u) << take(error);
}

TEST_F(McpCatalogTest, RevisionsAreAppliedCarriedOverRefusedAndStaleAndAFailingNewServerIsItsIssue) {
  McpTestConnector& memory = stdioPeer("server-memory", {}, {{"MEMORY_FILE_PATH", tmp_.path() + "/memory.jsonl"}});
  McpTestConnector& exits = connector({.transport = 1, .argv = {"/bin/sh", "-c", "exit 0"}, .env = {}, .url = {}});
  const std::vector<ServerSpec> one = {{"memory", 0x20, &memory, 1, 4}};
  Applied a = apply(1, one);
  ASSERT_EQ(a.status, 0u) << a.error;
  // The count of connections so far is the baseline of this test: an unchanged value later means
  // that the server was carried over without being contacted.
  const int opens = memory.opens();
  EXPECT_EQ(opens, 1);

  // The same revision with identical entries: applied, nothing contacted.
  a = apply(1, one);
  EXPECT_EQ(a.status, 0u);
  EXPECT_EQ(a.report.outcome, 1u);
  EXPECT_EQ(a.report.catalog_generation, 1u);
  EXPECT_EQ(memory.opens(), opens);

  // The same revision with one changed time-out.
  a = apply(1, {{"memory", 0x20, &memory, 1, 4, 29999}});
  EXPECT_EQ(a.status, 1u);
  EXPECT_EQ(a.error, "invalid argument: InvalidConfig");
  // The report is still as Applied initialised it, so a refused revision writes nothing there.
  EXPECT_EQ(a.report.struct_size, 0u);

  // A new server whose program exits at once is that server's issue: revision 2 is applied, the
  // unchanged server carried over without a contact and still serving.
  a = apply(2, {{"memory", 0x20, &memory, 1, 4}, {"exits", 0x50, &exits, 1, 1}});
  ASSERT_EQ(a.status, 0u) << a.error;
  EXPECT_EQ(a.report.outcome, 1u);
  EXPECT_EQ(a.report.desired_revision, 2u);
  EXPECT_EQ(a.report.active_revision, 2u);
  EXPECT_EQ(a.report.catalog_generation, 2u);
  EXPECT_EQ(memory.opens(), opens);
  EXPECT_GE(exits.opens(), 1);
  json::Value v = parse(describe());
  EXPECT_EQ(str(v, "convergence"), "converged");
  EXPECT_EQ(num(v, "desired_revision"), 2u);
  EXPECT_EQ(num(v, "active_revision"), 2u);
  EXPECT_EQ(num(v, "catalog_generation"), 2u);
  ASSERT_EQ(v.find("servers")->size(), 1u);
  EXPECT_EQ(num((*v.find("servers")->asArray())[0], "tool_count"), 9u);
  // The configuration counts as converged although one of its servers failed: the failure is
  // recorded as that server's issue and does not hold the revision back.
  EXPECT_THAT(issueTriples(v), ::testing::ElementsAre("50 null connection_child_exit "));

  // Revision 1 is stale now.
  a = apply(1, one);
  EXPECT_EQ(a.status, 0u);
  // An old revision is not an error: the status is 0 and outcome 2 marks it as stale, with the
  // report giving the revision and generation still in force. A caller that looks at the status
  // alone would take it for applied.
  EXPECT_EQ(a.report.outcome, 2u);
  EXPECT_EQ(a.report.desired_revision, 2u);
  EXPECT_EQ(a.report.active_revision, 2u);
  EXPECT_EQ(a.report.catalog_generation, 2u);

  // A refresh contacts the active servers again.
  auto [status, generation] = refresh();
  EXPECT_EQ(status, 0u);
  // The generation counts published catalogs. It was 1 after the first apply, stayed there for the
  // identical one, rose to 2 with revision 2, was unchanged by the stale call, and is 3 after this
  // refresh.
  EXPECT_EQ(generation, 3u);
  EXPECT_EQ(memory.opens(), opens + 1);

  // A server that now fails only adds an issue.
  memory.setOpenStatus(5);
  std::tie(status, generation) = refresh();
  EXPECT_EQ(status, 0u);
  EXPECT_EQ(generation, 4u);
  v = parse(describe());
  // The server that served a moment ago is gone from the catalog: a refresh does not keep the
  // earlier listing of a server it cannot reach, and it still succeeds and publishes a new
  // generation.
  EXPECT_EQ(v.find("servers")->size(), 0u);
  EXPECT_THAT(issueTriples(v), ::testing::UnorderedElementsAre("20 null connection_child_exit ", "50 null connection_child_exit "));
  expectIdentitiesRecomputed(v);
}

TEST_F(McpCatalogTest, NegotiationModesOfEverything) {
  McpTestConnector& modern = stdioPeer("server-everything", {"stdio"});
  McpTestConnector& old = stdioPeer("server-everything", {"stdio"});
  // The same program is entered twice and differs only in negotiation mode. Initial servers are
  // not yet in a catalog when the Runtime is made, so the first refresh publishes generation 1.
  recreateRuntime({{"modern", 0x01, &modern, 1, 2}, {"old", 0x02, &old, 1, 4}}, nullptr);
  const auto [status, generation] = refresh();
  ASSERT_EQ(status, 0u);
  EXPECT_EQ(generation, 1u);
  const json::Value v = parse(describe());
  ASSERT_EQ(v.find("servers")->size(), 1u);
  const json::Value& server = (*v.find("servers")->asArray())[0];
  EXPECT_EQ(str(server, "namespace"), "old");
  EXPECT_EQ(str(server, "negotiated_protocol"), "2025-06-18");
  bool listed = false;
  for (const json::Value& t : *v.find("tools")->asArray()) listed |= str(t, "canonical_name") == "simulate-research-query";
  EXPECT_TRUE(listed);  // "2025-06-18" reads no taskSupport
  EXPECT_THAT(issueTriples(v), ::testing::ElementsAre("01 null unsupported_protocol_version revalidation"));
  expectIdentitiesRecomputed(v);
}

TEST_F(McpCatalogTest, BeforeAnyRefreshTheCatalogIsNotRefreshed) {
  AbiBuffer doc{};
  AbiBuffer error{};
  // Called directly and not through describe(), which expects success. The document buffer must
  // stay null and empty when the call is refused.
  EXPECT_EQ(abi().mcp->describeMcpCatalog(runtime_, &doc, &error), 24u);
  EXPECT_EQ(take(error), "MCP catalog not refreshed: NotRefreshed");
  EXPECT_EQ(doc.bytes, nullptr);
  EXPECT_EQ(doc.length, 0u);
}

TEST_F(McpCatalogTest, AnEmptyRefreshHasTheFingerprintOfNoServers) {
  const auto [status, generation] = refresh();
  ASSERT_EQ(status, 0u);
  EXPECT_EQ(generation, 1u);
  // With no servers nothing follows the label in the digest, so the fingerprint of an empty
  // catalog is the hash of the label with its closing NUL.
  const std::string want = hex(platform::crypto::sha256(std::string_view("duvadavaz-r6-mcp-runtime-catalog\0", 33)));
  EXPECT_EQ(describe(), R"({"schema":"duvadavaz.mcp-catalog/v1","catalog_generation":1,"desired_revision":0,)"
                        R"("active_revision":0,"convergence":"converged","catalog_fingerprint":")" +
                            want + R"(","servers":[],"tools":[],"issues":[]})");
  // A refresh that finds nothing changed still publishes a new generation.
  EXPECT_EQ(refresh().second, 2u);
}

TEST_F(McpCatalogTest, MaxIssuesThreeKeepsTwoIssuesAndAMarker) {
  std::vector<ServerSpec> failing;
  for (std::uint8_t id = 1; id <= 4; ++id) {
    McpTestConnector& c = connector({.transport = 1, .argv = {"/bin/true"}, .env = {}, .url = {}});
    c.setOpenStatus(2);
    failing.push_back({"failing" + std::to_string(id), id, &c, 1, 3});
  }
  // A limit of 3 counts the marker as well: four failing servers would give four issues, so the
  // first two stay and the third place goes to the marker. Its server identity is zero, because it
  // belongs to no single server.
  const RuntimeLimitsV1 limits{.struct_size = RUNTIME_LIMITS_V1_SIZE, .reserved0 = 0, .mcp_server_max = 64,
                               .mcp_server_name_max = 24, .mcp_third_limit = 3, .reserved1 = {}};
  recreateRuntime(failing, &limits);
  ASSERT_EQ(refresh().first, 0u);
  const std::string doc = describe();
  const json::Value v = parse(doc);
  EXPECT_THAT(issueTriples(v), ::testing::ElementsAre("01 null connection_network_error ",
                                                      "02 null connection_network_error ",
                                                      "00 null issues_truncated max_issues"));
  EXPECT_THAT(doc, ::testing::HasSubstr(R"("server_binding_identity":")" + std::string(64, '0') +
                                        R"(","tool_name":null,"kind":"issues_truncated","detail":"max_issues"})"));
  expectIdentitiesRecomputed(v);
}

// Of two servers one is contacted on a thread of the build's own, the other on the calling
// thread: from either, the connector's apply is refused rather than left waiting for the gate.
TEST_F(McpCatalogTest, AnApplyFromAConnectorCallbackOnTheSameThreadIsRefusedAtOnce) {
  McpTestConnector& memory = stdioPeer("server-memory", {}, {{"MEMORY_FILE_PATH", tmp_.path() + "/memory.jsonl"}});
  McpTestConnector& other = stdioPeer("server-memory", {}, {{"MEMORY_FILE_PATH", tmp_.path() + "/other.jsonl"}});
  std::optional<Applied> inner, innerOther;
  memory.onRequest([&] {
    // One build sends several requests to a server, so the guard keeps the result of the first
    // nested call and makes no more. Each callback writes its own variable, since the two can run
    // on different threads, and both are read after the outer apply has returned.
    if (!inner) inner = apply(7, {});
  });
  other.onRequest([&] {
    if (!innerOther) innerOther = apply(8, {});
  });
  const Applied outer = apply(1, {{"memory", 0x20, &memory, 1, 4}, {"other", 0x21, &other, 1, 4}});
  for (const std::optional<Applied>* a : {&inner, &innerOther}) {
    ASSERT_TRUE(a->has_value());
    EXPECT_EQ((*a)->status, 6u);
    EXPECT_EQ((*a)->error, "invalid state: ReentrantControlCall");
  }
  // The refused inner calls leave the outer one undisturbed: it still applies revision 1, not the
  // empty configurations 7 and 8.
  EXPECT_EQ(outer.status, 0u) << outer.error;
  EXPECT_EQ(outer.report.outcome, 1u);
}

TEST_F(McpCatalogTest, ADescribeDuringAnotherThreadsRefreshSeesTheOldCatalog) {
  McpTestConnector& memory = stdioPeer("server-memory", {}, {{"MEMORY_FILE_PATH", tmp_.path() + "/memory.jsonl"}});
  recreateRuntime({{"memory", 0x20, &memory, 1, 4}}, nullptr);
  // The first catalog is built before the blocking callback is installed, so there is an old one
  // to see while the second build waits.
  ASSERT_EQ(refresh().second, 1u);
  std::mutex m;
  std::condition_variable cv;
  bool inside = false, go = false;
  // Holds the refresh in the middle of a request until the test lets it go. The flag stays set
  // afterwards, so later requests of the same refresh pass straight through.
  memory.onRequest([&] {
    std::unique_lock lock(m);
    inside = true;
    cv.notify_all();
    cv.wait(lock, [&] { return go; });
  });
  std::thread other([&] { EXPECT_EQ(refresh().second, 2u); });
  {
    std::unique_lock lock(m);
    // Without this wait the describe below might run before the other thread had begun its
    // refresh, and would prove nothing.
    cv.wait(lock, [&] { return inside; });
  }
  // Has to return while the refresh is still held up. Were describe to wait for the build, the
  // test would hang here, because the release comes after this line.
  EXPECT_EQ(num(parse(describe()), "catalog_generation"), 1u);
  {
    std::lock_guard lock(m);
    go = true;
  }
  cv.notify_all();
  other.join();
  // The callback refers to the mutex, condition and flags on this stack frame, while the connector
  // outlives the test body, so it is removed once the refresh thread has been joined.
  memory.onRequest(nullptr);
  EXPECT_EQ(num(parse(describe()), "catalog_generation"), 2u);
}

TEST_F(McpCatalogTest, NamespaceRules) {
  McpTestConnector& refused = connector({.transport = 1, .argv = {"/bin/true"}, .env = {}, .url = {}});
  // Makes an accepted namespace cheap to test: the connection fails, which becomes an issue, and
  // the apply still answers status 0.
  refused.setOpenStatus(2);
  struct Case {
    std::string nameSpace;
    AbiStatus status;
    std::string error;
  };
  const Case cases[] = {
      {std::string(25, 'a'), 1, "invalid argument: InvalidConfig"},
      {"9lives", 1, "invalid argument: InvalidConfig"},
      {"_lead", 1, "invalid argument: InvalidConfig"},
      {"two__parts", 1, "invalid argument: InvalidConfig"},
      {"a-dash", 1, "invalid argument: InvalidConfig"},
      {"", 1, "invalid argument: InvalidConfig"},
      {"a1_b2_c3" + std::string(16, 'x'), 0, ""},
  };
  std::uint64_t revision = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.nameSpace);
    // The revision rises with each case, so a result does not depend on the rules for a repeated
    // or older revision.
    const Applied a = apply(revision++, {{c.nameSpace, 0x07, &refused, 1, 3}});
    EXPECT_EQ(a.status, c.status);
    EXPECT_EQ(a.error, c.error);
  }
}

// Scripted answers of one server.
std::string initializeReply(std::string_view version, std::string_view capabilities = R"({"tools":{}})") {
  return R"({"jsonrpc":"2.0","id":$ID,"result":{"protocolVersion":")" + std::string(version) + R"(","capabilities":)" +
         std::string(capabilities) + R"(,"serverInfo":{"name":"peer","version":"1"}}})";
}
std::string toolsPage(std::string_view tools, std::string_view tail = "") {
  return R"({"jsonrpc":"2.0","id":$ID,"result":{"tools":[)" + std::string(tools) + "]" + std::string(tail) + "}}";
}
// n tools named t0, t1, ... for one page.
std::string manyTools(int n) {
  std::string out;
  // The names differ, so a page from here cannot fail as a list with duplicates and the number of
  // tools is what gets tested.
  for (int i = 0; i < n; ++i) out += (i ? "," : "") + std::string(R"({"name":"t)") + std::to_string(i) + R"(","inputSchema":{"type":"object"}})";
  return out;
}
std::string quoted(const std::string& raw) {
  std::string out = "\"";
  for (char c : raw) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}
// Puts together the peer's script: one answer for the opening method, then the tools/list pages in
// order. Scripts that need both a probe answer and an initialize answer do not fit this shape and
// are written out by hand.
std::string script(std::string_view initMethod, const std::string& init, const std::vector<std::string>& pages) {
  std::string out = "{\"" + std::string(initMethod) + "\":[{\"raw\":" + quoted(init) + "}],\"tools/list\":[";
  for (std::size_t i = 0; i < pages.size(); ++i) out += (i ? "," : "") + std::string("{\"raw\":") + quoted(pages[i]) + "}";
  return out + "]}";
}

TEST_F(McpCatalogTest, ListingChecksOfOneTable) {
  const std::string ok = R"({"name":"ok","inputSchema":{"type":"object"}})";
  const std::string name256 = std::string(256, 'n');
  const std::string modern = R"({"jsonrpc":"2.0","id":$ID,"result":{"supportedVersions":["2026-07-28"],"capabilities":{"tools":{}}}})";
  struct Case {
    std::string name;
    std::uint32_t negotiation;  // 2 "2026-07-28", 3 "2025-11-25", 4 "2025-06-18"
    std::vector<std::string> pages;
    // Written without the two-digit server prefix, which is cut off before the comparison.
    std::string issue;  // "" when the server is listed
    std::string init = {};
  };
  const std::string hints = R"(,"ttlMs":60000,"cacheScope":"public")";
  // Each row is a separate server, and all of them are listed in one refresh, which also shows
  // that the failure of one server does not touch the others. Several rows come in pairs, where
  // the same page is accepted or refused depending on the protocol version or on one byte of
  // length.
  const std::vector<Case> cases = {
      {"a duplicate name in a page", 3, {toolsPage(ok + "," + ok)}, "null invalid_field tools_list"},
      {"a duplicate name across pages", 3, {toolsPage(ok, R"(,"nextCursor":"c")"), toolsPage(ok)},
       "null invalid_field tools_list"},
      {"an array input schema", 3, {toolsPage(R"({"name":"a","inputSchema":{"type":"array"}})")},
       "null invalid_field tools_list"},
      {"icons as an object", 3, {toolsPage(R"({"name":"a","inputSchema":{"type":"object"},"icons":{}})")},
       "null invalid_field tools_list"},
      {"annotations as an array", 3, {toolsPage(R"({"name":"a","inputSchema":{"type":"object"},"annotations":[]})")},
       "null invalid_field tools_list"},
      {"a bad taskSupport under 2025-11-25", 3,
       {toolsPage(R"({"name":"a","inputSchema":{"type":"object"},"execution":{"taskSupport":"maybe"}})")},
       "null invalid_field tools_list"},
      {"a bad taskSupport under 2025-06-18", 4,
       {toolsPage(R"({"name":"a","inputSchema":{"type":"object"},"execution":{"taskSupport":"maybe"}})")}, ""},
      {"an output schema without type under 2025-11-25", 3,
       {toolsPage(R"({"name":"a","inputSchema":{"type":"object"},"outputSchema":{}})")},
       "null invalid_field tools_list"},
      {"an output schema without type under 2026-07-28", 2,
       {toolsPage(R"({"name":"a","inputSchema":{"type":"object"},"outputSchema":{}})", hints)}, "", modern},
      {"a name of 256 bytes", 3, {toolsPage(R"({"name":")" + name256 + R"(","inputSchema":{"type":"object"}})")}, ""},
      {"a name of 257 bytes", 3, {toolsPage(R"({"name":")" + name256 + R"(n","inputSchema":{"type":"object"}})")},
       "null server_resource_limit tool_name_bytes"},
      {"a name of 10 KiB after a good tool", 3,
       {toolsPage(ok + R"(,{"name":")" + std::string(10240, 'n') + R"(","inputSchema":{"type":"object"}})")},
       "null server_resource_limit tool_name_bytes"},
      {"a name with a control character", 3, {toolsPage(R"({"name":"a\u0001b","inputSchema":{"type":"object"}})")},
       "null invalid_field tools_list"},
      {"a repeated nextCursor", 3, {toolsPage("", R"(,"nextCursor":"again")")}, "null server_resource_limit max_pages"},
      {"1,025 tools on one page", 3, {toolsPage(manyTools(1025))}, "null server_resource_limit max_tools"},
      {"tools as true in the initialize result", 3, {toolsPage(ok)}, "null connection_failed revalidation",
       initializeReply("2025-11-25", R"({"tools":true})")},
  };
  std::vector<ServerSpec> servers;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    // For negotiation 2 the version chosen here goes unused, because that row brings its own
    // discovery answer; an initialize reply would not answer server/discover.
    const std::string version = c.negotiation == 3 ? "2025-11-25" : "2025-06-18";
    const std::string init = !c.init.empty() ? c.init : initializeReply(version);
    McpTestConnector& peer =
        scriptedPeer(script(c.negotiation == 2 ? "server/discover" : "initialize", init, c.pages));
    servers.push_back({"case" + std::to_string(i), static_cast<std::uint8_t>(i + 1), &peer, 1, c.negotiation});
  }
  recreateRuntime(servers, nullptr);
  ASSERT_EQ(refresh().first, 0u);
  const json::Value v = parse(describe());
  const std::vector<std::string> issues = issueTriples(v);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    char prefix[24];
    // Hexadecimal to match the identities in the issues: the case at index 9 has id 10 and prefix
    // "0a ", and the last one, at index 15, has "10 ".
    std::snprintf(prefix, sizeof prefix, "%02zx ", i + 1);
    std::vector<std::string> mine;
    for (const std::string& issue : issues) {
      if (issue.starts_with(prefix)) mine.push_back(issue.substr(3));
    }
    bool listed = false;
    for (const json::Value& s : *v.find("servers")->asArray()) listed |= str(s, "namespace") == "case" + std::to_string(i);
    if (cases[i].issue.empty()) {
      EXPECT_TRUE(listed);
      EXPECT_THAT(mine, ::testing::IsEmpty());
    } else {
      // One bad tool rejects the whole server: the row with a good tool ahead of the 10 KiB name
      // expects no listing at all, and a single issue.
      EXPECT_FALSE(listed);
      EXPECT_THAT(mine, ::testing::ElementsAre(cases[i].issue));
    }
  }
  expectIdentitiesRecomputed(v);
}

// The servers of one build are contacted at once: the first server of the configuration answers
// only once the second one has been contacted (its peer logged a line). Contacted one after
// another, the first would run into its time-out before the second was ever started.
TEST_F(McpCatalogTest, TheServersOfOneBuildAreContactedAtOnceAndEnterItInConfigurationOrder) {
  const std::string tools = toolsPage(R"({"name":"t","inputSchema":{"type":"object"}})");
  McpTestConnector& second = scriptedPeer(script("initialize", initializeReply("2025-11-25"), {tools}));
  // The second server is the first connector made in this test, so scriptedPeer named its log
  // peer0.log.
  const std::string secondLog = tmp_.path() + "/peer0.log";
  const std::string waitScript = tmp_.write("waits.json", script("initialize", initializeReply("2025-11-25"), {tools}));
  // The shell waits until the other peer's log has content and then uses exec, so that the peer
  // program takes over the shell's process together with its standard input and output.
  McpTestConnector& first = connector(
      {.transport = 1,
       .argv = {"/bin/sh", "-c",
                "while ! [ -s '" + secondLog + "' ]; do /bin/sleep 0.02; done; exec '" ORVANE_MCP_PEER_PROGRAM
                "' --script '" + waitScript + "' --log '" + tmp_.path() + "/waits.log'"},
       .env = {},
       .url = {}});
  McpTestConnector& exits = scriptedPeer(R"({"initialize":[{"exit":1}]})");
  const Applied a = apply(1, {{"first", 0x01, &first, 1, 3, 20000},
                              {"second", 0x02, &second, 1, 3, 20000},
                              {"exits", 0x03, &exits, 1, 3, 20000}});
  ASSERT_EQ(a.status, 0u) << a.error;
  EXPECT_EQ(a.report.outcome, 1u);
  const json::Value v = parse(describe());
  std::vector<std::string> listed;
  for (const json::Value& s : *v.find("servers")->asArray()) listed.push_back(str(s, "namespace"));
  // The first server answers last and is still listed first, so the order in which answers arrive
  // does not decide the order of the catalog.
  EXPECT_THAT(listed, ::testing::ElementsAre("first", "second"));
  EXPECT_THAT(issueTriples(v), ::testing::ElementsAre("03 null connection_child_exit "));
  expectIdentitiesRecomputed(v);
}

TEST_F(McpCatalogTest, SchemaFingerprintsIgnoreOrderAndBlanksButNotNumberForms) {
  // The first two schemas hold the same members in another order and with other blanks, and must
  // share a fingerprint. The third writes 1.0 for 1, equal as a number but not in form, and must
  // differ.
  const std::vector<std::string> schemas = {
      R"({"type":"object","properties":{"n":{"type":"integer","minimum":1}}})",
      R"({ "properties" : { "n" : { "minimum" : 1, "type" : "integer" } }, "type" : "object" })",
      R"({"type":"object","properties":{"n":{"type":"integer","minimum":1.0}}})",
  };
  std::vector<ServerSpec> servers;
  for (std::size_t i = 0; i < schemas.size(); ++i) {
    McpTestConnector& peer = scriptedPeer(
        script("initialize", initializeReply("2025-11-25"), {toolsPage(R"({"name":"t","inputSchema":)" + schemas[i] + "}")}));
    servers.push_back({"fp" + std::to_string(i), static_cast<std::uint8_t>(i + 1), &peer, 1, 3});
  }
  recreateRuntime(servers, nullptr);
  ASSERT_EQ(refresh().first, 0u);
  const json::Value v = parse(describe());
  const auto& tools = *v.find("tools")->asArray();
  // Every server lists one tool, and the ids rise with the index, so tools[i] belongs to
  // schemas[i].
  ASSERT_EQ(tools.size(), 3u);
  EXPECT_EQ(str(tools[0], "schema_fingerprint"), str(tools[1], "schema_fingerprint"));
  EXPECT_NE(str(tools[0], "schema_fingerprint"), str(tools[2], "schema_fingerprint"));
}

std::string discoverReply() {
  return R"({"jsonrpc":"2.0","id":$ID,"result":{"supportedVersions":["2026-07-28"],"capabilities":{"tools":{}}}})";
}
// The time to live is inserted as bare text, not as a number, so that a test can send a form such
// as 1e12.
std::string hinted(std::string_view tool, std::string_view ttl, std::string_view scope, std::string_view more = "") {
  return toolsPage(tool, R"(,"ttlMs":)" + std::string(ttl) + R"(,"cacheScope":")" + std::string(scope) + "\"" +
                             std::string(more));
}
std::string reply(std::string_view raw) { return "{\"raw\":" + quoted(std::string(raw)) + "}"; }

const json::Value& serverNamed(const json::Value& doc, std::string_view ns) {
  // A static value, so that there is something to refer to when no server matches. The failure
  // recorded below is not fatal, and the test goes on with a null value.
  static const json::Value none;
  for (const json::Value& s : *doc.find("servers")->asArray()) {
    if (str(s, "namespace") == ns) return s;
  }
  ADD_FAILURE() << "no server " << ns;
  return none;
}

TEST_F(McpCatalogTest, VersionsCacheHintsAndProbeOutcomesAgainstTheScriptedPeer) {
  const std::string tool = R"({"name":"t","inputSchema":{"type":"object"}})";
  const std::string meta =
      R"("_meta":{"io.modelcontextprotocol/protocolVersion":"2026-07-28","io.modelcontextprotocol/clientInfo":{"name":"orvane-test","version":"1.0"},"io.modelcontextprotocol/clientCapabilities":{}})";
  // A lifetime of 1e12 milliseconds is cut down: the check below allows at most 300000.
  McpTestConnector& capped = scriptedPeer(script("server/discover", discoverReply(), {hinted(tool, "1e12", "private")}));
  // Two pages with different hints, and the stricter wins for both: 60000 with 5000 gives at most
  // 5000, and public with private gives private.
  McpTestConnector& paged = scriptedPeer(script(
      "server/discover", discoverReply(),
      {hinted(tool, "60000", "public", R"(,"nextCursor":"next")"),
       hinted(R"({"name":"u","inputSchema":{"type":"object"}})", "5000", "private")}));
  McpTestConnector& stale = scriptedPeer(script("server/discover", discoverReply(), {hinted(tool, "0", "public")}));
  // An unfinished reply: each use adds the list of supported versions and the closing brackets.
  const std::string unsupported =
      R"({"jsonrpc":"2.0","id":$ID,"error":{"code":-32022,"message":"unsupported","data":{"requested":"2026-07-28","supported":[)";
  McpTestConnector& older = scriptedPeer(
      "{\"server/discover\":[" + reply(unsupported + R"("2025-06-18"]}}})") + "],\"initialize\":[" +
      reply(initializeReply("2025-06-18")) + "],\"tools/list\":[" + reply(toolsPage(tool)) + "]}");
  // Contradicts itself by refusing 2026-07-28 and naming it as supported. There is no other
  // version to fall back to, so the probe counts as failed.
  McpTestConnector& repeated = scriptedPeer("{\"server/discover\":[" + reply(unsupported + R"("2026-07-28"]}}})") + "]}");
  // Does not know the probe, and then answers the initialize for 2025-11-25 with 2025-06-18, so
  // the client opens another session that asks for the older version from the start.
  McpTestConnector& downgrades = scriptedPeer(
      "{\"server/discover\":[" + reply(R"({"jsonrpc":"2.0","id":$ID,"error":{"code":-32601,"message":"no"}})") +
      "],\"initialize\":[" + reply(initializeReply("2025-06-18")) + "],\"tools/list\":[" + reply(toolsPage(tool)) + "]}");
  // Leaves the probe unanswered. Its time-out is set to 1000 ms below, so that the fallback to
  // initialize comes quickly; over stdio a silent probe still allows that fallback.
  McpTestConnector& silentProbe = scriptedPeer("{\"server/discover\":[{\"none\":true}],\"initialize\":[" +
                                               reply(initializeReply("2025-11-25")) + "],\"tools/list\":[" +
                                               reply(toolsPage(tool)) + "]}");
  recreateRuntime({{"capped", 0x01, &capped, 1, 2},
                   {"paged", 0x02, &paged, 1, 2},
                   {"stale", 0x03, &stale, 1, 2},
                   {"older", 0x04, &older, 1, 1},
                   {"repeated", 0x05, &repeated, 1, 1},
                   {"downgrades", 0x06, &downgrades, 1, 1},
                   {"silentProbe", 0x07, &silentProbe, 1, 1, 1000}},
                  nullptr);
  ASSERT_EQ(refresh().first, 0u);
  const json::Value v = parse(describe());

  const json::Value& c = serverNamed(v, "capped");
  EXPECT_EQ(str(c, "negotiated_protocol"), "2026-07-28");
  EXPECT_EQ(str(c, "cache_scope"), "private");
  EXPECT_GT(num(c, "ttl_remaining_ms"), 0u);
  EXPECT_LE(num(c, "ttl_remaining_ms"), 300000u);
  const json::Value& p = serverNamed(v, "paged");
  EXPECT_EQ(str(p, "cache_scope"), "private");
  EXPECT_LE(num(p, "ttl_remaining_ms"), 5000u);
  EXPECT_EQ(num(p, "tool_count"), 2u);
  const json::Value& s = serverNamed(v, "stale");
  EXPECT_EQ(s.find("fresh")->asBool(), std::optional<bool>(false));
  EXPECT_EQ(num(s, "ttl_remaining_ms"), 0u);
  EXPECT_EQ(str(serverNamed(v, "older"), "negotiated_protocol"), "2025-06-18");
  EXPECT_EQ(str(serverNamed(v, "downgrades"), "negotiated_protocol"), "2025-06-18");
  EXPECT_EQ(str(serverNamed(v, "silentProbe"), "negotiated_protocol"), "2025-11-25");
  EXPECT_THAT(issueTriples(v), ::testing::ElementsAre("05 null probe_failed negotiation"));
  expectIdentitiesRecomputed(v);

  // The 2026-07-28 requests, byte for byte: discover, then pages with the discovery "_meta".
  const std::vector<std::string> log = paged.log();
  ASSERT_EQ(log.size(), 4u);
  // With negotiation 2, discovery and listing share one connection: there is no separate probe to
  // close, and the request ids run from 1 to 3.
  EXPECT_EQ(log[0], "open 2 1");
  EXPECT_EQ(log[1], R"(request {"jsonrpc":"2.0","id":1,"method":"server/discover","params":{)" + meta + "}}");
  EXPECT_EQ(log[2], R"(request {"jsonrpc":"2.0","id":2,"method":"tools/list","params":{)" + meta + "}}");
  EXPECT_EQ(log[3], R"(request {"jsonrpc":"2.0","id":3,"method":"tools/list","params":{)" + meta +
                        R"(,"cursor":"next"}})");
  // The downgrade: a second session at 2025-06-18 (the server's request ids go on), and no
  // notifications/initialized after the first.
  const std::vector<std::string> d = downgrades.log();
  // The second number after "open" counts the connections. The probe numbers its request 1 on its
  // own, while the two sessions share a count, so the second initialize is 2 and the listing 3.
  const std::vector<std::string> wantDowngrade = {
      "open 1 1",
      R"(request {"jsonrpc":"2.0","id":1,"method":"server/discover","params":{)" + meta + "}}",
      "close",
      "open 2 2",
      R"(request {"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-11-25","capabilities":{},"clientInfo":{"name":"orvane-test","version":"1.0"}}})",
      "close",
      "open 2 3",
      R"(request {"jsonrpc":"2.0","id":2,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{},"clientInfo":{"name":"orvane-test","version":"1.0"}}})",
      R"(notify {"jsonrpc":"2.0","method":"notifications/initialized","params":{}})",
      R"(request {"jsonrpc":"2.0","id":3,"method":"tools/list","params":{}})"};
  EXPECT_THAT(d, ::testing::ElementsAreArray(wantDowngrade));
}

TEST_F(McpCatalogTest, ReapplyingContactsAStaleServerAndCarriesAFreshOneWithItsExpiry) {
  const std::string tool = R"({"name":"t","inputSchema":{"type":"object"}})";
  McpTestConnector& stale = scriptedPeer(script("server/discover", discoverReply(), {hinted(tool, "0", "public")}));
  McpTestConnector& fresh = scriptedPeer(script("server/discover", discoverReply(), {hinted(tool, "250000", "public")}));
  const std::vector<ServerSpec> servers = {{"stale", 0x01, &stale, 1, 2}, {"fresh", 0x02, &fresh, 1, 2}};
  ASSERT_EQ(apply(1, servers).report.outcome, 1u);
  const std::uint64_t before = num(serverNamed(parse(describe()), "fresh"), "ttl_remaining_ms");
  const int staleOpens = stale.opens();
  const int freshOpens = fresh.opens();
  // The same revision once more. The server with a zero lifetime has already expired and is
  // contacted again, which publishes generation 2; the fresh one is taken over without a contact.
  const Applied again = apply(1, servers);
  EXPECT_EQ(again.status, 0u) << again.error;
  EXPECT_EQ(again.report.outcome, 1u);
  EXPECT_EQ(again.report.catalog_generation, 2u);
  EXPECT_EQ(stale.opens(), staleOpens + 1);
  EXPECT_EQ(fresh.opens(), freshOpens);
  // The carried server keeps its original expiry, so its remaining time can only shrink. A value
  // above the earlier one would mean that the lifetime had been started afresh.
  EXPECT_LE(num(serverNamed(parse(describe()), "fresh"), "ttl_remaining_ms"), before);
}

TEST_F(McpCatalogTest, AProbeTimeOutOverStreamableHttpRefusesTheDowngrade) {
  testing_support::HttpServer server;
  server.setHandler([](const testing_support::RecordedRequest&) {
    testing_support::ScriptedResponse hang;
    // The server accepts the request and sends no response head, so the probe ends by the 300 ms
    // time-out set below. Unlike over stdio, such silence over HTTP is not taken as a sign of an
    // older server.
    hang.fault = testing_support::ScriptedResponse::Fault::HangBeforeHead;
    return hang;
  });
  McpTestConnector& http = connector({.transport = 2, .argv = {}, .env = {}, .url = server.url("/mcp")});
  recreateRuntime({{"slow", 0x01, &http, 2, 1, 300}}, nullptr);
  ASSERT_EQ(refresh().first, 0u);
  const json::Value v = parse(describe());
  EXPECT_EQ(v.find("servers")->size(), 0u);
  EXPECT_THAT(issueTriples(v), ::testing::ElementsAre("01 null downgrade_refused negotiation"));
  EXPECT_EQ(http.opens(), 1);  // the probe only: no session after a refused downgrade
}

}  // namespace
}  // namespace engine::core
