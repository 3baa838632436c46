/*
 * Tests the readiness gate, the unavailability report and the mapping of command errors, plus the
 * port check for local daemon addresses. Time is a global that the tests move by hand, so pauses
 * of minutes are checked without waiting. Attempts either fail without starting a process, run a
 * fake command-line program, or reach a fake daemon whose settings are written to a temporary
 * state directory.
 */
#include "engine/kg/kg_tool_gate.h"

#include <sys/stat.h>

#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "engine/kg/kg_daemon_client.h"
#include "engine/kg/kg_daemon_config.h"
#include "engine/kg/kg_fake_daemon_test.h"
#include "tests/support/matchers.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"

namespace engine::tools {
namespace {

using testing_support::ErrorIs;
using testing_support::IsOkAndHolds;
using testing_support::ScopedEnv;
using testing_support::TempDir;

// The gate takes its clock as a plain function pointer, which cannot capture anything, so the time
// lives in a global. It carries over between tests, and a test that uses the gate must set it
// first.
std::int64_t gNowMs = 0;
std::int64_t testClock() { return gNowMs; }

// Whether this call of the gate made a readiness attempt: an attempt replaces the marker.
bool attempted(KgTransport& transport) {
  // The gate clears the message just before it tries and leaves it alone when it refuses. A
  // surviving marker therefore means no attempt; a store that is already ready would look the
  // same, so this suits transports that stay unready.
  transport.unavailableMessage = "marker";
  (void)ensureKgToolReady(transport, &testClock);
  return transport.unavailableMessage != "marker";
}

// Each round checks the delay left by the attempt before it, then calls one millisecond early and
// exactly on time. After the first attempt at 1000, 5999 is refused and 6000 tries again, which
// doubles the delay to 10000. The repeated 300000 at the end shows that the cap holds.
TEST(KgToolGate, PausesDoubleFromFiveSecondsUpToFiveMinutes) {
  KgTransport transport{};
  transport.kind = KgTransportKind::exclusive_cli;
  transport.storePath = "/nonexistent/kg/store.kg";  // no executable: fails without a process
  gNowMs = 1000;
  ASSERT_TRUE(attempted(transport));
  // The value is the 0x100 mark plus 8, the reason for a missing program.
  EXPECT_EQ(transport.unavailableReason, 0x108);
  const std::vector<std::int64_t> pauses = {5000, 10000, 20000, 40000, 80000, 160000, 300000, 300000};
  for (std::int64_t pause : pauses) {
    SCOPED_TRACE(pause);
    EXPECT_EQ(transport.readinessRetryDelayMs, pause);
    const std::int64_t last = gNowMs;
    gNowMs = last + pause - 1;
    EXPECT_FALSE(attempted(transport));
    gNowMs = last + pause;
    EXPECT_TRUE(attempted(transport));
  }
  gNowMs = 0;  // the clock cannot be read
  EXPECT_FALSE(attempted(transport));
}

TEST(KgToolGate, ASuccessResetsThePause) {
  TempDir dir;
  // A script or log setting inherited from the environment would change how the fake program
  // behaves, so both are cleared for this test.
  ScopedEnv noScript("FAKE_VEXLIN_SCRIPT", nullptr);
  ScopedEnv noLog("FAKE_VEXLIN_ARGV_LOG", nullptr);
  KgTransport transport;
  transport.kind = KgTransportKind::exclusive_cli;
  transport.storePath = dir.path() + "/kg/store.kg";
  gNowMs = 50;
  // The transport has no program yet, so this attempt fails at 50 and starts the first pause. The
  // program is then supplied, and the next call comes at 5050, the first moment the gate lets
  // through.
  EXPECT_FALSE(ensureKgToolReady(transport, &testClock));
  transport.executablePath = ORVANE_FAKE_VEXLIN_PROGRAM;
  gNowMs += kKgFirstReadinessPauseMs;
  EXPECT_TRUE(ensureKgToolReady(transport, &testClock));
  // Attempt time, delay and reason all return to 0, so a later failure would begin again with the
  // shortest pause.
  EXPECT_EQ(transport.readinessAttemptMs, 0);
  EXPECT_EQ(transport.readinessRetryDelayMs, 0);
  EXPECT_EQ(transport.unavailableReason, 0);
  gNowMs = 0;  // ready answers without reading the clock
  EXPECT_TRUE(ensureKgToolReady(transport, &testClock));
}

// The raw strings use the delimiter x because the expected text itself contains a closing
// parenthesis followed by a quote, which would end an undelimited raw string early.
TEST(KgUnavailableReport, WithoutATransportAndWithAReason) {
  EXPECT_EQ(renderKgUnavailable(nullptr),
            R"x({"kg_unavailable":true,"reason":"KG 未配置(缺 vexlin 二进制)","kind":"unconfigured",)x"
            R"x("hint":"a CLI session provisions and starts it by itself (QUARNIKS_KG_AUTOSTART=0 )x"
            R"x(turns that off); `quarniks kg install` does it by hand, or set )x"
            R"x(QUARNIKS_KG_URL/_API_KEY/_EXPECTED_BUILD_ID"})x");
  // A new transport has neither message nor reason: it is reported as not ready rather than not
  // configured, though the kind word is the same as for a null transport.
  KgTransport transport;
  EXPECT_THAT(renderKgUnavailable(&transport),
              testing::StartsWith(R"x({"kg_unavailable":true,"reason":"KG 未就绪","kind":"unconfigured")x"));
  // The quotes inside the message must arrive escaped, or the report would no longer be valid
  // JSON.
  recordKgUnavailable(transport, KgUnavailableReason::cli_store_failed, "disk \"full\"");
  EXPECT_EQ(renderKgUnavailable(&transport),
            R"x({"kg_unavailable":true,"reason":"disk \"full\"","kind":"cli_store_failed",)x"
            R"x("hint":"see the reason (disk/permissions/corrupt store)"})x");
}


