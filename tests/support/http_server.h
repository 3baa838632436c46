// A loopback HTTP/1.1 server for tests, on 127.0.0.1 with a port the kernel picks.
//
// It parses real requests (request line, headers in order, bodies framed by content-length or
// chunked, expect: 100-continue) and answers each with a scripted response: status, headers in
// order, framing (content-length, chunked, connection close), content coding (identity, gzip,
// deflate, zstd), delays, byte-at-a-time writes, and faults (a hang, a close or a TCP reset
// before the head or inside the body, for example inside a chunk). With a ServerCertificate it
// speaks TLS (see test_ca.h). Every request is logged with its arrival time and the serial
// number of the connection it came on, so tests can see connection reuse.
//
//   HttpServer server;
//   server.enqueue({.status = 200, .body = "hi", .framing = ScriptedResponse::Framing::Chunked});
//   ... client GETs server.url("/x") ...
//   ASSERT_TRUE(server.waitForRequests(1, std::chrono::seconds(5)));
//   EXPECT_EQ(server.requests()[0].target, "/x");
//
// Responses are taken from the queue in order; when it is empty the handler answers, and
// without a handler the answer is 404. A hang lasts until the server stops. The destructor stops
// the server: it cuts every connection and joins every thread it started.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/test_ca.h"

namespace testing_support {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct RecordedRequest {
  std::string method;
  std::string target;   // as sent: path and query
  std::string version;  // "HTTP/1.1"
  HeaderList headers;   // in the order sent, names as sent
  std::string body;     // with the chunked framing removed
  std::chrono::steady_clock::time_point arrival;  // when the request head was complete
  std::size_t connection = 0;  // 1 for the first connection the server accepted, and so on

  // The first header of that name (ASCII case-insensitive), or none.
  std::optional<std::string_view> header(std::string_view name) const;
};

struct ScriptedResponse {
  enum class Framing { Length, Chunked, Close };
  enum class Encoding { Identity, Gzip, Deflate, Zstd };
  enum class Fault {
    None,
    HangBeforeHead,   // read the request, then send nothing until the server stops
    CloseBeforeHead,  // read the request, then close the connection
    ResetBeforeHead,  // read the request, then reset the connection (SO_LINGER 0)
    HangInBody,       // send the head and faultAfter body bytes, then nothing until stop
    CloseInBody,      // send the head and faultAfter body bytes, then close
    ResetInBody,      // send the head and faultAfter body bytes, then reset
  };

  int status = 200;
  std::string reason{};  // empty: the usual phrase for the status
  HeaderList headers{};  // sent in this order, before the framing and coding headers we add
  std::string body{};    // before coding and framing
  Framing framing = Framing::Length;
  Encoding encoding = Encoding::Identity;
  // Size of each body piece after coding: one chunk each for chunked framing, one write each
  // otherwise; 0 sends the body as one piece.
  std::size_t pieceSize = 0;
  std::chrono::milliseconds headDelay{0};   // before the status line
  std::chrono::milliseconds pieceDelay{0};  // before every body piece
  bool byteAtATime = false;  // every byte of the head and body in a write of its own
  Fault fault = Fault::None;
  std::size_t faultAfter = 0;  // body bytes on the wire (coded and framed) before an InBody fault
  // When not empty, sent in place of the status line and headers (for malformed replies); the
  // body, framing and faults follow as usual, but no headers are added.
  std::string rawHead{};

  // One body piece with the pause before it (a streamed event, a keepalive line).
  struct Piece {
    std::string bytes;  // before coding and framing
    std::chrono::milliseconds delay{0};
  };
  // When not empty, the body is these pieces, in place of body, pieceSize and pieceDelay. They
  // are coded as one stream that is flushed at the end of every piece, so a client can decode
  // each piece as soon as it arrives; under chunked framing each piece is one chunk.
  std::vector<Piece> pieces{};
};

class HttpServer {
 public:
  using Handler = std::function<ScriptedResponse(const RecordedRequest&)>;

  struct Options {
    // Speak TLS with this certificate and key; plain HTTP when null. Copied at construction.
    const ServerCertificate* tls = nullptr;
    // The loopback address to listen on (any of 127.0.0.0/8).
    std::string address = "127.0.0.1";
    // The port to listen on; 0: one the kernel picks.
    std::uint16_t port = 0;
  };

  HttpServer();
  explicit HttpServer(Options options);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  std::uint16_t port() const { return port_; }
  // "http://<address>:<port>" (or https) followed by path.
  std::string url(std::string_view path = "/") const;

  void enqueue(ScriptedResponse response);
  void setHandler(Handler handler);

  std::vector<RecordedRequest> requests() const;
  std::size_t connectionsAccepted() const;

  // Wait until at least count requests (connections) have arrived; on time-out the result says
  // what was awaited and what was seen.
  ::testing::AssertionResult waitForRequests(std::size_t count,
                                             std::chrono::milliseconds timeout) const;
  ::testing::AssertionResult waitForConnections(std::size_t count,
                                                std::chrono::milliseconds timeout) const;

  // Cuts every connection, ends hangs and joins every thread. Called by the destructor.
  void stop();

  struct Connection;  // one accepted socket; defined in the .cpp

 private:
  void acceptLoop();
  void serve(std::shared_ptr<Connection> connection);
  ScriptedResponse nextResponse(const RecordedRequest& request);
  // Sleeps for d or until the server stops; false when it stopped.
  bool pause(std::chrono::milliseconds d);
  void hang();

  int listenFd_ = -1;
  int wakeFd_ = -1;
  std::string address_ = "127.0.0.1";
  std::uint16_t port_ = 0;
  bool tls_ = false;
  void* sslContext_ = nullptr;  // SSL_CTX, owned

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  bool stopping_ = false;
  std::deque<ScriptedResponse> queue_;
  Handler handler_;
  std::vector<RecordedRequest> log_;
  std::size_t accepted_ = 0;
  std::vector<std::shared_ptr<Connection>> live_;
  std::vector<std::thread> workers_;
  std::thread acceptor_;
};

// The body coded as a response with that encoding would carry it (for tests of decoders).
std::string encodeBody(std::string_view body, ScriptedResponse::Encoding encoding);

// The body of the response as the server writes it: coded, framed, in its write pieces (the
// chunked terminator is the last piece). Its sizes give the wire offsets of faultAfter.
std::vector<std::string> wireBodyPieces(const ScriptedResponse& response);

}  // namespace testing_support
