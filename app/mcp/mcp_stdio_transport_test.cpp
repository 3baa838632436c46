#include "app/mcp/mcp_stdio_transport.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support/source_tree.h"
#include "tests/support/temp_dir.h"

namespace app::mcp {
namespace {

using testing::HasSubstr;

// True once pid is gone or only a zombie left for its new parent to reap.
bool processGone(pid_t pid) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(2);
  while (std::chrono::steady_clock::now() < until) {
    if (::kill(pid, 0) != 0 && errno == ESRCH) return true;
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(stat, line);
    const std::size_t paren = line.rfind(')');
    if (paren != std::string::npos && paren + 2 < line.size() && line[paren + 2] == 'Z') return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

bool groupAlive(pid_t group) { return ::kill(-group, 0) == 0; }

// True while pid runs: it exists and is not a zombie (a killed child stays one until close).
bool processRunning(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return false;
  const std::size_t paren = line.rfind(')');
  return paren != std::string::npos && paren + 2 < line.size() && line[paren + 2] != 'Z';
}

std::string inheritedPath() {
  const char* path = std::getenv("PATH");
  return path != nullptr ? path : "/usr/bin:/bin";
}

// A context the test holds, given back through the transport's destroy.
struct DestroyStdioContext {
  void operator()(McpStdioContext* context) const { mcpStdioOperations().destroy(context); }
};
using StdioContext = std::unique_ptr<McpStdioContext, DestroyStdioContext>;

// A context whose child runs argv with PATH (and the extra variables) as its whole environment.
StdioContext contextFor(const std::vector<std::string>& argv,
                        const std::vector<std::pair<std::string, std::string>>& extra = {}) {
  StdioContext context(makeMcpStdioContext(systemStateAllocator()));
  for (const std::string& argument : argv) context->addArgument(argument);
  context->addVariable("PATH", inheritedPath());
  for (const auto& [name, value] : extra) context->addVariable(name, value);
  return context;
}

StdioContext shellPeer(const std::string& script) { return contextFor({"sh", "-c", script}); }

// A connection of a context that the test owns; closed and destroyed at the end.
class Server {
 public:
  explicit Server(StdioContext context) : context_(context.release()) {}
  ~Server() {
    for (void* connection : connections_) ops().close(connection);
    ops().destroy(context_);
  }
  static const McpTransportOperations& ops() { return mcpStdioOperations(); }
  std::expected<void*, McpTransportCode> open() {
    auto connection = ops().open(context_, 2, 2, 1);
    if (connection) connections_.push_back(*connection);
    return connection;
  }
  void close(void* connection) {
    std::erase(connections_, connection);
    ops().close(connection);
  }
  McpStdioContext& context() { return *context_; }

 private:
  McpStdioContext* context_;
  std::vector<void*> connections_;
};

std::string requestText(std::expected<McpTransportReply, McpTransportCode> reply) {
  if (!reply) return "code " + std::to_string(static_cast<int>(reply.error()));
  return std::string(reply->body.view());
}

constexpr std::string_view kEcho =
    "while read -r line; do id=${line#*\\\"id\\\":}; id=${id%%,*}; "
    "echo \"{\\\"jsonrpc\\\":\\\"2.0\\\",\\\"id\\\":$id,\\\"result\\\":{}}\"; done";

TEST(McpStdioTransport, SpeaksToTheEverythingServer) {
  const std::filesystem::path script =
      testing_support::sourcePath("tests/node_modules/@modelcontextprotocol/server-everything/dist/index.js");
  ASSERT_TRUE(std::filesystem::exists(script)) << "missing MCP server " << script << " (run scripts/install-deps)";
  Server server(contextFor({"node", script.string(), "stdio"}));
  auto connection = server.open();
  ASSERT_TRUE(connection.has_value());
  const auto& ops = Server::ops();
  std::string init = requestText(ops.request(
      *connection,
      R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{},"clientInfo":{"name":"Orvane","version":"0.2.4"}}})",
      30000, nullptr));
  EXPECT_THAT(init, HasSubstr(R"("id":1)"));
  EXPECT_THAT(init, HasSubstr(R"("protocolVersion")"));
  ASSERT_TRUE(ops.notify(*connection, R"({"jsonrpc":"2.0","method":"notifications/initialized"})", 30000, nullptr));
  std::string tools = requestText(ops.request(*connection, R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})", 30000, nullptr));
  EXPECT_THAT(tools, HasSubstr(R"("id":2)"));
  EXPECT_THAT(tools, HasSubstr(R"("name":"echo")"));
}

