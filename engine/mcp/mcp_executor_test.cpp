// The request executor over real servers: the scripted peer and the npm servers, each a child
// process whose pipes an McpSession holds.
#include "engine/mcp/mcp_executor.h"

#include <atomic>
#include <chrono>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "engine/mcp/mcp_client_fixture_test.h"
#include "engine/mcp/mcp_jsonrpc.h"
#include "platform/json/parse.h"
#include "tests/support/matchers.h"
#include "tests/support/temp_dir.h"

namespace engine::mcp {
namespace {

namespace json = platform::json;
using testing_client::linesOf;
using testing_client::npmServerScript;
using testing_client::readWhole;
using testing_client::ServerProcess;
using testing_client::writePeer;
using testing_support::ErrorIs;
using testing_support::IsOkAndHolds;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using tools::OutcomeKind;
using tools::ToolOutcome;

// Well above the small results here, so those come back inline, and well below the 1.5 MiB ones,
// which go to the store.
constexpr std::uint64_t kBudget = 100000;

// Each test owns a temporary directory that holds the peer's files and, beside them, the state
// root. Tests start their server first and their session second, and read the peer's log once the
// peer has exited or waitForLog has seen enough lines.
class McpExecutorTest : public ::testing::Test {
 protected:
  testing_support::TempDir tmp_;
  // A path inside the temporary directory that the fixture itself does not create. It is never
  // empty, since an empty root is refused with ArtifactRootUnavailable.
  std::string root() const { return tmp_.path() + "/state"; }

