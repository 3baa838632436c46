/*
 * Runs the HTTP client against servers started inside the test process and checks both what the
 * caller gets and what reached the wire. A typical test queues a scripted answer, builds options
 * with get() or post(), opens a request, sends the announced body if there is one, takes the head
 * and reads until a read returns zero bytes. The answer is queued before open(), and the server's
 * log is looked at after waitForRequests(). The stalled set-up and early stop tests use a bare
 * listening socket instead, because they need a peer that never answers. One test changes which CA
 * file clients trust for the whole process and has to undo it before it ends.
 */
#include "platform/http/client.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <string>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <strings.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support/http_server.h"
#include "tests/support/loopback_port.h"
#include "tests/support/matchers.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_ca.h"

namespace platform::http {
namespace {

using testing_support::HttpServer;
using testing_support::ScriptedResponse;
using testing_support::TempDir;
using testing_support::TestCa;
using namespace std::chrono_literals;
using Framing = ScriptedResponse::Framing;
using Encoding = ScriptedResponse::Encoding;
using Fault = ScriptedResponse::Fault;

// Limit for waitForRequests(). The server logs a request on its own thread, so a test that has
// read the whole answer may still be ahead of the log. The wait covers that gap, and a request
// that is never logged fails the test.
constexpr auto kWait = 10s;

// Meant for configurations that create() accepts, because the client is moved out of the result
// right after the check. A CA file that does not exist is still accepted here and shows up as an
// error from open().
Client makeClient(ClientConfig config = {}) {
  auto client = Client::create(std::move(config));
  EXPECT_THAT(client, IsOk());
  return std::move(*client);
}

// A URL that does not parse is recorded as a failure with its text, and the options keep their
// default URL. open() refuses that one with InvalidUrl, so the test goes on without connecting
// anywhere.
RequestOptions get(const std::string& url) {
  RequestOptions o;
  auto parsed = parseUrl(url);
  EXPECT_THAT(parsed, IsOk()) << url;
  if (parsed) o.url = *parsed;
  return o;
}

// Announces the length of the body but does not keep the body itself. The caller must pass text of
// the same length to sendBody() after open(), which answers any other length with InvalidArgument.
RequestOptions post(const std::string& url, std::string_view body) {
  RequestOptions o = get(url);
  o.method = Method::Post;
  o.bodyLength = body.size();
  return o;
}

// Reads the body to its end through a small buffer, so that most reads leave bytes behind.
std::expected<std::string, Error> readAll(Request& request, std::size_t bufferSize = 97) {
  std::string out;
  std::vector<char> buffer(bufferSize);
  for (;;) {
    // Zero bytes mean the end of the body, and an error discards what was gathered so far, so a
    // cut body cannot pass for a short whole one. With the default 97-byte buffer a body of 5000
    // bytes takes at least 52 reads that return data.
    auto n = request.read(buffer);
    if (!n) return std::unexpected(n.error());
    if (*n == 0) return out;
    out.append(buffer.data(), *n);
  }
}

// A body long enough to span many chunks and curl writes, and not trivially compressible.
std::string sampleBody(std::size_t size) {
  std::string s;
  s.reserve(size);
  // A fixed start value makes the text the same on each run, so a call with the same size can be
  // compared byte for byte. The unsigned 32-bit product wraps by definition. The first step gives
  // 3554416254; shifted right by 16 that is 54236, a multiple of 26, so the text begins with 'a'.
  std::uint32_t x = 12345;
  while (s.size() < size) {
    x = x * 1103515245u + 12345u;
    s += static_cast<char>('a' + (x >> 16) % 26);
    if ((x >> 8) % 11 == 0) s += ' ';
  }
  // One round may add a letter and a space, which can overshoot by one: at 9 of 10 characters the
  // string can grow to 11. Trimming gives exactly the size asked for, which the length checks
  // depend on.
  s.resize(size);
  return s;
}

// A TLS server with a throw-away CA, and the CA file a client needs to trust it.
struct TlsSetup {
  // Members are initialised in the order they are declared. cert is issued by ca, and caFile is
  // written into dir from ca, so dir and ca must stay above them. Servers are given a pointer to
  // cert, which is why tests declare this set-up before the server.
  TempDir dir;
  TestCa ca;
  testing_support::ServerCertificate cert = ca.issueServerCertificate();
  std::string caFile = dir.write("ca.pem", ca.certPem());
};

// ---- plain and TLS exchanges --------------------------------------------------------------------

TEST(HttpClient, GetsOverPlainHttp) {
  HttpServer server;
  server.enqueue({.status = 200, .body = "hello"});
  Client client = makeClient();
  auto request = client.open(get(server.url("/v1/models?limit=2")));
  ASSERT_THAT(request, IsOk());
  auto head = (*request)->receiveHead();
  ASSERT_THAT(head, IsOk());
  EXPECT_EQ((*head)->status, 200);
  EXPECT_THAT(readAll(**request), IsOkAndHolds(std::string("hello")));
  ASSERT_TRUE(server.waitForRequests(1, kWait));
  const auto seen = server.requests()[0];
  EXPECT_EQ(seen.method, "GET");
  EXPECT_EQ(seen.target, "/v1/models?limit=2");
  EXPECT_EQ(seen.version, "HTTP/1.1");
  // No header was set in the options, so these two come from the client itself: its default
  // user-agent, and the codings it offers because decoding is on unless decodeBody is cleared.
  EXPECT_THAT(seen.header("user-agent"), testing::Optional(testing::Eq("orvane")));
  EXPECT_THAT(seen.header("accept-encoding"), testing::Optional(testing::HasSubstr("zstd")));
}

TEST(HttpClient, PostsOverPlainAndTls) {
  TlsSetup tls;
  for (const bool useTls : {false, true}) {
    SCOPED_TRACE(useTls ? "tls" : "plain");
    HttpServer server(HttpServer::Options{.tls = useTls ? &tls.cert : nullptr});
    server.enqueue({.status = 200, .body = "{\"ok\":true}", .framing = Framing::Chunked});
    Client client = makeClient({.caFile = useTls ? tls.caFile : ""});
    // The size is a round number so that the content-length check below can name it as text. A
    // body this large also has to go out in more than one write.
    const std::string body = sampleBody(100000);
    RequestOptions o = post(server.url("/v1/messages"), body);
    o.headers = {{"anthropic-version", "2023-06-01"},
                 {"content-type", "application/json"},
                 {"authorization", "Bearer sk-test"},
                 {"x-empty", ""}};
    auto request = client.open(o);
    ASSERT_THAT(request, IsOk());
    ASSERT_THAT((*request)->sendBody(body), IsOk());
    auto head = (*request)->receiveHead();
    ASSERT_THAT(head, IsOk());
    EXPECT_EQ((*head)->status, 200);
    EXPECT_THAT(readAll(**request), IsOkAndHolds(std::string("{\"ok\":true}")));

    ASSERT_TRUE(server.waitForRequests(1, kWait));
    const auto seen = server.requests()[0];
    EXPECT_EQ(seen.method, "POST");
    EXPECT_EQ(seen.body, body);
    EXPECT_THAT(seen.header("content-length"), testing::Optional(testing::Eq("100000")));
    // curl can add "Expect: 100-continue" to a POST by itself and hold the body back for an
    // interim answer. The client must suppress that, or a server that ignores the header would
    // delay the upload.
    EXPECT_FALSE(seen.header("expect").has_value());
    // In curl's header list a name followed by a colon and nothing else means "leave this header
    // out". An empty value therefore needs curl's separate form for empty headers, and the server
    // must see the name present with an empty value.
    EXPECT_THAT(seen.header("x-empty"), testing::Optional(testing::Eq("")));
    // Our headers keep their order among themselves.
    std::vector<std::string> ours;
    // curl puts headers of its own into the same request, so the list is reduced to the four set
    // above before their order is compared.
    for (const auto& [name, value] : seen.headers) {
      if (name == "anthropic-version" || name == "content-type" || name == "authorization" ||
          name == "x-empty") {
        ours.push_back(name);
      }
    }
    EXPECT_THAT(ours, testing::ElementsAre("anthropic-version", "content-type", "authorization",
                                           "x-empty"));
  }
}

// ---- framing and coding -----------------------------------------------------------------------

TEST(HttpClient, DecodesEveryFramingAndCoding) {
  const std::string body = sampleBody(70000);
  struct Case {
    const char* name;
    Framing framing;
    Encoding encoding;
    std::size_t pieceSize;
    bool byteAtATime;
  };
  const Case cases[] = {
      {"length identity", Framing::Length, Encoding::Identity, 0, false},
      {"length identity in pieces", Framing::Length, Encoding::Identity, 1000, false},
      {"chunked identity", Framing::Chunked, Encoding::Identity, 777, false},
      {"close identity", Framing::Close, Encoding::Identity, 5000, false},
      {"length gzip", Framing::Length, Encoding::Gzip, 0, false},
      {"chunked gzip", Framing::Chunked, Encoding::Gzip, 333, false},
      {"close deflate", Framing::Close, Encoding::Deflate, 0, false},
      {"length zstd", Framing::Length, Encoding::Zstd, 0, false},
      {"chunked zstd", Framing::Chunked, Encoding::Zstd, 100, false},
  };
  // One client takes all the answers in turn, so the coding of one answer must not carry over into
  // the next. The rows go from gzip to deflate to zstd over the same client.
  HttpServer server;
  Client client = makeClient();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server.enqueue({.status = 200,
                    .body = body,
                    .framing = c.framing,
                    .encoding = c.encoding,
                    .pieceSize = c.pieceSize,
                    .byteAtATime = c.byteAtATime});
    auto request = client.open(get(server.url("/stream")));
    ASSERT_THAT(request, IsOk());
    auto got = readAll(**request);
    ASSERT_THAT(got, IsOk());
    // The sizes are compared first because a mismatch then prints two numbers. The texts are
    // compared as a plain condition, so a failure does not print 70000 characters twice.
    EXPECT_EQ(got->size(), body.size());
    EXPECT_TRUE(*got == body);
  }
}

TEST(HttpClient, UndecodedModeAsksForIdentityAndHandsOutTheCodedBytes) {
  HttpServer server;
  server.enqueue({.status = 200, .body = "plain"});
  // The server sends gzip although identity was asked for. With decoding off the client must
  // neither fail nor unpack it: the head still names the coding, and the caller reads the gzip
  // bytes of "packed".
  server.enqueue({.status = 200, .body = "packed", .encoding = Encoding::Gzip});
  Client client = makeClient();
  RequestOptions plain = get(server.url("/a"));
  plain.decodeBody = false;
  plain.headers = {{"Accept", "application/json"}};
  auto first = client.open(plain);
  ASSERT_THAT(first, IsOk());
  EXPECT_THAT(readAll(**first), IsOkAndHolds(std::string("plain")));
  auto second = client.open(plain);
  ASSERT_THAT(second, IsOk());
  auto head = (*second)->receiveHead();
  ASSERT_THAT(head, IsOk());
  EXPECT_THAT((*head)->find("content-encoding"), testing::Optional(testing::Eq("gzip")));
  EXPECT_THAT(readAll(**second), IsOkAndHolds(testing_support::encodeBody("packed", Encoding::Gzip)));
  ASSERT_TRUE(server.waitForRequests(2, kWait));
  const auto seen = server.requests()[0];
  EXPECT_THAT(seen.header("accept-encoding"), testing::Optional(testing::Eq("identity")));
  // header() yields a single value, so it would not reveal a second line. The count shows that the
  // client's "identity" replaces curl's own accept-encoding line instead of being sent beside it.
  // Case is ignored, as it is for header names in HTTP.
  int acceptEncodings = 0;
  for (const auto& [name, value] : seen.headers) acceptEncodings += strcasecmp(name.c_str(), "accept-encoding") == 0;
  EXPECT_EQ(acceptEncodings, 1);
}

TEST(HttpClient, ByteAtATimeResponseArrivesWhole) {
  HttpServer server;
  const std::string body = sampleBody(3000);
  // The head has to be put together from fragments and the chunk framing is split at arbitrary
  // places, so the parsing must not depend on a line or a chunk size arriving in one piece.
  server.enqueue({.status = 200, .headers = {{"X-Slow", "yes"}}, .body = body,
                  .framing = Framing::Chunked, .pieceSize = 50, .byteAtATime = true});
  Client client = makeClient();
  auto request = client.open(get(server.url("/drip")));
  ASSERT_THAT(request, IsOk());
  auto head = (*request)->receiveHead();
  ASSERT_THAT(head, IsOk());
  EXPECT_THAT((*head)->find("x-slow"), testing::Optional(testing::Eq("yes")));
  EXPECT_THAT(readAll(**request, 4096), IsOkAndHolds(body));
}

TEST(HttpClient, ReadReturnsAsSoonAsBytesArrive) {
  HttpServer server;
  // "first|" and "second" are six characters each, so pieceSize 6 splits the body right after the
  // bar, with 300 ms between the pieces. A read that waited to fill its buffer would return all
  // twelve characters together.
  server.enqueue({.status = 200, .body = "first|second", .framing = Framing::Chunked,
                  .pieceSize = 6, .pieceDelay = 300ms});
  Client client = makeClient();
  auto request = client.open(get(server.url("/events")));
  ASSERT_THAT(request, IsOk());
  std::array<char, 4096> buffer{};
  // receiveHead() was not called: read() takes in the head by itself when the caller goes straight
  // to the body.
  auto n = (*request)->read(buffer);
  ASSERT_THAT(n, IsOk());
  // The first chunk comes alone, although the buffer has room for the whole body.
  EXPECT_EQ(std::string_view(buffer.data(), *n), "first|");
  EXPECT_THAT(readAll(**request), IsOkAndHolds(std::string("second")));
}

// ---- heads -----------------------------------------------------------------------------------

TEST(HttpClient, KeepsHeaderOrderAndRawHead) {
  HttpServer server;
  // Holds a repeated name in two spellings and a value with blanks on both sides. The raw text
  // must keep them untouched, while the parsed value loses the outer blanks, so "  two words  "
  // becomes "two words" with its inner space kept.
  const std::string rawHead =
      "HTTP/1.1 200 OK\r\nX-B: 1\r\nX-A:   two words  \r\nx-b: 3\r\nContent-Length: 2\r\n\r\n";
  server.enqueue({.body = "ok", .rawHead = rawHead});
  Client client = makeClient();
  auto request = client.open(get(server.url("/")));
  ASSERT_THAT(request, IsOk());
  auto head = (*request)->receiveHead();
  ASSERT_THAT(head, IsOk());
  EXPECT_EQ(std::string_view((*head)->raw), rawHead);
  std::vector<std::string> names, values;
  for (const ResponseHeader& h : (*head)->headers) {
    names.emplace_back(h.name);
    values.emplace_back(h.value);
  }
  EXPECT_THAT(names, testing::ElementsAre("X-B", "X-A", "x-b", "Content-Length"));
  EXPECT_THAT(values, testing::ElementsAre("1", "two words", "3", "2"));
  // The lookup ignores case and takes the first match in order of arrival: "X-b" finds "X-B: 1"
  // and not the later "x-b: 3".
  EXPECT_THAT((*head)->find("X-b"), testing::Optional(testing::Eq("1")));
  EXPECT_FALSE((*head)->find("x-c").has_value());
  auto again = (*request)->receiveHead();
  ASSERT_THAT(again, IsOk());
  // Both results hold a pointer to the head, so equality means the same object. A second call
  // hands out the head already received and does not wait for another.
  EXPECT_EQ(*again, *head);
}

TEST(HttpClient, RedirectIsTheFinalHeadUnlessFollowingIsAsked) {
  HttpServer server;
  Client client = makeClient();
  server.enqueue({.status = 302, .headers = {{"Location", "/moved"}}, .body = "see /moved"});
  auto plain = client.open(get(server.url("/old")));
  ASSERT_THAT(plain, IsOk());
  auto head = (*plain)->receiveHead();
  ASSERT_THAT(head, IsOk());
  EXPECT_EQ((*head)->status, 302);
  EXPECT_THAT((*head)->find("location"), testing::Optional(testing::Eq("/moved")));
  EXPECT_THAT(readAll(**plain), IsOkAndHolds(std::string("see /moved")));

  // Both answers are queued before open(), because the client follows the redirect without coming
  // back to the test: the 302 answers /old, and the 200 answers the request it leads to.
  server.enqueue({.status = 302, .headers = {{"Location", "/moved"}}, .body = "see /moved"});
  server.enqueue({.status = 200, .headers = {{"X-Final", "1"}}, .body = "arrived"});
  RequestOptions o = get(server.url("/old"));
  o.followRedirects = true;
  auto followed = client.open(o);
  ASSERT_THAT(followed, IsOk());
  head = (*followed)->receiveHead();
  ASSERT_THAT(head, IsOk());
  EXPECT_EQ((*head)->status, 200);
  EXPECT_TRUE((*head)->raw.starts_with("HTTP/1.1 200 OK\r\n")) << (*head)->raw;
  // The fields of the 302 must be gone as well. If the heads were merged, the Location of the
  // first answer would still be found in the final one.
  EXPECT_FALSE((*head)->find("location").has_value());
  EXPECT_THAT(readAll(**followed), IsOkAndHolds(std::string("arrived")));
  ASSERT_TRUE(server.waitForRequests(3, kWait));
  // Index 2 is the followed request: index 0 is /old from the first half of the test, and index 1
  // is /old again with following on.
  EXPECT_EQ(server.requests()[2].target, "/moved");
}

// Only a status line in the head starts a response over: an interim 100 before the final head
// is dropped, while a line of a chunked body's trailer section or bytes inside a body are never
// a head, whatever they begin with. Trailer fields are not kept, and the head stays as received
// after the body is read. A trailer line without a colon is no field at all: curl refuses the
// answer, and the body then ends in a failure, not as if whole.
TEST(HttpClient, OnlyTheFinalHeadIsKeptWhateverTheBodyAndTrailersHold) {
  const std::string chunkedHead = "HTTP/1.1 200 OK\r\nX-Id: 7\r\nTransfer-Encoding: chunked\r\n\r\n";
  const std::string inBody = "a\r\nHTTP/1.1 500 Internal Server Error\r\nX-Id: 9\r\n\r\nb";
  // The colon near the end makes this a valid field line to curl even though it begins like a
  // status line, so the answer is accepted and the line must be ignored. The last row sends the
  // same words without the colon, and curl refuses it.
  const std::string statusLike = "HTTP/1.1 500 Internal Server Error: x\r\n";
  struct Case {
    const char* name;
    std::string interim;  // sent before the final head
    std::string finalHead;
    std::string wire;     // the body as framed on the wire
    std::string body;     // as read
    std::uint16_t status = 200;
    // Number of fields in the final head: X-Id and the field that frames the body. The redirect
    // row has three because of its Location line. A trailer field taken into the head by mistake
    // would raise the count.
    std::size_t fields = 2;
    // Set for the row whose 302 has an empty Location. There is nowhere to go, so that 302 is the
    // final head even with following on, and a trailer line must not be taken for the start of the
    // next answer.
    bool follow = false;
    bool refused = false;
  };
  // Refused answers close the connection, so they come last.
  const Case cases[] = {
      {"chunked, no trailer", "", chunkedHead, "5\r\nhello\r\n0\r\n\r\n", "hello"},
      {"chunked, a trailer field", "", chunkedHead, "5\r\nhello\r\n0\r\nX-Id: 9\r\n\r\n", "hello"},
      {"chunked, a trailer line that starts like a status line", "", chunkedHead,
       "5\r\nhello\r\n0\r\n" + statusLike + "\r\n", "hello"},
      {"chunked, such a line and a field after it", "", chunkedHead,
       "5\r\nhello\r\n0\r\n" + statusLike + "X-Id: 9\r\n\r\n", "hello"},
      {"chunked and empty, such a line", "", chunkedHead, "0\r\n" + statusLike + "\r\n", ""},
      {"redirects followed, a redirect not followed, such a line", "",
       "HTTP/1.1 302 Found\r\nX-Id: 7\r\nLocation:\r\nTransfer-Encoding: chunked\r\n\r\n",
       "3\r\nsee\r\n0\r\n" + statusLike + "\r\n", "see", 302, 3, true},
      {"interim 100 before the final head", "HTTP/1.1 100 Continue\r\n\r\n",
       "HTTP/1.1 201 Created\r\nX-Id: 7\r\nContent-Length: 5\r\n\r\n", "hello", "hello", 201},
      {"a status line inside a content-length body", "",
       "HTTP/1.1 200 OK\r\nX-Id: 7\r\nContent-Length: " + std::to_string(inBody.size()) + "\r\n\r\n", inBody,
       inBody},
      {"chunked, a status line as a trailer line", "", chunkedHead,
       "5\r\nhello\r\n0\r\nHTTP/1.1 500 Internal Server Error\r\n\r\n", "", 200, 2, false, true},
  };
  HttpServer server;
  Client client = makeClient();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The head and the framed body are given exactly as they go over the wire, chunk sizes and
    // trailers included. An interim answer is simply put in front of the final head.
    server.enqueue({.body = c.wire, .rawHead = c.interim + c.finalHead});
    RequestOptions o = get(server.url("/"));
    o.followRedirects = c.follow;
    auto request = client.open(o);
    ASSERT_THAT(request, IsOk());
    auto head = (*request)->receiveHead();
    ASSERT_THAT(head, IsOk());
    EXPECT_EQ((*head)->status, c.status);
    // A refused answer still gives a good head, because the faulty line comes after the body's
    // data. The failure appears while the body is read, and the head stays available afterwards.
    if (c.refused) {
      EXPECT_FALSE(readAll(**request).has_value());
    } else {
      EXPECT_THAT(readAll(**request), IsOkAndHolds(c.body));
    }
    auto again = (*request)->receiveHead();
    ASSERT_THAT(again, IsOk());
    EXPECT_EQ(*again, *head);
    EXPECT_EQ((*again)->status, c.status);
    EXPECT_EQ(std::string_view((*again)->raw), c.finalHead);
    EXPECT_THAT((*again)->find("x-id"), testing::Optional(testing::Eq("7")));
    EXPECT_EQ((*again)->headers.size(), c.fields);
  }
  // Every answer was read to its end as framed: one connection carried them all.
  EXPECT_EQ(server.connectionsAccepted(), 1u);
}

