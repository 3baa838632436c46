#include "engine/providers/transport.h"

#include <algorithm>
#include <atomic>
#include <ctime>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "engine/providers/transport_fixture_test.h"
#include "engine/support/log_capture_test.h"
#include "tests/support/matchers.h"
#include "tests/support/test_ca.h"

namespace engine::providers {
namespace {

using namespace std::chrono_literals;
using testing::HasSubstr;
using testing_support::ErrorIs;
using testing_support::HttpServer;
using testing_support::IsOk;
using testing_support::ScriptedResponse;
using transport_testing::kCredential;
using transport_testing::makeMessagesClient;
using transport_testing::reply;
namespace testing_logs = engine::support::testing_logs;

constexpr std::string_view kChild = "TransportLogChild.DISABLED_Run";

// ---- Pure pieces ----

TEST(RequestTag, SeedThenCounterInLowerCaseHex) {
  EXPECT_EQ(formatRequestId(0x1a2b3, 5), "0001a2b30005");
  EXPECT_EQ(formatRequestId(0xDEADBEEF, 0x12345), "deadbeef2345");
}

TEST(RequestTag, CounterWrapsEvery65536Requests) {
  setRequestCounterForTesting(65535);
  const std::string a = newRequestId();
  const std::string b = newRequestId();
  ASSERT_EQ(a.size(), kLocalRequestIdLength);
  EXPECT_EQ(a.substr(8), "ffff");
  EXPECT_EQ(b.substr(8), "0000");
  EXPECT_EQ(a.substr(0, 8), fmt::format("{:08x}", engine::support::requestIdSeed()));
}

TEST(AuthHeader, FormsEachKind) {
  struct Case {
    std::string_view name;
    AuthSettings settings;
    std::string_view wantName, wantValue;
  };
  const Case cases[] = {
      {"absent settings are bearer", {"x-key", "Key ", kAuthKindRaw, false}, "authorization",
       "Bearer sk-1"},
      {"bearer", {"", "", kAuthKindBearer, true}, "authorization", "Bearer sk-1"},
      {"raw", {"x-api-key", "ignored", kAuthKindRaw, true}, "x-api-key", "sk-1"},
      {"prefixed without separator", {"api-key", "Token:", kAuthKindPrefixed, true}, "api-key",
       "Token:sk-1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto header = materializeAuthHeader(c.settings, "sk-1");
    ASSERT_THAT(header, IsOk());
    EXPECT_EQ(header->name(), c.wantName);
    EXPECT_EQ(header->value(), c.wantValue);
  }
}

TEST(AuthHeader, RefusesEmptyCredentialAndSignedKinds) {
  EXPECT_THAT(materializeAuthHeader({}, ""), ErrorIs(Error::EmptyCredentialMaterial));
  EXPECT_THAT(materializeAuthHeader({"h", "", 3, true}, "k"), ErrorIs(Error::SignedAdapterRequired));
  EXPECT_THAT(materializeAuthHeader({"h", "", 200, true}, "k"),
              ErrorIs(Error::SignedAdapterRequired));
}

TEST(AuthHeader, WipeZeroesTheValueInPlace) {
  auto header = materializeAuthHeader({}, "short");
  ASSERT_THAT(header, IsOk());
  const char* bytes = header->value().data();
  const std::size_t size = header->value().size();
  header->wipe();
  EXPECT_TRUE(header->value().empty());
  // The buffer is still the string's own (clear keeps the capacity), so it may be read.
  for (std::size_t i = 0; i < size; ++i) EXPECT_EQ(bytes[i], '\0') << "byte " << i;
}

TEST(Status, ClassesAndErrors) {
  struct Case {
    std::uint16_t status;
    StatusClass want;
  };
  const Case cases[] = {{200, {false, 0}}, {401, {true, 0}}, {429, {true, 1}}, {500, {true, 2}},
                        {502, {true, 3}},  {503, {true, 4}}, {201, {true, 5}}, {204, {true, 5}},
                        {403, {true, 5}},  {400, {true, 5}}, {504, {true, 5}}};
  for (const Case& c : cases) EXPECT_EQ(classifyStatus(c.status), c.want) << c.status;

  EXPECT_EQ(httpErrorFor(0, true, false), Error::TokenExpired);
  EXPECT_EQ(httpErrorFor(0, false, true), Error::Unauthorized);
  EXPECT_EQ(httpErrorFor(1, false, false), Error::RateLimited);
  EXPECT_EQ(httpErrorFor(2, false, false), Error::ServerError);
  EXPECT_EQ(httpErrorFor(3, false, false), Error::BadGateway);
  EXPECT_EQ(httpErrorFor(4, false, false), Error::ServiceUnavailable);
  EXPECT_EQ(httpErrorFor(5, true, false), Error::HttpError);
  EXPECT_EQ(httpErrorFor(5, false, true), Error::ContextWindowExceeded);
}

TEST(ErrorBody, TokenExpiredCode) {
  struct Case {
    std::string_view text;
    bool want;
  };
  const Case cases[] = {
      {R"({"error":{"code":"token_expired"}})", true},
      {"{\"code\" \t:\n \"token_expired\"}", true},
      {R"({"code":"token_expiredness"})", false},
      {R"({"code":"other","x":{"code":"token_expired"}})", true},
      {R"({"code"="token_expired"})", false},
      {R"({"codes":"token_expired"})", false},
      {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(hasTokenExpiredCode(c.text), c.want) << c.text;

  EXPECT_TRUE(classifyErrorBody(R"({"code":"token_expired"})", 401).tokenExpired);
  EXPECT_FALSE(classifyErrorBody(R"({"code":"token_expired"})", 403).tokenExpired);
}

TEST(ErrorBody, ContextWindowRefusalCarriesItsNumbers) {
  const auto reading = classifyErrorBody(
      R"({"type":"error","error":{"type":"invalid_request_error","message":"prompt is too long: 210000 tokens > 200000 maximum"}})",
      400);
  EXPECT_TRUE(reading.isContextWindow);
  EXPECT_EQ(reading.details.statedLimit, 200000u);
  EXPECT_FALSE(classifyErrorBody(R"({"error":"overloaded"})", 400).isContextWindow);
}

std::string headWith(std::string_view lines) {
  return fmt::format("HTTP/1.1 503 Service Unavailable\r\n{}\r\n", lines);
}

TEST(RetryAfter, SecondsDatesAndJunk) {
  // 1994-11-06 08:49:37 UTC.
  constexpr std::int64_t kNow = 784111777;
  struct Case {
    std::string_view name;
    std::string lines;
    RetryHint want;
  };
  const Case cases[] = {
      {"seconds capped at 60", "Retry-After: 120\r\n", {60000, true}},
      {"lower-case name", "retry-after: 7\r\n", {7000, true}},
      {"zero", "Retry-After: 0\r\n", {0, true}},
      {"date ahead", "Retry-After: Sun, 06 Nov 1994 08:49:47 GMT\r\n", {10000, true}},
      {"date far ahead is capped", "Retry-After: Mon, 07 Nov 1994 08:49:37 GMT\r\n",
       {60000, true}},
      {"date in the past", "Retry-After: Sat, 05 Nov 1994 08:49:37 GMT\r\n", {0, true}},
      {"day name is ignored", "Retry-After: Xyz, 06 Nov 1994 08:49:39 GMT\r\n", {2000, true}},
      {"leap day", "Retry-After: Thu, 29 Feb 1996 00:00:00 GMT\r\n", {60000, true}},
      {"no leap day in 1900", "Retry-After: Thu, 29 Feb 1900 00:00:00 GMT\r\n", {}},
      {"bad month", "Retry-After: Sun, 06 nov 1994 08:49:47 GMT\r\n", {}},
      {"hour 24", "Retry-After: Sun, 06 Nov 1994 24:00:00 GMT\r\n", {}},
      {"a word", "Retry-After: soon\r\n", {}},
      {"empty", "Retry-After:\r\n", {}},
      {"negative", "Retry-After: -5\r\n", {}},
      {"first header counts", "Retry-After: later\r\nRetry-After: 5\r\n", {}},
      {"after other headers", "Content-Type: x\r\nRetry-After:  3 \r\n", {3000, true}},
      {"none", "Content-Type: x\r\n", {}},
      {"ends at an empty name", ": x\r\nRetry-After: 5\r\n", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parseRetryAfterAt(headWith(c.lines), kNow), c.want);
  }
}

TEST(RetryAfter, DateAgainstTheSystemClock) {
  const std::time_t before = std::time(nullptr);
  const std::time_t ahead = before + 30;
  std::tm tm{};
  gmtime_r(&ahead, &tm);
  char date[64];
  ASSERT_GT(std::strftime(date, sizeof date, "%a, %d %b %Y %H:%M:%S GMT", &tm), 0u);
  const RetryHint hint = parseRetryAfter(headWith(fmt::format("Retry-After: {}\r\n", date)));
  const std::time_t after = std::time(nullptr);
  EXPECT_TRUE(hint.present);
  // The parse read the clock between the two readings of the test.
  EXPECT_GE(hint.delayMs, static_cast<std::uint64_t>(std::max<std::time_t>(ahead - after, 0)) * 1000);
  EXPECT_LE(hint.delayMs, 30000u);
}

TEST(BodyIdleLimit, FromMaxTokensClampedOrSet) {
  struct Case {
    std::optional<std::uint64_t> body;
    std::uint64_t head;
    std::uint32_t maxTokens;
    std::uint64_t want;
  };
  const Case cases[] = {{std::nullopt, 120000, 0, 600000},    {std::nullopt, 120000, 6000, 600000},
                        {std::nullopt, 120000, 8192, 819200}, {std::nullopt, 120000, 18000, 1800000},
                        {std::nullopt, 120000, 64000, 1800000}, {std::nullopt, 0, 64000, 0},
                        {5, 0, 64000, 5},                     {0, 120000, 8192, 0}};
  for (const Case& c : cases) {
    EXPECT_EQ(bodyIdleLimitFor(c.body, c.head, c.maxTokens), c.want) << c.maxTokens;
  }
}

TEST(TransportErrors, PlatformErrorsKeepTheirNames) {
#define CHECK_SAME_NAME(name, number)                                                  \
  EXPECT_EQ(errorName(engineErrorOf(platform::http::Error::name)), std::string_view(#name)); \
  EXPECT_EQ(isConnectionError(engineErrorOf(platform::http::Error::name)),               \
            platform::http::isConnectionError(platform::http::Error::name))              \
      << #name;
  PLATFORM_HTTP_ERRORS(CHECK_SAME_NAME)
#undef CHECK_SAME_NAME
  EXPECT_TRUE(isConnectionError(Error::UnexpectedReadFailure));
  EXPECT_TRUE(isConnectionError(Error::UnexpectedWriteFailure));
  EXPECT_FALSE(isConnectionError(Error::TransientNetwork));
  EXPECT_FALSE(isConnectionError(Error::Unexpected));
}

// The connection failures by name, as the retry rules list them: a retry on a new connection
// may cure these and no other error.
constexpr std::string_view kConnectionErrorNames[] = {
    "ConnectionResetByPeer", "EndOfStream",           "BrokenPipe",
    "ReadFailed",            "ConnectionRefused",     "NetworkUnreachable",
    "WriteFailed",           "TlsInitializationFailed", "HttpConnectionClosing",
    "ConnectFailed",         "ConnectionTimedOut",    "UnexpectedReadFailure",
    "UnexpectedWriteFailure", "TemporaryNameServerFailure",
};

bool namedConnectionError(std::string_view name) {
  return std::find(std::begin(kConnectionErrorNames), std::end(kConnectionErrorNames), name) !=
         std::end(kConnectionErrorNames);
}

TEST(TransportErrors, TheFourteenConnectionErrorsAndNoOther) {
  ASSERT_EQ(std::size(kConnectionErrorNames), 14u);
  // Every error of the HTTP client, as the client and as the engine tell it.
#define CHECK_HTTP_ERROR(name, number)                                                     \
  EXPECT_EQ(platform::http::isConnectionError(platform::http::Error::name),                \
            namedConnectionError(#name))                                                   \
      << "HTTP client " #name;                                                             \
  EXPECT_EQ(isConnectionError(engineErrorOf(platform::http::Error::name)),                 \
            namedConnectionError(#name))                                                   \
      << "engine " #name;
  PLATFORM_HTTP_ERRORS(CHECK_HTTP_ERROR)
#undef CHECK_HTTP_ERROR
  // Every engine error; each name of the table is one of them.
  int engineConnectionErrors = 0;
#define CHECK_ENGINE_ERROR(name, number)                                           \
  EXPECT_EQ(isConnectionError(Error::name), namedConnectionError(#name)) << #name; \
  engineConnectionErrors += isConnectionError(Error::name) ? 1 : 0;
  ENGINE_ERRORS(CHECK_ENGINE_ERROR)
#undef CHECK_ENGINE_ERROR
  EXPECT_EQ(engineConnectionErrors, 14);
}

// ---- Over loopback ----

class TransportTest : public testing::Test {
 protected:
  HttpServer server;
  std::string url = server.url("/v1/messages");
};

TEST_F(TransportTest, StreamingResponseStaysRegisteredUntilClosed) {
  server.enqueue(reply(200, "data: x\n\n", {{"X-Sorvik-Request-Id", "  req_0123 \t"}}));
  ProviderHandle handle = makeMessagesClient(url);
  ProviderClient& client = *handle.client;
  AbortFlag abort{0};
  RetryHint hint{5, true};

  auto sent = sendModelRequest(client, R"({"model":"m"})", true, &abort, &hint, 8192);
  ASSERT_THAT(sent, IsOk());
  ASSERT_TRUE(sent->isStreaming());
  StreamingResponse open = std::move(*sent).takeStreaming();
  EXPECT_EQ(open.status, 200);
  EXPECT_EQ(open.serverRequestId, "req_0123");
  EXPECT_EQ(client.lastServerRequestId(), "req_0123");
  EXPECT_EQ(open.localRequestId, client.lastLocalRequestId());
  EXPECT_EQ(client.lastHttpStatus(), 200);
  EXPECT_FALSE(hint.present);  // filled for every status, here with nothing
  EXPECT_EQ(client.inFlight().requestsForTesting(),
            std::vector<const void*>{open.request.get()});
  EXPECT_EQ(modelRequestSlotGate().inUse(), 0u);

  char buffer[64];
  auto n = open.request->read(buffer);
  ASSERT_THAT(n, IsOk());
  EXPECT_EQ(std::string_view(buffer, *n), "data: x\n\n");
  open.close();
  EXPECT_TRUE(client.inFlight().requestsForTesting().empty());

  ASSERT_TRUE(server.waitForRequests(1, transport_testing::kHangBound));
  const auto request = server.requests()[0];
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(request.target, "/v1/messages");
  EXPECT_EQ(request.body, R"({"model":"m"})");
  EXPECT_EQ(request.header("content-length"), "13");
  // Our three headers, in this order.
  std::vector<std::string> ours;
  for (const auto& [name, value] : request.headers) {
    if (name == "anthropic-version" || name == "content-type" || name == "authorization") {
      ours.push_back(name + ": " + value);
    }
  }
  EXPECT_EQ(ours, (std::vector<std::string>{"anthropic-version: 2023-06-01",
                                            "content-type: application/json",
                                            fmt::format("authorization: Bearer {}", kCredential)}));
}

TEST_F(TransportTest, WholeBodyUpToTheLimit) {
  const std::string exact(kFullBodyLimit, 'a');
  server.enqueue(reply(200, exact));
  server.enqueue(reply(200, exact + "b"));
  ProviderHandle handle = makeMessagesClient(url);

  auto whole = sendModelRequest(*handle.client, "{}", false, nullptr, nullptr, 100);
  ASSERT_THAT(whole, IsOk());
  ASSERT_FALSE(whole->isStreaming());
  EXPECT_EQ(whole->fullBody().body.size(), kFullBodyLimit);
  EXPECT_EQ(whole->fullBody().localRequestId, handle.client->lastLocalRequestId());
  EXPECT_TRUE(handle.client->inFlight().requestsForTesting().empty());

  EXPECT_THAT(sendModelRequest(*handle.client, "{}", false, nullptr, nullptr, 100),
              ErrorIs(Error::RequestFailed));
  EXPECT_TRUE(handle.client->inFlight().requestsForTesting().empty());
  EXPECT_EQ(modelRequestSlotGate().inUse(), 0u);
}

TEST_F(TransportTest, StatusesBecomeTheirErrors) {
  struct Case {
    int status;
    std::string body;
    Error want;
  };
  const Case cases[] = {
      {401, R"({"error":{"code" : "token_expired"}})", Error::TokenExpired},
      {401, R"({"error":{"code":"token_expiredx"}})", Error::Unauthorized},
      {403, R"({"error":{"code":"token_expired"}})", Error::HttpError},
      {429, "slow down", Error::RateLimited},
      {500, "", Error::ServerError},
      {502, "", Error::BadGateway},
      {503, "", Error::ServiceUnavailable},
      {201, "created", Error::HttpError},
      {201, "prompt is too long: 5 tokens > 4 maximum", Error::ContextWindowExceeded},
  };
  for (const Case& c : cases) server.enqueue(reply(c.status, c.body));
  ProviderHandle handle = makeMessagesClient(url);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    EXPECT_THAT(sendModelRequest(*handle.client, "{}", true, nullptr, nullptr, 1),
                ErrorIs(c.want));
    EXPECT_EQ(handle.client->lastHttpStatus(), c.status);
    EXPECT_TRUE(handle.client->inFlight().requestsForTesting().empty());
  }
}

TEST_F(TransportTest, ContextWindowRefusalDetailsReachTheRecord) {
  server.enqueue(reply(400,
                       R"({"type":"error","error":{"type":"invalid_request_error",)"
                       R"("message":"prompt is too long: 213456 tokens > 200000 maximum"}})"));
  server.enqueue(reply(200, "ok"));
  ProviderHandle handle = makeMessagesClient(url);
  ProviderRecord record = handle.record();

  EXPECT_THAT(sendModelRequest(*handle.client, "{}", true, nullptr, nullptr, 1),
              ErrorIs(Error::ContextWindowExceeded));
  const ContextWindowDetails details = record.lastContextWindowDetails(record.client);
  EXPECT_EQ(details.statedLimit, 200000u);
  EXPECT_EQ(details.inputTokens, 213456u);

  // A 200 clears them.
  ASSERT_THAT(sendModelRequest(*handle.client, "{}", true, nullptr, nullptr, 1), IsOk());
  EXPECT_FALSE(record.lastContextWindowDetails(record.client).anyPresent());
}

TEST_F(TransportTest, RetryAfterIsReadForEveryStatus) {
  server.enqueue(reply(503, "busy", {{"Retry-After", "7"}}));
  ProviderHandle handle = makeMessagesClient(url);
  RetryHint hint;
  EXPECT_THAT(sendModelRequest(*handle.client, "{}", true, nullptr, &hint, 1),
              ErrorIs(Error::ServiceUnavailable));
  EXPECT_EQ(hint, (RetryHint{7000, true}));
}

// Hands out `fresh` and counts its calls.
struct CountingRefresher {
  std::string_view fresh;
  int calls = 0;

  static std::expected<SecretText, Error> refresh(void* self, std::string_view) {
    auto* r = static_cast<CountingRefresher*>(self);
    ++r->calls;
    return SecretText::copyOf(r->fresh);
  }
  CredentialRefresher get() { return {this, &CountingRefresher::refresh}; }
};

TEST_F(TransportTest, ExpiredTokenIsRefreshedOnceAndResent) {
  const std::string expired = R"({"type":"error","error":{"code":"token_expired"}})";
  server.enqueue(reply(401, expired));
  server.enqueue(reply(200, "ok"));
  ProviderHandle handle = makeMessagesClient(url);
  CountingRefresher refresher{"sk-fresh-credential-abcdef"};
  handle.client->setCredentialRefresher(refresher.get());

  auto sent = sendWithTokenRefresh(*handle.client, "{}", true, nullptr, nullptr, 1);
  ASSERT_THAT(sent, IsOk());
  EXPECT_EQ(refresher.calls, 1);
  EXPECT_EQ(sent->streaming().retryAttempt, 1u);
  EXPECT_EQ(handle.client->lastRetryAttempt(), 1u);
  ASSERT_TRUE(server.waitForRequests(2, transport_testing::kHangBound));
  const auto requests = server.requests();
  EXPECT_EQ(requests[0].header("authorization"), fmt::format("Bearer {}", kCredential));
  EXPECT_EQ(requests[1].header("authorization"), "Bearer sk-fresh-credential-abcdef");

  // Expired again after the refresh: Unauthorized, and the earlier fresh credential is kept.
  server.enqueue(reply(401, expired));
  server.enqueue(reply(401, expired));
  refresher.fresh = "sk-fresher";
  EXPECT_THAT(sendWithTokenRefresh(*handle.client, "{}", true, nullptr, nullptr, 1),
              ErrorIs(Error::Unauthorized));
  EXPECT_EQ(refresher.calls, 2);
  EXPECT_EQ(handle.client->replacedCredentialCount(), 1u);
  EXPECT_EQ(handle.client->credential(), "sk-fresher");
}

TEST_F(TransportTest, ExpiredTokenWithoutRefresherIsUnauthorized) {
  server.enqueue(reply(401, R"({"code":"token_expired"})"));
  ProviderHandle handle = makeMessagesClient(url);
  EXPECT_THAT(sendWithTokenRefresh(*handle.client, "{}", true, nullptr, nullptr, 1),
              ErrorIs(Error::Unauthorized));
  EXPECT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(handle.client->lastRetryAttempt(), 0u);
}

TEST_F(TransportTest, FailingRefresherIsUnauthorized) {
  server.enqueue(reply(401, R"({"code":"token_expired"})"));
  ProviderHandle handle = makeMessagesClient(url);
  static int ctx = 0;
  handle.client->setCredentialRefresher(
      {&ctx, [](void*, std::string_view) -> std::expected<SecretText, Error> {
         return std::unexpected(Error::RequestFailed);
       }});
  EXPECT_THAT(sendWithTokenRefresh(*handle.client, "{}", true, nullptr, nullptr, 1),
              ErrorIs(Error::Unauthorized));
  EXPECT_EQ(server.requests().size(), 1u);
}

TEST_F(TransportTest, SetupFailuresSendNothing) {
  {
    ProviderHandle handle = makeMessagesClient(url, {.credential = ""});
    EXPECT_THAT(sendModelRequest(*handle.client, "{}", true, nullptr, nullptr, 1),
                ErrorIs(Error::RequestFailed));
  }
  {
    const std::string bad = "not a url";
    ProviderHandle handle = makeMessagesClient(bad);
    EXPECT_THAT(sendModelRequest(*handle.client, "{}", true, nullptr, nullptr, 1),
                ErrorIs(Error::InvalidUrl));
  }
  {
    ProviderHandle handle = makeMessagesClient(url, {.auth = {"h", "", 3, true}});
    EXPECT_THAT(sendModelRequest(*handle.client, "{}", true, nullptr, nullptr, 1),
                ErrorIs(Error::RequestFailed));
  }
  EXPECT_EQ(server.connectionsAccepted(), 0u);
  EXPECT_EQ(modelRequestSlotGate().inUse(), 0u);
}

TEST_F(TransportTest, RefusedConnectIsConnectFailed) {
  std::string closed;
  {
    HttpServer gone;
    closed = gone.url("/v1/messages");
  }
  ProviderHandle handle = makeMessagesClient(closed);
  EXPECT_THAT(sendModelRequest(*handle.client, "{}", true, nullptr, nullptr, 1),
              ErrorIs(Error::ConnectFailed));
  EXPECT_TRUE(handle.client->inFlight().requestsForTesting().empty());
}

TEST_F(TransportTest, InjectedFaults) {
  ProviderHandle handle = makeMessagesClient(url);
  RequestFaultHook hook{.remaining = 2, .error = Error::Unexpected, .stage = kFaultStageConnect};
  setRequestFaultHookForTesting(handle.client.get(), &hook);
  EXPECT_THAT(sendModelRequest(*handle.client, "{}", true, nullptr, nullptr, 1),
              ErrorIs(Error::ConnectFailed));
  hook.error = Error::OutOfMemory;
  EXPECT_THAT(sendModelRequest(*handle.client, "{}", true, nullptr, nullptr, 1),
              ErrorIs(Error::RequestFailed));
  EXPECT_EQ(hook.remaining, 0u);
  server.enqueue(reply(200, "ok"));
  EXPECT_THAT(sendModelRequest(*handle.client, "{}", true, nullptr, nullptr, 1), IsOk());
  setRequestFaultHookForTesting(handle.client.get(), nullptr);
  EXPECT_EQ(server.requests().size(), 1u);
}

TEST_F(TransportTest, UntrustedCertificateIsATlsFailure) {
  testing_support::TestCa ca;
  const testing_support::ServerCertificate cert = ca.issueServerCertificate();
  HttpServer tls({.tls = &cert});
  const std::string tlsUrl = tls.url("/v1/messages");
  ProviderHandle handle = makeMessagesClient(tlsUrl);
  EXPECT_THAT(sendModelRequest(*handle.client, "{}", true, nullptr, nullptr, 1),
              ErrorIs(Error::TlsInitializationFailed));
  EXPECT_TRUE(tls.requests().empty());
}

TEST_F(TransportTest, SilentServerHitsTheHeadIdleLimit) {
  ScriptedResponse hang;
  hang.fault = ScriptedResponse::Fault::HangBeforeHead;
  server.enqueue(hang);
  ProviderHandle handle = makeMessagesClient(url, {.headIdleMs = 300});
  const auto start = std::chrono::steady_clock::now();
  transport_testing::HangGuard guard([&] { server.stop(); });
  EXPECT_THAT(sendModelRequest(*handle.client, "{}", true, nullptr, nullptr, 1),
              ErrorIs(Error::TransientNetwork));
  guard.finished();
  EXPECT_FALSE(guard.rescued()) << "the head idle limit did not end the wait";
  EXPECT_GE(std::chrono::steady_clock::now() - start, 250ms);
  EXPECT_TRUE(handle.client->inFlight().requestsForTesting().empty());
  EXPECT_EQ(modelRequestSlotGate().inUse(), 0u);
}

TEST_F(TransportTest, IdleLimitsFromTheEnvironment) {
  struct EnvGuard {
    ~EnvGuard() {
      ::unsetenv(std::string(kHeadIdleTimeoutVariable).c_str());
      ::unsetenv(std::string(kBodyIdleTimeoutVariable).c_str());
    }
  } guard;
  auto make = [&] {
    return transport_testing::makeClient(0, kCredential, transport_testing::kModel,
                                         std::string_view(url));
  };
  ::setenv(std::string(kHeadIdleTimeoutVariable).c_str(), "300", 1);
  ::setenv(std::string(kBodyIdleTimeoutVariable).c_str(), "450", 1);
  {
    ProviderHandle handle = make();
    EXPECT_EQ(handle.client->headIdleLimitMs(), 300u);
    EXPECT_EQ(handle.client->bodyIdleLimitMs(), 450u);
    ScriptedResponse hang;
    hang.fault = ScriptedResponse::Fault::HangBeforeHead;
    server.enqueue(hang);
    EXPECT_THAT(sendModelRequest(*handle.client, "{}", true, nullptr, nullptr, 1),
                ErrorIs(Error::TransientNetwork));
  }
  ::setenv(std::string(kHeadIdleTimeoutVariable).c_str(), "12x", 1);
  ::unsetenv(std::string(kBodyIdleTimeoutVariable).c_str());
  ProviderHandle handle = make();
  EXPECT_EQ(handle.client->headIdleLimitMs(), kDefaultHeadIdleTimeoutMs);
  EXPECT_EQ(handle.client->bodyIdleLimitMs(), std::nullopt);
}

TEST_F(TransportTest, WholeBodyStallAndAbort) {
  ScriptedResponse stall = reply(200, std::string(100, 'x'));
  stall.fault = ScriptedResponse::Fault::HangInBody;
  stall.faultAfter = 10;
  server.enqueue(stall);
  server.enqueue(stall);

  ProviderHandle stalled = makeMessagesClient(url, {.bodyIdleMs = 300});
  EXPECT_THAT(sendModelRequest(*stalled.client, "{}", false, nullptr, nullptr, 1),
              ErrorIs(Error::StreamStalled));
  EXPECT_TRUE(stalled.client->inFlight().requestsForTesting().empty());

  // A cancel by owner tag with the abort bit set, as the batch watchdog does it. Without a
  // body limit only the cut can end the read of the hanging body.
  ProviderHandle handle = makeMessagesClient(url, {.bodyIdleMs = 0});
  ProviderRecord record = handle.record();
  AbortFlag abort{0};
  std::jthread canceller([&] {
    ASSERT_TRUE(server.waitForRequests(2, transport_testing::kHangBound));
    std::this_thread::sleep_for(100ms);
    abort.store(kAbortBit, std::memory_order_release);
    record.cancelRequests(record.client, &abort);
  });
  transport_testing::HangGuard guard([&] { server.stop(); });
  EXPECT_THAT(sendModelRequest(*handle.client, "{}", false, &abort, nullptr, 1),
              ErrorIs(Error::Aborted));
  guard.finished();
  EXPECT_FALSE(guard.rescued()) << "the cut did not end the read";
  EXPECT_TRUE(handle.client->inFlight().requestsForTesting().empty());
}

TEST_F(TransportTest, NinthConcurrentRequestWaitsForASlot) {
  constexpr int kRequests = 9;
  ScriptedResponse hang;
  hang.fault = ScriptedResponse::Fault::HangBeforeHead;
  for (int i = 0; i < kRequests - 1; ++i) server.enqueue(hang);
  server.enqueue(reply(200, "ninth"));
  ProviderHandle handle = makeMessagesClient(url);
  ProviderClient& client = *handle.client;

  std::vector<AbortFlag> flags(kRequests);
  std::vector<std::optional<Error>> results(kRequests);
  std::atomic<int> done{0};
  {
    std::vector<std::jthread> threads;
    const auto start = [&](int i) {
      threads.emplace_back([&, i] {
        auto sent = sendModelRequest(client, "{}", false, &flags[static_cast<std::size_t>(i)],
                                     nullptr, 1);
        results[static_cast<std::size_t>(i)] = sent ? std::nullopt : std::optional(sent.error());
        ++done;
      });
    };
    // The eight that take the slots start first, so the one left waiting is known: cutting
    // must not reach it once a freed slot lets it through.
    for (int i = 0; i < kRequests - 1; ++i) start(i);
    ASSERT_TRUE(server.waitForRequests(kRequests - 1, transport_testing::kHangBound));
    start(kRequests - 1);
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(server.requests().size(), static_cast<std::size_t>(kRequests - 1));
    EXPECT_EQ(modelRequestSlotGate().inUse(), kModelRequestSlotLimit);
    EXPECT_EQ(done.load(), 0);

    // Cutting the eight waiting for their heads lets the ninth through; the abort bits stay
    // clear, so the cut ones fail as network failures and the waiting one is not aborted.
    const auto cutAt = std::chrono::steady_clock::now();
    for (int i = 0; i < kRequests - 1; ++i)
      client.inFlight().cancelRequests(&flags[static_cast<std::size_t>(i)]);
    ASSERT_TRUE(server.waitForRequests(kRequests, transport_testing::kHangBound));
    EXPECT_GE(server.requests().back().arrival, cutAt);
  }
  int ok = 0, transient = 0;
  for (const auto& r : results) {
    if (!r) ++ok;
    if (r == Error::TransientNetwork) ++transient;
  }
  EXPECT_EQ(ok, 1);
  EXPECT_FALSE(results[kRequests - 1].has_value()) << "the waiting request went through";
  EXPECT_EQ(transient, kRequests - 1);
  EXPECT_EQ(modelRequestSlotGate().inUse(), 0u);
}

// ---- Log lines, checked in a child process ----

TEST(TransportLogChild, DISABLED_Run) {
  const char* scenario = testing_logs::loggerScenario();
  ASSERT_NE(scenario, nullptr);
  const std::string_view which(scenario);
  HttpServer server;
  const std::string url = server.url("/v1/messages");
  if (which == "no_head") {
    ScriptedResponse hang;
    hang.fault = ScriptedResponse::Fault::HangBeforeHead;
    server.enqueue(hang);
    ProviderHandle handle = makeMessagesClient(url, {.headIdleMs = 300});
    EXPECT_THAT(sendModelRequest(*handle.client, "{}", true, nullptr, nullptr, 1),
                ErrorIs(Error::TransientNetwork));
    fmt::print(stderr, "tag={}\n", handle.client->lastLocalRequestId());
  } else if (which == "exchange") {
    server.enqueue(reply(200, "whole"));
    server.enqueue(reply(429, "slow down"));
    ProviderHandle handle = makeMessagesClient(url);
    EXPECT_THAT(sendModelRequest(*handle.client, R"({"a":1})", false, nullptr, nullptr, 8192),
                IsOk());
    fmt::print(stderr, "tag={}\n", handle.client->lastLocalRequestId());
    EXPECT_THAT(sendModelRequest(*handle.client, "{}", true, nullptr, nullptr, 1),
                ErrorIs(Error::RateLimited));
    fmt::print(stderr, "tag={}\n", handle.client->lastLocalRequestId());
  } else if (which == "too_long") {
    server.enqueue(reply(200, std::string(kFullBodyLimit + 1, 'z')));
    ProviderHandle handle = makeMessagesClient(url);
    EXPECT_THAT(sendModelRequest(*handle.client, "{}", false, nullptr, nullptr, 1),
                ErrorIs(Error::RequestFailed));
  } else {
    FAIL() << "unknown scenario " << which;
  }
}

std::string tagIn(std::string_view err, std::size_t nth = 0) {
  std::size_t at = 0;
  for (std::size_t i = 0; i <= nth; ++i) {
    at = err.find("tag=", at);
    if (at == std::string_view::npos) return {};
    at += 4;
  }
  return std::string(err.substr(at, kLocalRequestIdLength));
}

TEST(TransportLog, HeadIdleTimeoutWarns) {
  const auto run = testing_logs::runLoggerScenario(kChild, "no_head", {"QUARNIKS_LOG=client:warn"});
  const std::string tag = tagIn(run.err);
  ASSERT_EQ(tag.size(), kLocalRequestIdLength) << run.err;
  const std::string prefix = testing_logs::linePrefix(engine::support::LogLevel::Warn, "client", tag);
  EXPECT_THAT(run.err, HasSubstr(prefix + "no response head for "));
  EXPECT_THAT(run.err, HasSubstr("ms (head idle limit 300ms): connection shut down, will retry\n"));
}

TEST(TransportLog, ExchangeLinesCarryTheTag) {
  using engine::support::LogLevel;
  const auto run = testing_logs::runLoggerScenario(kChild, "exchange", {"QUARNIKS_LOG=client:debug"});
  const std::string first = tagIn(run.err, 0);
  const std::string second = tagIn(run.err, 1);
  ASSERT_EQ(first.size(), kLocalRequestIdLength) << run.err;
  const std::string info = testing_logs::linePrefix(LogLevel::Info, "client", first);
  const std::string debug = testing_logs::linePrefix(LogLevel::Debug, "client", first);
  EXPECT_THAT(run.err, HasSubstr(fmt::format(
                           "{}POST http://127.0.0.1:", info)));
  EXPECT_THAT(run.err, HasSubstr("/v1/messages model=zoziri-sonnet-4-5 streaming=false "
                                 "body_bytes=7 reasoning_effort=default\n"));
  EXPECT_THAT(run.err, HasSubstr(debug + "request body:\n{\"a\":1}\n"));
  EXPECT_THAT(run.err, HasSubstr(info + "HTTP 200 ok header_latency_ms="));
  EXPECT_THAT(run.err,
              HasSubstr(debug + "body idle limit 819200ms (head limit 120000ms, max_tokens 8192)\n"));
  EXPECT_THAT(run.err, HasSubstr(info + "response complete bytes=5 total_ms="));
  const std::string error = testing_logs::linePrefix(LogLevel::Error, "client", second);
  EXPECT_THAT(run.err, HasSubstr(error + "HTTP 429 too_many_requests: body=slow down\n"));
}

TEST(TransportLog, OverlongWholeBodyIsStreamTooLong) {
  const auto run = testing_logs::runLoggerScenario(kChild, "too_long", {});
  EXPECT_THAT(run.err, HasSubstr("read body failed: StreamTooLong\n"));
}

}  // namespace
}  // namespace engine::providers