TEST(KgToolError, EachClassGivesTheToolsErrorAndMessage) {
  KgTransport transport;
  // The last error is set once for the whole table, so the rows without it in their text also
  // prove that those classes leave it out.
  support::setKgLastError(transport.errorState, "vexlin: error: NotFound");
  const struct {
    Error errorClass;
    Error toolError;
    const char* detail;
  } cases[] = {
      {Error::Transient, Error::KgTransient, "KgRecall 暂时失败(KG 忙/锁竞争),稍后可重试"},
      {Error::Data, Error::KgDataError, "KgRecall 数据错误: vexlin: error: NotFound"},
      {Error::AmbiguousCommit, Error::KgAmbiguousCommit,
       "KgRecall 写入结果不确定；保留 request id 并核验应用状态后再继续: vexlin: error: NotFound"},
      {Error::Backpressure, Error::KgBackpressure, "KgRecall Vexlin daemon 队列已满；请有界退避后重试"},
      {Error::DaemonUnavailable, Error::KgDaemonUnavailable,
       "KgRecall Vexlin daemon 不可达；禁止回退为直接打开共享 Store"},
      {Error::OutOfMemory, Error::OutOfMemory, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(errorName(c.errorClass));
    // The old text shows both behaviours: a class with a message must replace it, and OutOfMemory
    // must leave it as it was. The empty detail in the OutOfMemory row is not compared.
    std::string detail = "stale";
    ToolContext context;
    context.errorDetail = &detail;
    EXPECT_THAT(mapKgToolError(context, transport, c.errorClass, "KgRecall"), ErrorIs(c.toolError));
    EXPECT_EQ(detail, c.errorClass == Error::OutOfMemory ? "stale" : c.detail);
  }
  // Without a detail slot the error still comes back.
  ToolContext bare;
  EXPECT_THAT(mapKgToolError(bare, transport, Error::Transient, "KgContext"),
              ErrorIs(Error::KgTransient));
}

// With no last error recorded, the message stops after the colon and its blank; no placeholder is
// added.
TEST(KgToolError, DataWithoutALastErrorEndsAfterTheColon) {
  KgTransport transport;
  std::string detail;
  ToolContext context;
  context.errorDetail = &detail;
  EXPECT_THAT(mapKgToolError(context, transport, Error::Data, "KgRemember"),
              ErrorIs(Error::KgDataError));
  EXPECT_EQ(detail, "KgRemember 数据错误: ");
}

// An unusable memory is an answer and not a tool failure, so the report comes back as a value and
// the detail slot stays empty.
TEST(KgToolError, DegradedIsTheReportOfTheRecordedReason) {
  KgTransport transport;
  recordKgUnavailable(transport, KgUnavailableReason::auth_failed, "key refused");
  std::string detail;
  ToolContext context;
  context.errorDetail = &detail;
  EXPECT_THAT(mapKgToolError(context, transport, Error::Degraded, "KgContext"),
              IsOkAndHolds(renderKgUnavailable(&transport)));
  EXPECT_THAT(renderKgUnavailable(&transport), testing::HasSubstr(R"("kind":"auth_failed")"));
  EXPECT_EQ(detail, "");
}

// A Session-like transport that may load the daemon settings again, with a recorded reason.
std::unique_ptr<KgTransport> reloadable(const TempDir& state, KgTransportKind kind,
                                        KgUnavailableReason reason) {
  // The transport is held by pointer because its atomic flags can be neither copied nor moved out
  // of this function.
  auto transport = std::make_unique<KgTransport>();
  transport->kind = kind;
  transport->storeDaemonOwned = kind != KgTransportKind::exclusive_cli;
  if (kind == KgTransportKind::exclusive_cli) transport->storePath = state.file("kg/store.kg");
  transport->domain = "proj";
  // The reload context names the state directory, under which the test puts kg/daemon.json.
  // Without a context the settings are not loaded again, as a later test shows.
  transport->daemonReloadContext = KgDaemonReloadContext{state.path()};
  recordKgUnavailable(*transport, reason, "earlier");
  return transport;
}

// The same valid settings file is there for every row, so the recorded reason decides the outcome.
// The first three rows load it and become ready; the last two stay unready although the file would
// have worked.
TEST(KgToolGate, SettingsAreLoadedAgainOnlyForTheConfigurationReasons) {
  TempDir dir;
  FakeDaemon daemon(dir);
  TempDir state;
  // The settings must come from the file alone, so variables that could supply or redirect them
  // are cleared.
  ScopedEnv noUrl("QUARNIKS_KG_URL", nullptr);
  ScopedEnv noKey("QUARNIKS_KG_API_KEY", nullptr);
  ScopedEnv noBuild("QUARNIKS_KG_EXPECTED_BUILD_ID", nullptr);
  ScopedEnv noDigest("QUARNIKS_KG_EXPECTED_SCHEMA_DIGEST", nullptr);
  ScopedEnv noConfig("QUARNIKS_KG_CONFIG", nullptr);
  ASSERT_EQ(::mkdir(state.file("kg").c_str(), 0700), 0);
  state.write("kg/daemon.json", R"({"url":")" + daemon.baseUrl() + R"(","api_key":")" +
                                    std::string(kApiKey) + R"(","expected_build_id":")" +
                                    kBuildId + R"("})");
  const struct {
    KgTransportKind kind;
    KgUnavailableReason reason;
    bool reloads;
  } cases[] = {
      {KgTransportKind::unconfigured, KgUnavailableReason::unconfigured, true},
      {KgTransportKind::unconfigured, KgUnavailableReason::config_unsafe, true},
      {KgTransportKind::unconfigured, KgUnavailableReason::config_invalid, true},
      {KgTransportKind::exclusive_cli, KgUnavailableReason::cli_bin_missing, false},
      {KgTransportKind::unconfigured, KgUnavailableReason::daemon_unreachable, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(kgUnavailableWord(c.reason));
    // A new transport per row means no pause is carried over, so the fixed time of 100 is enough
    // for an attempt each time.
    auto transport = reloadable(state, c.kind, c.reason);
    gNowMs = 100;
    EXPECT_EQ(ensureKgToolReady(*transport, &testClock), c.reloads);
    // A successful reload also changes the transport's kind to daemon, while the other rows keep
    // the kind they started with.
    EXPECT_EQ(transport->kind == KgTransportKind::daemon, c.reloads);
    EXPECT_EQ(transport->storeReady.load(), c.reloads);
  }
}

