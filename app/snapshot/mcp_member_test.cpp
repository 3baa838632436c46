// The "mcp" member over an MCP record opened on registry files in a fresh state root, with a
// credential store kept in files.
#include "app/snapshot/mcp_member.h"

#include <fcntl.h>
#include <unistd.h>

#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "app/mcp/mcp_authority.h"
#include "app/mcp/mcp_registry_state.h"
#include "app/mcp/registry_store_test.h"
#include "platform/json/parse.h"

namespace app::snapshot {
namespace {

using mcp::McpServerRecord;
using mcp::testing::documentOf;
using mcp::testing::FileKeyring;
using mcp::testing::locator;
using mcp::testing::Samples;

// Runs the member's writer over a record that the test first opens and then bends in memory.
// open() writes the given registry, if there is one, opens a new record on it and points inputs_
// at that record. A test may then change management_ directly, and write() or parsed() shows what
// the page would receive. Nothing is kept between two writes, so a change to the record, the
// credential files or the capability flags shows in the next one. A test that calls neither open()
// nor a setter sees the member without an MCP record.
class McpMemberTest : public ::testing::Test {
 protected:
  // The three credential calls get &keyring_ as their context, so the slots are filled before the
  // store is made from platform_. The capability flags all start on; a test turns off the one it
  // is about, and another result cannot then come from a flag it forgot.
  void SetUp() override {
    keyring_.dir = keyringDir_.path();
    platform_.slots.servicesContext = &keyring_;
    platform_.slots.setCredential = &FileKeyring::set;
    platform_.slots.getCredential = &FileKeyring::get;
    platform_.slots.deleteCredential = &FileKeyring::remove;
    store_ = mcp::mcpCredentialStoreOnThisThread(&platform_);
    // The state root is passed on as a directory descriptor and not as a path. O_CLOEXEC keeps it
    // out of any program the process might start. A failed assertion here ends SetUp, and
    // GoogleTest then skips the test body.
    root_ = ::open(tmp_.path().c_str(), O_DIRECTORY | O_RDONLY | O_CLOEXEC);
    ASSERT_GE(root_, 0);
    inputs_.managementEnabled = inputs_.secretCapture = inputs_.oauth = true;
  }
  // Undoes open() in reverse: the record goes first, while the descriptor it was opened on is
  // still valid.
  void TearDown() override {
    management_.reset();
    ::close(root_);
  }
  // Null writes no file but leaves one that is already there, so a test can put a damaged registry
  // in place first, and one that wants no registry after an earlier call must remove it. A second
  // call replaces the record: references and pointers into the former one end there, and
  // inputs_.management is set anew.
  void open(const mcp::McpSettingsDocument* d) {
    if (d != nullptr) {
      ::mkdir((tmp_.path() + "/mcp").c_str(), 0700);
      // On a second call the folder exists already; mkdir then fails without effect, which is why
      // its result is not looked at.
      tmp_.write("mcp/registry.json", mcp::testing::textOf(*d));
    }
    management_ = std::make_unique<mcp::McpManagementState>();
    mcp::openMcpManagementAtStartup(*management_, posixStoreIo(), root_, store_);
    inputs_.management = management_.get();
  }
  // The stored text is the same for every locator, as the tests ask only whether a credential is
  // held. Removing the file at keyring_.path(l) takes it away again.
  void put(std::string_view l) {
    const ui::CredentialRecord r{mcp::kMcpCredentialService, l, "value"};
    ASSERT_EQ(FileKeyring::set(&keyring_, &r), ui::PlatformError::Success);
  }
  // Gives the exact bytes written: the buffer holds 1 << 20 = 1048576 zero bytes, and the result
  // is cut at sink.length so that the unused rest does not follow the text. "<failed>" is not
  // JSON, so a failed write also shows up in parsed().
  std::string write() {
    std::string buffer(1 << 20, '\0');
    OutputSink sink{buffer.data(), buffer.size()};
    SnapshotText t{masking_, sink};
    if (!writeMcpSnapshot(inputs_, t)) return "<failed>";
    return buffer.substr(0, sink.length);
  }
  // The member parsed, for reading single values.
  platform::json::Value parsed() {
    // The value is returned whole, so a test that keeps a reference to a server or a connection
    // must first keep the value in a variable. Looking up a single member in one statement may use
    // the temporary, since that lives to the end of the statement.
    auto v = platform::json::parse(write());
    EXPECT_TRUE(v.has_value());
    return v ? std::move(*v) : platform::json::Value();
  }
  // Flattens a value to text for comparison. A missing key and a JSON null stay apart ("<absent>"
  // and "null"), but a string "4" and a number 4 read alike, so only the comparisons of the whole
  // text show which of them was written. For booleans the presence is tested before the value, so
  // false reads "false" and does not fall through.
  static std::string member(const platform::json::Value& v, std::string_view key) {
    const platform::json::Value* m = v.find(key);
    if (m == nullptr) return "<absent>";
    if (m->asString()) return std::string(*m->asString());
    if (m->isNull()) return "null";
    if (m->asBool()) return *m->asBool() ? "true" : "false";
    if (m->asUint64()) return std::to_string(*m->asUint64());
    return "<value>";
  }