TEST(HttpClient, HeadLimitHoldsAtTheLimitAndFailsOnePast) {
  const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nX-Pad: abc\r\n\r\n";
  // The head is 50 bytes: 17 for the status line, 19 and 12 for the fields and 2 for the blank
  // line. A limit of 50 passes and 49 fails, so the status line and the closing blank line count
  // towards the limit. open() succeeds in both rounds, and the error comes from receiveHead().
  for (const std::size_t limit : {head.size(), head.size() - 1}) {
    SCOPED_TRACE(limit);
    HttpServer server;
    server.enqueue({.rawHead = head});
    Client client = makeClient({.maxHeadBytes = limit});
    auto request = client.open(get(server.url("/")));
    ASSERT_THAT(request, IsOk());
    if (limit == head.size()) {
      EXPECT_THAT((*request)->receiveHead(), IsOk());
    } else {
      EXPECT_THAT((*request)->receiveHead(), ErrorIs(Error::HttpHeadersOversize));
    }
  }
}

// ---- cut and clean ends -----------------------------------------------------------------------

TEST(HttpClient, TellsACutBodyFromACleanEnd) {
  const std::string body = sampleBody(5000);
  struct Case {
    const char* name;
    Framing framing;
    Fault fault;
    std::size_t after;
    bool clean;
  };
  // A body framed by length or chunks says where it ends, so a connection closed early can be
  // recognised. Close framing has no row with a fault: the end of the connection is its only end
  // mark, and a body closed short would look whole.
  const Case cases[] = {
      {"length, whole", Framing::Length, Fault::None, 0, true},
      {"close framing, whole", Framing::Close, Fault::None, 0, true},
      {"chunked, whole", Framing::Chunked, Fault::None, 0, true},
      {"length, closed short", Framing::Length, Fault::CloseInBody, 1234, false},
      {"chunked, closed inside a chunk", Framing::Chunked, Fault::CloseInBody, 900, false},
      {"chunked, closed before the last chunk", Framing::Chunked, Fault::CloseInBody, 5000 + 8, false},
      {"length, reset", Framing::Length, Fault::ResetInBody, 2000, false},
      {"chunked, reset", Framing::Chunked, Fault::ResetInBody, 2000, false},
  };
  Client client = makeClient();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HttpServer server;
    server.enqueue({.status = 200, .body = body, .framing = c.framing, .pieceSize = 1000,
                    .fault = c.fault, .faultAfter = c.after});
    auto request = client.open(get(server.url("/")));
    ASSERT_THAT(request, IsOk());
    if (c.clean) {
      EXPECT_THAT(readAll(**request), IsOkAndHolds(body));
    } else {
      EXPECT_THAT(readAll(**request), ErrorIs(Error::ReadFailed));
      // Once failed, the request stays failed.
      std::array<char, 16> buffer{};
      EXPECT_THAT((*request)->read(buffer), ErrorIs(Error::ReadFailed));
    }
  }
}

