/*
 * Drives the account channel and the general POST exchange against a scripted server on the
 * loopback, and checks both the error each exchange comes to and what the server saw of it. A case
 * queues its answers on the server first, then makes the call on the test's own thread, then reads
 * the recorded requests or the response buffer. The error tells whether the request may have gone
 * out, so refusals are checked together with the server's connection or request counts. Cancels
 * are raised from a second thread once the server has the request. The rule that weighs the first
 * event against the outcome is also run as a plain table, without a server.
 */
#include "app/account/account_channel.h"

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/account/account_service_test.h"
#include "app/oauth/exchange_guard.h"
#include "tests/support/http_server.h"
#include "tests/support/loopback_port.h"
#include "tests/support/matchers.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_ca.h"

namespace app::account {
namespace {

using namespace std::chrono_literals;
using testing::Optional;
using testing_support::ErrorIs;
using testing_support::HttpServer;
using testing_support::ScriptedResponse;
using oauth::monotonicNowNs;

// The account service over TLS with requests the tests send.
struct Service : TlsAccountService {
  // One buffer serves every request made by the helpers below: they hold a span into it, so the
  // next exchange overwrites the last answer, and one that ends in an error leaves it zeroed. Read
  // an answer before sending again.
  std::vector<char> response = std::vector<char>(16'384);
  std::atomic<std::uint32_t> cancel{0};

  // The request keeps views of the token and the buffer, not copies, so a token passed in must
  // live until the request has been awaited.
  AccountServiceRequest userinfo(std::string_view token = "access-1") {
    return {.kind = AccountRequestKind::CurrentUser, .bearerToken = token, .response = response};
  }
  // Carries no bearer token: targetFor refuses a POST that has one.
  AccountServiceRequest refresh() {
    return {.kind = AccountRequestKind::TokenRefresh, .formBody = "grant_type=refresh_token&refresh_token=r",
            .response = response};
  }
  // Adds a deadline and this fixture's cancel word to a copy of the request. The deadline is a
  // point on the monotonic clock, not a duration, so callers add their allowance to
  // monotonicNowNs(). Without controlPresent the channel ignores both fields.
  AccountServiceRequest controlled(AccountServiceRequest r, std::uint64_t deadlineNs) {
    r.controlPresent = true;
    r.deadlineNs = deadlineNs;
    r.cancelWord = &cancel;
    return r;
  }
};

TEST(AccountChannel, CurrentUserCarriesTheBearerAndFillsTheBufferToItsEnd) {
  Service s;
  // Exactly the size of the buffer. Once it is full the channel reads one more byte into a probe;
  // here that read gives 0, so the body fits and the exchange succeeds.
  s.server.enqueue({.status = 200, .headers = {{"Content-Type", "application/json"}}, .body = std::string(16'384, 'u')});
  AccountRequestResult r = awaitAccountRequest(s.channel, s.userinfo());
  EXPECT_EQ(r.error, std::nullopt);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.bodyLength, 16'384u);
  ASSERT_TRUE(s.server.waitForRequests(1, 5s));
  const auto seen = s.server.requests()[0];
  EXPECT_EQ(seen.method, "GET");
  EXPECT_EQ(seen.target, "/api/oauth/userinfo");
  EXPECT_THAT(seen.header("authorization"), Optional(std::string_view("Bearer access-1")));
  EXPECT_THAT(seen.header("accept"), Optional(std::string_view("application/json")));
  // One byte more than the buffer holds: the probe read now gets a byte, which makes the outcome
  // TooLarge.
  s.server.enqueue({.status = 200, .body = std::string(16'385, 'u')});
  // The operation keeps a pointer to the channel rather than a copy, so the channel has to outlive
  // it. This second exchange goes through that pointer and function, as a caller holding only the
  // operation would.
  const AccountRequestOperation op = accountRequestOperation(s.channel);
  EXPECT_EQ(op.run(*op.context, s.userinfo()).error, Error::ResponseTooLarge);
}

TEST(AccountChannel, RefusesBeforeSending) {
  Service s;
  struct Case {
    const char* name;
    AccountServiceRequest request;
  };
  // Swaps the five letters of "https" for "http", leaving host and port as they were, so the
  // scheme alone is the cause of the refusal.
  AccountChannel http = s.channel;
  http.baseUrl.replace(0, 5, "http");
  AccountChannel unset = s.channel;
  unset.baseUrl.clear();
  // One byte past kMaxBearerTokenBytes. This string and the next are named variables because the
  // cases below hold only views of them.
  const std::string longToken(4'097, 't');
  // Longer than the 384-byte URL limit by itself. snprintf returns the length the full URL would
  // have had, so the channel sees that it was cut and refuses it instead of sending a shortened
  // range.
  const std::string longSince(400, '1');
  const Case cases[] = {
      {"4,097-byte token", s.userinfo(longToken)},
      {"token with a line feed", s.userinfo("a\nb")},
      {"GET without a token", s.userinfo("")},
      {"POST with a token", [&] { auto r = s.refresh(); r.bearerToken = "t"; return r; }()},
      {"usage without a range", {.kind = AccountRequestKind::UsageStatistics, .bearerToken = "t", .response = s.response}},
      {"usage URL past 384 bytes", {.kind = AccountRequestKind::UsageStatistics, .bearerToken = "t", .usageRangePresent = true,
                                    .since = longSince, .before = "2", .response = s.response}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(awaitAccountRequest(s.channel, c.request).error, Error::ProtocolFailed);
  }
  EXPECT_EQ(awaitAccountRequest(http, s.userinfo()).error, Error::ProtocolFailed);
  EXPECT_EQ(awaitAccountRequest(unset, s.userinfo()).error, Error::ProtocolFailed);
  // ProtocolFailed alone would not show that nothing left the process; the count shows that none
  // of these requests got as far as a connection.
  EXPECT_EQ(s.server.connectionsAccepted(), 0u);
}

// The bounds just inside what is refused before sending: a 4,096-byte token goes out as the
// bearer, and a usage URL of 384 bytes (the whole buffer) goes out whole while one byte more is
// refused unsent.
TEST(AccountChannel, TheLargestTokenAndUsageUrlAreSent) {
  Service s;
  const std::string token(4'096, 't');
  s.server.enqueue({.status = 200, .body = "{}"});
  EXPECT_EQ(awaitAccountRequest(s.channel, s.userinfo(token)).error, std::nullopt);
  const std::string head = s.channel.baseUrl + "/v1/usage/stats?scope=user&granularity=day&since=";
  const std::string tail = "&before=b";
  // Pads the range so that the whole URL comes to 384 bytes whatever the length of the base URL.
  // With a base URL of 23 characters, head is 23 + 49 = 72 and tail is 9, so since is 384 - 72 - 9
  // = 303.
  const std::string since(kUsageUrlBytes - head.size() - tail.size(), 's');
  const std::string longer = since + "s";
  s.server.enqueue({.status = 200, .body = "{}"});
  AccountServiceRequest usage{.kind = AccountRequestKind::UsageStatistics, .bearerToken = "t", .usageRangePresent = true,
                              .since = since, .before = "b", .response = s.response};
  EXPECT_EQ(awaitAccountRequest(s.channel, usage).error, std::nullopt);
  // The request refers to longer from here on, which makes the URL 385 bytes. The terminator has
  // its own byte in the channel's buffer, so it is the URL length that is over the bound, by one.
  usage.since = longer;
  EXPECT_EQ(awaitAccountRequest(s.channel, usage).error, Error::ProtocolFailed);
  ASSERT_TRUE(s.server.waitForRequests(2, 5s));
  const auto seen = s.server.requests();
  // Two and not three: the 385-byte URL never reached the server. It also guards the indexing
  // below.
  ASSERT_EQ(seen.size(), 2u);
  const std::string bearer = "Bearer " + token;
  EXPECT_THAT(seen[0].header("authorization"), Optional(std::string_view(bearer)));
  // The target on the wire has no scheme or host, so the base URL is put back in front before
  // comparing with what was built above.
  EXPECT_EQ(s.channel.baseUrl + seen[1].target, head + since + tail);
  EXPECT_EQ((s.channel.baseUrl + seen[1].target).size(), 384u);
}

TEST(AccountChannel, UsageRangeIsPlacedVerbatimAndTheRefreshPostsItsForm) {
  Service s;
  s.server.enqueue({.status = 200, .body = "{}"});
  s.server.enqueue({.status = 200, .body = "{\"access_token\":\"a\"}"});
  AccountServiceRequest usage{.kind = AccountRequestKind::UsageStatistics, .bearerToken = "t", .usageRangePresent = true,
                              .since = "2026-12-01T00:00:00Z", .before = "2026-12-28", .response = s.response};
  EXPECT_EQ(awaitAccountRequest(s.channel, usage).error, std::nullopt);
  AccountRequestResult r = awaitAccountRequest(s.channel, s.refresh());
  EXPECT_EQ(r.error, std::nullopt);
  // The body is not terminated in the buffer, and the buffer is larger than the body, so
  // bodyLength has to bound the view.
  EXPECT_EQ(std::string_view(s.response.data(), r.bodyLength), "{\"access_token\":\"a\"}");
  ASSERT_TRUE(s.server.waitForRequests(2, 5s));
  const auto seen = s.server.requests();
  // The colons of the time arrive unescaped and the two ends may differ in form: the channel
  // copies both strings as given and checks only the URL's length.
  EXPECT_EQ(seen[0].target, "/v1/usage/stats?scope=user&granularity=day&since=2026-12-01T00:00:00Z&before=2026-12-28");
  EXPECT_EQ(seen[1].method, "POST");
  EXPECT_EQ(seen[1].target, "/api/oauth/token");
  EXPECT_EQ(seen[1].body, "grant_type=refresh_token&refresh_token=r");
  EXPECT_THAT(seen[1].header("content-type"), Optional(std::string_view("application/x-www-form-urlencoded")));
  EXPECT_FALSE(seen[1].header("authorization").has_value());
}

TEST(AccountChannel, DeadlineCancelAndClosedPort) {
  Service s;
  s.server.enqueue({.fault = ScriptedResponse::Fault::HangBeforeHead});
  // The server takes the request and stays silent, so the connection was opened before the 300 ms
  // ran out. That makes it DeadlineExceeded and not the NotSent form: the service may have acted
  // on the request.
  EXPECT_EQ(awaitAccountRequest(s.channel, s.controlled(s.userinfo(), monotonicNowNs() + 300'000'000)).error,
            Error::DeadlineExceeded);
  AccountChannel closed = s.channel;
  // A loopback port with no listener: the connection is refused while opening, so started stays
  // false and the failure counts as not sent.
  closed.baseUrl = "https://127.0.0.1:" + std::to_string(testing_support::closedLoopbackPort());
  EXPECT_EQ(awaitAccountRequest(closed, s.userinfo()).error, Error::NetworkNotSent);
  // The word is set before the exchange begins, and the deadline is ten seconds away so that it
  // cannot come first. The cut falls before the connection counts as opened, hence
  // CancelledNotSent. This comes last because the word is not reset.
  s.cancel = 1;
  EXPECT_EQ(awaitAccountRequest(s.channel, s.controlled(s.userinfo(), monotonicNowNs() + 10'000'000'000)).error,
            Error::CancelledNotSent);
}

// A handshake that refuses the service's certificate fails before anything is sent and says
// that the certificate was the cause; a connection that is refused, and a body cut short after
// the head, say nothing of it. The answer whose body was cut is wiped.
TEST(AccountChannel, OnlyARefusedCertificateIsReportedAsUntrusted) {
  Service s;
  testing_support::TestCa otherCa;
  AccountChannel untrusted = s.channel;
  // Only the trusted CA file changes; address and server stay the same, so the certificate is the
  // one thing that can fail.
  untrusted.clientConfig.caFile = s.dir.write("other-ca.pem", otherCa.certPem());
  AccountChannel closed = s.channel;
  closed.baseUrl = "https://127.0.0.1:" + std::to_string(testing_support::closedLoopbackPort());
  const struct {
    const char* name;
    const AccountChannel* channel;
    // Left empty where no request will reach the server, since an answer queued there would wait
    // for a later exchange.
    std::optional<ScriptedResponse> answer;
    Error error;
    bool untrusted;
  } cases[] = {
      {"certificate of another CA", &untrusted, std::nullopt, Error::NetworkNotSent, true},
      {"refused connection", &closed, std::nullopt, Error::NetworkNotSent, false},
      {"body cut short", &s.channel,
       ScriptedResponse{.status = 200, .body = std::string(100, 'b'), .fault = ScriptedResponse::Fault::CloseInBody,
                        .faultAfter = 10},
       Error::NetworkFailed, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.answer) s.server.enqueue(*c.answer);
    // Counted anew for each case because the server's list keeps growing; only the case with an
    // answer may add one.
    const std::size_t before = s.server.requests().size();
    const AccountRequestResult r = awaitAccountRequest(*c.channel, s.userinfo());
    EXPECT_EQ(r.error, c.error);
    EXPECT_EQ(r.certificateUntrusted, c.untrusted);
    EXPECT_EQ(s.server.requests().size(), before + (c.answer ? 1 : 0));
    // The cut answer consists of the letter b, so a single one left in the shared buffer would
    // mean that part of a failed answer can still be read.
    EXPECT_EQ(std::count(s.response.begin(), s.response.end(), 'b'), 0);
  }
  // The same service is trusted through its own CA.
  s.server.enqueue({.status = 200, .body = "{}"});
  const AccountRequestResult ok = awaitAccountRequest(s.channel, s.userinfo());
  EXPECT_FALSE(ok.error.has_value());
  EXPECT_FALSE(ok.certificateUntrusted);
}

// Without a deadline of the caller's the channel gives the request its own 30 seconds, so a
// service that takes the request and never answers cannot hold the caller for ever.
TEST(AccountChannel, AServiceThatNeverAnswersMeetsTheDefaultDeadline) {
  Service s;
  s.server.enqueue({.fault = ScriptedResponse::Fault::HangBeforeHead});
  // The request carries no control, so the channel works out now + kDefaultAccountDeadlineNs
  // itself. This case therefore takes about thirty seconds to run.
  EXPECT_EQ(awaitAccountRequest(s.channel, s.userinfo()).error, Error::DeadlineExceeded);
  ASSERT_TRUE(s.server.waitForRequests(1, 5s));
}

TEST(AccountChannel, AStalledTlsSetUpEndsAtTheDeadlineUnsent) {
  // Accepts (from the backlog) and never answers the TLS hello.
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The port stays zero, which lets the kernel choose a free one at bind; getsockname below reads
  // back which it was.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(listener, 4), 0);
  socklen_t length = sizeof address;
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
  Service s;
  AccountChannel silent = s.channel;
  silent.baseUrl = "https://127.0.0.1:" + std::to_string(ntohs(address.sin_port));
  // The kernel completes the TCP connection from the backlog, but opening also includes the TLS
  // handshake, which never gets a reply. The open therefore never succeeds, started stays false,
  // and the deadline is reported as not sent.
  EXPECT_EQ(awaitAccountRequest(silent, s.controlled(s.userinfo(), monotonicNowNs() + 300'000'000)).error,
            Error::DeadlineExceededNotSent);
  ::close(listener);
}

TEST(AccountChannel, ACancelAfterASuccessfulRefreshKeepsItsBody) {
  // The word is set without waking the guard while the body is still arriving, so the exchange
  // ends first and only the final check sees the word.
  for (const bool refresh : {true, false}) {
    SCOPED_TRACE(refresh ? "refresh" : "current user");
    // A new fixture for each pass puts the cancel word back to zero and the server's request count
    // with it.
    Service s;
    // The second half of the body comes 300 ms after the first. The canceller stores the word
    // about 50 ms after the request is seen, so the store falls in the gap, well before the answer
    // is complete.
    s.server.enqueue({.status = 200, .pieces = {{"{\"access_token\":", 0ms}, {"\"rotated\"}", 300ms}}});
    std::thread canceller([&] {
      ASSERT_TRUE(s.server.waitForRequests(1, 10s));
      std::this_thread::sleep_for(50ms);
      s.cancel.store(1);
    });
    AccountRequestResult r = awaitAccountRequest(
        s.channel, s.controlled(refresh ? s.refresh() : s.userinfo(), monotonicNowNs() + 10'000'000'000));
    // The thread uses s by reference, so it must have ended before s goes out of scope at the end
    // of the pass.
    canceller.join();
    if (refresh) {
      EXPECT_EQ(r.error, std::nullopt);
      EXPECT_EQ(std::string_view(s.response.data(), r.bodyLength), "{\"access_token\":\"rotated\"}");
    } else {
      // The same timing with a read-only request: its answer can be asked for again, so a set word
      // wins even over a body read in full.
      EXPECT_EQ(r.error, Error::Cancelled);
    }
  }
}

// How the event that came first and what the exchange came to make the answer. A deadline or a
// cancel that fires while the last bytes are being taken is a race no server can arrange, so
// the rule is held on its own: an answer read in full stands against the deadline, whatever the
// request; against a cancel only a refresh's does.
TEST(AccountChannel, TheFirstEventAndTheOutcomeMakeTheAnswer) {
  using O = ExchangeOutcome;
  using G = oauth::GuardEvent;
  using K = AccountRequestKind;
  // first is the event the guard saw, while cancelWordSet is the separate look at the word after
  // the exchange. They can disagree, as when the word is set once the exchange has finished.
  struct Case {
    const char* name;
    G first;
    O outcome;
    bool started, cancelWordSet;
    K kind;
    std::optional<Error> want;
  };
  // The order of the checks decides the mixed cases. With Deadline, Success and the word set for
  // CurrentUser, the deadline is passed over because the answer is complete, then the word gives
  // Cancelled. With Deadline, NetworkAfterOpen and the word set, the deadline is checked first and
  // gives DeadlineExceeded.
  const Case cases[] = {
      {"refresh read in full as the deadline fired", G::Deadline, O::Success, true, false, K::TokenRefresh, std::nullopt},
      {"code exchange read in full as the deadline fired", G::Deadline, O::Success, true, false, K::CodeExchange, std::nullopt},
      {"current user read in full as the deadline fired", G::Deadline, O::Success, true, false, K::CurrentUser, std::nullopt},
      {"current user read in full past the deadline, word set", G::Deadline, O::Success, true, true, K::CurrentUser,
       Error::Cancelled},
      {"deadline cut the answer", G::Deadline, O::NetworkAfterOpen, true, false, K::TokenRefresh, Error::DeadlineExceeded},
      {"deadline before the connection", G::Deadline, O::NotSent, false, false, K::TokenRefresh,
       Error::DeadlineExceededNotSent},
      {"deadline, word set too", G::Deadline, O::NetworkAfterOpen, true, true, K::CurrentUser, Error::DeadlineExceeded},
      {"deadline on a too-large answer", G::Deadline, O::TooLarge, true, false, K::CurrentUser, Error::DeadlineExceeded},
      {"cancel cut the answer", G::Cancelled, O::NetworkAfterOpen, true, true, K::TokenRefresh, Error::Cancelled},
      {"cancel before the connection", G::Cancelled, O::NotSent, false, true, K::CurrentUser, Error::CancelledNotSent},
      {"refresh read in full as the cancel fired", G::Cancelled, O::Success, true, true, K::TokenRefresh, std::nullopt},
      {"current user read in full as the cancel fired", G::Cancelled, O::Success, true, true, K::CurrentUser,
       Error::Cancelled},
      {"refresh finished, word set after", G::Finished, O::Success, true, true, K::TokenRefresh, std::nullopt},
      {"code exchange finished, word set after", G::Finished, O::Success, true, true, K::CodeExchange, Error::Cancelled},
      {"finished", G::Finished, O::Success, true, false, K::UsageStatistics, std::nullopt},
      {"too large", G::Finished, O::TooLarge, true, false, K::ModelList, Error::ResponseTooLarge},
      {"network failure after opening", G::Finished, O::NetworkAfterOpen, true, false, K::CurrentUser, Error::NetworkFailed},
      {"connection failure", G::Finished, O::NotSent, false, false, K::CurrentUser, Error::NetworkNotSent},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(accountRequestError(c.first, c.outcome, c.started, c.cancelWordSet, c.kind), c.want);
  }
}

// A refresh answer complete by its length is delivered although the service keeps the
// connection open past the deadline; one whose chunked body never ends is not complete, and
// the deadline cuts it.
TEST(AccountChannel, ACompleteAnswerIsDeliveredThoughTheConnectionStaysOpen) {
  const std::string token = "{\"access_token\":\"a2\",\"refresh_token\":\"rotated\"}";
  // Stalls only after the last byte of the token, so the client has everything the length promised
  // while the connection is still open.
  ScriptedResponse complete{.status = 200, .body = token, .fault = ScriptedResponse::Fault::HangInBody,
                            .faultAfter = token.size()};
  ScriptedResponse unended{.status = 200, .body = token, .framing = ScriptedResponse::Framing::Chunked,
                           .fault = ScriptedResponse::Fault::HangInBody};
  const auto pieces = testing_support::wireBodyPieces(unended);
  // Adds up the pieces of the chunked body except the last, so the server stalls just before the
  // one that ends it. Writing i + 1 < size also keeps an empty list from wrapping round, as size -
  // 1 would.
  for (std::size_t i = 0; i + 1 < pieces.size(); ++i) unended.faultAfter += pieces[i].size();
  Service s;
  s.server.enqueue(complete);
  AccountRequestResult r = awaitAccountRequest(s.channel, s.controlled(s.refresh(), monotonicNowNs() + 10'000'000'000));
  EXPECT_EQ(r.error, std::nullopt);
  EXPECT_EQ(std::string_view(s.response.data(), r.bodyLength), token);
  s.server.enqueue(unended);
  // Every byte of the token may have arrived, but without the end of the body the read loop keeps
  // waiting. The outcome is not Success, so the rule that spares a refresh does not apply.
  r = awaitAccountRequest(s.channel, s.controlled(s.refresh(), monotonicNowNs() + 300'000'000));
  EXPECT_EQ(r.error, Error::DeadlineExceeded);
}

TEST(AccountChannel, DecodesTheOfferedCodingsOnly) {
  Service s;
  for (auto e : {ScriptedResponse::Encoding::Zstd, ScriptedResponse::Encoding::Gzip, ScriptedResponse::Encoding::Deflate}) {
    s.server.enqueue({.status = 200, .body = "{\"id\":\"u1\"}", .encoding = e});
    AccountRequestResult r = awaitAccountRequest(s.channel, s.userinfo());
    // Stops here on an error, because the length and buffer compared next have meaning only for a
    // delivered answer.
    ASSERT_EQ(r.error, std::nullopt);
    EXPECT_EQ(std::string_view(s.response.data(), r.bodyLength), "{\"id\":\"u1\"}");
  }
  ASSERT_TRUE(s.server.waitForRequests(1, 5s));
  EXPECT_THAT(s.server.requests()[0].header("accept-encoding"), Optional(std::string_view("gzip, deflate, zstd")));
  // The channel refuses this coding from the head alone, before reading any body, so the body need
  // not be valid. The connection was open by then, which makes it NetworkFailed and not
  // NetworkNotSent.
  s.server.enqueue({.status = 200, .headers = {{"Content-Encoding", "br"}}, .body = "xx"});
  EXPECT_EQ(awaitAccountRequest(s.channel, s.userinfo()).error, Error::NetworkFailed);
}

TEST(AccountChannel, BaseUrlSettingIsHttpsOnly) {
  struct Case {
    const char* value;
    std::string want;
  };
  const Case cases[] = {
      {"https://account.test/", "https://account.test"},
      {"https://account.test:8443", "https://account.test:8443"},
      {"http://account.test", ""},
      {"https://u@account.test", ""},
      {"account.test", ""},
      {nullptr, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value == nullptr ? "unset" : c.value);
    // The variable is spelled out and not taken from kAccountBaseUrlVariable, so a change to that
    // constant fails the first cases here. A null value stands for an unset variable, which gives
    // the same empty result as an unusable one.
    testing_support::ScopedEnv env("ORVANE_ACCOUNT_BASE_URL", c.value);
    EXPECT_EQ(accountBaseUrlFromEnvironment(), c.want);
  }
}

TEST(FetchWithHeaders, RefusesBadRequestsAndMapsFailures) {
  Service s;
  char out[64];
  // One more than kMaxFetchHeaders; the sixteen further down is the largest count let through.
  std::vector<std::pair<std::string_view, std::string_view>> seventeen(17, {"x-h", "1"});
  const std::pair<std::string_view, std::string_view> cr[] = {{"x-h", "a\rb"}};
  // A colon is refused in a name only, since it would end the name early on the wire; values may
  // contain one.
  const std::pair<std::string_view, std::string_view> colon[] = {{"x:h", "a"}};
  const std::string url = s.server.url("/v1/chat");
  EXPECT_THAT(fetchWithHeaders(s.channel.clientConfig, {url, seventeen, "{}", out}), ErrorIs(Error::InvalidHttp));
  EXPECT_THAT(fetchWithHeaders(s.channel.clientConfig, {url, cr, "{}", out}), ErrorIs(Error::InvalidHttp));
  EXPECT_THAT(fetchWithHeaders(s.channel.clientConfig, {url, colon, "{}", out}), ErrorIs(Error::InvalidHttp));
  EXPECT_THAT(fetchWithHeaders(s.channel.clientConfig, {"", {}, "{}", out}), ErrorIs(Error::InvalidHttp));
  EXPECT_THAT(fetchWithHeaders(s.channel.clientConfig, {url, {}, "", out}), ErrorIs(Error::InvalidHttp));
  EXPECT_EQ(s.server.connectionsAccepted(), 0u);
  // A scheme cannot begin with a digit. The request itself is well formed, so this counts as a
  // failure to connect and not as InvalidHttp.
  EXPECT_THAT(fetchWithHeaders(s.channel.clientConfig, {"1x://h/", {}, "{}", out}), ErrorIs(Error::ConnectFailed));
  const std::string closed = "https://127.0.0.1:" + std::to_string(testing_support::closedLoopbackPort()) + "/";
  EXPECT_THAT(fetchWithHeaders(s.channel.clientConfig, {closed, {}, "{}", out}), ErrorIs(Error::ConnectFailed));
  EXPECT_THAT(fetchWithHeaders({}, {url, {}, "{}", out}), ErrorIs(Error::TlsFailed)) << "the test CA is not trusted";

  std::vector<std::pair<std::string_view, std::string_view>> sixteen(16, {"x-h", "1"});
  s.server.enqueue({.status = 201, .body = "fits"});
  EXPECT_THAT(fetchWithHeaders(s.channel.clientConfig, {url, sixteen, "{\"a\":1}", out}),
              IsOkAndHolds(testing::AllOf(testing::Field(&FetchResult::status, 201), testing::Field(&FetchResult::bodyLength, 4u))));
  // One byte over the 64 of out. Unlike the account channel, this exchange reports a body that
  // does not fit as ConnectFailed and keeps ResponseTooLarge for the head.
  s.server.enqueue({.status = 200, .body = std::string(65, 'b')});
  EXPECT_THAT(fetchWithHeaders(s.channel.clientConfig, {url, {}, "{}", out}), ErrorIs(Error::ConnectFailed));
  // A body cut short after its first bytes: the connection failed.
  s.server.enqueue({.status = 200, .body = std::string(60, 'b'), .fault = ScriptedResponse::Fault::CloseInBody,
                    .faultAfter = 10});
  EXPECT_THAT(fetchWithHeaders(s.channel.clientConfig, {url, {}, "{}", out}), ErrorIs(Error::ConnectFailed));
  // Already set when the call starts: the word is looked at before a client is created, so no
  // answer is queued for this call.
  std::atomic<std::uint32_t> cancel{1};
  EXPECT_THAT(fetchWithHeaders(s.channel.clientConfig, {url, {}, "{}", out, &cancel}), ErrorIs(Error::Cancelled));
}

// A cut while the exchange waits for the answer (the cancel word turning non-zero, or the
// deadline) is Cancelled, and a response head past the client's limit is ResponseTooLarge.
TEST(FetchWithHeaders, ACutDuringTheExchangeIsCancelledAndAnOversizeHeadTooLarge) {
  Service s;
  char out[64];
  const std::string url = s.server.url("/v1/chat");
  std::atomic<std::uint32_t> cancel{0};
  s.server.enqueue({.fault = ScriptedResponse::Fault::HangBeforeHead});
  std::thread canceller([&] {
    ASSERT_TRUE(s.server.waitForRequests(1, 10s));
    cancel.store(1);
    // The guard sleeps on this word, so a store alone would not rouse it. This call has no
    // deadline and the server never answers, so without the wake it would not return. The store
    // has to come before the wake, or the woken guard could still read zero.
    syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&cancel), FUTEX_WAKE_PRIVATE, INT32_MAX, nullptr, nullptr, 0);
  });
  EXPECT_THAT(fetchWithHeaders(s.channel.clientConfig, {url, {}, "{}", out, &cancel}), ErrorIs(Error::Cancelled));
  canceller.join();
  s.server.enqueue({.fault = ScriptedResponse::Fault::HangBeforeHead});
  // With no cancel word given, only the deadline can cut this exchange; it is reported as
  // Cancelled too, so callers cannot tell the two apart by the error.
  EXPECT_THAT(fetchWithHeaders(s.channel.clientConfig, {url, {}, "{}", out, nullptr, monotonicNowNs() + 300'000'000}),
              ErrorIs(Error::Cancelled));
  ASSERT_TRUE(s.server.waitForRequests(2, 5s));

  platform::http::ClientConfig small = s.channel.clientConfig;
  // The padding header of 1,000 bytes alone exceeds this limit, so the head fails whatever other
  // headers the server adds, and the two-byte body plays no part.
  small.maxHeadBytes = 512;
  s.server.enqueue({.status = 200, .headers = {{"X-Padding", std::string(1'000, 'p')}}, .body = "{}"});
  EXPECT_THAT(fetchWithHeaders(small, {url, {}, "{}", out}), ErrorIs(Error::ResponseTooLarge));
}

}  // namespace
}  // namespace app::account