  testing_support::TempDir tmp_, keyringDir_;
  FileKeyring keyring_;
  // Declared after keyring_, to which its context points, and before store_ and management_.
  // Members are destroyed in reverse order, so it outlives both.
  ui::PlatformInterface platform_{};
  mcp::McpCredentialStore store_;
  int root_ = -1;
  std::unique_ptr<mcp::McpManagementState> management_;
  McpMemberInputs inputs_;
  // Null means that no secret is known. A test that sets it points to a Workbench of its own body,
  // which must still exist at each write.
  const Workbench* masking_ = nullptr;
  Samples samples_;
};

// Even with nothing to show, the keys are the same and in the same order as in the forms with a
// record, so a reader never has to ask whether one is there.
constexpr std::string_view kUnavailable =
    R"({"availability":"unavailable","managementHealth":"unavailable","operation":"idle","configurationApply":"idle","authorizationOperation":{"kind":"idle"},"desiredGeneration":null,"runtimeAlignment":"unknown","redacted":false,"servers":[]})";

// Compares whole texts, which also fixes the key order and the type of the generation: it is a
// quoted string ("0" for a registry never saved) or a bare null. The first write comes before
// open(), with the capability flags on, so it is the missing record alone that makes MCP
// unavailable.
TEST_F(McpMemberTest, TheUnavailableAndEmptyForms) {
  EXPECT_EQ(write(), kUnavailable);
  open(nullptr);
  EXPECT_EQ(write(),
            R"({"availability":"ready","managementHealth":"ready","operation":"idle","configurationApply":"idle","authorizationOperation":{"kind":"idle"},"desiredGeneration":"0","runtimeAlignment":"current","redacted":false,"servers":[]})");
  // An unknown outcome takes away the generation and the alignment but not the availability, which
  // stays "ready".
  management_->registry.recovery = 2;
  EXPECT_EQ(write(),
            R"({"availability":"ready","managementHealth":"outcome_unknown","operation":"idle","configurationApply":"idle","authorizationOperation":{"kind":"idle"},"desiredGeneration":null,"runtimeAlignment":"unknown","redacted":false,"servers":[]})");
  // Recovery goes back to 0 in the next line, so that "unavailable" can come only from the
  // switched-off management.
  inputs_.managementEnabled = false;
  management_->registry.recovery = 0;
  EXPECT_EQ(member(parsed(), "availability"), "unavailable");
}

// A registry file the store cannot read (as a hand edit can leave it) asks for recovery and gives
// no document: the generation is not known, so there is no generation, alignment, operation or
// server to show, whatever the registry document in memory still holds.
TEST_F(McpMemberTest, AnUnreadableRegistryLeavesTheGenerationUnknown) {
  ::mkdir((tmp_.path() + "/mcp").c_str(), 0700);
  // The text breaks off before the value of "version", so it is not JSON. open(nullptr) leaves it
  // in place and the startup has to read it.
  tmp_.write("mcp/registry.json", "{\"version\":");
  open(nullptr);
  ASSERT_EQ(management_->registry.recovery, 1);
  ASSERT_FALSE(management_->registry.loaded);
  const McpServerRecord ready = samples_.oauth("tracker", "tracker");
  // Planted so that the empty result proves something: with generation 4, a server and a pending
  // refresh in memory, the checks below would fail if the writer looked at the document without
  // asking whether it was loaded.
  management_->registry.document = documentOf(4, {ready});  // what a reader would not trust
  management_->registry.document.oauth_operation = samples_.refreshOf(ready);
  auto v = parsed();
  EXPECT_EQ(member(v, "managementHealth"), "recovery_required");
  EXPECT_EQ(member(v, "desiredGeneration"), "null");
  EXPECT_EQ(member(v, "runtimeAlignment"), "unknown");
  EXPECT_EQ(member(v, "redacted"), "false");
  EXPECT_EQ(member(*v.find("authorizationOperation"), "kind"), "idle");
  EXPECT_EQ(v.find("servers")->asArray()->size(), 0u);
}

// Availability follows the running configuration's summary: unavailable without management or
// while the summary says MCP is unavailable, ready while it holds no servers (whether or not the
// registry has a document), and while its servers decide: unavailable without their list,
// degraded when one cannot be used as set up, else ready.
TEST_F(McpMemberTest, AvailabilityFollowsTheRunningSummary) {
  McpServerRecord s = samples_.stdio("files", "files");
  samples_.approve(s);
  const auto d = documentOf(3, {s});
  struct Case {
    const char* name;
    bool document;      // registry.json holds a document
    std::uint8_t tag;   // the running summary's status
    bool listPresent;   // the summary holds the servers it runs
    std::uint8_t state; // the server's connection state in it
    bool management;
    std::string_view availability;
  };
  // The tag and the server's state are two separate scales. Tag 3 with state 1 is "ready", because
  // the tag is read as 1 and a disabled server does no harm; tag 1 with state 3 is "degraded",
  // because the server needs a secret. With tag 0 or 2 the servers are not asked at all.
  const Case cases[] = {
      {"nothing runs, no document", false, 0, false, 0, true, "ready"},
      {"nothing runs yet, a document saved", true, 0, false, 0, true, "ready"},
      {"unavailable summary, no document", false, 2, false, 0, true, "unavailable"},
      {"unavailable summary, a document", true, 2, false, 0, true, "unavailable"},
      {"servers decide, no list", true, 1, false, 0, true, "unavailable"},
      {"servers decide, one disabled", true, 1, true, 1, true, "ready"},
      {"servers decide, one needs a secret", true, 1, true, 3, true, "degraded"},
      {"servers decide, one unreachable", true, 1, true, 0, true, "degraded"},
      {"servers decide, one invalid", true, 1, true, 5, true, "degraded"},
      {"state 3 is read as 1", true, 3, true, 1, true, "ready"},
      {"state 3 with a server that needs a secret", true, 3, true, 2, true, "degraded"},
      {"management off", true, 0, false, 0, false, "unavailable"},
  };
  for (const Case& c : cases) {
    // The file of an earlier case is still in the folder and open(nullptr) would read it. The
    // third case, for example, follows one that saved a document. In the first case there is
    // nothing to remove, and the failure does not matter.
    if (!c.document) ::unlink((tmp_.path() + "/mcp/registry.json").c_str());
    open(c.document ? &d : nullptr);
    ASSERT_EQ(management_->registry.loaded, c.document) << c.name;
    mcp::McpConnectionSummary& summary = management_->summary;
    // The startup has already filled the summary from the registry, so both branches overwrite it:
    // either one server with one state beside it, or no list. The status is set after the
    // branches, so the tag of the case stands whatever they left there.
    if (c.listPresent) {
      summary.document = documentOf(3, {s});
      summary.documentPresent = true;
      summary.states = {{c.state, 0}};
    } else {
      mcp::releaseMcpConnectionSummary(summary);
    }
    summary.status = {c.tag, 0};
    inputs_.managementEnabled = c.management;
    EXPECT_EQ(member(parsed(), "availability"), c.availability) << c.name;
  }
}

TEST_F(McpMemberTest, AFullStdioServer) {
  McpServerRecord s = samples_.stdio("files", "files");
  s.transport.cwd.reset();
  // One entry with a reference and one without. The first reads "set" once its credential is
  // stored, the second is "missing" whatever the store holds, and that one gap is enough for
  // "missing_static_secret".
  s.transport.environment = {{"TOKEN", samples_.keep(locator('t'))}, {"OTHER", std::nullopt}};
  s.auth.kind = "static";
  s.tools = {"read_file", "list"};
  // Approved only after the last change to the transport, since an approval counts for the
  // connection settings it was given for; an earlier one would read "unapproved".
  samples_.approve(s);
  const auto d = documentOf(3, {s});
  put(locator('t'));
  open(&d);
  // After the server id, 7 is written as toolCount and the first 1 as issueCount. The second 1 is
  // the status: 1 reads "connected", 2 below reads "failed", and 0 reads "testing" in the test of
  // the HTTP servers.
  management_->connectionTest = {"files", 7, 1, 1, true, {}};
  // No catalog is held here, so the two allowed tools read "discovered":false and cannot be
  // offered to new tasks. The missing credential shows in four places: in the environment entry,
  // the authorization status, the runtime status with its diagnostic, and the availability of the
  // whole member.
  EXPECT_EQ(write(),
            R"({"availability":"degraded","managementHealth":"ready","operation":"idle","configurationApply":"idle","authorizationOperation":{"kind":"idle"},"desiredGeneration":"3","runtimeAlignment":"current","redacted":false,"servers":[)"
            R"({"id":"files","displayName":"Local files","namespace":"files","transport":"stdio","authMode":"static","negotiation":"automatic","timeoutMs":30000,)"
            R"("connection":{"kind":"stdio","command":"/usr/bin/mcp-files","arguments":["--root","/srv/data"],"cwd":null,"environment":[{"name":"TOKEN","status":"set"},{"name":"OTHER","status":"missing"}]},)"
            R"("approvalStatus":"approved","authorizationStatus":"missing_static_secret","desiredEnabled":true,"runtimeStatus":"needs_authentication","newTaskAccess":"unavailable","safeDiagnostic":"Credential is unavailable","failure":null,)"
            R"("connectionTest":{"status":"connected","toolCount":7,"issueCount":1,"failure":null},)"
            R"("tools":[{"name":"read_file","discovered":false,"desiredAllowed":true,"availableToNewTasks":false},{"name":"list","discovered":false,"desiredAllowed":true,"availableToNewTasks":false}],"issues":[]}]})");
  // A failed test says why.
  management_->connectionTest = {"files", 0, 1, 2, true, {"timed_out", -1, 30000, "", "connection_timeout", "waiting"}};
  // Values that say nothing become null: the exit status -1, the empty limit and the HTTP status
  // that was not given. The 30000 is written as it stands, while a time limit of 0, as in the
  // catalog test, is null as well.
  EXPECT_NE(write().find(R"("connectionTest":{"status":"failed","toolCount":0,"issueCount":1,"failure":{"reason":"timed_out",)"
                         R"("exitStatus":null,"timeoutMs":30000,"httpStatus":null,"limit":null,"issue":"connection_timeout","errorOutput":"waiting"}})"),
            std::string::npos);
  // OTHER is still missing, yet the status changes: without the capability to capture a secret the
  // user could not supply it, and that is reported in place of the missing secret.
  inputs_.secretCapture = false;
  auto v = parsed();
  EXPECT_EQ(member((*v.find("servers")->asArray())[0], "authorizationStatus"), "capability_unavailable");
}

// A running server's catalog entry decides its status: ready, invalid_catalog for an entry with
// issues (the issues listed beside it), unreachable, not_loaded; the tools the entry still offers
// stay available to new tasks whatever it reads.
TEST_F(McpMemberTest, TheCatalogEntryGivesTheStatusAndTheIssues) {
  McpServerRecord s = samples_.stdio("files", "files");
  s.tools = {"read_file"};
  samples_.approve(s);
  const auto d = documentOf(3, {s});
  open(&d);
  ASSERT_TRUE(management_->summary.documentPresent);
  ASSERT_EQ(management_->summary.states.size(), 1u);
  // State 0 is a connected server, the one state here for which the catalog entry is consulted;
  // another state would decide the status by itself.
  management_->summary.states[0].state = 0;
  mcp::Digest identity{};
  // The fingerprints need only differ: 7 marks what belongs to "files", 8 what belongs to some
  // other server.
  identity[0] = 7;
  mcp::Digest other{};
  other[0] = 8;
  const StateAllocator& heap = systemStateAllocator();
  // Taken out of its owning handle because the authority is given a plain pointer. The test does
  // not free it, and keeps the pointer to change the entry in place between writes.
  auto* held = makeStateRecord<mcp::McpCatalogResult>(heap, heap).release();
  held->catalog = makeStateRecord<mcp::McpBoundCatalog>(heap, heap);
  held->catalog->servers.emplace_back("files", 60000, 0, 1, identity, true);
  held->catalog->tools.emplace_back("read_file", identity);
  held->catalog->issues.emplace_back("write_file", identity, "invalid_schema", "oneOf");
  // An issue without a tool concerns the list as a whole and is written with "toolName":null. The
  // third issue carries the other fingerprint and must not appear under "files".
  held->catalog->issues.emplace_back(std::nullopt, identity, "issues_truncated", "max_issues");
  held->catalog->issues.emplace_back("other", other, "invalid_schema", "anyOf");
  mcp::McpServerCatalogSummary& summary = held->summaries.emplace_back();
  summary.serverId = "files";
  summary.allowedTools = 1;
  summary.selectedTools = 1;
  summary.issues = 2;
  summary.identity = identity;
  summary.state = 0;
  management_->authority.heldCatalog = held;
  struct Case {
    std::uint8_t entryState;
    std::string_view status, diagnostic, availability;
  };
  const Case cases[] = {{0, "ready", "", "ready"},
                        {1, "invalid_catalog", "Configuration or catalog is invalid", "degraded"},
                        {2, "unreachable", "Server is unavailable", "degraded"},
                        {3, "not_loaded", "", "ready"}};
  auto* selection = makeStateRecord<mcp::McpSelection>(heap, heap).release();  // the record releases it
  selection->pairs.emplace_back("files", "read_file");
  // The class beside the selection says unavailable, yet access reads "available" below: the class
  // has no effect while a selection is held.
  management_->authority.selection = {0, mcp::McpAuthorityClass::unavailable, selection, 1};
  // Why it cannot be used shows only while it cannot.
  held->summaries[0].failure = {"exited", 1, 0, "", "connection_child_exit", "fatal: the key *** was refused"};
  // The entry's state alone changes from case to case. "not_loaded" leaves MCP "ready", like state
  // 0, while 1 and 2 degrade it. The selection holds the pair of "files" and "read_file"
  // throughout, so the access to new tasks stays the same.
  for (const Case& c : cases) {
    held->summaries[0].state = c.entryState;
    auto v = parsed();
    const auto& server = (*v.find("servers")->asArray())[0];
    EXPECT_EQ(member(server, "runtimeStatus"), c.status) << int(c.entryState);
    EXPECT_EQ(member(server, "safeDiagnostic"), c.diagnostic) << int(c.entryState);
    EXPECT_EQ(member(v, "availability"), c.availability) << int(c.entryState);
    EXPECT_EQ(member(server, "newTaskAccess"), "available") << int(c.entryState);
    EXPECT_EQ(member((*server.find("tools")->asArray())[0], "availableToNewTasks"), "true") << int(c.entryState);
    const std::string failure = write();
    const std::string shown = R"("failure":{"reason":"exited","exitStatus":1,"timeoutMs":null,"httpStatus":null,"limit":null,)"
                              R"("issue":"connection_child_exit","errorOutput":"fatal: the key *** was refused"})";
    // The failure stays in the summary in all four cases but is written for state 2 only. In state
    // 0, for instance, the server reads "ready" and the leftover reason is held back. Exit status
    // 1 is shown, and the time limit 0 becomes null.
    EXPECT_EQ(failure.find(shown) != std::string::npos, c.entryState == 2) << failure;
  }
  // An HTTP server's error status goes with its reason only.
  held->summaries[0].state = 2;
  held->summaries[0].failure = {"http_status", -1, 0, "", "connection_server_error", "", 500};
  EXPECT_NE(write().find(R"("failure":{"reason":"http_status","exitStatus":null,"timeoutMs":null,"httpStatus":500,)"),
            std::string::npos)
      << write();
  // A server the apply went on without says it is still connecting.
  held->summaries[0].failure = {"connecting", -1, 0, "", "connection_timeout", ""};
  EXPECT_NE(write().find(R"("failure":{"reason":"connecting","exitStatus":null,"timeoutMs":null,)"), std::string::npos)
      << write();
  const std::string text = write();
  EXPECT_NE(text.find(R"("issues":[{"toolName":"write_file","kind":"invalid_schema","detail":"oneOf"},)"
                      R"({"toolName":null,"kind":"issues_truncated","detail":"max_issues"}]})"),
            std::string::npos)
      << text;
  // "anyOf" occurs only in the issue of the other fingerprint, so its absence from the whole text
  // shows that the issue was filtered out and not moved elsewhere.
  EXPECT_EQ(text.find("anyOf"), std::string::npos);
}

// An approval stored for other connection settings no longer approves: the server keeps its full
// form, so the page shows what changed, and reads "unapproved", so the page offers the approval
// again.
TEST_F(McpMemberTest, AnApprovalOfOtherSettingsReadsUnapproved) {
  McpServerRecord s = samples_.stdio("files", "files");
  samples_.approve(s);
  const auto d = documentOf(3, {s});
  open(&d);
  EXPECT_EQ(member((*parsed().find("servers")->asArray())[0], "approvalStatus"), "approved");
  // Changes the record in memory and leaves the stored approval as it was. The approval is
  // compared with the current settings at each write, so no reopening is needed for it to lapse.
  management_->registry.document.servers[0].transport.command = "/usr/bin/mcp-other";  // as an edit could leave it
  auto v = parsed();
  const auto& server = (*v.find("servers")->asArray())[0];
  EXPECT_EQ(member(server, "approvalStatus"), "unapproved");
  EXPECT_EQ(member(*server.find("connection"), "command"), "/usr/bin/mcp-other");
  // 30000 is the sample's own limit. The reduced form would write 1 here and a null connection, so
  // this line and the one before prove the full form.
  EXPECT_EQ(member(server, "timeoutMs"), "30000");
}

TEST_F(McpMemberTest, SecretsAndBadTextsReduceTheServer) {
  // The buffer stays 64 bytes long, since nine characters replace nine zero bytes. Capacity and
  // length are passed separately: only the first 9 bytes are the secret, and the padding must not
  // be searched for.
  std::string primary(64, '\0');
  primary.replace(0, 9, "sk-secret");
  Workbench workbench;
  workbench.knownSecrets.primary = primary.data();
  workbench.knownSecrets.primaryCapacity = primary.size();
  workbench.knownSecrets.primaryLength = 9;
  masking_ = &workbench;
  McpServerRecord leaky = samples_.stdio("leaky", "leaky");
  leaky.transport.command = "/bin/tool-sk-secret";
  // Approved with the leaking command already in place, so the "unapproved" expected below comes
  // from the reduced form and not from a lapsed approval.
  samples_.approve(leaky);
  McpServerRecord spaces = samples_.stdio("spaces", "spaces");
  const auto d = documentOf(1, {leaky, spaces});
  open(&d);
  management_->registry.document.servers[1].display_name = "   ";  // as a damaged file could hold it
  auto v = parsed();
  EXPECT_EQ(member(v, "redacted"), "true");
  const auto& servers = *v.find("servers")->asArray();
  // The reduced form writes fixed values in place of the record's own: no connection, mode "none",
  // a limit of 1 and no approval. For the second server the name of spaces gives way to "spaces",
  // which the sample uses both as id and as namespace.
  EXPECT_EQ(member(servers[0], "connection"), "null");
  EXPECT_EQ(member(servers[0], "authMode"), "none");
  EXPECT_EQ(member(servers[0], "negotiation"), "automatic");
  EXPECT_EQ(member(servers[0], "timeoutMs"), "1");
  EXPECT_EQ(member(servers[0], "approvalStatus"), "unapproved");
  EXPECT_EQ(member(servers[0], "authorizationStatus"), "not_required");
  EXPECT_EQ(member(servers[1], "displayName"), "spaces");
  EXPECT_EQ(write().find("sk-secret"), std::string::npos);
}

TEST_F(McpMemberTest, HttpServersAndTheirAuthorization) {
  McpServerRecord header = samples_.http("docs", "docs", std::string(locator('h')));
  McpServerRecord dynamic = samples_.http("dyn", "dyn", "");
  dynamic.transport.headers.clear();
  dynamic.auth.kind = "oauth";
  dynamic.auth.oauth.emplace();
  dynamic.auth.oauth->status = mcp::kOAuthClientRegistrationRequired;
  dynamic.auth.oauth->registration.kind = mcp::kOpDynamicRegistration;
  samples_.approve(dynamic);
  // The copy brings along the approval given to the other server, so it is approved again once its
  // id and registration are final.
  McpServerRecord publicClient = dynamic;
  publicClient.id = "pub";
  publicClient.namespace_ = "pub";
  publicClient.auth.oauth->status = mcp::kOAuthConsentRequired;
  // A pre-registered client with method "none" and no secret reference. There is nothing to keep
  // secret, so its status is "not_required" and the server goes straight to "consent_required".
  publicClient.auth.oauth->registration = {"pre_registered", std::nullopt, "client-9", "none", 1, std::nullopt};
  samples_.approve(publicClient);
  McpServerRecord ready = samples_.oauth("tracker", "tracker");
  const auto d = documentOf(2, {header, dynamic, publicClient, ready});
  // Only the header's credential is stored. The client secret that "tracker" refers to is left out
  // on purpose, to show that a grant comes first.
  put(locator('h'));
  open(&d);
  auto v = parsed();
  const auto& servers = *v.find("servers")->asArray();
  ASSERT_EQ(servers.size(), 4u);
  const auto& c0 = *servers[0].find("connection");
  EXPECT_EQ(member(servers[0], "authorizationStatus"), "ready");
  EXPECT_EQ(member(c0, "registrationKind"), "none");
  EXPECT_EQ(member(c0, "clientSecretStatus"), "not_required");
  EXPECT_EQ(member((*c0.find("headers")->asArray())[0], "name"), "Authorization");
  EXPECT_EQ(member((*c0.find("headers")->asArray())[0], "status"), "set");
  const auto& c1 = *servers[1].find("connection");
  EXPECT_EQ(member(c1, "registrationKind"), "automatic");
  EXPECT_EQ(member(c1, "clientId"), "null");
  EXPECT_EQ(member(servers[1], "authMode"), "oauth");
  EXPECT_EQ(member(servers[1], "authorizationStatus"), "client_registration_required");
  const auto& c2 = *servers[2].find("connection");
  EXPECT_EQ(member(c2, "clientId"), "client-9");
  EXPECT_EQ(member(c2, "clientSecretStatus"), "not_required");
  EXPECT_EQ(member(servers[2], "authorizationStatus"), "consent_required");
  EXPECT_EQ(member(servers[3], "authorizationStatus"), "ready");  // a grant wins over the missing client secret
  inputs_.oauth = false;
  EXPECT_EQ(member((*parsed().find("servers")->asArray())[1], "authorizationStatus"), "capability_unavailable");

  // OAuth is still off from the step before, so this also shows that a running authorization comes
  // ahead of "capability_unavailable".
  management_->activeAuthorization = {"dyn", "mcp-auth-0123456789abcdef", mcp::McpAuthorizationPhase::started, true};
  // Assigning v ends the references taken from its earlier value, so the later checks look up the
  // servers and the operation again.
  v = parsed();
  EXPECT_EQ(member((*v.find("servers")->asArray())[1], "authorizationStatus"), "authorizing");
  const auto& op = *v.find("authorizationOperation");
  EXPECT_EQ(member(op, "kind"), "discovering");
  EXPECT_EQ(member(op, "serverId"), "dyn");
  EXPECT_EQ(member(op, "operationId"), "mcp-auth-0123456789abcdef");
  // The test result shows only on its server.
  management_->connectionTest = {"docs", 3, 0, 0, true, {}};
  v = parsed();
  EXPECT_EQ(member(*(*v.find("servers")->asArray())[0].find("connectionTest"), "status"), "testing");
  EXPECT_EQ(member(*(*v.find("servers")->asArray())[1].find("connectionTest"), "status"), "untested");
}

TEST_F(McpMemberTest, AFullSinkFails) {
  const auto d = documentOf(1, {samples_.stdio("files", "files")});
  open(&d);
  const std::string whole = write();
  // No room at all, room that ends inside the first key, and one byte too few. The last is the
  // telling one: only the closing brace does not fit, and the call must still fail and not pass
  // off a cut text as whole.
  for (std::size_t cut : {std::size_t{0}, std::size_t{10}, whole.size() - 1}) {
    std::string buffer(cut, '\0');
    OutputSink sink{buffer.data(), buffer.size()};
    SnapshotText t{nullptr, sink};
    EXPECT_FALSE(writeMcpSnapshot(inputs_, t).has_value()) << cut;
  }
}

TEST_F(McpMemberTest, DisplayTexts) {
  struct Case {
    std::string_view text;
    bool valid;
  };
  // The tab is byte 0x09, below the limit of 0x20. C3 A9 is a complete two-byte character, while
  // C3 alone lacks its second byte. ED A0 80 would encode U+D800, a surrogate, which UTF-8 does
  // not permit. Spaces are refused only when there is nothing else.
  const Case cases[] = {{"Docs", true}, {"", false}, {"   ", false}, {" a ", true}, {"a\tb", false},
                        {"a\x7f", false}, {"\xc3\xa9t\xc3\xa9", true}, {"\xc3", false}, {"\xed\xa0\x80", false}};
  for (const Case& c : cases) EXPECT_EQ(isValidDisplayText(c.text), c.valid) << c.text;
}


// A runtime catalog held by the MCP record: one server "files" under `identity` whose entry reads
// `entryState`, the tools given (each with its server's fingerprint), and a selection of pairs.
mcp::McpCatalogResult* holdCatalog(mcp::McpManagementState& m, const mcp::Digest& identity, std::uint8_t entryState,
                                   std::initializer_list<std::pair<std::string_view, mcp::Digest>> tools) {
  const StateAllocator& heap = systemStateAllocator();
  auto* held = makeStateRecord<mcp::McpCatalogResult>(heap, heap).release();
  held->catalog = makeStateRecord<mcp::McpBoundCatalog>(heap, heap);
  held->catalog->servers.emplace_back("files", 60000, 0, static_cast<std::uint32_t>(tools.size()), identity, true);
  // Tools of another fingerprint go into the same list and are counted with the rest, so the
  // writer has to tell them apart by their owner.
  for (const auto& [name, owner] : tools) held->catalog->tools.emplace_back(name, owner);
  mcp::McpServerCatalogSummary& summary = held->summaries.emplace_back();
  summary.serverId = "files";
  summary.identity = identity;
  summary.state = entryState;
  m.authority.heldCatalog = held;
  return held;
}

void selectPairs(mcp::McpManagementState& m, std::initializer_list<std::pair<std::string_view, std::string_view>> pairs) {
  const StateAllocator& heap = systemStateAllocator();
  auto* selection = makeStateRecord<mcp::McpSelection>(heap, heap).release();  // the record releases it
  for (const auto& [server, tool] : pairs) selection->pairs.emplace_back(server, tool);
  // Set through the record's own function, so a test can call this again; the newest selection is
  // the one that counts.
  mcp::setMcpAuthoritySelection(m, {0, mcp::McpAuthorityClass::unavailable, selection, 1});
}

// While no authorization runs, a pending operation of the registry shows by its kind, but only
// while the generation is known; a running authorization shows instead, by its phase.
TEST_F(McpMemberTest, ThePendingOperationOfTheRegistryShowsWhileTheGenerationIsKnown) {
  const McpServerRecord ready = samples_.oauth("tracker", "tracker");
  const auto d = documentOf(4, {ready});
  open(&d);
  mcp::McpOAuthOperation op = samples_.refreshOf(ready);
  struct Case {
    std::string_view kind, word;
  };
  // The last case is a kind the writer does not know. It falls back to "exchanging", so a pending
  // operation is never shown as idle because of its name.
  for (const Case& c : {Case{mcp::kOpRefresh, "refreshing"}, Case{mcp::kOpDynamicRegistration, "registering"},
                        Case{mcp::kOpCodeExchange, "exchanging"}, Case{"anything_else", "exchanging"}}) {
    op.kind = c.kind;
    management_->registry.document.oauth_operation = op;
    EXPECT_NE(write().find(R"("authorizationOperation":{"kind":")" + std::string(c.word) +
                           R"(","serverId":"tracker","operationId":"oauth-0123456789abcdef0123"},"desiredGeneration":"4")"),
              std::string::npos)
        << c.kind << ": " << write();
  }
  op.kind = mcp::kOpRefresh;
  management_->registry.document.oauth_operation = op;
  // The unreadable registry also has recovery 1, but there no document was loaded. Here it was, so
  // the generation 4, the operation and the server remain visible beside the request for recovery.
  management_->registry.recovery = 1;  // recovery required with the document present: still known
  EXPECT_NE(write().find(R"("kind":"refreshing","serverId":"tracker")"), std::string::npos) << write();
  EXPECT_EQ(member(parsed(), "managementHealth"), "recovery_required");
  EXPECT_EQ(member(parsed(), "desiredGeneration"), "4");
  EXPECT_EQ(parsed().find("servers")->asArray()->size(), 1u);
  management_->registry.recovery = 2;  // outcome unknown: the generation is not known
  EXPECT_NE(write().find(R"("authorizationOperation":{"kind":"idle"},"desiredGeneration":null)"), std::string::npos)
      << write();
  management_->registry.recovery = 0;

