/*
 * Drives attempts against a scripted service and checks both what the service received and what
 * the sink was handed. Network ties together the service, one record and a Posted sink: a test
 * queues an answer, runs a step, and compares the copied result after the thread has been joined.
 * Tables map statuses and error bodies to failure words and, for a refresh, to whether the token
 * is reported intact. Further cases cover refused starts, cancels before and after the request has
 * left, the zeroing of the answer buffer, and the join that stops the process.
 */
#include "app/account/network_attempt.h"

#include <chrono>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "app/account/account_service_test.h"
#include "app/account/token_forms.h"
#include "app/oauth/exchange_guard.h"
#include "tests/support/freed_heap_blocks.h"
#include "tests/support/loopback_port.h"

namespace app::account {
namespace {

constexpr std::int64_t kIssue = 1'700'000'000;
// PKCE allows no verifier shorter than 43 characters, and Network::code copies exactly that many
// bytes from this string.
const std::string kVerifier(43, 'v');

// The tokens are pasted in without JSON escaping, so they must not contain quotes or backslashes.
// The lifetime is fixed at 3600 seconds, which the expiry check relies on.
std::string grantJson(std::string_view access, std::string_view refresh) {
  return "{\"access_token\":\"" + std::string(access) + "\",\"refresh_token\":\"" + std::string(refresh) +
         "\",\"token_type\":\"Bearer\",\"expires_in\":3600,\"scope\":\"read model:invoke\"}";
}

// What the sink was handed.
struct Posted {
  // Posts arrive on the attempt's thread and take this lock. The tests read the fields without it,
  // which works because they join that thread first.
  std::mutex lock;
  // Counts the posts, so that a second result for one attempt would show.
  int count = 0;
  std::uint64_t attemptId = 0;
  std::uint8_t kind = 0;
  AccountErrorCode failure = AccountErrorCode::none;
  bool intact = false;
  std::string access, refresh;
  std::int64_t expiresAt = 0;
  std::string accountId;

  // The texts are copied out because the result is a local of the thread body and is gone once
  // that body returns.
  static bool post(void* self, std::uint64_t attemptId, NetworkResult& r) noexcept {
    auto& p = *static_cast<Posted*>(self);
    std::lock_guard guard(p.lock);
    ++p.count;
    p.attemptId = attemptId;
    p.kind = r.kind;
    p.failure = r.failure;
    p.intact = r.refreshTokenIntact;
    // A failure carries no grant, so access, refresh and expiresAt keep their initial values.
    if (r.grant) {
      p.access = std::string(r.grant->accessToken());
      p.refresh = std::string(r.grant->refreshToken());
      p.expiresAt = r.grant->expiresAt();
    }
    if (r.identity) p.accountId = r.identity->accountId;
    // True tells the attempt that its result was taken, so the attempt does not clear it after
    // this call.
    return true;
  }
};

struct Network {
  Service service;
  AccountNetworkAttempt attempt;
  Posted posted;

