#include "engine/kg/kg_autostart.h"

#include <unistd.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "engine/kg/kg_daemon_client.h"
#include "engine/kg/kg_daemon_config.h"
#include "engine/kg/kg_fake_daemon_test.h"
#include "engine/kg/kg_store.h"
#include "engine/support/file_io.h"
#include "engine/support/log_capture_test.h"
#include "tests/support/loopback_port.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"

namespace engine::tools {
namespace {

using testing::HasSubstr;
using testing_support::ScopedEnv;
using testing_support::TempDir;

// The test clock: whatever the test set last.
std::int64_t gNowMs = 0;
std::int64_t testClock() { return gNowMs; }

// A host hook that counts its calls, answers `up` and may first do what a started service would
// (write its settings, clear a fault).
struct TestHook {
  int calls = 0;
  bool up = true;
  std::function<void()> onStart;

  KgAutostartHook hook() { return KgAutostartHook{this, &TestHook::start}; }
  static bool start(void* context) {
    auto* self = static_cast<TestHook*>(context);
    ++self->calls;
    if (self->onStart) self->onStart();
    return self->up;
  }
};

TEST(KgAutostart, OneAttemptPerThirtySecondsWhateverItsOutcome) {
  KgTransport transport;
  TestHook host;
  gNowMs = 1000;
  EXPECT_FALSE(autostartKgService(transport, &testClock));  // no hook: nothing to ask
  EXPECT_EQ(transport.autostartAttemptMs, 0);

  transport.autostartHook = host.hook();
  struct Step {
    std::int64_t now;
    bool hookUp;
    bool want;
    int callsAfter;
  };
  const Step steps[] = {
      {1000, true, true, 1},
      {1000 + kKgAutostartIntervalMs - 1, true, false, 1},  // throttled: the hook is not called
      {1000 + kKgAutostartIntervalMs, false, false, 2},      // due again; the host could not start it
      {1000 + kKgAutostartIntervalMs + 1, true, false, 2},   // a failed attempt throttles too
      {1000 + 2 * kKgAutostartIntervalMs, true, true, 3},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.now);
    gNowMs = s.now;
    host.up = s.hookUp;
    EXPECT_EQ(autostartKgService(transport, &testClock), s.want);
    EXPECT_EQ(host.calls, s.callsAfter);
  }
  EXPECT_EQ(transport.autostartAttemptMs, 1000 + 2 * kKgAutostartIntervalMs);
}

TEST(KgAutostart, AnAttemptAtClockZeroStillCountsAsOne) {
  KgTransport transport;
  TestHook host;
  transport.autostartHook = host.hook();
  gNowMs = 0;
  EXPECT_TRUE(autostartKgService(transport, &testClock));
  EXPECT_EQ(transport.autostartAttemptMs, 1);
  gNowMs = kKgAutostartIntervalMs;  // 29,999 ms after the recorded 1
  EXPECT_FALSE(autostartKgService(transport, &testClock));
  EXPECT_EQ(host.calls, 1);
}

TEST(KgAutostart, ADaemonRunTakesTheHookWithAThrottleOfItsOwn) {
  TestHook host;
  KgTransport session;
  session.kind = KgTransportKind::daemon;
  session.storeDaemonOwned = true;
  auto client = createKgDaemonClient({.baseUrl = "http://127.0.0.1:9",
                                      .apiKey = "k",
                                      .expectedBuildId = kBuildId,
                                      .expectedSchemaDigest = {},
                                      .sessionId = std::nullopt,
                                      .timeLimitMs = 1000});
  ASSERT_TRUE(client);
  session.daemonClient = std::move(*client);
  session.autostartHook = host.hook();
  session.autostartAttemptMs = 12345;
  auto run = resolveKgTransport(session, "/state");
  ASSERT_TRUE(run);
  ASSERT_TRUE((*run)->autostartHook.has_value());
  EXPECT_EQ((*run)->autostartHook->context, &host);
  EXPECT_EQ((*run)->autostartAttemptMs, 0);

  KgTransport unconfigured;
  unconfigured.autostartHook = host.hook();
  auto other = resolveKgTransport(unconfigured, "/state");
  ASSERT_TRUE(other);
  EXPECT_FALSE((*other)->autostartHook.has_value());
}

// ---- The readiness check asks for the service ----

// The daemon settings come from "<state root>/kg/daemon.json" only: every variable starts unset.
class KgAutostartReadiness : public testing::Test {
 protected:
  KgAutostartReadiness() {
    for (const char* name : {"QUARNIKS_KG_URL", "QUARNIKS_KG_API_KEY", "QUARNIKS_KG_EXPECTED_BUILD_ID",
                             "QUARNIKS_KG_EXPECTED_SCHEMA_DIGEST", "QUARNIKS_KG_CONFIG"})
      unset_.push_back(std::make_unique<ScopedEnv>(name, nullptr));
    EXPECT_TRUE(support::mkdirParents(state_.path() + "/kg").has_value());
  }