  const std::string_view phases[] = {"discovering", "awaiting_consent", "registering",
                                     "awaiting_browser", "exchanging", "cancelling"};
  // The number of the phase is the index into the words above, so both orders must stay the same.
  // The registry's refresh is still pending, and the "mcp-auth-" id in the text shows that the
  // running authorization hides it.
  for (std::uint8_t phase = 0; phase < 6; ++phase) {
    management_->activeAuthorization = {"tracker", "mcp-auth-0123456789abcdef",
                                        static_cast<mcp::McpAuthorizationPhase>(phase), true};
    EXPECT_NE(write().find(R"("authorizationOperation":{"kind":")" + std::string(phases[phase]) +
                           R"(","serverId":"tracker","operationId":"mcp-auth-0123456789abcdef"})"),
              std::string::npos)
        << int(phase) << ": " << write();
  }
  // The loop leaves the phase at 5, "cancelling", and the server has a grant that would otherwise
  // read "ready". While an authorization is active, even one being cancelled, its server reads
  // "authorizing".
  EXPECT_EQ(member((*parsed().find("servers")->asArray())[0], "authorizationStatus"), "authorizing");
}

TEST_F(McpMemberTest, TheOperationAndTheApplyFollowTheService) {
  open(nullptr);
  EXPECT_EQ(member(parsed(), "operation"), "idle");
  management_->authority.refreshRequested = true;
  EXPECT_EQ(member(parsed(), "operation"), "refreshing");
  management_->authority.refreshRequested = false;
  // A refresh taken up by its job, no longer requested, is still under way.
  mcp::McpRefreshJob job;
  management_->authority.pendingJob = &job;
  EXPECT_EQ(member(parsed(), "operation"), "refreshing");
  // Must be cleared here: the job is a local of this test, and it is gone before TearDown releases
  // the record.
  management_->authority.pendingJob = nullptr;
  struct Case {
    std::uint8_t rebind;
    bool failed;
    std::string_view word;
  };
  // The failure flag counts only in state 2. While state 1 lasts, a failure left from before still
  // reads "applying", and state 2 without a failure is simply "idle" again.
  for (const Case& c : {Case{0, false, "idle"}, Case{1, false, "applying"}, Case{1, true, "applying"},
                        Case{2, true, "failed"}, Case{2, false, "idle"}}) {
    management_->runtimeRebindState = c.rebind;
    management_->bindingFailed = c.failed;
    EXPECT_EQ(member(parsed(), "configurationApply"), c.word) << int(c.rebind) << c.failed;
  }
}