// Calls request.cut() from another thread after a delay. The servers of these tests hang until
// they are stopped, so only the cut can end the wait: a wait that returns after done() is true
// was ended by the cut. How soon it returns is measured by the benchmark.
class CutLater {
 public:
  CutLater(Request& request, std::chrono::milliseconds delay)
      : thread_([this, &request, delay] {
          std::this_thread::sleep_for(delay);
          // done_ is published before the cut: the cut wakes the waiting thread at once, and it
          // must then see that the cut was issued.
          done_ = true;
          request.cut();
        }) {}
  // Joining here means the request is no longer touched by the other thread once the object is
  // gone. The request passed in must outlive this object.
  ~CutLater() { thread_.join(); }
  bool done() const { return done_; }

 private:
  // Must stay declared above thread_. The thread starts while the members are still being
  // initialised and writes to this flag, so the flag has to exist by then.
  std::atomic<bool> done_{false};
  std::thread thread_;
};

TEST(HttpClient, CutWhileWaitingForTheHeadReturnsAConnectionError) {
  HttpServer server;
  server.enqueue({.fault = Fault::HangBeforeHead});
  Client client = makeClient();
  const std::string body = "{\"stream\":true}";
  auto request = client.open(post(server.url("/v1/messages"), body));
  ASSERT_THAT(request, IsOk());
  ASSERT_THAT((*request)->sendBody(body), IsOk());
  std::expected<const ResponseHead*, Error> head;
  {
    // The inner block ends the helper before the checks that follow, so the cutting thread has
    // been joined by the time the request is looked at again.
    CutLater cutter(**request, 300ms);
    head = (*request)->receiveHead();
    ASSERT_TRUE(cutter.done());
  }
  EXPECT_THAT(head, ErrorIs(Error::HttpConnectionClosing));
  EXPECT_TRUE(isConnectionError(head.error()));
  EXPECT_TRUE((*request)->wasCut());
  std::array<char, 16> buffer{};
  // The same cut has a different error at each step: waiting for the head gives
  // HttpConnectionClosing, reading the body gives ReadFailed.
  EXPECT_THAT((*request)->read(buffer), ErrorIs(Error::ReadFailed));
}

