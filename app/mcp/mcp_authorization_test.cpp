// The authorization commands through the router: secret capture, approval, the authorization
// frame, the rebind and the connection test against real servers, shutdown.
#include <gtest/gtest.h>

#include "app/mcp/mcp_authorization_callbacks.h"
#include "app/mcp/mcp_catalog.h"
#include "app/mcp/mcp_command_fixture_test.h"
#include "tests/support/mcp_peer.h"

namespace app::mcp {
namespace {

using testing::McpCommandTest;
using testing::SetClock;
using testing::Samples;
using testing_support::McpHttpPeer;

// The generation goes in as a quoted decimal string, not a JSON number: serverRef("files", 1)
// gives {"serverId":"files","expectedDesiredGeneration":"1"}. The id is not escaped, so it must
// hold no quote or backslash.
std::string serverRef(std::string_view id, std::uint64_t generation) {
  return R"({"serverId":")" + std::string(id) + R"(","expectedDesiredGeneration":")" + std::to_string(generation) + "\"}";
}

// The slot is spliced in as raw JSON, so callers pass a whole object such as
// {"kind":"http_header","name":"X-Api-Key"}. The secret is put between quotes unescaped, so a test
// secret must not contain a quote or a backslash.
std::string capture(std::string_view id, std::uint64_t generation, std::string_view slot, std::string_view secret) {
  return R"({"serverId":")" + std::string(id) + R"(","expectedDesiredGeneration":")" + std::to_string(generation) +
         R"(","slot":)" + std::string(slot) + R"(,"secret":")" + std::string(secret) + "\"}";
}

// headers and registration are raw JSON, while endpoint and authMode are quoted here. The display
// name is the same for every server made this way, so tests tell servers apart by their index and
// id.
std::string httpCreation(std::string_view endpoint, std::string_view authMode, std::string_view headers,
                         std::string_view registration, std::uint64_t generation) {
  std::string s = R"({"displayName":"Docs","endpoint":")" + std::string(endpoint) + R"(","headerNames":)" +
                  std::string(headers) + R"(,"negotiation":"automatic","timeoutMs":30000,"authMode":")" +
                  std::string(authMode) + "\"";
  // An empty registration leaves the member out altogether instead of sending null; the static
  // servers are created that way.
  if (!registration.empty()) s += R"(,"registration":)" + std::string(registration);
  return s + R"(,"expectedDesiredGeneration":")" + std::to_string(generation) + "\"}";
}

// Answers initialize and tools/list with one tool; records the requests.
constexpr std::string_view kOneToolScript =
    R"({"initialize":[{"raw":"{\"jsonrpc\":\"2.0\",\"id\":$ID,\"result\":{\"protocolVersion\":\"2025-11-25\",\"capabilities\":{\"tools\":{}},\"serverInfo\":{\"name\":\"peer\",\"version\":\"1\"}}}"}],)"
    R"("tools/list":[{"raw":"{\"jsonrpc\":\"2.0\",\"id\":$ID,\"result\":{\"tools\":[{\"name\":\"lookup\",\"inputSchema\":{\"type\":\"object\"}}]}}"}]})";