// The running configuration matches the registry until the registry moves away from it; without
// the proofs of what runs, or without a known generation, nobody can tell.
TEST_F(McpMemberTest, TheRuntimeAlignmentComparesTheRunningSelectionWithTheRegistry) {
  const auto d = documentOf(3, {samples_.stdio("files", "files")});
  open(&d);
  ASSERT_TRUE(management_->proofs.present);
  EXPECT_EQ(member(parsed(), "runtimeAlignment"), "current");
  McpServerRecord added = samples_.stdio("more", "more");
  // Only the list of servers grows; the generation stays 3. The difference is therefore found by
  // comparing the configurations and not their numbers.
  management_->registry.document.servers.push_back(added);
  EXPECT_EQ(member(parsed(), "runtimeAlignment"), "restart_required");
  management_->registry.recovery = 2;
  EXPECT_EQ(member(parsed(), "runtimeAlignment"), "unknown");
  // The generation is known again before the proofs are taken away, so that the second "unknown"
  // has the missing proofs as its only cause.
  management_->registry.recovery = 0;
  management_->proofs.present = false;
  EXPECT_EQ(member(parsed(), "runtimeAlignment"), "unknown");
}

TEST_F(McpMemberTest, NewTaskAccessFollowsTheAuthority) {
  const auto d = documentOf(3, {samples_.stdio("files", "files")});
  open(&d);
  const auto access = [&] { return member((*parsed().find("servers")->asArray())[0], "newTaskAccess"); };
  struct Case {
    mcp::McpAuthorityClass failure;
    std::string_view word;
  };
  // Only a stale authority is something a restart can cure, so it has a word of its own; the other
  // classes read "unavailable".
  for (const Case& c : {Case{mcp::McpAuthorityClass::stale, "restart_required"},
                        Case{mcp::McpAuthorityClass::unavailable, "unavailable"},
                        Case{mcp::McpAuthorityClass::refreshing, "unavailable"},
                        Case{mcp::McpAuthorityClass::recoveryRequired, "unavailable"}}) {
    mcp::setMcpAuthorityClass(*management_, c.failure);
    EXPECT_EQ(access(), c.word) << int(c.failure);
  }
  mcp::setMcpAuthoritySelection(*management_, {0, mcp::McpAuthorityClass::unavailable, nullptr, std::nullopt});
  EXPECT_EQ(access(), "not_allowed") << "an empty selection";
  selectPairs(*management_, {{"other", "read_file"}});
  EXPECT_EQ(access(), "not_allowed");
  // One pair with the server's id is enough. No catalog is held in this test, so the tool named in
  // the pair need not have been discovered.
  selectPairs(*management_, {{"other", "read_file"}, {"files", "list"}});
  EXPECT_EQ(access(), "available");
}

