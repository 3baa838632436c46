#include "engine/kg/kg_session.h"

#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "engine/kg/kg_daemon_client.h"
#include "engine/kg/kg_store.h"
#include "engine/support/file_io.h"
#include "tests/support/matchers.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"

namespace engine::tools {
namespace {

using testing_support::IsOk;
using testing_support::ScopedEnv;
using testing_support::TempDir;

const std::string kBuild = "sha256:" + std::string(64, 'a');

TEST(KgDomain, TheLastPathComponentOfTheWorkspace) {
  EXPECT_EQ(kgDomainOfWorkspace("/home/u/proj"), "proj");
  EXPECT_EQ(kgDomainOfWorkspace("/home/u/proj//"), "proj");
  EXPECT_EQ(kgDomainOfWorkspace("/"), "");
  EXPECT_EQ(kgDomainOfWorkspace("proj"), "proj");
}

class SessionKgTransportTest : public testing::Test {
 protected:
  SessionKgTransportTest() {
    for (const char* name : {"QUARNIKS_KG_URL", "QUARNIKS_KG_API_KEY", "QUARNIKS_KG_EXPECTED_BUILD_ID",
                             "QUARNIKS_KG_EXPECTED_SCHEMA_DIGEST", "QUARNIKS_KG_CONFIG"})
      unset_.push_back(std::make_unique<ScopedEnv>(name, nullptr));
    EXPECT_TRUE(support::mkdirParents(state_.path() + "/kg").has_value());
  }
  std::unique_ptr<KgTransport> make() {
    auto made = createSessionKgTransport(state_.path(), "/work/space/orbit");
    EXPECT_THAT(made, IsOk());
    return made ? std::move(*made) : nullptr;
  }

  TempDir state_;
  std::vector<std::unique_ptr<ScopedEnv>> unset_;
};

TEST_F(SessionKgTransportTest, WithoutSettingsTheCommandLineWithTheDefaultStore) {
  auto session = make();
  ASSERT_NE(session, nullptr);
  EXPECT_EQ(session->kind, KgTransportKind::exclusive_cli);
  EXPECT_EQ(session->storePath, std::string());
  EXPECT_FALSE(session->storeDaemonOwned);
  EXPECT_FALSE(session->executablePath.has_value());
  EXPECT_EQ(session->domain, "orbit");
  ASSERT_TRUE(session->daemonReloadContext.has_value());
  EXPECT_EQ(session->daemonReloadContext->stateRoot, state_.path());
  auto run = resolveKgTransport(*session, state_.path());
  ASSERT_THAT(run, IsOk());
  EXPECT_EQ((*run)->storePath, state_.path() + "/kg/store.kg");
  EXPECT_EQ((*run)->domain, "orbit");
  EXPECT_FALSE((*run)->daemonReloadContext.has_value());
}

TEST_F(SessionKgTransportTest, DaemonSettingsGiveADaemonSession) {
  state_.write("kg/daemon.json", R"({"url":"http://127.0.0.1:7070/","api_key":"k","expected_build_id":")" +
                                     kBuild + R"("})");
  auto session = make();
  ASSERT_NE(session, nullptr);
  EXPECT_EQ(session->kind, KgTransportKind::daemon);
  ASSERT_NE(session->daemonClient, nullptr);
  EXPECT_EQ(session->daemonClient->runUrl, "http://127.0.0.1:7070/api/run");
  EXPECT_EQ(kgStoreDesignation(*session), kDaemonOwnedStore);
  auto run = resolveKgTransport(*session, state_.path());
  ASSERT_THAT(run, IsOk());
  EXPECT_EQ((*run)->kind, KgTransportKind::daemon);
  EXPECT_EQ((*run)->daemonClient->shared, session->daemonClient->shared);
}

TEST_F(SessionKgTransportTest, RefusedSettingsLeaveItUnconfiguredWithTheirReason) {
  const struct {
    const char* name;
    bool link;
    const char* text;
    std::uint8_t reason;
  } cases[] = {
      {"a link", true, "", 1},
      {"an unknown member", false, R"({"url":"http://127.0.0.1:1","api_key":"k","x":1})", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string config = state_.path() + "/kg/daemon.json";
    ::unlink(config.c_str());
    if (c.link) {
      state_.write("real.json", "{}");
      ASSERT_EQ(::symlink(state_.file("real.json").c_str(), config.c_str()), 0);
    } else {
      state_.write("kg/daemon.json", c.text);
    }
    auto session = make();
    ASSERT_NE(session, nullptr);
    EXPECT_EQ(session->kind, KgTransportKind::unconfigured);
    EXPECT_EQ(session->unconfiguredReason, c.reason);
    auto run = resolveKgTransport(*session, state_.path());
    ASSERT_THAT(run, IsOk());
    ensureKgStoreReady(**run);
    EXPECT_EQ((*run)->unavailableReason, 0x100 + c.reason);
  }
}

}  // namespace
}  // namespace engine::tools