TEST(McpStdioTransport, ADeadlineKillsTheGroupAndClosesTheConnection) {
  testing_support::TempDir dir;
  const std::string pidFile = dir.file("sleep.pid");
  // The child would outlive the wait for its end: only the kill ends it in time.
  Server server(shellPeer("sleep 1000 & echo $! > " + pidFile + "; read -r line; wait"));
  auto connection = server.open();
  ASSERT_TRUE(connection.has_value());
  const pid_t pid = mcpStdioChildPidForTesting(*connection);
  auto reply = Server::ops().request(*connection, R"({"id":1})", 300, nullptr);
  ASSERT_FALSE(reply.has_value());
  EXPECT_EQ(reply.error(), McpTransportCode::timedOut);
  // The shell (unreaped until close) and the sleep it started are dead.
  EXPECT_TRUE(processGone(pid));
  const std::string sleepPid = testing_support::TempDir::read(pidFile);
  ASSERT_FALSE(sleepPid.empty());
  EXPECT_TRUE(processGone(static_cast<pid_t>(std::stol(sleepPid))));
  auto next = Server::ops().request(*connection, R"({"id":2})", 300, nullptr);
  ASSERT_FALSE(next.has_value());
  EXPECT_EQ(next.error(), McpTransportCode::unusable);
  EXPECT_EQ(Server::ops().notify(*connection, "{}", 300, nullptr).error(), McpTransportCode::unusable);
  // A new open starts a new process.
  auto fresh = server.open();
  ASSERT_TRUE(fresh.has_value());
  EXPECT_NE(mcpStdioChildPidForTesting(*fresh), pid);
}