// The allowed names first, in record order, without the ones that are not display texts and
// without repeats; then the tools the catalog lists for the server and the record does not
// allow, in catalog order. A tool of another server's fingerprint is not the server's.
TEST_F(McpMemberTest, TheToolsAreTheAllowedNamesThenTheCatalogsOthers) {
  McpServerRecord s = samples_.stdio("files", "files");
  s.tools = {"read_file", "list"};
  samples_.approve(s);
  const auto d = documentOf(3, {s});
  open(&d);
  // Changed after the opening, with a name that holds the control byte 0x01 and a repeated
  // "read_file". A name that is not a display text also reduces the server, so this shows that the
  // tools are written in the reduced form too.
  management_->registry.document.servers[0].tools = {"read_file", "bad\x01name", "list", "read_file"};
  mcp::Digest identity{};
  identity[0] = 7;
  mcp::Digest other{};
  other[0] = 8;
  // "read_file" is already listed by the record and only becomes discovered. "list" occurs under
  // the other fingerprint, so it stays undiscovered. "bad" with a tab and "foreign" drop out,
  // which leaves "search" and "write_file" to be appended in this order.
  holdCatalog(*management_, identity, 0,
              {{"search", identity}, {"list", other}, {"read_file", identity}, {"bad\tname", identity},
               {"foreign", other}, {"write_file", identity}});
  // "search" is available although the record does not allow it: the selection decides that, not
  // the record. The pair of "other" and "write_file" must not open the tool of the same name on
  // "files".
  selectPairs(*management_, {{"files", "read_file"}, {"files", "search"}, {"other", "write_file"}});
  const std::string text = write();
  EXPECT_NE(text.find(R"("tools":[)"
                      R"({"name":"read_file","discovered":true,"desiredAllowed":true,"availableToNewTasks":true},)"
                      R"({"name":"list","discovered":false,"desiredAllowed":true,"availableToNewTasks":false},)"
                      R"({"name":"search","discovered":true,"desiredAllowed":false,"availableToNewTasks":true},)"
                      R"({"name":"write_file","discovered":true,"desiredAllowed":false,"availableToNewTasks":false}])"),
            std::string::npos)
      << text;
  // An authority that holds a failure makes nothing available, whatever its list held.
  mcp::setMcpAuthorityClass(*management_, mcp::McpAuthorityClass::refreshing);
  EXPECT_EQ(write().find(R"("availableToNewTasks":true)"), std::string::npos);
}

