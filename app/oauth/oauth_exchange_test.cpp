/*
 * Exercises the guarded OAuth exchange over TLS against a scripted server, and then the guard by
 * itself. A test queues an answer, sends a request, and checks both the result and what the server
 * recorded, so the answer has to be queued before the request goes out. The cancel word is shared
 * between the exchange and the tests' own canceller threads: 0 is clear and 1 is set. Some tests
 * follow the store with a futex wake and others leave the wake out on purpose, which decides
 * whether a sleeping guard is roused or the exchange runs to its own end.
 */
#include "app/oauth/oauth_exchange.h"

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/oauth/exchange_guard.h"
#include "tests/support/http_server.h"
#include "tests/support/matchers.h"
#include "tests/support/tls_http_server.h"

namespace app::oauth {
namespace {

using namespace std::chrono_literals;
using testing::Optional;
using testing_support::ErrorIs;
using testing_support::HttpServer;
using testing_support::ScriptedResponse;
using Header = std::pair<std::string_view, std::string_view>;

// In nanoseconds, the unit of monotonicNowNs() and of the deadlines built from it.
constexpr std::uint64_t kSecond = 1'000'000'000;

// A TLS server signed by a throw-away CA, the one client configuration that trusts it, and the
// exchange's buffers.
struct TlsFake : testing_support::TlsHttpServer {
  // 32 bits wide because a futex works on a word of that size; CancelAndDeadline wakes waiters on
  // this very address.
  std::atomic<std::uint32_t> cancel{0};
  std::vector<char> body = std::vector<char>(65'536);
  std::vector<char> header = std::vector<char>(16'384);

  // A deadline is an absolute monotonic time, and 0 stands for ten seconds from now. The context
  // points at members of this object, so it must not outlive it.
  OAuthExchangeContext context(std::uint64_t deadlineNs = 0) {
    return {deadlineNs == 0 ? monotonicNowNs() + 10 * kSecond : deadlineNs, &cancel, &config};
  }
  // Sends a GET without a body. The URL is kept in a member so that it outlives the call, and both
  // buffers are used again by the next call, so a test reads one result before asking for another.
  OAuthExchangeResult get(std::string path, std::span<const Header> headers = {}, std::uint64_t deadline = 0) {
    url = server.url(path);
    return runGuardedOAuthExchange(context(deadline), {url, headers, {}, false}, body, header);
  }
  std::string url;
};

TEST(OAuthExchange, ARedirectComesBackWithItsBodyAndIsNotFollowed) {
  TlsFake f;
  f.server.enqueue({.status = 302, .headers = {{"Location", "/elsewhere"}, {"Content-Type", "text/plain"}}, .body = "moved"});
  // Authorization is given second and in lower case, so that both its place and its spelling on
  // the wire can be checked below.
  const Header headers[] = {{"Accept", "application/json"}, {"authorization", "Bearer t"}};
  auto r = f.get("/start", headers);
  ASSERT_THAT(r, IsOk());
  EXPECT_EQ(r->status, 302);
  EXPECT_EQ(r->body, "moved");
  EXPECT_THAT(r->contentType, Optional(std::string_view("text/plain")));
  EXPECT_FALSE(r->bearerChallenge.has_value());
  ASSERT_TRUE(f.server.waitForRequests(1, 5s));
  const auto seen = f.server.requests();
  // Following the redirect would have made a second request, to /elsewhere.
  ASSERT_EQ(seen.size(), 1u);
  // The caller passed no such header: the exchange adds it itself, to ask for an uncoded body.
  EXPECT_THAT(seen[0].header("accept-encoding"), Optional(std::string_view("identity")));
  // Authorization leads the caller's headers.
  std::vector<std::string> names;
  for (const auto& [name, value] : seen[0].headers) names.push_back(name);
  // This search minds case, so the caller's "authorization" has to be recorded as "Authorization"
  // to be found.
  const auto auth = std::find(names.begin(), names.end(), "Authorization");
  const auto accept = std::find(names.begin(), names.end(), "Accept");
  ASSERT_NE(auth, names.end());
  EXPECT_LT(auth, accept);
  // A status of the highest class comes back as it is.
  f.server.enqueue({.status = 599, .reason = "Odd", .body = "x"});
  auto odd = f.get("/odd");
  ASSERT_THAT(odd, IsOk());
  EXPECT_EQ(odd->status, 599);
}

TEST(OAuthExchange, RefusesBadRequestsBeforeSending) {
  TlsFake f;
  // Each of these is valid alone and no name repeats, so only their number can be the reason for
  // the refusal.
  const Header nine[] = {{"a", "1"}, {"b", "1"}, {"c", "1"}, {"d", "1"}, {"e", "1"},
                         {"f", "1"}, {"g", "1"}, {"h", "1"}, {"i", "1"}};
  const Header colon[] = {{"a:b", "1"}};
  const Header lineFeed[] = {{"a", "1\n2"}};
  const Header returnInValue[] = {{"a", "1\r2"}};
  const Header lineFeedInName[] = {{"a\nb", "1"}};
  const Header returnInName[] = {{"a\rb", "1"}};
  // The names differ only in case, so the check for a duplicate has to ignore case.
  const Header twoAuth[] = {{"Authorization", "x"}, {"AUTHORIZATION", "y"}};
  const Header emptyName[] = {{"", "1"}};
  const Header spaceInName[] = {{"a b", "1"}};
  // The explicit length 3 keeps the bytes after the NUL in the view. The literal is split because
  // "\02" would be read as one octal escape.
  const Header nulInValue[] = {{"a", std::string_view("1\0" "2", 3)}};
  struct Case {
    const char* name;
    std::string url;
    std::span<const Header> headers;
    std::string_view body;
    bool post;
  };
  const std::string https = f.server.url("/x");
  std::string http = https;
  // Swaps the five characters of "https" for "http" and keeps host, port and path, so the scheme
  // is the only difference.
  http.replace(0, 5, "http");
  const Case cases[] = {
      {"http scheme", http, {}, {}, false},
      {"nine headers", https, nine, {}, false},
      {"colon in a name", https, colon, {}, false},
      {"line feed in a value", https, lineFeed, {}, false},
      {"carriage return in a value", https, returnInValue, {}, false},
      {"line feed in a name", https, lineFeedInName, {}, false},
      {"carriage return in a name", https, returnInName, {}, false},
      {"two authorization headers", https, twoAuth, {}, false},
      {"empty name", https, emptyName, {}, false},
      {"a name that is no token", https, spaceInName, {}, false},
      {"NUL in a value", https, nulInValue, {}, false},
      {"GET with a body", https, {}, "b", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_THAT(runGuardedOAuthExchange(f.context(), {c.url, c.headers, c.body, c.post}, f.body, f.header),
                ErrorIs(Error::InvalidResponse));
  }
  // Not even a connection was opened, so the refusals come before connecting and not merely before
  // the request is written.
  EXPECT_EQ(f.server.connectionsAccepted(), 0u);
}

TEST(OAuthExchange, CancelAndDeadline) {
  TlsFake f;
  // A word set before the call gives CancelledBeforeSend; the Cancelled further down is for a
  // request that already went out.
  f.cancel = 1;
  EXPECT_THAT(f.get("/x"), ErrorIs(Error::CancelledBeforeSend));
  f.cancel = 0;
  // One nanosecond in the past. It is not 0, so context() does not replace it with the default
  // deadline.
  EXPECT_THAT(f.get("/x", {}, monotonicNowNs() - 1), ErrorIs(Error::DeadlineExceeded));
  EXPECT_EQ(f.server.connectionsAccepted(), 0u);

  // The server takes the request but never starts its answer, so only the 200 ms deadline can end
  // the exchange.
  f.server.enqueue({.fault = ScriptedResponse::Fault::HangBeforeHead});
  EXPECT_THAT(f.get("/hang", {}, monotonicNowNs() + 200'000'000), ErrorIs(Error::DeadlineExceeded));

  f.server.enqueue({.fault = ScriptedResponse::Fault::HangBeforeHead});
  std::thread canceller([&] {
    // The server's count covers the whole test: the first /hang is request 1, so 2 means that the
    // second one has arrived.
    ASSERT_TRUE(f.server.waitForRequests(2, 10s));
    f.cancel.store(1);
    // The store alone would not rouse a guard asleep on the word. It comes before the wake so that
    // a woken guard reads 1, and INT32_MAX wakes however many waiters there are.
    syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&f.cancel), FUTEX_WAKE_PRIVATE, INT32_MAX, nullptr, nullptr, 0);
  });
  EXPECT_THAT(f.get("/hang"), ErrorIs(Error::Cancelled));
  canceller.join();
}

TEST(OAuthExchange, AnswerThatArrivedWholeIsCancelledWhenTheWordIsSet) {
  TlsFake f;
  // The word is set by another thread once the answer's head was sent but before the body ends.
  f.server.enqueue({.status = 200, .pieces = {{"part one ", 0ms}, {"part two", 300ms}}});
  std::thread canceller([&] {
    ASSERT_TRUE(f.server.waitForRequests(1, 10s));
    // Gives the first piece time to leave, yet stays well inside the 300 ms that hold back the
    // second.
    std::this_thread::sleep_for(50ms);
    // No wake follows, so the rest of the body still arrives; the word must be looked at again
    // before the whole answer is handed out as a success.
    f.cancel.store(1);
  });
  EXPECT_THAT(f.get("/x"), ErrorIs(Error::Cancelled));
  canceller.join();
}

// The word set while the request is out, without a wake, so the guard sleeps on: the exchange
// then ends on its own, and with a failure too the answer is Cancelled, not that failure.
TEST(OAuthExchange, AFailureWhileTheWordIsSetIsCancelled) {
  struct Case {
    const char* name;
    ScriptedResponse response;
    Error own;  // what the exchange answers with the word clear
  };
  // Both answers come after the word is set: their heads wait 300 ms.
  const Case cases[] = {
      {"a coded answer",
       {.status = 200, .body = "packed", .encoding = ScriptedResponse::Encoding::Gzip, .headDelay = 300ms},
       Error::InvalidResponse},
      {"a body cut short",
       {.status = 200, .body = "0123456789", .headDelay = 300ms, .fault = ScriptedResponse::Fault::CloseInBody,
        .faultAfter = 2},
       Error::ResponseTooLarge},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new server for each case starts the request count at 0, so the wait for 2 below means the
    // /set request.
    TlsFake f;
    f.server.enqueue(c.response);
    // Shows first that the answer fails in its own way with the word clear; otherwise Cancelled
    // below would not prove that the word overrides that failure.
    EXPECT_THAT(f.get("/clear"), ErrorIs(c.own));
    f.server.enqueue(c.response);
    std::thread canceller([&] {
      ASSERT_TRUE(f.server.waitForRequests(2, 10s));
      f.cancel.store(1);
    });
    EXPECT_THAT(f.get("/set"), ErrorIs(Error::Cancelled));
    canceller.join();
  }
}

TEST(OAuthExchange, BodyAndHeaderLimits) {
  TlsFake f;
  // The buffer's size is the body limit: 1000 bytes fill it exactly and pass, 1001 are refused.
  f.body.resize(1000);
  f.server.enqueue({.status = 200, .body = std::string(1000, 'b')});
  auto whole = f.get("/full");
  ASSERT_THAT(whole, IsOk());
  EXPECT_EQ(whole->body.size(), 1000u);
  f.server.enqueue({.status = 200, .headers = {{"Content-Type", "text/secret"}}, .body = std::string(1001, 'b')});
  EXPECT_THAT(f.get("/over"), ErrorIs(Error::ResponseTooLarge));
  // A failed answer leaves none of its texts in the caller's buffers.
  EXPECT_EQ(std::count(f.body.begin(), f.body.end(), '\0'), static_cast<std::ptrdiff_t>(f.body.size()));
  EXPECT_EQ(std::string_view(f.header.data(), f.header.size()).find("text/secret"), std::string_view::npos);
  // Ten bytes cannot hold the 16 of "application/json", so a short header buffer fails the
  // exchange instead of cutting the value.
  f.header.resize(10);
  f.server.enqueue({.status = 200, .headers = {{"Content-Type", "application/json"}}, .body = "{}"});
  EXPECT_THAT(f.get("/type"), ErrorIs(Error::ResponseTooLarge));
  // The Content-Type and the Bearer challenge share the header buffer: both fit in exactly their
  // length, one byte less is too little.
  const std::string_view type = "application/json", challenge = "Bearer scope=\"a\"";
  const ScriptedResponse both{.status = 401,
                              .headers = {{"Content-Type", std::string(type)},
                                          {"WWW-Authenticate", std::string(challenge)}},
                              .body = "{}"};
  // Each text is 16 bytes long, so 32 hold both, with no room for a separator or terminator.
  f.header.assign(type.size() + challenge.size(), '\0');
  f.server.enqueue(both);
  auto fits = f.get("/both");
  ASSERT_THAT(fits, IsOk());
  EXPECT_THAT(fits->contentType, Optional(type));
  EXPECT_THAT(fits->bearerChallenge, Optional(challenge));
  // 31 bytes: either text fits alone, but not the two together.
  f.header.assign(type.size() + challenge.size() - 1, '\0');
  f.server.enqueue(both);
  EXPECT_THAT(f.get("/both"), ErrorIs(Error::ResponseTooLarge));
  // 15 bytes: neither text fits, even by itself.
  f.header.assign(type.size() - 1, '\0');
  f.server.enqueue(both);
  EXPECT_THAT(f.get("/both"), ErrorIs(Error::ResponseTooLarge));
}

TEST(OAuthExchange, RefusesTwoContentTypesAndAnyCoding) {
  TlsFake f;
  // The two names differ in case but count as the same header, and a conflict is refused rather
  // than settled by taking one.
  f.server.enqueue({.status = 200, .headers = {{"Content-Type", "a/b"}, {"content-type", "c/d"}}, .body = "x"});
  EXPECT_THAT(f.get("/two"), ErrorIs(Error::InvalidResponse));
  f.server.enqueue({.status = 200, .body = "packed", .encoding = ScriptedResponse::Encoding::Gzip});
  EXPECT_THAT(f.get("/gzip"), ErrorIs(Error::InvalidResponse));
  // Naming the identity coding outright is accepted, since it leaves the body unchanged.
  f.server.enqueue({.status = 200, .headers = {{"Content-Encoding", "identity"}}, .body = "plain"});
  EXPECT_THAT(f.get("/identity"), IsOk());
  f.server.enqueue({.status = 204});
  auto none = f.get("/none");
  ASSERT_THAT(none, IsOk());
  // A missing header gives an empty optional, not an empty string.
  EXPECT_FALSE(none->contentType.has_value());
}

TEST(OAuthExchange, TakesTheFirstBearerChallenge) {
  TlsFake f;
  // The first header holds no Bearer challenge. The second has one in the middle of a list, which
  // must be cut out at the commas before and after it, and the third shows that a later one does
  // not replace it.
  f.server.enqueue({.status = 401,
                    .headers = {{"WWW-Authenticate", "Basic realm=x"},
                                {"WWW-Authenticate", "Basic realm=\"y\", Bearer scope=\"a\", Negotiate abc"},
                                {"WWW-Authenticate", "Bearer scope=\"later\""}}});
  auto r = f.get("/mcp");
  ASSERT_THAT(r, IsOk());
  EXPECT_EQ(r->status, 401);
  EXPECT_THAT(r->bearerChallenge, Optional(std::string_view("Bearer scope=\"a\"")));
}

TEST(OAuthExchange, PostsTheBodyWithItsLength) {
  TlsFake f;
  f.server.enqueue({.status = 200, .headers = {{"Content-Type", "application/json"}}, .body = "{\"ok\":1}"});
  const std::string url = f.server.url("/token");
  const Header headers[] = {{"Content-Type", "application/x-www-form-urlencoded"}};
  // Called directly because get() sends neither a body nor a POST.
  auto r = runGuardedOAuthExchange(f.context(), {url, headers, "grant_type=x", true}, f.body, f.header);
  ASSERT_THAT(r, IsOk());
  EXPECT_EQ(r->body, "{\"ok\":1}");
  ASSERT_TRUE(f.server.waitForRequests(1, 5s));
  EXPECT_EQ(f.server.requests()[0].method, "POST");
  EXPECT_EQ(f.server.requests()[0].body, "grant_type=x");
}

TEST(ExchangeGuard, FirstEventWinsAndTheGuardIsJoined) {
  std::atomic<std::uint32_t> word{0};
  {
    // The deadline is ten seconds off and the word is clear, so finish() is the first event here.
    ExchangeGuard guard(&word, monotonicNowNs() + 10 * kSecond);
    EXPECT_EQ(guard.finish(), GuardEvent::Finished);
    word = 1;  // too late: the exchange finished first
    // A second finish() repeats the settled event, even though the word is now set.
    EXPECT_EQ(guard.finish(), GuardEvent::Finished);
  }
  {
    // The word is still 1 from the block above, so this guard reports the cancel without any wake.
    ExchangeGuard guard(&word, monotonicNowNs() + 10 * kSecond);
    while (guard.first() == GuardEvent::None) std::this_thread::yield();
    EXPECT_EQ(guard.finish(), GuardEvent::Cancelled);
    // Once an event has been settled, arm() answers false.
    EXPECT_FALSE(guard.arm(nullptr));
  }
  word = 0;
  {
    // Without a word to watch, only the deadline, one millisecond away, can end the wait.
    ExchangeGuard guard(nullptr, monotonicNowNs() + 1'000'000);
    while (guard.first() == GuardEvent::None) std::this_thread::yield();
    EXPECT_EQ(guard.finish(), GuardEvent::Deadline);
  }
}

}  // namespace
}  // namespace app::oauth