// Each accepted change adds one to the desired generation and each refusal leaves it alone, so the
// expected numbers below form one chain: creation 1, captures 2 and 3, edits 4 and 5. Inserting or
// removing a saved step shifts each number after it.
TEST_F(McpCommandTest, StaticHeaderSecretsAreCapturedUnderFreshLocators) {
  openManagement();
  // With false, saves follow one another here without a settle() between them. Tests that pass
  // true get a rebind from a saved change and must let it finish before the next commit.
  composeRuntime(false);
  ASSERT_EQ(call("orvane.mcp.createHttpServer", httpCreation("https://docs.example.com/mcp", "static", R"(["X-Api-Key"])", "", 0)),
            R"({"outcome":"saved","desiredGeneration":"1"})");
  const std::string id(server(0)->id);
  const std::string slot = R"({"kind":"http_header","name":"X-Api-Key"})";
  EXPECT_EQ(call("orvane.mcp.captureSecret", capture(id, 1, slot, "k-123")),
            R"({"outcome":"saved","desiredGeneration":"2"})");
  const McpNamedCredential& header = server(0)->transport.headers[0];
  ASSERT_TRUE(header.credential_ref);
  // Copied into a string because the next capture replaces the record's locator, and the old value
  // is still needed to ask whether its stored entry is gone.
  const std::string locator(*header.credential_ref);
  // The length is the three bytes of the "v1/" prefix plus 32 more.
  EXPECT_EQ(locator.size(), 35u);
  EXPECT_EQ(locator.substr(0, 3), "v1/");
  EXPECT_TRUE(stored(locator));
  // The registry's text may name the locator but must never hold the secret itself; that value
  // belongs to the credential store alone.
  const std::string text = registryText();
  EXPECT_NE(text.find(locator), std::string::npos);
  EXPECT_EQ(text.find("k-123"), std::string::npos);

  // 16,384 bytes is the largest secret accepted. One byte more, or an empty one, is refused as a
  // malformed payload rather than with an outcome, and the generation stays at 3, as the next
  // answers show.
  EXPECT_EQ(call("orvane.mcp.captureSecret", capture(id, 2, slot, std::string(16'384, 's'))),
            R"({"outcome":"saved","desiredGeneration":"3"})");
  EXPECT_EQ(call("orvane.mcp.captureSecret", capture(id, 3, slot, std::string(16'385, 's'))), "error:InvalidBridgePayload");
  EXPECT_EQ(call("orvane.mcp.captureSecret", capture(id, 3, slot, "")), "error:InvalidBridgePayload");
  // A capture matches the header name exactly, case included: the record says X-Api-Key, so
  // x-api-key names no slot. The connection edit further down is looser and treats names that
  // differ only in case as the same header.
  EXPECT_EQ(call("orvane.mcp.captureSecret", capture(id, 3, R"({"kind":"http_header","name":"x-api-key"})", "v")),
            R"({"outcome":"rejected","desiredGeneration":"3"})");
  // The caller expected 2 while the registry is at 3. The answer carries the current generation,
  // so the page can catch up from it.
  EXPECT_EQ(call("orvane.mcp.captureSecret", capture(id, 2, slot, "v")),
            R"({"outcome":"stale_generation","desiredGeneration":"3"})");
  const std::string current(*server(0)->transport.headers[0].credential_ref);
  EXPECT_FALSE(stored(locator));  // the replaced value went with its locator

  // A display-name edit keeps the locator; an endpoint edit retires it and deletes its entry.
  auto update = [&](std::string_view name, std::string_view endpoint, std::uint64_t generation) {
    // The header name is sent as x-API-key, unlike the X-Api-Key of the creation, so the edits
    // also check that the locator is matched to its header without regard to case.
    return R"({"serverId":")" + id + R"(","displayName":")" + std::string(name) + R"(","endpoint":")" +
           std::string(endpoint) +
           R"(","headerNames":["x-API-key"],"negotiation":"automatic","timeoutMs":30000,"authMode":"static","expectedDesiredGeneration":")" +
           std::to_string(generation) + "\"}";
  };
  EXPECT_EQ(call("orvane.mcp.updateHttpConnection", update("Docs 2", "https://docs.example.com/mcp", 3)),
            R"({"outcome":"saved","desiredGeneration":"4"})");
  // The locator survives although the display name and the header's spelling both changed, and the
  // record takes the new spelling.
  EXPECT_EQ(server(0)->transport.headers[0].credential_ref, OptText(current));
  EXPECT_EQ(server(0)->transport.headers[0].name, "x-API-key");
  // The same edit sent again at the current generation finds nothing to change, so no generation
  // is used up and the next edit still expects 4.
  EXPECT_EQ(call("orvane.mcp.updateHttpConnection", update("Docs 2", "https://docs.example.com/mcp", 4)),
            R"({"outcome":"unchanged","desiredGeneration":"4"})");
  EXPECT_EQ(call("orvane.mcp.updateHttpConnection", update("Docs 2", "https://other.example.com/mcp", 4)),
            R"({"outcome":"saved","desiredGeneration":"5"})");
  // A secret captured for one endpoint must not travel to another, so the header stays declared
  // but loses its locator, and a new capture is needed.
  EXPECT_FALSE(server(0)->transport.headers[0].credential_ref);
  EXPECT_FALSE(stored(current));
  // The changed target is approved anew: the user edited it.
  EXPECT_EQ(server(0)->connection_approval->fingerprint, mcpConnectionApprovalFingerprint(*server(0)));
}

// The executable plays the part that the endpoint plays for HTTP: a rename keeps the captured
// variable, while another command drops it and deletes its stored value.
TEST_F(McpCommandTest, EnvironmentCredentialsFollowTheCommandNotTheName) {
  openManagement();
  composeRuntime(false);
  // One builder serves both commands: an empty id leaves out serverId and gives a creation, a
  // filled one gives an update. The rest of the payload is the same, so between two calls only the
  // command, display name and generation can differ.
  auto stdio = [](std::string_view command, std::string_view display, std::uint64_t generation, std::string_view id) {
    std::string s = "{";
    if (!id.empty()) s += R"("serverId":")" + std::string(id) + "\",";
    return s + R"("displayName":")" + std::string(display) + R"(","command":")" + std::string(command) +
           R"(","arguments":[],"cwd":null,"environmentNames":["TOKEN"],"negotiation":"automatic","timeoutMs":5,"expectedDesiredGeneration":")" +
           std::to_string(generation) + "\"}";
  };
  ASSERT_EQ(call("orvane.mcp.createStdioServer", stdio("/usr/bin/srv", "S", 0, "")),
            R"({"outcome":"saved","desiredGeneration":"1"})");
  const std::string id(server(0)->id);
  // The creation payload has no authMode, yet the record comes out as static.
  EXPECT_EQ(server(0)->auth.kind, "static");
  EXPECT_EQ(call("orvane.mcp.captureSecret", capture(id, 1, R"({"kind":"stdio_environment","name":"TOKEN"})", "t")),
            R"({"outcome":"saved","desiredGeneration":"2"})");
  // Only a variable the server declares can take a secret. OTHER is not in environmentNames, so
  // the capture is rejected and the generation stays at 2.
  EXPECT_EQ(call("orvane.mcp.captureSecret", capture(id, 2, R"({"kind":"stdio_environment","name":"OTHER"})", "t")),
            R"({"outcome":"rejected","desiredGeneration":"2"})");
  const std::string locator(*server(0)->transport.environment[0].credential_ref);
  EXPECT_EQ(call("orvane.mcp.updateStdioConnection", stdio("/usr/bin/srv", "Renamed", 2, id)),
            R"({"outcome":"saved","desiredGeneration":"3"})");
  EXPECT_EQ(server(0)->transport.environment[0].credential_ref, OptText(locator));
  // Only the executable differs from the call before, /usr/bin/srv2 for /usr/bin/srv, so the lost
  // locator can be put down to the command alone.
  EXPECT_EQ(call("orvane.mcp.updateStdioConnection", stdio("/usr/bin/srv2", "Renamed", 3, id)),
            R"({"outcome":"saved","desiredGeneration":"4"})");
  EXPECT_FALSE(server(0)->transport.environment[0].credential_ref);
  EXPECT_FALSE(stored(locator));
}

// The server is seeded switched off and unapproved. It can be switched on only after the user
// confirms the dialog, and a dismissed dialog leaves both the record and the generation as they
// were.
TEST_F(McpCommandTest, ApprovalShowsTheSummaryAndCommitsOnlyWhenConfirmed) {
  Samples samples;
  McpServerRecord s = samples.stdio("files", "files");
  s.enabled = false;
  s.transport.cwd.reset();
  s.connection_approval.reset();
  seed(testing::documentOf(1, {s}));
  openManagement();
  McpAuthorizationRuntime& r = composeRuntime(false);
  // The generation matches, so the refusal comes from the lacking approval. The same request goes
  // through at the end of the test, once the approval is saved.
  EXPECT_EQ(call("orvane.mcp.setServerEnabled", R"({"serverId":"files","expectedDesiredGeneration":"1","enabled":true})"),
            R"({"outcome":"rejected","desiredGeneration":"1"})");
  // The sample is already called "Local files", so the rename changes nothing. That is also the
  // name the dialog text must show below.
  EXPECT_EQ(call("orvane.mcp.renameServer", R"({"serverId":"files","expectedDesiredGeneration":"1","displayName":"Local files"})"),
            R"({"outcome":"unchanged","desiredGeneration":"1"})");

  // The null platform answers the dialog with this button index: 1 is the cancel button and 0, set
  // further down, the approving one.
  platformState_->config.messageDialogButton = 1;
  EXPECT_EQ(call("orvane.mcp.approveConnection", serverRef("files", 1)),
            R"({"outcome":"cancelled","desiredGeneration":"1"})");
  EXPECT_FALSE(server(0)->connection_approval);
  // A reference to the platform's record of the last dialog: it shows the newest dialog, so the
  // texts are checked before the next approval is asked for.
  const ui::null_platform::MessageDialogRecord& shown = platformState_->lastMessageDialog;
  EXPECT_EQ(shown.texts[0], "Approve MCP connection");
  // The whole summary is compared, since it is what the user agrees to. A working directory that
  // is not set reads "(none)", and an empty list still prints its heading.
  EXPECT_EQ(shown.texts[1],
            "Name: \"Local files\"\nProtocol policy: \"automatic\"\nTimeout: 30000 ms\nAuthentication: \"none\"\n"
            "Transport: STDIO\nExecutable: \"/usr/bin/mcp-files\"\nArguments:\n  \"--root\"\n  \"/srv/data\"\n"
            "Working directory: \"(none)\"\nEnvironment names:\n");
  EXPECT_EQ(shown.texts[3], "Approve connection");
  EXPECT_EQ(shown.texts[4], "Cancel");

  // The button is still set to cancel here, yet the outcome is stale_generation and not cancelled:
  // the generation decides the answer before the user's choice can.
  EXPECT_EQ(call("orvane.mcp.approveConnection", serverRef("files", 0)),
            R"({"outcome":"stale_generation","desiredGeneration":"1"})");
  platformState_->config.messageDialogButton = 0;
  EXPECT_EQ(call("orvane.mcp.approveConnection", serverRef("files", 1)),
            R"({"outcome":"saved","desiredGeneration":"2"})");
  ASSERT_TRUE(server(0)->connection_approval);
  // The server now has an approval, so asking again at the current generation is rejected instead
  // of saving a second one.
  EXPECT_EQ(call("orvane.mcp.approveConnection", serverRef("files", 2)),
            R"({"outcome":"rejected","desiredGeneration":"2"})");
  EXPECT_EQ(call("orvane.mcp.setServerEnabled", R"({"serverId":"files","expectedDesiredGeneration":"2","enabled":true})"),
            R"({"outcome":"saved","desiredGeneration":"3"})");

  // The server is still approved, which alone gave "rejected" above. Without dialogs the answer is
  // capability_unavailable instead, so the lack of the capability takes precedence.
  r.capabilities.dialogs = false;
  EXPECT_EQ(call("orvane.mcp.approveConnection", serverRef("files", 3)),
            R"({"outcome":"capability_unavailable","desiredGeneration":"3"})");
}

// The summary is written by a direct call, without a dialog, so that the exact bytes, the use of
// the buffer and the size limit can be checked.
TEST_F(McpCommandTest, TheSummaryEscapesAndListsNamesOnly) {
  Samples samples;
  McpServerRecord s = samples.http("docs", "docs", testing::locator('a'));
  s.display_name = "Say \"hi\"";
  s.auth.kind = "oauth";
  // Without its header the server gets its identity from OAuth alone. The heading "Header names:"
  // is still expected, followed at once by the registration line.
  s.transport.headers.clear();
  McpOAuthState& o = s.auth.oauth.emplace();
  o.status = kOAuthClientRegistrationRequired;
  o.registration.kind = kOpDynamicRegistration;
  std::array<char, 4096> buffer;
  // The result is a view into the caller's buffer, not a copy, so it holds only as long as the
  // buffer is neither reused nor gone.
  auto text = writeMcpConnectionSummary(s, buffer);
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(text->data(), buffer.data());  // written in place
  EXPECT_EQ(*text,
            "Name: \"Say \\\"hi\\\"\"\nProtocol policy: \"modern_only\"\nTimeout: 10000 ms\nAuthentication: \"oauth\"\n"
            "Transport: Streamable HTTP\nEndpoint: \"https://mcp.example.com/mcp\"\nHeader names:\n"
            "OAuth registration: \"dynamic_registration\"\n");
  const std::size_t size = text->size();
  std::array<char, 4096> other;
  // One byte too few is an error, never a shortened summary: a user must not approve a text whose
  // end is cut off. The exact size succeeds, so no spare byte for a terminator is needed.
  EXPECT_EQ(writeMcpConnectionSummary(s, std::span<char>(other.data(), size - 1)).error(), Error::WriteFailed);
  auto exact = writeMcpConnectionSummary(s, std::span<char>(other.data(), size));
  ASSERT_TRUE(exact.has_value());
  EXPECT_EQ(*exact, *text);

  // Every byte that needs it is escaped, at the start, between plain runs and at the end.
  s.display_name = "\\a\tb\x01" "c\r\n\x7f\"";
  // The name's literal is split after \x01 because a hex escape takes in every hex digit that
  // follows, and the c would become part of it. The name has a backslash, a tab, a control byte, a
  // line break, 0x7f and a closing quote.
  text = writeMcpConnectionSummary(s, buffer);
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(text->substr(0, text->find('\n') + 1), "Name: \"\\\\a\\tb\\u0001c\\r\\n\x7f\\\"\"\n");
}

// Follows attempts from start to cancel. While one is open, a second start and a registry commit
// are busy; after its cancel the same id is no longer known and the registry can be changed again.
TEST_F(McpCommandTest, TheAuthorizationFrame) {
  openManagement();
  McpAuthorizationRuntime& r = composeRuntime(false);
  ASSERT_EQ(call("orvane.mcp.createHttpServer",
                 httpCreation("https://127.0.0.1:1/mcp", "oauth", "[]",
                              R"({"kind":"automatic","clientId":null,"tokenEndpointAuthMethod":null})", 0)),
            R"({"outcome":"saved","desiredGeneration":"1"})");
  const std::string id(server(0)->id);
  ASSERT_TRUE(server(0)->auth.oauth);
  // An automatic registration without a client id starts out needing a client. The pre-registered
  // server below already has one and starts at consent instead.
  EXPECT_EQ(server(0)->auth.oauth->status, kOAuthClientRegistrationRequired);

  const std::string started = call("orvane.mcp.authorizeOAuth", serverRef(id, 1));
  // The prefix ends with the nine bytes "mcp-auth-", which belong to the id. The id therefore
  // begins at prefix.size() - 9 and is 25 bytes long, nine plus sixteen drawn ones.
  const std::string prefix = R"({"outcome":"started","operationId":"mcp-auth-)";
  ASSERT_EQ(started.rfind(prefix, 0), 0u) << started;
  const std::string operationId = started.substr(prefix.size() - 9, 25);
  // Rebuilds the reply from its parts, which proves that the id is exactly 25 bytes and that no
  // other member follows it.
  EXPECT_EQ(started, prefix + operationId.substr(9) + "\"}");
  // The page's state must show the same id as the reply, because the page cancels by that id.
  EXPECT_EQ(management_->activeAuthorization.operationId, operationId);
  EXPECT_EQ(management_->activeAuthorization.phase, McpAuthorizationPhase::started);
  ASSERT_NE(r.currentAttempt, nullptr);
  ASSERT_NE(r.currentAttempt->worker, nullptr);

  // From here the page's wakes are counted: a start and a cancel wake it, a busy or rejected
  // answer does not.
  int wakes = 0;
  // The context keeps a pointer to this local, so it must not be used for a wake after the test's
  // body ends.
  context_.wakeContext = &wakes;
  context_.scheduleWorkbenchUiWake = [](void* count) noexcept { ++*static_cast<int*>(count); };
  EXPECT_EQ(call("orvane.mcp.authorizeOAuth", serverRef(id, 1)), R"({"outcome":"busy","operationId":null})");
  EXPECT_EQ(call("orvane.mcp.removeServer", serverRef(id, 1)), R"({"outcome":"busy","desiredGeneration":null})");
  // A cancel must name the open attempt. A well-formed but different id is rejected and the
  // attempt goes on, which the successful cancel below depends on.
  EXPECT_EQ(call("orvane.mcp.cancelAuthorization", R"({"operationId":"mcp-auth-0000000000000000"})"),
            R"({"outcome":"rejected"})");
  EXPECT_EQ(wakes, 0);
  EXPECT_EQ(call("orvane.mcp.cancelAuthorization", R"({"operationId":")" + operationId + "\"}"),
            R"({"outcome":"cancelled"})");
  EXPECT_EQ(wakes, 1);
  EXPECT_FALSE(management_->activeAuthorization.present);
  EXPECT_EQ(r.currentAttempt, nullptr);
  // Cancelling the same id twice is not repeated success: the first cancel closed the attempt, so
  // the second is rejected and wakes nobody.
  EXPECT_EQ(call("orvane.mcp.cancelAuthorization", R"({"operationId":")" + operationId + "\"}"),
            R"({"outcome":"rejected"})");
  EXPECT_EQ(wakes, 1);

  // A pre-registered confidential client cannot start before its secret is captured.
  ASSERT_EQ(call("orvane.mcp.createHttpServer",
                 httpCreation("https://127.0.0.1:1/pre", "oauth", "[]",
                              R"({"kind":"pre_registered","clientId":"c-1","tokenEndpointAuthMethod":"client_secret_post"})",
                              1)),
            R"({"outcome":"saved","desiredGeneration":"2"})");
  const std::string pre(server(1)->id);
  EXPECT_EQ(server(1)->auth.oauth->status, kOAuthConsentRequired);
  // The status alone would let the consent begin, but client_secret_post needs a secret and none
  // is captured, so no attempt is opened and no id is given.
  EXPECT_EQ(call("orvane.mcp.authorizeOAuth", serverRef(pre, 2)), R"({"outcome":"rejected","operationId":null})");
  EXPECT_EQ(call("orvane.mcp.captureSecret", capture(pre, 2, R"({"kind":"oauth_client_secret","name":null})", "cs")),
            R"({"outcome":"saved","desiredGeneration":"3"})");
  ASSERT_TRUE(server(1)->auth.oauth->registration.client_secret_ref);
  // The first capture brings the client credential's revision to 2, which is counted apart from
  // the desired generation, now 3.
  EXPECT_EQ(server(1)->auth.oauth->registration.client_credential_revision, 2u);
  EXPECT_TRUE(stored(*server(1)->auth.oauth->registration.client_secret_ref));
  EXPECT_EQ(call("orvane.mcp.captureSecret", capture(id, 3, R"({"kind":"oauth_client_secret","name":null})", "cs")),
            R"({"outcome":"rejected","desiredGeneration":"3"})");  // a dynamic client has no secret to capture
  // The commands in between may have woken the page too, so the start is measured from here and
  // not from the earlier count of one.
  const int beforeStart = wakes;
  const std::string preStarted = call("orvane.mcp.authorizeOAuth", serverRef(pre, 3));
  ASSERT_EQ(preStarted.rfind(R"({"outcome":"started")", 0), 0u) << preStarted;
  EXPECT_EQ(wakes, beforeStart + 1);
  EXPECT_EQ(call("orvane.mcp.cancelAuthorization",
                 R"({"operationId":")" + std::string(management_->activeAuthorization.operationId.view()) + "\"}"),
            R"({"outcome":"cancelled"})");

  // The generation and the server are both good here, so the capability is the only thing that can
  // refuse the start.
  r.capabilities.browser = false;
  EXPECT_EQ(call("orvane.mcp.authorizeOAuth", serverRef(id, 3)),
            R"({"outcome":"capability_unavailable","operationId":null})");
  r.capabilities.browser = true;
  EXPECT_EQ(call("orvane.mcp.authorizeOAuth", serverRef(id, 0)), R"({"outcome":"stale_generation","operationId":null})");
  // Removal was busy while an attempt was open. That it is saved now also shows that the refused
  // starts above left no attempt behind.
  EXPECT_EQ(call("orvane.mcp.removeServer", serverRef(id, 3)), R"({"outcome":"saved","desiredGeneration":"4"})");
}