// "redacted" says the scan found something in a server, the first of: a display name that is not a
// display text, a secret in the id, namespace or display name or in the texts of the connection,
// an allowed name that is not a display text or holds a secret, and a tool of the server's catalog
// entry of either kind. A secret in the connection's texts reduces the server, as does a record
// that fails its checks (a display name of spaces, an allowed name that is not a display text).
TEST_F(McpMemberTest, TheRedactionScanReportsEveryKindOfWithheldText) {
  std::string primary(64, '\0');
  primary.replace(0, 9, "zqsecret7");
  Workbench workbench;
  workbench.knownSecrets.primary = primary.data();
  workbench.knownSecrets.primaryCapacity = primary.size();
  workbench.knownSecrets.primaryLength = 9;
  masking_ = &workbench;
  McpServerRecord s = samples_.stdio("files", "files");
  samples_.approve(s);
  const auto d = documentOf(3, {s});
  open(&d);
  mcp::Digest identity{};
  identity[0] = 7;
  mcp::Digest other{};
  other[0] = 8;
  mcp::McpCatalogResult* held = holdCatalog(*management_, identity, 0, {{"read_file", identity}});
  EXPECT_EQ(member(parsed(), "redacted"), "false");
  // Taken after the unedited record has read "redacted":false, so that a "true" in a case can only
  // come from its own edit.
  const McpServerRecord clean = management_->registry.document.servers[0];
  struct Case {
    const char* name;
    std::function<void(McpServerRecord&)> edit;
    std::string_view catalogTool;  // a tool added to the catalog, or none
    bool foreign;                  // under another server's fingerprint
    bool redacted, reduced;
  };
  // "redacted" and "reduced" are separate answers. A secret in the id, such as "files-zqsecret7",
  // is masked in its place and the connection stays visible. The same secret in an argument
  // withholds the connection altogether. A tool of another server is neither, since it is not
  // written for this one.
  const Case cases[] = {
      {"display name of spaces", [](McpServerRecord& r) { r.display_name = "  "; }, "", false, true, true},
      {"secret in the id", [](McpServerRecord& r) { r.id = "files-zqsecret7"; }, "", false, true, false},
      {"secret in the namespace", [](McpServerRecord& r) { r.namespace_ = "zqsecret7"; }, "", false, true, false},
      {"secret in the display name", [](McpServerRecord& r) { r.display_name = "my zqsecret7"; }, "", false, true,
       false},
      {"secret in an argument", [](McpServerRecord& r) { r.transport.arguments[1].literal = "--key=zqsecret7"; }, "",
       false, true, true},
      {"secret in the working folder", [](McpServerRecord& r) { r.transport.cwd = "/srv/zqsecret7"; }, "", false, true,
       true},
      {"allowed name not a display text", [](McpServerRecord& r) { r.tools = {"read\x7f"}; }, "", false, true, true},
      {"allowed name with a secret", [](McpServerRecord& r) { r.tools = {"zqsecret7"}; }, "", false, true, false},
      {"catalog tool not a display text", [](McpServerRecord&) {}, "bad\nname", false, true, false},
      {"catalog tool with a secret", [](McpServerRecord&) {}, "get_zqsecret7", false, true, false},
      {"another server's catalog tool", [](McpServerRecord&) {}, "get_zqsecret7", true, false, false},
  };
  for (const Case& c : cases) {
    McpServerRecord& r = management_->registry.document.servers[0];
    // Both the record and the catalog's tools start afresh for each case, or a secret from an
    // earlier one would still be found.
    r = clean;
    c.edit(r);
    held->catalog->tools.clear();
    held->catalog->tools.emplace_back("read_file", identity);
    if (!c.catalogTool.empty()) held->catalog->tools.emplace_back(c.catalogTool, c.foreign ? other : identity);
    const std::string text = write();
    auto v = platform::json::parse(text);
    ASSERT_TRUE(v.has_value()) << c.name << ": " << text;
    EXPECT_EQ(member(*v, "redacted"), c.redacted ? "true" : "false") << c.name;
    EXPECT_EQ(member((*v->find("servers")->asArray())[0], "connection") == "null", c.reduced) << c.name << ": " << text;
    EXPECT_EQ(text.find("zqsecret7"), std::string::npos) << c.name;
  }
  management_->registry.document.servers[0] = clean;
  held->catalog->tools.clear();
  held->catalog->tools.emplace_back("get_zqsecret7", identity);
  // The secret is still in the catalog, but with an unknown generation no server is written, so
  // there is nothing withheld to report.
  management_->registry.recovery = 2;  // no scan while the generation is not known
  EXPECT_EQ(member(parsed(), "redacted"), "false");
}

