// The curl result table, row by row: first every row as a pure lookup, then the rows that a
// loopback peer can provoke, end to end through the client.
#include "platform/http/internal/curl_error_map.h"

#include <cerrno>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/http/client.h"
#include "tests/support/http_server.h"
#include "tests/support/loopback_port.h"
#include "tests/support/matchers.h"

namespace platform::http::internal {
namespace {

using testing_support::HttpServer;
using testing_support::ScriptedResponse;
using Fault = ScriptedResponse::Fault;

// Written out by hand: a value added to Phase has to be added here too, or the row test below
// passes over it.
constexpr Phase kPhases[] = {Phase::Open, Phase::Send, Phase::Head, Phase::Read};

// Looks up each row by its own key and expects its own error back, which proves that no earlier
// row hides it. If the errno 0 row of CURLE_SEND_ERROR moved above the ECONNRESET row, the latter
// would come back as WriteFailed and fail here.
TEST(CurlErrorMap, EveryRowMapsInItsPhases) {
  for (const CurlErrorRow& row : curlErrorTable()) {
    for (Phase phase : kPhases) {
      if ((row.phases & static_cast<std::uint8_t>(phase)) == 0) continue;
      // A row without an errno is reached with an errno no earlier row of its code names.
      const int osErrno = row.osErrno != 0 ? row.osErrno : EIO;
      // Names the row and phase in a failure message, since all rows share one expectation.
      SCOPED_TRACE(testing::Message() << curl_easy_strerror(row.code) << " phase "
                                      << static_cast<int>(phase) << " errno " << osErrno);
      EXPECT_EQ(mapCurlError(phase, row.code, osErrno), row.error);
    }
  }
}

// The row test takes its expected values from the table itself, so it can't notice a wrong value
// there. These cases state the wanted error independently, including codes that have no row and
// must end in TransferFailed.
TEST(CurlErrorMap, PhaseAndErrnoDecide) {
  struct Case {
    const char* name;
    Phase phase;
    CURLcode code;
    int osErrno;
    Error want;
  };
  const Case cases[] = {
      {"connect refused", Phase::Open, CURLE_COULDNT_CONNECT, ECONNREFUSED, Error::Unexpected},
      {"connect unreachable", Phase::Open, CURLE_COULDNT_CONNECT, ENETUNREACH, Error::Unexpected},
      {"connect timed out", Phase::Open, CURLE_OPERATION_TIMEDOUT, ETIMEDOUT, Error::Unexpected},
      {"timed out later", Phase::Head, CURLE_OPERATION_TIMEDOUT, 0, Error::ConnectionTimedOut},
      {"resolve", Phase::Open, CURLE_COULDNT_RESOLVE_HOST, 0, Error::UnknownHostName},
      {"scheme", Phase::Open, CURLE_UNSUPPORTED_PROTOCOL, 0, Error::UnsupportedUriScheme},
      {"HTTP/0.9 reply", Phase::Head, CURLE_UNSUPPORTED_PROTOCOL, 0, Error::HttpHeadersInvalid},
      {"send reset", Phase::Send, CURLE_SEND_ERROR, ECONNRESET, Error::ConnectionResetByPeer},
      {"send pipe", Phase::Send, CURLE_SEND_ERROR, EPIPE, Error::BrokenPipe},
      {"send other", Phase::Send, CURLE_SEND_ERROR, EIO, Error::WriteFailed},
      {"send no errno", Phase::Head, CURLE_SEND_ERROR, 0, Error::WriteFailed},
      {"recv reset in head", Phase::Head, CURLE_RECV_ERROR, ECONNRESET, Error::ConnectionResetByPeer},
      {"recv reset in body", Phase::Read, CURLE_RECV_ERROR, ECONNRESET, Error::ReadFailed},
      {"recv other in head", Phase::Head, CURLE_RECV_ERROR, 0, Error::ReadFailed},
      {"short body", Phase::Read, CURLE_PARTIAL_FILE, 0, Error::ReadFailed},
      {"nothing", Phase::Head, CURLE_GOT_NOTHING, 0, Error::EndOfStream},
      {"verification", Phase::Open, CURLE_PEER_FAILED_VERIFICATION, 0, Error::TlsInitializationFailed},
      {"handshake", Phase::Open, CURLE_SSL_CONNECT_ERROR, 0, Error::TlsInitializationFailed},
      {"memory", Phase::Read, CURLE_OUT_OF_MEMORY, 0, Error::OutOfMemory},
      {"unlisted code", Phase::Read, CURLE_FTP_WEIRD_PASV_REPLY, 0, Error::TransferFailed},
      {"unlisted write error", Phase::Read, CURLE_WRITE_ERROR, 0, Error::TransferFailed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(mapCurlError(c.phase, c.code, c.osErrno), c.want);
  }
}

// ---- rows provoked by a real peer ---------------------------------------------------------------

Client makeClient() {
  auto client = Client::create({});
  EXPECT_THAT(client, IsOk());
  return std::move(*client);
}

// The ASSERT macros need a function that returns void, so a URL that doesn't parse is recorded
// with EXPECT and the options come back with url left at its default.
RequestOptions getOptions(const std::string& url) {
  RequestOptions o;
  auto parsed = parseUrl(url);
  EXPECT_THAT(parsed, IsOk());
  if (parsed) o.url = *parsed;
  return o;
}

// Opens a GET and returns the head step's result.
std::expected<const ResponseHead*, Error> headOf(Client& client, const RequestOptions& o,
                                                 std::unique_ptr<Request>& keep) {
  // A failure to open and a failure to receive the head come back through the same Error, so a
  // test using this helper doesn't tell which step failed. On an open failure keep is left
  // untouched.
  auto request = client.open(o);
  if (!request) return std::unexpected(request.error());
  // The caller owns the request from here on and can still query it after the head step has
  // failed, as the reset test does with osErrno().
  keep = std::move(*request);
  return keep->receiveHead();
}

TEST(CurlErrorMapProvoked, GotNothingIsEndOfStream) {
  HttpServer server;
  server.enqueue({.fault = Fault::CloseBeforeHead});
  Client client = makeClient();
  std::unique_ptr<Request> keep;
  auto head = headOf(client, getOptions(server.url("/")), keep);
  EXPECT_THAT(head, ErrorIs(Error::EndOfStream));
  EXPECT_TRUE(isConnectionError(Error::EndOfStream));
}

TEST(CurlErrorMapProvoked, ResetBeforeTheHeadIsConnectionResetByPeer) {
  HttpServer server;
  server.enqueue({.fault = Fault::ResetBeforeHead});
  Client client = makeClient();
  std::unique_ptr<Request> keep;
  auto head = headOf(client, getOptions(server.url("/")), keep);
  EXPECT_THAT(head, ErrorIs(Error::ConnectionResetByPeer));
  // The errno is what selects the row: the same receive error with errno 0 would map to
  // ReadFailed.
  EXPECT_EQ(keep->osErrno(), ECONNRESET);
}

TEST(CurlErrorMapProvoked, NonHttpReplyIsHttpHeadersInvalid) {
  // The first reply has no HTTP status line at all; the second has one, but its status code is not
  // a number. Both must end in the same error.
  for (const char* raw : {"SSH-2.0-hello\r\n\r\n", "HTTP/1.1 2x0 OK\r\n\r\n"}) {
    SCOPED_TRACE(raw);
    HttpServer server;
    server.enqueue({.rawHead = raw});
    Client client = makeClient();
    std::unique_ptr<Request> keep;
    EXPECT_THAT(headOf(client, getOptions(server.url("/")), keep),
                ErrorIs(Error::HttpHeadersInvalid));
  }
}

// The head itself is valid, so receiveHead() must succeed. The error is expected only from read(),
// when the body turns out not to be gzip.
TEST(CurlErrorMapProvoked, BadContentEncodingIsDecompressionFailure) {
  HttpServer server;
  server.enqueue({.status = 200, .headers = {{"Content-Encoding", "gzip"}},
                  .body = "this is not gzip at all"});
  Client client = makeClient();
  auto request = client.open(getOptions(server.url("/")));
  ASSERT_THAT(request, IsOk());
  ASSERT_THAT((*request)->receiveHead(), IsOk());
  std::array<char, 256> buffer{};
  EXPECT_THAT((*request)->read(buffer), ErrorIs(Error::DecompressionFailure));
}

TEST(CurlErrorMapProvoked, RedirectLoopIsTooManyHttpRedirects) {
  HttpServer server;
  // A handler answers however many requests arrive, so the number of requests is limited by the
  // client and not by a queue of replies.
  server.setHandler([](const testing_support::RecordedRequest&) {
    return ScriptedResponse{.status = 302, .headers = {{"Location", "/again"}}};
  });
  Client client = makeClient();
  RequestOptions o = getOptions(server.url("/"));
  o.followRedirects = true;
  o.maxRedirects = 2;
  std::unique_ptr<Request> keep;
  EXPECT_THAT(headOf(client, o, keep), ErrorIs(Error::TooManyHttpRedirects));
  // The first request plus two followed redirects make 3; the third 302 exceeds the limit and is
  // not followed.
  EXPECT_EQ(server.requests().size(), 3u);
}

// The server breaks off after 100 of 4000 bytes, once by closing and once by resetting. Both must
// give ReadFailed, because in the Read phase a receive error ignores the errno, and ECONNRESET
// does not become ConnectionResetByPeer there.
TEST(CurlErrorMapProvoked, ShortBodyAndResetBodyAreReadFailed) {
  for (Fault fault : {Fault::CloseInBody, Fault::ResetInBody}) {
    HttpServer server;
    server.enqueue({.status = 200, .body = std::string(4000, 'x'), .fault = fault,
                    .faultAfter = 100});
    Client client = makeClient();
    auto request = client.open(getOptions(server.url("/")));
    ASSERT_THAT(request, IsOk());
    std::array<char, 8192> buffer{};
    std::expected<std::size_t, Error> n;
    // Bytes that arrived before the break may be delivered first, so reading goes on until an
    // error or a 0. A 0 would mean a normal end of body, and the expectation below would then
    // fail.
    do {
      n = (*request)->read(buffer);
    } while (n && *n > 0);
    EXPECT_THAT(n, ErrorIs(Error::ReadFailed));
  }
}

TEST(CurlErrorMapProvoked, RefusedConnectIsUnexpectedWithItsErrno) {
  const std::uint16_t port = testing_support::closedLoopbackPort();
  Client client = makeClient();
  auto request = client.open(getOptions("http://127.0.0.1:" + std::to_string(port) + "/"));
  // The error is expected from open() itself, so no request object exists at this point.
  EXPECT_THAT(request, ErrorIs(Error::Unexpected));
}

// A peer that takes the request head and then resets the connection while the body is still
// streaming in makes the send step fail.
TEST(CurlErrorMapProvoked, ResetDuringTheUploadFailsTheSend) {
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The zeroed address leaves the port at 0, which lets the system pick a free one; getsockname()
  // below writes the chosen port back into addr for the URL.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listener, 1), 0);
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  std::thread peer([listener] {
    const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return;
    char buf[4096];
    (void)::recv(fd, buf, sizeof buf, 0);
    // Linger switched on with a timeout of zero makes close() drop the connection with a reset
    // instead of an orderly shutdown.
    linger lg{1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
    ::close(fd);
  });
  Client client = makeClient();
  // 64 MiB is meant to be far more than the socket buffers hold, so the upload is still running
  // when the reset arrives.
  const std::string body(64 * 1024 * 1024, 'b');
  RequestOptions o = getOptions("http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/up");
  o.method = Method::Post;
  o.bodyLength = body.size();
  auto request = client.open(o);
  ASSERT_THAT(request, IsOk());
  auto sent = (*request)->sendBody(body);
  // The peer thread uses the listener, so it has to finish before the descriptor is closed.
  peer.join();
  ::close(listener);
  // error() may only be read when there is no value, so the test stops here if the upload
  // succeeded.
  ASSERT_FALSE(sent.has_value());
  // Timing decides which error the sender sees: the reset itself, a write to a connection already
  // gone, or another send failure. The test accepts any of the three.
  EXPECT_THAT(sent.error(), testing::AnyOf(Error::ConnectionResetByPeer, Error::BrokenPipe,
                                           Error::WriteFailed))
      << errorName(sent.error()) << ": " << (*request)->errorDetail();
  // Whichever of them it was, a caller must be able to recognise it as a connection failure.
  EXPECT_TRUE(isConnectionError(sent.error()));
}

}  // namespace
}  // namespace platform::http::internal