  // Waits until the peer's log holds `count` lines (the peer appends each line it reads).
  std::vector<std::string> waitForLog(const std::string& log, std::size_t count) {
    // Nothing but the line count ends this loop, so `count` must be a number of lines the peer is
    // sure to reach.
    while (true) {
      std::vector<std::string> lines = linesOf(readWhole(log));
      if (lines.size() >= count) return lines;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
};

// Compares the kind as well as the text, so a StructuredError or SealedCapture outcome does not
// match even if its text is the same.
MATCHER_P(InlineText, text, "") { return arg.kind == OutcomeKind::PlainText && arg.outputText == text; }

// ---- Failures over stdio ----

TEST_F(McpExecutorTest, ATimeOutSendsTheCancellationAndReportsMcpRequestTimeout) {
  // The peer logs the call and sends no reply, which leaves the session's time-out as the one way
  // for the request to end.
  const auto peer = writePeer(tmp_.path(), "silent", R"({"tools/call":[{"none":true}]})");
  ServerProcess server(peer.argv());
  // The unusual first id 41 shows that the notification names the request it cancels: 41 must turn
  // up both as the request's "id" and as "requestId".
  auto session = server.session({.firstRequestId = 41, .timeoutMs = 200});
  EXPECT_THAT(runMcpRequest(*session, "tools/call", R"({"name":"x"})", root(), kBudget, nullptr),
              ErrorIs(Error::McpRequestTimeout));
  session.reset();  // the peer sees the end of its input and exits
  // Waiting for the exit before reading the log matters: the peer writes the log from its own
  // process, so the second line could still be missing when runMcpRequest returns.
  EXPECT_EQ(server.waitExit(), 0);
  EXPECT_THAT(linesOf(readWhole(peer.log)),
              ElementsAre(R"({"jsonrpc":"2.0","id":41,"method":"tools/call","params":{"name":"x"}})",
                          R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":41,"reason":"Request timed out"}})"));
}

TEST_F(McpExecutorTest, ACancellationThatFindsTheInputFullDoesNotHoldTheRequest) {
  // A one-page input pipe the server never reads, filled so the request fits and the
  // notification after its time-out does not.
  int in[2], out[2];
  // `in` is the server's input and `out` its output, with this test playing the server. out[1]
  // stays open to the end, because closing it would end the server's output and give
  // McpServerCrashed instead of the time-out.
  ASSERT_EQ(::pipe2(in, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
  // F_SETPIPE_SZ returns the capacity really set, which the kernel rounds up to whole pages. The
  // check therefore also makes sure that the sums below start from 4096 bytes.
  ASSERT_EQ(::fcntl(in[1], F_SETPIPE_SZ, 4096), 4096);
  const std::string request = R"({"jsonrpc":"2.0","id":1,"method":"x","params":{}})";
  // The request has 49 bytes and its newline one more, so the junk is 4096 - 49 - 1 - 8 = 4038
  // bytes. Once the request is written 4088 bytes are in use, and the notification finds 8 free,
  // far fewer than it needs.
  const std::string junk(4096 - request.size() - 1 - 8, 'j');
  ASSERT_EQ(::write(in[1], junk.data(), junk.size()), static_cast<ssize_t>(junk.size()));
  auto session = makeMcpStdioSession(in[1], out[0], {.timeoutMs = 200});
  ASSERT_TRUE(session.has_value());
  EXPECT_THAT(runMcpRequest(**session, "x", "{}", root(), kBudget, nullptr), ErrorIs(Error::McpRequestTimeout));
  // Ends the session's hold on in[1]. The read loop below stops at the end of the pipe, which
  // comes when no write end is open any more.
  session->reset();
  std::string received;
  char buffer[8192];
  for (ssize_t n; (n = ::read(in[0], buffer, sizeof buffer)) > 0;) received.append(buffer, static_cast<std::size_t>(n));
  // An exact comparison, so even the first few bytes of a notification squeezed into the free
  // space would fail the test.
  EXPECT_EQ(received, junk + request + "\n");
  ::close(in[0]);
  ::close(out[1]);
}

// The abort is raised from a second thread while the first is blocked in runMcpRequest, the way a
// user's interruption arrives.
TEST_F(McpExecutorTest, AnAbortSendsTheCancellationAndReportsAborted) {
  const auto peer = writePeer(tmp_.path(), "silent", R"({"tools/call":[{"none":true}]})");
  ServerProcess server(peer.argv());
  auto session = server.session({.firstRequestId = 3});
  support::AbortFlag abort{0};
  std::thread user([&] {
    // Raising the flag before the request is in the log could stop the call with nothing sent, and
    // then there would be no request to cancel.
    waitForLog(peer.log, 1);  // the request has arrived
    abort.store(support::kAbortBit);
  });
  EXPECT_THAT(runMcpRequest(*session, "tools/call", "{}", root(), kBudget, &abort), ErrorIs(Error::Aborted));
  // The thread uses `peer` and `abort` by reference, so it has to end before they go out of scope.
  user.join();
  // The peer may log the notification a little after runMcpRequest has returned, hence the wait
  // for a second line instead of a single read.
  const std::vector<std::string> lines = waitForLog(peer.log, 2);
  EXPECT_EQ(lines[1],
            R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":3,"reason":"Interrupted by the user"}})");
  // The flag and the deadline belong to one request. A pointer left in the session would outlive
  // the local flag here, and a deadline left behind would cut the next request short.
  EXPECT_EQ(session->abortFlag, nullptr);
  EXPECT_FALSE(session->deadlineMs.has_value());
}

TEST_F(McpExecutorTest, TheServerExitingIsMcpServerCrashedWithNothingSent) {
  // The peer exits with status 0. An orderly exit counts as a crash all the same, because the
  // output ended before the reply.
  const auto peer = writePeer(tmp_.path(), "exits", R"({"tools/call":[{"exit":0}]})");
  ServerProcess server(peer.argv());
  // A minute is far longer than the exit takes, so a time-out cannot be mistaken for the result
  // under test.
  auto session = server.session({.timeoutMs = 60000});
  EXPECT_THAT(runMcpRequest(*session, "tools/call", "{}", root(), kBudget, nullptr),
              ErrorIs(Error::McpServerCrashed));
  EXPECT_EQ(server.waitExit(), 0);
  // The request is the sole line: with the server gone, no cancellation is sent.
  EXPECT_EQ(linesOf(readWhole(peer.log)).size(), 1u);
}

// A server that answers each request with another question. The single scripted reply serves all
// eight requests, and $ID stands for the id of the request being answered, which makes each
// "requestState" different.
TEST_F(McpExecutorTest, EndlessInputRequiredGivesEightRequestsThenMcpInputRequired) {
  const auto peer = writePeer(tmp_.path(), "asks", R"({"resources/read":[{"raw":
    "{\"jsonrpc\":\"2.0\",\"id\":$ID,\"result\":{\"resultType\":\"input_required\",\"inputRequests\":{\"q\":{\"method\":\"elicitation/create\",\"params\":{\"message\":\"?\"}},\"r\":{\"method\":\"roots/list\"}},\"requestState\":\"st-$ID\"}}"}]})");
  ServerProcess server(peer.argv());
  // The metadata flag is what makes the executor answer "input_required". Without it such a reply
  // is an ordinary result, as the next test shows.
  auto session = server.session({.firstRequestId = 10, .requestMetadata = true});
  EXPECT_THAT(runMcpRequest(*session, "resources/read", R"({"uri":"demo://a"})", root(), kBudget, nullptr),
              ErrorIs(Error::McpInputRequired));
  session.reset();
  EXPECT_EQ(server.waitExit(), 0);
  const std::vector<std::string> lines = linesOf(readWhole(peer.log));
  ASSERT_EQ(lines.size(), 8u);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    auto message = json::parse(lines[i]);
    ASSERT_TRUE(message.has_value()) << lines[i];
    // Each round takes a fresh id, so the eight requests carry 10 to 17, while the caller's own
    // "uri" stays in the params every time.
    EXPECT_EQ(message->find("id")->asInt64(), static_cast<std::int64_t>(10 + i));
    const json::Value& params = *message->find("params");
    EXPECT_EQ(*params.find("uri")->asString(), "demo://a");
    EXPECT_NE(params.find("_meta"), nullptr);
    // Counts occurrences instead of testing for presence: a request built on top of the previous
    // one, not on the original params, would hold the key twice.
    const auto count = [&](std::string_view key) {
      std::size_t n = 0;
      for (std::size_t at = 0; (at = lines[i].find(key, at)) != std::string::npos; ++at) ++n;
      return n;
    };
    // The first request has nothing to answer yet. Each later one holds the answers to the reply
    // just before it, once.
    EXPECT_EQ(count("\"inputResponses\""), i == 0 ? 0u : 1u) << lines[i];
    EXPECT_EQ(count("\"requestState\""), i == 0 ? 0u : 1u) << lines[i];
    if (i > 0) {
      // The state echoed is that of the preceding reply: the request with i = 3 has id 13 and
      // carries "st-12". With no elicitation handler "q" is declined, and "r" gets an empty list
      // of roots.
      EXPECT_THAT(lines[i], HasSubstr(R"("inputResponses":{"q":{"action":"decline"},"r":{"roots":[]}},"requestState":"st-)" +
                                      std::to_string(10 + i - 1) + "\"}"));
    }
  }
}

TEST_F(McpExecutorTest, InputRequiredOfAnotherMethodEndsAtOnceAndWithoutMetadataIsAResult) {
  // Both halves play the same reply to the same request. The sessions differ in the metadata flag
  // alone, so the flag decides between an error and a result.
  const std::string script = R"({"resources/list":[{"raw":"{\"jsonrpc\":\"2.0\",\"id\":$ID,\"result\":{\"resultType\":\"input_required\"}}"}]})";
  {
    const auto peer = writePeer(tmp_.path(), "meta", script);
    ServerProcess server(peer.argv());
    auto session = server.session({.requestMetadata = true});
    EXPECT_THAT(runMcpRequest(*session, "resources/list", "{}", root(), kBudget, nullptr),
                ErrorIs(Error::McpInputRequired));
    session.reset();
    server.waitExit();
    // One line in the log means the request was not sent again, as it would have been for
    // resources/read.
    EXPECT_EQ(linesOf(readWhole(peer.log)).size(), 1u);
  }
  const auto peer = writePeer(tmp_.path(), "plain", script);
  ServerProcess server(peer.argv());
  auto session = server.session();
  EXPECT_THAT(runMcpRequest(*session, "resources/list", "{}", root(), kBudget, nullptr),
              IsOkAndHolds(InlineText(R"({"resultType":"input_required"})")));
}