// The OAuth status of a server in full form is the first that applies: authorizing,
// reauth_required, ready with a grant, a pre-registered client whose secret the store does not
// hold, the OAuth capability off, client_registration_required, else consent_required.
TEST_F(McpMemberTest, TheOAuthStatusIsTheFirstThatApplies) {
  const McpServerRecord base = samples_.oauth("tracker", "tracker");
  const auto d = documentOf(2, {base});
  open(&d);
  // Builds an edit that sets the status word and takes away the grant, which would otherwise win
  // over most other answers. The consent is removed too unless the case keeps it. The loop checks
  // that each edited record still gets its full form.
  const auto withStatus = [](std::string_view word, bool consent) {
    return [word, consent](McpServerRecord& r) {
      r.auth.oauth->status = word;
      r.auth.oauth->grant.reset();
      if (!consent) r.auth.oauth->consent.reset();
    };
  };
  const auto consentRequired = withStatus(mcp::kOAuthConsentRequired, false);
  struct Case {
    const char* name;
    std::function<void(McpServerRecord&)> edit;
    bool heldSecret, capture, oauth;
    std::string_view status, clientSecret;
  };
  // The order of the checks shows in the pairs. With the secret missing, turning OAuth off changes
  // nothing, since the secret is asked about first; turning the capture off does. With the secret
  // held it is the other way round: capture no longer matters and OAuth off gives
  // "capability_unavailable".
  const Case cases[] = {
      {"reauth_required", withStatus(mcp::kOAuthReauthRequired, true), true, true, true, "reauth_required", "set"},
      {"ready with a grant, the secret missing", [](McpServerRecord&) {}, false, false, false, "ready", "missing"},
      {"consent required, the secret missing", consentRequired, false, true, true, "missing_oauth_client_secret",
       "missing"},
      {"the same without the capture capability", consentRequired, false, false, true, "capability_unavailable",
       "missing"},
      {"the same with OAuth off", consentRequired, false, true, false, "missing_oauth_client_secret", "missing"},
      {"consent required, the secret held", consentRequired, true, false, true, "consent_required", "set"},
      {"the same with OAuth off", consentRequired, true, true, false, "capability_unavailable", "set"},
      {"awaiting tokens", withStatus(mcp::kOAuthAwaitingTokens, true), true, true, true, "consent_required", "set"},
      {"a registered dynamic client needs no secret held",
       [&](McpServerRecord& r) {
         consentRequired(r);
         // The reference to a client secret stays in the record, so clientSecretStatus still reads
         // "missing". The authorization asks for that secret only with a pre-registered client and
         // goes on to the consent.
         r.auth.oauth->registration.kind = mcp::kOpDynamicRegistration;
       },
       false, true, true, "consent_required", "missing"},
  };
  const std::string secretRef(*base.auth.oauth->registration.client_secret_ref);
  for (const Case& c : cases) {
    McpServerRecord& r = management_->registry.document.servers[0];
    r = base;
    c.edit(r);
    // The store is brought to the wanted state either way, because the case before may have left
    // the file there or taken it away. The record is not opened again: the writer asks the store
    // at each write.
    if (c.heldSecret) {
      put(secretRef);
    } else {
      ::unlink(keyring_.path(secretRef).c_str());
    }
    inputs_.secretCapture = c.capture;
    inputs_.oauth = c.oauth;
    auto v = parsed();
    const auto& server = (*v.find("servers")->asArray())[0];
    const platform::json::Value* connection = server.find("connection");
    // Checked before the statuses because the reduced form writes fixed ones; a record that failed
    // its checks would give a misleading difference further down.
    ASSERT_TRUE(connection != nullptr && connection->isObject()) << c.name << ": a full form";
    EXPECT_EQ(member(server, "authorizationStatus"), c.status) << c.name;
    EXPECT_EQ(member(server, "authMode"), "oauth") << c.name;
    EXPECT_EQ(member(*connection, "clientSecretStatus"), c.clientSecret) << c.name;
  }
  // The client id shows only for a pre-registered client; a dynamic one's was given by the server.
  McpServerRecord& r = management_->registry.document.servers[0];
  // The last case left a dynamic registration behind, so the pre-registered sample is put back
  // first.
  r = base;
  auto v = parsed();
  const platform::json::Value* connection = (*v.find("servers")->asArray())[0].find("connection");
  EXPECT_EQ(member(*connection, "registrationKind"), "pre_registered");
  EXPECT_EQ(member(*connection, "clientId"), "client-1");
  EXPECT_EQ(member(*connection, "tokenEndpointAuthMethod"), "client_secret_post");
  consentRequired(r);
  r.auth.oauth->registration.kind = mcp::kOpDynamicRegistration;
  v = parsed();
  // Taken again because the assignment to v ended the value the old pointer led into.
  connection = (*v.find("servers")->asArray())[0].find("connection");
  ASSERT_TRUE(connection->isObject());
  EXPECT_EQ(member(*connection, "registrationKind"), "automatic");
  // The record still holds the sample's client id, so null means that it was left out for the
  // dynamic kind, not that there was none.
  EXPECT_EQ(member(*connection, "clientId"), "null");
  EXPECT_EQ(member(*connection, "tokenEndpointAuthMethod"), "client_secret_post");
}