  // What a started service leaves: settings naming the fake daemon with this key.
  void writeSettings(std::string_view key) {
    state_.write("kg/daemon.json", R"({"url":")" + daemon_.baseUrl() + R"(","api_key":")" + std::string(key) +
                                       R"(","expected_build_id":")" + kBuildId + R"("})");
  }

  // A Session transport that may reload its settings, on the given daemon URL and key.
  std::unique_ptr<KgTransport> daemonTransport(const std::string& baseUrl, std::string_view key) {
    auto transport = std::make_unique<KgTransport>();
    transport->kind = KgTransportKind::daemon;
    transport->storeDaemonOwned = true;
    transport->domain = "proj";
    transport->daemonReloadContext = KgDaemonReloadContext{state_.path()};
    auto client = createKgDaemonClient({.baseUrl = baseUrl,
                                        .apiKey = std::string(key),
                                        .expectedBuildId = kBuildId,
                                        .expectedSchemaDigest = {},
                                        .sessionId = std::nullopt,
                                        .timeLimitMs = 10000});
    EXPECT_TRUE(client.has_value());
    if (client) transport->daemonClient = std::move(*client);
    transport->autostartHook = host_.hook();
    return transport;
  }

  std::vector<std::unique_ptr<ScopedEnv>> unset_;
  TempDir state_;
  TempDir daemonDir_;
  FakeDaemon daemon_{daemonDir_};
  TestHook host_;
};

TEST_F(KgAutostartReadiness, NoDaemonConfiguredAsksTheHostAndLoadsTheSettingsItLeaves) {
  KgTransport transport;  // unconfigured, reason 0
  transport.daemonReloadContext = KgDaemonReloadContext{state_.path()};
  ensureKgStoreReady(transport);  // no hook: nothing to start
  EXPECT_EQ(transport.unavailableReason, 0x100 + 0);

  transport.autostartHook = host_.hook();
  host_.onStart = [this] { writeSettings(kApiKey); };
  ensureKgStoreReady(transport);
  EXPECT_EQ(host_.calls, 1);
  EXPECT_EQ(transport.kind, KgTransportKind::daemon);
  EXPECT_TRUE(transport.storeReady.load());

  // Refused settings are not a missing service: the host is not asked.
  KgTransport refused;
  refused.unconfiguredReason = 2;
  refused.autostartHook = host_.hook();
  ensureKgStoreReady(refused);
  EXPECT_EQ(host_.calls, 1);
  EXPECT_EQ(refused.unavailableReason, 0x100 + 2);
}

TEST_F(KgAutostartReadiness, AnUnreachableDaemonIsStartedAndAskedOnceMore) {
  daemon_.setFaults(R"({"store-info":{"status":503}})");
  auto transport = daemonTransport(daemon_.baseUrl(), kApiKey);
  host_.up = false;
  ensureKgStoreReady(*transport);
  EXPECT_EQ(host_.calls, 1);  // its port is taken, so only the failed store-info asked for it
  EXPECT_EQ(transport->unavailableReason, 0x100 + 3);
  EXPECT_EQ(transport->unavailableMessage, "Vexlin daemon preflight 失败: DaemonUnavailable；未打开本地 Store");

  auto started = daemonTransport(daemon_.baseUrl(), kApiKey);
  host_.up = true;
  host_.onStart = [this] { daemon_.setFaults("{}"); };
  ensureKgStoreReady(*started);
  EXPECT_EQ(host_.calls, 2);
  EXPECT_TRUE(started->storeReady.load()) << started->unavailableMessage;
}