TEST(McpStdioTransport, LineRuleFailuresCloseTheConnectionButLeaveTheChild) {
  struct Case {
    const char* name;
    std::string script;
  };
  const Case cases[] = {
      {"empty line", "read -r line; echo; sleep 30"},
      {"exit before the line feed", "read -r line; printf '{\"id\":1}'; exec sleep 30 </dev/null >/dev/null"},
  };
  // After answering, the child waits for a "go" file in its folder and then leaves a "done"
  // file: it can only do so when the failed request left it alive.
  const std::string alive = "while [ ! -e go ]; do sleep 0.01; done; : >done; ";
  const Case proved[] = {
      {"empty line, then alive", "read -r line; echo; " + alive + "sleep 30"},
      {"exit before the line feed, then alive",
       "read -r line; printf '{\"id\":1}'; exec >/dev/null; " + alive + "exec sleep 30 </dev/null"},
  };
  for (const Case& c : proved) {
    SCOPED_TRACE(c.name);
    testing_support::TempDir dir;
    StdioContext context = shellPeer(c.script);
    context->setWorkingDirectory(dir.path());
    Server server(std::move(context));
    auto connection = server.open();
    ASSERT_TRUE(connection.has_value());
    EXPECT_EQ(Server::ops().request(*connection, R"({"id":1})", 30000, nullptr).error(), McpTransportCode::unusable);
    dir.write("go", "");
    const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (!std::filesystem::exists(dir.file("done")) && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(std::filesystem::exists(dir.file("done"))) << "the child was stopped by the failed request";
    server.close(*connection);
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Server server(shellPeer(c.script));
    auto connection = server.open();
    ASSERT_TRUE(connection.has_value());
    const pid_t pid = mcpStdioChildPidForTesting(*connection);
    auto reply = Server::ops().request(*connection, R"({"id":1})", 30000, nullptr);
    ASSERT_FALSE(reply.has_value());
    EXPECT_EQ(reply.error(), McpTransportCode::unusable);
    EXPECT_TRUE(groupAlive(pid));
    EXPECT_EQ(Server::ops().request(*connection, R"({"id":2})", 30000, nullptr).error(), McpTransportCode::unusable);
    EXPECT_TRUE(processRunning(pid));  // not killed: only the close stops it
    server.close(*connection);
    EXPECT_TRUE(processGone(pid));
  }
}

// A server that has closed its standard input: the next write fails, which is code 4 for a
// request and a notification alike, and kills the process.
TEST(McpStdioTransport, AFailedWriteIsProcessUnavailableAndKillsTheChild) {
  for (const bool request : {true, false}) {
    SCOPED_TRACE(request ? "request" : "notify");
    Server server(shellPeer("read -r line; exec 0<&-; echo '{\"id\":1}'; exec sleep 1000 >/dev/null"));
    auto connection = server.open();
    ASSERT_TRUE(connection.has_value());
    const pid_t pid = mcpStdioChildPidForTesting(*connection);
    ASSERT_EQ(requestText(Server::ops().request(*connection, R"({"id":1})", 30000, nullptr)), R"({"id":1})");
    const McpTransportCode code =
        request ? Server::ops().request(*connection, R"({"id":2})", 30000, nullptr).error()
                : Server::ops().notify(*connection, R"({"method":"x"})", 30000, nullptr).error();
    EXPECT_EQ(code, McpTransportCode::processUnavailable);
    EXPECT_TRUE(processGone(pid));
    EXPECT_EQ(Server::ops().notify(*connection, "{}", 30000, nullptr).error(), McpTransportCode::unusable);
  }
}

TEST(McpStdioTransport, AnOutputEndingBeforeTheLineFeedIsUnusableNotProcessUnavailable) {
  Server server(shellPeer("read -r line; printf '{\"id\":1}'"));
  auto connection = server.open();
  ASSERT_TRUE(connection.has_value());
  auto reply = Server::ops().request(*connection, R"({"id":1})", 30000, nullptr);
  ASSERT_FALSE(reply.has_value());
  EXPECT_EQ(reply.error(), McpTransportCode::unusable);
}

// A failed exchange leaves in the context's note why: the exit status with the end of the error
// output (the server's credential masked), the time-out that ran out, a start that failed.
TEST(McpStdioTransport, AFailedExchangeNotesWhyForTheServersCard) {
  struct Case {
    const char* name;
    std::vector<std::string> argv;
    std::uint32_t timeoutMs;
    McpFailureReason reason;
    std::int32_t exitStatus;
    const char* errorTail;
  };
  const Case cases[] = {
      {"exits 1 before reading", {"sh", "-c", "echo starting >&2; echo \"key $TRACKER_KEY refused\" >&2; exit 1"}, 30000,
       McpFailureReason::exited, 1, "starting\nkey *** refused"},
      {"exits 3 after reading", {"sh", "-c", "read -r line; echo bad request >&2; exit 3"}, 30000, McpFailureReason::exited, 3,
       "bad request"},
      {"killed by a signal", {"sh", "-c", "read -r line; kill -TERM $$"}, 30000, McpFailureReason::exited, 128 + SIGTERM, ""},
      {"hangs", {"sh", "-c", "echo waiting >&2; read -r line; sleep 30"}, 300, McpFailureReason::timedOut, -1, ""},
      {"closes its output but runs on", {"sh", "-c", "exec >/dev/null; read -r line; sleep 30"}, 30000,
       McpFailureReason::outputClosed, -1, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto context = contextFor(c.argv, {{"TRACKER_KEY", "sk-unit-0123456789"}});
    auto note = std::make_shared<McpServerFailureNote>();
    note->secrets.emplace_back(std::string_view("sk-unit-0123456789"));
    context->note = note;
    Server server(std::move(context));
    auto connection = server.open();
    ASSERT_TRUE(connection.has_value());
    EXPECT_EQ(readMcpFailure(note).reason, McpFailureReason::none);
    auto reply = Server::ops().request(*connection, R"({"id":1})", c.timeoutMs, nullptr);
    ASSERT_FALSE(reply.has_value());
    const McpFailureReport report = readMcpFailure(note);
    EXPECT_EQ(report.reason, c.reason);
    EXPECT_EQ(report.exitStatus, c.exitStatus);
    EXPECT_EQ(report.timeoutMs, c.reason == McpFailureReason::timedOut ? c.timeoutMs : 0u);
    if (c.reason == McpFailureReason::exited) {
      EXPECT_EQ(report.errorTail, c.errorTail);
    }
    EXPECT_THAT(report.errorTail, testing::Not(HasSubstr("0123456789")));
  }
  auto missing = contextFor({"/nonexistent/mcp-server"});
  auto note = std::make_shared<McpServerFailureNote>();
  missing->note = note;
  Server server(std::move(missing));
  EXPECT_FALSE(server.open().has_value());
  EXPECT_EQ(readMcpFailure(note).reason, McpFailureReason::notStarted);
}

// The error tail keeps the last bytes in whole characters; the masked tail shows no secret, not
// even one cut off at the tail's start, and no control characters.
TEST(McpStdioTransport, TheErrorTailKeepsTheEndAndMasksSecrets) {
  std::string tail;
  appendMcpErrorTail(tail, std::string(2000, 'a'));
  appendMcpErrorTail(tail, "\xc3\xa9" "end");
  EXPECT_EQ(tail.size(), kMcpErrorTailBytes);
  EXPECT_TRUE(tail.ends_with("\xc3\xa9" "end"));
  tail.assign(std::string(kMcpErrorTailBytes - 1, 'b'));
  appendMcpErrorTail(tail, "\xc3\xa9");  // the cut falls inside nothing: "b..b" loses one "b"
  EXPECT_TRUE(tail.ends_with("\xc3\xa9"));
  std::string cut = "x";
  appendMcpErrorTail(cut, std::string(kMcpErrorTailBytes - 2, 'c') + "\xe2\x82\xac");  // drops "x" and keeps the euro sign whole
  EXPECT_EQ(static_cast<unsigned char>(cut.front()), 'c');

  const std::vector<std::string_view> secrets = {"sk-secret-0123456789"};
  EXPECT_EQ(maskedMcpErrorTail("  key sk-secret-0123456789 and sk-secret-0123456789\n", secrets), "key *** and ***");
  EXPECT_EQ(maskedMcpErrorTail("cret-0123456789 refused", secrets), "*** refused");
  EXPECT_EQ(maskedMcpErrorTail("bell\x07 tab\tcr\r\nnext" "\xff", secrets), "bell  tab cr\nnext");
  EXPECT_EQ(maskedMcpErrorTail("\n \n", secrets), "");
}

TEST(McpStdioTransport, KeepsBytesAfterTheLineForTheNextRequest) {
  Server server(shellPeer("read -r a; printf 'first\\nsecond\\n'; read -r b; read -r c; printf 'third\\r\\n'; sleep 30"));
  auto connection = server.open();
  ASSERT_TRUE(connection.has_value());
  EXPECT_EQ(requestText(Server::ops().request(*connection, "{}", 30000, nullptr)), "first");
  EXPECT_EQ(requestText(Server::ops().request(*connection, "{}", 30000, nullptr)), "second");
  // Only the line feed ends a line: a carriage return before it is the answer's last byte.
  EXPECT_EQ(requestText(Server::ops().request(*connection, "{}", 30000, nullptr)), "third\r");
}

// The reader keeps taking standard error for the life of the process: every write of the
// server's succeeds (its status is 0), none blocks or meets a closed pipe.
TEST(McpStdioTransport, AFloodOnStandardErrorDoesNotBlock) {
  Server server(shellPeer("head -c 67108864 /dev/zero >&2; s=$?; read -r line; echo \"done $s\""));
  auto connection = server.open();
  ASSERT_TRUE(connection.has_value());
  EXPECT_EQ(requestText(Server::ops().request(*connection, "{}", 120000, nullptr)), "done 0");
}

// The descriptors this process holds open, by number.
std::vector<int> openDescriptors() {
  std::vector<int> numbers;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    numbers.push_back(std::stoi(entry.path().filename().string()));
  }
  std::sort(numbers.begin(), numbers.end());
  return numbers;
}

// How many of this process's threads carry the name.
int threadsNamed(const std::string& name) {
  int count = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string shown;
    std::getline(comm, shown);
    if (shown == name) ++count;
  }
  return count;
}

