/*
 * Checks the loopback callback server over real sockets, then its judgement, percent decoding and
 * listener preparation by direct calls, and at last a whole browser sign-in against a fake
 * authorization server. In the socket tests a worker thread runs the serving loop on a bound
 * listener while the test thread plays the browser. The two threads share the listener and the
 * handler state, so a test raises a stop where the loop would go on waiting, joins the worker, and
 * then reads the result, the code and the invalid count. Tests that prepare a full listener record
 * stop or release it after that join, because doing so wipes what the worker reads.
 */
#include "app/oauth/callback_server.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/base/state_allocator.h"
#include "app/oauth/authorization_url.h"
#include "app/oauth/bearer.h"
#include "app/oauth/oauth_urls.h"
#include "app/oauth/exchange_guard.h"
#include "app/oauth/form.h"
#include "app/oauth/oauth_exchange.h"
#include "tests/support/fake_browser.h"
#include "tests/support/fake_oauth_server.h"
#include "tests/support/matchers.h"

namespace app::oauth {
namespace {

using namespace std::chrono_literals;
using testing::HasSubstr;
using testing::StartsWith;
using testing_support::ErrorIs;

// Deadlines are absolute CLOCK_MONOTONIC nanoseconds, so a test adds a multiple or a fraction of
// this to monotonicNowNs().
constexpr std::uint64_t kSecond = 1'000'000'000;
// Letters and digits alone, so it can be put into a query without escaping. The wrong-state cases
// cut, lengthen or change this value by one byte.
const std::string kState = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJ0123456";  // 43 characters

// One raw connection: sends the bytes, then reads until the server closes.
struct RawClient {
  int fd = -1;
  explicit RawClient(std::uint16_t port, bool v6 = false) {
    fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    timeval t{10, 0};
    // Ten seconds is longer than the server's 5 s head limit, so a client can sit out a stalled
    // connection ahead of it, or its own, and still see the server's close before its read gives
    // up.
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &t, sizeof t);
    int r;
    if (v6) {
      sockaddr_in6 a{};
      a.sin6_family = AF_INET6;
      a.sin6_port = htons(port);
      a.sin6_addr = in6addr_loopback;
      r = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    } else {
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(port);
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      r = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    }
    // A refused connection is recorded and not asserted, because several tests expect it as the
    // sign that the port is closed.
    connected = r == 0;
  }
  // The object owns the descriptor. A client made as a temporary stays open until its whole
  // statement ends, so exchange has read the full answer before the close.
  ~RawClient() {
    if (fd >= 0) ::close(fd);
  }
  // MSG_NOSIGNAL turns a write to a connection the server has already closed into an ordinary
  // error; without it SIGPIPE would kill the test process. The result is dropped because tests
  // judge by what comes back.
  void send(std::string_view bytes) const { (void)!::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL); }
  std::string readAll() const {
    std::string out;
    char buffer[4096];
    for (;;) {
      const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      // An orderly close, an error and the receive timeout all end the read here, and the bytes
      // received so far are returned. An unanswered connection therefore gives the empty string.
      if (n <= 0) return out;
      out.append(buffer, static_cast<std::size_t>(n));
    }
  }
  std::string exchange(std::string_view bytes) const {
    send(bytes);
    return readAll();
  }
  bool connected = false;
};

// The target goes in raw, which lets a case send a fragment, a bad escape or an empty parameter
// exactly as written.
std::string get(const std::string& target) { return "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"; }

// A listener served on a worker thread with the MCP judgement.
struct Served {
  // The worker holds a pointer to this object, so the object must stay in place until the worker
  // is joined.
  McpLoopbackListener listener;
  McpCallbackHandlerState state;
  // Written by the worker when the loop returns; read it through join(), which makes the write
  // visible to the test thread.
  std::expected<void, Error> result;
  std::thread worker;
  // A deadlineNs of 0 means 60 s from now; any other value is taken as the absolute deadline
  // itself.
  explicit Served(std::uint64_t deadlineNs = 0, LoopbackOptions options = {}) {
    EXPECT_THAT(bindLoopbackListener(listener, options), IsOk());
    state.expectedState = kState;
    const std::uint64_t deadline = deadlineNs == 0 ? monotonicNowNs() + 60 * kSecond : deadlineNs;
    // Started last, once the listener is bound and the expected state is set, since the loop may
    // use both at once. The port is therefore known as soon as the constructor returns.
    worker = std::thread([this, deadline] { result = serveMcpOAuthCallback(listener, mcpCallbackHandler(state), deadline); });
  }
  // May be called more than once: a later call finds nothing to join and returns the same result.
  // The handler state may be read after it without a race.
  std::expected<void, Error> join() {
    if (worker.joinable()) worker.join();
    return result;
  }
  ~Served() {
    // The stop must come before the join. A test that leaves the loop waiting, such as one whose
    // only request was judged invalid, would otherwise hang here until the 60 s deadline.
    // Destroying a thread that is still joinable would end the process.
    requestListenerStop(listener);
    if (worker.joinable()) worker.join();
  }
};

// The order matters: the first test compares a whole answer byte for byte, so a reordered header
// fails it.
constexpr std::string_view kHeadersInOrder =
    "Content-Type: text/plain; charset=utf-8\r\nCache-Control: no-store\r\nPragma: no-cache\r\n"
    "X-Content-Type-Options: nosniff\r\n";

