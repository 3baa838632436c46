/*
 * Drives an MCP server for tests through a table of C function pointers, either as a child process
 * spoken to in JSON lines over pipes or as an HTTP endpoint that gets one POST per message.
 * Opening yields a numbered handle; later calls look it up under the shared lock, then do their
 * I/O outside it. Requests, plain or streamed, share one exchange that skips unrelated messages
 * until the reply with the matching id arrives. Result 0 is success, 1 a timeout, 2 a failed setup
 * or HTTP transfer, 5 a child that could not be started or whose pipe ended, and 8 an unknown
 * handle.
 */
#include "tests/support/mcp_connector.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/http/client.h"
#include "platform/json/parse.h"
#include "platform/json/write.h"

extern char** environ;

namespace tests {
namespace {

namespace json = platform::json;
using Clock = std::chrono::steady_clock;

// Borrows the caller's bytes without copying, so the result lasts only as long as that buffer.
std::string_view view(AbiText t) { return {reinterpret_cast<const char*>(t.bytes), t.length}; }

// The request's id as JSON text, or empty for a notification.
std::string idText(std::string_view message) {
  // The id is kept as JSON text, quotes included, so the number 7 and the string "7" stay
  // different when compared.
  auto parsed = json::parse(message);
  if (!parsed || !parsed->isObject()) return {};
  const json::Value* id = parsed->find("id");
  return id == nullptr ? std::string{} : json::write(*id);
}

enum class LineKind { Reply, ServerRequest, Other };

// Decides what a message from the peer means to the caller waiting for wantedId. A JSON array or
// scalar counts as Reply too, since only objects are inspected further. serverRequestId is set
// only for ServerRequest.
LineKind classify(std::string_view line, const std::string& wantedId, std::string& serverRequestId) {
  auto parsed = json::parse(line);
  if (!parsed || !parsed->isObject()) return LineKind::Reply;  // not JSON: the peer's answer as it is
  const json::Value* id = parsed->find("id");
  const bool isRequest = parsed->find("method") != nullptr;
  // Tested before the ids are compared: each side numbers its own requests, so a server request
  // may carry the same id as ours and must not be taken for the reply.
  if (isRequest && id != nullptr) {
    serverRequestId = json::write(*id);
    return LineKind::ServerRequest;
  }
  if (isRequest) return LineKind::Other;
  if (id != nullptr && json::write(*id) == wantedId) return LineKind::Reply;
  // JSON-RPC answers with a null id when the peer could not read the request's id, so this ends
  // the wait instead of letting it run to the deadline.
  if (id != nullptr && id->isNull()) return LineKind::Reply;
  return LineKind::Other;
}

// Hands the body over in malloc memory because releaseResponse gives it back with free. For an
// empty body, out->body keeps what the caller put there.
std::uint32_t fill(McpConnectorResponseV1* out, std::int32_t status, std::string_view body) {
  out->status = status;
  if (!body.empty()) {
    auto* bytes = static_cast<std::uint8_t*>(std::malloc(body.size()));
    std::memcpy(bytes, body.data(), body.size());
    out->body = AbiText{bytes, body.size()};
  }
  return 0;
}

}  // namespace

// State of one open handle: the pipes and pid for a child, or the client and session id for HTTP.
// It is held by shared_ptr, so a call in progress keeps it alive after its handle is closed.
struct McpTestConnector::Connection {
  // stdio
  pid_t pid = -1;
  int in = -1;   // the child's standard input
  int out = -1;  // the child's standard output
  std::string buffered;
  // streamable HTTP
  std::optional<platform::http::Client> client;
  std::string sessionId;

  // The negative pid signals the whole process group, which open creates for the child, so helpers
  // it started in that group die too. waitpid then reaps the child so that no zombie remains.
  ~Connection() {
    if (in >= 0) ::close(in);
    if (out >= 0) ::close(out);
    if (pid > 0) {
      ::kill(-pid, SIGKILL);
      int status = 0;
      ::waitpid(pid, &status, 0);
    }
  }