// The reader of a server's standard error is a thread of its own name while the connection is
// open, and once closed it has given back every pipe end, whether the server still ran or had
// already ended with its standard error.
TEST(McpStdioTransport, TheStandardErrorReaderIsNamedAndLeavesNoPipeOpen) {
  for (const char* script : {"sleep 60", "echo bye >&2"}) {
    SCOPED_TRACE(script);
    const std::vector<int> before = openDescriptors();
    const int namedBefore = threadsNamed("orv-mcp-stdio");
    {
      Server server(shellPeer(script));
      auto connection = server.open();
      ASSERT_TRUE(connection.has_value());
      // A server that has already ended may have let its reader go by now: only a running one's
      // reader is sure to be there.
      if (std::string_view(script) == "sleep 60") {
        EXPECT_EQ(threadsNamed("orv-mcp-stdio"), namedBefore + 1);
      }
      server.close(*connection);
    }
    EXPECT_EQ(openDescriptors(), before);
    EXPECT_EQ(threadsNamed("orv-mcp-stdio"), namedBefore);
  }
}

TEST(McpStdioTransport, SkipsServerMessagesAheadOfTheReplyAndAnswersServerRequests) {
  // Each server message the peer sends ahead of its reply, and the line the transport writes back
  // for it (empty: none).
  struct Case {
    std::string_view message;
    std::string_view reply;
  };
  const Case cases[] = {
      {R"({"jsonrpc":"2.0","method":"notifications/message","params":{"level":"info"}})", ""},
      {R"({"jsonrpc":"2.0","method":"notifications/tools/list_changed"})", ""},
      {R"({"jsonrpc":"2.0","id":3,"method":"ping"})", R"({"jsonrpc":"2.0","id":3,"result":{}})"},
      {R"({"jsonrpc":"2.0","id":4,"method":"roots/list"})",
       R"({"jsonrpc":"2.0","id":4,"error":{"code":-32601,"message":"not supported"}})"},
      {R"({"jsonrpc":"2.0","id":5,"method":"elicitation/create","params":{"message":"Name?"}})",
       R"({"jsonrpc":"2.0","id":5,"result":{"action":"decline"}})"},
      {R"({"jsonrpc":"2.0","id":6,"method":"elicitation/create","params":{"mode":"url"}})",
       R"({"jsonrpc":"2.0","id":6,"error":{"code":-32602,"message":"elicitation mode not supported"}})"},
      {R"({"jsonrpc":"2.0","id":"srv-1","method":"ping"})", ""},
      {R"({"jsonrpc":"2.0","id":-2,"method":"ping"})", ""},
  };
  std::string before;
  for (const Case& c : cases) {
    std::string quoted;
    for (char ch : c.message) {
      if (ch == '"') quoted += '\\';
      quoted += ch;
    }
    before += (before.empty() ? "\"" : ",\"") + quoted + "\"";
  }
  testing_support::TempDir dir;
  const std::string script = dir.write("script.json", R"({
    "tools/list": [{"before": [)" + before + R"(],
                    "raw": "{\"jsonrpc\":\"2.0\",\"id\":$ID,\"result\":{\"tools\":[]}}"}],
    "ping": [{"raw": "{\"jsonrpc\":\"2.0\",\"id\":$ID,\"result\":{}}"}]
  })");
  const std::string log = dir.file("peer.log");
  Server server(contextFor({ORVANE_MCP_PEER_PROGRAM, "--script", script, "--log", log}));
  auto connection = server.open();
  ASSERT_TRUE(connection.has_value());
  EXPECT_EQ(requestText(Server::ops().request(*connection, R"({"jsonrpc":"2.0","id":7,"method":"tools/list"})", 30000, nullptr)),
            R"({"jsonrpc":"2.0","id":7,"result":{"tools":[]}})");
  EXPECT_EQ(requestText(Server::ops().request(*connection, R"({"jsonrpc":"2.0","id":8,"method":"ping"})", 30000, nullptr)),
            R"({"jsonrpc":"2.0","id":8,"result":{}})");
  // The peer logs every line it read: the request, the replies in order, the second request.
  std::vector<std::string> expected{R"({"jsonrpc":"2.0","id":7,"method":"tools/list"})"};
  for (const Case& c : cases) {
    if (!c.reply.empty()) expected.emplace_back(c.reply);
  }
  expected.emplace_back(R"({"jsonrpc":"2.0","id":8,"method":"ping"})");
  std::vector<std::string> lines;
  std::istringstream in(testing_support::TempDir::read(log));
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  EXPECT_EQ(lines, expected);
}