// The attempt has two halves: a worker that waits and wakes the owner, and
// runMcpAuthorizationFlow, which the owner calls to take the result and close the attempt. Here
// the test plays the owner.
TEST_F(McpCommandTest, AnAttemptWhoseDiscoveryNeverAnswersEndsAtItsDeadline) {
  openManagement();
  McpAuthorizationRuntime& r = composeRuntime(false);
  // With a timeout of zero the deadline is already reached when the attempt starts, so the test
  // does not have to wait for it.
  r.attemptTimeoutNs = 0;
  ASSERT_EQ(call("orvane.mcp.createHttpServer",
                 httpCreation("https://127.0.0.1:1/mcp", "oauth", "[]",
                              R"({"kind":"automatic","clientId":null,"tokenEndpointAuthMethod":null})", 0)),
            R"({"outcome":"saved","desiredGeneration":"1"})");
  // The wake count is read before the start, since the worker can wake before the next statement
  // runs. Read afterwards, the count could already include that wake and the wait would miss it.
  const std::uint64_t seen = wakes_.seen();
  const std::uint64_t revision = revision_;
  ASSERT_EQ(authorizeMcpServer(r, 1, server(0)->id).code, 0);
  EXPECT_EQ(revision_, revision + 1);  // the attempt is shown
  // The wake only says that there is something to collect. The attempt stays in place until the
  // flow runs on this thread.
  ASSERT_TRUE(wakes_.waitPast(seen));
  EXPECT_TRUE(runMcpAuthorizationFlow(r));
  EXPECT_EQ(r.currentAttempt, nullptr);
  EXPECT_FALSE(management_->activeAuthorization.present);
  EXPECT_FALSE(r.cancelReply);
  // Two changes in all were shown to the page: the attempt's appearance and its end.
  EXPECT_EQ(revision_, revision + 2);
  // The flow returns whether it did anything, so with no attempt left it reports false and changes
  // nothing.
  EXPECT_FALSE(runMcpAuthorizationFlow(r));
}