// A client made without a CA file verifies against the system store, which refuses the
// throw-away CA; the test aid makes clients made afterwards without one trust its file instead,
// a client's own CA file still wins, and null gives the system store back.
TEST(HttpClient, TheTestingCaFileStandsInForTheSystemStoreOfClientsWithoutOne) {
  TlsSetup tls;
  TlsSetup other;
  HttpServer server(HttpServer::Options{.tls = &tls.cert});
  // Each call makes a new client, since the choice of CA file applies to clients made afterwards
  // and a new client has no open connection to reuse. A refused handshake leaves its queued answer
  // behind, which does no harm because all of them are the same.
  const auto status = [&](const ClientConfig& config) -> std::expected<int, Error> {
    server.enqueue({.status = 200, .body = "trusted"});
    Client client = makeClient(config);
    auto request = client.open(get(server.url("/trusted")));
    if (!request) return std::unexpected(request.error());
    auto head = (*request)->receiveHead();
    if (!head) return std::unexpected(head.error());
    return (*head)->status;
  };
  EXPECT_THAT(status({}), ErrorIs(Error::TlsInitializationFailed));
  platform::http::trustCaFileForTesting(tls.caFile.c_str());
  EXPECT_THAT(status({}), IsOkAndHolds(200));
  EXPECT_THAT(status({.caFile = other.caFile}), ErrorIs(Error::TlsInitializationFailed));
  // The setting lasts beyond this test, and the row further down that expects the system store to
  // refuse the test CA depends on its being cleared. The checks above are EXPECT and not ASSERT,
  // so a failed one still reaches this line.
  platform::http::trustCaFileForTesting(nullptr);
  EXPECT_THAT(status({}), ErrorIs(Error::TlsInitializationFailed));
}