// ---- Replies ----

TEST_F(McpExecutorTest, RepliesToOtherIdsAreSkippedAndTheResultIsCopiedRaw) {
  // The reply to id 5 and the notification must both be passed over. The real result has odd
  // spacing and a brace inside a string, so it comes out right only if it is copied as written and
  // its end is not taken from the first closing brace.
  const auto peer = writePeer(tmp_.path(), "others", R"({"resources/list":[{"before":[
      "{\"jsonrpc\":\"2.0\",\"id\":5,\"result\":{\"old\":true}}",
      "{\"jsonrpc\":\"2.0\",\"method\":\"notifications/message\",\"params\":{}}"],
    "raw":"{\"jsonrpc\":\"2.0\",\"id\":$ID,\"result\": {\"resources\" : [ ],\"x\":\"}\"} }"}]})");
  ServerProcess server(peer.argv());
  auto session = server.session({.firstRequestId = 6});
  EXPECT_THAT(runMcpRequest(*session, "resources/list", "{}", root(), kBudget, nullptr),
              IsOkAndHolds(InlineText(R"({"resources" : [ ],"x":"}"})")));
  // Skipped messages use up no ids: the session began at 6, sent one request and stands at 7.
  EXPECT_EQ(session->nextRequestId, 7u);
}

// An "error" member counts as an error reply at the top level of the message. Here it lies inside
// "result", so the whole result comes back as plain text.
TEST_F(McpExecutorTest, AResultWhoseContentHoldsAnErrorObjectIsNoErrorReply) {
  const auto peer = writePeer(tmp_.path(), "nested", R"({"tools/call":[{"raw":
    "{\"jsonrpc\":\"2.0\",\"id\":$ID,\"result\":{\"content\":[],\"error\":{\"code\":1}}}"}]})");
  ServerProcess server(peer.argv());
  auto session = server.session();
  EXPECT_THAT(runMcpRequest(*session, "tools/call", "{}", root(), kBudget, nullptr),
              IsOkAndHolds(InlineText(R"({"content":[],"error":{"code":1}})")));
}