  NetworkAttemptRequest request(NetworkStep step) {
    NetworkAttemptRequest r;
    r.step = step;
    // Any value but 0 would do, since a start refuses 0; the login test expects to see this 5
    // again in the post.
    r.attemptId = 5;
    r.issueTime = kIssue;
    r.send = accountRequestOperation(service.channel);
    r.sink = {&posted, &Posted::post};
    r.io = posixStoreIo();
    return r;
  }
  // Runs one step to its end.
  void run(const NetworkAttemptRequest& r, LoginCodeMaterial code = {}) {
    // A failed ASSERT leaves only this helper, so the calling test goes on to its own checks. The
    // default code has present false, which suits the steps that need no code.
    ASSERT_TRUE(startAccountNetworkAttempt(attempt, r, code).has_value());
    joinAccountNetworkAttempt(attempt);
  }
  static LoginCodeMaterial code(std::string_view text, std::uint16_t port) {
    LoginCodeMaterial m;
    m.code = oauth::SecretBytes(text);
    std::memcpy(m.codeVerifier, kVerifier.data(), 43);
    m.port = port;
    m.present = true;
    return m;
  }
  // The cancel comes first so that the join does not wait out a service that never answers. Both
  // happen before any member is destroyed, because the thread may still be using the service and
  // the sink.
  ~Network() {
    cancelAccountNetworkAttempt(attempt);
    joinAccountNetworkAttempt(attempt);
    clearAccountNetworkAttempt(attempt);
  }
};

TEST(NetworkAttempt, TheLoginExchangePostsItsFormAndHandsOverTheGrant) {
  Network n;
  // The answer is queued before the thread starts, so it is ready when the request arrives.
  n.service.server.enqueue({.status = 200, .body = grantJson("access-1", "refresh-1")});
  // The slash in the code and the unusual port make the encoding visible: the body must contain
  // the%2Fcode and a redirect address with %3A43210.
  n.run(n.request(NetworkStep::loginExchange), Network::code("the/code", 43210));
  ASSERT_EQ(n.posted.count, 1);
  EXPECT_EQ(n.posted.attemptId, 5u);
  EXPECT_EQ(n.posted.kind, kLoginTokensResult);
  EXPECT_EQ(n.posted.access, "access-1");
  EXPECT_EQ(n.posted.refresh, "refresh-1");
  // The expiry is counted from the attempt's issue time, not from the clock when the answer
  // arrives: 1'700'000'000 + 3600 = 1'700'003'600.
  EXPECT_EQ(n.posted.expiresAt, kIssue + 3600);
  const auto requests = n.service.server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].target, "/api/oauth/token");
  // Comparing the whole body fixes the order of the fields as well as their encoding.
  EXPECT_EQ(requests[0].body, "grant_type=authorization_code&client_id=orvane&code=the%2Fcode&code_verifier=" +
                                  kVerifier +
                                  "&redirect_uri=http%3A%2F%2Flocalhost%3A43210%2Fauth%2Fsorvik%2Fcallback");
}

TEST(NetworkAttempt, TheLoginExchangesFailures) {
  // The rows cover a refused code, the rate limit, a server error, a status the exchange does not
  // expect, and a 200 whose grant lacks most of its fields.
  const struct {
    int status;
    std::string body;
    AccountErrorCode code;
  } cases[] = {
      {401, "{\"error\":\"invalid_grant\"}", AccountErrorCode::oauth_exchange_failed},
      {400, "{}", AccountErrorCode::oauth_exchange_failed},
      {429, "{}", AccountErrorCode::sorvik_rate_limited},
      {502, "{}", AccountErrorCode::sorvik_service_unavailable},
      {302, "{}", AccountErrorCode::sorvik_protocol_invalid},
      {200, "{\"access_token\":\"a\"}", AccountErrorCode::sorvik_protocol_invalid},
  };
  for (const auto& c : cases) {
    Network n;
    n.service.server.enqueue({.status = c.status, .body = c.body});
    n.run(n.request(NetworkStep::loginExchange), Network::code("c", 1));
    EXPECT_EQ(n.posted.kind, kIdentityOrFailureResult) << c.status;
    EXPECT_EQ(n.posted.failure, c.code) << c.status;
  }
  // Without code material nothing is sent.
  Network n;
  // The default code material is marked absent, so loginExchange returns before it reaches the
  // channel.
  n.run(n.request(NetworkStep::loginExchange));
  EXPECT_EQ(n.posted.failure, AccountErrorCode::oauth_exchange_failed);
  EXPECT_TRUE(n.service.server.requests().empty());
}

