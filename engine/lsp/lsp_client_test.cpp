/*
 * Drives a language server client against a scripted fake server and checks both ends: the exact
 * bodies the server received and what the client returned or stored. Fixture tests share one
 * pattern: startFake sets what the fake does per method, acquiring a client starts the server and
 * performs the initialize handshake, and the test then sends requests or document syncs. Because
 * the handshake uses request id 1, the first request a test sends on a new client carries id 2.
 * Publications arrive on the reader thread, so tests wait for a generation, a version or a log
 * entry before they look at results. The last test needs no fixture and runs a real shell through
 * the spawn function alone.
 */
#include "engine/lsp/lsp_client.h"

#include <unistd.h>

#include <string>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "engine/lsp/lsp_fixture_test.h"
#include "engine/lsp/lsp_requests.h"
#include "tests/support/matchers.h"
#include "tests/support/scoped_env.h"

namespace engine::lsp {
namespace {

using testing_lsp::jsonString;
using testing_lsp::LspFixture;
using testing_lsp::waitUntil;
using testing_support::FakeLanguageServer;
using testing_support::FakeServerLog;

// Adds to the shared fixture a way to read the log of a single server. It suits only tests that
// have exactly one server log, since the wait's condition also requires that count.
class LspClientTest : public LspFixture {
 protected:
  // The one server's log once it holds at least n bodies.
  FakeServerLog logWith(std::size_t n) {
    // The condition is "at least n", so the log read afterwards may hold more bodies than asked
    // for. With no log at all an empty one is returned, which is why callers assert the number of
    // bodies before indexing them.
    fake_->waitFor(fmt::format("{} bodies", n), [n](const std::vector<FakeServerLog>& logs) {
      return logs.size() == 1 && logs[0].bodies.size() >= n;
    });
    const auto logs = fake_->logs();
    return logs.empty() ? FakeServerLog{} : logs[0];
  }
};

TEST_F(LspClientTest, TheServerReceivesTheInitializeParametersByteForByte) {
  // The variable has to be in the engine's environment before the server is started, because the
  // child's environment is built from it at that point. Set later, it could not show that the key
  // is filtered out.
  testing_support::ScopedEnv secret("QUARNIKS_KG_API_KEY", "kg-secret");
  startFake();
  LspClient* client = acquireKls();
  ASSERT_NE(client, nullptr);
  const FakeServerLog log = logWith(2);
  ASSERT_GE(log.bodies.size(), 2u);
  // The comparison is on text, so the order of the keys counts as well as their values. The
  // doubled braces are fmt escapes for single ones. The process id is the test's own, as the
  // engine runs inside the test process.
  EXPECT_EQ(log.bodies[0],
            fmt::format(R"({{"jsonrpc":"2.0","id":1,"method":"initialize","params":{{"processId":{},)"
                        R"("rootUri":"file://{}","capabilities":{{"textDocument":{{"publishDiagnostics":)"
                        R"({{"relatedInformation":false}},"documentSymbol":{{"hierarchicalDocumentSymbolSupport":)"
                        R"(true}}}},"general":{{"positionEncodings":["utf-16"]}}}},"workspaceFolders":null}}}})",
                        ::getpid(), repo_));
  EXPECT_EQ(log.bodies[1], R"({"jsonrpc":"2.0","method":"initialized","params":{}})");
  EXPECT_EQ(log.pid, client->pid());
  EXPECT_TRUE(log.args.empty());
  EXPECT_FALSE(log.sawKgKey);  // the engine's credentials stay with the engine
}

TEST_F(LspClientTest, AcceptsLowerCaseAndContentTypeHeaders) {
  // One answer spells the length header in lower case, the other puts a Content-Type line before
  // it. Both must be framed correctly, or the reader would end and the requests would fail.
  startFake(R"({"on": {
    "textDocument/documentSymbol": [{"respond": [1], "header_name": "content-length"}],
    "textDocument/hover": [{"respond": [2],
                            "headers_before": ["Content-Type: application/vscode-jsonrpc; charset=utf-8"]}]}})");
  LspClient* client = acquireKls();
  ASSERT_NE(client, nullptr);
  // The whole response body comes back, envelope included, not just its result; callers take it
  // apart themselves.
  EXPECT_THAT(sendLspRequest(*client, "textDocument/documentSymbol", "{}", 10000),
              IsOkAndHolds(std::string(R"({"jsonrpc":"2.0","id":2,"result":[1]})")));
  EXPECT_THAT(sendLspRequest(*client, "textDocument/hover", std::nullopt, 10000),
              IsOkAndHolds(std::string(R"({"jsonrpc":"2.0","id":3,"result":[2]})")));
  // An error answer is an answer; one for an id nobody waits for is dropped.
  startFake(R"({"on": {"a": [{"send": {"jsonrpc": "2.0", "id": 99, "result": "stray"}},
                             {"respond_error": {"code": -32600, "message": "no"}}]}})");
  client = acquireKls();
  ASSERT_NE(client, nullptr);
  // The stray answer with id 99 arrives first and must not fill the slot of request 2. The
  // server's error object is returned as a value; the Error side is left for failures of the
  // transport, such as a timeout. The id is 2 again because this client is new and counts its own
  // requests.
  EXPECT_THAT(sendLspRequest(*client, "a", std::nullopt, 10000),
              IsOkAndHolds(std::string(R"({"jsonrpc":"2.0","id":2,"error":{"code":-32600,"message":"no"}})")));
}