TEST_F(McpExecutorTest, AnErrorReplyIsAStructuredErrorWithTheReplyAsDetail) {
  // 100,000 bytes of message: the detail keeps the first 65,536 bytes of the reply. The second
  // reply puts a two-byte character across that cut, which the detail leaves out whole.
  const std::string filler(100000, 'e');
  // The beginning of the reply as the peer sends it to id 1, 58 bytes long. With id 2 it has the
  // same length, so the sums for the second reply hold too.
  const std::string head = R"({"jsonrpc":"2.0","id":1,"error":{"code":-32000,"message":")";
  // 65535 - 58 = 65477 filler bytes put the first byte of the two-byte character at offset 65535,
  // the last place that the limit of 65,536 bytes keeps, and its second byte just past the cut.
  const std::string straddle = std::string(65535 - head.size(), 'e') + "\xC3\xA9" + "tail";
  // Each reply is a JSON text inside a string of the script, hence the escaped quotes. Filler and
  // straddle contain nothing that needs escaping and go in as they are.
  const std::string script = R"({"tools/call":[{"raw":")" + std::string(R"({\"jsonrpc\":\"2.0\",\"id\":$ID,\"error\":{\"code\":-32000,\"message\":\")") +
                             filler + R"(\"}})" + R"("},{"raw":")" +
                             std::string(R"({\"jsonrpc\":\"2.0\",\"id\":$ID,\"error\":{\"code\":-32000,\"message\":\")") + straddle +
                             R"(\"}})" + R"("}]})";
  const auto peer = writePeer(tmp_.path(), "errors", script);
  ServerProcess server(peer.argv());
  auto session = server.session();
  auto first = runMcpRequest(*session, "tools/call", "{}", root(), kBudget, nullptr);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->kind, OutcomeKind::StructuredError);
  auto envelope = json::parse(first->outputText);
  ASSERT_TRUE(envelope.has_value());
  const json::Value& error = *envelope->find("error");
  EXPECT_EQ(*error.find("code")->asString(), "other");
  EXPECT_EQ(*error.find("category")->asString(), "user_error");
  EXPECT_EQ(error.find("recoverable")->asBool(), true);
  const std::string wholeReply = head + filler + "\"}}";
  // The cut is made in the raw reply, so this detail ends in the middle of the message and is no
  // complete JSON text itself.
  EXPECT_EQ(*error.find("detail")->asString(), wholeReply.substr(0, 65536));

  auto second = runMcpRequest(*session, "tools/call", "{}", root(), kBudget, nullptr);
  ASSERT_TRUE(second.has_value()) << errorName(second.error());
  auto envelope2 = json::parse(second->outputText);
  ASSERT_TRUE(envelope2.has_value());
  const std::string detail(*envelope2->find("error")->find("detail")->asString());
  // One byte less than the limit: keeping the lone first byte of the character would leave
  // ill-formed UTF-8 in the envelope.
  EXPECT_EQ(detail.size(), 65535u);
  EXPECT_EQ(detail, (R"({"jsonrpc":"2.0","id":2,"error":{"code":-32000,"message":")" + straddle).substr(0, 65535));
}

