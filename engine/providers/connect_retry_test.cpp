/*
 * Checks the delay arithmetic and the error classes directly, then runs single attempts and the
 * retry loop against a local HttpServer with prepared answers. The Observer records the delays,
 * limits and attempt numbers the loop reports, and the tests compare these with the requests the
 * server counted. Jittered delays are checked as ranges, those from Retry-After on a fixed number
 * of seconds exactly. The log tests run a disabled test in a child process, choose its scenario by
 * name and search its error output.
 */
#include "engine/providers/connect_retry.h"

#include <atomic>
#include <ctime>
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
using transport_testing::drain;
using transport_testing::makeMessagesClient;
using transport_testing::makeRawBodyStream;
using transport_testing::msBetween;
using transport_testing::oneUserMessage;
using transport_testing::reply;
namespace testing_logs = engine::support::testing_logs;

// Has to spell the suite and name of the child test exactly. The DISABLED_ prefix keeps that test
// out of ordinary runs.
constexpr std::string_view kChild = "ConnectRetryLogChild.DISABLED_Run";

TEST(Backoff, DoublesFromTheBaseUpToTheCap) {
  // The index is the number of failures so far. 500 << 6 is exactly 32000, so the entries from
  // index 6 on show the delay staying level.
  const std::uint64_t want[] = {500, 1000, 2000, 4000, 8000, 16000, 32000, 32000, 32000};
  for (std::uint32_t i = 0; i < std::size(want); ++i) {
    EXPECT_EQ(backoffDelayMs(0, i), want[i]) << i;
    EXPECT_EQ(backoffDelayMs(500, i), want[i]) << i;
  }
  EXPECT_EQ(backoffDelayMs(10, 2), 40u);
  EXPECT_EQ(backoffDelayMs(1, 6), 64u);
  // The exponent stops at 6, so 60 failures give the same 64 ms as 6 do, far below the cap.
  EXPECT_EQ(backoffDelayMs(1, 60), 64u);
  // A base above the cap is cut even when nothing has been doubled yet.
  EXPECT_EQ(backoffDelayMs(40000, 0), 32000u);
  EXPECT_EQ(backoffDelayMs(~std::uint64_t{0}, 6), 32000u);
}

TEST(Backoff, JitterAddsAtMostAQuarter) {
  EXPECT_EQ(jitteredDelayMs(3, 12345), 3u);
  EXPECT_EQ(jitteredDelayMs(0, 7), 0u);
  EXPECT_EQ(jitteredDelayMs(4, 1), 5u);
  EXPECT_EQ(jitteredDelayMs(4, 2), 4u);  // 2 mod (1 + 1)
  // 500 / 4 + 1 is 126: a random value of 125 adds the full quarter, and 126 wraps round to add
  // nothing.
  EXPECT_EQ(jitteredDelayMs(500, 125), 625u);
  EXPECT_EQ(jitteredDelayMs(500, 126), 500u);
  EXPECT_EQ(jitteredDelayMs(32000, ~std::uint64_t{0}), 32000u + (~std::uint64_t{0} % 8001));
}

TEST(Retryable, ConnectionFailuresOverloadsAndStalls) {
  // TlsInitializationFailed belongs here although it gets fewer attempts; that smaller limit is
  // set in connectWithRetry, not in this predicate.
  const Error yes[] = {Error::ConnectionResetByPeer, Error::EndOfStream, Error::BrokenPipe,
                       Error::ReadFailed, Error::ConnectionRefused, Error::NetworkUnreachable,
                       Error::WriteFailed, Error::TlsInitializationFailed,
                       Error::HttpConnectionClosing, Error::ConnectFailed,
                       Error::ConnectionTimedOut, Error::UnexpectedReadFailure,
                       Error::UnexpectedWriteFailure, Error::TemporaryNameServerFailure,
                       Error::ServerError, Error::TransientNetwork, Error::RateLimited,
                       Error::BadGateway, Error::ServiceUnavailable, Error::StreamStalled};
  // Aborted must stay in this list, or the loop would repeat an attempt that was cancelled.
  const Error no[] = {Error::Unauthorized, Error::TokenExpired, Error::InvalidUrl,
                      Error::HttpError, Error::ContextWindowExceeded, Error::RequestFailed,
                      Error::Aborted, Error::ImageInputUnsupported, Error::OutOfMemory,
                      Error::StreamTooLong, Error::Unexpected};
  for (Error e : yes) EXPECT_TRUE(isRetryableError(e)) << errorName(e);
  for (Error e : no) EXPECT_FALSE(isRetryableError(e)) << errorName(e);
}