// The attempt's deadline is read on the table's clock, 300 s on unless a test shortens it;
// without a clock no attempt starts.
TEST_F(McpCommandTest, TheAttemptsDeadlineIsReadOnTheTablesClock) {
  openManagement();
  McpAuthorizationRuntime& r = composeRuntime(false);
  ASSERT_EQ(call("orvane.mcp.createHttpServer",
                 httpCreation("https://127.0.0.1:1/mcp", "oauth", "[]",
                              R"({"kind":"automatic","clientId":null,"tokenEndpointAuthMethod":null})", 0)),
            R"({"outcome":"saved","desiredGeneration":"1"})");
  // A clock whose reading the test sets and whose working it can switch off. The runtime's table
  // reads this object live, so later changes to it take effect without a new table.
  SetClock clock;
  clock.ns = 12'345;
  r.io = clock.io();
  ASSERT_EQ(authorizeMcpServer(r, 1, server(0)->id).code, 0);
  ASSERT_NE(r.currentAttempt, nullptr);
  // The default limit is 300 s, which is 300,000,000,000 ns, added to the reading of 12,345 at the
  // start.
  EXPECT_EQ(r.currentAttempt->deadlineNs, 12'345u + 300'000'000'000u);
  // Copied because the id is read from the attempt itself, which the cancel destroys.
  const std::string first(r.currentAttempt->operationId);
  EXPECT_EQ(cancelMcpAuthorization(r, first), 5);
  EXPECT_EQ(r.currentAttempt, nullptr);

  r.attemptTimeoutNs = 5;
  // The clock is made to fail while the rest of the start remains possible, so code 1 comes from
  // the unreadable time. An attempt without a deadline could otherwise wait forever.
  clock.works = false;
  r.io = clock.io();
  EXPECT_EQ(authorizeMcpServer(r, 1, server(0)->id).code, 1);
  EXPECT_EQ(r.currentAttempt, nullptr);
  EXPECT_FALSE(management_->activeAuthorization.present);

  clock.works = true;
  clock.ns = 12'345;
  const std::uint64_t seen = wakes_.seen();
  ASSERT_EQ(authorizeMcpServer(r, 1, server(0)->id).code, 0);
  ASSERT_NE(r.currentAttempt, nullptr);
  // The shortened limit is added to the same reading: 12,345 + 5 = 12,350.
  EXPECT_EQ(r.currentAttempt->deadlineNs, 12'350u);
  ASSERT_TRUE(wakes_.waitPast(seen));  // long past on the real clock: the attempt ends
  EXPECT_TRUE(runMcpAuthorizationFlow(r));
  EXPECT_EQ(r.currentAttempt, nullptr);
  // The clock is a local and the runtime outlives it, so the table must get the real one back
  // before the clock goes out of scope.
  r.io = posixStoreIo();
}

// Tells whether new tasks may use this tool of this server. It is also false when there is no
// selection at all, so a caller that expects false should first check that a catalog is held.
bool selected(const McpManagementState& m, std::string_view serverId, std::string_view tool) {
  const McpAuthoritySelection& a = m.authority.selection;
  if (a.tag != 0 || a.selection == nullptr) return false;
  return std::any_of(a.selection->pairs.begin(), a.selection->pairs.end(),
                     [&](const McpSelectionPair& p) { return p.serverId == serverId && p.toolName == tool; });
}

// Saving a server starts a rebind that connects it and brings in its tools. A change to the
// allowed tools then only alters the selection and needs no new connection.
TEST_F(McpCommandTest, ASavedServerIsBoundAndItsAllowedToolsReachNewTasks) {
  openManagement();
  McpAuthorizationRuntime& r = composeRuntime(true);
  ASSERT_EQ(call("orvane.mcp.createStdioServer", stdioCreation("0")), R"({"outcome":"saved","desiredGeneration":"1"})");
  ASSERT_NE(r.rebindJob, nullptr);  // the saved registry no longer matched the running one
  EXPECT_EQ(management_->runtimeRebindState, 1);
  // The rebind started by the save is still open until settle() takes its result, so a second one
  // cannot begin.
  EXPECT_EQ(call("orvane.mcp.applyConfiguration", "{}"), R"({"outcome":"busy"})");
  const std::string id(server(0)->id);
  EXPECT_EQ(call("orvane.mcp.setAllowedTools", R"({"serverId":")" + id +
                                                    R"(","expectedDesiredGeneration":"1","toolNames":["read_graph"]})"),
            R"({"outcome":"rejected","desiredGeneration":"1"})");  // no commit while a rebind holds the registry
  settle();
  EXPECT_EQ(management_->runtimeRebindState, 0);
  EXPECT_FALSE(management_->bindingFailed);
  ASSERT_NE(management_->authority.heldCatalog, nullptr);
  const McpBoundCatalog& catalog = *management_->authority.heldCatalog->catalog;
  ASSERT_EQ(catalog.servers.size(), 1u);
  EXPECT_GT(catalog.servers[0].toolCount, 0u);
  // Discovering a tool does not allow it: the server's tools are in the catalog by now, but none
  // reaches a task until it is named in the allowed list.
  EXPECT_FALSE(selected(*management_, id, "read_graph"));

  // The same request as before, still at generation 1, because the refused one used up no
  // generation.
  EXPECT_EQ(call("orvane.mcp.setAllowedTools", R"({"serverId":")" + id +
                                                    R"(","expectedDesiredGeneration":"1","toolNames":["read_graph"]})"),
            R"({"outcome":"saved","desiredGeneration":"2"})");
  EXPECT_EQ(r.rebindJob, nullptr);  // the allowed tools do not change the connection
  EXPECT_TRUE(selected(*management_, id, "read_graph"));

  // An explicit apply starts a rebind even though the connection has not changed since the last
  // one.
  EXPECT_EQ(call("orvane.mcp.applyConfiguration", "{}"), R"({"outcome":"started"})");
  EXPECT_EQ(call("orvane.mcp.applyConfiguration", "{}"), R"({"outcome":"busy"})");
  settle();
  // The selection is made anew against the new catalog, and the allowed tool must still be in it.
  EXPECT_TRUE(selected(*management_, id, "read_graph"));
}