TEST(HttpClient, CutWhileReadingTheBodyGivesReadFailed) {
  TlsSetup tls;
  for (const bool useTls : {false, true}) {
    SCOPED_TRACE(useTls ? "tls" : "plain");
    HttpServer server(HttpServer::Options{.tls = useTls ? &tls.cert : nullptr});
    server.enqueue({.status = 200, .body = sampleBody(100), .framing = Framing::Chunked,
                    .fault = Fault::HangInBody, .faultAfter = 20});
    Client client = makeClient({.caFile = tls.caFile});
    auto request = client.open(get(server.url("/stream")));
    ASSERT_THAT(request, IsOk());
    std::array<char, 4096> buffer{};
    auto first = (*request)->read(buffer);
    ASSERT_THAT(first, IsOk());
    EXPECT_GT(*first, 0u);
    std::expected<std::size_t, Error> next;
    {
      CutLater cutter(**request, 200ms);
      // The server sends 20 bytes of the body and then hangs. The first read may not have taken
      // all of them, so the loop uses up the rest until a read has to wait. It leaves on an error
      // or a zero read, and the check after the block accepts only the error.
      do {
        next = (*request)->read(buffer);
      } while (next && *next > 0);
      ASSERT_TRUE(cutter.done());
    }
    EXPECT_THAT(next, ErrorIs(Error::ReadFailed));
    EXPECT_TRUE((*request)->wasCut());
  }
}