TEST(ModelListImage, MatchesIgnoringCase) {
  // The three entries cover an explicit no, an explicit yes and an entry without a flag.
  const std::vector<ModelListEntry> list = {{.id = "other", .imageInput = false},
                                            {.id = "Zoziri-X", .imageInput = true},
                                            {.id = "no-flag"}};
  EXPECT_EQ(modelListImageInput(list, "zoziri-x"), (ImageInputOverride{true, true}));
  // The second member tells an explicit no from no override at all, so {false, true} differs from
  // the default value expected in the next two checks.
  EXPECT_EQ(modelListImageInput(list, "OTHER"), (ImageInputOverride{false, true}));
  EXPECT_EQ(modelListImageInput(list, "no-flag"), ImageInputOverride{});
  EXPECT_EQ(modelListImageInput(list, "absent"), ImageInputOverride{});
}

// Records what the loop told it; declines when told to.
struct Observer {
  std::vector<std::uint64_t> delays{};
  std::vector<std::uint32_t> attempts{};
  std::vector<std::uint32_t> limits{};
  bool declineSchedule = false;
  bool declineAttempt = false;

  // Static because RetryObserver holds plain function pointers; self is the context pointer set in
  // get(). The values are recorded before the answer is given, so a declined retry still shows its
  // delay and limit.
  static bool scheduled(void* self, std::uint32_t attempt, std::uint32_t limit,
                        std::uint64_t delay) {
    auto* o = static_cast<Observer*>(self);
    o->delays.push_back(delay);
    o->limits.push_back(limit);
    (void)attempt;
    return !o->declineSchedule;
  }
  // Receives the number of the attempt about to start, so the first entry is 2; the first attempt
  // is not announced.
  static bool before(void* self, std::uint32_t attempt, std::uint32_t) {
    auto* o = static_cast<Observer*>(self);
    o->attempts.push_back(attempt);
    return !o->declineAttempt;
  }
  // The result points at this object, which therefore has to outlive the connectWithRetry call it
  // is passed to.
  RetryObserver get() { return {this, &Observer::scheduled, &Observer::before, true}; }
};

class ConnectRetryTest : public testing::Test {
 protected:
  // The returned inputs borrow the fixture's message vector and the caller's flag, so both must
  // outlive the attempts made with them.
  StreamAttemptInputs inputs(const AbortFlag* abort = nullptr) {
    StreamAttemptInputs in;
    in.messages = messages;
    in.abortFlag = abort;
    in.makeStream = &makeRawBodyStream;
    return in;
  }

  // Declared before url, whose initialiser asks the server for its address; members are
  // initialised in declaration order.
  HttpServer server;
  std::string url = server.url("/v1/messages");
  std::vector<TranscriptMessage> messages = oneUserMessage();
};

TEST_F(ConnectRetryTest, AttemptSendsAStreamingBodyAndOpensTheStream) {
  server.enqueue(reply(200, "event: message_stop\n\n", {{"x-sorvik-request-id", "req_7"}}));
  ProviderHandle handle = makeMessagesClient(url);
  RetryHint hint;
  ModelStreamResult stream = messagesStreamAttempt(*handle.client, inputs(), &hint);
  ASSERT_THAT(stream, IsOk());
  EXPECT_EQ(stream->serverRequestId(), "req_7");
  EXPECT_EQ(stream->httpStatus(), 200);
  EXPECT_EQ(drain(*stream), "event: message_stop\n\n");
  stream->close();
  // Once the stream is drained and closed, no entry of the request may remain in the client's
  // in-flight list.
  EXPECT_TRUE(handle.client->inFlight().requestsForTesting().empty());

  ASSERT_TRUE(server.waitForRequests(1, transport_testing::kHangBound));
  const std::string body = server.requests()[0].body;
  EXPECT_THAT(body, HasSubstr(R"("model":"zoziri-sonnet-4-5")"));
  EXPECT_THAT(body, HasSubstr(R"("stream":true)"));
  // The inputs have no field for this: the attempt itself puts a default CacheControl on the
  // request.
  EXPECT_THAT(body, HasSubstr(R"("cache_control":{"type":"ephemeral"})"));
  EXPECT_THAT(body, HasSubstr(R"("hello")"));
}