// The test runs in an engine runtime of its own, apart from the bound one, and reports its outcome
// through connectionTest. While it is open, further tests and registry commits are busy.
TEST_F(McpCommandTest, TheConnectionTestConnectsOnlyItsServer) {
  openManagement();
  McpAuthorizationRuntime& r = composeRuntime(true);
  ASSERT_EQ(call("orvane.mcp.createStdioServer", stdioCreation("0")), R"({"outcome":"saved","desiredGeneration":"1"})");
  // The save has started a rebind, and a commit during a rebind is refused, so the next creation
  // has to wait for it.
  settle();
  ASSERT_EQ(call("orvane.mcp.createHttpServer",
                 httpCreation("https://tracker.example.com/mcp", "oauth", "[]",
                              R"({"kind":"automatic","clientId":null,"tokenEndpointAuthMethod":null})", 1)),
            R"({"outcome":"saved","desiredGeneration":"2"})");
  settle();
  const std::string memory(server(0)->id), oauth(server(1)->id);
  // The server has never been signed in to, and the answer says so instead of a plain rejection,
  // so that the page can offer the sign-in.
  EXPECT_EQ(call("orvane.mcp.testConnection", serverRef(oauth, 2)), R"({"outcome":"needs_authentication"})");
  EXPECT_EQ(call("orvane.mcp.testConnection", serverRef(memory, 1)), R"({"outcome":"stale_generation"})");
  EXPECT_EQ(call("orvane.mcp.testConnection", serverRef("mcp-missing", 2)), R"({"outcome":"rejected"})");

  // Only a test that starts wakes the page.
  int wakes = 0;
  context_.wakeContext = &wakes;
  context_.scheduleWorkbenchUiWake = [](void* count) noexcept { ++*static_cast<int*>(count); };
  EXPECT_EQ(call("orvane.mcp.testConnection", serverRef("mcp-missing", 2)), R"({"outcome":"rejected"})");
  EXPECT_EQ(wakes, 0);
  // Taken just before the start, so the checks below count exactly two changes: the test's
  // appearance and its result.
  const std::uint64_t revision = revision_;
  EXPECT_EQ(call("orvane.mcp.testConnection", serverRef(memory, 2)), R"({"outcome":"started"})");
  EXPECT_EQ(wakes, 1);
  EXPECT_EQ(revision_, revision + 1);
  // State 0 is a running test and 1, after settle(), a successful one.
  EXPECT_EQ(management_->connectionTest.state, 0);
  EXPECT_EQ(management_->connectionTest.serverId, memory);
  EXPECT_EQ(openTestHosts_, 1);
  EXPECT_EQ(call("orvane.mcp.testConnection", serverRef(memory, 2)), R"({"outcome":"busy"})");
  EXPECT_EQ(wakes, 1);
  // A commit could change the server under the running test, so it is turned away. It answers busy
  // with a null generation, not stale, although generation 2 is current.
  EXPECT_EQ(call("orvane.mcp.renameServer", R"({"serverId":")" + memory +
                                                 R"(","expectedDesiredGeneration":"2","displayName":"X"})"),
            R"({"outcome":"busy","desiredGeneration":null})");
  settle();
  EXPECT_EQ(r.connectionTest, nullptr);
  EXPECT_EQ(openTestHosts_, 0);  // the test's engine runtime and its child are gone
  EXPECT_EQ(management_->connectionTest.state, 1);
  // The test reached the same server as the bound runtime, so both must have found the same number
  // of tools.
  EXPECT_EQ(management_->connectionTest.toolCount, management_->authority.heldCatalog->catalog->servers[0].toolCount);
  EXPECT_EQ(management_->connectionTest.issueCount, 0u);
  EXPECT_EQ(revision_, revision + 2);

  // This also shows that a finished test no longer blocks commits: the expected generation is
  // still 2, because neither the test nor the refused rename changed it.
  ASSERT_EQ(call("orvane.mcp.setServerEnabled", R"({"serverId":")" + memory +
                                                     R"(","expectedDesiredGeneration":"2","enabled":false})"),
            R"({"outcome":"saved","desiredGeneration":"3"})");
  settle();
  EXPECT_EQ(call("orvane.mcp.testConnection", serverRef(memory, 3)), R"({"outcome":"rejected"})");
}