// Static credentials are the environment of a stdio server and the headers of an HTTP one, and
// every entry must be held.
TEST_F(McpMemberTest, StaticCredentialsComeFromTheTransportsOwnEntries) {
  McpServerRecord local = samples_.stdio("files", "files");
  local.auth.kind = "static";
  local.transport.environment = {{"TOKEN", samples_.keep(locator('e'))}, {"OTHER", samples_.keep(locator('f'))}};
  samples_.approve(local);
  McpServerRecord remote = samples_.http("docs", "docs", locator('h'));
  samples_.approve(remote);
  const auto d = documentOf(2, {local, remote});
  put(locator('e'));
  put(locator('f'));
  put(locator('h'));
  open(&d);
  const auto statuses = [&] {
    auto v = parsed();
    const auto& servers = *v.find("servers")->asArray();
    EXPECT_TRUE(servers[0].find("connection")->isObject());
    EXPECT_TRUE(servers[1].find("connection")->isObject());
    return member(servers[0], "authorizationStatus") + "," + member(servers[1], "authorizationStatus");
  };
  EXPECT_EQ(statuses(), "ready,ready");
  ::unlink(keyring_.path(locator('f')).c_str());
  // Removing the file after the opening is enough to change the answer, and the other server,
  // whose credential is still there, is not affected.
  EXPECT_EQ(statuses(), "missing_static_secret,ready");
  management_->registry.document.servers[0].transport.environment[1].credential_ref.reset();
  // Stored again, so that the store is complete and only the entry without a reference can explain
  // the missing secret.
  put(locator('f'));
  EXPECT_EQ(statuses(), "missing_static_secret,ready") << "an entry without a reference";
  ::unlink(keyring_.path(locator('h')).c_str());
  EXPECT_EQ(statuses(), "missing_static_secret,missing_static_secret");
  // Both servers lack a credential at this point, so both report the absent capability in place of
  // the secret.
  inputs_.secretCapture = false;
  EXPECT_EQ(statuses(), "capability_unavailable,capability_unavailable");
}

// The runtime status by the server's connection state in the running configuration, with no
// runtime catalog: a connected server without a catalog entry is unreachable. A server the running
// configuration does not hold, or a configuration without its list, is not_loaded.
TEST_F(McpMemberTest, TheRuntimeStatusFollowsTheConnectionState) {
  McpServerRecord s = samples_.stdio("files", "files");
  samples_.approve(s);
  const auto d = documentOf(3, {s});
  open(&d);
  const auto read = [&] {
    auto v = parsed();
    const auto& server = (*v.find("servers")->asArray())[0];
    return member(server, "runtimeStatus") + "/" + member(server, "safeDiagnostic");
  };
  struct Case {
    std::uint8_t state;
    std::string_view want;
  };
  // State 9 is outside the known ones and is treated like 5, as an invalid configuration, so a
  // value nobody expected never reads as usable.
  const Case cases[] = {{0, "unreachable/Server is unavailable"},
                        {1, "disabled/"},
                        {2, "needs_authentication/Credential is unavailable"},
                        {4, "needs_authentication/Credential is unavailable"},
                        {5, "invalid_catalog/Configuration or catalog is invalid"},
                        {9, "invalid_catalog/Configuration or catalog is invalid"}};
  mcp::McpConnectionSummary& summary = management_->summary;
  ASSERT_TRUE(summary.documentPresent);
  for (const Case& c : cases) {
    summary.states[0].state = c.state;
    EXPECT_EQ(read(), c.want) << int(c.state);
  }
  // The state is found through the id in the summary's own document. With another id there, the
  // state left in the list no longer belongs to "files". The id is then put back, so that the next
  // answer depends on the missing list alone.
  summary.document.servers[0].id = "another";
  EXPECT_EQ(read(), "not_loaded/");
  summary.document.servers[0].id = "files";
  summary.documentPresent = false;
  EXPECT_EQ(read(), "not_loaded/");
}

// A known secret in any text of the connection (the command, an argument, the working folder, an
// environment name, the endpoint, a header name, the OAuth client id) reduces the server; the same
// record with a plain text in its place keeps its full form.
TEST_F(McpMemberTest, EachTextOfTheConnectionWithASecretReducesTheServer) {
  std::string primary(64, '\0');
  primary.replace(0, 9, "QZ7SECRET");
  Workbench workbench;
  workbench.knownSecrets.primary = primary.data();
  workbench.knownSecrets.primaryCapacity = primary.size();
  workbench.knownSecrets.primaryLength = 9;
  masking_ = &workbench;
  McpServerRecord local = samples_.stdio("files", "files");
  local.auth.kind = "static";
  local.transport.environment = {{"TOKEN", samples_.keep(locator('e'))}};
  McpServerRecord remote = samples_.http("docs", "docs", locator('h'));
  McpServerRecord client = samples_.http("pub", "pub", "");
  client.transport.headers.clear();
  client.auth.kind = "oauth";
  client.auth.oauth.emplace();
  client.auth.oauth->status = mcp::kOAuthConsentRequired;
  client.auth.oauth->registration = {"pre_registered", std::nullopt, "client-9", "none", 1, std::nullopt};
  const auto d = documentOf(2, {local, remote, client});
  open(&d);
  struct Case {
    const char* name;
    std::size_t server;
    std::function<void(McpServerRecord&, std::string_view)> edit;
  };
  // The number picks the server that has the field: 0 is the stdio server, 1 the one with a
  // header, 2 the OAuth client. The edit takes the text as a parameter, so that the secret and the
  // plain word go into the same place.
  const Case cases[] = {
      {"the command", 0, [](McpServerRecord& r, std::string_view t) { r.transport.command = t; }},
      {"an argument", 0, [](McpServerRecord& r, std::string_view t) { r.transport.arguments[0].literal = t; }},
      {"the working folder", 0, [](McpServerRecord& r, std::string_view t) { r.transport.cwd = t; }},
      {"an environment name", 0, [](McpServerRecord& r, std::string_view t) { r.transport.environment[0].name = t; }},
      {"the endpoint", 1, [](McpServerRecord& r, std::string_view t) { r.transport.url = t; }},
      {"a header name", 1, [](McpServerRecord& r, std::string_view t) { r.transport.headers[0].name = t; }},
      {"the client id", 2, [](McpServerRecord& r, std::string_view t) { r.auth.oauth->registration.client_id = t; }},
  };
  // Shapes the text to suit its field, so that the plain variant passes the record's checks and
  // only the secret makes a difference. The command becomes "/srv/PLAIN" or "/srv/QZ7SECRET", the
  // endpoint stays a full https address, and names, the argument and the client id get "X_" in
  // front.
  const auto texts = [](std::size_t server, const char* name, bool secret) -> std::string {
    const std::string word = secret ? "QZ7SECRET" : "PLAIN";
    if (server == 1 && std::string_view(name) == "the endpoint") return "https://mcp.example.com/" + word;
    if (server == 0 && std::string_view(name) != "an environment name" && std::string_view(name) != "an argument") {
      return "/srv/" + word;
    }
    return "X_" + word;
  };
  for (const Case& c : cases) {
    for (const bool secret : {false, true}) {
      McpServerRecord& r = management_->registry.document.servers[c.server];
      const McpServerRecord kept = r;
      const std::string text = texts(c.server, c.name, secret);
      c.edit(r, text);
      const std::string written = write();
      auto v = platform::json::parse(written);
      ASSERT_TRUE(v.has_value()) << c.name;
      const auto& server = (*v->find("servers")->asArray())[c.server];
      // Both directions are checked: a null connection with the secret, and a visible one with the
      // plain word. Without the second, a record reduced for some other reason would pass
      // unnoticed.
      EXPECT_EQ(member(server, "connection") == "null", secret) << c.name << (secret ? " with" : " without") << " a secret";
      EXPECT_EQ(member(*v, "redacted"), secret ? "true" : "false") << c.name;
      EXPECT_EQ(written.find("QZ7SECRET"), std::string::npos) << c.name;
      // Put back while text still exists and before the next edit, so that one secret at most is
      // in the document at a time.
      r = kept;
    }
  }
}

}  // namespace
}  // namespace app::snapshot