TEST_F(LspClientTest, EveryServerRequestWithAnIntegerIdIsRefused) {
  // The script hangs on the "initialized" notification, so acquiring the client is enough to
  // trigger both server requests. The one with the string id is sent first on purpose: the single
  // reader thread takes messages in order, so once the refusal of 7 is logged, an answer to "s"
  // would be in the log already.
  startFake(R"({"on": {"initialized": [
    {"send": {"jsonrpc": "2.0", "id": "s", "method": "workspace/configuration", "params": {}}},
    {"send": {"jsonrpc": "2.0", "id": 7, "method": "client/registerCapability", "params": {}}}]}})");
  ASSERT_NE(acquireKls(), nullptr);
  const std::string refusal = R"({"jsonrpc":"2.0","id":7,"error":{"code":-32601,"message":"method not found"}})";
  fake_->waitFor("the refusal of request 7", [&](const std::vector<FakeServerLog>& logs) {
    return logs.size() == 1 && FakeLanguageServer::received(logs[0], refusal);
  });
  // The request with a string id came first and got nothing.
  const std::vector<FakeServerLog> logs = fake_->logs();
  ASSERT_EQ(logs.size(), 1u);
  for (const std::string& body : logs[0].bodies) EXPECT_EQ(body.find(R"("id":"s")"), std::string::npos);
}