// A server the test could not connect (off, unapproved, waiting for a sign-in or a new one,
// invalid, or unknown) is refused by its class: the test starts nothing and opens no engine runtime.
TEST_F(McpCommandTest, AServerThatCannotConnectIsRefusedByItsClassAndNoTestStarts) {
  Samples samples;
  // Each record starts from a working sample and is spoiled in one respect, so its refusal can be
  // traced to that respect.
  McpServerRecord off = samples.stdio("off", "off");
  off.enabled = false;
  McpServerRecord unapproved = samples.stdio("unapproved", "unapproved");
  unapproved.connection_approval.reset();
  McpServerRecord reauth = samples.oauth("reauth", "reauth");
  reauth.auth.oauth->status = kOAuthReauthRequired;
  // The grant is removed together with the status change, so that the record does not claim a
  // usable sign-in while asking for a new one.
  reauth.auth.oauth->grant.reset();
  McpServerRecord consent = samples.oauth("consent", "consent");
  consent.auth.oauth->status = kOAuthConsentRequired;
  consent.auth.oauth->consent.reset();
  consent.auth.oauth->grant.reset();
  McpServerRecord broken = samples.stdio("broken", "broken");
  broken.timeout_ms = 0;  // a declaration the classification refuses
  seed(testing::documentOf(1, {off, unapproved, reauth, consent, broken}));
  openManagement();
  McpAuthorizationRuntime& r = composeRuntime(true);
  settle();
  // The invalid record is still loaded. Without this check, "broken" could be rejected merely as
  // an unknown id, like mcp-missing.
  ASSERT_EQ(management_->registry.document.servers.size(), 5u);
  // Only the two servers that a sign-in would help get needs_authentication; the others need a
  // different remedy or do not exist and are rejected.
  const struct {
    std::string_view id, outcome;
  } cases[] = {{"off", "rejected"},
               {"unapproved", "rejected"},
               {"reauth", "needs_authentication"},
               {"consent", "needs_authentication"},
               {"broken", "rejected"},
               {"mcp-missing", "rejected"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(call("orvane.mcp.testConnection", serverRef(c.id, 1)), R"({"outcome":")" + std::string(c.outcome) + "\"}");
    EXPECT_EQ(r.connectionTest, nullptr);
    EXPECT_EQ(openTestHosts_, 0);
    // A refusal leaves no result to display either, so no server appears to have been tested.
    EXPECT_FALSE(management_->connectionTest.present);
  }
}

// With two servers that could connect, the test's own runtime connects only the tested one: its
// catalog holds that server alone, and the test succeeds with its tools.
TEST_F(McpCommandTest, TheConnectionTestOfOneOfTwoReadyServersConnectsOnlyThatOne) {
  // The second server is the one tested, so a runtime that simply took the first would be noticed
  // by the server id.
  openManagement();
  McpAuthorizationRuntime& r = composeRuntime(true);
  ASSERT_EQ(call("orvane.mcp.createStdioServer", stdioCreation("0")), R"({"outcome":"saved","desiredGeneration":"1"})");
  settle();
  // The argument is the expected generation as text: the first creation saw 0, this one sees 1.
  ASSERT_EQ(call("orvane.mcp.createStdioServer", stdioCreation("1")), R"({"outcome":"saved","desiredGeneration":"2"})");
  settle();
  const std::string second(server(1)->id);
  EXPECT_EQ(call("orvane.mcp.testConnection", serverRef(second, 2)), R"({"outcome":"started"})");
  settle();
  EXPECT_EQ(r.connectionTest, nullptr);
  EXPECT_EQ(openTestHosts_, 0);
  EXPECT_EQ(management_->connectionTest.serverId, second);
  EXPECT_EQ(management_->connectionTest.state, 1);
  ASSERT_TRUE(management_->authority.heldCatalog && management_->authority.heldCatalog->catalog);
  EXPECT_GT(management_->connectionTest.toolCount, 0u);
  // The held catalog has both servers and the second is at index 1. The test's count must equal
  // that entry's alone, not the sum of the two.
  EXPECT_EQ(management_->connectionTest.toolCount, management_->authority.heldCatalog->catalog->servers[1].toolCount);
}

// What the runtime asked of its table's entries, in order; each entry then does the real work.
std::vector<std::string> tableCalls;

// Like the other recorders here, it logs the call before doing the work, so the log gives the
// order of entry. The recorders are free functions without a context argument, which is why the
// log sits at namespace scope and each test clears it.
std::optional<Error> beginRebindSeen(McpManagementState& m, std::uint64_t generation) noexcept {
  tableCalls.push_back("begin rebind");
  return beginRuntimeRebind(m, generation);
}
bool installSeen(McpManagementState& m, McpInstalledBinding& binding) noexcept {
  tableCalls.push_back("install binding");
  return installRuntimeBinding(m, binding);
}
void finishRebindSeen(McpManagementState& m, std::uint64_t generation) noexcept {
  tableCalls.push_back("finish rebind");
  finishRuntimeRebind(m, generation);
}
std::optional<Error> beginTestSeen(McpManagementState& m, std::string_view id) noexcept {
  tableCalls.push_back("begin test");
  return beginConnectionTest(m, id);
}
// The result comes through this call as plain values, so the recorder passes all of them on; the
// test afterwards still reads a real state from the coordinator.
void finishTestSeen(McpManagementState& m, std::string_view id, bool failed, std::uint32_t tools, std::uint32_t issues,
                    McpServerFailureView failure) noexcept {
  tableCalls.push_back("finish test");
  finishConnectionTest(m, id, failed, tools, issues, failure);
}
McpAttemptBegin beginAttemptSeen(McpManagementState& m, std::uint64_t expected, std::string_view id,
                                 std::pmr::memory_resource* memory) noexcept {
  tableCalls.push_back("begin attempt");
  return beginAuthorizationAttempt(m, expected, id, memory);
}
// The move to the ended phase gets its own entry, because the cancel test must see it come before
// the abandon.
bool advanceSeen(McpManagementState& m, std::string_view operationId, McpAuthorizationPhase phase) noexcept {
  tableCalls.push_back(phase == McpAuthorizationPhase::ended ? "advance ended" : "advance");
  return advanceAttemptPhase(m, operationId, phase);
}
bool abandonSeen(McpManagementState& m, std::string_view operationId) noexcept {
  tableCalls.push_back("abandon");
  return abandonAuthorizationAttempt(m, operationId);
}

