// A fake model provider: a loopback HTTP/1.1 server (127.0.0.1, port 0, plain or TLS) that
// answers from a scenario, for end-to-end tests of the provider client and, through the
// fake-provider program, for whole-system runs without network or keys.
//
// A scenario is a list of routes. A route matches a request by its path (the target before any
// "?") and, when given, its method, and answers from its own response queue, oldest first.
// A response is an HttpServer ScriptedResponse (status, headers in order, framing, content
// coding, delays, byte-at-a-time writes, a hang, a close or reset before the head or inside
// the body); a streamed body is a list of pieces, one per server-sent event or keepalive, each
// written after its own delay. A request no route answers gets a 404 with an error body.
//
// Every request is kept in the request log (method, target, headers in order, body, arrival
// time); with a log file each one is also appended there as one JSON line when it arrives.
// Scenarios can be written in C++ or read from a JSON file (the format is in README.md).
//
//   FakeProvider provider;
//   provider.enqueue("/v1/messages", sseResponse(readFixture(path).value()));
//   ... point a client at provider.url("/v1/messages") ...
//   ASSERT_TRUE(provider.waitForRequests(1, std::chrono::seconds(5)));
//
// Threads: the server's threads answer requests; every member function may be called from
// any thread. The destructor stops the server, ends hangs and joins every thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tests/support/http_server.h"
#include "tests/support/test_ca.h"

namespace testing_support {

struct FakeRoute {
  std::string method{};  // empty: any method
  std::string path{};    // compared with the request target up to its "?"
  std::vector<ScriptedResponse> responses{};
  // When not empty, the route answers only requests whose body holds this text (a run's later
  // turns carry a tool result, a connection test its fixed prompt).
  std::string bodyContains{};
  // When set, the route answers only requests that carry this header (name in any case) with
  // exactly this value (a provider that takes its key in one header and no other).
  std::optional<std::pair<std::string, std::string>> headerEquals{};
  // Once the queue is used up, answer every further request with its last response.
  bool repeatLast = false;
};

struct FakeScenario {
  std::vector<FakeRoute> routes{};
  // Read from a scenario file; the program then serves TLS with a throw-away CA. In C++ the
  // certificate is passed in FakeProvider::Options instead.
  bool tls = false;
};

// ---- Building responses ----

// The text split into server-sent-event frames: each frame runs up to and including the blank
// line that ends it ("\n\n" or "\r\n\r\n"); a tail without one is the last frame. Every frame
// is written after `delay`.
[[nodiscard]] std::vector<ScriptedResponse::Piece> sseFrames(
    std::string_view text, std::chrono::milliseconds delay = std::chrono::milliseconds{0});

// A 200 event-stream response carrying the frames of the text: chunked, content-type
// "text/event-stream", with the request-id header when one is given.
[[nodiscard]] ScriptedResponse sseResponse(std::string_view text, std::string_view requestId = {});

// `count` keepalive pieces (default ": keepalive\n\n"), each after `interval`.
[[nodiscard]] std::vector<ScriptedResponse::Piece> keepalivePieces(
    std::size_t count, std::chrono::milliseconds interval, std::string_view text = ": keepalive\n\n");

// Makes an InBody fault strike after the first `pieces` body pieces and `bytes` further wire
// bytes of the next one (a close inside a chunk, a hang after the last event). The offset
// counts coded and framed bytes, so set framing, encoding and pieces first.
void setBodyFault(ScriptedResponse& response, ScriptedResponse::Fault fault, std::size_t pieces,
                  std::size_t bytes = 0);

// A recorded response ("HTTP/1.1 429 Too Many Requests", headers, a blank line, the body; CRLF
// or LF line ends) as a scripted one. Framing headers of the recording (content-length,
// transfer-encoding, connection) are dropped: the response's own framing writes them.
[[nodiscard]] std::expected<ScriptedResponse, std::string> responseFromRecording(
    std::string_view recording);

// The whole file, or a message naming it. Only a regular file is read: anything else (a FIFO,
// a directory, a device) is refused at once with "<path>: not a regular file".
[[nodiscard]] std::expected<std::string, std::string> readTextFile(const std::filesystem::path& path);

// ---- Scenario files ----

// Reads a JSON scenario; relative fixture paths are taken from baseDir. The message says what
// is wrong and where ("routes[0].responses[2]: unknown key \"statuss\"").
[[nodiscard]] std::expected<FakeScenario, std::string> parseScenario(
    std::string_view json, const std::filesystem::path& baseDir);
// parseScenario of the file's text, with the file's folder as baseDir.
[[nodiscard]] std::expected<FakeScenario, std::string> loadScenarioFile(
    const std::filesystem::path& file);

// ---- The server ----

class FakeProvider {
 public:
  struct Options {
    // Speak TLS with this certificate; plain HTTP when null. Copied at construction.
    const ServerCertificate* tls = nullptr;
    // When not empty, every request is appended to this file as one JSON line (created or
    // truncated at construction).
    std::filesystem::path logFile{};
    // The port to listen on; 0: one the kernel picks.
    std::uint16_t port = 0;
  };

  FakeProvider();
  explicit FakeProvider(FakeScenario scenario);
  FakeProvider(FakeScenario scenario, Options options);
  ~FakeProvider();
  FakeProvider(const FakeProvider&) = delete;
  FakeProvider& operator=(const FakeProvider&) = delete;

  [[nodiscard]] std::uint16_t port() const { return server_->port(); }
  // "http://127.0.0.1:<port>" (or https) followed by path.
  [[nodiscard]] std::string url(std::string_view path = "/") const { return server_->url(path); }
  // False when the log file could not be opened.
  [[nodiscard]] bool logOpen() const { return logFd_ >= 0 || !logWanted_; }

  // Appends a response to the route of that path (any method), making the route when missing.
  void enqueue(std::string_view path, ScriptedResponse response);

  [[nodiscard]] std::vector<RecordedRequest> requests() const { return server_->requests(); }
  [[nodiscard]] std::size_t connectionsAccepted() const { return server_->connectionsAccepted(); }
  [[nodiscard]] ::testing::AssertionResult waitForRequests(std::size_t count,
                                                           std::chrono::milliseconds timeout) const {
    return server_->waitForRequests(count, timeout);
  }
  [[nodiscard]] ::testing::AssertionResult waitForConnections(
      std::size_t count, std::chrono::milliseconds timeout) const {
    return server_->waitForConnections(count, timeout);
  }
  // Time of a request's arrival, counted from the provider's start.
  [[nodiscard]] std::chrono::microseconds sinceStart(const RecordedRequest& request) const;

  // Cuts every connection, ends hangs and joins every thread. Called by the destructor.
  void stop() { server_->stop(); }

  // One line of the log file (without its line feed): {"method", "target", "headers" as
  // [name, value] pairs in order, "body", "arrival_us" since start, "connection"}.
  [[nodiscard]] static std::string requestLogLine(const RecordedRequest& request,
                                                  std::chrono::microseconds arrival);

 private:
  struct LiveRoute {
    FakeRoute route;
    std::deque<ScriptedResponse> queue;
    std::optional<ScriptedResponse> last;
  };
  ScriptedResponse answer(const RecordedRequest& request);
  void writeLog(const RecordedRequest& request);

  std::chrono::steady_clock::time_point start_;
  mutable std::mutex mutex_;
  std::vector<LiveRoute> routes_;
  bool logWanted_ = false;
  int logFd_ = -1;
  // Last member made, first one stopped: its threads call answer() until it stops.
  std::unique_ptr<HttpServer> server_;
};

}  // namespace testing_support