TEST_F(LspClientTest, ABrokenOrEndedStreamEndsTheReaderAndWakesTheWaiter) {
  struct Case {
    const char* name;
    const char* actions;
  };
  // Three ways to lose the stream: a header that never ends, a length one byte over the limit (64
  // MiB is 67108864), and end of file. In the first two the output need not close, so the client
  // has to give up on the framing by itself.
  const Case cases[] = {
      {"9000 bytes without a blank line", R"([{"raw_repeat": {"text": "x", "count": 9000}}, {"no_reply": true}])"},
      {"a length above 64 MiB", R"([{"raw": "Content-Length: 67108865\r\n\r\n"}, {"no_reply": true}])"},
      {"the server exits", R"([{"exit": 3}])"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    startFake(fmt::format(R"({{"on": {{"textDocument/documentSymbol": {}}}}})", c.actions));
    LspClient* client = acquireKls();
    ASSERT_NE(client, nullptr);
    // Ten minutes: only the reader's end can make this return within the test's time.
    EXPECT_THAT(sendLspRequest(*client, "textDocument/documentSymbol", "{}", 600000),
                ErrorIs(Error::Timeout));
    // The request above reports Timeout although its ten minutes have not passed, so that error
    // alone does not tell a dead server from a slow one. running() does.
    EXPECT_FALSE(client->running());
    // The dead client stays registered, and later requests fail at once.
    EXPECT_EQ(acquireKls(), client);
    // Two errors are accepted because the outcome depends on how far the request gets: writing to
    // a server that has gone gives WriteFailed, while a request with no reader left to answer it
    // ends as Timeout.
    EXPECT_THAT(sendLspRequest(*client, "x", std::nullopt, 600000),
                ::testing::AnyOf(ErrorIs(Error::Timeout), ErrorIs(Error::WriteFailed)));
  }
}

TEST_F(LspClientTest, SyncsSendTheWholeTextWithVersions0Then1Then2) {
  startFake();
  LspClient* client = acquireKls();
  ASSERT_NE(client, nullptr);
  const std::string path = repo_ + "/src/a.kiln";
  const std::string_view texts[] = {"one\n", "two \"2\"", "three"};
  // The counter is both the index of the text and the version expected for it: the open takes
  // version 0, each changed text the next number. The generation stays 0 throughout, as this fake
  // has no script and publishes nothing.
  for (std::uint64_t version = 0; version < 3; ++version) {
    const auto mark = syncLspDocument(*client, path, texts[version]);
    ASSERT_THAT(mark, IsOk());
    EXPECT_EQ(mark->generation, 0u);
    EXPECT_EQ(mark->version, version);
    EXPECT_TRUE(mark->sent);
  }
  // The text the server holds is not sent again: the mark names the version it has.
  const auto again = syncLspDocument(*client, path, "three");
  ASSERT_THAT(again, IsOk());
  // Only the digest of the latest text is kept per document, so "three" matches and is skipped,
  // while "one\n" below differs from it and is sent. The skipped sync uses up no version number,
  // so that next one is 3.
  EXPECT_FALSE(again->sent);
  EXPECT_EQ(again->version, 2u);
  // An earlier text is a change like any other.
  const auto back = syncLspDocument(*client, path, "one\n");
  ASSERT_THAT(back, IsOk());
  EXPECT_TRUE(back->sent);
  EXPECT_EQ(back->version, 3u);
  // Six bodies are the two of the handshake, one didOpen and three didChange. Had the repeated
  // text been sent, it would stand at index 5 in place of version 3.
  const FakeServerLog log = logWith(6);
  ASSERT_EQ(log.bodies.size(), 6u);
  const std::string uri = jsonString(fileUriFromPath(path));
  EXPECT_EQ(log.bodies[2], R"({"jsonrpc":"2.0","method":"textDocument/didOpen","params":{"textDocument":{"uri":)" +
                               uri + R"(,"languageId":"kiln","version":0,"text":"one\n"}}})");
  // A content change without a range replaces the whole document, so the server never depends on
  // positions computed against an earlier text. The quotes in the text also check the JSON
  // escaping.
  EXPECT_EQ(log.bodies[3], R"({"jsonrpc":"2.0","method":"textDocument/didChange","params":{"textDocument":{"uri":)" +
                               uri + R"(,"version":1},"contentChanges":[{"text":"two \"2\""}]}})");
  EXPECT_EQ(log.bodies[4], R"({"jsonrpc":"2.0","method":"textDocument/didChange","params":{"textDocument":{"uri":)" +
                               uri + R"(,"version":2},"contentChanges":[{"text":"three"}]}})");
  EXPECT_EQ(log.bodies[5], R"({"jsonrpc":"2.0","method":"textDocument/didChange","params":{"textDocument":{"uri":)" +
                               uri + R"(,"version":3},"contentChanges":[{"text":"one\n"}]}})");
}

