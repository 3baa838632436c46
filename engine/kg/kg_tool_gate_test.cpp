#include "engine/kg/kg_tool_gate.h"

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"

namespace engine::tools {
namespace {

using testing_support::ScopedEnv;
using testing_support::TempDir;

std::int64_t gNowMs = 0;
std::int64_t testClock() { return gNowMs; }

// Whether this call of the gate made a readiness attempt: an attempt replaces the marker.
bool attempted(KgTransport& transport) {
  transport.unavailableMessage = "marker";
  (void)ensureKgToolReady(transport, &testClock);
  return transport.unavailableMessage != "marker";
}

TEST(KgToolGate, PausesDoubleFromFiveSecondsUpToFiveMinutes) {
  KgTransport transport;
  transport.kind = KgTransportKind::exclusive_cli;
  transport.storePath = "/nonexistent/kg/store.kg";  // no executable: fails without a process
  gNowMs = 1000;
  ASSERT_TRUE(attempted(transport));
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
  ScopedEnv noScript("FAKE_VEXLIN_SCRIPT", nullptr);
  ScopedEnv noLog("FAKE_VEXLIN_ARGV_LOG", nullptr);
  KgTransport transport;
  transport.kind = KgTransportKind::exclusive_cli;
  transport.storePath = dir.path() + "/kg/store.kg";
  gNowMs = 50;
  EXPECT_FALSE(ensureKgToolReady(transport, &testClock));
  transport.executablePath = ORVANE_FAKE_VEXLIN_PROGRAM;
  gNowMs += kKgFirstReadinessPauseMs;
  EXPECT_TRUE(ensureKgToolReady(transport, &testClock));
  EXPECT_EQ(transport.readinessAttemptMs, 0);
  EXPECT_EQ(transport.readinessRetryDelayMs, 0);
  EXPECT_EQ(transport.unavailableReason, 0);
  gNowMs = 0;  // ready answers without reading the clock
  EXPECT_TRUE(ensureKgToolReady(transport, &testClock));
}

TEST(KgUnavailableReport, WithoutATransportAndWithAReason) {
  EXPECT_EQ(renderKgUnavailable(nullptr),
            R"x({"kg_unavailable":true,"reason":"KG 未配置(缺 vexlin 二进制)","kind":"unconfigured",)x"
            R"x("hint":"a CLI session provisions and starts it by itself (QUARNIKS_KG_AUTOSTART=0 )x"
            R"x(turns that off); `quarniks kg install` does it by hand, or set )x"
            R"x(QUARNIKS_KG_URL/_API_KEY/_EXPECTED_BUILD_ID"})x");
  KgTransport transport;
  EXPECT_THAT(renderKgUnavailable(&transport),
              testing::StartsWith(R"x({"kg_unavailable":true,"reason":"KG 未就绪","kind":"unconfigured")x"));
  recordKgUnavailable(transport, KgUnavailableReason::cli_store_failed, "disk \"full\"");
  EXPECT_EQ(renderKgUnavailable(&transport),
            R"x({"kg_unavailable":true,"reason":"disk \"full\"","kind":"cli_store_failed",)x"
            R"x("hint":"see the reason (disk/permissions/corrupt store)"})x");
}

}  // namespace
}  // namespace engine::tools
