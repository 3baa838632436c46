#include "engine/providers/in_flight.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "engine/support/clock.h"
#include "engine/support/log_capture_test.h"
#include "tests/support/http_server.h"
#include "tests/support/matchers.h"

namespace engine::providers {
namespace {

namespace testing_logs = engine::support::testing_logs;
using namespace std::chrono_literals;
using testing_support::ErrorIs;
using testing_support::IsOk;

// A request stand-in that counts how often it was cut.
struct CountedRequest {
  std::atomic<int> cuts{0};
  std::atomic<std::uint64_t> firstCutMs{0};
};

// The registry's own clock, so that times the test takes compare with the stamps it keeps.
std::uint64_t nowMs() { return engine::support::nowMonotonicMs(); }

void countCut(void* request) noexcept {
  auto* r = static_cast<CountedRequest*>(request);
  std::uint64_t none = 0;
  r->firstCutMs.compare_exchange_strong(none, nowMs());
  r->cuts.fetch_add(1);
}

// Waits for the request's first cut. The bound only keeps a broken monitor from hanging the
// test: a cut comes within one monitor period of the limit.
[[nodiscard]] bool waitForCut(const CountedRequest& r) {
  const auto until = std::chrono::steady_clock::now() + 2min;
  while (r.cuts.load() == 0) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// How long a future may take before the test calls it a hang.
constexpr auto kHangBound = 2min;

TEST(InFlightRegistryTest, UnregisterMovesTheLastEntryIntoTheGap) {
  InFlightRegistry registry;
  CountedRequest a, b, c;
  ASSERT_THAT(registry.registerInFlight(nullptr, &a, &countCut, 0), IsOk());
  ASSERT_THAT(registry.registerInFlight(nullptr, &b, &countCut, 0), IsOk());
  ASSERT_THAT(registry.registerInFlight(nullptr, &c, &countCut, 0), IsOk());
  registry.unregisterInFlight(&a);
  EXPECT_EQ(registry.requestsForTesting(), (std::vector<const void*>{&c, &b}));
  registry.unregisterInFlight(&a);  // no entry: nothing
  registry.unregisterInFlight(&b);
  registry.unregisterInFlight(&c);
  EXPECT_TRUE(registry.requestsForTesting().empty());
  EXPECT_EQ(a.cuts + b.cuts + c.cuts, 0);
}

TEST(InFlightRegistryTest, AnOwnerThatAlreadyAbortedIsCutBeforeRegistrationReturns) {
  InFlightRegistry registry;
  AbortFlag aborted{kAbortBit};
  AbortFlag running{0};
  CountedRequest cutAtOnce, untouched;
  ASSERT_THAT(registry.registerInFlight(&aborted, &cutAtOnce, &countCut, 0), IsOk());
  ASSERT_THAT(registry.registerInFlight(&running, &untouched, &countCut, 0), IsOk());
  EXPECT_EQ(cutAtOnce.cuts, 1);
  EXPECT_EQ(untouched.cuts, 0);
  registry.unregisterInFlight(&cutAtOnce);
  registry.unregisterInFlight(&untouched);
}

TEST(InFlightRegistryTest, CancelRequestsCutsEveryEntryOfOneOwnerAndNoOther) {
  InFlightRegistry registry;
  AbortFlag runA{0}, runB{0};
  CountedRequest a1, a2, b1, untagged;
  ASSERT_THAT(registry.registerInFlight(&runA, &a1, &countCut, 0), IsOk());
  ASSERT_THAT(registry.registerInFlight(&runB, &b1, &countCut, 0), IsOk());
  ASSERT_THAT(registry.registerInFlight(&runA, &a2, &countCut, 0), IsOk());
  ASSERT_THAT(registry.registerInFlight(nullptr, &untagged, &countCut, 0), IsOk());

  AbortFlag stranger{0};
  registry.cancelRequests(&stranger);
  EXPECT_EQ(a1.cuts + a2.cuts + b1.cuts + untagged.cuts, 0);

  registry.cancelRequests(&runA);
  EXPECT_EQ(a1.cuts, 1);
  EXPECT_EQ(a2.cuts, 1);
  EXPECT_EQ(b1.cuts, 0);
  EXPECT_EQ(untagged.cuts, 0);
  for (CountedRequest* r : {&a1, &a2, &b1, &untagged}) registry.unregisterInFlight(r);
}

TEST(InFlightRegistryTest, NoMonitorWithoutAnIdleLimit) {
  const int before = InFlightRegistry::liveMonitorThreadsForTesting();
  InFlightRegistry registry;
  CountedRequest r;
  ASSERT_THAT(registry.registerInFlight(nullptr, &r, &countCut, 0), IsOk());
  registry.armBodyIdleLimit(&r, 0);
  EXPECT_FALSE(registry.monitorPresentForTesting());
  EXPECT_EQ(InFlightRegistry::liveMonitorThreadsForTesting(), before);
  registry.unregisterInFlight(&r);
}

TEST(InFlightRegistryTest, TheMonitorCutsASilentRequestOnceAndIsJoinedAtShutdown) {
  const int before = InFlightRegistry::liveMonitorThreadsForTesting();
  constexpr std::uint64_t kLimit = 400;
  auto registry = std::make_unique<InFlightRegistry>();
  CountedRequest silent, watchedElsewhere;
  ASSERT_THAT(registry->registerInFlight(nullptr, &watchedElsewhere, &countCut, 0), IsOk());
  EXPECT_FALSE(registry->monitorPresentForTesting());

  const std::uint64_t registeredAt = nowMs();
  ASSERT_THAT(registry->registerInFlight(nullptr, &silent, &countCut, kLimit), IsOk());
  EXPECT_TRUE(registry->monitorPresentForTesting());
  EXPECT_EQ(registry->stallInfoFor(&silent), StallInfo{});

  ASSERT_TRUE(waitForCut(silent)) << "the monitor never cut the silent request";
  EXPECT_GE(silent.firstCutMs.load() - registeredAt, kLimit);

  const StallInfo info = registry->stallInfoFor(&silent);
  EXPECT_TRUE(info.fired);
  EXPECT_EQ(info.idleLimit, kLimit);
  EXPECT_GE(info.idleAtFire, kLimit);
  EXPECT_GE(info.sinceTransportAtFire, kLimit);

  std::this_thread::sleep_for(700ms);  // later passes leave a fired entry alone
  EXPECT_EQ(silent.cuts, 1);
  EXPECT_EQ(watchedElsewhere.cuts, 0);

  registry->unregisterInFlight(&silent);
  registry->unregisterInFlight(&watchedElsewhere);
  EXPECT_EQ(InFlightRegistry::liveMonitorThreadsForTesting(), before + 1);
  registry.reset();
  EXPECT_EQ(InFlightRegistry::liveMonitorThreadsForTesting(), before);
}

TEST(InFlightRegistryTest, ArmingCountsTheBodyLimitFromTheArming) {
  InFlightRegistry registry;
  CountedRequest r;
  ASSERT_THAT(registry.registerInFlight(nullptr, &r, &countCut, 0), IsOk());
  std::this_thread::sleep_for(1000ms);
  const std::uint64_t beforeArming = nowMs();
  registry.armBodyIdleLimit(&r, 300);
  ASSERT_TRUE(waitForCut(r)) << "the monitor never cut the armed request";
  const StallInfo info = registry.stallInfoFor(&r);
  EXPECT_TRUE(info.fired);
  EXPECT_EQ(info.idleLimit, 300u);
  EXPECT_GE(info.idleAtFire, 300u);
  // The idle time the monitor measured fits between the arming and the cut; counted from the
  // registration it would hold the second before the arming as well.
  EXPECT_LE(info.idleAtFire, r.firstCutMs.load() - beforeArming);
  registry.unregisterInFlight(&r);
}

// Feeds one-byte reads `gap` apart through an ActivityReader for at least `span`.
void dripThrough(InFlightRegistry& registry, CountedRequest& r, bool transportOnly,
                 std::chrono::milliseconds span, std::chrono::milliseconds gap = 20ms) {
  const auto until = std::chrono::steady_clock::now() + span;
  ActivityReader reader(registry, &r, transportOnly,
                        [&](std::span<char> out) -> std::expected<std::size_t, platform::http::Error> {
                          if (std::chrono::steady_clock::now() >= until) return 0;
                          std::this_thread::sleep_for(gap);
                          out[0] = ':';
                          return 1;
                        });
  char byte = 0;
  for (;;) {
    auto n = reader.read(std::span<char>(&byte, 1));
    ASSERT_TRUE(n.has_value());
    if (*n == 0) break;
  }
}

TEST(InFlightRegistryTest, KeepAliveBytesMoveOnlyTheTransportStamp) {
  InFlightRegistry registry;
  CountedRequest model;
  ASSERT_THAT(registry.registerInFlight(nullptr, &model, &countCut, 400), IsOk());
  dripThrough(registry, model, /*transportOnly=*/true, 1200ms, 50ms);  // keep-alives only
  ASSERT_TRUE(waitForCut(model)) << "keep-alives held off the cut";
  const StallInfo info = registry.stallInfoFor(&model);
  EXPECT_GE(info.idleAtFire, 400u);
  EXPECT_LT(info.sinceTransportAtFire, info.idleAtFire);
  registry.unregisterInFlight(&model);
}

TEST(InFlightRegistryTest, OutputBytesKeepARequestAlive) {
  InFlightRegistry registry;
  CountedRequest talking;
  constexpr std::uint64_t kLimit = 600;
  const std::uint64_t start = nowMs();
  ASSERT_THAT(registry.registerInFlight(nullptr, &talking, &countCut, kLimit), IsOk());
  // Output bytes every 20 ms for well past the limit.
  dripThrough(registry, talking, /*transportOnly=*/false, std::chrono::milliseconds(3 * kLimit));
  ASSERT_GE(nowMs() - start, 3 * kLimit);
  EXPECT_EQ(talking.cuts, 0);
  EXPECT_FALSE(registry.stallInfoFor(&talking).fired);
  registry.unregisterInFlight(&talking);
}

TEST(InFlightRegistryTest, TheMonitorCutsARealRequestWaitingForItsHead) {
  testing_support::HttpServer server;
  server.enqueue({.fault = testing_support::ScriptedResponse::Fault::HangBeforeHead});
  auto client = platform::http::Client::create({});
  ASSERT_TRUE(client.has_value());
  auto url = platform::http::parseUrl(server.url("/v1/messages"));
  ASSERT_TRUE(url.has_value());
  const std::string body = "{}";
  auto request = client->open({.method = platform::http::Method::Post,
                               .url = *url,
                               .bodyLength = body.size()});
  ASSERT_TRUE(request.has_value());
  platform::http::Request* raw = request->get();

  InFlightRegistry registry;
  ASSERT_THAT(registry.registerInFlight(nullptr, raw, &cancelInFlightRequest, 300), IsOk());
  ASSERT_TRUE(raw->sendBody(body).has_value());
  auto head = raw->receiveHead();  // returns only because the monitor shuts the connection
  ASSERT_FALSE(head.has_value());
  EXPECT_TRUE(platform::http::isConnectionError(head.error()));
  EXPECT_TRUE(raw->wasCut());
  EXPECT_TRUE(registry.stallInfoFor(raw).fired);
  registry.unregisterInFlight(raw);
}

// ---- The monitor's line (the logger reads its configuration once per process: a child) ----

constexpr std::string_view kLogChild = "InFlightLogChild.DISABLED_Run";

TEST(InFlightLogChild, DISABLED_Run) {
  ASSERT_NE(testing_logs::loggerScenario(), nullptr);
  InFlightRegistry registry;
  CountedRequest silent;
  ASSERT_THAT(registry.registerInFlight(nullptr, &silent, &countCut, 300), IsOk());
  ASSERT_TRUE(waitForCut(silent));
  registry.unregisterInFlight(&silent);
}

TEST(InFlightLog, TheMonitorSaysWhyItCutsAnIdleStream) {
  const auto run = testing_logs::runLoggerScenario(kLogChild, "idle", {"QUARNIKS_LOG=client:warn"});
  const std::string prefix = testing_logs::linePrefix(support::LogLevel::Warn, "client");
  const std::size_t at = run.err.find(prefix + "stream idle for ");
  ASSERT_NE(at, std::string::npos) << run.err;
  const std::string line = run.err.substr(at + prefix.size(), run.err.find('\n', at) - at - prefix.size());
  unsigned idle = 0, limit = 0, transport = 0;
  char rest[128] = {};
  ASSERT_EQ(std::sscanf(line.c_str(),
                        "stream idle for %ums (limit %ums, last transport byte %ums ago): %127[^\n]",
                        &idle, &limit, &transport, rest),
            4)
      << line;
  EXPECT_GE(idle, 300u);
  EXPECT_EQ(limit, 300u);
  EXPECT_GE(transport, idle);  // nothing at all arrived
  EXPECT_STREQ(rest, "shutting down the connection so the blocked read returns");
  EXPECT_EQ(testing_logs::countOccurrences(run.err, "stream idle for "), 1);
}

TEST(InFlightRegistryDeathTest, ShuttingDownWithARequestRegisteredEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        InFlightRegistry registry;
        static CountedRequest r;
        (void)registry.registerInFlight(nullptr, &r, &countCut, 0);
        registry.shutdown();
      },
      "");
}

TEST(RequestSlotGateTest, TheModelGateHasEightSlotsAndANinthWaits) {
  RequestSlotGate& gate = modelRequestSlotGate();
  ASSERT_EQ(gate.limit(), 8u);
  ASSERT_EQ(gate.inUse(), 0u);
  std::vector<RequestSlot> slots;
  for (int i = 0; i < 8; ++i) {
    auto slot = acquireRequestSlot(gate, nullptr);
    ASSERT_TRUE(slot.has_value());
    slots.push_back(std::move(*slot));
  }
  EXPECT_EQ(gate.inUse(), 8u);

  AbortFlag ninthAbort{0};
  auto ninth = std::async(std::launch::async, [&] { return acquireRequestSlot(gate, &ninthAbort); });
  EXPECT_EQ(ninth.wait_for(300ms), std::future_status::timeout);
  releaseRequestSlot(slots.front());
  EXPECT_FALSE(slots.front().held());
  releaseRequestSlot(slots.front());  // a second give-back does nothing
  ASSERT_EQ(ninth.wait_for(kHangBound), std::future_status::ready) << "the release woke no waiter";
  auto got = ninth.get();
  ASSERT_TRUE(got.has_value());
  EXPECT_TRUE(got->held());
  EXPECT_EQ(gate.inUse(), 8u);

  // A tenth waiter gives up once its owner aborts.
  AbortFlag tenthAbort{0};
  auto tenth = std::async(std::launch::async, [&] { return acquireRequestSlot(gate, &tenthAbort); });
  EXPECT_EQ(tenth.wait_for(200ms), std::future_status::timeout);
  tenthAbort.store(kAbortBit);
  // The abort alone ends the wait: every slot is still held when it returns.
  ASSERT_EQ(tenth.wait_for(kHangBound), std::future_status::ready) << "the abort was not seen";
  EXPECT_EQ(gate.inUse(), 8u);
  EXPECT_THAT(tenth.get(), ErrorIs(Error::Aborted));

  slots.clear();
  *got = RequestSlot{};
  EXPECT_EQ(gate.inUse(), 0u);
}

TEST(RequestSlotGateTest, AnAbortedOwnerGetsNoSlotEvenWhenOneIsFree) {
  RequestSlotGate gate(2);
  AbortFlag aborted{kAbortBit};
  EXPECT_THAT(acquireRequestSlot(gate, &aborted), ErrorIs(Error::Aborted));
  EXPECT_EQ(gate.inUse(), 0u);
}

}  // namespace
}  // namespace engine::providers