TEST_F(LspClientTest, StoresPublishedDiagnosticsUnderTheDecodedPath) {
  // A folder with a space: the server publishes under the percent-encoded URI.
  const std::string root = dir_.file("a b");
  std::filesystem::create_directories(root + "/.git");
  const std::string path = root + "/src/a.kiln";
  const std::string uri = jsonString(fileUriFromPath(path));
  // Guards the test itself: if the URI were not percent-encoded, finding the diagnostics by plain
  // path would say nothing about decoding.
  ASSERT_NE(uri.find("a%20b"), std::string::npos);
  // The publication on open carries version 0 and the one on change carries none, so both forms of
  // the stored version are seen. The diagnostics range from complete to malformed; the expectation
  // below shows what becomes of each.
  startFake(R"({"on": {"textDocument/didOpen": [{"send": {"jsonrpc": "2.0",
      "method": "textDocument/publishDiagnostics", "params": {"uri": )" + uri + R"(, "version": 0,
      "diagnostics": [
        {"range": {"start": {"line": 3, "character": 13}, "end": {"line": 3, "character": 14}},
         "severity": 1, "code": "undeclared_var_use", "source": "clang",
         "message": "Use of undeclared identifier 'c'"},
        {"range": {"start": {"line": 0, "character": 2}}, "severity": 0, "code": 42, "message": "m"},
        {"message": "no range"},
        {"range": {"start": {"line": -1, "character": 1.5}, "end": {"line": 4294967296}}, "severity": 7},
        {"range": {"start": {"line": 5, "character": 0}, "end": {"line": 7, "character": 1}}, "severity": 2,
         "message": "spans lines"}]}}}],
    "textDocument/didChange": [{"send": {"jsonrpc": "2.0", "method": "textDocument/publishDiagnostics",
      "params": {"uri": )" + uri + R"(, "diagnostics": []}}}]}})");
  LspClient* client = acquireLspClient(*manager_, testing_lsp::serverRow("kls"), root);
  ASSERT_NE(client, nullptr);
  auto mark = syncLspDocument(*client, path, "x");
  ASSERT_THAT(mark, IsOk());
  EXPECT_EQ(mark->generation, 0u);
  // The mark's generation was taken before the text was sent, so a publication that arrives before
  // this call still counts as later than 0 and cannot be missed.
  EXPECT_EQ(client->waitForDiagnosticsAfter(0, 10000), 1u);
  auto stored = client->storedDiagnostics(path);
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(stored->version, 0);
  // Five diagnostics go in and four come out: the one without a range is dropped. A missing end
  // takes the start, so 0:2 becomes 0:2 to 0:2. Positions that are negative, fractional or too
  // large for 32 bits (4294967296) become 0. A severity outside 1 to 4, here 0 and 7, becomes 4,
  // and the numeric code 42 is stored as empty.
  EXPECT_THAT(stored->diagnostics,
              ::testing::ElementsAre(LspDiagnostic{"Use of undeclared identifier 'c'", "undeclared_var_use",
                                                   "clang", 3, 13, 3, 14, 1},
                                     LspDiagnostic{"m", "", "", 0, 2, 0, 2, 4},
                                     LspDiagnostic{"", "", "", 0, 0, 0, 0, 4},
                                     LspDiagnostic{"spans lines", "", "", 5, 0, 7, 1, 2}));
  EXPECT_FALSE(client->storedDiagnostics(fileUriFromPath(path).substr(7)).has_value());  // encoded

  // The next publication replaces the list, also by an empty one.
  mark = syncLspDocument(*client, path, "y");
  ASSERT_THAT(mark, IsOk());
  EXPECT_EQ(mark->generation, 1u);
  EXPECT_EQ(client->waitForDiagnosticsAfter(1, 10000), 2u);
  stored = client->storedDiagnostics(path);
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(stored->version, -1);
  EXPECT_TRUE(stored->diagnostics.empty());
}