  // The newline marks the end of a message, so text must not contain a raw one. A pipe may accept
  // only part of the data, hence the loop.
  bool writeLine(std::string_view text) {
    std::string line(text);
    line += '\n';
    std::size_t done = 0;
    while (done < line.size()) {
      const ssize_t n = ::write(in, line.data() + done, line.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      done += static_cast<std::size_t>(n);
    }
    return true;
  }

  // 0 with a line, 1 at the deadline, 5 when the child's output ended.
  std::uint32_t readLine(Clock::time_point deadline, std::string& line) {
    for (;;) {
      // Buffered data is looked at before the clock, so a line already received is returned even
      // when the deadline has passed. With "a\nb" buffered, the call returns "a" and leaves "b"
      // for the next one.
      if (auto nl = buffered.find('\n'); nl != std::string::npos) {
        line = buffered.substr(0, nl);
        buffered.erase(0, nl + 1);
        return 0;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) return 1;
      pollfd p{out, POLLIN, 0};
      const int ready = ::poll(&p, 1, static_cast<int>(left));
      if (ready < 0 && errno == EINTR) continue;
      if (ready == 0) return 1;
      char chunk[65536];
      const ssize_t n = ::read(out, chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
      // A child that exits makes poll report the pipe as ready and read return 0. An unfinished
      // last line is not delivered.
      if (n <= 0) return 5;
      buffered.append(chunk, static_cast<std::size_t>(n));
    }
  }
};

// Ignoring SIGPIPE, for the whole process, makes a write to an exited child fail with an error
// that writeLine can report; by default the signal would kill the test.
McpTestConnector::McpTestConnector(McpTestConnectorOptions options) : options_(std::move(options)) {
  ::signal(SIGPIPE, SIG_IGN);
}

McpTestConnector::~McpTestConnector() = default;

// The table holds a bare pointer to this object, which the static functions cast back from
// context, so the connector must outlive every use of the table.
McpConnectorV1 McpTestConnector::table() noexcept {
  McpConnectorV1 t{};
  t.table_size = MCP_CONNECTOR_V1_SIZE;
  t.context = this;
  t.open_connection = &McpTestConnector::open;
  t.send_request = &McpTestConnector::request;
  t.send_streaming_request = &McpTestConnector::streaming;
  t.send_notification = &McpTestConnector::notify;
  t.close_connection = &McpTestConnector::close;
  t.release_response = &McpTestConnector::releaseResponse;
  t.retain = &McpTestConnector::retain;
  t.release = &McpTestConnector::release;
  return t;
}

std::vector<std::string> McpTestConnector::log() const {
  std::lock_guard lock(lock_);
  return log_;
}

void McpTestConnector::record(std::string line) {
  std::lock_guard lock(lock_);
  log_.push_back(std::move(line));
}

std::shared_ptr<McpTestConnector::Connection> McpTestConnector::find(std::uint64_t handle) {
  std::lock_guard lock(lock_);
  auto it = connections_.find(handle);
  return it == connections_.end() ? nullptr : it->second;
}

std::uint32_t McpTestConnector::open(void* context, std::uint32_t purpose, std::uint32_t protocol, std::uint32_t,
                                     std::uint64_t* handle) {
  auto* self = static_cast<McpTestConnector*>(context);
  self->record("open " + std::to_string(purpose) + " " + std::to_string(protocol));
  // A status set by the test is returned after the attempt is logged but before any resource is
  // created.
  if (const std::uint32_t status = self->openStatus_.load(); status != 0) return status;
  auto c = std::make_shared<Connection>();
  if (self->options_.transport == 1) {
    int toChild[2], fromChild[2];
    // Close-on-exec keeps the parent's pipe ends out of the child. If the child inherited the
    // write end of its own input, it would never see end of file there. The dup2 actions below
    // give it copies that survive exec.
    if (::pipe2(toChild, O_CLOEXEC) != 0) return 2;
    if (::pipe2(fromChild, O_CLOEXEC) != 0) {
      ::close(toChild[0]);
      ::close(toChild[1]);
      return 2;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, toChild[0], 0);
    posix_spawn_file_actions_adddup2(&actions, fromChild[1], 1);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    // Group 0 means a new group whose id is the child's pid; the kill in ~Connection relies on it.
    posix_spawnattr_setpgroup(&attr, 0);
    std::vector<std::string> envText;
    for (char** e = environ; *e != nullptr; ++e) envText.emplace_back(*e);
    for (const auto& [k, v] : self->options_.env) envText.push_back(k + "=" + v);
    // Pointers are taken only once the string vectors are complete, because growing a vector moves
    // its strings and would leave earlier pointers dangling.
    std::vector<char*> envp, argv;
    for (std::string& e : envText) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<std::string> args = self->options_.argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    const int spawned = ::posix_spawnp(&pid, argv[0], &actions, &attr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    ::close(toChild[0]);
    ::close(fromChild[1]);
    // Stored before the spawn result is checked, so that on failure ~Connection closes both
    // descriptors.
    c->in = toChild[1];
    c->out = fromChild[0];
    if (spawned != 0) return 5;
    c->pid = pid;
  } else {
    auto client = platform::http::Client::create({});
    if (!client) return 2;
    c->client.emplace(std::move(*client));
  }
  std::lock_guard lock(self->lock_);
  const std::uint64_t h = self->nextHandle_++;
  self->connections_[h] = std::move(c);
  *handle = h;
  ++self->opens_;
  return 0;
}

namespace {

// One POST; the reply whose id is `wantedId` (or the whole body when it is JSON).
std::uint32_t httpExchange(McpTestConnector::Connection& c, const std::string& url, std::string_view body,
                           const std::string& wantedId, std::uint32_t timeoutMs, std::int32_t& status,
                           std::string& reply) {
  auto parsedUrl = platform::http::parseUrl(url);
  if (!parsedUrl) return 2;
  std::vector<platform::http::Header> headers{{"content-type", "application/json"},
                                              {"accept", "application/json, text/event-stream"}};
  if (!c.sessionId.empty()) headers.push_back({"mcp-session-id", c.sessionId});
  auto req = c.client->open({.method = platform::http::Method::Post,
                             .url = *parsedUrl,
                             .headers = headers,
                             .bodyLength = body.size()});
  if (!req) return 2;
  platform::http::Request* request = req->get();
  std::mutex m;
  std::condition_variable cv;
  bool finished = false;
  std::atomic<bool> timedOut{false};
  // Bounds the whole exchange, since the calls below block: at the time limit it cuts the request
  // from this second thread, which makes them fail.
  std::thread watchdog([&] {
    std::unique_lock lock(m);
    if (!cv.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return finished; })) {
      timedOut = true;
      request->cut();
    }
  });
  // Must run on every path once the watchdog has started: destroying a joinable thread terminates
  // the program, and the watchdog uses locals of this function.
  auto stop = [&] {
    {
      std::lock_guard lock(m);
      finished = true;
    }
    cv.notify_all();
    watchdog.join();
  };
  std::uint32_t result = 0;
  if (!(*req)->sendBody(body)) {
    result = 2;
  } else if (auto head = (*req)->receiveHead(); !head) {
    result = 2;
  } else {
    status = (*head)->status;
    // The session id the server assigns is kept and sent with every later request on this
    // connection.
    if (auto sid = (*head)->find("mcp-session-id")) c.sessionId.assign(*sid);
    const bool stream = (*head)->find("content-type").value_or("").find("text/event-stream") != std::string_view::npos;
    std::string all;
    std::string eventData;
    char chunk[16384];
    std::size_t scanned = 0;
    bool found = false;
    while (!found) {
      auto n = (*req)->read(chunk);
      if (!n) {
        result = 2;
        break;
      }
      if (*n == 0) break;
      all.append(chunk, *n);
      if (!stream) continue;
      // Events: "data:" lines joined until an empty line.
      for (std::size_t nl; (nl = all.find('\n', scanned)) != std::string::npos; scanned = nl + 1) {
        std::string_view line(all.data() + scanned, nl - scanned);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (line.starts_with("data:")) {
          line.remove_prefix(5);
          if (line.starts_with(" ")) line.remove_prefix(1);
          // The data lines "a" and "b" of one event become "a\nb".
          if (!eventData.empty()) eventData += '\n';
          eventData.append(line);
        } else if (line.empty()) {
          std::string ignored;
          if (!eventData.empty() && classify(eventData, wantedId, ignored) == LineKind::Reply) {
            reply = eventData;
            found = true;
            break;
          }
          eventData.clear();
        }
      }
    }
    if (!stream) reply = all;
    if (timedOut) result = 1;
  }
  stop();
  // A cut request shows up above as a transfer failure, so the timeout is checked last and takes
  // precedence over result 2.
  if (timedOut) return 1;
  return result;
}

}  // namespace

std::uint32_t McpTestConnector::request(void* context, std::uint64_t handle, AbiText text, std::uint32_t timeoutMs,
                                        const McpCancelCheckV1*, McpConnectorResponseV1* out) {
  auto* self = static_cast<McpTestConnector*>(context);
  const std::string message(view(text));
  self->record("request " + message);
  // The test's hook runs on the calling thread, after the request is logged and before it is sent.
  if (self->requestHook_) self->requestHook_();
  std::int32_t status = 0;
  std::string reply;
  if (const std::uint32_t r = self->exchange(handle, message, timeoutMs, status, reply); r != 0) return r;
  // An HTTP error status still returns 0 here; the caller finds it in the response. Over stdio the
  // status is 0.
  return fill(out, status, reply);
}

std::uint32_t McpTestConnector::exchange(std::uint64_t handle, const std::string& message, std::uint32_t timeoutMs,
                                         std::int32_t& status, std::string& reply) {
  auto c = find(handle);
  if (!c) return 8;
  const std::string wantedId = idText(message);
  if (options_.transport == 2) return httpExchange(*c, options_.url, message, wantedId, timeoutMs, status, reply);
  status = 0;
  if (!c->writeLine(message)) return 5;
  // Fixed once for the whole wait, so a peer that keeps sending unrelated lines cannot extend it.
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    std::string line;
    if (const std::uint32_t r = c->readLine(deadline, line); r != 0) return r;
    std::string serverRequestId;
    switch (classify(line, wantedId, serverRequestId)) {
      case LineKind::Reply:
        reply = std::move(line);
        return 0;
      case LineKind::ServerRequest:
        // Refuses the server's request so that it does not wait for an answer. The id is already
        // JSON text and goes in unquoted.
        c->writeLine(R"({"jsonrpc":"2.0","id":)" + serverRequestId +
                     R"(,"error":{"code":-32601,"message":"Method not found"}})");
        break;
      case LineKind::Other:
        break;
    }
  }
}

std::uint32_t McpTestConnector::streaming(void* context, std::uint64_t handle, AbiText text, std::uint32_t timeoutMs,
                                          const McpCancelCheckV1*, const McpMessageSinkV1* sink) {
  auto* self = static_cast<McpTestConnector*>(context);
  const std::string message(view(text));
  self->record("stream " + message);
  if (const std::uint32_t status = self->streamStatus_.load(); status != 0) return status;
  std::int32_t status = 0;
  std::string reply;
  if (const std::uint32_t r = self->exchange(handle, message, timeoutMs, status, reply); r != 0) return r;
  // Stdio exchanges leave status at 0, so only HTTP is checked: 401 and 403 give 3, and any other
  // status outside 200 to 299, such as 404, gives 4.
  if (self->options_.transport == 2 && (status < 200 || status > 299)) return status == 401 || status == 403 ? 3 : 4;
  // The reply goes to the sink in pieces, as a host streaming from a socket hands it over.
  constexpr std::size_t kPiece = 65536;
  // A reply of 150000 bytes arrives as 65536, 65536 and 18928. An empty reply never calls the
  // sink, and a sink that returns nonzero ends delivery while the result stays 0.
  for (std::size_t at = 0; at < reply.size(); at += kPiece) {
    const std::size_t n = std::min(kPiece, reply.size() - at);
    if (sink->on_message(sink->context, reinterpret_cast<const std::uint8_t*>(reply.data() + at), n) != 0) break;
  }
  return 0;
}

std::uint32_t McpTestConnector::notify(void* context, std::uint64_t handle, AbiText text, std::uint32_t timeoutMs,
                                       const McpCancelCheckV1*) {
  auto* self = static_cast<McpTestConnector*>(context);
  self->record("notify " + std::string(view(text)));
  auto c = self->find(handle);
  if (!c) return 8;
  if (self->options_.transport == 2) {
    std::int32_t status = 0;
    std::string reply;
    // The empty wanted id matches no real id, as a notification has no reply to wait for.
    const std::uint32_t r = httpExchange(*c, self->options_.url, view(text), "", timeoutMs, status, reply);
    return r != 0 ? r : (status >= 200 && status <= 299 ? 0 : 4);
  }
  return c->writeLine(view(text)) ? 0 : 5;
}

void McpTestConnector::close(void* context, std::uint64_t handle) {
  auto* self = static_cast<McpTestConnector*>(context);
  self->record("close");
  // Declared outside the locked block so that ~Connection, which may block in waitpid, runs after
  // the lock is released. If another call still holds the connection, it ends when that call
  // returns.
  std::shared_ptr<Connection> gone;
  {
    std::lock_guard lock(self->lock_);
    auto it = self->connections_.find(handle);
    if (it == self->connections_.end()) return;
    gone = std::move(it->second);
    self->connections_.erase(it);
  }
}

// Clearing the body makes a repeated release free a null pointer, which does nothing.
void McpTestConnector::releaseResponse(void*, std::uint64_t, McpConnectorResponseV1* response) {
  std::free(const_cast<std::uint8_t*>(response->body.bytes));
  response->body = AbiText{nullptr, 0};
}

// These only count references; reaching zero destroys nothing, as the test owns the connector.
void McpTestConnector::retain(void* context) { ++static_cast<McpTestConnector*>(context)->references_; }
void McpTestConnector::release(void* context) { --static_cast<McpTestConnector*>(context)->references_; }

}  // namespace tests