// The rebind, the connection test and the attempt with its cancel reach the coordinator only
// through the runtime's table: entries the test puts in are the ones called.
TEST_F(McpCommandTest, TheJobsReachTheCoordinatorThroughTheRuntimesTable) {
  openManagement();
  McpAuthorizationRuntime& r = composeRuntime(true);
  tableCalls.clear();
  // The entries are replaced after the runtime is composed and before the first save, since that
  // save already starts a rebind.
  r.beginRuntimeRebind = beginRebindSeen;
  r.installRuntimeBinding = installSeen;
  r.finishRuntimeRebind = finishRebindSeen;
  r.beginConnectionTest = beginTestSeen;
  r.finishConnectionTest = finishTestSeen;
  r.beginAuthorizationAttempt = beginAttemptSeen;
  r.advanceAttemptPhase = advanceSeen;
  r.abandonAuthorizationAttempt = abandonSeen;
  ASSERT_EQ(call("orvane.mcp.createStdioServer", stdioCreation("0")), R"({"outcome":"saved","desiredGeneration":"1"})");
  settle();
  // A rebind that succeeds is closed by installing its binding. "finish rebind" must not appear as
  // well.
  EXPECT_EQ(tableCalls, (std::vector<std::string>{"begin rebind", "install binding"}));
  ASSERT_NE(management_->authority.heldCatalog, nullptr);

  tableCalls.clear();
  const std::string memory(server(0)->id);
  EXPECT_EQ(call("orvane.mcp.testConnection", serverRef(memory, 1)), R"({"outcome":"started"})");
  settle();
  EXPECT_EQ(tableCalls, (std::vector<std::string>{"begin test", "finish test"}));
  EXPECT_EQ(management_->connectionTest.state, 1);

  ASSERT_EQ(call("orvane.mcp.createHttpServer",
                 httpCreation("https://127.0.0.1:1/mcp", "oauth", "[]",
                              R"({"kind":"automatic","clientId":null,"tokenEndpointAuthMethod":null})", 1)),
            R"({"outcome":"saved","desiredGeneration":"2"})");
  // The new server's save has started a rebind of its own. It must end before the log is cleared,
  // or its calls would mix with those of the attempt.
  settle();
  tableCalls.clear();
  const std::string started = call("orvane.mcp.authorizeOAuth", serverRef(server(1)->id, 2));
  ASSERT_EQ(started.rfind(R"({"outcome":"started")", 0), 0u) << started;
  EXPECT_EQ(tableCalls, (std::vector<std::string>{"begin attempt"}));
  // The id is copied first, because the cancel clears the active authorization it is read from.
  const std::string operationId(management_->activeAuthorization.operationId.view());
  (void)call("orvane.mcp.cancelAuthorization", R"({"operationId":")" + operationId + "\"}");
  EXPECT_FALSE(management_->activeAuthorization.present);
  // The exact number is left open: what matters is that the attempt is marked as ended right after
  // its beginning and that the abandon is the last call.
  ASSERT_GE(tableCalls.size(), 3u);
  EXPECT_EQ(tableCalls[1], "advance ended");
  EXPECT_EQ(tableCalls.back(), "abandon");
}

// Follows a captured secret all the way to the wire: the peer records real requests, and each must
// carry the header. The value must not stay behind in the summary the coordinator keeps.
TEST_F(McpCommandTest, TheBoundHttpServerReceivesTheCapturedHeader) {
  McpHttpPeer peer{std::string(kOneToolScript)};
  openManagement();
  composeRuntime(true);
  std::string creation = httpCreation(peer.url(), "static", R"(["X-Api-Key"])", "", 0);
  // The replacement is nine bytes long because "automatic" is, and it hits the negotiation policy,
  // the first place where the word occurs in this payload.
  creation.replace(creation.find("automatic"), 9, "compat_only");  // the peer speaks initialize only
  ASSERT_EQ(call("orvane.mcp.createHttpServer", creation),
            R"({"outcome":"saved","desiredGeneration":"1"})");
  settle();
  EXPECT_TRUE(peer.requests().empty());  // without its secret the server is not connected
  const std::string id(server(0)->id);
  // The capture completes the connection's settings and its save starts the rebind that finally
  // contacts the peer.
  ASSERT_EQ(call("orvane.mcp.captureSecret", capture(id, 1, R"({"kind":"http_header","name":"X-Api-Key"})", "k-123")),
            R"({"outcome":"saved","desiredGeneration":"2"})");
  settle();
  const auto requests = peer.requests();
  // Without this check the loop below would pass on an empty list and prove nothing.
  ASSERT_FALSE(requests.empty());
  for (const auto& request : requests) {
    bool sent = false;
    // Each request is checked by itself, so a header sent only with initialize and left out of
    // tools/list would fail the test.
    for (const auto& [name, value] : request.headers) sent = sent || (name == "X-Api-Key" && value == "k-123");
    EXPECT_TRUE(sent);
  }
  EXPECT_FALSE(management_->bindingFailed);
  EXPECT_EQ(management_->runtimeRebindState, 0);
  ASSERT_NE(management_->authority.heldCatalog, nullptr);
  EXPECT_EQ(management_->authority.heldCatalog->catalog->servers.size(), 1u);
  // The header's value lives on in the transport only: the summary the coordinator keeps holds
  // the server as ready and no resolved secret, after the rebind and after a connection test.
  ASSERT_EQ(management_->summary.states.size(), 1u);
  EXPECT_EQ(management_->summary.states[0].state, 0);
  // A resolved secret is needed only while a connection is built. Keeping it in the summary would
  // leave a plain copy in long-lived state.
  EXPECT_TRUE(management_->summary.resolved.empty());
  EXPECT_EQ(call("orvane.mcp.testConnection", serverRef(id, 2)), R"({"outcome":"started"})");
  settle();
  EXPECT_EQ(management_->connectionTest.state, 1);
  EXPECT_TRUE(management_->summary.resolved.empty());
  // The rebind reads the secret through the table's credential store: with one that cannot
  // read, no server is usable and nothing is sent; with the coordinator's the rebind starts.
  McpAuthorizationRuntime& r = *runtimeRecord_;
  const McpCredentialStore unreadable;
  // The runtime keeps a pointer to this local store, so the coordinator's store must be put back
  // before the test ends.
  r.credentialStore = &unreadable;
  // Counted when all earlier jobs have settled, so any request that the failed apply might cause
  // would show as a difference.
  const std::size_t sent = peer.requests().size();
  EXPECT_EQ(call("orvane.mcp.applyConfiguration", "{}"), R"({"outcome":"unavailable"})");
  settle();
  EXPECT_EQ(peer.requests().size(), sent);
  r.credentialStore = &management_->credentialStore;
  EXPECT_EQ(call("orvane.mcp.applyConfiguration", "{}"), R"({"outcome":"started"})");
  settle();
  // The summary made at start-up from the stored registry keeps none either.
  context_.commands = {};
  // The reference r ends with this record and must not be used from here on. The commands are
  // emptied first, so that none is left to reach a runtime that no longer exists.
  runtimeRecord_.reset();
  openManagement();
  // The summary has been built anew from the stored registry: the server is ready because its
  // locator still finds a value, but the value itself is not kept.
  ASSERT_EQ(management_->summary.states.size(), 1u);
  EXPECT_EQ(management_->summary.states[0].state, 0);
  EXPECT_TRUE(management_->summary.resolved.empty());
}