TEST(McpStdioTransport, CancellationBeforeAndDuringAnExchange) {
  Server server(shellPeer("read -r line; sleep 30"));
  auto connection = server.open();
  ASSERT_TRUE(connection.has_value());
  const pid_t pid = mcpStdioChildPidForTesting(*connection);
  std::uint32_t raised = 1;
  McpCancelCheck already{&raised, [](void* flag) { return *static_cast<std::uint32_t*>(flag); }};
  EXPECT_EQ(Server::ops().request(*connection, "{}", 30000, &already).error(), McpTransportCode::cancelled);
  auto notified = Server::ops().notify(*connection, "{}", 30000, &already);
  ASSERT_FALSE(notified.has_value());
  EXPECT_EQ(notified.error(), McpTransportCode::cancelled);
  EXPECT_TRUE(groupAlive(pid));  // nothing was sent, nothing killed

  std::atomic<int> calls{0};
  McpCancelCheck later{&calls, [](void* counter) -> std::uint32_t {
                         return static_cast<std::atomic<int>*>(counter)->fetch_add(1) >= 10 ? 1 : 0;
                       }};
  auto reply = Server::ops().request(*connection, "{}", 30000, &later);
  ASSERT_FALSE(reply.has_value());
  EXPECT_EQ(reply.error(), McpTransportCode::cancelled);
  EXPECT_GT(calls.load(), 10);
  EXPECT_TRUE(processGone(pid));
}