TEST(HttpClient, CutBeforeTheBodyIsSentFailsTheSend) {
  HttpServer server;
  Client client = makeClient();
  auto request = client.open(post(server.url("/"), "body"));
  ASSERT_THAT(request, IsOk());
  (*request)->cut();
  (*request)->cut();  // idempotent
  // The cut was made before any step was waiting, so it has to be remembered: both the send and
  // the wait for the head find it and fail at once. No answer is queued because none is needed.
  EXPECT_THAT((*request)->sendBody("body"), ErrorIs(Error::HttpConnectionClosing));
  EXPECT_THAT((*request)->receiveHead(), ErrorIs(Error::HttpConnectionClosing));
}

// ---- connect failures and TLS -----------------------------------------------------------------

TEST(HttpClient, OpenAbortEndsAStalledTlsSetUp) {
  // A listener that accepts the connection (the kernel does, from its backlog) and never
  // answers the TLS hello: only the abort flag can end open().
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port was left at zero, so the kernel picks a free one. getsockname() below reads it back
  // into the same structure for the URL.
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(listener, 4), 0);
  socklen_t length = sizeof address;
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
  Client client = makeClient();
  RequestOptions o = get("https://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/");
  std::atomic<bool> abort{false};
  o.openAbort = &abort;
  // Set just before the abort flag, so a false value after open() proves that open() ended for
  // some other reason.
  std::atomic<bool> raised{false};
  std::thread raiser([&] {
    std::this_thread::sleep_for(100ms);
    raised = true;
    abort = true;
  });
  auto request = client.open(o);
  // Until the thread is joined the checks must not return early: destroying a std::thread that can
  // still be joined ends the whole process. That is why these are EXPECT and not ASSERT.
  EXPECT_TRUE(raised.load()) << "open returned before the abort";
  EXPECT_THAT(request, ErrorIs(Error::HttpConnectionClosing));
  raiser.join();
  ::close(listener);
}