TEST_F(ConnectRetryTest, FailedConstructorClosesTheResponse) {
  server.enqueue(reply(200, "x"));
  ProviderHandle handle = makeMessagesClient(url);
  StreamAttemptInputs in = inputs();
  // Takes the response by value and drops it, so the response's destructor has to do the closing.
  // The empty in-flight list checked below shows that it did.
  in.makeStream = [](ProviderClient&, StreamingResponse, const ImageAccounting&,
                     const AbortFlag*) -> ModelStreamResult {
    return std::unexpected(Error::OutOfMemory);
  };
  // Also covers a null retryHint, which a caller may pass when it does not want the server's
  // delay.
  EXPECT_THAT(messagesStreamAttempt(*handle.client, in, nullptr), ErrorIs(Error::OutOfMemory));
  EXPECT_TRUE(handle.client->inFlight().requestsForTesting().empty());
}

TEST_F(ConnectRetryTest, RateLimitedThreeTimesThenAStream) {
  // These answers carry no Retry-After, so the loop has to compute the three delays itself.
  for (int i = 0; i < 3; ++i) server.enqueue(reply(429, "slow down"));
  server.enqueue(reply(200, "the stream"));
  ProviderHandle handle = makeMessagesClient(url);
  Observer observer;
  ModelStreamResult stream = connectWithRetry(*handle.client, inputs(), 10, 20, observer.get());
  ASSERT_THAT(stream, IsOk());
  EXPECT_EQ(drain(*stream), "the stream");
  EXPECT_EQ(server.requests().size(), 4u);
  ASSERT_EQ(observer.delays.size(), 3u);
  // The base of 20 ms doubles per failure, and jitter adds up to a quarter: 20 to 25, 40 to 50 and
  // 80 to 100 ms.
  const std::uint64_t base[] = {20, 40, 80};
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_GE(observer.delays[i], base[i]);
    EXPECT_LE(observer.delays[i], base[i] + base[i] / 4);
  }
  EXPECT_EQ(observer.attempts, (std::vector<std::uint32_t>{2, 3, 4}));
  // The limit stays the caller's 10, because RateLimited has no smaller cap of its own.
  EXPECT_EQ(observer.limits, (std::vector<std::uint32_t>{10, 10, 10}));
}

TEST_F(ConnectRetryTest, RetryAfterSetsTheNextArrival) {
  server.enqueue(reply(503, "busy", {{"Retry-After", "1"}}));
  server.enqueue(reply(200, "ok"));
  ProviderHandle handle = makeMessagesClient(url);
  Observer observer;
  ModelStreamResult stream = connectWithRetry(*handle.client, inputs(), 3, 0, observer.get());
  ASSERT_THAT(stream, IsOk());
  // One second becomes exactly 1000 ms. Jitter would make this comparison fail on most runs, and
  // the default base would have started at 500.
  EXPECT_EQ(observer.delays, std::vector<std::uint64_t>{1000});
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  // Measured between arrivals at the server, which shows that the delay was really slept and not
  // merely reported.
  EXPECT_GE(msBetween(requests[0].arrival, requests[1].arrival), 1000ms);
}