// A server that keeps its output full of notifications never lets the pipe run dry, yet the
// request still ends by its cancellation or its deadline, killing the server: the reply that
// follows the flood, or a flood without end, is never waited for.
TEST(McpStdioTransport, ANotificationFloodStillEndsByCancellationOrDeadline) {
  const std::string flood = "yes '{\"jsonrpc\":\"2.0\",\"method\":\"notifications/message\",\"params\":{}}'";
  {
    SCOPED_TRACE("cancelled once the server is past the first half");
    testing_support::TempDir dir;
    StdioContext context = shellPeer("read -r line; " + flood + " | head -n 100000; : >half; " + flood +
                                     " | head -n 100000; echo '{\"jsonrpc\":\"2.0\",\"id\":1,\"result\":{}}'; sleep 30");
    context->setWorkingDirectory(dir.path());
    Server server(std::move(context));
    auto connection = server.open();
    ASSERT_TRUE(connection.has_value());
    const pid_t pid = mcpStdioChildPidForTesting(*connection);
    const std::string half = dir.file("half");
    McpCancelCheck once{const_cast<std::string*>(&half), [](void* path) -> std::uint32_t {
                          return ::access(static_cast<std::string*>(path)->c_str(), F_OK) == 0 ? 1 : 0;
                        }};
    auto reply = Server::ops().request(*connection, R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})", 120000, &once);
    ASSERT_FALSE(reply.has_value()) << reply->body.view();
    EXPECT_EQ(reply.error(), McpTransportCode::cancelled);
    EXPECT_TRUE(processGone(pid));
  }
  {
    SCOPED_TRACE("a flood without end meets the deadline");
    Server server(shellPeer("read -r line; " + flood));
    auto connection = server.open();
    ASSERT_TRUE(connection.has_value());
    const pid_t pid = mcpStdioChildPidForTesting(*connection);
    auto reply = Server::ops().request(*connection, R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})", 300, nullptr);
    ASSERT_FALSE(reply.has_value());
    EXPECT_EQ(reply.error(), McpTransportCode::timedOut);
    EXPECT_TRUE(processGone(pid));
  }
}