TEST(HttpClient, TheWatchEndsEveryStepOnItsThread) {
  // The same silent listener: the watch, asked on the caller's thread, ends open() once it says
  // stop, and it was asked repeatedly before that (every 5 ms at the most).
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(listener, 4), 0);
  socklen_t length = sizeof address;
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
  Client client = makeClient();
  RequestOptions o = get("https://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/");
  // Plain fields are enough because the watch runs on the thread that called open(). The recorded
  // thread id is compared below to confirm it.
  struct Asked {
    int calls = 0;
    std::thread::id thread;
  } asked;
  o.watch = {&asked, [](void* context) {
               auto* a = static_cast<Asked*>(context);
               a->thread = std::this_thread::get_id();
               return ++a->calls >= 20;
             }};
  auto request = client.open(o);
  EXPECT_THAT(request, ErrorIs(Error::HttpConnectionClosing));
  // The twentieth call is the first to return true. An exact count shows that open() stops asking
  // once it has been told to stop.
  EXPECT_EQ(asked.calls, 20);
  EXPECT_EQ(asked.thread, std::this_thread::get_id());
  ::close(listener);
}

TEST(HttpClient, AStopOnceTheRequestMayBeOutLeavesOpenWithTheRequestCut) {
  // The watch is asked right after the call in which curl connected and wrote the request line:
  // a stop then must not fail open(), which callers read as "nothing was sent"; the request
  // comes back cut, and its next step fails as a cut would. The listener is ours, so the watch
  // sees on the server's side whether the request reached it.
  for (const bool withBody : {false, true}) {
    SCOPED_TRACE(withBody ? "post" : "get");
    // The listener does not block because the watch accepts on the client's own thread. A blocking
    // accept before the connection exists would halt the very thread that has to make it.
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    ASSERT_GE(listener, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(listener, 4), 0);
    socklen_t length = sizeof address;
    ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
    const std::string url = "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/token";
    RequestOptions o = withBody ? post(url, "grant_type=refresh_token") : get(url);
    struct Peer {
      int listener = -1;
      int accepted = -1;
      bool received = false;
    } peer{listener};
    o.watch = {&peer, [](void* context) {
                 auto* p = static_cast<Peer*>(context);
                 // The result is kept between calls: accepting is retried while there is no
                 // connection yet, and once there is one, later calls go straight to looking for
                 // data.
                 if (p->accepted < 0) p->accepted = ::accept4(p->listener, nullptr, nullptr, SOCK_CLOEXEC);
                 char byte = 0;
                 // MSG_DONTWAIT is needed because on Linux an accepted socket does not inherit the
                 // listener's non-blocking mode. MSG_PEEK leaves the byte in place, and a result
                 // of exactly 1 rules out both "nothing yet" and a closed connection.
                 p->received = p->accepted >= 0 && ::recv(p->accepted, &byte, 1, MSG_PEEK | MSG_DONTWAIT) == 1;
                 return p->received;
               }};
    Client client = makeClient();
    auto request = client.open(o);
    // Checked before the result of open(), because the rest of the test means something only if
    // the request had reached the server when the watch said stop.
    ASSERT_TRUE(peer.received) << "the watch never saw the request";
    ASSERT_THAT(request, IsOk()) << "open failed after the request reached the server";
    EXPECT_TRUE((*request)->wasCut());
    if (withBody) {
      EXPECT_THAT((*request)->sendBody("grant_type=refresh_token"), ErrorIs(Error::HttpConnectionClosing));
    }
    EXPECT_THAT((*request)->receiveHead(), ErrorIs(Error::HttpConnectionClosing));
    request->reset();
    ::close(peer.accepted);
    ::close(listener);
  }
}

TEST(HttpClient, RefusedConnectIsReportedAsUnexpected) {
  Client client = makeClient();
  auto request = client.open(get("http://127.0.0.1:" + std::to_string(testing_support::closedLoopbackPort()) + "/"));
  // A refused connection is told apart from a stop asked for by the caller, which gives
  // HttpConnectionClosing in the tests above.
  EXPECT_THAT(request, ErrorIs(Error::Unexpected));
}