TEST_F(LspClientTest, ATypescriptServersFirstPublicationIsStoredButNotCounted) {
  const std::string path = repo_ + "/src/x.ts";
  const std::string publish = R"([{"send": {"jsonrpc": "2.0", "method": "textDocument/publishDiagnostics",
      "params": {"uri": )" + jsonString(fileUriFromPath(path)) + R"(, "diagnostics": []}}}])";
  startFake(R"({"on": {"textDocument/didOpen": )" + publish + R"(, "textDocument/didChange": )" + publish + "}}");
  fake_->alsoInstallAs("typescript-language-server");
  LspClient* client = acquireLspClient(*manager_, testing_lsp::serverRow("typescript"), repo_);
  ASSERT_NE(client, nullptr);
  EXPECT_THAT(syncLspDocument(*client, path, "let a = 1;"), IsOk());
  // This polls the store because the generation does not move for an uncounted publication;
  // waiting on the generation here would run to its deadline.
  waitUntil("the first publication", [&] { return client->storedDiagnostics(path).has_value(); });
  EXPECT_EQ(client->diagnosticsGeneration(), 0u);
  const auto mark = syncLspDocument(*client, path, "let a = 2;");
  ASSERT_THAT(mark, IsOk());
  // Still 0 although a publication is stored. The one that follows this change is counted and
  // brings the generation to 1.
  EXPECT_EQ(mark->generation, 0u);
  EXPECT_EQ(client->waitForDiagnosticsAfter(0, 10000), 1u);
}