TEST(CallbackServer, AValidCallbackIsAnsweredAndEndsTheWait) {
  Served s;
  const std::string answer = RawClient(s.listener.port).exchange(get("/auth/callback?code=c&state=" + kState));
  EXPECT_THAT(s.join(), IsOk());
  const std::string page(kCallbackSuccessPage);
  EXPECT_EQ(answer, "HTTP/1.1 200 OK\r\n" + std::string(kHeadersInOrder) + "Content-Length: " +
                        std::to_string(page.size()) + "\r\nConnection: close\r\n\r\n" + page);
  EXPECT_EQ(s.state.code.view(), "c");
  EXPECT_FALSE(s.state.failed);
  // Tried only after the join, when the loop has returned. The port has to be shut after a success
  // too, not just after a stop or an error.
  EXPECT_FALSE(RawClient(s.listener.port).connected) << "the port is closed after success";
}

TEST(CallbackServer, AnAuthorizationErrorGetsTheNotCompletedPage) {
  Served s;
  const std::string answer = RawClient(s.listener.port).exchange(get("/auth/callback?error=access_denied&state=" + kState));
  // An authorization error is a complete answer, so the loop itself ends without an error. The
  // caller learns of the refusal from state.failed, although the browser was sent a 400.
  EXPECT_THAT(s.join(), IsOk());
  EXPECT_THAT(answer, StartsWith("HTTP/1.1 400 Bad Request\r\n"));
  EXPECT_THAT(answer, testing::EndsWith("\r\n\r\n" + std::string(kCallbackErrorPage)));
  EXPECT_TRUE(s.state.failed);
  EXPECT_TRUE(s.state.code.empty());
}