TEST(KgToolGate, ARunTransportWithoutAReloadContextKeepsItsReason) {
  TempDir state;
  auto transport = reloadable(state, KgTransportKind::unconfigured,
                              KgUnavailableReason::config_invalid);
  transport->daemonReloadContext.reset();
  // The gate wipes the recorded reason before it tries, so the final 0x102 has to be rebuilt from
  // this 2 plus the 0x100 mark. Otherwise the user would lose the hint about the invalid settings.
  transport->unconfiguredReason = 2;
  gNowMs = 100;
  EXPECT_FALSE(ensureKgToolReady(*transport, &testClock));
  EXPECT_EQ(transport->unavailableReason, 0x102);
  EXPECT_EQ(transport->kind, KgTransportKind::unconfigured);
}

// Client creation succeeds for every address here, so a missing port is the decision of
// loopbackDaemonPort. A path after the port is accepted, but https, the name localhost, an absent
// port and port 0 give none.
TEST(KgDaemonPort, OnlyPlainHttpOnLoopbackWithAnExplicitPort) {
  const struct {
    const char* url;
    std::optional<std::uint16_t> port;
  } cases[] = {
      {"http://127.0.0.1:8765", 8765},
      {"http://127.0.0.1:8765/prefix", 8765},
      {"https://127.0.0.1:8765", std::nullopt},
      {"http://localhost:8765", std::nullopt},
      {"http://127.0.0.1", std::nullopt},
      {"http://127.0.0.1:0", std::nullopt},
  };
  for (const auto& c : cases) {
    auto client = createKgDaemonClient({.baseUrl = c.url,
                                        .apiKey = "k",
                                        .expectedBuildId = kBuildId,
                                        .expectedSchemaDigest = {},
                                        .sessionId = std::nullopt,
                                        .timeLimitMs = 1000});
    // This must stop the test on failure, because the next line dereferences both the result and
    // the client in it.
    ASSERT_TRUE(client.has_value()) << c.url;
    EXPECT_EQ(loopbackDaemonPort(**client), c.port) << c.url;
  }
}

}  // namespace
}  // namespace engine::tools