// The server's notifications and its answer already wait in the pipe when the request is sent,
// so every read finds bytes and the wait between reads never runs: a cancellation asked after
// the request began is still seen before the first of those reads, and the answer behind them
// is not taken.
TEST(McpStdioTransport, ACancellationIsSeenBeforeReadingOutputThatAlreadyWaits) {
  testing_support::TempDir dir;
  StdioContext context = shellPeer(
      "yes '{\"jsonrpc\":\"2.0\",\"method\":\"notifications/message\",\"params\":{}}' | head -n 400; "
      "echo '{\"jsonrpc\":\"2.0\",\"id\":1,\"result\":{}}'; : >filled; read -r line; sleep 30");
  context->setWorkingDirectory(dir.path());
  Server server(std::move(context));
  auto connection = server.open();
  ASSERT_TRUE(connection.has_value());
  const pid_t pid = mcpStdioChildPidForTesting(*connection);
  const std::string filled = dir.file("filled");
  for (int i = 0; i < 20000 && ::access(filled.c_str(), F_OK) != 0; ++i) ::usleep(1000);
  ASSERT_EQ(::access(filled.c_str(), F_OK), 0) << "the server wrote its output";
  // No at the request's own first ask, yes from then on.
  int asked = 0;
  McpCancelCheck later{&asked, [](void* count) -> std::uint32_t { return ++*static_cast<int*>(count) >= 2 ? 1 : 0; }};
  auto reply = Server::ops().request(*connection, R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})", 120000, &later);
  ASSERT_FALSE(reply.has_value()) << reply->body.view();
  EXPECT_EQ(reply.error(), McpTransportCode::cancelled);
  EXPECT_TRUE(processGone(pid));
}

TEST(McpStdioTransport, TheChildGetsExactlyTheContextsEnvironmentAndFolder) {
  ::setenv("ORVANE_STDIO_PARENT_ONLY", "leak", 1);
  auto context = contextFor({"sh", "-c", "read -r line; echo \"[$FOO][$ORVANE_STDIO_PARENT_ONLY][$HOME][$(pwd)]\""},
                            {{"FOO", "bar baz"}});
  context->setWorkingDirectory("/usr");
  Server server(std::move(context));
  ::unsetenv("ORVANE_STDIO_PARENT_ONLY");
  auto connection = server.open();
  ASSERT_TRUE(connection.has_value());
  EXPECT_EQ(requestText(Server::ops().request(*connection, "{}", 30000, nullptr)), "[bar baz][][][/usr]");
}

TEST(McpStdioTransport, OpenLimitsAndStartFailures) {
  Server server(shellPeer("sleep 30"));
  // A zero value is refused while every slot is free, and takes none.
  EXPECT_EQ(Server::ops().open(&server.context(), 2, 2, 0).error(), McpTransportCode::unusable);
  EXPECT_EQ(server.context().liveConnections.load(), 0u);
  std::vector<void*> open;
  for (int i = 0; i < 8; ++i) {
    auto connection = server.open();
    ASSERT_TRUE(connection.has_value()) << i;
    open.push_back(*connection);
  }
  auto ninth = server.open();
  ASSERT_FALSE(ninth.has_value());
  EXPECT_EQ(ninth.error(), McpTransportCode::unusable);
  EXPECT_EQ(server.context().liveConnections.load(), 8u);
  server.close(open.back());
  EXPECT_TRUE(server.open().has_value());

  EXPECT_EQ(Server::ops().open(&server.context(), 2, 2, 0).error(), McpTransportCode::unusable);

  Server missing(contextFor({"/nonexistent/mcp-server"}));
  EXPECT_EQ(missing.open().error(), McpTransportCode::processUnavailable);
  Server notOnPath(contextFor({"orvane-no-such-mcp-server"}));
  EXPECT_EQ(notOnPath.open().error(), McpTransportCode::processUnavailable);
  auto badFolder = shellPeer("true");
  badFolder->setWorkingDirectory("/nonexistent/folder");
  Server inMissingFolder(std::move(badFolder));
  EXPECT_EQ(inMissingFolder.open().error(), McpTransportCode::processUnavailable);
  EXPECT_EQ(inMissingFolder.context().liveConnections.load(), 0u);
}