TEST(CallbackServer, InvalidRequestsGetTheInvalidPageAndServingGoesOn) {
  const std::string valid = "/auth/callback?code=c&state=" + kState;
  struct Case {
    const char* name;
    std::string request;
  };
  // Each request breaks one rule and is otherwise close to a valid callback. The Content-Length
  // cases carry the value 0, so the presence of the header is what is refused and not the size of
  // a body. The transfer coding is matched without regard to case, and in a second field as well
  // as the first.
  const Case cases[] = {
      {"42-character state", get("/auth/callback?code=c&state=" + kState.substr(1))},
      {"no query", get("/auth/callback")},
      {"empty query", get("/auth/callback?")},
      {"two ampersands", get("/auth/callback?code=c&&state=" + kState)},
      {"fragment", get(valid + "#x")},
      {"trailing slash", get("/auth/callback/?code=c&state=" + kState)},
      {"POST", "POST " + valid + " HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n"},
      {"PUT", "PUT " + valid + " HTTP/1.1\r\nHost: x\r\n\r\n"},
      {"GET with a Content-Length", "GET " + valid + " HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n"},
      {"HTTP/1.0", "GET " + valid + " HTTP/1.0\r\n\r\n"},
      {"two codes", get("/auth/callback?code=c&code=d&state=" + kState)},
      {"two states", get(valid + "&state=" + kState)},
      {"error with a code", get(valid + "&error=x")},
      {"empty error", get("/auth/callback?error=&state=" + kState)},
      {"error description without error", get(valid + "&error_description=x")},
      {"iss without an expected issuer", get(valid + "&iss=https%3A%2F%2Fas.test")},
      {"bad escape", get(valid + "&x%zz=1")},
      {"no code", get("/auth/callback?state=" + kState)},
      {"chunked body", "GET " + valid + " HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n"},
      {"chunked in capitals", "GET " + valid + " HTTP/1.1\r\nTransfer-Encoding: CHUNKED\r\n\r\n0\r\n\r\n"},
      {"chunked in a second field",
       "GET " + valid + " HTTP/1.1\r\nTransfer-Encoding: gzip\r\nTransfer-Encoding: Chunked\r\n\r\n0\r\n\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh server for each case keeps the invalid count at exactly 1; sharing one would use up
    // the budget at the fourth case.
    Served s;
    const std::string answer = RawClient(s.listener.port).exchange(c.request);
    EXPECT_THAT(answer, StartsWith("HTTP/1.1 400 Bad Request\r\n"));
    EXPECT_THAT(answer, testing::EndsWith("\r\n\r\n" + std::string(kCallbackInvalidPage)));
    // The same listener must still accept the valid callback, which shows that the invalid request
    // neither ended the wait nor left anything behind in the state.
    EXPECT_THAT(RawClient(s.listener.port).exchange(get(valid)), StartsWith("HTTP/1.1 200 OK\r\n"));
    EXPECT_THAT(s.join(), IsOk());
    EXPECT_EQ(s.state.invalidRequests, 1u);
  }
}

TEST(CallbackServer, NamesAndValuesArePercentDecoded) {
  Served s;
  // Names are decoded before they are matched: %64 is 'd' and %73 is 's', giving code and state.
  // In the value, '+' becomes a space and %2F a slash, so "a+b%2F" arrives as "a b/". The unknown
  // parameter "other" is passed over.
  EXPECT_THAT(RawClient(s.listener.port).exchange(get("/auth/callback?co%64e=a+b%2F&%73tate=" + kState + "&other=x")),
              StartsWith("HTTP/1.1 200 OK"));
  EXPECT_THAT(s.join(), IsOk());
  EXPECT_EQ(s.state.code.view(), "a b/");
}

TEST(CallbackServer, TheIssuerIsCheckedWhenRequired) {
  const std::string valid = "/auth/callback?code=c&state=" + kState;
  const std::string issuer = "https://as.test";
  struct Case {
    const char* name;
    std::string query;
    bool ok;
  };
  // The wrong issuer has the same length as the right one and differs in its last byte alone, so a
  // comparison of lengths or of a prefix would not catch it.
  const Case cases[] = {
      {"right iss", "&iss=https%3A%2F%2Fas.test", true},
      {"no iss", "", false},
      {"iss one byte off", "&iss=https%3A%2F%2Fas.tesu", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    McpLoopbackListener listener;
    ASSERT_THAT(bindLoopbackListener(listener), IsOk());
    McpCallbackHandlerState state;
    state.expectedState = kState;
    state.expectedIssuer = issuer;
    state.issuerRequired = true;
    std::expected<void, Error> result;
    std::thread worker([&] { result = serveMcpOAuthCallback(listener, mcpCallbackHandler(state), monotonicNowNs() + 60 * kSecond); });
    const std::string answer = RawClient(listener.port).exchange(get(valid + c.query));
    EXPECT_THAT(answer, StartsWith(c.ok ? "HTTP/1.1 200" : "HTTP/1.1 400"));
    // After an invalid answer the loop goes on waiting for another request, so it has to be
    // stopped before the join, and it then reports Cancelled. The valid case ends by itself.
    if (!c.ok) requestListenerStop(listener);
    // The lambda refers to locals of this loop body, so the worker must be finished before they go
    // out of scope.
    worker.join();
    if (c.ok) {
      EXPECT_THAT(result, IsOk());
    } else {
      EXPECT_THAT(result, ErrorIs(Error::Cancelled));
    }
  }
}

TEST(CallbackServer, TheFourthInvalidRequestEndsTheWaitUnanswered) {
  Served s;
  for (int i = 0; i < 3; ++i) {
    EXPECT_THAT(RawClient(s.listener.port).exchange(get("/auth/callback")), StartsWith("HTTP/1.1 400")) << i;
  }
  // A head that cannot be parsed counts too, and gets no answer.
  EXPECT_EQ(RawClient(s.listener.port).exchange("GARBAGE\r\n\r\n"), "");
  EXPECT_THAT(s.join(), ErrorIs(Error::TooManyInvalidRequests));
  EXPECT_FALSE(RawClient(s.listener.port).connected);

  // The same when the fourth is a well-formed request judged invalid.
  Served judged;
  for (int i = 0; i < 3; ++i) EXPECT_THAT(RawClient(judged.listener.port).exchange(get("/x")), StartsWith("HTTP/1.1 400"));
  // This request parses well and reaches the handler, unlike the garbage above. As the fourth
  // invalid one it makes the handler answer an error, so the connection closes without the invalid
  // page.
  EXPECT_EQ(RawClient(judged.listener.port).exchange(get("/auth/callback?state=" + kState)), "");
  EXPECT_THAT(judged.join(), ErrorIs(Error::TooManyInvalidRequests));
  // The request that breaks the budget is counted as well, so the count ends at 4 and not at 3.
  EXPECT_EQ(judged.state.invalidRequests, 4u);
  EXPECT_FALSE(RawClient(judged.listener.port).connected);
}

TEST(CallbackServer, ExpectContinueIsAnsweredFirstAndOtherExpectationsEndTheWait) {
  {
    Served s;
    // The client sends its whole head at once and does not wait for the interim answer, so the 100
    // and the final 200 are read one after the other from the same connection.
    const std::string answer = RawClient(s.listener.port).exchange(
        "GET /auth/callback?code=c&state=" + kState + " HTTP/1.1\r\nExpect: 100-continue\r\n\r\n");
    EXPECT_THAT(answer, StartsWith("HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\n"));
    EXPECT_THAT(s.join(), IsOk());
  }
  {
    Served s;
    // An expectation the server does not know ends the whole wait with nothing sent, even though
    // the target is a valid callback. It is not treated as one more invalid request.
    EXPECT_EQ(RawClient(s.listener.port).exchange("GET /auth/callback?code=c&state=" + kState +
                                                  " HTTP/1.1\r\nExpect: something\r\n\r\n"),
              "");
    EXPECT_THAT(s.join(), ErrorIs(Error::IoFailed));
  }
}

TEST(CallbackServer, HeadGetsNoBody) {
  Served s;
  const std::string answer = RawClient(s.listener.port).exchange("HEAD /auth/callback HTTP/1.1\r\n\r\n");
  EXPECT_THAT(answer, StartsWith("HTTP/1.1 400"));
  // The length is that of the page a GET would have got, 27 bytes here, while the answer stops at
  // the blank line after the headers. The loop is still waiting afterwards, and the destructor
  // stops it.
  EXPECT_THAT(answer, HasSubstr("Content-Length: " + std::to_string(kCallbackInvalidPage.size()) + "\r\n"));
  EXPECT_THAT(answer, testing::EndsWith("\r\n\r\n"));
}

TEST(CallbackServer, AStopFromAnotherThreadCancelsAndClosesThePort) {
  Served s;
  // Gives the worker time to reach its wait, so that the stop normally meets a loop that is
  // already waiting and not one about to start.
  std::this_thread::sleep_for(20ms);
  requestListenerStop(s.listener);
  EXPECT_THAT(s.join(), ErrorIs(Error::Cancelled));
  EXPECT_FALSE(RawClient(s.listener.port).connected);
}

TEST(CallbackServer, ADeadlineMidHeadEndsTheWait) {
  // 200 ms is far below the 5 s head limit, so the overall deadline is what cuts the unfinished
  // head off. The limit would count a bad request and go on serving.
  Served s(monotonicNowNs() + kSecond / 5);
  RawClient c(s.listener.port);
  c.send("GET /auth/callback?code=c");
  EXPECT_THAT(s.join(), ErrorIs(Error::DeadlineExceeded));
  EXPECT_EQ(c.readAll(), "");
}

TEST(CallbackServer, ADeadlineWithNoBrowserEndsTheWaitAndClosesThePort) {
  Served s(monotonicNowNs() + kSecond / 5);
  EXPECT_THAT(s.join(), ErrorIs(Error::DeadlineExceeded));
  EXPECT_FALSE(RawClient(s.listener.port).connected);
}

TEST(CallbackServer, AnIdleConnectionIsDroppedAfterTheHeadLimitAndTheNextIsServed) {
  Served s;
  // Connections are served one at a time, so this one, made first, holds the server for the full 5
  // s head limit. The silent one then ends at once on its shut write side, and the callback behind
  // them is answered within its 10 s receive timeout.
  RawClient idle(s.listener.port);
  ASSERT_TRUE(idle.connected);
  RawClient silentClose(s.listener.port);  // a pre-connection that closes without a byte
  ::shutdown(silentClose.fd, SHUT_WR);
  RawClient callback(s.listener.port);
  callback.send(get("/auth/callback?code=c&state=" + kState));
  EXPECT_THAT(callback.readAll(), StartsWith("HTTP/1.1 200 OK"));
  EXPECT_EQ(idle.readAll(), "") << "the idle connection is closed unanswered";
  EXPECT_THAT(s.join(), IsOk());
  // Neither the idle connection nor the one closed without a byte may use up budget, or a
  // browser's spare connections could end the sign-in.
  EXPECT_EQ(s.state.invalidRequests, 0u);
}

// A head begun and never finished is a head that cannot be read: it counts against the budget,
// here as the fourth bad request, where a connection that never spoke does not count.
TEST(CallbackServer, AHeadLeftUnfinishedPastTheHeadLimitCountsAsABadRequest) {
  Served s;
  for (int i = 0; i < 3; ++i) {
    EXPECT_THAT(RawClient(s.listener.port).exchange(get("/auth/callback")), StartsWith("HTTP/1.1 400")) << i;
  }
  // Three bad requests have used up the budget, so this partial head, once the 5 s limit has
  // passed, is the fourth. The test takes at least that long.
  RawClient stalled(s.listener.port);
  stalled.send("GET /auth/callback?code=c");
  EXPECT_EQ(stalled.readAll(), "");
  EXPECT_THAT(s.join(), ErrorIs(Error::TooManyInvalidRequests));
  EXPECT_EQ(s.state.invalidRequests, 4u);
}

TEST(CallbackServer, ServesIpv6LoopbackOnTheSamePortWhenAsked) {
  Served s(0, LoopbackOptions{.alsoIpv6 = true});
  // A negative socket6 means there is no IPv6 listener. Skipping returns from the test, and the
  // destructor of Served still stops and joins the worker.
  if (s.listener.socket6 < 0) GTEST_SKIP() << "no IPv6 loopback on this host";
  EXPECT_THAT(RawClient(s.listener.port, true).exchange(get("/auth/callback?code=c&state=" + kState)),
              StartsWith("HTTP/1.1 200 OK"));
  EXPECT_THAT(s.join(), IsOk());
}

TEST(CallbackListener, PreparedListenerRedirectsToItsPortAndWipesOnStop) {
  auto listener = prepareMcpCallbackListener(systemRandomSource());
  ASSERT_THAT(listener, IsOk());
  McpCallbackListener& l = **listener;
  EXPECT_NE(l.listenerId, 0u);
  EXPECT_EQ(l.armed, 1);
  EXPECT_EQ(l.redirect(), "http://127.0.0.1:" + std::to_string(l.socket.port) + "/auth/callback");
  // As the authorization request step leaves it: the issuer the callback must name.
  constexpr std::string_view kIssuer = "https://issuer.test";
  // The array needs no terminator, because issuerLength says how much of it counts. The two must
  // be set together.
  std::memcpy(l.expectedIssuer, kIssuer.data(), kIssuer.size());
  l.issuerLength = kIssuer.size();
  stopMcpCallbackListener(l);
  EXPECT_EQ(l.socket.stopWord.load(), 1u);
  EXPECT_EQ(l.socket.closed.load(), 1);
  EXPECT_EQ(l.socket.socket, -1);
  const PkceMaterial zero{};
  EXPECT_EQ(std::memcmp(&l.pkce, &zero, sizeof zero), 0);
  EXPECT_EQ(l.redirectUriLength, 0u);
  EXPECT_EQ(l.issuerLength, 0u);
  const auto allZero = [](std::span<const char> bytes) {
    return std::all_of(bytes.begin(), bytes.end(), [](char c) { return c == 0; });
  };
  // The whole arrays are scanned, not just the part up to the length, which is already 0 by now.
  // Bytes left behind the length would be found.
  EXPECT_TRUE(allZero(l.redirectUri));
  EXPECT_TRUE(allZero(l.expectedIssuer));
}

TEST(PercentDecode, DecodesAndBounds) {
  // Four bytes, so that "a+%41%6a", eight characters that decode to four, fills it exactly, while
  // the five plain characters of "abcde" do not fit. The limit is on the decoded size, not on the
  // text.
  char buffer[4];
  EXPECT_THAT(percentDecodeQueryComponent("a+%41%6a", buffer), IsOkAndHolds("a Aj"));
  EXPECT_THAT(percentDecodeQueryComponent("", buffer), IsOkAndHolds(""));
  EXPECT_THAT(percentDecodeQueryComponent("abcde", buffer), ErrorIs(Error::FieldTooLarge));
  EXPECT_THAT(percentDecodeQueryComponent("%4", buffer), ErrorIs(Error::InvalidEncoding));
  // An escape cut by the end of the text is refused, whatever bytes lie beyond it.
  EXPECT_THAT(percentDecodeQueryComponent(std::string_view("%4142", 2), buffer), ErrorIs(Error::InvalidEncoding));
  EXPECT_THAT(percentDecodeQueryComponent("%g1", buffer), ErrorIs(Error::InvalidEncoding));
  // The escape itself is well formed, but 0xC3 opens a two-byte UTF-8 sequence that never
  // continues, so the decoded result is refused.
  EXPECT_THAT(percentDecodeQueryComponent("%C3", buffer), ErrorIs(Error::InvalidEncoding));
  EXPECT_THAT(copyAuthorizationCode(""), ErrorIs(Error::FieldTooLarge));
  EXPECT_THAT(copyAuthorizationCode(std::string(16'385, 'c')), ErrorIs(Error::FieldTooLarge));
  EXPECT_THAT(copyAuthorizationCode(std::string(16'384, 'c')), IsOk());
  // A memory that refuses the copy is an answer, not an exception.
  std::expected<SecretBytes, Error> refused = std::unexpected(Error::InvalidArgument);
  EXPECT_NO_THROW(refused = copyAuthorizationCode("c", 16'384, std::pmr::null_memory_resource()));
  EXPECT_THAT(refused, ErrorIs(Error::OutOfMemory));
}

// The judgement alone, at the bounds the network tests cannot reach or do not show: the
// target's 8,192 bytes, the error's 256, the error companions, repeats and an issuer known but
// not required.
TEST(CallbackJudgement, BoundsRepeatsAndIssuers) {
  const std::string state = "&state=" + kState;
  const std::string prefix = "/auth/callback?code=c" + state + "&pad=";
  // Pads the ignored "pad" parameter to an exact target length. The prefix is 76 bytes, so a
  // target of 8,192 gets 8,116 pad characters. The size must not be below the prefix, or the
  // subtraction wraps round.
  const auto targetOf = [&](std::size_t size) { return prefix + std::string(size - prefix.size(), 'p'); };
  enum class Verdict { success, error, invalid };
  struct Case {
    const char* name;
    std::string target;
    std::optional<std::string> expectedIssuer;
    bool issuerRequired;
    Verdict verdict;
  };
  const std::string issuer = "https://as.test";
  // Limits come in pairs, the last size accepted and the first refused. State mismatches are
  // placed at the first and the last byte, so a comparison that skips either end fails. An issuer
  // that is known but not required may be left out, yet must match when it is sent.
  const Case cases[] = {
      {"target of 8,192 bytes", targetOf(8192), std::nullopt, false, Verdict::success},
      {"target of 8,193 bytes", targetOf(8193), std::nullopt, false, Verdict::invalid},
      {"error of 256 bytes", "/auth/callback?error=" + std::string(256, 'e') + state, std::nullopt, false, Verdict::error},
      {"error of 257 bytes", "/auth/callback?error=" + std::string(257, 'e') + state, std::nullopt, false,
       Verdict::invalid},
      {"error with its description and uri", "/auth/callback?error=access_denied&error_description=No+way"
                                             "&error_uri=https%3A%2F%2Fas.test%2Fe" + state,
       std::nullopt, false, Verdict::error},
      {"two errors", "/auth/callback?error=a&error=b" + state, std::nullopt, false, Verdict::invalid},
      {"two error descriptions", "/auth/callback?error=a&error_description=x&error_description=y" + state,
       std::nullopt, false, Verdict::invalid},
      {"two error uris", "/auth/callback?error=a&error_uri=x&error_uri=y" + state, std::nullopt, false,
       Verdict::invalid},
      {"error uri with a code", "/auth/callback?code=c&error_uri=x" + state, std::nullopt, false, Verdict::invalid},
      {"empty code", "/auth/callback?code=" + state, std::nullopt, false, Verdict::invalid},
      {"state of 44 bytes", "/auth/callback?code=c&state=" + kState + "x", std::nullopt, false, Verdict::invalid},
      {"state off in its last byte", "/auth/callback?code=c&state=" + kState.substr(0, 42) + "7", std::nullopt, false,
       Verdict::invalid},
      {"state off in its first byte", "/auth/callback?code=c&state=b" + kState.substr(1), std::nullopt, false,
       Verdict::invalid},
      {"iss equal, issuer known and not required", "/auth/callback?code=c&iss=https%3A%2F%2Fas.test" + state, issuer,
       false, Verdict::success},
      {"iss off, issuer known and not required", "/auth/callback?code=c&iss=https%3A%2F%2Fas.tesu" + state, issuer,
       false, Verdict::invalid},
      {"no iss, issuer known and not required", "/auth/callback?code=c" + state, issuer, false, Verdict::success},
      {"two iss", "/auth/callback?code=c&iss=https%3A%2F%2Fas.test&iss=https%3A%2F%2Fas.test" + state, issuer, true,
       Verdict::invalid},
      {"iss required, no issuer known", "/auth/callback?code=c&iss=https%3A%2F%2Fas.test" + state, std::nullopt, true,
       Verdict::invalid},
      {"error with the right iss", "/auth/callback?error=x&iss=https%3A%2F%2Fas.test" + state, issuer, true,
       Verdict::error},
      {"error without the required iss", "/auth/callback?error=x" + state, issuer, true, Verdict::invalid},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    McpCallbackHandlerState st;
    st.expectedState = kState;
    // The state keeps just a view, so the string it points to has to outlive it; the case table
    // does.
    if (c.expectedIssuer) st.expectedIssuer = *c.expectedIssuer;
    st.issuerRequired = c.issuerRequired;
    auto answer = handleMcpOAuthCallback(st, {c.target, false, false, false});
    // Even an invalid request is a normal answer while budget remains. The call returns an error
    // once the budget is used up, which one request on a fresh state cannot do.
    ASSERT_THAT(answer, IsOk());
    switch (c.verdict) {
      case Verdict::success:
        EXPECT_EQ(answer->page, kCallbackSuccessPage);
        EXPECT_FALSE(answer->bad);
        EXPECT_TRUE(answer->done);
        EXPECT_EQ(st.code.view(), "c");
        EXPECT_FALSE(st.failed);
        break;
      case Verdict::error:
        EXPECT_EQ(answer->page, kCallbackErrorPage);
        EXPECT_TRUE(answer->bad);
        EXPECT_TRUE(answer->done);
        EXPECT_TRUE(st.failed);
        EXPECT_TRUE(st.code.empty());
        break;
      case Verdict::invalid:
        EXPECT_EQ(answer->page, kCallbackInvalidPage);
        EXPECT_TRUE(answer->bad);
        // With done unset the server goes on waiting for another request, which is what separates
        // an invalid callback from an authorization error: both carry a 400.
        EXPECT_FALSE(answer->done);
        EXPECT_FALSE(st.done);
        EXPECT_EQ(st.invalidRequests, 1u);
        break;
    }
  }
}

// A random source that answers from a script: each call takes the next entry, 0 fills the
// buffer with `byte`, anything else fails with that value.
struct ScriptedRandom {
  std::vector<std::pair<std::uint16_t, std::uint8_t>> script;
  std::size_t calls = 0;
  static std::uint16_t fill(void* context, std::uint8_t* buffer, std::size_t length) {
    auto& self = *static_cast<ScriptedRandom*>(context);
    // Once the script runs out its last entry is repeated, so a test need not know how many draws
    // follow. The script must hold at least one entry.
    const auto [error, byte] = self.script.at(std::min(self.calls, self.script.size() - 1));
    // Counted before the failure return, so a failing draw is counted too.
    ++self.calls;
    if (error != 0) return error;
    std::memset(buffer, byte, length);
    return 0;
  }
  // The source points back at this object, which must stay alive and in place while the source is
  // in use.
  RandomSource source() { return {this, fill}; }
};

TEST(CallbackListener, PreparationRedrawsAZeroIdAndFailsWhollyOnARefusal) {
  {
    // A listener id of 0 is drawn again; the PKCE material comes after it.
    TestStateAllocator memory;
    // The first two draws give an id of 0 and are thrown away. The third fills the eight bytes
    // with 0x5a and is kept, and the repeated last entry then serves the two PKCE draws: five
    // calls in all.
    ScriptedRandom random{{{0, 0x00}, {0, 0x00}, {0, 0x5a}}};
    auto listener = prepareMcpCallbackListener(random.source(), memory.allocator());
    ASSERT_THAT(listener, IsOk());
    EXPECT_EQ((*listener)->listenerId, 0x5a5a5a5a5a5a5a5aull);
    EXPECT_EQ((*listener)->armed, 1);
    EXPECT_EQ(random.calls, 5u) << "three id draws, then the two of the PKCE material";
    releaseMcpCallbackListener(*listener);
    // Releasing also empties the caller's record, so no pointer to the freed block stays behind.
    EXPECT_EQ(*listener, nullptr);
    EXPECT_EQ(memory.liveBlocks(), 0u);
    EXPECT_EQ(memory.freedUnzeroed(), 0u);
  }
  struct Case {
    const char* name;
    std::vector<std::pair<std::uint16_t, std::uint8_t>> script;
    std::uint64_t refuse;
    Error error;
  };
  // In the last case the first draw gives the id 0x0101010101010101, which is not zero and is
  // kept, so the failure falls on the PKCE draw after it. The source's own value 7 is not passed
  // on: the caller gets IoFailed.
  const Case cases[] = {
      {"the record refused", {{0, 1}}, 1, Error::OutOfMemory},
      {"the id's draw failing", {{7, 0}}, 0, Error::IoFailed},
      {"the PKCE draw failing", {{0, 1}, {7, 0}}, 0, Error::IoFailed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestStateAllocator memory;
    memory.refuseRequest(c.refuse);
    ScriptedRandom random{c.script};
    EXPECT_THAT(prepareMcpCallbackListener(random.source(), memory.allocator()), ErrorIs(c.error));
    EXPECT_EQ(memory.liveBlocks(), 0u);
    EXPECT_EQ(memory.freedUnzeroed(), 0u) << "what was drawn is zeroed before the block goes back";
  }
}

// The whole browser road against the fake authorization server: the authorization URL, the
// browser's redirect to the loopback callback, and the code exchange through the guarded
// exchange, whose form the server checks field by field and against the S256 challenge.
TEST(CallbackServer, BrowserSignInAgainstTheFakeAuthorizationServer) {
  testing_support::FakeOAuthServer server;
  platform::http::ClientConfig config{.caFile = server.caFile()};
  std::atomic<std::uint32_t> cancel{0};
  const OAuthExchangeContext context{monotonicNowNs() + 30 * kSecond, &cancel, &config};
  // Both buffers are lent to each exchange in turn, so whatever is needed from one answer has to
  // be checked or copied before the next exchange.
  char body[32'768];
  char header[16'384];

  auto listener = prepareMcpCallbackListener(systemRandomSource());
  ASSERT_THAT(listener, IsOk());
  McpCallbackListener& l = **listener;
  const std::string issuer = server.origin();
  std::memcpy(l.expectedIssuer, issuer.data(), issuer.size());
  l.issuerLength = issuer.size();
  l.issuerRequired = 1;

  // The redirect URI holds the port, which is known only once the listener is bound, so the
  // registration has to follow the preparation.
  const std::string registration = "{\"client_name\":\"Orvane\",\"redirect_uris\":[\"" + std::string(l.redirect()) + "\"]}";
  const std::pair<std::string_view, std::string_view> jsonHeaders[] = {{"Accept", "application/json"},
                                                                      {"Content-Type", "application/json"}};
  const std::string registerUrl = server.url("/register");
  auto registered = runGuardedOAuthExchange(context, {registerUrl, jsonHeaders, registration, true}, body, header);
  ASSERT_THAT(registered, IsOk());
  ASSERT_EQ(registered->status, 201);
  const std::string clientId = "client-1";
  ASSERT_THAT(std::string(registered->body), HasSubstr(clientId));

  const std::string endpoint = server.url("/authorize");
  const std::string resource = server.url("/mcp");
  const std::string_view scopes[] = {"mcp:read"};
  char urlBuffer[kAuthorizationUrlBytes];
  auto url = buildMcpAuthorizationUrl(urlBuffer, {endpoint, clientId, l.redirect(), resource, scopes, &l.pkce});
  ASSERT_THAT(url, IsOk());

  // Must come after the issuer and its length are written, because the state takes its
  // expectations from the listener at this point. The listener must then stay untouched until the
  // worker is joined.
  McpCallbackHandlerState state = callbackStateFor(l);
  std::expected<void, Error> served;
  // Serving needs its own thread: opening the URL follows the redirect to the loopback port and
  // does not return until the callback is answered.
  std::thread worker([&] { served = serveMcpOAuthCallback(l.socket, mcpCallbackHandler(state), monotonicNowNs() + 30 * kSecond); });
  testing_support::FakeBrowser browser({.caFile = server.caFile()});
  const auto& last = browser.open(std::string(*url));
  worker.join();
  ASSERT_THAT(served, IsOk());
  // One hop is the authorization server's redirect and the other the callback it leads to; a
  // further hop would mean the browser was sent somewhere unexpected.
  ASSERT_EQ(browser.hops().size(), 2u);
  EXPECT_EQ(browser.hops()[0].status, 302);
  EXPECT_EQ(last.status, 200);
  EXPECT_EQ(last.body, kCallbackSuccessPage);
  ASSERT_FALSE(state.code.empty());

  char form[4096];
  FixedWriter w(form);
  const FormField fields[] = {{"grant_type", "authorization_code"},
                              {"client_id", clientId},
                              {"code", state.code.view()},
                              {"code_verifier", std::string_view(l.pkce.code_verifier, kPkceFieldBytes)},
                              {"redirect_uri", l.redirect()},
                              {"resource", resource}};
  ASSERT_THAT(writeFormFields(w, fields), IsOk());
  const std::pair<std::string_view, std::string_view> formHeaders[] = {
      {"Accept", "application/json"}, {"Content-Type", "application/x-www-form-urlencoded"}};
  const std::string tokenUrl = server.url("/token");
  auto tokens = runGuardedOAuthExchange(context, {tokenUrl, formHeaders, w.text(), true}, body, header);
  ASSERT_THAT(tokens, IsOk());
  EXPECT_EQ(tokens->status, 200) << tokens->body;
  EXPECT_THAT(std::string(tokens->body), HasSubstr(server.lastAccessToken()));
  // The same code twice is refused: codes are single use.
  auto again = runGuardedOAuthExchange(context, {tokenUrl, formHeaders, w.text(), true}, body, header);
  ASSERT_THAT(again, IsOk());
  EXPECT_EQ(again->status, 400);

  // Refresh tokens rotate: each works once, and the form's fields are checked in order.
  const std::string first = server.lastRefreshToken();
  const auto refreshWith = [&](const std::string& token) {
    // Writes over the form of the code exchange, which is why both sends of that form come before
    // the first refresh.
    FixedWriter rw(form);
    const FormField refresh[] = {{"grant_type", "refresh_token"}, {"client_id", clientId}, {"refresh_token", token},
                                 {"resource", resource}};
    EXPECT_THAT(writeFormFields(rw, refresh), IsOk());
    auto r = runGuardedOAuthExchange(context, {tokenUrl, formHeaders, rw.text(), true}, body, header);
    EXPECT_THAT(r, IsOk());
    // Gives 0 when the exchange itself failed, which matches neither of the statuses expected
    // below.
    return r ? r->status : 0;
  };
  EXPECT_EQ(refreshWith(first), 200);
  EXPECT_NE(server.lastRefreshToken(), first);
  EXPECT_EQ(refreshWith(first), 400);
  EXPECT_EQ(refreshWith(server.lastRefreshToken()), 200);
  const auto forms = server.tokenFormFields();
  // Two code exchanges and three refreshes, the refused ones included. That makes index 0 the
  // first code exchange and index 2 the first refresh.
  ASSERT_EQ(forms.size(), 5u);
  EXPECT_THAT(forms[0], testing::ElementsAre("grant_type", "client_id", "code", "code_verifier", "redirect_uri", "resource"));
  EXPECT_THAT(forms[2], testing::ElementsAre("grant_type", "client_id", "refresh_token", "resource"));
  // Left to the end because it wipes the verifier and the redirect URI, both of which the code
  // exchange needs.
  stopMcpCallbackListener(l);
}

// The fake's knobs, seen through the same road: a wrong state or a missing iss is an invalid
// callback; an error word gives the not-completed page; the MCP route challenges with
// resource_metadata and scope until a live token comes, and with invalid_token when told to.
TEST(CallbackServer, FakeAuthorizationServerKnobs) {
  testing_support::FakeOAuthServer server;
  platform::http::ClientConfig config{.caFile = server.caFile()};
  std::atomic<std::uint32_t> cancel{0};
  const OAuthExchangeContext context{monotonicNowNs() + 30 * kSecond, &cancel, &config};
  char body[32'768];
  char header[16'384];
  struct Case {
    const char* name;
    void (*knob)(testing_support::FakeOAuthServer&);
    std::string_view page;
  };
  const Case cases[] = {
      {"wrong state", [](testing_support::FakeOAuthServer& s) { s.setWrongState(true); }, kCallbackInvalidPage},
      {"no iss", [](testing_support::FakeOAuthServer& s) { s.setNoIss(true); }, kCallbackInvalidPage},
      {"error word", [](testing_support::FakeOAuthServer& s) { s.setKnob("authorize", {.error = "access_denied"}); },
       kCallbackErrorPage},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one server, so every knob is put back first; a knob left over from the case
    // before could produce the expected page for the wrong reason.
    server.setWrongState(false);
    server.setNoIss(false);
    server.setKnob("authorize", {});
    c.knob(server);
    auto listener = prepareMcpCallbackListener(systemRandomSource());
    ASSERT_THAT(listener, IsOk());
    McpCallbackListener& l = **listener;
    const std::string issuer = server.origin();
    std::memcpy(l.expectedIssuer, issuer.data(), issuer.size());
    l.issuerLength = issuer.size();
    l.issuerRequired = 1;
    const std::string endpoint = server.url("/authorize"), resource = server.url("/mcp");
    char urlBuffer[kAuthorizationUrlBytes];
    auto url = buildMcpAuthorizationUrl(urlBuffer, {endpoint, "client-x", l.redirect(), resource, {}, &l.pkce});
    ASSERT_THAT(url, IsOk());
    McpCallbackHandlerState state = callbackStateFor(l);
    // The result is dropped because it differs by case: the two invalid callbacks leave the loop
    // waiting until it is stopped, while the error word ends it normally. The page and the empty
    // code are what is judged.
    std::thread worker([&] { (void)serveMcpOAuthCallback(l.socket, mcpCallbackHandler(state), monotonicNowNs() + 30 * kSecond); });
    testing_support::FakeBrowser browser({.caFile = server.caFile()});
    EXPECT_EQ(browser.open(std::string(*url)).body, c.page);
    // The browser has its page by now, so the stop cannot cut an answer short. Without it the
    // invalid cases would wait out the 30 s deadline.
    requestListenerStop(l.socket);
    worker.join();
    EXPECT_TRUE(state.code.empty());
    stopMcpCallbackListener(l);
  }

  const std::string mcp = server.url("/mcp");
  const std::string call = R"({"jsonrpc":"2.0","id":7,"method":"tools/list"})";
  const std::pair<std::string_view, std::string_view> anonymous[] = {{"Content-Type", "application/json"}};
  auto challenged = runGuardedOAuthExchange(context, {mcp, anonymous, call, true}, body, header);
  ASSERT_THAT(challenged, IsOk());
  // A 401 is still a successful exchange: the HTTP status is data for the caller, and the
  // challenge comes back with it.
  EXPECT_EQ(challenged->status, 401);
  ASSERT_TRUE(challenged->bearerChallenge.has_value());
  auto parsed = parseBearerChallenge(*challenged->bearerChallenge);
  ASSERT_THAT(parsed, IsOk());
  EXPECT_EQ(parsed->resource_metadata, server.url("/.well-known/oauth-protected-resource/mcp"));
  EXPECT_EQ(parsed->scope, "mcp:read mcp:write");
  // Copied so that the URL does not depend on the body and header buffers, which the next exchange
  // is given to write into.
  const std::string prm = std::string(*parsed->resource_metadata);
  auto metadata = runGuardedOAuthExchange(context, {prm, {}, {}, false}, body, header);
  ASSERT_THAT(metadata, IsOk());
  EXPECT_TRUE(isJsonMediaType(metadata->contentType));
  EXPECT_THAT(std::string(metadata->body), HasSubstr("\"authorization_servers\":[\"" + server.origin() + "\"]"));
  server.setInvalidTokenScope("mcp:admin");
  // The same anonymous call as before, so the changed scope in the challenge can only come from
  // the knob.
  auto stillAnonymous = runGuardedOAuthExchange(context, {mcp, anonymous, call, true}, body, header);
  ASSERT_THAT(stillAnonymous, IsOk());
  EXPECT_THAT(std::string(*stillAnonymous->bearerChallenge), HasSubstr("scope=\"mcp:admin\""));
}

}  // namespace
}  // namespace app::oauth