// Stopping must end the work in hand and not just refuse new work, since a worker left running
// would use state that its owner is about to destroy.
TEST_F(McpCommandTest, ShutdownJoinsARunningTestAndAWaitingAttempt) {
  openManagement();
  McpAuthorizationRuntime& r = composeRuntime(true);
  ASSERT_EQ(call("orvane.mcp.createStdioServer", stdioCreation("0")), R"({"outcome":"saved","desiredGeneration":"1"})");
  settle();
  // There is deliberately no settle() after this start, so that the stop meets an open test.
  ASSERT_EQ(call("orvane.mcp.testConnection", serverRef(server(0)->id, 1)), R"({"outcome":"started"})");
  stopMcpAuthorizationRuntime(r);
  EXPECT_EQ(r.connectionTest, nullptr);
  EXPECT_EQ(openTestHosts_, 0);
  // The test may finish by itself before the stop reaches it, so either result is accepted. It
  // must only not remain shown as running.
  EXPECT_NE(management_->connectionTest.state, 0);
  stopMcpAuthorizationRuntime(r);  // the second stop does nothing
  EXPECT_EQ(call("orvane.mcp.applyConfiguration", "{}"), R"({"outcome":"unavailable"})");

  // Reopening reads the stored registry, which has the first server at generation 1. The creation
  // below therefore expects 1, and its server is at index 1.
  openManagement();
  McpAuthorizationRuntime& second = composeRuntime(false);
  ASSERT_EQ(call("orvane.mcp.createHttpServer",
                 httpCreation("https://127.0.0.1:1/mcp", "oauth", "[]",
                              R"({"kind":"automatic","clientId":null,"tokenEndpointAuthMethod":null})", 1)),
            R"({"outcome":"saved","desiredGeneration":"2"})");
  ASSERT_EQ(authorizeMcpServer(second, 2, server(1)->id).code, 0);
  stopMcpAuthorizationRuntime(second);
  EXPECT_EQ(second.currentAttempt, nullptr);
  EXPECT_FALSE(management_->activeAuthorization.present);
  // The commands stay registered after the stop and still answer; the start is rejected with no
  // id, and no attempt opens.
  EXPECT_EQ(call("orvane.mcp.authorizeOAuth", serverRef(server(1)->id, 2)), R"({"outcome":"rejected","operationId":null})");
}

// A begin that hands back an operation id of idLength bytes, recorded as the active one too.
std::size_t idLength = 0;
// Stretches the id in the attempt's description and in the active record alike, since the two must
// agree. The resize pads with x; at 25, the length of a drawn id, it changes nothing. A begin that
// did not start is passed on untouched.
McpAttemptBegin beginWithLongId(McpManagementState& m, std::uint64_t expected, std::string_view id,
                                std::pmr::memory_resource* memory) noexcept {
  McpAttemptBegin begun = beginAuthorizationAttempt(m, expected, id, memory);
  if (begun.started) {
    begun.description.operationId.resize(idLength, 'x');
    m.activeAuthorization.operationId.assign(begun.description.operationId);
  }
  return begun;
}

// The answer holds the operation id in its own bytes: an id that fits is the reply's as it was
// drawn, one byte more abandons the attempt, nothing left open.
TEST_F(McpCommandTest, TheAnswersOperationIdIsTheAttemptsUpToTheAnswersCapacity) {
  openManagement();
  McpAuthorizationRuntime& r = composeRuntime(false);
  ASSERT_EQ(call("orvane.mcp.createHttpServer",
                 httpCreation("https://127.0.0.1:1/mcp", "oauth", "[]",
                              R"({"kind":"automatic","clientId":null,"tokenEndpointAuthMethod":null})", 0)),
            R"({"outcome":"saved","desiredGeneration":"1"})");
  r.beginAuthorizationAttempt = beginWithLongId;
  // The two lengths are that of an ordinary id and the largest that the answer can hold.
  for (const std::size_t length : {std::size_t{25}, McpOperationIdText::kCapacity}) {
    SCOPED_TRACE(length);
    idLength = length;
    const std::string reply = call("orvane.mcp.authorizeOAuth", serverRef(server(0)->id, 1));
    ASSERT_TRUE(management_->activeAuthorization.present);
    const std::string id(management_->activeAuthorization.operationId.view());
    EXPECT_EQ(id.size(), length);
    EXPECT_EQ(reply, R"({"outcome":"started","operationId":")" + id + R"("})");
    ASSERT_NE(r.currentAttempt, nullptr);
    // Closes the attempt so that the next round can begin one; otherwise its start would be busy.
    cancelMcpAuthorizationAttempt(r);
    ASSERT_FALSE(management_->activeAuthorization.present);
  }
  idLength = McpOperationIdText::kCapacity + 1;
  // Called directly, because the router's reply would not show the error code. The attempt has
  // begun by the time its id proves too long, so the runtime must undo the beginning as well as
  // report InvalidState.
  const McpAuthorizeAnswer over = authorizeMcpServer(r, 1, server(0)->id);
  EXPECT_EQ(over.error, Error::InvalidState);
  EXPECT_TRUE(over.operationId.empty());
  EXPECT_EQ(r.currentAttempt, nullptr);
  EXPECT_FALSE(management_->activeAuthorization.present);
}

// An id is used to match a cancel to its attempt, so a shortened one would be worse than none: it
// would name an attempt that does not exist.
TEST(McpOperationIdTextTest, HoldsAnIdThatFitsAndNeverACutOne) {
  McpOperationIdText text;
  const std::string full(McpOperationIdText::kCapacity, 'a');
  EXPECT_TRUE(text.assign(full));
  EXPECT_EQ(text.view(), full);
  // The refused assignment also drops the earlier content, so a caller that ignores the result
  // finds an empty id, not an old one. The text can be assigned again afterwards.
  EXPECT_FALSE(text.assign(full + "b"));
  EXPECT_TRUE(text.empty());
  EXPECT_TRUE(text.assign("mcp-auth-0123456789abcdef"));
  EXPECT_EQ(text.view(), "mcp-auth-0123456789abcdef");
}

}  // namespace
}  // namespace app::mcp
