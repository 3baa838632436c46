/*
 * These tests build a Session's transport from files in a temporary state root and from
 * environment variables, then follow it into a Run. They cover the outcomes of loading the
 * settings: none, accepted, refused, and a settings file lying inside the workspace. Each outcome
 * is read first on the Session's transport; where a Run matters, resolveKgTransport derives one
 * and the same facts are checked there. The fixture clears variables and the remembered key before
 * a test body runs, so a result depends on what that test itself writes or sets.
 */
#include "engine/kg/kg_session.h"

#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "engine/kg/kg_daemon_client.h"
#include "engine/kg/kg_daemon_config.h"
#include "engine/kg/kg_store.h"
#include "engine/support/file_io.h"
#include "engine/support/process_protection.h"
#include "tests/support/matchers.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"

namespace engine::tools {
namespace {

using testing_support::IsOk;
using testing_support::ScopedEnv;
using testing_support::TempDir;

const std::string kBuild = "sha256:" + std::string(64, 'a');

// The trailing loop strips both slashes of "proj//" before the last separator is looked for. "/"
// is stripped to nothing, so no separator is found and the empty remainder is returned.
TEST(KgDomain, TheLastPathComponentOfTheWorkspace) {
  EXPECT_EQ(kgDomainOfWorkspace("/home/u/proj"), "proj");
  EXPECT_EQ(kgDomainOfWorkspace("/home/u/proj//"), "proj");
  EXPECT_EQ(kgDomainOfWorkspace("/"), "");
  EXPECT_EQ(kgDomainOfWorkspace("proj"), "proj");
}

class SessionKgTransportTest : public testing::Test {
 protected:
  // Without this, a variable set in the developer's shell could turn the command-line cases into
  // daemon ones. The kg directory is made here because tests put daemon.json, as a file or a link,
  // straight into it.
  SessionKgTransportTest() {
    for (const char* name : {"QUARNIKS_KG_URL", "QUARNIKS_KG_API_KEY", "QUARNIKS_KG_EXPECTED_BUILD_ID",
                             "QUARNIKS_KG_EXPECTED_SCHEMA_DIGEST", "QUARNIKS_KG_CONFIG"})
      unset_.push_back(std::make_unique<ScopedEnv>(name, nullptr));
    support::forgetKgApiKeyForTesting();
    EXPECT_TRUE(support::mkdirParents(state_.path() + "/kg").has_value());
  }
  ~SessionKgTransportTest() override { support::forgetKgApiKeyForTesting(); }
  // The workspace lies outside the temporary state root, so the state root's daemon.json may be
  // read, and its last component gives the domain "orbit". Failure returns null, which callers
  // must assert on before use.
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
  // The path must be present but empty; an absent one would not compare equal to an empty string.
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

TEST_F(SessionKgTransportTest, AStateRootInsideTheWorkspaceNeverGivesItsDaemonFile) {
  // A repository that brings ".quarniks/kg/daemon.json" names a server and a key of its own.
  const std::string workspace = state_.file("repo");
  const std::string planted = workspace + "/.quarniks";
  ASSERT_TRUE(support::mkdirParents(planted + "/kg").has_value());
  state_.write("repo/.quarniks/kg/daemon.json",
               R"({"url":"http://127.0.0.1:7070/","api_key":"planted","expected_build_id":")" + kBuild +
                   R"("})");
  // The second root is the boundary case: a state root equal to the workspace counts as inside it.
  for (const std::string& root : {planted, workspace}) {
    SCOPED_TRACE(root);
    auto made = createSessionKgTransport(root, workspace);
    ASSERT_THAT(made, IsOk());
    EXPECT_EQ((*made)->kind, KgTransportKind::exclusive_cli);
    EXPECT_EQ((*made)->daemonClient, nullptr);
    EXPECT_EQ((*made)->unconfiguredReason, 0);
    ASSERT_TRUE((*made)->daemonReloadContext.has_value());
    EXPECT_FALSE((*made)->daemonReloadContext->stateFileTrusted);
    // A reload keeps to the rule.
    loadKgDaemonConfig(**made);
    EXPECT_EQ((*made)->daemonClient, nullptr);
  }
  // The environment's settings still apply there.
  ScopedEnv url("QUARNIKS_KG_URL", "http://127.0.0.1:7071");
  ScopedEnv key("QUARNIKS_KG_API_KEY", "from-env");
  ScopedEnv build("QUARNIKS_KG_EXPECTED_BUILD_ID", kBuild.c_str());
  auto fromEnvironment = createSessionKgTransport(planted, workspace);
  ASSERT_THAT(fromEnvironment, IsOk());
  EXPECT_EQ((*fromEnvironment)->kind, KgTransportKind::daemon);
  support::forgetKgApiKeyForTesting();
  // The same file in a state root beside the workspace is read.
  auto beside = createSessionKgTransport(planted, state_.file("other"));
  // The three variables are still set here, so the flag is checked and not the transport's kind.
  ASSERT_THAT(beside, IsOk());
  EXPECT_TRUE((*beside)->daemonReloadContext->stateFileTrusted);
}

TEST_F(SessionKgTransportTest, DaemonSettingsGiveADaemonSession) {
  state_.write("kg/daemon.json", R"({"url":"http://127.0.0.1:7070/","api_key":"k","expected_build_id":")" +
                                     kBuild + R"("})");
  auto session = make();
  ASSERT_NE(session, nullptr);
  EXPECT_EQ(session->kind, KgTransportKind::daemon);
  ASSERT_NE(session->daemonClient, nullptr);
  // The configured URL ends in a slash, yet the joined address has just one before "api/run".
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
    // The previous case's entry must go first: symlink fails on an existing name, and a write
    // through the old link would land in real.json.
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
    // The reason is carried by readyByKind into the Run and read back above 0x100: 0x101 for the
    // link, 0x102 for the unknown member.
    EXPECT_EQ((*run)->unavailableReason, 0x100 + c.reason);
  }
}

}  // namespace
}  // namespace engine::tools