TEST_F(KgAutostartReadiness, ARefusedKeyAfterAStartLoadsTheNewSettingsOnceWithinTheThrottle) {
  // The started service brought a new key: the settings are loaded again and the check passes.
  auto transport = daemonTransport(daemon_.baseUrl(), "stale-key");
  host_.onStart = [this] { writeSettings(kApiKey); };
  ensureKgStoreReady(*transport);
  EXPECT_EQ(host_.calls, 1);
  EXPECT_TRUE(transport->storeReady.load()) << transport->unavailableMessage;
  EXPECT_EQ(transport->daemonClient->apiKey, kApiKey);

  // Settings that still hold a refused key: the second refusal finds the throttle and ends in
  // reason 4 instead of starting over.
  auto stale = daemonTransport(daemon_.baseUrl(), "stale-key");
  host_.onStart = [this] { writeSettings("still-stale"); };
  ensureKgStoreReady(*stale);
  EXPECT_EQ(host_.calls, 2);
  EXPECT_EQ(stale->unavailableReason, 0x100 + 4);
}

TEST_F(KgAutostartReadiness, AFreeLoopbackPortAsksForTheServiceBeforeTheFirstRequest) {
  const std::string freePort = "http://127.0.0.1:" + std::to_string(testing_support::closedLoopbackPort());
  // The host brings the service up where the transport will find it (here: the transport is
  // pointed at the fake daemon) before the first request, which reaches it. The hook's answer
  // is not used at the port probe: it says "not started", and the request still goes out. (Had
  // the host been asked only after a failed request, that answer would end the check.)
  auto transport = daemonTransport(freePort, kApiKey);
  host_.up = false;
  host_.onStart = [this, &transport] {
    auto up = daemonTransport(daemon_.baseUrl(), kApiKey);
    transport->daemonClient = up->daemonClient;
  };
  ensureKgStoreReady(*transport);
  EXPECT_EQ(host_.calls, 1);
  EXPECT_TRUE(transport->storeReady.load()) << transport->unavailableMessage;

  // A host that cannot start it: asked once at the free port; the refused connect that follows
  // finds the throttle.
  auto down = daemonTransport(freePort, kApiKey);
  host_.onStart = nullptr;
  ensureKgStoreReady(*down);
  EXPECT_EQ(host_.calls, 2);
  EXPECT_EQ(down->unavailableReason, 0x100 + 3);

  // A host name is never probed, and an https daemon has no port to probe.
  auto named = daemonTransport("https://kg.invalid", kApiKey);
  EXPECT_FALSE(loopbackDaemonPort(*named->daemonClient).has_value());
}

// ---- The log lines, in a child process ----

constexpr std::string_view kChild = "KgAutostartLogChild.DISABLED_Run";

TEST(KgAutostartLogChild, DISABLED_Run) {
  ASSERT_NE(support::testing_logs::loggerScenario(), nullptr);
  KgTransport transport;
  gNowMs = 5000;
  EXPECT_FALSE(autostartKgService(transport, &testClock));  // no hook
  TestHook host;
  transport.autostartHook = host.hook();
  EXPECT_TRUE(autostartKgService(transport, &testClock));
  EXPECT_FALSE(autostartKgService(transport, &testClock));  // throttled
  gNowMs += kKgAutostartIntervalMs;
  host.up = false;
  EXPECT_FALSE(autostartKgService(transport, &testClock));
}

TEST(KgAutostartLog, EachAttemptLogsItsOutcomeAndNothingElseLogs) {
  using support::LogLevel;
  const auto run = support::testing_logs::runLoggerScenario(kChild, "autostart", {"QUARNIKS_LOG=kg:info"});
  EXPECT_EQ(run.exitCode, 0) << run.err;
  const std::string prefix = support::testing_logs::linePrefix(LogLevel::Info, "kg");
  EXPECT_THAT(run.err, HasSubstr(prefix + "local Vexlin service autostart: up\n"));
  EXPECT_THAT(run.err, HasSubstr(prefix + "local Vexlin service autostart: not started\n"));
  EXPECT_EQ(support::testing_logs::countOccurrences(run.err, "autostart"), 2);
}

}  // namespace
}  // namespace engine::tools