TEST_F(McpExecutorTest, AResultAboveTheInlineLimitIsStoredAndAnEmptyLineIsArtifactCaptureEmpty) {
  const auto peer = writePeer(tmp_.path(), "sizes", R"({"resources/list":[
      {"raw":"{\"jsonrpc\":\"2.0\",\"id\":$ID,\"result\":{\"n\":12345}}"},
      {"raw":"{\"jsonrpc\":\"2.0\",\"id\":$ID,\"result\":{\"n\":12345}}"},
      {"raw":""}]})");
  ServerProcess server(peer.argv());
  auto session = server.session();
  // The result has 11 bytes. A limit of 11 still returns it inline and a limit of 10 stores it, so
  // the limit is inclusive.
  const std::uint64_t size = std::string_view(R"({"n":12345})").size();
  EXPECT_THAT(runMcpRequest(*session, "resources/list", "{}", root(), size, nullptr),
              IsOkAndHolds(InlineText(R"({"n":12345})")));
  auto stored = runMcpRequest(*session, "resources/list", "{}", root(), size - 1, nullptr);
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(stored->kind, OutcomeKind::SealedCapture);
  ASSERT_EQ(stored->captures.count, 1);
  EXPECT_EQ(stored->captures.slots[0].spool.size, size);
  // The stored artifact holds the result alone, without the JSON-RPC envelope around it.
  EXPECT_EQ(readWhole(stored->captures.slots[0].spool.tempPath), R"({"n":12345})");
  EXPECT_THAT(runMcpRequest(*session, "resources/list", "{}", root(), kBudget, nullptr),
              ErrorIs(Error::ArtifactCaptureEmpty));
  EXPECT_THAT(runMcpRequest(*session, "resources/list", "{}", "", kBudget, nullptr),
              ErrorIs(Error::ArtifactRootUnavailable));
}

TEST_F(McpExecutorTest, RepliesAboveOneMebibyteAreProjectedFromTheSpool) {
  // Each reply is over 1 MiB: the one to id 5 is skipped, ours is stored, the error is refused.
  const std::string big(1536 * 1024, 'b');
  const std::string other = R"({\"jsonrpc\":\"2.0\",\"id\":5,\"result\":{\"t\":\")" + big + R"(\"}})";
  const std::string ours = R"({\"jsonrpc\":\"2.0\",\"id\":$ID,\"result\":{\"t\":\")" + big + R"(\"}})";
  const std::string error = R"({\"jsonrpc\":\"2.0\",\"id\":$ID,\"error\":{\"code\":1,\"message\":\")" + big + R"(\"}})";
  // The first request gets the large foreign reply and then its own, the second request gets the
  // large error. All of them are escaped for the script as JSON strings.
  const auto peer = writePeer(tmp_.path(), "large", R"({"resources/list":[{"before":[")" + other + R"("],"raw":")" + ours +
                                                         R"("},{"raw":")" + error + R"("}]})");
  ServerProcess server(peer.argv());
  auto session = server.session({.firstRequestId = 6});
  auto stored = runMcpRequest(*session, "resources/list", "{}", root(), kBudget, nullptr);
  ASSERT_TRUE(stored.has_value()) << errorName(stored.error());
  ASSERT_EQ(stored->kind, OutcomeKind::SealedCapture);
  EXPECT_EQ(readWhole(stored->captures.slots[0].spool.tempPath), R"({"t":")" + big + "\"}");
  auto refused = runMcpRequest(*session, "resources/list", "{}", root(), kBudget, nullptr);
  ASSERT_TRUE(refused.has_value()) << errorName(refused.error());
  EXPECT_EQ(refused->kind, OutcomeKind::StructuredError);
  // An error reply this large is not read into memory, so its detail is a fixed word and not the
  // beginning of the reply.
  EXPECT_THAT(refused->outputText, HasSubstr(R"("detail":"resource_limit")"));
}

