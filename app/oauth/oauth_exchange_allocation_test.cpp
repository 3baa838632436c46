// operator new is replaced here (this file builds into a program of its own): on the thread that
// arms it, the Nth allocation is refused. An OAuth exchange, a token request and a client
// registration are run again with each of their allocations refused in turn, against a real TLS
// server, to see that a shortage leaves no curl handle or header list behind (LeakSanitizer is
// asked after every round), that no exception leaves them, and that a shortage before anything
// was sent is told apart from a request that may have reached the server.
#include <algorithm>
#include <cstdlib>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "app/oauth/callback_server.h"
#include "app/oauth/exchange_guard.h"
#include "app/oauth/oauth_client.h"
#include "app/oauth/oauth_exchange.h"
#include "app/oauth/oauth_urls.h"
#include "tests/support/fake_oauth_server.h"
#include "tests/support/thread_refusal.h"

// LeakSanitizer's check that reports and goes on; absent from a build without it.
extern "C" int __lsan_do_recoverable_leak_check() __attribute__((weak));

namespace app::oauth {
namespace {

using testing_support::refusingAllocationNumber;

// Blocks nothing reaches any more (each report goes to stderr), 0 without LeakSanitizer.
int leakedBlocks() { return __lsan_do_recoverable_leak_check != nullptr ? __lsan_do_recoverable_leak_check() : 0; }

class OAuthExchangeShortageTest : public ::testing::Test {
 protected:
  OAuthExchangeShortageTest() { config_.caFile = fake_.caFile(); }
  OAuthExchangeContext context() { return {monotonicNowNs() + 30'000'000'000, &cancel_, &config_}; }
  // The server records a request on its own thread, maybe after the client gave up on it: each
  // round asks with its own query, and the rounds that reached the server are read at the end.
  static std::string round(long n) { return "?round=" + std::to_string(n); }
  bool reached(const std::string& path, long n) {
    for (const auto& q : fake_.http().requests()) {
      if (q.target == path + round(n)) return true;
    }
    return false;
  }

  testing_support::FakeOAuthServer fake_;
  platform::http::ClientConfig config_;
  std::atomic<std::uint32_t> cancel_{0};
};

// Every allocation of an exchange refused in turn: each round frees every handle and list it
// made; an OutOfMemory answer comes only while nothing has reached the server, and a shortage
// once the request went out (the answer's head or body) is that step's failure.
TEST_F(OAuthExchangeShortageTest, AnExchangeShortOfMemoryLeavesNothingAndSaysWhetherItSent) {
  const std::pair<std::string_view, std::string_view> getHeaders[] = {{"Accept", "application/json"}};
  const std::pair<std::string_view, std::string_view> postHeaders[] = {
      {"Accept", "application/json"},
      {"authorization", "Basic Y2xpZW50OnNlY3JldA=="},
      {"Content-Type", "application/x-www-form-urlencoded"}};
  struct Case {
    const char* what;
    std::string path;
    std::span<const std::pair<std::string_view, std::string_view>> headers;
    std::string_view body;
    bool post;
  };
  const Case cases[] = {
      {"a metadata GET", "/.well-known/oauth-authorization-server", getHeaders, {}, false},
      {"a token POST", "/token", postHeaders, "grant_type=refresh_token&client_id=c&refresh_token=r", true},
  };
  for (const Case& c : cases) {
    std::vector<long> unsent, failed;
    for (long n = 0;; ++n) {
      std::vector<char> body(32'768), header(16'384);
      const std::string url = fake_.url(c.path + round(n));
      OAuthExchangeResult answer = std::unexpected(Error::InvalidResponse);
      bool escaped = false;
      const bool refused = refusingAllocationNumber(n, [&] {
        try {
          answer = runGuardedOAuthExchange(context(), {url, c.headers, c.body, c.post}, body, header);
        } catch (...) {
          escaped = true;
        }
      });
      ASSERT_FALSE(escaped) << c.what << ", allocation " << n;
      ASSERT_EQ(leakedBlocks(), 0) << c.what << ", allocation " << n;
      if (!refused) {
        ASSERT_TRUE(answer.has_value()) << c.what;
        EXPECT_TRUE(reached(c.path, n)) << c.what;
        break;
      }
      if (!answer) (answer.error() == Error::OutOfMemory ? unsent : failed).push_back(n);
    }
    EXPECT_FALSE(unsent.empty()) << c.what;
    for (long n : unsent) EXPECT_FALSE(reached(c.path, n)) << c.what << ", allocation " << n;
    EXPECT_TRUE(std::any_of(failed.begin(), failed.end(), [&](long n) { return reached(c.path, n); })) << c.what;
    // Nothing allocates between open() and the last byte of the body, so a round that failed
    // otherwise than with OutOfMemory got its whole request to the server: a shortage in open()
    // or in the body's copy answered as a failure would lose a retry that was safe.
    for (long n : failed) EXPECT_TRUE(reached(c.path, n)) << c.what << ", allocation " << n;
  }
}

// A token request with each allocation refused in turn: a shortage before the request went out
// is notSent with OutOfMemory (nothing reached the token endpoint), and none escapes.
TEST_F(OAuthExchangeShortageTest, ATokenRequestShortOfMemoryBeforeSendingIsNotSent) {
  AuthorizationServerMetadata server;
  server.issuer = fake_.origin();
  server.authorizationEndpoint = fake_.url("/authorize");
  server.tokenAuthMethods = {TokenEndpointAuthMethod::client_secret_basic};
  const std::string resource = fake_.url("/mcp");
  const TokenClient client{"client", std::string_view("secret"), TokenEndpointAuthMethod::client_secret_basic, resource};
  std::vector<long> unsent;
  for (long n = 0;; ++n) {
    server.tokenEndpoint = fake_.url("/token" + round(n));
    TokenRequestResult result;
    bool escaped = false;
    const OAuthExchangeContext context = this->context();
    const bool refused = refusingAllocationNumber(n, [&] {
      try {
        result = refreshOAuthToken(guardedOAuthExchanger(context), server, client, "refresh-token", 0);
      } catch (...) {
        escaped = true;
      }
    });
    ASSERT_FALSE(escaped) << "allocation " << n;
    ASSERT_EQ(leakedBlocks(), 0) << "allocation " << n;
    if (!refused) {
      EXPECT_EQ(result.outcome, TokenRequestOutcome::failed);  // answered, but not with tokens
      EXPECT_TRUE(reached("/token", n));
      break;
    }
    if (result.outcome == TokenRequestOutcome::notSent) {
      EXPECT_EQ(result.error, Error::OutOfMemory) << "allocation " << n;
      unsent.push_back(n);
    }
  }
  EXPECT_FALSE(unsent.empty());
  for (long n : unsent) EXPECT_FALSE(reached("/token", n)) << "allocation " << n;
}

// A dynamic registration with each allocation refused in turn: a shortage before the request
// went out is notSent with OutOfMemory, never the server's refusal or an unknown outcome.
TEST_F(OAuthExchangeShortageTest, ARegistrationShortOfMemoryBeforeSendingIsNotSent) {
  AuthorizationServerMetadata server;
  server.issuer = fake_.origin();
  server.tokenEndpoint = fake_.url("/token");
  server.tokenAuthMethods = {TokenEndpointAuthMethod::none};
  server.refreshTokenGrant = true;
  std::vector<long> unsent;
  for (long n = 0;; ++n) {
    server.registrationEndpoint = fake_.url("/register" + round(n));
    RegistrationResult result;
    bool escaped = false;
    const OAuthExchangeContext context = this->context();
    const bool refused = refusingAllocationNumber(n, [&] {
      try {
        result = registerOAuthClient(guardedOAuthExchanger(context), server, "http://127.0.0.1:41000/auth/callback");
      } catch (...) {
        escaped = true;
      }
    });
    ASSERT_FALSE(escaped) << "allocation " << n;
    ASSERT_EQ(leakedBlocks(), 0) << "allocation " << n;
    if (!refused) {
      EXPECT_TRUE(reached("/register", n));
      break;
    }
    EXPECT_NE(result.outcome, RegistrationOutcome::rejected) << "allocation " << n;
    if (result.outcome == RegistrationOutcome::notSent) {
      EXPECT_EQ(result.error, Error::OutOfMemory) << "allocation " << n;
      unsent.push_back(n);
    }
  }
  EXPECT_FALSE(unsent.empty());
  for (long n : unsent) EXPECT_FALSE(reached("/register", n)) << "allocation " << n;
}

// The URL checks every exchange and sign-in make take nothing of the process's memory but the
// URI parser's own: with every allocation of this thread refused they still tell a good URL from
// a bad one, at their longest too.
TEST(OAuthUrlChecks, AnswerWithEveryAllocationOfTheThreadRefused) {
  const std::string longest = "https://auth.example/" + std::string(kMaxOAuthUrlBytes - 21, 'p');
  struct Case {
    std::string_view url;
    bool oauth, loopback;
  };
  const Case cases[] = {
      {"https://auth.example/token?x=1", true, false},
      {"HTTPS://Auth.Example/token", true, false},
      {longest, true, false},
      {"https://user@auth.example/token", false, false},
      {"http://auth.example/token", false, false},
      {"http://127.0.0.1:41000/auth/callback", false, true},
      {"http://127.0.0.1:0/auth/callback", false, false},
  };
  for (const Case& c : cases) {
    std::expected<bool, Error> oauth = false, loopback = false;
    const bool refused = testing_support::refusingAllocationNumber(testing_support::kRefuseEvery, [&] {
      oauth = checkOAuthUrl(c.url);
      loopback = checkLoopbackRedirectUri(c.url);
    });
    EXPECT_FALSE(refused) << c.url.substr(0, 40);
    EXPECT_EQ(oauth, c.oauth) << c.url.substr(0, 40);
    EXPECT_EQ(loopback, c.loopback) << c.url.substr(0, 40);
  }
}

// A callback server whose thread is refused every allocation cannot parse a head (its header
// list is a block of memory): each such head counts as a bad request and gets no answer, the
// fourth ends the wait with TooManyInvalidRequests, and the listener is closed by then. No
// exception leaves the loop.
TEST(OAuthCallbackShortage, HeadsThatCannotBeParsedForWantOfMemoryCountAsBadRequests) {
  McpLoopbackListener listener;
  ASSERT_TRUE(bindLoopbackListener(listener).has_value());
  const std::uint16_t port = listener.port;
  McpCallbackHandlerState state;
  const std::string stateToken(43, 'S');
  state.expectedState = stateToken;
  std::vector<std::string> answers;
  std::thread browser([&] {
    const std::string request =
        "GET /auth/callback?code=c&state=" + stateToken + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    for (int i = 0; i < 4; ++i) {
      const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      timeval t{10, 0};
      setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &t, sizeof t);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(port);
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      std::string answer;
      if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
        (void)!::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
        char buffer[512];
        for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) answer.append(buffer, static_cast<std::size_t>(n));
      } else {
        answer = "no connection";
      }
      ::close(fd);
      answers.push_back(answer);
    }
  });
  std::expected<void, Error> served;
  bool threw = false;
  (void)testing_support::refusingAllocationNumber(testing_support::kRefuseEvery, [&] {
    try {
      served = serveMcpOAuthCallback(listener, mcpCallbackHandler(state), monotonicNowNs() + 30'000'000'000);
    } catch (...) {
      threw = true;
    }
  });
  if (threw) closeMcpCallbackListener(listener);  // the browser's waiting connections are reset
  browser.join();
  EXPECT_FALSE(threw);
  ASSERT_FALSE(served.has_value());
  EXPECT_EQ(served.error(), Error::TooManyInvalidRequests);
  EXPECT_EQ(state.invalidRequests, 4u);
  EXPECT_EQ(listener.closed.load(), 1);
  EXPECT_EQ(answers, std::vector<std::string>(4, ""));
}

}  // namespace
}  // namespace app::oauth