TEST(NetworkAttempt, ARefreshSendsItsTokenAndSaysWhetherItWasSpent) {
  {
    Network n;
    // The new refresh token has to differ from the one sent; the first row of the table below
    // shows the same token being refused.
    n.service.server.enqueue({.status = 200, .body = grantJson("access-2", "refresh-2")});
    NetworkAttemptRequest r = n.request(NetworkStep::tokenRefresh);
    r.refreshToken = "refresh-1";
    n.run(r);
    EXPECT_EQ(n.posted.kind, kRefreshTokensResult);
    EXPECT_EQ(n.posted.refresh, "refresh-2");
    ASSERT_EQ(n.service.server.requests().size(), 1u);
    EXPECT_EQ(n.service.server.requests()[0].body, "grant_type=refresh_token&client_id=orvane&refresh_token=refresh-1");
  }
  // The status alone does not settle the token's fate. A 400 with invalid_grant reports it as not
  // intact, while a 400 with invalid_request reports it intact. For the rate limit and the closed
  // connection the request had gone out, so intact stays false.
  const struct {
    const char* name;
    int status;
    std::string body;
    ScriptedResponse::Fault fault;
    AccountErrorCode code;
    bool intact;
  } cases[] = {
      {"unrotated", 200, grantJson("access-2", "refresh-1"), ScriptedResponse::Fault::None,
       AccountErrorCode::sorvik_protocol_invalid, false},
      {"invalid_grant", 400, "{\"error\":\"invalid_grant\"}", ScriptedResponse::Fault::None,
       AccountErrorCode::sorvik_unauthorized, false},
      {"invalid_request", 400, "{\"error\":\"invalid_request\"}", ScriptedResponse::Fault::None,
       AccountErrorCode::token_refresh_failed, true},
      {"invalid_client", 401, "{\"error\":\"invalid_client\"}", ScriptedResponse::Fault::None,
       AccountErrorCode::token_refresh_failed, true},
      {"rate limited", 429, "{}", ScriptedResponse::Fault::None, AccountErrorCode::sorvik_rate_limited, false},
      {"closed after the request", 200, "", ScriptedResponse::Fault::CloseBeforeHead,
       AccountErrorCode::sorvik_service_unavailable, false},
  };
  for (const auto& c : cases) {
    Network n;
    n.service.server.enqueue({.status = c.status, .body = c.body, .fault = c.fault});
    NetworkAttemptRequest r = n.request(NetworkStep::tokenRefresh);
    r.refreshToken = "refresh-1";
    n.run(r);
    EXPECT_EQ(n.posted.failure, c.code) << c.name;
    EXPECT_EQ(n.posted.intact, c.intact) << c.name;
  }
  {
    // A service that could not be reached has not spent the token.
    Network n;
    // Nothing listens on this port, so the connection fails before a request can be written. The
    // failure word matches the row closed after the request, and only the intact flag tells the
    // two apart.
    n.service.channel.baseUrl = "https://127.0.0.1:" + std::to_string(testing_support::closedLoopbackPort());
    NetworkAttemptRequest r = n.request(NetworkStep::tokenRefresh);
    r.send = accountRequestOperation(n.service.channel);
    r.refreshToken = "refresh-1";
    n.run(r);
    EXPECT_EQ(n.posted.failure, AccountErrorCode::sorvik_service_unavailable);
    EXPECT_TRUE(n.posted.intact);
  }
  {
    // Cancelled while the service has not yet taken the connection up: the request never left,
    // so the token is still good.
    Network n;
    // This socket listens but never accepts. The kernel still completes the TCP connection from
    // the backlog, so the client connects and then gets no reply to its TLS handshake.
    const int silent = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(silent, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    // The port in the address is still 0, so the kernel picks a free one; getsockname reads it
    // back for the URL.
    ASSERT_EQ(::bind(silent, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(silent, 1), 0);
    ASSERT_EQ(::getsockname(silent, reinterpret_cast<sockaddr*>(&address), &length), 0);
    n.service.channel.baseUrl = "https://127.0.0.1:" + std::to_string(ntohs(address.sin_port));
    NetworkAttemptRequest r = n.request(NetworkStep::tokenRefresh);
    r.send = accountRequestOperation(n.service.channel);
    r.refreshToken = "refresh-1";
    LoginCodeMaterial none;
    ASSERT_TRUE(startAccountNetworkAttempt(n.attempt, r, none).has_value());
    // A listening socket becomes readable when a connection is waiting. Polling for that places
    // the cancel after the connect but before any request could be sent.
    pollfd waiting{silent, POLLIN, 0};
    ASSERT_EQ(::poll(&waiting, 1, -1), 1) << "the attempt connects";
    cancelAccountNetworkAttempt(n.attempt);
    joinAccountNetworkAttempt(n.attempt);
    ::close(silent);
    // Cancelled and CancelledNotSent give the same word, so the flag on the next line is what
    // proves the unsent form.
    EXPECT_EQ(n.posted.failure, AccountErrorCode::user_cancelled);
    EXPECT_TRUE(n.posted.intact);
  }
  {
    Network n;
    // The request's refresh token is left empty, so the step ends without using the channel, and
    // the token counts as intact.
    n.run(n.request(NetworkStep::tokenRefresh));
    EXPECT_EQ(n.posted.failure, AccountErrorCode::token_refresh_failed);
    EXPECT_TRUE(n.posted.intact);
    EXPECT_TRUE(n.service.server.requests().empty());
  }
}

TEST(NetworkAttempt, TheCurrentUserIsAskedWithTheBearer) {
  {
    Network n;
    n.service.server.enqueue(
        {.status = 200,
         .body = "{\"sub\":\"acct-9\",\"client_id\":\"orvane\",\"authorization_id\":\"az\",\"email\":\"ann@example.com\"}"});
    NetworkAttemptRequest r = n.request(NetworkStep::currentUser);
    r.accessToken = "access-1";
    n.run(r);
    EXPECT_EQ(n.posted.kind, kIdentityOrFailureResult);
    // Kind 3 also carries failures, so the word none together with the account id is what marks
    // this as a success.
    EXPECT_EQ(n.posted.failure, AccountErrorCode::none);
    EXPECT_EQ(n.posted.accountId, "acct-9");
    ASSERT_EQ(n.service.server.requests().size(), 1u);
    EXPECT_EQ(n.service.server.requests()[0].target, "/api/oauth/userinfo");
    EXPECT_EQ(n.service.server.requests()[0].header("Authorization"), "Bearer access-1");
  }
  // The client id is compared with its letter case: Orvane is refused where orvane is accepted.
  // The 401 with an empty body has no error word and therefore falls to the protocol error.
  const struct {
    int status;
    std::string body;
    AccountErrorCode code;
  } cases[] = {
      {401, "{\"error\":\"user_not_found\"}", AccountErrorCode::sorvik_unauthorized},
      {401, "{\"error\":\"authorization_revoked\"}", AccountErrorCode::sorvik_unauthorized},
      {401, "{\"error\":\"invalid_grant\"}", AccountErrorCode::sorvik_protocol_invalid},
      {401, "", AccountErrorCode::sorvik_protocol_invalid},
      {200, "{\"sub\":\"a\",\"client_id\":\"Orvane\",\"authorization_id\":\"z\"}", AccountErrorCode::sorvik_protocol_invalid},
      {503, "{}", AccountErrorCode::sorvik_service_unavailable},
      {429, "{}", AccountErrorCode::sorvik_rate_limited},
  };
  for (const auto& c : cases) {
    Network n;
    n.service.server.enqueue({.status = c.status, .body = c.body});
    NetworkAttemptRequest r = n.request(NetworkStep::currentUser);
    r.accessToken = "access-1";
    n.run(r);
    // Several rows share the status 401, so the body is printed too, to identify the row that
    // failed.
    EXPECT_EQ(n.posted.failure, c.code) << c.status << " " << c.body;
  }
  Network n;
  // Without an access token the step answers sorvik_unauthorized by itself, and the server sees no
  // request.
  n.run(n.request(NetworkStep::currentUser));
  EXPECT_EQ(n.posted.failure, AccountErrorCode::sorvik_unauthorized);
  EXPECT_TRUE(n.service.server.requests().empty());
}

#if defined(__SANITIZE_ADDRESS__)
// The attempt's answer buffer held the full address and number the service sent: it is zeroed
// before it goes back, whether the answer was taken or refused. Only blocks of the buffer's size
// are looked at: TLS and the HTTP client keep copies of their own.
TEST(NetworkAttempt, TheCurrentUsersAnswerBufferIsZeroedBeforeItGoesBack) {
  const std::string address = "ann.unmasked@example.com";
  const std::string phone = "+8613812345678";
  // One client id is accepted and the other refused. The refusal comes only after the whole body
  // is in the buffer, so both ways out of the step are watched with the private texts present.
  const struct {
    const char* client;
    AccountErrorCode code;
  } cases[] = {{"orvane", AccountErrorCode::none}, {"Orvane", AccountErrorCode::sorvik_protocol_invalid}};
  for (const auto& c : cases) {
    const std::string body = std::string(R"({"sub":"acct-9","client_id":")") + c.client +
                             R"(","authorization_id":"az","email":")" + address + R"(","phone_number":")" + phone +
                             "\"}";
    // Each watch looks for a single text, so every text gets its own run with a fresh service and
    // record.
    for (const std::string& text : {address, phone}) {
      SCOPED_TRACE(std::string(c.client) + " " + text);
      Network n;
      n.service.server.enqueue({.status = 200, .body = body});
      // The thread body runs here, on the thread whose freed blocks are watched.
      AccountNetworkAttempt& a = n.attempt;
      // The record is filled by hand because startAccountNetworkAttempt would run the body on
      // another thread. The deadline must be set here too, since that function normally computes
      // it. As started stays false, the later join has nothing to wait for.
      a.step = NetworkStep::currentUser;
      a.attemptId = 5;
      a.deadlineNs = oauth::monotonicNowNs() + kNetworkAttemptDeadlineNs;
      a.send = accountRequestOperation(n.service.channel);
      a.sink = {&n.posted, &Posted::post};
      a.accessToken = "access-1";
      // The size must equal that of the block runAccountNetworkAttempt allocates; if that
      // allocation changes, change this with it.
      EXPECT_EQ(testing_support::heapBlocksOfSizeLeftHolding(2 * kTokenFormBytes, text,
                                                             [&] { runAccountNetworkAttempt(a); }),
                0);
      // One post shows that the body really ran to its end, so the count of zero blocks above was
      // not reached by skipping the work.
      EXPECT_EQ(n.posted.count, 1);
      EXPECT_EQ(n.posted.failure, c.code);
      clearAccountNetworkAttempt(a);
    }
  }
}
#endif

TEST(NetworkAttempt, StartRefusalsAndACancelWhileTheServiceHoldsTheRequest) {
  Network n;
  LoginCodeMaterial none;
  // A refused start leaves the record free, which is why the same attempt is used again for the
  // cases that follow.
  NetworkAttemptRequest zero = n.request(NetworkStep::currentUser);
  zero.attemptId = 0;
  EXPECT_EQ(startAccountNetworkAttempt(n.attempt, zero, none).error(), Error::InvalidArgument);
  NetworkAttemptRequest early = n.request(NetworkStep::currentUser);
  early.issueTime = -1;
  EXPECT_EQ(startAccountNetworkAttempt(n.attempt, early, none).error(), Error::InvalidArgument);

  FaultingIo faulting(posixStoreIo());
  // Makes the first threadStart fail. By then the code has already been moved into the record, so
  // the checks below look at both the caller's material and the record.
  faulting.arm(IoOp::threadStart, 1);
  NetworkAttemptRequest spawn = n.request(NetworkStep::loginExchange);
  spawn.io = faulting.io();
  LoginCodeMaterial code = Network::code("secret-code", 1);
  EXPECT_EQ(startAccountNetworkAttempt(n.attempt, spawn, code).error(), Error::ThreadSpawnFailed);
  EXPECT_FALSE(code.present);
  EXPECT_TRUE(n.attempt.code.code.empty()) << "the moved code is wiped";
  EXPECT_FALSE(n.attempt.started);

  // The service takes the request and then stays silent, which keeps the attempt running long
  // enough to try a second start and a cancel.
  n.service.server.enqueue({.fault = ScriptedResponse::Fault::HangBeforeHead});
  NetworkAttemptRequest r = n.request(NetworkStep::currentUser);
  r.accessToken = "access-1";
  ASSERT_TRUE(startAccountNetworkAttempt(n.attempt, r, none).has_value());
  EXPECT_EQ(startAccountNetworkAttempt(n.attempt, r, none).error(), Error::AlreadyStarted);
  while (n.service.server.requests().empty()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  // The loop above has seen the request arrive, so this cancel comes after sending, unlike the one
  // in the refresh test. The word is user_cancelled in both.
  cancelAccountNetworkAttempt(n.attempt);
  joinAccountNetworkAttempt(n.attempt);
  EXPECT_EQ(n.posted.failure, AccountErrorCode::user_cancelled);
  clearAccountNetworkAttempt(n.attempt);
  EXPECT_TRUE(n.attempt.accessToken.empty());
  EXPECT_FALSE(n.attempt.started);
}

// A record marked started without a thread cannot be joined: the process stops.
TEST(NetworkAttemptDeathTest, AStartedAttemptWithoutAThreadStopsTheProcess) {
  // The block runs in a child process, which is expected to die with this text on its error
  // output, so the test program itself carries on. The text must match the message in
  // joinAccountNetworkAttempt.
  EXPECT_DEATH(
      {
        AccountNetworkAttempt attempt;
        attempt.attemptId = 3;
        attempt.started = true;
        joinAccountNetworkAttempt(attempt);
      },
      "started Account network attempt has no thread");
}

}  // namespace
}  // namespace app::account