TEST(HttpClient, TlsVerificationFailuresAreTlsInitializationFailed) {
  TlsSetup trusted;
  TestCa stranger("another throw-away CA");
  const auto foreignCert = stranger.issueServerCertificate();
  // Signed by the trusted CA but issued for a name and an address that are not the server's, so
  // only the check of the host can refuse it. The certificate from the other CA fails on its
  // signer instead.
  const auto wrongNameCert = trusted.ca.issueServerCertificate({"elsewhere.test"}, {"10.9.9.9"});
  struct Case {
    const char* name;
    const testing_support::ServerCertificate* cert;
    std::string caFile;
  };
  const Case cases[] = {
      {"signed by another CA", &foreignCert, trusted.caFile},
      {"issued for another name", &wrongNameCert, trusted.caFile},
      {"test CA not trusted by the system store", &trusted.cert, ""},
      {"CA file missing", &trusted.cert, trusted.dir.file("missing.pem")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HttpServer server(HttpServer::Options{.tls = c.cert});
    // The missing CA file does not stop the client from being made. The file matters when the TLS
    // connection is set up, so all four rows fail in open().
    Client client = makeClient({.caFile = c.caFile});
    auto request = client.open(get(server.url("/")));
    EXPECT_THAT(request, ErrorIs(Error::TlsInitializationFailed));
  }
}

// ---- connection reuse -------------------------------------------------------------------------

TEST(HttpClient, ReusesConnectionsThroughTheShare) {
  TlsSetup tls;
  for (const bool useTls : {false, true}) {
    SCOPED_TRACE(useTls ? "tls" : "plain");
    HttpServer server(HttpServer::Options{.tls = useTls ? &tls.cert : nullptr});
    server.setHandler([](const testing_support::RecordedRequest& r) {
      return ScriptedResponse{.status = 200, .body = "echo " + r.target};
    });
    Client client = makeClient({.caFile = tls.caFile});
    // Each request is read to its end and destroyed before the next round opens one. That is what
    // makes its connection available again; with two requests alive at once a second connection
    // would be needed.
    for (int i = 0; i < 3; ++i) {
      const std::string body = "n=" + std::to_string(i);
      auto request = client.open(post(server.url("/r" + std::to_string(i)), body));
      ASSERT_THAT(request, IsOk());
      ASSERT_THAT((*request)->sendBody(body), IsOk());
      EXPECT_THAT(readAll(**request), IsOkAndHolds("echo /r" + std::to_string(i)));
    }
    ASSERT_TRUE(server.waitForRequests(3, kWait));
    EXPECT_EQ(server.connectionsAccepted(), 1u);
    for (const auto& r : server.requests()) EXPECT_EQ(r.connection, 1u);

    // Another client has a pool of its own.
    Client other = makeClient({.caFile = tls.caFile});
    auto request = other.open(get(server.url("/other")));
    ASSERT_THAT(request, IsOk());
    EXPECT_THAT(readAll(**request), IsOk());
    // The first client's connection may still be open, yet the second client does not use it and
    // makes one of its own, which raises the count from 1 to 2.
    EXPECT_EQ(server.connectionsAccepted(), 2u);
  }
}

TEST(HttpClient, ConnectionCutMidBodyIsNotReused) {
  HttpServer server;
  server.enqueue({.status = 200, .body = sampleBody(100), .fault = Fault::HangInBody,
                  .faultAfter = 10});
  server.enqueue({.status = 200, .body = "fresh"});
  Client client = makeClient();
  {
    // The inner block destroys the cut request before the next open(), so its connection would be
    // free for reuse if the client had kept it. The rest of the first body never comes, so a
    // reused connection could not deliver "fresh".
    auto request = client.open(get(server.url("/a")));
    ASSERT_THAT(request, IsOk());
    std::array<char, 64> buffer{};
    ASSERT_THAT((*request)->read(buffer), IsOk());
    (*request)->cut();
  }
  auto request = client.open(get(server.url("/b")));
  ASSERT_THAT(request, IsOk());
  EXPECT_THAT(readAll(**request), IsOkAndHolds(std::string("fresh")));
  EXPECT_EQ(server.connectionsAccepted(), 2u);
}

// ---- request validation ---------------------------------------------------------------------

TEST(HttpClient, RefusesHeadersThatCouldEndTheirLine) {
  HttpServer server;
  Client client = makeClient();
  // The rows try a line break in the value as CRLF and as a bare LF, a space, nothing and a colon
  // in the name, and a NUL in the value. The last needs its explicit length of 3: as a plain
  // literal the text would stop at the NUL and become the valid value "v".
  const std::vector<Header> bad[] = {
      {{"x-a", "v\r\nx-injected: 1"}},
      {{"x-a", "v\nGET / HTTP/1.1"}},
      {{"x a", "v"}},
      {{"", "v"}},
      {{"x-a:", "v"}},
      {{"x-a", std::string("v\0w", 3)}},
  };
  for (const auto& headers : bad) {
    RequestOptions o = get(server.url("/"));
    o.headers = headers;
    EXPECT_THAT(client.open(o), ErrorIs(Error::InvalidHeader));
    // The same header given as a view, after a good one, is held to the same rules.
    RequestOptions viewed = get(server.url("/"));
    const HeaderView views[] = {{"x-good", "1"}, {headers[0].name, headers[0].value}};
    viewed.headerViews = views;
    EXPECT_THAT(client.open(viewed), ErrorIs(Error::InvalidHeader)) << headers[0].name;
  }
  // No connection at all was accepted, so the headers are checked before the client connects and a
  // refused request leaves no trace on the server.
  EXPECT_EQ(server.connectionsAccepted(), 0u);
}

TEST(HttpClient, BodyMustMatchTheAnnouncedLength) {
  HttpServer server;
  Client client = makeClient();
  auto request = client.open(post(server.url("/"), "four"));
  ASSERT_THAT(request, IsOk());
  // Four bytes were announced and five are offered. Sending them would put a byte beyond the
  // content-length, which the server would take for the start of the next request.
  EXPECT_THAT((*request)->sendBody("five!"), ErrorIs(Error::InvalidArgument));
  RequestOptions getWithBody = get(server.url("/"));
  getWithBody.bodyLength = 3;
  // A GET that announces a body is refused by open() itself, before there is a request to send
  // anything with.
  EXPECT_THAT(client.open(getWithBody), ErrorIs(Error::InvalidArgument));
  // Options without a URL are refused as well. get() relies on this when its URL does not parse.
  EXPECT_THAT(client.open(RequestOptions{}), ErrorIs(Error::InvalidUrl));
}

}  // namespace
}  // namespace platform::http