TEST_F(ConnectRetryTest, RetryAfterAsADate) {
  // The date is made when the answer goes out: one or two whole seconds ahead of the client's
  // clock by the time it reads it.
  server.setHandler([](const testing_support::RecordedRequest&) {
    const std::time_t ahead = std::time(nullptr) + 2;
    std::tm tm{};
    // HTTP dates are written in GMT, so the local time zone must not enter here.
    gmtime_r(&ahead, &tm);
    char date[64];
    std::strftime(date, sizeof date, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    return reply(429, "later", {{"Retry-After", date}});
  });
  ProviderHandle handle = makeMessagesClient(url);
  Observer observer;
  // Two attempts leave room for one sleep. The second 429 brings a date as well, but it is the
  // last attempt, so its error is returned at once.
  EXPECT_THAT(connectWithRetry(*handle.client, inputs(), 2, 0, observer.get()),
              ErrorIs(Error::RateLimited));
  ASSERT_EQ(observer.delays.size(), 1u);
  EXPECT_GE(observer.delays[0], 1000u);
  EXPECT_LE(observer.delays[0], 2000u);
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_GE(msBetween(requests[0].arrival, requests[1].arrival), 900ms);
}

TEST_F(ConnectRetryTest, UntrustedCertificateIsTriedThreeTimes) {
  testing_support::TestCa ca;
  const testing_support::ServerCertificate cert = ca.issueServerCertificate();
  // The server options hold a pointer to cert, which is why cert is declared first and destroyed
  // after the server.
  HttpServer tls({.tls = &cert});
  const std::string tlsUrl = tls.url("/v1/messages");
  // The client is not told about the test CA, so the handshake fails before any HTTP request is
  // exchanged.
  ProviderHandle handle = makeMessagesClient(tlsUrl);
  Observer observer;
  EXPECT_THAT(connectWithRetry(*handle.client, inputs(), 10, 5, observer.get()),
              ErrorIs(Error::TlsInitializationFailed));
  // Connections are counted here because a failed handshake leaves no request to count.
  EXPECT_EQ(tls.connectionsAccepted(), 3u);
  // The limit is min(10, 3). There are two entries for three attempts, since the last failure
  // schedules no retry.
  EXPECT_EQ(observer.limits, (std::vector<std::uint32_t>{3, 3}));
}

TEST_F(ConnectRetryTest, NonRetryableAndSingleAttemptsStopAtOnce) {
  struct Case {
    std::string_view name;
    int status;
    std::uint32_t maxAttempts;
    Error want;
  };
  // The first two cases stop because the error is not retryable. The last two errors are
  // retryable, but the limit is reached after one failure: 1 >= 1 and 1 >= 0.
  const Case cases[] = {{"unauthorized", 401, 10, Error::Unauthorized},
                        {"bad request", 400, 10, Error::HttpError},
                        {"one attempt", 503, 1, Error::ServiceUnavailable},
                        {"zero attempts mean one", 500, 0, Error::ServerError}};
  ProviderHandle handle = makeMessagesClient(url);
  // The server is shared by the cases, so this is a running total of requests.
  std::size_t sent = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server.enqueue(reply(c.status, "no"));
    // Left in the queue as a trap: a wrong retry would take this answer and return a stream
    // instead of the expected error.
    server.enqueue(reply(200, "must not be reached"));
    Observer observer;
    EXPECT_THAT(connectWithRetry(*handle.client, inputs(), c.maxAttempts, 5, observer.get()),
                ErrorIs(c.want));
    EXPECT_TRUE(observer.delays.empty());
    sent += 1;
    EXPECT_EQ(server.requests().size(), sent);
    // Take the unused answer off the queue.
    ASSERT_THAT(messagesStreamAttempt(*handle.client, inputs(), nullptr), IsOk());
    // The request that removes the unused answer counts too, so the totals checked in the four
    // cases are 1, 3, 5 and 7.
    sent += 1;
  }
}

TEST_F(ConnectRetryTest, ObserverDecliningEndsWithAborted) {
  ProviderHandle handle = makeMessagesClient(url);
  server.setHandler([](const auto&) { return reply(500, "down"); });
  {
    // Declines before the sleep, so the second callback is never reached and attempts stays empty.
    Observer observer{.declineSchedule = true};
    EXPECT_THAT(connectWithRetry(*handle.client, inputs(), 5, 5, observer.get()),
                ErrorIs(Error::Aborted));
    EXPECT_EQ(server.requests().size(), 1u);
    EXPECT_TRUE(observer.attempts.empty());
  }
  {
    Observer observer{.declineAttempt = true};
    EXPECT_THAT(connectWithRetry(*handle.client, inputs(), 5, 5, observer.get()),
                ErrorIs(Error::Aborted));
    // The count runs on from the block above: one request there and one here. The second attempt
    // was announced but not sent.
    EXPECT_EQ(server.requests().size(), 2u);
    EXPECT_EQ(observer.attempts, std::vector<std::uint32_t>{2});
  }
}

TEST_F(ConnectRetryTest, AbortDuringALongSleepEndsTheSleep) {
  // The longest sleep a server can ask for.
  server.enqueue(reply(429, "later", {{"Retry-After", "60"}}));
  ProviderHandle handle = makeMessagesClient(url);
  AbortFlag abort{0};
  Observer observer;
  // Waits for the first request so that the flag is not set before the attempt is under way; the
  // further 200 ms give the answer time to arrive and the sleep time to begin. The flag is
  // declared before this thread, so it still exists when the thread is joined at the end of the
  // test.
  std::jthread aborter([&] {
    ASSERT_TRUE(server.waitForRequests(1, transport_testing::kHangBound));
    std::this_thread::sleep_for(200ms);
    abort.store(kAbortBit, std::memory_order_release);
  });
  const auto start = std::chrono::steady_clock::now();
  EXPECT_THAT(connectWithRetry(*handle.client, inputs(&abort), 5, 0, observer.get()),
              ErrorIs(Error::Aborted));
  const auto slept = std::chrono::steady_clock::now() - start;
  // The 60 seconds are taken as given, beyond the 32000 ms cap that holds for the computed
  // back-off.
  ASSERT_EQ(observer.delays, std::vector<std::uint64_t>{60000});
  // The sleep did not run its course: the abort ended it, and no further attempt was made.
  EXPECT_LT(slept, std::chrono::milliseconds(observer.delays[0]));
  // The abort is noticed inside the sleep, before the loop reaches the second callback.
  EXPECT_TRUE(observer.attempts.empty());
  EXPECT_EQ(server.requests().size(), 1u);
}