TEST(McpStdioTransport, ZeroTimeOutIsUnusable) {
  Server server(shellPeer(std::string(kEcho)));
  auto connection = server.open();
  ASSERT_TRUE(connection.has_value());
  EXPECT_EQ(Server::ops().request(*connection, R"({"id":1,"x":1})", 0, nullptr).error(), McpTransportCode::unusable);
  EXPECT_EQ(Server::ops().notify(*connection, "{}", 0, nullptr).error(), McpTransportCode::unusable);
  EXPECT_EQ(requestText(Server::ops().request(*connection, R"({"id":1,"x":1})", 30000, nullptr)),
            R"({"jsonrpc":"2.0","id":1,"result":{}})");
}

TEST(McpStdioTransport, TheLaunchCheckBoundsTheArgumentVector) {
  McpStdioContext context;
  EXPECT_FALSE(checkStdioLaunch(context));
  context.argv = {"sh", "-c", "read -r line; echo $#", "sh"};
  while (context.argv.size() < 129) context.argv.push_back("a");
  EXPECT_TRUE(checkStdioLaunch(context));
  {
    Server server(contextFor(std::vector<std::string>(context.argv.begin(), context.argv.end())));
    auto connection = server.open();
    ASSERT_TRUE(connection.has_value());
    EXPECT_EQ(requestText(Server::ops().request(*connection, "{}", 30000, nullptr)), "125");
  }
  context.argv.push_back("a");
  EXPECT_FALSE(checkStdioLaunch(context));

  const struct {
    const char* name;
    std::vector<std::string> argv;
    std::optional<std::string> folder;
    bool ok;
  } cases[] = {
      {"empty command", {""}, std::nullopt, false},
      {"zero byte", {"sh", std::string("a\0b", 3)}, std::nullopt, false},
      {"65536 bytes", {"sh", std::string(65534, 'a')}, std::nullopt, true},
      {"65537 bytes", {"sh", std::string(65535, 'a')}, std::nullopt, false},
      {"empty folder", {"sh"}, std::string(), false},
      {"folder with zero byte", {"sh"}, std::string("/t\0p", 4), false},
      {"folder", {"sh"}, std::string("/tmp"), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    McpStdioContext one;
    for (const std::string& argument : c.argv) one.addArgument(argument);
    if (c.folder) one.setWorkingDirectory(*c.folder);
    EXPECT_EQ(checkStdioLaunch(one), c.ok);
  }
}

TEST(McpStdioTransport, AnAnswerOfEightMebibytesPassesAndOneByteMoreFails) {
  for (const std::size_t size : {kMcpStdioMaxLine, kMcpStdioMaxLine + 1}) {
    SCOPED_TRACE(size);
    Server server(shellPeer("read -r line; head -c " + std::to_string(size) + " /dev/zero | tr '\\0' a; echo; sleep 30"));
    auto connection = server.open();
    ASSERT_TRUE(connection.has_value());
    auto reply = Server::ops().request(*connection, "{}", 120000, nullptr);
    if (size == kMcpStdioMaxLine) {
      ASSERT_TRUE(reply.has_value());
      EXPECT_EQ(reply->body.size(), size);
      EXPECT_EQ(reply->body.view().find_first_not_of('a'), std::string_view::npos);
    } else {
      ASSERT_FALSE(reply.has_value());
      EXPECT_EQ(reply.error(), McpTransportCode::unusable);
    }
  }
}

TEST(McpStdioTransportDeathTest, DestroyingAContextWithLiveConnectionsStops) {
  EXPECT_DEATH(
      {
        auto* context = makeMcpStdioContext(systemStateAllocator());
        context->liveConnections = 1;
        mcpStdioOperations().destroy(context);
      },
      "MCP stdio owner released with live connections");
}

}  // namespace
}  // namespace app::mcp