// The publication for the version just sent ends the wait; one for another file, or for an
// older version of the document, does not. The fake answers each change with the publications
// of its script, a short pause between them.
TEST_F(LspClientTest, TheWaitEndsOnThePublicationForTheVersionSent) {
  const std::string path = repo_ + "/src/a.kiln";
  const std::string other = repo_ + "/src/b.kiln";
  // Builds one script action. Without a version the field is left out altogether, which the client
  // reports as -1.
  const auto publish = [](const std::string& file, std::optional<int> version) {
    return R"({"send": {"jsonrpc": "2.0", "method": "textDocument/publishDiagnostics", "params": {"uri": )" +
           jsonString(fileUriFromPath(file)) +
           (version ? fmt::format(R"(, "version": {})", *version) : std::string()) +
           R"(, "diagnostics": []}}})";
  };
  struct Case {
    std::string_view name;
    std::string onChange;  // the actions after the change to version 1
    DiagnosticsWaitEnd end;
    std::int64_t publishedVersion;
  };
  // The awaited version is 1. Version 4 ends the wait because later ones are accepted too. In the
  // two cases with a delay the first publication wakes the waiter, which must go back to waiting;
  // the older one would show up as publishedVersion 0 if it were taken.
  const Case cases[] = {
      {"the version sent", publish(path, 1), DiagnosticsWaitEnd::Published, 1},
      {"a later version", publish(path, 4), DiagnosticsWaitEnd::Published, 4},
      {"another file first", publish(other, 1) + R"(, {"delay_ms": 100}, )" + publish(path, 1),
       DiagnosticsWaitEnd::Published, 1},
      {"an older version first", publish(path, 0) + R"(, {"delay_ms": 100}, )" + publish(path, 1),
       DiagnosticsWaitEnd::Published, 1},
      {"a server without versions", publish(path, std::nullopt), DiagnosticsWaitEnd::Published, -1},
      {"the server exits", R"({"exit": 0})", DiagnosticsWaitEnd::ServerGone, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    startFake(R"({"on": {"textDocument/didOpen": [)" + publish(path, 0) +
              R"(], "textDocument/didChange": [)" + c.onChange + "]}}");
    LspClient* client = acquireKls();
    ASSERT_NE(client, nullptr);
    auto mark = syncLspDocument(*client, path, "v0");
    ASSERT_THAT(mark, IsOk());
    // Waiting here means version 0 is stored and counted before the next sync, whose mark then has
    // generation 1. The second wait therefore starts with an outdated publication in the store and
    // must not accept it.
    EXPECT_EQ(client->waitForDocumentDiagnostics(path, *mark, 600000).end, DiagnosticsWaitEnd::Published);
    mark = syncLspDocument(*client, path, "v1");
    ASSERT_THAT(mark, IsOk());
    // Ten minutes: only the awaited event can end the wait within the test's time.
    const DiagnosticsWaitResult waited = client->waitForDocumentDiagnostics(path, *mark, 600000);
    EXPECT_EQ(waited.end, c.end);
    EXPECT_EQ(waited.publishedVersion, c.publishedVersion);
    // The checks below need a publication stored for the second text, which the exit case never
    // gets.
    if (c.end != DiagnosticsWaitEnd::Published) continue;
    // The same text again: nothing is sent and the stored publication answers at once.
    const auto again = syncLspDocument(*client, path, "v1");
    ASSERT_THAT(again, IsOk());
    EXPECT_FALSE(again->sent);
    // This relies on the repeated mark keeping the generation of the sync that sent the text.
    // Without versions the stored publication has generation 2 and the mark 1, so it counts as
    // later; a mark taken now would be 2 and the wait would run its ten minutes.
    EXPECT_EQ(client->waitForDocumentDiagnostics(path, *again, 600000).end, DiagnosticsWaitEnd::Published);
  }
}

// Nothing ends the wait of a server that never publishes but the deadline (or the stop check).
TEST_F(LspClientTest, ASilentServersWaitEndsAtTheDeadline) {
  startFake();
  LspClient* client = acquireKls();
  ASSERT_NE(client, nullptr);
  const std::string path = repo_ + "/src/a.kiln";
  const auto mark = syncLspDocument(*client, path, "x");
  ASSERT_THAT(mark, IsOk());
  // 300 ms is longer than one 150 ms slice, so the end of a slice without news must not be taken
  // for the deadline.
  EXPECT_EQ(client->waitForDocumentDiagnostics(path, *mark, 300).end, DiagnosticsWaitEnd::Deadline);
}

TEST(LspServerProcess, RunsWithPipesAndWithoutTheCredential) {
  testing_support::ScopedEnv secret("QUARNIKS_KG_API_KEY", "kg-secret");
  const std::vector<std::string> argv{"/bin/sh", "-c",
                                      "read line; echo \"$line ${QUARNIKS_KG_API_KEY:-unset}\"; echo err >&2"};
  auto server = spawnLspServerProcess(argv);
  ASSERT_THAT(server, IsOk());
  ASSERT_EQ(::write(server->input.get(), "hello\n", 6), 6);
  server->input.reset();
  std::string out;
  char buffer[256];
  // Reads until end of file, which comes only when every write end of the pipe is closed. A copy
  // left open in the engine would make this loop hang after the shell has ended.
  for (ssize_t n; (n = ::read(server->output.get(), buffer, sizeof buffer)) > 0;) out.append(buffer, static_cast<std::size_t>(n));
  EXPECT_EQ(out, "hello unset\n");  // standard error went elsewhere
  // Asked before wait(), because the process id stays valid only until the child is reaped. A
  // group id equal to the pid means the server leads its own group, which shutdown relies on to
  // kill it together with its children.
  EXPECT_EQ(::getpgid(server->process.pid()), server->process.pid());
  EXPECT_THAT(server->process.wait(), IsOkAndHolds(0u));
  testing_support::TempDir dir;
  // A program that cannot be executed is reported by the spawn call itself, not later as the exit
  // status of a child.
  EXPECT_THAT(spawnLspServerProcess(std::vector<std::string>{dir.file("missing")}),
              ErrorIs(Error::ChildExecFailed));
}

}  // namespace
}  // namespace engine::lsp