TEST_F(ConnectRetryTest, HeadTimeoutsAreRetried) {
  ScriptedResponse hang;
  hang.fault = ScriptedResponse::Fault::HangBeforeHead;
  server.enqueue(hang);
  server.enqueue(reply(200, "second"));
  // The first answer never sends its head, so the 300 ms limit ends that attempt. The loop has to
  // treat the resulting error as retryable to reach the second answer.
  ProviderHandle handle = makeMessagesClient(url, {.headIdleMs = 300});
  // With an empty observer the loop asks nobody and simply goes on.
  ModelStreamResult stream = connectWithRetry(*handle.client, inputs(), 3, 5, {});
  ASSERT_THAT(stream, IsOk());
  EXPECT_EQ(drain(*stream), "second");
}

// ---- Log lines, checked in a child process ----

TEST(ConnectRetryLogChild, DISABLED_Run) {
  // The parent test names the scenario; without one there is nothing to run, and the test fails
  // here.
  const char* scenario = testing_logs::loggerScenario();
  ASSERT_NE(scenario, nullptr);
  const std::string_view which(scenario);
  HttpServer server;
  const std::string url = server.url("/v1/messages");
  std::vector<TranscriptMessage> messages = oneUserMessage();
  StreamAttemptInputs in;
  in.messages = messages;
  in.makeStream = &makeRawBodyStream;
  ProviderHandle handle = makeMessagesClient(url);
  if (which == "three_429") {
    for (int i = 0; i < 3; ++i) server.enqueue(reply(429, "slow down"));
    server.enqueue(reply(200, "ok"));
    // The base of 4 ms keeps the three sleeps at 4 to 5, 8 to 10 and 16 to 20 ms.
    ModelStreamResult stream = connectWithRetry(*handle.client, in, 10, 4, {});
    ASSERT_THAT(stream, IsOk());
  } else if (which == "give_up") {
    // Both attempts get a 502, so the limit of 2 is used up after a single sleep.
    server.setHandler([](const auto&) { return reply(502, "gateway"); });
    EXPECT_THAT(connectWithRetry(*handle.client, in, 2, 4, {}), ErrorIs(Error::BadGateway));
  } else {
    // A misspelt scenario name fails here instead of passing with no log lines.
    FAIL() << "unknown scenario " << which;
  }
}

TEST(ConnectRetryLog, ThreeRetryWarningsThenTheStream) {
  using engine::support::LogLevel;
  const auto run = testing_logs::runLoggerScenario(kChild, "three_429", {"QUARNIKS_LOG=warn"});
  const std::string warn = testing_logs::linePrefix(LogLevel::Warn, "client");
  std::vector<std::string> retries;
  for (std::string_view line : testing_logs::splitLines(run.err)) {
    // Keeps the retry warnings alone, so other lines in the child's output do not disturb the
    // count.
    if (line.starts_with(warn + "stream connect retry ")) retries.emplace_back(line);
  }
  ASSERT_EQ(retries.size(), 3u) << run.err;
  // The first number is the attempt that failed, the second the limit. The texts stop before the
  // delay, which differs from run to run because of the jitter.
  const std::string_view want[] = {"1/10 after RateLimited; sleeping ",
                                   "2/10 after RateLimited; sleeping ",
                                   "3/10 after RateLimited; sleeping "};
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_THAT(retries[i], HasSubstr(want[i]));
    EXPECT_TRUE(retries[i].ends_with("ms\n")) << retries[i];
  }
  // The error line belongs to giving up; a loop that ends with a stream must not write it.
  EXPECT_THAT(run.err, testing::Not(HasSubstr("stream connect failed")));
}

TEST(ConnectRetryLog, GivingUpIsOneErrorLine) {
  using engine::support::LogLevel;
  const auto run = testing_logs::runLoggerScenario(kChild, "give_up", {});
  // The count is failed + 1, here 1 + 1 after the second failure. The newline in the expected text
  // makes sure that the line ends with the error's name.
  EXPECT_THAT(run.err, HasSubstr(testing_logs::linePrefix(LogLevel::Error, "client") +
                                 "stream connect failed after 2 attempt(s): BadGateway\n"));
}

}  // namespace
}  // namespace engine::providers