TEST_F(McpExecutorTest, AReplyThatIsNoObjectOrHasNoResultIsMalformed) {
  // In turn: valid JSON that is no object, an object with the right id but neither "result" nor
  // "error", and a text that breaks off.
  const auto peer = writePeer(tmp_.path(), "bad", R"({"resources/list":[
      {"raw":"[1]"}, {"raw":"{\"jsonrpc\":\"2.0\",\"id\":$ID}"}, {"raw":"{\"jsonrpc\":"}]})");
  ServerProcess server(peer.argv());
  auto session = server.session();
  // One session serves all three requests, so a malformed reply fails its own request and leaves
  // the session usable for the next.
  for (int i = 0; i < 3; ++i) {
    EXPECT_THAT(runMcpRequest(*session, "resources/list", "{}", root(), kBudget, nullptr),
                ErrorIs(Error::McpMalformedResponse));
  }
}

TEST_F(McpExecutorTest, MetadataParamsThatAreNoObjectAreRefusedBeforeSending) {
  const auto peer = writePeer(tmp_.path(), "never", "{}");
  ServerProcess server(peer.argv());
  auto session = server.session({.requestMetadata = true});
  // "[]" is valid JSON, but the metadata has to be added as a member, and an array has no place
  // for it.
  EXPECT_THAT(runMcpRequest(*session, "resources/list", "[]", root(), kBudget, nullptr),
              ErrorIs(Error::McpInvalidParams));
  EXPECT_EQ(session->nextRequestId, 2u);  // the id was taken all the same
  session.reset();
  server.waitExit();
  // The empty log proves that the refusal came before any write, not after the server had seen the
  // request.
  EXPECT_EQ(readWhole(peer.log), "");
}

// ---- Server requests while waiting ----

TEST_F(McpExecutorTest, ServerRequestsBeforeTheReplyAreAnsweredAsTheClientServesThem) {
  // Seven messages come before the reply. The pings with id "s" and id -1 get no answer at all,
  // the url form of elicitation and the sampling request get errors, and the form elicitation
  // reaches the handler.
  const auto peer = writePeer(tmp_.path(), "asks", R"({"tools/call":[{"before":[
      "{\"jsonrpc\":\"2.0\",\"id\":7,\"method\":\"ping\"}",
      "{\"jsonrpc\":\"2.0\",\"id\":8,\"method\":\"elicitation/create\",\"params\":{\"mode\":\"url\",\"url\":\"https://x.test\"}}",
      "{\"jsonrpc\":\"2.0\",\"id\":9,\"method\":\"sampling/createMessage\",\"params\":{}}",
      "{\"jsonrpc\":\"2.0\",\"id\":\"s\",\"method\":\"ping\"}",
      "{\"jsonrpc\":\"2.0\",\"id\":-1,\"method\":\"ping\"}",
      "{\"jsonrpc\":\"2.0\",\"id\":10,\"method\":\"elicitation/create\",\"params\":{\"mode\":\"form\",\"message\":\"m\"}}",
      "{\"jsonrpc\":\"2.0\",\"method\":\"notifications/tools/list_changed\"}"],
    "raw":"{\"jsonrpc\":\"2.0\",\"id\":$ID,\"result\":{\"content\":[]}}"}]})");
  ServerProcess server(peer.argv());
  std::vector<std::string> asked;
  // The handler records what it is asked. One entry at the end shows that the url request was
  // refused without consulting it.
  auto session = server.session({.firstRequestId = 100, .elicitation = [&](std::string_view params) {
                                   asked.emplace_back(params);
                                   return std::optional<std::string>(R"({"name":"Ada"})");
                                 }});
  EXPECT_THAT(runMcpRequest(*session, "tools/call", "{}", root(), kBudget, nullptr),
              IsOkAndHolds(InlineText(R"({"content":[]})")));
  EXPECT_EQ(session->toolsChanged.load(), 1);
  EXPECT_THAT(asked, ElementsAre(R"({"mode":"form","message":"m"})"));
  session.reset();
  EXPECT_EQ(server.waitExit(), 0);
  // The answers follow the request in the order in which the server asked, each under the server's
  // own id and not one from the session's count.
  EXPECT_THAT(linesOf(readWhole(peer.log)),
              ElementsAre(R"({"jsonrpc":"2.0","id":100,"method":"tools/call","params":{}})",
                          R"({"jsonrpc":"2.0","id":7,"result":{}})",
                          R"({"jsonrpc":"2.0","id":8,"error":{"code":-32602,"message":"elicitation mode not supported"}})",
                          R"({"jsonrpc":"2.0","id":9,"error":{"code":-32601,"message":"not supported"}})",
                          R"({"jsonrpc":"2.0","id":10,"result":{"action":"accept","content":{"name":"Ada"}}})"));
}