namespace engine::providers {
namespace {

void leaveRequestAlone(void*) noexcept {}

// Waits until the monotonic clock has moved past `ms`.
std::uint64_t clockPast(std::uint64_t ms) {
  std::uint64_t now = engine::support::nowMonotonicMs();
  while (now <= ms) {
    std::this_thread::sleep_for(200us);
    now = engine::support::nowMonotonicMs();
  }
  return now;
}

TEST(OutputStamper, EveryNewBodyReadStampsOtherLinesOnlyOnceTheSpacingHasPassed) {
  InFlightRegistry registry;
  int key = 0;
  ASSERT_THAT(registry.registerInFlight(nullptr, &key, &leaveRequestAlone, 0), IsOk());
  const std::uint64_t registered = *registry.lastOutputForTesting(&key);
  OutputStamper stamper;

  // The first line of a read stamps at once, however short the time since the last stamp.
  clockPast(registered);
  stamper.note(registry, &key, 1);
  const std::uint64_t first = *registry.lastOutputForTesting(&key);
  EXPECT_GT(first, registered);
  clockPast(first);
  stamper.note(registry, &key, 2);
  const std::uint64_t second = *registry.lastOutputForTesting(&key);
  EXPECT_GT(second, first);

  // Another line of the same read stamps only when the spacing has passed since the last one.
  for (int i = 0; i < 20; ++i) {
    const std::uint64_t before = *registry.lastOutputForTesting(&key);
    stamper.note(registry, &key, 2);
    const std::uint64_t after = *registry.lastOutputForTesting(&key);
    if (after != before) {
      EXPECT_GE(after - second, kOutputStampSpacingMs);
    }
  }
  const std::uint64_t late = clockPast(second + kOutputStampSpacingMs);
  stamper.note(registry, &key, 2);
  EXPECT_GE(*registry.lastOutputForTesting(&key), late);

  registry.unregisterInFlight(&key);
}

TEST(OutputStamper, AParserCallLooksAtTheClockOnceForTheLinesOfAStampedRead) {
  InFlightRegistry registry;
  int key = 0;
  ASSERT_THAT(registry.registerInFlight(nullptr, &key, &leaveRequestAlone, 0), IsOk());
  const std::uint64_t registered = *registry.lastOutputForTesting(&key);
  OutputStamper stamper;
  const auto output = [] { return false; };
  const auto keepalive = [] { return true; };
  const auto last = [&] { return *registry.lastOutputForTesting(&key); };

  // A keepalive line of a new read stamps nothing; the output line after it in that read does.
  clockPast(registered);
  stamper.startCall();
  stamper.noteUnlessKeepalive(registry, &key, 1, keepalive);
  EXPECT_EQ(last(), registered);
  stamper.noteUnlessKeepalive(registry, &key, 1, output);
  EXPECT_GT(last(), registered);

  // Once the call has read the clock for a line of the stamped read, its later lines of that
  // read stamp nothing: they follow at once.
  stamper.noteUnlessKeepalive(registry, &key, 1, output);
  const std::uint64_t settled = last();
  clockPast(settled + kOutputStampSpacingMs);
  stamper.noteUnlessKeepalive(registry, &key, 1, output);
  EXPECT_EQ(last(), settled);

  // The next call comes after the consumer's pause: its first line of that read stamps.
  stamper.startCall();
  stamper.noteUnlessKeepalive(registry, &key, 1, output);
  const std::uint64_t paused = last();
  EXPECT_GT(paused, settled);

  // A keepalive line whose spacing has passed stamps nothing, and a line of a new read stamps
  // at once.
  clockPast(paused + kOutputStampSpacingMs);
  stamper.startCall();
  stamper.noteUnlessKeepalive(registry, &key, 1, keepalive);
  EXPECT_EQ(last(), paused);
  clockPast(paused);
  stamper.noteUnlessKeepalive(registry, &key, 2, output);
  EXPECT_GT(last(), paused);

  registry.unregisterInFlight(&key);
}

TEST(ActivityReaderTest, ReadsOfEverySizeHandOutTheBodyInOrder) {
  InFlightRegistry registry;
  int key = 0;
  ASSERT_THAT(registry.registerInFlight(nullptr, &key, &leaveRequestAlone, 0), IsOk());
  std::string body(40000, '\0');
  for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>('a' + i % 23);
  std::size_t at = 0;
  ActivityReader reader(registry, &key, false,
                        [&](std::span<char> out) -> std::expected<std::size_t, platform::http::Error> {
                          const std::size_t n = std::min({out.size(), std::size_t{3000}, body.size() - at});
                          std::copy_n(body.data() + at, n, out.data());
                          at += n;
                          return n;
                        });
  // Small reads are served from the reader's buffer, large ones straight from the body.
  constexpr std::size_t kSizes[] = {1, 7, 1023, 1024, 5000, 8192, 9000, 100, 2};
  std::string got;
  for (std::size_t k = 0;; ++k) {
    std::vector<char> out(kSizes[k % std::size(kSizes)]);
    auto n = reader.read(out);
    ASSERT_TRUE(n.has_value());
    if (*n == 0) break;
    ASSERT_LE(*n, out.size());
    got.append(out.data(), *n);
  }
  EXPECT_EQ(got, body);
  registry.unregisterInFlight(&key);
}

}  // namespace
}  // namespace engine::providers