// everything over stdio, initialised by the executor with the elicitation capability.
class EverythingStdioTest : public McpExecutorTest {
 protected:
  // Announces elicitation whether or not `handler` is set, so a server may ask even when nobody is
  // there to answer. That is the case the decline test needs.
  std::unique_ptr<McpSession> start(ServerProcess& server, McpElicitationHandler handler) {
    auto session = server.session({.timeoutMs = 60000, .elicitation = std::move(handler)});
    auto initialized = runMcpRequest(*session, "initialize",
                                     R"({"protocolVersion":"2025-11-25","capabilities":{"elicitation":{}},)"
                                     R"("clientInfo":{"name":"orvane-test","version":"1"}})",
                                     root(), kBudget, nullptr);
    // A fatal ASSERT needs a function that returns void, so a failed start is noted here and the
    // test goes on to fail at its own request.
    EXPECT_TRUE(initialized.has_value() && initialized->outputText.find("serverInfo") != std::string::npos);
    // sendMcpMessage is called directly here, so this code takes the lock that runMcpRequest takes
    // for itself. The guard lets go when start returns, before the caller's next request needs the
    // lock.
    std::lock_guard hold(session->lock);
    EXPECT_TRUE(sendMcpMessage(*session, R"({"jsonrpc":"2.0","method":"notifications/initialized"})", {}).has_value());
    return session;
  }
};

TEST_F(EverythingStdioTest, TheElicitationGoesToTheHandlerAndItsAnswerIsAccepted) {
  ServerProcess server({"node", npmServerScript("server-everything"), "stdio"});
  std::string asked;
  // Called from within the runMcpRequest below while it waits for the tool's reply, so `asked` is
  // filled by the time that call returns.
  auto session = start(server, [&](std::string_view params) {
    asked = std::string(params);
    return std::optional<std::string>(R"({"name":"Ada Lovelace","check":true})");
  });
  auto called = runMcpRequest(*session, "tools/call", R"({"name":"trigger-elicitation-request","arguments":{}})",
                              root(), kBudget, nullptr);
  ASSERT_TRUE(called.has_value()) << errorName(called.error());
  EXPECT_THAT(asked, HasSubstr(R"("message":"Please provide inputs for the following fields:")"));
  EXPECT_THAT(called->outputText, HasSubstr("accept"));
  EXPECT_THAT(called->outputText, HasSubstr("Ada Lovelace"));
  // Registering the elicitation tool after initialisation changed everything's tool list.
  EXPECT_EQ(session->toolsChanged.load(), 1);
}

TEST_F(EverythingStdioTest, WithoutAHandlerTheToolReportsADecline) {
  ServerProcess server({"node", npmServerScript("server-everything"), "stdio"});
  // The null handler turns the server's question into a "decline", which the tool then reports as
  // an ordinary result and not as a failure.
  auto session = start(server, nullptr);
  auto called = runMcpRequest(*session, "tools/call", R"({"name":"trigger-elicitation-request","arguments":{}})",
                              root(), kBudget, nullptr);
  ASSERT_TRUE(called.has_value()) << errorName(called.error());
  EXPECT_THAT(called->outputText, HasSubstr("decline"));
  EXPECT_THAT(called->outputText, ::testing::Not(HasSubstr("Ada")));
}

TEST_F(EverythingStdioTest, InMemoryTheResultTextComesBackBare) {
  ServerProcess server({"node", npmServerScript("server-everything"), "stdio"});
  auto session = start(server, nullptr);
  auto listed = executeMcpRequestInMemory(*session, "resources/list", "{}");
  ASSERT_TRUE(listed.has_value()) << errorName(listed.error());
  EXPECT_TRUE(listed->starts_with("{")) << *listed;
  EXPECT_THAT(*listed, HasSubstr(R"("uri":"demo://resource/static/document/architecture.md")"));
  // An error reply is a plain engine error in this form, where runMcpRequest would hand back a
  // StructuredError outcome with the reply as detail.
  EXPECT_THAT(executeMcpRequestInMemory(*session, "no/such/method", "{}"), ErrorIs(Error::McpError));
}

}  // namespace
}  // namespace engine::mcp
